#include "db/dbq.h"
#include "common/crypto.h"
#include "db/dbq_decode.h"

namespace tamberlo::dbq {

namespace {

using db::Arg;
using db::Args;
using detail::exec;
using detail::many;
using detail::one;

// ---- Statements ----

constexpr std::string_view kGetArtistByID = R"sql(-- name: GetArtistByID :one
SELECT id, name, sort_name, mbid, created_at, updated_at FROM artists
WHERE id = $1
)sql";

constexpr std::string_view kGetArtistByName = R"sql(-- name: GetArtistByName :one
SELECT id, name, sort_name, mbid, created_at, updated_at FROM artists
WHERE name = $1
LIMIT 1
)sql";

constexpr std::string_view kListArtists = R"sql(-- name: ListArtists :many
SELECT id, name, sort_name, mbid, created_at, updated_at FROM artists
ORDER BY sort_name
)sql";

constexpr std::string_view kListArtistsAlpha = R"sql(-- name: ListArtistsAlpha :many
SELECT id, name, sort_name, mbid, created_at, updated_at FROM artists
ORDER BY sort_name, name, id
LIMIT $1 OFFSET $2
)sql";

constexpr std::string_view kListArtistsNewest = R"sql(-- name: ListArtistsNewest :many
SELECT id, name, sort_name, mbid, created_at, updated_at FROM artists
ORDER BY created_at DESC, id DESC
LIMIT $1 OFFSET $2
)sql";

constexpr std::string_view kSearchArtists = R"sql(-- name: SearchArtists :many
SELECT id, name, sort_name, mbid, created_at, updated_at FROM artists
WHERE name ILIKE '%' || $1 || '%'
ORDER BY sort_name, id
LIMIT $2 OFFSET $3
)sql";

constexpr std::string_view kCountArtists = R"sql(-- name: CountArtists :one
SELECT count(*) FROM artists
)sql";

constexpr std::string_view kCountArtistsMatching = R"sql(-- name: CountArtistsMatching :one
SELECT count(*) FROM artists
WHERE name ILIKE '%' || $1::text || '%'
)sql";

constexpr std::string_view kUpsertArtist = R"sql(-- name: UpsertArtist :one
INSERT INTO artists (name, sort_name, mbid)
VALUES ($1, $2, $3)
ON CONFLICT (mbid) WHERE mbid IS NOT NULL DO UPDATE
SET name = EXCLUDED.name,
    sort_name = EXCLUDED.sort_name,
    updated_at = now()
RETURNING id, name, sort_name, mbid, created_at, updated_at
)sql";

constexpr std::string_view kGetArtistsByIDs = R"sql(-- name: GetArtistsByIDs :many
SELECT id, name, sort_name, mbid, created_at, updated_at FROM artists
WHERE id = ANY($1::uuid[])
ORDER BY id
)sql";

constexpr std::string_view kGetAlbumByID = R"sql(-- name: GetAlbumByID :one
SELECT id, title, sort_title, artist_id, release_date, mbid, cover_art_path, created_at, updated_at FROM albums
WHERE id = $1
)sql";

constexpr std::string_view kGetAlbumByArtistAndTitle = R"sql(-- name: GetAlbumByArtistAndTitle :one
SELECT id, title, sort_title, artist_id, release_date, mbid, cover_art_path, created_at, updated_at FROM albums
WHERE artist_id = $1 AND title = $2
LIMIT 1
)sql";

constexpr std::string_view kListAlbumsByArtist = R"sql(-- name: ListAlbumsByArtist :many
SELECT id, title, sort_title, artist_id, release_date, mbid, cover_art_path, created_at, updated_at FROM albums
WHERE artist_id = $1
ORDER BY release_date NULLS LAST, sort_title
)sql";

constexpr std::string_view kListAlbumsAlphaByName = R"sql(-- name: ListAlbumsAlphaByName :many
SELECT id, title, sort_title, artist_id, release_date, mbid, cover_art_path, created_at, updated_at FROM albums
ORDER BY sort_title, id
LIMIT $1 OFFSET $2
)sql";

