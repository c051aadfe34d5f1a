// Copyright (c) the Orvex developers.

#include "runtime/buffered-block-mgr.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <numeric>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gflags/gflags.h>
#include <glog/logging.h>
#include <gtest/gtest.h>

#include "runtime/exec-env.h"
#include "runtime/mem-tracker.h"
#include "runtime/runtime-state.h"
#include "runtime/timestamp-parse-util.h"
#include "runtime/tmp-file-mgr.h"
#include "util/cpu-info.h"
#include "util/disk-info.h"
#include "util/mem-info.h"
#include "util/scoped-temp-dir.h"
#include "util/test-util.h"

DECLARE_string(scratch_dirs);
DECLARE_int32(num_disks);
DECLARE_int32(num_threads_per_disk);

namespace fs = std::filesystem;

namespace orvex {

// Reaches into the manager: the test gate of the write completions, and the
// state the scenarios check.
class BufferedBlockMgrTestPeer {
 public:
  typedef BufferedBlockMgr::Block Block;

  // From now on completed writes wait for CompleteHeldWrite instead of
  // reaching the manager; the disk thread has written the bytes already.
  static void HoldWrites(BufferedBlockMgr* mgr) { mgr->hold_write_completions_ = true; }

  // Lets held and later completions through on their own.
  static void PassWrites(BufferedBlockMgr* mgr) NO_THREAD_SAFETY_ANALYSIS {
    std::vector<std::pair<Block*, Status>> held;
    {
      MutexLock g(&mgr->gate_lock_);
      mgr->hold_write_completions_ = false;
      held.swap(mgr->held_completions_);
    }
    for (auto& c : held) mgr->WriteComplete(c.first, c.second);
  }

  // The waits below give up after kTestWaitMs: a write that never comes
  // fails the test instead of hanging it.
  static testing::AssertionResult WaitForHeldWrites(BufferedBlockMgr* mgr, size_t n) {
    UniqueLock g(&mgr->gate_lock_);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTestWaitMs);
    while (mgr->held_completions_.size() < n) {
      if (mgr->gate_cv_.wait_until(g.native(), deadline) == std::cv_status::timeout) break;
    }
    if (mgr->held_completions_.size() >= n) return testing::AssertionSuccess();
    return testing::AssertionFailure() << "no " << n << " held writes after " << kTestWaitMs
                                       << " ms (" << mgr->held_completions_.size() << ")";
  }

  static std::vector<Block*> HeldWrites(BufferedBlockMgr* mgr) {
    MutexLock g(&mgr->gate_lock_);
    std::vector<Block*> blocks;
    for (auto& c : mgr->held_completions_) blocks.push_back(c.first);
    return blocks;
  }

  // Completes the held write of 'block' (waiting for the disk to finish it)
  // on this thread.
  static testing::AssertionResult CompleteHeldWrite(BufferedBlockMgr* mgr, Block* block) {
    Status status;
    {
      UniqueLock g(&mgr->gate_lock_);
      auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTestWaitMs);
      while (true) {
        auto it = mgr->held_completions_.begin();
        for (; it != mgr->held_completions_.end(); ++it) {
          if (it->first == block) break;
        }
        if (it != mgr->held_completions_.end()) {
          status = it->second;
          mgr->held_completions_.erase(it);
          break;
        }
        if (mgr->gate_cv_.wait_until(g.native(), deadline) == std::cv_status::timeout) {
          return testing::AssertionFailure()
                 << "the block's write was not held after " << kTestWaitMs << " ms";
        }
      }
    }
    mgr->WriteComplete(block, status);
    return testing::AssertionSuccess();
  }

  // Completes one held write at random; false when none is held.
  static bool CompleteRandomHeldWrite(BufferedBlockMgr* mgr, std::mt19937* rng) {
    std::pair<Block*, Status> completion;
    {
      MutexLock g(&mgr->gate_lock_);
      if (mgr->held_completions_.empty()) return false;
      size_t i = (*rng)() % mgr->held_completions_.size();
      completion = mgr->held_completions_[i];
      mgr->held_completions_.erase(mgr->held_completions_.begin() + i);
    }
    mgr->WriteComplete(completion.first, completion.second);
    return true;
  }

  static testing::AssertionResult WaitForWrites(BufferedBlockMgr* mgr) {
    UniqueLock l(&mgr->lock_);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTestWaitMs);
    while (mgr->num_outstanding_writes_ > 0) {
      if (mgr->buffer_available_cv_.wait_until(l.native(), deadline) == std::cv_status::timeout) {
        break;
      }
    }
    if (mgr->num_outstanding_writes_ == 0) return testing::AssertionSuccess();
    return testing::AssertionFailure() << mgr->num_outstanding_writes_
                                       << " writes still outstanding after " << kTestWaitMs
                                       << " ms";
  }

  static int NumWaiters(BufferedBlockMgr* mgr) {
    MutexLock l(&mgr->lock_);
    return mgr->num_buffer_waiters_;
  }
  static int NumOutstandingWrites(BufferedBlockMgr* mgr) {
    MutexLock l(&mgr->lock_);
    return mgr->num_outstanding_writes_;
  }
  static int NumFreeBuffers(BufferedBlockMgr* mgr) { return mgr->free_buffers_.size(); }
  static int NumUnpinned(BufferedBlockMgr* mgr) { return mgr->unpinned_blocks_.size(); }

  static bool InWrite(BufferedBlockMgr* mgr, Block* b) {
    MutexLock l(&mgr->lock_);
    return b->in_write_;
  }
  static bool IsDirty(BufferedBlockMgr* mgr, Block* b) {
    MutexLock l(&mgr->lock_);
    return b->is_dirty_;
  }
  static bool InUnpinnedList(BufferedBlockMgr* mgr, Block* b) {
    return mgr->unpinned_blocks_.Contains(b);
  }
  static bool BufferIsFree(BufferedBlockMgr* mgr, Block* b) {
    MutexLock l(&mgr->lock_);
    return b->buffer_desc_ != nullptr && mgr->free_buffers_.Contains(b->buffer_desc_);
  }
  static uint8_t* BufferOf(BufferedBlockMgr* mgr, Block* b) {
    MutexLock l(&mgr->lock_);
    return b->buffer_desc_ == nullptr ? nullptr : b->buffer_desc_->buffer;
  }
  static bool HasBuffer(BufferedBlockMgr* mgr, Block* b) { return BufferOf(mgr, b) != nullptr; }

  // The block's slot: file, offset, length of the last write; empty file
  // when it has none.
  struct Slot {
    std::string file;
    int64_t offset = -1;
    int64_t len = -1;
    int disk_id = -1;
  };
  static Slot SlotOf(BufferedBlockMgr* mgr, Block* b) {
    MutexLock l(&mgr->lock_);
    Slot slot;
    if (b->write_range_ == nullptr) return slot;
    slot.file = b->write_range_->file();
    slot.offset = b->write_range_->offset();
    slot.len = b->write_range_->len();
    slot.disk_id = b->write_range_->disk_id();
    return slot;
  }
  static std::vector<std::string> FilePaths(BufferedBlockMgr* mgr) {
    MutexLock l(&mgr->lock_);
    std::vector<std::string> paths;
    for (auto& f : mgr->tmp_files_) paths.push_back(f->path());
    return paths;
  }
  static int NextFileIndex(BufferedBlockMgr* mgr) {
    MutexLock l(&mgr->lock_);
    return mgr->next_block_index_;
  }
  static bool IsPrefetching(BufferedBlockMgr* mgr, Block* b) {
    MutexLock l(&mgr->lock_);
    return b->prefetch_range_ != nullptr;
  }
  static int NumPrefetching(BufferedBlockMgr* mgr) {
    MutexLock l(&mgr->lock_);
    return mgr->prefetched_blocks_.size();
  }
  static size_t NumScanRanges(BufferedBlockMgr* mgr) {
    MutexLock l(&mgr->lock_);
    return mgr->unused_scan_ranges_.size();
  }
};

