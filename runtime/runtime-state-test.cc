// Copyright (c) the Orvex developers.

#include "runtime/runtime-state.h"

#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "codegen/llvm-codegen.h"
#include "runtime/timestamp-parse-util.h"
#include "util/path-builder.h"
#include "util/bitmap.h"
#include "util/cpu-info.h"
#include "util/debug-util.h"
#include "util/disk-info.h"
#include "util/mem-info.h"
#include "util/test-util.h"

namespace orvex {
namespace {

// Checks RuntimeState through its public calls: option defaults, the parsed "now", error logging,
// query status, memory trackers, bitmap filters and code generation. Each test starts from the
// context FragmentCtx returns, changes the fields it cares about and builds a state against the
// ExecEnv that SetUp makes anew. States built from a whole fragment context are compared with the
// reduced ones built from a query context alone, as constant folding uses. A state holds a plain
// pointer to the environment, so the fixture owns that and the states, being locals of the tests,
// die first. Several tests run threads against one state to check that reports and filters stay
// whole.
class RuntimeStateTest : public testing::Test {
 protected:
  // Runs once per test suite, not once per process: the RuntimeStateDeathTest alias below is a
  // suite of its own, so when both suites run in one process each of these initialisers is called
  // twice and has to tolerate it.
  static void SetUpTestSuite() {
    CpuInfo::Init();
    DiskInfo::Init();
    MemInfo::Init();
    TimestampParser::Init();
    InitThreadingOnce();
    LlvmCodeGen::InitializeLlvm();
  }

  void SetUp() override { env_ = ExecEnv::CreateForTests(); }

  // A fragment instance of query 1:2, instance 0xabc:0x10, code generation
  // off unless a test turns it on.
  static TPlanFragmentInstanceCtx FragmentCtx() {
    // Returned by value, so a test can change its copy without affecting another test. The ids
    // matter to the expectations below: they are printed in hexadecimal, which makes this instance
    // "Fragment abc:10".
    TPlanFragmentInstanceCtx ctx;
    ctx.query_ctx.query_id.__set_hi(1);
    ctx.query_ctx.query_id.__set_lo(2);
    ctx.query_ctx.__set_now_string("2014-03-04 05:06:07");
    ctx.query_ctx.session.__set_connected_user("alice");
    ctx.query_ctx.request.query_options.__set_disable_codegen(true);
    ctx.fragment_instance_id.__set_hi(0xabc);
    ctx.fragment_instance_id.__set_lo(0x10);
    return ctx;
  }

  std::unique_ptr<RuntimeState> MakeState(const TPlanFragmentInstanceCtx& ctx) {
    std::unique_ptr<RuntimeState> state(new RuntimeState(ctx, "", env_.get()));
    // A failed initialisation is recorded but the state is still returned. A test that expects
    // initialisation to fail must construct the state itself, as CodegenWhenEnabled does.
    EXPECT_TRUE(state->init_status().ok()) << state->init_status().GetErrorMsg();
    return state;
  }

  std::unique_ptr<RuntimeState> MakeStateWithMaxErrors(int max_errors) {
    TPlanFragmentInstanceCtx ctx = FragmentCtx();
    ctx.query_ctx.request.query_options.__set_max_errors(max_errors);
    return MakeState(ctx);
  }

