/*
 * Checks a user's stars, ratings and plays before handing them to the store, and reads the same
 * state back. star, unstar and the setRating that is given no kind go through resolve, which looks
 * all identifiers up at once and sorts them by kind; recordPlays makes its own check against the
 * store's tracks. The write comes last, so a request refused by these checks changes nothing.
 */
#include "userstate/annotations.h"

#include <algorithm>
#include <set>

namespace tamberlo::userstate {
namespace {

Error notFound(std::string_view what, const Uuid &id) {
  return Error(std::string(what) + " not found: " + id.toString(), ErrorKind::NotFound);
}

// Sorting comes first because std::unique drops only neighbouring duplicates. recordPlays also
// relies on the ascending order to find an unknown track.
std::vector<Uuid> unique(std::vector<Uuid> ids) {
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

} // namespace

// Fails on the first identifier that is unknown or of the wrong kind, checking Any, then Albums,
// Artists and Tracks. An album named in both Any and Albums comes out once, since both add to the
// same set.
Result<store::ItemsByKind> Annotations::resolve(std::stop_token stop,
                                                const Targets &targets) const {
  std::vector<Uuid> all = targets.Any;
  all.insert(all.end(), targets.Albums.begin(), targets.Albums.end());
  all.insert(all.end(), targets.Artists.begin(), targets.Artists.end());
  all.insert(all.end(), targets.Tracks.begin(), targets.Tracks.end());
  all = unique(std::move(all));
  auto items = q_.resolve(std::move(stop), all);
  if (!items)
    return fail(std::move(items.error()).wrap("resolve items"));
  std::map<Uuid, ItemKind> kindOf;
  for (const auto &item : *items)
    kindOf.emplace(item.ID, item.Kind);

  std::map<ItemKind, std::set<Uuid>> byKind;
  for (const auto &id : targets.Any) {
    auto it = kindOf.find(id);
    if (it == kindOf.end())
      return fail(notFound("item", id));
    byKind[it->second].insert(id);
  }
  // A row of another kind counts as missing: a track's identifier given under Albums yields "album
  // not found" even though the track exists.
  auto only = [&](const std::vector<Uuid> &ids, ItemKind kind, std::string_view what) -> Status {
    for (const auto &id : ids) {
      auto it = kindOf.find(id);
      if (it == kindOf.end() || it->second != kind)
        return fail(notFound(what, id));
      byKind[kind].insert(id);
    }
    return {};
  };
  if (auto st = only(targets.Albums, ItemKind::Album, "album"); !st)
    return fail(st.error());
  if (auto st = only(targets.Artists, ItemKind::Artist, "artist"); !st)
    return fail(st.error());
  if (auto st = only(targets.Tracks, ItemKind::Track, "track"); !st)
    return fail(st.error());

  store::ItemsByKind out;
  // operator[] makes an empty set for a kind that was not named, so its list comes out empty.
  out.Tracks.assign(byKind[ItemKind::Track].begin(), byKind[ItemKind::Track].end());
  out.Albums.assign(byKind[ItemKind::Album].begin(), byKind[ItemKind::Album].end());
  out.Artists.assign(byKind[ItemKind::Artist].begin(), byKind[ItemKind::Artist].end());
  return out;
}

Status Annotations::star(std::stop_token stop, const Uuid &userID, const Targets &targets,
                         Timestamp at) const {
  auto items = resolve(stop, targets);
  if (!items)
    return fail(std::move(items.error()).wrap("star"));
  if (auto st = q_.star(std::move(stop), userID, *items, at); !st)
    return fail(std::move(st.error()).wrap("star"));
  return {};
}

Status Annotations::unstar(std::stop_token stop, const Uuid &userID, const Targets &targets) const {
  auto items = resolve(stop, targets);
  if (!items)
    return fail(std::move(items.error()).wrap("unstar"));
  if (auto st = q_.unstar(std::move(stop), userID, *items); !st)
    return fail(std::move(st.error()).wrap("unstar"));
  return {};
}

Status Annotations::setRating(std::stop_token stop, const Uuid &userID, const Uuid &id,
                              std::int32_t rating) const {
  // Checked here as well as in the overload below, so that a bad rating is refused as Invalid
  // before the lookup, even when the identifier is unknown too.
  if (rating < 0 || rating > kMaxRating)
    return fail("set rating: rating must be 0 to 5", ErrorKind::Invalid);
  auto items = resolve(stop, Targets{.Any = {id}});
  if (!items)
    return fail(std::move(items.error()).wrap("set rating"));
  // resolve has succeeded for a single identifier, so one list holds it; when neither Tracks nor
  // Albums does, it is in Artists.
  const ItemKind kind = !items->Tracks.empty()   ? ItemKind::Track
                        : !items->Albums.empty() ? ItemKind::Album
                                                 : ItemKind::Artist;
  return setRating(std::move(stop), userID, kind, id, rating);
}

// Does no lookup of its own: whether the identifier names an item of this kind is left to the
// store, whose error is passed on.
Status Annotations::setRating(std::stop_token stop, const Uuid &userID, ItemKind kind,
                              const Uuid &id, std::int32_t rating) const {
  if (rating < 0 || rating > kMaxRating)
    return fail("set rating: rating must be 0 to 5", ErrorKind::Invalid);
  if (auto st = q_.setRating(std::move(stop), userID, kind, id, rating); !st)
    return fail(std::move(st.error()).wrap("set rating"));
  return {};
}

Status Annotations::recordPlays(std::stop_token stop, const Uuid &userID,
                                std::span<const Play> plays) const {
  std::vector<Uuid> ids;
  ids.reserve(plays.size());
  for (const auto &p : plays)
    ids.push_back(p.TrackID);
  // Without this a track played twice would make ids longer than the rows found and look unknown.
  // The write below still gets the full list of plays, repeats included.
  ids = unique(std::move(ids));
  auto found = store::Tracks(*db_).byIDs(stop, ids);
  if (!found)
    return fail(std::move(found.error()).wrap("record plays"));
  if (found->size() != ids.size()) {
    // Both lists are ordered by identifier: the first gap is the unknown one.
    std::size_t i = 0;
    // With ids {A, B, C} and rows {A, C}, i stops at 1 because C differs from B, and B is
    // reported. If C is the missing one, i stops at 2, the end of the rows but still a valid index
    // into the longer ids.
    while (i < found->size() && (*found)[i].ID == ids[i])
      ++i;
    return fail(notFound("track", ids[i]).wrap("record plays"));
  }
  if (auto st = q_.recordPlays(std::move(stop), userID, plays); !st)
    return fail(std::move(st.error()).wrap("record plays"));
  return {};
}

Result<Starred> Annotations::starred(std::stop_token stop, const Uuid &userID) const {
  Starred out;
  auto artists = q_.starredArtists(stop, userID, kMaxStarred);
  if (!artists)
    return fail(std::move(artists.error()).wrap("starred artists"));
  auto albums = q_.starredAlbums(stop, userID, {kMaxStarred, 0});
  if (!albums)
    return fail(std::move(albums.error()).wrap("starred albums"));
  auto tracks = q_.starredTracks(stop, userID, kMaxStarred);
  if (!tracks)
    return fail(std::move(tracks.error()).wrap("starred tracks"));
  // Filled only once all three reads have succeeded; one failure fails the whole listing instead
  // of returning part of it.
  out.Artists = std::move(*artists);
  out.Albums = std::move(*albums);
  out.Tracks = std::move(*tracks);
  return out;
}

Result<std::vector<store::Album>> Annotations::albums(std::stop_token stop, const Uuid &userID,
                                                      AlbumOrder order, store::Page page) const {
  switch (order) {
  case AlbumOrder::Starred:
    return q_.starredAlbums(std::move(stop), userID, page);
  case AlbumOrder::Rating:
    return q_.albumsByRating(std::move(stop), userID, page);
  case AlbumOrder::PlayCount:
    return q_.albumsByPlayCount(std::move(stop), userID, page);
  case AlbumOrder::LastPlayed:
    return q_.albumsByLastPlayed(std::move(stop), userID, page);
  }
  return fail("unknown album order");
}

Result<std::vector<store::Track>> Annotations::topTracks(std::stop_token stop,
                                                         std::string_view artistName,
                                                         std::int32_t count) const {
  // The bounds are applied silently: a count of 900 asks for 500 and -1 asks for 0.
  auto tracks =
      q_.topTracksOfArtist(std::move(stop), artistName, std::clamp(count, 0, kMaxTopTracks));
  if (!tracks)
    return fail(std::move(tracks.error()).wrap("top tracks"));
  return tracks;
}

Result<AnnotationMap> Annotations::of(std::stop_token stop, const Uuid &userID, ItemKind kind,
                                      std::span<const Uuid> ids, store::Averages averages) const {
  // Repeated identifiers are asked for once; the map holds at most one entry for each anyway.
  auto wanted = unique({ids.begin(), ids.end()});
  auto rows = q_.of(std::move(stop), userID, kind, wanted, averages);
  if (!rows)
    return fail(std::move(rows.error()).wrap("annotations"));
  AnnotationMap out;
  for (auto &row : *rows)
    out.emplace(row.ID, std::move(row));
  return out;
}

} // namespace tamberlo::userstate
