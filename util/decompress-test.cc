// Copyright (c) the Orvex developers.
//
// Damaged and hostile input to every decompressor: each case must end in a
// clean error or the right output, never in a read or write out of bounds
// (this suite runs under AddressSanitizer), a hang or unbounded memory.

#include "util/decompress.h"

#include <bzlib.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gflags/gflags.h>
#include <glog/logging.h>
#include <gtest/gtest.h>

#include "util/codec-test-util.h"

// A process-wide limit that the bomb tests below change; DecompressionBombTest puts it back, so
// tests that run later see the original value.
DECLARE_int32(max_decompressed_block_size);

namespace orvex {

// Text rows that compress but are not trivial. The generator is seeded with the size, so a given
// size yields the same bytes each time it is asked for, while two different sizes give different
// rows rather than one being a prefix of the other.
static std::string Payload(int size) {
  std::mt19937 rng(size);
  std::string data;
  // Whole rows are added until there are at least 'size' bytes; the resize below then cuts the
  // last row short. A size of 0 skips the loop and gives an empty string.
  while (static_cast<int>(data.size()) < size) {
    data += "orvex row " + std::to_string(rng() % 5000) + (rng() % 3 == 0 ? "\t" : ",");
  }
  data.resize(size);
  return data;
}

// Whether the format carries a checksum, so that damage which still parses
// is caught too; raw deflate and Snappy have none.
static bool HasChecksum(THdfsCompression::type kind) {
  // A kind missing from this list is held only to the size bound in ExpectSafe, not to the exact
  // payload.
  return kind == THdfsCompression::DEFAULT || kind == THdfsCompression::GZIP ||
         kind == THdfsCompression::BZIP2;
}

// The most output a format can give per input byte.
static int MaxRatio(THdfsCompression::type kind) {
  // Snappy's densest element is a three-byte copy that yields 64 bytes, 64 / 3 = 21.3, rounded up
  // to 22. Deflate tops out near 1032 to 1, a 258-byte match in two bits, so 1100 leaves a little
  // slack.
  return kind == THdfsCompression::SNAPPY || kind == THdfsCompression::SNAPPY_BLOCKED ? 22
                                                                                       : 1100;
}

// Feeds the instantiation of HostileInputTest below. A kind added here also has to fit HasChecksum
// and MaxRatio, which otherwise treat it as having no checksum and a ratio of 1100.
static const THdfsCompression::type kDecompressors[] = {
    THdfsCompression::DEFAULT, THdfsCompression::GZIP,   THdfsCompression::DEFLATE,
    THdfsCompression::BZIP2,   THdfsCompression::SNAPPY, THdfsCompression::SNAPPY_BLOCKED};

// Each test body runs once per compression kind, read through GetParam(), and starts from a
// payload and a stream of that kind which is known to decode.
class HostileInputTest : public testing::TestWithParam<THdfsCompression::type> {
 protected:
  void SetUp() override {
    payload_ = Payload(20000);
    valid_ = Compress(GetParam(), payload_);
    // The undamaged stream has to round-trip first, or a later failure would say nothing about the
    // damage. A fatal failure in SetUp keeps the test body from running.
    ASSERT_EQ(payload_, Decompress(GetParam(), valid_).output);
  }

  // Damaged input: an error, or (where it still parses) output of a sane
  // size, which must be the payload when the format has a checksum.
  void ExpectSafe(const std::string& input, const std::string& what) {
    // Names the damage in any failure message, since the checks below are shared by hundreds of
    // inputs.
    SCOPED_TRACE(what);
    // Both output modes: -1 leaves the buffer to the codec, and 20000 preallocates exactly the
    // payload's length.
    for (int capacity : {-1, static_cast<int>(payload_.size())}) {
      Decompression outcome = Decompress(GetParam(), input, capacity);
      // Any error will do here; the exact texts are pinned by the error tests further down.
      if (!outcome.status.ok()) continue;
      if (HasChecksum(GetParam())) {
        // Damage can miss the data altogether. A flip in the modification time of a gzip header,
        // for instance, may still decode, and then the payload must come out whole.
        EXPECT_EQ(payload_, outcome.output);
      }
      // The constant 1024 gives slack to very short inputs. For 100 bytes of Snappy the bound is
      // 22 * 100 + 1024 = 3224 bytes.
      EXPECT_LE(outcome.output.size(), MaxRatio(GetParam()) * input.size() + 1024);
    }
  }

