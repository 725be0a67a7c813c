// The catalogue endpoints. Every answer is built from a handful of
// statements whatever its size: per-row facts (album counts of artists, song
// counts of albums, names of artists, albums of songs) come from one batch
// statement per kind instead of one statement per row.
#include "subsonic/handlers.h"

#include "catalogue/catalogue.h"
#include "common/text.h"

#include "subsonic/protocol/envelope.h"
#include "subsonic/protocol/params.h"
#include "userstate/annotations.h"

#include <algorithm>
#include <chrono>
#include <locale.h>
#include <map>
#include <wctype.h>

namespace tamberlo::subsonic {
namespace {

// ---- text ----

constexpr char32_t kReplacement = 0xFFFD;

struct Rune {
  char32_t value;
  std::size_t size;
};

// The code point at the start of a non-empty text. A byte that does not
// begin a well-formed sequence (overlong forms and surrogates included)
// counts as U+FFFD of one byte.
Rune decodeRune(std::string_view s) {
  char32_t code = 0;
  if (auto n = text::decodeUtf8(s, 0, code))
    return {code, n};
  return {kReplacement, 1};
}

// Unicode lower case; malformed bytes become U+FFFD.
std::string lowerText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  if (std::all_of(text.begin(), text.end(), [](char c) { return (c & 0x80) == 0; })) {
    for (char c : text)
      out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    return out;
  }
  // The C.UTF-8 locale carries the full Unicode case mapping; made once and
  // only read afterwards.
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
  while (!text.empty()) {
    auto [r, n] = decodeRune(text);
    text.remove_prefix(n);
    if (utf8 != locale_t{})
      r = static_cast<char32_t>(towlower_l(static_cast<wint_t>(r), utf8));
    else if (r >= 'A' && r <= 'Z')
      r = r - 'A' + 'a';
    text::appendUtf8(out, r);
  }
  return out;
}

// The extension of the path's last element without its dot, lower-cased:
// "/a/b.FLAC" gives "flac"; "/a.b/c" and "/a/c." give nothing.
std::string suffixOf(std::string_view path) {
  for (std::size_t i = path.size(); i-- > 0 && path[i] != '/';)
    if (path[i] == '.')
      return lowerText(path.substr(i + 1));
  return {};
}

// ---- parameters ----

// "size" and "offset" of getAlbumList2, within what the store's 32-bit page
// takes.
struct albumListPage {
  std::int32_t size;
  std::int32_t offset;
};

albumListPage readAlbumListPage(const http::Params &p) {
  return {
      static_cast<std::int32_t>(boundedInt(p, "size", kAlbumListDefaultSize, 1, kAlbumListMaxSize)),
      static_cast<std::int32_t>(boundedInt(p, "offset", 0, 0, kMaxOffset))};
}

// One of the three kinds of search3: how many and from where.
struct searchPage {
  std::int32_t count;
  std::int32_t offset;
};

searchPage readSearchPage(const http::Params &p, std::string_view countKey,
                          std::string_view offsetKey) {
  return {
      static_cast<std::int32_t>(boundedInt(p, countKey, kSearchDefaultCount, 0, kSearchMaxCount)),
      static_cast<std::int32_t>(boundedInt(p, offsetKey, 0, 0, kMaxOffset))};
}

// Artist entries of a search, each with its album count (one statement for
// all of them).
Result<std::vector<ArtistRef>> searchArtists(std::stop_token stop, const catalogue::Catalogue &cat,
                                             const std::string &query, searchPage page) {
  auto artists = cat.queries().artists.search(stop, query, {page.count, page.offset});
  if (!artists)
    return fail(artists.error());
  auto entries = cat.withAlbumCounts(stop, std::move(*artists));
  if (!entries)
    return fail(entries.error().Cause);
  std::vector<ArtistRef> out;
  out.reserve(entries->size());
  for (const auto &e : *entries)
    out.push_back(artistRef(e.Artist, e.AlbumCount));
  return out;
}

Result<std::vector<AlbumRef>> searchAlbums(std::stop_token stop, const catalogue::Catalogue &cat,
                                           const std::string &query, searchPage page,
                                           bool withSongCounts) {
  auto albums = cat.queries().albums.search(stop, query, {page.count, page.offset});
  if (!albums)
    return fail(albums.error());
  return albumRefs(stop, cat, std::move(*albums), withSongCounts);
}

// Song entries of a search; their albums and artists come in one statement
// each, and a missing one fails the whole part.
Result<std::vector<SongRef>> searchSongs(std::stop_token stop, const catalogue::Catalogue &cat,
                                         const std::string &query, searchPage page) {
  auto tracks = cat.queries().tracks.search(stop, query, {page.count, page.offset});
  if (!tracks)
    return fail(tracks.error());
  return songRefs(stop, cat, std::move(*tracks));
}

// A required integer parameter of an album list: absent, empty or not a
// number is the "missing" failure.
std::expected<std::int32_t, Refusal> requiredYear(const http::Params &p, std::string_view key) {
  const auto year = optionalInt32(p, key);
  if (!year)
    return std::unexpected(
        Refusal{kErrMissingParameter, "Missing required parameter: " + std::string(key)});
  return *year;
}

// The caller's state as the record's fields; which a record has decides
// which it gets.
template <typename Record> void applyAnnotation(Record &r, const store::Annotation &a) {
  r.Starred = timestamptzToRFC3339(a.StarredAt);
  r.UserRating = a.Rating;
  if constexpr (requires { r.AverageRating; })
    r.AverageRating = a.AverageRating;
  if constexpr (requires { r.PlayCount; }) {
    r.PlayCount = a.PlayCount;
    r.Played = timestamptzToRFC3339(a.LastPlayedAt);
  }
}

// The caller's star and rating and everyone's average, for the directory
// records that show no plays (or only their count).
template <typename Record> void applyStarAndRatings(Record &r, const store::Annotation &a) {
  r.Starred = timestamptzToRFC3339(a.StarredAt);
  r.UserRating = a.Rating;
  r.AverageRating = a.AverageRating;
}

} // namespace

