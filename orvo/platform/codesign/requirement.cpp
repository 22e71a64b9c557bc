/*
 * Turns a requirement text into a list of clauses and tests verified signing facts against that
 * list. The text is first cut into tokens, then a single forward pass with one token of lookahead
 * builds the clauses, and a failure in either stage refuses the whole text, so no partial
 * requirement comes out. Tokens only borrow the caller's characters, while finished clauses own
 * their strings, so a requirement may outlive the text it was parsed from.
 */
#include "orvo/platform/codesign/requirement.hpp"

#include <algorithm>
#include <initializer_list>
#include <string>
#include <vector>

namespace orvo::platform::codesign {
namespace {

struct Token {
  enum class Kind { word, punctuation, string };
  Kind kind;
  std::string_view text;  // a string's text without its quotes

  // Comparing the kind as well as the text keeps a quoted "and" from being taken for the joining
  // word.
  bool is(Kind expected, std::string_view expectedText) const {
    return kind == expected && text == expectedText;
  }
};

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The dot belongs to words, so subject.OU is one token. A hyphen does not, so it can appear only
// inside quotes.
bool isWordCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_';
}

// The tokens of `text`, or nothing when it holds a character that starts no
// token or an unterminated or escaped string.
std::optional<std::vector<Token>> tokenize(std::string_view text) {
  std::vector<Token> tokens;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (isBlank(c)) {
      ++i;
    } else if (c == '[' || c == ']' || c == '=') {
      tokens.push_back({Token::Kind::punctuation, text.substr(i, 1)});
      ++i;
    } else if (c == '"') {
      // The search stops at whichever comes first: the closing quote, a backslash or a line break.
      // Only a quote ends the string well, so "a\"b" is refused at its backslash. For "ab" at i =
      // 0, end is 3, the token is the 2 characters from index 1, and i moves to 4.
      const std::size_t end = text.find_first_of("\"\\\n\r", i + 1);
      if (end == std::string_view::npos || text[end] != '"') return std::nullopt;
      tokens.push_back({Token::Kind::string, text.substr(i + 1, end - i - 1)});
      i = end + 1;
    } else if (isWordCharacter(c)) {
      const std::size_t start = i;
      while (i < text.size() && isWordCharacter(text[i])) ++i;
      tokens.push_back({Token::Kind::word, text.substr(start, i - start)});
    } else {
      return std::nullopt;
    }
  }
  return tokens;
}

// Reads the tokens of one requirement, front to back.
class Parser {
 public:
  explicit Parser(const std::vector<Token>& tokens) : tokens_(tokens) {}

  bool atEnd() const { return next_ == tokens_.size(); }

  bool accept(Token::Kind kind, std::string_view text) {
    if (atEnd() || !tokens_[next_].is(kind, text)) return false;
    ++next_;
    return true;
  }

  // Words matched before a mismatch stay consumed, so a caller must give up on false and not try
  // another reading.
  bool acceptWords(std::initializer_list<std::string_view> words) {
    return std::all_of(words.begin(), words.end(),
                       [&](std::string_view word) { return accept(Token::Kind::word, word); });
  }

  std::optional<std::string> acceptString() {
    if (atEnd() || tokens_[next_].kind != Token::Kind::string) return std::nullopt;
    return std::string(tokens_[next_++].text);
  }

 private:
  // Held by reference: the token vector must outlive the parser, as the local one in parse does.
  const std::vector<Token>& tokens_;
  std::size_t next_ = 0;
};

}  // namespace

std::optional<Requirement> Requirement::parse(std::string_view text) {
  const auto tokens = tokenize(text);
  if (!tokens) return std::nullopt;
  Parser parser(*tokens);
  std::vector<Clause> clauses;
  // The body runs before the test for "and", so an empty text fails for want of a clause, and so
  // does one that ends in "and".
  do {
    // The first word of a clause decides its kind; after that, every token
    // must follow, or the whole text is refused.
    if (parser.accept(Token::Kind::word, "anchor")) {
      if (!parser.acceptWords({"apple", "generic"})) return std::nullopt;
      clauses.emplace_back(TrustedAnchor{});
    } else if (parser.accept(Token::Kind::word, "certificate")) {
      if (!parser.accept(Token::Kind::word, "leaf") ||
          !parser.accept(Token::Kind::punctuation, "[") ||
          !parser.accept(Token::Kind::word, "subject.OU") ||
          !parser.accept(Token::Kind::punctuation, "]") ||
          !parser.accept(Token::Kind::punctuation, "=")) {
        return std::nullopt;
      }
      auto value = parser.acceptString();
      if (!value) return std::nullopt;
      clauses.emplace_back(LeafOrganizationalUnit{std::move(*value)});
    } else if (parser.accept(Token::Kind::word, "identifier")) {
      auto value = parser.acceptString();
      if (!value) return std::nullopt;
      clauses.emplace_back(Identifier{std::move(*value)});
    } else {
      return std::nullopt;
    }
  } while (parser.accept(Token::Kind::word, "and"));
  // Leftover tokens mean clauses that were not joined by "and", such as identifier "x" identifier
  // "y".
  if (!parser.atEnd()) return std::nullopt;
  return Requirement(std::move(clauses));
}

bool Requirement::isSatisfiedBy(const SigningInfo& info) const {
  const auto satisfies = [&](const Clause& clause) {
    if (std::holds_alternative<TrustedAnchor>(clause)) {
      // Verification gives a team identifier only for a certificate that a
      // trusted anchor issued.
      return info.teamIdentifier.has_value();
    }
    if (const auto* unit = std::get_if<LeafOrganizationalUnit>(&clause)) {
      // An absent team equals no string, not even an empty one, so an ad-hoc signature fails here.
      return info.teamIdentifier == unit->value;
    }
    // std::get throws for another alternative, so a new kind of clause needs its own branch above
    // this line.
    return info.identifier == std::get<Identifier>(clause).value;
  };
  // all_of holds for an empty list, which would admit any code; parse prevents that by demanding
  // at least one clause.
  return std::all_of(clauses_.begin(), clauses_.end(), satisfies);
}

std::optional<std::string> Requirement::namedIdentifier() const {
  for (const Clause& clause : clauses_) {
    if (const auto* identifier = std::get_if<Identifier>(&clause)) return identifier->value;
  }
  return std::nullopt;
}

}  // namespace orvo::platform::codesign
