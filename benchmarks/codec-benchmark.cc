// Copyright (c) the Orvex developers.
//
// Each codec against the plain library call it wraps, on the same 64 KiB
// blocks of an 8 MiB corpus (text-like or random). The wrappers run as a
// scanner or writer runs them: one codec, reuse on, output supplied by the
// codec. The goal is a wrapper within 5% of the library call. The zlib
// family's decompressors call libdeflate (zlib only for input it refuses),
// so their library call is libdeflate's, and 'wrapper_over_zlib' gives the
// wrapper's time over zlib's streaming inflate as well.
//
// bzip2 compression is called with verbosity 2, which prints per block on
// standard error; run with 2>/dev/null.

#include <bzlib.h>
#include <libdeflate.h>
#include <snappy.h>
#include <zlib.h>

#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <glog/logging.h>

#include "runtime/mem-pool.h"
#include "runtime/mem-tracker.h"
#include "util/codec.h"

using orvex::Codec;
using orvex::MemPool;
using orvex::MemTracker;
using orvex::THdfsCompression;

namespace {

// Each row pushes the whole corpus, cut into blocks, through the project's Codec, through
// RawCodec, or through both in turn. Input for decompression comes from CompressedBlocks, which
// the project's own compressor fills on first use, so wrapper and library call decode identical
// bytes. The corpora and compressed blocks stay in function-level statics that are filled without
// a lock, so the rows must run on a single thread. The macro at the end registers the same set of
// rows for each codec.
const int kBlockSize = 64 * 1024;
const int kCorpusSize = 8 * 1024 * 1024;

// The values index the two-entry cache in GetCorpus and also choose its seed, so they must stay 0
// and 1.
enum Corpus { TEXT = 0, RANDOM = 1 };

const std::string& GetCorpus(Corpus corpus) {
  static std::string* corpora[2] = {nullptr, nullptr};
  if (corpora[corpus] == nullptr) {
    // Fixed seeds, 1 for TEXT and 2 for RANDOM, give the same bytes in each run.
    std::mt19937 rng(corpus + 1);
    std::string* data = new std::string();
    data->reserve(kCorpusSize);
    static const char* const kWords[] = {"customer", "order", "lineitem", "2014-03-01",
                                         "shipped",  "NULL",  "orvex",    "partition"};
    // A text record is a word, a bar, a number and then a newline about one time in four,
    // otherwise another bar, for example "order|4711|". Random data takes the low byte of one draw
    // at a time.
    while (static_cast<int>(data->size()) < kCorpusSize) {
      if (corpus == TEXT) {
        *data += kWords[rng() % 8];
        *data += '|';
        *data += std::to_string(rng() % 100000);
        *data += rng() % 4 == 0 ? '\n' : '|';
      } else {
        data->push_back(static_cast<char>(rng()));
      }
    }
    // The last text record can run past the end, and the block arithmetic relies on the exact
    // size.
    data->resize(kCorpusSize);
    corpora[corpus] = data;
  }
  return *corpora[corpus];
}

// Points into the cached corpus without a range check, so i must be below kNumBlocks. Block 3
// starts at byte 3 * 65536 = 196608.
const uint8_t* Block(Corpus corpus, int i) {
  return reinterpret_cast<const uint8_t*>(GetCorpus(corpus).data()) + i * kBlockSize;
}

// 8 MiB / 64 KiB = 128 with nothing left over. A corpus size that is not a multiple of the block
// size would leave its tail unprocessed while SetBytes still counted it.
const int kNumBlocks = kCorpusSize / kBlockSize;

// Every block compressed by 'kind', for the decompression benchmarks.
const std::vector<std::string>& CompressedBlocks(THdfsCompression::type kind, Corpus corpus) {
  static std::map<std::pair<int, int>, std::vector<std::string>>* cache =
      new std::map<std::pair<int, int>, std::vector<std::string>>();
  // Looking up a new pair creates an empty vector, and emptiness is what marks it as not yet
  // filled. Adding entries to a std::map does not move existing ones, so references returned
  // earlier stay valid.
  std::vector<std::string>& blocks = (*cache)[{kind, corpus}];
  if (blocks.empty()) {
    MemTracker tracker;
    MemPool pool(&tracker);
    std::unique_ptr<Codec> codec;
    CHECK(Codec::CreateCompressor(&pool, true, kind, &codec).ok());
    for (int i = 0; i < kNumBlocks; ++i) {
      int length;
      uint8_t* output;
      CHECK(codec->ProcessBlock(false, kBlockSize, Block(corpus, i), &length, &output).ok());
      // Copied out because the output is supplied by the codec, and its pool is emptied below.
      blocks.emplace_back(reinterpret_cast<char*>(output), length);
    }
    // The codec was created on this pool, so it goes before the pool's memory does. The benchmarks
    // below keep the same order.
    codec.reset();
    pool.FreeAll();
  }
  return blocks;
}

void SetBytes(benchmark::State& state) {
  // Counts uncompressed bytes in both directions, so the rates of compression and decompression
  // rows can be set side by side.
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kCorpusSize));
}

