// The tags the scanner stores, as songs, albums and artists show them in
// JSON and XML, and the genre endpoints over tracks with several genres.
#include "clients_fixture.h"

#include "library/audio_fixture.h"
#include "support/seed.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

namespace tamberlo::subsonic::testing {
namespace {

Date ymd(int y, unsigned m, unsigned d) {
  return Date{std::chrono::year(y), std::chrono::month(m), std::chrono::day(d)};
}

class TagFields : public ClientsTest {
protected:
  void SetUp() override {
    ClientsTest::SetUp();
    if (HasFatalFailure())
      return;
    ann_ = testdb::seedArtist(pool(), {"The Ann", "Ann, The", "mb-ann"});
    bob_ = testdb::seedArtist(pool(), {"Bob", "Bob", std::nullopt});
    rich_ = testdb::seedAlbum(pool(), {.Title = "Rich",
                                       .SortTitle = "Rich, The",
                                       .ArtistID = ann_.ID,
                                       .ReleaseDate = ymd(2003, 4, 5),
                                       .Mbid = "mb-rich",
                                       .ArtistDisplay = "The Ann & Bob",
                                       .Compilation = true,
                                       .OriginalDate = ymd(1999, 12, 31),
                                       .ReleaseTypes = {"album", "live"},
                                       .RecordLabels = {"Lab One", "Lab Two"},
                                       .ArtistIDs = {ann_.ID, bob_.ID}});
    full_ = testdb::seedTrack(pool(), {.Title = "Full",
                                       .AlbumID = rich_.ID,
                                       .ArtistID = bob_.ID,
                                       .TrackNumber = 3,
                                       .DiscNumber = 2,
                                       .DurationMs = 61'400,
                                       .FilePath = "/rich/full.flac",
                                       .FileSize = 123'456,
                                       .FileFormat = "flac",
                                       .Bitrate = 912,
                                       .Mbid = "mb-rec",
                                       .ArtistDisplay = "Bob feat. The Ann",
                                       .SortTitle = "Full, The",
                                       .DiscTotal = 2,
                                       .DiscSubtitle = "Encore",
                                       .Isrc = "USRC17607839",
                                       .Bpm = 128,
                                       .Comment = "a <note>",
                                       .ReplayGainTrackGain = -6.5,
                                       .ReplayGainTrackPeak = 0.98,
                                       .ReplayGainAlbumGain = 0.0,
                                       .SampleRate = 96'000,
                                       .BitDepth = 24,
                                       .Channels = 2,
                                       .ArtistIDs = {bob_.ID, ann_.ID},
                                       .Genres = {"Rock", "Jazz"}});
    plain_ = testdb::seedTrack(pool(), {.Title = "Plain",
                                        .AlbumID = rich_.ID,
                                        .ArtistID = ann_.ID,
                                        .TrackNumber = 1,
                                        .DiscNumber = 1,
                                        .DurationMs = 1000,
                                        .FilePath = "/rich/plain.mp3",
                                        .FileSize = 10,
                                        .FileFormat = "mp3",
                                        .Genres = {"Rock"}});
    // As a scan records a picture Full embeds: the album and its songs
    // offer it.
    const store::AlbumCover cover{.ID = rich_.ID, .HasCover = true};
    EXPECT_TRUE(store::Store(pool()).albums.setCovers({}, std::span(&cover, 1)));
  }

  ordered_json named(const store::Artist &a) const { return {{"id", id(a.ID)}, {"name", a.Name}}; }

