#include "common/crypto.h"
#include "db/db.h"
#include "db/migrations_embedded.h"
#include "store/store.h"
#include "support/testdb.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace tamberlo::db {
namespace {

// The bookkeeping of a database migrated to the latest version; only the
// fresh database's test names the number.
std::vector<std::string> latestApplied() {
  return {std::to_string(LatestMigrationVersion()) + "/f"};
}

// Undoes migration 20, so a test can roll the schema back further.
constexpr const char *kDropFoldedNames[] = {
    "DROP INDEX users_username_folded", "ALTER TABLE users DROP COLUMN username_folded",
    "CREATE UNIQUE INDEX users_username_lower ON users (lower(username))"};

// Undoes migration 18, so a test can roll the schema back further.
constexpr const char *kDropNameOrder[] = {
    "DROP INDEX artists_listed, artists_listed_newest, artists_sort_name, albums_sort_title",
    "CREATE INDEX artists_sort_name ON artists (sort_name)",
    "CREATE INDEX albums_sort_title ON albums (sort_title)",
    "DROP TRIGGER albums_emptied ON albums",
    "DROP TRIGGER albums_moved ON albums",
    "DROP TRIGGER albums_lost ON albums",
    "DROP TRIGGER albums_gained ON albums",
    "DROP FUNCTION artists_albums_emptied(), artists_album_moved(), artists_lose_albums(), "
    "artists_gain_albums()",
    "ALTER TABLE artists DROP COLUMN has_albums",
    "ALTER TABLE artists ALTER COLUMN sort_name TYPE text COLLATE \"default\"",
    "ALTER TABLE albums ALTER COLUMN sort_title TYPE text COLLATE \"default\"",
    "ALTER TABLE genres ALTER COLUMN name TYPE text COLLATE \"default\"",
    "ALTER TABLE playlists ALTER COLUMN name TYPE text COLLATE \"default\"",
    "DROP INDEX tracks_search_start, tracks_search_order",
    "CREATE INDEX tracks_search_start ON tracks (left(search_name, 2), left(title, 500), id)",
    "CREATE INDEX tracks_search_order ON tracks (left(title, 500), id)",
    "DROP COLLATION name_order"};

// Undoes migrations 17 down to 12, so a test can roll the schema back
// further.
constexpr const char *kDropFullTags[] = {
    "ALTER TABLE albums DROP COLUMN release_date_precision, DROP COLUMN original_date_precision",
    "ALTER TABLE albums DROP COLUMN has_cover",
    "ALTER TABLE artists DROP COLUMN has_image",
    "DROP INDEX artists_search_order, albums_search_order, tracks_search_order",
    "ALTER TABLE tracks DROP COLUMN search_rest",
    "ALTER TABLE albums DROP COLUMN search_rest",
    "ALTER TABLE artists DROP COLUMN search_rest",
    "DROP TRIGGER tracks_search_text_renamed ON tracks",
    "DROP TRIGGER tracks_search_text ON tracks",
    "DROP TRIGGER albums_search_text ON albums",
    "DROP FUNCTION tracks_search_text(), albums_search_text()",
    "ALTER TABLE tracks DROP COLUMN search_text, DROP COLUMN search_name",
    "ALTER TABLE albums DROP COLUMN search_text, DROP COLUMN search_name",
    "ALTER TABLE artists DROP COLUMN search_text",
    "DROP FUNCTION search_pattern(text, int), search_patterns(text), search_fold(text)",
    "ALTER TABLE tracks DROP COLUMN has_picture",
    "DROP TABLE album_artists, track_artists, track_genres, genres",
    "DROP INDEX tracks_mbid, albums_mbid, artists_mbid",
    "ALTER TABLE albums DROP COLUMN artist_display, DROP COLUMN compilation, "
    "DROP COLUMN original_date, DROP COLUMN release_types, DROP COLUMN record_labels, "
    "DROP COLUMN release_group_mbid, DROP COLUMN scanner_version",
    "ALTER TABLE tracks DROP COLUMN artist_display, DROP COLUMN sort_title, "
    "DROP COLUMN track_total, DROP COLUMN disc_total, DROP COLUMN disc_subtitle, "
    "DROP COLUMN release_track_mbid, DROP COLUMN isrc, DROP COLUMN bpm, DROP COLUMN comment, "
    "DROP COLUMN lyrics, DROP COLUMN replay_gain_track_gain, DROP COLUMN replay_gain_track_peak, "
    "DROP COLUMN replay_gain_album_gain, DROP COLUMN replay_gain_album_peak, "
    "DROP COLUMN sample_rate, DROP COLUMN bit_depth, DROP COLUMN channels, "
    "DROP COLUMN content_type",
    "CREATE UNIQUE INDEX tracks_mbid_unique ON tracks (mbid) WHERE mbid IS NOT NULL",
    "CREATE UNIQUE INDEX albums_mbid_unique ON albums (mbid) WHERE mbid IS NOT NULL",
    "CREATE UNIQUE INDEX artists_mbid_unique ON artists (mbid) WHERE mbid IS NOT NULL"};

using testdb::TestDB;

// A logger whose lines the test can read.
struct CapturedLog {
  std::shared_ptr<std::string> text = std::make_shared<std::string>();
  std::shared_ptr<std::mutex> mu = std::make_shared<std::mutex>();
  logging::LoggerPtr logger() const {
    auto t = text;
    auto m = mu;
    return std::make_shared<const logging::Logger>(
        [t, m](std::string_view line) {
          std::lock_guard lk(*m);
          t->append(line);
        },
        logging::Level::Debug, logging::Format::Text);
  }
};

std::unique_ptr<TestDB> emptyDB() {
  auto t = TestDB::CreateEmpty();
  EXPECT_TRUE(t) << t.error().message();
  return t ? std::move(*t) : nullptr;
}

// The bookkeeping rows as "version/dirty" texts.
std::vector<std::string> bookkeeping(const std::string &url) {
  auto pool = Open({}, url);
  EXPECT_TRUE(pool) << pool.error().message();
  auto rows = (*pool)->Query({}, "SELECT version, dirty FROM schema_migrations");
  EXPECT_TRUE(rows) << rows.error().message();
  std::vector<std::string> out;
  for (int i = 0; rows && i < rows->size(); ++i)
    out.push_back(std::string(rows->text(i, 0)) + "/" + std::string(rows->text(i, 1)));
  return out;
}

Status exec(const std::string &url, std::string_view sql, const Args &args = {}) {
  auto pool = Open({}, url);
  if (!pool)
    return fail(pool.error());
  auto r = (*pool)->Exec({}, sql, args);
  if (!r)
    return fail(r.error());
  return {};
}

TEST(Migrate, EmptyURLIsRefusedFirst) {
  auto st = Migrate("", logging::Discard());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "db: database URL is empty");
  auto pool = Open({}, "");
  ASSERT_FALSE(pool);
  EXPECT_EQ(pool.error().message(), "db: database URL is empty");
}

