// Copyright (c) the Orvex developers.
//
// The server object over the C++ planner (no JVM, so it also runs under
// ThreadSanitizer): the default configuration list, delegation, the session
// registry with a fake clock, connections and their sessions, and Quendle
// connections through a served port. Servers serve until the program ends,
// so main ends it with _exit once the results are reported.

#include "service/orvex-server.h"

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gflags/gflags.h>
#include <gtest/gtest.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TSocket.h>

#include "generated/OrvexService.h"
#include "rpc/rpc-test-util.h"
#include "runtime/exec-env.h"
#include "runtime/tmp-file-mgr.h"
#include "service/fake-frontend.h"
#include "service/testutil/server-test-util.h"
#include "util/cpu-info.h"
#include "util/debug-util.h"
#include "util/disk-info.h"
#include "util/log-capture.h"
#include "util/mem-info.h"
#include "util/network-util.h"
#include "util/orvexd-metrics.h"
#include "util/scoped-temp-dir.h"

// These flags are defined in other sources. The fixture and the tests assign to them directly, and
// the fixture's FlagSaver puts the old values back after each test.
DECLARE_string(scratch_dirs);
DECLARE_bool(log_query_to_file);
DECLARE_string(default_query_options);

namespace orvex {
namespace {

// Builds ids from small fixed numbers, so that a test can tell its connections, sessions and
// queries apart and choose ids that were not registered.
TUniqueId Id(int64_t hi, int64_t lo) {
  TUniqueId id;
  id.hi = hi;
  id.lo = lo;
  return id;
}

// Describes a connection as a Thrift server would report it. The server name decides what
// ConnectionStart does with it. The address is fixed because tests look for it again, in a
// session's Thrift form and in a log line.
ThriftServer::ConnectionContext Context(const std::string& server, const TUniqueId& id) {
  ThriftServer::ConnectionContext c;
  c.connection_id = id;
  c.server_name = server;
  c.network_address = MakeNetworkAddress("10.1.2.3", 4567);
  return c;
}

// Gives each test its own flags, scratch directory and environments. Members are destroyed in
// reverse order: the environments go first, while the scratch directory still exists, and the
// flags are restored last. A server made by MakeServer holds a plain pointer to its environment,
// so it must not outlive the fixture; as a local variable of the test it doesn't.
class OrvexServerTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    CpuInfo::Init();
    DiskInfo::Init();
    MemInfo::Init();
    InitRpcTestEnvironment();
  }

  void SetUp() override {
    // saver_ was constructed before SetUp runs, so it recorded the flags as they were before these
    // assignments.
    FLAGS_scratch_dirs = scratch_.path();
    FLAGS_log_query_to_file = false;
  }

  // A server over its own environment (each registers its own metrics).
  std::unique_ptr<OrvexServer> MakeServer() {
    // The reset has to come before the environment is created, so that a second server in the same
    // process starts without the state of the previous one.
    TmpFileMgr::ResetForTests();
    envs_.push_back(ExecEnv::CreateForTests());
    // The plain pointer is kept just long enough to fill in the names. The environment then takes
    // ownership, and this must happen before the server is constructed, because its constructor
    // reads those names for the catalog metrics.
    auto* fe = new FakeFrontend();
    fe->dbs = {"default", "sales"};
    fe->tables = {"a", "b", "c"};
    envs_.back()->SetFrontendForTests(std::unique_ptr<Frontend>(fe));
    return std::unique_ptr<OrvexServer>(new OrvexServer(envs_.back().get()));
  }

  // The gauges are reached through static pointers and not through a server, so a test that makes
  // one server reads that server's numbers.
  int64_t QuendleGauge() { return OrvexdMetrics::ORVEX_SERVER_NUM_OPEN_QUENDLE_SESSIONS->value(); }
  int64_t Hs2Gauge() { return OrvexdMetrics::ORVEX_SERVER_NUM_OPEN_HS2_SESSIONS->value(); }

  gflags::FlagSaver saver_;
  ScopedTempDir scratch_;
  std::vector<std::unique_ptr<ExecEnv>> envs_;
};

