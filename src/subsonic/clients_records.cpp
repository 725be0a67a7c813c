/*
 * Writes the answer records into a Node, which gives them their field names and their order. A
 * whole response describes its envelope first and then its payload. Containers pass their vectors
 * to node.records under the element name, while records that embed a song call its describe
 * themselves. The names here are what clients read, so changing one changes the protocol. describe
 * only reads its record, and albumChild at the end builds a directory entry from an album record.
 */
#include "subsonic/clients.h"

namespace tamberlo::subsonic {

void License::describe(Node &node) const {
  node.boolean("valid", Valid);
}

void OpenSubsonicExtension::describe(Node &node) const {
  node.string("name", Name).integers("versions", Versions);
}

void TokenInfo::describe(Node &node) const {
  node.string("username", Username);
}

void DirectoryChild::describe(Node &node) const {
  node.string("id", ID)
      .string("parent", Parent, omitEmpty)
      .boolean("isDir", IsDir)
      .string("title", Title)
      .string("album", Album, omitEmpty)
      .string("artist", Artist, omitEmpty)
      .integer("year", Year, omitEmpty)
      .string("coverArt", CoverArt, omitEmpty)
      .string("created", Created, omitEmpty);
}

void Directory::describe(Node &node) const {
  node.string("id", ID).string("name", Name).string("parent", Parent, omitEmpty);
  // One "child" list holding both kinds, so JSON has a single array.
  auto children = node.list("child");
  for (const auto &dir : Directories)
    dir.describe(children.add());
  for (const auto &song : Songs)
    song.describe(children.add());
}

void AlbumListContainer::describe(Node &node) const {
  node.records("album", Albums);
}

void SearchResult2Container::describe(Node &node) const {
  node.records("artist", Artists).records("album", Albums).records("song", Songs);
}

void Genre::describe(Node &node) const {
  node.integer("songCount", SongCount).integer("albumCount", AlbumCount).text(Name);
}

void GenresContainer::describe(Node &node) const {
  node.records("genre", Genres);
}

void SongList::describe(Node &node) const {
  node.records("song", Songs);
}

void ArtistInfo::describe(Node &node) const {
  node.records("similarArtist", SimilarArtists);
}

// Empty on purpose of the type: PayloadResponse accepts only a Describable payload, so the method
// has to exist even with nothing to write.
void AlbumInfo::describe(Node &) const {}

void StarredContainer::describe(Node &node) const {
  node.records("artist", Artists).records("album", Albums).records("song", Songs);
}

void Starred2Container::describe(Node &node) const {
  node.records("artist", Artists).records("album", Albums).records("song", Songs);
}

void Playlist::describe(Node &node) const {
  node.string("id", ID).string("name", Name);
}

void PlaylistsContainer::describe(Node &node) const {
  node.records("playlist", Playlists);
}

void NowPlayingEntry::describe(Node &node) const {
  // The song is written into the same node, not into a child, so its fields and the player's
  // fields stand side by side in one entry.
  Song.describe(node);
  node.string("username", Username).integer("minutesAgo", MinutesAgo).integer("playerId", PlayerID);
}

void NowPlayingContainer::describe(Node &node) const {
  node.records("entry", Entries);
}

void ScanStatus::describe(Node &node) const {
  node.boolean("scanning", Scanning).integer("count", Count);
}

void OpenSubsonicExtensionsResponse::describe(Node &node) const {
  // This describe hides the one of the base, so the envelope's fields appear only because of this
  // explicit call.
  Envelope::describe(node);
  node.records("openSubsonicExtensions", Extensions);
}

// Copies the fields and leaves the album record as it was. An album record without an artist id
// yields an empty Parent, which describe then leaves out.
DirectoryChild albumChild(const AlbumRef &album) {
  DirectoryChild child;
  child.ID = album.ID;
  child.Parent = album.ArtistID;
  child.IsDir = true;
  child.Title = album.Name;
  child.Album = album.Name;
  child.Artist = album.Artist;
  child.Year = album.Year;
  child.CoverArt = album.CoverArt;
  child.Created = album.Created;
  return child;
}

} // namespace tamberlo::subsonic
