// Copyright (c) the Orvex developers.

#include "rpc/thrift-server.h"

#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <map>

#include <gflags/gflags.h>
#include <glog/logging.h>
#include <thrift/TConfiguration.h>
#include <thrift/TOutput.h>
#include <thrift/concurrency/Exception.h>
#include <thrift/concurrency/ThreadManager.h>
#include <thrift/TProcessor.h>
#include <thrift/server/TThreadPoolServer.h>
#include <thrift/server/TThreadedServer.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TSSLServerSocket.h>
#include <thrift/transport/TSSLSocket.h>
#include <thrift/transport/TServerSocket.h>
#include <thrift/transport/TSocket.h>

#include "common/flag-validators.h"
#include "rpc/authentication.h"
#include "rpc/bounded-protocol.h"
#include "rpc/buffered-transport.h"
#include "rpc/sasl-transport.h"
#include "rpc/thrift-util.h"
#include "util/debug-util.h"
#include "util/network-util.h"
#include "util/promise.h"
#include "util/thread.h"
#include "util/time.h"

DEFINE_int32(rpc_cnxn_attempts, 10, "Deprecated");
DEFINE_int32(rpc_cnxn_retry_interval_ms, 2000, "Deprecated");
DEFINE_int32(fe_max_message_size, 64 * 1024 * 1024,
    "The largest message, in bytes, that a client-facing Thrift server (Quendle, "
    "HiveServer2) accepts; a client that sends a larger one is disconnected. Servers "
    "between daemons accept up to 2 GiB.");
DEFINE_validator(fe_max_message_size, &orvex::ValidatePositiveFlag);
DEFINE_int32(rpc_negotiation_timeout_ms, 30000,
    "The longest time, in milliseconds, that a Thrift connection may take to set up "
    "its transport (with Kerberos or LDAP, the SASL negotiation), on the client and on "
    "the server side; on a server, also the longest a new connection may wait before the "
    "first bytes of its first call. 0 means no limit.");
DEFINE_int32(rpc_server_recv_timeout_ms, 5000,
    "On a Thrift server with a fixed pool of worker threads, the longest time, in "
    "milliseconds, that one read of a message that has begun may wait for the client; "
    "a client that stalls longer is disconnected, so stalled clients cannot hold every "
    "worker. Waiting for the next message is not limited. 0 means no limit.");
DEFINE_int32(rpc_server_send_timeout_ms, 5000,
    "On a Thrift server with a fixed pool of worker threads, the longest time, in "
    "milliseconds, that one write of a reply may wait for the client to take bytes; a "
    "client that stops reading longer is disconnected, so clients that never read their "
    "replies cannot hold every worker. 0 means no limit.");
DEFINE_int32(rpc_server_reply_timeout_ms, 300000,
    "On a Thrift server with a fixed pool of worker threads, the longest time, in "
    "milliseconds, that writing one whole reply may take; a client that takes its reply "
    "more slowly (a few bytes now and then) is disconnected, so slow readers cannot hold "
    "every worker for good. Handling the call is not counted. 0 means no limit.");
DEFINE_int32(rpc_daemon_server_stall_timeout_ms, 60000,
    "On a Thrift server with a thread per connection (the services between daemons), the "
    "longest time, in milliseconds, that one read of a call that has begun, or one write "
    "of its reply, may wait for the peer without any progress; a peer that stalls longer "
    "is disconnected and its thread freed. Handling the call and the wait for the next "
    "call are not limited. 0 means no limit.");

using apache::thrift::TConfiguration;
using apache::thrift::TException;
using apache::thrift::TOutput;
using apache::thrift::TProcessor;
using apache::thrift::concurrency::Runnable;
using apache::thrift::concurrency::ThreadManager;
using apache::thrift::protocol::TProtocol;
using apache::thrift::server::TServerEventHandler;
using apache::thrift::server::TThreadPoolServer;
using apache::thrift::server::TThreadedServer;
using apache::thrift::transport::TBufferedTransport;
using apache::thrift::transport::TServerSocket;
using apache::thrift::transport::TServerTransport;
using apache::thrift::transport::TSocket;
using apache::thrift::transport::TSSLServerSocket;
using apache::thrift::transport::TSSLSocketFactory;
using apache::thrift::transport::TSaslServerTransport;
using apache::thrift::transport::TSaslTransport;
using apache::thrift::transport::TTransport;
using apache::thrift::transport::TTransportException;
using apache::thrift::transport::TTransportFactory;

namespace orvex {

// The connection the calling thread serves; null on any other thread.
thread_local ThriftServer::ConnectionContext* __connection_context__ = nullptr;

// The socket of the connection the calling thread serves.
thread_local TSocket* current_timed_socket = nullptr;

// While a call is being served on this thread: what runs after its reply.
thread_local std::vector<std::function<void()>>* after_reply_actions = nullptr;

namespace {

// How long Start waits for the serving loop to listen.
const int TIMEOUT_MS = 2500;

// Back-off between accepts after a failed one.
const int64_t MIN_ACCEPT_BACKOFF_MS = 10;
const int64_t MAX_ACCEPT_BACKOFF_MS = 1000;

// Accept errors that no retry can mend: the listening socket itself is
// broken.
bool IsPermanentAcceptError(const std::string& text) {
  for (int error : {EBADF, ENOTSOCK, EINVAL, EOPNOTSUPP, EFAULT}) {
    std::string suffix = ": " + TOutput::strerror_s(error);
    if (text.size() >= suffix.size() &&
        text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0) {
      return true;
    }
  }
  return false;
}

// The whole-reply deadlines of the replies being written on pool servers. A
// client that takes a byte now and then makes every write progress, so no
// per-write time-out ends it, and it could hold a worker for good. One
// thread shuts down the socket of a reply still being written at its
// deadline: the write then fails and the connection ends as if its client
// had gone.
class ReplyDeadlines {
 public:
  static ReplyDeadlines* Get() {
    // Serves until the process ends, as the pool servers do.
    static ReplyDeadlines* instance = new ReplyDeadlines();
    return instance;
  }

