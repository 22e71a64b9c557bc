// Typed reads of members of a settings object.
//
// Agents' files are edited by hand, so a member may hold any JSON type. These
// helpers give a member only when it has the type the connector expects, and
// nothing otherwise, so that a value of another type counts as missing
// instead of throwing. An array counts as an array of objects only when
// every element is an object.
#pragma once

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

#include "orvo/connector/json_settings.hpp"

namespace orvo::internal {

// The member `key` of `object`, or nothing when `object` is not an object or
// has no such member.
inline const Settings* member(const Settings& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto found = object.find(std::string(key));
  return found == object.end() ? nullptr : &*found;
}

inline bool isArrayOfObjects(const Settings& value) {
  return value.is_array() &&
         std::all_of(value.begin(), value.end(), [](const Settings& e) { return e.is_object(); });
}

inline const Settings* objectMember(const Settings& object, std::string_view key) {
  const Settings* value = member(object, key);
  return value != nullptr && value->is_object() ? value : nullptr;
}

inline const Settings* arrayOfObjectsMember(const Settings& object, std::string_view key) {
  const Settings* value = member(object, key);
  return value != nullptr && isArrayOfObjects(*value) ? value : nullptr;
}

inline std::optional<std::string> textMember(const Settings& object, std::string_view key) {
  const Settings* value = member(object, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

}  // namespace orvo::internal
