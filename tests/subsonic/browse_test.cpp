// The catalogue endpoints against a real database: artist indexes, browsing,
// album lists and search, in JSON (parsed, keys in order) and XML (checked
// well-formed on every call).
#include "subsonic/handlers.h"
#include "subsonic/protocol/envelope.h"
#include "subsonic/protocol/params.h"
#include "support/fakedb.h"
#include "support/seed.h"
#include "support/testdb.h"
#include "testing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iterator>
#include <map>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

namespace tamberlo::subsonic {
namespace {

using namespace std::chrono;
using nlohmann::ordered_json;
using testing::requestWith;
using testing::validJSON;
using testing::wellFormedXML;

using Method = http::Response (Handlers::*)(http::Request &) const;

// ---- pure builders ----

store::Track trackWith(std::int32_t ms, std::string path) {
  store::Track t;
  t.DurationMs = ms;
  t.FilePath = std::move(path);
  t.FileFormat = "mp3";
  return t;
}

TEST(SongRef, DurationRounding) {
  const std::vector<std::pair<std::int32_t, std::int64_t>> cases = {
      {2500, 3}, {2499, 2}, {400, 0}, {500, 1}, {0, 0}, {180000, 180}, {241499, 241}};
  for (auto [ms, secs] : cases)
    EXPECT_EQ(songRef(trackWith(ms, "/a.mp3"), "").Duration, secs) << ms;
}

TEST(SongRef, Suffix) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/music/a/b.FLAC", "flac"}, {"/music/a.b/c", ""},
      {"/music/a/c.", ""},         {"/music/.hidden", "hidden"},
      {"c.tar.GZ", "gz"},          {"noext", ""},
      {"/m/x.Mp3", "mp3"},         {"/m/x.\u00C4\u00D6", "\u00E4\u00F6"}};
  for (const auto &[path, suffix] : cases)
    EXPECT_EQ(songRef(trackWith(1000, path), "").Suffix, suffix) << path;
}

TEST(AlbumRef, YearAndCover) {
  store::Album a;
  a.ID = *Uuid::parse("0123456789abcdef0123456789abcdef");
  EXPECT_EQ(yearFromDate(std::nullopt), 0);
  EXPECT_EQ(yearFromDate(Date{year{1999}, month{12}, day{31}}), 1999);
  // Only an album the scan found a cover for offers one.
  EXPECT_EQ(coverArtID(a), "");
  EXPECT_EQ(albumRef(a, "x", 0, 0).CoverArt, "");
  a.HasCover = true;
  EXPECT_EQ(coverArtID(a), "01234567-89ab-cdef-0123-456789abcdef");
  auto ref = albumRef(a, "x", 0, 0);
  EXPECT_EQ(ref.CoverArt, ref.ID);
  EXPECT_EQ(ref.Year, 0);
  EXPECT_TRUE(ref.Genre.empty());
  EXPECT_EQ(ref.Duration, 0);
}

// ---- against the database ----

using testdb::RecordingDB;

TEST(Statements, ArtistsWithAlbumCountIsNamed) {
  RecordingDB rec;
  EXPECT_FALSE(store::Store(rec).artists.withAlbumCounts({}));
  ASSERT_EQ(rec.sql.size(), 1u);
  EXPECT_TRUE(rec.sql[0].starts_with("-- name: ArtistsWithAlbumCounts :many\n")) << rec.sql[0];
}

template <typename T> T must(Result<T> r, std::string_view what) {
  if (!r)
    throw std::runtime_error(std::string(what) + ": " + r.error().message());
  return std::move(*r);
}

struct TrackOpts {
  std::optional<std::int32_t> track;
  std::optional<std::int32_t> disc;
  std::int32_t ms = 180000;
  std::string path; // unique default when empty
  std::int64_t size = 1000;
  std::string format = "mp3";
  std::optional<std::int32_t> bitrate;
  std::optional<std::string> genre;
  const store::Artist *artist = nullptr; // the album's artist when null
};

