// Copyright (c) the Orvex developers.
//
// Many clients at once on two disks with three threads each: ranges of
// random lengths over random files, read through GetNextRange and
// synchronous reads, with contexts cancelled and unregistered at random
// moments. Every byte delivered is checked against the file, every buffer
// goes back, and the manager's destructor checks its invariants at the end.

#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/disk-io-mgr.h"
#include "runtime/mem-tracker.h"
#include "util/cpu-info.h"
#include "util/disk-info.h"
#include "util/thread.h"

namespace orvex {
namespace {

const int NUM_FILES = 8;
const int NUM_CONTEXTS = 32;
const int RANGES_PER_CONTEXT = 50;
const int64_t FILE_LEN = 256 * 1024;

uint8_t ByteAt(int file, int64_t offset) {
  return static_cast<uint8_t>((offset * 131 + file * 17 + offset / 509) & 0xff);
}

class DiskIoMgrStressTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    CpuInfo::Init();
    DiskInfo::Init();
    if (thread_manager == nullptr) InitThreading();
  }

  void SetUp() override {
    char dir[] = "/tmp/disk-io-mgr-stress-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    dir_ = dir;
    for (int f = 0; f < NUM_FILES; ++f) {
      std::string path = dir_ + "/f" + std::to_string(f);
      std::ofstream out(path, std::ios::binary);
      std::vector<char> data(FILE_LEN);
      for (int64_t i = 0; i < FILE_LEN; ++i) data[i] = static_cast<char>(ByteAt(f, i));
      out.write(data.data(), data.size());
      files_.push_back(path);
    }
  }

  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string dir_;
  std::vector<std::string> files_;
};

struct Range {
  int file;
  std::unique_ptr<DiskIoMgr::ScanRange> range;
};

// One client: registers, adds its ranges, consumes them (some through
// synchronous reads), maybe cancels part way, returns every buffer and
// unregisters. Counts bytes checked and mismatches.
void RunClient(DiskIoMgr* mgr, MemTracker* parent, const std::vector<std::string>& files,
               uint32_t seed, std::atomic<int64_t>* bytes_checked,
               std::atomic<int>* mismatches, std::atomic<int>* cancelled) {
  std::mt19937 rng(seed);
  MemTracker tracker(-1, "client", parent);
  DiskIoMgr::RequestContext* context;
  if (!mgr->RegisterContext(nullptr, &context, &tracker).ok()) {
    ++*mismatches;
    return;
  }
  std::vector<Range> ranges(RANGES_PER_CONTEXT);
  std::vector<DiskIoMgr::ScanRange*> to_add;
  for (Range& r : ranges) {
    r.file = rng() % NUM_FILES;
    int64_t offset = rng() % (FILE_LEN - 1);
    int64_t len = 1 + rng() % std::min<int64_t>(FILE_LEN - offset, 100000);
    r.range.reset(new DiskIoMgr::ScanRange());
    r.range->Reset(files[r.file], len, offset, rng() % mgr->num_disks(), false, &r);
    to_add.push_back(r.range.get());
  }
  // A few ranges are read synchronously, the rest through the queues.
  int num_sync = 5;
  std::vector<DiskIoMgr::ScanRange*> async_ranges(to_add.begin() + num_sync, to_add.end());
  // Cancel after this many buffers, or never.
  int cancel_after = rng() % 3 == 0 ? static_cast<int>(rng() % 200) : -1;
  int buffers_seen = 0;

  auto check = [&](DiskIoMgr::BufferDescriptor* buffer) {
    Range* r = static_cast<Range*>(buffer->scan_range()->meta_data());
    int64_t start = buffer->scan_range()->offset() + buffer->scan_range_offset();
    for (int64_t i = 0; i < buffer->len(); ++i) {
      if (buffer->buffer()[i] != ByteAt(r->file, start + i)) {
        ++*mismatches;
        break;
      }
    }
    *bytes_checked += buffer->len();
    if (++buffers_seen == cancel_after) {
      mgr->CancelContext(context, rng() % 2 == 0);
      ++*cancelled;
    }
  };

  Status status = mgr->AddScanRanges(context, async_ranges);
  for (int i = 0; i < num_sync && status.ok(); ++i) {
    if (to_add[i]->len() > mgr->max_read_buffer_size()) continue;
    DiskIoMgr::BufferDescriptor* buffer;
    status = mgr->Read(context, to_add[i], &buffer);
    if (status.ok()) {
      if (buffer->len() != to_add[i]->len() || !buffer->eosr()) ++*mismatches;
      check(buffer);
      buffer->Return();
    }
  }
  while (status.ok()) {
    DiskIoMgr::ScanRange* range;
    status = mgr->GetNextRange(context, &range);
    if (!status.ok() || range == nullptr) break;
    int64_t total = 0;
    while (true) {
      DiskIoMgr::BufferDescriptor* buffer;
      Status s = range->GetNext(&buffer);
      if (!s.ok()) {
        if (!s.IsCancelled()) ++*mismatches;
        break;
      }
      if (buffer == nullptr) break;
      total += buffer->len();
      bool eosr = buffer->eosr();
      check(buffer);
      // Some buffers move to another tracker before they go back.
      if (rng() % 4 == 0) buffer->SetMemTracker(parent);
      buffer->Return();
      if (eosr) {
        if (total != range->len()) ++*mismatches;
        break;
      }
    }
  }
  if (!status.ok() && !status.IsCancelled()) ++*mismatches;
  mgr->UnregisterContext(context);
  if (tracker.consumption() != 0) ++*mismatches;
  tracker.UnregisterFromParent();
}

TEST_F(DiskIoMgrStressTest, ManyClientsCancellingAtRandom) {
  MemTracker process(-1, "Process");
  MemTracker clients(-1, "clients", &process);
  std::atomic<int64_t> bytes_checked{0};
  std::atomic<int> mismatches{0};
  std::atomic<int> cancelled{0};
  {
    // Small buffers, so that ranges take many turns.
    DiskIoMgr mgr(2, 3, 1024, 16384);
    ASSERT_TRUE(mgr.Init(&process).ok());
    std::vector<std::thread> threads;
    for (int c = 0; c < NUM_CONTEXTS; ++c) {
      threads.emplace_back(RunClient, &mgr, &clients, files_, 1000 + c, &bytes_checked,
                           &mismatches, &cancelled);
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(0, mgr.num_buffers_in_readers());
    // The destructor checks that every context is back and every buffer on
    // a free list.
  }
  EXPECT_EQ(0, mismatches.load());
  EXPECT_GT(bytes_checked.load(), 0);
  EXPECT_GT(cancelled.load(), 0);
  EXPECT_EQ(0, process.consumption());
  EXPECT_EQ(0, clients.consumption());
  clients.UnregisterFromParent();
}

}  // namespace
}  // namespace orvex
