// Copyright (c) the Orvex developers.
//
// Random SELECT statements over the planner tests' fixture schema
// (t1 (a INT, b STRING, c DOUBLE, d DECIMAL(10,2), e BOOLEAN),
// t2 (a INT, x BIGINT, ts TIMESTAMP, s SMALLINT), t3 (k STRING, a INT,
// y TINYINT)), shared by the tests that run them against an independent
// engine: inner and outer joins, EXISTS and IN as semi joins (over grouped
// and aggregated subqueries too), NOT EXISTS and NOT IN, scalar subqueries
// (correlated ones too), UNION ALL, UNION and
// UNION DISTINCT, GROUP BY with HAVING, ORDER BY over the whole select list with LIMIT and
// OFFSET. A statement is kept as its parts, so that a mismatch can be
// reduced by dropping parts while it still mismatches.
//
// Table names are written through a function: the default writes "t1";
// a test over other tables of the same columns maps "t1" to "db.t1_copy t1"
// (an alias keeps the qualified column names valid).

#ifndef ORVEX_PLATFORM_JAVA_STATEMENT_GENERATOR_H
#define ORVEX_PLATFORM_JAVA_STATEMENT_GENERATOR_H

#include <algorithm>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace orvex {

// A select item, a WHERE or HAVING conjunct. A table inside a subquery is
// written "{t3}" and goes through the table-name function; 'tables' are the
// outer tables the text refers to.
struct GeneratedPart {
  std::string text;
  std::vector<std::string> tables;
  bool aggregate = false;
};

struct GeneratedJoin {
  std::string kind;  // "join", "left join", ...
  std::string table;
  std::string key;   // the equality between the two sides
  std::vector<GeneratedPart> on;  // other ON conditions
};

struct GeneratedSelect {
  std::vector<GeneratedPart> items;
  std::string from;
  std::vector<GeneratedJoin> joins;
  std::vector<GeneratedPart> where;
  std::vector<std::string> group_by;
  std::vector<GeneratedPart> having;
  bool distinct = false;  // SELECT DISTINCT (never with grouping)
};

using TableNameFn = std::function<std::string(const std::string&)>;

struct GeneratedStatement {
  std::vector<GeneratedSelect> branches;
  // Between each branch and the next: "union all", "union" or "union
  // distinct" (left to right, as written).
  std::vector<std::string> set_ops;
  // ORDER BY every select item, by ordinal, each with its direction and
  // NULL placement spelled out (peers differ in their defaults).
  bool ordered = false;
  std::vector<std::string> directions;
  int64_t limit = -1;
  int64_t offset = -1;
  // Every table read through a WITH query of its own ("w_t1 t1"), so each
  // reference plans that query again.
  bool with_tables = false;
  // Every table read through a subquery in FROM of its own
  // ("(select * from t1) t1"); never with with_tables.
  bool inline_tables = false;

  // Whether the statement determines the order of its rows (then they are
  // compared in order; else as multisets). An order over every column does.
  bool DeterminesOrder() const { return ordered; }

  std::string Sql(const TableNameFn& table = nullptr) const {
    auto stored = [&](const std::string& t) { return table ? table(t) : t; };
    auto name = [&](const std::string& t) {
      if (inline_tables) return "(select * from " + stored(t) + ") " + t;
      return with_tables ? "w_" + t + " " + t : stored(t);
    };
    auto expand = [&](std::string text) {
      for (const char* t : {"t1", "t2", "t3"}) {
        const std::string mark = std::string("{") + t + "}";
        for (size_t p; (p = text.find(mark)) != std::string::npos;) text.replace(p, mark.size(), name(t));
      }
      return text;
    };
    std::string sql;
    if (with_tables) {
      for (const char* t : {"t1", "t2", "t3"}) {
        sql += std::string(sql.empty() ? "with " : ", ") + "w_" + t + " as (select * from " + stored(t) + ")";
      }
      sql += " ";
    }
    for (size_t b = 0; b < branches.size(); ++b) {
      const GeneratedSelect& s = branches[b];
      if (b > 0) sql += " " + (b - 1 < set_ops.size() ? set_ops[b - 1] : std::string("union all")) + " ";
      sql += s.distinct ? "select distinct " : "select ";
      for (size_t i = 0; i < s.items.size(); ++i) sql += (i ? ", " : "") + expand(s.items[i].text);
      sql += " from " + name(s.from);
      for (const GeneratedJoin& j : s.joins) {
        sql += " " + j.kind + " " + name(j.table) + " on " + j.key;
        for (const GeneratedPart& p : j.on) sql += " and " + expand(p.text);
      }
      for (size_t i = 0; i < s.where.size(); ++i) sql += (i ? " and " : " where ") + expand(s.where[i].text);
      for (size_t i = 0; i < s.group_by.size(); ++i) sql += (i ? ", " : " group by ") + s.group_by[i];
      for (size_t i = 0; i < s.having.size(); ++i) sql += (i ? " and " : " having ") + expand(s.having[i].text);
    }
    if (ordered) {
      for (size_t i = 0; i < directions.size(); ++i) {
        sql += (i ? ", " : " order by ") + std::to_string(i + 1) + directions[i];
      }
    }
    if (limit >= 0) sql += " limit " + std::to_string(limit);
    if (offset >= 0) sql += " offset " + std::to_string(offset);
    return sql;
  }