TEST_F(OrvexServerTest, DefaultConfigurationList) {
  // Has to be set before MakeServer, as the list is built from the flag. The option names are
  // given in mixed case on purpose: "batch_size" must turn up under the key "BATCH_SIZE".
  FLAGS_default_query_options = "batch_size=9,EXPLAIN_LEVEL=verbose";
  std::unique_ptr<OrvexServer> server = MakeServer();
  const std::vector<quendle::ConfigVariable>& configs = server->default_configs();
  ASSERT_EQ(25u, configs.size());
  // Checks that the query options are strictly ascending, which also rules out duplicates. With 25
  // entries `i` stops at 23, so the last entry, "support_start_over", is left out here and checked
  // by its index below.
  for (size_t i = 1; i + 1 < configs.size(); ++i) {
    EXPECT_LT(configs[i - 1].key, configs[i].key);
  }
  EXPECT_EQ("ABORT_ON_DEFAULT_LIMIT_EXCEEDED", configs[0].key);
  EXPECT_EQ("BATCH_SIZE", configs[3].key);
  EXPECT_EQ("9", configs[3].value);
  EXPECT_EQ("EXPLAIN_LEVEL", configs[9].key);
  // The level was given by name, "verbose", and is listed by its number.
  EXPECT_EQ("3", configs[9].value);
  EXPECT_EQ("PARQUET_COMPRESSION_CODEC", configs[18].key);
  EXPECT_EQ("SNAPPY", configs[18].value);
  EXPECT_EQ("support_start_over", configs[24].key);
  EXPECT_EQ("false", configs[24].value);
  // The catalog metrics come from the planner's names at construction.
  EXPECT_EQ(2, OrvexdMetrics::CATALOG_NUM_DBS->value());
  // The fake planner gives the same three tables for both databases, so the total is 2 * 3 = 6.
  EXPECT_EQ(6, OrvexdMetrics::CATALOG_NUM_TABLES->value());
}

