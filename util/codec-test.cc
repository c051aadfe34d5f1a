// Copyright (c) the Orvex developers.

#include "util/codec.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <bzlib.h>
#include <glog/logging.h>
#include <gtest/gtest.h>

#include "runtime/mem-pool.h"
#include "runtime/mem-tracker.h"
#include "util/codec-test-util.h"
#include "util/compress.h"
#include "util/decompress.h"

namespace orvex {

// Text-like bytes (words and numbers) with a random stretch now and then:
// the text compresses well enough that the growing decompressors outgrow
// their first buffer, the random part is something no codec can shrink.
static std::string MakeData(int size, uint32_t seed) {
  // Each text stretch is one of these words, a comma, a number below 1000 and a newline: 6 bytes
  // ("row,0") up to 15 ("2024-01-01,999").
  static const char* const kWords[] = {"select", "from", "where", "orvex", "partition",
                                       "row", "batch", "null", "2024-01-01", "amount"};
  // The standard fixes the output of mt19937, so a size and a seed give the same bytes on every
  // run and a failure can be repeated.
  std::mt19937 rng(seed);
  std::string data;
  data.reserve(size);
  int stretch = 0;
  while (static_cast<int>(data.size()) < size) {
    // The counter is raised before the test, so 63 text stretches come before the first random
    // one. At 6 bytes or more each they fill at least 378 bytes, and data shorter than that is
    // pure text.
    if (++stretch % 64 == 0) {
      for (int i = 0; i < 64; ++i) data.push_back(static_cast<char>(rng()));
    } else {
      data += kWords[rng() % 10];
      data += ',';
      data += std::to_string(rng() % 1000);
      data += '\n';
    }
  }
  // The last stretch may overshoot, by up to 63 bytes when a random one starts one byte short of
  // the end. The cut makes the size exact, which the callers rely on.
  data.resize(size);
  return data;
}

// Room enough for any codec's output of 'n' input bytes.
static int CompressRoom(Codec* compressor, int n) {
  // A negative MaxOutputLen means that the codec names no bound. The fallback is then twice the
  // input plus 1024, so that tiny inputs still leave room for headers: 1026 bytes for n = 1.
  int bound = compressor->MaxOutputLen(n);
  return bound >= 0 ? bound : 2 * n + 1024;
}

// A caller's pool and the tracker it charges, emptied at the end so that
// the test can see every byte come back.
class CodecTest : public testing::Test {
 protected:
  CodecTest() : pool_(&tracker_) {}
  // A codec's scratch pool charges the same tracker as the caller's pool, so a zero here also
  // shows that the codecs gave their scratch memory back. They must therefore be gone by now, as
  // they are when they are locals of the test body.
  ~CodecTest() override {
    pool_.FreeAll();
    EXPECT_EQ(0, tracker_.consumption());
  }

