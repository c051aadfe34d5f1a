// Copyright (c) the Orvex developers.
//
// Random expressions over random rows, evaluated here and by PostgreSQL,
// for the families where PostgreSQL is an oracle: integer and double
// arithmetic, comparisons, three-valued logic, IN, IS NULL, CASE and LIKE
// without escapes. Values stay small enough that no integer wraps (where
// the two differ on purpose), and integer division and remainder are
// written NULLIF(divisor, 0) on PostgreSQL's side, which gives the NULL
// this system gives for a zero divisor. The test starts its own throw-away
// server; when none can be started it fails with the reason.

#include <cmath>
#include <cstdlib>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "exprs/expr-test-util.h"
#include "util/postgres-sandbox.h"

namespace orvex {
namespace {

using namespace expr_test;  // NOLINT

// An expression in both forms.
struct Gen {
  // Must mean the same as sql. A difference between the two forms shows up as a mismatch in the
  // test even when the expression is evaluated correctly.
  N node;
  std::string sql;
};

// Draws random expressions and builds the node tree and the SQL text side by side, so each pair
// comes from one set of random choices. Int, Double and Bool call each other with a smaller depth;
// at depth 0 or less they pick only among their first cases, which are leaves, and that ends the
// recursion. The case order therefore matters: a new recursive case has to come after the leaves,
// and the Pick bounds have to grow with it. Compound SQL is put in parentheses so that
// PostgreSQL's precedence cannot regroup it.
class ExprGenerator {
 public:
  // One engine serves all draws, so with the same standard library a seed repeats the same run.
  // Adding or removing a draw anywhere changes everything generated after it.
  explicit ExprGenerator(uint32_t seed) : rng_(seed) {}

  // Magnitudes stay small by construction. A leaf is at most 100 and a product at most 100 * 100 =
  // 10000; each add or subtract above it at most doubles that, so depth 3 gives at most 40000. The
  // other cases never enlarge their operands.
  Gen Int(int depth) {
    int choice = depth <= 0 ? Pick(3) : Pick(10);
    switch (choice) {
      case 0:
        return {Slot(ExprFixture::SlotId(0, 1), TYPE_INT), "i"};
      case 1: {
        int v = Range(-100, 100);
        // Qualified because inside the class plain Int is the member generator, whose argument is
        // a depth.
        return {expr_test::Int(v), "(" + std::to_string(v) + ")"};
      }
      case 2: {
        // Together with the literals 0 to 9 this makes NULL operands, zero divisors and equal
        // values frequent. The cast gives PostgreSQL a type for the NULL.
        if (Pick(4) == 0) return {Null(TYPE_INT), "NULL::int"};
        int v = Range(0, 9);
        return {expr_test::Int(v), std::to_string(v)};
      }
      case 3:
        return Arith("add", TestOps::AddInt, "+", depth);
      case 4:
        return Arith("subtract", TestOps::SubtractInt, "-", depth);
      case 5:
        // Products of products could leave the INT range.
        return Arith("multiply", TestOps::MultiplyInt, "*", std::min(depth, 1));
      case 6: {
        // Both operands are drawn in separate declarators, which run left to right. As arguments
        // of one call their order would be unspecified, and the seed would no longer fix the
        // expression.
        Gen a = Int(depth - 1), b = Int(depth - 1);
        return {Call(TExprNodeType::ARITHMETIC_EXPR, TYPE_INT, "int_divide", TestOps::IntDivideInt,
                     {a.node, b.node}),
                "(" + a.sql + " / NULLIF(" + b.sql + ", 0))"};
      }
      case 7: {
        Gen a = Int(depth - 1), b = Int(depth - 1);
        return {Call(TExprNodeType::ARITHMETIC_EXPR, TYPE_INT, "mod", TestOps::ModInt,
                     {a.node, b.node}),
                "(" + a.sql + " % NULLIF(" + b.sql + ", 0))"};
      }
      case 8:
        return CaseGen(true, depth);
      default:
        return CaseGen(false, depth);
    }
  }

