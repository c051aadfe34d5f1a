// Copyright (c) the Orvex developers.
//
// The base of the nodes with a BOOLEAN result under SQL's three-valued logic.

#ifndef ORVEX_EXPRS_PREDICATE_H
#define ORVEX_EXPRS_PREDICATE_H

#include "exprs/expr.h"

namespace orvex {

class Predicate : public Expr {
 protected:
  explicit Predicate(const TExprNode& node) : Expr(node, false) {}
};

}  // namespace orvex

#endif
