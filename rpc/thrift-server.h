// Copyright (c) the Orvex developers.
//
// Serves one Thrift service on one TCP port, plain or TLS, on a pool of
// worker threads or on a thread per connection. Every thread is one of the
// program's own named Threads (category "thrift-server"), and every
// connection gets a context that the RPC handlers serving it can read.
//
// A daemon constructs the server, then calls EnableSsl, SetConnectionHandler
// and SetMaxMessageSize as wanted, then Start, and later Join on whichever
// thread is to wait for it. The caller keeps the server alive while it
// serves.
//
// Whatever the limit, what a message makes the server allocate follows the
// bytes that really arrive (BoundedBinaryProtocol). Every server sets the
// largest message it serves with SetMaxMessageSize before Start: the
// client-facing ones FLAGS_fe_max_message_size, the statestore's services
// their own flags; without it a server takes the process-wide maximum.

#ifndef ORVEX_RPC_THRIFT_SERVER_H
#define ORVEX_RPC_THRIFT_SERVER_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/uuid/random_generator.hpp>
#include <gflags/gflags_declare.h>
#include <thrift/concurrency/Thread.h>
#include <thrift/concurrency/ThreadFactory.h>
#include <thrift/server/TServer.h>

#include "common/status.h"
#include "generated/Types_types.h"
#include "util/metrics.h"

DECLARE_int32(fe_max_message_size);
DECLARE_int32(rpc_negotiation_timeout_ms);
DECLARE_int32(rpc_server_recv_timeout_ms);
DECLARE_int32(rpc_server_send_timeout_ms);
DECLARE_int32(rpc_server_reply_timeout_ms);
DECLARE_int32(rpc_daemon_server_stall_timeout_ms);
DECLARE_int32(rpc_max_negotiating_connections);
DECLARE_int32(rpc_max_negotiating_connections_per_address);

namespace apache {
namespace thrift {
class TConfiguration;
namespace transport {
class TServerTransport;
}
}  // namespace thrift
}  // namespace apache

namespace orvex {

class AuthProvider;
class Thread;

class ThriftServer {
 public:
  // One per open connection; the server owns it from the connection's start
  // to its end.
  struct ConnectionContext {
    TUniqueId connection_id;
    // The user the SASL negotiation authenticated; empty without SASL.
    std::string username;
    // The peer's address and port.
    TNetworkAddress network_address;
    std::string server_name;
    // Set once the first bytes of a call have arrived; until then the
    // serving thread waits for them no longer than a transport's set-up.
    bool has_called = false;
  };

  // Told of the start and the end of every connection, on the thread that
  // serves it. Called from all serving threads at once.
  class ConnectionHandlerIf {
   public:
    virtual void ConnectionStart(const ConnectionContext& connection_context) = 0;
    virtual void ConnectionEnd(const ConnectionContext& connection_context) = 0;

   protected:
    ~ConnectionHandlerIf() {}
  };

  // Any int, so a bad value reaches Start as itself.
  enum ServerType : int {
    // A fixed pool of worker threads serves the connections; later
    // connections wait until a worker is free.
    ThreadPool = 0,
    // Every accepted connection gets a thread of its own.
    Threaded = 1,
  };

  static const int DEFAULT_WORKER_THREADS = 5;

  // A null 'auth_provider' stands for the process's server-facing provider;
  // with a registry, the connection metrics are created at once. Nothing is
  // opened here. Port 0 lets the kernel choose (see port()).
  ThriftServer(const std::string& name,
               const std::shared_ptr<apache::thrift::TProcessor>& processor, int port,
               AuthProvider* auth_provider = nullptr, Metrics* metrics = nullptr,
               int num_worker_threads = DEFAULT_WORKER_THREADS,
               ServerType server_type = Threaded);

  // Stops a Threaded server that still serves, as StopForTesting does; a
  // started pool server is never destroyed.
  ~ThriftServer();

  ThriftServer(const ThriftServer&) = delete;
  ThriftServer& operator=(const ThriftServer&) = delete;

