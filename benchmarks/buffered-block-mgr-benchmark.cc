// Copyright (c) the Orvex developers.
//
// The buffered block manager against the plain tools on the same bytes:
//
// - BM_SpillWriteRead/<dirs>/<one cpu>: 8 MiB blocks under a 64 MiB limit, with 1 or
//   2 scratch directories. Write: take a block, unpin it, for
//   ORVEX_SPILL_BENCH_MIB (256; 2048 for the full run) MiB, until the last
//   write has completed (not the last unpin, which only queues it); peer: `dd bs=8M` of as many bytes (one dd per directory,
//   side by side). Read: pin every block back in write order and delete it;
//   peer: a pread loop of 8 MiB over the same bytes of the dd files, in the
//   same order. Counters "write_vs_dd" and "read_vs_pread" are the
//   subject's throughput over the peer's (goal: at least 0.8): the median
//   over ORVEX_SPILL_BENCH_ROUNDS (9) rounds, with "_min" and "_max".
//   This machine has one disk: both directories lie on it, so the disk
//   description is replaced by one that knows no disk; each directory is
//   then kept and its slots go to a disk queue of their own.
//   BM_SpillWriteRead/1/1 runs the same on one processor (the disk thread
//   with the rest): what the block manager costs without a block's bytes
//   moving from the disk thread's core to the pinning thread's.
// - BM_InMemoryPinUnpin: pin and unpin of a block that stays in memory,
//   over a std::mutex lock and unlock. Ratio "pin_unpin_over_mutex".
//
// Files go to ORVEX_SPILL_BENCH_DIR (/tmp).

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <gflags/gflags.h>
#include <glog/logging.h>

#include "benchmarks/paired-run.h"
#include "runtime/buffered-block-mgr.h"
#include "runtime/exec-env.h"
#include "runtime/mem-tracker.h"
#include "runtime/runtime-state.h"
#include "runtime/timestamp-parse-util.h"
#include "runtime/tmp-file-mgr.h"
#include "util/cpu-info.h"
#include "util/disk-info.h"
#include "util/mem-info.h"
#include "util/thread.h"

DECLARE_string(scratch_dirs);
DECLARE_int32(num_disks);
DECLARE_int32(num_threads_per_disk);

namespace orvex {
namespace {

const int64_t MiB = 1024 * 1024;
const int64_t kBlockSize = 8 * MiB;
const int64_t kMemLimit = 64 * MiB;

int64_t EnvInt(const char* name, int64_t dflt) {
  const char* v = getenv(name);
  return v != nullptr && *v != '\0' ? atoll(v) : dflt;
}

std::string EnvString(const char* name, const char* dflt) {
  const char* v = getenv(name);
  return v != nullptr && *v != '\0' ? v : dflt;
}

typedef std::chrono::steady_clock Clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// A fragment instance with its environment and scratch directories.
class Fixture {
 public:
  explicit Fixture(int num_dirs) {
    static std::once_flag process_init;
    std::call_once(process_init, [] {
      CpuInfo::Init();
      MemInfo::Init();
      TimestampParser::Init();
      InitThreading();
    });
    base_ = EnvString("ORVEX_SPILL_BENCH_DIR", "/tmp");
    char templ[4096];
    snprintf(templ, sizeof(templ), "%s/block-mgr-bench-XXXXXX", base_.c_str());
    root_ = mkdtemp(templ);
    // No known disk: every directory is kept although all lie on one disk.
    std::string proc = root_ + "/proc";
    mkdir(proc.c_str(), 0700);
    FILE* f = fopen((proc + "/partitions").c_str(), "w");
    fputs("major minor  #blocks  name\n", f);
    fclose(f);
    DiskInfo::InitFromRoot(root_);
    std::string dirs;
    for (int i = 0; i < num_dirs; ++i) {
      std::string dir = root_ + "/d" + std::to_string(i);
      mkdir(dir.c_str(), 0700);
      dirs_.push_back(dir);
      dirs += (i > 0 ? "," : "") + dir;
    }
    FLAGS_scratch_dirs = dirs;
    FLAGS_num_disks = num_dirs;
    FLAGS_num_threads_per_disk = 1;
    TmpFileMgr::ResetForTests();
    CHECK(TmpFileMgr::Init(22000).ok());
    env_ = ExecEnv::CreateForTests();
    TPlanFragmentInstanceCtx ctx;
    ctx.query_ctx.__set_now_string("2014-03-04 05:06:07");
    ctx.query_ctx.request.query_options.__set_disable_codegen(true);
    state_.reset(new RuntimeState(ctx, "", env_.get()));
    tracker_.reset(new MemTracker(-1, "Sort"));
  }

