// The audio properties of an MP4 file as its codec configuration states
// them. The sample entry's own channel count and sample size are fixed
// values in ISO files (2 and 16, whatever the audio), so the AAC
// AudioSpecificConfig (in the esds box) and the ALAC and FLAC configuration
// boxes are read instead. Every read is bounded: a hostile file gives
// nothing, never a long walk.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace tamberlo::library {

enum class Mp4Codec {
  Aac,   // MPEG-4 audio in an "mp4a" entry (AAC and its HE variants)
  Alac,  // Apple Lossless
  Flac,  // FLAC in MP4
  Lossy, // another lossy codec: MP3 or others in "mp4a", Opus, AC-3, E-AC-3
  Other, // not known here
};

// 0 where the configuration does not tell.
struct Mp4Audio {
  Mp4Codec codec = Mp4Codec::Other;
  int channels = 0;
  int sampleRate = 0;
  int bitDepth = 0; // lossless codecs only
  friend bool operator==(const Mp4Audio &, const Mp4Audio &) = default;
};

// What an AAC AudioSpecificConfig gives: its channels (the channel
// configuration, or the program configuration element's channels for
// configuration 0) and its output sample rate (the escape index's 24-bit
// rate included). With SBR signalled (object type 5 or 29, or the
// backward-compatible extension after the core configuration) the rate is
// the SBR output rate; with parametric stereo signalled a mono core is 2
// channels. SBR the configuration does not signal cannot be known from it.
// Nothing when the bytes end before the channel configuration; no channels
// for a reserved configuration or a program configuration element cut
// short.
std::optional<Mp4Audio> parseAudioSpecificConfig(std::span<const std::uint8_t> config);

// The first sample description of the first audio track ("soun" handler)
// of the MP4 file at fd, read with pread (the file offset stays). An AAC
// config giving half the sample entry's rate at 24 kHz or less is taken as
// SBR left unsignalled, and the entry's rate kept. Nothing when there is no
// such track or it cannot be read within the bounds.
std::optional<Mp4Audio> readMp4Audio(int fd);

} // namespace tamberlo::library
