// Copyright (c) the Orvex developers.
//
// Compiled into the code generator's IR module only (codegen/orvex-ir.cc):
// the search of a long constant list of integers, sorted once at Prepare.

#include "exprs/in-predicate.h"

namespace orvex {

bool IrSortedSearch(const int64_t* values, int n, int64_t v) {
  return InPredicate::SortedContains(values, n, v);
}

}  // namespace orvex
