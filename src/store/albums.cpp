#include "store/decode.h"
#include "store/store.h"

namespace tamberlo::store {

namespace {

using detail::many;
using detail::one;

constexpr std::string_view kAlbumByID = R"sql(-- name: AlbumByID :one
SELECT id, title, sort_title, artist_id, release_date, mbid, cover_art_path, created_at, updated_at FROM albums
WHERE id = $1
)sql";

constexpr std::string_view kAlbumByArtistAndTitle = R"sql(-- name: AlbumByArtistAndTitle :one
SELECT id, title, sort_title, artist_id, release_date, mbid, cover_art_path, created_at, updated_at FROM albums
WHERE artist_id = $1 AND title = $2
LIMIT 1
)sql";

constexpr std::string_view kAlbumsByIDs = R"sql(-- name: AlbumsByIDs :many
SELECT id, title, sort_title, artist_id, release_date, mbid, cover_art_path, created_at, updated_at FROM albums
WHERE id = ANY($1::uuid[])
ORDER BY id
)sql";

constexpr std::string_view kAlbumsByArtist = R"sql(-- name: AlbumsByArtist :many
SELECT id, title, sort_title, artist_id, release_date, mbid, cover_art_path, created_at, updated_at FROM albums
WHERE artist_id = $1
ORDER BY release_date NULLS LAST, sort_title
)sql";

constexpr std::string_view kAlbumsAlphabeticalByName = R"sql(-- name: AlbumsAlphabeticalByName :many
SELECT id, title, sort_title, artist_id, release_date, mbid, cover_art_path, created_at, updated_at FROM albums
ORDER BY sort_title, id
LIMIT $1 OFFSET $2
)sql";

constexpr std::string_view kAlbumsAlphabeticalByArtist =
    R"sql(-- name: AlbumsAlphabeticalByArtist :many
SELECT albums.id, albums.title, albums.sort_title, albums.artist_id, albums.release_date, albums.mbid, albums.cover_art_path, albums.created_at, albums.updated_at, artists.sort_name AS artist_sort_name
FROM albums
JOIN artists ON artists.id = albums.artist_id
ORDER BY artists.sort_name, albums.sort_title, albums.id
LIMIT $1 OFFSET $2
)sql";

constexpr std::string_view kAlbumsNewest = R"sql(-- name: AlbumsNewest :many
SELECT id, title, sort_title, artist_id, release_date, mbid, cover_art_path, created_at, updated_at FROM albums
ORDER BY created_at DESC, id DESC
LIMIT $1 OFFSET $2
)sql";

constexpr std::string_view kAlbumsRandom = R"sql(-- name: AlbumsRandom :many
SELECT id, title, sort_title, artist_id, release_date, mbid, cover_art_path, created_at, updated_at FROM albums
ORDER BY random()
LIMIT $1
)sql";

constexpr std::string_view kAlbumsByGenre = R"sql(-- name: AlbumsByGenre :many
SELECT DISTINCT ON (albums.id) albums.id, albums.title, albums.sort_title, albums.artist_id, albums.release_date, albums.mbid, albums.cover_art_path, albums.created_at, albums.updated_at
FROM albums
JOIN tracks ON tracks.album_id = albums.id
WHERE tracks.genre = $1
ORDER BY albums.id, albums.sort_title
LIMIT $2 OFFSET $3
)sql";

constexpr std::string_view kAlbumsByYear = R"sql(-- name: AlbumsByYear :many
SELECT id, title, sort_title, artist_id, release_date, mbid, cover_art_path, created_at, updated_at FROM albums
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
SELECT id, title, sort_title, artist_id, release_date, mbid, cover_art_path, created_at, updated_at FROM albums
WHERE title ILIKE '%' || $1 || '%'
ORDER BY sort_title, id
LIMIT $2 OFFSET $3
)sql";

constexpr std::string_view kCountAlbumsMatching = R"sql(-- name: CountAlbumsMatching :one
SELECT count(*) FROM albums
WHERE title ILIKE '%' || $1::text || '%'
)sql";

constexpr std::string_view kCountAlbumsByArtists = R"sql(-- name: CountAlbumsByArtists :many
SELECT artist_id, count(*) FROM albums
WHERE artist_id = ANY($1::uuid[])
GROUP BY artist_id
ORDER BY artist_id
)sql";

constexpr std::string_view kUpsertAlbum = R"sql(-- name: UpsertAlbum :one
INSERT INTO albums (title, sort_title, artist_id, release_date, mbid, cover_art_path)
VALUES ($1, $2, $3, $4, $5, $6)
ON CONFLICT (mbid) WHERE mbid IS NOT NULL DO UPDATE
SET title = EXCLUDED.title,
    sort_title = EXCLUDED.sort_title,
    artist_id = EXCLUDED.artist_id,
    release_date = EXCLUDED.release_date,
    cover_art_path = EXCLUDED.cover_art_path,
    updated_at = now()
RETURNING id, title, sort_title, artist_id, release_date, mbid, cover_art_path, created_at, updated_at
)sql";

} // namespace

Status detail::scanRow(const db::Rows &r, int i, int first, Album &a) {
  return scanColumns(r, i, first, a.ID, a.Title, a.SortTitle, a.ArtistID, a.ReleaseDate, a.Mbid,
                     a.CoverArtPath, a.CreatedAt, a.UpdatedAt);
}

Status detail::scanRow(const db::Rows &r, int i, int first, AlbumWithArtistSort &a) {
  if (auto st = scanRow(r, i, first, a.Album); !st)
    return st;
  return scanColumns(r, i, first + 9, a.ArtistSortName);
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
  return many<Album>(*db_, std::move(stop), kSearchAlbums, {term, page.Limit, page.Offset});
}

Result<std::int64_t> Albums::countMatching(std::stop_token stop, std::string_view term) const {
  return one<std::int64_t>(*db_, std::move(stop), kCountAlbumsMatching, {term});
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

Result<Album> Albums::upsert(std::stop_token stop, const AlbumFields &fields) const {
  return one<Album>(*db_, std::move(stop), kUpsertAlbum,
                    {fields.Title, fields.SortTitle, fields.ArtistID,
                     detail::dateArg(fields.ReleaseDate), fields.Mbid, fields.CoverArtPath});
}

} // namespace tamberlo::store
