#include "subsonic/handlers.h"

#include "http/content.h"
#include "library/roots.h"
#include "library/walk.h"
#include "logging/logging.h"
#include "media/transcode.h"
#include "media/transcoder.h"
#include "subsonic/authentication.h"
#include "subsonic/protocol/envelope.h"
#include "subsonic/protocol/params.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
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

// The track's file opened through the music folders; a file that is gone,
// a folder (reading it would fail after the headers are out) or one a link
// takes out of the folders is not found, the last logged for the operator.
std::variant<Opened, http::Response> openTrackFile(const Handlers &h, const http::Request &req,
                                                   const store::Track &track) {
  auto fd = h.roots->open(track.FilePath);
  if (!fd) {
    if (library::leadsOutside(fd.error()) && h.logger)
      h.logger->warn("track file not served", {{"id", uuidToID(track.ID)}, {"err", fd.error()}});
    return WriteFail(req, kErrNotFound, kMsgTrackFileNotFound);
  }
  auto file = std::make_shared<http::File>(fd->release());
  auto info = http::statFile(*file);
  if (!info)
    return WriteFail(req, kErrGeneric, kMsgFailedToStatTrack);
  if (info->directory)
    return WriteFail(req, kErrNotFound, kMsgTrackFileNotFound);
  return Opened{std::move(file), *info};
}

} // namespace

std::string baseName(std::string_view path) {
  return std::string(library::baseName(path));
}

namespace {

// The track a request names, once the caller may stream (or download) it,
// or the failure to answer instead.
std::variant<store::Track, http::Response> permittedTrack(const Handlers &h, http::Request &req,
                                                          bool attachment) {
  const auto user = UserFromContext(req);
  if (!user || !permitted(*user, attachment ? &store::User::CanDownload : &store::User::CanStream))
    return WriteFail(req, kErrNotAuthorized, kMsgNotAuthorized);

  auto trackID = requiredID(req, kMsgTrackNotFound);
  if (!trackID)
    return std::move(trackID.error());

  return h.loadTrack(req, *trackID);
}

// The track's file as it is, with ranges.
http::Response serveFile(http::Request &req, const store::Track &track, Opened opened,
                         bool attachment) {
  http::Headers headers;
  headers.set("Accept-Ranges", "bytes");
  if (attachment)
    headers.set("Content-Disposition", http::attachmentDisposition(baseName(track.FilePath)));
  return http::serveContent(req, std::move(opened.file), opened.info.size, opened.info.modTime,
                            std::string(contentTypeForFormat(track.FileFormat)),
                            std::move(headers));
}

} // namespace

std::variant<store::Track, http::Response> Handlers::loadTrack(http::Request &req,
                                                               const Uuid &id) const {
  auto track = store::Store(*pool).tracks.byID(req.stop, id);
  if (!track) {
    if (track.error().is(ErrorKind::NotFound))
      return WriteFail(req, kErrNotFound, kMsgTrackNotFound);
    return failed(req, kMsgFailedToLoadTrack, track.error());
  }
  return std::move(*track);
}

http::Response Handlers::serveTrack(http::Request &req, bool attachment) const {
  auto loaded = permittedTrack(*this, req, attachment);
  if (auto *failure = std::get_if<http::Response>(&loaded))
    return std::move(*failure);
  const auto &track = std::get<store::Track>(loaded);
  auto opened = openTrackFile(*this, req, track);
  if (auto *failure = std::get_if<http::Response>(&opened))
    return std::move(*failure);
  return serveFile(req, track, std::move(std::get<Opened>(opened)), attachment);
}

http::Response Handlers::stream(http::Request &req) const {
  auto loaded = permittedTrack(*this, req, false);
  if (auto *failure = std::get_if<http::Response>(&loaded))
    return std::move(*failure);
  const auto p = params(req); // owns the text the views below look at
  const auto wanted =
      media::streamRequestFrom(p->get("format"), p->get("maxBitRate"), p->get("timeOffset"));
  return answerStream(req, std::get<store::Track>(loaded), wanted,
                      p->get("estimateContentLength") == "true");
}

http::Response Handlers::answerStream(http::Request &req, const store::Track &track,
                                      const media::StreamRequest &wanted,
                                      bool estimateLength) const {
  // Opened before anything else, so a transcode reads the very file served
  // or refused here.
  auto opened = openTrackFile(*this, req, track);
  if (auto *failure = std::get_if<http::Response>(&opened))
    return std::move(*failure);
  auto &source = std::get<Opened>(opened);
  auto answer = transcoder->answer(req.stop, track, source.file->fd(), wanted);
  if (!answer) {
    const auto &error = answer.error();
    if (error.is(ErrorKind::Invalid))
      return WriteFail(req, kErrGeneric, error.message());
    if (media::isBusy(error))
      return WriteFail(req, kErrGeneric, kMsgServerBusy);
    if (error.is(ErrorKind::Cancelled))
      return http::Response{.abort = true};
    return failed(req, kMsgTranscodingFailed, error);
  }
  if (!answer->transcode)
    return serveFile(req, track, std::move(source), false);
  std::string contentType(media::contentTypeOf(answer->transcode->codec));
  if (answer->cached)
    return http::serveTagged(req, answer->cached->fd.release(), answer->cached->size,
                             answer->cached->modified, std::move(contentType),
                             std::move(answer->cached->etag));
  std::optional<std::int64_t> length;
  if (estimateLength)
    length = media::estimatedLength(track, *answer->transcode);
  return http::Response::streamed(std::move(contentType), std::move(answer->live.producer),
                                  std::move(answer->live.first), length);
}

