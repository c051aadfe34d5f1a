// Copyright (c) the Orvex developers.

#include "util/ddl-type-names.h"

#include "util/debug-util.h"

namespace orvex {

// Turns catalog and DDL enum values into text by handing EnumName the Thrift-generated name map of
// the matching enum, so new values need no edit here.
std::string PrintTDdlType(const TDdlType::type& type) {
  return EnumName(_TDdlType_VALUES_TO_NAMES, type);
}

std::string PrintTCatalogOpType(const TCatalogOpType::type& type) {
  return EnumName(_TCatalogOpType_VALUES_TO_NAMES, type);
}

std::string PrintTAlterTableType(const TAlterTableType::type& type) {
  return EnumName(_TAlterTableType_VALUES_TO_NAMES, type);
}

}  // namespace orvex
