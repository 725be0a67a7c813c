// Every endpoint's answer, in XML and in JSON, uses only the element and
// attribute names the Subsonic API (and OpenSubsonic) documents for it: apps
// look fields up by these names, and one wrong name leaves them with nothing.
// The types below are transcribed from the API's schema and the OpenSubsonic
// pages; each endpoint names its payload key and documented type, and the
// walk checks every element and attribute it meets.
#include "clients_fixture.h"

#include "subsonic/handlers.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

namespace tamberlo::subsonic::testing {
namespace {

// A documented element type: its attributes (JSON scalar keys), its child
// elements with their types (JSON objects, or arrays when repeated),
// whether it carries text (JSON "value"), and the attributes every element
// of the type must have.
struct Child {
  std::string type;
  bool repeated = true;
};
struct ElementType {
  std::set<std::string> attributes;
  std::map<std::string, Child> children;
  bool text = false;
  std::set<std::string> required;
};

// Element types whose content is only text (or a number).
const std::string kText = "text";

std::set<std::string> childAttributes() {
  return {"id", "parent", "isDir", "title", "album", "artist", "track", "year", "genre", "coverArt",
          "size", "contentType", "suffix", "transcodedContentType", "transcodedSuffix", "duration",
          "bitRate", "path", "isVideo", "userRating", "averageRating", "playCount", "discNumber",
          "created", "starred", "albumId", "artistId", "type", "bookmarkPosition", "originalWidth",
          "originalHeight",
          // OpenSubsonic additions
          "played", "bpm", "comment", "sortName", "musicBrainzId", "mediaType", "displayArtist",
          "displayAlbumArtist", "displayComposer", "bitDepth", "samplingRate", "channelCount",
          "explicitStatus"};
}

// The child elements of a song (OpenSubsonic): lists of artists and genres,
// the ISRCs as text, the replay gain.
std::map<std::string, Child> childElements() {
  return {{"isrc", {kText}},
          {"genres", {"ItemGenre"}},
          {"artists", {"ListedArtistID3"}},
          {"albumArtists", {"ListedArtistID3"}},
          {"replayGain", {"ReplayGain", false}}};
}

// The child elements of an album (OpenSubsonic), then more.
std::map<std::string, Child> albumElements(std::map<std::string, Child> more) {
  more.insert({{"artists", {"ListedArtistID3"}},
               {"genres", {"ItemGenre"}},
               {"releaseTypes", {kText}},
               {"recordLabels", {"RecordLabel"}},
               {"discTitles", {"DiscTitle"}},
               {"originalReleaseDate", {"ItemDate", false}},
               {"releaseDate", {"ItemDate", false}}});
  return more;
}

// The text elements of artist and album information (its biography or
// notes first), then the lists it holds.
std::map<std::string, Child> infoElements(const std::string &about,
                                          std::map<std::string, Child> lists) {
  for (const auto &name :
       {about, std::string("musicBrainzId"), std::string("lastFmUrl"), std::string("smallImageUrl"),
        std::string("mediumImageUrl"), std::string("largeImageUrl")})
    lists.emplace(name, Child{kText, false});
  return lists;
}

std::set<std::string> withAttributes(std::set<std::string> base,
                                     std::initializer_list<std::string> more) {
  base.insert(more);
  return base;
}

const std::map<std::string, ElementType> &types() {
  static const std::map<std::string, ElementType> t = {
      {"Error", {{"code", "message", "helpUrl"}}},
      {"License", {{"valid", "email", "licenseExpires", "trialExpires"}}},
      {"OpenSubsonicExtension", {{"name"}, {{"versions", {kText}}}}},
      {"TokenInfo", {{"username"}}},
      {"MusicFolders", {{}, {{"musicFolder", {"MusicFolder"}}}}},
      {"MusicFolder", {{"id", "name"}}},
      {"Indexes",
       {{"lastModified", "ignoredArticles"},
        {{"shortcut", {"Artist"}}, {"index", {"Index"}}, {"child", {"Child"}}}}},
      {"Index", {{"name"}, {{"artist", {"Artist"}}}}},
      // OpenSubsonic's examples of indexes carry the album count too.
      {"Artist",
       {{"id", "name", "artistImageUrl", "starred", "userRating", "averageRating", "albumCount"},
        {},
        false,
        {"id", "name"}}},
      {"ArtistsID3", {{"ignoredArticles"}, {{"index", {"IndexID3"}}}}},
      {"IndexID3", {{"name"}, {{"artist", {"ArtistID3"}}}}},
      {"ArtistID3",
       {{"id", "name", "coverArt", "artistImageUrl", "albumCount", "starred", "musicBrainzId",
         "sortName", "userRating"},
        {{"album", {"AlbumID3"}}},
        false,
        {"id", "name", "albumCount"}}},
      // An artist of a song's or an album's artist list: OpenSubsonic asks
      // for the identifying fields only.
      {"ListedArtistID3",
       {{"id", "name", "coverArt", "artistImageUrl", "albumCount", "starred", "musicBrainzId",
         "sortName", "userRating"},
        {},
        false,
        {"id", "name"}}},
      {"AlbumID3",
       {{"id", "name", "artist", "artistId", "coverArt", "songCount", "duration", "playCount",
         "created", "starred", "year", "genre", "played", "userRating", "musicBrainzId",
         "isCompilation", "sortName", "displayArtist"},
        albumElements({{"song", {"Child"}}}),
        false,
        {"id", "name", "songCount", "duration", "created"}}},
      {"Child", {childAttributes(), childElements(), false, {"id", "isDir", "title"}}},
      {"ItemGenre", {{"name"}}},
      {"RecordLabel", {{"name"}}},
      {"DiscTitle", {{"disc", "title"}}},
      {"ItemDate", {{"year", "month", "day"}}},
      {"ReplayGain",
       {{"trackGain", "albumGain", "trackPeak", "albumPeak", "baseGain", "fallbackGain"}}},
      {"Directory",
       {{"id", "parent", "name", "starred", "userRating", "averageRating", "playCount"},
        {{"child", {"Child"}}},
        false,
        {"id", "name"}}},
      {"AlbumList", {{}, {{"album", {"Child"}}}}},
      {"AlbumList2", {{}, {{"album", {"AlbumID3"}}}}},
      {"SearchResult2", {{}, {{"artist", {"Artist"}}, {"album", {"Child"}}, {"song", {"Child"}}}}},
      {"SearchResult3",
       {{}, {{"artist", {"ArtistID3"}}, {"album", {"AlbumID3"}}, {"song", {"Child"}}}}},
      {"Genres", {{}, {{"genre", {"Genre"}}}}},
      {"Genre", {{"songCount", "albumCount"}, {}, true, {"songCount", "albumCount"}}},
      {"Songs", {{}, {{"song", {"Child"}}}}},
      {"ArtistInfo", {{}, infoElements("biography", {{"similarArtist", {"Artist"}}})}},
      {"ArtistInfo2", {{}, infoElements("biography", {{"similarArtist", {"ArtistID3"}}})}},
      {"AlbumInfo", {{}, infoElements("notes", {})}},
      {"Starred", {{}, {{"artist", {"Artist"}}, {"album", {"Child"}}, {"song", {"Child"}}}}},
      {"Starred2", {{}, {{"artist", {"ArtistID3"}}, {"album", {"AlbumID3"}}, {"song", {"Child"}}}}},
      {"Playlists", {{}, {{"playlist", {"Playlist"}}}}},
      {"Playlist",
       {{"id", "name", "comment", "owner", "public", "songCount", "duration", "created", "changed",
         "coverArt"},
        {{"allowedUser", {kText}}}}},
      {"PlaylistWithSongs",
       {{"id", "name", "comment", "owner", "public", "songCount", "duration", "created", "changed",
         "coverArt"},
        {{"allowedUser", {kText}}, {"entry", {"Child"}}}}},
      {"PlayQueue",
       {{"current", "position", "username", "changed", "changedBy"}, {{"entry", {"Child"}}}}},
      {"PlayQueueByIndex",
       {{"currentIndex", "position", "username", "changed", "changedBy"}, {{"entry", {"Child"}}}}},
      {"Bookmarks", {{}, {{"bookmark", {"Bookmark"}}}}},
      {"Bookmark",
       {{"position", "username", "comment", "created", "changed"}, {{"entry", {"Child", false}}}}},
      {"NowPlaying", {{}, {{"entry", {"NowPlayingEntry"}}}}},
      {"NowPlayingEntry",
       {withAttributes(childAttributes(), {"username", "minutesAgo", "playerId", "playerName"}),
        childElements()}},
      {"ScanStatus", {{"scanning", "count"}}},
      {"Lyrics", {{"artist", "title"}, {}, true}},
      {"LyricsList", {{}, {{"structuredLyrics", {"StructuredLyrics"}}}}},
      {"StructuredLyrics",
       {{"displayArtist", "displayTitle", "lang", "offset", "synced"}, {{"line", {"Line"}}}}},
      {"Line", {{"start"}, {}, true}},
      {"User",
       {{"username", "email", "scrobblingEnabled", "maxBitRate", "adminRole", "settingsRole",
         "downloadRole", "uploadRole", "playlistRole", "coverArtRole", "commentRole", "podcastRole",
         "streamRole", "jukeboxRole", "shareRole", "videoConversionRole", "avatarLastChanged"},
        {{"folder", {kText}}}}},
      {"Users", {{}, {{"user", {"User"}}}}},
      {"TranscodeDecision",
       {{"canDirectPlay", "canTranscode", "errorReason", "transcodeParams"},
        {{"transcodeReason", {kText}},
         {"sourceStream", {"StreamDetails", false}},
         {"transcodeStream", {"StreamDetails", false}}}}},
      {"StreamDetails",
       {{"protocol", "container", "codec", "audioChannels", "audioBitrate", "audioProfile",
         "audioSamplerate", "audioBitdepth"}}},
  };
  return t;
}

const std::set<std::string> kEnvelopeAttributes = {"xmlns", "status",        "version",
                                                   "type",  "serverVersion", "openSubsonic"};

// Walks one answer and records every element path it meets ("a/b/c").
class NameWalk {
public:
  explicit NameWalk(std::string where) : where_(std::move(where)) {}