  // CASE x WHEN .. THEN .. [ELSE ..] END, or CASE WHEN .. without x.
  Gen CaseGen(bool has_case, int depth) {
    // Children are laid out as [operand], WHEN, THEN, WHEN, THEN, ..., [ELSE]. With an operand,
    // two branches and an ELSE that makes 1 + 4 + 1 = 6 children. The two flags passed to CaseNode
    // are what tells the optional ones apart.
    std::vector<N> children;
    std::string sql = "(CASE";
    if (has_case) {
      Gen x = Int(depth - 1);
      children.push_back(x.node);
      sql += " " + x.sql;
    }
    int n = Range(1, 3);
    for (int i = 0; i < n; ++i) {
      // With an operand, WHEN is an INT to compare with it, kept to a leaf so that matches are
      // likely; without one it is a condition of its own.
      Gen when = has_case ? Int(0) : Bool(depth - 1);
      Gen then = Int(depth - 1);
      children.push_back(when.node);
      children.push_back(then.node);
      sql += " WHEN " + when.sql + " THEN " + then.sql;
    }
    bool has_else = Pick(2) == 0;
    if (has_else) {
      Gen e = Int(depth - 1);
      children.push_back(e.node);
      sql += " ELSE " + e.sql;
    }
    return {CaseNode(has_case, has_else, children), sql + " END)"};
  }

  Gen Double(int depth) {
    switch (depth <= 0 ? Pick(2) : Pick(6)) {
      case 0:
        return {Slot(ExprFixture::SlotId(0, 3), TYPE_DOUBLE), "d"};
      case 1: {
        // Eighths are exact in binary and need at most five digits here, as in 399 / 8 = 49.875,
        // so the stream's default of six significant digits loses nothing.
        double v = Range(-400, 400) / 8.0;
        std::stringstream sql;
        sql << "(" << v << "::float8)";
        return {expr_test::Double(v), sql.str()};
      }
      case 2:
        return DoubleArith("add", TestOps::AddDouble, "+", depth);
      case 3:
        return DoubleArith("subtract", TestOps::SubtractDouble, "-", depth);
      case 4:
        return DoubleArith("multiply", TestOps::MultiplyDouble, "*", depth);
      default: {
        Gen a = Int(depth - 1);
        return {Cast(TYPE_INT, TYPE_DOUBLE, TestOps::CastIntToDouble, a.node),
                "CAST(" + a.sql + " AS float8)"};
      }
    }
  }

  Gen Bool(int depth) {
    switch (depth <= 0 ? Pick(3) : Pick(13)) {
      case 0:
        return {Slot(ExprFixture::SlotId(0, 0), TYPE_BOOLEAN), "b"};
      case 1:
        return Pick(2) == 0 ? Gen{expr_test::Bool(true), "true"} : Gen{expr_test::Bool(false), "false"};
      case 2:
        return {Null(TYPE_BOOLEAN), "NULL::boolean"};
      case 3:
      case 4: {
        static const struct {
          const char* name;
          ComputeFn fn;
          const char* sql;
        } kCmps[] = {{"lt", TestOps::LtInt, "<"}, {"le", TestOps::LeInt, "<="},
                     {"gt", TestOps::GtInt, ">"}, {"ge", TestOps::GeInt, ">="},
                     {"eq", TestOps::EqInt, "="},  {"ne", TestOps::NeInt, "<>"}};
        const auto& c = kCmps[Pick(6)];
        Gen a = Int(depth - 1), b = Int(depth - 1);
        return {Call(TExprNodeType::BINARY_PRED, TYPE_BOOLEAN, c.name, c.fn, {a.node, b.node}),
                "(" + a.sql + " " + c.sql + " " + b.sql + ")"};
      }
      case 5: {
        bool lt = Pick(2) == 0;
        Gen a = Double(depth - 1), b = Double(depth - 1);
        return {Call(TExprNodeType::BINARY_PRED, TYPE_BOOLEAN, lt ? "lt" : "gt",
                     lt ? TestOps::LtDouble : TestOps::GtDouble, {a.node, b.node}),
                "(" + a.sql + (lt ? " < " : " > ") + b.sql + ")"};
      }
      case 6: {
        Gen a = Bool(depth - 1), b = Bool(depth - 1);
        return {And(a.node, b.node), "(" + a.sql + " AND " + b.sql + ")"};
      }
      case 7: {
        Gen a = Bool(depth - 1), b = Bool(depth - 1);
        return {Or(a.node, b.node), "(" + a.sql + " OR " + b.sql + ")"};
      }
      case 8: {
        Gen a = Bool(depth - 1);
        return {Not(a.node), "(NOT " + a.sql + ")"};
      }
      case 9: {
        bool is_not_in = Pick(2) == 0;
        Gen x = Int(depth - 1);
        // Child 0 is the value looked for and the rest are the list. NULLs in the list matter: x
        // NOT IN (1, NULL) is false for x = 1 and NULL for every other x, never true.
        std::vector<N> children = {x.node};
        std::string sql = "(" + x.sql + (is_not_in ? " NOT IN (" : " IN (");
        int n = Range(1, 5);
        for (int i = 0; i < n; ++i) {
          Gen v = Pick(5) == 0 ? Gen{Null(TYPE_INT), "NULL::int"} : Int(0);
          children.push_back(v.node);
          sql += (i > 0 ? ", " : "") + v.sql;
        }
        return {In(is_not_in, children), sql + "))"};
      }
      case 10: {
        bool is_not_null = Pick(2) == 0;
        // A boolean operand brings in NULLs that come out of three-valued logic, not only those of
        // slots and literals.
        Gen x = Pick(2) == 0 ? Int(depth - 1) : Bool(depth - 1);
        return {IsNull(is_not_null, x.node),
                "(" + x.sql + (is_not_null ? " IS NOT NULL)" : " IS NULL)")};
      }
      default: {
        // Patterns over the alphabet of the values, with both wildcards.
        static const char kPatternChars[] = "ab%_";
        // May stay empty, which matches only the empty string. The values also contain 'c', which
        // only a wildcard can match here. No quote or backslash can occur, so the pattern goes
        // into the SQL text as it is.
        std::string pattern;
        int n = Range(0, 4);
        for (int i = 0; i < n; ++i) pattern += kPatternChars[Pick(4)];
        return {Like("like", Slot(ExprFixture::SlotId(0, 4), TYPE_STRING), Str(pattern)),
                "(s LIKE '" + pattern + "')"};
      }
    }
  }

