// Reading settings only to report what is in them.
//
// AgentConnector::readSettings reads a file in order to change it, so it
// refuses one whose numbers would not be written back as they are. A read
// that only tells whether Orvo's entries are there must not fail for that,
// or a file that holds Orvo's entry would look as if it did not.
#pragma once

#include <filesystem>

#include "orvo/connector/json_settings.hpp"

namespace orvo::internal {

// The settings in `file` as AgentConnector::readSettings reads them, without
// the check of their numbers. Throws ConnectError::unreadable and read
// errors as readSettings does.
Settings readSettingsToReport(const std::filesystem::path& file);

}  // namespace orvo::internal
