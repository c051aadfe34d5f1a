// Copyright (c) the Orvex developers.

#include "runtime/disk-io-mgr.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <numeric>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include "platform/hdfs/hdfs-fault.h"
#include "runtime/disk-io-mgr-internal.h"
#include "runtime/huge-page-test-util.h"
#include "runtime/mem-tracker.h"
#include "util/cpu-info.h"
#include "util/disk-info.h"
#include "util/metrics.h"
#include "util/orvexd-metrics.h"
#include "util/runtime-profile.h"
#include "util/scoped-temp-dir.h"
#include "util/test-util.h"
#include "util/thread.h"

DECLARE_bool(reuse_io_buffers);
DECLARE_int32(num_threads_per_disk);

namespace orvex {

// The manager's insides, for the tests: the disk threads' side can be driven
// one turn at a time on a manager started without threads.
class DiskIoMgrTestPeer {
 public:
  typedef DiskIoMgr::RequestContext Context;

  static Status InitWithoutThreads(DiskIoMgr* mgr, MemTracker* tracker) {
    return mgr->Init(tracker, false);
  }

  // A disk thread's pick of work on 'disk', without doing it; false when
  // there is nothing to pick.
  static bool Take(DiskIoMgr* mgr, int disk, DiskIoMgr::RequestRange** range,
                   Context** context) {
    return mgr->GetNextRequestRange(mgr->disk_queues_[disk], range, context, false);
  }

  // Does what a disk thread does with its pick.
  static void Process(DiskIoMgr* mgr, int disk, DiskIoMgr::RequestRange* range,
                      Context* context) {
    if (range->request_type() == DiskIoMgr::RequestType::READ) {
      mgr->ReadRange(mgr->disk_queues_[disk], context, static_cast<DiskIoMgr::ScanRange*>(range));
    } else {
      mgr->Write(context, static_cast<DiskIoMgr::WriteRange*>(range));
    }
  }

  // One turn of a thread of 'disk'; false when it found nothing to do.
  static bool Serve(DiskIoMgr* mgr, int disk = 0) {
    DiskIoMgr::RequestRange* range;
    Context* context;
    if (!Take(mgr, disk, &range, &context)) return false;
    Process(mgr, disk, range, context);
    return true;
  }

  static void ServeAll(DiskIoMgr* mgr) {
    bool any = true;
    while (any) {
      any = false;
      for (int d = 0; d < mgr->num_disks(); ++d) any |= Serve(mgr, d);
    }
  }

  static int QueueLength(DiskIoMgr* mgr, int disk) {
    MutexLock l(&mgr->disk_queues_[disk]->lock);
    return static_cast<int>(mgr->disk_queues_[disk]->request_contexts.size());
  }

  struct DiskView {
    bool done;
    bool on_queue;
    int remaining;
    int unstarted;
    int in_flight;
    int unstarted_writes;
    bool has_next_to_start;
  };

  struct View {
    Context::State state;
    Status status;
    int disks_with_ranges;
    int num_unstarted;
    int ready_to_start;
    int blocked;
    int initial_capacity;
    bool valid;
    std::string debug;
    std::vector<DiskView> disks;
  };

  static View Look(Context* c) {
    MutexLock l(&c->lock_);
    View v{c->state_,
           c->status_,
           c->num_disks_with_ranges_,
           c->num_unstarted_ranges_.load(),
           c->ready_to_start_ranges_.size(),
           c->blocked_ranges_.size(),
           c->initial_scan_range_queue_capacity(),
           c->state_ != Context::Inactive && c->Validate(),
           c->DebugString(),
           {}};
    for (Context::PerDiskState& s : c->disk_states_) {
      v.disks.push_back(DiskView{s.done(), s.is_on_queue(), s.num_remaining_ranges(),
                                 s.unstarted_scan_ranges()->size(), s.in_flight_ranges()->size(),
                                 s.unstarted_write_ranges()->size(),
                                 s.next_scan_range_to_start() != nullptr});
    }
    return v;
  }

  static bool ContextLockIsFree(Context* c) {
    if (!c->lock_.try_lock()) return false;
    c->lock_.unlock();
    return true;
  }

  static int Capacity(DiskIoMgr::ScanRange* r) {
    MutexLock l(&r->lock_);
    return r->ready_buffers_capacity_;
  }

  static bool Blocked(DiskIoMgr::ScanRange* r) {
    MutexLock l(&r->lock_);
    return r->blocked_on_queue_;
  }

  static uint8_t* GetFreeBuffer(DiskIoMgr* mgr, int64_t* size) { return mgr->GetFreeBuffer(size); }
  static void ReturnFreeBuffer(DiskIoMgr* mgr, uint8_t* b, int64_t size) {
    mgr->ReturnFreeBuffer(b, size);
  }
  static size_t NumDiskThreads(DiskIoMgr* mgr) { return mgr->disk_thread_group_.num_threads(); }

  static std::string CacheDebugString(DiskIoMgr* mgr) {
    return mgr->request_context_cache_->DebugString();
  }
};

namespace {

typedef DiskIoMgrTestPeer Peer;
typedef DiskIoMgr::RequestContext Context;
typedef DiskIoMgr::ScanRange ScanRange;
typedef DiskIoMgr::BufferDescriptor Buffer;

const int64_t MiB = 1024 * 1024;

class DiskIoMgrTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    static bool once = [] {
      CpuInfo::Init();
      DiskInfo::Init();
      InitThreading();
      static Metrics metrics;
      OrvexdMetrics::CreateMetrics(&metrics);
      return true;
    }();
    (void)once;
  }

  void SetUp() override {
    // Inside the process's test root: removed with it also when the
    // process exits before TearDown.
    tmp_.reset(new ScopedTempDir());
    dir_ = tmp_->path();
    setenv(ORVEX_HDFS_ROOT_ENV, (dir_ + "/hdfs").c_str(), 1);
    hdfs_ = hdfsConnect("default", 0);
    ASSERT_NE(nullptr, hdfs_);
  }

  void TearDown() override {
    orvexHdfsClearFaults();
    EXPECT_EQ(0, hdfsDisconnect(hdfs_));
    unsetenv(ORVEX_HDFS_ROOT_ENV);
    tmp_.reset();
    FLAGS_reuse_io_buffers = true;
  }

  // A local file of 'len' bytes, byte i being a function of i and 'seed'.
  std::string MakeFile(const std::string& name, int64_t len, int seed = 0) {
    std::string path = dir_ + "/" + name;
    std::ofstream out(path, std::ios::binary);
    std::string data = Data(len, seed);
    out.write(data.data(), data.size());
    return path;
  }

  // The same below the HDFS root; returns the HDFS path.
  std::string MakeHdfsFile(const std::string& name, int64_t len, int seed = 0) {
    std::filesystem::create_directories(dir_ + "/hdfs");
    MakeFile("hdfs/" + name, len, seed);
    return "/" + name;
  }

  static std::string Data(int64_t len, int seed) {
    std::string data(len, '\0');
    for (int64_t i = 0; i < len; ++i) data[i] = static_cast<char>((i * 7 + seed + i / 251) & 0xff);
    return data;
  }

  // Reads a range to its end through GetNext; returns the bytes, each
  // buffer's length in 'lens'.
  // 'serve': a manager without threads, whose disks are served here before
  // each buffer is asked for.
  static Status Drain(ScanRange* range, std::string* bytes, std::vector<int64_t>* lens = nullptr,
                      DiskIoMgr* serve = nullptr) {
    while (true) {
      if (serve != nullptr) Peer::ServeAll(serve);
      Buffer* buffer;
      RETURN_IF_ERROR(range->GetNext(&buffer));
      if (buffer == nullptr) return Status::OK;
      EXPECT_EQ(static_cast<int64_t>(bytes->size()), buffer->scan_range_offset());
      bytes->append(reinterpret_cast<char*>(buffer->buffer()), buffer->len());
      if (lens != nullptr) lens->push_back(buffer->len());
      bool eosr = buffer->eosr();
      buffer->Return();
      if (eosr) return Status::OK;
    }
  }

  // Cancels, lets the disks (served here when the manager has no threads)
  // release the context, and unregisters it.
  static void Unregister(DiskIoMgr* mgr, Context* context) {
    mgr->CancelContext(context);
    Peer::ServeAll(mgr);
    mgr->UnregisterContext(context);
  }

  // A started manager without disk threads (the test serves its disks) and
  // a context registered with it.
  static std::unique_ptr<DiskIoMgr> StartWithoutThreads(int disks, int min_buffer, int max_buffer,
                                                        MemTracker* process, Context** context,
                                                        MemTracker* reader) {
    std::unique_ptr<DiskIoMgr> mgr(new DiskIoMgr(disks, 1, min_buffer, max_buffer));
    CHECK(Peer::InitWithoutThreads(mgr.get(), process).ok());
    CHECK(mgr->RegisterContext(nullptr, context, reader).ok());
    return mgr;
  }

  ScanRange* NewRange(const std::string& file, int64_t len, int64_t offset = 0, int disk = 0,
                      bool try_cache = false) {
    ranges_.emplace_back(new ScanRange());
    ranges_.back()->Reset(file, len, offset, disk, try_cache);
    return ranges_.back().get();
  }

  std::unique_ptr<ScopedTempDir> tmp_;
  std::string dir_;
  hdfsFS hdfs_ = nullptr;
  MemTracker process_tracker_{-1, "Process"};
  // Outlive the managers of the tests, which are locals.
  std::vector<std::unique_ptr<ScanRange>> ranges_;
};

// ---- Set-up ----

TEST_F(DiskIoMgrTest, BadConfigurationsAreRefused) {
  struct Case {
    int disks, threads, min_buffer, max_buffer;
    const char* message;
  };
  for (const Case& c : std::vector<Case>{
           {1, 1, 0, 8388608, "The minimum I/O buffer size must be positive (min_buffer_size=0)"},
           {1, 1, 1024, 0, "The I/O read size must be positive (read_size=0)"},
           {-1, 1, 1024, 8388608, "The number of disks must not be negative (num_disks=-1)"},
           {1, -2, 1024, 8388608,
            "The number of threads per disk must not be negative (num_threads_per_disk=-2)"}}) {
    DiskIoMgr mgr(c.disks, c.threads, c.min_buffer, c.max_buffer);
    Status status = mgr.Init(&process_tracker_);
    EXPECT_EQ(c.message, status.GetErrorMsg());
  }
  // The machine's disks; one rotational thread each by default.
  DiskIoMgr mgr(0, 0, 1024, 8388608);
  ASSERT_TRUE(mgr.Init(&process_tracker_).ok());
  EXPECT_EQ(DiskInfo::num_disks(), mgr.num_disks());
  EXPECT_EQ(8388608, mgr.max_read_buffer_size());
}

