// The endpoints common Subsonic clients call at connect, on their home and
// detail screens and while browsing by folder, beyond the catalogue and media
// core: license and extensions, folder browsing (getMusicDirectory,
// getAlbumList, search2), genres, random songs, now playing, scan status,
// and valid empty answers for the per-user lists (stars, playlists, play
// queue) and the information lookups that need outside sources.
#pragma once

#include "common/time.h"
#include "db/db.h"
#include "http/http.h"
#include "http/router.h"
#include "library/library.h"
#include "subsonic/media.h"
#include "subsonic/node.h"
#include "subsonic/records.h"
#include "subsonic/response.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace tamberlo::subsonic {

// ---- records ----

// Element "license".
struct License {
  bool Valid = false;

  void describe(Node &node) const;
};

// One element "openSubsonicExtensions": the extension's name and the
// versions of it served (XML: "versions" child elements holding the number).
struct OpenSubsonicExtension {
  std::string Name;
  std::vector<std::int64_t> Versions;

  void describe(Node &node) const;
};

// Element "tokenInfo": whose API key the request carried.
struct TokenInfo {
  std::string Username;

  void describe(Node &node) const;
};

// A directory entry: an artist or an album as a folder ("child" in a
// listing, "album" in albumList and searchResult2).
// Empty fields other than id, isDir and title are left out.
struct DirectoryChild {
  std::string ID;
  std::string Parent;
  bool IsDir = true;
  std::string Title;
  std::string Album;
  std::string Artist;
  std::int64_t Year = 0;
  std::string CoverArt;
  std::string Created;

  void describe(Node &node) const;
};

// Element "directory": the folder's own id, name and parent (left out at the
// top), then its entries as "child" elements, directories before songs.
struct Directory {
  std::string ID;
  std::string Name;
  std::string Parent;
  std::vector<DirectoryChild> Directories;
  std::vector<SongRef> Songs;

  void describe(Node &node) const;
};

// Element "albumList": its entries are "album" elements of the directory
// entry type.
struct AlbumListContainer {
  std::vector<DirectoryChild> Albums;

  void describe(Node &node) const;
};

// Element "searchResult2": artists (id, name), albums as directories, songs.
struct SearchResult2Container {
  std::vector<ArtistRef> Artists;
  std::vector<DirectoryChild> Albums;
  std::vector<SongRef> Songs;

  void describe(Node &node) const;
};

// Element "genre": the name as text (JSON "value") with its counts.
struct Genre {
  std::string Name;
  std::int64_t SongCount = 0;
  std::int64_t AlbumCount = 0;

  void describe(Node &node) const;
};

// Element "genres".
struct GenresContainer {
  std::vector<Genre> Genres;

  void describe(Node &node) const;
};

// A list of songs under "song": randomSongs, topSongs, similarSongs,
// similarSongs2.
struct SongList {
  std::vector<SongRef> Songs;

  void describe(Node &node) const;
};

// Elements "artistInfo" and "artistInfo2": nothing is known about artists
// beyond the catalogue, so only the (empty) list of similar artists.
struct ArtistInfo {
  std::vector<ArtistRef> SimilarArtists;

  void describe(Node &node) const;
};

// Element "albumInfo" (of getAlbumInfo and getAlbumInfo2): no fields.
struct AlbumInfo {
  void describe(Node &node) const;
};

// Element "starred" (folder style): albums as directory entries.
struct StarredContainer {
  std::vector<ArtistRef> Artists;
  std::vector<DirectoryChild> Albums;
  std::vector<SongRef> Songs;

  void describe(Node &node) const;
};

// Element "starred2" (tag style): album records.
struct Starred2Container {
  std::vector<ArtistRef> Artists;
  std::vector<AlbumRef> Albums;
  std::vector<SongRef> Songs;

  void describe(Node &node) const;
};

// Element "playlist" (none exist yet).
struct Playlist {
  std::string ID;
  std::string Name;

  void describe(Node &node) const;
};

// Element "playlists".
struct PlaylistsContainer {
  std::vector<Playlist> Playlists;

  void describe(Node &node) const;
};

// Element "entry" of "nowPlaying": the song's fields, then who plays it.
struct NowPlayingEntry {
  SongRef Song;
  std::string Username;
  std::int64_t MinutesAgo = 0;
  std::int64_t PlayerID = 0;

  void describe(Node &node) const;
};

// Element "nowPlaying".
struct NowPlayingContainer {
  std::vector<NowPlayingEntry> Entries;

  void describe(Node &node) const;
};

// Element "scanStatus".
struct ScanStatus {
  bool Scanning = false;
  std::int64_t Count = 0;

  void describe(Node &node) const;
};