// The wrapper: one codec, reuse on, output supplied.
void BM_Compress(benchmark::State& state, THdfsCompression::type kind, Corpus corpus) {
  // Builds the corpus ahead of the timed loop; otherwise the first row to need it would have the
  // generation in its time.
  GetCorpus(corpus);
  MemTracker tracker;
  MemPool pool(&tracker);
  std::unique_ptr<Codec> codec;
  CHECK(Codec::CreateCompressor(&pool, true, kind, &codec).ok());
  for (auto _ : state) {
    for (int i = 0; i < kNumBlocks; ++i) {
      int length;
      uint8_t* output;
      CHECK(codec->ProcessBlock(false, kBlockSize, Block(corpus, i), &length, &output).ok());
      benchmark::DoNotOptimize(output);
    }
  }
  SetBytes(state);
  codec.reset();
  pool.FreeAll();
}

void BM_Decompress(benchmark::State& state, THdfsCompression::type kind, Corpus corpus) {
  // Any compression still to be done happens here, before timing starts.
  const std::vector<std::string>& blocks = CompressedBlocks(kind, corpus);
  MemTracker tracker;
  MemPool pool(&tracker);
  std::unique_ptr<Codec> codec;
  CHECK(Codec::CreateDecompressor(&pool, true, kind, &codec).ok());
  for (auto _ : state) {
    for (const std::string& block : blocks) {
      int length;
      uint8_t* output;
      CHECK(codec->ProcessBlock(false, block.size(), reinterpret_cast<const uint8_t*>(block.data()),
                                &length, &output).ok());
      benchmark::DoNotOptimize(output);
    }
  }
  SetBytes(state);
  codec.reset();
  pool.FreeAll();
}

// The library calls, with the parameters the wrappers use, into a buffer of
// the right size.
class RawCodec {
 public:
  // 'zlib_inflate': the zlib family decompressed by zlib, not libdeflate.
  RawCodec(THdfsCompression::type kind, bool compress, bool zlib_inflate = false)
    : kind_(kind), compress_(compress) {
    // Zeroed allocator fields make zlib use its default allocation functions, and inflateInit2
    // also looks at the input fields.
    memset(&stream_, 0, sizeof(stream_));
    if (!IsZlib()) return;
    // A non-null fast_ is what sends Process to libdeflate. The zlib stream is initialised below
    // even then, which lets the destructor end it without asking which path was used.
    if (!compress_ && !zlib_inflate) fast_ = libdeflate_alloc_decompressor();
    if (compress_) {
      // In zlib the window bits also choose the format: -15 is raw deflate without a header, 15
      // the zlib format, and 15 + 16 = 31 gzip.
      int window_bits = kind == THdfsCompression::DEFLATE ? -15
                        : kind == THdfsCompression::GZIP  ? 31
                                                          : 15;
      // The 9 is the memory level, not the compression level, which stays at zlib's default.
      CHECK_EQ(Z_OK, deflateInit2(&stream_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, window_bits, 9,
                                  Z_DEFAULT_STRATEGY));
    } else {
      // 47 is 15 + 32, which tells inflate to detect a zlib or gzip header by itself, so one value
      // serves both kinds. Raw deflate has no header to detect and needs -15.
      CHECK_EQ(Z_OK, inflateInit2(&stream_, kind == THdfsCompression::DEFLATE ? -15 : 47));
    }
  }

