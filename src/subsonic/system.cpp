#include "subsonic/system.h"

#include "subsonic/response.h"

#include <string>
#include <utility>

namespace tamberlo::subsonic {

void registerEndpoint(http::Router &router, std::string_view path, http::Handler handler) {
  const std::string view = std::string(path) + ".view";
  router.get(path, handler);
  router.post(path, handler);
  router.get(view, handler);
  router.post(view, std::move(handler));
}

void mountCore(http::Router &rest, const browseHandlers &browse, Config cfg, auth::Secrets secrets,
               const std::function<void(http::Router &)> &endpoints) {
  db::PoolPtr pool = browse.pool;
  rest.use(Middleware(pool, cfg, std::move(secrets)));
  registerEndpoint(rest, "/ping", handlePing);
  registerEndpoint(rest, "/getMusicFolders",
                   [browse](http::Request &req) { return browse.getMusicFolders(req); });
  if (endpoints)
    endpoints(rest);
  registerEndpoint(rest, "/getUser",
                   [pool](http::Request &req) { return handleGetUser(req, *pool); });
  rest.notFound(
      [](http::Request &req) { return WriteFail(req, kErrGeneric, kMsgMethodNotImplemented); });
}

http::Response handlePing(http::Request &req) {
  return Write(req, PingResponse{NewEnvelope(kStatusOK)});
}

http::Response getMusicFolders(http::Request &req) {
  MusicFoldersResponse resp{NewEnvelope(kStatusOK)};
  resp.MusicFolders.MusicFolders.push_back({.ID = 1, .Name = "Music"});
  return Write(req, resp);
}

http::Response browseHandlers::getMusicFolders(http::Request &req) const {
  return subsonic::getMusicFolders(req);
}

User userPayload(const dbq::User &account) {
  User user;
  user.Username = account.Username;
  user.ScrobblingEnabled = true;
  user.AdminRole = account.IsAdmin;
  user.SettingsRole = account.IsAdmin;
  user.DownloadRole = true;
  user.UploadRole = false;
  user.PlaylistRole = true;
  user.CoverArtRole = true;
  user.CommentRole = false;
  user.PodcastRole = false;
  user.StreamRole = true;
  user.JukeboxRole = false;
  user.ShareRole = false;
  user.VideoConversionRole = false;
  return user;
}

http::Response handleGetUser(http::Request &req, db::DBTX &db) {
  const auto caller = UserFromContext(req);
  if (!caller)
    return WriteFail(req, kErrNotAuthorized, kMsgNotAuthenticated);

  const auto query = params(req);
  const auto name = query->get("username");
  if (name.empty() || name == caller->Username)
    return Write(req, UserResponse{NewEnvelope(kStatusOK), userPayload(*caller)});
  if (!caller->IsAdmin)
    return WriteFail(req, kErrNotAuthorized, kMsgOtherUsers);

  // An administrator asking for someone else gets that account's record.
  if (!storableName(name))
    return WriteFail(req, kErrNotFound, kMsgUserNotFound);
  auto other = dbq::Queries(db).GetUserByUsername(req.stop, name);
  if (!other) {
    if (other.error().is(ErrorKind::NotFound))
      return WriteFail(req, kErrNotFound, kMsgUserNotFound);
    return WriteFail(req, kErrGeneric, kMsgFailedToLoadUser);
  }
  return Write(req, UserResponse{NewEnvelope(kStatusOK), userPayload(*other)});
}

} // namespace tamberlo::subsonic