  // Declared before pool_, which is built on it: members are constructed in this order and
  // destroyed in reverse, so the tracker outlives the pool.
  MemTracker tracker_;
  MemPool pool_;
};

// One cell of the test matrix. 'reuse' goes to both factories; 'preallocated' makes the test pass
// its own buffers to both ProcessBlock calls.
struct RoundTripCase {
  THdfsCompression::type codec;
  int size;
  bool reuse;
  bool preallocated;
};

// Builds names such as GZIP_65536_reuse_supplied. Every field takes part because gtest demands a
// unique name for each case.
static std::string CaseName(const testing::TestParamInfo<RoundTripCase>& info) {
  const RoundTripCase& c = info.param;
  return std::string(_THdfsCompression_VALUES_TO_NAMES.at(c.codec)) + "_" +
         std::to_string(c.size) + (c.reuse ? "_reuse" : "_noreuse") +
         (c.preallocated ? "_preallocated" : "_supplied");
}

// Takes the pool, the tracker and the final leak check from CodecTest and adds the parameter, so
// each case starts with an empty pool.
class CodecRoundTripTest : public CodecTest,
                           public testing::WithParamInterface<RoundTripCase> {};

// Sends the data through a compressor and a decompressor on the same pool, compares the result,
// and then checks by pointer and by content who owns the outputs.
TEST_P(CodecRoundTripTest, DecompressesToTheInput) {
  const RoundTripCase& c = GetParam();
  // The data of each size is made once for all cases.
  static std::map<int, std::string>* corpus = new std::map<int, std::string>();
  auto it = corpus->find(c.size);
  // The seed depends on the size alone (28 for size 11), so a case sees the same data whichever
  // cases ran before it. Map nodes stay in place, which keeps the reference below valid.
  if (it == corpus->end()) it = corpus->emplace(c.size, MakeData(c.size, c.size + 17)).first;
  const std::string& data = it->second;
  std::unique_ptr<Codec> compressor, decompressor;
  ASSERT_TRUE(Codec::CreateCompressor(&pool_, c.reuse, c.codec, &compressor).ok());
  ASSERT_TRUE(Codec::CreateDecompressor(&pool_, c.reuse, c.codec, &decompressor).ok());
  ASSERT_EQ(c.reuse, compressor->reuse_output_buffer());

  // A second round shows that with reuse the buffers are used again, and
  // without it the first output survives the second call. The large input
  // adds nothing to that and takes one round only.
  const int rounds = c.size > 1024 * 1024 ? 1 : 2;
  // The buffers of round 0, kept for comparison with those of round 1. They stay null when the
  // outputs are preallocated.
  uint8_t* first_compressed = nullptr;
  uint8_t* first_decompressed = nullptr;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE(round);
    std::vector<uint8_t> compressed_room;
    uint8_t* compressed = nullptr;
    int compressed_length = 0;
    if (c.preallocated) {
      compressed_room.resize(CompressRoom(compressor.get(), c.size));
      compressed = compressed_room.data();
      // The length is passed both ways: the capacity goes in and the number of bytes written comes
      // out.
      compressed_length = compressed_room.size();
    }
    ASSERT_TRUE(compressor->ProcessBlock(c.preallocated, data.size(), Bytes(data),
                                         &compressed_length, &compressed).ok());
    // This holds for size 0 too: an empty input still yields a header or a length field, and the
    // decompressor has to cope with it.
    ASSERT_GT(compressed_length, 0);

    std::vector<uint8_t> decompressed_room;
    uint8_t* decompressed = nullptr;
    int decompressed_length = 0;
    if (c.preallocated) {
      // The room has exactly the size of the data, so the decompressor must finish without one
      // spare byte. For size 0 the vector's pointer may be null.
      decompressed_room.resize(c.size);
      decompressed = decompressed_room.data();
      decompressed_length = c.size;
    }
    Status status = decompressor->ProcessBlock(c.preallocated, compressed_length, compressed,
                                               &decompressed_length, &decompressed);
    ASSERT_TRUE(status.ok()) << status.GetErrorMsg();
    ASSERT_EQ(c.size, decompressed_length);
    // Size 0 is taken out first because 'decompressed' may then be null, which memcmp does not
    // allow even for a length of zero.
    ASSERT_TRUE(c.size == 0 || memcmp(data.data(), decompressed, c.size) == 0);

    // The rooms are locals of this round and are gone in the next, so their addresses would say
    // nothing about reuse.
    if (c.preallocated) continue;
    if (round == 0) {
      first_compressed = compressed;
      first_decompressed = decompressed;
    } else if (c.reuse) {
      // Both rounds process the same data, so the buffer of round 0 is already large enough and
      // the codec has no reason to replace it.
      EXPECT_EQ(first_compressed, compressed);
      EXPECT_EQ(first_decompressed, decompressed);
    } else if (c.size > 0) {
      // Each output lives on in the caller's pool.
      EXPECT_NE(first_decompressed, decompressed);
      EXPECT_EQ(0, memcmp(data.data(), first_decompressed, c.size));
    }
  }
  // Close hands what is left in the scratch pool to the caller's pool. It has to come before the
  // codecs are destroyed, since the destructor frees the scratch pool.
  compressor->Close();
  decompressor->Close();
  if (!c.preallocated && c.size > 0) {
    // After Close the caller's pool holds the outputs; the codecs hold nothing.
    EXPECT_GE(pool_.total_allocated_bytes(), c.size);
    // The codecs are destroyed before the output is read once more, so the comparison would fail
    // or crash under a memory checker if the output still lived in codec memory.
    compressor.reset();
    decompressor.reset();
    EXPECT_EQ(0, memcmp(data.data(), first_decompressed, c.size));
  }
}

