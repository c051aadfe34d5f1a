// Copyright (c) the Orvex developers.
//
// Dictionary pages and dictionary-encoded value sections: what the encoder
// writes, what the decoder reads from pages of other writers (and damaged
// ones, from heap buffers of exactly their length), and the round trip for
// every value type.

#include "util/dict-encoding.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/mem-tracker.h"
#include "util/cpu-info.h"
#include "util/rle-test-util.h"

namespace orvex {
namespace {

typedef std::vector<uint8_t> Bytes;

void Append32(Bytes* out, int32_t v) {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(&v);
  out->insert(out->end(), p, p + 4);
}

void AppendString(Bytes* out, const std::string& s) {
  Append32(out, static_cast<int32_t>(s.size()));
  out->insert(out->end(), s.begin(), s.end());
}

// A heap copy of exactly the bytes, so that ASan sees any read past them.
struct Exact {
  explicit Exact(const Bytes& bytes) : len(static_cast<int>(bytes.size())) {
    data.reset(new uint8_t[bytes.empty() ? 1 : bytes.size()]);
    if (!bytes.empty()) memcpy(data.get(), bytes.data(), bytes.size());
  }
  std::unique_ptr<uint8_t[]> data;
  int len;
};

// 'num_values' indices below 'num_entries', about half of them in runs of
// up to 'max_run' equal ones.
std::vector<uint64_t> RandomIndices(int num_entries, int num_values, int max_run,
                                    std::mt19937_64* rng) {
  std::vector<uint64_t> indices;
  while (static_cast<int>(indices.size()) < num_values) {
    const uint64_t index = (*rng)() % num_entries;
    const int run = (*rng)() % 2 == 0 ? 1 : 1 + static_cast<int>((*rng)() % max_run);
    for (int i = 0; i < run && static_cast<int>(indices.size()) < num_values; ++i) {
      indices.push_back(index);
    }
  }
  return indices;
}

// A data page's value section: the index width byte, then 'indices' in the
// hybrid as our encoder writes them.
Bytes IndexSection(int bit_width, const std::vector<uint64_t>& indices) {
  Bytes section(1, static_cast<uint8_t>(bit_width));
  Bytes hybrid(2 * RleEncoder::MaxBufferSize(bit_width, static_cast<int>(indices.size())) + 64);
  RleEncoder encoder(hybrid.data(), static_cast<int>(hybrid.size()), bit_width);
  for (uint64_t index : indices) EXPECT_TRUE(encoder.Put(index));
  hybrid.resize(encoder.Flush());
  section.insert(section.end(), hybrid.begin(), hybrid.end());
  return section;
}

class DictEncodingTest : public ::testing::Test {
 protected:
  DictEncodingTest() : pool_(&tracker_) {}
  static void SetUpTestSuite() { CpuInfo::Init(); }
  ~DictEncodingTest() override { pool_.FreeAll(); }

  MemTracker tracker_;
  MemPool pool_;
};

TEST_F(DictEncodingTest, DecodesDictionaryPages) {
  Bytes ints;
  for (int32_t v : {5, -7, 511}) Append32(&ints, v);
  Exact int_page(ints);
  Status status;
  DictDecoder<int32_t> int_dict(int_page.data.get(), int_page.len, -1, &status);
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(3, int_dict.num_entries());
  // Only the lowest byte of a TINYINT entry counts; each takes 4 bytes.
  DictDecoder<int8_t> tiny_dict(int_page.data.get(), int_page.len, -1, &status);
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(3, tiny_dict.num_entries());
  const uint8_t index_of_511[] = {2, 0x02, 0x02};  // width 2, a run of one 2
  ASSERT_TRUE(tiny_dict.SetData(index_of_511, 3).ok());
  int8_t tiny = 0;
  ASSERT_TRUE(tiny_dict.GetValue(&tiny));
  EXPECT_EQ(-1, tiny);

  Bytes bigints(16, 0);
  Exact big_page(bigints);
  DictDecoder<int64_t> big_dict(big_page.data.get(), big_page.len, -1, &status);
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(2, big_dict.num_entries());

  Bytes strings;
  for (const char* s : {"a", "", "xyz"}) AppendString(&strings, s);
  Exact string_page(strings);
  DictDecoder<StringValue> string_dict(string_page.data.get(), string_page.len, -1, &status);
  ASSERT_TRUE(status.ok());
  ASSERT_EQ(3, string_dict.num_entries());
  // Width 2, indices 2, 1, 0 bit-packed; the entries point into the page.
  const uint8_t section[] = {2, 0x03, 0x06, 0x00};
  ASSERT_TRUE(string_dict.SetData(section, sizeof(section)).ok());
  std::vector<std::string> got;
  StringValue v;
  for (int i = 0; i < 3 && string_dict.GetValue(&v); ++i) got.emplace_back(v.ptr, v.len);
  EXPECT_EQ((std::vector<std::string>{"xyz", "", "a"}), got);
  EXPECT_GE(v.ptr, reinterpret_cast<char*>(string_page.data.get()));
  EXPECT_LT(v.ptr, reinterpret_cast<char*>(string_page.data.get()) + string_page.len);

  Exact empty_page(Bytes{});
  DictDecoder<double> empty_dict(empty_page.data.get(), 0, -1, &status);
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(0, empty_dict.num_entries());
  const uint8_t zero_index[] = {1, 0x02, 0x00};
  ASSERT_TRUE(empty_dict.SetData(zero_index, 3).ok());
  double d = 1.5;
  EXPECT_FALSE(empty_dict.GetValue(&d));
  EXPECT_EQ(1.5, d);
}

TEST_F(DictEncodingTest, ReadsIndicesAndRefusesBadOnes) {
  Bytes ints;
  for (int32_t v : {10, 11}) Append32(&ints, v);
  Exact page(ints);
  Status status;
  DictDecoder<int32_t> dict(page.data.get(), page.len, -1, &status);
  ASSERT_TRUE(status.ok());

  // Width 1, one group: 0, 1, 1, 0 and four padding zeros; the stream ends.
  Exact first(Bytes{1, 0x03, 0x06, 0x00});
  ASSERT_TRUE(dict.SetData(first.data.get(), first.len).ok());
  std::vector<int> got;
  int32_t v;
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(dict.GetValue(&v));
    got.push_back(v);
  }
  EXPECT_EQ((std::vector<int>{10, 11, 11, 10}), got);
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(dict.GetValue(&v));
  EXPECT_FALSE(dict.GetValue(&v));

