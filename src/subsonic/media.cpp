#include "subsonic/media.h"

#include "http/content.h"
#include "library/walk.h"
#include "logging/logging.h"
#include "subsonic/helpers.h"
#include "subsonic/middleware.h"
#include "subsonic/response.h"

#include <chrono>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <variant>

namespace tamberlo::subsonic {
namespace {

// An opened file ready to serve, or the envelope failure to answer instead.
struct Opened {
  std::shared_ptr<http::File> file;
  http::FileInfo info;
};

// Opens and stats path; a directory counts as a file that cannot be opened
// (reading it would fail after the headers are out).
std::variant<Opened, http::Response> openForServing(const http::Request &req,
                                                    const std::string &path,
                                                    std::string_view notFound,
                                                    std::string_view statFailed) {
  auto file = http::openFile(path);
  if (!file)
    return WriteFail(req, kErrNotFound, notFound);
  auto info = http::statFile(**file);
  if (!info)
    return WriteFail(req, kErrGeneric, statFailed);
  if (info->directory)
    return WriteFail(req, kErrNotFound, notFound);
  return Opened{std::move(*file), *info};
}

} // namespace

void nowPlayingMap::Set(const std::string &userKey, Entry entry) {
  std::unique_lock lock(mu_);
  entries_.insert_or_assign(userKey, entry);
}

std::map<std::string, nowPlayingMap::Entry> nowPlayingMap::snapshot() const {
  std::shared_lock lock(mu_);
  return entries_;
}

std::shared_ptr<nowPlayingMap> newNowPlayingMap() {
  return std::make_shared<nowPlayingMap>();
}

mediaHandlers newMediaHandlers(db::PoolPtr pool) {
  return mediaHandlers{std::move(pool), newNowPlayingMap()};
}

std::string baseName(std::string_view path) {
  return std::string(library::baseName(path));
}

http::Response serveImage(const http::Request &req, const std::string &path) {
  auto opened = openForServing(req, path, kMsgCoverArtNotFound, kMsgFailedToStatCover);
  if (auto *failure = std::get_if<http::Response>(&opened))
    return std::move(*failure);
  auto &[file, info] = std::get<Opened>(opened);
  return http::serveContent(req, std::move(file), info.size, info.modTime,
                            std::string(imageContentType(path)));
}

http::Response mediaHandlers::serveTrack(http::Request &req, bool attachment) const {
  const auto query = params(req);
  const auto id = query->get("id");
  if (id.empty())
    return WriteFail(req, kErrMissingParameter, kMsgMissingID);
  auto trackID = parseUUID(id);
  if (!trackID)
    return WriteFail(req, kErrNotFound, kMsgTrackNotFound);

  dbq::Queries q(*pool);
  auto track = q.GetTrackByID(req.stop, *trackID);
  if (!track) {
    if (track.error().is(ErrorKind::NotFound))
      return WriteFail(req, kErrNotFound, kMsgTrackNotFound);
    return WriteFail(req, kErrGeneric, kMsgFailedToLoadTrack);
  }

  auto opened = openForServing(req, track->FilePath, kMsgTrackFileNotFound, kMsgFailedToStatTrack);
  if (auto *failure = std::get_if<http::Response>(&opened))
    return std::move(*failure);
  auto &[file, info] = std::get<Opened>(opened);

  http::Headers headers;
  headers.set("Accept-Ranges", "bytes");
  if (attachment)
    headers.set("Content-Disposition",
                "attachment; filename=" + logging::quote(baseName(track->FilePath)));
  return http::serveContent(req, std::move(file), info.size, info.modTime,
                            std::string(contentTypeForFormat(track->FileFormat)),
                            std::move(headers));
}

http::Response mediaHandlers::handleStream(http::Request &req) const {
  return serveTrack(req, false);
}

http::Response mediaHandlers::handleDownload(http::Request &req) const {
  return serveTrack(req, true);
}

http::Response mediaHandlers::handleGetCoverArt(http::Request &req) const {
  const auto query = params(req);
  const auto id = query->get("id");
  if (id.empty())
    return WriteFail(req, kErrMissingParameter, kMsgMissingID);
  auto parsed = parseUUID(id);
  if (!parsed)
    return WriteFail(req, kErrNotFound, kMsgCoverArtNotFound);

  auto path = media::coverPathFor(req.stop, dbq::Queries(*pool), *parsed);
  if (path.empty())
    return WriteFail(req, kErrNotFound, kMsgCoverArtNotFound);
  return serveImage(req, path);
}

http::Response mediaHandlers::handleScrobble(http::Request &req) const {
  const auto query = params(req);
  const auto id = query->get("id");
  if (id.empty())
    return WriteFail(req, kErrMissingParameter, kMsgMissingID);
  // Not looked up: a well-formed identifier of no track is accepted.
  auto trackID = parseUUID(id);
  if (!trackID)
    return WriteFail(req, kErrNotFound, kMsgTrackNotFound);

  if (http::equalsIgnoreCase(query->get("submission"), "false")) {
    auto user = UserFromContext(req);
    if (user && nowPlaying) {
      Timestamp now =
          std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
      nowPlaying->Set(uuidToID(user->ID), {*trackID, now});
    }
  }
  return Write(req, PingResponse{NewEnvelope(kStatusOK)});
}

} // namespace tamberlo::subsonic