  void xml(const XmlElement &e, const std::string &type, const std::string &path) {
    seen_.insert(path);
    const ElementType &t = types().at(type);
    for (const auto &[name, value] : e.attributes)
      EXPECT_TRUE(t.attributes.contains(name))
          << where_ << " xml: " << path << " has undocumented attribute \"" << name << "\"";
    for (const auto &name : t.required)
      EXPECT_NE(e.attribute(name), nullptr)
          << where_ << " xml: " << path << " lacks the required attribute \"" << name << "\"";
    if (!t.text) {
      EXPECT_EQ(e.text, "") << where_ << " xml: " << path << " holds text";
    }
    for (const auto &c : e.children) {
      auto it = t.children.find(c.name);
      if (it == t.children.end()) {
        ADD_FAILURE() << where_ << " xml: " << path << " has undocumented element <" << c.name
                      << ">";
        continue;
      }
      if (it->second.type == kText) {
        seen_.insert(path + "/" + c.name);
        EXPECT_TRUE(c.attributes.empty() && c.children.empty())
            << where_ << " xml: " << path << "/" << c.name << " must hold only text";
      } else {
        xml(c, it->second.type, path + "/" + c.name);
      }
    }
  }

  void json(const ordered_json &v, const std::string &type, const std::string &path) {
    ASSERT_TRUE(v.is_object()) << where_ << " json: " << path << " is not an object";
    seen_.insert(path);
    const ElementType &t = types().at(type);
    for (const auto &name : t.required)
      EXPECT_TRUE(v.contains(name) && v[name].is_primitive())
          << where_ << " json: " << path << " lacks the required key \"" << name << "\"";
    for (const auto &[key, value] : v.items()) {
      auto it = t.children.find(key);
      if (it != t.children.end()) {
        const Child &c = it->second;
        EXPECT_EQ(value.is_array(), c.repeated)
            << where_ << " json: " << path << "/" << key
            << (c.repeated ? " must be an array" : " must not be an array");
        for (const auto &item : value.is_array() ? value : ordered_json::array({value})) {
          if (c.type == kText) {
            seen_.insert(path + "/" + key);
            EXPECT_TRUE(item.is_primitive()) << where_ << " json: " << path << "/" << key;
          } else {
            json(item, c.type, path + "/" + key);
          }
        }
      } else if (key == "value") {
        EXPECT_TRUE(t.text) << where_ << " json: " << path << " has a \"value\"";
      } else if (value.is_primitive()) {
        EXPECT_TRUE(t.attributes.contains(key))
            << where_ << " json: " << path << " has undocumented key \"" << key << "\"";
      } else {
        ADD_FAILURE() << where_ << " json: " << path << " has undocumented element \"" << key
                      << "\"";
      }
    }
  }

