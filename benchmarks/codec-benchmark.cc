// Copyright (c) the Orvex developers.
//
// Each codec against the plain library call it wraps, on the same 64 KiB
// blocks of an 8 MiB corpus (text-like or random). The wrappers run as a
// scanner or writer runs them: one codec, reuse on, output supplied by the
// codec. The goal is a wrapper within 5% of the library call.
//
// bzip2 compression is called with verbosity 2, which prints per block on
// standard error; run with 2>/dev/null.

#include <bzlib.h>
#include <snappy.h>
#include <zlib.h>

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

const int kBlockSize = 64 * 1024;
const int kCorpusSize = 8 * 1024 * 1024;

enum Corpus { TEXT = 0, RANDOM = 1 };

const std::string& GetCorpus(Corpus corpus) {
  static std::string* corpora[2] = {nullptr, nullptr};
  if (corpora[corpus] == nullptr) {
    std::mt19937 rng(corpus + 1);
    std::string* data = new std::string();
    data->reserve(kCorpusSize);
    static const char* const kWords[] = {"customer", "order", "lineitem", "2014-03-01",
                                         "shipped",  "NULL",  "orvex",    "partition"};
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
    data->resize(kCorpusSize);
    corpora[corpus] = data;
  }
  return *corpora[corpus];
}

const uint8_t* Block(Corpus corpus, int i) {
  return reinterpret_cast<const uint8_t*>(GetCorpus(corpus).data()) + i * kBlockSize;
}

const int kNumBlocks = kCorpusSize / kBlockSize;

// Every block compressed by 'kind', for the decompression benchmarks.
const std::vector<std::string>& CompressedBlocks(THdfsCompression::type kind, Corpus corpus) {
  static std::map<std::pair<int, int>, std::vector<std::string>>* cache =
      new std::map<std::pair<int, int>, std::vector<std::string>>();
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
      blocks.emplace_back(reinterpret_cast<char*>(output), length);
    }
    codec.reset();
    pool.FreeAll();
  }
  return blocks;
}

void SetBytes(benchmark::State& state) {
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kCorpusSize));
}

// The wrapper: one codec, reuse on, output supplied.
void BM_Compress(benchmark::State& state, THdfsCompression::type kind, Corpus corpus) {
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

// The library calls, with the parameters the wrappers use, into one
// buffer of the right size.
void BM_RawCompress(benchmark::State& state, THdfsCompression::type kind, Corpus corpus) {
  GetCorpus(corpus);
  std::vector<uint8_t> out(2 * kBlockSize + 4096);
  z_stream stream;
  memset(&stream, 0, sizeof(stream));
  if (kind == THdfsCompression::DEFAULT || kind == THdfsCompression::GZIP ||
      kind == THdfsCompression::DEFLATE) {
    int window_bits = kind == THdfsCompression::DEFLATE ? -15
                      : kind == THdfsCompression::GZIP  ? 31
                                                        : 15;
    CHECK_EQ(Z_OK, deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, window_bits, 9,
                                Z_DEFAULT_STRATEGY));
  }
  for (auto _ : state) {
    for (int i = 0; i < kNumBlocks; ++i) {
      const uint8_t* in = Block(corpus, i);
      switch (kind) {
        case THdfsCompression::BZIP2: {
          unsigned int length = out.size();
          CHECK_EQ(BZ_OK, BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(out.data()), &length,
                                                   const_cast<char*>(reinterpret_cast<const char*>(in)),
                                                   kBlockSize, 5, 2, 0));
          break;
        }
        case THdfsCompression::SNAPPY: {
          size_t length;
          snappy::RawCompress(reinterpret_cast<const char*>(in), kBlockSize,
                              reinterpret_cast<char*>(out.data()), &length);
          break;
        }
        case THdfsCompression::SNAPPY_BLOCKED: {
          // The framing's two chunks, without their length fields.
          size_t length;
          snappy::RawCompress(reinterpret_cast<const char*>(in), kBlockSize / 2,
                              reinterpret_cast<char*>(out.data()), &length);
          snappy::RawCompress(reinterpret_cast<const char*>(in) + kBlockSize / 2, kBlockSize / 2,
                              reinterpret_cast<char*>(out.data()) + length, &length);
          break;
        }
        default:
          stream.next_in = const_cast<Bytef*>(in);
          stream.avail_in = kBlockSize;
          stream.next_out = out.data();
          stream.avail_out = out.size();
          CHECK_EQ(Z_STREAM_END, deflate(&stream, Z_FINISH));
          CHECK_EQ(Z_OK, deflateReset(&stream));
      }
      benchmark::DoNotOptimize(out.data());
    }
  }
  SetBytes(state);
  deflateEnd(&stream);
}

