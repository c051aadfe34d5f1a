// Copyright (c) the Orvex developers.
//
// Writes the planner's manifest to standard output: the slot layout of every
// column type as the back end lays tuples out, and every built-in of the
// program's built-in table. The planner reads nothing else about the back
// end, so a plan can only name functions this build has and lay tuples out
// as this build reads them.
//
// Lines (TAB-separated, '#' starts a comment):
//   slot <TYPE> <size> <alignment>          for every fixed-width type
//   decimal <precision> <size> <alignment>  for precision 1 .. 38
//   fn <family> <symbol> <sql_name> <return_type> <arg_types> <node_type>
// where node_type is the expression node a call of the built-in is sent as;
//   nondeterministic <symbol>               for a built-in never folded ahead of execution
//   agg <name> <arg_type> <result> <intermediate> <init> <update> <merge> <serialize> <finalize>
// for the aggregates the planner plans, as exprs/builtins/aggregate.calls
// lists them ("-" for no argument or no function; DECIMAL stands for every
// precision and scale, the intermediate and the result being those the
// planner gives the call).

#include <iostream>
#include <set>
#include <string>

#include "exprs/builtin-symbols.h"
#include "runtime/descriptors-test-util.h"
#include "runtime/types.h"

namespace {

// Operators as binary predicates and arithmetic expressions, AND/OR/NOT as
// compound predicates, casts as casts, functions of the compute-function
// ABI (Expr*, TupleRow*) as compute-function calls, the others (the UDF
// ABI) as function calls: how the back end's expression factory takes them.
const char* NodeType(const orvex::BuiltinSymbol& b) {
  static const std::set<std::string> predicates = {"eq", "ne", "gt", "lt", "ge", "le"};
  static const std::set<std::string> arithmetic = {
      "add", "subtract", "multiply", "divide", "int_divide", "mod",
      "bitand", "bitxor", "bitor", "bitnot"};
  const std::string family = b.family;
  const std::string name = b.sql_name;
  if (family == "operators") {
    if (predicates.count(name) != 0) return "BINARY_PRED";
    if (arithmetic.count(name) != 0) return "ARITHMETIC_EXPR";
  }
  if (family == "exprs") return "COMPOUND_PRED";
  if (family == "casts") return "CAST_EXPR";
  static const std::string compute_fn_params = "PNS_4ExprEPNS_8TupleRowE";
  const std::string s = b.symbol;
  if (s.size() >= compute_fn_params.size() &&
      s.compare(s.size() - compute_fn_params.size(), std::string::npos, compute_fn_params) == 0) {
    return "COMPUTE_FUNCTION_CALL";
  }
  return "FUNCTION_CALL";
}

}  // namespace

int main() {
  using orvex::ColumnType;
  using orvex::DescriptorTblBuilder;
  std::cout << "# The planner's manifest, written by planner-manifest-gen.\n";
  const std::pair<const char*, orvex::PrimitiveType> types[] = {
      {"BOOLEAN", orvex::TYPE_BOOLEAN}, {"TINYINT", orvex::TYPE_TINYINT},
      {"SMALLINT", orvex::TYPE_SMALLINT}, {"INT", orvex::TYPE_INT},
      {"BIGINT", orvex::TYPE_BIGINT}, {"FLOAT", orvex::TYPE_FLOAT},
      {"DOUBLE", orvex::TYPE_DOUBLE}, {"TIMESTAMP", orvex::TYPE_TIMESTAMP},
      {"STRING", orvex::TYPE_STRING}};
  for (const auto& t : types) {
    ColumnType type(t.second);
    std::cout << "slot\t" << t.first << '\t' << type.GetSlotSize() << '\t'
              << DescriptorTblBuilder::SlotAlignment(type) << '\n';
  }
  for (int precision = 1; precision <= ColumnType::MAX_PRECISION; ++precision) {
    ColumnType type = ColumnType::CreateDecimalType(precision, 0);
    std::cout << "decimal\t" << precision << '\t' << type.GetSlotSize() << '\t'
              << DescriptorTblBuilder::SlotAlignment(type) << '\n';
  }
  for (const orvex::BuiltinSymbol& b : orvex::BuiltinSymbolTable()) {
    std::cout << "fn\t" << b.family << '\t' << b.symbol << '\t' << b.sql_name << '\t'
              << b.return_type << '\t' << b.arg_types << '\t' << NodeType(b) << '\n';
    if (b.nondeterministic) std::cout << "nondeterministic\t" << b.symbol << '\n';
  }
  for (const orvex::BuiltinAggregate& a : orvex::BuiltinAggregateTable()) {
    std::cout << "agg\t" << a.sql_name << '\t' << a.arg_type << '\t' << a.result_type << '\t'
              << a.intermediate_type << '\t' << a.init << '\t' << a.update << '\t' << a.merge
              << '\t' << a.serialize << '\t' << a.finalize << '\n';
  }
  return std::cout.good() ? 0 : 1;
}
