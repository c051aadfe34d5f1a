// Copyright (c) the Orvex developers.

#include "runtime/raw-value.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/decimal-value.h"
#include "runtime/descriptors-test-util.h"
#include "runtime/mem-pool.h"
#include "runtime/mem-tracker.h"
#include "runtime/string-value.h"
#include "runtime/timestamp-parse-util.h"
#include "runtime/timestamp-value.h"
#include "runtime/tuple.h"
#include "util/cpu-info.h"

namespace orvex {
namespace {

// Checks the operations of RawValue on values in slot form: comparison and equality, hashing, text
// output, byte output and grouping keys, and writing to slots and tuples. Test cases are built as
// Value objects by the small factory functions below, and each test passes their ptr() and type to
// RawValue. The tests also pin how operations relate: equal values must hash alike, and the
// string, stream and buffer forms of printing must give the same text. Expected results are mostly
// literals, while the random printing test takes the stream form as its reference.
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// A value of any type in slot form, kept in its own aligned bytes (and, for
// strings, its own characters) so that tables of cases can hold them.
struct Value {
  // ptr() reads this to decide whether the slot must be rebuilt, and the tests pass it on to
  // RawValue beside the pointer.
  ColumnType type;
  // Zeroed first, so bytes beyond a narrow value are defined; 16 bytes is the widest slot used
  // here, a 128-bit decimal or a StringValue.
  alignas(16) uint8_t bytes[16] = {};
  std::string chars;
  bool is_null = false;

  // Stores the object representation of v, so T must be the in-memory type that belongs to t;
  // nothing here checks that the two agree.
  template <typename T>
  Value(ColumnType t, T v) : type(t) {
    static_assert(sizeof(T) <= sizeof(bytes), "slot too wide");
    memcpy(static_cast<void*>(bytes), &v, sizeof(T));
  }
  // Leaves the slot bytes zero; ptr() fills them in. Taking a std::string lets a case hold
  // embedded NUL characters.
  Value(const std::string& s) : type(TYPE_STRING), chars(s) {}  // NOLINT
  // The 0 only satisfies the constructor. What makes the value NULL is the flag, which turns ptr()
  // into nullptr while the type stays available.
  static Value Null(ColumnType t) {
    Value v(t, 0);
    v.is_null = true;
    return v;
  }
  // Copies the whole 16 bytes, including any beyond the value's own width. For a string the copied
  // slot may still point at the characters of the source, so ptr() has to be called on the copy
  // itself before the slot is used.
  Value(const Value& o) : type(o.type), chars(o.chars), is_null(o.is_null) {
    memcpy(bytes, o.bytes, sizeof(bytes));
  }