TEST_F(DiskIoMgrTest, RegisterBeforeInitIsAFatalError) {
  DiskIoMgr mgr(1, 1, 1024, 8388608);
  Context* context;
  EXPECT_DEATH(mgr.RegisterContext(nullptr, &context, nullptr).IgnoreError(),
               "Must call Init\\(\\) first.");
}

// ---- Buffers ----

TEST_F(DiskIoMgrTest, BufferSizeClassesAndReuse) {
  DiskIoMgr mgr(1, 1, 1024, 8388608);
  ASSERT_TRUE(Peer::InitWithoutThreads(&mgr, &process_tracker_).ok());
  auto num_buffers = [] { return OrvexdMetrics::IO_MGR_NUM_BUFFERS->value(); };
  auto total_bytes = [] { return OrvexdMetrics::IO_MGR_TOTAL_BYTES->value(); };
  auto unused = [] { return OrvexdMetrics::IO_MGR_NUM_UNUSED_BUFFERS->value(); };
  int64_t buffers0 = num_buffers(), bytes0 = total_bytes(), unused0 = unused();

  struct Case {
    int64_t asked, size;
  };
  std::vector<Case> cases{{1, 1024}, {1024, 1024}, {1025, 2048}, {3000, 4096},
                          {8388608, 8388608}};
  for (bool reuse : {true, false}) {
    SCOPED_TRACE(reuse ? "reuse on" : "reuse off");
    FLAGS_reuse_io_buffers = reuse;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.asked);
      int64_t tracked = process_tracker_.consumption();
      int64_t buffers = num_buffers(), bytes = total_bytes(), free = unused();
      int64_t size = c.asked;
      uint8_t* buffer = Peer::GetFreeBuffer(&mgr, &size);
      ASSERT_NE(nullptr, buffer);
      EXPECT_EQ(c.size, size);
      // New, or off a free list.
      bool fresh = num_buffers() == buffers + 1;
      EXPECT_EQ(fresh ? c.size : 0, process_tracker_.consumption() - tracked);
      EXPECT_EQ(fresh ? c.size : 0, total_bytes() - bytes);
      EXPECT_EQ(fresh ? 0 : -1, unused() - free);
      Peer::ReturnFreeBuffer(&mgr, buffer, size);
      if (reuse) {
        // Kept and still charged; handed out again for the same class.
        EXPECT_EQ(fresh ? 1 : 0, num_buffers() - buffers);
        EXPECT_EQ(free + (fresh ? 1 : 0), unused());
        int64_t again = c.asked;
        EXPECT_EQ(buffer, Peer::GetFreeBuffer(&mgr, &again));
        Peer::ReturnFreeBuffer(&mgr, buffer, again);
      } else {
        // Freed at once.
        EXPECT_EQ(tracked - (fresh ? 0 : c.size), process_tracker_.consumption());
        EXPECT_EQ(buffers - (fresh ? 0 : 1), num_buffers());
        EXPECT_EQ(free - (fresh ? 0 : 1), unused());
      }
    }
  }
  FLAGS_reuse_io_buffers = true;
  mgr.GcIoBuffers();
  EXPECT_EQ(buffers0, num_buffers());
  EXPECT_EQ(bytes0, total_bytes());
  EXPECT_EQ(0, unused());
  (void)unused0;

  // Two free 1 KiB buffers and a free 8 MiB one are collected; a buffer in
  // use stays.
  std::vector<std::pair<uint8_t*, int64_t>> held;
  for (int64_t asked : {1000, 1000, 8388608, 4096}) {
    int64_t size = asked;
    held.emplace_back(Peer::GetFreeBuffer(&mgr, &size), size);
  }
  for (int i = 0; i < 3; ++i) Peer::ReturnFreeBuffer(&mgr, held[i].first, held[i].second);
  int64_t tracked = process_tracker_.consumption();
  int64_t buffers = num_buffers();
  mgr.GcIoBuffers();
  EXPECT_EQ(8388608 + 2048, tracked - process_tracker_.consumption());
  EXPECT_EQ(3, buffers - num_buffers());
  EXPECT_EQ(0, unused());
  EXPECT_EQ(1, mgr.num_allocated_buffers());
  Peer::ReturnFreeBuffer(&mgr, held[3].first, held[3].second);
  EXPECT_DEATH(Peer::ReturnFreeBuffer(&mgr, held[3].first, 3000),
               "buffer_size_ / min_buffer_size_ should be power of 2, got buffer_size = 3000, "
               "min_buffer_size_ = 1024");
}

// The disk threads copy into buffers of up to 8 MiB: those of whole huge
// pages start on a huge-page boundary and are advised to use huge pages, so
// that a copy does not miss the TLB on most of its pages. Freed buffers of a
// class are handed out again most recently freed first (still in the cache);
// with reuse off and when collected they are freed as they were allocated (a
// mismatch is an error under the address sanitizer).
// Buffers of whole huge pages start on a huge-page boundary but carry no
// advice: an advised first touch may wait for the kernel to compact memory.
TEST_F(DiskIoMgrTest, LargeBuffersAreHugePageAlignedNotAdvisedAndReusedLastFreedFirst) {
  const int64_t kHuge = 2 * 1024 * 1024;
  DiskIoMgr mgr(1, 1, 1024, 8388608);
  ASSERT_TRUE(Peer::InitWithoutThreads(&mgr, &process_tracker_).ok());
  const bool thp = KernelHasTransparentHugePages();
  struct Case {
    int64_t asked, size;
    bool huge;
  };
  const Case cases[] = {{1 << 20, 1 << 20, false}, {kHuge - 1, kHuge, true}, {kHuge, kHuge, true},
                        {3 << 20, 4 << 20, true},  {8388608, 8388608, true}};
  for (bool reuse : {true, false}) {
    FLAGS_reuse_io_buffers = reuse;
    for (const Case& c : cases) {
      SCOPED_TRACE(std::to_string(c.asked) + (reuse ? " reuse on" : " reuse off"));
      std::vector<uint8_t*> held;
      for (int i = 0; i < 3; ++i) {
        int64_t size = c.asked;
        uint8_t* buffer = Peer::GetFreeBuffer(&mgr, &size);
        ASSERT_NE(nullptr, buffer);
        EXPECT_EQ(c.size, size);
        if (c.huge) {
          EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(buffer) % kHuge);
        }
        if (thp) {
          EXPECT_FALSE(AdvisedHugePages(buffer, size));
        }
        memset(buffer, 'a' + i, static_cast<size_t>(size));
        held.push_back(buffer);
      }
      for (uint8_t* buffer : held) Peer::ReturnFreeBuffer(&mgr, buffer, c.size);
      if (!reuse) continue;
      for (int i = 2; i >= 0; --i) {
        int64_t size = c.asked;
        uint8_t* buffer = Peer::GetFreeBuffer(&mgr, &size);
        EXPECT_EQ(held[i], buffer) << "buffer " << i;
        EXPECT_EQ('a' + i, buffer[size - 1]);
      }
      for (uint8_t* buffer : held) Peer::ReturnFreeBuffer(&mgr, buffer, c.size);
    }
  }
  FLAGS_reuse_io_buffers = true;
  mgr.GcIoBuffers();
  EXPECT_EQ(0, mgr.num_allocated_buffers());
}

TEST_F(DiskIoMgrTest, BufferChargesMoveBetweenTrackers) {
  std::string file = MakeFile("f", 4096);
  DiskIoMgr mgr(1, 1, 1024, 8388608);
  ASSERT_TRUE(mgr.Init(&process_tracker_).ok());
  MemTracker a(-1, "a"), b(-1, "b");
  Context* context;
  ASSERT_TRUE(mgr.RegisterContext(nullptr, &context, &a).ok());
  Buffer* buffer;
  ASSERT_TRUE(mgr.Read(context, NewRange(file, 4096), &buffer).ok());
  EXPECT_EQ(4096, a.consumption());
  buffer->SetMemTracker(&a);
  EXPECT_EQ(4096, a.consumption());
  buffer->SetMemTracker(&b);
  EXPECT_EQ(0, a.consumption());
  EXPECT_EQ(4096, b.consumption());
  buffer->SetMemTracker(nullptr);
  EXPECT_EQ(0, b.consumption());
  buffer->SetMemTracker(&b);
  buffer->Return();
  EXPECT_EQ(0, b.consumption());
  // The process tracker keeps the pooled buffer.
  EXPECT_EQ(4096, process_tracker_.consumption());
  Unregister(&mgr, context);
}

TEST_F(DiskIoMgrTest, ASteadyScanAllocatesNoBuffersOnceWarm) {
  std::vector<std::string> files;
  for (int i = 0; i < 4; ++i) files.push_back(MakeFile("f" + std::to_string(i), 100000, i));
  DiskIoMgr mgr(1, 2, 1024, 16384);
  ASSERT_TRUE(mgr.Init(&process_tracker_).ok());
  MemTracker tracker(-1, "reader");
  int64_t after_first_pass = 0;
  for (int pass = 0; pass < 3; ++pass) {
    Context* context;
    ASSERT_TRUE(mgr.RegisterContext(nullptr, &context, &tracker).ok());
    std::vector<ScanRange*> ranges;
    for (const std::string& f : files) ranges.push_back(NewRange(f, 100000));
    ASSERT_TRUE(mgr.AddScanRanges(context, ranges).ok());
    while (true) {
      ScanRange* range;
      ASSERT_TRUE(mgr.GetNextRange(context, &range).ok());
      if (range == nullptr) break;
      std::string bytes;
      ASSERT_TRUE(Drain(range, &bytes).ok());
      EXPECT_EQ(100000u, bytes.size());
    }
    Unregister(&mgr, context);
    if (pass == 0) after_first_pass = mgr.num_buffer_allocations();
  }
  EXPECT_GT(after_first_pass, 0);
  // The queues can be deeper in a later pass; never more than their bound.
  EXPECT_LE(mgr.num_buffer_allocations(), after_first_pass + 2 * ScanRange::MAX_QUEUE_CAPACITY);
  int64_t before_last = mgr.num_buffer_allocations();
  Context* context;
  ASSERT_TRUE(mgr.RegisterContext(nullptr, &context, &tracker).ok());
  for (int i = 0; i < 20; ++i) {
    Buffer* buffer;
    ASSERT_TRUE(mgr.Read(context, NewRange(files[i % 4], 16384, 1000 * i), &buffer).ok());
    buffer->Return();
  }
  Unregister(&mgr, context);
  EXPECT_EQ(before_last, mgr.num_buffer_allocations());
  EXPECT_EQ(0, tracker.consumption());
}

// ---- Request contexts ----