  store::Artist ann_, bob_;
  store::Album rich_;
  store::Track full_, plain_;
};

TEST_F(TagFields, SongCarriesEveryTag) {
  const ordered_json song = {
      {"id", id(full_.ID)},
      {"parent", id(rich_.ID)},
      {"title", "Full"},
      {"album", "Rich"},
      {"artist", "Bob feat. The Ann"},
      {"artistId", id(bob_.ID)},
      {"albumId", id(rich_.ID)},
      {"track", 3},
      {"discNumber", 2},
      {"genre", "Rock"},
      {"coverArt", id(rich_.ID)},
      {"size", 123456},
      {"contentType", "audio/flac"},
      {"suffix", "flac"},
      {"duration", 61},
      {"bitRate", 912},
      {"isDir", false},
      {"type", "music"},
      {"samplingRate", 96000},
      {"bitDepth", 24},
      {"channelCount", 2},
      {"bpm", 128},
      {"comment", "a <note>"},
      {"sortName", "Full, The"},
      {"musicBrainzId", "mb-rec"},
      {"displayArtist", "Bob feat. The Ann"},
      {"displayAlbumArtist", "The Ann & Bob"},
      {"isrc", {"USRC17607839"}},
      {"genres", {{{"name", "Rock"}}, {{"name", "Jazz"}}}},
      {"artists", {named(bob_), named(ann_)}},
      {"albumArtists", {named(ann_), named(bob_)}},
      // 0 dB is known; the album peak is not.
      {"replayGain", {{"trackGain", -6.5}, {"albumGain", 0}, {"trackPeak", 0.98}}},
  };
  expectAnswer("getSong", "id=" + id(full_.ID), "song", song);

  // A song without the tags: the lists hold what is known and replayGain
  // stays, empty.
  const auto plain = payload("getSong", "id=" + id(plain_.ID), "song");
  EXPECT_EQ(plain["replayGain"], ordered_json::object());
  EXPECT_EQ(plain["isrc"], ordered_json::array());
  EXPECT_EQ(plain["artists"], ordered_json::array({named(ann_)}));
  EXPECT_EQ(plain["displayArtist"], "The Ann");
  for (const char *key :
       {"samplingRate", "bitDepth", "channelCount", "bpm", "comment", "sortName", "musicBrainzId"})
    EXPECT_FALSE(plain.contains(key)) << key;
  auto xml = get("getSong", "id=" + id(plain_.ID) + "&f=xml");
  EXPECT_EQ(xml.body.find("<isrc>"), std::string::npos) << xml.body;
  EXPECT_NE(xml.body.find("<replayGain></replayGain>"), std::string::npos) << xml.body;
}

TEST_F(TagFields, AlbumCarriesEveryTag) {
  // A song in its album is the song getSong answers, its own artist included.
  auto inAlbum = [&](const store::Track &t) {
    return payload("getSong", "id=" + id(t.ID), "song");
  };
  ordered_json album = {
      {"id", id(rich_.ID)},
      {"name", "Rich"},
      {"artist", "The Ann"},
      {"artistId", id(ann_.ID)},
      {"coverArt", id(rich_.ID)},
      {"songCount", 2},
      {"duration", 62},
      {"created", payload("getAlbum", "id=" + id(rich_.ID), "album")["created"]},
      {"year", 2003},
      {"genre", "Jazz"},
      {"sortName", "Rich, The"},
      {"musicBrainzId", "mb-rich"},
      {"isCompilation", true},
      {"displayArtist", "The Ann & Bob"},
      {"artists", {named(ann_), named(bob_)}},
      {"genres", {{{"name", "Jazz"}}, {{"name", "Rock"}}}},
      {"releaseTypes", {"album", "live"}},
      {"recordLabels", {{{"name", "Lab One"}}, {{"name", "Lab Two"}}}},
      {"originalReleaseDate", {{"year", 1999}, {"month", 12}, {"day", 31}}},
      {"releaseDate", {{"year", 2003}, {"month", 4}, {"day", 5}}},
      {"discTitles", {{{"disc", 2}, {"title", "Encore"}}}},
      {"song", {inAlbum(plain_), inAlbum(full_)}},
  };
  expectAnswer("getAlbum", "id=" + id(rich_.ID), "album", album);

  // Album lists carry the same tags, without songs and disc titles.
  const auto list = payload("getAlbumList2", "type=alphabeticalByName&size=500", "albumList2");
  bool seen = false;
  for (const auto &entry : list["album"])
    if (entry["id"] == id(rich_.ID)) {
      seen = true;
      EXPECT_EQ(entry["artists"], album["artists"]);
      EXPECT_EQ(entry["genres"], album["genres"]);
      EXPECT_EQ(entry["releaseDate"], album["releaseDate"]);
      EXPECT_FALSE(entry.contains("discTitles"));
    }
  EXPECT_TRUE(seen);

  const auto artist = payload("getArtist", "id=" + id(ann_.ID), "artist");
  EXPECT_EQ(artist["musicBrainzId"], "mb-ann");
  EXPECT_EQ(artist["sortName"], "Ann, The");
}

TEST_F(TagFields, GenresCountEveryGenreOfATrack) {
  // The fixture: Rock a1 a2 (one album), Jazz f1 s1 (two albums); here Full
  // is Rock and Jazz, Plain Rock, both on Rich.
  const auto genres = payload("getGenres", "", "genres")["genre"];
  std::map<std::string, std::pair<int, int>> counts;
  for (const auto &g : genres)
    counts[g["value"]] = {g["songCount"], g["albumCount"]};
  EXPECT_EQ(counts["Rock"], std::make_pair(4, 2));
  EXPECT_EQ(counts["Jazz"], std::make_pair(3, 3));
  auto xml = get("getGenres", "f=xml");
  EXPECT_NE(xml.body.find(R"(<genre songCount="3" albumCount="3">Jazz</genre>)"), std::string::npos)
      << xml.body;

  auto titles = [&](const std::string &query) {
    std::set<std::string> out;
    const auto songs = payload("getSongsByGenre", query, "songsByGenre")["song"];
    for (const auto &s : songs)
      out.insert(s["title"].get<std::string>());
    return out;
  };
  EXPECT_EQ(titles("genre=Jazz"), (std::set<std::string>{"Start", "Only", "Full"}));
  EXPECT_EQ(titles("genre=Rock"), (std::set<std::string>{"Opening", "Closing", "Full", "Plain"}));
  EXPECT_EQ(titles("genre=jazz"), std::set<std::string>{});
  EXPECT_EQ(titles("genre=Jazz&count=2").size(), 2u);
  // Random songs of a genre take every genre of a track too.
  std::set<std::string> random;
  const auto randomSongs = payload("getRandomSongs", "genre=Jazz&size=50", "randomSongs");
  for (const auto &s : randomSongs["song"])
    random.insert(s["title"].get<std::string>());
  EXPECT_EQ(random, (std::set<std::string>{"Start", "Only", "Full"}));
  // Paging walks the same order: two pages of two hold the four Rock songs.
  auto page = [&](const std::string &query) {
    std::vector<std::string> out;
    const auto songs = payload("getSongsByGenre", query, "songsByGenre")["song"];
    for (const auto &s : songs)
      out.push_back(s["id"]);
    return out;
  };
  auto first = page("genre=Rock&count=2");
  auto second = page("genre=Rock&count=2&offset=2");
  std::set<std::string> both(first.begin(), first.end());
  both.insert(second.begin(), second.end());
  EXPECT_EQ(both.size(), 4u);
  expectFailure("getSongsByGenre", "", 10, "Missing required parameter: genre");
}

// A compilation: the album artist is "Various Artists", each track has its
// own, and one is credited "Lead Singer feat. Side Kick" with both artists
// linked.
class TrackArtists : public ClientsTest {
protected:
  void SetUp() override {
    ClientsTest::SetUp();
    if (HasFatalFailure())
      return;
    various_ = testdb::seedArtist(pool(), {"Various Artists", "Various Artists", std::nullopt});
    lead_ = testdb::seedArtist(pool(), {"Lead Singer", "Lead Singer", std::nullopt});
    side_ = testdb::seedArtist(pool(), {"Side Kick", "Side Kick", std::nullopt});
    band_ = testdb::seedArtist(pool(), {"Other Band", "Other Band", std::nullopt});
    hits_ = testdb::seedAlbum(pool(), {.Title = "Hits",
                                       .SortTitle = "Hits",
                                       .ArtistID = various_.ID,
                                       .ArtistDisplay = "Various Artists",
                                       .Compilation = true});
    duet_ = testdb::seedTrack(pool(), {.Title = "Duet",
                                       .AlbumID = hits_.ID,
                                       .ArtistID = lead_.ID,
                                       .TrackNumber = 1,
                                       .DurationMs = 1000,
                                       .FilePath = "/hits/duet.mp3",
                                       .FileSize = 10,
                                       .FileFormat = "mp3",
                                       .ArtistDisplay = "Lead Singer feat. Side Kick",
                                       .ArtistIDs = {lead_.ID, side_.ID},
                                       .Genres = {"Hitparade"}});
    solo_ = testdb::seedTrack(pool(), {.Title = "Solo",
                                       .AlbumID = hits_.ID,
                                       .ArtistID = band_.ID,
                                       .TrackNumber = 2,
                                       .DurationMs = 1000,
                                       .FilePath = "/hits/solo.mp3",
                                       .FileSize = 10,
                                       .FileFormat = "mp3",
                                       .Genres = {"Hitparade"}});
  }

