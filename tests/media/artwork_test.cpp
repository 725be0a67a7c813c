// Embedded pictures, resizing and the image cache, on images and audio files
// made with ffmpeg (and TagLib where ffmpeg cannot write the picture).
#include "media/artwork.h"

#include "library/audio_fixture.h"

#include <gtest/gtest.h>
#include <taglib/attachedpictureframe.h>
#include <taglib/flacfile.h>
#include <taglib/flacpicture.h>
#include <taglib/id3v2tag.h>
#include <taglib/mp4coverart.h>
#include <taglib/mp4file.h>
#include <taglib/mp4tag.h>
#include <taglib/mpegfile.h>
#include <taglib/opusfile.h>
#include <taglib/vorbisfile.h>
#include <taglib/xiphcomment.h>
#include <vips/vips.h>
#include <zlib.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

namespace tamberlo::media {
namespace {

namespace fs = std::filesystem;
using library::testing::audioFiles;
using library::testing::readFile;
using library::testing::sh;
using library::testing::TempDir;

// Images made once per process.
struct Images {
  TempDir dir;
  std::string bigJpeg;   // 1500x1500
  std::string wideJpeg;  // 1500x600
  std::string smallJpeg; // 200x100
  std::string alphaPng;  // 800x400, half transparent
  std::string tinyGif;   // 16x16
  std::string otherJpeg; // 64x64, another picture
  std::string webp;      // 600x300
  std::string bigGif;    // 400x400
  fs::path opus;         // an Ogg Opus tone without pictures
};

const Images &images() {
  static const Images *made = [] {
    auto *im = new Images;
    auto make = [&](const std::string &name, const std::string &source) {
      const std::string out = im->dir / name;
      sh("ffmpeg -nostdin -v error -y -f lavfi -i " + source + " -frames:v 1 '" + out + "'");
      return readFile(out);
    };
    im->bigJpeg = make("big.jpg", "testsrc2=size=1500x1500");
    im->wideJpeg = make("wide.jpg", "testsrc2=size=1500x600");
    im->smallJpeg = make("small.jpg", "testsrc2=size=200x100");
    im->otherJpeg = make("other.jpg", "color=c=red:size=64x64");
    im->alphaPng = make("alpha.png", "color=c=0x00ff0080:size=800x400,format=rgba");
    im->tinyGif = make("tiny.gif", "testsrc2=size=16x16");
    im->bigGif = make("big.gif", "testsrc2=size=400x400");
    im->webp = make("cover.webp", "testsrc2=size=600x300");
    im->opus = im->dir / "tone.opus";
    sh("ffmpeg -nostdin -v error -y -f lavfi -i sine=frequency=440:duration=1.5 -c:a libopus '" +
       im->opus.string() + "'");
    return im;
  }();
  return *made;
}

struct Size {
  int width = 0;
  int height = 0;
  bool alpha = false;
};

// Decodes the header with libvips (started by resizedImage before).
Size sizeOf(const std::string &bytes) {
  VipsImage *img = vips_image_new_from_buffer(bytes.data(), bytes.size(), "", nullptr);
  if (img == nullptr)
    return {};
  Size s{vips_image_get_width(img), vips_image_get_height(img), vips_image_hasalpha(img) != 0};
  g_object_unref(img);
  return s;
}

// A PNG whose header declares width x height, with valid chunk checksums and
// a few bytes of pixel data.
std::string craftedPng(std::uint32_t width, std::uint32_t height) {
  auto be32 = [](std::uint32_t v) {
    return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
  };
  auto chunk = [&](std::string_view type, const std::string &data) {
    std::string body = std::string(type) + data;
    const auto crc = ::crc32(0, reinterpret_cast<const Bytef *>(body.data()), body.size());
    return be32(static_cast<std::uint32_t>(data.size())) + body +
           be32(static_cast<std::uint32_t>(crc));
  };
  const std::string ihdr = be32(width) + be32(height) + std::string{8, 6, 0, 0, 0};
  return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", ihdr) +
         chunk("IDAT", std::string("\x78\x9c\x03\x00\x00\x00\x00\x01", 8)) + chunk("IEND", "");
}

// ---- writing pictures into audio files -----------------------------------

struct Pic {
  std::string bytes;
  int type = 3; // ID3 / FLAC picture type: 3 front cover, 4 back cover
  std::string mime = "image/jpeg";
};

void addPictures(const fs::path &file, const std::vector<Pic> &pics) {
  auto data = [](const Pic &p) { return TagLib::ByteVector(p.bytes.data(), p.bytes.size()); };
  auto flacPicture = [&](const Pic &p) {
    auto *out = new TagLib::FLAC::Picture;
    out->setData(data(p));
    out->setType(static_cast<TagLib::FLAC::Picture::Type>(p.type));
    out->setMimeType(p.mime);
    return out;
  };
  const auto ext = file.extension().string();
  bool saved = false;
  if (ext == ".mp3") {
    TagLib::MPEG::File f(file.c_str());
    for (const auto &p : pics) {
      auto *frame = new TagLib::ID3v2::AttachedPictureFrame;
      frame->setPicture(data(p));
      frame->setType(static_cast<TagLib::ID3v2::AttachedPictureFrame::Type>(p.type));
      frame->setMimeType(p.mime);
      f.ID3v2Tag(true)->addFrame(frame);
    }
    saved = f.save(TagLib::MPEG::File::ID3v2);
  } else if (ext == ".flac") {
    TagLib::FLAC::File f(file.c_str());
    for (const auto &p : pics)
      f.addPicture(flacPicture(p));
    saved = f.save();
  } else if (ext == ".ogg") {
    TagLib::Ogg::Vorbis::File f(file.c_str());
    for (const auto &p : pics)
      f.tag()->addPicture(flacPicture(p));
    saved = f.save();
  } else if (ext == ".opus") {
    TagLib::Ogg::Opus::File f(file.c_str());
    for (const auto &p : pics)
      f.tag()->addPicture(flacPicture(p));
    saved = f.save();
  } else if (ext == ".m4a") {
    TagLib::MP4::File f(file.c_str());
    TagLib::MP4::CoverArtList list;
    for (const auto &p : pics)
      list.append(TagLib::MP4::CoverArt(TagLib::MP4::CoverArt::JPEG, data(p)));
    f.tag()->setItem("covr", list);
    saved = f.save();
  }
  if (!saved)
    throw std::runtime_error("could not write pictures into " + file.string());
}

// ---- embedded pictures ------------------------------------------------------

TEST(EmbeddedPicture, AttachedWithFfmpegInMp3FlacAndM4a) {
  const auto &im = images();
  TempDir dir;
  const std::string cover = dir / "cover.jpg";
  std::ofstream(cover, std::ios::binary) << im.bigJpeg;
  for (const auto &source : {audioFiles().mp3, audioFiles().flac, audioFiles().m4a}) {
    SCOPED_TRACE(source.string());
    const std::string out = dir / ("with-cover" + source.extension().string());
    sh("ffmpeg -nostdin -v error -y -i '" + source.string() + "' -i '" + cover +
       "' -map 0:a -map 1 -c copy -disposition:v attached_pic '" + out + "'");
    auto pic = embeddedPicture(out);
    ASSERT_TRUE(pic) << pic.error().message();
    EXPECT_EQ(pic->contentType, "image/jpeg");
    EXPECT_TRUE(pic->bytes == im.bigJpeg);
  }
}

TEST(EmbeddedPicture, FrontCoverPreferredInEveryFormat) {
  const auto &im = images();
  struct Case {
    fs::path source;
    std::vector<Pic> pics;
    std::string want;
    std::string wantType;
  };
  const Pic back{im.otherJpeg, 4};
  const Pic front{im.bigJpeg, 3};
  // The tag's type says JPEG; the bytes are PNG.
  const Pic mislabelled{im.alphaPng, 3, "image/jpeg"};
  const std::vector<Case> cases = {
      {audioFiles().mp3, {back, front}, im.bigJpeg, "image/jpeg"},
      {audioFiles().flac, {back, front}, im.bigJpeg, "image/jpeg"},
      {audioFiles().ogg, {back, front}, im.bigJpeg, "image/jpeg"},
      {im.opus, {back, front}, im.bigJpeg, "image/jpeg"},
      {audioFiles().mp3, {back}, im.otherJpeg, "image/jpeg"},
      {audioFiles().ogg, {back, Pic{im.tinyGif, 5, "image/gif"}}, im.otherJpeg, "image/jpeg"},
      // MP4 has no picture types: the first one.
      {audioFiles().m4a, {back, front}, im.otherJpeg, "image/jpeg"},
      {audioFiles().flac, {mislabelled}, im.alphaPng, "image/png"},
      {audioFiles().ogg, {Pic{im.tinyGif, 3, "image/gif"}}, im.tinyGif, "image/gif"},
      {audioFiles().mp3, {Pic{im.webp, 3, "image/webp"}}, im.webp, "image/webp"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto &c = cases[i];
    SCOPED_TRACE("case " + std::to_string(i) + " " + c.source.string());
    TempDir dir;
    const auto file = dir.copy(c.source, "track" + c.source.extension().string());
    addPictures(file, c.pics);
    auto pic = embeddedPicture(file.string());
    ASSERT_TRUE(pic) << pic.error().message();
    EXPECT_EQ(pic->contentType, c.wantType);
    EXPECT_TRUE(pic->bytes == c.want);
  }
}

TEST(EmbeddedPicture, RefusesWhatItCannotServe) {
  TempDir dir;
  const std::string overCap = "\xff\xd8\xff" + std::string(50 * 1024 * 1024, 'x');
  struct Case {
    std::string name;
    std::function<fs::path()> make;
    std::optional<ErrorKind> kind; // nothing: any failure
    std::string inMessage;
  };
  const std::vector<Case> cases = {
      {"50 MB picture",
       [&] {
         auto f = dir.copy(audioFiles().mp3, "big.mp3");
         addPictures(f, {Pic{overCap}});
         return f;
       },
       ErrorKind::Invalid, "over the cap"},
      {"HTML as a picture",
       [&] {
         auto f = dir.copy(audioFiles().flac, "html.flac");
         addPictures(f, {Pic{"<!doctype html><html><body>hi</body></html>"}});
         return f;
       },
       ErrorKind::Invalid, "not a JPEG"},
      {"no picture", [&] { return audioFiles().mp3; }, ErrorKind::NotFound, "no embedded picture"},
      {"no picture in ogg", [&] { return audioFiles().ogg; }, ErrorKind::NotFound, ""},
      {"not audio", [&] { return fs::path(dir.write("notes.mp3", "just some text")); },
       std::nullopt, "unrecognised audio format"},
      {"missing file", [&] { return fs::path(dir / "absent.mp3"); }, std::nullopt, "no such file"},
      {"a folder", [&] { return dir.path(); }, ErrorKind::Invalid, "not a regular file"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    auto pic = embeddedPicture(c.make().string());
    ASSERT_FALSE(pic);
    if (c.kind) {
      EXPECT_EQ(pic.error().kind(), *c.kind) << pic.error().message();
    }
    EXPECT_NE(pic.error().message().find(c.inMessage), std::string::npos) << pic.error().message();
  }
}

// ---- resizing ---------------------------------------------------------------

TEST(ResizedImage, FitsTheBoxKeepsAspectNeverEnlarges) {
  const auto &im = images();
  struct Case {
    std::string name;
    const std::string &in;
    int size;
    Size want;
    std::string wantType;
    bool unchanged;
  };
  const std::vector<Case> cases = {
      {"square JPEG", im.bigJpeg, 300, {300, 300, false}, "image/jpeg", false},
      {"wide JPEG", im.wideJpeg, 500, {500, 200, false}, "image/jpeg", false},
      {"one pixel", im.bigJpeg, 1, {1, 1, false}, "image/jpeg", false},
      {"PNG with alpha stays PNG", im.alphaPng, 200, {200, 100, true}, "image/png", false},
      {"smaller than the box", im.smallJpeg, 300, {200, 100, false}, "image/jpeg", true},
      {"exactly the box", im.smallJpeg, 200, {200, 100, false}, "image/jpeg", true},
      {"tiny GIF", im.tinyGif, 2048, {16, 16, false}, "image/gif", true},
      {"WebP", im.webp, 300, {300, 150, false}, "image/jpeg", false},
      {"GIF", im.bigGif, 100, {100, 100, false}, "image/jpeg", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    auto out = resizedImage(c.in, c.size);
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(out->contentType, c.wantType);
    EXPECT_EQ(sniffImageType(out->bytes), c.wantType);
    const Size got = sizeOf(out->bytes);
    EXPECT_EQ(got.width, c.want.width);
    EXPECT_EQ(got.height, c.want.height);
    if (!c.unchanged) {
      EXPECT_EQ(got.alpha, c.want.alpha);
    }
    EXPECT_EQ(out->bytes == c.in, c.unchanged);
  }
}

TEST(ResizedImage, RefusesBadInput) {
  const auto &im = images();
  const std::string truncated = im.bigJpeg.substr(0, im.bigJpeg.size() / 2);
  const std::string garbage = "\xff\xd8\xff" + std::string(4000, '\x42');
  struct Case {
    std::string name;
    std::string in;
    int size;
    std::optional<ErrorKind> kind;
    std::string inMessage;
  };
  const std::vector<Case> cases = {
      {"size 0", im.bigJpeg, 0, ErrorKind::Invalid, "outside"},
      {"size 2049", im.bigJpeg, 2049, ErrorKind::Invalid, "outside"},
      {"HTML", "<html><body>not an image</body></html>", 100, ErrorKind::Invalid, "not a JPEG"},
      {"empty", "", 100, ErrorKind::Invalid, "not a JPEG"},
      {"PNG declaring 100000x100000", craftedPng(100000, 100000), 100, ErrorKind::Invalid,
       "100000x100000 pixels is over the limit"},
      {"PNG with a side over 16384", craftedPng(16385, 10), 100, ErrorKind::Invalid,
       "over the limit"},
      {"PNG over 100 megapixels", craftedPng(12000, 9000), 100, ErrorKind::Invalid,
       "over the limit"},
      {"truncated JPEG", truncated, 100, ErrorKind::Other, "resize: "},
      {"JPEG magic then garbage", garbage, 100, ErrorKind::Other, "resize: "},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    auto out = resizedImage(c.in, c.size);
    ASSERT_FALSE(out);
    if (c.kind) {
      EXPECT_EQ(out.error().kind(), *c.kind) << out.error().message();
    }
    EXPECT_NE(out.error().message().find(c.inMessage), std::string::npos) << out.error().message();
  }
}

// ---- the cache --------------------------------------------------------------

using Clock = std::chrono::system_clock;

std::string fakeJpeg(std::size_t size, char fill) {
  std::string out = "\xff\xd8\xff";
  out.resize(size, fill);
  return out;
}

std::string key(std::string_view variant) {
  return cacheKey("/music/a.flac", 1000, Clock::time_point(std::chrono::seconds(1)), variant);
}

std::vector<std::string> namesIn(const fs::path &dir) {
  std::vector<std::string> out;
  for (const auto &e : fs::directory_iterator(dir))
    out.push_back(e.path().filename().string());
  std::ranges::sort(out);
  return out;
}

TEST(CacheKey, NamesTheSourceAndTheVariant) {
  const auto t = Clock::time_point(std::chrono::seconds(1700000000));
  const auto base = cacheKey("/m/a.mp3", 100, t, "300");
  EXPECT_EQ(base.size(), 64u);
  EXPECT_EQ(base, cacheKey("/m/a.mp3", 100, t, "300"));
  EXPECT_NE(base, cacheKey("/m/a.mp3", 100, t + std::chrono::seconds(1), "300")); // re-tagged
  EXPECT_NE(base, cacheKey("/m/a.mp3", 100, t + std::chrono::nanoseconds(1), "300"));
  EXPECT_NE(base, cacheKey("/m/a.mp3", 101, t, "300"));
  EXPECT_NE(base, cacheKey("/m/b.mp3", 100, t, "300"));
  EXPECT_NE(base, cacheKey("/m/a.mp3", 100, t, "600"));
  // Parts do not run into each other.
  EXPECT_NE(cacheKey("/m/a1", 0, t, "00"), cacheKey("/m/a", 10, t, "00"));
}

TEST(ImageCache, PutThenFind) {
  TempDir dir;
  auto cache = ImageCache::open(dir.path() / "covers", 1 << 20);
  ASSERT_TRUE(cache) << cache.error().message();
  const auto &im = images();
  EXPECT_FALSE((*cache)->find(key("300")));

  auto put = (*cache)->put(key("300"), im.smallJpeg);
  ASSERT_TRUE(put) << put.error().message();
  EXPECT_EQ(put->contentType, "image/jpeg");
  EXPECT_EQ(fs::path(put->path).filename().string(), key("300") + ".jpg");
  EXPECT_EQ(put->size, static_cast<std::int64_t>(im.smallJpeg.size()));
  EXPECT_EQ(put->etag, "\"" + key("300") + "\"");
  EXPECT_EQ(readFile(put->path), im.smallJpeg);

  auto png = (*cache)->put(key("png"), im.alphaPng);
  ASSERT_TRUE(png);
  EXPECT_EQ(png->contentType, "image/png");
  EXPECT_TRUE(png->path.ends_with(".png"));

  auto found = (*cache)->find(key("300"));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->path, put->path);
  EXPECT_EQ(found->size, put->size);
  EXPECT_EQ(found->modified, put->modified);
  EXPECT_EQ(found->etag, put->etag);

  // Replacing an entry with another type leaves one file for the key.
  ASSERT_TRUE((*cache)->put(key("300"), im.tinyGif));
  EXPECT_EQ((*cache)->find(key("300"))->contentType, "image/gif");
  EXPECT_FALSE(fs::exists(put->path));
  EXPECT_EQ((*cache)->count(), 2u);
  EXPECT_EQ((*cache)->totalBytes(),
            static_cast<std::int64_t>(im.tinyGif.size() + im.alphaPng.size()));
}

TEST(ImageCache, RefusesBadPuts) {
  TempDir dir;
  auto cache = ImageCache::open(dir.path(), 1000);
  ASSERT_TRUE(cache);
  struct Case {
    std::string name;
    std::string key;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {"path in the key", "../" + key("x").substr(3), fakeJpeg(10, 'a')},
      {"upper-case key", "A" + key("x").substr(1), fakeJpeg(10, 'a')},
      {"short key", "abc", fakeJpeg(10, 'a')},
      {"HTML", key("x"), "<html></html>"},
      {"larger than the cap", key("x"), fakeJpeg(1001, 'a')},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    auto put = (*cache)->put(c.key, c.bytes);
    ASSERT_FALSE(put);
    EXPECT_EQ(put.error().kind(), ErrorKind::Invalid) << put.error().message();
  }
  EXPECT_TRUE(namesIn(dir.path()).empty());
}

// A folder that cannot take an image (it is gone, its disk is full at once
// or after a few bytes) fails the put, so that the cover is made in memory
// instead; it leaves nothing behind, and each such failure is counted and
// told at warn, one line a minute. A refusal is not such a failure.
TEST(ImageCache, WritesThatFailAreCountedAndToldOnceAMinute) {
  TempDir dir;
  std::string log;
  std::int64_t room = 0; // bytes the disk takes before it is full
  auto cache = ImageCache::open(
      dir.path() / "covers", 1 << 20,
      {.log =
           std::make_shared<const logging::Logger>([&log](std::string_view line) { log += line; },
                                                   logging::Level::Info, logging::Format::Text),
       .write = [&room](int fd, const void *data, std::size_t size) -> ssize_t {
         const auto n = std::min<std::int64_t>(static_cast<std::int64_t>(size), room);
         if (n <= 0) {
           errno = ENOSPC;
           return -1;
         }
         room -= n;
         return ::write(fd, data, static_cast<std::size_t>(n));
       }});
  ASSERT_TRUE(cache) << cache.error().message();
  auto &c = **cache;
  EXPECT_EQ(c.put(key("html"), "<html></html>").error().kind(), ErrorKind::Invalid);
  EXPECT_EQ(c.writeErrors(), 0u);

  struct Case {
    std::string name;
    std::int64_t room;
    std::string error;
  };
  for (const auto &k : std::vector<Case>{{"full at once", 0, "no space left on device"},
                                         {"full after 5 bytes", 5, "no space left on device"},
                                         {"folder gone", 1 << 20, "no such file or directory"}}) {
    SCOPED_TRACE(k.name);
    room = k.room;
    if (k.name == "folder gone")
      fs::remove_all(dir.path() / "covers");
    auto put = c.put(key("a"), fakeJpeg(100, 'a'));
    ASSERT_FALSE(put);
    EXPECT_NE(put.error().message().find(k.error), std::string::npos) << put.error().message();
    EXPECT_FALSE(c.find(key("a")));
    if (fs::exists(dir.path() / "covers")) {
      EXPECT_TRUE(namesIn(dir.path() / "covers").empty());
    }
  }
  EXPECT_EQ(c.writeErrors(), 3u);
  EXPECT_EQ(c.count(), 0u);
  std::size_t lines = 0;
  for (auto at = log.find("level=WARN"); at != std::string::npos;
       at = log.find("level=WARN", at + 1))
    ++lines;
  EXPECT_EQ(lines, 1u) << log;
  EXPECT_NE(log.find("msg=\"cache write failed, answering without keeping\" cache=\"image cache\""),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("dir=" + (dir.path() / "covers").string()), std::string::npos) << log;
}

TEST(ImageCache, EvictsTheLeastRecentlyUsed) {
  TempDir dir;
  auto cache = ImageCache::open(dir.path(), 250);
  ASSERT_TRUE(cache);
  auto &c = **cache;
  ASSERT_TRUE(c.put(key("a"), fakeJpeg(100, 'a')));
  ASSERT_TRUE(c.put(key("b"), fakeJpeg(100, 'b')));
  ASSERT_TRUE(c.find(key("a"))); // now b is the least recent
  ASSERT_TRUE(c.put(key("c"), fakeJpeg(100, 'c')));
  EXPECT_TRUE(c.find(key("a")));
  EXPECT_FALSE(c.find(key("b")));
  EXPECT_TRUE(c.find(key("c")));
  EXPECT_EQ(c.totalBytes(), 200);
  EXPECT_EQ(namesIn(dir.path()), (std::vector<std::string>{std::min(key("a"), key("c")) + ".jpg",
                                                           std::max(key("a"), key("c")) + ".jpg"}));

  // One large entry pushes out all others but stays itself.
  ASSERT_TRUE(c.put(key("d"), fakeJpeg(250, 'd')));
  EXPECT_EQ(c.count(), 1u);
  EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{key("d") + ".jpg"});
}

TEST(ImageCache, ReopenedFromItsFolder) {
  TempDir dir;
  {
    auto cache = ImageCache::open(dir.path(), 1000);
    ASSERT_TRUE(cache);
    for (std::string v : {"old", "mid", "new"})
      ASSERT_TRUE((*cache)->put(key(v), fakeJpeg(100, v[0])));
  }
  // Modification times give the order of use after a restart.
  const auto now = fs::file_time_type::clock::now();
  fs::last_write_time(dir.path() / (key("old") + ".jpg"), now - std::chrono::hours(3));
  fs::last_write_time(dir.path() / (key("mid") + ".jpg"), now - std::chrono::hours(2));
  fs::last_write_time(dir.path() / (key("new") + ".jpg"), now - std::chrono::hours(1));
  // Left over from a write cut short, and a file that is not the cache's.
  dir.write(".tmp-Ab12Cd", "\xff\xd8\xff half");
  dir.write("README", "not an image");

  auto cache = ImageCache::open(dir.path(), 250);
  ASSERT_TRUE(cache) << cache.error().message();
  EXPECT_FALSE((*cache)->find(key("old")));
  auto mid = (*cache)->find(key("mid"));
  ASSERT_TRUE(mid);
  EXPECT_EQ(readFile(mid->path), fakeJpeg(100, 'm'));
  EXPECT_EQ(mid->contentType, "image/jpeg");
  EXPECT_TRUE((*cache)->find(key("new")));
  EXPECT_EQ((*cache)->totalBytes(), 200);
  EXPECT_FALSE(fs::exists(dir.path() / ".tmp-Ab12Cd"));
  EXPECT_TRUE(fs::exists(dir.path() / "README"));
}

TEST(ImageCache, ConcurrentUseNeverShowsPartFiles) {
  TempDir dir;
  auto opened = ImageCache::open(dir.path(), 20'000);
  ASSERT_TRUE(opened);
  auto &cache = **opened;
  // Key i always holds the same bytes, large enough that a torn write
  // would show.
  auto content = [](int i) { return fakeJpeg(3000 + 100 * i, char('a' + i)); };
  std::atomic<int> bad{0}, hits{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int n = 0; n < 100; ++n) {
        const int i = (n * 7 + t * 3) % 10;
        const auto k = key(std::to_string(i));
        if (auto f = cache.find(k)) {
          std::ifstream in(f->path, std::ios::binary);
          if (!in)
            continue; // evicted since: a miss
          std::ostringstream s;
          s << in.rdbuf();
          hits++;
          if (s.str() != content(i))
            bad++;
        } else if (!cache.put(k, content(i))) {
          bad++;
        }
      }
    });
  for (auto &th : threads)
    th.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_GT(hits.load(), 0);
  std::int64_t onDisk = 0;
  for (const auto &name : namesIn(dir.path())) {
    EXPECT_FALSE(name.starts_with(".tmp-")) << name;
    onDisk += static_cast<std::int64_t>(fs::file_size(dir.path() / name));
  }
  EXPECT_EQ(onDisk, cache.totalBytes());
  EXPECT_LE(cache.totalBytes(), 20'000);
  EXPECT_EQ(namesIn(dir.path()).size(), cache.count());
}

} // namespace
} // namespace tamberlo::media
