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

Result<std::vector<ListArtistsWithAlbumCountRow>>
Queries::ListArtistsWithAlbumCount(std::stop_token stop) const {
  auto rows = db_->Query(std::move(stop), kListArtistsWithAlbumCount, {});
  if (!rows)
    return fail(rows.error());
  std::vector<ListArtistsWithAlbumCountRow> out(static_cast<std::size_t>(rows->size()));
  for (int i = 0; i < rows->size(); ++i) {
    auto &r = out[static_cast<std::size_t>(i)];
    if (auto st = detail::scanColumns(*rows, i, 0, r.Artist.ID, r.Artist.Name, r.Artist.SortName,
                                      r.Artist.Mbid, r.Artist.CreatedAt, r.Artist.UpdatedAt,
                                      r.AlbumCount);
        !st)
      return fail(st.error());
  }
  return out;
}

} // namespace tamberlo::dbq
