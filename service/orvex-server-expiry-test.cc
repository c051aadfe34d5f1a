// Copyright (c) the Orvex developers.
//
// Idle expiry of sessions and queries and the node-manager probe, on a
// server whose clock is a FakeExpiryClock: the expirers' sleeps run on it,
// so every step below is driven by the test and none waits on real time
// (real time only bounds the waits, as a deadlock guard). The server's
// threads run until the process ends, so main ends it with _exit.

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gflags/gflags.h>
#include <gtest/gtest.h>
#include <thrift/TApplicationException.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TSocket.h>

#include "generated/OrvexService.h"
#include "rpc/thrift-server.h"

#include "rpc/rpc-test-util.h"
#include "runtime/exec-env.h"
#include "runtime/tmp-file-mgr.h"
#include "service/fake-frontend.h"
#include "service/orvex-server.h"
#include "service/query-exec-state.h"
#include "service/testutil/server-test-util.h"
#include "service/testutil/fake-expiry-clock.h"
#include "util/cpu-info.h"
#include "util/debug-util.h"
#include "util/disk-info.h"
#include "util/mem-info.h"
#include "util/orvexd-metrics.h"
#include "util/scoped-temp-dir.h"
#include "util/thread-pool.h"
#include "util/thread.h"

DECLARE_string(scratch_dirs);
DECLARE_bool(log_query_to_file);
DECLARE_int32(idle_session_timeout);
DECLARE_int32(idle_query_timeout);
DECLARE_string(local_nodemanager_url);

namespace orvex {
namespace {

namespace hs2 = apache::hive::service::cli::thrift;


// Polls 'condition' (real time bounds it only as a deadlock guard).
bool Eventually(const std::function<bool()>& condition) {
  for (int i = 0; i < 24000; ++i) {
    if (condition()) return true;
    usleep(5000);
  }
  return condition();
}

class ExpiryTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    InitRpcTestEnvironment();
    env_ = NewServingTestEnv();
    fe_ = new FakeFrontend();
    // More rows than any test fetches: a query at its end has nothing
    // left to cancel.
    fe_->plan = HoldablePlanner::Plan(100);
    env_->SetFrontendForTests(std::unique_ptr<Frontend>(fe_));
    clock_ = new FakeExpiryClock();
    OrvexServer::SetExpiryClockForTesting(clock_);
    FLAGS_idle_session_timeout = 1;
    FLAGS_idle_query_timeout = 10;
    // Lives until the process ends, as its threads do.
    server_ = new OrvexServer(env_);
    // Held workers: the hook waits while a test keeps the gate shut.
    server_->SetCancellationHookForTesting([](const CancellationWork&) {
      std::unique_lock<std::mutex> l(pool_gate_lock_);
      ++workers_at_gate_;
      pool_gate_cv_.notify_all();
      pool_gate_cv_.wait(l, [] { return !pool_gate_shut_; });
      --workers_at_gate_;
    });
    ASSERT_TRUE(clock_->Settle(2));
  }

  // Both expirers asleep past now (and the detector once started).
  static bool Settle() { return clock_->Settle(sleepers_); }
  static bool AdvanceSettled(int64_t total_ms, int64_t step_ms) {
    return clock_->AdvanceSettled(total_ms, step_ms, sleepers_);
  }