namespace {

typedef BufferedBlockMgr::Block Block;
typedef BufferedBlockMgrTestPeer Peer;

const int64_t kBlockSize = 16 * 1024;
const int kPort = 22000;

// Fills the first 'len' bytes of a block with a pattern that names the
// block and its version.
void FillPattern(uint8_t* data, int64_t len, uint64_t seed) {
  std::mt19937_64 gen(seed);
  for (int64_t i = 0; i < len; i += 8) {
    uint64_t v = gen();
    memcpy(data + i, &v, std::min<int64_t>(8, len - i));
  }
}

bool HasPattern(const uint8_t* data, int64_t len, uint64_t seed) {
  std::vector<uint8_t> expected(len);
  FillPattern(expected.data(), len, seed);
  return memcmp(expected.data(), data, len) == 0;
}

class BufferedBlockMgrTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    CpuInfo::Init();
    MemInfo::Init();
    TimestampParser::Init();
    InitThreadingOnce();
  }

  void SetUp() override {
    saved_scratch_dirs_ = FLAGS_scratch_dirs;
    // No device is a known disk: every scratch directory is used, and all
    // slots go to the one disk queue by the process-wide counter.
    ScopedTempDir root;
    root.WriteFile("proc/partitions", "major minor  #blocks  name\n");
    DiskInfo::InitFromRoot(root.path());
    TmpFileMgr::ResetForTests();
    MakeEnvAndState();
    parent_tracker_.reset(new MemTracker(-1, "Sort"));
    profile_.reset(new RuntimeProfile(&profile_pool_, "block mgr"));
  }

  // A test environment (its I/O manager from the flags) and a fragment
  // instance of query 1:2, instance 3:4, in it.
  void MakeEnvAndState() {
    state_.reset();
    env_.reset();
    env_ = ExecEnv::CreateForTests();
    TPlanFragmentInstanceCtx ctx;
    ctx.query_ctx.query_id.__set_hi(1);
    ctx.query_ctx.query_id.__set_lo(2);
    ctx.query_ctx.__set_now_string("2014-03-04 05:06:07");
    ctx.query_ctx.request.query_options.__set_disable_codegen(true);
    ctx.fragment_instance_id.__set_hi(3);
    ctx.fragment_instance_id.__set_lo(4);
    state_.reset(new RuntimeState(ctx, "", env_.get()));
    ASSERT_TRUE(state_->init_status().ok());
  }

  void TearDown() override {
    for (auto& mgr : mgrs_) mgr->Close();
    mgrs_.clear();
    EXPECT_EQ(0, parent_tracker_->consumption());
    state_.reset();
    env_.reset();
    TmpFileMgr::ResetForTests();
    FLAGS_scratch_dirs = saved_scratch_dirs_;
    DiskInfo::Init();
  }

  // 'n' scratch directories under the test directory.
  void InitScratch(int n) {
    std::string dirs;
    for (int i = 0; i < n; ++i) {
      std::string path = dir_.path() + "/scratch" + std::to_string(i);
      fs::create_directories(path);
      if (i > 0) dirs += ",";
      dirs += path;
    }
    FLAGS_scratch_dirs = dirs;
    ASSERT_TRUE(TmpFileMgr::Init(kPort).ok());
  }

  std::string ScratchDir(int i) {
    return dir_.path() + "/scratch" + std::to_string(i) + "/orvex-scratch/" +
           std::to_string(kPort);
  }

  // A manager with 'num_buffers' buffers and room for 'spare_blocks' more.
  BufferedBlockMgr* CreateMgr(int num_buffers, int spare_blocks = 0) {
    BufferedBlockMgr* mgr =
        BufferedBlockMgr::Create(state_.get(), parent_tracker_.get(), profile_.get(),
                                 (num_buffers + spare_blocks) * kBlockSize, kBlockSize,
                                 num_buffers);
    mgrs_.emplace_back(mgr);
    return mgr;
  }

  Block* GetBlock(BufferedBlockMgr* mgr) {
    Block* block = nullptr;
    Status status = mgr->GetFreeBlock(&block);
    EXPECT_TRUE(status.ok()) << status.GetErrorMsg();
    return block;
  }

  // A new block holding 'len' bytes of the pattern 'seed'.
  Block* GetFilledBlock(BufferedBlockMgr* mgr, uint64_t seed, int64_t len = kBlockSize) {
    Block* block = GetBlock(mgr);
    if (block == nullptr) return nullptr;
    FillPattern(block->Allocate<uint8_t>(len), len, seed);
    return block;
  }

  // One scratch directory, two buffers, write completions held, and two
  // pinned blocks filled with the patterns 1 (A) and 2 (B).
  BufferedBlockMgr* HeldMgrWithTwoBlocks(Block** a, Block** b) {
    InitScratch(1);
    BufferedBlockMgr* mgr = CreateMgr(2);
    Peer::HoldWrites(mgr);
    *a = GetFilledBlock(mgr, 1);
    *b = GetFilledBlock(mgr, 2);
    return mgr;
  }

  // After a failed write-out the unpinned A (pattern 1) is still among the
  // unpinned blocks and in memory; the pinned B goes with it, and Close
  // gives every byte back.
  void ExpectKeptAfterFailedWriteOut(BufferedBlockMgr* mgr, Block* a, Block* b) {
    EXPECT_TRUE(Peer::InUnpinnedList(mgr, a));
    ASSERT_TRUE(a->Pin().ok());
    EXPECT_TRUE(HasPattern(a->buffer(), kBlockSize, 1));
    ASSERT_TRUE(a->Delete().ok());
    ASSERT_TRUE(b->Delete().ok());
    mgr->Close();
    EXPECT_EQ(0, parent_tracker_->consumption());
  }

  int64_t Counter(const std::string& name) { return profile_->GetCounter(name)->value(); }

  // Ways to damage a block's slot, and what the Pin that reads it says (no
  // text: the read itself fails, with the file's name).
  struct SlotDamage {
    const char* what;
    std::string error;
    std::function<void(const std::string& file, int64_t offset)> damage;
  };
  static std::vector<SlotDamage> SlotDamages() {
    return {
        {"one byte changed", "Checksum mismatch",
         [](const std::string& file, int64_t offset) {
           int fd = open(file.c_str(), O_RDWR);
           uint8_t byte;
           ASSERT_EQ(1, pread(fd, &byte, 1, offset + 777));
           byte ^= 0x20;
           ASSERT_EQ(1, pwrite(fd, &byte, 1, offset + 777));
           close(fd);
         }},
        {"file cut short", "Short read",
         [](const std::string& file, int64_t offset) { fs::resize_file(file, offset + 1000); }},
        {"file replaced by a directory", "",
         [](const std::string& file, int64_t) {
           fs::rename(file, file + ".moved");
           fs::create_directory(file);
         }},
    };
  }

  // The read-back tables: one and two scratch directories, blocks read in
  // one piece and in several, in the order written, the other way round and
  // shuffled.
  struct ReadBackCase {
    int dirs;
    int64_t block_size;
    int order;  // 0: as written, 1: reversed, 2: shuffled
    std::string Name() const {
      return std::to_string(dirs) + " dirs, " + std::to_string(block_size) + " bytes, order " +
             std::to_string(order);
    }
  };
  static std::vector<ReadBackCase> ReadBackCases() {
    const int64_t kBig = 2 * 1024 * 1024 + 512 * 1024;
    std::vector<ReadBackCase> cases;
    for (int dirs : {1, 2}) {
      for (int64_t block_size : {kBlockSize, kBig}) {
        for (int order : {0, 1, 2}) cases.push_back({dirs, block_size, order});
      }
    }
    return cases;
  }

  // Blocks written out, with the pattern 100 + their index, and the order
  // to read them back in.
  struct SpilledBlocks {
    static constexpr int kBlocks = 9;
    std::vector<Block*> blocks;
    std::vector<int64_t> lens;
    std::vector<int> order;
  };
  // A manager of 'buffers' buffers over fresh scratch directories and a
  // fresh profile, with kBlocks blocks unpinned and every write completed.
  // Every third block is only partly filled; one holds a single byte.
  std::unique_ptr<BufferedBlockMgr> SpillBlocks(const ReadBackCase& c, int buffers, int round,
                                                SpilledBlocks* spilled,
                                                int num_blocks = SpilledBlocks::kBlocks) {
    TmpFileMgr::ResetForTests();
    InitScratch(c.dirs);
    MakeEnvAndState();
    profile_.reset(new RuntimeProfile(&profile_pool_, "read back " + std::to_string(round)));
    std::unique_ptr<BufferedBlockMgr> mgr(
        BufferedBlockMgr::Create(state_.get(), parent_tracker_.get(), profile_.get(),
                                 buffers * c.block_size, c.block_size, buffers));
    for (int i = 0; i < num_blocks; ++i) {
      int64_t len = i % 3 == 1 ? c.block_size / 3 + i : (i == 5 ? 1 : c.block_size);
      Block* block = nullptr;
      if (!mgr->GetFreeBlock(&block).ok()) return nullptr;
      FillPattern(block->Allocate<uint8_t>(len), len, 100 + i);
      if (!block->Unpin().ok()) return nullptr;
      spilled->blocks.push_back(block);
      spilled->lens.push_back(len);
    }
    if (!Peer::WaitForWrites(mgr.get())) return nullptr;
    spilled->order.resize(num_blocks);
    std::iota(spilled->order.begin(), spilled->order.end(), 0);
    if (c.order == 1) std::reverse(spilled->order.begin(), spilled->order.end());
    if (c.order == 2) std::shuffle(spilled->order.begin(), spilled->order.end(), std::mt19937(7));
    return mgr;
  }

  // What the Pin of spilled block 'k' gave: an error naming 'error' when
  // its slot was damaged, otherwise the block's length and bytes.
  static void ExpectPinOutcome(const Status& status, bool fails, const std::string& error,
                               const SpilledBlocks& spilled, int k) {
    if (fails) {
      EXPECT_FALSE(status.ok()) << k;
      EXPECT_NE(std::string::npos, status.GetErrorMsg().find(error))
          << k << ": " << status.GetErrorMsg();
      return;
    }
    ASSERT_TRUE(status.ok()) << k << ": " << status.GetErrorMsg();
    Block* block = spilled.blocks[k];
    EXPECT_EQ(spilled.lens[k], block->valid_data_len());
    EXPECT_TRUE(HasPattern(block->buffer(), spilled.lens[k], 100 + k)) << k;
  }

  ScopedTempDir dir_;
  std::string saved_scratch_dirs_;
  std::unique_ptr<ExecEnv> env_;
  std::unique_ptr<RuntimeState> state_;
  std::unique_ptr<MemTracker> parent_tracker_;
  ObjectPool profile_pool_;
  std::unique_ptr<RuntimeProfile> profile_;
  std::vector<std::unique_ptr<BufferedBlockMgr>> mgrs_;
};

// One scratch directory, no spare memory. A write issued while none is in
// flight; the most recently unpinned block is written first; a written
// block keeps its buffer until another block takes it, and the next block
// is written only then.
TEST_F(BufferedBlockMgrTest, WritesNewestUnpinnedFirstOneAtATime) {
  InitScratch(1);
  BufferedBlockMgr* mgr = CreateMgr(4);
  EXPECT_EQ(3, mgr->available_allocated_buffers());
  Peer::HoldWrites(mgr);
  Block* c = GetFilledBlock(mgr, 3);
  Block* a = GetFilledBlock(mgr, 1);
  Block* b = GetFilledBlock(mgr, 2);
  Block* d = GetFilledBlock(mgr, 4);

  // No free buffer, nothing in flight: C's write goes at once.
  ASSERT_TRUE(c->Unpin().ok());
  EXPECT_EQ(1, Counter("BlockWritesIssued"));
  EXPECT_TRUE(Peer::InWrite(mgr, c));
  // With C in flight, A and B wait.
  ASSERT_TRUE(a->Unpin().ok());
  ASSERT_TRUE(b->Unpin().ok());
  EXPECT_EQ(1, Counter("BlockWritesIssued"));
  EXPECT_EQ(1, Counter("BlockWritesOutstanding"));
  EXPECT_EQ(2, Peer::NumUnpinned(mgr));

  // C's buffer becomes free but stays C's; the free buffer counts, so
  // nothing is written yet.
  ASSERT_TRUE(Peer::CompleteHeldWrite(mgr, c));
  EXPECT_TRUE(Peer::BufferIsFree(mgr, c));
  EXPECT_EQ(1, Counter("BlockWritesIssued"));
  EXPECT_EQ(0, Counter("BlockWritesOutstanding"));

  // A new block takes C's buffer, and B, the later unpinned, is written.
  uint8_t* c_buffer = Peer::BufferOf(mgr, c);
  Block* e = GetBlock(mgr);
  EXPECT_EQ(c_buffer, e->buffer());
  EXPECT_FALSE(Peer::HasBuffer(mgr, c));
  EXPECT_EQ(2, Counter("BlockWritesIssued"));
  EXPECT_TRUE(Peer::InWrite(mgr, b));
  EXPECT_FALSE(Peer::InWrite(mgr, a));
  EXPECT_TRUE(Peer::InUnpinnedList(mgr, a));

  // C comes back from its slot, in a buffer freed by a delete.
  ASSERT_TRUE(d->Delete().ok());
  ASSERT_TRUE(c->Pin().ok());
  EXPECT_TRUE(HasPattern(c->buffer(), kBlockSize, 3));
  EXPECT_EQ(0, Counter("BufferedPins"));
  // A is pinned without I/O from the unpinned list.
  ASSERT_TRUE(a->Pin().ok());
  EXPECT_EQ(1, Counter("BufferedPins"));
  EXPECT_TRUE(HasPattern(a->buffer(), kBlockSize, 1));
  Peer::PassWrites(mgr);
  ASSERT_TRUE(Peer::WaitForWrites(mgr));
  EXPECT_TRUE(mgr->Validate());
}

