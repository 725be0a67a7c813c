#include "http/compress.h"

// Lets next_in point at the const body without a cast.
#define ZLIB_CONST
#include <zlib.h>

#include <limits>
#include <optional>

namespace tamberlo::http {
namespace {

bool endsWithIgnoreCase(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() &&
         equalsIgnoreCase(text.substr(text.size() - suffix.size()), suffix);
}

std::string zlibFailure(std::string_view step, int rc, const z_stream &z) {
  std::string out = "gzip: ";
  out += step;
  out += ": ";
  out += z.msg ? z.msg : zError(rc);
  return out;
}

Response compressAnswer(const Request &req, Response res, int level) {
  if (res.file || res.stream || res.headers.has("Content-Encoding") ||
      !compressibleType(res.headers.get("Content-Type").value_or("")))
    return res;
  // A 304 carries the Vary its 200 would (RFC 9110, 15.4.5).
  addVary(res.headers, "Accept-Encoding");
  if (res.status / 100 == 1 || res.status == 204 || res.status == 304 || res.body.empty())
    return res;
  // Without the header a client may not decode gzip, whatever RFC 9110
  // allows: many libraries send nothing and decode nothing.
  const auto accepted = req.headers.get("Accept-Encoding");
  if (!accepted || !acceptsEncoding(*accepted, "gzip"))
    return res;
  const bool identity = acceptsEncoding(*accepted, "identity");
  if (identity && res.body.size() <= kCompressAbove)
    return res;
  auto packed = gzip(res.body, level);
  if (!packed || (identity && packed->size() >= res.body.size()))
    return res;
  res.body = std::move(*packed);
  res.headers.set("Content-Encoding", "gzip");
  if (res.headers.has("Content-Length"))
    res.headers.set("Content-Length", std::to_string(res.body.size()));
  return res;
}

} // namespace

bool acceptsEncoding(std::string_view header, std::string_view coding) {
  std::optional<bool> named, any;
  while (!header.empty()) {
    const auto comma = header.find(',');
    std::string_view item = header.substr(0, comma);
    header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
    const auto semi = item.find(';');
    const auto name = trimOWS(item.substr(0, semi));
    bool positive = true;
    if (semi != std::string_view::npos) {
      auto param = trimOWS(item.substr(semi + 1));
      if (param.size() >= 2 && (param[0] == 'q' || param[0] == 'Q') && param[1] == '=') {
        // "0", "0.", "0.0", "0.00" and "0.000" refuse; anything else takes.
        auto q = trimOWS(param.substr(2));
        positive = !(q.starts_with('0') && q.find_first_not_of("0.") == std::string_view::npos);
      }
    }
    if (equalsIgnoreCase(name, coding))
      named = positive;
    else if (name == "*")
      any = positive;
  }
  if (named)
    return *named;
  return any.value_or(equalsIgnoreCase(coding, "identity"));
}

Result<std::string> gzip(std::string_view data, int level) {
  constexpr auto kMaxPass = std::numeric_limits<uInt>::max();
  if (data.size() > kMaxPass)
    return fail("gzip: " + std::to_string(data.size()) + " bytes in one pass");
  // Ends the stream on every path; deflateEnd's own outcome is checked
  // where the output is kept.
  struct Deflater {
    z_stream z{};
    bool open = false;
    ~Deflater() {
      if (open)
        deflateEnd(&z);
    }
  } d;
  // windowBits 15 + 16: the full window, wrapped as gzip rather than zlib.
  if (int rc = deflateInit2(&d.z, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY); rc != Z_OK)
    return fail(zlibFailure("deflateInit2", rc, d.z));
  d.open = true;
  const uLong bound = deflateBound(&d.z, static_cast<uLong>(data.size()));
  if (bound > kMaxPass)
    return fail("gzip: " + std::to_string(data.size()) + " bytes in one pass");
  std::string out(bound, '\0');
  d.z.next_in = reinterpret_cast<const Bytef *>(data.data());
  d.z.avail_in = static_cast<uInt>(data.size());
  d.z.next_out = reinterpret_cast<Bytef *>(out.data());
  d.z.avail_out = static_cast<uInt>(out.size());
  // With deflateBound's room, one Z_FINISH call writes the whole stream.
  if (int rc = deflate(&d.z, Z_FINISH); rc != Z_STREAM_END)
    return fail(zlibFailure("deflate", rc, d.z));
  out.resize(d.z.total_out);
  d.open = false;
  if (int rc = deflateEnd(&d.z); rc != Z_OK)
    return fail(zlibFailure("deflateEnd", rc, d.z));
  // The bound is about the body's size; the answer keeps only what it sends.
  out.shrink_to_fit();
  return out;
}

bool compressibleType(std::string_view contentType) {
  const auto media = trimOWS(contentType.substr(0, contentType.find(';')));
  const auto slash = media.find('/');
  if (slash == std::string_view::npos)
    return false;
  const auto top = media.substr(0, slash), sub = media.substr(slash + 1);
  if (equalsIgnoreCase(top, "application") || equalsIgnoreCase(top, "text")) {
    for (std::string_view known : {"json", "xml", "javascript"})
      if (equalsIgnoreCase(sub, known))
        return true;
    return endsWithIgnoreCase(sub, "+json") || endsWithIgnoreCase(sub, "+xml");
  }
  return false;
}

Middleware compressAnswers(int level) {
  return [level](Handler next) -> Handler {
    return [level, next = std::move(next)](Request &req) {
      return compressAnswer(req, next(req), level);
    };
  };
}

} // namespace tamberlo::http
