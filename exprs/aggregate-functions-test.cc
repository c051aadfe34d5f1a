// Copyright (c) the Orvex developers.

#include "exprs/aggregate-functions.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/mem-pool.h"
#include "runtime/mem-tracker.h"
#include "udf/udf-internal.h"
#include "udf/udf-test-util.h"
#include "util/cpu-info.h"
#include "util/hash-util.h"

namespace orvex {
namespace {

using Type = FunctionContext::Type;

// One aggregate call's function context over a fake fragment that keeps
// the error log.
class AggregateFunctionsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { CpuInfo::Init(); }

  FunctionContext* Context(Type arg_type = Type::TYPE_BIGINT, int precision = 0) {
    std::vector<FunctionContext::TypeDesc> args = {{arg_type, precision, 0}};
    contexts_.emplace_back(FunctionContextImpl::CreateContext(&fragment_, &pool_, args));
    return contexts_.back().get();
  }

  void TearDown() override {
    for (auto& ctx : contexts_) ctx->impl()->Close();
    for (const std::string& e : fragment_.errors_) {
      EXPECT_EQ(std::string::npos, e.find("leaked")) << e;
    }
    contexts_.clear();
    pool_.FreeAll();
  }

  int Count(const std::string& message) {
    int n = 0;
    for (const std::string& e : fragment_.errors_) n += e == message;
    return n;
  }

  static std::string Str(const StringVal& v) {
    return v.is_null ? "NULL" : std::string(reinterpret_cast<const char*>(v.ptr), v.len);
  }

