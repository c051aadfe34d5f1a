// Copyright (c) the Orvex developers.

#include "rpc/thrift-server.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <list>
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

DEFINE_int32(rpc_max_negotiating_connections, 256,
    "On a client-facing Thrift server with TLS or SASL, the most connections that may be "
    "setting up their transport (the TLS handshake, the SASL negotiation) at once; each "
    "takes a pool worker only once it is set up. A new connection beyond it closes the "
    "oldest one still setting up. 0 means no limit.");
DEFINE_int32(rpc_max_negotiating_connections_per_address, 64,
    "On a client-facing Thrift server with TLS or SASL, the most connections from one peer "
    "address that may be setting up their transport at once; a new one beyond it closes "
    "the oldest from that address still setting up. 0 means no limit.");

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
using apache::thrift::transport::TSSLSocket;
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
  ServerTransportFactory(ThriftServer* server, std::shared_ptr<TTransportFactory> wrapped,
                         std::shared_ptr<TConfiguration> configuration)
    : server_(server),
      server_name_(server->name_),
      wrapped_(wrapped),
      configuration_(configuration) {}

  // A connection that was negotiated before the serving loop saw it comes
  // with its transports already made.
  std::shared_ptr<TTransport> getTransport(std::shared_ptr<TTransport> client) override;

  // Makes one side's transport over 'client', as the serving loop would.
  std::shared_ptr<TTransport> Build(std::shared_ptr<TTransport> client) {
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
  ThriftServer* const server_;
  const std::string server_name_;
  const std::shared_ptr<TTransportFactory> wrapped_;
  const std::shared_ptr<TConfiguration> configuration_;
};

// The connections of a pool server whose transport has a set-up to run (a
// TLS handshake, a SASL negotiation) are set up here, before the serving
// loop hands them to the pool: a pool worker only ever serves a connection
// whose peer has finished it. Otherwise a few peers that connect and stop
// in the middle of a handshake would hold every worker until the time-out,
// and by connecting again keep every other client out for good.
//
// Each connection in set-up has a thread of its own while it lasts (threads
// are kept for the next ones a while), and the whole set-up is bounded by
// the negotiation time-out from the accept on. The number of connections in
// set-up is bounded, overall and per peer address: past a bound, the oldest
// one (of that address) is closed, so a new client always gets its turn,
// and a flood from one address cannot push out the clients of another.
class ThriftServer::NegotiationStage {
 public:
  // A connection whose set-up has succeeded, with its two transports.
  struct Ready {
    std::shared_ptr<TTransport> client;
    std::shared_ptr<TTransport> input;
    std::shared_ptr<TTransport> output;
  };

  NegotiationStage(ThriftServer* server, ServerTransportFactory* factory, int max_total,
                   int max_per_address)
    : server_(server),
      factory_(factory),
      max_total_(max_total),
      max_per_address_(max_per_address) {}

