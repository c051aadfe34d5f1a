// Copyright (c) the Orvex developers.
//
// A bounded, deterministic stand-in for the string functions' fuzzer:
// ordinary calls, the same with random damage, and every function with
// extreme integer arguments must keep their results inside their arguments
// and never crash (FuzzStringFunctions stops the process otherwise).

#include "exprs/string-functions-fuzz.h"

#include <cstring>
#include <limits>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "rpc/thrift-fuzz.h"

namespace orvex {
namespace {

void RunCall(const std::string& input) {
  FuzzStringFunctions(reinterpret_cast<const uint8_t*>(input.data()), input.size());
}

TEST(StringFunctionsFuzzTest, DamagedCalls) {
  const std::vector<std::string> seeds = StringFunctionsFuzzSeeds();
  ASSERT_GE(seeds.size(), 17u * 5);
  for (const std::string& seed : seeds) RunCall(seed);
  std::mt19937 rng(20261218);
  for (int i = 0; i < 20000; ++i) RunCall(DamageFuzzInput(seeds[i % seeds.size()], &rng));
}

// Random damage seldom writes a whole extreme integer: every function gets
// each of them as both integer arguments, in both widths.
TEST(StringFunctionsFuzzTest, ExtremeIntegers) {
  const int64_t values[] = {0,
                            1,
                            -1,
                            2,
                            std::numeric_limits<int32_t>::max(),
                            std::numeric_limits<int32_t>::min(),
                            int64_t{std::numeric_limits<int32_t>::max()} + 1,
                            std::numeric_limits<int64_t>::max(),
                            std::numeric_limits<int64_t>::min(),
                            int64_t{1} << 32,
                            (int64_t{1} << 32) + 5,
                            1073741824};
  const std::string texts[] = {"xyz://a@b/c?d=e#f", "", "ab", "a,b,,c", "(a*)*b"};
  for (int f = 0; f < 256; ++f) {
    for (int64_t a : values) {
      for (int64_t b : {int64_t{3}, int64_t{-2}, std::numeric_limits<int64_t>::min()}) {
        for (const std::string& text : texts) {
          std::string input(19, '\0');
          input[0] = static_cast<char>(f);
          memcpy(&input[1], &a, 8);
          memcpy(&input[9], &b, 8);
          input[17] = static_cast<char>(128);
          input[18] = static_cast<char>(128);
          RunCall(input + text + text);
        }
      }
    }
  }
}

}  // namespace
}  // namespace orvex
