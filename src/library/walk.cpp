#include "library/walk.h"

#include "common/oserror.h"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace tamberlo::library {
namespace {

struct DirCloser {
  void operator()(DIR *d) const { ::closedir(d); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

// A directory, never through a link at its end: one swapped for a link
// since it was listed is not walked into.
DIR *openDir(const std::string &path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0)
    return nullptr;
  DIR *dir = ::fdopendir(fd);
  if (dir == nullptr) {
    const int err = errno;
    ::close(fd);
    errno = err;
  }
  return dir;
}

struct Entry {
  std::string name;
  bool isDir = false;
  bool isLink = false;
};

struct Listing {
  std::vector<Entry> entries;
  std::optional<Error> err;
  DirPtr dir; // still open, for the visits of the entries
};

Listing listDir(const std::string &path) {
  Listing out;
  out.dir.reset(openDir(path));
  if (!out.dir) {
    out.err = osError("open", path, errno);
    return out;
  }
  for (;;) {
    errno = 0;
    const dirent *e = ::readdir(out.dir.get());
    if (e == nullptr) {
      if (errno != 0)
        out.err = osError("readdirent", path, errno);
      break;
    }
    std::string_view name = e->d_name;
    if (name == "." || name == "..")
      continue;
    bool isDir = e->d_type == DT_DIR;
    bool isLink = e->d_type == DT_LNK;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      const bool known = ::fstatat(dirfd(out.dir.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0;
      isDir = known && S_ISDIR(st.st_mode);
      isLink = known && S_ISLNK(st.st_mode);
    }
    out.entries.push_back({std::string(name), isDir, isLink});
  }
  std::ranges::sort(out.entries, {}, &Entry::name);
  return out;
}

// The directory being visited: the listing's handle, closed before
// descending (so a walk holds one open directory whatever the depth) and
// opened again when a later file entry needs it.
class DirHandle {
public:
  DirHandle(const std::string &path, DirPtr listed) : path_(path), dir_(std::move(listed)) {}
  int get() {
    if (!dir_)
      dir_.reset(openDir(path_));
    return dir_ ? dirfd(dir_.get()) : -1;
  }
  void close() { dir_.reset(); }

private:
  const std::string &path_;
  DirPtr dir_;
};

bool walkDir(const std::string &path, const WalkVisitor &visit) {
  Listing listing = listDir(path);
  if (listing.err && !visit({path, true, &*listing.err}))
    return false;
  DirHandle dir(path, std::move(listing.dir));
  for (const auto &[name, isDir, isLink] : listing.entries) {
    std::string child = cleanPath(path + "/" + name);
    if (isDir) {
      dir.close();
      if (!visit({child, true, nullptr}) || !walkDir(child, visit))
        return false;
    } else if (!visit({child, false, nullptr, dir.get(), name, isLink})) {
      return false;
    }
  }
  return true;
}

} // namespace

std::string cleanPath(std::string_view path) {
  if (path.empty())
    return ".";
  const bool rooted = path.front() == '/';
  std::string out;
  std::size_t dotdot = rooted ? 1 : 0; // where ".." can no longer back up
  if (rooted)
    out = "/";
  std::size_t r = rooted ? 1 : 0;
  const std::size_t n = path.size();
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      r += 2;
      if (out.size() > dotdot) {
        auto cut = out.size() - 1;
        while (cut > dotdot && out[cut] != '/')
          --cut;
        out.resize(cut);
      } else if (!rooted) {
        if (!out.empty())
          out += '/';
        out += "..";
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty()))
        out += '/';
      for (; r < n && path[r] != '/'; ++r)
        out += path[r];
    }
  }
  if (out.empty())
    return ".";
  return out;
}

std::string_view pathExtension(std::string_view path) {
  for (std::size_t i = path.size(); i > 0 && path[i - 1] != '/'; --i)
    if (path[i - 1] == '.')
      return path.substr(i - 1);
  return {};
}

std::string_view baseName(std::string_view path) {
  if (path.empty())
    return ".";
  while (path.size() > 1 && path.back() == '/')
    path.remove_suffix(1);
  if (path == "/")
    return path;
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool walkTree(const std::string &root, const WalkVisitor &visit) {
  struct stat st {};
  if (::lstat(root.c_str(), &st) != 0) {
    Error err = osError("lstat", root, errno);
    return visit({root, false, &err});
  }
  bool isDir = S_ISDIR(st.st_mode);
  if (!visit({root, isDir, nullptr, -1, {}, S_ISLNK(st.st_mode)}))
    return false;
  return !isDir || walkDir(root, visit);
}

} // namespace tamberlo::library
