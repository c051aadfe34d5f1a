// Copyright (c) the Orvex developers.
//
// Idle expiry under load: 10^4 HiveServer2 sessions over 100 loopback
// connections with an idle time-out of 2 s, half of them kept busy by
// GetInfo calls while the expirer's passes run. The server's clock is a
// FakeExpiryClock that also drives the expirer's sleeps, so the outcome is
// decided by counts, never by how fast the machine is: every idle session
// is expired exactly once, no busy one ever is, the idle sessions' queries
// are cancelled and the busy ones' stay. Sessions are opened and closed in
// waves, and each wave must count the same. The pass time under the
// session map's lock and the GetInfo latencies are printed, not judged
// (their goals are the session-expiry benchmark's).

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include "generated/TCLIService.h"
#include "rpc/rpc-test-util.h"
#include "rpc/thrift-server.h"
#include "service/fake-frontend.h"
#include "service/orvex-server.h"
#include "service/testutil/fake-expiry-clock.h"
#include "service/testutil/hs2-test-client.h"
#include "service/testutil/server-test-util.h"
#include "util/orvexd-metrics.h"
#include "util/test-port.h"

DECLARE_int32(idle_session_timeout);
DECLARE_int32(idle_query_timeout);
DECLARE_int32(fe_service_threads);

