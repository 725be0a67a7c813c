// Test helpers for talking to a server over real sockets and for running
// the real binary as a child process.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tamberlo::harness {

// A parsed HTTP/1.1 response (status, headers with lower-case names, body).
struct HttpReply {
  int status = 0;
  std::multimap<std::string, std::string> headers;
  std::string body;
  std::string header(const std::string &lowerName) const;
};

// A blocking client connection with a receive time-out.
class Client {
public:
  explicit Client(unsigned short port, std::chrono::milliseconds timeout = std::chrono::seconds(5));
  ~Client();
  Client(const Client &) = delete;
  Client &operator=(const Client &) = delete;

  bool connected() const { return fd_ >= 0; }
  bool send(const std::string &bytes);
  // Reads one response (Content-Length or chunked bodies; none for
  // HEAD/204/304); nothing when the connection ends before its end.
  std::optional<HttpReply> read(bool headRequest = false);
  // True when the server closed the connection (EOF) within the time-out.
  bool closedByPeer();
  void close();

private:
  int fd_ = -1;
  std::string pending_;
};

// One request on a fresh connection.
std::optional<HttpReply>
request(unsigned short port, const std::string &method, const std::string &target,
        const std::vector<std::pair<std::string, std::string>> &headers = {},
        const std::string &body = {});

unsigned short freePort();

// The lines of a process's output, without their line feeds.
std::vector<std::string> lines(const std::string &text);

// An environment value that removes the variable from the child's environment.
inline const std::string kUnset = "\x7f<unset>";

// A child process with its standard output and error captured in files.
class Process {
public:
  Process(const std::vector<std::string> &argv, const std::map<std::string, std::string> &env,
          bool inheritEnvironment = true);
  ~Process();
  Process(const Process &) = delete;
  Process &operator=(const Process &) = delete;

  void signal(int sig);
  // Exit status, or nullopt when it did not end in time (it is then killed).
  std::optional<int> wait(std::chrono::milliseconds limit);
  std::string out() const; // standard output so far
  std::string err() const; // standard error so far
  // Waits until standard output contains text; false at once when the
  // process ends without having written it.
  bool waitForOutput(const std::string &text, std::chrono::milliseconds limit) const;
  // True once the process has ended (it is not reaped: wait() still tells how).
  bool exited() const;

private:
  int pid_ = -1;
  std::optional<int> status_;
  std::string outPath_, errPath_;
};

// The port named by the "bound" record the binary writes after binding a
// configured port 0 (text or JSON records). nullopt when the record does not
// come within limit or the process ends first.
std::optional<unsigned short> boundPort(const Process &process, std::chrono::milliseconds limit);

} // namespace tamberlo::harness
