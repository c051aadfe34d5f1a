// Copyright (c) the Orvex developers.

#include "rpc/thrift-client.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include "rpc/rpc-test-util.h"
#include "rpc/thrift-server.h"
#include "util/test-util.h"
#include "util/time.h"

using apache::thrift::TException;

namespace orvex {

// Runs the client against loopback peers to check how opens fail, retry and time out, and whether
// a failed call can tell if its request was sent. Calls that need answers go to an in-process
// server built around the fixture's handler, while the failure cases use a closed port, a listener
// with a full queue or one that never replies. Failed opens come back as a Status, but failed
// calls through iface() throw. Tests that change flags hold a FlagSaver, which restores the values
// when they end.
typedef ThriftClient<test::TestServiceClient> TestClient;

class ThriftClientTest : public testing::Test {
 protected:
  void SetUp() override {
    InitRpcTestEnvironment();
    handler_ = std::make_shared<TestServiceHandler>();
  }

  // Port 0 lets the system pick one, to be read back with port(). Servers started within one test
  // share handler_, so its call count runs on across them.
  std::unique_ptr<ThriftServer> StartServer(int port = 0) {
    std::unique_ptr<ThriftServer> server(
        new ThriftServer("client-test", MakeTestProcessor(handler_), port));
    Status status = server->Start();
    CHECK(status.ok()) << status.GetErrorMsg();
    return server;
  }

  // A port nothing listens on.
  static int ClosedPort() {
    int port;
    // Listening first yields a free port number; closing the socket again makes a connect be
    // refused at once instead of waiting for a time-out.
    close(ListenOnFreePort(&port));
    return port;
  }

  std::shared_ptr<TestServiceHandler> handler_;
};

TEST_F(ThriftClientTest, OpenWithRetryAgainstAClosedPort) {
  struct Case {
    uint32_t tries;
    uint64_t wait_ms;
    // The attempt lines, and the least time it takes.
    std::vector<std::string> attempts;
    // Sleeps fall only between attempts: 3 tries at 100 ms sleep twice, hence 200.
    int64_t min_ms;
  } cases[] = {
      {3, 100, {"(Attempt 1 of 3)", "(Attempt 2 of 3)", "(Attempt 3 of 3)"}, 200},
      // A single attempt logs no attempt line and never sleeps.
      {1, 60000, {}, 0},
  };
  for (const Case& c : cases) {
    int port = ClosedPort();
    std::string address = "127.0.0.1:" + std::to_string(port);
    LogCapture log;
    TestClient client("127.0.0.1", port);
    int64_t start = MonotonicMillis();
    Status status = client.OpenWithRetry(c.tries, c.wait_ms);
    int64_t elapsed = MonotonicMillis() - start;
    EXPECT_EQ(0, status.GetErrorMsg().find("Couldn't open transport for " + address + "("))
        << status.GetErrorMsg();
    // This line is logged for every failure, even when a single try leaves out the attempt line.
    EXPECT_EQ(c.tries, LinesWith(&log, "Unable to connect to " + address).size());
    EXPECT_EQ(c.attempts, LinesWith(&log, "(Attempt "));
    EXPECT_GE(elapsed, c.min_ms);
    // The slack stays under the single try's 60000 ms wait, so a sleep after the last attempt
    // would show up here.
    EXPECT_LT(elapsed, c.min_ms + 30000);
  }
}

TEST_F(ThriftClientTest, OpenWithRetryIndefinitely) {
  int port = ClosedPort();
  LogCapture log;
  TestClient client("127.0.0.1", port);
  Status status;
  // With 0 tries the call returns only on success, so it needs its own thread; status may be read
  // only after the join.
  std::thread opener([&] { status = client.OpenWithRetry(0, 10); });
  // Two logged failures prove that the loop carried on after the first, before a server appears on
  // the port.
  ASSERT_TRUE(WaitFor([&] { return LinesWith(&log, ", will retry indefinitely)").size() >= 2; }));
  EXPECT_EQ("(Attempt 1, will retry indefinitely)", LinesWith(&log, "(Attempt ")[0]);
  std::unique_ptr<ThriftServer> server = StartServer(port);
  opener.join();
  ASSERT_TRUE(status.ok()) << status.GetErrorMsg();
  std::string reply;
  client.iface()->Echo(reply, "late");
  EXPECT_EQ("late", reply);
  client.Close();
  server->StopForTesting();
}

TEST_F(ThriftClientTest, SocketThatCannotBeMadeFailsEveryOpen) {
  gflags::FlagSaver saver;
  FLAGS_ssl_client_ca_certificate = "/nonexistent/ca.pem";
  // The certificate is loaded in the constructor, so the flag has to be set by now. The error is
  // kept, and each Open returns it without touching the network.
  TestClient client("127.0.0.1", ClosedPort(), "", nullptr, /*ssl=*/true);
  Status status = client.OpenWithRetry(2, 0);
  EXPECT_EQ(0, status.GetErrorMsg().find("Failed to create socket: ")) << status.GetErrorMsg();
}

// A listening socket that never accepts, with a full queue: a further
// connect gets no answer.
class UnansweredPort {
 public:
  UnansweredPort() {
    listen_fd_ = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    CHECK_EQ(0, bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)));
    // Even a backlog of 0 can admit some connections, which is why the queue is filled by trial
    // below.
    CHECK_EQ(0, listen(listen_fd_, 0));
    socklen_t len = sizeof(addr);
    CHECK_EQ(0, getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len));
    port_ = ntohs(addr.sin_port);
    // Fill the queue until a connect stays unanswered.
    for (int i = 0; i < 16; ++i) {
      int fd = socket(AF_INET, SOCK_STREAM, 0);
      // Non-blocking, so that connect returns at once and the poll decides how long to wait for an
      // answer.
      fcntl(fd, F_SETFL, O_NONBLOCK);
      // Kept open until destruction, because closing a filler could free its place in the queue.
      fillers_.push_back(fd);
      if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) continue;
      struct pollfd p = {fd, POLLOUT, 0};
      // No event within 200 ms means the connect went unanswered. If all 16 are answered, full_
      // stays false and the test's assertion stops it.
      if (poll(&p, 1, 200) == 0) {
        full_ = true;
        break;
      }
    }
  }

  ~UnansweredPort() {
    for (int fd : fillers_) close(fd);
    close(listen_fd_);
  }

  int port() const { return port_; }
  bool full() const { return full_; }

 private:
  int listen_fd_;
  int port_;
  bool full_ = false;
  std::vector<int> fillers_;
};

