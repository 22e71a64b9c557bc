// orvo_exec_test_relay: runs a command through the exec relay, for the
// tests that need the relay in a process of its own (under a pty, killed by
// a signal, stopped by a shell).
//
//   orvo_exec_test_relay [--timeout MS] [--grace MS] [--hide WORD]
//                        [--report FILE] -- PROGRAM [ARGUMENT...]
//
// The command gets this program's environment. With --hide, both outputs
// go through a HidingFilter for WORD; otherwise they pass as they are.
// --report writes how the run ended to FILE: "exited N" or "signalled N",
// then " timed-out" and " ended-by N" when they apply. The exit status is
// the command's, or 128 + its signal; 126 when it cannot be started.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

#include "orvo/platform/exec/exec.hpp"
#include "orvo/platform/exec/testing/hiding_filter.hpp"

extern char** environ;

namespace {

using namespace orvo::platform;

int usage() {
  std::fputs(
      "usage: orvo_exec_test_relay [--timeout MS] [--grace MS] [--hide WORD] "
      "[--report FILE] -- PROGRAM [ARGUMENT...]\n",
      stderr);
  return 64;
}

std::optional<std::chrono::milliseconds> milliseconds(const std::string& text) {
  std::size_t end = 0;
  long count = -1;
  try {
    count = std::stol(text, &end);
  } catch (const std::logic_error&) {
    return std::nullopt;
  }
  if (end != text.size() || count < 0) return std::nullopt;
  return std::chrono::milliseconds(count);
}

std::unique_ptr<exec::OutputFilter> makeFilter(const std::string& hidden) {
  if (hidden.empty()) return std::make_unique<exec::PassThrough>();
  return std::make_unique<exec::testing::HidingFilter>(hidden);
}

std::string describe(const exec::RunResult& result) {
  std::string text =
      result.termination.kind == os::Termination::Case::exited ? "exited " : "signalled ";
  text += std::to_string(result.termination.code);
  if (result.timedOut) text += " timed-out";
  if (result.endedBySignal) text += " ended-by " + std::to_string(*result.endedBySignal);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  exec::RunOptions options;
  std::string hidden;
  std::string reportFile;
  int at = 1;
  for (; at < argc && std::string_view(argv[at]) != "--"; at += 2) {
    if (at + 1 >= argc) return usage();
    const std::string_view flag = argv[at];
    const std::string value = argv[at + 1];
    if (flag == "--timeout" || flag == "--grace") {
      const std::optional<std::chrono::milliseconds> duration = milliseconds(value);
      if (!duration) return usage();
      if (flag == "--timeout") options.timeLimit = *duration;
      if (flag == "--grace") options.gracePeriod = *duration;
    } else if (flag == "--hide") {
      hidden = value;
    } else if (flag == "--report") {
      reportFile = value;
    } else {
      return usage();
    }
  }
  if (at + 1 >= argc) return usage();

  exec::Command command;
  command.arguments.assign(argv + at + 1, argv + argc);
  for (char** variable = environ; *variable != nullptr; ++variable) {
    const std::string_view word = *variable;
    const std::size_t equals = word.find('=');
    if (equals != std::string_view::npos && equals > 0)
      command.environment.set(word.substr(0, equals), word.substr(equals + 1));
  }
  const std::unique_ptr<exec::OutputFilter> output = makeFilter(hidden);
  const std::unique_ptr<exec::OutputFilter> error = makeFilter(hidden);
  try {
    const exec::RunResult result = exec::run(std::move(command), *output, *error, options);
    if (!reportFile.empty()) std::ofstream(reportFile) << describe(result) << "\n";
    const os::Termination& ended = result.termination;
    return ended.kind == os::Termination::Case::exited ? ended.code : 128 + ended.code;
  } catch (const std::system_error& failure) {
    std::fprintf(stderr, "orvo_exec_test_relay: %s\n", failure.what());
    return 126;
  }
}
