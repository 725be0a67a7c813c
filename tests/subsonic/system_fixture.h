// A migrated database with a handful of accounts and the /rest routers built
// over it, for the authentication, routing and system endpoint tests.
#pragma once

#include "accounts/accounts.h"
#include "http/router.h"
#include "store/store.h"
#include "subsonic/handlers.h"
#include "support/testdb.h"
#include "testing.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tamberlo::subsonic::testing {

// A Subsonic answer reduced to what the tests compare.
struct Outcome {
  bool ok = false;
  int code = -1;
  std::string message;
  nlohmann::ordered_json body; // the "subsonic-response" object (JSON answers)
};

// The outcome of a JSON or XML answer, after checking status 200, the
// content type and that the body parses strictly with the namespace on the
// XML root. A JSONP answer is checked and unwrapped the same way.
Outcome outcomeOf(const http::Response &resp);

// "u=<name>&t=<md5(password + salt)>&s=<salt>".
std::string tokenQuery(const std::string &name, const std::string &password,
                       const std::string &salt = "c19b2d");

// One account of the fixture.
struct Account {
  std::string name;
  std::string apiKey;
  bool admin = false;
  std::optional<std::string> subsonicPassword; // in the clear
  bool sealed = true;                          // stored encrypted
  accounts::Permissions can = {};              // an administrator holds them all
};

class SystemTest : public testdb::DatabaseTest {
protected:
  void SetUp() override;

  static accounts::Secrets secrets();

  // The root router with the /rest group built by mountCore; `endpoints`
  // is passed on.
  std::unique_ptr<http::Router>
  router(Config cfg, const std::function<void(http::Router &)> &endpoints = {}) const;

  // Serves one request through a router; a body goes with contentType.
  static http::Response serve(const http::Router &r, std::string method, std::string path,
                              std::string rawQuery, std::string body = {},
                              std::string contentType = "application/x-www-form-urlencoded");

  store::User row(const std::string &name) const;
  void addAccount(const Account &account);

  std::unique_ptr<http::Router> plainOff_; // plain passwords switched off
  std::unique_ptr<http::Router> plainOn_;  // switched on
};

inline constexpr std::string_view kAlicePassword = "sesame <&> \"open\"";
inline constexpr std::string_view kRootPassword = "r00t-pw";

} // namespace tamberlo::subsonic::testing
