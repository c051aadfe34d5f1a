// Copyright (c) the Orvex developers.
//
// Plans run end to end (source rows, conjuncts made of generated operators,
// the plan runner) and checked against PostgreSQL over the same CSV rows.
// The test starts its own throw-away server; when none can be started the
// tests fail with the reason.

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "exec/testutil/plan-builder.h"
#include "exec/testutil/plan-runner.h"
#include "exec/testutil/postgres-compare.h"
#include "exec/testutil/test-source-node.h"

namespace orvex {
namespace {

class PlanPostgresTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    postgres_ = new PostgresComparison();
    start_error_ = postgres_->Start();
  }
  static void TearDownTestSuite() {
    delete postgres_;
    postgres_ = nullptr;
  }

  PlanPostgresTest()
    : table_("t", {{"a", TYPE_INT}, {"b", TYPE_INT}, {"c", TYPE_DOUBLE}, {"s", TYPE_STRING}}) {
    tuple_ = builder_.AddTuple(table_.types());
    // Random rows with NULLs in every column, small enough that no sum
    // overflows (PostgreSQL would fail where this system wraps).
    std::mt19937 rng(17);
    auto field = [&rng](const std::string& value) -> std::optional<std::string> {
      if (rng() % 8 == 0) return std::nullopt;
      return value;
    };
    for (int i = 0; i < 500; ++i) {
      std::string s;
      for (int n = static_cast<int>(rng() % 4); n > 0; --n) s += static_cast<char>('a' + rng() % 26);
      table_.AddRow({field(std::to_string(static_cast<int>(rng() % 41) - 20)),
                     field(std::to_string(static_cast<int>(rng() % 41) - 20)),
                     field(std::to_string((static_cast<int>(rng() % 2001) - 1000) / 8.0)), field(s)});
    }
  }

  void SetUp() override {
    ASSERT_EQ("", start_error_) << "Could not start a PostgreSQL server to check against";
    ASSERT_EQ("", postgres_->Load(table_));
  }

  // Runs the source with 'conjuncts' in batches of 7 rows.
  std::vector<std::string> Run(const std::vector<TExpr>& conjuncts) {
    PlanNodeSpec source = PlanBuilder::Source(1, tuple_);
    for (const TExpr& c : conjuncts) source.Conjunct(c);
    PlanRunner runner(16);
    runner.AddSource(1, &table_, 7);
    std::vector<std::string> rows;
    Status status = runner.Run(PlanBuilder::Flatten(source), builder_.descriptor_table(), &rows);
    EXPECT_TRUE(status.ok()) << status.GetErrorMsg();
    return rows;
  }

  TExpr Col(int i) { return builder_.SlotRef(tuple_, i); }

  static PostgresComparison* postgres_;
  static std::string start_error_;
  PlanBuilder builder_;
  int tuple_;
  TestTable table_;
};

PostgresComparison* PlanPostgresTest::postgres_ = nullptr;
std::string PlanPostgresTest::start_error_;

TEST_F(PlanPostgresTest, SumAboveTen) {
  TExpr sum = ExprBuilder::Call("add", {Col(0), Col(1)});
  std::vector<std::string> rows =
      Run({ExprBuilder::Call("gt", {sum, ExprBuilder::IntLiteral(TYPE_INT, 10)})});
  EXPECT_FALSE(rows.empty());
  EXPECT_EQ("", postgres_->Compare("SELECT a, b, c, s FROM t WHERE a + b > 10", table_.types(),
                                   rows));
}

TEST_F(PlanPostgresTest, SeveralConjuncts) {
  // c * c < 1000 AND s >= 'm' AND a % 3 <> 0 (remainders of negative values
  // carry the sign of the dividend on both sides).
  TExpr square = ExprBuilder::Call("multiply", {Col(2), Col(2)});
  TExpr mod = ExprBuilder::Call("mod", {Col(0), ExprBuilder::IntLiteral(TYPE_INT, 3)});
  std::vector<std::string> rows = Run(
      {ExprBuilder::Call("lt", {square, ExprBuilder::FloatLiteral(TYPE_DOUBLE, 1000)}),
       ExprBuilder::Call("ge", {Col(3), ExprBuilder::StringLiteral("m")}),
       ExprBuilder::Call("ne", {mod, ExprBuilder::IntLiteral(TYPE_INT, 0)})});
  EXPECT_FALSE(rows.empty());
  EXPECT_EQ("", postgres_->Compare("SELECT a, b, c, s FROM t WHERE c * c < 1000 AND "
                                   "s >= 'm' COLLATE \"C\" AND a % 3 <> 0",
                                   table_.types(), rows));
}

TEST_F(PlanPostgresTest, DeclaredDifferencesAndReport) {
  std::vector<std::string> rows =
      Run({ExprBuilder::Call("eq", {Col(0), ExprBuilder::IntLiteral(TYPE_INT, 1)})});
  ASSERT_FALSE(rows.empty());
  // The rows themselves agree; one changed row is reported, then excused.
  std::vector<std::string> changed = rows;
  changed[0] = "1|999|0|zz";
  std::string sql = "SELECT a, b, c, s FROM t WHERE a = 1";
  EXPECT_EQ("", postgres_->Compare(sql, table_.types(), rows));
  std::string report = postgres_->Compare(sql, table_.types(), changed);
  EXPECT_NE(std::string::npos, report.find("only here:       1|999|0|zz")) << report;
  EXPECT_NE(std::string::npos, report.find("only PostgreSQL: " + rows[0])) << report;
  EXPECT_EQ("",
            postgres_->Compare(sql, table_.types(), changed, {{"1|999|0|zz", rows[0], "made up"}}));
}

}  // namespace
}  // namespace orvex
