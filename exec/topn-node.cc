// Copyright (c) the Orvex developers.

#include "exec/topn-node.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <sstream>

#include "exprs/expr.h"
#include "exprs/slot-ref.h"
#include "runtime/decimal-value.h"
#include "runtime/descriptors.h"
#include "runtime/mem-pool.h"
#include "runtime/raw-value.h"
#include "runtime/row-batch.h"
#include "runtime/runtime-state.h"
#include "runtime/string-value.h"
#include "runtime/timestamp-value.h"
#include "runtime/tuple-row.h"
#include "runtime/tuple.h"
#include "util/stopwatch.h"

namespace orvex {

namespace {
// The pool is compacted once it holds more than this many times the live
// bytes (and more than the floor below, so small results never bother).
const int64_t COMPACTION_FACTOR = 3;
const int64_t COMPACTION_FLOOR_BYTES = 64 * 1024;

// Carries a type as an ordinary argument, so that the generic lambda in ChooseRowSkipper can be
// called with a type per case.
template <typename T>
struct TypeTag {
  using type = T;
};

// The position of the slot with id 'slot_id' in 'slots', or -1.
int SlotPosition(const std::vector<const SlotDescriptor*>& slots, int slot_id) {
  for (size_t i = 0; i < slots.size(); ++i) {
    if (slots[i]->id() == slot_id) return static_cast<int>(i);
  }
  return -1;
}
}  // namespace

// A constructor cannot return an error, so a plan without a sort description just gets offset 0
// here and is turned down in Init.
TopNNode::TopNNode(ObjectPool* pool, const TPlanNode& tnode, const DescriptorTbl& descs)
  : ExecNode(pool, tnode, descs),
    offset_(tnode.__isset.sort_node && tnode.sort_node.__isset.offset ? tnode.sort_node.offset
                                                                      : 0),
    num_rows_skipped_(0) {}

TopNNode::~TopNNode() {}

Status TopNNode::Init(const TPlanNode& tnode) {
  RETURN_IF_ERROR(ExecNode::Init(tnode));
  if (!tnode.__isset.sort_node) return Status("A top-n node's plan lacks its sort description.");
  // Rules over the plan, which comes from outside: errors, not fatal checks.
  if (limit_ < 0) return Status("A top-n node needs a limit.");
  if (offset_ < 0) return Status("A top-n node's offset must not be negative.");
  // The subtraction cannot overflow because limit_ is already known not to be negative; adding
  // first could. With a limit of 10, the largest offset accepted is the int64_t maximum minus 10.
  if (offset_ > std::numeric_limits<int64_t>::max() - limit_) {
    return Status("A top-n node's limit and offset are too large.");
  }
  if (!conjuncts_.empty()) return Status("TopNNode should never have predicates to evaluate.");
  sort_info_ = tnode.sort_node.sort_info;
  RETURN_IF_ERROR(sort_exec_exprs_.Init(sort_info_, pool_));
  is_asc_order_ = sort_info_.is_asc_order;
  nulls_first_ = sort_info_.nulls_first;
  // Rows to be skipped must be kept as well, since which ones they are is known only after
  // sorting. Offset 2 and limit 3 keep the best 5 rows.
  max_queue_size_ = limit_ + offset_;
  return Status::OK;
}

Status TopNNode::Prepare(RuntimeState* state) {
  ScopedTimer<MonotonicStopWatch> timer(runtime_profile_->total_time_counter());
  RETURN_IF_ERROR(ExecNode::Prepare(state));
  if (children_.size() != 1) {
    return Status("Top-n node " + std::to_string(id_) + " has " +
                  std::to_string(children_.size()) + " children instead of one.");
  }
  tuple_pool_.reset(new MemPool(mem_tracker()));
  RETURN_IF_ERROR(sort_exec_exprs_.CheckSortTuple(sort_info_, row_descriptor_));
  RETURN_IF_ERROR(sort_exec_exprs_.Prepare(state, child(0)->row_desc(), row_descriptor_));
  tuple_row_less_than_.reset(new TupleRowComparator(sort_exec_exprs_.lhs_ordering_exprs(),
                                                    sort_exec_exprs_.rhs_ordering_exprs(),
                                                    is_asc_order_, nulls_first_));
  materialized_tuple_desc_ = row_descriptor_.tuple_descriptors()[0];
  // A scratch tuple for candidate rows. It lives in tuple_pool_, so it has to be allocated anew
  // whenever that pool is replaced.
  tmp_tuple_ = reinterpret_cast<Tuple*>(tuple_pool_->Allocate(materialized_tuple_desc_->byte_size()));
  materialized_slots_.clear();
  for (const SlotDescriptor* slot : materialized_tuple_desc_->slots()) {
    // A position in this list is also the position of the slot's expression in
    // sort_tuple_slot_exprs(). key_slots_, other_slots_ and first_key_slot_ all hold such
    // positions, not slot ids.
    if (slot->is_materialized()) materialized_slots_.push_back(slot);
  }
  // The slots a comparison needs. A slot the ordering expressions read that
  // is not in the sort tuple would be the plan's fault; then every slot is
  // materialised before comparing, as if all were keys.
  std::vector<int> slot_ids;
  for (Expr* e : sort_exec_exprs_.lhs_ordering_exprs()) e->GetSlotIds(&slot_ids);
  std::vector<bool> is_key(materialized_slots_.size(), false);
  for (int id : slot_ids) {
    int pos = SlotPosition(materialized_slots_, id);
    if (pos < 0) {
      is_key.assign(is_key.size(), true);
      break;
    }
    is_key[pos] = true;
  }
  key_slots_.clear();
  other_slots_.clear();
  // Splitting the slots lets a rejected row be judged on its keys alone. With three slots and only
  // the last one a key, key_slots_ is {2} and other_slots_ is {0, 1}.
  for (size_t i = 0; i < is_key.size(); ++i) {
    (is_key[i] ? key_slots_ : other_slots_).push_back(static_cast<int>(i));
  }
  ChooseRowSkipper();
  return Status::OK;
}

// Picks a SkipRowsAfterTop instance for the type and direction of the first ordering key, so that
// most losing rows are passed over without being materialised. The pointer stays null when the key
// is not a plain slot of the sort tuple or its type has no case; InsertBatch then compares each
// row in full.
void TopNNode::ChooseRowSkipper() {
  skip_rows_after_top_ = nullptr;
  first_key_slot_ = -1;
  first_key_expr_ = nullptr;
  if (sort_exec_exprs_.lhs_ordering_exprs().empty()) return;
  Expr* first = sort_exec_exprs_.lhs_ordering_exprs()[0];
  if (!first->is_slotref() || static_cast<SlotRef*>(first)->tuple_idx() != 0) return;
  const int pos = SlotPosition(materialized_slots_, static_cast<SlotRef*>(first)->slot_id());
  if (pos < 0) return;
  const SlotDescriptor* slot = materialized_slots_[pos];
  const bool asc = is_asc_order_[0];
  Expr* row_expr = sort_exec_exprs_.sort_tuple_slot_exprs()[pos];
  // The ordering key is a slot of the sort tuple, but the child's rows hold only the input of the
  // expression that fills it. When that expression is itself a slot reference, the value can be
  // read straight from the row.
  const bool direct = row_expr->is_slotref();
  auto use = [this, asc, direct](auto tag) {
    using T = typename decltype(tag)::type;
    if (direct) {
      skip_rows_after_top_ = asc ? &TopNNode::SkipRowsAfterTop<T, true, true>
                                 : &TopNNode::SkipRowsAfterTop<T, false, true>;
    } else {
      skip_rows_after_top_ = asc ? &TopNNode::SkipRowsAfterTop<T, true, false>
                                 : &TopNNode::SkipRowsAfterTop<T, false, false>;
    }
  };
  switch (slot->type().type) {
    case TYPE_BOOLEAN: use(TypeTag<uint8_t>()); break;
    case TYPE_TINYINT: use(TypeTag<int8_t>()); break;
    case TYPE_SMALLINT: use(TypeTag<int16_t>()); break;
    case TYPE_INT: use(TypeTag<int32_t>()); break;
    case TYPE_BIGINT: use(TypeTag<int64_t>()); break;
    case TYPE_FLOAT: use(TypeTag<float>()); break;
    case TYPE_DOUBLE: use(TypeTag<double>()); break;
    case TYPE_TIMESTAMP: use(TypeTag<TimestampValue>()); break;
    case TYPE_STRING: use(TypeTag<StringValue>()); break;
    case TYPE_DECIMAL:
      // Decimals in one slot share a scale, so comparing their unscaled integers orders them
      // correctly.
      switch (slot->type().GetByteSize()) {
        case 4: use(TypeTag<int32_t>()); break;
        case 8: use(TypeTag<int64_t>()); break;
        case 16: use(TypeTag<int128_t>()); break;
        default: break;
      }
      break;
    default:
      // CHAR and the rest: every row is compared in full.
      break;
  }
  if (skip_rows_after_top_ == nullptr) return;
  first_key_slot_ = pos;
  first_key_expr_ = row_expr;
  first_key_offset_ = slot->tuple_offset();
  first_key_null_ = slot->null_indicator_offset();
  // The number of tuple pointers per child row, used as the stride when the scan steps through a
  // batch.
  child_row_width_ = static_cast<int>(child(0)->row_desc().tuple_descriptors().size());
  if (direct) {
    const SlotRef* ref = static_cast<const SlotRef*>(row_expr);
    first_key_row_tuple_ = ref->tuple_idx();
    first_key_row_offset_ = ref->slot_offset();
    first_key_row_null_ = ref->null_indicator_offset();
  }
}

// Reads the child to its end here, because the last row may still belong in the result. The child
// is closed as soon as the kept rows are sorted; that is possible because they were copied into
// tuple_pool_.
Status TopNNode::Open(RuntimeState* state) {
  ScopedTimer<MonotonicStopWatch> timer(runtime_profile_->total_time_counter());
  RETURN_IF_ERROR(ExecNode::Open(state));
  if (state->is_cancelled()) return Status::CANCELLED;
  RETURN_IF_ERROR(state->CheckQueryState());
  RETURN_IF_ERROR(sort_exec_exprs_.Open(state));
  RETURN_IF_ERROR(child(0)->Open(state));
  // With limit 0 the queue would have nothing to compare against if the offset were 0 too, so no
  // row is read and the output is empty.
  if (limit_ != 0) {
    RowBatch batch(child(0)->row_desc(), state->batch_size(), mem_tracker());
    bool eos = false;
    do {
      // Resetting gives up the previous batch's rows, so nothing kept may still point into them.
      // InsertTupleRow and ReplaceTopIfBetter copy what they keep.
      batch.Reset();
      RETURN_IF_ERROR(child(0)->GetNext(state, &batch, &eos));
      InsertBatch(&batch);
      RETURN_IF_ERROR(state->CheckQueryState());
    } while (!eos);
  }
  DCHECK_LE(static_cast<int64_t>(priority_queue_.size()), max_queue_size_);
  PrepareForOutput();
  child(0)->Close(state);
  return Status::OK;
}

int64_t TopNNode::TupleBytes(Tuple* tuple) const {
  return tuple->TotalByteSize(*materialized_tuple_desc_);
}

// Works in two phases. Rows are taken unconditionally until the queue is full; after that a row
// must order before the top, the last of the kept rows, to replace it. The skipper only rules out
// rows that surely lose, and ReplaceTopIfBetter makes the final decision.
void TopNNode::InsertBatch(RowBatch* batch) {
  const int num_rows = batch->num_rows();
  int i = 0;
  for (; i < num_rows && static_cast<int64_t>(priority_queue_.size()) < max_queue_size_; ++i) {
    InsertTupleRow(batch->GetRow(i));
  }
  if (skip_rows_after_top_ == nullptr) {
    for (; i < num_rows; ++i) ReplaceTopIfBetter(batch->GetRow(i), false, nullptr);
    return;
  }
  while (i < num_rows) {
    const void* first_key = nullptr;
    // The top is read afresh on each call, as the replacement below may have changed it or moved
    // it to another pool.
    i = (this->*skip_rows_after_top_)(batch, i, &first_key);
    if (i == num_rows) break;
    ReplaceTopIfBetter(batch->GetRow(i++), true, first_key);
  }
}

// The first key's value in row 'i' of a batch: read in place when its
// sort-tuple expression is a slot reference (the value Expr::GetValue would
// return, without the call), else that expression's value.
template <bool DIRECT>
inline const void* TopNNode::FirstKeyValue(RowBatch* batch, Tuple** rows, int i) const {
  if (!DIRECT) return first_key_expr_->GetValue(batch->GetRow(i));
  // A row may have no tuple at this position, as after an outer join; its key then counts as NULL.
  const Tuple* t = rows[i * child_row_width_ + first_key_row_tuple_];
  if (t == nullptr || t->IsNull(first_key_row_null_)) return nullptr;
  return t->GetSlot(first_key_row_offset_);
}

template <typename T, bool ASC, bool DIRECT>
int TopNNode::SkipRowsAfterTop(RowBatch* batch, int i, const void** first_key) {
  const int num_rows = batch->num_rows();
  // Steps back from row i to row 0, so that rows can be indexed by the batch's own row numbers.
  // This relies on the row pointers lying one after another at a fixed stride.
  Tuple** rows = reinterpret_cast<Tuple**>(batch->GetRow(i)) - i * child_row_width_;
  const Tuple* top = priority_queue_.front();
  // Against a NULL top only rows with a value can order after it, and only
  // when NULLs come first; against a value, a NULL row orders after it when
  // NULLs come last.
  const bool nulls_first = nulls_first_[0];
  if (top->IsNull(first_key_null_)) {
    for (; i < num_rows; ++i) {
      const void* value = FirstKeyValue<DIRECT>(batch, rows, i);
      // If NULLs come last, no row orders after a NULL top, so each row goes to the full
      // comparison. If they come first, only another NULL can tie and later keys decide.
      if (value == nullptr || !nulls_first) {
        *first_key = value;
        return i;
      }
    }
    return num_rows;
  }
  // Loaded once, since the heap does not change during the scan. For an ascending key with top 10
  // and rows 12, 15, 10, 7, the first two are skipped and the third is returned, because a tie may
  // still win on a later key.
  const T top_value = LoadSlot<T>(top->GetSlot(first_key_offset_));
  for (; i < num_rows; ++i) {
    const void* value = FirstKeyValue<DIRECT>(batch, rows, i);
    if (value == nullptr) {
      if (!nulls_first) continue;
    } else {
      // Strictly after the top in the key's direction. A NaN compares false
      // either way, so it and equal values go to the full comparison.
      const T v = LoadSlot<T>(value);
      if (ASC ? top_value < v : v < top_value) continue;
    }
    *first_key = value;
    return i;
  }
  return num_rows;
}

void TopNNode::WriteSlot(Tuple* tuple, int slot, const void* value) const {
  const SlotDescriptor* desc = materialized_slots_[slot];
  // Only the NULL case touches the indicator, so the caller must have cleared the tuple's null
  // bytes beforehand.
  if (value == nullptr) {
    tuple->SetNull(desc->null_indicator_offset());
  } else {
    // With no pool given, a string is not copied and goes on pointing at the value's own bytes.
    RawValue::Write(value, tuple->GetSlot(desc->tuple_offset()), desc->type(), nullptr);
  }
}

// Adds a row while the queue has room. The tuple gets its own memory in tuple_pool_, strings
// included, as it outlives the child's batch.
void TopNNode::InsertTupleRow(TupleRow* input_row) {
  if (static_cast<int64_t>(priority_queue_.size()) >= max_queue_size_) {
    ReplaceTopIfBetter(input_row, false, nullptr);
    return;
  }
  const TupleDescriptor& desc = *materialized_tuple_desc_;
  auto less = [this](Tuple* a, Tuple* b) { return (*tuple_row_less_than_)(a, b); };
  Tuple* insert_tuple = reinterpret_cast<Tuple*>(tuple_pool_->Allocate(desc.byte_size()));
  insert_tuple->MaterializeExprs<false>(input_row, desc, sort_exec_exprs_.sort_tuple_slot_exprs(),
                                        tuple_pool_.get());
  live_bytes_ += TupleBytes(insert_tuple);
  priority_queue_.push_back(insert_tuple);
  // The heap is ordered by the sort order itself, so its front is the kept row that comes last and
  // is the first to be replaced.
  std::push_heap(priority_queue_.begin(), priority_queue_.end(), less);
  AfterInsert();
}

void TopNNode::ReplaceTopIfBetter(TupleRow* input_row, bool first_key_known,
                                  const void* first_key) {
  DCHECK(!priority_queue_.empty());
  const TupleDescriptor& desc = *materialized_tuple_desc_;
  const std::vector<Expr*>& exprs = sort_exec_exprs_.sort_tuple_slot_exprs();
  // Strings stay in the child's batch until the row is kept: most rows are
  // not.
  memset(tmp_tuple_, 0, desc.num_null_bytes());
  for (int slot : key_slots_) {
    // A key the skipper has already read is not evaluated again. The flag is separate from the
    // pointer because a null first_key is a real value, NULL.
    WriteSlot(tmp_tuple_, slot,
              first_key_known && slot == first_key_slot_ ? first_key
                                                         : exprs[slot]->GetValue(input_row));
  }
  Tuple* top_tuple = priority_queue_.front();
  // A row equal to the top is dropped, so among ties at the boundary the row that was kept first
  // stays.
  if (!(*tuple_row_less_than_)(tmp_tuple_, top_tuple)) return;
  for (int slot : other_slots_) WriteSlot(tmp_tuple_, slot, exprs[slot]->GetValue(input_row));
  auto less = [this](Tuple* a, Tuple* b) { return (*tuple_row_less_than_)(a, b); };
  // The old size must be taken off before the copy overwrites the tuple that it is measured from.
  live_bytes_ -= TupleBytes(top_tuple);
  // The top's fixed part is reused for the new row. New strings take fresh pool memory and the old
  // ones stay behind as dead bytes, which is why the pool needs compacting.
  tmp_tuple_->DeepCopy(top_tuple, desc, tuple_pool_.get());
  live_bytes_ += TupleBytes(top_tuple);
  std::pop_heap(priority_queue_.begin(), priority_queue_.end(), less);
  priority_queue_.back() = top_tuple;
  std::push_heap(priority_queue_.begin(), priority_queue_.end(), less);
  AfterInsert();
}

void TopNNode::AfterInsert() {
  int64_t pool_bytes = tuple_pool_->total_allocated_bytes();
  peak_tuple_pool_bytes_ = std::max(peak_tuple_pool_bytes_, pool_bytes);
  // With 60,000 live bytes the pool is compacted once it passes 180,000. With 10,000 live bytes
  // the floor of 65,536 decides instead, although three times the live size is only 30,000.
  if (pool_bytes > COMPACTION_FLOOR_BYTES && pool_bytes > COMPACTION_FACTOR * live_bytes_) {
    CompactTuplePool();
  }
}

// Copies the live tuples into a new pool and drops the old one with its dead strings. Pointers
// into the old pool are invalid afterwards, so callers must not hold a tuple across AfterInsert.
// live_bytes_ is unchanged, since the same tuples remain.
void TopNNode::CompactTuplePool() {
  const TupleDescriptor& desc = *materialized_tuple_desc_;
  std::unique_ptr<MemPool> new_pool(new MemPool(mem_tracker()));
  // The heap order is kept: each tuple is copied into its own position.
  for (Tuple*& tuple : priority_queue_) tuple = tuple->DeepCopy(desc, new_pool.get());
  // The scratch contents need not be copied: ReplaceTopIfBetter fills them again for each row and
  // is done with them by the time it calls AfterInsert.
  tmp_tuple_ = reinterpret_cast<Tuple*>(new_pool->Allocate(desc.byte_size()));
  // The old pool may be freed only after the loop above, which still reads from it.
  tuple_pool_->FreeAll();
  tuple_pool_ = std::move(new_pool);
}

void TopNNode::PrepareForOutput() {
  auto less = [this](Tuple* a, Tuple* b) { return (*tuple_row_less_than_)(a, b); };
  sorted_top_n_.resize(priority_queue_.size());
  // Popping the max-heap fills the result from the back.
  for (size_t i = priority_queue_.size(); i > 0; --i) {
    // Each pop moves the last-ordered remaining row to the back. For kept values 5, 9, 3 in
    // ascending order, 9 goes to index 2, 5 to index 1 and 3 to index 0.
    std::pop_heap(priority_queue_.begin(), priority_queue_.end(), less);
    sorted_top_n_[i - 1] = priority_queue_.back();
    priority_queue_.pop_back();
  }
  get_next_index_ = 0;
}

Status TopNNode::GetNext(RuntimeState* state, RowBatch* row_batch, bool* eos) {
  ScopedTimer<MonotonicStopWatch> timer(runtime_profile_->total_time_counter());
  RETURN_IF_ERROR(GetNextPrologue(state));
  while (!row_batch->AtCapacity() && get_next_index_ < sorted_top_n_.size()) {
    // The count is a member, so skipping carries on correctly across calls. With offset 2 and 5
    // sorted rows, the first two are passed over and three returned; with only 2 sorted rows,
    // nothing is returned.
    if (num_rows_skipped_ < offset_) {
      ++get_next_index_;
      ++num_rows_skipped_;
      continue;
    }
    int row_idx = row_batch->AddRow();
    // The output row gets a pointer, not a copy. The tuple stays in tuple_pool_, so the row is
    // valid only until Close frees that pool.
    Tuple* tuple = sorted_top_n_[get_next_index_++];
    // Only the leading tuple: the batch may be wider (a join's probe batch).
    row_batch->GetRow(row_idx)->SetTuple(0, tuple);
    row_batch->CommitLastRow();
    ++num_rows_returned_;
    rows_returned_counter_->Set(num_rows_returned_);
  }
  *eos = get_next_index_ == sorted_top_n_.size();
  return Status::OK;
}

void TopNNode::Close(RuntimeState* state) {
  // A second call does nothing.
  if (is_closed()) return;
  // The pool exists only once Prepare has got far enough, and Close may follow an earlier error.
  if (tuple_pool_ != nullptr) tuple_pool_->FreeAll();
  sort_exec_exprs_.Close(state);
  ExecNode::Close(state);
}

void TopNNode::DebugString(int indentation_level, std::stringstream* out) const {
  *out << std::string(indentation_level * 2, ' ') << "TopNNode("
       << Expr::DebugString(sort_exec_exprs_.lhs_ordering_exprs());
  for (size_t i = 0; i < is_asc_order_.size(); ++i) {
    *out << (i > 0 ? " " : "") << (is_asc_order_[i] ? "asc" : "desc") << " nulls "
         << (nulls_first_[i] ? "first" : "last");
  }
  ExecNode::DebugString(indentation_level, out);
  *out << ")";
}

}  // namespace orvex
