// Copyright (c) the Orvex developers.
//
// The generated casts, bound by symbol and evaluated over slots as plans
// evaluate them.

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "exprs/cast-test-util.h"
#include "exprs/expr.h"
#include "util/scoped-temp-dir.h"

namespace orvex {

using builtin_test::RowFixture;
using expr_test::N;

namespace {

// The type words of the cast names, in slot order of the fixture.
const char* const kWords[] = {"bool",  "char",   "short",       "int",           "long",
                              "float", "double", "StringValue", "TimestampValue"};
const PrimitiveType kTypes[] = {TYPE_BOOLEAN, TYPE_TINYINT, TYPE_SMALLINT,
                                TYPE_INT,     TYPE_BIGINT,  TYPE_FLOAT,
                                TYPE_DOUBLE,  TYPE_STRING,  TYPE_TIMESTAMP};
const int kNumFixed = 7;
const int kString = 7;
const int kTimestamp = 8;

int SlotOf(const std::string& word) {
  for (int i = 0; i < 9; ++i) {
    if (word == kWords[i]) return i;
  }
  ADD_FAILURE() << "no type word " << word;
  return 0;
}

// Every cast there is: fixed-width to fixed-width, STRING to the numbers,
// everything but STRING to STRING, TIMESTAMP to and from everything but
// itself.
std::vector<std::pair<int, int>> AllCasts() {
  std::vector<std::pair<int, int>> casts;
  for (int from = 0; from < kNumFixed; ++from) {
    for (int to = 0; to < kNumFixed; ++to) casts.emplace_back(from, to);
  }
  for (int to = 1; to < kNumFixed; ++to) casts.emplace_back(kString, to);
  for (int from = 0; from < kNumFixed; ++from) casts.emplace_back(from, kString);
  for (int to = 0; to < kNumFixed; ++to) casts.emplace_back(kTimestamp, to);
  casts.emplace_back(kTimestamp, kString);
  casts.emplace_back(kString, kTimestamp);
  for (int from = 0; from < kNumFixed; ++from) casts.emplace_back(from, kTimestamp);
  return casts;
}

std::string CastName(int from, int to) {
  return std::string("Cast_") + kWords[from] + "_" + kWords[to];
}

// The Itanium mangling of orvex::ComputeFunctions::<name>(Expr*, TupleRow*).
std::string Symbol(const std::string& name) {
  return "_ZN5orvex16ComputeFunctions" + std::to_string(name.size()) + name +
         "EPNS_4ExprEPNS_8TupleRowE";
}

// CAST(child AS 'to') bound to the cast from 'from', as the planner sends
// it: the function's argument types are the source and the target.
N CastNode(int from, int to, N child) {
  N n = expr_test::Call(TExprNodeType::CAST_EXPR, kTypes[to], "casttostring",
                        Symbol(CastName(from, to)), {std::move(child)});
  n.node.fn.arg_types = {ColumnType(kTypes[from]).ToThrift(), ColumnType(kTypes[to]).ToThrift()};
  return n;
}

std::string Hex(uint64_t bits, int digits) {
  char buffer[20];
  snprintf(buffer, sizeof(buffer), "%0*llx", digits, static_cast<unsigned long long>(bits));
  return buffer;
}

class CastTest : public ::testing::Test {
 protected:
  CastTest() : fixture_(Types()) {}

  static std::vector<ColumnType> Types() {
    std::vector<ColumnType> types;
    for (PrimitiveType t : kTypes) types.emplace_back(t);
    return types;
  }

  // CAST(slot 'from' AS 'to'), as the planner sends it.
  Expr* Cast(int from, int to) { return fixture_.MustBuild(CastNode(from, to, fixture_.Slot(from))); }