TEST(Migrate, FreshDatabaseThenNothingPending) {
  auto t = emptyDB();
  ASSERT_TRUE(t);
  for (int run = 0; run < 2; ++run) {
    CapturedLog log;
    auto st = Migrate(t->url(), log.logger());
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_NE(log.text->find("msg=\"migrations applied\" version=20 dirty=false"),
              std::string::npos)
        << *log.text;
    EXPECT_EQ(bookkeeping(t->url()), std::vector<std::string>{"20/f"});
  }
  EXPECT_EQ(LatestMigrationVersion(), 20);
  auto pool = Open({}, t->url());
  ASSERT_TRUE(pool);
  auto idx = (*pool)->Query({}, "SELECT indexname FROM pg_indexes WHERE indexname = "
                                "ANY('{artists_name,albums_artist_title,sessions_user_id_idx,"
                                "tracks_album,artists_mbid}') ORDER BY 1");
  ASSERT_TRUE(idx) << idx.error().message();
  EXPECT_EQ(idx->size(), 5);
}

TEST(Migrate, PostgresqlSchemeReachesTheSameDatabase) {
  auto t = emptyDB();
  ASSERT_TRUE(t);
  ASSERT_TRUE(t->url().starts_with("postgres://"));
  const std::string alt = "postgresql://" + t->url().substr(std::string("postgres://").size());
  ASSERT_TRUE(Migrate(alt, logging::Discard()));
  EXPECT_EQ(bookkeeping(t->url()), latestApplied());
  auto pool = Open({}, alt);
  ASSERT_TRUE(pool) << pool.error().message();
}

