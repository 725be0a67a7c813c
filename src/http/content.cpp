#include "http/content.h"

#include "common/text.h"

#include "common/crypto.h"

#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tamberlo::http {
namespace {

using namespace std::chrono;

constexpr std::array<std::string_view, 7> kShortDays = {"Sun", "Mon", "Tue", "Wed",
                                                        "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// 1*DIGIT without sign, within int64.
std::optional<std::int64_t> parseDigits(std::string_view s) {
  if (s.empty())
    return std::nullopt;
  for (char c : s)
    if (c < '0' || c > '9')
      return std::nullopt;
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size())
    return std::nullopt;
  return v;
}

// ---- HTTP dates ----

// A small cursor over a date text; every read either matches or fails.
struct DateReader {
  std::string_view s;
  bool ok = true;

  void literal(std::string_view lit) {
    if (ok && s.starts_with(lit))
      s.remove_prefix(lit.size());
    else
      ok = false;
  }
  int number(std::size_t digits) {
    if (!ok || s.size() < digits) {
      ok = false;
      return 0;
    }
    int v = 0;
    for (std::size_t i = 0; i < digits; ++i) {
      char c = s[i];
      if (c < '0' || c > '9') {
        ok = false;
        return 0;
      }
      v = v * 10 + (c - '0');
    }
    s.remove_prefix(digits);
    return v;
  }
  template <std::size_t N> int name(const std::array<std::string_view, N> &names) {
    for (std::size_t i = 0; i < N && ok; ++i)
      if (s.starts_with(names[i])) {
        s.remove_prefix(names[i].size());
        return static_cast<int>(i);
      }
    ok = false;
    return 0;
  }
};

std::optional<sys_seconds> civil(int year, int month, int day, int hour, int minute, int second) {
  year_month_day date{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                      std::chrono::day(static_cast<unsigned>(day))};
  if (!date.ok() || hour > 23 || minute > 59 || second > 60)
    return std::nullopt;
  return sys_days(date) + hours(hour) + minutes(minute) + seconds(second);
}

// ---- Conditions ----

enum class Cond { None, True, False };

// One entity tag at the start of s ("xyz" or W/"xyz"); s moves past it. An
// empty result means no well-formed tag is there.
std::string_view scanETag(std::string_view &s) {
  s = trimOWS(s);
  std::size_t start = s.starts_with("W/") ? 2 : 0;
  if (s.size() - start < 2 || s[start] != '"')
    return {};
  for (std::size_t i = start + 1; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == '"') {
      auto tag = s.substr(0, i + 1);
      s.remove_prefix(i + 1);
      return tag;
    }
    if (!(c == 0x21 || (c >= 0x23 && c <= 0x7e) || c >= 0x80))
      return {};
  }
  return {};
}

bool strongMatch(std::string_view a, std::string_view b) {
  return a == b && !a.empty() && a.front() == '"';
}

bool weakMatch(std::string_view a, std::string_view b) {
  auto bare = [](std::string_view t) { return t.starts_with("W/") ? t.substr(2) : t; };
  return bare(a) == bare(b);
}

// Whether "*" or any tag of the list matches the current tag under the given
// comparison; the walk stops at the first malformed element.
template <typename Match>
bool anyTagMatches(std::string_view list, std::string_view etag, Match match) {
  while (true) {
    list = trimOWS(list);
    if (list.empty())
      break;
    if (list.front() == ',') {
      list.remove_prefix(1);
      continue;
    }
    if (list.front() == '*')
      return true;
    auto tag = scanETag(list);
    if (tag.empty())
      break;
    if (match(tag, etag))
      return true;
  }
  return false;
}

bool isGetOrHead(const Request &req) {
  return req.method == "GET" || req.method == "HEAD";
}

Cond checkIfMatch(const Request &req, std::string_view etag) {
  auto header = req.headers.get("If-Match");
  if (!header || header->empty())
    return Cond::None;
  return anyTagMatches(*header, etag, strongMatch) ? Cond::True : Cond::False;
}

Cond checkIfNoneMatch(const Request &req, std::string_view etag) {
  auto header = req.headers.get("If-None-Match");
  if (!header || header->empty())
    return Cond::None;
  return anyTagMatches(*header, etag, weakMatch) ? Cond::False : Cond::True;
}

Cond checkIfUnmodifiedSince(const Request &req, std::optional<sys_seconds> mod) {
  auto header = req.headers.get("If-Unmodified-Since");
  if (!header || header->empty() || !mod)
    return Cond::None;
  auto t = parseHTTPDate(*header);
  if (!t)
    return Cond::None;
  return *mod <= *t ? Cond::True : Cond::False;
}