  std::unique_ptr<ExecEnv> env_;
};

// Zero and negative options stand for "use the default": {-5, -1} gives 100 errors and 1024 rows.
// Any positive value is kept, down to 1, which is the boundary the third case pins.
TEST_F(RuntimeStateTest, ConstructionAndOptionDefaults) {
  struct Case {
    int max_errors;
    int batch_size;
    int expected_max_errors;
    int expected_batch_size;
  } cases[] = {
      {0, 0, 100, 1024},
      {-5, -1, 100, 1024},
      {1, 1, 1, 1},
      {7, 512, 7, 512},
  };
  for (const Case& c : cases) {
    TPlanFragmentInstanceCtx ctx = FragmentCtx();
    ctx.query_ctx.request.query_options.__set_max_errors(c.max_errors);
    ctx.query_ctx.request.query_options.__set_batch_size(c.batch_size);
    std::unique_ptr<RuntimeState> state = MakeState(ctx);
    EXPECT_EQ(c.expected_max_errors, state->query_options().max_errors);
    EXPECT_EQ(c.expected_batch_size, state->batch_size());
    // The fragment executor gives the pool back, not the state.
    env_->thread_mgr()->UnregisterPool(state->resource_pool());
  }

  std::unique_ptr<RuntimeState> state = MakeState(FragmentCtx());
  EXPECT_EQ("Fragment abc:10", state->runtime_profile()->name());
  // The hash seed follows the fragment's root id. It reads -1 until set_fragment_root_id is
  // called, and 5 after the call with 5 further down.
  EXPECT_EQ(-1, state->fragment_hash_seed());
  EXPECT_FALSE(state->codegen_enabled());
  EXPECT_EQ(nullptr, state->codegen());
  EXPECT_EQ(env_->disk_io_mgr(), state->io_mgr());
  // The thread-token pool comes from the environment's manager.
  ASSERT_NE(nullptr, state->resource_pool());
  EXPECT_EQ(env_->thread_mgr()->system_threads_quota(), state->resource_pool()->quota());
  for (const char* name : {"TotalCpuTime", "TotalStorageWaitTime", "TotalNetworkSendTime",
                           "TotalNetworkReceiveTime"}) {
    // Looked up by name because that is how a profile's reader finds them; a renamed counter would
    // come back null here. The check on total_cpu_timer() below compares pointers, so accessor and
    // name must lead to the same counter object.
    RuntimeProfile::Counter* counter = state->runtime_profile()->GetCounter(name);
    ASSERT_NE(nullptr, counter) << name;
    EXPECT_EQ(TCounterType::TIME_NS, counter->type());
  }
  EXPECT_EQ(state->total_cpu_timer(), state->runtime_profile()->GetCounter("TotalCpuTime"));
  // 19 is the length of the text: ten characters of date, one space, eight of time.
  TimestampValue expected_now("2014-03-04 05:06:07", 19);
  EXPECT_EQ(expected_now, *state->now());
  state->set_fragment_root_id(5);
  EXPECT_EQ(5, state->fragment_hash_seed());
  env_->thread_mgr()->UnregisterPool(state->resource_pool());
}

// Each state's "now" is its own context's text, whatever the states made
// before it on the same thread or on another carried.
TEST_F(RuntimeStateTest, NowOfEachContext) {
  // The order matters. Equal texts appear both next to each other and apart, neighbours differ by
  // a single second or only by a fraction, and a text that does not parse sits between valid ones.
  // A value carried over from the previous state would therefore show up as a mismatch.
  const std::vector<std::string> texts = {
      "2014-03-04 05:06:07",   "2014-03-04 05:06:07.123456789", "2014-03-04",
      "2014-03-04 05:06:07",   "not a time",                    "",
      "1400-01-01 00:00:00",   "2014-03-04 05:06:07",           "2014-03-04 05:06:08",
      "2014-03-04 05:06:08",   "9999-12-31 23:59:59.999999999", "2014-03-04 05:06:07",
  };
  auto check_all = [&]() {
    for (const std::string& text : texts) {
      TimestampValue expected(text.c_str(), static_cast<int>(text.size()));
      TPlanFragmentInstanceCtx ctx = FragmentCtx();
      ctx.query_ctx.__set_now_string(text);
      std::unique_ptr<RuntimeState> state = MakeState(ctx);
      // A text that does not parse is compared by its flag and its debug string only; the equality
      // check below is kept for real date-times.
      EXPECT_EQ(expected.NotADateTime(), state->now()->NotADateTime()) << text;
      EXPECT_EQ(expected.DebugString(), state->now()->DebugString()) << text;
      if (!expected.NotADateTime()) {
        EXPECT_EQ(expected, *state->now()) << text;
      }
      env_->thread_mgr()->UnregisterPool(state->resource_pool());
      // The reduced state must parse the same text to the same value. It has no thread-token pool,
      // so there is nothing to unregister for it.
      RuntimeState reduced(ctx.query_ctx);
      EXPECT_EQ(expected.DebugString(), reduced.now()->DebugString()) << text;
    }
  };
  check_all();
  std::thread other(check_all);
  // Joined before the third round, so the rounds follow one another and env_ is never used by two
  // of them at once. The third round shows that work done on the other thread leaves this one's
  // results alone.
  other.join();
  check_all();
}

// LogError returns whether the message was stored. With a bound of 2 the third message is refused
// and appears nowhere, and ErrorLog joins the two kept ones with a newline between them and none
// at the end.
TEST_F(RuntimeStateTest, ErrorLogBound) {
  std::unique_ptr<RuntimeState> state = MakeStateWithMaxErrors(2);
  EXPECT_TRUE(state->ErrorLogIsEmpty());
  EXPECT_TRUE(state->LogHasSpace());
  EXPECT_TRUE(state->LogError("first"));
  EXPECT_TRUE(state->LogHasSpace());
  EXPECT_TRUE(state->LogError("second"));
  EXPECT_FALSE(state->LogHasSpace());
  EXPECT_FALSE(state->LogError("third"));
  EXPECT_EQ("first\nsecond", state->ErrorLog());
  EXPECT_EQ(2u, state->error_log().size());
  EXPECT_FALSE(state->ErrorLogIsEmpty());
}

// GetUnreportedErrors replaces the caller's list when there is something new and leaves it
// untouched otherwise. After "a" and "b" have been handed out, logging "c" yields just {"c"},
// while the state's own log still keeps all three.
TEST_F(RuntimeStateTest, UnreportedErrorsTravelOnce) {
  std::unique_ptr<RuntimeState> state = MakeStateWithMaxErrors(10);
  std::vector<std::string> errors{"left alone"};
  state->GetUnreportedErrors(&errors);
  EXPECT_EQ(std::vector<std::string>{"left alone"}, errors);
  ASSERT_TRUE(state->LogError("a"));
  ASSERT_TRUE(state->LogError("b"));
  state->GetUnreportedErrors(&errors);
  EXPECT_EQ((std::vector<std::string>{"a", "b"}), errors);
  // Nothing new: the caller's list stays as it was.
  errors = {"kept"};
  state->GetUnreportedErrors(&errors);
  EXPECT_EQ(std::vector<std::string>{"kept"}, errors);
  ASSERT_TRUE(state->LogError("c"));
  state->GetUnreportedErrors(&errors);
  EXPECT_EQ(std::vector<std::string>{"c"}, errors);
}

// Cancellation and running out of memory are not logged through this overload. The fourth case
// carries its own message and is still skipped, so the status code decides, not the text.
TEST_F(RuntimeStateTest, LogErrorOfStatus) {
  struct Case {
    Status status;
    bool logged;
  } cases[] = {
      {Status::OK, false},
      {Status::CANCELLED, false},
      {Status::MEM_LIMIT_EXCEEDED, false},
      {Status(StatusCode::MEM_LIMIT_EXCEEDED, "over", true), false},
      {Status("bad value", true), true},
      {Status(StatusCode::RUNTIME_ERROR, "runtime", true), true},
  };
  for (const Case& c : cases) {
    // A new state for each case, so that an entry logged by one cannot satisfy or spoil the next.
    std::unique_ptr<RuntimeState> state = MakeStateWithMaxErrors(10);
    state->LogError(c.status);
    EXPECT_EQ(c.logged ? c.status.GetErrorMsg() : "", state->ErrorLog());
  }
}

TEST_F(RuntimeStateTest, FileErrors) {
  std::unique_ptr<RuntimeState> state = MakeState(FragmentCtx());
  EXPECT_EQ("", state->FileErrors());
  state->ReportFileErrors("x.txt", 3);
  EXPECT_EQ("3 errors in x.txt\n", state->FileErrors());
  state->ReportFileErrors("y.txt", 1);
  // One line per file, each ended by a newline, with no singular form for a count of 1. The two
  // names are in the same order by report and by alphabet, so the expected text holds for either
  // ordering.
  EXPECT_EQ("3 errors in x.txt\n1 errors in y.txt\n", state->FileErrors());
}

// Eight threads run out of memory at once: one report, and every caller
// sees MEM_LIMIT_EXCEEDED.
TEST_F(RuntimeStateTest, ConcurrentMemLimitExceededReportsOnce) {
  // The bound is far above the eight callers: with a small one, duplicate reports would be dropped
  // by the log and the count of 1 below would prove nothing.
  std::unique_ptr<RuntimeState> state = MakeStateWithMaxErrors(100);
  ASSERT_TRUE(state->InitMemTrackers(state->query_id(), nullptr, -1).ok());
  std::atomic<int> not_mem_limit{0};
  RunOnThreads(8, [&](int i) {
    // Each thread asks for a different size, from 100 to 107, and whichever comes first writes the
    // report. That is why the checks below match the text before and after the size, but not the
    // size itself.
    Status status = state->SetMemLimitExceeded(state->instance_mem_tracker(), 100 + i);
    if (!status.IsMemLimitExceeded()) not_mem_limit.fetch_add(1);
  });
  EXPECT_EQ(0, not_mem_limit.load());
  ASSERT_EQ(1u, state->error_log().size());
  const std::string& report = state->error_log()[0];
  EXPECT_EQ(0u, report.find("Memory Limit Exceeded\n  Fragment abc:10 could not allocate "))
      << report;
  EXPECT_NE(std::string::npos, report.find(" without exceeding limit.\n")) << report;
  EXPECT_TRUE(state->CheckQueryState().IsMemLimitExceeded());
  // A later call reports nothing more.
  EXPECT_TRUE(state->SetMemLimitExceeded().IsMemLimitExceeded());
  EXPECT_EQ(1u, state->error_log().size());
}

TEST_F(RuntimeStateTest, QueryStatusFirstErrorWins) {
  TPlanFragmentInstanceCtx ctx = FragmentCtx();
  TTableName table;
  table.__set_db_name("db");
  table.__set_table_name("t");
  // Both states below are built from this context. The first logs no warning about the table,
  // because its stored error keeps the out-of-memory report from being written at all.
  ctx.query_ctx.__set_tables_missing_stats({table});
  std::unique_ptr<RuntimeState> state = MakeState(ctx);
  ASSERT_TRUE(state->InitMemTrackers(state->query_id(), nullptr, -1).ok());
  EXPECT_TRUE(state->CheckQueryState().ok());
  state->set_query_status("UDF ERROR: boom");
  state->set_query_status("second");
  Status status = state->CheckQueryState();
  // An error given as plain text is stored under INTERNAL_ERROR, and the later "second" does not
  // replace it.
  EXPECT_EQ(StatusCode::INTERNAL_ERROR, status.code());
  EXPECT_EQ("UDF ERROR: boom", status.GetErrorMsg());
  // The stored error wins over running out of memory, and nothing is logged.
  EXPECT_EQ("UDF ERROR: boom", state->SetMemLimitExceeded().GetErrorMsg());
  EXPECT_TRUE(state->ErrorLogIsEmpty());

  // Without an earlier error: the report, then the missing-statistics warning.
  std::unique_ptr<RuntimeState> other = MakeState(ctx);
  ASSERT_TRUE(other->InitMemTrackers(other->query_id(), nullptr, -1).ok());
  EXPECT_TRUE(other->SetMemLimitExceeded().IsMemLimitExceeded());
  // Fatal on a wrong count, since the next check reads entry 1.
  ASSERT_EQ(2u, other->error_log().size());
  EXPECT_EQ(
      "WARNING: The following tables are missing relevant table and/or column "
      "statistics.\ndb.t",
      other->error_log()[1]);
}

TEST_F(RuntimeStateTest, CheckQueryStateWithQueryTrackerOverLimit) {
  std::unique_ptr<RuntimeState> state = MakeStateWithMaxErrors(10);
  TUniqueId query_id;
  // The trackers are made for the id passed to InitMemTrackers, which need not be the context's
  // own 1:2.
  query_id.__set_hi(77);
  ASSERT_TRUE(state->InitMemTrackers(query_id, nullptr, 1000).ok());
  ASSERT_EQ(1000, state->query_mem_tracker()->limit());
  ASSERT_NE(nullptr, state->udf_pool());
  EXPECT_TRUE(state->CheckQueryState().ok());
  // Consumption on the instance tracker is charged to its parent as well, so 2000 bytes put the
  // query tracker over its limit of 1000. No one calls SetMemLimitExceeded here: CheckQueryState
  // has to notice the overrun by itself.
  state->instance_mem_tracker()->Consume(2000);
  Status status = state->CheckQueryState();
  EXPECT_TRUE(status.IsMemLimitExceeded());
  ASSERT_EQ(1u, state->error_log().size());
  EXPECT_EQ("Memory Limit Exceeded\n" + state->query_mem_tracker()->LogUsage(),
            state->error_log()[0]);
  // No particular allocation failed, so the report has no line naming a requester and a size,
  // unlike the one in ConcurrentMemLimitExceededReportsOnce.
  EXPECT_EQ(std::string::npos, state->error_log()[0].find("could not allocate"));
  // Must come after the comparison with LogUsage above, which is evaluated afresh and has to
  // describe the same consumption as the logged report.
  state->instance_mem_tracker()->Release(2000);
  // Once set, the status stays.
  EXPECT_TRUE(state->CheckQueryState().IsMemLimitExceeded());
}

TEST_F(RuntimeStateTest, MemTrackerChain) {
  std::unique_ptr<RuntimeState> state = MakeState(FragmentCtx());
  std::string pool = "root.etl";
  ASSERT_TRUE(state->InitMemTrackers(state->query_id(), &pool, -1).ok());
  MemTracker* query = state->query_mem_tracker();
  EXPECT_EQ("Query Limit", query->label());
  EXPECT_EQ("RequestPool=root.etl", query->parent()->label());
  EXPECT_EQ(env_->process_mem_tracker(), query->parent()->parent());
  // From the bottom up the chain is instance, query, request pool, process. The pool level comes
  // from the name passed to InitMemTrackers.
  EXPECT_EQ(query, state->instance_mem_tracker()->parent());
  EXPECT_EQ("Fragment abc:10", state->instance_mem_tracker()->label());
  // UDF allocations are charged up the chain to the process.
  uint8_t* p = state->udf_pool()->TryAllocate(64);
  ASSERT_NE(nullptr, p);
  // Only checked to be above zero: a pool may take more from its tracker than the 64 bytes asked
  // for.
  EXPECT_GT(state->instance_mem_tracker()->consumption(), 0);
  EXPECT_GT(env_->process_mem_tracker()->consumption(), 0);
  // A second instance of the same query shares the query tracker.
  TPlanFragmentInstanceCtx ctx = FragmentCtx();
  ctx.fragment_instance_id.__set_lo(0x11);
  std::unique_ptr<RuntimeState> second = MakeState(ctx);
  ASSERT_TRUE(second->InitMemTrackers(second->query_id(), &pool, -1).ok());
  EXPECT_EQ(query, second->query_mem_tracker());
  // Destruction gives the UDF memory back.
  state.reset();
  // Both states have to be gone before the process tracker is expected to read zero. The query
  // tracker pointer is not used past this point.
  second.reset();
  EXPECT_EQ(0, env_->process_mem_tracker()->consumption());
}

TEST_F(RuntimeStateTest, BitmapFiltersAnd) {
  std::unique_ptr<RuntimeState> state = MakeState(FragmentCtx());
  const int size = state->slot_filter_bitmap_size();
  EXPECT_EQ(32213, size);
  EXPECT_EQ(nullptr, state->GetBitmapFilter(1));
  // Adding null is accepted and changes nothing: the id still has no filter afterwards.
  state->AddBitmapFilter(1, nullptr);
  EXPECT_EQ(nullptr, state->GetBitmapFilter(1));

  Bitmap first(size);
  // 32212 is the last valid bit, size - 1, so the comparison below also covers the end of the
  // bitmap.
  for (int i : {3, 64, 100, 32212}) first.Set<false>(i, true);
  state->AddBitmapFilter(1, &first);
  const Bitmap* filter = state->GetBitmapFilter(1);
  ASSERT_NE(nullptr, filter);
  for (int i = 0; i < size; ++i) ASSERT_EQ(first.Get<false>(i), filter->Get<false>(i)) << i;

  Bitmap second(size);
  // Anded with the first set {3, 64, 100, 32212}, this drops 3 and 100, which are missing here,
  // and 5, which is missing there. Bits 64 and 32212 remain.
  for (int i : {64, 32212, 5}) second.Set<false>(i, true);
  state->AddBitmapFilter(1, &second);
  const Bitmap* anded = state->GetBitmapFilter(1);
  for (int i = 0; i < size; ++i) {
    ASSERT_EQ(i == 64 || i == 32212, anded->Get<false>(i)) << i;
  }
  // A filter handed out earlier does not change under its reader.
  EXPECT_TRUE(filter->Get<false>(3));
  EXPECT_EQ(nullptr, state->GetBitmapFilter(2));
}

// Scanner threads read the filters while a join build adds to them: every
// filter a reader sees is a complete AND of some prefix of the added
// bitmaps, and the run is free of data races.
TEST_F(RuntimeStateTest, BitmapFiltersReadWhileAdded) {
  std::unique_ptr<RuntimeState> state = MakeState(FragmentCtx());
  const int size = state->slot_filter_bitmap_size();
  const int kAdds = 64;
  // Bitmap k clears bit k and keeps every other bit: after k adds exactly
  // bits 0..k-1 are clear.
  std::vector<std::unique_ptr<Bitmap>> bitmaps;
  for (int k = 0; k < kAdds; ++k) {
    bitmaps.emplace_back(new Bitmap(size));
    bitmaps.back()->SetAllBits(true);
    bitmaps.back()->Set<false>(k, false);
  }
  std::atomic<bool> done{false};
  // Readers count bad observations rather than assert, and the total is checked once after they
  // have been joined.
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&] {
      while (!done.load()) {
        const Bitmap* filter = state->GetBitmapFilter(7);
        // Readers start before the first add, so having no filter yet is a normal result and not
        // an error.
        if (filter == nullptr) continue;
        int cleared = 0;
        while (cleared < kAdds && !filter->Get<false>(cleared)) ++cleared;
        // The clear bits must form one run from bit 0. After three adds bits 0 to 2 are clear,
        // cleared is 3 and bits 3 to 63 must be set. If bit 1 were clear while bit 0 was set,
        // cleared would be 0 and bit 1 would be counted as torn.
        for (int i = cleared; i < kAdds; ++i) {
          if (!filter->Get<false>(i)) torn.fetch_add(1);
        }
        // No bitmap clears the last bit, so finding it clear would mean the filter was seen before
        // its tail was filled in.
        if (!filter->Get<false>(size - 1)) torn.fetch_add(1);
      }
    });
  }
  // This thread is the only writer. The bitmaps stay alive until the test ends, well past the last
  // reader.
  for (int k = 0; k < kAdds; ++k) state->AddBitmapFilter(7, bitmaps[k].get());
  done.store(true);
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(0, torn.load());
  const Bitmap* last = state->GetBitmapFilter(7);
  for (int i = 0; i < kAdds; ++i) EXPECT_FALSE(last->Get<false>(i));
  EXPECT_TRUE(last->Get<false>(kAdds));
}

