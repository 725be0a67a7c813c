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

// List entries by their owner, each list in position order.
template <typename T, typename Make>
std::map<Uuid, std::vector<T>> byOwner(std::vector<store::ListEntry> rows, Make make) {
  std::map<Uuid, std::vector<T>> out;
  for (auto &row : rows)
    out[row.OwnerID].push_back(make(row));
  return out;
}

std::int64_t countOf(const std::map<Uuid, std::int64_t> &counts, const Uuid &id) {
  auto it = counts.find(id);
  return it == counts.end() ? 0 : it->second;
}

// An album without tracks has none of either.
store::TrackSums sumsOf(const std::map<Uuid, store::TrackSums> &sums, const Uuid &id) {
  auto it = sums.find(id);
  return it == sums.end() ? store::TrackSums{id} : it->second;
}

} // namespace

std::int64_t yearOf(const std::optional<Date> &date) {
  return date ? static_cast<int>(date->year()) : 0;
}

std::int64_t roundedSeconds(std::int64_t ms) {
  return (ms + 500) / 1000;
}

std::vector<Uuid> distinctIDs(std::vector<Uuid> ids) {
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

std::string displayName(const std::optional<std::string> &tagged,
                        const std::vector<Named> &artists) {
  if (tagged && !tagged->empty())
    return *tagged;
  std::string out;
  for (const auto &artist : artists) {
    if (!out.empty())
      out += ", ";
    out += artist.Name;
  }
  return out;
}

Named trackArtist(const store::Track &track, const TrackLists &lists) {
  return {lists.Artists.empty() ? track.ArtistID : lists.Artists.front().ID,
          displayName(track.ArtistDisplay, lists.Artists)};
}

bool hasCover(const store::Track &track, const store::Album &album) {
  return track.HasPicture || album.HasCover;
}

std::vector<DiscTitle> discTitles(const std::vector<store::Track> &tracks) {
  std::map<std::int32_t, std::string> byDisc;
  for (const auto &track : tracks)
    if (track.DiscSubtitle && !track.DiscSubtitle->empty())
      byDisc.emplace(track.DiscNumber.value_or(1), *track.DiscSubtitle);
  std::vector<DiscTitle> out;
  out.reserve(byDisc.size());
  for (auto &[disc, title] : byDisc)
    out.push_back({disc, std::move(title)});
  return out;
}

// ---- batch lookups ----

Result<std::vector<TrackLists>>
Catalogue::trackLists(std::stop_token stop, const std::vector<store::Track> &tracks,
                      const std::map<Uuid, store::Album> &albums,
                      const std::map<Uuid, std::string> &artistNames) const {
  const auto trackIDs = distinctIDs(idsOf(tracks, &store::Track::ID));
  auto artistRows = q_.tracks.artistLists(stop, trackIDs);
  if (!artistRows)
    return fail(std::move(artistRows.error()));
  auto genreRows = q_.tracks.genreLists(stop, trackIDs);
  if (!genreRows)
    return fail(std::move(genreRows.error()));
  std::vector<Uuid> albumIDs;
  albumIDs.reserve(albums.size());
  for (const auto &[id, album] : albums)
    albumIDs.push_back(id);
  auto albumArtistRows = q_.albums.artistLists(stop, albumIDs);
  if (!albumArtistRows)
    return fail(std::move(albumArtistRows.error()));

  auto artists = byOwner<Named>(std::move(*artistRows), [](store::ListEntry &e) {
    return Named{e.ID, std::move(e.Name)};
  });
  auto genres = byOwner<std::string>(std::move(*genreRows),
                                     [](store::ListEntry &e) { return std::move(e.Name); });
  auto albumArtists = byOwner<Named>(std::move(*albumArtistRows), [](store::ListEntry &e) {
    return Named{e.ID, std::move(e.Name)};
  });
  std::vector<TrackLists> out;
  out.reserve(tracks.size());
  for (const auto &track : tracks) {
    TrackLists lists;
    if (auto it = artists.find(track.ID); it != artists.end())
      lists.Artists = it->second;
    else
      lists.Artists.push_back({track.ArtistID, artistNames.at(track.ArtistID)});
    if (auto it = genres.find(track.ID); it != genres.end())
      lists.Genres = it->second;
    else if (track.Genre && !track.Genre->empty())
      lists.Genres.push_back(*track.Genre);
    const auto &album = albums.at(track.AlbumID);
    if (auto it = albumArtists.find(album.ID); it != albumArtists.end())
      lists.AlbumArtists = it->second;
    else
      lists.AlbumArtists.push_back({album.ArtistID, artistNames.at(album.ArtistID)});
    lists.DisplayArtist = displayName(track.ArtistDisplay, lists.Artists);
    lists.DisplayAlbumArtist = displayName(album.ArtistDisplay, lists.AlbumArtists);
    lists.HasCover = hasCover(track, album);
    out.push_back(std::move(lists));
  }
  return out;
}

Result<std::vector<AlbumLists>>
Catalogue::albumLists(std::stop_token stop, const std::vector<store::Album> &albums,
                      const std::map<Uuid, std::string> &artistNames, bool genresRequired) const {
  const auto albumIDs = distinctIDs(idsOf(albums, &store::Album::ID));
  auto artistRows = q_.albums.artistLists(stop, albumIDs);
  if (!artistRows)
    return fail(std::move(artistRows.error()));
  auto genreRows = q_.albums.genreLists(stop, albumIDs);
  if (!genreRows && genresRequired)
    return fail(std::move(genreRows.error()));
  auto artists = byOwner<Named>(std::move(*artistRows), [](store::ListEntry &e) {
    return Named{e.ID, std::move(e.Name)};
  });
  auto genres =
      byOwner<std::string>(genreRows ? std::move(*genreRows) : std::vector<store::ListEntry>{},
                           [](store::ListEntry &e) { return std::move(e.Name); });
  std::vector<AlbumLists> out;
  out.reserve(albums.size());
  for (const auto &album : albums) {
    AlbumLists lists;
    if (auto it = artists.find(album.ID); it != artists.end())
      lists.Artists = it->second;
    else
      lists.Artists.push_back({album.ArtistID, artistNames.at(album.ArtistID)});
    if (auto it = genres.find(album.ID); it != genres.end())
      lists.Genres = it->second;
    lists.DisplayArtist = displayName(album.ArtistDisplay, lists.Artists);
    out.push_back(std::move(lists));
  }
  return out;
}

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

Result<std::map<Uuid, store::TrackSums>> Catalogue::trackCounts(std::stop_token stop,
                                                                std::vector<Uuid> albumIDs) const {
  auto rows = q_.tracks.countByAlbums(std::move(stop), distinctIDs(std::move(albumIDs)));
  if (!rows)
    return fail(std::move(rows.error()));
  std::map<Uuid, store::TrackSums> sums;
  for (const auto &row : *rows)
    sums.emplace(row.ID, row);
  return sums;
}

Read<std::map<Uuid, store::TrackSums>>
Catalogue::countsAsAsked(std::stop_token stop, const std::vector<store::Album> &albums,
                         TrackCounts counts) const {
  if (counts == TrackCounts::Skip)
    return std::map<Uuid, store::TrackSums>{};
  auto rows = trackCounts(std::move(stop), idsOf(albums, &store::Album::ID));
  if (rows)
    return std::move(*rows);
  if (counts == TrackCounts::Required)
    return failAt(Step::TrackCounts, std::move(rows.error()));
  return std::map<Uuid, store::TrackSums>{}; // best effort: every count 0
}

Result<Totals> Catalogue::totals(std::stop_token stop) const {
  auto sums = q_.tracks.totals(std::move(stop));
  if (!sums)
    return fail(std::move(sums.error()));
  return Totals{sums->Artists, sums->Albums, sums->Tracks, roundedSeconds(sums->DurationMs),
                sums->FileSize};
}

Result<std::vector<IndexHeading>> Catalogue::artistIndex(std::stop_token stop) const {
  auto rows = q_.artists.withAlbumCounts(std::move(stop));
  if (!rows)
    return fail(std::move(rows.error()));
  std::vector<IndexHeading> out;
  // A heading's artists stand together in the store's order. Should one come
  // again further on (a database collating with another ICU version than
  // the server's), it joins its first group rather than heading a second.
  std::map<std::string, std::size_t, std::less<>> slots;
  std::int64_t offset = 0;
  for (auto &row : *rows) {
    auto letter = indexLetter(row.Artist.SortName);
    auto [slot, fresh] = slots.try_emplace(letter, out.size());
    if (fresh)
      out.push_back({std::move(letter), offset, {}});
    out[slot->second].Artists.push_back({std::move(row.Artist), row.AlbumCount});
    ++offset;
  }
  return out;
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
  auto lists = albumLists(stop, albums, *names, counts == TrackCounts::Required);
  if (!lists)
    return failAt(Step::Lists, std::move(lists.error()));
  out.reserve(albums.size());
  for (std::size_t i = 0; i < albums.size(); ++i) {
    auto &album = albums[i];
    const auto sums = sumsOf(*trackCount, album.ID);
    std::string name = names->at(album.ArtistID);
    out.push_back(
        {std::move(album), std::move(name), sums.Count, sums.DurationSec, std::move((*lists)[i])});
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
  std::map<Uuid, store::Album> byID;
  for (auto &album : *albums)
    byID.emplace(album.ID, std::move(album));
  // An album that vanished between statements.
  if (byID.size() != albumIDs.size())
    return failAt(Step::Albums, db::ErrNoRows());
  // The tracks' artists and their albums' artists, named in one statement.
  auto artistIDs = idsOf(tracks, &store::Track::ArtistID);
  for (const auto &[id, album] : byID)
    artistIDs.push_back(album.ArtistID);
  auto names = artistNames(stop, std::move(artistIDs));
  if (!names)
    return failAt(Step::ArtistNames, std::move(names.error()));
  auto lists = trackLists(stop, tracks, byID, *names);
  if (!lists)
    return failAt(Step::Lists, std::move(lists.error()));
  out.reserve(tracks.size());
  for (std::size_t i = 0; i < tracks.size(); ++i) {
    auto &track = tracks[i];
    std::string title = byID.at(track.AlbumID).Title;
    out.push_back({std::move(track), std::move(title), std::move((*lists)[i])});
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
  std::map<Uuid, std::string> names{{artist->ID, artist->Name}};
  auto lists = albumLists(stop, *albums, names, counts == TrackCounts::Required);
  if (!lists)
    return failAt(Step::Lists, std::move(lists.error()));
  ArtistWithAlbums out{std::move(*artist), {}};
  out.Albums.reserve(albums->size());
  for (std::size_t i = 0; i < albums->size(); ++i) {
    auto &album = (*albums)[i];
    const auto sums = sumsOf(*trackCount, album.ID);
    out.Albums.push_back(
        {std::move(album), out.Artist.Name, sums.Count, sums.DurationSec, std::move((*lists)[i])});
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
  // Tracks by other artists than the album's are named in one statement.
  auto artistIDs = idsOf(*tracks, &store::Track::ArtistID);
  std::erase(artistIDs, artist->ID);
  std::map<Uuid, std::string> names;
  if (!artistIDs.empty()) {
    auto found = artistNames(stop, std::move(artistIDs));
    if (!found)
      return failAt(Step::ArtistNames, std::move(found.error()));
    names = std::move(*found);
  }
  names.emplace(artist->ID, artist->Name);
  auto lists = albumLists(stop, {*album}, names, true);
  if (!lists)
    return failAt(Step::Lists, std::move(lists.error()));
  const std::map<Uuid, store::Album> albums{{album->ID, *album}};
  auto perTrack = trackLists(stop, *tracks, albums, names);
  if (!perTrack)
    return failAt(Step::Lists, std::move(perTrack.error()));
  auto titles = discTitles(*tracks);
  std::int64_t seconds = 0;
  for (const auto &track : *tracks)
    seconds += roundedSeconds(track.DurationMs);
  return AlbumWithTracks{std::move(*album),
                         std::move(*artist),
                         std::move(*tracks),
                         std::move(lists->front()),
                         std::move(*perTrack),
                         std::move(titles),
                         seconds};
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
  std::map<Uuid, std::string> names{{artist->ID, artist->Name}};
  if (album->ArtistID != artist->ID) {
    auto found = artistNames(stop, {album->ArtistID});
    if (!found)
      return failAt(Step::ArtistNames, std::move(found.error()));
    names.merge(*found);
  }
  const std::map<Uuid, store::Album> albums{{album->ID, *album}};
  auto lists = trackLists(stop, {*track}, albums, names);
  if (!lists)
    return failAt(Step::Lists, std::move(lists.error()));
  return TrackWithParents{std::move(*track), std::move(*album), std::move(*artist),
                          std::move(lists->front())};
}

} // namespace tamberlo::catalogue
