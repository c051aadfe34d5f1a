// Copyright (c) the Orvex developers.
//
// The delimited-text parser's differential check: the 64-byte (AVX2) and
// 16-byte block paths, the forced byte path and a plain reference parser
// (one byte at a time,
// written from the rules alone) run over the same bytes, cut into the same
// buffers, and must agree on every field location, row end, position and
// the state carried between calls; each buffer parsed as a row on its own
// (all of them in one call) must give the reference's fields of that row
// from a fresh state; the first-row search must agree with where the full
// parse puts row starts. Every buffer lies in a heap block of
// exactly its size, so a load past its end is an AddressSanitizer error.
// A bounded run in the test suite, and a libFuzzer target (scripts/fuzz).

#ifndef ORVEX_EXEC_DELIMITED_TEXT_PARSER_FUZZ_H
#define ORVEX_EXEC_DELIMITED_TEXT_PARSER_FUZZ_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace orvex {

struct ParserCase {
  char tuple_delim = '\n';
  char field_delim = ',';
  char collection_delim = '\0';
  char escape_char = '\0';
  int num_partition_keys = 0;
  // One flag per table column, partition keys first.
  std::vector<bool> materialized;
  int max_tuples = 1000;
  std::string data;
  // Buffer boundaries (offsets into 'data', ascending); the data is fed
  // buffer by buffer.
  std::vector<int> cuts;

  std::string DebugString() const;
};

// Empty when all paths agree (or the delimiters are refused, as the rules
// say they must be); otherwise a description of the first difference. Needs
// CpuInfo::Init; leaves the SSE4.2 and AVX2 settings as it found them.
std::string CheckParserCase(const ParserCase& c);

// Decodes arbitrary bytes into a case (delimiters, escape, columns, cuts,
// max_tuples, then data over a small alphabet of the interesting bytes).
ParserCase DecodeParserCase(const uint8_t* data, size_t size);

// Checks the decoded case; aborts with the difference (libFuzzer's crash).
int FuzzDelimitedTextParser(const uint8_t* data, size_t size);

// Inputs that reach every rule: escapes at block ends, CR LF pairs cut
// between buffers, NUL bytes, carriage-return field delimiters.
std::vector<std::string> DelimitedTextParserFuzzSeeds();

}  // namespace orvex

#endif