TEST_F(RuntimeStateTest, EffectiveUser) {
  struct Case {
    const char* connected;
    const char* delegated;  // null: not set
    const char* expected;
  } cases[] = {
      {"alice", nullptr, "alice"},
      {"alice", "", "alice"},  // set but empty
      {"alice", "bob", "bob"},
      {"", "bob", "bob"},
  };
  for (const Case& c : cases) {
    TPlanFragmentInstanceCtx ctx = FragmentCtx();
    ctx.query_ctx.session.__set_connected_user(c.connected);
    // Calling the generated setter marks the optional field as present even for an empty value, so
    // the unset case has to skip the call altogether.
    if (c.delegated != nullptr) ctx.query_ctx.session.__set_delegated_user(c.delegated);
    std::unique_ptr<RuntimeState> state = MakeState(ctx);
    EXPECT_EQ(c.expected, state->effective_user());
    // Delegation changes the effective user only; the connected user is still reported as it was
    // sent.
    EXPECT_EQ(c.connected, state->connected_user());
  }
}

TEST_F(RuntimeStateTest, ReducedStateForConstantFolding) {
  TQueryCtx query_ctx = FragmentCtx().query_ctx;
  // The reduced state does not take this over: its batch size is 1024 whatever the query asks for.
  // Enabling code generation below likewise creates no generator up front.
  query_ctx.request.query_options.__set_batch_size(5);
  query_ctx.request.query_options.__set_max_errors(0);
  query_ctx.request.query_options.__set_disable_codegen(false);
  RuntimeState state(query_ctx);
  EXPECT_EQ(1024, state.batch_size());
  EXPECT_EQ("<unnamed>", state.runtime_profile()->name());
  EXPECT_EQ(nullptr, state.codegen());
  EXPECT_EQ(nullptr, state.resource_pool());
  EXPECT_EQ(nullptr, state.total_cpu_timer());
  // The environment was not passed in; the state finds the one the fixture created.
  EXPECT_EQ(env_.get(), state.exec_env());
  // A bound of 0 would drop every conversion error of constant folding.
  EXPECT_EQ(100, state.query_options().max_errors);
  EXPECT_TRUE(state.LogError("conversion"));
  EXPECT_EQ("conversion", state.ErrorLog());
  ASSERT_TRUE(state.InitMemTrackers(TUniqueId(), nullptr, -1).ok());
  EXPECT_TRUE(state.CheckQueryState().ok());
}

