// Copyright (c) the Orvex developers.
//
// The generated operators as plans use them: every call is built from its
// TExpr node list naming the symbol the census lists for the SQL name and
// argument types, bound by that symbol when the expression is prepared, and
// evaluated over slot references of a row.

#include <cmath>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "exec/testutil/expr-evaluator.h"
#include "exec/testutil/plan-builder.h"
#include "exec/testutil/plan-runner.h"
#include "exprs/builtin-symbols.h"
#include "exprs/expr.h"
#include "runtime/runtime-state.h"

namespace orvex {
namespace {

// Checks the operator built-ins along the path a plan takes: a call is built as a TExpr node list,
// prepared, and evaluated on a row. The fixture gives each operand type its own two-slot tuple and
// evaluator. Prepare binds a call over those slots, and Eval adds a row and returns the result as
// text for the case tables. Tests that need the raw pointer, such as those for the sign of NaN,
// child evaluation counts or the result buffer, call GetValue themselves. OperatorEntries ties the
// tables to the census, and the last tests expect calls and symbols to be refused at Prepare.
const std::vector<PrimitiveType> OPERAND_TYPES = {
    TYPE_BOOLEAN, TYPE_TINYINT, TYPE_SMALLINT, TYPE_INT,      TYPE_BIGINT,
    TYPE_FLOAT,   TYPE_DOUBLE,  TYPE_STRING,   TYPE_TIMESTAMP};

// The type word of the function names.
const std::map<PrimitiveType, std::string> TYPE_WORDS = {
    {TYPE_BOOLEAN, "bool"},   {TYPE_TINYINT, "char"},         {TYPE_SMALLINT, "short"},
    {TYPE_INT, "int"},        {TYPE_BIGINT, "long"},          {TYPE_FLOAT, "float"},
    {TYPE_DOUBLE, "double"},  {TYPE_STRING, "StringValue"},   {TYPE_TIMESTAMP, "TimestampValue"}};

// The census entries of the operator family.
std::vector<BuiltinEntry> OperatorEntries() {
  std::vector<BuiltinEntry> result;
  for (const BuiltinEntry& e : BuiltinCensus::All()) {
    // Entries keep their census order, and BindingBySymbol depends on it: it takes the entry at
    // index 2 as the add of two INTs.
    if (e.family == "operators") result.push_back(e);
  }
  return result;
}

// A value of every type that parses.
std::string SampleValue(PrimitiveType type) {
  // The default "1" serves the integer and floating-point types alike. Callers need only some
  // value that is not NULL, so the result for a sample value is not checked.
  switch (type) {
    case TYPE_BOOLEAN: return "true";
    case TYPE_STRING: return "x";
    case TYPE_TIMESTAMP: return "2014-01-01 00:00:00";
    default: return "1";
  }
}

// One tuple per operand type with two slots of that type; evaluators over
// each.
class OperatorTest : public ::testing::Test {
 protected:
  OperatorTest() {
    for (PrimitiveType t : OPERAND_TYPES) tuples_[t] = builder_.AddTuple({t, t});
    // A second loop, so that every tuple is in the shared builder before the first evaluator is
    // constructed on it.
    for (PrimitiveType t : OPERAND_TYPES) {
      evaluators_[t].reset(new ExprEvaluator(&builder_, tuples_[t]));
    }
  }

  // The call of 'sql_name' on the two slots (one for "bitnot").
  Expr* Prepare(const std::string& sql_name, PrimitiveType type) {
    std::vector<TExpr> args = {builder_.SlotRef(tuples_[type], 0)};
    // "bitnot" is the one operator with a single operand, so a second argument would not match its
    // function.
    if (sql_name != "bitnot") args.push_back(builder_.SlotRef(tuples_[type], 1));
    Expr* e = nullptr;
    Status status = evaluators_[type]->Prepare(ExprBuilder::Call(sql_name, args), &e);
    // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns one. Callers therefore have to test the returned pointer before they
    // evaluate.
    EXPECT_TRUE(status.ok()) << status.GetErrorMsg();
    return e;
  }