  static hs2::TSessionHandle OpenSession() {
    hs2::TOpenSessionResp resp = DirectHs2(server_).OpenSession("expiry-user");
    EXPECT_EQ(hs2::TStatusCode::SUCCESS_STATUS, resp.status.statusCode)
        << resp.status.errorMessage;
    return resp.sessionHandle;
  }
  static TUniqueId SessionId(const hs2::TSessionHandle& h) { return DirectHs2::Id(h.sessionId); }
  static std::shared_ptr<OrvexServer::SessionState> Session(const hs2::TSessionHandle& h) {
    std::shared_ptr<OrvexServer::SessionState> session;
    server_->GetSessionState(SessionId(h), &session, false).IgnoreError();
    return session;
  }
  static bool Expired(const hs2::TSessionHandle& h) {
    std::shared_ptr<OrvexServer::SessionState> session = Session(h);
    if (session == nullptr) return false;
    std::lock_guard<std::mutex> l(session->lock);
    return session->expired;
  }
  static hs2::TExecuteStatementResp Execute(const hs2::TSessionHandle& session,
                                           const std::string& stmt) {
    return DirectHs2(server_).Execute(session, stmt);
  }
  static hs2::TOperationHandle Run(const hs2::TSessionHandle& session) {
    hs2::TExecuteStatementResp resp = Execute(session, "explain");
    EXPECT_EQ(hs2::TStatusCode::SUCCESS_STATUS, resp.status.statusCode)
        << resp.status.errorMessage;
    EXPECT_TRUE(AwaitIdle(resp.operationHandle));
    return resp.operationHandle;
  }
  // The statement's wait runs on another thread after Execute answers and
  // marks the query idle when it ends; a clock advanced before that would
  // date the query's last activity later than the test assumes.
  static bool AwaitIdle(const hs2::TOperationHandle& op) {
    const TUniqueId id = DirectHs2::Id(op.operationId);
    return Eventually([&] {
      std::shared_ptr<OrvexServer::QueryExecState> q = server_->GetQueryExecState(id, false);
      return q != nullptr && !q->is_active();
    });
  }
  static TUniqueId QueryId(const hs2::TOperationHandle& op) {
    return DirectHs2::Id(op.operationId);
  }
  static hs2::TFetchResultsResp Fetch(const hs2::TOperationHandle& op) {
    return DirectHs2(server_).Fetch(op, 1);
  }
  static hs2::TStatus CloseOp(const hs2::TOperationHandle& op) {
    return DirectHs2(server_).CloseOp(op);
  }
  static hs2::TStatus CloseSession(const hs2::TSessionHandle& session) {
    return DirectHs2(server_).CloseSession(session);
  }
  // Keeps a session in use (a call in progress), so that query tests see
  // only the query expirer.
  struct HeldSession {
    explicit HeldSession(const hs2::TSessionHandle& h) : handle(h) {
      EXPECT_TRUE(server_->GetSessionState(SessionId(h), &session, true).ok());
    }
    ~HeldSession() {
      if (session != nullptr) server_->MarkSessionInactive(session);
    }
    hs2::TSessionHandle handle;
    std::shared_ptr<OrvexServer::SessionState> session;
  };

  static int64_t SessionsExpired() { return OrvexdMetrics::NUM_SESSIONS_EXPIRED->value(); }
  static int64_t QueriesExpired() { return OrvexdMetrics::NUM_QUERIES_EXPIRED->value(); }

  static std::string ArchivedStatus(const TUniqueId& id) {
    for (const auto& record : server_->GetQueryLog()) {
      if (record.id == id) return record.query_status;
    }
    return "<not archived>";
  }

  static ExecEnv* env_;
  static FakeFrontend* fe_;
  static FakeExpiryClock* clock_;
  static OrvexServer* server_;
  static int sleepers_;
  static std::mutex pool_gate_lock_;
  static std::condition_variable pool_gate_cv_;
  static bool pool_gate_shut_;
  static int workers_at_gate_;
};

ExecEnv* ExpiryTest::env_ = nullptr;
FakeFrontend* ExpiryTest::fe_ = nullptr;
FakeExpiryClock* ExpiryTest::clock_ = nullptr;
OrvexServer* ExpiryTest::server_ = nullptr;
int ExpiryTest::sleepers_ = 2;
std::mutex ExpiryTest::pool_gate_lock_;
std::condition_variable ExpiryTest::pool_gate_cv_;
bool ExpiryTest::pool_gate_shut_ = false;
int ExpiryTest::workers_at_gate_ = 0;

TEST_F(ExpiryTest, ThreadsExistOnlyWithTheirTimeouts) {
  EXPECT_TRUE(server_->HasSessionExpiryThreadForTesting());
  EXPECT_TRUE(server_->HasQueryExpiryThreadForTesting());
}

