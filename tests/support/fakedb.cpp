/*
 * Test doubles for the statement interface: one keeps each statement's text and answers with an
 * error, the other forwards to an inner database unless the statement's name is marked to fail. A
 * mutex guards the marked names, so they can change while statements run.
 */
#include "support/fakedb.h"

namespace tamberlo::testdb {

Result<db::CommandTag> RecordingDB::Exec(std::stop_token, std::string_view s, const db::Args &) {
  sql.emplace_back(s);
  return fail("recorded");
}

Result<db::Rows> RecordingDB::Query(std::stop_token, std::string_view s, const db::Args &) {
  sql.emplace_back(s);
  return fail("recorded");
}

bool FaultyDB::failing(std::string_view sql) const {
  std::lock_guard lock(mu_);
  // The trailing space ends the name: marking GetAlbum leaves "-- name: GetAlbumByID " alone.
  for (const auto &name : failing_)
    if (sql.find("-- name: " + name + " ") != std::string_view::npos)
      return true;
  return false;
}

Result<db::CommandTag> FaultyDB::Exec(std::stop_token stop, std::string_view sql,
                                      const db::Args &args) {
  // Counted before the check, so injected failures count too.
  ++statements_;
  if (failing(sql))
    return fail("injected failure", ErrorKind::Unavailable);
  return inner_->Exec(std::move(stop), sql, args);
}

Result<db::Rows> FaultyDB::Query(std::stop_token stop, std::string_view sql, const db::Args &args) {
  ++statements_;
  if (failing(sql))
    return fail("injected failure", ErrorKind::Unavailable);
  return inner_->Query(std::move(stop), sql, args);
}

void FaultyDB::failStatement(std::string name) {
  std::lock_guard lock(mu_);
  failing_.insert(std::move(name));
}

void FaultyDB::clearFailures() {
  std::lock_guard lock(mu_);
  failing_.clear();
}

} // namespace tamberlo::testdb
