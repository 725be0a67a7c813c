#include "subsonic/protocol/records.h"

namespace tamberlo::subsonic {
namespace {

// The album fields shared by list entries and the album detail; the song
// count and the duration are required, so written also when 0.
template <typename A> void describeAlbumFields(Node &node, const A &album) {
  node.string("id", album.ID)
      .string("name", album.Name)
      .string("artist", album.Artist)
      .string("artistId", album.ArtistID)
      .string("coverArt", album.CoverArt, omitEmpty)
      .integer("songCount", album.SongCount)
      .integer("duration", album.Duration)
      .integer("playCount", album.PlayCount, omitEmpty)
      .string("created", album.Created, omitEmpty)
      .string("starred", album.Starred, omitEmpty)
      .integer("year", album.Year, omitEmpty)
      .string("genre", album.Genre, omitEmpty)
      .string("played", album.Played, omitEmpty)
      .integer("userRating", album.UserRating, omitEmpty)
      .string("sortName", album.SortName, omitEmpty)
      .string("musicBrainzId", album.MusicBrainzID, omitEmpty)
      .boolean("isCompilation", album.IsCompilation)
      .string("displayArtist", album.DisplayArtist, omitEmpty)
      .records("artists", album.Artists)
      .records("genres", album.Genres)
      .strings("releaseTypes", album.ReleaseTypes)
      .records("recordLabels", album.RecordLabels);
  if (album.OriginalReleaseDate)
    node.record("originalReleaseDate", *album.OriginalReleaseDate);
  if (album.ReleaseDate)
    node.record("releaseDate", *album.ReleaseDate);
}

// A value of replayGain when it is known.
void knownNumber(Node &node, std::string_view key, const std::optional<double> &value) {
  if (value)
    node.number(key, *value);
}

} // namespace

void NamedArtist::describe(Node &node) const {
  node.string("id", ID).string("name", Name);
}

void ItemGenre::describe(Node &node) const {
  node.string("name", Name);
}

void RecordLabel::describe(Node &node) const {
  node.string("name", Name);
}

void DiscTitle::describe(Node &node) const {
  node.integer("disc", Disc).string("title", Title);
}

void ItemDate::describe(Node &node) const {
  node.integer("year", Year, omitEmpty)
      .integer("month", Month, omitEmpty)
      .integer("day", Day, omitEmpty);
}

void ReplayGain::describe(Node &node) const {
  knownNumber(node, "trackGain", TrackGain);
  knownNumber(node, "albumGain", AlbumGain);
  knownNumber(node, "trackPeak", TrackPeak);
  knownNumber(node, "albumPeak", AlbumPeak);
}

void MusicFolder::describe(Node &node) const {
  node.integer("id", ID).string("name", Name);
}

void MusicFoldersContainer::describe(Node &node) const {
  node.records("musicFolder", MusicFolders);
}

void User::describe(Node &node) const {
  node.string("username", Username)
      .string("email", Email)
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
      .boolean("videoConversionRole", VideoConversionRole)
      .integers("folder", Folders);
}

void UsersContainer::describe(Node &node) const {
  node.records("user", Users);
}

void ArtistRef::describe(Node &node) const {
  node.string("id", ID).string("name", Name);
  if (AlbumCount)
    node.integer("albumCount", *AlbumCount);
  node.string("starred", Starred, omitEmpty)
      .integer("userRating", UserRating, omitEmpty)
      .string("musicBrainzId", MusicBrainzID, omitEmpty)
      .string("sortName", SortName, omitEmpty)
      .string("coverArt", CoverArt, omitEmpty);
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
  describeAlbumFields(node, *this);
}

void SongRef::describe(Node &node) const {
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
      .integer("userRating", UserRating, omitEmpty)
      .number("averageRating", AverageRating, omitEmpty)
      .integer("playCount", PlayCount, omitEmpty)
      .string("starred", Starred, omitEmpty)
      .boolean("isDir", IsDir)
      .string("type", Type)
      .string("played", Played, omitEmpty)
      .integer("samplingRate", SamplingRate, omitEmpty)
      .integer("bitDepth", BitDepth, omitEmpty)
      .integer("channelCount", ChannelCount, omitEmpty)
      .integer("bpm", Bpm, omitEmpty)
      .string("comment", Comment, omitEmpty)
      .string("sortName", SortName, omitEmpty)
      .string("musicBrainzId", MusicBrainzID, omitEmpty)
      .string("displayArtist", DisplayArtist, omitEmpty)
      .string("displayAlbumArtist", DisplayAlbumArtist, omitEmpty)
      .strings("isrc", Isrc)
      .records("genres", Genres)
      .records("artists", Artists)
      .records("albumArtists", AlbumArtists)
      .record("replayGain", ReplayGain);
}

void AlbumDetail::describe(Node &node) const {
  describeAlbumFields(node, *this);
  node.records("discTitles", DiscTitles).records("song", Songs);
}

void ArtistDetail::describe(Node &node) const {
  node.string("id", ID)
      .string("name", Name)
      .integer("albumCount", AlbumCount)
      .string("starred", Starred, omitEmpty)
      .integer("userRating", UserRating, omitEmpty)
      .string("musicBrainzId", MusicBrainzID, omitEmpty)
      .string("sortName", SortName, omitEmpty)
      .string("coverArt", CoverArt, omitEmpty)
      .records("album", Albums);
}

void AlbumList2Container::describe(Node &node) const {
  node.records("album", Albums);
}

void SearchResult3Container::describe(Node &node) const {
  node.records("artist", Artists).records("album", Albums).records("song", Songs);
}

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
      .integer("userRating", UserRating, omitEmpty)
      .number("averageRating", AverageRating, omitEmpty)
      .integer("playCount", PlayCount, omitEmpty)
      .string("created", Created, omitEmpty)
      .string("starred", Starred, omitEmpty)
      .string("played", Played, omitEmpty);
}

