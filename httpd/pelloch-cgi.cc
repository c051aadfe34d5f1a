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
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "httpd/pelloch-child.h"
#include "httpd/pelloch-engine.h"
#include "httpd/pelloch-internal.h"

namespace pelloch {

namespace {

// How often waits on a program look at the engine's stop flag.
constexpr int kPollSliceMs = 200;
constexpr int kChunk = 8192;

// Waits until the program's input takes more bytes or the deadline passes.
// False on the deadline (*timed_out) or a stop.
bool WaitForInput(const pl_connection* conn, int fd, int64_t deadline_ms, bool* timed_out) {
  const std::atomic<int>* stop = StopFlag(conn);
  while (stop->load(std::memory_order_acquire) == 0) {
    int64_t left = deadline_ms - ChildProcess::NowMs();
    if (left <= 0) {
      *timed_out = true;
      return false;
    }
    struct pollfd p = {fd, POLLOUT, 0};
    int r = poll(&p, 1, static_cast<int>(left < kPollSliceMs ? left : kPollSliceMs));
    // Errors and hang-ups count as ready: the write that follows reports them.
    if (r > 0 || (r < 0 && errno != EINTR)) return true;
  }
  return false;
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
    if (!WaitForInput(conn, fd, deadline_ms, timed_out)) return false;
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
  // pl_read answers "Expect: 100-continue" when the body is first needed.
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
int ReadProgramHead(const pl_connection* conn, ChildProcess* child, char* buf, int size,
                    int* data_len, int64_t deadline_ms, bool* timed_out) {
  int head_len = HeadLength(buf, *data_len);
  while (head_len == 0 && *data_len < size) {
    int n = child->Read(buf + *data_len, size - *data_len, deadline_ms, StopFlag(conn));
    if (n < 0 && errno == ETIMEDOUT) *timed_out = true;
    if (n <= 0) break;
    *data_len += n;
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
  std::vector<const char*> argv;
  if (interpreter[0] != '\0') argv.push_back(interpreter);
  argv.push_back(name.c_str());
  argv.push_back(nullptr);

  ChildProcess child;
  std::string error;
  if (!child.Start(argv.data(), env.vars(), dir.c_str(), is_post, &error)) {
    LogError(conn, "%s: %s", "spawn_process", error.c_str());
    SendErrorPage(conn, 500, "Internal Server Error", "%s", error.c_str());
    return;
  }

  // The program's whole run is bounded; at the end it is killed either way.
  const int64_t deadline = ChildProcess::NowMs() + RequestTimeoutMs(conn);
  if (is_post) {
    fcntl(child.stdin_fd(), F_SETFL, fcntl(child.stdin_fd(), F_GETFL) | O_NONBLOCK);
    BodyResult r = ForwardBodyData(conn, child.stdin_fd(), deadline);
    if (r == kBodyAnswered) return;
    if (r == kBodyTimedOut) {
      ReportTimeOut(conn, program);
      SetCloseAfterReply(conn);
      SendErrorPage(conn, 504, "Gateway Timeout", "%s", "CGI program did not answer in time");
      return;
    }
  }
  child.CloseStdin();

  std::vector<char> buf(kMaxRequestSize + 1);
  int data_len = 0;
  bool timed_out = false;
  int head_len =
      ReadProgramHead(conn, &child, buf.data(), kMaxRequestSize, &data_len, deadline, &timed_out);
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
  if (count < 0) {
    SendErrorPage(conn, 500, "Internal Server Error", "%s",
                  count == kTooManyHeaders ? "CGI program sent too many header lines"
                                           : "CGI program sent a malformed header line");
    return;
  }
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
    int n = child.Read(buf.data(), kChunk, deadline, StopFlag(conn));
    if (n < 0 && errno == ETIMEDOUT) ReportTimeOut(conn, program);
    if (n < 0) SetCloseAfterReply(conn);
    if (n <= 0) return;
    int sent = pl_write(conn, buf.data(), n);
    AddBytesSent(conn, sent);
    if (sent != n) return;
  }
}

}  // namespace pelloch
