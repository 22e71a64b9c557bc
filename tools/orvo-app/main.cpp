// orvo-app: the keeper of the user's keys. `orvo-app serve` is the daemon
// (what the service units start); the other commands are the user's, run in
// a terminal, and reach the running daemon (orvo/app/user_commands.hpp).
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "orvo/app/agent_service.hpp"
#include "orvo/app/app_server.hpp"
#include "orvo/app/consent_queue.hpp"
#include "orvo/app/polkit_consent.hpp"
#include "orvo/app/user_commands.hpp"
#include "orvo/broker/hardening.hpp"
#include "orvo/broker/identity.hpp"
#include "orvo/platform/dispatch/dispatch.hpp"
#include "orvo/platform/os/terminal.hpp"
#include "orvo/platform/os/user.hpp"
#include "orvo/platform/secrets/store_files.hpp"
#include "orvo/store/store_file.hpp"

namespace {

namespace fs = std::filesystem;
namespace os = orvo::platform::os;
namespace secrets = orvo::platform::secrets;

// This goes to standard error with status 64 after a wrong command line, and to standard output as
// the first part of --help. The tests pin its opening words and its pending line.
constexpr std::string_view kUsage =
    "usage: orvo-app serve [--system-bus ADDRESS]\n"
    "       orvo-app keys [--cwd DIR]\n"
    "       orvo-app add PROJECT/NAME [--folder DIR]\n"
    "       orvo-app replace PROJECT/NAME\n"
    "       orvo-app delete PROJECT/NAME\n"
    "       orvo-app approvals [list | revoke N | revoke all]\n"
    "       orvo-app pending\n"
    "       orvo-app status\n"
    "       orvo-app --help | --version\n";

// It follows kUsage directly in the --help output, hence the blank first line. The statuses listed
// here are a promise to scripts, so a changed code must be changed here too.
constexpr std::string_view kHelp =
    "\n"
    "Keeps your API keys for Orvo and asks for your password before a command or an\n"
    "agent uses one. serve runs the app (its service units start it); the other\n"
    "commands reach the running app. add and replace read the value from standard\n"
    "input, or ask for it without echo at a terminal. pending lists the questions the\n"
    "app waits for your answer to (what, command, folder, keys, who asks, since\n"
    "when; never a value): the password dialog asks about the first, and shows what\n"
    "it names only when the app runs as root. --system-bus names the bus of the\n"
    "polkitd that asks for consent, in an unhardened development build only.\n"
    "\n"
    "Exit status: 0 done; 1 refused, or a key store that cannot be read; 64 a wrong\n"
    "command line; 65 no value given; 69 the app is not running; 77 declined;\n"
    "78 not signed with a team identity.\n";

constexpr int kNotSigned = 78;  // EX_CONFIG

// Flushes at each call, because serve ends in a call that does not return and buffered text could
// otherwise wait there. In main the POSIX write is visible as well; the two arguments select this
// one.
void write(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

std::optional<std::string> readValue() {
  if (os::isTerminal(STDIN_FILENO)) {
    // The prompt goes to standard error, so that redirected standard output holds only the
    // command's result.
    write(stderr, "Value (not shown): ");
    return os::readLineUnechoed(STDIN_FILENO);
  }
  std::stringstream input;
  // Reads to the end of the input, not just one line. Empty input gives an empty string, not
  // nullopt.
  input << std::cin.rdbuf();
  std::string value = input.str();
  // Only one newline goes, the one that echo adds: "abc\n" gives "abc", but "abc\n\n" gives
  // "abc\n", and a "\r" before the newline stays in the value.
  if (value.ends_with('\n')) value.pop_back();
  return value;
}

// The folder of the store: the protected one of a hardened build, else the
// user's data folder, made private when missing.
fs::path storeFolder(const orvo::HardeningGroups& hardening) {
  // A hardened build returns here and neither creates the folder nor changes its mode.
  if (hardening.enabled()) return secrets::hardenedStoreFolder();
  const auto environment = os::processEnvironment();
  const fs::path folder = secrets::unhardenedStoreFolder(environment, os::homeFolder());
  fs::create_directories(folder);
  // Runs at each start, so a folder that already existed with mode 0755 becomes 0700 too.
  fs::permissions(folder, fs::perms::owner_all);
  return folder;
}

// Returns only when the key store cannot be opened. Other exceptions reach main's handler, which
// gives a different status.
int serve(const orvo::OrvoIdentity& identity, const orvo::HardeningGroups& hardening,
          const std::optional<std::string>& systemBus) {
  const fs::path folder = storeFolder(hardening);
  if (!hardening.enabled()) {
    write(stderr, "orvo-app: this is an unhardened development build: any program of yours can "
                  "read the key store in " + folder.string() + "\n");
  }
  const auto files = secrets::StoreFiles::in(folder);
  // Declared outside the try block because the store is needed after it, while only a failure to
  // open it should give the message below.
  std::optional<orvo::KeyStore> store;
  try {
    store.emplace(orvo::KeyStore::open(files, secrets::MasterKeys(files)));
  } catch (const std::exception& error) {
    write(stderr, "orvo-app: cannot open the key store " + files.store.string() + ": " +
                      error.what() + "; it was left as it is\n");
    return orvo::app::kUserRefused;
  }
  // A notice only: the app goes on serving. It must be read before the store is moved into the
  // service.
  if (const auto& why = store->whyNotSecretService()) {
    write(stderr, "orvo-app: the master key is kept in a file beside the store: " + *why + "\n");
  }
  orvo::platform::polkit::Authority::Options polkit;
  if (systemBus) polkit.busAddress = *systemBus;
  const auto now = [] { return std::chrono::system_clock::now(); };
  // Each object from here to the server is built on the ones before it, so the order of
  // declaration matters. The service and the server share one consent queue.
  orvo::app::PolkitConsent polkitConsent(identity.appBundleID,
                                         orvo::platform::polkit::Authority(polkit));
  orvo::app::ConsentQueue consent(polkitConsent, now);
  // The service takes the store over; `store` must not be used after this.
  orvo::app::AgentService service(std::move(*store), consent, now,
                                  {os::homeFolder(), os::processEnvironment()});
  orvo::app::AppServer server(identity, service, consent);
  write(stderr, "orvo-app: serving " + orvo::app::controlServiceName(identity) +
                    " and the agent service, published to the broker\n");
  // Blocks for the life of the process, which keeps the locals above alive while requests are
  // served.
  orvo::platform::dispatch::dispatchMain();
}

}  // namespace

int main(int argc, char** argv) {
  orvo::HardeningGroups hardening;
  try {
    // Runs before the arguments are looked at, so a failure here ends even --help.
    hardening = orvo::beginProgram();
    orvo::takeRoleGroup(hardening.app);
  } catch (const std::exception& error) {
    write(stderr, std::string("orvo-app: ") + error.what() + "\n");
    return orvo::app::kUserUnavailable;
  }
  // With argc 0 the range is empty rather than starting past the end; with argc 3 it holds two
  // words.
  const std::vector<std::string> words(argv + std::min(argc, 1), argv + argc);
  const std::string_view command = words.empty() ? "" : std::string_view(words[0]);
  if (words.size() == 1 && (command == "--help" || command == "-h")) {
    write(stdout, std::string(kUsage) + std::string(kHelp));
    return 0;
  }
  if (words.size() == 1 && command == "--version") {
    write(stdout, "orvo-app " ORVO_VERSION "\n");
    return 0;
  }
  // Catches `--help extra` as well, since the checks above want exactly one word.
  if (command.empty() || command.starts_with('-')) {
    write(stderr, kUsage);
    return orvo::app::kUserUsage;
  }
  // Comes after help, version and usage, so that a build without a signature still answers those;
  // any other command ends with 78.
  const auto identity = orvo::OrvoIdentity::current();
  if (!identity) {
    write(stderr, "orvo-app: not signed with a team identity\n");
    return kNotSigned;
  }
  // Must precede both branches below, as each of them talks to other processes.
  orvo::checkPeersByGroup(hardening, *identity);
  try {
    if (command == "serve") {
      // Another system bus, for polkitd, only where nothing is protected:
      // a hardened app must never be told where to ask for consent.
      std::optional<std::string> systemBus;
      // In a hardened build `serve --system-bus X` fails this test, has three words, and so ends
      // as a usage error instead of being silently ignored.
      if (words.size() == 3 && words[1] == "--system-bus" && !hardening.enabled()) {
        systemBus = words[2];
      } else if (words.size() != 1) {
        write(stderr, kUsage);
        return orvo::app::kUserUsage;
      }
      return serve(*identity, hardening, systemBus);
    }
    const orvo::app::UserConsole console{[](std::string_view text) { write(stdout, text); },
                                         [](std::string_view text) { write(stderr, text); },
                                         readValue};
    // `command` is not empty here, so words has a first element to drop: `approvals revoke 2`
    // passes on "revoke" and "2".
    const int status = orvo::app::runUserCommand(
        *identity, command, std::span<const std::string>(words).subspan(1), console);
    // The command may have written its own usage line already, as `pending now` does; the full
    // list then follows it.
    if (status == orvo::app::kUserUsage) write(stderr, kUsage);
    return status;
  } catch (const std::exception& error) {
    write(stderr, std::string("orvo-app: ") + error.what() + "\n");
    return orvo::app::kUserUnavailable;
  }
}
