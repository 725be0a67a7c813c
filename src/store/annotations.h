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

// Whether a reading of annotations includes everyone's average rating.
enum class Averages { Include, Leave };

// One user's state of one item. Rating 0 is none; artists are never played.
struct Annotation {
  Uuid ID; // the item's
  std::optional<Timestamp> StarredAt;
  std::int32_t Rating{};
  std::int64_t PlayCount{};
  std::optional<Timestamp> LastPlayedAt;
  double AverageRating{}; // over every user who rated it; 0 when nobody did
};

// Identifiers sorted by the kind of row they name.
struct ItemsByKind {
  std::vector<Uuid> Tracks;
  std::vector<Uuid> Albums;
  std::vector<Uuid> Artists;
};

// One play of a track, at the time the player says it began.
struct Play {
  Uuid TrackID;
  Timestamp At;
};

class Annotations {
public:
  explicit Annotations(db::DBTX &db) : db_(&db) {}

  // The identifiers that name a track, an album or an artist, with their
  // kind; unknown ones are absent.
  Result<std::vector<Item>> resolve(std::stop_token stop, std::span<const Uuid> ids) const;

  // Stars the items at `at` in one statement; an item starred before keeps
  // its time. Identifiers of no such row are passed over.
  Status star(std::stop_token stop, const Uuid &userID, const ItemsByKind &items,
              Timestamp at) const;
  Status unstar(std::stop_token stop, const Uuid &userID, const ItemsByKind &items) const;
  // Rating 0..5 (0 removes it); anything else is refused by the table.
  Status setRating(std::stop_token stop, const Uuid &userID, ItemKind kind, const Uuid &id,
                   std::int32_t rating) const;
  // The plays in one statement: one more play each, last played never
  // going back in time. Plays of no such track are passed over.
  Status recordPlays(std::stop_token stop, const Uuid &userID, std::span<const Play> plays) const;

  // The user's state of the given items of one kind, ordered by identifier;
  // items nobody rated and the user never touched are absent. One statement.
  // Without averages (Averages::Leave) only the user's own rows are read,
  // for answers whose records carry no average rating.
  Result<std::vector<Annotation>> of(std::stop_token stop, const Uuid &userID, ItemKind kind,
                                     std::span<const Uuid> ids,
                                     Averages averages = Averages::Include) const;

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

  // The tracks of the artist with this exact name, by everyone's plays,
  // most first (ties by title); tracks nobody played are left out.
  Result<std::vector<Track>> topTracksOfArtist(std::stop_token stop, std::string_view artistName,
                                               std::int32_t limit) const;

private:
  db::DBTX *db_;
};

} // namespace tamberlo::store
