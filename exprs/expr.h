// Copyright (c) the Orvex developers.
//
// The expression tree built from the planner's flattened node list, and the
// contract every node class follows.
//
// A tree is built once (CreateExprTree), prepared once (Prepare: children
// first, then the node binds the function that computes it), opened once,
// evaluated any number of times and closed once. Nodes live in the
// fragment's object pool; a node never frees its children.
//
// Evaluation follows one calling convention (ComputeFn): a plain function
// that takes the node and the row and returns a pointer to the value in its
// in-memory form, null for SQL NULL. The pointer is valid until the same
// node is evaluated again. Each node keeps the value of its last evaluation
// in its own buffer (result_), so one tree serves one thread at a time.

#ifndef ORVEX_EXPRS_EXPR_H
#define ORVEX_EXPRS_EXPR_H

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "common/status.h"
#include "generated/Exprs_types.h"
#include "generated/Types_types.h"
#include "runtime/decimal-value.h"
#include "runtime/lib-cache.h"
#include "runtime/string-value.h"
#include "runtime/timestamp-value.h"
#include "runtime/types.h"

namespace llvm {
class BasicBlock;
class IRBuilderBase;
class Function;
class Type;
class Value;
}  // namespace llvm

namespace orvex_udf {
class FunctionContext;
struct AnyVal;
}  // namespace orvex_udf

namespace orvex {

class Expr;
class LlvmCodeGen;
class ObjectPool;
class RowDescriptor;
class RuntimeState;
class TColumnValue;
class TupleRow;

// The interpreted compute function of a node: the value of 'e' on 'row'
// ('row' may be null when the tree reads no slot), null for SQL NULL.
typedef void* (*ComputeFn)(Expr* e, TupleRow* row);

// The result buffer of one node: one member per in-memory type, so that a
// compute function stores a value of the node's type and returns the
// member's address.
struct ExprValue {
  bool bool_val;
  int8_t tinyint_val;
  int16_t smallint_val;
  int32_t int_val;
  int64_t bigint_val;
  float float_val;
  double double_val;
  std::string string_copy;
  StringValue string_val;
  TimestampValue timestamp_val;
  Decimal4Value decimal4_val;
  Decimal8Value decimal8_val;
  Decimal16Value decimal16_val;

  ExprValue()
    : bool_val(false),
      tinyint_val(0),
      smallint_val(0),
      int_val(0),
      bigint_val(0),
      float_val(0),
      double_val(0),
      string_val(nullptr, 0) {}

  // Stores 'v' in the member of its type and returns the member's address.
  void* Set(bool v) { bool_val = v; return &bool_val; }
  void* Set(int8_t v) { tinyint_val = v; return &tinyint_val; }
  void* Set(int16_t v) { smallint_val = v; return &smallint_val; }
  void* Set(int32_t v) { int_val = v; return &int_val; }
  void* Set(int64_t v) { bigint_val = v; return &bigint_val; }
  void* Set(float v) { float_val = v; return &float_val; }
  void* Set(double v) { double_val = v; return &double_val; }
  void* Set(const TimestampValue& v) { timestamp_val = v; return &timestamp_val; }
  void* Set(const Decimal4Value& v) { decimal4_val = v; return &decimal4_val; }
  void* Set(const Decimal8Value& v) { decimal8_val = v; return &decimal8_val; }
  void* Set(const Decimal16Value& v) { decimal16_val = v; return &decimal16_val; }

  // Copies the bytes into string_copy and points string_val at the copy.
  void SetStringVal(const std::string& s) {
    string_copy = s;
    SyncStringVal();
  }
  void SetStringVal(const StringValue& v) {
    string_copy.assign(v.ptr, v.len);
    SyncStringVal();
  }
  void SyncStringVal() {
    string_val.ptr = const_cast<char*>(string_copy.data());
    string_val.len = static_cast<int>(string_copy.size());
  }

  // The least and greatest value of 'type', stored in its member; null for
  // the null type. Any type other than BOOLEAN, the integers, FLOAT and
  // DOUBLE is a broken invariant.
  void* SetToMin(const ColumnType& type);
  void* SetToMax(const ColumnType& type);
};

// One entry of the packed layout of a list of expression results.
struct MemLayoutData {
  int expr_index;
  int byte_size;
  bool is_variable_length;

  // Fixed-length entries first, then by ascending byte size.
  bool operator<(const MemLayoutData& rhs) const {
    if (is_variable_length && !rhs.is_variable_length) return false;
    if (!is_variable_length && rhs.is_variable_length) return true;
    return byte_size < rhs.byte_size;
  }
};

// Reads one value of T (bool, the signed integers, float, double) from the
// start of 'text' as a formatted stream does: leading blanks are skipped and
// characters after the value ignored. False when no value of T can be read.
// A bool is the digit 0 or 1; an 8-bit integer is read as a number.
template <typename T>
bool ParseString(const std::string& text, T* val);
template <>
bool ParseString(const std::string& text, int8_t* val);

class Expr {
 public:
  virtual ~Expr();

