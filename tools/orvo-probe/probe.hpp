// orvo-probe's three commands, each a whole run of the tool.
//
// `serve` plays the app: it serves the agent service on an anonymous listener,
// publishes its endpoint to the broker and answers until the broker goes
// away. `lookup` and `perform` play the helper: the first says whether the
// broker holds an endpoint, the second sends one request through it and
// prints the answer's JSON.
#pragma once

#include <string_view>

#include "orvo/broker/identity.hpp"
#include "orvo/protocol/records.hpp"

namespace orvo::probe {

// Exit statuses, after BSD's sysexits.
enum Status : int {
  ok = 0,
  noEndpoint = 1,    // the broker holds no endpoint
  usage = 64,        // wrong arguments
  notARequest = 65,  // the JSON given is not an agent request
  unavailable = 69,  // the broker or the app cannot be reached, turned us away, or is not Orvo's
  badAnswer = 76,    // the answer is not an agent response
  notSigned = 77,    // no team identity to derive the service names from
  timedOut = 75,     // no answer in time
};

// What the probe answers as the app: `keys` with no listing to `list`, and
// `refused` to every other request and to bytes that are no request.
AgentResponse answer(BytesView request);

[[noreturn]] void serve(const OrvoIdentity& identity);
int lookup(const OrvoIdentity& identity);
int perform(const OrvoIdentity& identity, std::string_view json);

}  // namespace orvo::probe
