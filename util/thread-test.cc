// Copyright (c) the Orvex developers.

#include "util/thread.h"

#include <dlfcn.h>
#include <stdio.h>
#include <sys/wait.h>

#include <atomic>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <stdexcept>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "util/os-util.h"
#include "util/parallel-executor.h"
#include "util/promise.h"
#include "util/test-util.h"
#include "util/thread-cache.h"
#include "util/thread-pool.h"

namespace orvex {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class ThreadTest : public ::testing::Test {
 protected:
  void SetUp() override { InitThreadingOnce(); }

  static std::string Group(const std::string& group) { return RenderThreadz({{"group", group}}); }

  // The table row of a registered thread with zero times, or the start of
  // the row of one with any times.
  static std::string RowStart(const std::string& registered_name) {
    return "<tr><td>" + registered_name + "</td><td>";
  }
};

// A thread still running at exit whose kernel id an ended thread of the
// process had is a thread the leak check at exit may not find (the
// sanitizer keeps ended threads under their kernel ids): nothing that only
// its stack points to may then be reported. The program leaves such a
// thread, with a long name and category, waiting as main returns.
TEST_F(ThreadTest, AliveAtExitWithAReusedKernelIdLeaksNothing) {
  if (dlsym(RTLD_DEFAULT, "__lsan_do_leak_check") == nullptr) {
    GTEST_SKIP() << "no leak check in this build";
  }
  FILE* pipe = popen(ORVEX_THREAD_AT_EXIT_MAIN " 2>&1", "r");
  ASSERT_NE(nullptr, pipe);
  std::string output;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), pipe)) > 0) output.append(buf, n);
  const int status = pclose(pipe);
  ASSERT_TRUE(WIFEXITED(status)) << output;
  EXPECT_EQ(0, WEXITSTATUS(status)) << output;
  EXPECT_THAT(output, HasSubstr("alive at exit: thread "));
  EXPECT_THAT(output, Not(HasSubstr("LeakSanitizer"))) << output;
}

TEST_F(ThreadTest, RegisteredWhenTheConstructorReturns) {
  Promise<bool> release;
  {
    Thread t("registered-test", "sleeper", [&release] { release.Get(); });
    ASSERT_GT(t.tid(), 0);
    std::string name = "sleeper-" + std::to_string(t.tid());
    EXPECT_THAT(Group("registered-test"), HasSubstr(RowStart(name)));
    EXPECT_THAT(Group("all"), HasSubstr(RowStart(name)));
    EXPECT_THAT(RenderThreadz({}), HasSubstr(">registered-test : 1</h3></a>"));
    release.Set(true);
    t.Join();
    t.Join();  // returns at once
    // Deregistered when its function returned; the category stays.
    EXPECT_THAT(Group("registered-test"), Not(HasSubstr(name)));
    EXPECT_THAT(RenderThreadz({}), HasSubstr(">registered-test : 0</h3></a>"));
  }
}

TEST_F(ThreadTest, EmptyNameAndCategoryGetDefaults) {
  Promise<bool> release;
  Thread waiting("", "", [&release] { release.Get(); });
  EXPECT_THAT(Group("no-category"),
              HasSubstr(RowStart("thread-" + std::to_string(waiting.tid()))));
  EXPECT_THAT(RenderThreadz({}), HasSubstr("<a href='/threadz?group=no-category'>"));
  release.Set(true);
  waiting.Join();
}

TEST_F(ThreadTest, DestroyedObjectLeavesTheThreadRunningUntilItEnds) {
  Promise<bool> release;
  std::atomic<bool> finished(false);
  Thread* t = new Thread("detached-test", "orphan", [&release, &finished] {
    release.Get();
    finished = true;
  });
  std::string name = "orphan-" + std::to_string(t->tid());
  delete t;
  EXPECT_THAT(Group("detached-test"), HasSubstr(RowStart(name)));
  EXPECT_FALSE(finished);
  release.Set(true);
  EXPECT_TRUE(WaitFor([&] { return finished.load(); }));
  EXPECT_TRUE(WaitFor([&] { return Group("detached-test").find(name) == std::string::npos; }));
}

