// Copyright (c) the Orvex developers.
//
// The record loop and the value readers of Avro blocks. Compiled into the
// program and into the code generator's IR module (codegen/orvex-ir.cc),
// where a clone of DecodeAvroData calls a generated MaterializeTuple and a
// generated conjunct evaluation, and the generated MaterializeTuple calls
// these same readers. Every reader checks the block's end (data_end_): the
// bytes come from a file.

#include "exec/hdfs-avro-scanner.h"

#include <cstring>

#include "exec/exec-node.h"
#include "runtime/mem-pool.h"
#include "runtime/string-value.h"
#include "runtime/tuple-row.h"
#include "runtime/tuple.h"

namespace orvex {

// Turns the bytes of a block into tuples. DecodeAvroData materializes one record after another and
// keeps those that pass the conjuncts; the readers below each take one value, check the bytes
// left, write the slot if asked to and move *data past the value. Integers, string lengths and
// decimal lengths go through ReadZLong, so a cut or overlong number is caught in one place. A
// failed record makes DecodeAvroData return -1 instead of a count.
int HdfsAvroScanner::DecodeAvroData(int max_tuples, MemPool* pool, uint8_t** data, Tuple* tuple,
                                    TupleRow* tuple_row) {
  int num_to_commit = 0;
  Expr* const* conjuncts = conjuncts_ == nullptr ? nullptr : conjuncts_->data();
  for (int i = 0; i < max_tuples; ++i) {
    // The tuple may still hold the values of a rejected record, so it is set back to the template
    // each time.
    InitTuple(template_tuple_, tuple);
    // The one call a generated decoder replaces.
    if (__builtin_expect(!MaterializeTuple(pool, data, tuple), 0)) return -1;
    tuple_row->SetTuple(0, tuple);
    // The other one.
    if (ExecNode::EvalConjuncts(conjuncts, num_conjuncts_, tuple_row)) {
      // Both pointers move only for a record that passes, so kept rows lie side by side: of 5
      // records with 3 passing, 3 is returned.
      ++num_to_commit;
      tuple_row = next_row(tuple_row);
      tuple = next_tuple(tuple);
    }
  }
  return num_to_commit;
}

bool HdfsAvroScanner::ReadZLong(uint8_t** data, int64_t* value) {
  uint8_t* p = *data;
  uint64_t u = 0;
  // Shifts 0, 7, ... 63 make ten rounds, enough for 64 bits at 7 bits a byte; a tenth byte that
  // still asks for more ends in the error below.
  for (int shift = 0; shift < 70; shift += 7) {
    if (__builtin_expect(p >= data_end_, 0)) return DecodeError("a variable-length integer");
    const uint8_t byte = *p++;
    u |= static_cast<uint64_t>(byte & 0x7f) << shift;
    // A clear top bit ends the number. Bytes 96 01 give 22 + 128 = 150, which un-zig-zags to 75; a
    // single 01 gives -1. *data moves only here, on success.
    if ((byte & 0x80) == 0) {
      *value = static_cast<int64_t>((u >> 1) ^ -(u & 1));
      *data = p;
      return true;
    }
  }
  return DecodeError("an integer longer than 10 bytes");
}

bool HdfsAvroScanner::ReadUnionType(int null_union_position, uint8_t** data,
                                    bool* is_not_null) {
  if (__builtin_expect(*data >= data_end_, 0)) return DecodeError("a union branch");
  const uint8_t byte = **data;
  // The branch index is a zig-zag long, so branch 0 is byte 0 and branch 1 is byte 2. With null at
  // position 0, byte 2 means that a value follows.
  if (__builtin_expect(byte != 0 && byte != 2, 0)) return DecodeError("a union branch byte");
  *data += 1;
  const int branch = byte >> 1;
  *is_not_null = branch != null_union_position;
  return true;
}

bool HdfsAvroScanner::ReadAvroBoolean(PrimitiveType type, uint8_t** data, bool write_slot,
                                      void* slot, MemPool* pool) {
  if (__builtin_expect(*data >= data_end_, 0)) return DecodeError("a boolean");
  if (write_slot) {
    // Any non-zero byte is true: a bool slot holds only 0 or 1.
    const bool value = **data != 0;
    memcpy(slot, &value, 1);
  }
  *data += 1;
  return true;
}

template <typename T>
void HdfsAvroScanner::WriteNumber(PrimitiveType type, T value, void* slot) {
  switch (type) {
    case TYPE_INT: {
      const int32_t v = static_cast<int32_t>(value);
      memcpy(slot, &v, 4);
      break;
    }
    case TYPE_BIGINT: {
      const int64_t v = static_cast<int64_t>(value);
      memcpy(slot, &v, 8);
      break;
    }
    case TYPE_FLOAT: {
      const float v = static_cast<float>(value);
      memcpy(slot, &v, 4);
      break;
    }
    default: {
      const double v = static_cast<double>(value);
      memcpy(slot, &v, 8);
      break;
    }
  }
}

// The template is defined in this source file, so callers in other files link against these
// instantiations.
template void HdfsAvroScanner::WriteNumber<int32_t>(PrimitiveType, int32_t, void*);
template void HdfsAvroScanner::WriteNumber<int64_t>(PrimitiveType, int64_t, void*);
template void HdfsAvroScanner::WriteNumber<double>(PrimitiveType, double, void*);

bool HdfsAvroScanner::ReadAvroInt32(PrimitiveType type, uint8_t** data, bool write_slot,
                                    void* slot, MemPool* pool) {
  int64_t v;
  if (!ReadZLong(data, &v)) return false;
  if (write_slot) WriteNumber(type, static_cast<int32_t>(v), slot);
  return true;
}

bool HdfsAvroScanner::ReadAvroInt64(PrimitiveType type, uint8_t** data, bool write_slot,
                                    void* slot, MemPool* pool) {
  int64_t value;
  if (!ReadZLong(data, &value)) return false;
  if (write_slot) WriteNumber(type, value, slot);
  return true;
}

bool HdfsAvroScanner::ReadAvroFloat(PrimitiveType type, uint8_t** data, bool write_slot,
                                    void* slot, MemPool* pool) {
  if (__builtin_expect(data_end_ - *data < 4, 0)) return DecodeError("a float");
  if (write_slot) {
    float f;
    memcpy(&f, *data, 4);
    if (type == TYPE_FLOAT) {
      memcpy(slot, &f, 4);
    } else {
      const double d = f;
      memcpy(slot, &d, 8);
    }
  }
  *data += 4;
  return true;
}

bool HdfsAvroScanner::ReadAvroDouble(PrimitiveType type, uint8_t** data, bool write_slot,
                                     void* slot, MemPool* pool) {
  if (__builtin_expect(data_end_ - *data < 8, 0)) return DecodeError("a double");
  // The bytes are copied unchanged, which needs a machine that is little-endian like Avro's
  // doubles.
  if (write_slot) memcpy(slot, *data, 8);
  *data += 8;
  return true;
}

bool HdfsAvroScanner::ReadAvroString(PrimitiveType type, uint8_t** data, bool write_slot,
                                     void* slot, MemPool* pool) {
  int64_t len;
  if (!ReadZLong(data, &len)) return false;
  // Compared with the bytes left, rather than by adding len to the pointer, so a huge length
  // cannot push the pointer past the end.
  if (__builtin_expect(len < 0 || len > data_end_ - *data, 0)) {
    return DecodeError("a string length");
  }
  if (write_slot) {
    StringValue value(reinterpret_cast<char*>(*data), static_cast<int>(len));
    // Without compaction the slot points into the block's bytes, which must then live as long as
    // the tuple; with it they are copied into the pool. An empty string needs no copy.
    if (scan_node_requires_compaction_ && len > 0) {
      value.ptr = reinterpret_cast<char*>(pool->Allocate(static_cast<int>(len)));
      memcpy(value.ptr, *data, len);
    }
    memcpy(slot, &value, sizeof(StringValue));
  }
  *data += len;
  return true;
}

bool HdfsAvroScanner::ReadAvroDecimal(int slot_byte_size, uint8_t** data, bool write_slot,
                                      void* slot, MemPool* pool) {
  int64_t len;
  if (!ReadZLong(data, &len)) return false;
  if (__builtin_expect(len < 0 || len > data_end_ - *data, 0)) {
    return DecodeError("a decimal length");
  }
  if (write_slot) {
    // A longer value would be written in front of the slot.
    if (__builtin_expect(len > slot_byte_size, 0)) return DecodeError("a decimal wider than its column");
    // Big-endian two's complement, sign-extended; no bytes is 0.
    __int128 value = 0;
    if (len > 0) {
      // The first byte is read as signed and carries the sign: ff 85 becomes -1 * 256 + 133 =
      // -123, and 01 00 becomes 256.
      value = static_cast<int8_t>((*data)[0]);
      for (int i = 1; i < len; ++i) value = value * 256 + (*data)[i];
    }
    if (slot_byte_size == 4) {
      const int32_t v = static_cast<int32_t>(value);
      memcpy(slot, &v, 4);
    } else if (slot_byte_size == 8) {
      const int64_t v = static_cast<int64_t>(value);
      memcpy(slot, &v, 8);
    } else {
      memcpy(slot, &value, 16);
    }
  }
  *data += len;
  return true;
}

}  // namespace orvex