TEST_F(OrvexServerTest, Delegation) {
  // One call of CheckProxyUser: the configuration to parse, the server's Kerberos realm (empty
  // without Kerberos), the connected user, the user to act as, and the exact error expected.
  struct Case {
    std::string config;
    std::string realm;
    std::string user;
    std::string do_as;
    std::string error;  // empty: allowed
  };
  const std::string refusal = "User 'X' is not authorized to delegate to 'Y'.";
  // With a realm set, a principal of that realm is also looked up by its short name:
  // "etl/host@REALM" finds the entry "etl". The full name counts as well, which is how
  // "etl/h@OTHER" gets its right. Names are compared with case and blanks included, "*" allows
  // anyone, and the first of two entries for the same user wins.
  const std::vector<Case> cases = {
      {"etl=alice,bob", "REALM", "etl@REALM", "alice", ""},
      {"etl=alice,bob", "REALM", "etl/host@REALM", "carol",
       "User 'etl/host@REALM' is not authorized to delegate to 'carol'."},
      {"etl=alice,bob", "REALM", "etl/host@REALM", "alice", ""},
      {"etl=alice,bob", "REALM", "etl", "bob", ""},
      {"etl=alice,bob", "REALM", "etl", "Alice",
       "User 'etl' is not authorized to delegate to 'Alice'."},
      // Another realm's principals do not inherit etl's right.
      {"etl=alice,bob", "REALM", "etl@OTHER", "alice",
       "User 'etl@OTHER' is not authorized to delegate to 'alice'."},
      {"etl=alice,bob", "REALM", "etl/host@OTHER", "alice",
       "User 'etl/host@OTHER' is not authorized to delegate to 'alice'."},
      // Without Kerberos (LDAP) a name with "@" is only itself.
      {"etl=alice,bob", "", "etl@x", "alice",
       "User 'etl@x' is not authorized to delegate to 'alice'."},
      {"etl@x=alice", "", "etl@x", "alice", ""},
      {"etl/h@OTHER=alice", "REALM", "etl/h@OTHER", "alice", ""},
      // A name starting with "@" or "/" is looked up whole.
      {"@REALM=alice", "REALM", "@REALM", "alice", ""},
      {"etl=alice", "REALM", "/etl@REALM", "alice",
       "User '/etl@REALM' is not authorized to delegate to 'alice'."},
      {"etl=alice;etl=bob", "", "etl", "alice", ""},
      {"etl=alice;etl=bob", "", "etl", "bob", "User 'etl' is not authorized to delegate to 'bob'."},
      // Blanks belong to the names.
      {"etl= alice", "", "etl", "alice", "User 'etl' is not authorized to delegate to 'alice'."},
      {"etl= alice", "", "etl", " alice", ""},
      {"admin=*", "", "admin", "anyone", ""},
      {"", "", "etl", "alice",
       "User 'etl' is not authorized to delegate to 'alice'. User delegation is disabled."},
      {"etl=alice", "", "", "alice", "Unable to delegate using empty proxy username."},
      {"etl=alice", "", "etl", "", "Unable to delegate using empty doAs username."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config + " " + c.user + " -> " + c.do_as);
    OrvexServer::ProxyUserMap map;
    // An empty configuration is not parsed. The map stays empty, and that is the state in which
    // the refusal adds "User delegation is disabled."
    if (!c.config.empty()) {
      ASSERT_TRUE(OrvexServer::ParseProxyUserConfig(c.config, &map).ok());
    }
    Status status = OrvexServer::CheckProxyUser(map, c.realm, c.user, c.do_as);
    // Success is turned into an empty string, so one comparison covers allowed and refused cases
    // and a failure shows the message that came instead.
    EXPECT_EQ(c.error, status.ok() ? "" : status.GetErrorMsg());
  }
  OrvexServer::ProxyUserMap map;
  // The semicolon at the end leaves an empty entry after it, which is refused and not skipped,
  // although the entry before it is valid.
  Status status = OrvexServer::ParseProxyUserConfig("etl=alice;", &map);
  EXPECT_FALSE(status.ok());
  EXPECT_EQ(
      "Invalid proxy user configuration. No mapping value specified for the proxy user. For "
      "more information review usage of the --authorized_proxy_user_config flag: ",
      status.GetErrorMsg());
}

