#include "library/probe.h"
#include "common/child_process.h"
#include "common/unique_fd.h"

#include "common/text.h"

#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <optional>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tamberlo::library {
namespace {

// Output beyond this is not a duration anyway; keep the memory bounded.
constexpr std::size_t kMaxOutput = 64 * 1024;

std::string errnoText(int err) {
  return std::strerror(err);
}

// The shortest general form of a number: shortest digits, exponent form below 1e-4 and from 1e6
// upwards, "NaN" and "+Inf"/"-Inf".
std::string formatValue(double v) {
  if (std::isnan(v))
    return "NaN";
  if (std::isinf(v))
    return v > 0 ? "+Inf" : "-Inf";
  std::array<char, 64> buf{};
  auto res = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::scientific);
  std::string sci(buf.data(), res.ptr);
  auto e = sci.find('e');
  std::string mantissa = sci.substr(0, e);
  int exp = std::atoi(sci.c_str() + e + 1);
  bool negative = !mantissa.empty() && mantissa[0] == '-';
  std::string digits;
  for (char c : mantissa)
    if (c >= '0' && c <= '9')
      digits += c;
  std::string out = negative ? "-" : "";
  if (exp < -4 || exp >= 6) {
    out += digits[0];
    if (digits.size() > 1)
      out += "." + digits.substr(1);
    out += exp < 0 ? "e-" : "e+";
    int a = std::abs(exp);
    if (a < 10)
      out += '0';
    out += std::to_string(a);
    return out;
  }
  if (exp < 0) {
    out += "0." + std::string(static_cast<std::size_t>(-exp - 1), '0') + digits;
  } else if (static_cast<std::size_t>(exp) + 1 >= digits.size()) {
    out += digits + std::string(static_cast<std::size_t>(exp) + 1 - digits.size(), '0');
  } else {
    out += digits.substr(0, static_cast<std::size_t>(exp) + 1) + "." +
           digits.substr(static_cast<std::size_t>(exp) + 1);
  }
  return out;
}

Result<double> parseDecimal(std::string_view text) {
  std::string_view body = text;
  if (!body.empty() && body.front() == '+')
    body.remove_prefix(1);
  double value = 0;
  auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value);
  bool whole = end == body.data() + body.size();
  if (body.empty() || (body.front() == '-' && text.front() == '+') || !whole ||
      ec == std::errc::invalid_argument)
    return fail("parsing " + logging::quote(text) + ": invalid syntax");
  if (ec == std::errc::result_out_of_range) {
    // Underflow rounds to zero; overflow is an error.
    double approx = std::strtod(std::string(text).c_str(), nullptr);
    if (approx == 0)
      return approx;
    return fail("parsing " + logging::quote(text) + ": value out of range");
  }
  return value;
}

Error probeError(std::string cause, ErrorKind kind = ErrorKind::Other) {
  return Error("ffprobe: " + std::move(cause), kind);
}