class Browse : public testdb::DatabaseTest {
protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    if (HasFatalFailure())
      return;
    handlers_.pool = poolPtr();
  }

  store::Store q() const { return store::Store(pool()); }

  // Appends the tag fields of an album entry (after its year): the first
  // genre, the sort title, one album artist, the genres, the release date.
  static void addAlbumTags(ordered_json &e, const store::Album &al, const store::Artist &by,
                           const std::vector<std::string> &genres = {}) {
    if (!genres.empty())
      e["genre"] = genres.front();
    e["sortName"] = al.SortTitle;
    e["isCompilation"] = false;
    e["displayArtist"] = by.Name;
    e["artists"] = ordered_json::array({{{"id", id(by.ID)}, {"name", by.Name}}});
    e["genres"] = ordered_json::array();
    for (const auto &g : genres)
      e["genres"].push_back({{"name", g}});
    e["releaseTypes"] = ordered_json::array();
    e["recordLabels"] = ordered_json::array();
    if (const auto &d = al.ReleaseDate)
      e["releaseDate"] = {{"year", static_cast<int>(d->year())},
                          {"month", static_cast<unsigned>(d->month())},
                          {"day", static_cast<unsigned>(d->day())}};
  }

  store::Artist addArtist(const std::string &name, std::optional<std::string> sortName = {}) {
    auto a = testdb::seedArtist(pool(), {name, sortName.value_or(name), std::nullopt});
    artistsByID_[a.ID] = a;
    return a;
  }
  store::Album addAlbum(const store::Artist &artist, const std::string &title,
                        std::optional<Date> date = {}) {
    return testdb::seedAlbum(pool(), {title, title, artist.ID, date, std::nullopt, std::nullopt});
  }
  store::Track addTrack(const store::Album &album, const std::string &title, TrackOpts o = {}) {
    if (o.path.empty())
      o.path = "/music/" + std::to_string(++tracks_) + ".mp3";
    return testdb::seedTrack(pool(), {title, album.ID, o.artist ? o.artist->ID : album.ArtistID,
                                      o.track, o.disc, o.ms, o.path, o.size, o.format, o.bitrate,
                                      std::nullopt, o.genre});
  }
  void exec(const std::string &sql, const db::Args &args = {}) {
    must(pool().Exec({}, sql, args), sql);
  }

  http::Response run(Method m, const std::string &query, std::stop_token stop = {}) {
    auto req = requestWith(query);
    req.stop = stop;
    return (handlers_.*m)(req);
  }

  // The "subsonic-response" object of the JSON answer; the XML answer to
  // the same request must be well-formed.
  ordered_json call(Method m, const std::string &query) {
    auto resp = run(m, query);
    EXPECT_EQ(resp.status, 200);
    EXPECT_EQ(resp.headers.get("Content-Type").value_or(""), kContentTypeJSON);
    auto xml = run(m, query.empty() ? "f=xml" : query + "&f=xml");
    EXPECT_EQ(xml.status, 200);
    wellFormedXML(xml.body);
    return validJSON(resp.body)["subsonic-response"];
  }
  // The payload of a successful answer.
  ordered_json ok(Method m, const std::string &query, const std::string &payload) {
    auto r = call(m, query);
    EXPECT_EQ(r["status"], "ok") << r.dump();
    return r[payload];
  }
  testing::XmlElement xml(Method m, const std::string &query) {
    return wellFormedXML(run(m, query.empty() ? "f=xml" : query + "&f=xml").body);
  }
  void expectFailure(Method m, const std::string &query, int code, const std::string &message,
                     std::stop_token stop = {}) {
    auto r = validJSON(run(m, query, stop).body)["subsonic-response"];
    EXPECT_EQ(r["status"], "failed") << query;
    EXPECT_EQ(r["error"], (ordered_json{{"code", code}, {"message", message}})) << query;
    auto root = wellFormedXML(run(m, query.empty() ? "f=xml" : query + "&f=xml", stop).body);
    ASSERT_EQ(root.children.size(), 1u);
    EXPECT_EQ(root.children[0].name, "error");
  }

  static std::string id(const Uuid &u) { return uuidToID(u); }

  Handlers handlers_;
  std::map<Uuid, store::Artist> artistsByID_;
  int tracks_ = 0;
};

const std::string kArticles = "The El La Los Las Le Les";

std::vector<std::string> keys(const ordered_json &object) {
  std::vector<std::string> out;
  for (const auto &[k, v] : object.items())
    out.push_back(k);
  return out;
}

std::vector<std::string> names(const ordered_json &list, const char *key = "name") {
  std::vector<std::string> out;
  for (const auto &e : list)
    out.push_back(e[key]);
  return out;
}

// ---- artist indexes ----

TEST_F(Browse, EmptyLibraryIndexes) {
  EXPECT_EQ(ok(&Handlers::getIndexes, "", "indexes"),
            (ordered_json{{"lastModified", 0},
                          {"ignoredArticles", kArticles},
                          {"index", ordered_json::array()}}));
  EXPECT_EQ(ok(&Handlers::getArtists, "", "artists"),
            (ordered_json{{"ignoredArticles", kArticles}, {"index", ordered_json::array()}}));
  auto root = xml(&Handlers::getIndexes, "");
  ASSERT_EQ(root.children.size(), 1u);
  EXPECT_EQ(root.children[0].name, "indexes");
  EXPECT_TRUE(root.children[0].children.empty());
}

