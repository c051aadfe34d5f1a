// Copyright (c) the Orvex developers.
//
// The integer encodings of Hadoop and Avro files, read and written in place
// in byte buffers: big-endian fixed-width integers, Hadoop's variable-length
// integers (VInt/VLong: SequenceFile, RCFile), zig-zag variable-length
// integers (Avro int and long), a native read that tests the length left,
// and a hex dump for error messages. Buffers need no alignment.
//
// Each decoder has two forms. The unchecked form trusts the caller to hold
// the whole encoding (9 bytes for a VLong, 10 for a zig-zag value, the
// width for GetInt). The checked form, for bytes that come from a file,
// takes the buffer's end: an encoding that runs past it, or a zig-zag value
// of more than 10 bytes, is an error in 'status' and nothing beyond the end
// is read. No form allocates or builds a Status on success.

#ifndef ORVEX_EXEC_READ_WRITE_UTIL_H
#define ORVEX_EXEC_READ_WRITE_UTIL_H

#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>

#include "common/status.h"

namespace orvex {

class ReadWriteUtil {
 public:
  // The longest encodings.
  static const int MAX_VINT_LEN = 9;
  static const int MAX_ZLONG_LEN = 10;
  static const int MAX_ZINT_LEN = 5;

  // Most significant byte first.
  static void PutInt(uint8_t* buf, uint16_t value);
  static void PutInt(uint8_t* buf, uint32_t value);
  static void PutInt(uint8_t* buf, uint64_t value);

  // Most significant byte first; T is uint16_t, uint32_t or uint64_t.
  template <typename T>
  static T GetInt(const uint8_t* buf);
  // The same within [buf, buf_end): false with an error when fewer than
  // sizeof(T) bytes are there.
  template <typename T>
  static bool GetInt(const uint8_t* buf, const uint8_t* buf_end, T* value, Status* status);

  // The total size of the VLong whose first byte is 'byte' (1 to 9).
  static int DecodeVIntSize(int8_t byte) {
    if (byte >= -112) return 1;
    if (byte < -120) return -119 - byte;
    return -111 - byte;
  }
  static bool IsNegativeVInt(int8_t byte) { return byte < -120 || (byte >= -112 && byte < 0); }

  // Decodes the VLong at buf + offset; returns its size in bytes, -1 when it
  // would exceed 9 (which no first byte announces).
  static int GetVLong(const uint8_t* buf, int64_t offset, int64_t* value);
  static int GetVLong(const uint8_t* buf, int64_t* value) { return GetVLong(buf, 0, value); }
  // The VLong's low 32 bits.
  static int GetVInt(const uint8_t* buf, int32_t* value);
  // Checked: the size, or -1 with an error when the encoding runs past
  // 'buf_end' (the buffer is empty or its size byte announces more bytes
  // than are left).
  static int GetVLong(const uint8_t* buf, const uint8_t* buf_end, int64_t* value,
                      Status* status);
  static int GetVInt(const uint8_t* buf, const uint8_t* buf_end, int32_t* value,
                     Status* status);

  // Decodes the zig-zag value at *buf and moves *buf past it. Reads at most
  // 10 bytes: the 10th byte ends the value whatever its top bit says.
  static int64_t ReadZLong(uint8_t** buf);
  static int32_t ReadZInt(uint8_t** buf) { return static_cast<int32_t>(ReadZLong(buf)); }
  // Checked: false with an error when the encoding runs past 'buf_end' or
  // is longer than 10 bytes; *buf is moved only on success.
  static bool ReadZLong(uint8_t** buf, const uint8_t* buf_end, int64_t* value, Status* status);
  static bool ReadZInt(uint8_t** buf, const uint8_t* buf_end, int32_t* value, Status* status);

  // Writes the zig-zag encoding (room for 5 or 10 bytes); returns its size.
  static int PutZInt(int32_t value, uint8_t* buf);
  static int PutZLong(int64_t value, uint8_t* buf);

  // Takes sizeof(T) bytes in native order and moves past them; with fewer
  // left, false with "Cannot read <n> bytes, buffer length is <left>" and
  // nothing consumed.
  template <typename T>
  static bool Read(uint8_t** buf, int* buf_len, T* value, Status* status);

  // Each byte as lower-case hex without leading zeros, followed by a blank.
  static std::string HexDump(const uint8_t* buf, int64_t len);
  static std::string HexDump(const char* buf, int64_t len) {
    return HexDump(reinterpret_cast<const uint8_t*>(buf), len);
  }

  // The error for an encoding of 'needed' bytes with only 'available' left.
  static Status ShortBufferError(int64_t needed, int64_t available);
  // The error for a zig-zag value longer than 10 bytes.
  static Status ZLongTooLongError();

