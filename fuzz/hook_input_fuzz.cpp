// Hook input: HookEvent::read on any bytes, as each agent with hooks.
//
// Whatever an agent writes, the hook lets it go on with exit status 0: read
// either gives the output to write at once, or an event whose scan request
// holds at least one non-empty text of valid UTF-8. For such an event every
// answer the app could give (no keys, masked texts, labels without masked
// texts, the wrong number of texts), and no answer at all, gives an output
// too. Every output's standard output is empty or one JSON object, and its
// standard error is empty or sentences of the hook's own; an answer that
// finds no key changes nothing and says nothing on standard error.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>
#include <variant>
#include <vector>

#include "fuzz/fuzz_target.hpp"
#include "orvo/base/text.hpp"
#include "orvo/hookrunner/hook_runner.hpp"

namespace {

using orvo::AgentKind;
using orvo::Bytes;
using orvo::HookEvent;
using orvo::HookOutput;
using orvo::ScanResult;

void checkOutput(const HookOutput& output) {
  ORVO_FUZZ_CHECK(output.exitStatus == 0);
  if (!output.standardOutput.empty()) {
    const nlohmann::json parsed = nlohmann::json::parse(output.standardOutput, nullptr, false);
    ORVO_FUZZ_CHECK(parsed.is_object());
  }
  if (!output.standardError.empty()) {
    ORVO_FUZZ_CHECK(output.standardError.starts_with("orvo hook: "));
    ORVO_FUZZ_CHECK(output.standardError.ends_with("\n"));
  }
}

void checkAnswers(const HookEvent& event) {
  const std::vector<Bytes>& texts = event.scanRequest().texts;
  bool someText = false;
  for (const Bytes& text : texts) {
    someText = someText || !text.empty();
    ORVO_FUZZ_CHECK(orvo::text::isValidUtf8(orvo::asChars(text)));
  }
  ORVO_FUZZ_CHECK(someText);

  const HookOutput unchanged = event.answer(ScanResult{texts, {}});
  checkOutput(unchanged);
  ORVO_FUZZ_CHECK(unchanged.standardError.empty());
  ORVO_FUZZ_CHECK(event.answer(ScanResult{std::nullopt, {}}) == unchanged);

  std::vector<Bytes> masked;
  for (const Bytes& text : texts) {
    Bytes changed = orvo::toBytes("[orvo:orvo://p/k]");
    changed.insert(changed.end(), text.begin(), text.end());
    masked.push_back(changed);
  }
  checkOutput(event.answer(ScanResult{masked, {"orvo://p/k"}}));
  checkOutput(event.answer(ScanResult{masked, {}}));
  checkOutput(event.answer(ScanResult{std::nullopt, {"orvo://p/k", "orvo://p/j"}}));
  masked.push_back({0xFF});
  checkOutput(event.answer(ScanResult{masked, {"orvo://p/k"}}));
  checkOutput(event.notScanned());
  checkOutput(event.notScanned("Orvo is locked."));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  for (const AgentKind agent : AgentKind::allCases()) {
    auto read = HookEvent::read(agent, input);
    if (const HookOutput* early = std::get_if<HookOutput>(&read)) {
      checkOutput(*early);
    } else {
      checkAnswers(std::get<HookEvent>(read));
    }
  }
  return 0;
}
