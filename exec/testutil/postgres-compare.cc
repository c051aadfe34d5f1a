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

// One value in the form both sides are compared in.
std::string NormalizeValue(const std::string& value, const ColumnType& type,
                           bool from_postgres) {
  // NULL is passed through before any type is looked at, so a missing BOOLEAN or DOUBLE reads the
  // same on both sides.
  if (value == "NULL") return value;
  if (type.type == TYPE_BOOLEAN && from_postgres) {
    if (value == "t") return "true";
    if (value == "f") return "false";
  }
  // Only text that strtod consumes to its end and that is finite gets rounded; infinities and NaN
  // keep their spelling. A DOUBLE 0.30000000000000004 becomes 0.3 with 12 digits, and a FLOAT
  // 0.100000001 becomes 0.1 with 6.
  if (type.type != TYPE_FLOAT && type.type != TYPE_DOUBLE) return value;
  const char* begin = value.c_str();
  char* end = nullptr;
  double d = strtod(begin, &end);
  if (end != begin + value.size() || !std::isfinite(d)) return value;
  char buf[32];
  snprintf(buf, sizeof(buf), "%.*g", type.type == TYPE_FLOAT ? 6 : 12, d);
  return buf;
}

// Walks the row field by field, pairing field i with types[i]. From PostgreSQL, "1.50|t" with
// DOUBLE and BOOLEAN becomes "1.5|true". An empty row still counts as one empty field, because the
// loop ends only after handling the text behind the last bar.
std::string NormalizeRow(const std::string& row, const std::vector<ColumnType>& types,
                         bool from_postgres) {
  std::string out;
  size_t start = 0;
  for (size_t i = 0;; ++i) {
    size_t bar = row.find('|', start);
    std::string field =
        row.substr(start, bar == std::string::npos ? std::string::npos : bar - start);
    // A row with more fields than types keeps the extra ones as they are,
    // and so differs from every well-formed row.
    out += i < types.size() ? NormalizeValue(field, types[i], from_postgres) : field;
    if (bar == std::string::npos) break;
    out += '|';
    start = bar + 1;
  }
  return out;
}

// Removes one copy of 'value' from the sorted 'rows'; false when absent.
bool TakeOne(std::vector<std::string>* rows, const std::string& value) {
  // The binary search needs sorted rows, and erasing one element keeps them sorted for the next
  // call.
  auto it = std::lower_bound(rows->begin(), rows->end(), value);
  if (it == rows->end() || *it != value) return false;
  rows->erase(it);
  return true;
}

}  // namespace

std::string PostgresComparison::Start() { return server_.Start(); }

// A type without a case here ends the process through LOG(FATAL); the return after it only
// satisfies the signature. A DECIMAL of precision 9 and scale 2 gives "numeric(9,2)".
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
    // Exact on both sides, printed with the scale's digits on both.
    case TYPE_DECIMAL:
      return "numeric(" + std::to_string(type.precision) + "," + std::to_string(type.scale) + ")";
    default:
      LOG(FATAL) << "no PostgreSQL type for " << type.DebugString();
      return "";
  }
}

// Table definition and rows travel in one script: the CSV text follows the COPY command as its
// standard input, and the line "\." ends it. Dropping the table first lets a test load the same
// name again with other columns.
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
                                        const std::vector<ColumnType>& types,
                                        const std::vector<std::string>& ours,
                                        const std::vector<DeclaredDifference>& differences) {
  std::vector<std::string> theirs;
  // psql prints NULL as nothing by default; the setting makes it print the word that our rows use.
  std::string error = server_.RunScript("\\pset null NULL\n" + sql + ";\n", &theirs);
  if (!error.empty()) return "PostgreSQL failed: " + error;
  std::vector<std::string> a, b;
  for (const std::string& row : ours) a.push_back(NormalizeRow(row, types, false));
  for (const std::string& row : theirs) b.push_back(NormalizeRow(row, types, true));
  // set_difference needs both sides sorted, and it must be the normalized text that is sorted,
  // since normalizing can change the order.
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  std::vector<std::string> only_ours, only_theirs;
  // Copies count: a row that occurs three times here and once there lands in only_ours twice.
  std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(only_ours));
  std::set_difference(b.begin(), b.end(), a.begin(), a.end(), std::back_inserter(only_theirs));
  // Each declared pair is normalized like the results, so it may be written in either side's own
  // spelling. One copy is removed from both lists per round, until one list has no more. With
  // three copies of 'ours' and two of 'theirs', two pairs cancel and one row stays in the report.
  for (const DeclaredDifference& d : differences) {
    std::string o = NormalizeRow(d.ours, types, false);
    std::string t = NormalizeRow(d.theirs, types, true);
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
