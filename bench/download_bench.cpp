// Serves one file through http::serveContent on a loopback address until
// SIGINT or SIGTERM, for bench/download.sh to download from. Prints the
// bound port on standard output once listening.
//
//   bench_download FILE [ADDRESS]     (ADDRESS defaults to 127.0.0.1:0)
#include "http/content.h"
#include "http/server.h"

#include <csignal>
#include <cstdio>
#include <pthread.h>
#include <string>
#include <thread>

using namespace tamberlo;

int main(int argc, char **argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_download FILE [ADDRESS]\n");
    return 2;
  }
  std::string path = argv[1];
  http::ServerOptions options;
  options.address = argc > 2 ? argv[2] : "127.0.0.1:0";

  // Signals are taken by sigwait below, not by whichever thread runs.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  // What a media handler does: open, stat, serve; the file closes with the
  // response.
  http::Server server(options, [path](http::Request &req) {
    auto file = http::openFile(path);
    if (!file)
      return http::plainError(404, "not found");
    auto info = http::statFile(**file);
    if (!info)
      return http::plainError(500, "stat failed");
    return http::serveContent(req, std::move(*file), info->size, info->modTime,
                              "application/octet-stream");
  });
  if (auto st = server.listen(); !st) {
    std::fprintf(stderr, "bench_download: %s\n", st.error().message().c_str());
    return 1;
  }
  std::printf("%u\n", server.port());
  std::fflush(stdout);

  std::thread serving([&server] { (void)server.serve(); });
  int sig = 0;
  sigwait(&set, &sig);
  (void)server.shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(5));
  serving.join();
  return 0;
}
