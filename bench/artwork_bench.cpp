// What the first answer of a resized embedded cover costs, against what
// bounds it: reading the audio file's bytes.
//
//   bench_artwork --file AUDIO [--size N] [--rounds R]
//
// Each round times, in order: reading the whole file (the bound: the picture
// must come off the disk), extracting its embedded picture, resizing that
// picture to fit N x N (default 300), and storing the result in a fresh
// image cache. Prints the median of the rounds.
#include "media/artwork.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace tamberlo;

double millis(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

double median(std::vector<double> v) {
  std::ranges::sort(v);
  return v[v.size() / 2];
}

[[noreturn]] void usage() {
  std::fprintf(stderr, "usage: bench_artwork --file AUDIO [--size N] [--rounds R]\n");
  std::exit(2);
}

} // namespace

int main(int argc, char **argv) {
  std::map<std::string, std::string> flags;
  for (int i = 1; i + 1 < argc; i += 2)
    flags[argv[i]] = argv[i + 1];
  if (!flags.contains("--file"))
    usage();
  const std::string file = flags["--file"];
  const int size = flags.contains("--size") ? std::atoi(flags["--size"].c_str()) : 300;
  const int rounds = flags.contains("--rounds") ? std::atoi(flags["--rounds"].c_str()) : 21;
  const auto cacheDir = std::filesystem::temp_directory_path() / "tamberlo-artwork-bench";

  std::vector<double> read, extract, resize, store;
  std::size_t original = 0, resized = 0;
  for (int r = 0; r < rounds; ++r) {
    std::filesystem::remove_all(cacheDir);
    auto t0 = Clock::now();
    std::ifstream in(file, std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), {}};
    read.push_back(millis(Clock::now() - t0));

    t0 = Clock::now();
    auto picture = media::embeddedPicture(file);
    extract.push_back(millis(Clock::now() - t0));
    if (!picture) {
      std::fprintf(stderr, "extract: %s\n", picture.error().message().c_str());
      return 1;
    }
    t0 = Clock::now();
    auto small = media::resizedImage(picture->bytes, size);
    resize.push_back(millis(Clock::now() - t0));
    if (!small) {
      std::fprintf(stderr, "resize: %s\n", small.error().message().c_str());
      return 1;
    }
    t0 = Clock::now();
    auto cache = media::ImageCache::open(cacheDir, std::int64_t{1} << 30);
    if (!cache ||
        !(*cache)->put(media::cacheKey(file, 1, {}, std::to_string(size)), small->bytes)) {
      std::fprintf(stderr, "cache failed\n");
      return 1;
    }
    store.push_back(millis(Clock::now() - t0));
    original = picture->bytes.size();
    resized = small->bytes.size();
  }
  std::filesystem::remove_all(cacheDir);

  const double total = median(extract) + median(resize) + median(store);
  std::printf("picture: %zu bytes -> %zu bytes at size %d (%d rounds, medians)\n", original,
              resized, size, rounds);
  std::printf("%-40s %8.2f ms\n", "read the whole audio file (bound)", median(read));
  std::printf("%-40s %8.2f ms\n", "extract the embedded picture", median(extract));
  std::printf("%-40s %8.2f ms\n", "resize it", median(resize));
  std::printf("%-40s %8.2f ms\n", "store it in the image cache", median(store));
  std::printf("first answer's work: %.2f ms (%.1fx the bound; aim <= 60 ms)\n", total,
              total / median(read));
  return 0;
}
