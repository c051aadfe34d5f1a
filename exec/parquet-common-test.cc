// Copyright (c) the Orvex developers.
//
// PLAIN values: the byte forms the format fixes, the bounded decoder at the
// end of its buffer, and the decimal widths against a computed bound.

#include "exec/parquet-common.h"

#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

namespace orvex {
namespace {

// Two uppercase digits a byte, in memory order with spaces between: {0x2C, 0x01} gives "2C 01",
// and a length of 0 gives "".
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

template <typename T>
std::string Encoded(const T& v, int fixed_len_size = -1) {
  // Encode is not told where the buffer ends, so a value must fit in 64 bytes; a string may have
  // at most 60 after its length. Decimals need a real 'fixed_len_size', since the default -1 would
  // be taken as their length.
  uint8_t buffer[64];
  const int len = ParquetPlainEncoder::Encode(buffer, fixed_len_size, v);
  return Hex(buffer, len);
}

TEST(ParquetPlainEncoderTest, ByteForms) {
  EXPECT_EQ("FF FF FF FF", Encoded<int8_t>(-1));
  EXPECT_EQ("FE FF FF FF", Encoded<int16_t>(-2));
  EXPECT_EQ("2C 01 00 00", Encoded<int32_t>(300));
  // INT64_MIN + 1 is 0x8000000000000001: its first and last bytes differ, so a wrong byte order
  // would show.
  EXPECT_EQ("01 00 00 00 00 00 00 80", Encoded<int64_t>(INT64_MIN + 1));
  EXPECT_EQ("00 00 C0 3F", Encoded<float>(1.5f));
  EXPECT_EQ("00 00 00 00 00 00 F8 3F", Encoded<double>(1.5));
  EXPECT_EQ("00 00 00 00", Encoded(StringValue()));
  EXPECT_EQ("03 00 00 00 61 62 63", Encoded(StringValue("abc")));
  // Second 0 is nanosecond 0 of Julian day 2440588 (0x253D8C). The next case is 10957 days later,
  // day 2451545 (0x256859), and its 1.5 s are 1500000000 ns (0x59682F00); both parts are stored
  // low byte first.
  EXPECT_EQ("00 00 00 00 00 00 00 00 8C 3D 25 00", Encoded(TimestampValue(int64_t{0}, int64_t{0})));
  // 2000-01-01 00:00:01.5
  EXPECT_EQ("00 2F 68 59 00 00 00 00 59 68 25 00",
            Encoded(TimestampValue(int64_t{946684801}, int64_t{500000000})));
  // Big-endian, unlike the integers above: 12345 is 0x3039, padded in front to three bytes.
  EXPECT_EQ("00 30 39", Encoded(Decimal4Value(12345), 3));
  // The padding of a negative value is its sign: 2^24 - 12345 is 0xFFCFC7.
  EXPECT_EQ("FF CF C7", Encoded(Decimal8Value(-12345), 3));
  EXPECT_EQ("63", Encoded(Decimal4Value(99), 1));
  EXPECT_EQ("9D", Encoded(Decimal4Value(-99), 1));
  EXPECT_EQ("FF FF", Encoded(Decimal16Value(-1), 2));

  // The stored INT32 300 read as TINYINT and SMALLINT keeps the low bytes.
  const uint8_t stored[] = {0x2C, 0x01, 0x00, 0x00};
  // 300 is 0x012C: the low byte 0x2C is 44, the low two bytes are still 300. Both reads take all 4
  // stored bytes, or the next value would be read from the wrong place.
  int8_t tiny;
  EXPECT_EQ(4, ParquetPlainEncoder::Decode(stored, -1, &tiny));
  EXPECT_EQ(44, tiny);
  int16_t small;
  EXPECT_EQ(4, ParquetPlainEncoder::Decode(stored, -1, &small));
  EXPECT_EQ(300, small);
  // Three stored bytes widen to 8 and 16 in memory, so the sign has to be extended for -12345 to
  // come back.
  const uint8_t decimal[] = {0xFF, 0xCF, 0xC7};
  Decimal8Value d8;
  EXPECT_EQ(3, ParquetPlainEncoder::Decode(decimal, 3, &d8));
  EXPECT_EQ(-12345, d8.value());
  Decimal16Value d16;
  EXPECT_EQ(3, ParquetPlainEncoder::Decode(decimal, 3, &d16));
  EXPECT_TRUE(d16.value() == -12345);
  const uint8_t empty[] = {0, 0, 0, 0};
  // Starts out non-empty, so the length of 0 below must come from Decode.
  StringValue s("x");
  EXPECT_EQ(4, ParquetPlainEncoder::Decode(empty, -1, &s));
  EXPECT_EQ(0, s.len);

  EXPECT_EQ(4, ParquetPlainEncoder::ByteSize(ColumnType(TYPE_TINYINT)));
  EXPECT_EQ(4, ParquetPlainEncoder::ByteSize(ColumnType(TYPE_FLOAT)));
  EXPECT_EQ(8, ParquetPlainEncoder::ByteSize(ColumnType(TYPE_BIGINT)));
  EXPECT_EQ(12, ParquetPlainEncoder::ByteSize(ColumnType(TYPE_TIMESTAMP)));
  // A column type cannot give a string's size, hence -1; the value can, 4 length bytes plus 3 for
  // "abc" below.
  EXPECT_EQ(-1, ParquetPlainEncoder::ByteSize(ColumnType(TYPE_STRING)));
  EXPECT_EQ(5, ParquetPlainEncoder::ByteSize(ColumnType::CreateDecimalType(10, 2)));
  EXPECT_EQ(7, ParquetPlainEncoder::ByteSize(StringValue("abc")));
  // In memory this is one byte; the size counted is that of the stored INT32.
  EXPECT_EQ(4, ParquetPlainEncoder::ByteSize(int8_t{1}));
  EXPECT_EQ(12, ParquetPlainEncoder::ByteSize(TimestampValue()));
}

TEST(ParquetPlainEncoderTest, DecimalSizes) {
  // Pairs on both sides of a width step: 10^9 - 1 fits below 2^31 (4 bytes) and 10^10 - 1 does
  // not, 10^18 - 1 fits below 2^63 (8 bytes) and 10^19 - 1 does not. 38 is the largest precision.
  const int precisions[] = {9, 10, 18, 19, 38};
  const int bytes[] = {4, 5, 8, 9, 16};
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(bytes[i],
              ParquetPlainEncoder::DecimalSize(ColumnType::CreateDecimalType(precisions[i], 0)));
  }
  // Every precision: the fewest bytes n with 2^(8n - 1) > 10^p - 1, in
  // logarithms (exact enough: no 10^p lies near a power of two).
  for (int p = 1; p <= ColumnType::MAX_PRECISION; ++p) {
    // One byte holds 7 * log10(2) = 2.1 digits, enough for p = 2. For p = 3 the loop goes on to n
    // = 2, whose 15 bits hold 4.5 digits.
    int n = 1;
    while ((8.0 * n - 1) * std::log10(2.0) <= p) ++n;
    const ColumnType t = ColumnType::CreateDecimalType(p, 0);
    EXPECT_EQ(n, ParquetPlainEncoder::DecimalSize(t)) << "precision " << p;
    // The width fits the in-memory value.
    EXPECT_LE(ParquetPlainEncoder::DecimalSize(t), t.GetByteSize());
  }
}

// A copy of 'bytes' on the heap of exactly their length, for ASan.
std::unique_ptr<uint8_t[]> Exact(const std::vector<uint8_t>& bytes) {
  // Empty input still gets one allocated byte, but callers pass an end equal to the start, so the
  // decoder is offered zero bytes.
  std::unique_ptr<uint8_t[]> out(new uint8_t[bytes.size() + (bytes.empty() ? 1 : 0)]);
  if (!bytes.empty()) memcpy(out.get(), bytes.data(), bytes.size());
  return out;
}

TEST(ParquetPlainEncoderTest, BoundedDecodeStopsAtTheEnd) {
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    int expected;  // bytes taken, or -1
  };
  // The two bad lengths fail for different reasons. A length of -4 would make the value take 4 - 4
  // = 0 bytes, so the sign needs its own check. 4 + (2^31 - 1) does not fit in an int, so the
  // decoder compares the length with the bytes remaining after the prefix (here 1) instead of
  // adding.
  const Case string_cases[] = {
      {"whole", {2, 0, 0, 0, 'h', 'i'}, 6},
      {"empty string", {0, 0, 0, 0}, 4},
      {"one byte short", {3, 0, 0, 0, 'h', 'i'}, -1},
      {"length cut off", {2, 0, 0}, -1},
      {"negative length", {0xFC, 0xFF, 0xFF, 0xFF, 1, 2, 3, 4}, -1},
      {"length of 2^31 - 1", {0xFF, 0xFF, 0xFF, 0x7F, 1}, -1},
      {"nothing", {}, -1},
  };
  for (const Case& c : string_cases) {
    SCOPED_TRACE(c.what);
    auto data = Exact(c.bytes);
    // A known starting value makes a refused decode that still wrote the pointer or the length
    // visible below.
    StringValue v("unchanged");
    EXPECT_EQ(c.expected,
              ParquetPlainEncoder::Decode(data.get(), data.get() + c.bytes.size(), -1, &v));
    if (c.expected < 0) {
      EXPECT_EQ("unchanged", std::string(v.ptr, v.len));
    }
  }
  auto three = Exact({1, 2, 3});
  const uint8_t* end = three.get() + 3;
  int32_t i32 = 7;
  EXPECT_EQ(-1, ParquetPlainEncoder::Decode(three.get(), end, -1, &i32));
  // One byte would fill an int8_t, but the stored form is an INT32, so three bytes are too few and
  // the value has to stay 7.
  int8_t i8 = 7;
  EXPECT_EQ(-1, ParquetPlainEncoder::Decode(three.get(), end, -1, &i8));
  EXPECT_EQ(7, i8);
  // The same three bytes do make a whole decimal of length 3, which ends exactly at the end of the
  // buffer. Length 4 then runs past the end, and 0 is not a valid length.
  Decimal4Value d4;
  EXPECT_EQ(3, ParquetPlainEncoder::Decode(three.get(), end, 3, &d4));
  EXPECT_EQ(0x010203, d4.value());
  EXPECT_EQ(-1, ParquetPlainEncoder::Decode(three.get(), end, 4, &d4));
  EXPECT_EQ(-1, ParquetPlainEncoder::Decode(three.get(), end, 0, &d4));
  Decimal8Value d8;
  // 9 bytes exceed the 8-byte value, so the length itself is refused before the remaining bytes
  // are compared.
  EXPECT_EQ(-1, ParquetPlainEncoder::Decode(three.get(), end, 9, &d8));
  TimestampValue ts;
  EXPECT_EQ(-1, ParquetPlainEncoder::Decode(three.get(), end, -1, &ts));
}

