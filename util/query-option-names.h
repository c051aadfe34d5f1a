// Copyright (c) the Orvex developers.
//
// The names of the query options: one table from each TOrvexQueryOptions
// value to the TQueryOptions field it sets, lookup by name, and the names
// as options are listed. Parsing an option's text into its field is the
// query-options code's; it selects the field through this table.

#ifndef ORVEX_UTIL_QUERY_OPTION_NAMES_H
#define ORVEX_UTIL_QUERY_OPTION_NAMES_H

#include <cstdint>
#include <string>
#include <vector>

#include "common/status.h"
#include "generated/OrvexService_types.h"

namespace orvex {

// Entry v is the TQueryOptions field id that option v sets. The names'
// order is not the fields' order: MEM_LIMIT (4) sets field 12, and
// MAX_IO_BUFFERS (7) and NUM_SCANNER_THREADS (8) set fields 8 and 7.
constexpr int16_t kQueryOptionFieldIds[] = {
    1,  2,  3,  4,  12, 5,  6,  8,  7,  9,  10, 11,
    13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24};

constexpr int kNumQueryOptions = sizeof(kQueryOptionFieldIds) / sizeof(kQueryOptionFieldIds[0]);

// A new option needs its field here as well as its name in the enum.
static_assert(kNumQueryOptions == TOrvexQueryOptions::DISABLE_OUTERMOST_TOPN + 1,
              "one TQueryOptions field per TOrvexQueryOptions value");

// The field id that 'option' sets; -1 for a value outside the enum.
int16_t QueryOptionFieldId(TOrvexQueryOptions::type option);

// The option named 'name' in any mix of case: the first match in ascending
// value order. Fails with "Ignoring invalid configuration option: " and the
// name as given.
Status LookUpQueryOption(const std::string& name, TOrvexQueryOptions::type* option);

// The option's name as the enum's table holds it (upper case); "" for a
// value outside the enum.
std::string QueryOptionName(TOrvexQueryOptions::type option);

// Every option's name, in ascending value order: the order in which options
// are listed.
const std::vector<std::string>& QueryOptionNames();

}  // namespace orvex

#endif