  // Every statement with one part less that is still valid: a conjunct, a
  // select item, an ON condition, a join (with what refers to its table),
  // the grouping (with the aggregates), a union branch, OFFSET, LIMIT.
  std::vector<GeneratedStatement> Smaller() const {
    std::vector<GeneratedStatement> out;
    auto with_branch = [&](size_t b, const GeneratedSelect& s) {
      GeneratedStatement c = *this;
      c.branches[b] = s;
      return c;
    };
    if (with_tables || inline_tables) {
      GeneratedStatement c = *this;
      c.with_tables = false;
      c.inline_tables = false;
      out.push_back(c);
    }
    if (offset >= 0) {
      GeneratedStatement c = *this;
      c.offset = -1;
      out.push_back(c);
    }
    if (limit >= 0 && offset < 0) {
      GeneratedStatement c = *this;
      c.limit = -1;
      out.push_back(c);
    }
    for (size_t b = 0; branches.size() > 1 && b < branches.size(); ++b) {
      GeneratedStatement c = *this;
      c.branches.erase(c.branches.begin() + b);
      // The operator before the branch goes with it (after it, for the first).
      const size_t op = b == 0 ? 0 : b - 1;
      if (op < c.set_ops.size()) c.set_ops.erase(c.set_ops.begin() + op);
      out.push_back(c);
    }

    for (size_t b = 0; b < branches.size(); ++b) {
      const GeneratedSelect& s = branches[b];
      for (size_t i = 0; i < s.where.size(); ++i) {
        GeneratedSelect r = s;
        r.where.erase(r.where.begin() + i);
        out.push_back(with_branch(b, r));
      }
      for (size_t i = 0; i < s.having.size(); ++i) {
        GeneratedSelect r = s;
        r.having.erase(r.having.begin() + i);
        out.push_back(with_branch(b, r));
      }
      if (s.distinct) {
        GeneratedSelect r = s;
        r.distinct = false;
        out.push_back(with_branch(b, r));
      }
      for (size_t j = 0; j < s.joins.size(); ++j) {
        for (size_t i = 0; i < s.joins[j].on.size(); ++i) {
          GeneratedSelect r = s;
          r.joins[j].on.erase(r.joins[j].on.begin() + i);
          out.push_back(with_branch(b, r));
        }
      }
      // A select item: only where every branch has one to drop at the same
      // place (union branches keep equal widths).
      const size_t width = s.items.size();
      if (b == 0 && width > 1) {
        for (size_t i = 0; i < width; ++i) {
          GeneratedStatement c = *this;
          bool ok = true;
          for (GeneratedSelect& br : c.branches) {
            GeneratedSelect r = br;
            r.items.erase(r.items.begin() + i);
            ok = ok && Valid(r);
            br = r;
          }
          if (!ok) continue;
          if (c.ordered) c.directions.erase(c.directions.begin() + i);
          out.push_back(c);
        }
      }
      if (!s.group_by.empty() && branches.size() == 1) {
        GeneratedSelect r = s;
        r.group_by.clear();
        r.having.clear();
        r.items.erase(std::remove_if(r.items.begin(), r.items.end(),
                                     [](const GeneratedPart& p) { return p.aggregate; }),
                      r.items.end());
        if (!r.items.empty()) {
          GeneratedStatement c = with_branch(b, r);
          if (c.ordered) c.directions.resize(r.items.size());
          out.push_back(c);
        }
      }
      // The last join, with every part that refers to its table.
      if (!s.joins.empty() && branches.size() == 1) {
        GeneratedSelect r = s;
        const std::string gone = r.joins.back().table;
        r.joins.pop_back();
        auto refers = [&](const GeneratedPart& p) {
          return std::find(p.tables.begin(), p.tables.end(), gone) != p.tables.end();
        };
        for (GeneratedJoin& j : r.joins) {
          j.on.erase(std::remove_if(j.on.begin(), j.on.end(), refers), j.on.end());
        }
        r.where.erase(std::remove_if(r.where.begin(), r.where.end(), refers), r.where.end());
        r.having.erase(std::remove_if(r.having.begin(), r.having.end(), refers), r.having.end());
        std::vector<bool> kept;
        std::vector<GeneratedPart> items;
        for (const GeneratedPart& p : r.items) {
          kept.push_back(!refers(p));
          if (kept.back()) items.push_back(p);
        }
        r.items = items;
        r.group_by.erase(std::remove_if(r.group_by.begin(), r.group_by.end(),
                                        [&](const std::string& k) { return k.find(gone + ".") != std::string::npos; }),
                         r.group_by.end());
        if (!r.items.empty() && Valid(r)) {
          GeneratedStatement c = with_branch(b, r);
          if (c.ordered) {
            std::vector<std::string> dirs;
            for (size_t i = 0; i < kept.size(); ++i) {
              if (kept[i]) dirs.push_back(directions[i]);
            }
            c.directions = dirs;
          }
          out.push_back(c);
        }
      }
    }
    if (ordered && limit < 0) {
      GeneratedStatement c = *this;
      c.ordered = false;
      c.directions.clear();
      out.push_back(c);
    }
    return out;
  }

