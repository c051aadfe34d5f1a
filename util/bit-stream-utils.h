// Copyright (c) the Orvex developers.
//
// Bit streams over a caller-owned buffer: values of 1 to 32 bits packed
// least-significant bit first (bit k of the stream is bit k % 8 of byte
// k / 8), byte-aligned little-endian values and variable-length integers
// (7 bits a byte, low group first). Definition levels, plain booleans and
// dictionary indices of Parquet pages go through these, once per value, so
// everything is inline. The writer stages its bits in a 64-bit word and
// stores it 8 bytes at a time; the reader takes each value with one
// unaligned 8-byte load, a shift and a mask, and assembles it from single
// bytes only within the last 8 bytes of its buffer.
//
// The reader's input comes from files: it never reads outside its buffer,
// and running out of input is a false result, never a crash. Widths and
// byte counts come from the callers (a width read from a file must be
// checked before it gets here); a caller error is a fatal check.

#ifndef ORVEX_UTIL_BIT_STREAM_UTILS_H
#define ORVEX_UTIL_BIT_STREAM_UTILS_H

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include <glog/logging.h>

#include "util/bit-util.h"
#include "util/strided-prefetch.h"

namespace orvex {

class BitWriter {
 public:
  // The longest variable-length integer written or read: 5 bytes of 7 bits
  // hold any 32-bit value.
  static const int MAX_VLQ_BYTE_LEN = 5;

  BitWriter() : buffer_(nullptr), max_bytes_(0) { Clear(); }
  BitWriter(uint8_t* buffer, int buffer_len) : buffer_(buffer), max_bytes_(buffer_len) {
    Clear();
  }

  // Starts again at the buffer's beginning; the buffer's bytes stay as they
  // are until overwritten.
  void Clear() {
    word_ = 0;
    byte_offset_ = 0;
    bit_offset_ = 0;
  }

  // Appends the low 'num_bits' (at most 32) bits of 'v'. False, writing
  // nothing, when they do not fit the buffer.
  bool PutValue(uint64_t v, int num_bits);

  // PutValue of 'n' values in turn, the room checked once: all or, when
  // they do not fit, none. The caller vouches that each value fits
  // 'num_bits' (checked only in debug builds). T: an integer type.
  template <typename T>
  bool PutValues(const T* v, int n, int num_bits);

  // Aligns to the next byte and writes the low 'num_bytes' bytes of 'v'
  // little-endian. False when they do not fit (the alignment stays done).
  template <typename T>
  bool PutAligned(T v, int num_bytes);

  // 'v' (not negative) as a variable-length integer of 1 to 5 bytes. False
  // when a byte did not fit.
  bool PutVlqInt(int32_t v);

  // Stores the bits not yet in the buffer. With 'align', the next value
  // starts on a new byte; without, the partial byte stays pending (a later
  // flush stores it again with the bits added since).
  void Flush(bool align = false);

  // Aligns, then reserves 'num_bytes' for the caller to fill: their
  // address, or null when they do not fit.
  uint8_t* GetNextBytePtr(int num_bytes = 1);

  // Bytes written so far, the partial last byte included.
  int bytes_written() const { return byte_offset_ + BitUtil::Ceil(bit_offset_, 8); }
  uint8_t* buffer() const { return buffer_; }
  int buffer_len() const { return max_bytes_; }

 private:
  // Whether 'num_bits' more bits fit the buffer.
  bool HasRoom(int64_t num_bits) const;
  // Adds the low 'num_bits' of 'v' to the pending word, storing it when it
  // fills: the step of PutValue and PutValues on state the caller holds.
  void Append(uint64_t v, int num_bits, uint64_t* word, int* bit_offset, int* byte_offset);

  uint8_t* buffer_;
  int max_bytes_;
  // Bits not yet stored for good; they belong at 'byte_offset_'.
  uint64_t word_;
  int byte_offset_;
  // Valid bits in 'word_', 0 to 63 between calls.
  int bit_offset_;
};

class BitReader {
 public:
  BitReader() : bytes_(nullptr), max_bytes_(0), byte_offset_(0), bit_offset_(0) {}
  BitReader(const uint8_t* buffer, int buffer_len)
    : bytes_(buffer), max_bytes_(buffer_len), byte_offset_(0), bit_offset_(0) {}

