// The payload records of the Subsonic answers and the response records that
// carry them. Each record lists its fields in wire order in describe(); the
// element name of a record is the key its parent holds it under.
#pragma once

#include "subsonic/protocol/envelope.h"
#include "subsonic/protocol/node.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamberlo::subsonic {

// ---- system ----

// Element "musicFolder".
struct MusicFolder {
  std::int64_t ID = 0;
  std::string Name;

  void describe(Node &node) const;
};

// Element "musicFolders".
struct MusicFoldersContainer {
  std::vector<MusicFolder> MusicFolders;

  void describe(Node &node) const;
};

// Element "user": the Subsonic view of an account. Email is always written,
// empty when unknown; the music folders the account may read follow as
// "folder" elements (JSON: an array of numbers).
struct User {
  std::string Username;
  std::string Email;
  bool ScrobblingEnabled = false;
  bool AdminRole = false;
  bool SettingsRole = false;
  bool DownloadRole = false;
  bool UploadRole = false;
  bool PlaylistRole = false;
  bool CoverArtRole = false;
  bool CommentRole = false;
  bool PodcastRole = false;
  bool StreamRole = false;
  bool JukeboxRole = false;
  bool ShareRole = false;
  bool VideoConversionRole = false;
  std::vector<std::int64_t> Folders;

  void describe(Node &node) const;
};

// Element "users": every account, one "user" each.
struct UsersContainer {
  std::vector<User> Users;

  void describe(Node &node) const;
};

// ---- parts of songs and albums (OpenSubsonic) ----

// An element of "artists" and "albumArtists": the artist's id and name.
struct NamedArtist {
  std::string ID;
  std::string Name;

  void describe(Node &node) const;
};

// An element of "genres" (ItemGenre).
struct ItemGenre {
  std::string Name;

  void describe(Node &node) const;
};

// Element "recordLabels".
struct RecordLabel {
  std::string Name;

  void describe(Node &node) const;
};

// Element "discTitles".
struct DiscTitle {
  std::int64_t Disc = 0;
  std::string Title;

  void describe(Node &node) const;
};

// Elements "releaseDate" and "originalReleaseDate" (ItemDate): only the
// known parts.
struct ItemDate {
  std::int64_t Year = 0;
  std::int64_t Month = 0;
  std::int64_t Day = 0;

  void describe(Node &node) const;
};

// Element "replayGain": only the known values (0 dB is a value).
struct ReplayGain {
  std::optional<double> TrackGain;
  std::optional<double> AlbumGain;
  std::optional<double> TrackPeak;
  std::optional<double> AlbumPeak;

  void describe(Node &node) const;
};

// ---- artist indexes ----

// Element "artist" in indexes and search results.
struct ArtistRef {
  std::string ID;
  std::string Name;
  // Written when known, also 0 (the tag form requires it); the folder form
  // of a search names the artist only.
  std::optional<std::int64_t> AlbumCount;
  // The caller's: when starred (RFC 3339) and the rating; omitted when empty.
  std::string Starred;
  std::int64_t UserRating = 0;
  std::string MusicBrainzID; // omitted when empty
  std::string SortName;      // omitted when empty
  std::string CoverArt;      // omitted when empty: the artist has no picture

  void describe(Node &node) const;
};

// Element "index": the artists under one heading.
struct Index {
  std::string Name;
  std::vector<ArtistRef> Artists;

  void describe(Node &node) const;
};

// Element "indexes".
struct IndexesContainer {
  std::int64_t LastModified = 0;
  std::string IgnoredArticles;
  std::vector<Index> Indexes;

  void describe(Node &node) const;
};

// Element "artists".
struct ArtistsContainer {
  std::string IgnoredArticles;
  std::vector<Index> Indexes;

  void describe(Node &node) const;
};

// ---- browsing ----

// Element "album" in lists. Empty fields other than the first four, the
// song count and the duration are left out.
struct AlbumRef {
  std::string ID;
  std::string Name;
  std::string Artist;
  std::string ArtistID;
  std::string CoverArt;
  std::int64_t SongCount = 0;
  std::int64_t Duration = 0;
  std::string Created;
  std::int64_t Year = 0;
  std::string Genre;
  // The caller's, omitted when empty: plays of the album's tracks, when
  // starred, the latest play (RFC 3339) and the rating.
  std::int64_t PlayCount = 0;
  std::string Starred;
  std::string Played;
  std::int64_t UserRating = 0;
  // OpenSubsonic, after the fields above: empty text and unknown dates are
  // left out; the lists are always written (XML: nothing when empty).
  std::string SortName;
  std::string MusicBrainzID;
  bool IsCompilation = false;
  std::string DisplayArtist;
  std::vector<NamedArtist> Artists;
  std::vector<ItemGenre> Genres;
  std::vector<std::string> ReleaseTypes;
  std::vector<RecordLabel> RecordLabels;
  std::optional<ItemDate> OriginalReleaseDate;
  std::optional<ItemDate> ReleaseDate;

