// Copyright (c) the Orvex developers.
//
// Test support for built-in functions, evaluated as plans evaluate them:
// expressions come as planner node lists (TExprNode) through
// Expr::CreateExprTree, are prepared against a runtime state (which binds
// each function by its symbol through the library cache) and read their
// arguments from slots of a one-tuple row or from literals.

#ifndef ORVEX_EXPRS_BUILTIN_TEST_UTIL_H
#define ORVEX_EXPRS_BUILTIN_TEST_UTIL_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "exprs/expr.h"
#include "runtime/descriptors-test-util.h"
#include "runtime/descriptors.h"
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
    if (LibCache::instance() == nullptr) {
      Status status = LibCache::Init();
      CHECK(status.ok()) << status.GetErrorMsg();
    }
    return true;
  }();
  (void)done;
}

inline TExprNode Node(TExprNodeType::type node_type, const ColumnType& type, int num_children) {
  TExprNode node;
  node.node_type = node_type;
  node.type = type.ToThrift();
  node.num_children = num_children;
  return node;
}

// A call of the built-in with mangled name 'symbol'.
inline TExprNode FnNode(TExprNodeType::type node_type, const ColumnType& type,
                        int num_children, const std::string& symbol,
                        const std::vector<ColumnType>& arg_types,
                        const std::string& name = "fn") {
  TExprNode node = Node(node_type, type, num_children);
  TFunction fn;
  fn.name.function_name = name;
  fn.binary_type = TFunctionBinaryType::BUILTIN;
  for (const ColumnType& t : arg_types) fn.arg_types.push_back(t.ToThrift());
  fn.ret_type = type.ToThrift();
  fn.has_var_args = false;
  fn.scalar_fn.symbol = symbol;
  fn.__isset.scalar_fn = true;
  node.__set_fn(fn);
  return node;
}

inline TExprNode IntLiteralNode(const ColumnType& type, int64_t v) {
  TExprNode node = Node(TExprNodeType::INT_LITERAL, type, 0);
  node.int_literal.value = v;
  node.__isset.int_literal = true;
  return node;
}

inline TExprNode FloatLiteralNode(const ColumnType& type, double v) {
  TExprNode node = Node(TExprNodeType::FLOAT_LITERAL, type, 0);
  node.float_literal.value = v;
  node.__isset.float_literal = true;
  return node;
}

inline TExprNode StringLiteralNode(const std::string& v) {
  TExprNode node = Node(TExprNodeType::STRING_LITERAL, ColumnType(TYPE_STRING), 0);
  node.string_literal.value = v;
  node.__isset.string_literal = true;
  return node;
}

inline TExprNode BoolLiteralNode(bool v) {
  TExprNode node = Node(TExprNodeType::BOOL_LITERAL, ColumnType(TYPE_BOOLEAN), 0);
  node.bool_literal.value = v;
  node.__isset.bool_literal = true;
  return node;
}

inline TExprNode NullLiteralNode(const ColumnType& type) {
  return Node(TExprNodeType::NULL_LITERAL, type, 0);
}

inline TExprNode CaseNode(const ColumnType& type, int num_children, bool has_case_expr,
                          bool has_else_expr, const std::string& symbol,
                          const std::vector<ColumnType>& arg_types) {
  TExprNode node =
      FnNode(TExprNodeType::CASE_EXPR, type, num_children, symbol, arg_types, "case");
  node.case_expr.has_case_expr = has_case_expr;
  node.case_expr.has_else_expr = has_else_expr;
  node.__isset.case_expr = true;
  return node;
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

  // Builds and prepares the tree of 'nodes' into the fixture's pool.
  Status Build(const std::vector<TExprNode>& nodes, Expr** root) {
    TExpr texpr;
    texpr.nodes = nodes;
    RETURN_IF_ERROR(Expr::CreateExprTree(&pool_, texpr, root));
    RETURN_IF_ERROR(Expr::Prepare(*root, state_.get(), row_desc_, true));
    return (*root)->Open(state_.get());
  }

  // As Build, failing the test on an error.
  Expr* MustBuild(const std::vector<TExprNode>& nodes) {
    Expr* root = nullptr;
    Status status = Build(nodes, &root);
    EXPECT_TRUE(status.ok()) << status.GetErrorMsg();
    return status.ok() ? root : nullptr;
  }

  // A slot reference to slot 'slot_id'.
  TExprNode Slot(int slot_id) const {
    TExprNode node = Node(TExprNodeType::SLOT_REF, types_[slot_id], 0);
    node.slot_ref.slot_id = slot_id;
    node.__isset.slot_ref = true;
    return node;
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