  FakeUdfFragment fragment_;
  MemTracker tracker_;
  MemPool pool_{&tracker_};
  std::vector<std::unique_ptr<FunctionContext>> contexts_;
};

TEST_F(AggregateFunctionsTest, Counts) {
  FunctionContext* ctx = Context();
  BigIntVal count, star;
  AggregateFunctions::InitZero(ctx, &count);
  AggregateFunctions::InitZero(ctx, &star);
  EXPECT_FALSE(count.is_null);
  EXPECT_EQ(0, count.val);
  for (IntVal v : {IntVal(1), IntVal::null(), IntVal(3)}) {
    AggregateFunctions::CountUpdate(ctx, v, &count);
    AggregateFunctions::CountStarUpdate(ctx, &star);
  }
  EXPECT_EQ(2, count.val);
  EXPECT_EQ(3, star.val);
  // Counts merge by adding.
  AggregateFunctions::Sum(ctx, star, &count);
  EXPECT_EQ(5, count.val);
}

TEST_F(AggregateFunctionsTest, IntegerAndFloatingSums) {
  FunctionContext* ctx = Context();
  const int64_t max = std::numeric_limits<int64_t>::max();
  struct Case {
    std::vector<std::optional<int64_t>> inputs;
    std::optional<int64_t> sum;
  };
  const Case cases[] = {
      {{}, std::nullopt},
      {{std::nullopt, std::nullopt}, std::nullopt},
      {{1, std::nullopt, -4}, -3},
      {{max, 1}, std::numeric_limits<int64_t>::min()},
      {{std::numeric_limits<int64_t>::min(), -1}, max},
  };
  for (const Case& c : cases) {
    BigIntVal sum;
    AggregateFunctions::InitNull(ctx, &sum);
    for (const auto& in : c.inputs) {
      AggregateFunctions::Sum(ctx, in ? BigIntVal(*in) : BigIntVal::null(), &sum);
    }
    ASSERT_EQ(!c.sum, sum.is_null);
    if (c.sum) {
      EXPECT_EQ(*c.sum, sum.val);
    }
  }
  // Narrow inputs are widened before they are added.
  BigIntVal small;
  AggregateFunctions::InitNull(ctx, &small);
  AggregateFunctions::Sum(ctx, TinyIntVal(127), &small);
  AggregateFunctions::Sum(ctx, TinyIntVal(127), &small);
  EXPECT_EQ(254, small.val);
  // Each FLOAT is widened to double, not rounded back to float.
  DoubleVal fsum;
  AggregateFunctions::InitNull(ctx, &fsum);
  AggregateFunctions::Sum(ctx, FloatVal(0.1f), &fsum);
  EXPECT_EQ(0.10000000149011612, fsum.val);
  AggregateFunctions::Sum(ctx, DoubleVal(0.5), &fsum);
  EXPECT_EQ(0.60000000149011612, fsum.val);
}

// The argument is read at the width of its precision; the intermediate is
// always the whole 16 bytes.
TEST_F(AggregateFunctionsTest, DecimalWidths) {
  const __int128 big = static_cast<__int128>(1) << 63;  // above 2^63 - 1
  FunctionContext* wide = Context(Type::TYPE_DECIMAL, 19);
  DecimalVal sum, min, max;
  AggregateFunctions::InitNull(wide, &sum);
  AggregateFunctions::InitNull(wide, &min);
  AggregateFunctions::InitNull(wide, &max);
  for (__int128 v : {big, static_cast<__int128>(1)}) {
    AggregateFunctions::SumUpdate(wide, DecimalVal(v), &sum);
    AggregateFunctions::Min(wide, DecimalVal(v), &min);
    AggregateFunctions::Max(wide, DecimalVal(v), &max);
  }
  EXPECT_TRUE(sum.val16 == big + 1);
  EXPECT_TRUE(min.val16 == 1);
  EXPECT_TRUE(max.val16 == big);

  // Precision 9: only the 4-byte value counts, whatever the other bytes hold.
  FunctionContext* narrow = Context(Type::TYPE_DECIMAL, 9);
  DecimalVal arg;
  arg.val16 = (static_cast<__int128>(77) << 64) | 5;
  DecimalVal nsum;
  AggregateFunctions::InitZero(narrow, &nsum);
  AggregateFunctions::SumUpdate(narrow, arg, &nsum);
  EXPECT_TRUE(nsum.val16 == 5);
  DecimalVal minus;
  minus.val16 = (static_cast<__int128>(1) << 64) | 0xFFFFFFFFu;  // val4 = -1
  DecimalVal nmin;
  AggregateFunctions::InitNull(narrow, &nmin);
  AggregateFunctions::Min(narrow, arg, &nmin);
  AggregateFunctions::Min(narrow, minus, &nmin);
  EXPECT_EQ(-1, nmin.val4);
}

// A decimal sum that leaves 38 digits is NULL, stays so through later
// updates and merges (also of a NULL destination), and is logged once.
TEST_F(AggregateFunctionsTest, DecimalSumOverflowIsStickyAndNull) {
  __int128 max38 = 1;
  for (int i = 0; i < 38; ++i) max38 *= 10;
  max38 -= 1;
  FunctionContext* ctx = Context(Type::TYPE_DECIMAL, 38);
  DecimalVal sum;
  AggregateFunctions::InitNull(ctx, &sum);
  AggregateFunctions::SumUpdate(ctx, DecimalVal(max38), &sum);
  EXPECT_TRUE(sum.val16 == max38);
  AggregateFunctions::SumUpdate(ctx, DecimalVal(static_cast<__int128>(1)), &sum);
  EXPECT_TRUE(sum.val16 == AggregateFunctions::DECIMAL_SUM_OVERFLOW);
  // Subtracting does not bring it back.
  AggregateFunctions::SumUpdate(ctx, DecimalVal(-max38), &sum);
  EXPECT_TRUE(sum.val16 == AggregateFunctions::DECIMAL_SUM_OVERFLOW);

  // Near 2^127 the sign never flips.
  DecimalVal neg;
  AggregateFunctions::InitNull(ctx, &neg);
  AggregateFunctions::SumUpdate(ctx, DecimalVal(-max38), &neg);
  AggregateFunctions::SumUpdate(ctx, DecimalVal(-max38), &neg);
  EXPECT_TRUE(neg.val16 == AggregateFunctions::DECIMAL_SUM_OVERFLOW);

  // Merging: an overflowed source overrides a NULL or valid destination,
  // and an overflowed destination ignores every source.
  DecimalVal merged;
  AggregateFunctions::InitNull(ctx, &merged);
  AggregateFunctions::SumMerge(ctx, sum, &merged);
  EXPECT_FALSE(merged.is_null);
  EXPECT_TRUE(merged.val16 == AggregateFunctions::DECIMAL_SUM_OVERFLOW);
  AggregateFunctions::SumMerge(ctx, DecimalVal(static_cast<__int128>(-3)), &merged);
  AggregateFunctions::SumMerge(ctx, DecimalVal::null(), &merged);
  EXPECT_TRUE(merged.val16 == AggregateFunctions::DECIMAL_SUM_OVERFLOW);
  DecimalVal valid(static_cast<__int128>(7));
  AggregateFunctions::SumMerge(ctx, sum, &valid);
  EXPECT_TRUE(valid.val16 == AggregateFunctions::DECIMAL_SUM_OVERFLOW);

  EXPECT_TRUE(AggregateFunctions::DecimalSumFinalize(ctx, merged).is_null);
  EXPECT_TRUE(AggregateFunctions::DecimalSumFinalize(ctx, neg).is_null);
  DecimalVal ok = AggregateFunctions::DecimalSumFinalize(ctx, DecimalVal(max38));
  EXPECT_FALSE(ok.is_null);
  EXPECT_TRUE(ok.val16 == max38);
  EXPECT_EQ(1, Count("Expression overflowed, returning NULL"));
  // Another aggregate call logs its own.
  FunctionContext* other = Context(Type::TYPE_DECIMAL, 38);
  EXPECT_TRUE(AggregateFunctions::DecimalSumFinalize(other, merged).is_null);
  EXPECT_EQ(2, Count("Expression overflowed, returning NULL"));
}

TEST_F(AggregateFunctionsTest, MinMaxOfFixedWidthValues) {
  FunctionContext* ctx = Context(Type::TYPE_DOUBLE);
  const double nan = std::nan("");
  struct Case {
    std::vector<std::optional<double>> inputs;
    std::optional<double> min, max;  // NaN compares via isnan below
  };
  const Case cases[] = {
      {{2.0, nan, 1.0}, 1.0, 2.0},
      {{nan, 2.0, 1.0}, nan, nan},
      {{std::nullopt, 3.0, std::nullopt, 1.0, 1.0}, 1.0, 3.0},
      {{std::nullopt}, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    DoubleVal min, max;
    AggregateFunctions::InitNull(ctx, &min);
    AggregateFunctions::InitNull(ctx, &max);
    for (const auto& in : c.inputs) {
      DoubleVal v = in ? DoubleVal(*in) : DoubleVal::null();
      AggregateFunctions::Min(ctx, v, &min);
      AggregateFunctions::Max(ctx, v, &max);
    }
    ASSERT_EQ(!c.min, min.is_null);
    if (c.min) {
      EXPECT_TRUE(std::isnan(*c.min) ? std::isnan(min.val) : *c.min == min.val) << min.val;
      EXPECT_TRUE(std::isnan(*c.max) ? std::isnan(max.val) : *c.max == max.val) << max.val;
    }
  }
  BooleanVal bmin, bmax;
  AggregateFunctions::InitNull(ctx, &bmin);
  AggregateFunctions::InitNull(ctx, &bmax);
  for (bool b : {true, false}) AggregateFunctions::Min(ctx, BooleanVal(b), &bmin);
  for (bool b : {false, true}) AggregateFunctions::Max(ctx, BooleanVal(b), &bmax);
  EXPECT_FALSE(bmin.val);
  EXPECT_TRUE(bmax.val);
  // Timestamps by date, then time of day.
  TimestampVal tmin;
  AggregateFunctions::InitNull(ctx, &tmin);
  AggregateFunctions::Min(ctx, TimestampVal(2451545, 5), &tmin);
  AggregateFunctions::Min(ctx, TimestampVal(2451544, 900), &tmin);
  AggregateFunctions::Min(ctx, TimestampVal(2451544, 10), &tmin);
  EXPECT_EQ(2451544, tmin.date);
  EXPECT_EQ(10, tmin.time_of_day);
}

TEST_F(AggregateFunctionsTest, MinMaxOfStringsKeepTheirOwnCopy) {
  FunctionContext* ctx = Context(Type::TYPE_STRING);
  StringVal min, max;
  AggregateFunctions::InitNullString(ctx, &min);
  AggregateFunctions::InitNullString(ctx, &max);
  std::string a = "abc", b = "abd", empty = "";
  for (std::string* s : {&a, &b, &empty}) {
    StringVal v(reinterpret_cast<uint8_t*>(s->data()), static_cast<int32_t>(s->size()));
    AggregateFunctions::Min(ctx, v, &min);
    AggregateFunctions::Max(ctx, v, &max);
  }
  a = "zzz";  // the inputs' memory changes; the intermediates do not
  b = "zzz";
  EXPECT_FALSE(min.is_null);
  EXPECT_EQ("", Str(min));
  EXPECT_EQ("abd", Str(max));
  StringVal out = AggregateFunctions::StringValSerializeOrFinalize(ctx, max);
  EXPECT_EQ("abd", Str(out));
  EXPECT_NE(out.ptr, max.ptr);
  EXPECT_TRUE(AggregateFunctions::StringValSerializeOrFinalize(ctx, StringVal::null()).is_null);
  AggregateFunctions::StringValSerializeOrFinalize(ctx, min);
  ctx->impl()->FreeLocalAllocations();
}

TEST_F(AggregateFunctionsTest, StringConcat) {
  struct Case {
    std::vector<std::optional<std::string>> inputs;
    std::optional<std::string> separator;  // nullopt: the two-argument form
    bool null_separator;
    std::string expected;
  };
  const Case cases[] = {
      {{"a", std::nullopt, "b"}, std::nullopt, false, "a, b"},
      {{"a", std::nullopt, "b"}, "-", false, "a-b"},
      {{"a", "b"}, std::nullopt, true, "a, b"},
      {{"", "x", ""}, "", false, "x"},
      {{std::nullopt, std::nullopt}, "-", false, "NULL"},
  };
  for (const Case& c : cases) {
    FunctionContext* ctx = Context(Type::TYPE_STRING);
    StringVal result;
    AggregateFunctions::InitNullString(ctx, &result);
    std::string sep_text = c.separator.value_or("");
    StringVal sep = c.null_separator ? StringVal::null() : StringVal(sep_text.c_str());
    for (const auto& in : c.inputs) {
      StringVal v = in ? StringVal(in->c_str()) : StringVal::null();
      if (c.separator || c.null_separator) {
        AggregateFunctions::StringConcat(ctx, v, sep, &result);
      } else {
        AggregateFunctions::StringConcat(ctx, v, &result);
      }
    }
    EXPECT_EQ(c.expected, Str(result));
    if (!result.is_null) ctx->Free(result.ptr);
  }
}

// A result that would pass the largest string is an error before anything
// is allocated, not a wrapped length.
TEST_F(AggregateFunctionsTest, StringConcatBeyondTheLargestString) {
  FunctionContext* ctx = Context(Type::TYPE_STRING);
  StringVal result(ctx->Allocate(1), std::numeric_limits<int32_t>::max() - 2);
  int64_t before = tracker_.consumption();
  AggregateFunctions::StringConcat(ctx, StringVal("ab"), &result);
  EXPECT_TRUE(ctx->has_error());
  EXPECT_EQ(std::numeric_limits<int32_t>::max() - 2, result.len);
  EXPECT_EQ(before, tracker_.consumption());
  ctx->Free(result.ptr);
}

// ---------------------------------------------------------------------------
// Distinct-value estimators.

// An intermediate's bytes, for byte-by-byte comparison.
std::vector<uint8_t> Bytes(const StringVal& v) {
  return v.is_null ? std::vector<uint8_t>() : std::vector<uint8_t>(v.ptr, v.ptr + v.len);
}

StringVal Text(const std::string& s) {
  return StringVal(reinterpret_cast<uint8_t*>(const_cast<char*>(s.data())),
                   static_cast<int32_t>(s.size()));
}

// A 256-byte bitmap intermediate built the slow way: bit j of bitmap i is
// bit j % 8 of byte 4i + j / 8.
struct ModelBitmaps {
  std::vector<uint8_t> bytes = std::vector<uint8_t>(256, 0);
  void Set(int bitmap, int bit) {
    ASSERT_LT(bitmap, 64);
    ASSERT_LT(bit, 32);
    bytes[4 * bitmap + bit / 8] |= static_cast<uint8_t>(1 << (bit % 8));
  }
};

int LowestSetBit(uint32_t v, int if_none) {
  for (int i = 0; i < 32; ++i) {
    if (v & (1u << i)) return i;
  }
  return if_none;
}

// Both hash paths: the processor's CRC path and the FNV path the process
// takes without SSE4.2 (forced through CpuInfo).
class EstimatorTest : public AggregateFunctionsTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    sse42_was_on_ = CpuInfo::IsSupported(CpuInfo::SSE4_2);
    CpuInfo::EnableFeature(CpuInfo::SSE4_2, GetParam());
    if (GetParam() && !CpuInfo::IsSupported(CpuInfo::SSE4_2)) {
      GTEST_SKIP() << "no SSE4.2 on this processor";
    }
  }
  void TearDown() override {
    AggregateFunctionsTest::TearDown();
    CpuInfo::EnableFeature(CpuInfo::SSE4_2, sse42_was_on_);
  }

