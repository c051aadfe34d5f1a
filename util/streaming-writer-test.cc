// Copyright (c) the Orvex developers.

#include "util/streaming-writer.h"

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace orvex {
namespace {

const uint8_t kGuard = 0xa5;

// Writes 'pieces' (with Finish after the pieces whose index is in
// 'finish_after', and at the end) from 'start' bytes past a line boundary,
// and checks the destination against the pieces put together, and that
// no byte before or after them changed.
void CheckWrites(int start, const std::vector<std::string>& pieces,
                 const std::vector<size_t>& finish_after = {}) {
  std::string expected;
  for (const std::string& piece : pieces) expected += piece;
  const int kSlack = 3 * StreamingWriter::LINE;
  std::vector<uint8_t> memory(expected.size() + 2 * kSlack + StreamingWriter::LINE, kGuard);
  uintptr_t base = reinterpret_cast<uintptr_t>(memory.data()) + kSlack;
  base += (StreamingWriter::LINE - base % StreamingWriter::LINE) % StreamingWriter::LINE;
  uint8_t* dst = reinterpret_cast<uint8_t*>(base) + start;
  StreamingWriter writer(dst);
  for (size_t i = 0; i < pieces.size(); ++i) {
    writer.Append(pieces[i].data(), static_cast<int64_t>(pieces[i].size()));
    for (size_t f : finish_after) {
      if (f == i) writer.Finish();
    }
  }
  writer.Finish();
  ASSERT_EQ(expected, std::string(reinterpret_cast<char*>(dst), expected.size()));
  for (uint8_t* p = memory.data(); p < dst; ++p) {
    ASSERT_EQ(kGuard, *p) << "byte " << (dst - p) << " before the destination written";
  }
  for (uint8_t* p = dst + expected.size(); p < memory.data() + memory.size(); ++p) {
    ASSERT_EQ(kGuard, *p) << "byte " << (p - dst - expected.size()) << " after the end written";
  }
}

std::string Bytes(size_t n, int seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed * 131 + i * 7 + 1);
  return s;
}

TEST(StreamingWriterTest, WritesExactlyThePiecesAtAnyAlignment) {
  // Piece sizes around the line size, a row of the sender's benchmark
  // (16-byte tuple, 1016 characters), many small pieces, empty pieces.
  const std::vector<std::vector<size_t>> cases = {
      {},          {0},          {1},           {63},       {64},        {65},
      {128},       {127, 1},     {1, 127},      {16, 1016, 16, 1016, 16, 1016},
      {0, 64, 0},  {3, 61, 64, 200, 1},         {200},      {5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5},
  };
  for (int start : {0, 1, 8, 15, 16, 33, 63}) {
    for (const std::vector<size_t>& sizes : cases) {
      std::vector<std::string> pieces;
      for (size_t i = 0; i < sizes.size(); ++i) pieces.push_back(Bytes(sizes[i], static_cast<int>(i)));
      SCOPED_TRACE("start " + std::to_string(start) + ", " + std::to_string(sizes.size()) +
                   " pieces");
      CheckWrites(start, pieces);
    }
  }
}

// Random pieces at random alignments, with Finish now and then in the
// middle (writing goes on after it), against the pieces put together.
TEST(StreamingWriterTest, RandomPiecesAndFinishes) {
  std::mt19937_64 rng(77);
  for (int run = 0; run < 300; ++run) {
    SCOPED_TRACE(run);
    std::vector<std::string> pieces(rng() % 40);
    for (size_t i = 0; i < pieces.size(); ++i) {
      const size_t n = rng() % 4 == 0 ? rng() % 300 : rng() % 70;
      pieces[i] = Bytes(n, static_cast<int>(rng() % 1000));
    }
    std::vector<size_t> finishes;
    for (size_t i = 0; i < pieces.size(); ++i) {
      if (rng() % 6 == 0) finishes.push_back(i);
    }
    CheckWrites(static_cast<int>(rng() % StreamingWriter::LINE), pieces, finishes);
  }
}

}  // namespace
}  // namespace orvex
