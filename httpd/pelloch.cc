// Copyright (c) the Orvex developers.
//
// The engine's core: its options and context, reading and answering
// requests on a connection, dispatching them to the engine's parts, and
// pl_start and pl_stop.

#include "httpd/pelloch.h"

#include <arpa/inet.h>
#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/tcp.h>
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
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "httpd/pelloch-cgi.h"
#include "httpd/pelloch-engine.h"
#include "httpd/pelloch-internal.h"

using pelloch::kMaxRequestSize;
using pelloch::NextListElement;

// Runs an HTTP engine from start to stop. pl_start turns name and value pairs into a context,
// opens the ports, gives up privileges and starts the acceptor thread. ProcessNewConnection then
// loops over a connection: GetRequest reads and parses one head in the connection's buffer,
// HandleRequest picks the reply, and DiscardRequest clears what is left so that the next head
// starts at the front of the buffer. Handlers take the body through pl_read and answer through
// pl_write, which share byte counters kept in the connection. The read loops poll the stop flag
// that pl_stop sets before it joins the acceptor.
const char* const SAFE_HTTP_METHODS[5] = {"GET", "POST", "HEAD", "PROPFIND", "MKCOL"};

namespace pelloch {

namespace {

// (name, default) pairs, indexed by the option enum of pelloch-engine.h, ended
// by a null name.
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
// Each option takes two slots and the null pair takes two more, so 27 options need 56 entries.
// This catches a missing or extra entry but not two options in the wrong order, which would
// silently swap their values.
static_assert(sizeof(config_options) / sizeof(config_options[0]) == 2 * NUM_OPTIONS + 2,
              "option table and enum disagree");

// Largest unread body the engine discards to keep a connection open; a larger
// one closes the connection instead.
constexpr int64_t kMaxDiscardedBody = 1 << 20;

}  // namespace

// Deadlines are built on this clock because setting the wall clock does not move it. 12 s and
// 345678901 ns give 12345.
int64_t MonotonicMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Formats the message, cut at 8191 characters, and offers it to the callback first; a nonzero
// return means the callback has dealt with it and the file is skipped. The log file is opened for
// each message, so it can be renamed while the engine runs. During start-up the context's log_conn
// stands in for a client connection.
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
  // A connection without an IPv4 peer leaves the address empty in the log line.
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

// The acquire load pairs with the release store in pl_stop, so a thread that sees the flag also
// sees what was written before it.
bool StopRequested(const pl_context* ctx) {
  return ctx->stop_flag.load(std::memory_order_acquire) != 0;
}

bool IsYes(const char* v) { return v != nullptr && strcasecmp(v, "yes") == 0; }

// Ends TLS before the descriptor is closed, because SSL_shutdown still has to send its closing
// alert over it. Clearing ssl and fd afterwards makes a second call do nothing but set must_close.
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
    // Closing only the sending side first tells the peer that the reply is complete, while data
    // already queued still goes out.
    shutdown(conn->client.fd, SHUT_WR);
    fcntl(conn->client.fd, F_SETFL, fcntl(conn->client.fd, F_GETFL) | O_NONBLOCK);
    close(conn->client.fd);
    conn->client.fd = -1;
  }
}

