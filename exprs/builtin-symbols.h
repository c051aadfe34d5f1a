// Copyright (c) the Orvex developers.
//
// The built-in functions a plan may name by symbol, one table for the whole
// program: the library cache resolves a symbol in the running program only
// when it is listed here, and the plan builder finds built-ins by SQL name
// in it. Each family lists its functions in exprs/builtins/<family>.tsv; the
// build turns the lists into this table. Which entry points make up each
// aggregate call is the table of exprs/builtins/aggregate.calls.

#ifndef ORVEX_EXPRS_BUILTIN_SYMBOLS_H
#define ORVEX_EXPRS_BUILTIN_SYMBOLS_H

#include <string>
#include <vector>

#include "runtime/types.h"

namespace orvex {

class LibCache;

struct BuiltinSymbol {
  // The mangled name in the program's dynamic symbol table.
  const char* symbol;
  // The SQL function or operator name, "-" when plans name it by symbol only.
  const char* sql_name;
  // SQL type names; "ANY" for a generic one, "-" for none.
  const char* return_type;
  // Comma-separated SQL type names, "-" for none; a last type ending in
  // "..." repeats.
  const char* arg_types;
  // The table the line came from (its file name without ".tsv").
  const char* family;
  // Its value may differ between calls or processes (random numbers, the
  // process id, a pause): never evaluated ahead of execution.
  bool nondeterministic;
};

// Every line of every table, tables in file-name order, lines in file order.
const std::vector<BuiltinSymbol>& BuiltinSymbolTable();

// One aggregate over one argument type and the functions that compute it.
struct BuiltinAggregate {
  const char* sql_name;
  // A type name of the census, "-" for a call without argument (count(*)),
  // "ANY" for any type. DECIMAL stands for every precision and scale.
  const char* arg_type;
  // For a DECIMAL argument, the caller gives the precision and scale.
  const char* result_type;
  const char* intermediate_type;
  // Symbols of BuiltinSymbolTable(); serialize and finalize are "-" when the
  // intermediate is the result as it stands.
  const char* init;
  const char* update;
  const char* merge;
  const char* serialize;
  const char* finalize;
};

// Every line of exprs/builtins/aggregate.calls, in file order.
const std::vector<BuiltinAggregate>& BuiltinAggregateTable();

// The census name of a column type: its TypeToString name, "BOOLEAN" for
// BOOLEAN, "DECIMAL" for every precision and scale.
inline std::string BuiltinTypeName(PrimitiveType type) {
  return type == TYPE_BOOLEAN ? std::string("BOOLEAN") : TypeToString(type);
}

// Whether a census type name stands for 'type': "ANY" for every type,
// "DECIMAL" for every precision and scale, "DECIMAL4", "DECIMAL8" and
// "DECIMAL16" for a DECIMAL of that byte size.
inline bool BuiltinTypeAccepts(const std::string& census, const ColumnType& type) {
  if (census == "ANY") return true;
  if (type.type == TYPE_DECIMAL && census.compare(0, 7, "DECIMAL") == 0 && census.size() > 7) {
    return census.substr(7) == std::to_string(type.GetByteSize());
  }
  return census == BuiltinTypeName(type.type);
}

// Makes every symbol of the table resolvable through 'cache'.
void RegisterBuiltinSymbols(LibCache* cache);

}  // namespace orvex

#endif
