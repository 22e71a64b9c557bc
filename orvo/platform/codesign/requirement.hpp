// Code-signing requirements: the rule a listener sets for the code it admits.
//
// A requirement is a short text in the language the Orvo executables use to
// name each other. It is one or more clauses joined by the word "and":
//
//   anchor apple generic                 the signature's team certificate was
//                                        issued by one of the trusted anchors
//   certificate leaf[subject.OU] = "X"   that certificate names the team X as
//                                        its organisational unit
//   identifier "Y"                       the signing identifier is exactly Y
//
// for example «anchor apple generic and certificate leaf[subject.OU] = "TEAM"
// and identifier "dev.orvo.app.helper"». A text outside this grammar is no
// requirement at all, so a listener given one admits nobody.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace orvo::platform::codesign {

// What a valid signature establishes about a piece of code. Values of this
// type are produced only by verification (codesign.hpp): a team identifier is
// present only when the signature's certificate was issued by a trusted anchor
// and the team's key signed the code; an ad-hoc signature gives the identifier
// alone.
struct SigningInfo {
  std::string identifier;
  std::optional<std::string> teamIdentifier;  // absent for an ad-hoc signature

  friend bool operator==(const SigningInfo&, const SigningInfo&) = default;
};

class Requirement {
 public:
  // The requirement that `text` spells, or nothing when `text` is not in the
  // grammar above. Words and punctuation may be separated by any amount of
  // white space (space, tab, line feed, carriage return); words are
  // case-sensitive; a quoted string runs to the next double quote and may hold
  // neither a backslash nor a line break, since the language has no escapes.
  static std::optional<Requirement> parse(std::string_view text);

  // Whether code with the verified `info` meets every clause.
  bool isSatisfiedBy(const SigningInfo& info) const;

  // The identifier the first `identifier` clause names, or nothing when
  // there is none.
  std::optional<std::string> namedIdentifier() const;

 private:
  struct TrustedAnchor {};
  struct LeafOrganizationalUnit {
    std::string value;
  };
  struct Identifier {
    std::string value;
  };
  using Clause = std::variant<TrustedAnchor, LeafOrganizationalUnit, Identifier>;

  explicit Requirement(std::vector<Clause> clauses) : clauses_(std::move(clauses)) {}

  std::vector<Clause> clauses_;
};

}  // namespace orvo::platform::codesign