void BM_RawDecompress(benchmark::State& state, THdfsCompression::type kind, Corpus corpus) {
  const std::vector<std::string>& blocks = CompressedBlocks(kind, corpus);
  std::vector<uint8_t> out(kBlockSize);
  z_stream stream;
  memset(&stream, 0, sizeof(stream));
  if (kind == THdfsCompression::DEFAULT || kind == THdfsCompression::GZIP ||
      kind == THdfsCompression::DEFLATE) {
    CHECK_EQ(Z_OK, inflateInit2(&stream, kind == THdfsCompression::DEFLATE ? -15 : 47));
  }
  for (auto _ : state) {
    for (const std::string& block : blocks) {
      const char* in = block.data();
      switch (kind) {
        case THdfsCompression::BZIP2: {
          unsigned int length = out.size();
          CHECK_EQ(BZ_OK, BZ2_bzBuffToBuffDecompress(reinterpret_cast<char*>(out.data()), &length,
                                                     const_cast<char*>(in), block.size(), 0, 0));
          break;
        }
        case THdfsCompression::SNAPPY:
          CHECK(snappy::RawUncompress(in, block.size(), reinterpret_cast<char*>(out.data())));
          break;
        case THdfsCompression::SNAPPY_BLOCKED: {
          // Walk the framing trusting its lengths.
          const char* p = in + 4;
          char* dst = reinterpret_cast<char*>(out.data());
          while (p < in + block.size()) {
            uint32_t length;
            memcpy(&length, p, 4);
            length = __builtin_bswap32(length);
            size_t produced;
            CHECK(snappy::GetUncompressedLength(p + 4, length, &produced));
            CHECK(snappy::RawUncompress(p + 4, length, dst));
            dst += produced;
            p += 4 + length;
          }
          break;
        }
        default:
          CHECK_EQ(Z_OK, inflateReset(&stream));
          stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in));
          stream.avail_in = block.size();
          stream.next_out = out.data();
          stream.avail_out = out.size();
          CHECK_EQ(Z_STREAM_END, inflate(&stream, Z_FINISH));
      }
      benchmark::DoNotOptimize(out.data());
    }
  }
  SetBytes(state);
  inflateEnd(&stream);
}

#define CODEC_BENCHMARKS(kind)                                                        \
  BENCHMARK_CAPTURE(BM_Compress, kind##_text, THdfsCompression::kind, TEXT);         \
  BENCHMARK_CAPTURE(BM_RawCompress, kind##_text, THdfsCompression::kind, TEXT);      \
  BENCHMARK_CAPTURE(BM_Compress, kind##_random, THdfsCompression::kind, RANDOM);     \
  BENCHMARK_CAPTURE(BM_RawCompress, kind##_random, THdfsCompression::kind, RANDOM);  \
  BENCHMARK_CAPTURE(BM_Decompress, kind##_text, THdfsCompression::kind, TEXT);       \
  BENCHMARK_CAPTURE(BM_RawDecompress, kind##_text, THdfsCompression::kind, TEXT);    \
  BENCHMARK_CAPTURE(BM_Decompress, kind##_random, THdfsCompression::kind, RANDOM);   \
  BENCHMARK_CAPTURE(BM_RawDecompress, kind##_random, THdfsCompression::kind, RANDOM)

CODEC_BENCHMARKS(DEFAULT);
CODEC_BENCHMARKS(GZIP);
CODEC_BENCHMARKS(DEFLATE);
CODEC_BENCHMARKS(BZIP2);
CODEC_BENCHMARKS(SNAPPY);
CODEC_BENCHMARKS(SNAPPY_BLOCKED);

}  // namespace

BENCHMARK_MAIN();
