// Copyright (c) the Orvex developers.
//
// The run-length / bit-packed hybrid of Parquet pages (encoding RLE), without
// the length prefix some pages put in front of it.
//
// A stream is a sequence of runs, each starting on a byte boundary with a
// variable-length header:
//   header & 1 == 1: a bit-packed run of (header >> 1) groups of 8 values,
//                    'bit_width' bits each, in bit-stream order;
//   header & 1 == 0: a repeated run of (header >> 1) copies of one value,
//                    stored in Ceil(bit_width, 8) little-endian bytes.
// The number of values is not stored: the page that holds the stream knows
// it. A bit-packed run may end with padding (zeros from our encoder).
//
// The encoder groups values by 8 from the start and from the end of every
// repeated run: a repeated run starts only when a whole group is equal and
// then takes every further equal value; a bit-packed run holds at most 63
// groups, so its header is one byte, reserved when the run opens and filled
// in when it closes.
//
// The decoder's input comes from files. A run it cannot trust (a header of
// more than 5 bytes, one that does not fit 31 bits, one announcing no
// values, value bytes or bit-packed values cut off by the end of the
// buffer) makes Get false, and nothing is read outside the buffer.

#ifndef ORVEX_UTIL_RLE_ENCODING_H
#define ORVEX_UTIL_RLE_ENCODING_H

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>

#include <glog/logging.h>

#include "util/bit-stream-utils.h"
#include "util/bit-util.h"

namespace orvex {

class RleDecoder {
 public:
  // 'bit_width' 0 to 64; Get reads at most the bits of its target (8 for
  // uint8_t, 32 for int32_t).
  RleDecoder(const uint8_t* buffer, int buffer_len, int bit_width)
    : reader_(buffer, buffer_len),
      bit_width_(bit_width),
      run_value_(0),
      repeat_count_(0),
      literal_count_(0) {
    CHECK_GE(bit_width_, 0);
    CHECK_LE(bit_width_, 64);
  }

  RleDecoder() : bit_width_(-1), run_value_(0), repeat_count_(0), literal_count_(0) {}

  // The next value; false when there is none or the stream is malformed
  // ('*val' is then unchanged). Inline, and cheap where it is called per
  // value: a value of a bit-packed run is one word load, a shift and a mask
  // straight from the buffer, within a window of the run's values that
  // start 8 bytes or more before the buffer's end; a repeated run's value
  // is counted down. Run headers, the run's values in the last 8 bytes and
  // a cut-off run go through GetSlow (a cut-off run gives false at its
  // first value that is not there).
  template <typename T>
  bool Get(T* val);

  // Up to 'num_values' next values into 'values[0..]': how many, fewer when
  // the stream ends or is malformed (as for Get; the rest of 'values' is
  // unchanged). Repeated runs are filled and bit-packed runs unpacked a
  // run at a time; Get and GetValues may be mixed.
  template <typename T>
  int GetValues(T* values, int num_values);

  // The next values of the current run, for callers that treat the two
  // kinds apart: of a repeated run, up to 'max_repeated' copies, its value
  // in 'values[0]' and '*repeated' true; of a bit-packed run, up to
  // 'max_literal' values unpacked into 'values[0..]'. Returns how many were
  // consumed: 0 when the stream ends or is malformed (as for Get). Mixes
  // with Get and GetValues.
  template <typename T>
  int NextRun(int max_repeated, int max_literal, T* values, bool* repeated);

 private:
  // Reads the next run header (and a repeated run's value).
  template <typename T>
  bool NextCounts();
  bool EndStream() {
    reader_ = BitReader();
    return false;
  }
  // Get once the window and the repeated run are used up: the next run, a
  // new window, or a value near the buffer's end.
  template <typename T>
  bool GetSlow(T* val);
  // Opens a window on the current bit-packed run at the reader's position,
  // the reader moving past it; false when no value of it lies 8 bytes or
  // more before the end.
  bool OpenWindow();
  // The next value of the window, which holds one.
  template <typename T>
  void TakeFromWindow(T* val);
  // The values of the window not yet handed out go back to the reader, for
  // the batched forms.
  void ReturnWindow() {
    if (lit_pos_ == lit_end_) return;
    reader_.set_bit_position(static_cast<int64_t>(lit_pos_));
    literal_count_ += static_cast<int>((lit_end_ - lit_pos_) / lit_width_);
    lit_end_ = lit_pos_;
  }

