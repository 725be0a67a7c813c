// Times the Subsonic catalogue handlers on a filled database, called directly
// on the pool (no HTTP), answers encoded as JSON. bench/subsonic_catalogue.sh
// fills the database and times the single SQL statements beside it.
//
//   bench_subsonic_catalogue --url URL --migrate-only
//   bench_subsonic_catalogue --url URL [--runs N] [--query WORD] [--user NAME] [--case NAME]
//
// Prints one line per case: "name median_ms min_ms bytes fields", fields
// being how many per-user fields (starred, userRating, playCount, played)
// the last answer carries. With --user, the cases ending in "_user" and the
// caller's own album lists run as that account, the way the authentication
// middleware leaves it in the request.
#include "accounts/accounts.h"
#include "db/db.h"
#include "logging/logging.h"
#include "store/annotations.h"
#include "store/store.h"
#include "subsonic/authentication.h"
#include "subsonic/handlers.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

using namespace tamberlo;

namespace {

struct Options {
  std::string url;
  int runs = 15;
  std::string query = "love";
  std::string only; // one case by name; all when empty
  std::string user; // the account of the per-user cases; none when empty
  bool migrateOnly = false;
};

[[noreturn]] void usage() {
  std::fprintf(stderr, "usage: bench_subsonic_catalogue --url URL [--runs N] [--query WORD] "
                       "[--user NAME] [--case NAME] [--migrate-only]\n");
  std::exit(2);
}

Options parse(int argc, char **argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc)
        usage();
      return argv[++i];
    };
    if (a == "--url")
      o.url = next();
    else if (a == "--runs")
      o.runs = std::stoi(next());
    else if (a == "--query")
      o.query = next();
    else if (a == "--case")
      o.only = next();
    else if (a == "--user")
      o.user = next();
    else if (a == "--migrate-only")
      o.migrateOnly = true;
    else
      usage();
  }
  if (o.url.empty() || o.runs < 1)
    usage();
  return o;
}

// What one call leaves to look at: the answer's size and its per-user fields.
struct Answered {
  std::size_t bytes = 0;
  std::size_t fields = 0;
};

std::size_t occurrences(const std::string &text, std::string_view what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
    ++n;
  return n;
}

// The per-user fields of a JSON answer; an anonymous one has none.
std::size_t userFields(const std::string &body) {
  return occurrences(body, "\"starred\":") + occurrences(body, "\"userRating\":") +
         occurrences(body, "\"playCount\":") + occurrences(body, "\"played\":");
}

// Median and fastest of runs calls after two warm-up calls, in milliseconds,
// with the size and fields of the last answer.
void measure(const Options &o, const std::string &name, int runs,
             const std::function<Answered()> &call) {
  if (!o.only.empty() && o.only != name)
    return;
  call();
  call();
  std::vector<double> ms;
  Answered last;
  for (int i = 0; i < runs; ++i) {
    auto start = std::chrono::steady_clock::now();
    last = call();
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                     .count());
  }
  std::sort(ms.begin(), ms.end());
  std::printf("%s %.3f %.3f %zu %zu\n", name.c_str(), ms[ms.size() / 2], ms.front(), last.bytes,
              last.fields);
  std::fflush(stdout);
}

} // namespace

