// The caller's saved play queue, below /api/me.
#include "api/guards.h"
#include "api/handlers.h"

#include "catalogue/catalogue.h"
#include "userstate/queue.h"

#include <limits>

namespace tamberlo::api {
namespace {

// As on the playlist routes, a missing user means the route was mounted without its guard, so the
// answer is a logged 500.
http::Response missingUser(const logging::Logger &logger) {
  logger.error("api: queue route reached without authenticated user");
  return writeErr(500, "server_error", "missing auth context");
}

} // namespace

http::Response Handlers::getQueue(http::Request &req) const {
  const auto user = UserFromContext(req);
  if (!user)
    return missingUser(*logger);
  auto saved = userstate::playQueue(req.stop, *pool, *user);
  if (!saved)
    return stateRefusal(*logger, saved.error(), "api: get play queue failed", "lookup failed");
  QueueResponse out;
  // saved holds two layers: the outer one is failure or success, the inner one whether a queue
  // exists. Without a saved queue, out stays at its defaults and is still answered normally
  // instead of as a 404.
  if (*saved) {
    auto &[queue, tracks] = **saved;
    // The tracks are moved into the resolver, while queue is a separate part of the pair and is
    // read afterwards.
    auto refs = resolveTrackRefs(req.stop, catalogue::Catalogue(*pool), std::move(tracks));
    if (!refs)
      return writeErr(500, "server_error", "lookup failed"); // logged by the resolver
    out = QueueResponse{std::move(*refs), queue.CurrentIndex, queue.PositionMs, queue.ChangedAt,
                        queue.ChangedBy};
  }
  Annotator annotations;
  annotations.addAll(out.Tracks);
  return annotated(req, annotations, out);
}

http::Response Handlers::saveQueue(http::Request &req) const {
  const auto user = UserFromContext(req);
  if (!user)
    return missingUser(*logger);
  std::optional<std::vector<std::string>> texts;
  std::optional<std::int64_t> index, position;
  const json::Field fields[] = {
      {"track_ids", &texts}, {"current_index", &index}, {"position_ms", &position}};
  if (!decodeStateBody(req.body, fields, kMaxListBody))
    return writeErr(400, "bad_request", "invalid JSON body");
  // An empty array is accepted here and handed to userstate; only a missing track_ids is refused.
  // Index and position may be left out and count as 0.
  if (!texts)
    return writeErr(400, "bad_request", "track_ids required");
  auto ids = trackIDsFrom(*texts);
  if (!ids)
    return writeErr(400, "bad_request", "invalid track id");
  // An index beyond 32 bits is outside any queue: refused as such below.
  std::int64_t current = index.value_or(0);
  // The range is checked before the cast, because narrowing would wrap: 4294967297 would turn into
  // 1 and pick the second track. It becomes -1 instead, which no list can contain.
  if (current < 0 || current > std::numeric_limits<std::int32_t>::max())
    current = -1;
  // ChangedBy records the client that sent this request, and getQueue returns it so that another
  // client can tell who saved last.
  auto saved = userstate::savePlayQueue(req.stop, *pool, *user,
                                        {.TrackIDs = std::move(*ids),
                                         .CurrentIndex = static_cast<std::int32_t>(current),
                                         .PositionMs = position.value_or(0),
                                         .ChangedBy = clientName(req)});
  if (!saved)
    return stateRefusal(*logger, saved.error(), "api: save play queue failed", "update failed");
  return http::Response::empty(204);
}

} // namespace tamberlo::api
