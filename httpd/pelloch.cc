// Copyright (c) the Orvex developers.

#include "httpd/pelloch.h"

#include <arpa/inet.h>
#include <ctype.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/tcp.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <initializer_list>
#include <string>
#include <vector>

#include "httpd/pelloch-cgi.h"
#include "httpd/pelloch-internal.h"
#include "httpd/pelloch-ssi.h"

using pelloch::kMaxRequestSize;
using pelloch::NextListElement;

const char* const SAFE_HTTP_METHODS[5] = {"GET", "POST", "HEAD", "PROPFIND", "MKCOL"};

namespace {

enum {
  CGI_PATTERN, CGI_ENVIRONMENT, PUT_DELETE_AUTH_FILE, CGI_INTERPRETER, PROTECT_URI,
  AUTHENTICATION_DOMAIN, SSI_PATTERN, THROTTLE, ACCESS_LOG_FILE, ENABLE_DIRECTORY_LISTING,
  ERROR_LOG_FILE, GLOBAL_AUTH_FILE, INDEX_FILES, ENABLE_KEEP_ALIVE, ACCESS_CONTROL_LIST,
  EXTRA_MIME_TYPES, LISTENING_PORTS, DOCUMENT_ROOT, SSL_CERTIFICATE, NUM_THREADS,
  RUN_AS_USER, URL_REWRITE_PATTERNS, HIDE_FILES_PATTERNS, REQUEST_TIMEOUT_MS, ENABLE_DAV,
  ENABLE_SSI_EXEC, REQUEST_HEAD_TIMEOUT_MS,
  NUM_OPTIONS
};

// (name, default) pairs, indexed by the enum above, ended by a null name.
const char* config_options[] = {
  "cgi_pattern", "**.cgi$|**.pl$|**.php$",
  "cgi_environment", nullptr,
  "put_delete_auth_file", nullptr,
  "cgi_interpreter", nullptr,
  "protect_uri", nullptr,
  "authentication_domain", "orvex.local",
  "ssi_pattern", "**.shtml$|**.shtm$",
  "throttle", nullptr,
  "access_log_file", nullptr,
  "enable_directory_listing", "yes",
  "error_log_file", nullptr,
  "global_auth_file", nullptr,
  "index_files", "index.html,index.htm,index.cgi,index.shtml,index.php,index.lp",
  "enable_keep_alive", "no",
  "access_control_list", nullptr,
  "extra_mime_types", nullptr,
  "listening_ports", "8080",
  "document_root", nullptr,
  "ssl_certificate", nullptr,
  "num_threads", "50",
  "run_as_user", nullptr,
  "url_rewrite_patterns", nullptr,
  "hide_files_patterns", nullptr,
  "request_timeout_ms", "30000",
  // PROPFIND and MKCOL; a server that must never change its files sets "no".
  "enable_dav", "yes",
  // "#exec" in server-side include files runs commands only when "yes".
  "enable_ssi_exec", "no",
  // Longest time from the first byte of a request head to its end; until
  // the head is complete the acceptor waits for it, not a worker. "0" lets
  // a worker wait up to request_timeout_ms instead.
  "request_head_timeout_ms", "5000",
  nullptr, nullptr,
};
static_assert(sizeof(config_options) / sizeof(config_options[0]) == 2 * NUM_OPTIONS + 2,
              "option table and enum disagree");

constexpr int kQueueSize = 20;
// Most connections whose head the acceptor waits for at once; beyond that
// the one nearest its deadline is closed to make room.
constexpr size_t kMaxPendingHeads = 1024;
// Largest unread body the engine discards to keep a connection open; a larger
// one closes the connection instead.
constexpr int64_t kMaxDiscardedBody = 1 << 20;
// How often blocked reads and the acceptor look at the stop flag.
constexpr int kPollSliceMs = 200;

struct Socket {
  int fd = -1;
  struct sockaddr_in lsa {};
  struct sockaddr_in rsa {};
  bool is_ssl = false;
  bool ssl_redirect = false;
  // Bytes of the connection already received, the start of its next head.
  std::string early_bytes;
  // When the head must be complete (monotonic ms); 0: no such bound.
  int64_t head_deadline_ms = 0;
};

// A connection whose next request head has not fully arrived.
struct PendingHead {
  Socket socket;
  // Monotonic ms: until then the first byte, and after it the rest of the
  // head, may take.
  int64_t deadline_ms;
};

int64_t MonotonicMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

struct pl_connection {
  pl_request_info request_info;
  pl_context* ctx = nullptr;
  SSL* ssl = nullptr;
  Socket client;
  time_t birth_time = 0;
  int64_t num_bytes_sent = 0;
  int64_t content_len = 0;
  int64_t consumed_content = 0;
  char* buf = nullptr;
  char* path_info = nullptr;
  int must_close = 0;
  // A client connection reads replies, whose heads never ask for a 100.
  bool is_client = false;
  bool continue_sent = false;
  int buf_size = 0;
  int request_len = 0;
  int data_len = 0;
  int status_code = -1;
  int read_timeout_ms = 30000;
  // request_head_timeout_ms; 0 when heads are read by the worker alone.
  int head_timeout_ms = 0;
  // Set for the first head of a connection the acceptor handed over.
  int64_t head_deadline_ms = 0;
  int send_rate_limit = 0;
  time_t rate_window_start = 0;
  int64_t rate_window_bytes = 0;
};

struct pl_context {
  std::atomic<int> stop_flag{0};
  int wakeup_fds[2] = {-1, -1};
  SSL_CTX* ssl_ctx = nullptr;
  char* config[NUM_OPTIONS] = {};
  pl_callbacks callbacks {};
  void* user_data = nullptr;
  std::vector<Socket> listening_sockets;
  int max_threads = 0;
  int num_free_threads = 0;
  int num_threads = 0;
  pthread_mutex_t mutex;
  pthread_cond_t thread_exit_cond;
  pthread_cond_t not_empty_cond;
  pthread_cond_t not_full_cond;
  bool sync_initialised = false;
  Socket queue[kQueueSize];
  int sq_head = 0;
  int sq_tail = 0;
  pthread_t acceptor {};
  bool acceptor_started = false;
  // Heads the acceptor waits for (its own), and kept-alive connections that
  // workers give back to it (under the mutex).
  std::vector<PendingHead> pending_heads;
  std::vector<PendingHead> returned_heads;
  // Workers that have ended and wait to be joined, so that stopping returns
  // only when no thread of this engine is left.
  std::vector<pthread_t> finished_workers;
  // Context-level messages (start-up, accept, threads) go out through this
  // record; one per engine, so two engines in a process never share it.
  pl_connection log_conn;
  // Key of the nonces this engine issues, so that a client cannot make up
  // one that passes, and an old one cannot be replayed past its expiry.
  unsigned char nonce_key[32] = {};
};

namespace {

void LogError(const pl_connection* conn, const char* fmt, ...)
    __attribute__((format(printf, 2, 3)));

void LogError(const pl_connection* conn, const char* fmt, ...) {
  char buf[8192];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof(buf), fmt, ap);
  va_end(ap);
  const pl_context* ctx = conn->ctx;
  if (ctx->callbacks.on_log_message != nullptr && ctx->callbacks.on_log_message(conn, buf)) {
    return;
  }
  const char* path = ctx->config[ERROR_LOG_FILE];
  if (path == nullptr) return;
  FILE* fp = fopen(path, "a");
  if (fp == nullptr) return;
  flockfile(fp);
  char addr[INET_ADDRSTRLEN] = "";
  if (conn->client.rsa.sin_family == AF_INET) {
    inet_ntop(AF_INET, &conn->client.rsa.sin_addr, addr, sizeof(addr));
  }
  fprintf(fp, "[%010lu] [error] [client %s] ", static_cast<unsigned long>(time(nullptr)), addr);
  if (conn->request_info.method != nullptr) {
    fprintf(fp, "%s %s: ", conn->request_info.method,
            conn->request_info.uri ? conn->request_info.uri : "");
  }
  fprintf(fp, "%s\n", buf);
  fflush(fp);
  funlockfile(fp);
  fclose(fp);
}

bool StopRequested(const pl_context* ctx) {
  return ctx->stop_flag.load(std::memory_order_acquire) != 0;
}

bool IsYes(const char* v) { return v != nullptr && strcasecmp(v, "yes") == 0; }

void CloseSocketGracefully(pl_connection* conn) {
  conn->must_close = 1;
  if (conn->ssl != nullptr) {
    SSL_shutdown(conn->ssl);
    SSL_free(conn->ssl);
    conn->ssl = nullptr;
  }
  if (conn->client.fd >= 0) {
    struct linger l;
    l.l_onoff = 1;
    l.l_linger = 1;
    setsockopt(conn->client.fd, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
    shutdown(conn->client.fd, SHUT_WR);
    fcntl(conn->client.fd, F_SETFL, fcntl(conn->client.fd, F_GETFL) | O_NONBLOCK);
    close(conn->client.fd);
    conn->client.fd = -1;
  }
}

// Reads up to 'len' bytes, waiting until 'deadline_ms' (monotonic) at most and
// looking at the stop flag while waiting. -1 on error, time-out or stop.
int PullWithDeadline(pl_connection* conn, char* buf, int len, int64_t deadline_ms) {
  while (true) {
    if (StopRequested(conn->ctx)) return -1;
    if (conn->ssl == nullptr || SSL_pending(conn->ssl) == 0) {
      int64_t remaining = deadline_ms - MonotonicMs();
      if (remaining <= 0) return -1;
      struct pollfd pfd;
      pfd.fd = conn->client.fd;
      pfd.events = POLLIN;
      int r = poll(&pfd, 1, static_cast<int>(remaining < kPollSliceMs ? remaining : kPollSliceMs));
      if (r < 0 && errno != EINTR) return -1;
      if (r <= 0) continue;
    }
    int n;
    if (conn->ssl != nullptr) {
      n = SSL_read(conn->ssl, buf, len);
      if (n <= 0) {
        int err = SSL_get_error(conn->ssl, n);
        if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) continue;
        return err == SSL_ERROR_ZERO_RETURN ? 0 : -1;
      }
      return n;
    }
    n = static_cast<int>(recv(conn->client.fd, buf, len, 0));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n < 0) LogError(conn, "error reading: %s", strerror(errno));
    return n;
  }
}

int64_t PushAll(pl_connection* conn, const char* buf, int64_t len) {
  int64_t sent = 0;
  while (sent < len) {
    int64_t piece = len - sent;
    if (piece > 0x7fffffff) piece = 0x7fffffff;
    int n;
    if (conn->ssl != nullptr) {
      n = SSL_write(conn->ssl, buf + sent, static_cast<int>(piece));
    } else {
      n = static_cast<int>(send(conn->client.fd, buf + sent, piece, MSG_NOSIGNAL));
      if (n < 0 && errno == EINTR) continue;
    }
    if (n <= 0) break;
    sent += n;
  }
  return sent;
}

// Reads until a head is complete, malformed, the buffer is full or the
// overall deadline of the head passes. Returns the head length when
// positive; 0 when the buffer filled up first; -1 otherwise.
int ReadRequest(pl_connection* conn, int64_t deadline_ms) {
  int request_len = pelloch::HeadLength(conn->buf, conn->data_len);
  int n = 1;
  while (request_len == 0 && conn->data_len < conn->buf_size && !StopRequested(conn->ctx)) {
    n = PullWithDeadline(conn, conn->buf + conn->data_len, conn->buf_size - conn->data_len,
                         deadline_ms);
    if (n <= 0) break;
    conn->data_len += n;
    request_len = pelloch::HeadLength(conn->buf, conn->data_len);
  }
  if (request_len > 0) return request_len;
  if (request_len == 0 && n > 0 && conn->data_len == conn->buf_size) return 0;
  return -1;
}

const char* ConnectionValue(const pl_connection* conn);

bool KeepAliveWanted(const pl_connection* conn) {
  const char* header = pl_get_header(conn, "Connection");
  if (conn->must_close || conn->status_code == 401 ||
      !IsYes(conn->ctx->config[ENABLE_KEEP_ALIVE])) {
    return false;
  }
  if (header != nullptr) return strcasecmp(header, "keep-alive") == 0;
  return conn->request_info.http_version != nullptr &&
         strcmp(conn->request_info.http_version, "1.1") == 0;
}