  // Every song record of the two tracks anywhere in the payload.
  void collect(const ordered_json &v, std::vector<ordered_json> &out) const {
    if (v.is_array()) {
      for (const auto &item : v)
        collect(item, out);
      return;
    }
    if (!v.is_object())
      return;
    const auto idText = v.value("id", "");
    if (v.value("isDir", true) == false && (idText == id(duet_.ID) || idText == id(solo_.ID)))
      out.push_back(v);
    for (const auto &[key, item] : v.items())
      collect(item, out);
  }

  ordered_json named(const store::Artist &a) const { return {{"id", id(a.ID)}, {"name", a.Name}}; }

  store::Artist various_, lead_, side_, band_;
  store::Album hits_;
  store::Track duet_, solo_;
};

// Each song names its own artist as tagged in every answer that holds songs;
// the album keeps its album artist.
TEST_F(TrackArtists, EverySongRecordNamesTheTracksOwnArtist) {
  const std::string duet = id(duet_.ID), solo = id(solo_.ID), both = "id=" + duet + "&id=" + solo;
  ASSERT_TRUE(outcomeOf(get("star", both)).ok);
  ASSERT_TRUE(outcomeOf(get("scrobble", both)).ok);
  ASSERT_TRUE(outcomeOf(get("scrobble", "submission=false&id=" + duet)).ok);
  ASSERT_TRUE(outcomeOf(get("savePlayQueue", both + "&current=" + solo)).ok);
  for (const auto &track : {duet, solo})
    ASSERT_TRUE(outcomeOf(get("createBookmark", "id=" + track + "&position=5")).ok);
  const std::string playlist =
      outcomeOf(get("createPlaylist", "name=Mix&songId=" + duet + "&songId=" + solo))
          .body["playlist"]
          .value("id", "");

  struct Case {
    std::string endpoint, query, key;
    std::size_t songs; // records of the two tracks the answer holds
  };
  const std::vector<Case> cases = {
      {"getAlbum", "id=" + id(hits_.ID), "album", 2},
      {"getSong", "id=" + duet, "song", 1},
      {"getSong", "id=" + solo, "song", 1},
      {"getMusicDirectory", "id=" + id(hits_.ID), "directory", 2},
      {"search2", "query=%22%22&songCount=500", "searchResult2", 2},
      {"search3", "query=%22%22&songCount=500", "searchResult3", 2},
      {"getRandomSongs", "size=500", "randomSongs", 2},
      {"getSongsByGenre", "genre=Hitparade", "songsByGenre", 2},
      {"getStarred", "", "starred", 2},
      {"getStarred2", "", "starred2", 2},
      {"getTopSongs", "artist=Lead%20Singer", "topSongs", 1},
      {"getTopSongs", "artist=Other%20Band", "topSongs", 1},
      {"getNowPlaying", "", "nowPlaying", 1},
      {"getPlaylist", "id=" + playlist, "playlist", 2},
      {"createPlaylist", "name=Again&songId=" + solo + "&songId=" + duet, "playlist", 2},
      {"getPlayQueue", "", "playQueue", 2},
      {"getPlayQueueByIndex", "", "playQueueByIndex", 2},
      {"getBookmarks", "", "bookmarks", 2},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.endpoint + "?" + c.query);
    std::vector<ordered_json> songs;
    collect(payload(c.endpoint, c.query, c.key), songs);
    ASSERT_EQ(songs.size(), c.songs);
    for (const auto &song : songs) {
      if (song["id"] == duet) {
        EXPECT_EQ(song.value("artist", ""), "Lead Singer feat. Side Kick");
        EXPECT_EQ(song.value("artistId", ""), id(lead_.ID));
        EXPECT_EQ(song.value("displayArtist", ""), "Lead Singer feat. Side Kick");
        EXPECT_EQ(song["artists"], ordered_json::array({named(lead_), named(side_)}));
      } else {
        EXPECT_EQ(song.value("artist", ""), "Other Band");
        EXPECT_EQ(song.value("artistId", ""), id(band_.ID));
        EXPECT_EQ(song.value("displayArtist", ""), "Other Band");
        EXPECT_EQ(song["artists"], ordered_json::array({named(band_)}));
      }
      EXPECT_EQ(song.value("displayAlbumArtist", ""), "Various Artists");
      EXPECT_EQ(song["albumArtists"], ordered_json::array({named(various_)}));
    }
  }

