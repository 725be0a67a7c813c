// Counters and histograms that cost an atomic add when counted, and their
// Prometheus text exposition (format 0.0.4). Series live as long as the
// registry; their label values must come from a bounded set (route patterns,
// status classes), never from raw request text.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tamberlo::metrics {

class Counter {
public:
  void add(std::uint64_t n = 1) { value_.fetch_add(n, std::memory_order_relaxed); }
  std::uint64_t value() const { return value_.load(std::memory_order_relaxed); }

private:
  std::atomic<std::uint64_t> value_{0};
};

// Cumulative buckets are made when the text is written; each observation
// adds to one bucket only.
class Histogram {
public:
  explicit Histogram(std::vector<double> bounds);
  void observe(double value);

  struct Snapshot {
    std::vector<std::uint64_t> cumulative; // one per bound, then +Inf
    double sum = 0;
    std::uint64_t count = 0;
  };
  Snapshot snapshot() const;
  const std::vector<double> &bounds() const { return bounds_; }

private:
  std::vector<double> bounds_;
  std::unique_ptr<std::atomic<std::uint64_t>[]> buckets_; // bounds_.size() + 1
  std::atomic<std::uint64_t> sumBits_{0};                 // a double's bits
};

// Seconds, from a millisecond to a minute: what an HTTP answer takes.
std::vector<double> latencyBuckets();

using Labels = std::vector<std::pair<std::string, std::string>>;

// Writes the text exposition: one family at a time, each with its HELP and
// TYPE lines before its samples.
class Writer {
public:
  void family(std::string_view name, std::string_view type, std::string_view help);
  void sample(std::string_view name, const Labels &labels, double value);
  void sample(std::string_view name, const Labels &labels, std::uint64_t value);
  // One gauge or counter family of a single sample.
  void gauge(std::string_view name, std::string_view help, double value, const Labels &labels = {});
  void counter(std::string_view name, std::string_view help, std::uint64_t value,
               const Labels &labels = {});
  void histogram(std::string_view name, const Labels &labels, const Histogram &h);
  std::string take() { return std::move(out_); }

private:
  void labels(const Labels &labels, std::string_view extraKey = {},
              std::string_view extraValue = {});
  std::string out_;
};

// Series of one metric by their label values, made on first use.
template <typename Metric> class Family {
public:
  Family(std::string name, std::string help, std::vector<std::string> labelNames,
         std::function<std::unique_ptr<Metric>()> make)
      : name_(std::move(name)), help_(std::move(help)), labelNames_(std::move(labelNames)),
        make_(std::move(make)) {}

  // The series of these label values, in the order of the label names.
  Metric &with(std::initializer_list<std::string_view> values) {
    std::string key;
    for (auto v : values) {
      key += v;
      key += '\xff'; // no label value holds this byte in valid UTF-8
    }
    {
      std::shared_lock read(mu_);
      if (auto it = series_.find(key); it != series_.end())
        return *it->second.metric;
    }
    std::unique_lock write(mu_);
    auto [it, made] = series_.try_emplace(std::move(key));
    if (made) {
      it->second.metric = make_();
      it->second.values.assign(values.begin(), values.end());
    }
    return *it->second.metric;
  }

  // Calls fn(labels, metric) for every series, in no set order.
  template <typename Fn> void each(Fn &&fn) const {
    std::shared_lock read(mu_);
    for (const auto &[key, series] : series_) {
      Labels labels;
      for (std::size_t i = 0; i < labelNames_.size() && i < series.values.size(); ++i)
        labels.emplace_back(labelNames_[i], series.values[i]);
      fn(labels, *series.metric);
    }
  }

  const std::string &name() const { return name_; }
  const std::string &help() const { return help_; }

private:
  struct Series {
    std::unique_ptr<Metric> metric;
    std::vector<std::string> values;
  };
  std::string name_, help_;
  std::vector<std::string> labelNames_;
  std::function<std::unique_ptr<Metric>()> make_;
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, Series> series_;
};

// Every family the process counts, and the collectors that read the rest
// (pool, scans, process) when the text is asked for.
class Registry {
public:
  Family<Counter> &counter(std::string name, std::string help, std::vector<std::string> labelNames);
  Family<Histogram> &histogram(std::string name, std::string help,
                               std::vector<std::string> labelNames, std::vector<double> bounds);
  using Collector = std::function<void(Writer &)>;
  void collect(Collector collector);

  // The whole exposition: the counters, then the histograms, each in the
  // order they were made, then what the collectors write.
  std::string render() const;

private:
  mutable std::mutex mu_;
  std::vector<std::unique_ptr<Family<Counter>>> counters_;
  std::vector<std::unique_ptr<Family<Histogram>>> histograms_;
  std::vector<Collector> collectors_;
};

// The content type of the text exposition.
inline constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

// What the kernel tells of this process: resident memory, open descriptors,
// threads, start time, CPU seconds; families named as every Prometheus
// client library names them.
void writeProcessMetrics(Writer &w);

} // namespace tamberlo::metrics