  ~RawCodec() {
    // Freeing null does nothing, so this can stand ahead of the check for kinds that never
    // allocate it.
    libdeflate_free_decompressor(fast_);
    if (!IsZlib()) return;
    if (compress_) {
      deflateEnd(&stream_);
    } else {
      inflateEnd(&stream_);
    }
  }

  // Handles one complete block per call and does not report the compressed size. out_len limits
  // the output for the zlib family and bzip2, but the snappy branches do not use it, so there the
  // caller must supply a large enough buffer.
  void Process(const uint8_t* in, int in_len, uint8_t* out, int out_len) {
    char* dst = reinterpret_cast<char*>(out);
    const char* src = reinterpret_cast<const char*>(in);
    if (fast_ != nullptr) {
      // Because the produced size is asked for, libdeflate accepts output shorter than out_len;
      // given null there, it would demand an exact fit.
      size_t in_used, out_used;
      libdeflate_result r =
          kind_ == THdfsCompression::DEFLATE
              ? libdeflate_deflate_decompress_ex(fast_, in, in_len, out, out_len, &in_used, &out_used)
          : kind_ == THdfsCompression::GZIP
              ? libdeflate_gzip_decompress_ex(fast_, in, in_len, out, out_len, &in_used, &out_used)
              : libdeflate_zlib_decompress_ex(fast_, in, in_len, out, out_len, &in_used, &out_used);
      CHECK_EQ(LIBDEFLATE_SUCCESS, r);
      return;
    }
    if (IsZlib()) {
      stream_.next_in = const_cast<Bytef*>(in);
      stream_.avail_in = in_len;
      stream_.next_out = out;
      stream_.avail_out = out_len;
      if (compress_) {
        // Z_FINISH does the whole block in one call when the output has room. Running out of room
        // would return Z_OK and fail this check.
        CHECK_EQ(Z_STREAM_END, deflate(&stream_, Z_FINISH));
        // Resetting keeps the allocated state and the settings for the next block, so set-up is
        // not paid per block.
        CHECK_EQ(Z_OK, deflateReset(&stream_));
      } else {
        CHECK_EQ(Z_STREAM_END, inflate(&stream_, Z_FINISH));
        CHECK_EQ(Z_OK, inflateReset(&stream_));
      }
      return;
    }
    unsigned int bz_length = out_len;
    size_t length;
    switch (kind_) {
      case THdfsCompression::BZIP2:
        // bz_length goes in as the capacity and comes back as the size written. Block size 5 means
        // 500,000 bytes, so a 64 KiB input fits in one bzip2 block. The final 0 of the compression
        // call selects the default work factor.
        CHECK_EQ(BZ_OK, compress_ ? BZ2_bzBuffToBuffCompress(dst, &bz_length,
                                                              const_cast<char*>(src), in_len, 5,
                                                              2, 0)
                                  : BZ2_bzBuffToBuffDecompress(dst, &bz_length,
                                                               const_cast<char*>(src), in_len,
                                                               0, 0));
        break;
      case THdfsCompression::SNAPPY:
        if (compress_) {
          snappy::RawCompress(src, in_len, dst, &length);
        } else {
          CHECK(snappy::RawUncompress(src, in_len, dst));
        }
        break;
      case THdfsCompression::SNAPPY_BLOCKED:
        if (compress_) {
          // The framing's two chunks, without their length fields.
          snappy::RawCompress(src, in_len / 2, dst, &length);
          // The second half takes the odd byte, if there is one. Its output follows directly on
          // the first: dst + length is worked out before the call overwrites length.
          snappy::RawCompress(src + in_len / 2, in_len - in_len / 2, dst + length, &length);
        } else {
          // Walk the framing trusting its lengths.
          for (const char* p = src + 4; p < src + in_len;) {
            // After the first 4 bytes, each chunk is a 4-byte big-endian length followed by that
            // many snappy bytes, so a chunk of 100 bytes moves p on by 104. The length may lie at
            // an unaligned address, hence memcpy.
            uint32_t chunk;
            memcpy(&chunk, p, 4);
            chunk = __builtin_bswap32(chunk);
            // RawUncompress does not say how much it wrote, so the size is read from the chunk
            // itself and used to place the next chunk's output.
            CHECK(snappy::GetUncompressedLength(p + 4, chunk, &length));
            CHECK(snappy::RawUncompress(p + 4, chunk, dst));
            dst += length;
            p += 4 + chunk;
          }
        }
        break;
      default:
        LOG(FATAL) << "no codec";
    }
  }

