// Copyright (c) the Orvex developers.
//
// CASE and the conditional functions, bound by symbol and evaluated over
// slots and literals as plans evaluate them. Children wrapped in a counting
// pass-through function show which children each function evaluates.

#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "exprs/cast-test-util.h"
#include "exprs/expr.h"

namespace {
std::map<const orvex::Expr*, int> evaluations;
}  // namespace

// A compute function of the test program: counts its evaluations and
// passes its one child's value on unchanged.
extern "C" __attribute__((visibility("default"), used)) void* OrvexTestCountingPassThrough(
    orvex::Expr* e, orvex::TupleRow* row) {
  ++evaluations[e];
  return e->GetChild(0)->GetValue(row);
}

namespace orvex {

using builtin_test::Case;
using builtin_test::Compute;
using builtin_test::RowFixture;
using expr_test::Bool;
using expr_test::N;
using expr_test::Str;

namespace {

const ColumnType kBool(TYPE_BOOLEAN);
const ColumnType kTinyInt(TYPE_TINYINT);
const ColumnType kInt(TYPE_INT);
const ColumnType kDouble(TYPE_DOUBLE);
const ColumnType kString(TYPE_STRING);
const ColumnType kTimestamp(TYPE_TIMESTAMP);
const ColumnType kDecimal9 = ColumnType::CreateDecimalType(9, 2);
const ColumnType kDecimal38 = ColumnType::CreateDecimalType(38, 4);

// The fixture's slots.
enum Slot { BOOL, INT, DOUBLE, DOUBLE2, STRING, TIMESTAMP, TIMESTAMP2, DEC9, DEC9B, DEC38,
            TINYINT };

const char kCounting[] = "OrvexTestCountingPassThrough";

std::string ConditionalSymbol(const std::string& name) {
  return "_ZN5orvex20ConditionalFunctions" + std::to_string(name.size()) + name +
         "EPNS_4ExprEPNS_8TupleRowE";
}
// An instance of a template member: 'arg' is the mangled template argument.
std::string ConditionalSymbol(const std::string& name, const std::string& arg) {
  return "_ZN5orvex20ConditionalFunctions" + std::to_string(name.size()) + name + "I" + arg +
         "EEPvPNS_4ExprEPNS_8TupleRowE";
}
std::string CaseSymbol(const std::string& word) {
  std::string name = "Case_" + word;
  return "_ZN5orvex16ComputeFunctions" + std::to_string(name.size()) + name +
         "EPNS_4ExprEPNS_8TupleRowE";
}

ColumnType TypeOf(const TExprNode& node) {
  ColumnType type;
  Status status = ColumnType::FromThrift(node.type, false, &type);
  CHECK(status.ok()) << status.GetErrorMsg();
  return type;
}

class ConditionalTest : public ::testing::Test {
 protected:
  ConditionalTest()
    : fixture_({kBool, kInt, kDouble, kDouble, kString, kTimestamp, kTimestamp, kDecimal9,
                kDecimal9, kDecimal38, kTinyInt}) {
    LibCache::instance()->RegisterBuiltinSymbol(kCounting);
    evaluations.clear();
  }

  // 'child' wrapped in the counting function.
  static N Counted(N child) {
    ColumnType type = TypeOf(child.node);
    return Compute(type, kCounting, {std::move(child)});
  }
  N Slot(int slot) const { return fixture_.Slot(slot); }
  static N Int(int64_t v) { return expr_test::Int(v); }
  static N Double(double v) { return expr_test::Double(v); }
  static N Null(const ColumnType& t) { return expr_test::Null(t.type); }

  // A call of a conditional function over 'args'.
  static N Call(const std::string& symbol, const ColumnType& type, std::vector<N> args) {
    return Compute(type, symbol, std::move(args));
  }

  // Evaluations of child 'i' of 'e' (a counting wrapper).
  static int Count(Expr* e, int i) { return evaluations[e->GetChild(i)]; }

