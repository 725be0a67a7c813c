#include "metrics/metrics.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <sys/resource.h>
#include <unistd.h>

namespace tamberlo::metrics {

Histogram::Histogram(std::vector<double> bounds)
    : bounds_(std::move(bounds)),
      buckets_(std::make_unique<std::atomic<std::uint64_t>[]>(bounds_.size() + 1)) {
  std::sort(bounds_.begin(), bounds_.end());
}

void Histogram::observe(double value) {
  const auto bucket = static_cast<std::size_t>(
      std::lower_bound(bounds_.begin(), bounds_.end(), value) - bounds_.begin());
  buckets_[bucket].fetch_add(1, std::memory_order_relaxed);
  std::uint64_t old = sumBits_.load(std::memory_order_relaxed);
  while (!sumBits_.compare_exchange_weak(
      old, std::bit_cast<std::uint64_t>(std::bit_cast<double>(old) + value),
      std::memory_order_relaxed)) {
  }
}

Histogram::Snapshot Histogram::snapshot() const {
  Snapshot s;
  std::uint64_t running = 0;
  for (std::size_t i = 0; i <= bounds_.size(); ++i) {
    running += buckets_[i].load(std::memory_order_relaxed);
    s.cumulative.push_back(running);
  }
  s.count = running;
  s.sum = std::bit_cast<double>(sumBits_.load(std::memory_order_relaxed));
  return s;
}

std::vector<double> latencyBuckets() {
  return {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60};
}

namespace {

void appendNumber(std::string &out, double value) {
  if (std::isnan(value)) {
    out += "NaN";
    return;
  }
  if (std::isinf(value)) {
    out += value > 0 ? "+Inf" : "-Inf";
    return;
  }
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, ec == std::errc() ? end : buf);
}

void appendNumber(std::string &out, std::uint64_t value) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, ec == std::errc() ? end : buf);
}

// Label values escape backslash, double quote and line feed; HELP text the
// same but the quote.
void appendEscaped(std::string &out, std::string_view text, bool quotes) {
  for (char c : text) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '\n')
      out += "\\n";
    else if (c == '"' && quotes)
      out += "\\\"";
    else
      out += c;
  }
}

} // namespace

void Writer::family(std::string_view name, std::string_view type, std::string_view help) {
  out_ += "# HELP ";
  out_ += name;
  out_ += ' ';
  appendEscaped(out_, help, false);
  out_ += "\n# TYPE ";
  out_ += name;
  out_ += ' ';
  out_ += type;
  out_ += '\n';
}

void Writer::labels(const Labels &labels, std::string_view extraKey, std::string_view extraValue) {
  if (labels.empty() && extraKey.empty())
    return;
  out_ += '{';
  bool first = true;
  auto one = [&](std::string_view key, std::string_view value) {
    if (!first)
      out_ += ',';
    first = false;
    out_ += key;
    out_ += "=\"";
    appendEscaped(out_, value, true);
    out_ += '"';
  };
  for (const auto &[key, value] : labels)
    one(key, value);
  if (!extraKey.empty())
    one(extraKey, extraValue);
  out_ += '}';
}

void Writer::sample(std::string_view name, const Labels &ls, double value) {
  out_ += name;
  labels(ls);
  out_ += ' ';
  appendNumber(out_, value);
  out_ += '\n';
}

void Writer::sample(std::string_view name, const Labels &ls, std::uint64_t value) {
  out_ += name;
  labels(ls);
  out_ += ' ';
  appendNumber(out_, value);
  out_ += '\n';
}

void Writer::gauge(std::string_view name, std::string_view help, double value, const Labels &ls) {
  family(name, "gauge", help);
  sample(name, ls, value);
}

void Writer::counter(std::string_view name, std::string_view help, std::uint64_t value,
                     const Labels &ls) {
  family(name, "counter", help);
  sample(name, ls, value);
}

