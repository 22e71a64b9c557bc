/*
 * Turns each request of the agent protocol into an answer drawn from one key store. answer() picks
 * the handler by payload type. A handler that needs consent checks the request under mutex_, lets
 * go of it while the user decides, then locks again and works on a fresh copy of the contents,
 * which reaches the store only through save(). mutex_ is not recursive: remembered(),
 * consentOnStoredKey() and flagExposed() lock it themselves and must be called without it, while
 * save() and masker() rely on the caller holding it.
 */
#include "orvo/app/agent_service.hpp"

#include <string.h>

#include <algorithm>
#include <exception>
#include <filesystem>
#include <stop_token>
#include <system_error>
#include <utility>

#include "orvo/base/date.hpp"
#include "orvo/base/text.hpp"
#include "orvo/consent/approvals.hpp"
#include "orvo/envfiles/dotenv.hpp"
#include "orvo/envfiles/import_plan.hpp"
#include "orvo/envfiles/reference.hpp"
#include "orvo/leakscan/leak_scan.hpp"
#include "orvo/leakscan/scan_defaults.hpp"
#include "orvo/platform/os/files.hpp"
#include "orvo/platform/os/process_end.hpp"
#include "orvo/secrettext/value_forms.hpp"

namespace orvo::app {
namespace {

// This text is the key's label throughout: the masking secrets carry it, remembered approvals list
// it, and flagExposed() finds keys by comparing with it. All of them must keep the same form, or
// the matches fail.
std::string referenceOf(const StoredKey& key) {
  return OrvoReference{key.project, key.name}.description();
}

// The stored key that `reference` names, or nothing.
StoredKey* keyNamed(StoreContents& contents, const OrvoReference& reference) {
  // The pointer leads into `contents.keys`, so it holds only while that copy lives and its vector
  // is not changed. Callers look the key up again in each new copy.
  for (StoredKey& key : contents.keys) {
    if (OrvoReference{key.project, key.name} == reference) return &key;
  }
  return nullptr;
}

// Whether `cwd` is `folder` or lies below it, compared as absolute paths
// with "." and ".." resolved in the text alone.
bool folderHolds(const std::string& folder, const std::string& cwd) {
  const std::filesystem::path outer = std::filesystem::path(folder).lexically_normal();
  const std::filesystem::path inner = std::filesystem::path(cwd).lexically_normal();
  if (!outer.is_absolute() || !inner.is_absolute()) return false;
  // Compares whole path parts, not characters. With the folder /home/u/app, the cwd
  // /home/u/app/src uses up every part of the folder and matches, while /home/u/app2 differs at
  // the last part and does not, though the text begins alike. "/home/u/app/" ends in an empty
  // part, which the return below lets pass.
  auto [outerEnd, innerAt] = std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end());
  // A trailing separator leaves an empty last part behind.
  return outerEnd == outer.end() || (std::next(outerEnd) == outer.end() && outerEnd->empty());
}

// The result is also stored in remembered approvals as their caller. A change of its form would
// make approvals already saved stop matching, and the user would be asked again.
std::string callerOf(const ClientInfo& client) {
  if (!client.caller) return client.via;
  return client.caller->name + " (" + client.caller->identifier + ")";
}

// What the user is asked about a run: its command, folder, keys (their
// references, sorted, once each) and caller.
consent::Question runQuestion(const RunRequest& request, const std::vector<std::string>& keys) {
  return consent::Question{request.command, request.cwd, keys, callerOf(request.client)};
}

// A .env file is a few kilobytes; what is larger is no .env file.
constexpr std::size_t kMaxImportFile = 1024 * 1024;

// The number of the first line of `text` that is not valid UTF-8, or
// nothing. The parser would read such bytes as U+FFFD, and a key stored so
// would not be the key in the file, which the rewrite then replaces.
std::optional<std::size_t> firstLineNotUtf8(std::string_view text) {
  std::size_t number = 1;
  // `<=` lets the empty line after a final newline be checked too, and the loop ends because a
  // missing newline puts `end` at the text's size and `start` one past it. For "A=1\nB=" followed
  // by the byte 0xFF, the first line (0 to 3) passes, the second starts at 4 and fails, and the
  // result is 2.
  for (std::size_t start = 0; start <= text.size(); ++number) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    if (!text::isValidUtf8(text.substr(start, end - start))) return number;
    start = end + 1;
  }
  return std::nullopt;
}