  // The given port; once a server given port 0 listens, the port the kernel
  // chose.
  int port() const { return port_; }
  bool ssl_enabled() const { return ssl_enabled_; }

  // Serve TLS with the PEM certificate and private key at these paths.
  // Before Start.
  Status EnableSsl(const std::string& certificate, const std::string& private_key);

  // Before Start. Not owned.
  void SetConnectionHandler(ConnectionHandlerIf* connection) {
    connection_handler_ = connection;
  }

  // The most bytes one incoming message may take; a larger one closes its
  // connection before anything is allocated for it. Before Start; > 0.
  void SetMaxMessageSize(int32_t max_message_size);

  // The address the server binds to (before Start); empty, the default,
  // binds every address.
  void SetBindAddress(const std::string& address);

  // The most connections a Threaded server serves at once (one thread
  // each); a connection beyond them is closed as soon as it is accepted.
  // Before Start; 0 or less, the default, means no limit.
  void SetMaxConnections(int max_connections);

  // Builds everything and starts the serving loop; returns once the socket
  // listens, or the error that kept it from listening. Called once.
  Status Start();

  // Waits until the serving loop has ended.
  void Join();

  // Stops a started Threaded server: it stops accepting, closes the open
  // connections and waits for the loop to end.
  void StopForTesting();

  // The calling thread's current connection: meaningful only on a thread
  // serving one (inside an RPC handler or the connection handler).
  // GetThreadConnectionContext() is null on any other thread.
  static const TUniqueId& GetThreadConnectionId();
  static ConnectionContext* GetThreadConnectionContext();

  // Inside a call served by a ThriftServer: runs 'fn' on this thread once
  // the call's reply has been written (or the call failed), so work the
  // caller need not wait for (waking another thread) stays off its reply.
  // Anywhere else: runs 'fn' at once. 'fn' must not throw.
  static void RunAfterReply(std::function<void()> fn);

  // Told by the library's serving loop when it listens and when a connection
  // starts, makes a call and ends; keeps the connections' contexts.
  class ThriftServerEventProcessor : public apache::thrift::server::TServerEventHandler {
   public:
    explicit ThriftServerEventProcessor(ThriftServer* thrift_server)
      : thrift_server_(thrift_server), signal_fired_(false) {}

    // Starts the supervisor and blocks until the serving loop listens or
    // has ended, or until the deadline; the caller holds signal_lock().
    Status StartAndWaitForServer(std::unique_lock<std::mutex>* lock);

    // Called by the supervisor when the serving loop has returned.
    void SignalLoopEnded();

    // The loop listens.
    void preServe() override;

    // On the thread that serves the new connection, before its first call.
    void* createContext(std::shared_ptr<apache::thrift::protocol::TProtocol> input,
                        std::shared_ptr<apache::thrift::protocol::TProtocol> output) override;

    // Before every call of the connection.
    void processContext(void* context,
                        std::shared_ptr<apache::thrift::transport::TTransport> transport) override;

    // When the connection ends.
    void deleteContext(void* context,
                       std::shared_ptr<apache::thrift::protocol::TProtocol> input,
                       std::shared_ptr<apache::thrift::protocol::TProtocol> output) override;

    std::mutex* signal_lock() { return &signal_lock_; }

   private:
    std::mutex signal_lock_;
    std::condition_variable signal_cond_;
    ThriftServer* const thrift_server_;
    bool signal_fired_;
  };

 private:
  class ServerTransportFactory;
  class NegotiationStage;
  template <class Base>
  class ServerSocket;

  Status CreateSocket(std::shared_ptr<apache::thrift::transport::TServerTransport>* socket);

  // Starts the supervisor and waits until the serving loop listens, fails or
  // takes too long.
  Status StartAndWaitForServer();

  // The supervisor thread's body: runs the serving loop.
  void Supervise();

  // The serving loop of a started server cannot go on: says so and ends the
  // process, as a failed start-up would, rather than leave the port
  // unserved. Does not return.
  [[noreturn]] void ExitOnServingLoopEnd(const std::string& reason);

  // Called by the serving loop's accept when it failed with 'error' and is
  // tried again after 'backoff_ms'.
  void OnAcceptError(const std::string& error, int64_t backoff_ms);