 private:
  // For other kinds stream_ is never initialised, so the constructor, the destructor and Process
  // each ask this before touching it.
  bool IsZlib() const {
    return kind_ == THdfsCompression::DEFAULT || kind_ == THdfsCompression::GZIP ||
           kind_ == THdfsCompression::DEFLATE;
  }

  THdfsCompression::type kind_;
  bool compress_;
  z_stream stream_;
  // Owned here and released by the destructor, like the zlib stream's state, so an object must not
  // be copied.
  libdeflate_decompressor* fast_ = nullptr;
};

// The blocks a direction works on: the corpus for compression, its
// compressed blocks for decompression.
std::vector<std::string> Inputs(THdfsCompression::type kind, Corpus corpus, bool compress) {
  // Hands back a copy of the cached blocks, made before the caller's timed loop.
  if (!compress) return CompressedBlocks(kind, corpus);
  std::vector<std::string> blocks;
  for (int i = 0; i < kNumBlocks; ++i) {
    blocks.emplace_back(reinterpret_cast<const char*>(Block(corpus, i)), kBlockSize);
  }
  return blocks;
}

void BM_Raw(benchmark::State& state, THdfsCompression::type kind, Corpus corpus,
            bool compress) {
  const std::vector<std::string> blocks = Inputs(kind, corpus, compress);
  // 2 * 65536 + 4096 = 135168 bytes, enough for data that grows when compressed. Snappy's worst
  // case for a 64 KiB block is 32 + 65536 + 10922 = 76490 bytes.
  std::vector<uint8_t> out(2 * kBlockSize + 4096);
  RawCodec raw(kind, compress);
  for (auto _ : state) {
    for (const std::string& block : blocks) {
      raw.Process(reinterpret_cast<const uint8_t*>(block.data()), block.size(), out.data(),
                  compress ? out.size() : kBlockSize);
      benchmark::DoNotOptimize(out.data());
    }
  }
  SetBytes(state);
}

void BM_RawCompress(benchmark::State& state, THdfsCompression::type kind, Corpus corpus) {
  BM_Raw(state, kind, corpus, true);
}

void BM_RawDecompress(benchmark::State& state, THdfsCompression::type kind, Corpus corpus) {
  BM_Raw(state, kind, corpus, false);
}

