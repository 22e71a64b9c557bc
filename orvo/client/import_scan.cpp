/*
 * Carries out the client's import and scan commands. Both check their words, send one request
 * through askTheApp and hand the answer to doneText, which gives either the text to print or the
 * exit status to stop with. An import reads each file before it asks and keeps that text, so that
 * replaceValues can later tell whether the file is still the one imported. A scan splits the app's
 * text into lines and sorts them between the two outputs, with a status line drawn while it waits.
 */
#include "orvo/client/import_scan.hpp"

#include <chrono>
#include <filesystem>
#include <system_error>
#include <variant>
#include <vector>

#include "orvo/client/app_call.hpp"
#include "orvo/client/caller.hpp"
#include "orvo/client/command_line.hpp"
#include "orvo/client/status_line.hpp"
#include "orvo/envfiles/import_plan.hpp"
#include "orvo/help/rendering.hpp"
#include "orvo/platform/os/files.hpp"
#include "orvo/platform/os/trash.hpp"

namespace orvo::client {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The user may take a while over the consent dialog; a scan of a large tree
// and its history takes a while too.
constexpr auto kImportTimeout = 10min;
constexpr auto kScanTimeout = 60min;
// A .env file is a few kilobytes; what is larger is no .env file.
constexpr std::size_t kMaxEnvFile = 1024 * 1024;
constexpr int kCannotReadInput = 66;  // EX_NOINPUT

// What becomes of a file once its values are imported. `ask` means that no option settled it, so
// choose() puts the question for each file.
enum class Afterwards { ask, replace, trash, keep };

struct ImportedFile {
  // Absolute and normalized: the same path that the request gives the app.
  fs::path path;
  std::string text;  // as it was when it was imported
};

// A time stamp for a backup's name: 2027-01-03T21-30-00Z.
std::string backupStamp() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  // The stamp takes 20 characters and a closing null, so 32 leaves room.
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H-%M-%SZ", &utc);
  return text;
}

// Rewrites one file in steps: read it again, compare it with the imported text, copy it to a
// backup, write the references. A step that fails is reported and ends the function, so nothing is
// written over the file before its backup exists.
void replaceValues(const ImportedFile& file, const std::string& project, const Output& output) {
  std::string now;
  try {
    now = platform::os::readRegularFile(file.path, kMaxEnvFile);
  } catch (const std::exception& error) {
    output.err("orvo: " + file.path.string() + " was not rewritten: " + error.what() + "\n");
    return;
  }
  // The whole text is compared, so even an edited comment line stops the rewrite. The app was
  // asked about the earlier text, and a reference put over a newer value would stand for the older
  // one.
  if (now != file.text) {
    output.err("orvo: " + file.path.string() +
               " changed since it was imported, so it was not rewritten\n");
    return;
  }
  const auto imported = DotEnvImport::importable(DotEnv::parse(now));
  const fs::path backup = file.path.string() + ".orvo-backup-" + backupStamp();
  try {
    // False means that the backup's name is taken. The stamp counts whole seconds, so two backups
    // of one file within a second would share a name.
    if (!platform::os::copyToNewFile(file.path, backup)) {
      output.err("orvo: " + backup.string() + " is in the way, so " + file.path.string() +
                 " was not rewritten\n");
      return;
    }
    platform::os::writeFileAtomically(file.path, DotEnvImport::withReferences(now, imported, project));
  } catch (const std::exception& error) {
    output.err("orvo: " + file.path.string() + " was not rewritten: " + error.what() + "\n");
    return;
  }
  output.out("Replaced " + std::to_string(imported.size()) + " values in " + file.path.string() +
             " with orvo:// references; the file as it was is " + backup.string() +
             " (it still holds the values: delete it once you no longer need it).\n");
}

// A file that cannot be moved is reported and left in place, and the caller goes on to the next
// one.
void trash(const ImportedFile& file, const std::map<std::string, std::string>& environment,
           const fs::path& home, const Output& output) {
  try {
    platform::os::moveToTrash(file.path, platform::os::trashFolder(environment, home),
                              std::chrono::system_clock::now());
    output.out("Moved " + file.path.string() + " to the Trash.\n");
  } catch (const std::exception& error) {
    output.err("orvo: " + file.path.string() + " stays where it is: " + error.what() + "\n");
  }
}

// The text of the app's `done` answer (as askTheApp gives it); or, once
// what went wrong is said, the exit status: 69 when the app could not be
// asked or failed, 77 when it declined or refused.
std::variant<std::string, int> doneText(std::variant<AgentResponse, std::string> answered,
                                        const Output& output) {
  if (const auto* problem = std::get_if<std::string>(&answered)) {
    output.err("orvo: " + *problem + "\n");
    return kExitUnavailable;
  }
  AgentResponse& answer = std::get<AgentResponse>(answered);
  // Null when the payload is no text, as with a list of keys, so it is tested before each use
  // below.
  auto* text = std::get_if<std::string>(&answer.payload);
  if (answer.kind() == AgentResponse::Case::done && text != nullptr) return std::move(*text);
  output.err("orvo: " + (text ? *text : std::string("the app gave another answer")) + "\n");
  return answer.kind() == AgentResponse::Case::failure || text == nullptr ? kExitUnavailable
                                                                          : kExitNoPermission;
}