  // The next 'num_bits' bits (at most 32, and at most the bits of T) as an
  // unsigned value; for bool, whether they are not 0. False, consuming
  // nothing, when the buffer holds fewer bits.
  template <typename T>
  bool GetValue(int num_bits, T* v);

  // Up to 'num_values' values of 'num_bits' bits each (limits as for
  // GetValue) into 'v[0..]': how many, fewer only where the buffer ends.
  // The position moves past those read, so single reads continue after
  // them. Column readers take a page's levels and values this way: one
  // call per run instead of a bound test per value.
  template <typename T>
  int UnpackBatch(int num_bits, int num_values, T* v);

  // Skips to the next byte boundary, then reads 'num_bytes' (at most the
  // size of T) little-endian bytes into the low bytes of '*v' (its other
  // bytes stay). False, consuming nothing, when they are not all there.
  template <typename T>
  bool GetAligned(int num_bytes, T* v);

  // One variable-length integer; bits beyond the 32nd are dropped. False
  // when the input ends inside it or it runs past MAX_VLQ_BYTE_LEN bytes
  // (the bytes read stay consumed).
  bool GetVlqInt(int32_t* v) {
    uint64_t value;
    if (!GetVlq(&value)) return false;
    *v = static_cast<int32_t>(static_cast<uint32_t>(value));
    return true;
  }

  // The same with every bit of its 1 to 5 bytes (up to 35), so a caller can
  // refuse values that do not fit its own range.
  bool GetVlq(uint64_t* v);

  // Bytes the reader has moved past, a partly read byte included.
  int bytes_consumed() const { return byte_offset_ + BitUtil::Ceil(bit_offset_, 8); }
  int buffer_len() const { return max_bytes_; }

 private:
  // The run decoder reads the values of a bit-packed run in place and
  // moves the position past them, or back to the first it did not use.
  friend class RleDecoder;

  // The position in bits from the buffer's start, and a move to one (at
  // most the buffer's bits).
  int64_t bit_position() const { return static_cast<int64_t>(byte_offset_) * 8 + bit_offset_; }
  void set_bit_position(int64_t pos) {
    byte_offset_ = static_cast<int>(pos >> 3);
    bit_offset_ = static_cast<int>(pos & 7);
  }

  // GetValue within the last 8 bytes of the buffer, where a word load would
  // pass its end: the exact bound test, and the bytes that are there.
  template <typename T>
  bool GetValueAtEnd(int num_bits, T* v);

