// Copyright (c) the Orvex developers.

#include "exprs/aggregate-functions.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/mem-pool.h"
#include "runtime/mem-tracker.h"
#include "udf/udf-internal.h"
#include "udf/udf-test-util.h"
#include "util/cpu-info.h"

namespace orvex {
namespace {

using Type = FunctionContext::Type;

// One aggregate call's function context over a fake fragment that keeps
// the error log.
class AggregateFunctionsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { CpuInfo::Init(); }

  FunctionContext* Context(Type arg_type = Type::TYPE_BIGINT, int precision = 0) {
    std::vector<FunctionContext::TypeDesc> args = {{arg_type, precision, 0}};
    contexts_.emplace_back(FunctionContextImpl::CreateContext(&fragment_, &pool_, args));
    return contexts_.back().get();
  }

  void TearDown() override {
    for (auto& ctx : contexts_) ctx->impl()->Close();
    for (const std::string& e : fragment_.errors_) {
      EXPECT_EQ(std::string::npos, e.find("leaked")) << e;
    }
    contexts_.clear();
    pool_.FreeAll();
  }

  int Count(const std::string& message) {
    int n = 0;
    for (const std::string& e : fragment_.errors_) n += e == message;
    return n;
  }

  static std::string Str(const StringVal& v) {
    return v.is_null ? "NULL" : std::string(reinterpret_cast<const char*>(v.ptr), v.len);
  }

