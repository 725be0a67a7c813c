// Playlists: each user's own, and everyone's public ones. Who may see and
// change a playlist is userstate's rule; this file reads parameters and
// shapes answers.
#include "subsonic/handlers.h"

#include "subsonic/authentication.h"
#include "subsonic/protocol/envelope.h"
#include "subsonic/protocol/params.h"

#include <charconv>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tamberlo::subsonic {
namespace {

constexpr std::string_view kMsgPlaylistNotFound = "Playlist not found";
constexpr std::string_view kMsgBookmarkNotFound = "Bookmark not found";
constexpr std::string_view kMsgFailedToLoadPlaylists = "Failed to load playlists";
constexpr std::string_view kMsgFailedToLoadPlaylist = "Failed to load playlist";
constexpr std::string_view kMsgFailedToSavePlaylist = "Failed to save playlist";
constexpr std::string_view kMsgFailedToDeletePlaylist = "Failed to delete playlist";
constexpr std::string_view kMsgMissingPlaylistID = "Missing required parameter: playlistId";
constexpr std::string_view kMsgMissingName = "Missing required parameter: name";

Playlist playlistRecord(const store::Playlist &p) {
  return Playlist{.ID = uuidToID(p.ID),
                  .Name = p.Name,
                  .Comment = p.Comment,
                  .Owner = p.OwnerName,
                  .Public = p.Public,
                  .SongCount = p.SongCount,
                  .Duration = p.DurationSeconds,
                  .Created = timestamptzToRFC3339(p.CreatedAt),
                  .Changed = timestamptzToRFC3339(p.ChangedAt),
                  .CoverArt = p.CoverAlbumID ? uuidToID(*p.CoverAlbumID) : std::string()};
}

// Every value of an index parameter; anything but a decimal integer is
// refused rather than skipped, which would remove the wrong songs.
std::expected<std::vector<std::int32_t>, Refusal> indexes(const http::Params &p,
                                                          std::string_view key) {
  std::vector<std::int32_t> out;
  for (const auto &text : p.values(key)) {
    std::int32_t v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size())
      return std::unexpected(invalidValue(key));
    out.push_back(v);
  }
  return out;
}

std::optional<Uuid> paramID(const http::Params &p, std::string_view key) {
  return parseUUID(p.get(key));
}

} // namespace

Refusal stateRefusal(const userstate::Refused &refused, std::string_view notFound,
                     std::string_view failure) {
  using Reason = userstate::Refused::Reason;
  switch (refused.Why) {
  case Reason::NoSuchPlaylist:
    return {kErrNotFound, std::string(notFound)};
  case Reason::NoSuchUser:
    return {kErrNotFound, std::string(kMsgUserNotFound)};
  case Reason::NoSuchTrack:
    return {kErrNotFound, std::string(kMsgSongNotFound)};
  case Reason::NoSuchBookmark:
    return {kErrNotFound, std::string(kMsgBookmarkNotFound)};
  case Reason::NotAllowed:
    return {kErrNotAuthorized, std::string(kMsgNotAuthorized)};
  case Reason::BadIndex:
  case Reason::Invalid:
    return {kErrGeneric, refused.Cause.message()};
  case Reason::Failed:
    break;
  }
  return {kErrGeneric, std::string(failure), refused.Cause};
}

http::Response Handlers::getPlaylists(http::Request &req) const {
  const auto user = UserFromContext(req);
  if (!user)
    return WriteFail(req, kErrNotAuthorized, kMsgNotAuthenticated);
  const auto p = params(req);
  const auto username = p->first("username");
  auto list = userstate::visiblePlaylists(req.stop, *pool, *user, username);
  if (!list)
    return refuse(req, stateRefusal(list.error(), kMsgPlaylistNotFound, kMsgFailedToLoadPlaylists));
  PlaylistsContainer out;
  out.Playlists.reserve(list->size());
  for (const auto &playlist : *list)
    out.Playlists.push_back(playlistRecord(playlist));
  return answer<"playlists">(req, std::move(out));
}

namespace {

// The playlist with its songs as getPlaylist and createPlaylist answer it.
http::Response playlistAnswer(const Handlers &h, http::Request &req, const store::User &user,
                              const Uuid &id) {
  auto read = userstate::playlist(req.stop, *h.pool, user, id);
  if (!read)
    return h.refuse(req,
                    stateRefusal(read.error(), kMsgPlaylistNotFound, kMsgFailedToLoadPlaylist));
  auto songs = songRefs(req.stop, catalogue::Catalogue(*h.pool), std::move(read->Tracks));
  if (!songs)
    return h.failed(req, kMsgFailedToLoadPlaylist, songs.error());
  Answer<"playlist", PlaylistDetail> resp{
      NewEnvelope(kStatusOK), PlaylistDetail{playlistRecord(read->Playlist), std::move(*songs)}};
  Annotator annotations;
  annotations.addAll(resp.Value.Entries);
  return h.annotated(req, annotations, resp);
}

} // namespace

