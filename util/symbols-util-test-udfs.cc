// Copyright (c) the Orvex developers.
//
// User functions of the shapes the loader looks up, built into test
// libraries by each compiler. Their symbols are compared with what the
// mangler computes from the signatures.

#include <cstdint>

#include "udf/udf.h"

using namespace orvex_udf;

IntVal AddUdf(FunctionContext*, const IntVal&, const IntVal&) { return IntVal(); }

namespace udf {
StringVal Concat(FunctionContext*, const StringVal&, int, const StringVal*) {
  return StringVal();
}
void ConcatPrepare(FunctionContext*, FunctionContext::FunctionStateScope) {}
void ConcatClose(FunctionContext*, FunctionContext::FunctionStateScope) {}
}  // namespace udf

void Update(FunctionContext*, const BigIntVal&, BigIntVal*) {}
IntVal Fn(FunctionContext*, int, const IntVal*) { return IntVal(); }
void Prepare(FunctionContext*, FunctionContext::FunctionStateScope) {}
BooleanVal NoArgs(FunctionContext*) { return BooleanVal(); }

// CHAR arguments arrive as byte pointers, whatever their length.
StringVal PadChars(FunctionContext*, uint8_t* const&, uint8_t* const&, const IntVal&) {
  return StringVal();
}
void CharVarArgs(FunctionContext*, uint8_t* const&, int, uint8_t* const*) {}
void CharUpdate(FunctionContext*, uint8_t* const&, uint8_t**) {}

// Every value type once, then again in reverse order.
DoubleVal AllTypes(FunctionContext*, const BooleanVal&, const TinyIntVal&, const SmallIntVal&,
                   const IntVal&, const BigIntVal&, const FloatVal&, const DoubleVal&,
                   const TimestampVal&, const StringVal&, const DecimalVal&,
                   const DecimalVal&, const StringVal&, const TimestampVal&, const DoubleVal&,
                   const FloatVal&, const BigIntVal&, const IntVal&, const SmallIntVal&,
                   const TinyIntVal&, const BooleanVal&) {
  return DoubleVal();
}

namespace outer {
namespace inner {
// A class as the innermost scope mangles as a namespace does.
struct Agg {
  static void Merge(FunctionContext*, const DecimalVal&, const TimestampVal&, DecimalVal*);
  static void Init(FunctionContext*, FunctionContext::FunctionStateScope);
};
void Agg::Merge(FunctionContext*, const DecimalVal&, const TimestampVal&, DecimalVal*) {}
void Agg::Init(FunctionContext*, FunctionContext::FunctionStateScope) {}
}  // namespace inner
}  // namespace outer

// Eleven enclosing scopes: the references to orvex_udf and FunctionContext
// need base-36 digits (SA_, SB_).
namespace a { namespace b { namespace c { namespace d { namespace e { namespace f {
namespace g { namespace h { namespace i { namespace j { namespace k {
void DeepPrepare(FunctionContext*, FunctionContext::FunctionStateScope) {}
void Deep(FunctionContext*, const StringVal&, const StringVal&, int, const StringVal*) {}
}}}}}}}}}}}
