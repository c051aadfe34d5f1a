// Copyright (c) the Orvex developers.
//
// Checks a plan's result against PostgreSQL: the same TestTable (its CSV) is
// loaded into the project's throw-away server, the query runs there, and the
// two results are compared as multisets of rows. Values compare as text,
// after PostgreSQL's spellings are brought to ours (t/f for BOOLEAN);
// FLOAT and DOUBLE values that both sides print as finite numbers compare
// equal when they agree to 12 (FLOAT: 6) significant digits, since the two
// print different digit counts. Rows are split at '|', so STRING values
// must not hold one. Known differences are declared: a row that reads 'ours' here and
// 'theirs' there counts as equal, and the report says so.

#ifndef ORVEX_EXEC_TESTUTIL_POSTGRES_COMPARE_H
#define ORVEX_EXEC_TESTUTIL_POSTGRES_COMPARE_H

#include <memory>
#include <string>
#include <vector>

#include "exec/testutil/test-source-node.h"
#include "util/postgres-sandbox.h"

namespace orvex {

struct DeclaredDifference {
  std::string ours;
  std::string theirs;
  // Why the two differ, for the reader of the test.
  std::string reason;
};

class PostgresComparison {
 public:
  // Starts the server; "" on success, else why it could not start.
  std::string Start();

  // Creates 'table' (dropping an older one of the same name) and loads its
  // rows. "" on success, else PostgreSQL's error.
  std::string Load(const TestTable& table);

  // Runs 'sql' (one SELECT whose columns have 'types') and compares its
  // rows with 'ours' (values separated by '|', as PlanRunner prints them).
  // "" when the multisets agree, else a report of the rows only one side
  // has.
  std::string Compare(const std::string& sql, const std::vector<ColumnType>& types,
                      const std::vector<std::string>& ours,
                      const std::vector<DeclaredDifference>& differences = {});

  // The PostgreSQL type a column of 'type' is loaded as.
  static std::string PostgresType(const ColumnType& type);

  PostgresSandbox* server() { return &server_; }

 private:
  PostgresSandbox server_;
};

}  // namespace orvex

#endif