// An idle session expires after more than one and at most one and a half
// clock seconds, once; its query is cancelled and unregistered; calls fail
// with the expiry text; closing still works and only then drops the gauge.
TEST_F(ExpiryTest, IdleSessionExpiresOnceAndStaysUntilClosed) {
  ASSERT_TRUE(Settle());
  const int64_t expired_before = SessionsExpired();
  const int64_t open_before = OrvexdMetrics::ORVEX_SERVER_NUM_OPEN_HS2_SESSIONS->value();
  hs2::TSessionHandle session = OpenSession();
  hs2::TOperationHandle op = Run(session);
  const TUniqueId query_id = QueryId(op);
  // Released now (the clock stands still between the calls).
  int64_t idle_ms = 0;
  while (!Expired(session) && idle_ms < 5000) {
    ASSERT_TRUE(AdvanceSettled(100, 100));
    idle_ms += 100;
  }
  EXPECT_GT(idle_ms, 1000);
  EXPECT_LE(idle_ms, 1500);
  EXPECT_EQ(expired_before + 1, SessionsExpired());
  // Archived just after it leaves the registry.
  ASSERT_TRUE(Eventually([&] { return ArchivedStatus(query_id) != "<not archived>"; }));
  EXPECT_EQ(nullptr, server_->GetQueryExecState(query_id, false));
  EXPECT_EQ("Session expired due to inactivity", ArchivedStatus(query_id));

  ASSERT_TRUE(AdvanceSettled(3000, 500));
  EXPECT_EQ(expired_before + 1, SessionsExpired());
  EXPECT_EQ(open_before + 1, OrvexdMetrics::ORVEX_SERVER_NUM_OPEN_HS2_SESSIONS->value());

  hs2::TGetInfoReq info;
  info.sessionHandle = session;
  info.infoType = hs2::TGetInfoType::CLI_SERVER_NAME;
  hs2::TGetInfoResp info_resp;
  server_->GetInfo(info_resp, info);
  EXPECT_EQ(hs2::TStatusCode::ERROR_STATUS, info_resp.status.statusCode);
  const std::string& msg = info_resp.status.errorMessage;
  EXPECT_EQ(0u, msg.find("Client session expired due to more than 1s of inactivity "
                         "(last activity was at: "))
      << msg;
  EXPECT_EQ(msg.size() - 2, msg.rfind(")."));
  EXPECT_EQ(hs2::TStatusCode::ERROR_STATUS, Execute(session, "explain").status.statusCode);

  EXPECT_EQ(hs2::TStatusCode::SUCCESS_STATUS, CloseSession(session).statusCode);
  EXPECT_EQ(open_before, OrvexdMetrics::ORVEX_SERVER_NUM_OPEN_HS2_SESSIONS->value());
}

// A session whose call is in progress is never expired, however long the
// call; once released it expires like any other.
TEST_F(ExpiryTest, SessionInUseNeverExpires) {
  ASSERT_TRUE(Settle());
  hs2::TSessionHandle session = OpenSession();
  auto latch = std::make_shared<Latch>();
  HoldablePlanner::Set(latch);
  std::thread call([&] { Execute(session, "held"); });
  ASSERT_TRUE(latch->AwaitEntered());
  ASSERT_TRUE(AdvanceSettled(20000, 500));
  EXPECT_FALSE(Expired(session));
  HoldablePlanner::Set(nullptr);
  latch->Release();
  call.join();
  ASSERT_TRUE(AdvanceSettled(1600, 100));
  EXPECT_TRUE(Expired(session));
  EXPECT_EQ(hs2::TStatusCode::SUCCESS_STATUS, CloseSession(session).statusCode);
}

