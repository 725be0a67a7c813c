// A folder of files named by a key, bounded in bytes, least recently used
// evicted first: made images and finished transcodes are each kept in one.
#pragma once

#include "common/error.h"
#include "common/unique_fd.h"
#include "logging/logging.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/types.h>
#include <unordered_map>
#include <vector>

namespace tamberlo::media {

// A cache key: 64 lower-case hexadecimal digits naming the source (its path,
// size and modification time, so a re-tagged file gets a new key) and the
// variant made from it ("embedded", "300", "mp3-128", ...).
std::string cacheKey(std::string_view path, std::int64_t fileSize,
                     std::chrono::system_clock::time_point mtime, std::string_view variant);

// The key of a variant of the file at path as stat found it: its size and
// modification time, and also its inode and change time, which tell a file
// replaced by another or rewritten within one tick of its modification time
// (or with that time set back) from the one before.
std::string fileCacheKey(std::string_view path, const struct stat &st, std::string_view variant);

// A cached file, as the HTTP layer needs it to send it with its validators.
// The file may be evicted after find returns: an open that fails counts as
// a miss.
struct CachedFile {
  std::string path;
  std::int64_t size = 0;
  std::chrono::system_clock::time_point modified;
  std::string contentType;
  std::string etag; // quoted, strong
};

// A kind of file a cache holds: the extension of its name (".jpg") and its
// content type.
struct CachedType {
  std::string_view extension;
  std::string_view contentType;
};

// A file being written for the cache, under a name no reader looks for.
struct TemporaryFile {
  UniqueFd fd;
  std::string path;
};

// What a cache is given besides its folder.
struct FileCacheOptions {
  // Hears, at warn and at most once a minute, of a file the folder could
  // not take (a full disk, a read-only one).
  logging::LoggerPtr log;
  // Writes into the folder's files as write(2) does, which it is when
  // empty; tests make it fail as a full disk does.
  std::function<ssize_t(int fd, const void *data, std::size_t size)> write;
};

// Files are written under a temporary name and renamed, so readers never
// see half of one. Safe for concurrent use from several threads of one
// process; two processes must not share a folder. A file it cannot write
// (create, write, flush or rename) costs only its keeping: such failures
// are counted and logged here, and the caller goes on without the file.
class FileCache {
public:
  // Creates dir when missing, removes temporary files left by an earlier run
  // and indexes the files of the given types already there (oldest
  // modification first as least recently used), evicting down to capBytes.
  // what names the cache in errors ("image cache").
  static Result<std::unique_ptr<FileCache>> open(const std::filesystem::path &dir,
                                                 std::int64_t capBytes,
                                                 std::vector<CachedType> types, std::string what,
                                                 FileCacheOptions options = {});

  FileCache(const FileCache &) = delete;
  FileCache &operator=(const FileCache &) = delete;

  // Marks the entry as used.
  std::optional<CachedFile> find(std::string_view key);
  // Stores bytes under key, replacing an entry of the same key. Invalid for
  // a key not made by cacheKey, a type the cache does not hold, or bytes
  // larger than the cap.
  Result<CachedFile> put(std::string_view key, std::string_view bytes,
                         std::string_view contentType);

  // A new empty file in the folder for adopt; removed on the next open if
  // it is never adopted.
  Result<TemporaryFile> temporary() const;
  // Writes bytes at the end of a temporary file. taken is how many of them
  // it holds now: all of them, unless a write failed.
  struct Appended {
    std::size_t taken = 0;
    std::optional<Error> failure;
  };
  Appended append(const TemporaryFile &file, std::string_view bytes) const;
  // Moves a finished temporary file in as key's entry, flushed first. On
  // failure the temporary file is removed. The same refusals as put.
  Result<CachedFile> adopt(std::string_view key, const std::string &temporaryPath,
                           std::string_view contentType);

  std::int64_t capBytes() const { return capBytes_; }
  std::int64_t totalBytes() const;
  std::size_t count() const;
  // Files the folder could not take since open.
  std::uint64_t writeErrors() const { return writeErrors_.load(std::memory_order_relaxed); }

private:
  struct Entry {
    std::string fileName;
    std::int64_t size = 0;
    std::chrono::system_clock::time_point modified;
    std::string contentType;
    std::list<std::string>::iterator use; // position in useOrder_
  };

  FileCache(std::filesystem::path dir, std::int64_t capBytes, std::vector<CachedType> types,
            std::string what, FileCacheOptions options);
  Error writeFailed(Error error) const;
  std::optional<std::string_view> extensionOf(std::string_view contentType) const;
  Status refused(std::string_view key, std::string_view contentType, std::int64_t size) const;
  Result<CachedFile> install(const std::string &key, const std::string &temporaryPath,
                             std::string_view contentType);
  CachedFile describe(const std::string &key, const Entry &e) const;
  void insertLocked(const std::string &key, Entry e);
  void eraseLocked(const std::string &key);
  void evictLocked(const std::string &keep);

  const std::filesystem::path dir_;
  const std::int64_t capBytes_;
  const std::vector<CachedType> types_;
  const std::string what_;
  const FileCacheOptions options_;
  mutable std::atomic<std::uint64_t> writeErrors_{0};
  // When the last failure was logged, in steady-clock nanoseconds.
  mutable std::atomic<std::int64_t> warnedAt_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
  std::list<std::string> useOrder_; // least recently used first
  std::int64_t total_ = 0;
};

} // namespace tamberlo::media