namespace orvex {
namespace {

namespace hs2 = apache::hive::service::cli::thrift;
using Clock = std::chrono::steady_clock;

constexpr int kConnections = 100;
constexpr int kSessionsPerConnection = 100;
constexpr int kSessions = kConnections * kSessionsPerConnection;
constexpr int kIdle = kSessions / 2;
constexpr int kTimeoutS = 2;
constexpr int64_t kStepMs = 500;

// Polls 'condition' (real time bounds it only as a deadlock guard).
bool Eventually(const std::function<bool()>& condition) {
  for (int i = 0; i < 24000; ++i) {
    if (condition()) return true;
    usleep(5000);
  }
  return condition();
}

int64_t Nanos(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// One GetInfo call: when it began and how long it took.
struct Call {
  int64_t start_ns;
  int64_t duration_ns;
};

// One loopback connection and the sessions it opened; even-numbered
// sessions are the busy ones. Used by one thread at a time.
struct Connection {
  explicit Connection(int port) : client(port) {}

  hs2::TGetInfoResp Info(const hs2::TSessionHandle& session) { return client.Info(session); }

  // Opens this connection's sessions, each with one statement registered.
  // Returns the number of calls that failed.
  int OpenAll() {
    sessions.clear();
    int failed = 0;
    for (int i = 0; i < kSessionsPerConnection; ++i) {
      hs2::TOpenSessionResp opened = client.OpenSession("load-user");
      if (opened.status.statusCode != hs2::TStatusCode::SUCCESS_STATUS) {
        ++failed;
        continue;
      }
      sessions.push_back(opened.sessionHandle);
      hs2::TExecuteStatementResp executed = client.Execute(opened.sessionHandle, "explain");
      failed += executed.status.statusCode != hs2::TStatusCode::SUCCESS_STATUS;
    }
    return failed;
  }

  // One GetInfo on every busy session, each call recorded; the number of
  // calls that failed.
  int TouchBusy(std::vector<Call>* calls) {
    int failed = 0;
    for (size_t i = 0; i < sessions.size(); i += 2) {
      const Clock::time_point start = Clock::now();
      hs2::TGetInfoResp resp = Info(sessions[i]);
      const Clock::time_point end = Clock::now();
      calls->push_back({Nanos(start), Nanos(end) - Nanos(start)});
      failed += resp.status.statusCode != hs2::TStatusCode::SUCCESS_STATUS;
    }
    return failed;
  }

  int CloseAll() {
    int failed = 0;
    for (const hs2::TSessionHandle& session : sessions) {
      failed += client.CloseSession(session).statusCode != hs2::TStatusCode::SUCCESS_STATUS;
    }
    sessions.clear();
    return failed;
  }

  Hs2TestClient client;
  std::vector<hs2::TSessionHandle> sessions;
};

// Runs 'fn(connection index)' on one thread per connection and sums the
// results.
int OnEveryConnection(const std::function<int(int)>& fn) {
  std::vector<std::thread> threads;
  std::vector<int> results(kConnections, 0);
  for (int c = 0; c < kConnections; ++c) {
    threads.emplace_back([&, c] { results[c] = fn(c); });
  }
  for (std::thread& t : threads) t.join();
  int sum = 0;
  for (int r : results) sum += r;
  return sum;
}

// Busy sessions touched over and over by one thread per connection until
// stopped; each thread counts its completed rounds.
class Toucher {
 public:
  explicit Toucher(std::vector<std::unique_ptr<Connection>>* connections)
    : rounds_(kConnections), calls_(kConnections) {
    for (int c = 0; c < kConnections; ++c) {
      rounds_[c].store(0);
      threads_.emplace_back([this, connections, c] {
        while (!stop_.load()) {
          failed_ += (*connections)[c]->TouchBusy(&calls_[c]);
          rounds_[c].fetch_add(1);
        }
      });
    }
  }
  ~Toucher() { Stop(); }

  // Waits until every thread has completed a round that began after this
  // call, so every busy session was used at the clock's current time.
  bool AwaitFreshRound() {
    std::vector<int64_t> seen(kConnections);
    for (int c = 0; c < kConnections; ++c) seen[c] = rounds_[c].load();
    return Eventually([&] {
      for (int c = 0; c < kConnections; ++c) {
        if (rounds_[c].load() < seen[c] + 2) return false;
      }
      return true;
    });
  }

  void Stop() {
    stop_.store(true);
    for (std::thread& t : threads_) {
      if (t.joinable()) t.join();
    }
  }
  int failed() const { return failed_.load(); }
  // Every call's record, once stopped.
  std::vector<Call> Calls() const {
    std::vector<Call> all;
    for (const auto& v : calls_) all.insert(all.end(), v.begin(), v.end());
    return all;
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int> failed_{0};
  std::vector<std::atomic<int64_t>> rounds_;
  std::vector<std::vector<Call>> calls_;
  std::vector<std::thread> threads_;
};

double PercentileUs(std::vector<int64_t> durations_ns, double p) {
  if (durations_ns.empty()) return 0;
  std::sort(durations_ns.begin(), durations_ns.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(durations_ns.size() - 1));
  return static_cast<double>(durations_ns[i]) / 1000.0;
}

class SessionExpiryLoadTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    InitRpcTestEnvironment();
    env_ = NewServingTestEnv();
    FakeFrontend* fe = new FakeFrontend();
    fe->plan = HoldablePlanner::Plan(100);
    env_->SetFrontendForTests(std::unique_ptr<Frontend>(fe));
    clock_ = new FakeExpiryClock();
    OrvexServer::SetExpiryClockForTesting(clock_);
    FLAGS_idle_session_timeout = kTimeoutS;
    FLAGS_idle_query_timeout = 0;
    // One worker per connection (the pool server keeps a worker for the
    // life of a connection).
    FLAGS_fe_service_threads = kConnections + 4;
    port_ = PickTestPort();
    ThriftServer* hs2_server = nullptr;
    ASSERT_TRUE(
        CreateOrvexServer(env_, 0, port_, 0, nullptr, &hs2_server, nullptr, &server_).ok());
    ASSERT_TRUE(hs2_server->Start().ok());
    // The session expirer alone sleeps on the clock.
    ASSERT_TRUE(clock_->Settle(1));
  }

  static bool Step(std::vector<std::pair<int64_t, int64_t>>* windows) {
    const int64_t begin = Nanos(Clock::now());
    clock_->Advance(kStepMs);
    const bool settled = clock_->Settle(1);
    windows->emplace_back(begin, Nanos(Clock::now()));
    pass_lock_us_.push_back(server_->LastSessionPassLockMicrosForTesting());
    return settled;
  }

  static int64_t Expired() { return OrvexdMetrics::NUM_SESSIONS_EXPIRED->value(); }
  static int64_t OpenGauge() {
    return OrvexdMetrics::ORVEX_SERVER_NUM_OPEN_HS2_SESSIONS->value();
  }

  static ExecEnv* env_;
  static FakeExpiryClock* clock_;
  static OrvexServer* server_;
  static int port_;
  static std::vector<int64_t> pass_lock_us_;
};

ExecEnv* SessionExpiryLoadTest::env_ = nullptr;
FakeExpiryClock* SessionExpiryLoadTest::clock_ = nullptr;
OrvexServer* SessionExpiryLoadTest::server_ = nullptr;
int SessionExpiryLoadTest::port_ = 0;
std::vector<int64_t> SessionExpiryLoadTest::pass_lock_us_;

TEST_F(SessionExpiryLoadTest, IdleHalfExpiresExactlyInEveryWave) {
  std::vector<std::unique_ptr<Connection>> connections;
  for (int c = 0; c < kConnections; ++c) connections.emplace_back(new Connection(port_));
  const int64_t open_before = OpenGauge();
  const size_t sessions_before = server_->NumSessionsForTesting();
  const size_t queries_before = server_->NumRegisteredQueries();
  std::vector<int64_t> during_passes_ns;
  std::vector<int64_t> between_passes_ns;

  for (int wave = 0; wave < 2; ++wave) {
    SCOPED_TRACE("wave " + std::to_string(wave));
    const int64_t expired_before = Expired();
    // The clock stands still while the wave opens: every session's last
    // use is the same clock time.
    ASSERT_EQ(0, OnEveryConnection([&](int c) { return connections[c]->OpenAll(); }));
    ASSERT_EQ(sessions_before + kSessions, server_->NumSessionsForTesting());
    ASSERT_EQ(queries_before + kSessions, server_->NumRegisteredQueries());
    ASSERT_EQ(open_before + kSessions, OpenGauge());

    std::vector<std::pair<int64_t, int64_t>> windows;
    {
      Toucher toucher(&connections);
      // Calls without any pass, for the comparison.
      for (int i = 0; i < 4; ++i) ASSERT_TRUE(toucher.AwaitFreshRound());
      const int64_t quiet_end = Nanos(Clock::now());
      // Idle for at most the time-out at every pass: nothing expires.
      for (int64_t idle = kStepMs; idle <= kTimeoutS * 1000; idle += kStepMs) {
        ASSERT_TRUE(Step(&windows));
        ASSERT_TRUE(toucher.AwaitFreshRound());
      }
      EXPECT_EQ(expired_before, Expired());
      // Past the time-out by more than a pass interval: every idle session
      // expired, each counted once, while the busy ones are used between
      // any two passes.
      for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(Step(&windows));
        ASSERT_TRUE(toucher.AwaitFreshRound());
      }
      EXPECT_EQ(expired_before + kIdle, Expired());
      // Many more passes change nothing.
      for (int i = 0; i < 8; ++i) {
        ASSERT_TRUE(Step(&windows));
        ASSERT_TRUE(toucher.AwaitFreshRound());
      }
      toucher.Stop();
      EXPECT_EQ(0, toucher.failed());
      EXPECT_EQ(expired_before + kIdle, Expired());
      for (const Call& call : toucher.Calls()) {
        const int64_t end = call.start_ns + call.duration_ns;
        if (call.start_ns < quiet_end) {
          between_passes_ns.push_back(call.duration_ns);
          continue;
        }
        for (const auto& w : windows) {
          if (call.start_ns < w.second && end > w.first) {
            during_passes_ns.push_back(call.duration_ns);
            break;
          }
        }
      }
    }

    // The idle sessions' statements were cancelled and unregistered; the
    // busy sessions' stay.
    ASSERT_TRUE(Eventually([&] {
      return server_->NumRegisteredQueries() == queries_before + kSessions - kIdle;
    })) << server_->NumRegisteredQueries();
    // Every idle session refuses calls with the expiry text, every busy
    // one is served; all stay open until closed.
    const std::string refusal =
        "Client session expired due to more than " + std::to_string(kTimeoutS) +
        "s of inactivity (last activity was at: ";
    EXPECT_EQ(0, OnEveryConnection([&](int c) {
      int wrong = 0;
      Connection& conn = *connections[c];
      for (size_t i = 0; i < conn.sessions.size(); ++i) {
        hs2::TGetInfoResp resp = conn.Info(conn.sessions[i]);
        if (i % 2 == 0) {
          wrong += resp.status.statusCode != hs2::TStatusCode::SUCCESS_STATUS;
        } else {
          wrong += resp.status.statusCode != hs2::TStatusCode::ERROR_STATUS ||
              resp.status.errorMessage.find(refusal) != 0;
        }
      }
      return wrong;
    }));
    EXPECT_EQ(open_before + kSessions, OpenGauge());
    EXPECT_EQ(sessions_before + kSessions, server_->NumSessionsForTesting());

    ASSERT_EQ(0, OnEveryConnection([&](int c) { return connections[c]->CloseAll(); }));
    EXPECT_EQ(sessions_before, server_->NumSessionsForTesting());
    EXPECT_TRUE(Eventually([&] { return OpenGauge() == open_before; })) << OpenGauge();
    EXPECT_TRUE(Eventually([&] { return server_->NumRegisteredQueries() == queries_before; }));
    EXPECT_EQ(expired_before + kIdle, Expired());
  }

  std::vector<int64_t> lock_us = pass_lock_us_;
  std::sort(lock_us.begin(), lock_us.end());
  printf("session pass over %d sessions: map lock held median %lld us, max %lld us (%zu passes)\n",
         kSessions, static_cast<long long>(lock_us[lock_us.size() / 2]),
         static_cast<long long>(lock_us.back()), lock_us.size());
  const double during = PercentileUs(during_passes_ns, 0.99);
  const double between = PercentileUs(between_passes_ns, 0.99);
  printf("GetInfo over loopback: p99 %.0f us during passes (%zu calls), %.0f us without "
         "passes (%zu calls), ratio %.2f\n",
         during, during_passes_ns.size(), between, between_passes_ns.size(),
         between > 0 ? during / between : 0.0);
}

}  // namespace
}  // namespace orvex

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  gflags::ParseCommandLineFlags(&argc, &argv, true);
  orvex::RunAllTestsThenExit();
}
