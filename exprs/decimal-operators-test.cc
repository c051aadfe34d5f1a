// Copyright (c) the Orvex developers.
//
// The decimal operators, casts and functions called as plans call them,
// against an exact model of their rules (exprs/decimal-operators-model.py,
// Debian's python3).

#include "exprs/decimal-operators.h"

#include <cinttypes>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "exprs/builtin-test-util.h"
#include "exprs/cast-test-util.h"
#include "exprs/decimal-functions.h"
#include "runtime/string-parser.h"
#include "runtime/timestamp-value.h"
#include "util/decimal-util.h"

namespace orvex {
namespace {

// Tests DECIMAL operators, casts, functions and CASE by evaluating prepared expressions and
// comparing the results as text. The example tests hold expected values written by hand and count
// overflow messages. The two random tests send the same rows to an expression and, as text lines,
// to the Python model; CompareWithModel then pairs answers with rows by position, so input lines
// and calls must be appended in the same order. DecArg writes unscaled integers into arguments,
// and Unscaled and Result read results back. Tests that count messages need a new caller per
// expression, because the count covers the caller's whole log.
ColumnType Dec(int precision, int scale) {
  return ColumnType::CreateDecimalType(precision, scale);
}

// A decimal argument holding 'unscaled' at the width of 'type'.
TestArg DecArg(const ColumnType& type, int128_t unscaled) {
  // Copies the low-order bytes of the 16-byte integer, which relies on a little-endian machine: -5
  // as a DECIMAL(9, 0) becomes fb ff ff ff. A value too wide for the type would be cut without
  // notice, so the caller must pass one that fits.
  switch (type.GetByteSize()) {
    case 4: return {type, false, std::string(reinterpret_cast<const char*>(&unscaled), 4)};
    case 8: return {type, false, std::string(reinterpret_cast<const char*>(&unscaled), 8)};
    default: return {type, false, std::string(reinterpret_cast<const char*>(&unscaled), 16)};
  }
}

// The unscaled integer of a decimal result of 'type', as text, or "NULL".
std::string Unscaled(const ColumnType& type, const void* v) {
  if (v == nullptr) return "NULL";
  // LoadSlot is used instead of a cast because a 16-byte DECIMAL slot may lie on an 8-byte
  // boundary, as SixteenByteSlotsAtEitherAlignment shows.
  switch (type.GetByteSize()) {
    case 4: return std::to_string(LoadSlot<Decimal4Value>(v).value());
    case 8: return std::to_string(LoadSlot<Decimal8Value>(v).value());
    // std::to_string has no overload for a 128-bit integer.
    default: return Int128ToString(LoadSlot<Decimal16Value>(v).value());
  }
}

// Comparing the bits needs no tolerance and tells 0 from -0. The text has two digits per byte,
// with leading zeros kept: -0.5 as a DOUBLE is bfe0000000000000 and 0.1 as a FLOAT is 3dcccccd.
template <typename Bits, typename F>
std::string HexBits(const void* v) {
  Bits bits;
  memcpy(&bits, v, sizeof(bits));
  char text[20];
  snprintf(text, sizeof(text), "%0*" PRIx64, static_cast<int>(2 * sizeof(Bits)),
           static_cast<uint64_t>(bits));
  return text;
}

// A result as the model writes it: decimals as their unscaled integer (as
// their text when 'readable'), FLOAT and DOUBLE as their bits in hex.
std::string Result(Expr* e, const void* v, bool readable = false) {
  if (v == nullptr) return "NULL";
  const ColumnType& t = e->type();
  switch (t.type) {
    case TYPE_BOOLEAN: return *static_cast<const bool*>(v) ? "true" : "false";
    case TYPE_TINYINT: return std::to_string(*static_cast<const int8_t*>(v));
    case TYPE_SMALLINT: return std::to_string(*static_cast<const int16_t*>(v));
    case TYPE_INT: return std::to_string(*static_cast<const int32_t*>(v));
    case TYPE_BIGINT: return std::to_string(*static_cast<const int64_t*>(v));
    case TYPE_FLOAT: return HexBits<uint32_t, float>(v);
    case TYPE_DOUBLE: return HexBits<uint64_t, double>(v);
    case TYPE_STRING: {
      const StringValue* s = static_cast<const StringValue*>(v);
      return std::string(s->ptr, s->len);
    }
    case TYPE_TIMESTAMP: return static_cast<const TimestampValue*>(v)->DebugString();
    default: break;
  }
  // A type not listed above is taken to be a DECIMAL from here on. The unscaled form is what the
  // model writes, such as 333333 for a DECIMAL(7, 6), where the readable form is 0.333333.
  if (!readable) return Unscaled(t, v);
  switch (t.GetByteSize()) {
    case 4: return LoadSlot<Decimal4Value>(v).ToString(t);
    case 8: return LoadSlot<Decimal8Value>(v).ToString(t);
    default: return LoadSlot<Decimal16Value>(v).ToString(t);
  }
}

// Counts the log lines that contain the message, adding the comparison with npos as 0 or 1. The
// wording must match what the operators log: if it changes there, tests that expect one message
// find none and fail.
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
    // A row is treated as an array of tuple pointers, so the address of the local pointer serves
    // as a row of one tuple and ends with this call. The users of Rows turn the result into text
    // before the next Eval, so it doesn't matter if the next row reuses its storage.
    return e_->GetValue(reinterpret_cast<TupleRow*>(&tuple));
  }

 private:
  BuiltinCaller* caller_;
  Expr* e_;
};

// The Part's own examples and the boundaries around them, each its own
// expression so that the overflow count is per expression.
TEST(DecimalOperatorsTest, Examples) {
  // The largest value of a 38-digit type, 10^38 - 1. It leaves little room in 128 bits, which end
  // near 1.7 * 10^38, so adding 1 tests the precision and not the integer's width.
  const int128_t nines38 = DecimalUtil::GetScaleMultiplier<int128_t>(38) - 1;
  const int128_t e37 = DecimalUtil::GetScaleMultiplier<int128_t>(37);
  // Operands and results are unscaled. 1 / 3 as DECIMAL(7, 6) is 1 * 10^6 / 3 = 333333. In the
  // scaled multiply the scales add up to 12 and the result has 10, so two digits are dropped:
  // 10^37 * 9 still fits 38 digits and becomes 9 * 10^35, while 10^37 * 100 is refused although
  // dropping two digits would bring it back to 10^37.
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
  // A zero divisor gives NULL with no message, unlike an overflow. In the last case -999999999 is
  // aligned to -999999999 * 10^9; modulo 7 the two factors leave 5 and 6, their product 30 leaves
  // 2, and the sign follows the dividend, giving -2.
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
    // The whole log must be empty, which also catches a message of another kind, such as one for a
    // zero divisor.
    if (!c.overflow) {
      EXPECT_TRUE(caller.state()->error_log().empty()) << where;
    }
  }
}