  // SetData starts over with the new page.
  Exact second(Bytes{1, 0x04, 0x01});
  ASSERT_TRUE(dict.SetData(second.data.get(), second.len).ok());
  ASSERT_TRUE(dict.GetValue(&v));
  EXPECT_EQ(11, v);

  // An index equal to the count (width 2, a run of 2s), and a negative one
  // (width 32, 0xFFFFFFFF): false, the output unchanged.
  Exact too_big(Bytes{2, 0x02, 0x02});
  ASSERT_TRUE(dict.SetData(too_big.data.get(), too_big.len).ok());
  v = 77;
  EXPECT_FALSE(dict.GetValue(&v));
  EXPECT_EQ(77, v);
  Exact negative(Bytes{32, 0x02, 0xFF, 0xFF, 0xFF, 0xFF});
  ASSERT_TRUE(dict.SetData(negative.data.get(), negative.len).ok());
  EXPECT_FALSE(dict.GetValue(&v));
  EXPECT_EQ(77, v);

  // Width 0: every index is 0.
  Exact zero_width(Bytes{0, 0x06});
  ASSERT_TRUE(dict.SetData(zero_width.data.get(), zero_width.len).ok());
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(dict.GetValue(&v));
    EXPECT_EQ(10, v);
  }
  EXPECT_FALSE(dict.GetValue(&v));

  // Widths the decoder cannot serve come from damaged pages: refused.
  for (int width : {33, 64, 255}) {
    Exact bad(Bytes{static_cast<uint8_t>(width), 0x02, 1, 2, 3, 4, 5, 6, 7, 8, 9});
    Status s = dict.SetData(bad.data.get(), bad.len);
    EXPECT_FALSE(s.ok()) << width;
    EXPECT_NE(std::string::npos, s.GetErrorMsg().find("bit width " + std::to_string(width)));
  }
  EXPECT_FALSE(dict.SetData(page.data.get(), 0).ok());
}

// GetValues against GetValue over index sections with runs crossing block
// ends, bit-packed groups split across calls, an index outside the
// dictionary somewhere inside a block, and a section cut off mid-run.
TEST_F(DictEncodingTest, BatchedIndicesMatchSingleValues) {
  const int kEntries = 37;
  Bytes ints;
  for (int i = 0; i < kEntries; ++i) Append32(&ints, i * 1000 - 7);
  Exact page(ints);
  Status status;
  DictDecoder<int32_t> single(page.data.get(), page.len, -1, &status);
  ASSERT_TRUE(status.ok());
  DictDecoder<int32_t> batched(page.data.get(), page.len, -1, &status);
  ASSERT_TRUE(status.ok());
  // The same indices into 8-byte entries (runs are filled a word at a time
  // by the entry's width).
  Bytes bigints;
  for (int i = 0; i < kEntries; ++i) {
    const int64_t v = (i * 1000 - 7) * 1000000007LL;
    for (int b = 0; b < 8; ++b) bigints.push_back(static_cast<uint8_t>(v >> (8 * b)));
  }
  Exact wide_page(bigints);
  DictDecoder<int64_t> wide(wide_page.data.get(), wide_page.len, -1, &status);
  ASSERT_TRUE(status.ok());
  // And into slots apart, as into one slot of consecutive tuples.
  DictDecoder<int64_t> strided(wide_page.data.get(), wide_page.len, -1, &status);
  ASSERT_TRUE(status.ok());
  std::mt19937_64 rng(1980);
  for (int round = 0; round < 300; ++round) {
    // Width 6 holds indices up to 63: some rounds put one outside.
    const int bit_width = 6;
    const int num_values = 1 + static_cast<int>(rng() % 5000);
    const int bad_at = rng() % 3 == 0 ? static_cast<int>(rng() % num_values) : -1;
    std::vector<uint64_t> indices = RandomIndices(kEntries, num_values, 40, &rng);
    if (bad_at >= 0) {
      // One bad index, or a run of them long enough to be a repeated run.
      const uint64_t bad = kEntries + rng() % (64 - kEntries);
      const int length = rng() % 2 == 0 ? 1 : 1 + static_cast<int>(rng() % 30);
      for (int i = bad_at; i < std::min(num_values, bad_at + length); ++i) indices[i] = bad;
    }
    Bytes section = IndexSection(bit_width, indices);
    if (rng() % 4 == 0) section.resize(1 + rng() % (section.size() - 1));
    SCOPED_TRACE("round " + std::to_string(round) + ", bad index at " + std::to_string(bad_at) +
                 ", " + std::to_string(section.size()) + " bytes");
    Exact data(section);
    ASSERT_TRUE(single.SetData(data.data.get(), data.len).ok());
    ASSERT_TRUE(batched.SetData(data.data.get(), data.len).ok());
    ASSERT_TRUE(wide.SetData(data.data.get(), data.len).ok());
    ASSERT_TRUE(strided.SetData(data.data.get(), data.len).ok());
    std::vector<int32_t> expected;
    int32_t v;
    while (static_cast<int>(expected.size()) < num_values && single.GetValue(&v)) {
      expected.push_back(v);
    }
    if (bad_at >= 0) {
      EXPECT_LE(static_cast<int>(expected.size()), bad_at);
    }
    std::vector<int32_t> got;
    while (static_cast<int>(got.size()) < num_values) {
      const int want = std::min(1 + static_cast<int>(rng() % 2500),
                                num_values - static_cast<int>(got.size()));
      std::vector<int32_t> block(want, 12345);
      const int n = batched.GetValues(block.data(), want);
      ASSERT_LE(n, want);
      // Nothing from the bad index on is written.
      for (int i = n; i < want; ++i) ASSERT_EQ(12345, block[i]);
      got.insert(got.end(), block.begin(), block.begin() + n);
      if (n < want) break;
    }
    EXPECT_EQ(expected, got);
    std::vector<int64_t> wide_expected;
    for (int32_t e : expected) wide_expected.push_back(e * 1000000007LL);
    std::vector<int64_t> wide_got(num_values + 1, -1);
    const int n = wide.GetValues(wide_got.data(), num_values);
    ASSERT_EQ(static_cast<int>(expected.size()), n);
    for (int i = n; i <= num_values; ++i) ASSERT_EQ(-1, wide_got[i]);
    wide_got.resize(n);
    EXPECT_EQ(wide_expected, wide_got);
    // Strides of the entry's own width (one copy) and wider, in blocks of
    // random length: the same entries, the same stop, the gaps untouched.
    const int64_t stride = 8 + 4 * static_cast<int64_t>(round % 3);
    std::vector<int64_t> strided_got;
    while (static_cast<int>(strided_got.size()) < num_values) {
      const int want = std::min(1 + static_cast<int>(rng() % 2500),
                                num_values - static_cast<int>(strided_got.size()));
      std::vector<uint8_t> slots(static_cast<size_t>(want) * stride, 0xab);
      const int got = strided.GetValues(slots.data(), stride, want);
      ASSERT_LE(got, want);
      for (size_t b = 0; b < slots.size(); ++b) {
        const int64_t slot = static_cast<int64_t>(b) / stride;
        if (slot >= got || static_cast<int64_t>(b) % stride >= 8) {
          ASSERT_EQ(0xab, slots[b]) << "byte " << b;
        }
      }
      for (int i = 0; i < got; ++i) {
        int64_t v;
        memcpy(&v, slots.data() + i * stride, 8);
        strided_got.push_back(v);
      }
      if (got < want) break;
    }
    EXPECT_EQ(wide_expected, strided_got);
  }
}