  void describe(Node &node) const;
};

// Element "song".
struct SongRef {
  std::string ID;
  std::string Parent;
  std::string Title;
  std::string Album;
  std::string Artist;
  std::string ArtistID;
  std::string AlbumID;
  std::int64_t Track = 0;
  std::int64_t DiscNumber = 0;
  std::string Genre;
  std::string CoverArt;
  std::int64_t Size = 0;
  std::string ContentType;
  std::string Suffix;
  std::int64_t Duration = 0;
  std::int64_t BitRate = 0;
  // The caller's, omitted when empty; the average is over every user who
  // rated the song.
  std::int64_t UserRating = 0;
  double AverageRating = 0;
  std::int64_t PlayCount = 0;
  std::string Starred;
  std::string Played;
  bool IsDir = false;
  std::string Type = "music";
  // OpenSubsonic, after the fields above: empty values are left out, the
  // lists and replayGain are always written.
  std::int64_t SamplingRate = 0;
  std::int64_t BitDepth = 0;
  std::int64_t ChannelCount = 0;
  std::int64_t Bpm = 0;
  std::string Comment;
  std::string SortName;
  std::string MusicBrainzID;
  std::string DisplayArtist;
  std::string DisplayAlbumArtist;
  std::vector<std::string> Isrc;
  std::vector<ItemGenre> Genres;
  std::vector<NamedArtist> Artists;
  std::vector<NamedArtist> AlbumArtists;
  subsonic::ReplayGain ReplayGain;

  void describe(Node &node) const;
};

// Element "album" of getAlbum: the fields of AlbumRef, with the song count
// and duration always written, then the songs.
struct AlbumDetail {
  std::string ID;
  std::string Name;
  std::string Artist;
  std::string ArtistID;
  std::string CoverArt;
  std::int64_t SongCount = 0;
  std::int64_t Duration = 0;
  std::string Created;
  std::int64_t Year = 0;
  std::string Genre;
  std::int64_t PlayCount = 0;
  std::string Starred;
  std::string Played;
  std::int64_t UserRating = 0;
  // OpenSubsonic, after the fields above: empty text and unknown dates are
  // left out; the lists are always written (XML: nothing when empty).
  std::string SortName;
  std::string MusicBrainzID;
  bool IsCompilation = false;
  std::string DisplayArtist;
  std::vector<NamedArtist> Artists;
  std::vector<ItemGenre> Genres;
  std::vector<std::string> ReleaseTypes;
  std::vector<RecordLabel> RecordLabels;
  std::optional<ItemDate> OriginalReleaseDate;
  std::optional<ItemDate> ReleaseDate;
  std::vector<DiscTitle> DiscTitles;
  std::vector<SongRef> Songs;

  void describe(Node &node) const;
};

// Element "artist" of getArtist.
struct ArtistDetail {
  std::string ID;
  std::string Name;
  std::int64_t AlbumCount = 0;
  std::string Starred;
  std::int64_t UserRating = 0;
  std::string MusicBrainzID; // omitted when empty
  std::string SortName;      // omitted when empty
  std::string CoverArt;      // omitted when empty
  std::vector<AlbumRef> Albums;

  void describe(Node &node) const;
};

// ---- album lists and search ----

// Element "albumList2".
struct AlbumList2Container {
  std::vector<AlbumRef> Albums;

  void describe(Node &node) const;
};

// Element "searchResult3".
struct SearchResult3Container {
  std::vector<ArtistRef> Artists;
  std::vector<AlbumRef> Albums;
  std::vector<SongRef> Songs;

  void describe(Node &node) const;
};

// ---- response records: the envelope, then one payload ----

// The one shape of an answer: the envelope, then one payload under Key (its
// JSON key and XML element name), fixed with the answer's type.
template <std::size_t N> struct PayloadKey {
  char text[N];
  constexpr PayloadKey(const char (&s)[N]) { std::copy_n(s, N, text); }
  constexpr std::string_view view() const { return {text, N - 1}; }
};

template <PayloadKey Key, Describable Payload> struct Answer : Envelope {
  Payload Value;

  void describe(Node &node) const {
    Envelope::describe(node);
    node.record(Key.view(), Value);
  }
};

using MusicFoldersResponse = Answer<"musicFolders", MusicFoldersContainer>;
using UserResponse = Answer<"user", subsonic::User>;
using UsersResponse = Answer<"users", UsersContainer>;
using IndexesResponse = Answer<"indexes", IndexesContainer>;
using ArtistsResponse = Answer<"artists", ArtistsContainer>;
using ArtistResponse = Answer<"artist", ArtistDetail>;
using AlbumResponse = Answer<"album", AlbumDetail>;
using SongResponse = Answer<"song", SongRef>;
using AlbumList2Response = Answer<"albumList2", AlbumList2Container>;
using SearchResult3Response = Answer<"searchResult3", SearchResult3Container>;

