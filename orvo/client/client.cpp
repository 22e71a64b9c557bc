#include "orvo/client/client.hpp"

#include <functional>
#include <optional>
#include <span>
#include <string_view>

#include "orvo/client/caller.hpp"
#include "orvo/client/command_line.hpp"
#include "orvo/client/exec.hpp"
#include "orvo/client/hook.hpp"
#include "orvo/client/import_scan.hpp"
#include "orvo/client/mcp_backend.hpp"
#include "orvo/client/linux_connector.hpp"
#include "orvo/client/status.hpp"
#include "orvo/help/catalog.hpp"
#include "orvo/help/rendering.hpp"

namespace orvo::client {
namespace {

using Words = std::span<const std::string>;

int helpCommand(const Invocation& call, Words words) {
  if (words.size() > 1) {
    call.output.err(CommandHelp::usage());
    return kExitUsage;
  }
  const std::optional<std::string_view> word =
      words.empty() ? std::nullopt : std::optional<std::string_view>(words[0]);
  const auto text = CommandHelp::text(word, static_cast<int>(call.width));
  if (!text) {
    call.output.err("orvo: no help for \"" + words[0] + "\"\n" + CommandHelp::usage());
    return kExitUsage;
  }
  call.output.out(*text);
  return kExitOK;
}

int unknownCommand(const Invocation& call, const std::string& word) {
  std::string message = "orvo: \"" + word + "\" is not a command";
  if (const auto nearest = nearestCommand(word)) message += "; did you mean \"" + *nearest + "\"?";
  call.output.err(message + "\n" + CommandHelp::usage());
  return kExitUsage;
}


}  // namespace

int run(const Invocation& call) {
  const Words all(call.words);
  if (all.empty()) {
    call.output.out(*CommandHelp::text(std::nullopt, static_cast<int>(call.width)));
    return kExitOK;
  }
  const std::string& word = all[0];
  const Words rest = all.subspan(1);
  if (word == "--help" || word == "-h") return helpCommand(call, rest);
  if (word == "--version") {
    call.output.out("orvo " + call.version + "\n");
    return rest.empty() ? kExitOK : kExitUsage;
  }
  if (word == "help") return helpCommand(call, rest);
  if (!CommandHelp::allNames().contains(word)) return unknownCommand(call, word);
  if (asksForHelp(rest)) return helpCommand(call, all.first(1));

  const auto connector = [&] { return linuxConnector(call.home, call.environment, call.clientPath); };
  if (word == "agents") return agentsCommand(connector(), rest, call.output);
  if (word == "connect") return connectCommand(connector(), rest, call.output);
  if (word == "disconnect") return disconnectCommand(connector(), rest, call.output);
  if (word == "hooks") return hooksCommand(connector(), rest, call.output);
  if (word == "whoami") return whoamiCommand(rest, call.environment, call.output);
  if (word == "status") return statusCommand(rest, call.output);
  if (word == "exec") return execCommand(rest, call.environment, call.output);
  if (word == "hook") return hookCommand(rest, call.readInput, call.output);
  if (word == "import") {
    return importCommand(rest, call.environment, call.home, call.askUser, call.output);
  }
  if (word == "scan") return scanCommand(rest, call.statusColumns, call.output);
  if (word == "mcp") return mcpCommand(rest, call.environment, call.version, call.output);
  return unknownCommand(call, word);
}

}  // namespace orvo::client
