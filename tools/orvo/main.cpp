// orvo: Orvo's command-line client. Everything it does is orvo::client::run;
// this wires it to the process: its words, environment, terminal and path.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "orvo/broker/hardening.hpp"
#include "orvo/broker/identity.hpp"
#include "orvo/client/client.hpp"
#include "orvo/client/command_line.hpp"
#include "orvo/platform/os/terminal.hpp"
#include "orvo/platform/os/user.hpp"

namespace {

void write(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

}  // namespace

int main(int argc, char** argv) {
  orvo::HardeningGroups hardening;
  try {
    hardening = orvo::beginProgram();
  } catch (const std::exception& error) {
    write(stderr, std::string("orvo: ") + error.what() + "\n");
    return orvo::client::kExitUnavailable;
  }
  // A hardened broker and app are not dumpable, so their files cannot be
  // read: a hardened client checks them by their groups. Without an
  // identity, each command says so itself.
  if (hardening.enabled()) {
    if (const auto identity = orvo::OrvoIdentity::current()) {
      orvo::checkPeersByGroup(hardening, *identity);
    }
  }
  namespace os = orvo::platform::os;
  orvo::client::Invocation call;
  call.words.assign(argv + 1, argv + argc);
  call.environment = os::processEnvironment();
  // The home a shell gives its commands, as every tool takes it; the password
  // database's only where HOME is not an absolute path.
  const auto home = call.environment.find("HOME");
  call.home = home != call.environment.end() && home->second.starts_with('/')
                  ? std::filesystem::path(home->second)
                  : os::homeFolder();
  call.clientPath = std::filesystem::read_symlink("/proc/self/exe").string();
  call.version = ORVO_VERSION;
  call.width = os::outputColumns(STDOUT_FILENO, call.environment);
  if (os::isTerminal(STDERR_FILENO)) {
    call.statusColumns = os::outputColumns(STDERR_FILENO, call.environment);
  }
  call.output = {[](std::string_view text) { write(stdout, text); },
                 [](std::string_view text) { write(stderr, text); }};
  call.readInput = [](std::size_t limit) {
    std::string input;
    char block[65536];
    while (input.size() < limit) {
      const std::size_t want = std::min(sizeof block, limit - input.size());
      const std::size_t got = std::fread(block, 1, want, stdin);
      if (got == 0) break;
      input.append(block, got);
    }
    return input;
  };
  call.askUser = [](const std::string& question) -> std::optional<std::string> {
    if (!os::isTerminal(STDIN_FILENO) || !os::isTerminal(STDERR_FILENO)) return std::nullopt;
    write(stderr, question);
    char line[256];
    if (std::fgets(line, sizeof line, stdin) == nullptr) return std::nullopt;
    std::string answer(line);
    while (!answer.empty() && (answer.back() == '\n' || answer.back() == '\r')) answer.pop_back();
    return answer;
  };
  return orvo::client::run(call);
}
