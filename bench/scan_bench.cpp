// Library scan throughput, against what bounds it.
//
//   bench_scan generate --seeds DIR --out DIR --files N
//       copies the four seed files (seed.mp3, seed.flac, seed.ogg, seed.m4a)
//       into N files under OUT (artist/album/track folders) and gives each its
//       own tags through TagLib, in place; with --compilation-every N every
//       Nth album is a compilation of several artists.
//   bench_scan run --url URL --dir DIR [--probe-sample N]
//       migrates URL, then times: the first scan, reading every file's tags
//       and length through the scanner's tag reader with no database (the
//       bound), ffprobe once per file for a sample, and the re-scan.
#include "db/db.h"
#include "library/library.h"
#include "library/probe.h"
#include "library/tags.h"
#include "library/walk.h"
#include "logging/logging.h"

#include <taglib/fileref.h>
#include <taglib/tag.h>
#include <taglib/tpropertymap.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using namespace tamberlo;
using Clock = std::chrono::steady_clock;

namespace {

[[noreturn]] void usage() {
  std::fprintf(stderr, "usage: bench_scan generate --seeds DIR --out DIR --files N "
                       "[--compilation-every N]\n"
                       "       bench_scan run --url URL --dir DIR [--probe-sample N]\n");
  std::exit(2);
}

std::map<std::string, std::string> parseFlags(int argc, char **argv) {
  std::map<std::string, std::string> flags;
  for (int i = 2; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    if (!k.starts_with("--"))
      usage();
    flags[k.substr(2)] = argv[i + 1];
  }
  return flags;
}

double seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// Every compilationEvery-th album (none when 0) is a compilation: its folder
// sits under "Compilations", each track has its own artist and the
// compilation flag, and no album artist is tagged.
int generateLibrary(const fs::path &seeds, const fs::path &out, int files, int compilationEvery) {
  const char *exts[] = {"mp3", "flac", "ogg", "m4a"};
  constexpr int kTracksPerAlbum = 12, kAlbumsPerArtist = 3;
  auto start = Clock::now();
  for (int i = 0; i < files; ++i) {
    const int album = i / kTracksPerAlbum, artist = album / kAlbumsPerArtist;
    const bool compilation = compilationEvery > 0 && album % compilationEvery == 0;
    const std::string ext = exts[i % 4];
    const std::string albumTitle =
        (compilation ? "Compilation " : "Album ") + std::to_string(album);
    const std::string artistName = compilation ? "Guest Artist " + std::to_string(i % 997)
                                               : "The Artist " + std::to_string(artist);
    fs::path dir =
        out / (compilation ? std::string("Compilations") : "Artist " + std::to_string(artist)) /
        albumTitle;
    fs::create_directories(dir);
    fs::path file = dir / ("Track " + std::to_string(i % kTracksPerAlbum + 1) + "." + ext);
    fs::copy_file(seeds / ("seed." + ext), file, fs::copy_options::overwrite_existing);
    TagLib::FileRef ref(file.c_str(), false);
    if (ref.isNull() || ref.tag() == nullptr) {
      std::fprintf(stderr, "cannot tag %s\n", file.c_str());
      return 1;
    }
    TagLib::Tag *tag = ref.tag();
    tag->setArtist(TagLib::String(artistName, TagLib::String::UTF8));
    tag->setAlbum(TagLib::String(albumTitle, TagLib::String::UTF8));
    tag->setTitle(TagLib::String("Track " + std::to_string(i), TagLib::String::UTF8));
    tag->setTrack(static_cast<unsigned>(i % kTracksPerAlbum + 1));
    tag->setYear(static_cast<unsigned>(1970 + album % 50));
    tag->setGenre("Rock");
    if (compilation) {
      TagLib::PropertyMap props = ref.file()->properties();
      props.replace("COMPILATION", TagLib::StringList("1"));
      ref.file()->setProperties(props);
    }
    if (!ref.save()) {
      std::fprintf(stderr, "cannot save %s\n", file.c_str());
      return 1;
    }
  }
  std::fprintf(stderr, "generated %d files in %.2f s\n", files, seconds(Clock::now() - start));
  return 0;
}

std::vector<std::string> audioFiles(const std::string &root) {
  std::vector<std::string> out;
  library::walkTree(root, [&](const library::WalkEntry &e) {
    if (!e.isDir && e.err == nullptr)
      out.push_back(e.path);
    return true;
  });
  return out;
}

int runBench(const std::string &url, const std::string &dir, int probeSample) {
  if (auto st = db::Migrate(url, logging::Discard()); !st) {
    std::fprintf(stderr, "migrate: %s\n", st.error().message().c_str());
    return 1;
  }
  auto pool = db::Open({}, url);
  if (!pool) {
    std::fprintf(stderr, "open: %s\n", pool.error().message().c_str());
    return 1;
  }
  const auto files = audioFiles(dir);
  const double n = static_cast<double>(files.size());
  auto scanner = library::New(*pool, logging::Discard(), {dir});

  auto t0 = Clock::now();
  auto first = scanner->Scan({});
  const double firstScan = seconds(Clock::now() - t0);
  if (first.error || first.stats.Added != static_cast<std::int64_t>(files.size())) {
    std::fprintf(stderr, "first scan: %s %s\n", first.stats.toJSON().c_str(),
                 first.error ? first.error->message().c_str() : "");
    return 1;
  }

  t0 = Clock::now();
  std::int64_t lengthSum = 0;
  for (const auto &f : files) {
    int fd = ::open(f.c_str(), O_RDONLY | O_CLOEXEC);
    auto tags = library::readTags(fd);
    ::close(fd);
    if (!tags) {
      std::fprintf(stderr, "%s: %s\n", f.c_str(), tags.error().message().c_str());
      return 1;
    }
    lengthSum += tags->lengthMs;
  }
  const double tagRead = seconds(Clock::now() - t0);

  const std::size_t sample = std::min<std::size_t>(files.size(), probeSample);
  t0 = Clock::now();
  for (std::size_t i = 0; i < sample; ++i) {
    // Spread over the library, so every format is represented.
    const auto &f = files[i * files.size() / sample];
    if (auto ms = library::probeDurationMs({}, f); !ms) {
      std::fprintf(stderr, "%s: %s\n", f.c_str(), ms.error().message().c_str());
      return 1;
    }
  }
  const double probeSampled = seconds(Clock::now() - t0);
  const double probeAll = probeSampled / static_cast<double>(sample) * n;

  // A re-scan takes milliseconds, so one run is mostly noise on a shared
  // machine: the median of several.
  constexpr int kRescans = 5;
  std::vector<double> rescans;
  for (int i = 0; i < kRescans; ++i) {
    t0 = Clock::now();
    auto again = scanner->Scan({});
    rescans.push_back(seconds(Clock::now() - t0));
    if (again.error || again.stats.Skipped != static_cast<std::int64_t>(files.size())) {
      std::fprintf(stderr, "re-scan: %s\n", again.stats.toJSON().c_str());
      return 1;
    }
  }
  std::ranges::sort(rescans);
  const double rescan = rescans[kRescans / 2];

  std::printf("files: %zu (mean length %.0f ms)\n", files.size(), lengthSum / n);
  std::printf("%-44s %9s %11s\n", "", "seconds", "files/s");
  std::printf("%-44s %9.3f %11.0f\n", "first scan (tags + database)", firstScan, n / firstScan);
  std::printf("%-44s %9.3f %11.0f\n", "tag read only, no database (bound)", tagRead, n / tagRead);
  std::printf("%-44s %9.2f %11.0f\n",
              ("ffprobe per file (" + std::to_string(sample) + " sampled, extrapolated)").c_str(),
              probeAll, n / probeAll);
  std::printf("%-44s %9.3f %11.0f\n", "re-scan, nothing changed (median of 5)", rescan, n / rescan);
  std::printf("ratios: first scan / tag-read bound = %.2f; ffprobe-per-file / first scan = %.1f; "
              "first scan / re-scan = %.1f\n",
              firstScan / tagRead, probeAll / firstScan, firstScan / rescan);
  return 0;
}

} // namespace

int main(int argc, char **argv) {
  if (argc < 2)
    usage();
  const std::string mode = argv[1];
  auto flags = parseFlags(argc, argv);
  if (mode == "generate" && flags.count("seeds") && flags.count("out") && flags.count("files"))
    return generateLibrary(flags["seeds"], flags["out"], std::stoi(flags["files"]),
                           flags.count("compilation-every") ? std::stoi(flags["compilation-every"])
                                                            : 0);
  if (mode == "run" && flags.count("url") && flags.count("dir"))
    return runBench(flags["url"], flags["dir"],
                    flags.count("probe-sample") ? std::stoi(flags["probe-sample"]) : 200);
  usage();
}
