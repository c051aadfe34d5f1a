// Copyright (c) the Orvex developers.
//
// CGI/1.1: the engine runs a program for a request, feeds it the request
// body, makes the status line from the head of its output and passes the
// rest to the client.

#include "httpd/pelloch-cgi.h"

#include <arpa/inet.h>
#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "httpd/pelloch-internal.h"

namespace pelloch {

namespace {

// How often waits on a program look at the engine's stop flag.
constexpr int kPollSliceMs = 200;
constexpr int kChunk = 8192;

int64_t NowMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

enum WaitResult { kReady, kTimedOut, kStopped };

// Waits until 'fd' is ready for 'events' or the deadline passes.
WaitResult WaitFor(const pl_connection* conn, int fd, short events, int64_t deadline_ms) {
  while (true) {
    if (StopRequested(conn)) return kStopped;
    int64_t left = deadline_ms - NowMs();
    if (left <= 0) return kTimedOut;
    struct pollfd p = {fd, events, 0};
    int r = poll(&p, 1, static_cast<int>(left < kPollSliceMs ? left : kPollSliceMs));
    // Errors and hang-ups count as ready: the read or write that follows
    // reports them.
    if (r > 0) return kReady;
    if (r < 0 && errno != EINTR) return kReady;
  }
}

// The environment of a CGI program: entries "NAME=value" in a bounded block,
// in the order a program sees them.
class CgiEnvironment {
 public:
  CgiEnvironment(pl_connection* conn, const char* program);

  // Null-terminated table of the entries, for execve.
  char** vars() { return vars_; }

 private:
  void Add(const char* fmt, ...) __attribute__((format(printf, 2, 3)));