  // --- Virtual operations, in this order. ---

  // True when every child is constant (a leaf is constant unless its class
  // says otherwise).
  virtual bool IsConstant() const;
  // Appends the slot ids the tree reads; returns how many were appended.
  virtual int GetSlotIds(std::vector<int>* slot_ids) const;
  // Opens the children, then marks the node open.
  virtual Status Open(RuntimeState* state);
  // Closes the children and gives back the library-cache use.
  virtual void Close(RuntimeState* state);
  // The generated compute function of the tree rooted here, or null.
  virtual llvm::Function* Codegen(LlvmCodeGen* codegen);
  // Whether values of 'type' have a generated wrapper (the null type,
  // BOOLEAN, the integers, FLOAT, DOUBLE and STRING); Codegen refuses others.
  static bool HasGeneratedWrapper(const ColumnType& type);
  // Whether the tree rooted here can be generated.
  virtual bool IsJittable(LlvmCodeGen* codegen) const;
  // The node's constant value in UDF form, or null.
  virtual orvex_udf::AnyVal* GetConstVal();
  virtual std::string DebugString() const;
  // Prepares the children, then binds the node's built-in by its symbol.
  virtual Status Prepare(RuntimeState* state, const RowDescriptor& row_desc);
  // The IR compute function of this node.
  virtual Status GetIrComputeFn(RuntimeState* state, llvm::Function** fn);

  // --- Building trees. ---

  // The tree of 'texpr' in 'pool'; an empty node list gives a null root.
  static Status CreateExprTree(ObjectPool* pool, const TExpr& texpr, Expr** root);
  // Clears 'exprs', then appends the root of each tree in order; the first
  // failure is returned at once.
  static Status CreateExprTrees(ObjectPool* pool, const std::vector<TExpr>& texprs,
                                std::vector<Expr*>* exprs);
  // Builds the subtree that starts at nodes[*node_idx] and attaches it to
  // 'parent' (or stores it in '*root' without one). On return '*node_idx'
  // designates the last node consumed.
  static Status CreateTreeFromThrift(ObjectPool* pool, const std::vector<TExprNode>& nodes,
                                     Expr* parent, int* node_idx, Expr** root);
  // The node factory.
  static Status CreateExpr(ObjectPool* pool, const TExprNode& node, Expr** expr);

  // A literal of 'type' from an in-memory value (null only for the null
  // type) or from text; null when none can be made (an unsupported type or
  // text that does not parse).
  static Expr* CreateLiteral(ObjectPool* pool, const ColumnType& type, void* data);
  static Expr* CreateLiteral(ObjectPool* pool, const ColumnType& type, const std::string& text);

  // --- Lifecycle over trees and lists. ---

  // Prepares the tree and, unless disabled, generates its code.
  // 'thread_safe_fn' may be null.
  static Status Prepare(Expr* root, RuntimeState* state, const RowDescriptor& row_desc,
                        bool disable_codegen, bool* thread_safe_fn = nullptr);
  // The same for each root in order; the first failure is returned at once.
  static Status Prepare(const std::vector<Expr*>& exprs, RuntimeState* state,
                        const RowDescriptor& row_desc, bool disable_codegen,
                        bool* thread_safe_fn = nullptr);
  static Status Open(const std::vector<Expr*>& exprs, RuntimeState* state);
  static void Close(const std::vector<Expr*>& exprs, RuntimeState* state);

  // Gives back the per-row memory of the function contexts in the trees.
  // Operators call it once no value of the previous batch is read any more.
  static void FreeLocalAllocations(const std::vector<Expr*>& exprs);

  // --- Evaluation. ---

  // The value on 'row' under the ComputeFn convention.
  void* GetValue(TupleRow* row);
  // The value in wire form: with 'as_ascii' its printed text (a null prints
  // as "NULL") in string_val; otherwise the field of its type, nothing for
  // a null.
  void GetValue(TupleRow* row, bool as_ascii, TColumnValue* col_val);

  // The printed form of a value of this node's type, honouring
  // output_scale_.
  void PrintValue(const void* value, std::string* str);
  void PrintValue(void* value, std::stringstream* stream);

  // Called by compute functions that return NULL because a value
  // overflowed: one line in the fragment's error log per node.
  void LogOverflow();

  // --- Generated code. ---
  //
  // A node's generated compute function has the IR signature
  //   ret (i8** row, i8* state_data, i1* is_null)
  // where ret is the IR type of the node's type (a StringValue* for
  // STRING). It stores whether the result is NULL through is_null and its
  // return value counts only when that is false. state_data is always null.
  // From machine code the same function is called as
  //   T fn(TupleRow* row, void* state_data, bool* is_null).