TEST_F(ThreadTest, SpinningThreadShowsUserTime) {
  std::atomic<bool> stop(false);
  Thread spinner("spin-test", "spinner", [&stop] {
    volatile uint64_t x = 0;
    while (!stop.load(std::memory_order_relaxed)) x = x + 1;
  });
  ThreadStats stats;
  EXPECT_TRUE(WaitFor([&] {
    EXPECT_TRUE(GetThreadStats(spinner.tid(), &stats).ok());
    return stats.user_ns > 0;
  }));
  // The page shows the same time, in seconds.
  std::string page = Group("spin-test");
  std::string row = RowStart("spinner-" + std::to_string(spinner.tid()));
  size_t pos = page.find(row);
  ASSERT_NE(std::string::npos, pos) << page;
  double user_seconds = atof(page.c_str() + pos + row.size());
  EXPECT_GT(user_seconds, 0.0) << page;
  stop = true;
  spinner.Join();
}

struct Recorder {
  void Record(int a, const std::string& b) { got = std::to_string(a) + b; }
  std::string got;
};

void FourArguments(int a, int b, int c, std::string* out) {
  *out = std::to_string(a + b + c);
}

TEST_F(ThreadTest, BindsMemberFunctionsFreeFunctionsAndArgumentsByValue) {
  Recorder recorder;
  std::string text = "x";
  Thread member("bind-test", "member", &Recorder::Record, &recorder, 7, text);
  text = "changed";
  member.Join();
  EXPECT_EQ("7x", recorder.got);

  std::string sum;
  Thread free_function("bind-test", "free", &FourArguments, 1, 2, 3, &sum);
  free_function.Join();
  EXPECT_EQ("6", sum);
}

TEST_F(ThreadTest, ThreadGroupJoinsAll) {
  ThreadGroup empty;
  empty.JoinAll();

  std::atomic<int> ran(0);
  ThreadGroup group;
  for (int i = 0; i < 4; ++i) {
    EXPECT_TRUE(group.AddThread(new Thread("group-test", "member", [&ran] { ++ran; })).ok());
  }
  group.JoinAll();
  EXPECT_EQ(4, ran);
  group.JoinAll();
}

// Terminates through the handler below, which prints the page summary, so
// the test can see what the registry held when the process stopped.
[[noreturn]] void PrintRegistryAndAbort() {
  std::cerr << "registry at exit: " << RenderThreadz({}) << std::endl;
  abort();
}

TEST_F(ThreadTest, UncaughtExceptionIsLoggedAndDeregisteredBeforeTermination) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        std::set_terminate(PrintRegistryAndAbort);
        Thread t("throw-test", "thrower", [] { throw std::runtime_error("boom"); });
        t.Join();
      },
      "throw-test:thrower-[0-9]+ ended by an uncaught exception: boom.*"
      "registry at exit: .*>throw-test : 0</h3>");
}

TEST(ThreadDeathTest, Misuse) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Each statement runs in a fresh process, where no registry exists unless
  // the statement makes one.
  EXPECT_DEATH(Thread("c", "n", [] {}), "Thread created before InitThreading called");
  EXPECT_DEATH(
      {
        InitThreading();
        InitThreading();
      },
      "thread_manager.get\\(\\) == nullptr");
  EXPECT_DEATH(
      {
        InitThreading();
        thread_manager->RemoveThread(std::this_thread::get_id(), "never-added");
      },
      "category_it != thread_categories_.end\\(\\)");
  ThreadMgr mgr;
  Webserver webserver;
  Metrics metrics;
  EXPECT_DEATH(mgr.StartInstrumentation(nullptr, &webserver), "metrics != nullptr");
  EXPECT_DEATH(mgr.StartInstrumentation(&metrics, nullptr), "webserver != nullptr");
}

// In a child process whose thread limit leaves room for a few threads: every
// way of starting threads reports the refusal as an error that names the
// thread and the system's reason, leaves nothing half started, and works
// again once threads have ended. A failed check prints why and exits 1.
#define LIMIT_CHECK(condition, what)                                   \
  do {                                                                 \
    if (!(condition)) {                                                \
      std::cerr << "failed: " << #condition << " " << what << std::endl; \
      _exit(1);                                                        \
    }                                                                  \
  } while (false)

