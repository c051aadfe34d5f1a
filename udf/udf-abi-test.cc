// Copyright (c) the Orvex developers.
//
// The fixture library, built by g++ and by clang-14 from udf/udf.h alone,
// must see the value types and the type descriptor exactly as the engine
// does, and its functions must take and return them as the engine passes
// them.

#include <dlfcn.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/mem-pool.h"
#include "runtime/mem-tracker.h"
#include "udf/test-data/udf-layout.h"
#include "udf/udf-internal.h"
#include "udf/udf-test-util.h"
#include "udf/udf.h"
#include "util/symbols-util.h"

using namespace orvex_udf;

#if defined(__clang__)
#pragma clang diagnostic ignored "-Winvalid-offsetof"
#else
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
#endif

namespace orvex {
namespace {

// Expands the shared list with the compiler that builds this test. Entry i of the result is the
// i-th X(...) of TEST_UDF_LAYOUT, the same order in which TestUdfLayout fills its array, so a
// mismatch at an index leads straight to the member.
std::vector<int64_t> EngineLayout() {
  std::vector<int64_t> out;
// The semicolon belongs to the macro: the list sets its X(...) entries side by side with nothing
// between them, so each must expand to a whole statement.
#define PUT(v) out.push_back(static_cast<int64_t>(v));
  TEST_UDF_LAYOUT(PUT)
#undef PUT
  return out;
}

// The layout of the interface as the system's ABI fixes it.
TEST(UdfAbiTest, EngineLayoutIsTheInterface) {
  // These are fixed numbers because LayoutsAgree compares two builds of one header and would still
  // pass if both changed together. A one-byte base is followed by the value at its own alignment:
  // SmallIntVal is 1 + 1 padding + 2 = 4, BigIntVal is 1 + 7 padding + 8 = 16.
  EXPECT_EQ(1u, sizeof(AnyVal));
  EXPECT_EQ(2u, sizeof(BooleanVal));
  EXPECT_EQ(4u, sizeof(SmallIntVal));
  EXPECT_EQ(8u, sizeof(IntVal));
  EXPECT_EQ(8u, sizeof(FloatVal));
  EXPECT_EQ(16u, sizeof(BigIntVal));
  EXPECT_EQ(16u, sizeof(DoubleVal));
  EXPECT_EQ(16u, sizeof(TimestampVal));
  EXPECT_EQ(4u, offsetof(TimestampVal, date));
  EXPECT_EQ(8u, offsetof(TimestampVal, time_of_day));
  EXPECT_EQ(16u, sizeof(StringVal));
  EXPECT_EQ(4u, offsetof(StringVal, len));
  EXPECT_EQ(8u, offsetof(StringVal, ptr));
  // The 16-byte member moves from offset 1 up to 16 for its alignment, which makes the whole 32
  // bytes.
  EXPECT_EQ(32u, sizeof(DecimalVal));
  EXPECT_EQ(16u, offsetof(DecimalVal, val16));
  EXPECT_EQ(12u, sizeof(FunctionContext::TypeDesc));
  EXPECT_EQ(4u, sizeof(FunctionContext::Type));
  EXPECT_EQ(16u, sizeof(FunctionContext::UniqueId));
}

// Owns one loaded fixture library. Function pointers from Get are valid only while this object
// lives, since the destructor unloads the code they point to.
class FixtureLibrary {
 public:
  explicit FixtureLibrary(const std::string& compiler) {
    std::string path = std::string(UDF_FIXTURE_DIR) + "/test-udfs-" + compiler + ".so";
    // RTLD_NOW resolves the library's undefined functions, such as the context's, during the load,
    // so one that this program does not export fails here and not in the middle of a test.
    // RTLD_LOCAL keeps the library's symbols out of the lookups of libraries loaded later.
    handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    // A constructor cannot use ASSERT, which returns from the function. After a failed load
    // handle_ stays null and Get answers null.
    EXPECT_NE(nullptr, handle_) << dlerror();
  }
  ~FixtureLibrary() {
    if (handle_ != nullptr) dlclose(handle_);
  }
  // The cast to Fn is unchecked. A mangled name covers the parameter types but not the return type
  // of a plain function, so the caller must spell the whole signature as the fixture defines it.
  template <typename Fn>
  Fn Get(const std::string& symbol) {
    // The null test matters: with glibc a null handle is RTLD_DEFAULT, and dlsym would search the
    // whole program instead of failing.
    void* p = handle_ == nullptr ? nullptr : dlsym(handle_, symbol.c_str());
    // Records the failure but still returns null, so callers need an ASSERT of their own before
    // they call through the pointer.
    EXPECT_NE(nullptr, p) << symbol;
    return reinterpret_cast<Fn>(p);
  }