TEST_F(DiskIoMgrTest, ContextStateMachine) {
  std::string file = MakeFile("f", 4096);
  // Each sequence of operations on a fresh context, then what it leads to.
  struct Case {
    std::vector<std::string> ops;
    Context::State state;
    int disks_with_ranges, num_unstarted, ready_to_start;
    bool disk0_done;
    int remaining, unstarted, in_flight, queue_length;
    const char* debug_part;
  };
  std::vector<Case> cases{
      {{}, Context::Active, 0, 0, 0, true, 0, 0, 0, 0, "(state=Active status_=OK"},
      {{"add3"}, Context::Active, 1, 3, 0, false, 3, 3, 0, 1, "#unstarted_scan_ranges=3"},
      {{"add3", "add_now"}, Context::Active, 1, 3, 0, false, 4, 3, 1, 1, "#in_flight_ranges=1"},
      // The disk offers one range and leaves the context until a client
      // takes it.
      {{"add3", "serve"}, Context::Active, 1, 2, 1, false, 3, 2, 0, 0, "is_on_queue=0"},
      // A range added while one waits for a client does not queue the context.
      {{"add3", "serve", "add1"}, Context::Active, 1, 3, 1, false, 4, 3, 0, 0, "#disks=2"},
      {{"add3", "cancel"}, Context::Cancelled, 1, 3, 0, false, 3, 0, 0, 1,
       "status_=Cancelled"},
      {{"add3", "cancel", "cancel", "serve"}, Context::Cancelled, 0, 3, 0, true, 3, 0, 0, 0,
       "#disk_with_ranges=0"},
      {{"cancel"}, Context::Cancelled, 0, 0, 0, true, 0, 0, 0, 0, "(state=Cancelled"},
  };
  for (const Case& c : cases) {
    std::string name;
    for (const std::string& op : c.ops) name += op + " ";
    SCOPED_TRACE(name);
    Context* context;
    std::unique_ptr<DiskIoMgr> owned =
        StartWithoutThreads(2, 1024, 8388608, &process_tracker_, &context, nullptr);
    DiskIoMgr& mgr = *owned;
    for (const std::string& op : c.ops) {
      if (op == "add3" || op == "add1" || op == "add_now") {
        std::vector<ScanRange*> ranges;
        for (int i = 0; i < (op == "add3" ? 3 : 1); ++i) ranges.push_back(NewRange(file, 1024));
        ASSERT_TRUE(mgr.AddScanRanges(context, ranges, op == "add_now").ok());
      } else if (op == "serve") {
        Peer::Serve(&mgr);
      } else if (op == "cancel") {
        mgr.CancelContext(context);
      }
    }
    Peer::View v = Peer::Look(context);
    EXPECT_TRUE(v.valid) << v.debug;
    EXPECT_EQ(c.state, v.state);
    EXPECT_EQ(c.state == Context::Cancelled, v.status.IsCancelled());
    EXPECT_EQ(c.disks_with_ranges, v.disks_with_ranges);
    EXPECT_EQ(c.num_unstarted, v.num_unstarted);
    EXPECT_EQ(c.num_unstarted, mgr.num_unstarted_ranges(context));
    EXPECT_EQ(c.ready_to_start, v.ready_to_start);
    EXPECT_EQ(c.disk0_done, v.disks[0].done);
    EXPECT_EQ(c.remaining, v.disks[0].remaining);
    EXPECT_EQ(c.unstarted, v.disks[0].unstarted);
    EXPECT_EQ(c.in_flight, v.disks[0].in_flight);
    EXPECT_EQ(c.queue_length, Peer::QueueLength(&mgr, 0));
    EXPECT_TRUE(v.disks[1].done);
    EXPECT_EQ(DiskIoMgr::DEFAULT_QUEUE_CAPACITY, v.initial_capacity);
    EXPECT_NE(std::string::npos, v.debug.find(c.debug_part)) << v.debug;
    EXPECT_EQ(0u, v.debug.find("\n  RequestContext: ")) << v.debug;
    mgr.CancelContext(context);
    Peer::ServeAll(&mgr);
    // Ranges offered or in flight are with nobody now; their files are
    // closed by the cancellation.
    Unregister(&mgr, context);
    // An Inactive context prints nothing but its state.
    std::stringstream expected;
    expected << "\n  RequestContext: " << static_cast<void*>(context) << " (state=Inactive)\n";
    EXPECT_EQ(expected.str(), Peer::CacheDebugString(&mgr));
  }
}

TEST_F(DiskIoMgrTest, CancellingCallsPendingWriteCallbacksOnceAfterTheLock) {
  std::string file = MakeFile("w", 0);
  Context* context;
  std::unique_ptr<DiskIoMgr> owned =
      StartWithoutThreads(1, 1024, 8388608, &process_tracker_, &context, nullptr);
  DiskIoMgr& mgr = *owned;
  std::vector<Status> results[2];
  std::vector<bool> lock_free;
  std::vector<std::unique_ptr<DiskIoMgr::WriteRange>> writes;
  uint8_t data[16] = {0};
  for (int i = 0; i < 2; ++i) {
    writes.emplace_back(new DiskIoMgr::WriteRange(file, 16 * i, 0, [&, i](const Status& s) {
      results[i].push_back(s);
      lock_free.push_back(Peer::ContextLockIsFree(context));
      // The manager may be called back.
      EXPECT_TRUE(mgr.context_status(context).IsCancelled());
    }));
    writes.back()->SetData(data, sizeof(data));
    ASSERT_TRUE(mgr.AddWriteRange(context, writes.back().get()).ok());
  }
  EXPECT_EQ(2, Peer::Look(context).disks[0].unstarted_writes);
  mgr.CancelContext(context);
  mgr.CancelContext(context);
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(1u, results[i].size());
    EXPECT_TRUE(results[i][0].IsCancelled());
  }
  EXPECT_EQ((std::vector<bool>{true, true}), lock_free);
  // A write on the cancelled context is refused and never called back.
  Status refused = mgr.AddWriteRange(context, writes[0].get());
  EXPECT_TRUE(refused.IsCancelled());
  Peer::ServeAll(&mgr);
  Unregister(&mgr, context);
  EXPECT_EQ(1u, results[0].size());
  EXPECT_EQ(0, std::filesystem::file_size(file));
}

TEST_F(DiskIoMgrTest, NewRangesStartWithTheAverageFinalCapacity) {
  std::string file = MakeFile("f", 1024);
  Context* context;
  std::unique_ptr<DiskIoMgr> owned =
      StartWithoutThreads(1, 1024, 8388608, &process_tracker_, &context, nullptr);
  DiskIoMgr& mgr = *owned;
  for (int capacity : {2, 5}) {
    ranges_.emplace_back(new ScanRange(capacity));
    ScanRange* range = ranges_.back().get();
    range->Reset(file, 1024, 0, 0, false);
    ASSERT_TRUE(mgr.AddScanRanges(context, {range}, true).ok());
    // Read before the client asks, so the capacity stays as it is.
    ASSERT_TRUE(Peer::Serve(&mgr));
    std::string bytes;
    ASSERT_TRUE(Drain(range, &bytes).ok());
    EXPECT_EQ(capacity, Peer::Capacity(range));
  }
  EXPECT_EQ(3, Peer::Look(context).initial_capacity);
  ScanRange* next = NewRange(file, 1024);
  ASSERT_TRUE(mgr.AddScanRanges(context, {next}, true).ok());
  EXPECT_EQ(3, Peer::Capacity(next));
  Peer::ServeAll(&mgr);
  std::string bytes;
  ASSERT_TRUE(Drain(next, &bytes).ok());
  Unregister(&mgr, context);
}

TEST_F(DiskIoMgrTest, ReturnedContextsAreReusedOldestFirst) {
  DiskIoMgr mgr(1, 1, 1024, 8388608);
  ASSERT_TRUE(mgr.Init(&process_tracker_).ok());
  Context *a, *b, *c;
  ASSERT_TRUE(mgr.RegisterContext(nullptr, &a, nullptr).ok());
  ASSERT_TRUE(mgr.RegisterContext(nullptr, &b, nullptr).ok());
  EXPECT_NE(a, b);
  Unregister(&mgr, a);
  Unregister(&mgr, b);
  ASSERT_TRUE(mgr.RegisterContext(nullptr, &c, nullptr).ok());
  EXPECT_EQ(a, c);
  EXPECT_EQ(Context::Active, Peer::Look(c).state);
  EXPECT_TRUE(Peer::Look(c).status.ok());
  ASSERT_TRUE(mgr.RegisterContext(nullptr, &c, nullptr).ok());
  EXPECT_EQ(b, c);
  Unregister(&mgr, a);
  Unregister(&mgr, b);
}

// ---- Reading ----

TEST_F(DiskIoMgrTest, ALongRangeComesInMaximumBuffers) {
  for (bool hdfs : {false, true}) {
    SCOPED_TRACE(hdfs ? "hdfs" : "local");
    std::string file = hdfs ? MakeHdfsFile("long", 10485760) : MakeFile("long", 10485760);
    DiskIoMgr mgr(1, 1, 1024, 8388608);
    ASSERT_TRUE(mgr.Init(&process_tracker_).ok());
    MemTracker tracker(-1, "reader");
    Context* context;
    ASSERT_TRUE(mgr.RegisterContext(hdfs ? hdfs_ : nullptr, &context, &tracker).ok());
    ScanRange* range = NewRange(file, 10485760);
    ASSERT_TRUE(mgr.AddScanRanges(context, {range}).ok());
    ScanRange* got;
    ASSERT_TRUE(mgr.GetNextRange(context, &got).ok());
    ASSERT_EQ(range, got);
    std::string bytes;
    std::vector<int64_t> lens;
    ASSERT_TRUE(Drain(range, &bytes, &lens).ok());
    EXPECT_EQ((std::vector<int64_t>{8388608, 2097152}), lens);
    EXPECT_TRUE(bytes == Data(10485760, 0));
    Buffer* none;
    ASSERT_TRUE(range->GetNext(&none).ok());
    EXPECT_EQ(nullptr, none);
    ASSERT_TRUE(mgr.GetNextRange(context, &got).ok());
    EXPECT_EQ(nullptr, got);
    if (hdfs) {
      EXPECT_EQ(10485760, mgr.bytes_read_local(context));
    }
    Unregister(&mgr, context);
    EXPECT_EQ(0, tracker.consumption());
  }
}

TEST_F(DiskIoMgrTest, AFileShorterThanItsRangeEndsTheRange) {
  for (bool hdfs : {false, true}) {
    SCOPED_TRACE(hdfs ? "hdfs" : "local");
    std::string file = hdfs ? MakeHdfsFile("short", 1000) : MakeFile("short", 1000);
    DiskIoMgr mgr(1, 1, 256, 512);
    ASSERT_TRUE(mgr.Init(&process_tracker_).ok());
    Context* context;
    ASSERT_TRUE(mgr.RegisterContext(hdfs ? hdfs_ : nullptr, &context, nullptr).ok());
    ScanRange* range = NewRange(file, 1500, 100);
    ASSERT_TRUE(mgr.AddScanRanges(context, {range}, true).ok());
    std::string bytes;
    std::vector<int64_t> lens;
    ASSERT_TRUE(Drain(range, &bytes, &lens).ok());
    EXPECT_EQ(Data(1000, 0).substr(100), bytes);
    // A full buffer, then the rest with the end flag.
    EXPECT_EQ((std::vector<int64_t>{512, 388}), lens);
    Unregister(&mgr, context);
  }
}