// Buffers are reused in the order their blocks' writes completed, and a
// written block whose buffer was not reused is pinned without I/O.
TEST_F(BufferedBlockMgrTest, ReusesBufferFreedFirst) {
  InitScratch(3);
  BufferedBlockMgr* mgr = CreateMgr(3);
  Peer::HoldWrites(mgr);
  Block* a = GetFilledBlock(mgr, 1);
  Block* b = GetFilledBlock(mgr, 2);
  Block* c = GetFilledBlock(mgr, 3);
  ASSERT_TRUE(a->Unpin().ok());
  ASSERT_TRUE(b->Unpin().ok());
  EXPECT_EQ(2, Counter("BlockWritesIssued"));
  ASSERT_TRUE(Peer::CompleteHeldWrite(mgr, b));
  ASSERT_TRUE(Peer::CompleteHeldWrite(mgr, a));
  Block* d = GetBlock(mgr);
  EXPECT_FALSE(Peer::HasBuffer(mgr, b));
  EXPECT_TRUE(Peer::HasBuffer(mgr, a));
  ASSERT_TRUE(a->Pin().ok());
  EXPECT_EQ(1, Counter("BufferedPins"));
  EXPECT_TRUE(HasPattern(a->buffer(), kBlockSize, 1));
  ASSERT_TRUE(c->Delete().ok());
  ASSERT_TRUE(b->Pin().ok());
  EXPECT_TRUE(HasPattern(b->buffer(), kBlockSize, 2));
  EXPECT_EQ(1, Counter("BufferedPins"));
  ASSERT_TRUE(d->Delete().ok());
}

// Buffers of deleted blocks are handed out before those that still hold
// written blocks, the one freed last first; only then does a written block
// lose its buffer, the one written out longest ago. A block read back after
// a delete lands in the buffer just freed (a merge's pattern: delete a
// run's block, pin its next one).
TEST_F(BufferedBlockMgrTest, EmptyBuffersBeforeWrittenOnesNewestFirst) {
  InitScratch(3);
  BufferedBlockMgr* mgr = CreateMgr(4);
  Peer::HoldWrites(mgr);
  Block* a = GetFilledBlock(mgr, 1);
  Block* b = GetFilledBlock(mgr, 2);
  Block* c = GetFilledBlock(mgr, 3);
  Block* d = GetFilledBlock(mgr, 4);
  ASSERT_TRUE(a->Unpin().ok());
  ASSERT_TRUE(b->Unpin().ok());
  ASSERT_TRUE(Peer::CompleteHeldWrite(mgr, a));
  ASSERT_TRUE(Peer::CompleteHeldWrite(mgr, b));
  uint8_t* a_buf = Peer::BufferOf(mgr, a);
  uint8_t* c_buf = Peer::BufferOf(mgr, c);
  uint8_t* d_buf = Peer::BufferOf(mgr, d);
  ASSERT_TRUE(c->Delete().ok());
  ASSERT_TRUE(d->Delete().ok());
  EXPECT_EQ(4, Peer::NumFreeBuffers(mgr));

  Block* e = GetBlock(mgr);
  EXPECT_EQ(d_buf, Peer::BufferOf(mgr, e));
  Block* f = GetBlock(mgr);
  EXPECT_EQ(c_buf, Peer::BufferOf(mgr, f));
  EXPECT_TRUE(Peer::HasBuffer(mgr, a));
  EXPECT_TRUE(Peer::HasBuffer(mgr, b));
  Block* g = GetBlock(mgr);
  EXPECT_EQ(a_buf, Peer::BufferOf(mgr, g));
  EXPECT_FALSE(Peer::HasBuffer(mgr, a));
  ASSERT_TRUE(b->Pin().ok());
  EXPECT_EQ(1, Counter("BufferedPins"));
  EXPECT_TRUE(HasPattern(b->buffer(), kBlockSize, 2));

  // Read back into the buffer the delete freed.
  ASSERT_TRUE(e->Delete().ok());
  ASSERT_TRUE(a->Pin().ok());
  EXPECT_EQ(1, Counter("BufferedPins"));
  EXPECT_EQ(d_buf, a->buffer());
  EXPECT_TRUE(HasPattern(a->buffer(), kBlockSize, 1));
  for (Block* block : {a, b, f, g}) ASSERT_TRUE(block->Delete().ok());
}

// Pinning a block while its write is in flight keeps its buffer; when the
// write completes the buffer stays with it and the write-out step runs.
TEST_F(BufferedBlockMgrTest, PinDuringWriteKeepsBuffer) {
  Block* a;
  Block* b;
  BufferedBlockMgr* mgr = HeldMgrWithTwoBlocks(&a, &b);
  uint8_t* a_buffer = a->buffer();
  ASSERT_TRUE(a->Unpin().ok());
  ASSERT_TRUE(b->Unpin().ok());
  EXPECT_EQ(1, Counter("BlockWritesIssued"));
  ASSERT_TRUE(a->Pin().ok());
  EXPECT_EQ(a_buffer, a->buffer());
  EXPECT_EQ(1, Counter("BufferedPins"));
  ASSERT_TRUE(Peer::CompleteHeldWrite(mgr, a));
  EXPECT_FALSE(Peer::BufferIsFree(mgr, a));
  EXPECT_EQ(a_buffer, a->buffer());
  // The write-out step ran on completion: B is written now.
  EXPECT_EQ(2, Counter("BlockWritesIssued"));
  EXPECT_TRUE(Peer::InWrite(mgr, b));
  EXPECT_TRUE(HasPattern(a->buffer(), kBlockSize, 1));
  Peer::PassWrites(mgr);
}

// A block deleted during its write frees its buffer only when the write
// completes; the block object handed out again keeps its slot, so its new
// contents go over the old ones and the file does not grow.
TEST_F(BufferedBlockMgrTest, DeleteDuringWriteAndSlotReuse) {
  Block* a;
  Block* b;
  BufferedBlockMgr* mgr = HeldMgrWithTwoBlocks(&a, &b);
  ASSERT_TRUE(a->Unpin().ok());
  Peer::Slot slot = Peer::SlotOf(mgr, a);
  ASSERT_FALSE(slot.file.empty());
  EXPECT_EQ(0, slot.offset);
  ASSERT_TRUE(a->Pin().ok());
  ASSERT_TRUE(a->Delete().ok());
  EXPECT_EQ(0, Peer::NumFreeBuffers(mgr));
  ASSERT_TRUE(Peer::CompleteHeldWrite(mgr, a));
  EXPECT_EQ(1, Peer::NumFreeBuffers(mgr));
  const int64_t file_size = fs::file_size(slot.file);

  Block* again = GetFilledBlock(mgr, 7, 100);
  EXPECT_EQ(a, again);
  EXPECT_EQ(1, Counter("BlocksRecycled"));
  ASSERT_TRUE(again->Unpin().ok());
  Peer::Slot new_slot = Peer::SlotOf(mgr, again);
  EXPECT_EQ(slot.file, new_slot.file);
  EXPECT_EQ(slot.offset, new_slot.offset);
  EXPECT_EQ(100, new_slot.len);
  ASSERT_TRUE(Peer::CompleteHeldWrite(mgr, again));
  EXPECT_EQ(file_size, static_cast<int64_t>(fs::file_size(slot.file)));
  // A block unpinned with 100 valid bytes wrote 100 bytes and reads them
  // back: the slot holds the new bytes.
  ASSERT_TRUE(b->Delete().ok());
  Block* c = GetBlock(mgr);
  Block* d = GetBlock(mgr);
  ASSERT_TRUE(d->Delete().ok());
  ASSERT_TRUE(again->Pin().ok());
  EXPECT_EQ(100, again->valid_data_len());
  EXPECT_TRUE(HasPattern(again->buffer(), 100, 7));
  ASSERT_TRUE(c->Delete().ok());
  Peer::PassWrites(mgr);
}

// Three scratch directories: the first slots of three blocks land in the
// three files in directory order from the random start, all in flight at
// once.
TEST_F(BufferedBlockMgrTest, RoundRobinOverThreeDirectories) {
  InitScratch(3);
  BufferedBlockMgr* mgr = CreateMgr(3);
  std::vector<std::string> files = Peer::FilePaths(mgr);
  ASSERT_EQ(3u, files.size());
  for (int i = 0; i < 3; ++i) EXPECT_EQ(0u, files[i].find(ScratchDir(i) + "/")) << files[i];
  const int start = Peer::NextFileIndex(mgr);
  Peer::HoldWrites(mgr);
  std::vector<Block*> blocks;
  for (int i = 0; i < 3; ++i) blocks.push_back(GetFilledBlock(mgr, i));
  for (Block* block : blocks) ASSERT_TRUE(block->Unpin().ok());
  EXPECT_EQ(3, Counter("BlockWritesOutstanding"));
  // Each unpin wrote its block at once, so slots follow the unpins.
  for (int i = 0; i < 3; ++i) {
    Peer::Slot slot = Peer::SlotOf(mgr, blocks[i]);
    EXPECT_EQ(files[(start + i) % 3], slot.file);
    EXPECT_EQ(0, slot.offset);
  }
  ASSERT_TRUE(Peer::WaitForHeldWrites(mgr, 3));
  Peer::PassWrites(mgr);
  ASSERT_TRUE(Peer::WaitForWrites(mgr));
  for (const std::string& file : files) EXPECT_TRUE(fs::exists(file));
  mgr->Close();
  for (const std::string& file : files) EXPECT_FALSE(fs::exists(file));
}

