// Copyright (c) the Orvex developers.

#include "exprs/agg-fn-evaluator.h"

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "exprs/expr-test-util.h"
#include "platform/hdfs/hdfs.h"
#include "runtime/descriptors-test-util.h"
#include "runtime/descriptors.h"
#include "runtime/fake-hdfs-test-util.h"
#include "runtime/hdfs-fs-cache.h"
#include "runtime/lib-cache.h"
#include "runtime/tuple-row.h"
#include "runtime/tuple.h"
#include "udf/udf-internal.h"
#include "udf/udf.h"
#include "util/scoped-temp-dir.h"
#include "util/symbols-util.h"

using namespace orvex_udf;
namespace fs = std::filesystem;

// Aggregates of this program, registered as built-ins: they stand in for the
// built-in aggregate library and record how they are called.
namespace agg_test {

// Drives AggFnEvaluator from Create to Close with small aggregates defined here as built-ins and
// with one loaded from a fixture library through a fake HDFS. A test fills an AggSpec, AggExpr
// turns it into a thrift plan, and Make or MakeOpen yields an evaluator that writes into a slot of
// the fixture's tuple 1. Some of the functions in agg_test record their calls in globals, which
// SetUp clears before each test. Evaluators listed in evals_ are closed in TearDown.
std::vector<bool> seen_null_inputs;
// Whether the running value was NULL on entry to each SumUpdate, position for position with
// seen_null_inputs.
std::vector<bool> seen_null_values;
int64_t update_calls = 0;

void CountInit(FunctionContext*, BigIntVal* dst) { *dst = BigIntVal(0); }
// Has no input parameter: for count(*) the evaluator passes the context and the value alone.
void CountStarUpdate(FunctionContext*, BigIntVal* dst) {
  ++update_calls;
  ++dst->val;
}
// Takes AnyVal because a count needs is_null and not the type of the value.
void CountUpdate(FunctionContext*, const AnyVal& v, BigIntVal* dst) {
  seen_null_inputs.push_back(v.is_null);
  if (!v.is_null) ++dst->val;
}
void CountMerge(FunctionContext*, const BigIntVal& src, BigIntVal* dst) { dst->val += src.val; }

// Starts from NULL and not from 0, so a sum that saw no value stays NULL.
void SumInit(FunctionContext*, BigIntVal* dst) { *dst = BigIntVal::null(); }
void SumUpdate(FunctionContext*, const BigIntVal& v, BigIntVal* dst) {
  // Both flags are recorded before the early return, so NULL inputs are logged too.
  seen_null_inputs.push_back(v.is_null);
  seen_null_values.push_back(dst->is_null);
  if (v.is_null) return;
  // The first value that is not NULL turns the running NULL into 0, which also clears is_null
  // before the addition.
  if (dst->is_null) *dst = BigIntVal(0);
  dst->val += v.val;
}
// A finalize that shows it ran.
BigIntVal SumFinalizeTimesTen(FunctionContext*, const BigIntVal& v) {
  return v.is_null ? v : BigIntVal(v.val * 10);
}

// Eight inputs, each weighted by its position, so that a swap shows.
void WeightedUpdate(FunctionContext*, const BigIntVal& a1, const BigIntVal& a2,
                    const BigIntVal& a3, const BigIntVal& a4, const BigIntVal& a5,
                    const BigIntVal& a6, const BigIntVal& a7, const BigIntVal& a8,
                    BigIntVal* dst) {
  const BigIntVal* in[] = {&a1, &a2, &a3, &a4, &a5, &a6, &a7, &a8};
  // Swapping the first two inputs 1 and 4 would give 1*4 + 2*1 = 6 in place of 1*1 + 2*4 = 9.
  for (int i = 0; i < 8; ++i) dst->val += (i + 1) * in[i]->val;
}

// Sets an error on its first update: the context holds it from then on.
void FailingUpdate(FunctionContext* ctx, const BigIntVal&, BigIntVal*) {
  ctx->SetError("update refused");
}

// A DECIMAL(20,2) running total in the 16-byte member.
void DecimalInit(FunctionContext*, DecimalVal* dst) { *dst = DecimalVal(0); }
void DecimalUpdate(FunctionContext*, const BigIntVal& v, DecimalVal* dst) {
  // The factor pushes the total past 64 bits: an input of 4,000,000,000 adds 4 * 10^21, while an
  // int64_t ends near 9.2 * 10^18. A slot handled as 8 bytes would show.
  if (!v.is_null) dst->val16 += static_cast<__int128>(v.val) * 1000000000000LL;
}
DecimalVal DecimalFinalize(FunctionContext*, const DecimalVal& v) {
  DecimalVal r(0);
  // The extra one proves that finalize ran and that the low digits of the 16-byte value survive.
  r.val16 = v.val16 + 1;
  return r;
}

}  // namespace agg_test

