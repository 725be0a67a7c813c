// Playlists: the caller's own and everyone's public ones. Who may see and
// change one is userstate's rule; this file reads bodies and shapes answers.
#include "api/guards.h"
#include "api/handlers.h"

#include "catalogue/catalogue.h"
#include "userstate/playlists.h"

namespace tamberlo::api {

// Turns a userstate refusal into an HTTP answer, for playlists and for the play queue. what goes
// to the log and answer to the client, so the cause of an internal failure is not sent out.
http::Response stateRefusal(const logging::Logger &logger, const userstate::Refused &refused,
                            std::string_view what, std::string_view answer) {
  using Reason = userstate::Refused::Reason;
  // The switch has no default, and each refusal a client can act on returns directly. Only Failed
  // leaves it and reaches the logged 500 below.
  switch (refused.Why) {
  case Reason::NoSuchPlaylist:
    return writeErr(404, "not_found", "playlist not found");
  case Reason::NoSuchUser:
    return writeErr(404, "not_found", "user not found");
  case Reason::NoSuchTrack:
    return writeErr(404, "not_found", "track not found");
  case Reason::NoSuchBookmark:
    return writeErr(404, "not_found", "bookmark not found");
  case Reason::NotAllowed:
    return writeErr(403, "forbidden", "playlist belongs to another user");
  // These two carry a message written for the caller, so it is passed on as the answer's text.
  case Reason::BadIndex:
  case Reason::Invalid:
    return writeErr(400, "bad_request", refused.Cause.message());
  case Reason::Failed:
    break;
  }
  logger.error(what, {{"err", refused.Cause}});
  return writeErr(500, "server_error", answer);
}

// All or nothing: a single malformed text yields nullopt, so no partial list reaches the store.
// Order and duplicates are kept, and an empty input gives an empty vector, which callers must tell
// apart from nullopt.
std::optional<std::vector<Uuid>> trackIDsFrom(const std::vector<std::string> &texts) {
  std::vector<Uuid> out;
  out.reserve(texts.size());
  for (const auto &text : texts) {
    auto id = parseUUID(text);
    if (!id)
      return std::nullopt;
    out.push_back(*id);
  }
  return out;
}

namespace {

http::Response badBody() {
  return writeErr(400, "bad_request", "invalid JSON body");
}

// The guard in Mount should have set the user, so reaching this is a wiring mistake on the server:
// it is logged and answered with 500 rather than 401.
http::Response missingUser(const logging::Logger &logger) {
  logger.error("api: playlist route reached without authenticated user");
  return writeErr(500, "server_error", "missing auth context");
}

http::Response invalidTrackID() {
  return writeErr(400, "bad_request", "invalid track id");
}

// The playlist with its tracks as every route that shows one answers it.
http::Response playlistAnswer(const Handlers &h, http::Request &req, const store::User &user,
                              const Uuid &id, int status) {
  // The caller's user is passed along with the id, so userstate can refuse a playlist this user
  // may not see. That refusal is answered through stateRefusal.
  auto read = userstate::playlist(req.stop, *h.pool, user, id);
  if (!read)
    return stateRefusal(*h.logger, read.error(), "api: get playlist failed", "lookup failed");
  // Only the Tracks member is moved out here; read->Playlist is still intact for the record built
  // below.
  auto tracks =
      h.resolveTrackRefs(req.stop, catalogue::Catalogue(*h.pool), std::move(read->Tracks));
  if (!tracks)
    return writeErr(500, "server_error", "lookup failed"); // logged by the resolver
  // The annotations are gathered from detail.Tracks, the same object that is then answered, and
  // not from the moved-from tracks.
  PlaylistDetail detail{playlistRecordFrom(read->Playlist), std::move(*tracks)};
  Annotator annotations;
  annotations.addAll(detail.Tracks);
  return h.annotated(req, annotations, detail, "lookup failed", status);
}

// One change of a playlist named by the path, answered with the playlist.
http::Response changePlaylist(const Handlers &h, http::Request &req,
                              const store::PlaylistChange &change) {
  const auto user = UserFromContext(req);
  if (!user)
    return missingUser(*h.logger);
  const auto id = parseUUID(req.param("id"));
  if (!id)
    return writeErr(400, "bad_request", "invalid playlist id");
  // Ownership is not checked here: userstate gets the user and the change together and answers
  // NotAllowed, which becomes a 403.
  auto changed = userstate::updatePlaylist(req.stop, *h.pool, *user, *id, change);
  if (!changed)
    return stateRefusal(*h.logger, changed.error(), "api: update playlist failed", "update failed");
  // The playlist is read again after the update, so the answer shows the stored state and not an
  // echo of the request body.
  return playlistAnswer(h, req, *user, *id, 200);
}

// {"track_ids":[...]} (required) as the change's tracks.
std::optional<http::Response> readTracks(std::string_view body, store::PlaylistChange &change) {
  // The return value is inverted compared with most helpers: nullopt means success and change is
  // filled, while a value is the refusal the caller must send.
  std::optional<std::vector<std::string>> texts;
  const json::Field fields[] = {{"track_ids", &texts}};
  if (!decodeStateBody(body, fields, kMaxListBody))
    return badBody();
  // A missing track_ids is refused, but an empty array is a value and passes: {"track_ids":[]}
  // goes on with no ids.
  if (!texts)
    return writeErr(400, "bad_request", "track_ids required");
  auto ids = trackIDsFrom(*texts);
  if (!ids)
    return invalidTrackID();
  // Both track routes use AddTrackIDs; ReplaceTracks alone decides whether the list replaces or
  // extends the old one.
  change.AddTrackIDs = std::move(*ids);
  return std::nullopt;
}

} // namespace

http::Response Handlers::listPlaylists(http::Request &req) const {
  const auto user = UserFromContext(req);
  if (!user)
    return missingUser(*logger);
  // The list carries playlist records without their tracks; those come from getPlaylist. An empty
  // result is a 200 with an empty list.
  auto list = userstate::visiblePlaylists(req.stop, *pool, *user, std::nullopt);
  if (!list)
    return stateRefusal(*logger, list.error(), "api: list playlists failed", "lookup failed");
  PlaylistList out;
  out.Playlists.reserve(list->size());
  for (const auto &p : *list)
    out.Playlists.push_back(playlistRecordFrom(p));
  return writeJSON(200, out);
}

http::Response Handlers::createPlaylist(http::Request &req) const {
  const auto user = UserFromContext(req);
  if (!user)
    return missingUser(*logger);
  // Optionals keep an absent field apart from an empty or false one, so name can be required while
  // the rest fall back to defaults.
  std::optional<std::string> name, comment;
  std::optional<bool> isPublic;
  std::optional<std::vector<std::string>> texts;
  const json::Field fields[] = {
      {"name", &name}, {"comment", &comment}, {"public", &isPublic}, {"track_ids", &texts}};
  if (!decodeStateBody(req.body, fields, kMaxListBody))
    return badBody();
  if (!name)
    return writeErr(400, "bad_request", "name required");
  // Unlike on the track routes, track_ids may be left out here, which creates a playlist with no
  // tracks.
  auto ids = trackIDsFrom(texts.value_or(std::vector<std::string>{}));
  if (!ids)
    return invalidTrackID();
  auto created = userstate::createPlaylist(req.stop, *pool, *user,
                                           {.Name = std::move(*name),
                                            .Comment = comment.value_or(""),
                                            .Public = isPublic.value_or(false),
                                            .TrackIDs = std::move(*ids)});
  if (!created)
    return stateRefusal(*logger, created.error(), "api: create playlist failed", "insert failed");
  // The new playlist is read back by its stored ID, so creating answers in the same shape as
  // getPlaylist, with status 201 in place of 200.
  return playlistAnswer(*this, req, *user, created->ID, 201);
}

http::Response Handlers::getPlaylist(http::Request &req) const {
  const auto user = UserFromContext(req);
  if (!user)
    return missingUser(*logger);
  const auto id = parseUUID(req.param("id"));
  if (!id)
    return writeErr(400, "bad_request", "invalid playlist id");
  return playlistAnswer(*this, req, *user, *id, 200);
}

http::Response Handlers::updatePlaylist(http::Request &req) const {
  // The body is decoded straight into the change, so a field the client leaves out stays as
  // PlaylistChange initialises it. The user and the path id are checked later, in changePlaylist.
  store::PlaylistChange change;
  const json::Field fields[] = {
      {"name", &change.Name}, {"comment", &change.Comment}, {"public", &change.Public}};
  // This body holds no track list, so the limit for account bodies applies instead of the one for
  // lists.
  if (!decodeAccountBody(req.body, fields))
    return badBody();
  return changePlaylist(*this, req, change);
}

http::Response Handlers::replacePlaylistTracks(http::Request &req) const {
  // With ReplaceTracks set, the ids that readTracks stores are the whole new list.
  store::PlaylistChange change{.ReplaceTracks = true};
  if (auto refused = readTracks(req.body, change))
    return std::move(*refused);
  return changePlaylist(*this, req, change);
}

http::Response Handlers::appendPlaylistTracks(http::Request &req) const {
  // ReplaceTracks keeps its default here, which is the only difference from replacePlaylistTracks.
  store::PlaylistChange change;
  if (auto refused = readTracks(req.body, change))
    return std::move(*refused);
  return changePlaylist(*this, req, change);
}

http::Response Handlers::deletePlaylist(http::Request &req) const {
  const auto user = UserFromContext(req);
  if (!user)
    return missingUser(*logger);
  const auto id = parseUUID(req.param("id"));
  if (!id)
    return writeErr(400, "bad_request", "invalid playlist id");
  // removed is declared in the condition so that its error can still be read in the branch.
  if (auto removed = userstate::deletePlaylist(req.stop, *pool, *user, *id); !removed)
    return stateRefusal(*logger, removed.error(), "api: delete playlist failed", "delete failed");
  return http::Response::empty(204);
}

} // namespace tamberlo::api
