// Copyright (c) the Orvex developers.

#include "runtime/sorter.h"

#include <algorithm>
#include <cstring>

#include <glog/logging.h>

#include "gutil/strings/substitute.h"
#include "runtime/descriptors.h"
#include "runtime/row-batch.h"
#include "runtime/runtime-state.h"
#include "runtime/string-value.h"
#include "runtime/tuple-row.h"
#include "runtime/tuple.h"
#include "util/stopwatch.h"

using strings::Substitute;

namespace orvex {

namespace {
const int64_t MERGE_MEM_BASE = 8 * 1024 * 1024;
// Ranges this short are finished by insertion sort.
const int64_t INSERTION_THRESHOLD = 16;
// How many tuples ahead the string rewrite at unpinning asks for strings.
const int64_t STRING_PREFETCH_TUPLES = 8;
}  // namespace

typedef BufferedBlockMgr::Block Block;

// A sequence of sort tuples in blocks: fixed-length parts back to back in
// fixed_len_blocks_ (every block but the last full), string bytes in
// var_len_blocks_. An initial run materializes its tuples from input rows
// and is sorted in place; once unpinned, its string bytes are rewritten in
// tuple order and every string pointer becomes an offset into the block
// sequence (block index x block size + offset in block), which reading turns
// back into a pointer one block at a time. A merged run receives tuples
// already in order and stores offsets from the start.
class Sorter::Run {
 public:
  Run(Sorter* parent, TupleDescriptor* sort_tuple_desc, bool materialize_slots);

  // Takes the first blocks.
  Status Init();

  // Appends rows of 'batch' from 'start_index' on until the batch ends or
  // the run can get no further block; '*num_processed' rows were taken.
  template <bool has_var_len_data>
  Status AddBatch(RowBatch* batch, int start_index, int* num_processed);

  // For a sorted initial run: string data rewritten in tuple order, pointers
  // turned into offsets, every block unpinned.
  Status UnpinAllBlocks();

  Status PrepareRead();
  // After PrepareRead of every run of a merge: starts reading the blocks
  // after the first ones ahead. Not in PrepareRead, where the read-aheads
  // of the first runs would take the buffers the later runs' first blocks
  // need.
  Status ReadAheadSecondBlocks();

  // Appends the next tuples as one-tuple rows pointing into the blocks.
  template <bool convert_offset_to_ptr>
  Status GetNext(RowBatch* output_batch, bool* eos);

  // The run as a merger input: the next non-empty batch, none at the end.
  Status GetNextBatch(RowBatch** output_batch);

  // Pins blocks[index] and starts reading blocks[index + 1] ahead, when
  // there is one.
  Status PinAndReadAhead(std::vector<Block*>* blocks, int index);

  // Deletes the last blocks if they hold nothing (a run never reads an empty
  // block), and with 'count_data' adds what they hold to the data size.
  Status DropEmptyLastBlocks(bool count_data);

  // Fields the sorter and the tuple sorter work on directly.
  std::vector<Block*> fixed_len_blocks_;
  std::vector<Block*> var_len_blocks_;
  Block* var_len_copy_block_ = nullptr;
  int64_t num_tuples_ = 0;
  bool is_pinned_ = true;
  bool is_sorted_;

 private:
  Status TryAddBlock(std::vector<Block*>* block_sequence, bool* added);
  void CollectNonNullVarSlots(Tuple* src, std::vector<StringValue*>* var_len_values,
                              int64_t* total_var_len);
  static void CopyVarLenData(char* dest, const std::vector<StringValue*>& var_values);
  static void CopyVarLenDataConvertOffset(char* dest, int64_t offset,
                                          const std::vector<StringValue*>& var_values);

  Sorter* const sorter_;
  TupleDescriptor* const sort_tuple_desc_;
  const int sort_tuple_size_;
  const int64_t block_size_;
  const bool has_var_len_slots_;
  const bool materialize_slots_;

  int64_t num_tuples_returned_ = 0;
  std::unique_ptr<RowBatch> buffered_batch_;
  int fixed_len_blocks_index_ = 0;
  int var_len_blocks_index_ = 0;
  bool pin_next_fixed_len_block_ = false;
  bool pin_next_var_len_block_ = false;
  int64_t fixed_len_block_offset_ = 0;
  // Reused for every tuple: its non-null string slots.
  std::vector<StringValue*> string_values_;
};

// Quicksort over the tuples of a run in their blocks. Tuples are addressed
// by index (block = index / tuples per block) and moved by value.
class Sorter::TupleSorter {
 public:
  TupleSorter(const TupleRowComparator& less_than, int64_t block_size, int tuple_size,
              RuntimeState* state);
  ~TupleSorter();

  void Sort(Run* run);

  int64_t num_comparisons() const { return num_comparisons_; }
  int max_depth() const { return max_depth_; }

 private:
  class TupleIterator;

  // Inlined into the partition and insertion loops, which are all
  // comparisons.
  __attribute__((always_inline)) bool Less(uint8_t* lhs, uint8_t* rhs) {
    ++num_comparisons_;
    return less_than_(reinterpret_cast<Tuple*>(lhs), reinterpret_cast<Tuple*>(rhs));
  }
  uint8_t* TupleAt(int64_t index) const;

  // Sorts [first, last). Recurses into the smaller side and loops on the
  // larger one, so the stack holds at most log2(n) frames; after
  // 'depth_budget' partition levels the range is finished by heapsort, so
  // no input makes the sort quadratic.
  void SortHelper(int64_t first, int64_t last, int depth_budget, int depth);
  // Hoare partition of [first, last) around a copy of 'pivot'; returns the
  // first index of the upper part.
  int64_t Partition(int64_t first, int64_t last, uint8_t* pivot);
  void InsertionSort(int64_t first, int64_t last);
  void HeapSort(int64_t first, int64_t last);
  void SiftDown(int64_t first, int64_t root, int64_t size);
  void Swap(uint8_t* left, uint8_t* right);