  // The 20000 bytes that the intact stream decodes to.
  std::string payload_;
  // The intact compressed form of payload_. Tests damage copies of it, so each case starts from a
  // good stream.
  std::string valid_;
};

// Stricter than ExpectSafe: a cut stream must fail even in formats without a checksum, because
// deflate then lacks its final block and Snappy falls short of its stated length.
TEST_P(HostileInputTest, TruncatedStreamsFail) {
  std::vector<size_t> lengths;
  // Cuts at each of the first 64 lengths, to cover headers byte by byte, then in about forty even
  // steps. For a stream of 8000 bytes the step is 8000 / 40 + 1 = 201, giving 64, 265, 466 and so
  // on. The full length is excluded by the loop condition.
  for (size_t n = 0; n < valid_.size(); n += (n < 64 ? 1 : valid_.size() / 40 + 1)) {
    lengths.push_back(n);
  }
  // One byte short is the hardest cut to notice, and the steps above may jump over it. A repeated
  // length does no harm.
  lengths.push_back(valid_.size() - 1);
  for (size_t n : lengths) {
    // No bytes at all is a valid block-framing stream: no blocks.
    if (n == 0 && GetParam() == THdfsCompression::SNAPPY_BLOCKED) continue;
    // Room for the entire payload must not hide the cut, so the exact capacity is tried as well as
    // the codec's own buffer.
    for (int capacity : {-1, static_cast<int>(payload_.size())}) {
      Decompression outcome = Decompress(GetParam(), valid_.substr(0, n), capacity);
      EXPECT_FALSE(outcome.status.ok()) << "length " << n << " of " << valid_.size()
                                         << " capacity " << capacity;
    }
  }
}

// Unlike truncation, a single flipped bit may still leave a stream that parses, so the outcome is
// judged by ExpectSafe rather than required to be an error.
TEST_P(HostileInputTest, BitFlips) {
  // Dense over the first 64 bytes, then sparse. As 37 is odd, the flipped bit keeps changing too:
  // position 64 flips bit 0, 101 flips bit 5, 138 flips bit 2.
  for (size_t pos = 0; pos < valid_.size(); pos += (pos < 64 ? 1 : 37)) {
    // A new copy for each position keeps the damage to one bit.
    std::string damaged = valid_;
    damaged[pos] ^= static_cast<char>(1 << (pos % 8));
    ExpectSafe(damaged, "flip at " + std::to_string(pos));
  }
}

TEST_P(HostileInputTest, Garbage) {
  // The fixed seed gives the same garbage in each run and for each kind, so a failure can be
  // repeated.
  std::mt19937 rng(3);
  // The shortest lengths end inside or just after a header or length field; the long ones let a
  // decoder that accepts the start run on.
  for (int length : {1, 2, 4, 5, 8, 100, 10000}) {
    for (int round = 0; round < 10; ++round) {
      std::string garbage(length, '\0');
      for (char& ch : garbage) ch = static_cast<char>(rng());
      ExpectSafe(garbage, "garbage of " + std::to_string(length));
      // The valid stream with garbage spliced into its middle.
      ExpectSafe(valid_.substr(0, valid_.size() / 2) + garbage, "spliced garbage");
    }
  }
  // An error is not required: block framing takes no bytes as no blocks, and an empty output meets
  // the size bound of 0 + 1024.
  ExpectSafe(std::string(), "empty input");
  // Length fields read from these bytes hold their largest value, such as 0xFFFFFFFF for the block
  // length in block framing.
  ExpectSafe(std::string(1000, '\xff'), "all ones");
}

TEST_P(HostileInputTest, TooSmallPreallocatedOutputFails) {
  // The last capacity, 19999, is one byte short and so tests the exact boundary; 1 and 100 run out
  // near the start of the output.
  for (int capacity : {1, 100, static_cast<int>(payload_.size()) - 1}) {
    Decompression outcome = Decompress(GetParam(), valid_, capacity);
    EXPECT_FALSE(outcome.status.ok()) << capacity;
  }
}

// Without this line the TEST_P bodies above would have no parameter values and would not run.
INSTANTIATE_TEST_SUITE_P(EveryDecompressor, HostileInputTest, testing::ValuesIn(kDecompressors));

// Pins exact error texts, so rewording a message in a decompressor means changing it here as well.
TEST(DecompressorErrorTextTest, TooSmallPreallocatedOutput) {
  const std::string payload = Payload(5000);
  struct Case {
    THdfsCompression::type kind;
    std::string error;
  };
  // The block-framing text differs because the block states its length up front: 5000 is compared
  // with the 4999 bytes of room before any chunk is decoded.
  const Case cases[] = {
      {THdfsCompression::GZIP, "GzipDecompressor failed: output buffer too small"},
      {THdfsCompression::DEFLATE, "GzipDecompressor failed: output buffer too small"},
      {THdfsCompression::BZIP2, "Too small a buffer passed to BzipDecompressor"},
      {THdfsCompression::SNAPPY, "SnappyDecompressor::ProcessBlock: output length too small"},
      {THdfsCompression::SNAPPY_BLOCKED,
       "Decompressor: block size is too big.  Data is likely corrupt. Size: 5000"},
  };
  for (const Case& c : cases) {
    Decompression outcome = Decompress(c.kind, Compress(c.kind, payload), payload.size() - 1);
    EXPECT_EQ(c.error, outcome.status.GetErrorMsg());
  }
  // A truncated zlib stream with the codec's own buffer ends at once rather
  // than growing the buffer.
  const std::string stream = Compress(THdfsCompression::GZIP, payload);
  // No capacity is passed, so the codec supplies the buffer. The text tells missing input apart
  // from missing room; only missing room could be cured by a larger buffer.
  Decompression outcome = Decompress(THdfsCompression::GZIP, stream.substr(0, stream.size() / 2));
  EXPECT_EQ("GzipDecompressor failed: input ends before the end of the compressed stream",
            outcome.status.GetErrorMsg());
  outcome = Decompress(THdfsCompression::BZIP2, Compress(THdfsCompression::BZIP2, payload).substr(0, 100));
  // The message carries bzlib's numeric code, -7, which is taken from the constant rather than
  // written out.
  EXPECT_EQ("bzlib BZ2_bzBuffToBuffDecompressor failed: " + std::to_string(BZ_UNEXPECTED_EOF),
            outcome.status.GetErrorMsg());
}

// Plain Snappy accepts spare room and refuses a buffer smaller than the stated length; block
// framing, tested below, wants the exact length.
TEST(SnappyDecompressorTest, PreallocatedOutputIsCheckedAgainstTheStream) {
  const std::string payload = Payload(1000);
  const std::string stream = Compress(THdfsCompression::SNAPPY, payload);
  // Larger than needed: the produced length is reported.
  Decompression outcome = Decompress(THdfsCompression::SNAPPY, stream, 4000);
  ASSERT_TRUE(outcome.status.ok());
  // Comparing the whole string also checks the reported length: 1000 bytes, not the 4000 of the
  // buffer.
  EXPECT_EQ(payload, outcome.output);
  // One byte below the 1000 that the stream states.
  outcome = Decompress(THdfsCompression::SNAPPY, stream, 999);
  EXPECT_FALSE(outcome.status.ok());
}

// Snappy puts the uncompressed length first, so a tiny input can ask for a huge buffer. The
// statement has to be weighed against the input size before memory is taken.
TEST(SnappyDecompressorTest, ImpossibleStatedLengthIsRefusedBeforeAllocating) {
  // A varint stating 1 GiB, then a few bytes.
  const std::string stream("\x80\x80\x80\x80\x04" "abcde", 10);
  Decompression outcome = Decompress(THdfsCompression::SNAPPY, stream);
  EXPECT_EQ("Snappy: GetUncompressedLength failed", outcome.status.GetErrorMsg());
  // Nothing is held after the refusal, so the stated length never became a buffer.
  EXPECT_EQ(0, outcome.consumption);
  // Callers that size their own buffer by the stated length get no length.
  SnappyDecompressor decompressor;
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(stream.data());
  // The failure value is -1, not 0, because 0 is a valid length for an empty stream. Callers must
  // test for it before using the result as a size.
  EXPECT_EQ(-1, decompressor.MaxOutputLen(static_cast<int>(stream.size()), bytes));
  // A real stream states its length.
  const std::string payload = Payload(1000);
  const std::string good = Compress(THdfsCompression::SNAPPY, payload);
  EXPECT_EQ(1000, decompressor.MaxOutputLen(static_cast<int>(good.size()),
                                            reinterpret_cast<const uint8_t*>(good.data())));
}

// High byte first, so 5 becomes 00 00 00 05. Block framing uses this order for its lengths, and
// zlib's wrapper uses it for the Adler-32 trailer. The braces build the string from four separate
// chars, so zero bytes are kept.
static std::string BigEndian32(uint32_t v) {
  return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                     static_cast<char>(v >> 8), static_cast<char>(v)};
}