TEST_F(DiskIoMgrTest, OpenAndReadErrorsEndOnlyTheirRange) {
  std::string good = MakeFile("good", 2000);
  std::string hdfs_good = MakeHdfsFile("good", 2000);
  std::string hdfs_seek = MakeHdfsFile("seek", 2000);
  std::filesystem::create_directories(dir_ + "/dir");
  struct Case {
    bool hdfs;
    std::string file;
    std::string message;
  };
  std::vector<Case> cases{
      {false, dir_ + "/missing",
       "Could not open file: " + dir_ + "/missing: Error(2): No such file or directory"},
      // A directory opens for reading but cannot be read.
      {false, dir_ + "/dir",
       "Could not read from " + dir_ + "/dir at byte offset: 0: Error(21): Is a directory"},
      {true, "/missing", "Failed to open HDFS file /missing\nError(2): No such file or directory"},
      {true, "/seek", "Error seeking to 5 in file: /seek \nError(22): Invalid argument"},
      {true, "/read", "Error reading from HDFS file: /read\nError(5): Input/output error"},
  };
  MakeHdfsFile("read", 2000);
  orvexHdfsFault seek{ORVEX_HDFS_FAULT_SEEK, "/seek", EINVAL, 0, 0, 0, 0, 0};
  orvexHdfsFault read{ORVEX_HDFS_FAULT_READ, "/read", EIO, 0, 0, 0, 0, 0};
  ASSERT_EQ(0, orvexHdfsAddFault(&seek));
  ASSERT_EQ(0, orvexHdfsAddFault(&read));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    DiskIoMgr mgr(1, 1, 1024, 8388608);
    ASSERT_TRUE(mgr.Init(&process_tracker_).ok());
    Context* context;
    ASSERT_TRUE(mgr.RegisterContext(c.hdfs ? hdfs_ : nullptr, &context, nullptr).ok());
    ScanRange* bad = NewRange(c.file, 1000, 5);
    ScanRange* ok = NewRange(c.hdfs ? hdfs_good : good, 1000, 5);
    ASSERT_TRUE(mgr.AddScanRanges(context, {bad, ok}).ok());
    for (int i = 0; i < 2; ++i) {
      ScanRange* range;
      ASSERT_TRUE(mgr.GetNextRange(context, &range).ok());
      std::string bytes;
      Status status = Drain(range, &bytes);
      if (range == bad) {
        EXPECT_EQ(c.message, status.GetErrorMsg());
        EXPECT_EQ(StatusCode::INTERNAL_ERROR, status.code());
      } else {
        EXPECT_TRUE(status.ok()) << status.GetErrorMsg();
        EXPECT_EQ(Data(2000, 0).substr(5, 1000), bytes);
      }
    }
    EXPECT_TRUE(mgr.context_status(context).ok());
    Unregister(&mgr, context);
    EXPECT_EQ(0, OrvexdMetrics::IO_MGR_NUM_OPEN_FILES->value());
  }
}

TEST_F(DiskIoMgrTest, BadRangesAreRefusedBeforeAnythingIsAdded) {
  std::string file = MakeFile("f", 100);
  Context* context;
  std::unique_ptr<DiskIoMgr> owned =
      StartWithoutThreads(2, 1024, 8388608, &process_tracker_, &context, nullptr);
  DiskIoMgr& mgr = *owned;
  ASSERT_TRUE(mgr.AddScanRanges(context, {}).ok());
  for (auto bad : {std::make_pair(2, 10), std::make_pair(-1, 10), std::make_pair(0, 0)}) {
    Status status =
        mgr.AddScanRanges(context, {NewRange(file, 10), NewRange(file, bad.second, 0, bad.first)});
    EXPECT_FALSE(status.ok());
    EXPECT_EQ(0, mgr.num_unstarted_ranges(context));
  }
  EXPECT_EQ("Invalid scan range.  Bad disk id: 2",
            mgr.AddScanRanges(context, {NewRange(file, 10, 0, 2)}).GetErrorMsg());
  // The default maximum: one byte over is refused before the file is looked
  // at.
  Buffer* over;
  EXPECT_EQ("Cannot perform sync read larger than 8388608. Request was 8388609",
            mgr.Read(context, NewRange(dir_ + "/absent", 8388609), &over).GetErrorMsg());
  EXPECT_EQ(nullptr, over);
  EXPECT_EQ(0, Peer::QueueLength(&mgr, 0));
  // Over the synchronous limit: refused, the context unchanged.
  DiskIoMgr small(1, 1, 1024, 8192);
  ASSERT_TRUE(Peer::InitWithoutThreads(&small, &process_tracker_).ok());
  Context* small_context;
  ASSERT_TRUE(small.RegisterContext(nullptr, &small_context, nullptr).ok());
  Buffer* buffer;
  Status status = small.Read(small_context, NewRange(file, 8193), &buffer);
  EXPECT_EQ("Cannot perform sync read larger than 8192. Request was 8193", status.GetErrorMsg());
  EXPECT_EQ(StatusCode::INTERNAL_ERROR, status.code());
  EXPECT_EQ(nullptr, buffer);
  Peer::View v = Peer::Look(small_context);
  EXPECT_TRUE(v.valid);
  EXPECT_EQ(0, v.disks_with_ranges);
  EXPECT_EQ(0, Peer::QueueLength(&small, 0));
  Unregister(&small, small_context);
  Unregister(&mgr, context);
}

TEST_F(DiskIoMgrTest, DisksOfferRangesOneAtATime) {
  std::vector<std::string> files;
  for (int i = 0; i < 3; ++i) files.push_back(MakeFile("f" + std::to_string(i), 100, i));
  Context* context;
  std::unique_ptr<DiskIoMgr> owned =
      StartWithoutThreads(1, 1024, 8388608, &process_tracker_, &context, nullptr);
  DiskIoMgr& mgr = *owned;
  std::vector<ScanRange*> ranges;
  for (const std::string& f : files) ranges.push_back(NewRange(f, 100));
  ASSERT_TRUE(mgr.AddScanRanges(context, ranges).ok());

  // A client asking before any offer waits for one.
  std::atomic<bool> returned{false};
  ScanRange* first = nullptr;
  std::thread client([&] {
    EXPECT_TRUE(mgr.GetNextRange(context, &first).ok());
    returned = true;
  });
  EXPECT_FALSE(returned.load());
  // Offers ranges[0]; with nothing to read the turn ends there, unless the
  // woken client took the offer and queued the context again before the
  // turn looked once more: then the turn went on as the next one would.
  const bool read_in_first_turn = Peer::Serve(&mgr);
  client.join();
  EXPECT_EQ(ranges[0], first);
  if (!read_in_first_turn) {
    // No second offer until the first was taken: then ranges[1] is offered
    // and ranges[0] read in the same turn.
    EXPECT_EQ(0, Peer::Look(context).ready_to_start);
    ASSERT_TRUE(Peer::Serve(&mgr));
  }
  EXPECT_EQ(1, Peer::Look(context).ready_to_start);
  ScanRange* second;
  ASSERT_TRUE(mgr.GetNextRange(context, &second).ok());
  EXPECT_EQ(ranges[1], second);

  // Two clients wait; the offer of the last range wakes both: one gets it,
  // the other finds nothing left.
  ScanRange* got[2] = {nullptr, nullptr};
  std::thread a([&] { EXPECT_TRUE(mgr.GetNextRange(context, &got[0]).ok()); });
  std::thread b([&] { EXPECT_TRUE(mgr.GetNextRange(context, &got[1]).ok()); });
  // Serve until ranges[2] has been offered.
  while (Peer::Look(context).num_unstarted > 0) Peer::Serve(&mgr);
  a.join();
  b.join();
  EXPECT_TRUE((got[0] == ranges[2] && got[1] == nullptr) ||
              (got[1] == ranges[2] && got[0] == nullptr));
  Peer::ServeAll(&mgr);
  for (int i = 0; i < 3; ++i) {
    std::string bytes;
    ASSERT_TRUE(Drain(ranges[i], &bytes).ok());
    EXPECT_EQ(Data(100, i), bytes);
  }
  Unregister(&mgr, context);
}

TEST_F(DiskIoMgrTest, CachedReadsAndTheirFallback) {
  std::string cached = MakeHdfsFile("cached", 5000, 1);
  std::string plain = MakeHdfsFile("plain", 5000, 2);
  std::string short_buffer = MakeHdfsFile("short", 5000, 3);
  ASSERT_EQ(0, orvexHdfsSetCached(hdfs_, cached.c_str(), 1));
  ASSERT_EQ(0, orvexHdfsSetCached(hdfs_, short_buffer.c_str(), 1));
  orvexHdfsFault fault{ORVEX_HDFS_FAULT_READ_ZERO, "/short", 0, 0, 0, 0, 1000, 0};
  ASSERT_EQ(0, orvexHdfsAddFault(&fault));
  DiskIoMgr mgr(1, 1, 1024, 8388608);
  ASSERT_TRUE(mgr.Init(&process_tracker_).ok());
  MemTracker tracker(-1, "reader");
  Context* context;
  ASSERT_TRUE(mgr.RegisterContext(hdfs_, &context, &tracker).ok());
  int64_t buffers_before = OrvexdMetrics::IO_MGR_NUM_BUFFERS->value();
  ScanRange* c = NewRange(cached, 4000, 500, 0, true);
  ASSERT_TRUE(mgr.AddScanRanges(context, {c}).ok());
  ScanRange* got;
  ASSERT_TRUE(mgr.GetNextRange(context, &got).ok());
  ASSERT_EQ(c, got);
  Buffer* buffer;
  ASSERT_TRUE(c->GetNext(&buffer).ok());
  ASSERT_NE(nullptr, buffer);
  EXPECT_TRUE(buffer->eosr());
  EXPECT_EQ(4000, buffer->len());
  EXPECT_EQ(Data(5000, 1).substr(500, 4000),
            std::string(reinterpret_cast<char*>(buffer->buffer()), buffer->len()));
  // The client's memory is the HDFS client's: nobody is charged.
  EXPECT_EQ(0, tracker.consumption());
  buffer->SetMemTracker(&tracker);
  EXPECT_EQ(0, tracker.consumption());
  EXPECT_EQ(buffers_before, OrvexdMetrics::IO_MGR_NUM_BUFFERS->value());
  buffer->Return();
  EXPECT_EQ(4000, mgr.bytes_read_dn_cache(context));

  // Not cached, or cut short: read normally, from the range's start.
  for (const std::string& file : {plain, short_buffer}) {
    SCOPED_TRACE(file);
    ScanRange* r = NewRange(file, 4000, 500, 0, true);
    ASSERT_TRUE(mgr.AddScanRanges(context, {r}).ok());
    ASSERT_TRUE(mgr.GetNextRange(context, &got).ok());
    ASSERT_EQ(r, got);
    std::string bytes;
    ASSERT_TRUE(Drain(r, &bytes).ok());
    EXPECT_EQ(Data(5000, file == plain ? 2 : 3).substr(500, 4000), bytes);
  }
  // Scheduled at once: the cached read is made in the caller's thread.
  ScanRange* now = NewRange(cached, 100, 0, 0, true);
  ASSERT_TRUE(mgr.AddScanRanges(context, {now}, true).ok());
  EXPECT_EQ(1, mgr.queue_size(context));
  std::string bytes;
  ASSERT_TRUE(Drain(now, &bytes).ok());
  EXPECT_EQ(Data(5000, 1).substr(0, 100), bytes);
  Unregister(&mgr, context);

  // A local context reads normally.
  ASSERT_TRUE(mgr.RegisterContext(nullptr, &context, nullptr).ok());
  ScanRange* local = NewRange(dir_ + "/hdfs/cached", 100, 0, 0, true);
  ASSERT_TRUE(mgr.AddScanRanges(context, {local}).ok());
  ASSERT_TRUE(mgr.GetNextRange(context, &got).ok());
  bytes.clear();
  ASSERT_TRUE(Drain(local, &bytes).ok());
  EXPECT_EQ(Data(5000, 1).substr(0, 100), bytes);
  Unregister(&mgr, context);
}