  const int tuple_size_;
  const int64_t block_capacity_;
  const int64_t last_tuple_block_offset_;
  TupleRowComparator less_than_;
  RuntimeState* const state_;
  Run* run_ = nullptr;
  uint8_t* temp_tuple_buffer_;
  uint8_t* swap_buffer_;
  int64_t num_comparisons_ = 0;
  // The deepest recursion so far.
  int max_depth_ = 0;
};

// A position in the run being sorted; steps by pointer and looks up a block
// only when it crosses a block boundary.
class Sorter::TupleSorter::TupleIterator {
 public:
  TupleIterator(TupleSorter* parent, int64_t index) : parent_(parent), index_(index) {
    Run* run = parent->run_;
    DCHECK_GE(index, 0);
    DCHECK_LE(index, run->num_tuples_);
    if (run->num_tuples_ == 0) return;
    int64_t pos = index == run->num_tuples_ ? index - 1 : index;
    block_index_ = static_cast<int>(pos / parent->block_capacity_);
    block_start_ = run->fixed_len_blocks_[block_index_]->buffer();
    current_tuple_ = block_start_ + (pos % parent->block_capacity_) * parent->tuple_size_;
    if (index == run->num_tuples_) current_tuple_ += parent->tuple_size_;
  }

  void Next() {
    current_tuple_ += parent_->tuple_size_;
    ++index_;
    if (current_tuple_ > block_start_ + parent_->last_tuple_block_offset_ &&
        index_ < parent_->run_->num_tuples_) {
      ++block_index_;
      DCHECK_LT(block_index_, static_cast<int>(parent_->run_->fixed_len_blocks_.size()));
      block_start_ = parent_->run_->fixed_len_blocks_[block_index_]->buffer();
      current_tuple_ = block_start_;
    }
  }

  void Prev() {
    current_tuple_ -= parent_->tuple_size_;
    --index_;
    if (current_tuple_ < block_start_ && index_ >= 0) {
      --block_index_;
      DCHECK_GE(block_index_, 0);
      block_start_ = parent_->run_->fixed_len_blocks_[block_index_]->buffer();
      current_tuple_ = block_start_ + parent_->last_tuple_block_offset_;
    }
  }

  int64_t index() const { return index_; }
  uint8_t* tuple() const { return current_tuple_; }