  FakeUdfFragment fragment_;
  MemTracker tracker_;
  MemPool pool_{&tracker_};
  std::vector<std::unique_ptr<FunctionContext>> contexts_;
};

TEST_F(AggregateFunctionsTest, Counts) {
  FunctionContext* ctx = Context();
  BigIntVal count, star;
  AggregateFunctions::InitZero(ctx, &count);
  AggregateFunctions::InitZero(ctx, &star);
  EXPECT_FALSE(count.is_null);
  EXPECT_EQ(0, count.val);
  for (IntVal v : {IntVal(1), IntVal::null(), IntVal(3)}) {
    AggregateFunctions::CountUpdate(ctx, v, &count);
    AggregateFunctions::CountStarUpdate(ctx, &star);
  }
  EXPECT_EQ(2, count.val);
  EXPECT_EQ(3, star.val);
  // Counts merge by adding.
  AggregateFunctions::Sum(ctx, star, &count);
  EXPECT_EQ(5, count.val);
}

TEST_F(AggregateFunctionsTest, IntegerAndFloatingSums) {
  FunctionContext* ctx = Context();
  const int64_t max = std::numeric_limits<int64_t>::max();
  struct Case {
    std::vector<std::optional<int64_t>> inputs;
    std::optional<int64_t> sum;
  };
  const Case cases[] = {
      {{}, std::nullopt},
      {{std::nullopt, std::nullopt}, std::nullopt},
      {{1, std::nullopt, -4}, -3},
      {{max, 1}, std::numeric_limits<int64_t>::min()},
      {{std::numeric_limits<int64_t>::min(), -1}, max},
  };
  for (const Case& c : cases) {
    BigIntVal sum;
    AggregateFunctions::InitNull(ctx, &sum);
    for (const auto& in : c.inputs) {
      AggregateFunctions::Sum(ctx, in ? BigIntVal(*in) : BigIntVal::null(), &sum);
    }
    ASSERT_EQ(!c.sum, sum.is_null);
    if (c.sum) {
      EXPECT_EQ(*c.sum, sum.val);
    }
  }
  // Narrow inputs are widened before they are added.
  BigIntVal small;
  AggregateFunctions::InitNull(ctx, &small);
  AggregateFunctions::Sum(ctx, TinyIntVal(127), &small);
  AggregateFunctions::Sum(ctx, TinyIntVal(127), &small);
  EXPECT_EQ(254, small.val);
  // Each FLOAT is widened to double, not rounded back to float.
  DoubleVal fsum;
  AggregateFunctions::InitNull(ctx, &fsum);
  AggregateFunctions::Sum(ctx, FloatVal(0.1f), &fsum);
  EXPECT_EQ(0.10000000149011612, fsum.val);
  AggregateFunctions::Sum(ctx, DoubleVal(0.5), &fsum);
  EXPECT_EQ(0.60000000149011612, fsum.val);
}

// The argument is read at the width of its precision; the intermediate is
// always the whole 16 bytes.
TEST_F(AggregateFunctionsTest, DecimalWidths) {
  const __int128 big = static_cast<__int128>(1) << 63;  // above 2^63 - 1
  FunctionContext* wide = Context(Type::TYPE_DECIMAL, 19);
  DecimalVal sum, min, max;
  AggregateFunctions::InitNull(wide, &sum);
  AggregateFunctions::InitNull(wide, &min);
  AggregateFunctions::InitNull(wide, &max);
  for (__int128 v : {big, static_cast<__int128>(1)}) {
    AggregateFunctions::SumUpdate(wide, DecimalVal(v), &sum);
    AggregateFunctions::Min(wide, DecimalVal(v), &min);
    AggregateFunctions::Max(wide, DecimalVal(v), &max);
  }
  EXPECT_TRUE(sum.val16 == big + 1);
  EXPECT_TRUE(min.val16 == 1);
  EXPECT_TRUE(max.val16 == big);

  // Precision 9: only the 4-byte value counts, whatever the other bytes hold.
  FunctionContext* narrow = Context(Type::TYPE_DECIMAL, 9);
  DecimalVal arg;
  arg.val16 = (static_cast<__int128>(77) << 64) | 5;
  DecimalVal nsum;
  AggregateFunctions::InitZero(narrow, &nsum);
  AggregateFunctions::SumUpdate(narrow, arg, &nsum);
  EXPECT_TRUE(nsum.val16 == 5);
  DecimalVal minus;
  minus.val16 = (static_cast<__int128>(1) << 64) | 0xFFFFFFFFu;  // val4 = -1
  DecimalVal nmin;
  AggregateFunctions::InitNull(narrow, &nmin);
  AggregateFunctions::Min(narrow, arg, &nmin);
  AggregateFunctions::Min(narrow, minus, &nmin);
  EXPECT_EQ(-1, nmin.val4);
}

// A decimal sum that leaves 38 digits is NULL, stays so through later
// updates and merges (also of a NULL destination), and is logged once.
TEST_F(AggregateFunctionsTest, DecimalSumOverflowIsStickyAndNull) {
  __int128 max38 = 1;
  for (int i = 0; i < 38; ++i) max38 *= 10;
  max38 -= 1;
  FunctionContext* ctx = Context(Type::TYPE_DECIMAL, 38);
  DecimalVal sum;
  AggregateFunctions::InitNull(ctx, &sum);
  AggregateFunctions::SumUpdate(ctx, DecimalVal(max38), &sum);
  EXPECT_TRUE(sum.val16 == max38);
  AggregateFunctions::SumUpdate(ctx, DecimalVal(static_cast<__int128>(1)), &sum);
  EXPECT_TRUE(sum.val16 == AggregateFunctions::DECIMAL_SUM_OVERFLOW);
  // Subtracting does not bring it back.
  AggregateFunctions::SumUpdate(ctx, DecimalVal(-max38), &sum);
  EXPECT_TRUE(sum.val16 == AggregateFunctions::DECIMAL_SUM_OVERFLOW);

  // Near 2^127 the sign never flips.
  DecimalVal neg;
  AggregateFunctions::InitNull(ctx, &neg);
  AggregateFunctions::SumUpdate(ctx, DecimalVal(-max38), &neg);
  AggregateFunctions::SumUpdate(ctx, DecimalVal(-max38), &neg);
  EXPECT_TRUE(neg.val16 == AggregateFunctions::DECIMAL_SUM_OVERFLOW);

  // Merging: an overflowed source overrides a NULL or valid destination,
  // and an overflowed destination ignores every source.
  DecimalVal merged;
  AggregateFunctions::InitNull(ctx, &merged);
  AggregateFunctions::SumMerge(ctx, sum, &merged);
  EXPECT_FALSE(merged.is_null);
  EXPECT_TRUE(merged.val16 == AggregateFunctions::DECIMAL_SUM_OVERFLOW);
  AggregateFunctions::SumMerge(ctx, DecimalVal(static_cast<__int128>(-3)), &merged);
  AggregateFunctions::SumMerge(ctx, DecimalVal::null(), &merged);
  EXPECT_TRUE(merged.val16 == AggregateFunctions::DECIMAL_SUM_OVERFLOW);
  DecimalVal valid(static_cast<__int128>(7));
  AggregateFunctions::SumMerge(ctx, sum, &valid);
  EXPECT_TRUE(valid.val16 == AggregateFunctions::DECIMAL_SUM_OVERFLOW);

  EXPECT_TRUE(AggregateFunctions::DecimalSumFinalize(ctx, merged).is_null);
  EXPECT_TRUE(AggregateFunctions::DecimalSumFinalize(ctx, neg).is_null);
  DecimalVal ok = AggregateFunctions::DecimalSumFinalize(ctx, DecimalVal(max38));
  EXPECT_FALSE(ok.is_null);
  EXPECT_TRUE(ok.val16 == max38);
  EXPECT_EQ(1, Count("Expression overflowed, returning NULL"));
  // Another aggregate call logs its own.
  FunctionContext* other = Context(Type::TYPE_DECIMAL, 38);
  EXPECT_TRUE(AggregateFunctions::DecimalSumFinalize(other, merged).is_null);
  EXPECT_EQ(2, Count("Expression overflowed, returning NULL"));
}

TEST_F(AggregateFunctionsTest, MinMaxOfFixedWidthValues) {
  FunctionContext* ctx = Context(Type::TYPE_DOUBLE);
  const double nan = std::nan("");
  struct Case {
    std::vector<std::optional<double>> inputs;
    std::optional<double> min, max;  // NaN compares via isnan below
  };
  const Case cases[] = {
      {{2.0, nan, 1.0}, 1.0, 2.0},
      {{nan, 2.0, 1.0}, nan, nan},
      {{std::nullopt, 3.0, std::nullopt, 1.0, 1.0}, 1.0, 3.0},
      {{std::nullopt}, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    DoubleVal min, max;
    AggregateFunctions::InitNull(ctx, &min);
    AggregateFunctions::InitNull(ctx, &max);
    for (const auto& in : c.inputs) {
      DoubleVal v = in ? DoubleVal(*in) : DoubleVal::null();
      AggregateFunctions::Min(ctx, v, &min);
      AggregateFunctions::Max(ctx, v, &max);
    }
    ASSERT_EQ(!c.min, min.is_null);
    if (c.min) {
      EXPECT_TRUE(std::isnan(*c.min) ? std::isnan(min.val) : *c.min == min.val) << min.val;
      EXPECT_TRUE(std::isnan(*c.max) ? std::isnan(max.val) : *c.max == max.val) << max.val;
    }
  }
  BooleanVal bmin, bmax;
  AggregateFunctions::InitNull(ctx, &bmin);
  AggregateFunctions::InitNull(ctx, &bmax);
  for (bool b : {true, false}) AggregateFunctions::Min(ctx, BooleanVal(b), &bmin);
  for (bool b : {false, true}) AggregateFunctions::Max(ctx, BooleanVal(b), &bmax);
  EXPECT_FALSE(bmin.val);
  EXPECT_TRUE(bmax.val);
  // Timestamps by date, then time of day.
  TimestampVal tmin;
  AggregateFunctions::InitNull(ctx, &tmin);
  AggregateFunctions::Min(ctx, TimestampVal(2451545, 5), &tmin);
  AggregateFunctions::Min(ctx, TimestampVal(2451544, 900), &tmin);
  AggregateFunctions::Min(ctx, TimestampVal(2451544, 10), &tmin);
  EXPECT_EQ(2451544, tmin.date);
  EXPECT_EQ(10, tmin.time_of_day);
}

TEST_F(AggregateFunctionsTest, MinMaxOfStringsKeepTheirOwnCopy) {
  FunctionContext* ctx = Context(Type::TYPE_STRING);
  StringVal min, max;
  AggregateFunctions::InitNullString(ctx, &min);
  AggregateFunctions::InitNullString(ctx, &max);
  std::string a = "abc", b = "abd", empty = "";
  for (std::string* s : {&a, &b, &empty}) {
    StringVal v(reinterpret_cast<uint8_t*>(s->data()), static_cast<int32_t>(s->size()));
    AggregateFunctions::Min(ctx, v, &min);
    AggregateFunctions::Max(ctx, v, &max);
  }
  a = "zzz";  // the inputs' memory changes; the intermediates do not
  b = "zzz";
  EXPECT_FALSE(min.is_null);
  EXPECT_EQ("", Str(min));
  EXPECT_EQ("abd", Str(max));
  StringVal out = AggregateFunctions::StringValSerializeOrFinalize(ctx, max);
  EXPECT_EQ("abd", Str(out));
  EXPECT_NE(out.ptr, max.ptr);
  EXPECT_TRUE(AggregateFunctions::StringValSerializeOrFinalize(ctx, StringVal::null()).is_null);
  AggregateFunctions::StringValSerializeOrFinalize(ctx, min);
  ctx->impl()->FreeLocalAllocations();
}

TEST_F(AggregateFunctionsTest, StringConcat) {
  struct Case {
    std::vector<std::optional<std::string>> inputs;
    std::optional<std::string> separator;  // nullopt: the two-argument form
    bool null_separator;
    std::string expected;
  };
  const Case cases[] = {
      {{"a", std::nullopt, "b"}, std::nullopt, false, "a, b"},
      {{"a", std::nullopt, "b"}, "-", false, "a-b"},
      {{"a", "b"}, std::nullopt, true, "a, b"},
      {{"", "x", ""}, "", false, "x"},
      {{std::nullopt, std::nullopt}, "-", false, "NULL"},
  };
  for (const Case& c : cases) {
    FunctionContext* ctx = Context(Type::TYPE_STRING);
    StringVal result;
    AggregateFunctions::InitNullString(ctx, &result);
    std::string sep_text = c.separator.value_or("");
    StringVal sep = c.null_separator ? StringVal::null() : StringVal(sep_text.c_str());
    for (const auto& in : c.inputs) {
      StringVal v = in ? StringVal(in->c_str()) : StringVal::null();
      if (c.separator || c.null_separator) {
        AggregateFunctions::StringConcat(ctx, v, sep, &result);
      } else {
        AggregateFunctions::StringConcat(ctx, v, &result);
      }
    }
    EXPECT_EQ(c.expected, Str(result));
    if (!result.is_null) ctx->Free(result.ptr);
  }
}

// A result that would pass the largest string is an error before anything
// is allocated, not a wrapped length.
TEST_F(AggregateFunctionsTest, StringConcatBeyondTheLargestString) {
  FunctionContext* ctx = Context(Type::TYPE_STRING);
  StringVal result(ctx->Allocate(1), std::numeric_limits<int32_t>::max() - 2);
  int64_t before = tracker_.consumption();
  AggregateFunctions::StringConcat(ctx, StringVal("ab"), &result);
  EXPECT_TRUE(ctx->has_error());
  EXPECT_EQ(std::numeric_limits<int32_t>::max() - 2, result.len);
  EXPECT_EQ(before, tracker_.consumption());
  ctx->Free(result.ptr);
}

}  // namespace
}  // namespace orvex