  // A grouped select keeps an item that is not an aggregate only if it is
  // a grouping key.
  static bool Valid(const GeneratedSelect& s) {
    if (s.items.empty()) return false;
    if (s.group_by.empty()) {
      for (const GeneratedPart& p : s.items) {
        if (p.aggregate) return false;
      }
      return true;
    }
    for (const GeneratedPart& p : s.items) {
      if (!p.aggregate && std::find(s.group_by.begin(), s.group_by.end(), p.text) == s.group_by.end()) {
        return false;
      }
    }
    return true;
  }
};

// The clauses a run of statements must reach to be worth its time, as they
// read in the statements' text; those none of 'sql' holds.
inline std::vector<std::string> MissingClauses(const std::vector<std::string>& sql) {
  std::vector<std::string> missing;
  for (const char* clause : {" join ", " left join ", " right join ", " full outer join ", "exists (",
                             " in (select", " union all ", " union select ", " union distinct ", " group by ", " having ", " order by ", " limit ",
                             " offset ", " nulls first", " desc", "select distinct "}) {
    bool found = false;
    for (const std::string& s : sql) found = found || s.find(clause) != std::string::npos;
    if (!found) missing.push_back(clause);
  }
  return missing;
}

// Reduces 'statement' while 'mismatches' holds for the smaller one, trying
// at most 'budget' candidates; the smallest statement found.
inline GeneratedStatement ReduceStatement(const GeneratedStatement& statement,
                                          const std::function<bool(const GeneratedStatement&)>& mismatches,
                                          int budget = 80) {
  GeneratedStatement current = statement;
  bool progress = true;
  while (progress && budget > 0) {
    progress = false;
    for (const GeneratedStatement& candidate : current.Smaller()) {
      if (budget-- <= 0) break;
      if (mismatches(candidate)) {
        current = candidate;
        progress = true;
        break;
      }
    }
  }
  return current;
}

struct GeneratorOptions {
  // Every statement ends in ORDER BY (the in-process runner reads the
  // root's tuple as the select list, which a sort guarantees).
  bool always_order = false;
  // About one statement in four reads its tables through WITH queries
  // (drawn apart, so the statements are otherwise those of the seed).
  bool with_tables = false;
  // Of the statements without WITH, about one in three reads its tables
  // through subqueries in FROM (drawn apart as well).
  bool inline_tables = false;
};

