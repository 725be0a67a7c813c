#include "media/file_cache.h"

#include "common/crypto.h"
#include "common/file_io.h"
#include "common/oserror.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>

namespace tamberlo::media {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTempPrefix = ".tmp-";
// A disk that stays full fails every file: one line a minute says so.
constexpr std::chrono::minutes kWarnEvery{1};
constexpr std::int64_t kNeverWarned = std::numeric_limits<std::int64_t>::min();

bool isKey(std::string_view key) {
  return key.size() == 64 && std::ranges::all_of(key, [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

} // namespace

std::string cacheKey(std::string_view path, std::int64_t fileSize,
                     std::chrono::system_clock::time_point mtime, std::string_view variant) {
  // Lengths first, so that no two inputs run together into the same text.
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(mtime.time_since_epoch());
  const std::string size = std::to_string(fileSize);
  const std::string time = std::to_string(ns.count());
  std::string text;
  for (std::string_view piece : {path, std::string_view(size), std::string_view(time), variant}) {
    text += std::to_string(piece.size());
    text += ':';
    text += piece;
  }
  return crypto::sha256Hex(text);
}

std::string fileCacheKey(std::string_view path, const struct stat &st, std::string_view variant) {
  return cacheKey(path, st.st_size, modifiedTime(st),
                  std::string(variant) + "|" + std::to_string(st.st_ino) + "|" +
                      std::to_string(st.st_ctim.tv_sec) + "." + std::to_string(st.st_ctim.tv_nsec));
}

FileCache::FileCache(std::filesystem::path dir, std::int64_t capBytes,
                     std::vector<CachedType> types, std::string what, FileCacheOptions options)
    : dir_(std::move(dir)), capBytes_(capBytes), types_(std::move(types)), what_(std::move(what)),
      options_(std::move(options)), warnedAt_(kNeverWarned) {}

Result<std::unique_ptr<FileCache>> FileCache::open(const std::filesystem::path &dir,
                                                   std::int64_t capBytes,
                                                   std::vector<CachedType> types, std::string what,
                                                   FileCacheOptions options) {
  const std::string step = "open " + what;
  if (capBytes <= 0)
    return fail(step + ": the cap must be positive", ErrorKind::Invalid);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec)
    return fail(osError(step + ": create", dir.string(), ec.value()));
  std::unique_ptr<FileCache> cache(
      new FileCache(dir, capBytes, std::move(types), std::move(what), std::move(options)));
  struct Found {
    std::string key;
    Entry entry;
  };
  std::vector<Found> found;
  fs::directory_iterator it(dir, ec);
  if (ec)
    return fail(osError(step + ": list", dir.string(), ec.value()));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with(kTempPrefix)) {
      // Left by a write that never finished.
      fs::remove(it->path(), ec);
      continue;
    }
    struct stat st {};
    if (::stat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode))
      continue;
    const auto dot = name.find('.');
    if (dot != 64 || !isKey(std::string_view(name).substr(0, 64)))
      continue;
    const auto ext = std::string_view(name).substr(dot);
    const auto type = std::ranges::find(cache->types_, ext, &CachedType::extension);
    if (type == cache->types_.end())
      continue;
    found.push_back(
        {name.substr(0, 64),
         Entry{name, st.st_size, modifiedTime(st), std::string(type->contentType), {}}});
  }
  if (ec)
    return fail(osError(step + ": list", dir.string(), ec.value()));
  std::ranges::sort(found, {}, [](const Found &f) { return f.entry.modified; });
  std::lock_guard lock(cache->mu_);
  for (auto &f : found) {
    // Two files of one key (say a JPEG and a PNG) keep the later one.
    cache->eraseLocked(f.key);
    cache->insertLocked(f.key, std::move(f.entry));
  }
  cache->evictLocked({});
  return cache;
}

std::optional<std::string_view> FileCache::extensionOf(std::string_view contentType) const {
  auto type = std::ranges::find(types_, contentType, &CachedType::contentType);
  if (type == types_.end())
    return std::nullopt;
  return type->extension;
}

CachedFile FileCache::describe(const std::string &key, const Entry &e) const {
  return CachedFile{(dir_ / e.fileName).string(), e.size, e.modified, e.contentType,
                    "\"" + key + "\""};
}

void FileCache::insertLocked(const std::string &key, Entry e) {
  useOrder_.push_back(key);
  e.use = std::prev(useOrder_.end());
  total_ += e.size;
  entries_.insert_or_assign(key, std::move(e));
}

void FileCache::eraseLocked(const std::string &key) {
  auto it = entries_.find(key);
  if (it == entries_.end())
    return;
  total_ -= it->second.size;
  useOrder_.erase(it->second.use);
  entries_.erase(it);
}

void FileCache::evictLocked(const std::string &keep) {
  while (total_ > capBytes_ && !useOrder_.empty() && useOrder_.front() != keep) {
    const std::string victim = useOrder_.front();
    const auto &e = entries_.at(victim);
    // Inside the lock: a put of the same key renames inside it too, so the
    // file removed is always the one indexed.
    ::unlink((dir_ / e.fileName).c_str());
    eraseLocked(victim);
  }
}

std::optional<CachedFile> FileCache::find(std::string_view key) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(std::string(key));
  if (it == entries_.end())
    return std::nullopt;
  useOrder_.splice(useOrder_.end(), useOrder_, it->second.use);
  return describe(it->first, it->second);
}

