// Time values as the database stores them.
#pragma once

#include <chrono>

namespace tamberlo {

// timestamptz, microsecond precision.
using Timestamp = std::chrono::sys_time<std::chrono::microseconds>;
// date without time of day.
using Date = std::chrono::year_month_day;

} // namespace tamberlo
