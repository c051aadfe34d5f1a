// Copyright (c) the Orvex developers.
//
// Test support for built-in functions, evaluated as plans evaluate them:
// trees written with the node builders of exprs/expr-test-util.h go through
// Expr::CreateExprTree, are prepared against a runtime state (which binds
// each function by its symbol through the library cache) and read their
// arguments from the slots of a one-tuple row of any slot types or from
// literals.

#ifndef ORVEX_EXPRS_CAST_TEST_UTIL_H
#define ORVEX_EXPRS_CAST_TEST_UTIL_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "exprs/expr-test-util.h"
#include "exprs/expr.h"
#include "runtime/descriptors-test-util.h"
#include "runtime/descriptors.h"
#include "runtime/lib-cache-test-util.h"
#include "runtime/lib-cache.h"
#include "runtime/runtime-state.h"
#include "runtime/timestamp-parse-util.h"
#include "runtime/tuple-row.h"
#include "runtime/tuple.h"
#include "util/cpu-info.h"
#include "util/object-pool.h"

namespace orvex {
namespace builtin_test {

// The machine description (string comparisons pick their instructions by
// it), the timestamp parser and the library cache (which resolves built-in
// symbols), once per process.
inline void InitProcess() {
  static bool done = [] {
    CpuInfo::Init();
    TimestampParser::Init();
    InitLibCacheForTests();
    return true;
  }();
  (void)done;
}

// The node builders take a primitive type, which DECIMAL is not alone: its
// nodes are built with a stand-in and given the full type after.
inline PrimitiveType BuilderType(const ColumnType& type) {
  return type.type == TYPE_DECIMAL ? TYPE_INT : type.type;
}

// CASE over 'children' (operand first when 'has_case_expr', ELSE last when
// 'has_else_expr'), bound to the CASE function 'symbol'.
inline expr_test::N Case(const ColumnType& type, bool has_case_expr, bool has_else_expr,
                         const std::string& symbol, std::vector<expr_test::N> children) {
  expr_test::N n = expr_test::Call(TExprNodeType::CASE_EXPR, BuilderType(type), "case", symbol,
                                   std::move(children));
  n.node.type = type.ToThrift();
  n.node.fn.ret_type = n.node.type;
  n.node.__set_case_expr(TCaseExpr());
  n.node.case_expr.has_case_expr = has_case_expr;
  n.node.case_expr.has_else_expr = has_else_expr;
  return n;
}

// A call of the compute function 'symbol' of result type 'type' (any
// column type, DECIMAL with its precision and scale).
inline expr_test::N Compute(const ColumnType& type, const std::string& symbol,
                            std::vector<expr_test::N> children) {
  expr_test::N n = expr_test::Call(TExprNodeType::COMPUTE_FUNCTION_CALL, BuilderType(type), "fn",
                                   symbol, std::move(children));
  n.node.type = type.ToThrift();
  n.node.fn.ret_type = n.node.type;
  return n;
}

// One tuple with one nullable slot per type, slot ids 0, 1, ... in order,
// and the row that holds it.
class RowFixture {
 public:
  explicit RowFixture(const std::vector<ColumnType>& slot_types) : types_(slot_types) {
    InitProcess();
    DescriptorTblBuilder builder;
    builder.AddTuple(slot_types);
    desc_tbl_ = builder.Build(&pool_);
    // No execution environment and no code generation: built-ins are
    // evaluated interpreted.
    TPlanFragmentInstanceCtx ctx;
    ctx.query_ctx.request.query_options.__set_disable_codegen(true);
    state_.reset(new RuntimeState(ctx, "", nullptr));
    CHECK(state_->init_status().ok()) << state_->init_status().GetErrorMsg();
    state_->set_desc_tbl(desc_tbl_);
    row_desc_ = RowDescriptor(*desc_tbl_, {0}, {false});
    const TupleDescriptor* tuple_desc = desc_tbl_->GetTupleDescriptor(0);
    tuple_mem_.assign((tuple_desc->byte_size() + 7) / 8 + 1, 0);
    tuple_ = reinterpret_cast<Tuple*>(tuple_mem_.data());
    row_mem_ = tuple_;
    row_ = reinterpret_cast<TupleRow*>(&row_mem_);
  }

  // Builds, prepares and opens the tree in the fixture's pool.
  Status Build(const expr_test::N& tree, Expr** root) {
    RETURN_IF_ERROR(Expr::CreateExprTree(&pool_, expr_test::Flatten(tree), root));
    RETURN_IF_ERROR(Expr::Prepare(*root, state_.get(), row_desc_, true));
    return (*root)->Open(state_.get());
  }

  // As Build, failing the test on an error.
  Expr* MustBuild(const expr_test::N& tree) {
    Expr* root = nullptr;
    Status status = Build(tree, &root);
    EXPECT_TRUE(status.ok()) << status.GetErrorMsg();
    return status.ok() ? root : nullptr;
  }

  // A slot reference to slot 'slot_id'.
  expr_test::N Slot(int slot_id) const {
    expr_test::N n = expr_test::Slot(slot_id, BuilderType(types_[slot_id]));
    n.node.type = types_[slot_id].ToThrift();
    return n;
  }

  template <typename T>
  void Set(int slot_id, const T& value) {
    const SlotDescriptor* slot = desc_tbl_->GetSlotDescriptor(slot_id);
    tuple_->SetNotNull(slot->null_indicator_offset());
    StoreSlot(tuple_->GetSlot(slot->tuple_offset()), value);
  }
  // A STRING slot viewing 'text', which must outlive the evaluation.
  void SetString(int slot_id, const std::string& text) { Set(slot_id, StringValue(text)); }
  void SetNull(int slot_id) {
    tuple_->SetNull(desc_tbl_->GetSlotDescriptor(slot_id)->null_indicator_offset());
  }

  TupleRow* row() { return row_; }
  RuntimeState* state() { return state_.get(); }
  ObjectPool* pool() { return &pool_; }

 private:
  std::vector<ColumnType> types_;
  ObjectPool pool_;
  DescriptorTbl* desc_tbl_ = nullptr;
  std::unique_ptr<RuntimeState> state_;
  RowDescriptor row_desc_;
  std::vector<uint64_t> tuple_mem_;
  Tuple* tuple_ = nullptr;
  Tuple* row_mem_ = nullptr;
  TupleRow* row_ = nullptr;
};

}  // namespace builtin_test
}  // namespace orvex

#endif