// The numeric values decide, not the unscaled integers: 12345 at scale 2 equals 1234500000000 at
// scale 10, because aligning multiplies by 10^8. Aligning 38 nines from scale 0 to scale 38 gives
// nearly 10^76, far past 128 bits but within 256.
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
  // Holds each operator's answer for x less than, equal to and greater than y, so one sign per
  // case is enough to check six operators.
  const struct {
    const char* op;
    bool lt, eq, gt;
  } ops[] = {{"eq", false, true, false}, {"ne", true, false, true}, {"lt", true, false, false},
             {"le", true, true, false},  {"gt", false, false, true}, {"ge", false, true, true}};
  // One caller can serve all the cases because no overflow messages are counted here.
  BuiltinCaller caller;
  for (const auto& c : cases) {
    for (const auto& op : ops) {
      for (bool swap : {false, true}) {
        TestArg a = DecArg(c.t1, c.x), b = DecArg(c.t2, c.y);
        int want = c.want;
        if (swap) {
          std::swap(a, b);
          // The sign of y - x is the opposite of that of x - y: 1.50 against 1.51 wants -1, and
          // swapped it wants 1.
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
    // Tells comparisons by their first letter, which works for the names in this list; an
    // arithmetic operator starting with e or l would wrongly get a BOOLEAN result.
    const bool compare = op[0] == 'e' || op[0] == 'l';
    // Scale 4 suits every arithmetic operator here: it is the larger operand scale for add,
    // subtract and mod, no more than the sum 6 for multiply, and no less than the dividend's 4 for
    // divide.
    const ColumnType ret = compare ? boolean : Dec(20, 4);
    for (int which = 0; which < 2; ++which) {
      // Both values are small and nonzero, so neither overflow nor a zero divisor can be the cause
      // of a NULL result.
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
  // Each result scale breaks its operator's rule. Add, subtract and mod need the larger operand
  // scale, so 2 and 5 fail where 4 is due and 0 where 2 is. Multiply allows at most the sum of the
  // scales, 5, and is given 6. Divide needs at least the dividend's scale, 4, and is given 3.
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
    // Call reports a failed preparation as a gtest failure and returns null. The macro takes up
    // that failure and passes only if there is exactly one and its text contains the message. The
    // extra parentheses keep the commas inside the braces from splitting the macro's arguments.
    EXPECT_NONFATAL_FAILURE((e = caller.Call(c.op, {DecArg(c.t1, 1), DecArg(c.t2, 1)}, true,
                                             &c.ret)),
                            c.message);
    EXPECT_EQ(nullptr, e) << c.op;
  }
  for (int precision : {0, 39}) {
    // Starts from a legal type and overwrites the field, so that the bad precision does not go
    // through CreateDecimalType. The values 0 and 39 lie just outside the legal 1 to 38.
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
  // Widening keeps the value and leaves the flag clear, even for the smallest integer of the
  // narrower width.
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
  // The bound is the same on both sides of zero. INT32_MIN has the magnitude 2^31, one more than
  // INT32_MAX, so it sets the flag although its bits fit and the value comes back unchanged.
  EXPECT_EQ(INT32_MIN, Decimal8ToDecimal4(Decimal8Value(INT32_MIN), &overflow).value());
  EXPECT_TRUE(overflow);
  overflow = false;
  // Only the low 64 bits are kept, so 2^64 + 7 comes back as 7. The value alone looks valid, and
  // the flag is the one sign of the loss.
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
// One expression of a random test against the exact model, with what it
// gave for each row, in the order of the model's input lines.
struct ModelCall {
  std::string what;
  // Kept until the comparison, which counts the overflow messages in this caller's state. Sharing
  // a caller between two calls would mix their counts.
  std::unique_ptr<BuiltinCaller> caller;
  Expr* e = nullptr;
  std::vector<std::string> got;
};

// Runs the exact model over 'input' (one case per line, the calls' rows in
// order) and compares each answer with what the call got. "OVERFLOW" means
// NULL, and a call with such a row logs exactly one overflow message. At
// most 'max_reported' mismatches are reported one by one; returns how many
// answers overflowed.
int CompareWithModel(const std::string& input, const std::vector<ModelCall>& calls,
                     int max_reported) {
  ScopedTempDir dir;
  dir.WriteFile("input.txt", input);
  const std::string command = "/usr/bin/python3 " + std::string(DECIMAL_MODEL_PY) + " < " +
                              dir.path() + "/input.txt > " + dir.path() + "/output.txt";
  // A failing model is reported, but the comparison goes on; answers it did not write are caught
  // in the loop.
  EXPECT_EQ(0, system(command.c_str())) << command;
  std::ifstream output(dir.path() + "/output.txt");
  // Read in step with the answers only so that a failure can show the input line it belongs to.
  std::istringstream lines(input);
  int cases = 0, mismatches = 0, overflows = 0;
  // Position is the only link between a row and its answer, so this loop must visit calls and rows
  // in the order in which their input lines were written.
  for (const ModelCall& call : calls) {
    bool overflowed = false;
    for (const std::string& got : call.got) {
      std::string want, line;
      // Stops at the first missing answer, as otherwise each remaining row would be compared with
      // an empty string and add a failure of its own.
      if (!std::getline(output, want)) {
        ADD_FAILURE() << "the model gave fewer answers than there are rows";
        return overflows;
      }
      std::getline(lines, line);
      ++cases;
      if (want == "OVERFLOW") {
        overflowed = true;
        ++overflows;
        // An overflow looks like any other NULL in the result, so the value cannot show which one
        // it was. That is left to the message count after the loop.
        want = "NULL";
      }
      // The count goes up before it is tested against the limit, so mismatches past the limit are
      // still counted and fail the final check.
      if (got != want && ++mismatches <= max_reported) {
        ADD_FAILURE() << call.what << ": " << line << ": got " << got << ", want " << want;
      }
    }
    // Three overflowing rows in a call still want one message, and a call whose NULLs have other
    // causes wants none.
    EXPECT_EQ(overflowed ? 1 : 0, OverflowMessages(call.caller->state())) << call.what;
  }
  std::cout << cases << " cases, " << overflows << " overflows, " << mismatches
            << " mismatches\n";
  EXPECT_EQ(0, mismatches);
  return overflows;
}

TEST(DecimalOperatorsTest, RandomAgainstExactModel) {
  // The seed is fixed so that runs can be repeated. A draw added anywhere shifts the ones after it
  // and so changes the later cases. The distribution's mapping is left to the standard library, so
  // another library may draw other cases from the same seed.
  std::mt19937_64 rng(42);
  auto uniform = [&](int lo, int hi) {
    return std::uniform_int_distribution<int>(lo, hi)(rng);
  };
  auto precision_in = [&](int width) {
    // Up to 9 digits fit a 32-bit integer, up to 18 a 64-bit one, and up to 38 a 128-bit one, so
    // the precision decides the storage width.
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
        // Choosing the number of digits first gives short values a fair share. Drawn evenly from
        // the whole range of a DECIMAL(38, 0), a value below 10^19 would hardly come up.
        const int digits = uniform(1, t.precision);
        const int128_t bound = DecimalUtil::GetScaleMultiplier<int128_t>(digits);
        // Two 64-bit draws fill 128 bits. The arithmetic is unsigned so that the remainder cannot
        // be negative; with 3 digits it lies in 0 to 999.
        const uint128_t r = (static_cast<uint128_t>(rng()) << 64) | rng();
        v = static_cast<int128_t>(r % static_cast<uint128_t>(bound));
      }
    }
    // The sign is drawn last, so the largest value turns up as the smallest too.
    return uniform(0, 1) ? -v : v;
  };
  const char* const kArith[] = {"add", "subtract", "multiply", "divide", "mod"};
  const char* const kCompare[] = {"eq", "ne", "ge", "gt", "le", "lt"};
  const int kTypesPerClass = 2;
  // The 27 width combinations, 2 types and 5 arithmetic operators make 270 calls, and the 9
  // operand pairs, 2 types and 6 comparisons another 108. With 120 rows each that is 45360 cases.
  const int kRows = 120;
  std::vector<ModelCall> calls;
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
            // The result scale must follow the rules that BadPlanTypesFailPreparation tests from
            // the other side: at most the sum of the scales for multiply, at least the dividend's
            // for divide, and exactly the larger one for the rest. Any other scale would fail in
            // preparation and end the test.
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
            // The comparison names have two letters and the arithmetic names three or more. A new
            // operator has to keep to this or the test needs another way to tell them apart.
            const bool compare = op.size() == 2;
            const ColumnType ret = compare ? ColumnType(TYPE_BOOLEAN) : Dec(pr, rs);
            ModelCall call{op, std::make_unique<BuiltinCaller>(), nullptr, {}};
            std::vector<std::vector<TestArg>> rows;
            for (int i = 0; i < kRows; ++i) {
              const int128_t x = operand(t1), y = operand(t2);
              rows.push_back({DecArg(t1, x), DecArg(t2, y)});
              // A line holds the operator, then precision, scale and unscaled value of each
              // operand, then the result's precision and scale. 1 / 3 as DECIMAL(7, 6) reads
              // "divide 1 0 1 1 0 3 7 6". A comparison has no result precision and writes 0 for
              // it.
              input += op + " " + std::to_string(p1) + " " + std::to_string(t1.scale) + " " +
                       Int128ToString(x) + " " + std::to_string(p2) + " " +
                       std::to_string(t2.scale) + " " + Int128ToString(y) + " " +
                       std::to_string(compare ? 0 : pr) + " " + std::to_string(rs) + "\n";
            }
            // Prepared once with the first row and then evaluated over all 120, so anything
            // wrongly carried from one row to the next shows up as a mismatch.
            call.e = call.caller->Call(op, rows[0], true, &ret);
            ASSERT_NE(nullptr, call.e) << op << " " << t1.DebugString() << " "
                                       << t2.DebugString() << " " << ret.DebugString();
            Rows eval(call.caller.get(), call.e);
            for (const auto& row : rows) call.got.push_back(Result(call.e, eval.Eval(row)));
            // Moving the call moves only the pointer to its caller, not the caller itself, so the
            // state that CompareWithModel reads later stays where it is.
            calls.push_back(std::move(call));
          }
        }
      }
    }
  }
  // The limit is far above the number of cases, so each mismatch is reported.
  const int overflows = CompareWithModel(input, calls, 1 << 30);
  // The draw reaches the overflow path, not only the plain values.
  EXPECT_GT(overflows, 0);
}