Bytes bytesOf(const SecretBytes& value) { return Bytes(value.begin(), value.end()); }

// Every stored key as the masking engine looks for it, under its reference.
std::vector<masking::Secret> secretsOf(const StoreContents& contents) {
  // One secret for each key, in the order of `contents.keys`. The masker reports what it finds as
  // indexes into this list, and reportExposure() and scan() use them as indexes of keys, so
  // leaving a key out here would shift every later one to the wrong label.
  std::vector<masking::Secret> secrets;
  for (const StoredKey& key : contents.keys) {
    secrets.push_back(masking::Secret{referenceOf(key), bytesOf(key.value)});
  }
  return secrets;
}

// The most text an answer carries: the transport's message limit less room
// for the JSON around it and its escapes. A longer answer is cut at a line,
// and the cut is said.
constexpr std::size_t kMaxAnswerText = 3 * 1024 * 1024;

std::string linesWithin(const std::vector<std::string>& lines) {
  std::string text;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // The 1 counts the newline. `i` is the first line that does not fit, so the notice counts it
    // as well: with 10 lines of which 7 fit, `i` is 7 and the notice says 3 more. The notice
    // itself comes on top of the limit.
    if (text.size() + lines[i].size() + 1 > kMaxAnswerText) {
      return text + "… and " + std::to_string(lines.size() - i) + " more lines, cut here.\n";
    }
    text += lines[i] + "\n";
  }
  return text;
}

}  // namespace

// `consent` is kept by reference and must outlive the service. The open runs start empty and are
// held in memory alone, apart from the store's contents.
AgentService::AgentService(KeyStore store, Consent& consent, Clock now, UserPlaces places)
    : store_(std::move(store)), consent_(consent), now_(std::move(now)), places_(std::move(places)) {}

// The handlers without a `requester` ask for no consent; leakScan() takes it only to watch the
// asking process. A new payload type needs a branch of its own here.
AgentResponse AgentService::answer(const AgentRequest& request, const Requester& requester) {
  return std::visit(
      [&](const auto& payload) -> AgentResponse {
        using T = std::decay_t<decltype(payload)>;
        if constexpr (std::is_same_v<T, ListRequest>) return list(payload);
        if constexpr (std::is_same_v<T, RunRequest>) return run(payload, requester);
        if constexpr (std::is_same_v<T, AddRequest>) return add(payload, requester);
        if constexpr (std::is_same_v<T, ReplaceRequest>) return replace(payload, requester);
        if constexpr (std::is_same_v<T, DeleteRequest>) return remove(payload, requester);
        if constexpr (std::is_same_v<T, RunFinished>) return finish(payload);
        if constexpr (std::is_same_v<T, ExposureReport>) return reportExposure(payload);
        if constexpr (std::is_same_v<T, ScanRequest>) return scan(payload);
        if constexpr (std::is_same_v<T, ImportEnvRequest>) return importEnv(payload, requester);
        if constexpr (std::is_same_v<T, LeakScanCommand>) return leakScan(payload, requester);
      },
      request.payload);
}

std::vector<KeyListing> AgentService::keys(const std::optional<std::string>& cwd) {
  std::lock_guard lock(mutex_);
  std::vector<KeyListing> listings;
  for (const StoredKey& key : store_.contents().keys) {
    listings.push_back(KeyListing{
        .reference = referenceOf(key),
        .project = key.project,
        .name = key.name,
        .path = key.folder,
        .updated = key.updated,
        .matchesCwd = cwd && key.folder && folderHolds(*key.folder, *cwd),
        .exposed = key.exposed,
    });
  }
  return listings;
}

AgentResponse AgentService::list(const ListRequest& request) {
  return AgentResponse::keys(keys(request.cwd));
}