Cond checkIfModifiedSince(const Request &req, std::optional<sys_seconds> mod) {
  if (!isGetOrHead(req))
    return Cond::None;
  auto header = req.headers.get("If-Modified-Since");
  if (!header || header->empty() || !mod)
    return Cond::None;
  auto t = parseHTTPDate(*header);
  if (!t)
    return Cond::None;
  return *mod <= *t ? Cond::False : Cond::True;
}

Cond checkIfRange(const Request &req, std::string_view etag, std::optional<sys_seconds> mod) {
  if (!isGetOrHead(req))
    return Cond::None;
  auto header = req.headers.get("If-Range");
  if (!header || header->empty())
    return Cond::None;
  std::string_view rest = *header;
  if (auto tag = scanETag(rest); !tag.empty())
    return strongMatch(tag, etag) ? Cond::True : Cond::False;
  // Otherwise a date, which must be the exact modification time.
  if (!mod)
    return Cond::False;
  auto t = parseHTTPDate(*header);
  return t && *t == *mod ? Cond::True : Cond::False;
}

// ---- Answers ----

std::string boundary() {
  // Random, so the boundary cannot occur in the content by the client's
  // design; the counter keeps it unique should the random source fail.
  if (auto bytes = crypto::randomBytes(30))
    return crypto::hexEncode(*bytes);
  static std::atomic<std::uint64_t> counter{0};
  return crypto::sha256Hex("boundary " + std::to_string(counter.fetch_add(1)) + " " +
                           std::to_string(steady_clock::now().time_since_epoch().count()));
}

Response notModified(Headers headers) {
  Response res;
  res.status = 304;
  headers.remove("Content-Type");
  headers.remove("Content-Length");
  headers.remove("Content-Encoding");
  // With an entity tag the date adds nothing for caches.
  if (headers.has("ETag"))
    headers.remove("Last-Modified");
  res.headers = std::move(headers);
  return res;
}

Response preconditionFailed(Headers headers) {
  Response res;
  res.status = 412;
  headers.remove("Content-Type");
  headers.remove("Content-Length");
  res.headers = std::move(headers);
  return res;
}

Response rangeNotSatisfiable(Headers headers, std::int64_t size, std::string_view message) {
  // The error is not the content: drop what described it.
  for (auto name : {"Cache-Control", "Content-Encoding", "ETag", "Last-Modified", "Content-Length",
                    "Content-Type"})
    headers.remove(name);
  Response res = plainError(416, message);
  for (const auto &[name, value] : res.headers.all())
    headers.set(name, value);
  headers.set("Content-Range", "bytes */" + std::to_string(size));
  res.headers = std::move(headers);
  return res;
}

} // namespace

std::string ByteRange::contentRange(std::int64_t size) const {
  return "bytes " + std::to_string(start) + "-" + std::to_string(start + length - 1) + "/" +
         std::to_string(size);
}

RangeSet parseRange(std::string_view header, std::int64_t size) {
  RangeSet set;
  constexpr std::string_view unit = "bytes=";
  if (header.empty() || header.size() < unit.size() ||
      !equalsIgnoreCase(header.substr(0, unit.size()), unit))
    return set; // no range, or a unit we do not serve
  std::string_view rest = header.substr(unit.size());

  bool noOverlap = false;
  std::int64_t total = 0;
  std::size_t count = 0;
  while (true) {
    auto comma = rest.find(',');
    std::string_view element = trimOWS(rest.substr(0, comma));
    if (!element.empty()) {
      ++count;
      auto dash = element.find('-');
      if (dash == std::string_view::npos)
        return {RangeSet::Kind::Invalid, {}};
      auto first = trimOWS(element.substr(0, dash));
      auto last = trimOWS(element.substr(dash + 1));
      ByteRange r;
      if (first.empty()) {
        // A suffix: the last n bytes.
        auto n = parseDigits(last);
        if (!n)
          return {RangeSet::Kind::Invalid, {}};
        if (*n == 0 || size == 0) {
          noOverlap = true;
        } else {
          r.start = size - std::min(*n, size);
          r.length = size - r.start;
          set.ranges.push_back(r);
        }
      } else {
        auto start = parseDigits(first);
        std::optional<std::int64_t> end;
        if (!start)
          return {RangeSet::Kind::Invalid, {}};
        if (!last.empty()) {
          end = parseDigits(last);
          if (!end || *end < *start)
            return {RangeSet::Kind::Invalid, {}};
        }
        if (*start >= size) {
          noOverlap = true;
        } else {
          r.start = *start;
          std::int64_t lastPos = end ? std::min(*end, size - 1) : size - 1;
          r.length = lastPos - r.start + 1;
          set.ranges.push_back(r);
        }
      }
      total = std::min(total + r.length, size + 1); // saturates: only > size matters
    }
    if (comma == std::string_view::npos)
      break;
    rest.remove_prefix(comma + 1);
  }

  if (set.ranges.empty()) {
    // Only a header that named some range and hit nothing is unsatisfiable;
    // an empty content has nothing to be out of range of.
    if (noOverlap && size > 0)
      return {RangeSet::Kind::Unsatisfiable, {}};
    return {};
  }
  if (total > size || count > kMaxRanges)
    return {};
  set.kind = RangeSet::Kind::Ranges;
  return set;
}