  pl_connection* conn_;
  char buf_[4096];
  int len_ = 0;
  char* vars_[64];
  int nvars_ = 0;
};

// Why a child did not reach its program; sent over a close-on-exec pipe,
// since a forked child of a threaded process may not log itself.
struct SpawnFailure {
  int step;  // 1 chdir, 2 stdin, 3 stdout, 4 exec
  int error;
};

// One started program: its process group is killed and the process reaped
// on every way out, so neither a hung program nor a zombie is left behind,
// whatever the process's SIGCHLD disposition.
class Program {
 public:
  ~Program() {
    siginfo_t info;
    memset(&info, 0, sizeof(info));
    // Signalled only while it can still be waited for: a process that the
    // system has reaped already (SIGCHLD ignored) may have passed its id on.
    if (pid_ > 0 && waitid(P_PID, pid_, &info, WEXITED | WNOHANG | WNOWAIT) == 0) {
      kill(-pid_, SIGKILL);
      kill(pid_, SIGKILL);
      while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
    CloseInput();
    if (out_ >= 0) close(out_);
  }

  void CloseInput() {
    if (in_ >= 0) close(in_);
    in_ = -1;
  }

  pid_t pid_ = -1;
  int in_ = -1;   // the program's standard input, our end
  int out_ = -1;  // the program's standard output, our end
};

// Starts 'argv' in 'dir' with stdin and stdout on the given descriptors. The
// child's failure to get there is logged here, in the server; it then ends
// with status 1, which shows as output without a head.
pid_t SpawnProcess(pl_connection* conn, const char* dir, char* const* argv, char** envp,
                   int in_fd, int out_fd) {
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    // Only async-signal-safe calls from here on.
    setpgid(0, 0);
    SpawnFailure f = {0, 0};
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = SIG_DFL;
    if (chdir(dir) != 0) {
      f = {1, errno};
    } else if (dup2(in_fd, 0) < 0) {
      f = {2, errno};
    } else if (dup2(out_fd, 1) < 0) {
      f = {3, errno};
    } else {
      sigaction(SIGCHLD, &sa, nullptr);
      execve(argv[0], argv, envp);
      f = {4, errno};
    }
    ssize_t ignored = write(report[1], &f, sizeof(f));
    (void)ignored;
    _exit(1);
  }
  int fork_errno = errno;
  close(report[1]);
  if (pid < 0) {
    close(report[0]);
    errno = fork_errno;
    return -1;
  }
  // Both ends in the same group before anyone signals it.
  setpgid(pid, pid);
  SpawnFailure f;
  ssize_t n;
  while ((n = read(report[0], &f, sizeof(f))) < 0 && errno == EINTR) {
  }
  close(report[0]);
  if (n == static_cast<ssize_t>(sizeof(f))) {
    const char* err = strerror(f.error);
    if (f.step == 1) {
      LogError(conn, "%s: chdir(%s): %s", "spawn_process", dir, err);
    } else if (f.step == 2) {
      LogError(conn, "%s: dup2(%d, 0): %s", "spawn_process", in_fd, err);
    } else if (f.step == 3) {
      LogError(conn, "%s: dup2(%d, 1): %s", "spawn_process", out_fd, err);
    } else if (argv[1] != nullptr) {
      LogError(conn, "%s: execle(%s %s): %s", "spawn_process", argv[0], argv[1], err);
    } else {
      LogError(conn, "%s: execle(%s): %s", "spawn_process", argv[0], err);
    }
  }
  return pid;
}

// A program is run only when it lies, links resolved, below the document
// root: a link placed there must not make the engine run a file elsewhere.
bool IsBelowDocumentRoot(const char* root, const char* program) {
  char root_real[PATH_MAX];
  char program_real[PATH_MAX];
  if (root == nullptr || realpath(root, root_real) == nullptr ||
      realpath(program, program_real) == nullptr) {
    return false;
  }
  size_t n = strlen(root_real);
  if (n == 1) return true;
  return strncmp(program_real, root_real, n) == 0 && program_real[n] == '/';
}

// Writes all of [buf, buf + len) to the program's input. False when the
// program's time ran out (*timed_out) or the write failed.
bool WriteToProgram(const pl_connection* conn, int fd, const char* buf, int len,
                    int64_t deadline_ms, bool* timed_out) {
  while (len > 0) {
    WaitResult w = WaitFor(conn, fd, POLLOUT, deadline_ms);
    if (w != kReady) {
      *timed_out = w == kTimedOut;
      return false;
    }
    ssize_t n = write(fd, buf, len);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    buf += n;
    len -= static_cast<int>(n);
  }
  return true;
}

enum BodyResult { kBodyPassed, kBodyAnswered, kBodyTimedOut };

// Passes the request body to the program's input.
BodyResult ForwardBodyData(pl_connection* conn, int fd, int64_t deadline_ms) {
  const char* expect = pl_get_header(conn, "Expect");
  if (expect != nullptr) pl_printf(conn, "%s", "HTTP/1.1 100 Continue\r\n\r\n");
  const int64_t length = BodyLength(conn);
  int64_t passed = 0;
  char buf[kChunk];
  bool ok = true;
  while (passed < length) {
    int n = pl_read(conn, buf, sizeof(buf));
    if (n <= 0) {
      ok = false;
      break;
    }
    bool timed_out = false;
    if (!WriteToProgram(conn, fd, buf, n, deadline_ms, &timed_out)) {
      if (timed_out) return kBodyTimedOut;
      ok = false;
      break;
    }
    passed += n;
  }
  if (ok) return kBodyPassed;
  SendErrorPage(conn, 577, "Internal Server Error", "%s", "");
  return kBodyAnswered;
}

// Reads what the program writes until a head is complete, malformed, the
// buffer is full or the output ends. Returns the head length when positive,
// 0 or -1 otherwise; *timed_out when the program's time ran out first.
int ReadProgramHead(const pl_connection* conn, int fd, char* buf, int size, int* data_len,
                    int64_t deadline_ms, bool* timed_out) {
  int head_len = HeadLength(buf, *data_len);
  while (head_len == 0 && *data_len < size) {
    WaitResult w = WaitFor(conn, fd, POLLIN, deadline_ms);
    if (w != kReady) {
      *timed_out = w == kTimedOut;
      return -1;
    }
    ssize_t n = read(fd, buf + *data_len, size - *data_len);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    *data_len += static_cast<int>(n);
    head_len = HeadLength(buf, *data_len);
  }
  return head_len;
}

const char* FindHeader(const pl_request_info::pl_header* headers, int count, const char* name) {
  for (int i = 0; i < count; ++i) {
    if (strcasecmp(headers[i].name, name) == 0) return headers[i].value;
  }
  return nullptr;
}

void ReportTimeOut(pl_connection* conn, const char* program) {
  LogError(conn, "CGI program %s did not finish within %d ms and was killed", program,
           RequestTimeoutMs(conn));
}

CgiEnvironment::CgiEnvironment(pl_connection* conn, const char* program) : conn_(conn) {
  const pl_context* ctx = ConnectionContext(conn);
  const pl_request_info* ri = pl_get_request_info(conn);
  const char* root = pl_get_option(ctx, "document_root");
  Add("SERVER_NAME=%s", pl_get_option(ctx, "authentication_domain"));
  Add("SERVER_ROOT=%s", root);
  Add("DOCUMENT_ROOT=%s", root);
  Add("SERVER_SOFTWARE=%s/%s", "Pelloch", pl_version());
  Add("%s", "GATEWAY_INTERFACE=CGI/1.1");
  Add("%s", "SERVER_PROTOCOL=HTTP/1.1");
  Add("%s", "REDIRECT_STATUS=200");
  Add("SERVER_PORT=%d", LocalPort(conn));
  Add("REQUEST_METHOD=%s", ri->method);
  struct in_addr a;
  a.s_addr = htonl(static_cast<uint32_t>(ri->remote_address));
  char addr[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &a, addr, sizeof(addr));
  Add("REMOTE_ADDR=%s", addr);
  Add("REMOTE_PORT=%d", ri->remote_port);
  Add("REQUEST_URI=%s", ri->uri);

  const char* path_info = PathInfo(conn);
  const int uri_len = static_cast<int>(strlen(ri->uri));
  if (path_info != nullptr) {
    int info_len = static_cast<int>(strlen(path_info));
    int name_len = uri_len;
    if (info_len <= uri_len && strcmp(ri->uri + uri_len - info_len, path_info) == 0) {
      name_len = uri_len - info_len;
    }
    Add("SCRIPT_NAME=%.*s%s", name_len, ri->uri, "");
  } else {
    const char* uri_slash = strrchr(ri->uri, '/');
    const char* prog_slash = strrchr(program, '/');
    Add("SCRIPT_NAME=%.*s%s", uri_slash == nullptr ? 0 : static_cast<int>(uri_slash - ri->uri),
        ri->uri, prog_slash == nullptr ? program : prog_slash);
  }
  Add("SCRIPT_FILENAME=%s", program);
  Add("PATH_TRANSLATED=%s", program);
  Add("HTTPS=%s", ri->is_ssl ? "on" : "off");

  const char* s;
  if ((s = pl_get_header(conn, "Content-Type")) != nullptr) Add("CONTENT_TYPE=%s", s);
  if (ri->query_string != nullptr) Add("QUERY_STRING=%s", ri->query_string);
  if ((s = pl_get_header(conn, "Content-Length")) != nullptr) Add("CONTENT_LENGTH=%s", s);
  if ((s = getenv("PATH")) != nullptr) Add("PATH=%s", s);
  if (path_info != nullptr) Add("PATH_INFO=%s", path_info);
  if ((s = getenv("LD_LIBRARY_PATH")) != nullptr) Add("LD_LIBRARY_PATH=%s", s);
  if ((s = getenv("PERLLIB")) != nullptr) Add("PERLLIB=%s", s);
  if (ri->remote_user != nullptr) {
    Add("REMOTE_USER=%s", ri->remote_user);
    Add("%s", "AUTH_TYPE=Digest");
  }

  for (int i = 0; i < ri->header_count; ++i) {
    const char* name = ri->headers[i].name;
    // A client's Proxy header would become HTTP_PROXY, which programs and
    // their libraries take as the proxy for their own outgoing calls. A "="
    // in a name would end the variable's name early and could spell that,
    // or any other, name as well.
    if (strcasecmp(name, "Proxy") == 0 || strchr(name, '=') != nullptr) continue;
    int before = nvars_;
    Add("HTTP_%s=%s", name, ri->headers[i].value);
    if (nvars_ == before) continue;
    for (char* p = vars_[nvars_ - 1]; *p != '=' && *p != '\0'; ++p) {
      *p = *p == '-' ? '_' : static_cast<char>(toupper(static_cast<unsigned char>(*p)));
    }
  }

  const char* list = pl_get_option(ctx, "cgi_environment");
  const char* elem;
  int len;
  while (NextListElement(&list, &elem, &len)) Add("%.*s", len, elem);

  vars_[nvars_] = nullptr;
  buf_[len_] = '\0';
}

void CgiEnvironment::Add(const char* fmt, ...) {
  const int room = static_cast<int>(sizeof(buf_)) - len_ - 2;
  int n = -1;
  if (room > 0) {
    va_list ap;
    va_start(ap, fmt);
    n = vsnprintf(buf_ + len_, room, fmt, ap);
    va_end(ap);
  }
  if (n > 0 && n + 1 < room && nvars_ < 62) {
    vars_[nvars_++] = buf_ + len_;
    len_ += n + 1;
  } else {
    LogError(conn_, "%s: CGI env buffer truncated for [%s]", "addenv", fmt);
  }
}

}  // namespace

void RunCgi(pl_connection* conn, const char* program) {
  const pl_context* ctx = ConnectionContext(conn);
  const pl_request_info* ri = pl_get_request_info(conn);
  if (!IsBelowDocumentRoot(pl_get_option(ctx, "document_root"), program)) {
    SendErrorPage(conn, 403, "Forbidden", "%s", "Script is not below the document root");
    return;
  }
  // A request that cannot be served is refused before the program runs, so
  // that the program never acts on it.
  const bool is_post = strcmp(ri->method, "POST") == 0;
  if (is_post) {
    const char* expect = pl_get_header(conn, "Expect");
    if (BodyLength(conn) < 0) {
      SendErrorPage(conn, 411, "Length Required", "%s", "");
      return;
    }
    if (expect != nullptr && strcasecmp(expect, "100-continue") != 0) {
      SendErrorPage(conn, 417, "Expectation Failed", "%s", "");
      return;
    }
  }

  CgiEnvironment env(conn, program);
  std::string dir = ".";
  std::string name = program;
  const char* slash = strrchr(program, '/');
  if (slash != nullptr) {
    dir.assign(program, slash == program ? 1 : slash - program);
    name = slash + 1;
  }
  const char* interpreter = pl_get_option(ctx, "cgi_interpreter");
  std::vector<char*> argv;
  if (interpreter[0] != '\0') argv.push_back(const_cast<char*>(interpreter));
  argv.push_back(const_cast<char*>(name.c_str()));
  argv.push_back(nullptr);

  // Close-on-exec from the start: a program that another worker starts in
  // the meantime must not inherit them.
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0) {
    SendErrorPage(conn, 500, "Internal Server Error", "Cannot create CGI pipe: %s",
                  strerror(errno));
    return;
  }
  if (pipe2(out, O_CLOEXEC) != 0) {
    int err = errno;
    close(in[0]);
    close(in[1]);
    SendErrorPage(conn, 500, "Internal Server Error", "Cannot create CGI pipe: %s",
                  strerror(err));
    return;
  }
  Program p;
  p.in_ = in[1];
  p.out_ = out[0];
  p.pid_ = SpawnProcess(conn, dir.c_str(), argv.data(), env.vars(), in[0], out[1]);
  int spawn_errno = errno;
  close(in[0]);
  close(out[1]);
  if (p.pid_ < 0) {
    SendErrorPage(conn, 500, "Internal Server Error", "fork(): %s", strerror(spawn_errno));
    return;
  }
  fcntl(p.in_, F_SETFL, fcntl(p.in_, F_GETFL) | O_NONBLOCK);
  fcntl(p.out_, F_SETFL, fcntl(p.out_, F_GETFL) | O_NONBLOCK);

