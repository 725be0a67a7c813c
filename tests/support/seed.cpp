#include "support/seed.h"

#include <gtest/gtest.h>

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
  return seeded(store::Tracks(db).upsert({}, fields), "track " + fields.FilePath);
}

} // namespace tamberlo::testdb
