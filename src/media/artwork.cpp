#include "media/artwork.h"

#include "common/crypto.h"
#include "common/file_io.h"
#include "common/oserror.h"
#include "common/unique_fd.h"
#include "library/tags.h"

#include <taglib/attachedpictureframe.h>
#include <taglib/flacfile.h>
#include <taglib/flacpicture.h>
#include <taglib/id3v2framefactory.h>
#include <taglib/id3v2tag.h>
#include <taglib/mp4coverart.h>
#include <taglib/mp4file.h>
#include <taglib/mp4tag.h>
#include <taglib/mpegfile.h>
#include <taglib/oggflacfile.h>
#include <taglib/opusfile.h>
#include <taglib/tfilestream.h>
#include <taglib/vorbisfile.h>
#include <taglib/xiphcomment.h>

#include <vips/vips.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace tamberlo::media {
namespace {

namespace fs = std::filesystem;

bool startsWith(std::string_view bytes, std::string_view magic) {
  return bytes.substr(0, magic.size()) == magic;
}

// ---- embedded pictures ----------------------------------------------------

// A picture found in a tag, not yet copied out of TagLib's buffers.
struct Candidate {
  TagLib::ByteVector data;
  bool front = false;
};

// The front cover when one is marked, else the first.
std::optional<TagLib::ByteVector> choose(const std::vector<Candidate> &all) {
  if (all.empty())
    return std::nullopt;
  auto front = std::ranges::find_if(all, [](const Candidate &c) { return c.front; });
  return front != all.end() ? front->data : all.front().data;
}

std::vector<Candidate> fromFlacPictures(const TagLib::List<TagLib::FLAC::Picture *> &list) {
  std::vector<Candidate> out;
  for (const auto *p : list)
    out.push_back({p->data(), p->type() == TagLib::FLAC::Picture::FrontCover});
  return out;
}

std::vector<Candidate> fromXiph(const TagLib::Ogg::XiphComment *comment) {
  if (comment == nullptr)
    return {};
  // pictureList is not const in TagLib 1.13 although it only reads.
  return fromFlacPictures(const_cast<TagLib::Ogg::XiphComment *>(comment)->pictureList());
}

std::vector<Candidate> fromId3(TagLib::ID3v2::Tag *tag) {
  std::vector<Candidate> out;
  if (tag == nullptr)
    return out;
  for (const auto *frame : tag->frameListMap()["APIC"]) {
    const auto *apic = dynamic_cast<const TagLib::ID3v2::AttachedPictureFrame *>(frame);
    if (apic != nullptr)
      out.push_back(
          {apic->picture(), apic->type() == TagLib::ID3v2::AttachedPictureFrame::FrontCover});
  }
  return out;
}

std::vector<Candidate> fromMp4(TagLib::MP4::Tag *tag) {
  std::vector<Candidate> out;
  if (tag == nullptr || !tag->contains("covr"))
    return out;
  // MP4 has no picture types: every covr entry is a cover.
  for (const auto &art : tag->item("covr").toCoverArtList())
    out.push_back({art.data(), false});
  return out;
}

Result<std::vector<Candidate>> pictures(TagLib::IOStream *stream, library::AudioFormat format) {
  using library::AudioFormat;
  auto *frames = TagLib::ID3v2::FrameFactory::instance();
  // Pictures only: skip the audio properties.
  switch (format) {
  case AudioFormat::MPEG: {
    TagLib::MPEG::File f(stream, frames, false);
    if (!f.isValid())
      return fail("invalid MPEG file");
    return fromId3(f.hasID3v2Tag() ? f.ID3v2Tag() : nullptr);
  }
  case AudioFormat::FLAC: {
    TagLib::FLAC::File f(stream, frames, false);
    if (!f.isValid())
      return fail("invalid FLAC file");
    auto out = fromFlacPictures(f.pictureList());
    if (out.empty() && f.hasID3v2Tag())
      out = fromId3(f.ID3v2Tag());
    return out;
  }
  case AudioFormat::OggVorbis: {
    TagLib::Ogg::Vorbis::File f(stream, false);
    if (!f.isValid())
      return fail("invalid Ogg Vorbis file");
    return fromXiph(f.tag());
  }
  case AudioFormat::OggOpus: {
    TagLib::Ogg::Opus::File f(stream, false);
    if (!f.isValid())
      return fail("invalid Ogg Opus file");
    return fromXiph(f.tag());
  }
  case AudioFormat::OggFLAC: {
    TagLib::Ogg::FLAC::File f(stream, false);
    if (!f.isValid())
      return fail("invalid Ogg FLAC file");
    return fromXiph(f.tag());
  }
  case AudioFormat::MP4: {
    TagLib::MP4::File f(stream, false);
    if (!f.isValid())
      return fail("invalid MP4 file");
    return fromMp4(f.hasMP4Tag() ? f.tag() : nullptr);
  }
  }
  return fail("unrecognised audio format");
}

Result<Picture> readEmbedded(int fd, const std::string &path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0)
    return fail(osError("stat", path, errno));
  if (!S_ISREG(st.st_mode))
    return fail(path + " is not a regular file", ErrorKind::Invalid);
  auto format = library::sniffAudioFormat(fd);
  if (!format)
    return fail(format.error());
  // TagLib's FileStream closes what it is given: hand it a duplicate.
  const int dup = ::dup(fd);
  if (dup < 0)
    return fail(osError("dup", path, errno));
  TagLib::FileStream stream(dup, true);
  if (!stream.isOpen()) {
    ::close(dup);
    return fail(osError("open stream", path, errno));
  }
  auto all = pictures(&stream, *format);
  if (!all)
    return fail(all.error());
  auto chosen = choose(*all);
  if (!chosen)
    return fail("no embedded picture", ErrorKind::NotFound);
  if (chosen->size() > kMaxPictureBytes)
    return fail("picture of " + std::to_string(chosen->size()) + " bytes is over the cap of " +
                    std::to_string(kMaxPictureBytes),
                ErrorKind::Invalid);
  Picture out;
  out.bytes.assign(chosen->data(), chosen->size());
  auto type = sniffImageType(out.bytes);
  if (!type)
    return fail("picture is not a JPEG, PNG, WebP or GIF image", ErrorKind::Invalid);
  out.contentType = *type;
  return out;
}

