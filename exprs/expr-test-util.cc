// Copyright (c) the Orvex developers.

#include "exprs/expr-test-util.h"

#include <dlfcn.h>

#include <mutex>

#include <glog/logging.h>

#include "exprs/case-expr.h"
#include "exprs/compound-predicate.h"
#include "runtime/descriptors-test-util.h"
#include "runtime/lib-cache-test-util.h"
#include "runtime/lib-cache.h"
#include "runtime/raw-value.h"
#include "runtime/timestamp-parse-util.h"
#include "runtime/tuple-row.h"
#include "runtime/tuple.h"
#include "util/cpu-info.h"
#include "util/disk-info.h"
#include "util/mem-info.h"
#include "util/test-util.h"

namespace orvex {
namespace expr_test {

namespace {

// Writes the tree in pre-order, each node followed by its whole subtrees. An add of a slot and a
// literal becomes add (2 children), slot (0), literal (0). The count is what lets a reader rebuild
// the shape, so it is taken from the children vector, whatever the node held before. It has to be
// set before the recursion, after which back() is another node.
void Append(const N& n, TExpr* out) {
  out->nodes.push_back(n.node);
  out->nodes.back().num_children = static_cast<int>(n.children.size());
  for (const N& child : n.children) Append(child, out);
}

N Leaf(TExprNodeType::type node_type, PrimitiveType type) {
  N n;
  n.node.node_type = node_type;
  n.node.type = ThriftType(type);
  n.node.num_children = 0;
  return n;
}

// The operands of a binary operator of T; false when one is NULL.
template <typename T>
bool Operands(Expr* e, TupleRow* row, T* a, T* b) {
  // Evaluates the left child first and skips the right one when the left is NULL. On false, one or
  // both outputs are left unset, so callers must not read them. T has to be the children's actual
  // value type; nothing checks it.
  void* x = e->GetChild(0)->GetValue(row);
  if (x == nullptr) return false;
  *a = *reinterpret_cast<T*>(x);
  void* y = e->GetChild(1)->GetValue(row);
  if (y == nullptr) return false;
  *b = *reinterpret_cast<T*>(y);
  return true;
}

// Two's-complement wrapping without undefined behaviour.
template <typename T, typename Op>
T Wrap(T a, T b, Op op) {
  // Arithmetic on the unsigned type is modular, and the cast back reads the same bits as signed:
  // 2147483647 + 1 becomes 0x80000000, which is -2147483648.
  typedef typename std::make_unsigned<T>::type U;
  return static_cast<T>(op(static_cast<U>(a), static_cast<U>(b)));
}

// Shared body of the NULL-propagating operators. T is named by the caller and Fn deduced; the type
// fn returns is the type handed to Set, so it has to be the node's result type.
template <typename T, typename Fn>
void* Binary(Expr* e, TupleRow* row, Fn fn) {
  T a, b;
  if (!Operands(e, row, &a, &b)) return nullptr;
  return e->result()->Set(fn(a, b));
}

// Differs from Binary in that T is only the operand type and the stored result is a bool.
template <typename T, typename Fn>
void* Compare(Expr* e, TupleRow* row, Fn fn) {
  T a, b;
  if (!Operands(e, row, &a, &b)) return nullptr;
  return e->result()->Set(static_cast<bool>(fn(a, b)));
}

}  // namespace

// Turns the nested form the builders below produce into the flat node list that CreateExprTree
// takes.
TExpr Flatten(const N& root) {
  TExpr texpr;
  Append(root, &texpr);
  return texpr;
}

TColumnType ThriftType(PrimitiveType type) { return ColumnType(type).ToThrift(); }

N Bool(bool v) {
  N n = Leaf(TExprNodeType::BOOL_LITERAL, TYPE_BOOLEAN);
  n.node.__set_bool_literal(TBoolLiteral());
  n.node.bool_literal.value = v;
  return n;
}

// The value is not checked against the type, so a test can build a literal that does not fit it.
N Int(int64_t v, PrimitiveType type) {
  N n = Leaf(TExprNodeType::INT_LITERAL, type);
  n.node.__set_int_literal(TIntLiteral());
  n.node.int_literal.value = v;
  return n;
}

N Double(double v, PrimitiveType type) {
  N n = Leaf(TExprNodeType::FLOAT_LITERAL, type);
  n.node.__set_float_literal(TFloatLiteral());
  n.node.float_literal.value = v;
  return n;
}

N Str(const std::string& v) {
  N n = Leaf(TExprNodeType::STRING_LITERAL, TYPE_STRING);
  n.node.__set_string_literal(TStringLiteral());
  n.node.string_literal.value = v;
  return n;
}

// Starts as an INT literal and then replaces node type and column type; int_literal remains set
// next to decimal_literal. The bytes are passed on unchanged, so the caller supplies them in the
// encoding the literal node expects.
N Decimal(int precision, int scale, const std::string& bytes) {
  N n = Int(0);
  n.node.node_type = TExprNodeType::DECIMAL_LITERAL;
  n.node.type.type = TPrimitiveType::DECIMAL;
  n.node.type.__set_precision(precision);
  n.node.type.__set_scale(scale);
  n.node.__set_decimal_literal(TDecimalLiteral());
  n.node.decimal_literal.value = bytes;
  return n;
}

N Null(PrimitiveType type) { return Leaf(TExprNodeType::NULL_LITERAL, type); }

// The id has to belong to the descriptor table the tree is prepared with, and the type has to
// agree with that slot; ExprFixture::SlotId gives the ids for the fixture's tuples.
N Slot(int slot_id, PrimitiveType type) {
  N n = Leaf(TExprNodeType::SLOT_REF, type);
  n.node.__set_slot_ref(TSlotRef());
  n.node.slot_ref.slot_id = slot_id;
  return n;
}

// Base of every node that carries a function. The signature is derived from the finished children,
// so they must already have their types when they are passed in.
N Call(TExprNodeType::type node_type, PrimitiveType type, const std::string& name,
       const std::string& symbol, std::vector<N> children) {
  N n = Leaf(node_type, type);
  TFunction fn;
  fn.name.function_name = name;
  fn.binary_type = TFunctionBinaryType::BUILTIN;
  fn.ret_type = n.node.type;
  for (const N& child : children) fn.arg_types.push_back(child.node.type);
  fn.__set_scalar_fn(TScalarFunction());
  fn.scalar_fn.symbol = symbol;
  n.node.__set_fn(fn);
  // Moved last, because the loop above still reads the children's types.
  n.children = std::move(children);
  return n;
}

// Takes the function itself and looks up its symbol name, so a misspelt operator fails to compile
// instead of failing in the symbol lookup.
N Call(TExprNodeType::type node_type, PrimitiveType type, const std::string& name, ComputeFn fn,
       std::vector<N> children) {
  return Call(node_type, type, name, SymbolOf(fn), std::move(children));
}

// AND, OR and NOT bind the functions of CompoundPredicate itself, unlike the arithmetic and
// comparisons, which are stand-alone operators defined in TestOps.
N And(N a, N b) {
  return Call(TExprNodeType::COMPOUND_PRED, TYPE_BOOLEAN, "and", CompoundPredicate::AndComputeFn,
              {std::move(a), std::move(b)});
}

N Or(N a, N b) {
  return Call(TExprNodeType::COMPOUND_PRED, TYPE_BOOLEAN, "or", CompoundPredicate::OrComputeFn,
              {std::move(a), std::move(b)});
}

N Not(N a) {
  return Call(TExprNodeType::COMPOUND_PRED, TYPE_BOOLEAN, "not", CompoundPredicate::NotComputeFn,
              {std::move(a)});
}

// Child 0 is the value tested and the others are the list. No function is attached to the node;
// is_not_in alone distinguishes the two forms.
N In(bool is_not_in, std::vector<N> children) {
  N n = Leaf(TExprNodeType::IN_PRED, TYPE_BOOLEAN);
  n.node.__set_in_predicate(TInPredicate());
  n.node.in_predicate.is_not_in = is_not_in;
  n.children = std::move(children);
  return n;
}

N IsNull(bool is_not_null, N child) {
  N n = Leaf(TExprNodeType::IS_NULL_PRED, TYPE_BOOLEAN);
  n.node.__set_is_null_pred(TIsNullPredicate());
  n.node.is_null_pred.is_not_null = is_not_null;
  n.children.push_back(std::move(child));
  return n;
}

N Like(const std::string& op, N value, N pattern, char escape) {
  // The planner names a symbol for LIKE too; the node never binds it.
  N n = Call(TExprNodeType::LIKE_PRED, TYPE_BOOLEAN, op, "unused", {std::move(value),
                                                                    std::move(pattern)});
  n.node.__set_like_pred(TLikePredicate());
  // Holds exactly one character even for '\0', which gives a string of length 1 and not an empty
  // one.
  n.node.like_pred.escape_char = std::string(1, escape);
  return n;
}

N Cast(PrimitiveType from, PrimitiveType to, ComputeFn fn, N child) {
  N n = Call(TExprNodeType::CAST_EXPR, to, "casttoint", fn, {std::move(child)});
  // Call has listed only the child's type. A cast's signature here is the pair from and to, so the
  // list is replaced. The name is the same for every cast; the symbol of fn is what tells them
  // apart.
  n.node.fn.arg_types = {ThriftType(from), ThriftType(to)};
  return n;
}

std::string SymbolOf(ComputeFn fn) { return SymbolOf(reinterpret_cast<const void*>(fn)); }

std::string SymbolOf(const void* address) {
  Dl_info info;
  // dladdr reports the nearest exported symbol at or below the address. Without the exact address
  // check, a function that is not exported would silently get the name of its neighbour.
  CHECK(dladdr(address, &info) != 0 && info.dli_sname != nullptr &&
        info.dli_saddr == address)
      << "the function is not exported: link the program with -rdynamic";
  return info.dli_sname;
}

// --- Operators ------------------------------------------------------------------

void* TestOps::AddInt(Expr* e, TupleRow* row) {
  return Binary<int32_t>(e, row, [](int32_t a, int32_t b) {
    return Wrap(a, b, [](uint32_t x, uint32_t y) { return x + y; });
  });
}

void* TestOps::SubtractInt(Expr* e, TupleRow* row) {
  return Binary<int32_t>(e, row, [](int32_t a, int32_t b) {
    return Wrap(a, b, [](uint32_t x, uint32_t y) { return x - y; });
  });
}

void* TestOps::MultiplyInt(Expr* e, TupleRow* row) {
  return Binary<int32_t>(e, row, [](int32_t a, int32_t b) {
    return Wrap(a, b, [](uint32_t x, uint32_t y) { return x * y; });
  });
}

void* TestOps::IntDivideInt(Expr* e, TupleRow* row) {
  // A zero divisor gives NULL, and b is read only once Operands has set it. Division by -1 is done
  // as 0 - a on unsigned values, because -2147483648 / -1 is undefined in C++ and can trap; here
  // it gives -2147483648 again.
  int32_t a, b;
  if (!Operands(e, row, &a, &b) || b == 0) return nullptr;
  // The one quotient that does not fit wraps.
  if (b == -1) return e->result()->Set(Wrap(0, a, [](uint32_t x, uint32_t y) { return x - y; }));
  // Truncates toward zero, as PostgreSQL does: -7 / 2 is -3.
  return e->result()->Set(static_cast<int32_t>(a / b));
}

void* TestOps::ModInt(Expr* e, TupleRow* row) {
  int32_t a, b;
  if (!Operands(e, row, &a, &b) || b == 0) return nullptr;
  // Any remainder by -1 is 0, but computing -2147483648 % -1 would be undefined.
  if (b == -1) return e->result()->Set(static_cast<int32_t>(0));
  // The sign follows the dividend: -7 % 3 is -1.
  return e->result()->Set(static_cast<int32_t>(a % b));
}

void* TestOps::AddBigint(Expr* e, TupleRow* row) {
  return Binary<int64_t>(e, row, [](int64_t a, int64_t b) {
    return Wrap(a, b, [](uint64_t x, uint64_t y) { return x + y; });
  });
}

void* TestOps::MultiplyBigint(Expr* e, TupleRow* row) {
  return Binary<int64_t>(e, row, [](int64_t a, int64_t b) {
    return Wrap(a, b, [](uint64_t x, uint64_t y) { return x * y; });
  });
}

void* TestOps::AddDouble(Expr* e, TupleRow* row) {
  return Binary<double>(e, row, [](double a, double b) { return a + b; });
}

void* TestOps::SubtractDouble(Expr* e, TupleRow* row) {
  return Binary<double>(e, row, [](double a, double b) { return a - b; });
}

void* TestOps::MultiplyDouble(Expr* e, TupleRow* row) {
  return Binary<double>(e, row, [](double a, double b) { return a * b; });
}

void* TestOps::DivideDouble(Expr* e, TupleRow* row) {
  // There is no zero check, unlike in IntDivideInt: 1.0 / 0 gives infinity and 0.0 / 0 gives NaN,
  // not NULL.
  return Binary<double>(e, row, [](double a, double b) { return a / b; });
}

void* TestOps::LtInt(Expr* e, TupleRow* row) {
  return Compare<int32_t>(e, row, [](int32_t a, int32_t b) { return a < b; });
}

void* TestOps::LeInt(Expr* e, TupleRow* row) {
  return Compare<int32_t>(e, row, [](int32_t a, int32_t b) { return a <= b; });
}

void* TestOps::GtInt(Expr* e, TupleRow* row) {
  return Compare<int32_t>(e, row, [](int32_t a, int32_t b) { return a > b; });
}

void* TestOps::GeInt(Expr* e, TupleRow* row) {
  return Compare<int32_t>(e, row, [](int32_t a, int32_t b) { return a >= b; });
}

void* TestOps::EqInt(Expr* e, TupleRow* row) {
  return Compare<int32_t>(e, row, [](int32_t a, int32_t b) { return a == b; });
}

void* TestOps::NeInt(Expr* e, TupleRow* row) {
  return Compare<int32_t>(e, row, [](int32_t a, int32_t b) { return a != b; });
}

void* TestOps::LtDouble(Expr* e, TupleRow* row) {
  return Compare<double>(e, row, [](double a, double b) { return a < b; });
}

void* TestOps::GtDouble(Expr* e, TupleRow* row) {
  return Compare<double>(e, row, [](double a, double b) { return a > b; });
}

void* TestOps::EqString(Expr* e, TupleRow* row) {
  StringValue a, b;
  if (!Operands(e, row, &a, &b)) return nullptr;
  return e->result()->Set(a.Eq(b));
}

void* TestOps::CastIntToDouble(Expr* e, TupleRow* row) {
  void* v = e->GetChild(0)->GetValue(row);
  if (v == nullptr) return nullptr;
  return e->result()->Set(static_cast<double>(*reinterpret_cast<int32_t*>(v)));
}

void* TestOps::CastIntToBigint(Expr* e, TupleRow* row) {
  void* v = e->GetChild(0)->GetValue(row);
  if (v == nullptr) return nullptr;
  return e->result()->Set(static_cast<int64_t>(*reinterpret_cast<int32_t*>(v)));
}

void* TestOps::CastIntToTinyint(Expr* e, TupleRow* row) {
  void* v = e->GetChild(0)->GetValue(row);
  if (v == nullptr) return nullptr;
  // Keeps the low eight bits: 300 becomes 44 and 200 becomes -56.
  return e->result()->Set(static_cast<int8_t>(*reinterpret_cast<int32_t*>(v)));
}

void* TestOps::CastDoubleToBool(Expr* e, TupleRow* row) {
  void* v = e->GetChild(0)->GetValue(row);
  if (v == nullptr) return nullptr;
  // Any nonzero value is true, so 0.5 is true where a detour through an integer would make it
  // false. -0.0 is false and NaN is true.
  return e->result()->Set(*reinterpret_cast<double*>(v) != 0);
}

void* TestOps::CastBoolToInt(Expr* e, TupleRow* row) {
  void* v = e->GetChild(0)->GetValue(row);
  if (v == nullptr) return nullptr;
  return e->result()->Set(static_cast<int32_t>(*reinterpret_cast<bool*>(v)));
}

void* TestOps::CaseInt(Expr* e, TupleRow* row) {
  // The cast is unchecked, so this may only be bound to a CASE node. Child 0 is read as the
  // operand. For CASE 5 WHEN 3 THEN 1 WHEN 5 THEN 2 ELSE 9, n is 6 and loop_end 5; i = 1 does not
  // match, i = 3 does, and child 4 gives 2.
  CaseExpr* c = static_cast<CaseExpr*>(e);
  int n = c->GetNumChildren();
  int loop_end = c->has_else_expr() ? n - 1 : n;
  void* operand = c->GetChild(0)->GetValue(row);
  // NULL equals nothing, so a NULL operand goes straight to the ELSE. A NULL WHEN is passed over
  // in the same way.
  if (operand != nullptr) {
    for (int i = 1; i < loop_end; i += 2) {
      void* when = c->GetChild(i)->GetValue(row);
      if (when != nullptr &&
          *reinterpret_cast<int32_t*>(when) == *reinterpret_cast<int32_t*>(operand)) {
        // Only the chosen branch is evaluated, and its pointer is passed on without a copy into
        // this node's result.
        return c->GetChild(i + 1)->GetValue(row);
      }
    }
  }
  return c->has_else_expr() ? c->GetChild(n - 1)->GetValue(row) : nullptr;
}

// This and the next two evaluate no child and return the address of a result field, so the value
// is whatever was put there beforehand. They never return NULL.
void* TestOps::ReturnTimestamp(Expr* e, TupleRow* row) { return &e->result()->timestamp_val; }

void* TestOps::ReturnInt(Expr* e, TupleRow* row) { return &e->result()->int_val; }

void* TestOps::ReturnString(Expr* e, TupleRow* row) { return &e->result()->string_val; }

void* TestOps::CheckedAddInt(Expr* e, TupleRow* row) {
  int32_t a, b, sum;
  if (!Operands(e, row, &a, &b)) return nullptr;
  // Where AddInt wraps, this reports the overflow on the node and returns NULL: 2147483647 + 1
  // gives NULL.
  if (__builtin_add_overflow(a, b, &sum)) {
    e->LogOverflow();
    return nullptr;
  }
  return e->result()->Set(sum);
}

// Makes the operators' symbols known to the library cache. A new operator that is to be bound by
// symbol belongs in this list as well. Safe to call repeatedly, since the work is done once per
// process.
void RegisterTestOps() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Has to come first, as the loop below uses the cache instance.
    InitLibCacheForTests();
    for (ComputeFn fn :
         {TestOps::AddInt, TestOps::SubtractInt, TestOps::MultiplyInt, TestOps::IntDivideInt,
          TestOps::ModInt, TestOps::AddBigint, TestOps::MultiplyBigint, TestOps::AddDouble,
          TestOps::SubtractDouble, TestOps::MultiplyDouble, TestOps::DivideDouble,
          TestOps::LtInt, TestOps::LeInt, TestOps::GtInt, TestOps::GeInt, TestOps::EqInt,
          TestOps::NeInt, TestOps::LtDouble, TestOps::GtDouble, TestOps::EqString,
          TestOps::CastIntToDouble, TestOps::CastIntToBigint, TestOps::CastIntToTinyint,
          TestOps::CastDoubleToBool, TestOps::CastBoolToInt, TestOps::CaseInt,
          TestOps::ReturnTimestamp, TestOps::ReturnInt, TestOps::ReturnString,
          TestOps::CheckedAddInt}) {
      LibCache::instance()->RegisterBuiltinSymbol(SymbolOf(fn));
    }
  });
}

