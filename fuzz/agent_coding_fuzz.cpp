// Protocol JSON: AgentCoding::decode on any bytes, for every protocol type.
//
// Decoding never throws, and gives either nothing or a value whose encoding
// is a non-empty text that decodes to an equal value and encodes to the same
// bytes again: what the reader accepts, the writer can say, and saying it
// twice changes nothing. The decoder, which reads the text straight into
// the records, also agrees with the tree decoder it replaced (parse into an
// nlohmann::json tree, then read the tree): both accept the same bytes, read
// equal values, and refuse for the same reason. The input is read as every
// protocol type in turn,
// so that a corpus of plain JSON texts reaches all the readers.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "fuzz/fuzz_target.hpp"
#include "orvo/protocol/agent_coding.hpp"
#include "orvo/protocol/internal/decoding.hpp"
#include "orvo/protocol/testing/tree_decoding.hpp"

namespace {

namespace AgentCoding = orvo::AgentCoding;

template <AgentCoding::ProtocolValue T>
void checkType(orvo::BytesView bytes) {
  std::string reason;
  const std::optional<T> value = AgentCoding::internal::decodeExplaining<T>(bytes, reason);
  std::string treeReason;
  const std::optional<T> fromTree = AgentCoding::testing::treeDecode<T>(bytes, treeReason);
  ORVO_FUZZ_CHECK(value == fromTree);
  ORVO_FUZZ_CHECK(reason == treeReason);
  ORVO_FUZZ_CHECK(AgentCoding::decode<T>(bytes) == value);
  if (!value) return;
  const orvo::Bytes encoded = AgentCoding::encode(*value);
  ORVO_FUZZ_CHECK(!encoded.empty());
  const std::optional<T> again = AgentCoding::decode<T>(encoded);
  ORVO_FUZZ_CHECK(again.has_value());
  ORVO_FUZZ_CHECK(*again == *value);
  ORVO_FUZZ_CHECK(AgentCoding::encode(*again) == encoded);
}

template <class... T>
void checkTypes(orvo::BytesView bytes) {
  (checkType<T>(bytes), ...);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvo;
  checkTypes<AgentRequest, AgentResponse, CallerApp, ClientInfo, ListRequest, RunRequest,
             AddRequest, ReplaceRequest, DeleteRequest, RunFinished, ExposureReport, ScanRequest,
             ScanRequest::Kind, ImportEnvRequest, LeakScanCommand, KeyListing, RunGrant,
             ScanResult>(BytesView(data, size));
  return 0;
}
