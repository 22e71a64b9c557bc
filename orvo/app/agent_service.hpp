// AgentService: the app's answer to each request of the agent protocol.
//
// It holds the user's key store and answers as the protocol's records say:
//
//   list            every key without its value; matchesCwd when the key's
//                   folder is the request's folder or one above it
//   run             after the user's consent (or an approval remembered for
//                   the same command, folder, keys and caller within its 8
//                   hours), a grant with the values, each also a secret to
//                   mask under its reference, and notes on keys too short to
//                   mask reliably; "No key …" for a reference to a missing one
//   add, replace,   after the user's consent, done; the store is saved
//   delete          before the answer
//   runFinished     closes the run; an unknown or closed one changes nothing
//   reportExposure  flags the keys found in the text as exposed
//   scan            the texts masked, and the keys found, to any caller and
//                   without consent, since it shows nothing
//
//   importEnv       reads each file itself (as the user), asks consent with
//                   the files, the project and the keys' names (and which it
//                   replaces), and stores the keys with each file's folder
//   leakScan        searches the paths (or, without any, the agents'
//                   transcripts, the shell histories and the keys' folders)
//                   for every stored key, answers the places, and flags the
//                   keys found as exposed; it stops early once the process
//                   that asked has ended, as nobody is left to read it
//
// Any thread may call answer(); consent is asked without the store's lock
// held, since the user may take minutes, and what the request named is
// looked up again once the user has answered. A store that cannot be saved
// gives failure, and the keys stay as they were.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "orvo/app/consent.hpp"
#include "orvo/base/uuid.hpp"
#include "orvo/envfiles/reference.hpp"
#include "orvo/masking/masker.hpp"
#include "orvo/protocol/records.hpp"
#include "orvo/store/key_store.hpp"

namespace orvo::app {

class AgentService {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // Where a leak scan without paths looks: the user's home and environment.
  struct UserPlaces {
    std::filesystem::path home;
    std::map<std::string, std::string> environment;
  };

  AgentService(KeyStore store, Consent& consent, Clock now, UserPlaces places = {});

  AgentResponse answer(const AgentRequest& request, const Requester& requester);

  // For the user's own commands (orvo-app keys, approvals).
  std::vector<KeyListing> keys(const std::optional<std::string>& cwd = std::nullopt);
  std::vector<RememberedApproval> approvals();
  // Forgets the remembered approvals for which `revoke` is true; gives how
  // many. Throws what a save throws.
  std::size_t revokeApprovals(const std::function<bool(const RememberedApproval&)>& revoke);

 private:
  struct OpenRun {
    std::vector<std::string> references;
  };

  AgentResponse list(const ListRequest& request);
  AgentResponse run(const RunRequest& request, const Requester& requester);
  AgentResponse add(const AddRequest& request, const Requester& requester);
  AgentResponse replace(const ReplaceRequest& request, const Requester& requester);
  AgentResponse remove(const DeleteRequest& request, const Requester& requester);
  AgentResponse finish(const RunFinished& request);
  AgentResponse reportExposure(const ExposureReport& request);
  AgentResponse scan(const ScanRequest& request);
  AgentResponse importEnv(const ImportEnvRequest& request, const Requester& requester);
  AgentResponse leakScan(const LeakScanCommand& request, const Requester& requester);
  // Flags the keys under `labels` (references) as exposed; gives how many
  // were not flagged before, or failure's text when the store cannot be saved.
  std::variant<std::size_t, AgentResponse> flagExposed(const std::vector<std::string>& labels);

  // The stored key that `text` names, once the user has consented to `kind`
  // on it; the answer to give instead when it is no reference, names no
  // stored key, or the user declines.
  std::variant<OrvoReference, AgentResponse> consentOnStoredKey(consent::Kind kind,
                                                                const std::string& text,
                                                                const ClientInfo& client,
                                                                const Requester& requester);
  // Saves `contents` as the store; failure's text when that fails.
  std::optional<AgentResponse> save(StoreContents contents);
  bool remembered(const RunRequest& request, const std::vector<std::string>& references);
  // The masker of every stored key, under its reference; built again after
  // a change of the keys. Called with mutex_ held.
  std::shared_ptr<const masking::Masker> masker();

  std::mutex mutex_;  // guards everything below
  KeyStore store_;
  Consent& consent_;
  Clock now_;
  std::map<Uuid, OpenRun> runs_;
  std::shared_ptr<const masking::Masker> masker_;
  UserPlaces places_;
};

}  // namespace orvo::app
