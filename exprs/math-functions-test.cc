// Copyright (c) the Orvex developers.
//
// The math built-ins and the number-base conversions as plans use them:
// every call is a TExpr naming the symbol the census lists, bound by symbol
// when the expression is prepared and evaluated over literals or over the
// slots of a row. The C library results, rand_r and the conversions are
// checked against exprs/math-functions-model.py run by Debian's python3.

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "exec/testutil/expr-evaluator.h"
#include "exec/testutil/plan-builder.h"
#include "exprs/expr.h"
#include "runtime/decimal-value.h"
#include "runtime/descriptors.h"
#include "runtime/string-value.h"
#include "runtime/timestamp-value.h"
#include "runtime/tuple-row.h"
#include "runtime/tuple.h"
#include "util/scoped-temp-dir.h"

namespace orvex {
namespace {

// kMinBigInt is also the expected BIGINT result below wherever a double has no int64_t value: NaN,
// an infinity, 1e19 or 2^63.
const int64_t kMinBigInt = std::numeric_limits<int64_t>::min();
const int64_t kMaxBigInt = std::numeric_limits<int64_t>::max();
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// Each helper fixes the literal's column type as well as its value, and the tests depend on the
// type: pmod over L() arguments is read back as int64_t, over D() arguments as double.
TExpr D(double v) { return ExprBuilder::FloatLiteral(ColumnType(TYPE_DOUBLE), v); }
TExpr F(float v) { return ExprBuilder::FloatLiteral(ColumnType(TYPE_FLOAT), v); }
TExpr L(int64_t v) { return ExprBuilder::IntLiteral(ColumnType(TYPE_BIGINT), v); }
TExpr I(int32_t v) { return ExprBuilder::IntLiteral(ColumnType(TYPE_INT), v); }
TExpr C(int8_t v) { return ExprBuilder::IntLiteral(ColumnType(TYPE_TINYINT), v); }
TExpr S(const std::string& v) { return ExprBuilder::StringLiteral(v); }
// NULL still carries a type, so a call with a NULL argument can be matched to a signature like any
// other.
TExpr Null(PrimitiveType t) { return ExprBuilder::NullLiteral(ColumnType(t)); }

// A DECIMAL literal of 'type' holding the unscaled value 'unscaled'.
TExpr Dec(const ColumnType& type, __int128 unscaled) {
  TExprNode node;
  node.__set_node_type(TExprNodeType::DECIMAL_LITERAL);
  node.__set_type(type.ToThrift());
  node.__set_num_children(0);
  int size = type.GetByteSize();
  std::string bytes(size, '\0');
  for (int i = 0; i < size; ++i) {
    // Writes the value big-endian in two's complement: byte i, counted from the least significant,
    // lands at size - 1 - i. With four bytes, 12345 (0x3039) becomes 00 00 30 39 and -7 becomes FF
    // FF FF F9. Bytes above the type's size are dropped, so 'unscaled' has to fit the type.
    bytes[size - 1 - i] = static_cast<char>(static_cast<unsigned __int128>(unscaled) >> (8 * i));
  }
  TDecimalLiteral literal;
  literal.__set_value(bytes);
  node.__set_decimal_literal(literal);
  TExpr expr;
  // An expression is a list of nodes. This one declares no children, so the single node is a
  // complete tree.
  expr.nodes.push_back(node);
  return expr;
}

uint64_t Bits(double d) {
  uint64_t bits;
  // Copying the bytes keeps what a numeric conversion would lose: the sign of a zero and the
  // payload of a NaN.
  memcpy(&bits, &d, sizeof(bits));
  return bits;
}

std::string Hex(double d) {
  // Sixteen digits and the terminating NUL. The width is fixed and the digits are lower case, so
  // 1.0 is 3ff0000000000000; the tests compare this text with the model's lines, which makes the
  // format part of the agreement with the script.
  char buf[17];
  snprintf(buf, sizeof(buf), "%016llx", static_cast<unsigned long long>(Bits(d)));
  return buf;
}

// Runs the Python model in 'mode' over 'input' lines; one output line per
// answer.
std::vector<std::string> RunModel(const std::string& mode, const std::string& input) {
  ScopedTempDir dir;
  dir.WriteFile("input.txt", input);
  std::string command = "/usr/bin/python3 " + std::string(MATH_MODEL_PY) + " " + mode + " < " +
                        dir.path() + "/input.txt > " + dir.path() + "/output.txt";
  // A failed run is recorded but does not stop the function, which then returns whatever lines it
  // can read, possibly none. Callers therefore assert the number of lines before they index into
  // the result.
  EXPECT_EQ(0, system(command.c_str())) << command;
  std::ifstream output(dir.path() + "/output.txt");
  std::vector<std::string> lines;
  // An empty line is kept as an empty answer, so answer i stays at index i.
  for (std::string line; std::getline(output, line);) lines.push_back(line);
  return lines;
}

// Rows of one tuple whose slots the tests write directly, so that every
// bit of a double reaches the function as it was made.
class MathFunctionsTest : public ::testing::Test {
 protected:
  // The order must match the type list passed to AddTuple and the texts passed to MakeRow: an
  // enumerator is used directly as the index of its slot.
  enum Slot { D0, D1, BIG, STR, TINY0, TINY1, INT0, TS0, TS1, SLOT_COUNT };

  MathFunctionsTest() {
    // The tuple has to be in the builder before the evaluator is made from both. The values given
    // to MakeRow are only a start; tests overwrite the slots they use.
    tuple_ = builder_.AddTuple({TYPE_DOUBLE, TYPE_DOUBLE, TYPE_BIGINT, TYPE_STRING, TYPE_TINYINT,
                                TYPE_TINYINT, TYPE_INT, TYPE_TIMESTAMP, TYPE_TIMESTAMP});
    eval_.reset(new ExprEvaluator(&builder_, tuple_));
    row_ = eval_->MakeRow({"0", "0", "0", "", "0", "0", "0", "2000-01-01 00:00:00",
                           "2000-01-01 00:00:00"});
  }

  // The slot is read when the expression is evaluated, so a test can prepare an expression once
  // and run it over many values by calling Set in between.
  TExpr Ref(Slot s) { return builder_.SlotRef(tuple_, s); }

