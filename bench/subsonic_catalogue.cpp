// Times the Subsonic catalogue handlers on a filled database, called directly
// on the pool (no HTTP), answers encoded as JSON. bench/subsonic_catalogue.sh
// fills the database and times the single SQL statements beside it.
//
//   bench_subsonic_catalogue --url URL --migrate-only
//   bench_subsonic_catalogue --url URL [--runs N] [--query WORD] [--case NAME]
//
// Prints one line per case: "name median_ms min_ms bytes".
#include "db/db.h"
#include "logging/logging.h"
#include "store/store.h"
#include "subsonic/handlers.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

using namespace tamberlo;

namespace {

struct Options {
  std::string url;
  int runs = 15;
  std::string query = "love";
  std::string only; // one case by name; all when empty
  bool migrateOnly = false;
};

[[noreturn]] void usage() {
  std::fprintf(stderr, "usage: bench_subsonic_catalogue --url URL [--runs N] [--query WORD] "
                       "[--migrate-only]\n");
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
    else if (a == "--migrate-only")
      o.migrateOnly = true;
    else
      usage();
  }
  if (o.url.empty() || o.runs < 1)
    usage();
  return o;
}

// Median and fastest of runs calls after two warm-up calls, in milliseconds,
// with the size of the last answer.
void measure(const Options &o, const std::string &name, int runs,
             const std::function<std::size_t()> &call) {
  if (!o.only.empty() && o.only != name)
    return;
  call();
  call();
  std::vector<double> ms;
  std::size_t bytes = 0;
  for (int i = 0; i < runs; ++i) {
    auto start = std::chrono::steady_clock::now();
    bytes = call();
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                     .count());
  }
  std::sort(ms.begin(), ms.end());
  std::printf("%s %.3f %.3f %zu\n", name.c_str(), ms[ms.size() / 2], ms.front(), bytes);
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

  using Method = http::Response (subsonic::Handlers::*)(http::Request &) const;
  auto handler = [&](Method m, std::string query) {
    return [&h, m, query]() -> std::size_t {
      http::Request req;
      req.method = "GET";
      req.rawQuery = query;
      auto resp = (h.*m)(req);
      if (resp.body.find("\"status\":\"ok\"") == std::string::npos) {
        std::fprintf(stderr, "failed answer: %s\n", resp.body.substr(0, 300).c_str());
        std::exit(1);
      }
      return resp.body.size();
    };
  };

  const std::string q = "query=" + o.query;
  measure(o, "getArtists", o.runs, handler(&subsonic::Handlers::getArtists, ""));
  measure(
      o, "getAlbumList2", o.runs,
      handler(&subsonic::Handlers::getAlbumList2, "type=alphabeticalByArtist&size=500&offset=0"));
  measure(o, "search3", o.runs, handler(&subsonic::Handlers::search3, q));
  measure(
      o, "search3_500", o.runs,
      handler(&subsonic::Handlers::search3, q + "&artistCount=500&albumCount=500&songCount=500"));

  // Random songs come from a window of the track identifiers, never from a
  // sort of the whole table.
  const auto clients = subsonic::newHandlers(*pool, nullptr);
  measure(o, "getRandomSongs", o.runs, [&clients]() -> std::size_t {
    http::Request req;
    req.method = "GET";
    req.rawQuery = "size=50";
    auto resp = clients.getRandomSongs(req);
    if (resp.body.find("\"status\":\"ok\"") == std::string::npos) {
      std::fprintf(stderr, "failed answer: %s\n", resp.body.substr(0, 300).c_str());
      std::exit(1);
    }
    return resp.body.size();
  });

  // Where getArtists spends its time: the statement with its decoding alone.
  store::Store queries(**pool);
  measure(o, "getArtists_statement", o.runs,
          [&]() -> std::size_t { return queries.artists.withAlbumCounts({}).value().size(); });

  // For comparison: the artist index the plain way, one album listing per
  // artist (statements only, no answer built).
  measure(o, "getArtists_per_row", std::max(1, o.runs / 5), [&]() -> std::size_t {
    auto artists = queries.artists.all({});
    std::size_t albums = 0;
    for (const auto &a : artists.value())
      albums += queries.albums.byArtist({}, a.ID).value().size();
    return albums;
  });
  return 0;
}
