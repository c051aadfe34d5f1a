// Copyright (c) the Orvex developers.
//
// The utility functions called as plans call them.

#include "exprs/utility-functions.h"

#include <chrono>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/version.h"
#include "exprs/builtin-test-util.h"
#include "runtime/timestamp-value.h"
#include "util/debug-util.h"

namespace orvex {
namespace {

using A = TestArg;

TEST(UtilityFunctionsTest, FnvHashes) {
  const TimestampValue ts(boost::gregorian::date(2000, 1, 1), boost::posix_time::hours(1));
  const struct {
    TestArg arg;
    int64_t want;
  } cases[] = {
      {A::Str(""), 2166136261LL},
      {A::Str("abc"), -869429227091078805LL},
      {A::Int(1), 4307505193096137732LL},
      {A::Fixed(TYPE_BOOLEAN, true), 2062020650953872396LL},
      {A::Fixed(TYPE_TINYINT, int8_t{-1}), 2061868918349179278LL},
      {A::Fixed(TYPE_SMALLINT, int16_t{300}), 4658773472702161822LL},
      {A::Big(1), -2913629776104718780LL},
      {A::Fixed(TYPE_FLOAT, 1.5f), -2672725648348128456LL},
      {A::Fixed(TYPE_DOUBLE, 1.5), -857323091034700640LL},
      // Time of day (nanoseconds), then the day number.
      {A::Fixed(TYPE_TIMESTAMP, ts), -4490206853970378326LL},
  };
  for (bool slots : {false, true}) {
    BuiltinCaller caller;
    for (const auto& c : cases) {
      // Timestamps have no literal node here: slots only.
      if (!slots && c.arg.type.type == TYPE_TIMESTAMP) continue;
      EXPECT_EQ(c.want, caller.EvalInt("fnv_hash", {c.arg}, slots))
          << SqlTypeName(c.arg.type) << (slots ? " slot" : " literal");
    }
    for (PrimitiveType t : {TYPE_STRING, TYPE_INT, TYPE_BIGINT, TYPE_BOOLEAN}) {
      EXPECT_EQ(std::nullopt, caller.EvalInt("fnv_hash", {A::Null(ColumnType(t))}, slots));
    }
  }
}

// A decimal hashes its unscaled value at the width of its type: the same
// number gives different hashes in DECIMAL(9,2), (18,2) and (38,2).
TEST(UtilityFunctionsTest, FnvHashDecimal) {
  BuiltinCaller caller;
  const ColumnType bigint(TYPE_BIGINT);
  const struct {
    int precision;
    int64_t want;
  } cases[] = {{9, 7217712021769218699LL}, {18, 7302402094390927895LL},
               {38, -6400854049153737361LL}};
  for (const auto& c : cases) {
    const ColumnType type = ColumnType::CreateDecimalType(c.precision, 2);
    TestArg arg{type, false, ""};
    // -1.23 as an unscaled -123, sign-extended to the type's width.
    const int64_t words[2] = {-123, -1};
    arg.bytes.assign(reinterpret_cast<const char*>(words), type.GetByteSize());
    Expr* e = caller.Call("fnv_hash", {arg}, true, &bigint);
    ASSERT_NE(nullptr, e);
    const int64_t* v = static_cast<const int64_t*>(caller.Eval(e));
    ASSERT_NE(nullptr, v);
    EXPECT_EQ(c.want, *v) << "precision " << c.precision;
    Expr* null_call = caller.Call("fnv_hash", {A::Null(type)}, true, &bigint);
    ASSERT_NE(nullptr, null_call);
    EXPECT_EQ(nullptr, caller.Eval(null_call));
  }
}

TEST(UtilityFunctionsTest, SessionValues) {
  {
    BuiltinCaller caller("bob", "db1", 77);
    EXPECT_EQ("bob", caller.EvalString("user", {}));
    EXPECT_EQ("db1", caller.EvalString("current_database", {}));
    EXPECT_EQ(77, caller.EvalInt("pid", {}));
  }
  {
    BuiltinCaller caller("", "", -1);
    EXPECT_EQ(std::nullopt, caller.EvalString("user", {}));
    EXPECT_EQ(std::nullopt, caller.EvalString("current_database", {}));
    EXPECT_EQ(std::nullopt, caller.EvalInt("pid", {}));
  }
  // A coordinator's context with no valid process id is NULL as well.
  for (int32_t pid : {0, -7}) {
    BuiltinCaller caller("bob", "db1", pid);
    EXPECT_EQ(std::nullopt, caller.EvalInt("pid", {})) << pid;
  }
}

TEST(UtilityFunctionsTest, Version) {
  BuiltinCaller caller;
  Expr* e = caller.Call("version", {});
  ASSERT_NE(nullptr, e);
  for (int row = 0; row < 2; ++row) {
    const StringValue* v = static_cast<const StringValue*>(caller.Eval(e));
    ASSERT_NE(nullptr, v);
    const std::string text = v->DebugString();
    EXPECT_EQ(GetVersionString(false), text);
    // "<program> version 1.4.2-kmq5 <BUILD TYPE> (build <revision>)\nBuilt on <time>",
    // the build type being this build's.
    const std::string head = std::string(program_invocation_short_name) +
                             " version 1.4.2-kmq5" ORVEX_BUILD_TYPE " (build " ORVEX_BUILD_HASH
                             ")\nBuilt on ";
    EXPECT_EQ(head, text.substr(0, head.size()));
    EXPECT_GT(text.size(), head.size());
  }
}

TEST(UtilityFunctionsTest, Sleep) {
  BuiltinCaller caller;
  EXPECT_EQ(std::nullopt, caller.EvalInt("sleep", {A::Null(ColumnType(TYPE_INT))}));
  EXPECT_EQ(1, caller.EvalInt("sleep", {A::Int(-5)}));
  EXPECT_EQ(1, caller.EvalInt("sleep", {A::Int(std::numeric_limits<int32_t>::min())}));
  EXPECT_EQ(1, caller.EvalInt("sleep", {A::Int(3)}, true));
}

// The longest sleep returns once the fragment is cancelled, instead of
// holding its thread for the whole count.
TEST(UtilityFunctionsTest, SleepObservesCancellation) {
  BuiltinCaller caller;
  for (int32_t ms : {std::numeric_limits<int32_t>::max(), UtilityFunctions::kMaxSleepMs}) {
    caller.state()->set_is_cancelled(false);
    Expr* e = caller.Call("sleep", {A::Int(ms)}, true);
    ASSERT_NE(nullptr, e);
    const bool* result = nullptr;
    std::thread sleeper([&] { result = static_cast<const bool*>(caller.Eval(e)); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    caller.state()->set_is_cancelled(true);
    sleeper.join();
    ASSERT_NE(nullptr, result);
    EXPECT_TRUE(*result);
  }
}

}  // namespace
}  // namespace orvex
