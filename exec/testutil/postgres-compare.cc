// Copyright (c) the Orvex developers.

#include "exec/testutil/postgres-compare.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iterator>

#include <glog/logging.h>

namespace orvex {

namespace {

bool IsInteger(const std::string& s) {
  size_t i = (!s.empty() && s[0] == '-') ? 1 : 0;
  if (i == s.size()) return false;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  return true;
}

// One value in the form both sides are compared in.
std::string NormalizeValue(const std::string& value, bool from_postgres) {
  if (from_postgres && value == "t") return "true";
  if (from_postgres && value == "f") return "false";
  if (value.empty() || IsInteger(value)) return value;
  const char* begin = value.c_str();
  char* end = nullptr;
  double d = strtod(begin, &end);
  if (end != begin + value.size() || !std::isfinite(d)) return value;
  char buf[32];
  snprintf(buf, sizeof(buf), "%.12g", d);
  return buf;
}

std::string NormalizeRow(const std::string& row, bool from_postgres) {
  std::string out;
  size_t start = 0;
  while (true) {
    size_t bar = row.find('|', start);
    std::string field = row.substr(start, bar == std::string::npos ? std::string::npos
                                                                     : bar - start);
    out += NormalizeValue(field, from_postgres);
    if (bar == std::string::npos) break;
    out += '|';
    start = bar + 1;
  }
  return out;
}

// Removes one copy of 'value' from the sorted 'rows'; false when absent.
bool TakeOne(std::vector<std::string>* rows, const std::string& value) {
  auto it = std::lower_bound(rows->begin(), rows->end(), value);
  if (it == rows->end() || *it != value) return false;
  rows->erase(it);
  return true;
}

}  // namespace

std::string PostgresComparison::Start() { return server_.Start(); }

std::string PostgresComparison::PostgresType(const ColumnType& type) {
  switch (type.type) {
    case TYPE_BOOLEAN: return "boolean";
    // PostgreSQL has no one-byte integer.
    case TYPE_TINYINT: return "smallint";
    case TYPE_SMALLINT: return "smallint";
    case TYPE_INT: return "integer";
    case TYPE_BIGINT: return "bigint";
    case TYPE_FLOAT: return "real";
    case TYPE_DOUBLE: return "double precision";
    case TYPE_STRING: return "text";
    case TYPE_TIMESTAMP: return "timestamp";
    default:
      LOG(FATAL) << "no PostgreSQL type for " << type.DebugString();
      return "";
  }
}

std::string PostgresComparison::Load(const TestTable& table) {
  std::string script = "DROP TABLE IF EXISTS " + table.name() + ";\nCREATE TABLE " +
                       table.name() + " (";
  for (size_t i = 0; i < table.columns().size(); ++i) {
    if (i > 0) script += ", ";
    script += table.columns()[i].name + " " + PostgresType(table.columns()[i].type);
  }
  script += ");\nCOPY " + table.name() + " FROM STDIN WITH (FORMAT csv, NULL '\\N');\n";
  script += table.ToCsv();
  script += "\\.\n";
  std::vector<std::string> rows;
  return server_.RunScript(script, &rows);
}

std::string PostgresComparison::Compare(const std::string& sql,
                                        const std::vector<std::string>& ours,
                                        const std::vector<DeclaredDifference>& differences) {
  std::vector<std::string> theirs;
  std::string error = server_.RunScript("\\pset null NULL\n" + sql + ";\n", &theirs);
  if (!error.empty()) return "PostgreSQL failed: " + error;
  std::vector<std::string> a, b;
  for (const std::string& row : ours) a.push_back(NormalizeRow(row, false));
  for (const std::string& row : theirs) b.push_back(NormalizeRow(row, true));
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  std::vector<std::string> only_ours, only_theirs;
  std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(only_ours));
  std::set_difference(b.begin(), b.end(), a.begin(), a.end(), std::back_inserter(only_theirs));
  for (const DeclaredDifference& d : differences) {
    std::string o = NormalizeRow(d.ours, false);
    std::string t = NormalizeRow(d.theirs, true);
    while (std::binary_search(only_ours.begin(), only_ours.end(), o) &&
           std::binary_search(only_theirs.begin(), only_theirs.end(), t)) {
      TakeOne(&only_ours, o);
      TakeOne(&only_theirs, t);
    }
  }
  if (only_ours.empty() && only_theirs.empty()) return "";
  std::string report = "results differ for: " + sql + "\n";
  for (const std::string& row : only_ours) report += "  only here:       " + row + "\n";
  for (const std::string& row : only_theirs) report += "  only PostgreSQL: " + row + "\n";
  return report;
}

}  // namespace orvex
