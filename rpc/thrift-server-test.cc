// Copyright (c) the Orvex developers.

#include "rpc/thrift-server.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gflags/gflags.h>
#include <gtest/gtest.h>
#include <thrift/TApplicationException.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TSSLSocket.h>
#include <thrift/transport/TSocket.h>

#include "rpc/allocation-probe.h"
#include "rpc/authentication.h"
#include "rpc/buffered-transport.h"
#include "rpc/rpc-test-util.h"
#include "rpc/thrift-client.h"
#include "rpc/thrift-util.h"
#include "util/metrics.h"
#include "util/promise.h"
#include "util/test-util.h"
#include "util/time.h"

using apache::thrift::TException;
using apache::thrift::protocol::TBinaryProtocol;
using apache::thrift::transport::TSocket;
using apache::thrift::transport::TTransport;
using apache::thrift::transport::TTransportException;
using apache::thrift::transport::TTransportFactory;

namespace orvex {

typedef ThriftClient<test::TestServiceClient> TestClient;

// A client made of the library's parts, so a test can see its socket.
struct BareClient {
  explicit BareClient(int port, const std::string& host = "127.0.0.1")
    : socket(std::make_shared<TSocket>(host, port)),
      transport(std::make_shared<BufferedTransport>(socket)),
      client(std::make_shared<TBinaryProtocol>(transport)) {
    transport->open();
  }