http::Response Handlers::download(http::Request &req) const {
  return serveTrack(req, true);
}

http::Response Handlers::getCoverArt(http::Request &req) const {
  const auto p = params(req); // owns the text the views below look at
  const auto text = p->get("id");
  if (text.empty())
    return WriteFail(req, kErrMissingParameter, kMsgMissingID);
  const auto id = media::parseCoverID(text);
  if (!id)
    return WriteFail(req, kErrNotFound, kMsgCoverArtNotFound);

  auto image = covers->open(req.stop, store::Store(*pool), *id, media::coverSize(p->get("size")));
  if (!image) {
    // Every failure is answered as no cover; the operator learns why.
    if (!image.error().is(ErrorKind::NotFound) && logger)
      logger->warn("cover not served", {{"id", std::string(text)}, {"err", image.error()}});
    return WriteFail(req, kErrNotFound, kMsgCoverArtNotFound);
  }
  return http::serveTagged(req, image->File.release(), image->Size, image->Modified,
                           std::move(image->ContentType), std::move(image->ETag),
                           media::kCoverMaxAge);
}

namespace {

// What a picture link's signature covers.
std::string signedText(std::string_view id, int size) {
  return std::string(id) + "|" + std::to_string(size);
}

// A Host header that can go into a link as it is.
bool plainHost(std::string_view host) {
  return !host.empty() && host.size() <= 255 && std::ranges::all_of(host, [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == ':' ||
           c == '[' || c == ']';
  });
}

} // namespace

std::string signedImageURL(const http::Request &req, const accounts::Secrets &secrets,
                           std::string_view id, int size) {
  std::string out;
  const auto host = req.headers.get("Host").value_or("");
  if (plainHost(host)) {
    const bool https = req.tls || req.headers.get("X-Forwarded-Proto") == "https";
    out = (https ? "https://" : "http://") + std::string(host);
  }
  out += kSignedImagePrefix;
  out += id;
  out += "?size=" + std::to_string(size) + "&sig=" + secrets.signLink(signedText(id, size));
  return out;
}

http::Response Handlers::signedImage(http::Request &req) const {
  const auto query = req.query();
  const std::string id(req.param("id"));
  const auto size = media::coverSize(query.get("size"));
  const auto cover = media::parseCoverID(id);
  if (!secrets || !cover || !secrets->linkSigned(signedText(id, size), query.get("sig")))
    return http::Response::text(404, "404 page not found\n");
  auto image = covers->open(req.stop, store::Store(*pool), *cover, size);
  if (!image) {
    if (!image.error().is(ErrorKind::NotFound) && logger)
      logger->warn("cover not served", {{"id", id}, {"err", image.error()}});
    return http::Response::text(404, "404 page not found\n");
  }
  return http::serveTagged(req, image->File.release(), image->Size, image->Modified,
                           std::move(image->ContentType), std::move(image->ETag),
                           media::kCoverMaxAge);
}

namespace {

// The domain's lyrics as the OpenSubsonic records show them.
StructuredLyrics structuredLyrics(const media::Lyrics &lyrics, std::string_view artist,
                                  std::string_view title) {
  StructuredLyrics out{.DisplayArtist = std::string(artist),
                       .DisplayTitle = std::string(title),
                       .Lang = lyrics.Lang,
                       .Offset = lyrics.OffsetMs,
                       .Synced = lyrics.Synced};
  out.Lines.reserve(lyrics.Lines.size());
  for (const auto &line : lyrics.Lines)
    out.Lines.push_back(
        {lyrics.Synced ? std::optional<std::int64_t>(line.StartMs) : std::nullopt, line.Text});
  return out;
}

} // namespace

http::Response Handlers::getLyrics(http::Request &req) const {
  const auto p = params(req); // owns the text the views below look at
  const store::Store q(*pool);
  auto found = media::findLyrics(req.stop, q, *roots, p->get("artist"), p->get("title"));
  if (!found)
    return failed(req, kMsgFailedToLoadLyrics, found.error());
  Lyrics out;
  if (*found) {
    const auto &all = (*found)->All;
    const auto unsynced = std::ranges::find(all, false, &media::Lyrics::Synced);
    out = Lyrics{.Found = true,
                 .Artist = (*found)->Artist,
                 .Title = (*found)->Track.Title,
                 .Value = media::plainText(unsynced != all.end() ? *unsynced : all.front())};
  }
  return answer<"lyrics">(req, std::move(out));
}

http::Response Handlers::getLyricsBySongId(http::Request &req) const {
  const auto id = requiredID(req, kMsgSongNotFound);
  if (!id)
    return std::move(id.error());
  auto read = catalogue::Catalogue(*pool).track(req.stop, *id);
  if (!read) {
    const auto &failure = read.error();
    if (failure.At == catalogue::Step::Track && failure.notFound())
      return WriteFail(req, kErrNotFound, kMsgSongNotFound);
    return failed(req, kMsgFailedToLoadLyrics, failure.Cause);
  }
  auto all = media::trackLyrics(req.stop, store::Store(*pool), *roots, read->Track);
  if (!all)
    return failed(req, kMsgFailedToLoadLyrics, all.error());
  const std::string &artist =
      read->Lists.DisplayArtist.empty() ? read->Artist.Name : read->Lists.DisplayArtist;
  LyricsList out;
  out.Sets.reserve(all->size());
  for (const auto &lyrics : *all)
    out.Sets.push_back(structuredLyrics(lyrics, artist, read->Track.Title));
  return answer<"lyricsList">(req, std::move(out));
}

} // namespace tamberlo::subsonic