constexpr std::string_view kListAlbumsAlphaByArtist = R"sql(-- name: ListAlbumsAlphaByArtist :many
SELECT albums.id, albums.title, albums.sort_title, albums.artist_id, albums.release_date, albums.mbid, albums.cover_art_path, albums.created_at, albums.updated_at, artists.sort_name AS artist_sort_name
FROM albums
JOIN artists ON artists.id = albums.artist_id
ORDER BY artists.sort_name, albums.sort_title, albums.id
LIMIT $1 OFFSET $2
)sql";

constexpr std::string_view kListAlbumsNewest = R"sql(-- name: ListAlbumsNewest :many
SELECT id, title, sort_title, artist_id, release_date, mbid, cover_art_path, created_at, updated_at FROM albums
ORDER BY created_at DESC, id DESC
LIMIT $1 OFFSET $2
)sql";

constexpr std::string_view kListAlbumsRandom = R"sql(-- name: ListAlbumsRandom :many
SELECT id, title, sort_title, artist_id, release_date, mbid, cover_art_path, created_at, updated_at FROM albums
ORDER BY random()
LIMIT $1
)sql";

constexpr std::string_view kListAlbumsByGenre = R"sql(-- name: ListAlbumsByGenre :many
SELECT DISTINCT ON (albums.id) albums.id, albums.title, albums.sort_title, albums.artist_id, albums.release_date, albums.mbid, albums.cover_art_path, albums.created_at, albums.updated_at
FROM albums
JOIN tracks ON tracks.album_id = albums.id
WHERE tracks.genre = $1
ORDER BY albums.id, albums.sort_title
LIMIT $2 OFFSET $3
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

constexpr std::string_view kGetAlbumsByIDs = R"sql(-- name: GetAlbumsByIDs :many
SELECT id, title, sort_title, artist_id, release_date, mbid, cover_art_path, created_at, updated_at FROM albums
WHERE id = ANY($1::uuid[])
ORDER BY id
)sql";

constexpr std::string_view kCountAlbumsByArtistIDs = R"sql(-- name: CountAlbumsByArtistIDs :many
SELECT artist_id, count(*) FROM albums
WHERE artist_id = ANY($1::uuid[])
GROUP BY artist_id
ORDER BY artist_id
)sql";

constexpr std::string_view kGetTrackByID = R"sql(-- name: GetTrackByID :one
SELECT id, title, album_id, artist_id, track_number, disc_number, duration_ms, file_path, file_size, file_format, bitrate, mbid, genre, added_at, updated_at FROM tracks
WHERE id = $1
)sql";

constexpr std::string_view kGetTrackByPath = R"sql(-- name: GetTrackByPath :one
SELECT id, title, album_id, artist_id, track_number, disc_number, duration_ms, file_path, file_size, file_format, bitrate, mbid, genre, added_at, updated_at FROM tracks
WHERE file_path = $1
)sql";

constexpr std::string_view kListTracksByAlbum = R"sql(-- name: ListTracksByAlbum :many
SELECT id, title, album_id, artist_id, track_number, disc_number, duration_ms, file_path, file_size, file_format, bitrate, mbid, genre, added_at, updated_at FROM tracks
WHERE album_id = $1
ORDER BY disc_number NULLS LAST, track_number NULLS LAST
)sql";

constexpr std::string_view kSearchTracks = R"sql(-- name: SearchTracks :many
SELECT id, title, album_id, artist_id, track_number, disc_number, duration_ms, file_path, file_size, file_format, bitrate, mbid, genre, added_at, updated_at FROM tracks
WHERE title ILIKE '%' || $1 || '%'
ORDER BY title, id
LIMIT $2 OFFSET $3
)sql";

constexpr std::string_view kCountTracksByAlbum = R"sql(-- name: CountTracksByAlbum :one
SELECT count(*) FROM tracks
WHERE album_id = $1
)sql";

constexpr std::string_view kCountTracksMatching = R"sql(-- name: CountTracksMatching :one
SELECT count(*) FROM tracks
WHERE title ILIKE '%' || $1::text || '%'
)sql";

constexpr std::string_view kUpsertTrack = R"sql(-- name: UpsertTrack :one
INSERT INTO tracks (title, album_id, artist_id, track_number, disc_number, duration_ms,
                    file_path, file_size, file_format, bitrate, mbid, genre)
VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12)
ON CONFLICT (file_path) DO UPDATE
SET title = EXCLUDED.title,
    album_id = EXCLUDED.album_id,
    artist_id = EXCLUDED.artist_id,
    track_number = EXCLUDED.track_number,
    disc_number = EXCLUDED.disc_number,
    duration_ms = EXCLUDED.duration_ms,
    file_size = EXCLUDED.file_size,
    file_format = EXCLUDED.file_format,
    bitrate = EXCLUDED.bitrate,
    mbid = EXCLUDED.mbid,
    genre = EXCLUDED.genre,
    updated_at = now()
RETURNING id, title, album_id, artist_id, track_number, disc_number, duration_ms, file_path, file_size, file_format, bitrate, mbid, genre, added_at, updated_at
)sql";

constexpr std::string_view kCountTracksByAlbumIDs = R"sql(-- name: CountTracksByAlbumIDs :many
SELECT album_id, count(*) FROM tracks
WHERE album_id = ANY($1::uuid[])
GROUP BY album_id
ORDER BY album_id
)sql";

constexpr std::string_view kCountUsers = R"sql(-- name: CountUsers :one
SELECT count(*) FROM users
)sql";

constexpr std::string_view kCreateUser = R"sql(-- name: CreateUser :one
INSERT INTO users (username, password_hash, api_token, is_admin)
VALUES ($1, $2, $3, $4)
RETURNING id, username, password_hash, api_token, is_admin, created_at, subsonic_password
)sql";

constexpr std::string_view kGetUserByID = R"sql(-- name: GetUserByID :one
SELECT id, username, password_hash, api_token, is_admin, created_at, subsonic_password FROM users
WHERE id = $1
)sql";

constexpr std::string_view kGetUserByUsername = R"sql(-- name: GetUserByUsername :one
SELECT id, username, password_hash, api_token, is_admin, created_at, subsonic_password FROM users
WHERE username = $1
)sql";

constexpr std::string_view kGetUserByAPIToken = R"sql(-- name: GetUserByAPIToken :one
SELECT id, username, password_hash, api_token, is_admin, created_at, subsonic_password FROM users
WHERE api_token = $1
)sql";

constexpr std::string_view kSetSubsonicPassword = R"sql(-- name: SetSubsonicPassword :exec
UPDATE users SET subsonic_password = $2 WHERE id = $1
)sql";

constexpr std::string_view kInsertSession = R"sql(-- name: InsertSession :one
INSERT INTO sessions (user_id, token_hash, user_agent)
VALUES ($1, $2, $3)
RETURNING id, user_id, token_hash, user_agent, created_at, last_seen_at
)sql";

constexpr std::string_view kGetSessionByTokenHash = R"sql(-- name: GetSessionByTokenHash :one
SELECT id, user_id, token_hash, user_agent, created_at, last_seen_at FROM sessions
WHERE token_hash = $1
)sql";

constexpr std::string_view kTouchSessionLastSeen = R"sql(-- name: TouchSessionLastSeen :exec
UPDATE sessions SET last_seen_at = now() WHERE id = $1
)sql";

constexpr std::string_view kDeleteSession = R"sql(-- name: DeleteSession :exec
DELETE FROM sessions WHERE id = $1
)sql";

constexpr std::string_view kDeleteSessionByTokenHash = R"sql(-- name: DeleteSessionByTokenHash :exec
DELETE FROM sessions WHERE token_hash = $1
)sql";

Args page(std::int32_t limit, std::int32_t offset) {
  return {limit, offset};
}

} // namespace

