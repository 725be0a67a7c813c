// Per-user state: who plays what right now. Kept in the database, so every
// instance behind one load balancer answers the same.
#pragma once

#include "accounts/accounts.h"
#include "store/now_playing.h"

#include <chrono>
#include <cstddef>
#include <stop_token>
#include <string_view>
#include <vector>

namespace tamberlo::userstate {

using store::NowPlaying;

// A notice is shown this long after it was given, then removed.
inline constexpr std::chrono::minutes kNowPlayingWindow{10};

// The most of a player's name that is kept.
inline constexpr std::size_t kMaxPlayerNameBytes = 200;

// Whether what the user plays is kept, as plays and as now-playing notices:
// not without the scrobble permission. The front ends acknowledge such a
// user's notices all the same, as players treat a refusal as a fault and
// retry.
inline bool keepsPlays(const store::User &user) {
  return accounts::allowed(user, &store::User::CanScrobble);
}

// The user plays the track on the player (the client's name, cut to
// kMaxPlayerNameBytes of valid UTF-8) since `at`, replacing what they played
// there before. NotFound for no such track.
Status announceNowPlaying(std::stop_token stop, db::DBTX &db, const Uuid &userID,
                          const Uuid &trackID, std::string_view player, Timestamp at);

// The notices of the last kNowPlayingWindow before `at`, newest first.
Result<std::vector<NowPlaying>> nowPlaying(std::stop_token stop, db::DBTX &db, Timestamp at);

} // namespace tamberlo::userstate
