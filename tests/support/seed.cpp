#include "support/seed.h"

#include <gtest/gtest.h>

#include <chrono>
#include <span>

namespace tamberlo::testdb {

namespace {

template <typename T> T seeded(Result<T> row, std::string_view what) {
  EXPECT_TRUE(row) << "seed " << what << ": " << row.error().message();
  return row.value_or(T{});
}

} // namespace

store::Artist seedArtist(db::DBTX &db, const store::ArtistFields &fields) {
  return seeded(store::Artists(db).upsert({}, fields), "artist " + fields.Name);
}

store::Album seedAlbum(db::DBTX &db, const store::AlbumFields &fields) {
  return seeded(store::Albums(db).upsert({}, fields), "album " + fields.Title);
}

store::Track seedTrack(db::DBTX &db, const store::TrackFields &fields) {
  // Through the scanner's statement, so the artist and genre lists are
  // written as a scan writes them; a lone genre is a list of one.
  auto row = fields;
  if (row.Genres.empty() && row.Genre)
    row.Genres.push_back(*row.Genre);
  const store::Tracks tracks(db);
  if (auto written = tracks.upsertMany(
          {}, std::span(&row, 1),
          std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now()));
      !written) {
    ADD_FAILURE() << "seed track " << fields.FilePath << ": " << written.error().message();
    return {};
  }
  return seeded(tracks.byPath({}, fields.FilePath), "track " + fields.FilePath);
}

} // namespace tamberlo::testdb
