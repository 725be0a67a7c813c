// Annotation: stars, ratings, scrobbles, and the now-playing map they fill.
#include "subsonic/handlers.h"

#include "subsonic/authentication.h"
#include "subsonic/protocol/envelope.h"
#include "subsonic/protocol/params.h"
#include "userstate/annotations.h"
#include "userstate/now_playing.h"

#include <chrono>
#include <limits>
#include <mutex>

namespace tamberlo::subsonic {
namespace {

// A clock set on the handlers takes precedence, which lets a caller fix the time. The system clock
// is cut down to whole microseconds.
Timestamp wallClock(const Handlers &h) {
  if (h.now)
    return h.now();
  return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
}

// The identifiers of a star or unstar request, or the failure to answer:
// 10 when none is given, 70 when one does not parse.
std::expected<userstate::Targets, http::Response> readTargets(const http::Request &req) {
  const auto p = params(req);
  userstate::Targets out;
  // Appends the values of one key and stops at the first that does not parse. Lists filled up to
  // then are dropped with the failure, so one bad identifier rejects the whole request.
  auto read = [&](std::string_view key, std::vector<Uuid> &into) -> bool {
    for (const auto text : p->values(key)) {
      const auto id = parseUUID(text);
      if (!id)
        return false;
      into.push_back(*id);
    }
    return true;
  };
  if (!read("id", out.Any) || !read("albumId", out.Albums) || !read("artistId", out.Artists))
    return std::unexpected(WriteFail(req, kErrNotFound, kMsgItemNotFound));
  // Checked after parsing, so a malformed identifier is answered with 70 even if it is the only
  // one given.
  if (out.empty())
    return std::unexpected(WriteFail(req, kErrMissingParameter, kMsgMissingID));
  return out;
}

// The outcome of a change: ok, 70 for an unknown item, or the store failure.
http::Response changed(const Handlers &h, const http::Request &req, const Status &st,
                       std::string_view failure) {
  if (st)
    return okEnvelope(req);
  // Must come before the general failure below, or an unknown item would be reported as a store
  // failure.
  if (st.error().is(ErrorKind::NotFound))
    return WriteFail(req, kErrNotFound, kMsgItemNotFound);
  return h.failed(req, failure, st.error());
}

} // namespace

// Only submission=false, in any letter case, announces a track as now playing. A missing or
// different value records plays, one for each id.
http::Response Handlers::scrobble(http::Request &req) const {
  const auto query = params(req);
  // The announcement uses this identifier alone; recording goes through the full list of ids again
  // further down.
  auto trackID = requiredID(req, kMsgTrackNotFound);
  if (!trackID)
    return std::move(trackID.error());

  auto user = UserFromContext(req);
  // Users whose plays are not kept get an ok answer with nothing stored, so their clients see no
  // error.
  if (!user || !userstate::keepsPlays(*user))
    return okEnvelope(req);

  if (http::equalsIgnoreCase(query->get("submission"), "false")) {
    // A well-formed identifier of no track is acknowledged and not shown,
    // as clients announce what they queued and a rescan may have moved.
    auto st = userstate::announceNowPlaying(req.stop, *pool, user->ID, *trackID, query->get("c"),
                                            wallClock(*this));
    if (!st && !st.error().is(ErrorKind::NotFound))
      return failed(req, "Failed to record now playing", st.error());
    return okEnvelope(req);
  }

  // Times pair with ids by position. Two ids with the single time 1000 put the first play one
  // second after the epoch and the second at the current time.
  const auto ids = query->values("id");
  const auto times = query->values("time");
  // Read once, so plays without a time of their own share the same timestamp.
  const Timestamp now = wallClock(*this);
  std::vector<userstate::Play> plays;
  plays.reserve(ids.size());
  // Nothing is stored inside the loop. A bad id or time at any position returns before
  // recordPlays, so the earlier plays are not recorded either.
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const auto id = parseUUID(ids[i]);
    if (!id)
      return WriteFail(req, kErrNotFound, kMsgTrackNotFound);
    Timestamp at = now;
    // An empty time falls back to now but still holds its place, which keeps later times lined up
    // with their ids.
    if (i < times.size() && !times[i].empty()) {
      // Stands for text that is not a number. Zero could not serve, as it is a valid time, the
      // epoch itself.
      constexpr std::int64_t kNoTime = std::numeric_limits<std::int64_t>::min();
      const auto ms = atoiDefault(times[i], kNoTime);
      // Beyond a few hundred thousand years microseconds overflow.
      if (ms == kNoTime || ms < 0 || ms > std::int64_t{1} << 52)
        return WriteFail(req, kErrGeneric, "Invalid time: " + std::string(times[i]));
      // Milliseconds widen to microseconds here, a factor of 1000. The largest accepted value,
      // 2^52, becomes about 4.5e18, below the 64-bit limit of about 9.2e18.
      at = Timestamp(std::chrono::milliseconds(ms));
    }
    plays.push_back({*id, at});
  }
  auto st = userstate::Annotations(*pool).recordPlays(req.stop, user->ID, plays);
  // Caught before changed, which would answer with the message for items instead of the one for
  // tracks.
  if (!st && st.error().is(ErrorKind::NotFound))
    return WriteFail(req, kErrNotFound, kMsgTrackNotFound);
  return changed(*this, req, st, "Failed to record plays");
}

// Identifiers are checked before the user, so a malformed request gets its parameter error even
// without a user. All targets go to the store in one call with one timestamp.
http::Response Handlers::star(http::Request &req) const {
  auto targets = readTargets(req);
  if (!targets)
    return std::move(targets.error());
  const auto user = UserFromContext(req);
  if (!user)
    return WriteFail(req, kErrNotAuthorized, kMsgNotAuthorized);
  return changed(*this, req,
                 userstate::Annotations(*pool).star(req.stop, user->ID, *targets, wallClock(*this)),
                 "Failed to star");
}

http::Response Handlers::unstar(http::Request &req) const {
  auto targets = readTargets(req);
  if (!targets)
    return std::move(targets.error());
  const auto user = UserFromContext(req);
  if (!user)
    return WriteFail(req, kErrNotAuthorized, kMsgNotAuthorized);
  return changed(*this, req, userstate::Annotations(*pool).unstar(req.stop, user->ID, *targets),
                 "Failed to unstar");
}

// Sets the rating of a single item. Zero is within the range and goes to the store like any other
// rating.
http::Response Handlers::setRating(http::Request &req) const {
  const auto id = requiredID(req, kMsgItemNotFound);
  if (!id)
    return std::move(id.error());
  const auto p = params(req);
  const auto text = p->get("rating");
  // Tested apart from the range so that an absent rating is answered as a missing parameter, not
  // as an invalid value.
  if (text.empty())
    return WriteFail(req, kErrMissingParameter, "Missing required parameter: rating");
  // Text that is not a number becomes -1, which the lower bound below rejects together with real
  // negatives.
  const auto rating = atoiDefault(text, -1);
  if (rating < 0 || rating > userstate::kMaxRating)
    return WriteFail(req, kErrGeneric, kMsgInvalidRating);
  const auto user = UserFromContext(req);
  if (!user)
    return WriteFail(req, kErrNotAuthorized, kMsgNotAuthorized);
  return changed(*this, req,
                 userstate::Annotations(*pool).setRating(req.stop, user->ID, *id,
                                                         static_cast<std::int32_t>(rating)),
                 "Failed to set rating");
}

} // namespace tamberlo::subsonic