// ---- libvips ----------------------------------------------------------------

// libvips' error buffer, emptied; it is process-wide, so under concurrent
// failures a message may belong to another call.
std::string vipsError() {
  char *raw = vips_error_buffer_copy();
  std::string text = raw != nullptr ? raw : "";
  g_free(raw);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
    text.pop_back();
  std::replace(text.begin(), text.end(), '\n', ' ');
  return text.empty() ? "unknown libvips error" : text;
}

// Started once per process. Without a cache (each image is seen once), one
// worker thread (small boxes, many requests), and only the loaders libvips
// counts as safe for untrusted input.
Status startVips() {
  static const Status started = []() -> Status {
    if (vips_init("tamberlo") != 0)
      return fail("start libvips: " + vipsError());
    vips_cache_set_max(0);
    vips_cache_set_max_mem(0);
    vips_cache_set_max_files(0);
    vips_concurrency_set(1);
    vips_block_untrusted_set(TRUE);
    // Failures come back as error values; its warnings would only reach
    // stderr, outside the server's log.
    g_log_set_handler(
        "VIPS", G_LOG_LEVEL_WARNING, [](const gchar *, GLogLevelFlags, const gchar *, gpointer) {},
        nullptr);
    return {};
  }();
  return started;
}

struct ImageUnref {
  void operator()(VipsImage *image) const { g_object_unref(image); }
};
using ImagePtr = std::unique_ptr<VipsImage, ImageUnref>;

struct Dimensions {
  int width = 0;
  int height = 0;
};

// The dimensions the header declares; sequential access makes libvips read
// the header only.
Result<Dimensions> declaredDimensions(std::string_view bytes) {
  ImagePtr header(vips_image_new_from_buffer(bytes.data(), bytes.size(), "", "access",
                                             VIPS_ACCESS_SEQUENTIAL, nullptr));
  if (!header)
    return fail("read image header: " + vipsError());
  return Dimensions{vips_image_get_width(header.get()), vips_image_get_height(header.get())};
}

Status withinCaps(Dimensions d) {
  if (d.width <= 0 || d.height <= 0 || d.width > kMaxImageSide || d.height > kMaxImageSide ||
      std::int64_t(d.width) * d.height > kMaxImagePixels)
    return fail("image of " + std::to_string(d.width) + "x" + std::to_string(d.height) +
                    " pixels is over the limit of " + std::to_string(kMaxImageSide) +
                    " per side and " + std::to_string(kMaxImagePixels) + " in all",
                ErrorKind::Invalid);
  return {};
}

