// What the media endpoints of both APIs need to know about files: the
// content types of audio formats and images, and where an album's or a
// track's cover lies (the sidecar files beside the tracks).
#pragma once

#include "common/uuid.h"
#include "library/pictures.h"
#include "store/store.h"

#include <array>
#include <stop_token>
#include <string>
#include <string_view>

namespace tamberlo::media {

// The MIME type of a stored audio format word, matched in any letter case;
// "application/octet-stream" for formats not known.
std::string_view contentTypeForFormat(std::string_view format);

// The image type by the extension of the path's last element, in any case;
// "application/octet-stream" for others and for none.
std::string_view imageContentType(std::string_view path);

// The sidecar names and where they are looked for are the scanner's: it
// records each album's sidecar, and the covers served follow the same rule.
using library::findSidecarCover;
using library::sidecarNames;

// The album's sidecar as the last scan recorded it, when it still opens
// through roots as a regular file; otherwise (an album no scan has looked
// at since) the cover file beside its first track (disc and track order);
// empty text when there is none or the tracks cannot be listed.
std::string resolveAlbumCoverPath(std::stop_token stop, const store::Store &q,
                                  const library::Roots &roots, const store::Album &album);

} // namespace tamberlo::media
