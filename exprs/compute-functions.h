// Copyright (c) the Orvex developers.
//
// The generated operator, cast and CASE functions the planner names by
// symbol. Every member has the compute-function signature; the class holds
// only static members because the mangled names are the interface.
//
// Each family keeps its declarations in its own list so that the families
// can be written (or generated) apart: operators, casts and CASE forms.

#ifndef ORVEX_EXPRS_COMPUTE_FUNCTIONS_H
#define ORVEX_EXPRS_COMPUTE_FUNCTIONS_H

namespace orvex {

class Expr;
class TupleRow;

class ComputeFunctions {
 public:
#include "exprs/compute-functions-operators.inc"
#include "exprs/compute-functions-casts.inc"
#include "exprs/compute-functions-case.inc"
};

}  // namespace orvex

#endif
