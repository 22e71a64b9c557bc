/*
 * Answers the MCP server's tool calls by asking the app, and runs granted commands in this
 * process. Each call goes through ask(), which turns a failed connection into an ordinary failure
 * answer, so the server handles one type. A run first gets its grant, remembers the secrets for
 * masking, runs the command with its output gathered in a file, and then tells the app how it
 * ended. Two locks keep this apart: mutex_ for the remembered secrets, running_ for the command.
 */
#include "orvo/client/mcp_backend.hpp"

#include <filesystem>
#include <iostream>
#include <variant>

#include "orvo/client/app_call.hpp"
#include "orvo/client/command_line.hpp"
#include "orvo/envfiles/reference.hpp"
#include "orvo/mcp/server.hpp"
#include "orvo/mcp/stdio.hpp"
#include "orvo/platform/exec/exec.hpp"
#include "orvo/platform/os/files.hpp"

namespace orvo::client {
namespace {

using namespace std::chrono_literals;

// Asking may wait for the user's answer in the consent dialog; the server
// keeps the call alive meanwhile.
constexpr auto kAskTimeout = 30min;
// For requests that wait for no answer from the user.
constexpr auto kQuickTimeout = 10s;

// askTheApp gives either an answer or a text saying why there is none. The text becomes a failure
// answer here, so callers need no second error path.
AgentResponse ask(const AgentRequest& request, std::chrono::milliseconds timeout) {
  auto answered = askTheApp(request, timeout);
  if (auto* answer = std::get_if<AgentResponse>(&answered)) return std::move(*answer);
  return AgentResponse::failure("Orvo could not be asked: " + std::get<std::string>(answered) + ".");
}

// A variable's key as a reference text: an orvo:// reference as it is, a
// key path (project/name) made one.
std::string referenceText(const std::string& key) {
  if (key.starts_with(OrvoReference::scheme)) return key;
  // The last slash divides project from name, so a project may contain slashes itself:
  // team/app/KEY gives project team/app and name KEY.
  const std::size_t slash = key.rfind('/');
  if (slash == std::string::npos) return key;  // the app says it is no reference
  return OrvoReference{key.substr(0, slash), key.substr(slash + 1)}.description();
}

}  // namespace

std::vector<masking::Secret> AppBackend::secretsToMask() {
  std::lock_guard lock(mutex_);
  return granted_;
}

AgentResponse AppBackend::list(const ListRequest& request, const mcp::CallContext&) {
  return ask(AgentRequest{request}, kQuickTimeout);
}

mcp::RunAnswer AppBackend::run(const RunRequest& given, std::chrono::seconds timeLimit,
                               const mcp::CallContext& context) {
  RunRequest request = given;
  // The request is a copy because its keys are rewritten here; the app then sees references
  // whichever form the agent used.
  for (auto& [variable, key] : request.env) key = referenceText(key);
  if (context.progress) context.progress("Waiting for your answer in Orvo");
  AgentResponse answer = ask(AgentRequest{request}, kAskTimeout);
  // Anything but a grant goes back to the server as it is, and no command is started.
  if (answer.kind() != AgentResponse::Case::grant) return answer;
  RunGrant& grant = std::get<RunGrant>(answer.payload);
  {
    // The secrets are remembered before the command starts, so they are there to mask by the time
    // it prints. The lock ends with this block, so secretsToMask never waits for a running
    // command.
    std::lock_guard lock(mutex_);
    for (const auto& [label, value] : grant.secrets) granted_.push_back({label, value});
  }

  platform::exec::Command command;
  command.arguments = {"/bin/sh", "-c", request.command};
  command.folder = request.cwd;
  // The inherited environment is set first and the grant's values after it, so the granted value
  // is the later setting where both use a name.
  for (const auto& [name, value] : environment_) command.environment.set(name, value);
  for (const auto& [variable, value] : grant.env) {
    command.environment.set(variable,
                            std::string_view(reinterpret_cast<const char*>(value.data()), value.size()));
  }
  mcp::RunOutcome outcome;
  outcome.secrets = grant.secrets;
  outcome.notes = grant.notes;
  {
    std::lock_guard running(running_);
    // Nothing is written to this file, so the command finds its input at an end. It must not read
    // the server's own standard input, which carries the protocol.
    const auto input = platform::os::makeAnonymousFile("orvo-mcp-input");
    const auto gathered = platform::os::makeAnonymousFile("orvo-mcp-output");
    platform::exec::PassThrough output;
    platform::exec::PassThrough errors;
    platform::exec::RunOptions options;
    options.timeLimit = timeLimit;
    // Output and errors share one file, which keeps them in the order they were written.
    options.streams = {input.get(), gathered.get(), gathered.get()};
    try {
      const auto result = platform::exec::run(std::move(command), output, errors, options);
      // Follows the shell's convention: an exit code as it is, a signal as 128 plus its number, so
      // signal 9 gives 137.
      outcome.exitCode = result.termination.kind == platform::os::Termination::Case::exited
                             ? result.termination.code
                             : 128 + result.termination.code;
      outcome.timedOut = result.timedOut;
      outcome.output = toBytes(platform::os::readWholeFile(gathered.get()));
    } catch (const std::system_error& error) {
      // Also the shell's convention: 127 when the program is not found, 126 when it cannot be run
      // for another reason.
      outcome.exitCode = error.code() == std::errc::no_such_file_or_directory ? 127 : 126;
      outcome.output = toBytes("orvo: cannot run the command: " + error.code().message() + "\n");
    }
  }
  // Sent for every granted run, even one that could not start, and after running_ is released, so
  // a waiting run need not wait for this too. The app's answer is not used.
  ask(AgentRequest{RunFinished{grant.runID, outcome.exitCode, outcome.timedOut}}, kQuickTimeout);
  return outcome;
}

AgentResponse AppBackend::add(const AddRequest& request, const mcp::CallContext& context) {
  if (context.progress) context.progress("Waiting for your answer in Orvo");
  return ask(AgentRequest{request}, kAskTimeout);
}

AgentResponse AppBackend::reportExposure(const ExposureReport& report, const mcp::CallContext&) {
  return ask(AgentRequest{report}, kQuickTimeout);
}

AgentResponse AppBackend::leakScan(const LeakScanCommand& command, const mcp::CallContext& context) {
  if (context.progress) context.progress("Scanning for stored keys");
  // A scan may take long, so it has the long time limit although it waits for no dialog.
  return ask(AgentRequest{command}, kAskTimeout);
}

int mcpCommand(std::span<const std::string> words,
               const std::map<std::string, std::string>& environment, const std::string& version,
               const Output& output) {
  if (!words.empty()) {
    output.err("usage: orvo mcp\n");
    return kExitUsage;
  }
  AppBackend backend(environment);
  mcp::StreamSink sink(std::cout);
  // Standard output belongs to the protocol, so diagnostics go to output.err. The server is
  // declared last and so destroyed before the sink and backend it uses.
  mcp::Server server(backend, sink,
                     mcp::ServerOptions{.version = version,
                                        .defaultFolder = std::filesystem::current_path().string(),
                                        .keepAliveInterval = mcp::limits::keepAliveInterval,
                                        .diagnostic = [&output](std::string_view line) {
                                          output.err("orvo mcp: " + std::string(line) + "\n");
                                        }});
  mcp::serveLines(std::cin, server);
  return kExitOK;
}

}  // namespace orvo::client
