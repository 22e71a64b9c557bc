// OrvoAgentXPC: the interface of the app's agent service.
//
// The app serves its agent service on a listener of its own and publishes
// that listener's endpoint to the broker; a client looks the endpoint up,
// connects, and calls `perform:reply:`, the interface's one method. One call
// carries exactly one request and one answer, each as bytes: the JSON of an
// `AgentRequest` in, the JSON of an `AgentResponse` out
// (orvo/protocol/agent_coding.hpp).
// The bytes are not read here; what they mean is the two sides' business.
//
// The app exports an object adopting `OrvoAgentXPC`; a client calls one
// through `OrvoAgentXPCProxy`:
//
//   connection->setRemoteObjectInterface(OrvoAgentXPC::interface());
//   connection->resume();
//   OrvoAgentXPCProxy agent(connection->remoteObjectProxy(onBrokenConnection));
//   agent.perform(AgentCoding::encode(request), [](Bytes answer) { ... });
#pragma once

#include <functional>
#include <string_view>

#include "orvo/base/bytes.hpp"
#include "orvo/platform/xpc/xpc.hpp"

namespace orvo {

class OrvoAgentXPC : public platform::xpc::ExportedObject {
 public:
  static constexpr std::string_view performSelector = "perform:reply:";

  // `perform:reply:`: one bytes argument, a reply block taking one bytes
  // argument.
  static const platform::xpc::Interface& interface();

  // Answers one request: `reply` is to be called once, from any thread, with
  // the answer's bytes. It throws std::invalid_argument, sending nothing,
  // when the answer is beyond the layer's message size
  // (platform::xpc::kMaxMessageBytes), and does nothing once the connection
  // has ended.
  virtual void perform(Bytes request, std::function<void(Bytes)> reply) = 0;

  // Hands an invocation that passed the interface to `perform`.
  void invoke(std::string_view selector, platform::xpc::Values arguments,
              platform::xpc::Reply reply) final;
};

// Calls `perform:reply:` on the object at the other end of a connection whose
// remote-object interface is `OrvoAgentXPC::interface()`. When the connection
// ends before the answer, `reply` is not called and the proxy's error handler
// runs instead.
class OrvoAgentXPCProxy final : public OrvoAgentXPC {
 public:
  explicit OrvoAgentXPCProxy(platform::xpc::RemoteObjectProxy proxy) : proxy_(std::move(proxy)) {}

  // Sends the request. Throws std::invalid_argument, sending nothing, when
  // it is beyond the layer's message size (platform::xpc::kMaxMessageBytes).
  void perform(Bytes request, std::function<void(Bytes)> reply) override;

 private:
  platform::xpc::RemoteObjectProxy proxy_;
};

}  // namespace orvo