Status FileCache::refused(std::string_view key, std::string_view contentType,
                          std::int64_t size) const {
  const std::string step = "cache in " + what_;
  if (!isKey(key))
    return fail(step + ": malformed key", ErrorKind::Invalid);
  if (!extensionOf(contentType))
    return fail(step + ": not a kind of file it holds: " + std::string(contentType),
                ErrorKind::Invalid);
  if (size > capBytes_)
    return fail(step + ": " + std::to_string(size) + " bytes are more than the whole cache holds",
                ErrorKind::Invalid);
  return {};
}

// Counts the failure, and logs it unless another was logged within the
// last minute.
Error FileCache::writeFailed(Error error) const {
  const std::uint64_t failures = writeErrors_.fetch_add(1, std::memory_order_relaxed) + 1;
  if (!options_.log)
    return error;
  const std::int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                               std::chrono::steady_clock::now().time_since_epoch())
                               .count();
  std::int64_t last = warnedAt_.load(std::memory_order_relaxed);
  const std::int64_t every = std::chrono::nanoseconds(kWarnEvery).count();
  if (last != kNeverWarned && now - last < every)
    return error;
  if (!warnedAt_.compare_exchange_strong(last, now, std::memory_order_relaxed))
    return error; // another thread logs this minute's
  options_.log->warn(
      "cache write failed, answering without keeping",
      {{"cache", what_}, {"dir", dir_.string()}, {"err", error}, {"failures", failures}});
  return error;
}

Result<TemporaryFile> FileCache::temporary() const {
  std::string path = (dir_ / (std::string(kTempPrefix) + "XXXXXX")).string();
  UniqueFd fd(::mkostemp(path.data(), O_CLOEXEC));
  if (fd.get() < 0)
    return fail(writeFailed(osError("cache in " + what_ + ": create", path, errno)));
  return TemporaryFile{std::move(fd), std::move(path)};
}

FileCache::Appended FileCache::append(const TemporaryFile &file, std::string_view bytes) const {
  Appended out;
  while (out.taken < bytes.size()) {
    const char *data = bytes.data() + out.taken;
    const std::size_t size = bytes.size() - out.taken;
    const ssize_t n = options_.write ? options_.write(file.fd.get(), data, size)
                                     : ::write(file.fd.get(), data, size);
    if (n > 0) {
      out.taken += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR)
      continue;
    // A write that takes nothing would be asked again for ever.
    const int err = n < 0 ? errno : ENOSPC;
    out.failure = writeFailed(osError("cache in " + what_ + ": write", file.path, err));
    break;
  }
  return out;
}

Result<CachedFile> FileCache::put(std::string_view key, std::string_view bytes,
                                  std::string_view contentType) {
  if (auto no = refused(key, contentType, static_cast<std::int64_t>(bytes.size())); !no)
    return fail(std::move(no.error()));
  // Written outside the lock under a name no reader looks for.
  auto temp = temporary();
  if (!temp)
    return fail(std::move(temp.error()));
  if (auto written = append(*temp, bytes); written.failure) {
    ::unlink(temp->path.c_str());
    return fail(std::move(*written.failure));
  }
  temp->fd.reset();
  return install(std::string(key), temp->path, contentType);
}

Result<CachedFile> FileCache::adopt(std::string_view key, const std::string &temporaryPath,
                                    std::string_view contentType) {
  struct stat st {};
  if (::stat(temporaryPath.c_str(), &st) != 0) {
    const int err = errno;
    ::unlink(temporaryPath.c_str());
    return fail(osError("cache in " + what_ + ": stat", temporaryPath, err));
  }
  if (auto no = refused(key, contentType, st.st_size); !no) {
    ::unlink(temporaryPath.c_str());
    return fail(std::move(no.error()));
  }
  return install(std::string(key), temporaryPath, contentType);
}

// Flushes the temporary file and renames it to the key's name: after a
// crash a name is either whole or absent.
Result<CachedFile> FileCache::install(const std::string &key, const std::string &temporaryPath,
                                      std::string_view contentType) {
  const std::string step = "cache in " + what_;
  auto dropTemp = [&temporaryPath] { ::unlink(temporaryPath.c_str()); };
  struct stat st {};
  {
    UniqueFd fd(::open(temporaryPath.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0 || ::fdatasync(fd.get()) != 0 || ::fstat(fd.get(), &st) != 0) {
      const int err = errno;
      dropTemp();
      return fail(writeFailed(osError(step + ": flush", temporaryPath, err)));
    }
  }
  const std::string name = key + std::string(*extensionOf(contentType));
  std::lock_guard lock(mu_);
  // An earlier entry of this key may have another type, so another name.
  if (auto old = entries_.find(key); old != entries_.end() && old->second.fileName != name) {
    ::unlink((dir_ / old->second.fileName).c_str());
    eraseLocked(key);
  }
  if (::rename(temporaryPath.c_str(), (dir_ / name).c_str()) != 0) {
    const int err = errno;
    dropTemp();
    return fail(writeFailed(osError(step + ": rename", temporaryPath, err)));
  }
  eraseLocked(key);
  insertLocked(key, Entry{name, st.st_size, modifiedTime(st), std::string(contentType), {}});
  evictLocked(key);
  return describe(key, entries_.at(key));
}

std::int64_t FileCache::totalBytes() const {
  std::lock_guard lock(mu_);
  return total_;
}

std::size_t FileCache::count() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

} // namespace tamberlo::media
