// Copyright (c) the Orvex developers.
//
// The disk I/O manager against the plain system call on the same files:
//
// - BM_SequentialRead/<threads>: every file read whole through one context
//   of a manager with <threads> threads on one disk (8 MiB buffers) and as
//   many client threads, over the same files read by <threads> threads
//   with a pread loop into 8 MiB buffers. Ratio "io_mgr_over_pread".
//   ORVEX_IO_BENCH_COLD=1 evicts the files from the page cache before every
//   step.
// - BM_SyncRead64K: 8 clients doing synchronous 64 KiB reads at random
//   offsets, over 8 threads doing the same preads. Ratio of time per read.
// - BM_TwoContextsOneDisk: two contexts reading as fast as they can from one
//   disk with one thread; "share" is the bytes served to the first over the
//   second when both are still reading (1 is fair).
//
// Files: ORVEX_IO_BENCH_FILES (16) files of ORVEX_IO_BENCH_MIB (64; 256 for
// the full-size run, where the disk has room) MiB in ORVEX_IO_BENCH_DIR
// (/tmp), made once and removed at exit.

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "benchmarks/paired-run.h"
#include "runtime/disk-io-mgr.h"
#include "runtime/mem-tracker.h"
#include "util/cpu-info.h"
#include "util/disk-info.h"
#include "util/thread.h"

namespace orvex {
namespace {

const int64_t MiB = 1024 * 1024;
const int64_t BUFFER = 8 * MiB;

int64_t EnvInt(const char* name, int64_t dflt) {
  const char* v = getenv(name);
  return v != nullptr && *v != '\0' ? atoll(v) : dflt;
}

class Files {
 public:
  Files() {
    CpuInfo::Init();
    DiskInfo::Init();
    InitThreading();
    std::string dir = getenv("ORVEX_IO_BENCH_DIR") ? getenv("ORVEX_IO_BENCH_DIR") : "/tmp";
    char templ[4096];
    snprintf(templ, sizeof(templ), "%s/disk-io-mgr-bench-XXXXXX", dir.c_str());
    dir_ = mkdtemp(templ);
    len_ = EnvInt("ORVEX_IO_BENCH_MIB", 64) * MiB;
    std::vector<char> chunk(MiB);
    for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>(i * 31);
    for (int f = 0; f < EnvInt("ORVEX_IO_BENCH_FILES", 16); ++f) {
      std::string path = dir_ + "/f" + std::to_string(f);
      FILE* out = fopen(path.c_str(), "w");
      for (int64_t done = 0; done < len_; done += MiB) fwrite(chunk.data(), 1, MiB, out);
      fclose(out);
      paths_.push_back(path);
    }
  }
  ~Files() {
    for (const std::string& p : paths_) unlink(p.c_str());
    rmdir(dir_.c_str());
  }
  const std::vector<std::string>& paths() const { return paths_; }
  int64_t len() const { return len_; }

 private:
  std::string dir_;
  int64_t len_;
  std::vector<std::string> paths_;
};

// Made on first use, removed at exit.
Files* files() {
  static Files f;
  return &f;
}

// Cold runs: the files' pages leave the page cache before every step. Only
// ours: dropping the whole cache (and the sync before it) would time the
// machine's other writers too, and slow everybody else's work.
void MaybeDropCaches() {
  if (EnvInt("ORVEX_IO_BENCH_COLD", 0) == 0) return;
  for (const std::string& path : files()->paths()) {
    int fd = open(path.c_str(), O_RDONLY);
    posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    close(fd);
  }
}

// Reads every file through 'mgr' with 'clients' client threads; returns the
// bytes seen (one byte per 4 KiB is touched, as a scanner would look).
int64_t ReadAllThroughIoMgr(DiskIoMgr* mgr, MemTracker* tracker, int clients) {
  DiskIoMgr::RequestContext* context;
  CHECK(mgr->RegisterContext(nullptr, &context, tracker).ok());
  std::vector<std::unique_ptr<DiskIoMgr::ScanRange>> ranges;
  std::vector<DiskIoMgr::ScanRange*> to_add;
  for (const std::string& path : files()->paths()) {
    ranges.emplace_back(new DiskIoMgr::ScanRange());
    ranges.back()->Reset(path, files()->len(), 0, 0, false);
    to_add.push_back(ranges.back().get());
  }
  CHECK(mgr->AddScanRanges(context, to_add).ok());
  std::atomic<int64_t> total{0};
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&] {
      int64_t sum = 0;
      while (true) {
        DiskIoMgr::ScanRange* range;
        CHECK(mgr->GetNextRange(context, &range).ok());
        if (range == nullptr) break;
        while (true) {
          DiskIoMgr::BufferDescriptor* buffer;
          CHECK(range->GetNext(&buffer).ok());
          if (buffer == nullptr) break;
          for (int64_t i = 0; i < buffer->len(); i += 4096) sum += buffer->buffer()[i];
          total += buffer->len();
          bool eosr = buffer->eosr();
          buffer->Return();
          if (eosr) break;
        }
      }
      benchmark::DoNotOptimize(sum);
    });
  }
  for (std::thread& t : threads) t.join();
  mgr->UnregisterContext(context);
  return total.load();
}

