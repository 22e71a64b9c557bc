/*
 * Builds the connector's user-facing errors. The named factories pair a case with its text, a
 * path, an app name or a finished message, and the private constructor turns the pair into the
 * sentence that what() returns.
 */
#include "orvo/connector/connect_error.hpp"

#include "orvo/base/text.hpp"

namespace orvo {
namespace {

std::string describe(ConnectError::Case kind, const std::string& text) {
  switch (kind) {
    case ConnectError::Case::unreadable:
      return "Can't read " + text + " as settings. Fix it or move it aside, then try again.";
    case ConnectError::Case::quitFirst:
      return "Quit " + text + " first: it rewrites its settings while it's open.";
    case ConnectError::Case::didNotStick:
      return text;
    case ConnectError::Case::editByHand:
      return "Can't safely change " + text + ". Edit Orvo's entry in it by hand, then try again.";
  }
  // Reached for a value outside the four enumerators; the bare text is then the message.
  return text;
}

}  // namespace

// The base class is initialized before the members, so describe reads the text before it is moved
// into text_.
ConnectError::ConnectError(Case kind, std::string text)
    : std::runtime_error(describe(kind, text)), kind_(kind), text_(std::move(text)) {}

ConnectError ConnectError::unreadable(std::string path) {
  return {Case::unreadable, std::move(path)};
}

ConnectError ConnectError::quitFirst(std::string name) {
  return {Case::quitFirst, std::move(name)};
}

ConnectError ConnectError::didNotStick(std::string message) {
  return {Case::didNotStick, std::move(message)};
}

ConnectError ConnectError::editByHand(std::string path) {
  return {Case::editByHand, std::move(path)};
}

bool operator==(const ConnectError& a, const ConnectError& b) {
  return a.kind() == b.kind() && text::canonicallyEqual(a.text(), b.text());
}

}  // namespace orvo
