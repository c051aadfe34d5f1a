// Copyright (c) the Orvex developers.
//
// The UDF-ABI built-ins called as the UDF call expression calls them: over
// a function context of a (fake) fragment.

#include "exprs/udf-builtins.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/mem-pool.h"
#include "runtime/mem-tracker.h"
#include "runtime/timestamp-parse-util.h"
#include "runtime/timestamp-value.h"
#include "udf/udf-internal.h"
#include "udf/udf-test-util.h"

namespace orvex {
namespace {

using orvex_udf::BooleanVal;
using orvex_udf::DoubleVal;
using orvex_udf::FunctionContext;
using orvex_udf::IntVal;
using orvex_udf::StringVal;
using orvex_udf::TimestampVal;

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

TimestampVal Ts(const std::string& text) {
  const TimestampValue value(text.data(), static_cast<int>(text.size()));
  EXPECT_FALSE(value.NotADateTime()) << text;
  TimestampVal out;
  value.ToTimestampVal(&out);
  return out;
}

std::string Text(const TimestampVal& tv) {
  if (tv.is_null) return "NULL";
  return TimestampValue::FromTimestampVal(tv).DebugString();
}

StringVal Str(const std::string& s) {
  return StringVal(reinterpret_cast<uint8_t*>(const_cast<char*>(s.data())),
                   static_cast<int>(s.size()));
}

// trunc and extract as the UDF call expression drives them: prepare with the
// constant arguments, one call per row, close. A unit given as constant is
// read by the prepare function; otherwise every row reads it.
class TruncExtractTest : public UdfBuiltinsTest {
 protected:
  static void SetUpTestSuite() { TimestampParser::Init(); }

  enum Fn { TRUNC, EXTRACT };

  // Opens the call with 'unit' as the constant second argument (or none).
  void Open(Fn fn, const StringVal* unit) {
    constant_unit_ = unit == nullptr ? StringVal::null() : *unit;
    std::vector<orvex_udf::AnyVal*> constants = {nullptr,
                                                 unit == nullptr ? nullptr : &constant_unit_};
    ctx_->impl()->SetConstantArgs(constants);
    if (fn == TRUNC) {
      UdfBuiltins::TruncPrepare(ctx_.get(), FunctionContext::EXPR_SCOPE);
    } else {
      UdfBuiltins::ExtractPrepare(ctx_.get(), FunctionContext::EXPR_SCOPE);
    }
  }
  void Close(Fn fn) {
    if (fn == TRUNC) {
      UdfBuiltins::TruncClose(ctx_.get(), FunctionContext::EXPR_SCOPE);
    } else {
      UdfBuiltins::ExtractClose(ctx_.get(), FunctionContext::EXPR_SCOPE);
    }
    EXPECT_EQ(nullptr, ctx_->GetFunctionState(FunctionContext::EXPR_SCOPE));
  }

