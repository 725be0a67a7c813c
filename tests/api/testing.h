// Shared pieces of the native API tests: a router with the API mounted over
// a fresh database, a statement layer that can be told to fail named
// statements, a logger whose records the tests read back, and catalogue and
// account fixtures.
#pragma once

#include "accounts/accounts.h"
#include "api/api.h"
#include "api/handlers.h"
#include "http/router.h"
#include "store/store.h"

#include "support/fakedb.h"
#include "support/testdb.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace tamberlo::api::testing {

using testdb::FaultyDB;

struct LogRecord {
  std::string level;
  std::string msg;
  std::string err; // "" when the record has none
};

using Headers = std::vector<std::pair<std::string, std::string>>;

class ApiTest : public testdb::DatabaseTest {
protected:
  void SetUp() override;

  // Serves one request through the router. target is the request target
  // (path and query, the path percent-decoded as the server does).
  http::Response serve(std::string method, std::string target, const Headers &headers = {},
                       std::string body = {}, bool tls = false);
  // The same with the session token of the signed-in user as a bearer header.
  http::Response get(std::string target);
  // A request carrying token as its bearer session credential.
  http::Response serveAs(const std::string &token, std::string method, std::string target,
                         std::string body = {});

  store::Store q() const { return store::Store(pool()); }

  // An account with a cheap bcrypt hash of password.
  store::User createUser(const std::string &name, const std::string &password, bool admin = false);
  // A session row for a fresh token of user; returns the token.
  std::string startSession(const store::User &user);
  bool sessionExists(const std::string &token) const;

  store::Artist artist(const std::string &name, const std::string &sortName = {});
  store::Album album(const std::string &title, const store::Artist &by,
                     std::optional<Date> released = std::nullopt,
                     const std::string &sortTitle = {});
  store::Track track(const std::string &title, const store::Album &on, const store::Artist &by,
                     std::optional<std::int32_t> number, std::optional<std::int32_t> disc,
                     std::int32_t durationMs);
  void exec(std::string_view sql);

  std::vector<LogRecord> logs() const;
  void clearLogs();

  std::shared_ptr<FaultyDB> faulty_;
  // The API and its administrator group, as the server mounts them (no scan
  // route), sharing one login throttle.
  std::unique_ptr<http::Router> router_;
  std::shared_ptr<accounts::LoginThrottle> throttle_;
  std::string remoteAddress_; // of every request served; "" counts no address
  std::string token_;         // session of the signed-in user "reader"
  store::User reader_;

private:
  struct LogBuffer {
    std::mutex mu;
    std::vector<std::string> lines;
  };
  std::shared_ptr<LogBuffer> logBuffer_ = std::make_shared<LogBuffer>();
  int tracks_ = 0;
};

nlohmann::json parse(const http::Response &res);

// The JSON error answer.
void expectError(const http::Response &res, int status, std::string_view code,
                 std::string_view message);
// The guard's plain-text answer.
void expectPlain(const http::Response &res, int status, std::string_view body);

std::string errorJSON(std::string_view code, std::string_view message);

Date ymd(int y, unsigned m, unsigned d);

// The key the fixture seals passwords with.
accounts::Secrets testSecrets();

} // namespace tamberlo::api::testing
