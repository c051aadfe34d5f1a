// Copyright (c) the Orvex developers.

#include "runtime/raw-value.h"

#include <cmath>
#include <cstring>

#include <glog/logging.h>

#include "runtime/decimal-value.h"
#include "runtime/mem-pool.h"
#include "runtime/string-value.h"
#include "runtime/timestamp-value.h"
#include "runtime/tuple.h"
#include "util/hash-util.h"

namespace orvex {

namespace {

template <typename T>
int CompareNumbers(T x, T y) {
  return x > y ? 1 : (x < y ? -1 : 0);
}

template <typename T>
int CompareFloats(T x, T y) {
  bool x_nan = std::isnan(x);
  bool y_nan = std::isnan(y);
  if (x_nan || y_nan) return x_nan && y_nan ? 0 : (x_nan ? -1 : 1);
  return CompareNumbers(x, y);
}

template <typename T>
void PrintFloat(T v, std::stringstream* stream) {
  if (std::isnan(v)) {
    *stream << "NaN";
  } else if (std::isinf(v)) {
    *stream << (v < 0 ? "-Infinity" : "Infinity");
  } else {
    *stream << v;
  }
}

template <typename T>
void PrintDecimal(const void* value, const ColumnType& type, std::stringstream* stream) {
  *stream << DecimalValue<T>(LoadSlot<T>(value)).ToString(type);
}

// The bytes the hashes read and, for floating-point values, -0.0 made 0.0
// so that the hash agrees with Eq.
struct HashInput {
  const void* data;
  int32_t len;
  union {
    float f;
    double d;
  } scratch;
};

HashInput GetHashInput(const void* value, const ColumnType& type) {
  HashInput in;
  in.data = value;
  switch (type.type) {
    case TYPE_TINYINT:
      in.len = 1;
      break;
    case TYPE_SMALLINT:
      in.len = 2;
      break;
    case TYPE_INT:
      in.len = 4;
      break;
    case TYPE_BIGINT:
      in.len = 8;
      break;
    case TYPE_FLOAT:
      in.scratch.f = LoadSlot<float>(value);
      if (in.scratch.f == 0) in.scratch.f = 0;  // -0.0 hashes as 0.0
      in.data = &in.scratch.f;
      in.len = 4;
      break;
    case TYPE_DOUBLE:
      in.scratch.d = LoadSlot<double>(value);
      if (in.scratch.d == 0) in.scratch.d = 0;
      in.data = &in.scratch.d;
      in.len = 8;
      break;
    case TYPE_TIMESTAMP:
      in.len = TimestampValue::Size();
      break;
    case TYPE_STRING: {
      StringValue s = LoadSlot<StringValue>(value);
      in.data = s.ptr;
      in.len = s.len;
      break;
    }
    case TYPE_DECIMAL:
      in.len = type.GetByteSize();
      break;
    case TYPE_CHAR:
      in.len = type.len;
      break;
    default:
      DCHECK(false);
      in.len = 0;
  }
  return in;
}

template <uint32_t (*HashFn)(const void*, int32_t, uint32_t)>
uint32_t HashValue(const void* value, const ColumnType& type, uint32_t seed) {
  if (value == nullptr) return RawValue::HashCombine32(0, seed);
  if (type.type == TYPE_BOOLEAN) return RawValue::HashCombine32(LoadSlot<uint8_t>(value), seed);
  HashInput in = GetHashInput(value, type);
  return HashFn(in.data, in.len, seed);
}

}  // namespace

void RawValue::PrintValue(const void* value, const ColumnType& type, int scale,
                          std::stringstream* stream) {
  if (value == nullptr) {
    *stream << "NULL";
    return;
  }
  std::streamsize old_precision = stream->precision();
  std::ios_base::fmtflags old_flags = stream->flags();
  if (scale >= 0) {
    stream->precision(scale);
    *stream << std::fixed;
  }
  switch (type.type) {
    case TYPE_BOOLEAN:
      *stream << (LoadSlot<uint8_t>(value) != 0 ? "true" : "false");
      break;
    case TYPE_TINYINT:
      *stream << static_cast<int>(LoadSlot<int8_t>(value));
      break;
    case TYPE_SMALLINT:
      *stream << LoadSlot<int16_t>(value);
      break;
    case TYPE_INT:
      *stream << LoadSlot<int32_t>(value);
      break;
    case TYPE_BIGINT:
      *stream << LoadSlot<int64_t>(value);
      break;
    case TYPE_FLOAT:
      PrintFloat(LoadSlot<float>(value), stream);
      break;
    case TYPE_DOUBLE:
      PrintFloat(LoadSlot<double>(value), stream);
      break;
    case TYPE_TIMESTAMP:
      *stream << LoadSlot<TimestampValue>(value);
      break;
    case TYPE_STRING:
      *stream << LoadSlot<StringValue>(value);
      break;
    case TYPE_CHAR:
      stream->write(static_cast<const char*>(value), type.len);
      break;
    case TYPE_DECIMAL:
      switch (type.GetByteSize()) {
        case 4:
          PrintDecimal<int32_t>(value, type, stream);
          break;
        case 8:
          PrintDecimal<int64_t>(value, type, stream);
          break;
        case 16:
          PrintDecimal<int128_t>(value, type, stream);
          break;
        default:
          DCHECK(false) << type.DebugString();
      }
      break;
    default:
      DCHECK(false);
  }
  stream->precision(old_precision);
  stream->flags(old_flags);
}

void RawValue::PrintValue(const void* value, const ColumnType& type, int scale,
                          std::string* str) {
  if (value == nullptr) {
    *str = "NULL";
    return;
  }
  switch (type.type) {
    case TYPE_STRING: {
      StringValue s = LoadSlot<StringValue>(value);
      str->assign(s.ptr, s.len);
      return;
    }
    case TYPE_CHAR:
      str->assign(static_cast<const char*>(value), type.len);
      return;
    case TYPE_BOOLEAN:
      *str = LoadSlot<uint8_t>(value) != 0 ? "true" : "false";
      return;
    default: {
      std::stringstream out;
      out.precision(ASCII_PRECISION);
      PrintValue(value, type, scale, &out);
      *str = out.str();
    }
  }
}

namespace {

// Hands the value's bytes to 'append': fixed-width types as stored, a string
// as its characters, after its length when 'length_prefix' is set.
template <typename AppendFn>
void AppendValueBytes(const void* value, const ColumnType& type, bool length_prefix,
                      const AppendFn& append) {
  const char* bytes = static_cast<const char*>(value);
  switch (type.type) {
    case TYPE_BOOLEAN:
    case TYPE_TINYINT:
    case TYPE_SMALLINT:
    case TYPE_INT:
    case TYPE_BIGINT:
    case TYPE_FLOAT:
    case TYPE_DOUBLE:
    case TYPE_DECIMAL:
      append(bytes, type.GetByteSize());
      break;
    case TYPE_TIMESTAMP:
      append(bytes, TimestampValue::Size());
      break;
    case TYPE_STRING: {
      StringValue s = LoadSlot<StringValue>(value);
      if (length_prefix) append(reinterpret_cast<const char*>(&s.len), sizeof(s.len));
      append(s.ptr, s.len);
      break;
    }
    case TYPE_CHAR:
      append(bytes, type.len);
      break;
    default:
      DCHECK(false) << "no byte form for type: " << type.DebugString();
  }
}

}  // namespace

void RawValue::PrintValueAsBytes(const void* value, const ColumnType& type,
                                 std::stringstream* stream) {
  if (value == nullptr) return;
  AppendValueBytes(value, type, false,
                   [stream](const char* p, int64_t n) { stream->write(p, n); });
}

void RawValue::AppendGroupingKey(const void* value, const ColumnType& type, std::string* key) {
  if (value == nullptr) {
    key->push_back('\0');
    return;
  }
  key->push_back('\1');
  AppendValueBytes(value, type, true, [key](const char* p, int64_t n) { key->append(p, n); });
}

int RawValue::Compare(const void* v1, const void* v2, const ColumnType& type) {
  DCHECK(v1 != nullptr);
  DCHECK(v2 != nullptr);
  switch (type.type) {
    case TYPE_NULL:
      return 0;
    case TYPE_BOOLEAN:
      return LoadSlot<uint8_t>(v1) - LoadSlot<uint8_t>(v2);
    case TYPE_TINYINT:
      return LoadSlot<int8_t>(v1) - LoadSlot<int8_t>(v2);
    case TYPE_SMALLINT:
      return LoadSlot<int16_t>(v1) - LoadSlot<int16_t>(v2);
    case TYPE_INT:
      return CompareNumbers(LoadSlot<int32_t>(v1), LoadSlot<int32_t>(v2));
    case TYPE_BIGINT:
      return CompareNumbers(LoadSlot<int64_t>(v1), LoadSlot<int64_t>(v2));
    case TYPE_FLOAT:
      return CompareFloats(LoadSlot<float>(v1), LoadSlot<float>(v2));
    case TYPE_DOUBLE:
      return CompareFloats(LoadSlot<double>(v1), LoadSlot<double>(v2));
    case TYPE_TIMESTAMP:
      return CompareNumbers(LoadSlot<TimestampValue>(v1), LoadSlot<TimestampValue>(v2));
    case TYPE_STRING:
      return LoadSlot<StringValue>(v1).Compare(LoadSlot<StringValue>(v2));
    case TYPE_CHAR:
      return StringCompare(static_cast<const char*>(v1), type.len,
                           static_cast<const char*>(v2), type.len, type.len);
    case TYPE_DECIMAL:
      switch (type.GetByteSize()) {
        case 4:
          return CompareNumbers(LoadSlot<int32_t>(v1), LoadSlot<int32_t>(v2));
        case 8:
          return CompareNumbers(LoadSlot<int64_t>(v1), LoadSlot<int64_t>(v2));
        case 16:
          return CompareNumbers(LoadSlot<int128_t>(v1), LoadSlot<int128_t>(v2));
        default:
          DCHECK(false) << type.DebugString();
          return 0;
      }
    default:
      DCHECK(false) << "invalid type: " << type.DebugString();
      return 0;
  }
}

bool RawValue::Eq(const void* v1, const void* v2, const ColumnType& type) {
  DCHECK(v1 != nullptr);
  DCHECK(v2 != nullptr);
  switch (type.type) {
    case TYPE_BOOLEAN:
    case TYPE_TINYINT:
      return LoadSlot<uint8_t>(v1) == LoadSlot<uint8_t>(v2);
    case TYPE_SMALLINT:
      return LoadSlot<int16_t>(v1) == LoadSlot<int16_t>(v2);
    case TYPE_INT:
      return LoadSlot<int32_t>(v1) == LoadSlot<int32_t>(v2);
    case TYPE_BIGINT:
      return LoadSlot<int64_t>(v1) == LoadSlot<int64_t>(v2);
    case TYPE_FLOAT:
      return LoadSlot<float>(v1) == LoadSlot<float>(v2);
    case TYPE_DOUBLE:
      return LoadSlot<double>(v1) == LoadSlot<double>(v2);
    case TYPE_TIMESTAMP:
      return LoadSlot<TimestampValue>(v1) == LoadSlot<TimestampValue>(v2);
    case TYPE_STRING:
      return LoadSlot<StringValue>(v1).Eq(LoadSlot<StringValue>(v2));
    case TYPE_CHAR:
      return StringCompare(static_cast<const char*>(v1), type.len,
                           static_cast<const char*>(v2), type.len, type.len) == 0;
    case TYPE_DECIMAL:
      switch (type.GetByteSize()) {
        case 4:
          return LoadSlot<int32_t>(v1) == LoadSlot<int32_t>(v2);
        case 8:
          return LoadSlot<int64_t>(v1) == LoadSlot<int64_t>(v2);
        case 16:
          return LoadSlot<int128_t>(v1) == LoadSlot<int128_t>(v2);
        default:
          DCHECK(false) << type.DebugString();
          return false;
      }
    default:
      DCHECK(false) << type.DebugString();
      return false;
  }
}

void RawValue::Write(const void* value, void* dst, const ColumnType& type, MemPool* pool) {
  DCHECK(value != nullptr);
  switch (type.type) {
    case TYPE_NULL:
      return;
    case TYPE_BOOLEAN:
    case TYPE_TINYINT:
    case TYPE_SMALLINT:
    case TYPE_INT:
    case TYPE_BIGINT:
    case TYPE_FLOAT:
    case TYPE_DOUBLE:
    case TYPE_DECIMAL:
      memcpy(dst, value, type.GetByteSize());
      return;
    case TYPE_TIMESTAMP:
      if (dst != value) memcpy(dst, value, TimestampValue::Size());
      return;
    case TYPE_CHAR:
      if (dst != value) memmove(dst, value, type.len);
      return;
    case TYPE_STRING: {
      StringValue src = LoadSlot<StringValue>(value);
      StringValue result = src;
      if (pool != nullptr) {
        result.ptr = reinterpret_cast<char*>(pool->Allocate(src.len));
        if (src.len > 0) memcpy(result.ptr, src.ptr, src.len);
      }
      memcpy(dst, &result, sizeof(result));
      return;
    }
    default:
      DCHECK(false) << "RawValue::Write(): bad type: " << type.DebugString();
  }
}

void RawValue::Write(const void* value, Tuple* tuple, const SlotDescriptor* slot_desc,
                     MemPool* pool) {
  if (value == nullptr) {
    tuple->SetNull(slot_desc->null_indicator_offset());
  } else {
    Write(value, tuple->GetSlot(slot_desc->tuple_offset()), slot_desc->type(), pool);
  }
}

uint32_t RawValue::GetHashValue(const void* value, const ColumnType& type, uint32_t seed) {
  return HashValue<HashUtil::Hash>(value, type, seed);
}

uint32_t RawValue::GetHashValueFnv(const void* value, const ColumnType& type, uint32_t seed) {
  return HashValue<HashUtil::FnvHash64to32>(value, type, seed);
}

}  // namespace orvex