// Slots in files on no known disk take the disk queues in turn, one step
// per new slot, by a counter all managers share; a block's later writes
// keep the queue of its slot.
TEST_F(BufferedBlockMgrTest, UnknownDiskSlotsTakeDiskQueuesInTurn) {
  InitScratch(3);
  const int saved_num_disks = FLAGS_num_disks;
  const int saved_threads = FLAGS_num_threads_per_disk;
  FLAGS_num_disks = 3;
  FLAGS_num_threads_per_disk = 1;
  MakeEnvAndState();
  FLAGS_num_disks = saved_num_disks;
  FLAGS_num_threads_per_disk = saved_threads;
  ASSERT_EQ(3, env_->disk_io_mgr()->num_disks());
  BufferedBlockMgr* mgr = CreateMgr(3);
  std::vector<Block*> blocks;
  for (int i = 0; i < 3; ++i) blocks.push_back(GetFilledBlock(mgr, i));
  for (Block* block : blocks) ASSERT_TRUE(block->Unpin().ok());
  ASSERT_TRUE(Peer::WaitForWrites(mgr));
  const int first = Peer::SlotOf(mgr, blocks[0]).disk_id;
  for (int i = 0; i < 3; ++i) EXPECT_EQ((first + i) % 3, Peer::SlotOf(mgr, blocks[i]).disk_id);
  // Pinned, changed and written again: same slot, same queue.
  ASSERT_TRUE(blocks[1]->Pin().ok());
  FillPattern(blocks[1]->buffer(), kBlockSize, 9);
  ASSERT_TRUE(blocks[1]->Unpin().ok());
  EXPECT_EQ(4, Counter("BlockWritesIssued"));
  EXPECT_EQ((first + 1) % 3, Peer::SlotOf(mgr, blocks[1]).disk_id);
  ASSERT_TRUE(Peer::WaitForWrites(mgr));
}

// Spare memory of at least one block per scratch directory keeps unpinned
// blocks in memory; a caller that needs a buffer gets one by a write all
// the same instead of waiting for ever.
TEST_F(BufferedBlockMgrTest, SpareMemoryDoesNotBlockAWaitingCaller) {
  InitScratch(1);
  BufferedBlockMgr* mgr = CreateMgr(2, 1);
  Block* a = GetFilledBlock(mgr, 1);
  Block* b = GetFilledBlock(mgr, 2);
  ASSERT_TRUE(a->Unpin().ok());
  ASSERT_TRUE(b->Unpin().ok());
  EXPECT_EQ(0, Counter("BlockWritesIssued"));
  Block* c = GetFilledBlock(mgr, 3);
  ASSERT_NE(nullptr, c);
  EXPECT_EQ(1, Counter("BlockWritesIssued"));
  EXPECT_FALSE(Peer::HasBuffer(mgr, b));
  ASSERT_TRUE(c->Delete().ok());
  ASSERT_TRUE(b->Pin().ok());
  EXPECT_TRUE(HasPattern(b->buffer(), kBlockSize, 2));
  Block* d = nullptr;
  bool added = false;
  ASSERT_TRUE(mgr->TryExpand(&d, &added).ok());
  ASSERT_TRUE(added);
  EXPECT_EQ(3 * kBlockSize, Counter("MemoryUsed"));
  // At the limit: no block, no error.
  Block* e = nullptr;
  ASSERT_TRUE(mgr->TryExpand(&e, &added).ok());
  EXPECT_FALSE(added);
  EXPECT_EQ(nullptr, e);
}

// With every buffer pinned and nothing to write, asking for a buffer is an
// error at once, not a wait.
TEST_F(BufferedBlockMgrTest, AllBuffersPinnedIsAnError) {
  InitScratch(1);
  BufferedBlockMgr* mgr = CreateMgr(2);
  Block* a = GetBlock(mgr);
  Block* b = GetBlock(mgr);
  Block* c = nullptr;
  Status status = mgr->GetFreeBlock(&c);
  EXPECT_TRUE(status.IsMemLimitExceeded());
  EXPECT_NE(std::string::npos, status.GetErrorMsg().find("no unpinned blocks to evict"))
      << status.GetErrorMsg();
  EXPECT_EQ(nullptr, c);
  // The block object taken for the failed call is handed out again.
  ASSERT_TRUE(b->Delete().ok());
  Block* d = GetBlock(mgr);
  EXPECT_EQ(1, Counter("BlocksRecycled"));
  ASSERT_TRUE(a->Delete().ok());
  ASSERT_TRUE(d->Delete().ok());
}

// A manager with fewer buffers than asked, and fewer than its reserve.
TEST_F(BufferedBlockMgrTest, LimitAllowsFewerBuffers) {
  InitScratch(3);
  BufferedBlockMgr* mgr = BufferedBlockMgr::Create(state_.get(), parent_tracker_.get(),
                                                   profile_.get(), 2 * kBlockSize + 100,
                                                   kBlockSize, 5);
  mgrs_.emplace_back(mgr);
  EXPECT_EQ(2 * kBlockSize, Counter("MemoryUsed"));
  EXPECT_EQ(2 * kBlockSize + 100, Counter("MemoryLimit"));
  EXPECT_EQ(kBlockSize, Counter("BlockSize"));
  EXPECT_EQ(-1, mgr->available_allocated_buffers());
  EXPECT_EQ(3, BufferedBlockMgr::GetNumReservedBlocks());
  EXPECT_EQ(2 * kBlockSize, parent_tracker_->consumption());
}

// After Close every operation is CANCELLED and the memory is back; a
// second Close does nothing.
TEST_F(BufferedBlockMgrTest, CloseCancelsEverything) {
  InitScratch(1);
  BufferedBlockMgr* mgr = CreateMgr(3);
  Block* a = GetFilledBlock(mgr, 1);
  Block* b = GetFilledBlock(mgr, 2);
  ASSERT_TRUE(b->Unpin().ok());
  mgr->Close();
  EXPECT_EQ(0, parent_tracker_->consumption());
  Block* c = nullptr;
  bool added = false;
  EXPECT_TRUE(mgr->GetFreeBlock(&c).IsCancelled());
  EXPECT_TRUE(mgr->TryExpand(&c, &added).IsCancelled());
  EXPECT_TRUE(a->Unpin().IsCancelled());
  EXPECT_TRUE(a->Delete().IsCancelled());
  EXPECT_TRUE(b->Pin().IsCancelled());
  mgr->Close();
  EXPECT_TRUE(fs::is_empty(ScratchDir(0)));
}

// A manager destroyed without Close, with a write still to report, closes
// itself: it waits for the write, removes its file and gives its memory
// back.
TEST_F(BufferedBlockMgrTest, DestroyWithoutCloseReleasesEverything) {
  InitScratch(1);
  std::unique_ptr<BufferedBlockMgr> mgr(BufferedBlockMgr::Create(
      state_.get(), parent_tracker_.get(), profile_.get(), 2 * kBlockSize, kBlockSize, 2));
  Peer::HoldWrites(mgr.get());
  Block* a = GetFilledBlock(mgr.get(), 1);
  GetFilledBlock(mgr.get(), 2);
  ASSERT_TRUE(a->Unpin().ok());
  ASSERT_TRUE(Peer::WaitForHeldWrites(mgr.get(), 1));
  std::string file = Peer::SlotOf(mgr.get(), a).file;
  EXPECT_TRUE(fs::exists(file));
  mgr.reset();
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(0, parent_tracker_->consumption());
  EXPECT_EQ(0, Counter("BlockWritesOutstanding"));
}

// Allocate hands out the block's bytes in order up to its size.
TEST_F(BufferedBlockMgrTest, AllocateAndReturnAllocation) {
  InitScratch(1);
  BufferedBlockMgr* mgr = CreateMgr(1);
  Block* a = GetBlock(mgr);
  EXPECT_EQ(kBlockSize, a->BytesRemaining());
  char* first = a->Allocate<char>(10);
  EXPECT_EQ(a->buffer(), reinterpret_cast<uint8_t*>(first));
  char* rest = a->Allocate<char>(a->BytesRemaining());
  EXPECT_EQ(first + 10, rest);
  EXPECT_EQ(0, a->BytesRemaining());
  a->ReturnAllocation(6);
  EXPECT_EQ(kBlockSize - 6, a->valid_data_len());
  ASSERT_TRUE(a->Delete().ok());
}

// A block pinned during its write, changed and unpinned before the write
// completes is written again before its buffer can go to another block;
// reading it back gives the change.
TEST_F(BufferedBlockMgrTest, BlockChangedDuringWriteIsWrittenAgain) {
  Block* a;
  Block* b;
  BufferedBlockMgr* mgr = HeldMgrWithTwoBlocks(&a, &b);
  ASSERT_TRUE(a->Unpin().ok());
  ASSERT_TRUE(a->Pin().ok());
  FillPattern(a->buffer(), kBlockSize, 11);
  ASSERT_TRUE(a->Unpin().ok());
  EXPECT_TRUE(Peer::IsDirty(mgr, a));
  EXPECT_EQ(1, Counter("BlockWritesIssued"));
  ASSERT_TRUE(Peer::CompleteHeldWrite(mgr, a));
  // Written again at once, its buffer still not free.
  EXPECT_EQ(2, Counter("BlockWritesIssued"));
  EXPECT_TRUE(Peer::InWrite(mgr, a));
  EXPECT_FALSE(Peer::BufferIsFree(mgr, a));
  ASSERT_TRUE(Peer::CompleteHeldWrite(mgr, a));
  EXPECT_TRUE(Peer::BufferIsFree(mgr, a));
  Block* c = GetBlock(mgr);
  EXPECT_FALSE(Peer::HasBuffer(mgr, a));
  ASSERT_TRUE(c->Delete().ok());
  ASSERT_TRUE(a->Pin().ok());
  EXPECT_TRUE(HasPattern(a->buffer(), kBlockSize, 11));
  ASSERT_TRUE(b->Delete().ok());
  ASSERT_TRUE(a->Delete().ok());
  Peer::PassWrites(mgr);
}

