#include "orvo/protocol/records.hpp"

#include <algorithm>
#include <array>
#include <set>
#include <utility>

#include "orvo/base/text.hpp"
#include "orvo/protocol/internal/case_names.hpp"
#include "orvo/protocol/internal/record_fields.hpp"

namespace orvo {
namespace {

bool sameText(std::string_view a, std::string_view b) { return text::canonicallyEqual(a, b); }

// A map's value in the form in which equal values are identical: texts in
// Normalization Form C, bytes as they are.
std::string comparable(const std::string& value) { return text::normalized(value); }
const Bytes& comparable(const Bytes& value) { return value; }

// Maps are equal as sets of key/value pairs, with keys (and text values)
// compared by canonical equivalence. A std::map orders its keys by their
// bytes, so two equivalent maps need not list their entries in the same
// order ("e" + U+0301 sorts before "f", the precomposed "é" after it), and
// one map may even hold two spellings of one key. Comparing the sets of
// normalized pairs handles both.
template <class Value>
bool sameValue(const std::map<std::string, Value>& a, const std::map<std::string, Value>& b) {
  if (a == b) return true;
  using Pair = std::pair<std::string, std::decay_t<decltype(comparable(std::declval<Value>()))>>;
  const auto pairs = [](const std::map<std::string, Value>& map) {
    std::set<Pair> result;
    for (const auto& [key, value] : map) result.emplace(text::normalized(key), comparable(value));
    return result;
  };
  return pairs(a) == pairs(b);
}

// Texts compare by canonical equivalence, also in optionals, lists and maps
// (above); every other kind of field by its own equality.
bool sameValue(const std::string& a, const std::string& b) { return sameText(a, b); }
bool sameValue(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  if (!a || !b) return a.has_value() == b.has_value();
  return sameText(*a, *b);
}
bool sameValue(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](const std::string& x, const std::string& y) { return sameText(x, y); });
}
template <class T>
bool sameValue(const T& a, const T& b) {
  return a == b;
}

// Two records are equal when each field holds the same value in both.
template <class Record>
bool sameFields(const Record& a, const Record& b) {
  return internal::allFields<Record>(
      [&](const auto& field) { return sameValue(a.*field.member, b.*field.member); });
}

}  // namespace

std::string CallerApp::key() const {
  std::string result;
  result.reserve(teamID.size() + 1 + identifier.size());
  result.append(teamID).append("/").append(identifier);
  return result;
}

bool operator==(const CallerApp& a, const CallerApp& b) { return sameFields(a, b); }

bool operator==(const ClientInfo& a, const ClientInfo& b) { return sameFields(a, b); }

bool operator==(const ListRequest& a, const ListRequest& b) { return sameFields(a, b); }

bool operator==(const RunRequest& a, const RunRequest& b) { return sameFields(a, b); }

bool operator==(const AddRequest& a, const AddRequest& b) { return sameFields(a, b); }

bool operator==(const ReplaceRequest& a, const ReplaceRequest& b) { return sameFields(a, b); }

bool operator==(const DeleteRequest& a, const DeleteRequest& b) { return sameFields(a, b); }

bool operator==(const RunFinished& a, const RunFinished& b) { return sameFields(a, b); }

bool operator==(const ExposureReport& a, const ExposureReport& b) { return sameFields(a, b); }

bool operator==(const ScanRequest& a, const ScanRequest& b) { return sameFields(a, b); }

std::string_view rawValue(ScanRequest::Kind kind) {
  switch (kind) {
    case ScanRequest::Kind::toolOutput:
      return "toolOutput";
    case ScanRequest::Kind::toolFailure:
      return "toolFailure";
    case ScanRequest::Kind::prompt:
      return "prompt";
  }
  return {};
}

template <>
std::optional<ScanRequest::Kind> fromRawValue<ScanRequest::Kind>(std::string_view raw) {
  for (const auto kind :
       {ScanRequest::Kind::toolOutput, ScanRequest::Kind::toolFailure, ScanRequest::Kind::prompt}) {
    if (rawValue(kind) == raw) return kind;
  }
  return std::nullopt;
}

bool operator==(const ImportEnvRequest& a, const ImportEnvRequest& b) { return sameFields(a, b); }

bool operator==(const LeakScanCommand& a, const LeakScanCommand& b) { return sameFields(a, b); }

std::optional<ClientInfo> AgentRequest::client() const {
  return std::visit(
      [](const auto& request) -> std::optional<ClientInfo> {
        if constexpr (std::is_same_v<std::decay_t<decltype(request)>, RunFinished>) {
          return std::nullopt;
        } else {
          return request.client;
        }
      },
      payload);
}

bool AgentRequest::isAnsweredToAnyone() const {
  return std::holds_alternative<ExposureReport>(payload) ||
         std::holds_alternative<ScanRequest>(payload);
}

std::string_view AgentRequest::caseName() const {
  // A variant left empty by an exception thrown while it was assigned has no case.
  if (payload.valueless_by_exception()) return {};
  return internal::agentRequestCaseNames[payload.index()];
}

bool operator==(const KeyListing& a, const KeyListing& b) { return sameFields(a, b); }

bool operator==(const RunGrant& a, const RunGrant& b) { return sameFields(a, b); }

bool operator==(const ScanResult& a, const ScanResult& b) { return sameFields(a, b); }

AgentResponse::AgentResponse(Payload value, Case textCase)
    : payload(std::move(value)), textCase_(textCase) {}

AgentResponse AgentResponse::keys(std::vector<KeyListing> listings) {
  return AgentResponse(std::move(listings), Case::done);
}
AgentResponse AgentResponse::grant(RunGrant grant) {
  return AgentResponse(std::move(grant), Case::done);
}
AgentResponse AgentResponse::scanned(ScanResult result) {
  return AgentResponse(std::move(result), Case::done);
}
AgentResponse AgentResponse::done(std::string text) {
  return AgentResponse(std::move(text), Case::done);
}
AgentResponse AgentResponse::refused(std::string text) {
  return AgentResponse(std::move(text), Case::refused);
}
AgentResponse AgentResponse::denied(std::string text) {
  return AgentResponse(std::move(text), Case::denied);
}
AgentResponse AgentResponse::failure(std::string text) {
  return AgentResponse(std::move(text), Case::failure);
}

AgentResponse::Case AgentResponse::kind() const {
  switch (payload.index()) {
    case 0:
      return Case::keys;
    case 1:
      return Case::grant;
    case 2:
      return Case::scanned;
    default:
      return textCase_;
  }
}

bool operator==(const AgentResponse& a, const AgentResponse& b) {
  if (a.kind() != b.kind()) return false;
  if (const auto* textA = std::get_if<std::string>(&a.payload)) {
    return sameText(*textA, std::get<std::string>(b.payload));
  }
  return a.payload == b.payload;
}

}  // namespace orvo

std::size_t std::hash<orvo::CallerApp>::operator()(const orvo::CallerApp& app) const {
  std::size_t seed = 0;
  for (const std::string* field : {&app.teamID, &app.identifier, &app.name, &app.path}) {
    // The mixing step of boost::hash_combine, so that the order of the fields counts.
    seed ^= orvo::text::canonicalHash(*field) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
  }
  return seed;
}

std::size_t std::hash<orvo::ScanRequest::Kind>::operator()(
    orvo::ScanRequest::Kind kind) const noexcept {
  return std::hash<std::string_view>{}(orvo::rawValue(kind));
}
