// Copyright (c) the Orvex developers.
//
// A bounded, deterministic stand-in for the decoder and stream fuzzers:
// encodings with random damage decode the same through the buffer and the
// stream forms, or fail in both, never crash or read outside their bytes.

#include "exec/scan-fuzz.h"

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "exec/read-write-util.h"

namespace orvex {
namespace {

// Valid encodings one after another, then damaged: bytes flipped, cut short,
// runs of continuation bytes.
std::string DamagedEncodings(std::mt19937_64* rng) {
  std::string out;
  int n = 1 + static_cast<int>((*rng)() % 12);
  for (int i = 0; i < n; ++i) {
    uint8_t buf[16];
    int64_t v = static_cast<int64_t>((*rng)()) >> ((*rng)() % 64);
    int len;
    switch ((*rng)() % 3) {
      case 0:
        len = ReadWriteUtil::PutZLong(v, buf);
        break;
      case 1:
        ReadWriteUtil::PutInt(buf, static_cast<uint32_t>(v));
        len = 4;
        break;
      default:
        buf[0] = static_cast<uint8_t>((*rng)());
        len = 1 + static_cast<int>((*rng)() % 9);
        for (int k = 1; k < len; ++k) buf[k] = static_cast<uint8_t>((*rng)());
    }
    out.append(reinterpret_cast<char*>(buf), len);
  }
  switch ((*rng)() % 4) {
    case 0:
      if (!out.empty()) out[(*rng)() % out.size()] ^= static_cast<char>(1 << ((*rng)() % 8));
      break;
    case 1:
      out.resize((*rng)() % (out.size() + 1));
      break;
    case 2:
      out.append(1 + (*rng)() % 12, '\xff');
      break;
  }
  return out;
}

TEST(ScanFuzzTest, Decoders) {
  std::mt19937_64 rng(61);
  for (int i = 0; i < 3000; ++i) {
    std::string input = DamagedEncodings(&rng);
    FuzzReadWriteUtil(reinterpret_cast<const uint8_t*>(input.data()), input.size());
  }
}

TEST(ScanFuzzTest, StreamReaders) {
  std::mt19937_64 rng(62);
  for (int i = 0; i < 150; ++i) {
    std::string input(2, '\0');
    input[0] = static_cast<char>(rng());
    input[1] = static_cast<char>(rng());
    input += DamagedEncodings(&rng);
    FuzzStreamReaders(reinterpret_cast<const uint8_t*>(input.data()), input.size());
  }
}

// Text files built from delimiters, escapes, CR, LF and letters, scanned as
// one split and as random splits (the fuzzer's check over a fixed set).
TEST(ScanFuzzTest, TextScansAgreeAcrossSplitLayouts) {
  std::mt19937_64 rng(31);
  const std::string alphabet = "ab1,,\t|\r\n\n\\\x01";
  for (int i = 0; i < 150; ++i) {
    std::string input(6 + rng() % 300, ' ');
    for (int k = 0; k < 6; ++k) input[k] = static_cast<char>(rng());
    for (size_t k = 6; k < input.size(); ++k) input[k] = alphabet[rng() % alphabet.size()];
    FuzzTextScan(reinterpret_cast<const uint8_t*>(input.data()), input.size());
  }
}

// The writer's files with random damage (flipped bytes, lengths replaced
// by -1, 0 or huge values, cuts), scanned through the scanners: errors, but
// never a crash (the fuzzer's check over a fixed set).
TEST(ScanFuzzTest, DamagedContainerFiles) {
  std::mt19937_64 rng(83);
  const std::vector<std::string> seeds = ContainerFuzzSeeds();
  for (const std::string& seed : seeds) {
    FuzzContainerScan(reinterpret_cast<const uint8_t*>(seed.data()), seed.size());
  }
  const char* const ints[] = {"\xff\xff\xff\xff", "\x00\x00\x00\x00", "\x7f\xff\xff\xff",
                              "\x80\x00\x00\x00", "\x00\x10\x00\x00"};
  for (int i = 0; i < 1000; ++i) {
    std::string input = seeds[rng() % seeds.size()];
    input[0] = static_cast<char>(rng());
    const int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; ++e) {
      const size_t pos = 4 + rng() % (input.size() - 4);
      switch (rng() % 4) {
        case 0:
          input[pos] ^= static_cast<char>(1 << (rng() % 8));
          break;
        case 1:
          input.replace(pos, std::min<size_t>(4, input.size() - pos), ints[rng() % 5], 4);
          break;
        case 2:
          input[pos] = static_cast<char>(0x80 + rng() % 16);  // a long VLong prefix
          break;
        default:
          input.resize(std::max<size_t>(5, pos));
      }
    }
    FuzzContainerScan(reinterpret_cast<const uint8_t*>(input.data()), input.size());
  }
}

// python3-avro's files with random damage (flipped bytes, zig-zag lengths
// replaced by negative or huge values, cuts) through the Avro scanner,
// interpreted and generated; and schema texts with random damage through
// the schema parser: errors, never a crash.
TEST(ScanFuzzTest, DamagedAvroFilesAndSchemas) {
  std::mt19937_64 rng(84);
  const std::vector<std::string> seeds = AvroFuzzSeeds();
  const char* const zlongs[] = {"\x01", "\x81\x80\x80\x80\x10", "\xfe\xff\xff\xff\x0f",
                                "\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01", "\x00"};
  for (int i = 0; i < 300; ++i) {
    std::string input = seeds[rng() % seeds.size()];
    input[1] = static_cast<char>(rng());
    const int edits = i == 0 ? 0 : 1 + static_cast<int>(rng() % 3);
    for (int e = 0; e < edits; ++e) {
      const size_t pos = 4 + rng() % (input.size() - 4);
      switch (rng() % 3) {
        case 0:
          input[pos] ^= static_cast<char>(1 << (rng() % 8));
          break;
        case 1: {
          const std::string z = zlongs[rng() % 5];
          input.replace(pos, std::min(z.size() + 1, input.size() - pos), z.empty() ? std::string(1, '\0') : z);
          break;
        }
        default:
          input.resize(std::max<size_t>(5, pos));
      }
    }
    FuzzAvroScan(reinterpret_cast<const uint8_t*>(input.data()), input.size());
  }
  const std::string schema =
      R"({"type": "record", "name": "r", "fields": [{"name": "a", "type": ["null", "int"],
          "default": null}, {"name": "n", "type": ["null", "r"]}, {"name": "m", "type":
          {"type": "map", "values": {"type": "enum", "name": "e", "symbols": ["X"]}}}]})";
  for (int i = 0; i < 2000; ++i) {
    std::string text = schema;
    for (int e = 1 + static_cast<int>(rng() % 3); e > 0; --e) {
      const size_t pos = rng() % text.size();
      text[pos] = "{}[]\",:0a\\"[rng() % 10];
    }
    FuzzAvroSchema(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  }
}

}  // namespace
}  // namespace orvex