namespace {

// Reads up to 'len' bytes, waiting until 'deadline_ms' (monotonic) at most and
// looking at the stop flag while waiting. -1 on error, time-out or stop.
int PullWithDeadline(pl_connection* conn, char* buf, int len, int64_t deadline_ms) {
  while (true) {
    if (StopRequested(conn->ctx)) return -1;
    // Bytes that OpenSSL has already decrypted no longer show up in poll, so waiting for the
    // socket here could time out with data at hand.
    if (conn->ssl == nullptr || SSL_pending(conn->ssl) == 0) {
      int64_t remaining = deadline_ms - MonotonicMs();
      if (remaining <= 0) return -1;
      struct pollfd pfd;
      pfd.fd = conn->client.fd;
      pfd.events = POLLIN;
      // The wait is cut into slices of at most kPollSliceMs so that a stop request is noticed long
      // before a distant deadline. A time-out of one slice or an interrupted poll just goes round
      // again.
      int r = poll(&pfd, 1, static_cast<int>(remaining < kPollSliceMs ? remaining : kPollSliceMs));
      if (r < 0 && errno != EINTR) return -1;
      if (r <= 0) continue;
    }
    int n;
    if (conn->ssl != nullptr) {
      n = SSL_read(conn->ssl, buf, len);
      if (n <= 0) {
        int err = SSL_get_error(conn->ssl, n);
        // TLS may need more records before it can hand out a byte; going round again applies the
        // deadline and the stop flag to that wait too.
        if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) continue;
        // A clean TLS close counts as end of data, like recv returning 0; other failures give -1.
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

// Sends until all is written or a write fails, and returns the bytes that went out, so a result
// below 'len' means the connection failed. It does not look at the stop flag.
int64_t PushAll(pl_connection* conn, const char* buf, int64_t len) {
  int64_t sent = 0;
  while (sent < len) {
    int64_t piece = len - sent;
    // SSL_write takes an int length, so a longer buffer goes out in pieces of at most 2^31-1
    // bytes.
    if (piece > 0x7fffffff) piece = 0x7fffffff;
    int n;
    if (conn->ssl != nullptr) {
      n = SSL_write(conn->ssl, buf + sent, static_cast<int>(piece));
    } else {
      // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a
      // SIGPIPE.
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
  // The buffer may already hold a whole head, for example one sent right behind the previous
  // request and kept by DiscardRequest. Waiting on the socket first would then stall.
  int request_len = pelloch::HeadLength(conn->buf, conn->data_len);
  // Starting at 1 lets a buffer that is already full on entry, without a complete head, be
  // reported as full rather than as a read failure.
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

}  // namespace

// Decides whether the connection may stay open after this reply. A forced close, a 401 or the
// option being off rules it out; then a Connection header must be exactly "keep-alive" in any
// case; without that header only HTTP/1.1 stays open. The answer depends on status_code and
// must_close, so both must be set before the reply head is written.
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

// Error pages echo parts of the request, so they are plain text that a
// browser must not sniff into HTML.
void SendErrorPage(pl_connection* conn, int status, const char* reason, const char* fmt, ...) {
  // Set before the callback and before ConnectionValue, since both look at it: a 401 page, for
  // instance, announces "close".
  conn->status_code = status;
  if (conn->ctx->callbacks.before_error_page != nullptr &&
      conn->ctx->callbacks.before_error_page(conn, status) == 0) {
    // A return of 0 means the callback has answered by itself, so nothing more may be written
    // here.
    return;
  }
  char body[8192];
  int len = 0;
  // Replies with 1xx, 204 and 304 carry no body, so 'len' stays 0 and the format arguments go
  // unused.
  if (status > 199 && status != 204 && status != 304) {
    len = snprintf(body, sizeof(body), "Error %d: %s\n", status, reason);
    if (len >= static_cast<int>(sizeof(body))) len = sizeof(body) - 1;
    va_list ap;
    va_start(ap, fmt);
    int more = vsnprintf(body + len, sizeof(body) - len, fmt, ap);
    va_end(ap);
    if (more > 0) len += more;
    // vsnprintf returns the length it would have needed. A message that would bring the page to
    // 9000 bytes is cut, and 'len' becomes 8191, so Content-Length matches what is really sent.
    if (len >= static_cast<int>(sizeof(body))) len = sizeof(body) - 1;
  }
  pl_printf(conn,
            "HTTP/1.1 %d %s\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "X-Content-Type-Options: nosniff\r\nContent-Length: %d\r\nConnection: %s\r\n\r\n",
            status, reason, len, ConnectionValue(conn));
  // Only the body is counted here; the head went out through pl_printf, which does not touch
  // num_bytes_sent.
  conn->num_bytes_sent += pl_write(conn, body, len);
}

namespace {

// The context must have a TLS listening socket, because its port is read without a check;
// HandleRequest looks for one before it calls this.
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
  // Without a usable Host header the local address the client connected to takes its place.
  if (host[0] == '\0') inet_ntop(AF_INET, &conn->client.lsa.sin_addr, host, sizeof(host));
  conn->status_code = 302;
  pl_printf(conn, "HTTP/1.1 302 Found\r\nLocation: https://%s:%d%s\r\nContent-Length: 0\r\n\r\n",
            host, ntohs(tls->lsa.sin_port), conn->request_info.uri);
}

// Answers one parsed request; the first test that matches sends the reply and returns. The order
// matters: the URI is cleaned before anything is matched against it, authorisation comes before
// the begin_request callback and any file access for the reply, and the pattern checks come after
// a directory has been replaced by its index file.
void HandleRequest(pl_connection* conn) {
  pl_request_info* ri = &conn->request_info;
  // The query is split off before decoding, so an escaped question mark stays in the path:
  // "/a%3Fb?c=1" gives the path "/a?b" and the query "c=1". The query itself stays encoded.
  char* q = strchr(ri->uri, '?');
  if (q != nullptr) {
    *q = '\0';
    ri->query_string = q + 1;
  }
  int uri_len = static_cast<int>(strlen(ri->uri));
  // Decoding in place works because the output is never longer than the input already read;
  // uri_len + 1 leaves room for the NUL, so it cannot run out of space.
  pl_url_decode(ri->uri, uri_len, ri->uri, uri_len + 1, 0);
  pelloch::NormalizeUri(ri->uri);

  char path[4096];
  FileInfo info;
  bool fits = ConvertUriToPath(conn, path, sizeof(path), &info);
  // Set before the first possible reply, so redirects, challenges and error pages are held to the
  // same rate as files.
  conn->send_rate_limit = pelloch::ThrottleRate(
      conn->ctx->config[THROTTLE], static_cast<uint32_t>(ri->remote_address), ri->uri);

  // The redirect comes before authorisation, so a client is sent to the TLS port without first
  // being challenged for a password on the plain one.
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
  // A nonzero return means the callback has sent the reply. It is not called for requests that
  // failed authorisation.
  if (conn->ctx->callbacks.begin_request != nullptr && conn->ctx->callbacks.begin_request(conn)) {
    return;
  }
  const pl_context* ctx = conn->ctx;
  // Without a document root there are no files to serve, and whatever the callback did not take
  // ends as a 404.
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
  // A hidden file gets the same reply as a missing one, so the answer does not tell them apart.
  if (!fits || !info.found || IsHidden(ctx, path)) {
    SendErrorPage(conn, 404, "Not Found", "%s", "File not found");
    return;
  }
  // Browsers resolve relative links against the last slash: from "/docs" a link to "a.html" would
  // lead to "/a.html" instead of "/docs/a.html".
  if (info.is_directory && ri->uri[strlen(ri->uri) - 1] != '/') {
    conn->status_code = 301;
    pl_printf(conn, "HTTP/1.1 301 Moved Permanently\r\nLocation: %s/\r\nContent-Length: 0\r\n\r\n",
              ri->uri);
    return;
  }
  // When an index file is found, the path and info describe it from here on, so an index that
  // matches the CGI or SSI pattern is run rather than sent as plain text.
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
    // A 304 has no body, so only the head of the error page is sent; the before_error_page
    // callback sees this status too.
    SendErrorPage(conn, 304, "Not Modified", "%s", "");
    return;
  }
  SendFile(conn, path, info);
}

// Writes one line per handled request: address, user, time, request line, status and byte count,
// then the Referer and User-Agent headers. Missing values become "-" so that the columns stay in
// place.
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

// Clears what belongs to one request and keeps what belongs to the connection. data_len is left
// alone on purpose, because the buffer may already hold the start of the next request. remote_user
// is wiped without being freed, so it must be released before this runs, as ProcessNewConnection
// does.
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
  // The earlier of two limits applies: with a read time-out of 30 s and a head deadline 5 s away,
  // the head has 5 s. A head_deadline_ms of 0 means that none was set.
  int64_t deadline = MonotonicMs() + conn->read_timeout_ms;
  if (conn->head_deadline_ms > 0 && conn->head_deadline_ms < deadline) {
    deadline = conn->head_deadline_ms;
  }
  // The deadline belongs to this head alone; left in place, it would already have passed when the
  // next request is read.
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
      // A repeated header with the same text is accepted. Differing values leave the end of the
      // body in doubt, so the request fails; the comparison is textual, so "5" and "05" conflict.
      if (cl != nullptr && strcmp(cl, ri->headers[i].value) != 0) {
        snprintf(err, err_len, "%s", "Conflicting Content-Length headers");
        return false;
      }
      cl = ri->headers[i].value;
    }
  }
  if (pl_get_header(conn, "Transfer-Encoding") != nullptr) {
    // Any Transfer-Encoding overrides a Content-Length that is also present.
    conn->content_len = -1;
  } else if (cl != nullptr) {
    if (!pelloch::ParseContentLength(cl, &conn->content_len)) {
      snprintf(err, err_len, "Bad Content-Length: [%.40s]", cl);
      return false;
    }
  } else if (strcasecmp(ri->method, "POST") == 0 || strcasecmp(ri->method, "PUT") == 0) {
    // A POST or PUT without a length has a body with no known end; pl_read then reads until the
    // connection closes.
    conn->content_len = -1;
  } else {
    conn->content_len = 0;
  }
  // Taken once the head is parsed, so the access log shows when the request arrived rather than
  // when the connection opened.
  conn->birth_time = time(nullptr);
  return true;
}

// Drops the finished request from the buffer, and any body bytes the handler
// left unread from the socket, so they are never parsed as a request. False
// when the connection must close instead.
bool DiscardRequest(pl_connection* conn, bool keep_open) {
  // With no complete head or no known body length there is no telling where the next request
  // starts, so the buffer is dropped.
  if (conn->request_len <= 0 || conn->content_len < 0) {
    conn->data_len = 0;
    return false;
  }
  // Counts the bytes that were read along with the head: the body, or its start, and perhaps the
  // next request.
  int64_t in_buffer = conn->data_len - conn->request_len;
  int64_t left_on_socket;
  // More was consumed than the buffer held, so the handler has read on from the socket and the
  // buffer has nothing left to keep.
  if (conn->consumed_content > in_buffer) {
    left_on_socket = conn->content_len - conn->consumed_content;
    conn->data_len = 0;
  } else if (conn->content_len <= in_buffer) {
    // The whole body is in the buffer and whatever follows moves to the front. With a head of 100,
    // a body of 50 and 180 bytes buffered, 150 are dropped and the last 30 start the next request.
    int drop = conn->request_len + static_cast<int>(conn->content_len);
    memmove(conn->buf, conn->buf + drop, conn->data_len - drop);
    conn->data_len -= drop;
    left_on_socket = 0;
  } else {
    // The body reaches past the buffer. Even if the handler read nothing, the buffered part goes
    // with the buffer and only the rest must be drained.
    left_on_socket = conn->content_len - in_buffer;
    conn->data_len = 0;
  }
  if (!keep_open) return false;
  if (left_on_socket > kMaxDiscardedBody) return false;
  // One deadline covers the entire drain, so a client that trickles its body cannot hold the
  // worker longer than one read time-out.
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

}  // namespace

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
      // Set before the error page is sent, so that its Connection header already says "close".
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
    // The version is checked only if nothing has been answered yet; otherwise one request would
    // get two replies.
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
    // Released here for every outcome, before the next GetRequest wipes the pointer.
    free(conn->request_info.remote_user);
    conn->request_info.remote_user = nullptr;
    // Worked out before DiscardRequest, which moves the buffer in which the head was parsed, while
    // KeepAliveWanted still looks at the request's headers.
    keep_open = !StopRequested(conn->ctx) && keep_alive_enabled && conn->content_len >= 0 &&
                KeepAliveWanted(conn);
    keep_open = DiscardRequest(conn, keep_open) && keep_open;
    // Once the acceptor has taken the connection back, another thread may be using it, so nothing
    // here may touch it again. If it is not taken back, the loop reads the next request on this
    // thread.
    if (keep_open && ReturnToAcceptor(conn)) return true;
  } while (keep_open);
  return false;
}