TEST_F(Browse, IndexesListAlbumArtistsInAPersonsOrder) {
  // The test cluster collates by code point, which files every accented name
  // after "Z"; the indexes follow the names' own collation all the same.
  auto ohman = addArtist("\u00D6hman");
  auto year = addArtist("10cc");
  auto olof = addArtist("\u00D3l\u00F6f Arnalds");
  auto abe = addArtist("abe");
  auto zombies = addArtist("The Zombies", "Zombies");
  auto bang = addArtist("!!!");
  auto abd = addArtist("Abd");
  auto oystein = addArtist("\u00D8ystein Sev\u00E5g");
  auto abc = addArtist("\u00E1bc");
  auto bob = addArtist("Bob");
  for (const auto *a : {&ohman, &year, &olof, &abe, &zombies, &bang, &abd, &oystein, &abc})
    addAlbum(*a, "Album");
  auto bobs = addAlbum(bob, "One");
  addAlbum(bob, "Two");
  // Credited only on a track, or on nothing: not listed.
  auto guest = addArtist("Aaron Guest");
  addTrack(bobs, "Duet", {.artist = &guest});
  addArtist("Nameless", "");
  exec("UPDATE artists SET updated_at = '2020-01-01 00:00:00+00'");
  exec("UPDATE artists SET updated_at = '2024-03-09 17:05:00.123956+00' WHERE id = $1", {olof.ID});
  // An artist the indexes leave out does not date them.
  exec("UPDATE artists SET updated_at = '2025-01-01 00:00:00+00' WHERE id = $1", {guest.ID});

  // The ID3 entries of getArtists add the sort name.
  bool id3 = false;
  auto ref = [&id3](const store::Artist &a, int albums = 1) {
    ordered_json r{{"id", id(a.ID)}, {"name", a.Name}, {"albumCount", albums}};
    if (id3)
      r["sortName"] = a.SortName;
    return r;
  };
  using A = ordered_json;
  auto indexOf = [&](bool withTags) {
    id3 = withTags;
    return A::array({
        {{"name", "#"}, {"artist", A::array({ref(bang), ref(year)})}},
        {{"name", "A"}, {"artist", A::array({ref(abc), ref(abd), ref(abe)})}},
        {{"name", "B"}, {"artist", A::array({ref(bob, 2)})}},
        {{"name", "O"}, {"artist", A::array({ref(ohman), ref(olof), ref(oystein)})}},
        {{"name", "Z"}, {"artist", A::array({ref(zombies)})}},
    });
  };
  const auto index = indexOf(false);
  const auto lastModified = duration_cast<milliseconds>(
      (sys_days{2024y / March / 9} + 17h + 5min + 123ms).time_since_epoch());

  auto indexes = ok(&Handlers::getIndexes, "", "indexes");
  EXPECT_EQ(keys(indexes), (std::vector<std::string>{"lastModified", "ignoredArticles", "index"}));
  EXPECT_EQ(indexes["lastModified"], lastModified.count());
  EXPECT_EQ(indexes["ignoredArticles"], kArticles);
  EXPECT_EQ(indexes["index"].dump(), index.dump());

  auto artists = ok(&Handlers::getArtists, "", "artists");
  EXPECT_EQ(keys(artists), (std::vector<std::string>{"ignoredArticles", "index"}));
  EXPECT_EQ(artists["index"].dump(), indexOf(true).dump());

  auto root = xml(&Handlers::getArtists, "");
  const auto &groups = root.children.at(0).children;
  ASSERT_EQ(groups.size(), 5u);
  EXPECT_EQ(groups[3].name, "index");
  EXPECT_EQ(*groups[3].attribute("name"), "O");
  ASSERT_EQ(groups[3].children.size(), 3u);
  EXPECT_EQ(groups[3].children[1].attributes,
            (decltype(groups[3].children[1].attributes){{"id", id(olof.ID)},
                                                        {"name", "\u00D3l\u00F6f Arnalds"},
                                                        {"albumCount", "1"},
                                                        {"sortName", "\u00D3l\u00F6f Arnalds"}}));

  // The top folder holds the same artists in the same order.
  std::vector<std::string> listed;
  for (const auto &group : index)
    for (const auto &a : group["artist"])
      listed.push_back(a["name"]);
  EXPECT_EQ(names(ok(&Handlers::getMusicDirectory, "id=1", "directory")["child"], "title"), listed);

  // The artist credited only on a track is reached through its song, its
  // own page (no albums) and search.
  auto page = ok(&Handlers::getArtist, "id=" + id(guest.ID), "artist");
  EXPECT_EQ(page["albumCount"], 0);
  EXPECT_EQ(page["album"], ordered_json::array());
  EXPECT_EQ(names(ok(&Handlers::search3, "query=guest", "searchResult3")["artist"]),
            std::vector<std::string>{"Aaron Guest"});
  auto song = ok(&Handlers::search3, "query=duet", "searchResult3")["song"];
  ASSERT_EQ(song.size(), 1u);
  EXPECT_EQ(song[0]["artistId"], id(guest.ID));
}

// ---- browsing ----