TestArg DoubleArg(double d) { return TestArg::Fixed(TYPE_DOUBLE, d); }

// A decimal value written as text, at the scale of 'type'.
TestArg DecText(const ColumnType& type, const std::string& text) {
  StringParser::ParseResult result;
  // Parses at 128 bits whatever the width of the type, and DecArg then keeps the bytes the type
  // needs. "-1.25" at DECIMAL(5, 2) becomes -125.
  const Decimal16Value v =
      StringParser::StringToDecimal<int128_t>(text.data(), static_cast<int>(text.size()), type,
                                              &result);
  // A mistyped literal fails here and not later as a puzzling wrong result.
  EXPECT_EQ(StringParser::PARSE_SUCCESS, result) << text;
  return DecArg(type, v.value());
}

// The casts' own examples, each its own expression so that the overflow
// message is counted per expression.
TEST(DecimalCastsTest, Examples) {
  const int64_t e9 = 1000000000;
  // Casts out of DECIMAL to an integer keep the low-order bits without a message: 2^32 + 1 becomes
  // 1 as INT, and 2^70 + 300 becomes 300 - 256 = 44 as TINYINT. The double nearest to 1e38 lies
  // just below 10^38, so it fits 38 digits while 2e38 does not. For a timestamp the value counts
  // seconds from 1970-01-01, so 86400 is the next day.
  const struct {
    TestArg from;
    ColumnType to;
    std::string want;  // decimals as text
    // Says whether the message is logged, not whether the result is NULL: text that is no number
    // or has too many digits gives NULL with an empty log.
    bool overflow;
  } cases[] = {
      // Truncated: 0.29 * 100 is 28.999999999999996 in double.
      {DoubleArg(0.29), Dec(3, 2), "0.28", false},
      {DoubleArg(-0.29), Dec(3, 2), "-0.28", false},
      {TestArg::Fixed(TYPE_FLOAT, 1.5f), Dec(2, 1), "1.5", false},
      {DoubleArg(1e38), Dec(38, 0), "99999999999999997748809823456034029568", false},
      {DoubleArg(2e38), Dec(38, 0), "NULL", true},
      {DoubleArg(std::nan("")), Dec(10, 2), "NULL", true},
      {DoubleArg(-INFINITY), Dec(10, 2), "NULL", true},
      // 9.9999999999999995 is 10 in double: past the precision.
      {DoubleArg(9.9999999999999995), Dec(1, 0), "NULL", true},
      {TestArg::Big(e9), Dec(9, 0), "NULL", true},
      {TestArg::Big(e9 - 1), Dec(9, 0), "999999999", false},
      {TestArg::Big(-(e9 - 1)), Dec(9, 0), "-999999999", false},
      {TestArg::Big(10000000), Dec(9, 2), "NULL", true},
      {TestArg::Big(INT64_MIN), Dec(38, 0), "-9223372036854775808", false},
      {TestArg::Fixed(TYPE_TINYINT, int8_t{-128}), Dec(3, 0), "-128", false},
      {TestArg::Fixed(TYPE_SMALLINT, int16_t{-32768}), Dec(4, 0), "NULL", true},
      {TestArg::Int(7), Dec(19, 18), "7.000000000000000000", false},
      {DecText(Dec(5, 2), "-1.25"), ColumnType(TYPE_INT), "-1", false},
      {DecArg(Dec(12, 0), (int128_t{1} << 32) + 1), ColumnType(TYPE_INT), "1", false},
      {DecArg(Dec(38, 0), (int128_t{1} << 70) + 300), ColumnType(TYPE_TINYINT), "44", false},
      {TestArg::Str("1.239"), Dec(3, 2), "1.23", false},
      {TestArg::Str("-0.5"), Dec(3, 2), "-0.50", false},
      {TestArg::Str(" \t+007.10 \n"), Dec(4, 2), "7.10", false},
      {TestArg::Str("abc"), Dec(3, 2), "NULL", false},
      {TestArg::Str("12345"), Dec(4, 0), "NULL", false},
      {TestArg::Str("1 2"), Dec(4, 0), "NULL", false},
      {TestArg::Str("99999999999999999999999999999999999999"), Dec(38, 0),
       "99999999999999999999999999999999999999", false},
      {DecText(Dec(4, 2), "-0.05"), ColumnType(TYPE_STRING), "-0.05", false},
      {DecText(Dec(4, 2), "0"), ColumnType(TYPE_STRING), "0.00", false},
      {DecText(Dec(4, 2), "-12.3"), ColumnType(TYPE_STRING), "-12.30", false},
      {DecText(Dec(2, 0), "12"), ColumnType(TYPE_STRING), "12", false},
      {DecText(Dec(5, 0), "86400"), ColumnType(TYPE_TIMESTAMP), "1970-01-02 00:00:00", false},
      {DecText(Dec(5, 0), "-1"), ColumnType(TYPE_TIMESTAMP), "1969-12-31 23:59:59", false},
      {DecText(Dec(6, 1), "1.5"), ColumnType(TYPE_TIMESTAMP), "1970-01-01 00:00:01.500000000",
       false},
      // Seconds beyond any date: a timestamp with neither part, not a crash.
      {DecText(Dec(38, 0), "10000000000000000000000000000000000000"),
       ColumnType(TYPE_TIMESTAMP), "", false},
      {DecText(Dec(3, 2), "0.00"), ColumnType(TYPE_BOOLEAN), "false", false},
      {DecText(Dec(3, 2), "0.01"), ColumnType(TYPE_BOOLEAN), "true", false},
      {DecText(Dec(4, 2), "-0.5"), ColumnType(TYPE_DOUBLE), "bfe0000000000000", false},
      {DecText(Dec(4, 2), "0.1"), ColumnType(TYPE_FLOAT), "3dcccccd", false},
      // Between decimals: truncated, not rounded.
      {DecText(Dec(5, 3), "12.345"), Dec(4, 1), "12.3", false},
      {DecText(Dec(5, 3), "-12.345"), Dec(4, 1), "-12.3", false},
      {DecText(Dec(5, 3), "-12.345"), Dec(1, 0), "NULL", true},
      {DecText(Dec(38, 0), "10000000000000000000000000000000000000"), Dec(38, 2), "NULL", true},
      {DecText(Dec(38, 2), "1234567.89"), Dec(9, 2), "1234567.89", false},
      {DecText(Dec(38, 2), "12345678.9"), Dec(9, 2), "NULL", true},
      {DecText(Dec(9, 9), "0.123456789"), Dec(38, 37), "0.1234567890000000000000000000000000000",
       false},
  };
  for (const auto& c : cases) {
    BuiltinCaller caller;
    Expr* e = caller.Cast(c.from, c.to, true);
    ASSERT_NE(nullptr, e) << c.from.type.DebugString() << " to " << c.to.DebugString();
    const std::string where = c.from.type.DebugString() + " to " + c.to.DebugString();
    EXPECT_EQ(c.want, Result(e, caller.Eval(e), true)) << where;
    // A second overflowing row adds no second message.
    EXPECT_EQ(c.want, Result(e, caller.Eval(e), true)) << where;
    EXPECT_EQ(c.overflow ? 1 : 0, OverflowMessages(caller.state())) << where;
    if (!c.overflow) {
      EXPECT_TRUE(caller.state()->error_log().empty()) << where;
    }
    // A NULL value is NULL, for every cast.
    BuiltinCaller null_caller;
    // Uses a caller of its own with the same source and target types, so the log checked above
    // belongs to the value's expression alone.
    Expr* n = null_caller.Cast(TestArg::Null(c.from.type), c.to, true);
    ASSERT_NE(nullptr, n) << where;
    EXPECT_EQ(nullptr, null_caller.Eval(n)) << where;
  }
}

