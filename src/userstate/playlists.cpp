#include "userstate/playlists.h"

#include "accounts/accounts.h"
#include "common/text.h"

namespace tamberlo::userstate {

namespace {

std::unexpected<Refused> refuse(Refused::Reason why, std::string reason = {}) {
  return std::unexpected(Refused{why, Error(std::move(reason))});
}

std::unexpected<Refused> failed(Error cause, std::string_view step) {
  return std::unexpected(Refused{Refused::Reason::Failed, std::move(cause).wrap(step)});
}

bool mayChange(const store::User &caller, const store::Playlist &p) {
  return caller.IsAdmin || p.OwnerID == caller.ID;
}

bool maySee(const store::User &caller, const store::Playlist &p) {
  return p.Public || mayChange(caller, p);
}

// The playlist when it exists and the caller may see it.
Outcome<store::Playlist> visible(std::stop_token stop, db::DBTX &db, const store::User &caller,
                                 const Uuid &id) {
  auto p = store::Playlists(db).byID(std::move(stop), id);
  if (!p) {
    if (p.error().is(ErrorKind::NotFound))
      return refuse(Refused::Reason::NoSuchPlaylist);
    return failed(std::move(p.error()), "load playlist");
  }
  if (!maySee(caller, *p))
    return refuse(Refused::Reason::NoSuchPlaylist);
  return std::move(*p);
}

// The verdict of a guarded write as the caller's refusal.
std::optional<Refused> refusalOf(store::WriteVerdict verdict) {
  switch (verdict) {
  case store::WriteVerdict::Written:
    return std::nullopt;
  case store::WriteVerdict::NoSuchRecord:
    return Refused{Refused::Reason::NoSuchPlaylist, Error("no such playlist")};
  case store::WriteVerdict::UnknownTrack:
    return Refused{Refused::Reason::NoSuchTrack, Error("no such track")};
  case store::WriteVerdict::IndexOutOfRange:
    return Refused{Refused::Reason::BadIndex, Error("song index out of range")};
  }
  return Refused{Refused::Reason::Failed, Error("unknown write verdict")};
}

Outcome<store::Playlist> reload(std::stop_token stop, db::DBTX &db, const Uuid &id) {
  auto p = store::Playlists(db).byID(std::move(stop), id);
  if (!p)
    return failed(std::move(p.error()), "load playlist");
  return std::move(*p);
}

} // namespace

std::optional<Refused> checkPlaylistName(std::string_view name) {
  if (!text::storable(name))
    return Refused{Refused::Reason::Invalid,
                   Error("playlist name must be valid UTF-8 without NUL", ErrorKind::Invalid)};
  std::size_t chars = 0;
  for (std::size_t i = 0; i < name.size(); ++chars) {
    char32_t c = 0;
    i += text::decodeUtf8(name, i, c);
  }
  if (chars == 0 || chars > kMaxPlaylistNameChars)
    return Refused{Refused::Reason::Invalid,
                   Error("playlist name must be 1 to 1000 characters", ErrorKind::Invalid)};
  return std::nullopt;
}

Outcome<std::vector<store::Playlist>> visiblePlaylists(std::stop_token stop, db::DBTX &db,
                                                       const store::User &caller,
                                                       std::optional<std::string_view> ofUser) {
  const store::Playlists playlists(db);
  if (ofUser && !ofUser->empty()) {
    auto owner = accounts::userByName(stop, db, *ofUser);
    if (!owner && !owner.error().is(ErrorKind::NotFound))
      return failed(std::move(owner.error()), "load user");
    const bool self = owner && owner->ID == caller.ID;
    if (!self) {
      // Whether a name exists is told to administrators only.
      if (!caller.IsAdmin)
        return refuse(Refused::Reason::NotAllowed);
      if (!owner)
        return refuse(Refused::Reason::NoSuchUser);
      auto list = playlists.ofOwner(std::move(stop), owner->ID);
      if (!list)
        return failed(std::move(list.error()), "list playlists");
      return std::move(*list);
    }
  }
  auto list = playlists.visibleTo(std::move(stop), caller.ID);
  if (!list)
    return failed(std::move(list.error()), "list playlists");
  return std::move(*list);
}

Outcome<PlaylistWithTracks> playlist(std::stop_token stop, db::DBTX &db, const store::User &caller,
                                     const Uuid &id) {
  auto p = visible(stop, db, caller, id);
  if (!p)
    return std::unexpected(std::move(p.error()));
  auto tracks = store::Playlists(db).tracks(std::move(stop), id);
  if (!tracks)
    return failed(std::move(tracks.error()), "load playlist entries");
  return PlaylistWithTracks{std::move(*p), std::move(*tracks)};
}

Outcome<store::Playlist> createPlaylist(std::stop_token stop, db::DBTX &db,
                                        const store::User &caller, const NewPlaylist &p) {
  if (auto bad = checkPlaylistName(p.Name))
    return std::unexpected(std::move(*bad));
  if (!text::storable(p.Comment))
    return refuse(Refused::Reason::Invalid, "comment must be valid UTF-8 without NUL");
  auto created =
      store::Playlists(db).create(stop, {caller.ID, p.Name, p.Comment, p.Public, p.TrackIDs});
  if (!created)
    return failed(std::move(created.error()), "create playlist");
  if (auto refused = refusalOf(created->Verdict))
    return std::unexpected(std::move(*refused));
  return reload(std::move(stop), db, *created->ID);
}

Outcome<store::Playlist> updatePlaylist(std::stop_token stop, db::DBTX &db,
                                        const store::User &caller, const Uuid &id,
                                        const store::PlaylistChange &change) {
  if (change.Name)
    if (auto bad = checkPlaylistName(*change.Name))
      return std::unexpected(std::move(*bad));
  if (change.Comment && !text::storable(*change.Comment))
    return refuse(Refused::Reason::Invalid, "comment must be valid UTF-8 without NUL");
  auto p = visible(stop, db, caller, id);
  if (!p)
    return std::unexpected(std::move(p.error()));
  if (!mayChange(caller, *p))
    return refuse(Refused::Reason::NotAllowed);
  auto verdict = store::Playlists(db).update(stop, id, change);
  if (!verdict)
    return failed(std::move(verdict.error()), "update playlist");
  if (auto refused = refusalOf(*verdict))
    return std::unexpected(std::move(*refused));
  return reload(std::move(stop), db, id);
}

Outcome<void> deletePlaylist(std::stop_token stop, db::DBTX &db, const store::User &caller,
                             const Uuid &id) {
  auto p = visible(stop, db, caller, id);
  if (!p)
    return std::unexpected(std::move(p.error()));
  if (!mayChange(caller, *p))
    return refuse(Refused::Reason::NotAllowed);
  auto removed = store::Playlists(db).remove(std::move(stop), id);
  if (!removed) {
    // Deleted by someone else meanwhile.
    if (removed.error().is(ErrorKind::NotFound))
      return refuse(Refused::Reason::NoSuchPlaylist);
    return failed(std::move(removed.error()), "delete playlist");
  }
  return {};
}

} // namespace tamberlo::userstate
