// Copyright (c) the Orvex developers.
//
// The lzop reader over arbitrary bytes, shared by the libFuzzer target
// (lzop-reader-fuzzer.cc, built by scripts/fuzz) and a bounded,
// deterministic run in the test suite (lzop-reader-test.cc), with the
// files both start from.

#ifndef ORVEX_PLATFORM_LZO_LZOP_READER_FUZZ_H
#define ORVEX_PLATFORM_LZO_LZOP_READER_FUZZ_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace orvex {

// Reads the bytes as an lzop file, header and every block. The reader must
// end with the end marker or an error that names an offset inside the
// file, never hand out a block above the maximum or read past the file,
// and read the same twice. Stops the process otherwise. Returns 0.
int FuzzLzopReader(const uint8_t* data, size_t size);

// An lzop file of 'text' in blocks of 'block_size' bytes, with the given
// header flags (checksums) and method (1-3), compressed by LZO1X-1 (a
// block that does not shrink is stored), as lzop lays it out.
std::string MakeLzopFile(const std::string& text, uint32_t flags, int block_size, int method = 1);

// Valid files of several shapes: the fuzzers' seeds.
std::vector<std::string> LzopSeeds();

}  // namespace orvex

#endif
