// Copyright (c) the Orvex developers.
//
// BM_FinalizeOverLoop: an INSERT's finalization of 10,000 staged files into
// 100 new partitions on the local HDFS layer (the default HDFS operation
// pool of 16 workers) over a C++ loop doing the same work on the same
// tree with as many threads: the partition directories, one renameat2 per
// file, the temporary directories and the staging directory removed. The
// trees are laid out before each side's step, untimed. Goal: at most 1.3.
//
// BM_AverageOverUpdate: folding a 50-node, 30-counter instance profile into
// its fragment's averaged profile, as every status report does, over
// merging the same tree received as a report (RuntimeProfile::Update).

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <gflags/gflags.h>

#include "benchmarks/paired-run.h"
#include "exec/testutil/plan-builder.h"
#include "runtime/hdfs-fs-cache.h"
#include "runtime/insert-finalizer.h"
#include "util/debug-util.h"
#include "util/hdfs-bulk-ops.h"
#include "util/object-pool.h"
#include "util/runtime-profile.h"
#include "util/scoped-temp-dir.h"
#include "util/test-util.h"

DECLARE_int32(num_hdfs_worker_threads);

namespace orvex {
namespace {

namespace fs = std::filesystem;

const int NUM_FILES = 10000;
const int NUM_PARTITIONS = 100;
const int NUM_TMP_DIRS = 8;

struct Root {
  ScopedTempDir dir;
  HdfsOpThreadPool* pool = nullptr;

