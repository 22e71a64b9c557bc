#include "orvo/agentservice/agent_xpc.hpp"

#include <utility>
#include <variant>

namespace orvo {

namespace xpc = platform::xpc;

const xpc::Interface& OrvoAgentXPC::interface() {
  static const xpc::Interface agent({
      xpc::Method{std::string(performSelector), {xpc::Kind::bytes}, {xpc::Kind::bytes}},
  });
  return agent;
}

void OrvoAgentXPC::invoke(std::string_view selector, xpc::Values arguments, xpc::Reply reply) {
  // The layer delivers only selectors of the exported interface, with
  // arguments of its kinds; this interface has one method.
  if (selector != performSelector || arguments.size() != 1) return;
  auto* request = std::get_if<Bytes>(&arguments.front());
  if (request == nullptr) return;
  perform(std::move(*request),
          [reply = std::move(reply)](Bytes answer) { reply(xpc::Values{std::move(answer)}); });
}

void OrvoAgentXPCProxy::perform(Bytes request, std::function<void(Bytes)> reply) {
  proxy_.invoke(performSelector, xpc::Values{std::move(request)},
                [reply = std::move(reply)](xpc::Values answer) {
                  // The layer checked the answer against the interface.
                  if (answer.size() == 1) {
                    if (auto* bytes = std::get_if<Bytes>(&answer.front())) reply(std::move(*bytes));
                  }
                });
}

}  // namespace orvo
