/*
 * Parses an exec command line, gathers the variables it asks for, gets the values behind the
 * references from the app, and runs the command with masked output. A bad command line or .env
 * file ends it before the app is contacted, and a refusal by the app ends it before the command
 * starts. Variables are split into plain values, set directly, and references, which go to the app
 * in one RunRequest. The RunGrant that comes back feeds both the masker and the command's
 * environment. With no references the app is not contacted, the masker is built with no secrets,
 * and no end of run is reported.
 */
#include "orvo/client/exec.hpp"

#include <cctype>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <optional>
#include <system_error>
#include <variant>
#include <vector>

#include "orvo/broker/client.hpp"
#include "orvo/broker/identity.hpp"
#include "orvo/client/app_call.hpp"
#include "orvo/client/caller.hpp"
#include "orvo/client/command_line.hpp"
#include "orvo/client/masking_filter.hpp"
#include "orvo/envfiles/dotenv.hpp"
#include "orvo/envfiles/reference.hpp"
#include "orvo/help/rendering.hpp"
#include "orvo/platform/exec/exec.hpp"
#include "orvo/platform/os/files.hpp"
#include "orvo/protocol/agent_coding.hpp"
#include "orvo/secrettext/shell_quoting.hpp"

namespace orvo::client {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Words = std::span<const std::string>;

// The app may first ask the user, who may take a while over the password
// dialog.
constexpr auto kGrantTimeout = 10min;
// The command has already ended when this wait starts, so it bounds how much longer the caller
// waits for the exit status.
constexpr auto kFinishedTimeout = 5s;
constexpr int kCannotReadInput = 66;   // EX_NOINPUT
constexpr int kCommandNotFound = 127;  // as a shell says it
constexpr int kCannotExecute = 126;

struct ExecLine {
  std::vector<std::pair<std::string, OrvoReference>> keys;  // --env, in order
  std::optional<std::string> envFile;
  std::optional<std::chrono::milliseconds> timeLimit;
  std::vector<std::string> command;
};

// Takes letters, digits and underscores, with no digit first: API_KEY2 passes, 2KEY and MY-KEY do
// not. The casts matter because the ctype functions are undefined for negative char values.
bool isVariableName(std::string_view name) {
  if (name.empty() || std::isdigit(static_cast<unsigned char>(name[0]))) return false;
  for (const char c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
  }
  return true;
}

// The command line after "exec", or the sentence on what is wrong with it.
std::variant<ExecLine, std::string> readExecLine(Words words) {
  ExecLine line;
  std::size_t at = 0;
  for (; at < words.size() && words[at] != "--"; ++at) {
    const std::string& word = words[at];
    // An option that is the last word has no value, and a second --env-file or --timeout fails its
    // own test; both fall through to the last branch and are refused.
    const bool hasValue = at + 1 < words.size();
    if (word == "--env" && hasValue) {
      const std::string& assignment = words[++at];
      // The first = ends the variable and the last / starts the name, so API=team/app/KEY gives
      // variable API, project team/app and name KEY. An empty project or name is refused.
      const std::size_t equals = assignment.find('=');
      const std::string variable = assignment.substr(0, equals);
      if (equals == std::string::npos || !isVariableName(variable)) {
        return "--env takes VAR=project/name, not \"" + assignment + "\"";
      }
      const std::string path = assignment.substr(equals + 1);
      const std::size_t slash = path.rfind('/');
      if (slash == std::string::npos || slash == 0 || slash + 1 == path.size()) {
        return "--env " + variable + "= takes a key as project/name, not \"" + path + "\"";
      }
      line.keys.emplace_back(variable, OrvoReference{path.substr(0, slash), path.substr(slash + 1)});
    } else if (word == "--env-file" && hasValue && !line.envFile) {
      line.envFile = words[++at];
    } else if (word == "--timeout" && hasValue && !line.timeLimit) {
      const std::string& text = words[++at];
      unsigned seconds = 0;
      // from_chars accepts no sign or leading space here and reports a number too large for
      // unsigned. Testing `end` refuses trailing text, so 30 passes while 30s, -5 and 0 do not.
      const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
      if (error != std::errc() || end != text.data() + text.size() || seconds == 0) {
        return "--timeout takes a whole number of seconds, not \"" + text + "\"";
      }
      line.timeLimit = std::chrono::seconds(seconds);
    } else {
      return "\"" + word + "\" is not an option of exec";
    }
  }
  if (at == words.size()) return "the command comes after --";
  line.command.assign(words.begin() + static_cast<std::ptrdiff_t>(at) + 1, words.end());
  if (line.command.empty()) return "there is no command after --";
  return line;
}

// The .env file's variables, or nothing when there is no file to read; the
// sentence on why when the file given cannot be read.
std::variant<std::optional<DotEnv::Environment>, std::string> readDotEnv(const ExecLine& line) {
  fs::path file;
  if (line.envFile) {
    file = *line.envFile;
  } else if (line.keys.empty() && platform::os::pathExists(".env")) {
    file = ".env";
  } else {
    return std::optional<DotEnv::Environment>();
  }
  std::string text;
  try {
    // A ./.env that exists but cannot be read is an error too, because whether it holds references
    // cannot be known without reading it.
    text = platform::os::readFile(file);
  } catch (const std::exception& error) {
    return "cannot read " + file.string() + ": " + error.what();
  }
  DotEnv::Environment found = DotEnv::environment(DotEnv::parse(text));
  // ./.env is taken only when it holds references; a file named is taken as it is.
  if (!line.envFile && found.references.empty()) return std::optional<DotEnv::Environment>();
  return std::optional(std::move(found));
}

// Tells the app the run is over; an app that does not hear it loses nothing
// but the record of the end.
void reportFinished(const platform::xpc::Endpoint& endpoint, const OrvoIdentity& identity,
                    const Uuid& runID, int status, bool timedOut) {
  performAgentRequest(endpoint, identity.requirement(identity.appBundleID),
                      AgentCoding::encode(AgentRequest{RunFinished{runID, status, timedOut}}),
                      kFinishedTimeout);
}

int declined(const Output& output, const std::string& message) {
  output.err("orvo: " + message + "\n");
  return kExitNoPermission;
}

}  // namespace