  Root() {
    InitThreadingOnce();
    setenv(ORVEX_HDFS_ROOT_ENV, dir.path().c_str(), 1);
    if (HdfsFsCache::instance() == nullptr) HdfsFsCache::Init();
    pool = CreateHdfsOpThreadPool("bench", FLAGS_num_hdfs_worker_threads, 1024);
  }
  static Root* Get() {
    static Root* root = new Root();
    return root;
  }
};

// One table with its staged files; 'files' are (staged, final) local paths.
struct Layout {
  std::string base;      // HDFS path
  std::string staging;   // HDFS path of the query's staging directory
  std::vector<std::pair<std::string, std::string>> files;  // HDFS paths
  std::vector<std::string> tmp_dirs;                       // HDFS paths
};

TUniqueId QueryId() {
  TUniqueId id;
  id.hi = 0x72;
  id.lo = 0x1;
  return id;
}

Layout MakeLayout(const std::string& table) {
  Root* root = Root::Get();
  Layout l;
  l.base = "/bench/" + table;
  l.staging = l.base + "/.orvex_insert_staging/" + PrintId(QueryId(), "_") + "/";
  std::error_code ignored;
  fs::remove_all(root->dir.path() + l.base, ignored);
  for (int t = 0; t < NUM_TMP_DIRS; ++t) {
    l.tmp_dirs.push_back(l.staging + ".i" + std::to_string(t) + "_dir/");
    for (int p = 0; p < NUM_PARTITIONS; ++p) {
      fs::create_directories(root->dir.path() + l.tmp_dirs.back() + "p=" + std::to_string(p));
    }
  }
  for (int f = 0; f < NUM_FILES; ++f) {
    int p = f % NUM_PARTITIONS;
    int t = (f / NUM_PARTITIONS) % NUM_TMP_DIRS;
    std::string name = "p=" + std::to_string(p) + "/f" + std::to_string(f) + "_data.0";
    std::string staged = l.tmp_dirs[t] + name;
    int fd = open((root->dir.path() + staged).c_str(), O_WRONLY | O_CREAT, 0644);
    close(fd);
    l.files.emplace_back(staged, l.base + "/" + name);
  }
  return l;
}

InsertFinalizeContext Context(const Layout& l, ObjectPool* pool) {
  PlanBuilder b;
  int tuple = b.AddTuple({ColumnType(TYPE_INT)});
  HdfsTableSpec spec;
  spec.hdfs_base_dir = l.base;
  int table_id = b.SetHdfsTable(tuple, spec);
  InsertFinalizeContext ctx;
  ctx.fs = HdfsFsCache::instance()->GetDefaultConnection();
  ctx.pool = Root::Get()->pool;
  ctx.params.is_overwrite = false;
  ctx.params.hdfs_base_dir = l.base;
  ctx.params.__set_staging_dir(l.base + "/.orvex_insert_staging");
  ctx.params.__set_table_id(table_id);
  ctx.query_id = QueryId();
  ctx.desc_tbl = b.descriptor_table();
  ctx.obj_pool = pool;
  for (int p = 0; p < NUM_PARTITIONS; ++p) {
    TInsertPartitionStatus status;
    status.__set_id(-1);
    ctx.per_partition_status["p=" + std::to_string(p) + "/"] = status;
  }
  for (const auto& f : l.files) ctx.files_to_move[f.first] = f.second;
  for (const std::string& d : l.tmp_dirs) ctx.files_to_move[d] = "";
  return ctx;
}

// The same work by hand: 'threads' workers take items off a shared counter.
void Loop(const Layout& l, int threads) {
  const std::string& root = Root::Get()->dir.path();
  auto parallel = [threads](size_t n, const std::function<void(size_t)>& fn) {
    std::atomic<size_t> next{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
      workers.emplace_back([&] {
        for (size_t i = next++; i < n; i = next++) fn(i);
      });
    }
    for (auto& w : workers) w.join();
  };
  parallel(NUM_PARTITIONS, [&](size_t p) {
    std::error_code ec;
    fs::create_directories(root + l.base + "/p=" + std::to_string(p), ec);
  });
  parallel(l.files.size(), [&](size_t i) {
    if (renameat2(AT_FDCWD, (root + l.files[i].first).c_str(), AT_FDCWD,
                  (root + l.files[i].second).c_str(), RENAME_NOREPLACE) != 0) {
      abort();
    }
  });
  parallel(l.tmp_dirs.size(), [&](size_t i) {
    std::error_code ec;
    fs::remove_all(root + l.tmp_dirs[i], ec);
  });
  std::error_code ec;
  fs::remove_all(root + l.staging, ec);
}

void BM_FinalizeOverLoop(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  Clock::duration subject{0}, peer{0};
  bool subject_first = true;
  for (auto _ : state) {
    for (int turn = 0; turn < 2; ++turn) {
      const bool run_subject = (turn == 0) == subject_first;
      state.PauseTiming();
      Layout l = MakeLayout(run_subject ? "finalized" : "looped");
      ObjectPool pool;
      InsertFinalizeContext ctx = Context(l, &pool);
      state.ResumeTiming();
      Clock::time_point start = Clock::now();
      if (run_subject) {
        Status status = FinalizeInsert(ctx, Status::OK);
        if (!status.ok()) state.SkipWithError(status.GetErrorMsg().c_str());
        subject += Clock::now() - start;
      } else {
        Loop(l, FLAGS_num_hdfs_worker_threads);
        peer += Clock::now() - start;
      }
    }
    subject_first = !subject_first;
  }
  double s = std::chrono::duration<double, std::nano>(subject).count();
  double p = std::chrono::duration<double, std::nano>(peer).count();
  state.counters["finalize_over_loop"] = p > 0 ? s / p : 0;
  state.counters["subject_ms"] = s / 1e6 / state.iterations();
  state.counters["peer_ms"] = p / 1e6 / state.iterations();
}
BENCHMARK(BM_FinalizeOverLoop)->Iterations(8)->Unit(benchmark::kMillisecond);

// An instance profile of 50 nodes (a root and 49 descendants, 7 wide) with
// 30 counters each.
RuntimeProfile* InstanceTree(ObjectPool* pool, int seed) {
  std::vector<RuntimeProfile*> nodes;
  for (int n = 0; n < 50; ++n) {
    RuntimeProfile* node =
        pool->Add(new RuntimeProfile(pool, n == 0 ? "Instance" : "NODE (id=" + std::to_string(n) + ")"));
    node->set_metadata(n == 0 ? -1 : n);
    for (int c = 0; c < 30; ++c) {
      node->AddCounter("Counter" + std::to_string(c),
                       c % 3 == 0 ? TCounterType::BYTES : TCounterType::UNIT)
          ->Set(static_cast<int64_t>(seed * 1000 + n * 30 + c));
    }
    if (n > 0) nodes[(n - 1) / 7]->AddChild(node);
    nodes.push_back(node);
  }
  nodes[0]->total_time_counter()->Set(static_cast<int64_t>(1000000 + seed));
  return nodes[0];
}

void BM_AverageOverUpdate(benchmark::State& state) {
  ObjectPool pool;
  const int NUM_INSTANCES = 4;
  std::vector<RuntimeProfile*> instances;
  std::vector<TRuntimeProfileTree> reports;
  for (int i = 0; i < NUM_INSTANCES; ++i) {
    instances.push_back(InstanceTree(&pool, i));
    reports.emplace_back();
    instances.back()->ToThrift(&reports.back());
  }
  RuntimeProfile averaged(&pool, "Averaged Fragment f", true);
  RuntimeProfile received(&pool, "Instance");
  int a = 0, u = 0;
  RunPaired(
      state, "average_over_update", 1,
      [&] { averaged.UpdateAverage(instances[a++ % NUM_INSTANCES]); },
      [&] {
        Status status = received.Update(reports[u++ % NUM_INSTANCES]);
        if (!status.ok()) abort();
      });
}
BENCHMARK(BM_AverageOverUpdate);

}  // namespace
}  // namespace orvex

BENCHMARK_MAIN();
