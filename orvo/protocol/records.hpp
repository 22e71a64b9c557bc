// The agent protocol's records: every request that Orvo's clients (the
// command-line client, its MCP server and its hook runner) send to the app,
// every answer the app gives, and the two records that say who is asking.
//
// They are plain values. Nothing here validates, trims or fills in a field:
// any value of the right type is accepted, and the library never makes or
// sends a request itself. Equality follows the protocol's value rules: texts
// compare by Unicode canonical equivalence (so "é" as one code point equals
// "e" with a combining accent), bytes byte for byte, lists element by element,
// maps as sets of key/value pairs, and optionals are equal when both are
// absent or both hold equal values. Their JSON form is in agent_coding.hpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "orvo/base/bytes.hpp"
#include "orvo/base/date.hpp"
#include "orvo/base/uuid.hpp"

namespace orvo {

// The signing identity of the application from which a request comes.
struct CallerApp {
  std::string teamID;
  std::string identifier;
  std::string name;
  std::string path;

  // `teamID`, "/", `identifier`, with nothing escaped: "ABCDE12345/sample.tool".
  // Neither `name` nor `path` takes part.
  std::string key() const;
};
bool operator==(const CallerApp&, const CallerApp&);

// How a request reached the app, and on whose behalf it is made.
struct ClientInfo {
  std::string via;
  std::optional<std::string> requestedBy = std::nullopt;
  std::optional<CallerApp> caller = std::nullopt;
};
bool operator==(const ClientInfo&, const ClientInfo&);

// Asks for the stored keys, described by KeyListing.
struct ListRequest {
  std::optional<std::string> cwd = std::nullopt;
  ClientInfo client;
};
bool operator==(const ListRequest&, const ListRequest&);

// Asks for the values a command needs: `env` maps each environment variable
// that is to receive a stored key to that key's reference text.
struct RunRequest {
  std::string command;
  std::string cwd;
  std::map<std::string, std::string> env;
  ClientInfo client;
};
bool operator==(const RunRequest&, const RunRequest&);

// Asks to store a new key; `path` is the folder it belongs to, if any.
struct AddRequest {
  std::string project;
  std::string name;
  Bytes value;
  std::optional<std::string> path = std::nullopt;
  ClientInfo client;
};
bool operator==(const AddRequest&, const AddRequest&);

// Asks to give the stored key named by `reference` a new value.
struct ReplaceRequest {
  std::string reference;
  Bytes value;
  ClientInfo client;
};
bool operator==(const ReplaceRequest&, const ReplaceRequest&);

// Asks to delete the stored key named by `reference`.
struct DeleteRequest {
  std::string reference;
  ClientInfo client;
};
bool operator==(const DeleteRequest&, const DeleteRequest&);

// Reports the end of a granted run: the identifier its grant gave, the
// command's exit status, and whether it was stopped at its time limit.
// It is the one request that carries no ClientInfo.
struct RunFinished {
  Uuid runID;
  std::int32_t exitCode = 0;
  bool timedOut = false;
};
bool operator==(const RunFinished&, const RunFinished&);

// Reports text in which stored keys reached an agent unmasked.
struct ExposureReport {
  Bytes text;
  std::optional<std::string> note = std::nullopt;
  std::optional<std::string> cwd = std::nullopt;
  ClientInfo client;
};
bool operator==(const ExposureReport&, const ExposureReport&);

// Asks the app to check texts that an agent is about to see or send for
// stored keys, and to mask them.
struct ScanRequest {
  // What the texts are. Each case's raw value is its name.
  enum class Kind { toolOutput, toolFailure, prompt };

  Kind kind = Kind::toolOutput;
  std::optional<std::string> tool = std::nullopt;
  std::vector<Bytes> texts;
  std::optional<std::string> cwd = std::nullopt;
  ClientInfo client;
};
bool operator==(const ScanRequest&, const ScanRequest&);

// The raw value of `kind`: "toolOutput", "toolFailure" or "prompt".
std::string_view rawValue(ScanRequest::Kind kind);

// The case whose raw value is exactly `raw` (case-sensitive), or nothing for
// any other text: fromRawValue<ScanRequest::Kind>("prompt").
template <class Enumeration>
std::optional<Enumeration> fromRawValue(std::string_view raw);
template <>
std::optional<ScanRequest::Kind> fromRawValue<ScanRequest::Kind>(std::string_view raw);

// Asks to import the keys of `.env` files; without a project the app
// chooses one.
struct ImportEnvRequest {
  std::vector<std::string> paths;
  std::optional<std::string> project = std::nullopt;
  ClientInfo client;
};
bool operator==(const ImportEnvRequest&, const ImportEnvRequest&);

// Asks to search files, folders and their repositories' history for stored
// keys in plain text.
struct LeakScanCommand {
  // The text with which the app starts each finding it reports: "Found ",
  // six characters, the last a space.
  static constexpr std::string_view foundPrefix = "Found ";