  // The program's whole run is bounded; at the end it is killed either way.
  const int64_t deadline = NowMs() + RequestTimeoutMs(conn);
  if (is_post) {
    BodyResult r = ForwardBodyData(conn, p.in_, deadline);
    if (r == kBodyAnswered) return;
    if (r == kBodyTimedOut) {
      ReportTimeOut(conn, program);
      SetCloseAfterReply(conn);
      SendErrorPage(conn, 504, "Gateway Timeout", "%s", "CGI program did not answer in time");
      return;
    }
  }
  p.CloseInput();

  std::vector<char> buf(kMaxRequestSize + 1);
  int data_len = 0;
  bool timed_out = false;
  int head_len =
      ReadProgramHead(conn, p.out_, buf.data(), kMaxRequestSize, &data_len, deadline, &timed_out);
  if (timed_out) {
    ReportTimeOut(conn, program);
    SendErrorPage(conn, 504, "Gateway Timeout", "%s", "CGI program did not answer in time");
    return;
  }
  if (head_len <= 0) {
    SendErrorPage(conn, 500, "Internal Server Error",
                  "CGI program sent malformed or too big (>%u bytes) HTTP headers: [%.*s]",
                  static_cast<unsigned>(kMaxRequestSize), data_len, buf.data());
    return;
  }