AgentResponse AgentService::run(const RunRequest& request, const Requester& requester) {
  std::vector<std::string> references;
  {
    // This first pass only checks that each reference can be read and names a stored key, so that
    // the user is never asked about a run that would be refused anyway. The values are not taken
    // until consent is settled.
    std::lock_guard lock(mutex_);
    StoreContents contents = store_.contents();
    for (const auto& [variable, text] : request.env) {
      const auto reference = OrvoReference::parse(text);
      if (!reference) {
        return AgentResponse::refused("\"" + text + "\" for " + variable +
                                      " is not an orvo:// reference.");
      }
      if (keyNamed(contents, *reference) == nullptr) {
        return AgentResponse::refused("No key " + reference->description() +
                                      " is stored in Orvo.");
      }
      references.push_back(reference->description());
    }
  }
  // Sorted and without repeats, the same set of keys gives the same question whatever the
  // variables are called and however often they name one key. A remembered approval is compared
  // with this list.
  std::sort(references.begin(), references.end());
  references.erase(std::unique(references.begin(), references.end()), references.end());

  // A run that names no key skips consent and gets a grant without values. remembered() takes
  // mutex_ itself, which is why the block above has already released it.
  if (!references.empty() && !remembered(request, references)) {
    const consent::Question asked = runQuestion(request, references);
    const ConsentAnswer consent = consent_.ask(consent::Kind::run, asked, requester);
    if (!consent.granted) return AgentResponse::denied(consent.reason);
    if (const auto kept =
            consent::approvalToKeep(consent::Remembering::forEightHours, asked, now_())) {
      // This lock must end with its block, since the one below takes the same mutex again. When
      // this save fails, the run gets the failure and no grant, although the user has agreed.
      std::lock_guard lock(mutex_);
      StoreContents contents = store_.contents();
      // Only the end of the approval is stored; remembered() subtracts the same lifetime to get
      // its start back. With the eight hours, an approval given at 09:00 is stored as expiring at
      // 17:00 and read back as given at 09:00.
      contents.approvals.push_back(RememberedApproval{
          .command = kept->approved.command,
          .folder = kept->approved.folder,
          .keys = kept->approved.keys,
          .caller = kept->approved.caller,
          .expires = Date::fromTimePoint(kept->approvedAt + consent::kApprovalLifetime),
      });
      if (auto failed = save(std::move(contents))) return *failed;
    }
  }

  std::lock_guard lock(mutex_);
  StoreContents contents = store_.contents();
  RunGrant grant{.runID = Uuid::random(), .env = {}, .secrets = {}, .notes = {}};
  for (const auto& [variable, text] : request.env) {
    // The same text was parsed in the first pass, so the reference is there. The key may not be:
    // it can have been deleted while the user was deciding, and so it is looked up again.
    const auto reference = OrvoReference::parse(text);
    const StoredKey* key = keyNamed(contents, *reference);
    if (key == nullptr) {
      return AgentResponse::refused("No key " + reference->description() +
                                    " is stored in Orvo any more.");
    }
    // `env` goes by variable and `secrets` by reference. Two variables that name one key give two
    // entries in `env` but one secret, and so at most one note below.
    grant.env[variable] = bytesOf(key->value);
    grant.secrets[reference->description()] = bytesOf(key->value);
  }
  for (const auto& [label, value] : grant.secrets) {
    if (value.size() < ValueForms::minimumLength) {
      grant.notes.push_back("The key " + label + " is shorter than " +
                            std::to_string(ValueForms::minimumLength) +
                            " bytes, so Orvo cannot mask it reliably in the output.");
    }
  }
  // The run is opened last, so a refusal above leaves no open run behind. finish() removes it by
  // the same ID.
  runs_[grant.runID] = OpenRun{references};
  return AgentResponse::grant(std::move(grant));
}

bool AgentService::remembered(const RunRequest& request,
                              const std::vector<std::string>& references) {
  // The approvals are rebuilt in the form findCovering() reads, with the time of approval worked
  // out from the expiry. Its result is only compared with nullptr, so nothing outlives the local
  // list.
  std::lock_guard lock(mutex_);
  std::vector<consent::Approval> approvals;
  for (const RememberedApproval& kept : store_.contents().approvals) {
    approvals.push_back(consent::Approval{
        consent::Question{kept.command, kept.folder, kept.keys, kept.caller},
        kept.expires.toTimePoint() - consent::kApprovalLifetime});
  }
  return consent::findCovering(approvals, runQuestion(request, references), now_()) != nullptr;
}