  int LocalPort() {
    struct sockaddr_in addr;
    socklen_t len = sizeof(addr);
    CHECK_EQ(getsockname(socket->getSocketFD(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
    return ntohs(addr.sin_port);
  }

  std::shared_ptr<TSocket> socket;
  std::shared_ptr<BufferedTransport> transport;
  test::TestServiceClient client;
};

class ThriftServerTest : public testing::Test {
 protected:
  void SetUp() override {
    // Servers of earlier tests still run.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    InitRpcTestEnvironment();
    handler_ = std::make_shared<TestServiceHandler>();
  }

  // A started server on a port the kernel chose.
  std::unique_ptr<ThriftServer> StartServer(
      const std::string& name, Metrics* metrics = nullptr,
      ThriftServer::ServerType type = ThriftServer::Threaded, int workers = 5,
      AuthProvider* provider = nullptr) {
    std::unique_ptr<ThriftServer> server(new ThriftServer(
        name, MakeTestProcessor(handler_), 0, provider, metrics, workers, type));
    Status status = server->Start();
    CHECK(status.ok()) << status.GetErrorMsg();
    return server;
  }

  // A server's metrics.
  static int64_t InUse(Metrics* metrics, const std::string& name) {
    return MetricValue(metrics, "orvex.thrift-server." + name + ".connections-in-use");
  }
  static int64_t Total(Metrics* metrics, const std::string& name) {
    return MetricValue(metrics, "orvex.thrift-server." + name + ".total-connections");
  }
  static int64_t AcceptErrors(Metrics* metrics, const std::string& name) {
    return MetricValue(metrics, "orvex.thrift-server." + name + ".accept-errors");
  }

  std::shared_ptr<TestServiceHandler> handler_;
};

// A pool server cannot be stopped: it serves until the process ends, so
// it is never destroyed.
ThriftServer* StartPoolServer(const std::string& name, int workers, Metrics* metrics,
                              std::shared_ptr<TestServiceHandler> handler) {
  ThriftServer* server = new ThriftServer(name, MakeTestProcessor(handler), 0, nullptr,
                                          metrics, workers, ThriftServer::ThreadPool);
  static std::vector<ThriftServer*>* running = new std::vector<ThriftServer*>();
  running->push_back(server);
  Status status = server->Start();
  CHECK(status.ok()) << status.GetErrorMsg();
  return server;
}

TEST_F(ThriftServerTest, ServesCallsOnTheKernelsPort) {
  LogCapture log;
  std::unique_ptr<ThriftServer> server = StartServer("echo");
  ASSERT_GT(server->port(), 0);
  EXPECT_FALSE(server->ssl_enabled());
  EXPECT_EQ(1, LinesWith(&log, "ThriftServer 'echo' started on port: " +
                             std::to_string(server->port())).size());
  EXPECT_TRUE(LinesWith(&log, "started on port: " + std::to_string(server->port()) + "s").empty());

  TestClient client("127.0.0.1", server->port());
  ASSERT_TRUE(client.Open().ok());
  std::string reply;
  client.iface()->Echo(reply, "hello");
  EXPECT_EQ("hello", reply);
  try {
    client.iface()->Fail("refused");
    FAIL() << "Fail returned";
  } catch (const apache::thrift::TApplicationException& e) {
    EXPECT_NE(std::string::npos, std::string(e.what()).find("refused")) << e.what();
  }
  // The connection survives a call that threw.
  client.iface()->Echo(reply, "again");
  EXPECT_EQ("again", reply);
  client.Close();
  server->StopForTesting();
}

// Work a handler leaves for after its reply runs on the serving thread once
// the reply has reached the client (the action below waits for the client
// to have it, so running it earlier would hang the call), also after a
// handler that threw, and before the connection's next call is served.
// Outside a served call it runs at once.
class AfterReplyHandler : public TestServiceHandler {
 public:
  void Echo(std::string& result, const std::string& data) override {
    ThriftServer::RunAfterReply([this] { AfterReply(&echo_reply_seen, "after echo"); });
    Record("echo");
    result = data;
  }
  void Fail(const std::string& message) override {
    ThriftServer::RunAfterReply([this] { AfterReply(&fail_reply_seen, "after fail"); });
    Record("fail");
    throw std::runtime_error(message);
  }
  int64_t Sum(const std::vector<int64_t>& values) override {
    Record("sum");
    return TestServiceHandler::Sum(values);
  }

  void Record(const std::string& event) {
    std::lock_guard<std::mutex> l(lock);
    events.push_back(event);
  }
  void AfterReply(Promise<bool>* reply_seen, const std::string& event) {
    bool timed_out = false;
    reply_seen->Get(kTestWaitMs, &timed_out);
    Record(timed_out ? event + " before the reply" : event);
  }

  // Set by the client once it has the reply of each call.
  Promise<bool> echo_reply_seen;
  Promise<bool> fail_reply_seen;
  std::mutex lock;
  std::vector<std::string> events;
};

TEST_F(ThriftServerTest, ActionsAfterTheReplyRunOnceItWasSent) {
  for (ThriftServer::ServerType type : {ThriftServer::Threaded, ThriftServer::ThreadPool}) {
    SCOPED_TRACE(type == ThriftServer::Threaded ? "threaded" : "pool");
    auto handler = std::make_shared<AfterReplyHandler>();
    std::unique_ptr<ThriftServer> threaded;
    ThriftServer* server = nullptr;
    if (type == ThriftServer::Threaded) {
      threaded.reset(new ThriftServer("after-reply", MakeTestProcessor(handler), 0));
      ASSERT_TRUE(threaded->Start().ok());
      server = threaded.get();
    } else {
      server = StartPoolServer("after-reply-pool", 2, nullptr, handler);
    }
    TestClient client("127.0.0.1", server->port());
    ASSERT_TRUE(client.Open().ok());
    std::string reply;
    client.iface()->Echo(reply, "x");
    handler->echo_reply_seen.Set(true);
    EXPECT_THROW(client.iface()->Fail("no"), apache::thrift::TApplicationException);
    handler->fail_reply_seen.Set(true);
    EXPECT_EQ(3, client.iface()->Sum({1, 2}));
    client.Close();
    if (threaded != nullptr) threaded->StopForTesting();
    std::lock_guard<std::mutex> l(handler->lock);
    EXPECT_EQ((std::vector<std::string>{"echo", "after echo", "fail", "after fail", "sum"}),
              handler->events);
  }

  bool ran = false;
  ThriftServer::RunAfterReply([&ran] { ran = true; });
  EXPECT_TRUE(ran) << "not on a serving thread, the action runs at once";
}

// A server destroyed while connections are open (one idle, one inside a
// call) ends its loop and their threads first: the library's server is not
// freed under them, and the clients see their connection end.
TEST_F(ThriftServerTest, DestroyedWhileServingStopsFirst) {
  for (int round = 0; round < 20; ++round) {
    std::unique_ptr<ThriftServer> server = StartServer("destroyed");
    // The busy client may try to connect only after the server is gone.
    const int port = server->port();
    BareClient idle(port);
    std::string reply;
    idle.client.Echo(reply, "x");
    auto sleeping = std::async(std::launch::async, [&] {
      try {
        BareClient busy(port);
        busy.client.Sleep(round % 2 == 0 ? 0 : 50);
      } catch (const TException&) {
      }
    });
    if (round % 3 == 0) SleepForMs(5);
    server.reset();
    sleeping.get();
    EXPECT_THROW(idle.client.Echo(reply, "y"), TException);
  }
}

TEST_F(ThriftServerTest, TakenPortDoesNotStart) {
  int port;
  int fd = ListenOnFreePort(&port);
  LogCapture log;
  ThriftServer server("taken", MakeTestProcessor(handler_), port);
  Status status = server.Start();
  EXPECT_EQ("ThriftServer 'taken' (on port: " + std::to_string(port) +
                ") did not start correctly ",
            status.GetErrorMsg());
  std::vector<std::string> exited = LinesWith(&log, 
      "ThriftServer 'taken' (on port: " + std::to_string(port) +
      ") exited due to TException: ");
  ASSERT_EQ(1, exited.size());
  EXPECT_NE(std::string::npos, exited[0].find("bind")) << exited[0];
  close(fd);
}

TEST_F(ThriftServerTest, UnsupportedServerType) {
  LogCapture log;
  ThriftServer server("odd", MakeTestProcessor(handler_), 0, nullptr, nullptr, 5,
                      static_cast<ThriftServer::ServerType>(2));
  Status status = server.Start();
  EXPECT_EQ("Unsupported server type: 2", status.GetErrorMsg());
  EXPECT_EQ(1, LinesWith(&log, "Unsupported server type: 2").size());
  // Nothing listens.
  EXPECT_FALSE(WaitForServer("127.0.0.1", server.port(), 1, 0).ok());
}

TEST_F(ThriftServerTest, EnableSslErrors) {
  const TestCertificates& certs = GetTestCertificates();
  struct Case {
    std::string certificate;
    std::string key;
    std::string error;
  } cases[] = {
      {"", certs.server_key, "SSL certificate path may not be blank"},
      {"", "", "SSL certificate path may not be blank"},
      {certs.server_certificate, "", "SSL private key path may not be blank"},
      {"/nonexistent/cert.pem", certs.server_key,
       "Certificate file /nonexistent/cert.pem does not exist"},
      {certs.server_certificate, "/nonexistent/key.pem",
       "Private key file /nonexistent/key.pem does not exist"},
  };
  for (const Case& c : cases) {
    ThriftServer server("tls", MakeTestProcessor(handler_), 0);
    Status status = server.EnableSsl(c.certificate, c.key);
    EXPECT_EQ(c.error, status.GetErrorMsg()) << c.certificate << " " << c.key;
    EXPECT_FALSE(server.ssl_enabled());
  }
  // A file that is no certificate passes EnableSsl and fails Start.
  ThriftServer server("tls", MakeTestProcessor(handler_), 0);
  ASSERT_TRUE(server.EnableSsl(certs.server_key, certs.server_key).ok());
  Status status = server.Start();
  EXPECT_EQ(0, status.GetErrorMsg().find("Could not create SSL socket: "))
      << status.GetErrorMsg();
}

TEST_F(ThriftServerTest, Tls) {
  const TestCertificates& certs = GetTestCertificates();
  LogCapture log;
  std::unique_ptr<ThriftServer> server(
      new ThriftServer("tls", MakeTestProcessor(handler_), 0));
  ASSERT_TRUE(server->EnableSsl(certs.server_certificate, certs.server_key).ok());
  ASSERT_TRUE(server->Start().ok());
  EXPECT_TRUE(server->ssl_enabled());
  EXPECT_EQ(1, LinesWith(&log, "ThriftServer 'tls' started on port: " +
                             std::to_string(server->port()) + "s").size());

  struct Case {
    std::string host;
    std::string ca;
    bool works;
  } cases[] = {
      {"localhost", certs.ca_certificate, true},
      {"127.0.0.1", certs.ca_certificate, true},
      // Signed by an authority the client does not trust.
      {"localhost", certs.other_ca_certificate, false},
      // Reaches the server, but the name is not one the certificate names.
      {"127.0.0.2", certs.ca_certificate, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host + " " + c.ca);
    FLAGS_ssl_client_ca_certificate = c.ca;
    TestClient client(c.host, server->port(), "", nullptr, /*ssl=*/true);
    std::string reply;
    bool worked = false;
    try {
      // The TLS handshake runs with the first call.
      if (client.Open().ok()) {
        client.iface()->Echo(reply, "secret");
        worked = reply == "secret";
      }
    } catch (const TException& e) {
      LOG(INFO) << "TLS call to " << c.host << " trusting " << c.ca << " failed: " << e.what();
    }
    EXPECT_EQ(c.works, worked);
  }
  FLAGS_ssl_client_ca_certificate = "";

  // A plain client gets nothing from a TLS port.
  TestClient plain("127.0.0.1", server->port());
  ASSERT_TRUE(plain.Open().ok());
  plain.setRecvTimeout(10000);
  std::string reply;
  EXPECT_THROW(plain.iface()->Echo(reply, "x"), TException);
  server->StopForTesting();
}

TEST_F(ThriftServerTest, EachConnectionHasItsOwnContext) {
  std::unique_ptr<ThriftServer> server = StartServer("contexts");
  BareClient a(server->port());
  BareClient b(server->port());
  test::TTestConnectionInfo info_a, info_b, info_a2;
  a.client.GetConnectionInfo(info_a);
  b.client.GetConnectionInfo(info_b);
  a.client.GetConnectionInfo(info_a2);
  EXPECT_NE(info_a.connection_id, info_b.connection_id);
  EXPECT_EQ(info_a.connection_id, info_a2.connection_id);
  EXPECT_EQ("127.0.0.1", info_a.network_address.hostname);
  EXPECT_EQ(a.LocalPort(), info_a.network_address.port);
  EXPECT_EQ(b.LocalPort(), info_b.network_address.port);
  EXPECT_EQ("contexts", info_a.server_name);
  // No SASL, no user.
  EXPECT_EQ("", info_a.username);
  server->StopForTesting();
}

TEST_F(ThriftServerTest, OnePoolWorkerServesConnectionsOneAfterTheOther) {
  ThriftServer* server = StartPoolServer("single", 1, nullptr, handler_);
  std::set<TUniqueId> ids;
  for (int i = 0; i < 3; ++i) {
    BareClient client(server->port());
    test::TTestConnectionInfo info;
    client.client.GetConnectionInfo(info);
    EXPECT_EQ(client.LocalPort(), info.network_address.port);
    EXPECT_TRUE(ids.insert(info.connection_id).second);
    client.transport->close();
  }
}

// Records what the connection handler is told, and what the serving thread
// holds as its connection meanwhile.
class RecordingConnectionHandler : public ThriftServer::ConnectionHandlerIf {
 public:
  void ConnectionStart(const ThriftServer::ConnectionContext& context) override {
    std::lock_guard<std::mutex> l(lock_);
    events_.push_back("start " + context.server_name);
    EXPECT_EQ(&context, ThriftServer::GetThreadConnectionContext());
  }
  void ConnectionEnd(const ThriftServer::ConnectionContext& context) override {
    std::lock_guard<std::mutex> l(lock_);
    events_.push_back("end " + context.server_name);
    EXPECT_EQ(&context, ThriftServer::GetThreadConnectionContext());
  }
  std::vector<std::string> events() {
    std::lock_guard<std::mutex> l(lock_);
    return events_;
  }

 private:
  std::mutex lock_;
  std::vector<std::string> events_;
};

TEST_F(ThriftServerTest, ConnectionHandlerAndMetrics) {
  Metrics metrics;
  RecordingConnectionHandler connection_handler;
  ThriftServer server("counted", MakeTestProcessor(handler_), 0, nullptr, &metrics);
  // The keys are taken: a second server of the same name in the same
  // registry is a fatal error.
  EXPECT_DEATH(ThriftServer("counted", MakeTestProcessor(handler_), 0, nullptr, &metrics),
               "Metric key registered twice: orvex.thrift-server.counted.connections-in-use");
  server.SetConnectionHandler(&connection_handler);
  ASSERT_TRUE(server.Start().ok());
  EXPECT_EQ(0, InUse(&metrics, "counted"));
  EXPECT_EQ(0, Total(&metrics, "counted"));
  {
    BareClient client(server.port());
    std::string reply;
    client.client.Echo(reply, "x");
    EXPECT_EQ(std::vector<std::string>({"start counted"}), connection_handler.events());
    EXPECT_EQ(1, InUse(&metrics, "counted"));
    EXPECT_EQ(1, Total(&metrics, "counted"));
    client.transport->close();
  }
  // The gauge falls after the handler is told of the end.
  ASSERT_TRUE(WaitFor([&] {
    return connection_handler.events().size() == 2 && InUse(&metrics, "counted") == 0;
  }));
  EXPECT_EQ(1, Total(&metrics, "counted"));
  EXPECT_EQ(std::vector<std::string>({"start counted", "end counted"}),
            connection_handler.events());
  server.StopForTesting();
}

TEST_F(ThriftServerTest, ThreadNames) {
  std::unique_ptr<ThriftServer> server = StartServer("backend");
  ThriftServer* pool = StartPoolServer("pooled", 2, nullptr, handler_);
  BareClient client(server->port());
  std::string reply;
  client.client.Echo(reply, "x");
  std::string page = RenderThreadz({{"group", "thrift-server"}});
  // Registered names carry the kernel's thread id after the name.
  for (const char* name : {"supervise-backend-", "backend-0-", "supervise-pooled-",
                                  "pooled-0-", "pooled-1-"}) {
    EXPECT_NE(std::string::npos, page.find(std::string("<td>") + name)) << name << "\n" << page;
  }
  EXPECT_EQ(std::string::npos, page.find("<td>pooled-2-")) << page;
  (void)pool;
  client.transport->close();
  server->StopForTesting();
}

TEST_F(ThriftServerTest, PoolServesNoMoreConnectionsThanWorkers) {
  // Outlives the test with the server.
  static Metrics* metrics = new Metrics();
  ThriftServer* server = StartPoolServer("two-workers", 2, metrics, handler_);
  BareClient a(server->port());
  BareClient b(server->port());
  std::string reply;
  a.client.Echo(reply, "a");
  b.client.Echo(reply, "b");
  // The third connection is accepted, but waits for a worker.
  std::promise<std::string> third_reply;
  std::thread third([&] {
    BareClient c(server->port());
    std::string r;
    c.client.Echo(r, "c");
    third_reply.set_value(r);
  });
  std::future<std::string> result = third_reply.get_future();
  EXPECT_EQ(std::future_status::timeout, result.wait_for(std::chrono::milliseconds(300)));
  EXPECT_EQ(2, InUse(metrics, "two-workers"));
  a.transport->close();
  ASSERT_EQ(std::future_status::ready, result.wait_for(std::chrono::milliseconds(kTestWaitMs)));
  EXPECT_EQ("c", result.get());
  third.join();
  b.transport->close();
  ASSERT_TRUE(WaitFor([&] { return InUse(metrics, "two-workers") == 0; }));
  EXPECT_EQ(3, Total(metrics, "two-workers"));
}

TEST_F(ThriftServerTest, WaitForServer) {
  Metrics metrics;
  ThriftServer server("probed", MakeTestProcessor(handler_), 0, nullptr, &metrics);
  ASSERT_TRUE(server.Start().ok());

  LogCapture log;
  EXPECT_EQ("Server did not come up", WaitForServer("127.0.0.1", server.port(), 0, 0).GetErrorMsg());
  EXPECT_EQ("Server did not come up", WaitForServer("127.0.0.1", server.port(), -1, 0).GetErrorMsg());
  EXPECT_EQ(0, Total(&metrics, "probed"));

  ASSERT_TRUE(WaitForLocalServer(server, 1, 0).ok());
  ASSERT_TRUE(WaitFor([&] { return Total(&metrics, "probed") == 1 && InUse(&metrics, "probed") == 0; }))
      << "the probe's connection is closed";

  int port;
  close(ListenOnFreePort(&port));
  Status status = WaitForServer("127.0.0.1", port, 2, 1);
  EXPECT_EQ("Server did not come up", status.GetErrorMsg());
  server.StopForTesting();
}

TEST_F(ThriftServerTest, ContextIsClearedWhenTheConnectionEnds) {
  ThriftServer server("unstarted", MakeTestProcessor(handler_), 0);
  ThriftServer::ThriftServerEventProcessor processor(&server);
  auto transport = std::make_shared<BufferedTransport>(std::make_shared<TSocket>());
  auto protocol = std::make_shared<TBinaryProtocol>(transport);
  EXPECT_EQ(nullptr, ThriftServer::GetThreadConnectionContext());
  void* context = processor.createContext(protocol, protocol);
  ASSERT_EQ(context, ThriftServer::GetThreadConnectionContext());
  EXPECT_EQ("unstarted", ThriftServer::GetThreadConnectionContext()->server_name);
  processor.processContext(context, transport);
  EXPECT_EQ(&ThriftServer::GetThreadConnectionId(),
            &ThriftServer::GetThreadConnectionContext()->connection_id);
  processor.deleteContext(context, protocol, protocol);
  // The context is freed: nothing may still point at it.
  EXPECT_EQ(nullptr, ThriftServer::GetThreadConnectionContext());
}

TEST_F(ThriftServerTest, MaxMessageSizeBoundsEachMessage) {
  const int32_t kMax = 64 * 1024;
  std::unique_ptr<ThriftServer> server(
      new ThriftServer("bounded", MakeTestProcessor(handler_), 0));
  server->SetMaxMessageSize(kMax);
  ASSERT_TRUE(server->Start().ok());

  // Many messages of a connection together carry far more than the maximum.
  BareClient client(server->port());
  std::string data(100, 'd');
  std::string reply;
  for (int i = 0; i < 3 * kMax / 100; ++i) {
    client.client.Echo(reply, data);
    ASSERT_EQ(data, reply) << i;
  }
  // One message larger than the maximum closes its connection.
  EXPECT_THROW(client.client.Echo(reply, std::string(kMax + 1, 'x')), TException);
  BareClient other(server->port());
  other.client.Echo(reply, data);
  EXPECT_EQ(data, reply);
  other.transport->close();
  server->StopForTesting();
}


// Messages of 20-40 bytes that announce 2^31 - 1 bytes or elements, a type
// no value has, or a message type no call has: each is refused without
// allocating what it announces, and the server goes on serving.
TEST_F(ThriftServerTest, HostileMessagesAllocateLittleAndAreRefused) {
  const uint32_t kHuge = 0x7fffffff;
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"method name", Be32(0x80010001) + Be32(kHuge) + "Echo"},
      {"unversioned method name", Be32(kHuge) + "Echo"},
      {"string argument", CallHead("Echo") + "\x0b" + Be16(1) + Be32(kHuge) + "abcd"},
      {"list of i64", CallHead("Sum") + "\x0f" + Be16(1) + "\x0a" + Be32(kHuge) + Be32(0)},
      {"list of messages", CallHead("Sum") + "\x0f" + Be16(1) + "\x0c" + Be32(kHuge) + Be32(0)},
      {"map of strings", CallHead("Sum") + "\x0d" + Be16(1) + "\x0b\x0b" + Be32(kHuge)},
      {"list skipped as an unknown field",
       CallHead("Echo") + "\x0f" + Be16(7) + "\x0a" + Be32(kHuge) + Be32(0)},
      {"field type 0x7f", CallHead("Echo") + "\x7f" + Be16(1) + Be32(4) + "abcd"},
      {"element type 0x7f", CallHead("Sum") + "\x0f" + Be16(1) + "\x7f" + Be32(2) + Be32(0)},
      // Message types: none of call, reply, exception and one-way, in a
      // versioned header and in an unversioned one; replies sent as calls.
      {"message type 0xff", Be32(0x800100ff) + Be32(4) + "Echo" + Be32(0) + std::string(1, '\0')},
      {"message type 0x80", Be32(0x80010080) + Be32(4) + "Echo" + Be32(0) + std::string(1, '\0')},
      {"message type 0", Be32(0x80010000) + Be32(4) + "Echo" + Be32(0) + std::string(1, '\0')},
      {"message type 5", Be32(0x80010005) + Be32(4) + "Echo" + Be32(0) + std::string(1, '\0')},
      {"unversioned message type 0xff",
       Be32(4) + "Echo" + "\xff" + Be32(0) + std::string(1, '\0')},
      {"unversioned message type 0x7f",
       Be32(4) + "Echo" + "\x7f" + Be32(0) + std::string(1, '\0')},
      {"reply as a call", Be32(0x80010002) + Be32(4) + "Echo" + Be32(0) + std::string(1, '\0')},
      {"exception as a call",
       Be32(0x80010003) + Be32(4) + "Echo" + Be32(0) + std::string(1, '\0')},
  };
  for (int32_t max_message_size : {0, 64 * 1024 * 1024}) {
    std::unique_ptr<ThriftServer> server(
        new ThriftServer("hostile", MakeTestProcessor(handler_), 0));
    if (max_message_size > 0) server->SetMaxMessageSize(max_message_size);
    ASSERT_TRUE(server->Start().ok());
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + ", limit " + std::to_string(max_message_size));
      ResetLargestAllocation();
      EXPECT_TRUE(SendAndAwaitClose(server->port(), c.bytes));
      EXPECT_LT(LargestAllocation(), 1u << 20);
      BareClient client(server->port());
      std::string reply;
      client.client.Echo(reply, "still serving");
      EXPECT_EQ("still serving", reply);
      EXPECT_EQ(6, client.client.Sum({1, 2, 3}));
    }
    server->StopForTesting();
  }
}

