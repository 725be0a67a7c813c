// Named SQL of per-user state: who plays what right now, in a table every
// instance on the database shares.
#pragma once

#include "store/store.h"

#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace tamberlo::store {

struct NowPlaying {
  Uuid UserID;
  std::string Username;
  std::string Player; // the client's name; "" when it gave none
  Uuid TrackID;
  Timestamp StartedAt;
};

class NowPlayingNotices {
public:
  explicit NowPlayingNotices(db::DBTX &db) : db_(&db) {}

  // Replaces the user's notice from this player and removes every notice
  // that started before `expired`. NotFound when no such track exists.
  Status announce(std::stop_token stop, const Uuid &userID, std::string_view player,
                  const Uuid &trackID, Timestamp at, Timestamp expired) const;
  // The notices that started at or after `since`, newest first.
  Result<std::vector<NowPlaying>> since(std::stop_token stop, Timestamp since) const;

private:
  db::DBTX *db_;
};

} // namespace tamberlo::store