TEST(Migrate, FailedMigrationLeavesDirtyAndLaterRunsRefuse) {
  auto t = emptyDB();
  ASSERT_TRUE(t);
  // A table in the way makes migration 2 fail part way.
  ASSERT_TRUE(exec(t->url(), "CREATE TABLE artists (x int)"));
  auto st = Migrate(t->url(), logging::Discard());
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("db: migrate up: migration 2_core_library failed: "))
      << st.error().message();
  EXPECT_EQ(bookkeeping(t->url()), std::vector<std::string>{"2/t"});

  st = Migrate(t->url(), logging::Discard());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "db: migrate up: Dirty database version 2. Fix and force version.");
}

TEST(Migrate, ExtensionTheUserMayNotCreateIsNamedAndLeavesNoDirtyMark) {
  auto t = emptyDB();
  ASSERT_TRUE(t);
  // A user who owns the schema but may not create extensions in the database.
  const std::string role = "limited_" + t->name();
  ASSERT_TRUE(exec(t->url(), "CREATE ROLE " + role + " LOGIN"));
  ASSERT_TRUE(exec(t->url(), "ALTER SCHEMA public OWNER TO " + role));
  // The extension of the first migrations is there already; the search's not.
  ASSERT_TRUE(exec(t->url(), "CREATE EXTENSION pgcrypto"));
  const auto at = t->url().find('@');
  const std::string limited = "postgres://" + role + t->url().substr(at);

  auto st = Migrate(limited, logging::Discard());
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("needs the PostgreSQL extension unaccent"), std::string::npos)
      << st.error().message();
  EXPECT_NE(st.error().message().find("run in this database: CREATE EXTENSION IF NOT EXISTS "
                                      "unaccent;"),
            std::string::npos)
      << st.error().message();
  EXPECT_EQ(bookkeeping(t->url()), std::vector<std::string>{"13/f"});

  // Once an administrator has created them, the same user finishes the job.
  ASSERT_TRUE(exec(t->url(), "CREATE EXTENSION unaccent"));
  ASSERT_TRUE(exec(t->url(), "CREATE EXTENSION pg_trgm"));
  EXPECT_TRUE(Migrate(limited, logging::Discard()));
  EXPECT_EQ(bookkeeping(t->url()), latestApplied());

  auto server = testdb::ServerURL();
  ASSERT_TRUE(server);
  t.reset();
  EXPECT_TRUE(exec(*server, "DROP ROLE " + role));
}

TEST(Migrate, ConcurrentRunsBothSucceed) {
  auto t = emptyDB();
  ASSERT_TRUE(t);
  Status results[2];
  std::thread a([&] { results[0] = Migrate(t->url(), logging::Discard()); });
  std::thread b([&] { results[1] = Migrate(t->url(), logging::Discard()); });
  a.join();
  b.join();
  for (auto &r : results)
    EXPECT_TRUE(r) << r.error().message();
  EXPECT_EQ(bookkeeping(t->url()), latestApplied());
}

