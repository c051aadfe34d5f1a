// Copyright (c) the Orvex developers.
//
// What the engine's own files share: the connection and context records, the
// indexes of the options, and what each part of the engine offers the others.
// Nothing here is part of the engine's interface (httpd/pelloch.h).

#ifndef ORVEX_HTTPD_PELLOCH_ENGINE_H
#define ORVEX_HTTPD_PELLOCH_ENGINE_H

#include <netinet/in.h>
#include <openssl/types.h>
#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include <atomic>
#include <string>
#include <vector>

#include "httpd/pelloch.h"

namespace pelloch {

// Indexes of the options in pl_context::config and the option table.
enum {
  CGI_PATTERN, CGI_ENVIRONMENT, PUT_DELETE_AUTH_FILE, CGI_INTERPRETER, PROTECT_URI,
  AUTHENTICATION_DOMAIN, SSI_PATTERN, THROTTLE, ACCESS_LOG_FILE, ENABLE_DIRECTORY_LISTING,
  ERROR_LOG_FILE, GLOBAL_AUTH_FILE, INDEX_FILES, ENABLE_KEEP_ALIVE, ACCESS_CONTROL_LIST,
  EXTRA_MIME_TYPES, LISTENING_PORTS, DOCUMENT_ROOT, SSL_CERTIFICATE, NUM_THREADS,
  RUN_AS_USER, URL_REWRITE_PATTERNS, HIDE_FILES_PATTERNS, REQUEST_TIMEOUT_MS, ENABLE_DAV,
  ENABLE_SSI_EXEC, REQUEST_HEAD_TIMEOUT_MS,
  NUM_OPTIONS
};

// Accepted connections that wait for a worker.
constexpr int kQueueSize = 20;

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

// Milliseconds of the monotonic clock.
int64_t MonotonicMs();

}  // namespace pelloch

