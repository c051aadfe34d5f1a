// Copyright (c) the Orvex developers.
//
// The per-value decoders and the dictionary encoder of Parquet pages, each
// paired in one run with the plainest code that does the same work:
//
//   BM_RleDecoderGet, BM_BitReaderGetValue (widths 1, 8, 17): 64K values,
//     bit-packed (random values: the hybrid's bit-packed runs), over a
//     hand-written unpack loop (an unaligned 8-byte load, a shift and a mask
//     per value) and over a memcpy of the packed bytes.
//   BM_DictDecoderGetValue: 64K indices into 1000 INT entries over a hand
//     loop (unpack each index, look it up) and over copying the same values
//     out of a plain array; BM_PlainDecode: 64K INT32 values
//     through the bounded PLAIN decoder over the same array copy.
//   BM_RleDecoderGetValues, BM_DictDecoderGetValues, BM_PlainDecodeBatch:
//     the batched forms the column readers use (blocks of 1024), over the
//     same peers.
//   BM_DictEncoderPutInt, BM_DictEncoderPutString: 64K values (1000
//     distinct INTs; 1000 distinct 16-byte strings) through a fresh encoder
//     over std::unordered_map find-or-insert of the same values.
//
// Goals: decoding at most 1.5 times the hand loop; Put at most 1.5 times
// the map.

#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <benchmark/benchmark.h>

#include "benchmarks/paired-run.h"
#include "exec/parquet-common.h"
#include "runtime/mem-pool.h"
#include "runtime/mem-tracker.h"
#include "util/bit-stream-utils.h"
#include "util/cpu-info.h"
#include "util/dict-encoding.h"
#include "util/rle-encoding.h"

