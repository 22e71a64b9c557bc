// The protocol reader with its reason kept: AgentCoding::decode gives only
// "nothing" on failure, and this form of it also says why, for tests and for
// whoever debugs a peer that sends something the reader refuses.
#pragma once

#include <optional>
#include <string>

#include "orvo/protocol/agent_coding.hpp"

namespace orvo::AgentCoding::internal {

// As AgentCoding::decode. On failure `reason` names the place and the cause,
// as in "scan._0.client.via: missing or null" or, for an enumeration object,
// "Invalid number of keys found, expected one."; it may stay empty when even
// the reason could not be recorded (memory ran out). Never throws.
template <ProtocolValue T>
std::optional<T> decodeExplaining(BytesView bytes, std::string& reason) noexcept;

}  // namespace orvo::AgentCoding::internal
