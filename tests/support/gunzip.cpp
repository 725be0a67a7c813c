#include "support/gunzip.h"

#include <zlib.h>

namespace tamberlo::testsupport {

std::optional<std::string> gunzip(const std::string &packed) {
  z_stream z{};
  if (inflateInit2(&z, 15 + 16) != Z_OK)
    return std::nullopt;
  std::string out, chunk(64 * 1024, '\0');
  z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(packed.data()));
  z.avail_in = static_cast<uInt>(packed.size());
  int rc = Z_OK;
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef *>(chunk.data());
    z.avail_out = static_cast<uInt>(chunk.size());
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(chunk.data(), chunk.size() - z.avail_out);
  }
  const bool whole = rc == Z_STREAM_END && z.avail_in == 0;
  inflateEnd(&z);
  return whole ? std::optional(out) : std::nullopt;
}

} // namespace tamberlo::testsupport
