// Copyright (c) the Orvex developers.
//
// The allocator metrics against the real tcmalloc. In a sanitizer build the
// sanitizer's allocator serves malloc and tcmalloc only its own calls, so
// the test drives tcmalloc's heap through them; otherwise tcmalloc is the
// process's allocator and these calls reach the same heap.

#include <cstdint>
#include <string>

#include <gmock/gmock.h>
#include <gperftools/malloc_extension_c.h>
#include <gperftools/tcmalloc.h>
#include <gtest/gtest.h>

#include "util/memory-metrics.h"

// tcmalloc registers its extension object once and never frees it.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:MallocExtension::Register\n";
}

namespace orvex {
namespace {

using testing::HasSubstr;

TEST(TcmallocMetricTest, ReadsTheAllocatorsFigures) {
  Metrics metrics;
  ASSERT_TRUE(RegisterMemoryMetrics(&metrics, false).ok());
  EXPECT_TRUE(TcmallocMetric::AllocatorFound());

  const uint64_t kBlock = 64ULL << 20;
  void* block = tc_malloc(kBlock);
  ASSERT_NE(nullptr, block);
  EXPECT_GE(TcmallocMetric::BYTES_IN_USE->value(), kBlock);
  EXPECT_GE(TcmallocMetric::TOTAL_BYTES_RESERVED->value(), kBlock);
  EXPECT_THAT(metrics.DebugString(), HasSubstr("tcmalloc.total-bytes-reserved:"));

  // Freed and handed back to the system, the block counts as unmapped and no
  // longer as physical.
  tc_free(block);
  MallocExtension_ReleaseFreeMemory();
  uint64_t reserved = TcmallocMetric::TOTAL_BYTES_RESERVED->value();
  uint64_t unmapped = TcmallocMetric::PAGEHEAP_UNMAPPED_BYTES->value();
  EXPECT_GE(unmapped, kBlock);
  EXPECT_GE(reserved, unmapped);
  EXPECT_EQ(reserved - unmapped, TcmallocMetric::PHYSICAL_BYTES_RESERVED->value());
  EXPECT_LT(TcmallocMetric::PHYSICAL_BYTES_RESERVED->value(), kBlock);
}

TEST(TcmallocMetricTest, UnknownPropertyLeavesTheValue) {
  Metrics metrics;
  TcmallocMetric* unknown =
      metrics.RegisterMetric(new TcmallocMetric("tcmalloc.unknown", "no.such_property"));
  EXPECT_EQ(0, unknown->value());
  unknown->Update(42);
  EXPECT_EQ(42, unknown->value());
  EXPECT_THAT(metrics.DebugString(), HasSubstr("tcmalloc.unknown:42.00 B\n"));
}

}  // namespace
}  // namespace orvex
