// Copyright (c) the Orvex developers.
//
// An IR module of user functions that must not run: one calls a symbol no
// program defines (the module links but cannot be compiled), one has the
// name of the fixture's AddInts but returns a BIGINT.

#include "udf/udf.h"

using namespace orvex_udf;

extern "C" int orvex_fixture_symbol_nobody_defines(int value);

namespace test_udf {

IntVal CallsMissing(FunctionContext*, const IntVal& v) {
  if (v.is_null) return IntVal::null();
  return IntVal(orvex_fixture_symbol_nobody_defines(v.val));
}

BigIntVal AddInts(FunctionContext*, const IntVal& a, const IntVal& b) {
  if (a.is_null || b.is_null) return BigIntVal::null();
  return BigIntVal(static_cast<int64_t>(a.val) + b.val);
}

}  // namespace test_udf