  // Returns the result as text, with "NULL" for a NULL result, so that one string comparison
  // serves every type. A failed Prepare gives a marker that equals no expected text, and the case
  // then fails without evaluating a null expression.
  std::string Eval(const std::string& sql_name, PrimitiveType type,
                   const TestTable::Row& values) {
    Expr* e = Prepare(sql_name, type);
    if (e == nullptr) return "<not prepared>";
    TestTable::Row row = values;
    // The tuple has two slots even when the call reads one. The row {"5"} of a TINYINT "bitnot"
    // becomes {"5", "1"}, while a row that already has two values stays as it is.
    row.resize(2, SampleValue(type));
    return evaluators_[type]->Eval(e, row);
  }

  // Declared ahead of evaluators_, which are constructed with its address. Members are destroyed
  // in reverse order, so the evaluators go first.
  PlanBuilder builder_;
  // The tuple id AddTuple returned for each operand type; SlotRef needs it together with slot
  // index 0 or 1.
  std::map<PrimitiveType, int> tuples_;
  std::map<PrimitiveType, std::unique_ptr<ExprEvaluator>> evaluators_;
};

TEST_F(OperatorTest, CensusListsAllOperators) {
  std::vector<BuiltinEntry> entries = OperatorEntries();
  // The total follows from the operand types. Add, subtract and multiply have 6 each (18), divide
  // 1, int_divide and mod 4 each (8), the four bitwise operators 4 each (16), and the six
  // comparisons 9 each (54): 18 + 1 + 8 + 16 + 54 = 97. A new operator or operand type changes
  // this number.
  EXPECT_EQ(97u, entries.size());
  std::set<std::string> names;
  for (const BuiltinEntry& e : entries) names.insert(e.sql_name);
  // Comparing whole sets catches a missing name as well as an extra one. The outer parentheses
  // keep the commas inside the braces from being taken as separators of macro arguments.
  EXPECT_EQ((std::set<std::string>{"add", "subtract", "multiply", "divide", "int_divide", "mod",
                                   "bitand", "bitxor", "bitor", "bitnot", "eq", "ne", "gt", "lt",
                                   "ge", "le"}),
            names);
}

TEST_F(OperatorTest, ArithmeticAndBitwise) {
  // One call and its expected text, where "NULL" stands for a null result. 'args' holds one value
  // for "bitnot" and two otherwise.
  struct Case {
    const char* fn;
    PrimitiveType type;
    TestTable::Row args;
    const char* expected;
  };
  // Named strings and not temporaries: the cases keep c_str() pointers into them, so both must
  // outlive the table.
  const std::string i64_min = "-9223372036854775808";
  const std::string i64_max = "9223372036854775807";
  // Wrapped results are the exact result cut to the operand width. TINYINT 100 * 3 = 300, and 300
  // - 256 = 44. SMALLINT 300 * 300 = 90000, and 90000 - 65536 = 24464. SMALLINT -32768 squared is
  // 2^30, whose low 16 bits are 0. For the bitwise rows think in bytes: 64 | -128 is 0x40 | 0x80 =
  // 0xC0, which is -64 as a TINYINT.
  const std::vector<Case> cases = {
      // Wrapping in every width.
      {"add", TYPE_TINYINT, {"127", "1"}, "-128"},
      {"add", TYPE_SMALLINT, {"32767", "1"}, "-32768"},
      {"add", TYPE_INT, {"2147483647", "1"}, "-2147483648"},
      {"add", TYPE_BIGINT, {i64_max, "1"}, i64_min.c_str()},
      {"add", TYPE_FLOAT, {"1.5", "2.25"}, "3.75"},
      {"add", TYPE_DOUBLE, {"1e308", "1e308"}, "Infinity"},
      {"subtract", TYPE_TINYINT, {"-128", "1"}, "127"},
      {"subtract", TYPE_SMALLINT, {"-32768", "1"}, "32767"},
      {"subtract", TYPE_INT, {"-2147483648", "1"}, "2147483647"},
      {"subtract", TYPE_BIGINT, {i64_min, "1"}, i64_max.c_str()},
      {"subtract", TYPE_FLOAT, {"1", "0.25"}, "0.75"},
      {"subtract", TYPE_DOUBLE, {"Infinity", "Infinity"}, "NaN"},
      {"multiply", TYPE_TINYINT, {"100", "3"}, "44"},
      {"multiply", TYPE_SMALLINT, {"-32768", "-32768"}, "0"},
      {"multiply", TYPE_SMALLINT, {"300", "300"}, "24464"},
      {"multiply", TYPE_INT, {"65536", "65536"}, "0"},
      {"multiply", TYPE_INT, {"-2147483648", "-1"}, "-2147483648"},
      {"multiply", TYPE_BIGINT, {"4294967296", "4294967296"}, "0"},
      {"multiply", TYPE_BIGINT, {i64_min, "-1"}, i64_min.c_str()},
      {"multiply", TYPE_FLOAT, {"3e38", "10"}, "Infinity"},
      {"multiply", TYPE_DOUBLE, {"2.5", "-4"}, "-10"},
      {"divide", TYPE_DOUBLE, {"7", "2"}, "3.5"},
      {"divide", TYPE_DOUBLE, {"1", "0"}, "Infinity"},
      {"divide", TYPE_DOUBLE, {"-1", "0"}, "-Infinity"},
      {"divide", TYPE_DOUBLE, {"0", "0"}, "NaN"},
      // Truncation toward zero; zero divisors; the smallest value by -1.
      {"int_divide", TYPE_INT, {"-7", "2"}, "-3"},
      {"int_divide", TYPE_INT, {"7", "-2"}, "-3"},
      {"int_divide", TYPE_INT, {"7", "0"}, "NULL"},
      {"int_divide", TYPE_TINYINT, {"-128", "-1"}, "-128"},
      {"int_divide", TYPE_TINYINT, {"5", "0"}, "NULL"},
      {"int_divide", TYPE_SMALLINT, {"-32768", "-1"}, "-32768"},
      {"int_divide", TYPE_INT, {"-2147483648", "-1"}, "-2147483648"},
      {"int_divide", TYPE_BIGINT, {i64_min, "-1"}, i64_min.c_str()},
      {"int_divide", TYPE_BIGINT, {i64_min, "1"}, i64_min.c_str()},
      {"int_divide", TYPE_BIGINT, {"9", "0"}, "NULL"},
      {"mod", TYPE_INT, {"-7", "2"}, "-1"},
      {"mod", TYPE_INT, {"7", "-2"}, "1"},
      {"mod", TYPE_TINYINT, {"-128", "-1"}, "0"},
      {"mod", TYPE_SMALLINT, {"-32768", "-1"}, "0"},
      {"mod", TYPE_SMALLINT, {"7", "0"}, "NULL"},
      {"mod", TYPE_INT, {"-2147483648", "-1"}, "0"},
      {"mod", TYPE_INT, {"-2147483648", "0"}, "NULL"},
      {"mod", TYPE_BIGINT, {i64_min, "-1"}, "0"},
      {"mod", TYPE_BIGINT, {"7", "0"}, "NULL"},
      {"mod", TYPE_BIGINT, {"-7", "3"}, "-1"},
      {"bitand", TYPE_TINYINT, {"12", "10"}, "8"},
      {"bitand", TYPE_SMALLINT, {"-1", "255"}, "255"},
      {"bitand", TYPE_INT, {"-16", "255"}, "240"},
      {"bitand", TYPE_BIGINT, {i64_min, "-1"}, i64_min.c_str()},
      {"bitxor", TYPE_TINYINT, {"-1", "127"}, "-128"},
      {"bitxor", TYPE_SMALLINT, {"12", "10"}, "6"},
      {"bitxor", TYPE_INT, {"-1", "0"}, "-1"},
      {"bitxor", TYPE_BIGINT, {"5", "5"}, "0"},
      {"bitor", TYPE_TINYINT, {"64", "-128"}, "-64"},
      {"bitor", TYPE_SMALLINT, {"12", "3"}, "15"},
      {"bitor", TYPE_INT, {"0", "0"}, "0"},
      {"bitor", TYPE_BIGINT, {i64_min, "1"}, "-9223372036854775807"},
      {"bitnot", TYPE_TINYINT, {"5"}, "-6"},
      {"bitnot", TYPE_TINYINT, {"0"}, "-1"},
      {"bitnot", TYPE_SMALLINT, {"-1"}, "0"},
      {"bitnot", TYPE_INT, {"2147483647"}, "-2147483648"},
      {"bitnot", TYPE_BIGINT, {i64_min}, i64_max.c_str()},
  };
  std::set<std::string> covered;
  for (const Case& c : cases) {
    // The first argument is dereferenced for the trace, so a case here must have one and it must
    // not be NULL.
    SCOPED_TRACE(std::string(c.fn) + " " + TYPE_WORDS.at(c.type) + " " + *c.args[0]);
    EXPECT_EQ(c.expected, Eval(c.fn, c.type, c.args));
    // The key joins function and type word, as in "add/char", and the loop over the census below
    // builds its keys the same way.
    covered.insert(std::string(c.fn) + "/" + TYPE_WORDS.at(c.type));
  }
  // Every arithmetic and bitwise function has a case.
  for (const BuiltinEntry& e : OperatorEntries()) {
    // Comparisons are recognised by their BOOLEAN result and left to the tests that follow. Of the
    // 97 entries that leaves 43 that need a case here.
    if (e.return_type.type == TYPE_BOOLEAN && e.sql_name != "bitnot") continue;
    // The first operand's type is enough for the key because both operands of an operator have the
    // same type. The set holds a key at most once, so the count is 1 or 0 however many cases share
    // it.
    EXPECT_EQ(1u, covered.count(e.sql_name + "/" + TYPE_WORDS.at(e.arg_types[0].type)))
        << e.symbol;
  }
}

// Each comparison on each type against the order of a pair of values.
TEST_F(OperatorTest, ComparisonsFollowTheOrder) {
  // lo < hi in each type's order.
  const std::map<PrimitiveType, std::pair<std::string, std::string>> pairs = {
      {TYPE_BOOLEAN, {"false", "true"}},
      {TYPE_TINYINT, {"-1", "1"}},
      {TYPE_SMALLINT, {"-32768", "32767"}},
      {TYPE_INT, {"-5", "-4"}},
      {TYPE_BIGINT, {"-9223372036854775808", "9223372036854775807"}},
      {TYPE_FLOAT, {"-Infinity", "1.5"}},
      {TYPE_DOUBLE, {"1", "1.5"}},
      {TYPE_STRING, {"ab", "abc"}},
      {TYPE_TIMESTAMP, {"2014-01-01 10:00:00", "2014-01-02 09:00:00"}},
  };
  // Each vector is indexed like 'rows' in the loop below, so the two orders must change together.
  // For "ge": lo >= hi is false, hi >= lo is true and lo >= lo is true.
  const std::map<std::string, std::vector<bool>> truth = {
      // (lo, hi), (hi, lo), (lo, lo)
      {"eq", {false, false, true}}, {"ne", {true, true, false}}, {"gt", {false, true, false}},
      {"lt", {true, false, false}}, {"ge", {false, true, true}},  {"le", {true, false, true}}};
  // The pairs are picked so that a wrong order shows. Read as unsigned bytes, TINYINT -1 would be
  // 255 and sort after 1. The later timestamp has the earlier time of day, so comparing the time
  // alone would reverse the result.
  for (const auto& p : pairs) {
    const std::string& lo = p.second.first;
    const std::string& hi = p.second.second;
    for (const auto& t : truth) {
      SCOPED_TRACE(t.first + " " + TYPE_WORDS.at(p.first));
      const std::vector<TestTable::Row> rows = {{lo, hi}, {hi, lo}, {lo, lo}};
      for (size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(t.second[i] ? "true" : "false", Eval(t.first, p.first, rows[i])) << i;
      }
    }
  }
}

TEST_F(OperatorTest, ComparisonEdgeCases) {
  struct Case {
    const char* fn;
    PrimitiveType type;
    TestTable::Row args;
    const char* expected;
  };
  // The length is given explicitly because a std::string made from the bare literal would end at
  // the zero byte and hold only "a".
  const std::string nul("a\0b", 3);
  const std::string nul_later("a\0c", 3);
  // A comparison with NaN is false except "ne", so "ge" on two NaNs is false although neither is
  // less. The strings "\x7f" and "\x80" tell unsigned bytes from signed ones: as unsigned they are
  // 127 < 128, as signed char the second would be -128 and sort first.
  const std::vector<Case> cases = {
      {"eq", TYPE_DOUBLE, {"NaN", "NaN"}, "false"},
      {"ne", TYPE_DOUBLE, {"NaN", "NaN"}, "true"},
      {"lt", TYPE_FLOAT, {"NaN", "1"}, "false"},
      {"gt", TYPE_FLOAT, {"NaN", "1"}, "false"},
      {"ge", TYPE_DOUBLE, {"NaN", "NaN"}, "false"},
      {"le", TYPE_DOUBLE, {"1", "NaN"}, "false"},
      {"eq", TYPE_DOUBLE, {"-0", "0"}, "true"},
      {"lt", TYPE_FLOAT, {"-0", "0"}, "false"},
      {"gt", TYPE_BOOLEAN, {"true", "false"}, "true"},
      {"lt", TYPE_TINYINT, {"-1", "1"}, "true"},
      {"gt", TYPE_TINYINT, {"-128", "127"}, "false"},
      // Strings are bytes: zeros inside count, a prefix orders first.
      {"eq", TYPE_STRING, {nul, nul}, "true"},
      {"eq", TYPE_STRING, {nul, "a"}, "false"},
      {"lt", TYPE_STRING, {nul, nul_later}, "true"},
      {"gt", TYPE_STRING, {"a", nul}, "false"},
      {"lt", TYPE_STRING, {"", "a"}, "true"},
      {"eq", TYPE_STRING, {"", ""}, "true"},
      {"gt", TYPE_STRING, {"b", "abc"}, "true"},
      {"lt", TYPE_STRING, {"\x7f", "\x80"}, "true"},
      // Timestamps with only a time of day order by it.
      {"lt", TYPE_TIMESTAMP, {"10:00:00", "11:00:00"}, "true"},
      {"eq", TYPE_TIMESTAMP, {"10:00:00.5", "10:00:00.5"}, "true"},
      {"ne", TYPE_TIMESTAMP, {"10:00:00", "10:00:00.000000001"}, "true"},
      {"ge", TYPE_TIMESTAMP, {"2014-01-01", "2013-12-31"}, "true"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.fn) + " " + TYPE_WORDS.at(c.type) + " " + *c.args[0]);
    EXPECT_EQ(c.expected, Eval(c.fn, c.type, c.args));
  }
}

// The processor's NaN has its sign bit set and prints "-nan"; the operators'
// NaN results print "nan" wherever a number is printed as text.
TEST_F(OperatorTest, NanResultsHaveNoSign) {
  // There is no expected value, since each case must give the same positive NaN. The operands are
  // the invalid forms 0/0, inf - inf and 0 * inf.
  struct Case {
    const char* fn;
    PrimitiveType type;
    TestTable::Row args;
  };
  const std::vector<Case> cases = {
      {"divide", TYPE_DOUBLE, {"0", "0"}},          {"subtract", TYPE_DOUBLE, {"inf", "inf"}},
      {"add", TYPE_DOUBLE, {"-inf", "inf"}},        {"multiply", TYPE_DOUBLE, {"0", "inf"}},
      {"subtract", TYPE_FLOAT, {"inf", "inf"}},     {"add", TYPE_FLOAT, {"inf", "-inf"}},
      {"multiply", TYPE_FLOAT, {"-inf", "0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.fn) + " " + TYPE_WORDS.at(c.type) + " " + *c.args[0]);
    // signbit needs the number itself, so the expression is evaluated directly and not through the
    // text that Eval returns.
    Expr* e = Prepare(c.fn, c.type);
    ASSERT_NE(nullptr, e);
    void* v = e->GetValue(evaluators_[c.type]->MakeRow(c.args));
    ASSERT_NE(nullptr, v);
    // The pointer must be read as the type of the result: a FLOAT result has 4 bytes, and reading
    // it as a double would take in 4 more.
    double d = c.type == TYPE_FLOAT ? *static_cast<float*>(v) : *static_cast<double*>(v);
    // NaN is unequal even to itself, so an equality check cannot be used here. The sign is tested
    // apart from it because isnan accepts either sign.
    EXPECT_TRUE(std::isnan(d));
    EXPECT_FALSE(std::signbit(d));
    std::ostringstream text;
    if (c.type == TYPE_FLOAT) {
      text << *static_cast<float*>(v);
    } else {
      text << *static_cast<double*>(v);
    }
    EXPECT_EQ("nan", text.str());
  }
}

// The value a counting child returns, and how often it was evaluated.
int counted_evaluations = 0;
// A compute function is a plain function pointer with no room for state, hence the global counter.
// A test has to set it to 0 before the evaluations it wants to count.
void* CountingNull(Expr* e, TupleRow* row) {
  ++counted_evaluations;
  return nullptr;
}

TEST_F(OperatorTest, NullOperandsGiveNullAndEveryChildIsEvaluated) {
  for (const BuiltinEntry& entry : OperatorEntries()) {
    SCOPED_TRACE(entry.symbol);
    PrimitiveType type = entry.arg_types[0].type;
    // A NULL in either slot gives NULL.
    std::vector<TestTable::Row> rows = {{std::nullopt, std::nullopt}};
    // Binary operators get three rows: both NULL, only the second NULL, only the first NULL.
    // "bitnot" needs just the first row, as it reads slot 0 alone.
    if (entry.arg_types.size() == 2) {
      std::string v = SampleValue(type);
      rows.push_back({v, std::nullopt});
      rows.push_back({std::nullopt, v});
    }
    for (const TestTable::Row& row : rows) EXPECT_EQ("NULL", Eval(entry.sql_name, type, row));
    // With child 0 NULL, child 1 is still evaluated, once per evaluation.
    std::vector<TExpr> args = {ExprBuilder::NullLiteral(ColumnType(type))};
    // Literals replace the slot references here, so Prepare of the fixture cannot be used. They
    // carry the operand type so that the call matches the function's signature.
    if (entry.arg_types.size() == 2) args.push_back(ExprBuilder::NullLiteral(ColumnType(type)));
    Expr* e = nullptr;
    ASSERT_TRUE(evaluators_[type]->Prepare(ExprBuilder::Call(entry.sql_name, args), &e).ok());
    // The last child is child 1 of a binary operator and child 0 of "bitnot". In the binary case
    // child 0 stays a NULL literal, so a function that returned as soon as it saw that NULL would
    // leave the counter at 0. The swap is made after Prepare, on the bound tree.
    e->GetChild(e->GetNumChildren() - 1)->set_compute_fn(&CountingNull);
    counted_evaluations = 0;
    // The sample values only fill the slots. Neither child refers to a slot, so they cannot affect
    // the result.
    TupleRow* row = evaluators_[type]->MakeRow({SampleValue(type), SampleValue(type)});
    EXPECT_EQ(nullptr, e->GetValue(row));
    EXPECT_EQ(nullptr, e->GetValue(row));
    // Two evaluations must give exactly 2: less means a skipped child, more means a child
    // evaluated twice for one row.
    EXPECT_EQ(2, counted_evaluations);
  }
}

TEST_F(OperatorTest, ResultBufferIsReused) {
  Expr* e = Prepare("add", TYPE_INT);
  ASSERT_NE(nullptr, e);
  ExprEvaluator* eval = evaluators_[TYPE_INT].get();
  void* first = e->GetValue(eval->MakeRow({"1", "2"}));
  ASSERT_NE(nullptr, first);
  EXPECT_EQ(3, *static_cast<int32_t*>(first));
  // The function stores its value in the expression's own result buffer, so this call overwrites
  // the 3 that 'first' pointed to, and 'first' now reads 30. A caller that needs a value after the
  // next evaluation has to copy it before.
  void* second = e->GetValue(eval->MakeRow({"10", "20"}));
  EXPECT_EQ(first, second);
  EXPECT_EQ(30, *static_cast<int32_t*>(first));
}

// Binding: only the built-ins of the census are found, by their symbol.
TEST_F(OperatorTest, BindingBySymbol) {
  struct Case {
    std::string symbol;
    std::string error;  // empty: bound
  };
  const std::string missing = "_ZN5orvex16ComputeFunctions12Add_int_int2EPNS_4ExprEPNS_8TupleRowE";
  // A function of this program that is no built-in, and one of the C
  // library: neither may be named by a plan.
  const std::string not_builtin = "_ZN5orvex8ExecNode13EvalConjunctsEPKPNS_4ExprEiPNS_8TupleRowE";
  // Builds the complete message, since the test compares the whole text and not just a part of it.
  auto missing_msg = [](const std::string& symbol) {
    return "Builtin 'add' with symbol '" + symbol +
           "' does not exist. Verify that all your orvexds are the same version.";
  };
  const std::vector<Case> cases = {
      {OperatorEntries()[2].symbol, ""},
      {"", "Function add is not implemented."},
      {missing, missing_msg(missing)},
      {not_builtin, missing_msg(not_builtin)},
      {"strlen", missing_msg("strlen")},
      {"malloc", missing_msg("malloc")},
  };
  ExprEvaluator* eval = evaluators_[TYPE_INT].get();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.symbol);
    // CallSymbol takes the symbol as given, which lets a case pair the name "add" with any symbol.
    // Operands and result type stay those of a valid INT add, so the symbol alone decides the
    // outcome.
    TExpr call = ExprBuilder::CallSymbol(
        "add", c.symbol, ColumnType(TYPE_INT),
        {builder_.SlotRef(tuples_[TYPE_INT], 0), builder_.SlotRef(tuples_[TYPE_INT], 1)},
        TExprNodeType::ARITHMETIC_EXPR);
    Expr* e = nullptr;
    Status status = eval->Prepare(call, &e);
    if (c.error.empty()) {
      ASSERT_TRUE(status.ok()) << status.GetErrorMsg();
      // Evaluating 3 + 4 shows that the symbol was bound to the add function and not merely found.
      EXPECT_EQ("7", eval->Eval(e, {"3", "4"}));
      continue;
    }
    ASSERT_FALSE(status.ok());
    std::vector<std::string> msgs;
    status.GetErrorMsgs(&msgs);
    ASSERT_FALSE(msgs.empty());
    // Only the last message is compared, so other messages may come before it.
    EXPECT_EQ(c.error, msgs.back());
  }
}

// An operator reads its children by index and their values by the types its
// name fixes: a call that does not match is refused when it is bound. Sent
// as a plain compute-function call, which checks nothing of its own.
TEST_F(OperatorTest, CallsThatDoNotMatchTheFunctionAreRefused) {
  // Every case uses this one valid symbol, so a refusal can only come from the arguments or the
  // result type.
  const BuiltinEntry* add = BuiltinCensus::Find("add", {TYPE_INT, TYPE_INT});
  ASSERT_NE(nullptr, add);
  TExpr a = builder_.SlotRef(tuples_[TYPE_INT], 0);
  TExpr big = ExprBuilder::IntLiteral(TYPE_BIGINT, 5);
  struct Case {
    std::string name;
    std::vector<TExpr> args;
    ColumnType type;
    bool ok;
  };
  // A NULL argument may have the NULL type because the operator tests the child's pointer before
  // it loads a value. The refused calls would go wrong during evaluation: with fewer than two
  // arguments GetChild(1) has no child to return, and a BIGINT operand would be read as a 4-byte
  // INT.
  const std::vector<Case> cases = {
      {"as listed", {a, a}, TYPE_INT, true},
      {"a NULL argument", {a, ExprBuilder::NullLiteral(TYPE_NULL)}, TYPE_INT, true},
      {"no arguments", {}, TYPE_INT, false},
      {"one argument", {a}, TYPE_INT, false},
      {"three arguments", {a, a, a}, TYPE_INT, false},
      {"a BIGINT argument", {a, big}, TYPE_INT, false},
      {"a BIGINT result", {a, a}, TYPE_BIGINT, false},
  };
  ExprEvaluator* eval = evaluators_[TYPE_INT].get();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Expr* e = nullptr;
    Status status = eval->Prepare(ExprBuilder::CallSymbol("add", add->symbol, c.type, c.args,
                                                          TExprNodeType::COMPUTE_FUNCTION_CALL),
                                  &e);
    if (c.ok) {
      EXPECT_TRUE(status.ok()) << status.GetErrorMsg();
      continue;
    }
    EXPECT_EQ(StatusCode::INTERNAL_ERROR, status.code());
    // A position of 0 means the message starts with this text. The list of types after the
    // parenthesis is left unchecked.
    EXPECT_EQ(0u, status.GetErrorMsg().find("Builtin 'add' with symbol '" + add->symbol +
                                             "' cannot take ("))
        << status.GetErrorMsg();
  }
}

