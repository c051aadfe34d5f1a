// Copyright (c) the Orvex developers.

#include "exprs/agg-fn-evaluator.h"

#include <array>
#include <cstring>
#include <utility>
#include <sstream>

#include <glog/logging.h>

#include "exprs/anyval-util.h"
#include "exprs/expr.h"
#include "runtime/descriptors.h"
#include "runtime/runtime-state.h"
#include "runtime/string-value.h"
#include "runtime/timestamp-value.h"
#include "runtime/tuple-row.h"
#include "runtime/tuple.h"
#include "udf/udf-internal.h"
#include "udf/udf.h"
#include "util/object-pool.h"

using orvex_udf::AnyVal;
using orvex_udf::BigIntVal;
using orvex_udf::BooleanVal;
using orvex_udf::DecimalVal;
using orvex_udf::DoubleVal;
using orvex_udf::FloatVal;
using orvex_udf::FunctionContext;
using orvex_udf::IntVal;
using orvex_udf::SmallIntVal;
using orvex_udf::StringVal;
using orvex_udf::TimestampVal;
using orvex_udf::TinyIntVal;

namespace orvex {

namespace {

// Runs one aggregate function over tuples by moving values between tuple slots and UDF values and
// calling functions found through the library cache. Create builds the evaluator and its input
// expressions from a thrift tree, Prepare checks types and resolves the functions, Open hands over
// constant arguments, and Close gives the library back. In between, Init starts a slot, Update and
// Merge fold rows into it, and Serialize and Finalize replace its value with a returned one. These
// calls share one function context and one output value, so each works on a single tuple at a
// time.
Status AggError(const std::string& msg) { return Status(StatusCode::INTERNAL_ERROR, msg); }

// The match is exact and case-sensitive, so "sum" gives SUM while "SUM" gives OTHER.
AggFnEvaluator::AggOp AggOpOf(const std::string& name) {
  if (name == "count") return AggFnEvaluator::COUNT;
  if (name == "min") return AggFnEvaluator::MIN;
  if (name == "max") return AggFnEvaluator::MAX;
  if (name == "sum") return AggFnEvaluator::SUM;
  if (name == "ndv") return AggFnEvaluator::NDV;
  return AggFnEvaluator::OTHER;
}

// Whether values of 'type' move between slots and UDF values here. The null
// type only stands in an output slot (it holds nothing); as an input it has
// no argument description.
bool HasConversion(const ColumnType& type, bool is_input) {
  return type.type == TYPE_NULL ? !is_input : AnyValUtil::HasAnyValType(type.type);
}

// Whether serialize and finalize can return a value of 'type'.
bool IsResultType(const ColumnType& type) {
  return type.type != TYPE_TIMESTAMP && type.type != TYPE_NULL && HasConversion(type, false);
}

// The call forms of the entry points: the context, the inputs, then the
// value being aggregated, each value by pointer. One thunk per input count,
// so a row costs one indirect call whatever the count.
template <size_t>
using InputArg = const AnyVal*;

template <size_t... I>
void CallWithInputs(void* fn, FunctionContext* ctx, AnyVal* const* in, AnyVal* out,
                    std::index_sequence<I...>) {
  using Fn = void (*)(FunctionContext*, InputArg<I>..., AnyVal*);
  // The cast checks nothing: the loaded function must really take this many inputs.
  reinterpret_cast<Fn>(fn)(ctx, in[I]..., out);
}

using InputCall = void (*)(void*, FunctionContext*, AnyVal* const*, AnyVal*);

// With N = 0 the array is never indexed, which is why Init can pass a null one.
template <size_t N>
void CallWithNInputs(void* fn, FunctionContext* ctx, AnyVal* const* in, AnyVal* out) {
  CallWithInputs(fn, ctx, in, out, std::make_index_sequence<N>());
}

// Entry i of the table is the thunk for i inputs, so an input count can serve directly as the
// index.
template <size_t... N>
constexpr std::array<InputCall, sizeof...(N)> MakeInputCalls(std::index_sequence<N...>) {
  return {&CallWithNInputs<N>...};
}

// Nine entries cover 0 to 8 inputs. Raising MAX_INPUTS means raising this number as well.
constexpr auto kInputCalls = MakeInputCalls(std::make_index_sequence<9>());
static_assert(kInputCalls.size() == AggFnEvaluator::MAX_INPUTS + 1);

// Serialize and finalize return the UDF value by value, so each result type
// has its own form.
template <typename T>
T CallResultFn(void* fn, FunctionContext* ctx, const AnyVal* v) {
  return reinterpret_cast<T (*)(FunctionContext*, const AnyVal*)>(fn)(ctx, v);
}

}  // namespace

AggFnEvaluator::AggFnEvaluator(const TExprNode& desc, const ColumnType& return_type,
                               const ColumnType& intermediate_type)
  : fn_(desc.fn),
    return_type_(return_type),
    intermediate_type_(intermediate_type),
    agg_op_(AggOpOf(desc.fn.name.function_name)) {}

AggFnEvaluator::~AggFnEvaluator() {
  // The library would otherwise stay mapped for the life of the process.
  DCHECK(cache_entry_ == nullptr) << "Need to call Close()";
}

// The pool owns the evaluator. Callers must go by the status and not by the pointer: when an input
// tree fails to build, *result is already set.
Status AggFnEvaluator::Create(ObjectPool* pool, const TExpr& desc, AggFnEvaluator** result) {
  *result = nullptr;
  if (desc.nodes.empty()) return AggError("Aggregate expression without nodes");
  const TExprNode& node = desc.nodes[0];
  if (node.node_type != TExprNodeType::AGGREGATE_EXPR) {
    return AggError("Aggregate expression whose first node is not an aggregate (node type " +
                    std::to_string(static_cast<int>(node.node_type)) + ")");
  }
  // Optional thrift fields keep default values when absent, so the flags are tested before the
  // function description is read.
  if (!node.__isset.fn || !node.fn.__isset.aggregate_fn) {
    return AggError("Aggregate expression without its aggregate function");
  }
  const std::string& name = node.fn.name.function_name;
  ColumnType return_type;
  Status status = ColumnType::FromThrift(node.type, false, &return_type);
  if (!status.ok()) {
    return AggError("Aggregate " + name + " of an invalid type: " + status.GetErrorMsg());
  }
  ColumnType intermediate_type;
  status = ColumnType::FromThrift(node.fn.aggregate_fn.intermediate_type, false,
                                  &intermediate_type);
  if (!status.ok()) {
    return AggError("Aggregate " + name + " of an invalid intermediate type: " +
                    status.GetErrorMsg());
  }
  // The upper bound keeps the input count within the call table: 8 inputs pass, 9 are refused. The
  // count comes from the plan, hence the test for a negative one.
  if (node.num_children < 0 || node.num_children > MAX_INPUTS) {
    return AggError("Aggregate " + name + " with " + std::to_string(node.num_children) +
                    " inputs; at most " + std::to_string(MAX_INPUTS) + " are supported");
  }
  AggFnEvaluator* eval = pool->Add(new AggFnEvaluator(node, return_type, intermediate_type));
  *result = eval;
  // Nodes are laid out depth first, with the aggregate at index 0. The increment before each tree
  // relies on the previous call leaving node_idx on the last node it used. For the nodes agg, +,
  // a, b, c with two children, the first tree starts at 1 and ends at 3, and the second starts at
  // 4.
  int node_idx = 0;
  for (int i = 0; i < node.num_children; ++i) {
    ++node_idx;
    Expr* expr = nullptr;
    RETURN_IF_ERROR(Expr::CreateTreeFromThrift(pool, desc.nodes, nullptr, &node_idx, &expr));
    eval->input_exprs_.push_back(expr);
  }
  return Status::OK;
}

// Runs once, before Open. A failure part way can leave a library entry held, so Close is needed
// after a failed Prepare too.
Status AggFnEvaluator::Prepare(RuntimeState* state, const RowDescriptor& desc,
                               const SlotDescriptor* output_slot_desc) {
  const std::string& name = fn_.name.function_name;
  if (output_slot_desc == nullptr) return AggError("Aggregate " + name + " without an output slot");
  if (prepared_) return AggError("Aggregate " + name + " prepared twice");
  // Set before the steps that can fail, so a failed Prepare cannot be repeated on the same
  // evaluator.
  prepared_ = true;
  // Serialize and finalize write the value they return through the slot's
  // type, and update and merge read the slot as the aggregate's type: a
  // slot of another type would be read and written as the wrong bytes.
  const ColumnType& slot_type = output_slot_desc->type();
  // A slot of the null type passes here if the aggregate is of the null type too.
  if (slot_type.type != return_type_.type || !HasConversion(slot_type, false)) {
    return AggError("Aggregate " + name + " of type " + return_type_.DebugString() +
                    " cannot use an output slot of type " + slot_type.DebugString());
  }
  output_slot_desc_ = output_slot_desc;

  RETURN_IF_ERROR(Expr::Prepare(input_exprs_, state, desc, false));

  ObjectPool* obj_pool = state->obj_pool();
  // input_vals_[i] belongs to input_exprs_[i]. The values are allocated once here and overwritten
  // for each row.
  for (const Expr* input : input_exprs_) {
    if (!HasConversion(input->type(), true)) {
      return AggError("Aggregate " + name + " cannot take an input of type " +
                      input->type().DebugString());
    }
    input_vals_.push_back(CreateAnyVal(obj_pool, input->type()));
  }
  // Carries the slot's value into the functions and their result back out.
  output_val_ = CreateAnyVal(obj_pool, slot_type);

  const TAggregateFunction& aggregate_fn = fn_.aggregate_fn;
  if (aggregate_fn.init_fn_symbol.empty() || aggregate_fn.update_fn_symbol.empty() ||
      aggregate_fn.merge_fn_symbol.empty()) {
    // Only built-ins that are declared but not built come without them.
    if (!is_builtin()) {
      return AggError("User aggregate " + name + " without an init, update or merge function");
    }
    return AggError("Function " + name + " is not implemented.");
  }
  // An empty location means the running program; a user aggregate must name
  // its library, so that it cannot reach into the daemon's own symbols.
  const std::string& location = fn_.hdfs_location;
  if (!is_builtin() && location.empty()) {
    return AggError("User aggregate " + name + " has no library location");
  }
  // The location goes to the cache as it stands, so a built-in's symbols would be looked up in the
  // named library.
  if (is_builtin() && !location.empty()) {
    return AggError("Built-in aggregate " + name + " names a library: " + location);
  }
  LibCache* cache = LibCache::instance();
  if (cache == nullptr) return AggError("The library cache is not initialised");
  // All the lookups share cache_entry_, and Close drops the use count once for the lot.
  RETURN_IF_ERROR(cache->GetSoFunctionPtr(location, aggregate_fn.init_fn_symbol, &init_fn_,
                                          &cache_entry_));
  RETURN_IF_ERROR(cache->GetSoFunctionPtr(location, aggregate_fn.update_fn_symbol, &update_fn_,
                                          &cache_entry_));
  RETURN_IF_ERROR(cache->GetSoFunctionPtr(location, aggregate_fn.merge_fn_symbol, &merge_fn_,
                                          &cache_entry_));
  // Serialize and finalize functions are optional. Without one, its pointer stays null and the
  // matching call leaves the tuple as it is.
  if (!aggregate_fn.serialize_fn_symbol.empty()) {
    RETURN_IF_ERROR(cache->GetSoFunctionPtr(location, aggregate_fn.serialize_fn_symbol,
                                            &serialize_fn_, &cache_entry_));
  }
  if (!aggregate_fn.finalize_fn_symbol.empty()) {
    RETURN_IF_ERROR(cache->GetSoFunctionPtr(location, aggregate_fn.finalize_fn_symbol,
                                            &finalize_fn_, &cache_entry_));
  }
  // The result type matters only if one of these functions exists. A timestamp aggregate with
  // neither is accepted, since update and merge write through output_val_ and return nothing.
  if ((serialize_fn_ != nullptr || finalize_fn_ != nullptr) && !IsResultType(return_type_)) {
    return AggError("Aggregate " + name + " cannot return a value of type " +
                    return_type_.DebugString());
  }

  if (state->udf_pool() == nullptr) {
    return AggError("Aggregate " + name + " prepared before the fragment's memory trackers");
  }
  std::vector<FunctionContext::TypeDesc> arg_types;
  for (const Expr* input : input_exprs_) {
    FunctionContext::TypeDesc arg_type;
    // Zeroed first so that fields the conversion does not set for a type hold zero and not stack
    // leftovers.
    memset(&arg_type, 0, sizeof(arg_type));
    AnyValUtil::ColumnTypeToTypeDesc(input->type(), &arg_type);
    arg_types.push_back(arg_type);
  }
  // Created last, so ctx_ is still null after a failed Prepare; Open and Close test for that.
  ctx_.reset(FunctionContextImpl::CreateContext(state, state->udf_pool(), arg_types, false));
  return Status::OK;
}

Status AggFnEvaluator::Open(RuntimeState* state) {
  RETURN_IF_ERROR(Expr::Open(input_exprs_, state));
  // Holds one entry per input, in input order, so positions match the function's arguments. The
  // expressions are opened before they are asked for constants.
  std::vector<AnyVal*> constant_args;
  for (Expr* input : input_exprs_) constant_args.push_back(input->GetConstVal());
  if (ctx_ != nullptr) ctx_->impl()->SetConstantArgs(constant_args);
  return Status::OK;
}

void AggFnEvaluator::Close(RuntimeState* state) {
  Expr::Close(input_exprs_, state);
  if (ctx_ != nullptr && !ctx_->impl()->closed()) {
    // Read before the context is closed, so that only an error raised by closing is logged here;
    // an earlier one is not reported again.
    bool had_error = ctx_->has_error();
    ctx_->impl()->Close();
    if (!had_error && ctx_->has_error()) {
      state->LogError(std::string("UDA ERROR: ") + ctx_->error_msg());
    }
  }
  // Released after the context is closed. The function pointers keep their old values, so no
  // aggregate call may follow. Clearing the entry stops a second Close from lowering the count
  // twice and satisfies the destructor's check.
  if (cache_entry_ != nullptr) {
    LibCache::instance()->DecrementUseCount(cache_entry_);
    cache_entry_ = nullptr;
  }
}

// The slot is not read first, so a new tuple needs no valid value in it before this call.
void AggFnEvaluator::Init(Tuple* dst) {
  DCHECK(init_fn_ != nullptr);
  CallWithNInputs<0>(init_fn_, ctx_.get(), nullptr, output_val_);
  SetOutputSlot(output_val_, dst);
}

void AggFnEvaluator::Update(TupleRow* row, Tuple* dst) { UpdateOrMerge(row, dst, update_fn_); }

// Evaluates the same input expressions as Update, so they must yield what the merge function
// takes.
void AggFnEvaluator::Merge(TupleRow* row, Tuple* dst) { UpdateOrMerge(row, dst, merge_fn_); }

// A null slot is passed on as a null pointer, so whatever bytes it still holds are not read.
void AggFnEvaluator::LoadOutputSlot(Tuple* tuple) {
  const SlotDescriptor& slot = *output_slot_desc_;
  const void* value =
      tuple->IsNull(slot.null_indicator_offset()) ? nullptr : tuple->GetSlot(slot.tuple_offset());
  AnyValUtil::SetAnyVal(value, slot.type(), output_val_);
}

// The function changes output_val_ in place between a load and a store. With a sum that adds its
// input, a slot holding 10 and an input of 5, output_val_ is loaded with 10, becomes 15 in the
// call, and 15 is written back.
void AggFnEvaluator::UpdateOrMerge(TupleRow* row, Tuple* dst, void* fn) {
  if (fn == nullptr) return;
  LoadOutputSlot(dst);
  const int num_inputs = static_cast<int>(input_exprs_.size());
  for (int i = 0; i < num_inputs; ++i) {
    Expr* input = input_exprs_[i];
    AnyValUtil::SetAnyVal(input->GetValue(row), input->type(), input_vals_[i]);
  }
  // Create refuses more inputs than there are call forms.
  DCHECK_LT(num_inputs, static_cast<int>(kInputCalls.size()));
  // Two inputs pick entry 2, which calls fn(ctx, in[0], in[1], out).
  kInputCalls[num_inputs](fn, ctx_.get(), input_vals_.data(), output_val_);
  SetOutputSlot(output_val_, dst);
}

void AggFnEvaluator::Serialize(Tuple* tuple) { SerializeOrFinalize(tuple, serialize_fn_); }

void AggFnEvaluator::Finalize(Tuple* tuple) { SerializeOrFinalize(tuple, finalize_fn_); }

// The result overwrites the slot the argument came from, so a second call on the same tuple would
// take the first one's result as its input.
void AggFnEvaluator::SerializeOrFinalize(Tuple* tuple, void* fn) {
  DCHECK_EQ(output_slot_desc_->type().type, return_type_.type);
  if (fn == nullptr) return;
  LoadOutputSlot(tuple);
  // Turns the runtime type into a compile-time one, because the call must be made with the exact
  // struct the function returns. An aggregate of type BIGINT is called as returning BigIntVal.
  const bool known = AnyValUtil::VisitAnyValType(return_type_.type, [&](auto type_tag) {
    using T = typename decltype(type_tag)::type;
    T v = CallResultFn<T>(fn, ctx_.get(), output_val_);
    SetOutputSlot(&v, tuple);
  });
  // Prepare refuses the other result types.
  DCHECK(known) << return_type_;
}

// src must be the UDF struct that matches the slot's type, as the casts below are unchecked.
// Prepare arranges this by creating output_val_ from the slot's type and requiring the return type
// to be the same.
void AggFnEvaluator::SetOutputSlot(const AnyVal* src, Tuple* dst) {
  const SlotDescriptor& slot = *output_slot_desc_;
  if (src->is_null) {
    dst->SetNull(slot.null_indicator_offset());
    return;
  }
  // The slot may have been null until now, as when a maximum meets its first value, and would
  // still read as null if the indicator stayed set.
  dst->SetNotNull(slot.null_indicator_offset());
  void* out = dst->GetSlot(slot.tuple_offset());
  switch (slot.type().type) {
    case TYPE_NULL:
      return;
    case TYPE_BOOLEAN:
      StoreSlot<bool>(out, static_cast<const BooleanVal*>(src)->val);
      return;
    case TYPE_TINYINT:
      StoreSlot<int8_t>(out, static_cast<const TinyIntVal*>(src)->val);
      return;
    case TYPE_SMALLINT:
      StoreSlot<int16_t>(out, static_cast<const SmallIntVal*>(src)->val);
      return;
    case TYPE_INT:
      StoreSlot<int32_t>(out, static_cast<const IntVal*>(src)->val);
      return;
    case TYPE_BIGINT:
      StoreSlot<int64_t>(out, static_cast<const BigIntVal*>(src)->val);
      return;
    case TYPE_FLOAT:
      StoreSlot<float>(out, static_cast<const FloatVal*>(src)->val);
      return;
    case TYPE_DOUBLE:
      StoreSlot<double>(out, static_cast<const DoubleVal*>(src)->val);
      return;
    case TYPE_TIMESTAMP:
      StoreSlot(out, TimestampValue::FromTimestampVal(*static_cast<const TimestampVal*>(src)));
      return;
    case TYPE_STRING:
      StoreSlot(out, StringValue::FromStringVal(*static_cast<const StringVal*>(src)));
      return;
    case TYPE_DECIMAL: {
      const DecimalVal* d = static_cast<const DecimalVal*>(src);
      // The slot's width decides which member is stored, so that neighbouring slots are not
      // overwritten: an 8-byte decimal writes val8 only. Other widths fall through to the log
      // message below.
      switch (slot.type().GetByteSize()) {
        case 4:
          StoreSlot<int32_t>(out, d->val4);
          return;
        case 8:
          StoreSlot<int64_t>(out, d->val8);
          return;
        case 16:
          StoreSlot<__int128>(out, d->val16);
          return;
        default:
          break;
      }
      break;
    }
    default:
      break;
  }
  // DFATAL aborts in debug builds and logs an error in release builds, where the function then
  // returns.
  LOG(DFATAL) << "No UDF value for type " << slot.type();
}

std::string AggFnEvaluator::DebugString() const {
  std::stringstream out;
  out << "AggFnEvaluator(op=" << static_cast<int>(agg_op_);
  for (const Expr* input : input_exprs_) out << " " << input->DebugString() << ")";
  out << ")";
  return out.str();
}

// The separator goes before each element except the first, so an empty list prints as [].
std::string AggFnEvaluator::DebugString(const std::vector<AggFnEvaluator*>& exprs) {
  std::stringstream out;
  out << "[";
  for (size_t i = 0; i < exprs.size(); ++i) {
    out << (i > 0 ? " " : "") << exprs[i]->DebugString();
  }
  out << "]";
  return out.str();
}

}  // namespace orvex
