// Copyright (c) the Orvex developers.
//
// Idle expiry of a running orvexd whose wall clock is stepped an hour
// forward and back while its sessions and statements wait: expiry is
// decided on the monotonic clock, so nothing expires before its time-out
// and nothing an hour late. The daemon is a test build
// (orvexd-wall-clock-step) whose wall clock two real-time signals step; its
// monotonic clocks are the kernel's. The checks use real time only as
// bounds that a correct daemon meets on any machine: expiry is never seen
// before the time-out has passed since the last call began, and it is seen
// within a generous bound that is still far below the hour a step would
// add. The log's "last active: " times show that the steps reached the
// daemon.

#include <signal.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "generated/TCLIService.h"
#include "service/hs2-client-tests/e2e-daemon.h"
#include "service/testutil/hs2-test-client.h"

namespace orvex {
namespace e2e {
namespace {

namespace hs2 = apache::hive::service::cli::thrift;
using Clock = std::chrono::steady_clock;

constexpr int kSessionTimeoutS = 8;
constexpr int kQueryTimeoutS = 12;
// Far below the hour a step would add, far above what a loaded machine
// needs beyond the time-out and a pass interval.
constexpr double kLateS = 90;

double Since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// The "last active: " times of the daemon's "Expiring session: " lines, as
// seconds since the epoch (the daemon runs with TZ=UTC).
std::vector<int64_t> ExpiredSessionsLastActive(const std::string& log) {
  std::vector<int64_t> out;
  const std::string marker = "Expiring session: ";
  const std::string last = ", last active: ";
  for (size_t at = log.find(marker); at != std::string::npos; at = log.find(marker, at + 1)) {
    const size_t eol = log.find('\n', at);
    const size_t t = log.find(last, at);
    if (t == std::string::npos || t > eol) continue;
    struct tm parts = {};
    if (strptime(log.c_str() + t + last.size(), "%Y-%m-%d %H:%M:%S", &parts) == nullptr) continue;
    out.push_back(static_cast<int64_t>(timegm(&parts)));
  }
  return out;
}

class ExpiryClockStepTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ("", warehouse_.Create(10));
    ASSERT_EQ("", daemon_.Start(warehouse_,
                                {"--idle_session_timeout=" + std::to_string(kSessionTimeoutS),
                                 "--idle_query_timeout=" + std::to_string(kQueryTimeoutS)},
                                ORVEXD_WALL_CLOCK_STEP_PATH, {{"TZ", "UTC"}}));
  }

  // The daemon's wall clock 'hours' hours forward (or back when negative).
  void Step(int hours) {
    const int sig = hours > 0 ? SIGRTMIN + 4 : SIGRTMIN + 5;
    for (int i = 0; i < (hours > 0 ? hours : -hours); ++i) {
      // Real-time signals queue, so every step arrives.
      kill(daemon_.pid(), sig);
    }
  }

  int64_t Metric(const std::string& key) { return daemon_.Metric(key); }

