/*
 * Builds the texts that go with a consent request: the action's name, and the details for its
 * dialog. Both look up the kind in the table kKindNames. Every text from the question passes
 * through shownInDialog, which walks it character by character, escapes what could alter the
 * display and stops at the size limit, while the app's own sentences go in unchanged.
 */
#include "orvo/consent/consent.hpp"

#include <algorithm>
#include <cstdio>

#include "orvo/base/text.hpp"

namespace orvo::consent {

namespace {

// Three bytes in UTF-8, added on top of kMaxShownBytes, so a cut text can reach 515 bytes.
constexpr std::string_view kEllipsis = "\u2026";

// Characters that change how the text around them is shown, or are not
// shown at all: an arrangement of them can make a dialog read differently
// from the bytes it was given (CVE-2021-42574, "Trojan Source").
bool reordersOrHides(char32_t c) {
  return c == 0x061C || (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2060 && c <= 0x2064) || (c >= 0x2066 && c <= 0x2069) || c == 0xFEFF;
}

// Newline and tab count as controls too, so a command of several lines is shown on one.
bool controls(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

std::string byteEscape(unsigned char byte) {
  char escape[5];
  std::snprintf(escape, sizeof escape, "\\x%02x", byte);
  return escape;
}

std::string codePointEscape(char32_t c) {
  char escape[12];
  std::snprintf(escape, sizeof escape, "\\u{%04x}", static_cast<unsigned>(c));
  return escape;
}

std::string joined(const std::vector<std::string>& texts) {
  std::string out;
  for (const std::string& text : texts) {
    if (!out.empty()) out += ", ";
    out += text;
  }
  return out;
}

const KindName& nameOf(Kind kind) {
  // The result is dereferenced unchecked, so every Kind must have its entry in kKindNames; add
  // both together.
  return *std::find_if(kKindNames.begin(), kKindNames.end(),
                       [kind](const KindName& entry) { return entry.kind == kind; });
}

// The sentence that says whether a granted run is remembered.
std::string_view rememberedSentence(Remembering remembering) {
  return remembering == Remembering::forEightHours
             ? "Orvo will allow this command in this folder with these keys for 8 hours."
             : "Orvo will ask again next time.";
}

}  // namespace

std::string_view suffixOf(Kind kind) { return nameOf(kind).suffix; }

std::string actionID(std::string_view appBundleID, Kind kind) {
  return std::string(appBundleID) + "." + std::string(suffixOf(kind));
}

std::string shownInDialog(std::string_view text) {
  std::string out;
  // Takes a piece whole or not at all, so an escape is never split: with 510 bytes written, the
  // four of \x1b no longer fit.
  auto append = [&out](std::string_view piece) {
    if (out.size() + piece.size() > kMaxShownBytes) return false;
    out += piece;
    return true;
  };
  for (std::size_t offset = 0; offset < text.size();) {
    const auto decoded = text::decodeAt(text, offset);
    std::string piece;
    // An undecodable byte advances by one, so each bad byte gets an escape of its own and decoding
    // resumes right after it.
    std::size_t length = 1;
    if (!decoded) {
      piece = byteEscape(static_cast<unsigned char>(text[offset]));
    } else {
      length = decoded->length;
      // Doubling the backslash keeps a text that merely spells out \x1b distinct from one that
      // holds the real escape character.
      if (decoded->value == U'\\') {
        piece = "\\\\";
      } else if (controls(decoded->value) && decoded->length == 1) {
        piece = byteEscape(static_cast<unsigned char>(text[offset]));
      } else if (controls(decoded->value) || reordersOrHides(decoded->value)) {
        piece = codePointEscape(decoded->value);
      } else {
        piece = text.substr(offset, length);
      }
    }
    if (!append(piece)) {
      // Stops at the first piece that does not fit, even if a later one would, so that what is
      // shown is an unbroken beginning of the text.
      out += kEllipsis;
      break;
    }
    offset += length;
  }
  return out;
}

Details dialogDetails(Kind kind, const Question& question, Remembering remembering) {
  return {
      {"polkit.message", std::string(nameOf(kind).detailedMessage)},
      {"command", shownInDialog(question.command)},
      {"folder", shownInDialog(question.folder)},
      {"keys", shownInDialog(joined(question.keys))},
      {"caller", shownInDialog(question.caller)},
      {"remembered", std::string(rememberedSentence(remembering))},
  };
}

}  // namespace orvo::consent
