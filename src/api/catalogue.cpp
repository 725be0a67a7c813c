#include "api/handlers.h"

#include <map>
#include <set>

namespace tamberlo::api {
namespace {

// The identifiers in first-seen order, each once.
std::vector<Uuid> distinct(std::span<const Uuid> ids) {
  std::vector<Uuid> out;
  std::set<Uuid> seen;
  for (const auto &id : ids)
    if (seen.insert(id).second)
      out.push_back(id);
  return out;
}

// Track counts of the albums, one statement; albums without tracks are absent.
Result<std::map<Uuid, std::int64_t>> trackCounts(std::stop_token stop, const dbq::Queries &q,
                                                 std::span<const dbq::Album> albums) {
  std::vector<Uuid> ids;
  ids.reserve(albums.size());
  for (const auto &album : albums)
    ids.push_back(album.ID);
  auto rows = q.CountTracksByAlbumIDs(std::move(stop), distinct(ids));
  if (!rows)
    return fail(std::move(rows.error()));
  std::map<Uuid, std::int64_t> out;
  for (const auto &row : *rows)
    out[row.AlbumID] = row.Count;
  return out;
}

std::int64_t countOf(const std::map<Uuid, std::int64_t> &counts, const Uuid &id) {
  auto it = counts.find(id);
  return it == counts.end() ? 0 : it->second;
}

http::Response lookupFailed() {
  return writeErr(500, "server_error", "lookup failed");
}

} // namespace

// ---- References ----

int yearFromDate(const std::optional<Date> &date) {
  return date ? static_cast<int>(date->year()) : 0;
}

std::string coverURL(const Uuid &albumID) {
  return "/api/albums/" + uuidToString(albumID) + "/cover";
}

std::string streamURL(const Uuid &trackID) {
  return "/api/tracks/" + uuidToString(trackID) + "/stream";
}

std::int32_t durationMsToSec(std::int32_t ms) {
  // (ms + 500) / 1000 in 32-bit arithmetic that wraps near the top of the
  // range instead of overflowing.
  const auto shifted = static_cast<std::int32_t>(static_cast<std::uint32_t>(ms) + 500u);
  return shifted / 1000;
}

ArtistRef artistRefFrom(const dbq::Artist &artist, std::int64_t albumCount) {
  return ArtistRef{uuidToString(artist.ID), artist.Name, albumCount};
}

AlbumRef albumRefFrom(const dbq::Album &album, std::string_view artistName, std::int64_t trackCount,
                      std::int64_t durationSec) {
  return AlbumRef{uuidToString(album.ID),
                  album.Title,
                  uuidToString(album.ArtistID),
                  std::string(artistName),
                  yearFromDate(album.ReleaseDate),
                  trackCount,
                  durationSec,
                  coverURL(album.ID)};
}

TrackRef trackRefFrom(const dbq::Track &track, std::string_view albumTitle,
                      std::string_view artistName) {
  return TrackRef{uuidToString(track.ID),
                  track.Title,
                  uuidToString(track.AlbumID),
                  std::string(albumTitle),
                  uuidToString(track.ArtistID),
                  std::string(artistName),
                  track.TrackNumber.value_or(0),
                  track.DiscNumber.value_or(0),
                  durationMsToSec(track.DurationMs),
                  streamURL(track.ID)};
}

std::vector<Uuid> collectArtistIDs(std::span<const dbq::Album> albums) {
  std::vector<Uuid> out;
  out.reserve(albums.size());
  for (const auto &album : albums)
    out.push_back(album.ArtistID);
  return out;
}

// ---- Batch resolvers ----

Result<std::unordered_map<std::string, std::string>>
resolveArtistNames(std::stop_token stop, const dbq::Queries &q, std::span<const Uuid> ids) {
  const std::vector<Uuid> wanted = distinct(ids);
  auto artists = q.GetArtistsByIDs(std::move(stop), wanted);
  if (!artists)
    return fail(std::move(artists.error()));
  std::unordered_map<std::string, std::string> names;
  for (const auto &artist : *artists)
    names.emplace(uuidToString(artist.ID), artist.Name);
  if (names.size() != wanted.size())
    return fail(db::ErrNoRows()); // an artist vanished between statements
  return names;
}

Result<std::vector<ArtistRef>> artistRefsWithAlbumCounts(std::stop_token stop,
                                                         const dbq::Queries &q,
                                                         std::span<const dbq::Artist> artists) {
  std::vector<Uuid> ids;
  ids.reserve(artists.size());
  for (const auto &artist : artists)
    ids.push_back(artist.ID);
  auto rows = q.CountAlbumsByArtistIDs(std::move(stop), distinct(ids));
  if (!rows)
    return fail(std::move(rows.error()));
  std::map<Uuid, std::int64_t> counts;
  for (const auto &row : *rows)
    counts[row.ArtistID] = row.Count;
  std::vector<ArtistRef> out;
  out.reserve(artists.size());
  for (const auto &artist : artists)
    out.push_back(artistRefFrom(artist, countOf(counts, artist.ID)));
  return out;
}

Result<std::vector<AlbumRef>> handlers::resolveAlbumRefs(std::stop_token stop,
                                                         const dbq::Queries &q,
                                                         std::span<const dbq::Album> albums) const {
  auto names = resolveArtistNames(stop, q, collectArtistIDs(albums));
  if (!names) {
    logger->error("api: resolve artist names failed", {{"err", names.error()}});
    return fail(std::move(names.error()));
  }
  auto counts = trackCounts(stop, q, albums);
  if (!counts) {
    logger->error("api: count tracks for album failed", {{"err", counts.error()}});
    return fail(std::move(counts.error()));
  }
  std::vector<AlbumRef> out;
  out.reserve(albums.size());
  for (const auto &album : albums) {
    auto name = names->find(uuidToString(album.ArtistID));
    out.push_back(albumRefFrom(album, name == names->end() ? "" : std::string_view(name->second),
                               countOf(*counts, album.ID), 0));
  }
  return out;
}

Result<std::vector<TrackRef>> handlers::resolveTrackRefs(std::stop_token stop,
                                                         const dbq::Queries &q,
                                                         std::span<const dbq::Track> tracks) const {
  std::vector<Uuid> albumIDs, artistIDs;
  for (const auto &track : tracks) {
    albumIDs.push_back(track.AlbumID);
    artistIDs.push_back(track.ArtistID);
  }
  auto albums = q.GetAlbumsByIDs(stop, distinct(albumIDs));
  if (!albums) {
    logger->error("api: get album for track failed", {{"err", albums.error()}});
    return fail(std::move(albums.error()));
  }
  auto artists = q.GetArtistsByIDs(stop, distinct(artistIDs));
  if (!artists) {
    logger->error("api: get artist for track failed", {{"err", artists.error()}});
    return fail(std::move(artists.error()));
  }
  std::map<Uuid, const dbq::Album *> albumByID;
  for (const auto &album : *albums)
    albumByID[album.ID] = &album;
  std::map<Uuid, const dbq::Artist *> artistByID;
  for (const auto &artist : *artists)
    artistByID[artist.ID] = &artist;

  std::vector<TrackRef> out;
  out.reserve(tracks.size());
  for (const auto &track : tracks) {
    auto album = albumByID.find(track.AlbumID);
    if (album == albumByID.end()) {
      Error err = db::ErrNoRows();
      logger->error("api: get album for track failed", {{"err", err}});
      return fail(std::move(err));
    }
    auto artist = artistByID.find(track.ArtistID);
    if (artist == artistByID.end()) {
      Error err = db::ErrNoRows();
      logger->error("api: get artist for track failed", {{"err", err}});
      return fail(std::move(err));
    }
    out.push_back(trackRefFrom(track, album->second->Title, artist->second->Name));
  }
  return out;
}

// ---- Endpoints ----

http::Response handlers::handleListArtists(http::Request &req) const {
  const http::Params query = req.query();
  std::string_view sort = query.get("sort");
  if (sort.empty())
    sort = "alpha";
  if (sort != "alpha" && sort != "newest")
    return writeErr(400, "bad_request", "sort must be alpha or newest");
  auto paging = parsePaging(query);
  if (!paging)
    return writeErr(400, "bad_request", paging.error().message());

  dbq::Queries q(*pool);
  auto artists = sort == "newest" ? q.ListArtistsNewest(req.stop, {paging->Limit, paging->Offset})
                                  : q.ListArtistsAlpha(req.stop, {paging->Limit, paging->Offset});
  if (!artists) {
    logger->error("api: list artists failed", {{"err", artists.error()}});
    return lookupFailed();
  }
  auto total = q.CountArtists(req.stop);
  if (!total) {
    logger->error("api: count artists failed", {{"err", total.error()}});
    return writeErr(500, "server_error", "count failed");
  }
  auto refs = artistRefsWithAlbumCounts(req.stop, q, *artists);
  if (!refs) {
    logger->error("api: list albums for artist failed", {{"err", refs.error()}});
    return lookupFailed();
  }
  return writeJSON(200, Page<ArtistRef>{std::move(*refs), *total, paging->Limit, paging->Offset});
}

http::Response handlers::handleGetArtist(http::Request &req) const {
  auto id = parseUUID(req.param("id"));
  if (!id)
    return writeErr(400, "bad_request", "invalid artist id");
  dbq::Queries q(*pool);
  auto artist = q.GetArtistByID(req.stop, *id);
  if (!artist) {
    if (artist.error().is(ErrorKind::NotFound))
      return writeErr(404, "not_found", "artist not found");
    logger->error("api: get artist failed", {{"err", artist.error()}});
    return lookupFailed();
  }
  auto albums = q.ListAlbumsByArtist(req.stop, artist->ID);
  if (!albums) {
    logger->error("api: list albums by artist failed", {{"err", albums.error()}});
    return lookupFailed();
  }
  auto counts = trackCounts(req.stop, q, *albums);
  if (!counts) {
    logger->error("api: count tracks failed", {{"err", counts.error()}});
    return lookupFailed();
  }
  ArtistDetail detail{artistRefFrom(*artist, static_cast<std::int64_t>(albums->size())), {}};
  detail.Albums.reserve(albums->size());
  for (const auto &album : *albums)
    detail.Albums.push_back(albumRefFrom(album, artist->Name, countOf(*counts, album.ID), 0));
  return writeJSON(200, detail);
}

http::Response handlers::handleGetAlbum(http::Request &req) const {
  auto id = parseUUID(req.param("id"));
  if (!id)
    return writeErr(400, "bad_request", "invalid album id");
  dbq::Queries q(*pool);
  auto album = q.GetAlbumByID(req.stop, *id);
  if (!album) {
    if (album.error().is(ErrorKind::NotFound))
      return writeErr(404, "not_found", "album not found");
    logger->error("api: get album failed", {{"err", album.error()}});
    return lookupFailed();
  }
  auto artist = q.GetArtistByID(req.stop, album->ArtistID);
  if (!artist) {
    logger->error("api: get album artist failed", {{"err", artist.error()}});
    return lookupFailed();
  }
  auto tracks = q.ListTracksByAlbum(req.stop, album->ID);
  if (!tracks) {
    logger->error("api: list tracks failed", {{"err", tracks.error()}});
    return lookupFailed();
  }
  AlbumDetail detail;
  detail.Tracks.reserve(tracks->size());
  std::int64_t seconds = 0;
  for (const auto &track : *tracks) {
    // Every track carries the album artist's name; its artist_id stays its own.
    detail.Tracks.push_back(trackRefFrom(track, album->Title, artist->Name));
    seconds += detail.Tracks.back().DurationSec;
  }
  detail.Album =
      albumRefFrom(*album, artist->Name, static_cast<std::int64_t>(tracks->size()), seconds);
  return writeJSON(200, detail);
}

http::Response handlers::handleGetTrack(http::Request &req) const {
  auto id = parseUUID(req.param("id"));
  if (!id)
    return writeErr(400, "bad_request", "invalid track id");
  dbq::Queries q(*pool);
  auto track = q.GetTrackByID(req.stop, *id);
  if (!track) {
    if (track.error().is(ErrorKind::NotFound))
      return writeErr(404, "not_found", "track not found");
    logger->error("api: get track failed", {{"err", track.error()}});
    return lookupFailed();
  }
  auto album = q.GetAlbumByID(req.stop, track->AlbumID);
  if (!album) {
    logger->error("api: get track album failed", {{"err", album.error()}});
    return lookupFailed();
  }
  auto artist = q.GetArtistByID(req.stop, track->ArtistID);
  if (!artist) {
    logger->error("api: get track artist failed", {{"err", artist.error()}});
    return lookupFailed();
  }
  return writeJSON(200, trackRefFrom(*track, album->Title, artist->Name));
}

} // namespace tamberlo::api
