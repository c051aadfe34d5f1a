// Copyright (c) the Orvex developers.
//
// Arbitrary file bytes fed to the Parquet decoders: the bit reader, the
// run-length / bit-packed hybrid, dictionary pages with their index
// sections, and the footer and page-header structures. Shared by the
// libFuzzer targets (parquet-fuzzer.cc, built by scripts/fuzz) and a
// bounded, deterministic run in the test suite (parquet-fuzz-test.cc).
// Each decodes from a heap copy of exactly the input, so that a read past
// it is a sanitizer report, and stops the process on a result that breaks
// the decoder's contract. Each returns 0, as libFuzzer expects.

#ifndef ORVEX_EXEC_PARQUET_FUZZ_H
#define ORVEX_EXEC_PARQUET_FUZZ_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace orvex {

// Byte 0: the width (mod 33) and the target (bit 7: 8-bit targets, whose
// width is taken mod 9). The rest is a hybrid stream, decoded until Get
// fails.
int FuzzRleDecoder(const uint8_t* data, size_t size);

// Byte 0 and on: a program of reads (values of 0 to 32 bits, aligned reads,
// variable-length integers) over the bytes after the program's first 8
// bytes; a failed read must consume nothing (values and aligned reads).
int FuzzBitReader(const uint8_t* data, size_t size);

// Byte 0: the value type (mod 11); byte 1: the decimal fixed length; bytes
// 2-3: how many of the remaining bytes form the dictionary page (mod their
// number + 1); the rest is the data page's index section. Construction
// must read only the page (string entries point into it) and every value
// GetValue gives must be one of the entries.
int FuzzDictDecoder(const uint8_t* data, size_t size);

// Byte 0, even: a footer; odd: a page header. A structure that reads must
// write and read back to the same bytes.
int FuzzParquetMetadata(const uint8_t* data, size_t size);

// Valid inputs of each kind, for the starting corpora and the test suite's
// run.
std::vector<std::string> RleFuzzSeeds();
std::vector<std::string> BitReaderFuzzSeeds();
std::vector<std::string> DictFuzzSeeds();
std::vector<std::string> MetadataFuzzSeeds();

}  // namespace orvex

#endif
