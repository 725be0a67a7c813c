// Catalogue rows for tests: each helper writes one row through the store and
// fails the test (returning an empty record) when the store refuses it.
#pragma once

#include "db/db.h"
#include "store/store.h"

namespace tamberlo::testdb {

store::Artist seedArtist(db::DBTX &db, const store::ArtistFields &fields);
store::Album seedAlbum(db::DBTX &db, const store::AlbumFields &fields);
store::Track seedTrack(db::DBTX &db, const store::TrackFields &fields);

} // namespace tamberlo::testdb
