#include "store/decode.h"
#include "store/store.h"

namespace tamberlo::store {

namespace {

using detail::many;
using detail::one;

constexpr std::string_view kAlbumByID = R"sql(-- name: AlbumByID :one
SELECT id, title, sort_title, artist_id, release_date, mbid, cover_art_path, created_at, updated_at, artist_display, compilation, original_date, release_types, record_labels, release_group_mbid, scanner_version, has_cover, release_date_precision, original_date_precision FROM albums
WHERE id = $1
)sql";

constexpr std::string_view kAlbumByArtistAndTitle = R"sql(-- name: AlbumByArtistAndTitle :one
SELECT id, title, sort_title, artist_id, release_date, mbid, cover_art_path, created_at, updated_at, artist_display, compilation, original_date, release_types, record_labels, release_group_mbid, scanner_version, has_cover, release_date_precision, original_date_precision FROM albums
WHERE artist_id = $1 AND title = $2
LIMIT 1
)sql";

constexpr std::string_view kAlbumsByIDs = R"sql(-- name: AlbumsByIDs :many
SELECT id, title, sort_title, artist_id, release_date, mbid, cover_art_path, created_at, updated_at, artist_display, compilation, original_date, release_types, record_labels, release_group_mbid, scanner_version, has_cover, release_date_precision, original_date_precision FROM albums
WHERE id = ANY($1::uuid[])
ORDER BY id
)sql";

constexpr std::string_view kAlbumsByArtist = R"sql(-- name: AlbumsByArtist :many
SELECT id, title, sort_title, artist_id, release_date, mbid, cover_art_path, created_at, updated_at, artist_display, compilation, original_date, release_types, record_labels, release_group_mbid, scanner_version, has_cover, release_date_precision, original_date_precision FROM albums
WHERE artist_id = $1
ORDER BY release_date NULLS LAST, sort_title
)sql";

constexpr std::string_view kAlbumsAlphabeticalByName = R"sql(-- name: AlbumsAlphabeticalByName :many
SELECT id, title, sort_title, artist_id, release_date, mbid, cover_art_path, created_at, updated_at, artist_display, compilation, original_date, release_types, record_labels, release_group_mbid, scanner_version, has_cover, release_date_precision, original_date_precision FROM albums
ORDER BY sort_title, id
LIMIT $1 OFFSET $2
)sql";

constexpr std::string_view kAlbumsAlphabeticalByArtist =
    R"sql(-- name: AlbumsAlphabeticalByArtist :many
SELECT albums.id, albums.title, albums.sort_title, albums.artist_id, albums.release_date, albums.mbid, albums.cover_art_path, albums.created_at, albums.updated_at, albums.artist_display, albums.compilation, albums.original_date, albums.release_types, albums.record_labels, albums.release_group_mbid, albums.scanner_version, albums.has_cover, albums.release_date_precision, albums.original_date_precision, artists.sort_name AS artist_sort_name
FROM albums
JOIN artists ON artists.id = albums.artist_id
ORDER BY artists.sort_name, albums.sort_title, albums.id
LIMIT $1 OFFSET $2
)sql";

constexpr std::string_view kAlbumsNewest = R"sql(-- name: AlbumsNewest :many
SELECT id, title, sort_title, artist_id, release_date, mbid, cover_art_path, created_at, updated_at, artist_display, compilation, original_date, release_types, record_labels, release_group_mbid, scanner_version, has_cover, release_date_precision, original_date_precision FROM albums
ORDER BY created_at DESC, id DESC
LIMIT $1 OFFSET $2
)sql";

constexpr std::string_view kAlbumsRandom = R"sql(-- name: AlbumsRandom :many
SELECT id, title, sort_title, artist_id, release_date, mbid, cover_art_path, created_at, updated_at, artist_display, compilation, original_date, release_types, record_labels, release_group_mbid, scanner_version, has_cover, release_date_precision, original_date_precision FROM albums
ORDER BY random()
LIMIT $1
)sql";

constexpr std::string_view kAlbumsByGenre = R"sql(-- name: AlbumsByGenre :many
SELECT DISTINCT ON (albums.id) albums.id, albums.title, albums.sort_title, albums.artist_id, albums.release_date, albums.mbid, albums.cover_art_path, albums.created_at, albums.updated_at, albums.artist_display, albums.compilation, albums.original_date, albums.release_types, albums.record_labels, albums.release_group_mbid, albums.scanner_version, albums.has_cover, albums.release_date_precision, albums.original_date_precision
FROM albums
JOIN tracks ON tracks.album_id = albums.id
JOIN track_genres l ON l.track_id = tracks.id
JOIN genres g ON g.id = l.genre_id
WHERE g.name = $1
ORDER BY albums.id, albums.sort_title
LIMIT $2 OFFSET $3
)sql";