// A reply that announces more than a client can receive, or whose message
// type no reply has, is refused the same way on the client's side.
TEST_F(ThriftServerTest, ClientRefusesHostileReplies) {
  struct Case {
    const char* what;
    std::string reply;
  } cases[] = {
      {"string of 2^31 - 1 bytes",
       Be32(0x80010002) + Be32(4) + "Echo" + Be32(0) + "\x0b" + Be16(0) + Be32(0x7fffffff) +
           "abcd"},
      {"message type 0xff", Be32(0x800100ff) + Be32(4) + "Echo" + Be32(0) + std::string(1, '\0')},
      {"message type 0x80", Be32(0x80010080) + Be32(4) + "Echo" + Be32(0) + std::string(1, '\0')},
      {"unversioned message type 0xff",
       Be32(4) + "Echo" + "\xff" + Be32(0) + std::string(1, '\0')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int port;
    int listener = ListenOnFreePort(&port);
    const std::string reply = c.reply;
    std::thread fake_server([listener, reply] {
      int fd = accept(listener, nullptr, nullptr);
      char buf[4096];
      ssize_t got = read(fd, buf, sizeof(buf));
      (void)got;
      ssize_t sent = write(fd, reply.data(), reply.size());
      (void)sent;
      // Stays open: a client that waits for the announced bytes would hang.
      read(fd, buf, sizeof(buf));
      close(fd);
    });
    {
      TestClient client("127.0.0.1", port);
      ASSERT_TRUE(client.Open().ok());
      client.setRecvTimeout(static_cast<int32_t>(kTestWaitMs));
      ResetLargestAllocation();
      std::string echoed;
      EXPECT_THROW(client.iface()->Echo(echoed, "x"), TException);
      EXPECT_LT(LargestAllocation(), 1u << 20);
      client.Close();
    }
    fake_server.join();
    close(listener);
  }
}

// A new client's call on 'port' is answered within 'limit_ms' (a pool whose
// workers stalled clients hold would keep it waiting for as long as they
// stay).
void ExpectServedWithin(int port, int64_t limit_ms) {
  const int64_t start_ms = MonotonicMillis();
  auto reply = std::make_shared<std::promise<std::string>>();
  std::thread client([port, reply] {
    BareClient c(port);
    std::string r;
    c.client.Echo(r, "sixth");
    reply->set_value(r);
  });
  std::future<std::string> result = reply->get_future();
  if (result.wait_for(std::chrono::milliseconds(kTestWaitMs)) != std::future_status::ready) {
    client.detach();
    FAIL() << "not served within " << kTestWaitMs << "ms";
  }
  EXPECT_EQ("sixth", result.get());
  EXPECT_LT(MonotonicMillis() - start_ms, limit_ms);
  client.join();
}

// An Echo call of 'data' as it goes on the wire, and the size of its reply.
std::string EchoCall(const std::string& data) {
  return CallHead("Echo") + "\x0b" + Be16(1) + Be32(data.size()) + data + std::string(1, '\0');
}
size_t EchoReplySize(size_t data_size) { return 4 + 4 + 4 + 4 + 3 + 4 + data_size + 1; }

// Larger than what the kernel buffers between the two ends of a connection.
const std::string& LargePayload() {
  static const std::string* payload = new std::string(8 << 20, 'r');
  return *payload;
}

// What arrives on 'fd' until the peer closes; -1 when nothing came for
// 'wait_ms' (the peer still holds the connection open).
int64_t DrainUntilClosed(int fd, int64_t wait_ms = kTestWaitMs) {
  struct timeval tv = {static_cast<time_t>(wait_ms / 1000),
                       static_cast<suseconds_t>(wait_ms % 1000 * 1000)};
  CHECK_EQ(0, setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)));
  int64_t total = 0;
  std::vector<char> buffer(1 << 16);
  while (true) {
    ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
    if (n == 0) return total;
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? -1 : total;
    total += n;
  }
}

