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
// - BM_PipelineRead/<buffers>/<KiB>/<huge>: one thread reads every file
//   with pread into <buffers> buffers of <KiB> in strict rotation (so that
//   they span buffers x KiB of memory) and hands each to a second thread
//   that counts the line feeds in it, the shape of a disk thread and a
//   scanner; over one thread reading into one buffer of the same size and
//   counting in it before the next read. Ratio "pipeline_over_one_thread";
//   "copy_GBps" and "count_GBps" are the pipeline's two sides, each over
//   its own busy time. <huge> 1 places buffers of whole huge pages on them
//   and advises them.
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
#include <condition_variable>
#include <mutex>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "benchmarks/paired-run.h"
#include "runtime/disk-io-mgr.h"
#include "runtime/huge-page-memory.h"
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

// Line feeds in [p, p + n), at the rate of a scanner's count: blocks whose
// count fits a byte let the compiler compare 16 bytes a step (about 20 GB/s
// from the cache; std::count's 64-bit sum stays a byte loop at 1.5).
int64_t CountLineFeeds(const uint8_t* p, int64_t n) {
  constexpr int kBlock = 224;
  int64_t lines = 0;
  int64_t i = 0;
  for (; i + kBlock <= n; i += kBlock) {
    uint8_t block = 0;
    for (int j = 0; j < kBlock; ++j) block += p[i + j] == '\n';
    lines += block;
  }
  for (; i < n; ++i) lines += p[i] == '\n';
  return lines;
}

// Buffers of one size from the allocation the I/O manager uses, freed at
// the end of the scope.
class Blocks {
 public:
  Blocks(int n, int64_t size, bool advise) : size_(size) {
    for (int i = 0; i < n; ++i) {
      blocks_.push_back(AllocateBlock(size, advise));
      CHECK(blocks_.back() != nullptr);
      memset(blocks_.back(), 0, static_cast<size_t>(size));
    }
  }
  ~Blocks() {
    for (uint8_t* b : blocks_) FreeBlock(b, size_);
  }
  uint8_t* operator[](int i) const { return blocks_[i]; }

 private:
  int64_t size_;
  std::vector<uint8_t*> blocks_;
};

// Every file read on this thread into one buffer, counted after each read.
int64_t ReadAndCountOnOneThread(const Blocks& buffer, int64_t size) {
  int64_t lines = 0;
  for (const std::string& path : files()->paths()) {
    int fd = open(path.c_str(), O_RDONLY);
    int64_t offset = 0;
    ssize_t n;
    while ((n = pread(fd, buffer[0], size, offset)) > 0) {
      lines += CountLineFeeds(buffer[0], n);
      offset += n;
    }
    close(fd);
  }
  return lines;
}

// Every file read by this thread into the buffers in turn and counted by a
// second thread; adds each side's busy time to 'copy_ns' and 'count_ns'.
int64_t ReadAndCountInPipeline(const Blocks& buffers, int n, int64_t size, double* copy_ns,
                               double* count_ns) {
  using Clock = std::chrono::steady_clock;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int64_t> filled(n, 0);  // bytes read into a buffer, 0: free
  bool done = false;
  int64_t lines = 0;
  Clock::duration count_time{0};
  std::thread counter([&] {
    for (int turn = 0;; turn = (turn + 1) % n) {
      int64_t len;
      {
        std::unique_lock<std::mutex> l(mu);
        cv.wait(l, [&] { return filled[turn] > 0 || done; });
        if (filled[turn] == 0) return;
        len = filled[turn];
      }
      Clock::time_point start = Clock::now();
      lines += CountLineFeeds(buffers[turn], len);
      count_time += Clock::now() - start;
      {
        std::lock_guard<std::mutex> l(mu);
        filled[turn] = 0;
      }
      cv.notify_all();
    }
  });
  Clock::duration copy_time{0};
  int turn = 0;
  for (const std::string& path : files()->paths()) {
    int fd = open(path.c_str(), O_RDONLY);
    int64_t offset = 0;
    while (true) {
      {
        std::unique_lock<std::mutex> l(mu);
        cv.wait(l, [&] { return filled[turn] == 0; });
      }
      Clock::time_point start = Clock::now();
      ssize_t got = pread(fd, buffers[turn], size, offset);
      copy_time += Clock::now() - start;
      if (got <= 0) break;
      offset += got;
      {
        std::lock_guard<std::mutex> l(mu);
        filled[turn] = got;
      }
      cv.notify_all();
      turn = (turn + 1) % n;
    }
    close(fd);
  }
  {
    std::lock_guard<std::mutex> l(mu);
    done = true;
  }
  cv.notify_all();
  counter.join();
  *copy_ns += std::chrono::duration<double, std::nano>(copy_time).count();
  *count_ns += std::chrono::duration<double, std::nano>(count_time).count();
  return lines;
}

void BM_PipelineRead(benchmark::State& state) {
  files();
  const int n = static_cast<int>(state.range(0));
  const int64_t size = state.range(1) * 1024;
  const bool huge = state.range(2) != 0;
  Blocks ring(n, size, huge);
  Blocks one(1, size, huge);
  const int64_t bytes = static_cast<int64_t>(files()->paths().size()) * files()->len();
  const int64_t expected = ReadAndCountOnOneThread(one, size);
  double copy_ns = 0, count_ns = 0;
  RunPaired(
      state, "pipeline_over_one_thread", bytes,
      [&] { CHECK_EQ(expected, ReadAndCountInPipeline(ring, n, size, &copy_ns, &count_ns)); },
      [&] { CHECK_EQ(expected, ReadAndCountOnOneThread(one, size)); });
  const double total = static_cast<double>(bytes) * state.iterations();
  state.counters["copy_GBps"] = copy_ns > 0 ? total / copy_ns : 0;
  state.counters["count_GBps"] = count_ns > 0 ? total / count_ns : 0;
  state.SetBytesProcessed(2 * bytes * state.iterations());
}
// Rotations spanning 512 KiB to 64 MiB; huge pages only where a buffer is
// whole huge pages.
void PipelineArgs(benchmark::internal::Benchmark* b) {
  for (int n : {2, 4, 8}) {
    for (int kib : {256, 1024, 2048, 8192}) {
      for (int huge : {0, 1}) {
        if (huge == 0 || kib * 1024 >= HUGE_PAGE_SIZE) b->Args({n, kib, huge});
      }
    }
  }
}
BENCHMARK(BM_PipelineRead)->Apply(PipelineArgs)->UseRealTime()->Iterations(3);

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