const char* ConnectionValue(const pl_connection* conn) {
  return KeepAliveWanted(conn) ? "keep-alive" : "close";
}

void SendErrorPage(pl_connection* conn, int status, const char* reason, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));

// Error pages echo parts of the request, so they are plain text that a
// browser must not sniff into HTML.
void SendErrorPage(pl_connection* conn, int status, const char* reason, const char* fmt, ...) {
  conn->status_code = status;
  if (conn->ctx->callbacks.before_error_page != nullptr &&
      conn->ctx->callbacks.before_error_page(conn, status) == 0) {
    return;
  }
  char body[8192];
  int len = 0;
  if (status > 199 && status != 204 && status != 304) {
    len = snprintf(body, sizeof(body), "Error %d: %s\n", status, reason);
    if (len >= static_cast<int>(sizeof(body))) len = sizeof(body) - 1;
    va_list ap;
    va_start(ap, fmt);
    int more = vsnprintf(body + len, sizeof(body) - len, fmt, ap);
    va_end(ap);
    if (more > 0) len += more;
    if (len >= static_cast<int>(sizeof(body))) len = sizeof(body) - 1;
  }
  pl_printf(conn,
            "HTTP/1.1 %d %s\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "X-Content-Type-Options: nosniff\r\nContent-Length: %d\r\nConnection: %s\r\n\r\n",
            status, reason, len, ConnectionValue(conn));
  conn->num_bytes_sent += pl_write(conn, body, len);
}

// ---- files under the document root ----

struct FileInfo {
  bool found = false;
  bool is_directory = false;
  time_t modification_time = 0;
  int64_t size = 0;
  const char* memory = nullptr;
  // Found only as its ".gz" variant, which a client that takes gzip gets.
  bool gzipped = false;
};

void LookupFile(pl_connection* conn, const char* path, FileInfo* info) {
  *info = FileInfo();
  size_t size = 0;
  if (conn->ctx->callbacks.lookup_file != nullptr) {
    const char* mem = conn->ctx->callbacks.lookup_file(conn, path, &size);
    if (mem != nullptr) {
      info->memory = mem;
      info->size = static_cast<int64_t>(size);
      info->found = true;
      return;
    }
  }
  struct stat st;
  if (stat(path, &st) != 0) return;
  info->size = st.st_size;
  info->modification_time = st.st_mtime;
  info->is_directory = S_ISDIR(st.st_mode);
  info->found = st.st_mtime != 0;
}

bool IsHidden(const pl_context* ctx, const char* path) {
  static const char kPasswords[] = "**.htpasswd$";
  const char* p = ctx->config[HIDE_FILES_PATTERNS];
  return pelloch::MatchPattern(kPasswords, sizeof(kPasswords) - 1, path) > 0 ||
         (p != nullptr && pelloch::MatchPattern(p, static_cast<int>(strlen(p)), path) > 0);
}

// A missing path below a CGI script names the script and extra path
// ("/cgi/a.cgi/x/y" runs /cgi/a.cgi with the path info "/x/y"). The longest
// such script wins; its path is cut at the "/" and the path info, "/"
// included, moved one byte on behind it. 'path' has room for that byte.
void FindCgiScript(pl_connection* conn, char* path, FileInfo* info) {
  const char* cgi = conn->ctx->config[CGI_PATTERN];
  if (cgi == nullptr || *cgi == '\0') return;
  size_t len = strlen(path);
  for (size_t i = len > 0 ? len - 1 : 0; i > 0; --i) {
    if (path[i] != '/') continue;
    path[i] = '\0';
    FileInfo script;
    if (pelloch::MatchPattern(cgi, static_cast<int>(strlen(cgi)), path) > 0) {
      LookupFile(conn, path, &script);
    }
    if (script.found && !script.is_directory) {
      memmove(path + i + 2, path + i + 1, len - i);
      path[i + 1] = '/';
      conn->path_info = path + i + 1;
      *info = script;
      return;
    }
    path[i] = '/';
  }
}

// Maps the URI into 'buf' below the document root, or below the prefix of
// the first url_rewrite_patterns pair whose pattern matches it. False when
// the path does not fit.
bool ConvertUriToPath(pl_connection* conn, char* buf, size_t buf_len, FileInfo* info) {
  *info = FileInfo();
  const char* root = conn->ctx->config[DOCUMENT_ROOT];
  const char* uri = conn->request_info.uri;
  // Room is kept for a ".gz" suffix, so the variant is looked up in place.
  const size_t room = buf_len - 3;
  int n = snprintf(buf, room, "%s%s", root ? root : "", uri);
  const char* list = conn->ctx->config[URL_REWRITE_PATTERNS];
  const char* elem;
  int len;
  while (NextListElement(&list, &elem, &len)) {
    const char* eq = static_cast<const char*>(memchr(elem, '=', len));
    // A pair without a target would map the URI onto the file system's root.
    if (eq == nullptr || eq + 1 == elem + len) continue;
    const char* prefix = eq + 1;
    const int prefix_len = static_cast<int>(elem + len - prefix);
    int matched = pelloch::MatchPattern(elem, static_cast<int>(eq - elem), uri);
    // The rest of the URI must start a new name below the target: /a=/srv/a
    // maps /a/x, never /a-b/x onto /srv/a-b/x beside the target.
    const char* rest = uri + (matched > 0 ? matched : 0);
    if (matched > 0 && (*rest == '\0' || *rest == '/' || prefix[prefix_len - 1] == '/')) {
      n = snprintf(buf, room, "%.*s%s", prefix_len, prefix, rest);
      break;
    }
  }
  if (n < 0 || static_cast<size_t>(n) >= room) return false;
  LookupFile(conn, buf, info);
  const char* accept = pl_get_header(conn, "Accept-Encoding");
  if (!info->found && accept != nullptr && strstr(accept, "gzip") != nullptr) {
    memcpy(buf + n, ".gz", 4);
    FileInfo gz;
    LookupFile(conn, buf, &gz);
    // A variant that is hidden itself is not served in place of its name.
    if (gz.found && !gz.is_directory && !IsHidden(conn->ctx, buf)) {
      *info = gz;
      info->gzipped = true;
    }
    buf[n] = '\0';
  }
  if (!info->found && root != nullptr) FindCgiScript(conn, buf, info);
  return true;
}

const char* MimeType(const pl_context* ctx, const char* path, int* type_len) {
  size_t path_len = strlen(path);
  const char* list = ctx->config[EXTRA_MIME_TYPES];
  const char* elem;
  int len;
  while (NextListElement(&list, &elem, &len)) {
    const char* eq = static_cast<const char*>(memchr(elem, '=', len));
    if (eq == nullptr) continue;
    size_t ext_len = eq - elem;
    if (ext_len <= path_len && strncasecmp(path + path_len - ext_len, elem, ext_len) == 0) {
      *type_len = static_cast<int>(elem + len - eq - 1);
      return eq + 1;
    }
  }
  const char* type = pl_get_builtin_mime_type(path);
  *type_len = static_cast<int>(strlen(type));
  return type;
}

void GmtTime(char* buf, size_t len, time_t t) {
  struct tm tm;
  gmtime_r(&t, &tm);
  strftime(buf, len, "%a, %d %b %Y %H:%M:%S GMT", &tm);
}

void SendFile(pl_connection* conn, const char* path, const FileInfo& info) {
  int fd = -1;
  std::string gz_path;
  if (info.gzipped) gz_path = std::string(path) + ".gz";
  const char* data_path = info.gzipped ? gz_path.c_str() : path;
  if (info.memory == nullptr) {
    fd = open(data_path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      SendErrorPage(conn, 500, "Internal Server Error", "Cannot open file");
      return;
    }
  }
  int type_len;
  const char* type = MimeType(conn->ctx, path, &type_len);
  int64_t first = 0;
  int64_t length = info.size;
  int status = 200;
  const char* reason = "OK";
  char range_line[128] = "";
  const char* range = pl_get_header(conn, "Range");
  long r0 = -1, r1 = -1;
  int got = range == nullptr ? 0 : sscanf(range, "bytes=%ld-%ld", &r0, &r1);
  // A range of the last 0 bytes ("bytes=-0", which reads as a first
  // position of 0) selects nothing. Other suffix ranges read as negative
  // and are ignored: the whole file is sent.
  if (got >= 1 && strncmp(range, "bytes=-", 7) == 0) {
    got = r0 == 0 ? -1 : 0;
  }
  if (got == -1 || (got >= 1 && r0 >= 0 && (got == 1 || r1 >= 0))) {
    if (info.gzipped) {
      if (fd >= 0) close(fd);
      SendErrorPage(conn, 501, "Not Implemented", "%s",
                    "range requests in gzipped files are not supported");
      return;
    }
    if (got == -1 || r0 >= info.size || (got == 2 && r1 < r0)) {
      if (fd >= 0) close(fd);
      conn->status_code = 416;
      pl_printf(conn,
                "HTTP/1.1 416 Requested Range Not Satisfiable\r\nContent-Range: bytes */%ld\r\n"
                "Content-Length: 0\r\nConnection: %s\r\n\r\n",
                static_cast<long>(info.size), ConnectionValue(conn));
      return;
    }
    first = r0;
    int64_t last = got == 2 && r1 < info.size - 1 ? r1 : info.size - 1;
    length = last - first + 1;
    status = 206;
    reason = "Partial Content";
    snprintf(range_line, sizeof(range_line), "Content-Range: bytes %ld-%ld/%ld\r\n",
             static_cast<long>(first), static_cast<long>(last), static_cast<long>(info.size));
  }
  char date[64], modified[64];
  GmtTime(date, sizeof(date), time(nullptr));
  GmtTime(modified, sizeof(modified), info.modification_time);
  conn->status_code = status;
  pl_printf(conn,
            "HTTP/1.1 %d %s\r\nDate: %s\r\nLast-Modified: %s\r\nEtag: \"%lx.%ld\"\r\n"
            "Content-Type: %.*s\r\nContent-Length: %ld\r\nConnection: %s\r\n"
            "Accept-Ranges: bytes\r\n%s%s\r\n",
            status, reason, date, modified, static_cast<unsigned long>(info.modification_time),
            static_cast<long>(info.size), type_len, type, static_cast<long>(length),
            ConnectionValue(conn), range_line, info.gzipped ? "Content-Encoding: gzip\r\n" : "");
  if (strcmp(conn->request_info.method, "HEAD") != 0) {
    if (info.memory != nullptr) {
      conn->num_bytes_sent += pl_write(conn, info.memory + first, length);
    } else {
      char chunk[8192];
      int64_t left = length;
      while (left > 0) {
        ssize_t n = pread(fd, chunk, left < static_cast<int64_t>(sizeof(chunk)) ? left : sizeof(chunk),
                          first);
        if (n <= 0) break;
        int w = pl_write(conn, chunk, n);
        conn->num_bytes_sent += w;
        if (w != n) break;
        first += n;
        left -= n;
      }
    }
  }
  if (fd >= 0) close(fd);
}

// True when the request's validators say the client's copy is current.
bool IsNotModified(const pl_connection* conn, const FileInfo& info) {
  char etag[64];
  snprintf(etag, sizeof(etag), "\"%lx.%ld\"", static_cast<unsigned long>(info.modification_time),
           static_cast<long>(info.size));
  const char* inm = pl_get_header(conn, "If-None-Match");
  if (inm != nullptr) return strcasecmp(etag, inm) == 0;
  const char* ims = pl_get_header(conn, "If-Modified-Since");
  if (ims == nullptr) return false;
  int64_t since = pelloch::ParseHttpDate(ims);
  return since != 0 && info.modification_time <= since;
}

// Replaces a directory path by its first index file; false when there is none.
bool SubstituteIndexFile(pl_connection* conn, char* path, size_t path_len, FileInfo* info) {
  size_t n = strlen(path);
  while (n > 0 && path[n - 1] == '/') path[--n] = '\0';
  const char* list = conn->ctx->config[INDEX_FILES];
  const char* elem;
  int len;
  while (NextListElement(&list, &elem, &len)) {
    if (n + 1 + len + 1 > path_len) continue;
    path[n] = '/';
    memcpy(path + n + 1, elem, len);
    path[n + 1 + len] = '\0';
    FileInfo candidate;
    LookupFile(conn, path, &candidate);
    if (candidate.found) {
      *info = candidate;
      return true;
    }
  }
  path[n] = '\0';
  return false;
}

