#include "store/decode.h"
#include "store/store.h"

namespace tamberlo::store {

namespace {

using detail::many;
using detail::one;

constexpr std::string_view kArtistByID = R"sql(-- name: ArtistByID :one
SELECT id, name, sort_name, mbid, created_at, updated_at, has_image FROM artists
WHERE id = $1
)sql";

constexpr std::string_view kArtistByName = R"sql(-- name: ArtistByName :one
SELECT id, name, sort_name, mbid, created_at, updated_at, has_image FROM artists
WHERE name = $1
LIMIT 1
)sql";

constexpr std::string_view kArtistsByIDs = R"sql(-- name: ArtistsByIDs :many
SELECT id, name, sort_name, mbid, created_at, updated_at, has_image FROM artists
WHERE id = ANY($1::uuid[])
ORDER BY id
)sql";

constexpr std::string_view kAllArtists = R"sql(-- name: AllArtists :many
SELECT id, name, sort_name, mbid, created_at, updated_at, has_image FROM artists
ORDER BY sort_name
)sql";

// Artist lists hold the artists of at least one album (as its album
// artist: "has_albums", kept by triggers on albums), by sort name and
// identifier, the order of the index "artists_listed"; an artist only
// credited on tracks is reached through its songs.
constexpr std::string_view kArtistsWithAlbumCounts = R"sql(-- name: ArtistsWithAlbumCounts :many
SELECT artists.id, artists.name, artists.sort_name, artists.mbid, artists.created_at, artists.updated_at,
       artists.has_image, counts.album_count
FROM artists
JOIN (SELECT artist_id, count(*) AS album_count FROM albums GROUP BY artist_id) AS counts
  ON counts.artist_id = artists.id
ORDER BY artists.sort_name, artists.id
)sql";

constexpr std::string_view kArtistsAlphabetical = R"sql(-- name: ArtistsAlphabetical :many
SELECT id, name, sort_name, mbid, created_at, updated_at, has_image FROM artists
WHERE has_albums
ORDER BY sort_name, id
LIMIT $1 OFFSET $2
)sql";

constexpr std::string_view kArtistsNewest = R"sql(-- name: ArtistsNewest :many
SELECT id, name, sort_name, mbid, created_at, updated_at, has_image FROM artists
WHERE has_albums
ORDER BY created_at DESC, id DESC
LIMIT $1 OFFSET $2
)sql";

// A page near the start of a list is read straight along its index. Further
// on the planner would rather read and sort the whole table (it weighs the
// walk's reads of the table above a sort, which in the names' collation
// costs far more than it thinks): there the page's identifiers come from a
// walk along the index alone, then their rows.
constexpr std::int32_t kFarPage = 1000;

constexpr std::string_view kArtistsAlphabeticalFar =
    R"sql(-- name: ArtistsAlphabeticalFar :many
SELECT a.id, a.name, a.sort_name, a.mbid, a.created_at, a.updated_at, a.has_image
FROM unnest(ARRAY(SELECT id FROM artists WHERE has_albums ORDER BY sort_name, id
                  LIMIT $1 OFFSET $2)) WITH ORDINALITY AS page (id, place)
JOIN artists a ON a.id = page.id
ORDER BY page.place
)sql";

constexpr std::string_view kArtistsNewestFar = R"sql(-- name: ArtistsNewestFar :many
SELECT a.id, a.name, a.sort_name, a.mbid, a.created_at, a.updated_at, a.has_image
FROM unnest(ARRAY(SELECT id FROM artists WHERE has_albums ORDER BY created_at DESC, id DESC
                  LIMIT $1 OFFSET $2)) WITH ORDINALITY AS page (id, place)
JOIN artists a ON a.id = page.id
ORDER BY page.place
)sql";

constexpr std::string_view kSearchArtists = R"sql(-- name: SearchArtists :many
SELECT id, name, sort_name, mbid, created_at, updated_at, has_image FROM artists
WHERE name ILIKE '%' || $1 || '%'
ORDER BY sort_name, id
LIMIT $2 OFFSET $3
)sql";

// Every word of the search in the folded name, best answers first.
constexpr std::string_view kMatchArtists = "-- name: MatchArtists :many\n" RANKED_SEARCH(
    "id, name, sort_name, mbid, created_at, updated_at, has_image", "artists", "search_text",
    "sort_name");

constexpr std::string_view kCountArtistsMatchingWords =
    R"sql(-- name: CountArtistsMatchingWords :one
SELECT count(*) FROM artists
)sql" SEARCH_TEXT_MATCHES;

constexpr std::string_view kCountArtists = R"sql(-- name: CountArtists :one
SELECT count(*) FROM artists
)sql";

constexpr std::string_view kCountAlbumArtists = R"sql(-- name: CountAlbumArtists :one
SELECT count(*) FROM artists WHERE has_albums
)sql";

constexpr std::string_view kCountArtistsMatching = R"sql(-- name: CountArtistsMatching :one
SELECT count(*) FROM artists
WHERE name ILIKE '%' || $1::text || '%'
)sql";

// Scans are serialised, so the look-up and the insert cannot race with
// another scan's.
constexpr std::string_view kUpsertArtist = R"sql(-- name: UpsertArtist :one
WITH found AS (
  SELECT id FROM artists WHERE name = $1 ORDER BY created_at, id LIMIT 1
), updated AS (
  UPDATE artists SET sort_name = $2, mbid = coalesce($3, artists.mbid), updated_at = now()
  FROM found WHERE artists.id = found.id
  RETURNING artists.id, artists.name, artists.sort_name, artists.mbid, artists.created_at, artists.updated_at, artists.has_image
), inserted AS (
  INSERT INTO artists (name, sort_name, mbid)
  SELECT $1, $2, $3 WHERE NOT EXISTS (SELECT 1 FROM found)
  RETURNING id, name, sort_name, mbid, created_at, updated_at, has_image
)
SELECT * FROM updated UNION ALL SELECT * FROM inserted
)sql";

