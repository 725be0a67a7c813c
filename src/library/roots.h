// The music folders the library is made of, and the one way a file the
// library holds is opened: never through a link that leads out of them.
// Whatever a stored path or a link on its way says, what opens lies in one
// of the folders; a link that stays inside them (an album's cover.jpg
// pointing at ../folder.jpg, an absolute link from one folder into another)
// is followed.
//
// The kernel checks each step of the lookup (openat2 with RESOLVE_BENEATH,
// relative to the folder), so a link turned outwards between any check and
// the open cannot win. Where the kernel has no openat2 (before Linux 5.6, or
// refused by a sandbox), the path is resolved to its real path, which must
// lie in a folder's real path, and that is opened without following a link
// at its end: the same answer, though a folder swapped for a link in the
// moment between the two steps is not caught.
#pragma once

#include "common/error.h"
#include "common/unique_fd.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamberlo::library {

class Roots {
public:
  // How a path is followed: by the kernel's confined lookup, or by the
  // real path (what is used without openat2; tests choose it).
  enum class Lookup { Confined, RealPath };

  explicit Roots(std::vector<std::string> paths, Lookup lookup = Lookup::Confined);

  // The folders as configured.
  const std::vector<std::string> &paths() const { return paths_; }

  // Opens the file at path for reading (close on exec, non-blocking so that
  // a pipe under an audio name holds no one up, never a controlling
  // terminal); extraFlags may add O_NOFOLLOW (a link at the end refused) or
  // O_DIRECTORY. The path is cleaned first (so ".." steps that climb out of
  // every folder are caught by its text) and must lie in a folder; a root
  // given as a file opens as itself. Errors: Invalid when the path or a link
  // on its way leads outside every folder (leadsOutside), NotFound when
  // nothing is there, Other for the rest ("open <path>: <reason>").
  Result<UniqueFd> open(std::string_view path, int extraFlags = 0) const;

  // Whether path opens that way as a regular file.
  bool holdsRegularFile(std::string_view path) const;

private:
  struct Root {
    std::string path;   // cleaned
    std::string prefix; // what the paths below it start with
  };
  // The deepest folder whose text the cleaned path lies in, or null.
  const Root *rootOf(std::string_view cleaned) const;
  // Nothing when the kernel has no openat2.
  std::optional<Result<UniqueFd>> openConfined(const Root &root, std::string_view path,
                                               const std::string &cleaned, int flags) const;
  // confined: open the real path beneath its folder, not just without a
  // link at its end.
  Result<UniqueFd> openByRealPath(std::string_view path, const std::string &cleaned, int flags,
                                  bool confined) const;

  std::vector<std::string> paths_;
  std::vector<Root> roots_;
  Lookup lookup_;
};

// Whether an error of Roots::open says the path leads outside the folders.
bool leadsOutside(const Error &error);

} // namespace tamberlo::library
