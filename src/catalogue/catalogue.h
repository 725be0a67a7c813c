// The catalogue as both APIs read it: artists with their albums, albums with
// their tracks, tracks with the names of their album and artist, and the
// batch lookups that name and count list entries. The rules live here once;
// each front end maps these records to its own wire format and chooses its
// own messages from the step that failed.
//
// Every read costs a fixed number of statements whatever the list's length:
// per-entry facts (artist names, album and track counts, parent albums) come
// from one batch statement per kind.
#pragma once

#include "common/error.h"
#include "common/time.h"
#include "common/uuid.h"
#include "db/db.h"
#include "store/store.h"

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace tamberlo::catalogue {

// ---- rules shared by every answer ----

// The calendar year of a release date; 0 without one.
std::int64_t yearOf(const std::optional<Date> &date);
// Milliseconds as whole seconds, halves rounded up.
std::int64_t roundedSeconds(std::int64_t ms);
// The identifiers sorted, each once (the batch statements' argument).
std::vector<Uuid> distinctIDs(std::vector<Uuid> ids);

// ---- a person's alphabet ----
//
// Names are listed in the order of the Unicode root collation (the
// database's "name_order", migration 0018): letters by their base letter,
// accents and case deciding only between names otherwise alike;
// punctuation, symbols and digits before every letter; then the scripts in
// turn (Latin, Greek, Cyrillic, ..., Han). Sort names already leave out a
// leading article.

// The heading an index files a sort name under, from its first character
// (white space around the name ignored), so that each heading gathers names
// that stand together in that order:
// - a letter the collation sorts as one of A to Z, whatever its accents or
//   case, is that letter: "Ágætis" A, "Ólöf", "Øystein" and "Öhman" O, "Æ"
//   A (it sorts as "ae"), "ß" S, "Ł" L, "Ð" D;
// - any other letter heads its own group, as its capital without accents
//   when the collation sorts it as that letter (Greek "Ά" Α, Cyrillic "ё"
//   Е, "ж" Ж), else as itself: "Þ" and "Ŋ" (which sort as letters of their
//   own, after Z and after N), "Й", and each Han, kana or Hangul character;
// - digits, punctuation, symbols, a blank name or invalid UTF-8 are "#".
std::string indexLetter(std::string_view sortName);

// An artist of a list: a track's artists, an album's album artists.
struct Named {
  Uuid ID;
  std::string Name;
};

// The name to show for a list of artists: as tagged when it was, else the
// names joined with ", ".
std::string displayName(const std::optional<std::string> &tagged,
                        const std::vector<Named> &artists);

// A subtitle of one disc of an album.
struct DiscTitle {
  std::int32_t Disc = 0;
  std::string Title;
};

// The discs' subtitles from their tracks: the first track of a disc that
// carries one names it; by disc number.
std::vector<DiscTitle> discTitles(const std::vector<store::Track> &tracks);

// What a track carries beyond its row: every artist and genre in tag order,
// its album's artists and the album artist as shown, and whether a cover is
// found for it. A track scanned before the lists existed has its own artist
// and genre as lists of one.
struct TrackLists {
  std::vector<Named> Artists;
  std::vector<std::string> Genres;
  std::vector<Named> AlbumArtists;
  std::string DisplayArtist;
  std::string DisplayAlbumArtist;
  bool HasCover = false;
};

// The one artist a song record names where it has room for one: the
// track's own (never its album's), its artist text as tagged ("Lead Singer
// feat. Side Kick"; the names of its artists joined when untagged) and its
// first artist.
Named trackArtist(const store::Track &track, const TrackLists &lists);

// A track's cover is its own picture, else its album's.
bool hasCover(const store::Track &track, const store::Album &album);

// An album's artists in tag order and the genres its tracks hold (by name).
struct AlbumLists {
  std::vector<Named> Artists;
  std::vector<std::string> Genres;
  std::string DisplayArtist;
};

// ---- records ----

struct ArtistEntry {
  store::Artist Artist;
  std::int64_t AlbumCount = 0;
};

struct AlbumEntry {
  store::Album Album;
  std::string ArtistName; // the album artist's
  std::int64_t TrackCount = 0;
  std::int64_t DurationSec = 0; // its tracks', each rounded (roundedSeconds), summed
  AlbumLists Lists;
};

struct TrackEntry {
  store::Track Track;
  std::string AlbumTitle;
  TrackLists Lists;
};

// A heading of the artist index, with its artists in the listing's order.
struct IndexHeading {
  std::string Letter;
  // The place of its first artist in the alphabetical listing (which holds
  // the same artists in the same order).
  std::int64_t Offset = 0;
  std::vector<ArtistEntry> Artists;
};

struct ArtistWithAlbums {
  store::Artist Artist;
  std::vector<AlbumEntry> Albums; // named after the artist, in the store's order
};

struct AlbumWithTracks {
  store::Album Album;
  store::Artist Artist; // the album artist
  std::vector<store::Track> Tracks;
  AlbumLists Lists;
  std::vector<catalogue::TrackLists> PerTrack; // one per track, in the same order
  std::vector<DiscTitle> DiscTitles;
  std::int64_t DurationSec = 0; // as AlbumEntry's: the tracks' rounded seconds summed
};

struct TrackWithParents {
  store::Track Track;
  store::Album Album;
  store::Artist Artist; // the track's own artist
  TrackLists Lists;
};

// The whole catalogue in numbers: its artists, albums and tracks, how long
// its tracks play together (whole seconds, the sum rounded once) and how
// many bytes their files take.
struct Totals {
  std::int64_t Artists = 0;
  std::int64_t Albums = 0;
  std::int64_t Tracks = 0;
  std::int64_t DurationSec = 0;
  std::int64_t SizeBytes = 0;
};

// ---- failures ----

// The statement of a read that failed; the front ends answer by it.
enum class Step {
  Artist,       // the artist itself
  ArtistAlbums, // an artist's albums
  Album,        // the album itself
  AlbumArtist,  // an album's artist
  AlbumTracks,  // an album's tracks
  Track,        // the track itself
  TrackAlbum,   // a track's album
  TrackArtist,  // a track's artist
  ArtistNames,  // the names of list entries' artists
  AlbumCounts,  // album counts of artists
  TrackCounts,  // track counts of albums
  Albums,       // the albums of list entries
  Lists,        // the artist and genre lists of list entries
};

struct Failure {
  Step At;
  Error Cause;

  // The row asked for by identifier does not exist.
  bool notFound() const { return Cause.is(ErrorKind::NotFound); }
};

template <typename T> using Read = std::expected<T, Failure>;

// What a list of albums does about track counts and durations (read in one
// statement): not asked for, required (a failed count fails the read), or
// best effort (a failed count leaves every count and duration at 0).
enum class TrackCounts { Skip, Required, BestEffort };

// ---- reads ----

class Catalogue {
public:
  explicit Catalogue(db::DBTX &db) : q_(db) {}

  // The artist and its albums, each counting its tracks as asked.
  Read<ArtistWithAlbums> artistWithAlbums(std::stop_token stop, const Uuid &id,
                                          TrackCounts counts) const;
  // The album, its artist and its tracks (disc and track order).
  Read<AlbumWithTracks> albumWithTracks(std::stop_token stop, const Uuid &id) const;
  // The track with its album and its own artist.
  Read<TrackWithParents> track(std::stop_token stop, const Uuid &id) const;

  // The catalogue's totals (one statement); the store's error when it fails.
  Result<Totals> totals(std::stop_token stop) const;

  // The listed artists (those of at least one album, as its album artist),
  // each with its album count, under their headings (indexLetter of the
  // sort name) in the listing's order; one statement. An artist credited
  // only on tracks is not listed: its songs, its own page and search reach it.
  Result<std::vector<IndexHeading>> artistIndex(std::stop_token stop) const;

  // Artists with their album counts (one statement).
  Read<std::vector<ArtistEntry>> withAlbumCounts(std::stop_token stop,
                                                 std::vector<store::Artist> artists) const;
  // Albums named after their artists (one statement; a missing artist fails
  // with the not-found error), counting their tracks and summing their
  // durations as asked.
  Read<std::vector<AlbumEntry>>
  withArtistNames(std::stop_token stop, std::vector<store::Album> albums, TrackCounts counts) const;
  // Tracks named after their albums and own artists (one statement each; a
  // missing album or artist fails with the not-found error).
  Read<std::vector<TrackEntry>> withParents(std::stop_token stop,
                                            std::vector<store::Track> tracks) const;

  // The statements themselves, for the lists and searches that pick their
  // rows before naming them.
  const store::Store &queries() const { return q_; }

private:
  Result<std::map<Uuid, std::string>> artistNames(std::stop_token stop,
                                                  std::vector<Uuid> ids) const;
  Result<std::map<Uuid, store::TrackSums>> trackCounts(std::stop_token stop,
                                                       std::vector<Uuid> albumIDs) const;
  // The artist and genre lists of tracks (three statements: track artists,
  // track genres, album artists) given their albums by identifier.
  Result<std::vector<TrackLists>> trackLists(std::stop_token stop,
                                             const std::vector<store::Track> &tracks,
                                             const std::map<Uuid, store::Album> &albums,
                                             const std::map<Uuid, std::string> &artistNames) const;
  // The artist and genre lists of albums (two statements). The genres come
  // from the albums' tracks: unless required, a failure to read them leaves
  // every album without genres, as a best-effort track count does.
  Result<std::vector<AlbumLists>> albumLists(std::stop_token stop,
                                             const std::vector<store::Album> &albums,
                                             const std::map<Uuid, std::string> &artistNames,
                                             bool genresRequired) const;
  // The albums' track counts and durations as the caller asked for them.
  Read<std::map<Uuid, store::TrackSums>> countsAsAsked(std::stop_token stop,
                                                       const std::vector<store::Album> &albums,
                                                       TrackCounts counts) const;

  store::Store q_;
};

} // namespace tamberlo::catalogue
