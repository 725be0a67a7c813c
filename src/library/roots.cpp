#include "library/roots.h"

#include "common/oserror.h"
#include "library/walk.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <linux/openat2.h>
#include <memory>
#include <optional>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace tamberlo::library {
namespace {

constexpr int kReadFlags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;

Error openError(std::string_view path, int err) {
  const bool absent = err == ENOENT || err == ENOTDIR;
  return Error(pathError("open", path, err), absent ? ErrorKind::NotFound : ErrorKind::Other);
}

Error outside(std::string_view path) {
  return Error(std::string(path) + " leads outside the music folders", ErrorKind::Invalid);
}

// path relative to dir, every step of the lookup (links included) kept
// beneath dir; -1 and errno otherwise (EXDEV: a step would leave it).
int openBeneath(int dir, const char *path, int flags) {
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  for (int attempt = 0;; ++attempt) {
    const long fd = ::syscall(SYS_openat2, dir, path, &how, sizeof how);
    if (fd >= 0)
      return static_cast<int>(fd);
    // EAGAIN: a rename elsewhere raced a ".." step; the kernel asks to retry.
    if (errno == EINTR || (errno == EAGAIN && attempt < 8))
      continue;
    return -1;
  }
}

std::optional<std::string> realPath(const std::string &path) {
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  if (!real)
    return std::nullopt;
  return std::string(real.get());
}

// What follows folder's prefix in path, which lies in it; "." for the
// folder itself.
std::string below(std::string_view path, std::string_view prefix) {
  if (path.size() <= prefix.size())
    return ".";
  return std::string(path.substr(prefix.size()));
}

std::string prefixOf(const std::string &folder) {
  if (folder == ".")
    return "";
  return folder.ends_with('/') ? folder : folder + '/';
}

// Whether cleaned (a cleaned path) lies in the folder whose prefix this is.
bool within(std::string_view cleaned, const std::string &folder, const std::string &prefix) {
  if (folder == ".")
    return !cleaned.starts_with('/') && cleaned != ".." && !cleaned.starts_with("../");
  return cleaned == folder || cleaned.starts_with(prefix);
}

} // namespace

Roots::Roots(std::vector<std::string> paths, Lookup lookup)
    : paths_(std::move(paths)), lookup_(lookup) {
  for (const auto &p : paths_) {
    std::string cleaned = cleanPath(p);
    std::string prefix = prefixOf(cleaned);
    roots_.push_back({std::move(cleaned), std::move(prefix)});
  }
}

const Roots::Root *Roots::rootOf(std::string_view cleaned) const {
  const Root *best = nullptr;
  for (const auto &r : roots_)
    if (within(cleaned, r.path, r.prefix) && (!best || r.path.size() > best->path.size()))
      best = &r;
  return best;
}

Result<UniqueFd> Roots::open(std::string_view path, int extraFlags) const {
  const std::string cleaned = cleanPath(path);
  const Root *root = rootOf(cleaned);
  if (root == nullptr)
    return fail(outside(path));
  const int flags = kReadFlags | extraFlags;
  if (cleaned == root->path) {
    // The folder itself, or a root given as a file: as configured.
    UniqueFd fd(::open(cleaned.c_str(), flags));
    if (fd.get() < 0)
      return fail(openError(path, errno));
    return fd;
  }
  if (lookup_ == Lookup::Confined)
    if (auto opened = openConfined(*root, path, cleaned, flags))
      return std::move(*opened);
  return openByRealPath(path, cleaned, flags, false);
}

std::optional<Result<UniqueFd>> Roots::openConfined(const Root &root, std::string_view path,
                                                    const std::string &cleaned, int flags) const {
  UniqueFd dir(::open(root.path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0)
    return fail(openError(path, errno));
  const int fd = openBeneath(dir.get(), below(cleaned, root.prefix).c_str(), flags);
  if (fd >= 0)
    return UniqueFd(fd);
  switch (const int err = errno) {
  case EXDEV:
    // An absolute link on the way, or one climbing out: followed only where
    // it lands in a folder.
    return openByRealPath(path, cleaned, flags, true);
  case ENOSYS:
  case EPERM:
    // No openat2 in this kernel, or a sandbox refusing the call itself (an
    // open refused for the file is refused again by the real path).
    return std::nullopt;
  default:
    return fail(openError(path, err));
  }
}

Result<UniqueFd> Roots::openByRealPath(std::string_view path, const std::string &cleaned, int flags,
                                       bool confined) const {
  // A link at the end is what O_NOFOLLOW refuses: only the folder holding it
  // is resolved then.
  std::string target;
  if (flags & O_NOFOLLOW) {
    const auto slash = cleaned.rfind('/');
    const std::string parent = slash == std::string::npos ? "."
                               : slash == 0               ? "/"
                                                          : cleaned.substr(0, slash);
    auto real = realPath(parent);
    if (!real)
      return fail(openError(path, errno));
    target = *real == "/" ? "" : *real;
    target += '/';
    target += cleaned.substr(slash == std::string::npos ? 0 : slash + 1);
  } else {
    auto real = realPath(cleaned);
    if (!real)
      return fail(openError(path, errno));
    target = std::move(*real);
  }
  std::optional<std::string> folder;
  for (const auto &r : roots_) {
    auto real = realPath(r.path);
    if (real && within(target, *real, prefixOf(*real)) &&
        (!folder || real->size() > folder->size()))
      folder = std::move(real);
  }
  if (!folder)
    return fail(outside(path));
  if (!confined || target == *folder) {
    // Without a link at its end, so a link put there since is not followed.
    UniqueFd fd(::open(target.c_str(), flags | O_NOFOLLOW));
    if (fd.get() < 0)
      return fail(openError(path, errno));
    return fd;
  }
  UniqueFd dir(::open(folder->c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0)
    return fail(openError(path, errno));
  const int fd = openBeneath(dir.get(), below(target, prefixOf(*folder)).c_str(), flags);
  if (fd < 0) {
    const int err = errno;
    // Turned outwards since it was resolved.
    if (err == EXDEV)
      return fail(outside(path));
    return fail(openError(path, err));
  }
  return UniqueFd(fd);
}

bool Roots::holdsRegularFile(std::string_view path) const {
  auto fd = open(path);
  struct stat st {};
  return fd && ::fstat(fd->get(), &st) == 0 && S_ISREG(st.st_mode);
}

bool leadsOutside(const Error &error) {
  return error.is(ErrorKind::Invalid);
}

} // namespace tamberlo::library