// 'rotate' buffers per thread, used in turn: as many as a pipeline of a
// disk thread and a client keeps in use (one being filled, one queued, one
// being read), so that the copies land in memory as cold as the I/O
// manager's; 1 is the plain loop, whose one buffer stays in the cache.
int64_t ReadAllWithPread(int threads, int64_t buffer_size, int rotate = 1) {
  std::atomic<int> next{0};
  std::atomic<int64_t> total{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      std::vector<std::unique_ptr<uint8_t[]>> buffers;
      for (int i = 0; i < rotate; ++i) buffers.emplace_back(new uint8_t[buffer_size]);
      int turn = 0;
      int64_t sum = 0;
      int f;
      while ((f = next++) < static_cast<int>(files()->paths().size())) {
        int fd = open(files()->paths()[f].c_str(), O_RDONLY);
        int64_t offset = 0;
        ssize_t n;
        while (true) {
          uint8_t* buffer = buffers[turn++ % rotate].get();
          n = pread(fd, buffer, buffer_size, offset);
          if (n <= 0) break;
          for (ssize_t i = 0; i < n; i += 4096) sum += buffer[i];
          offset += n;
          total += n;
        }
        close(fd);
      }
      benchmark::DoNotOptimize(sum);
    });
  }
  for (std::thread& t : workers) t.join();
  return total.load();
}

void BM_SequentialRead(benchmark::State& state) {
  files();
  int threads = static_cast<int>(state.range(0));
  const int64_t buffer_size = state.range(1) * MiB;
  MemTracker process(-1, "Process");
  MemTracker tracker(-1, "reader", &process);
  {
    DiskIoMgr mgr(1, threads, 1024, static_cast<int>(buffer_size));
    CHECK(mgr.Init(&process).ok());
    int64_t bytes = static_cast<int64_t>(files()->paths().size()) * files()->len();
    // The second peer is timed in the peer's turn, after it.
    double rotating_ns = 0;
    RunPaired(
        state, "io_mgr_over_pread", bytes,
        [&] {
          MaybeDropCaches();
          CHECK_EQ(bytes, ReadAllThroughIoMgr(&mgr, &tracker, threads));
        },
        [&] {
          MaybeDropCaches();
          CHECK_EQ(bytes, ReadAllWithPread(threads, buffer_size));
        });
    for (int i = 0; i < 3; ++i) {
      MaybeDropCaches();
      auto start = std::chrono::steady_clock::now();
      CHECK_EQ(bytes, ReadAllWithPread(threads, buffer_size, 3));
      rotating_ns += std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() -
                                                              start).count();
    }
    state.counters["pread_rotating_ns"] = rotating_ns / (3.0 * bytes);
    state.counters["io_mgr_over_pread_rotating"] =
        state.counters["subject_ns"] / state.counters["pread_rotating_ns"];
    state.SetBytesProcessed(2 * bytes * state.iterations());
  }
  tracker.UnregisterFromParent();
}
BENCHMARK(BM_SequentialRead)
    ->ArgsProduct({{1, 2, 4, 8}, {8, 1}})
    ->UseRealTime()
    ->Iterations(3);