int main(int argc, char **argv) {
  auto o = parse(argc, argv);
  if (o.migrateOnly) {
    if (auto st = db::Migrate(o.url, logging::Discard()); !st) {
      std::fprintf(stderr, "migrate: %s\n", st.error().message().c_str());
      return 1;
    }
    return 0;
  }
  auto pool = db::Open({}, o.url);
  if (!pool) {
    std::fprintf(stderr, "open: %s\n", pool.error().message().c_str());
    return 1;
  }
  subsonic::Handlers h{*pool};
  store::Store queries(**pool);

  // The account of the per-user cases, as the middleware stores it.
  std::optional<store::User> caller;
  if (!o.user.empty()) {
    auto found = accounts::userByName({}, **pool, o.user);
    if (!found) {
      std::fprintf(stderr, "user %s: %s\n", o.user.c_str(), found.error().message().c_str());
      return 1;
    }
    caller = std::move(*found);
  }

  using Method = http::Response (subsonic::Handlers::*)(http::Request &) const;
  auto handler = [&](Method m, std::string query, const std::optional<store::User> &as = {}) {
    return [&h, m, query, as]() -> Answered {
      http::Request req;
      req.method = "GET";
      req.rawQuery = query;
      if (as)
        subsonic::setUser(req, *as);
      auto resp = (h.*m)(req);
      if (resp.body.find("\"status\":\"ok\"") == std::string::npos) {
        std::fprintf(stderr, "failed answer: %s\n", resp.body.substr(0, 300).c_str());
        std::exit(1);
      }
      return {resp.body.size(), userFields(resp.body)};
    };
  };

  const std::string q = "query=" + o.query;
  const std::string byArtist = "type=alphabeticalByArtist&size=500&offset=0";
  const std::string search500 = q + "&artistCount=500&albumCount=500&songCount=500";
  measure(o, "getArtists", o.runs, handler(&subsonic::Handlers::getArtists, ""));
  measure(o, "getAlbumList2", o.runs, handler(&subsonic::Handlers::getAlbumList2, byArtist));
  measure(o, "search3", o.runs, handler(&subsonic::Handlers::search3, q));
  measure(o, "search3_500", o.runs, handler(&subsonic::Handlers::search3, search500));

  // The same answers with the caller's fields, and the caller's own lists
  // beside the statement that picks their albums.
  if (caller) {
    measure(o, "getAlbumList2_user", o.runs,
            handler(&subsonic::Handlers::getAlbumList2, byArtist, caller));
    measure(o, "search3_500_user", o.runs,
            handler(&subsonic::Handlers::search3, search500, caller));
    measure(o, "frequent", o.runs,
            handler(&subsonic::Handlers::getAlbumList2, "type=frequent&size=50", caller));
    measure(o, "recent", o.runs,
            handler(&subsonic::Handlers::getAlbumList2, "type=recent&size=50", caller));
    const store::Annotations annotations(**pool);
    // Where the fields of getAlbumList2 cost: their one statement with its
    // decoding alone.
    const auto rows = queries.albums.alphabeticalByArtist({}, {500, 0});
    std::vector<Uuid> page;
    for (const auto &row : rows.value())
      page.push_back(row.Album.ID);
    measure(o, "getAlbumList2_fields", o.runs, [&]() -> Answered {
      return {annotations.of({}, caller->ID, store::ItemKind::Album, page).value().size(), 0};
    });
    measure(o, "frequent_statement", o.runs, [&]() -> Answered {
      return {annotations.albumsByPlayCount({}, caller->ID, {50, 0}).value().size(), 0};
    });
    measure(o, "recent_statement", o.runs, [&]() -> Answered {
      return {annotations.albumsByLastPlayed({}, caller->ID, {50, 0}).value().size(), 0};
    });
  }

  // Random songs come from a window of the track identifiers, never from a
  // sort of the whole table.
  const auto clients = subsonic::newHandlers(*pool, nullptr);
  measure(o, "getRandomSongs", o.runs, [&clients]() -> Answered {
    http::Request req;
    req.method = "GET";
    req.rawQuery = "size=50";
    auto resp = clients.getRandomSongs(req);
    if (resp.body.find("\"status\":\"ok\"") == std::string::npos) {
      std::fprintf(stderr, "failed answer: %s\n", resp.body.substr(0, 300).c_str());
      std::exit(1);
    }
    return {resp.body.size(), 0};
  });

  // Where getArtists spends its time: the statement with its decoding alone.
  measure(o, "getArtists_statement", o.runs, [&]() -> Answered {
    return {queries.artists.withAlbumCounts({}).value().size(), 0};
  });

  // For comparison: the artist index the plain way, one album listing per
  // artist (statements only, no answer built).
  measure(o, "getArtists_per_row", std::max(1, o.runs / 5), [&]() -> Answered {
    auto artists = queries.artists.all({});
    std::size_t albums = 0;
    for (const auto &a : artists.value())
      albums += queries.albums.byArtist({}, a.ID).value().size();
    return {albums, 0};
  });
  return 0;
}