// ---- start-up ----

namespace {

// Gives the position of an option in the table, which is also its index in a context's config, or
// -1 for an unknown name. Names must match exactly, including case.
int OptionIndex(const char* name) {
  for (int i = 0; config_options[2 * i] != nullptr; ++i) {
    if (strcmp(config_options[2 * i], name) == 0) return i;
  }
  return -1;
}

// Switches the process to the configured user, or does nothing when none is set. The groups go
// first and the user id last, because after setuid the process no longer has the right to change
// its groups.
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

// Also takes contexts that pl_start has only partly built, hence the checks on descriptors, locks
// and the TLS context. No thread may still be using the context; pl_stop joins the acceptor first.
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

// The condition variables run on the monotonic clock, so an absolute time for a timed wait must
// come from that clock and not from the wall clock.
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

void NotifyFileUploaded(pl_connection* conn, const char* path) {
  if (conn->ctx->callbacks.file_uploaded != nullptr) {
    conn->ctx->callbacks.file_uploaded(conn, path);
  }
}

// Wraps a connected socket so that pl_read and pl_write work on it. It takes over 'fd' and 'ssl'
// even when it fails: on lack of memory both are released and null is returned, so the caller must
// not close them again.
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
  // One byte less than was allocated, so reads bounded by buf_size never reach the last byte.
  conn->buf_size = kMaxRequestSize;
  conn->ssl = ssl;
  conn->client.fd = fd;
  conn->client.rsa = remote;
  conn->client.is_ssl = ssl != nullptr;
  // Keeps pl_read from sending "100 Continue", which only a server may send.
  conn->is_client = true;
  conn->request_info.is_ssl = ssl != nullptr;
  conn->request_info.remote_address = ntohl(remote.sin_addr.s_addr);
  conn->request_info.remote_port = ntohs(remote.sin_port);
  conn->birth_time = time(nullptr);
  return conn;
}