TEST(Migrate, Version5HashesExistingAPITokens) {
  auto t = emptyDB();
  ASSERT_TRUE(t);
  ASSERT_TRUE(Migrate(t->url(), logging::Discard()));
  // Back to the state of version 4: clear token, no name indexes.
  for (const char *sql : kDropFoldedNames)
    ASSERT_TRUE(exec(t->url(), sql)) << sql;
  for (const char *sql : kDropNameOrder) {
    auto st = exec(t->url(), sql);
    ASSERT_TRUE(st) << sql << ": " << st.error().message();
  }
  ASSERT_TRUE(exec(t->url(), "INSERT INTO users (username, password_hash, api_token) "
                             "VALUES ('ann', 'x', 'clear-token')"));
  ASSERT_TRUE(exec(t->url(), "DROP INDEX artists_name"));
  ASSERT_TRUE(exec(t->url(), "DROP INDEX albums_artist_title"));
  ASSERT_TRUE(exec(t->url(), "DROP INDEX users_username_lower"));
  ASSERT_TRUE(exec(t->url(), "ALTER TABLE users DROP COLUMN can_stream, DROP COLUMN can_download, "
                             "DROP COLUMN can_change_password, DROP COLUMN can_scrobble"));
  ASSERT_TRUE(
      exec(t->url(), "DROP TABLE track_annotations, album_annotations, artist_annotations"));
  for (const char *sql : kDropFullTags)
    ASSERT_TRUE(exec(t->url(), sql)) << sql;
  ASSERT_TRUE(exec(t->url(), "ALTER TABLE tracks DROP CONSTRAINT tracks_id_album, "
                             "DROP COLUMN scanner_version"));
  ASSERT_TRUE(exec(t->url(), "DROP TABLE now_playing, bookmarks, play_queue_entries, play_queues, "
                             "playlist_entries, playlists"));
  ASSERT_TRUE(exec(t->url(), "UPDATE schema_migrations SET version = 4"));

  ASSERT_TRUE(Migrate(t->url(), logging::Discard()));
  auto pool = Open({}, t->url());
  ASSERT_TRUE(pool);
  auto rows = (*pool)->Query({}, "SELECT api_token FROM users");
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->text(0, 0), crypto::sha256Hex(std::string_view("clear-token")));
  auto check = (*pool)->Query({}, "SELECT api_token = encode(digest('clear-token', 'sha256'), "
                                  "'hex') FROM users");
  ASSERT_TRUE(check) << check.error().message();
  EXPECT_EQ(check->text(0, 0), "t");
  EXPECT_EQ(bookkeeping(t->url()), latestApplied());
}

TEST(Migrate, Version6KeepsUsersWithEveryPermission) {
  auto t = emptyDB();
  ASSERT_TRUE(t);
  ASSERT_TRUE(Migrate(t->url(), logging::Discard()));
  // Back to version 5: one administrator, no permissions, names unique as typed.
  for (const char *sql : kDropFoldedNames)
    ASSERT_TRUE(exec(t->url(), sql)) << sql;
  for (const char *sql : kDropNameOrder) {
    auto st = exec(t->url(), sql);
    ASSERT_TRUE(st) << sql << ": " << st.error().message();
  }
  ASSERT_TRUE(exec(t->url(), "DROP INDEX users_username_lower"));
  ASSERT_TRUE(exec(t->url(), "ALTER TABLE users DROP COLUMN can_stream, DROP COLUMN can_download, "
                             "DROP COLUMN can_change_password, DROP COLUMN can_scrobble"));
  ASSERT_TRUE(exec(t->url(), "INSERT INTO users (username, password_hash, api_token, is_admin) "
                             "VALUES ('Admin', 'x', 'digest', true)"));
  ASSERT_TRUE(
      exec(t->url(), "DROP TABLE track_annotations, album_annotations, artist_annotations"));
  for (const char *sql : kDropFullTags)
    ASSERT_TRUE(exec(t->url(), sql)) << sql;
  ASSERT_TRUE(exec(t->url(), "ALTER TABLE tracks DROP CONSTRAINT tracks_id_album, "
                             "DROP COLUMN scanner_version"));
  ASSERT_TRUE(exec(t->url(), "DROP TABLE now_playing, bookmarks, play_queue_entries, play_queues, "
                             "playlist_entries, playlists"));
  ASSERT_TRUE(exec(t->url(), "UPDATE schema_migrations SET version = 5"));

  ASSERT_TRUE(Migrate(t->url(), logging::Discard()));
  auto pool = Open({}, t->url());
  ASSERT_TRUE(pool);
  auto rows = (*pool)->Query({}, "SELECT username, is_admin, can_stream, can_download, "
                                 "can_change_password, can_scrobble FROM users");
  ASSERT_TRUE(rows) << rows.error().message();
  ASSERT_EQ(rows->size(), 1);
  for (int col = 1; col < 6; ++col)
    EXPECT_EQ(rows->text(0, col), "t") << col;
  // Since version 20 names are unique by their folded key, which the
  // application gives the rows from before at start-up.
  EXPECT_EQ((*pool)->Query({}, "SELECT username_folded IS NULL FROM users")->text(0, 0), "t");
  ASSERT_TRUE((*pool)->Exec({}, "UPDATE users SET username_folded = 'admin'"));
  auto twin = (*pool)->Exec({}, "INSERT INTO users (username, username_folded, password_hash, "
                                "api_token) VALUES ('admin', 'admin', 'y', 'other')");
  ASSERT_FALSE(twin);
  EXPECT_TRUE(twin.error().is(ErrorKind::Conflict)) << twin.error().message();
}