// How a peer holds the thread that serves its connection.
enum class Stall {
  // Connects and sends nothing.
  kNeverCalls,
  // Sends the first part of a call and stops.
  kMidMessage,
  // Sends a call with a large reply and never reads it.
  kNeverReads,
  // Sends that call and reads its reply a little at a time, never pausing
  // long enough for one write of it to wait long.
  kTrickleReads,
};

// A loopback connection that stalls as it is told. A trickle reader reads
// on a thread of its own until the server closes.
class StalledPeer {
 public:
  StalledPeer(int port, Stall stall) : stall_(stall) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    CHECK_GE(fd_, 0);
    if (stall == Stall::kNeverReads) {
      // The server's writes of a large reply soon find no room.
      int size = 4096;
      CHECK_EQ(0, setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size)));
    }
    struct sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    CHECK_EQ(0, connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)));
    std::string bytes;
    if (stall == Stall::kMidMessage) {
      bytes = CallHead("Echo") + "\x0b" + Be16(1) + Be32(100) + "only part";
    } else if (stall != Stall::kNeverCalls) {
      bytes = EchoCall(LargePayload());
    }
    CHECK_EQ(static_cast<ssize_t>(bytes.size()),
             send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL));
    if (stall == Stall::kTrickleReads) {
      int fd = fd_;
      std::atomic<bool>* stop = &stop_;
      trickle_ = std::async(std::launch::async, [fd, stop] {
        int64_t total = 0;
        std::vector<char> buffer(16 << 10);
        while (!*stop) {
          ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
          if (n <= 0) return total;
          total += n;
          SleepForMs(100);
        }
        return total;
      });
    }
  }

  ~StalledPeer() {
    if (trickle_.valid()) {
      // What is still buffered would be read on after a shutdown.
      stop_ = true;
      shutdown(fd_, SHUT_RDWR);
      trickle_.wait();
    }
    close(fd_);
  }

  // What the server sent until it closed the connection; -1 when it still
  // held it after kTestWaitMs. A peer that never reads reads here only once
  // the server has let it go: reading lets its reply go on.
  int64_t ReceivedUntilClosed() {
    if (stall_ != Stall::kTrickleReads) return DrainUntilClosed(fd_);
    if (trickle_.wait_for(std::chrono::milliseconds(kTestWaitMs)) !=
        std::future_status::ready) {
      return -1;
    }
    return trickle_.get();
  }

  bool reads_reply() const {
    return stall_ == Stall::kNeverReads || stall_ == Stall::kTrickleReads;
  }

 private:
  const Stall stall_;
  int fd_;
  std::atomic<bool> stop_{false};
  std::future<int64_t> trickle_;
};

