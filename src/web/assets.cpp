#include "web/assets.h"

#include "http/compress.h"
#include "http/content.h"

#include <algorithm>
#include <system_error>

namespace tamberlo::web {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPage = "/index.html";
constexpr std::string_view kAssetsPrefix = "/assets/";

std::string_view contentTypeOf(std::string_view name) {
  static constexpr std::pair<std::string_view, std::string_view> types[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
      {".json", "application/json"},
      {".webmanifest", "application/manifest+json"},
      {".txt", "text/plain; charset=utf-8"},
      {".woff2", "font/woff2"},
  };
  for (const auto &[ext, type] : types)
    if (name.ends_with(ext))
      return type;
  return "application/octet-stream";
}

void setPageHeaders(http::Headers &h) {
  h.set("Content-Security-Policy", std::string(kContentSecurityPolicy));
  h.set("X-Content-Type-Options", "nosniff");
  h.set("Referrer-Policy", "same-origin");
}

} // namespace

Result<std::unique_ptr<Assets>> Assets::open(const std::filesystem::path &dir) {
  std::error_code ec;
  if (!fs::is_regular_file(dir / "index.html", ec))
    return fail("web player: no index.html in " + dir.string(), ErrorKind::NotFound);
  std::map<std::string, File> files;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file(ec))
      continue;
    const std::string name = "/" + fs::relative(it->path(), dir, ec).generic_string();
    if (name.ends_with(".gz") || name.ends_with(".br"))
      continue;
    File f{it->path()};
    f.gzip = fs::is_regular_file(it->path().string() + ".gz", ec);
    f.brotli = fs::is_regular_file(it->path().string() + ".br", ec);
    files.emplace(name, std::move(f));
  }
  if (ec)
    return fail("web player: list " + dir.string() + ": " + ec.message());
  return std::unique_ptr<Assets>(new Assets(std::move(files)));
}

http::Response Assets::serve(const http::Request &req) const {
  if (req.method != "GET" && req.method != "HEAD") {
    auto res = http::plainError(405, "method not allowed");
    res.headers.set("Allow", "GET, HEAD");
    return res;
  }
  std::string name = req.path;
  if (name.empty() || name == "/")
    name = kPage;
  // Names are looked up among the files found at start, never joined onto
  // the folder: no request reaches a file outside it.
  if (auto it = files_.find(name); it != files_.end())
    return send(req, name, it->second);
  if (name.starts_with(kAssetsPrefix)) {
    auto res = http::plainError(404, "not found");
    setPageHeaders(res.headers);
    return res;
  }
  return send(req, std::string(kPage), files_.at(std::string(kPage)));
}

http::Response Assets::send(const http::Request &req, const std::string &name,
                            const File &file) const {
  const auto accepted = req.headers.get("Accept-Encoding").value_or("");
  std::string path = file.path.string();
  std::string encoding;
  if (file.brotli && http::acceptsEncoding(accepted, "br")) {
    path += ".br";
    encoding = "br";
  } else if (file.gzip && http::acceptsEncoding(accepted, "gzip")) {
    path += ".gz";
    encoding = "gzip";
  }
  auto opened = http::openFile(path);
  if (!opened)
    return http::plainError(404, "not found");
  auto info = http::statFile(**opened);
  if (!info)
    return http::plainError(500, "stat failed");
  http::Headers headers;
  setPageHeaders(headers);
  if (file.gzip || file.brotli)
    headers.set("Vary", "Accept-Encoding");
  if (!encoding.empty())
    headers.set("Content-Encoding", encoding);
  // Assets carry their content's hash in their names, so a name never
  // changes meaning; everything else is asked for again on each load.
  headers.set("Cache-Control",
              name.starts_with(kAssetsPrefix) ? "public, max-age=31536000, immutable" : "no-cache");
  return http::serveContent(req, std::move(*opened), info->size, info->modTime,
                            std::string(contentTypeOf(name)), std::move(headers));
}

} // namespace tamberlo::web
