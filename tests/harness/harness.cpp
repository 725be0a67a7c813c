#include "harness/harness.h"

#include <arpa/inet.h>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char **environ;

namespace tamberlo::harness {

// Client::read stores names in lower case, so the argument must be lower case too. A missing
// header and an empty one both give an empty string.
std::string HttpReply::header(const std::string &lowerName) const {
  auto it = headers.find(lowerName);
  return it == headers.end() ? std::string() : it->second;
}

Client::Client(unsigned short port, std::chrono::milliseconds timeout) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd_ < 0)
    return;
  // The timeout is split into seconds and microseconds: 1500 ms becomes 1 and 500000. It limits
  // each recv, not the reply as a whole.
  timeval tv{static_cast<time_t>(timeout.count() / 1000),
             static_cast<suseconds_t>((timeout.count() % 1000) * 1000)};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // Small pieces sent one after another leave at once instead of waiting to be merged.
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

Client::~Client() {
  close();
}

void Client::close() {
  if (fd_ >= 0)
    ::close(fd_);
  // Resetting the descriptor makes a second close harmless. Without it the destructor could close
  // a number that has since been given to another file.
  fd_ = -1;
}

bool Client::send(const std::string &bytes) {
  std::size_t off = 0;
  while (off < bytes.size()) {
    // The kernel may accept only part of the bytes, hence the loop. MSG_NOSIGNAL makes a closed
    // connection an error return instead of a SIGPIPE that would kill the test program.
    ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0)
      return false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}

std::optional<HttpReply> Client::read(bool headRequest) {
  // Adds one recv to the buffer. End of stream, timeout and error all count as failure, and read
  // then returns nothing.
  auto fill = [&]() {
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0)
      return false;
    pending_.append(buf, static_cast<std::size_t>(n));
    return true;
  };
  std::size_t end;
  while ((end = pending_.find("\r\n\r\n")) == std::string::npos)
    if (!fill())
      return std::nullopt;
  HttpReply reply;
  std::istringstream head(pending_.substr(0, end));
  std::string line;
  std::getline(head, line);
  // In "HTTP/1.1 200" the code starts at offset 9, and 12 characters are the least that hold three
  // digits.
  if (line.size() < 12)
    return std::nullopt;
  reply.status = std::atoi(line.c_str() + 9);
  while (std::getline(head, line)) {
    // getline removes only the line feed. A carriage return left behind would end up in the value
    // and spoil the comparison with "chunked".
    if (!line.empty() && line.back() == '\r')
      line.pop_back();
    auto colon = line.find(':');
    if (colon == std::string::npos)
      continue;
    std::string name = line.substr(0, colon);
    for (auto &c : name)
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ')
      value.erase(0, 1);
    reply.headers.emplace(name, value);
  }
  pending_.erase(0, end + 4);
  if (!headRequest && reply.header("transfer-encoding") == "chunked") {
    // Chunks up to the last one; nothing when the connection ends first.
    while (true) {
      std::size_t eol;
      while ((eol = pending_.find("\r\n")) == std::string::npos)
        if (!fill())
          return std::nullopt;
      // Parsing stops at the first character that isn't a hex digit. For "1a" the size is 26 and
      // eol is 2, so 2 + 2 + 26 + 2 = 32 bytes are needed: the size line, the data and the line
      // end after it.
      const std::size_t size = std::strtoull(pending_.c_str(), nullptr, 16);
      while (pending_.size() < eol + 2 + size + 2)
        if (!fill())
          return std::nullopt;
      reply.body.append(pending_, eol + 2, size);
      pending_.erase(0, eol + 2 + size + 2);
      if (size == 0)
        return reply;
    }
  }
  std::size_t length = 0;
  // Replies to HEAD, and those with status 1xx, 204 or 304, have no body even if a header names a
  // length. Waiting for one would end in a timeout.
  if (!headRequest && reply.status != 204 && reply.status != 304 && reply.status >= 200) {
    auto cl = reply.header("content-length");
    if (!cl.empty())
      length = std::strtoull(cl.c_str(), nullptr, 10);
  }
  while (pending_.size() < length)
    if (!fill())
      return std::nullopt;
  reply.body = pending_.substr(0, length);
  pending_.erase(0, length);
  return reply;
}

// Data still arriving is read and dropped until the connection ends. A reset counts as closed,
// while a receive timeout gives false.
bool Client::closedByPeer() {
  char buf[4096];
  while (true) {
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n == 0)
      return true;
    if (n < 0)
      return errno == ECONNRESET;
  }
}

std::optional<HttpReply> request(unsigned short port, const std::string &method,
                                 const std::string &target,
                                 const std::vector<std::pair<std::string, std::string>> &headers,
                                 const std::string &body) {
  Client c(port);
  if (!c.connected())
    return std::nullopt;
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: localhost\r\n";
  for (auto &[k, v] : headers)
    req += k + ": " + v + "\r\n";
  // A POST without a body still states a length of 0, so the server needn't guess whether one
  // follows.
  if (!body.empty() || method == "POST")
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n" + body;
  if (!c.send(req))
    return std::nullopt;
  return c.read(method == "HEAD");
}

unsigned short freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // The port stays zero, which asks the kernel to pick a free one; getsockname then tells which.
  // The socket is closed before returning so that the server under test can bind the number.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

namespace {
std::string readFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
} // namespace