 private:
  TupleSorter* parent_;
  int64_t index_;
  uint8_t* current_tuple_ = nullptr;
  uint8_t* block_start_ = nullptr;
  int block_index_ = 0;
};

// ---------------------------------------------------------------------------
// Run

Sorter::Run::Run(Sorter* parent, TupleDescriptor* sort_tuple_desc, bool materialize_slots)
  : is_sorted_(!materialize_slots),
    sorter_(parent),
    sort_tuple_desc_(sort_tuple_desc),
    sort_tuple_size_(sort_tuple_desc->byte_size()),
    block_size_(parent->block_mgr_->block_size()),
    has_var_len_slots_(!sort_tuple_desc->string_slots().empty()),
    materialize_slots_(materialize_slots) {
  string_values_.reserve(sort_tuple_desc->string_slots().size());
}

Status Sorter::Run::Init() {
  Block* block = nullptr;
  RETURN_IF_ERROR(sorter_->block_mgr_->GetFreeBlock(&block));
  fixed_len_blocks_.push_back(block);
  if (has_var_len_slots_) {
    RETURN_IF_ERROR(sorter_->block_mgr_->GetFreeBlock(&block));
    var_len_blocks_.push_back(block);
    if (!is_sorted_) {
      RETURN_IF_ERROR(sorter_->block_mgr_->GetFreeBlock(&block));
      var_len_copy_block_ = block;
    }
  }
  if (!is_sorted_) sorter_->initial_runs_counter_->Update(1);
  return Status::OK;
}

template <bool has_var_len_data>
Status Sorter::Run::AddBatch(RowBatch* batch, int start_index, int* num_processed) {
  *num_processed = 0;
  DCHECK_EQ(materialize_slots_, !is_sorted_);
  if (!materialize_slots_) {
    CHECK_EQ(batch->row_desc().tuple_descriptors().size(), 1u);
    CHECK(batch->row_desc().tuple_descriptors()[0] == sort_tuple_desc_);
  }
  Block* cur_fixed_len_block = fixed_len_blocks_.back();
  int cur_input_index = start_index;
  while (cur_input_index < batch->num_rows()) {
    int tuples_remaining = static_cast<int>(
        std::min<int64_t>(cur_fixed_len_block->BytesRemaining() / sort_tuple_size_,
                          batch->num_rows() - cur_input_index));
    for (int i = 0; i < tuples_remaining; ++i) {
      TupleRow* input_row = batch->GetRow(cur_input_index);
      Tuple* new_tuple = cur_fixed_len_block->Allocate<Tuple>(sort_tuple_size_);
      int64_t total_var_len = 0;
      if (materialize_slots_) {
        int ignored_len = 0;
        new_tuple->MaterializeExprs<has_var_len_data>(
            input_row, *sort_tuple_desc_, sorter_->sort_tuple_slot_exprs_, nullptr,
            has_var_len_data ? &string_values_ : nullptr,
            has_var_len_data ? &ignored_len : nullptr);
        if (has_var_len_data) {
          // Summed again in 64 bits: several long strings overflow an int.
          for (const StringValue* value : string_values_) total_var_len += value->len;
          if (total_var_len > block_size_) {
            cur_fixed_len_block->ReturnAllocation(sort_tuple_size_);
            return Status(StatusCode::INTERNAL_ERROR,
                          Substitute("Variable length data in a single tuple larger than "
                                     "block size $0 > $1",
                                     total_var_len, block_size_));
          }
        }
      } else {
        memcpy(static_cast<void*>(new_tuple), input_row->GetTuple(0), sort_tuple_size_);
        if (has_var_len_data) CollectNonNullVarSlots(new_tuple, &string_values_, &total_var_len);
      }

      if (has_var_len_data) {
        Block* cur_var_len_block = var_len_blocks_.back();
        if (cur_var_len_block->BytesRemaining() < total_var_len) {
          bool added = false;
          RETURN_IF_ERROR(TryAddBlock(&var_len_blocks_, &added));
          if (!added) {
            // The run is full; the tuple goes to the next one.
            cur_fixed_len_block->ReturnAllocation(sort_tuple_size_);
            return Status::OK;
          }
          cur_var_len_block = var_len_blocks_.back();
        }
        char* block_start = reinterpret_cast<char*>(cur_var_len_block->buffer());
        char* var_data_ptr = block_start + cur_var_len_block->valid_data_len();
        if (total_var_len > 0) {
          var_data_ptr = cur_var_len_block->Allocate<char>(static_cast<int>(total_var_len));
        }
        if (materialize_slots_) {
          CopyVarLenData(var_data_ptr, string_values_);
        } else {
          int64_t offset = (static_cast<int64_t>(var_len_blocks_.size()) - 1) * block_size_ +
                           (var_data_ptr - block_start);
          CopyVarLenDataConvertOffset(var_data_ptr, offset, string_values_);
        }
      }
      ++num_tuples_;
      ++*num_processed;
      ++cur_input_index;
    }
    if (cur_input_index < batch->num_rows()) {
      bool added = false;
      RETURN_IF_ERROR(TryAddBlock(&fixed_len_blocks_, &added));
      if (!added) return Status::OK;
      cur_fixed_len_block = fixed_len_blocks_.back();
    }
  }
  return Status::OK;
}

Status Sorter::Run::TryAddBlock(std::vector<Block*>* block_sequence, bool* added) {
  DCHECK(!block_sequence->empty());
  *added = false;
  Block* last = block_sequence->back();
  BufferedBlockMgr* mgr = sorter_->block_mgr_;
  // The copy block is not counted: it becomes the first block of the
  // rewritten string data when the run is unpinned.
  if (is_sorted_ || static_cast<int64_t>(fixed_len_blocks_.size() + var_len_blocks_.size() + 1) <
                        mgr->available_allocated_buffers()) {
    if (is_sorted_) {
      RETURN_IF_ERROR(last->Unpin());
    } else {
      sorter_->sorted_data_size_->Update(last->valid_data_len());
    }
    Block* new_block = nullptr;
    RETURN_IF_ERROR(mgr->GetFreeBlock(&new_block));
    block_sequence->push_back(new_block);
    *added = true;
    return Status::OK;
  }
  Block* new_block = nullptr;
  bool expanded = false;
  RETURN_IF_ERROR(mgr->TryExpand(&new_block, &expanded));
  if (expanded) {
    sorter_->sorted_data_size_->Update(last->valid_data_len());
    block_sequence->push_back(new_block);
    *added = true;
  }
  return Status::OK;
}

void Sorter::Run::CollectNonNullVarSlots(Tuple* src, std::vector<StringValue*>* var_len_values,
                                         int64_t* total_var_len) {
  var_len_values->clear();
  *total_var_len = 0;
  for (const SlotDescriptor* slot : sort_tuple_desc_->string_slots()) {
    if (src->IsNull(slot->null_indicator_offset())) continue;
    StringValue* value = src->GetStringSlot(slot->tuple_offset());
    var_len_values->push_back(value);
    *total_var_len += value->len;
  }
}

void Sorter::Run::CopyVarLenData(char* dest, const std::vector<StringValue*>& var_values) {
  for (StringValue* value : var_values) {
    if (value->len > 0) memcpy(dest, value->ptr, value->len);
    value->ptr = dest;
    dest += value->len;
  }
}

void Sorter::Run::CopyVarLenDataConvertOffset(char* dest, int64_t offset,
                                              const std::vector<StringValue*>& var_values) {
  for (StringValue* value : var_values) {
    if (value->len > 0) memcpy(dest, value->ptr, value->len);
    value->ptr = reinterpret_cast<char*>(offset);
    dest += value->len;
    offset += value->len;
  }
}

Status Sorter::Run::DropEmptyLastBlocks(bool count_data) {
  if (!fixed_len_blocks_.empty()) {
    Block* last = fixed_len_blocks_.back();
    if (last->valid_data_len() == 0) {
      RETURN_IF_ERROR(last->Delete());
      fixed_len_blocks_.pop_back();
    } else if (count_data) {
      sorter_->sorted_data_size_->Update(last->valid_data_len());
    }
  }
  if (has_var_len_slots_ && !var_len_blocks_.empty()) {
    Block* last = var_len_blocks_.back();
    if (last->valid_data_len() == 0) {
      RETURN_IF_ERROR(last->Delete());
      var_len_blocks_.pop_back();
    } else if (count_data) {
      sorter_->sorted_data_size_->Update(last->valid_data_len());
    }
  }
  // Without string bytes (all NULL or empty) nothing is ever rewritten.
  if (var_len_blocks_.empty() && var_len_copy_block_ != nullptr) {
    RETURN_IF_ERROR(var_len_copy_block_->Delete());
    var_len_copy_block_ = nullptr;
  }
  return Status::OK;
}

Status Sorter::Run::UnpinAllBlocks() {
  DCHECK(is_sorted_);
  std::vector<Block*> sorted_var_len_blocks;
  sorted_var_len_blocks.reserve(var_len_blocks_.size());
  Block* cur_sorted_var_len_block = nullptr;
  const bool rewrite = has_var_len_slots_ && !var_len_blocks_.empty();
  if (rewrite) {
    CHECK(var_len_copy_block_ != nullptr);
    sorted_var_len_blocks.push_back(var_len_copy_block_);
    cur_sorted_var_len_block = var_len_copy_block_;
  } else {
    CHECK(var_len_copy_block_ == nullptr);
  }

  for (Block* fixed_block : fixed_len_blocks_) {
    if (rewrite) {
      uint8_t* block_start = fixed_block->buffer();
      const int64_t valid_len = fixed_block->valid_data_len();
      const int64_t prefetch_distance = STRING_PREFETCH_TUPLES * sort_tuple_size_;
      for (int64_t offset = 0; offset < valid_len; offset += sort_tuple_size_) {
        // After the sort the tuples' strings lie in input order, so each
        // copy below would wait for a cache miss: ask for the strings of a
        // tuple some way ahead.
        if (offset + prefetch_distance < valid_len) {
          const Tuple* ahead =
              reinterpret_cast<const Tuple*>(block_start + offset + prefetch_distance);
          for (const SlotDescriptor* slot : sort_tuple_desc_->string_slots()) {
            if (ahead->IsNull(slot->null_indicator_offset())) continue;
            __builtin_prefetch(ahead->GetSlotValue<StringValue>(slot->tuple_offset()).ptr);
          }
        }
        Tuple* tuple = reinterpret_cast<Tuple*>(block_start + offset);
        int64_t total_var_len = 0;
        CollectNonNullVarSlots(tuple, &string_values_, &total_var_len);
        // Empty strings need no bytes; reading never looks at their offset.
        if (total_var_len == 0) continue;
        if (cur_sorted_var_len_block->BytesRemaining() < total_var_len) {
          bool added = false;
          RETURN_IF_ERROR(TryAddBlock(&sorted_var_len_blocks, &added));
          CHECK(added);
          cur_sorted_var_len_block = sorted_var_len_blocks.back();
        }
        char* data = cur_sorted_var_len_block->Allocate<char>(static_cast<int>(total_var_len));
        int64_t data_offset =
            (static_cast<int64_t>(sorted_var_len_blocks.size()) - 1) * block_size_ +
            (data - reinterpret_cast<char*>(cur_sorted_var_len_block->buffer()));
        CopyVarLenDataConvertOffset(data, data_offset, string_values_);
      }
    }
    RETURN_IF_ERROR(fixed_block->Unpin());
  }

  if (rewrite) {
    CHECK_GT(cur_sorted_var_len_block->valid_data_len(), 0);
    RETURN_IF_ERROR(cur_sorted_var_len_block->Unpin());
  }
  for (Block* block : var_len_blocks_) RETURN_IF_ERROR(block->Delete());
  var_len_blocks_.swap(sorted_var_len_blocks);
  var_len_copy_block_ = nullptr;
  is_pinned_ = false;
  return Status::OK;
}

Status Sorter::Run::PrepareRead() {
  fixed_len_blocks_index_ = 0;
  var_len_blocks_index_ = 0;
  fixed_len_block_offset_ = 0;
  num_tuples_returned_ = 0;
  pin_next_fixed_len_block_ = false;
  pin_next_var_len_block_ = false;
  buffered_batch_.reset(new RowBatch(*sorter_->output_row_desc_, sorter_->state_->batch_size(),
                                     sorter_->mem_tracker_));
  if (is_pinned_) return Status::OK;
  if (!fixed_len_blocks_.empty()) RETURN_IF_ERROR(fixed_len_blocks_[0]->Pin());
  if (has_var_len_slots_ && !var_len_blocks_.empty()) {
    RETURN_IF_ERROR(var_len_blocks_[0]->Pin());
  }
  return Status::OK;
}

Status Sorter::Run::ReadAheadSecondBlocks() {
  if (is_pinned_ || !sorter_->read_ahead_) return Status::OK;
  if (fixed_len_blocks_.size() > 1) RETURN_IF_ERROR(fixed_len_blocks_[1]->Prefetch());
  if (has_var_len_slots_ && var_len_blocks_.size() > 1) {
    RETURN_IF_ERROR(var_len_blocks_[1]->Prefetch());
  }
  return Status::OK;
}

Status Sorter::Run::PinAndReadAhead(std::vector<Block*>* blocks, int index) {
  Block* block = (*blocks)[index];
  // The block after it is read while this one's rows go out; the last has
  // none after it.
  Block* next = sorter_->read_ahead_ && index + 1 < static_cast<int>(blocks->size())
                    ? (*blocks)[index + 1]
                    : nullptr;
  // A block read ahead holds its buffer already: the next read is queued
  // behind its read before the pin waits, so the disk goes straight on to
  // it. Otherwise the pin takes its buffer first, before a read-ahead could.
  if (next != nullptr && block->IsReadingAhead()) {
    RETURN_IF_ERROR(next->Prefetch());
    next = nullptr;
  }
  RETURN_IF_ERROR(block->Pin());
  if (next != nullptr) RETURN_IF_ERROR(next->Prefetch());
  return Status::OK;
}

template <bool convert_offset_to_ptr>
Status Sorter::Run::GetNext(RowBatch* output_batch, bool* eos) {
  if (fixed_len_blocks_index_ == static_cast<int>(fixed_len_blocks_.size())) {
    *eos = true;
    DCHECK_EQ(num_tuples_returned_, num_tuples_);
    return Status::OK;
  }
  *eos = false;
  Block* fixed_len_block = fixed_len_blocks_[fixed_len_blocks_index_];
  if (!is_pinned_) {
    // The rows of the previous call point into the blocks left behind: the
    // caller has used them by now.
    if (pin_next_fixed_len_block_) {
      RETURN_IF_ERROR(fixed_len_blocks_[fixed_len_blocks_index_ - 1]->Delete());
      fixed_len_blocks_[fixed_len_blocks_index_ - 1] = nullptr;
      RETURN_IF_ERROR(PinAndReadAhead(&fixed_len_blocks_, fixed_len_blocks_index_));
      pin_next_fixed_len_block_ = false;
    }
    if (pin_next_var_len_block_) {
      RETURN_IF_ERROR(var_len_blocks_[var_len_blocks_index_ - 1]->Delete());
      var_len_blocks_[var_len_blocks_index_ - 1] = nullptr;
      RETURN_IF_ERROR(PinAndReadAhead(&var_len_blocks_, var_len_blocks_index_));
      pin_next_var_len_block_ = false;
    }
  }

  uint8_t* block_start = fixed_len_block->buffer();
  while (!output_batch->AtCapacity() &&
         fixed_len_block_offset_ < fixed_len_block->valid_data_len()) {
    Tuple* input_tuple = reinterpret_cast<Tuple*>(block_start + fixed_len_block_offset_);
    if (convert_offset_to_ptr) {
      bool needs_next_block = false;
      for (const SlotDescriptor* slot : sort_tuple_desc_->string_slots()) {
        if (input_tuple->IsNull(slot->null_indicator_offset())) continue;
        CHECK_EQ(slot->type().type, TYPE_STRING);
        StringValue* value = input_tuple->GetStringSlot(slot->tuple_offset());
        if (value->len == 0) {
          // An empty value's offset may name a block past the last one; it
          // needs no bytes, only a valid address.
          value->ptr = reinterpret_cast<char*>(input_tuple);
          continue;
        }
        int64_t data_offset = reinterpret_cast<int64_t>(value->ptr);
        int64_t block_num = data_offset / block_size_;
        int64_t block_offset = data_offset % block_size_;
        if (block_num > var_len_blocks_index_) {
          // The tuple's bytes start the next block; only its first
          // non-empty value can get here (a tuple's bytes are contiguous).
          CHECK_EQ(block_num, var_len_blocks_index_ + 1);
          CHECK_EQ(block_offset, 0);
          var_len_blocks_index_ = static_cast<int>(block_num);
          pin_next_var_len_block_ = true;
          needs_next_block = true;
          break;
        }
        CHECK_EQ(block_num, var_len_blocks_index_);
        value->ptr = reinterpret_cast<char*>(var_len_blocks_[var_len_blocks_index_]->buffer()) +
                     block_offset;
      }
      if (needs_next_block) break;
    }
    int row_idx = output_batch->AddRow();
    output_batch->GetRow(row_idx)->SetTuple(0, input_tuple);
    output_batch->CommitLastRow();
    fixed_len_block_offset_ += sort_tuple_size_;
    ++num_tuples_returned_;
  }

  if (fixed_len_block_offset_ >= fixed_len_block->valid_data_len()) {
    pin_next_fixed_len_block_ = true;
    ++fixed_len_blocks_index_;
    fixed_len_block_offset_ = 0;
  }
  return Status::OK;
}

Status Sorter::Run::GetNextBatch(RowBatch** output_batch) {
  if (buffered_batch_ != nullptr) {
    buffered_batch_->Reset();
    bool eos = false;
    // A call may return no row when its first tuple needs the next string
    // block; each such call moves on, so this ends.
    while (buffered_batch_->num_rows() == 0 && !eos) {
      if (has_var_len_slots_ && !is_pinned_) {
        RETURN_IF_ERROR(GetNext<true>(buffered_batch_.get(), &eos));
      } else {
        RETURN_IF_ERROR(GetNext<false>(buffered_batch_.get(), &eos));
      }
    }
    if (eos) {
      DCHECK_EQ(buffered_batch_->num_rows(), 0);
      buffered_batch_.reset();
      if (!fixed_len_blocks_.empty() && fixed_len_blocks_.back() != nullptr) {
        RETURN_IF_ERROR(fixed_len_blocks_.back()->Delete());
        fixed_len_blocks_.back() = nullptr;
      }
      if (has_var_len_slots_ && !var_len_blocks_.empty() && var_len_blocks_.back() != nullptr) {
        RETURN_IF_ERROR(var_len_blocks_.back()->Delete());
        var_len_blocks_.back() = nullptr;
      }
    }
  }
  *output_batch = buffered_batch_.get();
  return Status::OK;
}

// ---------------------------------------------------------------------------
// TupleSorter

Sorter::TupleSorter::TupleSorter(const TupleRowComparator& less_than, int64_t block_size,
                                 int tuple_size, RuntimeState* state)
  : tuple_size_(tuple_size),
    block_capacity_(block_size / tuple_size),
    last_tuple_block_offset_(tuple_size * (block_size / tuple_size - 1)),
    less_than_(less_than),
    state_(state) {
  temp_tuple_buffer_ = new uint8_t[tuple_size];
  swap_buffer_ = new uint8_t[tuple_size];
}

Sorter::TupleSorter::~TupleSorter() {
  delete[] temp_tuple_buffer_;
  delete[] swap_buffer_;
}

uint8_t* Sorter::TupleSorter::TupleAt(int64_t index) const {
  return run_->fixed_len_blocks_[index / block_capacity_]->buffer() +
         (index % block_capacity_) * tuple_size_;
}

void Sorter::TupleSorter::Sort(Run* run) {
  run_ = run;
  int depth_budget = 0;
  for (int64_t n = run->num_tuples_; n > 1; n >>= 1) depth_budget += 2;
  SortHelper(0, run->num_tuples_, depth_budget, 1);
  run->is_sorted_ = true;
}

void Sorter::TupleSorter::SortHelper(int64_t first, int64_t last, int depth_budget, int depth) {
  max_depth_ = std::max(max_depth_, depth);
  if (state_->is_cancelled()) return;
  while (last - first > INSERTION_THRESHOLD) {
    if (depth_budget == 0) {
      HeapSort(first, last);
      return;
    }
    --depth_budget;
    int64_t cut = Partition(first, last, TupleAt(first + (last - first) / 2));
    if (cut <= first || cut >= last) {
      // No progress: only a comparator that is no strict ordering gets here.
      HeapSort(first, last);
      return;
    }
    if (cut - first < last - cut) {
      SortHelper(first, cut, depth_budget, depth + 1);
      first = cut;
    } else {
      SortHelper(cut, last, depth_budget, depth + 1);
      last = cut;
    }
    if (state_->is_cancelled()) return;
  }
  InsertionSort(first, last);
}

int64_t Sorter::TupleSorter::Partition(int64_t first_index, int64_t last_index, uint8_t* pivot) {
  // The pivot's own slot may move while partitioning.
  memcpy(temp_tuple_buffer_, pivot, tuple_size_);
  const int64_t lo = first_index;
  const int64_t hi = last_index - 1;
  TupleIterator first(this, first_index);
  TupleIterator last(this, last_index);
  last.Prev();
  while (true) {
    // The bounds keep the scans inside the range whatever the comparator.
    while (first.index() < hi && Less(first.tuple(), temp_tuple_buffer_)) first.Next();
    while (last.index() > lo && Less(temp_tuple_buffer_, last.tuple())) last.Prev();
    if (first.index() >= last.index()) break;
    Swap(first.tuple(), last.tuple());
    first.Next();
    last.Prev();
  }
  return first.index();
}

void Sorter::TupleSorter::InsertionSort(int64_t first_index, int64_t last_index) {
  if (last_index - first_index < 2) return;
  TupleIterator p(this, first_index);
  p.Next();
  for (; p.index() < last_index; p.Next()) {
    memcpy(temp_tuple_buffer_, p.tuple(), tuple_size_);
    TupleIterator dest = p;
    TupleIterator walk = p;
    walk.Prev();
    while (walk.index() >= first_index && Less(temp_tuple_buffer_, walk.tuple())) {
      memcpy(dest.tuple(), walk.tuple(), tuple_size_);
      dest = walk;
      walk.Prev();
    }
    if (dest.index() != p.index()) memcpy(dest.tuple(), temp_tuple_buffer_, tuple_size_);
  }
}

void Sorter::TupleSorter::SiftDown(int64_t first, int64_t root, int64_t size) {
  while (true) {
    int64_t child = 2 * root + 1;
    if (child >= size) return;
    if (child + 1 < size && Less(TupleAt(first + child), TupleAt(first + child + 1))) ++child;
    if (!Less(TupleAt(first + root), TupleAt(first + child))) return;
    Swap(TupleAt(first + root), TupleAt(first + child));
    root = child;
  }
}

void Sorter::TupleSorter::HeapSort(int64_t first, int64_t last) {
  int64_t size = last - first;
  for (int64_t i = size / 2 - 1; i >= 0; --i) SiftDown(first, i, size);
  for (int64_t end = size - 1; end > 0; --end) {
    if ((end & 0xfff) == 0 && state_->is_cancelled()) return;
    Swap(TupleAt(first), TupleAt(first + end));
    SiftDown(first, 0, end);
  }
}

void Sorter::TupleSorter::Swap(uint8_t* left, uint8_t* right) {
  memcpy(swap_buffer_, left, tuple_size_);
  memcpy(left, right, tuple_size_);
  memcpy(right, swap_buffer_, tuple_size_);
}

// ---------------------------------------------------------------------------
// Sorter

Sorter::Sorter(const TupleRowComparator& compare_less_than,
               const std::vector<Expr*>& sort_tuple_slot_exprs, BufferedBlockMgr* block_mgr,
               RowDescriptor* output_row_desc, MemTracker* mem_tracker, RuntimeProfile* profile,
               RuntimeState* state)
  : state_(state),
    compare_less_than_(compare_less_than),
    block_mgr_(block_mgr),
    has_var_len_slots_(false),
    output_row_desc_(output_row_desc),
    sort_tuple_slot_exprs_(sort_tuple_slot_exprs),
    mem_tracker_(mem_tracker),
    profile_(profile) {
  initial_runs_counter_ = profile->AddCounter("InitialRunsCreated", TCounterType::UNIT);
  num_merges_counter_ = profile->AddCounter("TotalMergesPerformed", TCounterType::UNIT);
  in_mem_sort_timer_ = profile->AddCounter("InMemorySortTime", TCounterType::TIME_NS);
  sorted_data_size_ = profile->AddCounter("SortDataSize", TCounterType::BYTES);

  if (output_row_desc->tuple_descriptors().size() != 1) {
    init_status_ = Status(Substitute("Sorted rows must have exactly one tuple, not $0.",
                                     output_row_desc->tuple_descriptors().size()));
    return;
  }
  TupleDescriptor* sort_tuple_desc = output_row_desc->tuple_descriptors()[0];
  has_var_len_slots_ = !sort_tuple_desc->string_slots().empty();
  const int tuple_size = sort_tuple_desc->byte_size();
  if (tuple_size <= 0 || tuple_size > block_mgr->block_size()) {
    init_status_ = Status(Substitute("A sort tuple of $0 bytes does not fit blocks of $1 bytes.",
                                     tuple_size, block_mgr->block_size()));
    return;
  }
  // Fewer buffers than three runs' worth would leave a run without a block
  // or a merge without room for its output.
  const int min_buffers = MinBuffersRequired(output_row_desc);
  if (block_mgr->available_allocated_buffers() < min_buffers) {
    init_status_ = Status(StatusCode::MEM_LIMIT_EXCEEDED,
                          Substitute("Sort needs at least $0 buffers of $1 bytes, but the block "
                                     "manager has $2 within its memory limit.",
                                     min_buffers, block_mgr->block_size(),
                                     block_mgr->available_allocated_buffers()));
    return;
  }
  in_mem_tuple_sorter_.reset(
      new TupleSorter(compare_less_than, block_mgr->block_size(), tuple_size, state));
  unsorted_run_ = obj_pool_.Add(new Run(this, sort_tuple_desc, true));
  init_status_ = unsorted_run_->Init();
}

Sorter::~Sorter() { merger_.reset(); }

Status Sorter::CheckInit() { return init_status_; }

int64_t Sorter::in_mem_sort_comparisons() const {
  return in_mem_tuple_sorter_->num_comparisons();
}

int Sorter::in_mem_sort_max_depth() const { return in_mem_tuple_sorter_->max_depth(); }

Status Sorter::UnpinUnsortedRun() { return unsorted_run_->UnpinAllBlocks(); }

int Sorter::MinBuffersRequired(const RowDescriptor* row_desc) {
  const auto& descs = row_desc->tuple_descriptors();
  bool has_var_len = !descs.empty() && !descs[0]->string_slots().empty();
  return 3 * (has_var_len ? 2 : 1);
}

uint64_t Sorter::EstimateMergeMem(uint64_t available_blocks, const RowDescriptor* row_desc,
                                  int merge_batch_size) {
  const auto& descs = row_desc->tuple_descriptors();
  uint64_t blocks_per_run = !descs.empty() && !descs[0]->string_slots().empty() ? 2 : 1;
  // Fewer blocks than one run's worth merge nothing, rather than wrapping
  // round to an absurd size.
  uint64_t runs = available_blocks / blocks_per_run;
  uint64_t merged_runs = runs > 0 ? runs - 1 : 0;
  return static_cast<uint64_t>(merge_batch_size) * 8 * merged_runs + MERGE_MEM_BASE;
}

Status Sorter::AddBatch(RowBatch* batch) {
  RETURN_IF_ERROR(CheckInit());
  int cur_batch_index = 0;
  while (cur_batch_index < batch->num_rows()) {
    int num_processed = 0;
    if (has_var_len_slots_) {
      RETURN_IF_ERROR(unsorted_run_->AddBatch<true>(batch, cur_batch_index, &num_processed));
    } else {
      RETURN_IF_ERROR(unsorted_run_->AddBatch<false>(batch, cur_batch_index, &num_processed));
    }
    if (num_processed == 0 && unsorted_run_->num_tuples_ == 0) {
      // A fresh run always has room for one tuple; without this guard a
      // broken budget would loop here for ever.
      return Status(StatusCode::INTERNAL_ERROR, "A new sort run could not take a single row.");
    }
    cur_batch_index += num_processed;
    if (cur_batch_index < batch->num_rows()) {
      RETURN_IF_ERROR(SortRun());
      RETURN_IF_ERROR(unsorted_run_->UnpinAllBlocks());
      unsorted_run_ =
          obj_pool_.Add(new Run(this, output_row_desc_->tuple_descriptors()[0], true));
      RETURN_IF_ERROR(unsorted_run_->Init());
    }
  }
  return Status::OK;
}

Status Sorter::SortRun() {
  if (has_var_len_slots_) CHECK(unsorted_run_->var_len_copy_block_ != nullptr);
  RETURN_IF_ERROR(unsorted_run_->DropEmptyLastBlocks(true));
  {
    ScopedTimer<MonotonicStopWatch> timer(in_mem_sort_timer_);
    in_mem_tuple_sorter_->Sort(unsorted_run_);
    if (state_->is_cancelled()) return Status(StatusCode::CANCELLED);
  }
  sorted_runs_.push_back(unsorted_run_);
  return Status::OK;
}

Status Sorter::InputDone() {
  RETURN_IF_ERROR(CheckInit());
  RETURN_IF_ERROR(SortRun());
  if (sorted_runs_.size() == 1) {
    // Read in memory: the copy block would only serve to unpin it.
    if (unsorted_run_->var_len_copy_block_ != nullptr) {
      RETURN_IF_ERROR(unsorted_run_->var_len_copy_block_->Delete());
      unsorted_run_->var_len_copy_block_ = nullptr;
    }
    return unsorted_run_->PrepareRead();
  }
  const int64_t num_runs = static_cast<int64_t>(sorted_runs_.size());
  const int64_t blocks_per_run = this->blocks_per_run();
  const int64_t final_run_blocks = static_cast<int64_t>(
      unsorted_run_->fixed_len_blocks_.size() + unsorted_run_->var_len_blocks_.size());
  const int64_t available = block_mgr_->available_allocated_buffers();
  if (available < final_run_blocks + num_runs * blocks_per_run - blocks_per_run) {
    RETURN_IF_ERROR(unsorted_run_->UnpinAllBlocks());
  }
  if (available < num_runs * blocks_per_run) {
    // A final run with fewer blocks than a block set (no string bytes) may
    // have passed the test above; the intermediate merges need its buffers.
    if (unsorted_run_->is_pinned_) RETURN_IF_ERROR(unsorted_run_->UnpinAllBlocks());
    RETURN_IF_ERROR(MergeIntermediateRuns());
  }
  if (unsorted_run_->is_pinned_ && unsorted_run_->var_len_copy_block_ != nullptr) {
    // The final run stays in memory for the merge; its copy block would hold
    // a buffer the other runs' blocks were counted on.
    RETURN_IF_ERROR(unsorted_run_->var_len_copy_block_->Delete());
    unsorted_run_->var_len_copy_block_ = nullptr;
  }
  return CreateMerger(static_cast<int>(sorted_runs_.size()));
}

int64_t Sorter::BlockSizeForBudget(int64_t budget, int64_t max_block_size) {
  if (budget <= 0 || max_block_size <= MIN_BLOCK_SIZE) return max_block_size;
  int64_t block_size = MIN_BLOCK_SIZE;
  while (block_size * 2 <= max_block_size && budget / (block_size * 2) >= MERGE_TARGET_BUFFERS) {
    block_size *= 2;
  }
  return block_size;
}

Status Sorter::MergeIntermediateRuns() {
  const int64_t max_runs_per_final_merge =
      block_mgr_->available_allocated_buffers() / blocks_per_run();
  const int64_t max_runs_per_intermediate_merge = max_runs_per_final_merge - 1;
  CHECK_GT(max_runs_per_intermediate_merge, 1);
  while (static_cast<int64_t>(sorted_runs_.size()) > max_runs_per_final_merge) {
    // Just enough runs that the final merge reads as many as it can.
    int64_t num_runs_to_merge = std::min<int64_t>(
        max_runs_per_intermediate_merge,
        static_cast<int64_t>(sorted_runs_.size()) - max_runs_per_intermediate_merge);
    RETURN_IF_ERROR(CreateMerger(static_cast<int>(num_runs_to_merge)));
    RowBatch intermediate_merge_batch(*output_row_desc_, state_->batch_size(), mem_tracker_);
    Run* merged_run =
        obj_pool_.Add(new Run(this, output_row_desc_->tuple_descriptors()[0], false));
    RETURN_IF_ERROR(merged_run->Init());
    bool eos = false;
    while (!eos) {
      if (state_->is_cancelled()) return Status(StatusCode::CANCELLED);
      RETURN_IF_ERROR(merger_->GetNext(&intermediate_merge_batch, &eos));
      int num_copied = 0;
      if (has_var_len_slots_) {
        RETURN_IF_ERROR(merged_run->AddBatch<true>(&intermediate_merge_batch, 0, &num_copied));
      } else {
        RETURN_IF_ERROR(merged_run->AddBatch<false>(&intermediate_merge_batch, 0, &num_copied));
      }
      // A merged run always gets a block.
      CHECK_EQ(num_copied, intermediate_merge_batch.num_rows());
      intermediate_merge_batch.Reset();
    }
    RETURN_IF_ERROR(merged_run->DropEmptyLastBlocks(false));
    if (!merged_run->fixed_len_blocks_.empty()) {
      RETURN_IF_ERROR(merged_run->fixed_len_blocks_.back()->Unpin());
    }
    if (has_var_len_slots_ && !merged_run->var_len_blocks_.empty()) {
      RETURN_IF_ERROR(merged_run->var_len_blocks_.back()->Unpin());
    }
    merged_run->is_pinned_ = false;
    sorted_runs_.push_back(merged_run);
  }
  return Status::OK;
}

Status Sorter::CreateMerger(int num_runs) {
  CHECK_GT(num_runs, 1);
  merger_.reset(new SortedRunMerger(compare_less_than_, output_row_desc_, profile_, true));
  std::vector<SortedRunMerger::RunBatchSupplier> merge_runs;
  merge_runs.reserve(num_runs);
  std::vector<Run*> runs;
  for (int i = 0; i < num_runs; ++i) {
    Run* run = sorted_runs_.front();
    RETURN_IF_ERROR(run->PrepareRead());
    merge_runs.push_back([run](RowBatch** batch) { return run->GetNextBatch(batch); });
    runs.push_back(run);
    sorted_runs_.pop_front();
  }
  for (Run* run : runs) RETURN_IF_ERROR(run->ReadAheadSecondBlocks());
  RETURN_IF_ERROR(merger_->Prepare(merge_runs));
  num_merges_counter_->Update(1);
  return Status::OK;
}

Status Sorter::GetNext(RowBatch* output_batch, bool* eos) {
  RETURN_IF_ERROR(CheckInit());
  if (sorted_runs_.size() == 1) {
    DCHECK(sorted_runs_.back()->is_pinned_);
    return sorted_runs_.back()->GetNext<false>(output_batch, eos);
  }
  if (merger_ == nullptr) {
    return Status(StatusCode::INTERNAL_ERROR,
                  "Sorted rows were asked for before the input ended.");
  }
  return merger_->GetNext(output_batch, eos);
}

}  // namespace orvex
