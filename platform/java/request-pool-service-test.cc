// Copyright (c) the Orvex developers.
//
// The request pool service in Java mode over the pools stand-in: resolution
// by user and requested pool, limits and the two switches, a failing Java
// call through admission, the empty allocation path, start-up failures,
// reloads of the pools file and concurrent calls during rewrites.

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include "platform/java/planner-test-util.h"
#include "scheduling/admission-controller.h"
#include "scheduling/query-schedule.h"
#include "scheduling/request-pool-service.h"
#include "statestore/simple-scheduler.h"
#include "util/network-util.h"
#include "util/jni-util.h"
#include "util/metrics.h"
#include "util/test-util.h"

// Drives a RequestPoolService through a real pools file and compares its answers as short strings.
// The fixture starts the JVM support once, writes the default file for each test, and builds
// services through Make(), which sets the two path flags that choose the mode before constructing.
// Resolve() and Config() flatten a call's outcome, so a refusal, a failure and a result compare
// the same way. The process-wide state here is the gflags, one Java property and one environment
// variable, and each is put back so that later tests start clean. Reload tests replace the file
// under a running service and poll, because a change shows only after a check interval.
DECLARE_string(fair_scheduler_allocation_path);
DECLARE_string(ruvel_site_path);
DECLARE_bool(disable_pool_mem_limits);
DECLARE_bool(disable_pool_max_requests);

namespace orvex {
namespace {

// The entries differ on purpose: root.locked leaves out max_queued and mem_limit to show what
// omitted values become, 512 has no unit and is read as bytes, and the trailing "# anyone" must be
// ignored by the parser.
const char* kPools =
    "# pools of the test\n"
    "pool root.etl max_requests=4 max_queued=50 mem_limit=1.5g users=etl,ana\n"
    "pool root.adhoc max_requests=-1 max_queued=0 mem_limit=512 users=*  # anyone\n"
    "pool root.locked max_requests=2 users=boss\n"
    "default etl root.etl\n"
    "default * root.adhoc\n";

// Writes 'text' to 'path' by rename, so a reader never sees half of it.
void ReplaceFile(const std::string& path, const std::string& text) {
  // The temporary file sits beside the target, so rename() stays within one file system and swaps
  // the file in one step. The ASSERT leaves only this function, not the calling test.
  std::string tmp = path + ".tmp";
  WriteFile(tmp, text);
  ASSERT_EQ(0, rename(tmp.c_str(), path.c_str()));
}

class PoolServiceTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A function-local static runs Init() once per process, even if the suite is set up again,
    // while the check below still reports a failed start each time.
    static const Status init = JniUtil::Init();
    ASSERT_TRUE(init.ok()) << init.GetErrorMsg();
    InitThreadingOnce();
  }
  void SetUp() override {
    // A death test's child runs in the parent's directory, which the parent
    // removes: the child leaves nothing behind when it exits.
    const char* inherited = getenv("ORVEX_POOL_TEST_DIR");
    // In the child dir_ stays null, so no TempDir there owns the parent's directory or could
    // remove it.
    if (inherited != nullptr) {
      dir_path_ = inherited;
    } else {
      dir_.reset(new TempDir());
      dir_path_ = dir_->path();
    }
    path_ = dir_path_ + "/pools.conf";
    WriteFile(path_, kPools);
  }
  std::unique_ptr<RequestPoolService> Make(const std::string& allocation,
                                           const std::string& ruvel = "") {
    // Both flags are assigned on every call, so a path left from an earlier Make() cannot change
    // the mode. They must be set before the constructor runs, since a bad pools file already ends
    // the process there.
    FLAGS_fair_scheduler_allocation_path = allocation;
    FLAGS_ruvel_site_path = ruvel;
    return std::make_unique<RequestPoolService>();
  }
  // Restores every gflag when the fixture is destroyed, so the paths and switches a test sets do
  // not reach the next one.
  gflags::FlagSaver saver_;
  std::unique_ptr<TempDir> dir_;
  std::string dir_path_;
  std::string path_;
};