  // The 32-bit hash the path under test must use, computed directly.
  static uint32_t PathHash(const void* data, int len, uint32_t seed) {
    return GetParam() ? HashUtil::CrcHash(data, len, seed)
                      : HashUtil::FnvHash64to32(data, len, seed);
  }

  bool sse42_was_on_ = false;
};

INSTANTIATE_TEST_SUITE_P(HashPaths, EstimatorTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "Sse42" : "NoSse42";
                         });

// The exchange bytes of PC and PCSA against a model of the layout, on each
// hash path; repeats and merges with itself or a fresh intermediate change
// nothing.
TEST_P(EstimatorTest, PcAndPcsaBitmapsByteByByte) {
  FunctionContext* ctx = Context(Type::TYPE_BIGINT);
  const std::vector<int64_t> values = {0, 1, -1, 42, 1LL << 40,
                                       std::numeric_limits<int64_t>::min()};
  StringVal pc, pcsa;
  AggregateFunctions::PcInit(ctx, &pc);
  AggregateFunctions::PcInit(ctx, &pcsa);
  ASSERT_EQ(std::vector<uint8_t>(256, 0), Bytes(pc));
  ModelBitmaps pc_model, pcsa_model;
  for (int repeat = 0; repeat < 2; ++repeat) {
    for (int64_t v : values) {
      AggregateFunctions::PcUpdate(ctx, BigIntVal(v), &pc);
      AggregateFunctions::PcsaUpdate(ctx, BigIntVal(v), &pcsa);
      AggregateFunctions::PcUpdate(ctx, BigIntVal::null(), &pc);
      AggregateFunctions::PcsaUpdate(ctx, BigIntVal::null(), &pcsa);
      if (repeat > 0) continue;
      for (int seed = 0; seed < 64; ++seed) {
        pc_model.Set(seed, LowestSetBit(PathHash(&v, 8, seed), 31));
      }
      uint32_t h = PathHash(&v, 8, 0);
      pcsa_model.Set(h % 64, LowestSetBit(h >> 6, 31));
    }
  }
  EXPECT_EQ(pc_model.bytes, Bytes(pc));
  EXPECT_EQ(pcsa_model.bytes, Bytes(pcsa));

  StringVal fresh;
  AggregateFunctions::PcInit(ctx, &fresh);
  std::vector<uint8_t> before = Bytes(pc);
  AggregateFunctions::PcMerge(ctx, pc, &pc);
  AggregateFunctions::PcMerge(ctx, fresh, &pc);
  EXPECT_EQ(before, Bytes(pc));
  // A merge is the union of what each side saw.
  AggregateFunctions::PcMerge(ctx, pcsa, &fresh);
  AggregateFunctions::PcMerge(ctx, pc, &fresh);
  for (int i = 0; i < 256; ++i) {
    ASSERT_EQ(pc_model.bytes[i] | pcsa_model.bytes[i], fresh.ptr[i]) << "byte " << i;
  }
  EXPECT_FALSE(ctx->has_error());
  for (StringVal* v : {&pc, &pcsa, &fresh}) ctx->Free(v->ptr);
}

