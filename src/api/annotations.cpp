// The caller's stars, ratings and plays: the routes that change them, the
// starred listing, and the Annotator that shows them on every reference.
#include "api/guards.h"
#include "api/handlers.h"
#include "userstate/now_playing.h"

#include <chrono>

namespace tamberlo::api {
namespace {

using store::ItemKind;

Timestamp wallClock() {
  return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
}

// The word for an item in messages: "invalid album id", "album not found".
std::string_view kindWord(ItemKind kind) {
  switch (kind) {
  case ItemKind::Track:
    return "track";
  case ItemKind::Album:
    return "album";
  case ItemKind::Artist:
    break;
  }
  return "artist";
}

http::Response badBody() {
  return writeErr(400, "bad_request", "invalid JSON body");
}

http::Response missingUser(const logging::Logger &logger) {
  logger.error("api: user state route reached without authenticated user");
  return writeErr(500, "server_error", "missing auth context");
}

http::Response notFound(ItemKind kind) {
  return writeErr(404, "not_found", std::string(kindWord(kind)) + " not found");
}

// Every user-state change ends the same way: 204, 404 for an item that is
// not there, or a logged 500.
http::Response changed(const logging::Logger &logger, const Status &st, ItemKind kind,
                       std::string_view what) {
  if (st)
    return http::Response::empty(204);
  if (st.error().is(ErrorKind::NotFound))
    return notFound(kind);
  logger.error(what, {{"err", st.error()}});
  return writeErr(500, "server_error", "update failed");
}

// The targets of a star or unstar of one item of a known kind.
userstate::Targets targetsOf(ItemKind kind, const Uuid &id) {
  userstate::Targets out;
  (kind == ItemKind::Track   ? out.Tracks
   : kind == ItemKind::Album ? out.Albums
                             : out.Artists)
      .push_back(id);
  return out;
}

// The item of the path and the caller, or the answer that refuses them.
struct ItemRequest {
  Uuid ID;
  store::User User;
};
std::expected<ItemRequest, http::Response> itemRequest(const http::Request &req, ItemKind kind,
                                                       const logging::Logger &logger) {
  const auto id = parseUUID(req.param("id"));
  if (!id)
    return std::unexpected(
        writeErr(400, "bad_request", "invalid " + std::string(kindWord(kind)) + " id"));
  auto user = UserFromContext(req);
  if (!user)
    return std::unexpected(missingUser(logger));
  return ItemRequest{*id, std::move(*user)};
}

// A body that may be empty (no fields at all).
bool decodeOptionalBody(std::string_view body, std::span<const json::Field> fields) {
  return trimSpace(body).empty() || decodeAccountBody(body, fields);
}

} // namespace

// ---- Annotator ----

void Annotator::add(ArtistDetail &artist) {
  add(artist.Artist);
  addAll(artist.Albums);
}

void Annotator::add(AlbumDetail &album) {
  add(album.Album);
  addAll(album.Tracks);
}

namespace {

// One statement for every record of a kind; ids that do not parse (none
// do, as the records are built from uuids) are passed over.
template <typename Record, typename Apply>
Status fillKind(std::stop_token stop, const userstate::Annotations &annotations, const Uuid &userID,
                ItemKind kind, std::vector<Record *> &records, Apply apply) {
  if (records.empty())
    return {};
  std::vector<Uuid> ids;
  ids.reserve(records.size());
  for (const Record *r : records)
    if (auto id = parseUUID(r->ID))
      ids.push_back(*id);
  // The native records show no average rating.
  auto found = annotations.of(std::move(stop), userID, kind, ids, store::Averages::Leave);
  if (!found)
    return fail(std::move(found.error()));
  for (Record *r : records)
    if (auto id = parseUUID(r->ID))
      if (auto it = found->find(*id); it != found->end())
        apply(*r, it->second);
  records.clear();
  return {};
}

template <typename Record> void applyPlays(Record &r, const store::Annotation &a) {
  r.Starred = a.StarredAt.has_value();
  r.Rating = a.Rating;
  r.PlayCount = a.PlayCount;
  r.LastPlayedAt = a.LastPlayedAt;
}

} // namespace

Status Annotator::fill(std::stop_token stop, db::DBTX &db, const Uuid &userID) {
  const userstate::Annotations annotations(db);
  if (auto st = fillKind(stop, annotations, userID, ItemKind::Artist, artists_,
                         [](ArtistRef &r, const store::Annotation &a) {
                           r.Starred = a.StarredAt.has_value();
                           r.Rating = a.Rating;
                         });
      !st)
    return st;
  if (auto st = fillKind(stop, annotations, userID, ItemKind::Album, albums_, applyPlays<AlbumRef>);
      !st)
    return st;
  return fillKind(stop, annotations, userID, ItemKind::Track, tracks_, applyPlays<TrackRef>);
}

Status Handlers::fillAnnotations(const http::Request &req, Annotator &annotations) const {
  // Every route with references is behind the session guard; without a
  // user there is nobody's state to show.
  const auto user = UserFromContext(req);
  if (!user)
    return {};
  auto st = annotations.fill(req.stop, *pool, user->ID);
  if (!st)
    logger->error("api: load annotations failed", {{"err", st.error()}});
  return st;
}

// ---- Stars and ratings ----

http::Response Handlers::star(http::Request &req, ItemKind kind) const {
  auto item = itemRequest(req, kind, *logger);
  if (!item)
    return std::move(item.error());
  return changed(*logger,
                 userstate::Annotations(*pool).star(req.stop, item->User.ID,
                                                    targetsOf(kind, item->ID), wallClock()),
                 kind, "api: star failed");
}

http::Response Handlers::unstar(http::Request &req, ItemKind kind) const {
  auto item = itemRequest(req, kind, *logger);
  if (!item)
    return std::move(item.error());
  return changed(
      *logger,
      userstate::Annotations(*pool).unstar(req.stop, item->User.ID, targetsOf(kind, item->ID)),
      kind, "api: unstar failed");
}

http::Response Handlers::setRating(http::Request &req, ItemKind kind) const {
  auto item = itemRequest(req, kind, *logger);
  if (!item)
    return std::move(item.error());
  std::optional<std::int64_t> rating;
  const json::Field fields[] = {{"rating", &rating}};
  if (!decodeAccountBody(req.body, fields))
    return badBody();
  if (!rating || *rating < 0 || *rating > userstate::kMaxRating)
    return writeErr(400, "bad_request", "rating must be 0 to 5");
  return changed(*logger,
                 userstate::Annotations(*pool).setRating(req.stop, item->User.ID, kind, item->ID,
                                                         static_cast<std::int32_t>(*rating)),
                 kind, "api: set rating failed");
}

// ---- Plays ----

http::Response Handlers::recordPlay(http::Request &req) const {
  const auto id = parseUUID(req.param("id"));
  if (!id)
    return writeErr(400, "bad_request", "invalid track id");
  const auto user = UserFromContext(req);
  if (!user)
    return missingUser(*logger);
  std::optional<std::string> playedAt;
  const json::Field fields[] = {{"played_at", &playedAt}};
  if (!decodeOptionalBody(req.body, fields))
    return badBody();
  Timestamp at = wallClock();
  if (playedAt) {
    const auto parsed = parseRFC3339(*playedAt);
    if (!parsed)
      return writeErr(400, "bad_request", "played_at must be an RFC 3339 time");
    at = *parsed;
  }
  if (!userstate::keepsPlays(*user))
    return http::Response::empty(204);
  const userstate::Play play{*id, at};
  return changed(*logger, userstate::Annotations(*pool).recordPlays(req.stop, user->ID, {&play, 1}),
                 ItemKind::Track, "api: record play failed");
}

http::Response Handlers::announceNowPlaying(http::Request &req) const {
  const auto user = UserFromContext(req);
  if (!user)
    return missingUser(*logger);
  std::optional<std::string> trackID;
  const json::Field fields[] = {{"track_id", &trackID}};
  if (!decodeAccountBody(req.body, fields))
    return badBody();
  if (!trackID)
    return writeErr(400, "bad_request", "track_id required");
  const auto id = parseUUID(*trackID);
  if (!id)
    return writeErr(400, "bad_request", "invalid track id");
  if (!userstate::keepsPlays(*user))
    return http::Response::empty(204);
  return changed(
      *logger,
      userstate::announceNowPlaying(req.stop, *pool, user->ID, *id, clientName(req), wallClock()),
      ItemKind::Track, "api: announce now playing failed");
}

// ---- Starred ----

http::Response Handlers::starred(http::Request &req) const {
  const auto user = UserFromContext(req);
  if (!user)
    return missingUser(*logger);
  auto rows = userstate::Annotations(*pool).starred(req.stop, user->ID);
  if (!rows) {
    logger->error("api: list starred failed", {{"err", rows.error()}});
    return writeErr(500, "server_error", "lookup failed");
  }
  const catalogue::Catalogue cat(*pool);
  StarredResponse out;
  auto artists = artistRefsWithAlbumCounts(req.stop, cat, std::move(rows->Artists));
  if (!artists) {
    logger->error("api: list albums for artist failed", {{"err", artists.error()}});
    return writeErr(500, "server_error", "lookup failed");
  }
  auto albums = resolveAlbumRefs(req.stop, cat, std::move(rows->Albums));
  if (!albums)
    return writeErr(500, "server_error", "lookup failed"); // logged by the resolver
  auto tracks = resolveTrackRefs(req.stop, cat, std::move(rows->Tracks));
  if (!tracks)
    return writeErr(500, "server_error", "lookup failed"); // logged by the resolver
  out.Artists = std::move(*artists);
  out.Albums = std::move(*albums);
  out.Tracks = std::move(*tracks);
  Annotator annotations;
  annotations.addAll(out.Artists);
  annotations.addAll(out.Albums);
  annotations.addAll(out.Tracks);
  return annotated(req, annotations, out);
}

// ---- Bodies ----

bool decodeStateBody(std::string_view body, std::span<const json::Field> fields,
                     std::size_t maxSize) {
  if (body.size() > maxSize || !text::storable(body))
    return false;
  return json::decodeObject(body, fields);
}

} // namespace tamberlo::api
