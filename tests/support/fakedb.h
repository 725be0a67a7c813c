// Statement layers that stand in for, or sit in front of, a real database.
#pragma once

#include "db/db.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tamberlo::testdb {

// Records the statements it is given and answers each with an error.
class RecordingDB : public db::DBTX {
public:
  std::vector<std::string> sql;
  Result<db::CommandTag> Exec(std::stop_token, std::string_view s, const db::Args &) override;
  Result<db::Rows> Query(std::stop_token, std::string_view s, const db::Args &) override;
};

// Passes statements to the pool, except those whose name ("-- name: X")
// is in the failing set, which fail as a broken database would. Counts the
// statements it passes on.
class FaultyDB final : public db::DBTX {
public:
  explicit FaultyDB(std::shared_ptr<db::DBTX> inner) : inner_(std::move(inner)) {}

  Result<db::CommandTag> Exec(std::stop_token stop, std::string_view sql,
                              const db::Args &args = {}) override;
  Result<db::Rows> Query(std::stop_token stop, std::string_view sql,
                         const db::Args &args = {}) override;

  void failStatement(std::string name);
  void clearFailures();
  int statements() const { return statements_; }
  void resetCount() { statements_ = 0; }

private:
  bool failing(std::string_view sql) const;
  std::shared_ptr<db::DBTX> inner_;
  mutable std::mutex mu_;
  std::set<std::string> failing_;
  std::atomic<int> statements_{0};
};

} // namespace tamberlo::testdb
