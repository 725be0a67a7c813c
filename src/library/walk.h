// The directory walk of a scan and the lexical path rules it relies on.
#pragma once

#include "common/error.h"

#include <functional>
#include <string>
#include <string_view>

namespace tamberlo::library {

// Lexical clean-up of a path: repeated separators, "." elements, ".."
// elements (with what they cancel) and trailing separators removed; "" → ".".
std::string cleanPath(std::string_view path);

// The part from the last "." after the last "/", dot included; "" when none.
std::string_view pathExtension(std::string_view path);

// The last element of a path (trailing separators ignored); "" → ".".
std::string_view baseName(std::string_view path);

// One visit of the walk. err is set when the entry could not be examined (a
// root that does not exist) or, on a second visit of a directory, when it
// could not be listed in full.
struct WalkEntry {
  const std::string &path;
  bool isDir;
  const Error *err;
  // For a non-directory below the root: a descriptor of the directory that
  // holds it (valid during the visit) and its name there, so *at() calls can
  // skip looking the whole path up again; -1 when unavailable.
  int dirFd = -1;
  std::string_view name = {};
  // A symbolic link (never a directory here): what it leads to is for the
  // visitor to judge.
  bool isLink = false;
};

// Return false to end the whole walk.
using WalkVisitor = std::function<bool(const WalkEntry &)>;

// Visits root (under its path as given), then, when root is a real directory,
// everything below it depth first, each directory's entries in ascending byte
// order of their names, under cleaned paths. Symbolic links are never
// followed, also not a root that is one: a link is visited as a non-directory
// entry. A directory whose listing fails part way is continued with the
// entries that could be read. Returns false when the visitor ended the walk.
bool walkTree(const std::string &root, const WalkVisitor &visit);

} // namespace tamberlo::library
