// Copyright (c) the Orvex developers.
//
// The generated operator and cast functions read their children by index
// and their values by the types their names fix, without looking: a plan
// that gives one of them fewer children, or children of other types, would
// make it read past its children or misread a value. Binding such a
// function therefore compares the call with the function's line in the
// built-in table first.

#ifndef ORVEX_EXPRS_BUILTIN_ARGUMENTS_H
#define ORVEX_EXPRS_BUILTIN_ARGUMENTS_H

#include <string>

#include "common/status.h"

namespace orvex {

class Expr;

// OK when 'symbol' is not a function of the checked families (the tables
// "operators", "casts" and "math"), or when 'call' has as many children as
// the table lists argument types (at least as many for a last type ending in
// "...", which repeats), each child's type (or NULL) is the listed one, and
// the call's type is the listed return type. Otherwise an
// INTERNAL_ERROR naming the function and what the plan gave it.
Status CheckBuiltinArguments(const std::string& symbol, const Expr& call);

}  // namespace orvex

#endif