namespace orvex {
namespace {

const int kNumValues = 64 * 1024;

std::vector<uint32_t> RandomValues(int bit_width, int n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<uint32_t> values(n);
  const uint64_t mask = (1ULL << bit_width) - 1;
  for (uint32_t& v : values) v = static_cast<uint32_t>(rng() & mask);
  return values;
}

// The values packed back to back, with 8 bytes of room for the hand loop's
// loads.
std::vector<uint8_t> Packed(const std::vector<uint32_t>& values, int bit_width) {
  std::vector<uint8_t> out(values.size() * bit_width / 8 + 16);
  BitWriter writer(out.data(), static_cast<int>(out.size()));
  for (uint32_t v : values) CHECK(writer.PutValue(v, bit_width));
  writer.Flush();
  return out;
}

std::vector<uint8_t> Hybrid(const std::vector<uint32_t>& values, int bit_width) {
  std::vector<uint8_t> out(2 * RleEncoder::MaxBufferSize(bit_width, static_cast<int>(values.size())));
  RleEncoder encoder(out.data(), static_cast<int>(out.size()), bit_width);
  for (uint32_t v : values) CHECK(encoder.Put(v));
  out.resize(encoder.Flush());
  return out;
}

uint64_t HandUnpack(const uint8_t* packed, int bit_width, int n) {
  const uint64_t mask = (1ULL << bit_width) - 1;
  uint64_t sum = 0;
  for (int i = 0; i < n; ++i) {
    const uint64_t bit = static_cast<uint64_t>(i) * bit_width;
    uint64_t word;
    memcpy(&word, packed + (bit >> 3), 8);
    sum += (word >> (bit & 7)) & mask;
  }
  return sum;
}

// 'decode' (the subject) against the hand loop and the copy over the same
// values, packed back to back; the subject must sum to the same.
template <typename Decode>
void RunDecoder(benchmark::State& state, const char* over_hand, const char* over_memcpy,
                int bit_width, const std::vector<uint32_t>& values, Decode decode) {
  const std::vector<uint8_t> packed = Packed(values, bit_width);
  std::vector<uint8_t> copy(packed.size());
  uint64_t expected = 0;
  for (uint32_t v : values) expected += v;
  RunPairedWithSecondPeer(state, over_hand, over_memcpy, kNumValues,
      [&]() { CHECK_EQ(expected, decode(packed)); },
      [&]() {
        uint64_t sum = HandUnpack(packed.data(), bit_width, kNumValues);
        benchmark::DoNotOptimize(sum);
      },
      [&]() {
        memcpy(copy.data(), packed.data(), packed.size());
        benchmark::ClobberMemory();
      });
}

void BM_RleDecoderGet(benchmark::State& state) {
  const int bit_width = static_cast<int>(state.range(0));
  const std::vector<uint32_t> values = RandomValues(bit_width, kNumValues, bit_width);
  const std::vector<uint8_t> hybrid = Hybrid(values, bit_width);
  RunDecoder(state, "rle_over_hand", "rle_over_memcpy", bit_width, values,
      [&](const std::vector<uint8_t>&) {
        RleDecoder decoder(hybrid.data(), static_cast<int>(hybrid.size()), bit_width);
        uint64_t sum = 0;
        int32_t v = 0;
        for (int i = 0; i < kNumValues; ++i) {
          decoder.Get(&v);
          sum += static_cast<uint32_t>(v);
        }
        return sum;
      });
}
BENCHMARK(BM_RleDecoderGet)->Arg(1)->Arg(8)->Arg(17);

// The batched form the column readers use: blocks of 1024 values.
void BM_RleDecoderGetValues(benchmark::State& state) {
  const int bit_width = static_cast<int>(state.range(0));
  const std::vector<uint32_t> values = RandomValues(bit_width, kNumValues, bit_width);
  const std::vector<uint8_t> hybrid = Hybrid(values, bit_width);
  std::vector<int32_t> block(1024);
  RunDecoder(state, "rle_batch_over_hand", "rle_batch_over_memcpy", bit_width, values,
      [&](const std::vector<uint8_t>&) {
        RleDecoder decoder(hybrid.data(), static_cast<int>(hybrid.size()), bit_width);
        uint64_t sum = 0;
        for (int done = 0; done < kNumValues; done += 1024) {
          CHECK_EQ(1024, decoder.GetValues(block.data(), 1024));
          for (int32_t v : block) sum += static_cast<uint32_t>(v);
        }
        return sum;
      });
}
BENCHMARK(BM_RleDecoderGetValues)->Arg(1)->Arg(8)->Arg(17);

void BM_BitReaderGetValue(benchmark::State& state) {
  const int bit_width = static_cast<int>(state.range(0));
  const std::vector<uint32_t> values = RandomValues(bit_width, kNumValues, bit_width + 100);
  RunDecoder(state, "reader_over_hand", "reader_over_memcpy", bit_width, values,
      [&](const std::vector<uint8_t>& packed) {
        BitReader reader(packed.data(), static_cast<int>(packed.size()));
        uint64_t sum = 0;
        int32_t v = 0;
        for (int i = 0; i < kNumValues; ++i) {
          reader.GetValue(bit_width, &v);
          sum += static_cast<uint32_t>(v);
        }
        return sum;
      });
}
BENCHMARK(BM_BitReaderGetValue)->Arg(1)->Arg(8)->Arg(17);

// A dictionary page of 1000 INT entries, an index section of 64K random
// indices into it (every run bit-packed, as random indices give), the
// same indices packed back to back, and the values they stand for.
struct DictData {
  std::vector<uint8_t> page;
  std::vector<uint8_t> section;
  std::vector<int32_t> entries;
  std::vector<uint8_t> packed;
  int bit_width = 0;
  std::vector<int32_t> plain;
};

DictData DictPage(bool with_runs) {
  DictData d;
  const int kEntries = 1000;
  d.page.resize(kEntries * 4);
  d.entries.resize(kEntries);
  for (int i = 0; i < kEntries; ++i) {
    d.entries[i] = i * 7919 - 3000000;
    memcpy(&d.page[i * 4], &d.entries[i], 4);
  }
  d.bit_width = BitUtil::Log2(kEntries);
  const std::vector<uint32_t> indices = RandomValues(d.bit_width, kNumValues, 5);
  std::vector<uint32_t> clamped;
  std::mt19937 rng(11);
  for (uint32_t i : indices) {
    if (with_runs && !clamped.empty() && rng() % 16 != 0) {
      // Runs of one value, as sorted or low-variety columns give.
      clamped.push_back(clamped.back());
    } else {
      clamped.push_back(i % kEntries);
    }
  }
  d.section.assign(1, static_cast<uint8_t>(d.bit_width));
  const std::vector<uint8_t> hybrid = Hybrid(clamped, d.bit_width);
  d.section.insert(d.section.end(), hybrid.begin(), hybrid.end());
  d.packed = Packed(clamped, d.bit_width);
  d.plain.resize(kNumValues);
  for (int i = 0; i < kNumValues; ++i) d.plain[i] = d.entries[clamped[i]];
  return d;
}

// 'decode'(decoder, out) (the subject) over the plainest loop that does the
// same work (unpack each index from the packed bits, look its entry up)
// and over copying the same values out of an array. The copy's speed
// depends on where the arrays lie (it runs at 0.1-0.9 ns a value by their
// alignment), so its figure is printed too.
template <typename Decode>
void RunDict(benchmark::State& state, const char* over_hand, const char* over_copy,
             bool with_runs, Decode decode) {
  const DictData d = DictPage(with_runs);
  Status status;
  DictDecoder<int32_t> decoder(d.page.data(), static_cast<int>(d.page.size()), -1, &status);
  CHECK(status.ok());
  std::vector<int32_t> out(kNumValues);
  const uint64_t mask = (1ULL << d.bit_width) - 1;
  RunPairedWithSecondPeer(state, over_hand, over_copy, kNumValues,
      [&]() {
        CHECK(decoder.SetData(d.section.data(), static_cast<int>(d.section.size())).ok());
        decode(&decoder, out.data());
        CHECK_EQ(d.plain.back(), out.back());
      },
      [&]() {
        const uint8_t* packed = d.packed.data();
        const int32_t* entries = d.entries.data();
        const uint64_t num_entries = d.entries.size();
        for (int i = 0; i < kNumValues; ++i) {
          const uint64_t bit = static_cast<uint64_t>(i) * d.bit_width;
          uint64_t word;
          memcpy(&word, packed + (bit >> 3), 8);
          const uint64_t index = (word >> (bit & 7)) & mask;
          if (__builtin_expect(index >= num_entries, 0)) break;
          out[i] = entries[index];
        }
        benchmark::ClobberMemory();
      },
      [&]() {
        for (int i = 0; i < kNumValues; ++i) out[i] = d.plain[i];
        benchmark::ClobberMemory();
      });
}

void BM_DictDecoderGetValue(benchmark::State& state) {
  RunDict(state, "dict_over_hand", "dict_over_copy", false,
          [](DictDecoder<int32_t>* decoder, int32_t* out) {
            for (int i = 0; i < kNumValues; ++i) decoder->GetValue(&out[i]);
          });
}
BENCHMARK(BM_DictDecoderGetValue);

// Arg 1: fifteen values in sixteen repeat the one before (repeated runs mixed
// with bit-packed ones).
void BM_DictDecoderGetValues(benchmark::State& state) {
  RunDict(state, "dict_batch_over_hand", "dict_batch_over_copy", state.range(0) != 0,
          [](DictDecoder<int32_t>* decoder, int32_t* out) {
            for (int done = 0; done < kNumValues; done += 1024) {
              CHECK_EQ(1024, decoder->GetValues(out + done, 1024));
            }
          });
}
BENCHMARK(BM_DictDecoderGetValues)->Arg(0)->Arg(1);

// 'decode'(page start, page end, out) over the same array copy.
template <typename Decode>
void RunPlain(benchmark::State& state, const char* counter, Decode decode) {
  std::vector<int32_t> plain(kNumValues);
  std::mt19937 rng(9);
  for (int32_t& v : plain) v = static_cast<int32_t>(rng());
  std::vector<uint8_t> page(kNumValues * 4);
  memcpy(page.data(), plain.data(), page.size());
  std::vector<int32_t> out(kNumValues);
  RunPaired(state, counter, kNumValues,
      [&]() {
        decode(page.data(), page.data() + page.size(), out.data());
        CHECK_EQ(plain.back(), out.back());
      },
      [&]() {
        for (int i = 0; i < kNumValues; ++i) out[i] = plain[i];
        benchmark::ClobberMemory();
      });
}

void BM_PlainDecode(benchmark::State& state) {
  RunPlain(state, "plain_over_copy", [](const uint8_t* pos, const uint8_t* end, int32_t* out) {
    for (int i = 0; i < kNumValues; ++i) pos += ParquetPlainEncoder::Decode(pos, end, -1, &out[i]);
  });
}
BENCHMARK(BM_PlainDecode);

void BM_PlainDecodeBatch(benchmark::State& state) {
  RunPlain(state, "plain_batch_over_copy",
           [](const uint8_t* pos, const uint8_t* end, int32_t* out) {
             for (int done = 0; done < kNumValues; done += 1024) {
               CHECK_EQ(1024, ParquetPlainEncoder::DecodeBatch(&pos, end, -1, 1024, out + done));
             }
           });
}
BENCHMARK(BM_PlainDecodeBatch);

void BM_DictEncoderPutInt(benchmark::State& state) {
  MemTracker tracker;
  MemPool pool(&tracker);
  std::mt19937 rng(11);
  std::vector<int32_t> values(kNumValues);
  for (int32_t& v : values) v = static_cast<int32_t>(rng() % 1000) * 104729;
  RunPaired(state, "put_over_map", kNumValues,
      [&]() {
        DictEncoder<int32_t> encoder(&pool, 4);
        for (int32_t v : values) encoder.Put(v);
        CHECK_EQ(1000, encoder.num_entries());
        encoder.ClearIndices();
      },
      [&]() {
        std::unordered_map<int32_t, int> map(11);
        for (int32_t v : values) {
          auto it = map.find(v);
          if (it == map.end()) map.emplace(v, static_cast<int>(map.size()));
        }
        CHECK_EQ(1000u, map.size());
      });
  pool.FreeAll();
}
BENCHMARK(BM_DictEncoderPutInt);

void BM_DictEncoderPutString(benchmark::State& state) {
  MemTracker tracker;
  MemPool pool(&tracker);
  std::mt19937 rng(13);
  std::vector<std::string> distinct(1000);
  for (std::string& s : distinct) {
    s.resize(16);
    for (char& c : s) c = static_cast<char>('a' + rng() % 26);
  }
  std::vector<StringValue> values;
  std::vector<std::string_view> views;
  for (int i = 0; i < kNumValues; ++i) {
    const std::string& s = distinct[rng() % distinct.size()];
    values.emplace_back(s);
    views.emplace_back(s);
  }
  RunPaired(state, "put_over_map", kNumValues,
      [&]() {
        DictEncoder<StringValue> encoder(&pool, -1);
        for (const StringValue& v : values) encoder.Put(v);
        CHECK_EQ(1000, encoder.num_entries());
        encoder.ClearIndices();
        pool.Clear();
      },
      [&]() {
        std::unordered_map<std::string_view, int> map(11);
        for (const std::string_view& v : views) {
          auto it = map.find(v);
          if (it == map.end()) map.emplace(v, static_cast<int>(map.size()));
        }
        CHECK_EQ(1000u, map.size());
      });
  pool.FreeAll();
}
BENCHMARK(BM_DictEncoderPutString);

// A data page's index section: DictEncoderBase::WriteData (whole groups of
// 8 at once) over a loop of RleEncoder::Put per index writing the same
// bytes. Arg 0: random indices of 1000 entries (bit-packed runs); 1: runs
// of 1 to 19 equal indices (both kinds of run).
void BM_DictEncoderWriteData(benchmark::State& state) {
  MemTracker tracker;
  MemPool pool(&tracker);
  std::mt19937 rng(17);
  // BIGINT entries: a second caller of the INT Put would change how the
  // compiler inlines it into BM_DictEncoderPutInt.
  DictEncoder<int64_t> encoder(&pool, 8);
  for (int i = 0; i < 1000; ++i) encoder.Put(i);
  encoder.ClearIndices();
  std::vector<int32_t> indices;
  while (static_cast<int>(indices.size()) < kNumValues) {
    const int run = state.range(0) == 0 ? 1 : 1 + static_cast<int>(rng() % 19);
    const int32_t index = static_cast<int32_t>(rng() % 1000);
    for (int k = 0; k < run && static_cast<int>(indices.size()) < kNumValues; ++k) {
      indices.push_back(index);
    }
  }
  for (int32_t index : indices) encoder.Put(index);
  const int width = encoder.bit_width();
  std::vector<uint8_t> out(encoder.EstimatedDataEncodedSize() * 2);
  std::vector<uint8_t> one(out.size());
  int len = 0;
  int one_len = 0;
  RunPaired(state, "write_over_put", kNumValues,
      [&]() {
        len = encoder.WriteData(out.data(), static_cast<int>(out.size()));
        benchmark::DoNotOptimize(out.data());
      },
      [&]() {
        RleEncoder rle(one.data() + 1, static_cast<int>(one.size()) - 1, width);
        for (int32_t index : indices) rle.Put(static_cast<uint64_t>(index));
        one[0] = static_cast<uint8_t>(width);
        one_len = 1 + rle.Flush();
        benchmark::DoNotOptimize(one.data());
      });
  CHECK_EQ(len, one_len);
  CHECK(memcmp(out.data(), one.data(), len) == 0);
  encoder.ClearIndices();
  pool.FreeAll();
}
BENCHMARK(BM_DictEncoderWriteData)->Arg(0)->Arg(1);

}  // namespace
}  // namespace orvex

int main(int argc, char** argv) {
  orvex::CpuInfo::Init();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