// ---- digest authentication ----

// How long a nonce from a challenge stays usable.
constexpr time_t kNonceLifetimeSeconds = 300;

using pelloch::Md5Hex;

// The clock of nonces; tests replace it to age them.
std::atomic<time_t (*)()> nonce_clock{nullptr};

time_t NonceNow() {
  time_t (*now)() = nonce_clock.load(std::memory_order_acquire);
  return now != nullptr ? now() : time(nullptr);
}

// "<seconds>.<hex HMAC of seconds>": only this engine can make one, and the
// time in it gives its age.
void MakeNonce(const pl_context* ctx, time_t t, char* out, size_t out_len) {
  char stamp[32];
  snprintf(stamp, sizeof(stamp), "%lu", static_cast<unsigned long>(t));
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_len = 0;
  HMAC(EVP_sha256(), ctx->nonce_key, sizeof(ctx->nonce_key),
       reinterpret_cast<const unsigned char*>(stamp), strlen(stamp), mac, &mac_len);
  int n = snprintf(out, out_len, "%s.", stamp);
  for (unsigned int i = 0; i < 16 && n + 2 < static_cast<int>(out_len); ++i, n += 2) {
    snprintf(out + n, out_len - n, "%02x", mac[i]);
  }
}

bool NonceIsValid(const pl_context* ctx, const char* nonce) {
  char* end = nullptr;
  errno = 0;
  unsigned long t = strtoul(nonce, &end, 10);
  if (errno != 0 || end == nonce || *end != '.') return false;
  time_t now = NonceNow();
  if (static_cast<time_t>(t) > now || now - static_cast<time_t>(t) > kNonceLifetimeSeconds) {
    return false;
  }
  char expected[80];
  MakeNonce(ctx, static_cast<time_t>(t), expected, sizeof(expected));
  size_t len = strlen(expected);
  return strlen(nonce) == len && CRYPTO_memcmp(nonce, expected, len) == 0;
}

struct DigestCredentials {
  const char* username = nullptr;
  const char* cnonce = nullptr;
  const char* response = nullptr;
  const char* uri = nullptr;
  const char* qop = nullptr;
  const char* nc = nullptr;
  const char* nonce = nullptr;
};

// Splits the Authorization header's digest parameters into 'buf'. False when
// there are no credentials.
bool ParseAuthorization(const pl_connection* conn, char* buf, size_t buf_len,
                        DigestCredentials* cr) {
  const char* h = pl_get_header(conn, "Authorization");
  if (h == nullptr || strncasecmp(h, "Digest ", 7) != 0) return false;
  snprintf(buf, buf_len, "%s", h + 7);
  char* s = buf;
  for (;;) {
    while (isspace(static_cast<unsigned char>(*s))) ++s;
    char* name = s;
    char* eq = strchr(s, '=');
    if (eq == nullptr || eq == name) break;
    *eq = '\0';
    s = eq + 1;
    while (*s == ' ' || *s == '\t') ++s;
    char* value;
    if (*s == '"') {
      value = ++s;
      char* w = s;
      while (*s != '\0' && *s != '"') {
        if (*s == '\\' && s[1] == '"') ++s;
        *w++ = *s++;
      }
      bool closed = *s == '"';
      if (closed) ++s;
      *w = '\0';
      if (closed && *s == ',') ++s;
    } else {
      value = s;
      s += strcspn(s, ", \t");
      if (*s != '\0') *s++ = '\0';
    }
    if (strcmp(name, "username") == 0) cr->username = value;
    else if (strcmp(name, "cnonce") == 0) cr->cnonce = value;
    else if (strcmp(name, "response") == 0) cr->response = value;
    else if (strcmp(name, "uri") == 0) cr->uri = value;
    else if (strcmp(name, "qop") == 0) cr->qop = value;
    else if (strcmp(name, "nc") == 0) cr->nc = value;
    else if (strcmp(name, "nonce") == 0) cr->nonce = value;
    if (*s == '\0') break;
  }
  return cr->username != nullptr;
}

// The digest 'uri' names the request's resource when it decodes and
// normalises, without its query, to the request's URI.
bool DigestUriMatches(const pl_connection* conn, const char* uri) {
  char buf[kMaxRequestSize];
  int len = static_cast<int>(strcspn(uri, "?"));
  if (len >= static_cast<int>(sizeof(buf))) return false;
  if (pl_url_decode(uri, len, buf, sizeof(buf), 0) < 0) return false;
  pelloch::NormalizeUri(buf);
  return strcmp(buf, conn->request_info.uri) == 0;
}

// Checks the request's credentials against an open passwords file and, on
// success only, records the user.
bool CheckDigest(pl_connection* conn, FILE* fp) {
  char buf[8192];
  DigestCredentials cr;
  if (!ParseAuthorization(conn, buf, sizeof(buf), &cr)) return false;
  if (cr.nonce == nullptr || cr.nc == nullptr || cr.cnonce == nullptr || cr.qop == nullptr ||
      cr.response == nullptr || cr.uri == nullptr || strlen(cr.response) != 32) {
    return false;
  }
  const pl_context* ctx = conn->ctx;
  if (!NonceIsValid(ctx, cr.nonce) || !DigestUriMatches(conn, cr.uri)) return false;
  const char* realm = ctx->config[AUTHENTICATION_DOMAIN];
  char line[256];
  while (fgets(line, sizeof(line), fp) != nullptr) {
    char* c1 = strchr(line, ':');
    if (c1 == nullptr) continue;
    char* c2 = strchr(c1 + 1, ':');
    if (c2 == nullptr) continue;
    *c1 = *c2 = '\0';
    char* ha1 = c2 + 1;
    ha1[strcspn(ha1, "\r\n")] = '\0';
    if (strcmp(line, cr.username) != 0 || strcmp(c1 + 1, realm) != 0) continue;
    char ha2[33], expected[33], given[33];
    Md5Hex(ha2, {conn->request_info.method, ":", cr.uri});
    Md5Hex(expected, {ha1, ":", cr.nonce, ":", cr.nc, ":", cr.cnonce, ":", cr.qop, ":", ha2});
    for (int i = 0; i < 33; ++i) given[i] = static_cast<char>(tolower(cr.response[i]));
    explicit_bzero(line, sizeof(line));
    if (CRYPTO_memcmp(given, expected, 32) != 0) return false;
    free(conn->request_info.remote_user);
    conn->request_info.remote_user = strdup(cr.username);
    return true;
  }
  return false;
}

// Opens a passwords file, through the host's lookup_file when it supplies it.
FILE* OpenPasswordsFile(pl_connection* conn, const char* path) {
  size_t size = 0;
  if (conn->ctx->callbacks.lookup_file != nullptr) {
    const char* mem = conn->ctx->callbacks.lookup_file(conn, path, &size);
    if (mem != nullptr) return fmemopen(const_cast<char*>(mem), size, "r");
  }
  return fopen(path, "re");
}

// True when the request may go on; 'path' is its mapped file path.
bool CheckAuthorization(pl_connection* conn, const char* path, const FileInfo& info) {
  const pl_context* ctx = conn->ctx;
  FILE* fp = nullptr;
  bool applies = false;
  const char* list = ctx->config[PROTECT_URI];
  const char* elem;
  int len;
  while (NextListElement(&list, &elem, &len)) {
    const char* eq = static_cast<const char*>(memchr(elem, '=', len));
    if (eq == nullptr) continue;
    size_t prefix_len = eq - elem;
    if (strncmp(conn->request_info.uri, elem, prefix_len) != 0) continue;
    std::string file(eq + 1, elem + len);
    applies = true;
    fp = OpenPasswordsFile(conn, file.c_str());
    if (fp == nullptr) {
      LogError(conn, "%s: cannot open %s: %s", "check_authorization", file.c_str(),
               strerror(errno));
      return false;
    }
    break;
  }
  if (!applies && ctx->config[GLOBAL_AUTH_FILE] != nullptr) {
    fp = OpenPasswordsFile(conn, ctx->config[GLOBAL_AUTH_FILE]);
    if (fp == nullptr) {
      LogError(conn, "fopen(%s): %s", ctx->config[GLOBAL_AUTH_FILE], strerror(errno));
      return false;
    }
  } else if (!applies) {
    // Per-directory files exist only below a document root.
    if (path == nullptr) return true;
    std::string dir(path);
    if (!info.is_directory) {
      size_t slash = dir.rfind('/');
      dir = slash == std::string::npos ? "" : dir.substr(0, slash);
    }
    fp = OpenPasswordsFile(conn, (dir + "/.htpasswd").c_str());
    if (fp == nullptr) return true;
  }
  bool ok = CheckDigest(conn, fp);
  fclose(fp);
  return ok;
}

bool AuthorizeMkcol(pl_connection* conn) {
  const char* file = conn->ctx->config[PUT_DELETE_AUTH_FILE];
  if (file == nullptr) return false;
  FILE* fp = OpenPasswordsFile(conn, file);
  if (fp == nullptr) return false;
  bool ok = CheckDigest(conn, fp);
  fclose(fp);
  return ok;
}

void SendDigestChallenge(pl_connection* conn) {
  char nonce[80];
  MakeNonce(conn->ctx, NonceNow(), nonce, sizeof(nonce));
  conn->status_code = 401;
  conn->must_close = 1;
  pl_printf(conn,
            "HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n"
            "WWW-Authenticate: Digest qop=\"auth\", realm=\"%s\", nonce=\"%s\"\r\n\r\n",
            conn->ctx->config[AUTHENTICATION_DOMAIN], nonce);
}

// ---- directory listings ----

// Text made safe for HTML element content and quoted attribute values.
std::string HtmlEscape(const char* s) {
  std::string out;
  for (; *s != '\0'; ++s) {
    switch (*s) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += *s;
    }
  }
  return out;
}

// A file name as one path segment of a URL.
std::string UrlEncodeName(const char* s) {
  std::vector<char> out(3 * strlen(s) + 1);
  pl_url_encode(s, out.data(), out.size());
  return out.data();
}

struct DirEntry {
  std::string name;
  FileInfo info;
};

// The entries of a directory other than ".", ".." and hidden names. False
// when it cannot be read.
bool ReadDirectory(pl_connection* conn, const char* dir, std::vector<DirEntry>* entries) {
  DIR* d = opendir(dir);
  if (d == nullptr) return false;
  while (struct dirent* de = readdir(d)) {
    if (strcmp(de->d_name, ".") == 0 || strcmp(de->d_name, "..") == 0 ||
        IsHidden(conn->ctx, de->d_name)) {
      continue;
    }
    DirEntry e;
    e.name = de->d_name;
    std::string path = std::string(dir) + "/" + e.name;
    LookupFile(conn, path.c_str(), &e.info);
    entries->push_back(std::move(e));
  }
  closedir(d);
  return true;
}