void Directory::describe(Node &node) const {
  node.string("id", ID)
      .string("name", Name)
      .string("parent", Parent, omitEmpty)
      .string("starred", Starred, omitEmpty)
      .integer("userRating", UserRating, omitEmpty)
      .number("averageRating", AverageRating, omitEmpty)
      .integer("playCount", PlayCount, omitEmpty);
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

void Lyrics::describe(Node &node) const {
  if (Found)
    node.string("artist", Artist).string("title", Title).text(Value);
}

void LyricLine::describe(Node &node) const {
  if (Start)
    node.integer("start", *Start);
  node.text(Value);
}

void StructuredLyrics::describe(Node &node) const {
  node.string("displayArtist", DisplayArtist)
      .string("displayTitle", DisplayTitle)
      .string("lang", Lang)
      .integer("offset", Offset)
      .boolean("synced", Synced)
      .records("line", Lines);
}

void LyricsList::describe(Node &node) const {
  node.records("structuredLyrics", Sets);
}

void StreamDetails::describe(Node &node) const {
  node.string("protocol", Protocol)
      .string("container", Container)
      .string("codec", Codec)
      .integer("audioChannels", AudioChannels, omitEmpty)
      .integer("audioBitrate", AudioBitrate, omitEmpty)
      .integer("audioSamplerate", AudioSamplerate, omitEmpty)
      .integer("audioBitdepth", AudioBitdepth, omitEmpty);
}

void TranscodeDecision::describe(Node &node) const {
  node.boolean("canDirectPlay", CanDirectPlay)
      .boolean("canTranscode", CanTranscode)
      .string("errorReason", ErrorReason, omitEmpty)
      .string("transcodeParams", TranscodeParams, omitEmpty)
      .strings("transcodeReason", TranscodeReasons)
      .record("sourceStream", SourceStream);
  if (TranscodeStream)
    node.record("transcodeStream", *TranscodeStream);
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
  if (!LargeImageUrl.empty())
    node.textElement("smallImageUrl", SmallImageUrl)
        .textElement("mediumImageUrl", MediumImageUrl)
        .textElement("largeImageUrl", LargeImageUrl);
  node.records("similarArtist", SimilarArtists);
}

void AlbumInfo::describe(Node &) const {}

void StarredContainer::describe(Node &node) const {
  node.records("artist", Artists).records("album", Albums).records("song", Songs);
}

void Starred2Container::describe(Node &node) const {
  node.records("artist", Artists).records("album", Albums).records("song", Songs);
}

void Playlist::describe(Node &node) const {
  node.string("id", ID)
      .string("name", Name)
      .string("comment", Comment, omitEmpty)
      .string("owner", Owner)
      .boolean("public", Public)
      .integer("songCount", SongCount)
      .integer("duration", Duration)
      .string("created", Created)
      .string("changed", Changed)
      .string("coverArt", CoverArt, omitEmpty);
}

void PlaylistDetail::describe(Node &node) const {
  Playlist.describe(node);
  node.records("entry", Entries);
}

void PlayQueue::describe(Node &node) const {
  node.string("current", Current, omitEmpty)
      .integer("position", Position)
      .string("username", Username)
      .string("changed", Changed)
      .string("changedBy", ChangedBy)
      .records("entry", Entries);
}

void PlayQueueByIndex::describe(Node &node) const {
  node.integer("currentIndex", CurrentIndex)
      .integer("position", Position)
      .string("username", Username)
      .string("changed", Changed)
      .string("changedBy", ChangedBy)
      .records("entry", Entries);
}

void Bookmark::describe(Node &node) const {
  node.integer("position", Position)
      .string("username", Username)
      .string("comment", Comment, omitEmpty)
      .string("created", Created)
      .string("changed", Changed)
      .record("entry", Entry);
}

void BookmarksContainer::describe(Node &node) const {
  node.records("bookmark", Bookmarks);
}

void PlaylistsContainer::describe(Node &node) const {
  node.records("playlist", Playlists);
}

void NowPlayingEntry::describe(Node &node) const {
  Song.describe(node);
  node.string("username", Username)
      .integer("minutesAgo", MinutesAgo)
      .integer("playerId", PlayerID)
      .string("playerName", PlayerName, omitEmpty);
}

void NowPlayingContainer::describe(Node &node) const {
  node.records("entry", Entries);
}

void ScanStatus::describe(Node &node) const {
  node.boolean("scanning", Scanning).integer("count", Count);
}

void OpenSubsonicExtensionsResponse::describe(Node &node) const {
  Envelope::describe(node);
  node.records("openSubsonicExtensions", Extensions);
}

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
  child.UserRating = album.UserRating;
  child.PlayCount = album.PlayCount;
  child.Created = album.Created;
  child.Starred = album.Starred;
  child.Played = album.Played;
  return child;
}

} // namespace tamberlo::subsonic