// The same values give other bitmaps on the other hash path: clusters that
// mix the two kinds of processor merge estimates of different hashes.
TEST_F(AggregateFunctionsTest, PcsaBitmapsDependOnTheHashPath) {
  FunctionContext* ctx = Context(Type::TYPE_BIGINT);
  bool was_on = CpuInfo::IsSupported(CpuInfo::SSE4_2);
  if (!was_on) GTEST_SKIP() << "no SSE4.2 on this processor";
  std::vector<uint8_t> bitmaps[2];
  for (bool sse : {true, false}) {
    CpuInfo::EnableFeature(CpuInfo::SSE4_2, sse);
    StringVal pcsa;
    AggregateFunctions::PcInit(ctx, &pcsa);
    for (int64_t v = 0; v < 100; ++v) AggregateFunctions::PcsaUpdate(ctx, BigIntVal(v), &pcsa);
    bitmaps[sse] = Bytes(pcsa);
    ctx->Free(pcsa.ptr);
  }
  CpuInfo::EnableFeature(CpuInfo::SSE4_2, was_on);
  EXPECT_NE(bitmaps[0], bitmaps[1]);
}

// HyperLogLog hashes with 64-bit FNV on every processor: the registers are
// the same on both paths, byte for byte.
TEST_P(EstimatorTest, HllRegistersByteByByte) {
  FunctionContext* bigint_ctx = Context(Type::TYPE_BIGINT);
  FunctionContext* string_ctx = Context(Type::TYPE_STRING);
  struct Case {
    std::optional<int64_t> bigint;
    std::string text;
    int reg;
    uint8_t rank;
  };
  const Case cases[] = {
      {std::nullopt, "", 805, 4},
      {0, "", 453, 2},
      {1, "", 932, 1},
      {std::nullopt, "abc", 843, 1},
  };
  for (const Case& c : cases) {
    StringVal hll;
    AggregateFunctions::HllInit(bigint_ctx, &hll);
    ASSERT_EQ(1024, hll.len);
    for (int repeat = 0; repeat < 3; ++repeat) {
      if (c.bigint) {
        AggregateFunctions::HllUpdate(bigint_ctx, BigIntVal(*c.bigint), &hll);
      } else {
        AggregateFunctions::HllUpdate(string_ctx, Text(c.text), &hll);
      }
      AggregateFunctions::HllUpdate(bigint_ctx, BigIntVal::null(), &hll);
    }
    std::vector<uint8_t> expected(1024, 0);
    expected[c.reg] = c.rank;
    EXPECT_EQ(expected, Bytes(hll)) << c.reg;
    StringVal result = AggregateFunctions::HllFinalize(bigint_ctx, hll);
    EXPECT_EQ("1", Str(result));
  }
  EXPECT_FALSE(bigint_ctx->has_error());
}