void StartThreadsUnderALimit() {
  InitThreadingOnce();
  const std::string limited = LimitThreadsForTest(4);
  LIMIT_CHECK(limited.empty(), limited);
  const std::string refused = "Resource temporarily unavailable";

  // Held until released, so each start needs one more thread.
  Promise<bool> release;
  std::vector<std::unique_ptr<Thread>> held;
  Status failed;
  for (int i = 0; i < 64 && failed.ok(); ++i) {
    std::unique_ptr<Thread> thread;
    failed = Thread::Create("limit", "held", [&release] { release.Get(); }, &thread);
    if (failed.ok()) {
      LIMIT_CHECK(thread != nullptr && thread->tid() > 0, "");
      held.push_back(std::move(thread));
    } else {
      LIMIT_CHECK(thread == nullptr, "a failed start handed out a thread");
    }
  }
  LIMIT_CHECK(!failed.ok(), "64 threads started under a limit of 4");
  // A sanitizer's own helper thread is counted in the limit but may keep
  // the old user id, which leaves room for one or two more.
  LIMIT_CHECK(held.size() >= 1 && held.size() <= 6, held.size());
  LIMIT_CHECK(failed.GetErrorMsg() == "Could not start thread limit:held: " + refused,
              failed.GetErrorMsg());
  // Only the threads that started are registered.
  LIMIT_CHECK(RenderThreadz({}).find(">limit : " + std::to_string(held.size()) + "</h3>") !=
                  std::string::npos,
              RenderThreadz({}));

  // The constructor reports the same refusal as the thread library's error.
  bool thrown = false;
  try {
    Thread thread("limit", "constructed", [] {});
  } catch (const std::system_error& e) {
    thrown = e.code() == std::errc::resource_unavailable_try_again &&
             std::string(e.what()) == "Could not start thread limit:constructed: " + refused;
  }
  LIMIT_CHECK(thrown, "");

  // A pool that cannot start all its workers stops those it started, is shut
  // down and says why.
  std::atomic<int> ran{0};
  {
    ThreadPool<int> pool("limit-pool", "worker", 64, 8, [&ran](int, const int&) { ++ran; });
    LIMIT_CHECK(!pool.start_status().ok(), "");
    LIMIT_CHECK(pool.start_status().GetErrorMsg().find("Could not start thread limit-pool:worker(") ==
                    0,
                pool.start_status().GetErrorMsg());
    LIMIT_CHECK(pool.start_status().GetErrorMsg().find(":64): " + refused) != std::string::npos,
                pool.start_status().GetErrorMsg());
    LIMIT_CHECK(pool.IsShutdown() && !pool.Offer(1), "");
  }
  LIMIT_CHECK(ran == 0, ran);

  // A cache with no thread to hand out fails the task, which never runs.
  ThreadCache cache("limit-cache", "task", 4, 1000);
  Status run = cache.Run([&ran] { ++ran; });
  LIMIT_CHECK(run.GetErrorMsg() == "Could not start thread limit-cache:task: " + refused,
              run.GetErrorMsg());
  LIMIT_CHECK(cache.num_threads() == 0 && ran == 0, cache.num_threads());

  // The executor makes every call, on the calling thread once none is left.
  std::vector<int> items(16, 0);
  std::vector<void*> args;
  for (int& item : items) args.push_back(&item);
  Status executed = ParallelExecutor::Exec(
      [](void* arg) {
        ++*static_cast<int*>(arg);
        return Status::OK;
      },
      args.data(), static_cast<int>(args.size()));
  LIMIT_CHECK(executed.ok(), executed.GetErrorMsg());
  for (int item : items) LIMIT_CHECK(item == 1, item);

  // Threads that end make room again (the kernel counts a joined thread a
  // little longer).
  release.Set(true);
  for (const std::unique_ptr<Thread>& thread : held) thread->Join();
  LIMIT_CHECK(WaitFor([&] {
                std::unique_ptr<Thread> thread;
                if (!Thread::Create("limit", "again", [] {}, &thread).ok()) return false;
                thread->Join();
                return cache.Run([&ran] { ++ran; }).ok();
              }),
              "");
  LIMIT_CHECK(WaitFor([&] { return ran == 1; }), ran);
  _exit(0);
}

TEST(ThreadLimitDeathTest, StartsTheSystemRefusesAreErrors) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(StartThreadsUnderALimit(), ::testing::ExitedWithCode(0), "");
}

// Distinct identities of threads that were alive at the same time, to use as
// registry keys in a private registry.
std::vector<std::thread::id> DistinctThreadIds(int n) {
  Promise<bool> release;
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i) threads.emplace_back([&release] { release.Get(); });
  std::vector<std::thread::id> ids;
  for (std::thread& t : threads) ids.push_back(t.get_id());
  release.Set(true);
  for (std::thread& t : threads) t.join();
  return ids;
}