  // Sets the source slot from text: integers and BOOLEAN in decimal,
  // floating point as strtod reads it, STRING as it is, TIMESTAMP parsed.
  void SetSource(int slot, const std::string& text) {
    switch (kTypes[slot]) {
      case TYPE_BOOLEAN: fixture_.Set<bool>(slot, std::stoll(text) != 0); break;
      case TYPE_TINYINT: fixture_.Set<int8_t>(slot, static_cast<int8_t>(std::stoll(text))); break;
      case TYPE_SMALLINT:
        fixture_.Set<int16_t>(slot, static_cast<int16_t>(std::stoll(text)));
        break;
      case TYPE_INT: fixture_.Set<int32_t>(slot, static_cast<int32_t>(std::stoll(text))); break;
      case TYPE_BIGINT: fixture_.Set<int64_t>(slot, std::stoll(text)); break;
      case TYPE_FLOAT: fixture_.Set<float>(slot, strtof(text.c_str(), nullptr)); break;
      case TYPE_DOUBLE: fixture_.Set<double>(slot, strtod(text.c_str(), nullptr)); break;
      case TYPE_STRING:
        source_text_ = text;
        fixture_.SetString(slot, source_text_);
        break;
      case TYPE_TIMESTAMP:
        fixture_.Set(slot, TimestampValue(text.data(), static_cast<int>(text.size())));
        break;
      default: FAIL();
    }
  }

  // A result as text: "NULL", integers and BOOLEAN in decimal, FLOAT with 9
  // and DOUBLE with 17 significant digits ("nan" for every NaN), STRING as
  // it is, TIMESTAMP in its text form.
  static std::string Render(PrimitiveType type, const void* v) {
    if (v == nullptr) return "NULL";
    char buffer[40];
    switch (type) {
      case TYPE_BOOLEAN: return std::to_string(*reinterpret_cast<const uint8_t*>(v));
      case TYPE_TINYINT: return std::to_string(*reinterpret_cast<const int8_t*>(v));
      case TYPE_SMALLINT: return std::to_string(*reinterpret_cast<const int16_t*>(v));
      case TYPE_INT: return std::to_string(*reinterpret_cast<const int32_t*>(v));
      case TYPE_BIGINT: return std::to_string(*reinterpret_cast<const int64_t*>(v));
      case TYPE_FLOAT: {
        float f = *reinterpret_cast<const float*>(v);
        if (std::isnan(f)) return "nan";
        snprintf(buffer, sizeof(buffer), "%.9g", f);
        return buffer;
      }
      case TYPE_DOUBLE: {
        double d = *reinterpret_cast<const double*>(v);
        if (std::isnan(d)) return "nan";
        snprintf(buffer, sizeof(buffer), "%.17g", d);
        return buffer;
      }
      case TYPE_STRING: return reinterpret_cast<const StringValue*>(v)->DebugString();
      case TYPE_TIMESTAMP: return reinterpret_cast<const TimestampValue*>(v)->DebugString();
      default: return "?";
    }
  }

  // The form the model reads: floating point as its bits.
  static std::string Encode(PrimitiveType type, const void* v) {
    if (v != nullptr && type == TYPE_FLOAT && !std::isnan(*reinterpret_cast<const float*>(v))) {
      uint32_t bits;
      memcpy(&bits, v, sizeof(bits));
      return Hex(bits, 8);
    }
    if (v != nullptr && type == TYPE_DOUBLE &&
        !std::isnan(*reinterpret_cast<const double*>(v))) {
      uint64_t bits;
      memcpy(&bits, v, sizeof(bits));
      return Hex(bits, 16);
    }
    return Render(type, v);
  }

