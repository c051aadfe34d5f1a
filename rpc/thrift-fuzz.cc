// Copyright (c) the Orvex developers.

#include "rpc/thrift-fuzz.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <glog/logging.h>

#include <thrift/TConfiguration.h>
#include <thrift/TProcessor.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/protocol/TProtocolException.h>
#include <thrift/transport/TBufferTransports.h>

#include "generated/CatalogObjects_types.h"
#include "generated/CatalogService_types.h"
#include "generated/Frontend_types.h"
#include "generated/OrvexInternalService_types.h"
#include "generated/StatestoreService.h"
#include "generated/StatestoreSubscriber.h"
#include "rpc/bounded-protocol.h"
#include "rpc/buffered-transport.h"
#include "rpc/thrift-util.h"

namespace orvex {

namespace {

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

TDdlExecRequest DdlRequest() {
  TDdlExecRequest request;
  request.ddl_type = TDdlType::ALTER_TABLE;
  request.__set_alter_table_params(TAlterTableParams());
  TAlterTableParams& alter = request.alter_table_params;
  alter.alter_type = TAlterTableType::UPDATE_STATS;
  alter.table_name.db_name = "db";
  alter.table_name.table_name = "t";
  alter.__set_update_stats_params(TAlterTableUpdateStatsParams());
  alter.update_stats_params.table_name = alter.table_name;
  alter.update_stats_params.__set_table_stats(TTableStats());
  alter.update_stats_params.partition_stats[{"2024", "x"}].num_rows = 7;
  alter.update_stats_params.partition_stats[{}].num_rows = 1;
  alter.update_stats_params.__isset.partition_stats = true;
  alter.update_stats_params.column_stats["a"].avg_size = 1.5;
  alter.update_stats_params.__isset.column_stats = true;
  request.__set_drop_fn_params(TDropFunctionParams());
  request.drop_fn_params.fn_name.function_name = "f";
  TColumnType decimal;
  decimal.type = TPrimitiveType::DECIMAL;
  decimal.__set_precision(9);
  request.drop_fn_params.arg_types = {decimal};
  request.__set_create_table_params(TCreateTableParams());
  request.create_table_params.__set_table_properties({{"k", "v"}});
  request.create_table_params.__set_cache_op(THdfsCachingOp());
  return request;
}

TCatalogUpdateResult UpdateResult() {
  TCatalogUpdateResult result;
  result.catalog_service_id.hi = 3;
  result.version = 9;
  result.status.error_msgs = {"e"};
  result.__set_updated_catalog_object(CatalogTable());
  result.__set_removed_catalog_object(TCatalogObject());
  return result;
}

TExecRequest ExecRequest() {
  TExecRequest request;
  request.stmt_type = TStmtType::DML;
  request.__set_query_exec_request(TQueryExecRequest());
  TQueryExecRequest& query = request.query_exec_request;
  TExecPlanFragmentParams params = ExecParams();
  query.__set_desc_tbl(params.desc_tbl);
  query.fragments = {params.fragment, params.fragment};
  query.__set_dest_fragment_idx({0});
  TScanRangeLocations locations;
  locations.locations = {TScanRangeLocation()};
  query.per_node_scan_ranges[1] = {locations};
  query.__isset.per_node_scan_ranges = true;
  query.__set_finalize_params(TFinalizeParams());
  query.finalize_params.__set_staging_dir("/t/.orvex_insert_staging");
  query.query_ctx = params.fragment_instance_ctx.query_ctx;
  query.host_list = {TNetworkAddress()};
  query.__set_per_host_vcores(2);
  request.__set_catalog_op_request(TCatalogOpRequest());
  request.catalog_op_request.__set_ddl_params(DdlRequest());
  request.catalog_op_request.__set_show_data_srcs_params(TShowDataSrcsParams());
  TAccessEvent event;
  event.name = "db.t";
  request.__set_access_events({event});
  request.analysis_warnings = {"w"};
  return request;
}

enum MessageKind {
  EXEC_PARAMS = 0,
  CATALOG_OBJECT = 1,
  // What a peer of the catalog port sends, what comes back, and what the
  // planner answers.
  DDL_EXEC_REQUEST = 2,
  UPDATE_CATALOG_REQUEST = 3,
  RESET_METADATA_REQUEST = 4,
  GET_FUNCTIONS_REQUEST = 5,
  GET_CATALOG_OBJECT_REQUEST = 6,
  PRIORITIZE_LOAD_REQUEST = 7,
  CATALOG_UPDATE_RESULT = 8,
  EXEC_REQUEST = 9,
  NUM_KINDS = 10
};

}  // namespace

TExecRequest FilledExecRequest() { return ExecRequest(); }
TCatalogObject FilledCatalogTable() { return CatalogTable(); }
TDdlExecRequest FilledDdlRequest() { return DdlRequest(); }

bool DeserializeFuzzInput(const uint8_t* data, size_t size) {
  if (size == 0) return false;
  bool compact = data[0] & 1;
  const uint8_t* msg = data + 1;
  size_t len = size - 1;
  switch ((data[0] >> 1) % NUM_KINDS) {
    case EXEC_PARAMS: return ReadAndRoundTrip<TExecPlanFragmentParams>(msg, len, compact);
    case CATALOG_OBJECT: return ReadAndRoundTrip<TCatalogObject>(msg, len, compact);
    case DDL_EXEC_REQUEST: return ReadAndRoundTrip<TDdlExecRequest>(msg, len, compact);
    case UPDATE_CATALOG_REQUEST: return ReadAndRoundTrip<TUpdateCatalogRequest>(msg, len, compact);
    case RESET_METADATA_REQUEST: return ReadAndRoundTrip<TResetMetadataRequest>(msg, len, compact);
    case GET_FUNCTIONS_REQUEST: return ReadAndRoundTrip<TGetFunctionsRequest>(msg, len, compact);
    case GET_CATALOG_OBJECT_REQUEST:
      return ReadAndRoundTrip<TGetCatalogObjectRequest>(msg, len, compact);
    case PRIORITIZE_LOAD_REQUEST:
      return ReadAndRoundTrip<TPrioritizeLoadRequest>(msg, len, compact);
    case CATALOG_UPDATE_RESULT: return ReadAndRoundTrip<TCatalogUpdateResult>(msg, len, compact);
    default: return ReadAndRoundTrip<TExecRequest>(msg, len, compact);
  }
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
    auto add = [&](MessageKind kind, const auto& msg) {
      CHECK(serializer.Serialize(msg, &bytes).ok());
      seeds.push_back(std::string(1, static_cast<char>(kind << 1 | compact)) + bytes);
    };
    add(DDL_EXEC_REQUEST, DdlRequest());
    TUpdateCatalogRequest update;
    update.created_partitions = {"p=1", "p=2"};
    add(UPDATE_CATALOG_REQUEST, update);
    TResetMetadataRequest reset;
    reset.__set_table_name(TTableName());
    add(RESET_METADATA_REQUEST, reset);
    TGetFunctionsRequest functions;
    functions.__set_db_name("db");
    add(GET_FUNCTIONS_REQUEST, functions);
    TGetCatalogObjectRequest lookup;
    lookup.object_desc = CatalogTable();
    add(GET_CATALOG_OBJECT_REQUEST, lookup);
    TPrioritizeLoadRequest load;
    load.object_descs = {CatalogTable(), TCatalogObject()};
    add(PRIORITIZE_LOAD_REQUEST, load);
    add(CATALOG_UPDATE_RESULT, UpdateResult());
    add(EXEC_REQUEST, ExecRequest());
  }
  return seeds;
}

