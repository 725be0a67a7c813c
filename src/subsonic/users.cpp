// Users: the Subsonic record of an account.
#include "subsonic/handlers.h"

#include "subsonic/authentication.h"
#include "subsonic/protocol/envelope.h"
#include "subsonic/protocol/params.h"

namespace tamberlo::subsonic {
User userPayload(const store::User &account) {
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

http::Response Handlers::getUser(http::Request &req) const {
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
  auto other = store::Store(*pool).users.byUsername(req.stop, name);
  if (!other) {
    if (other.error().is(ErrorKind::NotFound))
      return WriteFail(req, kErrNotFound, kMsgUserNotFound);
    return failed(req, kMsgFailedToLoadUser, other.error());
  }
  return Write(req, UserResponse{NewEnvelope(kStatusOK), userPayload(*other)});
}

} // namespace tamberlo::subsonic