  // Watches 'fd' from now for 'timeout_ms'; returns the token Disarm takes,
  // or 0 (not watched) when no watcher thread could be started. 'fd' must
  // stay open until Disarm.
  uint64_t Arm(int fd, int64_t timeout_ms, std::string description,
               Metrics::PrimitiveMetric<int64_t>* timed_out) {
    std::lock_guard<std::mutex> l(lock_);
    if (thread_ == nullptr) {
      Status started =
          Thread::Create("thrift-server", "reply-deadlines", [this] { Run(); }, &thread_);
      if (!started.ok()) {
        // Unwatched (0): the reply is still bounded by the send time-out,
        // and the next reply tries again.
        LOG_EVERY_N(WARNING, 100) << started.GetErrorMsg();
        return 0;
      }
    }
    const uint64_t token = next_token_++;
    const int64_t deadline_ms = MonotonicMillis() + timeout_ms;
    entries_[token] = Entry{fd, deadline_ms, timeout_ms, std::move(description), timed_out};
    // Replies armed with the same time-out end in the order they began: the
    // watcher needs waking only for an earlier one.
    if (deadline_ms < wake_ms_) wake_.notify_one();
    return token;
  }

  void Disarm(uint64_t token) {
    std::lock_guard<std::mutex> l(lock_);
    entries_.erase(token);
  }

 private:
  struct Entry {
    int fd;
    int64_t deadline_ms;
    int64_t timeout_ms;
    std::string description;
    Metrics::PrimitiveMetric<int64_t>* timed_out;
  };

  void Run() {
    std::unique_lock<std::mutex> l(lock_);
    while (true) {
      const int64_t now_ms = MonotonicMillis();
      wake_ms_ = INT64_MAX;
      for (auto it = entries_.begin(); it != entries_.end();) {
        const Entry& e = it->second;
        if (e.deadline_ms > now_ms) {
          wake_ms_ = std::min(wake_ms_, e.deadline_ms);
          ++it;
          continue;
        }
        // Under the lock: the serving thread disarms before it closes the
        // descriptor, so it is still this connection's.
        shutdown(e.fd, SHUT_RDWR);
        LOG(INFO) << e.description << " did not take its reply within " << e.timeout_ms
                  << "ms; closing it";
        if (e.timed_out != nullptr) e.timed_out->Increment(1);
        it = entries_.erase(it);
      }
      if (wake_ms_ == INT64_MAX) {
        wake_.wait(l);
      } else {
        wake_.wait_for(l, std::chrono::milliseconds(wake_ms_ - now_ms));
      }
    }
  }

  std::mutex lock_;
  std::condition_variable wake_;
  std::map<uint64_t, Entry> entries_;
  uint64_t next_token_ = 1;
  // When the watcher wakes next by itself.
  int64_t wake_ms_ = INT64_MAX;
  std::unique_ptr<Thread> thread_;
};

// The reply the calling thread answers on a pool server, while its call is
// being served.
struct ReplyWatch {
  TSocket* socket;
  int timeout_ms;
  std::string description;
  Metrics::PrimitiveMetric<int64_t>* timed_out;
  // Set once the reply has begun.
  uint64_t token = 0;
};
thread_local ReplyWatch* current_reply_watch = nullptr;

// Told by the service's processor where a reply begins (after the handler
// has run, so the time the call takes is not counted); passes every event
// on to the processor's own handler, if it had one.
class ReplyDeadlineEvents : public apache::thrift::TProcessorEventHandler {
 public:
  explicit ReplyDeadlineEvents(std::shared_ptr<TProcessorEventHandler> next)
    : next_(std::move(next)) {}

  void* getContext(const char* fn_name, void* server_context) override {
    return next_ != nullptr ? next_->getContext(fn_name, server_context) : nullptr;
  }
  void freeContext(void* ctx, const char* fn_name) override {
    if (next_ != nullptr) next_->freeContext(ctx, fn_name);
  }
  void preRead(void* ctx, const char* fn_name) override {
    if (next_ != nullptr) next_->preRead(ctx, fn_name);
  }
  void postRead(void* ctx, const char* fn_name, uint32_t bytes) override {
    if (next_ != nullptr) next_->postRead(ctx, fn_name, bytes);
  }
  void preWrite(void* ctx, const char* fn_name) override {
    ReplyWatch* watch = current_reply_watch;
    if (watch != nullptr && watch->token == 0) {
      watch->token = ReplyDeadlines::Get()->Arm(watch->socket->getSocketFD(),
                                                watch->timeout_ms, watch->description,
                                                watch->timed_out);
    }
    if (next_ != nullptr) next_->preWrite(ctx, fn_name);
  }
  void postWrite(void* ctx, const char* fn_name, uint32_t bytes) override {
    if (next_ != nullptr) next_->postWrite(ctx, fn_name, bytes);
  }
  void asyncComplete(void* ctx, const char* fn_name) override {
    if (next_ != nullptr) next_->asyncComplete(ctx, fn_name);
  }
  void handlerError(void* ctx, const char* fn_name) override {
    if (next_ != nullptr) next_->handlerError(ctx, fn_name);
  }