TEST_F(Browse, AlbumFieldByField) {
  auto artist = addArtist("Artist & Co");
  auto album = addAlbum(artist, "Album", Date{year{2021}, month{6}, day{15}});
  // Its cover found by a scan: the album and its songs offer it.
  exec("UPDATE albums SET created_at = '2024-03-09 17:05:00.9+00', has_cover = true");
  auto one = addTrack(album, "One",
                      {.track = 1,
                       .disc = 1,
                       .ms = 2500,
                       .path = "/music/a.b/One.FLAC",
                       .size = 1234,
                       .format = "flac",
                       .bitrate = 320,
                       .genre = "Rock"});
  auto two = addTrack(album, "Two", {.ms = 2499, .path = "/music/dir.x/Two", .size = 10});
  auto three = addTrack(
      album, "Three", {.track = 3, .disc = 1, .ms = 400, .path = "/m/Three.Mp3", .format = "MP3"});
  const auto albumID = id(album.ID), artistID = id(artist.ID);
  auto song = [&](const store::Track &t) {
    return ordered_json{{"id", id(t.ID)},    {"parent", albumID},     {"title", t.Title},
                        {"album", "Album"},  {"artist", artist.Name}, {"artistId", artistID},
                        {"albumId", albumID}};
  };
  auto s1 = song(one), s2 = song(two), s3 = song(three);
  s1.update(ordered_json{{"track", 1},
                         {"discNumber", 1},
                         {"genre", "Rock"},
                         {"coverArt", albumID},
                         {"size", 1234},
                         {"contentType", "audio/flac"},
                         {"suffix", "flac"},
                         {"duration", 3},
                         {"bitRate", 320},
                         {"isDir", false},
                         {"type", "music"}});
  s3.update(ordered_json{{"track", 3},
                         {"discNumber", 1},
                         {"coverArt", albumID},
                         {"size", 1000},
                         {"contentType", "audio/mpeg"},
                         {"suffix", "mp3"},
                         {"isDir", false},
                         {"type", "music"}});
  s2.update(ordered_json{{"coverArt", albumID},
                         {"size", 10},
                         {"contentType", "audio/mpeg"},
                         {"duration", 2},
                         {"isDir", false},
                         {"type", "music"}});
  // The tags of songs: one artist, the album's, and the genres they have.
  const ordered_json named = {{"id", artistID}, {"name", artist.Name}};
  for (auto *s : {&s1, &s3, &s2})
    s->update(ordered_json{
        {"displayArtist", artist.Name},
        {"displayAlbumArtist", artist.Name},
        {"isrc", ordered_json::array()},
        {"genres", s == &s1 ? ordered_json::array({{{"name", "Rock"}}}) : ordered_json::array()},
        {"artists", ordered_json::array({named})},
        {"albumArtists", ordered_json::array({named})},
        {"replayGain", ordered_json::object()}});
  // Tracks come by disc, then track number, unnumbered last; the album
  // duration is the sum of the rounded song durations (3 + 0 + 2).
  const ordered_json expected = {{"id", albumID},
                                 {"name", "Album"},
                                 {"artist", "Artist & Co"},
                                 {"artistId", artistID},
                                 {"coverArt", albumID},
                                 {"songCount", 3},
                                 {"duration", 5},
                                 {"created", "2024-03-09T17:05:00Z"},
                                 {"year", 2021},
                                 {"genre", "Rock"},
                                 {"sortName", "Album"},
                                 {"isCompilation", false},
                                 {"displayArtist", "Artist & Co"},
                                 {"artists", ordered_json::array({named})},
                                 {"genres", ordered_json::array({{{"name", "Rock"}}})},
                                 {"releaseTypes", ordered_json::array()},
                                 {"recordLabels", ordered_json::array()},
                                 {"releaseDate", {{"year", 2021}, {"month", 6}, {"day", 15}}},
                                 {"discTitles", ordered_json::array()},
                                 {"song", ordered_json::array({s1, s3, s2})}};
  EXPECT_EQ(ok(&Handlers::getAlbum, "id=" + albumID, "album").dump(), expected.dump());
  EXPECT_EQ(ok(&Handlers::getSong, "id=" + id(one.ID), "song").dump(), s1.dump());
  EXPECT_EQ(ok(&Handlers::getSong, "id=" + id(two.ID), "song").dump(), s2.dump());

  // XML carries the same fields as attributes, the songs as children.
  auto root = xml(&Handlers::getAlbum, "id=" + albumID);
  const auto &a = root.children.at(0);
  EXPECT_EQ(*a.attribute("artist"), "Artist & Co");
  EXPECT_EQ(*a.attribute("duration"), "5");
  std::vector<const testing::XmlElement *> songs;
  for (const auto &c : a.children)
    if (c.name == "song")
      songs.push_back(&c);
  ASSERT_EQ(songs.size(), 3u);
  EXPECT_EQ(songs[2]->attribute("suffix"), nullptr);
  EXPECT_EQ(*songs[2]->attribute("isDir"), "false");
}

TEST_F(Browse, AlbumWithoutTracksOrDate) {
  auto artist = addArtist("Solo");
  auto album = addAlbum(artist, "Empty");
  auto got = ok(&Handlers::getAlbum, "id=" + id(album.ID), "album");
  EXPECT_EQ(got["songCount"], 0);
  EXPECT_EQ(got["duration"], 0);
  EXPECT_EQ(got["song"], ordered_json::array());
  EXPECT_FALSE(got.contains("year"));
  EXPECT_FALSE(got.contains("genre"));
}

TEST_F(Browse, ArtistWithAlbums) {
  auto artist = addArtist("Band");
  auto other = addArtist("Other");
  auto y2001 = addAlbum(artist, "Second", Date{year{2001}, month{1}, day{1}});
  auto y1999 = addAlbum(artist, "First", Date{year{1999}, month{5}, day{2}});
  auto zeta = addAlbum(artist, "Zeta");
  auto alpha = addAlbum(artist, "Alpha");
  addAlbum(other, "Not Theirs");
  exec("UPDATE albums SET created_at = '2023-01-02 03:04:05+00'");
  addTrack(y1999, "a");
  addTrack(y1999, "b");
  addTrack(zeta, "c", {.artist = &other}); // counted by album, whoever plays
  // Only the albums a scan found a cover for offer one.
  exec("UPDATE albums SET has_cover = true WHERE id = $1 OR id = $2", {y1999.ID, zeta.ID});
  auto entry = [&](const store::Album &al, int songs, int yr) {
    ordered_json e{
        {"id", id(al.ID)}, {"name", al.Title}, {"artist", "Band"}, {"artistId", id(artist.ID)}};
    if (al.ID == y1999.ID || al.ID == zeta.ID)
      e["coverArt"] = id(al.ID);
    e["songCount"] = songs;
    e["duration"] = songs * 180;
    e["created"] = "2023-01-02T03:04:05Z";
    if (yr)
      e["year"] = yr;
    addAlbumTags(e, al, artist);
    return e;
  };
  // Dated albums oldest first, then undated ones by sort title; each with
  // its song count and duration, also when they are 0.
  const ordered_json expected = {
      {"id", id(artist.ID)},
      {"name", "Band"},
      {"albumCount", 4},
      {"sortName", "Band"},
      {"album", ordered_json::array({entry(y1999, 2, 1999), entry(y2001, 0, 2001),
                                     entry(alpha, 0, 0), entry(zeta, 1, 0)})}};
  EXPECT_EQ(ok(&Handlers::getArtist, "id=" + id(artist.ID), "artist").dump(), expected.dump());

  auto lonely = addArtist("Lonely");
  EXPECT_EQ(ok(&Handlers::getArtist, "id=" + id(lonely.ID), "artist").dump(),
            (ordered_json{{"id", id(lonely.ID)},
                          {"name", "Lonely"},
                          {"albumCount", 0},
                          {"sortName", "Lonely"},
                          {"album", ordered_json::array()}})
                .dump());
}

