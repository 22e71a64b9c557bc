// AgentCoding: the JSON text of every protocol value, and the strict reader
// that turns such a text back into a value.
//
// Requests and answers cross process boundaries as this text, so it is what
// other programs speak and is kept byte for byte: UTF-8, compact (no white
// space, no final line break), RFC 8259, members in the records' field order,
// "/" written as "\/", characters outside ASCII as raw UTF-8.
//
//   text, UUID          a string; UUIDs as 36 characters, upper case
//   bytes               a string holding padded standard Base64 (RFC 4648)
//   date                a number: seconds since 2001-01-01 00:00:00 UTC
//   int32, boolean      a number, true or false
//   list, map           an array; an object with one member per entry
//   record              an object with a member per field; an absent
//                       optional field is left out, never written as null
//   AgentRequest,       an object with one member named after the case,
//   AgentResponse       holding {"_0": payload}:
//                       {"delete":{"_0":{"reference":"orvo:\/\/shop\/stripe",
//                                        "client":{"via":"sample"}}}}
//
// Neither operation keeps state; both may be called from any thread at once.
#pragma once

#include <optional>
#include <type_traits>

#include "orvo/base/bytes.hpp"
#include "orvo/protocol/records.hpp"

namespace orvo::AgentCoding {

// The value's JSON text. Never fails towards its caller: a value that has no
// JSON form gives empty bytes, which no reader accepts. That is a date that
// is not finite, and a text that is not valid UTF-8 (JSON text is Unicode).
Bytes encode(const CallerApp& value) noexcept;
Bytes encode(const ClientInfo& value) noexcept;
Bytes encode(const ListRequest& value) noexcept;
Bytes encode(const RunRequest& value) noexcept;
Bytes encode(const AddRequest& value) noexcept;
Bytes encode(const ReplaceRequest& value) noexcept;
Bytes encode(const DeleteRequest& value) noexcept;
Bytes encode(const RunFinished& value) noexcept;
Bytes encode(const ExposureReport& value) noexcept;
Bytes encode(const ScanRequest& value) noexcept;
Bytes encode(ScanRequest::Kind value) noexcept;
Bytes encode(const ImportEnvRequest& value) noexcept;
Bytes encode(const LeakScanCommand& value) noexcept;
Bytes encode(const AgentRequest& value) noexcept;
Bytes encode(const KeyListing& value) noexcept;
Bytes encode(const RunGrant& value) noexcept;
Bytes encode(const ScanResult& value) noexcept;
Bytes encode(const AgentResponse& value) noexcept;

namespace internal {
// How encode takes a value: an enumeration by value, anything else by
// reference.
template <class T>
using EncodeParameter = std::conditional_t<std::is_enum_v<T>, T, const T&>;
}  // namespace internal

// The types that have a JSON form of their own: those that an overload of
// encode above is for.
template <class T>
concept ProtocolValue =
    requires { static_cast<Bytes (*)(internal::EncodeParameter<T>) noexcept>(&encode); };

// The value of type T that `bytes` hold, or nothing. Never throws, whatever
// the bytes. Reading is strict: `bytes` must be exactly one JSON text of
// RFC 8259 (no comments, no trailing commas) whose top level is T's form.
// Members are found by their exact names in any order, and members of other
// names are ignored. A required member must be present and not null; an
// optional one that is missing or null reads as absent. Every value must
// have its form's JSON type (a number is no boolean), a bytes string must be
// canonical Base64, a UUID 36 characters in either case, an int32 a whole
// number in its range (written 7, 7.0 or 7e0 alike), a ScanRequest::Kind one
// of its raw values exactly. Of an enumeration's members, exactly one may be
// named after a case ("Invalid number of keys found, expected one."), and it
// must hold {"_0": payload}. An object that names one member twice counts
// its last occurrence. Text nested deeper than 64 arrays and objects is
// refused; no protocol value comes near that, and the limit keeps a peer's
// junk from exhausting the stack.
template <ProtocolValue T>
std::optional<T> decode(BytesView bytes) noexcept;

}  // namespace orvo::AgentCoding