  // The XML answer says the same.
  auto xml = get("getAlbum", "id=" + id(hits_.ID) + "&f=xml");
  EXPECT_NE(xml.body.find(R"(title="Duet" album="Hits" artist="Lead Singer feat. Side Kick" )"),
            std::string::npos)
      << xml.body;

  // Album records keep the album artist.
  const auto album = payload("getAlbum", "id=" + id(hits_.ID), "album");
  EXPECT_EQ(album.value("artist", ""), "Various Artists");
  EXPECT_EQ(album.value("artistId", ""), id(various_.ID));
  const auto list = payload("getAlbumList2", "type=alphabeticalByName&size=500", "albumList2");
  for (const auto &entry : list["album"]) {
    if (entry["id"] == id(hits_.ID)) {
      EXPECT_EQ(entry.value("artist", ""), "Various Artists");
    }
  }
  const auto folders = payload("getAlbumList", "type=alphabeticalByName&size=500", "albumList");
  for (const auto &entry : folders["album"]) {
    if (entry["id"] == id(hits_.ID)) {
      EXPECT_EQ(entry.value("artist", ""), "Various Artists");
    }
  }
}

// What a scan stores of m4a files and getSong shows: the channels, rate and
// sample size their codec states, not the fixed values of the container's
// sample entry; AAC, a lossy codec, has no bit depth.
TEST_F(ClientsTest, ScannedM4aPropertiesAsTheirCodecStatesThem) {
  struct Case {
    std::string file, encode;
    int channels, sampleRate;
    std::optional<int> bitDepth;
  };
  const std::vector<Case> cases = {
      {"mono.m4a", "-ac 1 -ar 44100 -c:a aac", 1, 44100, std::nullopt},
      {"stereo.m4a", "-ac 2 -ar 48000 -c:a aac", 2, 48000, std::nullopt},
      {"alac.m4a", "-ac 2 -ar 96000 -c:a alac -sample_fmt s32p", 2, 96000, 24},
  };
  for (const auto &c : cases)
    library::testing::sh("ffmpeg -nostdin -v error -y -f lavfi -i sine=duration=1 " + c.encode +
                         " -metadata title=" + c.file + " -metadata artist=Coder -metadata " +
                         "album=Containers '" + (dir_ / ("scan/" + c.file)) + "'");
  const auto outcome = scanner_->Scan({});
  ASSERT_FALSE(outcome.error) << outcome.error->message();
  for (const auto &c : cases) {
    SCOPED_TRACE(c.file);
    auto row = store::Store(pool()).tracks.byPath({}, (dir_ / ("scan/" + c.file)));
    ASSERT_TRUE(row) << row.error().message();
    EXPECT_EQ(row->Channels, c.channels);
    EXPECT_EQ(row->SampleRate, c.sampleRate);
    EXPECT_EQ(row->BitDepth, c.bitDepth);
    const auto song = songOf(*row);
    EXPECT_EQ(song["channelCount"], c.channels);
    EXPECT_EQ(song["samplingRate"], c.sampleRate);
    EXPECT_EQ(song.contains("bitDepth"), c.bitDepth.has_value());
    if (c.bitDepth) {
      EXPECT_EQ(song["bitDepth"], *c.bitDepth);
    }
  }
}

} // namespace
} // namespace tamberlo::subsonic::testing
