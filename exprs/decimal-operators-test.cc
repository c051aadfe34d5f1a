// Copyright (c) the Orvex developers.
//
// The decimal operators called as plans call them, against an exact model
// of their rules (exprs/decimal-operators-model.py, Debian's python3).

#include "exprs/decimal-operators.h"

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "exprs/builtin-test-util.h"
#include "util/decimal-util.h"

namespace orvex {
namespace {

ColumnType Dec(int precision, int scale) {
  return ColumnType::CreateDecimalType(precision, scale);
}

// A decimal argument holding 'unscaled' at the width of 'type'.
TestArg DecArg(const ColumnType& type, int128_t unscaled) {
  switch (type.GetByteSize()) {
    case 4: return {type, false, std::string(reinterpret_cast<const char*>(&unscaled), 4)};
    case 8: return {type, false, std::string(reinterpret_cast<const char*>(&unscaled), 8)};
    default: return {type, false, std::string(reinterpret_cast<const char*>(&unscaled), 16)};
  }
}

// The unscaled integer of a decimal result of 'type', as text, or "NULL".
std::string Unscaled(const ColumnType& type, const void* v) {
  if (v == nullptr) return "NULL";
  switch (type.GetByteSize()) {
    case 4: return std::to_string(LoadSlot<Decimal4Value>(v).value());
    case 8: return std::to_string(LoadSlot<Decimal8Value>(v).value());
    default: return Int128ToString(LoadSlot<Decimal16Value>(v).value());
  }
}

std::string Result(Expr* e, const void* v) {
  if (e->type().type == TYPE_BOOLEAN) {
    return v == nullptr ? "NULL" : *static_cast<const bool*>(v) ? "true" : "false";
  }
  return Unscaled(e->type(), v);
}

int OverflowMessages(RuntimeState* state) {
  int n = 0;
  for (const std::string& line : state->error_log()) {
    n += line.find("Expression overflowed, returning NULL") != std::string::npos;
  }
  return n;
}

// Evaluates one prepared call over rows of slot values.
class Rows {
 public:
  Rows(BuiltinCaller* caller, Expr* e) : caller_(caller), e_(e) {}
  const void* Eval(const std::vector<TestArg>& args) {
    Tuple* tuple = caller_->MakeTuple(args);
    return e_->GetValue(reinterpret_cast<TupleRow*>(&tuple));
  }