  // Both bounds of the distribution are inclusive: Pick(n) gives 0 to n - 1 and needs n of at
  // least 1, while Range can return hi itself.
  int Pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  int Range(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }

 private:
  Gen Arith(const char* name, ComputeFn fn, const char* op, int depth) {
    Gen a = Int(depth - 1), b = Int(depth - 1);
    return {Call(TExprNodeType::ARITHMETIC_EXPR, TYPE_INT, name, fn, {a.node, b.node}),
            "(" + a.sql + " " + op + " " + b.sql + ")"};
  }

  Gen DoubleArith(const char* name, ComputeFn fn, const char* op, int depth) {
    Gen a = Double(depth - 1), b = Double(depth - 1);
    return {Call(TExprNodeType::ARITHMETIC_EXPR, TYPE_DOUBLE, name, fn, {a.node, b.node}),
            "(" + a.sql + " " + op + " " + b.sql + ")"};
  }

  static N CaseNode(bool has_case, bool has_else, std::vector<N> children) {
    N n = Call(TExprNodeType::CASE_EXPR, TYPE_INT, "case", TestOps::CaseInt, std::move(children));
    // Call fills in only the function, so the CASE flags have to be set separately. CaseInt reads
    // has_else_expr to find where the WHEN/THEN pairs end.
    n.node.__set_case_expr(TCaseExpr());
    n.node.case_expr.has_case_expr = has_case;
    n.node.case_expr.has_else_expr = has_else;
    return n;
  }

