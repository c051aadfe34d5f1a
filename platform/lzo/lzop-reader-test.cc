// Copyright (c) the Orvex developers.
//
// A bounded, deterministic run of the lzop reader's fuzz check over mutated
// valid files (byte flips, cuts, repeated and dropped pieces), so that the
// suite keeps the reader's promises on hostile input; scripts/fuzz runs the
// open-ended search.

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "platform/lzo/lzop-reader-fuzz.h"

namespace orvex {
namespace {

TEST(LzopReaderTest, MutatedFilesEndInTheEndMarkerOrAnError) {
  std::mt19937_64 rng(84);
  for (const std::string& seed : LzopSeeds()) {
    FuzzLzopReader(reinterpret_cast<const uint8_t*>(seed.data()), seed.size());
    for (int i = 0; i < 1500; ++i) {
      std::string file = seed;
      const int kind = static_cast<int>(rng() % 4);
      const size_t at = file.empty() ? 0 : rng() % file.size();
      if (kind == 0 && !file.empty()) {
        for (int k = 0; k < 1 + static_cast<int>(rng() % 3); ++k) {
          file[rng() % file.size()] ^= static_cast<char>(1 + rng() % 255);
        }
      } else if (kind == 1) {
        file.resize(at);
      } else if (kind == 2) {
        file.insert(at, file.substr(at, rng() % 16));
      } else {
        file.erase(at, rng() % 16);
      }
      FuzzLzopReader(reinterpret_cast<const uint8_t*>(file.data()), file.size());
    }
  }
}

}  // namespace
}  // namespace orvex
