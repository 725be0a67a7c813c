#include "catalogue/catalogue.h"

#include <algorithm>
#include <utility>

namespace tamberlo::catalogue {
namespace {

std::unexpected<Failure> failAt(Step step, Error cause) {
  return std::unexpected(Failure{step, std::move(cause)});
}

template <typename Row, typename Key>
std::vector<Uuid> idsOf(const std::vector<Row> &rows, Key key) {
  std::vector<Uuid> ids;
  ids.reserve(rows.size());
  for (const auto &row : rows)
    ids.push_back(row.*key);
  return ids;
}

std::int64_t countOf(const std::map<Uuid, std::int64_t> &counts, const Uuid &id) {
  auto it = counts.find(id);
  return it == counts.end() ? 0 : it->second;
}

} // namespace

std::int64_t yearOf(const std::optional<Date> &date) {
  return date ? static_cast<int>(date->year()) : 0;
}

std::int64_t roundedSeconds(std::int32_t ms) {
  return (static_cast<std::int64_t>(ms) + 500) / 1000;
}

std::vector<Uuid> distinctIDs(std::vector<Uuid> ids) {
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

// ---- batch lookups ----

Result<std::map<Uuid, std::string>> Catalogue::artistNames(std::stop_token stop,
                                                           std::vector<Uuid> ids) const {
  ids = distinctIDs(std::move(ids));
  auto rows = q_.artists.byIDs(std::move(stop), ids);
  if (!rows)
    return fail(std::move(rows.error()));
  std::map<Uuid, std::string> names;
  for (auto &artist : *rows)
    names.emplace(artist.ID, std::move(artist.Name));
  // An artist that vanished between statements.
  if (names.size() != ids.size())
    return fail(db::ErrNoRows());
  return names;
}

Result<std::map<Uuid, std::int64_t>> Catalogue::trackCounts(std::stop_token stop,
                                                            std::vector<Uuid> albumIDs) const {
  auto rows = q_.tracks.countByAlbums(std::move(stop), distinctIDs(std::move(albumIDs)));
  if (!rows)
    return fail(std::move(rows.error()));
  std::map<Uuid, std::int64_t> counts;
  for (const auto &row : *rows)
    counts.emplace(row.ID, row.Count);
  return counts;
}

Read<std::map<Uuid, std::int64_t>> Catalogue::countsAsAsked(std::stop_token stop,
                                                            const std::vector<store::Album> &albums,
                                                            TrackCounts counts) const {
  if (counts == TrackCounts::Skip)
    return std::map<Uuid, std::int64_t>{};
  auto rows = trackCounts(std::move(stop), idsOf(albums, &store::Album::ID));
  if (rows)
    return std::move(*rows);
  if (counts == TrackCounts::Required)
    return failAt(Step::TrackCounts, std::move(rows.error()));
  return std::map<Uuid, std::int64_t>{}; // best effort: every count 0
}

Read<std::vector<ArtistEntry>>
Catalogue::withAlbumCounts(std::stop_token stop, std::vector<store::Artist> artists) const {
  auto rows =
      q_.albums.countByArtists(std::move(stop), distinctIDs(idsOf(artists, &store::Artist::ID)));
  if (!rows)
    return failAt(Step::AlbumCounts, std::move(rows.error()));
  std::map<Uuid, std::int64_t> counts;
  for (const auto &row : *rows)
    counts.emplace(row.ID, row.Count);
  std::vector<ArtistEntry> out;
  out.reserve(artists.size());
  for (auto &artist : artists) {
    const auto count = countOf(counts, artist.ID);
    out.push_back({std::move(artist), count});
  }
  return out;
}

Read<std::vector<AlbumEntry>> Catalogue::withArtistNames(std::stop_token stop,
                                                         std::vector<store::Album> albums,
                                                         TrackCounts counts) const {
  std::vector<AlbumEntry> out;
  if (albums.empty())
    return out;
  auto names = artistNames(stop, idsOf(albums, &store::Album::ArtistID));
  if (!names)
    return failAt(Step::ArtistNames, std::move(names.error()));
  auto trackCount = countsAsAsked(stop, albums, counts);
  if (!trackCount)
    return std::unexpected(std::move(trackCount.error()));
  out.reserve(albums.size());
  for (auto &album : albums) {
    const auto count = countOf(*trackCount, album.ID);
    std::string name = names->at(album.ArtistID);
    out.push_back({std::move(album), std::move(name), count});
  }
  return out;
}

Read<std::vector<TrackEntry>> Catalogue::withParents(std::stop_token stop,
                                                     std::vector<store::Track> tracks) const {
  std::vector<TrackEntry> out;
  if (tracks.empty())
    return out;
  const auto albumIDs = distinctIDs(idsOf(tracks, &store::Track::AlbumID));
  auto albums = q_.albums.byIDs(stop, albumIDs);
  if (!albums)
    return failAt(Step::Albums, std::move(albums.error()));
  std::map<Uuid, std::string> titles;
  for (auto &album : *albums)
    titles.emplace(album.ID, std::move(album.Title));
  // An album that vanished between statements.
  if (titles.size() != albumIDs.size())
    return failAt(Step::Albums, db::ErrNoRows());
  auto names = artistNames(stop, idsOf(tracks, &store::Track::ArtistID));
  if (!names)
    return failAt(Step::ArtistNames, std::move(names.error()));
  out.reserve(tracks.size());
  for (auto &track : tracks) {
    std::string title = titles.at(track.AlbumID);
    std::string name = names->at(track.ArtistID);
    out.push_back({std::move(track), std::move(title), std::move(name)});
  }
  return out;
}

// ---- reads by identifier ----

Read<ArtistWithAlbums> Catalogue::artistWithAlbums(std::stop_token stop, const Uuid &id,
                                                   TrackCounts counts) const {
  auto artist = q_.artists.byID(stop, id);
  if (!artist)
    return failAt(Step::Artist, std::move(artist.error()));
  auto albums = q_.albums.byArtist(stop, artist->ID);
  if (!albums)
    return failAt(Step::ArtistAlbums, std::move(albums.error()));
  auto trackCount = countsAsAsked(stop, *albums, counts);
  if (!trackCount)
    return std::unexpected(std::move(trackCount.error()));
  ArtistWithAlbums out{std::move(*artist), {}};
  out.Albums.reserve(albums->size());
  for (auto &album : *albums) {
    const auto count = countOf(*trackCount, album.ID);
    out.Albums.push_back({std::move(album), out.Artist.Name, count});
  }
  return out;
}

Read<AlbumWithTracks> Catalogue::albumWithTracks(std::stop_token stop, const Uuid &id) const {
  auto album = q_.albums.byID(stop, id);
  if (!album)
    return failAt(Step::Album, std::move(album.error()));
  auto artist = q_.artists.byID(stop, album->ArtistID);
  if (!artist)
    return failAt(Step::AlbumArtist, std::move(artist.error()));
  auto tracks = q_.tracks.byAlbum(stop, album->ID);
  if (!tracks)
    return failAt(Step::AlbumTracks, std::move(tracks.error()));
  return AlbumWithTracks{std::move(*album), std::move(*artist), std::move(*tracks)};
}

Read<TrackWithParents> Catalogue::track(std::stop_token stop, const Uuid &id) const {
  auto track = q_.tracks.byID(stop, id);
  if (!track)
    return failAt(Step::Track, std::move(track.error()));
  auto album = q_.albums.byID(stop, track->AlbumID);
  if (!album)
    return failAt(Step::TrackAlbum, std::move(album.error()));
  auto artist = q_.artists.byID(stop, track->ArtistID);
  if (!artist)
    return failAt(Step::TrackArtist, std::move(artist.error()));
  return TrackWithParents{std::move(*track), std::move(*album), std::move(*artist)};
}

} // namespace tamberlo::catalogue
