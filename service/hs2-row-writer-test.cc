// Copyright (c) the Orvex developers.
//
// The HiveServer2 row writer against the generated code: every FetchResults
// reply it writes must be byte for byte the reply the generated structures
// write for the same rows (clients decode the bytes with their own
// bindings, so any difference is a wrong value or a broken connection).

#include "service/hs2-row-writer.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>

#include "runtime/decimal-value.h"
#include "runtime/string-value.h"
#include "runtime/timestamp-value.h"
#include "runtime/types.h"
#include "service/query-result-set.h"
#include "service/utf8-reply-protocol.h"

namespace orvex {
namespace {

using apache::thrift::protocol::TBinaryProtocol;
using apache::thrift::transport::TMemoryBuffer;

// One value of a column: its slot bytes, or none for NULL.
struct Cell {
  bool is_null = true;
  std::vector<uint8_t> slot;
  std::string text;  // the string a STRING slot points at (kept alive here)
};

template <typename T>
Cell Value(const T& v) {
  Cell c;
  c.is_null = false;
  c.slot.resize(sizeof(T));
  memcpy(c.slot.data(), &v, sizeof(T));
  return c;
}

Cell Null() { return Cell(); }

Cell Str(const std::string& s) {
  Cell c;
  c.is_null = false;
  c.text = s;
  c.slot.resize(sizeof(StringValue));
  return c;  // the pointer is set once the cell has its final place
}

Cell Chars(const std::string& s) {
  Cell c;
  c.is_null = false;
  c.slot.assign(s.begin(), s.end());
  return c;
}

struct Case {
  const char* name;
  ColumnType type;
  std::vector<Cell> cells;  // one row per cell
};

int128_t Pow10(int n) {
  int128_t v = 1;
  for (int i = 0; i < n; ++i) v *= 10;
  return v;
}

// 'long_bytes': the length of the long STRING value.
std::vector<Case> Cases(size_t long_bytes = 100 * 1024) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::string long_text(long_bytes, 'x');
  for (size_t i = 0; i < long_text.size(); i += 7) long_text[i] = static_cast<char>(i % 256);
  return {
      {"null type", ColumnType(TYPE_NULL), {Null(), Null()}},
      {"boolean", ColumnType(TYPE_BOOLEAN), {Value<uint8_t>(1), Value<uint8_t>(0), Null()}},
      {"tinyint", ColumnType(TYPE_TINYINT),
       {Value<int8_t>(-128), Value<int8_t>(127), Value<int8_t>(0), Null()}},
      {"smallint", ColumnType(TYPE_SMALLINT),
       {Value<int16_t>(-32768), Value<int16_t>(32767), Value<int16_t>(-1), Null()}},
      {"int", ColumnType(TYPE_INT),
       {Value<int32_t>(std::numeric_limits<int32_t>::min()),
        Value<int32_t>(std::numeric_limits<int32_t>::max()), Value<int32_t>(258), Null()}},
      {"bigint", ColumnType(TYPE_BIGINT),
       {Value<int64_t>(std::numeric_limits<int64_t>::min()),
        Value<int64_t>(std::numeric_limits<int64_t>::max()), Value<int64_t>(-2), Null()}},
      {"float", ColumnType(TYPE_FLOAT),
       {Value<float>(1.5f), Value<float>(-0.0f), Value<float>(std::nanf("")),
        Value<float>(std::numeric_limits<float>::infinity()),
        Value<float>(std::numeric_limits<float>::denorm_min()), Null()}},
      {"double", ColumnType(TYPE_DOUBLE),
       {Value<double>(1e308), Value<double>(-5e-324), Value<double>(nan),
        Value<double>(-std::numeric_limits<double>::infinity()), Null()}},
      {"string", ColumnType(TYPE_STRING),
       {Str(""), Str("h\xc3\xa9llo \xe6\x97\xa5\xe6\x9c\xac"), Str(std::string("a\0b\0", 4)),
        Str(long_text), Null()}},
      {"char", ColumnType::CreateCharType(5), {Chars("ab   "), Chars("\xc3\xa9xyz"), Null()}},
      {"timestamp", ColumnType(TYPE_TIMESTAMP),
       {Value(TimestampValue(int64_t{1797741215}, int64_t{123456789})),
        Value(TimestampValue(int64_t{-17987443200}, int64_t{0})),
        Value(TimestampValue(int64_t{253402300799}, int64_t{999999999})),
        Value(TimestampValue(int64_t{0}, int64_t{1000})),
        Null()}},
      {"decimal(9,2)", ColumnType::CreateDecimalType(9, 2),
       {Value(Decimal4Value(999999999)), Value(Decimal4Value(-999999999)), Value(Decimal4Value(5)),
        Value(Decimal4Value(0)), Null()}},
      {"decimal(18,4)", ColumnType::CreateDecimalType(18, 4),
       {Value(Decimal8Value(999999999999999999LL)), Value(Decimal8Value(-1)), Null()}},
      {"decimal(10,2)", ColumnType::CreateDecimalType(10, 2),
       {Value(Decimal8Value(-9999999999LL)), Value(Decimal8Value(1234)), Null()}},
      {"decimal(38,10)", ColumnType::CreateDecimalType(38, 10),
       {Value(Decimal16Value(Pow10(38) - 1)), Value(Decimal16Value(-(Pow10(38) - 1))),
        Value(Decimal16Value(1)), Null()}},
      {"decimal(38,0)", ColumnType::CreateDecimalType(38, 0),
       {Value(Decimal16Value(-(Pow10(38) - 1))), Null()}},
      {"decimal(38,38)", ColumnType::CreateDecimalType(38, 38),
       {Value(Decimal16Value(Pow10(37))), Value(Decimal16Value(-7)), Null()}},
  };
}

TResultSetMetadata Metadata(const std::vector<ColumnType>& types) {
  TResultSetMetadata md;
  for (size_t i = 0; i < types.size(); ++i) {
    TColumn column;
    column.columnName = "c" + std::to_string(i);
    column.columnType = types[i].ToThrift();
    md.columns.push_back(column);
  }
  return md;
}

std::vector<TColumnType> WireTypes(const TResultSetMetadata& md) {
  std::vector<TColumnType> types;
  for (const auto& c : md.columns) types.push_back(c.columnType);
  return types;
}

// A value pointer per cell (null for NULL); STRING slots point at their text.
std::vector<void*> Pointers(std::vector<Cell*> cells, const std::vector<ColumnType>& types) {
  std::vector<void*> out;
  for (size_t i = 0; i < cells.size(); ++i) {
    Cell* c = cells[i];
    if (c->is_null) {
      out.push_back(nullptr);
      continue;
    }
    if (types[i].type == TYPE_STRING) {
      StringValue s(const_cast<char*>(c->text.data()), static_cast<int>(c->text.size()));
      memcpy(c->slot.data(), &s, sizeof(s));
    }
    out.push_back(c->slot.data());
  }
  return out;
}

std::string Bytes(const std::function<void(TBinaryProtocol*)>& write) {
  auto memory = std::make_shared<TMemoryBuffer>();
  TBinaryProtocol protocol(memory);
  write(&protocol);
  return memory->getBufferAsString();
}

// The bytes the server sends for the generated objects: their strings
// through the reply protocol, which makes them UTF-8 text.
std::string ServedBytes(const std::function<void(apache::thrift::protocol::TProtocol*)>& write) {
  auto memory = std::make_shared<TMemoryBuffer>();
  TBinaryProtocol protocol(memory);
  Utf8ReplyProtocol text(&protocol);
  write(&text);
  return memory->getBufferAsString();
}

hs2::TFetchResultsResp Response(int64_t offset, bool has_more) {
  hs2::TFetchResultsResp resp;
  resp.status.__set_statusCode(hs2::TStatusCode::SUCCESS_STATUS);
  resp.results.startRowOffset = offset;
  resp.__isset.results = true;
  resp.__set_hasMoreRows(has_more);
  return resp;
}

// Both forms of one reply: 'rows' of evaluated values through the
// generated objects and through the writer; expects equal bytes.
void ExpectSameReply(const std::vector<ColumnType>& types,
                     const std::vector<std::vector<Cell*>>& rows, const std::string& what) {
  TResultSetMetadata md = Metadata(types);
  hs2::TFetchResultsResp objects = Response(17, true);
  OrvexServer::TRowQueryResultSet object_set(md, &objects.results);
  hs2::TFetchResultsResp wire = Response(17, true);
  Hs2RowWriter writer(WireTypes(md));
  Hs2WireRowSet wire_set(md, &writer);
  std::vector<int> scales(types.size(), -1);
  for (const auto& row : rows) {
    std::vector<void*> values = Pointers(row, types);
    ASSERT_TRUE(object_set.AddOneRow(values, scales).ok());
    ASSERT_TRUE(wire_set.AddOneRow(values, scales).ok());
  }
  EXPECT_EQ(static_cast<int64_t>(rows.size()), writer.num_rows());
  const std::string expected =
      ServedBytes([&](apache::thrift::protocol::TProtocol* p) { objects.write(p); });
  const std::string got = Bytes([&](TBinaryProtocol* p) { writer.WriteResponse(wire, p); });
  ASSERT_EQ(expected.size(), got.size()) << what;
  EXPECT_TRUE(expected == got) << what << ": first difference at byte "
                               << std::mismatch(expected.begin(), expected.end(), got.begin())
                                          .first - expected.begin();
  // And what a client reads back is the objects' reply.
  auto memory = std::make_shared<TMemoryBuffer>();
  memory->write(reinterpret_cast<const uint8_t*>(got.data()), static_cast<uint32_t>(got.size()));
  TBinaryProtocol in(memory);
  hs2::TFetchResultsResp decoded;
  decoded.read(&in);
  EXPECT_EQ(rows.size(), decoded.results.rows.size()) << what;
}

TEST(Hs2RowWriterTest, EachTypeOneColumnMatchesTheGeneratedBytes) {
  for (Case& c : Cases()) {
    std::vector<std::vector<Cell*>> rows;
    for (Cell& cell : c.cells) rows.push_back({&cell});
    ExpectSameReply({c.type}, rows, c.name);
  }
}

TEST(Hs2RowWriterTest, WideRowsAndLargeRowSets) {
  // Every type side by side; rows drawn from the cases' values at random
  // (NULLs included), from an empty row set to one that grows the buffer
  // many times.
  std::vector<Case> cases = Cases(300);
  std::vector<ColumnType> types;
  for (const Case& c : cases) types.push_back(c.type);
  std::mt19937 random(78);
  for (int n : {0, 1, 1024, 10000}) {
    std::vector<std::vector<Cell*>> rows;
    for (int r = 0; r < n; ++r) {
      std::vector<Cell*> row;
      for (Case& c : cases) row.push_back(&c.cells[random() % c.cells.size()]);
      rows.push_back(row);
    }
    ExpectSameReply(types, rows, std::to_string(n) + " rows");
  }
}

TEST(Hs2RowWriterTest, PlannerRowsCachedRowsAndRepliesWithoutRows) {
  std::vector<ColumnType> types = {ColumnType(TYPE_STRING), ColumnType(TYPE_INT),
                                   ColumnType::CreateDecimalType(10, 2), ColumnType(TYPE_NULL)};
  TResultSetMetadata md = Metadata(types);
  std::vector<TResultRow> planner(3);
  for (int i = 0; i < 3; ++i) {
    planner[i].colVals.resize(4);
    if (i != 1) planner[i].colVals[0].__set_string_val("t" + std::to_string(i));
    if (i != 2) planner[i].colVals[1].__set_int_val(i - 1);
    if (i != 0) planner[i].colVals[2].__set_string_val("12.50");
  }
  // Planner rows, then rows taken from a cache of evaluated rows, then an
  // object row already in the response ahead of the writer's.
  OrvexServer::TRowQueryResultSet cache(md);
  Cell s = Str("cached"), n = Value<int32_t>(9), d = Value(Decimal8Value(-1));
  std::vector<void*> values = Pointers({&s, &n, &d, &n}, types);
  values[3] = nullptr;
  std::vector<int> scales(4, -1);
  ASSERT_TRUE(cache.AddOneRow(values, scales).ok());
  ASSERT_TRUE(cache.AddOneRow(values, scales).ok());

  hs2::TFetchResultsResp objects = Response(0, false);
  OrvexServer::TRowQueryResultSet object_set(md, &objects.results);
  hs2::TFetchResultsResp wire = Response(0, false);
  Hs2RowWriter writer(WireTypes(md));
  Hs2WireRowSet wire_set(md, &writer);
  for (auto* set : std::vector<OrvexServer::QueryResultSet*>{&object_set, &wire_set}) {
    for (const TResultRow& row : planner) ASSERT_TRUE(set->AddOneRow(row).ok());
    EXPECT_EQ(2, set->AddRows(&cache, 0, -1));
    EXPECT_EQ(0, set->AddRows(&cache, 5, 1));
    // A row of the wrong width is refused, not written.
    TResultRow narrow;
    narrow.colVals.resize(1);
    EXPECT_FALSE(set->AddOneRow(narrow).ok());
    EXPECT_FALSE(set->AddOneRow(std::vector<void*>(2), scales).ok());
  }
  EXPECT_EQ(5, writer.num_rows());
  wire.results.rows.insert(wire.results.rows.begin(), objects.results.rows[0]);
  objects.results.rows.insert(objects.results.rows.begin(), objects.results.rows[0]);
  EXPECT_EQ(Bytes([&](TBinaryProtocol* p) { objects.write(p); }),
            Bytes([&](TBinaryProtocol* p) { writer.WriteResponse(wire, p); }));

  // Error replies carry no row set: the same bytes with an empty writer.
  hs2::TFetchResultsResp error;
  error.status.__set_statusCode(hs2::TStatusCode::ERROR_STATUS);
  error.status.__set_errorMessage("Invalid query handle");
  error.status.__set_sqlState("HY000");
  Hs2RowWriter empty(WireTypes(md));
  EXPECT_EQ(Bytes([&](TBinaryProtocol* p) { error.write(p); }),
            Bytes([&](TBinaryProtocol* p) { empty.WriteResponse(error, p); }));
}

// A Thrift string is UTF-8 text: a STRING or CHAR value that is not (a
// byte-wise substr of multi-byte text, a file's Latin-1 byte) reaches the
// client with each ill-formed subpart as U+FFFD, by either path and from
// planner rows too; a handle's binary ids keep their bytes.
TEST(Hs2RowWriterTest, TextThatIsNotUtf8ReachesTheClientAsUtf8) {
  struct Case {
    const char* what;
    std::string value;
    std::string sent;
  };
  const std::string r = "\xef\xbf\xbd";
  const Case cases[] = {
      {"first byte of e-acute", "\xc3", r},
      {"0xff between letters", "x\xffy", "x" + r + "y"},
      {"encoded surrogate", "\xed\xa0\x80", r + r + r},
      {"truncated four-byte", "\xf0\x9f\x98!", r + "!"},
      {"overlong", "\xc0\xaf", r + r},
      {"valid four-byte", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
      {"valid two-byte", "\xc3\xa9", "\xc3\xa9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const ColumnType& type :
         {ColumnType(TYPE_STRING), ColumnType::CreateCharType(static_cast<int>(c.value.size()))}) {
      TResultSetMetadata md = Metadata({type});
      Cell cell = type.type == TYPE_STRING ? Str(c.value) : Chars(c.value);
      std::vector<void*> values = Pointers({&cell}, {type});
      std::vector<int> scales(1, -1);
      // The object path as served.
      hs2::TFetchResultsResp objects = Response(0, false);
      OrvexServer::TRowQueryResultSet object_set(md, &objects.results);
      ASSERT_TRUE(object_set.AddOneRow(values, scales).ok());
      // The wire path, with a planner row behind the evaluated one.
      hs2::TFetchResultsResp wire = Response(0, false);
      Hs2RowWriter writer(WireTypes(md));
      Hs2WireRowSet wire_set(md, &writer);
      ASSERT_TRUE(wire_set.AddOneRow(values, scales).ok());
      TResultRow planner;
      planner.colVals.resize(1);
      planner.colVals[0].__set_string_val(c.value);
      if (type.type == TYPE_STRING) {
        ASSERT_TRUE(wire_set.AddOneRow(planner).ok());
      }
      for (const std::string& bytes :
           {ServedBytes([&](apache::thrift::protocol::TProtocol* p) { objects.write(p); }),
            Bytes([&](TBinaryProtocol* p) { writer.WriteResponse(wire, p); })}) {
        auto memory = std::make_shared<TMemoryBuffer>();
        memory->write(reinterpret_cast<const uint8_t*>(bytes.data()),
                      static_cast<uint32_t>(bytes.size()));
        TBinaryProtocol in(memory);
        hs2::TFetchResultsResp decoded;
        decoded.read(&in);
        ASSERT_FALSE(decoded.results.rows.empty());
        for (const hs2::TRow& row : decoded.results.rows) {
          ASSERT_EQ(1u, row.colVals.size());
          EXPECT_EQ(c.sent, row.colVals[0].stringVal.value);
        }
      }
    }
  }

  // Strings of any reply (an error echoing a statement) are made text;
  // binary fields are not.
  hs2::TExecuteStatementResp resp;
  resp.status.__set_statusCode(hs2::TStatusCode::ERROR_STATUS);
  resp.status.__set_errorMessage("bad \xff\xfe statement");
  resp.operationHandle.operationId.guid = std::string(16, '\xff');
  resp.operationHandle.operationId.secret = std::string("\xc3\x80\xed\xa0\x80") + std::string(11, '\x80');
  resp.__isset.operationHandle = true;
  const std::string bytes =
      ServedBytes([&](apache::thrift::protocol::TProtocol* p) { resp.write(p); });
  auto memory = std::make_shared<TMemoryBuffer>();
  memory->write(reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<uint32_t>(bytes.size()));
  TBinaryProtocol in(memory);
  hs2::TExecuteStatementResp decoded;
  decoded.read(&in);
  EXPECT_EQ("bad " + r + r + " statement", decoded.status.errorMessage);
  EXPECT_EQ(resp.operationHandle.operationId.guid, decoded.operationHandle.operationId.guid);
  EXPECT_EQ(resp.operationHandle.operationId.secret, decoded.operationHandle.operationId.secret);
}

}  // namespace
}  // namespace orvex