TEST(ParquetPlainEncoderTest, RoundTrips) {
  uint8_t buffer[32];
  // Both ends of the range and the values around zero, where a missing sign extension would show.
  const int16_t smalls[] = {-32768, -1, 0, 1, 32767};
  for (int16_t v : smalls) {
    int16_t back;
    ASSERT_EQ(4, ParquetPlainEncoder::Encode(buffer, -1, v));
    ASSERT_EQ(4, ParquetPlainEncoder::Decode(buffer, buffer + 4, -1, &back));
    EXPECT_EQ(v, back);
  }
  const ColumnType t = ColumnType::CreateDecimalType(38, 0);
  // 16 bytes for precision 38, the full width of the in-memory value, so nothing is left over for
  // sign padding.
  const int len = ParquetPlainEncoder::DecimalSize(t);
  Decimal16Value big(DecimalUtil::MAX_UNSCALED_DECIMAL);
  Decimal16Value back;
  for (const Decimal16Value& v : {big, Decimal16Value(-DecimalUtil::MAX_UNSCALED_DECIMAL)}) {
    ASSERT_EQ(len, ParquetPlainEncoder::Encode(buffer, len, v));
    ASSERT_EQ(len, ParquetPlainEncoder::Decode(buffer, buffer + len, len, &back));
    EXPECT_TRUE(back.value() == v.value());
  }
  TimestampValue ts(int64_t{1234567890}, int64_t{987654321});
  TimestampValue ts_back;
  ParquetPlainEncoder::Encode(buffer, -1, ts);
  ASSERT_EQ(12, ParquetPlainEncoder::Decode(buffer, buffer + 12, -1, &ts_back));
  EXPECT_EQ(ts, ts_back);
}

