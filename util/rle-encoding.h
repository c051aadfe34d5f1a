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
  // ('*val' is then unchanged). Values of a bit-packed run are unpacked a
  // block at a time (never past the run) and handed out from there, so a
  // value a call costs about what the batched forms do; a cut-off run
  // still gives false at the first value that is not there.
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
  // Get once the unpacked block is used up: the next run, a repeated
  // run's value or a new block.
  template <typename T>
  bool GetSlow(T* val);
  // Unpacks the next block of the current bit-packed run; false when none
  // of it is there.
  template <typename T>
  bool FillBlock();
  // Moves up to 'max' unpacked values not yet handed out to 'values'.
  template <typename T>
  int TakeBlock(T* values, int max);

  static constexpr int kBlock = 64;

  BitReader reader_;
  int bit_width_;
  uint64_t run_value_;
  // Values still to return from the current repeated or bit-packed run (a
  // bit-packed run's count leaves out the unpacked block).
  int repeat_count_;
  int literal_count_;
  // Unpacked values of the current bit-packed run: the last 'block_left_'
  // of 'block_' are not yet handed out (one count to load and store per
  // value). It is 16-bit so that a store through Get's 32-bit target cannot
  // alias it (it is not reloaded after one).
  uint16_t block_left_ = 0;
  uint32_t block_[kBlock] = {};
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
    literal_count_ = static_cast<int>(count) * 8;
  } else {
    T value = 0;
    if (!reader_.GetAligned<T>(BitUtil::Ceil(bit_width_, 8), &value)) return EndStream();
    run_value_ = static_cast<uint64_t>(value);
    repeat_count_ = static_cast<int>(count);
  }
  return true;
}

template <typename T>
inline bool RleDecoder::FillBlock() {
  // As for a single read: a target too narrow for the width is a caller's
  // fault.
  CHECK(bit_width_ <= static_cast<int>(sizeof(T) * 8));
  const int n = std::min(literal_count_, kBlock);
  const int got = reader_.UnpackBatch(bit_width_, n, block_ + kBlock - n);
  if (got < n) {
    // Cut off: the values read go last.
    memmove(block_ + kBlock - got, block_ + kBlock - n, sizeof(uint32_t) * got);
  }
  literal_count_ -= got;
  block_left_ = static_cast<uint16_t>(got);
  return got > 0;
}

template <typename T>
inline int RleDecoder::TakeBlock(T* values, int max) {
  const int n = std::max(std::min(static_cast<int>(block_left_), max), 0);
  const uint32_t* from = block_ + kBlock - block_left_;
  for (int i = 0; i < n; ++i) values[i] = static_cast<T>(from[i]);
  block_left_ = static_cast<uint16_t>(block_left_ - n);
  return n;
}

template <typename T>
inline bool RleDecoder::GetSlow(T* val) {
  if (literal_count_ == 0 && repeat_count_ == 0 && !NextCounts<T>()) return false;
  if (repeat_count_ > 0) {
    *val = static_cast<T>(run_value_);
    --repeat_count_;
    return true;
  }
  if (!FillBlock<T>()) return false;
  *val = static_cast<T>(block_[kBlock - block_left_]);
  --block_left_;
  return true;
}

template <typename T>
inline __attribute__((always_inline)) bool RleDecoder::Get(T* val) {
  if (__builtin_expect(block_left_ != 0, 1)) {
    *val = static_cast<T>(block_[kBlock - block_left_]);
    --block_left_;
    return true;
  }
  return GetSlow(val);
}

template <typename T>
inline int RleDecoder::GetValues(T* values, int num_values) {
  // Values Get unpacked ahead come first.
  int done = TakeBlock(values, num_values);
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
  // Values Get unpacked ahead are the rest of a bit-packed run.
  if (block_left_ != 0) {
    *repeated = false;
    return TakeBlock(values, max_literal);
  }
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
