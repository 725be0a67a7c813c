// Single-row indexed lookups (Tracks::byID) through the store on the pool,
// from N client threads for a fixed time. bench/db_lookup.sh runs it beside
// pgbench with the same statement, database and client count.
//
//   bench_db_lookup --url URL [--clients N] [--seconds S] [--rows R] [--setup-only]
//
// Track ids are derived from 1..R (the number in the last 8 bytes), so pgbench
// can name the same rows without a lookup table.
#include "db/db.h"
#include "store/store.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

using namespace tamberlo;

namespace {

// The defaults here hold for each flag left out. url has none, so parse rejects a run without it.
struct Options {
  std::string url;
  int clients = 4;
  int seconds = 10;
  int rows = 10000;
  bool setupOnly = false;
};

[[noreturn]] void usage() {
  std::fprintf(stderr, "usage: bench_db_lookup --url URL [--clients N] [--seconds S] [--rows R] "
                       "[--setup-only]\n");
  std::exit(2);
}

Options parse(int argc, char **argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Advances the loop's own i, so the value is consumed with its flag and is not parsed as a
    // flag itself. A flag at the end of the line with no value ends in usage().
    auto next = [&]() -> std::string {
      if (i + 1 >= argc)
        usage();
      return argv[++i];
    };
    if (a == "--url")
      o.url = next();
    else if (a == "--clients")
      o.clients = std::stoi(next());
    else if (a == "--seconds")
      o.seconds = std::stoi(next());
    else if (a == "--rows")
      o.rows = std::stoi(next());
    else if (a == "--setup-only")
      o.setupOnly = true;
    else
      usage();
  }
  if (o.url.empty() || o.clients < 1 || o.rows < 1)
    usage();
  return o;
}

// Writes n big-endian into bytes 8 to 15: 258 (0x102) gives byte 14 = 1 and byte 15 = 2. This must
// agree with the lpad(to_hex(n), 32, '0') ids of the fill in main, or the lookups miss their rows.
Uuid trackID(std::uint64_t n) {
  Uuid u;
  for (int i = 0; i < 8; ++i)
    u.bytes[15 - i] = static_cast<std::uint8_t>(n >> (8 * i));
  return u;
}

// Returns the exit status, so main can report and leave in one statement. Usage errors exit with 2
// instead.
int die(const Error &e) {
  std::fprintf(stderr, "bench_db_lookup: %s\n", e.message().c_str());
  return 1;
}

} // namespace

int main(int argc, char **argv) {
  const Options o = parse(argc, argv);
  // Runs before the count below, which needs the tracks table to exist.
  if (auto st = db::Migrate(o.url, logging::Discard()); !st)
    return die(st.error());
  // A URL that already has a query string is extended with "&", any other starts one with "?". The
  // pool size asked for equals the number of clients.
  const std::string sep = o.url.find('?') == std::string::npos ? "?" : "&";
  auto pool = db::Open({}, o.url + sep + "pool_max_conns=" + std::to_string(o.clients));
  if (!pool)
    return die(pool.error());
  store::Store q(**pool);

  auto have = (*pool)->Query({}, "SELECT count(*) FROM tracks");
  if (!have)
    return die(have.error());
  if (std::stoll(std::string(have->text(0, 0))) < o.rows) {
    auto artist = q.artists.upsert({}, {"Bench Artist", "Bench Artist", "bench-artist"});
    if (!artist)
      return die(artist.error());
    auto album =
        q.albums.upsert({}, {"Bench Album", "Bench Album", artist->ID, {}, "bench-album", {}});
    if (!album)
      return die(album.error());
    // ON CONFLICT DO NOTHING keeps rows that are already there: going from 10000 to 20000 rows
    // adds only the missing ones.
    auto fill = (*pool)->Exec(
        {},
        "INSERT INTO tracks (id, title, album_id, artist_id, track_number, disc_number, "
        "duration_ms, file_path, file_size, file_format, bitrate, genre) "
        "SELECT lpad(to_hex(n), 32, '0')::uuid, 'Track ' || n, $1, $2, n % 20, 1, 200000, "
        "'/bench/' || n || '.mp3', 5000000, 'mp3', 320, 'Rock' "
        "FROM generate_series(1, $3::int) AS n ON CONFLICT DO NOTHING",
        {album->ID, artist->ID, o.rows});
    if (!fill)
      return die(fill.error());
    // Refreshes the planner's statistics after the bulk insert, so the lookups are not planned on
    // outdated ones.
    if (auto a = (*pool)->Exec({}, "ANALYZE tracks"); !a)
      return die(a.error());
  }
  if (o.setupOnly)
    return 0;

  std::atomic<bool> measuring{false}, done{false};
  std::atomic<long long> ops{0}, errors{0};
  std::vector<std::thread> threads;
  for (int c = 0; c < o.clients; ++c)
    threads.emplace_back([&, c] {
      // Each client gets its own fixed seed (1, 7920, 15839, ...), so clients draw different ids
      // and a run can be repeated.
      std::mt19937_64 rng(static_cast<std::uint64_t>(c) * 7919 + 1);
      std::uniform_int_distribution<std::uint64_t> pick(1, static_cast<std::uint64_t>(o.rows));
      long long mine = 0;
      while (!done) {
        auto t = q.tracks.byID({}, trackID(pick(rng)));
        // Failures count during the warm-up too, and a single one makes the exit status 1.
        if (!t) {
          ++errors;
          continue;
        }
        if (measuring)
          ++mine;
      }
      // Added once per thread, so the clients do not contend for a shared counter while measuring.
      ops += mine;
    });
  std::this_thread::sleep_for(std::chrono::seconds(1)); // warm-up: connections made
  measuring = true;
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(o.seconds));
  // Cleared before the clock is read and before done is set, so lookups that finish during
  // shutdown are not counted.
  measuring = false;
  const double took =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  done = true;
  // ops is complete only after every thread has been joined.
  for (auto &t : threads)
    t.join();
  std::printf("clients=%d seconds=%.2f lookups=%lld errors=%lld rate=%.1f\n", o.clients, took,
              ops.load(), errors.load(), static_cast<double>(ops.load()) / took);
  return errors.load() == 0 ? 0 : 1;
}
