// Short audio files made with ffmpeg on first use (and kept in the build tree
// for later test processes), and small helpers for building libraries out of
// them. Tests copy these files; they never change them in place.
#pragma once

#include "logging/logging.h"
#include "support/tempdir.h"

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace tamberlo::library::testing {

namespace fs = std::filesystem;

// Every file is a 1.5 s sine tone.
struct AudioFiles {
  fs::path dir;
  // Fully tagged: title "Song <ext>", artist "The Testers", album
  // "First Light", date 2019, genre "Rock", track 3/12, disc 2/3.
  fs::path mp3, flac, ogg, m4a;
  fs::path bareMp3;     // an ID3v2 tag without any frame
  fs::path untaggedMp3; // no ID3v2, no ID3v1
  fs::path id3v1Mp3;    // ID3v1 only: title "Old Title", artist "Old Artist"
  fs::path otherArtist; // FLAC, artist "Band B", album "Second", no title
  fs::path year2001;    // MP3, artist "Year Band", album "Same Album", date 2001
  fs::path year2002;    // MP3, artist "Year Band", album "Same Album", date 2002

  // ffmpeg's tone and tags (as fully tagged, plus album artist "The Band",
  // TSST "Side A"), then richTags() written through TagLib.
  fs::path richMp3, richFlac, richOgg, richM4a;

  std::vector<fs::path> fourFormats() const { return {mp3, flac, ogg, m4a}; }
  std::vector<fs::path> richFormats() const { return {richMp3, richFlac, richOgg, richM4a}; }
};

using TagValues = std::vector<std::pair<std::string, std::vector<std::string>>>;

// The properties of the rich files.
const TagValues &richTags();

// Replaces these properties of a file in place through TagLib (an empty
// list removes one); throws on failure (test set-up only).
void setTags(const fs::path &file, const TagValues &values);

using TimedText = std::vector<std::pair<unsigned, std::string>>;

// Adds an ID3v2 SYLT frame of lyrics to an MP3 in place through TagLib,
// timed in milliseconds or else in MPEG frames; throws on failure.
void addSyncedLyrics(const fs::path &mp3, const std::string &language, const TimedText &lines,
                     bool inMilliseconds = true);

// Embeds a picture (front cover, the given bytes and content type) in an
// audio file of any of the four formats in place through TagLib, in place of
// any it had; throws on failure.
void addPicture(const fs::path &file, const std::string &bytes,
                const std::string &contentType = "image/jpeg");

// Built on first use.
const AudioFiles &audioFiles();

// A small picture made by ffmpeg at out, its type by out's extension (".jpg",
// ".png"); returns out.
fs::path makePicture(const fs::path &out);
// A short tone made by ffmpeg at out, its container by out's extension, with
// these tags ("key=value", as -metadata takes them) and, when picture is
// given, that picture embedded as its cover; returns out.
fs::path makeTone(const fs::path &out, const std::vector<std::string> &metadata,
                  const fs::path &picture = {});

using testsupport::TempDir;

// The whole file (empty when it cannot be read).
std::string readFile(const fs::path &path);

// Runs a command line through /bin/sh; returns its standard output and
// throws on a non-zero exit (test set-up only).
std::string sh(const std::string &command);

// Records log lines (JSON format) for inspection.
class CapturedLog {
public:
  CapturedLog();
  logging::LoggerPtr logger() const { return logger_; }
  std::vector<std::string> lines() const;
  // Lines whose "msg" is exactly msg.
  std::vector<std::string> withMessage(std::string_view msg) const;

private:
  struct State {
    mutable std::mutex mu;
    std::vector<std::string> lines;
  };
  std::shared_ptr<State> state_;
  logging::LoggerPtr logger_;
};

// Sets PATH for the life of the object.
class PathOverride {
public:
  explicit PathOverride(const std::string &path);
  ~PathOverride();
  PathOverride(const PathOverride &) = delete;
  PathOverride &operator=(const PathOverride &) = delete;

private:
  std::string saved_;
  bool had_;
};

} // namespace tamberlo::library::testing