void BM_SyncRead64K(benchmark::State& state) {
  files();
  const int clients = 8;
  const int reads_per_client = 500;
  const int64_t len = 64 * 1024;
  MemTracker process(-1, "Process");
  DiskIoMgr mgr(1, 8, 1024, BUFFER);
  CHECK(mgr.Init(&process).ok());
  const std::vector<std::string>& paths = files()->paths();
  auto offset_of = [&](std::mt19937* rng) {
    return static_cast<int64_t>((*rng)() % ((files()->len() - len) / 4096)) * 4096;
  };
  RunPaired(
      state, "io_mgr_over_pread", clients * reads_per_client,
      [&] {
        std::vector<std::thread> threads;
        for (int c = 0; c < clients; ++c) {
          threads.emplace_back([&, c] {
            std::mt19937 rng(c);
            DiskIoMgr::RequestContext* context;
            CHECK(mgr.RegisterContext(nullptr, &context, nullptr).ok());
            std::vector<DiskIoMgr::ScanRange> ranges(reads_per_client);
            for (int i = 0; i < reads_per_client; ++i) {
              ranges[i].Reset(paths[rng() % paths.size()], len, offset_of(&rng), 0, false);
              DiskIoMgr::BufferDescriptor* buffer;
              CHECK(mgr.Read(context, &ranges[i], &buffer).ok());
              benchmark::DoNotOptimize(buffer->buffer()[0]);
              buffer->Return();
            }
            mgr.UnregisterContext(context);
          });
        }
        for (std::thread& t : threads) t.join();
      },
      [&] {
        std::vector<std::thread> threads;
        for (int c = 0; c < clients; ++c) {
          threads.emplace_back([&, c] {
            std::mt19937 rng(c);
            std::unique_ptr<uint8_t[]> buffer(new uint8_t[len]);
            for (int i = 0; i < reads_per_client; ++i) {
              int fd = open(paths[rng() % paths.size()].c_str(), O_RDONLY);
              CHECK_EQ(len, pread(fd, buffer.get(), len, offset_of(&rng)));
              benchmark::DoNotOptimize(buffer[0]);
              close(fd);
            }
          });
        }
        for (std::thread& t : threads) t.join();
      });
}
BENCHMARK(BM_SyncRead64K)->UseRealTime()->Iterations(5);

void BM_TwoContextsOneDisk(benchmark::State& state) {
  files();
  MemTracker process(-1, "Process");
  DiskIoMgr mgr(1, 1, 1024, 1 * MiB);
  CHECK(mgr.Init(&process).ok());
  double share = 0;
  for (auto _ : state) {
    DiskIoMgr::RequestContext* contexts[2];
    std::unique_ptr<DiskIoMgr::ScanRange> ranges[2];
    std::atomic<int64_t> bytes[2] = {{0}, {0}};
    std::atomic<bool> stop{false};
    for (int i = 0; i < 2; ++i) {
      CHECK(mgr.RegisterContext(nullptr, &contexts[i], nullptr).ok());
      ranges[i].reset(new DiskIoMgr::ScanRange());
      ranges[i]->Reset(files()->paths()[i], files()->len(), 0, 0, false);
      CHECK(mgr.AddScanRanges(contexts[i], {ranges[i].get()}, true).ok());
    }
    std::vector<std::thread> clients;
    for (int i = 0; i < 2; ++i) {
      clients.emplace_back([&, i] {
        while (!stop) {
          DiskIoMgr::BufferDescriptor* buffer;
          if (!ranges[i]->GetNext(&buffer).ok() || buffer == nullptr) break;
          bytes[i] += buffer->len();
          bool eosr = buffer->eosr();
          buffer->Return();
          if (eosr) break;
        }
        // The first to finish stops the count; the other abandons its range.
        stop = true;
        ranges[i]->Cancel(Status::CANCELLED);
      });
    }
    for (std::thread& t : clients) t.join();
    share = static_cast<double>(bytes[0]) / static_cast<double>(bytes[1]);
    for (int i = 0; i < 2; ++i) mgr.UnregisterContext(contexts[i]);
  }
  state.counters["share"] = share;
}
BENCHMARK(BM_TwoContextsOneDisk)->UseRealTime()->Iterations(1);

}  // namespace
}  // namespace orvex

BENCHMARK_MAIN();