// Only the exact answers r, replace, t and trash change the file. An empty line, a capital R or
// any other text keeps it, so a slip of the finger loses nothing.
Afterwards choose(const ImportedFile& file, const AskUser& ask, const Output& output) {
  const auto answer = ask("Replace the values in " + file.path.string() +
                          " with orvo:// references, move it to the Trash, or keep it? "
                          "[r]eplace, [t]rash, [k]eep: ");
  if (!answer) {
    output.err("orvo: kept " + file.path.string() +
               "; to replace its values with references, import it again with --replace; to "
               "move it to the Trash, with --trash\n");
    return Afterwards::keep;
  }
  if (*answer == "r" || *answer == "replace") return Afterwards::replace;
  if (*answer == "t" || *answer == "trash") return Afterwards::trash;
  return Afterwards::keep;
}

}  // namespace

int importCommand(std::span<const std::string> words,
                  const std::map<std::string, std::string>& environment, const fs::path& home,
                  const AskUser& ask, const Output& output) {
  std::vector<std::string> names;
  std::optional<std::string> project;
  Afterwards afterwards = Afterwards::ask;
  for (std::size_t at = 0; at < words.size(); ++at) {
    const std::string& word = words[at];
    // The option takes the next word as its value. Given last, or a second time, it fails this
    // test and ends in the usage message below.
    if (word == "--project" && at + 1 < words.size() && !project) {
      project = words[++at];
    } else if (word == "--replace" || word == "--trash" || word == "--keep") {
      // When several of these options are given, the last one holds.
      afterwards = word == "--replace" ? Afterwards::replace
                   : word == "--trash" ? Afterwards::trash
                                       : Afterwards::keep;
    } else if (word.starts_with("--")) {
      output.err(CommandHelp::usage("import"));
      return kExitUsage;
    } else {
      names.push_back(word);
    }
  }
  // At least one file must be named, and files.front() below relies on that.
  if (names.empty() || (project && project->empty())) {
    output.err(CommandHelp::usage("import"));
    return kExitUsage;
  }
  std::vector<ImportedFile> files;
  ImportEnvRequest request{{}, project, ClientInfo{"import", std::nullopt, caller(environment)}};
  // Every file is read before the app is asked, so one unreadable name ends the command before any
  // file is imported.
  for (const std::string& name : names) {
    const fs::path path = fs::absolute(name).lexically_normal();
    try {
      files.push_back(ImportedFile{path, platform::os::readRegularFile(path, kMaxEnvFile)});
    } catch (const std::exception& error) {
      output.err("orvo: cannot import " + name + ": " + error.what() + "\n");
      return kCannotReadInput;
    }
    request.paths.push_back(path.string());
  }
  const auto done = doneText(askTheApp(AgentRequest{request}, kImportTimeout), output);
  if (const int* status = std::get_if<int>(&done)) return *status;
  output.out(std::get<std::string>(done) + "\n");
  // The project the app chose: the one given, or the first file's folder's.
  const std::string keysProject =
      project.value_or(DotEnvImport::projectForFolder(files.front().path.parent_path()));
  // The import has succeeded by now, so a file that cannot be rewritten or moved is only reported,
  // and the exit status stays that of success.
  for (const ImportedFile& file : files) {
    // An option given on the command line answers for all files. choose() never returns `ask`, so
    // the default case means keep.
    switch (afterwards == Afterwards::ask ? choose(file, ask, output) : afterwards) {
      case Afterwards::replace:
        replaceValues(file, keysProject, output);
        break;
      case Afterwards::trash:
        trash(file, environment, home, output);
        break;
      default:
        break;
    }
  }
  return kExitOK;
}

int scanCommand(std::span<const std::string> words, std::optional<std::size_t> statusColumns,
                const Output& output) {
  LeakScanCommand command{{}, ClientInfo{.via = "scan"}};
  for (const std::string& word : words) {
    if (word.starts_with("--")) {
      output.err(CommandHelp::usage("scan"));
      return kExitUsage;
    }
    command.paths.push_back(fs::absolute(word).lexically_normal().string());
  }
  std::optional<StatusLine> statusLine;
  try {
    if (statusColumns) statusLine.emplace("scanning", *statusColumns, output.err);
  } catch (const std::system_error&) {
    // Without the signals to itself the line could be left half-drawn, so
    // the scan goes on without one.
  }
  auto answered = askTheApp(AgentRequest{command}, kScanTimeout);
  statusLine.reset();  // erased before anything is said
  const auto done = doneText(std::move(answered), output);
  if (const int* status = std::get_if<int>(&done)) return *status;
  const std::string* text = &std::get<std::string>(done);
  // Places on standard output, notes on standard error.
  bool found = false;
  std::size_t start = 0;
  // Takes one line per turn, with or without a newline at the very end. For "a\nb" the first turn
  // finds the newline at 1, takes "a" and moves start to 2; the second finds none, takes "b" and
  // sets start to the size, 3, which ends the loop.
  while (start < text->size()) {
    const std::size_t end = text->find('\n', start);
    const std::string line = text->substr(start, end == std::string::npos ? end : end - start);
    start = end == std::string::npos ? text->size() : end + 1;
    // The prefix decides both where a line goes and the exit status: one such line is enough to
    // make the command report a find.
    if (line.starts_with(LeakScanCommand::foundPrefix)) {
      found = true;
      output.out(line + "\n");
    } else if (!line.empty()) {
      output.err("orvo: " + line + "\n");
    }
  }
  return found ? kExitFailure : kExitOK;
}

}  // namespace orvo::client