// ---- annotations ----

void Annotator::push(store::ItemKind kind, const std::string &id,
                     std::function<void(const store::Annotation &)> apply, bool withAverage) {
  if (const auto uuid = parseUUID(id)) {
    pending_[static_cast<std::size_t>(kind)].push_back({*uuid, std::move(apply)});
    averages_[static_cast<std::size_t>(kind)] |= withAverage;
  }
}

void Annotator::add(SongRef &song) {
  push(
      store::ItemKind::Track, song.ID, [&song](const auto &a) { applyAnnotation(song, a); }, true);
}

void Annotator::add(AlbumRef &album) {
  push(
      store::ItemKind::Album, album.ID, [&album](const auto &a) { applyAnnotation(album, a); },
      false);
}

void Annotator::add(AlbumDetail &album) {
  push(
      store::ItemKind::Album, album.ID, [&album](const auto &a) { applyAnnotation(album, a); },
      false);
  addAll(album.Songs);
}

void Annotator::add(ArtistRef &artist) {
  push(
      store::ItemKind::Artist, artist.ID, [&artist](const auto &a) { applyAnnotation(artist, a); },
      false);
}

void Annotator::add(ArtistDetail &artist) {
  push(
      store::ItemKind::Artist, artist.ID, [&artist](const auto &a) { applyAnnotation(artist, a); },
      false);
  addAll(artist.Albums);
}

void Annotator::add(Index &index) {
  addAll(index.Artists);
}

void Annotator::addAlbum(DirectoryChild &album) {
  push(
      store::ItemKind::Album, album.ID, [&album](const auto &a) { applyAnnotation(album, a); },
      true);
}

void Annotator::addArtist(DirectoryChild &artist) {
  // A directory entry has no play count of an artist to show.
  push(
      store::ItemKind::Artist, artist.ID,
      [&artist](const auto &a) { applyStarAndRatings(artist, a); }, true);
}