 private:
  void* handle_ = nullptr;
};

// The fixture overloads Identity by value type, so the type encoded in the symbol selects the
// function. A decimal also needs a precision and a scale; the fixture's one DecimalVal overload
// serves them all.
std::string Identity(PrimitiveType t) {
  ColumnType type = t == TYPE_DECIMAL ? ColumnType::CreateDecimalType(30, 2) : ColumnType(t);
  return SymbolsUtil::MangleUserFunction("test_udf::Identity", {type});
}

class UdfAbiCompilerTest : public ::testing::TestWithParam<const char*> {
 protected:
  // This context has no fragment behind it. Tests that check what reaches the query's status or
  // warnings create their own with a FakeUdfFragment.
  UdfAbiCompilerTest() : tracker_(-1, "abi"), pool_(&tracker_), lib_(GetParam()) {
    ctx_.reset(FunctionContextImpl::CreateContext(nullptr, &pool_, {}, false));
  }
  // The order is fixed: close the context, destroy it, and only then free the pool it was created
  // on. Some tests have already closed the context themselves, so Close must accept a second call.
  ~UdfAbiCompilerTest() override {
    ctx_->impl()->Close();
    ctx_.reset();
    pool_.FreeAll();
  }

  // Declaration order matters: pool_ is built on tracker_, so tracker_ must be constructed before
  // it and destroyed after it.
  MemTracker tracker_;
  MemPool pool_;
  FixtureLibrary lib_;
  std::unique_ptr<FunctionContext> ctx_;
};

TEST_P(UdfAbiCompilerTest, LayoutsAgree) {
  // Declared extern "C" in the fixture, so the plain name is the symbol.
  auto layout = lib_.Get<int (*)(int64_t*, int)>("TestUdfLayout");
  ASSERT_NE(nullptr, layout);
  std::vector<int64_t> engine = EngineLayout();
  // The spare slots leave room for a fixture with a longer list. TestUdfLayout returns its full
  // count even beyond the capacity, so the count check catches a list of another length before the
  // unused -1 entries are cut off and the values compared.
  std::vector<int64_t> fixture(engine.size() + 8, -1);
  ASSERT_EQ(static_cast<int>(engine.size()),
            layout(fixture.data(), static_cast<int>(fixture.size())));
  fixture.resize(engine.size());
  EXPECT_EQ(engine, fixture);
}

// Every value type through an identity, by the calling convention the
// engine uses (the decimal through a result pointer).
TEST_P(UdfAbiCompilerTest, IdentitiesRoundTrip) {
  FunctionContext* ctx = ctx_.get();
// The eq argument is an expression evaluated inside the block, where it can name in and out. For a
// NULL only is_null is compared, as the value then carries no meaning.
#define CHECK_IDENTITY(T, type, value, eq)                                         \
  {                                                                               \
    auto fn = lib_.Get<T (*)(FunctionContext*, const T&)>(Identity(type));       \
    ASSERT_NE(nullptr, fn);                                                       \
    T in = value;                                                                 \
    T out = fn(ctx, in);                                                          \
    EXPECT_FALSE(out.is_null);                                                    \
    EXPECT_TRUE(eq) << #T;                                                        \
    T null_out = fn(ctx, T::null());                                              \
    EXPECT_TRUE(null_out.is_null) << #T;                                          \
  }
  // The integers are chosen to expose truncation: -300 does not fit in one byte, -70000 not in
  // two, and -(2^40) not in four. The floating-point values are exact in binary, so == is a fair
  // comparison.
  CHECK_IDENTITY(BooleanVal, TYPE_BOOLEAN, BooleanVal(true), out.val == in.val);
  CHECK_IDENTITY(TinyIntVal, TYPE_TINYINT, TinyIntVal(-7), out.val == in.val);
  CHECK_IDENTITY(SmallIntVal, TYPE_SMALLINT, SmallIntVal(-300), out.val == in.val);
  CHECK_IDENTITY(IntVal, TYPE_INT, IntVal(-70000), out.val == in.val);
  CHECK_IDENTITY(BigIntVal, TYPE_BIGINT, BigIntVal(-(int64_t{1} << 40)), out.val == in.val);
  CHECK_IDENTITY(FloatVal, TYPE_FLOAT, FloatVal(1.5f), out.val == in.val);
  CHECK_IDENTITY(DoubleVal, TYPE_DOUBLE, DoubleVal(-2.25), out.val == in.val);
  CHECK_IDENTITY(TimestampVal, TYPE_TIMESTAMP, TimestampVal(150000, 123456789),
                 out.date == in.date && out.time_of_day == in.time_of_day);
  CHECK_IDENTITY(StringVal, TYPE_STRING, StringVal("abc"), out == in);
  // Both 64-bit halves hold significant bits (5 * 2^100 lies in the upper, 17 in the lower), so
  // losing or swapping a half changes the value.
  __int128 big = -((static_cast<__int128>(5) << 100) + 17);
  CHECK_IDENTITY(DecimalVal, TYPE_DECIMAL, DecimalVal(big), out.val16 == big);
#undef CHECK_IDENTITY
}

TEST_P(UdfAbiCompilerTest, VarArgsAndStrings) {
  // The final true marks the last type as variadic: it becomes the count and pointer pair, while
  // the first BIGINT stays a fixed argument.
  auto sum = lib_.Get<BigIntVal (*)(FunctionContext*, const BigIntVal&, int, const BigIntVal*)>(
      SymbolsUtil::MangleUserFunction("test_udf::VarSum",
                                      {ColumnType(TYPE_BIGINT), ColumnType(TYPE_BIGINT)}, true));
  ASSERT_NE(nullptr, sum);
  BigIntVal rest[] = {BigIntVal(2), BigIntVal::null(), BigIntVal(40)};
  // 1 + 2 + 40 = 43; the NULL in the middle is skipped but still takes up an array element.
  EXPECT_EQ(43, sum(ctx_.get(), BigIntVal(1), 3, rest).val);
  // With a count of 0 the array is not read, so a null pointer is allowed.
  EXPECT_EQ(1, sum(ctx_.get(), BigIntVal(1), 0, nullptr).val);

  auto concat = lib_.Get<StringVal (*)(FunctionContext*, const StringVal&, const StringVal&)>(
      SymbolsUtil::MangleUserFunction("test_udf::Concat",
                                      {ColumnType(TYPE_STRING), ColumnType(TYPE_STRING)}));
  ASSERT_NE(nullptr, concat);
  StringVal joined = concat(ctx_.get(), StringVal("ab"), StringVal("cde"));
  EXPECT_EQ(StringVal("abcde"), joined);
  // Only the result's 2 + 3 bytes come from the context; the inputs point at literals.
  EXPECT_EQ(5, ctx_->impl()->local_allocations_bytes());
}

using PrepareFn = void (*)(FunctionContext*, FunctionContext::FunctionStateScope);

TEST_P(UdfAbiCompilerTest, PrepareStateAndClose) {
  std::string prepare = SymbolsUtil::ManglePrepareOrCloseFunction("test_udf::CountPrepare");
  std::string close = SymbolsUtil::ManglePrepareOrCloseFunction("test_udf::CountClose");
  auto count = lib_.Get<BigIntVal (*)(FunctionContext*, const BigIntVal&)>(
      SymbolsUtil::MangleUserFunction("test_udf::Count", {ColumnType(TYPE_BIGINT)}));
  auto prepare_fn = lib_.Get<PrepareFn>(prepare);
  auto close_fn = lib_.Get<PrepareFn>(close);
  ASSERT_TRUE(count != nullptr && prepare_fn != nullptr && close_fn != nullptr);
  BigIntVal constant(100);
  // Must come before prepare: CountPrepare reads the constant once and keeps 100 as its base.
  // Count ignores its own argument and returns the base plus the calls so far, hence 101 and 102.
  ctx_->impl()->SetConstantArgs({&constant});
  prepare_fn(ctx_.get(), FunctionContext::EXPR_SCOPE);
  ASSERT_NE(nullptr, ctx_->GetFunctionState(FunctionContext::EXPR_SCOPE));
  EXPECT_EQ(nullptr, ctx_->GetFunctionState(FunctionContext::SPARE_SCOPE));
  EXPECT_EQ(101, count(ctx_.get(), BigIntVal(0)).val);
  EXPECT_EQ(102, count(ctx_.get(), BigIntVal(0)).val);
  close_fn(ctx_.get(), FunctionContext::EXPR_SCOPE);
  EXPECT_EQ(nullptr, ctx_->GetFunctionState(FunctionContext::EXPR_SCOPE));
  // Its state went back with Free: no leak at Close.
  ctx_->impl()->Close();
  EXPECT_FALSE(ctx_->has_error());
}

TEST_P(UdfAbiCompilerTest, ErrorsWarningsAndLeaks) {
  FakeUdfFragment fragment;
  // Each case gets a fresh context, so an error set in one does not show in the next. They share
  // the fragment, whose errors_ keeps growing, and each must be closed here because the fixture's
  // destructor closes only ctx_.
  auto make = [&]() {
    return std::unique_ptr<FunctionContext>(
        FunctionContextImpl::CreateContext(&fragment, &pool_, {}, false));
  };
  auto failing_prepare =
      lib_.Get<PrepareFn>(SymbolsUtil::ManglePrepareOrCloseFunction("test_udf::FailingPrepare"));
  std::unique_ptr<FunctionContext> ctx = make();
  failing_prepare(ctx.get(), FunctionContext::EXPR_SCOPE);
  EXPECT_STREQ("prepare failed", ctx->error_msg());
  // The context keeps the bare text, while the fragment's query status gets it with a prefix.
  EXPECT_EQ("UDF ERROR: prepare failed", fragment.query_status_);
  ctx->impl()->Close();

  using IntFn = IntVal (*)(FunctionContext*, const IntVal&);
  auto check_sign = lib_.Get<IntFn>(
      SymbolsUtil::MangleUserFunction("test_udf::CheckSign", {ColumnType(TYPE_INT)}));
  ctx = make();
  EXPECT_EQ(3, check_sign(ctx.get(), IntVal(3)).val);
  EXPECT_EQ(0, check_sign(ctx.get(), IntVal(0)).val);
  // Comparing the whole vector also shows that the failed prepare above added nothing to the
  // warnings and that the call with 3 was silent.
  EXPECT_EQ(std::vector<std::string>{"UDF WARNING: zero input"}, fragment.errors_);
  EXPECT_TRUE(check_sign(ctx.get(), IntVal(-1)).is_null);
  EXPECT_STREQ("negative input", ctx->error_msg());
  ctx->impl()->Close();

  auto leak = lib_.Get<IntFn>(
      SymbolsUtil::MangleUserFunction("test_udf::Leak", {ColumnType(TYPE_INT)}));
  ctx = make();
  leak(ctx.get(), IntVal(24));
  // Leaks are reported by Close, so the warning can be checked only after it. A leak is a warning
  // and leaves the context without an error.
  ctx->impl()->Close();
  EXPECT_FALSE(ctx->has_error());
  EXPECT_EQ("UDF WARNING: 24 bytes leaked via FunctionContext::Allocate()", fragment.errors_.back());

  auto over_free = lib_.Get<IntFn>(
      SymbolsUtil::MangleUserFunction("test_udf::OverFree", {ColumnType(TYPE_INT)}));
  ctx = make();
  // The fixture tracks 40 bytes and then frees 50. The excess free sets an error at once and is
  // not subtracted: Close still reports 40 bytes outstanding.
  over_free(ctx.get(), IntVal(1));
  EXPECT_STREQ("FunctionContext::Free() called with 50 bytes, but only 40 bytes are tracked "
               "via FunctionContext::TrackAllocation()",
               ctx->error_msg());
  ctx->impl()->Close();
  EXPECT_EQ("UDF WARNING: 40 bytes leaked via FunctionContext::TrackAllocation()",
            fragment.errors_.back());
}

// An average through a StringVal intermediate: two partial aggregates are
// serialized, merged and finalized, and nothing leaks.
TEST_P(UdfAbiCompilerTest, AggregateFunctions) {
  using InitFn = void (*)(FunctionContext*, StringVal*);
  using UpdateFn = void (*)(FunctionContext*, const DoubleVal&, StringVal*);
  using MergeFn = void (*)(FunctionContext*, const StringVal&, StringVal*);
  using SerializeFn = StringVal (*)(FunctionContext*, const StringVal&);
  using FinalizeFn = DoubleVal (*)(FunctionContext*, const StringVal&);
  ColumnType string_type(TYPE_STRING);
  // Passing &string_type adds the trailing StringVal* output parameter to the symbol. AvgSerialize
  // and AvgFinalize return their results, so they are looked up without it.
  auto init = lib_.Get<InitFn>(SymbolsUtil::MangleUserFunction("test_udf::AvgInit", {},
                                                               false, &string_type));
  auto update = lib_.Get<UpdateFn>(SymbolsUtil::MangleUserFunction(
      "test_udf::AvgUpdate", {ColumnType(TYPE_DOUBLE)}, false, &string_type));
  auto merge = lib_.Get<MergeFn>(SymbolsUtil::MangleUserFunction(
      "test_udf::AvgMerge", {string_type}, false, &string_type));
  auto serialize = lib_.Get<SerializeFn>(
      SymbolsUtil::MangleUserFunction("test_udf::AvgSerialize", {string_type}));
  auto finalize = lib_.Get<FinalizeFn>(
      SymbolsUtil::MangleUserFunction("test_udf::AvgFinalize", {string_type}));
  ASSERT_TRUE(init && update && merge && serialize && finalize);
  StringVal a, b, total;
  init(ctx_.get(), &a);
  init(ctx_.get(), &b);
  // State a ends as sum 6, count 3, and b as sum 10, count 1, because the NULL is not counted.
  // Merged, that is 16 / 4 = 4; counting the NULL would give 3.2, and averaging the two averages
  // would give 6.
  for (double v : {1.0, 2.0, 3.0}) update(ctx_.get(), DoubleVal(v), &a);
  update(ctx_.get(), DoubleVal::null(), &b);
  update(ctx_.get(), DoubleVal(10.0), &b);
  // Serialize frees the buffers of a and b, so neither may be used afterwards. The copies are in
  // the context's local memory and need no Free; finalize frees the buffer of total.
  StringVal sa = serialize(ctx_.get(), a);
  StringVal sb = serialize(ctx_.get(), b);
  init(ctx_.get(), &total);
  merge(ctx_.get(), sa, &total);
  merge(ctx_.get(), sb, &total);
  DoubleVal avg = finalize(ctx_.get(), total);
  EXPECT_FALSE(avg.is_null);
  EXPECT_DOUBLE_EQ(4.0, avg.val);
  ctx_->impl()->Close();
  EXPECT_FALSE(ctx_->has_error()) << ctx_->error_msg();
}

// The names become part of the library's file name (test-udfs-gcc.so, test-udfs-clang.so) and must
// match what the build puts in UDF_FIXTURE_DIR.
INSTANTIATE_TEST_SUITE_P(Compilers, UdfAbiCompilerTest, ::testing::Values("gcc", "clang"));

}  // namespace
}  // namespace orvex