void SendDirectoryListing(pl_connection* conn, const char* dir) {
  std::vector<DirEntry> entries;
  if (!ReadDirectory(conn, dir, &entries)) {
    SendErrorPage(conn, 500, "Cannot open directory", "Error: opendir(%s): %s", dir,
                  strerror(errno));
    return;
  }

  const char* q = conn->request_info.query_string;
  char key = q != nullptr && q[0] != '\0' ? q[0] : 'n';
  bool descending = q != nullptr && q[0] != '\0' && q[1] == 'd';
  std::stable_sort(entries.begin(), entries.end(), [&](const DirEntry& a, const DirEntry& b) {
    if (a.info.is_directory != b.info.is_directory) return a.info.is_directory;
    int c = 0;
    if (key == 'n') {
      c = strcmp(a.name.c_str(), b.name.c_str());
    } else if (key == 'd') {
      c = (a.info.modification_time > b.info.modification_time) -
          (a.info.modification_time < b.info.modification_time);
    } else if (key == 's') {
      c = (a.info.size > b.info.size) - (a.info.size < b.info.size);
    }
    return descending ? c > 0 : c < 0;
  });

  conn->must_close = 1;
  conn->status_code = 200;
  pl_printf(conn, "%s",
            "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/html; charset=utf-8\r\n\r\n");
  // The URI and the names come from the client and the disk: escaped, so a
  // crafted file name cannot put markup into the page.
  const std::string uri = HtmlEscape(conn->request_info.uri);
  const char dir_char = descending ? 'a' : 'd';
  std::string page =
      "<html><head><title>Index of " + uri +
      "</title><style>th {text-align: left;}</style></head><body><h1>Index of " + uri +
      "</h1><pre><table cellpadding=\"0\"><tr><th><a href=\"?n" + dir_char +
      "\">Name</a></th><th><a href=\"?d" + dir_char + "\">Modified</a></th><th><a href=\"?s" +
      dir_char + "\">Size</a></th></tr><tr><td colspan=\"3\"><hr></td></tr>";
  page += "<tr><td><a href=\"" + uri +
          "..\">Parent directory</a></td><td>&nbsp;-</td><td>&nbsp;&nbsp;-</td></tr>\n";
  for (const DirEntry& e : entries) {
    char mod[64];
    struct tm tm;
    localtime_r(&e.info.modification_time, &tm);
    strftime(mod, sizeof(mod), "%d-%b-%Y %H:%M", &tm);
    char size[64];
    double sz = static_cast<double>(e.info.size);
    if (e.info.is_directory) {
      snprintf(size, sizeof(size), "%s", "[DIRECTORY]");
    } else if (e.info.size < 1024) {
      snprintf(size, sizeof(size), "%d", static_cast<int>(e.info.size));
    } else if (e.info.size < 0x100000) {
      snprintf(size, sizeof(size), "%.1fk", sz / 1024.0);
    } else if (e.info.size < 0x40000000) {
      snprintf(size, sizeof(size), "%.1fM", sz / 1048576.0);
    } else {
      snprintf(size, sizeof(size), "%.1fG", sz / 1073741824.0);
    }
    const char* slash = e.info.is_directory ? "/" : "";
    page += "<tr><td><a href=\"" + uri + HtmlEscape(UrlEncodeName(e.name.c_str()).c_str()) +
            slash + "\">" + HtmlEscape(e.name.c_str()) + slash + "</a></td><td>&nbsp;" + mod +
            "</td><td>&nbsp;&nbsp;" + size + "</td></tr>\n";
  }
  page += "</table></body></html>";
  conn->num_bytes_sent += pl_write(conn, page.data(), page.size());
}

// One resource's properties; 'href' is already escaped.
void AppendDavProperties(std::string* out, const std::string& href, const FileInfo& info) {
  char date[64];
  GmtTime(date, sizeof(date), info.modification_time);
  char size[32];
  snprintf(size, sizeof(size), "%ld", static_cast<long>(info.size));
  *out += "<d:response><d:href>" + href + "</d:href><d:propstat><d:prop><d:resourcetype>" +
          (info.is_directory ? "<d:collection/>" : "") +
          "</d:resourcetype><d:getcontentlength>" + size +
          "</d:getcontentlength><d:getlastmodified>" + date +
          "</d:getlastmodified></d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat>"
          "</d:response>\n";
}

void SendPropfind(pl_connection* conn, const char* path, const FileInfo& info) {
  conn->must_close = 1;
  conn->status_code = 207;
  pl_printf(conn, "%s",
            "HTTP/1.1 207 Multi-Status\r\nConnection: close\r\n"
            "Content-Type: text/xml; charset=utf-8\r\n\r\n");
  // References are escaped: a crafted name must not change the document.
  std::string uri = conn->request_info.uri;
  std::string body = "<?xml version=\"1.0\" encoding=\"utf-8\"?><d:multistatus xmlns:d='DAV:'>\n";
  AppendDavProperties(&body, HtmlEscape(uri.c_str()), info);
  const char* depth = pl_get_header(conn, "Depth");
  std::vector<DirEntry> entries;
  if (info.is_directory && IsYes(conn->ctx->config[ENABLE_DIRECTORY_LISTING]) &&
      (depth == nullptr || strcmp(depth, "0") != 0) && ReadDirectory(conn, path, &entries)) {
    if (uri.back() != '/') uri += '/';
    for (const DirEntry& e : entries) {
      AppendDavProperties(&body, HtmlEscape((uri + UrlEncodeName(e.name.c_str())).c_str()),
                          e.info);
    }
  }
  body += "</d:multistatus>\n";
  conn->num_bytes_sent += pl_write(conn, body.data(), body.size());
}

// MKCOL, once authorised: creates the directory 'path' (null when the path
// did not fit).
void MakeCollection(pl_connection* conn, const char* path, const FileInfo& info) {
  if (path == nullptr) {
    SendErrorPage(conn, 414, "Request-URI Too Large", "%s", "mkcol: path too long");
    return;
  }
  if (info.found) {
    SendErrorPage(conn, 405, "Method Not Allowed", "mkcol(%s): %s", conn->request_info.uri,
                  strerror(EEXIST));
    return;
  }
  // A body is announced by its head; bytes after the head may just as well
  // be the next pipelined request.
  if (conn->content_len != 0) {
    SendErrorPage(conn, 415, "Unsupported media type", "mkcol(%s): %s", conn->request_info.uri,
                  "a request body is not supported");
    return;
  }
  // A hidden name (a passwords file above all) is never made, so that it
  // cannot shadow or disable the directory's protection.
  if (IsHidden(conn->ctx, path)) {
    SendErrorPage(conn, 403, "Forbidden", "mkcol(%s): %s", conn->request_info.uri,
                  strerror(EACCES));
    return;
  }
  if (mkdir(path, 0755) == 0) {
    conn->status_code = 201;
    pl_printf(conn, "HTTP/1.1 201 Created\r\nContent-Length: 0\r\nConnection: %s\r\n\r\n",
              ConnectionValue(conn));
    return;
  }
  const int err = errno;
  // Replies name the URI, not the server's file-system path.
  const char* uri = conn->request_info.uri;
  if (err == EEXIST) {
    SendErrorPage(conn, 405, "Method Not Allowed", "mkcol(%s): %s", uri, strerror(err));
  } else if (err == EACCES || err == EPERM || err == EROFS) {
    SendErrorPage(conn, 403, "Forbidden", "mkcol(%s): %s", uri, strerror(err));
  } else if (err == ENOENT || err == ENOTDIR) {
    SendErrorPage(conn, 409, "Conflict", "mkcol(%s): %s", uri, strerror(err));
  } else {
    SendErrorPage(conn, 500, "Internal Server Error", "mkcol(%s): %s", uri, strerror(err));
  }
}

// Include processing's view of a connection.
class ConnectionSsiHost : public pelloch::SsiHost {
 public:
  explicit ConnectionSsiHost(pl_connection* conn) : conn_(conn) {}
  bool Open(const char* path, pelloch::SsiSource* source) override {
    FileInfo info;
    LookupFile(conn_, path, &info);
    if (info.memory != nullptr) {
      source->memory = info.memory;
      source->size = static_cast<size_t>(info.size);
      return true;
    }
    source->fd = open(path, O_RDONLY | O_CLOEXEC);
    return source->fd >= 0;
  }
  int64_t Send(const char* data, size_t len) override {
    int n = pl_write(conn_, data, len);
    if (n > 0) conn_->num_bytes_sent += n;
    return n;
  }
  void Log(const char* message) override { LogError(conn_, "%s", message); }
  bool IsHidden(const char* path) override { return ::IsHidden(conn_->ctx, path); }

 private:
  pl_connection* conn_;
};

void SendSsi(pl_connection* conn, const char* path, const FileInfo& info) {
  ConnectionSsiHost host(conn);
  pelloch::SsiSource source;
  if (info.gzipped || !host.Open(path, &source)) {
    SendErrorPage(conn, 500, "Internal Server Error", "fopen(%s): %s", conn->request_info.uri,
                  strerror(info.gzipped ? ENOENT : errno));
    return;
  }
  conn->must_close = 1;
  conn->status_code = 200;
  pl_printf(conn, "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nConnection: %s\r\n\r\n",
            ConnectionValue(conn));
  pelloch::SsiOptions options;
  options.document_root = conn->ctx->config[DOCUMENT_ROOT];
  options.ssi_pattern = conn->ctx->config[SSI_PATTERN];
  options.allow_exec = IsYes(conn->ctx->config[ENABLE_SSI_EXEC]);
  options.exec_timeout_ms = conn->read_timeout_ms;
  options.stop = &conn->ctx->stop_flag;
  pelloch::SendSsiFile(&host, options, path, source, 0);
}

void RedirectToTls(pl_connection* conn) {
  const Socket* tls = nullptr;
  for (const Socket& s : conn->ctx->listening_sockets) {
    if (s.is_ssl) {
      tls = &s;
      break;
    }
  }
  char host[1025] = "";
  const char* h = pl_get_header(conn, "Host");
  if (h != nullptr) {
    size_t n = strcspn(h, ":");
    if (n > sizeof(host) - 1) n = sizeof(host) - 1;
    memcpy(host, h, n);
    host[n] = '\0';
  }
  if (host[0] == '\0') inet_ntop(AF_INET, &conn->client.lsa.sin_addr, host, sizeof(host));
  conn->status_code = 302;
  pl_printf(conn, "HTTP/1.1 302 Found\r\nLocation: https://%s:%d%s\r\nContent-Length: 0\r\n\r\n",
            host, ntohs(tls->lsa.sin_port), conn->request_info.uri);
}

void HandleRequest(pl_connection* conn) {
  pl_request_info* ri = &conn->request_info;
  char* q = strchr(ri->uri, '?');
  if (q != nullptr) {
    *q = '\0';
    ri->query_string = q + 1;
  }
  int uri_len = static_cast<int>(strlen(ri->uri));
  pl_url_decode(ri->uri, uri_len, ri->uri, uri_len + 1, 0);
  pelloch::NormalizeUri(ri->uri);

  char path[4096];
  FileInfo info;
  bool fits = ConvertUriToPath(conn, path, sizeof(path), &info);
  conn->send_rate_limit = pelloch::ThrottleRate(
      conn->ctx->config[THROTTLE], static_cast<uint32_t>(ri->remote_address), ri->uri);

  if (conn->client.ssl_redirect && !conn->ssl) {
    for (const Socket& s : conn->ctx->listening_sockets) {
      if (s.is_ssl) {
        RedirectToTls(conn);
        return;
      }
    }
  }
  bool authorised = strcmp(ri->method, "MKCOL") == 0 ? AuthorizeMkcol(conn)
                                                     : CheckAuthorization(
                                                           conn,
                                                           fits && conn->ctx->config[DOCUMENT_ROOT]
                                                               ? path
                                                               : nullptr,
                                                           info);
  if (!authorised) {
    SendDigestChallenge(conn);
    return;
  }
  if (conn->ctx->callbacks.begin_request != nullptr && conn->ctx->callbacks.begin_request(conn)) {
    return;
  }
  const pl_context* ctx = conn->ctx;
  if (ctx->config[DOCUMENT_ROOT] == nullptr) {
    SendErrorPage(conn, 404, "Not Found", "%s", "Not Found");
    return;
  }
  if (strcmp(ri->method, "PROPFIND") == 0 || strcmp(ri->method, "MKCOL") == 0) {
    if (!IsYes(ctx->config[ENABLE_DAV])) {
      SendErrorPage(conn, 405, "Method Not Allowed", "%s", "Method not allowed");
    } else if (strcmp(ri->method, "PROPFIND") == 0) {
      if (!fits || !info.found || IsHidden(ctx, path)) {
        SendErrorPage(conn, 404, "Not Found", "%s", "File not found");
      } else {
        SendPropfind(conn, path, info);
      }
    } else {
      MakeCollection(conn, fits ? path : nullptr, info);
    }
    return;
  }
  if (!fits || !info.found || IsHidden(ctx, path)) {
    SendErrorPage(conn, 404, "Not Found", "%s", "File not found");
    return;
  }
  if (info.is_directory && ri->uri[strlen(ri->uri) - 1] != '/') {
    conn->status_code = 301;
    pl_printf(conn, "HTTP/1.1 301 Moved Permanently\r\nLocation: %s/\r\nContent-Length: 0\r\n\r\n",
              ri->uri);
    return;
  }
  if (info.is_directory && !SubstituteIndexFile(conn, path, sizeof(path), &info)) {
    if (IsYes(ctx->config[ENABLE_DIRECTORY_LISTING])) {
      SendDirectoryListing(conn, path);
    } else {
      SendErrorPage(conn, 403, "Directory Listing Denied", "%s", "Directory listing denied");
    }
    return;
  }
  const char* cgi = ctx->config[CGI_PATTERN];
  if (cgi != nullptr && pelloch::MatchPattern(cgi, static_cast<int>(strlen(cgi)), path) > 0) {
    pelloch::RunCgi(conn, path);
    return;
  }
  const char* ssi = ctx->config[SSI_PATTERN];
  if (ssi != nullptr && pelloch::MatchPattern(ssi, static_cast<int>(strlen(ssi)), path) > 0) {
    SendSsi(conn, path, info);
    return;
  }
  if (IsNotModified(conn, info)) {
    SendErrorPage(conn, 304, "Not Modified", "%s", "");
    return;
  }
  SendFile(conn, path, info);
}