// The same over Quendle, where the connection is the session: an
// executeAndWait held in planning keeps its session in use for 20 clock
// seconds; the next call on the connection is served, and once idle the
// session expires and calls on it are refused.
TEST_F(ExpiryTest, QuendleExecuteAndWaitInProgressNeverExpires) {
  static ThriftServer* quendle = nullptr;
  static int port = 0;
  if (quendle == nullptr) {
    ::close(ListenOnFreePort(&port));
    // The server outlives the test program's threads: not owned here.
    std::shared_ptr<OrvexServer> handler(server_, [](OrvexServer*) {});
    quendle = new ThriftServer(
        "quendle-frontend",
        std::make_shared<OrvexServiceProcessor>(std::shared_ptr<OrvexServiceIf>(handler)), port,
        nullptr, env_->metrics(), 4, ThriftServer::ThreadPool);
    quendle->SetConnectionHandler(server_);
    ASSERT_TRUE(quendle->Start().ok());
  }
  ASSERT_TRUE(Settle());
  auto socket = std::make_shared<apache::thrift::transport::TSocket>("127.0.0.1", port);
  auto transport = std::make_shared<apache::thrift::transport::TBufferedTransport>(socket);
  OrvexServiceClient client(std::make_shared<apache::thrift::protocol::TBinaryProtocol>(transport));
  transport->open();
  std::string echoed;
  client.echo(echoed, "first");
  EXPECT_EQ("first", echoed);

  auto latch = std::make_shared<Latch>();
  HoldablePlanner::Set(latch);
  std::string outcome;
  std::thread call([&] {
    quendle::Query q;
    q.__set_query("held");
    q.__set_hadoop_user("waiter");
    try {
      quendle::QueryHandle h;
      client.executeAndWait(h, q, "");
      outcome = "handle " + h.id;
      client.close(h);
    } catch (const std::exception& e) {
      outcome = std::string("raised: ") + e.what();
    }
  });
  ASSERT_TRUE(latch->AwaitEntered());
  const int64_t expired_before = SessionsExpired();
  ASSERT_TRUE(AdvanceSettled(20000, 500));
  HoldablePlanner::Set(nullptr);
  latch->Release();
  call.join();
  EXPECT_EQ(0u, outcome.find("handle ")) << outcome;
  client.echo(echoed, "after the call");
  EXPECT_EQ("after the call", echoed);

  ASSERT_TRUE(AdvanceSettled(1600, 100));
  EXPECT_LE(expired_before + 1, SessionsExpired());
  try {
    client.echo(echoed, "expired");
    ADD_FAILURE() << "a call on an expired session was served";
  } catch (const apache::thrift::TApplicationException& e) {
    EXPECT_STREQ("Default TException.", e.what());
  }
  transport->close();
}

// The wall clock stepped an hour forward and back leaves expiry alone: it
// is decided on the monotonic clock.
TEST_F(ExpiryTest, WallClockStepsDoNotMoveExpiry) {
  ASSERT_TRUE(Settle());
  hs2::TSessionHandle session = OpenSession();
  HeldSession held_for_query(OpenSession());
  hs2::TOperationHandle op = Run(held_for_query.handle);
  clock_->StepWall(3600 * 1000LL);
  ASSERT_TRUE(AdvanceSettled(900, 100));
  EXPECT_FALSE(Expired(session));
  clock_->StepWall(-2 * 3600 * 1000LL);
  ASSERT_TRUE(AdvanceSettled(700, 100));
  EXPECT_TRUE(Expired(session));
  // The query (idle since its start) outlives an hour's step too.
  const int64_t queries_before = QueriesExpired();
  clock_->StepWall(3600 * 1000LL);
  ASSERT_TRUE(AdvanceSettled(7000, 500));
  EXPECT_EQ(queries_before, QueriesExpired());
  ASSERT_TRUE(AdvanceSettled(5000, 500));
  EXPECT_EQ(queries_before + 1, QueriesExpired());
  EXPECT_EQ(hs2::TStatusCode::SUCCESS_STATUS, CloseOp(op).statusCode);
  EXPECT_EQ(hs2::TStatusCode::SUCCESS_STATUS, CloseSession(session).statusCode);
}