TEST_F(Browse, IdentifiersAndNotFound) {
  auto artist = addArtist("Ident");
  auto album = addAlbum(artist, "Ident Album");
  auto track = addTrack(album, "Ident Song");
  const std::vector<std::tuple<Method, std::string, std::string, std::string>> endpoints = {
      {&Handlers::getArtist, id(artist.ID), "artist", "Artist not found"},
      {&Handlers::getAlbum, id(album.ID), "album", "Album not found"},
      {&Handlers::getSong, id(track.ID), "song", "Song not found"},
  };
  for (const auto &[m, canonical, payload, notFound] : endpoints) {
    std::string upper = canonical, bare, otherSeparators = canonical;
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    std::copy_if(canonical.begin(), canonical.end(), std::back_inserter(bare),
                 [](char c) { return c != '-'; });
    std::replace(otherSeparators.begin(), otherSeparators.end(), '-', 'x');
    for (const auto &form : {canonical, upper, bare, otherSeparators})
      EXPECT_EQ(ok(m, "id=" + form, payload)["id"], canonical) << form;

    expectFailure(m, "", 10, "Missing required parameter: id");
    expectFailure(m, "id=", 10, "Missing required parameter: id");
    for (const auto &bad :
         {std::string("nonsense"), canonical.substr(1), canonical + "0", bare.substr(1) + "g",
          std::string("00000000-0000-0000-0000-000000000000")})
      expectFailure(m, "id=" + bad, 70, notFound);
  }
}

// Store failures map to their own code-0 messages; a failed song count only
// loses the count and the duration (both 0).
TEST_F(Browse, StoreFailures) {
  auto artist = addArtist("Fail Artist");
  auto album = addAlbum(artist, "Fail Album");
  auto track = addTrack(album, "Fail Song");
  const auto artistQ = "id=" + id(artist.ID), albumQ = "id=" + id(album.ID),
             songQ = "id=" + id(track.ID);
  struct Case {
    std::string table; // renamed away while the request runs
    Method m;
    std::string query;
    std::string message; // empty: the answer is "ok"
  };
  const std::vector<Case> cases = {
      {"artists", &Handlers::getIndexes, "", "Failed to load artists"},
      {"albums", &Handlers::getIndexes, "", "Failed to load artists"},
      {"albums", &Handlers::getArtists, "", "Failed to load artists"},
      {"artists", &Handlers::getArtist, artistQ, "Failed to load artist"},
      {"albums", &Handlers::getArtist, artistQ, "Failed to load albums"},
      {"tracks", &Handlers::getArtist, artistQ, ""},
      {"albums", &Handlers::getAlbum, albumQ, "Failed to load album"},
      {"artists", &Handlers::getAlbum, albumQ, "Failed to load album artist"},
      {"tracks", &Handlers::getAlbum, albumQ, "Failed to load tracks"},
      {"tracks", &Handlers::getSong, songQ, "Failed to load song"},
      {"albums", &Handlers::getSong, songQ, "Failed to load song album"},
      {"artists", &Handlers::getSong, songQ, "Failed to load song artist"},
      {"albums", &Handlers::getAlbumList2, "type=newest", "Failed to list albums"},
      {"artists", &Handlers::getAlbumList2, "type=newest", "Failed to resolve albums"},
      {"tracks", &Handlers::getAlbumList2, "type=newest", ""},
      {"artists", &Handlers::search3, "query=fail", "Artist search failed"},
      {"albums", &Handlers::search3, "query=fail", "Artist search failed"},
      {"albums", &Handlers::search3, "query=fail&artistCount=0", "Album search failed"},
      {"artists", &Handlers::search3, "query=fail&artistCount=0", "Album search failed"},
      {"tracks", &Handlers::search3, "query=fail&artistCount=0&songCount=0", ""},
      {"tracks", &Handlers::search3, "query=fail&artistCount=0&albumCount=0", "Song search failed"},
      {"albums", &Handlers::search3, "query=fail&artistCount=0&albumCount=0", "Song search failed"},
      {"artists", &Handlers::search3, "query=fail&artistCount=0&albumCount=0",
       "Song search failed"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.table + " gone, " + c.query);
    exec("ALTER TABLE " + c.table + " RENAME TO gone");
    if (c.message.empty()) {
      auto r = call(c.m, c.query);
      EXPECT_EQ(r["status"], "ok");
      auto dump = r.dump();
      EXPECT_NE(dump.find(R"("songCount":0,"duration":0,)"), std::string::npos) << dump;
    } else {
      expectFailure(c.m, c.query, 0, c.message);
    }
    exec("ALTER TABLE gone RENAME TO " + c.table);
  }

  // The request's stop token reaches the store.
  std::stop_source stopped;
  stopped.request_stop();
  expectFailure(&Handlers::getIndexes, "", 0, "Failed to load artists", stopped.get_token());
  expectFailure(&Handlers::getAlbum, albumQ, 0, "Failed to load album", stopped.get_token());
  expectFailure(&Handlers::search3, "query=x", 0, "Artist search failed", stopped.get_token());
}