  // Waits until 'key' reaches 'target'; the seconds since 'since' when it
  // was seen, or -1 when not within the bound.
  double AwaitMetric(const std::string& key, int64_t target, Clock::time_point since) {
    while (Since(since) < kLateS) {
      if (Metric(key) >= target) return Since(since);
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return -1;
  }

  Warehouse warehouse_;
  Daemon daemon_;
};

TEST_F(ExpiryClockStepTest, StepsNeitherExpireEarlyNorLate) {
  const std::string sessions_key = "orvex-server.num-sessions-expired";
  const std::string queries_key = "orvex-server.num-queries-expired";
  Hs2TestClient conn(daemon_.hs2_port());
  ASSERT_EQ(0, Metric(sessions_key));

  // An hour forward just after the session's last call: a daemon judging on
  // the wall clock would expire it at its next pass.
  hs2::TSessionHandle a = conn.Open("clock-user");
  const Clock::time_point a_call = Clock::now();
  const int64_t a_wall = time(nullptr);
  ASSERT_EQ(hs2::TStatusCode::SUCCESS_STATUS, conn.Info(a).status.statusCode);
  Step(1);
  double seen = AwaitMetric(sessions_key, 1, a_call);
  EXPECT_GE(seen, kSessionTimeoutS) << "expired early";
  EXPECT_GT(seen, 0) << "not expired within " << kLateS << " s";
  EXPECT_EQ(1, Metric(sessions_key));

  // Opened an hour ahead, then two hours back: a daemon judging on the wall
  // clock would keep it for two more hours.
  hs2::TSessionHandle b = conn.Open("clock-user");
  const Clock::time_point b_call = Clock::now();
  const int64_t b_wall = time(nullptr) + 3600;
  ASSERT_EQ(hs2::TStatusCode::SUCCESS_STATUS, conn.Info(b).status.statusCode);
  Step(-2);
  seen = AwaitMetric(sessions_key, 2, b_call);
  EXPECT_GE(seen, kSessionTimeoutS) << "expired early";
  EXPECT_GT(seen, 0) << "not expired within " << kLateS << " s";

  // The steps reached the daemon: the sessions' last activity as it logged
  // it is the wall clock of that moment.
  std::vector<int64_t> last_active = ExpiredSessionsLastActive(daemon_.Log());
  ASSERT_EQ(2u, last_active.size()) << daemon_.Tail();
  EXPECT_NEAR(static_cast<double>(a_wall), static_cast<double>(last_active[0]), 120);
  EXPECT_NEAR(static_cast<double>(b_wall), static_cast<double>(last_active[1]), 120);

  // Statements on a session kept in use by a thread that calls on it four
  // times a second (the connection shared under a lock): one statement
  // waits while the clock goes two hours forward, the next while it goes
  // back.
  hs2::TSessionHandle kept = conn.Open("clock-user");
  std::mutex conn_lock;
  std::atomic<bool> stop{false};
  std::atomic<int> ping_failures{0};
  std::thread pinger([&] {
    while (!stop.load()) {
      {
        std::lock_guard<std::mutex> l(conn_lock);
        ping_failures += conn.Info(kept).status.statusCode != hs2::TStatusCode::SUCCESS_STATUS;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
  });
  // Also when an assertion ends the test early.
  struct Joiner {
    std::atomic<bool>* stop;
    std::thread* thread;
    ~Joiner() {
      stop->store(true);
      if (thread->joinable()) thread->join();
    }
  } joiner{&stop, &pinger};
  const int64_t sessions_expired = Metric(sessions_key);
  const int64_t queries_before = Metric(queries_key);
  for (int row = 0; row < 2; ++row) {
    SCOPED_TRACE(row == 0 ? "forward" : "back");
    std::unique_lock<std::mutex> l(conn_lock);
    hs2::TOperationHandle op = conn.MustExecute(kept, "SELECT id FROM shop.customers");
    hs2::TFetchResultsResp fetched = conn.Fetch(op, 1);
    ASSERT_EQ(hs2::TStatusCode::SUCCESS_STATUS, fetched.status.statusCode)
        << fetched.status.errorMessage;
    const Clock::time_point q_call = Clock::now();
    fetched = conn.Fetch(op, 1);
    l.unlock();
    ASSERT_EQ(hs2::TStatusCode::SUCCESS_STATUS, fetched.status.statusCode)
        << fetched.status.errorMessage;
    Step(row == 0 ? 2 : -2);
    seen = AwaitMetric(queries_key, queries_before + row + 1, q_call);
    EXPECT_GE(seen, kQueryTimeoutS) << "expired early";
    EXPECT_GT(seen, 0) << "not expired within " << kLateS << " s";
    // An expired statement stays until its client closes it.
    l.lock();
    EXPECT_EQ(hs2::TStatusCode::SUCCESS_STATUS, conn.Close(op).statusCode);
  }
  stop.store(true);
  pinger.join();
  EXPECT_EQ(0, ping_failures.load());
  EXPECT_EQ(sessions_expired, Metric(sessions_key));
  EXPECT_EQ(queries_before + 2, Metric(queries_key));
  EXPECT_TRUE(daemon_.Running()) << daemon_.Tail();
}

}  // namespace
}  // namespace e2e
}  // namespace orvex
