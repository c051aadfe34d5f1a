// Copyright (c) the Orvex developers.
//
// Building and evaluating expression trees in tests and benchmarks: plan
// nodes written as nested calls and flattened into the planner's pre-order
// list, a row layout of two tuples (the second nullable) with BOOLEAN, INT,
// BIGINT, DOUBLE and STRING slots and a row builder, and operator functions
// under the built-in convention that a test registers with the library
// cache, standing in for the operator library.

#ifndef ORVEX_EXPRS_EXPR_TEST_UTIL_H
#define ORVEX_EXPRS_EXPR_TEST_UTIL_H

#include <memory>
#include <string>
#include <vector>

#include "exprs/expr.h"
#include "generated/Exprs_types.h"
#include "runtime/descriptors.h"
#include "runtime/exec-env.h"
#include "runtime/mem-pool.h"
#include "runtime/mem-tracker.h"
#include "runtime/runtime-state.h"
#include "util/object-pool.h"

namespace orvex {
namespace expr_test {

// One plan node with its subtrees.
struct N {
  TExprNode node;
  std::vector<N> children;
};

// The pre-order node list of a tree.
TExpr Flatten(const N& root);

TColumnType ThriftType(PrimitiveType type);

N Bool(bool v);
N Int(int64_t v, PrimitiveType type = TYPE_INT);
N Double(double v, PrimitiveType type = TYPE_DOUBLE);
N Str(const std::string& v);
// A DECIMAL(precision, scale) literal whose unscaled value is 'bytes'
// (big-endian two's complement, as the planner sends it).
N Decimal(int precision, int scale, const std::string& bytes);
N Null(PrimitiveType type);
N Slot(int slot_id, PrimitiveType type);
// A node of 'node_type' and 'type' whose function is the built-in 'name'
// bound to 'symbol'.
N Call(TExprNodeType::type node_type, PrimitiveType type, const std::string& name,
       const std::string& symbol, std::vector<N> children);
// The same bound to a function of this program, by its symbol.
N Call(TExprNodeType::type node_type, PrimitiveType type, const std::string& name, ComputeFn fn,
       std::vector<N> children);
N And(N a, N b);
N Or(N a, N b);
N Not(N a);
N In(bool is_not_in, std::vector<N> children);
N IsNull(bool is_not_null, N child);
N Like(const std::string& op, N value, N pattern, char escape = '\\');
N Cast(PrimitiveType from, PrimitiveType to, ComputeFn fn, N child);

// The exported symbol of a function of this program.
std::string SymbolOf(ComputeFn fn);
// The same for any function (an aggregate's entry points, a UDF).
std::string SymbolOf(const void* fn);

// Operators under the built-in convention. Integer arithmetic wraps;
// integer division and remainder by zero are NULL; every operator is NULL
// when an operand is.
struct TestOps {
  static void* AddInt(Expr* e, TupleRow* row);
  static void* SubtractInt(Expr* e, TupleRow* row);
  static void* MultiplyInt(Expr* e, TupleRow* row);
  static void* IntDivideInt(Expr* e, TupleRow* row);
  static void* ModInt(Expr* e, TupleRow* row);
  static void* AddBigint(Expr* e, TupleRow* row);
  static void* MultiplyBigint(Expr* e, TupleRow* row);
  static void* AddDouble(Expr* e, TupleRow* row);
  static void* SubtractDouble(Expr* e, TupleRow* row);
  static void* MultiplyDouble(Expr* e, TupleRow* row);
  static void* DivideDouble(Expr* e, TupleRow* row);
  static void* LtInt(Expr* e, TupleRow* row);
  static void* LeInt(Expr* e, TupleRow* row);
  static void* GtInt(Expr* e, TupleRow* row);
  static void* GeInt(Expr* e, TupleRow* row);
  static void* EqInt(Expr* e, TupleRow* row);
  static void* NeInt(Expr* e, TupleRow* row);
  static void* LtDouble(Expr* e, TupleRow* row);
  static void* GtDouble(Expr* e, TupleRow* row);
  static void* EqString(Expr* e, TupleRow* row);
  static void* CastIntToDouble(Expr* e, TupleRow* row);
  static void* CastIntToBigint(Expr* e, TupleRow* row);
  static void* CastIntToTinyint(Expr* e, TupleRow* row);
  static void* CastDoubleToBool(Expr* e, TupleRow* row);
  static void* CastBoolToInt(Expr* e, TupleRow* row);
  // CASE with an INT operand: the THEN of the first WHEN equal to it.
  static void* CaseInt(Expr* e, TupleRow* row);
  // Returns the value the node's Prepare stored: the start time, the
  // process id, a string.
  static void* ReturnTimestamp(Expr* e, TupleRow* row);
  static void* ReturnInt(Expr* e, TupleRow* row);
  static void* ReturnString(Expr* e, TupleRow* row);
  // INT + INT that reports overflow: NULL and a warning.
  static void* CheckedAddInt(Expr* e, TupleRow* row);
};

// Registers every TestOps function with the library cache, which it
// creates when the process has none.
void RegisterTestOps();

// A fragment's state over a descriptor table of two tuples with slots, in
// this order, BOOLEAN, INT, BIGINT, DOUBLE, STRING: tuple 0 (slot ids 0-4)
// is always present, tuple 1 (slot ids 5-9) may be absent from a row.
class ExprFixture {
 public:
  static const PrimitiveType kSlotTypes[5];

  // 'options' are the query's (abort_on_error, disable_codegen, ...).
  explicit ExprFixture(const TQueryOptions& options = TQueryOptions());
  ~ExprFixture();

  // The value of one row: a missing optional is NULL.
  struct Values {
    bool has_b = false;
    bool b = false;
    bool has_i = false;
    int32_t i = 0;
    bool has_l = false;
    int64_t l = 0;
    bool has_d = false;
    double d = 0;
    bool has_s = false;
    std::string s;
  };

  // A row with tuple 0 holding 'first' and tuple 1 holding 'second' (or
  // absent without it).
  TupleRow* MakeRow(const Values& first, const Values* second = nullptr);

  // Builds, prepares and opens the tree; the status of the first failing
  // step. With 'codegen' the tree's code is generated in the state's code
  // generator, which is made on first use.
  Status Build(const N& root, Expr** expr, bool codegen = false);
  Status Build(const TExpr& texpr, Expr** expr, bool codegen = false);

  RuntimeState* state() { return state_.get(); }
  const RowDescriptor& row_desc() const { return *row_desc_; }
  ObjectPool* pool() { return &pool_; }
  DescriptorTbl* desc_tbl() { return desc_tbl_; }

  // The slot id of slot 'i' (0-4 as in kSlotTypes) of tuple 'tuple'.
  static int SlotId(int tuple, int i) { return tuple * 5 + i; }

 private:
  std::unique_ptr<ExecEnv> env_;
  ObjectPool pool_;
  DescriptorTbl* desc_tbl_ = nullptr;
  std::unique_ptr<RowDescriptor> row_desc_;
  std::unique_ptr<RuntimeState> state_;
  MemTracker tracker_;
  MemPool mem_pool_;
  std::vector<std::unique_ptr<std::string>> strings_;
};

}  // namespace expr_test
}  // namespace orvex

#endif