  template <typename T>
  static T As(void* v) {
    return *reinterpret_cast<T*>(v);
  }

  RowFixture fixture_;
  // Texts the STRING slot views.
  const std::string strings_[2] = {"abc", "abd"};
};

// CASE x WHEN 1 THEN 10 WHEN NULL THEN 20 ELSE 30 END, every child counted.
TEST_F(ConditionalTest, CaseWithOperandEvaluatesOnlyWhatDecides) {
  auto build = [&](bool with_else) {
    std::vector<N> children = {Counted(Slot(INT)), Counted(Int(1)), Counted(Int(10)),
                               Counted(Null(kInt)), Counted(Int(20))};
    if (with_else) children.push_back(Counted(Int(30)));
    return fixture_.MustBuild(
        Case(kInt, true, with_else, CaseSymbol("int"), std::move(children)));
  };
  Expr* with_else = build(true);
  Expr* without_else = build(false);
  ASSERT_NE(nullptr, with_else);
  ASSERT_NE(nullptr, without_else);

  // A NULL operand goes to ELSE without evaluating any WHEN.
  fixture_.SetNull(INT);
  evaluations.clear();
  void* v = with_else->GetValue(fixture_.row());
  ASSERT_NE(nullptr, v);
  EXPECT_EQ(30, As<int32_t>(v));
  EXPECT_EQ((std::vector<int>{1, 0, 0, 0, 0, 1}),
            (std::vector<int>{Count(with_else, 0), Count(with_else, 1), Count(with_else, 2),
                              Count(with_else, 3), Count(with_else, 4), Count(with_else, 5)}));
  evaluations.clear();
  EXPECT_EQ(nullptr, without_else->GetValue(fixture_.row()));
  EXPECT_EQ(0, Count(without_else, 1));

  // The first match wins; nothing after it is evaluated.
  fixture_.Set<int32_t>(INT, 1);
  evaluations.clear();
  v = with_else->GetValue(fixture_.row());
  ASSERT_NE(nullptr, v);
  EXPECT_EQ(10, As<int32_t>(v));
  EXPECT_EQ((std::vector<int>{1, 1, 1, 0, 0, 0}),
            (std::vector<int>{Count(with_else, 0), Count(with_else, 1), Count(with_else, 2),
                              Count(with_else, 3), Count(with_else, 4), Count(with_else, 5)}));

  // A NULL WHEN never matches; no THEN of a WHEN that failed is evaluated.
  fixture_.Set<int32_t>(INT, 7);
  evaluations.clear();
  v = with_else->GetValue(fixture_.row());
  ASSERT_NE(nullptr, v);
  EXPECT_EQ(30, As<int32_t>(v));
  EXPECT_EQ((std::vector<int>{1, 1, 0, 1, 0, 1}),
            (std::vector<int>{Count(with_else, 0), Count(with_else, 1), Count(with_else, 2),
                              Count(with_else, 3), Count(with_else, 4), Count(with_else, 5)}));
  EXPECT_EQ(nullptr, without_else->GetValue(fixture_.row()));
}

// IEEE equality: a NaN operand matches nothing, not even NaN; -0 matches 0.
TEST_F(ConditionalTest, CaseOnDoubleComparesAsIeee) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  Expr* e = fixture_.MustBuild(Case(kInt, true, true, CaseSymbol("double"),
                                    {Slot(DOUBLE), Double(nan), Int(1), Double(0.0), Int(2),
                                     Int(3)}));
  ASSERT_NE(nullptr, e);
  struct {
    double operand;
    int expected;
  } cases[] = {{nan, 3}, {-0.0, 2}, {0.0, 2}, {1.0, 3}};
  for (const auto& c : cases) {
    fixture_.Set<double>(DOUBLE, c.operand);
    void* v = e->GetValue(fixture_.row());
    ASSERT_NE(nullptr, v) << c.operand;
    EXPECT_EQ(c.expected, As<int32_t>(v)) << c.operand;
  }
}

// The other operand types: STRING by bytes, TIMESTAMP by value, BOOLEAN
// and TINYINT exactly. The result is the THEN child's own value.
TEST_F(ConditionalTest, CaseOnOtherOperandTypes) {
  fixture_.SetString(STRING, strings_[0]);
  Expr* by_string = fixture_.MustBuild(Case(kInt, true, false, CaseSymbol("StringValue"),
                                            {Slot(STRING), Str("ab"), Int(1), Str("abc"),
                                             Int(2)}));
  ASSERT_NE(nullptr, by_string);
  void* v = by_string->GetValue(fixture_.row());
  ASSERT_NE(nullptr, v);
  EXPECT_EQ(2, As<int32_t>(v));

  fixture_.Set(TIMESTAMP, TimestampValue(int64_t{86400}));
  fixture_.Set(TIMESTAMP2, TimestampValue(int64_t{86400}));
  Expr* by_timestamp = fixture_.MustBuild(
      Case(kTimestamp, true, true, CaseSymbol("TimestampValue"),
           {Slot(TIMESTAMP), Slot(TIMESTAMP2), Slot(TIMESTAMP2), Null(kTimestamp)}));
  ASSERT_NE(nullptr, by_timestamp);
  v = by_timestamp->GetValue(fixture_.row());
  EXPECT_EQ(by_timestamp->GetChild(2)->GetValue(fixture_.row()), v);
  fixture_.Set(TIMESTAMP2, TimestampValue(int64_t{86401}));
  EXPECT_EQ(nullptr, by_timestamp->GetValue(fixture_.row()));

  fixture_.Set<bool>(BOOL, false);
  Expr* by_bool = fixture_.MustBuild(
      Case(kInt, true, false, CaseSymbol("bool"),
           {Slot(BOOL), Bool(true), Int(1), Bool(false), Int(2)}));
  ASSERT_NE(nullptr, by_bool);
  v = by_bool->GetValue(fixture_.row());
  ASSERT_NE(nullptr, v);
  EXPECT_EQ(2, As<int32_t>(v));

  fixture_.Set<int8_t>(TINYINT, -3);
  Expr* by_tinyint = fixture_.MustBuild(
      Case(kInt, true, true, CaseSymbol("char"),
           {Slot(TINYINT), expr_test::Int(-3, TYPE_TINYINT), Int(1), Int(9)}));
  ASSERT_NE(nullptr, by_tinyint);
  v = by_tinyint->GetValue(fixture_.row());
  ASSERT_NE(nullptr, v);
  EXPECT_EQ(1, As<int32_t>(v));
}

// CASE WHEN NULL THEN 1 WHEN false THEN 2 WHEN true THEN 3 WHEN true THEN 4
// ELSE 5: a NULL condition is false, the first true one wins.
TEST_F(ConditionalTest, CaseWithoutOperandTakesFirstTrueCondition) {
  Expr* e = fixture_.MustBuild(Case(
      kInt, false, true, CaseSymbol("int"),
      {Counted(Null(kBool)), Counted(Int(1)), Counted(Bool(false)), Counted(Int(2)),
       Counted(Slot(BOOL)), Counted(Int(3)), Counted(Bool(true)), Counted(Int(4)),
       Counted(Int(5))}));
  ASSERT_NE(nullptr, e);
  fixture_.Set<bool>(BOOL, true);
  void* v = e->GetValue(fixture_.row());
  ASSERT_NE(nullptr, v);
  EXPECT_EQ(3, As<int32_t>(v));
  std::vector<int> counts;
  for (int i = 0; i < 9; ++i) counts.push_back(Count(e, i));
  EXPECT_EQ((std::vector<int>{1, 0, 1, 0, 1, 1, 0, 0, 0}), counts);

  fixture_.SetNull(BOOL);
  v = e->GetValue(fixture_.row());
  ASSERT_NE(nullptr, v);
  EXPECT_EQ(4, As<int32_t>(v));
}

// The functions cannot fail, so a CASE with too few children is refused
// when it is prepared, naming the rule.
TEST_F(ConditionalTest, CaseWithTooFewChildrenFailsPreparation) {
  struct {
    bool has_case_expr;
    bool has_else_expr;
    int num_children;
    const char* check;
  } cases[] = {
      {true, true, 3, "num_children >= (has_else_expr() ? 4 : 3)"},
      {true, false, 2, "num_children >= (has_else_expr() ? 4 : 3)"},
      {false, true, 2, "num_children >= (has_else_expr() ? 3 : 2)"},
      {false, false, 1, "num_children >= (has_else_expr() ? 3 : 2)"},
  };
  for (const auto& c : cases) {
    std::vector<N> children;
    for (int i = 0; i < c.num_children; ++i) {
      children.push_back(i == 0 && !c.has_case_expr ? Bool(true) : Int(i));
    }
    Expr* root = nullptr;
    Status status = fixture_.Build(
        Case(kInt, c.has_case_expr, c.has_else_expr, CaseSymbol("int"), std::move(children)),
        &root);
    ASSERT_FALSE(status.ok()) << c.num_children;
    EXPECT_EQ(StatusCode::INTERNAL_ERROR, status.code());
    EXPECT_NE(std::string::npos, status.GetErrorMsg().find(c.check)) << status.GetErrorMsg();
  }
}

// The CASE function reads the operand as its own type: another operand type
// is refused. Without an operand the function the plan names is not used.
TEST_F(ConditionalTest, CaseFunctionMustFitTheOperand) {
  Expr* root = nullptr;
  Status status = fixture_.Build(
      Case(kInt, true, false, CaseSymbol("double"), {Slot(INT), Int(1), Int(2)}), &root);
  ASSERT_FALSE(status.ok());
  EXPECT_NE(std::string::npos, status.GetErrorMsg().find("cannot take")) << status.GetErrorMsg();

  Expr* no_operand = fixture_.MustBuild(
      Case(kInt, false, false, CaseSymbol("double"), {Bool(true), Int(2)}));
  ASSERT_NE(nullptr, no_operand);
  void* v = no_operand->GetValue(fixture_.row());
  ASSERT_NE(nullptr, v);
  EXPECT_EQ(2, As<int32_t>(v));
}

TEST_F(ConditionalTest, IsNullAndCoalesceStopAtFirstValue) {
  Expr* is_null = fixture_.MustBuild(
      Call(ConditionalSymbol("IsNull"), kInt, {Counted(Slot(INT)), Counted(Int(2))}));
  Expr* coalesce = fixture_.MustBuild(
      Call(ConditionalSymbol("Coalesce"), kInt,
           {Counted(Null(kInt)), Counted(Slot(INT)), Counted(Int(2)), Counted(Int(3))}));
  Expr* single_null =
      fixture_.MustBuild(Call(ConditionalSymbol("Coalesce"), kInt, {Counted(Null(kInt))}));
  ASSERT_NE(nullptr, is_null);
  ASSERT_NE(nullptr, coalesce);
  ASSERT_NE(nullptr, single_null);

  fixture_.Set<int32_t>(INT, 5);
  EXPECT_EQ(5, As<int32_t>(is_null->GetValue(fixture_.row())));
  EXPECT_EQ(0, Count(is_null, 1));
  EXPECT_EQ(5, As<int32_t>(coalesce->GetValue(fixture_.row())));
  EXPECT_EQ(0, Count(coalesce, 2));

  fixture_.SetNull(INT);
  EXPECT_EQ(2, As<int32_t>(is_null->GetValue(fixture_.row())));
  EXPECT_EQ(2, As<int32_t>(coalesce->GetValue(fixture_.row())));
  EXPECT_EQ(0, Count(coalesce, 3));
  EXPECT_EQ(nullptr, single_null->GetValue(fixture_.row()));
  EXPECT_EQ(1, Count(single_null, 0));
}

// IF(cond, a, b): only the chosen branch is evaluated; a NULL condition
// takes the third child.
TEST_F(ConditionalTest, IfFnEvaluatesOneBranch) {
  Expr* e = fixture_.MustBuild(Call(ConditionalSymbol("IfFn"), kInt,
                                    {Slot(BOOL), Counted(Int(1)), Counted(Int(2))}));
  ASSERT_NE(nullptr, e);
  struct {
    int condition;  // -1 for NULL
    int expected;
  } cases[] = {{1, 1}, {0, 2}, {-1, 2}};
  for (const auto& c : cases) {
    if (c.condition < 0) {
      fixture_.SetNull(BOOL);
    } else {
      fixture_.Set<bool>(BOOL, c.condition == 1);
    }
    evaluations.clear();
    void* v = e->GetValue(fixture_.row());
    ASSERT_NE(nullptr, v);
    EXPECT_EQ(c.expected, As<int32_t>(v)) << c.condition;
    EXPECT_EQ(c.expected == 1 ? 1 : 0, Count(e, 1)) << c.condition;
    EXPECT_EQ(c.expected == 2 ? 1 : 0, Count(e, 2)) << c.condition;
  }
}

TEST_F(ConditionalTest, NullIfComparesWithTheTypesEquality) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  Expr* by_double = fixture_.MustBuild(
      Call(ConditionalSymbol("NullIf", "d"), kDouble, {Slot(DOUBLE), Counted(Slot(DOUBLE2))}));
  ASSERT_NE(nullptr, by_double);
  struct {
    double a, b;  // NaN in 'b' stands for NULL when b_null
    bool a_null, b_null;
    const char* expected;  // "NULL", "a"
  } cases[] = {
      {1, 0, false, true, "a"},     {0, 1, true, false, "NULL"}, {nan, nan, false, false, "a"},
      {2, 2, false, false, "NULL"}, {-0.0, 0, false, false, "NULL"}, {1, 2, false, false, "a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.a) + " " + std::to_string(c.b));
    if (c.a_null) fixture_.SetNull(DOUBLE); else fixture_.Set<double>(DOUBLE, c.a);
    if (c.b_null) fixture_.SetNull(DOUBLE2); else fixture_.Set<double>(DOUBLE2, c.b);
    evaluations.clear();
    void* v = by_double->GetValue(fixture_.row());
    if (std::string(c.expected) == "NULL") {
      EXPECT_EQ(nullptr, v);
    } else {
      // Child 0's own value, not a copy.
      EXPECT_EQ(by_double->GetChild(0)->GetValue(fixture_.row()), v);
    }
    // A NULL first argument decides without the second.
    EXPECT_EQ(c.a_null ? 0 : 1, Count(by_double, 1));
  }

  // STRING by bytes, TIMESTAMP by value, DECIMAL by unscaled value in
  // the expression's width.
  fixture_.SetString(STRING, strings_[0]);
  Expr* by_string = fixture_.MustBuild(Call(ConditionalSymbol("NullIf", "NS_11StringValueE"),
                                            kString, {Slot(STRING), Str("abc")}));
  ASSERT_NE(nullptr, by_string);
  EXPECT_EQ(nullptr, by_string->GetValue(fixture_.row()));
  fixture_.SetString(STRING, strings_[1]);
  EXPECT_NE(nullptr, by_string->GetValue(fixture_.row()));

  fixture_.Set(TIMESTAMP, TimestampValue(int64_t{5}));
  fixture_.Set(TIMESTAMP2, TimestampValue(int64_t{5}));
  Expr* by_timestamp =
      fixture_.MustBuild(Call(ConditionalSymbol("NullIf", "NS_14TimestampValueE"), kTimestamp,
                              {Slot(TIMESTAMP), Slot(TIMESTAMP2)}));
  ASSERT_NE(nullptr, by_timestamp);
  EXPECT_EQ(nullptr, by_timestamp->GetValue(fixture_.row()));

  fixture_.Set(DEC9, Decimal4Value(150));
  fixture_.Set(DEC9B, Decimal4Value(150));
  Expr* by_decimal = fixture_.MustBuild(
      Call(ConditionalSymbol("NullIfDecimal"), kDecimal9, {Slot(DEC9), Slot(DEC9B)}));
  Expr* by_decimal4 = fixture_.MustBuild(Call(
      ConditionalSymbol("NullIf", "NS_12DecimalValueIiEE"), kDecimal9, {Slot(DEC9), Slot(DEC9B)}));
  ASSERT_NE(nullptr, by_decimal);
  ASSERT_NE(nullptr, by_decimal4);
  EXPECT_EQ(nullptr, by_decimal->GetValue(fixture_.row()));
  EXPECT_EQ(nullptr, by_decimal4->GetValue(fixture_.row()));
  fixture_.Set(DEC9B, Decimal4Value(-150));
  EXPECT_EQ(150, As<Decimal4Value>(by_decimal->GetValue(fixture_.row())).value());
  EXPECT_EQ(150, As<Decimal4Value>(by_decimal4->GetValue(fixture_.row())).value());
}

TEST_F(ConditionalTest, NullIfZeroAndZeroIfNull) {
  Expr* nullifzero =
      fixture_.MustBuild(Call(ConditionalSymbol("NullIfZero", "d"), kDouble, {Slot(DOUBLE)}));
  Expr* zeroifnull =
      fixture_.MustBuild(Call(ConditionalSymbol("ZeroIfNull", "d"), kDouble, {Slot(DOUBLE)}));
  Expr* zeroifnull_tinyint = fixture_.MustBuild(
      Call(ConditionalSymbol("ZeroIfNull", "a"), kTinyInt, {Slot(TINYINT)}));
  Expr* nullifzero_int =
      fixture_.MustBuild(Call(ConditionalSymbol("NullIfZero", "i"), kInt, {Slot(INT)}));
  ASSERT_NE(nullptr, nullifzero);
  ASSERT_NE(nullptr, zeroifnull);
  ASSERT_NE(nullptr, zeroifnull_tinyint);
  ASSERT_NE(nullptr, nullifzero_int);

  fixture_.Set<double>(DOUBLE, -0.0);
  EXPECT_EQ(nullptr, nullifzero->GetValue(fixture_.row()));
  fixture_.Set<double>(DOUBLE, std::numeric_limits<double>::quiet_NaN());
  void* v = nullifzero->GetValue(fixture_.row());
  ASSERT_NE(nullptr, v);
  EXPECT_TRUE(std::isnan(As<double>(v)));
  fixture_.Set<int32_t>(INT, 0);
  EXPECT_EQ(nullptr, nullifzero_int->GetValue(fixture_.row()));
  fixture_.Set<int32_t>(INT, -4);
  v = nullifzero_int->GetValue(fixture_.row());
  ASSERT_NE(nullptr, v);
  EXPECT_EQ(-4, As<int32_t>(v));

  fixture_.SetNull(DOUBLE);
  fixture_.SetNull(TINYINT);
  v = zeroifnull->GetValue(fixture_.row());
  ASSERT_NE(nullptr, v);
  EXPECT_EQ(0.0, As<double>(v));
  v = zeroifnull_tinyint->GetValue(fixture_.row());
  ASSERT_NE(nullptr, v);
  EXPECT_EQ(0, As<int8_t>(v));
  fixture_.Set<double>(DOUBLE, 2.5);
  EXPECT_EQ(2.5, As<double>(zeroifnull->GetValue(fixture_.row())));

  // The decimal forms: zero in the expression's width (16 bytes here).
  Expr* zeroifnull_decimal = fixture_.MustBuild(
      Call(ConditionalSymbol("ZeroIfNullDecimal"), kDecimal38, {Slot(DEC38)}));
  Expr* nullifzero_decimal = fixture_.MustBuild(
      Call(ConditionalSymbol("NullIfZeroDecimal"), kDecimal38, {Slot(DEC38)}));
  ASSERT_NE(nullptr, zeroifnull_decimal);
  ASSERT_NE(nullptr, nullifzero_decimal);
  fixture_.Set(DEC38, Decimal16Value(-(static_cast<__int128>(1) << 70)));
  v = zeroifnull_decimal->GetValue(fixture_.row());
  EXPECT_EQ(zeroifnull_decimal->GetChild(0)->GetValue(fixture_.row()), v);
  EXPECT_NE(nullptr, nullifzero_decimal->GetValue(fixture_.row()));
  fixture_.SetNull(DEC38);
  v = zeroifnull_decimal->GetValue(fixture_.row());
  ASSERT_NE(nullptr, v);
  EXPECT_TRUE(As<Decimal16Value>(v).value() == 0);
  EXPECT_EQ(nullptr, nullifzero_decimal->GetValue(fixture_.row()));
  fixture_.Set(DEC38, Decimal16Value(0));
  EXPECT_EQ(nullptr, nullifzero_decimal->GetValue(fixture_.row()));
}

// The functions read their children by position and cannot fail, so a
// call with another number of children than the function takes is refused
// when it is prepared.
TEST_F(ConditionalTest, WrongChildCountIsRefusedWhenPrepared) {
  struct {
    const char* name;
    std::vector<N> children;
  } cases[] = {
      {"IsNull", {Int(1)}},
      {"IsNull", {Int(1), Int(2), Int(3)}},
      {"IfFn", {Bool(true), Int(1), Int(2), Int(3)}},
      {"IfFn", {Bool(true), Int(1)}},
      {"Coalesce", {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " of " + std::to_string(c.children.size()));
    Expr* root = nullptr;
    Status status =
        fixture_.Build(Call(ConditionalSymbol(c.name), kInt, std::move(c.children)), &root);
    ASSERT_FALSE(status.ok());
    EXPECT_NE(std::string::npos, status.GetErrorMsg().find("cannot take")) << status.GetErrorMsg();
  }
}

// The decimal instances of NullIf read one width each: bound to decimals of
// another width they would read past the value, so the plan is refused.
TEST_F(ConditionalTest, WidthBoundDecimalInstancesRefuseOtherWidths) {
  struct {
    const char* template_arg;
    ColumnType type;
    int a, b;
    bool fits;
  } cases[] = {
      {"NS_12DecimalValueIiEE", kDecimal9, DEC9, DEC9B, true},
      {"NS_12DecimalValueInEE", kDecimal9, DEC9, DEC9B, false},
      {"NS_12DecimalValueIlEE", kDecimal9, DEC9, DEC9B, false},
      {"NS_12DecimalValueInEE", kDecimal38, DEC38, DEC38, true},
      {"NS_12DecimalValueIiEE", kDecimal38, DEC38, DEC38, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(std::string(c.template_arg) + " over " + c.type.DebugString());
    Expr* root = nullptr;
    Status status = fixture_.Build(
        Call(ConditionalSymbol("NullIf", c.template_arg), c.type, {Slot(c.a), Slot(c.b)}), &root);
    EXPECT_EQ(c.fits, status.ok()) << status.GetErrorMsg();
    if (!c.fits) {
      EXPECT_NE(std::string::npos, status.GetErrorMsg().find("cannot take"))
          << status.GetErrorMsg();
    }
  }
}

}  // namespace
}  // namespace orvex