// Reads a reply's head with the same code that reads requests. Bytes still buffered are thrown
// away first, so the body of an earlier reply must be finished with before this is called.
bool ReadReplyHead(pl_connection* conn, char* err, size_t err_len) {
  conn->data_len = 0;
  int status;
  if (!GetRequest(conn, err, err_len, &status)) return false;
  // GetRequest counts a missing Content-Length as an empty body, as a
  // request without one has; a reply's body then runs to the close.
  if (pl_get_header(conn, "Content-Length") == nullptr) conn->content_len = -1;
  return true;
}

// The socket is closed first, while the connection still holds its TLS state. The shared client
// context stays, since other client connections use it.
void FreeClientConnection(pl_connection* conn) {
  CloseSocketGracefully(conn);
  free(conn->request_info.remote_user);
  delete[] conn->buf;
  delete conn;
}

}  // namespace pelloch

using pelloch::ACCESS_CONTROL_LIST;
using pelloch::AcceptorThread;
using pelloch::config_options;
using pelloch::FileInfo;
using pelloch::FreeContext;
using pelloch::GLOBAL_AUTH_FILE;
using pelloch::InitSync;
using pelloch::LogError;
using pelloch::LookupFile;
using pelloch::MonotonicMs;
using pelloch::NUM_OPTIONS;
using pelloch::NUM_THREADS;
using pelloch::OptionIndex;
using pelloch::PullWithDeadline;
using pelloch::PushAll;
using pelloch::SetPortsOption;
using pelloch::SetSslOption;
using pelloch::SetUidOption;
using pelloch::StopRequested;