  const uint8_t* bytes_;
  int max_bytes_;
  // Buffer offset of the byte holding the next unread bit.
  int byte_offset_;
  // Bits of that byte already consumed, 0 to 7.
  int bit_offset_;
};

inline bool BitWriter::HasRoom(int64_t num_bits) const {
  // In 64 bits: a page may hold up to 2 GiB, whose bit count overflows 32.
  return __builtin_expect(static_cast<int64_t>(byte_offset_) * 8 + bit_offset_ + num_bits <=
                              static_cast<int64_t>(max_bytes_) * 8,
                          1);
}

inline __attribute__((always_inline)) void BitWriter::Append(uint64_t v, int num_bits,
                                                             uint64_t* word, int* bit_offset,
                                                             int* byte_offset) {
  *word |= v << *bit_offset;
  *bit_offset += num_bits;
  if (*bit_offset >= 64) {
    memcpy(buffer_ + *byte_offset, word, 8);
    *byte_offset += 8;
    *bit_offset -= 64;
    // The bits of 'v' that did not fit; a shift by 64 would be undefined,
    // and a bit offset of 0 leaves none over.
    *word = *bit_offset == 0 ? 0 : v >> (num_bits - *bit_offset);
  }
}

inline bool BitWriter::PutValue(uint64_t v, int num_bits) {
  // Plain CHECKs: the comparison forms call out of line, once per value.
  CHECK(num_bits <= 32);
  CHECK((v >> num_bits) == 0) << "v = " << v << ", num_bits = " << num_bits;
  if (!HasRoom(num_bits)) return false;
  Append(v, num_bits, &word_, &bit_offset_, &byte_offset_);
  return true;
}

template <typename T>
inline bool BitWriter::PutAligned(T v, int num_bytes) {
  CHECK(num_bytes <= static_cast<int>(sizeof(T)));
  uint8_t* ptr = GetNextBytePtr(num_bytes);
  if (ptr == nullptr) return false;
  memcpy(ptr, &v, num_bytes);
  return true;
}

inline bool BitWriter::PutVlqInt(int32_t v) {
  uint32_t u = static_cast<uint32_t>(v);
  bool result = true;
  while ((u & ~0x7Fu) != 0) {
    result &= PutAligned<uint8_t>(static_cast<uint8_t>((u & 0x7F) | 0x80), 1);
    u >>= 7;
  }
  result &= PutAligned<uint8_t>(static_cast<uint8_t>(u & 0x7F), 1);
  return result;
}

template <typename T>
inline bool BitWriter::PutValues(const T* v, int n, int num_bits) {
  CHECK(num_bits <= 32);
  if (!HasRoom(static_cast<int64_t>(n) * num_bits)) return false;
  // The state in locals: the loop keeps it in registers.
  uint64_t word = word_;
  int bit_offset = bit_offset_;
  int byte_offset = byte_offset_;
  for (int i = 0; i < n; ++i) {
    const uint64_t value = static_cast<uint64_t>(static_cast<std::make_unsigned_t<T>>(v[i]));
    DCHECK_EQ(value >> num_bits, 0u);
    Append(value, num_bits, &word, &bit_offset, &byte_offset);
  }
  word_ = word;
  bit_offset_ = bit_offset;
  byte_offset_ = byte_offset;
  return true;
}

inline void BitWriter::Flush(bool align) {
  const int num_bytes = BitUtil::Ceil(bit_offset_, 8);
  CHECK(byte_offset_ + num_bytes <= max_bytes_);
  if (num_bytes > 0) memcpy(buffer_ + byte_offset_, &word_, num_bytes);
  if (align) {
    word_ = 0;
    byte_offset_ += num_bytes;
    bit_offset_ = 0;
  }
}

inline uint8_t* BitWriter::GetNextBytePtr(int num_bytes) {
  Flush(/*align=*/true);
  if (static_cast<int64_t>(byte_offset_) + num_bytes > max_bytes_) return nullptr;
  uint8_t* ptr = buffer_ + byte_offset_;
  byte_offset_ += num_bytes;
  return ptr;
}

// Always inlined: once per value, in the callers' loops. With 8 bytes left
// from the current byte, the value (at most 32 bits after a shift of at
// most 7) lies in one unaligned word load, so that load is the bound test.
// GCC's bounds warning, inlined into a caller with a short buffer, does not
// see that the load runs only with 8 bytes left.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wstringop-overread"
#endif
template <typename T>
inline __attribute__((always_inline)) bool BitReader::GetValue(int num_bits, T* v) {
  CHECK(num_bits <= 32);
  CHECK(num_bits <= static_cast<int>(sizeof(T) * 8));
  if (__builtin_expect(byte_offset_ > max_bytes_ - 8, 0)) return GetValueAtEnd(num_bits, v);
  uint64_t word;
  memcpy(&word, bytes_ + byte_offset_, 8);
  *v = static_cast<T>((word >> bit_offset_) & ((uint64_t{1} << num_bits) - 1));
  const int bits = bit_offset_ + num_bits;
  byte_offset_ += bits >> 3;
  bit_offset_ = bits & 7;
  return true;
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

template <typename T>
inline bool BitReader::GetValueAtEnd(int num_bits, T* v) {
  // In 64 bits: see BitWriter::PutValue.
  if (bit_position() + num_bits > static_cast<int64_t>(max_bytes_) * 8) return false;
  // Fewer than 8 bytes are left: they are assembled byte by byte.
  uint64_t word = 0;
  for (int i = 0; byte_offset_ + i < max_bytes_; ++i) {
    word |= static_cast<uint64_t>(bytes_[byte_offset_ + i]) << (8 * i);
  }
  *v = static_cast<T>((word >> bit_offset_) & ((uint64_t{1} << num_bits) - 1));
  set_bit_position(bit_position() + num_bits);
  return true;
}

namespace bit_stream_internal {

// 'n' values of W bits from bit 'pos' of 'bytes', all lying inside the
// buffer. Each value is one unaligned 8-byte load, a shift and a mask;
// W is a constant, so a byte-aligned start lets every group of 8 values
// (W bytes) use fixed offsets, which the compiler unrolls. Values whose
// 8-byte load would pass the buffer's end are assembled from the bytes
// that are there.
template <int W, typename T>
inline void Unpack(const uint8_t* bytes, int max_bytes, int64_t pos, int n, T* out) {
  constexpr uint64_t mask = W == 0 ? 0 : (W == 64 ? ~0ULL : (1ULL << W) - 1);
  if (W == 0) {
    std::fill(out, out + n, static_cast<T>(0));
    return;
  }
  int i = 0;
  const uint8_t* base = bytes + (pos >> 3);
  const int shift0 = static_cast<int>(pos & 7);
  // A value starting at bit p may load 8 bytes at p / 8 while that stays
  // inside the buffer.
  const int64_t last_safe_bit = (static_cast<int64_t>(max_bytes) - 8) * 8 + 7;
  int n_safe = 0;
  if (last_safe_bit >= pos) {
    n_safe = static_cast<int>(std::min<int64_t>(n, (last_safe_bit - pos) / W + 1));
  }
  if (shift0 == 0) {
    constexpr int kGroupsPerLine = W == 0 || W >= 64 ? 1 : 64 / W;
    for (; i + 8 <= n_safe; i += 8) {
      const uint8_t* group = base + static_cast<int64_t>(i / 8) * W;
      // Once a line of packed bytes (a group is W bytes).
      if ((i / 8) % kGroupsPerLine == 0) PrefetchSequential(group);
#pragma GCC unroll 8
      for (int j = 0; j < 8; ++j) {
        uint64_t word;
        memcpy(&word, group + (j * W) / 8, 8);
        out[i + j] = static_cast<T>((word >> ((j * W) % 8)) & mask);
      }
    }
  }
  for (; i < n_safe; ++i) {
    const uint64_t bit = shift0 + static_cast<uint64_t>(i) * W;
    PrefetchSequential(base + (bit >> 3));
    uint64_t word;
    memcpy(&word, base + (bit >> 3), 8);
    out[i] = static_cast<T>((word >> (bit & 7)) & mask);
  }
  for (; i < n; ++i) {
    const int64_t bit = pos + static_cast<int64_t>(i) * W;
    const int64_t byte = bit >> 3;
    uint64_t word = 0;
    memcpy(&word, bytes + byte, static_cast<size_t>(std::min<int64_t>(8, max_bytes - byte)));
    out[i] = static_cast<T>((word >> (bit & 7)) & mask);
  }
}

}  // namespace bit_stream_internal

template <typename T>
inline int BitReader::UnpackBatch(int num_bits, int num_values, T* v) {
  CHECK(num_bits <= 32);
  CHECK(num_bits <= static_cast<int>(sizeof(T) * 8));
  if (num_values <= 0) return 0;
  const int64_t pos = bit_position();
  const int64_t total = static_cast<int64_t>(max_bytes_) * 8;
  int n = num_values;
  if (num_bits > 0) n = static_cast<int>(std::min<int64_t>(num_values, (total - pos) / num_bits));
  if (n <= 0) return 0;
  switch (num_bits) {
#define ORVEX_UNPACK_CASE(w) \
  case w: bit_stream_internal::Unpack<w>(bytes_, max_bytes_, pos, n, v); break;
    ORVEX_UNPACK_CASE(0) ORVEX_UNPACK_CASE(1) ORVEX_UNPACK_CASE(2) ORVEX_UNPACK_CASE(3)
    ORVEX_UNPACK_CASE(4) ORVEX_UNPACK_CASE(5) ORVEX_UNPACK_CASE(6) ORVEX_UNPACK_CASE(7)
    ORVEX_UNPACK_CASE(8) ORVEX_UNPACK_CASE(9) ORVEX_UNPACK_CASE(10) ORVEX_UNPACK_CASE(11)
    ORVEX_UNPACK_CASE(12) ORVEX_UNPACK_CASE(13) ORVEX_UNPACK_CASE(14) ORVEX_UNPACK_CASE(15)
    ORVEX_UNPACK_CASE(16) ORVEX_UNPACK_CASE(17) ORVEX_UNPACK_CASE(18) ORVEX_UNPACK_CASE(19)
    ORVEX_UNPACK_CASE(20) ORVEX_UNPACK_CASE(21) ORVEX_UNPACK_CASE(22) ORVEX_UNPACK_CASE(23)
    ORVEX_UNPACK_CASE(24) ORVEX_UNPACK_CASE(25) ORVEX_UNPACK_CASE(26) ORVEX_UNPACK_CASE(27)
    ORVEX_UNPACK_CASE(28) ORVEX_UNPACK_CASE(29) ORVEX_UNPACK_CASE(30) ORVEX_UNPACK_CASE(31)
    ORVEX_UNPACK_CASE(32)
#undef ORVEX_UNPACK_CASE
  }
  set_bit_position(pos + static_cast<int64_t>(n) * num_bits);
  return n;
}

// As in GetValue: the word load runs only with 8 bytes left.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wstringop-overread"
#endif
template <typename T>
inline bool BitReader::GetAligned(int num_bytes, T* v) {
  CHECK(num_bytes <= static_cast<int>(sizeof(T)));
  const int skip = BitUtil::Ceil(bit_offset_, 8);
  if (__builtin_expect(static_cast<int64_t>(byte_offset_) + skip + num_bytes > max_bytes_, 0)) {
    return false;
  }
  byte_offset_ += skip;
  if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool> && sizeof(T) <= 8) {
    // One word load and a merge: a byte-wise copy into '*v' makes the
    // caller's next read of it wait for the stores (run headers of short
    // repeated runs pay this once per run). Within the last 8 bytes the
    // word is assembled byte by byte: a call to copy them would keep a
    // caller's loop that inlines this from holding its state in registers.
    if (num_bytes > 0) {
      uint64_t word = 0;
      if (max_bytes_ - byte_offset_ >= 8) {
        memcpy(&word, bytes_ + byte_offset_, 8);
      } else {
        for (int i = 0; i < num_bytes; ++i) {
          word |= static_cast<uint64_t>(bytes_[byte_offset_ + i]) << (8 * i);
        }
      }
      const uint64_t mask = num_bytes >= 8 ? ~0ULL : (1ULL << (8 * num_bytes)) - 1;
      using U = std::make_unsigned_t<T>;
      const uint64_t old = static_cast<U>(*v);
      *v = static_cast<T>(static_cast<U>((old & ~mask) | (word & mask)));
    }
  } else {
    if (num_bytes > 0) memcpy(v, bytes_ + byte_offset_, num_bytes);
  }
  byte_offset_ += num_bytes;
  bit_offset_ = 0;
  return true;
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

inline bool BitReader::GetVlq(uint64_t* v) {
  uint64_t value = 0;
  for (int i = 0; i < BitWriter::MAX_VLQ_BYTE_LEN; ++i) {
    uint8_t byte;
    if (!GetAligned<uint8_t>(1, &byte)) return false;
    value |= static_cast<uint64_t>(byte & 0x7F) << (7 * i);
    if ((byte & 0x80) == 0) {
      *v = value;
      return true;
    }
  }
  // A sixth byte would shift past every bit a header can carry.
  return false;
}

}  // namespace orvex

#endif