  // The descriptor that is readable while a set-up connection waits for
  // the serving loop.
  Status Init() {
    wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake_fd_ < 0) {
      return Status("ThriftServer '" + server_->name_ +
                    "' could not make an event descriptor: " + TOutput::strerror_s(errno));
    }
    return Thread::Create("thrift-server", "negotiation-deadlines-" + server_->name_,
                          [this] { WatchDeadlines(); }, &watcher_);
  }

  int wake_fd() const { return wake_fd_; }

  // On the accepting thread: starts the set-up of a new connection; false
  // for a transport that is no socket, which the serving loop sets up as
  // before.
  bool Submit(std::shared_ptr<TTransport> client) {
    auto socket = std::dynamic_pointer_cast<TSocket>(client);
    if (socket == nullptr) return false;
    const int timeout_ms = std::max(FLAGS_rpc_negotiation_timeout_ms, 0);
    Entry entry;
    entry.client = client;
    entry.fd = socket->getSocketFD();
    entry.address = socket->getPeerAddress();
    entry.peer = entry.address + ":" + std::to_string(socket->getPeerPort());
    entry.timeout_ms = timeout_ms;
    entry.deadline_ms = timeout_ms > 0 ? MonotonicMillis() + timeout_ms : INT64_MAX;
    std::lock_guard<std::mutex> l(lock_);
    if (max_per_address_ > 0 && per_address_[entry.address] >= max_per_address_) {
      CloseOldestLocked(&entry.address, max_per_address_);
    }
    if (max_total_ > 0 && open_ >= max_total_) CloseOldestLocked(nullptr, max_total_);
    const int64_t deadline_ms = entry.deadline_ms;
    auto it = entries_.insert(entries_.end(), std::move(entry));
    ++open_;
    ++per_address_[it->address];
    pending_.push_back(it);
    if (deadline_ms < watch_wake_ms_) watch_.notify_one();
    if (idle_ > static_cast<int>(pending_.size()) - 1) {
      work_.notify_one();
      return true;
    }
    if (max_total_ > 0 && threads_ >= max_total_) return true;
    const int id = next_thread_id_++;
    Status started = Thread::Create(
        "thrift-server", "negotiate-" + server_->name_ + "-" + std::to_string(id),
        [this, id] { Run(id); }, &threads_map_[id]);
    if (started.ok()) {
      ++threads_;
    } else {
      threads_map_.erase(id);
      // The set-up waits for a thread that is already there (and, if
      // none is, for its deadline).
      LOG_EVERY_N(WARNING, 100) << started.GetErrorMsg();
    }
    return true;
  }

  // On the serving loop's thread: the next set-up connection, if any.
  bool TakeReady(Ready* ready) {
    std::lock_guard<std::mutex> l(lock_);
    if (ready_.empty()) return false;
    *ready = std::move(ready_.front());
    ready_.pop_front();
    handed_ = *ready;
    handed_sides_ = 0;
    return true;
  }

  // For the factory: the input, then the output transport of the
  // connection last taken, when 'client' is it; null otherwise.
  std::shared_ptr<TTransport> TakeTransport(TTransport* client) {
    std::lock_guard<std::mutex> l(lock_);
    if (handed_.client.get() != client || client == nullptr) return nullptr;
    std::shared_ptr<TTransport> side = handed_sides_++ == 0 ? handed_.input : handed_.output;
    if (handed_sides_ == 2) handed_ = Ready();
    return side;
  }

 private:
  struct Entry {
    std::shared_ptr<TTransport> client;
    int fd = -1;
    // The peer's address, and address:port for the log.
    std::string address;
    std::string peer;
    int timeout_ms = 0;
    int64_t deadline_ms = INT64_MAX;
    // Shut down by the stage: past its deadline, or pushed out by a newer
    // connection.
    bool closed = false;
    bool expired = false;
  };
  using EntryList = std::list<Entry>;

  // How many idle set-up threads stay for good, and how long the others do.
  static constexpr int kKeptThreads = 2;
  static constexpr int kIdleThreadMs = 10000;

  // Shuts down the socket of an entry still in set-up; its thread then
  // fails at once and lets go of it. Under lock_: the entry's thread erases
  // it under the lock before it closes the descriptor.
  void ShutDownLocked(Entry* entry, bool expired) {
    entry->closed = true;
    entry->expired = expired;
    shutdown(entry->fd, SHUT_RDWR);
    --open_;
    auto count = per_address_.find(entry->address);
    if (--count->second == 0) per_address_.erase(count);
  }

  // Makes room for one more: closes the oldest connection in set-up (of
  // 'address', when given), which has had the longest time to finish.
  void CloseOldestLocked(const std::string* address, int limit) {
    for (Entry& e : entries_) {
      if (e.closed || (address != nullptr && e.address != *address)) continue;
      ShutDownLocked(&e, false);
      const int64_t closed = ++pushed_out_;
      // The first and then every thousandth: a flood would fill the log.
      if (closed == 1 || closed % 1000 == 0) {
        LOG(WARNING) << "ThriftServer '" << server_->name_ << "' (on port: " << server_->port_
                     << ") closed the connection from " << e.peer
                     << ", the oldest of the " << limit << " connections"
                     << (address != nullptr ? " from " + *address : std::string())
                     << " still setting up their transport (the limit), to take a new one ("
                     << closed << " so far)";
      }
      return;
    }
  }

  void WatchDeadlines() {
    std::unique_lock<std::mutex> l(lock_);
    while (true) {
      const int64_t now_ms = MonotonicMillis();
      watch_wake_ms_ = INT64_MAX;
      for (Entry& e : entries_) {
        if (e.closed) continue;
        if (e.deadline_ms <= now_ms) {
          ShutDownLocked(&e, true);
        } else {
          watch_wake_ms_ = std::min(watch_wake_ms_, e.deadline_ms);
        }
      }
      if (watch_wake_ms_ == INT64_MAX) {
        watch_.wait(l);
      } else {
        watch_.wait_for(l, std::chrono::milliseconds(watch_wake_ms_ - now_ms));
      }
    }
  }

  void Run(int id) {
    std::unique_lock<std::mutex> l(lock_);
    while (true) {
      while (pending_.empty()) {
        ++idle_;
        const bool woken =
            work_.wait_for(l, std::chrono::milliseconds(kIdleThreadMs)) ==
            std::cv_status::no_timeout;
        --idle_;
        if (!woken && pending_.empty() && threads_ > kKeptThreads) {
          --threads_;
          // Detached when released, and deregistered once this returns.
          std::unique_ptr<Thread> self = std::move(threads_map_[id]);
          threads_map_.erase(id);
          l.unlock();
          return;
        }
      }
      EntryList::iterator it = pending_.front();
      pending_.pop_front();
      if (it->closed) {
        // Pushed out before it began.
        std::shared_ptr<TTransport> client = std::move(it->client);
        entries_.erase(it);
        l.unlock();
        client->close();
      } else {
        l.unlock();
        SetUp(it);
      }
      l.lock();
    }
  }

  // The connection's set-up, on its thread: the transports the factory
  // makes (a provider's factory may itself talk to the peer), the TLS
  // handshake up to the first bytes after it, and the SASL negotiation.
  void SetUp(EntryList::iterator it) {
    std::shared_ptr<TTransport> client = it->client;
    const int timeout_ms = it->timeout_ms;
    Ready ready;
    ready.client = client;
    try {
      // Twice, as the serving loop asks for each side.
      ready.input = factory_->Build(client);
      ready.output = factory_->Build(client);
    } catch (const TTransportException&) {
      // The factory has said why.
      Drop(it, ready);
      return;
    }
    // The TLS handshake runs at the socket's first read: that of the SASL
    // negotiation, or the wait for the first bytes of a call (kept in the
    // input transport's buffer for the worker).
    std::shared_ptr<TSSLSocket> ssl = std::dynamic_pointer_cast<TSSLSocket>(client);
    if (ssl != nullptr) {
      ssl->setRecvTimeout(timeout_ms);
      ssl->setSendTimeout(timeout_ms);
    }
    std::shared_ptr<TSaslServerTransport> sasl =
        server_->auth_provider_->is_sasl() ? SaslBelow(ready.input) : nullptr;
    try {
      if (sasl != nullptr) {
        sasl->open();
      } else if (ssl != nullptr && !ready.input->peek()) {
        // The peer closed after the handshake, before any call.
        Drop(it, ready);
        return;
      }
    } catch (const TException& e) {
      const bool tls = dynamic_cast<const apache::thrift::transport::TSSLException*>(&e) !=
                           nullptr ||
                       sasl == nullptr;
      LogFailure(it,
                 tls ? "closing a connection whose TLS handshake did not complete: "
                     : "SASL negotiation failed: ",
                 e.what());
      Drop(it, ready);
      return;
    }
    if (ssl != nullptr) {
      ssl->setRecvTimeout(0);
      ssl->setSendTimeout(0);
    }
    {
      // This thread keeps no reference to what the pool then serves: the
      // last one must go where the connection ends.
      ssl.reset();
      sasl.reset();
      client.reset();
      std::lock_guard<std::mutex> l(lock_);
      if (!it->closed) {
        Finish(std::move(ready), it);
        return;
      }
    }
    // Cut off just as it succeeded.
    Drop(it, ready);
  }

  void LogFailure(EntryList::iterator it, const char* what, const std::string& error) {
    bool closed, expired;
    {
      std::lock_guard<std::mutex> l(lock_);
      closed = it->closed;
      expired = it->expired;
    }
    // One pushed out was logged (sparingly) when it was.
    if (closed && !expired) return;
    LOG(INFO) << "ThriftServer '" << server_->name_ << "': " << what
              << (expired ? "the connection from " + it->peer + " took longer than " +
                                std::to_string(it->timeout_ms) + "ms"
                          : error);
  }

  // Lets go of a connection whose set-up failed.
  void Drop(EntryList::iterator it, const Ready& ready) {
    {
      std::lock_guard<std::mutex> l(lock_);
      if (!it->closed) {
        --open_;
        auto count = per_address_.find(it->address);
        if (--count->second == 0) per_address_.erase(count);
      }
      entries_.erase(it);
    }
    for (const std::shared_ptr<TTransport>& t : {ready.input, ready.output, ready.client}) {
      if (t == nullptr) continue;
      try {
        t->close();
      } catch (const TException&) {
      }
    }
  }

  // Hands a set-up connection to the serving loop. Under lock_.
  void Finish(Ready&& ready, EntryList::iterator it) {
    --open_;
    auto count = per_address_.find(it->address);
    if (--count->second == 0) per_address_.erase(count);
    entries_.erase(it);
    ready_.push_back(std::move(ready));
    Wake();
  }

  void Wake() {
    uint64_t one = 1;
    // Fails only when the count is about to overflow: it is readable then.
    (void)!write(wake_fd_, &one, sizeof(one));
  }

  static std::shared_ptr<TSaslServerTransport> SaslBelow(std::shared_ptr<TTransport> t) {
    if (auto buffered = std::dynamic_pointer_cast<TBufferedTransport>(t)) {
      t = buffered->getUnderlyingTransport();
    }
    return std::dynamic_pointer_cast<TSaslServerTransport>(t);
  }

  ThriftServer* const server_;
  ServerTransportFactory* const factory_;
  const int max_total_;
  const int max_per_address_;
  int wake_fd_ = -1;

  std::mutex lock_;
  // Every connection in set-up, oldest first, closed ones until their
  // thread lets go of them.
  EntryList entries_;
  // Connections in set-up that are not closed, overall and by address.
  int open_ = 0;
  std::unordered_map<std::string, int> per_address_;
  // Accepted, waiting for a thread.
  std::deque<EntryList::iterator> pending_;
  // Set up, waiting for the serving loop.
  std::deque<Ready> ready_;
  // The connection the serving loop took last, until the factory has
  // given both its sides.
  Ready handed_;
  int handed_sides_ = 0;
  int64_t pushed_out_ = 0;

  std::condition_variable work_;
  int idle_ = 0;
  int threads_ = 0;
  int next_thread_id_ = 0;
  std::map<int, std::unique_ptr<Thread>> threads_map_;

  std::condition_variable watch_;
  int64_t watch_wake_ms_ = INT64_MAX;
  std::unique_ptr<Thread> watcher_;
};

