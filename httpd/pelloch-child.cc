// Copyright (c) the Orvex developers.

#include "httpd/pelloch-child.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

namespace pelloch {

namespace {

// How often a blocked read looks at the stop flag.
constexpr int kPollSliceMs = 200;

// What a child that could not start reports back before it exits.
struct StartFailure {
  int stage;  // 0 chdir, 1 dup2 of standard input, 2 dup2 of standard output, 3 exec
  int error;
};

void CloseFd(int* fd) {
  if (*fd >= 0) close(*fd);
  *fd = -1;
}

// In the child, between fork and exec: only async-signal-safe calls.
[[noreturn]] void RunChild(const char* const* argv, const char* const* envp, const char* dir,
                           int in_fd, int out_fd, int report_fd) {
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  // The server ignores these; a program expects them at their defaults.
  struct sigaction dfl;
  memset(&dfl, 0, sizeof(dfl));
  dfl.sa_handler = SIG_DFL;
  sigaction(SIGPIPE, &dfl, nullptr);
  sigaction(SIGCHLD, &dfl, nullptr);
  setpgid(0, 0);
  StartFailure f{0, 0};
  if (dir != nullptr && chdir(dir) != 0) {
    f = {0, errno};
  } else if (dup2(in_fd, 0) < 0) {
    f = {1, errno};
  } else if (dup2(out_fd, 1) < 0) {
    f = {2, errno};
  } else {
    execve(argv[0], const_cast<char* const*>(argv),
           const_cast<char* const*>(envp != nullptr ? envp : environ));
    f = {3, errno};
  }
  ssize_t ignored = write(report_fd, &f, sizeof(f));
  (void)ignored;
  _exit(127);
}

}  // namespace

int64_t ChildProcess::NowMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

bool ChildProcess::Start(const char* const* argv, const char* const* envp, const char* dir,
                         bool pipe_stdin, std::string* error) {
  Kill();
  // Every descriptor is close-on-exec from its creation, so a program that
  // another worker starts at the same moment never inherits one of them.
  int in[2] = {-1, -1}, out[2] = {-1, -1}, report[2] = {-1, -1};
  auto fail = [&](const std::string& what, int err) {
    for (int* fd : {&in[0], &in[1], &out[0], &out[1], &report[0], &report[1]}) CloseFd(fd);
    *error = what + ": " + strerror(err);
    return false;
  };
  if (pipe_stdin) {
    if (pipe2(in, O_CLOEXEC) != 0) return fail("pipe2", errno);
  } else {
    in[0] = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (in[0] < 0) return fail("open(/dev/null)", errno);
  }
  if (pipe2(out, O_CLOEXEC) != 0) return fail("pipe2", errno);
  if (pipe2(report, O_CLOEXEC) != 0) return fail("pipe2", errno);
  pid_t pid = fork();
  if (pid < 0) return fail("fork()", errno);
  if (pid == 0) RunChild(argv, envp, dir, in[0], out[1], report[1]);
  pid_ = pid;
  CloseFd(&in[0]);
  CloseFd(&out[1]);
  CloseFd(&report[1]);
  stdin_fd_ = in[1];
  stdout_fd_ = out[0];
  // The report pipe closes on a successful exec, or carries the failure.
  StartFailure f;
  ssize_t n;
  do {
    n = read(report[0], &f, sizeof(f));
  } while (n < 0 && errno == EINTR);
  CloseFd(&report[0]);
  if (n != static_cast<ssize_t>(sizeof(f))) return true;
  Kill();
  switch (f.stage) {
    case 0: *error = std::string("chdir(") + dir + "): " + strerror(f.error); break;
    case 1: *error = std::string("dup2(stdin): ") + strerror(f.error); break;
    case 2: *error = std::string("dup2(stdout): ") + strerror(f.error); break;
    default: *error = std::string("execve(") + argv[0] + "): " + strerror(f.error); break;
  }
  return false;
}

void ChildProcess::CloseStdin() { CloseFd(&stdin_fd_); }

int ChildProcess::Read(char* buf, int len, int64_t deadline_ms, const std::atomic<int>* stop) {
  while (true) {
    if (stop != nullptr && stop->load(std::memory_order_acquire) != 0) {
      errno = ECANCELED;
      return -1;
    }
    int64_t remaining = deadline_ms - NowMs();
    if (remaining <= 0) {
      errno = ETIMEDOUT;
      return -1;
    }
    struct pollfd p = {stdout_fd_, POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(remaining < kPollSliceMs ? remaining : kPollSliceMs));
    if (r < 0 && errno != EINTR) return -1;
    if (r <= 0) continue;
    ssize_t n = read(stdout_fd_, buf, len);
    if (n < 0 && errno == EINTR) continue;
    return static_cast<int>(n);
  }
}

void ChildProcess::Kill() {
  CloseFd(&stdin_fd_);
  CloseFd(&stdout_fd_);
  if (pid_ <= 0) return;
  // While the child is unreaped (running, or ended but not yet waited for)
  // its id cannot be reused, so its group may be signalled, which also ends
  // what it started. When the server ignores SIGCHLD the system reaps it as
  // it ends; then there is nothing left to signal.
  siginfo_t info;
  memset(&info, 0, sizeof(info));
  if (waitid(P_PID, pid_, &info, WEXITED | WNOHANG | WNOWAIT) == 0) {
    if (kill(-pid_, SIGKILL) != 0) kill(pid_, SIGKILL);
  }
  int status;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

}  // namespace pelloch