// The functions' own examples: one argument, or a constant scale.
TEST(DecimalFunctionsTest, Examples) {
  const int128_t nines38 = DecimalUtil::GetScaleMultiplier<int128_t>(38) - 1;
  // Ties are rounded away from zero, so 2.5 gives 3 and -2.5 gives -3. A negative scale rounds to
  // tens, hundreds and so on: 150 to scale -2 gives 200. The half of 38 nines is 5 * 10^37 - 1,
  // one below the tie for scale -38, and so gives 0.
  const struct {
    const char* fn;
    TestArg arg;
    // When empty, the function is called with one argument and rounds to scale 0; abs takes no
    // scale at all.
    std::optional<int> scale;  // the constant second argument
    ColumnType ret;
    std::string want;
    bool overflow;
  } cases[] = {
      {"round", DecText(Dec(2, 1), "2.5"), {}, Dec(2, 0), "3", false},
      {"round", DecText(Dec(2, 1), "-2.5"), {}, Dec(2, 0), "-3", false},
      {"round", DecText(Dec(2, 1), "2.4"), {}, Dec(2, 0), "2", false},
      {"round", DecText(Dec(3, 2), "2.49"), {}, Dec(2, 0), "2", false},
      {"ceil", DecText(Dec(2, 1), "-0.5"), {}, Dec(2, 0), "0", false},
      {"ceil", DecText(Dec(2, 1), "0.1"), {}, Dec(2, 0), "1", false},
      {"ceil", DecText(Dec(3, 2), "0.01"), {}, Dec(2, 0), "1", false},
      {"floor", DecText(Dec(2, 1), "-0.5"), {}, Dec(2, 0), "-1", false},
      {"floor", DecText(Dec(2, 1), "0.9"), {}, Dec(2, 0), "0", false},
      {"floor", DecText(Dec(3, 2), "-0.01"), {}, Dec(2, 0), "-1", false},
      {"floor", DecText(Dec(3, 2), "0.99"), {}, Dec(2, 0), "0", false},
      {"truncate", DecText(Dec(2, 1), "-1.9"), {}, Dec(2, 0), "-1", false},
      {"round", DecText(Dec(5, 4), "1.2345"), 2, Dec(4, 2), "1.23", false},
      {"round", DecText(Dec(4, 3), "1.235"), 2, Dec(4, 2), "1.24", false},
      {"round", DecText(Dec(4, 3), "-1.235"), 2, Dec(4, 2), "-1.24", false},
      {"truncate", DecText(Dec(4, 3), "1.239"), 2, Dec(4, 2), "1.23", false},
      {"truncate", DecText(Dec(4, 3), "-1.239"), 2, Dec(4, 2), "-1.23", false},
      {"round", DecText(Dec(4, 1), "149.9"), -2, Dec(4, 0), "100", false},
      {"round", DecText(Dec(4, 0), "150"), -2, Dec(4, 0), "200", false},
      {"round", DecText(Dec(4, 0), "-150"), -2, Dec(4, 0), "-200", false},
      {"truncate", DecText(Dec(4, 0), "199"), -2, Dec(4, 0), "100", false},
      {"truncate", DecText(Dec(4, 0), "-199"), -2, Dec(4, 0), "-100", false},
      {"abs", DecText(Dec(3, 2), "-0.05"), {}, Dec(3, 2), "0.05", false},
      {"abs", DecArg(Dec(38, 0), -nines38), {}, Dec(38, 0), Int128ToString(nines38), false},
      // A rounded value past the result's precision is an overflow, like
      // any other value that does not fit its type.
      {"round", DecText(Dec(3, 2), "9.99"), {}, Dec(1, 0), "NULL", true},
      {"round", DecText(Dec(9, 0), "999999999"), -9, Dec(9, 0), "NULL", true},
      {"round", DecText(Dec(9, 0), "999999999"), -9, Dec(10, 0), "1000000000", false},
      {"round", DecArg(Dec(38, 0), nines38), -1, Dec(38, 0), "NULL", true},
      {"truncate", DecArg(Dec(38, 0), nines38), -37, Dec(38, 0), "90000000000000000000000000000000000000", false},
      {"round", DecArg(Dec(38, 0), nines38 / 2), -38, Dec(38, 0), "0", false},
      // Powers beyond any width: every value is below half of them.
      {"round", DecArg(Dec(38, 0), nines38), -39, Dec(38, 0), "0", false},
      {"round", DecText(Dec(9, 0), "999999999"), -10, Dec(9, 0), "0", false},
      {"truncate", DecArg(Dec(38, 0), -nines38), std::numeric_limits<int>::min(), Dec(38, 0),
       "0", false},
      // The rescale itself overflows.
      {"round", DecArg(Dec(38, 0), nines38), 2, Dec(38, 2), "NULL", true},
  };
  for (const auto& c : cases) {
    BuiltinCaller caller;
    std::vector<TestArg> args = {c.arg};
    if (c.scale) args.push_back(TestArg::Int(*c.scale));
    // The final 1 makes just the first argument a slot of the row. A scale after it stays a
    // constant, which preparation insists on.
    Expr* e = caller.Call(c.fn, args, true, &c.ret, 1);
    const std::string where = std::string(c.fn) + " " + c.arg.type.DebugString() +
                              (c.scale ? " to " + std::to_string(*c.scale) : "");
    ASSERT_NE(nullptr, e) << where;
    EXPECT_EQ(c.want, Result(e, caller.Eval(e), true)) << where;
    EXPECT_EQ(c.want, Result(e, caller.Eval(e), true)) << where;
    EXPECT_EQ(c.overflow ? 1 : 0, OverflowMessages(caller.state())) << where;
    BuiltinCaller null_caller;
    args[0] = TestArg::Null(c.arg.type);
    Expr* n = null_caller.Call(c.fn, args, true, &c.ret, 1);
    ASSERT_NE(nullptr, n) << where;
    EXPECT_EQ(nullptr, null_caller.Eval(n)) << where;
  }
}

