#include "orvo/broker/lifecycle.hpp"

#include <cstdlib>
#include <memory>
#include <string>
#include <system_error>

#include "orvo/broker/broker.hpp"
#include "orvo/platform/bundle/bundle.hpp"
#include "orvo/platform/dispatch/dispatch.hpp"

namespace orvo {

namespace fs = std::filesystem;

namespace {

constexpr platform::dispatch::FileEvents kWatchedEvents =
    platform::dispatch::FileEvents::delete_ | platform::dispatch::FileEvents::rename |
    platform::dispatch::FileEvents::write | platform::dispatch::FileEvents::revoke;

// Kept for the life of the process: made once during start-up, before the
// main queue runs, and only read afterwards.
struct BrokerProcess {
  std::shared_ptr<Broker> broker;
  platform::os::UniqueFd watchDescriptor;
  std::unique_ptr<platform::dispatch::FileSystemObjectSource> watch;
};

BrokerProcess& brokerProcess() {
  static BrokerProcess* const process = new BrokerProcess;  // never torn down
  return *process;
}

std::unique_ptr<platform::dispatch::FileSystemObjectSource> watchExecutable(int fd) {
  auto source = std::make_unique<platform::dispatch::FileSystemObjectSource>(
      fd, kWatchedEvents, platform::dispatch::SerialQueue::main());
  // Whatever the event, the executable is no longer the one that started:
  // end at once, without a message or any cleanup.
  source->setEventHandler([](platform::dispatch::FileEvents) { std::_Exit(0); });
  source->resume();
  return source;
}

}  // namespace

std::string brokerNoIdentityMessage() {
  return "orvo-broker: " + describeMissingIdentity() + "\n";
}

std::optional<fs::path> brokerArgumentPath(std::span<const char* const> arguments) {
  // An empty argument list reaches the process as nothing, or from newer
  // kernels as one empty argument; neither names a file.
  if (arguments.empty() || arguments.front() == nullptr || *arguments.front() == '\0') {
    return std::nullopt;
  }
  std::error_code error;
  fs::path path = fs::absolute(arguments.front(), error);
  if (error) return fs::path(arguments.front());
  fs::path resolved = fs::weakly_canonical(path, error);
  return error ? path : resolved;
}

std::optional<fs::path> brokerPathToWatch(const fs::path& bundleExecutablePath,
                                          const std::optional<fs::path>& argumentPath) {
  if (!bundleExecutablePath.empty()) return bundleExecutablePath;
  return argumentPath;
}

void serveBroker(const OrvoIdentity& identity, std::span<const char* const> arguments) {
  BrokerProcess& process = brokerProcess();
  process.broker = Broker::make(identity);
  // /proc/self/exe itself names the very file that runs, even once it has
  // been renamed or unlinked; a path read from it earlier may name another
  // file by now, or none. The paths serve only where /proc is not there.
  process.watchDescriptor = platform::dispatch::openForEvents("/proc/self/exe");
  if (!process.watchDescriptor.valid()) {
    const auto watched = brokerPathToWatch(platform::bundle::Bundle::main().executablePath,
                                           brokerArgumentPath(arguments));
    if (watched) process.watchDescriptor = platform::dispatch::openForEvents(*watched);
  }
  if (process.watchDescriptor.valid()) {
    try {
      process.watch = watchExecutable(process.watchDescriptor.get());
    } catch (const std::system_error&) {
      // A file that cannot be watched is served without a watch, as one
      // that cannot be opened is.
    }
  }
  platform::dispatch::dispatchMain();
}

}  // namespace orvo
