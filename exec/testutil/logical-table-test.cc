// Copyright (c) the Orvex developers.
//
// The logical-table generator: the same seed gives the same rows, the rows
// hold what scans must survive, and the JSON lines are read back by
// Python's json module (an independent reader) to the same values.

#include "exec/testutil/logical-table.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "util/scoped-temp-dir.h"

namespace orvex {
namespace {

TEST(LogicalTableTest, SeededRowsHoldTheHardCases) {
  LogicalTableOptions options;
  options.num_rows = 400;
  options.seed = 9;
  TestTable a = LogicalTable::Make(options);
  TestTable b = LogicalTable::Make(options);
  ASSERT_EQ(a.rows(), b.rows());
  std::set<std::string> seen;
  for (const TestTable::Row& row : a.rows()) {
    ASSERT_EQ(12u, row.size());
    if (!row[0]) seen.insert("null");
    const std::optional<std::string>& s = row[8];
    if (s && s->empty()) seen.insert("empty");
    if (s && s->find('\0') != std::string::npos) seen.insert("nul");
    if (s && s->find('\n') != std::string::npos) seen.insert("lf");
    if (s && s->find('\r') != std::string::npos) seen.insert("cr");
    if (s && s->find('|') != std::string::npos) seen.insert("pipe");
    if (s && s->size() >= 100 * 1024) seen.insert("long");
    if (row[5] && *row[5] == "NaN") seen.insert("nan");
    if (row[6] && *row[6] == "-0") seen.insert("-0");
    if (row[3] && *row[3] == "-2147483648") seen.insert("int-min");
    if (row[11] && row[11]->find("9999999999999999999999999999.9999999999") != std::string::npos) {
      seen.insert("dec-bound");
    }
    if (row[7] && row[7]->compare(0, 4, "9999") == 0) seen.insert("ts-max");
  }
  for (const char* want : {"null", "empty", "nul", "lf", "cr", "pipe", "long", "nan", "-0",
                           "int-min", "dec-bound", "ts-max"}) {
    EXPECT_EQ(1u, seen.count(want)) << want;
  }
  options.no_pipe = true;
  TestTable no_pipe = LogicalTable::Make(options);
  for (const TestTable::Row& row : no_pipe.rows()) {
    if (row[8]) {
      EXPECT_EQ(std::string::npos, row[8]->find('|'));
    }
  }
}

// A float's text as its value printed one way (subnormals included).
std::string Number(const std::string& text) {
  char buf[64];
  snprintf(buf, sizeof(buf), "#%.17g", strtod(text.c_str(), nullptr));
  return buf;
}

TEST(LogicalTableTest, JsonLinesReadBackByPython) {
  LogicalTableOptions options;
  options.num_rows = 60;
  options.long_string_bytes = 5000;
  TestTable table = LogicalTable::Make(options);
  ScopedTempDir dir;
  std::string path = dir.path() + "/rows.json";
  {
    std::ofstream out(path, std::ios::binary);
    out << LogicalTable::ToJsonLines(table);
  }
  // Python prints each value back as our text form: strings as Latin-1
  // bytes, NULL as \N, numbers as the JSON text had them.
  std::string script =
      "import json,sys\n"
      "out=sys.stdout.buffer\n"
      "for line in open(sys.argv[1], encoding='ascii'):\n"
      "  row=json.loads(line)\n"
      "  for k,v in row.items():\n"
      "    if v is None: out.write(b'\\\\N')\n"
      "    elif isinstance(v,bool): out.write(b'true' if v else b'false')\n"
      "    elif isinstance(v,str): out.write(v.encode('latin-1'))\n"
      "    else: out.write(repr(v).encode())\n"
      "    out.write(b'\\x1e')\n"
      "  out.write(b'\\x1d')\n";
  std::string script_path = dir.path() + "/read.py";
  {
    std::ofstream out(script_path);
    out << script;
  }
  FILE* p = popen(("/usr/bin/python3 " + script_path + " " + path).c_str(), "r");
  ASSERT_NE(nullptr, p);
  std::string got;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0) got.append(buf, n);
  ASSERT_EQ(0, pclose(p));
  std::string expected;
  for (const TestTable::Row& row : table.rows()) {
    for (size_t i = 0; i < row.size(); ++i) {
      const ColumnType& type = table.columns()[i].type;
      std::string v = row[i] ? *row[i] : "\\N";
      // Python prints integral JSON numbers of FLOAT and DOUBLE columns
      // as ints only when they had no exponent or point: compare as
      // numbers there.
      if (row[i] && (type.type == TYPE_FLOAT || type.type == TYPE_DOUBLE) && v != "NaN" &&
          v != "Infinity" && v != "-Infinity") {
        v = Number(v);
      }
      expected += v + "\x1e";
    }
    expected += "\x1d";
  }
  // Normalise Python's floats the same way.
  std::string normalised;
  size_t start = 0;
  size_t field = 0;
  for (size_t i = 0; i < got.size(); ++i) {
    if (got[i] != '\x1e' && got[i] != '\x1d') continue;
    std::string v = got.substr(start, i - start);
    if (got[i] == '\x1e') {
      const ColumnType& type = table.columns()[field % 12].type;
      if ((type.type == TYPE_FLOAT || type.type == TYPE_DOUBLE) && v != "\\N" && v != "NaN" &&
          v != "Infinity" && v != "-Infinity") {
        v = Number(v);
      }
      ++field;
    }
    normalised += v + got[i];
    start = i + 1;
  }
  EXPECT_EQ(expected, normalised);
}

}  // namespace
}  // namespace orvex
