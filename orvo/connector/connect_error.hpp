// ConnectError: the connector's errors that the user must act on.
//
// Each carries one text and the message to show for it. Platform failures
// (reading, writing, creating folders) are not ConnectErrors: they pass
// through as std::system_error.
#pragma once

#include <stdexcept>
#include <string>

namespace orvo {

class ConnectError : public std::runtime_error {
 public:
  enum class Case { unreadable, quitFirst, didNotStick, editByHand };

  // A settings file at `path` holds something other than a JSON object.
  static ConnectError unreadable(std::string path);
  // The app `name` rewrites its settings while it runs, so it must quit first.
  static ConnectError quitFirst(std::string name);
  // Orvo's entry was lost right after it was written; `message` says what to do.
  static ConnectError didNotStick(std::string message);
  // The settings file at `path` cannot be changed without harm to it (what
  // the agent reads would break, or other settings would change), so Orvo's
  // entry there is left to the user.
  static ConnectError editByHand(std::string path);

  Case kind() const { return kind_; }
  const std::string& text() const { return text_; }

  // The message to show the user; what() gives the same text.
  //   unreadable("/h/.cursor/mcp.json"): "Can't read /h/.cursor/mcp.json as
  //   settings. Fix it or move it aside, then try again."
  //   quitFirst("Claude Desktop"): "Quit Claude Desktop first: it rewrites its
  //   settings while it's open."
  //   didNotStick(message): the message itself.
  //   editByHand("/h/.codex/config.toml"): "Can't safely change
  //   /h/.codex/config.toml. Edit Orvo's entry in it by hand, then try again."
  std::string errorDescription() const { return what(); }

  // Same case and canonically equivalent texts.
  friend bool operator==(const ConnectError& a, const ConnectError& b);

 private:
  ConnectError(Case kind, std::string text);

  Case kind_;
  std::string text_;
};

}  // namespace orvo