http::Response Handlers::getPlaylist(http::Request &req) const {
  const auto user = UserFromContext(req);
  if (!user)
    return WriteFail(req, kErrNotAuthorized, kMsgNotAuthenticated);
  const auto id = requiredID(req, kMsgPlaylistNotFound);
  if (!id)
    return std::move(id.error());
  return playlistAnswer(*this, req, *user, *id);
}

http::Response Handlers::createPlaylist(http::Request &req) const {
  const auto user = UserFromContext(req);
  if (!user)
    return WriteFail(req, kErrNotAuthorized, kMsgNotAuthenticated);
  const auto p = params(req);
  auto songs = songIDs(*p, "songId");
  if (!songs)
    return refuse(req, songs.error());
  const auto idText = p->get("playlistId");
  const auto name = p->first("name");

  if (!idText.empty()) {
    const auto id = parseUUID(idText);
    if (!id)
      return WriteFail(req, kErrNotFound, kMsgPlaylistNotFound);
    store::PlaylistChange change{.AddTrackIDs = std::move(*songs), .ReplaceTracks = true};
    if (name)
      change.Name = std::string(*name);
    auto changed = userstate::updatePlaylist(req.stop, *pool, *user, *id, change);
    if (!changed)
      return refuse(req,
                    stateRefusal(changed.error(), kMsgPlaylistNotFound, kMsgFailedToSavePlaylist));
    return playlistAnswer(*this, req, *user, *id);
  }

  if (!name || name->empty())
    return WriteFail(req, kErrMissingParameter, kMsgMissingName);
  auto created = userstate::createPlaylist(
      req.stop, *pool, *user, {.Name = std::string(*name), .TrackIDs = std::move(*songs)});
  if (!created)
    return refuse(req,
                  stateRefusal(created.error(), kMsgPlaylistNotFound, kMsgFailedToSavePlaylist));
  return playlistAnswer(*this, req, *user, created->ID);
}

http::Response Handlers::updatePlaylist(http::Request &req) const {
  const auto user = UserFromContext(req);
  if (!user)
    return WriteFail(req, kErrNotAuthorized, kMsgNotAuthenticated);
  const auto p = params(req);
  if (p->get("playlistId").empty())
    return WriteFail(req, kErrMissingParameter, kMsgMissingPlaylistID);
  const auto id = paramID(*p, "playlistId");
  if (!id)
    return WriteFail(req, kErrNotFound, kMsgPlaylistNotFound);

  store::PlaylistChange change;
  if (auto name = p->first("name"))
    change.Name = std::string(*name);
  if (auto comment = p->first("comment"))
    change.Comment = std::string(*comment);
  auto isPublic = booleanParam(*p, "public");
  if (!isPublic)
    return refuse(req, isPublic.error());
  change.Public = *isPublic;
  auto remove = indexes(*p, "songIndexToRemove");
  if (!remove)
    return refuse(req, remove.error());
  change.RemoveIndexes = std::move(*remove);
  auto add = songIDs(*p, "songIdToAdd");
  if (!add)
    return refuse(req, add.error());
  change.AddTrackIDs = std::move(*add);

  auto changed = userstate::updatePlaylist(req.stop, *pool, *user, *id, change);
  if (!changed)
    return refuse(req,
                  stateRefusal(changed.error(), kMsgPlaylistNotFound, kMsgFailedToSavePlaylist));
  return okEnvelope(req);
}

http::Response Handlers::deletePlaylist(http::Request &req) const {
  const auto user = UserFromContext(req);
  if (!user)
    return WriteFail(req, kErrNotAuthorized, kMsgNotAuthenticated);
  const auto id = requiredID(req, kMsgPlaylistNotFound);
  if (!id)
    return std::move(id.error());
  auto removed = userstate::deletePlaylist(req.stop, *pool, *user, *id);
  if (!removed)
    return refuse(req,
                  stateRefusal(removed.error(), kMsgPlaylistNotFound, kMsgFailedToDeletePlaylist));
  return okEnvelope(req);
}

} // namespace tamberlo::subsonic