void LogAccess(const pl_connection* conn) {
  const char* path = conn->ctx->config[ACCESS_LOG_FILE];
  if (path == nullptr) return;
  FILE* fp = fopen(path, "a");
  if (fp == nullptr) return;
  const pl_request_info* ri = &conn->request_info;
  char addr[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &conn->client.rsa.sin_addr, addr, sizeof(addr));
  char date[64];
  struct tm tm;
  localtime_r(&conn->birth_time, &tm);
  strftime(date, sizeof(date), "%d/%b/%Y:%H:%M:%S %z", &tm);
  flockfile(fp);
  fprintf(fp, "%s - %s [%s] \"%s %s HTTP/%s\" %d %ld", addr,
          ri->remote_user ? ri->remote_user : "-", date, ri->method ? ri->method : "-",
          ri->uri ? ri->uri : "-", ri->http_version ? ri->http_version : "-",
          conn->status_code, static_cast<long>(conn->num_bytes_sent));
  for (const char* h : {"Referer", "User-Agent"}) {
    const char* v = pl_get_header(conn, h);
    if (v != nullptr) {
      fprintf(fp, " \"%s\"", v);
    } else {
      fputs(" -", fp);
    }
  }
  fputc('\n', fp);
  fflush(fp);
  funlockfile(fp);
  fclose(fp);
}

void ResetRequest(pl_connection* conn) {
  void* user_data = conn->request_info.user_data;
  long remote_address = conn->request_info.remote_address;
  int remote_port = conn->request_info.remote_port;
  int is_ssl = conn->request_info.is_ssl;
  memset(&conn->request_info, 0, sizeof(conn->request_info));
  conn->request_info.user_data = user_data;
  conn->request_info.remote_address = remote_address;
  conn->request_info.remote_port = remote_port;
  conn->request_info.is_ssl = is_ssl;
  conn->path_info = nullptr;
  conn->consumed_content = 0;
  conn->num_bytes_sent = 0;
  conn->content_len = 0;
  conn->status_code = -1;
  conn->must_close = 0;
  conn->continue_sent = false;
  conn->request_len = 0;
  conn->send_rate_limit = 0;
}

// Reads and parses one head. False with 'err' and '*status' (500 unless
// the head's header lines are at fault) set on failure.
bool GetRequest(pl_connection* conn, char* err, size_t err_len, int* status) {
  ResetRequest(conn);
  *status = 500;
  int64_t deadline = MonotonicMs() + conn->read_timeout_ms;
  if (conn->head_deadline_ms > 0 && conn->head_deadline_ms < deadline) {
    deadline = conn->head_deadline_ms;
  }
  conn->head_deadline_ms = 0;
  conn->request_len = ReadRequest(conn, deadline);
  if (conn->request_len == 0 && conn->data_len == conn->buf_size) {
    snprintf(err, err_len, "%s", "Request Too Large");
    return false;
  }
  if (conn->request_len <= 0) {
    snprintf(err, err_len, "%s", "Client closed connection");
    return false;
  }
  int parsed = pelloch::ParseHead(conn->buf, conn->request_len, &conn->request_info);
  if (parsed == pelloch::kMalformedHeader) {
    *status = 400;
    snprintf(err, err_len, "%s", "Malformed header line");
    return false;
  }
  if (parsed == pelloch::kTooManyHeaders) {
    *status = 431;
    snprintf(err, err_len, "More than %d header lines", pelloch::kMaxHeaders);
    return false;
  }
  if (parsed != 0) {
    snprintf(err, err_len, "Bad request: [%.*s]", conn->data_len, conn->buf);
    return false;
  }
  const pl_request_info* ri = &conn->request_info;
  // A body is only as long as Content-Length says. Transfer codings are not
  // decoded here, so such a body has no known end and the connection closes
  // after the reply rather than reading it as a next request.
  const char* cl = nullptr;
  for (int i = 0; i < ri->header_count; ++i) {
    if (strcasecmp(ri->headers[i].name, "Content-Length") == 0) {
      if (cl != nullptr && strcmp(cl, ri->headers[i].value) != 0) {
        snprintf(err, err_len, "%s", "Conflicting Content-Length headers");
        return false;
      }
      cl = ri->headers[i].value;
    }
  }
  if (pl_get_header(conn, "Transfer-Encoding") != nullptr) {
    conn->content_len = -1;
  } else if (cl != nullptr) {
    if (!pelloch::ParseContentLength(cl, &conn->content_len)) {
      snprintf(err, err_len, "Bad Content-Length: [%.40s]", cl);
      return false;
    }
  } else if (strcasecmp(ri->method, "POST") == 0 || strcasecmp(ri->method, "PUT") == 0) {
    conn->content_len = -1;
  } else {
    conn->content_len = 0;
  }
  conn->birth_time = time(nullptr);
  return true;
}

// Drops the finished request from the buffer, and any body bytes the handler
// left unread from the socket, so they are never parsed as a request. False
// when the connection must close instead.
bool DiscardRequest(pl_connection* conn, bool keep_open) {
  if (conn->request_len <= 0 || conn->content_len < 0) {
    conn->data_len = 0;
    return false;
  }
  int64_t in_buffer = conn->data_len - conn->request_len;
  int64_t left_on_socket;
  if (conn->consumed_content > in_buffer) {
    left_on_socket = conn->content_len - conn->consumed_content;
    conn->data_len = 0;
  } else if (conn->content_len <= in_buffer) {
    int drop = conn->request_len + static_cast<int>(conn->content_len);
    memmove(conn->buf, conn->buf + drop, conn->data_len - drop);
    conn->data_len -= drop;
    left_on_socket = 0;
  } else {
    left_on_socket = conn->content_len - in_buffer;
    conn->data_len = 0;
  }
  if (!keep_open) return false;
  if (left_on_socket > kMaxDiscardedBody) return false;
  int64_t deadline = MonotonicMs() + conn->read_timeout_ms;
  char sink[4096];
  while (left_on_socket > 0) {
    int want = left_on_socket < static_cast<int64_t>(sizeof(sink)) ? left_on_socket : sizeof(sink);
    int n = PullWithDeadline(conn, sink, want, deadline);
    if (n <= 0) return false;
    left_on_socket -= n;
  }
  return true;
}

// Hands a kept-alive connection whose next head has not fully arrived back
// to the acceptor, which waits for it instead of this worker. False when
// this worker reads the head itself.
bool ReturnToAcceptor(pl_connection* conn) {
  pl_context* ctx = conn->ctx;
  if (conn->head_timeout_ms <= 0 || conn->ssl != nullptr || ctx->wakeup_fds[1] < 0 ||
      pelloch::HeadLength(conn->buf, conn->data_len) != 0) {
    return false;
  }
  PendingHead pending;
  pending.socket = conn->client;
  pending.socket.early_bytes.assign(conn->buf, conn->data_len);
  int64_t now = MonotonicMs();
  pending.deadline_ms = now + (conn->data_len > 0 ? conn->head_timeout_ms : conn->read_timeout_ms);
  pthread_mutex_lock(&ctx->mutex);
  bool taken = !StopRequested(ctx);
  if (taken) ctx->returned_heads.push_back(std::move(pending));
  pthread_mutex_unlock(&ctx->mutex);
  if (!taken) return false;
  char one = 1;
  while (write(ctx->wakeup_fds[1], &one, 1) < 0 && errno == EINTR) {
  }
  conn->client.fd = -1;
  conn->data_len = 0;
  return true;
}

// Serves the connection's requests. True when the connection went back to
// the acceptor to wait for its next head; it is not to be closed then.
bool ProcessNewConnection(pl_connection* conn) {
  const bool keep_alive_enabled =
      conn->ctx->config[ENABLE_KEEP_ALIVE] != nullptr &&
      strcmp(conn->ctx->config[ENABLE_KEEP_ALIVE], "yes") == 0;
  bool keep_open;
  do {
    char err[100] = "";
    int error_status;
    bool ok = GetRequest(conn, err, sizeof(err), &error_status);
    if (!ok) {
      conn->must_close = 1;
      if (error_status == 400) {
        SendErrorPage(conn, 400, "Bad Request", "%s", err);
      } else if (error_status == 431) {
        SendErrorPage(conn, 431, "Request Header Fields Too Large", "%s", err);
      } else {
        SendErrorPage(conn, 500, "Server Error", "%s", err);
      }
    } else if (conn->request_info.uri[0] != '/' && strcmp(conn->request_info.uri, "*") != 0) {
      snprintf(err, sizeof(err), "Invalid URI: [%s]", conn->request_info.uri);
      SendErrorPage(conn, 400, "Bad Request", "%s", err);
      ok = false;
    }
    if (ok &&
        strcmp(conn->request_info.http_version, "1.0") != 0 &&
        strcmp(conn->request_info.http_version, "1.1") != 0) {
      snprintf(err, sizeof(err), "Bad HTTP version: [%s]", conn->request_info.http_version);
      SendErrorPage(conn, 505, "Bad HTTP version", "%s", err);
      ok = false;
    }
    if (ok) {
      HandleRequest(conn);
      if (conn->ctx->callbacks.request_done != nullptr) {
        conn->ctx->callbacks.request_done(conn, conn->status_code);
      }
      LogAccess(conn);
    }
    free(conn->request_info.remote_user);
    conn->request_info.remote_user = nullptr;
    keep_open = !StopRequested(conn->ctx) && keep_alive_enabled && conn->content_len >= 0 &&
                KeepAliveWanted(conn);
    keep_open = DiscardRequest(conn, keep_open) && keep_open;
    if (keep_open && ReturnToAcceptor(conn)) return true;
  } while (keep_open);
  return false;
}

bool ConsumeSocket(pl_context* ctx, Socket* sp) {
  pthread_mutex_lock(&ctx->mutex);
  while (ctx->sq_head == ctx->sq_tail && !StopRequested(ctx)) {
    struct timespec ts;
    if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) {
      fprintf(stderr, "Unable to get CLOCK_MONOTONIC: %s\n", strerror(errno));
      abort();
    }
    ts.tv_sec += 3;
    ctx->num_free_threads++;
    int rc = pthread_cond_timedwait(&ctx->not_empty_cond, &ctx->mutex, &ts);
    ctx->num_free_threads--;
    if (rc == ETIMEDOUT && ctx->sq_head == ctx->sq_tail) {
      pthread_mutex_unlock(&ctx->mutex);
      return false;
    }
  }
  bool got = false;
  if (ctx->sq_head > ctx->sq_tail) {
    *sp = std::move(ctx->queue[ctx->sq_tail % kQueueSize]);
    ctx->sq_tail++;
    while (ctx->sq_tail > kQueueSize) {
      ctx->sq_tail -= kQueueSize;
      ctx->sq_head -= kQueueSize;
    }
    got = true;
  }
  pthread_cond_signal(&ctx->not_full_cond);
  pthread_mutex_unlock(&ctx->mutex);
  if (got && StopRequested(ctx)) {
    close(sp->fd);
    return false;
  }
  return got;
}

