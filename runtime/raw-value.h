// Copyright (c) the Orvex developers.
//
// Operations on a value given as an untyped pointer plus its ColumnType, the
// way expressions, hash tables, sorts, sinks and result sets see slots. A
// null pointer is SQL NULL.
//
// Values are read with memcpy, never through a typed pointer: the tuples of a
// received row batch lie back to back with their strings and are not aligned.

#ifndef ORVEX_RUNTIME_RAW_VALUE_H
#define ORVEX_RUNTIME_RAW_VALUE_H

#include <cstdint>
#include <limits>
#include <sstream>
#include <string>

#include "runtime/types.h"

namespace orvex {

class MemPool;
class SlotDescriptor;
class Tuple;

class RawValue {
 public:
  // The stream precision of the text form produced into a string.
  static constexpr int ASCII_PRECISION = 16;

  // The text form: "NULL" for null; numbers in decimal (a TINYINT as a
  // number); floating-point values at ASCII_PRECISION digits unless 'scale'
  // (>= 0) asks for that many fixed decimals; "Infinity", "-Infinity", "NaN";
  // strings and CHAR values unquoted, byte for byte.
  static void PrintValue(const void* value, const ColumnType& type, int scale,
                         std::string* str);

  // The text form of a value of any type but STRING and CHAR, as the string
  // form above writes it, into 'buffer' of at least MAX_FIXED_TEXT_LEN
  // bytes, without a stream; returns its length. -1 (nothing written) for
  // the forms it does not cover: FLOAT and DOUBLE with a 'scale' of 0 or
  // more, DECIMAL with a scale above 38, the types without a text form.
  static constexpr int MAX_FIXED_TEXT_LEN = 64;
  static int PrintFixedValue(const void* value, const ColumnType& type, int scale,
                             char* buffer);

  // The same appended to 'stream', whose precision and flags are left as
  // they were.
  static void PrintValue(const void* value, const ColumnType& type, int scale,
                         std::stringstream* stream);

  // The value's raw bytes: nothing for null, a string's characters, the 12
  // bytes of a timestamp. Several values written one after another do not
  // separate: ("a/b", "c") and ("a", "b/c") give the same bytes, and NULL
  // the same as "". Use AppendGroupingKey for keys that must not collide.
  static void PrintValueAsBytes(const void* value, const ColumnType& type,
                                std::stringstream* stream);

  // Appends an encoding of the value that is unambiguous within a sequence
  // of values of fixed types: a marker byte (0 for null, 1 otherwise), then
  // for a STRING its 4-byte length and characters, for other types their
  // fixed-width bytes. Two equal lists of values give equal keys and two
  // different ones different keys, which is what grouping rows by the
  // values of several columns needs.
  static void AppendGroupingKey(const void* value, const ColumnType& type, std::string* key);

  // Negative, 0 or positive (only the sign means anything). Neither value
  // may be null. NaN orders before every number and equals NaN; -0.0 equals
  // 0.0.
  static int Compare(const void* v1, const void* v2, const ColumnType& type);

  // SQL equality: a NaN equals nothing, itself included. Neither value may
  // be null.
  static bool Eq(const void* v1, const void* v2, const ColumnType& type);

  // Copies a non-null value to 'dst'. A STRING's characters are copied into
  // 'pool' when given; without a pool the copy shares them.
  static void Write(const void* value, void* dst, const ColumnType& type, MemPool* pool);

  // Into a slot of 'tuple': null sets the slot's null bit and writes
  // nothing. It never clears the bit, which must be clear already.
  static void Write(const void* value, Tuple* tuple, const SlotDescriptor* slot_desc,
                    MemPool* pool);

  // Hashes for hash tables within one process (the CPU-dependent default
  // hash) and for choosing a receiver by hash across machines (FNV, the same
  // everywhere). Values that Eq calls equal hash alike: -0.0 hashes as 0.0.
  static uint32_t GetHashValue(const void* value, const ColumnType& type, uint32_t seed);
  static uint32_t GetHashValueFnv(const void* value, const ColumnType& type, uint32_t seed);

  // The form in which a FLOAT or DOUBLE value is hashed as a key: -0.0 as
  // +0.0 and every NaN as one quiet NaN, so that values that are one key
  // hash alike wherever keys are hashed (hash tables, bitmap filters, hash
  // partitioning between daemons).
  static float CanonicalKey(float v) {
    if (v == 0) return 0.0f;
    if (v != v) return std::numeric_limits<float>::quiet_NaN();
    return v;
  }
  static double CanonicalKey(double v) {
    if (v == 0) return 0.0;
    if (v != v) return std::numeric_limits<double>::quiet_NaN();
    return v;
  }

  static uint32_t HashCombine32(uint32_t value, uint32_t seed) {
    return seed ^ (value + 0x9e3779b9u + (seed << 6) + (seed >> 2));
  }
};

}  // namespace orvex

#endif
