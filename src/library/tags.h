// Reads the tag values, playing time and stream properties the catalogue
// keeps from an already open audio file. The container is recognised from the file's first
// bytes, never from its name, so a mislabelled file is read as what it is.
#pragma once

#include "common/error.h"
#include "common/time.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamberlo::library {

enum class AudioFormat { MPEG, FLAC, OggVorbis, OggOpus, OggFLAC, MP4 };

// The exact content type of a format: "audio/mpeg", "audio/flac",
// "audio/ogg" or "audio/mp4".
std::string_view contentType(AudioFormat format);

// The container of the open file fd by its first bytes (read with pread, so
// the file offset stays); fails for anything not in AudioFormat.
Result<AudioFormat> sniffAudioFormat(int fd);

// How values are read.
struct TagOptions {
  // A genre value is split at each of these (and trimmed); several genre
  // values are taken as they are, then split too.
  std::vector<std::string> genreSeparators = {";"};
};

// Bounds on what one file may put in the catalogue. Longer values are cut on
// a character boundary, longer lists lose their tail.
inline constexpr std::size_t kMaxNameChars = 1000;  // names, titles, identifiers
inline constexpr std::size_t kMaxTextChars = 32768; // comments and lyrics
inline constexpr std::size_t kMaxListValues = 100;  // artists, genres, labels, ...

// Every text here is storable (valid UTF-8 without NUL: a value is cut at a
// NUL, invalid bytes become U+FFFD) and within the bounds above; empty or
// absent when the file does not say.
struct Tags {
  AudioFormat format{};
  std::string title;
  std::string album;
  std::string artist;                    // the track artist as tagged (values joined by "; ")
  std::vector<std::string> artists;      // each track artist: ARTISTS, else the ARTIST values
  std::string albumArtist;               // the album artist as tagged
  std::vector<std::string> albumArtists; // ALBUMARTISTS, else the ALBUMARTIST values
  bool compilation = false;
  int year = 0;                            // 0 when absent
  std::optional<PartialDate> date;         // the release date, as precise as tagged
  std::optional<PartialDate> originalDate; // ORIGINALDATE
  std::string genre;                       // the first genre
  std::vector<std::string> genres;         // every genre, split, without repeats
  int track = 0;                           // number of a "n/total" position, 0 when absent
  int trackTotal = 0;
  int disc = 0;
  int discTotal = 0;
  std::string discSubtitle;
  std::string titleSort, albumSort, artistSort, albumArtistSort;
  std::vector<std::string> artistSorts, albumArtistSorts; // every value, for pairing with lists
  std::vector<std::string> releaseTypes;
  std::vector<std::string> labels;
  std::string mbRecordingID;    // MUSICBRAINZ_TRACKID
  std::string mbReleaseTrackID; // MUSICBRAINZ_RELEASETRACKID
  std::string mbReleaseID;      // MUSICBRAINZ_ALBUMID
  std::string mbReleaseGroupID; // MUSICBRAINZ_RELEASEGROUPID
  std::vector<std::string> mbArtistIDs;
  std::vector<std::string> mbAlbumArtistIDs;
  std::string isrc;
  int bpm = 0;
  std::string comment;
  std::string lyrics;
  std::optional<double> replayGainTrackGain, replayGainTrackPeak;
  std::optional<double> replayGainAlbumGain, replayGainAlbumPeak;
  // Audio length from the stream headers, 0 when the headers do not tell;
  // the same for the other stream properties.
  std::int32_t lengthMs = 0;
  int bitrateKbps = 0;
  int sampleRate = 0;
  int bitDepth = 0;
  int channels = 0;
  // Whether the file embeds a picture (read only when asked for).
  bool hasPicture = false;
  // Whether some value or list was cut to the bounds above.
  bool cut = false;
};

// Reads tags and length from fd, which stays open and owned by the caller
// (its file offset is moved). Fails when the content is not one of the
// supported containers or carries no tag block: for MPEG that means neither an
// ID3v2 nor an ID3v1 tag; for FLAC no Vorbis comment, ID3v2 or ID3v1; for MP4
// no metadata atom. Ogg streams always carry a comment header.
Result<Tags> readTags(int fd, const TagOptions &options = {});

// A tagged date, as precise as it is written: a year of one to four digits
// ("1", "0001", "2015"), "YYYY-MM", "YYYY-MM-DD" or "YYYYMMDD", optionally
// followed by a time ("T…" or " …"). Years run from 1 to 9999. Nothing for
// anything else, or for an impossible date ("0000", "2015-13", "2019-02-30").
std::optional<PartialDate> parseTagDate(std::string_view text);

// The leading decimal number of a ReplayGain value such as "-6.5 dB", or
// nothing.
std::optional<double> parseGain(std::string_view text);

// text made storable and cut to at most maxChars characters; cut tells
// whether anything was lost beyond the invalid bytes replaced.
std::string storableText(std::string_view text, std::size_t maxChars, bool &cut);

// The leading number of a position such as "3/12", or 0 when there is none.
int positionNumber(std::string_view text);

} // namespace tamberlo::library
