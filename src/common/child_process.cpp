#include "common/child_process.h"

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char **environ;

namespace tamberlo {
namespace {

struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup &) = delete;
  SpawnSetup &operator=(const SpawnSetup &) = delete;
};

// The read and write ends of a pipe for one output of the child.
Result<std::pair<UniqueFd, UniqueFd>> outputPipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0)
    return fail(std::string("pipe: ") + std::strerror(errno), ErrorKind::Unavailable);
  ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK);
  return std::pair{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

} // namespace

Result<ChildProcess> ChildProcess::spawn(const std::vector<std::string> &argv, Output output) {
  SpawnSetup setup;
  UniqueFd input; // a copy above the standard three, so dup2 never maps one onto itself
  if (output.stdinFrom >= 0) {
    input = UniqueFd(::fcntl(output.stdinFrom, F_DUPFD_CLOEXEC, 3));
    if (input.get() < 0)
      return fail(std::string("dup: ") + std::strerror(errno), ErrorKind::Unavailable);
    posix_spawn_file_actions_adddup2(&setup.actions, input.get(), STDIN_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  UniqueFd outRead, outWrite, errRead, errWrite;
  if (output.stdoutPipe) {
    auto p = outputPipe();
    if (!p)
      return fail(p.error());
    std::tie(outRead, outWrite) = std::move(*p);
    posix_spawn_file_actions_adddup2(&setup.actions, outWrite.get(), STDOUT_FILENO);
  } else if (output.stdoutTo >= 0) {
    posix_spawn_file_actions_adddup2(&setup.actions, output.stdoutTo, STDOUT_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&setup.actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  }
  if (output.stderrPipe) {
    auto p = outputPipe();
    if (!p)
      return fail(p.error());
    std::tie(errRead, errWrite) = std::move(*p);
    posix_spawn_file_actions_adddup2(&setup.actions, errWrite.get(), STDERR_FILENO);
  } else if (output.stderrTo >= 0) {
    posix_spawn_file_actions_adddup2(&setup.actions, output.stderrTo, STDERR_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&setup.actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }
  // Own process group, so a kill reaches anything it starts; default signal
  // handling and no blocked signals, whatever this process uses.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD, SIGUSR1, SIGUSR2})
    sigaddset(&defaults, sig);
  posix_spawnattr_setpgroup(&setup.attr, 0);
  posix_spawnattr_setsigmask(&setup.attr, &none);
  posix_spawnattr_setsigdefault(&setup.attr, &defaults);
  posix_spawnattr_setflags(&setup.attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> words = argv;
  std::vector<char *> args;
  for (auto &w : words)
    args.push_back(w.data());
  args.push_back(nullptr);
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, args[0], &setup.actions, &setup.attr, args.data(), environ);
  if (rc == ENOENT)
    return fail("exec: \"" + argv[0] + "\": executable file not found in $PATH",
                ErrorKind::Unavailable);
  if (rc != 0)
    return fail(std::string("start: ") + std::strerror(rc), ErrorKind::Unavailable);
  return ChildProcess(pid, std::move(outRead), std::move(errRead));
}

ChildProcess::ChildProcess(pid_t pid, UniqueFd out, UniqueFd err)
    : pid_(pid), stdout_(std::move(out)), stderr_(std::move(err)),
      exit_(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))) {}

ChildProcess::ChildProcess(ChildProcess &&other) noexcept
    : pid_(std::exchange(other.pid_, -1)), stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)), exit_(std::move(other.exit_)) {}

ChildProcess::~ChildProcess() {
  if (pid_ <= 0)
    return;
  kill();
  if (tryReap())
    return;
  // Killed, so gone in a moment; its owner (perhaps an I/O thread) does not
  // wait for that moment.
  std::thread([pid = pid_] {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

void ChildProcess::kill() const {
  ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
}

int ChildProcess::reap() {
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  return status;
}

void ChildProcess::awaitEnd() const {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
}

std::optional<int> ChildProcess::tryReap() {
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == 0)
    return std::nullopt;
  pid_ = -1;
  return status;
}

std::string describeExit(int status) {
  if (WIFEXITED(status))
    return "exit status " + std::to_string(WEXITSTATUS(status));
  const int sig = WTERMSIG(status);
  if (sig == SIGKILL)
    return "signal: killed";
  std::string name = ::strsignal(sig) ? ::strsignal(sig) : "signal " + std::to_string(sig);
  if (!name.empty())
    name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
  return "signal: " + name;
}

} // namespace tamberlo