  ~Fixture() {
    state_.reset();
    env_.reset();
    TmpFileMgr::ResetForTests();
    std::string cmd = "rm -rf '" + root_ + "'";
    CHECK_EQ(0, system(cmd.c_str()));
  }

  BufferedBlockMgr* NewMgr(int64_t block_size, int num_buffers) {
    return BufferedBlockMgr::Create(state_.get(), tracker_.get(), &profile_, kMemLimit,
                                    block_size, num_buffers);
  }

  const std::vector<std::string>& dirs() const { return dirs_; }
  RuntimeProfile* profile() { return &profile_; }

 private:
  std::string base_;
  std::string root_;
  std::vector<std::string> dirs_;
  std::unique_ptr<ExecEnv> env_;
  std::unique_ptr<RuntimeState> state_;
  std::unique_ptr<MemTracker> tracker_;
  ObjectPool pool_;
  RuntimeProfile profile_{&pool_, "bench"};
};

// Keeps this thread, and the threads and processes it starts, on the one
// processor it runs on now, until destroyed.
class OneCpu {
 public:
  explicit OneCpu(bool on) : on_(on) {
    if (!on_) return;
    CHECK_EQ(0, sched_getaffinity(0, sizeof(saved_), &saved_));
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu(), &one);
    CHECK_EQ(0, sched_setaffinity(0, sizeof(one), &one));
  }
  ~OneCpu() {
    if (on_) CHECK_EQ(0, sched_setaffinity(0, sizeof(saved_), &saved_));
  }

