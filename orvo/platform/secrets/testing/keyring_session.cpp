/*
 * Runs a private D-Bus session bus, and on request a gnome-keyring-daemon on it, for the tests of
 * one process. shared() starts the session once: the bus first, then its address in this process's
 * environment, then the keyring, which needs that address. Helper programs run through run() with
 * an environment built from the session's own folders. Children are started by spawn() and talk
 * over pipes whose ends must be closed in the right order, or a reader waits for ever.
 */
#include "orvo/platform/secrets/testing/keyring_session.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "orvo/platform/os/unique_fd.hpp"

namespace orvo::platform::secrets::testing {
namespace {

namespace fs = std::filesystem;
using os::UniqueFd;

// The password of the test keyring.
constexpr const char* testPassword = "orvo-test-keyring-password";

// How long a daemon may take to appear on the bus: a loaded machine runs
// many tests at once, and a keyring that does not come costs only a skip.
constexpr auto nameWait = std::chrono::seconds(20);

struct Pipe {
  UniqueFd read, write;
};

Pipe makePipe() {
  int ends[2];
  // O_CLOEXEC keeps these ends out of every started program; dup2 clears it on the copies that
  // become standard input and output. A daemon that kept a stray write end would hold off the end
  // of file.
  if (::pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  return {UniqueFd(ends[0]), UniqueFd(ends[1])};
}

// Starts `arguments` with exactly `environment`, standard input from
// `input` and standard output to `output` (each /dev/null when -1), and
// standard error to /dev/null.
pid_t spawn(const std::vector<std::string>& arguments,
            const std::map<std::string, std::string>& environment, int input, int output) {
  // Filled completely before any pointer into it is taken below, because a growing vector moves
  // its strings and would leave those pointers dangling.
  std::vector<std::string> variables;
  for (const auto& [name, value] : environment) variables.push_back(name + "=" + value);
  std::vector<char*> argv, envp;
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  for (const std::string& variable : variables) envp.push_back(const_cast<char*>(variable.c_str()));
  // exec finds the end of both lists by a null pointer.
  argv.push_back(nullptr);
  envp.push_back(nullptr);
  const pid_t child = ::fork();
  if (child < 0) throw std::runtime_error("fork failed");
  if (child == 0) {
    // A test that dies leaves no daemon behind.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(input >= 0 ? input : null, 0);
    ::dup2(output >= 0 ? output : null, 1);
    ::dup2(null, 2);
    ::execvpe(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  return child;
}

// A write may take only part of the text, so it goes on with the rest. An error such as a closed
// reader ends it quietly; the caller judges the child by its exit status or its effect.
void writeAll(int fd, const std::string& text) {
  std::string_view rest = text;
  while (!rest.empty()) {
    const ssize_t written = ::write(fd, rest.data(), rest.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(written));
  }
}

// Returns at end of file, which comes only when every write end is closed, the caller's own
// included. A read error also ends it, with what was read so far.
std::string readAll(int fd) {
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t count = ::read(fd, buffer, sizeof buffer);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return text;
    text.append(buffer, static_cast<std::size_t>(count));
  }
}

// Waits for the child to end, so it is gone when this returns. Setting the pid to -1 makes a
// second call do nothing, and the check above keeps kill from getting 0 or -1, which would signal
// whole groups of processes.
void stop(pid_t& child) {
  if (child <= 0) return;
  ::kill(child, SIGTERM);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  child = -1;
}

std::string busConfig(const fs::path& folder) {
  return R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=)" +
         folder.string() + R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";
}

std::unique_ptr<KeyringSession>& sharedSession() {
  static std::unique_ptr<KeyringSession> session;
  return session;
}

}  // namespace

// The first call decides the kind for the whole process, since there is one bus address in the
// environment. If it asked for `none`, a later call for gnomeKeyring gets null and a reason.
KeyringSession* KeyringSession::shared(Keyring keyring, std::string& why) {
  static std::optional<Keyring> started;
  static std::string failure;
  if (!started) {
    // Set before the attempt, so a failed start is not tried again: later calls get the same
    // reason at once instead of waiting anew.
    started = keyring;
    try {
      // sharedSession() creates its static here, before atexit is called, so the handler runs
      // before that static is destroyed and still finds it whole.
      sharedSession().reset(new KeyringSession(keyring));
      std::atexit([] { sharedSession().reset(); });
    } catch (const std::exception& error) {
      failure = error.what();
    }
  }
  if (*started != keyring) {
    why = "this test process already has a session of the other kind";
    return nullptr;
  }
  // `failure` is empty after a good start, so `why` is cleared then.
  why = failure;
  return sharedSession().get();
}

KeyringSession::KeyringSession(Keyring keyring) : keyring_(keyring) {
  // A tool that ends before it has read its input must not end the test.
  ::signal(SIGPIPE, SIG_IGN);
  for (const char* sub : {"home", "run", "data", "config", "cache", "bus"}) {
    fs::create_directory(folder_ / sub);
    ::chmod((folder_ / sub).c_str(), 0700);
  }
  // A constructor that throws gets no destructor call, so daemons already started must be stopped
  // here.
  try {
    startBus();
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
    if (keyring_ == Keyring::gnomeKeyring) startKeyring();
  } catch (...) {
    stop(keyringDaemon_);
    stop(bus_);
    throw;
  }
}

KeyringSession::~KeyringSession() {
  // The keyring goes first because it is a client of the bus.
  stop(keyringDaemon_);
  stop(bus_);
}

// PATH is the only value taken from the caller's environment. Home, data folders and bus are the
// session's own, so a child does not find the user's keyring through them.
std::map<std::string, std::string> KeyringSession::environment() const {
  const char* path = std::getenv("PATH");
  return {{"PATH", path ? path : "/usr/bin:/bin"},
          {"HOME", (folder_ / "home").string()},
          {"XDG_RUNTIME_DIR", (folder_ / "run").string()},
          {"XDG_DATA_HOME", (folder_ / "data").string()},
          {"XDG_CONFIG_HOME", (folder_ / "config").string()},
          {"XDG_CACHE_HOME", (folder_ / "cache").string()},
          {"DBUS_SESSION_BUS_ADDRESS", address_}};
}

// Gives the exit status and the whole output, or nothing when a signal ended the program. One that
// cannot be started is not "nothing": its child exits with 127.
std::optional<std::pair<int, std::string>> KeyringSession::run(
    const std::vector<std::string>& arguments, const std::string& input) const {
  Pipe in = makePipe();
  Pipe out = makePipe();
  const pid_t child = spawn(arguments, environment(), in.read.get(), out.write.get());
  // The parent's copies of the child's ends must go. With its own write end of `out` open,
  // readAll() would never see the end.
  in.read.reset();
  out.write.reset();
  writeAll(in.write.get(), input);
  // Closing this is what tells the child that its input is complete.
  in.write.reset();
  // Read before waiting: a child with more output than the pipe holds would block on writing and
  // never exit.
  std::string output = readAll(out.read.get());
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status)) return std::nullopt;
  return std::pair(WEXITSTATUS(status), std::move(output));
}

