// Copyright (c) the Orvex developers.

#include "exec/text-converter.h"

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/descriptors-test-util.h"
#include "runtime/mem-pool.h"
#include "runtime/mem-tracker.h"
#include "runtime/raw-value.h"
#include "runtime/string-parser.h"
#include "runtime/timestamp-parse-util.h"
#include "runtime/tuple.h"
#include "util/object-pool.h"

namespace orvex {
namespace {

// Tests the interpreted WriteSlot and UnescapeString against a single tuple layout with one slot
// per type listed here. The fixture builds that layout, Slot finds a slot by type, NewTuple
// supplies a tuple to write, and Value turns the written slot back into text for comparison. Fixed
// tables cover the NULL, overflow and escape rules, one test covers the lifetime of copied
// strings, and a random test holds the numeric slots to what StringParser itself returns.
const std::vector<ColumnType>& SlotTypes() {
  // The three decimals need different integer widths: 5 digits fit in 32 bits, 18 digits in 64,
  // and 38 digits take 128. Together they reach each decimal branch of WriteSlot.
  static const std::vector<ColumnType> types = {
      ColumnType(TYPE_BOOLEAN),  ColumnType(TYPE_TINYINT),
      ColumnType(TYPE_SMALLINT), ColumnType(TYPE_INT),
      ColumnType(TYPE_BIGINT),   ColumnType(TYPE_FLOAT),
      ColumnType(TYPE_DOUBLE),   ColumnType(TYPE_TIMESTAMP),
      ColumnType(TYPE_STRING),   ColumnType::CreateDecimalType(5, 0),
      ColumnType::CreateDecimalType(18, 2), ColumnType::CreateDecimalType(38, 10)};
  return types;
}

// Member order matters: pool_ is built on tracker_, so tracker_ is declared first and destroyed
// last. tbl_ and desc_ are plain pointers that the fixture does not delete.
class TextConverterTest : public testing::Test {
 protected:
  // The timestamp parser is set up once for the suite, before a test writes a timestamp slot.
  static void SetUpTestSuite() { TimestampParser::Init(); }

  TextConverterTest() : pool_(&tracker_) {
    builder_.AddTuple(SlotTypes());
    tbl_ = builder_.Build(&obj_pool_);
    desc_ = tbl_->GetTupleDescriptor(0);
  }
  ~TextConverterTest() override { pool_.FreeAll(); }

  const SlotDescriptor* Slot(const ColumnType& type) const {
    for (const SlotDescriptor* slot : desc_->slots()) {
      // The whole type is compared, not just its kind, so DECIMAL(5,0) and DECIMAL(18,2) find
      // different slots.
      if (slot->type() == type) return slot;
    }
    ADD_FAILURE() << "no slot of type " << type;
    return nullptr;
  }

  // Each case takes its own tuple because WriteSlot sets the null indicator but never clears it; a
  // reused tuple would carry a NULL over from an earlier case. The memory stays in pool_ until the
  // test ends.
  Tuple* NewTuple() { return Tuple::Create(desc_->byte_size(), &pool_); }

  // A NULL slot and a string slot holding the four letters NULL print alike, so a row that needs
  // to tell them apart must also look at WriteSlot's result.
  static std::string Value(const Tuple* tuple, const SlotDescriptor* slot) {
    if (tuple->IsNull(slot->null_indicator_offset())) return "NULL";
    std::string out;
    RawValue::PrintValue(tuple->GetSlot(slot->tuple_offset()), slot->type(), -1, &out);
    return out;
  }

