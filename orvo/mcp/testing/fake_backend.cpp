#include "orvo/mcp/testing/fake_backend.hpp"

#include <chrono>
#include <string>
#include <thread>

namespace orvo::mcp::testing {
namespace {

std::optional<std::string_view> valueOf(std::string_view reference) {
  if (reference == kStripeReference) return kStripeValue;
  if (reference == kGithubReference) return kGithubValue;
  return std::nullopt;
}

void append(Bytes& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }

}  // namespace

bool holdsPartOf(std::string_view text, std::string_view value) {
  for (std::size_t at = 0; at + 12 <= value.size(); ++at) {
    if (text.find(value.substr(at, 12)) != std::string_view::npos) return true;
  }
  return false;
}

std::vector<masking::Secret> FakeBackend::secretsToMask() {
  return {{std::string(kStripeReference), toBytes(kStripeValue)},
          {std::string(kGithubReference), toBytes(kGithubValue)}};
}

AgentResponse FakeBackend::list(const ListRequest& request, const CallContext&) {
  const bool inShop = request.cwd == "/work/shop";
  return AgentResponse::keys({
      KeyListing{std::string(kStripeReference), "demo", "stripe", "/work/shop",
                 Date::fromUnixSeconds(1767225600), inShop, false},
      KeyListing{std::string(kGithubReference), "demo", "github", std::nullopt, std::nullopt,
                 false, true},
  });
}

RunAnswer FakeBackend::run(const RunRequest& request, std::chrono::seconds,
                           const CallContext& context) {
  {
    std::lock_guard lock(mutex_);
    lastRun_ = request;
  }
  RunOutcome outcome;
  for (const auto& [variable, reference] : request.env) {
    const auto value = valueOf(reference);
    if (!value) return AgentResponse::refused("No key is stored as " + reference + ".");
    outcome.secrets.emplace(reference, toBytes(*value));
  }
  const auto printEnvironment = [&] {
    for (const auto& [variable, reference] : request.env) {
      append(outcome.output, variable + "=" + std::string(*valueOf(reference)) + "\n");
    }
  };

  const std::string& command = request.command;
  if (command == "deny") return AgentResponse::denied("Declined in the app.");
  if (command == "print-env") {
    printEnvironment();
  } else if (command == "fail") {
    append(outcome.output, "failed\n");
    outcome.exitCode = 3;
  } else if (command == "flood") {
    for (int line = 0; line < 200 * 16; ++line) append(outcome.output, std::string(63, 'x') + "\n");
    append(outcome.output, kStripeValue);
  } else if (command == "binary") {
    outcome.output = {0xff, 0xfe, 'k', '='};
    append(outcome.output, kStripeValue);
    outcome.output.push_back(0xc3);
  } else if (command == "slow-consent") {
    for (int step = 0; step < 10 && !context.stop.stop_requested(); ++step) {
      context.progress("Waiting for your answer in Orvo.");
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    printEnvironment();
  } else if (command == "hold") {
    context.progress("Waiting for your answer in Orvo.");
    std::unique_lock lock(mutex_);
    ++holding_;
    changed_.notify_all();
    const bool released = changed_.wait(lock, context.stop, [this] { return released_; });
    --holding_;
    if (!released) return AgentResponse::failure("Stopped.");
    append(outcome.output, "held\n");
  } else {
    append(outcome.output, "ran: " + command + "\n");
  }
  return outcome;
}

AgentResponse FakeBackend::add(const AddRequest& request, const CallContext&) {
  std::lock_guard lock(mutex_);
  lastAdd_ = request;
  if (request.name == "taken") return AgentResponse::refused("demo/taken exists already.");
  return AgentResponse::done("Stored " + request.project + "/" + request.name + ".");
}

AgentResponse FakeBackend::reportExposure(const ExposureReport& report, const CallContext&) {
  const std::string text = toString(report.text);
  if (text.find(kStripeValue) != std::string::npos) {
    return AgentResponse::done("demo/stripe is marked as exposed: replace it.");
  }
  return AgentResponse::done("No stored key is in the text.");
}

AgentResponse FakeBackend::leakScan(const LeakScanCommand& command, const CallContext&) {
  std::string findings;
  for (const std::string& path : command.paths) {
    if (path.find("leaky") == std::string::npos) continue;
    findings += std::string(LeakScanCommand::foundPrefix) + "demo/stripe in " + path +
                "/config.env:3\n";
  }
  return AgentResponse::done(findings.empty() ? std::string("No stored key was found.") : findings);
}

void FakeBackend::release() {
  std::lock_guard lock(mutex_);
  released_ = true;
  changed_.notify_all();
}

bool FakeBackend::holding() {
  std::lock_guard lock(mutex_);
  return holding_ > 0;
}

std::optional<RunRequest> FakeBackend::lastRun() {
  std::lock_guard lock(mutex_);
  return lastRun_;
}

std::optional<AddRequest> FakeBackend::lastAdd() {
  std::lock_guard lock(mutex_);
  return lastAdd_;
}

}  // namespace orvo::mcp::testing