// Draws statements from a seeded generator: the same seed, the same
// statements.
class StatementGenerator {
 public:
  explicit StatementGenerator(unsigned seed, GeneratorOptions options = {})
      : rng_(seed), with_rng_(seed), set_rng_(seed ^ 0x5e70u), anti_rng_(seed ^ 0xa471u), options_(options) {}

  GeneratedStatement Next() {
    GeneratedStatement st;
    if (Chance(6)) {
      Union(&st);
    } else {
      st.branches.push_back(Select());
    }
    const size_t width = st.branches[0].items.size();
    st.ordered = options_.always_order || !Chance(3);
    if (st.ordered) {
      for (size_t i = 0; i < width; ++i) {
        const bool desc = Chance(3);
        const bool nulls_first = rng_() % 2 == 0;
        st.directions.push_back(std::string(desc ? " desc" : " asc") +
                                (nulls_first ? " nulls first" : " nulls last"));
      }
      if (Chance(3)) {
        st.limit = rng_() % 12;
        if (rng_() % 2 == 0) st.offset = rng_() % 8;
      }
    }
    // Drawn apart, so the statements are otherwise those of the seed.
    for (size_t b = 1; b < st.branches.size(); ++b) {
      const unsigned op = set_rng_() % 4;
      st.set_ops.push_back(op < 2 ? "union all" : op == 2 ? "union" : "union distinct");
    }
    if (options_.with_tables) st.with_tables = with_rng_() % 4 == 0;
    if (options_.inline_tables && !st.with_tables) st.inline_tables = with_rng_() % 3 == 0;
    return st;
  }

 private:
  struct Column {
    std::string text;
    const char* type;  // "int", "string", "bigint", ... for union widths
  };

  // The table a column expression reads ("t1" of "upper(t1.b)").
  static std::string TableOf(const std::string& text) {
    for (const char* t : {"t1.", "t2.", "t3."}) {
      if (text.find(t) != std::string::npos) return std::string(t, 2);
    }
    return "";
  }

  // One in 'n'.
  bool Chance(unsigned n) { return rng_() % n == 0; }

  template <typename T>
  const T& Pick(const std::vector<T>& v) {
    return v[rng_() % v.size()];
  }

  static const std::vector<Column>& Columns(const std::string& t) {
    static const std::vector<Column> t1 = {
        {"t1.a", "int"},        {"t1.b", "string"},      {"t1.c", "double"}, {"t1.d", "decimal"},
        {"t1.e", "boolean"},    {"t1.a * 2", "bigint"},  {"upper(t1.b)", "string"},
        {"t1.d + 1", "decimal"}};
    static const std::vector<Column> t2 = {
        {"t2.x", "bigint"}, {"t2.s", "smallint"}, {"t2.ts", "timestamp"}, {"t2.a", "int"}};
    static const std::vector<Column> t3 = {{"t3.k", "string"}, {"t3.a", "int"}, {"t3.y", "tinyint"}};
    return t == "t1" ? t1 : t == "t2" ? t2 : t3;
  }

  static const std::vector<std::string>& Predicates(const std::string& t) {
    static const std::vector<std::string> t1 = {
        "t1.a > 1",          "t1.b like 'x%'", "t1.c < 5",           "t1.d >= 2",
        "t1.e",              "t1.b is null",   "t1.a in (1, 2, 5)",  "t1.c between -3 and 8",
        "not t1.e",          "t1.a + 1 = 3"};
    static const std::vector<std::string> t2 = {"t2.x > 15", "t2.s <= 3", "t2.ts is not null",
                                                "t2.a <> 2", "t2.x + t2.s > 20"};
    static const std::vector<std::string> t3 = {"t3.k = 'p1'", "t3.k is null", "t3.y > 7",
                                                "t3.a between 2 and 40", "t3.k like 'p%'"};
    return t == "t1" ? t1 : t == "t2" ? t2 : t3;
  }