// Whole estimates against figures computed apart from this code (a model of
// the hash, the registers and the single-precision finalize in Python).
// 64-bit FNV mixes the low bits of small integers poorly, so the estimates
// stray further than HyperLogLog's usual 3%; the format fixes the hash.
TEST_F(AggregateFunctionsTest, HllEstimatesMatchAnIndependentModel) {
  FunctionContext* ctx = Context();
  auto estimate = [&](int64_t begin, int64_t end,
                      const std::function<void(int64_t, StringVal*)>& add) {
    StringVal hll;
    AggregateFunctions::HllInit(ctx, &hll);
    for (int64_t v = begin; v < end; ++v) add(v, &hll);
    return Str(AggregateFunctions::HllFinalize(ctx, hll));
  };
  auto bigint = [&](int64_t v, StringVal* hll) {
    AggregateFunctions::HllUpdate(ctx, BigIntVal(v), hll);
  };
  EXPECT_EQ("21285", estimate(0, 20000, bigint));
  EXPECT_EQ("355", estimate(0, 300, bigint));
  EXPECT_EQ("9030", estimate(-5000, 5000, [&](int64_t v, StringVal* hll) {
              AggregateFunctions::HllUpdate(ctx, IntVal(static_cast<int32_t>(v)), hll);
            }));
  EXPECT_EQ("20125", estimate(0, 20000, [&](int64_t v, StringVal* hll) {
              std::string text = "k" + std::to_string(v);
              AggregateFunctions::HllUpdate(ctx, Text(text), hll);
            }));
  ctx->impl()->FreeLocalAllocations();
}

