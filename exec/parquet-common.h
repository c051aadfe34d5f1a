// Copyright (c) the Orvex developers.
//
// The PLAIN form of Parquet values, shared by the scanner's column readers,
// the dictionary decoder and encoder and the writer's column writers:
//
//   TINYINT, SMALLINT, INT  INT32, 4 bytes little-endian (sign-extended)
//   BIGINT                  INT64, 8 bytes little-endian
//   FLOAT, DOUBLE           IEEE 754, 4 and 8 bytes little-endian
//   TIMESTAMP               INT96: nanoseconds of the day (8 bytes), then
//                           the Julian day number (4 bytes), the in-memory
//                           TimestampValue byte for byte
//   STRING                  BYTE_ARRAY: 4-byte little-endian length, bytes
//   DECIMAL(p, s)           FIXED_LEN_BYTE_ARRAY of DecimalSize(p) bytes,
//                           big-endian two's complement
//
// Booleans are one bit each through the bit streams (util/bit-stream-utils).
//
// Encode and the three-argument Decode are told nothing about where the
// buffer ends: writers size their buffers first. Readers of file bytes use
// the bounded Decode, which is given the end and refuses a value that runs
// past it (or a string of negative length).

#ifndef ORVEX_EXEC_PARQUET_COMMON_H
#define ORVEX_EXEC_PARQUET_COMMON_H

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include <glog/logging.h>

#include "runtime/decimal-value.h"
#include "runtime/string-value.h"
#include "runtime/timestamp-value.h"
#include "runtime/types.h"
#include "util/decimal-util.h"
#include "util/strided-prefetch.h"

namespace orvex {

class ParquetPlainEncoder {
 public:
  // Bytes of one value of the column type: 4, 8 or 12; -1 for STRING (it
  // depends on the value); DecimalSize for DECIMAL. Other types are a
  // caller error.
  static int ByteSize(const ColumnType& t);

  // The fixed length of a DECIMAL column's values: the fewest bytes whose
  // two's-complement range holds every value of its precision.
  static int DecimalSize(const ColumnType& t);

  // Bytes the value's PLAIN form takes. Decimals have no size of their own
  // (their column type gives it).
  template <typename T>
  static int ByteSize(const T& v) {
    return sizeof(T);
  }

  // Writes the PLAIN form at 'buffer'; returns the bytes written.
  // 'fixed_len_size' is the byte length of decimals, ignored otherwise.
  template <typename T>
  static int Encode(uint8_t* buffer, int fixed_len_size, const T& v) {
    memcpy(buffer, &v, sizeof(T));
    return sizeof(T);
  }

  // Reads one value at 'buffer'; returns the bytes it took. The caller
  // guarantees they are there.
  template <typename T>
  static int Decode(const uint8_t* buffer, int fixed_len_size, T* v) {
    memcpy(static_cast<void*>(v), buffer, sizeof(T));
    return sizeof(T);
  }

  // The same for bytes of a file, which end at 'buffer_end': -1, with '*v'
  // unchanged, when the value does not lie wholly before the end (or a
  // string's length is negative, or a decimal's length is invalid).
  template <typename T>
  static int Decode(const uint8_t* buffer, const uint8_t* buffer_end, int fixed_len_size, T* v) {
    if (__builtin_expect(buffer_end - buffer < static_cast<int64_t>(sizeof(T)), 0)) return -1;
    return Decode(buffer, fixed_len_size, v);
  }

  // Up to 'num_values' values from '*buffer' (bytes of a file ending at
  // 'buffer_end') into 'values[0..]', '*buffer' moved past them: how many,
  // fewer when the next value would be refused by the bounded Decode (its
  // slot and the rest stay unchanged). Column readers decode a page's
  // values a block at a time this way; numbers whose PLAIN form is their
  // memory form are one copy.
  template <typename T>
  static int DecodeBatch(const uint8_t** buffer, const uint8_t* buffer_end, int fixed_len_size,
                         int num_values, T* values) {
    return DecodeBatch<T>(buffer, buffer_end, fixed_len_size, num_values,
                          reinterpret_cast<uint8_t*>(values), sizeof(T));
  }