// The full cross product: 6 codecs, 6 sizes, and 2 by 2 flags make 144 cases.
static std::vector<RoundTripCase> AllRoundTripCases() {
  std::vector<RoundTripCase> cases;
  for (THdfsCompression::type codec :
       {THdfsCompression::DEFAULT, THdfsCompression::GZIP, THdfsCompression::DEFLATE,
        THdfsCompression::BZIP2, THdfsCompression::SNAPPY, THdfsCompression::SNAPPY_BLOCKED}) {
    // Size 1 gives the block framing a single chunk and 11 gives it two unequal ones (6 and 5
    // bytes). Only 8 MiB lies above the 1 MiB limit over which the test runs one round.
    for (int size : {0, 1, 2, 11, 64 * 1024, 8 * 1024 * 1024}) {
      for (bool reuse : {false, true}) {
        for (bool preallocated : {false, true}) cases.push_back({codec, size, reuse, preallocated});
      }
    }
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Matrix, CodecRoundTripTest, testing::ValuesIn(AllRoundTripCases()),
                         CaseName);

// Checks by dynamic_cast which class the factories build for a kind, and what they do to the
// caller's pointer when they build nothing.
TEST_F(CodecTest, FactoriesByKind) {
  // A junk value that is never dereferenced. Were the pointer null from the start, the check below
  // could not tell whether the factory had written to it.
  Codec* plain = reinterpret_cast<Codec*>(1);
  EXPECT_TRUE(Codec::CreateCompressor(&pool_, false, THdfsCompression::NONE, &plain).ok());
  EXPECT_EQ(nullptr, plain);
  std::unique_ptr<Codec> codec;
  // No codec is built for NONE, so even a null pool is accepted.
  EXPECT_TRUE(Codec::CreateDecompressor(nullptr, false, THdfsCompression::NONE, &codec).ok());
  EXPECT_EQ(nullptr, codec);

  ASSERT_TRUE(Codec::CreateDecompressor(&pool_, false, THdfsCompression::SNAPPY, &codec).ok());
  EXPECT_NE(nullptr, dynamic_cast<SnappyDecompressor*>(codec.get()));
  Codec* previous = codec.get();
  // A failing factory leaves an owning holder as it was.
  for (bool compress : {true, false}) {
    // LZO is a member of the enum without a case in the factory's switch, so it ends in the
    // default branch, which can still print its name.
    Status status =
        compress ? Codec::CreateCompressor(&pool_, false, THdfsCompression::LZO, &codec)
                 : Codec::CreateDecompressor(&pool_, false, THdfsCompression::LZO, &codec);
    EXPECT_EQ("Unsupported codec: LZO", status.GetErrorMsg());
    EXPECT_EQ(StatusCode::INTERNAL_ERROR, status.code());
    EXPECT_EQ(previous, codec.get());
  }
  // 99 is no member of the enum, so the message ends after the prefix with no name to show.
  Status status = Codec::CreateCompressor(
      &pool_, false, static_cast<THdfsCompression::type>(99), &plain);
  EXPECT_EQ("Unsupported codec: ", status.GetErrorMsg());

  codec.reset();
  ASSERT_TRUE(Codec::CreateDecompressor(&pool_, false, THdfsCompression::BZIP2, &codec).ok());
  EXPECT_NE(nullptr, dynamic_cast<BzipDecompressor*>(codec.get()));
  ASSERT_TRUE(Codec::CreateCompressor(&pool_, false, THdfsCompression::SNAPPY_BLOCKED, &codec).ok());
  EXPECT_NE(nullptr, dynamic_cast<SnappyBlockCompressor*>(codec.get()));
  ASSERT_TRUE(Codec::CreateCompressor(&pool_, false, THdfsCompression::DEFLATE, &codec).ok());
  EXPECT_NE(nullptr, dynamic_cast<GzipCompressor*>(codec.get()));
}

// The by-name factories look the class name up in CODEC_MAP and go on by kind, so these checks
// cover the map and the step from name to kind.
TEST_F(CodecTest, FactoriesByHadoopClassName) {
  std::unique_ptr<Codec> codec;
  EXPECT_TRUE(Codec::CreateDecompressor(&pool_, false, "", &codec).ok());
  EXPECT_EQ(nullptr, codec);
  // Hadoop's SnappyCodec writes the block framing in container files.
  ASSERT_TRUE(Codec::CreateDecompressor(&pool_, false, Codec::SNAPPY_COMPRESSION, &codec).ok());
  EXPECT_NE(nullptr, dynamic_cast<SnappyBlockDecompressor*>(codec.get()));
  EXPECT_EQ(THdfsCompression::SNAPPY_BLOCKED, Codec::CODEC_MAP.at(Codec::SNAPPY_COMPRESSION));
  ASSERT_TRUE(Codec::CreateCompressor(&pool_, false, Codec::BZIP2_COMPRESSION, &codec).ok());
  EXPECT_NE(nullptr, dynamic_cast<BzipCompressor*>(codec.get()));
  ASSERT_TRUE(Codec::CreateDecompressor(&pool_, false, Codec::GZIP_COMPRESSION, &codec).ok());
  EXPECT_NE(nullptr, dynamic_cast<GzipDecompressor*>(codec.get()));
  // Both DefaultCodec and GzipCodec lead to GzipDecompressor, which tells the zlib header from the
  // gzip header by itself.
  ASSERT_TRUE(Codec::CreateDecompressor(&pool_, false, Codec::DEFAULT_COMPRESSION, &codec).ok());
  EXPECT_NE(nullptr, dynamic_cast<GzipDecompressor*>(codec.get()));

  // This name is missing from CODEC_MAP, so the lookup itself fails and reports the class name,
  // unlike LZO by kind, which fails in the switch.
  const std::string lzo = "com.hadoop.compression.lzo.LzopCodec";
  for (bool compress : {true, false}) {
    Status status = compress ? Codec::CreateCompressor(&pool_, false, lzo, &codec)
                             : Codec::CreateDecompressor(&pool_, false, lzo, &codec);
    EXPECT_EQ("This compression codec is currently unsupported: " + lzo, status.GetErrorMsg());
  }
  // Adding a name to CODEC_MAP or removing one must change this count as well.
  EXPECT_EQ(5u, Codec::CODEC_MAP.size());
}

TEST(CodecNameTest, FirstNameOfEachKind) {
  EXPECT_EQ("", Codec::GetCodecName(THdfsCompression::NONE));
  EXPECT_EQ("deflate", Codec::GetCodecName(THdfsCompression::DEFAULT));
  EXPECT_EQ("gzip", Codec::GetCodecName(THdfsCompression::GZIP));
  EXPECT_EQ("bzip2", Codec::GetCodecName(THdfsCompression::BZIP2));
  EXPECT_EQ("snappy", Codec::GetCodecName(THdfsCompression::SNAPPY));
  // DEFLATE has no entry in COMPRESSION_MAP, so the search runs to the end and the CHECK aborts.
  // The pattern is the text of that condition: rewording it in GetCodecName breaks this test.
  EXPECT_DEATH(Codec::GetCodecName(THdfsCompression::DEFLATE),
               "im != g_CatalogObjects_constants.COMPRESSION_MAP.end\\(\\)");
}

TEST(CodecDeathTest, SupplyingAnOutputNeedsAPool) {
  const std::string data = "abc";
  for (THdfsCompression::type kind : {THdfsCompression::GZIP, THdfsCompression::BZIP2,
                                      THdfsCompression::SNAPPY}) {
    std::unique_ptr<Codec> codec;
    // Creation works without a pool. The codec dies later, when ProcessBlock has to supply the
    // output itself.
    ASSERT_TRUE(Codec::CreateCompressor(nullptr, false, kind, &codec).ok());
    int length;
    uint8_t* output;
    // The statement runs in a child process, so the loop goes on after each abort. The pattern
    // holds the CHECK's condition as spelled in the source, then its message.
    EXPECT_DEATH(codec->ProcessBlock(false, data.size(), Bytes(data), &length, &output).ok(),
                 "memory_pool_ != __null.*Can't allocate without passing in a mem pool");
  }
}

TEST(CodecFormatTest, SnappyBlockGoldenBytes) {
  // The lengths are given explicitly because the strings contain zero bytes, at which a plain
  // literal would end.
  EXPECT_EQ(std::string("\0\0\0\0", 4), Compress(THdfsCompression::SNAPPY_BLOCKED, ""));
  // Two chunks of five bytes, each a raw Snappy stream: its length (5) and
  // one literal element.
  const std::string golden("\0\0\0\x0a"
                           "\0\0\0\x07\x05\x10" "abcde"
                           "\0\0\0\x07\x05\x10" "fghij", 4 + 2 * 11);
  // Ten bytes make two chunks of five. Each chunk takes 4 bytes of length and 7 of Snappy data, so
  // the whole is 4 + 2 * 11 = 26 bytes.
  EXPECT_EQ(golden, Compress(THdfsCompression::SNAPPY_BLOCKED, "abcdefghij"));
  // An odd length: the first chunk takes the odd byte; one byte is one chunk.
  EXPECT_EQ(std::string("\0\0\0\x03" "\0\0\0\x04\x02\x04" "ab" "\0\0\0\x03\x01\x00" "c", 4 + 8 + 7),
            Compress(THdfsCompression::SNAPPY_BLOCKED, "abc"));
  EXPECT_EQ(std::string("\0\0\0\x01" "\0\0\0\x03\x01\x00" "z", 4 + 7),
            Compress(THdfsCompression::SNAPPY_BLOCKED, "z"));
}

TEST(CodecFormatTest, SnappyBlockReadsBlocksBackToBack) {
  // The sizes differ widely, and an empty block stands between the others: it must neither end the
  // reading nor add output.
  std::string a = MakeData(1000, 1), b = MakeData(3, 2), c = MakeData(70000, 3);
  std::string stream = Compress(THdfsCompression::SNAPPY_BLOCKED, a) +
                       Compress(THdfsCompression::SNAPPY_BLOCKED, b) +
                       Compress(THdfsCompression::SNAPPY_BLOCKED, "") +
                       Compress(THdfsCompression::SNAPPY_BLOCKED, c);
  Decompression result = Decompress(THdfsCompression::SNAPPY_BLOCKED, stream);
  ASSERT_TRUE(result.status.ok());
  EXPECT_EQ(a + b + c, result.output);
}

TEST(CodecFormatTest, ZlibHeadersAreDetectedExceptForRawDeflate) {
  const std::string data = MakeData(5000, 4);
  const std::string zlib_stream = Compress(THdfsCompression::DEFAULT, data);
  const std::string gzip_stream = Compress(THdfsCompression::GZIP, data);
  const std::string raw_stream = Compress(THdfsCompression::DEFLATE, data);
  // Both kinds build a decompressor that detects the header, so each reads the other's streams. A
  // raw stream has no header to detect and must be refused.
  for (THdfsCompression::type kind : {THdfsCompression::DEFAULT, THdfsCompression::GZIP}) {
    for (const std::string* stream : {&zlib_stream, &gzip_stream}) {
      EXPECT_EQ(data, Decompress(kind, *stream).output);
    }
    EXPECT_FALSE(Decompress(kind, raw_stream).status.ok());
  }
  EXPECT_EQ(data, Decompress(THdfsCompression::DEFLATE, raw_stream).output);
  // The reverse mismatch: a decompressor for raw deflate takes the zlib header for data. Only the
  // start of the message is compared, as the rest may depend on the zlib library.
  Status status = Decompress(THdfsCompression::DEFLATE, zlib_stream).status;
  EXPECT_EQ(0u, status.GetErrorMsg().find("GzipDecompressor failed: ")) << status.GetErrorMsg();
}

TEST_F(CodecTest, CompressorsRefuseTooSmallPreallocatedOutput) {
  const std::string data = MakeData(64 * 1024, 5);
  // 100 bytes are far too few for 64 KiB of data that contains many random stretches, whatever the
  // codec.
  std::vector<uint8_t> room(100);
  struct Case {
    THdfsCompression::type kind;
    const char* error;
  };
  for (const Case& c : {Case{THdfsCompression::GZIP, "GzipCompressor::ProcessBlock: output length too small"},
                        Case{THdfsCompression::DEFLATE, "GzipCompressor::ProcessBlock: output length too small"},
                        Case{THdfsCompression::SNAPPY, "SnappyCompressor::ProcessBlock: output length too small"},
                        Case{THdfsCompression::BZIP2, "Too small buffer passed to BzipCompressor"}}) {
    std::unique_ptr<Codec> codec;
    ASSERT_TRUE(Codec::CreateCompressor(&pool_, false, c.kind, &codec).ok());
    int length = room.size();
    uint8_t* output = room.data();
    Status status = codec->ProcessBlock(true, data.size(), Bytes(data), &length, &output);
    EXPECT_EQ(c.error, status.GetErrorMsg());
  }
  // The block compressor stands apart because it treats a short output as a caller's error and
  // aborts in a CHECK, where the others return a status.
  std::unique_ptr<Codec> codec;
  ASSERT_TRUE(Codec::CreateCompressor(&pool_, false, THdfsCompression::SNAPPY_BLOCKED, &codec).ok());
  int length = room.size();
  uint8_t* output = room.data();
  EXPECT_DEATH(codec->ProcessBlock(true, data.size(), Bytes(data), &length, &output).ok(),
               "!output_preallocated \\|\\| length <= \\*output_length");
}

// Random bytes grow under bzip2, so the compressor must enlarge its buffer.
TEST_F(CodecTest, BzipCompressorGrowsItsBufferForIncompressibleInput) {
  std::mt19937 rng(6);
  std::string data(64 * 1024, '\0');
  for (char& ch : data) ch = static_cast<char>(rng());
  std::unique_ptr<Codec> codec;
  ASSERT_TRUE(Codec::CreateCompressor(&pool_, true, THdfsCompression::BZIP2, &codec).ok());
  int length;
  uint8_t* output;
  ASSERT_TRUE(codec->ProcessBlock(false, data.size(), Bytes(data), &length, &output).ok());
  // An output longer than the input proves that the data did not compress, which the test depends
  // on.
  EXPECT_GT(length, static_cast<int>(data.size()));
  EXPECT_EQ(data, Decompress(THdfsCompression::BZIP2,
                             std::string(reinterpret_cast<char*>(output), length)).output);
}

// The compressor writes what the library's one-call compression writes with
// 100 kB blocks (5) and the default work factor, and keeps stderr quiet: a
// daemon compresses many blocks, and a report per block would flood its log.
TEST_F(CodecTest, BzipCompressorMatchesTheLibraryAndPrintsNothing) {
  const std::string data = MakeData(1200 * 1000, 11);  // several 500 kB blocks
  // The bound that bzip2 documents for its output: the input plus one percent plus 600 bytes, here
  // 1,212,600 bytes.
  std::string expected(data.size() + data.size() / 100 + 600, '\0');
  unsigned int expected_length = expected.size();
  ASSERT_EQ(BZ_OK, BZ2_bzBuffToBuffCompress(&expected[0], &expected_length,
                                            const_cast<char*>(data.data()), data.size(), 5, 0,
                                            0));
  expected.resize(expected_length);

  std::unique_ptr<Codec> codec;
  ASSERT_TRUE(Codec::CreateCompressor(&pool_, false, THdfsCompression::BZIP2, &codec).ok());
  int length;
  uint8_t* output;
  // The capture encloses the call alone and ends before the assertions, so that their own messages
  // still reach the real stderr.
  testing::internal::CaptureStderr();
  Status status = codec->ProcessBlock(false, data.size(), Bytes(data), &length, &output);
  const std::string printed = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(status.ok()) << status.GetErrorMsg();
  EXPECT_EQ("", printed);
  EXPECT_EQ(expected, std::string(reinterpret_cast<char*>(output), length));
}

TEST_F(CodecTest, ZeroLengthPreallocatedOutputReadsNothing) {
  for (THdfsCompression::type kind :
       {THdfsCompression::GZIP, THdfsCompression::DEFLATE, THdfsCompression::BZIP2}) {
    std::unique_ptr<Codec> codec;
    ASSERT_TRUE(Codec::CreateDecompressor(&pool_, false, kind, &codec).ok());
    int length = 0;
    uint8_t* output = nullptr;
    // The input claims 1000 bytes but is null, so a decompressor that touched it would crash. With
    // no room for output the call has to succeed at once.
    EXPECT_TRUE(codec->ProcessBlock(true, 1000, nullptr, &length, &output).ok());
    EXPECT_EQ(0, length);
  }
}

// Interoperation with independent implementations: the gzip and bzip2
// commands and Python's zlib module.
class CodecInteropTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = testing::TempDir() + "codec-interop-XXXXXX";
    // mkdtemp replaces the X characters in place, so it needs the writable buffer of the string;
    // the final name is copied afterwards.
    ASSERT_NE(nullptr, mkdtemp(&tmpl[0]));
    dir_ = tmpl;
    data_ = MakeData(300 * 1024, 8);
  }
  void TearDown() override { EXPECT_EQ(0, system(("rm -rf '" + dir_ + "'").c_str())); }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  // A failed ASSERT returns from this helper only. The test is marked as failed but goes on with
  // its next line.
  static void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), bytes.size());
    ASSERT_TRUE(out.good());
  }

  // The standard output of a shell command, which must succeed.
  static std::string Run(const std::string& command) {
    FILE* pipe = popen(command.c_str(), "r");
    // CHECK rather than ASSERT, because gtest's fatal assertions need a function that returns
    // void.
    CHECK(pipe != nullptr) << command;
    std::string output;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), pipe)) > 0) output.append(buf, n);
    // pclose returns the wait status of the shell, which is 0 only if the command exited normally
    // with code 0.
    EXPECT_EQ(0, pclose(pipe)) << command;
    return output;
  }

  std::string dir_;
  std::string data_;
};

