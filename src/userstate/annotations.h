// Per-user state: what each user starred and rated, and what they played.
// Both front ends ask here; the store only runs the statements.
#pragma once

#include "store/annotations.h"

#include <map>

namespace tamberlo::userstate {

using store::Annotation;
using store::ItemKind;

inline constexpr std::int32_t kMaxRating = 5;
// The most items of each kind a starred listing holds.
inline constexpr std::int32_t kMaxStarred = 5000;
// The most tracks a top-tracks list holds.
inline constexpr std::int32_t kMaxTopTracks = 500;

// The identifiers of one star or unstar request, by what they may name.
struct Targets {
  std::vector<Uuid> Any; // a track, an album or an artist
  std::vector<Uuid> Albums;
  std::vector<Uuid> Artists;
  std::vector<Uuid> Tracks;

  bool empty() const { return Any.empty() && Albums.empty() && Artists.empty() && Tracks.empty(); }
};

using store::Play;

// The user's starred rows, newest star first.
struct Starred {
  std::vector<store::Artist> Artists;
  std::vector<store::Album> Albums;
  std::vector<store::Track> Tracks;
};

// The album lists made of one user's state.
enum class AlbumOrder {
  Starred,    // newest star first
  Rating,     // highest rating first, unrated left out
  PlayCount,  // most played first (the sum of the tracks' plays), unplayed left out
  LastPlayed, // latest play of any track first, unplayed left out
};

// The annotations of many items of one kind, by identifier; untouched
// items are absent.
using AnnotationMap = std::map<Uuid, Annotation>;

class Annotations {
public:
  explicit Annotations(db::DBTX &db) : q_(db), db_(&db) {}

  // Every identifier must name a row of a kind it may name, or nothing is
  // written and the error is NotFound; the rest is one statement. Starring a starred item keeps its
  // first time; unstarring an unstarred one does nothing.
  Status star(std::stop_token stop, const Uuid &userID, const Targets &targets, Timestamp at) const;
  Status unstar(std::stop_token stop, const Uuid &userID, const Targets &targets) const;

  // Rating 0..5 of whatever the identifier names (0 removes the rating):
  // Invalid outside that range, NotFound for an identifier of nothing.
  Status setRating(std::stop_token stop, const Uuid &userID, const Uuid &id,
                   std::int32_t rating) const;
  // The same for an item whose kind the caller knows.
  Status setRating(std::stop_token stop, const Uuid &userID, ItemKind kind, const Uuid &id,
                   std::int32_t rating) const;

  // One play each, in one statement. Every track must exist (NotFound
  // otherwise, and nothing is recorded). A track's last play never moves
  // back in time.
  Status recordPlays(std::stop_token stop, const Uuid &userID, std::span<const Play> plays) const;

  Result<Starred> starred(std::stop_token stop, const Uuid &userID) const;
  Result<std::vector<store::Album>> albums(std::stop_token stop, const Uuid &userID,
                                           AlbumOrder order, store::Page page) const;

  // The most played tracks of the artist named so, across every user.
  Result<std::vector<store::Track>> topTracks(std::stop_token stop, std::string_view artistName,
                                              std::int32_t count) const;

  // The user's state of the items in one statement (an album's plays are
  // its tracks').
  Result<AnnotationMap> of(std::stop_token stop, const Uuid &userID, ItemKind kind,
                           std::span<const Uuid> ids,
                           store::Averages averages = store::Averages::Include) const;

private:
  // The identifiers by kind, or NotFound when one names nothing it may.
  Result<store::ItemsByKind> resolve(std::stop_token stop, const Targets &targets) const;

  store::Annotations q_;
  db::DBTX *db_;
};

} // namespace tamberlo::userstate
