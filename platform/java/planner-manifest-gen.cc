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
//   fn <family> <symbol> <sql_name> <return_type> <arg_types>

#include <iostream>

#include "exprs/builtin-symbols.h"
#include "runtime/descriptors-test-util.h"
#include "runtime/types.h"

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
              << b.return_type << '\t' << b.arg_types << '\n';
  }
  return std::cout.good() ? 0 : 1;
}
