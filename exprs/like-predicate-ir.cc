// Copyright (c) the Orvex developers.
//
// Compiled into the code generator's IR module only (codegen/orvex-ir.cc):
// the byte loops of LIKE that generated code calls rather than spells out.
// The comparisons with a constant pattern's own bytes are generated in
// place (LikePredicate::Codegen).

#include "exprs/like-predicate.h"

namespace orvex {

bool IrLikeContains(const StringSearch* search, int len, const StringValue* v) {
  return LikePredicate::Contains(*search, len, *v);
}

bool IrLikePlainAscii(const StringValue* v) { return LikePredicate::IsPlainAscii(v->ptr, v->len); }

}  // namespace orvex