// DecodeBatch against the bounded Decode one value at a time, over pages of
// random values cut anywhere (a page ending inside a block or a value) and,
// for strings, a length turned negative or too long somewhere: the same
// values, the same stopping place, nothing written past the count.
template <typename T>
void CheckDecodeBatch(int fixed_len_size, const std::function<T(std::mt19937_64*)>& make,
                      std::mt19937_64* rng) {
  for (int round = 0; round < 200; ++round) {
    // Zero values are possible, so empty pages are covered too.
    const int num_values = static_cast<int>((*rng)() % 600);
    // Encode does not check for room, so the page is sized first: 24 bytes a value covers the
    // longest value the callers make, a 19-byte string with its 4-byte length.
    std::vector<uint8_t> page(num_values * (20 + 4) + 16);
    std::vector<std::string> keep;
    int len = 0;
    std::vector<int> starts;
    for (int i = 0; i < num_values; ++i) {
      starts.push_back(len);
      len += ParquetPlainEncoder::Encode(page.data() + len, fixed_len_size, make(rng));
    }
    page.resize(len);
    // The remainder is below 'len', so a cut removes at least one byte and may leave none.
    if ((*rng)() % 3 == 0 && len > 0) page.resize((*rng)() % len);
    if (std::is_same_v<T, StringValue> && num_values > 0 && (*rng)() % 3 == 0) {
      const int at = starts[(*rng)() % num_values];
      // Unchecked, -4 would give a value of 0 bytes and the position would stand still; 1 << 30
      // points far past any page made here.
      const int32_t bad = (*rng)() % 2 == 0 ? -4 : 1 << 30;
      // The cut above may have removed this length field wholly or in part; then the page is left
      // alone.
      if (at + 4 <= static_cast<int>(page.size())) memcpy(page.data() + at, &bad, 4);
    }
    SCOPED_TRACE("round " + std::to_string(round) + ", " + std::to_string(page.size()) + " bytes");
    auto exact = Exact(page);
    const uint8_t* end = exact.get() + page.size();
    std::vector<std::string> expected;
    const uint8_t* pos = exact.get();
    // The reference run. It ends because at the end of the page, or at a value that is cut off or
    // has a bad length, Decode returns -1; until then each value moves 'pos' by at least one byte.
    while (true) {
      T v;
      const int n = ParquetPlainEncoder::Decode(pos, end, fixed_len_size, &v);
      if (n < 0) break;
      pos += n;
      // Values are kept as the hex of their encoding, so one comparison serves every T: strings
      // compare by content rather than by pointer, floating point by bits.
      expected.push_back(Encoded(v, fixed_len_size));
    }
    const uint8_t* expected_end = pos;
    std::vector<std::string> got;
    const uint8_t* batch_pos = exact.get();
    const T marker = make(rng);
    while (true) {
      // Block sizes of 1 to 100 change from call to call, with 'batch_pos' carried over, so the
      // block borders fall at different places in the page.
      const int want = 1 + static_cast<int>((*rng)() % 100);
      // One slot more than asked for, filled with the marker like the rest: a write past the count
      // changes it.
      std::vector<T> block(want + 1, marker);
      const int n = ParquetPlainEncoder::DecodeBatch(&batch_pos, end, fixed_len_size, want,
                                                     block.data());
      ASSERT_LE(n, want);
      for (int i = 0; i < n; ++i) got.push_back(Encoded(block[i], fixed_len_size));
      // Includes slot 'want', the extra one, as well as the slots a short batch left unfilled.
      for (int i = n; i <= want; ++i) {
        ASSERT_EQ(Encoded(marker, fixed_len_size), Encoded(block[i], fixed_len_size));
      }
      // A short batch means the next value was refused. If the page ends exactly with a full
      // block, one more call returns 0 and ends the loop here.
      if (n < want) break;
    }
    EXPECT_EQ(expected, got);
    EXPECT_EQ(expected_end, batch_pos);
    // Into slots 'stride' bytes apart, as into one slot of consecutive
    // tuples: the same values and stopping place, the bytes between the
    // slots and those past the count untouched.
    const int64_t stride = static_cast<int64_t>(sizeof(T)) + 4 * (round % 4);
    // Asks for 0 to 2 values more than the page yields, so the batch stops sometimes at the count
    // and sometimes at the page.
    const int want = static_cast<int>(expected.size()) + static_cast<int>((*rng)() % 3);
    std::vector<uint8_t> slots(static_cast<size_t>(want + 1) * stride, 0xab);
    const uint8_t* strided_pos = exact.get();
    // T is named because it cannot be deduced from a byte pointer.
    const int n = ParquetPlainEncoder::DecodeBatch<T>(&strided_pos, end, fixed_len_size, want,
                                                      slots.data(), stride);
    ASSERT_EQ(static_cast<int>(expected.size()), n);
    EXPECT_EQ(expected_end, strided_pos);
    for (int i = 0; i < n; ++i) {
      T v;
      // Copied out because a slot need not be aligned for T: 8-byte values at a stride of 12 put
      // slot 1 at offset 12.
      memcpy(static_cast<void*>(&v), slots.data() + i * stride, sizeof(T));
      ASSERT_EQ(expected[i], Encoded(v, fixed_len_size)) << "slot " << i;
    }
    for (size_t b = 0; b < slots.size(); ++b) {
      // With 8-byte values 12 apart, byte 21 is offset 9 of slot 1: past the value, so it must
      // still hold the fill byte.
      const int64_t slot = static_cast<int64_t>(b) / stride;
      const bool in_value = static_cast<int64_t>(b) % stride < static_cast<int64_t>(sizeof(T));
      if (slot >= n || !in_value) {
        ASSERT_EQ(0xab, slots[b]) << "byte " << b;
      }
    }
  }
}