 private:
  // 'u' 7 bits per byte, least significant group first.
  template <typename U>
  static int PutVarint(U u, uint8_t* buf);
};

inline void ReadWriteUtil::PutInt(uint8_t* buf, uint16_t value) {
  buf[0] = static_cast<uint8_t>(value >> 8);
  buf[1] = static_cast<uint8_t>(value);
}

inline void ReadWriteUtil::PutInt(uint8_t* buf, uint32_t value) {
  buf[0] = static_cast<uint8_t>(value >> 24);
  buf[1] = static_cast<uint8_t>(value >> 16);
  buf[2] = static_cast<uint8_t>(value >> 8);
  buf[3] = static_cast<uint8_t>(value);
}

inline void ReadWriteUtil::PutInt(uint8_t* buf, uint64_t value) {
  PutInt(buf, static_cast<uint32_t>(value >> 32));
  PutInt(buf + 4, static_cast<uint32_t>(value));
}

template <typename T>
inline T ReadWriteUtil::GetInt(const uint8_t* buf) {
  static_assert(std::is_unsigned<T>::value, "GetInt reads unsigned integers");
#if defined(__GNUC__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  // One load and a byte swap: record walks chain these reads one after
  // the other.
  T value;
  memcpy(&value, buf, sizeof(T));
  if constexpr (sizeof(T) == 2) {
    return __builtin_bswap16(value);
  } else if constexpr (sizeof(T) == 4) {
    return __builtin_bswap32(value);
  } else {
    static_assert(sizeof(T) == 8, "GetInt reads 2, 4 or 8 bytes");
    return __builtin_bswap64(value);
  }
#else
  T value = 0;
  for (size_t i = 0; i < sizeof(T); ++i) value = static_cast<T>((value << 8) | buf[i]);
  return value;
#endif
}

template <typename T>
inline bool ReadWriteUtil::GetInt(const uint8_t* buf, const uint8_t* buf_end, T* value,
                                  Status* status) {
  if (buf_end - buf < static_cast<int64_t>(sizeof(T))) {
    *status = ShortBufferError(sizeof(T), buf_end > buf ? buf_end - buf : 0);
    return false;
  }
  *value = GetInt<T>(buf);
  return true;
}

inline int ReadWriteUtil::GetVLong(const uint8_t* buf, int64_t offset, int64_t* value) {
  buf += offset;
  int8_t first = static_cast<int8_t>(buf[0]);
  int size = DecodeVIntSize(first);
  if (size > MAX_VINT_LEN) return -1;
  if (size == 1) {
    *value = first;
    return 1;
  }
  uint64_t v = 0;
  for (int i = 1; i < size; ++i) v = (v << 8) | buf[i];
  if (IsNegativeVInt(first)) v = ~v;
  *value = static_cast<int64_t>(v);
  return size;
}

inline int ReadWriteUtil::GetVInt(const uint8_t* buf, int32_t* value) {
  int64_t v;
  int size = GetVLong(buf, 0, &v);
  *value = static_cast<int32_t>(v);
  return size;
}

inline int ReadWriteUtil::GetVLong(const uint8_t* buf, const uint8_t* buf_end, int64_t* value,
                                   Status* status) {
  if (buf_end <= buf) {
    *status = ShortBufferError(1, 0);
    return -1;
  }
  int size = DecodeVIntSize(static_cast<int8_t>(buf[0]));
  if (buf_end - buf < size) {
    *status = ShortBufferError(size, buf_end - buf);
    return -1;
  }
  return GetVLong(buf, 0, value);
}

inline int ReadWriteUtil::GetVInt(const uint8_t* buf, const uint8_t* buf_end, int32_t* value,
                                  Status* status) {
  int64_t v;
  int size = GetVLong(buf, buf_end, &v, status);
  if (size > 0) *value = static_cast<int32_t>(v);
  return size;
}

inline int64_t ReadWriteUtil::ReadZLong(uint8_t** buf) {
  uint64_t u = 0;
  int shift = 0;
  uint8_t byte;
  do {
    byte = **buf;
    u |= static_cast<uint64_t>(byte & 0x7f) << shift;
    shift += 7;
    ++*buf;
  } while ((byte & 0x80) != 0 && shift < 7 * MAX_ZLONG_LEN);
  return static_cast<int64_t>((u >> 1) ^ -(u & 1));
}

inline bool ReadWriteUtil::ReadZLong(uint8_t** buf, const uint8_t* buf_end, int64_t* value,
                                     Status* status) {
  uint8_t* p = *buf;
  uint64_t u = 0;
  for (int i = 0; i < MAX_ZLONG_LEN; ++i) {
    if (p >= buf_end) {
      *status = ShortBufferError(i + 1, i);
      return false;
    }
    uint8_t byte = *p++;
    u |= static_cast<uint64_t>(byte & 0x7f) << (7 * i);
    if ((byte & 0x80) == 0) {
      *value = static_cast<int64_t>((u >> 1) ^ -(u & 1));
      *buf = p;
      return true;
    }
  }
  *status = ZLongTooLongError();
  return false;
}

inline bool ReadWriteUtil::ReadZInt(uint8_t** buf, const uint8_t* buf_end, int32_t* value,
                                    Status* status) {
  int64_t v;
  if (!ReadZLong(buf, buf_end, &v, status)) return false;
  *value = static_cast<int32_t>(v);
  return true;
}

inline int ReadWriteUtil::PutZInt(int32_t value, uint8_t* buf) {
  uint32_t u = (static_cast<uint32_t>(value) << 1) ^ static_cast<uint32_t>(value >> 31);
  return PutVarint(u, buf);
}

inline int ReadWriteUtil::PutZLong(int64_t value, uint8_t* buf) {
  uint64_t u = (static_cast<uint64_t>(value) << 1) ^ static_cast<uint64_t>(value >> 63);
  return PutVarint(u, buf);
}

template <typename U>
inline int ReadWriteUtil::PutVarint(U u, uint8_t* buf) {
  int len = 0;
  buf[len++] = u & 0x7f;
  while ((u >>= 7) != 0) {
    buf[len - 1] |= 0x80;
    buf[len++] = u & 0x7f;
  }
  return len;
}

template <typename T>
inline bool ReadWriteUtil::Read(uint8_t** buf, int* buf_len, T* value, Status* status) {
  int size = sizeof(T);
  if (*buf_len < size) {
    *status = ShortBufferError(size, *buf_len);
    return false;
  }
  memcpy(value, *buf, size);
  *buf += size;
  *buf_len -= size;
  return true;
}

}  // namespace orvex

#endif