Result<Picture> encode(VipsImage *image) {
  void *buf = nullptr;
  std::size_t len = 0;
  const bool alpha = vips_image_hasalpha(image) != 0;
  const int rc = alpha ? vips_pngsave_buffer(image, &buf, &len, "strip", TRUE, nullptr)
                       : vips_jpegsave_buffer(image, &buf, &len, "Q", 85, "strip", TRUE, nullptr);
  if (rc != 0)
    // The pipeline is lazy: damaged data shows up here, while saving.
    return fail("decode and encode image: " + vipsError());
  Picture out{std::string(static_cast<const char *>(buf), len), alpha ? "image/png" : "image/jpeg"};
  g_free(buf);
  return out;
}

} // namespace

std::optional<std::string_view> sniffImageType(std::string_view bytes) {
  if (startsWith(bytes, "\xff\xd8\xff"))
    return "image/jpeg";
  if (startsWith(bytes, "\x89PNG\r\n\x1a\n"))
    return "image/png";
  if (startsWith(bytes, "GIF87a") || startsWith(bytes, "GIF89a"))
    return "image/gif";
  if (bytes.size() >= 12 && startsWith(bytes, "RIFF") && bytes.substr(8, 4) == "WEBP")
    return "image/webp";
  return std::nullopt;
}

Result<Picture> embeddedPicture(int fd, const std::string &path) {
  auto out = readEmbedded(fd, path);
  if (!out)
    return fail(std::move(out.error()).wrap("embedded picture"));
  return out;
}

Result<Picture> embeddedPicture(const std::string &path) {
  // Non-blocking so that a FIFO put in the library cannot hang the open.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0)
    return fail(osError("open", path, errno).wrap("embedded picture"));
  return embeddedPicture(fd.get(), path);
}

Result<Picture> resizedImage(std::string_view bytes, int size) {
  if (size < kMinResizeSide || size > kMaxResizeSide)
    return fail("resize: size " + std::to_string(size) + " is outside " +
                    std::to_string(kMinResizeSide) + ".." + std::to_string(kMaxResizeSide),
                ErrorKind::Invalid);
  const auto type = sniffImageType(bytes);
  if (!type)
    return fail("resize: not a JPEG, PNG, WebP or GIF image", ErrorKind::Invalid);
  if (auto started = startVips(); !started)
    return fail(started.error().wrap("resize"));
  auto dims = declaredDimensions(bytes);
  if (!dims)
    return fail(std::move(dims.error()).wrap("resize"));
  if (auto ok = withinCaps(*dims); !ok)
    return fail(std::move(ok.error()).wrap("resize"));
  // Never enlarged; within the box it is sent as it came, which also spares
  // a lossy second encoding.
  if (dims->width <= size && dims->height <= size)
    return Picture{std::string(bytes), std::string(*type)};
  VipsImage *raw = nullptr;
  // Shrink-on-load keeps memory and time low for large JPEGs; fail_on turns
  // truncated or damaged data into an error instead of a grey half image.
  if (vips_thumbnail_buffer(const_cast<char *>(bytes.data()), bytes.size(), &raw, size, "height",
                            size, "size", VIPS_SIZE_DOWN, "option_string", "fail_on=error",
                            nullptr) != 0)
    return fail("resize: open image: " + vipsError());
  ImagePtr thumb(raw);
  auto out = encode(thumb.get());
  if (!out)
    return fail(std::move(out.error()).wrap("resize"));
  return out;
}

namespace {

constexpr CachedType kImageTypes[] = {
    {".jpg", "image/jpeg"}, {".png", "image/png"}, {".webp", "image/webp"}, {".gif", "image/gif"}};

} // namespace

Result<std::unique_ptr<ImageCache>> ImageCache::open(const std::filesystem::path &dir,
                                                     std::int64_t capBytes,
                                                     FileCacheOptions options) {
  auto files = FileCache::open(dir, capBytes, {std::begin(kImageTypes), std::end(kImageTypes)},
                               "image cache", std::move(options));
  if (!files)
    return fail(std::move(files.error()));
  return std::unique_ptr<ImageCache>(new ImageCache(std::move(*files)));
}

Result<CachedFile> ImageCache::put(std::string_view key, std::string_view bytes) {
  const auto type = sniffImageType(bytes);
  if (!type)
    return fail("cache image: not a JPEG, PNG, WebP or GIF image", ErrorKind::Invalid);
  return files_->put(key, bytes, *type);
}

} // namespace tamberlo::media