TEST(ParquetPlainEncoderTest, DecodeBatchMatchesBoundedDecode) {
  // The fixed seed gives the same pages on every run. The calls share the generator, so adding or
  // reordering one changes the pages of those after it.
  std::mt19937_64 rng(1103);
  CheckDecodeBatch<int8_t>(-1, [](std::mt19937_64* r) { return static_cast<int8_t>((*r)()); }, &rng);
  CheckDecodeBatch<int16_t>(-1, [](std::mt19937_64* r) { return static_cast<int16_t>((*r)()); },
                            &rng);
  CheckDecodeBatch<int32_t>(-1, [](std::mt19937_64* r) { return static_cast<int32_t>((*r)()); },
                            &rng);
  CheckDecodeBatch<int64_t>(-1, [](std::mt19937_64* r) { return static_cast<int64_t>((*r)()); },
                            &rng);
  CheckDecodeBatch<double>(-1, [](std::mt19937_64* r) { return static_cast<double>((*r)()) / 3; },
                           &rng);
  // Whole numbers from 0 to 998, which a float holds exactly.
  CheckDecodeBatch<float>(-1, [](std::mt19937_64* r) { return static_cast<float>((*r)() % 999); },
                          &rng);
  CheckDecodeBatch<TimestampValue>(-1, [](std::mt19937_64* r) {
    return TimestampValue(static_cast<int64_t>((*r)() % 2000000000),
                          static_cast<int64_t>((*r)() % 999999999));
  }, &rng);
  // Static, because the values made below only point into it. The text has 19 characters, so
  // lengths 0 to 19 stay inside it.
  static const char kText[] = "the quick brown fox";
  CheckDecodeBatch<StringValue>(-1, [](std::mt19937_64* r) {
    return StringValue(const_cast<char*>(kText), static_cast<int>((*r)() % 20));
  }, &rng);
  // 5 bytes is the width of precision 10, and the values span exactly that precision: 0 to
  // 19999999998, less 9999999999, gives -9999999999 to 9999999999.
  CheckDecodeBatch<Decimal8Value>(5, [](std::mt19937_64* r) {
    return Decimal8Value(static_cast<int64_t>((*r)() % 19999999999ULL) - 9999999999LL);
  }, &rng);
  // The values come from 64 bits, so the upper 8 of the 16 stored bytes are pure sign extension.
  CheckDecodeBatch<Decimal16Value>(16, [](std::mt19937_64* r) {
    return Decimal16Value(static_cast<int64_t>((*r)()));
  }, &rng);
}

}  // namespace
}  // namespace orvex