  // Called by the accept for each new connection: false when the server
  // already serves its most connections (the connection is then closed).
  bool AdmitConnection();

  std::atomic<bool> started_;
  std::atomic<int> port_;
  bool ssl_enabled_;
  std::string certificate_path_;
  std::string private_key_path_;
  int num_worker_threads_;
  ServerType server_type_;
  const std::string name_;
  std::string bind_address_;
  int max_connections_ = 0;
  std::atomic<int64_t> refused_connections_{0};

  std::unique_ptr<Thread> server_thread_;
  std::unique_ptr<apache::thrift::server::TServer> server_;
  std::shared_ptr<apache::thrift::TProcessor> processor_;
  ConnectionHandlerIf* connection_handler_;

  // Guards 'connection_contexts_' and 'uuid_generator_'.
  std::mutex connection_contexts_lock_;
  // The context of every open connection, by its address; the only owner.
  std::unordered_map<ConnectionContext*, std::shared_ptr<ConnectionContext>>
      connection_contexts_;
  boost::uuids::random_generator uuid_generator_;

  bool metrics_enabled_;
  Metrics::PrimitiveMetric<int64_t>* connections_in_use_metric_;
  Metrics::PrimitiveMetric<int64_t>* total_connections_metric_;
  // Failed accepts that the serving loop tried again.
  Metrics::PrimitiveMetric<int64_t>* accept_errors_metric_;
  // Connections closed because their peer stalled: sent no call, stopped in
  // the middle of one, or did not take its reply in time.
  Metrics::PrimitiveMetric<int64_t>* timed_out_connections_metric_;

  AuthProvider* auth_provider_;

  // The configuration of every accepted connection: the process's, or one
  // with this server's own maximum message size.
  std::shared_ptr<apache::thrift::TConfiguration> configuration_;

  // On a pool server with TLS or SASL: sets up new connections before the
  // pool serves them. Never freed, as such a server.
  NegotiationStage* negotiation_ = nullptr;

  // Set by StopForTesting before the loop is told to stop, so the end of the
  // loop is not taken for a failure.
  std::atomic<bool> stop_requested_;
};

// TLS sockets write through the TLS library, which does not hold back
// SIGPIPE: a peer that goes away would end the process. Ignores the signal
// unless the process already handles it. Called before any TLS socket is
// made.
void IgnoreSigPipeForTls();

// Makes the threads of a server's library parts (its pool's workers, its
// connection threads): the program's own named Threads, in category 'group',
// named 'prefix'-0, 'prefix'-1, ...
class ThriftThreadFactory : public apache::thrift::concurrency::ThreadFactory {
 public:
  ThriftThreadFactory(const std::string& group, const std::string& prefix)
    : group_(group), prefix_(prefix), count_(0) {}

  std::shared_ptr<apache::thrift::concurrency::Thread> newThread(
      std::shared_ptr<apache::thrift::concurrency::Runnable> runnable) const override;

  // The caller's POSIX thread id, the kind of value ThriftThread::getId()
  // gives.
  uint64_t getCurrentThreadId() const;

 private:
  const std::string group_;
  const std::string prefix_;
  mutable std::atomic<int64_t> count_;
};

// A library thread that runs its runnable on one of the program's own
// Threads.
class ThriftThread : public apache::thrift::concurrency::Thread {
 public:
  ThriftThread(const std::string& group, const std::string& name,
               std::shared_ptr<apache::thrift::concurrency::Runnable> runnable);
  ~ThriftThread() override;

  // Returns once the new thread runs and getId() is valid.
  void start() override;
  void join() override;

  // The POSIX thread id of the started thread.
  uint64_t getId() const { return id_; }

 private:
  std::unique_ptr<orvex::Thread> thread_;
  uint64_t id_;
  const std::string group_;
  const std::string name_;
};

// WaitForServer (rpc/thrift-util.h) on "localhost" and the server's port.
Status WaitForLocalServer(const ThriftServer& server, int num_retries,
                          int retry_interval_ms);

}  // namespace orvex

#endif