constexpr std::string_view kAlbumsByYear = R"sql(-- name: AlbumsByYear :many
SELECT id, title, sort_title, artist_id, release_date, mbid, cover_art_path, created_at, updated_at, artist_display, compilation, original_date, release_types, record_labels, release_group_mbid, scanner_version, has_cover, release_date_precision, original_date_precision FROM albums
WHERE extract(year FROM release_date) BETWEEN SYMMETRIC $1::int AND $2::int
ORDER BY CASE WHEN $1::int > $2::int THEN -extract(year FROM release_date) ELSE extract(year FROM release_date) END,
         sort_title, id
LIMIT $3 OFFSET $4
)sql";

// Only the branch asked for runs: each subquery is evaluated when first needed.
constexpr std::string_view kCountAlbumSet = R"sql(-- name: CountAlbumSet :one
SELECT CASE $1::int
  WHEN 0 THEN (SELECT count(*) FROM albums)
  WHEN 1 THEN (SELECT count(*) FROM albums WHERE release_date IS NOT NULL)
  WHEN 2 THEN (SELECT count(*) FROM album_annotations
               WHERE user_id = $2 AND starred_at IS NOT NULL)
  WHEN 3 THEN (SELECT count(*) FROM album_annotations WHERE user_id = $2 AND rating > 0)
  -- played albums, whether by count or by time
  ELSE (SELECT count(DISTINCT album_id) FROM track_annotations
        WHERE user_id = $2 AND play_count > 0)
END
)sql";

constexpr std::string_view kSearchAlbums = R"sql(-- name: SearchAlbums :many
SELECT id, title, sort_title, artist_id, release_date, mbid, cover_art_path, created_at, updated_at, artist_display, compilation, original_date, release_types, record_labels, release_group_mbid, scanner_version, has_cover, release_date_precision, original_date_precision FROM albums
WHERE title ILIKE '%' || $1 || '%'
ORDER BY sort_title, id
LIMIT $2 OFFSET $3
)sql";

constexpr std::string_view kCountAlbumsMatching = R"sql(-- name: CountAlbumsMatching :one
SELECT count(*) FROM albums
WHERE title ILIKE '%' || $1::text || '%'
)sql";

// Every word of the search in the album's title or album artist, best
// answers first.
constexpr std::string_view kMatchAlbums = "-- name: MatchAlbums :many\n" RANKED_SEARCH(
    "id, title, sort_title, artist_id, release_date, mbid, cover_art_path, created_at, updated_at, "
    "artist_display, compilation, original_date, release_types, record_labels, release_group_mbid, "
    "scanner_version, has_cover, release_date_precision, original_date_precision",
    "albums", "search_name", "sort_title");

constexpr std::string_view kCountAlbumsMatchingWords = R"sql(-- name: CountAlbumsMatchingWords :one
SELECT count(*) FROM albums
)sql" SEARCH_TEXT_MATCHES;

constexpr std::string_view kCountAlbumsByArtists = R"sql(-- name: CountAlbumsByArtists :many
SELECT artist_id, count(*) FROM albums
WHERE artist_id = ANY($1::uuid[])
GROUP BY artist_id
ORDER BY artist_id
)sql";

