// Copyright (c) the Orvex developers.
//
// Catalog objects and the metastore structures they carry, on the wire.

#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/protocol/TProtocolException.h>
#include <thrift/transport/TBufferTransports.h>

#include "generated/CatalogObjects_constants.h"
#include "generated/CatalogObjects_types.h"
#include "generated/hive_metastore_types.h"
#include "rpc/thrift-wire-inspector.h"

namespace orvex {
namespace {

namespace hive = Apache::Hadoop::Hive;
namespace tt = apache::thrift::protocol;
using Ids = std::vector<int>;

// Pins how catalog and metastore structs look in Thrift's binary protocol: which field ids a
// writer emits, which input a reader refuses, and what survives a round trip. Tests either fill
// generated structs and inspect the bytes they write, or assemble bytes by hand with WireBuilder
// and check the struct read from them. No test depends on another, so they run in any order. The
// first one is a table: each row serializes one struct, and a row without a lambda shows what a
// default-constructed value emits.
TEST(CatalogObjectsTest, FieldsOnTheWire) {
  struct Row {
    const char* name;
    std::function<std::string()> bytes;
    Ids ids;
  };
  const std::vector<Row> rows = {
      {"TCatalogObject of a database",
       WireOf<TCatalogObject>([](TCatalogObject* o) {
         // Plain assignment is enough for a non-optional field, while an optional one such as db
         // needs its setter to raise the __isset flag. Three ids come out for two assigned
         // members, because non-optional fields are written whether touched or not.
         o->type = TCatalogObjectType::DATABASE;
         TDatabase db;
         db.db_name = "d";
         o->__set_db(db);
       }),
       {1, 2, 4}},
      {"TTable, although table_type and id hold values", WireOf<TTable>(), {1, 2}},
      {"TTable with everything",
       WireOf<TTable>([](TTable* t) {
         // Each setter here adds an id to the bare row's {1, 2}. An empty list or a default struct
         // still counts as present, since the writer looks at the flag and not at the content.
         t->__set_load_status(TStatus());
         t->__set_id(1);
         t->__set_access_level(TAccessLevel::READ_ONLY);
         t->__set_columns({});
         t->__set_clustering_columns({});
         t->__set_table_stats(TTableStats());
         t->__set_table_type(TTableType::VIEW);
         t->__set_hdfs_table(THdfsTable());
         t->__set_hbase_table(THBaseTable());
         t->__set_metastore_table(hive::Table());
         t->__set_data_source_table(TDataSourceTable());
       }),
       IdRange(1, 13)},
      {"THdfsTable, declared 1,2,3,5,6,4,7",
       WireOf<THdfsTable>([](THdfsTable* t) {
         t->__set_avroSchema("{}");
         t->__set_network_addresses({TNetworkAddress()});
       }),
       IdRange(1, 7)},
      {"THdfsPartition: partitionKeyExprs always", WireOf<THdfsPartition>(), IdRange(1, 9)},
      {"TColumn with everything",
       WireOf<TColumn>([](TColumn* c) {
         c->__set_comment("");
         c->__set_col_stats(TColumnStats());
         // Zero and false are written like other values once the setter has run; an optional field
         // is never dropped for holding its default.
         c->__set_position(0);
         c->__set_is_hbase_column(false);
         c->__set_column_family("");
         c->__set_column_qualifier("");
         c->__set_is_binary(false);
       }),
       IdRange(1, 9)},
      {"THdfsFileBlock", WireOf<THdfsFileBlock>(), {1, 2, 3}},
      {"THBaseTable", WireOf<THBaseTable>(), {1, 2, 3}},
      {"TDatabase", WireOf<TDatabase>(), {1}},
      {"Table: all but privileges", WireOf<hive::Table>(), IdRange(1, 12)},
      {"Table with privileges",
       WireOf<hive::Table>([](hive::Table* t) {
         // The only optional field of Table: with it the ids run to 13, without it they stop at
         // 12.
         t->__set_privileges(hive::PrincipalPrivilegeSet());
       }),
       IdRange(1, 13)},
      {"StorageDescriptor", WireOf<hive::StorageDescriptor>(), IdRange(1, 10)},
      {"StorageDescriptor with skew and subdirectories",
       WireOf<hive::StorageDescriptor>([](hive::StorageDescriptor* sd) {
         sd->__set_skewedInfo(hive::SkewedInfo());
         sd->__set_storedAsSubDirectories(true);
       }),
       IdRange(1, 12)},
      {"Partition", WireOf<hive::Partition>(), IdRange(1, 7)},
      {"Database", WireOf<hive::Database>(), IdRange(1, 4)},
      {"Index", WireOf<hive::Index>(), IdRange(1, 10)},
      {"Type", WireOf<hive::Type>(), {1}},
      {"Decimal: no field 2", WireOf<hive::Decimal>(), {1, 3}},
      {"ColumnStatisticsDesc", WireOf<hive::ColumnStatisticsDesc>(), {1, 2, 3}},
      {"PartitionsByExprRequest", WireOf<hive::PartitionsByExprRequest>(), {1, 2, 3}},
      {"MetaException", WireOf<hive::MetaException>(), {1}},
  };
  for (const Row& r : rows) {
    // Names the row in a failure message. The check below is an EXPECT, so one wrong row does not
    // hide the ones after it.
    SCOPED_TRACE(r.name);
    EXPECT_EQ(r.ids, InspectStruct(r.bytes()).Ids());
  }
}

// The few places where the wire holds more than ids.
TEST(CatalogObjectsTest, WireDetails) {
  THdfsTable table;
  // operator[] creates the entry. Keys are inserted as 9 then -3, but std::map iterates in key
  // order, so -3 goes out first.
  table.partitions[9].__set_id(9);
  table.partitions[-3].__set_id(-3);
  WireValue partitions = Inspect(table).Field(4);
  EXPECT_EQ(tt::T_I64, partitions.key_type);
  EXPECT_EQ(tt::T_STRUCT, partitions.elem_type);
  // The inspector lists a map flat, as key, value, key, value: two partitions give four elements,
  // with keys at 0 and 2 and structs at 1 and 3. This is an ASSERT because the lines below index
  // into the list.
  ASSERT_EQ(4u, partitions.elems.size());
  EXPECT_EQ(-3, partitions.elems[0].i);
  EXPECT_EQ(9, partitions.elems[2].i);

  WireValue partition = Inspect(THdfsPartition());
  EXPECT_EQ(tt::T_BYTE, partition.Field(1).type);
  // Field 7 is partitionKeyExprs. It is written as an empty list even though nothing set it, so a
  // receiver sees the field in either case.
  EXPECT_EQ(tt::T_LIST, partition.Field(7).type);
  EXPECT_EQ(0u, partition.Field(7).elems.size());

  // As the query server fills a result schema.
  hive::Schema schema;
  hive::FieldSchema column;
  column.__set_name("c");
  column.__set_type("int");
  schema.__set_fieldSchemas({column});
  WireValue wire = Inspect(schema);
  // Only field 1 of the schema was set, yet the map in field 2 is on the wire with no entries. The
  // same holds one level down, where the column's third field is written without having been set.
  EXPECT_EQ(0u, wire.Field(2).elems.size());
  EXPECT_EQ(tt::T_MAP, wire.Field(2).type);
  EXPECT_EQ((Ids{1, 2, 3}), wire.Field(1).elems[0].Ids());
  EXPECT_EQ("", wire.Field(1).elems[0].Field(3).s);
}

// Every catalog structure has a required field, so a bare stop is rejected.
TEST(CatalogObjectsTest, EveryStructureNeedsItsRequiredFields) {
  const std::string stop = WireBuilder().End().bytes();
  // std::function gives readers of unrelated struct types one signature, so a single loop can feed
  // the same bytes to each of them.
  const std::vector<std::pair<const char*, std::function<Status(const std::string&)>>>
      readers = {
          {"TPartitionKeyValue", ReaderOf<TPartitionKeyValue>()},
          {"TTableName", ReaderOf<TTableName>()},
          {"TTableStats", ReaderOf<TTableStats>()},
          {"TColumnStats", ReaderOf<TColumnStats>()},
          {"TColumn", ReaderOf<TColumn>()},
          {"THdfsFileBlock", ReaderOf<THdfsFileBlock>()},
          {"THdfsFileDesc", ReaderOf<THdfsFileDesc>()},
          {"THdfsPartition", ReaderOf<THdfsPartition>()},
          {"THdfsTable", ReaderOf<THdfsTable>()},
          {"THBaseTable", ReaderOf<THBaseTable>()},
          {"TDataSource", ReaderOf<TDataSource>()},
          {"TDataSourceTable", ReaderOf<TDataSourceTable>()},
          {"TTable", ReaderOf<TTable>()},
          {"TDatabase", ReaderOf<TDatabase>()},
          {"TRole", ReaderOf<TRole>()},
          {"TPrivilege", ReaderOf<TPrivilege>()},
          {"THdfsCachePool", ReaderOf<THdfsCachePool>()},
          {"TCatalog", ReaderOf<TCatalog>()},
          {"TCatalogObject", ReaderOf<TCatalogObject>()},
          {"BooleanColumnStatsData", ReaderOf<hive::BooleanColumnStatsData>()},
          {"Decimal", ReaderOf<hive::Decimal>()},
          {"ColumnStatisticsObj", ReaderOf<hive::ColumnStatisticsObj>()},
          {"ColumnStatistics", ReaderOf<hive::ColumnStatistics>()},
          {"PartitionsByExprResult", ReaderOf<hive::PartitionsByExprResult>()},
          {"PartitionsByExprRequest", ReaderOf<hive::PartitionsByExprRequest>()},
      };
  for (const auto& r : readers) {
    SCOPED_TRACE(r.first);
    // A generated reader notes which required fields it has seen and checks them after the stop
    // marker, so even well-formed bytes fail here.
    EXPECT_FALSE(r.second(stop).ok());
  }
  // Metastore structures of default requiredness take anything.
  hive::Table table;
  EXPECT_TRUE(ReadWire(stop, &table).ok());
}

// Appends fields 1 to 6, 8 and 9 of a THdfsPartition, leaving out 7. The struct stays open: the
// caller may add optional fields and must then call End(). With block_size_as_i64 set, field 8
// gets a type the reader does not expect. The builder passed in is returned for chaining.
WireBuilder& PartitionFields(WireBuilder& b, bool block_size_as_i64) {
  b.Byte(1, '\n').Byte(2, ',').Byte(3, 2).Byte(4, 3).Byte(5, '\\').I32(6, 42);
  if (block_size_as_i64) {
    b.I64(8, 0);
  } else {
    b.I32(8, 0);
  }
  return b.I32(9, THdfsCompression::GZIP);
}

TEST(CatalogObjectsTest, Reading) {
  // Without partitionKeyExprs: accepted, flag clear, written again as empty.
  WireBuilder input;
  THdfsPartition partition;
  ASSERT_TRUE(ReadWire(PartitionFields(input, false).End().bytes(), &partition).ok());
  EXPECT_FALSE(partition.__isset.partitionKeyExprs);
  // An enum travels as a plain i32 and is cast without a range check, so 42 is kept although no
  // enumerator has that value. Code that switches on fileFormat has to cope with unknown values.
  EXPECT_EQ(42, partition.fileFormat);
  EXPECT_EQ(0u, _THdfsFileFormat_VALUES_TO_NAMES.count(42));
  // The clear flag does not suppress field 7 on output, so reading and rewriting a partition can
  // add a field its sender left out.
  EXPECT_EQ((Ids{1, 2, 3, 4, 5, 6, 7, 8, 9}), Inspect(partition).Ids());

  // blockSize of the wrong type counts as missing, and the whole structure
  // is consumed before the reader gives up.
  WireBuilder wrong;
  // The three raw bytes follow the stop marker and serve as a gauge: if exactly three remain
  // unread later, the reader consumed the struct and nothing beyond it.
  PartitionFields(wrong, true).End().Raw("xyz");
  std::string bytes = wrong.bytes();
  // The buffer observes the string's memory without copying it, so bytes must outlive mem and stay
  // unmodified. Reading through the protocol directly exposes the exception type and the leftover
  // byte count.
  auto mem = std::make_shared<apache::thrift::transport::TMemoryBuffer>(
      reinterpret_cast<uint8_t*>(bytes.data()), static_cast<uint32_t>(bytes.size()));
  tt::TBinaryProtocol in(mem);
  THdfsPartition rejected;
  try {
    rejected.read(&in);
    FAIL() << "blockSize as i64 was accepted";
  } catch (const tt::TProtocolException& e) {
    EXPECT_EQ(tt::TProtocolException::INVALID_DATA, e.getType());
  }
  // Field 9 comes after the mistyped field 8 and was still stored. A failed read therefore leaves
  // a partly filled object, which callers should discard.
  EXPECT_EQ(THdfsCompression::GZIP, rejected.compression);
  EXPECT_EQ(3u, mem->available_read());  // only the bytes after the structure

  // A nested required field missing leaves the enclosing reader at once.
  std::string catalog = WireBuilder().Struct(1).I64(1, 5).End().I32(99, 1).End().bytes();
  auto catalog_mem = std::make_shared<apache::thrift::transport::TMemoryBuffer>(
      reinterpret_cast<uint8_t*>(catalog.data()), static_cast<uint32_t>(catalog.size()));
  tt::TBinaryProtocol catalog_in(catalog_mem);
  TCatalog tcatalog;
  EXPECT_THROW(tcatalog.read(&catalog_in), tt::TProtocolException);
  std::string name;
  TType type;
  int16_t id;
  // Reads the next field header to learn where the exception left the stream. The inner struct was
  // consumed through its stop marker, and the outer reader never reached field 99, so that header
  // comes next.
  catalog_in.readFieldBegin(name, type, id);
  EXPECT_EQ(99, id);

  TCatalogObject object;
  // The kind and the payload are independent on the wire: a value outside the named kinds survives
  // the round trip, and no member is implied by it.
  object.type = static_cast<TCatalogObjectType::type>(-1);
  TCatalogObject object_back;
  ASSERT_TRUE(ReadWire(WireBytes(object), &object_back).ok());
  EXPECT_EQ(-1, object_back.type);
  EXPECT_FALSE(object_back.__isset.db);

  TCatalogObject database;
  database.type = TCatalogObjectType::DATABASE;
  database.__set_db(TDatabase());
  TCatalogObject database_back;
  ASSERT_TRUE(ReadWire(WireBytes(database), &database_back).ok());
  EXPECT_TRUE(database_back.__isset.db);
  EXPECT_FALSE(database_back.__isset.table);
  EXPECT_FALSE(database_back.__isset.catalog);
}

// A repeated map key reads into the same entry again: the later occurrence
// overwrites what it carries and keeps the rest.
TEST(CatalogObjectsTest, RepeatedPartitionKeyMerges) {
  WireBuilder b;
  b.String(1, "/base").StringList(2, {}).String(3, "__NULL__");
  // The header announces two entries, and exactly two must follow. Each is a raw key with no field
  // header, then a struct closed by its own End().
  b.Map(4, tt::T_I64, tt::T_STRUCT, 2);
  b.RawI64(7);
  PartitionFields(b, false).String(11, "/first").End();
  b.RawI64(7);
  PartitionFields(b, false).I64(15, 70).End();
  // Field 5 comes after the map, and the outer End() closes the table.
  b.String(5, "\\N").End();
  THdfsTable table;
  ASSERT_TRUE(ReadWire(b.bytes(), &table).ok());
  ASSERT_EQ(1u, table.partitions.size());
  // The first entry for key 7 carries the location, the second only the id 70. Both are read into
  // the same map slot, so the result holds "/first" and 70 together.
  EXPECT_EQ("/first", table.partitions[7].location);
  EXPECT_EQ(70, table.partitions[7].id);
  EXPECT_TRUE(table.partitions[7].__isset.location);
}

TEST(CatalogObjectsTest, ContainersRoundTrip) {
  THdfsFileBlock block;
  block.replica_host_idxs = {};
  // std::vector<bool> packs its elements and hands out proxies instead of bool references, so
  // mixed values check that each one lands in its own position.
  block.__set_is_replica_cached({true, false, true});
  block.__set_disk_ids({});
  THdfsFileBlock block_back;
  ASSERT_TRUE(ReadWire(WireBytes(block), &block_back).ok());
  EXPECT_EQ(block, block_back);
  // An optional list that is present but empty stays distinct from an absent one.
  EXPECT_TRUE(block_back.__isset.disk_ids);

  THBaseTable hbase;
  hbase.__set_binary_encoded({false, true});
  THBaseTable hbase_back;
  ASSERT_TRUE(ReadWire(WireBytes(hbase), &hbase_back).ok());
  EXPECT_EQ(hbase.binary_encoded, hbase_back.binary_encoded);

  hive::SkewedInfo skew;
  // The map key is itself a list of strings, so the reader must finish the whole key before it can
  // look up the entry.
  skew.skewedColValueLocationMaps[{"a", "b"}] = "/x";
  skew.skewedColValueLocationMaps[{}] = "/y";
  hive::SkewedInfo skew_back;
  ASSERT_TRUE(ReadWire(WireBytes(skew), &skew_back).ok());
  EXPECT_EQ(skew.skewedColValueLocationMaps, skew_back.skewedColValueLocationMaps);

  // The metastore table inside a catalog table keeps its content.
  TTable table;
  hive::Table metastore;
  metastore.tableName = "t";
  metastore.sd.cols.push_back(hive::FieldSchema());
  metastore.sd.serdeInfo.parameters["k"] = "v";
  table.__set_metastore_table(metastore);
  TTable table_back;
  ASSERT_TRUE(ReadWire(WireBytes(table), &table_back).ok());
  // tableName was assigned without its setter, so its flag differs after reading. Equality still
  // holds, because generated comparison looks at flags for optional fields only.
  EXPECT_EQ(table.metastore_table, table_back.metastore_table);
}

TEST(CatalogObjectsTest, CompressionMap) {
  const std::map<std::string, THdfsCompression::type>& map =
      g_CatalogObjects_constants.COMPRESSION_MAP;
  const std::map<std::string, THdfsCompression::type> expected = {
      {"", THdfsCompression::NONE},         {"none", THdfsCompression::NONE},
      {"deflate", THdfsCompression::DEFAULT}, {"gzip", THdfsCompression::GZIP},
      {"bzip2", THdfsCompression::BZIP2},   {"snappy", THdfsCompression::SNAPPY},
  };
  EXPECT_EQ(expected, map);
  // Lookup is exact and case-sensitive: "none" is a key while "NONE" is not.
  for (const char* unnamed : {"deflate_raw", "snappy_blocked", "lzo", "NONE"}) {
    EXPECT_EQ(0u, map.count(unnamed)) << unnamed;
  }
  // Walking from a kind to its name finds the first key in byte order.
  std::string none_name = "unset";
  // Two keys map to NONE, so the break decides the answer: without it the later key would replace
  // the first.
  for (const auto& entry : map) {
    if (entry.second == THdfsCompression::NONE) {
      none_name = entry.first;
      break;
    }
  }
  EXPECT_EQ("", none_name);
}

TEST(CatalogObjectsTest, SwapExchangesPresence) {
  TCatalogObject a, b;
  a.__set_db(TDatabase());
  b.__set_table(TTable());
  b.table.tbl_name = "t";
  // The unqualified call finds the generated swap, which exchanges the __isset flags along with
  // the members. Moving the members alone would leave tbl_name in a while a still claimed to hold
  // a db.
  swap(a, b);
  EXPECT_TRUE(a.__isset.table);
  EXPECT_FALSE(a.__isset.db);
  EXPECT_EQ("t", a.table.tbl_name);
  EXPECT_TRUE(b.__isset.db);
  EXPECT_FALSE(b.__isset.table);
}

// A union holds exactly one member: a setter clears the others, and a value
// with none or several present is refused on write.
TEST(MetastoreTest, ColumnStatisticsUnion) {
  hive::ColumnStatisticsData data;
  data.__set_longStats(hive::LongColumnStatsData());
  data.__set_doubleStats(hive::DoubleColumnStatsData());
  EXPECT_FALSE(data.__isset.longStats);
  EXPECT_TRUE(data.__isset.doubleStats);
  hive::ColumnStatisticsData back;
  ASSERT_TRUE(ReadWire(WireBytes(data), &back).ok());
  EXPECT_EQ(data, back);
  EXPECT_EQ((Ids{3}), Inspect(data).Ids());

  ThriftSerializer serializer(false);
  std::string bytes;
  for (int present : {0, 2}) {
    hive::ColumnStatisticsData bad;
    // The flags are raised directly because the setters would clear each other and never produce
    // two present members. With 0, the value stays as constructed, with none present.
    if (present == 2) {
      bad.__isset.booleanStats = true;
      bad.__isset.binaryStats = true;
    }
    Status status = serializer.Serialize(bad, &bytes);
    EXPECT_EQ("Couldn't serialize thrift object:\nUnion must have one set value.",
              status.GetErrorMsg());
  }

  // Reading accepts several members.
  std::string two = WireBuilder()
      .Struct(1).I64(1, 1).I64(2, 2).I64(3, 3).End()
      .Struct(5).I64(1, 1).Double(2, 0.5).I64(3, 3).End()
      .End().bytes();
  hive::ColumnStatisticsData read;
  // The one-member rule is enforced on writing, not on reading, so a value received like this
  // cannot be serialized again as it stands.
  ASSERT_TRUE(ReadWire(two, &read).ok());
  EXPECT_TRUE(read.__isset.booleanStats);
  EXPECT_TRUE(read.__isset.binaryStats);
}

TEST(MetastoreTest, RequiredFieldsOfStatistics) {
  // Field 2 of a Decimal is unknown and skipped.
  hive::Decimal decimal;
  ASSERT_TRUE(ReadWire(
      WireBuilder().String(1, "\x01").I32(2, 9).I16(3, 2).End().bytes(), &decimal).ok());
  EXPECT_EQ(2, decimal.scale);
  // decimal still holds scale 2 from the read above, yet this read fails: required fields must
  // appear in the current input, and earlier content does not count.
  EXPECT_FALSE(ReadWire(WireBuilder().String(1, "\x01").End().bytes(), &decimal).ok());

  hive::DoubleColumnStatsData stats;
  // Field 4 is present but arrives as an i32, which is not its declared type. It is skipped and
  // then counts as missing, like blockSize above.
  EXPECT_FALSE(ReadWire(WireBuilder().Double(1, 0).Double(2, 1).I64(3, 0).I32(4, 5)
                            .End().bytes(), &stats).ok());
}

TEST(MetastoreTest, ExceptionsDescribeThemselvesAsTheLibraryDoes) {
  hive::NoSuchObjectException e;
  e.__set_message("missing");
  // The message field belongs to the generated struct and is not passed to the TException base, so
  // what() stays generic. Handlers that need the text must read e.message.
  EXPECT_STREQ("Default TException.", e.what());
}

TEST(MetastoreDeathTest, PartitionsRefuseToBeOrdered) {
  hive::Partition a, b;
  // The comparison ends the process, so Partition cannot serve as a std::set element or std::map
  // key, or be sorted with the default order. EXPECT_DEATH runs the statement in a child process,
  // which keeps the test itself alive.
  EXPECT_DEATH((void)(a < b), "This should not get called.");
}

}  // namespace
}  // namespace orvex