int64_t DeserializeAllowance(size_t size) {
  // As ServerReadAllowance, plus the copies the round trip makes.
  return 3 * ServerReadAllowance(size);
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

int CountAcceptedDamaged(const std::vector<std::string>& seeds, uint32_t rng_seed, int runs,
                         const std::function<bool(const std::string&)>& accept) {
  CHECK(!seeds.empty());
  std::mt19937 rng(rng_seed);
  int accepted = 0;
  for (int i = 0; i < runs; ++i) {
    accepted += accept(DamageFuzzInput(seeds[i % seeds.size()], &rng));
  }
  return accepted;
}

int ProcessAsConnection(apache::thrift::TProcessor* processor, const uint8_t* data,
                        size_t size) {
  using apache::thrift::transport::TMemoryBuffer;
  auto config = std::make_shared<apache::thrift::TConfiguration>(
      static_cast<int>(std::max<size_t>(size, 1)));
  auto in = std::make_shared<TMemoryBuffer>(const_cast<uint8_t*>(data),
                                            static_cast<uint32_t>(size),
                                            TMemoryBuffer::OBSERVE, config);
  auto out = std::make_shared<TMemoryBuffer>(ThriftConfiguration());
  auto in_prot = std::make_shared<BoundedBinaryProtocol>(in);
  auto out_prot = std::make_shared<BoundedBinaryProtocol>(out);
  int answered = 0;
  try {
    while (in->available_read() > 0) {
      uint32_t before = in->available_read();
      if (!processor->process(in_prot, out_prot, nullptr)) break;
      if (out->available_read() > 0) ++answered;
      out->resetBuffer();
      // A processor that went on without reading would leave a server
      // spinning on one connection.
      if (in->available_read() == before) {
        fprintf(stderr, "processed without consuming: %u bytes left\n", before);
        abort();
      }
    }
  } catch (const apache::thrift::TException&) {
    // Malformed or cut short: the connection would end here.
  }
  return answered;
}

namespace {

enum ServerRead { SUBSCRIBER_CALL = 0, STATESTORE_CALL = 1, SUBSCRIBER_REPLY = 2, SKIPPED_CALL = 3 };

TUpdateStateRequest UpdateRequest() {
  TUpdateStateRequest request;
  TTopicDelta delta;
  delta.topic_name = "catalog-update";
  delta.is_delta = true;
  delta.__set_from_version(7);
  TTopicItem item;
  item.key = "TABLE:db.t";
  item.value = std::string(300, 'v');
  delta.topic_entries = {item, item};
  delta.topic_deletions = {"TABLE:db.gone"};
  request.topic_deltas[delta.topic_name] = delta;
  TUniqueId id;
  id.hi = 1;
  id.lo = 2;
  request.__set_registration_id(id);
  return request;
}

template <class Args>
std::string Call(const std::string& method, const Args& args) {
  auto mem = std::make_shared<apache::thrift::transport::TMemoryBuffer>();
  apache::thrift::protocol::TBinaryProtocol protocol(mem);
  protocol.writeMessageBegin(method, apache::thrift::protocol::T_CALL, 0);
  args.write(&protocol);
  protocol.writeMessageEnd();
  return mem->getBufferAsString();
}

}  // namespace

bool ReadAsServer(const uint8_t* data, size_t size) {
  if (size == 0) return false;
  using apache::thrift::transport::TMemoryBuffer;
  // OBSERVE: read in place, never written.
  auto mem = std::make_shared<TMemoryBuffer>(const_cast<uint8_t*>(data + 1),
      static_cast<uint32_t>(size - 1), TMemoryBuffer::OBSERVE, ThriftConfiguration());
  auto transport = std::make_shared<BufferedTransport>(mem);
  BoundedBinaryProtocol protocol(transport);
  std::string name;
  apache::thrift::protocol::TMessageType type;
  int32_t seqid;
  try {
    switch (data[0] % 4) {
      case SUBSCRIBER_CALL: {
        protocol.readMessageBegin(name, type, seqid);
        StatestoreSubscriber_UpdateState_args args;
        args.read(&protocol);
        break;
      }
      case STATESTORE_CALL: {
        protocol.readMessageBegin(name, type, seqid);
        StatestoreService_RegisterSubscriber_args args;
        args.read(&protocol);
        break;
      }
      case SUBSCRIBER_REPLY: {
        TUpdateStateResponse response;
        response.read(&protocol);
        break;
      }
      default:
        protocol.readMessageBegin(name, type, seqid);
        protocol.skip(apache::thrift::protocol::T_STRUCT);
        break;
    }
    protocol.readMessageEnd();
  } catch (const apache::thrift::TException&) {
    // Refused, as it should be for most inputs.
    return false;
  }
  return true;
}

int64_t ServerReadAllowance(size_t size) {
  // An element costs more in memory than its smallest encoding (a map node
  // and the strings of a topic item are tens of bytes for a few on the
  // wire), and each container reserves a few kilobytes of elements up front,
  // which nesting multiplies by its depth.
  return 64 * static_cast<int64_t>(size) + (1 << 20);
}

std::vector<std::string> ServerReadSeeds() {
  std::vector<std::string> seeds;
  StatestoreSubscriber_UpdateState_args update;
  update.params = UpdateRequest();
  seeds.push_back(std::string(1, SUBSCRIBER_CALL) + Call("UpdateState", update));

  StatestoreService_RegisterSubscriber_args registration;
  registration.params.subscriber_id = "orvexd-1";
  registration.params.subscriber_location.hostname = "host-1";
  registration.params.subscriber_location.port = 23000;
  TTopicRegistration topic;
  topic.topic_name = "orvex-membership";
  topic.is_transient = true;
  registration.params.topic_registrations = {topic, topic};
  seeds.push_back(std::string(1, STATESTORE_CALL) + Call("RegisterSubscriber", registration));

  TUpdateStateResponse response;
  response.status.status_code = TStatusCode::OK;
  response.topic_updates.push_back(UpdateRequest().topic_deltas.begin()->second);
  response.__set_skipped(false);
  ThriftSerializer serializer(false);
  std::string reply;
  CHECK(serializer.Serialize(response, &reply).ok());
  seeds.push_back(std::string(1, SUBSCRIBER_REPLY) + reply);

  seeds.push_back(std::string(1, SKIPPED_CALL) + Call("NoSuchMethod", update));
  return seeds;
}

}  // namespace orvex
