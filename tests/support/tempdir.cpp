/*
 * Makes a uniquely named directory, puts files into it on request and deletes the whole tree on
 * destruction.
 */
#include "support/tempdir.h"

#include <cerrno>
#include <fstream>
#include <stdexcept>
#include <system_error>
#include <unistd.h>

namespace tamberlo::testsupport {

namespace fs = std::filesystem;

TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "tamberlo-test-XXXXXX").string();
  // mkdtemp replaces the X's inside tmpl, so path_ can only be set afterwards.
  if (::mkdtemp(tmpl.data()) == nullptr)
    throw std::system_error(errno, std::generic_category(), "mkdtemp " + tmpl);
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload reports file errors without throwing; an exception leaving the
  // destructor would end the process.
  fs::remove_all(path_, ec);
}

std::string TempDir::operator/(std::string_view name) const {
  return path_.string() + "/" + std::string(name);
}

fs::path TempDir::copy(const fs::path &from, const std::string &name) const {
  fs::path to = path_ / name;
  fs::create_directories(to.parent_path());
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  return to;
}

fs::path TempDir::write(const std::string &name, std::string_view content) const {
  fs::path to = path_ / name;
  fs::create_directories(to.parent_path());
  // The temporary stream closes at the end of this statement, so the content is flushed before the
  // path is returned.
  std::ofstream(to, std::ios::binary) << content;
  return to;
}

} // namespace tamberlo::testsupport
