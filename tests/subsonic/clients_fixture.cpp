#include "clients_fixture.h"

#include "logging/logging.h"
#include "subsonic/handlers.h"
#include "subsonic/protocol/params.h"
#include "support/seed.h"

#include <filesystem>

namespace tamberlo::subsonic::testing {
namespace {

using namespace std::chrono;

std::string scalarText(const ordered_json &v) {
  if (v.is_string())
    return v.get<std::string>();
  if (v.is_boolean())
    return v.get<bool>() ? "true" : "false";
  return v.dump();
}

bool hasCredentials(const std::string &query) {
  return query.starts_with("u=") || query.starts_with("apiKey=") ||
         query.find("&u=") != std::string::npos || query.find("apiKey=") != std::string::npos;
}

const Timestamp kFileTime = Timestamp(sys_days{2024y / March / 9} + 17h);

} // namespace

void expectXMLMatches(const XmlElement &element, const ordered_json &expected,
                      const std::string &where) {
  ASSERT_TRUE(expected.is_object()) << where;
  std::vector<std::pair<std::string, std::string>> attributes;
  std::vector<std::pair<std::string, const ordered_json *>> children;
  std::string text;
  for (const auto &[key, value] : expected.items()) {
    if (key == "value")
      text = scalarText(value);
    else if (value.is_array())
      for (const auto &item : value)
        children.emplace_back(key, &item);
    else if (value.is_object())
      children.emplace_back(key, &value);
    else
      attributes.emplace_back(key, scalarText(value));
  }
  EXPECT_EQ(element.attributes, attributes) << where;
  EXPECT_EQ(element.text, text) << where;
  ASSERT_EQ(element.children.size(), children.size()) << where;
  for (std::size_t i = 0; i < children.size(); ++i) {
    const auto &[name, value] = children[i];
    const auto &child = element.children[i];
    const auto inner = where + "/" + name + "[" + std::to_string(i) + "]";
    EXPECT_EQ(child.name, name) << inner;
    if (value->is_object()) {
      expectXMLMatches(child, *value, inner);
    } else {
      EXPECT_TRUE(child.attributes.empty()) << inner;
      EXPECT_TRUE(child.children.empty()) << inner;
      EXPECT_EQ(child.text, scalarText(*value)) << inner;
    }
  }
}

void ClientsTest::SetUp() {
  SystemTest::SetUp();
  if (HasFatalFailure())
    return;

  alpha_ = addArtist("Alpha");
  beta_ = addArtist("Beta Band");
  gamma_ = addArtist("Gamma");

  std::filesystem::create_directories(dir_ / "music/beta/first");
  std::filesystem::create_directories(dir_ / "scan");
  cover_ = http::testing::patternBytes(300);
  http::testing::writeFileAt(dir_ / "music/beta/first/cover.jpg", cover_, kFileTime);
  audio_ = http::testing::patternBytes(4000);

  alphaAlbum_ = addAlbum(alpha_, "Alpha Album", Date{1999y / June / 1});
  first_ = addAlbum(beta_, "First & Last", Date{2001y / May / 1});
  second_ = addAlbum(beta_, "Second", std::nullopt);
  // As the scan records them: only "First & Last" has a cover.
  const store::AlbumCover cover{
      .ID = first_.ID, .SidecarPath = dir_ / "music/beta/first/cover.jpg", .HasCover = true};
  EXPECT_TRUE(store::Store(pool()).albums.setCovers({}, std::span(&cover, 1)));
  first_.HasCover = true;
  first_.CoverArtPath = cover.SidecarPath;
  int minute = 0;
  for (const auto *album : {&alphaAlbum_, &first_, &second_})
    exec("UPDATE albums SET created_at = '2024-01-01 00:00:00+00'::timestamptz + $2 * "
         "interval '1 minute' WHERE id = $1",
         {album->ID, minute++});

  a1_ = addTrack(alphaAlbum_, "Opening", "Rock", 1, 200000);
  a2_ = addTrack(alphaAlbum_, "Closing", "Rock", 2, 241000);
  f1_ = addTrack(first_, "Start", "Jazz", 1, 180000, nullptr, audio_);
  f2_ = addTrack(first_, "End", "  ", 2, 90000);
  s1_ = addTrack(second_, "Only", "Jazz", std::nullopt, 60000, &gamma_);

  scanner_ = library::New(poolPtr(), logging::Discard(), {dir_ / "scan"});
  api_ = std::make_unique<http::Router>();
  // Files are served from the scratch folder, the seeded ones' and the
  // scanned ones' alike.
  Mount(*api_, poolPtr(), logging::Discard(), {}, secrets(),
        std::make_shared<library::ScanJobs>(scanner_), nullptr, nullptr, nullptr,
        std::make_shared<library::Roots>(std::vector<std::string>{dir_.path().string()}));
}

http::Response ClientsTest::call(const std::string &method, const std::string &endpoint,
                                 const std::string &query, bool anonymous) const {
  std::string q = query;
  if (!anonymous && !hasCredentials(query))
    q = "apiKey=alice-key" + (q.empty() ? "" : "&" + q);
  return serve(*api_, method, "/rest/" + endpoint, q);
}

http::Response ClientsTest::postJSON(const std::string &endpoint, const std::string &query,
                                     std::string body) const {
  return serve(*api_, "POST", "/rest/" + endpoint, "apiKey=alice-key&" + query, std::move(body),
               "application/json");
}

void ClientsTest::expectAnswer(const std::string &endpoint, const std::string &query,
                               const std::string &key, const ordered_json &expected) const {
  const std::string where = endpoint + "?" + query;
  auto json = outcomeOf(get(endpoint, query));
  ASSERT_TRUE(json.ok) << where << ": " << json.code << " " << json.message;
  if (expected.is_null()) {
    EXPECT_EQ(json.body.size(), 5u) << where;
  } else {
    EXPECT_EQ(json.body.size(), 6u) << where;
    EXPECT_EQ(json.body.value(key, ordered_json()).dump(), expected.dump()) << where;
  }

  auto xmlResp = get(endpoint, query.empty() ? "f=xml" : query + "&f=xml");
  ASSERT_TRUE(outcomeOf(xmlResp).ok) << where;
  auto root = wellFormedXML(xmlResp.body);
  if (expected.is_null()) {
    EXPECT_TRUE(root.children.empty()) << where;
    return;
  }
  if (expected.is_array()) {
    ASSERT_EQ(root.children.size(), expected.size()) << where;
    for (std::size_t i = 0; i < expected.size(); ++i) {
      EXPECT_EQ(root.children[i].name, key) << where;
      expectXMLMatches(root.children[i], expected[i], where + " xml " + key);
    }
    return;
  }
  ASSERT_EQ(root.children.size(), 1u) << where;
  EXPECT_EQ(root.children[0].name, key) << where;
  expectXMLMatches(root.children[0], expected, where + " xml " + key);
}

ordered_json ClientsTest::payload(const std::string &endpoint, const std::string &query,
                                  const std::string &key) const {
  auto out = outcomeOf(get(endpoint, query));
  EXPECT_TRUE(out.ok) << endpoint << "?" << query << ": " << out.code << " " << out.message;
  return out.body.value(key, ordered_json());
}

void ClientsTest::expectFailure(const std::string &endpoint, const std::string &query, int code,
                                std::string_view message) const {
  const std::string where = endpoint + "?" + query;
  for (const char *format : {"", "f=xml"}) {
    const std::string q = query.empty() ? format : (*format ? query + "&" + format : query);
    auto out = outcomeOf(get(endpoint, q));
    EXPECT_FALSE(out.ok) << where;
    EXPECT_EQ(out.code, code) << where << " " << format;
    EXPECT_EQ(out.message, message) << where << " " << format;
  }
}

std::string ClientsTest::id(const Uuid &u) {
  return uuidToID(u);
}

ordered_json ClientsTest::songOf(const store::Track &track) const {
  return payload("getSong", "id=" + id(track.ID), "song");
}

store::Artist ClientsTest::addArtist(const std::string &name) {
  return testdb::seedArtist(pool(), {name, name, std::nullopt});
}

store::Album ClientsTest::addAlbum(const store::Artist &artist, const std::string &title,
                                   std::optional<Date> date, std::optional<std::string> cover) {
  return testdb::seedAlbum(pool(), {title, title, artist.ID, date, std::nullopt, std::move(cover)});
}

store::Track ClientsTest::addTrack(const store::Album &album, const std::string &title,
                                   std::optional<std::string> genre,
                                   std::optional<std::int32_t> number, std::int32_t ms,
                                   const store::Artist *artist, const std::string &bytes) {
  store::TrackFields p;
  p.Title = title;
  p.AlbumID = album.ID;
  p.ArtistID = artist ? artist->ID : album.ArtistID;
  p.TrackNumber = number;
  p.DiscNumber = number ? std::optional<std::int32_t>(1) : std::nullopt;
  p.DurationMs = ms;
  p.FileFormat = "mp3";
  p.Genre = std::move(genre);
  if (bytes.empty()) {
    p.FilePath = "/nowhere/" + std::to_string(++tracks_) + ".mp3";
    p.FileSize = 1000;
  } else {
    p.FilePath = dir_ / ("music/beta/first/" + std::to_string(++tracks_) + " " + title + ".mp3");
    p.FileSize = static_cast<std::int64_t>(bytes.size());
    http::testing::writeFileAt(p.FilePath, bytes, kFileTime);
  }
  return testdb::seedTrack(pool(), p);
}

void ClientsTest::exec(const std::string &sql, const db::Args &args) const {
  auto done = pool().Exec({}, sql, args);
  ASSERT_TRUE(done) << sql << ": " << done.error().message();
}

} // namespace tamberlo::subsonic::testing