TEST_F(DiskIoMgrTest, ATrackerOverItsLimitCancelsTheContext) {
  std::string file = MakeFile("f", 4096);
  for (bool process_limit : {false, true}) {
    SCOPED_TRACE(process_limit ? "process tracker" : "reader's tracker");
    MemTracker process(process_limit ? 100 : -1, "Process");
    MemTracker reader(process_limit ? -1 : 100, "reader");
    Context* context;
    std::unique_ptr<DiskIoMgr> owned =
        StartWithoutThreads(1, 1024, 8388608, &process, &context, &reader);
    DiskIoMgr& mgr = *owned;
    ScanRange* range = NewRange(file, 4096);
    ASSERT_TRUE(mgr.AddScanRanges(context, {range}, true).ok());
    (process_limit ? process : reader).Consume(200);
    // The turn cancels the context and leaves it.
    EXPECT_FALSE(Peer::Serve(&mgr));
    EXPECT_TRUE(mgr.context_status(context).IsMemLimitExceeded());
    Buffer* buffer;
    Status status = range->GetNext(&buffer);
    EXPECT_TRUE(status.IsMemLimitExceeded());
    EXPECT_EQ("Memory limit exceeded", status.GetErrorMsg());
    ScanRange* next;
    EXPECT_TRUE(mgr.GetNextRange(context, &next).IsMemLimitExceeded());
    (process_limit ? process : reader).Release(200);
    Peer::ServeAll(&mgr);
    Unregister(&mgr, context);
  }
}

TEST_F(DiskIoMgrTest, AFailedBufferAllocationCancelsTheContext) {
  std::string file = MakeFile("f", 4096);
  Context* context;
  std::unique_ptr<DiskIoMgr> owned =
      StartWithoutThreads(1, 1024, 8388608, &process_tracker_, &context, nullptr);
  DiskIoMgr& mgr = *owned;
  ScanRange* range = NewRange(file, 4096);
  ASSERT_TRUE(mgr.AddScanRanges(context, {range}, true).ok());
  mgr.set_fail_buffer_allocations_for_testing(true);
  ASSERT_TRUE(Peer::Serve(&mgr));
  Buffer* buffer;
  EXPECT_TRUE(range->GetNext(&buffer).IsMemLimitExceeded());
  EXPECT_TRUE(mgr.context_status(context).IsMemLimitExceeded());
  Peer::ServeAll(&mgr);
  Unregister(&mgr, context);
  EXPECT_EQ(0, mgr.num_allocated_buffers());
}

TEST_F(DiskIoMgrTest, LowMemoryParksRangesWithDataWaiting) {
  std::string file = MakeFile("f", 4 * 4096);
  DiskIoMgr mgr(1, 1, 4096, 4096);
  ASSERT_TRUE(Peer::InitWithoutThreads(&mgr, &process_tracker_).ok());
  // 64 MiB of room is not more than the threshold.
  MemTracker reader(64 * MiB, "reader");
  Context* context;
  ASSERT_TRUE(mgr.RegisterContext(nullptr, &context, &reader).ok());
  ScanRange* range = NewRange(file, 4 * 4096);
  ASSERT_TRUE(mgr.AddScanRanges(context, {range}, true).ok());
  // Nothing queued: read although memory is short.
  ASSERT_TRUE(Peer::Serve(&mgr));
  EXPECT_EQ(1, mgr.queue_size(context));
  EXPECT_FALSE(Peer::Blocked(range));
  // A buffer waits for the client: parked.
  ASSERT_TRUE(Peer::Serve(&mgr));
  EXPECT_EQ(1, mgr.queue_size(context));
  EXPECT_TRUE(Peer::Blocked(range));
  EXPECT_EQ(1, Peer::Look(context).blocked);
  EXPECT_FALSE(Peer::Serve(&mgr));
  // The client takes it: the range is read again.
  Buffer* buffer;
  ASSERT_TRUE(range->GetNext(&buffer).ok());
  EXPECT_FALSE(Peer::Blocked(range));
  EXPECT_EQ(0, Peer::Look(context).blocked);
  std::string bytes(reinterpret_cast<char*>(buffer->buffer()), buffer->len());
  buffer->Return();
  ASSERT_TRUE(Peer::Serve(&mgr));
  EXPECT_EQ(1, mgr.queue_size(context));
  ASSERT_TRUE(Drain(range, &bytes, nullptr, &mgr).ok());
  EXPECT_EQ(Data(4 * 4096, 0), bytes);
  Unregister(&mgr, context);
}

TEST_F(DiskIoMgrTest, AFullQueueStopsReadingUntilTheClientTakesABuffer) {
  std::string file = MakeFile("f", 8 * 1024);
  Context* context;
  std::unique_ptr<DiskIoMgr> owned =
      StartWithoutThreads(1, 1024, 1024, &process_tracker_, &context, nullptr);
  DiskIoMgr& mgr = *owned;
  ScanRange* range = NewRange(file, 8 * 1024);
  ASSERT_TRUE(mgr.AddScanRanges(context, {range}, true).ok());
  // Capacity 2: the second buffer fills the queue, which then shrinks to
  // no less than 2.
  ASSERT_TRUE(Peer::Serve(&mgr));
  ASSERT_TRUE(Peer::Serve(&mgr));
  EXPECT_TRUE(Peer::Blocked(range));
  EXPECT_EQ(ScanRange::MIN_QUEUE_CAPACITY, Peer::Capacity(range));
  EXPECT_FALSE(Peer::Serve(&mgr));
  Buffer* buffer;
  ASSERT_TRUE(range->GetNext(&buffer).ok());
  buffer->Return();
  EXPECT_TRUE(Peer::Serve(&mgr));
  Peer::ServeAll(&mgr);
  mgr.CancelContext(context);
  Peer::ServeAll(&mgr);
  Unregister(&mgr, context);
  EXPECT_EQ(0, mgr.num_buffers_in_readers());
}

TEST_F(DiskIoMgrTest, CancelWakesAWaitingClient) {
  std::string file = MakeFile("f", 4096);
  for (bool whole_context : {true, false}) {
    SCOPED_TRACE(whole_context ? "context" : "range");
    Context* context;
    std::unique_ptr<DiskIoMgr> owned =
        StartWithoutThreads(1, 1024, 8388608, &process_tracker_, &context, nullptr);
    DiskIoMgr& mgr = *owned;
    ScanRange* range = NewRange(file, 4096);
    ASSERT_TRUE(mgr.AddScanRanges(context, {range}, true).ok());
    Status result;
    std::thread client([&] {
      Buffer* buffer;
      result = range->GetNext(&buffer);
      EXPECT_EQ(nullptr, buffer);
    });
    Status error(StatusCode::RUNTIME_ERROR, "stop");
    if (whole_context) {
      mgr.CancelContext(context);
    } else {
      range->Cancel(error);
      range->Cancel(Status::CANCELLED);
    }
    client.join();
    if (whole_context) {
      EXPECT_TRUE(result.IsCancelled());
    } else {
      EXPECT_EQ("stop", result.GetErrorMsg());
      EXPECT_TRUE(mgr.context_status(context).ok());
    }
    Peer::ServeAll(&mgr);
    Unregister(&mgr, context);
  }
}

TEST_F(DiskIoMgrTest, CancelWhileADiskThreadReads) {
  std::string file = MakeFile("f", 4096);
  Context* context;
  std::unique_ptr<DiskIoMgr> owned =
      StartWithoutThreads(1, 1024, 8388608, &process_tracker_, &context, nullptr);
  DiskIoMgr& mgr = *owned;
  ScanRange* range = NewRange(file, 4096);
  ASSERT_TRUE(mgr.AddScanRanges(context, {range}, true).ok());
  DiskIoMgr::RequestRange* taken;
  Context* taken_context;
  ASSERT_TRUE(Peer::Take(&mgr, 0, &taken, &taken_context));
  ASSERT_EQ(range, taken);
  // The cancel cannot reach the range the thread holds.
  mgr.CancelContext(context);
  Peer::Process(&mgr, 0, taken, taken_context);
  Buffer* buffer;
  EXPECT_TRUE(range->GetNext(&buffer).IsCancelled());
  EXPECT_EQ(0, mgr.num_buffers_in_readers());
  EXPECT_EQ(1, mgr.num_allocated_buffers());  // back on its free list
  Peer::ServeAll(&mgr);
  Unregister(&mgr, context);
}

// ---- Writing ----

