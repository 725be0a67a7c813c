// Time values as the database stores them.
#pragma once

#include <chrono>
#include <string>

namespace tamberlo {

// timestamptz, microsecond precision.
using Timestamp = std::chrono::sys_time<std::chrono::microseconds>;
// date without time of day.
using Date = std::chrono::year_month_day;

// "2024-05-01T12:34:56Z": UTC, whole seconds (the fraction is cut off).
std::string rfc3339(Timestamp ts);

} // namespace tamberlo
