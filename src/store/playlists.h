// Named SQL of per-user state: playlists and their entries.
//
// The writes are guarded single statements: every check (the playlist
// exists, each track exists, each index is in range) and every change run
// in one statement, so a refused write changes nothing and no transaction
// is needed.
#pragma once

#include "store/store.h"

#include <cstdint>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

namespace tamberlo::store {

// A playlist with what its entries add up to. Entries whose track was
// deleted are gone with it, so the counts are of what can be played.
struct Playlist {
  Uuid ID;
  Uuid OwnerID;
  std::string OwnerName;
  std::string Name;
  std::string Comment;
  bool Public{};
  Timestamp CreatedAt;
  Timestamp ChangedAt;
  std::int64_t SongCount{};
  std::int64_t DurationMs{};
  // The sum of each track's duration in whole seconds, halves rounded up,
  // so it equals the sum of the durations the entries show.
  std::int64_t DurationSeconds{};
  // The album of the first entry whose album has a cover, the playlist's
  // picture; absent when none has one.
  std::optional<Uuid> CoverAlbumID;
};

struct NewPlaylist {
  Uuid OwnerID;
  std::string Name;
  std::string Comment;
  bool Public{};
  std::vector<Uuid> TrackIDs; // in order; a track may come more than once
};

// Absent fields stay as they are. Removals name indexes of the entries as
// they stand before the change; additions go to the end. With ReplaceTracks
// every entry is removed first and AddTrackIDs become the whole list.
struct PlaylistChange {
  std::optional<std::string> Name;
  std::optional<std::string> Comment;
  std::optional<bool> Public;
  std::vector<std::int32_t> RemoveIndexes;
  std::vector<Uuid> AddTrackIDs;
  bool ReplaceTracks{};
};

// What a guarded write found: it wrote only when Written.
enum class WriteVerdict { Written, NoSuchRecord, UnknownTrack, IndexOutOfRange };

class Playlists {
public:
  explicit Playlists(db::DBTX &db) : db_(&db) {}

  Result<Playlist> byID(std::stop_token stop, const Uuid &id) const;
  // The user's own playlists and everyone else's public ones, by name.
  Result<std::vector<Playlist>> visibleTo(std::stop_token stop, const Uuid &userID) const;
  // Every playlist of the owner, public or not, by name.
  Result<std::vector<Playlist>> ofOwner(std::stop_token stop, const Uuid &ownerID) const;
  // The entries' tracks in order.
  Result<std::vector<Track>> tracks(std::stop_token stop, const Uuid &playlistID) const;

  // The new playlist's identifier; UnknownTrack writes nothing.
  struct Created {
    WriteVerdict Verdict{};
    std::optional<Uuid> ID;
  };
  Result<Created> create(std::stop_token stop, const NewPlaylist &playlist) const;
  Result<WriteVerdict> update(std::stop_token stop, const Uuid &id,
                              const PlaylistChange &change) const;
  // NotFound when there is no such playlist.
  Status remove(std::stop_token stop, const Uuid &id) const;

private:
  db::DBTX *db_;
};

} // namespace tamberlo::store