TEST_F(DiskIoMgrTest, WriteRanges) {
  DiskIoMgr mgr(1, 1, 1024, 8388608);
  ASSERT_TRUE(mgr.Init(&process_tracker_).ok());
  Context* context;
  ASSERT_TRUE(mgr.RegisterContext(nullptr, &context, nullptr).ok());
  std::string empty = MakeFile("empty", 0);
  std::vector<uint8_t> data(4096, 0xab);
  std::string scratch = MakeFile("scratch", 0);
  typedef DiskIoMgr::WriteStep Step;
  struct Case {
    std::string file;
    int64_t offset, len;
    // "<fd>" stands for the file descriptor, whose number is not known here.
    std::string message;
    int64_t file_size;
    Step fault = Step::NONE;
    int error = 0;
  };
  const std::string enospc = "Error(28): No space left on device";
  std::vector<Case> cases{
      {dir_ + "/missing", 0, 4096,
       "fopen(" + dir_ + "/missing, \"rb+\") failed with errno=2 description=Error(2): No such "
       "file or directory",
       -1},
      {empty, 100, 0, "", 0},
      {empty, 8192, 4096, "", 12288},
      // A device that cannot reserve space: the real call's failure.
      {"/dev/full", 0, 4096,
       "posix_fallocate(<fd>, 0, 4096) failed for file /dev/full with returnval=19 "
       "description=Error(19): No such device",
       -1},
      // Nothing to reserve, and an offset no file has: the real seek fails.
      {scratch, -1, 0,
       "fseek(" + scratch + ", -1, SEEK_SET) failed with errno=22 description=Error(22): "
       "Invalid argument",
       0},
      // A full disk at each step.
      {scratch, 0, 4096,
       "posix_fallocate(<fd>, 0, 4096) failed for file " + scratch +
           " with returnval=28 description=" + enospc,
       0, Step::FALLOCATE, ENOSPC},
      {scratch, 4096, 4096,
       "fseek(" + scratch + ", 4096, SEEK_SET) failed with errno=5 description=Error(5): "
       "Input/output error",
       -1, Step::SEEK, EIO},
      {scratch, 0, 4096,
       "fwrite(buffer, 1, 4096, " + scratch + ") failed with errno=28 description=" + enospc, -1,
       Step::WRITE, ENOSPC},
      {scratch, 0, 4096, "fclose(" + scratch + ") failed", -1, Step::CLOSE, EIO},
  };
  auto matches = [](const std::string& message, const std::string& pattern) {
    size_t at = pattern.find("<fd>");
    if (at == std::string::npos) return message == pattern;
    const std::string suffix = pattern.substr(at + 4);
    if (message.size() < at + suffix.size() + 1 || message.compare(0, at, pattern, 0, at) != 0 ||
        message.compare(message.size() - suffix.size(), suffix.size(), suffix) != 0) {
      return false;
    }
    const std::string fd = message.substr(at, message.size() - suffix.size() - at);
    return fd.find_first_not_of("0123456789") == std::string::npos;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file + " " + std::to_string(c.len) + " fault " +
                 std::to_string(static_cast<int>(c.fault)));
    mgr.set_write_fault_for_testing(c.fault, c.error);
    Mutex lock;
    std::condition_variable cv;
    std::vector<Status> results;
    DiskIoMgr::WriteRange write(c.file, c.offset, 0, [&](const Status& s) {
      MutexLock l(&lock);
      results.push_back(s);
      cv.notify_all();
    });
    write.SetData(data.data(), c.len);
    ASSERT_TRUE(mgr.AddWriteRange(context, &write).ok());
    {
      // A write that never completes fails here instead of hanging.
      UniqueLock l(&lock);
      ASSERT_TRUE(cv.wait_for(l.native(), std::chrono::seconds(60),
                              [&] { return !results.empty(); }))
          << "the write did not complete";
    }
    EXPECT_TRUE(matches(results[0].GetErrorMsg(), c.message)) << results[0].GetErrorMsg();
    // The context goes on: the client decides what a failed write means.
    EXPECT_EQ(Context::Active, Peer::Look(context).state);
    if (!c.message.empty()) {
      EXPECT_EQ(StatusCode::RUNTIME_ERROR, results[0].code());
    }
    if (c.file_size >= 0) {
      ASSERT_EQ(c.file_size, static_cast<int64_t>(std::filesystem::file_size(c.file)));
    }
  }
  mgr.set_write_fault_for_testing(Step::NONE, 0);
  std::ifstream in(empty, std::ios::binary);
  std::string contents((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(std::string(8192, '\0') + std::string(4096, '\xab'), contents);
  Unregister(&mgr, context);
}

TEST_F(DiskIoMgrTest, WritesOfOneDiskStartAndFinishInOrder) {
  std::string file = MakeFile("w", 0);
  Context* context;
  std::unique_ptr<DiskIoMgr> owned =
      StartWithoutThreads(1, 1024, 8388608, &process_tracker_, &context, nullptr);
  DiskIoMgr& mgr = *owned;
  std::vector<int> order;
  std::vector<bool> lock_free;
  uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  std::vector<std::unique_ptr<DiskIoMgr::WriteRange>> writes;
  for (int i = 0; i < 3; ++i) {
    writes.emplace_back(new DiskIoMgr::WriteRange(file, 8 * i, 0, [&, i](const Status& s) {
      EXPECT_TRUE(s.ok());
      order.push_back(i);
      lock_free.push_back(Peer::ContextLockIsFree(context));
      // The disk's counts are already updated.
      EXPECT_EQ(2 - i, Peer::Look(context).disks[0].remaining);
    }));
    writes.back()->SetData(data, sizeof(data));
    ASSERT_TRUE(mgr.AddWriteRange(context, writes.back().get()).ok());
  }
  Peer::ServeAll(&mgr);
  EXPECT_EQ((std::vector<int>{0, 1, 2}), order);
  EXPECT_EQ((std::vector<bool>{true, true, true}), lock_free);
  EXPECT_EQ(24u, std::filesystem::file_size(file));
  Unregister(&mgr, context);
}


// ---- Read-ahead, early stops, fairness, failures, counters, threads ----

// Reads of a range: the bytes, each buffer's length and whether every
// buffer pointed into 'client' (when given) at its offset.
struct Drained {
  Status status;
  std::string bytes;
  std::vector<int64_t> lens;
  bool in_client_memory = true;
};

Drained DrainInto(ScanRange* range, const uint8_t* client) {
  Drained d;
  while (true) {
    Buffer* buffer;
    d.status = range->GetNext(&buffer);
    if (!d.status.ok() || buffer == nullptr) return d;
    if (client != nullptr) {
      d.in_client_memory &= buffer->buffer() == client + d.bytes.size() && buffer->buffer_len() == 0;
    }
    d.bytes.append(reinterpret_cast<char*>(buffer->buffer()), buffer->len());
    d.lens.push_back(buffer->len());
    bool eosr = buffer->eosr();
    buffer->Return();
    if (eosr) return d;
  }
}

TEST_F(DiskIoMgrTest, ReadAheadStopsAtTheRangesEnd) {
  // Room for every buffer: the disk reads the whole range ahead of its
  // client, then nothing more, and the context leaves the disk's queue
  // instead of waking a thread for nothing.
  std::string file = MakeFile("f", 2500);
  Context* context;
  std::unique_ptr<DiskIoMgr> mgr =
      StartWithoutThreads(1, 1024, 1024, &process_tracker_, &context, nullptr);
  ranges_.emplace_back(new ScanRange(ScanRange::MAX_QUEUE_CAPACITY));
  ScanRange* range = ranges_.back().get();
  range->Reset(file, 2500, 0, 0, false);
  ASSERT_TRUE(mgr->AddScanRanges(context, {range}, true).ok());
  for (int turn = 0; turn < 3; ++turn) ASSERT_TRUE(Peer::Serve(mgr.get())) << turn;
  EXPECT_EQ(3, mgr->queue_size(context));
  // The thread that took the last buffer left the context off the queue.
  EXPECT_EQ(0, Peer::QueueLength(mgr.get(), 0));
  EXPECT_FALSE(Peer::Serve(mgr.get()));
  Peer::View view = Peer::Look(context);
  EXPECT_TRUE(view.valid) << view.debug;
  EXPECT_EQ(0, view.disks[0].remaining);
  EXPECT_EQ(0, view.disks[0].in_flight);
  EXPECT_FALSE(view.disks[0].on_queue);
  Drained d = DrainInto(range, nullptr);
  ASSERT_TRUE(d.status.ok()) << d.status.GetErrorMsg();
  EXPECT_EQ(Data(2500, 0), d.bytes);
  EXPECT_EQ((std::vector<int64_t>{1024, 1024, 452}), d.lens);
  // Past the end: nothing, and still no disk work.
  Buffer* none;
  ASSERT_TRUE(range->GetNext(&none).ok());
  EXPECT_EQ(nullptr, none);
  EXPECT_FALSE(Peer::Serve(mgr.get()));
  Unregister(mgr.get(), context);
}

TEST_F(DiskIoMgrTest, ReadAheadQueueGrowsToItsCap) {
  // A client that always finds the queue empty raises the read-ahead by one
  // per wait, up to the cap and no further; a disk that fills it lowers it
  // to the minimum and no further.
  const int64_t buffers = ScanRange::MAX_QUEUE_CAPACITY + 20;
  std::string file = MakeFile("f", buffers * 1024);
  Context* context;
  std::unique_ptr<DiskIoMgr> mgr =
      StartWithoutThreads(1, 1024, 1024, &process_tracker_, &context, nullptr);
  ScanRange* range = NewRange(file, buffers * 1024);
  ASSERT_TRUE(mgr->AddScanRanges(context, {range}, true).ok());
  const int initial = Peer::Capacity(range);
  std::vector<int> seen;
  for (int64_t i = 0; i < buffers; ++i) {
    // The client asks first and waits; once its wait has raised the
    // capacity, the disk reads one buffer.
    const int expected = std::min<int>(initial + static_cast<int>(i) + 1,
                                       ScanRange::MAX_QUEUE_CAPACITY);
    Buffer* buffer = nullptr;
    Status status;
    std::thread client([&] { status = range->GetNext(&buffer); });
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTestWaitMs);
    while (Peer::Capacity(range) < expected && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    ASSERT_TRUE(Peer::Serve(mgr.get()));
    client.join();
    ASSERT_TRUE(status.ok()) << status.GetErrorMsg();
    ASSERT_NE(nullptr, buffer);
    seen.push_back(Peer::Capacity(range));
    buffer->Return();
  }
  EXPECT_EQ(std::min<int>(initial + 1, ScanRange::MAX_QUEUE_CAPACITY), seen.front());
  EXPECT_EQ(ScanRange::MAX_QUEUE_CAPACITY, seen.back());
  EXPECT_EQ(ScanRange::MAX_QUEUE_CAPACITY, *std::max_element(seen.begin(), seen.end()));
  Unregister(mgr.get(), context);

  // The other way: the disk fills the queue before the client takes any.
  std::string file2 = MakeFile("g", 40 * 1024);
  Context* context2;
  std::unique_ptr<DiskIoMgr> mgr2 =
      StartWithoutThreads(1, 1024, 1024, &process_tracker_, &context2, nullptr);
  ranges_.emplace_back(new ScanRange(8));
  ScanRange* range2 = ranges_.back().get();
  range2->Reset(file2, 40 * 1024, 0, 0, false);
  ASSERT_TRUE(mgr2->AddScanRanges(context2, {range2}, true).ok());
  while (true) {
    while (Peer::Serve(mgr2.get())) {
    }
    Buffer* buffer;
    ASSERT_TRUE(range2->GetNext(&buffer).ok());
    if (buffer == nullptr) break;
    EXPECT_GE(Peer::Capacity(range2), ScanRange::MIN_QUEUE_CAPACITY);
    bool eosr = buffer->eosr();
    buffer->Return();
    if (eosr) break;
  }
  EXPECT_EQ(ScanRange::MIN_QUEUE_CAPACITY, Peer::Capacity(range2));
  Unregister(mgr2.get(), context2);
}

TEST_F(DiskIoMgrTest, ClientBuffersReceiveTheBytesWithoutManagerMemory) {
  // Reads straight into the caller's memory: every buffer points into it
  // at its offset, nothing is taken from the pool or charged to a tracker,
  // and the bytes past the range stay as they were.
  struct Case {
    int64_t len;
    int64_t read_size;
    bool hdfs;
    std::vector<int64_t> lens;
  };
  std::vector<Case> cases{
      {2500, 0, false, {1024, 1024, 452}},   // pieces of the largest buffer
      {2500, 1000, false, {1000, 1000, 500}},
      {2500, 4096, false, {1024, 1024, 452}},  // never more than the largest buffer
      {1024, 0, false, {1024}},
      {1, 0, false, {1}},
      {2500, 1000, true, {1000, 1000, 500}},
  };
  std::string file = MakeFile("f", 4000);
  std::string hdfs_file = MakeHdfsFile("f", 4000);
  MemTracker reader(-1, "reader", &process_tracker_);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.len) + "/" + std::to_string(c.read_size) +
                 (c.hdfs ? " hdfs" : " local"));
    DiskIoMgr mgr(1, 2, 1024, 1024);
    ASSERT_TRUE(mgr.Init(&process_tracker_).ok());
    Context* context;
    ASSERT_TRUE(mgr.RegisterContext(c.hdfs ? hdfs_ : nullptr, &context, &reader).ok());
    std::vector<uint8_t> memory(c.len + 64, 0xee);
    ScanRange* range = NewRange(c.hdfs ? hdfs_file : file, c.len, 7);
    range->SetClientBuffer(memory.data(), c.len, c.read_size);
    EXPECT_TRUE(range->has_client_buffer());
    ASSERT_TRUE(mgr.AddScanRanges(context, {range}, true).ok());
    Drained d = DrainInto(range, memory.data());
    ASSERT_TRUE(d.status.ok()) << d.status.GetErrorMsg();
    EXPECT_TRUE(d.in_client_memory);
    EXPECT_EQ(c.lens, d.lens);
    EXPECT_EQ(Data(4000, 0).substr(7, c.len), d.bytes);
    EXPECT_EQ(Data(4000, 0).substr(7, c.len),
              std::string(reinterpret_cast<char*>(memory.data()), c.len));
    EXPECT_EQ(std::vector<uint8_t>(64, 0xee),
              std::vector<uint8_t>(memory.begin() + c.len, memory.end()));
    EXPECT_EQ(0, mgr.num_buffer_allocations());
    EXPECT_EQ(0, reader.consumption());
    // A range object is reset for its next use: without a client buffer.
    range->Reset(file, 10, 0, 0, false);
    EXPECT_FALSE(range->has_client_buffer());
    mgr.UnregisterContext(context);
    EXPECT_EQ(0, mgr.num_buffers_in_readers());
  }
  reader.UnregisterFromParent();
}

