// Settings and the one JSON form in which the connector writes them.
//
// An agent's JSON settings file is an object; the connector reads it whole,
// changes a member or two, and writes it back whole. Members it does not
// touch keep their values and JSON types: nlohmann::json keeps integers as
// integers and writes every float so that it reads back as the same double.
// A number whose value would still change (one beyond what a 64-bit
// integer or a double holds, an integer "-0") makes readSettings refuse the
// edit; only the spelling of an exponent may change (1e300 is written
// 1e+300, 1e0000000001 10.0). A file with a number beyond a double's range
// is JSON all the same, and is read to report what is in it.
// The AgentConnector operations that read, back up and write these files are
// declared with AgentConnector (agent_connector.hpp).
#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

namespace orvo {

// Always an object at the top.
using Settings = nlohmann::json;

// `settings` pretty-printed with two spaces of indentation, the members of
// every object sorted by key (byte order of their UTF-8), "/" never escaped,
// non-ASCII text as UTF-8, and no line break after the closing brace:
//   {"b": 1, "a": "x/y"}  ->  "{\n  \"a\": \"x/y\",\n  \"b\": 1\n}"
// Throws std::system_error (EILSEQ) when a text in it is not valid UTF-8,
// which JSON cannot carry.
std::string settingsJSON(const Settings& settings);

// The stamp of a backup name: `time` as an ISO 8601 date-time in UTC with
// seconds and "Z", every ":" replaced by "-", as in "2025-01-31T07-06-40Z".
// A fraction of a second is dropped.
std::string backupStamp(std::chrono::system_clock::time_point time);

}  // namespace orvo