// Rows whose album or artist is gone (the foreign keys dropped to allow it)
// fail like any store error, not as "not found".
TEST_F(Browse, MissingRelatedRows) {
  exec("ALTER TABLE albums DROP CONSTRAINT albums_artist_id_fkey");
  exec("ALTER TABLE tracks DROP CONSTRAINT tracks_album_id_fkey");
  exec("ALTER TABLE tracks DROP CONSTRAINT tracks_artist_id_fkey");
  exec("ALTER TABLE album_artists DROP CONSTRAINT album_artists_artist_id_fkey");
  exec("ALTER TABLE track_artists DROP CONSTRAINT track_artists_artist_id_fkey");
  auto artist = addArtist("Here");
  auto album = addAlbum(artist, "Here Album");
  store::Artist ghost;
  ghost.ID = *Uuid::parse("11111111-2222-3333-4444-555555555555");
  store::Album ghostAlbum;
  ghostAlbum.ID = *Uuid::parse("66666666-2222-3333-4444-555555555555");
  ghostAlbum.ArtistID = artist.ID;
  auto orphanAlbum = addAlbum(ghost, "Orphan Album");
  auto noArtist = addTrack(album, "Orphan By Artist", {.artist = &ghost});
  auto noAlbum = addTrack(ghostAlbum, "Orphan By Album");

  expectFailure(&Handlers::getAlbum, "id=" + id(orphanAlbum.ID), 0, "Failed to load album artist");
  expectFailure(&Handlers::getSong, "id=" + id(noAlbum.ID), 0, "Failed to load song album");
  expectFailure(&Handlers::getSong, "id=" + id(noArtist.ID), 0, "Failed to load song artist");
  expectFailure(&Handlers::getAlbumList2, "type=alphabeticalByName", 0, "Failed to resolve albums");
  expectFailure(&Handlers::search3, "query=Orphan%20By%20Artist", 0, "Song search failed");
  expectFailure(&Handlers::search3, "query=Orphan%20By%20Album", 0, "Song search failed");
  expectFailure(&Handlers::search3, "query=Orphan%20Album&artistCount=0", 0, "Album search failed");
  // Songs by "Here" include the orphan: only the albums are asked for.
  EXPECT_EQ(ok(&Handlers::search3, "query=Here&songCount=0", "searchResult3")["album"].size(), 1u);
}

// ---- album lists ----

class AlbumLists : public Browse {
protected:
  void SetUp() override {
    Browse::SetUp();
    if (HasFatalFailure())
      return;
    // Artists sort Alpha < Beta < Gamma; album sort titles are the titles.
    auto gamma = addArtist("Gamma"), alpha = addArtist("Alpha"), beta = addArtist("Beta");
    const std::vector<std::pair<const store::Artist *, std::string>> layout = {
        {&gamma, "A1"}, {&alpha, "K1"}, {&beta, "C1"},  {&alpha, "B1"},
        {&gamma, "J1"}, {&beta, "D1"},  {&alpha, "L1"}, {&gamma, "E1"},
        {&beta, "I1"},  {&alpha, "F1"}, {&gamma, "H1"}, {&beta, "G1"}};
    int minute = 0;
    for (const auto &[artist, title] : layout) {
      auto album = addAlbum(*artist, title);
      albums_.push_back(album);
      // Created a minute apart, in the order above.
      exec("UPDATE albums SET created_at = '2024-01-01 00:00:00+00'::timestamptz + $2 * "
           "interval '1 minute' WHERE id = $1",
           {album.ID, minute++});
    }
    // Jazz on K1 (twice), C1 and H1; "jazz" in lower case on L1.
    addTrack(albums_[1], "k-1", {.genre = "Jazz"});
    addTrack(albums_[1], "k-2", {.genre = "Jazz"});
    addTrack(albums_[2], "c-1", {.genre = "Jazz"});
    addTrack(albums_[10], "h-1", {.genre = "Jazz"});
    addTrack(albums_[6], "l-1", {.genre = "jazz"});
  }
  std::vector<std::string> list(const std::string &query) {
    return names(ok(&Handlers::getAlbumList2, query, "albumList2")["album"]);
  }
  std::vector<store::Album> albums_;
};

TEST_F(AlbumLists, Types) {
  std::vector<store::Album> jazz = {albums_[1], albums_[2], albums_[10]};
  std::sort(jazz.begin(), jazz.end(), [](auto &a, auto &b) { return id(a.ID) < id(b.ID); });
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"type=newest&size=5", {"G1", "H1", "F1", "I1", "E1"}},
      {"type=alphabeticalByName&size=5", {"A1", "B1", "C1", "D1", "E1"}},
      {"type=alphabeticalByArtist&size=500",
       {"B1", "F1", "K1", "L1", "C1", "D1", "G1", "I1", "A1", "E1", "H1", "J1"}},
      {"type=byGenre&genre=Jazz", {jazz[0].Title, jazz[1].Title, jazz[2].Title}},
      {"type=byGenre&genre=JAZZ", {}},
      {"type=recent", {}},
      {"type=frequent&size=5&offset=3", {}},
  };
  for (const auto &[query, expected] : cases)
    EXPECT_EQ(list(query), expected) << query;

  auto random = list("type=random&size=500&offset=7"); // offset not used
  std::sort(random.begin(), random.end());
  EXPECT_EQ(random.size(), 12u);
  EXPECT_EQ(random.front(), "A1");
  EXPECT_EQ(list("type=random&size=3").size(), 3u);

  // An entry names its artist and counts its songs.
  auto entries = ok(&Handlers::getAlbumList2, "type=byGenre&genre=Jazz", "albumList2");
  auto k1 = std::find_if(entries["album"].begin(), entries["album"].end(),
                         [](auto &e) { return e["name"] == "K1"; });
  ASSERT_NE(k1, entries["album"].end());
  ordered_json wantK1{{"id", id(albums_[1].ID)},
                      {"name", "K1"},
                      {"artist", "Alpha"},
                      {"artistId", id(albums_[1].ArtistID)},
                      {"songCount", 2},
                      {"duration", 360},
                      {"created", "2024-01-01T00:01:00Z"}};
  addAlbumTags(wantK1, albums_[1], artistsByID_.at(albums_[1].ArtistID), {"Jazz"});
  EXPECT_EQ(k1->dump(), wantK1.dump());
  EXPECT_EQ(ok(&Handlers::getAlbumList2, "type=recent", "albumList2").dump(), R"({"album":[]})");
}

