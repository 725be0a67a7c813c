// A program started without a shell, in its own process group, with its
// standard input from /dev/null (or a descriptor given) and default signal
// handling, killed (with everything it started) and reaped when its owner
// lets it go.
#pragma once

#include "common/error.h"
#include "common/unique_fd.h"

#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace tamberlo {

class ChildProcess {
public:
  struct Output {
    int stdinFrom = -1;      // a descriptor the child reads as its input, else /dev/null
    bool stdoutPipe = true;  // else stdoutTo, else /dev/null
    int stdoutTo = -1;       // a descriptor the child writes its output to
    bool stderrPipe = false; // else stderrTo, else /dev/null
    int stderrTo = -1;       // a descriptor the child writes its errors to
  };

  // argv[0] is looked up in PATH. Pipe read ends are non-blocking and close
  // on exec. Fails Unavailable with "exec: \"NAME\": executable file not
  // found in $PATH" or "start: <cause>".
  static Result<ChildProcess> spawn(const std::vector<std::string> &argv, Output output);

  ChildProcess(ChildProcess &&other) noexcept;
  ChildProcess &operator=(ChildProcess &&) = delete;
  ChildProcess(const ChildProcess &) = delete;
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  int stdoutFd() const { return stdout_.get(); }
  int stderrFd() const { return stderr_.get(); }
  // Readable once the child has exited; -1 where the kernel has no pidfd.
  int exitFd() const { return exit_.get(); }

  void kill() const;
  // Blocks until the child is gone; its wait status.
  int reap();
  // The wait status once the child has ended, without waiting.
  std::optional<int> tryReap();
  // Blocks until the child has ended, leaving it to be reaped: until then
  // its process group cannot be reused, so a kill still reaches only it.
  void awaitEnd() const;

private:
  ChildProcess(pid_t pid, UniqueFd out, UniqueFd err);
  pid_t pid_;
  UniqueFd stdout_, stderr_, exit_;
};

// "exit status N", "signal: killed" or "signal: <name>" for a wait status.
std::string describeExit(int status);

} // namespace tamberlo
