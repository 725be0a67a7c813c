// Browsing by folder, the default of many clients: the one music folder holds
// the artists, an artist's directory its albums, an album's directory its
// songs. getAlbumList and search2 are the folder forms of getAlbumList2 and
// search3, with albums written as directories.
#include "subsonic/browse.h"
#include "subsonic/clients.h"
#include "subsonic/helpers.h"

namespace tamberlo::subsonic {
namespace {

// The top folder: every artist, by sort name.
http::Response musicFolderDirectory(http::Request &req, const dbq::Queries &q) {
  auto artists = q.ListArtists(req.stop);
  if (!artists)
    return WriteFail(req, kErrGeneric, kMsgFailedToLoadDirectory);
  PayloadResponse<Directory> resp{NewEnvelope(kStatusOK), "directory", {}};
  resp.Value.ID = kMusicFolderID;
  resp.Value.Name = kMusicFolderName;
  resp.Value.Directories.reserve(artists->size());
  for (const auto &artist : *artists)
    resp.Value.Directories.push_back(artistChild(artist));
  return Write(req, resp);
}

// An artist's albums, in the order of getArtist.
http::Response artistDirectory(http::Request &req, const catalogue::ArtistWithAlbums &read) {
  PayloadResponse<Directory> resp{NewEnvelope(kStatusOK), "directory", {}};
  resp.Value.ID = uuidToID(read.Artist.ID);
  resp.Value.Name = read.Artist.Name;
  resp.Value.Parent = kMusicFolderID;
  resp.Value.Directories.reserve(read.Albums.size());
  for (const auto &e : read.Albums)
    resp.Value.Directories.push_back(albumChild(albumRef(e.Album, e.ArtistName, 0)));
  return Write(req, resp);
}

// An album's songs, in the order and with the names of getAlbum.
http::Response albumDirectory(http::Request &req, const catalogue::AlbumWithTracks &read) {
  PayloadResponse<Directory> resp{NewEnvelope(kStatusOK), "directory", {}};
  resp.Value.ID = uuidToID(read.Album.ID);
  resp.Value.Name = read.Album.Title;
  resp.Value.Parent = uuidToID(read.Album.ArtistID);
  resp.Value.Songs.reserve(read.Tracks.size());
  for (const auto &track : read.Tracks)
    resp.Value.Songs.push_back(songRef(track, read.Album.Title, read.Artist.Name));
  return Write(req, resp);
}

} // namespace

DirectoryChild artistChild(const dbq::Artist &artist) {
  DirectoryChild child;
  child.ID = uuidToID(artist.ID);
  child.Parent = kMusicFolderID;
  child.IsDir = true;
  child.Title = artist.Name;
  child.Artist = artist.Name;
  return child;
}

http::Response clientHandlers::getMusicDirectory(http::Request &req) const {
  const auto p = params(req);
  const auto idText = p->get("id");
  if (idText.empty())
    return WriteFail(req, kErrMissingParameter, kMsgMissingID);
  const catalogue::Catalogue cat(*pool);
  if (idText == kMusicFolderID)
    return musicFolderDirectory(req, cat.queries());
  const auto id = parseUUID(idText);
  if (!id)
    return WriteFail(req, kErrNotFound, kMsgDirectoryNotFound);

  // Artist and album identifiers never collide (both are random UUIDs), so
  // the first table that has the row decides.
  auto artist = cat.artistWithAlbums(req.stop, *id, catalogue::TrackCounts::Skip);
  if (artist)
    return artistDirectory(req, *artist);
  if (artist.error().At != catalogue::Step::Artist || !artist.error().notFound())
    return WriteFail(req, kErrGeneric, kMsgFailedToLoadDirectory);
  auto album = cat.albumWithTracks(req.stop, *id);
  if (album)
    return albumDirectory(req, *album);
  if (album.error().At != catalogue::Step::Album || !album.error().notFound())
    return WriteFail(req, kErrGeneric, kMsgFailedToLoadDirectory);
  return WriteFail(req, kErrNotFound, kMsgDirectoryNotFound);
}

http::Response clientHandlers::getAlbumList(http::Request &req) const {
  const catalogue::Catalogue cat(*pool);
  auto rows = albumListRows(req.stop, cat, *params(req));
  if (!rows)
    return WriteFail(req, rows.error().Code, rows.error().Message);
  // A directory entry has no song count: not asked for.
  auto refs = albumRefs(req.stop, cat, std::move(*rows), /*withSongCounts=*/false);
  if (!refs)
    return WriteFail(req, kErrGeneric, "Failed to resolve albums");
  PayloadResponse<AlbumListContainer> resp{NewEnvelope(kStatusOK), "albumList", {}};
  resp.Value.Albums.reserve(refs->size());
  for (const auto &ref : *refs)
    resp.Value.Albums.push_back(albumChild(ref));
  return Write(req, resp);
}

http::Response clientHandlers::search2(http::Request &req) const {
  auto found = searchCatalogue(req.stop, catalogue::Catalogue(*pool), *params(req),
                               /*albumSongCounts=*/false);
  if (!found)
    return WriteFail(req, found.error().Code, found.error().Message);
  PayloadResponse<SearchResult2Container> resp{NewEnvelope(kStatusOK), "searchResult2", {}};
  auto &out = resp.Value;
  out.Artists = std::move(found->Artists);
  for (auto &artist : out.Artists)
    artist.AlbumCount = 0; // folder results name the artist only
  out.Albums.reserve(found->Albums.size());
  for (const auto &album : found->Albums)
    out.Albums.push_back(albumChild(album));
  out.Songs = std::move(found->Songs);
  return Write(req, resp);
}

} // namespace tamberlo::subsonic