namespace detail {

Status scanRow(const db::Rows &r, int i, int first, Artist &a) {
  return scanColumns(r, i, first, a.ID, a.Name, a.SortName, a.Mbid, a.CreatedAt, a.UpdatedAt);
}

Status scanRow(const db::Rows &r, int i, int first, Album &a) {
  return scanColumns(r, i, first, a.ID, a.Title, a.SortTitle, a.ArtistID, a.ReleaseDate, a.Mbid,
                     a.CoverArtPath, a.CreatedAt, a.UpdatedAt);
}

Status scanRow(const db::Rows &r, int i, int first, ListAlbumsAlphaByArtistRow &a) {
  if (auto st = scanRow(r, i, first, a.Album); !st)
    return st;
  return scanColumns(r, i, first + 9, a.ArtistSortName);
}

Status scanRow(const db::Rows &r, int i, int first, Track &t) {
  return scanColumns(r, i, first, t.ID, t.Title, t.AlbumID, t.ArtistID, t.TrackNumber, t.DiscNumber,
                     t.DurationMs, t.FilePath, t.FileSize, t.FileFormat, t.Bitrate, t.Mbid, t.Genre,
                     t.AddedAt, t.UpdatedAt);
}

Status scanRow(const db::Rows &r, int i, int first, User &u) {
  return scanColumns(r, i, first, u.ID, u.Username, u.PasswordHash, u.ApiToken, u.IsAdmin,
                     u.CreatedAt, u.SubsonicPassword);
}

Status scanRow(const db::Rows &r, int i, int first, Session &s) {
  return scanColumns(r, i, first, s.ID, s.UserID, s.TokenHash, s.UserAgent, s.CreatedAt,
                     s.LastSeenAt);
}

Status scanRow(const db::Rows &r, int i, int first, CountAlbumsByArtistIDsRow &c) {
  return scanColumns(r, i, first, c.ArtistID, c.Count);
}

Status scanRow(const db::Rows &r, int i, int first, CountTracksByAlbumIDsRow &c) {
  return scanColumns(r, i, first, c.AlbumID, c.Count);
}

Status scanRow(const db::Rows &r, int i, int first, std::int64_t &n) {
  return scanColumns(r, i, first, n);
}

} // namespace detail

std::string HashAPIToken(std::string_view apiToken) {
  return crypto::sha256Hex(apiToken);
}

// ---- Artists ----

Result<Artist> Queries::GetArtistByID(std::stop_token stop, const Uuid &id) const {
  return one<Artist>(*db_, std::move(stop), kGetArtistByID, {id});
}

Result<Artist> Queries::GetArtistByName(std::stop_token stop, std::string_view name) const {
  return one<Artist>(*db_, std::move(stop), kGetArtistByName, {name});
}

Result<std::vector<Artist>> Queries::ListArtists(std::stop_token stop) const {
  return many<Artist>(*db_, std::move(stop), kListArtists, {});
}

Result<std::vector<Artist>> Queries::ListArtistsAlpha(std::stop_token stop,
                                                      const ListArtistsAlphaParams &arg) const {
  return many<Artist>(*db_, std::move(stop), kListArtistsAlpha, page(arg.Limit, arg.Offset));
}

Result<std::vector<Artist>> Queries::ListArtistsNewest(std::stop_token stop,
                                                       const ListArtistsNewestParams &arg) const {
  return many<Artist>(*db_, std::move(stop), kListArtistsNewest, page(arg.Limit, arg.Offset));
}

Result<std::vector<Artist>> Queries::SearchArtists(std::stop_token stop,
                                                   const SearchArtistsParams &arg) const {
  return many<Artist>(*db_, std::move(stop), kSearchArtists, {arg.Column1, arg.Limit, arg.Offset});
}

Result<std::int64_t> Queries::CountArtists(std::stop_token stop) const {
  return one<std::int64_t>(*db_, std::move(stop), kCountArtists, {});
}

Result<std::int64_t> Queries::CountArtistsMatching(std::stop_token stop,
                                                   std::string_view dollar_1) const {
  return one<std::int64_t>(*db_, std::move(stop), kCountArtistsMatching, {dollar_1});
}

Result<Artist> Queries::UpsertArtist(std::stop_token stop, const UpsertArtistParams &arg) const {
  return one<Artist>(*db_, std::move(stop), kUpsertArtist, {arg.Name, arg.SortName, arg.Mbid});
}

Result<std::vector<Artist>> Queries::GetArtistsByIDs(std::stop_token stop,
                                                     std::span<const Uuid> ids) const {
  if (ids.empty())
    return std::vector<Artist>{};
  return many<Artist>(*db_, std::move(stop), kGetArtistsByIDs, {detail::encodeUuidArray(ids)});
}

// ---- Albums ----

Result<Album> Queries::GetAlbumByID(std::stop_token stop, const Uuid &id) const {
  return one<Album>(*db_, std::move(stop), kGetAlbumByID, {id});
}