 private:
  const std::shared_ptr<TProcessorEventHandler> next_;
};

std::string PeerOf(const ThriftServer::ConnectionContext* context) {
  return context == nullptr ? std::string("an unknown peer")
                            : context->network_address.hostname + ":" +
                                  std::to_string(context->network_address.port);
}

// Wraps every server's processor:
// - a message the protocol refuses (too large for the server's limit, a
//   first word that starts no Thrift message, lengths or types no message
//   holds) is logged as an error naming the peer before its connection
//   closes; the library itself would only say so at verbose level;
// - a connection that has not yet called waits for its first call no
//   longer than a transport's set-up;
// - once a call's first bytes have arrived, each read of it and each write
//   of its reply wait for the peer a bounded time without progress, so a
//   peer that stalls in the middle of a call cannot keep its thread for
//   good: briefly on a pool server, whose workers are few, generously on a
//   server between daemons, whose peers may be busy; the time the handler
//   takes and the wait for the next call are not bounded;
// - on a pool server, a whole reply is bounded too (a client that takes a
//   byte now and then defeats the per-write bound).
class ServingProcessor : public TProcessor {
 public:
  ServingProcessor(std::shared_ptr<TProcessor> wrapped, const std::string& server_name,
                   int64_t max_message_size, bool pool,
                   Metrics::PrimitiveMetric<int64_t>* timed_out)
    : wrapped_(std::move(wrapped)),
      server_name_(server_name),
      max_message_size_(max_message_size),
      pool_(pool),
      timed_out_(timed_out) {
    if (pool_) {
      wrapped_->setEventHandler(
          std::make_shared<ReplyDeadlineEvents>(wrapped_->getEventHandler()));
    }
  }

  bool process(std::shared_ptr<TProtocol> in, std::shared_ptr<TProtocol> out,
               void* connection_context) override {
    std::vector<std::function<void()>> after_reply;
    struct RunAfterReply {
      std::vector<std::function<void()>>* actions;
      ~RunAfterReply() {
        after_reply_actions = nullptr;
        for (std::function<void()>& fn : *actions) fn();
      }
    } run_after_reply{&after_reply};
    after_reply_actions = &after_reply;
    try {
      return TimedProcess(in, out, connection_context);
    } catch (const apache::thrift::protocol::TProtocolException& e) {
      LogRefusal(connection_context, e.what());
      throw;
    } catch (const TTransportException& e) {
      // The transport's own count of the message's bytes ran out.
      if (IsMessageSizeRefusal(e)) {
        LogRefusal(connection_context, "the message is larger than the limit of " +
                                           std::to_string(max_message_size_) + " bytes");
      } else if (e.getType() == TTransportException::TIMED_OUT &&
                 current_timed_socket != nullptr) {
        LOG(INFO) << "ThriftServer '" << server_name_ << "': closing the connection from "
                  << PeerOf(static_cast<ThriftServer::ConnectionContext*>(connection_context))
                  << ", which stalled in the middle of a call: " << e.what();
        if (timed_out_ != nullptr) timed_out_->Increment(1);
      }
      throw;
    }
  }

 private:
  bool TimedProcess(const std::shared_ptr<TProtocol>& in, const std::shared_ptr<TProtocol>& out,
                    void* connection_context) {
    TSocket* socket = current_timed_socket;
    auto* context = static_cast<ThriftServer::ConnectionContext*>(connection_context);
    const int first_call_timeout_ms = std::max(FLAGS_rpc_negotiation_timeout_ms, 0);
    if (socket != nullptr && context != nullptr && !context->has_called &&
        first_call_timeout_ms > 0) {
      // A connection that has never sent a call is no idle session or
      // cached connection: one that stays silent (or whose peer is gone
      // without a word) would hold its thread for good, and a few of them
      // every worker of a pool.
      socket->setRecvTimeout(first_call_timeout_ms);
      try {
        if (!in->getTransport()->peek()) return false;
      } catch (const TTransportException& e) {
        if (e.getType() != TTransportException::TIMED_OUT) throw;
        LOG(INFO) << "ThriftServer '" << server_name_ << "': closing a connection from "
                  << PeerOf(context) << " that sent no call within " << first_call_timeout_ms
                  << "ms";
        if (timed_out_ != nullptr) timed_out_->Increment(1);
        return false;
      }
      socket->setRecvTimeout(0);
    }
    if (context != nullptr) context->has_called = true;
    int recv_timeout_ms = std::max(FLAGS_rpc_daemon_server_stall_timeout_ms, 0);
    int send_timeout_ms = recv_timeout_ms;
    int reply_timeout_ms = 0;
    if (pool_) {
      recv_timeout_ms = std::max(FLAGS_rpc_server_recv_timeout_ms, 0);
      send_timeout_ms = std::max(FLAGS_rpc_server_send_timeout_ms, 0);
      reply_timeout_ms = std::max(FLAGS_rpc_server_reply_timeout_ms, 0);
    }
    if (socket == nullptr ||
        (recv_timeout_ms == 0 && send_timeout_ms == 0 && reply_timeout_ms == 0)) {
      return wrapped_->process(in, out, connection_context);
    }
    // False: the client has closed.
    if (!in->getTransport()->peek()) return false;
    // The reply is written within the call, so a client that stops reading
    // it holds the thread as long as one that stops sending.
    socket->setRecvTimeout(recv_timeout_ms);
    socket->setSendTimeout(send_timeout_ms);
    // The description is only logged by an armed reply deadline: a call
    // without one does not build it (two strings per call on a server
    // between daemons).
    ReplyWatch watch{socket, reply_timeout_ms,
                     reply_timeout_ms > 0 ? "ThriftServer '" + server_name_ +
                                                "': the connection from " + PeerOf(context)
                                          : std::string(),
                     timed_out_};
    if (reply_timeout_ms > 0) current_reply_watch = &watch;
    struct Lift {
      TSocket* socket;
      ReplyWatch* watch;
      ~Lift() {
        current_reply_watch = nullptr;
        // Before the connection's descriptor can be closed.
        if (watch->token != 0) ReplyDeadlines::Get()->Disarm(watch->token);
        // After a failed call the connection ends and is not waited on.
        // Only the receive time-out is lifted: the wait for the next call
        // is a read, and nothing is written between calls, so the send
        // time-out stays until the next call sets it again.
        if (std::uncaught_exceptions() == 0) socket->setRecvTimeout(0);
      }
    } lift{socket, &watch};
    return wrapped_->process(in, out, connection_context);
  }