// The envelope followed by one payload under Key (the JSON key and the XML
// element name).
template <Describable Payload> struct PayloadResponse : Envelope {
  std::string_view Key;
  Payload Value;

  void describe(Node &node) const {
    Envelope::describe(node);
    node.record(Key, Value);
  }
};

// getOpenSubsonicExtensions: the list stands directly in the envelope.
struct OpenSubsonicExtensionsResponse : Envelope {
  std::vector<OpenSubsonicExtension> Extensions;

  void describe(Node &node) const;
};

// ---- messages ----

inline constexpr std::string_view kMsgDirectoryNotFound = "Directory not found";
inline constexpr std::string_view kMsgFailedToLoadDirectory = "Failed to load directory";
inline constexpr std::string_view kMsgFailedToLoadGenres = "Failed to load genres";
inline constexpr std::string_view kMsgFailedToLoadSongs = "Failed to load songs";
inline constexpr std::string_view kMsgFailedToLoadNowPlaying = "Failed to load now playing";
inline constexpr std::string_view kMsgMissingAPIKey = "Missing required parameter: apiKey";
inline constexpr std::string_view kMsgMissingArtist = "Missing required parameter: artist";
inline constexpr std::string_view kMsgNotAuthorizedToScan = "Not authorized to start scans";
inline constexpr std::string_view kMsgScanUnavailable = "Library scanning is not configured";

// The one music folder's identifier and name; getMusicDirectory lists the
// artists under it.
inline constexpr std::string_view kMusicFolderID = "1";
inline constexpr std::string_view kMusicFolderName = "Music";

// getRandomSongs: "size" defaults to 10 and is bounded to 1..500; the songs
// are drawn from a window of kRandomWindowFactor times as many tracks.
inline constexpr std::int64_t kRandomSongsDefaultSize = 10;
inline constexpr std::int64_t kRandomSongsMaxSize = 500;
inline constexpr std::int64_t kRandomWindowFactor = 4;

// getNowPlaying lists what was announced in the last 10 minutes.
inline constexpr std::chrono::minutes kNowPlayingWindow{10};

// ---- handlers ----

struct clientHandlers {
  db::PoolPtr pool;
  std::shared_ptr<nowPlayingMap> nowPlaying; // shared with scrobble
  std::shared_ptr<library::ScanJobs> scans;  // may be absent
  std::function<Timestamp()> now;            // the wall clock

  // Connect.
  http::Response getLicense(http::Request &req) const;
  http::Response getOpenSubsonicExtensions(http::Request &req) const;
  http::Response tokenInfo(http::Request &req) const;

  // Folder browsing (folders.cpp).
  http::Response getMusicDirectory(http::Request &req) const;
  http::Response getAlbumList(http::Request &req) const;
  http::Response search2(http::Request &req) const;

  // Home and detail screens.
  http::Response getGenres(http::Request &req) const;
  http::Response getRandomSongs(http::Request &req) const;
  http::Response getArtistInfo(http::Request &req) const;
  http::Response getArtistInfo2(http::Request &req) const;
  http::Response getAlbumInfo(http::Request &req) const;
  http::Response getAlbumInfo2(http::Request &req) const;
  http::Response getTopSongs(http::Request &req) const;
  http::Response getSimilarSongs(http::Request &req) const;
  http::Response getSimilarSongs2(http::Request &req) const;
  http::Response getStarred(http::Request &req) const;
  http::Response getStarred2(http::Request &req) const;
  http::Response getPlaylists(http::Request &req) const;
  http::Response getPlayQueue(http::Request &req) const;
  http::Response getNowPlaying(http::Request &req) const;
  http::Response getScanStatus(http::Request &req) const;
  http::Response startScan(http::Request &req) const;
};

// Handlers over the pool, the process's now-playing map and its scan jobs
// (may be null: startScan then fails and the status is "not scanning"), with
// the system clock.
clientHandlers newClientHandlers(db::PoolPtr pool, std::shared_ptr<nowPlayingMap> nowPlaying,
                                 std::shared_ptr<library::ScanJobs> scans);

// Registers every endpoint above (four routes each, registerEndpoint).
void registerClientEndpoints(http::Router &router, const clientHandlers &handlers);

// The extensions announced by getOpenSubsonicExtensions.
std::vector<OpenSubsonicExtension> openSubsonicExtensions();

// An album as a directory entry: its title (also as "album"), its artist
// and the artist as parent, its cover, year and creation time.
DirectoryChild albumChild(const AlbumRef &album);
// An artist as a directory entry under the music folder.
DirectoryChild artistChild(const dbq::Artist &artist);

} // namespace tamberlo::subsonic