  // The head as header lines, in place.
  buf[head_len - 1] = '\0';
  pl_request_info::pl_header headers[kMaxHeaders];
  const int count = ParseHeaderLines(buf.data(), headers, kMaxHeaders);
  int status = 200;
  std::string reason = "OK";
  const char* status_header = FindHeader(headers, count, "Status");
  if (status_header != nullptr) {
    char* end = nullptr;
    long code = strtol(status_header, &end, 10);
    // The status line is made from it: anything but a three-digit code
    // would make the reply itself malformed.
    if (!isdigit(static_cast<unsigned char>(status_header[0])) || code < 100 || code > 999) {
      SendErrorPage(conn, 500, "Internal Server Error", "CGI program sent a bad Status: [%s]",
                    status_header);
      return;
    }
    status = static_cast<int>(code);
    while (*end == ' ' || *end == '\t') ++end;
    reason = end;
  } else if (FindHeader(headers, count, "Location") != nullptr) {
    status = 302;
  }
  const char* connection = FindHeader(headers, count, "Connection");
  // Without a length the reply ends only where the connection does.
  if ((connection != nullptr && strcasecmp(connection, "keep-alive") != 0) ||
      FindHeader(headers, count, "Content-Length") == nullptr) {
    SetCloseAfterReply(conn);
  }