// Runs ffprobe on path (with input as its standard input, else none) and
// returns its standard output.
Result<std::string> runProbe(std::stop_token stop, const std::string &path, int input,
                             std::chrono::milliseconds limit) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + limit;

  // Woken when the scan is cancelled.
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (wake.get() < 0)
    return fail(probeError("eventfd: " + errnoText(errno)));
  const int wakeFd = wake.get();
  std::stop_callback onStop(stop, [wakeFd] {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wakeFd, &one, sizeof one);
  });

  if (stop.stop_requested())
    return fail(probeError("context canceled", ErrorKind::Cancelled));
  auto spawned = ChildProcess::spawn({"ffprobe", "-v", "error", "-show_entries", "format=duration",
                                      "-of", "default=noprint_wrappers=1:nokey=1", path},
                                     {.stdinFrom = input, .stdoutPipe = true, .stderrPipe = false});
  if (!spawned)
    return fail(probeError(spawned.error().message(), spawned.error().kind()));
  ChildProcess child = std::move(*spawned);
  const int readFd = child.stdoutFd();
  const int exitFd = child.exitFd();

  std::string output;
  bool outputOpen = true;
  std::optional<int> status;
  std::optional<ErrorKind> killedFor;
  while (!status) {
    if (!outputOpen && exitFd < 0) {
      status = child.tryReap();
      if (status)
        break;
    }
    auto now = Clock::now();
    if (stop.stop_requested() || now >= deadline) {
      killedFor = stop.stop_requested() ? ErrorKind::Cancelled : ErrorKind::Timeout;
      child.kill();
      status = child.reap();
      break;
    }
    auto waitMs = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    if (!outputOpen && exitFd < 0)
      waitMs = std::min<long long>(waitMs, 10);
    std::array<pollfd, 3> fds{};
    nfds_t n = 0;
    fds[n++] = {wakeFd, POLLIN, 0};
    int outIdx = -1, exitIdx = -1;
    if (outputOpen) {
      outIdx = static_cast<int>(n);
      fds[n++] = {readFd, POLLIN, 0};
    }
    if (!outputOpen && exitFd >= 0) {
      // Watched only once the output is drained: nothing written before the
      // exit is lost, and a child that exits while something it started
      // still holds the pipe does not make this loop spin.
      exitIdx = static_cast<int>(n);
      fds[n++] = {exitFd, POLLIN, 0};
    }
    int ready = ::poll(fds.data(), n, static_cast<int>(std::min<long long>(waitMs, 60'000)));
    if (ready < 0 && errno != EINTR) {
      child.kill();
      child.reap();
      return fail(probeError("poll: " + errnoText(errno)));
    }
    if (ready <= 0)
      continue;
    if (outIdx >= 0 && fds[static_cast<std::size_t>(outIdx)].revents != 0) {
      std::array<char, 4096> buf;
      ssize_t got = ::read(readFd, buf.data(), buf.size());
      if (got > 0) {
        if (output.size() < kMaxOutput)
          output.append(buf.data(), std::min<std::size_t>(static_cast<std::size_t>(got),
                                                          kMaxOutput - output.size()));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        outputOpen = false;
      }
    }
    if (exitIdx >= 0 && fds[static_cast<std::size_t>(exitIdx)].revents != 0)
      status = child.reap();
  }

  if (killedFor)
    return fail(probeError("signal: killed", *killedFor));
  if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0)
    return fail(probeError(describeExit(*status)));
  return output;
}

} // namespace

Result<std::int32_t> parseProbeOutput(std::string_view output) {
  auto value = parseDecimal(text::trimSpace(output));
  if (!value)
    return fail(value.error().wrap("parse ffprobe output " + logging::quote(output)));
  double seconds = *value;
  if (!(seconds > 0) || std::isinf(seconds))
    return fail("invalid duration: " + formatValue(seconds), ErrorKind::Invalid);
  double ms = seconds * 1000;
  constexpr double kMax = std::numeric_limits<std::int32_t>::max();
  if (ms > kMax)
    ms = kMax;
  return static_cast<std::int32_t>(ms); // truncates toward zero
}

Result<std::int32_t> probeDurationMs(std::stop_token stop, const std::string &path,
                                     std::chrono::milliseconds limit) {
  auto output = runProbe(std::move(stop), path, -1, limit);
  if (!output)
    return fail(output.error());
  return parseProbeOutput(*output);
}

Result<std::int32_t> probeDurationMs(std::stop_token stop, const std::string &path) {
  return probeDurationMs(std::move(stop), path, probeTimeout);
}

Result<std::int32_t> probeDurationMs(std::stop_token stop, int fd) {
  auto output = runProbe(std::move(stop), "file:/proc/self/fd/0", fd, probeTimeout);
  if (!output)
    return fail(output.error());
  return parseProbeOutput(*output);
}

std::int32_t trackDurationMs(std::int32_t headerLengthMs,
                             const std::function<Result<std::int32_t>()> &probe,
                             const logging::Logger &logger, std::string_view path) {
  if (headerLengthMs > 0)
    return headerLengthMs;
  auto probed = probe();
  if (!probed) {
    logger.warn("library scan: ffprobe failed", {{"path", path}, {"err", probed.error()}});
    return 0;
  }
  return *probed;
}

} // namespace tamberlo::library
