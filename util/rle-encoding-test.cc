// Copyright (c) the Orvex developers.
//
// The bit streams and the run-length / bit-packed hybrid: the byte forms the
// format fixes, the reader's edges, a round-trip property over widths,
// lengths and run patterns, and damaged streams, each decoded from a heap
// buffer of exactly its length so that a read past the end is an
// AddressSanitizer report.

#include "util/rle-encoding.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "util/bit-stream-utils.h"
#include "util/rle-test-util.h"

namespace orvex {
namespace {

typedef std::vector<uint8_t> Bytes;

std::string Hex(const uint8_t* data, int len) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (int i = 0; i < len; ++i) {
    if (i > 0) out += ' ';
    out += digits[data[i] >> 4];
    out += digits[data[i] & 15];
  }
  return out;
}

// The stream the encoder writes for 'values', over a buffer of 'buffer_len'
// bytes (0: MaxBufferSize with room to spare).
Bytes Encode(int bit_width, const std::vector<uint64_t>& values, int buffer_len = 0) {
  if (buffer_len == 0) {
    buffer_len = 2 * RleEncoder::MaxBufferSize(bit_width, static_cast<int>(values.size())) + 64;
  }
  Bytes buffer(buffer_len);
  RleEncoder encoder(buffer.data(), buffer_len, bit_width);
  for (uint64_t v : values) EXPECT_TRUE(encoder.Put(v));
  buffer.resize(encoder.Flush());
  return buffer;
}

// A heap copy of exactly the bytes, so that ASan sees any read past them.
struct ExactBuffer {
  explicit ExactBuffer(const Bytes& bytes) : len(static_cast<int>(bytes.size())) {
    data.reset(new uint8_t[bytes.empty() ? 1 : bytes.size()]);
    if (!bytes.empty()) memcpy(data.get(), bytes.data(), bytes.size());
  }
  std::unique_ptr<uint8_t[]> data;
  int len;
};

// Every value the stream yields until Get fails, at most 'limit'.
std::vector<int64_t> DecodeAll(const Bytes& bytes, int bit_width, size_t limit) {
  ExactBuffer exact(bytes);
  RleDecoder decoder(exact.data.get(), exact.len, bit_width);
  std::vector<int64_t> out;
  int32_t v;
  while (out.size() < limit && decoder.Get(&v)) out.push_back(static_cast<uint32_t>(v));
  return out;
}

TEST(RleEncodingTest, WorkedExamples) {
  struct Case {
    int bit_width;
    std::vector<uint64_t> values;
    std::string bytes;
  };
  std::vector<uint64_t> ten_ones_then_2_3(10, 1);
  ten_ones_then_2_3.push_back(2);
  ten_ones_then_2_3.push_back(3);
  std::vector<uint64_t> zeros_then_ones(8, 0);
  zeros_then_ones.insert(zeros_then_ones.end(), 8, 1);
  const Case cases[] = {
      {3, {0, 1, 2, 3, 4, 5, 6, 7}, "03 88 C6 FA"},
      {2, ten_ones_then_2_3, "14 01 03 0E 00"},
      {1, zeros_then_ones, "10 00 10 01"},
      {3, {5, 5, 5}, "06 05"},
      {2, {1, 2, 2}, "03 29 00"},
      {3, {7}, "02 07"},
      {1, {}, ""},
      // A value of two bytes in a repeated run, little-endian.
      {12, {0xABC, 0xABC}, "04 BC 0A"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("width " + std::to_string(c.bit_width) + ", " +
                 std::to_string(c.values.size()) + " values");
    Bytes bytes = Encode(c.bit_width, c.values);
    EXPECT_EQ(c.bytes, Hex(bytes.data(), static_cast<int>(bytes.size())));
    std::vector<int64_t> expected(c.values.begin(), c.values.end());
    std::vector<int64_t> decoded = DecodeAll(bytes, c.bit_width, c.values.size());
    EXPECT_EQ(expected, decoded);
  }
}

TEST(RleEncodingTest, BufferSizes) {
  const int widths[] = {1, 2, 8, 16, 32};
  const int sizes[] = {65, 129, 513, 1025, 2049};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(sizes[i], RleEncoder::MinBufferSize(widths[i]));
  EXPECT_EQ(129, RleEncoder::MaxBufferSize(2, 512));
  EXPECT_EQ(2 * 129, RleEncoder::MaxBufferSize(2, 513));

  // Eight equal values then eight mixed ones, 32 times: every block costs a
  // repeated run and a bit-packed group, more than the estimate.
  std::vector<uint64_t> values;
  for (int block = 0; block < 32; ++block) {
    values.insert(values.end(), 8, 1);
    const uint64_t mixed[] = {0, 2, 3, 0, 2, 3, 0, 2};
    values.insert(values.end(), mixed, mixed + 8);
  }
  Bytes bytes = Encode(2, values);
  EXPECT_EQ(160u, bytes.size());
  EXPECT_GT(static_cast<int>(bytes.size()), RleEncoder::MaxBufferSize(2, 512));
  std::vector<int64_t> expected(values.begin(), values.end());
  EXPECT_EQ(expected, DecodeAll(bytes, 2, values.size()));
}

TEST(BitStreamTest, ReaderEdges) {
  {
    // 24 bits: the 25th one-bit value is not there.
    ExactBuffer exact({0xFF, 0x00, 0xAA});
    BitReader reader(exact.data.get(), exact.len);
    int32_t word = 0;
    EXPECT_FALSE(reader.GetAligned(4, &word));
    EXPECT_EQ(0, reader.bytes_consumed());
    std::string bits;
    bool bit;
    for (int i = 0; i < 24; ++i) {
      ASSERT_TRUE(reader.GetValue(1, &bit));
      bits += bit ? '1' : '0';
    }
    EXPECT_EQ("111111110000000001010101", bits);
    EXPECT_FALSE(reader.GetValue(1, &bit));
    EXPECT_EQ(3, reader.bytes_consumed());
  }
  {
    // A value across the staged 64-bit word: bits 60 to 67.
    Bytes bytes(16, 0);
    bytes[7] = 0xA0;  // bits 60-63: 1010
    bytes[8] = 0x05;  // bits 64-67: 0101
    ExactBuffer exact(bytes);
    BitReader reader(exact.data.get(), exact.len);
    int32_t v;
    ASSERT_TRUE(reader.GetValue(30, &v));
    ASSERT_TRUE(reader.GetValue(30, &v));
    ASSERT_TRUE(reader.GetValue(8, &v));
    EXPECT_EQ(0x5A, v);
    // GetAligned skips the rest of byte 8.
    uint8_t b;
    ASSERT_TRUE(reader.GetAligned(1, &b));
    EXPECT_EQ(0, b);
    EXPECT_EQ(10, reader.bytes_consumed());
  }
  {
    // A variable-length integer cut off, and one of more than 5 bytes.
    ExactBuffer cut({0x80, 0x80});
    BitReader reader(cut.data.get(), cut.len);
    int32_t v;
    EXPECT_FALSE(reader.GetVlqInt(&v));
    ExactBuffer longer({0x80, 0x80, 0x80, 0x80, 0x80, 0x01});
    BitReader long_reader(longer.data.get(), longer.len);
    EXPECT_FALSE(long_reader.GetVlqInt(&v));
    ExactBuffer ok({0xAC, 0x02, 0xFF, 0xFF, 0xFF, 0xFF, 0x07});
    BitReader ok_reader(ok.data.get(), ok.len);
    ASSERT_TRUE(ok_reader.GetVlqInt(&v));
    EXPECT_EQ(300, v);
    ASSERT_TRUE(ok_reader.GetVlqInt(&v));
    EXPECT_EQ(std::numeric_limits<int32_t>::max(), v);
  }
  {
    // Width 0: values of no bits, runs without value bytes.
    ExactBuffer exact({0x06, 0x03});
    RleDecoder decoder(exact.data.get(), exact.len, 0);
    std::vector<int32_t> got;
    int32_t v = 99;
    while (got.size() < 20 && decoder.Get(&v)) got.push_back(v);
    EXPECT_EQ(std::vector<int32_t>(11, 0), got);  // 3 repeated, 8 bit-packed
    BitReader empty(exact.data.get(), 0);
    v = 5;
    EXPECT_TRUE(empty.GetValue(0, &v));
    EXPECT_EQ(0, v);
  }
  {
    // A one-group header gives 8 values; "14 01" at width 2 gives ten 1s.
    EXPECT_EQ(8u, DecodeAll({0x03, 0x88, 0xC6, 0xFA}, 3, 100).size());
    EXPECT_EQ(std::vector<int64_t>(10, 1), DecodeAll({0x14, 0x01}, 2, 100));
  }
  {
    // Narrow targets: 8-bit values of a repeated and a bit-packed run.
    ExactBuffer exact({0x04, 0xFE, 0x03, 1, 2, 3, 4, 5, 6, 7, 8});
    RleDecoder decoder(exact.data.get(), exact.len, 8);
    std::vector<int> got;
    uint8_t v;
    while (decoder.Get(&v)) got.push_back(v);
    EXPECT_EQ((std::vector<int>{254, 254, 1, 2, 3, 4, 5, 6, 7, 8}), got);
  }
}

TEST(BitStreamTest, WriterFlushedUnalignedTwice) {
  Bytes buffer(4, 0xEE);
  BitWriter writer(buffer.data(), 4);
  ASSERT_TRUE(writer.PutValue(5, 3));
  writer.Flush(false);
  EXPECT_EQ(1, writer.bytes_written());
  EXPECT_EQ(0x05, buffer[0]);
  ASSERT_TRUE(writer.PutValue(0x3F, 6));
  writer.Flush(false);
  // The first byte is stored again with the new bits; 9 bits take 2 bytes.
  EXPECT_EQ(2, writer.bytes_written());
  EXPECT_EQ(0xFD, buffer[0]);
  EXPECT_EQ(0x01, buffer[1]);
  EXPECT_EQ(0xEE, buffer[2]);
  // Aligned writes start on the next byte; a variable-length integer that
  // does not fit is refused.
  ASSERT_TRUE(writer.PutAligned<uint8_t>(0x42, 1));
  EXPECT_EQ(0x42, buffer[2]);
  EXPECT_FALSE(writer.PutVlqInt(300));
  EXPECT_EQ(nullptr, writer.GetNextBytePtr(1));
  EXPECT_FALSE(writer.PutValue(1, 1));
}

// Pages may be up to 2 GiB: bit positions of such buffers overflow 32 bits.
TEST(BitStreamTest, BuffersAbove256MiB) {
  const size_t len = size_t{1} << 29;
  void* mem = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                   -1, 0);
  ASSERT_NE(MAP_FAILED, mem);
  uint8_t* bytes = static_cast<uint8_t*>(mem);
  bytes[0] = 0x2A;
  BitReader reader(bytes, static_cast<int>(len));
  int32_t v;
  ASSERT_TRUE(reader.GetValue(8, &v));
  EXPECT_EQ(0x2A, v);
  BitWriter writer(bytes, static_cast<int>(len));
  EXPECT_TRUE(writer.PutValue(7, 3));
  EXPECT_TRUE(writer.PutAligned<int32_t>(1, 4));
  writer.Flush();
  EXPECT_EQ(7, bytes[0]);
  munmap(mem, len);
}

// Widths and run shapes drawn at random (fixed seed): every value the
// encoder takes decodes back in order, and it refuses values only once less
// than a run's room is left.
TEST(RleEncodingTest, RoundTripProperty) {
  std::mt19937_64 rng(79);
  for (int round = 0; round < 600; ++round) {
    const int bit_width = 1 + static_cast<int>(rng() % 32);
    const uint64_t max_value = bit_width == 64 ? ~0ULL : (1ULL << bit_width) - 1;
    const int pattern = static_cast<int>(rng() % 6);
    const int num_values = static_cast<int>(rng() % 3000);
    std::vector<uint64_t> values;
    uint64_t a = rng() & max_value;
    uint64_t b = rng() & max_value;
    for (int i = 0; i < num_values; ++i) {
      switch (pattern) {
        case 0: values.push_back(a); break;
        case 1: values.push_back(i % 2 == 0 ? a : b); break;
        case 2: case 3: case 4: {
          // Runs of 7, 8 or 9 equal values.
          const int run = 5 + pattern;
          values.push_back((i / run) % 2 == 0 ? a : b);
          break;
        }
        default: values.push_back(rng() & max_value); break;
      }
    }
    if (pattern == 5 && bit_width > 2 && rng() % 2 == 0) {
      // Mixed: random stretches of repeats inside random values.
      for (size_t i = 0; i + 20 < values.size(); i += 37) {
        std::fill(values.begin() + i, values.begin() + i + (rng() % 20), values[i]);
      }
    }
    const bool tight = rng() % 3 == 0;
    const int buffer_len = tight ? RleEncoder::MinBufferSize(bit_width)
                                 : RleEncoder::MinBufferSize(bit_width) + static_cast<int>(rng() % 4000);
    SCOPED_TRACE("round " + std::to_string(round) + ", width " + std::to_string(bit_width) +
                 ", pattern " + std::to_string(pattern) + ", buffer " +
                 std::to_string(buffer_len));
    Bytes buffer(buffer_len);
    RleEncoder encoder(buffer.data(), buffer_len, bit_width);
    size_t taken = 0;
    while (taken < values.size() && encoder.Put(values[taken])) ++taken;
    if (taken < values.size()) {
      EXPECT_GT(encoder.len() + RleEncoder::MinBufferSize(bit_width), buffer_len);
      EXPECT_FALSE(encoder.Put(values[taken]));
    }
    const int len = encoder.Flush();
    ASSERT_LE(len, buffer_len);
    buffer.resize(len);
    std::vector<int64_t> expected(values.begin(), values.begin() + taken);
    EXPECT_EQ(expected, DecodeAll(buffer, bit_width, taken));

    // The encoder starts over after Clear.
    Bytes again(buffer_len);
    RleEncoder reused(again.data(), buffer_len, bit_width);
    reused.Put(max_value);
    reused.Clear();
    for (size_t i = 0; i < taken; ++i) ASSERT_TRUE(reused.Put(values[i]));
    ASSERT_EQ(len, reused.Flush());
    again.resize(len);
    EXPECT_EQ(buffer, again);
  }
}

// Hand-made streams of widths 0 to 32, mixing both kinds of run as other
// writers may (repeated runs shorter than 8, long bit-packed runs).
TEST(RleEncodingTest, DecodesHandMadeStreams) {
  std::mt19937_64 rng(7979);
  for (int round = 0; round < 300; ++round) {
    const int bit_width = static_cast<int>(rng() % 33);
    const uint64_t mask = bit_width == 0 ? 0 : (bit_width == 64 ? ~0ULL : (1ULL << bit_width) - 1);
    Bytes buffer(1 << 16);
    BitWriter writer(buffer.data(), static_cast<int>(buffer.size()));
    std::vector<int64_t> expected;
    const int runs = 1 + static_cast<int>(rng() % 20);
    for (int r = 0; r < runs; ++r) {
      if (rng() % 2 == 0) {
        const int count = 1 + static_cast<int>(rng() % 300);
        const uint64_t value = rng() & mask;
        ASSERT_TRUE(writer.PutVlqInt(count << 1));
        ASSERT_TRUE(writer.PutAligned<uint64_t>(value, BitUtil::Ceil(bit_width, 8)));
        expected.insert(expected.end(), count, static_cast<int64_t>(value));
      } else {
        const int groups = 1 + static_cast<int>(rng() % 100);
        ASSERT_TRUE(writer.PutVlqInt((groups << 1) | 1));
        for (int i = 0; i < groups * 8; ++i) {
          const uint64_t value = rng() & mask;
          ASSERT_TRUE(writer.PutValue(value, bit_width));
          expected.push_back(static_cast<int64_t>(value));
        }
        writer.Flush(true);
      }
    }
    writer.Flush();
    buffer.resize(writer.bytes_written());
    SCOPED_TRACE("round " + std::to_string(round) + ", width " + std::to_string(bit_width));
    // The stream ends exactly with its last run.
    EXPECT_EQ(expected, DecodeAll(buffer, bit_width, expected.size() + 1));
  }
}

// Damaged streams: Get is false at the damage, never reads past the buffer.
TEST(RleEncodingTest, MalformedRunsGiveFalse) {
  struct Case {
    const char* what;
    int bit_width;
    Bytes bytes;
    // Values to read before the damage.
    std::vector<int64_t> before;
  };
  const Case cases[] = {
      {"header of 6 bytes", 1, {0x80, 0x80, 0x80, 0x80, 0x80, 0x01, 0x00}, {}},
      {"header cut off", 1, {0x80, 0x80}, {}},
      {"repeated run of no values", 8, {0x00, 0x05, 0x02, 0x05}, {}},
      {"bit-packed run of no groups", 8, {0x01, 0x02, 0x05}, {}},
      {"header of 2^31", 1, {0x80, 0x80, 0x80, 0x80, 0x08, 0x01}, {}},
      {"header of 2^35 - 1", 1, {0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 0x01}, {}},
      {"bit-packed run of 2^30 - 1 groups", 0, {0xFF, 0xFF, 0xFF, 0xFF, 0x07}, {}},
      {"repeated value cut off", 16, {0x02, 0x05}, {}},
      {"repeated value cut off after a run", 8, {0x02, 0x07, 0x02}, {7}},
      {"bit-packed values cut off", 3, {0x03, 0x88}, {0, 1}},
      {"bit-packed run without values", 1, {0x03}, {}},
      {"empty stream", 5, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.before, DecodeAll(c.bytes, c.bit_width, 1000));
  }
  // The largest header that fits 31 bits is a run like any other.
  std::vector<int64_t> got = DecodeAll({0xFE, 0xFF, 0xFF, 0xFF, 0x07, 0x09}, 8, 3);
  EXPECT_EQ(std::vector<int64_t>(3, 9), got);
}

// Reads the stream with GetValues in random block sizes (1 to 300, so runs
// and bit-packed groups are cut at every offset), mixed with single Gets:
// the same values as DecodeAll, the same end (a short count, then nothing),
// never a byte outside the buffer.
template <typename T>
std::vector<int64_t> DecodeBatched(const Bytes& bytes, int bit_width, size_t limit,
                                   std::mt19937_64* rng) {
  ExactBuffer exact(bytes);
  RleDecoder decoder(exact.data.get(), exact.len, bit_width);
  std::vector<int64_t> out;
  std::vector<T> block;
  while (out.size() < limit) {
    if ((*rng)() % 4 == 0) {
      T v;
      if (!decoder.Get(&v)) break;
      out.push_back(static_cast<int64_t>(static_cast<std::make_unsigned_t<T>>(v)));
      continue;
    }
    const int want = static_cast<int>(std::min<size_t>(1 + (*rng)() % 300, limit - out.size()));
    // Marked, so that a slot written past the count shows.
    block.assign(want + 1, static_cast<T>(0x5A));
    const int got = decoder.GetValues(block.data(), want);
    EXPECT_LE(got, want);
    for (int i = got; i <= want; ++i) EXPECT_EQ(static_cast<T>(0x5A), block[i]) << i;
    for (int i = 0; i < got; ++i) {
      out.push_back(static_cast<int64_t>(static_cast<std::make_unsigned_t<T>>(block[i])));
    }
    if (got < want) {
      // The end stays the end.
      EXPECT_EQ(0, decoder.GetValues(block.data(), want));
      T v;
      EXPECT_FALSE(decoder.Get(&v));
      break;
    }
  }
  return out;
}

TEST(RleEncodingTest, BatchedDecodeMatchesSingleValues) {
  std::mt19937_64 rng(8079);
  for (int round = 0; round < 400; ++round) {
    const int bit_width = static_cast<int>(rng() % 33);
    const uint64_t mask = bit_width == 0 ? 0 : (1ULL << bit_width) - 1;
    // Other writers' streams: short repeated runs, long bit-packed runs,
    // and a last run cut anywhere (a truncated run).
    Bytes buffer(1 << 16);
    BitWriter writer(buffer.data(), static_cast<int>(buffer.size()));
    const int runs = 1 + static_cast<int>(rng() % 12);
    for (int r = 0; r < runs; ++r) {
      if (rng() % 2 == 0) {
        ASSERT_TRUE(writer.PutVlqInt((1 + static_cast<int>(rng() % 300)) << 1));
        ASSERT_TRUE(writer.PutAligned<uint64_t>(rng() & mask, BitUtil::Ceil(bit_width, 8)));
      } else {
        const int groups = 1 + static_cast<int>(rng() % 70);
        ASSERT_TRUE(writer.PutVlqInt((groups << 1) | 1));
        for (int i = 0; i < groups * 8; ++i) ASSERT_TRUE(writer.PutValue(rng() & mask, bit_width));
        writer.Flush(true);
      }
    }
    writer.Flush();
    buffer.resize(writer.bytes_written());
    if (rng() % 3 == 0 && !buffer.empty()) buffer.resize(rng() % buffer.size());
    SCOPED_TRACE("round " + std::to_string(round) + ", width " + std::to_string(bit_width) +
                 ", " + std::to_string(buffer.size()) + " bytes");
    const std::vector<int64_t> expected = DecodeAll(buffer, bit_width, 1 << 20);
    EXPECT_EQ(expected, DecodeBatched<int32_t>(buffer, bit_width, 1 << 20, &rng));
    if (bit_width <= 8) {
      EXPECT_EQ(expected, DecodeBatched<uint8_t>(buffer, bit_width, 1 << 20, &rng));
    }
    // A caller that asks for fewer than the stream holds stops there.
    if (!expected.empty()) {
      const size_t limit = rng() % expected.size();
      EXPECT_EQ(std::vector<int64_t>(expected.begin(), expected.begin() + limit),
                DecodeBatched<int32_t>(buffer, bit_width, limit, &rng));
    }
  }
}

TEST(RleEncodingTest, BatchedDecodeOfMalformedRuns) {
  const struct {
    const char* what;
    int bit_width;
    Bytes bytes;
  } cases[] = {
      {"header of 6 bytes", 1, {0x80, 0x80, 0x80, 0x80, 0x80, 0x01, 0x00}},
      {"repeated run of no values", 8, {0x00, 0x05, 0x02, 0x05}},
      {"bit-packed run of no groups after a run", 8, {0x04, 0x09, 0x01, 0x02, 0x05}},
      {"header of 2^31", 1, {0x80, 0x80, 0x80, 0x80, 0x08, 0x01}},
      {"repeated value cut off after a run", 8, {0x02, 0x07, 0x02}},
      {"bit-packed values cut off", 3, {0x03, 0x88}},
      {"bit-packed group of width 17 cut off", 17, {0x03, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {"empty stream", 5, {}},
  };
  std::mt19937_64 rng(80);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (int repeat = 0; repeat < 20; ++repeat) {
      EXPECT_EQ(DecodeAll(c.bytes, c.bit_width, 1000),
                DecodeBatched<int32_t>(c.bytes, c.bit_width, 1000, &rng));
    }
  }
}

// UnpackBatch against GetValue from every start (after unaligned single
// reads and aligned ones), up to and past the buffer's end.
TEST(BitStreamTest, UnpackBatchMatchesGetValue) {
  std::mt19937_64 rng(1979);
  for (int round = 0; round < 3000; ++round) {
    const int len = static_cast<int>(rng() % 41);
    Bytes bytes(len);
    for (uint8_t& b : bytes) b = static_cast<uint8_t>(rng());
    ExactBuffer exact(bytes);
    const int bit_width = static_cast<int>(rng() % 33);
    const int skip_bits = static_cast<int>(rng() % 12);
    const bool aligned = rng() % 4 == 0;
    const int want = static_cast<int>(rng() % 400);
    SCOPED_TRACE("round " + std::to_string(round) + ", " + std::to_string(len) + " bytes, width " +
                 std::to_string(bit_width) + ", skip " + std::to_string(skip_bits));
    BitReader single(exact.data.get(), exact.len);
    BitReader batch(exact.data.get(), exact.len);
    for (BitReader* r : {&single, &batch}) {
      uint32_t skipped;
      if (skip_bits > 0) r->GetValue(skip_bits, &skipped);
      uint8_t byte;
      if (aligned) r->GetAligned(1, &byte);
    }
    std::vector<uint32_t> expected;
    uint32_t v;
    while (static_cast<int>(expected.size()) < want && single.GetValue(bit_width, &v)) {
      expected.push_back(v);
    }
    std::vector<uint32_t> got(want + 1, 0xDEADBEEF);
    const int n = batch.UnpackBatch(bit_width, want, got.data());
    ASSERT_EQ(static_cast<int>(expected.size()), n);
    EXPECT_EQ(expected, std::vector<uint32_t>(got.begin(), got.begin() + n));
    EXPECT_EQ(0xDEADBEEF, got[n]);
    // Both stand at the same place: the next reads agree.
    EXPECT_EQ(single.bytes_consumed(), batch.bytes_consumed());
    uint32_t a = 0, b = 0;
    const int next_bits = static_cast<int>(rng() % 33);
    EXPECT_EQ(single.GetValue(next_bits, &a), batch.GetValue(next_bits, &b));
    EXPECT_EQ(a, b);
  }
}


// Get, GetValues and NextRun mixed at random on one decoder (calls of 1 to
// 150 values, so the values Get unpacks ahead are split at every offset):
// every value the model reads, in order, none skipped or given twice, and
// the end (a false Get, a short or zero count) at the same value, after
// which every call finds nothing.
template <typename T>
std::vector<int64_t> DecodeMixed(const Bytes& bytes, int bit_width, size_t limit,
                                 std::mt19937_64* rng) {
  ExactBuffer exact(bytes);
  RleDecoder decoder(exact.data.get(), exact.len, bit_width);
  auto as_int = [](T v) { return static_cast<int64_t>(static_cast<std::make_unsigned_t<T>>(v)); };
  std::vector<int64_t> out;
  std::vector<T> block;
  bool ended = false;
  while (out.size() < limit && !ended) {
    const int want = static_cast<int>(std::min<size_t>(1 + (*rng)() % 150, limit - out.size()));
    block.assign(want + 1, static_cast<T>(0x5A));
    switch ((*rng)() % 3) {
      case 0:
        for (int i = 0; i < want && !ended; ++i) {
          T v = static_cast<T>(0x5A);
          if (decoder.Get(&v)) {
            out.push_back(as_int(v));
          } else {
            EXPECT_EQ(static_cast<T>(0x5A), v);
            ended = true;
          }
        }
        break;
      case 1: {
        const int got = decoder.GetValues(block.data(), want);
        EXPECT_LE(got, want);
        for (int i = got; i <= want; ++i) EXPECT_EQ(static_cast<T>(0x5A), block[i]) << i;
        for (int i = 0; i < got; ++i) out.push_back(as_int(block[i]));
        ended = got < want;
        break;
      }
      default: {
        bool repeated = false;
        const int max_repeated = 1 + static_cast<int>((*rng)() % want);
        const int got = decoder.NextRun(max_repeated, want, block.data(), &repeated);
        EXPECT_LE(got, repeated ? max_repeated : want);
        for (int i = 0; i < got; ++i) out.push_back(as_int(block[repeated ? 0 : i]));
        ended = got == 0;
        break;
      }
    }
  }
  if (ended) {
    T v;
    EXPECT_FALSE(decoder.Get(&v));
    EXPECT_EQ(0, decoder.GetValues(block.data(), 5));
    bool repeated;
    EXPECT_EQ(0, decoder.NextRun(5, 5, block.data(), &repeated));
  }
  return out;
}

TEST(RleEncodingTest, SingleAndBatchedCallsMatchAModel) {
  std::mt19937_64 rng(7919);
  for (int round = 0; round < 1500; ++round) {
    const int bit_width = round % 33;
    const Bytes stream = RandomStream(bit_width, &rng);
    SCOPED_TRACE("round " + std::to_string(round) + ", width " + std::to_string(bit_width) +
                 ", " + std::to_string(stream.size()) + " bytes");
    const size_t limit = 1 << 18;
    const std::vector<int64_t> expected = ModelDecode(stream, bit_width, limit);
    // Get alone, as the level readers call it.
    EXPECT_EQ(expected, DecodeAll(stream, bit_width, limit));
    EXPECT_EQ(expected, DecodeMixed<int32_t>(stream, bit_width, limit, &rng));
    if (bit_width <= 8) {
      EXPECT_EQ(expected, DecodeMixed<uint8_t>(stream, bit_width, limit, &rng));
    }
    if (bit_width <= 16) {
      EXPECT_EQ(expected, DecodeMixed<uint16_t>(stream, bit_width, limit, &rng));
    }
    // Stopping early leaves nothing behind that a later call would skip.
    if (!expected.empty()) {
      const size_t stop = rng() % expected.size();
      EXPECT_EQ(std::vector<int64_t>(expected.begin(), expected.begin() + stop),
                DecodeMixed<int32_t>(stream, bit_width, stop, &rng));
    }
  }
}

// Long bit-packed runs (up to 4,800 values, read in place a stretch at a
// time) and every cut among a stream's last 12 bytes, where single reads
// give way from word loads to the bytes that are left: Get alone and Get
// mixed with the batched forms read what the model reads, over buffers of
// exactly the stream's length.
TEST(RleEncodingTest, LongRunsAndEveryCutNearTheEndMatchAModel) {
  std::mt19937_64 rng(6007);
  for (int round = 0; round < 99; ++round) {
    const int bit_width = round % 33;
    const Bytes stream = RandomStream(bit_width, &rng, 600);
    const size_t limit = 1 << 18;
    for (size_t cut = 0; cut <= std::min<size_t>(12, stream.size()); ++cut) {
      const Bytes bytes(stream.begin(), stream.end() - cut);
      SCOPED_TRACE("round " + std::to_string(round) + ", width " + std::to_string(bit_width) +
                   ", " + std::to_string(bytes.size()) + " bytes");
      const std::vector<int64_t> expected = ModelDecode(bytes, bit_width, limit);
      EXPECT_EQ(expected, DecodeAll(bytes, bit_width, limit));
      EXPECT_EQ(expected, DecodeMixed<int32_t>(bytes, bit_width, limit, &rng));
      if (bit_width <= 8) {
        EXPECT_EQ(expected, DecodeMixed<uint8_t>(bytes, bit_width, limit, &rng));
      }
    }
  }
}

// BitReader against a model that holds only a bit position: random reads
// of every kind (values of 0 to 32 bits into 32-bit targets and of up to 8
// into 8-bit and bool ones, aligned reads of 0 to 4 bytes, variable-length
// integers) over buffers of 0 to 24 bytes until each is used up. Each read gives the model's result
// or fails where the model does, consuming what the model consumes; a
// failed aligned read leaves its target's bytes alone.
TEST(BitStreamTest, ReadsAsAModelDoesUpToTheEnd) {
  std::mt19937_64 rng(4409);
  for (int round = 0; round < 4000; ++round) {
    const int len = static_cast<int>(rng() % 25);
    Bytes bytes(len);
    for (uint8_t& b : bytes) b = static_cast<uint8_t>(rng());
    ExactBuffer exact(bytes);
    BitReader reader(exact.data.get(), exact.len);
    int64_t pos = 0;
    const int64_t total = static_cast<int64_t>(len) * 8;
    // Bits [from, from + n) of the buffer, least significant first.
    auto bits = [&bytes](int64_t from, int n) {
      uint64_t v = 0;
      for (int i = 0; i < n; ++i) {
        const int64_t bit = from + i;
        v |= static_cast<uint64_t>((bytes[bit / 8] >> (bit % 8)) & 1) << i;
      }
      return v;
    };
    // The model's aligned read of 'n' bytes; false, moving nothing, when
    // they are not all there.
    auto aligned = [&](int n, uint64_t* v) {
      const int64_t byte = (pos + 7) / 8;
      if ((byte + n) * 8 > total) return false;
      *v = bits(byte * 8, 8 * n);
      pos = (byte + n) * 8;
      return true;
    };
    int failures = 0;
    for (int step = 0; step < 200 && failures < 3; ++step) {
      SCOPED_TRACE("round " + std::to_string(round) + ", " + std::to_string(len) +
                   " bytes, step " + std::to_string(step) + " at bit " + std::to_string(pos));
      const int kind = static_cast<int>(rng() % 6);
      bool ok = false;
      bool model_ok = false;
      if (kind <= 1) {
        const int width = static_cast<int>(rng() % 33);
        uint32_t v = 0xA5A5A5A5u;
        ok = reader.GetValue(width, &v);
        model_ok = pos + width <= total;
        if (model_ok) {
          EXPECT_EQ(bits(pos, width), v) << "width " << width;
          pos += width;
        } else {
          EXPECT_EQ(0xA5A5A5A5u, v);
        }
      } else if (kind == 2) {
        const int width = static_cast<int>(rng() % 9);
        uint8_t v = 0x5A;
        ok = reader.GetValue(width, &v);
        model_ok = pos + width <= total;
        if (model_ok) {
          EXPECT_EQ(bits(pos, width), v) << "width " << width;
          pos += width;
        }
      } else if (kind == 3) {
        const int width = 1 + static_cast<int>(rng() % 8);
        bool v = false;
        ok = reader.GetValue(width, &v);
        model_ok = pos + width <= total;
        if (model_ok) {
          EXPECT_EQ(bits(pos, width) != 0, v) << "width " << width;
          pos += width;
        }
      } else if (kind == 4) {
        const int n = static_cast<int>(rng() % 5);
        uint32_t v = 0xA5A5A5A5u;
        ok = reader.GetAligned(n, &v);
        uint64_t want = 0;
        model_ok = aligned(n, &want);
        const uint32_t kept = n == 4 ? 0 : (0xA5A5A5A5u >> (8 * n)) << (8 * n);
        if (model_ok) {
          EXPECT_EQ(kept | static_cast<uint32_t>(want), v) << n << " bytes";
        } else {
          EXPECT_EQ(0xA5A5A5A5u, v);
        }
      } else {
        int32_t v = 0;
        ok = reader.GetVlqInt(&v);
        uint32_t want = 0;
        model_ok = false;
        for (int i = 0; i < 5; ++i) {
          uint64_t byte;
          if (!aligned(1, &byte)) break;
          want |= static_cast<uint32_t>(byte & 0x7F) << (7 * i);
          if ((byte & 0x80) == 0) {
            model_ok = true;
            break;
          }
        }
        if (model_ok) {
          EXPECT_EQ(want, static_cast<uint32_t>(v));
        }
      }
      ASSERT_EQ(model_ok, ok) << "kind " << kind;
      ASSERT_EQ((pos + 7) / 8, reader.bytes_consumed());
      if (!ok) ++failures;
    }
  }
}

// A decoder assigned afresh (as SetData does) starts at the new stream,
// whatever Get had unpacked ahead from the old one.
TEST(RleEncodingTest, ReassignedDecoderStartsOver) {
  std::mt19937_64 rng(31);
  for (int bit_width : {1, 5, 8, 13, 17, 32}) {
    SCOPED_TRACE("width " + std::to_string(bit_width));
    const uint64_t mask = bit_width == 0 ? 0 : (1ULL << bit_width) - 1;
    std::vector<uint64_t> first_values(500);
    std::vector<uint64_t> second_values(300);
    for (uint64_t& v : first_values) v = rng() & mask;
    for (uint64_t& v : second_values) v = rng() & mask;
    const int encode_width = bit_width;
    const Bytes first = Encode(encode_width, first_values);
    const Bytes second = Encode(encode_width, second_values);
    ExactBuffer a(first);
    ExactBuffer b(second);
    RleDecoder decoder(a.data.get(), a.len, encode_width);
    int32_t v;
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(decoder.Get(&v));
      EXPECT_EQ(first_values[i], static_cast<uint32_t>(v));
    }
    decoder = RleDecoder(b.data.get(), b.len, encode_width);
    std::vector<int64_t> got;
    while (got.size() < second_values.size() && decoder.Get(&v)) got.push_back(static_cast<uint32_t>(v));
    EXPECT_EQ(std::vector<int64_t>(second_values.begin(), second_values.end()), got);
  }
}


// PutValues against Put one value at a time: over patterns of runs of
// every length around the group size, random values and long repeats,
// buffers as small as the encoder takes, and calls of both kinds mixed (so
// a batch starts inside a group, inside a repeated run and right after
// one), the encoder takes the same values, refuses at the same one and
// writes the same bytes.
template <typename T>
void CheckPutValuesAgainstPut(int bit_width, const std::vector<uint64_t>& values,
                              int buffer_len, std::mt19937_64* rng) {
  Bytes expected(buffer_len);
  RleEncoder one(expected.data(), buffer_len, bit_width);
  size_t refused = values.size();
  for (size_t i = 0; i < values.size(); ++i) {
    if (!one.Put(values[i])) {
      refused = i;
      break;
    }
  }
  expected.resize(one.Flush());

  Bytes got(buffer_len);
  RleEncoder batched(got.data(), buffer_len, bit_width);
  std::vector<T> typed(values.begin(), values.end());
  size_t at = 0;
  bool refused_seen = false;
  while (at < values.size()) {
    const size_t n = std::min<size_t>(values.size() - at, 1 + (*rng)() % 300);
    const bool single = (*rng)() % 4 == 0;
    bool ok = true;
    if (single) {
      for (size_t i = at; i < at + n && ok; ++i) ok = batched.Put(values[i]);
    } else {
      ok = batched.PutValues(typed.data() + at, static_cast<int>(n));
    }
    // Refused exactly in the chunk that holds the value Put refused.
    ASSERT_EQ(ok, !(refused >= at && refused < at + n)) << "chunk at " << at << " of " << n;
    if (!ok) {
      refused_seen = true;
      break;
    }
    at += n;
  }
  EXPECT_EQ(refused < values.size(), refused_seen);
  got.resize(batched.Flush());
  ASSERT_EQ(Hex(expected.data(), static_cast<int>(expected.size())),
            Hex(got.data(), static_cast<int>(got.size())));
}

TEST(RleEncodingTest, PutValuesWritesWhatPutDoes) {
  std::mt19937_64 rng(8179);
  for (int round = 0; round < 1500; ++round) {
    const int bit_width = 1 + static_cast<int>(rng() % 32);
    const uint64_t max_value = (1ULL << bit_width) - 1;
    const int pattern = static_cast<int>(rng() % 5);
    const int num_values = static_cast<int>(rng() % 5000);
    std::vector<uint64_t> values;
    uint64_t v = rng() & max_value;
    while (static_cast<int>(values.size()) < num_values) {
      int run = 1;
      switch (pattern) {
        // Runs of 1 to 19, the lengths around a group of 8 and its double.
        case 0: run = 1 + static_cast<int>(rng() % 19); break;
        // Mostly single values, now and then a run of 7 to 9.
        case 1: run = rng() % 10 == 0 ? 7 + static_cast<int>(rng() % 3) : 1; break;
        // Long runs.
        case 2: run = 1 + static_cast<int>(rng() % 600); break;
        // Random values (few distinct at narrow widths: chance repeats).
        case 3: run = 1; break;
        // One value all along.
        default: run = num_values; break;
      }
      for (int k = 0; k < run && static_cast<int>(values.size()) < num_values; ++k) {
        values.push_back(v);
      }
      uint64_t next = rng() & max_value;
      // Two runs of one value in a row make one longer run at times.
      if (rng() % 8 != 0 && next == v && max_value > 0) next = (v + 1) & max_value;
      v = next;
    }
    const int min_len = RleEncoder::MinBufferSize(bit_width);
    const int buffer_len = rng() % 3 == 0 ? min_len + static_cast<int>(rng() % 64)
                                          : min_len + static_cast<int>(rng() % 20000);
    SCOPED_TRACE("round " + std::to_string(round) + ", width " + std::to_string(bit_width) +
                 ", pattern " + std::to_string(pattern) + ", buffer " +
                 std::to_string(buffer_len));
    switch (round % 3) {
      case 0: CheckPutValuesAgainstPut<int32_t>(bit_width, values, buffer_len, &rng); break;
      case 1: CheckPutValuesAgainstPut<uint32_t>(bit_width, values, buffer_len, &rng); break;
      default: CheckPutValuesAgainstPut<int64_t>(bit_width, values, buffer_len, &rng); break;
    }
    if (HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace orvex