AgentResponse AgentService::add(const AddRequest& request, const Requester& requester) {
  const OrvoReference reference{request.project, request.name};
  if (request.project.empty() || request.name.empty()) {
    return AgentResponse::refused("A key needs a project and a name.");
  }
  {
    // This check spares the user a question about a key that cannot be added. It has to be made
    // again after the consent, because another request may store the same reference while mutex_
    // is free.
    std::lock_guard lock(mutex_);
    StoreContents contents = store_.contents();
    if (keyNamed(contents, reference) != nullptr) {
      return AgentResponse::refused("A key " + reference.description() +
                                    " is stored already; replace it instead.");
    }
  }
  const ConsentAnswer consent = consent_.ask(
      consent::Kind::add,
      consent::Question{"", request.path.value_or(""), {reference.description()},
                        callerOf(request.client)},
      requester);
  if (!consent.granted) return AgentResponse::denied(consent.reason);

  std::lock_guard lock(mutex_);
  StoreContents contents = store_.contents();
  if (keyNamed(contents, reference) != nullptr) {
    return AgentResponse::refused("A key " + reference.description() +
                                  " was stored meanwhile; replace it instead.");
  }
  contents.keys.push_back(StoredKey{
      .project = request.project,
      .name = request.name,
      .value = SecretBytes(request.value.begin(), request.value.end()),
      .folder = request.path,
      .updated = Date::fromTimePoint(now_()),
      .exposed = false,
  });
  if (auto failed = save(std::move(contents))) return *failed;
  return AgentResponse::done("Stored " + reference.description() + ".");
}

// Gives back the reference rather than the key, since the copy of the contents used here is gone
// on return and the store may change once the lock is released. replace() and remove() therefore
// look the key up again under their own lock.
std::variant<OrvoReference, AgentResponse> AgentService::consentOnStoredKey(
    consent::Kind kind, const std::string& text, const ClientInfo& client,
    const Requester& requester) {
  const auto reference = OrvoReference::parse(text);
  if (!reference) return AgentResponse::refused("\"" + text + "\" is not an orvo:// reference.");
  {
    std::lock_guard lock(mutex_);
    StoreContents contents = store_.contents();
    if (keyNamed(contents, *reference) == nullptr) {
      return AgentResponse::refused("No key " + reference->description() + " is stored in Orvo.");
    }
  }
  const ConsentAnswer consent = consent_.ask(
      kind, consent::Question{"", "", {reference->description()}, callerOf(client)}, requester);
  if (!consent.granted) return AgentResponse::denied(consent.reason);
  return *reference;
}

AgentResponse AgentService::replace(const ReplaceRequest& request, const Requester& requester) {
  auto asked = consentOnStoredKey(consent::Kind::replace, request.reference, request.client, requester);
  if (auto* answer = std::get_if<AgentResponse>(&asked)) return std::move(*answer);
  // Points into `asked`, which lives to the end of the method, so the reference can still be used
  // after `contents` has been moved into save().
  const OrvoReference* reference = &std::get<OrvoReference>(asked);

  std::lock_guard lock(mutex_);
  StoreContents contents = store_.contents();
  StoredKey* key = keyNamed(contents, *reference);
  if (key == nullptr) {
    return AgentResponse::refused("No key " + reference->description() + " is stored any more.");
  }
  key->value = SecretBytes(request.value.begin(), request.value.end());
  key->updated = Date::fromTimePoint(now_());
  key->exposed = false;  // a new value has not been seen anywhere
  if (auto failed = save(std::move(contents))) return *failed;
  return AgentResponse::done("Replaced the value of " + reference->description() + ".");
}

