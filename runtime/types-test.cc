// Copyright (c) the Orvex developers.

#include "runtime/types.h"

#include <memory>
#include <sstream>
#include <vector>

#include <gtest/gtest.h>

#include "generated/TCLIService_types.h"
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>

namespace hs2 = apache::hive::service::cli::thrift;

namespace orvex {
namespace {

// Writes 'in' with the binary protocol and reads the bytes into 'out'.
template <typename T>
void WireCopy(const T& in, T* out) {
  // One memory buffer serves both directions: write appends to it and read then consumes the same
  // bytes.
  auto buffer = std::make_shared<apache::thrift::transport::TMemoryBuffer>();
  apache::thrift::protocol::TBinaryProtocol protocol(buffer);
  in.write(&protocol);
  out->read(&protocol);
}

// The expected results for one type. The two sizes are separate because they differ for STRING,
// which has byte size 0 but a 16-byte slot.
struct TypeRow {
  PrimitiveType type;
  TPrimitiveType::type wire;
  int byte_size;  // -1: no storage width
  int slot_size;
  const char* name;
  const char* odbc_name;
  int hs2_type;  // -1: no HiveServer2 type
};

// Everything the numbering determines, one row per type.
const TypeRow kTypes[] = {
    {TYPE_INVALID, TPrimitiveType::INVALID_TYPE, -1, -1, "INVALID", "invalid", -1},
    {TYPE_NULL, TPrimitiveType::NULL_TYPE, 1, 1, "NULL", "null", hs2::TTypeId::BOOLEAN_TYPE},
    {TYPE_BOOLEAN, TPrimitiveType::BOOLEAN, 1, 1, "BOOL", "boolean", hs2::TTypeId::BOOLEAN_TYPE},
    {TYPE_TINYINT, TPrimitiveType::TINYINT, 1, 1, "TINYINT", "tinyint",
     hs2::TTypeId::TINYINT_TYPE},
    {TYPE_SMALLINT, TPrimitiveType::SMALLINT, 2, 2, "SMALLINT", "smallint",
     hs2::TTypeId::SMALLINT_TYPE},
    {TYPE_INT, TPrimitiveType::INT, 4, 4, "INT", "int", hs2::TTypeId::INT_TYPE},
    {TYPE_BIGINT, TPrimitiveType::BIGINT, 8, 8, "BIGINT", "bigint", hs2::TTypeId::BIGINT_TYPE},
    {TYPE_FLOAT, TPrimitiveType::FLOAT, 4, 4, "FLOAT", "float", hs2::TTypeId::FLOAT_TYPE},
    {TYPE_DOUBLE, TPrimitiveType::DOUBLE, 8, 8, "DOUBLE", "double", hs2::TTypeId::DOUBLE_TYPE},
    {TYPE_TIMESTAMP, TPrimitiveType::TIMESTAMP, 16, 16, "TIMESTAMP", "timestamp",
     hs2::TTypeId::TIMESTAMP_TYPE},
    {TYPE_STRING, TPrimitiveType::STRING, 0, 16, "STRING", "string", hs2::TTypeId::STRING_TYPE},
    {TYPE_DATE, TPrimitiveType::DATE, -1, -1, "DATE", "date", -1},
    {TYPE_DATETIME, TPrimitiveType::DATETIME, -1, -1, "DATETIME", "datetime", -1},
    {TYPE_BINARY, TPrimitiveType::BINARY, -1, -1, "BINARY", "binary", hs2::TTypeId::BINARY_TYPE},
};

// Checks each row against the conversions, names, sizes and HiveServer2 entry. DECIMAL and CHAR
// have no row because the plain ColumnType constructor refuses them; a few checks after the loop
// cover them.
TEST(TypesTest, Table) {
  for (const TypeRow& row : kTypes) {
    // Names the row in the failure message, as the expectations are the same lines for every type.
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.wire, ToThrift(row.type));
    EXPECT_EQ(row.type, ThriftToType(row.wire));
    EXPECT_EQ(row.name, TypeToString(row.type));
    EXPECT_EQ(row.odbc_name, TypeToOdbcString(row.type));
    ColumnType type(row.type);
    EXPECT_EQ(row.name, type.DebugString());
    if (row.byte_size >= 0) {
      EXPECT_EQ(row.byte_size, type.GetByteSize());
      EXPECT_EQ(row.slot_size, type.GetSlotSize());
    } else {
      // The death test runs the statement in a child process, so the loop carries on after the
      // fatal check.
      EXPECT_DEATH(type.GetByteSize(), "Check failed: false");
      EXPECT_DEATH(type.GetSlotSize(), "Check failed: false");
    }
    if (row.hs2_type >= 0) {
      hs2::TTypeEntry entry = type.ToHs2Type();
      // The entry is a Thrift union, so exactly one member may be marked as set.
      EXPECT_TRUE(entry.__isset.primitiveEntry);
      EXPECT_FALSE(entry.__isset.arrayEntry || entry.__isset.mapEntry ||
                   entry.__isset.structEntry || entry.__isset.unionEntry ||
                   entry.__isset.userDefinedTypeEntry);
      EXPECT_EQ(row.hs2_type, entry.primitiveEntry.type);
      // Qualifiers carry type parameters, and no type in the table has any.
      EXPECT_FALSE(entry.primitiveEntry.__isset.typeQualifiers);
    } else {
      // The expected text is a regular expression, hence the escaped parentheses. INVALID, DATE
      // and DATETIME take this path.
      EXPECT_DEATH(type.ToHs2Type(),
                   std::string("bad TypeToTValueType\\(\\) type: ") + row.name);
    }
  }
  // The parameterised types.
  EXPECT_EQ(TPrimitiveType::DECIMAL, ToThrift(TYPE_DECIMAL));
  EXPECT_EQ(TPrimitiveType::CHAR, ToThrift(TYPE_CHAR));
  EXPECT_EQ("DECIMAL", TypeToString(TYPE_DECIMAL));
  EXPECT_EQ("char", TypeToOdbcString(TYPE_CHAR));
  // A length does not give CHAR a storage width: sizing it is fatal, as for DATE.
  EXPECT_DEATH(ColumnType::CreateCharType(3).GetByteSize(), "Check failed: false");
}

// The two swapped pairs, and numbers outside either enumeration.
TEST(TypesTest, NumberingsDifferInSwappedPairs) {
  // Literal numbers pin the wire values themselves. A plain cast between the enumerations would go
  // wrong here: TYPE_TIMESTAMP is 9, which on the wire means DATE.
  EXPECT_EQ(TYPE_DATE, ThriftToType(TPrimitiveType::type(9)));
  EXPECT_EQ(TYPE_DATETIME, ThriftToType(TPrimitiveType::type(10)));
  EXPECT_EQ(TYPE_TIMESTAMP, ThriftToType(TPrimitiveType::type(11)));
  EXPECT_EQ(TYPE_STRING, ThriftToType(TPrimitiveType::type(12)));
  EXPECT_EQ(11, ToThrift(TYPE_TIMESTAMP));
  EXPECT_EQ(12, ToThrift(TYPE_STRING));
  EXPECT_EQ(9, TYPE_TIMESTAMP);
  EXPECT_EQ(10, TYPE_STRING);
  // No case in the conversion switches matches these numbers, so each function must get to its
  // fallback return. The two name functions fall back differently, to an empty string and to
  // "unknown".
  for (int n : {16, -1, 1000}) {
    EXPECT_EQ(TYPE_INVALID, ThriftToType(TPrimitiveType::type(n)));
    EXPECT_EQ(TPrimitiveType::INVALID_TYPE, ToThrift(PrimitiveType(n)));
    EXPECT_EQ("", TypeToString(PrimitiveType(n)));
    EXPECT_EQ("unknown", TypeToOdbcString(PrimitiveType(n)));
  }
}

TEST(TypesTest, DecimalSizes) {
  struct Case {
    int precision;
    int bytes;
  };
  // The precisions sit on both sides of each step: 9 digits still fit 4 bytes and 10 need 8; 18
  // still fit 8 and 19 need 16.
  for (Case c : std::vector<Case>{{1, 4}, {9, 4}, {10, 8}, {18, 8}, {19, 16}, {38, 16}}) {
    EXPECT_EQ(c.bytes, ColumnType::GetDecimalByteSize(c.precision)) << c.precision;
    ColumnType type = ColumnType::CreateDecimalType(c.precision, 0);
    EXPECT_EQ(c.bytes, type.GetByteSize());
    EXPECT_EQ(c.bytes, type.GetSlotSize());
  }
  // Zero digits is an error, not the smallest size.
  EXPECT_DEATH(ColumnType::GetDecimalByteSize(0), "precision > 0");
}

TEST(TypesTest, FactoriesRefuseBrokenParameters) {
  // The limits are inclusive: the scale may equal the precision, and both may be 38.
  EXPECT_EQ(ColumnType::CreateDecimalType(38, 38).DebugString(), "DECIMAL(38, 38)");
  EXPECT_EQ(ColumnType::CreateDecimalType(10, 2).DebugString(), "DECIMAL(10, 2)");
  // A zero length is allowed; only negative ones are refused, as checked below.
  EXPECT_EQ(ColumnType::CreateCharType(0).DebugString(), "CHAR(0)");
  EXPECT_EQ(ColumnType::CreateCharType(5).DebugString(), "CHAR(5)");
  EXPECT_DEATH(ColumnType::CreateDecimalType(39, 0), "precision <= MAX_PRECISION");
  // A scale of 39 is also larger than the precision of 10, so the pattern pins down which check
  // reports it.
  EXPECT_DEATH(ColumnType::CreateDecimalType(10, 39), "scale <= MAX_SCALE");
  EXPECT_DEATH(ColumnType::CreateDecimalType(10, 11), "scale <= precision");
  // The scale of -2 is below the precision of -1, so the comparison of the two holds and the sign
  // of the precision is what has to be caught.
  EXPECT_DEATH(ColumnType::CreateDecimalType(-1, -2), "precision >= 0");
  // Refused when made, not when the first slot of the type is sized.
  EXPECT_DEATH(ColumnType::CreateDecimalType(0, 0), "precision > 0");
  EXPECT_DEATH(ColumnType::CreateCharType(-1), "len >= 0");
  // Braces are needed: as a statement, ColumnType(TYPE_CHAR) would declare a variable named
  // TYPE_CHAR instead of constructing a type.
  EXPECT_DEATH(ColumnType{TYPE_CHAR}, "type != TYPE_CHAR");
  EXPECT_DEATH(ColumnType{TYPE_DECIMAL}, "type != TYPE_DECIMAL");
}

TEST(TypesTest, Equality) {
  EXPECT_EQ(ColumnType(TYPE_INT), ColumnType(TYPE_INT));
  EXPECT_NE(ColumnType(TYPE_INT), ColumnType(TYPE_BIGINT));
  EXPECT_NE(ColumnType::CreateCharType(5), ColumnType::CreateCharType(6));
  EXPECT_EQ(ColumnType::CreateCharType(5), ColumnType::CreateCharType(5));
  // Precision and scale are varied one at a time, so equality that ignored either of them would
  // fail one of these two lines.
  EXPECT_NE(ColumnType::CreateDecimalType(10, 2), ColumnType::CreateDecimalType(10, 3));
  EXPECT_NE(ColumnType::CreateDecimalType(10, 2), ColumnType::CreateDecimalType(11, 2));
  EXPECT_EQ(ColumnType::CreateDecimalType(10, 2), ColumnType::CreateDecimalType(10, 2));
  EXPECT_NE(ColumnType::CreateDecimalType(10, 2), ColumnType(TYPE_DOUBLE));
  // Streaming must give the same text as DebugString, with and without parameters.
  std::ostringstream out;
  out << ColumnType::CreateDecimalType(9, 1) << "|" << ColumnType(TYPE_BOOLEAN);
  EXPECT_EQ("DECIMAL(9, 1)|BOOL", out.str());
}

// Every valid type survives ToThrift and back, also through the wire bytes.
TEST(TypesTest, WireRoundTrip) {
  std::vector<ColumnType> types;
  // The range has to leave out DECIMAL and CHAR, whose construction without parameters is fatal;
  // the next two loops add them.
  for (int t = TYPE_INVALID; t <= TYPE_BINARY; ++t) types.emplace_back(PrimitiveType(t));
  for (int len : {0, 1, 255, 1 << 20}) types.push_back(ColumnType::CreateCharType(len));
  // Every legal pair, starting at precision 1 because 0 is refused. With a maximum of 38 that
  // makes 779 DECIMAL types.
  for (int p = 1; p <= ColumnType::MAX_PRECISION; ++p) {
    for (int s = 0; s <= p; ++s) types.push_back(ColumnType::CreateDecimalType(p, s));
  }
  for (const ColumnType& type : types) {
    SCOPED_TRACE(type.DebugString());
    TColumnType wire = type.ToThrift();
    // The optional fields must be set for exactly the types that use them, because the constructor
    // that reads the wire form chooses its branch by these flags.
    EXPECT_EQ(type.type == TYPE_CHAR, wire.__isset.len);
    EXPECT_EQ(type.type == TYPE_DECIMAL, wire.__isset.precision);
    EXPECT_EQ(type.type == TYPE_DECIMAL, wire.__isset.scale);
    EXPECT_EQ(type, ColumnType(wire));
    ColumnType copy(wire);
    // Compared field by field as well, so a parameter that equality passed over would still show.
    // For a type such as INT the wire constructor leaves all three at -1, so the original must
    // hold -1 too.
    EXPECT_EQ(type.len, copy.len);
    EXPECT_EQ(type.precision, copy.precision);
    EXPECT_EQ(type.scale, copy.scale);

    // Starts with no optional field set, so any flag found afterwards came out of the bytes.
    TColumnType read;
    WireCopy(wire, &read);
    EXPECT_EQ(type, ColumnType(read));
  }
}

// Each case breaks one rule of the wire constructor, and the pattern names the check that must
// stop it. A CHAR with a precision but no length, for example, enters the DECIMAL branch and fails
// the type check there.
TEST(TypesTest, MalformedWireTypesAreFatal) {
  struct Case {
    TPrimitiveType::type type;
    int len, precision, scale;  // -1: absent
    const char* failed_check;
  };
  const Case cases[] = {
      {TPrimitiveType::DECIMAL, -1, -1, -1, "type != TYPE_DECIMAL"},
      {TPrimitiveType::DECIMAL, -1, 10, -1, "Check failed: t.__isset.scale "},
      {TPrimitiveType::INT, 3, -1, -1, "type == TYPE_CHAR"},
      {TPrimitiveType::CHAR, -1, 3, 1, "type == TYPE_DECIMAL"},
      {TPrimitiveType::CHAR, -1, -1, -1, "type != TYPE_CHAR"},
      // The limits of the factory hold for the wire form too.
      {TPrimitiveType::DECIMAL, -1, 0, 0, "precision > 0"},
      {TPrimitiveType::DECIMAL, -1, 10, 11, "scale <= precision"},
  };
  for (const Case& c : cases) {
    TColumnType wire;
    wire.type = c.type;
    // The setter also raises the __isset flag, which is what the constructor looks at. As -1 means
    // absent, a case cannot send a parameter of -1.
    if (c.len != -1) wire.__set_len(c.len);
    if (c.precision != -1) wire.__set_precision(c.precision);
    if (c.scale != -1) wire.__set_scale(c.scale);
    // With parentheses this statement would declare a new variable called wire, and nothing would
    // be converted.
    EXPECT_DEATH(ColumnType{wire}, c.failed_check);
  }
}

TEST(TypesTest, Hs2Qualifiers) {
  hs2::TTypeEntry decimal = ColumnType::CreateDecimalType(9, 2).ToHs2Type();
  // An assertion, not an expectation, because the lines below read inside the entry.
  ASSERT_TRUE(decimal.__isset.primitiveEntry);
  EXPECT_EQ(hs2::TTypeId::DECIMAL_TYPE, decimal.primitiveEntry.type);
  ASSERT_TRUE(decimal.primitiveEntry.__isset.typeQualifiers);
  const auto& qualifiers = decimal.primitiveEntry.typeQualifiers.qualifiers;
  ASSERT_EQ(2u, qualifiers.size());
  // A qualifier value is a union of an integer and a string; clients must find the integer member
  // set.
  EXPECT_TRUE(qualifiers.at("precision").__isset.i32Value);
  EXPECT_FALSE(qualifiers.at("precision").__isset.stringValue);
  EXPECT_EQ(9, qualifiers.at("precision").i32Value);
  EXPECT_EQ(2, qualifiers.at("scale").i32Value);

  hs2::TTypeEntry chars = ColumnType::CreateCharType(5).ToHs2Type();
  EXPECT_EQ(hs2::TTypeId::CHAR_TYPE, chars.primitiveEntry.type);
  const auto& char_qualifiers = chars.primitiveEntry.typeQualifiers.qualifiers;
  // Exactly one entry: a CHAR must not also carry a precision or scale.
  ASSERT_EQ(1u, char_qualifiers.size());
  EXPECT_TRUE(char_qualifiers.at("characterMaximumLength").__isset.i32Value);
  EXPECT_EQ(5, char_qualifiers.at("characterMaximumLength").i32Value);

  // A result schema with these entries goes over the wire and comes back.
  hs2::TTableSchema schema;
  schema.columns.resize(2);
  schema.columns[0].columnName = "d";
  schema.columns[0].typeDesc.types.push_back(decimal);
  schema.columns[1].columnName = "c";
  schema.columns[1].position = 1;
  schema.columns[1].typeDesc.types.push_back(chars);
  hs2::TTableSchema read;
  // Sends the qualifiers through nested lists and a map, which shows that their __isset flags were
  // raised: Thrift does not write an optional field whose flag is off.
  WireCopy(schema, &read);
  ASSERT_EQ(2u, read.columns.size());
  // Indexing the map inserts a default value for a missing key, so a lost qualifier shows up as a
  // mismatch with 9 and not as an exception.
  EXPECT_EQ(9, read.columns[0].typeDesc.types[0]
                    .primitiveEntry.typeQualifiers.qualifiers["precision"].i32Value);
  EXPECT_EQ(5, read.columns[1].typeDesc.types[0]
                   .primitiveEntry.typeQualifiers.qualifiers["characterMaximumLength"]
                   .i32Value);
}

}  // namespace
}  // namespace orvex