// A query fetched every three seconds never expires; once left idle it is
// cancelled with the expiry text, stays registered, and closes cleanly.
TEST_F(ExpiryTest, QueryExpiresOnlyWhenIdle) {
  ASSERT_TRUE(Settle());
  HeldSession held(OpenSession());
  hs2::TOperationHandle op = Run(held.handle);
  const TUniqueId query_id = QueryId(op);
  const int64_t before = QueriesExpired();
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(AdvanceSettled(3000, 500));
    hs2::TFetchResultsResp fetched = Fetch(op);
    ASSERT_EQ(hs2::TStatusCode::SUCCESS_STATUS, fetched.status.statusCode)
        << fetched.status.errorMessage;
    ASSERT_TRUE(fetched.hasMoreRows);
  }
  EXPECT_EQ(before, QueriesExpired());
  int64_t idle_ms = 0;
  while (QueriesExpired() == before && idle_ms < 20000) {
    ASSERT_TRUE(AdvanceSettled(500, 500));
    idle_ms += 500;
  }
  EXPECT_GE(idle_ms, 10000);
  EXPECT_LE(idle_ms, 12500);
  EXPECT_EQ(before + 1, QueriesExpired());
  const std::string expected = "Query " + PrintId(query_id) +
      " expired due to client inactivity (timeout is 10s)";
  ASSERT_TRUE(Eventually([&] {
    std::shared_ptr<OrvexServer::QueryExecState> q = server_->GetQueryExecState(query_id, true);
    if (q == nullptr) return false;
    bool cancelled = !q->query_status().ok();
    std::string text = q->query_status().GetErrorMsg();
    q->lock()->unlock();
    return cancelled && text == expected;
  }));
  EXPECT_NE(nullptr, server_->GetQueryExecState(query_id, false));
  EXPECT_EQ(hs2::TStatusCode::SUCCESS_STATUS, CloseOp(op).statusCode);
  ASSERT_TRUE(AdvanceSettled(15000, 500));
  EXPECT_EQ(before + 1, QueriesExpired());
}

// Closed before its time: dropped without counting. Two queries registered
// in the same millisecond both stay queued.
TEST_F(ExpiryTest, QueueTiesAndClosedQueries) {
  ASSERT_TRUE(Settle());
  HeldSession held(OpenSession());
  const size_t queued = server_->QueriesByExpiryForTesting();
  hs2::TOperationHandle first = Run(held.handle);
  hs2::TOperationHandle second = Run(held.handle);
  EXPECT_EQ(queued + 2, server_->QueriesByExpiryForTesting());
  const int64_t before = QueriesExpired();
  EXPECT_EQ(hs2::TStatusCode::SUCCESS_STATUS, CloseOp(first).statusCode);
  EXPECT_EQ(hs2::TStatusCode::SUCCESS_STATUS, CloseOp(second).statusCode);
  ASSERT_TRUE(AdvanceSettled(13000, 500));
  EXPECT_EQ(before, QueriesExpired());
  EXPECT_EQ(queued, server_->QueriesByExpiryForTesting());
}

// A query whose planning (a call on it) is under way does not expire.
TEST_F(ExpiryTest, ActiveCallDelaysQueryExpiry) {
  ASSERT_TRUE(Settle());
  HeldSession held(OpenSession());
  auto latch = std::make_shared<Latch>();
  HoldablePlanner::Set(latch);
  hs2::TExecuteStatementResp resp;
  std::thread call([&] { resp = Execute(held.handle, "held"); });
  ASSERT_TRUE(latch->AwaitEntered());
  const int64_t before = QueriesExpired();
  ASSERT_TRUE(AdvanceSettled(30000, 1000));
  EXPECT_EQ(before, QueriesExpired());
  HoldablePlanner::Set(nullptr);
  latch->Release();
  call.join();
  ASSERT_EQ(hs2::TStatusCode::SUCCESS_STATUS, resp.status.statusCode);
  ASSERT_TRUE(AwaitIdle(resp.operationHandle));
  ASSERT_TRUE(AdvanceSettled(13000, 500));
  EXPECT_EQ(before + 1, QueriesExpired());
  EXPECT_EQ(hs2::TStatusCode::SUCCESS_STATUS, CloseOp(resp.operationHandle).statusCode);
}

