// A track's lyrics as both APIs show them: parsed from LRC text (a sidecar
// file or the stored tag), or read from the ID3v2 SYLT frames of the file
// itself. Files are read when asked, never at scan time, and every read is
// bounded.
#pragma once

#include "common/error.h"
#include "library/roots.h"
#include "store/store.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace tamberlo::media {

// LRC text (a sidecar or a stored tag) longer than this is refused.
inline constexpr std::size_t kMaxLrcBytes = std::size_t{1} << 20;
// An ID3v2 tag longer than this is not parsed for SYLT frames: covers make
// tags of a few megabytes, nothing legitimate comes near this.
inline constexpr std::size_t kMaxEmbeddedTagBytes = std::size_t{16} << 20;
// One set of lyrics holds at most this many lines, and at most this many
// bytes of text in all (several time tags repeat a line's text).
inline constexpr std::size_t kMaxLyricsLines = 10000;
inline constexpr std::size_t kMaxLyricsTextBytes = std::size_t{4} << 20;
// The language of lyrics that do not name one, as taggers write it.
inline constexpr std::string_view kUnknownLanguage = "xxx";

struct LyricLine {
  std::int64_t StartMs = 0; // 0 for lines of unsynced lyrics
  std::string Text;
};

// Line starts are kept as written; OffsetMs is the LRC [offset:], which a
// positive value shows the lines sooner by. Answers with a field for it
// carry it for the client; others give withOffsetApplied.
struct Lyrics {
  bool Synced = false;
  std::string Lang = std::string(kUnknownLanguage);
  std::int64_t OffsetMs = 0;
  std::vector<LyricLine> Lines; // by start (stable) when synced, else as written
};

// LRC text as lyrics. Lines may carry several time tags ([mm:ss],
// [mm:ss.xx], [mm:ss.xxx]; minutes may pass 59), each giving the line once;
// [offset:±ms] and [la:]/[lang:] are kept, other metadata ([ar:], [ti:],
// [length:]...) is dropped, and untagged lines are skipped. Text without any
// time tag is unsynced lyrics of its lines, blank ones at either end
// dropped. Invalid UTF-8 becomes U+FFFD. Invalid for text over kMaxLrcBytes,
// text holding a NUL byte (not text), and results beyond the bounds above.
Result<Lyrics> parseLrc(std::string_view text);

// The lyrics files give for a track's path, in order: the sidecar LRC file
// beside it (the same name with ".lrc" instead of its extension), then each
// SYLT frame of its ID3v2 tag timed in milliseconds. Both are opened through
// roots (never out of the music folders). A file that is absent,
// unreadable, too large, not a regular file, or a sidecar that is a
// symbolic link gives nothing.
std::vector<Lyrics> fileLyrics(const library::Roots &roots, const std::string &trackPath);

// Every set of lyrics of the track: fileLyrics, then the stored lyrics tag.
// Empty when there are none; fails only when the stored tag cannot be read.
Result<std::vector<Lyrics>> trackLyrics(std::stop_token stop, const store::Store &q,
                                        const library::Roots &roots, const store::Track &track);

// The first track titled title (in any letter case) whose artist (its artist
// as tagged, else its artist's name) is artist in any letter case, among
// the oldest few such tracks that have lyrics; an empty artist matches any.
// Nothing when none matches or title is blank.
struct FoundLyrics {
  store::Track Track;
  std::string Artist; // as the match read it
  std::vector<Lyrics> All;
};
Result<std::optional<FoundLyrics>> findLyrics(std::stop_token stop, const store::Store &q,
                                              const library::Roots &roots, std::string_view artist,
                                              std::string_view title);

// The lyrics with their offset applied: each synced line starts OffsetMs
// sooner (later for a negative offset), never before 0, and OffsetMs is 0.
// Unsynced lyrics come back as they are.
Lyrics withOffsetApplied(Lyrics lyrics);

// The lines of lyrics as one text, separated by line feeds.
std::string plainText(const Lyrics &lyrics);

} // namespace tamberlo::media