// ---- records of the client endpoints ----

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
  // The caller's, omitted when empty; the average is everyone's.
  std::int64_t UserRating = 0;
  double AverageRating = 0;
  std::int64_t PlayCount = 0;
  std::string Created;
  std::string Starred;
  std::string Played;

  void describe(Node &node) const;
};

// Element "directory": the folder's own id, name and parent (left out at the
// top), the caller's fields of the artist or album it is (omitted when
// empty; the average is everyone's), then its entries as "child" elements,
// directories before songs.
struct Directory {
  std::string ID;
  std::string Name;
  std::string Parent;
  std::string Starred;
  std::int64_t UserRating = 0;
  double AverageRating = 0;
  std::int64_t PlayCount = 0;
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
// beyond the catalogue: the artist's picture from its folder when it has one,
// and the (empty) list of similar artists.
struct ArtistInfo {
  std::string SmallImageUrl, MediumImageUrl, LargeImageUrl; // all or none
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

// Element "playlist" in lists. The comment and the cover are left out when
// empty.
struct Playlist {
  std::string ID;
  std::string Name;
  std::string Comment;
  std::string Owner;
  bool Public = false;
  std::int64_t SongCount = 0;
  std::int64_t Duration = 0; // seconds
  std::string Created;
  std::string Changed;
  std::string CoverArt;

  void describe(Node &node) const;
};

// Element "playlist" of getPlaylist: the fields of Playlist, then the songs
// as "entry" elements.
struct PlaylistDetail {
  subsonic::Playlist Playlist;
  std::vector<SongRef> Entries;

  void describe(Node &node) const;
};

// Element "playQueue": the current song (left out when there is none), the
// position in it in milliseconds, whose queue, when and by which client it
// was saved, then the songs as "entry" elements.
struct PlayQueue {
  std::string Current;
  std::int64_t Position = 0;
  std::string Username;
  std::string Changed;
  std::string ChangedBy;
  std::vector<SongRef> Entries;

  void describe(Node &node) const;
};

// Element "playQueueByIndex": as PlayQueue with the current song's index in
// the list instead of its identifier.
struct PlayQueueByIndex {
  std::int64_t CurrentIndex = 0;
  std::int64_t Position = 0;
  std::string Username;
  std::string Changed;
  std::string ChangedBy;
  std::vector<SongRef> Entries;

  void describe(Node &node) const;
};

// Element "bookmark": the position in milliseconds, the comment (left out
// when empty), then the song as one "entry" element.
struct Bookmark {
  std::int64_t Position = 0;
  std::string Username;
  std::string Comment;
  std::string Created;
  std::string Changed;
  SongRef Entry;

  void describe(Node &node) const;
};

// Element "bookmarks".
struct BookmarksContainer {
  std::vector<Bookmark> Bookmarks;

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
  std::string PlayerName; // the client's name; omitted when it gave none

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

// Element "lyrics" of getLyrics: the song's artist and title, the text as
// element text (JSON "value"); no fields at all when nothing matched.
struct Lyrics {
  bool Found = false;
  std::string Artist;
  std::string Title;
  std::string Value;

  void describe(Node &node) const;
};

// Element "line" (OpenSubsonic): the start in milliseconds, written only for
// synced lyrics, and the text as element text.
struct LyricLine {
  std::optional<std::int64_t> Start;
  std::string Value;

  void describe(Node &node) const;
};

// Element "structuredLyrics" (OpenSubsonic): the offset is always written.
struct StructuredLyrics {
  std::string DisplayArtist;
  std::string DisplayTitle;
  std::string Lang;
  std::int64_t Offset = 0;
  bool Synced = false;
  std::vector<LyricLine> Lines;

  void describe(Node &node) const;
};

// Element "lyricsList" (OpenSubsonic).
struct LyricsList {
  std::vector<StructuredLyrics> Sets;

  void describe(Node &node) const;
};

// Element "sourceStream" or "transcodeStream" (OpenSubsonic StreamDetails):
// bit rate in bits/s; unknown values are left out.
struct StreamDetails {
  std::string Protocol;
  std::string Container;
  std::string Codec;
  std::int64_t AudioChannels = 0;
  std::int64_t AudioBitrate = 0;
  std::int64_t AudioSamplerate = 0;
  std::int64_t AudioBitdepth = 0;

  void describe(Node &node) const;
};

// Element "transcodeDecision" (OpenSubsonic): the reasons as "transcodeReason"
// texts, the transcode's stream only when there is one.
struct TranscodeDecision {
  bool CanDirectPlay = false;
  bool CanTranscode = false;
  std::vector<std::string> TranscodeReasons;
  std::string ErrorReason;
  std::string TranscodeParams;
  StreamDetails SourceStream;
  std::optional<StreamDetails> TranscodeStream;

  void describe(Node &node) const;
};

// getOpenSubsonicExtensions: the list stands directly in the envelope.
struct OpenSubsonicExtensionsResponse : Envelope {
  std::vector<OpenSubsonicExtension> Extensions;

  void describe(Node &node) const;
};

} // namespace tamberlo::subsonic
