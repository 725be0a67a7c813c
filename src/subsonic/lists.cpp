// Lists: album lists in both forms, random songs, starred items and what is
// playing now.
#include "subsonic/handlers.h"

#include "catalogue/catalogue.h"
#include "subsonic/authentication.h"
#include "subsonic/protocol/envelope.h"
#include "subsonic/protocol/params.h"
#include <algorithm>
#include <map>

namespace tamberlo::subsonic {
http::Response Handlers::getAlbumList(http::Request &req) const {
  const catalogue::Catalogue cat(*pool);
  auto rows = albumListRows(req.stop, cat, *params(req));
  if (!rows)
    return refuse(req, rows.error());
  // A directory entry has no song count: not asked for.
  auto refs = albumRefs(req.stop, cat, std::move(*rows), /*withSongCounts=*/false);
  if (!refs)
    return failed(req, "Failed to resolve albums", refs.error());
  Answer<"albumList", AlbumListContainer> resp{NewEnvelope(kStatusOK)};
  resp.Value.Albums.reserve(refs->size());
  for (const auto &ref : *refs)
    resp.Value.Albums.push_back(albumChild(ref));
  return Write(req, resp);
}

http::Response Handlers::getAlbumList2(http::Request &req) const {
  const catalogue::Catalogue cat(*pool);
  auto rows = albumListRows(req.stop, cat, *params(req));
  if (!rows)
    return refuse(req, rows.error());
  auto refs = albumRefs(req.stop, cat, std::move(*rows));
  if (!refs)
    return failed(req, "Failed to resolve albums", refs.error());

  AlbumList2Response resp{NewEnvelope(kStatusOK)};
  resp.Value.Albums = std::move(*refs);
  return Write(req, resp);
}

http::Response Handlers::getRandomSongs(http::Request &req) const {
  const auto p = params(req);
  const auto size = static_cast<std::int32_t>(
      clampInt(atoiDefault(p->get("size"), kRandomSongsDefaultSize), 1, kRandomSongsMaxSize));
  store::RandomTracks arg;
  arg.Limit = size;
  arg.Window = static_cast<std::int32_t>(size * kRandomWindowFactor);
  if (const auto genre = p->get("genre"); !genre.empty())
    arg.Genre = std::string(genre);
  arg.FromYear = optionalInt32(*p, "fromYear");
  arg.ToYear = optionalInt32(*p, "toYear");

  const catalogue::Catalogue cat(*pool);
  auto tracks = cat.queries().tracks.random(req.stop, arg);
  if (!tracks)
    return failed(req, kMsgFailedToLoadSongs, tracks.error());
  auto songs = songRefs(req.stop, cat, std::move(*tracks));
  if (!songs)
    return failed(req, kMsgFailedToLoadSongs, songs.error());
  return answer<"randomSongs">(req, SongList{std::move(*songs)});
}

http::Response Handlers::getStarred(http::Request &req) const {
  return answer<"starred">(req, StarredContainer{});
}

http::Response Handlers::getStarred2(http::Request &req) const {
  return answer<"starred2">(req, Starred2Container{});
}

http::Response Handlers::getNowPlaying(http::Request &req) const {
  const Timestamp at = now();
  struct Playing {
    Uuid userID;
    nowPlayingMap::Entry entry;
  };
  std::vector<Playing> recent;
  if (nowPlaying)
    for (const auto &[key, entry] : nowPlaying->snapshot())
      if (at - entry.at <= kNowPlayingWindow)
        if (auto userID = parseUUID(key))
          recent.push_back({*userID, entry});
  // The newest notice first.
  std::sort(recent.begin(), recent.end(),
            [](const Playing &a, const Playing &b) { return a.entry.at > b.entry.at; });

  const catalogue::Catalogue cat(*pool);
  const auto &q = cat.queries();
  std::vector<Uuid> trackIDs;
  trackIDs.reserve(recent.size());
  for (const auto &p : recent)
    trackIDs.push_back(p.entry.trackID);
  auto tracks = q.tracks.byIDs(req.stop, trackIDs);
  if (!tracks)
    return failed(req, kMsgFailedToLoadNowPlaying, tracks.error());
  auto songs = songRefs(req.stop, cat, std::move(*tracks));
  if (!songs)
    return failed(req, kMsgFailedToLoadNowPlaying, songs.error());
  std::map<std::string, const SongRef *> songByID;
  for (const auto &song : *songs)
    songByID.emplace(song.ID, &song);

  NowPlayingContainer out;
  for (const auto &p : recent) {
    // A scrobble names a track without looking it up, and an account may be
    // gone: such notices are left out.
    auto song = songByID.find(uuidToID(p.entry.trackID));
    if (song == songByID.end())
      continue;
    auto user = accounts::userByID(req.stop, *pool, p.userID);
    if (!user) {
      if (user.error().is(ErrorKind::NotFound))
        continue;
      return failed(req, kMsgFailedToLoadNowPlaying, user.error());
    }
    const auto minutes = std::chrono::floor<std::chrono::minutes>(at - p.entry.at).count();
    out.Entries.push_back({*song->second, user->Username, std::max<std::int64_t>(minutes, 0), 0});
  }
  return answer<"nowPlaying">(req, std::move(out));
}

} // namespace tamberlo::subsonic
