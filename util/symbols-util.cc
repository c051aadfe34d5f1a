// Copyright (c) the Orvex developers.

#include "util/symbols-util.h"

#include <cxxabi.h>
#include <stdlib.h>

#include <map>

#include <glog/logging.h>

namespace orvex {

const std::string MANGLE_PREFIX = "_Z";

namespace {

const char UDF_NAMESPACE[] = "orvex_udf";
const char FUNCTION_CONTEXT[] = "FunctionContext";
const char FUNCTION_STATE_SCOPE[] = "FunctionStateScope";

// The value type that a column type is passed as, or null for a column type
// that has none. CHAR is handled by the caller.
const char* ValueTypeName(PrimitiveType type) {
  switch (type) {
    case TYPE_BOOLEAN: return "BooleanVal";
    case TYPE_TINYINT: return "TinyIntVal";
    case TYPE_SMALLINT: return "SmallIntVal";
    case TYPE_INT: return "IntVal";
    case TYPE_BIGINT: return "BigIntVal";
    case TYPE_FLOAT: return "FloatVal";
    case TYPE_DOUBLE: return "DoubleVal";
    case TYPE_TIMESTAMP: return "TimestampVal";
    case TYPE_STRING: return "StringVal";
    case TYPE_DECIMAL: return "DecimalVal";
    default: return nullptr;
  }
}

bool HasMangling(PrimitiveType type) {
  return type == TYPE_CHAR || ValueTypeName(type) != nullptr;
}

// <source-name>: the length in decimal, then the text.
void AppendSourceName(const std::string& name, std::string* out) {
  out->append(std::to_string(name.size()));
  out->append(name);
}

// The reference to substitution candidate 'seq_id': S_ for the first, then
// S0_, S1_, ... in base 36 with upper-case letters.
void AppendSubstitution(int seq_id, std::string* out) {
  CHECK_GE(seq_id, 0);
  out->append("S");
  if (seq_id > 0) {
    int n = seq_id - 1;
    std::string digits;
    do {
      int digit = n % 36;
      digits.insert(digits.begin(), digit < 10 ? '0' + digit : 'A' + digit - 10);
      n /= 36;
    } while (n > 0);
    out->append(digits);
  }
  out->append("_");
}

// The value type of 'type' (or the pointer a CHAR is passed as). Creates
// one candidate; 'udf_seq_id' is the candidate of the orvex_udf namespace.
void AppendType(PrimitiveType type, int udf_seq_id, std::string* out) {
  if (type == TYPE_CHAR) {
    out->append("Ph");
    return;
  }
  const char* name = ValueTypeName(type);
  DCHECK(name != nullptr);
  out->append("N");
  AppendSubstitution(udf_seq_id, out);
  AppendSourceName(name, out);
  out->append("E");
}

// Splits 'fn_name' at "::". False when a component is empty.
bool SplitName(const std::string& fn_name, std::vector<std::string>* components) {
  size_t start = 0;
  while (true) {
    size_t end = fn_name.find("::", start);
    std::string component =
        fn_name.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (component.empty()) return false;
    components->push_back(component);
    if (end == std::string::npos) return true;
    start = end + 2;
  }
}

// "_Z", the function's (possibly nested) name and the FunctionContext* that
// every such function takes first. Stores the candidate index of orvex_udf
// in 'udf_seq_id' and of the last candidate in 'last_seq_id'. False for a
// name with an empty component.
bool AppendNameAndContext(const std::string& fn_name, std::string* out, int* udf_seq_id,
                          int* last_seq_id) {
  std::vector<std::string> components;
  if (!SplitName(fn_name, &components)) return false;
  out->append(MANGLE_PREFIX);
  if (components.size() == 1) {
    AppendSourceName(components[0], out);
  } else {
    out->append("N");
    for (const std::string& component : components) AppendSourceName(component, out);
    out->append("E");
  }
  // Each enclosing namespace or class is a candidate; the function is not.
  *udf_seq_id = components.size() - 1;
  out->append("PN");
  AppendSourceName(UDF_NAMESPACE, out);
  AppendSourceName(FUNCTION_CONTEXT, out);
  out->append("E");
  // orvex_udf, orvex_udf::FunctionContext, the pointer to it.
  *last_seq_id = *udf_seq_id + 2;
  return true;
}

}  // namespace

bool SymbolsUtil::IsMangled(const std::string& symbol) {
  return symbol.compare(0, MANGLE_PREFIX.size(), MANGLE_PREFIX) == 0;
}

std::string SymbolsUtil::Demangle(const std::string& name) {
  int status = 0;
  char* demangled = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
  if (status != 0 || demangled == nullptr) {
    free(demangled);
    return "";
  }
  std::string result = demangled;
  free(demangled);
  return result;
}

std::string SymbolsUtil::MangleUserFunction(const std::string& fn_name,
                                            const std::vector<ColumnType>& arg_types,
                                            bool has_var_args, const ColumnType* ret_arg_type) {
  for (const ColumnType& type : arg_types) {
    if (!HasMangling(type.type)) {
      VLOG(1) << "No symbol for " << fn_name << ": argument type " << type.DebugString();
      return "";
    }
  }
  if (ret_arg_type != nullptr && !HasMangling(ret_arg_type->type)) {
    VLOG(1) << "No symbol for " << fn_name << ": return type " << ret_arg_type->DebugString();
    return "";
  }

  std::string symbol;
  int udf_seq_id;
  int last_seq_id;
  if (!AppendNameAndContext(fn_name, &symbol, &udf_seq_id, &last_seq_id)) return "";

  // Column type to the candidate of the parameter type it was last written
  // as: R K T for a fixed argument, P K T for the variable ones. Either way
  // T is two candidates back and K T one.
  std::map<PrimitiveType, int> seen;
  for (size_t i = 0; i < arg_types.size(); ++i) {
    const PrimitiveType type = arg_types[i].type;
    auto it = seen.find(type);
    if (has_var_args && i == arg_types.size() - 1) {
      symbol.append("iP");
      ++last_seq_id;
      if (it != seen.end()) {
        AppendSubstitution(it->second - 1, &symbol);
        continue;
      }
      symbol.append("K");
      last_seq_id += 2;
      AppendType(type, udf_seq_id, &symbol);
      seen[type] = last_seq_id;
    } else {
      if (it != seen.end()) {
        AppendSubstitution(it->second, &symbol);
        continue;
      }
      symbol.append("RK");
      last_seq_id += 3;
      AppendType(type, udf_seq_id, &symbol);
      seen[type] = last_seq_id;
    }
  }

  if (ret_arg_type != nullptr) {
    symbol.append("P");
    auto it = seen.find(ret_arg_type->type);
    if (it != seen.end()) {
      AppendSubstitution(it->second - 2, &symbol);
    } else {
      AppendType(ret_arg_type->type, udf_seq_id, &symbol);
    }
  }
  return symbol;
}

std::string SymbolsUtil::ManglePrepareOrCloseFunction(const std::string& fn_name) {
  std::string symbol;
  int udf_seq_id;
  int last_seq_id;
  if (!AppendNameAndContext(fn_name, &symbol, &udf_seq_id, &last_seq_id)) return "";
  symbol.append("N");
  AppendSubstitution(udf_seq_id + 1, &symbol);
  AppendSourceName(FUNCTION_STATE_SCOPE, &symbol);
  symbol.append("E");
  return symbol;
}

}  // namespace orvex
