/*
 * Turns one command line into one call of the running app and an exit status. runUserCommand picks
 * the command's function, which checks the words first, so that a wrong line ends in a usage
 * message without a call. Key lists and changes travel as an encoded AgentRequest through perform,
 * which prints a text answer and maps its kind to a status; approvals and pending send plain bytes
 * through callApp and print the reply as it comes. Each call opens its own connection and
 * invalidates it afterwards.
 */
#include "orvo/app/user_commands.hpp"

#include <chrono>
#include <filesystem>
#include <variant>

#include "orvo/agentservice/agent_xpc.hpp"
#include "orvo/app/app_server.hpp"
#include "orvo/envfiles/reference.hpp"
#include "orvo/platform/xpc/xpc.hpp"
#include "orvo/protocol/agent_coding.hpp"

namespace orvo::app {
namespace {

namespace xpc = platform::xpc;
using namespace std::chrono_literals;
using Words = std::span<const std::string>;

// The user may take a while over the password dialog that a change brings.
constexpr auto kAnswerTimeout = 10min;

struct Call {
  std::optional<Bytes> answer;
  std::string problem;  // when there is no answer
};

// Calls `selector` of the running app's control service with `argument`.
Call callApp(const OrvoIdentity& identity, std::string_view selector, Bytes argument) {
  auto connection = xpc::Connection::machService(controlServiceName(identity));
  connection->setRemoteObjectInterface(controlInterface());
  // Set before resume, so that the connection is not put to work without the check that the other
  // end is signed as this identity's app.
  connection->setCodeSigningRequirement(identity.requirement(identity.appBundleID));
  connection->resume();
  Call call;
  // Tells two ways of getting no answer apart: the error handler ran, or neither it nor the reply
  // did in time.
  bool failed = false;
  connection->synchronousRemoteObjectProxy(kAnswerTimeout, [&] { failed = true; })
      .invoke(selector, {xpc::Value(std::move(argument))},
              [&](xpc::Values reply) { call.answer = std::get<Bytes>(reply.at(0)); });
  if (!call.answer) {
    call.problem = failed ? "the Orvo app is not running (or is not this Orvo's own)"
                          : "the Orvo app did not answer in time";
  }
  connection->invalidate();
  return call;
}

int unavailable(const UserConsole& console, const std::string& problem) {
  console.err("orvo-app: " + problem + "\n");
  return kUserUnavailable;
}

// The last branch serves replace and delete, which take the path alone.
int usage(const UserConsole& console, std::string_view command) {
  console.err("usage: orvo-app " + std::string(command) +
              (command == "keys"        ? " [--cwd DIR]"
               : command == "add"       ? " PROJECT/NAME [--folder DIR]"
               : command == "approvals" ? " [list | revoke N | revoke all]"
               : command == "status"    ? ""
               : command == "pending"   ? ""
                                        : " PROJECT/NAME") +
              "\n");
  return kUserUsage;
}

// Sends `request` and prints the answer's text; gives the exit status.
int perform(const OrvoIdentity& identity, const AgentRequest& request, const UserConsole& console,
            std::optional<AgentResponse>* answered = nullptr) {
  const Call call = callApp(identity, OrvoAgentXPC::performSelector, AgentCoding::encode(request));
  if (!call.answer) return unavailable(console, call.problem);
  const auto answer = AgentCoding::decode<AgentResponse>(*call.answer);
  if (!answer) return unavailable(console, "the app's answer is not one this command understands");
  if (answered) *answered = answer;
  if (const auto* text = std::get_if<std::string>(&answer->payload)) {
    switch (answer->kind()) {
      case AgentResponse::Case::done:
        console.out(*text + "\n");
        return kUserOK;
      case AgentResponse::Case::denied:
        console.err("orvo-app: " + *text + "\n");
        return kUserDeclined;
      case AgentResponse::Case::failure:
        console.err("orvo-app: " + *text + "\n");
        return kUserUnavailable;
      // Any other kind that carries a text counts as a refusal, with status 1.
      default:
        console.err("orvo-app: " + *text + "\n");
        return kUserRefused;
    }
  }
  return kUserOK;
}

// Goes with each AgentRequest below: it came by way of orvo-app, and no requester or caller is
// named.
const ClientInfo kUser{.via = "orvo-app", .requestedBy = std::nullopt, .caller = std::nullopt};

int keysCommand(const OrvoIdentity& identity, Words words, const UserConsole& console) {
  std::optional<std::string> cwd;
  if (words.size() == 2 && words[0] == "--cwd") {
    // The app is another process with a current folder of its own, so a relative path has to be
    // resolved here: in /work, "shop/../api" becomes /work/api. The normalising works on the text
    // alone and does not follow symbolic links.
    cwd = std::filesystem::absolute(words[1]).lexically_normal().string();
  } else if (!words.empty()) {
    return usage(console, "keys");
  }
  std::optional<AgentResponse> answer;
  const int status = perform(identity, AgentRequest{ListRequest{cwd, kUser}}, console, &answer);
  // perform has printed any text already; what is left to do here is the list itself.
  if (status != kUserOK || !answer || answer->kind() != AgentResponse::Case::keys) return status;
  const auto& keys = std::get<std::vector<KeyListing>>(answer->payload);
  std::string text;
  for (const KeyListing& key : keys) {
    text += key.reference;
    if (key.path) text += "  (folder " + *key.path + ")";
    if (key.matchesCwd) text += "  [this folder]";
    if (key.exposed) text += "  [exposed: replace it]";
    text += "\n";
  }
  if (keys.empty()) text = "No keys are stored.\n";
  console.out(text);
  return kUserOK;
}

int changeCommand(const OrvoIdentity& identity, std::string_view command, Words words,
                  const UserConsole& console) {
  if (words.empty()) return usage(console, command);
  const auto path = splitKeyPath(words[0]);
  if (!path) {
    console.err("orvo-app: \"" + words[0] + "\" is not PROJECT/NAME\n");
    return usage(console, command);
  }
  const std::string reference = OrvoReference{path->first, path->second}.description();
  std::optional<std::string> folder;
  const Words rest = words.subspan(1);
  // A folder goes with add alone; a further word after replace or delete, or a --folder without
  // its DIR, is a usage error.
  if (command == "add" && rest.size() == 2 && rest[0] == "--folder") {
    folder = std::filesystem::absolute(rest[1]).lexically_normal().string();
  } else if (!rest.empty()) {
    return usage(console, command);
  }
  // Delete leaves before readValue, since it needs no value and must not wait for standard input.
  if (command == "delete") {
    return perform(identity, AgentRequest{DeleteRequest{reference, kUser}}, console);
  }
  // Read only after the words have passed, so that nobody types a secret for a command line that
  // is then refused.
  const auto value = console.readValue();
  if (!value || value->empty()) {
    console.err("orvo-app: no value was given for " + reference + "\n");
    return kUserDataError;
  }
  if (command == "add") {
    return perform(identity,
                   AgentRequest{AddRequest{path->first, path->second, toBytes(*value), folder, kUser}},
                   console);
  }
  // Only replace can be left: runUserCommand sends just add, replace and delete here.
  return perform(identity, AgentRequest{ReplaceRequest{reference, toBytes(*value), kUser}}, console);
}

int approvalsCommand(const OrvoIdentity& identity, Words words, const UserConsole& console) {
  std::string command = "list";
  if (words.size() == 2 && words[0] == "revoke") {
    // The word goes to the app as typed, so N and all share this branch: "revoke 2", "revoke all".
    command = "revoke " + words[1];
  } else if (!(words.empty() || (words.size() == 1 && words[0] == "list"))) {
    return usage(console, "approvals");
  }
  const Call call = callApp(identity, kApprovalsSelector, toBytes(command));
  if (!call.answer) return unavailable(console, call.problem);
  console.out(toString(*call.answer));
  return kUserOK;
}

int pendingCommand(const OrvoIdentity& identity, Words words, const UserConsole& console) {
  if (!words.empty()) return usage(console, "pending");
  // callApp always sends one argument; here it holds no bytes.
  const Call call = callApp(identity, kPendingSelector, {});
  if (!call.answer) return unavailable(console, call.problem);
  console.out(toString(*call.answer));
  return kUserOK;
}

int statusCommand(const OrvoIdentity& identity, Words words, const UserConsole& console) {
  if (!words.empty()) return usage(console, "status");
  std::optional<AgentResponse> answer;
  // Silences perform's standard output, so that the sentence below is the only one there; errors
  // still reach the user.
  const UserConsole quiet{[](std::string_view) {}, console.err, console.readValue};
  const int status = perform(identity, AgentRequest{ListRequest{std::nullopt, kUser}}, quiet, &answer);
  if (status != kUserOK || !answer) return status;
  const auto count = std::get<std::vector<KeyListing>>(answer->payload).size();
  console.out("The Orvo app is running and holds " + std::to_string(count) +
              (count == 1 ? " key.\n" : " keys.\n"));
  return kUserOK;
}

}  // namespace

std::optional<std::pair<std::string, std::string>> splitKeyPath(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  // Catches a missing slash, an empty project ("/A") and an empty name ("shop/"). What passes is
  // split at the last slash: "team/shop/A" gives "team/shop" and "A".
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == path.size()) {
    return std::nullopt;
  }
  return std::pair{std::string(path.substr(0, slash)), std::string(path.substr(slash + 1))};
}

int runUserCommand(const OrvoIdentity& identity, std::string_view command, Words words,
                   const UserConsole& console) {
  if (command == "keys") return keysCommand(identity, words, console);
  if (command == "add" || command == "replace" || command == "delete") {
    return changeCommand(identity, command, words, console);
  }
  if (command == "approvals") return approvalsCommand(identity, words, console);
  if (command == "status") return statusCommand(identity, words, console);
  if (command == "pending") return pendingCommand(identity, words, console);
  console.err("orvo-app: unknown command \"" + std::string(command) + "\"\n");
  return kUserUsage;
}

}  // namespace orvo::app