extern "C" {

const char* pl_version(void) { return "3.9"; }

// Returns the engine's own table of name and default pairs, ended by a null name; callers must
// neither change nor free it.
const char** pl_get_valid_option_names(void) { return config_options; }

// Null means the name is unknown, while an empty string means the option exists but has no value.
// The text belongs to the context and goes away with it.
const char* pl_get_option(const pl_context* ctx, const char* name) {
  int i = OptionIndex(name);
  if (i < 0) return nullptr;
  return ctx->config[i] == nullptr ? "" : ctx->config[i];
}

// Builds a context step by step and starts the acceptor last, once everything it uses is in place.
// A failure frees what exists and returns null. Callbacks and option values are copied, so the
// caller may drop its own; 'user_data' is kept as a bare pointer.
pl_context* pl_start(const pl_callbacks* callbacks, void* user_data, const char** options) {
  pl_context* ctx = new (std::nothrow) pl_context();
  if (ctx == nullptr) return nullptr;
  if (callbacks != nullptr) ctx->callbacks = *callbacks;
  ctx->user_data = user_data;
  // Lets LogError work before there is any client. An error in an option listed ahead of
  // error_log_file reaches the callback but not the file, whose path is not known yet.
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
      // The later of two values for the same option wins.
      free(ctx->config[i]);
    }
    ctx->config[i] = strdup(o[1]);
  }
  // Defaults come after the caller's options, so they fill only the gaps; options without a
  // default stay null, which the code reads as not set.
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
  // The order counts: certificates and ports are handled while the process still has its starting
  // rights, which ports below 1024 usually need, and only then does it switch user.
  if (!SetSslOption(ctx) || !SetPortsOption(ctx) || !SetUidOption(ctx)) {
    FreeContext(ctx);
    return nullptr;
  }
  if (pelloch::CheckAcl(ctx->config[ACCESS_CONTROL_LIST], 0x7f000001, &bad) < 0) {
    LogError(&ctx->log_conn, "%s: subnet must be [+|-]x.x.x.x[/x]", "check_acl");
    FreeContext(ctx);
    return nullptr;
  }
  // SSL_write has no counterpart to MSG_NOSIGNAL, so without this a client that hangs up could end
  // the process. Like the next line, it changes the signal handling of the whole host program.
  signal(SIGPIPE, SIG_IGN);
  // Exited children are reaped by the kernel and leave no zombies; in return, a waitpid anywhere
  // in the process cannot collect their exit status.
  signal(SIGCHLD, SIG_IGN);
  if (!InitSync(ctx)) {
    FreeContext(ctx);
    return nullptr;
  }
  // Non-blocking, so the acceptor can drain what workers write to wake it.
  if (pipe2(ctx->wakeup_fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    LogError(&ctx->log_conn, "Cannot create wakeup_fds: %ld", static_cast<long>(errno));
    // Start-up goes on without the pipe; -1 makes pl_stop and FreeContext skip it.
    ctx->wakeup_fds[0] = ctx->wakeup_fds[1] = -1;
  }
  char* end = nullptr;
  long n = strtol(ctx->config[NUM_THREADS], &end, 10);
  // Trailing text as in "50x" is refused by the check on 'end'; an empty value parses as 0 and is
  // refused by the range.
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

// Raises the flag first, then wakes whoever is blocked, and waits for the acceptor before freeing.
// The context and every option string taken from it are gone on return.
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
    // Retried only when a signal interrupts it. The pipe does not block, so a full one fails at
    // once, and the bytes already in it wake the acceptor just as well.
    while (write(ctx->wakeup_fds[1], &zero, 1) < 0 && errno == EINTR) {
    }
  }
  if (ctx->acceptor_started) pthread_join(ctx->acceptor, nullptr);
  FreeContext(ctx);
}

