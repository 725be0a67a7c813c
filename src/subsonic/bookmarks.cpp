// Bookmarks and the saved play queue: each user's own. The rules are
// userstate's; this file reads parameters and shapes answers.
#include "subsonic/handlers.h"

#include "subsonic/authentication.h"
#include "subsonic/protocol/envelope.h"
#include "subsonic/protocol/params.h"
#include "userstate/queue.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tamberlo::subsonic {
namespace {

constexpr std::string_view kMsgFailedToLoadPlayQueue = "Failed to load play queue";
constexpr std::string_view kMsgFailedToSavePlayQueue = "Failed to save play queue";
constexpr std::string_view kMsgFailedToLoadBookmarks = "Failed to load bookmarks";
constexpr std::string_view kMsgFailedToSaveBookmark = "Failed to save bookmark";
constexpr std::string_view kMsgFailedToDeleteBookmark = "Failed to delete bookmark";
constexpr std::string_view kMsgCurrentNotInQueue = "Current song is not in the queue";
constexpr std::string_view kMsgIndexOutsideQueue = "Current index is outside the queue";
constexpr std::string_view kMsgMissingCurrentIndex = "Missing required parameter: currentIndex";
constexpr std::string_view kMsgMissingPosition = "Missing required parameter: position";

// A decimal integer parameter: nothing when absent or empty, false when it
// is not a number.
std::optional<std::optional<std::int64_t>> integerParam(const http::Params &p,
                                                        std::string_view key) {
  const auto text = p.get(key);
  if (text.empty())
    return std::optional<std::int64_t>{};
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size())
    return std::nullopt;
  return std::optional<std::int64_t>{v};
}

// What both queue forms answer: the saved queue with its songs, or nothing.
struct LoadedQueue {
  store::PlayQueue Queue;
  std::vector<SongRef> Songs;
};

std::expected<std::optional<LoadedQueue>, http::Response> loadQueue(const Handlers &h,
                                                                    http::Request &req) {
  const auto user = UserFromContext(req);
  if (!user)
    return std::unexpected(WriteFail(req, kErrNotAuthorized, kMsgNotAuthenticated));
  auto saved = userstate::playQueue(req.stop, *h.pool, *user);
  if (!saved)
    return std::unexpected(
        h.refuse(req, stateRefusal(saved.error(), kMsgSongNotFound, kMsgFailedToLoadPlayQueue)));
  if (!*saved)
    return std::nullopt;
  auto songs = songRefs(req.stop, catalogue::Catalogue(*h.pool), std::move((*saved)->Tracks));
  if (!songs)
    return std::unexpected(h.failed(req, kMsgFailedToLoadPlayQueue, songs.error()));
  return LoadedQueue{std::move((*saved)->Queue), std::move(*songs)};
}

// Saves the list with the current song at index; no songs forget the queue.
// indexRefusal answers an index outside the list instead of the generic
// refusal.
http::Response saveQueue(const Handlers &h, http::Request &req, std::vector<Uuid> ids,
                         std::int64_t index, std::optional<Refusal> indexRefusal = std::nullopt) {
  const auto user = UserFromContext(req);
  if (!user)
    return WriteFail(req, kErrNotAuthorized, kMsgNotAuthenticated);
  const auto p = params(req);
  const auto position = integerParam(*p, "position");
  if (!position)
    return h.refuse(req, invalidValue("position"));
  if (index < 0 || index > INT32_MAX)
    index = -1; // refused by the domain as outside the list
  auto saved = userstate::savePlayQueue(req.stop, *h.pool, *user,
                                        {.TrackIDs = std::move(ids),
                                         .CurrentIndex = static_cast<std::int32_t>(index),
                                         .PositionMs = position->value_or(0),
                                         .ChangedBy = std::string(p->get("c"))});
  if (!saved) {
    if (indexRefusal && saved.error().Why == userstate::Refused::Reason::BadIndex)
      return h.refuse(req, *indexRefusal);
    return h.refuse(req, stateRefusal(saved.error(), kMsgSongNotFound, kMsgFailedToSavePlayQueue));
  }
  return okEnvelope(req);
}

} // namespace

http::Response Handlers::getPlayQueue(http::Request &req) const {
  auto loaded = loadQueue(*this, req);
  if (!loaded)
    return std::move(loaded.error());
  // No saved queue: the envelope without a payload.
  if (!*loaded)
    return okEnvelope(req);
  auto &[queue, songs] = **loaded;
  Answer<"playQueue", PlayQueue> resp{NewEnvelope(kStatusOK)};
  auto &out = resp.Value;
  out.Position = queue.PositionMs;
  out.Username = queue.Username;
  out.Changed = timestamptzToRFC3339(queue.ChangedAt);
  out.ChangedBy = queue.ChangedBy;
  // Songs deleted since the save can leave the index past the end.
  if (queue.CurrentIndex >= 0 && static_cast<std::size_t>(queue.CurrentIndex) < songs.size())
    out.Current = songs[static_cast<std::size_t>(queue.CurrentIndex)].ID;
  out.Entries = std::move(songs);
  Annotator annotations;
  annotations.addAll(out.Entries);
  return annotated(req, annotations, resp);
}