// Read-back scan ranges are reused: a long run of read-backs keeps one.
TEST_F(BufferedBlockMgrTest, ReadBackRangesAreReused) {
  InitScratch(1);
  BufferedBlockMgr* mgr = CreateMgr(2);
  Block* a = GetFilledBlock(mgr, 1);
  Block* pinned = GetFilledBlock(mgr, 2);
  ASSERT_TRUE(a->Unpin().ok());
  ASSERT_TRUE(Peer::WaitForWrites(mgr));
  // Takes A's buffer: A is on disk only.
  Block* b = GetFilledBlock(mgr, 3);
  Block* out = b;
  Block* in = a;
  for (int i = 0; i < 20; ++i) {
    // The only free buffer comes from writing 'out'; 'in' is read back.
    ASSERT_TRUE(out->Unpin().ok());
    ASSERT_TRUE(in->Pin().ok());
    EXPECT_TRUE(HasPattern(in->buffer(), kBlockSize, in == a ? 1 : 3));
    std::swap(out, in);
  }
  EXPECT_EQ(21, Counter("BlockWritesIssued"));
  EXPECT_EQ(0, Counter("BufferedPins"));
  EXPECT_EQ(1u, Peer::NumScanRanges(mgr));
  ASSERT_TRUE(pinned->Delete().ok());
}

// Spilled blocks read back in the order they were written, the other way
// round and shuffled, over one and two scratch directories, with blocks
// read in one piece and in several: the same bytes, full and partly filled
// blocks alike, read straight into the blocks' buffers (the I/O manager
// takes no buffer of its own for them).
TEST_F(BufferedBlockMgrTest, SpilledBlocksReadBackInAnyOrder) {
  int round = 0;
  for (const ReadBackCase& c : ReadBackCases()) {
    SCOPED_TRACE(c.Name());
    const int kBuffers = 2;
    SpilledBlocks spilled;
    std::unique_ptr<BufferedBlockMgr> mgr = SpillBlocks(c, kBuffers, round++, &spilled);
    ASSERT_NE(nullptr, mgr);
    const int64_t io_buffers_before = state_->io_mgr()->num_buffer_allocations();
    for (int i : spilled.order) {
      ASSERT_TRUE(spilled.blocks[i]->Pin().ok()) << i;
      EXPECT_EQ(spilled.lens[i], spilled.blocks[i]->valid_data_len());
      EXPECT_TRUE(HasPattern(spilled.blocks[i]->buffer(), spilled.lens[i], 100 + i)) << i;
      ASSERT_TRUE(spilled.blocks[i]->Delete().ok());
    }
    EXPECT_EQ(io_buffers_before, state_->io_mgr()->num_buffer_allocations());
    // At most the blocks whose buffers were never taken stayed in memory.
    EXPECT_LE(Counter("BufferedPins"), kBuffers);
    EXPECT_GE(Counter("BlockWritesIssued"), SpilledBlocks::kBlocks - kBuffers);
    mgr->Close();
    EXPECT_EQ(0, parent_tracker_->consumption());
  }
}

// Without usable scratch directories the manager works in memory; the
// write-out step fails with "No usable scratch directories" and leaves the
// block among the unpinned blocks, where a pin finds it.
TEST_F(BufferedBlockMgrTest, NoScratchDirectories) {
  for (bool failed_init : {false, true}) {
    SCOPED_TRACE(failed_init ? "after a failed Init" : "without Init");
    TmpFileMgr::ResetForTests();
    if (failed_init) {
      FLAGS_scratch_dirs = dir_.path() + "/missing";
      ASSERT_FALSE(TmpFileMgr::Init(kPort).ok());
    }
    BufferedBlockMgr* mgr = CreateMgr(2);
    EXPECT_TRUE(Peer::FilePaths(mgr).empty());
    Block* a = GetFilledBlock(mgr, 1);
    Block* b = GetFilledBlock(mgr, 2);
    ASSERT_TRUE(a->Unpin().ok());
    Block* c = nullptr;
    Status status = mgr->GetFreeBlock(&c);
    EXPECT_EQ("No usable scratch directories", status.GetErrorMsg());
    ExpectKeptAfterFailedWriteOut(mgr, a, b);
  }
}

// ---- Faults ----

// A scratch file removed mid-run: the next write fails, the manager is
// cancelled, the error is logged once and a waiting caller wakes with
// CANCELLED.
TEST_F(BufferedBlockMgrTest, RemovedScratchFileCancelsManager) {
  InitScratch(1);
  BufferedBlockMgr* mgr = CreateMgr(3);
  Block* a = GetFilledBlock(mgr, 1);
  Block* b = GetFilledBlock(mgr, 2);
  Block* c = GetFilledBlock(mgr, 3);
  ASSERT_TRUE(a->Unpin().ok());
  ASSERT_TRUE(Peer::WaitForWrites(mgr));
  std::string file = Peer::SlotOf(mgr, a).file;
  Block* d = GetBlock(mgr);
  ASSERT_TRUE(fs::remove(file));

  Peer::HoldWrites(mgr);
  // B's slot is the file's second, allocated without touching the file.
  ASSERT_TRUE(b->Unpin().ok());
  Status waiter_status;
  std::thread waiter([&] {
    Block* e = nullptr;
    waiter_status = mgr->GetFreeBlock(&e);
  });
  ASSERT_TRUE(WaitFor([&] { return Peer::NumWaiters(mgr) > 0; }));
  ASSERT_TRUE(Peer::CompleteHeldWrite(mgr, b));
  waiter.join();
  EXPECT_TRUE(waiter_status.IsCancelled()) << waiter_status.GetErrorMsg();

  ASSERT_EQ(1u, state_->error_log().size());
  EXPECT_NE(std::string::npos, state_->error_log()[0].find(file)) << state_->error_log()[0];
  EXPECT_TRUE(c->Unpin().IsCancelled());
  EXPECT_TRUE(d->Delete().IsCancelled());
  Block* e = nullptr;
  EXPECT_TRUE(mgr->GetFreeBlock(&e).IsCancelled());
  mgr->Close();
  EXPECT_EQ(1u, state_->error_log().size());
  EXPECT_EQ(0, parent_tracker_->consumption());
  EXPECT_TRUE(fs::is_empty(ScratchDir(0)));
}

// A damaged slot: the Pin that reads it fails with the checksum (or short
// read) error and the manager stays usable.
TEST_F(BufferedBlockMgrTest, DamagedSlotFailsPinOnly) {
  InitScratch(1);
  for (const SlotDamage& c : SlotDamages()) {
    // A file that is no file any more fails the writes after it too.
    if (c.error.empty()) continue;
    SCOPED_TRACE(c.what);
    BufferedBlockMgr* mgr = CreateMgr(2);
    Block* a = GetFilledBlock(mgr, 1);
    Block* b = GetFilledBlock(mgr, 2);
    ASSERT_TRUE(a->Unpin().ok());
    ASSERT_TRUE(Peer::WaitForWrites(mgr));
    ASSERT_TRUE(b->Unpin().ok());
    Block* x = GetBlock(mgr);  // takes A's buffer
    ASSERT_TRUE(Peer::WaitForWrites(mgr));
    Peer::Slot slot = Peer::SlotOf(mgr, a);
    c.damage(slot.file, slot.offset);
    ASSERT_TRUE(x->Delete().ok());
    // B still holds its buffer; A gets the one X gave back.
    ASSERT_TRUE(b->Pin().ok());
    Status status = a->Pin();
    EXPECT_NE(std::string::npos, status.GetErrorMsg().find(c.error)) << status.GetErrorMsg();
    EXPECT_NE(std::string::npos, status.GetErrorMsg().find(slot.file)) << status.GetErrorMsg();
    // Still usable: the damaged block goes, the other is intact.
    ASSERT_TRUE(a->Delete().ok());
    EXPECT_TRUE(HasPattern(b->buffer(), kBlockSize, 2));
    ASSERT_TRUE(b->Unpin().ok());
    Block* y = GetFilledBlock(mgr, 3);
    ASSERT_NE(nullptr, y);
    ASSERT_TRUE(y->Delete().ok());
    mgr->Close();
    EXPECT_EQ(0, parent_tracker_->consumption());
    EXPECT_TRUE(state_->error_log().empty());
  }
  EXPECT_TRUE(fs::is_empty(ScratchDir(0)));
}

// A scratch directory removed before a new slot is needed: the operation
// that needed it returns the allocation's error, and the block stays
// unpinned and in memory.
TEST_F(BufferedBlockMgrTest, RemovedDirectoryFailsSlotAllocation) {
  InitScratch(1);
  BufferedBlockMgr* mgr = CreateMgr(2);
  Block* a = GetFilledBlock(mgr, 1);
  Block* b = GetFilledBlock(mgr, 2);
  fs::remove_all(ScratchDir(0));
  Status status = a->Unpin();
  EXPECT_EQ(0u, status.GetErrorMsg().find("Create file " + ScratchDir(0)))
      << status.GetErrorMsg();
  ExpectKeptAfterFailedWriteOut(mgr, a, b);
}

// ---- Reading ahead ----

// Blocks read ahead one ahead of the one pinned, as a sorted run reads
// them: in the order written, the other way round and shuffled, over one
// and two scratch directories, in one piece and in several. Every pin after
// the first finds its read under way and gets the same bytes; the pins wait
// for the reads, no I/O buffer of the manager's is taken, and the last
// block has nothing after it to read ahead.
TEST_F(BufferedBlockMgrTest, PrefetchedBlocksReadBackInAnyOrder) {
  int round = 0;
  for (const ReadBackCase& c : ReadBackCases()) {
    SCOPED_TRACE(c.Name());
    // One pinned, one read ahead, and the write-out reserve.
    const int kBuffers = 2 + c.dirs;
    SpilledBlocks spilled;
    std::unique_ptr<BufferedBlockMgr> mgr = SpillBlocks(c, kBuffers, round++, &spilled);
    ASSERT_NE(nullptr, mgr);
    const int kBlocks = SpilledBlocks::kBlocks;
    // Push every block out of memory: all buffers pinned by new blocks,
    // then freed empty.
    std::vector<Block*> fillers;
    for (int i = 0; i < kBuffers; ++i) {
      Block* filler = nullptr;
      ASSERT_TRUE(mgr->GetFreeBlock(&filler).ok());
      fillers.push_back(filler);
    }
    for (Block* filler : fillers) ASSERT_TRUE(filler->Delete().ok());
    const int64_t io_buffers_before = state_->io_mgr()->num_buffer_allocations();
    for (int k = 0; k < kBlocks; ++k) {
      const int i = spilled.order[k];
      Block* block = spilled.blocks[i];
      EXPECT_EQ(k > 0, Peer::IsPrefetching(mgr.get(), block)) << k;
      ASSERT_TRUE(block->Pin().ok()) << k;
      if (k + 1 < kBlocks) {
        bool started = false;
        ASSERT_TRUE(spilled.blocks[spilled.order[k + 1]]->Prefetch(&started).ok());
        EXPECT_TRUE(started) << k;
      }
      EXPECT_EQ(spilled.lens[i], block->valid_data_len());
      EXPECT_TRUE(HasPattern(block->buffer(), spilled.lens[i], 100 + i)) << k;
      ASSERT_TRUE(block->Delete().ok());
    }
    EXPECT_EQ(io_buffers_before, state_->io_mgr()->num_buffer_allocations());
    EXPECT_EQ(0, Counter("BufferedPins"));
    // Each block read once: the first by its pin, the others ahead.
    EXPECT_EQ(kBlocks, Counter("BlockReadsIssued"));
    EXPECT_EQ(kBlocks - 1, Counter("BlockPrefetchesIssued"));
    EXPECT_EQ(kBlocks - 1, Counter("PrefetchedPins"));
    EXPECT_EQ(0, Peer::NumPrefetching(mgr.get()));
    EXPECT_TRUE(mgr->Validate());
    mgr->Close();
    EXPECT_EQ(0, parent_tracker_->consumption());
  }
}