// Whether ORVEX_HOME holds this build's IR module: the test program runs
// once with it and once with a root that has none.
bool HaveIrModule() {
  std::string path;
  PathBuilder::GetFullPath("llvm-ir", &path);
  // Tests that the file can be read, not just that it exists, since loading the module needs to
  // open it.
  return access(path.c_str(), R_OK) == 0;
}

TEST_F(RuntimeStateTest, CodegenWhenEnabled) {
  TPlanFragmentInstanceCtx ctx = FragmentCtx();
  ctx.query_ctx.request.query_options.__set_disable_codegen(false);
  // Built directly and not through MakeState, which would record a failure when the module is
  // absent, a result this test accepts.
  RuntimeState state(ctx, "", env_.get());
  if (!HaveIrModule()) {
    // The instance cannot run: the error says which file is missing, and
    // nothing after the code generator was set up.
    ASSERT_FALSE(state.init_status().ok());
    EXPECT_EQ(0u, state.init_status().GetErrorMsg().find("Could not load module "))
        << state.init_status().GetErrorMsg();
    EXPECT_EQ(nullptr, state.codegen());
    // Without a pool there is nothing to unregister, so the early return below leaves nothing
    // behind in the thread manager.
    EXPECT_EQ(nullptr, state.resource_pool());
    return;
  }
  ASSERT_TRUE(state.init_status().ok()) << state.init_status().GetErrorMsg();
  ASSERT_NE(nullptr, state.codegen());
  // Its profile is the last child of the instance's, and loading took time.
  std::vector<RuntimeProfile*> children;
  state.runtime_profile()->GetChildren(&children);
  ASSERT_FALSE(children.empty());
  RuntimeProfile* codegen_profile = children.back();
  EXPECT_EQ("CodeGen", codegen_profile->name());
  EXPECT_EQ(state.codegen()->runtime_profile(), codegen_profile);
  RuntimeProfile::Counter* load_time = codegen_profile->GetCounter("LoadTime");
  ASSERT_NE(nullptr, load_time);
  EXPECT_GT(load_time->value(), 0);
  // A second request keeps the code generator it has.
  LlvmCodeGen* codegen = state.codegen();
  // Succeeds without building anything: the pointer comparison that follows would fail if the
  // generator had been replaced, and code holding the old one would be left dangling.
  EXPECT_TRUE(state.CreateCodegen().ok());
  EXPECT_EQ(codegen, state.codegen());
  env_->thread_mgr()->UnregisterPool(state.resource_pool());
}

