// Copyright (c) the Orvex developers.
//
// For the tests of the run-length / bit-packed hybrid and of the dictionary
// decoder over it: a model decoder written the plainest way, apart from
// RleDecoder, and random streams of both kinds of run, some of them damaged.

#ifndef ORVEX_UTIL_RLE_TEST_UTIL_H
#define ORVEX_UTIL_RLE_TEST_UTIL_H

#include <cstdint>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "util/bit-stream-utils.h"
#include "util/bit-util.h"

namespace orvex {

// The hybrid read bit by bit: the values a stream holds up to its end or
// its first damage, at most 'limit'.
inline std::vector<int64_t> ModelDecode(const std::vector<uint8_t>& bytes, int bit_width,
                                        size_t limit) {
  std::vector<int64_t> out;
  size_t pos = 0;
  while (out.size() < limit) {
    uint64_t header = 0;
    int header_len = 0;
    bool ended = true;
    while (pos < bytes.size() && header_len < 5) {
      const uint8_t b = bytes[pos++];
      header |= static_cast<uint64_t>(b & 0x7F) << (7 * header_len);
      ++header_len;
      if ((b & 0x80) == 0) {
        ended = false;
        break;
      }
    }
    if (ended || header > 0x7FFFFFFFu || (header >> 1) == 0) return out;
    const uint64_t count = header >> 1;
    if ((header & 1) == 0) {
      const size_t value_len = (bit_width + 7) / 8;
      if (pos + value_len > bytes.size()) return out;
      uint64_t value = 0;
      for (size_t i = 0; i < value_len; ++i) value |= static_cast<uint64_t>(bytes[pos + i]) << (8 * i);
      pos += value_len;
      for (uint64_t i = 0; i < count && out.size() < limit; ++i) {
        out.push_back(static_cast<uint32_t>(value));
      }
    } else {
      const uint64_t bits = pos * 8;
      for (uint64_t i = 0; i < count * 8 && out.size() < limit; ++i) {
        const uint64_t first = bits + i * bit_width;
        if (first + bit_width > bytes.size() * 8) return out;
        uint64_t value = 0;
        for (int b = 0; b < bit_width; ++b) {
          const uint64_t bit = first + b;
          value |= static_cast<uint64_t>((bytes[bit / 8] >> (bit % 8)) & 1) << b;
        }
        out.push_back(value);
      }
      pos += (count * 8 * bit_width + 7) / 8;
    }
  }
  return out;
}

// A stream of 1 to 10 random runs of both kinds at 'bit_width' (0 to 32):
// repeated runs of 1 to 200 values, bit-packed runs of 1 to 'max_groups'
// groups. Cut anywhere or with a byte damaged in some rounds.
inline std::vector<uint8_t> RandomStream(int bit_width, std::mt19937_64* rng,
                                         int max_groups = 40) {
  const uint64_t mask = bit_width == 0 ? 0 : (1ULL << bit_width) - 1;
  const int runs = 1 + static_cast<int>((*rng)() % 10);
  std::vector<uint8_t> buffer(static_cast<size_t>(runs) * (max_groups * 32 + 16) + 64);
  BitWriter writer(buffer.data(), static_cast<int>(buffer.size()));
  for (int r = 0; r < runs; ++r) {
    if ((*rng)() % 2 == 0) {
      EXPECT_TRUE(writer.PutVlqInt((1 + static_cast<int>((*rng)() % 200)) << 1));
      EXPECT_TRUE(writer.PutAligned<uint64_t>((*rng)() & mask, BitUtil::Ceil(bit_width, 8)));
    } else {
      const int groups = 1 + static_cast<int>((*rng)() % max_groups);
      EXPECT_TRUE(writer.PutVlqInt((groups << 1) | 1));
      for (int i = 0; i < groups * 8; ++i) EXPECT_TRUE(writer.PutValue((*rng)() & mask, bit_width));
      writer.Flush(true);
    }
  }
  writer.Flush();
  buffer.resize(writer.bytes_written());
  const uint64_t damage = (*rng)() % 4;
  if (damage == 1 && !buffer.empty()) buffer.resize((*rng)() % buffer.size());
  if (damage == 2 && !buffer.empty()) buffer[(*rng)() % buffer.size()] = static_cast<uint8_t>((*rng)());
  return buffer;
}

}  // namespace orvex

#endif