  void LogRefusal(void* connection_context, const std::string& reason) {
    LOG(ERROR) << "ThriftServer '" << server_name_ << "': refused a message from "
               << PeerOf(static_cast<ThriftServer::ConnectionContext*>(connection_context))
               << " and closed its connection: " << reason;
  }

  const std::shared_ptr<TProcessor> wrapped_;
  const std::string server_name_;
  const int64_t max_message_size_;
  const bool pool_;
  Metrics::PrimitiveMetric<int64_t>* const timed_out_;
};

}  // namespace

// The library's server socket (plain or TLS) with an accept that outlives
// failures: the library's serving loop ends for good on any accept error, and
// with it the port is silently no longer served. Errors that pass (too many
// open files, a connection aborted before it was taken, ...) are counted,
// logged and tried again after a growing pause; an error that cannot pass
// ends the process.
template <class Base>
class ThriftServer::ServerSocket : public Base {
 public:
  template <class... Args>
  explicit ServerSocket(ThriftServer* server, Args&&... args)
    : Base(std::forward<Args>(args)...), server_(server), interrupted_(false) {}

  void interrupt() override {
    interrupted_ = true;
    Base::interrupt();
  }

 protected:
  std::shared_ptr<TTransport> acceptImpl() override {
    int64_t backoff_ms = MIN_ACCEPT_BACKOFF_MS;
    while (true) {
      try {
        std::shared_ptr<TTransport> client = Base::acceptImpl();
        if (!server_->AdmitConnection()) {
          client->close();
          continue;
        }
        return client;
      } catch (const TTransportException& e) {
        if (interrupted_ || e.getType() != TTransportException::UNKNOWN) throw;
        if (IsPermanentAcceptError(e.what())) server_->ExitOnServingLoopEnd(e.what());
        server_->OnAcceptError(e.what(), backoff_ms);
      }
      // Short steps, so a stop is not held up by the pause.
      int64_t deadline = MonotonicMillis() + backoff_ms;
      while (!interrupted_ && MonotonicMillis() < deadline) {
        SleepForMs(std::min<int64_t>(10, deadline - MonotonicMillis()));
      }
      backoff_ms = std::min(2 * backoff_ms, MAX_ACCEPT_BACKOFF_MS);
    }
  }

 private:
  ThriftServer* const server_;
  std::atomic<bool> interrupted_;
};

// Wraps the provider's factory, which the serving loop calls on its one
// accepting thread for every new connection (twice: for its input and its
// output side):
// - a factory that reads from the peer here gets a time-out, so a peer that
//   connects and stays silent cannot hold up every later connection (the
//   SASL factory leaves its negotiation to the serving thread, with the same
//   time-out);
// - its failure closes that connection only: the library ends the whole
//   serving loop on any exception from here other than a few types;
// - the transport gets the server's configuration and message size limit.
class ThriftServer::ServerTransportFactory : public TTransportFactory {
 public:
  ServerTransportFactory(const std::string& server_name,
                         std::shared_ptr<TTransportFactory> wrapped,
                         std::shared_ptr<TConfiguration> configuration)
    : server_name_(server_name), wrapped_(wrapped), configuration_(configuration) {}

