// Copyright (c) the Orvex developers.
//
// The symbol names under which user functions are looked up in user
// libraries. A user names a function plainly ("udf::Concat"); the library
// holds it under the name a C++ compiler following the Itanium ABI gives a
// function written against the UDF interface (udf/udf.h). These functions
// build that name from the function's signature.

#ifndef ORVEX_UTIL_SYMBOLS_UTIL_H
#define ORVEX_UTIL_SYMBOLS_UTIL_H

#include <string>
#include <vector>

#include "runtime/types.h"

namespace orvex {

// Every mangled C++ name starts with this.
extern const std::string MANGLE_PREFIX;

class SymbolsUtil {
 public:
  // True when 'symbol' starts with MANGLE_PREFIX, valid or not.
  static bool IsMangled(const std::string& symbol);

  // The demangled form, or "" when 'name' cannot be demangled.
  static std::string Demangle(const std::string& name);

  // The symbol of
  //   fn_name(FunctionContext*, const T1&, ..., const Tn&)
  // where Ti is the value type of arg_types[i]. With 'has_var_args' the last
  // type Tn instead gives the two parameters (int, const Tn*). With a
  // 'ret_arg_type' R, a last parameter R* follows. A CHAR is passed as
  // uint8_t*. The return type is not part of a symbol.
  //
  // 'fn_name' may be qualified with "::". The result is "" when the name has
  // an empty component or a type has no value type (the lookup then fails
  // as for any missing symbol): signatures come from user DDL.
  static std::string MangleUserFunction(const std::string& fn_name,
                                        const std::vector<ColumnType>& arg_types,
                                        bool has_var_args = false,
                                        const ColumnType* ret_arg_type = nullptr);

  // The symbol of fn_name(FunctionContext*, FunctionContext::FunctionStateScope),
  // or "" when the name has an empty component.
  static std::string ManglePrepareOrCloseFunction(const std::string& fn_name);
};

}  // namespace orvex

#endif
