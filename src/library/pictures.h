// Where pictures lie beside the music: an album's sidecar cover next to its
// tracks and an artist's picture in the folder that holds the artist's album
// folders. The scanner records what it finds there, and the cover answers
// look in the same places, so a record offers a picture exactly when one
// would be served.
#pragma once

#include "library/roots.h"

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tamberlo::library {

// Cover files looked for beside a track, in this order, matched exactly:
// every "cover" name before any "folder" name.
inline constexpr std::array<std::string_view, 6> sidecarNames = {
    "cover.jpg", "cover.jpeg", "cover.png", "folder.jpg", "folder.jpeg", "folder.png"};

// Names looked for in an artist's folder, in this order.
inline constexpr std::array<std::string_view, 8> artistImageNames = {
    "artist.jpg", "artist.jpeg", "artist.png", "artist.webp",
    "folder.jpg", "folder.jpeg", "folder.png", "folder.webp"};

// How many of an artist's albums are looked at to find the artist's folder.
inline constexpr std::int32_t kArtistAlbumsLooked = 64;

// Whether a file's name (its last element) is one of the names above: a
// change to such a file may give or take a picture.
bool isPictureName(std::string_view name);

// Told of each picture looked for that is a link leading out of the music
// folders (the scanner logs them).
using LeadsOutside = std::function<void(const std::string &path)>;

// The first of sidecarNames beside trackPath that opens through roots as a
// regular file (a picture that can be read, never a folder or a pipe that
// would hold a reader up, nor a link out of the folders); empty text when
// there is none.
std::string findSidecarCover(const Roots &roots, const std::string &trackPath,
                             const LeadsOutside &outside = {});

// The artist's folder, given a file of each of the artist's albums: the
// folder holding all their album folders, when they share one strictly
// inside one of roots. A flat library has no artist folders.
std::optional<std::string> artistFolder(std::span<const std::string> albumFiles,
                                        std::span<const std::string> roots);

// The first of artistImageNames in folder that opens that way.
std::optional<std::string> artistImageIn(const Roots &roots, const std::string &folder,
                                         const LeadsOutside &outside = {});

} // namespace tamberlo::library