void* WorkerThread(void* arg) {
  pl_context* ctx = static_cast<pl_context*>(arg);
  pl_connection* conn = new (std::nothrow) pl_connection();
  char* buf = conn == nullptr ? nullptr : new (std::nothrow) char[kMaxRequestSize + 1];
  if (conn == nullptr || buf == nullptr) {
    LogError(&ctx->log_conn, "%s", "Cannot create new connection struct, OOM");
  } else {
    conn->buf = buf;
    conn->buf_size = kMaxRequestSize;
    conn->ctx = ctx;
    conn->request_info.user_data = ctx->user_data;
    conn->read_timeout_ms = atoi(ctx->config[REQUEST_TIMEOUT_MS]);
    if (conn->read_timeout_ms <= 0) conn->read_timeout_ms = 30000;
    conn->head_timeout_ms = std::max(atoi(ctx->config[REQUEST_HEAD_TIMEOUT_MS]), 0);
    Socket s;
    while (ConsumeSocket(ctx, &s)) {
      conn->birth_time = time(nullptr);
      conn->client = s;
      // What the acceptor received of the first head; never more than the
      // buffer holds.
      conn->data_len = static_cast<int>(
          std::min<size_t>(s.early_bytes.size(), static_cast<size_t>(conn->buf_size)));
      memcpy(conn->buf, s.early_bytes.data(), conn->data_len);
      conn->client.early_bytes.clear();
      conn->client.early_bytes.shrink_to_fit();
      conn->head_deadline_ms = s.head_deadline_ms;
      conn->request_info.remote_port = ntohs(s.rsa.sin_port);
      conn->request_info.remote_address = ntohl(s.rsa.sin_addr.s_addr);
      conn->request_info.is_ssl = s.is_ssl;
      bool serve = true;
      if (s.is_ssl) {
        conn->ssl = SSL_new(ctx->ssl_ctx);
        serve = conn->ssl != nullptr && SSL_set_fd(conn->ssl, s.fd) == 1 &&
                SSL_accept(conn->ssl) == 1;
      }
      if (serve && ProcessNewConnection(conn)) continue;
      CloseSocketGracefully(conn);
    }
  }
  delete[] buf;
  delete conn;
  pthread_mutex_lock(&ctx->mutex);
  ctx->num_threads--;
  if (ctx->num_threads < 0) abort();
  ctx->finished_workers.push_back(pthread_self());
  pthread_cond_signal(&ctx->thread_exit_cond);
  pthread_mutex_unlock(&ctx->mutex);
  return nullptr;
}

// Joins the workers that have ended. Called by the acceptor only.
void JoinFinishedWorkers(pl_context* ctx) {
  std::vector<pthread_t> done;
  pthread_mutex_lock(&ctx->mutex);
  done.swap(ctx->finished_workers);
  pthread_mutex_unlock(&ctx->mutex);
  for (pthread_t t : done) pthread_join(t, nullptr);
}

void ProduceSocket(pl_context* ctx, const Socket& s) {
  pthread_mutex_lock(&ctx->mutex);
  if (ctx->num_free_threads == 0 && ctx->num_threads < ctx->max_threads) {
    pthread_t t;
    int rc = pthread_create(&t, nullptr, WorkerThread, ctx);
    if (rc != 0) {
      LogError(&ctx->log_conn, "Cannot start worker thread: %ld", static_cast<long>(rc));
    } else {
      pthread_setname_np(t, "pl_worker");
      ctx->num_threads++;
    }
  }
  while (!StopRequested(ctx) && ctx->sq_head - ctx->sq_tail >= kQueueSize) {
    pthread_cond_wait(&ctx->not_full_cond, &ctx->mutex);
  }
  bool queued = false;
  if (ctx->sq_head - ctx->sq_tail < kQueueSize && !StopRequested(ctx)) {
    ctx->queue[ctx->sq_head % kQueueSize] = s;
    ctx->sq_head++;
    queued = true;
  }
  pthread_cond_signal(&ctx->not_empty_cond);
  pthread_mutex_unlock(&ctx->mutex);
  if (!queued) close(s.fd);
}

void AddPendingHead(pl_context* ctx, PendingHead pending) {
  std::vector<PendingHead>& heads = ctx->pending_heads;
  if (heads.size() >= kMaxPendingHeads) {
    auto nearest = std::min_element(heads.begin(), heads.end(),
        [](const PendingHead& a, const PendingHead& b) { return a.deadline_ms < b.deadline_ms; });
    char addr[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &nearest->socket.rsa.sin_addr, addr, sizeof(addr));
    LogError(&ctx->log_conn, "%s: too many incomplete request heads, closing one from %s",
             "accept_new_connection", addr);
    close(nearest->socket.fd);
    *nearest = std::move(heads.back());
    heads.pop_back();
  }
  heads.push_back(std::move(pending));
}

void AcceptNewConnection(pl_context* ctx, const Socket& listener) {
  Socket s;
  socklen_t len = sizeof(s.rsa);
  s.fd = accept4(listener.fd, reinterpret_cast<sockaddr*>(&s.rsa), &len, SOCK_CLOEXEC);
  if (s.fd < 0) return;
  const char* bad = nullptr;
  if (pelloch::CheckAcl(ctx->config[ACCESS_CONTROL_LIST], ntohl(s.rsa.sin_addr.s_addr), &bad) !=
      1) {
    char addr[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &s.rsa.sin_addr, addr, sizeof(addr));
    LogError(&ctx->log_conn, "%s: %s is not allowed to connect", "accept_new_connection", addr);
    close(s.fd);
    return;
  }
  s.is_ssl = listener.is_ssl;
  s.ssl_redirect = listener.ssl_redirect;
  len = sizeof(s.lsa);
  getsockname(s.fd, reinterpret_cast<sockaddr*>(&s.lsa), &len);
  int on = 1;
  setsockopt(s.fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on));
  int ms = atoi(ctx->config[REQUEST_TIMEOUT_MS]);
  struct timeval tv;
  tv.tv_sec = ms / 1000;
  tv.tv_usec = (ms % 1000) * 1000;
  setsockopt(s.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  setsockopt(s.fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
  int head_timeout_ms = std::max(atoi(ctx->config[REQUEST_HEAD_TIMEOUT_MS]), 0);
  if (head_timeout_ms == 0) {
    ProduceSocket(ctx, s);
  } else if (s.is_ssl) {
    // The handshake needs a worker; it and the head get the head's time.
    s.head_deadline_ms = MonotonicMs() + head_timeout_ms;
    ProduceSocket(ctx, s);
  } else {
    AddPendingHead(ctx, PendingHead{std::move(s), MonotonicMs() + (ms > 0 ? ms : 30000)});
  }
}

// Reads what has arrived of a pending head. True when the connection is done
// waiting: its head is complete, malformed or too large, or the peer closed.
bool ReadPendingHead(pl_context* ctx, PendingHead* p) {
  Socket& s = p->socket;
  char chunk[4096];
  size_t room = kMaxRequestSize - s.early_bytes.size();
  ssize_t n = recv(s.fd, chunk, std::min(room, sizeof(chunk)), MSG_DONTWAIT);
  if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return false;
  if (n <= 0) return true;
  if (s.early_bytes.empty()) {
    // From the first byte on, the head has its own, shorter time.
    int head_timeout_ms = atoi(ctx->config[REQUEST_HEAD_TIMEOUT_MS]);
    p->deadline_ms = std::min(p->deadline_ms, MonotonicMs() + head_timeout_ms);
  }
  s.early_bytes.append(chunk, n);
  return s.early_bytes.size() >= static_cast<size_t>(kMaxRequestSize) ||
         pelloch::HeadLength(s.early_bytes.data(), static_cast<int>(s.early_bytes.size())) != 0;
}

// Gives a pending connection to the workers, which answer its head, or its
// error (time-out, closed peer, malformed or too large head). A connection
// that sent nothing is just closed.
void ReleasePendingHead(pl_context* ctx, PendingHead* p) {
  if (p->socket.early_bytes.empty()) {
    close(p->socket.fd);
    return;
  }
  p->socket.head_deadline_ms = p->deadline_ms;
  ProduceSocket(ctx, p->socket);
}


void* AcceptorThread(void* arg) {
  pl_context* ctx = static_cast<pl_context*>(arg);
  const size_t num_listeners = ctx->listening_sockets.size();
  std::vector<struct pollfd> pfds;
  while (!StopRequested(ctx)) {
    std::vector<PendingHead> returned;
    pthread_mutex_lock(&ctx->mutex);
    returned.swap(ctx->returned_heads);
    pthread_mutex_unlock(&ctx->mutex);
    for (PendingHead& p : returned) AddPendingHead(ctx, std::move(p));

    // Listeners, the wake-up pipe, then every pending head.
    std::vector<PendingHead>& heads = ctx->pending_heads;
    pfds.assign(num_listeners + 1 + heads.size(), pollfd{-1, POLLIN, 0});
    for (size_t i = 0; i < num_listeners; ++i) pfds[i].fd = ctx->listening_sockets[i].fd;
    pfds[num_listeners].fd = ctx->wakeup_fds[0];
    for (size_t i = 0; i < heads.size(); ++i) pfds[num_listeners + 1 + i].fd = heads[i].socket.fd;

    if (poll(pfds.data(), pfds.size(), kPollSliceMs) > 0) {
      if (pfds[num_listeners].revents & POLLIN) {
        char drain[64];
        while (read(ctx->wakeup_fds[0], drain, sizeof(drain)) > 0) {
        }
      }
      // Heads first, in reverse so that removing one keeps the indexes of
      // those not yet looked at.
      for (size_t i = heads.size(); i-- > 0 && !StopRequested(ctx);) {
        if (pfds[num_listeners + 1 + i].revents == 0) continue;
        if (!ReadPendingHead(ctx, &heads[i])) continue;
        PendingHead done = std::move(heads[i]);
        heads[i] = std::move(heads.back());
        heads.pop_back();
        ReleasePendingHead(ctx, &done);
      }
      for (size_t i = 0; i < num_listeners && !StopRequested(ctx); ++i) {
        if (pfds[i].revents & POLLIN) AcceptNewConnection(ctx, ctx->listening_sockets[i]);
      }
    }
    int64_t now = MonotonicMs();
    for (size_t i = heads.size(); i-- > 0 && !StopRequested(ctx);) {
      if (heads[i].deadline_ms > now) continue;
      PendingHead done = std::move(heads[i]);
      heads[i] = std::move(heads.back());
      heads.pop_back();
      ReleasePendingHead(ctx, &done);
    }
    JoinFinishedWorkers(ctx);
  }
  for (PendingHead& p : ctx->pending_heads) close(p.socket.fd);
  ctx->pending_heads.clear();
  // The records stay: workers still in a request may read their addresses.
  for (Socket& s : ctx->listening_sockets) {
    close(s.fd);
    s.fd = -1;
  }
  pthread_mutex_lock(&ctx->mutex);
  // Sockets still queued are not served.
  while (ctx->sq_head > ctx->sq_tail) {
    close(ctx->queue[ctx->sq_tail % kQueueSize].fd);
    ctx->sq_tail++;
  }
  pthread_cond_broadcast(&ctx->not_empty_cond);
  pthread_cond_broadcast(&ctx->not_full_cond);
  while (ctx->num_threads > 0) pthread_cond_wait(&ctx->thread_exit_cond, &ctx->mutex);
  // Given back by workers after the loop above last looked.
  for (PendingHead& p : ctx->returned_heads) close(p.socket.fd);
  ctx->returned_heads.clear();
  pthread_mutex_unlock(&ctx->mutex);
  JoinFinishedWorkers(ctx);
  return nullptr;
}

// ---- start-up ----

int OptionIndex(const char* name) {
  for (int i = 0; config_options[2 * i] != nullptr; ++i) {
    if (strcmp(config_options[2 * i], name) == 0) return i;
  }
  return -1;
}

const char* TlsErrorText() {
  unsigned long err = ERR_get_error();
  return err == 0 ? "" : ERR_error_string(err, nullptr);
}

bool SetSslOption(pl_context* ctx) {
  const char* pem = ctx->config[SSL_CERTIFICATE];
  if (pem == nullptr && ctx->callbacks.tls_context_ready == nullptr) return true;
  ctx->ssl_ctx = SSL_CTX_new(TLS_server_method());
  if (ctx->ssl_ctx == nullptr) {
    LogError(&ctx->log_conn, "SSL_CTX_new (server) error: %s", TlsErrorText());
    return false;
  }
  SSL_CTX_set_min_proto_version(ctx->ssl_ctx, TLS1_2_VERSION);
  int handled = ctx->callbacks.tls_context_ready != nullptr
                    ? ctx->callbacks.tls_context_ready(ctx->ssl_ctx, ctx->user_data)
                    : 0;
  if (!handled && pem != nullptr) {
    if (SSL_CTX_use_certificate_file(ctx->ssl_ctx, pem, SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx->ssl_ctx, pem, SSL_FILETYPE_PEM) != 1) {
      LogError(&ctx->log_conn, "%s: cannot open %s: %s", "set_ssl_option", pem, TlsErrorText());
      return false;
    }
  }
  if (pem != nullptr) SSL_CTX_use_certificate_chain_file(ctx->ssl_ctx, pem);
  return true;
}

bool SetPortsOption(pl_context* ctx) {
  const char* list = ctx->config[LISTENING_PORTS];
  const char* elem;
  int len;
  while (NextListElement(&list, &elem, &len)) {
    pelloch::PortSpec spec;
    if (pelloch::ParsePortSpec(elem, len, &spec) == 0) {
      LogError(&ctx->log_conn, "%s: %.*s: invalid port spec. Expecting list of: %s",
               "set_ports_option", len, elem, "[IP_ADDRESS:]PORT[s|r]");
      return false;
    }
    if (spec.is_ssl && ctx->ssl_ctx == nullptr) {
      LogError(&ctx->log_conn, "%s", "Cannot add SSL socket, is -ssl_certificate option set?");
      return false;
    }
    Socket s;
    s.is_ssl = spec.is_ssl;
    s.ssl_redirect = spec.ssl_redirect;
    s.lsa.sin_family = AF_INET;
    s.lsa.sin_port = htons(static_cast<uint16_t>(spec.port));
    s.lsa.sin_addr.s_addr = htonl(spec.ip);
    s.fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 6);
    int on = 1;
    if (s.fd < 0 || setsockopt(s.fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0 ||
        bind(s.fd, reinterpret_cast<sockaddr*>(&s.lsa), sizeof(s.lsa)) != 0 ||
        listen(s.fd, 128) != 0) {
      int err = errno;
      LogError(&ctx->log_conn, "%s: cannot bind to %.*s: %d (%s)", "set_ports_option", len, elem,
               err, strerror(err));
      if (s.fd >= 0) close(s.fd);
      return false;
    }
    // With port 0 the system chose one; redirects name the real port.
    socklen_t lsa_len = sizeof(s.lsa);
    getsockname(s.fd, reinterpret_cast<sockaddr*>(&s.lsa), &lsa_len);
    ctx->listening_sockets.push_back(s);
  }
  return true;
}

bool SetUidOption(pl_context* ctx) {
  const char* user = ctx->config[RUN_AS_USER];
  if (user == nullptr) return true;
  struct passwd* pw = getpwnam(user);
  if (pw == nullptr) {
    LogError(&ctx->log_conn, "%s: unknown user [%s]", "set_uid_option", user);
    return false;
  }
  // The groups of the user who started the process (root's, typically)
  // must not stay with it.
  if (setgroups(0, nullptr) != 0) {
    LogError(&ctx->log_conn, "%s: setgroups(%s): %s", "set_uid_option", user, strerror(errno));
    return false;
  }
  if (setgid(pw->pw_gid) != 0) {
    LogError(&ctx->log_conn, "%s: setgid(%s): %s", "set_uid_option", user, strerror(errno));
    return false;
  }
  if (setuid(pw->pw_uid) != 0) {
    LogError(&ctx->log_conn, "%s: setuid(%s): %s", "set_uid_option", user, strerror(errno));
    return false;
  }
  return true;
}

void FreeContext(pl_context* ctx) {
  for (Socket& s : ctx->listening_sockets) {
    if (s.fd >= 0) close(s.fd);
  }
  for (int i = 0; i < 2; ++i) {
    if (ctx->wakeup_fds[i] >= 0) close(ctx->wakeup_fds[i]);
  }
  if (ctx->sync_initialised) {
    pthread_mutex_destroy(&ctx->mutex);
    pthread_cond_destroy(&ctx->thread_exit_cond);
    pthread_cond_destroy(&ctx->not_empty_cond);
    pthread_cond_destroy(&ctx->not_full_cond);
  }
  for (char*& v : ctx->config) free(v);
  if (ctx->ssl_ctx != nullptr) SSL_CTX_free(ctx->ssl_ctx);
  delete ctx;
}

bool InitSync(pl_context* ctx) {
  pthread_condattr_t attr;
  if (pthread_condattr_init(&attr) != 0 ||
      pthread_condattr_setclock(&attr, CLOCK_MONOTONIC) != 0) {
    fprintf(stderr, "pthread_condattr_setclock: %s\n", strerror(errno));
    return false;
  }
  pthread_mutex_init(&ctx->mutex, nullptr);
  pthread_cond_init(&ctx->thread_exit_cond, &attr);
  pthread_cond_init(&ctx->not_empty_cond, &attr);
  pthread_cond_init(&ctx->not_full_cond, &attr);
  pthread_condattr_destroy(&attr);
  ctx->sync_initialised = true;
  return true;
}

}  // namespace

