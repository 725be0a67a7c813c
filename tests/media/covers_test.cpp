// Which image a cover identifier gets, against a real PostgreSQL and audio
// files made with ffmpeg: sidecars before embedded pictures, a track's own
// picture first, artist folders, the cache's rules and refused input.
#include "media/covers.h"

#include "library/audio_fixture.h"
#include "support/seed.h"
#include "support/testdb.h"

#include <gtest/gtest.h>
#include <vips/vips.h>

#include <functional>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tamberlo::media {
namespace {

namespace fs = std::filesystem;
using library::testing::addPicture;
using library::testing::audioFiles;
using library::testing::readFile;
using library::testing::sh;
using library::testing::TempDir;

// A JPEG or PNG of the given size and colour, made with ffmpeg.
std::string image(const TempDir &dir, const std::string &name, const std::string &source) {
  const std::string out = dir / name;
  sh("ffmpeg -nostdin -v error -y -f lavfi -i " + source + " -frames:v 1 '" + out + "'");
  return readFile(out);
}

std::string contentOf(const CoverImage &img) {
  std::string out(static_cast<std::size_t>(img.Size), '\0');
  EXPECT_EQ(::pread(img.File.get(), out.data(), out.size(), 0), img.Size);
  return out;
}

std::pair<int, int> dimensionsOf(const std::string &bytes) {
  VipsImage *img = vips_image_new_from_buffer(bytes.data(), bytes.size(), "", nullptr);
  if (img == nullptr)
    return {};
  std::pair<int, int> out{vips_image_get_width(img), vips_image_get_height(img)};
  g_object_unref(img);
  return out;
}

// Moves a file's modification time, as an editor saving it again would.
void touchLater(const fs::path &p, int seconds) {
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  const timespec times[2] = {st.st_atim, {st.st_mtim.tv_sec + seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

class CoversTest : public testdb::DatabaseTest {
protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    if (HasFatalFailure())
      return;
    front_ = image(scratch_, "front.jpg", "testsrc2=size=600x400");
    other_ = image(scratch_, "other.jpg", "color=c=red:size=64x64");
    auto cache = ImageCache::open(cacheDir_.path(), 1 << 30);
    ASSERT_TRUE(cache) << cache.error().message();
    cache_ = std::move(*cache);
    covers_ = std::make_unique<Covers>(cache_, std::vector<std::string>{root_.path().string()});
    artist_ = testdb::seedArtist(pool(), {"The Band", "Band, The", std::nullopt});
    album_ = addAlbum("Record", artist_);
    first_ = addTrack(album_, "The Band/Record/01.mp3", 1, front_);
  }

  store::Album addAlbum(const std::string &title, const store::Artist &artist) {
    return testdb::seedAlbum(pool(), {title, title, artist.ID, std::nullopt, std::nullopt, {}});
  }

  // A tagged MP3 under the library folder, with picture embedded unless empty.
  store::Track addTrack(const store::Album &album, const std::string &path, int number,
                        const std::string &picture) {
    const auto file = root_.copy(audioFiles().mp3, path);
    if (!picture.empty())
      addPicture(file, picture);
    store::TrackFields p;
    p.Title = path;
    p.AlbumID = album.ID;
    p.ArtistID = album.ArtistID;
    p.TrackNumber = number;
    p.DiscNumber = 1;
    p.DurationMs = 1500;
    p.FilePath = file.string();
    p.FileSize = static_cast<std::int64_t>(fs::file_size(file));
    p.FileFormat = "mp3";
    p.HasPicture = !picture.empty();
    return testdb::seedTrack(pool(), p);
  }

  Result<CoverImage> open(const CoverID &id, int size = 0) {
    return covers_->open({}, store::Store(pool()), id, size);
  }
  std::string served(const CoverID &id, int size = 0) {
    auto img = open(id, size);
    EXPECT_TRUE(img) << img.error().message();
    return img ? contentOf(*img) : std::string();
  }
  static CoverID any(const Uuid &id) { return {CoverSubject::Any, id}; }

  TempDir scratch_, root_, cacheDir_;
  std::string front_, other_;
  std::shared_ptr<ImageCache> cache_;
  std::unique_ptr<Covers> covers_;
  store::Artist artist_;
  store::Album album_;
  store::Track first_;
};

TEST_F(CoversTest, SidecarBeforeEmbeddedAndTracksOwnPictureFirst) {
  auto second = addTrack(album_, "The Band/Record/02.mp3", 2, other_);
  auto plain = addTrack(album_, "The Band/Record/03.mp3", 3, "");

  // The album's first track with a picture; a track's own picture first,
  // else its album's.
  EXPECT_EQ(served(any(album_.ID)), front_);
  EXPECT_EQ(served({CoverSubject::Album, album_.ID}), front_);
  EXPECT_EQ(served({CoverSubject::Track, second.ID}), other_);
  EXPECT_EQ(served(any(second.ID)), other_);
  EXPECT_EQ(served(any(plain.ID)), front_);
  auto img = open(any(album_.ID));
  ASSERT_TRUE(img);
  EXPECT_EQ(img->ContentType, "image/jpeg");

  // A sidecar beside the first track wins over every embedded picture.
  const std::string sidecar = image(scratch_, "side.png", "color=c=blue:size=32x32");
  root_.write("The Band/Record/cover.png", sidecar);
  EXPECT_EQ(served(any(album_.ID)), sidecar);
  EXPECT_EQ(served(any(plain.ID)), sidecar);
  EXPECT_EQ(served(any(second.ID)), other_);

  // An album identifier never names a track, nor a track identifier an album.
  EXPECT_TRUE(open({CoverSubject::Album, second.ID}).error().is(ErrorKind::NotFound));
  EXPECT_TRUE(open({CoverSubject::Track, album_.ID}).error().is(ErrorKind::NotFound));
  EXPECT_TRUE(open(any(Uuid{})).error().is(ErrorKind::NotFound));
}

TEST_F(CoversTest, ResizedCopiesAreCachedUntilTheFileChanges) {
  auto small = open(any(album_.ID), 100);
  ASSERT_TRUE(small) << small.error().message();
  EXPECT_EQ(small->ContentType, "image/jpeg");
  EXPECT_EQ(dimensionsOf(contentOf(*small)), (std::pair{100, 67}));
  const auto inCache = cache_->count();
  EXPECT_EQ(inCache, 1u);

  auto again = open(any(album_.ID), 100);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->ETag, small->ETag);
  EXPECT_EQ(cache_->count(), inCache) << "the second answer comes from the cache";
  EXPECT_NE(open(any(album_.ID), 50)->ETag, small->ETag);

  // Re-tagged: the same identifier gets the new picture, never the old copy.
  addPicture(first_.FilePath, other_);
  touchLater(first_.FilePath, 5);
  auto retagged = open(any(album_.ID), 100);
  ASSERT_TRUE(retagged);
  EXPECT_NE(retagged->ETag, small->ETag);
  EXPECT_EQ(dimensionsOf(contentOf(*retagged)), (std::pair{64, 64})) << "never enlarged";

  // Without a cache the same images are made for each answer.
  Covers uncached(nullptr, {root_.path().string()});
  auto made = uncached.open({}, store::Store(pool()), any(album_.ID), 100);
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(made->ETag, retagged->ETag);
  EXPECT_EQ(contentOf(*made), contentOf(*retagged));
}

TEST_F(CoversTest, ArtistImageComesFromTheArtistsFolder) {
  const CoverID artistCover{CoverSubject::Artist, artist_.ID};
  EXPECT_TRUE(open(artistCover).error().is(ErrorKind::NotFound));
  EXPECT_FALSE(*covers_->hasArtistImage({}, store::Store(pool()), artist_.ID));

  root_.write("The Band/folder.jpg", other_);
  EXPECT_EQ(served(artistCover), other_);
  root_.write("The Band/artist.png", front_);
  EXPECT_EQ(served(artistCover), front_) << "artist.* before folder.*";
  EXPECT_EQ(served(any(artist_.ID)), front_) << "a bare artist identifier";
  EXPECT_EQ(served(*parseCoverID(artistCoverID(artist_.ID))), front_);
  EXPECT_TRUE(*covers_->hasArtistImage({}, store::Store(pool()), artist_.ID));

  // A flat library has no artist folder: the library folder's own images
  // are not the artist's.
  auto flat = testdb::seedArtist(pool(), {"Flat", "Flat", std::nullopt});
  addTrack(addAlbum("Flat Record", flat), "Flat Record/01.mp3", 1, "");
  root_.write("artist.jpg", other_);
  EXPECT_TRUE(open({CoverSubject::Artist, flat.ID}).error().is(ErrorKind::NotFound));

  // Albums in folders of different parents name no one folder.
  addTrack(addAlbum("Elsewhere", artist_), "Misc/Elsewhere/01.mp3", 1, "");
  EXPECT_TRUE(open(artistCover).error().is(ErrorKind::NotFound));
}

TEST_F(CoversTest, PicturesThatCannotBeScaledOrServed) {
  const std::string html = "<!doctype html><html><body>hi</body></html>";
  const std::string brokenJpeg = "\xff\xd8\xff\xe0 not really a jpeg";
  // A PNG whose header declares 100000 x 100000 pixels.
  std::string bomb = image(scratch_, "bomb.png", "color=c=blue:size=8x8");
  bomb.replace(16, 8, std::string("\x00\x01\x86\xa0\x00\x01\x86\xa0", 8));
  const auto sidecar = root_ / "The Band/Record/cover.jpg";
  struct Case {
    std::string name;
    std::optional<std::string> sidecar; // written as cover.jpg
    std::string embedded;
    std::optional<std::string> want; // served at size 64, or nothing: refused
  };
  // What cannot be scaled is sent as it is, as before there was scaling;
  // nothing is ever decoded past the caps.
  const std::vector<Case> cases = {
      {"HTML named cover.jpg", html, front_, html},
      {"corrupt JPEG sidecar", brokenJpeg, front_, brokenJpeg},
      {"sidecar declaring too many pixels", bomb, front_, bomb},
      {"corrupt embedded JPEG", std::nullopt, brokenJpeg, brokenJpeg},
      {"embedded picture declaring too many pixels", std::nullopt, bomb, bomb},
      {"HTML embedded as a picture", std::nullopt, html, std::nullopt},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(sidecar);
    if (c.sidecar)
      root_.write("The Band/Record/cover.jpg", *c.sidecar);
    addPicture(first_.FilePath, c.embedded);
    touchLater(first_.FilePath, 1);
    auto img = open(any(album_.ID), 64);
    if (!c.want) {
      ASSERT_FALSE(img);
      EXPECT_TRUE(img.error().is(ErrorKind::Invalid)) << img.error().message();
      continue;
    }
    ASSERT_TRUE(img) << img.error().message();
    EXPECT_EQ(contentOf(*img), *c.want);
  }

  // A sidecar over the cap of what is read into memory is only ever sent.
  root_.write("The Band/Record/cover.jpg", "\xff\xd8\xff");
  fs::resize_file(sidecar, 50 * 1024 * 1024); // sparse: costs no disk
  auto big = open(any(album_.ID), 64);
  ASSERT_TRUE(big) << big.error().message();
  EXPECT_EQ(big->Size, 50 * 1024 * 1024);
}

TEST(CoverParameters, IdentifiersAndSizes) {
  const auto id = *Uuid::parse("0a1b2c3d-4e5f-6a7b-8c9d-0e1f2a3b4c5d");
  EXPECT_EQ(parseCoverID(id.toString())->Subject, CoverSubject::Any);
  EXPECT_EQ(parseCoverID("al-" + id.toString())->Subject, CoverSubject::Album);
  EXPECT_EQ(parseCoverID("ar-" + id.toString())->Subject, CoverSubject::Artist);
  EXPECT_EQ(parseCoverID("ar-" + id.toString())->ID, id);
  for (auto bad : {"", "ar-", "xx-0a1b2c3d-4e5f-6a7b-8c9d-0e1f2a3b4c5d", "12345"})
    EXPECT_FALSE(parseCoverID(bad)) << bad;

  const std::vector<std::pair<std::string, int>> sizes = {
      {"300", 300}, {"1", 1},    {"2048", 2048}, {"0", 0},
      {"-5", 0},    {"2049", 0}, {"999999", 0},  {"abc", 0},
      {"", 0},      {"30x", 0},  {" 30", 0},     {"99999999999999999999", 0}};
  for (const auto &[text, want] : sizes)
    EXPECT_EQ(coverSize(text), want) << text;
}

} // namespace
} // namespace tamberlo::media