// A 16-byte DECIMAL slot is only 8-aligned (the tuple layout, and tuples
// handed out by a pool): each function over such slots gives the same value
// with the tuple at a 16-aligned address and 8 bytes past one. Reading the
// slot as a Decimal16Value was undefined (a sanitizer abort of the daemon
// for negation, nullif, nullifzero, least and greatest over a column).
TEST(DecimalFunctionsTest, SixteenByteSlotsAtEitherAlignment) {
  const ColumnType d = Dec(38, 2);
  const struct {
    const char* fn;
    std::vector<TestArg> args;
    std::string want;
  } cases[] = {
      {"negative", {DecText(d, "-12.34")}, "12.34"},
      {"nullif", {DecText(d, "1.00"), DecText(d, "1.00")}, "NULL"},
      {"nullif", {DecText(d, "1.00"), DecText(d, "2.00")}, "1.00"},
      {"nullifzero", {DecText(d, "0.00")}, "NULL"},
      {"nullifzero", {DecText(d, "5.50")}, "5.50"},
      {"zeroifnull", {DecText(d, "5.50")}, "5.50"},
      {"least", {DecText(d, "3.00"), DecText(d, "-4.00"), DecText(d, "9.99")}, "-4.00"},
      {"greatest", {DecText(d, "3.00"), DecText(d, "-4.00"), DecText(d, "9.99")}, "9.99"},
      {"abs", {DecText(d, "-7.25")}, "7.25"},
  };
  for (const auto& c : cases) {
    BuiltinCaller caller;
    Expr* e = caller.Call(c.fn, c.args, true, &d);
    ASSERT_NE(nullptr, e) << c.fn;
    const int size = caller.state()->desc_tbl().GetTupleDescriptor(0)->byte_size();
    Tuple* made = caller.MakeTuple(c.args);
    // A slot whose offset is a multiple of 8 lies on a 16-byte boundary for one of these shifts
    // and 8 bytes off it for the other, so both alignments are met wherever the slots are in the
    // tuple.
    for (int shift : {0, 8}) {
      // Aligned itself, so that the shift alone decides the tuple's alignment. The 16 extra bytes
      // leave room for the shift: at most 8 + 256 of the 272 bytes are used.
      alignas(16) uint8_t buffer[256 + 16];
      // Guards the memcpy below, which would run past the buffer if a case with more arguments
      // made the tuple larger than 256 bytes.
      ASSERT_LE(size, 256);
      Tuple* tuple = reinterpret_cast<Tuple*>(buffer + shift);
      memcpy(tuple, made, size);
      EXPECT_EQ(c.want, Result(e, e->GetValue(reinterpret_cast<TupleRow*>(&tuple)), true))
          << c.fn << " with the tuple " << shift << " bytes past a 16-byte boundary";
    }
  }
}

TEST(DecimalFunctionsTest, PrecisionAndScaleOfNullAreNotNull) {
  for (const ColumnType& t : {Dec(10, 2), Dec(1, 0), Dec(38, 38)}) {
    for (bool is_null : {true, false}) {
      // The answer depends on the argument's type and not its value, so a NULL DECIMAL(10, 2)
      // still gives precision 10 and scale 2.
      const TestArg arg = is_null ? TestArg::Null(t) : DecArg(t, 0);
      BuiltinCaller caller;
      EXPECT_EQ(t.precision, caller.EvalInt("precision", {arg}, true)) << t.DebugString();
      EXPECT_EQ(t.scale, caller.EvalInt("scale", {arg}, true)) << t.DebugString();
    }
  }
}

