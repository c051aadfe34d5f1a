// Copyright (c) the Orvex developers.
//
// The UDF runtime against its peers, each pair in one run (paired-run.h):
//   - FunctionContext::Allocate and Free of 16 to 256 bytes over malloc and
//     free (tcmalloc in this program);
//   - LibCache::GetSoFunctionPtr with the caller's entry, from 15 threads,
//     over dlsym on the same handle;
//   - AnyValUtil::Hash of a 16-, 64- and 1024-byte string over a loop of the
//     8-byte CRC32 instruction on the same bytes.

#include <dlfcn.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "benchmarks/crc-loop.h"
#include "benchmarks/paired-run.h"
#include "exprs/anyval-util.h"
#include "platform/hdfs/hdfs.h"
#include "runtime/hdfs-fs-cache.h"
#include "runtime/lib-cache.h"
#include "runtime/mem-pool.h"
#include "runtime/mem-tracker.h"
#include "udf/udf-internal.h"
#include "util/cpu-info.h"
#include "util/symbols-util.h"

using namespace orvex;
using namespace orvex_udf;

namespace {

// All 256 buffers of a batch are live at once and are freed in the order they were made, so a
// block freed in a batch cannot serve a later allocation of that batch on either side.
void BM_ContextAllocateOverMalloc(benchmark::State& state) {
  const int size = static_cast<int>(state.range(0));
  constexpr int kBatch = 256;
  MemTracker tracker;
  MemPool pool(&tracker);
  std::unique_ptr<FunctionContext> ctx(FunctionContextImpl::CreateContext(nullptr, &pool, {}));
  std::vector<uint8_t*> buffers(kBatch);
  std::vector<void*> mallocs(kBatch);
  RunPaired(state, "context_over_malloc", kBatch,
            [&] {
              for (int i = 0; i < kBatch; ++i) buffers[i] = ctx->Allocate(size);
              // The pointer array escapes here, which keeps the compiler from dropping allocations
              // whose memory is never used. The peer does the same, because compilers may remove a
              // matched malloc and free.
              benchmark::DoNotOptimize(buffers.data());
              for (int i = 0; i < kBatch; ++i) ctx->Free(buffers[i]);
            },
            [&] {
              for (int i = 0; i < kBatch; ++i) mallocs[i] = malloc(size);
              benchmark::DoNotOptimize(mallocs.data());
              for (int i = 0; i < kBatch; ++i) free(mallocs[i]);
            });
  // The context was created over the pool, so it is closed and destroyed while the pool still
  // holds its memory. Only then is the pool emptied, ahead of the tracker it was built on.
  ctx->impl()->Close();
  ctx.reset();
  pool.FreeAll();
}
BENCHMARK(BM_ContextAllocateOverMalloc)->Arg(16)->Arg(64)->Arg(256);

// The fixture library in a fake HDFS, cached once for the program.
struct CachedLibrary {
  std::string hdfs_path = "/bench/udfs.so";
  std::string symbol;
  LibCache::LibCacheEntry* entry = nullptr;
  void* handle = nullptr;

