// Copyright (c) the Orvex developers.
//
// The random statement generator's reduction: a mismatch that one part
// causes is reduced to a statement holding that part and little else, and
// every step of the way is a statement the generator could have written
// (grouped items stay grouping keys, union branches keep equal widths, the
// ORDER BY names as many columns as the select list).

#include <algorithm>
#include <string>

#include <gtest/gtest.h>

#include "platform/java/statement-generator.h"

namespace orvex {
namespace {

// A statement's shape is sound when every branch is valid, the branches
// are equally wide and ORDER BY has one direction per column.
std::string Unsound(const GeneratedStatement& st) {
  if (st.branches.empty()) return "no branch";
  const size_t width = st.branches[0].items.size();
  for (const GeneratedSelect& s : st.branches) {
    if (!GeneratedStatement::Valid(s)) return "invalid branch: " + st.Sql();
    if (s.items.size() != width) return "unequal branches: " + st.Sql();
  }
  if (st.ordered && st.directions.size() != width) return "ORDER BY width: " + st.Sql();
  if (!st.ordered && st.limit >= 0) return "LIMIT without ORDER BY: " + st.Sql();
  if (st.limit < 0 && st.offset >= 0) return "OFFSET without LIMIT: " + st.Sql();
  return "";
}

// Many drawn statements: each and every one of its smaller forms is sound,
// and the draws reach every clause the tests rely on.
TEST(StatementGeneratorTest, DrawsAndReductionsAreSound) {
  StatementGenerator gen(73);
  std::vector<std::string> drawn;
  for (int i = 0; i < 2000; ++i) {
    const GeneratedStatement st = gen.Next();
    ASSERT_EQ("", Unsound(st));
    for (const GeneratedStatement& smaller : st.Smaller()) {
      ASSERT_EQ("", Unsound(smaller)) << "from " << st.Sql();
      EXPECT_LT(smaller.Sql().size(), st.Sql().size()) << st.Sql();
    }
    drawn.push_back(st.Sql());
  }
  EXPECT_EQ(std::vector<std::string>{}, MissingClauses(drawn));
  // The check itself: a run without unions misses that clause.
  drawn.erase(std::remove_if(drawn.begin(), drawn.end(),
                             [](const std::string& s) { return s.find(" union all ") != std::string::npos; }),
              drawn.end());
  EXPECT_EQ(std::vector<std::string>{" union all "}, MissingClauses(drawn));
}

// Table names go through the function everywhere, also inside subqueries.
TEST(StatementGeneratorTest, TableNamesMapped) {
  StatementGenerator gen(5);
  for (int i = 0; i < 500; ++i) {
    const GeneratedStatement st = gen.Next();
    const std::string sql = st.Sql([](const std::string& t) { return "db." + t + "_copy " + t; });
    EXPECT_EQ(std::string::npos, sql.find('{')) << sql;
    for (const char* t : {"t1", "t2", "t3"}) {
      const std::string bare = std::string("from ") + t + " ";
      EXPECT_EQ(std::string::npos, (sql + " ").find(bare)) << sql;
    }
  }
}

// With WITH drawn, about a quarter of the statements read every table
// through its WITH query (through the name function inside it), the others
// are the seed's statements as they were; a reduction may drop the WITH.
TEST(StatementGeneratorTest, WithQueriesStandForTheTables) {
  StatementGenerator plain(5);
  GeneratorOptions options;
  options.with_tables = true;
  StatementGenerator gen(5, options);
  int with = 0;
  for (int i = 0; i < 400; ++i) {
    const GeneratedStatement p = plain.Next();
    const GeneratedStatement st = gen.Next();
    const TableNameFn copy = [](const std::string& t) { return "db." + t + "_copy " + t; };
    if (!st.with_tables) {
      EXPECT_EQ(p.Sql(copy), st.Sql(copy));
      continue;
    }
    ++with;
    const std::string sql = st.Sql(copy);
    const std::string head = "with w_t1 as (select * from db.t1_copy t1), w_t2 as (select * from db.t2_copy t2), "
                             "w_t3 as (select * from db.t3_copy t3) ";
    ASSERT_EQ(head, sql.substr(0, head.size())) << sql;
    const std::string body = sql.substr(head.size());
    EXPECT_EQ(std::string::npos, body.find("_copy")) << sql;
    EXPECT_NE(std::string::npos, body.find("from w_t")) << sql;
    GeneratedStatement without = st;
    without.with_tables = false;
    EXPECT_EQ(p.Sql(copy), without.Sql(copy));
    bool dropped = false;
    for (const GeneratedStatement& s : st.Smaller()) dropped |= !s.with_tables && s.Sql() == without.Sql();
    EXPECT_TRUE(dropped) << sql;
  }
  EXPECT_GT(with, 60);
  EXPECT_LT(with, 140);
}

// A fault that one conjunct (or one join kind) shows is reduced to a
// statement that still holds it and has nothing left to drop that keeps
// the fault.
TEST(StatementGeneratorTest, ReducesToTheCause) {
  for (const char* cause : {"t1.b like 'x%'", "left join", "exists (", " union all ", " having "}) {
    StatementGenerator gen(11);
    int found = 0;
    for (int i = 0; i < 3000 && found < 5; ++i) {
      const GeneratedStatement st = gen.Next();
      if (st.Sql().find(cause) == std::string::npos) continue;
      ++found;
      auto mismatches = [&](const GeneratedStatement& s) { return s.Sql().find(cause) != std::string::npos; };
      const GeneratedStatement reduced = ReduceStatement(st, mismatches, 1000);
      EXPECT_TRUE(mismatches(reduced)) << reduced.Sql();
      EXPECT_EQ("", Unsound(reduced));
      for (const GeneratedStatement& smaller : reduced.Smaller()) {
        EXPECT_FALSE(mismatches(smaller)) << "not reduced: " << reduced.Sql() << " -> " << smaller.Sql();
      }
      EXPECT_LE(reduced.Sql().size(), st.Sql().size());
    }
    EXPECT_EQ(5, found) << cause;
  }
}

// With subqueries in FROM drawn as well, about a third of the statements
// without WITH read every table through a subquery of its own, the others are
// unchanged; a reduction may drop the subqueries.
TEST(StatementGeneratorTest, SubqueriesInFromStandForTheTables) {
  GeneratorOptions with_only;
  with_only.with_tables = true;
  GeneratorOptions options = with_only;
  options.inline_tables = true;
  StatementGenerator plain(5);
  StatementGenerator gen(5, options);
  const TableNameFn copy = [](const std::string& t) { return "db." + t + "_copy " + t; };
  int inline_count = 0;
  int with_count = 0;
  for (int i = 0; i < 400; ++i) {
    const GeneratedStatement p = plain.Next();
    const GeneratedStatement st = gen.Next();
    ASSERT_FALSE(st.with_tables && st.inline_tables);
    with_count += st.with_tables;
    GeneratedStatement without = st;
    without.with_tables = false;
    without.inline_tables = false;
    EXPECT_EQ(p.Sql(copy), without.Sql(copy));
    if (!st.inline_tables) continue;
    ++inline_count;
    const std::string sql = st.Sql(copy);
    EXPECT_EQ(0u, sql.find("select ")) << sql;
    EXPECT_NE(std::string::npos, sql.find(" from (select * from db.t")) << sql;
    // Every table is read inside a subquery named as the table.
    for (size_t at = 0; (at = sql.find("db.", at)) != std::string::npos; ++at) {
      EXPECT_EQ("(select * from ", sql.substr(at - 15, 15)) << sql;
      const size_t close = sql.find(')', at);
      ASSERT_NE(std::string::npos, close) << sql;
      const std::string table = sql.substr(at + 3, 2);
      EXPECT_EQ("db." + table + "_copy " + table + ") " + table, sql.substr(at, close + 4 - at)) << sql;
    }
    bool dropped = false;
    for (const GeneratedStatement& s : st.Smaller()) dropped |= !s.inline_tables && s.Sql() == without.Sql();
    EXPECT_TRUE(dropped) << sql;
  }
  EXPECT_GT(with_count, 60);
  EXPECT_GT(inline_count, 60);
  EXPECT_LT(inline_count, 140);
}

}  // namespace
}  // namespace orvex