int64_t TimedOut(Metrics* metrics, const std::string& name) {
  return MetricValue(metrics, "orvex.thrift-server." + name + ".timed-out-connections");
}

// Peers that stall each way, on a pool server of 5 workers and on a server
// with a thread per connection. Where a bound applies, 5 such peers (on
// the pool: all its workers) are closed by the server, logged and counted,
// and on the pool a sixth client is then served well within 10 bounds;
// where it is off (0) or does not apply to the server, a peer is still held
// after 3 times the bound a server applying it would keep.
TEST_F(ThriftServerTest, StalledPeersAreClosedWhereABoundApplies) {
  const ThriftServer::ServerType pool = ThriftServer::ThreadPool;
  const ThriftServer::ServerType threaded = ThriftServer::Threaded;
  struct Case {
    const char* name;
    ThriftServer::ServerType type;
    Stall stall;
    // --rpc_negotiation_timeout_ms, --rpc_server_recv_timeout_ms,
    // --rpc_server_send_timeout_ms, --rpc_server_reply_timeout_ms,
    // --rpc_daemon_server_stall_timeout_ms.
    int first_call_ms, recv_ms, send_ms, reply_ms, daemon_ms;
    // The bound that closes the peers, or would close them were it on.
    int bound_ms;
    // What the log says of each closed peer; null: the peers stay.
    const char* logged;
  };
  const char* const silent = "that sent no call within";
  const char* const stalled = ", which stalled in the middle of a call: ";
  const char* const slow = "did not take its reply within";
  const Case cases[] = {
      {"pool, never calls", pool, Stall::kNeverCalls, 500, 5000, 5000, 300000, 60000, 500, silent},
      {"pool, stops mid-message", pool, Stall::kMidMessage, 30000, 500, 5000, 300000, 60000, 500,
       stalled},
      {"pool, never reads", pool, Stall::kNeverReads, 30000, 5000, 500, 300000, 60000, 500, stalled},
      {"pool, trickles", pool, Stall::kTrickleReads, 30000, 5000, 5000, 1000, 60000, 1000, slow},
      {"pool, never calls, bound off", pool, Stall::kNeverCalls, 0, 5000, 5000, 300000, 60000, 500,
       nullptr},
      {"pool, stops mid-message, bound off", pool, Stall::kMidMessage, 30000, 0, 5000, 300000,
       60000, 500, nullptr},
      {"pool, never reads, bounds off", pool, Stall::kNeverReads, 30000, 5000, 0, 0, 60000, 500,
       nullptr},
      // The per-write bound alone never ends a trickle reader.
      {"pool, trickles, whole-reply bound off", pool, Stall::kTrickleReads, 30000, 5000, 5000, 0,
       60000, 1000, nullptr},
      {"threaded, never calls", threaded, Stall::kNeverCalls, 500, 5000, 5000, 300000, 60000, 500,
       silent},
      {"threaded, stops mid-message", threaded, Stall::kMidMessage, 30000, 5000, 5000, 300000, 500,
       500, stalled},
      {"threaded, never reads", threaded, Stall::kNeverReads, 30000, 5000, 5000, 300000, 500, 500,
       stalled},
      {"threaded, never calls, bound off", threaded, Stall::kNeverCalls, 0, 5000, 5000, 300000,
       60000, 500, nullptr},
      {"threaded, stops mid-message, bound off", threaded, Stall::kMidMessage, 30000, 500, 500,
       300000, 0, 500, nullptr},
      // The pool's bounds are not those of a server between daemons.
      {"threaded, never reads, only the pool's bounds", threaded, Stall::kNeverReads, 30000, 500,
       500, 500, 0, 500, nullptr},
      {"threaded, trickles, only the pool's whole-reply bound", threaded, Stall::kTrickleReads,
       30000, 5000, 5000, 500, 60000, 500, nullptr},
  };
  // Pool servers serve until the process ends, and their registry with
  // them.
  static Metrics* pool_metrics = new Metrics();
  int row = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gflags::FlagSaver saver;
    FLAGS_rpc_negotiation_timeout_ms = c.first_call_ms;
    FLAGS_rpc_server_recv_timeout_ms = c.recv_ms;
    FLAGS_rpc_server_send_timeout_ms = c.send_ms;
    FLAGS_rpc_server_reply_timeout_ms = c.reply_ms;
    FLAGS_rpc_daemon_server_stall_timeout_ms = c.daemon_ms;
    const std::string name = "stall-" + std::to_string(row++);
    std::unique_ptr<Metrics> threaded_metrics(new Metrics());
    Metrics* metrics = c.type == pool ? pool_metrics : threaded_metrics.get();
    std::unique_ptr<ThriftServer> threaded_server;
    int port;
    if (c.type == pool) {
      port = StartPoolServer(name, 5, metrics, handler_)->port();
    } else {
      threaded_server = StartServer(name, metrics);
      port = threaded_server->port();
    }
    LogCapture log;
    const bool bounded = c.logged != nullptr;
    std::vector<std::unique_ptr<StalledPeer>> peers;
    for (int i = 0; i < (bounded ? 5 : 1); ++i) {
      peers.emplace_back(new StalledPeer(port, c.stall));
    }
    if (!bounded) {
      ASSERT_TRUE(WaitFor([&] { return InUse(metrics, name) == 1; }));
      SleepForMs(3 * c.bound_ms);
      EXPECT_EQ(1, InUse(metrics, name));
      EXPECT_EQ(0, TimedOut(metrics, name));
      peers.clear();
      ASSERT_TRUE(WaitFor([&] { return InUse(metrics, name) == 0; }));
      continue;
    }
    if (c.type == pool) {
      ASSERT_NO_FATAL_FAILURE(ExpectServedWithin(port, 10 * c.bound_ms));
    }
    // Once the server has taken every connection, it lets go of all.
    ASSERT_TRUE(WaitFor([&] { return Total(metrics, name) >= 5; }));
    ASSERT_TRUE(WaitFor([&] { return InUse(metrics, name) == 0; }));
    for (const auto& peer : peers) {
      int64_t received = peer->ReceivedUntilClosed();
      EXPECT_GE(received, 0) << "the server still holds the connection";
      // A reply was cut off in the middle.
      if (peer->reads_reply()) {
        EXPECT_LT(received, static_cast<int64_t>(LargePayload().size()));
      }
    }
    EXPECT_EQ(5, TimedOut(metrics, name));
    EXPECT_EQ(5u, LinesWith(&log, "ThriftServer '" + name + "'").size());
    EXPECT_EQ(5u, LinesWith(&log, c.logged).size());
  }
}

