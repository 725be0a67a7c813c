// Named SQL of per-user state: stars, ratings and plays of tracks, albums
// and artists. One table per kind; an album's plays are its tracks' plays,
// summed in the statements that read them.
#pragma once

#include "store/store.h"

namespace tamberlo::store {

// What kind of catalogue row an identifier names.
enum class ItemKind { Track, Album, Artist };

struct Item {
  Uuid ID;
  ItemKind Kind{};
};

// One user's state of one item. Rating 0 is none; artists are never played.
struct Annotation {
  Uuid ID; // the item's
  std::optional<Timestamp> StarredAt;
  std::int32_t Rating{};
  std::int64_t PlayCount{};
  std::optional<Timestamp> LastPlayedAt;
};

class Annotations {
public:
  explicit Annotations(db::DBTX &db) : db_(&db) {}

  // The identifiers that name a track, an album or an artist, with their
  // kind; unknown ones are absent.
  Result<std::vector<Item>> resolve(std::stop_token stop, std::span<const Uuid> ids) const;

  // Stars the items of one kind at `at`; an item starred before keeps its
  // time. Identifiers of no such row are passed over.
  Status star(std::stop_token stop, const Uuid &userID, ItemKind kind, std::span<const Uuid> ids,
              Timestamp at) const;
  Status unstar(std::stop_token stop, const Uuid &userID, ItemKind kind,
                std::span<const Uuid> ids) const;
  // Rating 0..5 (0 removes it); anything else is refused by the table.
  Status setRating(std::stop_token stop, const Uuid &userID, ItemKind kind, const Uuid &id,
                   std::int32_t rating) const;
  // One more play of the track, played at `at` (last played never goes
  // back in time). NotFound when no such track exists.
  Status recordPlay(std::stop_token stop, const Uuid &userID, const Uuid &trackID,
                    Timestamp at) const;

  // The user's state of the given items of one kind, ordered by identifier;
  // items the user never touched are absent. One statement.
  Result<std::vector<Annotation>> of(std::stop_token stop, const Uuid &userID, ItemKind kind,
                                     std::span<const Uuid> ids) const;

  // The user's starred rows, newest star first.
  Result<std::vector<Artist>> starredArtists(std::stop_token stop, const Uuid &userID,
                                             std::int32_t limit) const;
  Result<std::vector<Album>> starredAlbums(std::stop_token stop, const Uuid &userID,
                                           Page page) const;
  Result<std::vector<Track>> starredTracks(std::stop_token stop, const Uuid &userID,
                                           std::int32_t limit) const;
  // Albums the user rated, highest first; played most, most first; played
  // last, latest first. Ties by sort title.
  Result<std::vector<Album>> albumsByRating(std::stop_token stop, const Uuid &userID,
                                            Page page) const;
  Result<std::vector<Album>> albumsByPlayCount(std::stop_token stop, const Uuid &userID,
                                               Page page) const;
  Result<std::vector<Album>> albumsByLastPlayed(std::stop_token stop, const Uuid &userID,
                                                Page page) const;

private:
  db::DBTX *db_;
};

} // namespace tamberlo::store