// Takes the file and zlib's window-bits argument: 15 expects a zlib header, -15 a raw deflate
// stream.
static const char* kPythonZlibDecompress =
    "python3 -c 'import sys, zlib; sys.stdout.buffer.write("
    "zlib.decompress(open(sys.argv[1], \"rb\").read(), int(sys.argv[2])))' ";

TEST_F(CodecInteropTest, OurStreamsReadByTheTools) {
  WriteFile(Path("data.gz"), Compress(THdfsCompression::GZIP, data_));
  // Comparing inside EXPECT_TRUE keeps a failure from printing two strings of 300 KiB.
  EXPECT_TRUE(Run("gzip -dc " + Path("data.gz")) == data_);
  WriteFile(Path("data.bz2"), Compress(THdfsCompression::BZIP2, data_));
  EXPECT_TRUE(Run("bzip2 -dc " + Path("data.bz2")) == data_);
  WriteFile(Path("data.zlib"), Compress(THdfsCompression::DEFAULT, data_));
  EXPECT_TRUE(Run(kPythonZlibDecompress + Path("data.zlib") + " 15") == data_);
  WriteFile(Path("data.deflate"), Compress(THdfsCompression::DEFLATE, data_));
  EXPECT_TRUE(Run(kPythonZlibDecompress + Path("data.deflate") + " -15") == data_);
}

