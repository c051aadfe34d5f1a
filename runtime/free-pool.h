// Copyright (c) the Orvex developers.
//
// Freeing on top of a MemPool, for memory that user functions allocate and
// free through their function context. Blocks have power-of-two sizes and
// wait on one free list per size for reuse (last in, first out); memory never
// goes back to the MemPool, and all blocks vanish when that pool is cleared
// or freed, after which the FreePool must not be used with its old blocks.
//
// A block is an 8-byte header followed by its 2^i usable bytes. While handed
// out the header holds the address of its list's head, which is how Free()
// finds the list and recognises a pointer it did not hand out; while free it
// links to the next free block of the list.
//
// Not thread-safe, like the MemPool beneath it.

#ifndef ORVEX_RUNTIME_FREE_POOL_H
#define ORVEX_RUNTIME_FREE_POOL_H

#include <cstdint>
#include <cstring>

#include <glog/logging.h>

#include "runtime/mem-pool.h"
#include "util/bit-util.h"

namespace orvex {

class FreePool {
 public:
  // One list per power of two.
  static const int NUM_LISTS = 64;

  // The largest request served: its block size still fits the pool's int
  // sizes.
  static const int MAX_ALLOCATION_SIZE = 1 << 30;

  // 'mem_pool' must outlive this object.
  explicit FreePool(MemPool* mem_pool) : mem_pool_(mem_pool) {
    memset(&lists_, 0, sizeof(lists_));
  }

  // A block of the smallest power of two >= 'size'. For 0 a non-null marker
  // that owns no memory (Free and Reallocate accept it). Null for a
  // negative size or one above MAX_ALLOCATION_SIZE.
  uint8_t* Allocate(int size) { return AllocateBlock<false>(size); }

  // As Allocate, but null too when a new chunk of the MemPool would take its
  // tracker or an ancestor over the limit; nothing is charged then.
  uint8_t* TryAllocate(int size) { return AllocateBlock<true>(size); }

  // Puts the block back on its list. Null and the marker of Allocate(0) are
  // ignored. A pointer this pool did not hand out, or a block already free,
  // is a fatal check.
  void Free(uint8_t* ptr) {
    if (ptr == nullptr || reinterpret_cast<intptr_t>(ptr) == 0x1) return;
    FreeListNode* node = reinterpret_cast<FreeListNode*>(ptr - sizeof(FreeListNode));
    FreeListNode* list = node->list;
    CheckValidAllocation(list);
    node->next = list->next;
    list->next = node;
  }

  // 'ptr' when its block holds 'size' bytes already (a block never
  // shrinks); otherwise a new block holding a copy of the old one, which is
  // freed. Null as from Allocate, with 'ptr' left as it was.
  uint8_t* Reallocate(uint8_t* ptr, int size) { return ReallocateBlock<false>(ptr, size); }

  // As Reallocate, with a new block taken as TryAllocate does.
  uint8_t* TryReallocate(uint8_t* ptr, int size) { return ReallocateBlock<true>(ptr, size); }

  MemTracker* mem_tracker() { return mem_pool_->mem_tracker(); }

 private:
  // A list head, or a block's header: 'next' free block while the block is
  // free (and in a head), 'list' head while it is handed out.
  struct FreeListNode {
    union {
      FreeListNode* next;
      FreeListNode* list;
    };
  };
  static_assert(sizeof(FreeListNode) == 8, "block headers are 8 bytes");

  template <bool CHECK_LIMIT>
  uint8_t* AllocateBlock(int size) {
    if (size == 0) return reinterpret_cast<uint8_t*>(0x1);
    if (size < 0 || size > MAX_ALLOCATION_SIZE) return nullptr;
    int free_list_idx = BitUtil::Log2(static_cast<uint64_t>(size));
    DCHECK_LT(free_list_idx, NUM_LISTS);
    FreeListNode* allocation = lists_[free_list_idx].next;
    if (allocation == nullptr) {
      // The pool's tracker is charged per chunk.
      int block_bytes = (1 << free_list_idx) + static_cast<int>(sizeof(FreeListNode));
      allocation = reinterpret_cast<FreeListNode*>(
          CHECK_LIMIT ? mem_pool_->TryAllocate(block_bytes) : mem_pool_->Allocate(block_bytes));
      if (CHECK_LIMIT && allocation == nullptr) return nullptr;
      DCHECK(allocation != nullptr);
    } else {
      lists_[free_list_idx].next = allocation->next;
    }
    allocation->list = &lists_[free_list_idx];
    return reinterpret_cast<uint8_t*>(allocation) + sizeof(FreeListNode);
  }

  template <bool CHECK_LIMIT>
  uint8_t* ReallocateBlock(uint8_t* ptr, int size) {
    if (ptr == nullptr || reinterpret_cast<intptr_t>(ptr) == 0x1) {
      return AllocateBlock<CHECK_LIMIT>(size);
    }
    FreeListNode* node = reinterpret_cast<FreeListNode*>(ptr - sizeof(FreeListNode));
    FreeListNode* list = node->list;
    CheckValidAllocation(list);
    int64_t capacity = int64_t{1} << (list - lists_);
    if (capacity >= size) return ptr;
    uint8_t* new_ptr = AllocateBlock<CHECK_LIMIT>(size);
    if (new_ptr == nullptr) return nullptr;
    memcpy(new_ptr, ptr, capacity);
    Free(ptr);
    return new_ptr;
  }

  // 'computed_list_ptr' (a block's header) must name one of our heads.
  void CheckValidAllocation(FreeListNode* computed_list_ptr) {
    uintptr_t p = reinterpret_cast<uintptr_t>(computed_list_ptr);
    uintptr_t first = reinterpret_cast<uintptr_t>(&lists_[0]);
    bool found = p >= first && p < first + sizeof(lists_) && (p - first) % sizeof(FreeListNode) == 0;
    CHECK(found) << "pointer was not allocated by this free pool or is already free";
  }

  MemPool* mem_pool_;
  FreeListNode lists_[NUM_LISTS];
};

}  // namespace orvex

#endif
