// Album lists: the catalogue's (newest, random, by name, by artist, by year)
// and the caller's (starred, rated, played), paged like every listing.
#include "api/guards.h"
#include "api/handlers.h"

#include "catalogue/catalogue.h"
#include "userstate/annotations.h"

#include <array>
#include <limits>

namespace tamberlo::api {
namespace {

enum class AlbumList {
  RecentlyAdded,
  RecentlyPlayed,
  MostPlayed,
  Starred,
  TopRated,
  Random,
  ByName,
  ByArtist,
  ByYear
};

struct ListName {
  std::string_view name;
  AlbumList list;
  store::Albums::Set total; // what the list holds in all
};

constexpr std::array kLists = {
    ListName{"recently_added", AlbumList::RecentlyAdded, store::Albums::Set::All},
    ListName{"recently_played", AlbumList::RecentlyPlayed, store::Albums::Set::LastPlayedBy},
    ListName{"most_played", AlbumList::MostPlayed, store::Albums::Set::PlayedBy},
    ListName{"starred", AlbumList::Starred, store::Albums::Set::StarredBy},
    ListName{"top_rated", AlbumList::TopRated, store::Albums::Set::RatedBy},
    ListName{"random", AlbumList::Random, store::Albums::Set::All},
    ListName{"by_name", AlbumList::ByName, store::Albums::Set::All},
    ListName{"by_artist", AlbumList::ByArtist, store::Albums::Set::All},
    ListName{"by_year", AlbumList::ByYear, store::Albums::Set::Dated},
};

const ListName *listNamed(std::string_view name) {
  for (const auto &l : kLists)
    if (l.name == name)
      return &l;
  return nullptr;
}

Result<std::vector<store::Album>> listRows(std::stop_token stop, db::DBTX &db,
                                           const catalogue::Catalogue &cat, AlbumList list,
                                           const Uuid &userID, store::Page page) {
  using userstate::AlbumOrder;
  const auto &q = cat.queries().albums;
  const userstate::Annotations annotations(db);
  switch (list) {
  case AlbumList::RecentlyAdded:
    return q.newest(std::move(stop), page);
  case AlbumList::Random:
    // A fresh draw each time: the offset has nothing to skip.
    return q.random(std::move(stop), page.Limit);
  case AlbumList::ByName:
    return q.alphabeticalByName(std::move(stop), page);
  case AlbumList::ByArtist: {
    auto joined = q.alphabeticalByArtist(std::move(stop), page);
    if (!joined)
      return fail(std::move(joined.error()));
    std::vector<store::Album> out;
    out.reserve(joined->size());
    for (auto &row : *joined)
      out.push_back(std::move(row.Album));
    return out;
  }
  case AlbumList::ByYear:
    // Every year, oldest first; undated albums have no place in it.
    return q.byYear(std::move(stop), std::numeric_limits<std::int32_t>::min(),
                    std::numeric_limits<std::int32_t>::max(), page);
  case AlbumList::RecentlyPlayed:
    return annotations.albums(std::move(stop), userID, AlbumOrder::LastPlayed, page);
  case AlbumList::MostPlayed:
    return annotations.albums(std::move(stop), userID, AlbumOrder::PlayCount, page);
  case AlbumList::Starred:
    return annotations.albums(std::move(stop), userID, AlbumOrder::Starred, page);
  case AlbumList::TopRated:
    return annotations.albums(std::move(stop), userID, AlbumOrder::Rating, page);
  }
  return fail("unknown album list");
}

} // namespace

http::Response Handlers::listAlbums(http::Request &req) const {
  const auto read = readQuery(req);
  if (!read)
    return read.error();
  const http::Params &query = *read;
  const ListName *list = listNamed(query.get("list"));
  if (!list)
    return writeErr(400, "bad_request",
                    "list must be recently_added, recently_played, most_played, starred, "
                    "top_rated, random, by_name, by_artist or by_year");
  auto paging = parsePaging(query);
  if (!paging)
    return writeErr(400, "bad_request", paging.error().message());
  const auto user = UserFromContext(req);
  if (!user) {
    logger->error("api: album list reached without authenticated user");
    return writeErr(500, "server_error", "missing auth context");
  }

  const catalogue::Catalogue cat(*pool);
  auto rows = listRows(req.stop, *pool, cat, list->list, user->ID, {paging->Limit, paging->Offset});
  if (!rows) {
    logger->error("api: list albums failed", {{"err", rows.error()}, {"list", list->name}});
    return writeErr(500, "server_error", "lookup failed");
  }
  auto total = cat.queries().albums.count(req.stop, list->total, user->ID);
  if (!total) {
    logger->error("api: count albums failed", {{"err", total.error()}, {"list", list->name}});
    return writeErr(500, "server_error", "count failed");
  }
  auto refs = resolveAlbumRefs(req.stop, cat, std::move(*rows));
  if (!refs)
    return writeErr(500, "server_error", "lookup failed"); // logged by the resolver
  Page<AlbumRef> page{std::move(*refs), *total, paging->Limit, paging->Offset};
  Annotator annotations;
  annotations.addAll(page);
  return annotated(req, annotations, page);
}

} // namespace tamberlo::api
