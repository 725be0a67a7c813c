// Browsing: the music folder, the artist indexes, artists, albums and songs
// by identifier, folder-style directories, genres, and the lookups that need
// outside sources (artist and album information, top and similar songs).
#include "subsonic/handlers.h"

#include "catalogue/catalogue.h"
#include "subsonic/authentication.h"
#include "subsonic/protocol/envelope.h"
#include "subsonic/protocol/params.h"
#include "userstate/annotations.h"

#include <algorithm>

namespace tamberlo::subsonic {
namespace {

// The "id" of an info lookup, which must name a row of the catalogue: the
// failure to answer, or nothing when the row exists.
template <typename Lookup>
std::optional<http::Response> requireRow(const Handlers &h, const http::Request &req,
                                         std::string_view notFound, std::string_view failed,
                                         Lookup lookup) {
  const auto id = requiredID(req, notFound);
  if (!id)
    return std::move(id.error());
  auto row = lookup(*id);
  if (!row)
    return row.error().is(ErrorKind::NotFound) ? WriteFail(req, kErrNotFound, notFound)
                                               : h.failed(req, failed, row.error());
  return std::nullopt;
}

// The top folder: the artists getIndexes lists, in its order.
http::Response musicFolderDirectory(const Handlers &h, http::Request &req, const store::Store &q) {
  auto artists = q.artists.withAlbumCounts(req.stop);
  if (!artists)
    return h.failed(req, kMsgFailedToLoadDirectory, artists.error());
  Answer<"directory", Directory> resp{NewEnvelope(kStatusOK)};
  resp.Value.ID = kMusicFolderID;
  resp.Value.Name = kMusicFolderName;
  resp.Value.Directories.reserve(artists->size());
  for (const auto &row : *artists)
    resp.Value.Directories.push_back(artistChild(row.Artist));
  Annotator annotations;
  for (auto &child : resp.Value.Directories)
    annotations.addArtist(child);
  return h.annotated(req, annotations, resp);
}

// An artist's albums, in the order of getArtist.
http::Response artistDirectory(const Handlers &h, http::Request &req,
                               const catalogue::ArtistWithAlbums &read) {
  Answer<"directory", Directory> resp{NewEnvelope(kStatusOK)};
  resp.Value.ID = uuidToID(read.Artist.ID);
  resp.Value.Name = read.Artist.Name;
  resp.Value.Parent = kMusicFolderID;
  resp.Value.Directories.reserve(read.Albums.size());
  for (const auto &e : read.Albums)
    resp.Value.Directories.push_back(albumChild(albumRef(e.Album, e.ArtistName, 0, 0, e.Lists)));
  Annotator annotations;
  annotations.addArtist(resp.Value);
  for (auto &child : resp.Value.Directories)
    annotations.addAlbum(child);
  return h.annotated(req, annotations, resp);
}

// An album's songs, in the order and with the names of getAlbum.
http::Response albumDirectory(const Handlers &h, http::Request &req,
                              const catalogue::AlbumWithTracks &read) {
  Answer<"directory", Directory> resp{NewEnvelope(kStatusOK)};
  resp.Value.ID = uuidToID(read.Album.ID);
  resp.Value.Name = read.Album.Title;
  resp.Value.Parent = uuidToID(read.Album.ArtistID);
  resp.Value.Songs = albumSongs(read);
  Annotator annotations;
  annotations.addAlbum(resp.Value);
  annotations.addAll(resp.Value.Songs);
  return h.annotated(req, annotations, resp);
}

} // namespace

http::Response Handlers::getMusicFolders(http::Request &req) const {
  MusicFoldersResponse resp{NewEnvelope(kStatusOK)};
  resp.Value.MusicFolders.push_back({.ID = 1, .Name = "Music"});
  return Write(req, resp);
}

http::Response Handlers::getIndexes(http::Request &req) const {
  auto built = buildArtistIndexes(req.stop, catalogue::Catalogue(*pool));
  if (!built)
    return failed(req, "Failed to load artists", built.error());
  IndexesResponse resp{NewEnvelope(kStatusOK)};
  resp.Value.LastModified = built->LastModified;
  resp.Value.IgnoredArticles = kIgnoredArticles;
  resp.Value.Indexes = std::move(built->Indexes);
  for (auto &index : resp.Value.Indexes)
    std::ranges::for_each(index.Artists, asFolderArtist);
  Annotator annotations;
  annotations.addAll(resp.Value.Indexes);
  return annotated(req, annotations, resp);
}

http::Response Handlers::getArtists(http::Request &req) const {
  auto built = buildArtistIndexes(req.stop, catalogue::Catalogue(*pool));
  if (!built)
    return failed(req, "Failed to load artists", built.error());
  ArtistsResponse resp{NewEnvelope(kStatusOK)};
  resp.Value.IgnoredArticles = kIgnoredArticles;
  resp.Value.Indexes = std::move(built->Indexes);
  Annotator annotations;
  annotations.addAll(resp.Value.Indexes);
  return annotated(req, annotations, resp);
}

http::Response Handlers::getArtist(http::Request &req) const {
  const auto id = requiredID(req, "Artist not found");
  if (!id)
    return std::move(id.error());
  auto read = catalogue::Catalogue(*pool).artistWithAlbums(req.stop, *id,
                                                           catalogue::TrackCounts::BestEffort);
  if (!read) {
    const auto &failure = read.error();
    if (failure.At != catalogue::Step::Artist)
      return failed(req, "Failed to load albums", failure.Cause);
    return failure.notFound() ? WriteFail(req, kErrNotFound, "Artist not found")
                              : failed(req, "Failed to load artist", failure.Cause);
  }
  ArtistResponse resp{NewEnvelope(kStatusOK)};
  resp.Value.ID = uuidToID(read->Artist.ID);
  resp.Value.Name = read->Artist.Name;
  resp.Value.MusicBrainzID = read->Artist.Mbid.value_or("");
  resp.Value.SortName = read->Artist.SortName;
  resp.Value.CoverArt = artistCoverArtID(read->Artist);
  resp.Value.AlbumCount = static_cast<std::int64_t>(read->Albums.size());
  resp.Value.Albums.reserve(read->Albums.size());
  for (const auto &e : read->Albums)
    resp.Value.Albums.push_back(
        albumRef(e.Album, e.ArtistName, e.TrackCount, e.DurationSec, e.Lists));
  Annotator annotations;
  annotations.add(resp.Value);
  return annotated(req, annotations, resp);
}

http::Response Handlers::getAlbum(http::Request &req) const {
  const auto id = requiredID(req, "Album not found");
  if (!id)
    return std::move(id.error());
  auto read = catalogue::Catalogue(*pool).albumWithTracks(req.stop, *id);
  if (!read) {
    const auto &failure = read.error();
    switch (failure.At) {
    case catalogue::Step::Album:
      return failure.notFound() ? WriteFail(req, kErrNotFound, "Album not found")
                                : failed(req, "Failed to load album", failure.Cause);
    case catalogue::Step::AlbumArtist:
      return failed(req, "Failed to load album artist", failure.Cause);
    default:
      return failed(req, "Failed to load tracks", failure.Cause);
    }
  }
  AlbumResponse resp{NewEnvelope(kStatusOK)};
  resp.Value = albumDetail(*read, albumSongs(*read));
  Annotator annotations;
  annotations.add(resp.Value);
  return annotated(req, annotations, resp);
}

http::Response Handlers::getSong(http::Request &req) const {
  const auto id = requiredID(req, kMsgSongNotFound);
  if (!id)
    return std::move(id.error());
  auto read = catalogue::Catalogue(*pool).track(req.stop, *id);
  if (!read) {
    const auto &failure = read.error();
    switch (failure.At) {
    case catalogue::Step::Track:
      return failure.notFound() ? WriteFail(req, kErrNotFound, kMsgSongNotFound)
                                : failed(req, "Failed to load song", failure.Cause);
    case catalogue::Step::TrackAlbum:
      return failed(req, "Failed to load song album", failure.Cause);
    default:
      return failed(req, "Failed to load song artist", failure.Cause);
    }
  }
  SongResponse resp{NewEnvelope(kStatusOK)};
  resp.Value = songRef(read->Track, read->Album.Title, read->Lists);
  Annotator annotations;
  annotations.add(resp.Value);
  return annotated(req, annotations, resp);
}

DirectoryChild artistChild(const store::Artist &artist) {
  DirectoryChild child;
  child.ID = uuidToID(artist.ID);
  child.Parent = kMusicFolderID;
  child.IsDir = true;
  child.Title = artist.Name;
  child.Artist = artist.Name;
  child.CoverArt = artistCoverArtID(artist);
  return child;
}

http::Response Handlers::getMusicDirectory(http::Request &req) const {
  const auto p = params(req);
  const auto idText = p->get("id");
  if (idText.empty())
    return WriteFail(req, kErrMissingParameter, kMsgMissingID);
  const catalogue::Catalogue cat(*pool);
  if (idText == kMusicFolderID)
    return musicFolderDirectory(*this, req, cat.queries());
  const auto id = parseUUID(idText);
  if (!id)
    return WriteFail(req, kErrNotFound, kMsgDirectoryNotFound);

  // Artist and album identifiers never collide (both are random UUIDs), so
  // the first table that has the row decides.
  auto artist = cat.artistWithAlbums(req.stop, *id, catalogue::TrackCounts::Skip);
  if (artist)
    return artistDirectory(*this, req, *artist);
  if (artist.error().At != catalogue::Step::Artist || !artist.error().notFound())
    return failed(req, kMsgFailedToLoadDirectory, artist.error().Cause);
  auto album = cat.albumWithTracks(req.stop, *id);
  if (album)
    return albumDirectory(*this, req, *album);
  if (album.error().At != catalogue::Step::Album || !album.error().notFound())
    return failed(req, kMsgFailedToLoadDirectory, album.error().Cause);
  return WriteFail(req, kErrNotFound, kMsgDirectoryNotFound);
}

http::Response Handlers::getGenres(http::Request &req) const {
  auto rows = store::Store(*pool).tracks.genres(req.stop);
  if (!rows)
    return failed(req, kMsgFailedToLoadGenres, rows.error());
  GenresContainer genres;
  genres.Genres.reserve(rows->size());
  for (auto &row : *rows)
    genres.Genres.push_back({std::move(row.Genre), row.SongCount, row.AlbumCount});
  return answer<"genres">(req, std::move(genres));
}

ArtistInfo Handlers::artistInfo(const http::Request &req, const store::Artist &artist) const {
  ArtistInfo info;
  if (!artist.HasImage || !secrets)
    return info;
  const auto id = media::artistCoverID(artist.ID);
  info.SmallImageUrl = signedImageURL(req, *secrets, id, kArtistImageSmall);
  info.MediumImageUrl = signedImageURL(req, *secrets, id, kArtistImageMedium);
  info.LargeImageUrl = signedImageURL(req, *secrets, id, kArtistImageLarge);
  return info;
}

namespace {

// getArtistInfo and getArtistInfo2 answer the same record under their keys.
template <PayloadKey Key> http::Response artistInfoAnswer(const Handlers &h, http::Request &req) {
  store::Store q(*h.pool);
  std::optional<store::Artist> found;
  if (auto failure =
          requireRow(h, req, "Artist not found", "Failed to load artist", [&](const Uuid &id) {
            auto artist = q.artists.byID(req.stop, id);
            if (artist)
              found = *artist;
            return artist;
          }))
    return std::move(*failure);
  return answer<Key>(req, h.artistInfo(req, *found));
}

} // namespace

http::Response Handlers::getArtistInfo(http::Request &req) const {
  return artistInfoAnswer<"artistInfo">(*this, req);
}

http::Response Handlers::getArtistInfo2(http::Request &req) const {
  return artistInfoAnswer<"artistInfo2">(*this, req);
}

http::Response Handlers::getAlbumInfo(http::Request &req) const {
  store::Store q(*pool);
  if (auto failure = requireRow(*this, req, "Album not found", "Failed to load album",
                                [&](const Uuid &id) { return q.albums.byID(req.stop, id); }))
    return std::move(*failure);
  return answer<"albumInfo">(req, AlbumInfo{});
}

http::Response Handlers::getAlbumInfo2(http::Request &req) const {
  store::Store q(*pool);
  if (auto failure = requireRow(*this, req, "Album not found", "Failed to load album",
                                [&](const Uuid &id) { return q.albums.byID(req.stop, id); }))
    return std::move(*failure);
  return answer<"albumInfo">(req, AlbumInfo{});
}

http::Response Handlers::getTopSongs(http::Request &req) const {
  const auto p = params(req);
  const auto artist = p->get("artist");
  if (artist.empty())
    return WriteFail(req, kErrMissingParameter, kMsgMissingArtist);
  const auto count = boundedInt(*p, "count", kTopSongsDefaultCount, 0, userstate::kMaxTopTracks);
  auto tracks =
      userstate::Annotations(*pool).topTracks(req.stop, artist, static_cast<std::int32_t>(count));
  if (!tracks)
    return failed(req, kMsgFailedToLoadTopSongs, tracks.error());
  auto songs = songRefs(req.stop, catalogue::Catalogue(*pool), std::move(*tracks));
  if (!songs)
    return failed(req, kMsgFailedToLoadTopSongs, songs.error());
  Answer<"topSongs", SongList> resp{NewEnvelope(kStatusOK)};
  resp.Value.Songs = std::move(*songs);
  Annotator annotations;
  annotations.addAll(resp.Value.Songs);
  return annotated(req, annotations, resp);
}

http::Response Handlers::getSimilarSongs(http::Request &req) const {
  if (params(req)->get("id").empty())
    return WriteFail(req, kErrMissingParameter, kMsgMissingID);
  return answer<"similarSongs">(req, SongList{});
}

http::Response Handlers::getSimilarSongs2(http::Request &req) const {
  if (params(req)->get("id").empty())
    return WriteFail(req, kErrMissingParameter, kMsgMissingID);
  return answer<"similarSongs2">(req, SongList{});
}

} // namespace tamberlo::subsonic