  MemTracker tracker_;
  MemPool pool_;
  ObjectPool obj_pool_;
  DescriptorTblBuilder builder_;
  DescriptorTbl* tbl_;
  TupleDescriptor* desc_;
};

// The two expectations separate the ways to get NULL: true with "NULL" is an empty field or the
// marker, false with "NULL" is text that does not convert. Overflow depends on the type.
// 99999999999 in an INT is held at 2147483647 and succeeds, while the same text in DECIMAL(5,0)
// fails.
TEST_F(TextConverterTest, FieldsIntoSlots) {
  struct Row {
    ColumnType type;
    std::string text;
    bool check_null;
    bool expected_ok;
    const char* expected;
  };
  const ColumnType kInt(TYPE_INT);
  const ColumnType kString(TYPE_STRING);
  const std::vector<Row> rows = {
      {kInt, "", true, true, "NULL"},
      {kString, "", true, true, ""},
      {kInt, "42", true, true, "42"},
      {kInt, " 42 ", true, true, "42"},
      {kInt, "abc", true, false, "NULL"},
      {kInt, "99999999999", true, true, "2147483647"},
      {kInt, "-99999999999", true, true, "-2147483648"},
      {ColumnType(TYPE_TINYINT), "300", true, true, "127"},
      {ColumnType(TYPE_SMALLINT), "-7", true, true, "-7"},
      {ColumnType(TYPE_BIGINT), "9223372036854775807", true, true, "9223372036854775807"},
      {ColumnType(TYPE_BOOLEAN), "TrUe", true, true, "true"},
      {ColumnType(TYPE_BOOLEAN), "yes", true, false, "NULL"},
      {ColumnType(TYPE_DOUBLE), "1.5e3", true, true, "1500"},
      {ColumnType(TYPE_DOUBLE), "1e400", true, true, "Infinity"},
      {ColumnType(TYPE_FLOAT), "x1", true, false, "NULL"},
      {ColumnType(TYPE_TIMESTAMP), "2026-12-19 06:30:00", true, true, "2026-12-19 06:30:00"},
      {ColumnType(TYPE_TIMESTAMP), "not a time", true, false, "NULL"},
      {ColumnType(TYPE_TIMESTAMP), "2026-02-30", true, false, "NULL"},
      {ColumnType::CreateDecimalType(5, 0), "12345", true, true, "12345"},
      {ColumnType::CreateDecimalType(5, 0), "99999999999", true, false, "NULL"},
      {ColumnType::CreateDecimalType(18, 2), "-1.25", true, true, "-1.25"},
      {ColumnType::CreateDecimalType(18, 2), "1.255", true, false, "NULL"},
      {ColumnType::CreateDecimalType(38, 10), "123456789012345678.0123456789", true, true,
       "123456789012345678.0123456789"},
      {ColumnType::CreateDecimalType(38, 10), "1x", true, false, "NULL"},
      // The NULL marker, for every type, STRING included.
      {kInt, "\\N", true, true, "NULL"},
      {kString, "\\N", true, true, "NULL"},
      {ColumnType(TYPE_TIMESTAMP), "\\N", true, true, "NULL"},
      {ColumnType::CreateDecimalType(18, 2), "\\N", true, true, "NULL"},
      {ColumnType(TYPE_BOOLEAN), "\\N", true, true, "NULL"},
      // Without the check it is text.
      {kString, "\\N", false, true, "\\N"},
      {kInt, "\\N", false, false, "NULL"},
      // A prefix of the marker is not the marker.
      {kString, "\\", true, true, "\\"},
  };
  for (const Row& row : rows) {
    // The converter's settings are const, so a row with a different check_null needs its own
    // converter.
    TextConverter converter('\0', "\\N", row.check_null);
    const SlotDescriptor* slot = Slot(row.type);
    ASSERT_NE(nullptr, slot);
    Tuple* tuple = NewTuple();
    // The field lies in a block of exactly its size.
    std::unique_ptr<char[]> bytes(new char[row.text.size()]);
    // For an empty text the array has no bytes but its pointer is not null, so these rows exercise
    // the length test of WriteSlot and not its test for missing data.
    memcpy(bytes.get(), row.text.data(), row.text.size());
    // Nothing is copied here, so a string slot points into bytes. It has to be read by Value
    // before the loop body ends and frees them.
    bool ok = converter.WriteSlot(slot, tuple, bytes.get(), static_cast<int>(row.text.size()),
                                  false, false, &pool_);
    EXPECT_EQ(row.expected_ok, ok) << row.type << " '" << row.text << "'";
    EXPECT_EQ(row.expected, Value(tuple, slot)) << row.type << " '" << row.text << "'";
  }
}

TEST_F(TextConverterTest, MissingFieldIsNullForEveryType) {
  TextConverter converter('\\', "\\N", true);
  for (const SlotDescriptor* slot : desc_->slots()) {
    Tuple* tuple = NewTuple();
    // The missing field is settled before the slot's type matters. That makes even the STRING slot
    // NULL, where an empty field with a valid pointer would give "", and the copy and unescape
    // flags have no effect.
    EXPECT_TRUE(converter.WriteSlot(slot, tuple, nullptr, 0, true, true, &pool_));
    EXPECT_EQ("NULL", Value(tuple, slot)) << slot->type();
  }
}

TEST_F(TextConverterTest, Unescape) {
  struct Row {
    std::string in;
    std::string out;
  };
  const std::vector<Row> rows = {
      {"a\\\\b", "a\\b"},   {"a\\,b", "a,b"},  {"ab\\", "ab"},        {"\\", ""},
      {"\\\\\\\\", "\\\\"}, {"a\\nb", "anb"},  {"plain", "plain"},    {"", ""},
      {"\\\\\\", "\\"},     {"\\a\\b", "ab"},
  };
  TextConverter converter('\\', "\\N", true);
  for (const Row& row : rows) {
    // The spare byte keeps the vector from being empty, as data() of an empty vector may be null.
    std::vector<char> out(row.in.size() + 1, '#');
    int len = static_cast<int>(row.in.size());
    // len goes in as the source length and comes back as the unescaped one: for a\,b it is 4
    // before and 3 after.
    converter.UnescapeString(row.in.data(), out.data(), &len);
    EXPECT_EQ(row.out, std::string(out.data(), len)) << row.in;
    // Through a STRING slot, as the scanners ask for it.
    const SlotDescriptor* slot = Slot(ColumnType(TYPE_STRING));
    Tuple* tuple = NewTuple();
    // None of the inputs equals the marker \N, so each one gets as far as unescaping. Unescaping
    // takes memory from pool_ even though copy_string is false.
    EXPECT_TRUE(converter.WriteSlot(slot, tuple, row.in.data(), static_cast<int>(row.in.size()),
                                    false, true, &pool_));
    EXPECT_EQ(row.out, Value(tuple, slot)) << row.in;
  }
  // Without an escape character nothing is dropped, NUL bytes included.
  TextConverter plain('\0', "", false);
  // The explicit length keeps the NUL and the b; building the string from the literal alone would
  // stop after the a.
  std::string nul("a\0b", 3);
  std::vector<char> out(3);
  int len = 3;
  plain.UnescapeString(nul.data(), out.data(), &len);
  EXPECT_EQ(nul, std::string(out.data(), len));
}

TEST_F(TextConverterTest, CopiedStringOutlivesItsSource) {
  TextConverter converter('\\', "\\N", true);
  const SlotDescriptor* slot = Slot(ColumnType(TYPE_STRING));
  // Both ways of copying are covered: false takes the plain memcpy and keeps all 5 bytes, true
  // drops the backslash and leaves 4.
  for (bool need_escape : {false, true}) {
    Tuple* tuple = NewTuple();
    std::unique_ptr<char[]> source(new char[5]);
    memcpy(source.get(), "ab\\,c", 5);
    ASSERT_TRUE(converter.WriteSlot(slot, tuple, source.get(), 5, true, need_escape, &pool_));
    const StringValue value = tuple->GetSlotValue<StringValue>(slot->tuple_offset());
    // This holds before the source is freed, so a slot still pointing into it is caught even in a
    // build without AddressSanitizer.
    EXPECT_TRUE(value.ptr < source.get() || value.ptr >= source.get() + 5);
    source.reset();  // an I/O buffer going back; AddressSanitizer guards the read below
    EXPECT_EQ(need_escape ? "ab,c" : "ab\\,c", Value(tuple, slot));
  }
  // Without copy_string the slot points into the field.
  Tuple* tuple = NewTuple();
  char field[] = "xyz";
  // A null pool is allowed because WriteSlot asks for one only when it copies or unescapes a
  // string that is not empty.
  ASSERT_TRUE(converter.WriteSlot(slot, tuple, field, 3, false, false, nullptr));
  EXPECT_EQ(field, tuple->GetSlotValue<StringValue>(slot->tuple_offset()).ptr);
}

// Random texts over digits, signs, points, exponents, blanks and letters:
// each numeric slot holds exactly what StringParser returns, NULL where it
// fails (for decimals, wherever it does not succeed).
TEST_F(TextConverterTest, NumbersParseAsStringParser) {
  // The fixed seed gives the same texts on each run, so a failure can be repeated.
  std::mt19937 rng(1219);
  // Repeating the digits makes them 40 of the 51 characters, so many texts are numbers or close to
  // it. The letters can also spell nan and inf. There is no backslash, so the marker \N cannot
  // come up and a NULL can only mean a failed parse.
  const char alphabet[] = "0123456789012345678901234567890123456789+-. eE\tnaif";
  TextConverter converter('\0', "\\N", true);
  for (int iteration = 0; iteration < 20000; ++iteration) {
    std::string text;
    // Lengths run from 1 to 24. Zero is left out because an empty field is NULL without being
    // parsed.
    const int len = 1 + rng() % 24;
    for (int i = 0; i < len; ++i) text.push_back(alphabet[rng() % (sizeof(alphabet) - 1)]);
    for (const SlotDescriptor* slot : desc_->slots()) {
      const ColumnType& type = slot->type();
      if (type.type == TYPE_STRING || type.type == TYPE_TIMESTAMP ||
          type.type == TYPE_BOOLEAN) {
        continue;
      }
      Tuple* tuple = NewTuple();
      const bool ok = converter.WriteSlot(slot, tuple, text.data(), len, false, false, &pool_);
      const bool is_null = tuple->IsNull(slot->null_indicator_offset());
      const void* value = tuple->GetSlot(slot->tuple_offset());
      StringParser::ParseResult r = StringParser::PARSE_FAILURE;
      // The slot holds the parser's value, or is NULL where it failed.
      auto same_as = [&](auto v) {
        // r is captured by reference and read here after the parser has run, since the call that
        // produces v is evaluated before this body. Decimals are stricter than the other types:
        // overflow counts as failure for them.
        const bool failed = type.type == TYPE_DECIMAL ? r != StringParser::PARSE_SUCCESS
                                                      : r == StringParser::PARSE_FAILURE;
        // Comparing bytes lets a NaN match itself and tells -0 from 0, neither of which == would
        // do.
        return failed ? is_null : memcmp(&v, value, sizeof(v)) == 0;
      };
      const char* p = text.data();
      bool same = false;
      switch (type.type) {
        case TYPE_TINYINT:
          // The template arguments in this switch must stay those that WriteSlot uses for the same
          // slot type, or sizeof(v) would no longer match the slot.
          same = same_as(StringParser::StringToInt<signed char>(p, len, &r));
          break;
        case TYPE_SMALLINT: same = same_as(StringParser::StringToInt<short>(p, len, &r)); break;
        case TYPE_INT: same = same_as(StringParser::StringToInt<int>(p, len, &r)); break;
        case TYPE_BIGINT: same = same_as(StringParser::StringToInt<long>(p, len, &r)); break;
        case TYPE_FLOAT: same = same_as(StringParser::StringToFloat<float>(p, len, &r)); break;
        case TYPE_DOUBLE: same = same_as(StringParser::StringToFloat<double>(p, len, &r)); break;
        case TYPE_DECIMAL:
          if (slot->slot_size() == 4) {
            same = same_as(StringParser::StringToDecimal<int32_t>(p, len, type, &r));
          } else if (slot->slot_size() == 8) {
            same = same_as(StringParser::StringToDecimal<int64_t>(p, len, type, &r));
          } else {
            same = same_as(StringParser::StringToDecimal<int128_t>(p, len, type, &r));
          }
          break;
        // same stays false here, so a numeric type added to SlotTypes without a case above fails
        // the test instead of passing unnoticed.
        default:
          break;
      }
      const bool failed = type.type == TYPE_DECIMAL ? r != StringParser::PARSE_SUCCESS
                                                    : r == StringParser::PARSE_FAILURE;
      ASSERT_TRUE(same) << type << " '" << text << "'";
      ASSERT_EQ(!failed, ok) << type << " '" << text << "'";
      ASSERT_EQ(failed, is_null) << type << " '" << text << "'";
    }
  }
}

}  // namespace
}  // namespace orvex