// A long run of spilled blocks read as a sorted run reads them: a block
// read ahead has the next block's read queued behind its own before its pin
// waits, so two reads are under way at a time. The checksum, taken in
// pieces by the disk thread, catches a changed byte in the first or the
// last piece of a block; that pin fails alone, and the read queued behind
// it brings its block intact. A scratch file cut short in a block's slot
// fails the pins of that block and of every later slot of the file, each
// with its error, and the others read back intact. A reader that stops
// midway stops the reads it started, and Close finds every buffer back.
TEST_F(BufferedBlockMgrTest, ReadsQueuedBehindThePinnedBlock) {
  const int64_t kBig = 2 * 1024 * 1024 + 512 * 1024;
  const int kBlocks = 24;
  const int kDamaged = 9;  // a whole block: five pieces
  struct Case {
    int dirs;
    int64_t damage_at;  // -1: none; otherwise from the slot's start
    bool cut;           // the file cut there instead of a byte changed
    bool stop_midway;
  };
  std::vector<Case> cases;
  for (int dirs : {1, 2}) {
    for (int64_t damage_at : {int64_t{-1}, int64_t{5}, kBig - 3}) {
      for (bool stop_midway : {false, true}) {
        cases.push_back({dirs, damage_at, false, stop_midway});
      }
    }
    cases.push_back({dirs, 1000, true, false});
  }
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.dirs) + " dirs, " + (c.cut ? "cut" : "damage") + " at " +
                 std::to_string(c.damage_at) + (c.stop_midway ? ", stopped midway" : ""));
    // One pinned, one read ahead, one queued behind it, and the reserve.
    const int kBuffers = 3 + c.dirs;
    SpilledBlocks spilled;
    std::unique_ptr<BufferedBlockMgr> mgr =
        SpillBlocks({c.dirs, kBig, 0}, kBuffers, round++, &spilled, kBlocks);
    ASSERT_NE(nullptr, mgr);
    ASSERT_EQ(kBig, spilled.lens[kDamaged]);
    std::vector<Block*> fillers;
    for (int i = 0; i < kBuffers; ++i) fillers.push_back(GetBlock(mgr.get()));
    for (Block* filler : fillers) ASSERT_TRUE(filler->Delete().ok());
    // The blocks whose pins must fail, and with what.
    std::vector<bool> fails(kBlocks, false);
    const char* error = c.cut ? "Short read" : "Checksum mismatch";
    if (c.damage_at >= 0) {
      Peer::Slot slot = Peer::SlotOf(mgr.get(), spilled.blocks[kDamaged]);
      for (int k = 0; k < kBlocks; ++k) {
        Peer::Slot other = Peer::SlotOf(mgr.get(), spilled.blocks[k]);
        fails[k] = k == kDamaged ||
                   (c.cut && other.file == slot.file && other.offset > slot.offset);
      }
      if (c.cut) {
        fs::resize_file(slot.file, slot.offset + c.damage_at);
      } else {
        int fd = open(slot.file.c_str(), O_RDWR);
        uint8_t byte;
        ASSERT_EQ(1, pread(fd, &byte, 1, slot.offset + c.damage_at));
        byte ^= 0x01;
        ASSERT_EQ(1, pwrite(fd, &byte, 1, slot.offset + c.damage_at));
        close(fd);
      }
    }
    // The cut reaches the later slots of the file too.
    if (c.cut) {
      ASSERT_GT(std::count(fails.begin(), fails.end(), true), 1);
    }
    const int stop = c.stop_midway ? kBlocks / 2 : kBlocks;
    ASSERT_TRUE(spilled.blocks[0]->Prefetch().ok());
    for (int k = 0; k < stop; ++k) {
      Block* block = spilled.blocks[k];
      ASSERT_TRUE(block->IsReadingAhead()) << k;
      if (k + 1 < kBlocks) {
        bool started = false;
        ASSERT_TRUE(spilled.blocks[k + 1]->Prefetch(&started).ok());
        EXPECT_TRUE(started) << k;
      }
      Status status = block->Pin();
      EXPECT_FALSE(block->IsReadingAhead()) << k;
      ASSERT_NO_FATAL_FAILURE(ExpectPinOutcome(status, fails[k], error, spilled, k));
      ASSERT_TRUE(block->Delete().ok());
    }
    if (c.stop_midway) {
      // The read started last is given up; the blocks after it were never
      // read.
      EXPECT_EQ(1, Peer::NumPrefetching(mgr.get()));
      spilled.blocks[stop]->CancelPrefetch();
      EXPECT_EQ(0, Peer::NumPrefetching(mgr.get()));
      EXPECT_EQ(kBuffers, Peer::NumFreeBuffers(mgr.get()));
      EXPECT_EQ(stop + 1, Counter("BlockReadsIssued"));
    } else {
      EXPECT_EQ(kBlocks, Counter("BlockReadsIssued"));
      EXPECT_EQ(0, Peer::NumPrefetching(mgr.get()));
    }
    EXPECT_EQ(Counter("BlockReadsIssued"), Counter("BlockPrefetchesIssued"));
    EXPECT_EQ(stop, Counter("PrefetchedPins"));
    EXPECT_TRUE(mgr->Validate());
    mgr->Close();
    EXPECT_EQ(0, parent_tracker_->consumption());
  }
}

// Many blocks of whole huge pages (buffers on huge-page boundaries) read
// back in write order three ways: no read-ahead, the next block's read
// started after each pin, and started before the pin waits (queued behind
// the block being pinned). Each with no damage, a changed byte (only that
// block's pin fails, with "Checksum mismatch") and a scratch file replaced
// by a directory (every pin of a slot in it fails with the file's name; the
// other directory's blocks read back intact), read to the end or stopped
// midway. Every failure reaches its pin, the manager stays consistent, a
// stop gives the read-ahead's buffer back, and Close leaves nothing
// charged.
TEST_F(BufferedBlockMgrTest, ManyBlocksReadBackWithAndWithoutReadAhead) {
  const int64_t kHuge = 2 * 1024 * 1024;
  const int kBlocks = 12;
  const int kDamaged = 6;  // a whole block
  enum Mode { kNoReadAhead, kReadAheadAfterPin, kReadAheadBeforePin };
  enum Damage { kNone, kByteChanged, kFileReplaced };
  int round = 0;
  for (Mode mode : {kNoReadAhead, kReadAheadAfterPin, kReadAheadBeforePin}) {
    for (Damage damage : {kNone, kByteChanged, kFileReplaced}) {
      for (bool stop_midway : {false, true}) {
        const int dirs = 1 + round % 2;
        SCOPED_TRACE("mode " + std::to_string(mode) + ", damage " + std::to_string(damage) +
                     ", " + std::to_string(dirs) + " dirs" +
                     (stop_midway ? ", stopped midway" : ""));
        const int kBuffers = 3 + dirs;
        SpilledBlocks spilled;
        std::unique_ptr<BufferedBlockMgr> mgr =
            SpillBlocks({dirs, kHuge, 0}, kBuffers, round++, &spilled, kBlocks);
        ASSERT_NE(nullptr, mgr);
        ASSERT_EQ(kHuge, spilled.lens[kDamaged]);
        // Every buffer emptied: each block is read from its slot.
        std::vector<Block*> fillers;
        for (int i = 0; i < kBuffers; ++i) {
          fillers.push_back(GetBlock(mgr.get()));
          ASSERT_NE(nullptr, fillers.back());
          EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(fillers.back()->buffer()) % kHuge);
        }
        for (Block* filler : fillers) ASSERT_TRUE(filler->Delete().ok());
        Peer::Slot damaged = Peer::SlotOf(mgr.get(), spilled.blocks[kDamaged]);
        std::vector<bool> fails(kBlocks, false);
        if (damage == kByteChanged) {
          int fd = open(damaged.file.c_str(), O_RDWR);
          uint8_t byte;
          ASSERT_EQ(1, pread(fd, &byte, 1, damaged.offset + kHuge / 2 + 3));
          byte ^= 0x40;
          ASSERT_EQ(1, pwrite(fd, &byte, 1, damaged.offset + kHuge / 2 + 3));
          close(fd);
          fails[kDamaged] = true;
        } else if (damage == kFileReplaced) {
          fs::rename(damaged.file, damaged.file + ".moved");
          fs::create_directory(damaged.file);
          for (int k = 0; k < kBlocks; ++k) {
            fails[k] = Peer::SlotOf(mgr.get(), spilled.blocks[k]).file == damaged.file;
          }
          // With two directories half the blocks are still readable.
          EXPECT_EQ(dirs == 1 ? kBlocks : kBlocks / 2,
                    std::count(fails.begin(), fails.end(), true));
        }
        const int stop = stop_midway ? kBlocks / 2 : kBlocks;
        if (mode == kReadAheadBeforePin) {
          ASSERT_TRUE(spilled.blocks[0]->Prefetch().ok());
        }
        for (int k = 0; k < stop; ++k) {
          Block* block = spilled.blocks[k];
          Block* next = k + 1 < kBlocks ? spilled.blocks[k + 1] : nullptr;
          bool started = false;
          if (mode == kReadAheadBeforePin && next != nullptr) {
            ASSERT_TRUE(next->Prefetch(&started).ok());
            EXPECT_TRUE(started) << k;
          }
          Status status = block->Pin();
          if (mode == kReadAheadAfterPin && next != nullptr) {
            ASSERT_TRUE(next->Prefetch(&started).ok());
            EXPECT_TRUE(started) << k;
          }
          const std::string want = damage == kByteChanged ? "Checksum mismatch" : damaged.file;
          ASSERT_NO_FATAL_FAILURE(ExpectPinOutcome(status, fails[k], want, spilled, k));
          ASSERT_TRUE(block->Delete().ok());
        }
        const bool reads_ahead = mode != kNoReadAhead;
        if (stop_midway && reads_ahead) {
          // The one read ahead no pin took is given up; nothing after it
          // was read.
          EXPECT_EQ(1, Peer::NumPrefetching(mgr.get()));
          spilled.blocks[stop]->CancelPrefetch();
        }
        EXPECT_EQ(0, Peer::NumPrefetching(mgr.get()));
        EXPECT_EQ(kBuffers, Peer::NumFreeBuffers(mgr.get()));
        const int read_ahead_extra = stop_midway && reads_ahead ? 1 : 0;
        EXPECT_EQ(stop + read_ahead_extra, Counter("BlockReadsIssued"));
        EXPECT_EQ(mode == kNoReadAhead ? 0 : (mode == kReadAheadAfterPin ? stop - 1 : stop),
                  Counter("PrefetchedPins"));
        EXPECT_TRUE(mgr->Validate());
        mgr->Close();
        EXPECT_EQ(0, parent_tracker_->consumption());
        std::error_code ignored;
        fs::remove_all(damaged.file, ignored);
      }
    }
  }
}

