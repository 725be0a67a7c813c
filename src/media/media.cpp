#include "media/media.h"

#include "common/text.h"
#include "library/walk.h"

namespace tamberlo::media {

std::string_view contentTypeForFormat(std::string_view format) {
  const auto lower = text::asciiLower(format);
  auto is = [&lower](std::string_view word) { return lower == word; };
  if (is("mp3"))
    return "audio/mpeg";
  if (is("flac"))
    return "audio/flac";
  if (is("ogg") || is("oga"))
    return "audio/ogg";
  if (is("opus"))
    return "audio/opus";
  if (is("m4a") || is("aac"))
    return "audio/mp4";
  if (is("wav"))
    return "audio/wav";
  return "application/octet-stream";
}

std::string_view imageContentType(std::string_view path) {
  const auto base = library::baseName(path);
  const auto dot = base.rfind('.');
  if (dot == std::string_view::npos)
    return "application/octet-stream";
  const auto ext = text::asciiLower(base.substr(dot));
  auto is = [&ext](std::string_view word) { return ext == word; };
  if (is(".jpg") || is(".jpeg"))
    return "image/jpeg";
  if (is(".png"))
    return "image/png";
  if (is(".gif"))
    return "image/gif";
  if (is(".webp"))
    return "image/webp";
  return "application/octet-stream";
}

std::string resolveAlbumCoverPath(std::stop_token stop, const store::Store &q,
                                  const library::Roots &roots, const store::Album &album) {
  if (album.CoverArtPath && roots.holdsRegularFile(*album.CoverArtPath))
    return *album.CoverArtPath;
  auto tracks = q.tracks.byAlbum(stop, album.ID);
  if (!tracks || tracks->empty())
    return {};
  return findSidecarCover(roots, tracks->front().FilePath);
}

} // namespace tamberlo::media