  std::vector<std::string> paths;
  ClientInfo client;
};
bool operator==(const LeakScanCommand&, const LeakScanCommand&);

// One request: exactly one of the ten request records, in case order list,
// run, add, replace, delete, runFinished, reportExposure, scan, importEnv,
// leakScan. Two requests are equal when they are the same case with equal
// payloads.
struct AgentRequest {
  using Payload =
      std::variant<ListRequest, RunRequest, AddRequest, ReplaceRequest, DeleteRequest, RunFinished,
                   ExposureReport, ScanRequest, ImportEnvRequest, LeakScanCommand>;
  Payload payload;

  // The payload's `client`; nothing for a runFinished request, which has none.
  std::optional<ClientInfo> client() const;
  // True for reportExposure and scan, false for the eight other cases.
  bool isAnsweredToAnyone() const;
  // The case's name, as the JSON form spells it: "list", "run", …
  std::string_view caseName() const;

  friend bool operator==(const AgentRequest&, const AgentRequest&) = default;
};

// One stored key as a list request sees it; it never carries the value.
struct KeyListing {
  std::string reference;
  std::string project;
  std::string name;
  std::optional<std::string> path = std::nullopt;
  std::optional<Date> updated = std::nullopt;
  bool matchesCwd = false;
  bool exposed = false;
};
bool operator==(const KeyListing&, const KeyListing&);

// The app's consent to one run: the values for the command's environment,
// the values the client is to mask in its output (each under a label), and
// notes for the client to show.
struct RunGrant {
  Uuid runID;
  std::map<std::string, Bytes> env;
  std::map<std::string, Bytes> secrets;
  std::vector<std::string> notes;
};
bool operator==(const RunGrant&, const RunGrant&);

// The outcome of a scan: the texts with stored keys masked, if the app gives
// them, and what the agent's step is blocked by.
struct ScanResult {
  std::optional<std::vector<Bytes>> masked = std::nullopt;
  std::vector<std::string> blockedBy;
};
bool operator==(const ScanResult&, const ScanResult&);

// One answer. Four of its seven cases carry a text, so a response is made
// with the factory named after its case, and `kind()` tells the case:
//
//   AgentResponse answer = AgentResponse::denied("Declined in the app.");
//   answer.kind() == AgentResponse::Case::denied;
//   std::get<std::string>(answer.payload) == "Declined in the app.";
//
// Two responses are equal when they are the same case with equal payloads.
// A default-constructed response is `keys` with no listings.
struct AgentResponse {
  enum class Case { keys, grant, scanned, done, refused, denied, failure };
  using Payload = std::variant<std::vector<KeyListing>, RunGrant, ScanResult, std::string>;

  AgentResponse() = default;

  static AgentResponse keys(std::vector<KeyListing> listings);
  static AgentResponse grant(RunGrant grant);
  static AgentResponse scanned(ScanResult result);
  static AgentResponse done(std::string text);
  static AgentResponse refused(std::string text);
  static AgentResponse denied(std::string text);
  static AgentResponse failure(std::string text);

  // The case. A payload holding a text belongs to the text case this
  // response was made as; each other payload type belongs to one case.
  Case kind() const;

  Payload payload;

 private:
  AgentResponse(Payload value, Case textCase);

  Case textCase_ = Case::done;
};
bool operator==(const AgentResponse&, const AgentResponse&);

}  // namespace orvo

template <>
struct std::hash<orvo::CallerApp> {
  // Combines the four fields in the order teamID, identifier, name, path,
  // each hashed so that canonically equivalent texts hash alike.
  std::size_t operator()(const orvo::CallerApp& app) const;
};

template <>
struct std::hash<orvo::ScanRequest::Kind> {
  // The hash of the raw value text.
  std::size_t operator()(orvo::ScanRequest::Kind kind) const noexcept;
};