void Writer::histogram(std::string_view name, const Labels &ls, const Histogram &h) {
  const auto snap = h.snapshot();
  const std::string bucket = std::string(name) + "_bucket";
  const auto &bounds = h.bounds();
  for (std::size_t i = 0; i <= bounds.size(); ++i) {
    std::string le;
    if (i < bounds.size())
      appendNumber(le, bounds[i]);
    else
      le = "+Inf";
    out_ += bucket;
    labels(ls, "le", le);
    out_ += ' ';
    appendNumber(out_, snap.cumulative[i]);
    out_ += '\n';
  }
  sample(std::string(name) + "_sum", ls, snap.sum);
  sample(std::string(name) + "_count", ls, snap.count);
}

Family<Counter> &Registry::counter(std::string name, std::string help,
                                   std::vector<std::string> labelNames) {
  std::lock_guard lock(mu_);
  counters_.push_back(
      std::make_unique<Family<Counter>>(std::move(name), std::move(help), std::move(labelNames),
                                        [] { return std::make_unique<Counter>(); }));
  return *counters_.back();
}

Family<Histogram> &Registry::histogram(std::string name, std::string help,
                                       std::vector<std::string> labelNames,
                                       std::vector<double> bounds) {
  std::lock_guard lock(mu_);
  histograms_.push_back(std::make_unique<Family<Histogram>>(
      std::move(name), std::move(help), std::move(labelNames),
      [bounds = std::move(bounds)] { return std::make_unique<Histogram>(bounds); }));
  return *histograms_.back();
}

void Registry::collect(Collector collector) {
  std::lock_guard lock(mu_);
  collectors_.push_back(std::move(collector));
}

std::string Registry::render() const {
  std::lock_guard lock(mu_);
  Writer w;
  for (const auto &family : counters_) {
    w.family(family->name(), "counter", family->help());
    family->each([&](const Labels &labels, const Counter &c) {
      w.sample(family->name(), labels, c.value());
    });
  }
  for (const auto &family : histograms_) {
    w.family(family->name(), "histogram", family->help());
    family->each(
        [&](const Labels &labels, const Histogram &h) { w.histogram(family->name(), labels, h); });
  }
  for (const auto &collector : collectors_)
    collector(w);
  return w.take();
}

namespace {

std::string readFile(const char *path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

int openDescriptors() {
  DIR *dir = ::opendir("/proc/self/fd");
  if (!dir)
    return -1;
  int n = 0;
  while (const dirent *entry = ::readdir(dir))
    if (entry->d_name[0] != '.')
      ++n;
  ::closedir(dir);
  return n - 1; // the one listing the folder
}

// The fields of /proc/self/stat after the command name, which may hold
// blanks and parentheses of its own.
std::vector<std::string> statFields() {
  const std::string stat = readFile("/proc/self/stat");
  const auto close = stat.rfind(')');
  std::vector<std::string> fields;
  if (close == std::string::npos)
    return fields;
  std::istringstream rest(stat.substr(close + 1));
  for (std::string f; rest >> f;)
    fields.push_back(f);
  return fields;
}

double bootTime() {
  std::istringstream in(readFile("/proc/stat"));
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("btime "))
      return std::stod(line.substr(6));
  return 0;
}

} // namespace

void writeProcessMetrics(Writer &w) {
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  const double page = static_cast<double>(::sysconf(_SC_PAGESIZE));
  // Counted from the state field: utime [11], stime [12], num_threads [17],
  // starttime [19], vsize [20], rss [21].
  const auto f = statFields();
  if (f.size() > 21) {
    w.family("process_cpu_seconds_total", "counter", "User and system CPU time spent in seconds.");
    w.sample("process_cpu_seconds_total", {}, (std::stod(f[11]) + std::stod(f[12])) / ticks);
    w.gauge("process_resident_memory_bytes", "Resident memory size in bytes.",
            std::stod(f[21]) * page);
    w.gauge("process_virtual_memory_bytes", "Virtual memory size in bytes.", std::stod(f[20]));
    w.gauge("process_threads", "Number of OS threads in the process.", std::stod(f[17]));
    w.gauge("process_start_time_seconds", "Start time of the process since unix epoch in seconds.",
            bootTime() + std::stod(f[19]) / ticks);
  }
  w.gauge("process_open_fds", "Number of open file descriptors.", openDescriptors());
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0)
    w.gauge("process_max_fds", "Maximum number of open file descriptors.",
            static_cast<double>(limit.rlim_cur));
}

} // namespace tamberlo::metrics