AgentResponse AgentService::remove(const DeleteRequest& request, const Requester& requester) {
  auto asked = consentOnStoredKey(consent::Kind::remove, request.reference, request.client, requester);
  if (auto* answer = std::get_if<AgentResponse>(&asked)) return std::move(*answer);
  const OrvoReference* reference = &std::get<OrvoReference>(asked);

  std::lock_guard lock(mutex_);
  StoreContents contents = store_.contents();
  const std::string text = reference->description();
  // A key that has gone meanwhile matches nothing here, and the answer is the same as for one
  // deleted now.
  std::erase_if(contents.keys, [&](const StoredKey& key) {
    return OrvoReference{key.project, key.name} == *reference;
  });
  // An approval that used the key would give a grant without it.
  std::erase_if(contents.approvals, [&](const RememberedApproval& approval) {
    // The whole approval goes, even when it covers other keys as well; the next such run asks the
    // user again.
    return std::find(approval.keys.begin(), approval.keys.end(), text) != approval.keys.end();
  });
  if (auto failed = save(std::move(contents))) return *failed;
  return AgentResponse::done("Deleted " + text + ".");
}

AgentResponse AgentService::finish(const RunFinished& request) {
  std::lock_guard lock(mutex_);
  // erase() gives how many entries it removed, so a run closed a second time gets the same answer
  // as one that never existed.
  if (runs_.erase(request.runID) == 0) return AgentResponse::done("No such run is open.");
  return AgentResponse::done("The run is closed.");
}

AgentResponse AgentService::reportExposure(const ExposureReport& request) {
  std::vector<std::string> labels;
  {
    std::lock_guard lock(mutex_);
    const auto& keys = store_.contents().keys;
    // The indexes fit `keys` only because the lock is held over both the masker and the list. It
    // is released before flagExposed(), which locks again. A key found several times puts its
    // label in the list several times, which does no harm, as flagExposed() goes through the
    // stored keys and counts each once.
    for (const masking::Appearance& appearance : masker()->find(request.text)) {
      for (const std::uint32_t index : appearance.secrets) labels.push_back(referenceOf(keys.at(index)));
    }
  }
  auto flagged = flagExposed(labels);
  if (auto* failed = std::get_if<AgentResponse>(&flagged)) return std::move(*failed);
  const std::size_t count = std::get<std::size_t>(flagged);
  return AgentResponse::done("Flagged " + std::to_string(count) + (count == 1 ? " key" : " keys") +
                             " as exposed.");
}

AgentResponse AgentService::scan(const ScanRequest& request) {
  std::shared_ptr<const masking::Masker> keys;
  std::vector<std::string> labels;
  {
    std::lock_guard lock(mutex_);
    // The masker and the labels are taken under one lock, so index i means the same key in both.
    // The shared pointer keeps this masker alive when a save drops masker_, and the texts can be
    // masked without holding up other requests.
    keys = masker();
    for (const StoredKey& key : store_.contents().keys) labels.push_back(referenceOf(key));
  }
  ScanResult result;
  std::vector<Bytes> masked;
  std::vector<bool> seen(labels.size(), false);
  for (const Bytes& text : request.texts) {
    masking::MaskedText one = keys->mask(text);
    for (const masking::Appearance& appearance : one.found) {
      for (const std::uint32_t index : appearance.secrets) seen.at(index) = true;
    }
    masked.push_back(std::move(one.text));
  }
  // Going by index names each key once and in the store's order, however many texts contain it.
  for (std::size_t i = 0; i < labels.size(); ++i) {
    if (seen[i]) result.blockedBy.push_back(labels[i]);
  }
  // The masked texts are handed over only when a key was found, and then for all the texts: if the
  // second of three contains a key, the answer carries three, in the request's order.
  if (!result.blockedBy.empty()) result.masked = std::move(masked);
  return AgentResponse::scanned(std::move(result));
}