  std::mt19937 rng_;
};

// Equal texts, or two numbers equal to 12 significant digits.
bool SameValue(const std::string& ours, const std::string& theirs) {
  // Settles booleans, NULL and most integers. The numeric path below is for doubles that the two
  // sides print differently.
  if (ours == theirs) return true;
  char* end1;
  char* end2;
  double a = strtod(ours.c_str(), &end1);
  double b = strtod(theirs.c_str(), &end2);
  // Both texts must be numbers to their last character, so NULL against 0 is a mismatch. An empty
  // text needs its own check because strtod stops at its terminator and would pass it as 0.
  if (*end1 != '\0' || *end2 != '\0' || ours.empty() || theirs.empty()) return false;
  // The tolerance is relative to the larger magnitude. For 0 and -0 both sides of the comparison
  // are 0, so they count as equal.
  return std::fabs(a - b) <= 1e-12 * std::max(std::fabs(a), std::fabs(b));
}

// Evaluates all expressions here first while collecting one SQL script, then runs the script once
// and compares line by line. Both sides use the order expression, then row, so position k alone
// identifies a result.
TEST(ExprPostgresTest, RandomExpressionsAgree) {
  PostgresSandbox server;
  std::string start_error = server.Start();
  ASSERT_EQ("", start_error) << "Could not start a PostgreSQL server to check against";

  ExprFixture fixture;
  ExprGenerator gen(20261218);
  const int kRows = 60;
  const int kExprs = 400;

  // The rows, each value NULL one time in six.
  std::vector<TupleRow*> rows;
  std::stringstream script;
  script << "CREATE TABLE t (id int, b boolean, i int, l bigint, d float8, s text);\n"
         << "INSERT INTO t VALUES\n";
  static const char kChars[] = "abc";
  for (int r = 0; r < kRows; ++r) {
    ExprFixture::Values v;
    v.has_b = gen.Pick(6) != 0;
    v.b = gen.Pick(2) == 0;
    v.has_i = gen.Pick(6) != 0;
    v.i = gen.Range(-100, 100);
    v.has_d = gen.Pick(6) != 0;
    // Sixteenths up to 50 need at most six digits, as in 799 / 16 = 49.9375, so the script's
    // default precision writes the exact value stored in the row.
    v.d = gen.Range(-800, 800) / 16.0;
    v.has_s = gen.Pick(6) != 0;
    int len = gen.Range(0, 4);
    for (int k = 0; k < len; ++k) v.s += kChars[gen.Pick(3)];
    rows.push_back(fixture.MakeRow(v));
    // The bigint column is written as NULL in every row; no generated expression reads it.
    script << (r > 0 ? ",\n" : "") << "(" << r << ", "
           << (v.has_b ? (v.b ? "true" : "false") : "NULL") << ", "
           << (v.has_i ? std::to_string(v.i) : "NULL") << ", NULL, ";
    if (v.has_d) {
      script << v.d;
    } else {
      script << "NULL";
    }
    script << ", " << (v.has_s ? "'" + v.s + "'" : std::string("NULL")) << ")";
  }
  script << ";\n";

  std::vector<std::string> ours;
  std::vector<std::string> descriptions;
  for (int e = 0; e < kExprs; ++e) {
    int kind = e % 3;
    Gen g = kind == 0 ? gen.Bool(3) : (kind == 1 ? gen.Int(3) : gen.Double(3));
    Expr* expr;
    Status status = fixture.Build(g.node, &expr);
    ASSERT_TRUE(status.ok()) << g.sql << ": " << status.GetErrorMsg();
    for (int r = 0; r < kRows; ++r) {
      std::string text;
      // Printed at once, because the operators return pointers into their node's result, which the
      // next row overwrites.
      expr->PrintValue(expr->GetValue(rows[r]), &text);
      ours.push_back(text);
    }
    descriptions.push_back(g.sql);
    // The coalesce matches the text expected from PrintValue for NULL, and ORDER BY makes the
    // lines follow the row order of the inner loop above.
    script << "SELECT " << e << ", id, coalesce((" << g.sql << ")::text, 'NULL') FROM t ORDER BY id;\n";
  }

  std::vector<std::string> theirs;
  std::string error = server.RunScript(script.str(), &theirs);
  ASSERT_EQ("", error);
  ASSERT_EQ(ours.size(), theirs.size());
  int mismatches = 0;
  // Stops after 20 mismatches, since one wrong operator can spoil thousands of the 24000 results.
  for (size_t k = 0; k < ours.size() && mismatches < 20; ++k) {
    // "expr|row|value"
    const std::string& line = theirs[k];
    size_t bar1 = line.find('|');
    size_t bar2 = line.find('|', bar1 + 1);
    // Also catches a line with no bar at all: bar1 + 1 then wraps to 0 and the second search finds
    // nothing either.
    ASSERT_NE(std::string::npos, bar2) << line;
    // With 60 rows, k = 125 must be expression 2, row 5. These checks show a shifted output as
    // such and not as a wrong value.
    EXPECT_EQ(std::to_string(k / kRows), line.substr(0, bar1));
    EXPECT_EQ(std::to_string(k % kRows), line.substr(bar1 + 1, bar2 - bar1 - 1));
    std::string value = line.substr(bar2 + 1);
    if (!SameValue(ours[k], value)) {
      ++mismatches;
      ADD_FAILURE() << descriptions[k / kRows] << " on row " << k % kRows << ": '" << ours[k]
                    << "', PostgreSQL '" << value << "'";
    }
  }
}

}  // namespace
}  // namespace orvex
