// Copyright (c) the Orvex developers.
//
// Listening sockets and their TLS context, the acceptor thread, which takes
// new connections and waits for their request heads, and the worker threads
// that serve them.

#include <arpa/inet.h>
#include <errno.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "httpd/pelloch-engine.h"
#include "httpd/pelloch-internal.h"

namespace pelloch {

namespace {

// Most connections whose head the acceptor waits for at once; beyond that
// the one nearest its deadline is closed to make room.
constexpr size_t kMaxPendingHeads = 1024;

}  // namespace

// Hands a kept-alive connection whose next head has not fully arrived back
// to the acceptor, which waits for it instead of this worker. False when
// this worker reads the head itself.
bool ReturnToAcceptor(pl_connection* conn) {
  pl_context* ctx = conn->ctx;
  // The worker keeps the connection when heads have no timeout of their own, when it is TLS, whose
  // bytes the acceptor's plain recv could not decrypt, when there is no wake-up pipe, or when the
  // buffered bytes already form a complete or malformed head that needs an answer now.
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
  // The stop flag is tested under the same lock as the push. AcceptorThread empties returned_heads
  // once more after the last worker has gone, so a socket pushed here is closed there at the
  // latest.
  bool taken = !StopRequested(ctx);
  if (taken) ctx->returned_heads.push_back(std::move(pending));
  pthread_mutex_unlock(&ctx->mutex);
  if (!taken) return false;
  // One byte ends the acceptor's poll early; without it the connection could wait for the rest of
  // the poll slice.
  char one = 1;
  while (write(ctx->wakeup_fds[1], &one, 1) < 0 && errno == EINTR) {
  }
  conn->client.fd = -1;
  conn->data_len = 0;
  return true;
}

namespace {

// Takes the next socket off the queue. False tells the worker to end: nothing was queued for about
// three seconds, or a stop was requested. sq_head and sq_tail count sockets put in and taken out;
// equal counts mean an empty queue, and a count modulo kQueueSize is the slot.
bool ConsumeSocket(pl_context* ctx, Socket* sp) {
  pthread_mutex_lock(&ctx->mutex);
  while (ctx->sq_head == ctx->sq_tail && !StopRequested(ctx)) {
    // The time is absolute and monotonic, so not_empty_cond must be set up for CLOCK_MONOTONIC, or
    // the wait would end at the wrong time.
    struct timespec ts;
    if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) {
      fprintf(stderr, "Unable to get CLOCK_MONOTONIC: %s\n", strerror(errno));
      abort();
    }
    ts.tv_sec += 3;
    ctx->num_free_threads++;
    int rc = pthread_cond_timedwait(&ctx->not_empty_cond, &ctx->mutex, &ts);
    ctx->num_free_threads--;
    // A time-out can coincide with a new socket, which is then served; only an empty queue ends
    // the worker.
    if (rc == ETIMEDOUT && ctx->sq_head == ctx->sq_tail) {
      pthread_mutex_unlock(&ctx->mutex);
      return false;
    }
  }
  bool got = false;
  if (ctx->sq_head > ctx->sq_tail) {
    *sp = std::move(ctx->queue[ctx->sq_tail % kQueueSize]);
    ctx->sq_tail++;
    // Takes the same amount off both counters so that they do not grow without end. Their
    // difference and their slots stay the same: with a kQueueSize of 20, head 23 and tail 21
    // become 3 and 1.
    while (ctx->sq_tail > kQueueSize) {
      ctx->sq_tail -= kQueueSize;
      ctx->sq_head -= kQueueSize;
    }
    got = true;
  }
  pthread_cond_signal(&ctx->not_full_cond);
  pthread_mutex_unlock(&ctx->mutex);
  // The socket has left the queue, so AcceptorThread can no longer close it on a stop and this
  // function must.
  if (got && StopRequested(ctx)) {
    close(sp->fd);
    return false;
  }
  return got;
}

// One connection struct and one buffer serve all sockets that ConsumeSocket hands to this thread.
// Even when their allocation fails the thread goes through the exit steps below, because
// ProduceSocket has counted it and the acceptor has to join it.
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
      // The handshake may block on a slow peer, so it runs here and not in the acceptor, where it
      // would hold up the other connections.
      if (s.is_ssl) {
        conn->ssl = SSL_new(ctx->ssl_ctx);
        serve = conn->ssl != nullptr && SSL_set_fd(conn->ssl, s.fd) == 1 &&
                SSL_accept(conn->ssl) == 1;
      }
      // On true nothing is closed here and the next round overwrites conn->client, so the socket
      // must by then belong to someone else, such as the acceptor.
      if (serve && ProcessNewConnection(conn)) continue;
      CloseSocketGracefully(conn);
    }
  }
  delete[] buf;
  delete conn;
  // The count and the list change under one lock: AcceptorThread waits for num_threads to reach 0
  // and then joins what the list holds, so a worker missing from it would not be joined.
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

