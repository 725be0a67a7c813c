#include "api/guards.h"
#include "api/handlers.h"

#include "http/content.h"
#include "media/media.h"
#include "media/transcode.h"
#include "media/transcoder.h"

namespace tamberlo::api {
namespace {

// The file as it is, with ranges.
http::Response serveFile(http::Request &req, const store::Track &track,
                         std::shared_ptr<http::File> file, const http::FileInfo &info) {
  http::Headers headers;
  headers.set("Accept-Ranges", "bytes");
  return http::serveContent(req, std::move(file), info.size, info.modTime,
                            std::string(media::contentTypeForFormat(track.FileFormat)),
                            std::move(headers));
}

} // namespace

http::Response Handlers::streamTrack(http::Request &req) const {
  const auto query = readQuery(req);
  if (!query)
    return query.error();
  const auto user = UserFromContext(req);
  if (!user || !user->CanStream)
    return writeErr(403, "forbidden", "this account may not stream");
  auto id = parseUUID(req.param("id"));
  if (!id)
    return writeErr(400, "bad_request", "invalid id");
  auto track = store::Store(*pool).tracks.byID(req.stop, *id);
  if (!track) {
    if (track.error().is(ErrorKind::NotFound))
      return writeErr(404, "not_found", "track not found");
    logger->error("api: load track failed", {{"err", track.error()}});
    return writeErr(500, "server_error", "lookup failed");
  }

  // Opened through the music folders before anything else, so a transcode
  // reads the very file served or refused here: 404 when it is gone, is a
  // folder, or a link takes it out of the folders.
  auto fd = roots->open(track->FilePath);
  if (!fd) {
    if (library::leadsOutside(fd.error()))
      logger->warn("api: track file not served",
                   {{"id", uuidToString(track->ID)}, {"err", fd.error()}});
    return writeErr(404, "not_found", "file not found");
  }
  auto file = std::make_shared<http::File>(fd->release());
  auto info = http::statFile(*file);
  if (!info || info->directory)
    return writeErr(404, "not_found", "file not found");

  const auto wanted = media::streamRequestFrom(query->get("format"), query->get("max_bitrate"),
                                               query->get("offset_sec"));
  auto answer = transcoder->answer(req.stop, *track, file->fd(), wanted);
  if (!answer) {
    const auto &error = answer.error();
    if (error.is(ErrorKind::Invalid))
      return writeErr(400, "bad_request", error.message());
    if (error.is(ErrorKind::Cancelled))
      return http::Response{.abort = true};
    if (media::isBusy(error))
      return writeErr(503, "busy", media::kServerBusy);
    logger->error("api: transcode failed", {{"err", error}});
    return writeErr(500, "server_error", "transcoding failed");
  }
  if (!answer->transcode)
    return serveFile(req, *track, std::move(file), *info);
  std::string contentType(media::contentTypeOf(answer->transcode->codec));
  if (answer->cached)
    return http::serveTagged(req, answer->cached->fd.release(), answer->cached->size,
                             answer->cached->modified, std::move(contentType),
                             std::move(answer->cached->etag));
  return http::Response::streamed(std::move(contentType), std::move(answer->live.producer),
                                  std::move(answer->live.first));
}

} // namespace tamberlo::api
