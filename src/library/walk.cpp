#include "library/walk.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <memory>
#include <optional>
#include <sys/stat.h>
#include <vector>

namespace tamberlo::library {
namespace {

Error osError(std::string_view op, std::string_view path, int err) {
  std::string cause = std::strerror(err);
  if (!cause.empty())
    cause[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(cause[0])));
  return Error(std::string(op) + " " + std::string(path) + ": " + cause);
}

struct DirCloser {
  void operator()(DIR *d) const { ::closedir(d); }
};

struct Listing {
  std::vector<std::pair<std::string, bool>> entries; // name, is a directory
  std::optional<Error> err;
};

Listing listDir(const std::string &path) {
  Listing out;
  std::unique_ptr<DIR, DirCloser> dir(::opendir(path.c_str()));
  if (!dir) {
    out.err = osError("open", path, errno);
    return out;
  }
  for (;;) {
    errno = 0;
    const dirent *e = ::readdir(dir.get());
    if (e == nullptr) {
      if (errno != 0)
        out.err = osError("readdirent", path, errno);
      break;
    }
    std::string_view name = e->d_name;
    if (name == "." || name == "..")
      continue;
    bool isDir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      std::string full = path + "/" + std::string(name);
      isDir = ::lstat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    out.entries.emplace_back(name, isDir);
  }
  std::ranges::sort(out.entries, {}, &std::pair<std::string, bool>::first);
  return out;
}

bool walkDir(const std::string &path, const WalkVisitor &visit) {
  Listing listing = listDir(path);
  if (listing.err && !visit({path, true, &*listing.err}))
    return false;
  for (const auto &[name, isDir] : listing.entries) {
    std::string child = cleanPath(path + "/" + name);
    if (!visit({child, isDir, nullptr}))
      return false;
    if (isDir && !walkDir(child, visit))
      return false;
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
  if (!visit({root, isDir, nullptr}))
    return false;
  return !isDir || walkDir(root, visit);
}

} // namespace tamberlo::library