  // An aggregate over one of the tables, and a HAVING condition on it.
  static const std::vector<std::pair<std::string, std::string>>& Aggregates(const std::string& t) {
    static const std::vector<std::pair<std::string, std::string>> t1 = {
        {"sum(t1.a)", "sum(t1.a) > 4"}, {"min(t1.b)", "min(t1.b) like 'x%'"},
        {"max(t1.c)", "max(t1.c) > 0"}, {"avg(t1.c)", "avg(t1.c) < 10"},
        {"sum(t1.d)", "sum(t1.d) > 5"}, {"count(t1.b)", "count(t1.b) >= 2"}};
    static const std::vector<std::pair<std::string, std::string>> t2 = {
        {"sum(t2.x)", "sum(t2.x) > 30"}, {"max(t2.ts)", "max(t2.ts) is not null"},
        {"min(t2.s)", "min(t2.s) < 3"}, {"avg(t2.x)", "avg(t2.x) > 10"}};
    static const std::vector<std::pair<std::string, std::string>> t3 = {
        {"count(t3.k)", "count(t3.k) > 0"}, {"max(t3.y)", "max(t3.y) > 7"}, {"sum(t3.a)", "sum(t3.a) > 2"}};
    return t == "t1" ? t1 : t == "t2" ? t2 : t3;
  }

  // An EXISTS or IN subquery over 'inner', correlated with (or reading) the
  // outer table 'outer'.
  GeneratedPart Subquery(const std::string& inner, const std::string& outer) {
    const std::string key = inner + ".a = " + outer + ".a";
    std::vector<std::string> forms = {
        "exists (select 1 from {" + inner + "} where " + key + ")",
        "exists (select 1 from {" + inner + "} where " + key + " and " + Pick(Predicates(inner)) + ")",
        outer + ".a in (select " + inner + ".a from {" + inner + "})",
        outer + ".a in (select " + inner + ".a from {" + inner + "} where " + Pick(Predicates(inner)) + ")"};
    // Grouped and aggregated subqueries: planned whole, then joined.
    const auto& agg = Pick(Aggregates(inner));
    forms.push_back(outer + ".a in (select max(" + inner + ".a) from {" + inner + "})");
    forms.push_back(outer + ".a in (select " + inner + ".a from {" + inner + "} group by " + inner +
                    ".a having " + agg.second + ")");
    forms.push_back("exists (select " + inner + ".a from {" + inner + "} where " + key + " group by " + inner +
                    ".a having count(*) > 1)");
    // Scalar subqueries: an aggregate without GROUP BY, NULL when no row passes.
    forms.push_back(outer + ".a <= (select max(" + inner + ".a) from {" + inner + "} where " +
                    Pick(Predicates(inner)) + ")");
    forms.push_back(outer + ".a + (select count(*) from {" + inner + "}) > 3");
    if (inner == "t2" && outer == "t1") {
      // A correlation without equality beside the equality: it must stay in
      // the join, seeing both rows.
      forms.push_back("exists (select 1 from {t2} where t2.a = t1.a and t2.x > t1.c * 10)");
    }
    std::string form = Pick(forms);
    if (anti_rng_() % 3 == 0) {
      // NOT EXISTS and NOT IN (NULLs on both sides), and correlated scalar subqueries, whose
      // outer rows meeting no group read the aggregates over no rows.
      const std::vector<std::string> anti = {
          "not exists (select 1 from {" + inner + "} where " + key + ")",
          "not exists (select 1 from {" + inner + "} where " + key + " and " + inner + ".a > 1)",
          outer + ".a not in (select " + inner + ".a from {" + inner + "})",
          outer + ".a not in (select " + inner + ".a from {" + inner + "} where " + inner + ".a is not null)",
          outer + ".a not in (select " + inner + ".a + 1 from {" + inner + "} where " + key + ")",
          "not exists (select 1 from {" + inner + "} where " + inner + ".a > 4)",
          outer + ".a < (select count(*) from {" + inner + "} where " + key + ") + 1",
          "(select max(" + inner + ".a) from {" + inner + "} where " + key + ") is null"};
      form = anti[anti_rng_() % anti.size()];
    }
    return {form, {outer}, false};
  }