 private:
  bool on_;
  cpu_set_t saved_;
};

void BM_SpillWriteRead(benchmark::State& state) {
  const int num_dirs = static_cast<int>(state.range(0));
  const int64_t num_blocks = EnvInt("ORVEX_SPILL_BENCH_MIB", 256) * MiB / kBlockSize;
  // Second argument 1: the disk threads (started by the fixture's I/O
  // manager), this thread and the dd peers all share one processor, so a
  // block's bytes never move between two cores' caches.
  OneCpu one_cpu(state.range(1) != 0);
  // Third argument 1: the read of the next block is started (Prefetch) as
  // each one is pinned, as a sorted run's reader does.
  const bool read_ahead = state.range(2) != 0;
  Fixture fixture(num_dirs);
  double subject_write = 0;
  double subject_read = 0;
  double peer_write = 0;
  double peer_read = 0;
  std::unique_ptr<uint8_t[]> buffer(new uint8_t[kBlockSize]);
  std::vector<std::unique_ptr<uint8_t[]>> rotating;
  for (int64_t i = 0; i < kMemLimit / kBlockSize; ++i) {
    rotating.emplace_back(new uint8_t[kBlockSize]);
    memset(rotating.back().get(), 0, kBlockSize);
  }
  double peer_read_rotating = 0;
  bool subject_first = true;
  // The block manager's own timers (they add up over the runs: one profile).
  int64_t read_block_ns = 0;

  auto run_subject = [&] {
    std::unique_ptr<BufferedBlockMgr> mgr(
        fixture.NewMgr(kBlockSize, static_cast<int>(kMemLimit / kBlockSize)));
    std::vector<BufferedBlockMgr::Block*> blocks;
    Clock::time_point start = Clock::now();
    for (int64_t i = 0; i < num_blocks; ++i) {
      BufferedBlockMgr::Block* block;
      CHECK(mgr->GetFreeBlock(&block).ok());
      // Filled whole, as an operator fills a block before it spills it (and
      // as dd fills its buffer from /dev/zero for every block it writes): a
      // block touched in one byte would be written from the shared zero page
      // and its memory first touched only by the read-back.
      memset(block->Allocate<uint8_t>(kBlockSize), static_cast<uint8_t>(i), kBlockSize);
      CHECK(block->Unpin().ok());
      blocks.push_back(block);
    }
    // The last unpins only queue their writes: the clock stops when the last
    // write has completed, as dd's stops when its last write has returned.
    RuntimeProfile::Counter* outstanding =
        fixture.profile()->GetCounter("BlockWritesOutstanding");
    CHECK(outstanding != nullptr);
    while (outstanding->value() > 0) std::this_thread::sleep_for(std::chrono::microseconds(20));
    Clock::time_point written = Clock::now();
    int64_t sum = 0;
    for (size_t i = 0; i < blocks.size(); ++i) {
      BufferedBlockMgr::Block* block = blocks[i];
      // As a sorted run reads: a block read ahead has the next one's read
      // queued behind it before its pin waits; otherwise the pin first.
      const bool next_first = read_ahead && i + 1 < blocks.size() && block->IsReadingAhead();
      if (next_first) CHECK(blocks[i + 1]->Prefetch().ok());
      CHECK(block->Pin().ok());
      if (read_ahead && !next_first && i + 1 < blocks.size()) {
        CHECK(blocks[i + 1]->Prefetch().ok());
      }
      sum += block->buffer()[0];
      CHECK(block->Delete().ok());
    }
    Clock::time_point read = Clock::now();
    benchmark::DoNotOptimize(sum);
    mgr->Close();
    // The profile is shared by the runs: its timer holds all of them.
    read_block_ns = fixture.profile()->GetCounter("TotalReadBlockTime")->value();
    subject_write += Seconds(written - start);
    subject_read += Seconds(read - written);
  };

  auto run_peer = [&] {
    std::vector<std::string> files;
    for (const std::string& dir : fixture.dirs()) files.push_back(dir + "/dd-peer");
    Clock::time_point start = Clock::now();
    std::vector<std::thread> dds;
    for (int d = 0; d < num_dirs; ++d) {
      int64_t count = num_blocks / num_dirs + (d < num_blocks % num_dirs ? 1 : 0);
      dds.emplace_back([&files, d, count] {
        std::string cmd = "dd if=/dev/zero of='" + files[d] + "' bs=8M count=" +
                          std::to_string(count) + " status=none";
        CHECK_EQ(0, system(cmd.c_str()));
      });
    }
    for (std::thread& t : dds) t.join();
    Clock::time_point written = Clock::now();
    std::vector<int> fds;
    for (const std::string& file : files) fds.push_back(open(file.c_str(), O_RDONLY));
    int64_t sum = 0;
    for (int64_t i = 0; i < num_blocks; ++i) {
      // The blocks' slots alternate between the directories' files.
      CHECK_EQ(kBlockSize, pread(fds[i % num_dirs], buffer.get(), kBlockSize,
                                 (i / num_dirs) * kBlockSize));
      sum += buffer[0];
    }
    Clock::time_point read = Clock::now();
    // The same reads into as many buffers as the block manager has, in turn:
    // a read-back lands in the memory of the block it fills, not in one
    // buffer that stays in the processor's cache.
    for (int64_t i = 0; i < num_blocks; ++i) {
      uint8_t* dest = rotating[i % rotating.size()].get();
      CHECK_EQ(kBlockSize, pread(fds[i % num_dirs], dest, kBlockSize, (i / num_dirs) * kBlockSize));
      sum += dest[0];
    }
    Clock::time_point read_rotating = Clock::now();
    benchmark::DoNotOptimize(sum);
    for (size_t d = 0; d < fds.size(); ++d) {
      close(fds[d]);
      unlink(files[d].c_str());
    }
    peer_write += Seconds(written - start);
    peer_read += Seconds(read - written);
    peer_read_rotating += Seconds(read_rotating - read);
  };

  // One ratio per round (subject and peer back to back, which goes first
  // alternating); the median is the figure, the least and greatest show the
  // spread a loaded machine gives single rounds.
  std::vector<double> write_ratios, read_ratios, read_rotating_ratios;
  for (auto _ : state) {
    const double sw = subject_write, sr = subject_read;
    const double pw = peer_write, pr = peer_read, prr = peer_read_rotating;
    if (subject_first) {
      run_subject();
      run_peer();
    } else {
      run_peer();
      run_subject();
    }
    subject_first = !subject_first;
    write_ratios.push_back((peer_write - pw) / (subject_write - sw));
    read_ratios.push_back((peer_read - pr) / (subject_read - sr));
    read_rotating_ratios.push_back((peer_read_rotating - prr) / (subject_read - sr));
  }
  auto report = [&state](const std::string& name, std::vector<double> ratios) {
    std::sort(ratios.begin(), ratios.end());
    const size_t n = ratios.size();
    state.counters[name] = n % 2 == 1 ? ratios[n / 2] : (ratios[n / 2 - 1] + ratios[n / 2]) / 2;
    state.counters[name + "_min"] = ratios.front();
    state.counters[name + "_max"] = ratios.back();
  };
  report("write_vs_dd", write_ratios);
  report("read_vs_pread", read_ratios);
  report("read_vs_pread_rotating", read_rotating_ratios);
  // Where the read-back time goes: reading blocks back (Pin's read, the
  // checksum included) and waiting for a buffer, over the whole read phase.
  state.counters["read_block_share"] = read_block_ns * 1e-9 / subject_read;
  const double bytes = static_cast<double>(num_blocks * kBlockSize) * state.iterations();
  state.counters["write_MiB_s"] = bytes / MiB / subject_write;
  state.counters["read_MiB_s"] = bytes / MiB / subject_read;
  state.counters["dd_MiB_s"] = bytes / MiB / peer_write;
  state.counters["pread_MiB_s"] = bytes / MiB / peer_read;
}
BENCHMARK(BM_SpillWriteRead)
    ->Args({1, 0, 0})
    ->Args({1, 0, 1})
    ->Args({2, 0, 0})
    ->Args({2, 0, 1})
    ->Args({1, 1, 0})
    ->Args({1, 1, 1})
    ->UseRealTime()
    ->Iterations(EnvInt("ORVEX_SPILL_BENCH_ROUNDS", 9));

void BM_InMemoryPinUnpin(benchmark::State& state) {
  Fixture fixture(1);
  // Spare memory keeps the unpinned block from being written.
  std::unique_ptr<BufferedBlockMgr> mgr(fixture.NewMgr(64 * 1024, 1));
  BufferedBlockMgr::Block* block;
  CHECK(mgr->GetFreeBlock(&block).ok());
  std::mutex mutex;
  const int kOps = 1000;
  RunPaired(
      state, "pin_unpin_over_mutex", kOps,
      [&] {
        for (int i = 0; i < kOps; ++i) {
          CHECK(block->Unpin().ok());
          CHECK(block->Pin().ok());
        }
      },
      [&] {
        for (int i = 0; i < kOps; ++i) {
          mutex.lock();
          benchmark::ClobberMemory();
          mutex.unlock();
        }
      });
  CHECK(block->Delete().ok());
  mgr->Close();
}
BENCHMARK(BM_InMemoryPinUnpin);

}  // namespace
}  // namespace orvex

BENCHMARK_MAIN();