std::string formatHTTPDate(sys_seconds t) {
  auto day = floor<days>(t);
  year_month_day date{day};
  hh_mm_ss time{t - day};
  weekday wd{day};
  char buf[64];
  int n = std::snprintf(
      buf, sizeof buf, "%s, %02u %s %04d %02d:%02d:%02d GMT", kShortDays[wd.c_encoding()].data(),
      unsigned(date.day()), kMonths[unsigned(date.month()) - 1].data(), int(date.year()),
      int(time.hours().count()), int(time.minutes().count()), int(time.seconds().count()));
  return std::string(buf, static_cast<std::size_t>(n));
}

std::optional<sys_seconds> parseHTTPDate(std::string_view text) {
  // IMF-fixdate: Sun, 06 Nov 1994 08:49:37 GMT
  {
    DateReader r{text};
    r.name(kShortDays);
    r.literal(", ");
    int day = r.number(2);
    r.literal(" ");
    int month = r.name(kMonths) + 1;
    r.literal(" ");
    int year = r.number(4);
    r.literal(" ");
    int hour = r.number(2);
    r.literal(":");
    int minute = r.number(2);
    r.literal(":");
    int second = r.number(2);
    r.literal(" GMT");
    if (r.ok && r.s.empty())
      return civil(year, month, day, hour, minute, second);
  }
  // RFC 850: Sunday, 06-Nov-94 08:49:37 GMT
  {
    DateReader r{text};
    r.name(kLongDays);
    r.literal(", ");
    int day = r.number(2);
    r.literal("-");
    int month = r.name(kMonths) + 1;
    r.literal("-");
    int year = r.number(2);
    r.literal(" ");
    int hour = r.number(2);
    r.literal(":");
    int minute = r.number(2);
    r.literal(":");
    int second = r.number(2);
    r.literal(" GMT");
    if (r.ok && r.s.empty())
      return civil(year >= 69 ? 1900 + year : 2000 + year, month, day, hour, minute, second);
  }
  // asctime: Sun Nov  6 08:49:37 1994
  {
    DateReader r{text};
    r.name(kShortDays);
    r.literal(" ");
    int month = r.name(kMonths) + 1;
    r.literal(" ");
    // The day is padded with a space, not a zero: " 6" or "16".
    if (r.ok && r.s.starts_with(' '))
      r.s.remove_prefix(1);
    int day = r.s.size() >= 2 && r.s[1] != ' ' ? r.number(2) : r.number(1);
    r.literal(" ");
    int hour = r.number(2);
    r.literal(":");
    int minute = r.number(2);
    r.literal(":");
    int second = r.number(2);
    r.literal(" ");
    int year = r.number(4);
    if (r.ok && r.s.empty())
      return civil(year, month, day, hour, minute, second);
  }
  return std::nullopt;
}

std::string attachmentDisposition(std::string_view filename) {
  static constexpr char hex[] = "0123456789ABCDEF";
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD"; // U+FFFD
  std::string fallback, encoded;
  for (std::size_t i = 0; i < filename.size();) {
    char32_t code = 0;
    std::size_t n = text::decodeUtf8(filename, i, code);
    std::string_view utf8 = filename.substr(i, n);
    if (n == 0) {
      n = 1;
      code = U'\uFFFD';
      utf8 = kReplacement;
    }
    i += n;
    // "%" and two hex digits would read as an escape to some clients.
    if (code >= 0x20 && code < 0x7f && code != '%') {
      if (code == '"' || code == '\\')
        fallback += '\\';
      fallback += static_cast<char>(code);
    } else {
      fallback += '_';
    }
    for (const char ch : utf8) {
      const auto c = static_cast<unsigned char>(ch);
      // RFC 8187's attr-char: letters, digits and these, as they are.
      if (std::isalnum(c) != 0 && c < 0x80) {
        encoded += ch;
      } else if (std::string_view("!#$&+-.^_`|~").find(ch) != std::string_view::npos) {
        encoded += ch;
      } else {
        encoded += '%';
        encoded += hex[c >> 4];
        encoded += hex[c & 15];
      }
    }
  }
  return "attachment; filename=\"" + fallback + "\"; filename*=UTF-8''" + encoded;
}

Result<std::shared_ptr<File>> openFile(const std::string &path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    return fail("open " + path + ": " + std::strerror(err),
                err == ENOENT ? ErrorKind::NotFound : ErrorKind::Other);
  }
  return std::make_shared<File>(fd);
}