// ---- client connections and uploads ----

namespace pelloch {

void SetNonceClockForTesting(time_t (*now)()) {
  nonce_clock.store(now, std::memory_order_release);
}

void NotifyFileUploaded(pl_connection* conn, const char* path) {
  if (conn->ctx->callbacks.file_uploaded != nullptr) {
    conn->ctx->callbacks.file_uploaded(conn, path);
  }
}

pl_connection* NewClientConnection(int fd, SSL* ssl, const sockaddr_in& remote) {
  // Client connections log nothing and never stop: an engine context without
  // options or callbacks, shared by all of them and never freed.
  static pl_context* const client_context = new pl_context();
  pl_connection* conn = new (std::nothrow) pl_connection();
  char* buf = conn == nullptr ? nullptr : new (std::nothrow) char[kMaxRequestSize + 1];
  if (buf == nullptr) {
    delete conn;
    if (ssl != nullptr) SSL_free(ssl);
    close(fd);
    return nullptr;
  }
  conn->ctx = client_context;
  conn->buf = buf;
  conn->buf_size = kMaxRequestSize;
  conn->ssl = ssl;
  conn->client.fd = fd;
  conn->client.rsa = remote;
  conn->client.is_ssl = ssl != nullptr;
  conn->is_client = true;
  conn->request_info.is_ssl = ssl != nullptr;
  conn->request_info.remote_address = ntohl(remote.sin_addr.s_addr);
  conn->request_info.remote_port = ntohs(remote.sin_port);
  conn->birth_time = time(nullptr);
  return conn;
}

bool ReadReplyHead(pl_connection* conn, char* err, size_t err_len) {
  conn->data_len = 0;
  int status;
  if (!GetRequest(conn, err, err_len, &status)) return false;
  // GetRequest counts a missing Content-Length as an empty body, as a
  // request without one has; a reply's body then runs to the close.
  if (pl_get_header(conn, "Content-Length") == nullptr) conn->content_len = -1;
  return true;
}

void FreeClientConnection(pl_connection* conn) {
  CloseSocketGracefully(conn);
  free(conn->request_info.remote_user);
  delete[] conn->buf;
  delete conn;
}

}  // namespace pelloch

