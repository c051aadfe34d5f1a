// Copyright (c) the Orvex developers.
//
// The small reads of a stream, inline: the common case (the bytes lie in
// the current source) copies nothing, allocates nothing and moves two
// counters.

#ifndef ORVEX_EXEC_SCANNER_CONTEXT_INLINE_H
#define ORVEX_EXEC_SCANNER_CONTEXT_INLINE_H

#include "exec/read-write-util.h"
#include "exec/scanner-context.h"

namespace orvex {

// Hands out pointers into the stream's current buffer and falls back to internal calls when a
// request is longer than what is left there. GetBytes does the moving; ReadBytes adds the demand
// for an exact length, and the integer, boolean and text reads are decoded on top of it. Position,
// bytes left and running total advance together, or later reads go wrong. Success on the short
// path does not write *status, so callers must test the returned bool. A returned pointer is good
// only until the next read.
inline bool ScannerContext::Stream::GetBytes(int requested_len, uint8_t** buffer, int* out_len,
                                             Status* status, bool peek) {
  if (__builtin_expect(requested_len < 0, 0)) {
    *status = ReportInvalidRead(requested_len);
    return false;
  }
  // *buffer is not set here, so a caller that asks for zero bytes must not look through the
  // pointer.
  if (__builtin_expect(requested_len == 0, 0)) {
    *out_len = 0;
    return true;
  }
  // The internal call may succeed with a smaller *out_len than requested, which is why ReadBytes
  // compares the two afterwards.
  if (__builtin_expect(requested_len > *output_buffer_bytes_left_, 0)) {
    *status = GetBytesInternal(requested_len, buffer, peek, out_len);
    return status->ok();
  }
  *out_len = requested_len;
  *buffer = *output_buffer_pos_;
  // A peek leaves all three counters alone, so the next read returns the same bytes again.
  if (!peek) {
    total_bytes_returned_ += requested_len;
    *output_buffer_pos_ += requested_len;
    *output_buffer_bytes_left_ -= requested_len;
  }
  return true;
}

inline bool ScannerContext::Stream::ReadBytes(int length, uint8_t** buf, Status* status,
                                              bool peek) {
  if (__builtin_expect(length < 0, 0)) {
    *status = ReportInvalidRead(length);
    return false;
  }
  // A length beyond what the file holds fails before anything is stitched.
  if (__builtin_expect(length > *output_buffer_bytes_left_, 0) &&
      !CheckFileHasBytes(length, status)) {
    return false;
  }
  int bytes_read;
  if (!GetBytes(length, buf, &bytes_read, status, peek)) return false;
  if (__builtin_expect(bytes_read != length, 0)) {
    *status = ReportIncompleteRead(length, bytes_read);
    return false;
  }
  return true;
}

inline bool ScannerContext::Stream::SkipBytes(int length, Status* status) {
  uint8_t* dummy;
  return ReadBytes(length, &dummy, status);
}

inline bool ScannerContext::Stream::SkipBytesUnread(int length, Status* status) {
  if (__builtin_expect(length < 0, 0)) {
    *status = ReportInvalidRead(length);
    return false;
  }
  if (__builtin_expect(length == 0, 0)) return true;
  // Two cases leave the short path: a skip past the buffered bytes (12 wanted, 10 left), and a
  // skip of at least MIN_UNREAD_SKIP while the stream is not positioned.
  if (__builtin_expect(length > *output_buffer_bytes_left_ ||
                           (length >= MIN_UNREAD_SKIP && !positioned_), 0)) {
    if (!CheckFileHasBytes(length, status)) return false;
    *status = SkipBytesUnreadInternal(length);
    return status->ok();
  }
  total_bytes_returned_ += length;
  *output_buffer_pos_ += length;
  *output_buffer_bytes_left_ -= length;
  return true;
}

inline bool ScannerContext::Stream::ReadBoolean(bool* b, Status* status) {
  uint8_t* val;
  if (!ReadBytes(1, &val, status)) return false;
  *b = *val != 0;
  return true;
}

inline bool ScannerContext::Stream::ReadInt(int32_t* val, Status* status, bool peek) {
  uint8_t* bytes;
  if (!ReadBytes(sizeof(int32_t), &bytes, status, peek)) return false;
  *val = static_cast<int32_t>(ReadWriteUtil::GetInt<uint32_t>(bytes));
  return true;
}

// The first byte is either the whole value or a code for the total size and the sign, with the
// value's bytes following, highest first. Negative values are stored complemented.
inline bool ScannerContext::Stream::ReadVLong(int64_t* value, Status* status) {
  uint8_t* first_byte;
  if (!ReadBytes(1, &first_byte, status)) return false;
  // Taken before the next read, which may move the bytes.
  int8_t first = static_cast<int8_t>(*first_byte);
  int len = ReadWriteUtil::DecodeVIntSize(first);
  if (len > ReadWriteUtil::MAX_VINT_LEN) {
    *status = Status("ReadVLong: size is too big");
    return false;
  }
  if (len == 1) {
    *value = first;
    return true;
  }
  // The decoded size counts the first byte, which is already consumed.
  --len;
  uint8_t* bytes;
  if (!ReadBytes(len, &bytes, status)) return false;
  uint64_t v = 0;
  // Bytes 0x01 0x2C give 1, then 256 + 44 = 300; with a negative first byte code the complement
  // makes that -301.
  for (int i = 0; i < len; ++i) v = (v << 8) | bytes[i];
  if (ReadWriteUtil::IsNegativeVInt(first)) v = ~v;
  *value = static_cast<int64_t>(v);
  return true;
}

inline bool ScannerContext::Stream::ReadVInt(int32_t* value, Status* status) {
  int64_t vlong;
  if (!ReadVLong(&vlong, status)) return false;
  *value = static_cast<int32_t>(vlong);
  return true;
}

// Seven bits per byte, lowest group first, with the high bit set while more follow. Bytes 0xAC
// 0x02 give 44 + 256 = 300, and undoing the zigzag gives 150; an encoded 1 gives -1.
inline bool ScannerContext::Stream::ReadZLong(int64_t* value, Status* status) {
  uint64_t u = 0;
  for (int i = 0; i < ReadWriteUtil::MAX_ZLONG_LEN; ++i) {
    uint8_t* byte;
    if (!ReadBytes(1, &byte, status)) return false;
    // Widened before the shift, since at i = 5 the shift is 35 and would not fit a 32-bit int.
    u |= static_cast<uint64_t>(*byte & 0x7f) << (7 * i);
    if ((*byte & 0x80) == 0) {
      *value = static_cast<int64_t>((u >> 1) ^ -(u & 1));
      return true;
    }
  }
  *status = ReadWriteUtil::ZLongTooLongError();
  return false;
}

// A negative length is refused by ReadBytes. A zero length succeeds with *buf left unset.
inline bool ScannerContext::Stream::ReadText(uint8_t** buf, int* len, Status* status) {
  if (!ReadVInt(len, status)) return false;
  return ReadBytes(*len, buf, status);
}

inline bool ScannerContext::Stream::SkipText(Status* status) {
  uint8_t* dummy_buf;
  int dummy_len;
  return ReadText(&dummy_buf, &dummy_len, status);
}

}  // namespace orvex

#endif
