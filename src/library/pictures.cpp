#include "library/pictures.h"

#include <algorithm>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace tamberlo::library {
namespace fs = std::filesystem;

namespace {

bool strictlyInside(const fs::path &folder, std::span<const std::string> roots) {
  const std::string text = folder.lexically_normal().string();
  return std::ranges::any_of(roots, [&](const std::string &root) {
    std::string r = fs::path(root).lexically_normal().string();
    if (!r.ends_with('/'))
      r += '/';
    return text.size() > r.size() && text.starts_with(r);
  });
}

// Whether candidate opens through roots as a regular file.
bool readablePicture(const Roots &roots, const std::string &candidate,
                     const LeadsOutside &outside) {
  auto fd = roots.open(candidate);
  if (!fd) {
    if (outside && leadsOutside(fd.error()))
      outside(candidate);
    return false;
  }
  struct stat st {};
  return ::fstat(fd->get(), &st) == 0 && S_ISREG(st.st_mode);
}

} // namespace

bool isPictureName(std::string_view name) {
  auto is = [name](std::string_view candidate) { return candidate == name; };
  return std::ranges::any_of(sidecarNames, is) || std::ranges::any_of(artistImageNames, is);
}

std::string findSidecarCover(const Roots &roots, const std::string &trackPath,
                             const LeadsOutside &outside) {
  const fs::path dir = fs::path(trackPath).parent_path();
  for (auto name : sidecarNames)
    if (std::string candidate = (dir / name).string(); readablePicture(roots, candidate, outside))
      return candidate;
  return {};
}

std::optional<std::string> artistFolder(std::span<const std::string> albumFiles,
                                        std::span<const std::string> roots) {
  std::optional<fs::path> folder;
  for (const auto &file : albumFiles) {
    const fs::path parent = fs::path(file).parent_path().parent_path();
    if (folder && *folder != parent)
      return std::nullopt;
    folder = parent;
  }
  if (!folder || !strictlyInside(*folder, roots))
    return std::nullopt;
  return folder->string();
}

std::optional<std::string> artistImageIn(const Roots &roots, const std::string &folder,
                                         const LeadsOutside &outside) {
  for (auto name : artistImageNames)
    if (std::string candidate = (fs::path(folder) / name).string();
        readablePicture(roots, candidate, outside))
      return candidate;
  return std::nullopt;
}

} // namespace tamberlo::library