// On the test cluster's code point order "Ágætis byrjun" would come after
// "Tide Tables"; the lists follow the names' collation instead.
TEST_F(Browse, AlbumListsInAPersonsOrder) {
  auto tencc = addArtist("10cc");
  auto olof = addArtist("\u00D3l\u00F6f Arnalds");
  auto oystein = addArtist("\u00D8ystein Sev\u00E5g");
  auto sigur = addArtist("Sigur R\u00F3s");
  auto zombies = addArtist("The Zombies", "Zombies");
  for (const auto &[artist, title] :
       std::vector<std::pair<store::Artist *, std::string>>{{&zombies, "Odessey and Oracle"},
                                                            {&oystein, "Tide Tables"},
                                                            {&sigur, "\u00C1g\u00E6tis byrjun"},
                                                            {&tencc, "abe"},
                                                            {&zombies, "Abd"},
                                                            {&olof, "\u00D8de"},
                                                            {&oystein, "\u00E1bc"},
                                                            {&tencc, "10 Songs"}})
    addAlbum(*artist, title);
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"type=alphabeticalByName&size=500",
       {"10 Songs", "\u00E1bc", "Abd", "abe", "\u00C1g\u00E6tis byrjun", "\u00D8de",
        "Odessey and Oracle", "Tide Tables"}},
      {"type=alphabeticalByName&size=3&offset=3", {"abe", "\u00C1g\u00E6tis byrjun", "\u00D8de"}},
      // By artist (10cc, Ólöf, Øystein, Sigur Rós, Zombies), then title.
      {"type=alphabeticalByArtist&size=500",
       {"10 Songs", "abe", "\u00D8de", "\u00E1bc", "Tide Tables", "\u00C1g\u00E6tis byrjun", "Abd",
        "Odessey and Oracle"}},
  };
  for (const auto &[query, expected] : cases)
    EXPECT_EQ(names(ok(&Handlers::getAlbumList2, query, "albumList2")["album"]), expected) << query;
}

TEST_F(AlbumLists, Paging) {
  const std::vector<std::pair<std::string, std::size_t>> counts = {
      {"", 10},
      {"&size=0", 1},
      {"&size=-3", 1},
      {"&size=abc", 10},
      {"&size=%2011%20", 11},
      {"&size=1000", 12},
      {"&size=5&offset=10", 2},
  };
  for (const auto &[extra, n] : counts)
    EXPECT_EQ(list("type=alphabeticalByName" + extra).size(), n) << extra;
  EXPECT_EQ(list("type=alphabeticalByName&size=3&offset=2"),
            (std::vector<std::string>{"C1", "D1", "E1"}));
  EXPECT_EQ(list("type=alphabeticalByName&offset=-5"), list("type=alphabeticalByName&offset=0"));
  EXPECT_EQ(list("type=newest&offset=abc&size=1"), std::vector<std::string>{"G1"});
}

TEST_F(AlbumLists, SizeAtMost500) {
  exec("INSERT INTO albums (title, sort_title, artist_id) "
       "SELECT 'bulk ' || n, 'bulk ' || n, $1 FROM generate_series(1, 495) AS n",
       {albums_[0].ArtistID});
  EXPECT_EQ(list("type=alphabeticalByName&size=1000").size(), 500u);
  EXPECT_EQ(list("type=newest&size=500&offset=500").size(), 7u);
}

TEST_F(AlbumLists, Failures) {
  const auto m = &Handlers::getAlbumList2;
  expectFailure(m, "", 10, "Missing required parameter: type");
  expectFailure(m, "type=", 10, "Missing required parameter: type");
  expectFailure(m, "type=byGenre", 10, "Missing required parameter: genre");
  expectFailure(m, "type=byGenre&genre=", 10, "Missing required parameter: genre");
  for (std::string type : {"Newest", "NEWEST", "Starred", "highestRated", "byyear",
                           "alphabeticalbyname", "newest ", "a&b<c>"})
    expectFailure(m, "type=" + testing::queryEscape(type), 0, "Invalid list type: " + type);
}

// ---- search ----

class Search : public Browse {
protected:
  void SetUp() override {
    Browse::SetUp();
    if (HasFatalFailure())
      return;
    // 25 of each kind match "common"; one of each does not.
    for (int i = 0; i < 25; ++i) {
      char n[8];
      std::snprintf(n, sizeof n, "%02d", i);
      auto artist = addArtist(std::string("Common Artist ") + n);
      auto album = addAlbum(artist, std::string("Common Album ") + n);
      addTrack(album, std::string("Common Song ") + n);
      if (i == 3) {
        addAlbum(artist, "Second Album");
        addTrack(album, "Another");
      }
    }
    auto other = addArtist("Other");
    addTrack(addAlbum(other, "Other Album"), "Other Song");
  }
  ordered_json search(const std::string &query) {
    return ok(&Handlers::search3, query, "searchResult3");
  }
  static std::vector<std::size_t> sizes(const ordered_json &r) {
    EXPECT_EQ(keys(r), (std::vector<std::string>{"artist", "album", "song"}));
    return {r["artist"].size(), r["album"].size(), r["song"].size()};
  }
};