// Every file is read and parsed before the user is asked, and one that cannot be used ends the
// import with nothing stored. What is stored later are the values read here; the files are not
// opened again after the consent.
AgentResponse AgentService::importEnv(const ImportEnvRequest& request,
                                      const Requester& requester) {
  if (request.paths.empty()) return AgentResponse::refused("Name at least one .env file.");
  struct File {
    std::filesystem::path path;
    std::vector<DotEnvEntry> keys;
  };
  std::vector<File> files;
  for (const std::string& text : request.paths) {
    const std::filesystem::path path(text);
    if (!path.is_absolute()) return AgentResponse::refused(text + " is not an absolute path.");
    std::string contents;
    try {
      contents = platform::os::readRegularFile(path, kMaxImportFile);
    } catch (const std::exception& error) {
      return AgentResponse::refused("Cannot read " + text + ": " + error.what());
    }
    if (const auto line = firstLineNotUtf8(contents)) {
      return AgentResponse::refused(text + " is not UTF-8 text (line " + std::to_string(*line) +
                                    "), so its values cannot be read exactly as they are; nothing "
                                    "was imported.");
    }
    files.push_back(File{path, DotEnvImport::importable(DotEnv::parse(contents))});
  }
  // Without a project in the request, the first file's folder names the one project that all the
  // files share. front() is there because `paths` is not empty and each path has either added a
  // file or returned.
  const std::string project = request.project.value_or(
      DotEnvImport::projectForFolder(files.front().path.parent_path()));
  if (project.empty()) return AgentResponse::refused("A project needs a name.");

  std::vector<std::string> names;
  std::string fileList;
  for (const File& file : files) {
    fileList += (fileList.empty() ? "" : ", ") + file.path.string();
    for (const DotEnvEntry& entry : file.keys) {
      const std::string reference = OrvoReference{project, entry.name}.description();
      if (std::find(names.begin(), names.end(), reference) == names.end()) names.push_back(reference);
    }
  }
  if (names.empty()) return AgentResponse::done("No keys to import: every value is empty or a reference.");
  {
    std::lock_guard lock(mutex_);
    StoreContents contents = store_.contents();
    for (std::string& name : names) {
      // `names` only serves the question from here on. The note is appended after the name has
      // been parsed, as the text is no plain reference afterwards.
      if (keyNamed(contents, *OrvoReference::parse(name)) != nullptr) name += " (replaces the stored one)";
    }
  }
  const ConsentAnswer consent = consent_.ask(
      consent::Kind::import,
      consent::Question{"import " + fileList, files.front().path.parent_path().string(), names,
                        callerOf(request.client)},
      requester);
  if (!consent.granted) return AgentResponse::denied(consent.reason);

  std::lock_guard lock(mutex_);
  StoreContents contents = store_.contents();
  std::size_t stored = 0;
  for (const File& file : files) {
    for (const DotEnvEntry& entry : file.keys) {
      const OrvoReference reference{project, entry.name};
      StoredKey fresh{project, entry.name, SecretBytes(entry.value.begin(), entry.value.end()),
                      file.path.parent_path().string(), Date::fromTimePoint(now_()), false};
      // A reference that occurs in two files is found here the second time, so the later file's
      // value and folder win. The pointer is used at once and not kept, since push_back may move
      // the keys.
      if (StoredKey* existing = keyNamed(contents, reference)) {
        *existing = std::move(fresh);
      } else {
        contents.keys.push_back(std::move(fresh));
      }
      ++stored;
    }
  }
  if (auto failed = save(std::move(contents))) return *failed;
  return AgentResponse::done("Imported " + std::to_string(stored) +
                             (stored == 1 ? " key" : " keys") + " into the project " + project + ".");
}