void Annotator::addAlbum(Directory &album) {
  push(
      store::ItemKind::Album, album.ID,
      [&album](const auto &a) {
        applyStarAndRatings(album, a);
        album.PlayCount = a.PlayCount;
      },
      true);
}

void Annotator::addArtist(Directory &artist) {
  push(
      store::ItemKind::Artist, artist.ID,
      [&artist](const auto &a) { applyStarAndRatings(artist, a); }, true);
}

Status Annotator::fill(const http::Request &req, db::DBTX &db) {
  const auto user = UserFromContext(req);
  if (!user)
    return {};
  const userstate::Annotations annotations(db);
  for (std::size_t kind = 0; kind < pending_.size(); ++kind) {
    auto &pending = pending_[kind];
    if (pending.empty())
      continue;
    std::vector<Uuid> ids;
    ids.reserve(pending.size());
    for (const auto &p : pending)
      ids.push_back(p.ID);
    auto found =
        annotations.of(req.stop, user->ID, static_cast<store::ItemKind>(kind), ids,
                       averages_[kind] ? store::Averages::Include : store::Averages::Leave);
    if (!found)
      return fail(found.error());
    for (const auto &p : pending)
      if (auto it = found->find(p.ID); it != found->end())
        p.apply(it->second);
    pending.clear();
    averages_[kind] = false;
  }
  return {};
}

// ---- builders ----

ArtistRef artistRef(const store::Artist &artist, std::int64_t albumCount) {
  ArtistRef ref{uuidToID(artist.ID), artist.Name, albumCount};
  ref.MusicBrainzID = artist.Mbid.value_or("");
  ref.SortName = artist.SortName;
  ref.CoverArt = artistCoverArtID(artist);
  return ref;
}

void asFolderArtist(ArtistRef &artist) {
  artist.MusicBrainzID.clear();
  artist.SortName.clear();
  artist.CoverArt.clear();
}

std::optional<ItemDate> itemDate(const std::optional<Date> &date, DatePrecision precision) {
  if (!date || !date->ok())
    return std::nullopt;
  ItemDate out{.Year = static_cast<int>(date->year())};
  if (precision != DatePrecision::Year)
    out.Month = static_cast<unsigned>(date->month());
  if (precision == DatePrecision::Day)
    out.Day = static_cast<unsigned>(date->day());
  return out;
}

Result<ArtistIndexes> buildArtistIndexes(std::stop_token stop, const catalogue::Catalogue &cat) {
  auto headings = cat.artistIndex(std::move(stop));
  if (!headings)
    return fail(std::move(headings.error()));
  ArtistIndexes out;
  out.Indexes.reserve(headings->size());
  for (auto &heading : *headings) {
    Index index{std::move(heading.Letter), {}};
    index.Artists.reserve(heading.Artists.size());
    for (const auto &e : heading.Artists) {
      const auto ms = std::chrono::floor<std::chrono::milliseconds>(e.Artist.UpdatedAt)
                          .time_since_epoch()
                          .count();
      out.LastModified = std::max<std::int64_t>(out.LastModified, ms);
      index.Artists.push_back(artistRef(e.Artist, e.AlbumCount));
    }
    out.Indexes.push_back(std::move(index));
  }
  return out;
}

std::string coverArtID(const store::Album &album) {
  return album.HasCover ? uuidToID(album.ID) : std::string();
}

std::string artistCoverArtID(const store::Artist &artist) {
  return artist.HasImage ? media::artistCoverID(artist.ID) : std::string();
}

std::int64_t yearFromDate(const std::optional<Date> &date) {
  return catalogue::yearOf(date);
}

