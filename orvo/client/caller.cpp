#include "orvo/client/caller.hpp"

#include "orvo/client/command_line.hpp"
#include "orvo/help/rendering.hpp"
#include "orvo/platform/os/application.hpp"

namespace orvo::client {

std::optional<CallerApp> caller(const std::map<std::string, std::string>& environment) {
  const auto application = platform::os::callingApplication(environment);
  if (!application) return std::nullopt;
  return CallerApp{"", application->identifier, application->name, application->path};
}

int whoamiCommand(std::span<const std::string> words,
                  const std::map<std::string, std::string>& environment, const Output& output) {
  if (!words.empty()) {
    output.err(CommandHelp::usage("whoami"));
    return kExitUsage;
  }
  const auto app = caller(environment);
  if (!app) {
    output.out("Orvo cannot tell which application runs this command.\n");
    return kExitOK;
  }
  output.out("Name: " + app->name + "\nIdentifier: " + app->identifier +
             "\nDeveloper: none (Linux applications are not signed by a developer)\n" +
             "This names the application; it does not prove it, so Orvo still asks you.\n");
  return kExitOK;
}

}  // namespace orvo::client