  BitReader reader_;
  int bit_width_;
  uint64_t run_value_;
  // Values still to return from the current repeated run, and from the
  // current bit-packed run after the window (still in 'reader_').
  int repeat_count_;
  int literal_count_;
  // The window: the values of 'lit_width_' bits from bit 'lit_pos_' up to
  // bit 'lit_end_' of the buffer at 'lit_base_', 'lit_mask_' their low
  // bits. One addition a value carries from one Get to the next; the
  // fields are of types a store through a 16- or 32-bit integer target
  // does not alias (an 8-bit one may alias anything), so a loop of Gets
  // keeps them in registers.
  const uint8_t* lit_base_ = nullptr;
  uint64_t lit_pos_ = 0;
  uint64_t lit_end_ = 0;
  uint64_t lit_width_ = 0;
  uint64_t lit_mask_ = 0;
};

class RleEncoder {
 public:
  // 'buffer_len' must be at least MinBufferSize('bit_width'); 'bit_width' is
  // 1 to 64 (bit-packed runs take at most 32).
  RleEncoder(uint8_t* buffer, int buffer_len, int bit_width)
    : bit_width_(bit_width), writer_(buffer, buffer_len) {
    CHECK_GE(bit_width_, 1);
    CHECK_LE(bit_width_, 64);
    max_run_byte_size_ = MinBufferSize(bit_width);
    CHECK_GE(buffer_len, max_run_byte_size_) << "Input buffer not big enough.";
    Clear();
  }

  // Room for the largest run of either kind: a bit-packed run of 64 groups
  // with its header byte, or a repeated run with a 5-byte header.
  static int MinBufferSize(int bit_width) {
    const int max_literal_run_size = 1 + BitUtil::Ceil(512 * bit_width, 8);
    const int max_repeated_run_size =
        BitWriter::MAX_VLQ_BYTE_LEN + BitUtil::Ceil(bit_width, 8);
    return std::max(max_literal_run_size, max_repeated_run_size);
  }

  // A header byte and 512 values' worth of bits per started block of 512
  // values. An estimate for sizing buffers, not a limit: mixed input of
  // short repeated runs between bit-packed groups can take more.
  static int MaxBufferSize(int bit_width, int num_values) {
    const int bytes_per_run = BitUtil::Ceil(512 * bit_width, 8) + 1;
    const int num_runs = BitUtil::Ceil(num_values, 512);
    return std::max(MinBufferSize(bit_width), num_runs * bytes_per_run);
  }

  // Takes one value (below 2^bit_width); false when the encoder is full, and
  // the value was then not taken. Every value taken fits at Flush.
  bool Put(uint64_t value);

  // Put of each of the 'n' values in turn, the same bytes written: false
  // when the encoder refused one (those before it were taken). Whole
  // groups of 8 are told apart at once (all equal, or packed together) and
  // the values of an open repeated run counted by one scan, instead of a
  // test and a store per value. T: an integer type, each value taken as
  // the unsigned number of its width.
  template <typename T>
  bool PutValues(const T* values, int n);

  // Ends the stream; the number of bytes it takes.
  int Flush();

  // Forgets everything and starts again at the buffer's beginning.
  void Clear() {
    full_ = false;
    num_buffered_values_ = 0;
    run_value_ = 0;
    repeat_count_ = 0;
    literal_count_ = 0;
    literal_indicator_byte_ = nullptr;
    writer_.Clear();
  }

  uint8_t* buffer() { return writer_.buffer(); }
  int32_t len() const { return writer_.bytes_written(); }

 private:
  // A whole group of 8 is pending (or, with 'done', the last values).
  void FlushBufferedValues(bool done);
  // Appends the pending values to the open bit-packed run, and with
  // 'update_indicator_byte' closes it.
  void FlushLiteralRun(bool update_indicator_byte);
  void FlushRepeatedRun();
  // After every run written or closed: no further value once less than the
  // largest run's room is left.
  void CheckBufferFull() {
    if (writer_.bytes_written() + max_run_byte_size_ > writer_.buffer_len()) full_ = true;
  }

  // The longest repeated run written as one: its header (count << 1) must
  // fit 31 bits, as the decoder requires.
  static const int MAX_REPEAT_COUNT = (1 << 30) - 1;