// Keyed as the scanner finds albums: by artist and exact title. Scans are
// serialised, so the look-up and the insert cannot race with another scan's.
// The artist list ($14) replaces the stored one position by position.
constexpr std::string_view kUpsertAlbum = R"sql(-- name: UpsertAlbum :one
WITH found AS (
  SELECT id FROM albums WHERE artist_id = $3 AND title = $1 ORDER BY created_at, id LIMIT 1
), updated AS (
  UPDATE albums
  SET sort_title = $2, release_date = $4, mbid = $5, cover_art_path = $6, artist_display = $7,
      compilation = $8, original_date = $9, release_types = $10, record_labels = $11,
      release_group_mbid = $12, scanner_version = $13, release_date_precision = $15,
      original_date_precision = $16, updated_at = now()
  FROM found WHERE albums.id = found.id
  RETURNING albums.id, albums.title, albums.sort_title, albums.artist_id, albums.release_date, albums.mbid, albums.cover_art_path, albums.created_at, albums.updated_at, albums.artist_display, albums.compilation, albums.original_date, albums.release_types, albums.record_labels, albums.release_group_mbid, albums.scanner_version, albums.has_cover, albums.release_date_precision, albums.original_date_precision
), inserted AS (
  INSERT INTO albums (title, sort_title, artist_id, release_date, mbid, cover_art_path,
                      artist_display, compilation, original_date, release_types, record_labels,
                      release_group_mbid, scanner_version, release_date_precision,
                      original_date_precision)
  SELECT $1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $15, $16
  WHERE NOT EXISTS (SELECT 1 FROM found)
  RETURNING id, title, sort_title, artist_id, release_date, mbid, cover_art_path, created_at, updated_at, artist_display, compilation, original_date, release_types, record_labels, release_group_mbid, scanner_version, has_cover, release_date_precision, original_date_precision
), album AS (
  SELECT * FROM updated UNION ALL SELECT * FROM inserted
), wanted AS (
  SELECT album.id AS album_id, l.artist_id, (l.n - 1)::int AS position
  FROM album, unnest($14::uuid[]) WITH ORDINALITY AS l(artist_id, n)
), dropped AS (
  DELETE FROM album_artists USING album
  WHERE album_artists.album_id = album.id AND album_artists.position >= cardinality($14::uuid[])
), linked AS (
  INSERT INTO album_artists (album_id, artist_id, position)
  SELECT album_id, artist_id, position FROM wanted
  ON CONFLICT (album_id, position) DO UPDATE SET artist_id = EXCLUDED.artist_id
)
SELECT * FROM album
)sql";

// UpsertAlbum for an album the caller has just looked for and not found:
// the first scan meets every album this way, and a plain insert plans and
// runs in a fraction of the upsert's time.
constexpr std::string_view kInsertAlbum = R"sql(-- name: InsertAlbum :one
WITH album AS (
  INSERT INTO albums (title, sort_title, artist_id, release_date, mbid, cover_art_path,
                      artist_display, compilation, original_date, release_types, record_labels,
                      release_group_mbid, scanner_version, release_date_precision,
                      original_date_precision)
  VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $15, $16)
  RETURNING id
), linked AS (
  INSERT INTO album_artists (album_id, artist_id, position)
  SELECT album.id, l.artist_id, (l.n - 1)::int
  FROM album, unnest($14::uuid[]) WITH ORDINALITY AS l(artist_id, n)
)
SELECT id FROM album
)sql";

constexpr std::string_view kAlbumKeys = R"sql(-- name: AlbumKeys :many
SELECT id, artist_id, title, scanner_version FROM albums ORDER BY created_at, id
)sql";

// The first track's file in the order of an album's listing, the path
// deciding between tracks of the same numbers.
constexpr std::string_view kAlbumPictureSources = R"sql(-- name: AlbumPictureSources :many
SELECT album_id,
       (array_agg(file_path ORDER BY disc_number NULLS LAST, track_number NULLS LAST, file_path))[1],
       bool_or(has_picture)
FROM tracks
WHERE album_id = ANY($1::uuid[])
GROUP BY album_id
ORDER BY album_id
)sql";

// Only the albums whose answer changes are written; no sidecar is "".
constexpr std::string_view kSetAlbumCovers = R"sql(-- name: SetAlbumCovers :exec
UPDATE albums SET cover_art_path = nullif(c.path, ''), has_cover = c.has_cover, updated_at = now()
FROM unnest($1::uuid[], $2::text[], $3::boolean[]) AS c(id, path, has_cover)
WHERE albums.id = c.id
  AND (albums.cover_art_path IS DISTINCT FROM nullif(c.path, '') OR albums.has_cover <> c.has_cover)
)sql";

constexpr std::string_view kAlbumArtistLists = R"sql(-- name: AlbumArtistLists :many
SELECT l.album_id, l.position, l.artist_id, a.name
FROM album_artists l JOIN artists a ON a.id = l.artist_id
WHERE l.album_id = ANY($1::uuid[])
ORDER BY l.album_id, l.position
)sql";