  StringVal constant_unit_;
};

// One timestamp through every unit, first as a constant unit read once by
// the prepare function, then as the row's own text; both ways agree, and the
// unit is matched in any letter case.
TEST_F(TruncExtractTest, TruncUnitsConstantAndPerRow) {
  // A Saturday; 2014-01-01 was a Wednesday, 2014-05-01 a Thursday.
  const TimestampVal ts = Ts("2014-05-17 10:20:30.5");
  struct Case {
    const char* unit;
    const char* want;
  };
  const Case cases[] = {
      {"year", "2014-01-01 00:00:00"}, {"SYYYY", "2014-01-01 00:00:00"},
      {"YyYy", "2014-01-01 00:00:00"}, {"syear", "2014-01-01 00:00:00"},
      {"yyy", "2014-01-01 00:00:00"},  {"yy", "2014-01-01 00:00:00"},
      {"Y", "2014-01-01 00:00:00"},    {"q", "2014-04-01 00:00:00"},
      {"month", "2014-05-01 00:00:00"}, {"MON", "2014-05-01 00:00:00"},
      {"mm", "2014-05-01 00:00:00"},   {"rm", "2014-05-01 00:00:00"},
      {"ww", "2014-05-14 00:00:00"},   {"w", "2014-05-15 00:00:00"},
      {"ddd", "2014-05-17 00:00:00"},  {"dd", "2014-05-17 00:00:00"},
      {"J", "2014-05-17 00:00:00"},    {"day", "2014-05-12 00:00:00"},
      {"dy", "2014-05-12 00:00:00"},   {"d", "2014-05-12 00:00:00"},
      {"hh", "2014-05-17 10:00:00"},   {"hh12", "2014-05-17 10:00:00"},
      {"HH24", "2014-05-17 10:00:00"}, {"MI", "2014-05-17 10:20:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.unit);
    const std::string unit_text = c.unit;
    const StringVal unit = Str(unit_text);
    Open(TRUNC, &unit);
    ASSERT_NE(nullptr, ctx_->GetFunctionState(FunctionContext::EXPR_SCOPE));
    // The kept unit holds, whatever text a row carries.
    EXPECT_EQ(c.want, Text(UdfBuiltins::Trunc(ctx_.get(), ts, Str("not a unit"))));
    EXPECT_EQ("NULL", Text(UdfBuiltins::Trunc(ctx_.get(), TimestampVal::null(), unit)));
    Close(TRUNC);

    Open(TRUNC, nullptr);
    EXPECT_EQ(nullptr, ctx_->GetFunctionState(FunctionContext::EXPR_SCOPE));
    EXPECT_EQ(c.want, Text(UdfBuiltins::Trunc(ctx_.get(), ts, unit)));
    Close(TRUNC);
    ctx_->impl()->FreeLocalAllocations();
  }
  EXPECT_FALSE(ctx_->has_error());
}

TEST_F(TruncExtractTest, TruncWeekStarts) {
  struct Case {
    const char* ts;
    const char* unit;
    const char* want;
  };
  const Case cases[] = {
      // A Monday is its own week start; a date on January 1's weekday too.
      {"2014-05-12 23:59:59.999999999", "day", "2014-05-12 00:00:00"},
      {"2014-05-11 01:00:00", "day", "2014-05-05 00:00:00"},  // a Sunday
      {"2014-01-08 12:00:00", "ww", "2014-01-08 00:00:00"},
      {"2014-01-07 12:00:00", "ww", "2014-01-01 00:00:00"},
      {"2014-12-31 12:00:00", "ww", "2014-12-31 00:00:00"},
      {"2014-05-01 08:00:00", "w", "2014-05-01 00:00:00"},
      {"2014-05-31 08:00:00", "w", "2014-05-29 00:00:00"},
      // Across a year boundary and the leap day.
      {"2015-01-02 00:00:00", "day", "2014-12-29 00:00:00"},
      {"2016-03-01 00:00:00", "day", "2016-02-29 00:00:00"},
      {"2016-12-31 00:00:00", "q", "2016-10-01 00:00:00"},
      {"2016-03-31 00:00:00", "q", "2016-01-01 00:00:00"},
      {"2016-07-01 00:00:00", "q", "2016-07-01 00:00:00"},
      // The calendar's ends: no Monday before 1400-01-01 (a Wednesday).
      {"1400-01-01 10:00:00", "day", "NULL"},
      {"1400-01-06 10:00:00", "day", "1400-01-06 00:00:00"},
      {"1400-01-01 10:00:00", "year", "1400-01-01 00:00:00"},
      {"9999-12-31 23:59:59", "ww", "9999-12-31 00:00:00"},
      {"9999-12-31 23:59:59", "mi", "9999-12-31 23:59:00"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.want, Text(UdfBuiltins::Trunc(ctx_.get(), Ts(c.ts), Str(c.unit))))
        << c.ts << " " << c.unit;
  }
  EXPECT_FALSE(ctx_->has_error());
}

// Against the definition, day by day over several years: the result is on
// or before the date, on the wanted weekday, and less than a week back.
TEST_F(TruncExtractTest, GoBackToWeekdayEveryDay) {
  namespace gr = boost::gregorian;
  for (gr::date d(1999, 12, 1); d < gr::date(2005, 3, 1); d += gr::days(1)) {
    const std::string day = TimestampValue(d, boost::posix_time::time_duration(0, 0, 0, 0)).DebugString();
    for (int weekday = 0; weekday < 7; ++weekday) {
      const gr::date back = GoBackToWeekday(d, weekday);
      ASSERT_EQ(weekday, back.day_of_week().as_number()) << day;
      ASSERT_LE(back.day_number(), d.day_number()) << day;
      ASSERT_LT((d - back).days(), 7) << day;
    }
    const gr::date first_of_year(d.year(), 1, 1);
    const TimestampValue ww = TruncWW(d);
    ASSERT_EQ(first_of_year.day_of_week().as_number(),
              ww.get_date().day_of_week().as_number()) << day;
    ASSERT_GE(ww.get_date().day_number(), first_of_year.day_number()) << day;
    ASSERT_EQ(gr::date(d.year(), d.month(), 1).day_number(), TruncMonth(d).date()) << day;
    ASSERT_EQ(1, TruncDayOfWeek(d).get_date().day_of_week().as_number()) << day;
  }
}

TEST_F(TruncExtractTest, ExtractFieldsConstantAndPerRow) {
  const TimestampVal ts = Ts("2014-05-17 10:20:30.123456789");
  struct Case {
    const char* field;
    int want;
  };
  const Case cases[] = {
      {"year", 2014},  {"MONTH", 5},         {"Day", 17},  {"hour", 10},
      {"minute", 20},  {"second", 30},       {"millisecond", 123},
      {"epoch", 1400322030},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    const std::string field_text = c.field;
    const StringVal field = Str(field_text);
    Open(EXTRACT, &field);
    ASSERT_NE(nullptr, ctx_->GetFunctionState(FunctionContext::EXPR_SCOPE));
    IntVal got = UdfBuiltins::Extract(ctx_.get(), ts, StringVal::null());
    EXPECT_FALSE(got.is_null);
    EXPECT_EQ(c.want, got.val);
    EXPECT_TRUE(UdfBuiltins::Extract(ctx_.get(), TimestampVal::null(), field).is_null);
    Close(EXTRACT);

    Open(EXTRACT, nullptr);
    got = UdfBuiltins::Extract(ctx_.get(), ts, field);
    EXPECT_FALSE(got.is_null);
    EXPECT_EQ(c.want, got.val);
    Close(EXTRACT);
    ctx_->impl()->FreeLocalAllocations();
  }
  EXPECT_FALSE(ctx_->has_error());
}

TEST_F(TruncExtractTest, ExtractEpochTruncatesAndWrapsAt32Bits) {
  struct Case {
    const char* ts;
    int32_t want;
  };
  const Case cases[] = {
      {"1970-01-02 00:00:00", 86400},
      {"1969-12-31 23:59:59", -1},
      // Toward zero: half a second before the epoch is 0, not -1.
      {"1969-12-31 23:59:59.5", 0},
      {"2038-01-19 03:14:07", 2147483647},
      {"2038-01-19 03:14:08", -2147483647 - 1},
      {"1400-01-01 00:00:00", static_cast<int32_t>(static_cast<uint32_t>(-17987443200LL))},
  };
  for (const Case& c : cases) {
    const IntVal got = UdfBuiltins::Extract(ctx_.get(), Ts(c.ts), Str("epoch"));
    ASSERT_FALSE(got.is_null) << c.ts;
    EXPECT_EQ(c.want, got.val) << c.ts;
  }
}

// A value read from a time alone has no date: trunc keeps the missing date
// for the units that cut only the time of day, extract gives NULL throughout.
TEST_F(TruncExtractTest, TimeOnlyTimestamp) {
  const std::string text = "10:30:00";
  const TimestampValue value(text.data(), static_cast<int>(text.size()));
  ASSERT_TRUE(value.get_date().is_not_a_date());
  ASSERT_FALSE(value.get_time().is_special());
  TimestampVal ts;
  value.ToTimestampVal(&ts);

  for (const char* unit : {"year", "q", "month", "ww", "w", "day"}) {
    EXPECT_TRUE(UdfBuiltins::Trunc(ctx_.get(), ts, Str(unit)).is_null) << unit;
  }
  struct Case {
    const char* unit;
    int64_t want_nanos;
  };
  const Case cases[] = {{"hh", 10LL * 3600}, {"mi", 10LL * 3600 + 30 * 60}, {"dd", 0}};
  for (const Case& c : cases) {
    const TimestampVal got = UdfBuiltins::Trunc(ctx_.get(), ts, Str(c.unit));
    ASSERT_FALSE(got.is_null) << c.unit;
    const TimestampValue result = TimestampValue::FromTimestampVal(got);
    EXPECT_TRUE(result.get_date().is_not_a_date()) << c.unit;
    EXPECT_EQ(c.want_nanos * TimestampValue::NANOS_PER_SECOND, got.time_of_day) << c.unit;
  }
  for (const char* field :
       {"year", "month", "day", "hour", "minute", "second", "millisecond", "epoch"}) {
    EXPECT_TRUE(UdfBuiltins::Extract(ctx_.get(), ts, Str(field)).is_null) << field;
  }
  EXPECT_FALSE(ctx_->has_error());
}

// A constant unit that names nothing fails in the prepare function, before
// any row, with the text as written; no state is left to close.
TEST_F(TruncExtractTest, InvalidConstantUnitFailsAtPrepare) {
  struct Case {
    Fn fn;
    const char* unit;
    const char* message;
  };
  const Case cases[] = {
      {TRUNC, "Decade", "Invalid Truncate Unit: Decade"},
      {TRUNC, " year", "Invalid Truncate Unit:  year"},
      {TRUNC, "", "Invalid Truncate Unit: "},
      {EXTRACT, "Week", "invalid extract field: Week"},
      {EXTRACT, "epoch ", "invalid extract field: epoch "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.unit);
    FakeUdfFragment fragment;
    std::unique_ptr<FunctionContext> ctx(FunctionContextImpl::CreateContext(&fragment, &pool_, {}));
    const std::string unit_text = c.unit;
    StringVal unit = Str(unit_text);
    ctx->impl()->SetConstantArgs({nullptr, &unit});
    if (c.fn == TRUNC) {
      UdfBuiltins::TruncPrepare(ctx.get(), FunctionContext::EXPR_SCOPE);
    } else {
      UdfBuiltins::ExtractPrepare(ctx.get(), FunctionContext::EXPR_SCOPE);
    }
    ASSERT_TRUE(ctx->has_error());
    EXPECT_STREQ(c.message, ctx->error_msg());
    EXPECT_EQ(std::string("UDF ERROR: ") + c.message, fragment.query_status_);
    EXPECT_EQ(nullptr, ctx->GetFunctionState(FunctionContext::EXPR_SCOPE));
    if (c.fn == TRUNC) {
      UdfBuiltins::TruncClose(ctx.get(), FunctionContext::EXPR_SCOPE);
    } else {
      UdfBuiltins::ExtractClose(ctx.get(), FunctionContext::EXPR_SCOPE);
    }
    ctx->impl()->Close();
    // Nothing leaked through Allocate.
    EXPECT_TRUE(fragment.errors_.empty()) << fragment.errors_[0];
  }
}

// A per-row unit that names nothing fails the query on the first row that
// carries it, a NULL timestamp included, and that row's result is NULL.
TEST_F(TruncExtractTest, InvalidPerRowUnitFailsOnItsRow) {
  Open(TRUNC, nullptr);
  const TimestampVal ts = Ts("2014-05-17 10:20:30");
  EXPECT_EQ("2014-05-01 00:00:00", Text(UdfBuiltins::Trunc(ctx_.get(), ts, Str("MM"))));
  EXPECT_FALSE(ctx_->has_error());
  EXPECT_TRUE(UdfBuiltins::Trunc(ctx_.get(), TimestampVal::null(), Str("Hour")).is_null);
  ASSERT_TRUE(ctx_->has_error());
  EXPECT_STREQ("Invalid Truncate Unit: Hour", ctx_->error_msg());
  EXPECT_EQ("UDF ERROR: Invalid Truncate Unit: Hour", fragment_.query_status_);
  EXPECT_TRUE(UdfBuiltins::Trunc(ctx_.get(), ts, StringVal::null()).is_null);
  Close(TRUNC);

  FakeUdfFragment fragment;
  std::unique_ptr<FunctionContext> ctx(FunctionContextImpl::CreateContext(&fragment, &pool_, {}));
  ctx->impl()->SetConstantArgs({nullptr, nullptr});
  UdfBuiltins::ExtractPrepare(ctx.get(), FunctionContext::EXPR_SCOPE);
  EXPECT_FALSE(ctx->has_error());
  EXPECT_TRUE(UdfBuiltins::Extract(ctx.get(), ts, Str("SECONDS")).is_null);
  EXPECT_STREQ("invalid extract field: SECONDS", ctx->error_msg());
  EXPECT_EQ("UDF ERROR: invalid extract field: SECONDS", fragment.query_status_);
  UdfBuiltins::ExtractClose(ctx.get(), FunctionContext::EXPR_SCOPE);
  ctx->impl()->Close();
}

// A NULL constant unit is no unit: the query fails at prepare.
TEST_F(TruncExtractTest, NullConstantUnitIsInvalid) {
  const StringVal null_unit = StringVal::null();
  Open(TRUNC, &null_unit);
  EXPECT_STREQ("Invalid Truncate Unit: ", ctx_->error_msg());
  Close(TRUNC);
}

}  // namespace
}  // namespace orvex
