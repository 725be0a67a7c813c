// Reads the few tag values and the playing time the catalogue keeps from an
// already open audio file. The container is recognised from the file's first
// bytes, never from its name, so a mislabelled file is read as what it is.
#pragma once

#include "common/error.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace tamberlo::library {

enum class AudioFormat { MPEG, FLAC, OggVorbis, OggOpus, OggFLAC, MP4 };

struct Tags {
  AudioFormat format{};
  std::string title;  // empty when absent
  std::string album;  // empty when absent
  std::string artist; // empty when absent
  int year = 0;       // 0 when absent
  std::string genre;  // empty when absent
  int track = 0;      // number of a "n/total" position, 0 when absent
  int disc = 0;       // number of a "n/total" position, 0 when absent
  // Audio length from the stream headers, 0 when the headers do not tell.
  std::int32_t lengthMs = 0;
};

// Reads tags and length from fd, which stays open and owned by the caller
// (its file offset is moved). Fails when the content is not one of the
// supported containers or carries no tag block: for MPEG that means neither an
// ID3v2 nor an ID3v1 tag; for FLAC no Vorbis comment, ID3v2 or ID3v1; for MP4
// no metadata atom. Ogg streams always carry a comment header.
Result<Tags> readTags(int fd);

// The leading number of a position such as "3/12", or 0 when there is none.
int positionNumber(std::string_view text);

} // namespace tamberlo::library