// Constant folding has no code generator until a function asks for one.
TEST_F(RuntimeStateTest, CodegenOnDemandInReducedState) {
  RuntimeState state(FragmentCtx().query_ctx);
  EXPECT_EQ(nullptr, state.codegen());
  Status status = state.CreateCodegen();
  // The outcome and the pointer must agree: with the module both succeed, without it the call
  // fails and the state still has no generator.
  EXPECT_EQ(HaveIrModule(), status.ok()) << status.GetErrorMsg();
  EXPECT_EQ(HaveIrModule(), state.codegen() != nullptr);
}

// The same fixture under a second name. GoogleTest runs suites whose names end in DeathTest before
// the others, while the process has as few threads as possible.
typedef RuntimeStateTest RuntimeStateDeathTest;

TEST_F(RuntimeStateDeathTest, RootIdSetOnce) {
  // The threadsafe style starts the test program again for the child instead of continuing from a
  // bare fork, which is unreliable once other threads exist.
  testing::FLAGS_gtest_death_test_style = "threadsafe";
  std::unique_ptr<RuntimeState> state = MakeState(FragmentCtx());
  state->set_fragment_root_id(1);
  // The second call runs in the child process only, so the parent's state keeps root id 1. The
  // expected text is matched as a regular expression against what the child writes to stderr.
  EXPECT_DEATH(state->set_fragment_root_id(2), "Should not set this twice.");
}

}  // namespace
}  // namespace orvex