// What a peer may legitimately do on both kinds of server with every bound
// low: stay idle between calls, make a call that takes longer than any
// bound, and read a large reply slowly but steadily.
TEST_F(ThriftServerTest, PeersThatKeepUpAreNotCutOff) {
  gflags::FlagSaver saver;
  FLAGS_rpc_negotiation_timeout_ms = 500;
  FLAGS_rpc_server_recv_timeout_ms = 500;
  FLAGS_rpc_server_send_timeout_ms = 500;
  FLAGS_rpc_server_reply_timeout_ms = 500;
  FLAGS_rpc_daemon_server_stall_timeout_ms = 500;
  static Metrics* pool_metrics = new Metrics();
  Metrics threaded_metrics;
  std::unique_ptr<ThriftServer> threaded = StartServer("keeping-up", &threaded_metrics);
  ThriftServer* pool = StartPoolServer("keeping-up", 5, pool_metrics, handler_);
  for (auto entry : {std::make_pair(pool, pool_metrics),
                     std::make_pair(threaded.get(), &threaded_metrics)}) {
    // Named variables, not a structured binding: lambdas below capture them.
    ThriftServer* server = entry.first;
    Metrics* metrics = entry.second;
    SCOPED_TRACE(server == pool ? "pool" : "threaded");
    {
      BareClient client(server->port());
      std::string reply;
      client.client.Echo(reply, "first");
      SleepForMs(1500);
      client.client.Echo(reply, "second");
      EXPECT_EQ("second", reply);
      // The handler's time is not the peer's: nor is the time before a
      // reply that is then taken at once.
      client.client.Sleep(1500);
      client.client.Echo(reply, "after a long call");
      EXPECT_EQ("after a long call", reply);
    }
    // The flags change only once no thread serves a connection to read them.
    ASSERT_TRUE(WaitFor([&] { return InUse(metrics, "keeping-up") == 0; }));
    {
      // Steadily, with pauses shorter than one write's bound, and within
      // a whole-reply bound that takes the time such a reply needs.
      FLAGS_rpc_server_reply_timeout_ms = static_cast<int>(kTestWaitMs);
      BareClient slow(server->port());
      std::string request = EchoCall(LargePayload());
      slow.socket->write(reinterpret_cast<const uint8_t*>(request.data()), request.size());
      slow.socket->setRecvTimeout(static_cast<int>(kTestWaitMs));
      std::vector<uint8_t> buffer(1 << 20);
      size_t got = 0;
      const size_t reply_size = EchoReplySize(LargePayload().size());
      while (got < reply_size) {
        uint32_t n = slow.socket->read(buffer.data(), buffer.size());
        ASSERT_GT(n, 0u) << "after " << got << " bytes";
        got += n;
        SleepForMs(FLAGS_rpc_server_send_timeout_ms / 5);
      }
      EXPECT_EQ(reply_size, got);
    }
    ASSERT_TRUE(WaitFor([&] { return InUse(metrics, "keeping-up") == 0; }));
    FLAGS_rpc_server_reply_timeout_ms = 500;
    EXPECT_EQ(0, TimedOut(metrics, "keeping-up"));
  }
  threaded->StopForTesting();
}

TEST_F(ThriftServerTest, ConnectionSetUpIsBoundedAndContained) {
  gflags::FlagSaver saver;
  FLAGS_rpc_negotiation_timeout_ms = 300;
  HandshakeProvider provider;
  std::unique_ptr<ThriftServer> server(
      new ThriftServer("handshake", MakeTestProcessor(handler_), 0, &provider));
  ASSERT_TRUE(server->Start().ok());
  LogCapture log;

  // Connects and never sends the handshake: dropped after the time-out.
  TSocket silent("127.0.0.1", server->port());
  silent.open();
  ASSERT_TRUE(WaitFor([&] {
    return LinesWith(&log, "ThriftServer 'handshake': closing the connection from 127.0.0.1:")
               .size() == 1;
  }));
  // Refused by the server's set-up: only that connection is closed.
  HandshakeProvider refused;
  refused.byte_ = 'r';
  TestClient refused_client("127.0.0.1", server->port(), "", &refused);
  EXPECT_FALSE(refused_client.Open().ok());
  ASSERT_TRUE(WaitFor([&] {
    return LinesWith(&log, "ThriftServer 'handshake': closing the connection from 127.0.0.1:")
               .size() == 2;
  }));
  EXPECT_EQ(1, LinesWith(&log, "its transport could not be set up: refused").size());

  // Time enough for a loaded machine.
  FLAGS_rpc_negotiation_timeout_ms = kTestWaitMs;
  TestClient client("127.0.0.1", server->port(), "", &provider);
  ASSERT_TRUE(client.Open().ok());
  std::string reply;
  client.iface()->Echo(reply, "through");
  EXPECT_EQ("through", reply);
  client.Close();
  silent.close();
  server->StopForTesting();
}

// A peer that connects and stops in the middle of its connection's set-up:
// after half a TLS ClientHello, or after the first byte of a SASL start
// message (over TLS, once the handshake is done, or without). With a
// trickle, it goes on sending the rest one byte per pause, so no single
// read of the server waits long.
class StalledSetUp {
 public:
  enum Kind { kHalfHello, kSaslByte, kTlsThenSaslByte };

