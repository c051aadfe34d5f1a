// Copyright (c) the Orvex developers.

#include "exprs/slot-ref.h"

#include <sstream>

#include <glog/logging.h>

#include "runtime/runtime-state.h"

namespace orvex {

int Expr::TupleIdxInRow(const RowDescriptor& row_desc, int tuple_id) {
  for (const TupleDescriptor* desc : row_desc.tuple_descriptors()) {
    if (desc->id() == tuple_id) return row_desc.GetTupleIdx(tuple_id);
  }
  return RowDescriptor::INVALID_IDX;
}

SlotRef::SlotRef(const TExprNode& node)
  : Expr(node, true), null_indicator_offset_(0, 0), slot_id_(node.slot_ref.slot_id) {}

SlotRef::SlotRef(const SlotDescriptor* desc)
  : Expr(desc->type(), true), null_indicator_offset_(0, 0), slot_id_(desc->id()) {}

SlotRef::SlotRef(const ColumnType& type, int offset)
  : Expr(type, true), slot_offset_(offset), null_indicator_offset_(0, -1), slot_id_(-1) {}

Status SlotRef::Prepare(RuntimeState* state, const RowDescriptor& row_desc) {
  if (!children_.empty()) {
    return Status(StatusCode::INTERNAL_ERROR, "Slot reference with children");
  }
  if (slot_id_ == -1) return Status::OK;
  const SlotDescriptor* slot_desc = state == nullptr || !state->has_desc_tbl()
                                        ? nullptr
                                        : state->desc_tbl().GetSlotDescriptor(slot_id_);
  if (slot_desc == nullptr) {
    LOG(INFO) << "couldn't resolve slot descriptor " << slot_id_;
    return Status(StatusCode::INTERNAL_ERROR,
                  "couldn't resolve slot descriptor " + std::to_string(slot_id_));
  }
  if (!slot_desc->is_materialized()) {
    return Status(StatusCode::INTERNAL_ERROR,
                  "reference to non-materialized slot " + std::to_string(slot_id_));
  }
  // The slot is read as the node's type: any other would read past it.
  if (slot_desc->type() != type_) {
    return Status(StatusCode::INTERNAL_ERROR,
                  "reference of type " + type_.DebugString() + " to slot " +
                      std::to_string(slot_id_) + " of type " + slot_desc->type().DebugString());
  }
  tuple_idx_ = TupleIdxInRow(row_desc, slot_desc->parent());
  if (tuple_idx_ == RowDescriptor::INVALID_IDX) {
    const TupleDescriptor* parent = state->desc_tbl().GetTupleDescriptor(slot_desc->parent());
    LOG(INFO) << "invalid idx: " << slot_desc->DebugString()
              << "\nparent=" << (parent == nullptr ? "null" : parent->DebugString())
              << "\nrow=" << row_desc.DebugString();
    return Status(StatusCode::INTERNAL_ERROR, "invalid tuple_idx");
  }
  tuple_is_nullable_ = row_desc.TupleIsNullable(tuple_idx_);
  slot_offset_ = slot_desc->tuple_offset();
  null_indicator_offset_ = slot_desc->null_indicator_offset();
  return Status::OK;
}

int SlotRef::GetSlotIds(std::vector<int>* slot_ids) const {
  slot_ids->push_back(slot_id_);
  return 1;
}

llvm::Function* SlotRef::Codegen(LlvmCodeGen* codegen) { return nullptr; }

std::string SlotRef::DebugString() const {
  std::stringstream out;
  out << "SlotRef(slot_id=" << slot_id_ << " tuple_idx=" << tuple_idx_
      << " slot_offset=" << slot_offset_ << " tuple_is_nullable=" << (tuple_is_nullable_ ? 1 : 0)
      << " null_indicator=" << null_indicator_offset_.DebugString() << Expr::DebugString() << ")";
  return out.str();
}

}  // namespace orvex
