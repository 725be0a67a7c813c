// The web player's built files, served at "/" beside the APIs: hashed
// assets kept by browsers for a year, the page itself revalidated on every
// load, any other path (the player's own routes) answered with the page, a
// precompressed copy chosen by Accept-Encoding, and the security headers a
// page needs.
#pragma once

#include "common/error.h"
#include "http/http.h"

#include <filesystem>
#include <map>
#include <memory>
#include <string>

namespace tamberlo::web {

// The page's Content-Security-Policy: its own scripts, styles and media
// only, and never inside another site's frame.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data: blob:; "
    "media-src 'self' blob:; connect-src 'self'; object-src 'none'; base-uri 'none'; "
    "form-action 'self'; frame-ancestors 'none'";

class Assets {
public:
  // Indexes the files under dir (as the build wrote them: index.html, and
  // assets/ with .gz and .br copies). NotFound when dir has no index.html.
  static Result<std::unique_ptr<Assets>> open(const std::filesystem::path &dir);

  // Answers GET and HEAD for any path: the file, or the page for a path
  // that names none (a 404 for a missing file under /assets/); 405 for
  // other methods.
  http::Response serve(const http::Request &req) const;

  std::size_t fileCount() const { return files_.size(); }

private:
  struct File {
    std::filesystem::path path;
    bool gzip = false;
    bool brotli = false;
  };
  explicit Assets(std::map<std::string, File> files) : files_(std::move(files)) {}
  http::Response send(const http::Request &req, const std::string &name, const File &file) const;

  std::map<std::string, File> files_; // by path below the folder, "/index.html"
};

} // namespace tamberlo::web
