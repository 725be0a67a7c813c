// Statements that exist for the Subsonic catalogue endpoints: each fetches in
// one round trip what would otherwise take one statement per row.
#include "db/dbq.h"
#include "db/dbq_decode.h"

namespace tamberlo::dbq {

namespace {

// The album counts come from one grouped scan of albums joined to the
// artists, instead of one album listing per artist.
constexpr std::string_view kListArtistsWithAlbumCount =
    R"sql(-- name: ListArtistsWithAlbumCount :many
SELECT artists.id, artists.name, artists.sort_name, artists.mbid, artists.created_at, artists.updated_at,
       coalesce(counts.album_count, 0) AS album_count
FROM artists
LEFT JOIN (SELECT artist_id, count(*) AS album_count FROM albums GROUP BY artist_id) AS counts
  ON counts.artist_id = artists.id
ORDER BY artists.sort_name
)sql";

} // namespace

Status detail::scanRow(const db::Rows &r, int i, int first, ListArtistsWithAlbumCountRow &a) {
  if (auto st = scanRow(r, i, first, a.Artist); !st)
    return st;
  return scanColumns(r, i, first + 6, a.AlbumCount);
}

Result<std::vector<ListArtistsWithAlbumCountRow>>
Queries::ListArtistsWithAlbumCount(std::stop_token stop) const {
  return detail::many<ListArtistsWithAlbumCountRow>(*db_, std::move(stop),
                                                    kListArtistsWithAlbumCount, {});
}

} // namespace tamberlo::dbq