namespace {

std::vector<NamedArtist> namedArtists(const std::vector<catalogue::Named> &artists) {
  std::vector<NamedArtist> out;
  out.reserve(artists.size());
  for (const auto &a : artists)
    out.push_back({uuidToID(a.ID), a.Name});
  return out;
}

std::vector<ItemGenre> itemGenres(const std::vector<std::string> &genres) {
  std::vector<ItemGenre> out;
  out.reserve(genres.size());
  for (const auto &g : genres)
    out.push_back({g});
  return out;
}

// The OpenSubsonic fields every album record carries.
template <typename A>
void albumExtras(A &out, const store::Album &album, const catalogue::AlbumLists &lists) {
  out.SortName = album.SortTitle;
  out.MusicBrainzID = album.Mbid.value_or("");
  out.IsCompilation = album.Compilation;
  out.DisplayArtist = lists.DisplayArtist;
  out.Artists = namedArtists(lists.Artists);
  out.Genres = itemGenres(lists.Genres);
  // The first genre stands for the album where one name is asked for.
  out.Genre = lists.Genres.empty() ? std::string() : lists.Genres.front();
  out.ReleaseTypes = album.ReleaseTypes;
  out.RecordLabels.clear();
  for (const auto &label : album.RecordLabels)
    out.RecordLabels.push_back({label});
  out.OriginalReleaseDate = itemDate(album.OriginalDate, album.OriginalDatePrecision);
  out.ReleaseDate = itemDate(album.ReleaseDate, album.ReleaseDatePrecision);
}

} // namespace

AlbumRef albumRef(const store::Album &album, std::string_view artistName, std::int64_t songCount,
                  std::int64_t durationSec, const catalogue::AlbumLists &lists) {
  AlbumRef ref;
  ref.ID = uuidToID(album.ID);
  ref.Name = album.Title;
  ref.Artist = artistName;
  ref.ArtistID = uuidToID(album.ArtistID);
  ref.CoverArt = coverArtID(album);
  ref.SongCount = songCount;
  ref.Duration = durationSec;
  ref.Created = timestamptzToRFC3339(album.CreatedAt);
  ref.Year = yearFromDate(album.ReleaseDate);
  albumExtras(ref, album, lists);
  return ref;
}

AlbumDetail albumDetail(const catalogue::AlbumWithTracks &read, std::vector<SongRef> songs) {
  const auto &album = read.Album;
  AlbumDetail detail;
  detail.ID = uuidToID(album.ID);
  detail.Name = album.Title;
  detail.Artist = read.Artist.Name;
  detail.ArtistID = uuidToID(album.ArtistID);
  detail.CoverArt = coverArtID(album);
  detail.SongCount = static_cast<std::int64_t>(songs.size());
  detail.Duration = read.DurationSec;
  detail.Created = timestamptzToRFC3339(album.CreatedAt);
  detail.Year = yearFromDate(album.ReleaseDate);
  albumExtras(detail, album, read.Lists);
  for (const auto &disc : read.DiscTitles)
    detail.DiscTitles.push_back({disc.Disc, disc.Title});
  detail.Songs = std::move(songs);
  return detail;
}

std::vector<SongRef> albumSongs(const catalogue::AlbumWithTracks &read) {
  std::vector<SongRef> songs;
  songs.reserve(read.Tracks.size());
  for (std::size_t i = 0; i < read.Tracks.size(); ++i)
    songs.push_back(songRef(read.Tracks[i], read.Album.Title, read.PerTrack[i]));
  return songs;
}

