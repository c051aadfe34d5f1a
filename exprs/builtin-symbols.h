// Copyright (c) the Orvex developers.
//
// The built-in functions a plan may name by symbol, one table for the whole
// program: the library cache resolves a symbol in the running program only
// when it is listed here, and the plan builder finds built-ins by SQL name
// in it. Each family lists its functions in exprs/builtins/<family>.tsv; the
// build turns the lists into this table.

#ifndef ORVEX_EXPRS_BUILTIN_SYMBOLS_H
#define ORVEX_EXPRS_BUILTIN_SYMBOLS_H

#include <vector>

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

// Makes every symbol of the table resolvable through 'cache'.
void RegisterBuiltinSymbols(LibCache* cache);

}  // namespace orvex

#endif