// Result types the functions cannot produce come from the plan: they fail
// preparation with a Status.
TEST(DecimalFunctionsTest, BadPlanTypesFailPreparation) {
  // Without a scale argument the rounding functions must return scale 0, and truncate may not
  // return more digits than its argument has, so 6 after 5 is refused. The result of abs must have
  // its argument's own type, neither wider nor narrower. Rounding to a negative scale leaves whole
  // numbers, so scale 1 is refused there too.
  const struct {
    const char* fn;
    ColumnType arg;
    std::optional<int> scale;
    ColumnType ret;
    const char* message;
  } cases[] = {
      {"round", Dec(5, 2), {}, Dec(5, 1), "the result has scale 0"},
      {"ceil", Dec(5, 2), {}, Dec(5, 2), "the result has scale 0"},
      {"truncate", Dec(5, 2), {}, Dec(6, 0), "no more digits"},
      {"abs", Dec(5, 2), {}, Dec(6, 2), "the argument's type"},
      {"abs", Dec(20, 2), {}, Dec(5, 2), "the argument's type"},
      {"round", Dec(5, 2), -1, Dec(5, 1), "to scale -1 cannot give"},
  };
  for (const auto& c : cases) {
    BuiltinCaller caller;
    std::vector<TestArg> args = {DecArg(c.arg, 1)};
    if (c.scale) args.push_back(TestArg::Int(*c.scale));
    Expr* e = nullptr;
    EXPECT_NONFATAL_FAILURE((e = caller.Call(c.fn, args, true, &c.ret, 1)), c.message);
    EXPECT_EQ(nullptr, e) << c.fn;
  }
  // The scale must be a constant.
  BuiltinCaller caller;
  Expr* e = nullptr;
  const ColumnType ret = Dec(5, 2);
  // Leaves out the final 1 of the calls above, so the scale becomes a slot of the row as well and
  // is no longer known at preparation.
  EXPECT_NONFATAL_FAILURE((e = caller.Call("round", {DecArg(Dec(5, 2), 1), TestArg::Int(2)},
                                           true, &ret)),
                          "not constant");
  EXPECT_EQ(nullptr, e);
}

// CASE over a DECIMAL operand compares unscaled integers at the operand's
// width and returns the chosen child's own value.
TEST(DecimalCaseTest, CaseDecimal) {
  // A mangled C++ name, looked up as text. Renaming Case_decimal or changing its namespace, class
  // or parameters changes the name, and this string must then follow.
  const std::string symbol = "_ZN5orvex16DecimalOperators12Case_decimalEPNS_4ExprEPNS_8TupleRowE";
  for (const ColumnType& operand : {Dec(5, 2), Dec(15, 2), Dec(30, 2)}) {
    const ColumnType result = Dec(20, 1);
    // Slot 0 is the operand, 1 and 2 are the WHEN values, and 3 to 5 are the two THEN values and
    // the ELSE. The operand types cover 4, 8 and 16 bytes, while the result keeps one type, so
    // mixing up the two widths would show.
    builtin_test::RowFixture f({operand, operand, operand, result, result, result});
    for (bool with_else : {false, true}) {
      // The children go operand, WHEN, THEN, WHEN, THEN and then ELSE if there is one, which is
      // why the slots are not in ascending order.
      std::vector<expr_test::N> children = {f.Slot(0), f.Slot(1), f.Slot(3), f.Slot(2),
                                            f.Slot(4)};
      if (with_else) children.push_back(f.Slot(5));
      Expr* e = f.MustBuild(builtin_test::Case(result, true, with_else, symbol, children));
      ASSERT_NE(nullptr, e);
      auto set = [&](int slot, std::optional<int64_t> v) {
        if (!v) return f.SetNull(slot);
        // The value is written at the slot's own width, because the same set() fills the operand
        // slots, whose width changes from one pass to the next, and the 16-byte result slots.
        switch (f.state()->desc_tbl().GetSlotDescriptor(slot)->type().GetByteSize()) {
          case 4: return f.Set(slot, Decimal4Value(static_cast<int32_t>(*v)));
          case 8: return f.Set(slot, Decimal8Value(*v));
          default: return f.Set(slot, Decimal16Value(*v));
        }
      };
      set(3, 111);
      set(4, 222);
      set(5, 333);
      // The first match wins, so 150 against 150 and 150 gives 111. A NULL WHEN value matches
      // nothing and the next one is tried, giving 222. A NULL operand matches nothing at all and
      // goes to the ELSE.
      const struct {
        std::optional<int64_t> operand, when1, when2;
        int64_t want;  // 0: ELSE, or NULL without one
      } rows[] = {
          {150, 150, 150, 111}, {150, 151, 150, 222}, {-150, 150, -150, 222},
          {150, 1, 2, 0},       {{}, 1, 2, 0},        {150, {}, 150, 222},
          {150, {}, {}, 0},
      };
      for (const auto& r : rows) {
        set(0, r.operand);
        set(1, r.when1);
        set(2, r.when2);
        void* v = e->GetValue(f.row());
        // 0 can stand for "no branch" because the branch values are 111, 222 and 333.
        const int64_t want = r.want != 0 ? r.want : with_else ? 333 : 0;
        if (want == 0) {
          EXPECT_EQ(nullptr, v) << operand.DebugString();
        } else {
          ASSERT_NE(nullptr, v) << operand.DebugString();
          // Read as 16 bytes whatever the operand's width, because the result type is DECIMAL(20,
          // 1).
          EXPECT_EQ(want, static_cast<int64_t>(LoadSlot<Decimal16Value>(v).value()));
        }
      }
    }
    // A WHEN value of another width would be read at the operand's.
    Expr* root = nullptr;
    // Picks a width that differs from the operand's: 4 bytes against a 16-byte operand, and 16
    // bytes against one of 4 or 8.
    const ColumnType other = operand.GetByteSize() == 16 ? Dec(5, 2) : Dec(30, 2);
    builtin_test::RowFixture g({operand, other, result});
    EXPECT_FALSE(g.Build(builtin_test::Case(result, true, false, symbol,
                                            {g.Slot(0), g.Slot(1), g.Slot(2)}),
                         &root)
                     .ok());
  }
}

