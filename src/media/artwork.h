// Cover pictures beyond sidecar files: the picture embedded in an audio file,
// smaller copies for phones, and a bounded on-disk cache of those copies.
// Images come from untrusted files, so every decode is preceded by a check of
// the declared dimensions and only the common web formats are accepted.
#pragma once

#include "common/error.h"
#include "media/file_cache.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tamberlo::media {

// An image and its type, always one of the types sniffImageType knows.
struct Picture {
  std::string bytes;
  std::string contentType;
};

// Larger embedded pictures are refused rather than copied around.
inline constexpr std::size_t kMaxPictureBytes = 20 * 1024 * 1024;
// Images declaring more pixels, or a longer side, are refused before decoding.
inline constexpr std::int64_t kMaxImagePixels = 100'000'000;
inline constexpr int kMaxImageSide = 16384;
// The sizes resizedImage accepts.
inline constexpr int kMinResizeSide = 1;
inline constexpr int kMaxResizeSide = 2048;

// "image/jpeg", "image/png", "image/webp" or "image/gif" by the magic numbers
// at the start of bytes; nothing for anything else.
std::optional<std::string_view> sniffImageType(std::string_view bytes);

// The picture embedded in the audio file at path (ID3v2 APIC, FLAC picture
// block, Vorbis/Opus METADATA_BLOCK_PICTURE, MP4 covr): the front cover when
// one is marked as such, else the first. The type comes from the bytes, not
// from the tag. Errors: NotFound when the file has no picture, Invalid when
// the picture is not a known image type or is over kMaxPictureBytes, Other
// when the file cannot be opened or is not a supported audio file.
Result<Picture> embeddedPicture(const std::string &path);
// The same from the file open at fd (named path in errors), which is left
// open: how a file the library holds is read, once opened through
// library::Roots.
Result<Picture> embeddedPicture(int fd, const std::string &path);

// The image scaled to fit size x size with its aspect ratio kept, as JPEG
// (quality 85), or as PNG when it has an alpha channel. An image already
// within size x size is returned unchanged, bytes and type, without being
// decoded. Invalid for an unknown type, a size outside
// kMinResizeSide..kMaxResizeSide, or declared dimensions over the caps; Other
// when decoding fails.
Result<Picture> resizedImage(std::string_view bytes, int size);

// Made images: a FileCache of JPEG, PNG, WebP and GIF files, each put
// typed by its bytes.
class ImageCache {
public:
  static Result<std::unique_ptr<ImageCache>>
  open(const std::filesystem::path &dir, std::int64_t capBytes, FileCacheOptions options = {});

  // Marks the entry as used.
  std::optional<CachedFile> find(std::string_view key) { return files_->find(key); }
  // Stores bytes (whose type is sniffed) under key, replacing an entry of the
  // same key. Invalid for a key not made by cacheKey, an unknown image type,
  // or bytes larger than the cap.
  Result<CachedFile> put(std::string_view key, std::string_view bytes);

  std::int64_t totalBytes() const { return files_->totalBytes(); }
  std::size_t count() const { return files_->count(); }
  std::uint64_t writeErrors() const { return files_->writeErrors(); }

private:
  explicit ImageCache(std::unique_ptr<FileCache> files) : files_(std::move(files)) {}
  std::unique_ptr<FileCache> files_;
};

} // namespace tamberlo::media