// Keeps three outcomes apart: "error: " when the call itself fails, "refused: " when the call
// succeeds but its result carries a bad status, and otherwise the pool followed by whether the
// user may use it. A user without access is therefore an answer, not a refusal.
std::string Resolve(RequestPoolService* s, const std::string& requested,
                    const std::string& user) {
  TResolveRequestPoolResult r;
  Status status = s->ResolveRequestPool(requested, user, &r);
  if (!status.ok()) return "error: " + status.GetErrorMsg();
  if (r.status.status_code != TStatusCode::OK) {
    std::string msgs;
    for (const std::string& m : r.status.error_msgs) msgs += m;
    return "refused: " + msgs;
  }
  return r.resolved_pool + (r.has_access ? " yes" : " no");
}

// Gives "max_requests max_queued mem_limit", so root.etl reads "4 50 1610612736", where 1.5g is
// 1.5 * 1024^3 bytes.
std::string Config(RequestPoolService* s, const std::string& pool) {
  TPoolConfigResult c;
  Status status = s->GetPoolConfig(pool, &c);
  if (!status.ok()) return "error: " + status.GetErrorMsg();
  return std::to_string(c.max_requests) + " " + std::to_string(c.max_queued) + " " +
         std::to_string(c.mem_limit);
}

TEST_F(PoolServiceTest, ResolveAndLimits) {
  auto service = Make(path_);
  EXPECT_FALSE(service->use_flag_pools());
  struct Row {
    const char* requested;
    std::string user;
    std::string outcome;
  };
  // An empty requested name goes through the default lines: etl has its own and gets root.etl,
  // while someone falls to "default *" and gets root.adhoc. A named pool skips the defaults, and
  // its users list decides only between yes and no.
  const Row rows[] = {
      {"root.etl", "etl", "root.etl yes"},
      {"root.etl", "ana", "root.etl yes"},
      {"root.etl", "mallory", "root.etl no"},
      {"root.adhoc", "anyone", "root.adhoc yes"},
      {"root.locked", "etl", "root.locked no"},
      {"", "etl", "root.etl yes"},
      {"", "someone", "root.adhoc yes"},
      {"root.none", "etl", "refused: Request pool 'root.none' is not configured"},
      {"<script>\"x'", "etl", "refused: Request pool '<script>\"x'' is not configured"},
      {"a!b", "etl", "refused: Request pool 'a!b' is not configured"},
  };
  for (const Row& row : rows) EXPECT_EQ(row.outcome, Resolve(service.get(), row.requested, row.user));
  // A huge requested name is refused with a bounded message.
  std::string huge(1 << 20, 'x');
  std::string refused = Resolve(service.get(), huge, "etl");
  EXPECT_EQ(0u, refused.find("refused: Request pool 'xxxx"));
  EXPECT_GT(1000u, refused.size());

  EXPECT_EQ("4 50 1610612736", Config(service.get(), "root.etl"));
  EXPECT_EQ("-1 0 512", Config(service.get(), "root.adhoc"));
  // Without entries in the file, max_queued comes out as 50 and mem_limit as -1, the same value a
  // switched-off limit gives.
  EXPECT_EQ("2 50 -1", Config(service.get(), "root.locked"));
  // The switches act on a service that is already running, and each replaces only its own number
  // with -1; max_queued stays 50 throughout.
  FLAGS_disable_pool_mem_limits = true;
  EXPECT_EQ("4 50 -1", Config(service.get(), "root.etl"));
  FLAGS_disable_pool_max_requests = true;
  EXPECT_EQ("-1 50 -1", Config(service.get(), "root.etl"));
}

// Pool names as clients send them (confOverlay, Quendle configuration)
// through the scheduler's resolution: in flag mode every name gives
// "default-pool"; in Java mode an unconfigured one is refused, naming it,
// before admission control ever sees it.
TEST_F(PoolServiceTest, HostileRequestedPools) {
  // The explicit length keeps all four characters of the name with the embedded NUL; built from
  // the bare literal, the string would end after "n".
  const std::string hostile[] = {std::string(1 << 20, 'p'), "a!b", std::string("n\0ul", 4),
                                 "<script>alert(1)</script>", "q\"uo'te", "root.none"};
  for (bool java : {false, true}) {
    SCOPED_TRACE(java);
    auto service = Make(java ? path_ : "");
    Metrics metrics;
    SimpleScheduler scheduler({MakeNetworkAddress("localhost", 22000)}, &metrics, nullptr,
                              nullptr, service.get());
    for (const std::string& name : hostile) {
      TQueryOptions options;
      options.__set_request_pool(name);
      std::string pool;
      Status status = scheduler.GetRequestPool("etl", options, &pool);
      if (!java) {
        ASSERT_TRUE(status.ok()) << status.GetErrorMsg();
        EXPECT_EQ("default-pool", pool);
        continue;
      }
      ASSERT_FALSE(status.ok());
      // Position 0 means the message starts with the name, compared up to 256 characters. The
      // megabyte name must thus be cut, as the size bound on the next line requires, while the
      // short ones appear whole, NUL included.
      EXPECT_EQ(0u, status.GetErrorMsg().find("Request pool '" + name.substr(0, 256)));
      EXPECT_GT(2000u, status.GetErrorMsg().size());
    }
    // No pool entry and no metric for a refused name.
    EXPECT_EQ(nullptr, metrics.FindMetric("admission-controller.root.none.local-rejected"));
  }
}