// A plan naming a symbol the program lacks fails at Prepare and runs
// nothing.
TEST_F(OperatorTest, PlanWithMissingSymbolRunsNothing) {
  TestTable table("t", {{"a", TYPE_INT}, {"b", TYPE_INT}});
  // One row, so that a plan that did run would have something to read.
  ASSERT_TRUE(table.AddCsv("1,2\n").ok());
  PlanBuilder b;
  int t = b.AddTuple({TYPE_INT, TYPE_INT});
  TExpr pred = ExprBuilder::CallSymbol("gt", "_ZN5orvex16ComputeFunctions9Gt_no_no",
                                       ColumnType(TYPE_BOOLEAN), {b.SlotRef(t, 0), b.SlotRef(t, 1)},
                                       TExprNodeType::BINARY_PRED);
  PlanRunner runner;
  // The id 1 must equal the one given to PlanBuilder::Source below, which is how the scan finds
  // this table.
  runner.AddSource(1, &table);
  std::vector<std::string> rows;
  Status status = runner.Run(PlanBuilder::Flatten(PlanBuilder::Source(1, t).Conjunct(pred)),
                             b.descriptor_table(), &rows);
  ASSERT_FALSE(status.ok());
  EXPECT_NE(std::string::npos, status.GetErrorMsg().find("does not exist. Verify that all"));
  EXPECT_TRUE(rows.empty());
  // Empty output proves little here, as 1 > 2 is false and the predicate would drop the only row
  // anyway. The unopened source and the zero fetches are what show that nothing ran.
  EXPECT_FALSE(runner.source(1)->opened());
  EXPECT_EQ(0, runner.source(1)->num_get_next_calls());
}

}  // namespace
}  // namespace orvex