http::Response Handlers::savePlayQueue(http::Request &req) const {
  const auto p = params(req);
  auto ids = songIDs(*p, "id");
  if (!ids)
    return refuse(req, ids.error());
  // The first occurrence of the current song; none given is the first.
  std::int64_t index = 0;
  if (const auto current = p->get("current"); !current.empty() && !ids->empty()) {
    const auto id = parseUUID(current);
    auto it = id ? std::find(ids->begin(), ids->end(), *id) : ids->end();
    if (it == ids->end())
      return WriteFail(req, kErrGeneric, kMsgCurrentNotInQueue);
    index = it - ids->begin();
  }
  return saveQueue(*this, req, std::move(*ids), index);
}

http::Response Handlers::getPlayQueueByIndex(http::Request &req) const {
  auto loaded = loadQueue(*this, req);
  if (!loaded)
    return std::move(loaded.error());
  if (!*loaded)
    return okEnvelope(req);
  auto &[queue, songs] = **loaded;
  // Songs deleted since the save can leave the index past the end.
  const auto last = songs.empty() ? 0 : static_cast<std::int64_t>(songs.size()) - 1;
  Answer<"playQueueByIndex", PlayQueueByIndex> resp{
      NewEnvelope(kStatusOK),
      PlayQueueByIndex{.CurrentIndex = std::min<std::int64_t>(queue.CurrentIndex, last),
                       .Position = queue.PositionMs,
                       .Username = queue.Username,
                       .Changed = timestamptzToRFC3339(queue.ChangedAt),
                       .ChangedBy = queue.ChangedBy,
                       .Entries = std::move(songs)}};
  Annotator annotations;
  annotations.addAll(resp.Value.Entries);
  return annotated(req, annotations, resp);
}

// The index-based queue extension answers 10 for an index that names no
// song of the list: outside it, not a number, or given without songs; and
// for songs without an index. Neither clears the queue.
http::Response Handlers::savePlayQueueByIndex(http::Request &req) const {
  const auto p = params(req);
  auto ids = songIDs(*p, "id");
  if (!ids)
    return refuse(req, ids.error());
  const Refusal outside{kErrMissingParameter, std::string(kMsgIndexOutsideQueue)};
  const auto index = integerParam(*p, "currentIndex");
  if (!index || (*index && ids->empty()))
    return refuse(req, outside);
  if (!*index && !ids->empty())
    return refuse(req, Refusal{kErrMissingParameter, std::string(kMsgMissingCurrentIndex)});
  return saveQueue(*this, req, std::move(*ids), index->value_or(0), outside);
}

http::Response Handlers::getBookmarks(http::Request &req) const {
  const auto user = UserFromContext(req);
  if (!user)
    return WriteFail(req, kErrNotAuthorized, kMsgNotAuthenticated);
  auto marks = userstate::bookmarks(req.stop, *pool, *user);
  if (!marks)
    return refuse(req, stateRefusal(marks.error(), kMsgSongNotFound, kMsgFailedToLoadBookmarks));
  std::vector<store::Track> tracks;
  tracks.reserve(marks->size());
  for (const auto &m : *marks)
    tracks.push_back(m.Track);
  auto songs = songRefs(req.stop, catalogue::Catalogue(*pool), std::move(tracks));
  if (!songs)
    return failed(req, kMsgFailedToLoadBookmarks, songs.error());
  Answer<"bookmarks", BookmarksContainer> resp{NewEnvelope(kStatusOK)};
  auto &out = resp.Value;
  out.Bookmarks.reserve(marks->size());
  for (std::size_t i = 0; i < marks->size(); ++i) {
    const auto &b = (*marks)[i].Bookmark;
    out.Bookmarks.push_back({.Position = b.PositionMs,
                             .Username = b.Username,
                             .Comment = b.Comment,
                             .Created = timestamptzToRFC3339(b.CreatedAt),
                             .Changed = timestamptzToRFC3339(b.ChangedAt),
                             .Entry = std::move((*songs)[i])});
  }
  // The records stay where they are from here until the answer is written.
  Annotator annotations;
  for (auto &bookmark : out.Bookmarks)
    annotations.add(bookmark.Entry);
  return annotated(req, annotations, resp);
}

http::Response Handlers::createBookmark(http::Request &req) const {
  const auto user = UserFromContext(req);
  if (!user)
    return WriteFail(req, kErrNotAuthorized, kMsgNotAuthenticated);
  const auto id = requiredID(req, kMsgSongNotFound);
  if (!id)
    return std::move(id.error());
  const auto p = params(req);
  const auto position = integerParam(*p, "position");
  if (!position)
    return refuse(req, invalidValue("position"));
  if (!*position)
    return WriteFail(req, kErrMissingParameter, kMsgMissingPosition);
  auto saved = userstate::saveBookmark(req.stop, *pool, *user, *id, **position, p->get("comment"));
  if (!saved)
    return refuse(req, stateRefusal(saved.error(), kMsgSongNotFound, kMsgFailedToSaveBookmark));
  return okEnvelope(req);
}

http::Response Handlers::deleteBookmark(http::Request &req) const {
  const auto user = UserFromContext(req);
  if (!user)
    return WriteFail(req, kErrNotAuthorized, kMsgNotAuthenticated);
  const auto id = requiredID(req, kMsgSongNotFound);
  if (!id)
    return std::move(id.error());
  auto removed = userstate::deleteBookmark(req.stop, *pool, *user, *id);
  if (!removed)
    return refuse(req, stateRefusal(removed.error(), kMsgSongNotFound, kMsgFailedToDeleteBookmark));
  return okEnvelope(req);
}

} // namespace tamberlo::subsonic