// Each genre once per album, by name; position is its place in that order.
constexpr std::string_view kAlbumGenreLists = R"sql(-- name: AlbumGenreLists :many
SELECT album_id, (row_number() OVER (PARTITION BY album_id ORDER BY name) - 1)::int, genre_id, name
FROM (
  SELECT DISTINCT t.album_id, g.id AS genre_id, g.name
  FROM tracks t
  JOIN track_genres l ON l.track_id = t.id
  JOIN genres g ON g.id = l.genre_id
  WHERE t.album_id = ANY($1::uuid[])
) d
ORDER BY album_id, name
)sql";

} // namespace

Status detail::scanRow(const db::Rows &r, int i, int first, Album &a) {
  auto st =
      scanColumns(r, i, first, a.ID, a.Title, a.SortTitle, a.ArtistID, a.ReleaseDate, a.Mbid,
                  a.CoverArtPath, a.CreatedAt, a.UpdatedAt, a.ArtistDisplay, a.Compilation,
                  a.OriginalDate, a.ReleaseTypes, a.RecordLabels, a.ReleaseGroupMbid,
                  a.ScannerVersion, a.HasCover, a.ReleaseDatePrecision, a.OriginalDatePrecision);
  if (a.CoverArtPath)
    a.CoverArtPath = pathFromStored(*a.CoverArtPath);
  return st;
}

Status detail::scanRow(const db::Rows &r, int i, int first, AlbumPictureSource &a) {
  auto st = scanColumns(r, i, first, a.ID, a.FirstFile, a.AnyEmbedded);
  a.FirstFile = pathFromStored(a.FirstFile);
  return st;
}

Status detail::scanRow(const db::Rows &r, int i, int first, AlbumKey &a) {
  return scanColumns(r, i, first, a.ID, a.ArtistID, a.Title, a.ScannerVersion);
}

Status detail::scanRow(const db::Rows &r, int i, int first, AlbumWithArtistSort &a) {
  if (auto st = scanRow(r, i, first, a.Album); !st)
    return st;
  return scanColumns(r, i, first + detail::kAlbumColumns, a.ArtistSortName);
}

Result<Album> Albums::byID(std::stop_token stop, const Uuid &id) const {
  return one<Album>(*db_, std::move(stop), kAlbumByID, {id});
}

Result<Album> Albums::byArtistAndTitle(std::stop_token stop, const Uuid &artistID,
                                       std::string_view title) const {
  return one<Album>(*db_, std::move(stop), kAlbumByArtistAndTitle, {artistID, title});
}

Result<std::vector<Album>> Albums::byIDs(std::stop_token stop, std::span<const Uuid> ids) const {
  if (ids.empty())
    return std::vector<Album>{};
  return many<Album>(*db_, std::move(stop), kAlbumsByIDs, {detail::encodeUuidArray(ids)});
}

Result<std::vector<Album>> Albums::byArtist(std::stop_token stop, const Uuid &artistID) const {
  return many<Album>(*db_, std::move(stop), kAlbumsByArtist, {artistID});
}

Result<std::vector<Album>> Albums::alphabeticalByName(std::stop_token stop, Page page) const {
  return many<Album>(*db_, std::move(stop), kAlbumsAlphabeticalByName, {page.Limit, page.Offset});
}

Result<std::vector<AlbumWithArtistSort>> Albums::alphabeticalByArtist(std::stop_token stop,
                                                                      Page page) const {
  return many<AlbumWithArtistSort>(*db_, std::move(stop), kAlbumsAlphabeticalByArtist,
                                   {page.Limit, page.Offset});
}

Result<std::vector<Album>> Albums::newest(std::stop_token stop, Page page) const {
  return many<Album>(*db_, std::move(stop), kAlbumsNewest, {page.Limit, page.Offset});
}

Result<std::vector<Album>> Albums::random(std::stop_token stop, std::int32_t limit) const {
  return many<Album>(*db_, std::move(stop), kAlbumsRandom, {limit});
}

Result<std::vector<Album>>
Albums::byGenre(std::stop_token stop, const std::optional<std::string> &genre, Page page) const {
  return many<Album>(*db_, std::move(stop), kAlbumsByGenre, {genre, page.Limit, page.Offset});
}

Result<std::vector<Album>> Albums::byYear(std::stop_token stop, std::int32_t fromYear,
                                          std::int32_t toYear, Page page) const {
  return many<Album>(*db_, std::move(stop), kAlbumsByYear,
                     {fromYear, toYear, page.Limit, page.Offset});
}

Result<std::vector<Album>> Albums::search(std::stop_token stop, const Term &term, Page page) const {
  return many<Album>(*db_, std::move(stop), everything(term) ? kSearchAlbums : kMatchAlbums,
                     {term, page.Limit, page.Offset});
}

