// Copyright (c) the Orvex developers.

#include "runtime/huge-page-memory.h"

#include <stdlib.h>
#include <sys/mman.h>

#include <new>

namespace orvex {

bool IsHugePageBlock(int64_t size) {
  return size >= HUGE_PAGE_SIZE && size % HUGE_PAGE_SIZE == 0;
}

// The same size is freed the same way (FreeBlock), whoever ends up owning
// the block.
uint8_t* AllocateBlock(int64_t size, bool advise_huge_pages) {
  if (!IsHugePageBlock(size)) return new (std::nothrow) uint8_t[static_cast<size_t>(size)];
  void* data = aligned_alloc(HUGE_PAGE_SIZE, static_cast<size_t>(size));
  if (data == nullptr) return nullptr;
  // Before the first touch, so that the first faults take huge pages.
  if (advise_huge_pages) madvise(data, static_cast<size_t>(size), MADV_HUGEPAGE);
  return static_cast<uint8_t*>(data);
}

void FreeBlock(uint8_t* data, int64_t size) {
  if (IsHugePageBlock(size)) {
    free(data);
  } else {
    delete[] data;
  }
}

}  // namespace orvex
