// Copyright (c) the Orvex developers.
//
// The one translation unit of the code generator's IR module. clang++-14
// compiles it to bitcode twice (with and without SSE4.2; see
// codegen/CMakeLists.txt) with the defines and include paths of the g++
// build, so every class it shares with the compiled program has the
// program's layout. Rules for everything included here: no mutable globals
// (each fragment gets its own copy of the module), and every external it
// calls must be exported by the programs that load the module.

// <iostream> (boost's multiprecision headers include it) defines a static
// std::ios_base::Init: a mutable global with a constructor in every module.
// Nothing here uses the standard stream objects, so the header is taken as
// included.
#include <istream>
#include <ostream>
#define _GLIBCXX_IOSTREAM 1

// Before everything else, so that every check of the module is a lean one.
#include "codegen/ir-checks.h"

#include "util/hash-util-ir.cc"
#include "runtime/string-value-ir.cc"
#include "runtime/string-parser-ir.cc"
#include "exprs/expr-ir.cc"
#include "exprs/like-predicate-ir.cc"
#include "exprs/in-predicate-ir.cc"
#include "exec/aggregation-node-ir.cc"
#include "exprs/aggregate-functions-ir.cc"
#include "exec/hash-join-node-ir.cc"
#include "exec/hdfs-scanner-ir.cc"
#include "exec/hdfs-avro-scanner-ir.cc"
#include "exec/text-converter-ir.cc"

#include "runtime/timestamp-value.h"
#include "udf/udf.h"

namespace orvex {

// Names the value classes that generated code looks up by name but that no
// function above happens to mention, so their types are in the module.
// Never called.
void IrTypeAnchors(StringValue* string_value, TimestampValue* timestamp_value, Tuple* tuple,
                   TupleRow* row, MemPool* pool, orvex_udf::FunctionContext* fn_ctx) {}

}  // namespace orvex
