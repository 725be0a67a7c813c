// The administration command: `tamberlo [-config FILE] user ...` or `scan`
// instead of serving. It talks to the configured database directly, so an
// operator gets in while the server is down or the administrator's password
// is lost. A front end of the command line: the rules stay in accounts and
// library.
#pragma once

#include "logging/logging.h"

#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace tamberlo::cli {

// The commands' part of the -h text, ending in a line feed.
std::string_view usage();

// Where a command writes. out receives its result (the list, a password, the
// counters) and nothing else, so scripts can read it; err receives the log
// records (warn and above) and the failure line.
struct Console {
  logging::Sink out;
  logging::Sink err;
};

// Exit statuses of run.
inline constexpr int kDone = 0;
inline constexpr int kFailed = 1; // one line on err: "tamberlo: <command>: <cause>"
inline constexpr int kUsage = 2;  // the complaint and usage() on err; nothing was touched

// Runs the command in args (what follows the options; not empty) against the
// configuration loaded as the server loads it: the file at configPath, then
// the VOLUTRA_* environment. stop cancels the database work and a scan.
int run(std::stop_token stop, std::string_view configPath, const std::vector<std::string> &args,
        const Console &console);

} // namespace tamberlo::cli
