// The fields of every protocol record, in field order, each with the name of
// its member in the JSON form: the one list that the records' equality, the
// writer, the reader and the tests' tree decoder all go through, so that
// none of them can leave a field out or spell it otherwise. A field of type
// std::optional is an optional member; every other field is required.
//
//   forEachField<ListRequest>([&](const auto& field) {
//     use(field.name, request.*field.member);   // "cwd", then "client"
//   });
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "orvo/protocol/records.hpp"

namespace orvo::internal {

// One field: the name of its member in the JSON form, and where it is in
// the record. `Type` is the type of its value, an optional's without the
// optional.
template <class Record, class T>
struct Field {
  using Type = T;
  static constexpr bool isOptional = false;

  std::string_view name;
  T Record::*member;
};

template <class Record, class T>
struct Field<Record, std::optional<T>> {
  using Type = T;
  static constexpr bool isOptional = true;

  std::string_view name;
  std::optional<T> Record::*member;
};

template <class Record, class T>
constexpr Field<Record, T> field(std::string_view name, T Record::*member) {
  return {name, member};
}

// RecordFields<R>::list: the fields of R, in field order.
template <class Record>
struct RecordFields;

template <class Record>
concept ProtocolRecord = requires { RecordFields<Record>::list; };

// A value of every type, with which fieldCount tells how many fields an
// aggregate has: as many as it takes initializers.
struct AnyValue {
  template <class T>
  operator T() const;
};

template <class Record, class... Values>
consteval std::size_t fieldCount() {
  if constexpr (requires { Record{Values{}..., AnyValue{}}; }) {
    return fieldCount<Record, Values..., AnyValue>();
  } else {
    return sizeof...(Values);
  }
}

// Whether the list of `Record` names every field it has; checked wherever
// the list is read, so that a field added to a record without its member
// name stops the build.
template <ProtocolRecord Record>
constexpr bool listsEveryField =
    fieldCount<Record>() == std::tuple_size_v<decltype(RecordFields<Record>::list)>;

// The field of the given index in the list of `Record`, as constants of an
// empty type, so that the code that goes through the fields is compiled
// with each member's offset and name known, as if written out by hand.
template <class Record, std::size_t Index>
struct FieldAt {
  static constexpr const auto& field = std::get<Index>(RecordFields<Record>::list);
  using Type = typename std::remove_cvref_t<decltype(field)>::Type;
  static constexpr bool isOptional = std::remove_cvref_t<decltype(field)>::isOptional;
  static constexpr std::string_view name = field.name;
  static constexpr auto member = field.member;
};

// Calls `use` with every field of `Record` (a FieldAt each) as its
// arguments, in field order.
template <ProtocolRecord Record, class Use>
constexpr decltype(auto) applyFields(Use&& use) {
  static_assert(listsEveryField<Record>, "a field of the record is missing from its list");
  constexpr std::size_t count = std::tuple_size_v<decltype(RecordFields<Record>::list)>;
  return [&]<std::size_t... Index>(std::index_sequence<Index...>) -> decltype(auto) {
    return use(FieldAt<Record, Index>{}...);
  }(std::make_index_sequence<count>{});
}

// Calls `visit` with each field of `Record`, in field order.
template <ProtocolRecord Record, class Visit>
constexpr void forEachField(Visit&& visit) {
  applyFields<Record>([&](const auto&... fields) { (visit(fields), ...); });
}

// Whether `test` holds for every field of `Record`, tried in field order up
// to the first for which it does not.
template <ProtocolRecord Record, class Test>
constexpr bool allFields(Test&& test) {
  return applyFields<Record>([&](const auto&... fields) { return (test(fields) && ...); });
}

template <>
struct RecordFields<CallerApp> {
  static constexpr auto list =
      std::tuple(field("teamID", &CallerApp::teamID), field("identifier", &CallerApp::identifier),
                 field("name", &CallerApp::name), field("path", &CallerApp::path));
};

template <>
struct RecordFields<ClientInfo> {
  static constexpr auto list = std::tuple(field("via", &ClientInfo::via),
                                          field("requestedBy", &ClientInfo::requestedBy),
                                          field("caller", &ClientInfo::caller));
};

template <>
struct RecordFields<ListRequest> {
  static constexpr auto list =
      std::tuple(field("cwd", &ListRequest::cwd), field("client", &ListRequest::client));
};

template <>
struct RecordFields<RunRequest> {
  static constexpr auto list =
      std::tuple(field("command", &RunRequest::command), field("cwd", &RunRequest::cwd),
                 field("env", &RunRequest::env), field("client", &RunRequest::client));
};

template <>
struct RecordFields<AddRequest> {
  static constexpr auto list =
      std::tuple(field("project", &AddRequest::project), field("name", &AddRequest::name),
                 field("value", &AddRequest::value), field("path", &AddRequest::path),
                 field("client", &AddRequest::client));
};

template <>
struct RecordFields<ReplaceRequest> {
  static constexpr auto list = std::tuple(field("reference", &ReplaceRequest::reference),
                                          field("value", &ReplaceRequest::value),
                                          field("client", &ReplaceRequest::client));
};

template <>
struct RecordFields<DeleteRequest> {
  static constexpr auto list = std::tuple(field("reference", &DeleteRequest::reference),
                                          field("client", &DeleteRequest::client));
};

template <>
struct RecordFields<RunFinished> {
  static constexpr auto list = std::tuple(field("runID", &RunFinished::runID),
                                          field("exitCode", &RunFinished::exitCode),
                                          field("timedOut", &RunFinished::timedOut));
};

template <>
struct RecordFields<ExposureReport> {
  static constexpr auto list =
      std::tuple(field("text", &ExposureReport::text), field("note", &ExposureReport::note),
                 field("cwd", &ExposureReport::cwd), field("client", &ExposureReport::client));
};

template <>
struct RecordFields<ScanRequest> {
  static constexpr auto list =
      std::tuple(field("kind", &ScanRequest::kind), field("tool", &ScanRequest::tool),
                 field("texts", &ScanRequest::texts), field("cwd", &ScanRequest::cwd),
                 field("client", &ScanRequest::client));
};

template <>
struct RecordFields<ImportEnvRequest> {
  static constexpr auto list = std::tuple(field("paths", &ImportEnvRequest::paths),
                                          field("project", &ImportEnvRequest::project),
                                          field("client", &ImportEnvRequest::client));
};

template <>
struct RecordFields<LeakScanCommand> {
  static constexpr auto list = std::tuple(field("paths", &LeakScanCommand::paths),
                                          field("client", &LeakScanCommand::client));
};

template <>
struct RecordFields<KeyListing> {
  static constexpr auto list =
      std::tuple(field("reference", &KeyListing::reference), field("project", &KeyListing::project),
                 field("name", &KeyListing::name), field("path", &KeyListing::path),
                 field("updated", &KeyListing::updated),
                 field("matchesCwd", &KeyListing::matchesCwd),
                 field("exposed", &KeyListing::exposed));
};

template <>
struct RecordFields<RunGrant> {
  static constexpr auto list =
      std::tuple(field("runID", &RunGrant::runID), field("env", &RunGrant::env),
                 field("secrets", &RunGrant::secrets), field("notes", &RunGrant::notes));
};

template <>
struct RecordFields<ScanResult> {
  static constexpr auto list = std::tuple(field("masked", &ScanResult::masked),
                                          field("blockedBy", &ScanResult::blockedBy));
};

}  // namespace orvo::internal