AgentResponse AgentService::leakScan(const LeakScanCommand& request, const Requester& requester) {
  std::vector<masking::Secret> secrets;
  std::vector<std::filesystem::path> keyFolders;
  {
    std::lock_guard lock(mutex_);
    // The secrets and folders are copied so that the scan, which can take minutes, runs without
    // mutex_ and other requests are still answered.
    secrets = secretsOf(store_.contents());
    for (const StoredKey& key : store_.contents().keys) {
      if (key.folder) keyFolders.emplace_back(*key.folder);
    }
  }
  std::vector<std::filesystem::path> paths(request.paths.begin(), request.paths.end());
  leakscan::LeakScanOptions options;
  if (paths.empty()) {
    paths = leakscan::defaultScanPaths(places_.home, places_.environment, keyFolders);
    // The default places need not all exist on a given machine, so notes about missing ones are
    // turned off. For paths the request names, the option keeps its default.
    options.noteMissingPaths = false;
  }
  // A scan of a large tree takes minutes. Once the process that asked has
  // ended (its user pressed Ctrl-C), nobody is left to read the answer, so
  // the scan stops at its next file; what it found so far is still flagged.
  std::stop_source stop;
  options.stop = stop.get_token();
  // Declared after `stop`, and so destroyed before it: the callback holds a reference to `stop`.
  // Without a pidfd there is nothing to watch, and the scan runs to its end.
  std::optional<platform::os::ProcessEndWatch> requesterEnd;
  if (requester.pidfd && *requester.pidfd) {
    try {
      requesterEnd.emplace(requester.pidfd->get(), [&stop] { stop.request_stop(); });
    } catch (const std::system_error& error) {
      return AgentResponse::failure(std::string("Orvo could not start the scan: ") + error.what());
    }
  }
  const leakscan::LeakScanReport report = leakscan::scanForLeaks(secrets, paths, options);
  requesterEnd.reset();
  for (masking::Secret& secret : secrets) {
    // explicit_bzero is used because a compiler may drop a plain memset on memory that is not read
    // again. Only the values of these copies are wiped.
    if (!secret.value.empty()) ::explicit_bzero(secret.value.data(), secret.value.size());
  }
  auto flagged = flagExposed(report.labelsFound);
  if (auto* failed = std::get_if<AgentResponse>(&flagged)) return std::move(*failed);
  // The places found come before the notes, so when linesWithin() has to cut, the notes go first.
  std::vector<std::string> lines = report.foundLines();
  lines.insert(lines.end(), report.notes.begin(), report.notes.end());
  return AgentResponse::done(linesWithin(lines));
}

std::variant<std::size_t, AgentResponse> AgentService::flagExposed(
    const std::vector<std::string>& labels) {
  std::lock_guard lock(mutex_);
  StoreContents contents = store_.contents();
  std::size_t flagged = 0;
  for (StoredKey& key : contents.keys) {
    // Keys flagged earlier are passed over: if `labels` names three keys and one is flagged
    // already, the result is 2. A label whose key has been deleted since matches nothing.
    if (!key.exposed && std::find(labels.begin(), labels.end(), referenceOf(key)) != labels.end()) {
      key.exposed = true;
      ++flagged;
    }
  }
  // With nothing new to flag, the store is not written and the masker need not be built again.
  if (flagged == 0) return flagged;
  if (auto failed = save(std::move(contents))) return std::move(*failed);
  return flagged;
}

std::vector<RememberedApproval> AgentService::approvals() {
  std::lock_guard lock(mutex_);
  // Gives a copy made under the lock. Expiry is not checked here.
  return store_.contents().approvals;
}

std::size_t AgentService::revokeApprovals(
    const std::function<bool(const RememberedApproval&)>& revoke) {
  // `revoke` runs with mutex_ held, so it must not call back into the service.
  std::lock_guard lock(mutex_);
  StoreContents contents = store_.contents();
  const std::size_t revoked = std::erase_if(contents.approvals, revoke);
  // Goes to the store directly and not through save(), so that a failure reaches the caller as an
  // exception. The keys do not change, and masker_ stays valid.
  if (revoked > 0) store_.save(std::move(contents));
  return revoked;
}

std::optional<AgentResponse> AgentService::save(StoreContents contents) {
  try {
    store_.save(std::move(contents));
    // Dropped only after the store has taken the new contents. When the save throws, the keys are
    // as before and the present masker still fits them.
    masker_.reset();
    return std::nullopt;
  } catch (const std::exception& error) {
    return AgentResponse::failure(std::string("Orvo could not save its key store: ") +
                                  error.what());
  }
}

std::shared_ptr<const masking::Masker> AgentService::masker() {
  // Built on first use after a save, so several changes in a row cost one rebuild at most.
  if (!masker_) masker_ = std::make_shared<const masking::Masker>(secretsOf(store_.contents()));
  return masker_;
}

}  // namespace orvo::app