// Output goes to files, not pipes, so a child that writes a lot can't block on a full pipe, and
// the text can be read from the start again and again.
Process::Process(const std::vector<std::string> &argv,
                 const std::map<std::string, std::string> &env, bool inheritEnvironment) {
  // mkstemp writes the final name into the array, so the paths are copied only afterwards.
  char outTemplate[] = "/tmp/tamberlo-proc-out.XXXXXX";
  char errTemplate[] = "/tmp/tamberlo-proc-err.XXXXXX";
  int outFd = ::mkstemp(outTemplate);
  int errFd = ::mkstemp(errTemplate);
  outPath_ = outTemplate;
  errPath_ = errTemplate;

  std::map<std::string, std::string> merged;
  if (inheritEnvironment)
    for (char **e = environ; *e; ++e) {
      std::string kv = *e;
      auto eq = kv.find('=');
      if (eq != std::string::npos)
        merged[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
  // These entries come after the inherited ones and so override them.
  for (auto &[k, v] : env) {
    if (v == kUnset)
      merged.erase(k);
    else
      merged[k] = v;
  }
  std::vector<std::string> envStrings;
  for (auto &[k, v] : merged)
    envStrings.push_back(k + "=" + v);
  // The pointers refer into envStrings and argvCopy. Both must be complete before their addresses
  // are taken, since growth would move the strings, and must live until posix_spawn returns.
  std::vector<char *> envp, args;
  for (auto &s : envStrings)
    envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argvCopy = argv;
  for (auto &s : argvCopy)
    args.push_back(s.data());
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, outFd, 1);
  posix_spawn_file_actions_adddup2(&actions, errFd, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  // A blocked signal stays blocked across exec. Starting with an empty mask ensures that a SIGTERM
  // sent later isn't held back because the test program had blocked it.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  // posix_spawn doesn't search PATH, so the first argument must be a path to the program.
  if (posix_spawn(&pid_, args[0], &actions, &attr, args.data(), envp.data()) != 0)
    pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(outFd);
  ::close(errFd);
}

Process::~Process() {
  // A child not yet collected is killed and reaped, so that it neither outlives the test nor stays
  // a zombie.
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    int st;
    ::waitpid(pid_, &st, 0);
  }
  ::unlink(outPath_.c_str());
  ::unlink(errPath_.c_str());
}

void Process::signal(int sig) {
  if (pid_ > 0 && !status_)
    ::kill(pid_, sig);
}

std::optional<int> Process::wait(std::chrono::milliseconds limit) {
  // A child can be reaped only once, so later calls get the stored status.
  if (status_)
    return status_;
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // Death by signal is reported as a shell does it: SIGKILL, number 9, gives 137.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return std::nullopt;
}

std::string Process::out() const {
  return readFile(outPath_);
}
std::string Process::err() const {
  return readFile(errPath_);
}

bool Process::waitForOutput(const std::string &text, std::chrono::milliseconds limit) const {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (out().find(text) != std::string::npos)
      return true;
    // The child may have written the text between the search above and its exit, so the file is
    // read once more before giving up.
    if (exited())
      return out().find(text) != std::string::npos;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

bool Process::exited() const {
  if (status_)
    return true;
  // WNOWAIT leaves the child to be reaped by wait().
  siginfo_t info{};
  // With WNOHANG, waitid also returns 0 while the child is running. The zeroed si_pid tells the
  // two cases apart. A process that failed to start counts as exited.
  return pid_ <= 0 ||
         (::waitid(P_PID, pid_, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_);
}

namespace {

// The value of key in one log line, text (key=value) or JSON ("key":"value").
std::optional<std::string> recordValue(const std::string &line, const std::string &key) {
  // The leading space keeps "msg" from matching the end of a longer key. If no space follows the
  // value, the length becomes huge and substr stops at the end of the line.
  if (auto at = line.find(" " + key + "="); at != std::string::npos) {
    const std::size_t start = at + key.size() + 2;
    return line.substr(start, line.find(' ', start) - start);
  }
  if (auto at = line.find("\"" + key + "\":\""); at != std::string::npos) {
    const std::size_t start = at + key.size() + 4;
    return line.substr(start, line.find('"', start) - start);
  }
  return std::nullopt;
}

std::optional<unsigned short> portOfBoundRecord(const std::string &line) {
  // A line without msg gives an empty optional, which differs from "bound" and is passed over.
  if (recordValue(line, "msg") != "bound")
    return std::nullopt;
  auto address = recordValue(line, "address");
  if (!address)
    return std::nullopt;
  // The last colon is used so that IPv6 works: "[::1]:4533" gives "4533".
  const std::string port = address->substr(address->rfind(':') + 1);
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // The whole text must be a number from 1 to 65535, so "80x", "0" and "70000" are rejected. The
  // wider type lets the range be checked before narrowing.
  if (ec != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535)
    return std::nullopt;
  return static_cast<unsigned short>(value);
}

} // namespace

std::optional<unsigned short> boundPort(const Process &process, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    // Asked before reading, so output written just before the end is seen.
    const bool ended = process.exited();
    std::istringstream lines(process.out());
    for (std::string line; std::getline(lines, line);)
      if (auto port = portOfBoundRecord(line))
        return port;
    // The limit is tested after the search, so even a zero limit looks once at what has been
    // written.
    if (ended || std::chrono::steady_clock::now() >= deadline)
      return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::vector<std::string> lines(const std::string &text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);)
    out.push_back(l);
  return out;
}

} // namespace tamberlo::harness
