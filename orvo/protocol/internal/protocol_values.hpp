// Every type that has a JSON form of its own (AgentCoding::ProtocolValue),
// as one list for the places that instantiate the coding once per type:
//
//   #define INSTANTIATE(Type) template std::optional<Type> decode<Type>(BytesView) noexcept;
//   ORVO_PROTOCOL_VALUES(INSTANTIATE)
//
// A type listed here with no encode overload in agent_coding.hpp is no
// ProtocolValue, and its instantiation fails to compile.
#pragma once

#include "orvo/protocol/records.hpp"

#define ORVO_PROTOCOL_VALUES(X) \
  X(CallerApp)                  \
  X(ClientInfo)                 \
  X(ListRequest)                \
  X(RunRequest)                 \
  X(AddRequest)                 \
  X(ReplaceRequest)             \
  X(DeleteRequest)              \
  X(RunFinished)                \
  X(ExposureReport)             \
  X(ScanRequest)                \
  X(ScanRequest::Kind)          \
  X(ImportEnvRequest)           \
  X(LeakScanCommand)            \
  X(AgentRequest)               \
  X(KeyListing)                 \
  X(RunGrant)                   \
  X(ScanResult)                 \
  X(AgentResponse)
