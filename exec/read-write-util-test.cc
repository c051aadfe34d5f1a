// Copyright (c) the Orvex developers.

#include "exec/read-write-util.h"

#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "exec/string-buffer.h"
#include "runtime/mem-pool.h"
#include "runtime/mem-tracker.h"
#include "util/codec.h"

namespace orvex {
namespace {

// Values are given as ints from 0 to 255 and each is cast to a byte, so bytes above 0x7f can be
// written as plain literals.
std::vector<uint8_t> Bytes(std::initializer_list<int> bytes) {
  std::vector<uint8_t> out;
  for (int b : bytes) out.push_back(static_cast<uint8_t>(b));
  return out;
}

TEST(ReadWriteUtilTest, BigEndianIntegers) {
  uint8_t buf[8];
  // The argument's type picks the width, hence the casts: a uint32_t writes 4 bytes, a uint64_t 8.
  // 258 is 1 * 256 + 2, so the bytes end in 1, 2.
  ReadWriteUtil::PutInt(buf, static_cast<uint32_t>(258));
  EXPECT_EQ(Bytes({0, 0, 1, 2}), std::vector<uint8_t>(buf, buf + 4));
  EXPECT_EQ(258u, ReadWriteUtil::GetInt<uint32_t>(buf));
  // 4294967298 is 2^32 + 2: a high word of 1 and a low word of 2, so swapped halves would give a
  // different number.
  std::vector<uint8_t> b8 = Bytes({0, 0, 0, 1, 0, 0, 0, 2});
  EXPECT_EQ(4294967298ull, ReadWriteUtil::GetInt<uint64_t>(b8.data()));
  ReadWriteUtil::PutInt(buf, static_cast<uint64_t>(4294967298ull));
  EXPECT_EQ(b8, std::vector<uint8_t>(buf, buf + 8));
  // Checked: 3 bytes do not hold an int.
  Status status;
  uint32_t v;
  EXPECT_FALSE(ReadWriteUtil::GetInt(b8.data(), b8.data() + 3, &v, &status));
  EXPECT_EQ("Cannot read 4 bytes, buffer length is 3", status.GetErrorMsg());
  // Exactly four bytes remain here, the smallest range that must still succeed.
  EXPECT_TRUE(ReadWriteUtil::GetInt(b8.data() + 4, b8.data() + 8, &v, &status));
  EXPECT_EQ(2u, v);
}

// The Snappy block codec writes its block lengths with helpers of its own
// (it sits below this library): the bytes must be the same. A block is the
// uncompressed length, then per chunk its compressed length, big-endian.
TEST(ReadWriteUtilTest, SnappyBlockLengthsAreTheseBigEndianInts) {
  MemTracker tracker;
  MemPool pool(&tracker);
  std::string input(300000, 'x');
  // Changing every seventh byte keeps the input compressible without making it one long run; the
  // cast wraps i to a byte.
  for (size_t i = 0; i < input.size(); i += 7) input[i] = static_cast<char>(i);
  std::unique_ptr<Codec> compressor;
  ASSERT_TRUE(Codec::CreateCompressor(&pool, false, THdfsCompression::SNAPPY_BLOCKED,
                                      &compressor)
                  .ok());
  int out_len = 0;
  uint8_t* out = nullptr;
  ASSERT_TRUE(compressor->ProcessBlock(false, static_cast<int>(input.size()),
                                       reinterpret_cast<const uint8_t*>(input.data()), &out_len,
                                       &out)
                  .ok());
  // Both length fields must be present before they are read below, so this stops the test instead
  // of letting it go on.
  ASSERT_GE(out_len, 8);
  EXPECT_EQ(input.size(), ReadWriteUtil::GetInt<uint32_t>(out));
  uint32_t chunk = ReadWriteUtil::GetInt<uint32_t>(out + 4);
  EXPECT_GT(chunk, 0u);
  // The two lengths take 8 bytes. This is an upper bound and not an equality because more chunks
  // may follow the first.
  EXPECT_LE(8 + chunk, static_cast<uint32_t>(out_len));
  // And a block written with PutInt decompresses with the codec.
  std::vector<uint8_t> block(out, out + out_len);
  // Overwrites the codec's own length field, so the decompressor now depends on the bytes PutInt
  // wrote.
  ReadWriteUtil::PutInt(block.data(), static_cast<uint32_t>(input.size()));
  std::unique_ptr<Codec> decompressor;
  ASSERT_TRUE(Codec::CreateDecompressor(&pool, false, THdfsCompression::SNAPPY_BLOCKED,
                                        &decompressor)
                  .ok());
  std::string back(input.size(), '\0');
  // Goes in as the room in back and comes out as the number of bytes produced, which the
  // comparison below uses.
  int back_len = static_cast<int>(back.size());
  uint8_t* back_ptr = reinterpret_cast<uint8_t*>(&back[0]);
  Status status = decompressor->ProcessBlock(true, out_len, block.data(), &back_len, &back_ptr);
  ASSERT_TRUE(status.ok()) << status.GetErrorMsg();
  EXPECT_EQ(input, back.substr(0, back_len));
  // Both codecs were created over the pool, so they are destroyed before its memory is freed.
  compressor.reset();
  decompressor.reset();
  pool.FreeAll();
}

// A first byte of -112 to 127, read as signed, is the value itself. From -113 down to -120 it
// announces 1 to 8 big-endian bytes of a non-negative value; from -121 down to -128, 1 to 8 bytes
// of a negative value's complement. So 0x8f (-113) then 0xff is 255, and 0x87 (-121) then 0x70
// (112) is ~112 = -113.
TEST(ReadWriteUtilTest, VLongTable) {
  struct Case {
    std::vector<uint8_t> bytes;
    int64_t value;
    int size;
  } cases[] = {
      {Bytes({0x7f}), 127, 1},
      {Bytes({0x90}), -112, 1},
      {Bytes({0x8f, 0xff}), 255, 2},
      {Bytes({0x87, 0x70}), -113, 2},
      {Bytes({0x88, 0x7f, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}),
       std::numeric_limits<int64_t>::max(), 9},
      {Bytes({0x80, 0x7f, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}),
       std::numeric_limits<int64_t>::min(), 9},
      {Bytes({0x00}), 0, 1},
  };
  for (const Case& c : cases) {
    // Each buffer holds exactly its encoding, so ASan sees any overread.
    std::unique_ptr<uint8_t[]> exact(new uint8_t[c.bytes.size()]);
    memcpy(exact.get(), c.bytes.data(), c.bytes.size());
    int64_t v = 0;
    EXPECT_EQ(c.size, ReadWriteUtil::GetVLong(exact.get(), &v));
    EXPECT_EQ(c.value, v);
    Status status;
    EXPECT_EQ(c.size, ReadWriteUtil::GetVLong(exact.get(), exact.get() + c.bytes.size(), &v,
                                              &status));
    EXPECT_EQ(c.value, v);
    // One byte short: an error, no read past the end.
    if (c.size > 1) {
      // The first byte alone gives the full size, so the message can name the bytes needed
      // although the last is missing. One-byte encodings are left out; the empty range is tried at
      // the end of the test.
      EXPECT_EQ(-1, ReadWriteUtil::GetVLong(exact.get(), exact.get() + c.bytes.size() - 1, &v,
                                            &status));
      EXPECT_EQ("Cannot read " + std::to_string(c.size) + " bytes, buffer length is " +
                    std::to_string(c.size - 1),
                status.GetErrorMsg());
    }
  }
  // At an offset.
  std::vector<uint8_t> buf = Bytes({0x01, 0x8f, 0xff});
  int64_t v;
  // The result counts the encoding's bytes only, not the offset skipped: 2, not 3.
  EXPECT_EQ(2, ReadWriteUtil::GetVLong(buf.data(), 1, &v));
  EXPECT_EQ(255, v);
  int32_t i;
  // 0x8c is -116, so four bytes follow and five are used. The padding zeros are accepted although
  // 5 would fit in one byte.
  std::vector<uint8_t> big = Bytes({0x8c, 0x00, 0x00, 0x00, 0x05});
  EXPECT_EQ(5, ReadWriteUtil::GetVInt(big.data(), &i));
  EXPECT_EQ(5, i);
  Status status;
  EXPECT_EQ(-1, ReadWriteUtil::GetVInt(big.data(), big.data(), &i, &status));
}

// Zig-zag maps 0, -1, 1, -2 to 0, 1, 2, 3 and writes the result in groups of 7 bits, lowest first,
// with the top bit set on all but the last byte. 150 becomes 300 = 2 * 128 + 44, so 0xac (44 with
// the top bit), then 0x02. A 64-bit value needs up to 10 bytes, the tenth holding a single bit.
TEST(ReadWriteUtilTest, ZigZagTable) {
  struct Case {
    std::vector<uint8_t> bytes;
    int64_t value;
  } cases[] = {{Bytes({0x00}), 0},
               {Bytes({0x01}), -1},
               {Bytes({0x02}), 1},
               {Bytes({0xac, 0x02}), 150},
               {Bytes({0xfe, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}),
                std::numeric_limits<int64_t>::max()},
               {Bytes({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}),
                std::numeric_limits<int64_t>::min()}};
  for (const Case& c : cases) {
    std::unique_ptr<uint8_t[]> exact(new uint8_t[c.bytes.size()]);
    memcpy(exact.get(), c.bytes.data(), c.bytes.size());
    uint8_t* p = exact.get();
    EXPECT_EQ(c.value, ReadWriteUtil::ReadZLong(&p));
    EXPECT_EQ(exact.get() + c.bytes.size(), p);
    // The first read moved p to the end, so the checked form needs it put back.
    p = exact.get();
    int64_t v;
    Status status;
    ASSERT_TRUE(ReadWriteUtil::ReadZLong(&p, exact.get() + c.bytes.size(), &v, &status));
    EXPECT_EQ(c.value, v);
    uint8_t out[10];
    EXPECT_EQ(static_cast<int>(c.bytes.size()), ReadWriteUtil::PutZLong(c.value, out));
    EXPECT_EQ(c.bytes, std::vector<uint8_t>(out, out + c.bytes.size()));
  }
  uint8_t out[10];
  EXPECT_EQ(1, ReadWriteUtil::PutZInt(-1, out));
  EXPECT_EQ(0x01, out[0]);
  EXPECT_EQ(2, ReadWriteUtil::PutZInt(150, out));
  EXPECT_EQ(Bytes({0xac, 0x02}), std::vector<uint8_t>(out, out + 2));
  // The smallest int32_t maps to 2^32 - 1: four bytes carry 28 bits and the fifth the last 4,
  // hence 0x0f.
  EXPECT_EQ(5, ReadWriteUtil::PutZInt(std::numeric_limits<int32_t>::min(), out));
  EXPECT_EQ(0x0f, out[4]);
}

// Corrupt zig-zag values end in an error in the checked form and never
// read outside their exactly sized buffer in either form.
TEST(ReadWriteUtilTest, HostileZigZag) {
  // In 0xff the continuation bit is set, so no length here ever ends a value. 1 and 5 run out of
  // buffer; 10 and 11 reach the ten-byte limit first.
  for (size_t len : {1u, 5u, 10u, 11u}) {
    std::unique_ptr<uint8_t[]> buf(new uint8_t[len]);
    memset(buf.get(), 0xff, len);
    uint8_t* p = buf.get();
    int64_t v;
    Status status;
    EXPECT_FALSE(ReadWriteUtil::ReadZLong(&p, buf.get() + len, &v, &status));
    // A failed read leaves the position where it was.
    EXPECT_EQ(buf.get(), p);
    if (len >= 10) {
      EXPECT_EQ("ReadZLong: size is too big", status.GetErrorMsg());
      // The unchecked form stops at 10 bytes too.
      p = buf.get();
      // Called only in this branch because the unchecked form is given no end: the buffer must
      // hold all 10 bytes it may read.
      ReadWriteUtil::ReadZLong(&p);
      EXPECT_EQ(buf.get() + 10, p);
    } else {
      // The decoder asks for one byte more than there is: with 5 bytes, "Cannot read 6 bytes,
      // buffer length is 5".
      EXPECT_EQ("Cannot read " + std::to_string(len + 1) + " bytes, buffer length is " +
                    std::to_string(len),
                status.GetErrorMsg());
    }
    int32_t i;
    p = buf.get();
    EXPECT_FALSE(ReadWriteUtil::ReadZInt(&p, buf.get() + len, &i, &status));
  }
}

TEST(ReadWriteUtilTest, RandomRoundTrips) {
  std::mt19937_64 rng(7);
  for (int i = 0; i < 20000; ++i) {
    // The signed shift by 0 to 63 varies the magnitude and keeps the sign, so short encodings come
    // up as well as long ones. Unshifted random values would nearly all be long.
    int64_t value = static_cast<int64_t>(rng()) >> (rng() % 64);
    uint8_t buf[10];
    int len = ReadWriteUtil::PutZLong(value, buf);
    uint8_t* p = buf;
    int64_t out;
    Status status;
    // The end passed is exactly where the encoding stops, so a reader that wanted one more byte
    // would fail.
    ASSERT_TRUE(ReadWriteUtil::ReadZLong(&p, buf + len, &out, &status));
    ASSERT_EQ(value, out);
    ASSERT_EQ(buf + len, p);
    int32_t v32 = static_cast<int32_t>(value);
    len = ReadWriteUtil::PutZInt(v32, buf);
    ASSERT_LE(len, 5);
    p = buf;
    ASSERT_EQ(v32, ReadWriteUtil::ReadZInt(&p));
    uint32_t u = static_cast<uint32_t>(rng());
    ReadWriteUtil::PutInt(buf, u);
    ASSERT_EQ(u, ReadWriteUtil::GetInt<uint32_t>(buf));
  }
}

TEST(ReadWriteUtilTest, ReadAndHexDump) {
  std::vector<uint8_t> bytes = Bytes({1, 0, 0, 0, 9, 9, 9});
  uint8_t* p = bytes.data();
  int len = 7;
  int32_t v;
  Status status;
  // Unlike GetInt, Read takes the least significant byte first here: 1, 0, 0, 0 gives 1, where
  // big-endian would give 16777216. Success moves p on by 4 and takes 4 from len, leaving 3.
  ASSERT_TRUE(ReadWriteUtil::Read(&p, &len, &v, &status));
  EXPECT_EQ(1, v);
  EXPECT_EQ(3, len);
  EXPECT_FALSE(ReadWriteUtil::Read(&p, &len, &v, &status));
  EXPECT_EQ("Cannot read 4 bytes, buffer length is 3", status.GetErrorMsg());
  // The failed read changed neither p nor len.
  EXPECT_EQ(bytes.data() + 4, p);
  EXPECT_EQ(3, len);
  std::vector<uint8_t> hex = Bytes({0x00, 0xff});
  // Bytes are not padded to two digits, and each is followed by a space, the last one too.
  EXPECT_EQ("0 ff ", ReadWriteUtil::HexDump(hex.data(), 2));
  std::vector<uint8_t> seq = Bytes({0x53, 0x45, 0x51, 0x06});
  EXPECT_EQ("53 45 51 6 ", ReadWriteUtil::HexDump(seq.data(), 4));
  EXPECT_EQ("", ReadWriteUtil::HexDump(seq.data(), 0));
}

TEST(StringBufferTest, GrowthResetClear) {
  MemTracker tracker;
  MemPool pool(&tracker);
  {
    StringBuffer sb(&pool);
    std::string ten(10, 'a');
    ASSERT_TRUE(sb.Append(ten.data(), 10).ok());
    EXPECT_EQ(10, sb.buffer_size());
    sb.Clear();
    ASSERT_TRUE(sb.Append(ten.data(), 8).ok());
    // The copy has the same pointer, length and capacity (8 of 10 bytes used), but grows on its
    // own from here.
    StringBuffer other = sb;
    ASSERT_TRUE(sb.Append("bbbbb", 5).ok());
    // 13 bytes do not fit in 10, so the capacity doubles to 20.
    EXPECT_EQ(20, sb.buffer_size());
    EXPECT_EQ(std::string(8, 'a') + "bbbbb", std::string(sb.str().ptr, sb.str().len));
    ASSERT_TRUE(other.Append(std::string(20, 'c').data(), 20).ok());
    // Doubling 10 gives 20, too little for 8 + 20, so the needed 28 is taken instead.
    EXPECT_EQ(28, other.buffer_size());

    // Reset keeps bytes handed out; Clear reuses the memory.
    StringValue before = sb.str();
    sb.Reset();
    EXPECT_TRUE(sb.Empty());
    ASSERT_TRUE(sb.Append("zzzz", 4).ok());
    EXPECT_NE(before.ptr, sb.str().ptr);
    EXPECT_EQ(std::string(8, 'a') + "bbbbb", std::string(before.ptr, before.len));
    char* reused = sb.str().ptr;
    sb.Clear();
    ASSERT_TRUE(sb.Append("yy", 2).ok());
    EXPECT_EQ(reused, sb.str().ptr);
  }
  pool.FreeAll();
}

TEST(StringBufferTest, LimitsAreErrors) {
  MemTracker tracker(1 << 20);
  MemPool pool(&tracker);
  StringBuffer sb(&pool);
  std::string big(2 << 20, 'x');
  Status status = sb.Append(big.data(), 2 << 20);
  EXPECT_TRUE(status.IsMemLimitExceeded()) << status.GetErrorMsg();
  EXPECT_TRUE(sb.Empty());
  // The refused append must leave the buffer usable: a request that fits under the limit still
  // succeeds.
  ASSERT_TRUE(sb.Append(big.data(), 100).ok());
  // Past 2^31-1 bytes: refused before any memory is asked for.
  status = sb.Append(big.data(), StringBuffer::MAX_LENGTH);
  // The length error must not look like a memory limit error, and the 100 bytes already held must
  // remain.
  EXPECT_FALSE(status.ok());
  EXPECT_FALSE(status.IsMemLimitExceeded());
  EXPECT_EQ(100, sb.Size());
  pool.FreeAll();
}

// A buffer of a GiB or more grows to no block larger than a pool's chunk
// (asking for 2^31 - 1 bytes was a fatal check of the pool, reached by a
// text row of more than 1 GiB). The buffers adopt a length they do not
// have; the 1 MiB limit refuses every new block, so those bytes are never
// read.
TEST(StringBufferTest, GrowthStaysWithinOneChunk) {
  // If the two differed, a length the buffer accepts could ask the pool for more than one chunk.
  static_assert(StringBuffer::MAX_LENGTH == MemPool::MAX_CHUNK_SIZE, "one chunk at most");
  struct Case {
    int held;
    int appended;
    bool mem_limit;  // refused by the limit (else: too long)
  };
  // Doubling 3 << 29 would pass the maximum, so growth has to stop at it; the request is then
  // valid and only the limit refuses it. The pairs ending in 4 and 5 sit on either side of the
  // maximum: MAX - 4 + 4 just fits, MAX - 4 + 5 is one too long.
  const Case cases[] = {
      {3 << 29, 1, true},
      {1 << 30, 1 << 29, true},
      {1 << 30, 1 << 30, false},
      {MemPool::MAX_CHUNK_SIZE - 4, 4, true},
      {MemPool::MAX_CHUNK_SIZE - 4, 5, false},
      {MemPool::MAX_CHUNK_SIZE, 1, false},
  };
  MemTracker tracker(1 << 20);
  MemPool pool(&tracker);
  std::string bytes(64, 'x');
  for (const Case& c : cases) {
    StringValue held(&bytes[0], c.held);
    StringBuffer sb(&pool, &held);
    Status status = sb.Append(bytes.data(), c.appended);
    EXPECT_FALSE(status.ok()) << c.held << " + " << c.appended;
    EXPECT_EQ(c.mem_limit, status.IsMemLimitExceeded()) << c.held << " + " << c.appended << ": "
                                                         << status.GetErrorMsg();
    // Length and pointer are unchanged, so a failed append did not swap or drop the adopted
    // buffer.
    EXPECT_EQ(c.held, sb.Size());
    EXPECT_EQ(&bytes[0], sb.str().ptr);
  }
  // Refused requests must not stay charged to the tracker.
  EXPECT_EQ(0, tracker.consumption());
  pool.FreeAll();
}

}  // namespace
}  // namespace orvex