// Random values in every width class and (precision, scale) pair through
// the casts into and out of DECIMAL and the rounding functions with
// positive and negative scales, against the exact model. Each expression
// has its own caller, so the overflow message is counted per expression.
TEST(DecimalCastsTest, RandomAgainstExactModel) {
  std::mt19937_64 rng(4242);
  auto uniform = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  auto precision_in = [&](int width) {
    return width == 4 ? uniform(1, 9) : width == 8 ? uniform(10, 18) : uniform(19, 38);
  };
  auto random_type = [&](int width) {
    const int p = precision_in(width);
    return Dec(p, uniform(0, p));
  };
  auto digits = [&](int n) -> int128_t {
    // A type such as DECIMAL(3, 3) has no integer digits, and callers may pass 0 for it; 0 is then
    // the one possible value.
    if (n <= 0) return 0;
    const uint128_t r = (static_cast<uint128_t>(rng()) << 64) | rng();
    return static_cast<int128_t>(r % static_cast<uint128_t>(
                                         DecimalUtil::GetScaleMultiplier<int128_t>(n)));
  };
  // A value of the type: a random number of digits, or an extreme.
  auto operand = [&](const ColumnType& t) -> int128_t {
    const int128_t top = DecimalUtil::GetScaleMultiplier<int128_t>(t.precision) - 1;
    int128_t v;
    switch (uniform(0, 9)) {
      case 0: v = top; break;
      case 1: v = 0; break;
      // Half of one whole unit, the tie for rounding to scale 0: at scale 2 this is 50, or 0.50.
      // At scale 0 the division gives 0. It fits even when the scale equals the precision, as 0.50
      // does in a DECIMAL(2, 2).
      case 2: v = DecimalUtil::GetScaleMultiplier<int128_t>(t.scale) / 2;  // a half
              break;
      default: v = digits(uniform(1, t.precision));
    }
    return uniform(0, 1) ? -v : v;
  };
  std::vector<ModelCall> calls;
  std::string input;
  // There are 252 calls out of DECIMAL or between decimals and 63 into it, so 60 rows each make
  // 18900 cases.
  const int kRows = 60;
  // Evaluates 'rows' through a new expression made by 'make', which reads
  // the first 'slots' arguments from the row; 'line' gives each row's model
  // input.
  auto run = [&](const std::string& what, std::vector<std::vector<TestArg>> rows,
                 const std::function<Expr*(BuiltinCaller*, const std::vector<TestArg>&)>& make,
                 const std::function<std::string(int)>& line, size_t slots = 1) {
    ModelCall call{what, std::make_unique<BuiltinCaller>(), nullptr, {}};
    // The expression is made from the first row, so a constant argument, such as a scale, must be
    // the same in all the rows.
    call.e = make(call.caller.get(), rows[0]);
    // In a lambda this leaves only the lambda. The failed call has added neither input lines nor
    // an entry to 'calls', so the remaining ones still line up with the model's answers.
    ASSERT_NE(nullptr, call.e) << what;
    Rows eval(call.caller.get(), call.e);
    for (size_t i = 0; i < rows.size(); ++i) {
      // The constant arguments are not slots of the row.
      const std::vector<TestArg> row(rows[i].begin(), rows[i].begin() + slots);
      call.got.push_back(Result(call.e, eval.Eval(row)));
      input += line(static_cast<int>(i)) + "\n";
    }
    calls.push_back(std::move(call));
  };
  const auto p_s_x = [](const ColumnType& t, int128_t x) {
    return std::to_string(t.precision) + " " + std::to_string(t.scale) + " " +
           Int128ToString(x);
  };
  const int kTypesPerClass = 3;
  for (int w1 : {4, 8, 16}) {
    for (int k = 0; k < kTypesPerClass; ++k) {
      const ColumnType from = random_type(w1);
      // Holds the plain integers beside the arguments, because the model's lines are written from
      // them. Entry i must belong to row i.
      std::vector<int128_t> xs;
      std::vector<std::vector<TestArg>> rows;
      for (int i = 0; i < kRows; ++i) {
        xs.push_back(operand(from));
        rows.push_back({DecArg(from, xs.back())});
      }
      // Out of DECIMAL.
      const struct {
        PrimitiveType type;
        // The model's operation, with the bit width for integers, which goes before the precision,
        // scale and unscaled value. -1.25 cast to INT reads "dec2int 32 5 2 -125".
        std::string op;
      } outs[] = {{TYPE_TINYINT, "dec2int 8"},   {TYPE_SMALLINT, "dec2int 16"},
                  {TYPE_INT, "dec2int 32"},      {TYPE_BIGINT, "dec2int 64"},
                  {TYPE_FLOAT, "dec2flt"},       {TYPE_DOUBLE, "dec2dbl"},
                  {TYPE_STRING, "dec2str"}};
      for (const auto& out : outs) {
        run("cast " + from.DebugString() + " to " + TypeToString(out.type), rows,
            [&](BuiltinCaller* c, const std::vector<TestArg>& r) {
              return c->Cast(r[0], ColumnType(out.type), true);
            },
            [&](int i) { return out.op + " " + p_s_x(from, xs[i]); });
      }
      for (int w2 : {4, 8, 16}) {
        // Between decimals, and the rounding functions to scale 0, to a
        // result scale and to tens, hundreds, ... (scale -1 to -40).
        const ColumnType to = random_type(w2);
        // A cast between decimals drops digits just as truncate does, so it uses the model's
        // truncate: 12.345 cast to DECIMAL(4, 1) reads "round truncate 5 3 12345 4 1".
        run("cast " + from.DebugString() + " to " + to.DebugString(), rows,
            [&](BuiltinCaller* c, const std::vector<TestArg>& r) { return c->Cast(r[0], to, true); },
            [&](int i) {
              return "round truncate " + p_s_x(from, xs[i]) + " " + std::to_string(to.precision) +
                     " " + std::to_string(to.scale);
            });
        const ColumnType whole = Dec(precision_in(w2), 0);
        // The lambdas below refer to this loop's variables. That works because run calls them
        // before it returns and does not keep them.
        for (const std::string fn : {"round", "truncate", "ceil", "floor"}) {
          // truncate keeps to its argument's digits.
          const ColumnType ret =
              fn == "truncate" ? Dec(std::min(whole.precision, from.precision), 0) : whole;
          run(fn + " " + from.DebugString() + " to " + ret.DebugString(), rows,
              [&](BuiltinCaller* c, const std::vector<TestArg>& r) {
                return c->Call(fn, r, true, &ret);
              },
              [&](int i) { return "round " + fn + " " + p_s_x(from, xs[i]) + " " +
                                  std::to_string(ret.precision) + " 0"; });
        }
        for (const char* fn : {"round", "truncate"}) {
          // One draw in three gives a negative scale. Going down to -40 includes powers of ten
          // with more digits than any DECIMAL has, where the result must be 0.
          const int scale = uniform(0, 2) == 0 ? -uniform(1, 40) : uniform(0, 38);
          // A scale of 0 or more needs at least that many digits of precision, which may move the
          // result out of the chosen width: scale 20 in the 4-byte class becomes DECIMAL(20, 20),
          // stored in 16 bytes.
          const ColumnType ret =
              scale < 0 ? whole : Dec(std::max(precision_in(w2), std::min(scale, 38)), scale);
          std::vector<std::vector<TestArg>> with_scale = rows;
          for (auto& r : with_scale) r.push_back(TestArg::Int(scale));
          run(std::string(fn) + " " + from.DebugString() + " to " + std::to_string(scale) +
                  " as " + ret.DebugString(),
              with_scale,
              [&](BuiltinCaller* c, const std::vector<TestArg>& r) {
                return c->Call(fn, r, true, &ret, 1);
              },
              [&](int i) {
                // For a negative scale the line carries the number of places as a positive number
                // and leaves out the result's scale, which is 0 in that case.
                return scale < 0 ? "roundneg " + std::string(fn) + " " + p_s_x(from, xs[i]) +
                                       " " + std::to_string(ret.precision) + " " +
                                       std::to_string(-scale)
                                 : "round " + std::string(fn) + " " + p_s_x(from, xs[i]) + " " +
                                       std::to_string(ret.precision) + " " +
                                       std::to_string(ret.scale);
              });
        }
      }
    }
  }
  // Into DECIMAL, every width class of the result.
  for (int w : {4, 8, 16}) {
    for (int k = 0; k < kTypesPerClass; ++k) {
      const ColumnType to = random_type(w);
      // The digits left of the point decide whether a value fits: a DECIMAL(5, 3) holds 2 of them,
      // so 99.999 fits and 100 does not.
      const int int_digits = to.precision - to.scale;
      // Integers of every width, around the type's integer digits.
      const struct {
        PrimitiveType type;
        // The most digits that fit the integer type whatever they are: 99 fits a TINYINT, but 999
        // does not.
        int digits;
      } ints[] = {{TYPE_TINYINT, 2}, {TYPE_SMALLINT, 4}, {TYPE_INT, 9}, {TYPE_BIGINT, 18}};
      for (const auto& it : ints) {
        std::vector<int64_t> vs;
        std::vector<std::vector<TestArg>> rows;
        for (int i = 0; i < kRows; ++i) {
          // Draws up to one digit fewer, the same number, or one more than the target holds, so
          // values fall on both sides of the limit. The outer min keeps them within the source
          // type.
          const int n = std::min(it.digits, std::max(0, int_digits + uniform(-1, 1)));
          int64_t v = static_cast<int64_t>(digits(n));
          if (uniform(0, 9) == 0) v = it.type == TYPE_BIGINT ? INT64_MAX : 0;
          if (uniform(0, 1)) v = -v;
          // Built as a BIGINT, then relabelled and cut to the type's first bytes. On a
          // little-endian machine these are the low-order ones, so a value that fits the type is
          // unchanged.
          TestArg a = TestArg::Big(v);
          a.type = ColumnType(it.type);
          a.bytes.resize(ColumnType(it.type).GetByteSize());
          // Narrows the value in the same way as the argument's bytes, so the model is asked about
          // exactly what the slot holds.
          vs.push_back(it.type == TYPE_TINYINT    ? static_cast<int8_t>(v)
                       : it.type == TYPE_SMALLINT ? static_cast<int16_t>(v)
                       : it.type == TYPE_INT      ? static_cast<int32_t>(v)
                                                  : v);
          rows.push_back({a});
        }
        run("cast " + TypeToString(it.type) + " to " + to.DebugString(), rows,
            [&](BuiltinCaller* c, const std::vector<TestArg>& r) { return c->Cast(r[0], to, true); },
            [&](int i) {
              return "int2dec " + std::to_string(vs[i]) + " " + std::to_string(to.precision) +
                     " " + std::to_string(to.scale);
            });
      }
      // Doubles and floats of about the type's integer digits, with
      // fractions; and a few of the edges.
      for (PrimitiveType ft : {TYPE_DOUBLE, TYPE_FLOAT}) {
        std::vector<double> ds;
        std::vector<std::vector<TestArg>> rows;
        for (int i = 0; i < kRows; ++i) {
          // The shift leaves 53 random bits, which a double holds exactly, and ldexp scales them
          // to a fraction from 0 up to but not including 1. The power of ten goes one past the
          // type's integer digits, so some values are too large.
          double d = std::ldexp(static_cast<double>(rng() >> 11), -53) *
                     std::pow(10.0, uniform(0, int_digits + 1));
          switch (uniform(0, 19)) {
            case 0: d = std::nan(""); break;
            case 1: d = INFINITY; break;
            // The first whole number past the type, such as 100 for DECIMAL(5, 3), before rounding
            // to binary.
            case 2: d = std::pow(10.0, int_digits); break;
            default: break;
          }
          if (uniform(0, 1)) d = -d;
          if (ft == TYPE_FLOAT) {
            // Rounds to FLOAT before the value is recorded. Widening it back to double is exact,
            // so the model's "dbl2dec" serves both types and sees the value in the slot.
            d = static_cast<float>(d);
            rows.push_back({TestArg::Fixed(TYPE_FLOAT, static_cast<float>(d))});
          } else {
            rows.push_back({DoubleArg(d)});
          }
          ds.push_back(d);
        }
        run("cast " + TypeToString(ft) + " to " + to.DebugString(), rows,
            [&](BuiltinCaller* c, const std::vector<TestArg>& r) { return c->Cast(r[0], to, true); },
            [&](int i) {
              return "dbl2dec " + HexBits<uint64_t, double>(&ds[i]) + " " +
                     std::to_string(to.precision) + " " + std::to_string(to.scale);
            });
      }
      // Text: numbers with more or fewer digits than the type takes, signs,
      // blanks, stray points and characters.
      std::vector<std::string> texts;
      std::vector<std::vector<TestArg>> rows;
      for (int i = 0; i < kRows; ++i) {
        std::string t = Int128ToString(digits(uniform(0, int_digits + 1)));
        if (uniform(0, 1)) t = std::string(uniform(0, 2), '0') + t;
        const int frac = uniform(0, to.scale + 2);
        // One time in four a fraction length of 0 still adds the point, which gives text like
        // "12." with nothing after it. The drawn fraction may have fewer digits than 'frac', which
        // does no harm because both sides get the same text.
        if (frac > 0 || uniform(0, 3) == 0) t += "." + Int128ToString(digits(frac)).substr(0, frac);
        switch (uniform(0, 7)) {
          case 0: t = "-" + t; break;
          case 1: t = "+" + t; break;
          case 2: t = " \t" + t + "  "; break;
          // Puts an x, a point, an e, a blank or a minus anywhere in the text, ends included. Some
          // of the results are still valid numbers, such as one with a minus in front, and the
          // model decides which.
          case 3: t.insert(uniform(0, static_cast<int>(t.size())), 1, "x.e -"[uniform(0, 4)]); break;
          case 4: t = uniform(0, 1) ? "" : "-"; break;
          default: break;
        }
        texts.push_back(t);
        rows.push_back({TestArg::Str(t)});
      }
      run("cast STRING to " + to.DebugString(), rows,
          [&](BuiltinCaller* c, const std::vector<TestArg>& r) { return c->Cast(r[0], to, true); },
          [&](int i) {
            // The text goes to the model as hex, since its blanks would break a line split at
            // spaces: "1.5" is written as 312e35. Empty text is written as "-", which cannot be
            // mistaken for hex digits.
            std::string hex;
            char b[3];
            // The bytes are taken as unsigned so that one above 7f is not sign-extended into more
            // than two digits, which is all the 3-byte buffer can hold with its terminator.
            for (unsigned char ch : texts[i]) {
              snprintf(b, sizeof(b), "%02x", ch);
              hex += b;
            }
            return "str2dec " + (hex.empty() ? "-" : hex) + " " + std::to_string(to.precision) +
                   " " + std::to_string(to.scale);
          });
    }
  }
  // Reports at most 50 mismatches one by one, so that a fault common to many rows stays readable;
  // the total must still be 0.
  const int overflows = CompareWithModel(input, calls, 50);
  EXPECT_GT(overflows, 0);
}

}  // namespace
}  // namespace orvex
