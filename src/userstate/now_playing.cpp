#include "userstate/now_playing.h"

#include "common/text.h"

namespace tamberlo::userstate {
namespace {

// The longest prefix of the client's name that is storable text within the
// limit: a client may send anything, and the name is only for display.
std::string_view storablePlayerName(std::string_view name) {
  std::size_t end = 0;
  while (end < name.size()) {
    char32_t code = 0;
    const auto n = text::decodeUtf8(name, end, code);
    if (n == 0 || code == 0 || end + n > kMaxPlayerNameBytes)
      break;
    end += n;
  }
  return name.substr(0, end);
}

} // namespace

Status announceNowPlaying(std::stop_token stop, db::DBTX &db, const Uuid &userID,
                          const Uuid &trackID, std::string_view player, Timestamp at) {
  return store::NowPlayingNotices(db).announce(std::move(stop), userID, storablePlayerName(player),
                                               trackID, at, at - kNowPlayingWindow);
}

Result<std::vector<NowPlaying>> nowPlaying(std::stop_token stop, db::DBTX &db, Timestamp at) {
  return store::NowPlayingNotices(db).since(std::move(stop), at - kNowPlayingWindow);
}

} // namespace tamberlo::userstate
