// Copyright (c) the Orvex developers.
//
// Large buffers that are filled whole and reused (memory-pool chunks of a
// fixed size, the I/O manager's read buffers) are placed on huge-page
// boundaries and may be advised to use huge pages: with 4 KiB pages an
// 8 MiB buffer takes 2048 TLB entries, as many as the processor's
// second-level TLB holds, so a copy into two such buffers in turn (a read
// and its read-ahead) walks the page tables for most of its pages.

#ifndef ORVEX_RUNTIME_HUGE_PAGE_MEMORY_H
#define ORVEX_RUNTIME_HUGE_PAGE_MEMORY_H

#include <cstdint>

namespace orvex {

static const int64_t HUGE_PAGE_SIZE = 2 * 1024 * 1024;

// True when 'size' is a whole number (at least one) of huge pages; such
// blocks start on a huge-page boundary.
bool IsHugePageBlock(int64_t size);

// A block of 'size' bytes (positive); null when the system has no memory for
// it. With 'advise_huge_pages' a block of whole huge pages is advised to use
// them before its first touch; the advice is a hint that does nothing where
// huge pages are off. A block that is filled only in part should not be
// advised: it would be resident whole, and a fault may wait for the kernel
// to compact memory.
uint8_t* AllocateBlock(int64_t size, bool advise_huge_pages);

// Frees a block of AllocateBlock with the size it was allocated with.
void FreeBlock(uint8_t* data, int64_t size);

}  // namespace orvex

#endif  // ORVEX_RUNTIME_HUGE_PAGE_MEMORY_H