// Starts a detached thread, which nobody can join, and returns 0 or the error number from
// pthread_create.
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

// Finds a header in any letter case and returns the first when a name is repeated, or null when
// there is none.
const char* pl_get_header(const pl_connection* conn, const char* name) {
  const pl_request_info* ri = &conn->request_info;
  for (int i = 0; i < ri->header_count; ++i) {
    if (strcasecmp(ri->headers[i].name, name) == 0) return ri->headers[i].value;
  }
  return nullptr;
}

// Hands out body bytes, first those that arrived with the head and then those from the socket, and
// never goes past the body's length. With a head of 100 bytes, 150 buffered and a length of 80, it
// copies 50 from the buffer and waits for 30 more. It returns 0 at the end of the body and -1 on a
// failed read.
int pl_read(pl_connection* conn, void* buf, size_t len) {
  // A request without Content-Length whose method has no body (GET) has an
  // empty body: reading it must not swallow a pipelined next request.
  if (conn->content_len < 0) {
    // An unknown length means that the body runs until the peer closes; such a connection cannot
    // carry another request, hence must_close.
    conn->content_len = INT64_MAX;
    conn->must_close = 1;
  }
  if (conn->consumed_content >= conn->content_len) return 0;
  int64_t remaining = conn->content_len - conn->consumed_content;
  if (static_cast<int64_t>(len) > remaining) len = remaining;
  if (len > 0x7fffffff) len = 0x7fffffff;
  int total = 0;
  char* out = static_cast<char*>(buf);
  // Falls to zero or below once the body has been read past the buffer, and later calls go
  // straight to the socket.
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
    // Set whether or not the client asked, so the header is looked up at most once per request.
    conn->continue_sent = true;
    const char* expect = pl_get_header(conn, "Expect");
    if (expect != nullptr && strcasecmp(expect, "100-continue") == 0) {
      pl_printf(conn, "%s", "HTTP/1.1 100 Continue\r\n\r\n");
    }
  }
  while (total < static_cast<int>(len)) {
    // Every wait gets a fresh time-out, so a large body may take longer than read_timeout_ms in
    // all as long as data keeps coming.
    int n = PullWithDeadline(conn, out + total, static_cast<int>(len) - total,
                             MonotonicMs() + conn->read_timeout_ms);
    // Bytes already stored by this call are not reported, though they count as consumed; after an
    // error the rest of the body cannot be relied on.
    if (n < 0) return n;
    if (n == 0) break;
    total += n;
    conn->consumed_content += n;
  }
  return total;
}

