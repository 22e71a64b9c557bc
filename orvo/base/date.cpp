/*
 * Converts dates to and from the system clock through seconds in a double.
 */
#include "orvo/base/date.hpp"

namespace orvo {

Date Date::fromTimePoint(std::chrono::system_clock::time_point point) {
  const std::chrono::duration<double> sinceEpoch = point.time_since_epoch();
  return fromUnixSeconds(sinceEpoch.count());
}

std::chrono::system_clock::time_point Date::toTimePoint() const {
  const std::chrono::duration<double> sinceEpoch(unixSeconds());
  // Rounding, not truncating, recovers a tick whose double lies slightly below it.
  return std::chrono::system_clock::time_point(
      std::chrono::round<std::chrono::system_clock::duration>(sinceEpoch));
}

}  // namespace orvo
