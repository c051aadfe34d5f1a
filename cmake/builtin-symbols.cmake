# Writes the C++ source of the built-in symbol table from every
# exprs/builtins/*.tsv (run with cmake -P at build time):
#   cmake -DTABLES_DIR=<dir> -DOUTPUT=<file.cc> -P builtin-symbols.cmake
# A table line is "mangled_symbol<TAB>sql_name<TAB>return_type<TAB>arg_types",
# optionally followed by "<TAB>nondeterministic";
# blank lines and lines starting with '#' are skipped. A malformed line fails
# the build with its file and line number.
# The aggregate calls come from <dir>/aggregate.calls, a line being
# "sql_name<TAB>arg_type<TAB>result_type<TAB>intermediate_type<TAB>init<TAB>
# update<TAB>merge<TAB>serialize<TAB>finalize"; every symbol must be a line of
# a table.

cmake_minimum_required(VERSION 3.18)

# DECIMAL4, DECIMAL8 and DECIMAL16 are a DECIMAL of that byte size, for the
# instances that read one width only.
set(types BOOLEAN TINYINT SMALLINT INT BIGINT FLOAT DOUBLE STRING TIMESTAMP DECIMAL
    DECIMAL4 DECIMAL8 DECIMAL16 CHAR ANY)

function(check_type file lineno type)
  if(NOT type IN_LIST types)
    message(FATAL_ERROR "${file}:${lineno}: unknown type '${type}'")
  endif()
endfunction()

# The lines of a table that hold entries (not blank, not '#' comments), and
# their line numbers.
function(read_table file lines_var numbers_var)
  file(READ ${file} text)
  # One list element per line; a ';' in a table would split a line, and no
  # column may hold one.
  if(text MATCHES ";")
    message(FATAL_ERROR "${file}: ';' is not allowed in a built-in table")
  endif()
  string(REPLACE "\n" ";" all "${text}")
  set(lines "")
  set(numbers "")
  set(lineno 0)
  foreach(line IN LISTS all)
    math(EXPR lineno "${lineno} + 1")
    string(REGEX REPLACE "\r$" "" line "${line}")
    if(line STREQUAL "" OR line MATCHES "^#")
      continue()
    endif()
    list(APPEND lines "${line}")
    list(APPEND numbers ${lineno})
  endforeach()
  set(${lines_var} "${lines}" PARENT_SCOPE)
  set(${numbers_var} "${numbers}" PARENT_SCOPE)
endfunction()

file(GLOB tables "${TABLES_DIR}/*.tsv")
list(SORT tables)
set(rows "")
set(symbols "")
foreach(table ${tables})
  get_filename_component(family ${table} NAME_WE)
  read_table(${table} lines numbers)
  foreach(line lineno IN ZIP_LISTS lines numbers)
    string(REPLACE "\t" ";" cols "${line}")
    list(LENGTH cols n)
    set(nondeterministic false)
    if(n EQUAL 5)
      list(GET cols 4 mark)
      if(NOT mark STREQUAL "nondeterministic")
        message(FATAL_ERROR "${table}:${lineno}: the fifth column may only say 'nondeterministic'")
      endif()
      set(nondeterministic true)
    elseif(NOT n EQUAL 4)
      message(FATAL_ERROR "${table}:${lineno}: expected 4 tab-separated columns, found ${n}")
    endif()
    list(GET cols 0 symbol)
    list(GET cols 1 sql_name)
    list(GET cols 2 ret)
    list(GET cols 3 args)
    foreach(v symbol sql_name ret args)
      if(${v} STREQUAL "" OR ${v} MATCHES "[ \"\\\\]")
        message(FATAL_ERROR "${table}:${lineno}: empty column or one with a blank, quote or backslash")
      endif()
    endforeach()
    if(NOT ret STREQUAL "-")
      check_type(${table} ${lineno} ${ret})
    endif()
    if(NOT args STREQUAL "-")
      string(REPLACE "," ";" arg_list "${args}")
      list(LENGTH arg_list num_args)
      math(EXPR last "${num_args} - 1")
      set(i 0)
      foreach(arg IN LISTS arg_list)
        if(i EQUAL last AND arg MATCHES "^(.+)\\.\\.\\.$")
          set(arg ${CMAKE_MATCH_1})
        endif()
        check_type(${table} ${lineno} ${arg})
        math(EXPR i "${i} + 1")
      endforeach()
    endif()
    list(APPEND symbols ${symbol})
    string(APPEND rows "    {\"${symbol}\", \"${sql_name}\", \"${ret}\", \"${args}\", \"${family}\", ${nondeterministic}},\n")
  endforeach()
endforeach()

set(calls_file "${TABLES_DIR}/aggregate.calls")
read_table(${calls_file} lines numbers)
set(calls "")
foreach(line lineno IN ZIP_LISTS lines numbers)
  string(REPLACE "\t" ";" cols "${line}")
  list(LENGTH cols n)
  if(NOT n EQUAL 9)
    message(FATAL_ERROR "${calls_file}:${lineno}: expected 9 tab-separated columns, found ${n}")
  endif()
  set(i 0)
  set(row "")
  foreach(col IN LISTS cols)
    if(col STREQUAL "" OR col MATCHES "[ \"\\\\]")
      message(FATAL_ERROR "${calls_file}:${lineno}: empty column or one with a blank, quote or backslash")
    endif()
    if(i EQUAL 0)
      if(NOT col MATCHES "^[a-z_]+$")
        message(FATAL_ERROR "${calls_file}:${lineno}: '${col}' is no SQL name")
      endif()
    elseif(i LESS 4)
      if(NOT (i EQUAL 1 AND col STREQUAL "-"))
        check_type(${calls_file} ${lineno} ${col})
      endif()
    elseif(NOT col STREQUAL "-" OR i LESS 7)
      if(NOT col IN_LIST symbols)
        message(FATAL_ERROR "${calls_file}:${lineno}: '${col}' is in no built-in table")
      endif()
    endif()
    string(APPEND row "\"${col}\", ")
    math(EXPR i "${i} + 1")
  endforeach()
  string(REGEX REPLACE ", $" "" row "${row}")
  string(APPEND calls "    {${row}},\n")
endforeach()

set(source "// Generated from exprs/builtins/*.tsv and aggregate.calls by cmake/builtin-symbols.cmake.

#include \"exprs/builtin-symbols.h\"

#include \"runtime/lib-cache.h\"

namespace orvex {

const std::vector<BuiltinSymbol>& BuiltinSymbolTable() {
  static const std::vector<BuiltinSymbol> table = {
${rows}  };
  return table;
}

const std::vector<BuiltinAggregate>& BuiltinAggregateTable() {
  static const std::vector<BuiltinAggregate> table = {
${calls}  };
  return table;
}

void RegisterBuiltinSymbols(LibCache* cache) {
  for (const BuiltinSymbol& entry : BuiltinSymbolTable()) cache->RegisterBuiltinSymbol(entry.symbol);
}

}  // namespace orvex
")
# Rewrite only on change so that an unchanged table recompiles nothing.
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} old)
  if(old STREQUAL source)
    return()
  endif()
endif()
file(WRITE ${OUTPUT} "${source}")
