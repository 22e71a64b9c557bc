#include "orvo/platform/polkit/polkit.hpp"

#include <signal.h>
#include <sys/syscall.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <system_error>

namespace orvo::platform::polkit {

namespace {

constexpr const char* kService = "org.freedesktop.PolicyKit1";
constexpr const char* kObject = "/org/freedesktop/PolicyKit1/Authority";
constexpr const char* kInterface = "org.freedesktop.PolicyKit1.Authority";
constexpr const char* kCancelledError = "org.freedesktop.PolicyKit1.Error.Cancelled";
// What polkitd answers, before anyone is asked, to a caller it does not
// trust with the question: details from one that is neither root nor an
// owner of the action.
constexpr const char* kNotAuthorizedError = "org.freedesktop.PolicyKit1.Error.NotAuthorized";
constexpr std::uint32_t kAllowUserInteraction = 1;
// The first polkit whose "unix-process" subject takes a "pidfd" key.
constexpr unsigned kFirstVersionWithPidfdSubjects = 124;
// How long withdrawing a question, or reading polkitd's version, may take:
// polkitd answers either at once.
constexpr std::chrono::seconds kQuickCallLimit{5};

struct BusUnref {
  void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
using Bus = std::unique_ptr<sd_bus, BusUnref>;
struct MessageUnref {
  void operator()(sd_bus_message* message) const { sd_bus_message_unref(message); }
};
using Message = std::unique_ptr<sd_bus_message, MessageUnref>;

class BusError {
 public:
  BusError() = default;
  ~BusError() { sd_bus_error_free(&error_); }
  BusError(const BusError&) = delete;
  BusError& operator=(const BusError&) = delete;
  sd_bus_error* get() { return &error_; }
  bool named(const char* name) const { return sd_bus_error_has_name(&error_, name) > 0; }
  std::string text(int result) const {
    if (error_.message != nullptr) return error_.message;
    return std::generic_category().message(-result);
  }

 private:
  sd_bus_error error_ = SD_BUS_ERROR_NULL;
};

Outcome failure(std::string problem) { return {Answer::failed, std::move(problem)}; }

std::uint64_t microseconds(std::chrono::steady_clock::duration duration) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(duration).count());
}

// Whether the process `pidfd` names still runs. Signal 0 only checks; a
// process this one may not signal exists all the same.
bool isAlive(int pidfd) {
  return ::syscall(SYS_pidfd_send_signal, pidfd, 0, nullptr, 0) == 0 || errno == EPERM;
}

// The number after `label` at the start of a line of the file at `path`
// ("Pid:\t42"), or nothing.
std::optional<long long> labelledNumber(const std::string& path, std::string_view label) {
  std::ifstream file(path);
  for (std::string line; std::getline(file, line);) {
    if (!line.starts_with(label)) continue;
    std::istringstream rest(line.substr(label.size()));
    long long number = 0;
    if (rest >> number) return number;
    return std::nullopt;
  }
  return std::nullopt;
}

// The start time in /proc/<pid>/stat: its 22nd field, counted after the
// command name, which is in parentheses and may itself hold blanks and ")".
std::optional<std::uint64_t> startTimeOf(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(file, stat)) return std::nullopt;
  const std::size_t nameEnd = stat.rfind(')');
  if (nameEnd == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(nameEnd + 1));
  std::string field;
  for (int number = 3; number <= 22; ++number) {
    if (!(fields >> field)) return std::nullopt;
  }
  std::uint64_t startTime = 0;
  const auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), startTime);
  if (error != std::errc() || end != field.data() + field.size()) return std::nullopt;
  return startTime;
}

Bus connect(const std::string& address, std::string& problem) {
  sd_bus* raw = nullptr;
  int result = sd_bus_new(&raw);
  Bus bus(raw);
  if (result >= 0) result = sd_bus_set_address(raw, address.c_str());
  if (result >= 0) result = sd_bus_set_bus_client(raw, 1);
  if (result >= 0) result = sd_bus_start(raw);
  if (result < 0) {
    problem = "the system bus at " + address +
              " cannot be reached: " + std::generic_category().message(-result);
    return nullptr;
  }
  return bus;
}

