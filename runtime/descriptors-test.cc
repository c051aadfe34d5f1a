// Copyright (c) the Orvex developers.

#include "runtime/descriptors.h"

#include <functional>
#include <memory>
#include <random>

#include <gtest/gtest.h>

#include <llvm/IR/DataLayout.h>
#include <llvm/IR/DerivedTypes.h>
#include <llvm/IR/LLVMContext.h>
#include <llvm/MC/TargetRegistry.h>
#include <llvm/Support/Host.h>
#include <llvm/Support/TargetSelect.h>
#include <llvm/Target/TargetMachine.h>
#include <llvm/Target/TargetOptions.h>

#include "exprs/expr.h"
#include "generated/Descriptors_types.h"
#include "generated/Exprs_types.h"
#include "runtime/decimal-value.h"
#include "runtime/descriptors-test-util.h"
#include "runtime/mem-pool.h"
#include "runtime/mem-tracker.h"
#include "runtime/raw-value.h"
#include "runtime/string-value.h"
#include "runtime/tuple.h"
#include "util/cpu-info.h"
#include "util/object-pool.h"

namespace orvex {

namespace {

// Tests how DescriptorTbl::Create turns a thrift descriptor table into table, tuple, slot and
// partition descriptors, and what those descriptors then answer. Small helpers build thrift
// literals, tables, partitions, slots and tuples, and Fixture joins them into one valid table,
// which tests use as it is, damage in one place or mutate at random. Other tests build tables with
// DescriptorTblBuilder, to check row descriptors and to compare planner layouts with the struct
// layout LLVM computes. In each test the ObjectPool handed to Create is declared before the
// descriptors are used and outlives them.
TColumnType MakeType(TPrimitiveType::type type) {
  TColumnType result;
  result.type = type;
  return result;
}

// The result is a tree of one node: with num_children 0 the node list is complete after it. The
// fill callback runs once node type, column type and child count are set, so it only has to add
// the value that belongs to the node type.
TExpr MakeLiteral(TExprNodeType::type node_type, TPrimitiveType::type type,
                  const std::function<void(TExprNode*)>& fill) {
  TExprNode node;
  node.node_type = node_type;
  node.type = MakeType(type);
  node.num_children = 0;
  fill(&node);
  TExpr expr;
  expr.nodes.push_back(node);
  return expr;
}

// Type and value are independent here, so a test can also ask for a literal that makes no sense,
// such as 300 with type STRING. The __set_ call marks the optional member as present; the value is
// then written into it in place.
TExpr IntLiteral(TPrimitiveType::type type, int64_t value) {
  return MakeLiteral(TExprNodeType::INT_LITERAL, type,
                     [value](TExprNode* n) { n->__set_int_literal(TIntLiteral()); n->int_literal.value = value; });
}

TExpr StringLiteral(const std::string& value) {
  return MakeLiteral(TExprNodeType::STRING_LITERAL, TPrimitiveType::STRING,
                     [value](TExprNode* n) { n->__set_string_literal(TStringLiteral()); n->string_literal.value = value; });
}

TExpr NullLiteral() {
  return MakeLiteral(TExprNodeType::NULL_LITERAL, TPrimitiveType::NULL_TYPE,
                     [](TExprNode*) {});
}

// Two columns of which the first, year, is the clustering column. The HDFS and HBase parts stay
// unset, so a caller that wants a table of those types must fill its part and raise its __isset
// flag.
TTableDescriptor MakeTable(int id, TTableType::type type, const std::string& name) {
  TTableDescriptor t;
  t.id = id;
  t.tableType = type;
  t.numCols = 2;
  t.numClusteringCols = 1;
  t.__set_colNames({"year", "name"});
  t.tableName = name;
  t.dbName = "sales";
  return t;
}

// The id also ends the location, whatever the key values are: id 20 gives
// /warehouse/orders/year=20 even though its first key is 2014.
THdfsPartition MakePartition(int64_t id, const std::vector<TExpr>& keys) {
  THdfsPartition p;
  p.lineDelim = '\n';
  p.fieldDelim = ',';
  p.collectionDelim = '|';
  p.mapKeyDelim = ':';
  p.escapeChar = '\\';
  p.fileFormat = THdfsFileFormat::TEXT;
  p.__set_partitionKeyExprs(keys);
  p.blockSize = 1024;
  p.compression = THdfsCompression::SNAPPY;
  p.__set_location("/warehouse/orders/year=" + std::to_string(id));
  p.__set_id(id);
  return p;
}

// The column position is the slot id. A null_bit of -1 stands for a slot that cannot be null. The
// slot index is separate from the id, so a test can put the fields in another order than the slots
// or pass indexes that number nothing.
TSlotDescriptor MakeSlot(int id, int parent, TColumnType type, int offset, int null_byte,
                         int null_bit, int slot_idx, bool materialized = true) {
  TSlotDescriptor s;
  s.id = id;
  s.parent = parent;
  s.slotType = type;
  s.columnPos = id;
  s.byteOffset = offset;
  s.nullIndicatorByte = null_byte;
  s.nullIndicatorBit = null_bit;
  s.slotIdx = slot_idx;
  s.isMaterialized = materialized;
  return s;
}

TTupleDescriptor MakeTuple(int id, int byte_size, int num_null_bytes, int table_id = -1) {
  TTupleDescriptor t;
  t.id = id;
  t.byteSize = byte_size;
  t.numNullBytes = num_null_bytes;
  // A tuple of no table leaves the optional field unset rather than sending -1, which would be
  // looked up as a table id.
  if (table_id >= 0) t.__set_tableId(table_id);
  return t;
}

// Three tables (HDFS with two partitions, HBase, data source), a tuple of
// the HDFS table with an INT, a STRING, a STRING not materialized and a
// BIGINT without null bit, and a tuple of no table.
TDescriptorTable Fixture() {
  TDescriptorTable tbl;
  TTableDescriptor hdfs = MakeTable(1, TTableType::HDFS_TABLE, "orders");
  hdfs.hdfsTable.hdfsBaseDir = "/warehouse/orders";
  hdfs.hdfsTable.nullPartitionKeyValue = "__NULL__";
  hdfs.hdfsTable.nullColumnValue = "\\N";
  // The key value 2014 differs from the partition id 20, so a test that reads 2014 knows it came
  // from the key expression.
  hdfs.hdfsTable.partitions[20] = MakePartition(20, {IntLiteral(TPrimitiveType::INT, 2014),
                                                     StringLiteral("eu")});
  hdfs.hdfsTable.partitions[10] = MakePartition(10, {NullLiteral(), StringLiteral("")});
  // Writing into hdfsTable member by member does not mark it as present. Without this flag Create
  // refuses the table as one without its HDFS description.
  hdfs.__isset.hdfsTable = true;
  tbl.tableDescriptors.push_back(hdfs);

  TTableDescriptor hbase = MakeTable(2, TTableType::HBASE_TABLE, "clicks");
  hbase.hbaseTable.tableName = "web:clicks";
  hbase.hbaseTable.families = {":key", "d"};
  hbase.hbaseTable.qualifiers = {"", "url"};
  hbase.__isset.hbaseTable = true;
  tbl.tableDescriptors.push_back(hbase);

  tbl.tableDescriptors.push_back(MakeTable(3, TTableType::DATA_SOURCE_TABLE, "feed"));
  tbl.__isset.tableDescriptors = true;

  // Tuple 0 has its null byte at 0, the INT at 4 to 7, the STRING at 8 to 23 and the BIGINT at 24
  // to 31. Bytes 32 to 39 belong to no slot. Tuple 1 is filled exactly by one DOUBLE and has no
  // null bytes.
  tbl.tupleDescriptors.push_back(MakeTuple(0, 40, 1, 1));
  tbl.tupleDescriptors.push_back(MakeTuple(1, 8, 0));
  // Slot 2 is not materialized, so it has offset and slot index -1, but it keeps a null bit. Slot
  // indexes number the materialized slots only, which is why slot 3 has index 2.
  tbl.slotDescriptors = {
      MakeSlot(0, 0, MakeType(TPrimitiveType::INT), 4, 0, 0, 0),
      MakeSlot(1, 0, MakeType(TPrimitiveType::STRING), 8, 0, 1, 1),
      MakeSlot(2, 0, MakeType(TPrimitiveType::STRING), -1, 0, 2, -1, false),
      MakeSlot(3, 0, MakeType(TPrimitiveType::BIGINT), 24, 0, -1, 2),
      MakeSlot(4, 1, MakeType(TPrimitiveType::DOUBLE), 0, 0, -1, 0),
  };
  tbl.__isset.slotDescriptors = true;
  return tbl;
}

// The row is null because partition keys are literals and need none. A null result is an SQL NULL;
// otherwise the expression must be of type INT, since the result is read as an int32_t.
std::string IntValueOf(Expr* expr) {
  void* v = expr->GetValue(nullptr);
  return v == nullptr ? "NULL" : std::to_string(*static_cast<int32_t*>(v));
}

std::string StringValueOf(Expr* expr) {
  void* v = expr->GetValue(nullptr);
  return v == nullptr ? "NULL" : static_cast<StringValue*>(v)->DebugString();
}

}  // namespace

TEST(DescriptorTblTest, BuildsTablesTuplesAndSlots) {
  ObjectPool pool;
  DescriptorTbl* tbl;
  ASSERT_TRUE(DescriptorTbl::Create(&pool, Fixture(), &tbl).ok());

  // The cast gives null if Create picked another descriptor class for the table type, so it tests
  // the type as well as the lookup.
  auto* hdfs = dynamic_cast<HdfsTableDescriptor*>(tbl->GetTableDescriptor(1));
  ASSERT_NE(nullptr, hdfs);
  EXPECT_EQ("orders", hdfs->name());
  EXPECT_EQ("", hdfs->avro_schema());
  // An id that names no partition gives null; callers have to check for it.
  EXPECT_EQ(nullptr, hdfs->GetPartition(11));
  HdfsPartitionDescriptor* p20 = hdfs->GetPartition(20);
  ASSERT_NE(nullptr, p20);
  EXPECT_EQ("/warehouse/orders/year=20", p20->location());
  EXPECT_EQ(THdfsCompression::SNAPPY, p20->compression());
  ASSERT_EQ(2u, p20->partition_key_values().size());
  EXPECT_EQ("2014", IntValueOf(p20->partition_key_values()[0]));
  EXPECT_EQ("eu", StringValueOf(p20->partition_key_values()[1]));
  HdfsPartitionDescriptor* p10 = hdfs->GetPartition(10);
  EXPECT_EQ("NULL", IntValueOf(p10->partition_key_values()[0]));
  EXPECT_EQ("", StringValueOf(p10->partition_key_values()[1]));
  // Partitions in ascending id order, whatever the wire order.
  EXPECT_EQ(
      "HdfsTable(#cols=2 #clustering_cols=1 col_names=[year:name]"
      " hdfs_base_dir='/warehouse/orders' partitions=["
      " (id: 10, partition:  file_format=0' line_delim='\n' field_delim=',' coll_delim='|'"
      " escape_char='\\')),"
      " (id: 20, partition:  file_format=0' line_delim='\n' field_delim=',' coll_delim='|'"
      " escape_char='\\'))]"
      " null_partition_key_value='__NULL__' null_column_value='\\N'",
      hdfs->DebugString());

  auto* hbase = dynamic_cast<HBaseTableDescriptor*>(tbl->GetTableDescriptor(2));
  ASSERT_NE(nullptr, hbase);
  ASSERT_EQ(2u, hbase->cols().size());
  // The fixture sends no binary-encoded flags, which counts as false for each column. A list that
  // is sent must have one flag per column, as a case of RejectsMalformedTables shows.
  EXPECT_FALSE(hbase->cols()[1].binary_encoded);
  // Columns print as family, qualifier and binary flag joined by colons, so d:url:0 is family d,
  // qualifier url, not binary encoded.
  EXPECT_EQ("HBaseTable(#cols=2 #clustering_cols=1 col_names=[year:name] table=web:clicks"
            " cols=[:key::0 d:url:0])",
            hbase->DebugString());
  EXPECT_EQ("DataSourceTable(#cols=2 #clustering_cols=1 col_names=[year:name])",
            tbl->GetTableDescriptor(3)->DebugString());
  EXPECT_EQ(nullptr, tbl->GetTableDescriptor(4));

  TupleDescriptor* tuple = tbl->GetTupleDescriptor(0);
  ASSERT_NE(nullptr, tuple);
  // The tuple's table id 1 is resolved to the very descriptor that the table lookup returns, not
  // to an equal one.
  EXPECT_EQ(hdfs, tuple->table_desc());
  EXPECT_EQ(nullptr, tbl->GetTupleDescriptor(1)->table_desc());
  ASSERT_EQ(4u, tuple->slots().size());
  EXPECT_EQ(3, tuple->num_materialized_slots());
  // The STRING slot that is not materialized is a slot but no string slot.
  ASSERT_EQ(1u, tuple->string_slots().size());
  EXPECT_EQ(1, tuple->string_slots()[0]->id());
  // slot_size() is 0 for a STRING although the slot takes 16 bytes of the tuple, so it cannot be
  // used to compute where a slot ends.
  EXPECT_EQ(0, tuple->string_slots()[0]->slot_size());
  EXPECT_TRUE(hdfs->IsClusteringCol(tbl->GetSlotDescriptor(0)));
  EXPECT_FALSE(hdfs->IsClusteringCol(tbl->GetSlotDescriptor(1)));

  // Null bit -1 becomes mask 0, which is what makes the slot not nullable; the byte offset 0 in
  // the string below then means nothing.
  SlotDescriptor* no_null_bit = tbl->GetSlotDescriptor(3);
  EXPECT_FALSE(no_null_bit->is_nullable());
  EXPECT_TRUE(tbl->GetSlotDescriptor(1)->is_nullable());
  EXPECT_EQ("Slot(id=3 type=BIGINT col=3 offset=24 null=(offset=0 mask=0) slot_idx=2"
            " field_idx=-1)",
            no_null_bit->DebugString());
  EXPECT_EQ("Tuple(id=1 size=8 slots=[Slot(id=4 type=DOUBLE col=4 offset=0"
            " null=(offset=0 mask=0) slot_idx=0 field_idx=-1)])",
            tbl->GetTupleDescriptor(1)->DebugString());
  // The mask is one shifted left by the bit number and is printed in hexadecimal: bit 3 gives 8,
  // bit 7 gives 80.
  EXPECT_EQ("(offset=1 mask=8)", NullIndicatorOffset(1, 3).DebugString());
  EXPECT_EQ("(offset=0 mask=80)", NullIndicatorOffset(0, 7).DebugString());

  // The vector starts with a null entry to show that GetTupleDescs replaces the content: the size
  // afterwards is 2, not 3.
  std::vector<TupleDescriptor*> tuples = {nullptr};
  tbl->GetTupleDescs(&tuples);
  EXPECT_EQ(2u, tuples.size());
  EXPECT_EQ(0u, tbl->DebugString().find("tuples:\n"));
}

// Every way a peer's descriptor table can be wrong gives an error, never a
// crash, and the table pointer is set regardless.
TEST(DescriptorTblTest, RejectsMalformedTables) {
  // A case changes a valid table through damage and names a part of the message that must come
  // back. Where one change would break a second rule as well, damage adjusts the rest, so the
  // message points at the fault that is meant.
  struct Case {
    const char* name;
    std::function<void(TDescriptorTable*)> damage;
    const char* error;
  };
  const TColumnType kString = MakeType(TPrimitiveType::STRING);
  // Both parameters are marked as present, so a case built with this fails on their values and not
  // because one is absent.
  auto decimal = [](int precision, int scale) {
    TColumnType t = MakeType(TPrimitiveType::DECIMAL);
    t.__set_precision(precision);
    t.__set_scale(scale);
    return t;
  };
  // Numeric cases sit at the edge of a rule. A BIGINT at offset 36 ends at 44, past the 40 bytes
  // of tuple 0. At offset 20 it covers 20 to 27 and meets the STRING at 8 to 23. At offset
  // 2147483645 the end, offset plus 8, no longer fits in 32 bits; a check that added them in an
  // int could wrap to a negative end and accept the slot.
  std::vector<Case> cases = {
      {"unknown parent tuple",
       [](TDescriptorTable* t) { t->slotDescriptors[1].parent = 7; },
       "unknown tid in slot descriptor msg"},
      {"unknown table of a tuple",
       [](TDescriptorTable* t) { t->tupleDescriptors[0].tableId = 9; },
       "tuple 0: unknown table id 9"},
      {"repeated table id",
       [](TDescriptorTable* t) { t->tableDescriptors[2].id = 1; },
       "repeated table id 1"},
      {"repeated tuple id",
       [](TDescriptorTable* t) { t->tupleDescriptors[1].id = 0; },
       "repeated tuple id 0"},
      {"repeated slot id",
       [](TDescriptorTable* t) { t->slotDescriptors[4].id = 2; },
       "repeated slot id 2"},
      {"negative tuple id",
       [](TDescriptorTable* t) {
         // The parent of slot 4 moves with the tuple, so the table stays consistent and the id
         // itself is the only fault.
         t->tupleDescriptors[1].id = -1;
         t->slotDescriptors[4].parent = -1;
       },
       "invalid tuple id -1"},
      {"view", [](TDescriptorTable* t) { t->tableDescriptors[2].tableType = TTableType::VIEW; },
       "invalid table type: 2"},
      {"unknown table type",
       [](TDescriptorTable* t) {
         // Enums travel as plain integers in thrift, so a peer can send a number that the enum
         // does not define; the cast imitates that.
         t->tableDescriptors[2].tableType = static_cast<TTableType::type>(77);
       },
       "invalid table type: 77"},
      {"HDFS table without HDFS part",
       [](TDescriptorTable* t) { t->tableDescriptors[0].__isset.hdfsTable = false; },
       "HDFS table 1 without its HDFS description"},
      {"HBase qualifiers short",
       [](TDescriptorTable* t) { t->tableDescriptors[1].hbaseTable.qualifiers.pop_back(); },
       "HBase table 2: 2 families, 1 qualifiers"},
      {"HBase flags short",
       [](TDescriptorTable* t) { t->tableDescriptors[1].hbaseTable.__set_binary_encoded({true}); },
       "and 1 binary-encoded flags"},
      {"column names short",
       [](TDescriptorTable* t) { t->tableDescriptors[2].colNames.pop_back(); },
       "table 3: 1 column names for 2 columns"},
      {"more clustering columns than columns",
       [](TDescriptorTable* t) { t->tableDescriptors[2].numClusteringCols = 3; },
       "table 3: 2 columns of which 3 clustering columns"},
      {"null bytes beyond the tuple",
       [](TDescriptorTable* t) { t->tupleDescriptors[1].numNullBytes = 9; },
       "tuple 1: 8 bytes of which 9 null-indicator bytes"},
      {"tuple id at the integer limit",
       [](TDescriptorTable* t) {
         // Tuple ids must be smaller than the number of tuples, here 0 or 1. INT32_MAX also
         // catches code that computes id + 1 in an int, which would overflow.
         t->tupleDescriptors[1].id = INT32_MAX;
         t->slotDescriptors[4].parent = INT32_MAX;
       },
       "tuple id 2147483647 in a descriptor table of 2 tuples"},
      // A row holding it would index an array of 10^8 entries.
      {"tuple id far beyond the table",
       [](TDescriptorTable* t) {
         t->tupleDescriptors[1].id = 100000000;
         t->slotDescriptors[4].parent = 100000000;
       },
       "tuple id 100000000 in a descriptor table of 2 tuples"},
      {"tuple id just past the table", [](TDescriptorTable* t) { t->tupleDescriptors[1].id = 2; },
       "tuple id 2 in a descriptor table of 2 tuples"},
      {"tuple larger than a memory-pool chunk",
       [](TDescriptorTable* t) { t->tupleDescriptors[1].byteSize = INT32_MAX; },
       "tuple 1: 2147483647 bytes, more than the 2147483640 of one memory-pool chunk"},
      {"materialized NULL slot",
       [](TDescriptorTable* t) {
         t->slotDescriptors[4].slotType = MakeType(TPrimitiveType::NULL_TYPE);
       },
       "slot 4: column type NULL cannot be stored in a tuple"},
      {"negative tuple size",
       [](TDescriptorTable* t) { t->tupleDescriptors[1].byteSize = -8; },
       "tuple 1: -8 bytes"},
      {"slot type without storage",
       [](TDescriptorTable* t) { t->slotDescriptors[4].slotType = MakeType(TPrimitiveType::DATE); },
       "slot 4: column type DATE cannot be stored in a tuple"},
      {"invalid slot type",
       [](TDescriptorTable* t) {
         t->slotDescriptors[4].slotType = MakeType(static_cast<TPrimitiveType::type>(99));
       },
       "slot 4: invalid column type 99"},
      {"CHAR slot",
       [](TDescriptorTable* t) {
         // With its length set this is a well-formed CHAR(4), so what is refused is storing it in
         // a tuple and not the type's parameters.
         t->slotDescriptors[4].slotType = MakeType(TPrimitiveType::CHAR);
         t->slotDescriptors[4].slotType.__set_len(4);
       },
       "slot 4: column type CHAR(4) cannot be stored"},
      {"length on an INT",
       [](TDescriptorTable* t) { t->slotDescriptors[0].slotType.__set_len(4); },
       "slot 0: column type INT with wrong parameters"},
      {"DECIMAL without scale",
       [](TDescriptorTable* t) {
         // The message prints the absent scale as 0. DECIMAL(9, 0) with the scale present is a
         // valid type, so the error is about the missing field.
         t->slotDescriptors[4].slotType = MakeType(TPrimitiveType::DECIMAL);
         t->slotDescriptors[4].slotType.__set_precision(9);
       },
       "slot 4: invalid DECIMAL(9, 0)"},
      {"DECIMAL of 39 digits",
       [&](TDescriptorTable* t) { t->slotDescriptors[4].slotType = decimal(39, 0); },
       "slot 4: invalid DECIMAL(39, 0)"},
      {"DECIMAL of 0 digits",
       [&](TDescriptorTable* t) { t->slotDescriptors[4].slotType = decimal(0, 0); },
       "slot 4: invalid DECIMAL(0, 0)"},
      {"DECIMAL scale above precision",
       [&](TDescriptorTable* t) { t->slotDescriptors[4].slotType = decimal(5, 6); },
       "slot 4: invalid DECIMAL(5, 6)"},
      {"DECIMAL without width in the tuple",
       [&](TDescriptorTable* t) { t->slotDescriptors[4].slotType = decimal(19, 2); },
       "slot 4: 16 bytes at offset 0 outside the 8 bytes of tuple 1"},
      {"null bit 8",
       [](TDescriptorTable* t) { t->slotDescriptors[0].nullIndicatorBit = 8; },
       "slot 0: null bit 8 of byte 0 outside the 1 null-indicator bytes of tuple 0"},
      {"null bit -2",
       [](TDescriptorTable* t) { t->slotDescriptors[0].nullIndicatorBit = -2; },
       "slot 0: null bit -2"},
      {"null byte beyond the null bytes",
       [](TDescriptorTable* t) { t->slotDescriptors[0].nullIndicatorByte = 1; },
       "slot 0: null bit 0 of byte 1 outside"},
      {"null bit in a tuple without null bytes",
       [](TDescriptorTable* t) { t->slotDescriptors[4].nullIndicatorBit = 0; },
       "slot 4: null bit 0 of byte 0 outside the 0 null-indicator bytes of tuple 1"},
      {"negative offset",
       [](TDescriptorTable* t) { t->slotDescriptors[0].byteOffset = -4; },
       "slot 0: 4 bytes at offset -4 outside the 40 bytes of tuple 0"},
      {"slot past the end",
       [](TDescriptorTable* t) { t->slotDescriptors[3].byteOffset = 36; },
       "slot 3: 8 bytes at offset 36 outside the 40 bytes of tuple 0"},
      {"STRING slot is 16 bytes wide",
       [&](TDescriptorTable* t) {
         // A STRING is a pointer of 8 bytes and a length of 4, padded to 16. With 15 bytes the
         // tuple is one byte short.
         t->slotDescriptors[4].slotType = kString;
         t->tupleDescriptors[1].byteSize = 15;
       },
       "slot 4: 16 bytes at offset 0 outside the 15 bytes of tuple 1"},
      {"offset near the integer limit",
       [](TDescriptorTable* t) { t->slotDescriptors[3].byteOffset = INT32_MAX - 2; },
       "slot 3: 8 bytes at offset 2147483645 outside"},
      {"slot over the null bytes",
       [](TDescriptorTable* t) { t->slotDescriptors[0].byteOffset = 0; },
       "slot 0 at offset 0 overlaps the 1 null-indicator bytes of tuple 0"},
      {"slots sharing bytes",
       [](TDescriptorTable* t) { t->slotDescriptors[3].byteOffset = 20; },
       "slot 3 at offset 20 overlaps slot 1 at offset 8 in tuple 0"},
      {"partition key of an unsupported node",
       [](TDescriptorTable* t) {
         // Only the node type changes; column type and literal value stay as they were. The error
         // from building the expression is passed on with the partition's id in front.
         t->tableDescriptors[0].hdfsTable.partitions[20].partitionKeyExprs[0].nodes[0].node_type =
             TExprNodeType::LITERAL_PRED;
       },
       "partition 20: bad partition key: Unknown expr node type: 12"},
      {"partition key literal of a type it cannot hold",
       [](TDescriptorTable* t) {
         // The node type says integer literal while the column type says STRING, a pair that must
         // be refused before anything reads the value as a string.
         t->tableDescriptors[0].hdfsTable.partitions[20].partitionKeyExprs[0] =
             IntLiteral(TPrimitiveType::STRING, 300);
       },
       "partition 20: bad partition key: Int literal of type STRING"},
      {"partition key with nodes left over",
       [](TDescriptorTable* t) {
         // The first node has no children, so it already forms the whole tree and the copy after
         // it belongs to nothing.
         TExpr& key = t->tableDescriptors[0].hdfsTable.partitions[20].partitionKeyExprs[0];
         key.nodes.push_back(key.nodes[0]);
       },
       "Expression tree only partially reconstructed. Not all thrift nodes were used."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case damages a fresh fixture, so faults do not pile up from one case to the next.
    TDescriptorTable thrift = Fixture();
    c.damage(&thrift);
    ObjectPool pool;
    // Starting from null lets the last check of the loop show that Create sets the pointer on
    // failure too.
    DescriptorTbl* tbl = nullptr;
    Status status = DescriptorTbl::Create(&pool, thrift, &tbl);
    ASSERT_FALSE(status.ok());
    EXPECT_NE(std::string::npos, status.GetErrorMsg().find(c.error)) << status.GetErrorMsg();
    EXPECT_NE(nullptr, tbl);
  }
}

// Whatever a peer changes in a valid table, a table that Create accepts can
// be used without touching memory outside its tuples: every slot written,
// every null bit set and tested, every string deep-copied, in tuples
// allocated to their exact size (so that AddressSanitizer sees each stray
// byte).
TEST(DescriptorTblTest, AcceptedTablesAreSafeToUse) {
  CpuInfo::Init();
  // The fixed seed repeats the same mutations on each run with the same standard library; the
  // distribution's draws may differ under another one.
  std::mt19937 rng(20261217);
  auto pick = [&rng](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  // Half of the draws are edge values around the fixture's offsets and sizes and at the integer
  // limits, the rest lie between -4 and 48, on both sides of the 40 bytes of tuple 0. The upper
  // bound 13 is the last index of kEdges and must follow when entries are added.
  auto any_int = [&]() {
    static const int kEdges[] = {-1, 0, 1, 7, 8, 15, 16, 23, 24, 39, 40, 41, INT32_MAX, INT32_MIN};
    return pick(0, 1) == 0 ? kEdges[pick(0, 13)] : pick(-4, 48);
  };
  int accepted = 0;
  for (int iteration = 0; iteration < 3000; ++iteration) {
    TDescriptorTable thrift = Fixture();
    // One to three changes are made; a later one may overwrite or undo an earlier one. The ranges
    // of pick match the five slots and two tuples of Fixture, so a change there needs one here.
    for (int m = pick(1, 3); m > 0; --m) {
      TSlotDescriptor& slot = thrift.slotDescriptors[pick(0, 4)];
      TTupleDescriptor& tuple = thrift.tupleDescriptors[pick(0, 1)];
      switch (pick(0, 10)) {
        case 0: slot.byteOffset = any_int(); break;
        case 1: slot.nullIndicatorByte = any_int(); break;
        // The usable bits are -1 to 7; the range adds two wrong values at either end. A wider
        // range would mostly give tables that are rejected at once.
        case 2: slot.nullIndicatorBit = pick(-3, 9); break;
        case 3: slot.parent = pick(-1, 2); break;
        case 4: slot.id = pick(-1, 5); break;
        case 5:
          slot.slotType = MakeType(static_cast<TPrimitiveType::type>(pick(0, 16)));
          // Other types keep no parameters. Precision and scale are drawn apart, so the scale is
          // often above the precision or one of them negative, and only some of the decimals are
          // valid.
          if (slot.slotType.type == TPrimitiveType::DECIMAL) {
            slot.slotType.__set_precision(pick(-1, 40));
            slot.slotType.__set_scale(pick(-1, 40));
          } else if (slot.slotType.type == TPrimitiveType::CHAR) {
            slot.slotType.__set_len(pick(-1, 8));
          }
          break;
        case 6: slot.isMaterialized = !slot.isMaterialized; break;
        case 7: tuple.byteSize = any_int(); break;
        case 8: tuple.numNullBytes = any_int(); break;
        case 9: {
          // The list mixes ids that are in range, which may repeat the other tuple's, with ids
          // that are negative or beyond a table of two tuples.
          static const int kIds[] = {-1, 0, 1, 2, 3, 100000000, INT32_MAX};
          tuple.id = kIds[pick(0, 6)];
          break;
        }
        // Slot indexes do not decide where bytes are written, and Create accepts odd ones. They
        // matter for GetLlvmStructFields below, which has to cope with any value.
        case 10: slot.slotIdx = any_int(); break;
      }
    }
    ObjectPool pool;
    DescriptorTbl* tbl;
    // A rejected table is a fine outcome here; whether the errors are the right ones is the
    // subject of RejectsMalformedTables.
    if (!DescriptorTbl::Create(&pool, thrift, &tbl).ok()) continue;
    ++accepted;
    // The pool charges its memory to the tracker, so the tracker is declared first and destroyed
    // last.
    MemTracker tracker;
    MemPool mem_pool(&tracker);
    std::vector<TupleDescriptor*> tuples;
    tbl->GetTupleDescs(&tuples);
    std::vector<int32_t> ids;
    for (TupleDescriptor* desc : tuples) {
      ids.push_back(desc->id());
      std::vector<ColumnType> fields;
      // The result is ignored, since false is the proper answer for mutated slot indexes. The call
      // stands before the size limit so that huge tuples go through it too.
      desc->GetLlvmStructFields(&fields);
      // Huge tuples are valid; only their slots' placement is of interest.
      if (desc->byte_size() > 4096) continue;
      std::unique_ptr<uint8_t[]> memory(new uint8_t[std::max(desc->byte_size(), 1)]);
      memset(memory.get(), 0, desc->byte_size());
      Tuple* t = reinterpret_cast<Tuple*>(memory.get());
      char chars[] = "characters";
      for (const SlotDescriptor* slot : desc->slots()) {
        // Slots that are not materialized are included, because their null bits must lie inside
        // the tuple as well. A slot without a null bit must read as not null even after SetNull.
        // Ending on SetNotNull leaves the strings visible to the deep copies below.
        t->SetNull(slot->null_indicator_offset());
        t->SetNotNull(slot->null_indicator_offset());
        EXPECT_FALSE(t->IsNull(slot->null_indicator_offset()));
        if (!slot->is_materialized()) continue;
        // The fill covers the slot's full width, so a slot that reaches past the tuple is caught
        // here.
        memset(t->GetSlot(slot->tuple_offset()), 0x5a, slot->type().GetSlotSize());
        // Two types cannot keep the fill pattern. As a STRING it would be a wild pointer that the
        // deep copy follows, and as a BOOLEAN it would be a value that C++ does not allow in a
        // bool. The length 10 leaves out the terminating zero of chars.
        if (slot->type().type == TYPE_STRING) {
          t->SetSlotValue(slot->tuple_offset(), StringValue(chars, 10));
        } else if (slot->type().type == TYPE_BOOLEAN) {
          t->SetSlotValue(slot->tuple_offset(), true);
        }
      }
      // Every stored value can be hashed, as joins and senders do.
      for (const SlotDescriptor* slot : desc->slots()) {
        if (!slot->is_materialized()) continue;
        RawValue::GetHashValue(t->GetSlot(slot->tuple_offset()), slot->type(), 0);
      }
      t->DeepCopy(*desc, &mem_pool, false);
      // The buffer is exactly as large as TotalByteSize says. If the copy into it used more or
      // fewer bytes, the size would disagree with the final offset, and an excess would also be
      // written past the buffer.
      std::vector<char> flat(t->TotalByteSize(*desc));
      char* cursor = flat.data();
      int64_t offset = 0;
      t->DeepCopy(*desc, &cursor, &offset, true);
      EXPECT_EQ(static_cast<int64_t>(flat.size()), offset);
    }
    // All tuples of the accepted table go into one row, and each id must then be found in it. This
    // is where a tuple id that is too large would do harm.
    RowDescriptor row(*tbl, ids, std::vector<bool>(ids.size(), true));
    for (int32_t id : ids) EXPECT_GE(row.GetTupleIdx(id), 0);
    mem_pool.FreeAll();
  }
  // The mutations must leave some tables valid for the test to mean anything.
  EXPECT_GT(accepted, 100);
}

// Slots are added in the order they arrive. Slot 0 is in place when slot 1 fails on its unknown
// parent, and the slots after it are not looked at, so tuple 0 has one slot. The unfinished table
// can still be queried.
TEST(DescriptorTblTest, StopsAtTheFirstBadSlot) {
  TDescriptorTable thrift = Fixture();
  thrift.slotDescriptors[1].parent = 7;
  ObjectPool pool;
  DescriptorTbl* tbl = nullptr;
  EXPECT_FALSE(DescriptorTbl::Create(&pool, thrift, &tbl).ok());
  ASSERT_NE(nullptr, tbl);
  EXPECT_NE(nullptr, tbl->GetSlotDescriptor(0));
  EXPECT_EQ(nullptr, tbl->GetSlotDescriptor(2));
  EXPECT_EQ(1u, tbl->GetTupleDescriptor(0)->slots().size());
}

TEST(RowDescriptorTest, MapsTupleIdsToRowIndexes) {
  DescriptorTblBuilder builder;
  // The builder numbers tuples from 0, so the ids are 0 to 3.
  for (int i = 0; i < 4; ++i) builder.AddTuple({ColumnType(TYPE_INT)});
  ObjectPool pool;
  DescriptorTbl* tbl = builder.Build(&pool);
  TupleDescriptor* a = tbl->GetTupleDescriptor(0);
  TupleDescriptor* b = tbl->GetTupleDescriptor(3);

  // The row holds tuple 3 at index 0 and tuple 0 at index 1. Ids 1 and 2 lie below the highest id
  // in the row but are not part of it, and map to -1.
  RowDescriptor row(*tbl, {3, 0}, {true, false});
  struct {
    int id;
    int idx;
  } cases[] = {{0, 1}, {1, -1}, {2, -1}, {3, 0}};
  for (const auto& c : cases) EXPECT_EQ(c.idx, row.GetTupleIdx(c.id)) << c.id;
  // An id above the highest in the row is a caller's mistake rather than a lookup that gives -1. A
  // debug check stops it, and the macro expects the death in debug builds only.
  EXPECT_DEBUG_DEATH(row.GetTupleIdx(4), "id < .*RowDescriptor: Tuple\\(id=3");
  // A row is an array of tuple pointers, here two of 8 bytes; the tuples' own sizes do not count.
  EXPECT_EQ(16, row.GetRowSize());
  // The 9 shows that ToThrift replaces what the vector held, and the result keeps the row's order,
  // not ascending ids.
  std::vector<int32_t> ids = {9};
  row.ToThrift(&ids);
  EXPECT_EQ((std::vector<int32_t>{3, 0}), ids);

  RowDescriptor copy(row);
  EXPECT_TRUE(copy.TupleIsNullable(0));
  EXPECT_FALSE(copy.TupleIsNullable(1));
  EXPECT_EQ(row.DebugString(), copy.DebugString());

  RowDescriptor ra({a}, {false});
  RowDescriptor rab({a, b}, {true, true});
  RowDescriptor rab_other_nulls({a, b}, {false, false});
  RowDescriptor rb({b}, {false});
  RowDescriptor empty;
  // A prefix must match from the first tuple on, so {b} is none of {a, b} although b is in it.
  // Nullability is not compared: two rows of the same tuples with other flags are equal. The empty
  // row is a prefix of any row, itself included.
  struct {
    const RowDescriptor* x;
    const RowDescriptor* y;
    bool prefix;
    bool equal;
  } pairs[] = {
      {&ra, &rab, true, false},          {&rab, &ra, false, false},
      {&rb, &rab, false, false},         {&rab, &rab_other_nulls, true, true},
      {&empty, &rab, true, false},       {&empty, &empty, true, true},
  };
  for (const auto& p : pairs) {
    EXPECT_EQ(p.prefix, p.x->IsPrefixOf(*p.y)) << p.x->DebugString() << p.y->DebugString();
    EXPECT_EQ(p.equal, p.x->Equals(*p.y)) << p.x->DebugString() << p.y->DebugString();
  }
}

namespace {

// An expression whose preparation fails or succeeds as told, counting calls.
class PreparedExpr : public Expr {
 public:
  PreparedExpr(bool fail, int* calls) : Expr(ColumnType(TYPE_INT)), fail_(fail), calls_(calls) {}

 protected:
  // The arguments are not used, so the test can prepare with a null state. Counting through a
  // pointer lets the test read the number of calls after the expression has gone to the pool.
  Status Prepare(RuntimeState*, const RowDescriptor&) override {
    ++*calls_;
    return fail_ ? Status("cannot prepare partition key") : Status::OK;
  }

 private:
  bool fail_;
  int* calls_;
};

}  // namespace

// TEST_F bodies are subclasses of this class, and C++ friendship is not inherited. The append to
// the partition's own member therefore sits in a static method here, where the test can call it.
class HdfsPartitionDescriptorTest : public testing::Test {
 protected:
  static void AddKey(HdfsPartitionDescriptor* partition, Expr* expr) {
    partition->partition_key_values_.push_back(expr);
  }
};

// The added key comes after the partition's two literals. Whether it succeeds or fails, the second
// PrepareExprs must return the first status without calling it again, so a failure is remembered
// and not retried.
TEST_F(HdfsPartitionDescriptorTest, PreparesOnceAndKeepsTheFirstResult) {
  for (bool fail : {false, true}) {
    SCOPED_TRACE(fail);
    ObjectPool pool;
    DescriptorTbl* tbl;
    ASSERT_TRUE(DescriptorTbl::Create(&pool, Fixture(), &tbl).ok());
    HdfsPartitionDescriptor* partition =
        static_cast<HdfsTableDescriptor*>(tbl->GetTableDescriptor(1))->GetPartition(20);
    int calls = 0;
    // The pool owns the expression from here on; the partition only keeps the pointer.
    AddKey(partition, pool.Add(new PreparedExpr(fail, &calls)));
    Status first = partition->PrepareExprs(nullptr);
    Status second = partition->PrepareExprs(nullptr);
    EXPECT_EQ(1, calls);
    EXPECT_EQ(!fail, first.ok());
    EXPECT_EQ(first.GetErrorMsg(), second.GetErrorMsg());
  }
}

// The layout of the tuple's code-generation struct under LLVM's own data
// layout for this machine, as the code generator will ask for it.
class LlvmLayoutTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The native target has to be registered first, because lookupTarget finds registered targets
    // only.
    llvm::InitializeNativeTarget();
    std::string error;
    std::string triple = llvm::sys::getProcessTriple();
    const llvm::Target* target = llvm::TargetRegistry::lookupTarget(triple, error);
    ASSERT_NE(nullptr, target) << error;
    std::unique_ptr<llvm::TargetMachine> machine(target->createTargetMachine(
        triple, "", "", llvm::TargetOptions(), llvm::None));
    // The layout is copied to the heap since it has to outlive the target machine, which is
    // destroyed when this method returns.
    data_layout_ = new llvm::DataLayout(machine->createDataLayout());
  }
  static void TearDownTestSuite() { delete data_layout_; }

  // The last argument, false, asks for a struct that is not packed, so LLVM inserts padding by
  // alignment. A packed struct would never match a tuple with gaps.
  llvm::StructType* Struct(const std::vector<llvm::Type*>& fields) {
    return llvm::StructType::get(context_, fields, false);
  }

  // What the code generator's GetType gives for each column type.
  llvm::Type* GetType(const ColumnType& type) {
    switch (type.type) {
      // An i1 still takes a whole byte in a struct, which agrees with a BOOLEAN slot.
      case TYPE_NULL:
      case TYPE_BOOLEAN: return llvm::Type::getInt1Ty(context_);
      case TYPE_TINYINT: return llvm::Type::getInt8Ty(context_);
      case TYPE_SMALLINT: return llvm::Type::getInt16Ty(context_);
      case TYPE_INT: return llvm::Type::getInt32Ty(context_);
      case TYPE_BIGINT: return llvm::Type::getInt64Ty(context_);
      case TYPE_FLOAT: return llvm::Type::getFloatTy(context_);
      case TYPE_DOUBLE: return llvm::Type::getDoubleTy(context_);
      // The pointer takes 8 bytes and the length 4; padding to the pointer's alignment makes 16,
      // the width of a STRING slot.
      case TYPE_STRING:
        return llvm::StructType::get(context_, {llvm::Type::getInt8PtrTy(context_),
                                                llvm::Type::getInt32Ty(context_)});
      // Two nested structs of one field each, an i64 and an i32. The nesting adds no bytes, and
      // padding brings the whole to 16.
      case TYPE_TIMESTAMP:
        return llvm::StructType::get(
            context_, std::vector<llvm::Type*>{
                          Struct({llvm::Type::getInt64Ty(context_)}),
                          Struct({llvm::Type::getInt32Ty(context_)})});
      // The integer is as wide as the decimal's bytes: 16 bytes give i128.
      case TYPE_DECIMAL: return llvm::Type::getIntNTy(context_, 8 * type.GetByteSize());
      default: return nullptr;
    }
  }

  // What GenerateLlvmStruct checks: the natural layout of the struct equals
  // the planner's.
  bool LlvmLayoutMatches(TupleDescriptor* tuple) {
    std::vector<ColumnType> fields;
    // Without a valid numbering of the fields there is no struct to compare, which counts as no
    // match.
    if (!tuple->GetLlvmStructFields(&fields)) return false;
    std::vector<llvm::Type*> types;
    for (const ColumnType& t : fields) types.push_back(GetType(t));
    llvm::StructType* st = llvm::StructType::get(context_, types, false);
    const llvm::StructLayout* layout = data_layout_->getStructLayout(st);
    std::vector<int64_t> offsets;
    // Offsets are taken per struct field and not per slot, so the null-indicator bytes in front,
    // each a TINYINT field, have entries too.
    for (size_t i = 0; i < fields.size(); ++i) {
      offsets.push_back(layout->getElementOffset(static_cast<unsigned>(i)));
    }
    return tuple->LayoutMatches(layout->getSizeInBytes(), offsets);
  }

  // Shared by the tests of the suite: set up before the first and deleted after the last. The LLVM
  // context is a plain member, so each test makes its types in a context of its own.
  static llvm::DataLayout* data_layout_;
  llvm::LLVMContext context_;
};

llvm::DataLayout* LlvmLayoutTest::data_layout_ = nullptr;

TEST_F(LlvmLayoutTest, PlannerLayoutIsTheStructLayout) {
  // One null byte, an INT at slot index 0 and a BIGINT at 1: {i8, i32, i64}.
  TDescriptorTable thrift;
  thrift.tupleDescriptors.push_back(MakeTuple(0, 16, 1));
  // The slots come in the reverse of their field order: the BIGINT has id 0 but slot index 1. The
  // fields must follow the slot index, not the id. The null byte at 0 and three bytes of padding
  // precede the INT at 4, and the BIGINT at 8 ends the tuple at 16.
  thrift.slotDescriptors = {MakeSlot(0, 0, MakeType(TPrimitiveType::BIGINT), 8, 0, 1, 1),
                            MakeSlot(1, 0, MakeType(TPrimitiveType::INT), 4, 0, 0, 0)};
  ObjectPool pool;
  DescriptorTbl* tbl;
  ASSERT_TRUE(DescriptorTbl::Create(&pool, thrift, &tbl).ok());
  TupleDescriptor* tuple = tbl->GetTupleDescriptor(0);
  std::vector<ColumnType> fields;
  ASSERT_TRUE(tuple->GetLlvmStructFields(&fields));
  EXPECT_EQ((std::vector<ColumnType>{ColumnType(TYPE_TINYINT), ColumnType(TYPE_INT),
                                     ColumnType(TYPE_BIGINT)}),
            fields);
  // The field index is the slot index plus the number of null-byte fields in front: 1 + 1 = 2 for
  // the BIGINT, 0 + 1 = 1 for the INT.
  EXPECT_EQ(2, tbl->GetSlotDescriptor(0)->field_idx());
  EXPECT_EQ(1, tbl->GetSlotDescriptor(1)->field_idx());
  EXPECT_TRUE(LlvmLayoutMatches(tuple));

  // The planner's layouts of every slot type agree with the struct.
  DescriptorTblBuilder builder;
  // Narrow types stand between wide ones so that padding is needed. Eleven nullable slots take (11
  // + 7) / 8 = 2 null bytes, so the BOOLEAN goes to 2, the STRING moves up from 3 to 8, the
  // SMALLINT follows at 24 and the 16-byte decimal moves up from 26 to 32.
  builder.AddTuple({ColumnType(TYPE_BOOLEAN), ColumnType(TYPE_STRING), ColumnType(TYPE_SMALLINT),
                    ColumnType::CreateDecimalType(38, 4), ColumnType(TYPE_TINYINT),
                    ColumnType(TYPE_TIMESTAMP), ColumnType(TYPE_FLOAT),
                    ColumnType::CreateDecimalType(18, 2), ColumnType(TYPE_DOUBLE),
                    ColumnType::CreateDecimalType(9, 0), ColumnType(TYPE_BIGINT)});
  // Without null bits there are no null bytes, so the struct is the INT alone at offset 0.
  builder.AddTuple({ColumnType(TYPE_INT)}, false);
  DescriptorTbl* built = builder.Build(&pool);
  EXPECT_TRUE(LlvmLayoutMatches(built->GetTupleDescriptor(0)));
  EXPECT_TRUE(LlvmLayoutMatches(built->GetTupleDescriptor(1)));
}

// The convention for 16-byte decimals: LLVM aligns i128 to 8, C++ aligns
// __int128 to 16. Tuples follow LLVM (a planner that aligned to 16 would
// fail the struct check), and C++ reads the slot through memcpy.
TEST_F(LlvmLayoutTest, SixteenByteDecimalsAlignTo8) {
  static_assert(alignof(__int128) == 16, "C++ aligns 16-byte integers to 16");
  EXPECT_EQ(8u, data_layout_->getABITypeAlignment(llvm::Type::getInt128Ty(context_)));

  // Both tuples are valid for Create, since the decimal lies inside the tuple and clear of the
  // null byte. LLVM places the i128 after the i8 at offset 8 and makes the struct 24 bytes, so
  // only the first agrees; the second puts it at 16 in 32 bytes.
  for (int decimal_offset : {8, 16}) {
    SCOPED_TRACE(decimal_offset);
    TDescriptorTable thrift;
    thrift.tupleDescriptors.push_back(MakeTuple(0, decimal_offset + 16, 1));
    TColumnType decimal = MakeType(TPrimitiveType::DECIMAL);
    decimal.__set_precision(38);
    decimal.__set_scale(0);
    thrift.slotDescriptors = {MakeSlot(0, 0, decimal, decimal_offset, 0, 0, 0)};
    ObjectPool pool;
    DescriptorTbl* tbl;
    ASSERT_TRUE(DescriptorTbl::Create(&pool, thrift, &tbl).ok());
    EXPECT_EQ(decimal_offset == 8, LlvmLayoutMatches(tbl->GetTupleDescriptor(0)));
  }

  DescriptorTblBuilder builder;
  builder.AddTuple({ColumnType(TYPE_INT), ColumnType::CreateDecimalType(38, 0)});
  ObjectPool pool;
  DescriptorTbl* tbl = builder.Build(&pool);
  const SlotDescriptor* slot = tbl->GetSlotDescriptor(1);
  // The null byte is at 0 and the INT at 4 to 7, so the decimal can start at 8 without padding and
  // the tuple ends at 24.
  EXPECT_EQ(8, slot->tuple_offset());
  EXPECT_EQ(24, tbl->GetTupleDescriptor(0)->byte_size());
  // A tuple at a 16-byte boundary puts the decimal at 8 mod 16: read and
  // written through memcpy, which the undefined-behaviour checks accept.
  alignas(16) uint8_t memory[32] = {};
  Tuple* tuple = reinterpret_cast<Tuple*>(memory);
  // The cast comes before the product, which does not fit in 64 bits. The value is large and
  // negative, so both 8-byte halves of the slot carry data and a copy of only one half would show.
  const __int128 value = static_cast<__int128>(-1234567890123456789LL) * 1000000007;
  tuple->SetSlotValue(slot->tuple_offset(), Decimal16Value(value));
  EXPECT_EQ(value, tuple->GetSlotValue<Decimal16Value>(slot->tuple_offset()).value());
}

// Two slots need the indexes 0 and 1. Create accepts other numbers, but GetLlvmStructFields
// refuses them and leaves field_idx at -1 in both slots, even in the one whose own index is fine,
// so no half-numbered tuple remains.
TEST_F(LlvmLayoutTest, SlotIndexesThatDoNotNumberTheFieldsGiveNoStruct) {
  struct {
    const char* name;
    int idx0;
    int idx1;
  } cases[] = {{"repeated", 0, 0}, {"past the end", 0, 2}, {"negative", -1, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TDescriptorTable thrift;
    thrift.tupleDescriptors.push_back(MakeTuple(0, 16, 1));
    thrift.slotDescriptors = {MakeSlot(0, 0, MakeType(TPrimitiveType::INT), 4, 0, 0, c.idx0),
                              MakeSlot(1, 0, MakeType(TPrimitiveType::BIGINT), 8, 0, 1, c.idx1)};
    ObjectPool pool;
    DescriptorTbl* tbl;
    ASSERT_TRUE(DescriptorTbl::Create(&pool, thrift, &tbl).ok());
    std::vector<ColumnType> fields;
    EXPECT_FALSE(tbl->GetTupleDescriptor(0)->GetLlvmStructFields(&fields));
    EXPECT_EQ(-1, tbl->GetSlotDescriptor(0)->field_idx());
    EXPECT_EQ(-1, tbl->GetSlotDescriptor(1)->field_idx());
  }
}

}  // namespace orvex
