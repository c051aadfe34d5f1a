// Copyright (c) the Orvex developers.

#include "runtime/client-cache.h"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <thrift/Thrift.h>

#include "rpc/rpc-test-util.h"
#include "rpc/thrift-server.h"
#include "util/metrics.h"
#include "util/network-util.h"
#include "util/test-util.h"
#include "util/time.h"

using apache::thrift::TException;

namespace orvex {

typedef ClientCache<test::TestServiceClient> TestCache;
typedef ClientConnection<test::TestServiceClient> TestConnection;

class ClientCacheTest : public testing::Test {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    InitRpcTestEnvironment();
    handler_ = std::make_shared<TestServiceHandler>();
    server_ = StartServer(0);
    address_ = MakeNetworkAddress("127.0.0.1", server_->port());
    cache_.InitMetrics(&metrics_, "test");
  }

  void TearDown() override {
    if (server_ != nullptr) server_->StopForTesting();
  }

  std::unique_ptr<ThriftServer> StartServer(int port) {
    std::unique_ptr<ThriftServer> server(
        new ThriftServer("cached", MakeTestProcessor(handler_), port));
    Status status = server->Start();
    CHECK(status.ok()) << status.GetErrorMsg();
    return server;
  }

  int64_t InUse() { return MetricValue(&metrics_, "test.client-cache.clients-in-use"); }
  int64_t Total() { return MetricValue(&metrics_, "test.client-cache.total-clients"); }

  std::string Echo(TestConnection* client, const std::string& data) {
    std::string reply;
    (*client)->Echo(reply, data);
    return reply;
  }

  std::shared_ptr<TestServiceHandler> handler_;
  std::unique_ptr<ThriftServer> server_;
  TNetworkAddress address_;
  Metrics metrics_;
  TestCache cache_;
};

TEST_F(ClientCacheTest, ReleasedClientIsLeasedAgain) {
  test::TestServiceClient* first;
  {
    Status status;
    TestConnection client(&cache_, address_, &status);
    ASSERT_TRUE(status.ok());
    EXPECT_EQ("one", Echo(&client, "one"));
    first = client.operator->();
    EXPECT_EQ(1, InUse());
    EXPECT_EQ(1, Total());
  }
  EXPECT_EQ(0, InUse());
  {
    Status status;
    TestConnection client(&cache_, address_, &status);
    ASSERT_TRUE(status.ok());
    EXPECT_EQ(first, client.operator->());
    EXPECT_EQ("two", Echo(&client, "two"));
    EXPECT_EQ(1, InUse());
    EXPECT_EQ(1, Total());
  }
  EXPECT_EQ("ClientCacheHelper(#hosts=1 [127.0.0.1:" + std::to_string(server_->port()) + ":1])",
            cache_.DebugString());
}

// A lease of idle clients only never connects: with none idle it holds
// nothing (no client made, none counted in use); once a client is idle it is
// leased, counted and usable, and given back at the end like any lease.
TEST_F(ClientCacheTest, IdleOnlyLeaseNeverConnects) {
  {
    TestConnection none(&cache_, address_, TestConnection::IdleOnly());
    EXPECT_FALSE(none.leased());
    EXPECT_EQ(0, InUse());
    EXPECT_EQ(0, Total());
    EXPECT_EQ(0, cache_.NumClients());
  }
  test::TestServiceClient* first;
  {
    Status status;
    TestConnection client(&cache_, address_, &status);
    ASSERT_TRUE(status.ok());
    first = client.operator->();
    // Leased, so not idle: an idle-only lease beside it gets nothing.
    TestConnection beside(&cache_, address_, TestConnection::IdleOnly());
    EXPECT_FALSE(beside.leased());
  }
  {
    TestConnection idle(&cache_, address_, TestConnection::IdleOnly());
    ASSERT_TRUE(idle.leased());
    EXPECT_EQ(first, idle.operator->());
    EXPECT_GE(idle.client_impl()->socket_fd(), 0);
    EXPECT_EQ("idle", Echo(&idle, "idle"));
    EXPECT_EQ(1, InUse());
    EXPECT_EQ(1, Total());
  }
  EXPECT_EQ(0, InUse());
  // A client the cache closed is still leased (its socket descriptor says it
  // is closed); its caller reopens it as after any lease.
  cache_.CloseConnections(address_);
  TestConnection closed(&cache_, address_, TestConnection::IdleOnly());
  ASSERT_TRUE(closed.leased());
  EXPECT_EQ(-1, closed.client_impl()->socket_fd());
}

TEST_F(ClientCacheTest, ConcurrentLeasesGetTheirOwnClients) {
  test::TestServiceClient* a_key;
  test::TestServiceClient* b_key;
  {
    Status a_status, b_status;
    TestConnection a(&cache_, address_, &a_status);
    TestConnection b(&cache_, address_, &b_status);
    ASSERT_TRUE(a_status.ok());
    ASSERT_TRUE(b_status.ok());
    a_key = a.operator->();
    b_key = b.operator->();
    EXPECT_NE(a_key, b_key);
    EXPECT_EQ("a", Echo(&a, "a"));
    EXPECT_EQ("b", Echo(&b, "b"));
    EXPECT_EQ(2, InUse());
    EXPECT_EQ(2, Total());
    // b is released first, then a.
  }
  EXPECT_EQ("ClientCacheHelper(#hosts=1 [127.0.0.1:" + std::to_string(server_->port()) + ":2])",
            cache_.DebugString());
  // The longest idle client goes out first.
  Status status;
  TestConnection next(&cache_, address_, &status);
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(b_key, next.operator->());
}

