// Copyright (c) the Orvex developers.
//
// A bounded, deterministic stand-in for the Parquet fuzzers: the seeds of
// each, then each with random damage (bits flipped, bytes set to values
// that often matter, cuts, runs of filler, random tails), a fixed number of
// times from a fixed seed. The harness stops the process on any broken
// contract; the sanitizers catch reads outside the inputs.

#include "exec/parquet-fuzz.h"

#include <functional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace orvex {
namespace {

std::string Damage(std::string input, std::mt19937_64* rng) {
  const int edits = 1 + static_cast<int>((*rng)() % 4);
  for (int e = 0; e < edits; ++e) {
    // Byte 0 picks what the rest is; keep it mostly.
    const size_t from = (*rng)() % 8 == 0 ? 0 : 1;
    if (input.size() <= from) {
      input.push_back(static_cast<char>((*rng)()));
      continue;
    }
    const size_t at = from + (*rng)() % (input.size() - from);
    switch ((*rng)() % 6) {
      case 0: input[at] ^= static_cast<char>(1 << ((*rng)() % 8)); break;
      case 1: {
        const char values[] = {0, 1, 2, 0x7F, static_cast<char>(0x80), static_cast<char>(0xFF),
                               33, 64};
        input[at] = values[(*rng)() % 8];
        break;
      }
      case 2: input.resize(at); break;
      case 3: input.insert(at, 1 + (*rng)() % 16, static_cast<char>((*rng)())); break;
      case 4: input[at] = static_cast<char>((*rng)()); break;
      default:
        for (int i = static_cast<int>((*rng)() % 32); i > 0; --i) {
          input.push_back(static_cast<char>((*rng)()));
        }
    }
  }
  return input;
}

void RunFuzz(const std::vector<std::string>& seeds, const std::function<int(const uint8_t*, size_t)>& fuzz,
         uint64_t seed, int rounds) {
  std::mt19937_64 rng(seed);
  for (const std::string& s : seeds) {
    fuzz(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  }
  for (int i = 0; i < rounds; ++i) {
    std::string input = Damage(seeds[rng() % seeds.size()], &rng);
    // Now and then a second round of damage on top.
    if (rng() % 4 == 0) input = Damage(input, &rng);
    EXPECT_EQ(0, fuzz(reinterpret_cast<const uint8_t*>(input.data()), input.size()));
  }
}

TEST(ParquetFuzzTest, RleDecoder) { RunFuzz(RleFuzzSeeds(), FuzzRleDecoder, 1, 4000); }

TEST(ParquetFuzzTest, BitReader) { RunFuzz(BitReaderFuzzSeeds(), FuzzBitReader, 2, 4000); }

TEST(ParquetFuzzTest, DictDecoder) { RunFuzz(DictFuzzSeeds(), FuzzDictDecoder, 3, 4000); }

TEST(ParquetFuzzTest, Metadata) { RunFuzz(MetadataFuzzSeeds(), FuzzParquetMetadata, 4, 4000); }

// Arbitrary bytes, not derived from any seed.
TEST(ParquetFuzzTest, RandomBytes) {
  std::mt19937_64 rng(5);
  const std::function<int(const uint8_t*, size_t)> targets[] = {
      FuzzRleDecoder, FuzzBitReader, FuzzDictDecoder, FuzzParquetMetadata};
  for (int i = 0; i < 4000; ++i) {
    std::string input(rng() % 200, '\0');
    for (char& c : input) c = static_cast<char>(rng());
    for (const auto& fuzz : targets) {
      fuzz(reinterpret_cast<const uint8_t*>(input.data()), input.size());
    }
  }
}

}  // namespace
}  // namespace orvex
