// Copyright (c) the Orvex developers.

#include "exprs/in-predicate.h"

#include <algorithm>
#include <sstream>

#include <llvm/IR/Constants.h>
#include <llvm/IR/GlobalVariable.h>
#include <llvm/IR/IRBuilder.h>

#include "codegen/llvm-codegen.h"
#include "runtime/raw-value.h"

namespace orvex {

// Tests a value for membership in a list under SQL's three-valued logic: a match decides the
// result, a miss is NULL if the list holds a NULL, and NOT IN swaps true and false. Prepare checks
// the types, reads lists made of literals once into shared vectors and picks the evaluation
// function by type and list length. Codegen builds the same logic as LLVM IR from those vectors,
// or from code for each child when the list is not all literals. Prepare must therefore run before
// either way of evaluating.
InPredicate::InPredicate(const TExprNode& node)
  : Predicate(node), is_not_in_(node.in_predicate.is_not_in) {}

Status InPredicate::Prepare(RuntimeState* state, const RowDescriptor& row_desc) {
  if (children_.size() < 2) {
    return Status(StatusCode::INTERNAL_ERROR, "IN predicate with fewer than 2 children");
  }
  // Every value is compared under the tested value's type.
  const ColumnType& type = children_[0]->type();
  // The null type passes on either side, so 5 IN (1, NULL) is accepted, while an INT tested
  // against a BIGINT value is an error. The typed loops below cast list values to the tested type
  // without checking again.
  for (size_t i = 1; i < children_.size(); ++i) {
    const ColumnType& t = children_[i]->type();
    if (t != type && t.type != TYPE_NULL && type.type != TYPE_NULL) {
      return Status(StatusCode::INTERNAL_ERROR,
                    "IN predicate over " + type.DebugString() + " with a value of type " +
                        t.DebugString());
    }
  }
  RETURN_IF_ERROR(PrepareChildren(state, row_desc));
  // The general function is the fallback: it stays in place when some list value is not a literal
  // and for types the last switch does not name.
  compute_fn_ = ComputeFn;
  // A leaf that is constant is a literal: evaluating it has no effect, so
  // its value can be read once. The typed loop compares as RawValue::Eq
  // does for these types (a NaN equals nothing).
  for (size_t i = 1; i < children_.size(); ++i) {
    Expr* child = children_[i];
    if (child->GetNumChildren() != 0 || !child->IsConstant()) {
      // A partly filled list must not survive, because Codegen takes a non-empty literal_values_
      // to mean that the whole list is literal. For (1, 2, y) the values 1 and 2 are collected,
      // then dropped on reaching y.
      literal_values_.clear();
      return Status::OK;
    }
    // Constants need no row, hence the null argument. The pointer is kept, not the value; for an
    // IntLiteral it leads into that child's own result_.
    literal_values_.push_back(child->GetValue(nullptr));
  }
  sorted_values_.clear();
  list_has_null_ = false;
  for (void* v : literal_values_) {
    if (v == nullptr) {
      list_has_null_ = true;
      continue;
    }
    // Each value is read at its own width and widened to 64 bits, so one search serves all the
    // integer types. Other types add nothing here and are compared through literal_values_
    // instead.
    switch (type.type) {
      case TYPE_BOOLEAN: sorted_values_.push_back(*static_cast<bool*>(v)); break;
      case TYPE_TINYINT: sorted_values_.push_back(*static_cast<int8_t*>(v)); break;
      case TYPE_SMALLINT: sorted_values_.push_back(*static_cast<int16_t*>(v)); break;
      case TYPE_INT: sorted_values_.push_back(*static_cast<int32_t*>(v)); break;
      case TYPE_BIGINT: sorted_values_.push_back(*static_cast<int64_t*>(v)); break;
      default: break;
    }
  }
  // Sorting has to come first, since std::unique drops only neighbouring duplicates: (3, 1, 3)
  // becomes 1, 3, 3 and then 1, 3. The binary search needs the order and an LLVM switch needs
  // distinct cases.
  std::sort(sorted_values_.begin(), sorted_values_.end());
  sorted_values_.erase(std::unique(sorted_values_.begin(), sorted_values_.end()),
                       sorted_values_.end());
  // Past a few values a binary search beats the walk.
  const bool sorted = literal_values_.size() > 8;
  // The choice counts the list as written, NULLs and duplicates included: nine copies of 5 select
  // SortedListFn even though sorted_values_ then holds one entry.
  switch (type.type) {
    case TYPE_BOOLEAN: compute_fn_ = LiteralListFn<bool>; break;
    case TYPE_TINYINT: compute_fn_ = sorted ? SortedListFn<int8_t> : LiteralListFn<int8_t>; break;
    case TYPE_SMALLINT:
      compute_fn_ = sorted ? SortedListFn<int16_t> : LiteralListFn<int16_t>;
      break;
    case TYPE_INT: compute_fn_ = sorted ? SortedListFn<int32_t> : LiteralListFn<int32_t>; break;
    case TYPE_BIGINT: compute_fn_ = sorted ? SortedListFn<int64_t> : LiteralListFn<int64_t>; break;
    case TYPE_FLOAT: compute_fn_ = LiteralListFn<float>; break;
    case TYPE_DOUBLE: compute_fn_ = LiteralListFn<double>; break;
    default: break;
  }
  return Status::OK;
}

template <typename T>
void* InPredicate::LiteralListFn(Expr* e, TupleRow* row) {
  InPredicate* p = static_cast<InPredicate*>(e);
  void* cmp_val = p->children_[0]->GetValue(row);
  // A NULL tested value makes the result NULL whatever the list holds, for IN and NOT IN alike.
  if (cmp_val == nullptr) return nullptr;
  T v = *reinterpret_cast<T*>(cmp_val);
  bool found_null = false;
  // The walk goes on past a NULL, because a later match still decides: 5 IN (NULL, 5) is true, 5
  // NOT IN (NULL, 5) is false, and 5 IN (NULL, 6) is NULL.
  for (void* in_val : p->literal_values_) {
    if (in_val == nullptr) {
      found_null = true;
    } else if (*reinterpret_cast<T*>(in_val) == v) {
      p->result_.bool_val = !p->is_not_in_;
      return &p->result_.bool_val;
    }
  }
  if (found_null) return nullptr;
  p->result_.bool_val = p->is_not_in_;
  return &p->result_.bool_val;
}

template <typename T>
void* InPredicate::SortedListFn(Expr* e, TupleRow* row) {
  InPredicate* p = static_cast<InPredicate*>(e);
  void* cmp_val = p->children_[0]->GetValue(row);
  if (cmp_val == nullptr) return nullptr;
  // Widening keeps the sign and value, so the result is comparable with list entries that Prepare
  // widened the same way.
  const int64_t v = *reinterpret_cast<T*>(cmp_val);
  if (SortedContains(p->sorted_values_.data(), static_cast<int>(p->sorted_values_.size()), v)) {
    p->result_.bool_val = !p->is_not_in_;
    return &p->result_.bool_val;
  }
  // The NULL was left out of sorted_values_, so the flag has to be consulted after a miss, and
  // only then.
  if (p->list_has_null_) return nullptr;
  p->result_.bool_val = p->is_not_in_;
  return &p->result_.bool_val;
}

// Evaluates the list values for each row, in order, and stops at the first match, so values after
// it are not evaluated for that row.
void* InPredicate::ComputeFn(Expr* e, TupleRow* row) {
  InPredicate* p = static_cast<InPredicate*>(e);
  void* cmp_val = p->children_[0]->GetValue(row);
  if (cmp_val == nullptr) return nullptr;
  const ColumnType& type = p->children_[0]->type();
  bool found_null = false;
  for (size_t i = 1; i < p->children_.size(); ++i) {
    void* in_val = p->children_[i]->GetValue(row);
    if (in_val == nullptr) {
      found_null = true;
      continue;
    }
    // Both sides are non-NULL here, which is why a list value of the null type, let through by
    // Prepare, does not get compared under the wrong type.
    if (RawValue::Eq(cmp_val, in_val, type)) {
      p->result_.bool_val = !p->is_not_in_;
      return &p->result_.bool_val;
    }
  }
  if (found_null) return nullptr;
  p->result_.bool_val = p->is_not_in_;
  return &p->result_.bool_val;
}

namespace {

// Must name the same types as the switch in Prepare that fills sorted_values_. A type accepted
// here but not there would reach the generated search with an empty list and match nothing.
bool IsIntegerType(PrimitiveType type) {
  return type == TYPE_BOOLEAN || type == TYPE_TINYINT || type == TYPE_SMALLINT ||
         type == TYPE_INT || type == TYPE_BIGINT;
}

}  // namespace

// Builds the function from sorted_values_ and list_has_null_, so only child 0 needs code of its
// own. Control goes from the tested value to a switch or a search, then to found, not_found or
// null.
llvm::Function* InPredicate::CodegenLiteralList(LlvmCodeGen* codegen) {
  if (children_[0]->Codegen(codegen) == nullptr) return nullptr;
  llvm::LLVMContext& ctx = codegen->context();
  const ColumnType& type = children_[0]->type();
  llvm::Function* fn = CreateComputeFnPrototype(codegen, "InPredicate");
  llvm::BasicBlock* entry = llvm::BasicBlock::Create(ctx, "entry", fn);
  llvm::BasicBlock* in_case = llvm::BasicBlock::Create(ctx, "in_case", fn);
  llvm::BasicBlock* found = llvm::BasicBlock::Create(ctx, "found", fn);
  llvm::BasicBlock* not_found = llvm::BasicBlock::Create(ctx, "not_found", fn);
  llvm::BasicBlock* null_block = llvm::BasicBlock::Create(ctx, "null", fn);
  llvm::IRBuilder<> builder(ctx);
  llvm::Value* cmp_value =
      children_[0]->CodegenGetValue(codegen, entry, null_block, in_case, "cmp_value");
  builder.SetInsertPoint(in_case);
  const int n = static_cast<int>(sorted_values_.size());
  // The limit is on distinct non-NULL values: 64 still make a switch, 65 a search. A list of NULLs
  // alone gives a switch without cases, which falls to not_found and from there to null.
  if (n <= kMaxSwitchCases) {
    // The optimiser lowers the switch to a range test, a bit test, a jump
    // table or a tree of comparisons, whichever the values allow.
    llvm::SwitchInst* sw = builder.CreateSwitch(cmp_value, not_found, n);
    for (int64_t v : sorted_values_) {
      // The constant takes the tested value's IR type, so a TINYINT -1 held as a 64-bit -1 becomes
      // the 8-bit -1 that the row's value is compared with.
      llvm::Constant* c = llvm::ConstantInt::get(cmp_value->getType(), static_cast<uint64_t>(v),
                                                 true);
      sw->addCase(llvm::cast<llvm::ConstantInt>(c), found);
    }
  } else {
    // The cast to unsigned only suits the LLVM interface; the bits are unchanged and the search
    // reads them as signed again, so the ascending order holds.
    llvm::Constant* values = llvm::ConstantDataArray::get(
        ctx, llvm::ArrayRef<uint64_t>(reinterpret_cast<const uint64_t*>(sorted_values_.data()),
                                      sorted_values_.size()));
    llvm::GlobalVariable* global =
        new llvm::GlobalVariable(*codegen->module(), values->getType(), true,
                                 llvm::GlobalValue::PrivateLinkage, values, "in_values");
    llvm::Function* search = codegen->GetFunction(IRFunction::IR_SORTED_SEARCH);
    // The value must be widened as Prepare widened the list. A one-bit true has to become 1, where
    // sign extension would make it -1; a TINYINT -5 has to stay -5.
    llvm::Value* wide = type.type == TYPE_BOOLEAN
                            ? builder.CreateZExt(cmp_value, builder.getInt64Ty())
                            : builder.CreateSExt(cmp_value, builder.getInt64Ty());
    llvm::Value* first = builder.CreateBitCast(
        global, search->getFunctionType()->getParamType(0));
    llvm::Value* hit = builder.CreateCall(search, {first, builder.getInt32(n), wide});
    // The compiled search may return its bool as a wider integer, whereas the conditional branch
    // needs a single bit.
    if (hit->getType() != codegen->boolean_type()) {
      hit = builder.CreateICmpNE(hit, llvm::ConstantInt::get(hit->getType(), 0));
    }
    builder.CreateCondBr(hit, found, not_found);
  }
  llvm::Value* is_null_arg = codegen->GetArgument(fn, 2);
  builder.SetInsertPoint(found);
  builder.CreateStore(codegen->false_value(), is_null_arg);
  builder.CreateRet(is_not_in_ ? codegen->false_value() : codegen->true_value());
  builder.SetInsertPoint(not_found);
  // A miss with a NULL in the list shares the block used for a NULL tested value. The test is made
  // while generating, so the emitted code carries no check for it.
  if (list_has_null_) {
    builder.CreateBr(null_block);
  } else {
    builder.CreateStore(codegen->false_value(), is_null_arg);
    builder.CreateRet(is_not_in_ ? codegen->true_value() : codegen->false_value());
  }
  builder.SetInsertPoint(null_block);
  builder.CreateStore(codegen->true_value(), is_null_arg);
  builder.CreateRet(GetNullReturnValue(codegen));
  codegen_fn_ = codegen->FinalizeFunction(fn);
  return codegen_fn_;
}

llvm::Function* InPredicate::Codegen(LlvmCodeGen* codegen) {
  CHECK_GE(GetNumChildren(), 1);
  // A list of integer literals needs no code per value.
  if (!literal_values_.empty() && IsIntegerType(children_[0]->type().type)) {
    return CodegenLiteralList(codegen);
  }
  // In the general form every child is evaluated by generated code, so one child without it means
  // the whole predicate has none.
  for (Expr* child : children_) {
    if (child->Codegen(codegen) == nullptr) return nullptr;
  }
  llvm::LLVMContext& ctx = codegen->context();
  const ColumnType& type = children_[0]->type();
  llvm::Function* fn = CreateComputeFnPrototype(codegen, "InPredicate");
  llvm::BasicBlock* entry = llvm::BasicBlock::Create(ctx, "entry", fn);
  llvm::IRBuilder<> builder(entry);
  llvm::Value* found_null_ptr = codegen->CreateEntryBlockAlloca(
      fn, LlvmCodeGen::NamedVariable("found_null", codegen->boolean_type()));
  // The flag starts false in the entry block, ahead of the branch that ends that block once the
  // tested value is fetched. Each list value that turns out NULL sets it.
  builder.CreateStore(codegen->false_value(), found_null_ptr);

  llvm::BasicBlock* in_case = llvm::BasicBlock::Create(ctx, "in_case", fn);
  llvm::BasicBlock* null_found;
  llvm::BasicBlock* null_not_found;
  codegen->CreateIfElseBlocks(fn, "null_found", "null_not_found", &null_found, &null_not_found);
  llvm::Value* cmp_value =
      children_[0]->CodegenGetValue(codegen, entry, null_found, in_case, "cmp_value");

  llvm::BasicBlock* current = in_case;
  // Emits one group of blocks per list value, chained through current: a NULL sets the flag and
  // moves on, a difference moves on, and equality returns at once.
  for (int j = 1; j < GetNumChildren(); ++j) {
    llvm::BasicBlock* compare = llvm::BasicBlock::Create(ctx, "compare", fn, null_found);
    llvm::BasicBlock* is_equal = llvm::BasicBlock::Create(ctx, "is_equal", fn, null_found);
    llvm::BasicBlock* null_block = llvm::BasicBlock::Create(ctx, "null_block", fn, null_found);
    llvm::BasicBlock* next = llvm::BasicBlock::Create(ctx, "continue", fn, null_found);
    llvm::Value* in_val =
        children_[j]->CodegenGetValue(codegen, current, null_block, compare, "in_val");

    builder.SetInsertPoint(compare);
    // A value of the null type is always NULL, so it never reaches here;
    // its IR type is not the tested value's.
    llvm::Value* equal = (children_[j]->type().type == TYPE_NULL || type.type == TYPE_NULL)
                             ? codegen->false_value()
                             : codegen->CodegenEquals(&builder, cmp_value, in_val, type);
    builder.CreateCondBr(equal, is_equal, next);

    // Returning here without reading found_null keeps a match stronger than an earlier NULL, as in
    // ComputeFn.
    builder.SetInsertPoint(is_equal);
    builder.CreateStore(codegen->false_value(), codegen->GetArgument(fn, 2));
    builder.CreateRet(is_not_in_ ? codegen->false_value() : codegen->true_value());

    builder.SetInsertPoint(null_block);
    builder.CreateStore(codegen->true_value(), found_null_ptr);
    builder.CreateBr(next);
    current = next;
  }
  builder.SetInsertPoint(current);
  // Reached after the last value failed to match, the flag now separates a NULL result from a
  // plain miss.
  llvm::Value* found_null = builder.CreateLoad(codegen->boolean_type(), found_null_ptr);
  builder.CreateCondBr(found_null, null_found, null_not_found);

  builder.SetInsertPoint(null_found);
  builder.CreateStore(codegen->true_value(), codegen->GetArgument(fn, 2));
  builder.CreateRet(GetNullReturnValue(codegen));

  builder.SetInsertPoint(null_not_found);
  builder.CreateStore(codegen->false_value(), codegen->GetArgument(fn, 2));
  builder.CreateRet(is_not_in_ ? codegen->true_value() : codegen->false_value());

  codegen_fn_ = codegen->FinalizeFunction(fn);
  return codegen_fn_;
}

std::string InPredicate::DebugString() const {
  std::stringstream out;
  // Debug text is asked for malformed nodes too, which may lack the value.
  out << "InPredicate(" << (children_.empty() ? "" : children_[0]->DebugString()) << " "
      << (is_not_in_ ? 1 : 0) << ",[";
  // Prints the list separated by spaces after the NOT flag, so x NOT IN (a, b) reads InPredicate(x
  // 1,[a b]), with each child's own text in place of its name.
  for (size_t i = 1; i < children_.size(); ++i) {
    if (i > 1) out << " ";
    out << children_[i]->DebugString();
  }
  out << "])";
  return out.str();
}

}  // namespace orvex