// --- The fixture -------------------------------------------------------------------

const PrimitiveType ExprFixture::kSlotTypes[5] = {TYPE_BOOLEAN, TYPE_INT, TYPE_BIGINT,
                                                  TYPE_DOUBLE, TYPE_STRING};

ExprFixture::ExprFixture(const TQueryOptions& options)
  : tracker_(-1, "expr test"), mem_pool_(&tracker_) {
  static std::once_flag once;
  // Process-wide setup, run by the first fixture only. What follows it is built anew for each
  // fixture.
  std::call_once(once, [] {
    CpuInfo::Init();
    DiskInfo::Init();
    MemInfo::Init();
    TimestampParser::Init();
    InitThreadingOnce();
  });
  RegisterTestOps();
  env_ = ExecEnv::CreateForTests();
  std::vector<ColumnType> types(std::begin(kSlotTypes), std::end(kSlotTypes));
  DescriptorTblBuilder builder;
  // Both tuples have the same five slots, in the order of kSlotTypes; MakeRow relies on that
  // order.
  builder.AddTuple(types);
  builder.AddTuple(types);
  desc_tbl_ = builder.Build(&pool_);
  // Only the second tuple is nullable, so a row may lack it, as after an outer join.
  row_desc_.reset(new RowDescriptor(*desc_tbl_, {0, 1}, {false, true}));
  TQueryCtx query_ctx;
  query_ctx.request.query_options = options;
  // Fixed time, pid, users and database make functions that read them repeatable. The two users
  // differ, so a result shows which one was used.
  query_ctx.__set_now_string("2014-03-04 05:06:07");
  query_ctx.__set_pid(4242);
  query_ctx.session.__set_connected_user("alice");
  query_ctx.session.__set_delegated_user("bob");
  query_ctx.session.__set_database("sales");
  state_.reset(new RuntimeState(query_ctx));
  state_->set_desc_tbl(desc_tbl_);
}

