// Copyright (c) the Orvex developers.
//
// Evaluates one aggregate function of an aggregation: holds the function's
// input expressions, binds its init, update, merge, serialize and finalize
// entry points (a built-in found in the running program, or a user-defined
// aggregate in a shared library fetched through the library cache), owns the
// function context they receive, and moves values between the aggregate's
// slot in an intermediate tuple and the UDF value types the entry points
// take. Built-in and user-defined aggregates are called the same way: the
// evaluator applies no per-function rules, it only classifies the function
// by name so that the aggregation operator can specialise its code and seed
// MIN and MAX slots.
//
// Life: Create (from the plan) -> Prepare (with the aggregate's slot) ->
// Open -> per group Init, per row Update or Merge, per group Serialize or
// Finalize -> Close. One evaluator serves one fragment instance's thread;
// the value buffers and the context are reused without locking, and no call
// per row allocates.
//
// Malformed plans (no aggregate node, an aggregate without its function,
// more inputs than the calling forms take, types without a conversion, a
// slot of another type than the aggregate's) are refused with an error
// Status by Create or Prepare.

#ifndef ORVEX_EXPRS_AGG_FN_EVALUATOR_H
#define ORVEX_EXPRS_AGG_FN_EVALUATOR_H

#include <memory>
#include <string>
#include <vector>

#include "common/status.h"
#include "generated/Exprs_types.h"
#include "generated/Types_types.h"
#include "runtime/lib-cache.h"
#include "runtime/types.h"

namespace orvex_udf {
class FunctionContext;
struct AnyVal;
}  // namespace orvex_udf

namespace orvex {

class Expr;
class ObjectPool;
class RowDescriptor;
class RuntimeState;
class SlotDescriptor;
class Tuple;
class TupleRow;

class AggFnEvaluator {
 public:
  // The class of the function, decided by its exact (case-sensitive) name.
  enum AggOp {
    COUNT = 0,
    MIN = 1,
    MAX = 2,
    SUM = 3,
    NDV = 4,
    OTHER = 5,
  };

  // The entry points take the input values one by one; this many is the
  // most a call form exists for.
  static const int MAX_INPUTS = 8;

  // Builds the evaluator of 'desc' (its first node the aggregate, the
  // following nodes its argument trees) in 'pool' and stores it in
  // '*result'. A malformed node list is an error; so is the first failure
  // of building an argument tree (the evaluator then stays in '*result' and
  // in the pool).
  static Status Create(ObjectPool* pool, const TExpr& desc, AggFnEvaluator** result);

  // Close must have run when the evaluator held a library.
  ~AggFnEvaluator();

  // Fixes the slot of the intermediate tuple this aggregate reads and
  // writes, prepares the input expressions, binds the entry points and
  // creates the function context. Runs once.
  Status Prepare(RuntimeState* state, const RowDescriptor& desc,
                 const SlotDescriptor* output_slot_desc);

  // Opens the input expressions and tells the context which arguments are
  // constant.
  Status Open(RuntimeState* state);

  // Closes the input expressions and the context (an error the function
  // first reports there lands in the error log as "UDA ERROR: ...") and
  // gives the library back. Safe after a failed Prepare, and a second call
  // does nothing.
  void Close(RuntimeState* state);

  // Writes the function's initial value into the slot of 'dst'.
  void Init(Tuple* dst);

  // Folds one input row into the slot of 'dst' with the update entry point,
  // or with the merge entry point (the single input then reads another
  // instance's partial result).
  void Update(TupleRow* row, Tuple* dst);
  void Merge(TupleRow* row, Tuple* dst);

  // Replaces the slot's value with what the serialize or finalize entry
  // point returns; without that entry point the slot keeps its value.
  void Serialize(Tuple* tuple);
  void Finalize(Tuple* tuple);

  AggOp agg_op() const { return agg_op_; }
  // Null until Prepare.
  orvex_udf::FunctionContext* ctx() const { return ctx_.get(); }
  const std::vector<Expr*>& input_exprs() const { return input_exprs_; }
  bool is_count_star() const { return agg_op_ == COUNT && input_exprs_.empty(); }
  bool is_builtin() const { return fn_.binary_type == TFunctionBinaryType::BUILTIN; }
  const TFunction& fn() const { return fn_; }
  const ColumnType& return_type() const { return return_type_; }
  const ColumnType& intermediate_type() const { return intermediate_type_; }
  // Null until Prepare.
  const SlotDescriptor* output_slot_desc() const { return output_slot_desc_; }
  // The bound entry points (null until Prepare; serialize and finalize may
  // stay null), for operators that generate their own calls.
  void* init_fn() const { return init_fn_; }
  void* update_fn() const { return update_fn_; }
  void* merge_fn() const { return merge_fn_; }
  void* serialize_fn() const { return serialize_fn_; }
  void* finalize_fn() const { return finalize_fn_; }

  // "AggFnEvaluator(op=<n> <input>...)".
  std::string DebugString() const;
  // "[" + the evaluators' texts joined with " " + "]".
  static std::string DebugString(const std::vector<AggFnEvaluator*>& exprs);

 private:
  AggFnEvaluator(const TExprNode& desc, const ColumnType& return_type,
                 const ColumnType& intermediate_type);

  // Loads the slot into output_val_, evaluates the inputs into input_vals_,
  // calls 'fn' (null: nothing happens) and writes output_val_ back.
  void UpdateOrMerge(TupleRow* row, Tuple* dst, void* fn);
  void SerializeOrFinalize(Tuple* tuple, void* fn);

  // 'src' into the output slot of 'dst' (its null bit for a NULL). Strings
  // are not copied: the slot points at the bytes of 'src'.
  void SetOutputSlot(const orvex_udf::AnyVal* src, Tuple* dst);
  // The output slot of 'tuple' into output_val_.
  void LoadOutputSlot(Tuple* tuple);

  TFunction fn_;
  ColumnType return_type_;
  ColumnType intermediate_type_;
  std::vector<Expr*> input_exprs_;
  AggOp agg_op_;
  const SlotDescriptor* output_slot_desc_ = nullptr;
  std::unique_ptr<orvex_udf::FunctionContext> ctx_;
  // One per input expression, and one for the slot's value; owned by the
  // fragment's object pool, reused by every call.
  std::vector<orvex_udf::AnyVal*> input_vals_;
  orvex_udf::AnyVal* output_val_ = nullptr;
  LibCache::LibCacheEntry* cache_entry_ = nullptr;
  void* init_fn_ = nullptr;
  void* update_fn_ = nullptr;
  void* merge_fn_ = nullptr;
  void* serialize_fn_ = nullptr;
  void* finalize_fn_ = nullptr;
  bool prepared_ = false;
};

}  // namespace orvex

#endif