Result<Album> Queries::GetAlbumByArtistAndTitle(std::stop_token stop,
                                                const GetAlbumByArtistAndTitleParams &arg) const {
  return one<Album>(*db_, std::move(stop), kGetAlbumByArtistAndTitle, {arg.ArtistID, arg.Title});
}

Result<std::vector<Album>> Queries::ListAlbumsByArtist(std::stop_token stop,
                                                       const Uuid &artistID) const {
  return many<Album>(*db_, std::move(stop), kListAlbumsByArtist, {artistID});
}

Result<std::vector<Album>>
Queries::ListAlbumsAlphaByName(std::stop_token stop, const ListAlbumsAlphaByNameParams &arg) const {
  return many<Album>(*db_, std::move(stop), kListAlbumsAlphaByName, page(arg.Limit, arg.Offset));
}

Result<std::vector<ListAlbumsAlphaByArtistRow>>
Queries::ListAlbumsAlphaByArtist(std::stop_token stop,
                                 const ListAlbumsAlphaByArtistParams &arg) const {
  return many<ListAlbumsAlphaByArtistRow>(*db_, std::move(stop), kListAlbumsAlphaByArtist,
                                          page(arg.Limit, arg.Offset));
}

Result<std::vector<Album>> Queries::ListAlbumsNewest(std::stop_token stop,
                                                     const ListAlbumsNewestParams &arg) const {
  return many<Album>(*db_, std::move(stop), kListAlbumsNewest, page(arg.Limit, arg.Offset));
}

Result<std::vector<Album>> Queries::ListAlbumsRandom(std::stop_token stop,
                                                     std::int32_t limit) const {
  return many<Album>(*db_, std::move(stop), kListAlbumsRandom, {limit});
}

Result<std::vector<Album>> Queries::ListAlbumsByGenre(std::stop_token stop,
                                                      const ListAlbumsByGenreParams &arg) const {
  return many<Album>(*db_, std::move(stop), kListAlbumsByGenre, {arg.Genre, arg.Limit, arg.Offset});
}

Result<std::vector<Album>> Queries::SearchAlbums(std::stop_token stop,
                                                 const SearchAlbumsParams &arg) const {
  return many<Album>(*db_, std::move(stop), kSearchAlbums, {arg.Column1, arg.Limit, arg.Offset});
}

Result<std::int64_t> Queries::CountAlbumsMatching(std::stop_token stop,
                                                  std::string_view dollar_1) const {
  return one<std::int64_t>(*db_, std::move(stop), kCountAlbumsMatching, {dollar_1});
}

Result<Album> Queries::UpsertAlbum(std::stop_token stop, const UpsertAlbumParams &arg) const {
  return one<Album>(*db_, std::move(stop), kUpsertAlbum,
                    {arg.Title, arg.SortTitle, arg.ArtistID, detail::dateArg(arg.ReleaseDate),
                     arg.Mbid, arg.CoverArtPath});
}

Result<std::vector<Album>> Queries::GetAlbumsByIDs(std::stop_token stop,
                                                   std::span<const Uuid> ids) const {
  if (ids.empty())
    return std::vector<Album>{};
  return many<Album>(*db_, std::move(stop), kGetAlbumsByIDs, {detail::encodeUuidArray(ids)});
}

Result<std::vector<CountAlbumsByArtistIDsRow>>
Queries::CountAlbumsByArtistIDs(std::stop_token stop, std::span<const Uuid> artistIDs) const {
  if (artistIDs.empty())
    return std::vector<CountAlbumsByArtistIDsRow>{};
  return many<CountAlbumsByArtistIDsRow>(*db_, std::move(stop), kCountAlbumsByArtistIDs,
                                         {detail::encodeUuidArray(artistIDs)});
}

// ---- Tracks ----

Result<Track> Queries::GetTrackByID(std::stop_token stop, const Uuid &id) const {
  return one<Track>(*db_, std::move(stop), kGetTrackByID, {id});
}

Result<Track> Queries::GetTrackByPath(std::stop_token stop, std::string_view filePath) const {
  return one<Track>(*db_, std::move(stop), kGetTrackByPath, {filePath});
}

Result<std::vector<Track>> Queries::ListTracksByAlbum(std::stop_token stop,
                                                      const Uuid &albumID) const {
  return many<Track>(*db_, std::move(stop), kListTracksByAlbum, {albumID});
}

