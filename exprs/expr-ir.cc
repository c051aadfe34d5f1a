// Copyright (c) the Orvex developers.
//
// Compiled into the code generator's IR module only (codegen/orvex-ir.cc):
// the bridge from generated code back into the interpreted path of one
// node, and the source of the module's Expr type.

#include "exprs/expr.h"

namespace orvex {

// What Expr::GetValue returns for 'expr' on 'row'.
void* IrExprGetValue(Expr* expr, TupleRow* row) { return expr->GetValue(row); }

}  // namespace orvex