  // T has to be the slot's own C++ type, which is why callers cast to int8_t for the TINYINT
  // slots. A StringValue keeps pointing at the caller's bytes, so the string behind it must live
  // until the result has been checked.
  template <typename T>
  void Set(Slot s, const T& value) {
    const SlotDescriptor* slot = eval_->row_desc().tuple_descriptors()[0]->slots()[s];
    Tuple* tuple = row_->GetTuple(0);
    // Clears the mark an earlier SetNull may have left; otherwise the new value would still read
    // as NULL.
    tuple->SetNotNull(slot->null_indicator_offset());
    tuple->SetSlotValue(slot->tuple_offset(), value);
  }

  // Lasts until the next Set on the same slot, since the row is shared by all evaluations of a
  // test.
  void SetNull(Slot s) {
    const SlotDescriptor* slot = eval_->row_desc().tuple_descriptors()[0]->slots()[s];
    row_->GetTuple(0)->SetNull(slot->null_indicator_offset());
  }

  Expr* Prepare(const TExpr& texpr) {
    Expr* e = nullptr;
    Status status = eval_->Prepare(texpr, &e);
    // The failure is recorded without ending the test, and the result may then be nullptr. Callers
    // that go on to use the expression assert that it is not.
    EXPECT_TRUE(status.ok()) << status.GetErrorMsg();
    return e;
  }

  // The call of 'sql_name' prepared and evaluated on the current row.
  void* Eval(const std::string& sql_name, const std::vector<TExpr>& args) {
    Expr* e = Prepare(ExprBuilder::Call(sql_name, args));
    // nullptr stands for SQL NULL and also for a call that could not be prepared. A test that
    // expects NULL does not pass by mistake in the second case, because Prepare has already
    // recorded a failure.
    return e == nullptr ? nullptr : e->GetValue(row_);
  }

