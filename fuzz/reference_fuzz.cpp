// orvo:// references: OrvoReference::parse and description on any text.
//
// For any text that parses as a reference r, parse(r.description()) == r,
// the description is itself a canonical reference text (describing it again
// gives the same bytes), and r hashes like the reference it reads back as.
// The input, read as two parts, also makes a record directly: its
// description never holds a blank, "#", a quote or a line break, and reads
// back as the record whenever both parts are non-empty, valid UTF-8.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/fuzz_target.hpp"
#include "orvo/base/text.hpp"
#include "orvo/envfiles/reference.hpp"

namespace {

using orvo::OrvoReference;

void checkRoundTrip(const OrvoReference& reference) {
  const std::string text = reference.description();
  ORVO_FUZZ_CHECK(text.starts_with(OrvoReference::scheme));
  ORVO_FUZZ_CHECK(text.find_first_of(" \t\r\n#\"'`") == std::string::npos);
  const std::optional<OrvoReference> reread = OrvoReference::parse(text);
  const bool readable = !reference.project.empty() && !reference.name.empty() &&
                        orvo::text::isValidUtf8(reference.project) &&
                        orvo::text::isValidUtf8(reference.name);
  ORVO_FUZZ_CHECK(reread.has_value() == readable);
  if (!reread) return;
  ORVO_FUZZ_CHECK(*reread == reference);
  ORVO_FUZZ_CHECK(std::hash<OrvoReference>{}(*reread) == std::hash<OrvoReference>{}(reference));
  ORVO_FUZZ_CHECK(reread->description() == text);
  ORVO_FUZZ_CHECK(reread->keyPath() == reference.project + "/" + reference.name);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const std::optional<OrvoReference> parsed = OrvoReference::parse(text)) {
    ORVO_FUZZ_CHECK(!parsed->project.empty() && !parsed->name.empty());
    checkRoundTrip(*parsed);
  }

  // The same bytes as the two parts of a record, split at the first zero
  // byte (or in the middle).
  const std::size_t zero = text.find('\0');
  const std::size_t split = zero == std::string_view::npos ? text.size() / 2 : zero;
  const std::string_view rest = text.substr(split);
  const OrvoReference made{std::string(text.substr(0, split)),
                           std::string(zero == std::string_view::npos ? rest : rest.substr(1))};
  checkRoundTrip(made);
  return 0;
}
