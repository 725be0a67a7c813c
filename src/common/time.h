// Time values as the database stores them.
#pragma once

#include <chrono>
#include <string>

namespace tamberlo {

// timestamptz, microsecond precision.
using Timestamp = std::chrono::sys_time<std::chrono::microseconds>;
// date without time of day.
using Date = std::chrono::year_month_day;

// How much of a date is known: a tag may give only a year, or a year and a
// month.
enum class DatePrecision { Year, Month, Day };

// A date known to a precision; the parts beyond it are the first month or
// day, so such dates still order and fall into year ranges.
struct PartialDate {
  Date Value;
  DatePrecision Precision = DatePrecision::Day;

  friend bool operator==(const PartialDate &, const PartialDate &) = default;
};

// "2024-05-01T12:34:56Z": UTC, whole seconds (the fraction is cut off).
std::string rfc3339(Timestamp ts);

} // namespace tamberlo