// The cancellation pool's workers held and its queue full: the expirers
// block in their offers, but session lookups and query registrations go on,
// and the cancellations happen once the queue drains.
TEST_F(ExpiryTest, FullCancellationQueueBlocksNoLookup) {
  ASSERT_TRUE(Settle());
  hs2::TSessionHandle idle = OpenSession();
  hs2::TOperationHandle idle_op = Run(idle);
  const TUniqueId idle_query = QueryId(idle_op);
  HeldSession held(OpenSession());
  hs2::TOperationHandle held_op = Run(held.handle);

  {
    std::lock_guard<std::mutex> l(pool_gate_lock_);
    pool_gate_shut_ = true;
  }
  ThreadPool<CancellationWork>* pool = server_->CancellationPoolForTesting();
  TUniqueId unknown;
  unknown.hi = -1;
  unknown.lo = -1;
  // Every worker takes an item (an earlier test's or a filler) and waits at
  // the gate; then the queue fills. Nothing else offers meanwhile (the
  // expirers sleep).
  while (true) {
    {
      std::lock_guard<std::mutex> l(pool_gate_lock_);
      if (workers_at_gate_ == 5) break;
    }
    if (pool->GetQueueSize() == 0) pool->Offer(CancellationWork(unknown, Status("filler"), false));
    usleep(1000);
  }
  while (pool->GetQueueSize() < 65536) {
    pool->Offer(CancellationWork(unknown, Status("filler"), false));
  }
  const int64_t queries_before = QueriesExpired();
  clock_->Advance(12500);
  ASSERT_TRUE(Eventually([&] { return Expired(idle) && QueriesExpired() > queries_before; }));

  // Opening, lookups and registrations go on while both expirers wait on
  // the queue.
  auto lookup = std::async(std::launch::async, [&] {
    hs2::TSessionHandle other = OpenSession();
    hs2::TExecuteStatementResp r = Execute(other, "explain");
    return r.status.statusCode == hs2::TStatusCode::SUCCESS_STATUS &&
        CloseOp(r.operationHandle).statusCode == hs2::TStatusCode::SUCCESS_STATUS &&
        CloseSession(other).statusCode == hs2::TStatusCode::SUCCESS_STATUS;
  });
  ASSERT_EQ(std::future_status::ready, lookup.wait_for(std::chrono::seconds(120)));
  EXPECT_TRUE(lookup.get());
  EXPECT_NE(nullptr, server_->GetQueryExecState(idle_query, false));

  {
    std::lock_guard<std::mutex> l(pool_gate_lock_);
    pool_gate_shut_ = false;
    pool_gate_cv_.notify_all();
  }
  ASSERT_TRUE(Eventually([&] { return server_->GetQueryExecState(idle_query, false) == nullptr; }));
  ASSERT_TRUE(Eventually([&] { return pool->GetQueueSize() == 0; }));
  ASSERT_TRUE(Settle());
  EXPECT_EQ(hs2::TStatusCode::SUCCESS_STATUS, CloseOp(held_op).statusCode);
  EXPECT_EQ(hs2::TStatusCode::SUCCESS_STATUS, CloseSession(idle).statusCode);
}

// --- The node-manager detector ---------------------------------------------

TEST(NmUrlTest, Parsing) {
  struct Case {
    std::string url;
    bool ok;
    std::string host;
    std::string port;
  } cases[] = {
      {"http://nm.example.com:8042", true, "nm.example.com", "8042"},
      {"HTTPS://nm-host:8042", true, "nm-host", "8042"},
      {"hTtP://h:1/path", true, "h", "1/path"},
      {"nm-host:8042", true, "nm-host", "8042"},
      {"nm-host", false, "", ""},
      {"http://nm-host", false, "", ""},
      {"", false, "", ""},
  };
  for (const Case& c : cases) {
    std::string host, port, error;
    EXPECT_EQ(c.ok, OrvexServer::ParseNmUrl(c.url, &host, &port, &error)) << c.url;
    if (c.ok) {
      EXPECT_EQ(c.host, host) << c.url;
      EXPECT_EQ(c.port, port) << c.url;
    } else {
      EXPECT_EQ("Could not parse network address from --local_nodemanager_url, no NM failure "
                "detection thread started",
                error);
    }
  }
}

// A listener the detector probes; closing it refuses connections.
class Listener {
 public:
  Listener(int family, int port) : family_(family), port_(port) { Open(); }
  ~Listener() { Close(); }
  void Open() {
    fd_ = socket(family_, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    int rc;
    if (family_ == AF_INET6) {
      setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof(one));
      sockaddr_in6 addr{};
      addr.sin6_family = AF_INET6;
      addr.sin6_addr = in6addr_loopback;
      addr.sin6_port = htons(port_);
      rc = bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    } else {
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      addr.sin_port = htons(port_);
      rc = bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    }
    ok_ = rc == 0 && listen(fd_, 64) == 0;
  }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bool ok() const { return ok_; }