TEST_F(DictEncodingTest, RefusesDamagedDictionaryPages) {
  struct Case {
    const char* what;
    Bytes bytes;
  };
  Bytes truncated_string;
  AppendString(&truncated_string, "ok");
  Append32(&truncated_string, 5);
  truncated_string.push_back('a');
  Bytes negative;
  AppendString(&negative, "ok");
  Append32(&negative, -4);
  Append32(&negative, 0);
  Bytes huge;
  Append32(&huge, std::numeric_limits<int32_t>::max());
  const Case cases[] = {
      {"last string cut off", truncated_string},
      {"negative string length", negative},
      {"length of 2^31 - 1", huge},
      {"length cut off", Bytes{1, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Exact page(c.bytes);
    Status status;
    DictDecoder<StringValue> dict(page.data.get(), page.len, -1, &status);
    EXPECT_FALSE(status.ok());
    EXPECT_NE(std::string::npos, status.GetErrorMsg().find("Corrupt Parquet dictionary page"));
    EXPECT_EQ(0, dict.num_entries());
  }
  // Fixed-width entries cut off.
  Exact ints(Bytes{1, 0, 0, 0, 2, 0});
  Status status;
  DictDecoder<int32_t> int_dict(ints.data.get(), ints.len, -1, &status);
  EXPECT_FALSE(status.ok());
  DictDecoder<int64_t> big_dict(ints.data.get(), ints.len, -1, &status);
  EXPECT_FALSE(status.ok());
  DictDecoder<TimestampValue> ts_dict(ints.data.get(), ints.len, -1, &status);
  EXPECT_FALSE(status.ok());
  DictDecoder<Decimal8Value> dec_dict(ints.data.get(), ints.len, 4, &status);
  EXPECT_FALSE(status.ok());
  DictDecoder<Decimal8Value> dec_zero(ints.data.get(), ints.len, 0, &status);
  EXPECT_FALSE(status.ok());
  DictDecoder<Decimal8Value> dec_ok(ints.data.get(), ints.len, 3, &status);
  EXPECT_TRUE(status.ok());
  EXPECT_EQ(2, dec_ok.num_entries());
}

TEST_F(DictEncodingTest, EncodesIntsAndStrings) {
  DictEncoder<int32_t> ints(&pool_, 4);
  std::vector<int> grew;
  for (int32_t v : {7, 7, 9, 7}) grew.push_back(ints.Put(v));
  EXPECT_EQ((std::vector<int>{4, 0, 4, 0}), grew);
  EXPECT_EQ(8, ints.dict_encoded_size());
  EXPECT_EQ(2, ints.num_entries());
  EXPECT_EQ(1, ints.bit_width());
  uint8_t dict[8];
  ints.WriteDict(dict);
  const uint8_t expected_dict[] = {7, 0, 0, 0, 9, 0, 0, 0};
  EXPECT_EQ(0, memcmp(expected_dict, dict, 8));
  uint8_t data[256];
  const int len = ints.WriteData(data, sizeof(data));
  // Width 1, one group of 0, 0, 1, 0 and padding.
  const uint8_t expected_data[] = {1, 0x03, 0x04};
  ASSERT_EQ(3, len);
  EXPECT_EQ(0, memcmp(expected_data, data, 3));
  ints.ClearIndices();

  DictEncoder<StringValue> strings(&pool_, -1);
  grew.clear();
  for (const char* s : {"b", "a", "b"}) grew.push_back(strings.Put(StringValue(s)));
  EXPECT_EQ((std::vector<int>{5, 5, 0}), grew);
  ASSERT_EQ(10, strings.dict_encoded_size());
  uint8_t string_dict[10];
  strings.WriteDict(string_dict);
  EXPECT_EQ(std::string("\1\0\0\0b\1\0\0\0a", 10),
            std::string(reinterpret_cast<char*>(string_dict), 10));
  EXPECT_EQ(4, strings.Put(StringValue("")));
  EXPECT_EQ(14, strings.dict_encoded_size());
  strings.ClearIndices();

  // The dictionary keeps its own copy of the bytes.
  DictEncoder<StringValue> copied(&pool_, -1);
  char mine[] = "hello";
  copied.Put(StringValue(mine, 5));
  mine[0] = 'J';
  EXPECT_EQ(0, copied.Put(StringValue("hello")));
  EXPECT_EQ(9, copied.Put(StringValue("Jello")));
  uint8_t copied_dict[18];
  ASSERT_EQ(18, copied.dict_encoded_size());
  copied.WriteDict(copied_dict);
  EXPECT_EQ("hello", std::string(reinterpret_cast<char*>(copied_dict) + 4, 5));
  copied.ClearIndices();
}

TEST_F(DictEncodingTest, FloatKeys) {
  DictEncoder<double> doubles(&pool_, 8);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(8, doubles.Put(nan));
  EXPECT_EQ(8, doubles.Put(nan));
  EXPECT_EQ(8, doubles.Put(0.0));
  // -0.0 equals 0.0 but is another value: one entry for both would read
  // back every later -0.0 as 0.0.
  EXPECT_EQ(8, doubles.Put(-0.0));
  EXPECT_EQ(0, doubles.Put(0.0));
  EXPECT_EQ(0, doubles.Put(-0.0));
  EXPECT_EQ(8, doubles.Put(-nan));
  EXPECT_EQ(5, doubles.num_entries());
  uint8_t dict[40];
  doubles.WriteDict(dict);
  double zero;
  memcpy(&zero, dict + 16, 8);
  EXPECT_EQ(0.0, zero);
  EXPECT_FALSE(std::signbit(zero));
  memcpy(&zero, dict + 24, 8);
  EXPECT_EQ(0.0, zero);
  EXPECT_TRUE(std::signbit(zero));
  uint8_t data[256];
  const int len = doubles.WriteData(data, sizeof(data));
  ASSERT_GT(len, 0);
  Status status;
  DictDecoder<double> decoder(dict, sizeof(dict), -1, &status);
  ASSERT_TRUE(status.ok());
  ASSERT_TRUE(decoder.SetData(data, len).ok());
  // NaN, NaN, 0.0, -0.0, 0.0, -0.0, NaN.
  for (int i = 0; i < 7; ++i) {
    double v;
    ASSERT_TRUE(decoder.GetValue(&v));
    EXPECT_EQ(i < 2 || i == 6, std::isnan(v)) << i;
    if (!std::isnan(v)) {
      EXPECT_EQ(i == 3 || i == 5, std::signbit(v)) << i;
    }
  }
  doubles.ClearIndices();
  DictEncoder<float> floats(&pool_, 4);
  EXPECT_EQ(4, floats.Put(-0.0f));
  EXPECT_EQ(4, floats.Put(0.0f));
  EXPECT_EQ(0, floats.Put(-0.0f));
  EXPECT_EQ(4, floats.Put(std::numeric_limits<float>::quiet_NaN()));
  EXPECT_EQ(4, floats.Put(std::numeric_limits<float>::quiet_NaN()));
  EXPECT_EQ(4, floats.num_entries());
  floats.ClearIndices();
}

TEST_F(DictEncodingTest, BitWidths) {
  DictEncoder<int32_t> dict(&pool_, 4);
  EXPECT_EQ(0, dict.bit_width());
  dict.Put(1);
  EXPECT_EQ(1, dict.bit_width());
  const std::pair<int, int> widths[] = {{2, 1}, {3, 2}, {4, 2}, {5, 3}, {8, 3}, {9, 4},
                                        {65535, 16}, {65536, 16}, {65537, 17}};
  int32_t next = 2;
  for (const auto& w : widths) {
    while (dict.num_entries() < w.first) dict.Put(next++);
    EXPECT_EQ(w.second, dict.bit_width()) << w.first << " entries";
  }
  dict.ClearIndices();
}

TEST_F(DictEncodingTest, WriteDataIntoTooSmallBufferRetries) {
  DictEncoder<int32_t> dict(&pool_, 4);
  std::mt19937 rng(3);
  for (int i = 0; i < 3000; ++i) dict.Put(static_cast<int32_t>(rng() % 5));
  Bytes large(dict.EstimatedDataEncodedSize() * 2);
  const int len = dict.WriteData(large.data(), static_cast<int>(large.size()));
  ASSERT_GT(len, 1 + RleEncoder::MinBufferSize(dict.bit_width()) + 1);
  large.resize(len);
  Bytes short_one(len - 1);
  EXPECT_EQ(-1, dict.WriteData(short_one.data(), len - 1));
  // The indices stayed: the retry writes the same section.
  Bytes retry(dict.EstimatedDataEncodedSize() * 2);
  ASSERT_EQ(len, dict.WriteData(retry.data(), static_cast<int>(retry.size())));
  retry.resize(len);
  EXPECT_EQ(large, retry);
  dict.ClearIndices();

  // Mixed input takes more than the estimate, which is not a bound.
  DictEncoder<int32_t> mixed(&pool_, 4);
  for (int v = 0; v < 4; ++v) mixed.Put(v);
  mixed.ClearIndices();
  for (int block = 0; block < 32; ++block) {
    for (int i = 0; i < 8; ++i) mixed.Put(1);
    for (int v : {0, 2, 3, 0, 2, 3, 0, 2}) mixed.Put(v);
  }
  const int estimate = mixed.EstimatedDataEncodedSize();
  Bytes sized(estimate);
  EXPECT_EQ(-1, mixed.WriteData(sized.data(), estimate));
  // The encoder keeps a run's room free, so the retry needs more than 161.
  Bytes larger(4 * estimate);
  EXPECT_EQ(161, mixed.WriteData(larger.data(), 4 * estimate));
  mixed.ClearIndices();
}

// Pages of INT values through one encoder against a model (each value's
// index in first-seen order): pages empty, of one index, at and around the
// index buffer's chunk size and many chunks long; the table growing and the
// index width changing in the middle of a page; some pages cleared without
// being written; every written page first offered a buffer one byte short
// of its section, in the middle of the page or at its end, and then
// retried. Each section must be the hybrid written one index at a time.
TEST_F(DictEncodingTest, PagesAcrossIndexChunksMatchAModel) {
  constexpr int kChunk = DictEncoderBase::kIndexChunk;
  const int lengths[] = {0,          1,          kChunk - 1, kChunk,          kChunk + 1,
                         2 * kChunk, 3,          0,          7 * kChunk + 13, 2 * kChunk + 1,
                         kChunk - 1, 1,          20 * kChunk + 5, kChunk,     5};
  std::mt19937_64 rng(79);
  DictEncoder<int32_t> encoder(&pool_, 4);
  std::map<int32_t, int> model_dict;
  int page = 0;
  for (const int length : lengths) {
    SCOPED_TRACE(testing::Message() << "page " << page << " of " << length << " values");
    // A domain growing from page to page, so new entries keep arriving and
    // the table grows within pages.
    const uint64_t domain = 1 + static_cast<uint64_t>(page) * 700;
    const bool cleared_unwritten = page % 5 == 4;
    // Where the short write comes: at the end, or after part of the page.
    const int short_at = page % 3 == 1 ? length / 2 : length;
    std::vector<uint64_t> model;
    auto write_short = [&]() {
      if (encoder.num_entries() == 0) return;
      const int width = encoder.bit_width();
      const Bytes expected = IndexSection(width, model);
      const int len = static_cast<int>(expected.size());
      // The expected section itself holds the model's indices.
      const std::vector<int64_t> decoded =
          ModelDecode(Bytes(expected.begin() + 1, expected.end()), width, model.size());
      EXPECT_TRUE(std::equal(model.begin(), model.end(), decoded.begin(), decoded.end()));
      if (len - 2 >= RleEncoder::MinBufferSize(width)) {
        Exact short_one(Bytes(len - 1));
        EXPECT_EQ(-1, encoder.WriteData(short_one.data.get(), len - 1));
      }
      EXPECT_EQ(static_cast<int>(model.size()), encoder.num_buffered_indices());
    };
    for (int i = 0; i < length; ++i) {
      if (i == short_at) write_short();
      const int32_t v = static_cast<int32_t>((rng() % domain) * 2654435761u);
      const auto found = model_dict.find(v);
      const int index = found == model_dict.end() ? static_cast<int>(model_dict.size())
                                                  : found->second;
      const int added = encoder.Put(v);
      ASSERT_EQ(found == model_dict.end() ? 4 : 0, added) << "value " << i;
      if (found == model_dict.end()) model_dict.emplace(v, index);
      model.push_back(static_cast<uint64_t>(index));
    }
    ASSERT_EQ(static_cast<int>(model_dict.size()), encoder.num_entries());
    ASSERT_EQ(static_cast<int>(model.size()), encoder.num_buffered_indices());
    EXPECT_EQ(1 + RleEncoder::MaxBufferSize(encoder.bit_width(), length),
              encoder.EstimatedDataEncodedSize());
    if (!cleared_unwritten && encoder.num_entries() > 0) {
      if (short_at == length) write_short();
      const Bytes expected = IndexSection(encoder.bit_width(), model);
      Bytes section(2 * encoder.EstimatedDataEncodedSize() + 64);
      const int len = encoder.WriteData(section.data(), static_cast<int>(section.size()));
      ASSERT_EQ(static_cast<int>(expected.size()), len);
      section.resize(len);
      EXPECT_TRUE(section == expected);
    }
    encoder.ClearIndices();
    EXPECT_EQ(0, encoder.num_buffered_indices());
    ++page;
  }
}

// Values of one type through the encoder, its pages through the decoder.
template <typename T>
void RoundTrip(MemPool* pool, int encoded_value_size, const std::vector<T>& values,
               int fixed_len_size = -1) {
  DictEncoder<T> encoder(pool, encoded_value_size);
  for (const T& v : values) encoder.Put(v);
  Bytes dict(encoder.dict_encoded_size());
  encoder.WriteDict(dict.data());
  Bytes data(2 * encoder.EstimatedDataEncodedSize() + 64);
  const int len = encoder.WriteData(data.data(), static_cast<int>(data.size()));
  ASSERT_GT(len, 0);
  data.resize(len);
  const int num_entries = encoder.num_entries();
  encoder.ClearIndices();

  Exact dict_page(dict);
  Exact section(data);
  Status status;
  DictDecoder<T> decoder(dict_page.data.get(), dict_page.len, fixed_len_size, &status);
  ASSERT_TRUE(status.ok()) << status.GetErrorMsg();
  ASSERT_EQ(num_entries, decoder.num_entries());
  ASSERT_TRUE(decoder.SetData(section.data.get(), section.len).ok());
  for (size_t i = 0; i < values.size(); ++i) {
    T v;
    ASSERT_TRUE(decoder.GetValue(&v)) << i;
    EXPECT_TRUE(v == values[i]) << i;
  }
}

TEST_F(DictEncodingTest, RoundTripsEveryType) {
  std::mt19937_64 rng(31);
  auto pick = [&rng](int n) { return static_cast<int64_t>(rng() % n); };
  std::vector<int8_t> tinys;
  std::vector<int16_t> smalls;
  std::vector<int32_t> ints;
  std::vector<int64_t> bigs;
  std::vector<float> floats;
  std::vector<double> doubles;
  std::vector<TimestampValue> timestamps;
  std::vector<std::string> texts;
  std::vector<Decimal4Value> dec4;
  std::vector<Decimal8Value> dec8;
  std::vector<Decimal16Value> dec16;
  for (int i = 0; i < 5000; ++i) {
    tinys.push_back(static_cast<int8_t>(pick(256) - 128));
    smalls.push_back(static_cast<int16_t>(pick(3) * 20000 - 30000));
    ints.push_back(static_cast<int32_t>(pick(1000) * 4000000 - 2000000000));
    bigs.push_back(pick(2) == 0 ? INT64_MIN : pick(70000) * 1000000000000LL);
    floats.push_back(static_cast<float>(pick(300)) / 7.0f - 20.0f);
    doubles.push_back(pick(10) == 0 ? -0.0 : static_cast<double>(pick(900)) / 3.0);
    timestamps.push_back(TimestampValue(pick(100000) * 86400 - 2000000000, pick(5) * 123456789));
    texts.push_back(std::string(static_cast<size_t>(pick(20)), static_cast<char>('a' + pick(3))));
    dec4.push_back(Decimal4Value(static_cast<int32_t>(pick(1999999999) - 999999999)));
    dec8.push_back(Decimal8Value(pick(2000) * 100000000000000LL - 99999999999999999LL));
    dec16.push_back(Decimal16Value(static_cast<__int128>(pick(1000)) * (DecimalUtil::MAX_UNSCALED_DECIMAL / 1000)));
  }
  std::vector<StringValue> strings;
  for (const std::string& s : texts) strings.emplace_back(s);
  RoundTrip(&pool_, 4, tinys);
  RoundTrip(&pool_, 4, smalls);
  RoundTrip(&pool_, 4, ints);
  RoundTrip(&pool_, 8, bigs);
  RoundTrip(&pool_, 4, floats);
  RoundTrip(&pool_, 8, doubles);
  RoundTrip(&pool_, 12, timestamps);
  RoundTrip(&pool_, -1, strings);
  RoundTrip(&pool_, 4, dec4, 4);
  RoundTrip(&pool_, 8, dec8, 8);
  RoundTrip(&pool_, 16, dec16, 16);
  // Decimals in fewer bytes than their memory, as a DECIMAL(5, 2) column.
  std::vector<Decimal4Value> narrow;
  for (int i = 0; i < 100; ++i) narrow.push_back(Decimal4Value(static_cast<int32_t>(pick(199999) - 99999)));
  RoundTrip(&pool_, 3, narrow, 3);
}

// Short strings are hashed and compared a word at a time: every length
// around the word sizes, with one byte changed at each position (to 0 and
// to another letter), must stay entries of their own, and equal strings
// must share one. Each string lies in a heap buffer of exactly its length,
// so that ASan reports a read past it.
TEST_F(DictEncodingTest, ShortStringsDifferingInOneByte) {
  std::vector<std::string> texts;
  for (int len = 0; len <= 24; ++len) {
    std::string base;
    for (int i = 0; i < len; ++i) base += static_cast<char>('a' + i % 7);
    texts.push_back(base);
    for (int pos = 0; pos < len; ++pos) {
      for (char c : {'\0', 'z'}) {
        std::string changed = base;
        changed[pos] = c;
        texts.push_back(changed);
      }
    }
  }
  std::mt19937_64 rng(7);
  std::vector<std::string> order = texts;
  order.insert(order.end(), texts.begin(), texts.end());
  std::shuffle(order.begin(), order.end(), rng);
  std::vector<std::unique_ptr<char[]>> buffers;
  std::vector<StringValue> values;
  for (const std::string& s : order) {
    buffers.emplace_back(new char[s.size()]);
    if (!s.empty()) memcpy(buffers.back().get(), s.data(), s.size());
    values.emplace_back(buffers.back().get(), static_cast<int>(s.size()));
  }
  DictEncoder<StringValue> encoder(&pool_, -1);
  for (const StringValue& v : values) encoder.Put(v);
  EXPECT_EQ(static_cast<int>(std::set<std::string>(texts.begin(), texts.end()).size()),
            encoder.num_entries());
  encoder.ClearIndices();
  RoundTrip(&pool_, -1, values);
}

// Put against a model (a map from value to its first-seen index): the index
// of every value, the bytes each Put adds and the dictionary page, for the
// keys a table lookup could confuse: long strings sharing long prefixes and
// suffixes (compared with their entry once the hash and the length match),
// short strings of equal words and another length ("a"/"aa"/"aaa",
// "abcdefgh" and it twice), and 16-byte decimals whose halves fold to one
// hash; enough of them to grow the table several times.
template <typename T, typename Key>
void CheckAgainstModel(MemPool* pool, int encoded_value_size, const std::vector<T>& values,
                       Key key) {
  DictEncoder<T> encoder(pool, encoded_value_size);
  std::map<decltype(key(values[0])), int> model;
  std::vector<int> expected_indices;
  Bytes expected_dict;
  for (const T& v : values) {
    auto it = model.find(key(v));
    int added = 0;
    if (it == model.end()) {
      it = model.emplace(key(v), static_cast<int>(model.size())).first;
      const int size =
          encoded_value_size > 0 ? encoded_value_size : ParquetPlainEncoder::ByteSize(v);
      Bytes entry(size);
      ParquetPlainEncoder::Encode(entry.data(), encoded_value_size, v);
      expected_dict.insert(expected_dict.end(), entry.begin(), entry.begin() + size);
      added = size;
    }
    expected_indices.push_back(it->second);
    ASSERT_EQ(added, encoder.Put(v)) << expected_indices.size() - 1;
  }
  ASSERT_EQ(static_cast<int>(model.size()), encoder.num_entries());
  Bytes dict(encoder.dict_encoded_size());
  encoder.WriteDict(dict.data());
  EXPECT_EQ(expected_dict, dict);
  Bytes data(2 * encoder.EstimatedDataEncodedSize() + 64);
  const int len = encoder.WriteData(data.data(), static_cast<int>(data.size()));
  encoder.ClearIndices();
  ASSERT_GT(len, 0);
  RleDecoder indices(data.data() + 1, len - 1, data[0]);
  for (size_t i = 0; i < expected_indices.size(); ++i) {
    uint64_t index;
    ASSERT_TRUE(indices.Get(&index)) << i;
    ASSERT_EQ(static_cast<uint64_t>(expected_indices[i]), index) << i;
  }
}

TEST_F(DictEncodingTest, PutMatchesAModel) {
  std::mt19937_64 rng(19);
  std::vector<std::string> texts;
  const std::string prefix(40, 'p');
  const std::string suffix(30, 's');
  for (int i = 0; i < 3000; ++i) {
    const int kind = static_cast<int>(rng() % 4);
    std::string s;
    if (kind == 0) {
      // Long: a common prefix and suffix around a few varying bytes.
      s = prefix.substr(0, rng() % 41) + std::to_string(rng() % 700) + suffix.substr(0, rng() % 31);
    } else if (kind == 1) {
      s = std::string(1 + rng() % 3, 'a');
    } else if (kind == 2) {
      s = std::string("abcdefgh");
      if (rng() % 2) s += "abcdefgh";
      if (rng() % 3 == 0) s += "x";
    } else {
      s = std::string(rng() % 24, static_cast<char>('a' + rng() % 2));
    }
    texts.push_back(s);
  }
  std::vector<std::unique_ptr<char[]>> buffers;
  std::vector<StringValue> strings;
  for (const std::string& s : texts) {
    buffers.emplace_back(new char[s.size() + 1]);
    memcpy(buffers.back().get(), s.data(), s.size());
    strings.emplace_back(buffers.back().get(), static_cast<int>(s.size()));
  }
  CheckAgainstModel(&pool_, -1, strings,
                    [](const StringValue& v) { return std::string(v.ptr, v.len); });

  // 16-byte decimals: low ^ high * C is one hash for (C, 0) and (0, 1) and
  // for each pair below, so only the compare tells them apart.
  const uint64_t kFold = 0xC2B2AE3D27D4EB4FULL;
  std::vector<Decimal16Value> dec16;
  for (int i = 0; i < 2000; ++i) {
    const uint64_t high = rng() % 5;
    const uint64_t low = (rng() % 3 == 0 ? high * kFold : 0) ^ (rng() % 300);
    const int128_t v = static_cast<int128_t>((static_cast<uint128_t>(high) << 64) | low);
    dec16.push_back(Decimal16Value(rng() % 2 ? v : -v));
  }
  CheckAgainstModel(&pool_, 16, dec16, [](const Decimal16Value& v) { return v.value(); });
  std::vector<Decimal8Value> dec8;
  for (int i = 0; i < 5000; ++i) {
    dec8.push_back(Decimal8Value(static_cast<int64_t>(rng() % 4000) - 2000));
  }
  CheckAgainstModel(&pool_, 5, dec8, [](const Decimal8Value& v) { return v.value(); });

  // Integer keys of up to 4 bytes, whose slots keep no hash (it is made
  // again from the key when the table grows): every TINYINT and SMALLINT
  // value in a random order with repeats, and INTs that differ only in high
  // bits, in low bits, or by sign, over tables grown several times.
  std::vector<int8_t> tiny;
  for (int i = 0; i < 3000; ++i) tiny.push_back(static_cast<int8_t>(rng()));
  CheckAgainstModel(&pool_, 4, tiny, [](int8_t v) { return v; });
  std::vector<int16_t> small;
  for (int i = 0; i < 150000; ++i) small.push_back(static_cast<int16_t>(rng()));
  CheckAgainstModel(&pool_, 4, small, [](int16_t v) { return v; });
  std::vector<int32_t> ints;
  for (int i = 0; i < 40000; ++i) {
    const int32_t base = static_cast<int32_t>(rng() % 5000);
    switch (rng() % 3) {
      case 0: ints.push_back(static_cast<int32_t>(static_cast<uint32_t>(base) << 19)); break;
      case 1: ints.push_back(base); break;
      default: ints.push_back(-base); break;
    }
  }
  CheckAgainstModel(&pool_, 4, ints, [](int32_t v) { return v; });
}

// GetValue and GetValues mixed at random on one decoder, over dictionaries
// of 1 to 70,000 entries (index widths 1 to 17, and wider than needed),
// against the entries looked up by hand: every value in order, none
// skipped or given twice, the end at the same value. An index outside the
// dictionary makes that one GetValue false and the next one goes on; SetData
// in the middle of a page starts the next one at its first value.
TEST_F(DictEncodingTest, SingleAndBatchedValuesMatchAModel) {
  std::mt19937_64 rng(4242);
  for (int num_entries : {1, 2, 3, 5, 17, 100, 1000, 5000, 70000}) {
    Bytes ints;
    std::vector<int32_t> entries;
    for (int i = 0; i < num_entries; ++i) {
      entries.push_back(static_cast<int32_t>(rng()));
      Append32(&ints, entries.back());
    }
    Exact page(ints);
    Status status;
    DictDecoder<int32_t> dict(page.data.get(), page.len, -1, &status);
    ASSERT_TRUE(status.ok());
    const int needed = num_entries <= 1 ? 1 : BitUtil::Log2(static_cast<uint64_t>(num_entries));
    for (int round = 0; round < 12; ++round) {
      const int bit_width = round % 3 == 0 ? std::min(32, needed + 1 + static_cast<int>(rng() % 8))
                                           : needed;
      const int num_values = 1 + static_cast<int>(rng() % 3000);
      const std::vector<uint64_t> indices = RandomIndices(num_entries, num_values, 30, &rng);
      const Bytes section = IndexSection(bit_width, indices);
      SCOPED_TRACE(std::to_string(num_entries) + " entries, width " + std::to_string(bit_width) +
                   ", " + std::to_string(num_values) + " values");
      Exact data(section);
      std::vector<int32_t> expected;
      for (uint64_t index : indices) expected.push_back(entries[index]);
      ASSERT_TRUE(dict.SetData(data.data.get(), data.len).ok());
      std::vector<int32_t> got;
      while (static_cast<int>(got.size()) < num_values) {
        const int want = std::min(1 + static_cast<int>(rng() % 200),
                                  num_values - static_cast<int>(got.size()));
        if (rng() % 2 == 0) {
          for (int i = 0; i < want; ++i) {
            int32_t v;
            ASSERT_TRUE(dict.GetValue(&v));
            got.push_back(v);
          }
        } else {
          std::vector<int32_t> block(want + 1, 12345);
          ASSERT_EQ(want, dict.GetValues(block.data(), want));
          ASSERT_EQ(12345, block[want]);
          got.insert(got.end(), block.begin(), block.begin() + want);
        }
      }
      EXPECT_EQ(expected, got);
      // A bit-packed last run's padding (index 0, less than a group), then
      // the end.
      int32_t v;
      int padding = 0;
      while (dict.GetValue(&v)) {
        EXPECT_EQ(entries[0], v);
        ++padding;
      }
      EXPECT_LT(padding, 8);
      std::vector<int32_t> block(4, 12345);
      EXPECT_EQ(0, dict.GetValues(block.data(), 4));
      EXPECT_EQ(12345, block[0]);

      // SetData after a few single values: the page starts over.
      ASSERT_TRUE(dict.SetData(data.data.get(), data.len).ok());
      const int before = static_cast<int>(rng() % std::min(num_values, 70));
      for (int i = 0; i < before; ++i) ASSERT_TRUE(dict.GetValue(&v));
      ASSERT_TRUE(dict.SetData(data.data.get(), data.len).ok());
      got.clear();
      while (static_cast<int>(got.size()) < num_values && dict.GetValue(&v)) got.push_back(v);
      EXPECT_EQ(expected, got);
    }
  }
  // An index outside the dictionary inside a bit-packed run: false for it
  // alone, the values on both sides delivered.
  Bytes ints;
  for (int32_t v : {10, 11, 12}) Append32(&ints, v);
  Exact page(ints);
  Status status;
  DictDecoder<int32_t> dict(page.data.get(), page.len, -1, &status);
  ASSERT_TRUE(status.ok());
  const std::vector<uint64_t> indices = {0, 1, 2, 3, 2, 1, 0, 1, 3, 2, 2, 0, 1, 2, 0, 1};
  Exact data(IndexSection(2, indices));
  ASSERT_TRUE(dict.SetData(data.data.get(), data.len).ok());
  for (uint64_t index : indices) {
    int32_t v = -1;
    if (index == 3) {
      EXPECT_FALSE(dict.GetValue(&v));
      EXPECT_EQ(-1, v);
    } else {
      ASSERT_TRUE(dict.GetValue(&v));
      EXPECT_EQ(10 + static_cast<int>(index), v);
    }
  }
  int32_t v;
  EXPECT_FALSE(dict.GetValue(&v));
}

// GetValue mixed with GetValues on one decoder, against the model hybrid
// decoder and a lookup: index sections of our encoder and of random runs of
// both kinds (long bit-packed ones among them), at every width from the
// one the dictionary needs to 32, with indices outside the dictionary
// (above 2^31 at width 32), cut off or with a byte damaged. GetValue gives
// the entry of each index the model reads, false for an index outside
// (and goes on), and false from the model's end on, the target unchanged;
// GetValues gives the entries up to the first index outside or the end.
// 4- and 8-byte entries, from buffers of exactly their length.
TEST_F(DictEncodingTest, GetValueMatchesAModelOverDamagedSections) {
  std::mt19937_64 rng(5077);
  for (int num_entries : {1, 3, 37, 1000}) {
    Bytes ints;
    Bytes bigints;
    std::vector<int64_t> entries;
    for (int i = 0; i < num_entries; ++i) {
      entries.push_back(static_cast<int32_t>(rng()));
      Append32(&ints, static_cast<int32_t>(entries.back()));
      const int64_t wide = entries.back() * 1000000007LL;
      for (int b = 0; b < 8; ++b) bigints.push_back(static_cast<uint8_t>(wide >> (8 * b)));
    }
    Exact page(ints);
    Exact wide_page(bigints);
    Status status;
    DictDecoder<int32_t> dict(page.data.get(), page.len, -1, &status);
    ASSERT_TRUE(status.ok());
    DictDecoder<int64_t> wide(wide_page.data.get(), wide_page.len, -1, &status);
    ASSERT_TRUE(status.ok());
    const int needed = num_entries <= 1 ? 1 : BitUtil::Log2(static_cast<uint64_t>(num_entries));
    for (int round = 0; round < 60; ++round) {
      const int bit_width = needed + static_cast<int>(rng() % (33 - needed));
      Bytes hybrid;
      if (rng() % 2 == 0) {
        std::vector<uint64_t> indices =
            RandomIndices(num_entries, 1 + static_cast<int>(rng() % 3000), 30, &rng);
        // Now and then an index outside, the largest the width holds.
        for (uint64_t& index : indices) {
          if (rng() % 200 == 0) index = (bit_width == 64 ? ~0ULL : (1ULL << bit_width) - 1);
        }
        const Bytes section = IndexSection(bit_width, indices);
        hybrid.assign(section.begin() + 1, section.end());
        if (rng() % 3 == 0 && !hybrid.empty()) hybrid.resize(rng() % hybrid.size());
      } else {
        hybrid = RandomStream(bit_width, &rng, rng() % 2 == 0 ? 40 : 400);
      }
      Bytes section(1, static_cast<uint8_t>(bit_width));
      section.insert(section.end(), hybrid.begin(), hybrid.end());
      const std::vector<int64_t> indices = ModelDecode(hybrid, bit_width, 1 << 20);
      SCOPED_TRACE(std::to_string(num_entries) + " entries, width " + std::to_string(bit_width) +
                   ", " + std::to_string(section.size()) + " bytes, " +
                   std::to_string(indices.size()) + " indices");
      Exact data(section);
      ASSERT_TRUE(dict.SetData(data.data.get(), data.len).ok());
      ASSERT_TRUE(wide.SetData(data.data.get(), data.len).ok());
      size_t at = 0;
      bool stopped = false;
      while (!stopped) {
        const int want = 1 + static_cast<int>(rng() % 150);
        if (rng() % 3 != 0) {
          for (int i = 0; i < want && !stopped; ++i, ++at) {
            int32_t v = 12345;
            int64_t w = -1;
            const bool ok = dict.GetValue(&v);
            ASSERT_EQ(ok, wide.GetValue(&w));
            if (at >= indices.size()) {
              ASSERT_FALSE(ok) << "past the end, at " << at;
              stopped = true;
            } else if (indices[at] >= num_entries) {
              ASSERT_FALSE(ok) << "index " << indices[at] << " at " << at;
            } else {
              ASSERT_TRUE(ok) << at;
              ASSERT_EQ(entries[indices[at]], v) << at;
              ASSERT_EQ(entries[indices[at]] * 1000000007LL, w) << at;
              continue;
            }
            ASSERT_EQ(12345, v);
            ASSERT_EQ(-1, w);
          }
        } else {
          std::vector<int32_t> block(want + 1, 12345);
          std::vector<int64_t> wide_block(want + 1, -1);
          const int n = dict.GetValues(block.data(), want);
          ASSERT_EQ(n, wide.GetValues(wide_block.data(), want));
          int expected_n = 0;
          while (expected_n < want && at + expected_n < indices.size() &&
                 indices[at + expected_n] < num_entries) {
            ++expected_n;
          }
          ASSERT_EQ(expected_n, n) << "at " << at;
          for (int i = 0; i < n; ++i) {
            ASSERT_EQ(entries[indices[at + i]], block[i]) << at + i;
            ASSERT_EQ(entries[indices[at + i]] * 1000000007LL, wide_block[i]) << at + i;
          }
          for (int i = n; i <= want; ++i) {
            ASSERT_EQ(12345, block[i]);
            ASSERT_EQ(-1, wide_block[i]);
          }
          at += n;
          // A short count ends the page for the caller.
          stopped = n < want;
        }
      }
    }
  }
}

}  // namespace
}  // namespace orvex
