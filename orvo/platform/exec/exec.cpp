#include "orvo/platform/exec/exec.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "orvo/platform/exec/internal/launch.hpp"
#include "orvo/platform/exec/internal/signal_pipe.hpp"
#include "orvo/platform/exec/internal/terminal.hpp"
#include "orvo/platform/os/internal/system_error.hpp"
#include "orvo/platform/os/unique_fd.hpp"

namespace orvo::platform::exec {
namespace {

using Clock = std::chrono::steady_clock;
using internal::makePipe;
using internal::Pipe;
using os::Termination;
using os::UniqueFd;
using os::internal::throwErrno;
using namespace std::chrono_literals;

// How much is read at once: a pipe's default capacity, so that one read
// empties a full pipe, and several of the pty's 4 KiB pieces at a time.
constexpr std::size_t chunkSize = 64 * 1024;
// How much typed or piped input may wait for the command to read it before
// the relay stops reading more: the command, not the relay, holds a backlog.
constexpr std::size_t inputBacklogLimit = 64 * 1024;
// How long the outputs of a command that has ended are read while nothing
// comes: long enough for the kernel to pass on what the command wrote last,
// short enough that a background process left holding them is not waited
// for.
constexpr auto quietAfterEnd = 50ms;

void setNonBlocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) throwErrno("fcntl");
}

// Writes all of `bytes` to `fd`, a descriptor of the caller's that may be
// blocking or not. Returns false when it can take no more (EPIPE, or EIO
// from a terminal that is gone).
bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written >= 0) {
      bytes.remove_prefix(static_cast<std::size_t>(written));
    } else if (errno == EAGAIN) {
      pollfd ready{fd, POLLOUT, 0};
      ::poll(&ready, 1, -1);
    } else if (errno != EINTR) {
      return false;
    }
  }
  return true;
}

// One output of the command on its way through its filter to the caller.
class OutputRelay {
 public:
  OutputRelay(UniqueFd from, int to, OutputFilter& filter)
      : from_(std::move(from)), to_(to), filter_(filter) {
    setNonBlocking(from_.get());
    shown_.reserve(2 * chunkSize);
  }

  int fd() const { return from_.get(); }
  bool open() const { return from_.valid(); }

  // Reads what the command has written, if anything, and shows what the
  // filter lets through. One read a wake-up: gathering more before writing
  // keeps the command waiting while the write is under way, which costs a
  // pty more than the extra writes do.
  void read(Clock::time_point now) {
    const ssize_t got = ::read(from_.get(), buffer_.get(), chunkSize);
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) return;
    // The end, or EIO from a pty whose other side every process has closed.
    if (got <= 0) {
      from_.reset();
      return;
    }
    lastBytes_ = now;
    idleReleaseAsked_ = false;
    filter_.take({buffer_.get(), static_cast<std::size_t>(got)}, shown_);
    show();
  }

  // When the filter is to be asked for an idle release: once a quiet spell.
  std::optional<Clock::time_point> idleDeadline(Clock::duration idleTime) const {
    if (idleReleaseAsked_ || !filter_.holdsBack()) return std::nullopt;
    return lastBytes_ + idleTime;
  }

  void releaseIfIdle(Clock::time_point now, Clock::duration idleTime) {
    const std::optional<Clock::time_point> due = idleDeadline(idleTime);
    if (due && now >= *due) {
      idleReleaseAsked_ = true;
      filter_.releaseIdle(shown_);
      show();
    }
  }

  void finish() {
    filter_.finish(shown_);
    show();
  }

 private:
  // When the caller's side takes no more, this side is closed, so that the
  // command learns it as it would without the relay (SIGPIPE, or a hangup).
  void show() {
    if (!shown_.empty() && !destinationGone_ && !writeAll(to_, shown_)) {
      destinationGone_ = true;
      from_.reset();
    }
    shown_.clear();
  }

  UniqueFd from_;
  int to_;
  OutputFilter& filter_;
  std::unique_ptr<char[]> buffer_ = std::make_unique<char[]>(chunkSize);
  std::string shown_;
  Clock::time_point lastBytes_{};
  bool idleReleaseAsked_ = false;
  bool destinationGone_ = false;
};

// The caller's input on its way to the command: to the pty, or to a pipe
// that ends when the input ends. Written without blocking, so that a
// command that does not read cannot stop its output from being relayed.
class InputRelay {
 public:
  InputRelay(int from, int to, UniqueFd ownedTo = {})
      : from_(from), to_(to), ownedTo_(std::move(ownedTo)) {
    setNonBlocking(to_);
  }

