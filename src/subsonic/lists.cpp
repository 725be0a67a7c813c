// Lists: album lists in both forms (the caller's starred, highest rated, most
// and last played among them), random songs, the caller's starred items and
// what is playing now.
#include "subsonic/handlers.h"
#include "userstate/now_playing.h"

#include "catalogue/catalogue.h"
#include "subsonic/authentication.h"
#include "subsonic/protocol/envelope.h"
#include "subsonic/protocol/params.h"
#include "userstate/annotations.h"

#include <algorithm>
#include <map>

namespace tamberlo::subsonic {
namespace {

std::optional<ListCaller> listCaller(const http::Request &req, db::DBTX &db) {
  if (const auto user = UserFromContext(req))
    return ListCaller{user->ID, &db};
  return std::nullopt;
}

// The caller's starred rows as the records of both forms: artists with
// their album counts, albums named after their artists (with song counts
// when withSongCounts), songs named after their albums and artists.
struct StarredRecords {
  std::vector<ArtistRef> Artists;
  std::vector<AlbumRef> Albums;
  std::vector<SongRef> Songs;
};

std::expected<StarredRecords, Refusal> starredRecords(const http::Request &req, db::DBTX &db,
                                                      bool withSongCounts) {
  StarredRecords out;
  const auto user = UserFromContext(req);
  if (!user)
    return out;
  auto rows = userstate::Annotations(db).starred(req.stop, user->ID);
  if (!rows)
    return std::unexpected(Refusal{kErrGeneric, "Failed to load starred", rows.error()});
  const catalogue::Catalogue cat(db);
  auto artists = cat.withAlbumCounts(req.stop, std::move(rows->Artists));
  if (!artists)
    return std::unexpected(
        Refusal{kErrGeneric, "Failed to load starred artists", artists.error().Cause});
  for (const auto &e : *artists)
    out.Artists.push_back(artistRef(e.Artist, e.AlbumCount));
  auto albums = albumRefs(req.stop, cat, std::move(rows->Albums), withSongCounts);
  if (!albums)
    return std::unexpected(Refusal{kErrGeneric, "Failed to load starred albums", albums.error()});
  out.Albums = std::move(*albums);
  auto songs = songRefs(req.stop, cat, std::move(rows->Tracks));
  if (!songs)
    return std::unexpected(Refusal{kErrGeneric, "Failed to load starred songs", songs.error()});
  out.Songs = std::move(*songs);
  return out;
}

} // namespace

http::Response Handlers::getAlbumList(http::Request &req) const {
  const catalogue::Catalogue cat(*pool);
  auto rows = albumListRows(req.stop, cat, *params(req), listCaller(req, *pool));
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
  Annotator annotations;
  for (auto &child : resp.Value.Albums)
    annotations.addAlbum(child);
  return annotated(req, annotations, resp);
}

http::Response Handlers::getAlbumList2(http::Request &req) const {
  const catalogue::Catalogue cat(*pool);
  auto rows = albumListRows(req.stop, cat, *params(req), listCaller(req, *pool));
  if (!rows)
    return refuse(req, rows.error());
  auto refs = albumRefs(req.stop, cat, std::move(*rows));
  if (!refs)
    return failed(req, "Failed to resolve albums", refs.error());

  AlbumList2Response resp{NewEnvelope(kStatusOK)};
  resp.Value.Albums = std::move(*refs);
  Annotator annotations;
  annotations.addAll(resp.Value.Albums);
  return annotated(req, annotations, resp);
}

template <PayloadKey Key>
http::Response Handlers::songList(const http::Request &req, const catalogue::Catalogue &cat,
                                  Result<std::vector<store::Track>> tracks) const {
  if (!tracks)
    return failed(req, kMsgFailedToLoadSongs, tracks.error());
  auto songs = songRefs(req.stop, cat, std::move(*tracks));
  if (!songs)
    return failed(req, kMsgFailedToLoadSongs, songs.error());
  Answer<Key, SongList> resp{NewEnvelope(kStatusOK), SongList{std::move(*songs)}};
  Annotator annotations;
  annotations.addAll(resp.Value.Songs);
  return annotated(req, annotations, resp);
}

http::Response Handlers::getRandomSongs(http::Request &req) const {
  const auto p = params(req);
  const auto size = static_cast<std::int32_t>(
      boundedInt(*p, "size", kRandomSongsDefaultSize, 1, kRandomSongsMaxSize));
  store::RandomTracks arg;
  arg.Limit = size;
  arg.Window = static_cast<std::int32_t>(size * kRandomWindowFactor);
  if (const auto genre = p->get("genre"); !genre.empty())
    arg.Genre = std::string(genre);
  arg.FromYear = optionalInt32(*p, "fromYear");
  arg.ToYear = optionalInt32(*p, "toYear");

  const catalogue::Catalogue cat(*pool);
  return songList<"randomSongs">(req, cat, cat.queries().tracks.random(req.stop, arg));
}

http::Response Handlers::getSongsByGenre(http::Request &req) const {
  const auto p = params(req);
  const auto genre = p->get("genre");
  if (genre.empty())
    return WriteFail(req, kErrMissingParameter, "Missing required parameter: genre");
  const auto count = static_cast<std::int32_t>(
      boundedInt(*p, "count", kSongsByGenreDefaultCount, 1, kSongsByGenreMaxCount));
  const auto offset = static_cast<std::int32_t>(boundedInt(*p, "offset", 0, 0, kMaxOffset));

  const catalogue::Catalogue cat(*pool);
  return songList<"songsByGenre">(req, cat,
                                  cat.queries().tracks.byGenre(req.stop, genre, {count, offset}));
}

http::Response Handlers::getStarred(http::Request &req) const {
  // A directory entry has no song count: not asked for.
  auto starred = starredRecords(req, *pool, /*withSongCounts=*/false);
  if (!starred)
    return refuse(req, starred.error());
  Answer<"starred", StarredContainer> resp{NewEnvelope(kStatusOK)};
  resp.Value.Artists = std::move(starred->Artists);
  std::ranges::for_each(resp.Value.Artists, asFolderArtist);
  for (const auto &album : starred->Albums)
    resp.Value.Albums.push_back(albumChild(album));
  resp.Value.Songs = std::move(starred->Songs);
  Annotator annotations;
  annotations.addAll(resp.Value.Artists);
  for (auto &child : resp.Value.Albums)
    annotations.addAlbum(child);
  annotations.addAll(resp.Value.Songs);
  return annotated(req, annotations, resp);
}

http::Response Handlers::getStarred2(http::Request &req) const {
  auto starred = starredRecords(req, *pool, /*withSongCounts=*/true);
  if (!starred)
    return refuse(req, starred.error());
  Answer<"starred2", Starred2Container> resp{NewEnvelope(kStatusOK)};
  resp.Value.Artists = std::move(starred->Artists);
  resp.Value.Albums = std::move(starred->Albums);
  resp.Value.Songs = std::move(starred->Songs);
  Annotator annotations;
  annotations.addAll(resp.Value.Artists);
  annotations.addAll(resp.Value.Albums);
  annotations.addAll(resp.Value.Songs);
  return annotated(req, annotations, resp);
}

http::Response Handlers::getNowPlaying(http::Request &req) const {
  const Timestamp at = now();
  auto playing = userstate::nowPlaying(req.stop, *pool, at);
  if (!playing)
    return failed(req, kMsgFailedToLoadNowPlaying, playing.error());

  const catalogue::Catalogue cat(*pool);
  std::vector<Uuid> trackIDs;
  trackIDs.reserve(playing->size());
  for (const auto &p : *playing)
    trackIDs.push_back(p.TrackID);
  auto tracks = cat.queries().tracks.byIDs(req.stop, trackIDs);
  if (!tracks)
    return failed(req, kMsgFailedToLoadNowPlaying, tracks.error());
  auto songs = songRefs(req.stop, cat, std::move(*tracks));
  if (!songs)
    return failed(req, kMsgFailedToLoadNowPlaying, songs.error());
  std::map<std::string, const SongRef *> songByID;
  for (const auto &song : *songs)
    songByID.emplace(song.ID, &song);

  Answer<"nowPlaying", NowPlayingContainer> resp{NewEnvelope(kStatusOK)};
  auto &entries = resp.Value.Entries;
  entries.reserve(playing->size());
  for (const auto &p : *playing) {
    auto song = songByID.find(uuidToID(p.TrackID));
    if (song == songByID.end())
      continue; // deleted between the two statements
    // A clock stepped back shows a notice from the future as just now.
    const auto minutes = std::chrono::floor<std::chrono::minutes>(at - p.StartedAt).count();
    entries.push_back({*song->second, p.Username, std::max<std::int64_t>(minutes, 0), 0, p.Player});
  }
  Annotator annotations;
  for (auto &entry : entries)
    annotations.add(entry.Song);
  return annotated(req, annotations, resp);
}

} // namespace tamberlo::subsonic