  std::shared_ptr<TTransport> getTransport(std::shared_ptr<TTransport> client) override {
    std::shared_ptr<TSocket> socket = std::dynamic_pointer_cast<TSocket>(client);
    int timeout_ms = std::max(FLAGS_rpc_negotiation_timeout_ms, 0);
    if (socket != nullptr) {
      socket->setConfiguration(configuration_);
      // Accepted sockets are built with the library's default maximum.
      ResetMessageSizeCount(socket.get());
      socket->setRecvTimeout(timeout_ms);
      socket->setSendTimeout(timeout_ms);
    }
    std::shared_ptr<TTransport> transport;
    try {
      transport = wrapped_->getTransport(client);
      if (socket != nullptr) {
        socket->setRecvTimeout(0);
        socket->setSendTimeout(0);
      }
    } catch (const std::exception& e) {
      std::string peer = socket != nullptr
          ? socket->getPeerAddress() + ":" + std::to_string(socket->getPeerPort())
          : "unknown peer";
      LOG(WARNING) << "ThriftServer '" << server_name_ << "': closing the connection from "
                   << peer << ", its transport could not be set up: " << e.what();
      // A type on which the serving loop closes this connection and goes on.
      throw TTransportException(TTransportException::CLIENT_DISCONNECT, e.what());
    }
    if (auto sasl = std::dynamic_pointer_cast<TSaslTransport>(transport)) {
      sasl->setNegotiationTimeoutMs(timeout_ms);
      sasl->setMaxFrameBytes(static_cast<uint32_t>(configuration_->getMaxMessageSize()));
      // Buffered above SASL as without it, the count of each message
      // starting afresh, and one frame per flush: not per value the
      // protocol writes, nor per buffer (clients that read each message as
      // one frame could not read a message larger than the buffer).
      transport = std::make_shared<BufferedTransport>(transport, configuration_, true);
    }
    transport->setConfiguration(configuration_);
    try {
      // The limit applies from the first message on; every later message
      // starts the count again with it (BufferedTransport).
      transport->updateKnownMessageSize(configuration_->getMaxMessageSize());
    } catch (const TTransportException&) {
      // The transport's own limit is already lower; it gives way to the
      // server's at the end of the first message.
    }
    return transport;
  }

