// The protocol decoder as it was first written, for tests only: it parses
// the whole text into an nlohmann::json tree with JsonParser and then reads
// the tree as the protocol value. AgentCoding::decode reads the text
// straight into the records instead; tests check that both accept and
// refuse the same texts, for the same reason, and read the same values.
#pragma once

#include <optional>
#include <string>

#include "orvo/protocol/agent_coding.hpp"

namespace orvo::AgentCoding::testing {

// As AgentCoding::internal::decodeExplaining, by way of the tree.
template <ProtocolValue T>
std::optional<T> treeDecode(BytesView bytes, std::string& reason) noexcept;

}  // namespace orvo::AgentCoding::testing
