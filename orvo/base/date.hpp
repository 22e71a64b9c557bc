// Date: an instant, as seconds since the reference date 2001-01-01 00:00:00 UTC.
//
// This is the protocol's form of a date: a double, with a fraction where the
// instant has one and negative before the reference date. Conversions to Unix
// time and to std::chrono keep the fraction to the precision a double has.
#pragma once

#include <chrono>
#include <compare>

namespace orvo {

struct Date {
  // Seconds from 1970-01-01 to 2001-01-01, both at 00:00:00 UTC.
  static constexpr double unixSecondsAtReferenceDate = 978307200.0;

  double secondsSinceReferenceDate = 0;

  static Date fromUnixSeconds(double seconds) {
    return Date{seconds - unixSecondsAtReferenceDate};
  }
  static Date fromTimePoint(std::chrono::system_clock::time_point point);
  static Date now() { return fromTimePoint(std::chrono::system_clock::now()); }

  double unixSeconds() const { return secondsSinceReferenceDate + unixSecondsAtReferenceDate; }
  // The nearest time point the system clock can represent.
  std::chrono::system_clock::time_point toTimePoint() const;

  friend bool operator==(const Date&, const Date&) = default;
  friend auto operator<=>(const Date&, const Date&) = default;
};

}  // namespace orvo