  // Declared before eval_, which is given its address, so that it is built first and destroyed
  // last.
  PlanBuilder builder_;
  int tuple_;
  std::unique_ptr<ExprEvaluator> eval_;
  // Comes from eval_->MakeRow and is not deleted here. It holds one tuple, hence the index 0 in
  // Set and SetNull.
  TupleRow* row_;
};

// 'expected' is ignored when is_null is set. The types of 'args' matter too: quotient is tested
// with BIGINT and with DOUBLE arguments.
struct BigIntCase {
  const char* fn;
  std::vector<TExpr> args;
  bool is_null;
  int64_t expected;
};

// The integer pmod cases follow ((a % b) + b) % b, so a nonzero result has the divisor's sign: for
// -7 and 3, -1 + 3 = 2; for 7 and -3, 1 - 3 = -2. The cases near the limits check that the
// addition does not wrap: for kMaxBigInt - 1 and kMaxBigInt the sum exceeds 64 bits, yet the
// answer is kMaxBigInt - 1. With kMinBigInt and -1, where a plain C++ division overflows, pmod
// gives 0 and quotient gives kMinBigInt.
TEST_F(MathFunctionsTest, BigIntResults) {
  // The DOUBLE form of quotient cuts both arguments to integers before dividing: 7.9 and 2.1 give
  // 7 / 2 = 3, and a divisor of 0.5 becomes 0, so the result is NULL. A NaN divisor becomes
  // kMinBigInt, and 5 divided by that is 0.
  const std::vector<BigIntCase> cases = {
      {"round", {D(2.5)}, false, 3},
      {"round", {D(-2.5)}, false, -3},
      // The addition rounds up: 0.49999999999999994 + 0.5 is 1.0.
      {"round", {D(0.49999999999999994)}, false, 1},
      {"round", {D(-0.49999999999999994)}, false, -1},
      {"round", {D(kNaN)}, false, kMinBigInt},
      {"round", {D(1e19)}, false, kMinBigInt},
      {"round", {D(-kInf)}, false, kMinBigInt},
      {"round", {Null(TYPE_DOUBLE)}, true, 0},
      {"ceil", {D(-0.5)}, false, 0},
      {"ceil", {D(9223372036854774784.0)}, false, 9223372036854774784},
      {"ceil", {D(9223372036854775808.0)}, false, kMinBigInt},
      {"floor", {D(kNaN)}, false, kMinBigInt},
      {"floor", {D(-9223372036854775808.0)}, false, kMinBigInt},
      {"floor", {D(-0.5)}, false, -1},
      {"floor", {D(kInf)}, false, kMinBigInt},
      {"pmod", {L(7), L(3)}, false, 1},
      {"pmod", {L(-7), L(3)}, false, 2},
      {"pmod", {L(7), L(-3)}, false, -2},
      {"pmod", {L(-7), L(-3)}, false, -1},
      {"pmod", {L(6), L(-3)}, false, 0},
      {"pmod", {L(5), L(0)}, true, 0},
      {"pmod", {L(kMinBigInt), L(-1)}, false, 0},
      {"pmod", {L(kMaxBigInt), L(-1)}, false, 0},
      {"pmod", {L(kMinBigInt), L(kMaxBigInt)}, false, kMaxBigInt - 1},
      {"pmod", {L(kMaxBigInt), L(kMinBigInt)}, false, -1},
      {"pmod", {L(9223372036854775806), L(kMaxBigInt)}, false, 9223372036854775806},
      {"pmod", {L(-1), L(kMinBigInt)}, false, -1},
      {"pmod", {Null(TYPE_BIGINT), L(3)}, true, 0},
      {"quotient", {L(7), L(2)}, false, 3},
      {"quotient", {L(-7), L(2)}, false, -3},
      {"quotient", {L(7), L(0)}, true, 0},
      {"quotient", {L(kMinBigInt), L(-1)}, false, kMinBigInt},
      {"quotient", {L(7), Null(TYPE_BIGINT)}, true, 0},
      {"quotient", {D(7.9), D(2.1)}, false, 3},
      {"quotient", {D(-7.9), D(2.1)}, false, -3},
      {"quotient", {D(5.0), D(0.5)}, true, 0},
      {"quotient", {D(5.0), D(kNaN)}, false, 0},
      {"quotient", {D(-9223372036854775808.0), D(-1.0)}, false, kMinBigInt},
      {"quotient", {D(kNaN), D(-1.0)}, false, kMinBigInt},
      {"quotient", {D(1e300), D(-1.0)}, false, kMinBigInt},
  };
  for (const BigIntCase& c : cases) {
    Expr* e = Prepare(ExprBuilder::Call(c.fn, c.args));
    ASSERT_NE(nullptr, e) << c.fn;
    // Has to follow the null check, as it calls through e. It adds the expression to the message
    // of a failure further down, which would otherwise not tell which case it was.
    SCOPED_TRACE(e->DebugString());
    void* v = e->GetValue(row_);
    ASSERT_EQ(c.is_null, v == nullptr);
    if (!c.is_null) {
      EXPECT_EQ(c.expected, *static_cast<int64_t*>(v));
    }
  }
}

// 'expected' is ignored when is_null is set, and when it is NaN the result only has to be some
// NaN.
struct DoubleCase {
  const char* fn;
  std::vector<TExpr> args;
  bool is_null;
  double expected;
};

// Compared by bits, so a NaN must be NaN and -0.0 must not be 0.0.
TEST_F(MathFunctionsTest, DoubleResults) {
  // Close relatives differ here. A zero divisor makes fmod NULL but pmod NaN. Round with a scale
  // takes -2.5 at scale 0 to -2.0, whereas the one-argument form in BigIntResults gives -3. The
  // first argument of log is the base, so 2 and 8 give 3. The pow case yields the smallest
  // subnormal double, which a flush to zero would lose.
  const std::vector<DoubleCase> cases = {
      {"pi", {}, false, 3.141592653589793},
      {"e", {}, false, 2.718281828459045},
      {"abs", {D(-0.0)}, false, 0.0},
      {"abs", {D(-kInf)}, false, kInf},
      {"abs", {D(-2.5)}, false, 2.5},
      {"log", {D(2), D(8)}, false, 3.0},
      {"log2", {D(0)}, false, -kInf},
      {"log2", {D(-1)}, false, std::log(-1.0) / 0.6931471805599453},
      {"ln", {D(-1)}, false, std::log(-1.0)},
      {"sqrt", {D(-1)}, false, std::sqrt(-1.0)},
      {"asin", {D(2)}, false, std::asin(2.0)},
      {"radians", {D(180)}, false, 3.141592653589793},
      {"degrees", {D(3.141592653589793)}, false, 180.0},
      {"pow", {D(2), D(-1074)}, false, 4.9406564584124654e-324},
      {"pmod", {D(-7.0), D(3.0)}, false, 2.0},
      {"pmod", {D(7.0), D(0.0)}, false, std::fmod(std::fmod(7.0, 0.0), 0.0)},
      {"fmod", {D(-7.0), D(3.0)}, false, -1.0},
      {"fmod", {D(1.0), D(-0.0)}, true, 0},
      {"fmod", {D(1.0), D(0.0)}, true, 0},
      {"fmod", {D(kInf), D(2.0)}, false, std::fmod(kInf, 2.0)},
      {"fmod", {D(5.5), Null(TYPE_DOUBLE)}, true, 0},
      {"round", {D(3.14159), I(2)}, false, 3.14},
      {"round", {D(1234.5), I(-1)}, false, 1230.0},
      {"round", {D(-2.5), I(0)}, false, -2.0},
      {"round", {D(2.5), Null(TYPE_INT)}, true, 0},
      {"negative", {D(0.0)}, false, -0.0},
      {"negative", {D(-kInf)}, false, kInf},
  };
  for (const DoubleCase& c : cases) {
    Expr* e = Prepare(ExprBuilder::Call(c.fn, c.args));
    ASSERT_NE(nullptr, e) << c.fn;
    SCOPED_TRACE(e->DebugString());
    void* v = e->GetValue(row_);
    ASSERT_EQ(c.is_null, v == nullptr);
    if (c.is_null) continue;
    double got = *static_cast<double*>(v);
    // A NaN's sign is the C library's business (the libm test checks it).
    if (std::isnan(c.expected)) {
      EXPECT_TRUE(std::isnan(got)) << got;
    } else {
      // Comparing the doubles with == would accept 0.0 for -0.0. As hex they differ: negative of
      // 0.0 must give 8000000000000000.
      EXPECT_EQ(Hex(c.expected), Hex(got));
    }
  }
}

// The pointer a function returns carries no type, so each cast must name the C++ type of the
// call's result: sign takes a DOUBLE but returns a float.
TEST_F(MathFunctionsTest, FloatAndNarrowResults) {
  // sign: FLOAT; -0.0 and NaN are 0.
  const std::vector<std::pair<double, float>> signs = {
      {-0.0, 0.0f}, {kNaN, 0.0f}, {-3.0, -1.0f}, {1e-300, 1.0f}, {-kInf, -1.0f}};
  for (const auto& s : signs) {
    void* v = Eval("sign", {D(s.first)});
    ASSERT_NE(nullptr, v);
    float got = *static_cast<float*>(v);
    // By bytes, because 0.0f == -0.0f would hide a wrong sign on the zero.
    EXPECT_EQ(0, memcmp(&got, &s.second, sizeof(got))) << s.first << " gave " << got;
  }
  void* f = Eval("fmod", {F(7.5f), F(2.0f)});
  ASSERT_NE(nullptr, f);
  EXPECT_EQ(1.5f, *static_cast<float*>(f));
  // -0.0f equals zero, so it counts as a zero divisor and gives NULL.
  EXPECT_EQ(nullptr, Eval("fmod", {F(7.5f), F(-0.0f)}));

  // Integer negation wraps at the argument's width.
  void* t = Eval("negative", {C(-128)});
  ASSERT_NE(nullptr, t);
  EXPECT_EQ(-128, *static_cast<int8_t*>(t));
  void* s = Eval("negative", {ExprBuilder::IntLiteral(ColumnType(TYPE_SMALLINT), -32768)});
  ASSERT_NE(nullptr, s);
  EXPECT_EQ(-32768, *static_cast<int16_t*>(s));
  void* i = Eval("negative", {I(std::numeric_limits<int32_t>::min())});
  ASSERT_NE(nullptr, i);
  EXPECT_EQ(std::numeric_limits<int32_t>::min(), *static_cast<int32_t*>(i));
  void* b = Eval("negative", {L(kMinBigInt)});
  ASSERT_NE(nullptr, b);
  EXPECT_EQ(kMinBigInt, *static_cast<int64_t*>(b));
  void* n = Eval("negative", {F(-0.0f)});
  ASSERT_NE(nullptr, n);
  // The sign bit is the one thing that separates 0.0f from the -0.0f passed in; an equality check
  // would pass for both.
  EXPECT_FALSE(std::signbit(*static_cast<float*>(n)));
  EXPECT_EQ(nullptr, Eval("negative", {Null(TYPE_BIGINT)}));
}

TEST_F(MathFunctionsTest, PositiveAndNegativeDecimal) {
  // Positive passes its child's own value on, of any type.
  Expr* p = Prepare(ExprBuilder::CallSymbol(
      "positive", BuiltinCensus::Find("positive", {ColumnType(TYPE_STRING)})->symbol,
      ColumnType(TYPE_STRING), {Ref(STR)}, TExprNodeType::COMPUTE_FUNCTION_CALL));
  ASSERT_NE(nullptr, p);
  std::string text = "abc";
  Set(STR, StringValue(text));
  void* v = p->GetValue(row_);
  ASSERT_NE(nullptr, v);
  // Equal pointers, not just equal text: the result refers to the bytes of 'text', which therefore
  // has to outlive it.
  EXPECT_EQ(text.data(), static_cast<StringValue*>(v)->ptr);
  SetNull(STR);
  EXPECT_EQ(nullptr, p->GetValue(row_));

  // The symbol found for DECIMAL(9,2) serves the wider types below too, so the function has to get
  // the width from the call's type and not from its symbol.
  const std::string& negative_decimal =
      BuiltinCensus::Find("negative", {ColumnType::CreateDecimalType(9, 2)})->symbol;
  // Has bits set in both 64-bit halves, so a negation that loses the upper half or the borrow
  // between them is noticed.
  const __int128 big = (static_cast<__int128>(1) << 100) + 12345;
  const struct {
    ColumnType type;
    __int128 value;
  } cases[] = {{ColumnType::CreateDecimalType(9, 2), 12345},
               {ColumnType::CreateDecimalType(18, 0), -999999999999999999LL},
               {ColumnType::CreateDecimalType(38, 10), big},
               {ColumnType::CreateDecimalType(38, 10), -big}};
  for (const auto& c : cases) {
    Expr* e = Prepare(
        ExprBuilder::CallSymbol("negative", negative_decimal, c.type, {Dec(c.type, c.value)},
                                TExprNodeType::COMPUTE_FUNCTION_CALL));
    ASSERT_NE(nullptr, e);
    void* r = e->GetValue(row_);
    ASSERT_NE(nullptr, r);
    // The byte size decides which value class the result pointer refers to: 4 bytes for precision
    // 9, 8 for 18 and 16 for 38.
    switch (c.type.GetByteSize()) {
      case 4: EXPECT_EQ(-c.value, static_cast<Decimal4Value*>(r)->value()); break;
      case 8: EXPECT_EQ(-c.value, static_cast<Decimal8Value*>(r)->value()); break;
      default: EXPECT_TRUE(-c.value == static_cast<Decimal16Value*>(r)->value()); break;
    }
  }
}

TEST_F(MathFunctionsTest, RoundUpToSetsTheOutputScale) {
  Expr* e = Prepare(ExprBuilder::Call("round", {D(3.14159), I(2)}));
  ASSERT_NE(nullptr, e);
  // The scale comes from an argument, so it is unknown until a row has been evaluated; -1 marks
  // that state. PrintValue must therefore come after GetValue to print two decimals.
  EXPECT_EQ(-1, e->output_scale());
  void* v = e->GetValue(row_);
  ASSERT_NE(nullptr, v);
  EXPECT_EQ(3.14, *static_cast<double*>(v));
  EXPECT_EQ(2, e->output_scale());
  std::string printed;
  e->PrintValue(v, &printed);
  EXPECT_EQ("3.14", printed);

  // Large exponents in both directions neither overflow nor stop.
  Expr* big = Prepare(ExprBuilder::Call("round", {Ref(D0), Ref(INT0)}));
  ASSERT_NE(nullptr, big);
  // The limits of INT are included because the smallest has no positive counterpart in 32 bits.
  // Only a non-NULL result and the scale are checked, not the rounded value.
  for (int32_t d : {std::numeric_limits<int32_t>::min(), -400, 400,
                    std::numeric_limits<int32_t>::max()}) {
    Set(D0, 1.5);
    Set(INT0, d);
    void* r = big->GetValue(row_);
    ASSERT_NE(nullptr, r);
    // The scale belongs to the expression and follows the row evaluated last, so it must be read
    // before the next GetValue.
    EXPECT_EQ(d, big->output_scale());
  }
}

// The generator: rand_r on the state, the value it returns becoming the
// next state, checked against the C library's rand_r through ctypes.
TEST_F(MathFunctionsTest, RandFollowsRandR) {
  const int kCount = 1000;
  // The input line holds the starting state and then the number of values wanted.
  std::vector<std::string> expected = RunModel("rand", "0 " + std::to_string(kCount) + "\n");
  ASSERT_EQ(static_cast<size_t>(kCount), expected.size());
  Expr* first = Prepare(ExprBuilder::Call("rand", {}));
  Expr* second = Prepare(ExprBuilder::Call("rand", {}));
  ASSERT_NE(nullptr, first);
  ASSERT_NE(nullptr, second);
  for (int i = 0; i < kCount; ++i) {
    double v = *static_cast<double*>(first->GetValue(row_));
    ASSERT_EQ(expected[i], Hex(v)) << "value " << i;
    ASSERT_GE(v, 0.0);
    // The upper bound is inclusive: 1.0 itself is accepted.
    ASSERT_LE(v, 1.0);
  }
  // Every expression starts its own sequence from state 0.
  EXPECT_EQ(expected[0], Hex(*static_cast<double*>(second->GetValue(row_))));
}

TEST_F(MathFunctionsTest, RandSeedTakesTheFirstNonNullSeed) {
  const int kCount = 20;
  std::vector<std::string> expected = RunModel("rand", "5 " + std::to_string(kCount) + "\n");
  ASSERT_EQ(static_cast<size_t>(kCount), expected.size());
  Expr* e = Prepare(ExprBuilder::Call("rand", {Ref(INT0)}));
  ASSERT_NE(nullptr, e);
  SetNull(INT0);
  // A NULL before any seed gives NULL and leaves the generator unseeded, so the row with seed 5
  // still starts the sequence.
  EXPECT_EQ(nullptr, e->GetValue(row_));
  for (int i = 0; i < kCount; ++i) {
    // The seed of the first non-NULL row fixes the sequence; later seeds
    // and NULLs leave it alone.
    if (i % 3 == 2) {
      // At i = 2, 5, 8 and so on an extra NULL row is slipped in. It must not use up a value: the
      // row after it has to give expected[i], not expected[i + 1].
      SetNull(INT0);
      EXPECT_EQ(nullptr, e->GetValue(row_));
    }
    // The first row seeds with 5 and later ones offer 1001, 1002 and so on. Reseeding from any of
    // them would leave the sequence the model gave for 5.
    Set(INT0, i == 0 ? 5 : 1000 + i);
    void* v = e->GetValue(row_);
    ASSERT_NE(nullptr, v);
    EXPECT_EQ(expected[i], Hex(*static_cast<double*>(v))) << "value " << i;
  }
}

// The transcendental functions give exactly the C library's result,
// whatever the input: domain errors give its NaN or infinity.
TEST_F(MathFunctionsTest, LibraryFunctionsAreBitEqualToTheCLibrary) {
  const std::vector<std::string> unary = {"sin", "asin", "cos", "acos", "tan", "atan", "exp",
                                          "ln", "log10", "sqrt", "log2", "radians", "degrees"};
  const std::vector<std::string> binary = {"log", "pow", "pmod"};
  std::mt19937_64 rng(20261218);
  // Picks one of five kinds of input by kind % 5, so consecutive indexes cycle through all of
  // them. The generator's seed is fixed, which lets a failing run be repeated.
  auto random_double = [&rng](int kind) {
    switch (kind % 5) {
      case 0: return std::uniform_real_distribution<double>(-10, 10)(rng);
      // Reaches a little beyond [-1, 1] on both sides, so asin and acos get values inside and
      // outside their domain.
      case 1: return std::uniform_real_distribution<double>(-1.2, 1.2)(rng);
      // The exponent runs from -1075 to 1024 over a fraction between 0.5 and 1, which covers
      // magnitudes from those that underflow to zero, through the subnormals, up to the largest
      // finite doubles.
      case 2: return std::ldexp(std::uniform_real_distribution<double>(0.5, 1)(rng),
                                static_cast<int>(rng() % 2100) - 1075) *
                     (rng() % 2 ? 1 : -1);
      // Any 64 bits form a double, so this also yields NaNs with arbitrary payloads. They are
      // copied as bytes to arrive unchanged.
      case 3: {
        uint64_t bits = rng();
        double d;
        memcpy(&d, &bits, sizeof(d));
        return d;
      }
      default: {
        const double specials[] = {0.0, -0.0, 1.0, -1.0, kInf, -kInf, kNaN, 0.5, 2.0, 1e-320};
        return specials[rng() % 10];
      }
    }
  };
  const int kPerFunction = 2000;
  std::string input;
  struct Call {
    std::string fn;
    double x, y;
  };
  std::vector<Call> calls;
  for (const std::string& fn : unary) {
    for (int i = 0; i < kPerFunction; ++i) calls.push_back({fn, random_double(i), 0});
  }
  for (const std::string& fn : binary) {
    for (int i = 0; i < kPerFunction; ++i) {
      // Shifting the second kind by i / 5 pairs every kind of x with every kind of y within 25
      // calls. With i alone both arguments would have the same kind; at i = 7, x is of kind 2 and
      // y of kind 3.
      calls.push_back({fn, random_double(i), random_double(i / 5 + i)});
    }
  }
  for (const Call& c : calls) {
    // Functions of one argument get one operand on their input line; their y is just a filler.
    bool two = std::find(binary.begin(), binary.end(), c.fn) != binary.end();
    input += c.fn + " " + Hex(c.x) + (two ? " " + Hex(c.y) : "") + "\n";
  }
  std::vector<std::string> expected = RunModel("libm", input);
  ASSERT_EQ(calls.size(), expected.size());

  std::map<std::string, Expr*> exprs;
  // Each function is prepared once and reads its arguments from the slots, so the 2000 calls per
  // function need no further binding.
  for (const std::string& fn : unary) exprs[fn] = Prepare(ExprBuilder::Call(fn, {Ref(D0)}));
  for (const std::string& fn : binary) {
    exprs[fn] = Prepare(ExprBuilder::Call(fn, {Ref(D0), Ref(D1)}));
  }
  int mismatches = 0;
  for (size_t i = 0; i < calls.size(); ++i) {
    Expr* e = exprs[calls[i].fn];
    ASSERT_NE(nullptr, e) << calls[i].fn;
    Set(D0, calls[i].x);
    Set(D1, calls[i].y);
    void* v = e->GetValue(row_);
    ASSERT_NE(nullptr, v);
    std::string got = Hex(*static_cast<double*>(v));
    // The count grows on every mismatch, but only the first ten are printed; the check after the
    // loop reports the total. Equality is by bits here, so even the sign of a NaN has to agree.
    if (got != expected[i] && ++mismatches <= 10) {
      ADD_FAILURE() << calls[i].fn << "(" << Hex(calls[i].x) << ", " << Hex(calls[i].y)
                    << ") gave " << got << ", the C library " << expected[i];
    }
  }
  EXPECT_EQ(0, mismatches);
}

TEST_F(MathFunctionsTest, LeastGreatestStopAtTheFirstNull) {
  // rand() as the last child tells whether it was evaluated: a fresh one
  // gives the first value of its sequence when evaluated alone afterwards.
  Expr* first_rand = Prepare(ExprBuilder::Call("rand", {}));
  ASSERT_NE(nullptr, first_rand);
  // Usable as a reference because every rand() without a seed starts from the same state. Had
  // least or greatest evaluated its third child, that child would already be at its second value.
  const double first_value = *static_cast<double*>(first_rand->GetValue(row_));
  for (const char* fn : {"least", "greatest"}) {
    Expr* e = Prepare(
        ExprBuilder::Call(fn, {D(1.0), Null(TYPE_DOUBLE), ExprBuilder::Call("rand", {})}));
    ASSERT_NE(nullptr, e);
    EXPECT_EQ(nullptr, e->GetValue(row_)) << fn;
    EXPECT_EQ(first_value, *static_cast<double*>(e->GetChild(2)->GetValue(row_))) << fn;
  }
}

TEST_F(MathFunctionsTest, LeastGreatestChooseStrictly) {
  struct Case {
    const char* fn;
    std::vector<TExpr> args;
    bool is_null;
    double expected;
  };
  // A later argument replaces the candidate only if it compares strictly less, or strictly greater
  // for greatest. Any comparison with NaN is false, which gives the NaN cases their results, and
  // -0.0 equals 0.0, so neither displaces the other.
  const std::vector<Case> doubles = {
      {"least", {D(3), D(1), D(1)}, false, 1},
      {"greatest", {D(3), D(5), D(-1)}, false, 5},
      {"least", {D(7)}, false, 7},
      // NaN never replaces a candidate, and stays when it comes first.
      {"least", {D(2), D(kNaN), D(1)}, false, 1},
      {"greatest", {D(2), D(kNaN)}, false, 2},
      {"least", {D(kNaN), D(1)}, false, kNaN},
      // Equal values: the earliest wins, so -0.0 stays ahead of 0.0.
      {"least", {D(-0.0), D(0.0)}, false, -0.0},
      {"greatest", {D(0.0), D(-0.0)}, false, 0.0},
      {"greatest", {D(-0.0), D(0.0)}, false, -0.0},
      {"least", {D(3), Null(TYPE_DOUBLE), D(1)}, true, 0},
  };
  for (const Case& c : doubles) {
    Expr* e = Prepare(ExprBuilder::Call(c.fn, c.args));
    ASSERT_NE(nullptr, e);
    SCOPED_TRACE(e->DebugString());
    void* v = e->GetValue(row_);
    ASSERT_EQ(c.is_null, v == nullptr);
    if (!c.is_null) {
      // By bits, which tells -0.0 from 0.0 and makes a returned NaN match the argument exactly.
      EXPECT_EQ(Hex(c.expected), Hex(*static_cast<double*>(v)));
    }
  }

  void* i = Eval("least", {I(3), I(1), I(1)});
  ASSERT_NE(nullptr, i);
  EXPECT_EQ(1, *static_cast<int32_t*>(i));
  EXPECT_EQ(nullptr, Eval("least", {I(3), Null(TYPE_INT), I(1)}));
  // Needs a signed comparison: as unsigned bytes, -128 would be 128 and win over 127.
  void* t = Eval("greatest", {C(-128), C(127), C(0)});
  ASSERT_NE(nullptr, t);
  EXPECT_EQ(127, *static_cast<int8_t*>(t));
  void* b = Eval("least", {L(kMaxBigInt), L(kMinBigInt)});
  ASSERT_NE(nullptr, b);
  EXPECT_EQ(kMinBigInt, *static_cast<int64_t*>(b));
  void* f = Eval("greatest", {F(1.5f), F(-2.5f)});
  ASSERT_NE(nullptr, f);
  EXPECT_EQ(1.5f, *static_cast<float*>(f));

  // Strings: by byte order, and the chosen argument's own bytes.
  Expr* s = Prepare(ExprBuilder::Call("greatest", {S("b"), Ref(STR)}));
  ASSERT_NE(nullptr, s);
  std::string ab = "ab", c = "c";
  // "b" wins although "ab" is longer, because the first differing byte decides.
  Set(STR, StringValue(ab));
  void* sv = s->GetValue(row_);
  ASSERT_NE(nullptr, sv);
  EXPECT_EQ("b", static_cast<StringValue*>(sv)->DebugString());
  Set(STR, StringValue(c));
  sv = s->GetValue(row_);
  ASSERT_NE(nullptr, sv);
  // The result points into the row's string and is no copy, so 'c' must stay alive while it is
  // used.
  EXPECT_EQ(c.data(), static_cast<StringValue*>(sv)->ptr);
  EXPECT_EQ(1, static_cast<StringValue*>(sv)->len);
  // "ab" is a prefix of "abc"; when the common bytes are equal, the shorter string is the lesser.
  void* ls = Eval("least", {S("b"), S("ab"), S("abc")});
  ASSERT_NE(nullptr, ls);
  EXPECT_EQ("ab", static_cast<StringValue*>(ls)->DebugString());

  // Timestamps: by date, then time of day.
  Expr* ts = Prepare(ExprBuilder::Call("least", {Ref(TS0), Ref(TS1)}));
  ASSERT_NE(nullptr, ts);
  // Same date and half a second apart, so the time of day with its fraction has to decide.
  const std::string later = "2001-03-04 05:06:07", earlier = "2001-03-04 05:06:06.5";
  Set(TS0, TimestampValue(later.data(), static_cast<int>(later.size())));
  Set(TS1, TimestampValue(earlier.data(), static_cast<int>(earlier.size())));
  void* tv = ts->GetValue(row_);
  ASSERT_NE(nullptr, tv);
  EXPECT_EQ(TimestampValue(earlier.data(), static_cast<int>(earlier.size())),
            *static_cast<TimestampValue*>(tv));

  // Decimals: signed unscaled values at the result's byte size.
  const ColumnType d16 = ColumnType::CreateDecimalType(38, 2);
  const std::string& greatest_decimal =
      BuiltinCensus::Find("greatest", {d16, d16})->symbol;
  // 2^120 needs the upper 64 bits, so comparing only the lower half would go wrong, and treating
  // the values as unsigned would make -huge the greatest.
  const __int128 huge = static_cast<__int128>(1) << 120;
  Expr* dec = Prepare(ExprBuilder::CallSymbol(
      "greatest", greatest_decimal, d16, {Dec(d16, -huge), Dec(d16, 5), Dec(d16, huge - 1)},
      TExprNodeType::COMPUTE_FUNCTION_CALL));
  ASSERT_NE(nullptr, dec);
  void* dv = dec->GetValue(row_);
  ASSERT_NE(nullptr, dv);
  EXPECT_TRUE(huge - 1 == static_cast<Decimal16Value*>(dv)->value());
  const ColumnType d4 = ColumnType::CreateDecimalType(9, 0);
  Expr* dec4 = Prepare(ExprBuilder::CallSymbol(
      "least", BuiltinCensus::Find("least", {d4})->symbol, d4, {Dec(d4, 7), Dec(d4, -7)},
      TExprNodeType::COMPUTE_FUNCTION_CALL));
  ASSERT_NE(nullptr, dec4);
  void* d4v = dec4->GetValue(row_);
  ASSERT_NE(nullptr, d4v);
  EXPECT_EQ(-7, static_cast<Decimal4Value*>(d4v)->value());
}

// A plan that gives a function other children than its table line is
// refused when it is prepared, before the function could misread them.
TEST_F(MathFunctionsTest, CallsThatDoNotMatchTheTableAreRefused) {
  const ColumnType dbl(TYPE_DOUBLE), big(TYPE_BIGINT), tiny(TYPE_TINYINT), i32(TYPE_INT);
  const std::string sin = BuiltinCensus::Find("sin", {dbl})->symbol;
  const std::string least = BuiltinCensus::Find("least", {i32})->symbol;
  const std::string conv = BuiltinCensus::Find("conv", {big, tiny, tiny})->symbol;
  struct Case {
    std::string symbol;
    ColumnType ret;
    std::vector<TExpr> args;
  };
  // Covers the ways a call can disagree with its signature: no children, too few, too many, a
  // child of another type and a different return type. An INT is refused where TINYINT or BIGINT
  // is due; nothing is converted implicitly.
  const std::vector<Case> refused = {
      {sin, dbl, {}},
      {sin, dbl, {D(1), D(2)}},
      {sin, dbl, {L(1)}},
      {sin, big, {D(1)}},
      {least, i32, {}},
      {least, i32, {I(1), L(2)}},
      {least, big, {I(1), I(2)}},
      {conv, ColumnType(TYPE_STRING), {L(1), C(2)}},
      {conv, ColumnType(TYPE_STRING), {L(1), I(2), C(3)}},
  };
  for (const Case& c : refused) {
    Expr* e = nullptr;
    Status status = eval_->Prepare(ExprBuilder::CallSymbol("f", c.symbol, c.ret, c.args,
                                                           TExprNodeType::COMPUTE_FUNCTION_CALL),
                                   &e);
    EXPECT_FALSE(status.ok()) << c.symbol << " with " << c.args.size() << " arguments";
    // Checks the reason as well as the refusal, so an unrelated error, such as an unknown symbol,
    // does not count as a pass.
    EXPECT_NE(std::string::npos, status.GetErrorMsg().find("cannot take ("))
        << status.GetErrorMsg();
  }
  // A repeated last type takes any number of children from one on.
  Expr* e = nullptr;
  Status status = eval_->Prepare(
      ExprBuilder::CallSymbol("least", least, i32, {I(4), I(2), Null(TYPE_INT), I(1)},
                              TExprNodeType::COMPUTE_FUNCTION_CALL),
      &e);
  ASSERT_TRUE(status.ok()) << status.GetErrorMsg();
  EXPECT_EQ(nullptr, e->GetValue(row_));
}

std::string Text(void* v) {
  // NULL becomes ordinary text, so one string comparison covers both NULL and non-NULL results.
  return v == nullptr ? "NULL" : static_cast<StringValue*>(v)->DebugString();
}

// bin and hex show a number's 64-bit two's complement without leading zeros, so -1 is 64 ones or
// 16 F digits, and zero is a single "0". For a string, hex writes two digits per byte. unhex gives
// an empty string, not NULL, for an odd length or a bad digit, even after a good pair as in
// "61zz".
TEST_F(MathFunctionsTest, NumberBases) {
  struct Case {
    const char* fn;
    std::vector<TExpr> args;
    std::string expected;
  };
  const std::string ones(64, '1');
  // conv reads an integer's decimal digits in the source base and stops at one that is too large:
  // 129 in base 8 is read as 12, which is 10. Values beyond 64 bits become 2^64 - 1. A positive
  // target base prints unsigned and a negative one signed, so that limit prints as -1 in base -10.
  // With a negative source base, the cases without a minus sign give NULL. Bases outside 2 to 36,
  // sign aside, give NULL as well.
  const std::vector<Case> cases = {
      {"bin", {L(0)}, "0"},
      {"bin", {L(5)}, "101"},
      {"bin", {L(-1)}, ones},
      {"bin", {L(kMinBigInt)}, "1" + std::string(63, '0')},
      {"bin", {Null(TYPE_BIGINT)}, "NULL"},
      {"hex", {L(255)}, "FF"},
      {"hex", {L(0)}, "0"},
      {"hex", {L(-1)}, "FFFFFFFFFFFFFFFF"},
      {"hex", {S("abc")}, "616263"},
      {"hex", {S("")}, ""},
      {"hex", {S(std::string("\x00\x0f\xff", 3))}, "000FFF"},
      {"unhex", {S("616263")}, "abc"},
      {"unhex", {S("6a6B")}, "jk"},
      {"unhex", {S("6162F")}, ""},
      {"unhex", {S("zz")}, ""},
      {"unhex", {S("61zz")}, ""},
      {"unhex", {S("")}, ""},
      {"unhex", {S("00ff")}, std::string("\x00\xff", 2)},
      {"unhex", {Null(TYPE_STRING)}, "NULL"},
      {"conv", {L(255), C(10), C(16)}, "FF"},
      {"conv", {L(1010), C(2), C(10)}, "10"},
      {"conv", {L(129), C(8), C(10)}, "10"},
      {"conv", {L(5), C(1), C(10)}, "NULL"},
      {"conv", {L(5), C(10), C(37)}, "NULL"},
      {"conv", {L(5), C(-128), C(10)}, "NULL"},
      {"conv", {L(-1), C(10), C(16)}, "FFFFFFFFFFFFFFFF"},
      {"conv", {L(-1), C(10), C(-16)}, "-1"},
      {"conv", {L(kMinBigInt), C(10), C(-10)}, "-9223372036854775808"},
      {"conv", {L(kMinBigInt), C(10), C(2)}, "1" + std::string(63, '0')},
      {"conv", {L(5), C(-10), C(10)}, "NULL"},
      {"conv", {L(-5), C(-10), C(-10)}, "-5"},
      {"conv", {L(-1010), C(2), C(-10)}, "-10"},
      {"conv", {L(1111111111111111111), C(36), C(10)}, "18446744073709551615"},
      {"conv", {L(kMinBigInt), C(36), C(-10)}, "-1"},
      {"conv", {L(5), Null(TYPE_TINYINT), C(10)}, "NULL"},
      {"conv", {S("ff"), C(16), C(10)}, "255"},
      {"conv", {S(" 12"), C(10), C(2)}, "1100"},
      {"conv", {S("12z"), C(10), C(10)}, "12"},
      {"conv", {S("1 2"), C(10), C(10)}, "0"},
      {"conv", {S(""), C(10), C(10)}, "0"},
      {"conv", {S("FFFFFFFFFFFFFFFF"), C(16), C(10)}, "18446744073709551615"},
      {"conv", {S("FFFFFFFFFFFFFFFF"), C(16), C(-10)}, "-1"},
      {"conv", {S("-17"), C(10), C(16)}, "FFFFFFFFFFFFFFEF"},
      {"conv", {S("-17"), C(10), C(-16)}, "-11"},
      {"conv", {S("17"), C(-10), C(16)}, "NULL"},
      {"conv", {S("-ff"), C(-16), C(-10)}, "-255"},
      {"conv", {S("zz"), C(36), C(10)}, "1295"},
      {"conv", {S("ff"), C(16), C(37)}, "NULL"},
      {"conv", {S("-9223372036854775808"), C(10), C(-10)}, "-9223372036854775808"},
      {"conv", {Null(TYPE_STRING), C(10), C(10)}, "NULL"},
  };
  for (const Case& c : cases) {
    Expr* e = Prepare(ExprBuilder::Call(c.fn, c.args));
    ASSERT_NE(nullptr, e) << c.fn;
    EXPECT_EQ(c.expected, Text(e->GetValue(row_))) << e->DebugString();
  }
}

// ConvString against the model on random texts and bases: blanks, signs,
// letters of both cases, digits beyond the base, overflow, bad bases.
TEST_F(MathFunctionsTest, ConvStringMatchesTheModel) {
  const int kCount = 100000;
  std::mt19937_64 rng(42);
  // The order matters: the first 16 characters are the digits 0 to f, which the digits_only texts
  // draw from.
  const std::string alphabet = "0123456789abcdefxyzABCDEFXYZ+- \t";
  std::vector<std::string> texts;
  std::vector<int> from, to;
  std::string input;
  for (int i = 0; i < kCount; ++i) {
    std::string text;
    // Length 0 gives the empty text. The longest, 23 characters, goes past the 16 hex digits that
    // fill 64 bits, so overflow occurs too.
    int len = static_cast<int>(rng() % 24);
    bool digits_only = rng() % 2;
    for (int j = 0; j < len; ++j) {
      // Even in a digits_only text the first character comes from the whole alphabet, so a sign or
      // a blank can stand in front of a long number.
      text += digits_only && j > 0 ? alphabet[rng() % 16] : alphabet[rng() % alphabet.size()];
    }
    // Mostly 0 to 40, which mixes valid bases with the bad ones 0, 1 and 37 to 40. One draw in
    // eight is replaced by a value from -128 to 127, and a third of the results change sign.
    auto base = [&rng]() {
      int b = static_cast<int>(rng() % 41);
      if (rng() % 8 == 0) b = static_cast<int>(rng() % 256) - 128;
      return rng() % 3 == 0 ? -b : b;
    };
    texts.push_back(text);
    from.push_back(base());
    to.push_back(base());
    std::string hex;
    // Texts travel as hex because they may contain blanks and tabs, which would break up the
    // blank-separated input line.
    for (unsigned char ch : text) {
      char buf[3];
      snprintf(buf, sizeof(buf), "%02x", ch);
      hex += buf;
    }
    // A lone "-" stands for the empty text, whose field would otherwise vanish from the line. It
    // cannot be confused with a text holding a minus sign, which is sent as 2d.
    input += (hex.empty() ? "-" : hex) + " " + std::to_string(from.back()) + " " +
             std::to_string(to.back()) + "\n";
  }
  std::vector<std::string> expected = RunModel("conv", input);
  ASSERT_EQ(static_cast<size_t>(kCount), expected.size());
  Expr* e = Prepare(ExprBuilder::Call("conv", {Ref(STR), Ref(TINY0), Ref(TINY1)}));
  ASSERT_NE(nullptr, e);
  int mismatches = 0;
  for (int i = 0; i < kCount; ++i) {
    // Points into texts[i]. The vector no longer grows at this stage, so the bytes stay where they
    // are during the evaluation.
    Set(STR, StringValue(texts[i]));
    Set(TINY0, static_cast<int8_t>(from[i]));
    Set(TINY1, static_cast<int8_t>(to[i]));
    std::string got = Text(e->GetValue(row_));
    // As in the library test, all mismatches are counted but at most ten are printed.
    if (got != expected[i] && ++mismatches <= 10) {
      ADD_FAILURE() << "conv('" << texts[i] << "', " << from[i] << ", " << to[i] << ") gave "
                    << got << ", the model " << expected[i];
    }
  }
  EXPECT_EQ(0, mismatches);
}

}  // namespace
}  // namespace orvex