  // The IR struct of this class in the IR module.
  static const char* LLVM_CLASS_NAME;

  // Generates the tree rooted here (the root's Codegen), timed on the code
  // generator's code-generation timer.
  llvm::Function* CodegenExprTree(LlvmCodeGen* codegen);

  // Declares this node's compute function, records it as codegen_fn_.
  llvm::Function* CreateComputeFnPrototype(LlvmCodeGen* codegen, const std::string& name);
  // The IR return type of the compute function; null for TIMESTAMP.
  llvm::Type* GetLlvmReturnType(LlvmCodeGen* codegen) const;
  // Zero of that type: what a compute function returns with NULL.
  llvm::Value* GetNullReturnValue(LlvmCodeGen* codegen) const;
  // At the end of 'block', stores 'value' through the is_null argument of
  // the function 'block' belongs to.
  void CodegenSetIsNullArg(LlvmCodeGen* codegen, llvm::BasicBlock* block, bool value);
  // At the end of 'caller': calls this node's generated function with
  // 'args' (row, state data, is_null pointer), loads the flag and branches
  // to 'null_block' or 'not_null_block'. Returns the call's value.
  llvm::Value* CodegenGetValue(LlvmCodeGen* codegen, llvm::BasicBlock* caller,
                               llvm::Value* args[3], llvm::BasicBlock* null_block,
                               llvm::BasicBlock* not_null_block,
                               const char* result_name = "");
  // The same with the caller's own three arguments.
  llvm::Value* CodegenGetValue(LlvmCodeGen* codegen, llvm::BasicBlock* caller,
                               llvm::BasicBlock* null_block, llvm::BasicBlock* not_null_block,
                               const char* result_name = "");

  // An IR function in UDF form, lowered value (context, row), that returns
  // GetValue of this node through the interpreted path.
  Status GetWrapperIrComputeFunction(LlvmCodeGen* codegen, llvm::Function** fn);
  // Declares a function in UDF form returning this node's lowered value and
  // taking ("context": i8*, "row": TupleRow*); 'args' receives the two.
  llvm::Function* CreateIrFunctionPrototype(LlvmCodeGen* codegen, const std::string& name,
                                            llvm::Value* (*args)[2]);

  // A ComputeFn that runs the machine code installed by SetComputeFn.
  static void* EvalCodegendComputeFn(Expr* expr, TupleRow* row);
  // Installs machine code of this node's generated function as its compute
  // function. 'scratch_size' must be 0. A node whose generated function is
  // the wrapper of its own interpreted path must not take it (the wrapper
  // would call itself).
  void SetComputeFn(void* jitted_fn, int scratch_size);
  bool wraps_interpreted_fn() const { return wraps_interpreted_fn_; }

  // --- Queries over lists and trees. ---

  static bool IsCodegenAvailable(const std::vector<Expr*>& exprs);
  static std::string DebugString(const std::vector<Expr*>& exprs);
  // Lays out the values of 'exprs' in one packed buffer: returns its size,
  // fills one offset per expression and the offset where variable-length
  // values begin (-1 when there are none). A type without a fixed byte size
  // (CHAR) cannot be laid out: the result is then -1 with no offsets; the
  // Status form says why.
  static int ComputeResultsLayout(const std::vector<Expr*>& exprs, std::vector<int>* offsets,
                                  int* var_result_begin);
  static Status ComputeResultsLayout(const std::vector<Expr*>& exprs, std::vector<int>* offsets,
                                     int* var_result_begin, int* byte_size);

  // References one function of every built-in family so that they all stay
  // in the program and can be found by symbol. Never called.
  static void InitBuiltinsDummy();

  // --- Tree access. ---

  void AddChild(Expr* expr) { children_.push_back(expr); }
  Expr* GetChild(int i) const { return children_[i]; }
  int GetNumChildren() const { return static_cast<int>(children_.size()); }
  const std::vector<Expr*>& children() const { return children_; }
  const ColumnType& type() const { return type_; }
  bool is_slotref() const { return is_slotref_; }
  int output_scale() const { return output_scale_; }
  llvm::Function* codegen_fn() const { return codegen_fn_; }
  int scratch_buffer_size() const { return scratch_buffer_size_; }
  const TFunction& fn() const { return fn_; }
  ComputeFn compute_fn() const { return compute_fn_; }
  bool opened() const { return opened_; }

  // Whether the generated function of the tree may be shared by threads.
  bool codegend_fn_thread_safe() const;

  // Sets the interpreted compute function (tests and node classes).
  void set_compute_fn(ComputeFn fn) { compute_fn_ = fn; }

  // The node's result buffer, for compute functions outside the built-in
  // families (tests register their own operators).
  ExprValue* result() { return &result_; }

