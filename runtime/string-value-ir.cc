// Copyright (c) the Orvex developers.
//
// Compiled into the code generator's IR module only (codegen/orvex-ir.cc).
// String comparisons by pointer, as generated predicates and hash tables
// call them.

#include "runtime/string-value.h"

namespace orvex {

bool StringValueEQ(const StringValue* a, const StringValue* b) { return a->Eq(*b); }
bool StringValueNE(const StringValue* a, const StringValue* b) { return a->Ne(*b); }
bool StringValueGE(const StringValue* a, const StringValue* b) { return a->Ge(*b); }
bool StringValueGT(const StringValue* a, const StringValue* b) { return a->Gt(*b); }
bool StringValueLT(const StringValue* a, const StringValue* b) { return a->Lt(*b); }
bool StringValueLE(const StringValue* a, const StringValue* b) { return a->Le(*b); }

}  // namespace orvex
