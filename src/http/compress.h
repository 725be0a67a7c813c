// Content codings: which ones a client's Accept-Encoding takes, gzip of a
// body already in memory, and the middleware that sends JSON and XML
// answers compressed to the clients that take gzip.
#pragma once

#include "common/error.h"
#include "http/http.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace tamberlo::http {

// Whether an Accept-Encoding header value takes the content coding: named
// (or matched by "*") with a quality above zero; letter case does not
// count. "identity" is taken unless refused, by name or by "*;q=0" without
// it named (RFC 9110, 12.5.3), so an empty value takes only identity.
bool acceptsEncoding(std::string_view header, std::string_view coding);

// Answers of at most this many bytes go as they are: they fit in the first
// packets anyway, and gzip's header and trailer take 18 of the bytes saved.
inline constexpr std::size_t kCompressAbove = 1024;

// zlib's level for answers. On the 10k-artist getArtists answers (1.2 MB;
// bench/subsonic_catalogue.sh --gzip-only) level 1 takes 6.5 ms and keeps
// 28-31% of the bytes; level 6 takes 2.7 times as long for 9% fewer. On a
// small two-core box that time is added to every large answer and taken
// from the other requests, while level 6's few bytes count only on the
// slowest links.
inline constexpr int kGzipLevel = 1;

// The gzip file (RFC 1952) of data, in one deflate pass into a buffer of
// deflateBound's size. An error when zlib refuses (say, a level outside
// 0-9) or data is larger than zlib takes in one pass.
Result<std::string> gzip(std::string_view data, int level = kGzipLevel);

// Whether answers of this Content-Type are compressed: JSON, XML, their
// "+json" and "+xml" kinds (RFC 6839), and the JavaScript that Subsonic's
// JSONP answers are (a JSON answer inside a call). Never audio, video or
// images, SVG included: those are files, sent as they are stored.
bool compressibleType(std::string_view contentType);

// Middleware compressing an answer's in-memory body with gzip when the
// request's Accept-Encoding takes gzip, the type is compressible, the body
// is over kCompressAbove bytes (or the client refuses identity) and the
// answer is not already encoded, a file, a stream, a 1xx, 204 or 304.
// Content-Encoding is set and a Content-Length the handler set follows the
// new body. Every answer of a compressible type that is not a file or a
// stream gets "Vary: Accept-Encoding", compressed or not (a cache must not
// hand one client's answer to another that sent other codings). HEAD is
// treated as GET, so that its headers are those GET would get. A zlib
// failure, or a compressed body no smaller, leaves the answer as it was.
Middleware compressAnswers(int level = kGzipLevel);

} // namespace tamberlo::http