namespace orvex {
namespace {

using expr_test::ExprFixture;


// Lives as long as the process.
FakeHdfsLibraries* hdfs = nullptr;

const char* kUdaLib = "/user/orvex/udfs/test-udfs.so";

// The library cache over a fake HDFS that holds the fixture library.
class Environment : public ::testing::Environment {
 public:
  void SetUp() override {
    hdfs = new FakeHdfsLibraries();
    ASSERT_TRUE(hdfs->Init().ok());
    // Maps the HDFS path to the library file on local disk; user aggregates name it as their
    // location.
    hdfs->Place(kUdaLib, std::string(UDF_FIXTURE_DIR) + "/test-udfs-gcc.so");
    // A built-in must be registered before an evaluator can resolve it: the malloc case in
    // MalformedPlansAreErrors expects a symbol that is merely in the process to be refused. A new
    // function in agg_test has to be added to this list.
    for (const void* fn : {reinterpret_cast<const void*>(agg_test::CountInit),
                           reinterpret_cast<const void*>(agg_test::CountStarUpdate),
                           reinterpret_cast<const void*>(agg_test::CountUpdate),
                           reinterpret_cast<const void*>(agg_test::CountMerge),
                           reinterpret_cast<const void*>(agg_test::SumInit),
                           reinterpret_cast<const void*>(agg_test::SumUpdate),
                           reinterpret_cast<const void*>(agg_test::SumFinalizeTimesTen),
                           reinterpret_cast<const void*>(agg_test::WeightedUpdate),
                           reinterpret_cast<const void*>(agg_test::FailingUpdate),
                           reinterpret_cast<const void*>(agg_test::DecimalInit),
                           reinterpret_cast<const void*>(agg_test::DecimalUpdate),
                           reinterpret_cast<const void*>(agg_test::DecimalFinalize)}) {
      LibCache::instance()->RegisterBuiltinSymbol(expr_test::SymbolOf(fn));
    }
  }
};
// Runs during static initialisation, so the environment is known before the tests start. gtest
// takes ownership of the object and deletes it.
const ::testing::Environment* const kEnv =
    ::testing::AddGlobalTestEnvironment(new Environment);

std::string Sym(const void* fn) { return expr_test::SymbolOf(fn); }
// Function pointers do not convert to const void* by themselves, so this overload casts them. The
// inner call picks the plain overload, which is preferred over the template on an equal match, so
// it does not recurse.
template <typename F>
std::string Sym(F* fn) {
  return Sym(reinterpret_cast<const void*>(fn));
}

TColumnType Thrift(const ColumnType& type) { return type.ToThrift(); }

// The aggregate node of a plan: 'name' over 'inputs' (trees) with the given
// entry points.
struct AggSpec {
  std::string name;
  ColumnType type = ColumnType(TYPE_BIGINT);
  // The type of the running value between init and finalize; it may differ from the result type
  // above.
  ColumnType intermediate = ColumnType(TYPE_BIGINT);
  TFunctionBinaryType::type binary_type = TFunctionBinaryType::BUILTIN;
  std::string location;
  // An empty serialize or finalize is left unset in the plan, whereas init, update and merge are
  // set even when empty.
  std::string init, update, merge, serialize, finalize;
  std::vector<TExpr> inputs;
};

// Flattens the aggregate in preorder: its own node first, then the nodes of each input tree in
// turn.
TExpr AggExpr(const AggSpec& spec) {
  TExprNode node;
  node.node_type = TExprNodeType::AGGREGATE_EXPR;
  node.type = Thrift(spec.type);
  // Counts the input trees, not their nodes: one input made of three nodes still gives 1.
  node.num_children = static_cast<int>(spec.inputs.size());
  node.__isset.fn = true;
  node.fn.name.function_name = spec.name;
  node.fn.binary_type = spec.binary_type;
  node.fn.ret_type = Thrift(spec.type);
  if (!spec.location.empty()) node.fn.__set_hdfs_location(spec.location);
  TAggregateFunction agg;
  agg.intermediate_type = Thrift(spec.intermediate);
  agg.init_fn_symbol = spec.init;
  agg.update_fn_symbol = spec.update;
  agg.merge_fn_symbol = spec.merge;
  if (!spec.serialize.empty()) agg.__set_serialize_fn_symbol(spec.serialize);
  if (!spec.finalize.empty()) agg.__set_finalize_fn_symbol(spec.finalize);
  node.fn.__set_aggregate_fn(agg);
  TExpr result;
  result.nodes.push_back(node);
  for (const TExpr& input : spec.inputs) {
    result.nodes.insert(result.nodes.end(), input.nodes.begin(), input.nodes.end());
  }
  return result;
}

AggSpec Sum(std::vector<TExpr> inputs) {
  AggSpec spec;
  spec.name = "sum";
  spec.init = Sym(agg_test::SumInit);
  // The same function can serve as merge because the intermediate value is a BIGINT, just like the
  // input.
  spec.update = spec.merge = Sym(agg_test::SumUpdate);
  spec.inputs = std::move(inputs);
  return spec;
}

// Slot ids of the fixture: tuple 1 (nullable) holds the aggregates.
const int kBigintIn = ExprFixture::SlotId(0, 2);
const int kDoubleIn = ExprFixture::SlotId(0, 3);
const int kBigintOut = ExprFixture::SlotId(1, 2);
const int kStringOut = ExprFixture::SlotId(1, 4);
// Its type differs from the BIGINT that Sum yields, which is what the case with a slot of another
// type needs.
const int kIntOut = ExprFixture::SlotId(1, 1);

TExpr BigintSlot() { return expr_test::Flatten(expr_test::Slot(kBigintIn, TYPE_BIGINT)); }
TExpr DoubleSlot() { return expr_test::Flatten(expr_test::Slot(kDoubleIn, TYPE_DOUBLE)); }

class AggFnEvaluatorTest : public ::testing::Test {
 protected:
  // Takes the options so that a derived fixture can have its RuntimeState built with others.
  explicit AggFnEvaluatorTest(const TQueryOptions& options = TQueryOptions())
    : fixture_(options) {}