TEST_F(PoolServiceTest, JavaFailureReachesTheQueryAndMovesNothing) {
  auto service = Make(path_);
  // The property makes the Java side fail for this one pool. It lives in the JVM shared by the
  // whole process, so the test clears it at the end.
  SetProperty(getJNIEnv(), "orvex.pool_service.fail_pool", "root.etl");
  std::string failed = Config(service.get(), "root.etl");
  EXPECT_NE(std::string::npos, failed.find("Limits of pool root.etl unavailable")) << failed;
  // The switches are not applied over a failure; the service stays usable.
  FLAGS_disable_pool_mem_limits = true;
  EXPECT_EQ(failed, Config(service.get(), "root.etl"));
  // Another pool still answers, and with the switch on its 512 becomes -1, which shows that the
  // switch did work while the failed answer stayed the same.
  EXPECT_EQ("-1 0 -1", Config(service.get(), "root.adhoc"));

  Metrics metrics;
  AdmissionController controller(service.get(), &metrics, "orvexd@self:1");
  ObjectPool pool;
  RuntimeProfile profile(&pool, "Summary");
  RuntimeProfile::EventSequence* events = profile.AddEventSequence("Query Timeline");
  QuerySchedule schedule(TUniqueId(), TQueryExecRequest(), TQueryOptions(), "etl", &profile,
                         events);
  schedule.set_request_pool("root.etl");
  schedule.set_num_hosts(1);
  Status status = controller.AdmitQuery(&schedule);
  // Dropping the 7 characters of "error: " leaves the bare message, so admission must hand on the
  // service's error unchanged.
  EXPECT_EQ(failed.substr(7), status.GetErrorMsg());
  RuntimeProfile::EventSequence::EventList list;
  events->GetEvents(&list);
  // A failed lookup must leave no trace in admission: no timeline event, no metric for the pool
  // and no pool entry.
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(nullptr, metrics.FindMetric("admission-controller.root.etl.local-admitted"));
  EXPECT_EQ(0u, controller.NumPoolsForTests());
  SetProperty(getJNIEnv(), "orvex.pool_service.fail_pool", nullptr);
}

TEST_F(PoolServiceTest, OnlyRuvelSitePathGivesOneOpenPool) {
  // Nothing in the fixture creates ruvel-site.xml; a nonempty path is enough to leave flag mode.
  // With no pools file, default-pool is the only name that resolves here, and it has no limits.
  auto service = Make("", dir_path_ + "/ruvel-site.xml");
  EXPECT_FALSE(service->use_flag_pools());
  EXPECT_EQ("default-pool yes", Resolve(service.get(), "", "anyone"));
  EXPECT_EQ("default-pool yes", Resolve(service.get(), "default-pool", "other"));
  EXPECT_EQ("refused: Request pool 'root.etl' is not configured",
            Resolve(service.get(), "root.etl", "anyone"));
  EXPECT_EQ("-1 -1 -1", Config(service.get(), "default-pool"));
}