TEST_F(Search, CountsOffsetsAndDefaults) {
  using S = std::vector<std::size_t>;
  const std::vector<std::pair<std::string, S>> cases = {
      {"query=common", {20, 20, 20}},
      {"query=COMMON", {20, 20, 20}},
      {"query=common&artistCount=0&albumCount=0", {0, 0, 20}},
      {"query=common&artistCount=5&artistOffset=22", {3, 20, 20}},
      // "Second Album" and "Another" are found by their artist's name.
      {"query=common&albumCount=1000&songCount=-4", {20, 26, 0}},
      {"query=common&songCount=x&songOffset=24", {20, 20, 2}},
      {"query=common&albumOffset=30", {20, 0, 20}},
      {"query=%22%22", {20, 20, 20}},   // two double quotes: everything
      {"query=%22%22%22", {0, 0, 0}},   // a quote alone is no word: nothing
      {"query=%25", {20, 20, 20}},      // "%" is a wildcard
      {"query=Artist%2003", {1, 2, 2}}, // the artist, its albums and songs
      {"query=nothing", {0, 0, 0}},
  };
  for (const auto &[query, expected] : cases)
    EXPECT_EQ(sizes(search(query)), expected) << query;

  auto root = xml(&Handlers::search3, "query=nothing");
  ASSERT_EQ(root.children.size(), 1u);
  EXPECT_EQ(root.children[0].name, "searchResult3");
  EXPECT_TRUE(root.children[0].children.empty());
}

TEST_F(Search, Entries) {
  auto r = search("query=03");
  // The names holding "03" first, then what its artist's name brings.
  ASSERT_EQ(sizes(r), (std::vector<std::size_t>{1, 2, 2}));
  const auto &artist = r["artist"][0];
  EXPECT_EQ(keys(artist), (std::vector<std::string>{"id", "name", "albumCount", "sortName"}));
  EXPECT_EQ(artist["name"], "Common Artist 03");
  EXPECT_EQ(artist["albumCount"], 2);
  const auto &album = r["album"][0];
  EXPECT_EQ(album["name"], "Common Album 03");
  EXPECT_EQ(album["artist"], "Common Artist 03");
  EXPECT_EQ(album["artistId"], artist["id"]);
  EXPECT_EQ(album["songCount"], 2);
  const auto &song = r["song"][0];
  EXPECT_EQ(song["title"], "Common Song 03");
  EXPECT_EQ(song["album"], "Common Album 03");
  EXPECT_EQ(song["artist"], "Common Artist 03");
  EXPECT_EQ(song["albumId"], album["id"]);

  // Artists by sort name, songs by title.
  EXPECT_EQ(names(search("query=common&artistCount=3")["artist"]),
            (std::vector<std::string>{"Common Artist 00", "Common Artist 01", "Common Artist 02"}));
  EXPECT_EQ(names(search("query=song&songOffset=24")["song"], "title"),
            (std::vector<std::string>{"Common Song 24", "Other Song"}));
  // An artist without albums counts none.
  addArtist("Common Loner");
  auto loner = search("query=loner")["artist"];
  ASSERT_EQ(loner.size(), 1u);
  EXPECT_EQ(loner[0].value("albumCount", -1), 0);
}

// Within a rank, and when the query asks for everything, answers follow the
// names' collation rather than the test cluster's code point order.
TEST_F(Browse, SearchInAPersonsOrder) {
  for (const std::string name :
       {"Zed Glow", "\u00C1g\u00E6tis Glow", "Glow", "abe Glow", "\u00D6hman Glow"}) {
    auto artist = addArtist(name);
    addTrack(addAlbum(artist, name), name);
  }
  const std::vector<std::string> ranked = {"Glow", "abe Glow", "\u00C1g\u00E6tis Glow",
                                           "\u00D6hman Glow", "Zed Glow"};
  const std::vector<std::string> all = {"abe Glow", "\u00C1g\u00E6tis Glow", "Glow",
                                        "\u00D6hman Glow", "Zed Glow"};
  for (const auto &[query, want] : std::vector<std::pair<std::string, std::vector<std::string>>>{
           {"query=glow", ranked}, {"query=", all}, {"query=%22%22", all}}) {
    SCOPED_TRACE(query);
    auto r = ok(&Handlers::search3, query, "searchResult3");
    EXPECT_EQ(names(r["artist"]), want);
    EXPECT_EQ(names(r["album"]), want);
    EXPECT_EQ(names(r["song"], "title"), want);
  }
}

TEST_F(Search, Failures) {
  // No query, or an empty one, pages through everything.
  EXPECT_EQ(sizes(search("")), (std::vector<std::size_t>{20, 20, 20}));
  EXPECT_EQ(sizes(search("query=&songCount=500")), (std::vector<std::size_t>{20, 20, 27}));
  // A negative offset counts as none.
  EXPECT_EQ(search("query=common&artistOffset=-1&albumOffset=-1&songOffset=-1").dump(),
            search("query=common").dump());
  EXPECT_EQ(sizes(search("query=common&artistCount=0&artistOffset=-1")),
            (std::vector<std::size_t>{0, 20, 20}));
}

} // namespace
} // namespace tamberlo::subsonic