  const int bit_width_;
  BitWriter writer_;
  bool full_;
  int max_run_byte_size_;
  int64_t pending_values_[8];
  int num_buffered_values_;
  uint64_t run_value_;
  // The trailing run of equal values; 8 or more: a repeated run is open.
  int repeat_count_;
  // Values in the open bit-packed run, a multiple of 8.
  int literal_count_;
  // The reserved header byte of the open bit-packed run, or null.
  uint8_t* literal_indicator_byte_;
};

// Inlined into Get, so that a decoder on the stack keeps its state in
// registers.
// A run that cannot be read ends the stream: the reader is emptied, so the
// bytes after a damaged header are never taken for runs of their own.
template <typename T>
inline __attribute__((always_inline)) bool RleDecoder::NextCounts() {
  uint64_t header;
  if (!reader_.GetVlq(&header)) return EndStream();
  if (header > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) return EndStream();
  const uint32_t count = static_cast<uint32_t>(header >> 1);
  // A run of no values: nothing an encoder writes, and a count that would
  // drive the run's counter below zero.
  if (count == 0) return EndStream();
  if ((header & 1) != 0) {
    if (count > static_cast<uint32_t>(std::numeric_limits<int32_t>::max() / 8)) {
      return EndStream();
    }
    if (bit_width_ == 0) {
      // Values of no bits: zeros, taking nothing from the buffer.
      run_value_ = 0;
      repeat_count_ = static_cast<int>(count) * 8;
    } else {
      literal_count_ = static_cast<int>(count) * 8;
    }
  } else {
    T value = 0;
    if (!reader_.GetAligned<T>(BitUtil::Ceil(bit_width_, 8), &value)) return EndStream();
    run_value_ = static_cast<uint64_t>(value);
    repeat_count_ = static_cast<int>(count);
  }
  return true;
}

inline __attribute__((always_inline)) bool RleDecoder::OpenWindow() {
  // The last bit a value may start at with 8 bytes to load from its byte.
  const int64_t last = (static_cast<int64_t>(reader_.max_bytes_) - 8) * 8 + 7;
  const int64_t pos = reader_.bit_position();
  if (last < pos) return false;
  const int64_t n = std::min<int64_t>(literal_count_, (last - pos) / bit_width_ + 1);
  lit_base_ = reader_.bytes_;
  lit_pos_ = static_cast<uint64_t>(pos);
  lit_end_ = static_cast<uint64_t>(pos + n * bit_width_);
  lit_width_ = static_cast<uint64_t>(bit_width_);
  lit_mask_ = (uint64_t{1} << bit_width_) - 1;
  reader_.set_bit_position(static_cast<int64_t>(lit_end_));
  literal_count_ -= static_cast<int>(n);
  return true;
}

// GCC's bounds warning does not see that the window's load runs only with
// 8 bytes left (see OpenWindow).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wstringop-overread"
#endif
template <typename T>
inline __attribute__((always_inline)) void RleDecoder::TakeFromWindow(T* val) {
  // A width the target cannot hold is a caller's fault (compiled away for
  // 32-bit targets, which hold every width a window takes).
  if (sizeof(T) < 4) CHECK(bit_width_ <= static_cast<int>(sizeof(T) * 8));
  const uint64_t pos = lit_pos_;
  uint64_t word;
  memcpy(&word, lit_base_ + (pos >> 3), 8);
  *val = static_cast<T>((word >> (pos & 7)) & lit_mask_);
  lit_pos_ = pos + lit_width_;
}

template <typename T>
inline __attribute__((always_inline)) bool RleDecoder::Get(T* val) {
  if (__builtin_expect(lit_pos_ != lit_end_, 1)) {
    TakeFromWindow(val);
    return true;
  }
  if (repeat_count_ > 0) {
    *val = static_cast<T>(run_value_);
    --repeat_count_;
    return true;
  }
  return GetSlow(val);
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

// Inlined as well: a call that is handed the decoder makes the caller's
// loop keep the window in memory, loaded and stored again for every value.
template <typename T>
inline __attribute__((always_inline)) bool RleDecoder::GetSlow(T* val) {
  if (literal_count_ == 0) {
    if (!NextCounts<T>()) return false;
    if (repeat_count_ > 0) {
      *val = static_cast<T>(run_value_);
      --repeat_count_;
      return true;
    }
  }
  // As for a single read: a target too narrow for the width is a caller's
  // fault.
  CHECK(bit_width_ <= static_cast<int>(sizeof(T) * 8));
  CHECK(bit_width_ <= 32);
  if (OpenWindow()) {
    TakeFromWindow(val);
    return true;
  }
  // The run's values within the buffer's last 8 bytes, or cut off.
  if (!reader_.GetValue(bit_width_, val)) return false;
  --literal_count_;
  return true;
}

template <typename T>
inline int RleDecoder::GetValues(T* values, int num_values) {
  // Values of Get's window come first.
  ReturnWindow();
  int done = 0;
  while (done < num_values) {
    if (literal_count_ == 0 && repeat_count_ == 0 && !NextCounts<T>()) break;
    const int want = num_values - done;
    if (repeat_count_ > 0) {
      const int n = std::min(repeat_count_, want);
      std::fill(values + done, values + done + n, static_cast<T>(run_value_));
      repeat_count_ -= n;
      done += n;
    } else {
      const int n = std::min(literal_count_, want);
      const int got = reader_.UnpackBatch(bit_width_, n, values + done);
      literal_count_ -= got;
      done += got;
      if (got < n) break;
    }
  }
  return done;
}

template <typename T>
inline int RleDecoder::NextRun(int max_repeated, int max_literal, T* values, bool* repeated) {
  // Values of Get's window are the rest of a bit-packed run.
  ReturnWindow();
  if (literal_count_ == 0 && repeat_count_ == 0 && !NextCounts<T>()) return 0;
  if (repeat_count_ > 0) {
    const int n = std::min(repeat_count_, max_repeated);
    if (n <= 0) return 0;
    values[0] = static_cast<T>(run_value_);
    *repeated = true;
    repeat_count_ -= n;
    return n;
  }
  *repeated = false;
  const int got = reader_.UnpackBatch(bit_width_, std::min(literal_count_, max_literal), values);
  literal_count_ -= got;
  return got;
}

inline bool RleEncoder::Put(uint64_t value) {
  CHECK(bit_width_ == 64 || value < (1ULL << bit_width_));
  if (__builtin_expect(full_, 0)) return false;
  if (run_value_ == value) {
    ++repeat_count_;
    if (repeat_count_ > 8) {
      // The value belongs to the open repeated run.
      if (__builtin_expect(repeat_count_ >= MAX_REPEAT_COUNT, 0)) FlushRepeatedRun();
      return true;
    }
  } else {
    if (repeat_count_ >= 8) FlushRepeatedRun();
    repeat_count_ = 1;
    run_value_ = value;
  }
  pending_values_[num_buffered_values_++] = static_cast<int64_t>(value);
  if (num_buffered_values_ == 8) FlushBufferedValues(false);
  return true;
}

template <typename T>
inline bool RleEncoder::PutValues(const T* values, int n) {
  // Each value as the unsigned number of its width.
  const auto value = [values](int at) {
    return static_cast<uint64_t>(static_cast<std::make_unsigned_t<T>>(values[at]));
  };
  int i = 0;
  while (i < n) {
    if (__builtin_expect(full_, 0)) return false;
    if (repeat_count_ >= 8) {
      // An open repeated run takes every further copy of its value (no
      // value is buffered then).
      int m = 0;
      while (i + m < n && value(i + m) == run_value_) ++m;
      if (repeat_count_ + static_cast<int64_t>(m) < MAX_REPEAT_COUNT) {
        repeat_count_ += m;
        i += m;
        if (i == n) return true;
      }
      // The next value ends the run, or the run reaches its longest.
      if (!Put(value(i))) return false;
      ++i;
      continue;
    }
    if (num_buffered_values_ != 0) {
      const int need = 8 - num_buffered_values_;
      if (n - i < need) {
        if (!Put(value(i))) return false;
        ++i;
        continue;
      }
      // The rest of a started group (after a repeated run ended): Put of
      // each only buffers it and counts the trailing run until the 8th,
      // since the count cannot reach 8 before.
      uint64_t bits = 0;
      for (int k = 0; k < need; ++k) {
        const uint64_t v = value(i + k);
        bits |= v;
        repeat_count_ = v == run_value_ ? repeat_count_ + 1 : 1;
        run_value_ = v;
        pending_values_[num_buffered_values_++] = static_cast<int64_t>(v);
      }
      CHECK(bit_width_ == 64 || (bits >> bit_width_) == 0);
      i += need;
      FlushBufferedValues(false);
      continue;
    }
    if (n - i < 8) {
      if (!Put(value(i))) return false;
      ++i;
      continue;
    }
    // A group of 8 from a group boundary outside a repeated run, where the
    // trailing count is 0: Put of each would find the 8 all equal (a
    // repeated run opens) or not (they join the bit-packed run).
    const T* group = values + i;
    uint64_t bits = 0;
    bool equal = true;
    for (int k = 0; k < 8; ++k) {
      bits |= value(i + k);
      equal &= group[k] == group[0];
    }
    CHECK(bit_width_ == 64 || (bits >> bit_width_) == 0);
    DCHECK_EQ(repeat_count_, 0);
    const uint64_t first = value(i);
    const uint64_t last = value(i + 7);
    i += 8;
    if (equal) {
      run_value_ = first;
      repeat_count_ = 8;
      if (literal_count_ != 0) FlushLiteralRun(true);
      continue;
    }
    run_value_ = last;
    if (literal_indicator_byte_ == nullptr) {
      literal_indicator_byte_ = writer_.GetNextBytePtr(1);
      CHECK(literal_indicator_byte_ != nullptr) << "There is a bug in using CheckBufferFull()";
    }
    const bool ok = writer_.PutValues(group, 8, bit_width_);
    CHECK(ok) << "There is a bug in using CheckBufferFull()";
    literal_count_ += 8;
    if (literal_count_ / 8 >= 63) FlushLiteralRun(true);
  }
  return true;
}

inline void RleEncoder::FlushBufferedValues(bool done) {
  if (repeat_count_ >= 8) {
    // All 8 are equal: they start a repeated run, and end any bit-packed one.
    num_buffered_values_ = 0;
    if (literal_count_ != 0) {
      CHECK_EQ(literal_count_ % 8, 0);
      FlushLiteralRun(true);
    }
    return;
  }
  literal_count_ += num_buffered_values_;
  const int num_groups = BitUtil::Ceil(literal_count_, 8);
  // 63 groups keep the header in one byte.
  FlushLiteralRun(done || num_groups >= 63);
  repeat_count_ = 0;
}

inline void RleEncoder::FlushLiteralRun(bool update_indicator_byte) {
  if (literal_indicator_byte_ == nullptr) {
    literal_indicator_byte_ = writer_.GetNextBytePtr(1);
    CHECK(literal_indicator_byte_ != nullptr) << "There is a bug in using CheckBufferFull()";
  }
  // Put checked every value against the bit width.
  const bool ok = writer_.PutValues(pending_values_, num_buffered_values_, bit_width_);
  CHECK(ok) << "There is a bug in using CheckBufferFull()";
  num_buffered_values_ = 0;
  if (update_indicator_byte) {
    const int num_groups = literal_count_ / 8;
    const int indicator_value = (num_groups << 1) | 1;
    CHECK_EQ(indicator_value & ~0xFF, 0);
    *literal_indicator_byte_ = static_cast<uint8_t>(indicator_value);
    literal_indicator_byte_ = nullptr;
    literal_count_ = 0;
    CheckBufferFull();
  }
}

inline void RleEncoder::FlushRepeatedRun() {
  CHECK_GT(repeat_count_, 0);
  bool result = writer_.PutVlqInt(repeat_count_ << 1);
  result &= writer_.PutAligned(static_cast<int64_t>(run_value_), BitUtil::Ceil(bit_width_, 8));
  CHECK(result) << "There is a bug in using CheckBufferFull()";
  num_buffered_values_ = 0;
  repeat_count_ = 0;
  CheckBufferFull();
}

inline int RleEncoder::Flush() {
  if (literal_count_ > 0 || repeat_count_ > 0 || num_buffered_values_ > 0) {
    const bool all_repeat = literal_count_ == 0 &&
        (repeat_count_ == num_buffered_values_ || num_buffered_values_ == 0);
    if (repeat_count_ > 0 && all_repeat) {
      // However short: the end of the stream needs no whole group.
      FlushRepeatedRun();
    } else {
      // Pad the last group with zeros.
      if (num_buffered_values_ > 0) {
        while (num_buffered_values_ < 8) pending_values_[num_buffered_values_++] = 0;
      }
      literal_count_ += num_buffered_values_;
      FlushLiteralRun(true);
      repeat_count_ = 0;
    }
  }
  writer_.Flush();
  CHECK_EQ(num_buffered_values_, 0);
  CHECK_EQ(literal_count_, 0);
  CHECK_EQ(repeat_count_, 0);
  return writer_.bytes_written();
}

}  // namespace orvex

#endif