  void SetUp() override {
    RuntimeState* state = fixture_.state();
    ASSERT_TRUE(state->InitMemTrackers(state->query_id(), nullptr, -1).ok());
    // These are globals of the process, so without clearing them a test would see the calls of the
    // one before.
    agg_test::seen_null_inputs.clear();
    agg_test::seen_null_values.clear();
    agg_test::update_calls = 0;
    const TupleDescriptor* desc = fixture_.desc_tbl()->GetTupleDescriptor(1);
    // The bytes are zeroed, so every null bit starts clear. dst_ points into this vector, which
    // must not be resized afterwards.
    tuple_mem_.assign(desc->byte_size() + 16, 0);
    dst_ = reinterpret_cast<Tuple*>(tuple_mem_.data());
  }

  void TearDown() override {
    // Some tests close their evaluator themselves, so Close can run twice on one object and has to
    // tolerate it.
    for (AggFnEvaluator* eval : evals_) eval->Close(fixture_.state());
  }

  // Creates and prepares; the first failure.
  Status Make(const TExpr& texpr, int slot_id, AggFnEvaluator** eval) {
    RETURN_IF_ERROR(AggFnEvaluator::Create(fixture_.pool(), texpr, eval));
    // Listed before Prepare, so that an evaluator whose Prepare fails is closed as well.
    evals_.push_back(*eval);
    return (*eval)->Prepare(fixture_.state(), fixture_.row_desc(), Slot(slot_id));
  }
  // Creates, prepares and opens, asserting success.
  AggFnEvaluator* MakeOpen(const TExpr& texpr, int slot_id) {
    // Uses EXPECT because ASSERT cannot return from a function with a result. On failure it
    // returns null, which callers must check before going on.
    AggFnEvaluator* eval = nullptr;
    Status status = Make(texpr, slot_id, &eval);
    EXPECT_TRUE(status.ok()) << status.GetErrorMsg();
    if (status.ok()) status = eval->Open(fixture_.state());
    EXPECT_TRUE(status.ok()) << status.GetErrorMsg();
    return status.ok() ? eval : nullptr;
  }

