// Copyright (c) the Orvex developers.
//
// A reference to one slot of the current row: the most frequently evaluated
// node, read by a direct call (Expr::GetValue) rather than through
// compute_fn_.

#ifndef ORVEX_EXPRS_SLOT_REF_H
#define ORVEX_EXPRS_SLOT_REF_H

#include "exprs/expr.h"
#include "runtime/descriptors.h"
#include "runtime/tuple-row.h"
#include "runtime/tuple.h"

namespace orvex {

class SlotDescriptor;

class SlotRef : public Expr {
 public:
  // Marks, in the cache key of a generated slot function, a tuple that may
  // be null.
  static const int64_t TUPLE_NULLABLE_MASK = static_cast<int64_t>(1ULL << 63);

  explicit SlotRef(const TExprNode& node);
  explicit SlotRef(const SlotDescriptor* desc);
  // A reference that needs no descriptor: tuple 0 at 'offset', never null.
  SlotRef(const ColumnType& type, int offset);

  ~SlotRef() override {}

  bool IsConstant() const override { return false; }
  int GetSlotIds(std::vector<int>* slot_ids) const override;
  llvm::Function* Codegen(LlvmCodeGen* codegen) override;
  std::string DebugString() const override;
  Status Prepare(RuntimeState* state, const RowDescriptor& row_desc) override;

  // The slot's value in 'row': the address of the slot in its tuple, null
  // when the tuple is absent or the slot's null bit is set.
  static void* ComputeFn(Expr* e, TupleRow* row) {
    SlotRef* ref = static_cast<SlotRef*>(e);
    Tuple* t = row->GetTuple(ref->tuple_idx_);
    DCHECK(t != nullptr || ref->tuple_is_nullable_);
    if (t == nullptr || t->IsNull(ref->null_indicator_offset_)) return nullptr;
    return t->GetSlot(ref->slot_offset_);
  }

  int slot_id() const { return slot_id_; }
  int tuple_idx() const { return tuple_idx_; }
  int slot_offset() const { return slot_offset_; }
  bool tuple_is_nullable() const { return tuple_is_nullable_; }
  const NullIndicatorOffset& null_indicator_offset() const { return null_indicator_offset_; }

 protected:
  int tuple_idx_ = 0;
  int slot_offset_ = -1;
  NullIndicatorOffset null_indicator_offset_;
  int slot_id_;
  bool tuple_is_nullable_ = false;
};

inline void* Expr::GetValue(TupleRow* row) {
  DCHECK(type_.type != TYPE_INVALID);
  if (is_slotref_) return SlotRef::ComputeFn(this, row);
  DCHECK(compute_fn_ != nullptr) << DebugString();
  return compute_fn_(this, row);
}

}  // namespace orvex

#endif
