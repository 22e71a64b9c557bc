// The socket-activation variables: passedDescriptorCount and
// passedDescriptorNames on any LISTEN_PID, LISTEN_FDS and LISTEN_FDNAMES.
//
// The input's first byte says which of the three are set (bits 0, 1, 2),
// and the rest is cut at its zero bytes into their values, in that order
// (a variable cannot hold a zero byte). The process is a fixed pid, so that
// an input can name it. Every input either throws std::system_error with
// EINVAL or ERANGE, naming the variable at fault, or gives a count from 0 to
// INT_MAX - 3; a positive count needs LISTEN_PID to be exactly the pid's
// digits (leading zeros aside). The names fail to read exactly when
// LISTEN_FDNAMES is set and has not count - 1 colons; when they read, they
// are as many as the count, hold no colon, and joined by colons give
// LISTEN_FDNAMES back.
// Names are read only for counts the descriptors of a process could match:
// in use, the descriptors are checked before the names.
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "fuzz/fuzz_target.hpp"
#include "orvo/platform/os/internal/activation_variables.hpp"

namespace {

namespace os = orvo::platform::os::internal;

constexpr pid_t kSelf = 4242;
constexpr int kLargestNamedCount = 1 << 16;

bool namesAVariable(const std::system_error& error) {
  const std::string_view what = error.what();
  return what.starts_with("LISTEN_PID") || what.starts_with("LISTEN_FDS") ||
         what.starts_with("LISTEN_FDNAMES");
}

bool isFailure(const std::system_error& error) {
  const int code = error.code().value();
  return (code == EINVAL || code == ERANGE) && namesAVariable(error);
}

os::ActivationVariables variablesOf(std::string_view input) {
  const unsigned set = input.empty() ? 0 : static_cast<unsigned char>(input.front());
  if (!input.empty()) input.remove_prefix(1);
  std::vector<std::string> values;
  for (int i = 0; i < 3; ++i) {
    const std::size_t zero = input.find('\0');
    values.emplace_back(input.substr(0, zero));
    input.remove_prefix(zero == std::string_view::npos ? input.size() : zero + 1);
  }
  os::ActivationVariables variables;
  if ((set & 1u) != 0) variables.pid = values[0];
  if ((set & 2u) != 0) variables.count = values[1];
  if ((set & 4u) != 0) variables.names = values[2];
  return variables;
}

bool namesThisProcess(const std::string& pid) {
  const std::size_t digits = pid.find_first_not_of('0');
  return digits != std::string::npos && pid.substr(digits) == std::to_string(kSelf);
}

std::size_t colons(const std::string& list) {
  std::size_t found = 0;
  for (char c : list) found += c == ':' ? 1 : 0;
  return found;
}

void checkNames(int count, const std::optional<std::string>& list) {
  std::vector<std::string> names;
  try {
    names = os::passedDescriptorNames(count, list);
  } catch (const std::system_error& error) {
    ORVO_FUZZ_CHECK(error.code().value() == EINVAL && namesAVariable(error));
    ORVO_FUZZ_CHECK(list && colons(*list) + 1 != static_cast<std::size_t>(count));
    return;
  }
  ORVO_FUZZ_CHECK(names.size() == static_cast<std::size_t>(count));
  std::string joined;
  for (const std::string& name : names) {
    ORVO_FUZZ_CHECK(name.find(':') == std::string::npos);
    ORVO_FUZZ_CHECK(list || name == "unknown");
    joined += (&name == &names.front() ? "" : ":") + name;
  }
  ORVO_FUZZ_CHECK(!list || joined == *list);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const os::ActivationVariables variables =
      variablesOf(std::string_view(reinterpret_cast<const char*>(data), size));
  int count = 0;
  try {
    count = os::passedDescriptorCount(variables, kSelf);
  } catch (const std::system_error& error) {
    ORVO_FUZZ_CHECK(isFailure(error));
    ORVO_FUZZ_CHECK(variables.pid.has_value());
    return 0;
  }
  ORVO_FUZZ_CHECK(count >= 0 && count <= INT_MAX - 3);
  if (count == 0) return 0;
  ORVO_FUZZ_CHECK(variables.pid && namesThisProcess(*variables.pid) && variables.count);
  if (count <= kLargestNamedCount) checkNames(count, variables.names);
  return 0;
}
