// Copyright (c) the Orvex developers.
//
// Thread tokens and the fragment's query-state check, the two things every
// scanner thread does on its hot path.
//
// BM_ThreadTokens: TryAcquireThreadToken + ReleaseThreadToken of an optional
// token on one shared pool by 1, 4 and 15 threads (the quota is never
// reached, so every attempt succeeds). Peers under the same contention on
// one word: BM_CasLoop, the same compare-exchange loops without the quota's
// reads, and BM_FetchAdd, one atomic add and one subtract.
//
// BM_CheckQueryState: RuntimeState::CheckQueryState with a query limit (the
// tracker chain's limit test and the status copied under its lock), by 1, 4
// and 15 threads of one fragment instance. Peer BM_LockedStatusCopy: an OK
// status copied under a plain mutex.
//
//   build/rel/benchmarks/thread-resource-mgr-benchmark

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include <benchmark/benchmark.h>

#include "runtime/exec-env.h"
#include "runtime/runtime-state.h"
#include "runtime/thread-resource-mgr.h"
#include "runtime/timestamp-parse-util.h"
#include "util/cpu-info.h"
#include "util/disk-info.h"
#include "util/mem-info.h"

namespace orvex {

namespace {

struct Fixture {
  Fixture() {
    CpuInfo::Init();
    DiskInfo::Init();
    MemInfo::Init();
    TimestampParser::Init();
    env = ExecEnv::CreateForTests();
    mgr.reset(new ThreadResourceMgr(1 << 20));
    pool = mgr->RegisterPool();
    TPlanFragmentInstanceCtx ctx;
    ctx.query_ctx.__set_now_string("2014-01-01 00:00:00");
    ctx.query_ctx.request.query_options.__set_disable_codegen(true);
    state.reset(new RuntimeState(ctx, "", env.get()));
    Status status = state->InitMemTrackers(ctx.query_ctx.query_id, nullptr, 1LL << 30);
    if (!status.ok()) abort();
  }
  std::unique_ptr<ExecEnv> env;
  std::unique_ptr<ThreadResourceMgr> mgr;
  ThreadResourceMgr::ResourcePool* pool;
  std::unique_ptr<RuntimeState> state;
};

// Made by main before any benchmark thread runs, and never destroyed. Not a
// static initialiser: the trackers need other files' statics.
Fixture* GetFixture() {
  static Fixture* fixture = new Fixture();
  return fixture;
}

alignas(64) std::atomic<int64_t> word{0};
constexpr int64_t kOptional = 1LL << 32;
constexpr int64_t kLimit = 1 << 20;

std::mutex status_lock;
Status shared_status;

}  // namespace

static void BM_ThreadTokens(benchmark::State& state) {
  ThreadResourceMgr::ResourcePool* pool = GetFixture()->pool;
  for (auto _ : state) {
    if (!pool->TryAcquireThreadToken()) abort();
    pool->ReleaseThreadToken(false);
  }
  state.SetItemsProcessed(state.iterations());
}

static void BM_CasLoop(benchmark::State& state) {
  for (auto _ : state) {
    int64_t current = word.load(std::memory_order_relaxed);
    while (true) {
      int64_t optional = (current >> 32) + 1;
      if (optional + static_cast<int32_t>(current & 0xFFFFFFFF) > kLimit) abort();
      if (word.compare_exchange_weak(current, current + kOptional, std::memory_order_acq_rel,
                                     std::memory_order_relaxed)) {
        break;
      }
    }
    current = word.load(std::memory_order_relaxed);
    while (!word.compare_exchange_weak(current, current - kOptional, std::memory_order_acq_rel,
                                       std::memory_order_relaxed)) {
    }
  }
  state.SetItemsProcessed(state.iterations());
}

static void BM_FetchAdd(benchmark::State& state) {
  for (auto _ : state) {
    word.fetch_add(kOptional, std::memory_order_acq_rel);
    word.fetch_sub(kOptional, std::memory_order_acq_rel);
  }
  state.SetItemsProcessed(state.iterations());
}

static void BM_CheckQueryState(benchmark::State& state) {
  RuntimeState* runtime_state = GetFixture()->state.get();
  for (auto _ : state) {
    Status status = runtime_state->CheckQueryState();
    benchmark::DoNotOptimize(status);
  }
  state.SetItemsProcessed(state.iterations());
}

static void BM_LockedStatusCopy(benchmark::State& state) {
  for (auto _ : state) {
    std::unique_lock<std::mutex> l(status_lock);
    Status status = shared_status;
    l.unlock();
    benchmark::DoNotOptimize(status);
  }
  state.SetItemsProcessed(state.iterations());
}

}  // namespace orvex

int main(int argc, char** argv) {
  orvex::GetFixture();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}

namespace orvex {

BENCHMARK(BM_ThreadTokens)->Threads(1)->Threads(4)->Threads(15)->UseRealTime();
BENCHMARK(BM_CasLoop)->Threads(1)->Threads(4)->Threads(15)->UseRealTime();
BENCHMARK(BM_FetchAdd)->Threads(1)->Threads(4)->Threads(15)->UseRealTime();
BENCHMARK(BM_CheckQueryState)->Threads(1)->Threads(4)->Threads(15)->UseRealTime();
BENCHMARK(BM_LockedStatusCopy)->Threads(1)->Threads(4)->Threads(15)->UseRealTime();

}  // namespace orvex