SongRef songRef(const store::Track &track, std::string_view albumTitle,
                const catalogue::TrackLists &lists) {
  SongRef song;
  song.ID = uuidToID(track.ID);
  song.Parent = uuidToID(track.AlbumID);
  song.Title = track.Title;
  song.Album = albumTitle;
  const auto artist = catalogue::trackArtist(track, lists);
  song.Artist = artist.Name;
  song.ArtistID = uuidToID(artist.ID);
  song.AlbumID = song.Parent;
  song.Track = track.TrackNumber.value_or(0);
  song.DiscNumber = track.DiscNumber.value_or(0);
  song.Genre = lists.Genres.empty() ? track.Genre.value_or("") : lists.Genres.front();
  // Named by its album: an album has a cover whenever one of its tracks
  // embeds a picture, so the album's stands for the song's.
  song.CoverArt = lists.HasCover ? song.Parent : std::string();
  song.Size = track.FileSize;
  song.ContentType = contentTypeForFormat(track.FileFormat);
  song.Suffix = suffixOf(track.FilePath);
  song.Duration = catalogue::roundedSeconds(track.DurationMs);
  song.BitRate = track.Bitrate.value_or(0);
  song.IsDir = false;
  song.Type = "music";
  song.SamplingRate = track.SampleRate.value_or(0);
  song.BitDepth = track.BitDepth.value_or(0);
  song.ChannelCount = track.Channels.value_or(0);
  song.Bpm = track.Bpm.value_or(0);
  song.Comment = track.Comment.value_or("");
  song.SortName = track.SortTitle.value_or("");
  song.MusicBrainzID = track.Mbid.value_or("");
  song.DisplayArtist = lists.DisplayArtist;
  song.DisplayAlbumArtist = lists.DisplayAlbumArtist;
  if (track.Isrc && !track.Isrc->empty())
    song.Isrc.push_back(*track.Isrc);
  song.Genres = itemGenres(lists.Genres);
  song.Artists = namedArtists(lists.Artists);
  song.AlbumArtists = namedArtists(lists.AlbumArtists);
  song.ReplayGain = {track.ReplayGainTrackGain, track.ReplayGainAlbumGain,
                     track.ReplayGainTrackPeak, track.ReplayGainAlbumPeak};
  return song;
}

Result<std::vector<SongRef>> songRefs(std::stop_token stop, const catalogue::Catalogue &cat,
                                      std::vector<store::Track> tracks) {
  auto entries = cat.withParents(std::move(stop), std::move(tracks));
  if (!entries)
    return fail(entries.error().Cause);
  std::vector<SongRef> out;
  out.reserve(entries->size());
  for (const auto &e : *entries)
    out.push_back(songRef(e.Track, e.AlbumTitle, e.Lists));
  return out;
}

std::expected<std::vector<store::Album>, Refusal>
albumListRows(std::stop_token stop, const catalogue::Catalogue &cat, const http::Params &p,
              const std::optional<ListCaller> &caller) {
  const auto &q = cat.queries();
  const std::string type(p.get("type"));
  if (type.empty())
    return std::unexpected(Refusal{kErrMissingParameter, "Missing required parameter: type"});
  const auto page = readAlbumListPage(p);

  Result<std::vector<store::Album>> rows = std::vector<store::Album>{};
  if (type == "newest") {
    rows = q.albums.newest(stop, {page.size, page.offset});
  } else if (type == "random") {
    rows = q.albums.random(stop, page.size);
  } else if (type == "alphabeticalByName") {
    rows = q.albums.alphabeticalByName(stop, {page.size, page.offset});
  } else if (type == "alphabeticalByArtist") {
    auto joined = q.albums.alphabeticalByArtist(stop, {page.size, page.offset});
    if (!joined) {
      rows = fail(joined.error());
    } else {
      rows->reserve(joined->size());
      for (auto &row : *joined)
        rows->push_back(std::move(row.Album));
    }
  } else if (type == "byGenre") {
    const auto genre = p.get("genre");
    if (genre.empty())
      return std::unexpected(Refusal{kErrMissingParameter, "Missing required parameter: genre"});
    rows = q.albums.byGenre(stop, std::string(genre), {page.size, page.offset});
  } else if (type == "byYear") {
    const auto from = requiredYear(p, "fromYear");
    if (!from)
      return std::unexpected(from.error());
    const auto to = requiredYear(p, "toYear");
    if (!to)
      return std::unexpected(to.error());
    rows = q.albums.byYear(stop, *from, *to, {page.size, page.offset});
  } else if (type == "starred" || type == "highest" || type == "frequent" || type == "recent") {
    using userstate::AlbumOrder;
    const auto order = type == "starred"    ? AlbumOrder::Starred
                       : type == "highest"  ? AlbumOrder::Rating
                       : type == "frequent" ? AlbumOrder::PlayCount
                                            : AlbumOrder::LastPlayed;
    if (caller && caller->DB)
      rows = userstate::Annotations(*caller->DB)
                 .albums(stop, caller->UserID, order, {page.size, page.offset});
  } else {
    return std::unexpected(Refusal{kErrGeneric, "Invalid list type: " + type});
  }
  if (!rows)
    return std::unexpected(Refusal{kErrGeneric, "Failed to list albums", rows.error()});
  return std::move(*rows);
}

