// What each zlib level costs and saves on real answers: http::gzip of each
// file at levels 1 and 6, the level the server uses being one of them.
// bench/subsonic_catalogue.sh --gzip-only gives it the getArtists answers
// of the running server.
//
//   bench_compress [--runs N] FILE...
//
// Prints one line per file and level: "file level bytes gzip_bytes
// median_ms min_ms", times of runs calls after one warm-up call.
#include "http/compress.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

using namespace tamberlo;

int main(int argc, char **argv) {
  int runs = 15;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--runs" && i + 1 < argc)
      runs = std::stoi(argv[++i]);
    else
      files.push_back(a);
  }
  if (files.empty() || runs < 1) {
    std::fprintf(stderr, "usage: bench_compress [--runs N] FILE...\n");
    return 2;
  }
  for (const auto &path : files) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    const std::string body = text.str();
    if (!in.is_open() || body.empty()) {
      std::fprintf(stderr, "bench_compress: cannot read %s\n", path.c_str());
      return 1;
    }
    for (int level : {1, 6}) {
      auto packed = http::gzip(body, level);
      std::vector<double> ms;
      for (int i = 0; i < runs && packed; ++i) {
        const auto start = std::chrono::steady_clock::now();
        packed = http::gzip(body, level);
        ms.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count());
      }
      if (!packed) {
        std::fprintf(stderr, "bench_compress: %s\n", packed.error().message().c_str());
        return 1;
      }
      std::sort(ms.begin(), ms.end());
      std::printf("%s %d %zu %zu %.3f %.3f\n", path.c_str(), level, body.size(), packed->size(),
                  ms[ms.size() / 2], ms.front());
    }
  }
  return 0;
}