 private:
  const std::string server_name_;
  const std::shared_ptr<TTransportFactory> wrapped_;
  const std::shared_ptr<TConfiguration> configuration_;
};

Status ThriftServer::ThriftServerEventProcessor::StartAndWaitForServer(
    std::unique_lock<std::mutex>* lock) {
  thrift_server_->started_ = false;
  ThriftServer* server = thrift_server_;
  RETURN_IF_ERROR(orvex::Thread::Create("thrift-server", "supervise-" + server->name_,
                                        [server] { server->Supervise(); },
                                        &server->server_thread_));

  // The monotonic clock: setting the wall clock neither cuts the wait short
  // nor stretches it.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(TIMEOUT_MS);
  while (!signal_fired_) {
    if (signal_cond_.wait_until(*lock, deadline) == std::cv_status::timeout &&
        !signal_fired_) {
      std::string msg = "ThriftServer '" + thrift_server_->name_ + "' (on port: " +
          std::to_string(thrift_server_->port_) + ") did not start within " +
          std::to_string(TIMEOUT_MS) + "ms";
      LOG(ERROR) << msg;
      return Status(msg);
    }
  }
  if (!thrift_server_->started_) {
    std::string msg = "ThriftServer '" + thrift_server_->name_ + "' (on port: " +
        std::to_string(thrift_server_->port_) + ") did not start correctly ";
    LOG(ERROR) << msg;
    return Status(msg);
  }
  return Status::OK;
}

void ThriftServer::ThriftServerEventProcessor::SignalLoopEnded() {
  std::lock_guard<std::mutex> l(signal_lock_);
  thrift_server_->started_ = false;
  signal_fired_ = true;
  // Under the lock: once a waiter sees the signal it may destroy the server,
  // and this object with it.
  signal_cond_.notify_all();
}

void ThriftServer::ThriftServerEventProcessor::preServe() {
  {
    std::lock_guard<std::mutex> l(signal_lock_);
    if (thrift_server_->port_ == 0) {
      auto* socket = dynamic_cast<TServerSocket*>(thrift_server_->server_->getServerTransport().get());
      if (socket != nullptr) thrift_server_->port_ = socket->getPort();
    }
    signal_fired_ = true;
    thrift_server_->started_ = true;
  }
  signal_cond_.notify_all();
}

void* ThriftServer::ThriftServerEventProcessor::createContext(
    std::shared_ptr<TProtocol> input, std::shared_ptr<TProtocol> output) {
  std::shared_ptr<TTransport> transport = input->getTransport();
  std::shared_ptr<ConnectionContext> context = std::make_shared<ConnectionContext>();
  std::shared_ptr<TTransport> underlying;
  // A TLS handshake runs at the socket's first read, on this thread, after
  // the factory has lifted the negotiation time-out: a peer that stops
  // inside the handshake would hold this thread (a pool worker) for ever.
  // The handshake, and the wait for the first bytes after it, are bounded
  // like the rest of the negotiation; a peer that misses it is closed.
  {
    std::shared_ptr<TTransport> bottom = transport;
    if (auto buffered = std::dynamic_pointer_cast<TBufferedTransport>(bottom)) {
      bottom = buffered->getUnderlyingTransport();
    }
    if (auto sasl_below = std::dynamic_pointer_cast<TSaslServerTransport>(bottom)) {
      bottom = sasl_below->getUnderlyingTransport();
    }
    auto ssl = std::dynamic_pointer_cast<apache::thrift::transport::TSSLSocket>(bottom);
    const int timeout_ms = std::max(FLAGS_rpc_negotiation_timeout_ms, 0);
    if (ssl != nullptr && timeout_ms > 0) {
      ssl->setRecvTimeout(timeout_ms);
      ssl->setSendTimeout(timeout_ms);
      try {
        ssl->peek();
      } catch (const TException& e) {
        LOG(INFO) << "ThriftServer '" << thrift_server_->name_
                  << "': closing a connection whose TLS handshake did not complete: "
                  << e.what();
        ssl->close();
      }
      if (ssl->isOpen()) {
        ssl->setRecvTimeout(0);
        ssl->setSendTimeout(0);
      }
    }
  }
  // A SASL transport sits under a buffered one.
  std::shared_ptr<TSaslServerTransport> sasl;
  if (auto buffered = std::dynamic_pointer_cast<TBufferedTransport>(transport)) {
    sasl = std::dynamic_pointer_cast<TSaslServerTransport>(buffered->getUnderlyingTransport());
  }
  if (thrift_server_->auth_provider_->is_sasl() && sasl != nullptr) {
    underlying = sasl->getUnderlyingTransport();
    try {
      // The factory leaves the negotiation to this thread, and the user is
      // known only once it has succeeded.
      sasl->open();
      context->username = sasl->getUsername();
    } catch (const TException& e) {
      // The connection's first read fails the same way and ends it.
      LOG(INFO) << "ThriftServer '" << thrift_server_->name_
                << "': SASL negotiation failed: " << e.what();
    }
  } else if (auto buffered = std::dynamic_pointer_cast<TBufferedTransport>(transport)) {
    underlying = buffered->getUnderlyingTransport();
  }
  std::shared_ptr<TSocket> socket = std::dynamic_pointer_cast<TSocket>(underlying);
  context->server_name = thrift_server_->name_;
  if (socket != nullptr) {
    context->network_address =
        MakeNetworkAddress(socket->getPeerAddress(), socket->getPeerPort());
  }

  {
    std::lock_guard<std::mutex> l(thrift_server_->connection_contexts_lock_);
    UUIDToTUniqueId(thrift_server_->uuid_generator_(), &context->connection_id);
    __connection_context__ = context.get();
    thrift_server_->connection_contexts_[context.get()] = context;
  }

  if (thrift_server_->connection_handler_ != nullptr) {
    thrift_server_->connection_handler_->ConnectionStart(*context);
  }
  if (thrift_server_->metrics_enabled_) {
    thrift_server_->connections_in_use_metric_->Increment(1);
    thrift_server_->total_connections_metric_->Increment(1);
  }
  return context.get();
}

void ThriftServer::ThriftServerEventProcessor::processContext(
    void* context, std::shared_ptr<TTransport> transport) {
  __connection_context__ = reinterpret_cast<ConnectionContext*>(context);
  // Called before each message is read: the socket whose reads the
  // message's time-out bounds.
  current_timed_socket = dynamic_cast<TSocket*>(transport.get());
}

void ThriftServer::ThriftServerEventProcessor::deleteContext(
    void* context, std::shared_ptr<TProtocol> input, std::shared_ptr<TProtocol> output) {
  ConnectionContext* connection_context = reinterpret_cast<ConnectionContext*>(context);
  __connection_context__ = connection_context;
  if (thrift_server_->connection_handler_ != nullptr) {
    thrift_server_->connection_handler_->ConnectionEnd(*connection_context);
  }
  {
    std::lock_guard<std::mutex> l(thrift_server_->connection_contexts_lock_);
    thrift_server_->connection_contexts_.erase(connection_context);
  }
  // The context is gone; a pool worker serves other connections next and
  // must not find this one as its own.
  __connection_context__ = nullptr;
  current_timed_socket = nullptr;
  if (thrift_server_->metrics_enabled_) {
    thrift_server_->connections_in_use_metric_->Increment(-1);
  }
}

ThriftServer::ThriftServer(const std::string& name,
                           const std::shared_ptr<TProcessor>& processor, int port,
                           AuthProvider* auth_provider, Metrics* metrics,
                           int num_worker_threads, ServerType server_type)
  : started_(false),
    port_(port),
    ssl_enabled_(false),
    num_worker_threads_(num_worker_threads),
    server_type_(server_type),
    name_(name),
    processor_(processor),
    connection_handler_(nullptr),
    metrics_enabled_(false),
    connections_in_use_metric_(nullptr),
    total_connections_metric_(nullptr),
    accept_errors_metric_(nullptr),
    timed_out_connections_metric_(nullptr),
    auth_provider_(auth_provider),
    configuration_(ThriftConfiguration()),
    stop_requested_(false) {
  if (auth_provider_ == nullptr) {
    auth_provider_ = AuthManager::GetInstance()->GetServerFacingAuthProvider();
  }
  if (metrics != nullptr) {
    metrics_enabled_ = true;
    std::string prefix = "orvex.thrift-server." + name_;
    connections_in_use_metric_ =
        metrics->CreateAndRegisterPrimitiveMetric<int64_t>(prefix + ".connections-in-use", 0);
    total_connections_metric_ =
        metrics->CreateAndRegisterPrimitiveMetric<int64_t>(prefix + ".total-connections", 0);
    accept_errors_metric_ =
        metrics->CreateAndRegisterPrimitiveMetric<int64_t>(prefix + ".accept-errors", 0);
    timed_out_connections_metric_ = metrics->CreateAndRegisterPrimitiveMetric<int64_t>(
        prefix + ".timed-out-connections", 0);
  }
}

ThriftServer::~ThriftServer() {
  // The library's server would otherwise be freed under its own serving
  // loop and under connection threads that still report to it.
  if (started_ && server_thread_ != nullptr && !stop_requested_) {
    CHECK(server_type_ == Threaded) << "a pool server serves until the process ends";
    StopForTesting();
  }
}

void ThriftServer::SetMaxMessageSize(int32_t max_message_size) {
  CHECK(!started_);
  CHECK_GT(max_message_size, 0);
  std::shared_ptr<TConfiguration> process = ThriftConfiguration();
  configuration_ = std::make_shared<TConfiguration>(
      max_message_size, process->getMaxFrameSize(), process->getRecursionLimit());
}

void ThriftServer::SetBindAddress(const std::string& address) {
  CHECK(!started_);
  bind_address_ = address;
}

Status ThriftServer::EnableSsl(const std::string& certificate,
                               const std::string& private_key) {
  CHECK(!started_);
  if (certificate.empty()) return Status("SSL certificate path may not be blank");
  if (private_key.empty()) return Status("SSL private key path may not be blank");
  struct stat info;
  if (stat(certificate.c_str(), &info) != 0) {
    return Status("Certificate file " + certificate + " does not exist");
  }
  if (stat(private_key.c_str(), &info) != 0) {
    return Status("Private key file " + private_key + " does not exist");
  }
  ssl_enabled_ = true;
  certificate_path_ = certificate;
  private_key_path_ = private_key;
  return Status::OK;
}

Status ThriftServer::CreateSocket(std::shared_ptr<TServerTransport>* socket) {
  if (!ssl_enabled_) {
    if (bind_address_.empty()) {
      socket->reset(new ServerSocket<TServerSocket>(this, static_cast<int>(port_)));
    } else {
      socket->reset(new ServerSocket<TServerSocket>(this, bind_address_, static_cast<int>(port_)));
    }
    return Status::OK;
  }
  try {
    IgnoreSigPipeForTls();
    std::shared_ptr<TSSLSocketFactory> factory = std::make_shared<TSSLSocketFactory>();
    factory->loadCertificate(certificate_path_.c_str(), "PEM");
    factory->loadPrivateKey(private_key_path_.c_str(), "PEM");
    if (bind_address_.empty()) {
      socket->reset(new ServerSocket<TSSLServerSocket>(this, static_cast<int>(port_), factory));
    } else {
      socket->reset(
          new ServerSocket<TSSLServerSocket>(this, bind_address_, static_cast<int>(port_), factory));
    }
  } catch (const TException& e) {
    return Status(std::string("Could not create SSL socket: ") + e.what());
  }
  return Status::OK;
}

Status ThriftServer::Start() {
  CHECK(!started_);
  std::shared_ptr<BoundedBinaryProtocolFactory> protocol_factory =
      std::make_shared<BoundedBinaryProtocolFactory>();
  std::shared_ptr<ThriftThreadFactory> thread_factory =
      std::make_shared<ThriftThreadFactory>("thrift-server", name_);

  std::shared_ptr<TServerTransport> server_socket;
  RETURN_IF_ERROR(CreateSocket(&server_socket));

  std::shared_ptr<TTransportFactory> provider_factory;
  RETURN_IF_ERROR(auth_provider_->GetServerTransportFactory(&provider_factory));
  std::shared_ptr<TTransportFactory> transport_factory =
      std::make_shared<ServerTransportFactory>(name_, provider_factory, configuration_);
  std::shared_ptr<TProcessor> serving_processor = std::make_shared<ServingProcessor>(
      processor_, name_, configuration_->getMaxMessageSize(), server_type_ == ThreadPool,
      timed_out_connections_metric_);

  switch (server_type_) {
    case ThreadPool: {
      std::shared_ptr<ThreadManager> thread_mgr =
          ThreadManager::newSimpleThreadManager(num_worker_threads_, 0);
      thread_mgr->threadFactory(thread_factory);
      try {
        thread_mgr->start();
      } catch (const TException& e) {
        // More workers than the machine lets the process start. The
        // manager counts the workers it meant to start, so stopping it
        // would wait for ever for those that never did: it is kept, with
        // the workers that did start idle, for the rest of the process
        // (which, at start-up, ends with this error).
        static std::mutex* kept_lock = new std::mutex();
        static auto* kept = new std::vector<std::shared_ptr<ThreadManager>>();
        {
          std::lock_guard<std::mutex> l(*kept_lock);
          kept->push_back(thread_mgr);
        }
        std::string msg = "ThriftServer '" + name_ + "' could not start its " +
            std::to_string(num_worker_threads_) + " worker threads: " + e.what();
        LOG(ERROR) << msg;
        return Status(msg);
      }
      server_.reset(new TThreadPoolServer(serving_processor, server_socket, transport_factory,
                                          protocol_factory, thread_mgr));
      break;
    }
    case Threaded:
      server_.reset(new TThreadedServer(serving_processor, server_socket, transport_factory,
                                        protocol_factory, thread_factory));
      break;
    default: {
      std::string msg = "Unsupported server type: " + std::to_string(server_type_);
      LOG(ERROR) << msg;
      return Status(msg);
    }
  }

  std::shared_ptr<ThriftServerEventProcessor> event_processor =
      std::make_shared<ThriftServerEventProcessor>(this);
  server_->setServerEventHandler(event_processor);

  RETURN_IF_ERROR(StartAndWaitForServer());

  LOG(INFO) << "ThriftServer '" << name_ << "' started on port: " << port_
            << (ssl_enabled_ ? "s" : "");
  CHECK(started_);
  return Status::OK;
}

Status ThriftServer::StartAndWaitForServer() {
  auto* event_processor =
      static_cast<ThriftServerEventProcessor*>(server_->getEventHandler().get());
  // Held while the supervisor starts, so its signal cannot be lost.
  std::unique_lock<std::mutex> l(*event_processor->signal_lock());
  return event_processor->StartAndWaitForServer(&l);
}

void ThriftServer::Supervise() {
  CHECK(server_ != nullptr);
  try {
    server_->serve();
  } catch (const TException& e) {
    LOG(ERROR) << "ThriftServer '" << name_ << "' (on port: " << port_
               << ") exited due to TException: " << e.what();
  }
  if (started_ && !stop_requested_) ExitOnServingLoopEnd("the serving loop ended");
  auto* event_processor =
      static_cast<ThriftServerEventProcessor*>(server_->getEventHandler().get());
  // Last: a waiting Start may return and its caller destroy the server.
  event_processor->SignalLoopEnded();
}

void ThriftServer::ExitOnServingLoopEnd(const std::string& reason) {
  LOG(ERROR) << "ThriftServer '" << name_ << "' (on port: " << port_
             << ") can no longer accept connections (" << reason << "); exiting";
  google::FlushLogFiles(google::GLOG_INFO);
  // Other threads go on running: no static destructors under their feet.
  _exit(1);
}

void ThriftServer::OnAcceptError(const std::string& error, int64_t backoff_ms) {
  if (metrics_enabled_) accept_errors_metric_->Increment(1);
  LOG(ERROR) << "ThriftServer '" << name_ << "' (on port: " << port_
             << ") failed to accept a connection: " << error << "; trying again in "
             << backoff_ms << "ms";
}

void ThriftServer::SetMaxConnections(int max_connections) {
  CHECK(!started_);
  max_connections_ = max_connections;
}

bool ThriftServer::AdmitConnection() {
  if (max_connections_ <= 0) return true;
  // Counted by the serving loop on this same accepting thread, so the count
  // is exact here.
  auto* framework = dynamic_cast<apache::thrift::server::TServerFramework*>(server_.get());
  if (framework == nullptr) return true;
  if (framework->getConcurrentClientCount() < max_connections_) return true;
  const int64_t refused = ++refused_connections_;
  // One line for the first refusal and then every thousandth: a flood
  // would otherwise fill the log.
  if (refused == 1 || refused % 1000 == 0) {
    LOG(WARNING) << "ThriftServer '" << name_ << "' (on port: " << port_
                 << ") closed a connection beyond its limit of " << max_connections_
                 << " open connections (" << refused << " so far)";
  }
  return false;
}

void ThriftServer::Join() {
  CHECK(server_thread_ != nullptr);
  CHECK(started_);
  server_thread_->Join();
}

void ThriftServer::StopForTesting() {
  CHECK(server_thread_ != nullptr);
  CHECK(server_ != nullptr);
  CHECK(server_type_ == Threaded) << "server_type_ == Threaded";
  stop_requested_ = true;
  server_->stop();
  // The loop may end at any moment now; the supervisor is joined whether or
  // not it already has.
  server_thread_->Join();
}

const TUniqueId& ThriftServer::GetThreadConnectionId() {
  CHECK(__connection_context__ != nullptr) << "not on a thread serving a connection";
  return __connection_context__->connection_id;
}

ThriftServer::ConnectionContext* ThriftServer::GetThreadConnectionContext() {
  return __connection_context__;
}

void ThriftServer::RunAfterReply(std::function<void()> fn) {
  if (after_reply_actions == nullptr) {
    fn();
    return;
  }
  after_reply_actions->push_back(std::move(fn));
}

void IgnoreSigPipeForTls() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction current;
    CHECK_EQ(0, sigaction(SIGPIPE, nullptr, &current));
    if (current.sa_handler == SIG_DFL) signal(SIGPIPE, SIG_IGN);
  });
}

