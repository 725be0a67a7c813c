// The media endpoints of the Subsonic API: streaming, downloads, cover art,
// scrobbles and the now-playing map.
//
// stream, download and getCoverArt answer with the file's bytes as they lie
// on disk (no transcoding, no scaling), with byte ranges and conditional
// requests; failures before the first byte are envelope answers.
#pragma once

#include "common/time.h"
#include "common/uuid.h"
#include "db/db.h"
#include "db/dbq.h"
#include "http/http.h"
#include "media/media.h"

#include <array>
#include <map>
#include <memory>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>

namespace tamberlo::subsonic {

// Who plays what: one entry per user, keyed by the account's identifier
// (uuidToID), replaced by each "now playing" scrobble and never removed. The
// only state the Subsonic API shares between requests.
class nowPlayingMap {
public:
  struct Entry {
    Uuid trackID;
    Timestamp at;
  };
  // Stores the entry under the key, replacing the user's earlier one.
  void Set(const std::string &userKey, Entry entry);
  std::map<std::string, Entry> snapshot() const;

private:
  mutable std::shared_mutex mu_;
  std::map<std::string, Entry> entries_;
};

struct mediaHandlers {
  db::PoolPtr pool;
  std::shared_ptr<nowPlayingMap> nowPlaying;

  // The track's file as it is: "id" names the track.
  http::Response handleStream(http::Request &req) const;
  // The same, with "Content-Disposition: attachment; filename=..." added.
  http::Response handleDownload(http::Request &req) const;
  // The album's cover: "id" names an album or a track.
  http::Response handleGetCoverArt(http::Request &req) const;
  // "submission=false" (any case) records the track as the caller's now
  // playing; anything else is acknowledged and forgotten.
  http::Response handleScrobble(http::Request &req) const;

  // The shared body of stream and download.
  http::Response serveTrack(http::Request &req, bool attachment) const;
};

// A fresh map, empty at every start of the process.
std::shared_ptr<nowPlayingMap> newNowPlayingMap();
mediaHandlers newMediaHandlers(db::PoolPtr pool);

inline constexpr std::string_view kMsgTrackNotFound = "Track not found";
inline constexpr std::string_view kMsgFailedToLoadTrack = "Failed to load track";
inline constexpr std::string_view kMsgTrackFileNotFound = "Track file not found";
inline constexpr std::string_view kMsgFailedToStatTrack = "Failed to stat track file";
inline constexpr std::string_view kMsgCoverArtNotFound = "Cover art not found";
inline constexpr std::string_view kMsgFailedToStatCover = "Failed to stat cover art";

using media::findSidecarCover;
using media::imageContentType;
using media::resolveAlbumCoverPath;
using media::sidecarNames;

// Sends the image at path with its content type, or the envelope failure
// 70 "Cover art not found" when it cannot be opened.
http::Response serveImage(const http::Request &req, const std::string &path);

// The last element of a path, as clients get it for a download's name.
std::string baseName(std::string_view path);

} // namespace tamberlo::subsonic
