#include "api/handlers.h"

#include "http/content.h"

namespace tamberlo::api {

http::Response Handlers::cover(http::Request &req, media::CoverSubject subject) const {
  const auto query = readQuery(req);
  if (!query)
    return query.error();
  auto id = parseUUID(req.param("id"));
  if (!id)
    return writeErr(400, "bad_request", "invalid id");
  auto image = covers->open(req.stop, store::Store(*pool), media::CoverID{subject, *id},
                            media::coverSize(query->get("size")));
  if (!image) {
    if (image.error().is(ErrorKind::Invalid))
      logger->warn("api: cover refused", {{"err", image.error()}});
    else if (!image.error().is(ErrorKind::NotFound)) {
      logger->error("api: read cover failed", {{"err", image.error()}});
      return writeErr(500, "server_error", "lookup failed");
    }
    return writeErr(404, "not_found", "no image");
  }
  return http::serveTagged(req, image->File.release(), image->Size, image->Modified,
                           std::move(image->ContentType), std::move(image->ETag),
                           media::kCoverMaxAge);
}

} // namespace tamberlo::api