TEST_F(AggregateFunctionsTest, HllMergeIsAByteWiseMaximum) {
  FunctionContext* ctx = Context();
  StringVal a, b;
  AggregateFunctions::HllInit(ctx, &a);
  AggregateFunctions::HllInit(ctx, &b);
  for (int i = 0; i < 1024; ++i) {
    a.ptr[i] = static_cast<uint8_t>(i % 7);
    b.ptr[i] = static_cast<uint8_t>(i % 5 == 0 ? 200 : i % 3);
  }
  std::vector<uint8_t> a_bytes = Bytes(a), b_bytes = Bytes(b);
  AggregateFunctions::HllMerge(ctx, b, &a);
  for (int i = 0; i < 1024; ++i) {
    ASSERT_EQ(std::max(a_bytes[i], b_bytes[i]), a.ptr[i]) << i;  // unsigned: 200 wins
  }
  std::vector<uint8_t> merged = Bytes(a);
  AggregateFunctions::HllMerge(ctx, a, &a);
  AggregateFunctions::HllMerge(ctx, b, &a);
  EXPECT_EQ(merged, Bytes(a));
  EXPECT_FALSE(ctx->has_error());
  ctx->Free(a.ptr);
  ctx->Free(b.ptr);
}

// Where a hash lands, including the hashes whose bits above the index are
// all zero (no trailing-zero count exists): PCSA takes bit 31, HyperLogLog
// rank 55.
TEST_F(AggregateFunctionsTest, WhereAHashLands) {
  struct PcsaCase {
    uint32_t hash;
    int bitmap, bit;
  };
  for (const PcsaCase& c : std::vector<PcsaCase>{{0, 0, 31},
                                                 {1, 1, 31},
                                                 {63, 63, 31},
                                                 {64, 0, 0},
                                                 {64 * 8 + 5, 5, 3},
                                                 {0x80000000u, 0, 25},
                                                 {0xFFFFFFFFu, 63, 0}}) {
    ModelBitmaps model;
    model.Set(c.bitmap, c.bit);
    std::vector<uint8_t> bitmaps(256, 0);
    AggregateFunctions::PcsaSetBit(c.hash, bitmaps.data());
    EXPECT_EQ(model.bytes, bitmaps) << c.hash;
  }
  struct HllCase {
    uint64_t hash;
    int reg;  // -1: nothing changes
    uint8_t rank;
  };
  for (const HllCase& c : std::vector<HllCase>{{0, -1, 0},
                                               {1, 1, 55},
                                               {1023, 1023, 55},
                                               {1024, 0, 1},
                                               {(1ULL << 63) | 7, 7, 54},
                                               {~0ULL, 1023, 1}}) {
    std::vector<uint8_t> registers(1024, 0), expected(1024, 0);
    if (c.reg >= 0) expected[c.reg] = c.rank;
    AggregateFunctions::HllRaise(c.hash, registers.data());
    EXPECT_EQ(expected, registers) << c.hash;
    // A lower rank never lowers a register.
    if (c.reg >= 0) {
      registers[c.reg] = 60;
      AggregateFunctions::HllRaise(c.hash, registers.data());
      EXPECT_EQ(60, registers[c.reg]);
    }
  }
}

TEST_F(AggregateFunctionsTest, EstimateResults) {
  FunctionContext* ctx = Context();
  auto hll = [&](const std::function<uint8_t(int)>& reg) {
    StringVal v;
    AggregateFunctions::HllInit(ctx, &v);
    for (int i = 0; i < 1024; ++i) v.ptr[i] = reg(i);
    return Str(AggregateFunctions::HllFinalize(ctx, v));
  };
  EXPECT_EQ("0", hll([](int) { return 0; }));
  EXPECT_EQ("1475", hll([](int) { return 1; }));
  EXPECT_EQ("709", hll([](int i) { return i % 2 == 0 ? 0 : 1; }));
  EXPECT_EQ("1", hll([](int i) { return i == 17 ? 9 : 0; }));

  auto pc = [&](uint8_t low_byte, uint8_t other_bytes, bool pcsa) {
    StringVal v;
    AggregateFunctions::PcInit(ctx, &v);
    for (int i = 0; i < 256; ++i) v.ptr[i] = i % 4 == 0 ? low_byte : other_bytes;
    return Str(pcsa ? AggregateFunctions::PcsaFinalize(ctx, v)
                    : AggregateFunctions::PcFinalize(ctx, v));
  };
  // Bits 0 and 1 set, bit 2 clear, in every bitmap; higher bits do not count.
  EXPECT_EQ("5", pc(0x03, 0, false));
  EXPECT_EQ("330", pc(0x03, 0, true));
  EXPECT_EQ("5", pc(0xFB, 0xFF, false));
  // All 32 bits set count 32.
  EXPECT_EQ("5552568694", pc(0xFF, 0xFF, false));
  EXPECT_EQ("0", pc(0, 0, false));
  EXPECT_EQ("0", pc(0, 0, true));
  // Bit 1 alone: no run from bit 0.
  EXPECT_EQ("1", pc(0x02, 0, false));
  ctx->impl()->FreeLocalAllocations();
}

