// OrvoReference: the address of one stored key, a project and a name.
//
// A reference has two text forms. The reference text, "orvo://" followed by
// the percent-encoded project, "/" and the percent-encoded name, stands in
// .env files in place of a secret value. The key path, project "/" name
// without any encoding, is the short form that the command line takes. The
// record itself checks nothing: its fields may hold any text. Only reading a
// reference text back is strict, and text that is not a valid reference
// simply yields no reference.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace orvo {

struct OrvoReference {
  std::string project;
  std::string name;

  // The scheme that opens every reference text, "://" included.
  static constexpr std::string_view scheme = "orvo://";

  // Reads a reference text, or gives nothing when `text` is none. Tabs and
  // Unicode space separators (category Zs) around the text are ignored, line
  // breaks are not. After the case-sensitive scheme the text must hold
  // exactly one "/", and each side must percent-decode (RFC 3986: "%" and two
  // hexadecimal digits stand for one byte) to non-empty, valid UTF-8. No
  // other character has a meaning: "?", "#", ":" and spaces belong to the
  // project or the name, and "%2F" puts a "/" into one of them.
  //   parse("orvo://my%20shop/api%20key") -> project "my shop", name "api key"
  //   parse("orvo://shop/team/stripe")    -> nothing
  // Never throws.
  static std::optional<OrvoReference> parse(std::string_view text);

  // The reference text: the scheme, the project, "/" and the name, each part
  // percent-encoded byte by byte so that only the 66 unreserved characters
  // of RFC 3986 stay as they are ("/" becomes "%2F", a space "%20", "é"
  // "%C3%A9"). The text therefore never holds a blank, "#", a quote or a
  // line break, and parse reads it back as this reference whenever both
  // parts are non-empty. Empty parts are written empty. Never fails.
  std::string description() const;

  // The project, "/" and the name, without encoding: "a/b" and "c" give
  // "a/b/c".
  std::string keyPath() const;

  // Projects and names compare by Unicode canonical equivalence, as texts do
  // everywhere in the product: "é" as one code point equals "e" followed by
  // a combining accent.
  friend bool operator==(const OrvoReference& a, const OrvoReference& b);
};

}  // namespace orvo

// Combines the canonical hashes of the project and then the name, so that
// references equal under operator== hash alike.
template <>
struct std::hash<orvo::OrvoReference> {
  std::size_t operator()(const orvo::OrvoReference& reference) const noexcept;
};