TEST_F(OrvexServerTest, SessionRegistry) {
  std::unique_ptr<OrvexServer> server = MakeServer();
  // The fake clock counts milliseconds and is read by the server through the lambda, so assigning
  // to `now` is enough to move the time. It is atomic so that any thread of the server may read
  // it.
  std::atomic<int64_t> now{1000000};
  server->SetClockForTesting([&now] { return now.load(); });
  const TUniqueId conn = Id(1, 2);
  server->ConnectionStart(Context(QUENDLE_SERVER_NAME, conn));
  // Other servers' connections get no session.
  server->ConnectionStart(Context(HS2_SERVER_NAME, Id(1, 3)));
  server->ConnectionStart(Context("backend", Id(1, 4)));
  // Three connections were started, and the Quendle one alone has a session. The registry and the
  // gauge must agree on that.
  EXPECT_EQ(1u, server->NumSessionsForTesting());
  EXPECT_EQ(1, QuendleGauge());

  std::shared_ptr<OrvexServer::SessionState> session;
  Status status = server->GetSessionState(Id(9, 9), &session);
  EXPECT_EQ("Invalid session id", status.GetErrorMsg());
  // The second argument says whether a missing session is acceptable: false reports an error, true
  // returns OK. The wording differs from GetSessionState's in the case of "ID", and the test fixes
  // both.
  EXPECT_EQ("Invalid session ID", server->CloseSessionInternal(Id(9, 9), false).GetErrorMsg());
  EXPECT_TRUE(server->CloseSessionInternal(Id(9, 9), true).ok());

  // A Quendle session is registered under the id of its connection. Looking it up without the
  // third argument neither counts a use nor changes the time of last access.
  ASSERT_TRUE(server->GetSessionState(conn, &session).ok());
  EXPECT_EQ(0, session->ref_count);
  EXPECT_EQ(1000000, session->last_accessed_ms);
  EXPECT_EQ("default", session->database);
  {
    // The guard counts one use of the session from WithSession until the end of this block. Its
    // destructor gives the use back and stamps the clock's current time, so the new time can be
    // seen only after the block.
    OrvexServer::ScopedSessionState guard(server.get());
    ASSERT_TRUE(guard.WithSession(conn).ok());
    EXPECT_EQ(1, session->ref_count);
    now = 2000000;
    // Marking in use does not stamp the time; the release does.
    EXPECT_EQ(1000000, session->last_accessed_ms);
  }
  EXPECT_EQ(0, session->ref_count);
  EXPECT_EQ(2000000, session->last_accessed_ms);
  {
    // A guard whose WithSession failed holds no session, and its destructor has to cope with
    // having nothing to release.
    OrvexServer::ScopedSessionState guard(server.get());
    EXPECT_FALSE(guard.WithSession(Id(7, 7)).ok());
  }

  TSessionState wire;
  session->ToThrift(conn, &wire);
  // No user was delegated, so the optional field must be left unset and not be sent as an empty
  // string.
  EXPECT_FALSE(wire.__isset.delegated_user);
  EXPECT_EQ("10.1.2.3", wire.network_address.hostname);

  {
    std::lock_guard<std::mutex> l(session->lock);
    session->expired = true;
  }
  std::shared_ptr<OrvexServer::SessionState> out;
  // With the third argument true the lookup refuses an expired or a closed session. The refused
  // call must leave `out` null and the use count at 0, or the session would look busy from then
  // on.
  status = server->GetSessionState(conn, &out, true);
  // The last activity is the release above at 2000000 ms, which the message prints as second 2000.
  EXPECT_EQ("Client session expired due to more than 0s of inactivity (last activity was at: " +
                TimestampValue(static_cast<int64_t>(2000)).DebugString() + ").",
            status.GetErrorMsg());
  EXPECT_EQ(nullptr, out);
  EXPECT_EQ(0, session->ref_count);
  {
    std::lock_guard<std::mutex> l(session->lock);
    session->expired = false;
    session->closed = true;
  }
  EXPECT_EQ("Session is closed", server->GetSessionState(conn, &out, true).GetErrorMsg());
  {
    std::lock_guard<std::mutex> l(session->lock);
    // Reopened so that ConnectionEnd below finds an open session and its closing can be observed.
    session->closed = false;
  }
  server->ConnectionEnd(Context(QUENDLE_SERVER_NAME, conn));
  // The test's own shared pointer keeps the object alive after the registry has dropped it, so its
  // flag can still be read. A lookup by id finds nothing any more.
  EXPECT_TRUE(session->closed);
  EXPECT_EQ("Invalid session id", server->GetSessionState(conn, &out).GetErrorMsg());
  EXPECT_EQ(0, QuendleGauge());
  EXPECT_EQ(0u, server->NumConnectionsForTesting());
}

TEST_F(OrvexServerTest, ConnectionClosesItsHiveServer2Sessions) {
  std::unique_ptr<OrvexServer> server = MakeServer();
  const TUniqueId conn = Id(5, 5);
  std::vector<std::shared_ptr<OrvexServer::SessionState>> sessions;
  // Unlike a Quendle connection, one HiveServer2 connection can carry several sessions, each with
  // an id of its own. RegisterSession ties them to the connection, which ConnectionEnd later uses
  // to find them.
  for (int i = 0; i < 3; ++i) {
    auto s = std::make_shared<OrvexServer::SessionState>();
    s->session_type = TSessionType::HIVESERVER2;
    server->RegisterSession(Id(6, i), conn, s);
    sessions.push_back(s);
  }
  EXPECT_EQ(3, Hs2Gauge());
  ASSERT_TRUE(server->CloseSessionInternal(Id(6, 1), false).ok());
  EXPECT_EQ(2, Hs2Gauge());
  // Capturing starts here so that the lines of ConnectionEnd are in it. The message counts 3
  // sessions although one was closed before: the connection still lists it. Closing it again must
  // not be logged as an error or lower the gauge a second time, which is why the gauge ends at 0.
  LogCapture log;
  server->ConnectionEnd(Context(HS2_SERVER_NAME, conn));
  bool found = false;
  for (const std::string& line : log.lines()) {
    if (line == "Connection from client 10.1.2.3:4567 closed, closing 3 associated session(s)") {
      found = true;
    }
    EXPECT_EQ(std::string::npos, line.find("Error closing session")) << line;
  }
  EXPECT_TRUE(found);
  for (auto& s : sessions) EXPECT_TRUE(s->closed);
  EXPECT_EQ(0, Hs2Gauge());
  EXPECT_EQ(0u, server->NumSessionsForTesting());
  // A connection that opened no session: nothing happens.
  server->ConnectionEnd(Context(HS2_SERVER_NAME, Id(8, 8)));
}