std::string backendVersion(sd_bus* bus) {
  Message request;
  sd_bus_message* raw = nullptr;
  if (sd_bus_message_new_method_call(bus, &raw, kService, kObject,
                                     "org.freedesktop.DBus.Properties", "Get") < 0)
    return {};
  request.reset(raw);
  if (sd_bus_message_append(raw, "ss", kInterface, "BackendVersion") < 0) return {};
  BusError error;
  sd_bus_message* reply = nullptr;
  if (sd_bus_call(bus, raw, microseconds(kQuickCallLimit), error.get(), &reply) < 0) return {};
  const Message owned(reply);
  const char* version = nullptr;
  if (sd_bus_message_read(reply, "v", "s", &version) < 0 || version == nullptr) return {};
  return version;
}

int appendSubject(sd_bus_message* message, const ProcessSubject& subject, int pidfd) {
  int result = sd_bus_message_open_container(message, 'r', "sa{sv}");
  if (result >= 0) result = sd_bus_message_append(message, "s", "unix-process");
  if (result >= 0) result = sd_bus_message_open_container(message, 'a', "{sv}");
  if (result >= 0)
    result =
        sd_bus_message_append(message, "{sv}", "pid", "u", static_cast<std::uint32_t>(subject.pid));
  if (result >= 0)
    result = sd_bus_message_append(message, "{sv}", "start-time", "t", subject.startTime);
  if (result >= 0)
    result =
        sd_bus_message_append(message, "{sv}", "uid", "i", static_cast<std::int32_t>(subject.uid));
  if (result >= 0 && pidfd >= 0)
    result = sd_bus_message_append(message, "{sv}", "pidfd", "h", pidfd);
  if (result >= 0) result = sd_bus_message_close_container(message);
  if (result >= 0) result = sd_bus_message_close_container(message);
  return result;
}

int appendDetails(sd_bus_message* message, const Details& details) {
  int result = sd_bus_message_open_container(message, 'a', "{ss}");
  for (const auto& [name, value] : details) {
    if (result >= 0) result = sd_bus_message_append(message, "{ss}", name.c_str(), value.c_str());
  }
  if (result >= 0) result = sd_bus_message_close_container(message);
  return result;
}

// The answer of a CheckAuthorization reply, (is_authorized, is_challenge,
// details): a challenge that was not met means that no agent could ask;
// polkitd marks a dialog the user dismissed with "polkit.dismissed".
Outcome answerOf(sd_bus_message* reply) {
  int authorized = 0;
  int challenge = 0;
  bool dismissed = false;
  int result = sd_bus_message_enter_container(reply, 'r', "bba{ss}");
  if (result >= 0) result = sd_bus_message_read(reply, "bb", &authorized, &challenge);
  if (result >= 0) result = sd_bus_message_enter_container(reply, 'a', "{ss}");
  const char* name = nullptr;
  const char* value = nullptr;
  while (result >= 0 && (result = sd_bus_message_read(reply, "{ss}", &name, &value)) > 0) {
    if (std::strcmp(name, "polkit.dismissed") == 0 && std::strcmp(value, "true") == 0)
      dismissed = true;
  }
  if (result < 0)
    return failure("polkitd's answer cannot be read: " + std::generic_category().message(-result));
  if (authorized) return {Answer::authorized, {}};
  if (dismissed) return {Answer::dismissed, {}};
  if (challenge) return {Answer::noAgent, {}};
  return {Answer::notAuthorized, {}};
}

void withdraw(sd_bus* bus, const std::string& cancellationID) {
  sd_bus_message* raw = nullptr;
  if (sd_bus_message_new_method_call(bus, &raw, kService, kObject, kInterface,
                                     "CancelCheckAuthorization") < 0)
    return;
  const Message request(raw);
  if (sd_bus_message_append(raw, "s", cancellationID.c_str()) < 0) return;
  BusError error;
  sd_bus_call(bus, raw, microseconds(kQuickCallLimit), error.get(), nullptr);
}

std::string newCancellationID() {
  static std::atomic<std::uint64_t> next{0};
  return "orvo-" + std::to_string(::getpid()) + "-" + std::to_string(next++);
}

// What polkitd answered one CheckAuthorization, and whether it refused the
// question outright as one it takes only from a trusted caller.
struct Asked {
  Outcome outcome;
  bool untrusted = false;
};