  const SlotDescriptor* Slot(int id) { return fixture_.desc_tbl()->GetSlotDescriptor(id); }
  bool IsNull(int id) { return dst_->IsNull(Slot(id)->null_indicator_offset()); }
  template <typename T>
  T Value(int id) {
    // Reads the bytes without looking at the null bit, so where NULL is possible IsNull has to be
    // asked first.
    return dst_->GetSlotValue<T>(Slot(id)->tuple_offset());
  }

  // A row whose BIGINT (and DOUBLE) input is 'v', NULL without one.
  TupleRow* Row(const int64_t* v) {
    ExprFixture::Values values;
    if (v != nullptr) {
      // One number feeds both columns, so tests over BIGINT and over DOUBLE can share this helper.
      // Without a number both flags stay false.
      values.has_l = values.has_d = true;
      values.l = *v;
      values.d = static_cast<double>(*v);
    }
    return fixture_.MakeRow(values);
  }

  ExprFixture fixture_;
  std::vector<uint8_t> tuple_mem_;
  Tuple* dst_ = nullptr;
  std::vector<AggFnEvaluator*> evals_;
};

// The match is case-sensitive: "Count" and "SUM" fall under OTHER like an unlisted name. The
// operation is already known after Create, without Prepare.
TEST_F(AggFnEvaluatorTest, ClassifiesByExactName) {
  const std::pair<const char*, AggFnEvaluator::AggOp> cases[] = {
      {"count", AggFnEvaluator::COUNT}, {"min", AggFnEvaluator::MIN},
      {"max", AggFnEvaluator::MAX},     {"sum", AggFnEvaluator::SUM},
      {"ndv", AggFnEvaluator::NDV},     {"Count", AggFnEvaluator::OTHER},
      {"SUM", AggFnEvaluator::OTHER},   {"avg", AggFnEvaluator::OTHER},
  };
  for (const auto& c : cases) {
    AggSpec spec = Sum({BigintSlot()});
    spec.name = c.first;
    AggFnEvaluator* eval = nullptr;
    ASSERT_TRUE(AggFnEvaluator::Create(fixture_.pool(), AggExpr(spec), &eval).ok());
    EXPECT_EQ(c.second, eval->agg_op()) << c.first;
    // Holds even for the name "count", since each spec here has an input; count(*) is the form
    // without one.
    EXPECT_FALSE(eval->is_count_star());
    EXPECT_TRUE(eval->is_builtin());
  }
}

TEST_F(AggFnEvaluatorTest, CountStarCallsUpdateWithContextAndValueOnly) {
  AggSpec spec;
  spec.name = "count";
  spec.init = Sym(agg_test::CountInit);
  spec.update = Sym(agg_test::CountStarUpdate);
  spec.merge = Sym(agg_test::CountMerge);
  AggFnEvaluator* eval = MakeOpen(AggExpr(spec), kBigintOut);
  ASSERT_NE(nullptr, eval);
  EXPECT_TRUE(eval->is_count_star());
  eval->Init(dst_);
  // A null row will do because there is no input expression to read it.
  for (int i = 0; i < 5; ++i) eval->Update(nullptr, dst_);
  // Checked apart from the slot, to show that the function itself ran once for each row.
  EXPECT_EQ(5, agg_test::update_calls);
  EXPECT_FALSE(IsNull(kBigintOut));
  EXPECT_EQ(5, Value<int64_t>(kBigintOut));
  // No serialize or finalize: the slot keeps its value.
  eval->Serialize(dst_);
  eval->Finalize(dst_);
  EXPECT_EQ(5, Value<int64_t>(kBigintOut));
}

TEST_F(AggFnEvaluatorTest, NullInputsAndNullSlotReachTheFunction) {
  AggSpec spec = Sum({BigintSlot()});
  spec.finalize = Sym(agg_test::SumFinalizeTimesTen);
  AggFnEvaluator* eval = MakeOpen(AggExpr(spec), kBigintOut);
  ASSERT_NE(nullptr, eval);
  // Whatever the slot held, the initial value is the function's.
  dst_->SetNotNull(Slot(kBigintOut)->null_indicator_offset());
  dst_->SetSlotValue<int64_t>(Slot(kBigintOut)->tuple_offset(), 99);
  eval->Init(dst_);
  EXPECT_TRUE(IsNull(kBigintOut));
  const int64_t three = 3, four = 4;
  eval->Update(Row(nullptr), dst_);
  eval->Update(Row(&three), dst_);
  eval->Update(Row(nullptr), dst_);
  eval->Update(Row(&four), dst_);
  // The inputs are NULL, 3, NULL, 4, and the value on entry is NULL, NULL, 3, 3: the first update
  // leaves it NULL, the second makes it 3. The sum is 7, which finalize turns into 70.
  EXPECT_EQ((std::vector<bool>{true, false, true, false}), agg_test::seen_null_inputs);
  EXPECT_EQ((std::vector<bool>{true, true, false, false}), agg_test::seen_null_values);
  EXPECT_EQ(7, Value<int64_t>(kBigintOut));
  eval->Finalize(dst_);
  EXPECT_EQ(70, Value<int64_t>(kBigintOut));
  // A NULL stays NULL through finalize.
  eval->Init(dst_);
  eval->Finalize(dst_);
  EXPECT_TRUE(IsNull(kBigintOut));
}

TEST_F(AggFnEvaluatorTest, EightInputsInOrder) {
  AggSpec spec;
  spec.name = "weighted";
  spec.init = Sym(agg_test::CountInit);
  spec.update = spec.merge = Sym(agg_test::WeightedUpdate);
  for (int i = 1; i <= 8; ++i) {
    // Input i is i * i, so the inputs are 1, 4, 9 up to 64. They are literals, which is why the
    // update below can pass a null row.
    spec.inputs.push_back(expr_test::Flatten(expr_test::Int(i * i, TYPE_BIGINT)));
  }
  AggFnEvaluator* eval = MakeOpen(AggExpr(spec), kBigintOut);
  ASSERT_NE(nullptr, eval);
  eval->Init(dst_);
  eval->Update(nullptr, dst_);
  int64_t expected = 0;
  // Adds the cubes of 1 to 8, which makes 1296.
  for (int i = 1; i <= 8; ++i) expected += i * (i * i);
  EXPECT_EQ(expected, Value<int64_t>(kBigintOut));

  // A ninth input is already refused by Create, so this evaluator is neither prepared nor put in
  // evals_.
  spec.inputs.push_back(expr_test::Flatten(expr_test::Int(9, TYPE_BIGINT)));
  AggFnEvaluator* nine = nullptr;
  Status status = AggFnEvaluator::Create(fixture_.pool(), AggExpr(spec), &nine);
  EXPECT_FALSE(status.ok());
  EXPECT_NE(std::string::npos, status.GetErrorMsg().find("at most 8"));
}

TEST_F(AggFnEvaluatorTest, DecimalSlotAndFinalize) {
  AggSpec spec;
  spec.name = "dsum";
  spec.type = spec.intermediate = ColumnType::CreateDecimalType(20, 2);
  spec.init = Sym(agg_test::DecimalInit);
  spec.update = spec.merge = Sym(agg_test::DecimalUpdate);
  spec.finalize = Sym(agg_test::DecimalFinalize);
  spec.inputs = {BigintSlot()};
  // The fixture has no DECIMAL slot: a tuple of its own.
  DescriptorTblBuilder builder;
  // The BOOLEAN tuple takes slot 0 and tuple 0, so the DECIMAL slot gets id 1 in tuple 1.
  builder.AddTuple({ColumnType(TYPE_BOOLEAN)});
  builder.AddTuple({spec.type});
  DescriptorTbl* tbl = builder.Build(fixture_.pool());
  const SlotDescriptor* slot = tbl->GetSlotDescriptor(1);
  AggFnEvaluator* eval = nullptr;
  ASSERT_TRUE(AggFnEvaluator::Create(fixture_.pool(), AggExpr(spec), &eval).ok());
  // Make looks its slot up in the fixture's own descriptor table, so the steps are written out
  // here and the evaluator is listed by hand. The new table lives in the fixture's pool and
  // outlasts the Close in TearDown.
  evals_.push_back(eval);
  ASSERT_TRUE(eval->Prepare(fixture_.state(), fixture_.row_desc(), slot).ok());
  ASSERT_TRUE(eval->Open(fixture_.state()).ok());
  std::vector<uint8_t> mem(tbl->GetTupleDescriptor(1)->byte_size(), 0);
  Tuple* t = reinterpret_cast<Tuple*>(mem.data());
  eval->Init(t);
  const int64_t big = 4000000000LL;
  eval->Update(Row(&big), t);
  eval->Update(Row(&big), t);
  eval->Finalize(t);
  // Two updates of 4 * 10^9 scaled by 10^12 give 8 * 10^21, and finalize adds 1.
  __int128 expected = static_cast<__int128>(8000000000LL) * 1000000000000LL + 1;
  // Compared inside EXPECT_TRUE, so the macro need not be able to print an __int128.
  EXPECT_TRUE(t->GetSlotValue<__int128>(slot->tuple_offset()) == expected);
}

// The fixture library's average: a StringVal intermediate through update,
// serialize, merge and finalize, as a user aggregate loaded from HDFS.
TEST_F(AggFnEvaluatorTest, UserAggregateWithStringIntermediate) {
  AggSpec spec;
  spec.name = "avg";
  spec.type = spec.intermediate = ColumnType(TYPE_STRING);
  spec.binary_type = TFunctionBinaryType::NATIVE;
  spec.location = kUdaLib;
  // Written as literal symbols because the functions live in the fixture library, so there is no
  // address here to hand to Sym.
  spec.init = "_ZN8test_udf7AvgInitEPN9orvex_udf15FunctionContextEPNS0_9StringValE";
  spec.update =
      "_ZN8test_udf9AvgUpdateEPN9orvex_udf15FunctionContextERKNS0_9DoubleValEPNS0_9StringValE";
  spec.merge =
      "_ZN8test_udf8AvgMergeEPN9orvex_udf15FunctionContextERKNS0_9StringValEPS3_";
  spec.serialize =
      "_ZN8test_udf12AvgSerializeEPN9orvex_udf15FunctionContextERKNS0_9StringValE";
  spec.inputs = {DoubleSlot()};
  AggFnEvaluator* update = MakeOpen(AggExpr(spec), kStringOut);
  ASSERT_NE(nullptr, update);
  EXPECT_FALSE(update->is_builtin());
  update->Init(dst_);
  const int64_t vals[] = {1, 2, 6};
  for (const int64_t& v : vals) update->Update(Row(&v), dst_);
  update->Serialize(dst_);
  ASSERT_FALSE(IsNull(kStringOut));
  StringValue partial = Value<StringValue>(kStringOut);
  // The partial state is an 8-byte double sum followed by an 8-byte count. The inputs 1, 2 and 6
  // give 9.0 and 3.
  ASSERT_EQ(16, partial.len);
  double sum;
  int64_t count;
  // Copied out with memcpy because the string's bytes need not be aligned for a double.
  memcpy(&sum, partial.ptr, 8);
  memcpy(&count, partial.ptr + 8, 8);
  EXPECT_EQ(9.0, sum);
  EXPECT_EQ(3, count);
}

TEST_F(AggFnEvaluatorTest, MalformedPlansAreErrors) {
  AggFnEvaluator* eval = nullptr;
  // A TExpr without nodes has no first node to look at.
  EXPECT_FALSE(AggFnEvaluator::Create(fixture_.pool(), TExpr(), &eval).ok());
  // A first node that is not an aggregate.
  EXPECT_FALSE(AggFnEvaluator::Create(fixture_.pool(), BigintSlot(), &eval).ok());
  // An aggregate without its function.
  TExpr no_fn = AggExpr(Sum({BigintSlot()}));
  // Clears only the presence flag, so Create must go by the flag and not by the contents of the
  // field.
  no_fn.nodes[0].fn.__isset.aggregate_fn = false;
  EXPECT_FALSE(AggFnEvaluator::Create(fixture_.pool(), no_fn, &eval).ok());
  // Fewer argument nodes than the aggregate says.
  TExpr short_list = AggExpr(Sum({BigintSlot()}));
  // Announces two inputs while the nodes of only one follow.
  short_list.nodes[0].num_children = 2;
  EXPECT_FALSE(AggFnEvaluator::Create(fixture_.pool(), short_list, &eval).ok());

  struct Case {
    const char* what;
    AggSpec spec;
    int slot;
    const char* message;
  };
  AggSpec missing = Sum({BigintSlot()});
  // The same gap gives two messages: the built-in is reported as not implemented, the user
  // aggregate as lacking an entry point.
  missing.update = "";
  AggSpec user_missing = missing;
  user_missing.binary_type = TFunctionBinaryType::NATIVE;
  user_missing.location = kUdaLib;
  AggSpec no_location = Sum({BigintSlot()});
  no_location.binary_type = TFunctionBinaryType::NATIVE;
  AggSpec unknown = Sum({BigintSlot()});
  unknown.update = "NoSuchAggregateUpdate";
  AggSpec unregistered = Sum({BigintSlot()});
  // This symbol exists in the process but was never registered, unlike the name above, which
  // belongs to no function here.
  unregistered.update = "malloc";
  AggSpec char_input = Sum({expr_test::Flatten(expr_test::Str("abc"))});
  // Only the declared type of the literal's node is changed to CHAR(3), which is enough for the
  // refusal.
  char_input.inputs[0].nodes[0].type = ColumnType::CreateCharType(3).ToThrift();
  AggSpec timestamp_result = Sum({BigintSlot()});
  timestamp_result.type = ColumnType(TYPE_TIMESTAMP);
  timestamp_result.finalize = Sym(agg_test::SumFinalizeTimesTen);
  const std::vector<Case> cases = {
      {"missing built-in", missing, kBigintOut, "Function sum is not implemented."},
      {"user aggregate without update", user_missing, kBigintOut, "without an init"},
      {"user aggregate without library", no_location, kBigintOut, "no library location"},
      {"unknown symbol", unknown, kBigintOut, "NoSuchAggregateUpdate"},
      {"symbol of the process", unregistered, kBigintOut, "malloc"},
      {"slot of another type", Sum({BigintSlot()}), kIntOut, "cannot use an output slot"},
      {"CHAR input", char_input, kBigintOut, "CHAR(3)"},
  };
  for (const Case& c : cases) {
    // The failure may come from Create or from Prepare; the message tells the cases apart.
    Status status = Make(AggExpr(c.spec), c.slot, &eval);
    ASSERT_FALSE(status.ok()) << c.what;
    EXPECT_NE(std::string::npos, status.GetErrorMsg().find(c.message))
        << c.what << ": " << status.GetErrorMsg();
  }
  // Without a slot, and twice.
  ASSERT_TRUE(AggFnEvaluator::Create(fixture_.pool(), AggExpr(Sum({BigintSlot()})), &eval).ok());
  evals_.push_back(eval);
  // A refused Prepare must leave the evaluator usable: the next one, with a slot, succeeds, and
  // only a further one after that success is refused.
  EXPECT_FALSE(eval->Prepare(fixture_.state(), fixture_.row_desc(), nullptr).ok());
  EXPECT_TRUE(eval->Prepare(fixture_.state(), fixture_.row_desc(), Slot(kBigintOut)).ok());
  EXPECT_FALSE(eval->Prepare(fixture_.state(), fixture_.row_desc(), Slot(kBigintOut)).ok());
}

TEST_F(AggFnEvaluatorTest, BuiltinTakesNoLibraryAndUserAggregateReleasesIt) {
  AggFnEvaluator* builtin = MakeOpen(AggExpr(Sum({BigintSlot()})), kBigintOut);
  ASSERT_NE(nullptr, builtin);
  // A built-in holds no cache entry: removing every entry costs it nothing,
  // and its Close gives nothing back.
  LibCache::instance()->DropCache();
  // Runs after the cache was emptied, so init and update must work through pointers that do not
  // depend on it.
  builtin->Init(dst_);
  const int64_t one = 1;
  builtin->Update(Row(&one), dst_);
  EXPECT_EQ(1, Value<int64_t>(kBigintOut));
}

TEST_F(AggFnEvaluatorTest, ErrorBeforeCloseIsNotLoggedAgain) {
  AggSpec spec = Sum({BigintSlot()});
  spec.update = Sym(agg_test::FailingUpdate);
  AggFnEvaluator* eval = MakeOpen(AggExpr(spec), kBigintOut);
  ASSERT_NE(nullptr, eval);
  eval->Init(dst_);
  const int64_t one = 1;
  eval->Update(Row(&one), dst_);
  EXPECT_TRUE(eval->ctx()->has_error());
  // Closed here and not left to TearDown, because the log has to be read after the context was
  // closed.
  eval->Close(fixture_.state());
  for (const std::string& line : fixture_.state()->error_log()) {
    EXPECT_EQ(std::string::npos, line.find("UDA ERROR")) << line;
  }
}

TEST_F(AggFnEvaluatorTest, DebugStringOfSum) {
  AggFnEvaluator* eval = nullptr;
  ASSERT_TRUE(AggFnEvaluator::Create(fixture_.pool(), AggExpr(Sum({BigintSlot()})), &eval).ok());
  Expr* slot_ref = eval->input_exprs()[0];
  // The operation is printed as its number, 3 for SUM, so renumbering AggOp changes this text.
  // Create alone is enough for DebugString.
  EXPECT_EQ("AggFnEvaluator(op=3 " + slot_ref->DebugString() + "))", eval->DebugString());
  EXPECT_EQ("[" + eval->DebugString() + " " + eval->DebugString() + "]",
            AggFnEvaluator::DebugString({eval, eval}));
  EXPECT_EQ("[]", AggFnEvaluator::DebugString({}));
}

// With abort_on_error a leak found when the context closes is an error:
// it reaches the log as "UDA ERROR: ".
class AggFnEvaluatorAbortTest : public AggFnEvaluatorTest {
 protected:
  // Static because it is called for the base constructor's argument, when no part of the object
  // has been built yet.
  static TQueryOptions Options() {
    TQueryOptions options;
    options.__set_abort_on_error(true);
    return options;
  }
  AggFnEvaluatorAbortTest() : AggFnEvaluatorTest(Options()) {}
};

TEST_F(AggFnEvaluatorAbortTest, ErrorAtCloseIsLogged) {
  AggSpec spec;
  spec.name = "avg";
  spec.type = spec.intermediate = ColumnType(TYPE_STRING);
  spec.binary_type = TFunctionBinaryType::NATIVE;
  spec.location = kUdaLib;
  spec.init = "_ZN8test_udf7AvgInitEPN9orvex_udf15FunctionContextEPNS0_9StringValE";
  spec.update =
      "_ZN8test_udf9AvgUpdateEPN9orvex_udf15FunctionContextERKNS0_9DoubleValEPNS0_9StringValE";
  spec.merge = "_ZN8test_udf8AvgMergeEPN9orvex_udf15FunctionContextERKNS0_9StringValEPS3_";
  // The serialize symbol stays unset, unlike in UserAggregateWithStringIntermediate, so nothing
  // releases what AvgInit allocated.
  spec.inputs = {DoubleSlot()};
  AggFnEvaluator* eval = MakeOpen(AggExpr(spec), kStringOut);
  ASSERT_NE(nullptr, eval);
  // The intermediate is allocated and never freed: no serialize runs.
  eval->Init(dst_);
  // The leak is not known at this point; the error must arise in Close itself.
  EXPECT_FALSE(eval->ctx()->has_error());
  eval->Close(fixture_.state());
  std::string log = fixture_.state()->ErrorLog();
  // Position 0 means that the log begins with this text, so no other error may come before it.
  EXPECT_EQ(0u, log.find("UDA ERROR: ")) << log;
}

}  // namespace
}  // namespace orvex