  // The slot; a string slot is made to point at this value's characters.
  const void* ptr() {
    if (is_null) return nullptr;
    if (type.type == TYPE_STRING) {
      // Rebuilt on each call, because copying this Value, for instance when a vector grows, puts
      // the characters at a new address. The result is valid while this Value lives and chars is
      // unchanged. Writing to bytes is also why ptr() is not const and why tests copy values out
      // of const tables.
      StringValue sv(chars);
      memcpy(bytes, &sv, sizeof(sv));
    }
    return bytes;
  }
};

Value Bool(bool v) { return Value(TYPE_BOOLEAN, v); }
Value TinyInt(int8_t v) { return Value(TYPE_TINYINT, v); }
Value SmallInt(int16_t v) { return Value(TYPE_SMALLINT, v); }
Value Int(int32_t v) { return Value(TYPE_INT, v); }
Value BigInt(int64_t v) { return Value(TYPE_BIGINT, v); }
Value Float(float v) { return Value(TYPE_FLOAT, v); }
Value Double(double v) { return Value(TYPE_DOUBLE, v); }
Value Timestamp(int64_t seconds, int64_t nanos = 0) {
  return Value(TYPE_TIMESTAMP, TimestampValue(seconds, nanos));
}
// The value represented is unscaled / 10^scale: Dec(9, 2, -5) is -0.05. The width comes from the
// column type rather than from the argument, so unscaled must fit the 4 or 8 bytes chosen, or the
// cast drops its high bits.
Value Dec(int precision, int scale, int128_t unscaled) {
  ColumnType t = ColumnType::CreateDecimalType(precision, scale);
  switch (t.GetByteSize()) {
    case 4:
      return Value(t, static_cast<int32_t>(unscaled));
    case 8:
      return Value(t, static_cast<int64_t>(unscaled));
    default:
      return Value(t, unscaled);
  }
}
// The array reference accepts only literals of exactly three characters plus the terminator. The
// terminator is not copied, since a CHAR slot holds just its type.len characters.
Value Char(const char (&text)[4]) {
  Value v(ColumnType::CreateCharType(3), 0);
  memcpy(v.bytes, text, 3);
  return v;
}

class RawValueTest : public ::testing::Test {
 protected:
  // Runs once, before the first test of the suite.
  static void SetUpTestSuite() { CpuInfo::Init(); }
};

// Reduces a comparison result to -1, 0 or 1, since Compare may return any magnitude: -255 for
// TINYINT -128 against 127 becomes -1.
int Sign(int x) { return (x > 0) - (x < 0); }

TEST_F(RawValueTest, CompareAndEqByType) {
  struct Case {
    Value a, b;
    int sign;  // of Compare(a, b)
    // Held apart from sign because the two can disagree: NaN against NaN compares as 0, so that
    // sorting has a consistent order, yet Eq is false.
    bool eq;
  };
  // Each row is also run with its operands swapped. The floating-point rows fix NaN below every
  // other value, even -Infinity, and the string rows cover a prefix, an empty string, an embedded
  // NUL and a byte above 0x7f.
  const Case cases[] = {
      {Bool(true), Bool(false), 1, false},
      {Bool(true), Bool(true), 0, true},
      {TinyInt(-128), TinyInt(127), -1, false},
      {SmallInt(-32768), SmallInt(32767), -1, false},
      {SmallInt(7), SmallInt(7), 0, true},
      // Plain subtraction would overflow for the 32- and 64-bit types.
      {Int(std::numeric_limits<int32_t>::min()), Int(1), -1, false},
      {BigInt(std::numeric_limits<int64_t>::max()), BigInt(-1), 1, false},
      {Double(kNaN), Double(kNaN), 0, false},
      {Double(kNaN), Double(-kInf), -1, false},
      {Double(1.0), Double(kNaN), 1, false},
      {Double(-0.0), Double(0.0), 0, true},
      {Double(0.5), Double(0.25), 1, false},
      {Float(std::nanf("")), Float(std::nanf("")), 0, false},
      {Float(-kInf), Float(std::nanf("")), 1, false},
      {Float(-0.0f), Float(0.0f), 0, true},
      {Float(1.5f), Float(2.5f), -1, false},
      {Timestamp(0), Timestamp(0, 1), -1, false},
      {Timestamp(86400), Timestamp(1), 1, false},
      {Timestamp(5, 5), Timestamp(5, 5), 0, true},
      {Value("ab"), Value("abc"), -1, false},
      {Value("b"), Value("abc"), 1, false},
      {Value(""), Value(""), 0, true},
      {Value(std::string("a\0b", 3)), Value(std::string("a\0b", 3)), 0, true},
      {Value("\xff"), Value("a"), 1, false},  // bytes are unsigned
      {Dec(9, 2, -1), Dec(9, 2, 1), -1, false},
      {Dec(18, 0, 123456789012345678), Dec(18, 0, 123456789012345678), 0, true},
      {Dec(38, 5, static_cast<int128_t>(1) << 100), Dec(38, 5, -(static_cast<int128_t>(1) << 100)),
       1, false},
      {Char("abc"), Char("abd"), -1, false},
      {Char("abc"), Char("abc"), 0, true},
  };
  for (const Case& c : cases) {
    // ptr() may write to the Value, so the const case is copied first.
    Value a = c.a, b = c.b;
    // The index is found from the address of c, which works only because the loop binds c by
    // reference.
    SCOPED_TRACE(a.type.DebugString() + " " + std::to_string(&c - cases));
    EXPECT_EQ(c.sign, Sign(RawValue::Compare(a.ptr(), b.ptr(), a.type)));
    // Swapping the operands must flip the sign, and 0 must stay 0.
    EXPECT_EQ(-c.sign, Sign(RawValue::Compare(b.ptr(), a.ptr(), a.type)));
    EXPECT_EQ(c.eq, RawValue::Eq(a.ptr(), b.ptr(), a.type));
  }
  // The narrow types give the difference itself.
  Value lo = TinyInt(-128), hi = TinyInt(127);
  // -128 - 127 = -255, which does not fit a TINYINT but does fit the int that is returned.
  EXPECT_EQ(-255, RawValue::Compare(lo.ptr(), hi.ptr(), lo.type));
  Value t = Bool(true), f = Bool(false);
  EXPECT_EQ(1, RawValue::Compare(t.ptr(), f.ptr(), t.type));
  // For TYPE_NULL the result is 0 whatever the two slots hold; here they hold true and false.
  EXPECT_EQ(0, RawValue::Compare(t.ptr(), f.ptr(), TYPE_NULL));
}

// Covers slot reads through LoadSlot at addresses that are not multiples of the type's alignment,
// where dereferencing a typed pointer would be undefined.
TEST_F(RawValueTest, ValuesReadFromUnalignedSlots) {
  // Received row batches place slots at any byte offset.
  alignas(16) uint8_t buf[64] = {};
  // The unscaled value is -2^90, which needs more than 64 bits, so losing the high half would
  // change the printed text.
  Value d = Dec(38, 0, -(static_cast<int128_t>(1) << 90));
  // Since buf is aligned to 16, offsets 3, 27 and 45 are truly misaligned. The copies take bytes 3
  // to 18, 27 to 42 and 45 to 60, so they do not overlap and they end inside the 64 bytes.
  memcpy(buf + 3, d.ptr(), 16);
  memcpy(buf + 27, d.ptr(), 16);
  EXPECT_TRUE(RawValue::Eq(buf + 3, buf + 27, d.type));
  std::string text;
  RawValue::PrintValue(buf + 3, d.type, -1, &text);
  EXPECT_EQ("-1237940039285380274899124224", text);
  Value s("unaligned");
  // Copies the StringValue and not the characters, so s must stay alive until the slot has been
  // printed.
  memcpy(buf + 45, s.ptr(), 16);
  RawValue::PrintValue(buf + 45, TYPE_STRING, -1, &text);
  EXPECT_EQ("unaligned", text);
}

// Hash tables and hash partitioning rely on this rule: if two equal values hashed differently,
// they would land in different buckets and never meet.
TEST_F(RawValueTest, HashesAgreeWithEq) {
  // Equal values hash alike with both hashes wherever they are stored;
  // -0.0 and 0.0 included, which have different bytes.
  std::vector<std::pair<Value, Value>> equal = {
      {Double(-0.0), Double(0.0)},
      {Float(-0.0f), Float(0.0f)},
      {Value(std::string("abc")), Value(std::string("xabc").substr(1))},
      {TinyInt(-1), TinyInt(-1)},
      {BigInt(1) , BigInt(1)},
      {Dec(38, 2, 12345), Dec(38, 2, 12345)},
      {Char("abc"), Char("abc")},
      {Bool(true), Bool(true)},
  };
  // Timestamps equal in their 12 value bytes whatever the rest of the slot.
  Value ts1 = Timestamp(1234, 5678), ts2 = Timestamp(1234, 5678);
  // Fills the last 4 bytes of the 16-byte slot, past the timestamp's value. A hash over the full
  // slot would now differ between ts1 and ts2.
  memset(ts2.bytes + 12, 0xab, 4);
  equal.emplace_back(ts1, ts2);
  for (auto& p : equal) {
    SCOPED_TRACE(p.first.type.DebugString());
    // Confirms the premise first: a pair that is not equal would say nothing about the hashes.
    ASSERT_TRUE(RawValue::Eq(p.first.ptr(), p.second.ptr(), p.first.type));
    for (uint32_t seed : {0u, 1u, 0xdeadbeefu}) {
      EXPECT_EQ(RawValue::GetHashValue(p.first.ptr(), p.first.type, seed),
                RawValue::GetHashValue(p.second.ptr(), p.second.type, seed));
      EXPECT_EQ(RawValue::GetHashValueFnv(p.first.ptr(), p.first.type, seed),
                RawValue::GetHashValueFnv(p.second.ptr(), p.second.type, seed));
    }
  }
  // Different values differ (for these inputs); the date enters the hash.
  Value a = Timestamp(43200), b = Timestamp(43200 + 86400);
  EXPECT_NE(RawValue::GetHashValue(a.ptr(), a.type, 0), RawValue::GetHashValue(b.ptr(), b.type, 0));
  // 1.0 and -1.0 differ in the sign bit alone, so the hash must take in the highest byte.
  Value x = Double(1.0), y = Double(-1.0);
  EXPECT_NE(RawValue::GetHashValueFnv(x.ptr(), x.type, 0),
            RawValue::GetHashValueFnv(y.ptr(), y.type, 0));
}

// Pins exact results, so a change to the seed mixing or to the treatment of NULL shows up even if
// equal values still agree with each other.
TEST_F(RawValueTest, HashFixedValues) {
  // NULL hashes as the value 0 combined with the seed. With seed 0 the shifted terms vanish and
  // the constant itself remains, whichever hash function or type is used.
  EXPECT_EQ(0x9e3779b9u, RawValue::GetHashValue(nullptr, TYPE_INT, 0));
  EXPECT_EQ(0x9e3779b9u, RawValue::GetHashValueFnv(nullptr, TYPE_STRING, 0));
  Value f = Bool(false), t = Bool(true);
  // false is combined as 0 and so gives the same hash as NULL; true adds 1 to the constant.
  EXPECT_EQ(0x9e3779b9u, RawValue::GetHashValue(f.ptr(), TYPE_BOOLEAN, 0));
  EXPECT_EQ(0x9e3779bau, RawValue::GetHashValue(t.ptr(), TYPE_BOOLEAN, 0));
  EXPECT_EQ(RawValue::HashCombine32(0, 77), RawValue::GetHashValue(nullptr, TYPE_INT, 77));
  // seed ^ (value + golden + (seed << 6) + (seed >> 2)), wrapping.
  EXPECT_EQ(0xffffffffu ^ (5u + 0x9e3779b9u + (0xffffffffu << 6) + (0xffffffffu >> 2)),
            RawValue::HashCombine32(5, 0xffffffffu));
  Value empty("");
  for (uint32_t seed : {0u, 1u, 12345u}) {
    // With no bytes to read the result is 0 for each seed, unlike NULL, which mixes the seed in.
    EXPECT_EQ(0u, RawValue::GetHashValueFnv(empty.ptr(), TYPE_STRING, seed));
  }
  // The FNV form hashes the bytes: a 4-byte INT as FnvHash64to32 does.
  Value i = Int(42);
  int32_t raw = 42;
  EXPECT_EQ(HashUtil::FnvHash64to32(&raw, 4, 9), RawValue::GetHashValueFnv(i.ptr(), TYPE_INT, 9));
}

// Each case is printed through both overloads of PrintValue. A scale of -1 asks for general
// notation; a scale of 0 or more sets the number of decimals for FLOAT and DOUBLE, while the
// decimal case shows its own four places even with scale 1.
TEST_F(RawValueTest, PrintValue) {
  struct Case {
    Value v;
    int scale;
    std::string text;
  };
  const Case cases[] = {
      {Value::Null(TYPE_INT), -1, "NULL"},
      {Bool(true), -1, "true"},
      {Bool(false), 2, "false"},
      {TinyInt(65), -1, "65"},
      {TinyInt(-128), -1, "-128"},
      {SmallInt(-300), -1, "-300"},
      {BigInt(std::numeric_limits<int64_t>::min()), -1, "-9223372036854775808"},
      {Float(0.1f), -1, "0.1000000014901161"},
      {Double(0.1), -1, "0.1"},
      {Double(1e20), -1, "1e+20"},
      {Double(0.1), 3, "0.100"},
      {Double(kInf), -1, "Infinity"},
      {Float(-kInf), 2, "-Infinity"},
      {Double(kNaN), -1, "NaN"},
      {Value(std::string("a\0b", 3)), -1, std::string("a\0b", 3)},
      {Value("it's \"raw\""), -1, "it's \"raw\""},
      {Char("x y"), -1, "x y"},
      {Timestamp(1, 500000000), -1, "1970-01-01 00:00:01.500000000"},
      {Dec(9, 2, -5), -1, "-0.05"},
      {Dec(18, 4, 123456789), 1, "12345.6789"},
      {Dec(38, 0, static_cast<int128_t>(1) << 100), -1, "1267650600228229401496703205376"},
  };
  for (const Case& c : cases) {
    Value v = c.v;
    SCOPED_TRACE(c.text);
    std::string str;
    RawValue::PrintValue(v.ptr(), v.type, c.scale, &str);
    EXPECT_EQ(c.text, str);
    // The stream form writes the same (at the string form's precision) and
    // leaves the stream's settings alone.
    std::stringstream out;
    // A new stream has precision 6, which would print 0.1f as 0.1 instead of 0.1000000014901161.
    out.precision(RawValue::ASCII_PRECISION);
    out << std::unitbuf;  // a flag that changes no output
    // Taken after the extra flag is set, so restoring default flags instead of the caller's would
    // be noticed.
    std::ios_base::fmtflags flags = out.flags();
    RawValue::PrintValue(v.ptr(), v.type, c.scale, &out);
    EXPECT_EQ(c.text, out.str());
    EXPECT_EQ(RawValue::ASCII_PRECISION, out.precision());
    EXPECT_EQ(flags, out.flags());
  }
}

// The direct text form (which the text table writer uses per value) against
// the stream form, over random values of every fixed-width type.
TEST_F(RawValueTest, PrintFixedValueMatchesTheStreamForm) {
  TimestampParser::Init();
  // A fixed seed makes a failure repeatable, as the standard defines the sequence of this
  // generator.
  std::mt19937_64 rng(1234);
  std::vector<Value> values;
  for (int i = 0; i < 4000; ++i) {
    uint64_t bits = rng();
    float f;
    double d;
    uint32_t bits32 = static_cast<uint32_t>(bits);
    // Random bits taken as a float or double reach subnormals, infinities and NaNs as well as
    // ordinary numbers.
    memcpy(&f, &bits32, sizeof(f));
    memcpy(&d, &bits, sizeof(d));
    values.push_back(Float(f));
    values.push_back(Double(d));
    // Numbers of every size of exponent, as tables hold them.
    values.push_back(Double(std::ldexp(static_cast<double>(rng() % 1000000) - 500000.0,
                                       static_cast<int>(rng() % 120) - 60)));
    // Dividing by 7 mostly gives fractions that use up the digits available.
    values.push_back(Float(static_cast<float>(rng() % 100000) / 7.0f));
    values.push_back(TinyInt(static_cast<int8_t>(bits)));
    values.push_back(SmallInt(static_cast<int16_t>(bits)));
    values.push_back(Int(static_cast<int32_t>(bits)));
    values.push_back(BigInt(static_cast<int64_t>(bits)));
    values.push_back(Bool(bits & 1));
    // From year 1400 to 9999, with and without a fraction.
    int64_t seconds = static_cast<int64_t>(rng() % 271000000000ULL) - 17987443200LL;
    // One random bit decides whether there is a fraction, so whole seconds are covered as often as
    // fractional ones.
    values.push_back(Timestamp(seconds, (bits & 2) ? static_cast<int64_t>(rng() % 1000000000) : 0));
    // Precision runs from 1 to 38 and scale from 0 to precision, which includes decimals with no
    // integer digits.
    int precision = 1 + static_cast<int>(rng() % 38);
    int scale = static_cast<int>(rng() % (precision + 1));
    int128_t unscaled = (static_cast<int128_t>(rng()) << 64) | rng();
    int128_t limit = 1;
    for (int k = 0; k < precision; ++k) limit *= 10;
    // The remainder keeps the sign of the dividend, so the result stays within precision digits on
    // both sides of zero: for precision 2 the limit is 100 and -12345 becomes -45. The largest
    // limit, 10^38, still fits a signed 128-bit integer.
    unscaled %= limit;
    values.push_back(Dec(precision, scale, unscaled));
  }
  for (double special : {0.0, -0.0, kInf, -kInf, kNaN, 1e-320, 1.7976931348623157e308}) {
    values.push_back(Double(special));
    values.push_back(Float(static_cast<float>(special)));
  }
  // A time without a date, a date without a time, and text that is neither.
  values.push_back(Value(TYPE_TIMESTAMP, TimestampValue("12:34:56.5", 10)));
  values.push_back(Value(TYPE_TIMESTAMP, TimestampValue("2014-01-02", 10)));
  values.push_back(Value(TYPE_TIMESTAMP, TimestampValue("nonsense", 8)));
  // Long decimal texts: one has 38 places after the point, the other a sign and 38 digits.
  values.push_back(Dec(38, 38, -1));
  values.push_back(Dec(38, 0, -(static_cast<int128_t>(1) << 126)));
  for (Value& v : values) {
    std::stringstream out;
    out.precision(RawValue::ASCII_PRECISION);
    RawValue::PrintValue(v.ptr(), v.type, -1, &out);
    char buffer[RawValue::MAX_FIXED_TEXT_LEN];
    int n = RawValue::PrintFixedValue(v.ptr(), v.type, -1, buffer);
    // Must hold before the next line, where a length of -1 would convert to a huge size.
    ASSERT_GE(n, 0) << v.type.DebugString();
    ASSERT_EQ(out.str(), std::string(buffer, n)) << v.type.DebugString();
  }
  // Fixed decimals of floating-point values are left to the stream.
  Value d = Double(0.5);
  char buffer[RawValue::MAX_FIXED_TEXT_LEN];
  EXPECT_EQ(-1, RawValue::PrintFixedValue(d.ptr(), d.type, 2, buffer));
}

TEST_F(RawValueTest, BytesAndGroupingKeys) {
  // The values are taken by copy because ptr() needs them modifiable.
  auto bytes = [](std::vector<Value> values) {
    std::stringstream out;
    // As a sink joins the values of several partition columns.
    for (size_t i = 0; i < values.size(); ++i) {
      if (i > 0) out << "/";
      RawValue::PrintValueAsBytes(values[i].ptr(), values[i].type, &out);
    }
    return out.str();
  };
  auto key = [](std::vector<Value> values) {
    std::string k;
    for (Value& v : values) RawValue::AppendGroupingKey(v.ptr(), v.type, &k);
    return k;
  };
  // NULL contributes no bytes at all, which is why it cannot be told from an empty string below.
  EXPECT_EQ("", bytes({Value::Null(TYPE_TIMESTAMP)}));
  EXPECT_EQ(12u, bytes({Timestamp(99)}).size());
  // The least significant byte comes first: 42 is 0x2a followed by three zero bytes.
  EXPECT_EQ(std::string("\x2a\0\0\0", 4), bytes({Int(42)}));

  // Lists the raw bytes cannot tell apart; the grouping key can.
  const std::vector<std::pair<std::vector<Value>, std::vector<Value>>> pairs = {
      {{Value("a/b"), Value("c")}, {Value("a"), Value("b/c")}},
      {{Value::Null(TYPE_STRING)}, {Value("")}},
      {{Value::Null(TYPE_STRING), Value("x")}, {Value(""), Value("x")}},
      {{Value::Null(TYPE_INT), Value::Null(TYPE_INT)}, {Value::Null(TYPE_INT), Value::Null(TYPE_INT)}},
  };
  for (size_t i = 0; i < pairs.size(); ++i) {
    SCOPED_TRACE(i);
    // Only the last pair holds two identical lists; the other keys must differ although their
    // joined bytes match, as in the first pair, where both sides give a/b/c.
    bool same = i == 3;
    EXPECT_EQ(bytes(pairs[i].first), bytes(pairs[i].second));
    EXPECT_EQ(same, key(pairs[i].first) == key(pairs[i].second));
  }
  // Fixed-width values keep their width, so a key of an INT then a STRING
  // is the marker, four bytes, the marker, the length and the characters.
  EXPECT_EQ(std::string("\1\x07\0\0\0\1\x02\0\0\0hi", 12), key({Int(7), Value("hi")}));
}

TEST_F(RawValueTest, Write) {
  MemTracker tracker;
  MemPool pool(&tracker);
  Value src("characters");
  StringValue shared, copied;
  // Without a pool only the pointer and length are written, so the result shares the characters of
  // src and is valid only as long as they are.
  RawValue::Write(src.ptr(), &shared, TYPE_STRING, nullptr);
  EXPECT_EQ(src.chars.data(), shared.ptr);
  RawValue::Write(src.ptr(), &copied, TYPE_STRING, &pool);
  EXPECT_NE(src.chars.data(), copied.ptr);
  EXPECT_EQ("characters", copied.DebugString());
  EXPECT_GE(pool.total_allocated_bytes(), 10);

  Value ts = Timestamp(3, 7);
  uint8_t slot[16];
  // A known filler shows which bytes Write leaves alone.
  memset(slot, 0xee, sizeof(slot));
  RawValue::Write(ts.ptr(), slot, TYPE_TIMESTAMP, nullptr);
  EXPECT_EQ(0, memcmp(slot, ts.bytes, 12));
  EXPECT_EQ(0xee, slot[12]);  // only the value's 12 bytes
  RawValue::Write(slot, slot, TYPE_TIMESTAMP, nullptr);  // same address: nothing

  Value d = Dec(38, 3, -42);
  uint8_t unaligned[20];
  // Writes 16 bytes from offset 1 of the 20, so the destination can be misaligned as well as the
  // source.
  RawValue::Write(d.ptr(), unaligned + 1, d.type, nullptr);
  EXPECT_EQ(0, RawValue::Compare(unaligned + 1, d.ptr(), d.type));
  // Comes last because copied points into memory of this pool.
  pool.FreeAll();
}

TEST_F(RawValueTest, WriteIntoTupleSlots) {
  MemTracker tracker;
  MemPool pool(&tracker);
  ObjectPool obj_pool;
  DescriptorTblBuilder builder;
  builder.AddTuple({TYPE_BIGINT, TYPE_STRING});
  const TupleDescriptor& desc = *builder.Build(&obj_pool)->GetTupleDescriptor(0);
  const SlotDescriptor* big = desc.slots()[0];
  const SlotDescriptor* str = desc.slots()[1];
  Tuple* tuple = Tuple::Create(desc.byte_size(), &pool);
  // A recognizable nonzero value, so that clearing the slot on NULL would be detected.
  tuple->SetSlotValue<int64_t>(big->tuple_offset(), 99);
  // NULL sets the bit and leaves the bytes.
  RawValue::Write(nullptr, tuple, big, &pool);
  EXPECT_TRUE(tuple->IsNull(big->null_indicator_offset()));
  EXPECT_EQ(99, tuple->GetSlotValue<int64_t>(big->tuple_offset()));
  Value s("copied");
  RawValue::Write(s.ptr(), tuple, str, &pool);
  // Writing a value sets no null bit, so the indicator of the newly created tuple is still clear.
  EXPECT_FALSE(tuple->IsNull(str->null_indicator_offset()));
  StringValue written = tuple->GetSlotValue<StringValue>(str->tuple_offset());
  EXPECT_EQ("copied", written.DebugString());
  EXPECT_NE(s.chars.data(), written.ptr);
  pool.FreeAll();
}

}  // namespace
}  // namespace orvex