std::shared_ptr<apache::thrift::concurrency::Thread> ThriftThreadFactory::newThread(
    std::shared_ptr<Runnable> runnable) const {
  std::string name = prefix_ + "-" + std::to_string(count_++);
  std::shared_ptr<ThriftThread> result =
      std::make_shared<ThriftThread>(group_, name, runnable);
  runnable->thread(result);
  return result;
}

uint64_t ThriftThreadFactory::getCurrentThreadId() const {
  return static_cast<uint64_t>(pthread_self());
}

ThriftThread::ThriftThread(const std::string& group, const std::string& name,
                           std::shared_ptr<Runnable> runnable)
  // Detached: the library's thread object then leaves its own (never
  // started) std::thread alone when destroyed.
  : apache::thrift::concurrency::Thread(true, runnable),
    id_(0),
    group_(group),
    name_(name) {}

ThriftThread::~ThriftThread() {}

namespace {

void RunRunnable(std::shared_ptr<Runnable> runnable, Promise<uint64_t>* started) {
  started->Set(static_cast<uint64_t>(pthread_self()));
  runnable->run();
}

}  // namespace

void ThriftThread::start() {
  Promise<uint64_t> started;
  // The new thread keeps the runnable alive by itself: the library may drop
  // this object while the runnable still runs.
  std::shared_ptr<Runnable> work = runnable();
  Status status = orvex::Thread::Create(
      group_, name_, [work, &started] { RunRunnable(work, &started); }, &thread_);
  // The library's own answer when it cannot make a thread.
  if (!status.ok()) {
    throw apache::thrift::concurrency::SystemResourceException(status.GetErrorMsg());
  }
  id_ = started.Get();
}

void ThriftThread::join() {
  if (thread_ != nullptr) thread_->Join();
}

Status WaitForLocalServer(const ThriftServer& server, int num_retries,
                          int retry_interval_ms) {
  return WaitForServer("localhost", server.port(), num_retries, retry_interval_ms);
}

}  // namespace orvex