// The page and bookkeeping on a registry of its own, with made-up entries.
// The kernel id -1 has no /proc entry, so those rows show zeros.
class ThreadMgrPageTest : public ::testing::Test {
 protected:
  ThreadMgrPageTest() : ids_(DistinctThreadIds(4)) {}

  std::string Page(const Webserver::ArgumentMap& args) { return RenderThreadz(args, &mgr_); }

  ThreadMgr mgr_;
  std::vector<std::thread::id> ids_;
};

TEST_F(ThreadMgrPageTest, SummaryListsCategoriesInByteOrderWithEncodedLinks) {
  mgr_.AddThread(ids_[0], "w-1", "b", -1);
  mgr_.AddThread(ids_[1], "w-2", "b", -1);
  mgr_.AddThread(ids_[2], "x-3", "A <cat>&", -1);
  EXPECT_EQ(
      "<h2>Thread Groups</h2>"
      "<a href='/threadz?group=all'><h3>All Threads</h3>"
      "<a href='/threadz?group=A%20%3Ccat%3E%26'><h3>A &lt;cat&gt;&amp; : 1</h3></a>"
      "<a href='/threadz?group=b'><h3>b : 2</h3></a>",
      Page({}));
}

TEST_F(ThreadMgrPageTest, OneGroupAndAllGroups) {
  mgr_.AddThread(ids_[0], "w-1", "b", -1);
  mgr_.AddThread(ids_[1], "<i>-2", "a", -1);
  const std::string header =
      "<table class='table table-hover table-border'>"
      "<tr><th>Thread name</th><th>Cumulative User CPU(s)</th>"
      "<th>Cumulative Kernel CPU(s)</th><th>Cumulative IO-wait(s)</th></tr>";
  const std::string row_a = "<tr><td>&lt;i&gt;-2</td><td>0</td><td>0</td><td>0</td></tr>";
  const std::string row_b = "<tr><td>w-1</td><td>0</td><td>0</td><td>0</td></tr>";
  EXPECT_EQ("<h2>Thread Group: b</h2>\n<h3>b : 1</h3>" + header + row_b + "</table>",
            Page({{"group", "b"}}));
  EXPECT_EQ("<h2>Thread Group: all</h2>\n<h3>All Threads : </h3>" + header + row_a + row_b
                + "</table>",
            Page({{"group", "all"}}));
}

TEST_F(ThreadMgrPageTest, UnknownGroupIsEscapedAndHasNoTable) {
  mgr_.AddThread(ids_[0], "w-1", "b", -1);
  EXPECT_EQ(
      "<h2>Thread Group: &lt;script&gt;x&lt;/script&gt;</h2>\n"
      "Thread group '&lt;script&gt;x&lt;/script&gt;' not found\n",
      Page({{"group", "<script>x</script>"}}));
}

TEST_F(ThreadMgrPageTest, EmptiedCategoryStaysWithNoRows) {
  mgr_.AddThread(ids_[0], "w-1", "gone", -1);
  mgr_.RemoveThread(ids_[0], "gone");
  EXPECT_THAT(Page({}), HasSubstr("<a href='/threadz?group=gone'><h3>gone : 0</h3></a>"));
  std::string group = Page({{"group", "gone"}});
  EXPECT_THAT(group, HasSubstr("<h3>gone : 0</h3><table"));
  EXPECT_THAT(group, Not(HasSubstr("<tr><td>")));
}

TEST_F(ThreadMgrPageTest, InstrumentationCountsThreadsRegisteredBeforeIt) {
  mgr_.AddThread(ids_[0], "early-1", "c", -1);
  mgr_.AddThread(ids_[1], "early-2", "c", -1);
  EXPECT_THAT(Page({}), Not(HasSubstr("<h4>")));

  Metrics metrics;
  Webserver webserver;
  ASSERT_TRUE(mgr_.StartInstrumentation(&metrics, &webserver).ok());
  EXPECT_THAT(Page({}), HasSubstr("<h4>2 thread(s) running<a href"));

  mgr_.AddThread(ids_[2], "late-3", "c", -1);
  EXPECT_THAT(Page({}), HasSubstr("<h4>3 thread(s) running"));
  mgr_.RemoveThread(ids_[0], "c");
  mgr_.RemoveThread(ids_[1], "c");
  mgr_.RemoveThread(ids_[2], "c");
  // Every registered thread has ended: none running, not minus two.
  EXPECT_THAT(Page({}), HasSubstr("<h4>0 thread(s) running"));
}

}  // namespace
}  // namespace orvex
