// Copyright (c) the Orvex developers.
//
// PLACEHOLDERS. Compiled into the code generator's IR module only
// (codegen/orvex-ir.cc). Every IR module defines the whole table of
// precompiled functions (codegen/ir-functions.h), but the scanners' readers
// and writers are not built yet. These stand in for them so that the module
// loads; each traps, and nothing calls them (the
// code generator's tests check that the module holds no call of one). Each
// goes away when its owner's real function is compiled into the module.
// Their argument lists are only what the names need; the real ones are the
// owners' to define.

#include "runtime/mem-pool.h"
#include "runtime/tuple-row.h"
#include "udf/udf.h"

namespace orvex {

class HdfsAvroScanner;
class RowBatch;

#define ORVEX_IR_PLACEHOLDER __builtin_trap()

int DecodeAvroData(HdfsAvroScanner* scanner, int max_tuples, MemPool* pool, uint8_t** data,
                   Tuple* tuple, TupleRow* tuple_row) {
  ORVEX_IR_PLACEHOLDER;
}
bool ReadUnionType(HdfsAvroScanner* scanner, int null_position, uint8_t** data, bool* is_null) {
  ORVEX_IR_PLACEHOLDER;
}
void ReadAvroBoolean(PrimitiveType type, uint8_t** data, bool write_slot, void* slot,
                     MemPool* pool) {
  ORVEX_IR_PLACEHOLDER;
}
void ReadAvroInt32(PrimitiveType type, uint8_t** data, bool write_slot, void* slot,
                   MemPool* pool) {
  ORVEX_IR_PLACEHOLDER;
}
void ReadAvroInt64(PrimitiveType type, uint8_t** data, bool write_slot, void* slot,
                   MemPool* pool) {
  ORVEX_IR_PLACEHOLDER;
}
void ReadAvroFloat(PrimitiveType type, uint8_t** data, bool write_slot, void* slot,
                   MemPool* pool) {
  ORVEX_IR_PLACEHOLDER;
}
void ReadAvroDouble(PrimitiveType type, uint8_t** data, bool write_slot, void* slot,
                    MemPool* pool) {
  ORVEX_IR_PLACEHOLDER;
}
void ReadAvroString(PrimitiveType type, uint8_t** data, bool write_slot, void* slot,
                    MemPool* pool) {
  ORVEX_IR_PLACEHOLDER;
}

#undef ORVEX_IR_PLACEHOLDER

}  // namespace orvex
