#include "system_fixture.h"

#include "common/crypto.h"
#include "subsonic/protocol/envelope.h"

namespace tamberlo::subsonic::testing {

Outcome outcomeOf(const http::Response &resp) {
  Outcome out;
  EXPECT_EQ(resp.status, 200);
  const auto type = std::string(resp.headers.get("Content-Type").value_or(""));
  std::string_view body = resp.body;

  if (type == kContentTypeXML) {
    auto parsed = parseXML(body);
    EXPECT_TRUE(parsed.ok) << parsed.error << "\n" << body;
    const auto &root = parsed.root;
    EXPECT_EQ(root.name, kRootElement);
    EXPECT_FALSE(root.attributes.empty());
    if (!root.attributes.empty()) {
      EXPECT_EQ(root.attributes.front().first, "xmlns");
      EXPECT_EQ(root.attributes.front().second, kXMLNamespace);
    }
    const auto *status = root.attribute("status");
    out.ok = status && *status == kStatusOK;
    for (const auto &child : root.children) {
      if (child.name != "error")
        continue;
      const auto *code = child.attribute("code");
      const auto *message = child.attribute("message");
      EXPECT_TRUE(code && message) << body;
      out.code = code ? std::stoi(*code) : -1;
      out.message = message ? *message : "";
    }
    EXPECT_EQ(out.ok, out.code == -1) << body;
    return out;
  }

  if (type == kContentTypeJSONP) {
    auto open = body.find('(');
    EXPECT_NE(open, std::string_view::npos) << body;
    EXPECT_TRUE(body.ends_with("\n)")) << body;
    if (open == std::string_view::npos || !body.ends_with(")"))
      return out;
    EXPECT_TRUE(validCallback(body.substr(0, open))) << body;
    body = body.substr(open + 1, body.size() - open - 2);
  } else {
    EXPECT_EQ(type, kContentTypeJSON);
  }
  EXPECT_TRUE(body.ends_with("\n"));
  auto json = validJSON(body);
  if (!json.is_object() || json.size() != 1 || !json.contains(kRootElement)) {
    ADD_FAILURE() << "not one subsonic-response object: " << body;
    return out;
  }
  out.body = json[std::string(kRootElement)];
  out.ok = out.body.value("status", "") == kStatusOK;
  if (out.body.contains("error")) {
    out.code = out.body["error"].value("code", -1);
    out.message = out.body["error"].value("message", "");
  }
  EXPECT_EQ(out.ok, out.code == -1) << body;
  return out;
}

accounts::Secrets SystemTest::secrets() {
  crypto::Key key;
  key.fill(0x5a);
  return accounts::Secrets(key);
}

void SystemTest::SetUp() {
  DatabaseTest::SetUp();
  if (HasFatalFailure())
    return;
  addAccount({"alice", "alice-key", false, std::string(kAlicePassword)});
  addAccount({"root", "root-key", true, std::string(kRootPassword)});
  addAccount({"nopw", "nopw-key", false, std::nullopt});
  addAccount({"legacy", "legacy-key", false, "old-plain", false});
  addAccount({"broken", "broken-key", false, "v1:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", false});
  addAccount({"empty", "empty-key", false, ""});
  addAccount({"encuser", "enc-key", false, "enc:abc"});
  plainOff_ = router({.AllowPlaintextPassword = false});
  plainOn_ = router({.AllowPlaintextPassword = true});
}

void SystemTest::addAccount(const Account &account) {
  store::Store q(pool());
  auto user = q.users.create({}, {.Username = account.name,
                                  .FoldedName = accounts::foldName(account.name),
                                  .PasswordHash = "x",
                                  .ApiTokenDigest = accounts::apiTokenDigest(account.apiKey),
                                  .IsAdmin = account.admin,
                                  .CanStream = account.can.Stream,
                                  .CanDownload = account.can.Download,
                                  .CanChangePassword = account.can.ChangePassword,
                                  .CanScrobble = account.can.Scrobble});
  ASSERT_TRUE(user) << user.error().message();
  if (!account.subsonicPassword)
    return;
  std::string stored = *account.subsonicPassword;
  if (account.sealed) {
    auto sealed = secrets().seal(stored);
    ASSERT_TRUE(sealed) << sealed.error().message();
    stored = *sealed;
  }
  auto set = q.users.setSubsonicPassword({}, user->ID, stored);
  ASSERT_TRUE(set) << set.error().message();
}

store::User SystemTest::row(const std::string &name) const {
  auto user = accounts::userByName({}, pool(), name);
  EXPECT_TRUE(user) << name;
  return user.value_or(store::User{});
}

std::unique_ptr<http::Router>
SystemTest::router(Config cfg, const std::function<void(http::Router &)> &endpoints) const {
  auto root = std::make_unique<http::Router>();
  const Handlers browse{poolPtr()};
  root->route(kRestPrefix,
              [&](http::Router &rest) { mountCore(rest, browse, cfg, secrets(), endpoints); });
  return root;
}

http::Response SystemTest::serve(const http::Router &r, std::string method, std::string path,
                                 std::string rawQuery, std::string body, std::string contentType) {
  http::Request req;
  req.method = std::move(method);
  req.target = path + (rawQuery.empty() ? "" : "?" + rawQuery);
  req.path = std::move(path);
  req.rawQuery = std::move(rawQuery);
  if (!body.empty())
    req.headers.add("Content-Type", std::move(contentType));
  req.body = std::move(body);
  return r.serve(req);
}

std::string tokenQuery(const std::string &name, const std::string &password,
                       const std::string &salt) {
  return "u=" + queryEscape(name) + "&t=" + crypto::md5Hex(password + salt) + "&s=" + salt;
}

} // namespace tamberlo::subsonic::testing