// UpsertArtist for a name the caller has just looked for and not found, as a
// first scan meets every artist: a plain insert costs a fraction of it.
constexpr std::string_view kInsertArtist = R"sql(-- name: InsertArtist :one
INSERT INTO artists (name, sort_name, mbid) VALUES ($1, $2, $3)
RETURNING id, name, sort_name, mbid, created_at, updated_at, has_image
)sql";

constexpr std::string_view kArtistKeys = R"sql(-- name: ArtistKeys :many
SELECT id, name FROM artists ORDER BY created_at, id
)sql";

// Only the artists whose answer changes are written.
constexpr std::string_view kSetArtistImages = R"sql(-- name: SetArtistImages :exec
UPDATE artists SET has_image = c.has_image, updated_at = now()
FROM unnest($1::uuid[], $2::boolean[]) AS c(id, has_image)
WHERE artists.id = c.id AND artists.has_image <> c.has_image
)sql";

} // namespace

Status detail::scanRow(const db::Rows &r, int i, int first, ArtistKey &a) {
  return scanColumns(r, i, first, a.ID, a.Name);
}

Status detail::scanRow(const db::Rows &r, int i, int first, Artist &a) {
  return scanColumns(r, i, first, a.ID, a.Name, a.SortName, a.Mbid, a.CreatedAt, a.UpdatedAt,
                     a.HasImage);
}

Status detail::scanRow(const db::Rows &r, int i, int first, ArtistWithAlbumCount &a) {
  if (auto st = scanRow(r, i, first, a.Artist); !st)
    return st;
  return scanColumns(r, i, first + 7, a.AlbumCount);
}

Result<Artist> Artists::byID(std::stop_token stop, const Uuid &id) const {
  return one<Artist>(*db_, std::move(stop), kArtistByID, {id});
}

Result<Artist> Artists::byName(std::stop_token stop, std::string_view name) const {
  return one<Artist>(*db_, std::move(stop), kArtistByName, {name});
}

Result<std::vector<Artist>> Artists::byIDs(std::stop_token stop, std::span<const Uuid> ids) const {
  if (ids.empty())
    return std::vector<Artist>{};
  return many<Artist>(*db_, std::move(stop), kArtistsByIDs, {detail::encodeUuidArray(ids)});
}

Result<std::vector<Artist>> Artists::all(std::stop_token stop) const {
  return many<Artist>(*db_, std::move(stop), kAllArtists, {});
}

Result<std::vector<ArtistWithAlbumCount>> Artists::withAlbumCounts(std::stop_token stop) const {
  return many<ArtistWithAlbumCount>(*db_, std::move(stop), kArtistsWithAlbumCounts, {});
}

Result<std::vector<Artist>> Artists::alphabetical(std::stop_token stop, Page page) const {
  return many<Artist>(*db_, std::move(stop),
                      page.Offset < kFarPage ? kArtistsAlphabetical : kArtistsAlphabeticalFar,
                      {page.Limit, page.Offset});
}

Result<std::vector<Artist>> Artists::newest(std::stop_token stop, Page page) const {
  return many<Artist>(*db_, std::move(stop),
                      page.Offset < kFarPage ? kArtistsNewest : kArtistsNewestFar,
                      {page.Limit, page.Offset});
}

Result<std::vector<Artist>> Artists::search(std::stop_token stop, const Term &term,
                                            Page page) const {
  return many<Artist>(*db_, std::move(stop), everything(term) ? kSearchArtists : kMatchArtists,
                      {term, page.Limit, page.Offset});
}

Result<std::int64_t> Artists::count(std::stop_token stop) const {
  return one<std::int64_t>(*db_, std::move(stop), kCountArtists, {});
}

Result<std::int64_t> Artists::countWithAlbums(std::stop_token stop) const {
  return one<std::int64_t>(*db_, std::move(stop), kCountAlbumArtists, {});
}

Result<std::int64_t> Artists::countMatching(std::stop_token stop, std::string_view term) const {
  return one<std::int64_t>(*db_, std::move(stop),
                           term.empty() ? kCountArtistsMatching : kCountArtistsMatchingWords,
                           {term});
}

Result<Artist> Artists::upsert(std::stop_token stop, const ArtistFields &fields) const {
  return one<Artist>(*db_, std::move(stop), kUpsertArtist,
                     {fields.Name, fields.SortName, fields.Mbid});
}

Result<std::vector<ArtistKey>> Artists::keys(std::stop_token stop) const {
  return many<ArtistKey>(*db_, std::move(stop), kArtistKeys, {});
}

Status Artists::setImages(std::stop_token stop, std::span<const ArtistImage> images) const {
  if (images.empty())
    return {};
  std::vector<Uuid> ids;
  ids.reserve(images.size());
  std::string flags = "{";
  for (const auto &image : images) {
    ids.push_back(image.ID);
    flags += flags.size() > 1 ? "," : "";
    flags += image.HasImage ? 't' : 'f';
  }
  flags += '}';
  return detail::exec(*db_, std::move(stop), kSetArtistImages,
                      {detail::encodeUuidArray(ids), std::move(flags)});
}

Result<Artist> Artists::insert(std::stop_token stop, const ArtistFields &fields) const {
  return one<Artist>(*db_, std::move(stop), kInsertArtist,
                     {fields.Name, fields.SortName, fields.Mbid});
}

} // namespace tamberlo::store