TEST_F(ThriftClientTest, ConnectHasATimeOut) {
  gflags::FlagSaver saver;
  // Read when the client builds its socket, so it must be set before the constructor runs.
  FLAGS_rpc_connect_timeout_ms = 200;
  UnansweredPort unanswered;
  ASSERT_TRUE(unanswered.full());
  TestClient client("127.0.0.1", unanswered.port());
  int64_t start = MonotonicMillis();
  Status status = client.Open();
  EXPECT_EQ(0, status.GetErrorMsg().find("Couldn't open transport for ")) << status.GetErrorMsg();
  EXPECT_LT(MonotonicMillis() - start, 30000);
}

TEST_F(ThriftClientTest, TransportSetUpHasATimeOut) {
  gflags::FlagSaver saver;
  FLAGS_rpc_negotiation_timeout_ms = 200;
  // Accepts the connection, never answers the handshake.
  int port;
  // The kernel completes the TCP connect without an accept, so Open gets past connecting and
  // blocks in the transport's set-up, where the negotiation time-out applies.
  int fd = ListenOnFreePort(&port);
  HandshakeProvider provider;
  TestClient client("127.0.0.1", port, "", &provider);
  int64_t start = MonotonicMillis();
  Status status = client.Open();
  EXPECT_EQ(0, status.GetErrorMsg().find("Couldn't open transport for ")) << status.GetErrorMsg();
  EXPECT_LT(MonotonicMillis() - start, 30000);
  close(fd);
}

TEST_F(ThriftClientTest, TellsWhetherAFailedRequestWasSent) {
  std::unique_ptr<ThriftServer> server = StartServer();
  std::string reply;
  {
    // The peer is gone before the request: it cannot have run.
    TestClient client("127.0.0.1", server->port());
    ASSERT_TRUE(client.Open().ok());
    client.MarkRequestStart();
    EXPECT_TRUE(client.RequestCertainlyNotSent());
    client.iface()->Echo(reply, "before");
    EXPECT_FALSE(client.RequestCertainlyNotSent());
    server->StopForTesting();
    // Marking again also re-arms the check for a closed peer, which is made once, before the first
    // byte of a request.
    client.MarkRequestStart();
    EXPECT_THROW(client.iface()->Echo(reply, "after"), TException);
    // True even if the socket took the bytes, since the peer's close was seen before the first one
    // was written.
    EXPECT_TRUE(client.RequestCertainlyNotSent());
  }
  server = StartServer();
  {
    // The reply is late: the request reached the peer.
    TestClient client("127.0.0.1", server->port());
    ASSERT_TRUE(client.Open().ok());
    // Shorter than the 1000 ms the handler is asked to sleep, so the call gives up after its
    // request has gone out.
    client.setRecvTimeout(100);
    client.MarkRequestStart();
    int64_t calls = handler_->num_calls();
    EXPECT_THROW(client.iface()->Sleep(1000), TException);
    EXPECT_FALSE(client.RequestCertainlyNotSent());
    // The handler runs on a server thread, so its count is waited for instead of being read once.
    EXPECT_TRUE(WaitFor([&] { return handler_->num_calls() == calls + 1; }));
  }
  {
    // A closed client sends nothing.
    TestClient client("127.0.0.1", server->port());
    client.MarkRequestStart();
    // The write throws on the unopened socket before any byte is counted, so the sent total still
    // equals the mark.
    EXPECT_THROW(client.iface()->Echo(reply, "never"), TException);
    EXPECT_TRUE(client.RequestCertainlyNotSent());
  }
  server->StopForTesting();
}

}  // namespace orvex
