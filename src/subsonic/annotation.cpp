// Annotation: scrobbles, and the now-playing map they fill.
#include "subsonic/handlers.h"

#include "subsonic/authentication.h"
#include "subsonic/protocol/envelope.h"
#include "subsonic/protocol/params.h"
#include <chrono>
#include <mutex>

namespace tamberlo::subsonic {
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

http::Response Handlers::scrobble(http::Request &req) const {
  const auto query = params(req);
  // Not looked up: a well-formed identifier of no track is accepted.
  auto trackID = requiredID(req, kMsgTrackNotFound);
  if (!trackID)
    return std::move(trackID.error());

  if (http::equalsIgnoreCase(query->get("submission"), "false")) {
    // Without the scrobble permission the notice is acknowledged all the
    // same: clients treat a refusal as a fault and retry.
    auto user = UserFromContext(req);
    if (user && permitted(*user, &store::User::CanScrobble) && nowPlaying) {
      Timestamp now =
          std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
      nowPlaying->Set(uuidToID(user->ID), {*trackID, now});
    }
  }
  return Write(req, PingResponse{NewEnvelope(kStatusOK)});
}

} // namespace tamberlo::subsonic