  SetStatusCode(conn, status);
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
  for (int i = 0; i < count; ++i) {
    head += headers[i].name;
    head += ": ";
    head += headers[i].value;
    head += "\r\n";
  }
  // Clients keep an HTTP/1.1 connection for the next request unless told
  // otherwise; told nothing, they would send it to a closed socket.
  if (connection == nullptr) {
    head += KeepAliveWanted(conn) ? "Connection: keep-alive\r\n" : "Connection: close\r\n";
  }
  head += "\r\n";
  if (pl_write(conn, head.data(), head.size()) != static_cast<int>(head.size())) return;
  // A reply to HEAD has no body: bytes after the head would be read by the
  // client as the start of its next reply.
  if (strcmp(ri->method, "HEAD") == 0) return;

  int rest = data_len - head_len;
  if (rest > 0) {
    int w = pl_write(conn, buf.data() + head_len, rest);
    AddBytesSent(conn, w);
    if (w != rest) return;
  }
  while (true) {
    WaitResult w = WaitFor(conn, p.out_, POLLIN, deadline);
    if (w != kReady) {
      if (w == kTimedOut) ReportTimeOut(conn, program);
      SetCloseAfterReply(conn);
      return;
    }
    ssize_t n = read(p.out_, buf.data(), kChunk);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return;
    int sent = pl_write(conn, buf.data(), n);
    AddBytesSent(conn, sent);
    if (sent != n) return;
  }
}

}  // namespace pelloch