Result<std::vector<Track>> Queries::SearchTracks(std::stop_token stop,
                                                 const SearchTracksParams &arg) const {
  return many<Track>(*db_, std::move(stop), kSearchTracks, {arg.Column1, arg.Limit, arg.Offset});
}

Result<std::int64_t> Queries::CountTracksByAlbum(std::stop_token stop, const Uuid &albumID) const {
  return one<std::int64_t>(*db_, std::move(stop), kCountTracksByAlbum, {albumID});
}

Result<std::int64_t> Queries::CountTracksMatching(std::stop_token stop,
                                                  std::string_view dollar_1) const {
  return one<std::int64_t>(*db_, std::move(stop), kCountTracksMatching, {dollar_1});
}

Result<Track> Queries::UpsertTrack(std::stop_token stop, const UpsertTrackParams &arg) const {
  return one<Track>(*db_, std::move(stop), kUpsertTrack,
                    {arg.Title, arg.AlbumID, arg.ArtistID, arg.TrackNumber, arg.DiscNumber,
                     arg.DurationMs, arg.FilePath, arg.FileSize, arg.FileFormat, arg.Bitrate,
                     arg.Mbid, arg.Genre});
}

Result<std::vector<CountTracksByAlbumIDsRow>>
Queries::CountTracksByAlbumIDs(std::stop_token stop, std::span<const Uuid> albumIDs) const {
  if (albumIDs.empty())
    return std::vector<CountTracksByAlbumIDsRow>{};
  return many<CountTracksByAlbumIDsRow>(*db_, std::move(stop), kCountTracksByAlbumIDs,
                                        {detail::encodeUuidArray(albumIDs)});
}

// ---- Users ----

Result<std::int64_t> Queries::CountUsers(std::stop_token stop) const {
  return one<std::int64_t>(*db_, std::move(stop), kCountUsers, {});
}

Result<User> Queries::CreateUser(std::stop_token stop, const CreateUserParams &arg) const {
  return one<User>(*db_, std::move(stop), kCreateUser,
                   {arg.Username, arg.PasswordHash, HashAPIToken(arg.ApiToken), arg.IsAdmin});
}

Result<User> Queries::GetUserByID(std::stop_token stop, const Uuid &id) const {
  return one<User>(*db_, std::move(stop), kGetUserByID, {id});
}

Result<User> Queries::GetUserByUsername(std::stop_token stop, std::string_view username) const {
  return one<User>(*db_, std::move(stop), kGetUserByUsername, {username});
}

Result<User> Queries::GetUserByAPIToken(std::stop_token stop, std::string_view apiToken) const {
  return one<User>(*db_, std::move(stop), kGetUserByAPIToken, {HashAPIToken(apiToken)});
}

Status Queries::SetSubsonicPassword(std::stop_token stop,
                                    const SetSubsonicPasswordParams &arg) const {
  return exec(*db_, std::move(stop), kSetSubsonicPassword, {arg.ID, arg.SubsonicPassword});
}

// ---- Sessions ----

Result<Session> Queries::InsertSession(std::stop_token stop, const InsertSessionParams &arg) const {
  return one<Session>(*db_, std::move(stop), kInsertSession,
                      {arg.UserID, Arg::bytes(arg.TokenHash), arg.UserAgent});
}

Result<Session> Queries::GetSessionByTokenHash(std::stop_token stop,
                                               std::span<const std::uint8_t> tokenHash) const {
  return one<Session>(*db_, std::move(stop), kGetSessionByTokenHash, {Arg::bytes(tokenHash)});
}

Status Queries::TouchSessionLastSeen(std::stop_token stop, const Uuid &id) const {
  return exec(*db_, std::move(stop), kTouchSessionLastSeen, {id});
}

Status Queries::DeleteSession(std::stop_token stop, const Uuid &id) const {
  return exec(*db_, std::move(stop), kDeleteSession, {id});
}

Status Queries::DeleteSessionByTokenHash(std::stop_token stop,
                                         std::span<const std::uint8_t> tokenHash) const {
  return exec(*db_, std::move(stop), kDeleteSessionByTokenHash, {Arg::bytes(tokenHash)});
}

} // namespace tamberlo::dbq
