// .env files: DotEnv::parse, parseCompact, rewrite and environment on any
// text.
//
// For any text: parsing does not throw; parse gives the entries of the
// reader that goes a byte at a time (envfiles/testing), field for field and
// byte for byte, so that the scans of eight and sixteen bytes at a time are
// checked against an oracle of their own; parseCompact gives the entries of
// parse, field for field and byte for byte, each value a view into the text
// exactly when it is the text's own bytes, and so it does when reading into
// entries that held an earlier input; a rewrite without replacements, or
// with only replacements whose range lies outside the text, gives the text
// back byte for byte; and after the values of some entries are replaced by
// references, parsing the result finds as many entries, each replaced one
// reading as its reference and every other one with its name, value, quote
// and export mark as they were. Which entries are replaced follows from the
// text itself, so that every input of the corpus is a plain .env file.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_target.hpp"
#include "orvo/envfiles/dotenv.hpp"
#include "orvo/envfiles/testing/bytewise_dotenv.hpp"

namespace {

using orvo::DotEnvEntry;
using orvo::OrvoReference;
namespace DotEnv = orvo::DotEnv;

// A reference for the i-th entry, some with parts that must be
// percent-encoded, so that the written text is never the plain one.
OrvoReference referenceFor(std::size_t i) {
  static const OrvoReference kinds[] = {
      {"shop", "stripe"},
      {"my shop", "api key #1"},
      {"a/b", "x=\"y\"'z'`w`"},
      {"\xC3\xA9t\xC3\xA9", "\xE2\x80\x83name\n"},
  };
  OrvoReference reference = kinds[i % std::size(kinds)];
  reference.name += std::to_string(i);
  return reference;
}

// A cheap hash of the text (FNV-1a) that picks the entries to replace.
std::uint64_t hashOf(std::string_view text) {
  std::uint64_t hash = 0xcbf29ce484222325u;
  for (const char c : text) hash = (hash ^ static_cast<unsigned char>(c)) * 0x100000001b3u;
  return hash;
}

void checkReplacing(std::string_view text, const std::vector<DotEnvEntry>& entries,
                    const std::vector<bool>& replace) {
  std::vector<DotEnv::Replacement> replacements;
  // Handed over in reverse: rewrite must order them itself.
  for (std::size_t i = entries.size(); i-- > 0;) {
    if (replace[i]) replacements.push_back({entries[i], referenceFor(i)});
  }
  const std::string written = DotEnv::rewrite(text, replacements);
  const std::vector<DotEnvEntry> reread = DotEnv::parse(written);
  ORVO_FUZZ_CHECK(reread.size() == entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const DotEnvEntry& before = entries[i];
    const DotEnvEntry& after = reread[i];
    ORVO_FUZZ_CHECK(after.name == before.name);
    ORVO_FUZZ_CHECK(after.exported == before.exported);
    if (replace[i]) {
      ORVO_FUZZ_CHECK(after.reference() == referenceFor(i));
    } else {
      ORVO_FUZZ_CHECK(after.value == before.value);
      ORVO_FUZZ_CHECK(after.quote == before.quote);
    }
  }
}

// Byte for byte, which DotEnvEntry's equality, by canonical equivalence, is not.
bool sameEntry(const DotEnvEntry& a, const DotEnvEntry& b) {
  return a.name == b.name && a.value == b.value && a.quote == b.quote && a.exported == b.exported &&
         a.line == b.line && a.valueStart == b.valueStart && a.valueEnd == b.valueEnd;
}

void checkBytewise(std::string_view text, const std::vector<DotEnvEntry>& entries) {
  const std::vector<DotEnvEntry> expected = DotEnv::testing::parseBytewise(text);
  ORVO_FUZZ_CHECK(entries.size() == expected.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    ORVO_FUZZ_CHECK(sameEntry(entries[i], expected[i]));
  }
}

void checkCompactEntries(std::string_view text, const orvo::DotEnvEntries& compact,
                         const std::vector<DotEnvEntry>& entries) {
  ORVO_FUZZ_CHECK(compact.size() == entries.size());
  const char* const textEnd = text.data() + text.size();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const orvo::DotEnvEntryView view = compact[i];
    const DotEnvEntry& entry = entries[i];
    ORVO_FUZZ_CHECK(view.name == entry.name && view.value == entry.value);
    ORVO_FUZZ_CHECK(view.quote == entry.quote && view.exported == entry.exported);
    ORVO_FUZZ_CHECK(view.line == entry.line);
    ORVO_FUZZ_CHECK(view.valueStart == entry.valueStart && view.valueEnd == entry.valueEnd);
    ORVO_FUZZ_CHECK(view.name.data() >= text.data() && view.name.data() < textEnd);
    // The bytes a value is read from: its range, less any quotes.
    const std::size_t quotes = entry.quote == DotEnvEntry::Quote::none ? 0 : 1;
    const std::string_view written =
        text.substr(entry.valueStart + quotes, entry.valueEnd - entry.valueStart - 2 * quotes);
    ORVO_FUZZ_CHECK((view.value.data() == written.data()) == (view.value == written));
  }
}

void checkCompact(std::string_view text, const std::vector<DotEnvEntry>& entries) {
  checkCompactEntries(text, DotEnv::parseCompact(text), entries);
  // Read into by every input in turn, so that each finds what an earlier
  // one left there.
  static orvo::DotEnvEntries reused;
  DotEnv::parseCompact(text, reused);
  checkCompactEntries(text, reused, entries);
}

void checkEnvironment(const std::vector<DotEnvEntry>& entries) {
  const DotEnv::Environment environment = DotEnv::environment(entries);
  for (const DotEnvEntry& entry : entries) {
    const bool plain = environment.plain.contains(entry.name);
    const bool reference = environment.references.contains(entry.name);
    ORVO_FUZZ_CHECK(plain != reference);
  }
  ORVO_FUZZ_CHECK(environment.plain.size() + environment.references.size() <= entries.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::vector<DotEnvEntry> entries = DotEnv::parse(text);
  checkBytewise(text, entries);
  checkCompact(text, entries);

  for (const DotEnvEntry& entry : entries) {
    ORVO_FUZZ_CHECK(entry.valueStart <= entry.valueEnd && entry.valueEnd <= text.size());
    ORVO_FUZZ_CHECK(entry.line >= 1);
  }

  ORVO_FUZZ_CHECK(DotEnv::rewrite(text, {}) == text);
  DotEnvEntry outside;
  outside.valueStart = text.size() + 1;
  outside.valueEnd = text.size() + 4;
  DotEnvEntry reversed;
  reversed.valueStart = text.size();
  reversed.valueEnd = text.size() / 2;
  if (reversed.valueEnd == reversed.valueStart) reversed.valueStart += 1;
  ORVO_FUZZ_CHECK(DotEnv::rewrite(text, {{outside, {"p", "n"}}, {reversed, {"p", "n"}}}) == text);

  // Every entry, then a subset chosen by the text's hash.
  checkReplacing(text, entries, std::vector<bool>(entries.size(), true));
  std::uint64_t bits = hashOf(text);
  std::vector<bool> some(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    some[i] = ((bits >> (i % 64)) & 1) != 0;
  }
  checkReplacing(text, entries, some);

  checkEnvironment(entries);
  return 0;
}
