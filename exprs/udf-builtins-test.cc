// Copyright (c) the Orvex developers.
//
// The UDF-ABI built-ins called as the UDF call expression calls them: over
// a function context of a (fake) fragment.

#include "exprs/udf-builtins.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>

#include <gtest/gtest.h>

#include "runtime/mem-pool.h"
#include "runtime/mem-tracker.h"
#include "udf/udf-internal.h"
#include "udf/udf-test-util.h"

namespace orvex {
namespace {

using orvex_udf::BooleanVal;
using orvex_udf::DoubleVal;
using orvex_udf::FunctionContext;
using orvex_udf::StringVal;

class UdfBuiltinsTest : public ::testing::Test {
 protected:
  UdfBuiltinsTest()
    : pool_(&tracker_), ctx_(FunctionContextImpl::CreateContext(&fragment_, &pool_, {})) {}
  ~UdfBuiltinsTest() override {
    ctx_->impl()->Close();
    ctx_.reset();
    pool_.FreeAll();
  }

  FakeUdfFragment fragment_;
  MemTracker tracker_;
  MemPool pool_;
  std::unique_ptr<FunctionContext> ctx_;
};

TEST_F(UdfBuiltinsTest, Constants) {
  EXPECT_EQ(M_PI, UdfBuiltins::Pi(ctx_.get()).val);
  EXPECT_EQ(3.141592653589793, UdfBuiltins::Pi(ctx_.get()).val);
  EXPECT_EQ(127, UdfBuiltins::MaxTinyInt(ctx_.get()).val);
  EXPECT_EQ(-128, UdfBuiltins::MinTinyInt(ctx_.get()).val);
  EXPECT_EQ(32767, UdfBuiltins::MaxSmallInt(ctx_.get()).val);
  EXPECT_EQ(-32768, UdfBuiltins::MinSmallInt(ctx_.get()).val);
  EXPECT_EQ(2147483647, UdfBuiltins::MaxInt(ctx_.get()).val);
  EXPECT_EQ(std::numeric_limits<int32_t>::min(), UdfBuiltins::MinInt(ctx_.get()).val);
  EXPECT_EQ(9223372036854775807LL, UdfBuiltins::MaxBigInt(ctx_.get()).val);
  EXPECT_EQ(std::numeric_limits<int64_t>::min(), UdfBuiltins::MinBigInt(ctx_.get()).val);
  EXPECT_FALSE(UdfBuiltins::MinBigInt(ctx_.get()).is_null);
}

TEST_F(UdfBuiltinsTest, AbsAndFloatTests) {
  EXPECT_TRUE(UdfBuiltins::Abs(ctx_.get(), DoubleVal::null()).is_null);
  const DoubleVal neg_zero = UdfBuiltins::Abs(ctx_.get(), DoubleVal(-0.0));
  EXPECT_EQ(0.0, neg_zero.val);
  EXPECT_FALSE(std::signbit(neg_zero.val));
  EXPECT_EQ(2.5, UdfBuiltins::Abs(ctx_.get(), DoubleVal(-2.5)).val);
  EXPECT_TRUE(std::isinf(UdfBuiltins::Abs(ctx_.get(), DoubleVal(-INFINITY)).val));

  struct Case {
    DoubleVal in;
    bool nan;
    bool inf;
  };
  const Case cases[] = {
      {DoubleVal::null(), false, false}, {DoubleVal(NAN), true, false},
      {DoubleVal(INFINITY), false, true}, {DoubleVal(-INFINITY), false, true},
      {DoubleVal(1.0), false, false},     {DoubleVal(std::numeric_limits<double>::max()), false, false},
  };
  for (const Case& c : cases) {
    const BooleanVal nan = UdfBuiltins::IsNan(ctx_.get(), c.in);
    const BooleanVal inf = UdfBuiltins::IsInf(ctx_.get(), c.in);
    EXPECT_FALSE(nan.is_null);
    EXPECT_FALSE(inf.is_null);
    EXPECT_EQ(c.nan, nan.val) << c.in.val;
    EXPECT_EQ(c.inf, inf.val) << c.in.val;
  }
}

TEST_F(UdfBuiltinsTest, Lower) {
  EXPECT_TRUE(UdfBuiltins::Lower(ctx_.get(), StringVal::null()).is_null);
  const StringVal empty = UdfBuiltins::Lower(ctx_.get(), StringVal(""));
  EXPECT_FALSE(empty.is_null);
  EXPECT_EQ(0, empty.len);

  // Bytes of 0x80 and above are no letters in the C locale.
  const char in[] = "AbC-\xC3\x89\xFFZ";
  const char want[] = "abc-\xC3\x89\xFFz";
  const StringVal input(reinterpret_cast<uint8_t*>(const_cast<char*>(in)), sizeof(in) - 1);
  const StringVal out = UdfBuiltins::Lower(ctx_.get(), input);
  ASSERT_FALSE(out.is_null);
  ASSERT_EQ(static_cast<int>(sizeof(want) - 1), out.len);
  EXPECT_EQ(0, memcmp(want, out.ptr, out.len));
  // A new string from the context, not the argument's bytes.
  EXPECT_NE(input.ptr, out.ptr);
  EXPECT_EQ('A', in[0]);
  ctx_->impl()->FreeLocalAllocations();
  EXPECT_FALSE(ctx_->has_error());
}

// A context that cannot allocate gives NULL and its error, not a crash.
TEST(UdfBuiltinsMemoryTest, LowerOverMemoryLimit) {
  FakeUdfFragment fragment;
  MemTracker limited(1024, "limited");
  MemPool pool(&limited);
  std::unique_ptr<FunctionContext> ctx(FunctionContextImpl::CreateContext(&fragment, &pool, {}));
  std::string big(64 * 1024, 'Q');
  const StringVal input(reinterpret_cast<uint8_t*>(&big[0]), static_cast<int>(big.size()));
  EXPECT_TRUE(UdfBuiltins::Lower(ctx.get(), input).is_null);
  EXPECT_TRUE(ctx->has_error());
  ctx->impl()->Close();
  ctx.reset();
  pool.FreeAll();
}

}  // namespace
}  // namespace orvex