// Albums of version 15 learn what the database already tells of their
// covers: a stored sidecar or a track that embeds a picture. Their dates keep
// the day, as they were read.
TEST(Migrate, Version16FillsTheCoversTheDatabaseKnows) {
  auto t = emptyDB();
  ASSERT_TRUE(t);
  ASSERT_TRUE(Migrate(t->url(), logging::Discard()));
  for (const char *sql : kDropFoldedNames)
    ASSERT_TRUE(exec(t->url(), sql)) << sql;
  for (const char *sql : kDropNameOrder) {
    auto st = exec(t->url(), sql);
    ASSERT_TRUE(st) << sql << ": " << st.error().message();
  }
  for (const char *sql : {kDropFullTags[0], kDropFullTags[1], kDropFullTags[2]})
    ASSERT_TRUE(exec(t->url(), sql)) << sql;
  ASSERT_TRUE(exec(t->url(), "UPDATE schema_migrations SET version = 15"));
  const char *before[] = {
      "INSERT INTO artists (id, name, sort_name) "
      "VALUES ('00000000-0000-4000-8000-000000000001', 'A', 'A')",
      "INSERT INTO albums (id, title, sort_title, artist_id, release_date, cover_art_path) VALUES "
      "('00000000-0000-4000-8000-00000000000a', 'sidecar', 's', "
      "'00000000-0000-4000-8000-000000000001', '2015-01-01', '/m/s/cover.jpg'), "
      "('00000000-0000-4000-8000-00000000000b', 'embedded', 'e', "
      "'00000000-0000-4000-8000-000000000001', NULL, NULL), "
      "('00000000-0000-4000-8000-00000000000c', 'bare', 'b', "
      "'00000000-0000-4000-8000-000000000001', NULL, NULL)",
      "INSERT INTO tracks (title, album_id, artist_id, duration_ms, file_path, file_size, "
      "file_format, has_picture) VALUES "
      "('1', '00000000-0000-4000-8000-00000000000b', '00000000-0000-4000-8000-000000000001', 1, "
      "'/m/e/1.mp3', 1, 'mp3', false), "
      "('2', '00000000-0000-4000-8000-00000000000b', '00000000-0000-4000-8000-000000000001', 1, "
      "'/m/e/2.mp3', 1, 'mp3', true), "
      "('3', '00000000-0000-4000-8000-00000000000c', '00000000-0000-4000-8000-000000000001', 1, "
      "'/m/b/3.mp3', 1, 'mp3', false)"};
  for (const char *sql : before)
    ASSERT_TRUE(exec(t->url(), sql)) << sql;

  ASSERT_TRUE(Migrate(t->url(), logging::Discard()));
  auto pool = Open({}, t->url());
  ASSERT_TRUE(pool);
  auto rows = (*pool)->Query({}, "SELECT title, has_cover, release_date_precision FROM albums "
                                 "ORDER BY title");
  ASSERT_TRUE(rows) << rows.error().message();
  ASSERT_EQ(rows->size(), 3);
  const std::vector<std::array<std::string, 3>> want = {
      {"bare", "f", "day"}, {"embedded", "t", "day"}, {"sidecar", "t", "day"}};
  for (int i = 0; i < rows->size(); ++i)
    for (int col = 0; col < 3; ++col)
      EXPECT_EQ(rows->text(i, col),
                want[static_cast<std::size_t>(i)][static_cast<std::size_t>(col)])
          << i << " " << col;
  auto artists = (*pool)->Query({}, "SELECT has_image FROM artists");
  ASSERT_TRUE(artists);
  EXPECT_EQ(artists->text(0, 0), "f") << "only a scan looks into folders";
  EXPECT_EQ(bookkeeping(t->url()), latestApplied());
}