 protected:
  friend class AggFnEvaluator;
  friend class AggregateFunctions;
  friend class CaseExpr;
  friend class ComputeFunctions;
  friend class ConditionalFunctions;
  friend class DecimalFunctions;
  friend class DecimalOperators;
  friend class FunctionCall;
  friend class HiveUdfCall;
  friend class InPredicate;
  friend class LikePredicate;
  friend class MathFunctions;
  friend class NativeUdfExpr;
  friend class SlotRef;
  friend class StringFunctions;
  friend class TimestampFunctions;
  friend class UdfBuiltins;
  friend class UtilityFunctions;

  explicit Expr(const ColumnType& type, bool is_slotref = false);
  explicit Expr(const TExprNode& node, bool is_slotref = false);

  // Prepares each child in order; the first failure is returned.
  Status PrepareChildren(RuntimeState* state, const RowDescriptor& row_desc);

  // The position of tuple 'tuple_id' in rows of 'row_desc', or
  // RowDescriptor::INVALID_IDX when they do not hold it (any id).
  static int TupleIdxInRow(const RowDescriptor& row_desc, int tuple_id);

  // Refuses a node whose number of children is outside [min, max] or whose
  // two children differ in type (a NULL literal aside): the operator bound
  // by symbol reads its operands by one type. 'what' names the node.
  Status CheckOperands(int min_children, int max_children, const char* what) const;

  // OK when the node fits the signature the built-in table gives 'symbol'
  // (any line of it), or the table does not list the symbol.
  Status CheckBuiltinSignature(const std::string& symbol) const;
  // Whether the built-in the node is bound to is the function 'sql_name' of
  // the built-in table (a symbol outside the table is taken at its word).
  // An operator whose code is generated from its name must also be bound to
  // that function, or the two paths would compute different things.
  bool BoundSymbolIsNamed(const std::string& sql_name) const;

  // The Prepare of a literal: refuses children, then evaluates with 'fn'.
  Status PrepareLiteral(ComputeFn fn);

  // The generated function of an operator over its children: calls each
  // child in turn with this function's own arguments (a NULL child ends the
  // call with NULL, the flag set by the child), then runs 'op' in a block of
  // its own on the children's values. 'op' returns the result; it may
  // branch to 'null_block' (which sets the flag and returns NULL) and must
  // leave the builder in the block that computed the result. Null when a
  // child has no generated function or the function does not verify.
  typedef std::function<llvm::Value*(llvm::IRBuilderBase* builder,
                                     const std::vector<llvm::Value*>& args,
                                     llvm::BasicBlock* null_block)>
      CodegenOp;
  llvm::Function* CodegenOperator(LlvmCodeGen* codegen, const char* name, const CodegenOp& op);

  // The generated function of a literal: one block that sets the is-null
  // argument to 'is_null' and returns 'value'.
  llvm::Function* CodegenConstantFn(LlvmCodeGen* codegen, const char* name, llvm::Value* value,
                                    bool is_null);

  // The function context of a node that calls a function, or null. Only
  // per-row contexts answer here: see FreeLocalAllocations.
  virtual orvex_udf::FunctionContext* scalar_fn_context() const { return nullptr; }

  // Set by Prepare; used to log errors.
  RuntimeState* state_ = nullptr;
  // A library-cache use held by a node that loaded a library; released by
  // Close.
  LibCache::LibCacheEntry* cache_entry_ = nullptr;
  // The node's function descriptor (empty when it has none).
  TFunction fn_;
  // Set by the classes that bind their function themselves; the base
  // Prepare then binds no built-in.
  bool binds_own_fn_ = false;
  ComputeFn compute_fn_ = nullptr;
  // Slot references are read by a direct call instead of compute_fn_.
  const bool is_slotref_;
  ColumnType type_;
  std::vector<Expr*> children_;
  ExprValue result_;
  // Fractional digits with which a FLOAT or DOUBLE result is printed; -1
  // prints the default way.
  int output_scale_ = -1;
  llvm::Function* codegen_fn_ = nullptr;
  // Set when codegen_fn_ only calls back into the interpreted path.
  bool wraps_interpreted_fn_ = false;
  int scratch_buffer_size_ = 0;
  // Shared only for its deleter: AnyVal has no virtual destructor, and
  // reset(new IntVal) must delete an IntVal.
  std::shared_ptr<orvex_udf::AnyVal> constant_val_;
  bool opened_ = false;
  bool overflow_logged_ = false;
  void* jitted_compute_fn_ = nullptr;

 private:
  static void FreeTreeLocalAllocations(const Expr* expr);
};

}  // namespace orvex

// GetValue calls the slot reference's compute function directly, so its
// inline definition sits in slot-ref.h, which this header brings in.
#include "exprs/slot-ref.h"

#endif