TEST_F(CodecInteropTest, TheToolsStreamsReadByOurs) {
  WriteFile(Path("data"), data_);
  // A command that writes a stream to its standard output, and the kinds that must be able to read
  // it.
  struct Case {
    std::string command;
    std::vector<THdfsCompression::type> readers;
  };
  // Here the window bits choose the format to write: 15 for zlib, -15 for raw deflate and 31 for
  // gzip.
  const std::string python_compress =
      "python3 -c 'import sys, zlib; c = zlib.compressobj(6, zlib.DEFLATED, int(sys.argv[2])); "
      "sys.stdout.buffer.write(c.compress(open(sys.argv[1], \"rb\").read()) + c.flush())' " +
      Path("data");
  const Case cases[] = {
      {"gzip -c " + Path("data"), {THdfsCompression::GZIP, THdfsCompression::DEFAULT}},
      {"gzip -1 -c " + Path("data"), {THdfsCompression::GZIP}},
      {"bzip2 -c " + Path("data"), {THdfsCompression::BZIP2}},
      {"bzip2 -1 -c " + Path("data"), {THdfsCompression::BZIP2}},
      {python_compress + " 15", {THdfsCompression::DEFAULT, THdfsCompression::GZIP}},
      {python_compress + " -15", {THdfsCompression::DEFLATE}},
      {python_compress + " 31", {THdfsCompression::GZIP}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    const std::string stream = Run(c.command);
    // Streams with a zlib or gzip header can have two readers, as the header is detected; raw
    // deflate has one.
    for (THdfsCompression::type reader : c.readers) {
      Decompression result = Decompress(reader, stream);
      ASSERT_TRUE(result.status.ok()) << result.status.GetErrorMsg();
      EXPECT_TRUE(result.output == data_);
    }
  }
}

}  // namespace orvex