  const std::set<std::string> &seen() const { return seen_; }

private:
  std::string where_;
  std::set<std::string> seen_;
};

struct EndpointCase {
  std::string endpoint;
  std::string query;
  std::string key;  // the payload's element name; empty: the envelope alone
  std::string type; // its documented type
  // Element paths the answer must contain, so that the walk has seen the
  // names inside them (the fixture's catalogue fills these lists).
  std::vector<std::string> mustContain;
  std::string body; // sent as JSON by POST; none: a GET
};

class SubsonicNamesTest : public ClientsTest {
protected:
  void expectDocumentedNames(const EndpointCase &tc) {
    const std::string where = tc.endpoint + "?" + tc.query;
    const std::string &q = tc.query;
    auto send = [&](const std::string &query) {
      return tc.body.empty() ? get(tc.endpoint, query) : postJSON(tc.endpoint, query, tc.body);
    };
    auto jsonResp = send(q);
    auto body = ordered_json::parse(jsonResp.body, nullptr, false);
    ASSERT_FALSE(body.is_discarded()) << where << ": " << jsonResp.body;
    const auto &env = body.at("subsonic-response");
    NameWalk jsonWalk(where);
    for (const auto &[key, value] : env.items()) {
      if (key == "error")
        jsonWalk.json(value, "Error", key);
      else if (key == tc.key && value.is_array()) // extensions stand in the envelope
        for (const auto &item : value)
          jsonWalk.json(item, tc.type, key);
      else if (key == tc.key)
        jsonWalk.json(value, tc.type, key);
      else {
        EXPECT_TRUE(kEnvelopeAttributes.contains(key))
            << where << " json: unexpected payload key \"" << key << "\"";
      }
    }
    if (!tc.key.empty()) {
      EXPECT_TRUE(env.contains(tc.key)) << where << " json: no \"" << tc.key << "\"";
    }

    auto xmlResp = send(q.empty() ? "f=xml" : q + "&f=xml");
    auto root = wellFormedXML(xmlResp.body);
    EXPECT_EQ(root.name, "subsonic-response") << where;
    NameWalk xmlWalk(where);
    for (const auto &[name, value] : root.attributes)
      EXPECT_TRUE(kEnvelopeAttributes.contains(name)) << where << " xml: envelope " << name;
    for (const auto &child : root.children) {
      if (child.name == "error")
        xmlWalk.xml(child, "Error", child.name);
      else if (child.name == tc.key)
        xmlWalk.xml(child, tc.type, child.name);
      else {
        ADD_FAILURE() << where << " xml: unexpected payload element <" << child.name << ">";
      }
    }

    for (const auto &path : tc.mustContain) {
      EXPECT_TRUE(jsonWalk.seen().contains(path)) << where << " json: no " << path;
      EXPECT_TRUE(xmlWalk.seen().contains(path)) << where << " xml: no " << path;
    }
  }
};

TEST_F(SubsonicNamesTest, EveryEndpointUsesTheDocumentedNames) {
  // getNowPlaying lists what was announced.
  ASSERT_TRUE(outcomeOf(get("scrobble", "submission=false&id=" + id(f1_.ID))).ok);

  const std::string album = "id=" + id(first_.ID);
  // Every OpenSubsonic list and object of an album and a song holds an item.
  exec("UPDATE albums SET release_types = '{album}', record_labels = '{Label}', "
       "original_date = '1990-02-03' WHERE id = $1",
       {first_.ID});
  exec("UPDATE tracks SET isrc = 'USRC17607839', disc_subtitle = 'One', lyrics = '[00:01]la' "
       "WHERE id = $1",
       {f1_.ID});
  // Every artist has a picture: coverArt shows on every artist record that
  // may carry it, and never on the folder-style ones that may not.
  exec("UPDATE artists SET has_image = true");
  // Every property of a stream is known, so its description shows them all.
  exec("UPDATE tracks SET bitrate = 320, channels = 2, sample_rate = 44100, bit_depth = 16 "
       "WHERE id = $1",
       {a1_.ID});
  const std::string song = "mediaType=song&mediaId=" + id(a1_.ID);
  // A playlist to read and change, and one to delete.
  const std::string songs = "songId=" + id(a1_.ID) + "&songId=" + id(f1_.ID);
  const std::string pl = "id=" + outcomeOf(get("createPlaylist", "name=Mix&comment=c&" + songs))
                                     .body["playlist"]
                                     .value("id", "");
  const std::string doomed =
      "id=" + outcomeOf(get("createPlaylist", "name=Doomed")).body["playlist"].value("id", "");
  const std::string queue = "id=" + id(a1_.ID) + "&id=" + id(f1_.ID);
  const std::vector<EndpointCase> cases = {
      {"ping", "", "", ""},
      {"getLicense", "", "license", "License", {"license"}},
      {"getOpenSubsonicExtensions",
       "",
       "openSubsonicExtensions",
       "OpenSubsonicExtension",
       {"openSubsonicExtensions/versions"}},
      {"tokenInfo", "", "tokenInfo", "TokenInfo", {"tokenInfo"}},
      {"getMusicFolders", "", "musicFolders", "MusicFolders", {"musicFolders/musicFolder"}},
      {"getIndexes", "", "indexes", "Indexes", {"indexes/index/artist"}},
      {"getArtists", "", "artists", "ArtistsID3", {"artists/index/artist"}},
      {"getArtist", "id=" + id(beta_.ID), "artist", "ArtistID3", {"artist/album"}},
      {"getAlbum",
       album,
       "album",
       "AlbumID3",
       {"album/song", "album/artists", "album/genres", "album/releaseTypes", "album/recordLabels",
        "album/discTitles", "album/originalReleaseDate", "album/releaseDate", "album/song/isrc",
        "album/song/genres", "album/song/artists", "album/song/albumArtists",
        "album/song/replayGain"}},
      {"getSong", "id=" + id(a1_.ID), "song", "Child", {"song", "song/genres", "song/replayGain"}},
      {"getSongsByGenre", "genre=Jazz", "songsByGenre", "Songs", {"songsByGenre/song"}},
      {"getMusicDirectory", "id=1", "directory", "Directory", {"directory/child"}},
      {"getMusicDirectory", "id=" + id(beta_.ID), "directory", "Directory", {"directory/child"}},
      {"getMusicDirectory", album, "directory", "Directory", {"directory/child"}},
      {"getAlbumList", "type=newest", "albumList", "AlbumList", {"albumList/album"}},
      {"getAlbumList", "type=random", "albumList", "AlbumList", {"albumList/album"}},
      {"getAlbumList2", "type=newest", "albumList2", "AlbumList2", {"albumList2/album"}},
      {"search2",
       "query=%22%22",
       "searchResult2",
       "SearchResult2",
       {"searchResult2/artist", "searchResult2/album", "searchResult2/song"}},
      {"search3",
       "query=%22%22",
       "searchResult3",
       "SearchResult3",
       {"searchResult3/artist", "searchResult3/album", "searchResult3/song"}},
      {"getGenres", "", "genres", "Genres", {"genres/genre"}},
      {"getRandomSongs", "", "randomSongs", "Songs", {"randomSongs/song"}},
      {"getArtistInfo", "id=" + id(alpha_.ID), "artistInfo", "ArtistInfo", {"artistInfo"}},
      {"getArtistInfo2", "id=" + id(alpha_.ID), "artistInfo2", "ArtistInfo2", {"artistInfo2"}},
      {"getAlbumInfo", album, "albumInfo", "AlbumInfo", {"albumInfo"}},
      {"getAlbumInfo2", album, "albumInfo", "AlbumInfo", {"albumInfo"}},
      {"getTopSongs", "artist=Alpha", "topSongs", "Songs", {"topSongs"}},
      {"getSimilarSongs", "id=" + id(a1_.ID), "similarSongs", "Songs", {"similarSongs"}},
      {"getSimilarSongs2", "id=" + id(alpha_.ID), "similarSongs2", "Songs", {"similarSongs2"}},
      {"getStarred", "", "starred", "Starred", {"starred"}},
      {"getStarred2", "", "starred2", "Starred2", {"starred2"}},
      {"getPlaylists", "", "playlists", "Playlists", {"playlists/playlist"}},
      {"getPlaylist", pl, "playlist", "PlaylistWithSongs", {"playlist/entry"}},
      {"createPlaylist", "name=New&" + songs, "playlist", "PlaylistWithSongs", {"playlist/entry"}},
      {"updatePlaylist", "playlistId=" + pl.substr(3) + "&public=true", "", ""},
      {"deletePlaylist", doomed, "", ""},
      // No queue saved: the envelope alone, as the API documents.
      {"getPlayQueue", "", "", ""},
      {"getPlayQueueByIndex", "", "", ""},
      {"savePlayQueue", queue + "&current=" + id(f1_.ID) + "&position=5&c=names", "", ""},
      {"getPlayQueue", "", "playQueue", "PlayQueue", {"playQueue/entry"}},
      {"savePlayQueueByIndex", queue + "&currentIndex=1", "", ""},
      {"getPlayQueueByIndex",
       "",
       "playQueueByIndex",
       "PlayQueueByIndex",
       {"playQueueByIndex/entry"}},
      {"createBookmark", "id=" + id(a1_.ID) + "&position=5&comment=c", "", ""},
      {"getBookmarks", "", "bookmarks", "Bookmarks", {"bookmarks/bookmark/entry"}},
      {"deleteBookmark", "id=" + id(a1_.ID), "", ""},
      {"getNowPlaying", "", "nowPlaying", "NowPlaying", {"nowPlaying/entry"}},
      {"getScanStatus", "", "scanStatus", "ScanStatus", {"scanStatus"}},
      {"startScan", "apiKey=root-key", "scanStatus", "ScanStatus", {"scanStatus"}},
      {"getUser", "", "user", "User", {"user", "user/folder"}},
      // The mutations answer the bare envelope; getUsers lists the account
      // they made, changed and (last) removed.
      {"createUser", "apiKey=root-key&username=newbie&password=pw", "", ""},
      {"updateUser", "apiKey=root-key&username=newbie&streamRole=false", "", ""},
      {"changePassword", "apiKey=root-key&username=newbie&password=pw2", "", ""},
      {"getUsers", "apiKey=root-key", "users", "Users", {"users/user", "users/user/folder"}},
      {"deleteUser", "apiKey=root-key&username=newbie", "", ""},
      // Refusals are envelopes too.
      {"getUsers", "", "", "", {"error"}},
      {"scrobble", "id=" + id(a1_.ID), "", ""},
      {"star", "id=" + id(a1_.ID) + "&albumId=" + id(first_.ID) + "&artistId=" + id(beta_.ID), "",
       ""},
      {"unstar", "id=" + id(a1_.ID), "", ""},
      {"setRating", "id=" + id(a1_.ID) + "&rating=3", "", ""},
      // The media endpoints answer bytes; their failures are envelopes.
      {"stream", "", "", "", {"error"}},
      {"download", "", "", "", {"error"}},
      {"getCoverArt", "", "", "", {"error"}},
      {"getLyrics", "artist=Beta%20Band&title=Start", "lyrics", "Lyrics", {"lyrics"}},
      {"getLyricsBySongId",
       "id=" + id(f1_.ID),
       "lyricsList",
       "LyricsList",
       {"lyricsList/structuredLyrics/line"}},
      {"getAlbum", "", "", "", {"error"}},
      {"getTranscodeDecision",
       song,
       "transcodeDecision",
       "TranscodeDecision",
       {"transcodeDecision/transcodeReason", "transcodeDecision/sourceStream",
        "transcodeDecision/transcodeStream"},
       R"({"directPlayProfiles":[{"containers":["flac"]}],"transcodingProfiles":[{"container":"opus"}]})"},
      {"getTranscodeDecision",
       song,
       "transcodeDecision",
       "TranscodeDecision",
       {"transcodeDecision/sourceStream"},
       "{}"},
      {"getTranscodeStream", song, "", "", {"error"}},
  };
  std::set<std::string> covered;
  for (const auto &tc : cases) {
    covered.insert(tc.endpoint);
    expectDocumentedNames(tc);
  }
  // A new endpoint joins the table above, with its documented type.
  for (auto name : endpointNames())
    EXPECT_TRUE(covered.contains(std::string(name))) << name << " is not walked";
}

} // namespace
} // namespace tamberlo::subsonic::testing