  int from() const { return from_; }
  int to() const { return to_; }
  bool wantsInput() const { return fromOpen_ && pending_.size() < inputBacklogLimit; }
  bool wantsOutput() const { return !pending_.empty(); }

  void read() {
    char buffer[chunkSize];
    const ssize_t got = ::read(from_, buffer, sizeof buffer);
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (got <= 0) {
      fromOpen_ = false;
      endIfDone();
      return;
    }
    pending_.append(buffer, static_cast<std::size_t>(got));
  }

  void write() {
    const ssize_t written = ::write(to_, pending_.data(), pending_.size());
    if (written < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (written < 0) {
      // The command closed its input: what it did not read is dropped.
      pending_.clear();
      fromOpen_ = false;
    } else {
      pending_.erase(0, static_cast<std::size_t>(written));
    }
    endIfDone();
  }

 private:
  void endIfDone() {
    if (!fromOpen_ && pending_.empty()) ownedTo_.reset();
  }

  int from_;
  int to_;
  UniqueFd ownedTo_;
  std::string pending_;
  bool fromOpen_ = true;
};

Termination terminationOf(int status) {
  if (WIFSIGNALED(status)) return Termination::signalled(WTERMSIG(status));
  return Termination::exited(WEXITSTATUS(status));
}

// A run once its command has started: the loop that relays until it ends.
class Relay {
 public:
  Relay(internal::Launched child, const RunOptions& options, internal::SignalPipe& signals)
      : child_(child), options_(options), signals_(signals) {
    if (options_.timeLimit) limitAt_ = Clock::now() + *options_.timeLimit;
  }
  // A relay that fails (one of its own system calls, or a filter that
  // throws) ends the command rather than leave it running unwatched.
  ~Relay() {
    if (termination_) return;
    ::kill(-child_.commandGroup, SIGKILL);
    ::kill(child_.child, SIGKILL);
    while (::waitpid(child_.child, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  // Set for a run in a pty.
  void useTerminal(internal::RawTerminal& terminal, int terminalFd, int pty) {
    terminal_ = &terminal;
    terminalFd_ = terminalFd;
    pty_ = pty;
  }
  void addOutput(UniqueFd from, int to, OutputFilter& filter) {
    outputs_.push_back(std::make_unique<OutputRelay>(std::move(from), to, filter));
  }
  void setInput(std::unique_ptr<InputRelay> input) { input_ = std::move(input); }

  RunResult relay() {
    while (!termination_) step();
    drain();
    for (auto& output : outputs_) output->finish();
    return {*termination_, timedOut_, endedBySignal_};
  }

 private:
  void step() {
    std::vector<pollfd> polled{{signals_.readFd(), POLLIN, 0}};
    for (auto& output : outputs_) {
      if (output->open()) polled.push_back({output->fd(), POLLIN, 0});
    }
    std::optional<std::size_t> inputAt;
    std::optional<std::size_t> commandInputAt;
    if (input_ && input_->wantsInput()) {
      inputAt = polled.size();
      polled.push_back({input_->from(), POLLIN, 0});
    }
    if (input_ && input_->wantsOutput()) {
      commandInputAt = polled.size();
      polled.push_back({input_->to(), POLLOUT, 0});
    }

    if (::poll(polled.data(), polled.size(), timeoutUntilNextDeadline()) < 0 && errno != EINTR)
      throwErrno("poll");
    // Signals first: a window size that changed before a key was typed
    // reaches the pty before that key does.
    if (polled.front().revents != 0) handleSignals();
    const Clock::time_point now = Clock::now();
    for (const pollfd& ready : polled) {
      if (ready.revents == 0 || ready.events != POLLIN) continue;
      for (auto& output : outputs_) {
        if (output->open() && output->fd() == ready.fd) output->read(now);
      }
    }
    if (inputAt && polled[*inputAt].revents != 0) input_->read();
    if (commandInputAt && polled[*commandInputAt].revents != 0) input_->write();
    handleDeadlines(Clock::now());
  }

  int timeoutUntilNextDeadline() const {
    std::optional<Clock::time_point> next;
    const auto consider = [&next](std::optional<Clock::time_point> deadline) {
      if (deadline && (!next || *deadline < *next)) next = deadline;
    };
    for (const auto& output : outputs_) consider(output->idleDeadline(options_.idleTime));
    consider(limitAt_);
    consider(killAt_);
    if (!next) return -1;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*next - Clock::now());
    return static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
  }

  void handleDeadlines(Clock::time_point now) {
    for (auto& output : outputs_) output->releaseIfIdle(now, options_.idleTime);
    if (limitAt_ && now >= *limitAt_) {
      limitAt_.reset();
      timedOut_ = true;
      terminate();
    }
    if (killAt_ && now >= *killAt_) {
      killAt_.reset();
      signalCommand(SIGKILL);
    }
  }

  void handleSignals() {
    for (const int signal : signals_.take()) {
      switch (signal) {
        case SIGCHLD:
          checkChild();
          break;
        case SIGWINCH:
          if (terminal_) internal::copyWindowSize(terminalFd_, pty_);
          break;
        case SIGCONT:
          if (terminal_) {
            resumeTerminal();
          } else {
            signalCommand(SIGCONT);
          }
          break;
        case SIGTSTP:
          stopWithCommand();
          break;
        case SIGTERM:
        case SIGHUP:
          if (!endedBySignal_) endedBySignal_ = signal;
          terminate(signal);
          break;
        case SIGINT:
        case SIGQUIT:
          signalCommand(signal);
          break;
        default:  // SIGPIPE: the failed write says it.
          break;
      }
    }
  }

  // Asks the command to end, and makes sure of it after the grace period. A
  // stopped command is continued, or it would not act on the signal.
  void terminate(int signal = SIGTERM) {
    signalCommand(signal);
    signalCommand(SIGCONT);
    if (!killAt_) killAt_ = Clock::now() + options_.gracePeriod;
  }

  // While the child has not been reaped, the command's group is its own: the
  // command is the child, or the keeper has not yet reaped it.
  void signalCommand(int signal) const {
    if (!termination_) ::kill(-child_.commandGroup, signal);
  }

  void checkChild() {
    int status = 0;
    const int flags = WNOHANG | (terminal_ ? WUNTRACED : 0);
    pid_t result = -1;
    while ((result = ::waitpid(child_.child, &status, flags)) < 0 && errno == EINTR) {
    }
    if (result != child_.child) return;
    if (WIFSTOPPED(status)) {
      suspendWithCommand();
    } else {
      termination_ = terminationOf(status);
    }
  }

  // The command was stopped: this process stops too, with the terminal in
  // its own mode, so that the shell that started it can take the terminal
  // back.
  void suspendWithCommand() {
    terminal_->restore();
    stopThisProcess();
    resumeTerminal();
  }

  // The user stopped this process (Ctrl-Z on a terminal it does not own):
  // the command is stopped too, and continued with it. In a pty, the
  // command's stop comes back through the keeper and suspendWithCommand().
  void stopWithCommand() {
    signalCommand(SIGTSTP);
    if (terminal_) return;
    stopThisProcess();
    signalCommand(SIGCONT);
  }

  // Stops with SIGTSTP at its default, rather than SIGSTOP, since the kernel
  // discards it when no shell could continue this process (its group is
  // orphaned), and the run then simply goes on.
  static void stopThisProcess() {
    struct sigaction defaultAction {};
    defaultAction.sa_handler = SIG_DFL;
    struct sigaction previous {};
    ::sigaction(SIGTSTP, &defaultAction, &previous);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, SIGTSTP);
    sigset_t mask;
    ::pthread_sigmask(SIG_UNBLOCK, &only, &mask);
    ::kill(::getpid(), SIGTSTP);
    ::pthread_sigmask(SIG_SETMASK, &mask, nullptr);
    ::sigaction(SIGTSTP, &previous, nullptr);
  }

  // This process was continued: the terminal back in raw mode, its size
  // (which may have changed meanwhile) sent again, and the command, through
  // its keeper, continued.
  void resumeTerminal() {
    terminal_->enterRaw();
    internal::copyWindowSize(terminalFd_, pty_);
    if (!termination_) ::kill(child_.child, SIGCONT);
  }

  void drain() {
    for (;;) {
      std::vector<pollfd> polled;
      for (auto& output : outputs_) {
        if (output->open()) polled.push_back({output->fd(), POLLIN, 0});
      }
      if (polled.empty()) return;
      const int ready =
          ::poll(polled.data(), polled.size(), static_cast<int>(quietAfterEnd.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return;
      const Clock::time_point now = Clock::now();
      for (auto& output : outputs_) {
        if (output->open()) output->read(now);
      }
    }
  }

  internal::Launched child_;
  const RunOptions& options_;
  internal::SignalPipe& signals_;
  internal::RawTerminal* terminal_ = nullptr;
  int terminalFd_ = -1;
  int pty_ = -1;
  std::vector<std::unique_ptr<OutputRelay>> outputs_;
  std::unique_ptr<InputRelay> input_;
  std::optional<Clock::time_point> limitAt_;
  std::optional<Clock::time_point> killAt_;
  std::optional<Termination> termination_;
  bool timedOut_ = false;
  std::optional<int> endedBySignal_;
};

// The handlers are in place before the child is forked, so that no SIGCHLD
// of it is missed; SIGPIPE is caught so that a write to a closed pipe fails
// with EPIPE instead of ending this process.
internal::SignalPipe relayedSignals() {
  return internal::SignalPipe{SIGCHLD, SIGWINCH, SIGCONT, SIGTSTP, SIGTERM,
                              SIGHUP,  SIGINT,   SIGQUIT, SIGPIPE};
}

void reportStarted(Command& command, const RunOptions& options) {
  command.environment.wipe();
  if (options.started) options.started();
}

RunResult runInTerminal(Command& command, OutputFilter& output, const RunOptions& options) {
  const Streams& streams = options.streams;
  internal::RawTerminal terminal(streams.input);
  winsize size{};
  const bool hasSize = ::ioctl(streams.output, TIOCGWINSZ, &size) == 0;
  int masterFd = -1;
  int slaveFd = -1;
  if (::openpty(&masterFd, &slaveFd, nullptr, &terminal.saved(), hasSize ? &size : nullptr) != 0)
    throwErrno("openpty");
  UniqueFd master(masterFd);
  UniqueFd slave(slaveFd);
  const int pty = masterFd;
  if (::fcntl(masterFd, F_SETFD, FD_CLOEXEC) != 0 || ::fcntl(slaveFd, F_SETFD, FD_CLOEXEC) != 0)
    throwErrno("fcntl");

  internal::SignalPipe signals = relayedSignals();
  const internal::LaunchPlan plan = internal::planLaunch(command);
  Relay relay(internal::launchInTerminal(plan, slave.get()), options, signals);
  slave.reset();
  reportStarted(command, options);
  terminal.enterRaw();

  // The master lives here until the relay is over; the output reads a
  // copy, which it closes at the end of the output.
  UniqueFd reading(::fcntl(pty, F_DUPFD_CLOEXEC, 3));
  if (!reading) throwErrno("fcntl");
  relay.useTerminal(terminal, streams.output, pty);
  relay.addOutput(std::move(reading), streams.output, output);
  relay.setInput(std::make_unique<InputRelay>(streams.input, pty));
  return relay.relay();
}

RunResult runWithPipes(Command& command, OutputFilter& output, OutputFilter& error,
                       const RunOptions& options) {
  const Streams& streams = options.streams;
  Pipe outputPipe = makePipe();
  Pipe errorPipe = makePipe();
  // Input from a terminal is relayed, since reading the terminal from a
  // process group of its own would stop the command (SIGTTIN).
  std::optional<Pipe> inputPipe;
  if (::isatty(streams.input)) inputPipe = makePipe();

  internal::SignalPipe signals = relayedSignals();
  const internal::LaunchPlan plan = internal::planLaunch(command);
  Relay relay(internal::launchWithStreams(plan, inputPipe ? inputPipe->read.get() : streams.input,
                                          outputPipe.write.get(), errorPipe.write.get()),
              options, signals);
  outputPipe.write.reset();
  errorPipe.write.reset();
  reportStarted(command, options);

  relay.addOutput(std::move(outputPipe.read), streams.output, output);
  relay.addOutput(std::move(errorPipe.read), streams.error, error);
  if (inputPipe) {
    inputPipe->read.reset();
    const int to = inputPipe->write.get();
    relay.setInput(std::make_unique<InputRelay>(streams.input, to, std::move(inputPipe->write)));
  }
  return relay.relay();
}

}  // namespace

RunResult run(Command command, OutputFilter& output, OutputFilter& error,
              const RunOptions& options) {
  const Streams& streams = options.streams;
  if (::isatty(streams.input) && ::isatty(streams.output))
    return runInTerminal(command, output, options);
  return runWithPipes(command, output, error, options);
}

}  // namespace orvo::platform::exec