struct pl_connection {
  pl_request_info request_info;
  pl_context* ctx = nullptr;
  SSL* ssl = nullptr;
  pelloch::Socket client;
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
  char* config[pelloch::NUM_OPTIONS] = {};
  pl_callbacks callbacks {};
  void* user_data = nullptr;
  std::vector<pelloch::Socket> listening_sockets;
  int max_threads = 0;
  int num_free_threads = 0;
  int num_threads = 0;
  pthread_mutex_t mutex;
  pthread_cond_t thread_exit_cond;
  pthread_cond_t not_empty_cond;
  pthread_cond_t not_full_cond;
  bool sync_initialised = false;
  pelloch::Socket queue[pelloch::kQueueSize];
  int sq_head = 0;
  int sq_tail = 0;
  pthread_t acceptor {};
  bool acceptor_started = false;
  // Heads the acceptor waits for (its own), and kept-alive connections that
  // workers give back to it (under the mutex).
  std::vector<pelloch::PendingHead> pending_heads;
  std::vector<pelloch::PendingHead> returned_heads;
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

namespace pelloch {

// ---- the core (pelloch.cc) ----

void LogError(const pl_connection* conn, const char* fmt, ...)
    __attribute__((format(printf, 2, 3)));
// Whether the engine is asked to stop.
bool StopRequested(const pl_context* ctx);
// Whether an option's value is "yes", in any case.
bool IsYes(const char* v);
// Ends the connection's TLS session and closes its socket; the reply's last
// bytes get a second to leave.
void CloseSocketGracefully(pl_connection* conn);
// Whether the connection stays open after this reply.
bool KeepAliveWanted(const pl_connection* conn);
// The Connection header's value for this reply.
const char* ConnectionValue(const pl_connection* conn);
void SendErrorPage(pl_connection* conn, int status, const char* reason, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));
// A worker's service of a connection, until it closes or goes back to the
// acceptor (true: then it stays open).
bool ProcessNewConnection(pl_connection* conn);

// What CGI and the client calls use of a connection. The accessors run on
// the connection's worker thread, during the connection's current request.

const pl_context* ConnectionContext(const pl_connection* conn);
// Port of the local end of the connection.
int LocalPort(const pl_connection* conn);
// Extra path after a CGI script's name in the request's URI, or null.
const char* PathInfo(const pl_connection* conn);
// The request body's length; -1 when the request does not say.
int64_t BodyLength(const pl_connection* conn);
int RequestTimeoutMs(const pl_connection* conn);
// Non-zero once the engine is asked to stop.
const std::atomic<int>* StopFlag(const pl_connection* conn);
// The status of the reply, for request_done and the access log.
void SetStatusCode(pl_connection* conn, int status);
// Body bytes of the reply, for the access log.
void AddBytesSent(pl_connection* conn, int64_t n);
void SetCloseAfterReply(pl_connection* conn);

// Calls the host's file_uploaded callback, when there is one.
void NotifyFileUploaded(pl_connection* conn, const char* path);

// A client connection record over a connected socket 'fd' (and its TLS
// session 'ssl', or null); it takes both, also when it returns null.
pl_connection* NewClientConnection(int fd, SSL* ssl, const sockaddr_in& remote);

// Reads and parses a reply head on a client connection; false with 'err'
// set on failure. Without Content-Length the body runs until the server
// closes.
bool ReadReplyHead(pl_connection* conn, char* err, size_t err_len);

// Closes a client connection and frees its record.
void FreeClientConnection(pl_connection* conn);

// ---- files under the document root (pelloch-files.cc) ----

struct FileInfo {
  bool found = false;
  bool is_directory = false;
  time_t modification_time = 0;
  int64_t size = 0;
  const char* memory = nullptr;
  // Found only as its ".gz" variant, which a client that takes gzip gets.
  bool gzipped = false;
};

// The file or directory at 'path', through the host's lookup_file first.
void LookupFile(pl_connection* conn, const char* path, FileInfo* info);
// Whether 'path' is never served: passwords files and hide_files_patterns.
bool IsHidden(const pl_context* ctx, const char* path);
// The request's file path, after url_rewrite_patterns; false when too long.
bool ConvertUriToPath(pl_connection* conn, char* buf, size_t buf_len, FileInfo* info);
// Sends the file whole, or the part a Range header asks for.
void SendFile(pl_connection* conn, const char* path, const FileInfo& info);
// Whether the answer is 304 Not Modified.
bool IsNotModified(const pl_connection* conn, const FileInfo& info);
// A directory's index file in place of the directory (index_files).
bool SubstituteIndexFile(pl_connection* conn, char* path, size_t path_len, FileInfo* info);
void SendDirectoryListing(pl_connection* conn, const char* dir);
void SendPropfind(pl_connection* conn, const char* path, const FileInfo& info);
// Answers MKCOL.
void MakeCollection(pl_connection* conn, const char* path, const FileInfo& info);
// A page with server-side includes.
void SendSsi(pl_connection* conn, const char* path, const FileInfo& info);

// ---- digest authentication (pelloch-auth.cc) ----

// protect_uri, global_auth_file or the directory's .htpasswd, when one applies.
bool CheckAuthorization(pl_connection* conn, const char* path, const FileInfo& info);
// Whether the request's credentials pass put_delete_auth_file.
bool AuthorizeMkcol(pl_connection* conn);
// The 401 reply with a fresh nonce.
void SendDigestChallenge(pl_connection* conn);

// ---- listeners, acceptor and workers (pelloch-listen.cc) ----

// The TLS context, from ssl_certificate or the host's tls_context_ready.
bool SetSslOption(pl_context* ctx);
// Binds and listens on every element of listening_ports.
bool SetPortsOption(pl_context* ctx);
// Accepts connections, waits for their heads and hands them to workers
// until the engine stops; then closes what is left and joins the workers.
void* AcceptorThread(void* arg);
// A kept-alive connection goes back to the acceptor for its next head.
bool ReturnToAcceptor(pl_connection* conn);

}  // namespace pelloch

#endif