int execCommand(Words words, const std::map<std::string, std::string>& environment,
                const Output& output) {
  auto parsed = readExecLine(words);
  if (const auto* problem = std::get_if<std::string>(&parsed)) {
    output.err("orvo: " + *problem + "\n" + CommandHelp::usage("exec"));
    return kExitUsage;
  }
  ExecLine& line = std::get<ExecLine>(parsed);
  auto dotEnv = readDotEnv(line);
  if (const auto* problem = std::get_if<std::string>(&dotEnv)) {
    output.err("orvo: " + *problem + "\n");
    return kCannotReadInput;
  }
  const auto& fromFile = std::get<std::optional<DotEnv::Environment>>(dotEnv);

  std::map<std::string, std::string> references;
  std::map<std::string, std::string> plain;
  if (fromFile) {
    plain = fromFile->plain;
    for (const auto& [variable, reference] : fromFile->references) {
      references[variable] = reference.description();
    }
  }
  // A variable given by --env ends up in `references` alone: it leaves `plain` and replaces a
  // reference from the file. When --env names it twice, the last one counts.
  for (const auto& [variable, reference] : line.keys) {
    plain.erase(variable);
    references[variable] = reference.description();
  }

  platform::exec::Command command;
  // Copied, not moved, because line.command is still needed for the request's text and for the
  // message when the command cannot start.
  command.arguments = line.command;
  // The caller's variables are set first, then the file's plain ones, and the granted values last,
  // so the more specific source comes later.
  for (const auto& [name, value] : environment) command.environment.set(name, value);
  for (const auto& [name, value] : plain) command.environment.set(name, value);
  const std::string folder = fs::current_path().string();

  std::optional<masking::Masker> masker;
  std::optional<Uuid> runID;
  std::optional<platform::xpc::Endpoint> endpoint;
  const auto identity = OrvoIdentity::current();
  if (!references.empty()) {
    // A missing identity stops only a run that needs keys; without references the command runs all
    // the same.
    if (!identity) return declined(output, "this client is not signed with a team identity");
    BrokerLookupClient broker(*identity);
    auto found = broker.lookup(kBrokerTimeout);
    if (std::holds_alternative<CallFailure>(found) ||
        !std::get<std::optional<platform::xpc::Endpoint>>(found)) {
      return declined(output, "Orvo is not running, so no key can be given to the command");
    }
    endpoint = std::get<std::optional<platform::xpc::Endpoint>>(found);
    const RunRequest request{ShellQuoting::join(line.command), folder, references,
                             ClientInfo{.via = "exec", .requestedBy = std::nullopt,
                                        .caller = caller(environment)}};
    auto answered = performAgentRequest(*endpoint, identity->requirement(identity->appBundleID),
                                        AgentCoding::encode(AgentRequest{request}), kGrantTimeout);
    if (std::holds_alternative<CallFailure>(answered)) {
      return declined(output, "the Orvo app did not answer");
    }
    auto answer = AgentCoding::decode<AgentResponse>(std::get<Bytes>(answered));
    // The encoded answer may hold key values, so it is wiped right after decoding and before the
    // checks, which covers the paths that return early.
    wipe(std::get<Bytes>(answered));
    if (!answer) return declined(output, "the Orvo app's answer is not one this client understands");
    if (answer->kind() != AgentResponse::Case::grant) {
      const auto* text = std::get_if<std::string>(&answer->payload);
      output.err("orvo: " + (text ? *text : std::string("the app gave no keys")) + "\n");
      return answer->kind() == AgentResponse::Case::failure ? kExitUnavailable : kExitNoPermission;
    }
    RunGrant& grant = std::get<RunGrant>(answer->payload);
    for (const std::string& note : grant.notes) output.err("orvo: " + note + "\n");
    // The order matters: the masker is built from `secrets`, so these copies can be wiped only
    // afterwards, while each value in the grant is wiped as soon as it is copied.
    std::vector<masking::Secret> secrets;
    for (auto& [label, value] : grant.secrets) {
      secrets.push_back(masking::Secret{label, value});
      wipe(value);
    }
    masker.emplace(secrets);
    for (auto& secret : secrets) wipe(secret.value);
    for (auto& [variable, value] : grant.env) {
      command.environment.set(variable, std::string_view(reinterpret_cast<const char*>(value.data()),
                                                          value.size()));
      wipe(value);
    }
    runID = grant.runID;
  } else {
    masker.emplace(std::span<const masking::Secret>{});
  }

  MaskingFilter standardOutput(*masker);
  MaskingFilter standardError(*masker);
  platform::exec::RunOptions options;
  options.timeLimit = line.timeLimit;
  int status = 0;
  bool timedOut = false;
  try {
    const platform::exec::RunResult result =
        platform::exec::run(std::move(command), standardOutput, standardError, options);
    timedOut = result.timedOut;
    // A command ended by a signal has no exit code of its own, so SIGKILL, number 9, gives 128 + 9
    // = 137, as shells report it.
    status = result.termination.kind == platform::os::Termination::Case::exited
                 ? result.termination.code
                 : 128 + result.termination.code;
  } catch (const std::system_error& error) {
    output.err("orvo: cannot run " + line.command[0] + ": " + error.code().message() + "\n");
    // A missing file gives 127; another start error, such as a file without execute permission,
    // gives 126. After a grant, this status is still reported to the app below.
    status = error.code() == std::errc::no_such_file_or_directory ? kCommandNotFound
                                                                   : kCannotExecute;
  }
  // runID is set only after a grant, and by then endpoint and identity are set too, so the
  // dereferences hold.
  if (runID) reportFinished(*endpoint, *identity, *runID, status, timedOut);
  return status;
}

}  // namespace orvo::client