std::shared_ptr<TTransport> ThriftServer::ServerTransportFactory::getTransport(
    std::shared_ptr<TTransport> client) {
  if (server_->negotiation_ != nullptr) {
    std::shared_ptr<TTransport> made = server_->negotiation_->TakeTransport(client.get());
    if (made != nullptr) return made;
  }
  return Build(client);
}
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
    NegotiationStage* stage = server_->negotiation_;
    if (stage == nullptr) return AcceptRetrying();
    // New connections go to their set-up; the loop gets those that are
    // through it.
    while (true) {
      NegotiationStage::Ready ready;
      if (stage->TakeReady(&ready)) return ready.client;
      struct pollfd fds[2];
      fds[0].fd = this->getSocketFD();
      fds[0].events = POLLIN;
      fds[1].fd = stage->wake_fd();
      fds[1].events = POLLIN;
      fds[0].revents = fds[1].revents = 0;
      // Bounded, so an interrupt is seen.
      int n = poll(fds, 2, 1000);
      if (interrupted_) {
        throw TTransportException(TTransportException::INTERRUPTED, "interrupted");
      }
      if (n < 0) {
        if (errno == EINTR) continue;
        server_->ExitOnServingLoopEnd("poll failed: " + TOutput::strerror_s(errno));
      }
      if (fds[1].revents != 0) {
        uint64_t count;
        (void)!read(stage->wake_fd(), &count, sizeof(count));
      }
      if (fds[0].revents != 0) {
        std::shared_ptr<TTransport> client = AcceptRetrying();
        if (!stage->Submit(client)) return client;
      }
    }
  }

  std::shared_ptr<TTransport> AcceptRetrying() {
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
    // A connection set up before it reached the pool has done all this.
    if (ssl != nullptr && timeout_ms > 0 && thrift_server_->negotiation_ == nullptr) {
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
      std::make_shared<ServerTransportFactory>(this, provider_factory, configuration_);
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

  if (server_type_ == ThreadPool && (ssl_enabled_ || auth_provider_->is_sasl())) {
    // Lives as long as the server, whose serving loop holds the factory.
    negotiation_ = new NegotiationStage(
        this, static_cast<ServerTransportFactory*>(transport_factory.get()),
        FLAGS_rpc_max_negotiating_connections,
        FLAGS_rpc_max_negotiating_connections_per_address);
    RETURN_IF_ERROR(negotiation_->Init());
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
