// Copyright (c) the Orvex developers.
//
// Names of the catalog-operation and DDL kinds, as a statement's profile
// ("DDL Type") and audit record ("statement_type") show them.

#ifndef ORVEX_UTIL_DDL_TYPE_NAMES_H
#define ORVEX_UTIL_DDL_TYPE_NAMES_H

#include <string>

#include "generated/Frontend_types.h"
#include "generated/JniCatalog_types.h"

namespace orvex {

// Each is "" for a value without a name: planners may send any number.
std::string PrintTDdlType(const TDdlType::type& type);
std::string PrintTCatalogOpType(const TCatalogOpType::type& type);
std::string PrintTAlterTableType(const TAlterTableType::type& type);

}  // namespace orvex

#endif