Result<FileInfo> statFile(const File &file) {
  struct stat st {};
  if (::fstat(file.fd(), &st) != 0) {
    int err = errno;
    return fail(std::string("stat: ") + std::strerror(err));
  }
  FileInfo info;
  info.size = st.st_size;
  info.modTime = Timestamp(
      duration_cast<microseconds>(seconds(st.st_mtim.tv_sec) + nanoseconds(st.st_mtim.tv_nsec)));
  info.directory = S_ISDIR(st.st_mode);
  return info;
}

Response serveContent(const Request &req, std::shared_ptr<File> file, std::int64_t size,
                      Timestamp modTime, std::string contentType, Headers headers) {
  std::optional<sys_seconds> mod;
  if (modTime != Timestamp{}) {
    // HTTP dates have whole seconds; so do all comparisons with them.
    mod = floor<seconds>(modTime);
    headers.set("Last-Modified", formatHTTPDate(*mod));
  }
  if (!contentType.empty())
    headers.set("Content-Type", contentType);
  std::string etag(headers.get("ETag").value_or(""));

  // RFC 9110 section 13.2.2: the order of evaluation.
  Cond cond = checkIfMatch(req, etag);
  if (cond == Cond::None)
    cond = checkIfUnmodifiedSince(req, mod);
  if (cond == Cond::False)
    return preconditionFailed(std::move(headers));
  switch (checkIfNoneMatch(req, etag)) {
  case Cond::False:
    if (isGetOrHead(req))
      return notModified(std::move(headers));
    return preconditionFailed(std::move(headers));
  case Cond::None:
    if (checkIfModifiedSince(req, mod) == Cond::False)
      return notModified(std::move(headers));
    break;
  case Cond::True:
    break;
  }

  std::string_view rangeHeader = req.headers.get("Range").value_or("");
  if (!rangeHeader.empty() && checkIfRange(req, etag, mod) == Cond::False)
    rangeHeader = {};

  RangeSet ranges = parseRange(rangeHeader, size);
  switch (ranges.kind) {
  case RangeSet::Kind::Invalid:
    return rangeNotSatisfiable(std::move(headers), size, "invalid range");
  case RangeSet::Kind::Unsatisfiable:
    return rangeNotSatisfiable(std::move(headers), size, "invalid range: failed to overlap");
  case RangeSet::Kind::Whole:
  case RangeSet::Kind::Ranges:
    break;
  }

  Response res;
  res.file = std::move(file);
  std::int64_t length = size;
  if (ranges.kind == RangeSet::Kind::Whole) {
    res.status = 200;
    res.parts.push_back(BodyPart{{}, 0, size});
  } else if (ranges.ranges.size() == 1) {
    const auto &r = ranges.ranges.front();
    res.status = 206;
    headers.set("Content-Range", r.contentRange(size));
    res.parts.push_back(BodyPart{{}, r.start, r.length});
    length = r.length;
  } else {
    // Every part's header and the closing delimiter are known up front, so
    // the exact length is too.
    res.status = 206;
    std::string b = boundary();
    length = 0;
    bool firstPart = true;
    for (const auto &r : ranges.ranges) {
      std::string head = firstPart ? "" : "\r\n";
      firstPart = false;
      head += "--" + b + "\r\nContent-Range: " + r.contentRange(size) + "\r\n";
      if (!contentType.empty())
        head += "Content-Type: " + contentType + "\r\n";
      head += "\r\n";
      length += static_cast<std::int64_t>(head.size()) + r.length;
      res.parts.push_back(BodyPart{std::move(head), 0, -1});
      res.parts.push_back(BodyPart{{}, r.start, r.length});
    }
    std::string tail = "\r\n--" + b + "--\r\n";
    length += static_cast<std::int64_t>(tail.size());
    res.parts.push_back(BodyPart{std::move(tail), 0, -1});
    headers.set("Content-Type", "multipart/byteranges; boundary=" + b);
  }
  headers.set("Accept-Ranges", "bytes");
  headers.set("Content-Length", std::to_string(length));
  res.headers = std::move(headers);
  return res;
}

Response serveTagged(const Request &req, int fd, std::int64_t size, Timestamp modTime,
                     std::string contentType, std::string etag,
                     std::optional<std::chrono::seconds> maxAge) {
  auto file = std::make_shared<File>(fd);
  Headers headers;
  headers.set("ETag", std::move(etag));
  if (maxAge)
    headers.set("Cache-Control", "public, max-age=" + std::to_string(maxAge->count()));
  headers.set("X-Content-Type-Options", "nosniff");
  return serveContent(req, std::move(file), size, modTime, std::move(contentType),
                      std::move(headers));
}

} // namespace tamberlo::http