  RowFixture fixture_;
  std::string source_text_;
};

TEST_F(CastTest, EveryCastBindsBySymbolAndIsStrict) {
  std::vector<std::pair<int, int>> casts = AllCasts();
  ASSERT_EQ(78u, casts.size());
  for (const auto& c : casts) {
    SCOPED_TRACE(CastName(c.first, c.second));
    Expr* cast = Cast(c.first, c.second);
    ASSERT_NE(nullptr, cast);
    fixture_.SetNull(c.first);
    EXPECT_EQ(nullptr, cast->GetValue(fixture_.row()));
  }
}

// The cases the rules name, one cast each: input and result as text.
struct CastCase {
  const char* from;
  const char* to;
  const char* input;
  const char* expected;
};

const CastCase kCastCases[] = {
    // Integers narrow to their low bits and widen by sign extension.
    {"int", "char", "300", "44"},
    {"int", "short", "70000", "4464"},
    {"long", "int", "4294967297", "1"},
    {"char", "long", "-5", "-5"},
    {"bool", "int", "1", "1"},
    {"int", "bool", "-7", "1"},
    {"int", "float", "16777217", "16777216"},
    {"long", "double", "9007199254740993", "9007199254740992"},
    // Floating point to integers: truncation; NaN and out of range give the
    // smallest 32-bit value, narrowed, or the smallest 64-bit one.
    {"double", "int", "3e9", "-2147483648"},
    {"double", "int", "-2147483648.9", "-2147483648"},
    {"double", "int", "2147483647.9", "2147483647"},
    {"double", "int", "2147483648", "-2147483648"},
    {"double", "char", "nan", "0"},
    {"double", "short", "3e9", "0"},
    {"float", "int", "inf", "-2147483648"},
    {"double", "char", "300.7", "44"},
    {"double", "char", "-1.9", "-1"},
    {"double", "long", "9223372036854775808", "-9223372036854775808"},
    {"double", "long", "-9223372036854775808", "-9223372036854775808"},
    {"double", "long", "9223372036854774784", "9223372036854774784"},
    {"double", "long", "nan", "-9223372036854775808"},
    {"float", "long", "-inf", "-9223372036854775808"},
    {"float", "bool", "nan", "1"},
    {"double", "bool", "-0", "0"},
    {"double", "float", "1e300", "inf"},
    {"double", "float", "-1e300", "-inf"},
    {"double", "float", "3.4028235677973366e38", "inf"},
    {"double", "float", "3.4028235677973362e38", "3.40282347e+38"},
    {"float", "double", "0.1", "0.10000000149011612"},
    // To STRING.
    {"bool", "StringValue", "1", "1"},
    {"char", "StringValue", "-5", "-5"},
    {"long", "StringValue", "-9223372036854775808", "-9223372036854775808"},
    {"float", "StringValue", "0.1", "0.100000001"},
    {"float", "StringValue", "1.5", "1.5"},
    {"float", "StringValue", "1e10", "1e+10"},
    {"float", "StringValue", "inf", "inf"},
    {"float", "StringValue", "-inf", "-inf"},
    {"float", "StringValue", "-0", "-0"},
    {"float", "StringValue", "-nan", "nan"},
    {"double", "StringValue", "-nan", "nan"},
    {"double", "StringValue", "0.1", "0.10000000000000001"},
    {"double", "StringValue", "1e16", "10000000000000000"},
    {"double", "StringValue", "1e17", "1e+17"},
    {"double", "StringValue", "123.456", "123.456"},
    // From STRING: surrounding blanks are fine; anything else that does not
    // parse, and overflow, is NULL.
    {"StringValue", "int", " 12 ", "12"},
    {"StringValue", "int", "\t-7\n", "-7"},
    {"StringValue", "int", "abc", "NULL"},
    {"StringValue", "int", "12abc", "NULL"},
    {"StringValue", "int", "1 2", "NULL"},
    {"StringValue", "int", "", "NULL"},
    {"StringValue", "int", "2147483648", "NULL"},
    {"StringValue", "int", "-2147483648", "-2147483648"},
    {"StringValue", "char", "128", "NULL"},
    {"StringValue", "char", "-128", "-128"},
    {"StringValue", "short", "32768", "NULL"},
    {"StringValue", "long", "9223372036854775808", "NULL"},
    {"StringValue", "long", " -9223372036854775808 ", "-9223372036854775808"},
    {"StringValue", "double", " 1.5e3 ", "1500"},
    {"StringValue", "double", "1e400", "NULL"},
    {"StringValue", "double", "-Inf", "-inf"},
    {"StringValue", "double", "NaN", "nan"},
    {"StringValue", "float", "0.1", "0.100000001"},
    {"StringValue", "double", "x", "NULL"},
    // TIMESTAMP to numbers: seconds since the epoch as a 32-bit count.
    {"TimestampValue", "long", "2038-01-19 03:14:07", "2147483647"},
    {"TimestampValue", "long", "2038-01-19 03:14:08", "-2147483648"},
    {"TimestampValue", "int", "2038-01-19 03:14:08", "-2147483648"},
    {"TimestampValue", "double", "2038-01-19 03:14:08", "-2147483648"},
    {"TimestampValue", "long", "1969-12-31 23:59:59", "-1"},
    {"TimestampValue", "char", "1970-01-01 00:05:00", "44"},
    {"TimestampValue", "double", "1970-01-01 00:00:01.25", "1.25"},
    {"TimestampValue", "double", "1969-12-31 23:59:58.5", "-1.5"},
    {"TimestampValue", "float", "1970-01-01 00:00:01.5", "1.5"},
    {"TimestampValue", "long", "1970-01-01 00:00:01.9", "1"},
    {"TimestampValue", "bool", "1970-01-01 00:00:00", "0"},
    {"TimestampValue", "bool", "1970-01-01 00:00:01", "1"},
    {"TimestampValue", "bool", "2106-02-07 06:28:16", "1"},
    {"TimestampValue", "long", "not a timestamp", "0"},
    {"TimestampValue", "long", "13:07:09", "0"},
    // TIMESTAMP and STRING.
    {"TimestampValue", "StringValue", "2014-03-05 13:07:09.123456789",
     "2014-03-05 13:07:09.123456789"},
    {"TimestampValue", "StringValue", "2014-03-05 13:07:09", "2014-03-05 13:07:09"},
    {"StringValue", "TimestampValue", "2014-03-05", "2014-03-05 00:00:00"},
    {"StringValue", "TimestampValue", "13:07:09", "13:07:09"},
    {"StringValue", "TimestampValue", "not a timestamp", ""},
    {"StringValue", "TimestampValue", "", ""},
    // Numbers to TIMESTAMP: seconds since the epoch.
    {"int", "TimestampValue", "0", "1970-01-01 00:00:00"},
    {"bool", "TimestampValue", "1", "1970-01-01 00:00:01"},
    {"long", "TimestampValue", "-1", "1969-12-31 23:59:59"},
    {"double", "TimestampValue", "1.5", "1970-01-01 00:00:01.500000000"},
    {"double", "TimestampValue", "-1.5", "1969-12-31 23:59:58.500000000"},
    {"float", "TimestampValue", "0.25", "1970-01-01 00:00:00.250000000"},
    {"double", "TimestampValue", "nan", ""},
    {"long", "TimestampValue", "9223372036854775807", ""},
};

TEST_F(CastTest, ConversionRules) {
  for (const CastCase& c : kCastCases) {
    int from = SlotOf(c.from);
    int to = SlotOf(c.to);
    SCOPED_TRACE(CastName(from, to) + "(\"" + c.input + "\")");
    Expr* cast = Cast(from, to);
    ASSERT_NE(nullptr, cast);
    SetSource(from, c.input);
    EXPECT_EQ(c.expected, Render(kTypes[to], cast->GetValue(fixture_.row())));
  }
}

// The edge values as text, through every cast from STRING to a number:
// results for TINYINT, SMALLINT, INT, BIGINT, FLOAT and DOUBLE (none given:
// not checked; the parser reads 20 integer digits without an exponent only
// to about 16 significant digits).
TEST_F(CastTest, StringToNumberEdgeValues) {
  struct {
    const char* input;
    const char* expected[6];
  } cases[] = {
      {"nan", {"NULL", "NULL", "NULL", "NULL", "nan", "nan"}},
      {"inf", {"NULL", "NULL", "NULL", "NULL", "inf", "inf"}},
      {" -inf", {"NULL", "NULL", "NULL", "NULL", "-inf", "-inf"}},
      {"-0", {"0", "0", "0", "0", "-0", "-0"}},
      {"16777217", {"NULL", "NULL", "16777217", "16777217", "16777216", "16777217"}},
      {"3e9", {"NULL", "NULL", "NULL", "NULL", "3e+09", "3000000000"}},
      {"-2147483648",
       {"NULL", "NULL", "-2147483648", "-2147483648", "-2.14748365e+09", "-2147483648"}},
      {"-2147483649", {"NULL", "NULL", "NULL", "-2147483649", "-2.14748365e+09", "-2147483649"}},
      {"9.223372036854775808e18",
       {"NULL", "NULL", "NULL", "NULL", "9.22337204e+18", "9.2233720368547758e+18"}},
      {"9223372036854775808", {"NULL", "NULL", "NULL", "NULL", "9.22337204e+18"}},
  };
  for (const auto& c : cases) {
    for (int to = 1; to < kNumFixed; ++to) {
      if (c.expected[to - 1] == nullptr) continue;
      SCOPED_TRACE(CastName(kString, to) + "(\"" + c.input + "\")");
      Expr* cast = Cast(kString, to);
      ASSERT_NE(nullptr, cast);
      SetSource(kString, c.input);
      EXPECT_EQ(c.expected[to - 1], Render(kTypes[to], cast->GetValue(fixture_.row())));
    }
  }
}

TEST_F(CastTest, NanOfZeroDividedByZeroPrintsWithoutSign) {
  volatile double zero = 0;
  double nan = zero / zero;
  fixture_.Set<double>(6, nan);
  fixture_.Set<float>(5, static_cast<float>(nan));
  EXPECT_EQ("nan", Render(TYPE_STRING, Cast(6, kString)->GetValue(fixture_.row())));
  EXPECT_EQ("nan", Render(TYPE_STRING, Cast(5, kString)->GetValue(fixture_.row())));
}

// A text that is not a timestamp is a timestamp with neither part: not
// NULL, and printed as the empty string.
TEST_F(CastTest, UnparsableTextIsAnEmptyTimestampNotNull) {
  Expr* to_timestamp = fixture_.MustBuild(
      CastNode(kTimestamp, kString, CastNode(kString, kTimestamp, fixture_.Slot(kString))));
  ASSERT_NE(nullptr, to_timestamp);
  source_text_ = "2014-02-30 10:00:00";
  fixture_.SetString(kString, source_text_);
  void* inner = to_timestamp->GetChild(0)->GetValue(fixture_.row());
  ASSERT_NE(nullptr, inner);
  EXPECT_TRUE(reinterpret_cast<TimestampValue*>(inner)->NotADateTime());
  void* text = to_timestamp->GetValue(fixture_.row());
  ASSERT_NE(nullptr, text);
  EXPECT_EQ(0, reinterpret_cast<StringValue*>(text)->len);
}

// Every cast from a fixed-width type (to the fixed-width types, STRING and
// TIMESTAMP), on edge values and random bit patterns, against an independent model in Python
// (exprs/cast-model.py); FLOAT and DOUBLE to STRING also on 10^5 random
// values each against Python's '%.9g' and '%.17g'.
TEST_F(CastTest, FixedWidthCastsAgreeWithModel) {
  const std::vector<std::vector<std::string>> edges = {
      {"0", "1"},
      {"0", "1", "-1", "-128", "127", "-5", "44"},
      {"0", "1", "-1", "-32768", "32767", "300", "-5"},
      {"0", "1", "-1", "16777217", "-2147483648", "2147483647", "300", "70000", "-5"},
      {"0", "1", "-1", "16777217", "3000000000", "-2147483648", "-2147483649",
       "2147483647", "9223372036854775807", "-9223372036854775808", "9007199254740993",
       "70000", "-5"},
      {"nan", "-nan", "inf", "-inf", "-0", "0", "16777217", "3e9", "-2147483648",
       "9223372036854775808", "-9223372036854775808", "3.4028235e38", "300.7", "-1.9",
       "0.1", "1e10", "1.5", "1e-45"},
      {"nan", "-nan", "inf", "-inf", "-0", "0", "16777217", "3e9", "-3e9", "-2147483648",
       "-2147483649", "2147483647.9", "2147483648", "9223372036854775808",
       "-9223372036854775808", "9223372036854774784", "1e300", "-1e300", "300.7", "-1.9",
       "0.1", "1e16", "1e17", "123.456", "3.4028234663852886e38",
       "3.4028235677973366e38", "1e-320", "70000.5"},
  };
  std::mt19937_64 random(20261218);
  std::ostringstream lines;
  int64_t count = 0;
  for (int from = 0; from < kNumFixed; ++from) {
    std::vector<Expr*> casts;
    for (int to = 0; to <= kTimestamp; ++to) casts.push_back(Cast(from, to));
    std::vector<std::string> inputs = edges[from];
    int num_random = from == 5 || from == 6 ? 100000 : 2000;
    for (int i = 0; i < num_random; ++i) {
      uint64_t bits = random();
      char text[40];
      switch (kTypes[from]) {
        case TYPE_BOOLEAN: snprintf(text, sizeof(text), "%d", static_cast<int>(bits & 1)); break;
        case TYPE_FLOAT: {
          float f;
          uint32_t b = static_cast<uint32_t>(bits);
          memcpy(&f, &b, sizeof(f));
          snprintf(text, sizeof(text), "%a", f);
          break;
        }
        case TYPE_DOUBLE: {
          double d;
          memcpy(&d, &bits, sizeof(d));
          snprintf(text, sizeof(text), "%a", d);
          break;
        }
        default: {
          int width = 8 << (from - 1);
          int64_t v = static_cast<int64_t>(bits);
          if (width < 64) v = static_cast<int64_t>(bits % (1ULL << width)) - (1LL << (width - 1));
          snprintf(text, sizeof(text), "%lld", static_cast<long long>(v));
        }
      }
      inputs.push_back(text);
    }
    // The slot as stored, for the model to read the same value.
    Expr* slot = fixture_.MustBuild(fixture_.Slot(from));
    TupleRow* row = fixture_.row();
    for (size_t i = 0; i < inputs.size(); ++i) {
      SetSource(from, inputs[i]);
      void* stored = slot->GetValue(row);
      // Beyond the edge values and 2000 random ones, only the casts to
      // STRING (of FLOAT and DOUBLE) are checked.
      bool all_targets = i < edges[from].size() + 2000;
      for (int to = 0; to <= kTimestamp; ++to) {
        if (casts[to] == nullptr || (!all_targets && to != kString)) continue;
        lines << kWords[from] << '\t' << kWords[to] << '\t' << Encode(kTypes[from], stored)
              << '\t' << Encode(kTypes[to], casts[to]->GetValue(row)) << '\n';
        ++count;
      }
    }
  }
  ScopedTempDir dir;
  dir.WriteFile("input.txt", lines.str());
  std::string command = "/usr/bin/python3 " ORVEX_CAST_MODEL " < " + dir.path() +
                        "/input.txt > " + dir.path() + "/output.txt";
  ASSERT_EQ(0, system(command.c_str())) << command;
  std::ifstream output(dir.path() + "/output.txt");
  std::string report((std::istreambuf_iterator<char>(output)), std::istreambuf_iterator<char>());
  EXPECT_NE(std::string::npos, report.find("agree " + std::to_string(count) + " differ 0\n"))
      << report;
}

}  // namespace
}  // namespace orvex