  StalledSetUp(int port, Kind kind, int trickle_ms = 0,
               const std::string& from = "127.0.0.1") {
    // The TLS record of a ClientHello of 200 bytes, then SASL START with a
    // 1000-byte payload: neither ever arrives whole.
    std::string rest = kind == kHalfHello
        ? std::string("\x16\x03\x01\x00\xc8\x01\x00\x00\xc4\x03\x03", 11) + std::string(194, 'r')
        : std::string(1, '\x01') + Be32(1000) + std::string(1000, 'P');
    if (kind == kTlsThenSaslByte) {
      auto factory = std::make_shared<apache::thrift::transport::TSSLSocketFactory>();
      factory->loadTrustedCertificates(GetTestCertificates().ca_certificate.c_str());
      factory->authenticate(true);
      tls_ = factory->createSocket("localhost", port);
      tls_->open();
      // The handshake runs with this first write.
      tls_->write(reinterpret_cast<const uint8_t*>(rest.data()), 1);
      tls_->flush();
      fd_ = tls_->getSocketFD();
      return;
    }
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    CHECK_GE(fd_, 0);
    struct sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    CHECK_EQ(1, inet_pton(AF_INET, from.c_str(), &addr.sin_addr));
    CHECK_EQ(0, bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)));
    addr.sin_port = htons(static_cast<uint16_t>(port));
    CHECK_EQ(1, inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr));
    CHECK_EQ(0, connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)));
    const size_t first = trickle_ms > 0 ? 1 : (kind == kHalfHello ? rest.size() / 2 : 1);
    CHECK_EQ(static_cast<ssize_t>(first), send(fd_, rest.data(), first, MSG_NOSIGNAL));
    sent_ = first;
    total_ = rest.size();
    if (trickle_ms > 0) {
      trickle_ = std::async(std::launch::async, [this, rest, trickle_ms] {
        for (size_t i = 1; i < rest.size() && !stop_; ++i) {
          SleepForMs(trickle_ms);
          if (send(fd_, rest.data() + i, 1, MSG_NOSIGNAL) != 1) return;
          ++sent_;
        }
      });
    }
  }

  ~StalledSetUp() {
    stop_ = true;
    if (trickle_.valid()) trickle_.wait();
    if (tls_ != nullptr) {
      tls_->close();
    } else {
      close(fd_);
    }
  }

  // True once the server has closed the connection, waiting up to 'ms'.
  bool ClosedWithin(int64_t ms) {
    const int64_t deadline = MonotonicMillis() + ms;
    while (true) {
      struct pollfd p = {fd_, POLLIN | POLLRDHUP, 0};
      const int64_t left = std::max<int64_t>(0, deadline - MonotonicMillis());
      if (poll(&p, 1, static_cast<int>(left)) > 0) {
        char buf[4096];
        ssize_t got = recv(fd_, buf, sizeof(buf), MSG_DONTWAIT);
        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) return true;
        // A TLS alert before the close.
        if (got > 0) continue;
      }
      if (MonotonicMillis() >= deadline) return false;
    }
  }

  // Whether the whole message went out.
  bool SentAll() const { return sent_ == total_; }

 private:
  int fd_ = -1;
  std::shared_ptr<apache::thrift::transport::TSSLSocket> tls_;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> sent_{0};
  size_t total_ = 0;
  std::future<void> trickle_;
};

// A pool server of 'workers' (never destroyed, as such servers), with TLS
// when asked and 'provider''s authentication.
ThriftServer* StartSetUpServer(const std::string& name, bool tls, AuthProvider* provider,
                               Metrics* metrics, std::shared_ptr<TestServiceHandler> handler,
                               int workers = 3) {
  ThriftServer* server = new ThriftServer(name, MakeTestProcessor(handler), 0, provider,
                                          metrics, workers, ThriftServer::ThreadPool);
  if (tls) {
    CHECK(server->EnableSsl(GetTestCertificates().server_certificate,
                            GetTestCertificates().server_key).ok());
  }
  Status status = server->Start();
  CHECK(status.ok()) << status.GetErrorMsg();
  return server;
}

// A good client of the server gets an answer, with its user known to the
// handler when it authenticated.
void ExpectServed(ThriftServer* server, AuthProvider* provider) {
  TestClient client("localhost", server->port(), "", provider, server->ssl_enabled());
  ASSERT_TRUE(client.Open().ok());
  client.setRecvTimeout(static_cast<int>(kTestWaitMs));
  test::TTestConnectionInfo info;
  client.iface()->GetConnectionInfo(info);
  EXPECT_EQ(provider != nullptr ? std::string(kSaslTestUser) : std::string(), info.username);
  std::string reply;
  client.iface()->Echo(reply, "through");
  EXPECT_EQ("through", reply);
}

// Many more peers than workers stop in the middle of a TLS handshake or a
// SASL negotiation and stay; a client that sets up its connection properly
// is still served at once (the stalled ones all still open, nowhere near
// their time-out), and only it ever took a worker.
TEST_F(ThriftServerTest, StalledSetUpsHoldNoPoolWorker) {
  gflags::FlagSaver saver;
  FLAGS_ssl_client_ca_certificate = GetTestCertificates().ca_certificate;
  FLAGS_rpc_negotiation_timeout_ms = static_cast<int>(kTestWaitMs);
  static PlainSaslProvider* sasl = new PlainSaslProvider();
  static Metrics* metrics = new Metrics();
  struct Case {
    const char* name;
    bool tls;
    AuthProvider* provider;
    std::vector<StalledSetUp::Kind> stalls;
  };
  const Case cases[] = {
      {"TLS", true, nullptr, {StalledSetUp::kHalfHello}},
      {"TLS and SASL", true, sasl, {StalledSetUp::kHalfHello, StalledSetUp::kTlsThenSaslByte}},
      {"SASL", false, sasl, {StalledSetUp::kSaslByte}},
  };
  int row = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "stalled-set-up-" + std::to_string(row++);
    ThriftServer* server = StartSetUpServer(name, c.tls, c.provider, metrics, handler_);
    LogCapture log;
    std::vector<std::unique_ptr<StalledSetUp>> peers;
    for (StalledSetUp::Kind kind : c.stalls) {
      for (int i = 0; i < 10; ++i) peers.emplace_back(new StalledSetUp(server->port(), kind));
    }
    ASSERT_NO_FATAL_FAILURE(ExpectServed(server, c.provider));
    for (const auto& peer : peers) EXPECT_FALSE(peer->ClosedWithin(0));
    EXPECT_EQ(1, Total(metrics, name));
    // Each failed set-up is logged once, when its peer goes.
    const size_t stalled = peers.size();
    peers.clear();
    EXPECT_TRUE(WaitFor(
        [&] { return LinesWith(&log, "ThriftServer '" + name + "': ").size() == stalled; }))
        << LinesWith(&log, "ThriftServer '" + name + "': ").size();
    EXPECT_EQ(1, Total(metrics, name));
  }
}

