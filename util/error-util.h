// Copyright (c) the Orvex developers.
//
// Message text for error conditions, for Status messages and log lines.

#ifndef ORVEX_UTIL_ERROR_UTIL_H
#define ORVEX_UTIL_ERROR_UTIL_H

#include <string>

namespace orvex {

// "Error(<errno>): <system text>" for the current errno, or "" when errno is
// 0. Call it right after the failed system call, in the same thread.
std::string GetStrErrMsg();

// The warning that a query touched tables without statistics, listing them
// as db.table separated by ","; "" for an empty list. 'tables' is a list of
// TTableName (or anything with db_name and table_name).
template <typename TableList>
std::string GetTablesMissingStatsWarning(const TableList& tables) {
  if (tables.empty()) return "";
  std::string warning = "WARNING: The following tables are missing relevant table and/or "
      "column statistics.\n";
  bool first = true;
  for (const auto& table : tables) {
    if (!first) warning += ",";
    first = false;
    warning += table.db_name;
    warning += ".";
    warning += table.table_name;
  }
  return warning;
}

}  // namespace orvex

#endif