  // The same with value i stored at 'out' + i * 'stride': straight into
  // one slot of consecutive tuples, without a copy through a buffer.
  template <typename T>
  static int DecodeBatch(const uint8_t** buffer, const uint8_t* buffer_end, int fixed_len_size,
                         int num_values, uint8_t* out, int64_t stride);
};

// 8- and 16-bit integers travel as INT32.
template <>
inline int ParquetPlainEncoder::ByteSize(const int8_t& v) { return 4; }
template <>
inline int ParquetPlainEncoder::ByteSize(const int16_t& v) { return 4; }
template <>
inline int ParquetPlainEncoder::ByteSize(const TimestampValue& v) { return 12; }
template <>
inline int ParquetPlainEncoder::ByteSize(const StringValue& v) {
  return static_cast<int>(sizeof(int32_t)) + v.len;
}
template <>
inline int ParquetPlainEncoder::ByteSize(const Decimal4Value& v) {
  CHECK(false);
  return -1;
}
template <>
inline int ParquetPlainEncoder::ByteSize(const Decimal8Value& v) {
  CHECK(false);
  return -1;
}
template <>
inline int ParquetPlainEncoder::ByteSize(const Decimal16Value& v) {
  CHECK(false);
  return -1;
}

template <>
inline int ParquetPlainEncoder::Encode(uint8_t* buffer, int fixed_len_size, const int8_t& v) {
  const int32_t extended = v;
  memcpy(buffer, &extended, sizeof(extended));
  return 4;
}
template <>
inline int ParquetPlainEncoder::Encode(uint8_t* buffer, int fixed_len_size, const int16_t& v) {
  const int32_t extended = v;
  memcpy(buffer, &extended, sizeof(extended));
  return 4;
}
template <>
inline int ParquetPlainEncoder::Encode(uint8_t* buffer, int fixed_len_size,
                                       const TimestampValue& v) {
  memcpy(buffer, static_cast<const void*>(&v), 12);
  return 12;
}
template <>
inline int ParquetPlainEncoder::Encode(uint8_t* buffer, int fixed_len_size,
                                       const StringValue& v) {
  memcpy(buffer, &v.len, sizeof(int32_t));
  if (v.len > 0) memcpy(buffer + sizeof(int32_t), v.ptr, v.len);
  return static_cast<int>(sizeof(int32_t)) + v.len;
}
template <>
inline int ParquetPlainEncoder::Encode(uint8_t* buffer, int fixed_len_size,
                                       const Decimal4Value& v) {
  DecimalUtil::EncodeToFixedLenByteArray(buffer, fixed_len_size, v);
  return fixed_len_size;
}
template <>
inline int ParquetPlainEncoder::Encode(uint8_t* buffer, int fixed_len_size,
                                       const Decimal8Value& v) {
  DecimalUtil::EncodeToFixedLenByteArray(buffer, fixed_len_size, v);
  return fixed_len_size;
}
template <>
inline int ParquetPlainEncoder::Encode(uint8_t* buffer, int fixed_len_size,
                                       const Decimal16Value& v) {
  DecimalUtil::EncodeToFixedLenByteArray(buffer, fixed_len_size, v);
  return fixed_len_size;
}

// Stored INT32 values outside the column's range wrap: only the low bytes
// count.
template <>
inline int ParquetPlainEncoder::Decode(const uint8_t* buffer, int fixed_len_size, int8_t* v) {
  memcpy(v, buffer, sizeof(int8_t));
  return 4;
}
template <>
inline int ParquetPlainEncoder::Decode(const uint8_t* buffer, int fixed_len_size, int16_t* v) {
  memcpy(v, buffer, sizeof(int16_t));
  return 4;
}
template <>
inline int ParquetPlainEncoder::Decode(const uint8_t* buffer, int fixed_len_size,
                                       TimestampValue* v) {
  memcpy(static_cast<void*>(v), buffer, 12);
  return 12;
}
// The value points into the buffer; nothing is copied.
template <>
inline int ParquetPlainEncoder::Decode(const uint8_t* buffer, int fixed_len_size,
                                       StringValue* v) {
  memcpy(&v->len, buffer, sizeof(int32_t));
  v->ptr = reinterpret_cast<char*>(const_cast<uint8_t*>(buffer)) + sizeof(int32_t);
  return static_cast<int>(sizeof(int32_t)) + v->len;
}

namespace parquet_internal {

template <typename V>
inline int DecodeDecimal(const uint8_t* buffer, int fixed_len_size, V* v) {
  Status status = DecimalUtil::DecodeFromFixedLenByteArray(buffer, fixed_len_size, v);
  CHECK(status.ok()) << status.GetErrorMsg();
  return fixed_len_size;
}

template <typename V>
inline int DecodeDecimal(const uint8_t* buffer, const uint8_t* buffer_end, int fixed_len_size,
                         V* v) {
  if (fixed_len_size <= 0 || fixed_len_size > static_cast<int>(sizeof(v->value()))) return -1;
  if (buffer_end - buffer < fixed_len_size) return -1;
  return DecodeDecimal(buffer, fixed_len_size, v);
}

}  // namespace parquet_internal

template <>
inline int ParquetPlainEncoder::Decode(const uint8_t* buffer, int fixed_len_size,
                                       Decimal4Value* v) {
  return parquet_internal::DecodeDecimal(buffer, fixed_len_size, v);
}
template <>
inline int ParquetPlainEncoder::Decode(const uint8_t* buffer, int fixed_len_size,
                                       Decimal8Value* v) {
  return parquet_internal::DecodeDecimal(buffer, fixed_len_size, v);
}
template <>
inline int ParquetPlainEncoder::Decode(const uint8_t* buffer, int fixed_len_size,
                                       Decimal16Value* v) {
  return parquet_internal::DecodeDecimal(buffer, fixed_len_size, v);
}

// The bounded forms whose size is not sizeof(T).
template <>
inline int ParquetPlainEncoder::Decode(const uint8_t* buffer, const uint8_t* buffer_end,
                                       int fixed_len_size, int8_t* v) {
  if (buffer_end - buffer < 4) return -1;
  return Decode(buffer, fixed_len_size, v);
}
template <>
inline int ParquetPlainEncoder::Decode(const uint8_t* buffer, const uint8_t* buffer_end,
                                       int fixed_len_size, int16_t* v) {
  if (buffer_end - buffer < 4) return -1;
  return Decode(buffer, fixed_len_size, v);
}
template <>
inline int ParquetPlainEncoder::Decode(const uint8_t* buffer, const uint8_t* buffer_end,
                                       int fixed_len_size, TimestampValue* v) {
  if (buffer_end - buffer < 12) return -1;
  return Decode(buffer, fixed_len_size, v);
}
template <>
inline int ParquetPlainEncoder::Decode(const uint8_t* buffer, const uint8_t* buffer_end,
                                       int fixed_len_size, StringValue* v) {
  const int64_t remaining = buffer_end - buffer;
  if (remaining < 4) return -1;
  int32_t len;
  memcpy(&len, buffer, sizeof(len));
  if (len < 0 || len > remaining - 4) return -1;
  return Decode(buffer, fixed_len_size, v);
}
template <>
inline int ParquetPlainEncoder::Decode(const uint8_t* buffer, const uint8_t* buffer_end,
                                       int fixed_len_size, Decimal4Value* v) {
  return parquet_internal::DecodeDecimal(buffer, buffer_end, fixed_len_size, v);
}
template <>
inline int ParquetPlainEncoder::Decode(const uint8_t* buffer, const uint8_t* buffer_end,
                                       int fixed_len_size, Decimal8Value* v) {
  return parquet_internal::DecodeDecimal(buffer, buffer_end, fixed_len_size, v);
}
template <>
inline int ParquetPlainEncoder::Decode(const uint8_t* buffer, const uint8_t* buffer_end,
                                       int fixed_len_size, Decimal16Value* v) {
  return parquet_internal::DecodeDecimal(buffer, buffer_end, fixed_len_size, v);
}

template <typename T>
inline int ParquetPlainEncoder::DecodeBatch(const uint8_t** buffer, const uint8_t* buffer_end,
                                            int fixed_len_size, int num_values, uint8_t* out,
                                            int64_t stride) {
  const uint8_t* pos = *buffer;
  if (num_values <= 0) return 0;
  if constexpr (std::is_same_v<T, int32_t> || std::is_same_v<T, int64_t> ||
                std::is_same_v<T, float> || std::is_same_v<T, double>) {
    const int64_t fit = (buffer_end - pos) / static_cast<int64_t>(sizeof(T));
    const int n = static_cast<int>(std::min<int64_t>(num_values, std::max<int64_t>(0, fit)));
    if (stride == static_cast<int64_t>(sizeof(T))) {
      if (n > 0) memcpy(out, pos, static_cast<size_t>(n) * sizeof(T));
    } else {
      for (int i = 0; i < n; ++i) {
        PrefetchStridedSlot(out, i, stride);
        // Once a line of the page.
        if (i % (64 / sizeof(T)) == 0) {
          PrefetchSequential(pos + static_cast<int64_t>(i) * sizeof(T));
        }
        memcpy(out + i * stride, pos + static_cast<int64_t>(i) * sizeof(T), sizeof(T));
      }
    }
    *buffer = pos + static_cast<int64_t>(n) * sizeof(T);
    return n;
  } else if constexpr (std::is_same_v<T, int8_t> || std::is_same_v<T, int16_t>) {
    // INT32 on the page; the low bytes are the value.
    const int64_t fit = (buffer_end - pos) / 4;
    const int n = static_cast<int>(std::min<int64_t>(num_values, std::max<int64_t>(0, fit)));
    for (int i = 0; i < n; ++i) {
      PrefetchStridedSlot(out, i, stride);
      memcpy(out + i * stride, pos + 4 * static_cast<int64_t>(i), sizeof(T));
    }
    *buffer = pos + 4 * static_cast<int64_t>(n);
    return n;
  } else {
    int i = 0;
    for (; i < num_values; ++i) {
      // Each value's position follows from the length before it: without
      // the prefetch the loads wait out every miss on the page in turn.
      PrefetchSequential(pos);
      T v;
      const int len = Decode(pos, buffer_end, fixed_len_size, &v);
      if (__builtin_expect(len < 0, 0)) break;
      PrefetchStridedSlot(out, i, stride);
      memcpy(static_cast<void*>(out + i * stride), static_cast<const void*>(&v), sizeof(T));
      pos += len;
    }
    *buffer = pos;
    return i;
  }
}

}  // namespace orvex

#endif