// Wrapper and library call block by block in turn (which one goes first
// alternates), timed apart: on a busy machine both see the same load. The
// counter wrapper_over_raw is the ratio of their times.
void BM_Ratio(benchmark::State& state, THdfsCompression::type kind, Corpus corpus,
              bool compress) {
  using Clock = std::chrono::steady_clock;
  const std::vector<std::string> blocks = Inputs(kind, corpus, compress);
  MemTracker tracker;
  MemPool pool(&tracker);
  std::unique_ptr<Codec> codec;
  CHECK((compress ? Codec::CreateCompressor(&pool, true, kind, &codec)
                  : Codec::CreateDecompressor(&pool, true, kind, &codec)).ok());
  RawCodec raw(kind, compress);
  // The zlib family's decompression beside zlib's own inflate too.
  const bool beside_zlib = !compress && (kind == THdfsCompression::DEFAULT ||
                                         kind == THdfsCompression::GZIP ||
                                         kind == THdfsCompression::DEFLATE);
  // Constructed for each kind and direction but used only when beside_zlib is set.
  RawCodec zlib(kind, compress, true);
  std::vector<uint8_t> out(2 * kBlockSize + 4096);
  Clock::duration wrapper_time{0}, raw_time{0}, zlib_time{0};
  int n = 0;
  for (auto _ : state) {
    for (const std::string& block : blocks) {
      const uint8_t* in = reinterpret_cast<const uint8_t*>(block.data());
      // Runs outside the two turns below, so its time stays out of wrapper_over_raw.
      if (beside_zlib) {
        Clock::time_point start = Clock::now();
        zlib.Process(in, block.size(), out.data(), kBlockSize);
        benchmark::DoNotOptimize(out.data());
        zlib_time += Clock::now() - start;
      }
      for (int turn = 0; turn < 2; ++turn) {
        Clock::time_point start = Clock::now();
        // n counts blocks across iterations. For even n the wrapper goes first; for n = 3, turn 0
        // gives (0 + 3) % 2 = 1 and the library call goes first. Any gain from finding the input
        // already in cache is thus shared between the two.
        if ((turn + n) % 2 == 0) {
          int length;
          uint8_t* output;
          CHECK(codec->ProcessBlock(false, block.size(), in, &length, &output).ok());
          benchmark::DoNotOptimize(output);
          wrapper_time += Clock::now() - start;
        } else {
          raw.Process(in, block.size(), out.data(), compress ? out.size() : kBlockSize);
          benchmark::DoNotOptimize(out.data());
          raw_time += Clock::now() - start;
        }
      }
      ++n;
    }
  }
  // A ratio of total times over the whole run; 1.05 is the 5% goal. The row's own time covers the
  // sides together, so the counters are the figures to read.
  state.counters["wrapper_over_raw"] =
      static_cast<double>(wrapper_time.count()) / static_cast<double>(raw_time.count());
  if (beside_zlib) {
    state.counters["wrapper_over_zlib"] =
        static_cast<double>(wrapper_time.count()) / static_cast<double>(zlib_time.count());
  }
  codec.reset();
  pool.FreeAll();
}

void BM_CompressRatio(benchmark::State& state, THdfsCompression::type kind, Corpus corpus) {
  BM_Ratio(state, kind, corpus, true);
}

void BM_DecompressRatio(benchmark::State& state, THdfsCompression::type kind, Corpus corpus) {
  BM_Ratio(state, kind, corpus, false);
}

// The argument is pasted into the row names, so GZIP gives GZIP_text and GZIP_random. The last
// entry has no semicolon because the place of use supplies it.
#define CODEC_BENCHMARKS(kind)                                                          \
  BENCHMARK_CAPTURE(BM_Compress, kind##_text, THdfsCompression::kind, TEXT);            \
  BENCHMARK_CAPTURE(BM_RawCompress, kind##_text, THdfsCompression::kind, TEXT);         \
  BENCHMARK_CAPTURE(BM_Compress, kind##_random, THdfsCompression::kind, RANDOM);        \
  BENCHMARK_CAPTURE(BM_RawCompress, kind##_random, THdfsCompression::kind, RANDOM);     \
  BENCHMARK_CAPTURE(BM_Decompress, kind##_text, THdfsCompression::kind, TEXT);          \
  BENCHMARK_CAPTURE(BM_RawDecompress, kind##_text, THdfsCompression::kind, TEXT);       \
  BENCHMARK_CAPTURE(BM_Decompress, kind##_random, THdfsCompression::kind, RANDOM);      \
  BENCHMARK_CAPTURE(BM_RawDecompress, kind##_random, THdfsCompression::kind, RANDOM);   \
  BENCHMARK_CAPTURE(BM_CompressRatio, kind##_text, THdfsCompression::kind, TEXT);       \
  BENCHMARK_CAPTURE(BM_CompressRatio, kind##_random, THdfsCompression::kind, RANDOM);   \
  BENCHMARK_CAPTURE(BM_DecompressRatio, kind##_text, THdfsCompression::kind, TEXT);     \
  BENCHMARK_CAPTURE(BM_DecompressRatio, kind##_random, THdfsCompression::kind, RANDOM)

// A kind added here also needs a branch in RawCodec::Process, where an unhandled one ends in
// LOG(FATAL).
CODEC_BENCHMARKS(DEFAULT);
CODEC_BENCHMARKS(GZIP);
CODEC_BENCHMARKS(DEFLATE);
CODEC_BENCHMARKS(BZIP2);
CODEC_BENCHMARKS(SNAPPY);
CODEC_BENCHMARKS(SNAPPY_BLOCKED);

}  // namespace

BENCHMARK_MAIN();
