/*
 * Turns the API's records into named fields on a Node. Each describe method chains calls that add
 * one key and value at a time, so the order of the calls is the order in which the Node receives
 * the fields. Fields passed with omitEmpty drop out when they hold nothing, while the rest are
 * handed over whatever their value. Containers pass their lists on under a fixed key, and the
 * response types put the envelope's fields first and then add a single payload record.
 */
#include "subsonic/records.h"

namespace tamberlo::subsonic {
namespace {

// The ten album fields shared by list entries and the album detail; the
// detail always writes its computed song count and duration.
template <typename A> void describeAlbumFields(Node &node, const A &album, bool countsAlways) {
  // A must have members with these exact names, which is what lets AlbumRef and AlbumDetail share
  // the template without a common base. Of these five only coverArt may be missing from the
  // answer; an empty artist is still passed on.
  node.string("id", album.ID)
      .string("name", album.Name)
      .string("artist", album.Artist)
      .string("artistId", album.ArtistID)
      .string("coverArt", album.CoverArt, omitEmpty);
  // An album with SongCount 0 and Duration 0 shows both as 0 in the detail, but as a list entry it
  // has neither key.
  if (countsAlways)
    node.integer("songCount", album.SongCount).integer("duration", album.Duration);
  else
    node.integer("songCount", album.SongCount, omitEmpty)
        .integer("duration", album.Duration, omitEmpty);
  // Added after the branch, so both forms keep the same field order. A Year of 0 counts as unknown
  // and is left out.
  node.string("created", album.Created, omitEmpty)
      .integer("year", album.Year, omitEmpty)
      .string("genre", album.Genre, omitEmpty);
}

} // namespace

void MusicFolder::describe(Node &node) const {
  node.integer("id", ID).string("name", Name);
}

void MusicFoldersContainer::describe(Node &node) const {
  node.records("musicFolder", MusicFolders);
}

void User::describe(Node &node) const {
  // Only the email is optional. The flags are passed without omitEmpty, so a role the user lacks
  // appears as false instead of being absent.
  node.string("username", Username)
      .string("email", Email, omitEmpty)
      .boolean("scrobblingEnabled", ScrobblingEnabled)
      .boolean("adminRole", AdminRole)
      .boolean("settingsRole", SettingsRole)
      .boolean("downloadRole", DownloadRole)
      .boolean("uploadRole", UploadRole)
      .boolean("playlistRole", PlaylistRole)
      .boolean("coverArtRole", CoverArtRole)
      .boolean("commentRole", CommentRole)
      .boolean("podcastRole", PodcastRole)
      .boolean("streamRole", StreamRole)
      .boolean("jukeboxRole", JukeboxRole)
      .boolean("shareRole", ShareRole)
      .boolean("videoConversionRole", VideoConversionRole);
}

void ArtistRef::describe(Node &node) const {
  // A count of 0 leaves albumCount out; search2 relies on this by zeroing the count. ArtistDetail
  // differs and writes the 0.
  node.string("id", ID).string("name", Name).integer("albumCount", AlbumCount, omitEmpty);
}

void Index::describe(Node &node) const {
  node.string("name", Name).records("artist", Artists);
}

void IndexesContainer::describe(Node &node) const {
  node.integer("lastModified", LastModified)
      .string("ignoredArticles", IgnoredArticles)
      .records("index", Indexes);
}

void ArtistsContainer::describe(Node &node) const {
  node.string("ignoredArticles", IgnoredArticles).records("index", Indexes);
}

void AlbumRef::describe(Node &node) const {
  describeAlbumFields(node, *this, false);
}

void SongRef::describe(Node &node) const {
  // Besides id and title, only isDir and type are passed unconditionally. A song with Track 0 and
  // DiscNumber 1 therefore has a discNumber but no track.
  node.string("id", ID)
      .string("parent", Parent, omitEmpty)
      .string("title", Title)
      .string("album", Album, omitEmpty)
      .string("artist", Artist, omitEmpty)
      .string("artistId", ArtistID, omitEmpty)
      .string("albumId", AlbumID, omitEmpty)
      .integer("track", Track, omitEmpty)
      .integer("discNumber", DiscNumber, omitEmpty)
      .string("genre", Genre, omitEmpty)
      .string("coverArt", CoverArt, omitEmpty)
      .integer("size", Size, omitEmpty)
      .string("contentType", ContentType, omitEmpty)
      .string("suffix", Suffix, omitEmpty)
      .integer("duration", Duration, omitEmpty)
      .integer("bitRate", BitRate, omitEmpty)
      .boolean("isDir", IsDir)
      .string("type", Type);
}

void AlbumDetail::describe(Node &node) const {
  // The shared fields go first and the songs follow them. Passing true keeps the counts even for
  // an album without songs.
  describeAlbumFields(node, *this, true);
  node.records("song", Songs);
}

void ArtistDetail::describe(Node &node) const {
  node.string("id", ID)
      .string("name", Name)
      .integer("albumCount", AlbumCount)
      .records("album", Albums);
}

void AlbumList2Container::describe(Node &node) const {
  node.records("album", Albums);
}

void SearchResult3Container::describe(Node &node) const {
  node.records("artist", Artists).records("album", Albums).records("song", Songs);
}

void MusicFoldersResponse::describe(Node &node) const {
  // This override replaces the envelope's own describe, so the base must be called by name, here
  // and in every response below. Without the call the answer would hold the payload but none of
  // the envelope's fields.
  Envelope::describe(node);
  node.record("musicFolders", MusicFolders);
}
void UserResponse::describe(Node &node) const {
  Envelope::describe(node);
  node.record("user", User);
}
void IndexesResponse::describe(Node &node) const {
  Envelope::describe(node);
  node.record("indexes", Indexes);
}
void ArtistsResponse::describe(Node &node) const {
  Envelope::describe(node);
  node.record("artists", Artists);
}
void ArtistResponse::describe(Node &node) const {
  Envelope::describe(node);
  node.record("artist", Artist);
}
void AlbumResponse::describe(Node &node) const {
  Envelope::describe(node);
  node.record("album", Album);
}
void SongResponse::describe(Node &node) const {
  Envelope::describe(node);
  node.record("song", Song);
}
void AlbumList2Response::describe(Node &node) const {
  Envelope::describe(node);
  node.record("albumList2", AlbumList2);
}
void SearchResult3Response::describe(Node &node) const {
  Envelope::describe(node);
  node.record("searchResult3", SearchResult3);
}

} // namespace tamberlo::subsonic