// When a read ahead starts and when it does not: never beyond the budget
// (the buffers less the write-out reserve) of blocks pinned and read ahead,
// never for contents in memory or already on their way, never for a slot of
// no bytes; a second Prefetch starts nothing.
TEST_F(BufferedBlockMgrTest, PrefetchOnlyWithinTheBudget) {
  InitScratch(1);
  struct Case {
    const char* what;
    int buffers;
    // Blocks pinned (new) when Prefetch is called.
    int pinned;
    // The block to read ahead was pinned again and unpinned (in memory).
    bool in_memory;
    int64_t len;
    bool started;
  };
  const std::vector<Case> cases = {
      {"a free buffer beyond the reserve", 3, 1, false, kBlockSize, true},
      {"the budget pinned, the reserve free", 3, 2, false, kBlockSize, false},
      {"nothing free", 2, 2, false, kBlockSize, false},
      {"contents still in memory", 3, 0, true, kBlockSize, false},
      {"a slot of no bytes", 3, 1, false, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BufferedBlockMgr* mgr = CreateMgr(c.buffers);
    Block* a = GetBlock(mgr);
    if (c.len > 0) FillPattern(a->Allocate<uint8_t>(c.len), c.len, 1);
    ASSERT_TRUE(a->Unpin().ok());
    ASSERT_TRUE(Peer::WaitForWrites(mgr));
    // New blocks over every buffer: A is on disk only.
    std::vector<Block*> held;
    for (int i = 0; i < c.buffers; ++i) held.push_back(GetBlock(mgr));
    ASSERT_FALSE(Peer::HasBuffer(mgr, a));
    while (static_cast<int>(held.size()) > c.pinned) {
      ASSERT_TRUE(held.back()->Delete().ok());
      held.pop_back();
    }
    if (c.in_memory) {
      ASSERT_TRUE(a->Pin().ok());
      ASSERT_TRUE(a->Unpin().ok());
    }
    const int64_t reads_before = Counter("BlockPrefetchesIssued");
    bool started = !c.started;
    ASSERT_TRUE(a->Prefetch(&started).ok());
    EXPECT_EQ(c.started, started);
    EXPECT_EQ(c.started, Peer::IsPrefetching(mgr, a));
    bool again = true;
    ASSERT_TRUE(a->Prefetch(&again).ok());
    EXPECT_FALSE(again);
    EXPECT_EQ(reads_before + (c.started ? 1 : 0), Counter("BlockPrefetchesIssued"));
    // Whatever happened, the pin gets the bytes.
    if (c.pinned == c.buffers) {
      ASSERT_TRUE(held.back()->Delete().ok());
      held.pop_back();
    }
    ASSERT_TRUE(a->Pin().ok());
    EXPECT_EQ(c.len, a->valid_data_len());
    EXPECT_TRUE(c.len == 0 || HasPattern(a->buffer(), c.len, 1));
    ASSERT_TRUE(a->Delete().ok());
    for (Block* b : held) ASSERT_TRUE(b->Delete().ok());
    EXPECT_TRUE(mgr->Validate());
  }
}

// A reader that stops early: read-aheads it never pins give their buffers
// back, to CancelPrefetch, to a block that needs a buffer when none is free
// (instead of MEM_LIMIT_EXCEEDED), and to Close. Every buffer can be pinned
// again, and the blocks read back afterwards still hold their bytes.
TEST_F(BufferedBlockMgrTest, EarlyStopReturnsEveryReadAheadBuffer) {
  InitScratch(1);
  enum Stop { kCancel, kNeeded, kClose };
  for (Stop stop : {kCancel, kNeeded, kClose}) {
    SCOPED_TRACE(stop == kCancel ? "cancelled" : stop == kNeeded ? "needed" : "closed");
    const int kBuffers = 5;
    BufferedBlockMgr* mgr = CreateMgr(kBuffers);
    const int64_t prefetches_before = Counter("BlockPrefetchesIssued");
    const int64_t pins_before = Counter("PrefetchedPins");
    const int64_t reads_before = Counter("BlockReadsIssued");
    std::vector<Block*> blocks;
    for (int i = 0; i < kBuffers; ++i) {
      blocks.push_back(GetFilledBlock(mgr, 10 + i));
      ASSERT_TRUE(blocks.back()->Unpin().ok());
    }
    ASSERT_TRUE(Peer::WaitForWrites(mgr));
    std::vector<Block*> fillers;
    for (int i = 0; i < kBuffers; ++i) fillers.push_back(GetBlock(mgr));
    for (Block* filler : fillers) ASSERT_TRUE(filler->Delete().ok());
    // Every buffer but the reserve read ahead.
    for (int i = 0; i < kBuffers; ++i) {
      bool started = false;
      ASSERT_TRUE(blocks[i]->Prefetch(&started).ok());
      EXPECT_EQ(i < kBuffers - 1, started) << i;
    }
    EXPECT_EQ(kBuffers - 1, Peer::NumPrefetching(mgr));
    if (stop == kClose) {
      // Time for the reads to finish, so that Close meets read-aheads that
      // have queued all their pieces, which no cancelling of the context
      // reaches (reads still running pass either way: Close waits for the
      // disk threads before the buffers go).
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      mgr->Close();
      EXPECT_EQ(0, parent_tracker_->consumption());
      continue;
    }
    if (stop == kCancel) {
      for (Block* block : blocks) block->CancelPrefetch();
      EXPECT_EQ(0, Peer::NumPrefetching(mgr));
      EXPECT_EQ(kBuffers, Peer::NumFreeBuffers(mgr));
    }
    // Every buffer to a new block, none refused.
    fillers.clear();
    for (int i = 0; i < kBuffers; ++i) {
      Block* filler = nullptr;
      Status status = mgr->GetFreeBlock(&filler);
      ASSERT_TRUE(status.ok()) << i << ": " << status.GetErrorMsg();
      fillers.push_back(filler);
    }
    EXPECT_EQ(0, Peer::NumPrefetching(mgr));
    for (Block* filler : fillers) ASSERT_TRUE(filler->Delete().ok());
    for (int i = 0; i < kBuffers; ++i) {
      EXPECT_FALSE(Peer::HasBuffer(mgr, blocks[i])) << i;
      ASSERT_TRUE(blocks[i]->Pin().ok());
      EXPECT_TRUE(HasPattern(blocks[i]->buffer(), kBlockSize, 10 + i)) << i;
      ASSERT_TRUE(blocks[i]->Delete().ok());
    }
    EXPECT_EQ(prefetches_before + kBuffers - 1, Counter("BlockPrefetchesIssued"));
    EXPECT_EQ(pins_before, Counter("PrefetchedPins"));
    // The stopped read-aheads and the pins' reads afterwards.
    EXPECT_EQ(reads_before + 2 * kBuffers - 1, Counter("BlockReadsIssued"));
    EXPECT_TRUE(mgr->Validate());
    mgr->Close();
    EXPECT_EQ(0, parent_tracker_->consumption());
  }
}

// A read ahead that fails: the damaged slot (a byte changed, the file cut
// short, the file replaced by a directory, which fails the read itself)
// fails the Pin that takes the read, with the file named; the block can be
// deleted and the manager goes on.
TEST_F(BufferedBlockMgrTest, FailedPrefetchReachesThePin) {
  InitScratch(1);
  for (const SlotDamage& c : SlotDamages()) {
    SCOPED_TRACE(c.what);
    BufferedBlockMgr* mgr = CreateMgr(3);
    Block* a = GetFilledBlock(mgr, 1);
    ASSERT_TRUE(a->Unpin().ok());
    ASSERT_TRUE(Peer::WaitForWrites(mgr));
    Block* x = GetBlock(mgr);
    Block* y = GetBlock(mgr);
    Block* z = GetBlock(mgr);  // takes A's buffer
    ASSERT_FALSE(Peer::HasBuffer(mgr, a));
    ASSERT_TRUE(z->Delete().ok());
    ASSERT_TRUE(y->Delete().ok());
    Peer::Slot slot = Peer::SlotOf(mgr, a);
    c.damage(slot.file, slot.offset);
    bool started = false;
    ASSERT_TRUE(a->Prefetch(&started).ok());
    ASSERT_TRUE(started);
    Status status = a->Pin();
    ASSERT_FALSE(status.ok());
    EXPECT_NE(std::string::npos, status.GetErrorMsg().find(c.error)) << status.GetErrorMsg();
    EXPECT_NE(std::string::npos, status.GetErrorMsg().find(slot.file)) << status.GetErrorMsg();
    ASSERT_TRUE(a->Delete().ok());
    Block* w = GetFilledBlock(mgr, 2);
    ASSERT_NE(nullptr, w);
    EXPECT_TRUE(HasPattern(w->buffer(), kBlockSize, 2));
    ASSERT_TRUE(w->Delete().ok());
    ASSERT_TRUE(x->Delete().ok());
    EXPECT_TRUE(mgr->Validate());
    mgr->Close();
    EXPECT_EQ(0, parent_tracker_->consumption());
    EXPECT_TRUE(state_->error_log().empty());
    std::error_code ignored;
    fs::remove_all(slot.file, ignored);
    fs::remove(slot.file + ".moved", ignored);
  }
}

// A pin whose read-back has started when the write-out step after it fails
// (the next slot's scratch directory removed): the Pin returns that error
// and stops its read, so Close finds every piece of it given back.
TEST_F(BufferedBlockMgrTest, FailedWriteOutAfterAReadBackStartedStopsTheRead) {
  InitScratch(2);
  BufferedBlockMgr* mgr = CreateMgr(4);
  Block* a = GetFilledBlock(mgr, 1);
  std::vector<Block*> held;
  for (int i = 0; i < 3; ++i) held.push_back(GetFilledBlock(mgr, 10 + i));
  ASSERT_TRUE(a->Unpin().ok());
  ASSERT_TRUE(Peer::WaitForWrites(mgr));
  Block* y = GetBlock(mgr);  // takes A's buffer
  ASSERT_FALSE(Peer::HasBuffer(mgr, a));
  ASSERT_TRUE(held[0]->Delete().ok());
  // The next new slot goes to the other directory, which is gone.
  fs::remove_all(ScratchDir(Peer::NextFileIndex(mgr)));
  Status status = held[1]->Unpin();
  ASSERT_EQ(0u, status.GetErrorMsg().find("Create file")) << status.GetErrorMsg();
  status = a->Pin();
  EXPECT_EQ(0u, status.GetErrorMsg().find("Create file")) << status.GetErrorMsg();
  // Time for the disk thread to finish the read: a read that has queued
  // all its pieces is the one no cancelling of the context reaches (the
  // test passes either way when the pin stops its read).
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_TRUE(a->Delete().ok());
  ASSERT_TRUE(y->Delete().ok());
  ASSERT_TRUE(held[2]->Delete().ok());
  mgr->Close();
  EXPECT_EQ(0, parent_tracker_->consumption());
}

// ---- Data integrity ----

// Random get, pin, unpin (often after changing the block), delete and write
// completions, every block's bytes checked at every pin. Write completions
// are held and let through at random points, so a block is often pinned,
// changed and unpinned while its write is in flight; where an operation may
// wait for a buffer, completions run free meanwhile.
class BlockMgrIntegrityTest : public BufferedBlockMgrTest,
                              public testing::WithParamInterface<std::tuple<int, int, bool>> {};

struct TrackedBlock {
  Block* block;
  uint64_t seed;
  int64_t len;
  bool pinned;
};

TEST_P(BlockMgrIntegrityTest, RandomOperationsKeepEveryBlocksBytes) {
  const int num_dirs = std::get<0>(GetParam());
  const int num_buffers = std::get<1>(GetParam());
  const bool gated = std::get<2>(GetParam());
  InitScratch(num_dirs);
  BufferedBlockMgr* mgr = CreateMgr(num_buffers);
  std::mt19937 rng(num_dirs * 1000 + num_buffers * 10 + gated);
  if (gated) Peer::HoldWrites(mgr);
  std::vector<TrackedBlock> blocks;
  uint64_t next_seed = 1;
  int num_pinned = 0;
  int checked_reads = 0;

  auto random_block = [&](bool pinned) -> int {
    std::vector<int> candidates;
    for (size_t i = 0; i < blocks.size(); ++i) {
      if (blocks[i].pinned == pinned) candidates.push_back(i);
    }
    if (candidates.empty()) return -1;
    return candidates[rng() % candidates.size()];
  };
  auto refill = [&](TrackedBlock* t) {
    t->seed = next_seed++;
    t->len = 1 + rng() % kBlockSize;
    t->block->ReturnAllocation(t->block->valid_data_len());
    FillPattern(t->block->Allocate<uint8_t>(t->len), t->len, t->seed);
  };
  // Operations that may wait for a buffer run with completions free.
  auto may_wait = [&](bool needs_buffer, const std::function<Status()>& op) {
    bool pass = gated && needs_buffer && Peer::NumFreeBuffers(mgr) == 0;
    if (pass) Peer::PassWrites(mgr);
    Status status = op();
    if (pass) Peer::HoldWrites(mgr);
    return status;
  };

  for (int op = 0; op < 4000; ++op) {
    int choice = rng() % 100;
    if (choice < 20 && num_pinned < num_buffers - 1) {
      TrackedBlock t{nullptr, 0, 0, true};
      Status status = may_wait(true, [&] { return mgr->GetFreeBlock(&t.block); });
      ASSERT_TRUE(status.ok()) << status.GetErrorMsg();
      refill(&t);
      blocks.push_back(t);
      ++num_pinned;
    } else if (choice < 45 && num_pinned < num_buffers - 1) {
      int i = random_block(false);
      if (i < 0) continue;
      TrackedBlock& t = blocks[i];
      bool had_buffer = Peer::HasBuffer(mgr, t.block);
      Status status = may_wait(!had_buffer, [&] { return t.block->Pin(); });
      ASSERT_TRUE(status.ok()) << status.GetErrorMsg();
      t.pinned = true;
      ++num_pinned;
      ASSERT_EQ(t.len, t.block->valid_data_len());
      ASSERT_TRUE(HasPattern(t.block->buffer(), t.len, t.seed)) << "block of seed " << t.seed;
      if (!had_buffer) ++checked_reads;
    } else if (choice < 80) {
      int i = random_block(true);
      if (i < 0) continue;
      TrackedBlock& t = blocks[i];
      if (rng() % 2 == 0) refill(&t);
      ASSERT_TRUE(t.block->Unpin().ok());
      t.pinned = false;
      --num_pinned;
    } else if (choice < 90) {
      int i = random_block(true);
      if (i < 0) continue;
      ASSERT_TRUE(blocks[i].block->Delete().ok());
      blocks.erase(blocks.begin() + i);
      --num_pinned;
    } else if (gated) {
      Peer::CompleteRandomHeldWrite(mgr, &rng);
    }
  }
  if (gated) Peer::PassWrites(mgr);
  ASSERT_TRUE(Peer::WaitForWrites(mgr));
  EXPECT_TRUE(mgr->Validate());
  // The run must have gone through the scratch files.
  EXPECT_GT(checked_reads, 100);
  EXPECT_GT(Counter("BlockWritesIssued"), 200);
}

INSTANTIATE_TEST_SUITE_P(
    DirsBuffersGate, BlockMgrIntegrityTest,
    testing::Combine(testing::Values(1, 3), testing::Values(4, 8), testing::Bool()),
    [](const testing::TestParamInfo<std::tuple<int, int, bool>>& info) {
      return std::to_string(std::get<0>(info.param)) + "Dirs" +
             std::to_string(std::get<1>(info.param)) + "Buffers" +
             (std::get<2>(info.param) ? "Gated" : "Free");
    });

// 'num_threads' threads, each with 'blocks_per_thread' blocks of its own
// filled and unpinned, then 150 rounds of pinning one of them at random,
// checking its bytes, changing them and unpinning it. With 'read_ahead'
// each pin starts reading the block the thread pins next (now and then
// stopped again). A buffer another thread holds for a moment is waited
// out. Returns the failures of each thread.
std::vector<int> RunConcurrentUsers(BufferedBlockMgr* mgr, int num_threads, int blocks_per_thread,
                                    bool read_ahead) {
  std::vector<int> failures(num_threads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < num_threads; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(t);
      std::vector<TrackedBlock> mine;
      uint64_t seed = t * 1000000;
      auto retry = [&](const std::function<Status()>& op) {
        Status status;
        while (!(status = op()).ok()) {
          if (!status.IsMemLimitExceeded()) return false;
          std::this_thread::yield();
        }
        return true;
      };
      for (int i = 0; i < blocks_per_thread; ++i) {
        TrackedBlock tb{nullptr, ++seed, kBlockSize, false};
        if (!retry([&] { return mgr->GetFreeBlock(&tb.block); })) {
          ++failures[t];
          return;
        }
        FillPattern(tb.block->Allocate<uint8_t>(kBlockSize), kBlockSize, tb.seed);
        if (!tb.block->Unpin().ok()) ++failures[t];
        mine.push_back(tb);
      }
      size_t next = rng() % mine.size();
      for (int round = 0; round < 150; ++round) {
        TrackedBlock& tb = mine[next];
        if (!retry([&] { return tb.block->Pin(); })) {
          ++failures[t];
          return;
        }
        next = rng() % mine.size();
        if (read_ahead && &mine[next] != &tb) {
          if (!mine[next].block->Prefetch().ok()) ++failures[t];
          if (rng() % 5 == 0) mine[next].block->CancelPrefetch();
        }
        if (!HasPattern(tb.block->buffer(), tb.len, tb.seed)) ++failures[t];
        tb.seed = ++seed;
        FillPattern(tb.block->buffer(), tb.len, tb.seed);
        if (!tb.block->Unpin().ok()) ++failures[t];
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  return failures;
}

// Several threads, each with blocks of its own, on one manager while the
// disk threads complete writes: every block keeps its bytes.
TEST_F(BufferedBlockMgrTest, ConcurrentUsersKeepTheirBytes) {
  InitScratch(2);
  const int kThreads = 4;
  const int kBlocksPerThread = 3;
  BufferedBlockMgr* mgr = CreateMgr(kThreads * 2);
  std::vector<int> failures = RunConcurrentUsers(mgr, kThreads, kBlocksPerThread, false);
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(0, failures[t]) << "thread " << t;
  ASSERT_TRUE(Peer::WaitForWrites(mgr));
  EXPECT_TRUE(mgr->Validate());
  EXPECT_GT(Counter("BlockWritesIssued"), 0);
}

// Threads reading their blocks one ahead of the one they pin while the
// others take buffers, write and read back: read-aheads are started, taken
// by their pins, stopped by CancelPrefetch and given up to other threads'
// blocks, and every pin sees the block's last bytes.
TEST_F(BufferedBlockMgrTest, ConcurrentReadAheadsKeepTheirBytes) {
  InitScratch(2);
  const int kThreads = 4;
  // Three times the buffers: most blocks are on disk only when pinned.
  const int kBlocksPerThread = 8;
  BufferedBlockMgr* mgr = CreateMgr(kThreads * 2 + 2);
  std::vector<int> failures = RunConcurrentUsers(mgr, kThreads, kBlocksPerThread, true);
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(0, failures[t]) << "thread " << t;
  ASSERT_TRUE(Peer::WaitForWrites(mgr));
  EXPECT_TRUE(mgr->Validate());
  EXPECT_GT(Counter("BlockPrefetchesIssued"), 0);
  EXPECT_GT(Counter("PrefetchedPins"), 0);
}

}  // namespace
}  // namespace orvex