// Queues a socket for the workers and takes over its descriptor, closing it when a stop prevents
// the queueing. A worker is added only when none is waiting and max_threads allows it. While the
// queue is full this blocks the acceptor, so nothing is accepted and no head is read until a
// worker takes a socket.
void ProduceSocket(pl_context* ctx, const Socket& s) {
  pthread_mutex_lock(&ctx->mutex);
  if (ctx->num_free_threads == 0 && ctx->num_threads < ctx->max_threads) {
    pthread_t t;
    int rc = pthread_create(&t, nullptr, WorkerThread, ctx);
    if (rc != 0) {
      LogError(&ctx->log_conn, "Cannot start worker thread: %ld", static_cast<long>(rc));
    } else {
      pthread_setname_np(t, "pl_worker");
      // The new thread needs this mutex before it can lower the count at its exit, so the
      // increment comes first.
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

// Used by the acceptor thread alone, hence without a lock; workers go through returned_heads
// instead. When the list is full, the entry with the smallest deadline makes room, so the list
// does not grow past kMaxPendingHeads.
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
  // Both 0 (denied) and -1 (malformed list) refuse the peer, so a broken list lets nobody in.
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
  // 1500 ms gives 1 s and 500000 us. To the socket options 0 means no limit, while the pending
  // deadline below then takes 30 s.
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
  // Reads at most one chunk per call, so that one busy peer does not hold up the rest; poll
  // reports the remainder in the next round. The room keeps the total within kMaxRequestSize, the
  // size of the worker's buffer that receives these bytes.
  Socket& s = p->socket;
  char chunk[4096];
  size_t room = kMaxRequestSize - s.early_bytes.size();
  ssize_t n = recv(s.fd, chunk, std::min(room, sizeof(chunk)), MSG_DONTWAIT);
  if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return false;
  if (n <= 0) return true;
  if (s.early_bytes.empty()) {
    // From the first byte on, the head has its own, shorter time.
    int head_timeout_ms = atoi(ctx->config[REQUEST_HEAD_TIMEOUT_MS]);
    // The first byte can only bring the deadline forward: with 2 s left and a head timeout of 5 s,
    // it stays at 2 s.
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
  // The worker gets the same deadline and not a fresh one; after a time-out it has already passed.
  p->socket.head_deadline_ms = p->deadline_ms;
  ProduceSocket(ctx, p->socket);
}

}  // namespace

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
    // With 2 listeners and 3 heads, slots 0 and 1 are the listeners, 2 is the pipe and 3 to 5 are
    // the heads.
    pfds.assign(num_listeners + 1 + heads.size(), pollfd{-1, POLLIN, 0});
    for (size_t i = 0; i < num_listeners; ++i) pfds[i].fd = ctx->listening_sockets[i].fd;
    pfds[num_listeners].fd = ctx->wakeup_fds[0];
    for (size_t i = 0; i < heads.size(); ++i) pfds[num_listeners + 1 + i].fd = heads[i].socket.fd;

    if (poll(pfds.data(), pfds.size(), kPollSliceMs) > 0) {
      if (pfds[num_listeners].revents & POLLIN) {
        char drain[64];
        // Ends when the pipe is empty, which needs a non-blocking read end; otherwise the last
        // read would hang.
        while (read(ctx->wakeup_fds[0], drain, sizeof(drain)) > 0) {
        }
      }
      // Heads first, in reverse so that removing one keeps the indexes of
      // those not yet looked at.
      for (size_t i = heads.size(); i-- > 0 && !StopRequested(ctx);) {
        // Any event counts, not just POLLIN, so that a hang-up or socket error reaches recv.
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
    // Runs after every poll, even one without events, since deadlines pass on their own.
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
  // By now num_threads is 0, so each worker has put itself on the list and this joins the last of
  // them.
  JoinFinishedWorkers(ctx);
  return nullptr;
}

namespace {

const char* TlsErrorText() {
  unsigned long err = ERR_get_error();
  return err == 0 ? "" : ERR_error_string(err, nullptr);
}

}  // namespace

// Has to run before SetPortsOption, which refuses "s" ports while ssl_ctx is null. With neither a
// certificate nor a callback this succeeds without creating a context.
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

// Opens one socket per list element and stops at the first failure. Those opened before it stay in
// listening_sockets and still have to be closed.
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
      // Saved first, as logging or close could change errno.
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

}  // namespace pelloch

using pelloch::LogError;

extern "C" {

// On success the caller owns the array and each address in it and has to free them one by one. On
// failure the result is 1, and *addrs and *count are left untouched.
int pl_get_bound_addresses(const pl_context* ctx, struct sockaddr_in*** addrs, int* count) {
  int n = static_cast<int>(ctx->listening_sockets.size());
  // calloc of 0 entries may return null, which would look like a lack of memory.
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

}  // extern "C"