TEST_F(PoolServiceTest, StartUpFailuresExit) {
  // This style starts the test program afresh for each child, which runs SetUp() and the test body
  // again up to its own EXPECT_EXIT. For the third row the child writes rows one to three in turn,
  // so the file holds the right text when Make() runs.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  setenv("ORVEX_POOL_TEST_DIR", dir_path_.c_str(), 1);
  struct Row {
    const char* text;
    const char* message;
  };
  const Row rows[] = {
      {"pool p max_requests=lots\n", "line 1: not a number: lots"},
      {"pool p\npool p\n", "line 2: pool p defined twice"},
      {"pool p mem_limit=1.5q\n", "not a memory size: 1.5q"},
      {"default * nowhere\n", "default names unknown pool nowhere"},
      {"frobnicate\n", "unknown entry frobnicate"},
  };
  for (const Row& row : rows) {
    ReplaceFile(path_, row.text);
    // The message is a regular expression searched for in the child's stderr, so it may be just a
    // part of the output.
    EXPECT_EXIT(Make(path_), testing::ExitedWithCode(1), row.message) << row.text;
  }
  EXPECT_EXIT(Make(dir_path_ + "/missing.conf"), testing::ExitedWithCode(1),
              "NoSuchFileException");
  unsetenv("ORVEX_POOL_TEST_DIR");
}

TEST_F(PoolServiceTest, RewrittenFileAppliesAndBrokenRewriteKeepsPrevious) {
  auto service = Make(path_);
  EXPECT_EQ("4 50 1610612736", Config(service.get(), "root.etl"));
  // The new text has neither root.adhoc nor default lines, so the refusal below shows that a
  // reload replaces the whole configuration instead of merging into it.
  ReplaceFile(path_, "pool root.etl max_requests=7 max_queued=3 mem_limit=2g users=*\n");
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // The loop only waits; the check after it gives the verdict, so a timeout shows up as a failed
  // comparison.
  while (Config(service.get(), "root.etl") != "7 3 2147483648" &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ("7 3 2147483648", Config(service.get(), "root.etl"));
  EXPECT_EQ("refused: Request pool 'root.adhoc' is not configured",
            Resolve(service.get(), "root.adhoc", "x"));
  ReplaceFile(path_, "pool root.etl max_requests=oops\n");
  // Past the check interval the next call reads the file again.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  EXPECT_EQ("7 3 2147483648", Config(service.get(), "root.etl"));
  EXPECT_EQ("7 3 2147483648", Config(service.get(), "root.etl"));
}

TEST_F(PoolServiceTest, ConcurrentCallsSeeWholeVersions) {
  // Every number in version k is k, so an answer mixing two versions shows unequal fields. Access
  // is not compared, because u1 is listed only in version 1 while "default * p" resolves it in all
  // of them.
  auto version = [](int k) {
    std::string n = std::to_string(k);
    return "pool p max_requests=" + n + " max_queued=" + n + " mem_limit=" + n +
           " users=u" + n + "\ndefault * p\n";
  };
  ReplaceFile(path_, version(1));
  auto service = Make(path_);
  std::atomic<bool> stop{false};
  std::atomic<int64_t> answers{0};
  std::atomic<int64_t> torn{0};
  std::thread writer([&] {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(3500);
    int k = 2;
    while (std::chrono::steady_clock::now() < end) ReplaceFile(path_, version(k++));
    stop = true;
  });
  std::vector<std::thread> readers;
  for (int t = 0; t < 64; ++t) {
    readers.emplace_back([&] {
      while (!stop) {
        TPoolConfigResult c;
        Status s = service->GetPoolConfig("p", &c);
        if (!s.ok() || c.max_requests != c.max_queued || c.max_queued != c.mem_limit) ++torn;
        TResolveRequestPoolResult r;
        s = service->ResolveRequestPool("", "u1", &r);
        if (!s.ok() || r.resolved_pool != "p") ++torn;
        ++answers;
      }
    });
  }
  // The writer must be joined first, since it sets stop, and the readers loop until then.
  writer.join();
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(0, torn.load());
  // Guards against an empty pass: zero torn answers means nothing if no reader finished a round.
  EXPECT_LT(0, answers.load());
  // The service follows the rewrites: a call past the check interval reads
  // the last one (under load the readers' calls may all have come before).
  TPoolConfigResult c;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  do {
    ASSERT_TRUE(service->GetPoolConfig("p", &c).ok());
    // The service started on version 1, so any larger number proves that a rewritten file was
    // read.
    if (c.max_requests > 1) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  } while (std::chrono::steady_clock::now() < deadline);
  EXPECT_LT(1, c.max_requests);
}

}  // namespace
}  // namespace orvex