  GeneratedSelect Select() {
    GeneratedSelect s;
    // t1 most often (the widest table); t2 and t3 (the partitioned copy in
    // the end-to-end tests) as the base too.
    const unsigned base = rng_() % 6;
    s.from = base < 4 ? "t1" : base == 4 ? "t2" : "t3";
    std::vector<std::string> tables = {s.from};
    const std::vector<std::string> kinds = {"join", "left join", "right join", "full outer join"};
    const unsigned joins = Chance(2) ? 0 : Chance(3) ? 2 : 1;
    for (unsigned j = 0; j < joins; ++j) {
      std::vector<std::string> rest;
      for (const char* t : {"t1", "t2", "t3"}) {
        if (std::find(tables.begin(), tables.end(), t) == tables.end()) rest.push_back(t);
      }
      GeneratedJoin join;
      join.kind = Pick(kinds);
      join.table = Pick(rest);
      const std::string other = Pick(tables);
      join.key = Chance(4) && other == "t1" && join.table == "t2" ? "t1.a = t2.s"
                 : rng_() % 2 == 0                                ? other + ".a = " + join.table + ".a"
                                                                  : join.table + ".a = " + other + ".a";
      if (Chance(4)) {
        // Another ON condition, on either side: it stays in the join.
        const std::string side = rng_() % 2 == 0 ? join.table : other;
        join.on.push_back({Pick(Predicates(side)), {side}, false});
      }
      s.joins.push_back(join);
      tables.push_back(join.table);
    }
    std::vector<Column> pool;
    for (const std::string& t : tables) {
      for (const Column& c : Columns(t)) pool.push_back(c);
    }
    const int n = 1 + rng_() % 3;
    std::vector<GeneratedPart> items;
    for (int k = 0; k < n; ++k) {
      const Column& c = Pick(pool);
      items.push_back({c.text, {TableOf(c.text)}, false});
    }
    for (const std::string& t : tables) {
      if (rng_() % 2 == 0) s.where.push_back({Pick(Predicates(t)), {t}, false});
    }
    if (Chance(4)) {
      std::vector<std::string> rest;
      for (const char* t : {"t1", "t2", "t3"}) {
        if (std::find(tables.begin(), tables.end(), t) == tables.end()) rest.push_back(t);
      }
      if (!rest.empty()) s.where.push_back(Subquery(Pick(rest), s.from));
    }
    if (Chance(3)) {
      // GROUP BY the first one or two items, with aggregates over the
      // statement's tables, sometimes HAVING.
      const size_t keys = items.size() > 1 && rng_() % 2 == 0 ? 2 : 1;
      for (size_t k = 0; k < keys; ++k) {
        if (std::find(s.group_by.begin(), s.group_by.end(), items[k].text) == s.group_by.end()) {
          s.group_by.push_back(items[k].text);
          s.items.push_back(items[k]);
        }
      }
      s.items.push_back({"count(*)", {}, true});
      const int aggs = 1 + rng_() % 2;
      for (int k = 0; k < aggs; ++k) {
        const std::string& t = Pick(tables);
        const auto& a = Pick(Aggregates(t));
        s.items.push_back({a.first, {t}, true});
        if (Chance(3)) s.having.push_back({a.second, {t}, true});
      }
      if (Chance(4)) s.having.push_back({"count(*) > 1", {}, true});
    } else {
      s.items = items;
      s.distinct = Chance(5);
    }
    return s;
  }

  // Two or three single-table branches of equal column types.
  void Union(GeneratedStatement* st) {
    const std::vector<std::vector<std::pair<std::string, std::string>>> shapes = {
        {{"t1", "t1.a"}, {"t2", "t2.a"}, {"t3", "t3.a"}},
        {{"t1", "t1.b"}, {"t3", "t3.k"}},
        {{"t2", "t2.x"}, {"t1", "cast(t1.a as bigint)"}},
    };
    const auto& first = Pick(shapes);
    const auto& second = Pick(shapes);
    const unsigned count = 2 + rng_() % 2;
    for (unsigned b = 0; b < count; ++b) {
      GeneratedSelect s;
      const auto& one = Pick(first);
      s.from = one.first;
      s.items.push_back({one.second, {one.first}, false});
      // A second column where the branch's table has one of that shape.
      if (&second != &first) {
        for (const auto& two : second) {
          if (two.first == one.first) s.items.push_back({two.second, {two.first}, false});
        }
      }
      if (rng_() % 2 == 0) s.where.push_back({Pick(Predicates(s.from)), {s.from}, false});
      st->branches.push_back(s);
    }
    // Every branch as wide as the narrowest.
    size_t width = st->branches[0].items.size();
    for (const GeneratedSelect& s : st->branches) width = std::min(width, s.items.size());
    for (GeneratedSelect& s : st->branches) s.items.resize(width);
  }

  std::mt19937 rng_;
  std::mt19937 with_rng_;
  std::mt19937 set_rng_;
  // The negated and correlated scalar forms draw apart, so each seed's other draws stay.
  std::mt19937 anti_rng_;
  GeneratorOptions options_;
};

}  // namespace orvex

#endif