// Puts one question to polkitd on `bus` and waits for it, at most
// `timeLimit`. `subjectPidfd` is -1 for a polkitd that takes no pidfd.
Asked ask(sd_bus* bus, const ProcessSubject& subject, int subjectPidfd, std::string_view actionID,
          const Details& details, std::chrono::milliseconds timeLimit) {
  sd_bus_message* raw = nullptr;
  int result = sd_bus_message_new_method_call(bus, &raw, kService, kObject, kInterface,
                                              "CheckAuthorization");
  const Message request(raw);
  const std::string cancellationID = newCancellationID();
  if (result >= 0) result = appendSubject(raw, subject, subjectPidfd);
  if (result >= 0) result = sd_bus_message_append(raw, "s", std::string(actionID).c_str());
  if (result >= 0) result = appendDetails(raw, details);
  if (result >= 0)
    result = sd_bus_message_append(raw, "us", kAllowUserInteraction, cancellationID.c_str());
  if (result < 0) {
    return {failure("the question cannot be put to polkitd (" +
                    std::generic_category().message(-result) +
                    "; every text must be valid UTF-8)")};
  }

  BusError error;
  sd_bus_message* reply = nullptr;
  result = sd_bus_call(bus, raw, microseconds(timeLimit), error.get(), &reply);
  const Message owned(reply);
  if (result == -ETIMEDOUT) {
    withdraw(bus, cancellationID);
    return {{Answer::dismissed, {}}};
  }
  if (error.named(kCancelledError)) return {{Answer::dismissed, {}}};
  if (result < 0) {
    return {failure("polkitd could not answer: " + error.text(result)),
            error.named(kNotAuthorizedError)};
  }
  return {answerOf(reply)};
}

}  // namespace

std::string explain(const Outcome& outcome) {
  switch (outcome.answer) {
    case Answer::authorized:
      return {};
    case Answer::notAuthorized:
      return "The password was not accepted, or the password prompt closed without an answer. "
             "Try again, and type your own login password when asked.";
    case Answer::dismissed:
      return "The password dialog was dismissed, or nobody answered it in time. Try again, and "
             "answer the dialog when it appears.";
    case Answer::noAgent:
      return "No polkit authentication agent is running to ask for your password. Use a desktop "
             "session, or start pkttyagent in a terminal of your own (not one an agent uses), "
             "and try again.";
    case Answer::failed:
      return "Your consent could not be asked for: " + outcome.problem + ".";
  }
  return {};
}

std::optional<ProcessSubject> processSubject(int pidfd) {
  if (pidfd < 0) return std::nullopt;
  const auto pid = labelledNumber("/proc/self/fdinfo/" + std::to_string(pidfd), "Pid:");
  // A pidfd of a process that has ended shows the pid -1.
  if (!pid || *pid <= 0) return std::nullopt;
  const auto startTime = startTimeOf(static_cast<pid_t>(*pid));
  const auto uid = labelledNumber("/proc/" + std::to_string(*pid) + "/status", "Uid:");
  if (!startTime || !uid || *uid < 0) return std::nullopt;
  // While the pidfd's process lives, its pid belongs to no one else, so the
  // entries just read were its own.
  if (!isAlive(pidfd)) return std::nullopt;
  return ProcessSubject{static_cast<pid_t>(*pid), *startTime, static_cast<uid_t>(*uid)};
}

bool takesPidfdSubjects(std::string_view backendVersion) {
  unsigned major = 0;
  const char* end = backendVersion.data() + backendVersion.size();
  const auto [rest, error] = std::from_chars(backendVersion.data(), end, major);
  if (error != std::errc() || (rest != end && *rest != '.')) return false;
  return major >= kFirstVersionWithPidfdSubjects;
}

Outcome Authority::check(int pidfd, std::string_view actionID, const Details& details) const {
  const auto subject = processSubject(pidfd);
  if (!subject) return failure("the process that asked has ended");
  std::string problem;
  const Bus bus = connect(options_.busAddress, problem);
  if (!bus) return failure(problem);
  const int subjectPidfd = takesPidfdSubjects(backendVersion(bus.get())) ? pidfd : -1;
  const Asked asked = ask(bus.get(), *subject, subjectPidfd, actionID, details, options_.timeLimit);
  if (!asked.untrusted || details.empty()) return asked.outcome;
  // Refused for its details alone, before any dialog: the same question
  // without them, which polkitd takes from a process of the subject's own
  // user, and whose dialog shows the action's own message.
  return ask(bus.get(), *subject, subjectPidfd, actionID, {}, options_.timeLimit).outcome;
}

}  // namespace orvo::platform::polkit