TEST_F(DiskIoMgrTest, ClientBufferPiecesReachTheirFunctionBeforeTheHandOver) {
  // Each turn is read in pieces of at most the piece length, and each piece
  // goes to the range's function in order, pointing where it was read, all
  // before the turn's buffer is queued; a file shorter than its range ends
  // the pieces at its end; a cancelled range gets no call after Cancel.
  struct Case {
    const char* what;
    int64_t len;
    int64_t read_size;
    int64_t piece_len;
    bool hdfs;
    std::vector<int64_t> turns;
    std::vector<int64_t> pieces;
    int cancel_after_turns;  // -1: read to the end
  };
  std::vector<Case> cases{
      {"pieces within turns", 2500, 0, 300, false, {1024, 1024, 452},
       {300, 300, 300, 124, 300, 300, 300, 124, 300, 152}, -1},
      {"a piece per turn", 2500, 1000, 1000, false, {1000, 1000, 500}, {1000, 1000, 500}, -1},
      {"piece longer than a turn", 2500, 0, 5000, false, {1024, 1024, 452}, {1024, 1024, 452},
       -1},
      {"hdfs", 2500, 1000, 400, true, {1000, 1000, 500},
       {400, 400, 200, 400, 400, 200, 400, 100}, -1},
      {"file shorter than the range", 3800, 0, 600, false, {1024, 1024, 1024, 528},
       {600, 424, 600, 424, 600, 424, 528}, -1},
      {"cancelled after one turn", 2500, 0, 300, false, {1024}, {300, 300, 300, 124}, 1},
  };
  const int64_t kFileLen = 4000;
  std::string file = MakeFile("pieces", kFileLen);
  std::string hdfs_file = MakeHdfsFile("pieces", kFileLen);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<DiskIoMgr> mgr(new DiskIoMgr(1, 1, 1024, 1024));
    ASSERT_TRUE(Peer::InitWithoutThreads(mgr.get(), &process_tracker_).ok());
    Context* context;
    ASSERT_TRUE(mgr->RegisterContext(c.hdfs ? hdfs_ : nullptr, &context, nullptr).ok());
    std::vector<uint8_t> memory(c.len, 0xee);
    const int64_t offset = 400;
    ranges_.emplace_back(new ScanRange(ScanRange::MAX_QUEUE_CAPACITY));
    ScanRange* range = ranges_.back().get();
    range->Reset(c.hdfs ? hdfs_file : file, c.len, offset, 0, false);
    range->SetClientBuffer(memory.data(), c.len, c.read_size);
    std::vector<int64_t> pieces;
    std::string piece_bytes;
    bool in_place = true;
    range->SetPieceReadFn(c.piece_len, [&](const uint8_t* piece, int64_t n) {
      in_place &= piece == memory.data() + piece_bytes.size();
      pieces.push_back(n);
      piece_bytes.append(reinterpret_cast<const char*>(piece), n);
    });
    ASSERT_TRUE(mgr->AddScanRanges(context, {range}, true).ok());
    int64_t queued = 0;
    for (size_t turn = 0; turn < c.turns.size(); ++turn) {
      ASSERT_TRUE(Peer::Serve(mgr.get())) << turn;
      queued += c.turns[turn];
      // Every piece of the turn went to the function before its buffer was
      // queued.
      EXPECT_EQ(queued, static_cast<int64_t>(piece_bytes.size())) << turn;
    }
    if (c.cancel_after_turns >= 0) {
      range->Cancel(Status::CANCELLED);
      while (Peer::Serve(mgr.get())) {
      }
      Buffer* buffer;
      EXPECT_FALSE(range->GetNext(&buffer).ok());
    } else {
      EXPECT_FALSE(Peer::Serve(mgr.get()));
      Drained d = DrainInto(range, memory.data());
      ASSERT_TRUE(d.status.ok()) << d.status.GetErrorMsg();
      EXPECT_TRUE(d.in_client_memory);
      EXPECT_EQ(c.turns, d.lens);
    }
    EXPECT_EQ(c.pieces, pieces);
    EXPECT_TRUE(in_place);
    const int64_t expected_len = std::accumulate(c.pieces.begin(), c.pieces.end(), int64_t{0});
    EXPECT_EQ(Data(kFileLen, 0).substr(offset, expected_len), piece_bytes);
    // A range object is reset for its next use: without the function.
    range->Reset(c.hdfs ? hdfs_file : file, 10, 0, 0, false);
    range->SetClientBuffer(memory.data(), 10);
    pieces.clear();
    piece_bytes.clear();
    ASSERT_TRUE(mgr->AddScanRanges(context, {range}, true).ok());
    ASSERT_TRUE(Peer::Serve(mgr.get()));
    Drained d = DrainInto(range, memory.data());
    ASSERT_TRUE(d.status.ok()) << d.status.GetErrorMsg();
    EXPECT_TRUE(pieces.empty());
    Unregister(mgr.get(), context);
  }
}

TEST_F(DiskIoMgrTest, AFailedReadInTheMiddleOfARange) {
  // The second read of a range fails: its client gets the first buffer
  // (unless it was still queued when the range was cancelled, which gives
  // queued buffers back), then the error; every buffer comes back, the
  // context goes on and reads its other range.
  MakeHdfsFile("mid", 5000);
  std::string other = MakeHdfsFile("other", 3000);
  MemTracker reader(-1, "reader", &process_tracker_);
  for (bool client_buffer : {false, true}) {
    SCOPED_TRACE(client_buffer ? "client buffer" : "pool buffers");
    orvexHdfsClearFaults();
    orvexHdfsFault fault{ORVEX_HDFS_FAULT_READ, "/mid", EIO, 0, 0, 1, 0, 0};
    ASSERT_EQ(0, orvexHdfsAddFault(&fault));
    DiskIoMgr mgr(1, 2, 1024, 1024);
    ASSERT_TRUE(mgr.Init(&process_tracker_).ok());
    Context* context;
    ASSERT_TRUE(mgr.RegisterContext(hdfs_, &context, &reader).ok());
    std::vector<uint8_t> memory(5000);
    ScanRange* bad = NewRange("/mid", 5000);
    if (client_buffer) bad->SetClientBuffer(memory.data(), memory.size());
    ScanRange* good = NewRange(other, 3000);
    ASSERT_TRUE(mgr.AddScanRanges(context, {bad, good}, true).ok());
    Drained d = DrainInto(bad, client_buffer ? memory.data() : nullptr);
    EXPECT_EQ("Error reading from HDFS file: /mid\nError(5): Input/output error",
              d.status.GetErrorMsg());
    EXPECT_TRUE(d.bytes.empty() || d.bytes.size() == 1024) << d.bytes.size();
    EXPECT_EQ(Data(5000, 0).substr(0, d.bytes.size()), d.bytes);
    // The error stays the range's answer.
    Buffer* buffer;
    EXPECT_EQ(d.status.GetErrorMsg(), bad->GetNext(&buffer).GetErrorMsg());
    Drained g = DrainInto(good, nullptr);
    ASSERT_TRUE(g.status.ok()) << g.status.GetErrorMsg();
    EXPECT_EQ(Data(3000, 0), g.bytes);
    EXPECT_TRUE(mgr.context_status(context).ok());
    mgr.UnregisterContext(context);
    EXPECT_EQ(0, mgr.num_buffers_in_readers());
    EXPECT_EQ(0, reader.consumption());
    EXPECT_EQ(0, OrvexdMetrics::IO_MGR_NUM_OPEN_FILES->value());
  }
  reader.UnregisterFromParent();
}

