// Named SQL of per-user state: the saved play queue and bookmarks.
#pragma once

#include "store/playlists.h"
#include "store/store.h"

#include <cstdint>
#include <stop_token>
#include <string>
#include <vector>

namespace tamberlo::store {

// ---- Play queue ----

struct PlayQueue {
  Uuid UserID;
  std::string Username;
  std::int32_t CurrentIndex{};
  std::int64_t PositionMs{};
  Timestamp ChangedAt;
  std::string ChangedBy; // the client that saved it
};

struct QueueSave {
  std::vector<Uuid> TrackIDs; // in order; a track may come more than once
  std::int32_t CurrentIndex{};
  std::int64_t PositionMs{};
  std::string ChangedBy;
};

class PlayQueues {
public:
  explicit PlayQueues(db::DBTX &db) : db_(&db) {}

  // NotFound when the user has saved none.
  Result<PlayQueue> ofUser(std::stop_token stop, const Uuid &userID) const;
  Result<std::vector<Track>> tracks(std::stop_token stop, const Uuid &userID) const;
  // Replaces the user's queue with a non-empty list; UnknownTrack and
  // IndexOutOfRange (CurrentIndex outside the list) write nothing.
  Result<WriteVerdict> save(std::stop_token stop, const Uuid &userID, const QueueSave &queue) const;
  // Forgets the user's queue; having none is not an error.
  Status clear(std::stop_token stop, const Uuid &userID) const;

private:
  db::DBTX *db_;
};

// ---- Bookmarks ----

struct Bookmark {
  Uuid UserID;
  std::string Username;
  Uuid TrackID;
  std::int64_t PositionMs{};
  std::string Comment;
  Timestamp CreatedAt;
  Timestamp ChangedAt;
};

struct BookmarkWithTrack {
  store::Bookmark Bookmark;
  store::Track Track;
};

class Bookmarks {
public:
  explicit Bookmarks(db::DBTX &db) : db_(&db) {}

  // The user's bookmarks, most recently changed first.
  Result<std::vector<BookmarkWithTrack>> ofUser(std::stop_token stop, const Uuid &userID) const;
  // Creates or moves the user's bookmark of the track; NotFound when there
  // is no such track.
  Result<Bookmark> save(std::stop_token stop, const Uuid &userID, const Uuid &trackID,
                        std::int64_t positionMs, std::string_view comment) const;
  // NotFound when the user has no bookmark of the track.
  Status remove(std::stop_token stop, const Uuid &userID, const Uuid &trackID) const;

private:
  db::DBTX *db_;
};

} // namespace tamberlo::store
