// Copyright (c) the Orvex developers.

#include "exprs/anyval-util.h"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/mem-pool.h"
#include "runtime/mem-tracker.h"
#include "runtime/string-value.h"
#include "udf/udf-internal.h"
#include "util/cpu-info.h"
#include "util/object-pool.h"

using namespace orvex_udf;

namespace orvex {

// Checks the UDF value helpers by comparing their results with expectations built independently:
// 64-bit hashes against a hand-written FNV-1a over spelled-out bytes, 32-bit hashes against
// HashUtil::Hash over the same bytes, and slot conversions against values written into raw
// buffers. ReferenceFnv64 and LowBytes supply the expected hashes, so a wrong width or byte order
// shows up as a mismatch. The byte lists assume a little-endian machine. The environment
// initializes CpuInfo before the first test runs, because HashUtil::Hash depends on the
// processor's features.
class CpuInfoEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { CpuInfo::Init(); }
};
// Registration happens while globals are initialized, so it is in place before the tests are
// started. GoogleTest takes ownership of the object, so nothing here may delete it.
const ::testing::Environment* const kCpuInfo =
    ::testing::AddGlobalTestEnvironment(new CpuInfoEnvironment);

// FNV-1a over 'bytes' from 'seed', written out here rather than taken from
// the hashing library under test.
uint64_t ReferenceFnv64(const std::vector<uint8_t>& bytes, uint64_t seed) {
  uint64_t hash = seed;
  for (uint8_t b : bytes) {
    // The xor comes before the multiplication, which is what makes this the 1a variant; the
    // product wraps modulo 2^64. From seed 0 the single byte 1 gives 0x100000001b3, and no bytes
    // at all give the seed back.
    hash ^= b;
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

// Takes the first n bytes in memory order, which on a little-endian machine are the low-order
// ones: -3 with n = 4 gives fd ff ff ff. n must not exceed sizeof(T).
template <typename T>
std::vector<uint8_t> LowBytes(const T& v, int n) {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(&v);
  return std::vector<uint8_t>(p, p + n);
}

TEST(AnyValUtilTest, Hash64MatchesReferenceFnv) {
  const FunctionContext::TypeDesc none{};
  const int64_t seed = 0x1234567890abcdefLL;
  // The three zero bytes still count, since each one multiplies the hash again; hashing only the
  // byte 1 would give another result.
  EXPECT_EQ(ReferenceFnv64({1, 0, 0, 0}, 0), AnyValUtil::Hash64(IntVal(1), none, 0));
  // is_null is not looked at.
  IntVal null_one(1);
  null_one.is_null = true;
  EXPECT_EQ(AnyValUtil::Hash64(IntVal(1), none, seed), AnyValUtil::Hash64(null_one, none, seed));
  EXPECT_EQ(ReferenceFnv64({1}, seed), AnyValUtil::Hash64(BooleanVal(true), none, seed));
  // -2 is 0xfe in two's complement; one byte is hashed, with no widening to int.
  EXPECT_EQ(ReferenceFnv64({0xfe}, seed), AnyValUtil::Hash64(TinyIntVal(-2), none, seed));
  EXPECT_EQ(ReferenceFnv64({0x34, 0x12}, seed),
            AnyValUtil::Hash64(SmallIntVal(0x1234), none, seed));
  EXPECT_EQ(ReferenceFnv64({8, 7, 6, 5, 4, 3, 2, 1}, seed),
            AnyValUtil::Hash64(BigIntVal(0x0102030405060708LL), none, seed));
  // 1.0f has the bit pattern 0x3f800000, listed here low byte first; the double below is
  // 0x3ff0000000000000.
  EXPECT_EQ(ReferenceFnv64({0, 0, 0x80, 0x3f}, seed),
            AnyValUtil::Hash64(FloatVal(1.0f), none, seed));
  EXPECT_EQ(ReferenceFnv64({0, 0, 0, 0, 0, 0, 0xf0, 0x3f}, seed),
            AnyValUtil::Hash64(DoubleVal(1.0), none, seed));
  // An empty string mixes nothing in.
  EXPECT_EQ(static_cast<uint64_t>(seed), AnyValUtil::Hash64(StringVal(), none, seed));
  EXPECT_EQ(ReferenceFnv64({'a', 'b'}, seed), AnyValUtil::Hash64(StringVal("ab"), none, seed));
  // Time of day, then day number.
  // Day number 0x258c10 (in January 2025), about 5.5 hours past midnight.
  TimestampVal ts(0x00258c10, 0x0000121314151617LL);
  // The constructor takes the day number first, but the hash sees the eight bytes of the time of
  // day and then the four of the day number. Only these 12 bytes go in, so padding behind them
  // cannot affect the result.
  EXPECT_EQ(ReferenceFnv64({0x17, 0x16, 0x15, 0x14, 0x13, 0x12, 0, 0, 0x10, 0x8c, 0x25, 0}, seed),
            AnyValUtil::Hash64(ts, none, seed));
}

TEST(AnyValUtilTest, DecimalHashWidthFollowsPrecision) {
  DecimalVal v(static_cast<int64_t>(-3));
  struct Case {
    int precision;
    int bytes;
  } cases[] = {{1, 4}, {9, 4}, {10, 8}, {18, 8}, {19, 16}, {38, 16}};
  // The precisions sit on both sides of each change of width (9 to 10, 18 to 19) and at the ends,
  // 1 and 38.
  for (const Case& c : cases) {
    FunctionContext::TypeDesc t{FunctionContext::TYPE_DECIMAL, c.precision, 0};
    EXPECT_EQ(ReferenceFnv64(LowBytes(v.val16, c.bytes), 77), AnyValUtil::Hash64(v, t, 77))
        << c.precision;
    EXPECT_EQ(HashUtil::Hash(&v.val16, c.bytes, 77), AnyValUtil::Hash(v, t, 77))
        << c.precision;
  }
  // Only the low 32 bits of the 32-bit variant's seed count.
  FunctionContext::TypeDesc t{FunctionContext::TYPE_DECIMAL, 5, 0};
  // Bit 40 is lost when the seed is narrowed to 32 bits, leaving 5 on both sides.
  EXPECT_EQ(AnyValUtil::Hash(v, t, 5), AnyValUtil::Hash(v, t, (int64_t{1} << 40) | 5));
}

TEST(AnyValUtilTest, Hash32OverTheValueBytes) {
  const FunctionContext::TypeDesc none{};
  int32_t i = 42;
  // The expected value comes from the same hash function, so this holds whichever implementation
  // the processor gets; what it pins down is the bytes, the length and the seed passed on.
  EXPECT_EQ(HashUtil::Hash(&i, 4, 9), AnyValUtil::Hash(IntVal(42), none, 9));
  EXPECT_EQ(HashUtil::Hash("xyz", 3, 9), AnyValUtil::Hash(StringVal("xyz"), none, 9));
  TimestampVal ts(150000, 1000);
  EXPECT_EQ(TimestampValue::FromTimestampVal(ts).Hash(9), AnyValUtil::Hash(ts, none, 9));
}

TEST(AnyValUtilTest, SizesAndDescriptors) {
  // The sizes cover the null flag and alignment padding as well as the value: a 4-byte INT takes 8
  // bytes, a 16-byte decimal takes 32.
  struct Case {
    ColumnType type;
    int size;
    FunctionContext::Type desc;
  } cases[] = {
      {ColumnType(TYPE_BOOLEAN), 2, FunctionContext::TYPE_BOOLEAN},
      {ColumnType(TYPE_TINYINT), 2, FunctionContext::TYPE_TINYINT},
      {ColumnType(TYPE_SMALLINT), 4, FunctionContext::TYPE_SMALLINT},
      {ColumnType(TYPE_INT), 8, FunctionContext::TYPE_INT},
      {ColumnType(TYPE_FLOAT), 8, FunctionContext::TYPE_FLOAT},
      {ColumnType(TYPE_BIGINT), 16, FunctionContext::TYPE_BIGINT},
      {ColumnType(TYPE_DOUBLE), 16, FunctionContext::TYPE_DOUBLE},
      {ColumnType(TYPE_TIMESTAMP), 16, FunctionContext::TYPE_TIMESTAMP},
      {ColumnType(TYPE_STRING), 16, FunctionContext::TYPE_STRING},
      {ColumnType::CreateDecimalType(12, 3), 32, FunctionContext::TYPE_DECIMAL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type.DebugString());
    EXPECT_EQ(c.size, AnyValUtil::AnyValSize(c.type));
    // Zeroed for each case, because the conversion writes precision and scale only for DECIMAL.
    FunctionContext::TypeDesc desc{};
    AnyValUtil::ColumnTypeToTypeDesc(c.type, &desc);
    EXPECT_EQ(c.desc, desc.type);
  }
  FunctionContext::TypeDesc desc{};
  AnyValUtil::ColumnTypeToTypeDesc(ColumnType::CreateDecimalType(12, 3), &desc);
  EXPECT_EQ(12, desc.precision);
  EXPECT_EQ(3, desc.scale);
  // CHAR carries no length and leaves the rest as it was.
  desc = FunctionContext::TypeDesc{FunctionContext::TYPE_INT, 55, 66};
  // 55 and 66 are marks that would reveal a write; the length 10 must not turn up in either field.
  AnyValUtil::ColumnTypeToTypeDesc(ColumnType::CreateCharType(10), &desc);
  EXPECT_EQ(FunctionContext::TYPE_FIXED_LENGTH, desc.type);
  EXPECT_EQ(55, desc.precision);
  EXPECT_EQ(66, desc.scale);
}

TEST(AnyValUtilTest, CreateAnyValGivesZeroValues) {
  // The pool owns the values created below, so the test deletes none of them.
  ObjectPool pool;
  StringVal* s = static_cast<StringVal*>(CreateAnyVal(&pool, ColumnType(TYPE_STRING)));
  EXPECT_FALSE(s->is_null);
  EXPECT_EQ(0, s->len);
  EXPECT_EQ(nullptr, s->ptr);
  DecimalVal* d =
      static_cast<DecimalVal*>(CreateAnyVal(&pool, ColumnType::CreateDecimalType(30, 2)));
  EXPECT_FALSE(d->is_null);
  EXPECT_TRUE(d->val16 == 0);
  TimestampVal* t = static_cast<TimestampVal*>(CreateAnyVal(&pool, ColumnType(TYPE_TIMESTAMP)));
  EXPECT_EQ(0, t->date);
  EXPECT_EQ(0, t->time_of_day);
  // The null type gets a plain AnyVal, and even its null flag starts out false.
  EXPECT_FALSE(CreateAnyVal(&pool, ColumnType(TYPE_NULL))->is_null);
  BigIntVal* b = static_cast<BigIntVal*>(CreateAnyVal(&pool, ColumnType(TYPE_BIGINT)));
  EXPECT_EQ(0, b->val);
}

// Slot bytes into UDF values: a boolean byte other than 0 or 1 still reads
// as true, narrow decimals are sign-extended so every width reads them, and a
// type without a value type gives nothing rather than a guess.
TEST(AnyValUtilTest, SlotBytesIntoValues) {
  const uint8_t bool_byte = 2;
  std::shared_ptr<AnyVal> b = AnyValUtil::MakeAnyVal(&bool_byte, ColumnType(TYPE_BOOLEAN));
  ASSERT_NE(nullptr, b);
  EXPECT_FALSE(b->is_null);
  EXPECT_TRUE(static_cast<BooleanVal*>(b.get())->val);

  struct DecimalCase {
    int precision;
    int64_t value;
  };
  // Precision 9 is stored in 4 bytes and 18 in 8, so both narrow widths are loaded with a negative
  // value.
  for (const DecimalCase& c : {DecimalCase{9, -123456789}, DecimalCase{18, -1},
                               DecimalCase{18, 999999999999999999}}) {
    ColumnType type = ColumnType::CreateDecimalType(c.precision, 2);
    // Bytes beyond the stored width stay zero. Loading all 16 for the 8-byte -1 would therefore
    // give 18446744073709551615 instead of -1.
    uint8_t slot[16] = {};
    if (type.GetByteSize() == 4) {
      const int32_t v32 = static_cast<int32_t>(c.value);
      memcpy(slot, &v32, 4);
    } else {
      memcpy(slot, &c.value, 8);
    }
    std::shared_ptr<AnyVal> d = AnyValUtil::MakeAnyVal(slot, type);
    ASSERT_NE(nullptr, d) << c.precision;
    const DecimalVal* dv = static_cast<const DecimalVal*>(d.get());
    EXPECT_EQ(static_cast<__int128>(c.value), dv->val16) << c.precision;
    // For the 4-byte case this reads past the stored width, so it passes only if the sign was
    // extended.
    EXPECT_EQ(c.value, dv->val8) << c.precision;
  }

  char abc[] = "abc";
  const StringValue text(abc, 3);
  std::shared_ptr<AnyVal> s = AnyValUtil::MakeAnyVal(&text, ColumnType(TYPE_STRING));
  ASSERT_NE(nullptr, s);
  // Equal pointers show that the characters were not copied; abc has to outlive the value.
  EXPECT_EQ(reinterpret_cast<const uint8_t*>(text.ptr), static_cast<StringVal*>(s.get())->ptr);
  EXPECT_EQ(3, static_cast<StringVal*>(s.get())->len);

  // A null slot still gives an object, with its flag set. That differs from the null pointer
  // returned for CHAR below, which means the type has no value type.
  std::shared_ptr<AnyVal> null_int = AnyValUtil::MakeAnyVal(nullptr, ColumnType(TYPE_INT));
  ASSERT_NE(nullptr, null_int);
  EXPECT_TRUE(null_int->is_null);

  const char chars[4] = {'a', 'b', 'c', 'd'};
  EXPECT_EQ(nullptr, AnyValUtil::MakeAnyVal(chars, ColumnType::CreateCharType(4)));
}

TEST(AnyValUtilTest, ToStringValFormatsLikePrintf) {
  MemTracker tracker;
  MemPool mem_pool(&tracker);
  // The context is handed the pool, so the pool is declared first and the context is destroyed
  // before the pool is emptied.
  std::unique_ptr<FunctionContext> ctx(
      FunctionContextImpl::CreateContext(nullptr, &mem_pool, {}, false));
  struct Case {
    double val;
    const char* text;
  } cases[] = {{2.5, "2.5"}, {0.1, "0.1"}, {1234567.0, "1.23457e+06"}, {1.0 / 0.0, "inf"},
               {-0.0, "-0"}};
  // Six significant digits are kept, so 1234567 rounds to 1.23457e+06, and negative zero keeps its
  // sign.
  for (const Case& c : cases) {
    StringVal s = ToStringVal(ctx.get(), c.val);
    EXPECT_FALSE(s.is_null);
    // The length is passed explicitly because ToStringVal writes no terminating zero.
    EXPECT_EQ(c.text, std::string(reinterpret_cast<char*>(s.ptr), s.len));
  }
  // The order matters: the strings are compared before Close, the error state is read while the
  // context still exists, and the pool's memory goes last.
  ctx->impl()->Close();
  EXPECT_FALSE(ctx->has_error());
  ctx.reset();
  mem_pool.FreeAll();
}

}  // namespace orvex
