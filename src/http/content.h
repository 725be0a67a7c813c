// Standard HTTP content serving of an open file: Last-Modified, byte ranges
// (one range as 206 with Content-Range, several as multipart/byteranges),
// 416 for unsatisfiable ranges and the conditional requests of RFC 9110
// (If-Match, If-Unmodified-Since -> 412; If-None-Match, If-Modified-Since
// -> 304; If-Range by date or entity tag).
//
// The answer refers to the file; the server sends the bytes with sendfile,
// so a body is never read into memory. The caller's Content-Type is sent as
// given: nothing is sniffed.
#pragma once

#include "common/error.h"
#include "common/time.h"
#include "http/http.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamberlo::http {

// One satisfiable byte range of the content.
struct ByteRange {
  std::int64_t start = 0;
  std::int64_t length = 0;

  // "bytes first-last/size"
  std::string contentRange(std::int64_t size) const;
  friend bool operator==(const ByteRange &, const ByteRange &) = default;
};

// The outcome of reading a Range header against a content size.
struct RangeSet {
  enum class Kind {
    Whole,         // no usable Range header: send everything
    Ranges,        // send these ranges
    Unsatisfiable, // 416: no range overlaps the content
    Invalid,       // 416: a malformed range header
  };
  Kind kind = Kind::Whole;
  std::vector<ByteRange> ranges;
};

// More ranges than this in one request are ignored (the whole content is
// sent): no client needs them, and each costs a multipart header.
inline constexpr std::size_t kMaxRanges = 128;

// Reads a Range header value ("bytes=0-99,-20") against the content size.
// A unit other than "bytes" (in any letter case) is ignored, as RFC 9110
// requires; so are empty list elements. Ranges starting at or past the end
// are dropped, and when none is left the set is unsatisfiable (an empty
// content then ignores the header instead). A suffix of 0 overlaps nothing.
// A range whose last position precedes its first, or any malformed
// element, makes the whole header invalid. Ranges adding up to more bytes
// than the content, or more than kMaxRanges of them, are ignored.
RangeSet parseRange(std::string_view header, std::int64_t size);

// HTTP dates. Formats as IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT");
// parses that form, the obsolete RFC 850 form and asctime's form.
std::string formatHTTPDate(std::chrono::sys_seconds t);
std::optional<std::chrono::sys_seconds> parseHTTPDate(std::string_view text);

// What an opened file looks like to serveContent.
struct FileInfo {
  std::int64_t size = 0;
  Timestamp modTime{};
  bool directory = false;
};

// The Content-Disposition of a download named filename (any bytes; what is
// not UTF-8 counts as U+FFFD): "attachment; filename=\"...\";
// filename*=UTF-8''..." as RFC 6266 has it, the name percent-encoded in
// filename* and, for clients that know only filename, printable ASCII
// there with every other character, and "%", as "_".
std::string attachmentDisposition(std::string_view filename);

// Opens a file for reading (close-on-exec); the error carries the system's
// message ("open <path>: No such file or directory").
Result<std::shared_ptr<File>> openFile(const std::string &path);
// The open file's status.
Result<FileInfo> statFile(const File &file);

// Answers the request with the content of an open file.
//
// size is the content length, modTime its modification time (the epoch
// means unknown: no Last-Modified and no date conditions). headers are set
// on the answer before anything else and take part in it: an "ETag" among
// them is the entity tag the If-Match, If-None-Match and If-Range headers
// are compared with, a "Content-Disposition" is kept, and so on.
//
// 200 and 206 answers carry Accept-Ranges, Content-Length and the file with
// the parts to send; 304 drops Content-Type and Content-Length (and
// Last-Modified when an ETag is set); 412 is empty; 416 is a plain-text error
// with "Content-Range: bytes */size".
Response serveContent(const Request &req, std::shared_ptr<File> file, std::int64_t size,
                      Timestamp modTime, std::string contentType, Headers headers = {});

// serveContent for an image or other file whose entity tag changes with it:
// the tag, with maxAge a "public, max-age" Cache-Control so browsers and
// apps keep it, and nosniff so a browser never reads it as anything but
// contentType. fd is taken over.
Response serveTagged(const Request &req, int fd, std::int64_t size, Timestamp modTime,
                     std::string contentType, std::string etag,
                     std::optional<std::chrono::seconds> maxAge = std::nullopt);

} // namespace tamberlo::http