extern "C" {

const char* pl_version(void) { return "3.9"; }

const char** pl_get_valid_option_names(void) { return config_options; }

const char* pl_get_option(const pl_context* ctx, const char* name) {
  int i = OptionIndex(name);
  if (i < 0) return nullptr;
  return ctx->config[i] == nullptr ? "" : ctx->config[i];
}

pl_context* pl_start(const pl_callbacks* callbacks, void* user_data, const char** options) {
  pl_context* ctx = new (std::nothrow) pl_context();
  if (ctx == nullptr) return nullptr;
  if (callbacks != nullptr) ctx->callbacks = *callbacks;
  ctx->user_data = user_data;
  ctx->log_conn.ctx = ctx;
  for (const char** o = options; o != nullptr && o[0] != nullptr; o += 2) {
    int i = OptionIndex(o[0]);
    if (i < 0) {
      LogError(&ctx->log_conn, "Invalid option: %s", o[0]);
      FreeContext(ctx);
      return nullptr;
    }
    if (o[1] == nullptr) {
      LogError(&ctx->log_conn, "%s: option value cannot be NULL", o[0]);
      FreeContext(ctx);
      return nullptr;
    }
    if (ctx->config[i] != nullptr) {
      LogError(&ctx->log_conn, "warning: %s: duplicate option", o[0]);
      free(ctx->config[i]);
    }
    ctx->config[i] = strdup(o[1]);
  }
  for (int i = 0; i < NUM_OPTIONS; ++i) {
    if (ctx->config[i] == nullptr && config_options[2 * i + 1] != nullptr) {
      ctx->config[i] = strdup(config_options[2 * i + 1]);
    }
  }
  const char* auth = ctx->config[GLOBAL_AUTH_FILE];
  if (auth != nullptr) {
    FileInfo info;
    LookupFile(&ctx->log_conn, auth, &info);
    if (!info.found) {
      LogError(&ctx->log_conn, "Cannot open %s: %s", auth, strerror(errno));
      FreeContext(ctx);
      return nullptr;
    }
  }
  if (RAND_bytes(ctx->nonce_key, sizeof(ctx->nonce_key)) != 1) {
    LogError(&ctx->log_conn, "%s", "Cannot make the nonce key");
    FreeContext(ctx);
    return nullptr;
  }
  const char* bad = nullptr;
  if (!SetSslOption(ctx) || !SetPortsOption(ctx) || !SetUidOption(ctx)) {
    FreeContext(ctx);
    return nullptr;
  }
  if (pelloch::CheckAcl(ctx->config[ACCESS_CONTROL_LIST], 0x7f000001, &bad) < 0) {
    LogError(&ctx->log_conn, "%s: subnet must be [+|-]x.x.x.x[/x]", "check_acl");
    FreeContext(ctx);
    return nullptr;
  }
  signal(SIGPIPE, SIG_IGN);
  signal(SIGCHLD, SIG_IGN);
  if (!InitSync(ctx)) {
    FreeContext(ctx);
    return nullptr;
  }
  // Non-blocking, so the acceptor can drain what workers write to wake it.
  if (pipe2(ctx->wakeup_fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    LogError(&ctx->log_conn, "Cannot create wakeup_fds: %ld", static_cast<long>(errno));
    ctx->wakeup_fds[0] = ctx->wakeup_fds[1] = -1;
  }
  char* end = nullptr;
  long n = strtol(ctx->config[NUM_THREADS], &end, 10);
  if (*end != '\0' || n <= 0 || n > 100000) {
    LogError(&ctx->log_conn, "num_threads: invalid value [%s]", ctx->config[NUM_THREADS]);
    FreeContext(ctx);
    return nullptr;
  }
  ctx->max_threads = static_cast<int>(n);
  if (pthread_create(&ctx->acceptor, nullptr, AcceptorThread, ctx) != 0) {
    LogError(&ctx->log_conn, "%s", "Cannot start the acceptor thread");
    FreeContext(ctx);
    return nullptr;
  }
  ctx->acceptor_started = true;
  pthread_setname_np(ctx->acceptor, "pl_acceptor");
  return ctx;
}

void pl_stop(pl_context* ctx) {
  if (ctx == nullptr) return;
  ctx->stop_flag.store(1, std::memory_order_release);
  if (ctx->sync_initialised) {
    // An acceptor waiting for room in a full queue wakes up too.
    pthread_mutex_lock(&ctx->mutex);
    pthread_cond_broadcast(&ctx->not_full_cond);
    pthread_cond_broadcast(&ctx->not_empty_cond);
    pthread_mutex_unlock(&ctx->mutex);
  }
  if (ctx->wakeup_fds[1] >= 0) {
    char zero = 0;
    while (write(ctx->wakeup_fds[1], &zero, 1) < 0 && errno == EINTR) {
    }
  }
  if (ctx->acceptor_started) pthread_join(ctx->acceptor, nullptr);
  FreeContext(ctx);
}

int pl_get_bound_addresses(const pl_context* ctx, struct sockaddr_in*** addrs, int* count) {
  int n = static_cast<int>(ctx->listening_sockets.size());
  auto** out = static_cast<sockaddr_in**>(calloc(n > 0 ? n : 1, sizeof(sockaddr_in*)));
  if (out == nullptr) {
    LogError(&ctx->log_conn, "%s: cannot allocate memory", "pl_get_bound_addresses");
    return 1;
  }
  for (int i = 0; i < n; ++i) {
    out[i] = static_cast<sockaddr_in*>(calloc(1, sizeof(sockaddr_in)));
    socklen_t len = sizeof(sockaddr_in);
    if (out[i] == nullptr ||
        getsockname(ctx->listening_sockets[i].fd, reinterpret_cast<sockaddr*>(out[i]), &len) !=
            0) {
      if (out[i] == nullptr) {
        LogError(&ctx->log_conn, "%s: cannot allocate memory", "pl_get_bound_addresses");
      } else {
        LogError(&ctx->log_conn, "%s: cannot get socket name: %s", "pl_get_bound_addresses",
                 strerror(errno));
      }
      for (int j = 0; j <= i; ++j) free(out[j]);
      free(out);
      return 1;
    }
  }
  *addrs = out;
  *count = n;
  return 0;
}

int pl_start_thread(pl_thread_func_t f, void* arg) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t t;
  int rc = pthread_create(&t, &attr, f, arg);
  pthread_attr_destroy(&attr);
  return rc;
}

pl_request_info* pl_get_request_info(pl_connection* conn) { return &conn->request_info; }

const char* pl_get_header(const pl_connection* conn, const char* name) {
  const pl_request_info* ri = &conn->request_info;
  for (int i = 0; i < ri->header_count; ++i) {
    if (strcasecmp(ri->headers[i].name, name) == 0) return ri->headers[i].value;
  }
  return nullptr;
}

int pl_read(pl_connection* conn, void* buf, size_t len) {
  // A request without Content-Length whose method has no body (GET) has an
  // empty body: reading it must not swallow a pipelined next request.
  if (conn->content_len < 0) {
    conn->content_len = INT64_MAX;
    conn->must_close = 1;
  }
  if (conn->consumed_content >= conn->content_len) return 0;
  int64_t remaining = conn->content_len - conn->consumed_content;
  if (static_cast<int64_t>(len) > remaining) len = remaining;
  if (len > 0x7fffffff) len = 0x7fffffff;
  int total = 0;
  char* out = static_cast<char*>(buf);
  int64_t buffered = conn->data_len - conn->request_len - conn->consumed_content;
  if (buffered > 0) {
    int n = static_cast<int>(buffered < static_cast<int64_t>(len) ? buffered : len);
    memcpy(out, conn->buf + conn->request_len + conn->consumed_content, n);
    total += n;
    conn->consumed_content += n;
  }
  // A client that asked "Expect: 100-continue" waits for the go-ahead
  // before it sends the body; the first read that needs the body gives it.
  if (total < static_cast<int>(len) && !conn->is_client && !conn->continue_sent &&
      conn->consumed_content == 0) {
    conn->continue_sent = true;
    const char* expect = pl_get_header(conn, "Expect");
    if (expect != nullptr && strcasecmp(expect, "100-continue") == 0) {
      pl_printf(conn, "%s", "HTTP/1.1 100 Continue\r\n\r\n");
    }
  }
  while (total < static_cast<int>(len)) {
    int n = PullWithDeadline(conn, out + total, static_cast<int>(len) - total,
                             MonotonicMs() + conn->read_timeout_ms);
    if (n < 0) return n;
    if (n == 0) break;
    total += n;
    conn->consumed_content += n;
  }
  return total;
}

int pl_write(pl_connection* conn, const void* buf, size_t len) {
  const char* data = static_cast<const char*>(buf);
  const int64_t limit = conn->send_rate_limit;
  if (limit <= 0) return static_cast<int>(PushAll(conn, data, len));
  time_t now = time(nullptr);
  if (now != conn->rate_window_start) {
    conn->rate_window_start = now;
    conn->rate_window_bytes = 0;
  }
  int64_t allowed = limit - conn->rate_window_bytes;
  if (allowed < 0) allowed = 0;
  int64_t first = static_cast<int64_t>(len) < allowed ? len : allowed;
  int64_t total = PushAll(conn, data, first);
  if (total < first) return static_cast<int>(total);
  conn->rate_window_bytes += total;
  while (total < static_cast<int64_t>(len) && !StopRequested(conn->ctx)) {
    int64_t piece = static_cast<int64_t>(len) - total < limit ? len - total : limit;
    sleep(1);
    int64_t n = PushAll(conn, data + total, piece);
    total += n;
    conn->rate_window_start = time(nullptr);
    conn->rate_window_bytes = n;
    if (n != piece) break;
  }
  return static_cast<int>(total);
}

int pl_vprintf(pl_connection* conn, const char* fmt, va_list ap) {
  char small[8192];
  va_list copy;
  va_copy(copy, ap);
  int len = vsnprintf(small, sizeof(small), fmt, copy);
  va_end(copy);
  if (len < 0) return -1;
  if (len == 0) return 0;
  if (len < static_cast<int>(sizeof(small))) return pl_write(conn, small, len);
  char* big = static_cast<char*>(malloc(len + 1));
  if (big == nullptr) return -1;
  vsnprintf(big, len + 1, fmt, ap);
  int n = pl_write(conn, big, len);
  free(big);
  return n;
}

int pl_printf(pl_connection* conn, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = pl_vprintf(conn, fmt, ap);
  va_end(ap);
  return n;
}

int pl_url_decode(const char* src, int src_len, char* dst, int dst_len, int is_form) {
  int i = 0, j = 0;
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (; i < src_len && j < dst_len - 1; ++j) {
    if (src[i] == '%' && i + 2 < src_len && hex(src[i + 1]) >= 0 && hex(src[i + 2]) >= 0) {
      dst[j] = static_cast<char>(hex(src[i + 1]) << 4 | hex(src[i + 2]));
      i += 3;
    } else if (is_form && src[i] == '+') {
      dst[j] = ' ';
      ++i;
    } else {
      dst[j] = src[i];
      ++i;
    }
  }
  if (dst_len > 0) dst[j] = '\0';
  return i < src_len ? -1 : j;
}

void pl_send_file(pl_connection* conn, const char* path) {
  FileInfo info;
  LookupFile(conn, path, &info);
  if (!info.found || info.is_directory) {
    SendErrorPage(conn, 404, "Not Found", "%s", "File not found");
  } else if (IsNotModified(conn, info)) {
    SendErrorPage(conn, 304, "Not Modified", "%s", "");
  } else {
    SendFile(conn, path, info);
  }
}

const char* pl_get_builtin_mime_type(const char* path) {
  static const struct {
    const char* ext;
    const char* type;
  } kTypes[] = {
      {".html", "text/html"}, {".htm", "text/html"}, {".shtm", "text/html"},
      {".shtml", "text/html"}, {".css", "text/css"}, {".js", "application/x-javascript"},
      {".ico", "image/x-icon"}, {".gif", "image/gif"}, {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"}, {".png", "image/png"}, {".svg", "image/svg+xml"},
      {".txt", "text/plain"}, {".torrent", "application/x-bittorrent"},
      {".wav", "audio/x-wav"}, {".mp3", "audio/x-mp3"}, {".mid", "audio/mid"},
      {".m3u", "audio/x-mpegurl"}, {".ogg", "audio/ogg"}, {".ram", "audio/x-pn-realaudio"},
      {".ra", "audio/x-pn-realaudio"}, {".xml", "text/xml"}, {".json", "text/json"},
      {".xslt", "application/xml"}, {".xsl", "application/xml"},
      {".doc", "application/msword"}, {".exe", "application/octet-stream"},
      {".zip", "application/x-zip-compressed"}, {".xls", "application/excel"},
      {".tgz", "application/x-tar-gz"}, {".tar", "application/x-tar"},
      {".gz", "application/x-gunzip"}, {".arj", "application/x-arj-compressed"},
      {".rar", "application/x-arj-compressed"}, {".rtf", "application/rtf"},
      {".pdf", "application/pdf"}, {".swf", "application/x-shockwave-flash"},
      {".mpg", "video/mpeg"}, {".mpeg", "video/mpeg"}, {".webm", "video/webm"},
      {".mov", "video/quicktime"}, {".mp4", "video/mp4"}, {".m4v", "video/x-m4v"},
      {".asf", "video/x-ms-asf"}, {".avi", "video/x-msvideo"}, {".bmp", "image/bmp"},
      {".ttf", "application/x-font-ttf"},
  };
  size_t len = strlen(path);
  for (const auto& t : kTypes) {
    size_t ext_len = strlen(t.ext);
    if (ext_len < len && strcasecmp(path + len - ext_len, t.ext) == 0) return t.type;
  }
  return "text/plain";
}

}  // extern "C"

int pl_modify_passwords_file(const char* fname, const char* domain, const char* user,
                             const char* pass) {
  if (fname == nullptr || domain == nullptr || user == nullptr) return 0;
  if (pass != nullptr && pass[0] == '\0') pass = nullptr;
  FILE* in = fopen(fname, "ae+");
  if (in == nullptr) return 0;
  rewind(in);
  // The new copy is made beside the file, under an unguessable name, and
  // renamed over it: readers see the old or the new file, never half of one.
  std::string dir(fname);
  size_t slash = dir.rfind('/');
  dir = slash == std::string::npos ? "." : dir.substr(0, slash + 1);
  std::string tmp = dir + (slash == std::string::npos ? "/" : "") + ".pwtmpXXXXXX";
  std::vector<char> tmp_name(tmp.begin(), tmp.end());
  tmp_name.push_back('\0');
  int fd = mkostemp(tmp_name.data(), O_CLOEXEC);
  if (fd < 0) {
    fclose(in);
    return 0;
  }
  FILE* out = fdopen(fd, "w");
  if (out == nullptr) {
    close(fd);
    unlink(tmp_name.data());
    fclose(in);
    return 0;
  }
  struct stat st;
  if (fstat(fileno(in), &st) == 0) fchmod(fd, st.st_mode & 07777);
  char ha1[33] = "";
  if (pass != nullptr) Md5Hex(ha1, {user, ":", domain, ":", pass});
  bool found = false;
  std::string line;
  char chunk[512];
  bool ok = true;
  while (fgets(chunk, sizeof(chunk), in) != nullptr) {
    line += chunk;
    if (line.back() != '\n' && !feof(in)) continue;
    size_t c1 = line.find(':');
    size_t c2 = c1 == std::string::npos ? c1 : line.find(':', c1 + 1);
    bool ours = c2 != std::string::npos && line.compare(0, c1, user) == 0 && c1 == strlen(user) &&
                line.compare(c1 + 1, c2 - c1 - 1, domain) == 0 &&
                c2 - c1 - 1 == strlen(domain);
    if (ours) {
      found = true;
      if (pass != nullptr) ok &= fprintf(out, "%s:%s:%s\n", user, domain, ha1) > 0;
    } else {
      // Lines of other users, and lines this code does not understand, are
      // kept as they are.
      ok &= fputs(line.c_str(), out) >= 0;
      if (line.back() != '\n') ok &= fputc('\n', out) != EOF;
    }
    line.clear();
  }
  if (!found && pass != nullptr) ok &= fprintf(out, "%s:%s:%s\n", user, domain, ha1) > 0;
  ok &= !ferror(in);
  explicit_bzero(ha1, sizeof(ha1));
  fclose(in);
  ok &= fflush(out) == 0 && fsync(fd) == 0;
  ok &= fclose(out) == 0;
  if (!ok || rename(tmp_name.data(), fname) != 0) {
    unlink(tmp_name.data());
    return 0;
  }
  return 1;
}

namespace pelloch {

const pl_context* ConnectionContext(const pl_connection* conn) { return conn->ctx; }

int LocalPort(const pl_connection* conn) { return ntohs(conn->client.lsa.sin_port); }

const char* PathInfo(const pl_connection* conn) { return conn->path_info; }

int64_t BodyLength(const pl_connection* conn) { return conn->content_len; }

int RequestTimeoutMs(const pl_connection* conn) { return conn->read_timeout_ms; }

const std::atomic<int>* StopFlag(const pl_connection* conn) { return &conn->ctx->stop_flag; }

void SetStatusCode(pl_connection* conn, int status) { conn->status_code = status; }

void AddBytesSent(pl_connection* conn, int64_t n) { conn->num_bytes_sent += n; }

void SetCloseAfterReply(pl_connection* conn) { conn->must_close = 1; }

bool KeepAliveWanted(const pl_connection* conn) { return ::KeepAliveWanted(conn); }

void SendErrorPage(pl_connection* conn, int status, const char* reason, const char* fmt, ...) {
  char message[8192];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(message, sizeof(message), fmt, ap);
  va_end(ap);
  ::SendErrorPage(conn, status, reason, "%s", message);
}

void LogError(const pl_connection* conn, const char* fmt, ...) {
  char message[8192];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(message, sizeof(message), fmt, ap);
  va_end(ap);
  ::LogError(conn, "%s", message);
}

}  // namespace pelloch
