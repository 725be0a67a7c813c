// Cover pictures beyond sidecar files: the picture embedded in an audio file,
// smaller copies for phones, and a bounded on-disk cache of those copies.
// Images come from untrusted files, so every decode is preceded by a check of
// the declared dimensions and only the common web formats are accepted.
#pragma once

#include "common/error.h"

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

// The image scaled to fit size x size with its aspect ratio kept, as JPEG
// (quality 85), or as PNG when it has an alpha channel. An image already
// within size x size is returned unchanged, bytes and type, without being
// decoded. Invalid for an unknown type, a size outside
// kMinResizeSide..kMaxResizeSide, or declared dimensions over the caps; Other
// when decoding fails.
Result<Picture> resizedImage(std::string_view bytes, int size);

// A cache key: 64 lower-case hexadecimal digits naming the source (its path,
// size and modification time, so a re-tagged file gets a new key) and the
// variant made from it ("embedded", "300", ...).
std::string cacheKey(std::string_view path, std::int64_t fileSize,
                     std::chrono::system_clock::time_point mtime, std::string_view variant);

// A cached image, as the HTTP layer needs it to send the file with its
// validators. The file may be evicted after find returns: an open that fails
// counts as a miss.
struct CachedFile {
  std::string path;
  std::int64_t size = 0;
  std::chrono::system_clock::time_point modified;
  std::string contentType;
  std::string etag; // quoted, strong
};

// A folder of images named by their key, bounded in bytes: a put that takes
// the total over the cap removes the least recently used files. Files are
// written under a temporary name and renamed, so readers never see half of
// one. Safe for concurrent use from several threads of one process; two
// processes must not share a folder.
class ImageCache {
public:
  // Creates dir when missing, removes temporary files left by an earlier run
  // and indexes the files already there (oldest modification first as least
  // recently used), evicting down to capBytes.
  static Result<std::unique_ptr<ImageCache>> open(const std::filesystem::path &dir,
                                                  std::int64_t capBytes);

  ImageCache(const ImageCache &) = delete;
  ImageCache &operator=(const ImageCache &) = delete;

  // Marks the entry as used.
  std::optional<CachedFile> find(std::string_view key);
  // Stores bytes (whose type is sniffed) under key, replacing an entry of the
  // same key. Invalid for a key not made by cacheKey, an unknown image type,
  // or bytes larger than the cap.
  Result<CachedFile> put(std::string_view key, std::string_view bytes);

  std::int64_t totalBytes() const;
  std::size_t count() const;

private:
  struct Entry {
    std::string fileName;
    std::int64_t size = 0;
    std::chrono::system_clock::time_point modified;
    std::string contentType;
    std::list<std::string>::iterator use; // position in useOrder_
  };

  ImageCache(std::filesystem::path dir, std::int64_t capBytes);
  CachedFile describe(const std::string &key, const Entry &e) const;
  void insertLocked(const std::string &key, Entry e);
  void eraseLocked(const std::string &key);
  void evictLocked(const std::string &keep);

  const std::filesystem::path dir_;
  const std::int64_t capBytes_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
  std::list<std::string> useOrder_; // least recently used first
  std::int64_t total_ = 0;
};

} // namespace tamberlo::media
