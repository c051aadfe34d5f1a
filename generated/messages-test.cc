// Copyright (c) the Orvex developers.
//
// What the plan and execution messages put on the wire and take from it,
// checked against the definitions through the wire inspector.

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <thrift/Thrift.h>
#include <thrift/protocol/TProtocolException.h>
#include <thrift/transport/TBufferTransports.h>

#include "generated/CatalogObjects_types.h"
#include "generated/DataSinks_types.h"
#include "generated/Descriptors_types.h"
#include "generated/ExecStats_types.h"
#include "generated/Exprs_types.h"
#include "generated/ExternalDataSource_types.h"
#include "generated/OrvexInternalService_constants.h"
#include "generated/OrvexInternalService_types.h"
#include "generated/Partitions_types.h"
#include "generated/PlanNodes_types.h"
#include "generated/Planner_types.h"
#include "generated/Results_types.h"
#include "generated/RuntimeProfile_types.h"
#include "generated/Ruvel_types.h"
#include "generated/StatestoreService_types.h"
#include "generated/Status_types.h"
#include "generated/Types_types.h"
#include "generated/hive_metastore_types.h"
#include "rpc/thrift-wire-inspector.h"

namespace orvex {
namespace {

namespace tt = apache::thrift::protocol;
using Ids = std::vector<int>;

// One message to serialize and the exact sequence of field ids it must put on the wire. 'bytes' is
// a callable, so serializing happens in the test loop, under the trace that names the case, and
// not while the table is built.
struct WireCase {
  const char* name;
  std::function<std::string()> bytes;
  Ids ids;
};

// Takes 'a' by value and appends 'b' as it stands, neither sorted nor stripped of duplicates, so
// callers pass both parts in wire order. Concat(IdRange(1, 17), {19, 23, 24}) gives 20 ids, as
// IdRange includes both ends.
Ids Concat(Ids a, const Ids& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Which fields a message writes, in which order: required and
// default-requiredness fields always, optional ones when present (some from
// construction), always by ascending id whatever the declaration order.
TEST(MessageWireTest, FieldsOnTheWire) {
  // WireOf starts from a default-constructed message and applies the given function, if there is
  // one, before writing. Plain assignment and __set_ differ here: t->len = 10 stores the value but
  // leaves the presence flag off, so just id 1 goes out, while __set_len(10) yields ids 1 and 2.
  const std::vector<WireCase> cases = {
      {"TColumnType, no optional field", WireOf<TColumnType>(), {1}},
      {"TColumnType, len assigned without its flag",
       WireOf<TColumnType>([](TColumnType* t) { t->len = 10; }), {1}},
      {"TColumnType with len", WireOf<TColumnType>([](TColumnType* t) { t->__set_len(10); }),
       {1, 2}},
      {"TStatus", WireOf<TStatus>(), {1, 2}},
      {"TFunction", WireOf<TFunction>(), {1, 2, 3, 4, 5}},
      {"TExprNode", WireOf<TExprNode>(), {1, 2, 3}},
      {"TExprNode with two payloads",
       WireOf<TExprNode>([](TExprNode* n) {
         // The payloads are separate optional fields and not members of a union: setting the
         // second doesn't clear the first, so ids 6 and 10 both appear beside the three fields a
         // plain node writes.
         n->__set_int_literal(TIntLiteral());
         n->__set_bool_literal(TBoolLiteral());
       }),
       {1, 2, 3, 6, 10}},
      {"TTupleDescriptor", WireOf<TTupleDescriptor>(), {1, 2, 3}},
      {"TTupleDescriptor with table",
       WireOf<TTupleDescriptor>([](TTupleDescriptor* t) { t->__set_tableId(3); }), {1, 2, 3, 4}},
      {"TSlotDescriptor (no field 8)", WireOf<TSlotDescriptor>(), {1, 2, 3, 4, 5, 6, 7, 9, 10}},
      {"TDescriptorTable", WireOf<TDescriptorTable>(), {2}},
      {"TDescriptorTable with an empty slot list",
       WireOf<TDescriptorTable>([](TDescriptorTable* t) { t->__set_slotDescriptors({}); }),
       {1, 2}},
      {"TTableDescriptor, everything set",
       WireOf<TTableDescriptor>([](TTableDescriptor* t) {
         // Four setters fill the four gaps, 5, 6, 9 and 10, that the default message in the next
         // case leaves between ids 1 and 10.
         t->__set_colNames({"a"});
         t->__set_hdfsTable(THdfsTable());
         t->__set_hbaseTable(THBaseTable());
         t->__set_dataSourceTable(TDataSourceTable());
       }),
       IdRange(1, 10)},
      {"TTableDescriptor", WireOf<TTableDescriptor>(), {1, 2, 3, 4, 7, 8}},
      {"TScanRangeLocation", WireOf<TScanRangeLocation>(), {1, 2, 3}},
      {"TScanRangeLocations", WireOf<TScanRangeLocations>(), {1, 2}},
      {"TPlanFragment (no field 3)", WireOf<TPlanFragment>(), {1, 6}},
      {"TDataSink of TABLE_SINK with a stream sink",
       WireOf<TDataSink>([](TDataSink* s) {
         // The value of 'type' doesn't steer the writer. It says TABLE_SINK, yet the stream sink
         // goes out too, because its flag is set; choosing the payload that fits the type is up to
         // the code that uses the message.
         s->type = TDataSinkType::TABLE_SINK;
         s->__set_stream_sink(TDataStreamSink());
         s->__set_table_sink(TTableSink());
       }),
       {1, 2, 3}},
      {"TDataPartition", WireOf<TDataPartition>(), {1}},
      {"TPlanNode with exchange, data-source payload and label",
       WireOf<TPlanNode>([](TPlanNode* n) {
         // The label is set first and the exchange node last, but the ids still come out
         // ascending: the order of the setter calls leaves no trace on the wire.
         n->__set_label("x");
         n->__set_data_source_node(TDataSourceScanNode());
         n->__set_exchange_node(TExchangeNode());
       }),
       {1, 2, 3, 4, 5, 6, 8, 15, 16, 17}},
      {"TPlanNode, every payload",
       WireOf<TPlanNode>([](TPlanNode* n) {
         // Twelve setters on top of the seven fields that a plain node writes make 19, so an
         // unbroken 1 to 19 shows that none got lost. The empty conjunct list and the empty labels
         // count as well, since presence comes from the setter and not from the content.
         n->__set_conjuncts({});
         n->__set_hdfs_scan_node(THdfsScanNode());
         n->__set_hbase_scan_node(THBaseScanNode());
         n->__set_data_source_node(TDataSourceScanNode());
         n->__set_hash_join_node(THashJoinNode());
         n->__set_agg_node(TAggregationNode());
         n->__set_sort_node(TSortNode());
         n->__set_union_node(TUnionNode());
         n->__set_exchange_node(TExchangeNode());
         n->__set_label("");
         n->__set_label_detail("");
         n->__set_estimated_stats(TExecStats());
       }),
       IdRange(1, 19)},
      {"THBaseKeyRange", WireOf<THBaseKeyRange>(), {}},
      {"THBaseScanNode", WireOf<THBaseScanNode>(), {1, 2}},
      {"TSortNode", WireOf<TSortNode>(), {1, 2}},
      {"TExchangeNode", WireOf<TExchangeNode>(), {1}},
      {"TAggregationNode", WireOf<TAggregationNode>(), {2, 3, 4}},
      {"TExecStats", WireOf<TExecStats>(), {}},
      {"TExecSummary as the coordinator fills it",
       WireOf<TExecSummary>([](TExecSummary* s) {
         // Field 2 is left unset and so must be missing between 1 and 3.
         s->__set_nodes({TPlanNodeExecSummary()});
         s->__set_exch_to_sender_map({{0, 1}});
       }),
       {1, 3, 4}},
      {"TPlanNodeExecSummary", WireOf<TPlanNodeExecSummary>(), {1, 2, 3, 5}},
      {"TQueryOptions: exactly the defaulted options",
       WireOf<TQueryOptions>(), Concat(IdRange(1, 17), {19, 23, 24})},
      {"TQueryOptions after explain_level and request_pool",
       WireOf<TQueryOptions>([](TQueryOptions* o) {
         // These two add ids 18 and 20 to the default set. The pool is an empty string and is sent
         // all the same: an empty value is not an absent one.
         o->__set_explain_level(TExplainLevel::MINIMAL);
         o->__set_request_pool("");
       }),
       Concat(IdRange(1, 20), {23, 24})},
      {"TQueryOptions, all set",
       WireOf<TQueryOptions>([](TQueryOptions* o) {
         // The four options without a default own ids 18, 20, 21 and 22, the gaps in the default
         // set; with them filled the list runs from 1 to 24.
         o->__set_explain_level(TExplainLevel::VERBOSE);
         o->__set_request_pool("p");
         o->__set_v_cpu_cores(2);
         o->__set_reservation_request_timeout(5);
       }),
       IdRange(1, 24)},
      {"TSessionState, declared out of id order", WireOf<TSessionState>(), {1, 2, 3, 4, 5}},
      {"TQueryCtx", WireOf<TQueryCtx>(), {1, 2, 3, 4, 5}},
      {"TScanRangeParams", WireOf<TScanRangeParams>(), {1, 2, 3}},
      {"TPlanFragmentExecParams", WireOf<TPlanFragmentExecParams>(), {1, 2, 3}},
      {"TExecPlanFragmentParams", WireOf<TExecPlanFragmentParams>(), {1}},
      {"TReportExecStatusParams", WireOf<TReportExecStatusParams>(), {1}},
      {"TTransmitDataParams, closing message",
       WireOf<TTransmitDataParams>([](TTransmitDataParams* p) {
         // Zero is a value like any other, so sender and node id 0 are sent. The protocol version
         // goes out without a setter, which makes five ids from four calls, and field 5, not set
         // here, is skipped.
         p->__set_dest_fragment_instance_id(TUniqueId());
         p->__set_sender_id(0);
         p->__set_dest_node_id(0);
         p->__set_eos(true);
       }),
       {1, 2, 3, 4, 6}},
      {"TTransmitDataResult", WireOf<TTransmitDataResult>(), {}},
      {"TInsertPartitionStatus", WireOf<TInsertPartitionStatus>(), {}},
      {"TResolveRequestPoolResult", WireOf<TResolveRequestPoolResult>(), {}},
      {"TResolveRequestPoolParams", WireOf<TResolveRequestPoolParams>(), {1, 2}},
      {"TRowBatch of no rows", WireOf<TRowBatch>(), IdRange(1, 6)},
      {"TColumnValue, NULL", WireOf<TColumnValue>(), {}},
      {"TColumnValue, every field (declared out of id order)",
       WireOf<TColumnValue>([](TColumnValue* v) {
         // Nothing stops several members from being present at once: eight setters give eight
         // fields. A value with no setter called writes none, which is the NULL case above.
         v->__set_bool_val(true);
         v->__set_byte_val(1);
         v->__set_short_val(1);
         v->__set_int_val(1);
         v->__set_long_val(1);
         v->__set_double_val(1);
         v->__set_string_val("s");
         v->__set_binary_val("b");
       }),
       IdRange(1, 8)},
      {"TResultRow", WireOf<TResultRow>(), {1}},
      {"TColumnData", WireOf<TColumnData>(), {1}},
      {"TRuntimeProfileNode", WireOf<TRuntimeProfileNode>(), IdRange(1, 8)},
      {"TRuntimeProfileNode with an event sequence",
       WireOf<TRuntimeProfileNode>([](TRuntimeProfileNode* n) {
         n->__set_event_sequences({TEventSequence()});
       }),
       IdRange(1, 9)},
      {"TBackendDescriptor without a web server", WireOf<TBackendDescriptor>(), {1, 2}},
      {"TTopicDelta from the statestore",
       WireOf<TTopicDelta>([](TTopicDelta* d) { d->__set_from_version(0); }), IdRange(1, 5)},
      {"TRegisterSubscriberRequest", WireOf<TRegisterSubscriberRequest>(), {1, 2, 3, 4}},
      {"TRegisterSubscriberResponse", WireOf<TRegisterSubscriberResponse>(), {1}},
      {"TUpdateStateResponse", WireOf<TUpdateStateResponse>(), {1, 2}},
      {"extdatasource::TOpenParams", WireOf<extdatasource::TOpenParams>(), {}},
      {"extdatasource::TGetNextResult", WireOf<extdatasource::TGetNextResult>(), {1}},
      {"ruvel::TAllocatedResource", WireOf<ruvel::TAllocatedResource>(), IdRange(1, 6)},
      {"ruvel::TStatus", WireOf<ruvel::TStatus>(), {1, 2, 3}},
      {"ruvel::TRuvelAMReservationRequest without queue",
       WireOf<ruvel::TRuvelAMReservationRequest>(), {1, 2, 3, 5, 6}},
      {"ruvel::TRuvelAMReservationRequest with an empty queue",
       WireOf<ruvel::TRuvelAMReservationRequest>(
           [](ruvel::TRuvelAMReservationRequest* r) { r->__set_queue(""); }),
       IdRange(1, 6)},
      {"ruvel::TRuvelNMNotificationRequest", WireOf<ruvel::TRuvelNMNotificationRequest>(),
       {1, 2, 3, 4}},
  };
  for (const WireCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Comparing whole vectors checks count and order together, so an extra, a missing and a
    // misplaced field each fail. EXPECT rather than ASSERT lets the remaining cases run, and the
    // trace tells which message a bare list of ids belongs to.
    EXPECT_EQ(c.ids, InspectStruct(c.bytes()).Ids());
  }
}

// The defaults that a default-constructed TQueryOptions sends, with their
// wire types.
TEST(MessageWireTest, QueryOptionDefaults) {
  // 'value' is 64 bits wide so that one column can hold booleans, enum numbers, i32 and i64
  // options; the inspector gives them all in its integer member 'i'.
  struct Row {
    int16_t id;
    TType type;
    int64_t value;
  };
  // These 19 rows and the string option 11, checked after the loop, make up the 20 ids that
  // FieldsOnTheWire expects of a default message. Ids 18, 20, 21 and 22 have no row because those
  // options are not sent until they are set. An option that gains or loses a default needs a
  // change in both tests.
  const std::vector<Row> rows = {
      {1, tt::T_BOOL, 0},  {2, tt::T_I32, 0},   {3, tt::T_BOOL, 0},  {4, tt::T_I32, 0},
      {5, tt::T_I32, 0},   {6, tt::T_I64, 0},   {7, tt::T_I32, 0},   {8, tt::T_I32, 0},
      {9, tt::T_BOOL, 0},  {10, tt::T_I64, -1}, {12, tt::T_I64, 0},  {13, tt::T_BOOL, 0},
      {14, tt::T_I32, THdfsCompression::SNAPPY}, {15, tt::T_I32, 0}, {16, tt::T_BOOL, 0},
      {17, tt::T_I64, 0},  {19, tt::T_BOOL, 0}, {23, tt::T_BOOL, 0}, {24, tt::T_BOOL, 0},
  };
  WireValue wire = Inspect(TQueryOptions());
  for (const Row& r : rows) {
    SCOPED_TRACE(r.id);
    // The value alone would not do: most defaults are 0, so an i32 option turned into an i64 one
    // would still compare equal while peers skipped it as the wrong type.
    EXPECT_EQ(r.type, wire.Field(r.id).type);
    EXPECT_EQ(r.value, wire.Field(r.id).i);
  }
  EXPECT_EQ(tt::T_STRING, wire.Field(11).type);
  EXPECT_EQ("", wire.Field(11).s);

  // This option has no default and is missing from 'wire', so a second message with the field set
  // is needed to see its wire type, a 16-bit integer.
  TQueryOptions set;
  set.__set_v_cpu_cores(3);
  EXPECT_EQ(tt::T_I16, Inspect(set).Field(21).type);
}

// Reading never resets: options the input lacks keep the receiver's value
// and presence, so a fresh receiver sends its defaults on.
TEST(MessageWireTest, ReadingKeepsDefaultsOfAbsentOptions) {
  // The input holds just field 2, max_errors. Whatever the receiver shows for other options must
  // therefore come from its constructor.
  TQueryOptions received;
  ASSERT_TRUE(ReadWire(WireBuilder().I32(2, 7).End().bytes(), &received).ok());
  EXPECT_EQ(7, received.max_errors);
  EXPECT_EQ(0, received.batch_size);
  // The flag was raised at construction, because batch_size has a default, and the read leaves it
  // alone. It doesn't tell whether the sender mentioned the option.
  EXPECT_TRUE(received.__isset.batch_size);
  EXPECT_EQ(-1, received.default_order_by_limit);
  EXPECT_EQ(THdfsCompression::SNAPPY, received.parquet_compression_codec);
  // Options without a default start out absent and stay so, which keeps them out of the message
  // written next.
  EXPECT_FALSE(received.__isset.explain_level);
  EXPECT_FALSE(received.__isset.request_pool);
  // One field came in and 20 go out: a process that passes the options on sends its own defaults
  // for those it was not given, and the next receiver can't tell them from the sender's choice.
  EXPECT_EQ(Concat(IdRange(1, 17), {19, 23, 24}), Inspect(received).Ids());

  // The same on a small message: field 1 is read, volume_id keeps its constructed -1 along with
  // its flag, and writing it again yields three fields.
  TScanRangeLocation location;
  ASSERT_TRUE(ReadWire(WireBuilder().I32(1, 4).End().bytes(), &location).ok());
  EXPECT_EQ(-1, location.volume_id);
  EXPECT_TRUE(location.__isset.volume_id);
  EXPECT_EQ((Ids{1, 2, 3}), Inspect(location).Ids());

  // A comment already held survives input without field 6.
  TFunction fn;
  // Starting from a filled receiver shows the other side of this rule: values of an earlier use
  // survive a read. Code that reuses an object for several messages must start from a fresh one if
  // stale optional fields would matter.
  fn.__set_comment("kept");
  WireBuilder input;
  // Struct(n) opens a nested structure and the next End() closes it; the last End() of the chain
  // closes the function itself. Fields 1 to 5 are given, with an empty list as field 3, so the
  // read succeeds and 6 is the field left out.
  input.Struct(1).String(2, "f").End().I32(2, TFunctionBinaryType::NATIVE);
  input.StructList(3, 0).Struct(4).I32(1, TPrimitiveType::INT).End().Bool(5, false).End();
  ASSERT_TRUE(ReadWire(input.bytes(), &fn).ok());
  EXPECT_EQ("kept", fn.comment);
  EXPECT_TRUE(fn.__isset.comment);
  EXPECT_EQ(TFunctionBinaryType::NATIVE, fn.binary_type);
}

// 'read' hides the message type behind one signature, so that messages of many types fit in one
// table. A read makes its outcome known through the returned Status, which 'ok' predicts.
struct ReadCase {
  const char* name;
  std::function<Status(const std::string&)> read;
  std::string bytes;
  bool ok;
};

// A required field that is missing, or that arrives with another wire type,
// fails the read; everything else a message lacks is fine.
TEST(MessageWireTest, RequiredFields) {
  // Returns the builder it was given, so calls can be chained around it. The parameter is a
  // non-const reference, to which a bare WireBuilder() can't bind; callers pass the result of a
  // builder method instead. The temporary lives until the end of the full expression, by which
  // time bytes() has been taken.
  auto id = [](WireBuilder& b, int16_t field) -> WireBuilder& {
    return b.Struct(field).I64(1, 1).I64(2, 2).End();
  };
  // Writes a network address, string host and i32 port, as field 'field'. Where it comes first in
  // a message, Raw("") adds no bytes and serves to turn the new builder into something the
  // reference can bind to.
  auto addr = [](WireBuilder& b, int16_t field) -> WireBuilder& {
    return b.Struct(field).String(1, "h").I32(2, 1).End();
  };
  // With and without the type, the bytes differ in field 5 alone, so the failure of the second
  // case can be put down to that field.
  auto session = [&](bool with_type) {
    WireBuilder b;
    b.String(1, "db").String(2, "user");
    id(b, 3);
    addr(b, 4);
    if (with_type) b.I32(5, TSessionType::HIVESERVER2);
    return b.End().bytes();
  };

  // Many failing rows have a passing twin that adds just what was missing: TRowBatch with fields 1
  // and 2 is refused, with field 5 as well it is accepted though 3, 4 and 6 are absent. Required
  // means present, not filled: a TPlan with an empty node list passes. A field of another wire
  // type is skipped and thus counts as missing, as with 'hi' sent as a string.
  const std::vector<ReadCase> cases = {
      {"TStatus without its code", ReaderOf<TStatus>(),
       WireBuilder().StringList(2, {"m"}).End().bytes(), false},
      {"TUniqueId with hi as a string", ReaderOf<TUniqueId>(),
       WireBuilder().String(1, "x").I64(2, 1).End().bytes(), false},
      {"TSessionState", ReaderOf<TSessionState>(), session(true), true},
      {"TSessionState without session_type", ReaderOf<TSessionState>(), session(false), false},
      {"TPlan without nodes", ReaderOf<TPlan>(), WireBuilder().End().bytes(), false},
      {"TPlan with no nodes", ReaderOf<TPlan>(), WireBuilder().StructList(1, 0).End().bytes(),
       true},
      {"TPlanFragment without partition", ReaderOf<TPlanFragment>(),
       WireBuilder().String(1, "f").End().bytes(), false},
      {"TPlanFragment with name and partition only", ReaderOf<TPlanFragment>(),
       WireBuilder().String(1, "f").Struct(6).I32(1, 0).End().End().bytes(), true},
      {"THashJoinNode without its conditions", ReaderOf<THashJoinNode>(),
       WireBuilder().I32(1, TJoinOp::INNER_JOIN).End().bytes(), false},
      {"THashJoinNode without optional fields", ReaderOf<THashJoinNode>(),
       WireBuilder().I32(1, TJoinOp::INNER_JOIN).StructList(2, 0).End().bytes(), true},
      {"TPlanNodeExecSummary without num_children", ReaderOf<TPlanNodeExecSummary>(),
       WireBuilder().I32(1, 0).I32(2, 0).String(3, "").End().bytes(), false},
      {"TPlanNodeExecSummary, required fields only", ReaderOf<TPlanNodeExecSummary>(),
       WireBuilder().I32(1, 0).I32(2, 0).String(3, "").I32(5, 0).End().bytes(), true},
      {"TRowBatch without compression_type", ReaderOf<TRowBatch>(),
       WireBuilder().I32(1, 0).I32List(2, {}).End().bytes(), false},
      {"TRowBatch without the default fields", ReaderOf<TRowBatch>(),
       WireBuilder().I32(1, 0).I32List(2, {}).I32(5, 0).End().bytes(), true},
      {"TColumnData without is_null", ReaderOf<TColumnData>(), WireBuilder().End().bytes(),
       false},
      {"TResultSet without schema", ReaderOf<TResultSet>(),
       WireBuilder().StructList(1, 0).End().bytes(), false},
      {"TResultSetMetadata without columns", ReaderOf<TResultSetMetadata>(),
       WireBuilder().End().bytes(), false},
      {"TCounter without value", ReaderOf<TCounter>(),
       WireBuilder().String(1, "c").I32(2, 0).End().bytes(), false},
      {"TTimeSeriesCounter without period_ms", ReaderOf<TTimeSeriesCounter>(),
       WireBuilder().String(1, "c").I32(2, 0).StructList(4, 0).End().bytes(), false},
      {"TPoolConfigResult without mem_limit", ReaderOf<TPoolConfigResult>(),
       WireBuilder().I64(1, -1).I64(2, 0).End().bytes(), false},
      {"TPlanFragmentExecParams without fields 3 to 8", ReaderOf<TPlanFragmentExecParams>(),
       WireBuilder().Map(1, tt::T_I32, tt::T_LIST, 0).Map(2, tt::T_I32, tt::T_I32, 0).End()
           .bytes(), true},
      {"TPlanFragmentExecParams without per_exch_num_senders",
       ReaderOf<TPlanFragmentExecParams>(),
       WireBuilder().Map(1, tt::T_I32, tt::T_LIST, 0).End().bytes(), false},
      {"TExecPlanFragmentParams, version only", ReaderOf<TExecPlanFragmentParams>(),
       WireBuilder().I32(1, 0).End().bytes(), true},
      {"TExecPlanFragmentParams without version", ReaderOf<TExecPlanFragmentParams>(),
       WireBuilder().End().bytes(), false},
      {"TReportExecStatusParams without version", ReaderOf<TReportExecStatusParams>(),
       WireBuilder().End().bytes(), false},
      {"TCancelPlanFragmentParams, version only", ReaderOf<TCancelPlanFragmentParams>(),
       WireBuilder().I32(1, 0).End().bytes(), true},
      {"TTransmitDataParams without version", ReaderOf<TTransmitDataParams>(),
       WireBuilder().Bool(6, true).End().bytes(), false},
      {"TBackendDescriptor without ip_address", ReaderOf<TBackendDescriptor>(),
       addr(WireBuilder().Raw(""), 1).End().bytes(), false},
      {"TUpdateStateResponse without skipped", ReaderOf<TUpdateStateResponse>(),
       WireBuilder().Struct(1).I32(1, 0).End().StructList(2, 0).End().bytes(), true},
      {"extdatasource::TOpenResult without status", ReaderOf<extdatasource::TOpenResult>(),
       WireBuilder().String(2, "h").End().bytes(), false},
      {"ruvel::TRuvelAMNotificationRequest without heartbeat",
       ReaderOf<ruvel::TRuvelAMNotificationRequest>(),
       id(WireBuilder().I32(1, 0), 2).End().bytes(), false},
      {"ruvel::TRuvelAMNotificationRequest, fields 1 to 3",
       ReaderOf<ruvel::TRuvelAMNotificationRequest>(),
       id(WireBuilder().I32(1, 0), 2).Bool(3, false).End().bytes(), true},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.name);
    Status status = c.read(c.bytes);
    EXPECT_EQ(c.ok, status.ok()) << status.GetErrorMsg();
    if (!c.ok) {
      // A missing field and a mistyped one give the same text, which doesn't name the field. The
      // comparison is exact, so rewording the message in the deserializer means changing it here
      // too.
      EXPECT_EQ("couldn't deserialize thrift msg:\nTProtocolException: Invalid data",
                status.GetErrorMsg());
    }
  }
}

// The reader consumes the whole structure before it reports the missing
// field, so the next message in the buffer still reads.
TEST(MessageWireTest, MissingRequiredFieldLeavesTheNextMessageReadable) {
  TUniqueId id;
  id.hi = 4;
  id.lo = 5;
  // The first message lacks field 1 and ends with an unknown field 9, which the reader must get
  // past before it reaches the stop byte. The id follows directly, with nothing in between to mark
  // where it starts.
  std::string bytes = WireBuilder().StringList(2, {"m"}).I32(9, 1).End().bytes() + WireBytes(id);
  // This constructor of TMemoryBuffer observes the given memory by default and doesn't copy it, so
  // 'bytes' must stay alive and unchanged as long as 'mem' is read.
  auto mem = std::make_shared<apache::thrift::transport::TMemoryBuffer>(
      reinterpret_cast<uint8_t*>(bytes.data()), static_cast<uint32_t>(bytes.size()));
  // False selects the binary protocol, which is what the builder and WireBytes produced; reading
  // them as compact would misparse both messages.
  auto protocol = CreateDeserializeProtocol(mem, false);
  TStatus status;
  try {
    // Reads through the protocol directly and not through ReadWire, as the test needs the
    // exception itself and, afterwards, the position at which the reader stopped.
    status.read(protocol.get());
    FAIL() << "a status without its code was accepted";
  } catch (const tt::TProtocolException& e) {
    EXPECT_EQ(tt::TProtocolException::INVALID_DATA, e.getType());
  }
  // Fields read before the failure was reported are stored in the receiver. A failed read thus
  // leaves a partly filled object, not an untouched one.
  EXPECT_EQ(std::vector<std::string>{"m"}, status.error_msgs);
  TUniqueId next;
  // Goes on with the same protocol object. Had the first read stopped short of its stop byte, this
  // one would take the rest of the status for the start of an id.
  next.read(protocol.get());
  EXPECT_EQ(id, next);
}

// Unknown ids, and known ids with another wire type, are skipped whatever
// they hold; the fields around them still count.
TEST(MessageWireTest, UnknownFieldsAreSkipped) {
  // Each entry is a field without a closing End(), so that it can be spliced into a larger
  // message. The two End() calls of the nested struct close the list element and then struct 99,
  // not the message. The map writes its header with a count of one, then the raw key and value
  // that the count promises.
  const std::vector<std::pair<const char*, std::string>> extras = {
      {"bool", WireBuilder().Bool(99, true).bytes()},
      {"double", WireBuilder().Double(99, 2.5).bytes()},
      {"string", WireBuilder().String(99, "zz").bytes()},
      {"list", WireBuilder().StringList(99, {"a", "b"}).bytes()},
      {"map", WireBuilder().Map(99, tt::T_I64, tt::T_STRING, 1).RawI64(1).RawString("v")
                  .bytes()},
      {"nested struct", WireBuilder().Struct(99).StructList(1, 1).I32(1, 1).End().End()
                            .bytes()},
      {"known id, other type", WireBuilder().I64(2, 5).bytes()},
  };
  for (const auto& extra : extras) {
    SCOPED_TRACE(extra.first);
    // The extra field sits between two known ones on purpose: field 3 can be read correctly only
    // if the skip consumed exactly the bytes of the extra, neither fewer nor more.
    std::string bytes =
        WireBuilder().I32(1, 3).Raw(extra.second).I32(3, 7).End().bytes();
    TColumnType type;
    ASSERT_TRUE(ReadWire(bytes, &type).ok());
    EXPECT_EQ(TPrimitiveType::TINYINT, type.type);
    // Matters most for the last entry, where id 2 does belong to 'len' but arrives as an i64: the
    // 5 is dropped and the field stays absent, with no error since it is optional.
    EXPECT_FALSE(type.__isset.len);
    EXPECT_TRUE(type.__isset.precision);
    EXPECT_EQ(7, type.precision);
  }
}

// Enum fields carry any 32-bit number; names exist only for declared ones.
TEST(MessageWireTest, UndeclaredEnumValuesRoundTrip) {
  // The casts are needed because these numbers have no enumerator. One of them, -7, is negative,
  // so the value must travel as a signed 32-bit integer.
  TPlanNode node;
  node.node_type = static_cast<TPlanNodeType::type>(12);
  TExprNode expr;
  expr.node_type = static_cast<TExprNodeType::type>(-7);
  TExecSummary summary;
  summary.state = static_cast<TExecState::type>(9);
  TCounter counter;
  counter.type = static_cast<TCounterType::type>(100);
  extdatasource::TBinaryPredicate predicate;
  predicate.__set_op(static_cast<extdatasource::TComparisonOp::type>(9));
  ruvel::TResource resource;
  resource.enforcement = static_cast<ruvel::TLocationEnforcement::type>(7);

  // Each message is read into a fresh receiver, so the number found there must have crossed the
  // wire. Code that switches on such a field therefore needs a default branch: the read doesn't
  // reject a number it has no name for.
  TPlanNode node_back;
  ASSERT_TRUE(ReadWire(WireBytes(node), &node_back).ok());
  EXPECT_EQ(12, node_back.node_type);
  TExprNode expr_back;
  ASSERT_TRUE(ReadWire(WireBytes(expr), &expr_back).ok());
  EXPECT_EQ(-7, expr_back.node_type);
  TExecSummary summary_back;
  ASSERT_TRUE(ReadWire(WireBytes(summary), &summary_back).ok());
  EXPECT_EQ(9, summary_back.state);
  TCounter counter_back;
  ASSERT_TRUE(ReadWire(WireBytes(counter), &counter_back).ok());
  EXPECT_EQ(100, counter_back.type);
  extdatasource::TBinaryPredicate predicate_back;
  ASSERT_TRUE(ReadWire(WireBytes(predicate), &predicate_back).ok());
  EXPECT_EQ(9, predicate_back.op);
  ruvel::TResource resource_back;
  ASSERT_TRUE(ReadWire(WireBytes(resource), &resource_back).ok());
  EXPECT_EQ(7, resource_back.enforcement);
}

TEST(MessageWireTest, ValueToNameMaps) {
  struct Row {
    // A reference, so that no map is copied into the table; the generated maps are globals and
    // outlive the rows.
    const std::map<int, const char*>& map;
    int value;
    const char* name;  // nullptr: no entry
  };
  // A null name marks a number that must have no entry, such as 21 right after the last expression
  // node type. Numbering need not start at zero: HiveObjectType has GLOBAL at 1 and nothing at 0.
  const std::vector<Row> rows = {
      {_TStatusCode_VALUES_TO_NAMES, 7, "RECOVERABLE_ERROR"},
      {_TStatusCode_VALUES_TO_NAMES, 99, nullptr},
      {_TPrimitiveType_VALUES_TO_NAMES, 15, "CHAR"},
      {_TStmtType_VALUES_TO_NAMES, 4, "LOAD"},
      {_TExplainLevel_VALUES_TO_NAMES, 3, "VERBOSE"},
      {_TFunctionType_VALUES_TO_NAMES, 1, "AGGREGATE"},
      {_TFunctionBinaryType_VALUES_TO_NAMES, 3, "IR"},
      {_TExprNodeType_VALUES_TO_NAMES, 20, "DECIMAL_LITERAL"},
      {_TExprNodeType_VALUES_TO_NAMES, 21, nullptr},
      {_TPlanNodeType_VALUES_TO_NAMES, 9, "DATA_SOURCE_NODE"},
      {_TPlanNodeType_VALUES_TO_NAMES, 12, nullptr},
      {_TJoinOp_VALUES_TO_NAMES, 5, "CROSS_JOIN"},
      {_TExecNodePhase_VALUES_TO_NAMES, 4, "INVALID"},
      {_TDebugAction_VALUES_TO_NAMES, 1, "FAIL"},
      {_TDataSinkType_VALUES_TO_NAMES, 1, "TABLE_SINK"},
      {_TTableSinkType_VALUES_TO_NAMES, 1, "HBASE"},
      {_TPartitionType_VALUES_TO_NAMES, 3, "RANGE_PARTITIONED"},
      {_TExecState_VALUES_TO_NAMES, 6, "FAILED"},
      {_TCounterType_VALUES_TO_NAMES, 6, "DOUBLE_VALUE"},
      {_TSessionType_VALUES_TO_NAMES, 1, "HIVESERVER2"},
      {_OrvexInternalServiceVersion_VALUES_TO_NAMES, 0, "V1"},
      {_StatestoreServiceVersion_VALUES_TO_NAMES, 0, "V1"},
      {extdatasource::_TComparisonOp_VALUES_TO_NAMES, 5, "GT"},
      {extdatasource::_TComparisonOp_VALUES_TO_NAMES, 9, nullptr},
      {ruvel::_TRuvelServiceVersion_VALUES_TO_NAMES, 0, "V1"},
      {ruvel::_TStatusCode_VALUES_TO_NAMES, 1, "REQUEST_ERROR"},
      {ruvel::_TLocationEnforcement_VALUES_TO_NAMES, 2, "DONT_CARE"},
      {ruvel::_TLocationEnforcement_VALUES_TO_NAMES, 7, nullptr},
      {_TCatalogObjectType_VALUES_TO_NAMES, 9, "HDFS_CACHE_POOL"},
      {_TTableType_VALUES_TO_NAMES, 3, "DATA_SOURCE_TABLE"},
      {_THdfsFileFormat_VALUES_TO_NAMES, 5, "PARQUET"},
      {_THdfsFileFormat_VALUES_TO_NAMES, 42, nullptr},
      {_THdfsCompression_VALUES_TO_NAMES, 1, "DEFAULT"},
      {_THdfsCompression_VALUES_TO_NAMES, 7, "LZO"},
      {_TTablePropertyType_VALUES_TO_NAMES, 1, "SERDE_PROPERTY"},
      {_TAccessLevel_VALUES_TO_NAMES, 3, "WRITE_ONLY"},
      {_TPrivilegeScope_VALUES_TO_NAMES, 3, "TABLE"},
      {Apache::Hadoop::Hive::_HiveObjectType_VALUES_TO_NAMES, 1, "GLOBAL"},
      {Apache::Hadoop::Hive::_HiveObjectType_VALUES_TO_NAMES, 5, "COLUMN"},
      {Apache::Hadoop::Hive::_HiveObjectType_VALUES_TO_NAMES, 0, nullptr},
      {Apache::Hadoop::Hive::_PrincipalType_VALUES_TO_NAMES, 3, "GROUP"},
      {Apache::Hadoop::Hive::_PartitionEventType_VALUES_TO_NAMES, 1, "LOAD_DONE"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.value);
    auto it = r.map.find(r.value);
    if (r.name == nullptr) {
      EXPECT_TRUE(it == r.map.end());
    } else {
      // ASSERT, because the next line dereferences the iterator. A missing entry ends the whole
      // test here, and later rows are not checked.
      ASSERT_TRUE(it != r.map.end());
      EXPECT_STREQ(r.name, it->second);
    }
  }
  // The rows above sample just a few names, while the size covers the whole enum: 21 entries fit
  // the numbers 0 to 20. Adding a node type means raising this count and moving the number used as
  // undeclared.
  EXPECT_EQ(21u, _TExprNodeType_VALUES_TO_NAMES.size());
  EXPECT_EQ(10u, _TPlanNodeType_VALUES_TO_NAMES.size());
}

TEST(MessageWireTest, InternalServiceConstants) {
  // The expected values are written out as literals, so that an edit of the definitions can't
  // change both sides of the comparison at once.
  const OrvexInternalServiceConstants& c = g_OrvexInternalService_constants;
  EXPECT_EQ(0, c.FIRST_SENDER_ID);
  EXPECT_EQ(-1, c.INVALID_SENDER_ID);
  EXPECT_EQ(-1, c.NO_PLAN_NODE_ID);
  EXPECT_EQ(-1, c.TABLE_DEFAULT_PARTITION_ID);
  EXPECT_EQ("", c.DEFAULT_PARTITION_KEY);
  // A default-constructed request already carries the only version.
  EXPECT_EQ(OrvexInternalServiceVersion::V1, TExecPlanFragmentParams().protocol_version);
  // Such a default spares the sender from setting the version, but it doesn't stand in for a
  // missing one on reading: RequiredFields shows TExecPlanFragmentParams refused without it,
  // although the receiver was built with V1.
  EXPECT_EQ(StatestoreServiceVersion::V1, TUpdateStateRequest().protocol_version);
}

// Equality counts an optional field only when both sides have it; required
// and default-requiredness fields always count.
TEST(MessageWireTest, Equality) {
  // The comparison is a closure yielding bool, which lets rows compare different message types and
  // puts off the work until the loop has set the trace.
  struct Row {
    const char* name;
    std::function<bool()> equal;
    bool expected;
  };
  auto network = [](const std::string& host, int port) {
    TNetworkAddress a;
    a.hostname = host;
    a.port = port;
    return a;
  };
  // 'changed' picks the one counter, numbered from 1, that gets the value 1; the others get 0.
  // pool_stats(3) differs from pool_stats(0) in mem_usage alone, so an operator that left a
  // counter out would fail the row for it. A counter added to the message needs a number and a row
  // here.
  auto pool_stats = [](int changed) {
    TPoolStats s;
    s.num_running = changed == 1;
    s.num_queued = changed == 2;
    s.mem_usage = changed == 3;
    s.mem_estimate = changed == 4;
    return s;
  };
  // The first two rows show what the flags do: lengths 1 and 2 compare equal while both are unset,
  // yet 2 and 2 compare unequal once one side alone has the flag. Assigning an optional member
  // without its setter therefore makes no difference to equality.
  const std::vector<Row> rows = {
      {"TColumnType, len differs, both absent",
       [] {
         TColumnType a, b;
         a.len = 1;
         b.len = 2;
         return a == b;
       },
       true},
      {"TColumnType, len present on one side only",
       [] {
         TColumnType a, b;
         a.__set_len(2);
         b.len = 2;
         return a == b;
       },
       false},
      {"TBackendDescriptor, unset web address differs",
       [&] {
         TBackendDescriptor a, b;
         a.debug_http_address = network("x", 1);
         return a == b;
       },
       true},
      {"TBackendDescriptor, web address set on one side",
       [&] {
         TBackendDescriptor a, b;
         a.__set_debug_http_address(network("x", 1));
         b.debug_http_address = network("x", 1);
         return a == b;
       },
       false},
      {"TBackendDescriptor, ip differs",
       [] {
         TBackendDescriptor a, b;
         a.ip_address = "1";
         return a == b;
       },
       false},
      {"TStatus, default-requiredness messages differ",
       [] {
         TStatus a, b;
         a.error_msgs = {"x"};
         return a == b;
       },
       false},
      {"TPoolStats, defaults", [&] { return pool_stats(0) == pool_stats(0); }, true},
      {"TPoolStats, num_running", [&] { return pool_stats(1) == pool_stats(0); }, false},
      {"TPoolStats, num_queued", [&] { return pool_stats(2) == pool_stats(0); }, false},
      {"TPoolStats, mem_usage", [&] { return pool_stats(3) == pool_stats(0); }, false},
      {"TPoolStats, mem_estimate", [&] { return pool_stats(4) == pool_stats(0); }, false},
      {"ruvel::TUniqueId, lo differs",
       [] {
         ruvel::TUniqueId a, b;
         b.lo = 1;
         return a == b;
       },
       false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(r.expected, r.equal());
  }
  // Inequality is an operator of its own, so it gets its own check.
  EXPECT_TRUE(pool_stats(2) != pool_stats(0));
}

// Members are laid out in declaration order, which is not id order here.
TEST(MessageWireTest, MembersFollowDeclarationOrder) {
  // The members have different types, hence the void pointers, and the addresses are compared as
  // integers. Within one object a lower address means an earlier declaration.
  auto before = [](const void* a, const void* b) {
    return reinterpret_cast<uintptr_t>(a) < reinterpret_cast<uintptr_t>(b);
  };
  TPlanNode node;
  EXPECT_TRUE(before(&node.hbase_scan_node, &node.data_source_node));
  EXPECT_TRUE(before(&node.data_source_node, &node.hash_join_node));
  TColumnValue value;
  EXPECT_TRUE(before(&value.bool_val, &value.byte_val));
  EXPECT_TRUE(before(&value.short_val, &value.int_val));
  TSessionState session;
  // On the wire session_type is field 5 and database field 1, as the builder in RequiredFields
  // writes them, but in memory the type comes first. Reordering the definition would leave the
  // wire bytes alone and still change this layout.
  EXPECT_TRUE(before(&session.session_type, &session.database));
  EXPECT_TRUE(before(&session.delegated_user, &session.network_address));
  TTableDescriptor table;
  EXPECT_TRUE(before(&table.colNames, &table.hdfsTable));
  EXPECT_TRUE(before(&table.dataSourceTable, &table.tableName));
}

// Setters mark presence for every field that has a flag; copies keep flags.
TEST(MessageWireTest, PresenceFlags) {
  TStatus status;
  status.__set_status_code(TStatusCode::CANCELLED);
  // Setting one field must not mark another. The status code itself is required and so has no flag
  // that could be checked.
  EXPECT_FALSE(status.__isset.error_msgs);
  TResultRow row;
  // An empty list marks the field as present just as a filled one would.
  row.__set_colVals({});
  EXPECT_TRUE(row.__isset.colVals);
  TQueryOptions options;
  options.__set_explain_level(TExplainLevel::MINIMAL);
  // Copy construction and assignment are separate functions, so both are tried. If either dropped
  // the flags, the value would still be in the copy, but the option would vanish from the next
  // message written.
  TQueryOptions copy(options);
  EXPECT_TRUE(copy.__isset.explain_level);
  TQueryOptions assigned;
  assigned = options;
  EXPECT_TRUE(assigned.__isset.explain_level);
  EXPECT_EQ(options, assigned);

  TPlanFragmentExecParams params;
  // WireBytes finishes its string before the read begins, so using one object as source and target
  // is fine. Nobody called a setter for 'destinations': it is written regardless of its flag, and
  // reading it back is what raises the flag.
  ASSERT_TRUE(ReadWire(WireBytes(params), &params).ok());
  EXPECT_TRUE(params.__isset.destinations);
}

// Bytes checked by hand against the definitions: a wrong id or wire type in
// a definition changes them.
TEST(MessageWireTest, GoldenBytes) {
  auto hex = [](const std::string& bytes) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    // Unsigned matters: with a signed char, a byte such as ff would be negative and c >> 4 would
    // index before the digits.
    for (unsigned char c : bytes) {
      out += kDigits[c >> 4];
      out += kDigits[c & 15];
    }
    return out;
  };

  // The negative number shows both sign and byte order: -2 goes out as eight bytes in two's
  // complement, highest byte first. Each field costs three bytes of header, one for the type and
  // two for the id, so the message has 3 + 8 + 3 + 8 + 1 = 23 bytes.
  TUniqueId id;
  id.hi = 1;
  id.lo = -2;
  // i64 field 1, i64 field 2, stop.
  EXPECT_EQ("0a0001" "0000000000000001" "0a0002" "fffffffffffffffe" "00", hex(WireBytes(id)));

  TStatus status;
  status.status_code = TStatusCode::INTERNAL_ERROR;
  status.__set_error_msgs({"ab"});
  // i32 field 1 = 6; list field 2 of 1 string "ab"; stop.
  EXPECT_EQ("080001" "00000006" "0f0002" "0b" "00000001" "00000002" "6162" "00",
            hex(WireBytes(status)));

  // Only the host index is assigned; the -1 and the false come from the constructor and are
  // written like set values.
  TScanRangeLocation location;
  location.host_idx = 3;
  // i32 1 = 3, i32 2 = -1, bool 3 = false, stop.
  EXPECT_EQ("080001" "00000003" "080002" "ffffffff" "020003" "00" "00",
            hex(WireBytes(location)));

  // In the compact protocol one byte holds the id's distance from the previous field in its high
  // half and the type in its low half: 18 is distance 1, type 8, and 15 is distance 1, type 5.
  // Zigzag maps -1 to 1, so the port takes one byte where binary takes four.
  TNetworkAddress address;
  address.hostname = "h";
  address.port = -1;
  // Compact: delta 1 binary, length 1, "h"; delta 1 i32, zigzag(-1) = 1; stop.
  EXPECT_EQ("18" "01" "68" "15" "01" "00", hex(WireBytes(address, true)));
}

// Bits as they were, bytes as they were.
TEST(MessageWireTest, ValuesPassUnchanged) {
  TCounter counter;
  counter.type = TCounterType::DOUBLE_VALUE;
  double d = 1.5;
  // A counter has one 64-bit integer for values of any type, and a double is stored there by its
  // bits. Assigning 1.5 would convert it to 1; copying the bytes keeps the pattern
  // 3ff8000000000000, which is the decimal number expected below.
  std::memcpy(&counter.value, &d, sizeof(d));
  EXPECT_EQ(4609434218613702656, Inspect(counter).Field(3).i);

  TDecimalLiteral literal;
  // The explicit length is needed because the first byte is zero: built from the pointer alone,
  // the string would end there and be empty. Bytes ff and 80 are not valid UTF-8, so any text
  // conversion on the way would show.
  literal.value = std::string("\x00\xff\x80\x7f\x00", 5);
  TDecimalLiteral literal_back;
  ASSERT_TRUE(ReadWire(WireBytes(literal), &literal_back).ok());
  EXPECT_EQ(literal.value, literal_back.value);

  // A list of lists keeps its shape, empty inner list included.
  TDataSourceScanNode scan;
  scan.accepted_predicates = {{}, {extdatasource::TBinaryPredicate()}};
  WireValue wire = Inspect(scan);
  // ASSERT guards the indexing below, which would run past the end of a shorter list.
  ASSERT_EQ(2u, wire.Field(4).elems.size());
  EXPECT_EQ(tt::T_LIST, wire.Field(4).elem_type);
  // The empty list keeps its place at index 0; dropping it would shift the predicates of the
  // second list to the first.
  EXPECT_EQ(0u, wire.Field(4).elems[0].elems.size());
  TDataSourceScanNode scan_back;
  ASSERT_TRUE(ReadWire(WireBytes(scan), &scan_back).ok());
  EXPECT_EQ(scan.accepted_predicates, scan_back.accepted_predicates);

  // Map entries go out by ascending key.
  TExecSummary summary;
  // Given as 5 before 2, but std::map iterates by key, so the order here doesn't matter. The
  // inspector lays entries out flat as key, value, key, value: two entries make four elements, 2,
  // 1, 5, 0, with the keys at the even indexes.
  summary.__set_exch_to_sender_map({{5, 0}, {2, 1}});
  WireValue map = Inspect(summary).Field(4);
  EXPECT_EQ(tt::T_I32, map.key_type);
  ASSERT_EQ(4u, map.elems.size());
  EXPECT_EQ(2, map.elems[0].i);
  EXPECT_EQ(5, map.elems[2].i);

}

}  // namespace
}  // namespace orvex