Result<std::int64_t> Albums::countMatching(std::stop_token stop, std::string_view term) const {
  return one<std::int64_t>(*db_, std::move(stop),
                           term.empty() ? kCountAlbumsMatching : kCountAlbumsMatchingWords, {term});
}

Result<std::int64_t> Albums::count(std::stop_token stop, Set set, const Uuid &userID) const {
  return one<std::int64_t>(*db_, std::move(stop), kCountAlbumSet,
                           {static_cast<std::int32_t>(set), userID});
}

Result<std::vector<IDCount>> Albums::countByArtists(std::stop_token stop,
                                                    std::span<const Uuid> artistIDs) const {
  if (artistIDs.empty())
    return std::vector<IDCount>{};
  return many<IDCount>(*db_, std::move(stop), kCountAlbumsByArtists,
                       {detail::encodeUuidArray(artistIDs)});
}

namespace {

db::Args albumArgs(const AlbumFields &fields) {
  const std::vector<Uuid> alone{fields.ArtistID};
  const auto &artists = fields.ArtistIDs.empty() ? alone : fields.ArtistIDs;
  return {fields.Title,
          fields.SortTitle,
          fields.ArtistID,
          detail::dateArg(fields.ReleaseDate),
          fields.Mbid,
          fields.CoverArtPath ? std::optional(storedPath(*fields.CoverArtPath)) : std::nullopt,
          fields.ArtistDisplay,
          fields.Compilation,
          detail::dateArg(fields.OriginalDate),
          detail::encodeTextArray(fields.ReleaseTypes),
          detail::encodeTextArray(fields.RecordLabels),
          fields.ReleaseGroupMbid,
          fields.ScannerVersion,
          detail::encodeUuidArray(artists),
          detail::precisionArg(fields.ReleaseDatePrecision),
          detail::precisionArg(fields.OriginalDatePrecision)};
}

} // namespace

Result<Album> Albums::upsert(std::stop_token stop, const AlbumFields &fields) const {
  return one<Album>(*db_, std::move(stop), kUpsertAlbum, albumArgs(fields));
}

Result<std::vector<AlbumKey>> Albums::keys(std::stop_token stop) const {
  return many<AlbumKey>(*db_, std::move(stop), kAlbumKeys, {});
}

Result<Uuid> Albums::insert(std::stop_token stop, const AlbumFields &fields) const {
  return one<Uuid>(*db_, std::move(stop), kInsertAlbum, albumArgs(fields));
}

Result<std::vector<AlbumPictureSource>>
Albums::pictureSources(std::stop_token stop, std::span<const Uuid> albumIDs) const {
  if (albumIDs.empty())
    return std::vector<AlbumPictureSource>{};
  return many<AlbumPictureSource>(*db_, std::move(stop), kAlbumPictureSources,
                                  {detail::encodeUuidArray(albumIDs)});
}

Status Albums::setCovers(std::stop_token stop, std::span<const AlbumCover> covers) const {
  if (covers.empty())
    return {};
  std::vector<Uuid> ids;
  std::vector<std::string> paths;
  std::string flags = "{";
  for (const auto &cover : covers) {
    ids.push_back(cover.ID);
    paths.push_back(storedPath(cover.SidecarPath.value_or("")));
    flags += flags.size() > 1 ? "," : "";
    flags += cover.HasCover ? 't' : 'f';
  }
  flags += '}';
  return detail::exec(
      *db_, std::move(stop), kSetAlbumCovers,
      {detail::encodeUuidArray(ids), detail::encodeTextArray(paths), std::move(flags)});
}

Result<std::vector<ListEntry>> Albums::artistLists(std::stop_token stop,
                                                   std::span<const Uuid> albumIDs) const {
  if (albumIDs.empty())
    return std::vector<ListEntry>{};
  return many<ListEntry>(*db_, std::move(stop), kAlbumArtistLists,
                         {detail::encodeUuidArray(albumIDs)});
}

Result<std::vector<ListEntry>> Albums::genreLists(std::stop_token stop,
                                                  std::span<const Uuid> albumIDs) const {
  if (albumIDs.empty())
    return std::vector<ListEntry>{};
  return many<ListEntry>(*db_, std::move(stop), kAlbumGenreLists,
                         {detail::encodeUuidArray(albumIDs)});
}

} // namespace tamberlo::store
