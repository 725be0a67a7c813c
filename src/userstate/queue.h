// Per-user state: the saved play queue and bookmarks. Each user sees and
// changes only their own.
#pragma once

#include "store/queue.h"
#include "userstate/playlists.h"

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string_view>
#include <vector>

namespace tamberlo::userstate {

struct SavedQueue {
  store::PlayQueue Queue;
  std::vector<store::Track> Tracks; // tracks deleted since are gone
};

// Nothing when the user has saved no queue.
Outcome<std::optional<SavedQueue>> playQueue(std::stop_token stop, db::DBTX &db,
                                             const store::User &user);

// Replaces the user's queue; an empty list forgets it. NoSuchTrack and
// BadIndex (CurrentIndex outside a non-empty list) write nothing; a negative
// position is Invalid.
Outcome<void> savePlayQueue(std::stop_token stop, db::DBTX &db, const store::User &user,
                            const store::QueueSave &queue);

Outcome<std::vector<store::BookmarkWithTrack>> bookmarks(std::stop_token stop, db::DBTX &db,
                                                         const store::User &user);
// Creates or moves the user's bookmark of the track: NoSuchTrack, and
// Invalid for a negative position or a comment that cannot be stored.
Outcome<store::Bookmark> saveBookmark(std::stop_token stop, db::DBTX &db, const store::User &user,
                                      const Uuid &trackID, std::int64_t positionMs,
                                      std::string_view comment);
// NoSuchBookmark when the user has none of the track.
Outcome<void> deleteBookmark(std::stop_token stop, db::DBTX &db, const store::User &user,
                             const Uuid &trackID);

} // namespace tamberlo::userstate
