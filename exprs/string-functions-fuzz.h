// Copyright (c) the Orvex developers.
//
// Feeding arbitrary bytes and lengths to the string functions' algorithms
// and the URL parser. Shared by the libFuzzer target
// (string-functions-fuzzer.cc, built by scripts/fuzz) and a bounded,
// deterministic run in the test suite (string-functions-fuzz-test.cc).

#ifndef ORVEX_EXPRS_STRING_FUNCTIONS_FUZZ_H
#define ORVEX_EXPRS_STRING_FUNCTIONS_FUZZ_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace orvex {

// Input layout: byte 0 picks the function, bytes 1 to 16 are two 64-bit
// little-endian integer arguments, bytes 17 and 18 split the rest into up
// to three string arguments. Each call's result is checked (views inside
// their argument, lengths as the function defines them); a violation stops
// the process. Returns 0, as libFuzzer expects.
int FuzzStringFunctions(const uint8_t* data, size_t size);

// One input per function with ordinary arguments.
std::vector<std::string> StringFunctionsFuzzSeeds();

}  // namespace orvex

#endif