TEST_F(AggregateFunctionsTest, BitmapText) {
  std::vector<uint8_t> bitmaps(256, 0);
  bitmaps[0] = 0x01;                // bitmap 0, bit 0
  bitmaps[4 * 63 + 3] = 0x80;       // bitmap 63, bit 31
  std::string text = DistinctEstimateBitMapToString(bitmaps.data());
  std::string zeros(32, '0');
  std::string expected = "1" + zeros.substr(1) + "\n";
  for (int i = 1; i < 63; ++i) expected += zeros + "\n";
  expected += zeros.substr(1) + "1\n\n";
  EXPECT_EQ(expected, text);
}

// Intermediates arrive from other daemons: a NULL one or one of another
// length fails the query and leaves the destination as it was.
TEST_F(AggregateFunctionsTest, DamagedIntermediatesFailTheQuery) {
  using Merge = void (*)(FunctionContext*, const StringVal&, StringVal*);
  using Init = void (*)(FunctionContext*, StringVal*);
  using Finalize = StringVal (*)(FunctionContext*, const StringVal&);
  struct Agg {
    const char* name;
    Init init;
    Merge merge;
    Finalize finalize;
    int len;
  };
  const Agg aggs[] = {
      {"pc", AggregateFunctions::PcInit, AggregateFunctions::PcMerge,
       AggregateFunctions::PcFinalize, 256},
      {"pcsa", AggregateFunctions::PcInit, AggregateFunctions::PcMerge,
       AggregateFunctions::PcsaFinalize, 256},
      {"hll", AggregateFunctions::HllInit, AggregateFunctions::HllMerge,
       AggregateFunctions::HllFinalize, 1024},
      {"variance", AggregateFunctions::KnuthVarInit, AggregateFunctions::KnuthVarMerge,
       AggregateFunctions::KnuthVarFinalize, 24},
  };
  std::vector<uint8_t> junk(2048, 0x5A);
  for (const Agg& agg : aggs) {
    for (int len : {-1, 0, agg.len - 1, agg.len + 1, 256 + 1024 + 24 - agg.len}) {
      SCOPED_TRACE(std::string(agg.name) + " len " + std::to_string(len));
      FunctionContext* ctx = Context();
      StringVal dst;
      agg.init(ctx, &dst);
      std::vector<uint8_t> before = Bytes(dst);
      StringVal src = len < 0 ? StringVal::null() : StringVal(junk.data(), len);
      agg.merge(ctx, src, &dst);
      EXPECT_TRUE(ctx->has_error());
      EXPECT_EQ(before, Bytes(dst));
      ctx->Free(dst.ptr);
      // Finalizing one is refused the same way, with a NULL result.
      FunctionContext* fin = Context();
      EXPECT_TRUE(agg.finalize(fin, StringVal::null()).is_null);
      EXPECT_TRUE(fin->has_error());
      // A wrong-length buffer of the context's own still goes back to it
      // (the leak check at tear-down sees it otherwise).
      FunctionContext* own = Context();
      uint8_t* buffer = own->Allocate(agg.len + 1);
      EXPECT_TRUE(agg.finalize(own, StringVal(buffer, agg.len + 1)).is_null);
      EXPECT_TRUE(own->has_error());
    }
  }
  // Updates into a NULL intermediate (a plan with another init) are refused,
  // not written through a null pointer.
  FunctionContext* ctx = Context();
  StringVal null_dst = StringVal::null();
  AggregateFunctions::PcUpdate(ctx, BigIntVal(1), &null_dst);
  AggregateFunctions::PcsaUpdate(ctx, BigIntVal(1), &null_dst);
  AggregateFunctions::HllUpdate(ctx, BigIntVal(1), &null_dst);
  AggregateFunctions::KnuthVarUpdate(ctx, BigIntVal(1), &null_dst);
  EXPECT_TRUE(ctx->has_error());
  // A decimal call without a usable argument type cannot know the width.
  FunctionContext* no_type = Context(Type::TYPE_DECIMAL, 0);
  StringVal hll;
  AggregateFunctions::HllInit(no_type, &hll);
  AggregateFunctions::HllUpdate(no_type, DecimalVal(static_cast<__int128>(5)), &hll);
  EXPECT_TRUE(no_type->has_error());
  EXPECT_EQ(std::vector<uint8_t>(1024, 0), Bytes(hll));
  no_type->Free(hll.ptr);
}

// ---------------------------------------------------------------------------
// Variance and standard deviation.

KnuthVarianceState State(const StringVal& v) {
  KnuthVarianceState s;
  EXPECT_EQ(24, v.len);
  memcpy(&s, v.ptr, sizeof(s));
  return s;
}