 private:
  BuiltinCaller* caller_;
  Expr* e_;
};

// The Part's own examples and the boundaries around them, each its own
// expression so that the overflow count is per expression.
TEST(DecimalOperatorsTest, Examples) {
  const int128_t nines38 = DecimalUtil::GetScaleMultiplier<int128_t>(38) - 1;
  const int128_t e37 = DecimalUtil::GetScaleMultiplier<int128_t>(37);
  const struct {
    const char* op;
    ColumnType t1;
    int128_t x;
    ColumnType t2;
    int128_t y;
    ColumnType ret;
    std::string want;
    bool overflow;
  } cases[] = {
      // Truncation, not rounding.
      {"divide", Dec(1, 0), 1, Dec(1, 0), 3, Dec(7, 6), "333333", false},
      {"divide", Dec(1, 0), -1, Dec(1, 0), 3, Dec(7, 6), "-333333", false},
      {"divide", Dec(1, 0), 7, Dec(1, 0), 0, Dec(7, 6), "NULL", false},
      {"mod", Dec(1, 0), 7, Dec(1, 0), 0, Dec(1, 0), "NULL", false},
      {"mod", Dec(1, 0), -7, Dec(1, 0), 2, Dec(1, 0), "-1", false},
      {"mod", Dec(1, 0), 7, Dec(1, 0), -2, Dec(1, 0), "1", false},
      {"add", Dec(38, 0), nines38, Dec(38, 0), 1, Dec(38, 0), "NULL", true},
      {"add", Dec(38, 0), nines38, Dec(38, 0), -nines38, Dec(38, 0), "0", false},
      {"subtract", Dec(38, 0), -nines38, Dec(38, 0), 1, Dec(38, 0), "NULL", true},
      {"multiply", Dec(38, 0), e37, Dec(3, 0), 100, Dec(38, 0), "NULL", true},
      // The full product is tested before it is scaled down.
      {"multiply", Dec(38, 10), e37, Dec(3, 2), 100, Dec(38, 10), "NULL", true},
      {"multiply", Dec(38, 10), e37, Dec(3, 2), 9, Dec(38, 10), Int128ToString(e37 * 9 / 100),
       false},
      // Alignment past 38 digits.
      {"add", Dec(38, 0), e37, Dec(38, 2), 0, Dec(38, 2), "NULL", true},
      // A 4- or 8-byte result type too narrow for the value: NULL, logged.
      {"add", Dec(9, 0), 999999999, Dec(9, 0), 999999999, Dec(9, 0), "NULL", true},
      {"multiply", Dec(18, 0), 999999999999999999, Dec(18, 0), 10, Dec(18, 0), "NULL", true},
      {"divide", Dec(9, 0), 999999999, Dec(9, 9), 1, Dec(9, 0), "NULL", true},
      {"divide", Dec(18, 0), 999999999999999999, Dec(9, 9), 1, Dec(18, 0), "NULL", true},
      {"add", Dec(9, 0), 999999999, Dec(9, 0), 999999999, Dec(10, 0), "1999999998", false},
      // Aligned past 32 bits, yet the remainder fits.
      {"mod", Dec(9, 0), -999999999, Dec(9, 9), 7, Dec(9, 9), "-2", false},
  };
  for (const auto& c : cases) {
    BuiltinCaller caller;
    Expr* e = caller.Call(c.op, {DecArg(c.t1, c.x), DecArg(c.t2, c.y)}, true, &c.ret);
    ASSERT_NE(nullptr, e) << c.op;
    const std::string where = std::string(c.op) + " " + Int128ToString(c.x) + " " +
                              Int128ToString(c.y) + " as " + c.ret.DebugString();
    EXPECT_EQ(c.want, Result(e, caller.Eval(e))) << where;
    // A second overflowing row adds no second message.
    EXPECT_EQ(c.want, Result(e, caller.Eval(e))) << where;
    EXPECT_EQ(c.overflow ? 1 : 0, OverflowMessages(caller.state())) << where;
    if (!c.overflow) {
      EXPECT_TRUE(caller.state()->error_log().empty()) << where;
    }
  }
}

TEST(DecimalOperatorsTest, ComparisonsAreExactAcrossWidthsAndScales) {
  const int128_t nines38 = DecimalUtil::GetScaleMultiplier<int128_t>(38) - 1;
  const ColumnType boolean(TYPE_BOOLEAN);
  const struct {
    ColumnType t1;
    int128_t x;
    ColumnType t2;
    int128_t y;
    int want;  // the sign of x - y
  } cases[] = {
      {Dec(3, 2), 150, Dec(2, 1), 15, 0},
      {Dec(3, 2), 150, Dec(3, 2), 151, -1},
      {Dec(5, 2), 12345, Dec(30, 10), int128_t{1234500000000}, 0},
      {Dec(5, 2), 12345, Dec(30, 10), int128_t{1234500000001}, -1},
      {Dec(5, 2), -12345, Dec(30, 10), -int128_t{1234500000001}, 1},
      // 38 digits at scale 0 against scale 38: needs the 256-bit path.
      {Dec(38, 0), nines38, Dec(38, 38), nines38, 1},
      {Dec(18, 0), 999999999999999999, Dec(18, 18), 999999999999999999, 1},
      {Dec(9, 0), -999999999, Dec(9, 9), -999999999, -1},
      {Dec(9, 9), 1, Dec(18, 0), 0, 1},
  };
  const struct {
    const char* op;
    bool lt, eq, gt;
  } ops[] = {{"eq", false, true, false}, {"ne", true, false, true}, {"lt", true, false, false},
             {"le", true, true, false},  {"gt", false, false, true}, {"ge", false, true, true}};
  BuiltinCaller caller;
  for (const auto& c : cases) {
    for (const auto& op : ops) {
      for (bool swap : {false, true}) {
        TestArg a = DecArg(c.t1, c.x), b = DecArg(c.t2, c.y);
        int want = c.want;
        if (swap) {
          std::swap(a, b);
          want = -want;
        }
        Expr* e = caller.Call(op.op, {a, b}, true, &boolean);
        ASSERT_NE(nullptr, e);
        const bool expected = want < 0 ? op.lt : want == 0 ? op.eq : op.gt;
        EXPECT_EQ(expected ? "true" : "false", Result(e, caller.Eval(e)))
            << op.op << " " << a.type.DebugString() << " " << b.type.DebugString()
            << (swap ? " swapped" : "");
      }
    }
  }
}

TEST(DecimalOperatorsTest, NullOperands) {
  const ColumnType boolean(TYPE_BOOLEAN);
  BuiltinCaller caller;
  for (const char* op : {"add", "subtract", "multiply", "divide", "mod", "eq", "lt"}) {
    const bool compare = op[0] == 'e' || op[0] == 'l';
    const ColumnType ret = compare ? boolean : Dec(20, 4);
    for (int which = 0; which < 2; ++which) {
      std::vector<TestArg> args = {DecArg(Dec(18, 4), 5), DecArg(Dec(10, 2), 3)};
      args[which] = TestArg::Null(args[which].type);
      Expr* e = caller.Call(op, args, true, &ret);
      ASSERT_NE(nullptr, e) << op;
      EXPECT_EQ(nullptr, caller.Eval(e)) << op << " NULL operand " << which;
    }
  }
}

// The planner's result type comes from outside the daemon: one the
// operators cannot produce, or a DECIMAL type without a storage width,
// fails preparation with a Status instead of stopping the process.
TEST(DecimalOperatorsTest, BadPlanTypesFailPreparation) {
  const struct {
    const char* op;
    ColumnType t1, t2, ret;
    const char* message;
  } cases[] = {
      {"add", Dec(10, 2), Dec(10, 4), Dec(12, 2), "cannot give DECIMAL(12, 2)"},
      {"subtract", Dec(10, 2), Dec(10, 4), Dec(20, 5), "cannot give"},
      {"mod", Dec(10, 2), Dec(10, 0), Dec(10, 0), "cannot give"},
      {"multiply", Dec(10, 2), Dec(10, 3), Dec(30, 6), "cannot give"},
      {"divide", Dec(10, 4), Dec(10, 0), Dec(30, 3), "cannot give"},
  };
  for (const auto& c : cases) {
    BuiltinCaller caller;
    Expr* e = nullptr;
    EXPECT_NONFATAL_FAILURE((e = caller.Call(c.op, {DecArg(c.t1, 1), DecArg(c.t2, 1)}, true,
                                             &c.ret)),
                            c.message);
    EXPECT_EQ(nullptr, e) << c.op;
  }
  for (int precision : {0, 39}) {
    ColumnType bad = Dec(38, 0);
    bad.precision = precision;
    BuiltinCaller caller;
    Expr* e = nullptr;
    EXPECT_NONFATAL_FAILURE(
        (e = caller.Call("add", {DecArg(Dec(38, 0), 1), DecArg(Dec(38, 0), 1)}, true, &bad)),
        "invalid DECIMAL");
    EXPECT_EQ(nullptr, e) << precision;
  }
}

TEST(DecimalOperatorsTest, WidthConversions) {
  bool overflow = false;
  EXPECT_EQ(-5, Decimal4ToDecimal16(Decimal4Value(-5), &overflow).value());
  EXPECT_EQ(INT32_MIN, Decimal4ToDecimal8(Decimal4Value(INT32_MIN), &overflow).value());
  EXPECT_EQ(INT64_MIN, Decimal8ToDecimal16(Decimal8Value(INT64_MIN), &overflow).value());
  EXPECT_FALSE(overflow);
  EXPECT_EQ(INT32_MAX, Decimal8ToDecimal4(Decimal8Value(INT32_MAX), &overflow).value());
  EXPECT_EQ(-INT32_MAX, Decimal16ToDecimal4(Decimal16Value(-INT32_MAX), &overflow).value());
  EXPECT_EQ(INT64_MAX, Decimal16ToDecimal8(Decimal16Value(INT64_MAX), &overflow).value());
  EXPECT_FALSE(overflow);
  // Past the integer's magnitude (the bound is the width, not a precision):
  // the low-order bits, and the flag.
  const int128_t two64 = static_cast<int128_t>(1) << 64;
  EXPECT_EQ(INT32_MIN, Decimal8ToDecimal4(Decimal8Value(INT32_MIN), &overflow).value());
  EXPECT_TRUE(overflow);
  overflow = false;
  EXPECT_EQ(7, Decimal16ToDecimal8(Decimal16Value(two64 + 7), &overflow).value());
  EXPECT_TRUE(overflow);
  overflow = false;
  EXPECT_EQ(3, Decimal16ToDecimal4(Decimal16Value(two64 + 3), &overflow).value());
  EXPECT_TRUE(overflow);
  // A set flag stays set.
  EXPECT_EQ(1, Decimal16ToDecimal4(Decimal16Value(1), &overflow).value());
  EXPECT_TRUE(overflow);
}

// Random operands in every width class of both operands and the result,
// every operator, against the exact model.
TEST(DecimalOperatorsTest, RandomAgainstExactModel) {
  std::mt19937_64 rng(42);
  auto uniform = [&](int lo, int hi) {
    return std::uniform_int_distribution<int>(lo, hi)(rng);
  };
  auto precision_in = [&](int width) {
    return width == 4 ? uniform(1, 9) : width == 8 ? uniform(10, 18) : uniform(19, 38);
  };
  // A value of the type: mostly a random number of digits, sometimes the
  // type's extremes, zero or one.
  auto operand = [&](const ColumnType& t) -> int128_t {
    const int128_t top = DecimalUtil::GetScaleMultiplier<int128_t>(t.precision) - 1;
    int128_t v;
    switch (uniform(0, 9)) {
      case 0: v = top; break;
      case 1: v = 0; break;
      case 2: v = 1; break;
      default: {
        const int digits = uniform(1, t.precision);
        const int128_t bound = DecimalUtil::GetScaleMultiplier<int128_t>(digits);
        const uint128_t r = (static_cast<uint128_t>(rng()) << 64) | rng();
        v = static_cast<int128_t>(r % static_cast<uint128_t>(bound));
      }
    }
    return uniform(0, 1) ? -v : v;
  };
  const char* const kArith[] = {"add", "subtract", "multiply", "divide", "mod"};
  const char* const kCompare[] = {"eq", "ne", "ge", "gt", "le", "lt"};
  const int kTypesPerClass = 2;
  const int kRows = 120;
  struct Call {
    std::string op;
    std::unique_ptr<BuiltinCaller> caller;
    Expr* e;
    std::vector<std::string> got;
  };
  std::vector<Call> calls;
  std::string input;
  for (int w1 : {4, 8, 16}) {
    for (int w2 : {4, 8, 16}) {
      for (int wr : {4, 8, 16}) {
        for (int k = 0; k < kTypesPerClass; ++k) {
          std::vector<std::string> ops(std::begin(kArith), std::end(kArith));
          // Comparisons have no result width: once per operand pair.
          if (wr == 4) ops.insert(ops.end(), std::begin(kCompare), std::end(kCompare));
          for (const std::string& op : ops) {
            const int p1 = precision_in(w1), p2 = precision_in(w2);
            const ColumnType t1 = Dec(p1, uniform(0, p1)), t2 = Dec(p2, uniform(0, p2));
            int rs;
            if (op == "multiply") {
              rs = uniform(0, std::min(38, t1.scale + t2.scale));
            } else if (op == "divide") {
              rs = uniform(t1.scale, 38);
            } else {
              rs = std::max(t1.scale, t2.scale);
            }
            // The result's width class where its scale allows, else the
            // narrowest one that holds the scale.
            const int pr = std::max(std::max(rs, 1), precision_in(wr));
            const bool compare = op.size() == 2;
            const ColumnType ret = compare ? ColumnType(TYPE_BOOLEAN) : Dec(pr, rs);
            Call call{op, std::make_unique<BuiltinCaller>(), nullptr, {}};
            std::vector<std::vector<TestArg>> rows;
            for (int i = 0; i < kRows; ++i) {
              const int128_t x = operand(t1), y = operand(t2);
              rows.push_back({DecArg(t1, x), DecArg(t2, y)});
              input += op + " " + std::to_string(p1) + " " + std::to_string(t1.scale) + " " +
                       Int128ToString(x) + " " + std::to_string(p2) + " " +
                       std::to_string(t2.scale) + " " + Int128ToString(y) + " " +
                       std::to_string(compare ? 0 : pr) + " " + std::to_string(rs) + "\n";
            }
            call.e = call.caller->Call(op, rows[0], true, &ret);
            ASSERT_NE(nullptr, call.e) << op << " " << t1.DebugString() << " "
                                       << t2.DebugString() << " " << ret.DebugString();
            Rows eval(call.caller.get(), call.e);
            for (const auto& row : rows) call.got.push_back(Result(call.e, eval.Eval(row)));
            calls.push_back(std::move(call));
          }
        }
      }
    }
  }
  ScopedTempDir dir;
  dir.WriteFile("input.txt", input);
  const std::string command = "/usr/bin/python3 " + std::string(DECIMAL_MODEL_PY) + " < " +
                              dir.path() + "/input.txt > " + dir.path() + "/output.txt";
  ASSERT_EQ(0, system(command.c_str())) << command;
  std::ifstream output(dir.path() + "/output.txt");
  std::istringstream lines(input);
  int cases = 0, mismatches = 0, overflows = 0;
  for (Call& call : calls) {
    bool overflowed = false;
    for (const std::string& got : call.got) {
      std::string want, line;
      ASSERT_TRUE(static_cast<bool>(std::getline(output, want)));
      std::getline(lines, line);
      ++cases;
      if (want == "OVERFLOW") {
        overflowed = true;
        ++overflows;
        want = "NULL";
      }
      if (got != want) {
        ++mismatches;
        ADD_FAILURE() << line << ": got " << got << ", want " << want;
      }
    }
    EXPECT_EQ(overflowed ? 1 : 0, OverflowMessages(call.caller->state())) << call.op;
  }
  std::cout << cases << " cases, " << overflows << " overflows, " << mismatches
            << " mismatches\n";
  EXPECT_EQ(0, mismatches);
  // The draw reaches the overflow path, not only the plain values.
  EXPECT_GT(overflows, 0);
}

}  // namespace
}  // namespace orvex
