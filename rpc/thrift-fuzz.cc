// Copyright (c) the Orvex developers.

#include "rpc/thrift-fuzz.h"

#include <algorithm>

#include <glog/logging.h>

#include "generated/CatalogObjects_types.h"
#include "generated/OrvexInternalService_types.h"
#include "rpc/thrift-util.h"

namespace orvex {

namespace {

// Reads 'msg' from the bytes; when that works, the message must survive a
// write and a second read unchanged.
template <class T>
bool ReadAndRoundTrip(const uint8_t* data, size_t size, bool compact) {
  T msg;
  uint32_t len = static_cast<uint32_t>(size);
  if (!DeserializeThriftMsg(data, &len, compact, &msg, /*quiet=*/true).ok()) {
    CHECK_EQ(len, size) << "a failed read changed the length";
    return false;
  }
  CHECK_LE(len, size);

  ThriftSerializer serializer(compact);
  std::string first;
  CHECK(serializer.Serialize(msg, &first).ok());
  T again;
  uint32_t again_len = static_cast<uint32_t>(first.size());
  Status status = DeserializeThriftMsg(reinterpret_cast<const uint8_t*>(first.data()),
                                       &again_len, compact, &again, true);
  CHECK(status.ok()) << status.GetErrorMsg();
  CHECK_EQ(again_len, first.size());
  std::string second;
  CHECK(serializer.Serialize(again, &second).ok());
  CHECK(first == second) << "a message changed on its way through the wire";
  return true;
}

TExpr LiteralExpr(int64_t value) {
  TExprNode node;
  node.node_type = TExprNodeType::INT_LITERAL;
  node.type.type = TPrimitiveType::BIGINT;
  node.__set_int_literal(TIntLiteral());
  node.int_literal.value = value;
  TExpr expr;
  expr.nodes.push_back(node);
  return expr;
}

THdfsTable HdfsTable() {
  THdfsTable table;
  table.hdfsBaseDir = "/warehouse/t";
  table.colNames = {"a", "b"};
  table.nullPartitionKeyValue = "__NULL__";
  table.nullColumnValue = "\\N";
  THdfsPartition& partition = table.partitions[1];
  partition.lineDelim = '\n';
  partition.fieldDelim = ',';
  partition.fileFormat = THdfsFileFormat::PARQUET;
  partition.partitionKeyExprs = {LiteralExpr(7)};
  partition.compression = THdfsCompression::SNAPPY;
  THdfsFileDesc file;
  file.file_name = "f0";
  file.length = 1 << 20;
  THdfsFileBlock block;
  block.replica_host_idxs = {0, 1};
  block.__set_is_replica_cached({true, false});
  file.file_blocks = {block};
  partition.__set_file_desc({file});
  partition.__set_location("/warehouse/t/p=7");
  partition.__set_id(1);
  table.__set_network_addresses({TNetworkAddress()});
  return table;
}

TExecPlanFragmentParams ExecParams() {
  TExecPlanFragmentParams params;
  TPlanNode scan;
  scan.node_id = 1;
  scan.node_type = TPlanNodeType::HDFS_SCAN_NODE;
  scan.limit = -1;
  scan.row_tuples = {0};
  scan.nullable_tuples = {false};
  scan.__set_conjuncts({LiteralExpr(1)});
  scan.__set_hdfs_scan_node(THdfsScanNode());
  scan.__set_label("SCAN HDFS");
  TPlanNode agg = scan;
  agg.node_id = 2;
  agg.node_type = TPlanNodeType::AGGREGATION_NODE;
  agg.num_children = 1;
  agg.__set_agg_node(TAggregationNode());
  agg.agg_node.aggregate_functions = {LiteralExpr(2)};
  TPlanNode source = scan;
  source.node_type = TPlanNodeType::DATA_SOURCE_NODE;
  source.__set_data_source_node(TDataSourceScanNode());
  extdatasource::TBinaryPredicate predicate;
  predicate.__set_op(extdatasource::TComparisonOp::LE);
  predicate.__set_value(TColumnValue());
  predicate.value.__set_double_val(0.5);
  source.data_source_node.accepted_predicates = {{predicate}, {}};

  TPlanFragment fragment;
  fragment.display_name = "F00";
  fragment.__set_plan(TPlan());
  fragment.plan.nodes = {agg, scan, source};
  fragment.__set_output_sink(TDataSink());
  fragment.output_sink.__set_stream_sink(TDataStreamSink());
  fragment.partition.type = TPartitionType::HASH_PARTITIONED;
  fragment.partition.__set_partition_exprs({LiteralExpr(3)});
  params.__set_fragment(fragment);

  TDescriptorTable desc_tbl;
  TSlotDescriptor slot;
  slot.slotType.type = TPrimitiveType::DECIMAL;
  slot.slotType.__set_precision(10);
  desc_tbl.__set_slotDescriptors({slot});
  desc_tbl.tupleDescriptors = {TTupleDescriptor()};
  TTableDescriptor table;
  table.__set_hdfsTable(HdfsTable());
  desc_tbl.__set_tableDescriptors({table});
  params.__set_desc_tbl(desc_tbl);

  TPlanFragmentExecParams exec;
  TScanRangeParams range;
  range.scan_range.__set_hdfs_file_split(THdfsFileSplit());
  exec.per_node_scan_ranges[1] = {range};
  exec.per_exch_num_senders[3] = 2;
  exec.__set_destinations({TPlanFragmentDestination()});
  exec.__set_debug_phase(TExecNodePhase::GETNEXT);
  params.__set_params(exec);

  TPlanFragmentInstanceCtx ctx;
  ctx.query_ctx.request.stmt = "select 1";
  ctx.query_ctx.request.query_options.__set_request_pool("pool");
  ctx.query_ctx.session.__set_delegated_user("u");
  ctx.query_ctx.__set_tables_missing_stats({TTableName()});
  params.__set_fragment_instance_ctx(ctx);
  params.__set_reserved_resource(ruvel::TAllocatedResource());
  params.reserved_resource.location = "host:1";
  return params;
}

TCatalogObject CatalogTable() {
  TCatalogObject object;
  object.type = TCatalogObjectType::TABLE;
  object.catalog_version = 42;
  object.__set_table(TTable());
  object.table.db_name = "db";
  object.table.tbl_name = "t";
  TColumn column;
  column.columnName = "a";
  column.__set_col_stats(TColumnStats());
  object.table.__set_columns({column});
  object.table.__set_hdfs_table(HdfsTable());
  Apache::Hadoop::Hive::Table metastore;
  metastore.tableName = "t";
  metastore.sd.cols = {Apache::Hadoop::Hive::FieldSchema()};
  metastore.sd.__set_skewedInfo(Apache::Hadoop::Hive::SkewedInfo());
  metastore.sd.skewedInfo.skewedColValueLocationMaps[{"x"}] = "/s";
  metastore.__set_privileges(Apache::Hadoop::Hive::PrincipalPrivilegeSet());
  metastore.privileges.userPrivileges["u"] = {Apache::Hadoop::Hive::PrivilegeGrantInfo()};
  object.table.__set_metastore_table(metastore);
  return object;
}

enum MessageKind { EXEC_PARAMS = 0, CATALOG_OBJECT = 1, NUM_KINDS = 2 };

}  // namespace

bool DeserializeFuzzInput(const uint8_t* data, size_t size) {
  if (size == 0) return false;
  bool compact = data[0] & 1;
  if ((data[0] >> 1) % NUM_KINDS == EXEC_PARAMS) {
    return ReadAndRoundTrip<TExecPlanFragmentParams>(data + 1, size - 1, compact);
  }
  return ReadAndRoundTrip<TCatalogObject>(data + 1, size - 1, compact);
}

int FuzzDeserialize(const uint8_t* data, size_t size) {
  DeserializeFuzzInput(data, size);
  return 0;
}

std::vector<std::string> FuzzSeeds() {
  std::vector<std::string> seeds;
  for (bool compact : {false, true}) {
    ThriftSerializer serializer(compact);
    std::string bytes;
    CHECK(serializer.Serialize(ExecParams(), &bytes).ok());
    seeds.push_back(std::string(1, static_cast<char>(EXEC_PARAMS << 1 | compact)) + bytes);
    CHECK(serializer.Serialize(CatalogTable(), &bytes).ok());
    seeds.push_back(std::string(1, static_cast<char>(CATALOG_OBJECT << 1 | compact)) + bytes);
  }
  return seeds;
}

std::string DamageFuzzInput(std::string s, std::mt19937* rng) {
  auto pick = [rng](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(*rng); };
  static const char kInteresting[] = {'\x00', '\x01', '\x7f', '\x80', '\xff', '\x0f'};
  int edits = 1 + static_cast<int>(pick(4));
  for (int i = 0; i < edits && s.size() > 1; ++i) {
    size_t at = 1 + pick(s.size() - 1);  // the first byte picks the message
    switch (pick(5)) {
      case 0:
        s[at] = static_cast<char>(s[at] ^ (1 << pick(8)));
        break;
      case 1:
        s[at] = kInteresting[pick(sizeof(kInteresting))];
        break;
      case 2:
        s.resize(at);
        break;
      case 3:
        s.insert(at, 1 + pick(8), kInteresting[pick(sizeof(kInteresting))]);
        break;
      case 4: {
        size_t len = std::min<size_t>(1 + pick(16), s.size() - at);
        s.insert(pick(s.size()), s.substr(at, len));
        break;
      }
    }
  }
  return s;
}

}  // namespace orvex