 private:
  int family_;
  int port_;
  int fd_ = -1;
  bool ok_ = false;
};

TEST_F(ExpiryTest, NmDetectorEndsOnBadAddresses) {
  for (const std::string& url : {std::string(""), std::string("http://nm-host"),
                                 std::string("no-such-host.invalid:8042")}) {
    FLAGS_local_nodemanager_url = url;
    // Returns at once: the thread ends, the daemon stays online.
    server_->DetectNmFailures();
    EXPECT_FALSE(server_->IsOffline()) << url;
  }
}

TEST_F(ExpiryTest, NmDetectorTakesTheDaemonOfflineAndBack) {
  int port = 0;
  ::close(ListenOnFreePort(&port));
  Listener listener(AF_INET, port);
  ASSERT_TRUE(listener.ok());
  FLAGS_local_nodemanager_url = "http://127.0.0.1:" + std::to_string(port);
  ASSERT_TRUE(Settle());
  const int64_t probes_before = server_->NmProbeCountForTesting();
  Thread detector("test", "nm-failure-detector", [] { server_->DetectNmFailures(); });
  sleepers_ = 3;
  ASSERT_TRUE(Settle());
  EXPECT_EQ(probes_before + 1, server_->NmProbeCountForTesting());
  EXPECT_FALSE(server_->IsOffline());

  listener.Close();
  for (int failed = 1; failed <= 5; ++failed) {
    ASSERT_TRUE(AdvanceSettled(2000, 2000));
    EXPECT_FALSE(server_->IsOffline()) << failed;
  }
  ASSERT_TRUE(AdvanceSettled(2000, 2000));
  EXPECT_TRUE(server_->IsOffline());
  EXPECT_FALSE(OrvexdMetrics::ORVEX_SERVER_READY->value());
  {
    HeldSession held(OpenSession());
    hs2::TExecuteStatementResp refused = Execute(held.handle, "explain");
    EXPECT_EQ(hs2::TStatusCode::ERROR_STATUS, refused.status.statusCode);
    EXPECT_EQ("This Orvex server is offline. Please retry your query later.",
              refused.status.errorMessage);
    EXPECT_EQ(hs2::TStatusCode::SUCCESS_STATUS, CloseSession(held.handle).statusCode);
  }

  listener.Open();
  ASSERT_TRUE(listener.ok());
  ASSERT_TRUE(AdvanceSettled(2000, 2000));
  EXPECT_FALSE(server_->IsOffline());
  EXPECT_TRUE(OrvexdMetrics::ORVEX_SERVER_READY->value());

}

// One family served: the probe finds it through a socket of that family
// (an IPv4 socket can never reach "::1"), and a name with addresses of both
// families is tried address by address.
TEST(NmProbeTest, EitherAddressFamily) {
  struct Case {
    int family;
    std::string host;
  } cases[] = {{AF_INET, "127.0.0.1"}, {AF_INET, "localhost"}, {AF_INET6, "::1"},
               {AF_INET6, "localhost"}};
  for (const Case& c : cases) {
    int port = 0;
    ::close(ListenOnFreePort(&port));
    Listener listener(c.family, port);
    if (!listener.ok()) continue;  // this host has no loopback of that family
    if (c.family == AF_INET6 && c.host == "localhost") {
      // Only where the name has an IPv6 address too.
      struct addrinfo hints = {};
      hints.ai_family = AF_INET6;
      hints.ai_socktype = SOCK_STREAM;
      struct addrinfo* res = nullptr;
      if (getaddrinfo("localhost", nullptr, &hints, &res) != 0) continue;
      freeaddrinfo(res);
    }
    EXPECT_TRUE(OrvexServer::ProbeNmAddress(c.host, std::to_string(port))) << c.host;
    listener.Close();
    EXPECT_FALSE(OrvexServer::ProbeNmAddress(c.host, std::to_string(port))) << c.host;
  }
}

}  // namespace
}  // namespace orvex

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  gflags::ParseCommandLineFlags(&argc, &argv, true);
  orvex::RunAllTestsThenExit();
}