// Closing a connection's sessions (which unregisters their queries) does
// not hold up new sessions on other connections.
TEST_F(OrvexServerTest, ConnectionEndDoesNotBlockNewSessions) {
  std::unique_ptr<OrvexServer> server = MakeServer();
  std::mutex m;
  std::condition_variable cv;
  bool entered = false, release = false;
  // Stops the unregistration of a query until the test sets `release`. `entered` tells the test
  // that the closing thread has got that far. Both flags are guarded by `m`, and the waits use
  // predicates, so a notification that comes early is not lost.
  server->SetUnregisterHookForTesting([&](const TUniqueId&) {
    std::unique_lock<std::mutex> l(m);
    entered = true;
    cv.notify_all();
    cv.wait(l, [&] { return release; });
  });
  const TUniqueId conn = Id(3, 3);
  server->ConnectionStart(Context(QUENDLE_SERVER_NAME, conn));
  std::shared_ptr<OrvexServer::SessionState> session;
  ASSERT_TRUE(server->GetSessionState(conn, &session).ok());
  {
    std::lock_guard<std::mutex> l(session->lock);
    // No such query exists. The id is enough to make closing the session call the unregistration,
    // and with it the hook.
    session->inflight_queries.insert(Id(42, 42));
  }
  // Needs a thread of its own, because ConnectionEnd does not return while the hook waits.
  std::thread ender([&] { server->ConnectionEnd(Context(QUENDLE_SERVER_NAME, conn)); });
  {
    std::unique_lock<std::mutex> l(m);
    cv.wait(l, [&] { return entered; });
  }
  // Held in the query's unregistration: another connection's session opens.
  server->ConnectionStart(Context(QUENDLE_SERVER_NAME, Id(4, 4)));
  auto hs2 = std::make_shared<OrvexServer::SessionState>();
  hs2->session_type = TSessionType::HIVESERVER2;
  // If ConnectionEnd kept the session registry locked while it unregisters queries, this call or
  // the ConnectionStart above would hang, so a regression shows as a test that doesn't finish.
  server->RegisterSession(Id(4, 5), Id(4, 6), hs2);
  // The two are the sessions just opened, Id(4, 4) and Id(4, 5). The closing session has already
  // left the registry while its query is still being unregistered.
  EXPECT_EQ(2u, server->NumSessionsForTesting());
  {
    std::lock_guard<std::mutex> l(m);
    release = true;
  }
  cv.notify_all();
  ender.join();
  // Read after the join, when the closing thread can no longer change the set.
  EXPECT_TRUE(session->inflight_queries.empty());
  EXPECT_EQ(2u, server->NumSessionsForTesting());
}