std::expected<SearchResult3Container, Refusal> searchCatalogue(std::stop_token stop,
                                                               const catalogue::Catalogue &cat,
                                                               const http::Params &p,
                                                               bool albumSongCounts) {
  std::string query(p.get("query"));
  // Two double quotes are what several clients send to mean "everything";
  // like an empty query they page through the whole library.
  if (query == "\"\"")
    query.clear();
  const auto artistPage = readSearchPage(p, "artistCount", "artistOffset");
  const auto albumPage = readSearchPage(p, "albumCount", "albumOffset");
  const auto songPage = readSearchPage(p, "songCount", "songOffset");

  SearchResult3Container found;
  if (artistPage.count > 0) {
    auto artists = searchArtists(stop, cat, query, artistPage);
    if (!artists)
      return std::unexpected(Refusal{kErrGeneric, "Artist search failed", artists.error()});
    found.Artists = std::move(*artists);
  }
  if (albumPage.count > 0) {
    auto albums = searchAlbums(stop, cat, query, albumPage, albumSongCounts);
    if (!albums)
      return std::unexpected(Refusal{kErrGeneric, "Album search failed", albums.error()});
    found.Albums = std::move(*albums);
  }
  if (songPage.count > 0) {
    auto songs = searchSongs(stop, cat, query, songPage);
    if (!songs)
      return std::unexpected(Refusal{kErrGeneric, "Song search failed", songs.error()});
    found.Songs = std::move(*songs);
  }
  return found;
}

Result<std::vector<AlbumRef>> albumRefs(std::stop_token stop, const catalogue::Catalogue &cat,
                                        std::vector<store::Album> albums, bool withSongCounts) {
  auto entries = cat.withArtistNames(std::move(stop), std::move(albums),
                                     withSongCounts ? catalogue::TrackCounts::BestEffort
                                                    : catalogue::TrackCounts::Skip);
  if (!entries)
    return fail(entries.error().Cause);
  std::vector<AlbumRef> out;
  out.reserve(entries->size());
  for (const auto &e : *entries)
    out.push_back(albumRef(e.Album, e.ArtistName, e.TrackCount, e.DurationSec, e.Lists));
  return out;
}

Refusal invalidValue(std::string_view key) {
  return Refusal{kErrGeneric, std::string(kMsgInvalidValue) + std::string(key)};
}

std::expected<std::optional<bool>, Refusal> booleanParam(const http::Params &p,
                                                         std::string_view key) {
  const auto value = p.get(key);
  if (value.empty())
    return std::nullopt;
  if (http::equalsIgnoreCase(value, "true"))
    return true;
  if (http::equalsIgnoreCase(value, "false"))
    return false;
  return std::unexpected(invalidValue(key));
}

std::expected<std::vector<Uuid>, Refusal> songIDs(const http::Params &p, std::string_view key) {
  std::vector<Uuid> ids;
  const auto values = p.values(key);
  ids.reserve(values.size());
  for (const auto &text : values) {
    auto id = parseUUID(text);
    if (!id)
      return std::unexpected(Refusal{kErrNotFound, std::string(kMsgSongNotFound)});
    ids.push_back(*id);
  }
  return ids;
}

std::expected<Uuid, http::Response> requiredID(const http::Request &req,
                                               std::string_view notFound) {
  const auto p = params(req); // owns the text the view below looks at
  const auto text = p->get("id");
  if (text.empty())
    return std::unexpected(WriteFail(req, kErrMissingParameter, kMsgMissingID));
  const auto id = parseUUID(text);
  if (!id)
    return std::unexpected(WriteFail(req, kErrNotFound, notFound));
  return *id;
}

} // namespace tamberlo::subsonic
