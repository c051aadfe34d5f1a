// Copyright (c) the Orvex developers.
//
// The daemon's process tracker against the real tcmalloc: its consumption
// is what the allocator holds, and its garbage collection gives the
// allocator's free memory back to the system. In a sanitizer build tcmalloc
// serves only its own calls, which the test makes.

#include <cstdint>

#include <gflags/gflags.h>
#include <gperftools/tcmalloc.h>
#include <gtest/gtest.h>

#include "runtime/exec-env.h"
#include "util/cpu-info.h"
#include "util/disk-info.h"
#include "util/jni-util.h"
#include "util/mem-info.h"
#include "util/memory-metrics.h"
#include "util/test-util.h"

DECLARE_string(mem_limit);

// tcmalloc registers its extension object once and never frees it.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:MallocExtension::Register\n";
}

namespace orvex {
namespace {

TEST(ExecEnvTcmallocTest, ProcessTrackerFollowsTheAllocator) {
  CpuInfo::Init();
  DiskInfo::Init();
  MemInfo::Init();
  InitThreadingOnce();
  ASSERT_TRUE(JniUtil::Init().ok());
  gflags::FlagSaver saver;
  FLAGS_mem_limit = "1g";
  ExecEnv env("h", 22000, 23000, 0, "localhost", 0);
  ASSERT_TRUE(env.StartServices().ok());
  MemTracker* process = env.process_mem_tracker();
  ASSERT_NE(nullptr, process);
  ASSERT_NE(nullptr, TcmallocMetric::PHYSICAL_BYTES_RESERVED);

  const int64_t kBlock = 64LL << 20;
  void* block = tc_malloc(kBlock);
  ASSERT_NE(nullptr, block);
  // Charges refresh the consumption from the allocator's figure.
  process->Release(0);
  int64_t with_block = process->consumption();
  EXPECT_GE(with_block, kBlock);
  EXPECT_EQ(static_cast<int64_t>(TcmallocMetric::PHYSICAL_BYTES_RESERVED->value()),
            with_block);

  // Freed, the block still counts until the tracker collects: then the
  // allocator returns it to the system.
  tc_free(block);
  process->Release(0);
  EXPECT_GE(process->consumption(), kBlock);
  process->GcMemory(0);
  process->Release(0);
  EXPECT_LE(process->consumption(), with_block - kBlock);
}

}  // namespace
}  // namespace orvex
