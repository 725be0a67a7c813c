// A scratch directory for one test.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace tamberlo::testsupport {

// A fresh empty directory under the system's temporary folder, removed with
// its contents when the object dies. Throws when it cannot be made.
class TempDir {
public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;

  const std::filesystem::path &path() const { return path_; }
  // path/name as text, for the many interfaces that take a string path.
  std::string operator/(std::string_view name) const;
  // Copies from into this directory as name (creating parent folders).
  std::filesystem::path copy(const std::filesystem::path &from, const std::string &name) const;
  // Writes content to name (creating parent folders).
  std::filesystem::path write(const std::string &name, std::string_view content) const;

private:
  std::filesystem::path path_;
};

} // namespace tamberlo::testsupport