ExprFixture::~ExprFixture() {
  // Done in the body because tracker_ and the other members still exist here. state_, which refers
  // to the descriptor table, is then dropped before the remaining members.
  mem_pool_.FreeAll();
  state_.reset();
}

// Builds a row of two tuple pointers; a null second argument gives a null second tuple. The row
// comes from the fixture's pool and must not be used after the fixture is gone.
TupleRow* ExprFixture::MakeRow(const Values& first, const Values* second) {
  TupleRow* row = reinterpret_cast<TupleRow*>(mem_pool_.Allocate(2 * sizeof(Tuple*)));
  const Values* values[2] = {&first, second};
  for (int t = 0; t < 2; ++t) {
    if (values[t] == nullptr) {
      row->SetTuple(t, nullptr);
      continue;
    }
    const Values& v = *values[t];
    TupleDescriptor* desc = desc_tbl_->GetTupleDescriptor(t);
    Tuple* tuple = Tuple::Create(desc->byte_size(), &mem_pool_);
    const std::vector<SlotDescriptor*>& slots = desc->slots();
    // Slot i and the type behind value have to agree, as the pointer is untyped. Only NULLs touch
    // the null indicators, so this counts on Tuple::Create returning them cleared.
    auto set = [&](int i, bool has, const void* value) {
      if (has) {
        RawValue::Write(value, tuple->GetSlot(slots[i]->tuple_offset()), slots[i]->type(),
                        nullptr);
      } else {
        tuple->SetNull(slots[i]->null_indicator_offset());
      }
    };
    set(0, v.has_b, &v.b);
    set(1, v.has_i, &v.i);
    set(2, v.has_l, &v.l);
    set(3, v.has_d, &v.d);
    // The slot refers to the characters of this copy, so the caller's Values may be a temporary.
    // The copies are held by pointer, which keeps them in place when strings_ grows.
    strings_.emplace_back(new std::string(v.s));
    StringValue sv(*strings_.back());
    set(4, v.has_s, &sv);
    row->SetTuple(t, tuple);
  }
  return row;
}

Status ExprFixture::Build(const N& root, Expr** expr, bool codegen) {
  return Build(Flatten(root), expr, codegen);
}

// Runs create, prepare and open in that order, so on success the expression is ready for GetValue.
// It returns at the first failure, and *expr should be used only when the status is ok.
Status ExprFixture::Build(const TExpr& texpr, Expr** expr, bool codegen) {
  // Comes before Prepare, which is given the same state_ and is told through its last argument
  // whether to leave code generation out.
  if (codegen) RETURN_IF_ERROR(state_->CreateCodegen());
  RETURN_IF_ERROR(Expr::CreateExprTree(&pool_, texpr, expr));
  RETURN_IF_ERROR(Expr::Prepare(*expr, state_.get(), *row_desc_, !codegen));
  return (*expr)->Open(state_.get());
}

}  // namespace expr_test
}  // namespace orvex