// The four results over 1, 2, 3, 4, and the 24 exchange bytes.
TEST_F(AggregateFunctionsTest, VarianceOfOneToFour) {
  FunctionContext* ctx = Context(Type::TYPE_INT);
  std::vector<std::string> results;
  for (auto finalize : {AggregateFunctions::KnuthVarFinalize,
                        AggregateFunctions::KnuthVarPopFinalize,
                        AggregateFunctions::KnuthStddevFinalize,
                        AggregateFunctions::KnuthStddevPopFinalize}) {
    StringVal state;
    AggregateFunctions::KnuthVarInit(ctx, &state);
    EXPECT_EQ(std::vector<uint8_t>(24, 0), Bytes(state));
    for (int v : {1, 2, 3, 4}) {
      AggregateFunctions::KnuthVarUpdate(ctx, IntVal(v), &state);
      AggregateFunctions::KnuthVarUpdate(ctx, IntVal::null(), &state);
    }
    // mean 2.5, m2 5.0, count 4, little-endian.
    std::vector<uint8_t> expected = {0, 0, 0, 0, 0, 0, 0x04, 0x40,   // 2.5
                                     0, 0, 0, 0, 0, 0, 0x14, 0x40,   // 5.0
                                     4, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(expected, Bytes(state));
    results.push_back(Str(finalize(ctx, state)));
  }
  EXPECT_EQ(std::vector<std::string>({"1.66667", "1.25", "1.29099", "1.11803"}), results);
  ctx->impl()->FreeLocalAllocations();
}

TEST_F(AggregateFunctionsTest, VarianceOfNoneAndOneValue) {
  FunctionContext* ctx = Context(Type::TYPE_DOUBLE);
  for (auto finalize : {AggregateFunctions::KnuthVarFinalize,
                        AggregateFunctions::KnuthVarPopFinalize,
                        AggregateFunctions::KnuthStddevFinalize,
                        AggregateFunctions::KnuthStddevPopFinalize}) {
    StringVal none, one;
    AggregateFunctions::KnuthVarInit(ctx, &none);
    AggregateFunctions::KnuthVarInit(ctx, &one);
    AggregateFunctions::KnuthVarUpdate(ctx, DoubleVal::null(), &none);
    AggregateFunctions::KnuthVarUpdate(ctx, DoubleVal(7.5), &one);
    EXPECT_EQ("NULL", Str(finalize(ctx, none)));
    EXPECT_EQ("0", Str(finalize(ctx, one)));
  }
  // Infinities and NaN go through to the text.
  StringVal inf;
  AggregateFunctions::KnuthVarInit(ctx, &inf);
  AggregateFunctions::KnuthVarUpdate(ctx, DoubleVal(1.0), &inf);
  AggregateFunctions::KnuthVarUpdate(ctx, DoubleVal(std::numeric_limits<double>::infinity()),
                                     &inf);
  EXPECT_EQ("inf", Str(AggregateFunctions::KnuthVarFinalize(ctx, inf)));
  EXPECT_FALSE(ctx->has_error());
  ctx->impl()->FreeLocalAllocations();
}

TEST_F(AggregateFunctionsTest, VarianceMergesInEitherDirection) {
  FunctionContext* ctx = Context(Type::TYPE_BIGINT);
  auto state_of = [&](std::vector<int64_t> values) {
    StringVal s;
    AggregateFunctions::KnuthVarInit(ctx, &s);
    for (int64_t v : values) AggregateFunctions::KnuthVarUpdate(ctx, BigIntVal(v), &s);
    return s;
  };
  StringVal low = state_of({1, 2}), high = state_of({3, 4});
  EXPECT_EQ(1.5, State(low).mean);
  EXPECT_EQ(0.5, State(low).m2);
  StringVal into_high = state_of({3, 4}), into_low = state_of({1, 2});
  AggregateFunctions::KnuthVarMerge(ctx, low, &into_high);
  AggregateFunctions::KnuthVarMerge(ctx, high, &into_low);
  for (const StringVal* merged : {&into_high, &into_low}) {
    KnuthVarianceState s = State(*merged);
    EXPECT_EQ(2.5, s.mean);
    EXPECT_EQ(5.0, s.m2);
    EXPECT_EQ(4, s.count);
  }
  EXPECT_EQ(Bytes(into_high), Bytes(into_low));
  // An empty state merges as nothing, into a full or an empty one.
  StringVal empty = state_of({});
  std::vector<uint8_t> before = Bytes(into_high);
  AggregateFunctions::KnuthVarMerge(ctx, empty, &into_high);
  EXPECT_EQ(before, Bytes(into_high));
  StringVal empty2 = state_of({});
  AggregateFunctions::KnuthVarMerge(ctx, empty, &empty2);
  EXPECT_EQ(std::vector<uint8_t>(24, 0), Bytes(empty2));
  // Into an empty one, a state arrives whole.
  AggregateFunctions::KnuthVarMerge(ctx, into_low, &empty2);
  EXPECT_EQ(Bytes(into_low), Bytes(empty2));
  // A count that cannot be (negative, or overflowing the sum) is refused.
  KnuthVarianceState bad = {1.0, 0.0, -3};
  StringVal bad_sv(reinterpret_cast<uint8_t*>(&bad), 24);
  AggregateFunctions::KnuthVarMerge(ctx, bad_sv, &into_high);
  EXPECT_TRUE(ctx->has_error());
  EXPECT_EQ(before, Bytes(into_high));
  for (StringVal* v : {&low, &high, &into_high, &into_low, &empty, &empty2}) ctx->Free(v->ptr);
}

}  // namespace
}  // namespace orvex
