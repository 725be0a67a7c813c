#include "userstate/queue.h"

#include "common/text.h"

namespace tamberlo::userstate {

namespace {

std::unexpected<Refused> refuse(Refused::Reason why, std::string reason = {}) {
  return std::unexpected(
      Refused{why, Error(std::move(reason),
                         why == Refused::Reason::Invalid ? ErrorKind::Invalid : ErrorKind::Other)});
}

std::unexpected<Refused> failed(Error cause, std::string_view step) {
  return std::unexpected(Refused{Refused::Reason::Failed, std::move(cause).wrap(step)});
}

} // namespace

Outcome<std::optional<SavedQueue>> playQueue(std::stop_token stop, db::DBTX &db,
                                             const store::User &user) {
  const store::PlayQueues queues(db);
  auto queue = queues.ofUser(stop, user.ID);
  if (!queue) {
    if (queue.error().is(ErrorKind::NotFound))
      return std::nullopt;
    return failed(std::move(queue.error()), "load play queue");
  }
  auto tracks = queues.tracks(std::move(stop), user.ID);
  if (!tracks)
    return failed(std::move(tracks.error()), "load play queue entries");
  return SavedQueue{std::move(*queue), std::move(*tracks)};
}

Outcome<void> savePlayQueue(std::stop_token stop, db::DBTX &db, const store::User &user,
                            const store::QueueSave &queue) {
  if (queue.PositionMs < 0)
    return refuse(Refused::Reason::Invalid, "position must not be negative");
  if (!text::storable(queue.ChangedBy))
    return refuse(Refused::Reason::Invalid, "client name must be valid UTF-8 without NUL");
  const store::PlayQueues queues(db);
  if (queue.TrackIDs.empty()) {
    if (auto cleared = queues.clear(std::move(stop), user.ID); !cleared)
      return failed(std::move(cleared.error()), "clear play queue");
    return {};
  }
  auto verdict = queues.save(std::move(stop), user.ID, queue);
  if (!verdict)
    return failed(std::move(verdict.error()), "save play queue");
  switch (*verdict) {
  case store::WriteVerdict::Written:
    return {};
  case store::WriteVerdict::UnknownTrack:
    return refuse(Refused::Reason::NoSuchTrack, "no such track");
  case store::WriteVerdict::IndexOutOfRange:
    return refuse(Refused::Reason::BadIndex, "current index outside the queue");
  case store::WriteVerdict::NoSuchRecord:
    break;
  }
  return refuse(Refused::Reason::Failed, "unexpected write verdict");
}

Outcome<std::vector<store::BookmarkWithTrack>> bookmarks(std::stop_token stop, db::DBTX &db,
                                                         const store::User &user) {
  auto list = store::Bookmarks(db).ofUser(std::move(stop), user.ID);
  if (!list)
    return failed(std::move(list.error()), "list bookmarks");
  return std::move(*list);
}

Outcome<store::Bookmark> saveBookmark(std::stop_token stop, db::DBTX &db, const store::User &user,
                                      const Uuid &trackID, std::int64_t positionMs,
                                      std::string_view comment) {
  if (positionMs < 0)
    return refuse(Refused::Reason::Invalid, "position must not be negative");
  if (!text::storable(comment))
    return refuse(Refused::Reason::Invalid, "comment must be valid UTF-8 without NUL");
  auto saved = store::Bookmarks(db).save(std::move(stop), user.ID, trackID, positionMs, comment);
  if (!saved) {
    if (saved.error().is(ErrorKind::NotFound))
      return refuse(Refused::Reason::NoSuchTrack, "no such track");
    return failed(std::move(saved.error()), "save bookmark");
  }
  return std::move(*saved);
}

Outcome<void> deleteBookmark(std::stop_token stop, db::DBTX &db, const store::User &user,
                             const Uuid &trackID) {
  auto removed = store::Bookmarks(db).remove(std::move(stop), user.ID, trackID);
  if (!removed) {
    if (removed.error().is(ErrorKind::NotFound))
      return refuse(Refused::Reason::NoSuchBookmark, "no such bookmark");
    return failed(std::move(removed.error()), "delete bookmark");
  }
  return {};
}

} // namespace tamberlo::userstate