// Quendle clients over a served port: a connection without any call opens
// and closes one session. 64 threads connect and drop at once.
TEST_F(OrvexServerTest, QuendleConnectionsOverThePort) {
  TmpFileMgr::ResetForTests();
  // A pool server serves until the process ends, so the environment its
  // connection threads use (metrics included) lives as long.
  ExecEnv* env = ExecEnv::CreateForTests().release();
  env->SetFrontendForTests(std::unique_ptr<Frontend>(new FakeFrontend()));
  // ListenOnFreePort finds a port and stores its number here. Its listening socket is closed at
  // once, so that the server can bind the same port.
  int port = 0;
  ::close(ListenOnFreePort(&port));
  ThriftServer* quendle = nullptr;
  OrvexServer* server = nullptr;
  // Asks for the Quendle server alone: the other two ports are 0 and their server pointers are
  // null.
  ASSERT_TRUE(CreateOrvexServer(env, port, 0, 0, &quendle, nullptr, nullptr, &server).ok());
  ASSERT_TRUE(quendle->Start().ok());
  // The gauge moves just after the registry: both are waited for.
  auto wait_for = [&](size_t sessions) {
    // Polls every 5 ms, at most 2000 times, which is about ten seconds. It returns the count that
    // it last sees, so after a timeout the caller's check fails and shows the actual number.
    for (int i = 0; i < 2000 && (server->NumSessionsForTesting() != sessions ||
                                 QuendleGauge() != static_cast<int64_t>(sessions));
         ++i) {
      usleep(5000);
    }
    return server->NumSessionsForTesting();
  };
  {
    // Opens the bare socket without a protocol or a client. The server must create the session
    // when the connection arrives, not at the first call.
    auto socket = std::make_shared<apache::thrift::transport::TSocket>("127.0.0.1", port);
    socket->open();
    EXPECT_EQ(1u, wait_for(1));
    EXPECT_EQ(1, QuendleGauge());
    socket->close();
  }
  // The server learns of the closed socket in its own thread, so the session goes away a little
  // later and has to be waited for.
  EXPECT_EQ(0u, wait_for(0));
  EXPECT_EQ(0, QuendleGauge());

  // A call on the connection: its session is there while it runs.
  {
    auto socket = std::make_shared<apache::thrift::transport::TSocket>("127.0.0.1", port);
    auto transport = std::make_shared<apache::thrift::transport::TBufferedTransport>(socket);
    auto protocol = std::make_shared<apache::thrift::protocol::TBinaryProtocol>(transport);
    OrvexServiceClient client(protocol);
    transport->open();
    std::vector<quendle::ConfigVariable> configs;
    client.get_default_configuration(configs, false);
    EXPECT_EQ(25u, configs.size());
    // The call is expected to throw. If it returns, ADD_FAILURE marks the test as failed, which a
    // plain try block would miss.
    try {
      quendle::QueryHandle handle;
      client.query(handle, quendle::Query());
      ADD_FAILURE() << "query answered";
    } catch (const quendle::QuendleException& e) {
      // The planner refuses the empty statement.
      EXPECT_EQ("the fake planner plans nothing", e.message);
      EXPECT_EQ("42000", e.SQLState);
    }
    transport->close();
  }

  std::vector<std::thread> threads;
  std::atomic<int> opened{0};
  // Makes 64 * 5 = 320 attempts to connect. An attempt that fails under this load is tolerated and
  // not counted, and the check after the join demands that at least one succeeded, so that the
  // test can't pass without any connection.
  for (int t = 0; t < 64; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 5; ++i) {
        try {
          auto socket = std::make_shared<apache::thrift::transport::TSocket>("127.0.0.1", port);
          socket->open();
          ++opened;
          socket->close();
        } catch (const std::exception&) {
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_GT(opened.load(), 0);
  EXPECT_EQ(0u, wait_for(0));
  EXPECT_EQ(0, QuendleGauge());
  // The connection table must be empty along with the sessions. An entry left behind would mean
  // that dropped connections add up over the life of the server.
  EXPECT_EQ(0u, server->NumConnectionsForTesting());
}

}  // namespace
}  // namespace orvex

int main(int argc, char** argv) {
  // GoogleTest goes first and removes its own flags from argv. gflags would otherwise meet the
  // unknown --gtest options and end the program.
  testing::InitGoogleTest(&argc, argv);
  gflags::ParseCommandLineFlags(&argc, &argv, true);
  orvex::RunAllTestsThenExit();
}
