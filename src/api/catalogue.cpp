#include "api/handlers.h"

#include "catalogue/catalogue.h"

namespace tamberlo::api {
namespace {

http::Response lookupFailed() {
  return writeErr(500, "server_error", "lookup failed");
}

} // namespace

// ---- References ----

int yearFromDate(const std::optional<Date> &date) {
  return static_cast<int>(catalogue::yearOf(date));
}

std::string coverURL(const Uuid &albumID) {
  return "/api/albums/" + uuidToString(albumID) + "/cover";
}

std::string imageURL(const Uuid &artistID) {
  return "/api/artists/" + uuidToString(artistID) + "/image";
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

ArtistRef artistRefFrom(const store::Artist &artist, std::int64_t albumCount) {
  ArtistRef ref{uuidToString(artist.ID), artist.Name, albumCount};
  if (artist.HasImage)
    ref.ImageURL = imageURL(artist.ID);
  return ref;
}

AlbumRef albumRefFrom(const store::Album &album, std::string_view artistName,
                      std::int64_t trackCount, std::int64_t durationSec,
                      const catalogue::AlbumLists &lists) {
  AlbumRef ref{uuidToString(album.ID),
               album.Title,
               uuidToString(album.ArtistID),
               std::string(artistName),
               yearFromDate(album.ReleaseDate),
               trackCount,
               durationSec,
               album.HasCover ? coverURL(album.ID) : std::string()};
  ref.AlbumArtistID =
      uuidToString(lists.Artists.empty() ? album.ArtistID : lists.Artists.front().ID);
  ref.AlbumArtistName = lists.DisplayArtist.empty() ? ref.ArtistName : lists.DisplayArtist;
  ref.Genres = lists.Genres;
  ref.IsCompilation = album.Compilation;
  return ref;
}

TrackRef trackRefFrom(const store::Track &track, std::string_view albumTitle,
                      const catalogue::TrackLists &lists) {
  auto artist = catalogue::trackArtist(track, lists);
  TrackRef ref{uuidToString(track.ID),
               track.Title,
               uuidToString(track.AlbumID),
               std::string(albumTitle),
               uuidToString(artist.ID),
               std::move(artist.Name),
               track.TrackNumber.value_or(0),
               track.DiscNumber.value_or(0),
               durationMsToSec(track.DurationMs),
               streamURL(track.ID)};
  ref.AlbumArtistName = lists.DisplayAlbumArtist;
  ref.DiscTotal = track.DiscTotal;
  ref.Genres = lists.Genres;
  ref.BitRate = track.Bitrate;
  ref.Format = text::asciiLower(track.FileFormat);
  ref.ReplayGain = {track.ReplayGainTrackGain, track.ReplayGainTrackPeak, track.ReplayGainAlbumGain,
                    track.ReplayGainAlbumPeak};
  if (lists.HasCover)
    ref.CoverURL = coverURL(track.AlbumID);
  return ref;
}

// ---- Batch resolvers ----

Result<std::vector<AlbumRef>> Handlers::resolveAlbumRefs(std::stop_token stop,
                                                         const catalogue::Catalogue &cat,
                                                         std::vector<store::Album> albums) const {
  auto entries =
      cat.withArtistNames(std::move(stop), std::move(albums), catalogue::TrackCounts::Required);
  if (!entries) {
    logger->error(entries.error().At == catalogue::Step::ArtistNames
                      ? "api: resolve artist names failed"
                      : "api: count tracks for album failed",
                  {{"err", entries.error().Cause}});
    return fail(std::move(entries.error().Cause));
  }
  std::vector<AlbumRef> out;
  out.reserve(entries->size());
  for (const auto &e : *entries)
    out.push_back(albumRefFrom(e.Album, e.ArtistName, e.TrackCount, e.DurationSec, e.Lists));
  return out;
}

Result<std::vector<TrackRef>> Handlers::resolveTrackRefs(std::stop_token stop,
                                                         const catalogue::Catalogue &cat,
                                                         std::vector<store::Track> tracks) const {
  auto entries = cat.withParents(std::move(stop), std::move(tracks));
  if (!entries) {
    logger->error(entries.error().At == catalogue::Step::Albums
                      ? "api: get album for track failed"
                      : "api: get artist for track failed",
                  {{"err", entries.error().Cause}});
    return fail(std::move(entries.error().Cause));
  }
  std::vector<TrackRef> out;
  out.reserve(entries->size());
  for (const auto &e : *entries)
    out.push_back(trackRefFrom(e.Track, e.AlbumTitle, e.Lists));
  return out;
}

Result<std::vector<ArtistRef>> artistRefsWithAlbumCounts(std::stop_token stop,
                                                         const catalogue::Catalogue &cat,
                                                         std::vector<store::Artist> artists) {
  auto entries = cat.withAlbumCounts(std::move(stop), std::move(artists));
  if (!entries)
    return fail(std::move(entries.error().Cause));
  std::vector<ArtistRef> out;
  out.reserve(entries->size());
  for (const auto &e : *entries)
    out.push_back(artistRefFrom(e.Artist, e.AlbumCount));
  return out;
}

// ---- Endpoints ----

http::Response Handlers::listArtists(http::Request &req) const {
  const auto read = readQuery(req);
  if (!read)
    return read.error();
  const http::Params &query = *read;
  std::string_view sort = query.get("sort");
  if (sort.empty())
    sort = "alpha";
  if (sort != "alpha" && sort != "newest")
    return writeErr(400, "bad_request", "sort must be alpha or newest");
  auto paging = parsePaging(query);
  if (!paging)
    return writeErr(400, "bad_request", paging.error().message());

  const catalogue::Catalogue cat(*pool);
  const auto &q = cat.queries();
  auto artists = sort == "newest"
                     ? q.artists.newest(req.stop, {paging->Limit, paging->Offset})
                     : q.artists.alphabetical(req.stop, {paging->Limit, paging->Offset});
  if (!artists) {
    logger->error("api: list artists failed", {{"err", artists.error()}});
    return lookupFailed();
  }
  auto total = q.artists.countWithAlbums(req.stop);
  if (!total) {
    logger->error("api: count artists failed", {{"err", total.error()}});
    return writeErr(500, "server_error", "count failed");
  }
  auto refs = artistRefsWithAlbumCounts(req.stop, cat, std::move(*artists));
  if (!refs) {
    logger->error("api: list albums for artist failed", {{"err", refs.error()}});
    return lookupFailed();
  }
  Page<ArtistRef> page{std::move(*refs), *total, paging->Limit, paging->Offset};
  Annotator annotations;
  annotations.addAll(page);
  return annotated(req, annotations, page);
}

http::Response Handlers::artistIndex(http::Request &req) const {
  auto headings = catalogue::Catalogue(*pool).artistIndex(req.stop);
  if (!headings) {
    logger->error("api: artist index failed", {{"err", headings.error()}});
    return lookupFailed();
  }
  ArtistLetters out;
  out.Letters.reserve(headings->size());
  for (const auto &h : *headings)
    out.Letters.push_back({h.Letter, h.Offset, static_cast<std::int64_t>(h.Artists.size())});
  return writeJSON(200, out);
}

http::Response Handlers::getArtist(http::Request &req) const {
  auto id = parseUUID(req.param("id"));
  if (!id)
    return writeErr(400, "bad_request", "invalid artist id");
  auto read =
      catalogue::Catalogue(*pool).artistWithAlbums(req.stop, *id, catalogue::TrackCounts::Required);
  if (!read) {
    const auto &failure = read.error();
    if (failure.At == catalogue::Step::Artist && failure.notFound())
      return writeErr(404, "not_found", "artist not found");
    logger->error(failure.At == catalogue::Step::Artist ? "api: get artist failed"
                  : failure.At == catalogue::Step::ArtistAlbums
                      ? "api: list albums by artist failed"
                      : "api: count tracks failed",
                  {{"err", failure.Cause}});
    return lookupFailed();
  }
  ArtistDetail detail{artistRefFrom(read->Artist, static_cast<std::int64_t>(read->Albums.size())),
                      {}};
  detail.Albums.reserve(read->Albums.size());
  for (const auto &e : read->Albums)
    detail.Albums.push_back(
        albumRefFrom(e.Album, e.ArtistName, e.TrackCount, e.DurationSec, e.Lists));
  Annotator annotations;
  annotations.add(detail);
  return annotated(req, annotations, detail);
}

http::Response Handlers::getAlbum(http::Request &req) const {
  auto id = parseUUID(req.param("id"));
  if (!id)
    return writeErr(400, "bad_request", "invalid album id");
  auto read = catalogue::Catalogue(*pool).albumWithTracks(req.stop, *id);
  if (!read) {
    const auto &failure = read.error();
    if (failure.At == catalogue::Step::Album && failure.notFound())
      return writeErr(404, "not_found", "album not found");
    logger->error(failure.At == catalogue::Step::Album         ? "api: get album failed"
                  : failure.At == catalogue::Step::AlbumArtist ? "api: get album artist failed"
                                                               : "api: list tracks failed",
                  {{"err", failure.Cause}});
    return lookupFailed();
  }
  const auto &album = read->Album;
  const auto &artist = read->Artist;
  const auto &tracks = read->Tracks;
  AlbumDetail detail;
  detail.Tracks.reserve(tracks.size());
  for (std::size_t i = 0; i < tracks.size(); ++i)
    detail.Tracks.push_back(trackRefFrom(tracks[i], album.Title, read->PerTrack[i]));
  detail.Album = albumRefFrom(album, artist.Name, static_cast<std::int64_t>(tracks.size()),
                              read->DurationSec, read->Lists);
  Annotator annotations;
  annotations.add(detail);
  return annotated(req, annotations, detail);
}

http::Response Handlers::getTrack(http::Request &req) const {
  auto id = parseUUID(req.param("id"));
  if (!id)
    return writeErr(400, "bad_request", "invalid track id");
  auto read = catalogue::Catalogue(*pool).track(req.stop, *id);
  if (!read) {
    const auto &failure = read.error();
    if (failure.At == catalogue::Step::Track && failure.notFound())
      return writeErr(404, "not_found", "track not found");
    logger->error(failure.At == catalogue::Step::Track        ? "api: get track failed"
                  : failure.At == catalogue::Step::TrackAlbum ? "api: get track album failed"
                                                              : "api: get track artist failed",
                  {{"err", failure.Cause}});
    return lookupFailed();
  }
  TrackRef ref = trackRefFrom(read->Track, read->Album.Title, read->Lists);
  Annotator annotations;
  annotations.add(ref);
  return annotated(req, annotations, ref);
}

} // namespace tamberlo::api
