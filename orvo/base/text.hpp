// Unicode text helpers: the library's one UTF-8 decoder and its comparisons.
//
// Texts are std::string holding UTF-8. Where the product compares texts it
// does so by Unicode canonical equivalence, so that "é" typed as one code point
// equals "e" followed by a combining acute accent; where it measures a text for
// people it counts user-perceived characters (extended grapheme clusters,
// UAX #29). Both come from utf8proc; pure ASCII takes a fast path.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace orvo::text {

struct CodePoint {
  char32_t value;
  std::size_t length;  // bytes of its UTF-8 form
};

// The code point whose UTF-8 form starts at `offset`, or nothing when the
// bytes there are not a well-formed UTF-8 sequence (RFC 3629: no overlong
// forms, no surrogates, nothing above U+10FFFF) or `offset` is at the end.
std::optional<CodePoint> decodeAt(std::string_view text, std::size_t offset);

// The most bytes the UTF-8 form of one code point takes.
inline constexpr std::size_t kMaxUtf8Length = 4;

// Writes the UTF-8 form of `codePoint` at `out`, which has room for
// kMaxUtf8Length bytes, and gives the end of what it wrote.
char* writeUtf8(char32_t codePoint, char* out);

// Appends the UTF-8 form of `codePoint` to `out`.
void appendUtf8(char32_t codePoint, std::string& out);

bool isValidUtf8(std::string_view text);

// Whether two texts are canonically equivalent: equal once both are in
// Normalization Form C. A text that is not valid UTF-8 is equal only to the
// same bytes.
bool canonicallyEqual(std::string_view a, std::string_view b);

// A hash consistent with canonicallyEqual: equivalent texts hash alike.
std::size_t canonicalHash(std::string_view text);

// The text in Normalization Form C; the bytes unchanged when not valid UTF-8.
std::string normalized(std::string_view text);

// The number of user-perceived characters (extended grapheme clusters). A
// byte that is not part of valid UTF-8 counts as one character.
std::size_t characterCount(std::string_view text);

// Whether `codePoint` is CHARACTER TABULATION or a space separator (Unicode
// general category Zs). Line feed and carriage return are not.
bool isBlank(char32_t codePoint);

// `text` without the blanks (see isBlank) at either end.
std::string_view trimmingBlanks(std::string_view text);

}  // namespace orvo::text
