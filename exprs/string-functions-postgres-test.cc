// Copyright (c) the Orvex developers.
//
// String functions that PostgreSQL defines the same way, on random inputs,
// against a throw-away PostgreSQL server (a SQL_ASCII database with C
// collation and character classes). Inputs keep to where the definitions
// agree: texts without NUL bytes, non-negative lengths and non-empty pads
// (PostgreSQL's lpad of a negative length gives '' where ours gives NULL,
// and it pads nothing with an empty pad as ours does).

#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "exprs/builtin-test-util.h"
#include "util/postgres-sandbox.h"

namespace orvex {
namespace {

struct Case {
  std::string fn;
  std::string s;
  std::string a;
  std::string b;
  int n;
};

TEST(StringFunctionsPostgresTest, AgreesWithPostgres) {
  PostgresSandbox server;
  const std::string start_error = server.Start();
  ASSERT_EQ("", start_error) << "Could not start a PostgreSQL server to check against";
  std::cout << "Checking against " << server.version() << std::endl;

  // Printable ASCII without the bytes COPY and psql's output would give a
  // meaning to (tab, backslash, the field separator '|').
  std::string alphabet;
  for (char c = ' '; c <= '~'; ++c) {
    if (c != '\\' && c != '|') alphabet += c;
  }
  std::mt19937 rng(4343);
  auto text = [&](int max_len, const std::string& from) {
    std::string s;
    const int n = static_cast<int>(rng() % (max_len + 1));
    for (int i = 0; i < n; ++i) s += from[rng() % from.size()];
    return s;
  };
  const std::string few = "abcABC xyz";
  const char* fns[] = {"translate", "lpad", "rpad", "repeat", "reverse", "upper", "lower"};
  std::vector<Case> cases;
  for (int i = 0; i < 3500; ++i) {
    Case c;
    c.fn = fns[i % 7];
    // Small alphabets make translate's maps hit; the full one the rest.
    const std::string& from = (i % 2 == 0) ? few : alphabet;
    c.s = text(20, from);
    c.a = text(6, from);
    c.b = text(6, from);
    if ((c.fn == "lpad" || c.fn == "rpad") && c.a.empty()) c.a = "-";
    c.n = static_cast<int>(rng() % 30);
    cases.push_back(c);
  }

  std::ostringstream data;
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    data << i << '\t' << c.fn << '\t' << c.s << '\t' << c.a << '\t' << c.b << '\t' << c.n << '\n';
  }
  const std::string script =
      "DROP DATABASE IF EXISTS strings;\n"
      "CREATE DATABASE strings ENCODING 'SQL_ASCII' LC_COLLATE 'C' LC_CTYPE 'C' "
      "TEMPLATE template0;\n"
      "\\c strings\n"
      "CREATE TEMP TABLE c (id int, fn text, s text, a text, b text, n int);\n"
      "COPY c FROM STDIN;\n" + data.str() + "\\.\n"
      "SELECT id, CASE fn\n"
      "  WHEN 'translate' THEN translate(s, a, b)\n"
      "  WHEN 'lpad' THEN lpad(s, n, a)\n"
      "  WHEN 'rpad' THEN rpad(s, n, a)\n"
      "  WHEN 'repeat' THEN repeat(s, n)\n"
      "  WHEN 'reverse' THEN reverse(s)\n"
      "  WHEN 'upper' THEN upper(s)\n"
      "  WHEN 'lower' THEN lower(s) END\n"
      "  FROM c ORDER BY id;\n";
  std::vector<std::string> rows;
  ASSERT_EQ("", server.RunScript(script, &rows));
  ASSERT_EQ(cases.size(), rows.size());

  BuiltinCaller caller;
  int mismatches = 0;
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const size_t bar = rows[i].find('|');
    ASSERT_EQ(std::to_string(i), rows[i].substr(0, bar));
    const std::string theirs = rows[i].substr(bar + 1);
    std::vector<TestArg> args;
    if (c.fn == "translate") {
      args = {TestArg::Str(c.s), TestArg::Str(c.a), TestArg::Str(c.b)};
    } else if (c.fn == "lpad" || c.fn == "rpad") {
      args = {TestArg::Str(c.s), TestArg::Int(c.n), TestArg::Str(c.a)};
    } else if (c.fn == "repeat") {
      args = {TestArg::Str(c.s), TestArg::Int(c.n)};
    } else {
      args = {TestArg::Str(c.s)};
    }
    const std::optional<std::string> ours = caller.EvalString(c.fn, args, true);
    if ((!ours.has_value() || *ours != theirs) && ++mismatches <= 20) {
      ADD_FAILURE() << c.fn << "('" << c.s << "', '" << c.a << "', '" << c.b << "', " << c.n
                    << "): ours '" << ours.value_or("NULL") << "', PostgreSQL '" << theirs
                    << "'";
    }
  }
  EXPECT_EQ(0, mismatches);
}

}  // namespace
}  // namespace orvex