// Paths stored before version 19 are held as they were, but for one holding
// U+FDD0, which the store now writes twice: each reads back as the path it
// was.
TEST(Migrate, Version19KeepsEveryStoredPath) {
  auto t = emptyDB();
  ASSERT_TRUE(t);
  ASSERT_TRUE(Migrate(t->url(), logging::Discard()));
  // Back to the migration before 19, whichever that is; the later ones undone.
  for (const char *sql : kDropFoldedNames)
    ASSERT_TRUE(exec(t->url(), sql)) << sql;
  int before = 0;
  for (const auto &f : detail::embeddedMigrationFiles())
    if (const int v = std::atoi(std::string(f.name.substr(0, 4)).c_str()); v < 19)
      before = std::max(before, v);
  ASSERT_TRUE(exec(t->url(), "UPDATE schema_migrations SET version = $1", {before}));
  const std::string esc = "\xEF\xB7\x90"; // U+FDD0
  const std::vector<std::string> paths = {"/m/a/1.mp3", "/m/caf\xC3\xA9/2.mp3",
                                          "/m/" + esc + "/3.mp3", "/m/" + esc + "e9.mp3"};
  ASSERT_TRUE(exec(t->url(), "INSERT INTO artists (id, name, sort_name) "
                             "VALUES ('00000000-0000-4000-8000-000000000001', 'A', 'A')"));
  ASSERT_TRUE(exec(t->url(),
                   "INSERT INTO albums (id, title, sort_title, artist_id, cover_art_path) VALUES "
                   "('00000000-0000-4000-8000-00000000000a', 'x', 'x', "
                   "'00000000-0000-4000-8000-000000000001', $1)",
                   {"/m/" + esc + "/cover.jpg"}));
  for (const auto &path : paths)
    ASSERT_TRUE(exec(t->url(),
                     "INSERT INTO tracks (title, album_id, artist_id, duration_ms, file_path, "
                     "file_size, file_format) VALUES ('t', '00000000-0000-4000-8000-00000000000a', "
                     "'00000000-0000-4000-8000-000000000001', 1, $1, 1, 'mp3')",
                     {path}))
        << path;

  ASSERT_TRUE(Migrate(t->url(), logging::Discard()));
  auto pool = Open({}, t->url());
  ASSERT_TRUE(pool);
  const store::Store q(**pool);
  for (const auto &path : paths) {
    auto track = q.tracks.byPath({}, path);
    ASSERT_TRUE(track) << path << ": " << track.error().message();
    EXPECT_EQ(track->FilePath, path);
  }
  const auto album = q.albums.byID({}, *Uuid::parse("00000000-0000-4000-8000-00000000000a"));
  ASSERT_TRUE(album);
  EXPECT_EQ(album->CoverArtPath, "/m/" + esc + "/cover.jpg");
  EXPECT_EQ(bookkeeping(t->url()), latestApplied());
}

TEST(Migrate, UnusableAddressesFailAtInit) {
  const char *cases[] = {
      "host=127.0.0.1 dbname=tamberlo",         // keyword form
      "mysql://user@localhost/db",              // another scheme
      "postgres://nobody@127.0.0.1:1/tamberlo", // nothing listens there
  };
  for (const char *url : cases) {
    auto st = Migrate(url, logging::Discard());
    ASSERT_FALSE(st) << url;
    EXPECT_TRUE(st.error().message().starts_with("db: migrate init: ")) << st.error().message();
  }
}

TEST(Open, Errors) {
  struct Case {
    std::string url;
    std::string prefix;
  } cases[] = {
      {"postgres://nobody@127.0.0.1:1/x?pool_max_conns=0", "db: create pool: "},
      {"postgres://nobody@127.0.0.1:1/x?pool_max_conns=many", "db: create pool: "},
      {"postgres://nobody@127.0.0.1:1/x?no_such_parameter=1", "db: create pool: "},
      {"postgres://nobody@127.0.0.1:1/x", "db: ping: "},
  };
  for (const auto &c : cases) {
    auto pool = Open({}, c.url);
    ASSERT_FALSE(pool) << c.url;
    EXPECT_TRUE(pool.error().message().starts_with(c.prefix)) << pool.error().message();
  }
}

TEST(Open, ErrorsNeverCarryThePassword) {
  // libpq quotes a malformed URI whole in its message.
  const std::string url = "postgres://ann:s3cret@[::1/tamberlo";
  auto pool = Open({}, url);
  ASSERT_FALSE(pool);
  EXPECT_EQ(pool.error().message().find("s3cret"), std::string::npos) << pool.error().message();
  auto st = Migrate(url, logging::Discard());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message().find("s3cret"), std::string::npos) << st.error().message();
}

} // namespace
} // namespace tamberlo::db
