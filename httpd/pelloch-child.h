// Copyright (c) the Orvex developers.
//
// A program the engine runs for a request (a server-side include's command,
// a CGI program): started in a directory of its own with pipes that only
// this child inherits, read with a deadline, and always killed and reaped.

#ifndef ORVEX_HTTPD_PELLOCH_CHILD_H
#define ORVEX_HTTPD_PELLOCH_CHILD_H

#include <stdint.h>
#include <sys/types.h>

#include <atomic>
#include <string>

namespace pelloch {

class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess() { Kill(); }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Runs argv[0] (looked up as execve does, so a path) with 'argv' and the
  // environment 'envp' (null: this process's) in the directory 'dir' (null:
  // the current one), in a process group of its own. Its standard output is
  // a pipe read through Read(); its standard input is a pipe written through
  // stdin_fd() when 'pipe_stdin', else /dev/null; standard error is the
  // server's. False with the reason in 'error' (for instance
  // "chdir(/x): No such file or directory") when it could not be started.
  bool Start(const char* const* argv, const char* const* envp, const char* dir,
             bool pipe_stdin, std::string* error);

  // Write end of the child's standard input, -1 when not piped or closed.
  int stdin_fd() const { return stdin_fd_; }
  void CloseStdin();

  // Reads at most 'len' bytes of the child's output, waiting until the
  // monotonic time 'deadline_ms' at most and giving up as soon as '*stop'
  // becomes non-zero (when 'stop' is given). The count read, 0 at the end
  // of the output, -1 on an error, the deadline (errno ETIMEDOUT) or a stop
  // (errno ECANCELED).
  int Read(char* buf, int len, int64_t deadline_ms, const std::atomic<int>* stop);

  // Kills the child's process group unless the child has already ended, and
  // reaps the child. Idempotent.
  void Kill();

  pid_t pid() const { return pid_; }

  // Monotonic milliseconds, the clock of Read's deadline.
  static int64_t NowMs();

 private:
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
};

}  // namespace pelloch

#endif
