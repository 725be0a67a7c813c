// The image a cover identifier names, ready to send: an album's sidecar
// file or the picture embedded in its tracks, a track's own picture, an
// artist's picture from the artist's folder, each at its own size or scaled
// down. Made images live in the image cache, so every answer is a file the
// HTTP layer sends with sendfile and validators.
#pragma once

#include "common/error.h"
#include "common/time.h"
#include "common/unique_fd.h"
#include "common/uuid.h"
#include "library/pictures.h"
#include "library/roots.h"
#include "media/artwork.h"
#include "store/store.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <semaphore>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace tamberlo::media {

// What a cover identifier names. Clients send the album identifiers lists
// give them, a song's own identifier, or an artist's identifier; "al-" and
// "ar-" in front of an identifier say which kind it is. A track's cover is
// its own picture, else its album's.
enum class CoverSubject { Any, Album, Track, Artist };

struct CoverID {
  CoverSubject Subject = CoverSubject::Any;
  Uuid ID;
};

// "<uuid>" (album, then track, then artist), "al-<uuid>" (album only),
// "ar-<uuid>" (artist only); nothing for anything else.
std::optional<CoverID> parseCoverID(std::string_view text);

// The identifier an artist's picture is asked for by: "ar-<uuid>".
std::string artistCoverID(const Uuid &artistID);

// The size parameter: 1..kMaxResizeSide asks for that box; anything else
// (absent, 0, negative, too large, not a number) for the image as it is.
int coverSize(std::string_view text);

// Names looked for in an artist's folder, in this order (the scanner's).
using library::artistImageNames;

// How long browsers and apps may keep an image without asking again; after
// that the entity tag tells them whether it changed.
inline constexpr std::chrono::seconds kCoverMaxAge{24 * 60 * 60};

// An image opened for sending.
struct CoverImage {
  UniqueFd File;
  std::int64_t Size = 0;
  Timestamp Modified{};
  std::string ContentType;
  std::string ETag; // quoted, strong; changes whenever the source file does
};

class Covers {
public:
  // cache may be null: made images then live in memory for one answer.
  // libraryRoots are the music folders: every file an image comes from is
  // opened inside them (library::Roots), and an artist's folder lies
  // strictly inside one.
  Covers(std::shared_ptr<ImageCache> cache, std::vector<std::string> libraryRoots);

  // The image of id at size (0: as it is; a picture that cannot be scaled
  // is also sent as it is). Errors: NotFound when nothing has
  // that identifier or it has no image; Invalid when the only image there is
  // was refused (not an image, over the caps); Other when reading fails.
  Result<CoverImage> open(std::stop_token stop, const store::Store &q, const CoverID &id,
                          int size) const;

  // Whether the artist's folder holds one of artistImageNames.
  Result<bool> hasArtistImage(std::stop_token stop, const store::Store &q,
                              const Uuid &artistID) const;

private:
  struct Source;
  // The album's sidecar, else the picture of its first track that has one.
  Result<std::optional<Source>> albumSource(std::stop_token stop, const store::Store &q,
                                            const store::Album &album) const;
  Result<std::optional<Source>> artistSource(std::stop_token stop, const store::Store &q,
                                             const Uuid &artistID) const;
  // The source's image at size, else as it is; NotFound without a source.
  Result<CoverImage> fromSource(Result<std::optional<Source>> source, int size) const;
  Result<CoverImage> ofAlbum(std::stop_token stop, const store::Store &q, const store::Album &album,
                             int size) const;
  // The track's own picture, else its album's.
  Result<CoverImage> ofTrack(std::stop_token stop, const store::Store &q, const store::Track &track,
                             int size) const;
  Result<CoverImage> made(const Source &source, int size) const;

  std::shared_ptr<ImageCache> cache_;
  library::Roots roots_;
  // Decoding and scaling hold a whole picture or two in memory: as many at
  // once as there are cores, whatever number of requests ask.
  std::shared_ptr<std::counting_semaphore<>> makers_;
};

} // namespace tamberlo::media
