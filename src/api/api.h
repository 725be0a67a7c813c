// The native JSON API under /api: username/password login issuing session
// tokens (cookie or bearer), logout, the current user with their password,
// sessions and API token, the paged artist list, one artist, album or track,
// search, each user's own state (stars, ratings, plays, now playing, album
// lists, playlists, the play queue), and the administrators' scans, catalogue
// totals and user management.
//
// Everything answers JSON ("application/json", compact, one line feed at the
// end, error body {"error":{"code":...,"message":...}}) except the session
// guard in front of every route but login, which answers plain text.
//
// Per-user state is the caller's own. Every artist, album and track
// reference carries the caller's "starred" and "rating" after its catalogue
// keys, albums and tracks also "play_count" and "last_played_at" (left out
// when never played), read with one statement per kind for a whole answer.
// An identifier that does not parse is 400 ("invalid track id"), one of
// nothing (or of another kind) 404; someone else's private playlist is 404,
// their public one 403 to change. Bodies that are not JSON objects of the
// right field types, or larger than 64 KiB (1 MiB for lists of track ids),
// are 400 "invalid JSON body". A user without the scrobble permission gets
// 204 for plays and now playing, and nothing is recorded. With no saved
// queue, GET /api/me/queue answers 200 with no tracks, zeros, changed_by ""
// and no changed_at.
#pragma once

#include "accounts/accounts.h"
#include "db/db.h"
#include "http/cors.h"
#include "http/router.h"
#include "library/library.h"
#include "library/roots.h"
#include "logging/logging.h"
#include "media/covers.h"
#include "media/transcoder.h"

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

namespace tamberlo::api {

// Registers the API on router below "/api": login unguarded, then a group
// behind RequireUser(pool) with logout, /me (with its password, sessions and
// a new API token),
// the catalogue and search routes, and the caller's state:
//   PUT|DELETE /{tracks|albums|artists}/{id}/star, PUT .../{id}/rating
//   POST /tracks/{id}/plays, POST /now-playing, GET /me/starred
//   GET /albums?list=recently_added|recently_played|most_played|starred|
//                    top_rated|random|by_name|by_artist|by_year
//   GET|POST /playlists, GET|PATCH|DELETE /playlists/{id},
//   PUT|POST /playlists/{id}/tracks (replace, append)
//   GET|PUT /me/queue
//   GET /albums/{id}/cover, /tracks/{id}/cover, /artists/{id}/image (?size=N)
// Unknown paths and wrong methods get the router's own 404 and 405, without
// passing the guard; HEAD answers as GET on every GET route. pool must be
// set; a null logger discards.
//
// Same-origin by default: no answer carries CORS headers. With Cors, a page
// of a listed origin may call every route (the administrators' included)
// with credentials: its answers carry that origin and
// "Access-Control-Allow-Credentials: true", its preflights are answered
// 204 before the guards (http::credentialedCors). The session cookie's
// cross-site rule stays: a change made with it still needs a JSON body or
// X-Requested-With, which such a page sends after its preflight.
struct MountDeps {
  std::optional<accounts::Secrets> Secrets;          // seals new passwords
  std::shared_ptr<accounts::LoginThrottle> Throttle; // shared with Subsonic; made when absent
  std::shared_ptr<const media::Covers> Covers; // made without a cache (over Roots) when absent
  std::shared_ptr<const media::Transcoder> Transcoder; // made with the defaults when absent
  http::CorsOrigins Cors;                              // server.cors_origins; empty: none
  // The music folders every file served is opened inside; absent: none, so
  // no file is served.
  std::shared_ptr<const library::Roots> Roots;
};
void Mount(http::Router &router, std::shared_ptr<db::DBTX> pool, logging::LoggerPtr logger,
           MountDeps deps = {});

// ---- the operator's scans: POST and GET /api/admin/scan ----

// Runs one complete scan and reports its counters and error, if any.
using ScanTrigger = std::function<library::ScanOutcome(std::stop_token)>;
// Tells whether a scan is under way and how the last one ended.
using ScanStatusReader = std::function<library::ScanStatus()>;

// A trigger that runs scans through the process's scan jobs.
ScanTrigger scanTriggerFor(std::shared_ptr<library::ScanJobs> scans);
// The status the process's scan jobs keep.
ScanStatusReader scanStatusFor(std::shared_ptr<library::ScanJobs> scans);

// Runs the scan inside the request (the request's stop token stops it) and
// answers 200 with the counters, or 500 with {"error":…,"stats":{…}} after
// logging "admin scan failed".
http::Response handleAdminScan(const ScanTrigger &scan, const logging::Logger &logger,
                               http::Request &req);

// handleAdminScan bound to its collaborators, ready for the router.
http::Handler adminScanHandler(ScanTrigger scan, logging::LoggerPtr logger);

// 200 {"scanning":…,"scanned":…} (the running scan's files, or the last
// one's), then, once a scan has returned since the process started,
// "last_scan":{"started_at","finished_at","stats":{…},"error"?} ("error"
// only when it failed).
http::Response handleScanStatus(const ScanStatusReader &status);
http::Handler scanStatusHandler(ScanStatusReader status);

// Registers the administrator group below "/api/admin": the catalogue's
// totals (GET /stats), the user routes, and the scan routes: POST /scan
// without a trigger and GET /scan without a status reader are not there. The
// guard runs before routing inside the group, so unknown paths and wrong
// methods are only revealed to administrators.
void MountAdmin(http::Router &router, std::shared_ptr<db::DBTX> pool, ScanTrigger scan,
                ScanStatusReader scanStatus, logging::LoggerPtr logger, MountDeps deps = {});

} // namespace tamberlo::api
