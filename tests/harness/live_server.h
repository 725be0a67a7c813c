// An HTTP server of the test's handler on a free loopback port, serving on
// its own thread until it goes (or is shut down).
#pragma once

#include "http/server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

namespace tamberlo::harness {

class LiveServer {
public:
  explicit LiveServer(http::Handler handler, http::ServerOptions options = {}) {
    options.address = "127.0.0.1:0";
    server_ = std::make_unique<http::Server>(options, std::move(handler));
    EXPECT_TRUE(server_->listen().has_value());
    thread_ = std::thread([this] { (void)server_->serve(); });
  }
  ~LiveServer() {
    if (!stopped_)
      (void)shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(5));
  }
  LiveServer(const LiveServer &) = delete;
  LiveServer &operator=(const LiveServer &) = delete;

  Status shutdown(std::chrono::steady_clock::time_point deadline) {
    stopped_ = true;
    auto st = server_->shutdown(deadline);
    thread_.join();
    return st;
  }
  unsigned short port() const { return server_->port(); }

private:
  std::unique_ptr<http::Server> server_;
  std::thread thread_;
  bool stopped_ = false;
};

} // namespace tamberlo::harness