  // The library is copied and the root put in the environment before the caches start and the
  // first lookup needs the path. That lookup fills both the symbol's address and the entry the
  // benchmark threads start from.
  CachedLibrary() {
    // The process id keeps concurrent runs in separate directories. A directory left by an earlier
    // process with the same id is reused, hence the overwriting copy.
    std::string root = std::filesystem::temp_directory_path() /
                       ("orvex-udf-benchmark." + std::to_string(getpid()));
    std::filesystem::create_directories(root + "/bench");
    std::filesystem::copy_file(std::string(UDF_FIXTURE_DIR) + "/test-udfs-gcc.so",
                               root + hdfs_path,
                               std::filesystem::copy_options::overwrite_existing);
    setenv(ORVEX_HDFS_ROOT_ENV, root.c_str(), 1);
    CHECK(LibCache::Init().ok());
    HdfsFsCache::Init();
    symbol = SymbolsUtil::MangleUserFunction("test_udf::Identity", {ColumnType(TYPE_INT)});
    void* fn;
    Status status = LibCache::instance()->GetSoFunctionPtr(hdfs_path, symbol, &fn, &entry);
    CHECK(status.ok()) << status.GetErrorMsg();
    std::string local;
    CHECK(LibCache::instance()->GetLocalLibPath(hdfs_path, LibCache::TYPE_SO, &local).ok());
    handle = dlopen(local.c_str(), RTLD_NOW);
    CHECK(handle != nullptr) << dlerror();
  }
};

// The function-local static is built by the first thread to arrive while the others wait, so the
// set-up runs once. It is never deleted, so the entry and the handle stay usable for every thread.
CachedLibrary* Library() {
  static CachedLibrary* library = new CachedLibrary();
  return library;
}

void BM_GetSoFunctionPtrOverDlsym(benchmark::State& state) {
  CachedLibrary* lib = Library();
  LibCache* cache = LibCache::instance();
  constexpr int kBatch = 1000;
  RunPaired(state, "cache_over_dlsym", kBatch,
            [&] {
              // The lookup takes the entry by address, so each thread passes its own copy of the
              // pointer instead of sharing the field.
              LibCache::LibCacheEntry* entry = lib->entry;
              for (int i = 0; i < kBatch; ++i) {
                void* fn;
                cache->GetSoFunctionPtr(lib->hdfs_path, lib->symbol, &fn, &entry).IgnoreError();
                benchmark::DoNotOptimize(fn);
              }
            },
            [&] {
              for (int i = 0; i < kBatch; ++i) {
                void* fn = dlsym(lib->handle, lib->symbol.c_str());
                benchmark::DoNotOptimize(fn);
              }
            });
}
// Wall-clock time also counts the time threads spend blocked on a lock, which CPU time would miss.
BENCHMARK(BM_GetSoFunctionPtrOverDlsym)->Threads(15)->UseRealTime();

void BM_AnyValHashOverCrcLoop(benchmark::State& state) {
  CpuInfo::Init();
  // Without this test, the CRC32 instruction would stop the program with an illegal instruction on
  // a processor that lacks it.
  if (!CpuInfo::IsSupported(CpuInfo::SSE4_2)) {
    state.SkipWithError("no SSE4.2");
    return;
  }
  const int len = static_cast<int>(state.range(0));
  std::mt19937 rng(7);
  std::vector<uint8_t> bytes(len);
  for (uint8_t& b : bytes) b = static_cast<uint8_t>(rng());
  StringVal value(bytes.data(), len);
  FunctionContext::TypeDesc desc{FunctionContext::TYPE_STRING, 0, 0};
  // Each side hashes 64 KiB per batch whatever the length: 4096 calls at 16 bytes, 1024 at 64 and
  // 64 at 1024. The lower bound of 1 matters only for lengths above 64 KiB. The count given to the
  // paired run is therefore bytes, not calls.
  const int reps = std::max(1, 64 * 1024 / len);
  int seed = 0;
  uint32_t loop_seed = 0;
  RunPaired(state, "hash_over_crc_loop", static_cast<int64_t>(reps) * len,
            [&] {
              // Each result seeds the next call, so the calls form a chain that can be neither
              // hoisted out of the loop nor run independently. The peer chains its seed in the
              // same way.
              for (int i = 0; i < reps; ++i) seed = AnyValUtil::Hash(value, desc, seed);
              benchmark::DoNotOptimize(seed);
            },
            [&] {
              for (int i = 0; i < reps; ++i) loop_seed = CrcLoop(bytes.data(), len, loop_seed);
              benchmark::DoNotOptimize(loop_seed);
            });
}
BENCHMARK(BM_AnyValHashOverCrcLoop)->Arg(16)->Arg(64)->Arg(1024);

}  // namespace

BENCHMARK_MAIN();