// Sends everything at once without a rate limit, otherwise at most 'limit' bytes per second of the
// clock. With a limit of 1000 and 2500 bytes, 1000 go out now, 1000 after one second and 500 after
// another. A result below 'len' means a failed write or a stop.
int pl_write(pl_connection* conn, const void* buf, size_t len) {
  const char* data = static_cast<const char*>(buf);
  const int64_t limit = conn->send_rate_limit;
  if (limit <= 0) return static_cast<int>(PushAll(conn, data, len));
  time_t now = time(nullptr);
  // The window is kept in the connection, so many small writes within one second share a single
  // allowance.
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
    // The calling thread sleeps here, so a throttled reply occupies its worker until the end.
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
  // The arguments may be walked twice, and a va_list cannot be reused after vsnprintf, so the
  // first pass works on a copy.
  va_copy(copy, ap);
  int len = vsnprintf(small, sizeof(small), fmt, copy);
  va_end(copy);
  if (len < 0) return -1;
  if (len == 0) return 0;
  if (len < static_cast<int>(sizeof(small))) return pl_write(conn, small, len);
  // The first pass gave the exact length, so output that does not fit on the stack is formatted
  // again in full rather than cut.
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

// Decodes in a single pass, so "%2541" becomes "%41" and not "A". Broken escapes such as "%zz" or
// a trailing "%4" are copied as they are, and "+" becomes a blank only for form data. It returns
// the decoded length, or -1 if 'dst' filled up first; 'dst' then holds a terminated prefix. An
// escaped NUL is decoded too, so the length may exceed strlen.
int pl_url_decode(const char* src, int src_len, char* dst, int dst_len, int is_form) {
  int i = 0, j = 0;
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (; i < src_len && j < dst_len - 1; ++j) {
    // Both digits must lie within src_len: "%41" with a length of 3 passes, as 0 + 2 < 3, while
    // with a length of 2 the "%" is copied unchanged.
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

}  // extern "C"

namespace pelloch {

const pl_context* ConnectionContext(const pl_connection* conn) { return conn->ctx; }

int LocalPort(const pl_connection* conn) { return ntohs(conn->client.lsa.sin_port); }

const char* PathInfo(const pl_connection* conn) { return conn->path_info; }

// Negative while the body's end is unknown; the first pl_read on such a body turns it into
// INT64_MAX.
int64_t BodyLength(const pl_connection* conn) { return conn->content_len; }

int RequestTimeoutMs(const pl_connection* conn) { return conn->read_timeout_ms; }

// The flag lives in the context, so the pointer must not be used after pl_stop has freed it.
const std::atomic<int>* StopFlag(const pl_connection* conn) { return &conn->ctx->stop_flag; }

// The value goes to the request_done callback and the access log; 401 also makes the connection
// close.
void SetStatusCode(pl_connection* conn, int status) { conn->status_code = status; }

// pl_write does not count by itself, so code that sends a body adds its bytes here for them to
// appear in the access log.
void AddBytesSent(pl_connection* conn, int64_t n) { conn->num_bytes_sent += n; }

// Call it before the reply head is written, or the head may still promise "keep-alive". It holds
// for the current request only, since ResetRequest clears it.
void SetCloseAfterReply(pl_connection* conn) { conn->must_close = 1; }

}  // namespace pelloch