void KeyringSession::startBus() {
  const fs::path config = folder_ / "bus.conf";
  std::ofstream(config) << busConfig(folder_ / "bus");
  Pipe address = makePipe();
  std::map<std::string, std::string> environment = {{"PATH", "/usr/bin:/bin"}};
  // --nofork keeps the daemon in the process whose pid is stored, so that stop() reaches it. The 1
  // sends the address to standard output, which is the pipe.
  bus_ = spawn({"dbus-daemon", "--config-file=" + config.string(), "--nofork", "--print-address=1"},
               environment, -1, address.write.get());
  // If the daemon fails to start, this leaves no writer, so the read below ends and the empty line
  // is reported instead of hanging.
  address.write.reset();
  // The daemon prints its address once it listens, and keeps the pipe open.
  std::string line;
  // Read byte by byte up to the newline, since waiting for the end of the pipe would block as long
  // as the daemon runs.
  char byte = 0;
  while (::read(address.read.get(), &byte, 1) == 1 && byte != '\n') line += byte;
  if (line.empty()) throw std::runtime_error("dbus-daemon did not start");
  address_ = line;
}

void KeyringSession::startKeyring() {
  Pipe password = makePipe();
  keyringDaemon_ =
      spawn({"gnome-keyring-daemon", "--foreground", "--components=secrets", "--unlock"},
            environment(), password.read.get(), -1);
  password.read.reset();
  // Sent without a newline, which could be taken as part of the password; closing the pipe marks
  // its end.
  writeAll(password.write.get(), testPassword);
  password.write.reset();
  // Starting the process does not mean that it serves yet, and a test that ran now could find no
  // Secret Service.
  if (!waitForName("org.freedesktop.secrets")) {
    throw std::runtime_error(
        "gnome-keyring-daemon did not take org.freedesktop.secrets on the bus");
  }
}

// Tries again every 50 ms, so at most about 400 times in 20 seconds. The deadline is checked
// between tries, so a try under way may end after it.
bool KeyringSession::waitForName(const std::string& name) const {
  const auto deadline = std::chrono::steady_clock::now() + nameWait;
  while (std::chrono::steady_clock::now() < deadline) {
    const auto answer = run({"dbus-send", "--session", "--dest=org.freedesktop.DBus",
                             "--type=method_call", "--print-reply", "/org/freedesktop/DBus",
                             "org.freedesktop.DBus.NameHasOwner", "string:" + name});
    // An exit status of 0 says only that the bus replied; whether the name has an owner stands in
    // the printed reply.
    if (answer && answer->first == 0 && answer->second.find("boolean true") != std::string::npos) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

}  // namespace orvo::platform::secrets::testing
