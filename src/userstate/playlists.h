// Per-user state: playlists. Who may see and change a playlist, and what a
// valid change is, written once for both front ends. A playlist is seen by
// its owner, by everyone when public, and by administrators; it is changed
// or deleted only by its owner or an administrator.
#pragma once

#include "common/error.h"
#include "db/db.h"
#include "store/playlists.h"
#include "store/store.h"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace tamberlo::userstate {

inline constexpr std::size_t kMaxPlaylistNameChars = 1000;

// Why a request about per-user state was refused. Cause holds the store's
// error for Failed and the reason in words for Invalid; each front end
// chooses its own message for the others.
struct Refused {
  enum class Reason {
    NoSuchPlaylist, // absent, or not visible to the caller
    NoSuchUser,
    NoSuchTrack, // a track named by the request does not exist
    NoSuchBookmark,
    NotAllowed, // visible but not the caller's to change
    BadIndex,   // an index outside the list
    Invalid,    // a rule about the values (a name too long, ...)
    Failed      // the store failed
  } Why;
  Error Cause;
};

template <typename T> using Outcome = std::expected<T, Refused>;

struct PlaylistWithTracks {
  store::Playlist Playlist;
  std::vector<store::Track> Tracks;
};

// The caller's playlists and everyone's public ones; with ofUser naming
// someone else, that user's playlists for an administrator (NoSuchUser when
// no account has the name) and NotAllowed for anyone else.
Outcome<std::vector<store::Playlist>> visiblePlaylists(std::stop_token stop, db::DBTX &db,
                                                       const store::User &caller,
                                                       std::optional<std::string_view> ofUser);

// NoSuchPlaylist also when it is someone else's private playlist.
Outcome<PlaylistWithTracks> playlist(std::stop_token stop, db::DBTX &db, const store::User &caller,
                                     const Uuid &id);

struct NewPlaylist {
  std::string Name;
  std::string Comment;
  bool Public = false;
  std::vector<Uuid> TrackIDs;
};

// The caller's new playlist; NoSuchTrack writes nothing.
Outcome<store::Playlist> createPlaylist(std::stop_token stop, db::DBTX &db,
                                        const store::User &caller, const NewPlaylist &playlist);

// One change in one statement (store::PlaylistChange): nothing is written
// when any part is refused.
Outcome<store::Playlist> updatePlaylist(std::stop_token stop, db::DBTX &db,
                                        const store::User &caller, const Uuid &id,
                                        const store::PlaylistChange &change);

Outcome<void> deletePlaylist(std::stop_token stop, db::DBTX &db, const store::User &caller,
                             const Uuid &id);

// 1 to kMaxPlaylistNameChars characters of valid UTF-8 without NUL; Invalid
// with the reason otherwise.
std::optional<Refused> checkPlaylistName(std::string_view name);

} // namespace tamberlo::userstate