// A discarded client is closed and forgotten: the next lease connects anew,
// the metrics count it out, and a connection shut down from another thread
// while its call ran (the abandoned-call case) never returns to the cache.
TEST_F(ClientCacheTest, DiscardedClientIsNotLeasedAgain) {
  {
    Status status;
    TestConnection client(&cache_, address_, &status);
    ASSERT_TRUE(status.ok());
    EXPECT_EQ("one", Echo(&client, "one"));
    // A call blocked in the peer, cut from another thread.
    std::thread cutter([&client] {
      SleepForMs(100);
      client.client_impl()->ShutdownConnection();
    });
    EXPECT_THROW(client->Sleep(1500), apache::thrift::TException);
    cutter.join();
    client.Discard();
    EXPECT_EQ(nullptr, client.client_impl());
    EXPECT_EQ(0, InUse());
    EXPECT_EQ(0, Total());
    EXPECT_EQ(0, cache_.NumClients());
  }
  EXPECT_EQ("ClientCacheHelper(#hosts=1 [127.0.0.1:" + std::to_string(server_->port()) + ":0])",
            cache_.DebugString());
  Status status;
  TestConnection next(&cache_, address_, &status);
  ASSERT_TRUE(status.ok());
  EXPECT_EQ("two", Echo(&next, "two"));
  EXPECT_EQ(1, cache_.NumClients());
  EXPECT_EQ(1, Total());
}

TEST_F(ClientCacheTest, ManyThreadsLeaseAtOnce) {
  const int kThreads = 8;
  RunOnThreads(kThreads, [&](int i) {
    for (int j = 0; j < 50; ++j) {
      Status status;
      TestConnection client(&cache_, address_, &status);
      ASSERT_TRUE(status.ok()) << status.GetErrorMsg();
      std::string data = std::to_string(i) + ":" + std::to_string(j);
      ASSERT_EQ(data, Echo(&client, data));
    }
  });
  EXPECT_EQ(0, InUse());
  EXPECT_GE(Total(), 1);
  EXPECT_LE(Total(), kThreads);
}

TEST_F(ClientCacheTest, ClosedClientsAreReplacedByReopen) {
  {
    Status a_status, b_status;
    TestConnection a(&cache_, address_, &a_status);
    TestConnection b(&cache_, address_, &b_status);
    ASSERT_TRUE(a_status.ok() && b_status.ok());
  }
  cache_.CloseConnections(address_);
  EXPECT_EQ(2, Total());

  Status status;
  TestConnection client(&cache_, address_, &status);
  ASSERT_TRUE(status.ok());
  std::string reply;
  EXPECT_THROW(client->Echo(reply, "closed"), TException);
  // A closed client sends nothing: repeating cannot run the call twice.
  EXPECT_TRUE(client.RequestCertainlyNotSent());
  ASSERT_TRUE(client.Reopen().ok());
  EXPECT_EQ("open", Echo(&client, "open"));
  // One client discarded, one made.
  EXPECT_EQ(2, Total());
  EXPECT_EQ(1, InUse());
}

TEST_F(ClientCacheTest, StaleClientAfterThePeerRestarted) {
  {
    Status status;
    TestConnection client(&cache_, address_, &status);
    ASSERT_TRUE(status.ok());
    EXPECT_EQ("before", Echo(&client, "before"));
  }
  int port = server_->port();
  server_->StopForTesting();
  server_ = StartServer(port);

  Status status;
  TestConnection client(&cache_, address_, &status);
  ASSERT_TRUE(status.ok());
  std::string reply;
  try {
    client->Echo(reply, "stale");
    FAIL() << "a call on a connection the peer closed succeeded";
  } catch (const TException& e) {
    // The old server had closed the connection before the request: the new
    // one never saw it.
    EXPECT_TRUE(client.RequestCertainlyNotSent());
    ASSERT_TRUE(client.Reopen().ok());
    client->Echo(reply, "fresh");
  }
  EXPECT_EQ("fresh", reply);
}

TEST_F(ClientCacheTest, CallThatReachedThePeer) {
  Status status;
  TestConnection client(&cache_, address_, &status);
  ASSERT_TRUE(status.ok());
  EXPECT_THROW(client->Fail("no"), TException);
  // The call ran and failed on the peer: not to be repeated blindly.
  EXPECT_FALSE(client.RequestCertainlyNotSent());
  EXPECT_EQ("still", Echo(&client, "still"));
}

TEST_F(ClientCacheTest, UnknownAddressAndFailedLease) {
  int port;
  close(ListenOnFreePort(&port));
  TNetworkAddress closed = MakeNetworkAddress("127.0.0.1", port);
  LogCapture log;
  cache_.CloseConnections(closed);
  EXPECT_TRUE(LinesWith(&log, "Invalidating").empty());
  {
    Status status;
    TestConnection client(&cache_, closed, &status);
    EXPECT_EQ(0, status.GetErrorMsg().find("Couldn't open transport for 127.0.0.1:" +
                                           std::to_string(port) + "("))
        << status.GetErrorMsg();
  }
  EXPECT_EQ(0, InUse());
  EXPECT_EQ(0, Total());
}

TEST_F(ClientCacheTest, ReleasingNothingIsFatal) {
  test::TestServiceClient* none = nullptr;
  EXPECT_DEATH(cache_.ReleaseClient(&none), "Trying to release NULL client");
}

}  // namespace orvex
