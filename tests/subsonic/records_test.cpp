#include "subsonic/protocol/records.h"
#include "testing.h"

#include <gtest/gtest.h>

#include <string>

namespace tamberlo::subsonic {
namespace {

using testing::requestWith;
using testing::validJSON;
using testing::wellFormedXML;

const std::string kOpenJSON = R"({"subsonic-response":{"status":"ok","version":"1.16.1",)"
                              R"("type":"tamberlo","serverVersion":"dev","openSubsonic":true,)";
const std::string kOpenXML =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    R"(<subsonic-response xmlns="http://subsonic.org/restapi" status="ok" version="1.16.1" )"
    R"(type="tamberlo" serverVersion="dev" openSubsonic="true">)";
const std::string kCloseXML = "</subsonic-response>";

// The payload part of both encodings: JSON after the envelope keys (without
// the closing braces and line feed), XML between the root tags.
template <typename Body>
void expectPayload(const Body &body, const std::string &json, const std::string &xml) {
  auto jsonBody = Write(requestWith("f=json"), body).body;
  EXPECT_EQ(jsonBody, kOpenJSON + json + "}}\n");
  validJSON(jsonBody);
  auto xmlBody = Write(requestWith("f=xml"), body).body;
  EXPECT_EQ(xmlBody, kOpenXML + xml + kCloseXML);
  wellFormedXML(xmlBody);
}

TEST(Records, MusicFolders) {
  MusicFoldersResponse r{NewEnvelope("ok"), {{{1, "Music"}}}};
  expectPayload(r, R"("musicFolders":{"musicFolder":[{"id":1,"name":"Music"}]})",
                R"(<musicFolders><musicFolder id="1" name="Music"></musicFolder></musicFolders>)");
}

// The attributes in the schema's order, email always (empty when unknown),
// the folders last: child elements in XML, an array of numbers in JSON.
TEST(Records, User) {
  const User ann{.Username = "ann",
                 .ScrobblingEnabled = true,
                 .DownloadRole = true,
                 .PlaylistRole = true,
                 .CoverArtRole = true,
                 .StreamRole = true,
                 .Folders = {1}};
  const std::string annJSON =
      R"({"username":"ann","email":"","scrobblingEnabled":true,"adminRole":false,)"
      R"("settingsRole":false,"downloadRole":true,"uploadRole":false,"playlistRole":true,)"
      R"("coverArtRole":true,"commentRole":false,"podcastRole":false,"streamRole":true,)"
      R"("jukeboxRole":false,"shareRole":false,"videoConversionRole":false,"folder":[1]})";
  const std::string annXML =
      R"(<user username="ann" email="" scrobblingEnabled="true" adminRole="false" )"
      R"(settingsRole="false" downloadRole="true" uploadRole="false" playlistRole="true" )"
      R"(coverArtRole="true" commentRole="false" podcastRole="false" streamRole="true" )"
      R"(jukeboxRole="false" shareRole="false" videoConversionRole="false">)"
      R"(<folder>1</folder></user>)";
  expectPayload(UserResponse{NewEnvelope("ok"), ann}, R"("user":)" + annJSON, annXML);

  // Every role set, an email and two folders, in a list of users.
  const User bob{.Username = "b<o>b",
                 .Email = "b@x",
                 .ScrobblingEnabled = false,
                 .AdminRole = true,
                 .SettingsRole = true,
                 .UploadRole = true,
                 .CommentRole = true,
                 .PodcastRole = true,
                 .JukeboxRole = true,
                 .ShareRole = true,
                 .VideoConversionRole = true,
                 .Folders = {1, 3}};
  expectPayload(
      UsersResponse{NewEnvelope("ok"), {{ann, bob}}},
      R"("users":{"user":[)" + annJSON +
          R"(,{"username":"b\u003co\u003eb","email":"b@x","scrobblingEnabled":false,)"
          R"("adminRole":true,"settingsRole":true,"downloadRole":false,"uploadRole":true,)"
          R"("playlistRole":false,"coverArtRole":false,"commentRole":true,"podcastRole":true,)"
          R"("streamRole":false,"jukeboxRole":true,"shareRole":true,"videoConversionRole":true,)"
          R"("folder":[1,3]}]})",
      "<users>" + annXML +
          R"(<user username="b&lt;o&gt;b" email="b@x" scrobblingEnabled="false" adminRole="true" )"
          R"(settingsRole="true" downloadRole="false" uploadRole="true" playlistRole="false" )"
          R"(coverArtRole="false" commentRole="true" podcastRole="true" streamRole="false" )"
          R"(jukeboxRole="true" shareRole="true" videoConversionRole="true">)"
          R"(<folder>1</folder><folder>3</folder></user></users>)");
  // No accounts: an empty list.
  expectPayload(UsersResponse{NewEnvelope("ok"), {}}, R"("users":{"user":[]})", "<users></users>");
}

TEST(Records, EmptyIndexes) {
  expectPayload(
      IndexesResponse{NewEnvelope("ok"), {0, "The El La Los Las Le Les", {}}},
      R"("indexes":{"lastModified":0,"ignoredArticles":"The El La Los Las Le Les",)"
      R"("index":[]})",
      R"(<indexes lastModified="0" ignoredArticles="The El La Los Las Le Les"></indexes>)");
  expectPayload(ArtistsResponse{NewEnvelope("ok"), {"The", {}}},
                R"("artists":{"ignoredArticles":"The","index":[]})",
                R"(<artists ignoredArticles="The"></artists>)");
}

TEST(Records, IndexGroupsWithAlbumCountsAlsoZero) {
  IndexesContainer c{1700000000123,
                     "The",
                     {{"B", {{"id-1", "Bee", 2}, {"id-2", "Bob", 0}}}, {"#", {{"id-3", "1", 1}}}}};
  expectPayload(
      IndexesResponse{NewEnvelope("ok"), c},
      R"("indexes":{"lastModified":1700000000123,"ignoredArticles":"The","index":[)"
      R"({"name":"B","artist":[{"id":"id-1","name":"Bee","albumCount":2},)"
      R"({"id":"id-2","name":"Bob","albumCount":0}]},)"
      R"({"name":"#","artist":[{"id":"id-3","name":"1","albumCount":1}]}]})",
      R"(<indexes lastModified="1700000000123" ignoredArticles="The">)"
      R"(<index name="B"><artist id="id-1" name="Bee" albumCount="2"></artist>)"
      R"(<artist id="id-2" name="Bob" albumCount="0"></artist></index>)"
      R"(<index name="#"><artist id="id-3" name="1" albumCount="1"></artist></index></indexes>)");
}

TEST(Records, EmptySearchResultHasThreeEmptyArrays) {
  expectPayload(SearchResult3Response{NewEnvelope("ok"), {}},
                R"("searchResult3":{"artist":[],"album":[],"song":[]})",
                R"(<searchResult3></searchResult3>)");
}

TEST(Records, AlbumEntryLeavesOutEmptyFieldsButItsCounts) {
  AlbumRef bare{.ID = "a1", .Name = "N", .Artist = "", .ArtistID = "r1"};
  AlbumRef full{.ID = "a2",
                .Name = "Rock & Roll",
                .Artist = "X",
                .ArtistID = "r2",
                .CoverArt = "a2",
                .SongCount = 12,
                .Created = "2024-03-09T17:05:00Z",
                .Year = 1999};
  expectPayload(
      AlbumList2Response{NewEnvelope("ok"), {{bare, full}}},
      R"("albumList2":{"album":[{"id":"a1","name":"N","artist":"","artistId":"r1",)"
      R"("songCount":0,"duration":0,)"
      R"("isCompilation":false,"artists":[],"genres":[],"releaseTypes":[],"recordLabels":[]},)"
      R"({"id":"a2","name":"Rock \u0026 Roll","artist":"X","artistId":"r2","coverArt":"a2",)"
      R"("songCount":12,"duration":0,"created":"2024-03-09T17:05:00Z","year":1999,)"
      R"("isCompilation":false,"artists":[],"genres":[],"releaseTypes":[],"recordLabels":[]}]})",
      R"(<albumList2><album id="a1" name="N" artist="" artistId="r1" songCount="0" )"
      R"(duration="0" isCompilation="false">)"
      R"(</album>)"
      R"(<album id="a2" name="Rock &amp; Roll" artist="X" artistId="r2" coverArt="a2" )"
      R"(songCount="12" duration="0" created="2024-03-09T17:05:00Z" year="1999" )"
      R"(isCompilation="false">)"
      R"(</album></albumList2>)");
}

TEST(Records, AlbumDetailAlwaysHasCountsAndSongs) {
  AlbumDetail empty{.ID = "a1", .Name = "N", .Artist = "X", .ArtistID = "r1", .CoverArt = "a1"};
  expectPayload(
      AlbumResponse{NewEnvelope("ok"), empty},
      R"("album":{"id":"a1","name":"N","artist":"X","artistId":"r1","coverArt":"a1",)"
      R"("songCount":0,"duration":0,)"
      R"("isCompilation":false,"artists":[],"genres":[],"releaseTypes":[],"recordLabels":[],"discTitles":[],"song":[]})",
      R"(<album id="a1" name="N" artist="X" artistId="r1" coverArt="a1" songCount="0" )"
      R"(duration="0" isCompilation="false"></album>)");

  AlbumDetail one = empty;
  one.SongCount = 1;
  one.Duration = 3;
  one.Songs = {{.ID = "s1", .Title = "T", .Duration = 3}};
  expectPayload(
      AlbumResponse{NewEnvelope("ok"), one},
      R"("album":{"id":"a1","name":"N","artist":"X","artistId":"r1","coverArt":"a1",)"
      R"("songCount":1,"duration":3,)"
      R"("isCompilation":false,"artists":[],"genres":[],"releaseTypes":[],"recordLabels":[],"discTitles":[],)"
      R"("song":[{"id":"s1","title":"T","duration":3,"isDir":false,"type":"music")"
      R"(,"isrc":[],"genres":[],"artists":[],"albumArtists":[],"replayGain":{}}]})",
      R"(<album id="a1" name="N" artist="X" artistId="r1" coverArt="a1" songCount="1" )"
      R"(duration="3" isCompilation="false"><song id="s1" title="T" duration="3" )"
      R"(isDir="false" type="music"><replayGain></replayGain></song></album>)");
}

TEST(Records, SongWithEveryField) {
  SongRef s{.ID = "s1",
            .Parent = "a1",
            .Title = "T",
            .Album = "A",
            .Artist = "R",
            .ArtistID = "r1",
            .AlbumID = "a1",
            .Track = 3,
            .DiscNumber = 1,
            .Genre = "Jazz",
            .CoverArt = "a1",
            .Size = 5000000000,
            .ContentType = "audio/flac",
            .Suffix = "flac",
            .Duration = 241,
            .BitRate = 1411,
            .SamplingRate = 44100,
            .BitDepth = 16,
            .ChannelCount = 2,
            .Bpm = 90,
            .Comment = "c",
            .SortName = "T, The",
            .MusicBrainzID = "mb",
            .DisplayArtist = "R & Q",
            .DisplayAlbumArtist = "R",
            .Isrc = {"I1", "I2"},
            .Genres = {{"Jazz"}, {"Soul"}},
            .Artists = {{"r1", "R"}, {"r2", "Q"}},
            .AlbumArtists = {{"r1", "R"}},
            .ReplayGain = {.TrackGain = -1.5, .AlbumGain = 0.0, .TrackPeak = 1, .AlbumPeak = 0.5}};
  expectPayload(
      SongResponse{NewEnvelope("ok"), s},
      R"("song":{"id":"s1","parent":"a1","title":"T","album":"A","artist":"R","artistId":"r1",)"
      R"("albumId":"a1","track":3,"discNumber":1,"genre":"Jazz","coverArt":"a1",)"
      R"("size":5000000000,"contentType":"audio/flac","suffix":"flac","duration":241,)"
      R"("bitRate":1411,"isDir":false,"type":"music","samplingRate":44100,"bitDepth":16,)"
      R"("channelCount":2,"bpm":90,"comment":"c","sortName":"T, The","musicBrainzId":"mb",)"
      R"("displayArtist":"R \u0026 Q","displayAlbumArtist":"R","isrc":["I1","I2"],)"
      R"("genres":[{"name":"Jazz"},{"name":"Soul"}],)"
      R"("artists":[{"id":"r1","name":"R"},{"id":"r2","name":"Q"}],)"
      R"("albumArtists":[{"id":"r1","name":"R"}],)"
      R"("replayGain":{"trackGain":-1.5,"albumGain":0,"trackPeak":1,"albumPeak":0.5}})",
      R"(<song id="s1" parent="a1" title="T" album="A" artist="R" artistId="r1" albumId="a1" )"
      R"(track="3" discNumber="1" genre="Jazz" coverArt="a1" size="5000000000" )"
      R"(contentType="audio/flac" suffix="flac" duration="241" bitRate="1411" isDir="false" )"
      R"(type="music" samplingRate="44100" bitDepth="16" channelCount="2" bpm="90" comment="c" )"
      R"(sortName="T, The" musicBrainzId="mb" displayArtist="R &amp; Q" displayAlbumArtist="R">)"
      R"(<isrc>I1</isrc><isrc>I2</isrc><genres name="Jazz"></genres><genres name="Soul">)"
      R"(</genres><artists id="r1" name="R"></artists><artists id="r2" name="Q"></artists>)"
      R"(<albumArtists id="r1" name="R"></albumArtists>)"
      R"(<replayGain trackGain="-1.5" albumGain="0" trackPeak="1" albumPeak="0.5"></replayGain>)"
      R"(</song>)");
}

TEST(Records, AlbumWithEveryTag) {
  AlbumDetail a{.ID = "a1", .Name = "N", .Artist = "X", .ArtistID = "r1"};
  a.SortName = "N, The";
  a.MusicBrainzID = "mb";
  a.IsCompilation = true;
  a.DisplayArtist = "X & Y";
  a.Artists = {{"r1", "X"}, {"r2", "Y"}};
  a.Genres = {{"Jazz"}};
  a.ReleaseTypes = {"album", "live"};
  a.RecordLabels = {{"L"}};
  a.OriginalReleaseDate = ItemDate{.Year = 1990};
  a.ReleaseDate = ItemDate{2001, 2, 3};
  a.DiscTitles = {{1, "One"}, {2, "Two"}};
  expectPayload(
      AlbumResponse{NewEnvelope("ok"), a},
      R"("album":{"id":"a1","name":"N","artist":"X","artistId":"r1","songCount":0,)"
      R"("duration":0,"sortName":"N, The","musicBrainzId":"mb","isCompilation":true,)"
      R"("displayArtist":"X \u0026 Y","artists":[{"id":"r1","name":"X"},{"id":"r2","name":"Y"}],)"
      R"("genres":[{"name":"Jazz"}],"releaseTypes":["album","live"],"recordLabels":[{"name":"L"}],)"
      R"("originalReleaseDate":{"year":1990},"releaseDate":{"year":2001,"month":2,"day":3},)"
      R"("discTitles":[{"disc":1,"title":"One"},{"disc":2,"title":"Two"}],"song":[]})",
      R"(<album id="a1" name="N" artist="X" artistId="r1" songCount="0" duration="0" )"
      R"(sortName="N, The" musicBrainzId="mb" isCompilation="true" displayArtist="X &amp; Y">)"
      R"(<artists id="r1" name="X"></artists><artists id="r2" name="Y"></artists>)"
      R"(<genres name="Jazz"></genres><releaseTypes>album</releaseTypes>)"
      R"(<releaseTypes>live</releaseTypes><recordLabels name="L"></recordLabels>)"
      R"(<originalReleaseDate year="1990"></originalReleaseDate>)"
      R"(<releaseDate year="2001" month="2" day="3"></releaseDate>)"
      R"(<discTitles disc="1" title="One"></discTitles><discTitles disc="2" title="Two">)"
      R"(</discTitles></album>)");
}

TEST(Records, ArtistDetailWithoutAlbums) {
  expectPayload(ArtistResponse{NewEnvelope("ok"), {"r1", "R", 0, {}}},
                R"("artist":{"id":"r1","name":"R","albumCount":0,"album":[]})",
                R"(<artist id="r1" name="R" albumCount="0"></artist>)");
}

// ---- playlists, play queue, bookmarks ----

SongRef shortSong(std::string id) {
  SongRef s;
  s.ID = std::move(id);
  s.Title = "T";
  return s;
}

// The rest of the shortest song record, for the entries below.
const std::string kSongJSON = R"("title":"T","isDir":false,"type":"music",)"
                              R"("isrc":[],"genres":[],"artists":[],"albumArtists":[],)"
                              R"("replayGain":{}})";
const std::string kSongXML = R"( title="T" isDir="false" type="music"><replayGain></replayGain>)";

TEST(Records, PlaylistsInSchemaOrderWithOptionalFieldsLeftOut) {
  const Playlist full{
      "p1", "Mix", "note", "ann", true, 2, 61, "2024-01-01T00:00:00Z", "2024-01-02T00:00:00Z",
      "al1"};
  const Playlist bare{
      "p2", "Bare", "", "bob", false, 0, 0, "2024-01-01T00:00:00Z", "2024-01-01T00:00:00Z", ""};
  expectPayload(
      Answer<"playlists", PlaylistsContainer>{NewEnvelope("ok"), {{full, bare}}},
      R"("playlists":{"playlist":[{"id":"p1","name":"Mix","comment":"note","owner":"ann",)"
      R"("public":true,"songCount":2,"duration":61,"created":"2024-01-01T00:00:00Z",)"
      R"("changed":"2024-01-02T00:00:00Z","coverArt":"al1"},)"
      R"({"id":"p2","name":"Bare","owner":"bob","public":false,"songCount":0,"duration":0,)"
      R"("created":"2024-01-01T00:00:00Z","changed":"2024-01-01T00:00:00Z"}]})",
      R"(<playlists><playlist id="p1" name="Mix" comment="note" owner="ann" public="true" )"
      R"(songCount="2" duration="61" created="2024-01-01T00:00:00Z" )"
      R"(changed="2024-01-02T00:00:00Z" coverArt="al1"></playlist>)"
      R"(<playlist id="p2" name="Bare" owner="bob" public="false" songCount="0" duration="0" )"
      R"(created="2024-01-01T00:00:00Z" changed="2024-01-01T00:00:00Z"></playlist></playlists>)");

  expectPayload(
      Answer<"playlist", PlaylistDetail>{NewEnvelope("ok"), {bare, {shortSong("s1")}}},
      R"("playlist":{"id":"p2","name":"Bare","owner":"bob","public":false,"songCount":0,)"
      R"("duration":0,"created":"2024-01-01T00:00:00Z","changed":"2024-01-01T00:00:00Z",)"
      R"("entry":[{"id":"s1",)" +
          kSongJSON + "]}",
      R"(<playlist id="p2" name="Bare" owner="bob" public="false" songCount="0" duration="0" )"
      R"(created="2024-01-01T00:00:00Z" changed="2024-01-01T00:00:00Z"><entry id="s1")" +
          kSongXML + "</entry></playlist>");
}

TEST(Records, PlayQueueBothForms) {
  expectPayload(
      Answer<"playQueue", PlayQueue>{
          NewEnvelope("ok"),
          {"s1", 1500, "ann", "2024-01-01T00:00:00Z", "phone", {shortSong("s1")}}},
      R"("playQueue":{"current":"s1","position":1500,"username":"ann",)"
      R"("changed":"2024-01-01T00:00:00Z","changedBy":"phone","entry":[{"id":"s1",)" +
          kSongJSON + "]}",
      R"(<playQueue current="s1" position="1500" username="ann" changed="2024-01-01T00:00:00Z" )"
      R"(changedBy="phone"><entry id="s1")" +
          kSongXML + "</entry></playQueue>");
  // Without a current song (it was deleted) the attribute is left out.
  expectPayload(Answer<"playQueue", PlayQueue>{NewEnvelope("ok"),
                                               {"", 0, "ann", "2024-01-01T00:00:00Z", "", {}}},
                R"("playQueue":{"position":0,"username":"ann","changed":"2024-01-01T00:00:00Z",)"
                R"("changedBy":"","entry":[]})",
                R"(<playQueue position="0" username="ann" changed="2024-01-01T00:00:00Z" )"
                R"(changedBy=""></playQueue>)");
  expectPayload(
      Answer<"playQueueByIndex", PlayQueueByIndex>{
          NewEnvelope("ok"), {0, 7, "ann", "2024-01-01T00:00:00Z", "web", {shortSong("s1")}}},
      R"("playQueueByIndex":{"currentIndex":0,"position":7,"username":"ann",)"
      R"("changed":"2024-01-01T00:00:00Z","changedBy":"web","entry":[{"id":"s1",)" +
          kSongJSON + "]}",
      R"(<playQueueByIndex currentIndex="0" position="7" username="ann" )"
      R"(changed="2024-01-01T00:00:00Z" changedBy="web"><entry id="s1")" +
          kSongXML + "</entry></playQueueByIndex>");
}

TEST(Records, BookmarkHoldsOneEntry) {
  const Bookmark withComment{
      5000, "ann", "intro", "2024-01-01T00:00:00Z", "2024-01-02T00:00:00Z", shortSong("s1")};
  const Bookmark bare{
      0, "ann", "", "2024-01-01T00:00:00Z", "2024-01-01T00:00:00Z", shortSong("s2")};
  expectPayload(
      Answer<"bookmarks", BookmarksContainer>{NewEnvelope("ok"), {{withComment, bare}}},
      R"("bookmarks":{"bookmark":[{"position":5000,"username":"ann","comment":"intro",)"
      R"("created":"2024-01-01T00:00:00Z","changed":"2024-01-02T00:00:00Z",)"
      R"("entry":{"id":"s1",)" +
          kSongJSON +
          R"(},{"position":0,"username":"ann","created":"2024-01-01T00:00:00Z",)"
          R"("changed":"2024-01-01T00:00:00Z","entry":{"id":"s2",)" +
          kSongJSON + "}]}",
      R"(<bookmarks><bookmark position="5000" username="ann" comment="intro" )"
      R"(created="2024-01-01T00:00:00Z" changed="2024-01-02T00:00:00Z"><entry id="s1")" +
          kSongXML +
          R"(</entry></bookmark><bookmark position="0" username="ann" )"
          R"(created="2024-01-01T00:00:00Z" changed="2024-01-01T00:00:00Z"><entry id="s2")" +
          kSongXML + "</entry></bookmark></bookmarks>");
}

// The reasons are repeated text elements in XML; unknown stream values, an
// empty error and a missing transcode are left out.
TEST(Records, TranscodeDecision) {
  const TranscodeDecision d{.CanTranscode = true,
                            .TranscodeReasons = {"ContainerNotSupported", "ProtocolNotSupported"},
                            .TranscodeParams = "mp3-192",
                            .SourceStream = {"http", "flac", "flac", 2, 900000, 44100, 16},
                            .TranscodeStream = StreamDetails{"http", "mp3", "mp3", 0, 192000}};
  expectPayload(
      Answer<"transcodeDecision", TranscodeDecision>{NewEnvelope("ok"), d},
      R"("transcodeDecision":{"canDirectPlay":false,"canTranscode":true,)"
      R"("transcodeParams":"mp3-192","transcodeReason":["ContainerNotSupported",)"
      R"("ProtocolNotSupported"],"sourceStream":{"protocol":"http","container":"flac",)"
      R"("codec":"flac","audioChannels":2,"audioBitrate":900000,"audioSamplerate":44100,)"
      R"("audioBitdepth":16},"transcodeStream":{"protocol":"http","container":"mp3",)"
      R"("codec":"mp3","audioBitrate":192000}})",
      R"(<transcodeDecision canDirectPlay="false" canTranscode="true" )"
      R"(transcodeParams="mp3-192"><transcodeReason>ContainerNotSupported</transcodeReason>)"
      R"(<transcodeReason>ProtocolNotSupported</transcodeReason><sourceStream protocol="http" )"
      R"(container="flac" codec="flac" audioChannels="2" audioBitrate="900000" )"
      R"(audioSamplerate="44100" audioBitdepth="16"></sourceStream><transcodeStream )"
      R"(protocol="http" container="mp3" codec="mp3" audioBitrate="192000">)"
      R"(</transcodeStream></transcodeDecision>)");
}

} // namespace
} // namespace tamberlo::subsonic
