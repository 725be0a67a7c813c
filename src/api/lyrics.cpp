// A track's lyrics, read from its sidecar file, its tag and the catalogue
// when asked.
#include "api/handlers.h"

#include "media/lyrics.h"

namespace tamberlo::api {

http::Response Handlers::getTrackLyrics(http::Request &req) const {
  auto id = parseUUID(req.param("id"));
  if (!id)
    return writeErr(400, "bad_request", "invalid track id");
  const store::Store q(*pool);
  auto track = q.tracks.byID(req.stop, *id);
  if (!track) {
    if (track.error().is(ErrorKind::NotFound))
      return writeErr(404, "not_found", "track not found");
    logger->error("api: get track failed", {{"err", track.error()}});
    return writeErr(500, "server_error", "lookup failed");
  }
  auto all = media::trackLyrics(req.stop, q, *roots, *track);
  if (!all) {
    logger->error("api: read lyrics failed", {{"err", all.error()}});
    return writeErr(500, "server_error", "lookup failed");
  }
  LyricsRecord out;
  if (!all->empty()) {
    // The native record has no offset of its own: its starts are when to
    // show each line.
    const auto first = media::withOffsetApplied(std::move(all->front()));
    out.Synced = first.Synced;
    out.Lines.reserve(first.Lines.size());
    for (const auto &line : first.Lines)
      out.Lines.push_back(
          {first.Synced ? std::optional<std::int64_t>(line.StartMs) : std::nullopt, line.Text});
  }
  return writeJSON(200, out);
}

} // namespace tamberlo::api