TEST_F(DiskIoMgrTest, AReaderThatStopsEarlyGivesEveryBufferBack) {
  // The disk threads read ahead while the client takes a few buffers and
  // abandons the range, keeping one buffer across the cancellation or not.
  // The queued buffers go back, the kept one is still readable, and once it
  // is returned nothing is held anywhere.
  const int64_t len = 200 * 1024;
  std::string file = MakeFile("f", len);
  MemTracker reader(-1, "reader", &process_tracker_);
  struct Case {
    int take;
    bool keep_last;
    bool client_buffer;
  };
  for (const Case& c : std::vector<Case>{{0, false, false},
                                         {2, false, false},
                                         {3, true, false},
                                         {3, true, true},
                                         {1, false, true}}) {
    SCOPED_TRACE(std::to_string(c.take) + (c.keep_last ? " keep" : "") +
                 (c.client_buffer ? " client" : ""));
    DiskIoMgr mgr(1, 3, 1024, 1024);
    ASSERT_TRUE(mgr.Init(&process_tracker_).ok());
    Context* context;
    ASSERT_TRUE(mgr.RegisterContext(nullptr, &context, &reader).ok());
    std::vector<uint8_t> memory(len);
    ranges_.emplace_back(new ScanRange(ScanRange::MAX_QUEUE_CAPACITY));
    ScanRange* range = ranges_.back().get();
    range->Reset(file, len, 0, 0, false);
    if (c.client_buffer) range->SetClientBuffer(memory.data(), len);
    ASSERT_TRUE(mgr.AddScanRanges(context, {range}, true).ok());
    Buffer* kept = nullptr;
    for (int i = 0; i < c.take; ++i) {
      Buffer* buffer;
      ASSERT_TRUE(range->GetNext(&buffer).ok());
      ASSERT_NE(nullptr, buffer);
      EXPECT_EQ(Data(len, 0).substr(i * 1024, 1024),
                std::string(reinterpret_cast<char*>(buffer->buffer()), buffer->len()));
      if (c.keep_last && i == c.take - 1) {
        kept = buffer;
      } else {
        buffer->Return();
      }
    }
    range->Cancel(Status::CANCELLED);
    Buffer* after;
    EXPECT_EQ(StatusCode::CANCELLED, range->GetNext(&after).code());
    if (kept != nullptr) {
      EXPECT_EQ(Data(len, 0).substr((c.take - 1) * 1024, 1024),
                std::string(reinterpret_cast<char*>(kept->buffer()), kept->len()));
      kept->Return();
    }
    // Unregistering waits for the disk threads, and checks that every
    // buffer came back.
    mgr.UnregisterContext(context);
    EXPECT_EQ(0, mgr.num_buffers_in_readers());
    EXPECT_EQ(0, reader.consumption());
    EXPECT_EQ(0, OrvexdMetrics::IO_MGR_NUM_OPEN_FILES->value());
  }
  reader.UnregisterFromParent();
}

TEST_F(DiskIoMgrTest, ContextsOnOneDiskAreServedInTurn) {
  // Eight contexts with work on one disk: every eight turns of its thread
  // serve each of them once, so none waits behind another's whole range,
  // and each gets its own bytes.
  const int kContexts = 8;
  const int kBuffers = 5;
  std::unique_ptr<DiskIoMgr> mgr(new DiskIoMgr(1, 1, 1024, 1024));
  ASSERT_TRUE(Peer::InitWithoutThreads(mgr.get(), &process_tracker_).ok());
  std::vector<Context*> contexts(kContexts);
  std::vector<ScanRange*> ranges;
  for (int i = 0; i < kContexts; ++i) {
    ASSERT_TRUE(mgr->RegisterContext(nullptr, &contexts[i], nullptr).ok());
    std::string file = MakeFile("f" + std::to_string(i), kBuffers * 1024, i);
    ranges_.emplace_back(new ScanRange(ScanRange::MAX_QUEUE_CAPACITY));
    ranges.push_back(ranges_.back().get());
    ranges.back()->Reset(file, kBuffers * 1024, 0, 0, false);
    ASSERT_TRUE(mgr->AddScanRanges(contexts[i], {ranges.back()}, true).ok());
  }
  std::vector<Context*> order;
  while (true) {
    DiskIoMgr::RequestRange* range;
    Context* context;
    if (!Peer::Take(mgr.get(), 0, &range, &context)) break;
    order.push_back(context);
    Peer::Process(mgr.get(), 0, range, context);
  }
  ASSERT_EQ(static_cast<size_t>(kContexts * kBuffers), order.size());
  for (size_t start = 0; start < order.size(); start += kContexts) {
    std::set<Context*> turn(order.begin() + start, order.begin() + start + kContexts);
    EXPECT_EQ(static_cast<size_t>(kContexts), turn.size()) << "turn from " << start;
  }
  for (int i = 0; i < kContexts; ++i) {
    Drained d = DrainInto(ranges[i], nullptr);
    ASSERT_TRUE(d.status.ok());
    EXPECT_EQ(Data(kBuffers * 1024, i), d.bytes);
    Unregister(mgr.get(), contexts[i]);
  }
}

TEST_F(DiskIoMgrTest, ManyContextsReadingAtOnceAreAllServed) {
  // The same with disk threads and clients running: 24 contexts, two
  // disks of two threads; every client gets every byte of its ranges.
  const int kContexts = 24;
  DiskIoMgr mgr(2, 2, 1024, 4096);
  ASSERT_TRUE(mgr.Init(&process_tracker_).ok());
  std::vector<std::string> files;
  for (int i = 0; i < 4; ++i) files.push_back(MakeFile("f" + std::to_string(i), 64 * 1024, i));
  std::vector<std::thread> clients;
  std::atomic<int> failures{0};
  for (int c = 0; c < kContexts; ++c) {
    clients.emplace_back([&, c] {
      Context* context;
      if (!mgr.RegisterContext(nullptr, &context, nullptr).ok()) {
        ++failures;
        return;
      }
      std::vector<std::unique_ptr<ScanRange>> own;
      std::vector<ScanRange*> add;
      for (int r = 0; r < 4; ++r) {
        own.emplace_back(new ScanRange());
        own.back()->Reset(files[(c + r) % 4], 64 * 1024 - c, c, r % 2, false);
        add.push_back(own.back().get());
      }
      if (!mgr.AddScanRanges(context, add).ok()) ++failures;
      for (int r = 0; r < 4; ++r) {
        ScanRange* range;
        if (!mgr.GetNextRange(context, &range).ok() || range == nullptr) {
          ++failures;
          break;
        }
        int index = static_cast<int>(std::find(add.begin(), add.end(), range) - add.begin());
        Drained d = DrainInto(range, nullptr);
        if (!d.status.ok() || d.bytes != Data(64 * 1024, (c + index) % 4).substr(c)) ++failures;
      }
      mgr.UnregisterContext(context);
    });
  }
  for (std::thread& t : clients) t.join();
  EXPECT_EQ(0, failures.load());
  EXPECT_EQ(0, mgr.num_buffers_in_readers());
}

TEST_F(DiskIoMgrTest, ReadCountersOfAContext) {
  // Bytes read, read time, reading threads and the disks read, per context.
  ObjectPool pool;
  RuntimeProfile profile(&pool, "scan");
  DiskIoMgr mgr(3, 1, 1024, 1024);
  ASSERT_TRUE(mgr.Init(&process_tracker_).ok());
  std::string a = MakeFile("a", 3000, 1);
  std::string b = MakeFile("b", 2000, 2);
  struct Case {
    std::vector<int> disks;
    int64_t bytes;
    int64_t bitmap;
  };
  for (const Case& c : std::vector<Case>{{{0, 2}, 5000, 5}, {{1}, 3000, 2}, {{2, 2}, 5000, 4}}) {
    std::string suffix = std::to_string(c.bitmap);
    RuntimeProfile::Counter* bytes = profile.AddCounter("BytesRead" + suffix, TCounterType::BYTES);
    RuntimeProfile::Counter* timer = profile.AddCounter("ReadTime" + suffix, TCounterType::TIME_NS);
    RuntimeProfile::Counter* active = profile.AddCounter("Active" + suffix, TCounterType::UNIT);
    RuntimeProfile::Counter* bitmap = profile.AddCounter("Disks" + suffix, TCounterType::UNIT);
    Context* context;
    ASSERT_TRUE(mgr.RegisterContext(nullptr, &context, nullptr).ok());
    mgr.set_bytes_read_counter(context, bytes);
    mgr.set_read_timer(context, timer);
    mgr.set_active_read_thread_counter(context, active);
    mgr.set_disks_access_bitmap(context, bitmap);
    std::vector<ScanRange*> add;
    for (size_t i = 0; i < c.disks.size(); ++i) {
      add.push_back(i == 0 ? NewRange(a, 3000, 0, c.disks[i]) : NewRange(b, 2000, 0, c.disks[i]));
    }
    ASSERT_TRUE(mgr.AddScanRanges(context, add).ok());
    while (true) {
      ScanRange* range;
      ASSERT_TRUE(mgr.GetNextRange(context, &range).ok());
      if (range == nullptr) break;
      ASSERT_TRUE(DrainInto(range, nullptr).status.ok());
    }
    EXPECT_EQ(c.bytes, bytes->value());
    EXPECT_GT(timer->value(), 0);
    EXPECT_EQ(0, active->value());
    EXPECT_EQ(c.bitmap, bitmap->value());
    mgr.UnregisterContext(context);
  }
}

TEST_F(DiskIoMgrTest, DiskThreadsPerDiskKind) {
  // One rotational and one flash disk: 1 and 8 threads unless a count is
  // given, by the constructor or the flag. Queues beyond the listed disks
  // (more disks asked for than the machine lists) count as rotational.
  ScopedTempDir root;
  root.WriteFile("proc/partitions",
                 "major minor  #blocks  name\n   8 0 100 sda\n   8 16 100 sdb\n");
  root.WriteFile("sys/block/sda/queue/rotational", "1\n");
  root.WriteFile("sys/block/sdb/queue/rotational", "0\n");
  DiskInfo::InitFromRoot(root.path());
  struct Case {
    int threads_per_disk;
    int flag;
    size_t expected;
    int num_disks = 0;
  };
  for (const Case& c : std::vector<Case>{{0, 0, 9},
                                         {3, 0, 6},
                                         {-1, 2, 4},
                                         {-1, 0, 9},
                                         {0, 0, 11, 4},
                                         {0, 0, 1, 1},
                                         {2, 0, 10, 5}}) {
    SCOPED_TRACE(std::to_string(c.threads_per_disk) + " flag " + std::to_string(c.flag) +
                 " disks " + std::to_string(c.num_disks));
    int32_t saved = FLAGS_num_threads_per_disk;
    FLAGS_num_threads_per_disk = c.flag;
    std::unique_ptr<DiskIoMgr> mgr(
        c.threads_per_disk < 0 ? new DiskIoMgr()
                               : new DiskIoMgr(c.num_disks, c.threads_per_disk, 1024, 8388608));
    FLAGS_num_threads_per_disk = saved;
    ASSERT_EQ(c.num_disks == 0 ? 2 : c.num_disks, mgr->num_disks());
    ASSERT_TRUE(mgr->Init(&process_tracker_).ok());
    EXPECT_EQ(c.expected, Peer::NumDiskThreads(mgr.get()));
  }
  DiskInfo::Init();
}

}  // namespace
}  // namespace orvex
