#include "api/handlers.h"

#include "catalogue/catalogue.h"

namespace tamberlo::api {

http::Response Handlers::search(http::Request &req) const {
  const auto read = readQuery(req);
  if (!read)
    return read.error();
  const http::Params &query = *read;
  const std::string text(trimSpace(query.get("q")));
  if (text.empty())
    return writeErr(400, "bad_request", "q is required");
  auto paging = parsePaging(query);
  if (!paging)
    return writeErr(400, "bad_request", paging.error().message());
  const auto [limit, offset] = *paging;

  auto failed = [this](std::string_view message, const Error &err) {
    logger->error(message, {{"err", err}});
    return writeErr(500, "server_error", "search failed");
  };
  const catalogue::Catalogue cat(*pool);
  const auto &q = cat.queries();
  SearchResponse res;
  res.Artists.Limit = res.Albums.Limit = res.Tracks.Limit = limit;
  res.Artists.Offset = res.Albums.Offset = res.Tracks.Offset = offset;

  // The text goes to every query as it is: "%" and "_" keep their pattern
  // meaning.
  auto artists = q.artists.search(req.stop, text, {limit, offset});
  if (!artists)
    return failed("api: search artists failed", artists.error());
  auto artistTotal = q.artists.countMatching(req.stop, text);
  if (!artistTotal)
    return failed("api: count artists matching failed", artistTotal.error());
  auto artistRefs = artistRefsWithAlbumCounts(req.stop, cat, std::move(*artists));
  if (!artistRefs)
    return failed("api: list albums for search artist failed", artistRefs.error());
  res.Artists.Items = std::move(*artistRefs);
  res.Artists.Total = *artistTotal;

  auto albums = q.albums.search(req.stop, text, {limit, offset});
  if (!albums)
    return failed("api: search albums failed", albums.error());
  auto albumTotal = q.albums.countMatching(req.stop, text);
  if (!albumTotal)
    return failed("api: count albums matching failed", albumTotal.error());
  auto albumRefs = resolveAlbumRefs(req.stop, cat, std::move(*albums));
  if (!albumRefs)
    return writeErr(500, "server_error", "search failed"); // logged by the resolver
  res.Albums.Items = std::move(*albumRefs);
  res.Albums.Total = *albumTotal;

  auto tracks = q.tracks.search(req.stop, text, {limit, offset});
  if (!tracks)
    return failed("api: search tracks failed", tracks.error());
  auto trackTotal = q.tracks.countMatching(req.stop, text);
  if (!trackTotal)
    return failed("api: count tracks matching failed", trackTotal.error());
  auto trackRefs = resolveTrackRefs(req.stop, cat, std::move(*tracks));
  if (!trackRefs)
    return writeErr(500, "server_error", "search failed"); // logged by the resolver
  res.Tracks.Items = std::move(*trackRefs);
  res.Tracks.Total = *trackTotal;

  Annotator annotations;
  annotations.addAll(res.Artists);
  annotations.addAll(res.Albums);
  annotations.addAll(res.Tracks);
  return annotated(req, annotations, res, "search failed");
}

} // namespace tamberlo::api