// Past the bound on connections setting up, overall or from one address,
// the oldest (from that address) is closed and logged once; those from
// another address are left alone, and a good client still gets in.
TEST_F(ThriftServerTest, SetUpBoundsCloseTheOldest) {
  gflags::FlagSaver saver;
  FLAGS_ssl_client_ca_certificate = GetTestCertificates().ca_certificate;
  FLAGS_rpc_negotiation_timeout_ms = static_cast<int>(kTestWaitMs);
  struct Case {
    const char* name;
    int total, per_address;
    // Stalled peers from 127.0.0.2, then from 127.0.0.1.
    int others, ours;
    // How many of ours, the oldest, are closed.
    int closed;
    const char* logged;
  };
  const Case cases[] = {
      {"overall", 4, 0, 0, 6, 2, "the oldest of the 4 connections still setting up"},
      {"per address", 0, 3, 3, 5, 2,
       "the oldest of the 3 connections from 127.0.0.1 still setting up"},
      {"no bounds", 0, 0, 3, 8, 0, nullptr},
  };
  int row = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FLAGS_rpc_max_negotiating_connections = c.total;
    FLAGS_rpc_max_negotiating_connections_per_address = c.per_address;
    const std::string name = "set-up-bound-" + std::to_string(row++);
    ThriftServer* server = StartSetUpServer(name, true, nullptr, nullptr, handler_);
    LogCapture log;
    std::vector<std::unique_ptr<StalledSetUp>> others, ours;
    for (int i = 0; i < c.others; ++i) {
      others.emplace_back(
          new StalledSetUp(server->port(), StalledSetUp::kHalfHello, 0, "127.0.0.2"));
    }
    for (int i = 0; i < c.ours; ++i) {
      ours.emplace_back(new StalledSetUp(server->port(), StalledSetUp::kHalfHello));
    }
    for (int i = 0; i < c.closed; ++i) EXPECT_TRUE(ours[i]->ClosedWithin(kTestWaitMs)) << i;
    // Once the last of them closed, every peer has been taken in.
    for (int i = c.closed; i < c.ours; ++i) EXPECT_FALSE(ours[i]->ClosedWithin(200)) << i;
    for (const auto& peer : others) EXPECT_FALSE(peer->ClosedWithin(0));
    if (c.logged != nullptr) {
      EXPECT_EQ(1u, LinesWith(&log, c.logged).size());
      EXPECT_EQ(1u, LinesWith(&log, "(1 so far)").size());
    } else {
      EXPECT_EQ(0u, LinesWith(&log, "still setting up their transport").size());
    }
    ASSERT_NO_FATAL_FAILURE(ExpectServed(server, nullptr));
  }
}

// A peer that goes on sending its handshake or its negotiation a byte at a
// time, each well within the time-out of a read, is closed once the whole
// set-up has taken the time-out, long before it has sent everything.
TEST_F(ThriftServerTest, TricklingSetUpsAreBoundAsAWhole) {
  gflags::FlagSaver saver;
  FLAGS_ssl_client_ca_certificate = GetTestCertificates().ca_certificate;
  FLAGS_rpc_negotiation_timeout_ms = 1000;
  static PlainSaslProvider* sasl = new PlainSaslProvider();
  struct Case {
    const char* name;
    bool tls;
    AuthProvider* provider;
    StalledSetUp::Kind kind;
    const char* logged;
  };
  const Case cases[] = {
      {"TLS", true, nullptr, StalledSetUp::kHalfHello,
       "closing a connection whose TLS handshake did not complete: the connection from "
       "127.0.0.1:"},
      {"SASL", false, sasl, StalledSetUp::kSaslByte,
       "SASL negotiation failed: the connection from 127.0.0.1:"},
  };
  int row = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "trickled-set-up-" + std::to_string(row++);
    ThriftServer* server = StartSetUpServer(name, c.tls, c.provider, nullptr, handler_);
    LogCapture log;
    StalledSetUp peer(server->port(), c.kind, /*trickle_ms=*/50);
    EXPECT_TRUE(peer.ClosedWithin(kTestWaitMs));
    EXPECT_FALSE(peer.SentAll());
    EXPECT_TRUE(WaitFor([&] { return LinesWith(&log, c.logged).size() == 1; }));
    EXPECT_EQ(1u, LinesWith(&log, "took longer than 1000ms").size());
    ASSERT_NO_FATAL_FAILURE(ExpectServed(server, c.provider));
  }
}

// Accepts to fail as if the process had no descriptor to spare; the
// library's accept comes here instead of the C library's.
std::atomic<int> accepts_to_fail{0};

}  // namespace orvex

extern "C" int accept(int fd, struct sockaddr* addr, socklen_t* len) {
  typedef int (*AcceptFn)(int, struct sockaddr*, socklen_t*);
  static AcceptFn next = reinterpret_cast<AcceptFn>(dlsym(RTLD_NEXT, "accept"));
  if (orvex::accepts_to_fail > 0) {
    --orvex::accepts_to_fail;
    errno = EMFILE;
    return -1;
  }
  return next(fd, addr, len);
}

namespace orvex {

TEST_F(ThriftServerTest, AcceptOutOfDescriptorsIsRetried) {
  Metrics metrics;
  ThriftServer server("exhausted", MakeTestProcessor(handler_), 0, nullptr, &metrics);
  ASSERT_TRUE(server.Start().ok());
  LogCapture log;

  // The library's own serving loop would end for good at the first failure.
  accepts_to_fail = 3;
  BareClient client(server.port());
  std::string reply;
  client.client.Echo(reply, "still serving");
  EXPECT_EQ("still serving", reply);
  EXPECT_EQ(3, AcceptErrors(&metrics, "exhausted"));
  EXPECT_EQ(1, Total(&metrics, "exhausted"));
  std::vector<std::string> lines = LinesWith(&log, 
      "ThriftServer 'exhausted' (on port: " + std::to_string(server.port()) +
      ") failed to accept a connection: accept(): Too many open files; trying again in ");
  ASSERT_EQ(3, lines.size());
  // The pause grows.
  EXPECT_NE(std::string::npos, lines[0].find("in 10ms"));
  EXPECT_NE(std::string::npos, lines[2].find("in 40ms"));
  client.transport->close();
  server.StopForTesting();
}

// The listening socket's descriptor.
int ListeningFd(int port) {
  for (int fd = 0; fd < 4096; ++fd) {
    struct sockaddr_in addr;
    socklen_t len = sizeof(addr);
    int listening = 0;
    socklen_t optlen = sizeof(listening);
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0 &&
        addr.sin_family == AF_INET && ntohs(addr.sin_port) == port &&
        getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &optlen) == 0 && listening) {
      return fd;
    }
  }
  return -1;
}

// Starts a server and replaces its listening socket by a file.
void BreakListeningSocket(std::shared_ptr<TestServiceHandler> handler) {
  ThriftServer* server = new ThriftServer("broken", MakeTestProcessor(handler), 0);
  CHECK(server->Start().ok());
  int fd = ListeningFd(server->port());
  CHECK_GE(fd, 0);
  // Not a socket any more: no accept can succeed.
  int null_fd = open("/dev/null", O_RDONLY);
  CHECK_EQ(fd, dup2(null_fd, fd));
  // A loop already waiting in poll still waits on the old socket: a connect
  // wakes it.
  while (true) {
    Status ignored = WaitForServer("127.0.0.1", server->port(), 1, 10);
  }
}

TEST_F(ThriftServerTest, BrokenListeningSocketEndsTheProcess) {
  EXPECT_EXIT(BreakListeningSocket(handler_), testing::ExitedWithCode(1),
              "ThriftServer 'broken' \\(on port: [0-9]+\\) can no longer accept connections");
}

}  // namespace orvex