// A block-framing chunk holding one raw Snappy stream of 'text'.
static std::string Chunk(const std::string& text) {
  // For "abcde" this is seven bytes: the length 05, the literal tag 0x10 and the five letters. The
  // chunk is therefore 11 bytes with its prefix.
  std::string raw = Compress(THdfsCompression::SNAPPY, text);
  return BigEndian32(raw.size()) + raw;
}

TEST(SnappyBlockDecompressorTest, DamagedFramingIsAnError) {
  // The layout is a block's uncompressed length, then chunks, each with its compressed length.
  // This block is 4 + 4 + 7 = 15 bytes, and the cases below each break one part of it.
  const std::string good = BigEndian32(5) + Chunk("abcde");
  const std::string kInvalidCompressed =
      "Decompressor: invalid compressed length.  Data is likely corrupt.";
  struct Case {
    const char* what;
    std::string input;
    std::string error;  // a prefix of the error text
  };
  // Strings that contain zero bytes are given an explicit length, since a plain literal would end
  // at the first one. The 2^31 case expects 2147483648 in the text, which a signed 32-bit length
  // would show as negative. The impossible chunk length, ff ff ff ff 07, is the varint for 2^31 -
  // 1. In the last case the tag 0x14 stands for (6 - 1) << 2, a literal of six bytes.
  const Case cases[] = {
      {"block longer than its chunks", BigEndian32(10) + Chunk("abcde"), kInvalidCompressed},
      {"chunk longer than the input", BigEndian32(5) + BigEndian32(100) + Chunk("abcde").substr(4),
       kInvalidCompressed},
      {"chunk of length 0", BigEndian32(5) + BigEndian32(0), kInvalidCompressed},
      {"input ends inside a block length", std::string("\0\0", 2),
       "Decompressor: input ends inside a block length."},
      {"input ends inside a chunk length", BigEndian32(5) + std::string("\0\0", 2),
       kInvalidCompressed},
      {"chunk that produces nothing", BigEndian32(5) + Chunk(""),
       "Decompressor: invalid uncompressed length."},
      {"chunk larger than its block", BigEndian32(3) + Chunk("abcde"),
       "Decompressor: invalid uncompressed length."},
      {"block length of 2^31", BigEndian32(0x80000000u),
       "Decompressor: block size is too big.  Data is likely corrupt. Size: 2147483648"},
      {"damaged block after a good one", good + BigEndian32(0xFFFFFFFFu),
       "Decompressor: block size is too big."},
      {"truncated block after a good one", good + BigEndian32(5) + Chunk("abcde").substr(0, 6),
       kInvalidCompressed},
      {"stray bytes after a good block", good + "xyz",
       "Decompressor: input ends inside a block length."},
      {"chunk stating an impossible length",
       BigEndian32(5) + BigEndian32(6) + std::string("\xff\xff\xff\xff\x07" "a", 6),
       "Snappy: GetUncompressedLength failed"},
      // The literal claims six bytes, the chunk holds five.
      {"chunk whose stream is damaged",
       BigEndian32(5) + BigEndian32(7) + std::string("\x05\x14" "abcde", 7),
       "Snappy: RawUncompress failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Five is the length of the good block, so with it the cases that damage what follows that
    // block start with output that is exactly full.
    for (int capacity : {-1, 5}) {
      Decompression outcome = Decompress(THdfsCompression::SNAPPY_BLOCKED, c.input, capacity);
      ASSERT_FALSE(outcome.status.ok()) << capacity;
      // A preallocated output may be found too small first.
      if (capacity == -1) {
        // Position 0 means the message starts with the expected text; details after it are left
        // open.
        EXPECT_EQ(0u, outcome.status.GetErrorMsg().find(c.error)) << outcome.status.GetErrorMsg();
      }
    }
  }
  // A preallocated output must have exactly the uncompressed length.
  EXPECT_EQ("Snappy: Decompressed size is not correct.",
            Decompress(THdfsCompression::SNAPPY_BLOCKED, good, 6).status.GetErrorMsg());
  // The same stream that is refused with six bytes of room decodes with five, so only the capacity
  // made the difference.
  EXPECT_EQ("abcde", Decompress(THdfsCompression::SNAPPY_BLOCKED, good, 5).output);
}

// 1 GiB of zeros as a raw deflate stream, made without compressing 1 GiB:
// one MiB compressed with a full flush (which makes it independent of what
// came before) repeated, then the final empty block.
static std::string RawDeflateOfZeros(int mebibytes) {
  z_stream stream;
  // Zeroed allocator fields make zlib use its default allocation functions, so this has to come
  // before deflateInit2.
  memset(&stream, 0, sizeof(stream));
  // Negative window bits select raw deflate with no header or trailer, which lets ZerosBomb put
  // its own wrapper around the result.
  CHECK_EQ(Z_OK, deflateInit2(&stream, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY));
  std::string zeros(1 << 20, '\0');
  // deflateBound is meant for a single finishing call, so 64 more bytes leave room for the marker
  // that the flush adds.
  std::string piece(deflateBound(&stream, zeros.size()) + 64, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(&zeros[0]);
  stream.avail_in = zeros.size();
  stream.next_out = reinterpret_cast<Bytef*>(&piece[0]);
  stream.avail_out = piece.size();
  // The full flush also ends on a byte boundary, so copies of the piece can be joined as plain
  // bytes. Without the reset of the match history, a repeated piece could refer to data from
  // before its own start.
  CHECK_EQ(Z_OK, deflate(&stream, Z_FULL_FLUSH));
  CHECK_EQ(0u, stream.avail_in);
  piece.resize(piece.size() - stream.avail_out);
  char tail[64];
  stream.next_out = reinterpret_cast<Bytef*>(tail);
  stream.avail_out = sizeof(tail);
  // No input is left, so this writes only the end of the stream. It goes to a separate buffer
  // because it must appear once, after the last copy.
  CHECK_EQ(Z_STREAM_END, deflate(&stream, Z_FINISH));
  std::string result;
  // With 1024 the stream expands to 1024 * 2^20 = 2^30 bytes, though only one MiB was ever
  // compressed.
  for (int i = 0; i < mebibytes; ++i) result += piece;
  result.append(tail, sizeof(tail) - stream.avail_out);
  deflateEnd(&stream);
  return result;
}

// Low byte first, the order of the CRC and length in a gzip trailer.
static std::string LittleEndian32(uint32_t v) {
  return std::string{static_cast<char>(v), static_cast<char>(v >> 8),
                     static_cast<char>(v >> 16), static_cast<char>(v >> 24)};
}

// Wraps the raw stream with correct checksums, so that a decoder can refuse it only for its size.
// 'mebibytes' must be at least 1, because the totals start out covering the first MiB.
static std::string ZerosBomb(THdfsCompression::type kind, int mebibytes) {
  const std::string raw = RawDeflateOfZeros(mebibytes);
  const std::string zeros(1 << 20, '\0');
  uLong crc = crc32(0, Bytes(zeros), zeros.size());
  uLong adler = adler32(1, Bytes(zeros), zeros.size());
  uLong total_crc = crc, total_adler = adler;
  // Starts at 1 because the totals already cover one MiB. Each combine step works out the checksum
  // of the joined data from the two checksums and the second length, without reading the zeros
  // again.
  for (int i = 1; i < mebibytes; ++i) {
    total_crc = crc32_combine(total_crc, crc, zeros.size());
    total_adler = adler32_combine(total_adler, adler, zeros.size());
  }
  switch (kind) {
    case THdfsCompression::DEFLATE:
      return raw;
    case THdfsCompression::DEFAULT:
      return "\x78\x9c" + raw + BigEndian32(total_adler);
    case THdfsCompression::GZIP:
      // A plain ten-byte gzip header, given an explicit length because of its zero bytes. The
      // trailer is the CRC and then the uncompressed length modulo 2^32; the 64-bit shift keeps
      // that right for 4096 MiB and more, where the cast wraps.
      return std::string("\x1f\x8b\x08\0\0\0\0\0\0\x03", 10) + raw + LittleEndian32(total_crc) +
             LittleEndian32(static_cast<uint32_t>(static_cast<uint64_t>(mebibytes) << 20));
    default:
      // Block framing, Snappy and bzip2 have no wrapper here. LOG(FATAL) ends the process, so the
      // return below only satisfies the function's type.
      LOG(FATAL) << kind;
      return "";
  }
}

// 1 GiB of zeros made by the bzip2 command (-9): 785 bytes.
static const char kBzip2ZerosBomb[] =
    "\x42\x5a\x68\x39\x31\x41\x59\x26\x53\x59\x0e\x09\xe2\xdf\x01\x5f\x8e\x40\x00\xc0"
    "\x00\x00\x08\x20\x00\x30\x80\x4d\x46\x42\xa0\x25\xa9\x0a\x80\x97\x31\x41\x59\x26"
    "\x53\x59\x0e\x09\xe2\xdf\x01\x5f\x8e\x40\x00\xc0\x00\x00\x08\x20\x00\x30\x80\x4d"
    "\x46\x42\xa0\x25\xa9\x0a\x80\x97\x31\x41\x59\x26\x53\x59\x0e\x09\xe2\xdf\x01\x5f"
    "\x8e\x40\x00\xc0\x00\x00\x08\x20\x00\x30\x80\x4d\x46\x42\xa0\x25\xa9\x0a\x80\x97"
    "\x31\x41\x59\x26\x53\x59\x0e\x09\xe2\xdf\x01\x5f\x8e\x40\x00\xc0\x00\x00\x08\x20"
    "\x00\x30\x80\x4d\x46\x42\xa0\x25\xa9\x0a\x80\x97\x31\x41\x59\x26\x53\x59\x0e\x09"
    "\xe2\xdf\x01\x5f\x8e\x40\x00\xc0\x00\x00\x08\x20\x00\x30\x80\x4d\x46\x42\xa0\x25"
    "\xa9\x0a\x80\x97\x31\x41\x59\x26\x53\x59\x0e\x09\xe2\xdf\x01\x5f\x8e\x40\x00\xc0"
    "\x00\x00\x08\x20\x00\x30\x80\x4d\x46\x42\xa0\x25\xa9\x0a\x80\x97\x31\x41\x59\x26"
    "\x53\x59\x0e\x09\xe2\xdf\x01\x5f\x8e\x40\x00\xc0\x00\x00\x08\x20\x00\x30\x80\x4d"
    "\x46\x42\xa0\x25\xa9\x0a\x80\x97\x31\x41\x59\x26\x53\x59\x0e\x09\xe2\xdf\x01\x5f"
    "\x8e\x40\x00\xc0\x00\x00\x08\x20\x00\x30\x80\x4d\x46\x42\xa0\x25\xa9\x0a\x80\x97"
    "\x31\x41\x59\x26\x53\x59\x0e\x09\xe2\xdf\x01\x5f\x8e\x40\x00\xc0\x00\x00\x08\x20"
    "\x00\x30\x80\x4d\x46\x42\xa0\x25\xa9\x0a\x80\x97\x31\x41\x59\x26\x53\x59\x0e\x09"
    "\xe2\xdf\x01\x5f\x8e\x40\x00\xc0\x00\x00\x08\x20\x00\x30\x80\x4d\x46\x42\xa0\x25"
    "\xa9\x0a\x80\x97\x31\x41\x59\x26\x53\x59\x0e\x09\xe2\xdf\x01\x5f\x8e\x40\x00\xc0"
    "\x00\x00\x08\x20\x00\x30\x80\x4d\x46\x42\xa0\x25\xa9\x0a\x80\x97\x31\x41\x59\x26"
    "\x53\x59\x0e\x09\xe2\xdf\x01\x5f\x8e\x40\x00\xc0\x00\x00\x08\x20\x00\x30\x80\x4d"
    "\x46\x42\xa0\x25\xa9\x0a\x80\x97\x31\x41\x59\x26\x53\x59\x0e\x09\xe2\xdf\x01\x5f"
    "\x8e\x40\x00\xc0\x00\x00\x08\x20\x00\x30\x80\x4d\x46\x42\xa0\x25\xa9\x0a\x80\x97"
    "\x31\x41\x59\x26\x53\x59\x0e\x09\xe2\xdf\x01\x5f\x8e\x40\x00\xc0\x00\x00\x08\x20"
    "\x00\x30\x80\x4d\x46\x42\xa0\x25\xa9\x0a\x80\x97\x31\x41\x59\x26\x53\x59\x0e\x09"
    "\xe2\xdf\x01\x5f\x8e\x40\x00\xc0\x00\x00\x08\x20\x00\x30\x80\x4d\x46\x42\xa0\x25"
    "\xa9\x0a\x80\x97\x31\x41\x59\x26\x53\x59\x0e\x09\xe2\xdf\x01\x5f\x8e\x40\x00\xc0"
    "\x00\x00\x08\x20\x00\x30\x80\x4d\x46\x42\xa0\x25\xa9\x0a\x80\x97\x31\x41\x59\x26"
    "\x53\x59\x0e\x09\xe2\xdf\x01\x5f\x8e\x40\x00\xc0\x00\x00\x08\x20\x00\x30\x80\x4d"
    "\x46\x42\xa0\x25\xa9\x0a\x80\x97\x31\x41\x59\x26\x53\x59\x0e\x09\xe2\xdf\x01\x5f"
    "\x8e\x40\x00\xc0\x00\x00\x08\x20\x00\x30\x80\x4d\x46\x42\xa0\x25\xa9\x0a\x80\x97"
    "\x31\x41\x59\x26\x53\x59\x0e\x09\xe2\xdf\x01\x5f\x8e\x40\x00\xc0\x00\x00\x08\x20"
    "\x00\x30\x80\x4d\x46\x42\xa0\x25\xa9\x0a\x80\x97\x31\x41\x59\x26\x53\x59\x0e\x09"
    "\xe2\xdf\x01\x5f\x8e\x40\x00\xc0\x00\x00\x08\x20\x00\x30\x80\x4d\x46\x42\xa0\x25"
    "\xa9\x0a\x80\x97\x31\x41\x59\x26\x53\x59\x0e\x09\xe2\xdf\x01\x5f\x8e\x40\x00\xc0"
    "\x00\x00\x08\x20\x00\x30\x80\x4d\x46\x42\xa0\x25\xa9\x0a\x80\x97\x31\x41\x59\x26"
    "\x53\x59\x0e\x09\xe2\xdf\x01\x5f\x8e\x40\x00\xc0\x00\x00\x08\x20\x00\x30\x80\x4d"
    "\x46\x42\xa0\x25\xa9\x0a\x80\x97\x31\x41\x59\x26\x53\x59\x0e\x09\xe2\xdf\x01\x5f"
    "\x8e\x40\x00\xc0\x00\x00\x08\x20\x00\x30\x80\x4d\x46\x42\xa0\x25\xa9\x0a\x80\x97"
    "\x31\x41\x59\x26\x53\x59\x48\x7c\x5f\xc9\x00\x8a\x52\xc8\x00\xc0\x00\x00\x04\x00"
    "\x08\x20\x00\x30\xcc\x05\x29\xa6\x91\x22\x43\x61\x44\x89\x0f\x17\x72\x45\x38\x50"
    "\x90\xf6\x88\xe4\x02";

// Both tests lower the global limit. TearDown runs even when an ASSERT leaves the body early, so
// the saved value is restored on failure too.
class DecompressionBombTest : public testing::Test {
 protected:
  void SetUp() override { saved_limit_ = FLAGS_max_decompressed_block_size; }
  void TearDown() override { FLAGS_max_decompressed_block_size = saved_limit_; }
  int32_t saved_limit_;
};

TEST_F(DecompressionBombTest, OneGibibyteOfZerosHitsTheLimit) {
  const int kLimit = 16 << 20;
  FLAGS_max_decompressed_block_size = kLimit;
  struct Case {
    THdfsCompression::type kind;
    std::string input;
    std::string error;
  };
  // The limit is part of the message, as 16777216, and the flag is named so that a user can tell
  // which setting to raise.
  const std::string too_large = "output larger than " + std::to_string(kLimit) +
                                " bytes (--max_decompressed_block_size)";
  // The bzip2 stream's length is sizeof minus 1, which drops the literal's closing NUL. The -8 in
  // its text is bzlib's code for a full output buffer.
  const Case cases[] = {
      {THdfsCompression::DEFAULT, ZerosBomb(THdfsCompression::DEFAULT, 1024),
       "GzipDecompressor failed: " + too_large},
      {THdfsCompression::GZIP, ZerosBomb(THdfsCompression::GZIP, 1024),
       "GzipDecompressor failed: " + too_large},
      {THdfsCompression::DEFLATE, ZerosBomb(THdfsCompression::DEFLATE, 1024),
       "GzipDecompressor failed: " + too_large},
      {THdfsCompression::BZIP2, std::string(kBzip2ZerosBomb, sizeof(kBzip2ZerosBomb) - 1),
       "bzlib BZ2_bzBuffToBuffDecompressor failed: -8 (" + too_large + ")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    // Each input stays under 2 MiB, so 1 GiB of output means a ratio above 512 to 1.
    EXPECT_LT(c.input.size(), 2u << 20);
    Decompression outcome = Decompress(c.kind, c.input);
    EXPECT_EQ(c.error, outcome.status.GetErrorMsg());
    // The growth stops at the limit, holding only the last buffer.
    EXPECT_LE(outcome.consumption, kLimit);
    // A preallocated output of any size is no way around it either.
    outcome = Decompress(c.kind, c.input, 1 << 20);
    EXPECT_FALSE(outcome.status.ok());
  }
}

// Checks both sides of the boundary: 1048576 bytes pass and 1048577 are refused, so the limit
// itself is an allowed size.
TEST_F(DecompressionBombTest, OutputOfExactlyTheLimitIsAllowed) {
  const int kLimit = 1 << 20;
  FLAGS_max_decompressed_block_size = kLimit;
  for (THdfsCompression::type kind : {THdfsCompression::DEFAULT, THdfsCompression::GZIP,
                                      THdfsCompression::DEFLATE, THdfsCompression::BZIP2}) {
    SCOPED_TRACE(kind);
    const std::string at_limit(kLimit, 'z');
    Decompression outcome = Decompress(kind, Compress(kind, at_limit));
    ASSERT_TRUE(outcome.status.ok()) << outcome.status.GetErrorMsg();
    // A plain comparison inside EXPECT_TRUE keeps a failure from printing a megabyte of text.
    EXPECT_TRUE(outcome.output == at_limit);
    EXPECT_FALSE(Decompress(kind, Compress(kind, at_limit + "z")).status.ok());
  }
  // The gzip streams above are the real thing: the bomb decompresses
  // correctly when the limit allows.
  FLAGS_max_decompressed_block_size = 8 << 20;
  // The 8 MiB output again sits exactly on the limit. Success also shows that the combined CRC and
  // the length in the trailer are right, so the 1 GiB bomb fails for its size alone.
  Decompression outcome = Decompress(THdfsCompression::GZIP, ZerosBomb(THdfsCompression::GZIP, 8));
  ASSERT_TRUE(outcome.status.ok()) << outcome.status.GetErrorMsg();
  EXPECT_TRUE(outcome.output == std::string(8 << 20, '\0'));
}

// Streams as zlib writes them, in each wrapper and with the gzip header's
// optional fields, read back by the decompressors (which take libdeflate's
// path first and zlib's for what it refuses): the original bytes for every
// payload, output room and trailing data, whichever path decodes them.
static std::string ZlibStream(const std::string& data, int window_bits, int level, int strategy,
                              bool header_fields) {
  z_stream s;
  memset(&s, 0, sizeof(s));
  // The window bits choose the wrapper: -15 gives raw deflate, 15 zlib and 31, which is 15 + 16,
  // gzip.
  CHECK_EQ(Z_OK, deflateInit2(&s, level, Z_DEFLATED, window_bits, 9, strategy));
  gz_header header;
  memset(&header, 0, sizeof(header));
  std::string name = "part-0.txt", comment = "written by the test", extra = "xy\x02\x00ab";
  if (header_fields) {
    header.name = reinterpret_cast<Bytef*>(&name[0]);
    header.comment = reinterpret_cast<Bytef*>(&comment[0]);
    header.extra = reinterpret_cast<Bytef*>(&extra[0]);
    header.extra_len = extra.size();
    header.hcrc = 1;
    // zlib keeps a pointer to 'header' and reads it during deflate, so the header and its strings
    // must live until then. The call succeeds only for a gzip stream, so header_fields may be set
    // only with window bits of 31.
    CHECK_EQ(Z_OK, deflateSetHeader(&s, &header));
  }
  // Asked after deflateSetHeader, so that the bound includes the optional header fields.
  std::string out(deflateBound(&s, data.size()) + 64, '\0');
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  s.avail_in = data.size();
  s.next_out = reinterpret_cast<Bytef*>(&out[0]);
  s.avail_out = out.size();
  // The output has room for the worst case, so one call must reach the end of the stream; anything
  // else aborts the test.
  CHECK_EQ(Z_STREAM_END, deflate(&s, Z_FINISH));
  out.resize(s.total_out);
  deflateEnd(&s);
  return out;
}

// Five payloads, five wrappers and five settings make 125 streams, and each is read with three
// capacities, with and without trailing bytes, for 750 decompressions that must match exactly.
TEST(DeflateFamilyTest, ZlibWrittenStreamsReadBackExactly) {
  std::mt19937 rng(7);
  std::string random(100000, '\0');
  for (char& c : random) c = static_cast<char>(rng());
  const std::vector<std::pair<std::string, std::string>> payloads = {
      {"empty", ""},
      {"one byte", "x"},
      {"rows", Payload(300000)},
      {"incompressible", random},
      // Far more than twice its compressed size: the output room grows.
      {"zeros", std::string(3 << 20, '\0')}};
  struct Wrapper {
    const char* name;
    THdfsCompression::type kind;
    int window_bits;
    bool header_fields;
  };
  // The last entry hands a gzip stream to the DEFAULT kind, so that decompressor must accept
  // either wrapper.
  const Wrapper wrappers[] = {{"raw deflate", THdfsCompression::DEFLATE, -15, false},
                              {"zlib", THdfsCompression::DEFAULT, 15, false},
                              {"gzip", THdfsCompression::GZIP, 31, false},
                              {"gzip with name, comment, extra, header CRC",
                               THdfsCompression::GZIP, 31, true},
                              {"gzip read as zlib's kind", THdfsCompression::DEFAULT, 31, false}};
  // Pairs of level and strategy that vary the block types: fast and best matching, Huffman coding
  // without matches, the fixed code tables, and level 0, which stores the data uncompressed.
  const std::pair<int, int> settings[] = {
      {1, Z_DEFAULT_STRATEGY}, {9, Z_DEFAULT_STRATEGY}, {6, Z_HUFFMAN_ONLY}, {6, Z_FIXED},
      {0, Z_DEFAULT_STRATEGY}};
  for (const auto& payload : payloads) {
    for (const Wrapper& w : wrappers) {
      for (const auto& setting : settings) {
        SCOPED_TRACE(payload.first + ", " + w.name + ", level " + std::to_string(setting.first) +
                     ", strategy " + std::to_string(setting.second));
        const std::string stream =
            ZlibStream(payload.second, w.window_bits, setting.first, setting.second,
                       w.header_fields);
        const int size = static_cast<int>(payload.second.size());
        // The codec's own room, the exact size, room to spare; and bytes
        // after the stream's end, which no reader takes as data.
        for (int capacity : {-1, size, size + 100}) {
          for (const std::string& tail : {std::string(), std::string("trailing bytes")}) {
            Decompression d = Decompress(w.kind, stream + tail, capacity);
            ASSERT_TRUE(d.status.ok()) << d.status.GetErrorMsg() << " room " << capacity;
            EXPECT_TRUE(d.output == payload.second) << "room " << capacity;
          }
        }
        if (size > 1) {
          // One byte of room too few is refused whichever path decodes (no
          // room at all is an empty output by the codecs' contract).
          Decompression d = Decompress(w.kind, stream, size - 1);
          // The same text is expected for each wrapper and setting, so a refusal for lack of room
          // must not depend on which decoder met it.
          EXPECT_EQ("GzipDecompressor failed: output buffer too small", d.status.GetErrorMsg());
        }
      }
    }
  }
}

}  // namespace orvex
