// Copyright (c) the Orvex developers.
//
// Whole queries driven by the coordinator over 3 backends in one process,
// checked against PostgreSQL on the same rows: constants hash-partitioned
// into two aggregations and merged in order with a limit at the root; a
// hash join whose build side is broadcast to every join instance; 10M rows
// of a cross join aggregated; a partitioned INSERT through the table sink,
// finalized and read back.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "exec/testutil/agg-builder.h"
#include "exec/testutil/hdfs-scan-ranges.h"
#include "exec/testutil/plan-builder.h"
#include "exec/testutil/plan-runner.h"
#include "exec/testutil/postgres-compare.h"
#include "runtime/coordinator.h"
#include "runtime/exec-env.h"
#include "scheduling/query-schedule.h"
#include "service/backend-service.h"
#include "service/testutil/in-process-cluster.h"
#include "service/testutil/query-builder.h"
#include "util/debug-util.h"
#include "util/hdfs-bulk-ops.h"

namespace orvex {
namespace {

using namespace agg_builder;

// Runs hand-built distributed plans on an in-process cluster and holds their rows against
// PostgreSQL's. Constants puts the same rows into a plan node and a PostgreSQL table; Fragment and
// QueryBuilder then join the nodes into fragments, listed from the root down, so that each SendTo
// names an earlier fragment by its index and the exchange node that receives there. The PostgreSQL
// server is shared by the suite, while the cluster and the descriptors in b_ are new for each
// test. Tuples and tables are added to b_ before its descriptor table goes to the QueryBuilder.
class CoordinatorPostgresTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    InitFragmentTestProcess();
    postgres_ = new PostgresComparison();
    // The error is kept, not asserted here, so that SetUp fails each test with its text.
    start_error_ = postgres_->Start();
  }
  static void TearDownTestSuite() {
    delete postgres_;
    postgres_ = nullptr;
  }

  void SetUp() override {
    ASSERT_EQ("", start_error_) << "Could not start a PostgreSQL server to check against";
    // Three backends, so the host numbers that tests give to Fragment run from 0 to 2.
    cluster_.reset(new InProcessCluster(3));
    Status status = cluster_->Start();
    ASSERT_TRUE(status.ok()) << status.GetErrorMsg();
  }

  void TearDown() override {
    // An EXPECT, so that Stop still runs when some backend stays busy; the message then names the
    // busy ones.
    EXPECT_TRUE(cluster_->AwaitIdle(60000)) << cluster_->BusyBackends();
    cluster_->Stop();
  }

  // A union of 'rows' constant rows over 'tuple' (one BIGINT per slot), and
  // the same rows as table 'name'. A union's constants come from its
  // fragment's first instance only.
  PlanNodeSpec Constants(int node_id, int tuple, const std::string& name,
                         const std::vector<std::vector<int64_t>>& rows,
                         std::unique_ptr<TestTable>* table) {
    // Columns are named c0, c1 and so on by position, which is how the tests' SQL refers to them.
    // The width comes from the first row, so 'rows' must not be empty and its rows must be equally
    // long.
    std::vector<TestColumn> columns;
    for (size_t c = 0; c < rows[0].size(); ++c) {
      columns.push_back({"c" + std::to_string(c), ColumnType(TYPE_BIGINT)});
    }
    table->reset(new TestTable(name, columns));
    PlanNodeSpec u = PlanBuilder::Node(TPlanNodeType::UNION_NODE, node_id, {tuple});
    TUnionNode node;
    node.tuple_id = tuple;
    // Each value is written twice, as a literal for the plan and as decimal text for the table, so
    // both sides start from identical input.
    for (const auto& row : rows) {
      std::vector<TExpr> exprs;
      TestTable::Row text;
      for (int64_t v : row) {
        exprs.push_back(ExprBuilder::IntLiteral(TYPE_BIGINT, v));
        text.push_back(std::to_string(v));
      }
      node.const_expr_lists.push_back(exprs);
      (*table)->AddRow(text);
    }
    u.tnode.__set_union_node(node);
    // An EXPECT because gtest's ASSERT macros need a function returning void; a failed load is
    // recorded and the node is still returned.
    EXPECT_EQ("", postgres_->Load(**table));
    return u;
  }

  // 'hosts' are backend indexes, one instance per entry. The UNPARTITIONED roots pass an empty
  // list, since they run inside the coordinator and not as a remote instance.
  static FragmentSpec Fragment(const std::string& name, const PlanNodeSpec& root,
                               TPartitionType::type partition, std::vector<int> hosts) {
    FragmentSpec spec;
    spec.name = name;
    spec.root = root;
    spec.partition = partition;
    spec.hosts = std::move(hosts);
    return spec;
  }

  // A sort of 'in' (slots copied in order) by slot 0 into 'sorted'.
  PlanNodeSpec SortBy0(int node_id, int in, int sorted, int num_slots, const PlanNodeSpec& child) {
    PlanNodeSpec sort = PlanBuilder::Node(TPlanNodeType::SORT_NODE, node_id, {sorted});
    TSortNode tsort;
    // The ordering refers to the output tuple 'sorted', which the slot expressions below fill from
    // 'in'. 'num_slots' therefore has to cover every slot of 'sorted'.
    tsort.sort_info.ordering_exprs.push_back(b_.SlotRef(sorted, 0));
    tsort.sort_info.is_asc_order.push_back(true);
    tsort.sort_info.nulls_first.push_back(false);
    std::vector<TExpr> slot_exprs;
    for (int i = 0; i < num_slots; ++i) slot_exprs.push_back(b_.SlotRef(in, i));
    tsort.sort_info.__set_sort_tuple_slot_exprs(slot_exprs);
    // A full sort: the limit belongs to the merging root, as one instance cannot tell which of its
    // groups are among the overall first ones.
    tsort.use_top_n = false;
    sort.tnode.__set_sort_node(tsort);
    sort.Child(child);
    return sort;
  }

  static PostgresComparison* postgres_;
  static std::string start_error_;
  PlanBuilder b_;
  std::unique_ptr<InProcessCluster> cluster_;
};

PostgresComparison* CoordinatorPostgresTest::postgres_ = nullptr;
std::string CoordinatorPostgresTest::start_error_;

// Constants on 3 instances -> hash exchange -> aggregation on 2 instances,
// each sorted -> merging exchange with ORDER BY and LIMIT at the root.
TEST_F(CoordinatorPostgresTest, HashExchangeAggregationMergedWithLimit) {
  int kv = b_.AddTuple({ColumnType(TYPE_BIGINT), ColumnType(TYPE_BIGINT)});
  int agg = b_.AddTuple({ColumnType(TYPE_BIGINT), ColumnType(TYPE_BIGINT), ColumnType(TYPE_BIGINT)});
  int sorted = b_.AddTuple({ColumnType(TYPE_BIGINT), ColumnType(TYPE_BIGINT), ColumnType(TYPE_BIGINT)});
  std::vector<std::vector<int64_t>> rows;
  // Keys run from -18 to 18, 37 groups in all. Key -18 comes from v = 0, 37, ..., 666, so its row
  // is a count of 19 and a sum of 37 * 171 = 6327. The limit of 9 keeps keys -18 to -10.
  for (int64_t v = 0; v < 700; ++v) rows.push_back({(v * 7919) % 37 - 18, v});
  std::unique_ptr<TestTable> t;
  PlanNodeSpec scan = Constants(10, kv, "t", rows, &t);

  QueryBuilder q(QueryBuilder::QueryId(0x2100), b_.descriptor_table());
  // The merge order has to agree with SortBy0 (slot 0, ascending, nulls not first): a merge only
  // interleaves its inputs and relies on each sender's stream being sorted already.
  PlanNodeSpec root = b_.MergingExchange(2, sorted, {{0, true, false}});
  root.Limit(9);
  q.Add(Fragment("root", root, TPartitionType::UNPARTITIONED, {}));
  PlanNodeSpec aggregate =
      AggNode(4, agg, {b_.SlotRef(kv, 0)},
              {AggExpr(CountStar(), {}), AggExpr(SumBigint(), {b_.SlotRef(kv, 1)})}, false, true,
              PlanBuilder::Exchange(3, kv));
  FragmentSpec f1 = Fragment("agg", SortBy0(5, agg, sorted, 3, aggregate),
                             TPartitionType::HASH_PARTITIONED, {1, 2});
  q.Add(f1.SendTo(0, 2, TPartitionType::UNPARTITIONED));
  FragmentSpec f2 = Fragment("scan", scan, TPartitionType::RANDOM, {0, 1, 2});
  // Hashing on the grouping key brings all rows of a key to one aggregation instance. Spread any
  // other way, a key could come out of both instances, each time with part of its count and sum.
  q.Add(f2.SendTo(1, 3, TPartitionType::HASH_PARTITIONED, {b_.SlotRef(kv, 0)}));
  QueryResult result = cluster_->RunQuery(q.Build(cluster_->addresses(), cluster_->address(0)));
  ASSERT_TRUE(result.status.ok()) << result.status.GetErrorMsg();
  ASSERT_EQ(9u, result.rows.size()) << result.rows[0];
  std::vector<ColumnType> types(3, ColumnType(TYPE_BIGINT));
  EXPECT_EQ("", postgres_->Compare(
                    "SELECT c0, count(*), sum(c1) FROM t GROUP BY c0 ORDER BY c0 LIMIT 9", types,
                    result.rows));
  // Checks the order of the returned rows themselves, on the text before the first '|'. The keys
  // are compared as numbers because as text "-10" would come before "-18".
  std::vector<int64_t> keys;
  for (const std::string& row : result.rows) keys.push_back(std::stoll(row.substr(0, row.find('|'))));
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
}

// A hash join on 3 instances whose build side (2 instances) is broadcast:
// every join instance gets every build row.
TEST_F(CoordinatorPostgresTest, HashJoinWithBroadcastBuild) {
  int probe = b_.AddTuple({ColumnType(TYPE_BIGINT), ColumnType(TYPE_BIGINT)});
  int build = b_.AddTuple({ColumnType(TYPE_BIGINT), ColumnType(TYPE_BIGINT)});
  std::vector<std::vector<int64_t>> probe_rows, build_rows;
  for (int64_t v = 0; v < 400; ++v) probe_rows.push_back({v % 50, v});
  // Build keys 0 to 29 occur twice and 30 to 59 once, while each probe key 0 to 49 occurs 8 times.
  // The join thus has 30 * 8 * 2 + 20 * 8 = 640 rows, covering duplicate matches as well as build
  // keys 50 to 59, which match nothing.
  for (int64_t v = 0; v < 90; ++v) build_rows.push_back({v % 60, 1000 + v});
  std::unique_ptr<TestTable> p, bt;
  PlanNodeSpec probe_scan = Constants(20, probe, "p", probe_rows, &p);
  PlanNodeSpec build_scan = Constants(30, build, "b", build_rows, &bt);

  QueryBuilder q(QueryBuilder::QueryId(0x2200), b_.descriptor_table());
  PlanNodeSpec root = PlanBuilder::Node(TPlanNodeType::EXCHANGE_NODE, 2, {probe, build});
  root.tnode.exchange_node.input_row_tuples = {probe, build};
  // The field above was assigned directly and not through its Thrift setter, so its flag is set by
  // hand; an optional field without the flag is left out when the plan is serialized.
  root.tnode.__isset.exchange_node = true;
  q.Add(Fragment("root", root, TPartitionType::UNPARTITIONED, {}));
  PlanNodeSpec join = PlanBuilder::Node(TPlanNodeType::HASH_JOIN_NODE, 5, {probe, build});
  // One entry for each tuple of the output row; an inner join never leaves either side null.
  join.tnode.nullable_tuples = {false, false};
  THashJoinNode hj;
  hj.join_op = TJoinOp::INNER_JOIN;
  TEqJoinCondition eq;
  eq.left = b_.SlotRef(probe, 0);
  eq.right = b_.SlotRef(build, 0);
  hj.eq_join_conjuncts.push_back(eq);
  join.tnode.__set_hash_join_node(hj);
  // The probe child comes first and the build child second, matching 'left' and 'right' of the
  // join condition. The probe constants sit inside this fragment, so only its first instance has
  // probe rows. Build rows sent to another instance alone would lose their matches.
  join.Child(probe_scan).Child(PlanBuilder::Exchange(3, build));
  FragmentSpec f1 = Fragment("join", join, TPartitionType::RANDOM, {0, 1, 2});
  q.Add(f1.SendTo(0, 2, TPartitionType::UNPARTITIONED));
  FragmentSpec f2 = Fragment("build", build_scan, TPartitionType::RANDOM, {1, 2});
  q.Add(f2.SendTo(1, 3, TPartitionType::UNPARTITIONED));
  // Held in a variable so that its parameters can be checked before the run. Index 2 is the build
  // fragment, third to be added; its destinations are the 3 join instances, whatever the number of
  // senders.
  QuerySchedule schedule = q.Build(cluster_->addresses(), cluster_->address(0));
  // UNPARTITIONED output to several instances is a broadcast.
  ASSERT_EQ(3u, (*schedule.exec_params())[2].destinations.size());
  QueryResult result = cluster_->RunQuery(schedule);
  ASSERT_TRUE(result.status.ok()) << result.status.GetErrorMsg();
  std::vector<ColumnType> types(4, ColumnType(TYPE_BIGINT));
  EXPECT_EQ("", postgres_->Compare("SELECT p.c0, p.c1, b.c0, b.c1 FROM p JOIN b ON p.c0 = b.c0",
                                   types, result.rows));
}

// 10M rows (a cross join of 2,000 x 5,000 constants) hash-partitioned into
// two aggregations.
TEST_F(CoordinatorPostgresTest, TenMillionRowAggregation) {
  int a = b_.AddTuple({ColumnType(TYPE_BIGINT)});
  int c = b_.AddTuple({ColumnType(TYPE_BIGINT)});
  int agg = b_.AddTuple({ColumnType(TYPE_BIGINT), ColumnType(TYPE_BIGINT), ColumnType(TYPE_BIGINT)});
  std::vector<std::vector<int64_t>> a_rows, c_rows;
  // Keys 0 to 599 occur 3 times and 600 to 699 twice. After the cross join their counts are 15,000
  // and 10,000, which adds up to 9M + 1M rows. The sum over c is 12,497,500 for each occurrence of
  // a key.
  for (int64_t v = 0; v < 2000; ++v) a_rows.push_back({v % 700});
  for (int64_t v = 0; v < 5000; ++v) c_rows.push_back({v});
  std::unique_ptr<TestTable> ta, tc;
  PlanNodeSpec left = Constants(20, a, "a", a_rows, &ta);
  PlanNodeSpec right = Constants(21, c, "c", c_rows, &tc);

  QueryBuilder q(QueryBuilder::QueryId(0x2300), b_.descriptor_table());
  q.options().__set_batch_size(1024);
  q.Add(Fragment("root", PlanBuilder::Exchange(2, agg), TPartitionType::UNPARTITIONED, {}));
  PlanNodeSpec aggregate =
      AggNode(4, agg, {b_.SlotRef(a, 0)},
              {AggExpr(CountStar(), {}), AggExpr(SumBigint(), {b_.SlotRef(c, 0)})}, false, true,
              [&] {
                // The exchange passes on rows of two tuples, because the aggregation above groups
                // by a slot of 'a' and sums a slot of 'c'.
                PlanNodeSpec e = PlanBuilder::Node(TPlanNodeType::EXCHANGE_NODE, 3, {a, c});
                e.tnode.exchange_node.input_row_tuples = {a, c};
                e.tnode.__isset.exchange_node = true;
                return e;
              }());
  FragmentSpec f1 = Fragment("agg", aggregate, TPartitionType::HASH_PARTITIONED, {1, 2});
  q.Add(f1.SendTo(0, 2, TPartitionType::UNPARTITIONED));
  // Both inputs are constants of this one fragment, so its first instance forms the whole product
  // and the other two add nothing. Otherwise the rows would be counted more than once.
  PlanNodeSpec cross = PlanBuilder::Node(TPlanNodeType::CROSS_JOIN_NODE, 10, {a, c});
  cross.Child(left).Child(right);
  FragmentSpec f2 = Fragment("cross", cross, TPartitionType::RANDOM, {0, 1, 2});
  q.Add(f2.SendTo(1, 3, TPartitionType::HASH_PARTITIONED, {b_.SlotRef(a, 0)}));
  QueryResult result = cluster_->RunQuery(q.Build(cluster_->addresses(), cluster_->address(0)));
  ASSERT_TRUE(result.status.ok()) << result.status.GetErrorMsg();
  // One row per key; a key split between the two aggregations would raise this number.
  ASSERT_EQ(700u, result.rows.size());
  std::vector<ColumnType> types(3, ColumnType(TYPE_BIGINT));
  EXPECT_EQ("", postgres_->Compare(
                    "SELECT a.c0, count(*), sum(c.c0) FROM a CROSS JOIN c GROUP BY a.c0", types,
                    result.rows));
}

// An INSERT through the coordinator and the real table sink: rows hashed
// from one producer to 3 writing instances by the partition key, each done
// report applied twice; finalization puts every file into its partition,
// counts are merged once, and the rows read back from the files (parsed as
// delimited text) equal PostgreSQL's.
TEST_F(CoordinatorPostgresTest, PartitionedInsertReadBack) {
  HdfsTestRoot* hdfs = HdfsTestRoot::Get();
  // Set on backend 0's environment because the coordinator below is created from it; a pool
  // already there is kept.
  if (cluster_->env(0)->hdfs_op_thread_pool() == nullptr) {
    cluster_->env(0)->SetHdfsOpThreadPoolForTesting(CreateHdfsOpThreadPool("test", 4, 64));
  }
  int kv = b_.AddTuple({ColumnType(TYPE_BIGINT), ColumnType(TYPE_BIGINT)});
  std::vector<std::vector<int64_t>> rows;
  // Seven partition keys: 0, 2, 3, 5 and 6 get 86 rows each, 1 and 4 get 85. The values v * 3 -
  // 500 are all different, so a lost or repeated row shows in the comparison.
  for (int64_t v = 0; v < 600; ++v) rows.push_back({(v * 31) % 7, v * 3 - 500});
  std::unique_ptr<TestTable> t;
  PlanNodeSpec scan = Constants(10, kv, "insert_source", rows, &t);
  const std::string base = "/insert-read-back/t";
  HdfsTableSpec spec;
  spec.hdfs_base_dir = base;
  spec.col_names = {"p0", "c0"};
  spec.num_cols = 2;
  // The first column, p0, is the partition key. It is found only in the directory names, and the
  // files hold c0 alone.
  spec.num_partition_keys = 1;
  HdfsPartitionSpec default_partition;
  default_partition.id = -1;
  default_partition.escape_char = '\\';
  default_partition.collection_delim = 0;
  // Only the default partition is described, so each p0 value the insert meets needs a new
  // partition.
  spec.partitions = {default_partition};
  int table_id = b_.SetHdfsTable(b_.AddTuple({ColumnType(TYPE_BIGINT), ColumnType(TYPE_BIGINT)}),
                                 spec);

  QueryBuilder q(QueryBuilder::QueryId(0x2300), b_.descriptor_table());
  FragmentSpec writer = Fragment("insert", PlanBuilder::Exchange(2, kv),
                                 TPartitionType::HASH_PARTITIONED, {0, 1, 2});
  writer.has_sink = true;
  writer.sink.__set_type(TDataSinkType::TABLE_SINK);
  TTableSink table_sink;
  table_sink.target_table_id = table_id;
  table_sink.type = TTableSinkType::HDFS;
  THdfsTableSink hdfs_sink;
  hdfs_sink.partition_key_exprs = {b_.SlotRef(kv, 0)};
  hdfs_sink.overwrite = false;
  table_sink.__set_hdfs_table_sink(hdfs_sink);
  writer.sink.__set_table_sink(table_sink);
  // Just the stored column: slot 0 already reaches the sink as the partition key expression.
  writer.output_exprs = {b_.SlotRef(kv, 1)};
  q.Add(writer);
  FragmentSpec producer = Fragment("scan", scan, TPartitionType::RANDOM, {0});
  q.Add(producer.SendTo(0, 2, TPartitionType::HASH_PARTITIONED, {b_.SlotRef(kv, 0)}));
  QuerySchedule built = q.Build(cluster_->addresses(), cluster_->address(0));
  TQueryExecRequest request = built.request();
  TFinalizeParams finalize;
  finalize.is_overwrite = false;
  finalize.hdfs_base_dir = base;
  finalize.__set_staging_dir(base + "/.orvex_insert_staging");
  finalize.__set_table_id(table_id);
  request.__set_finalize_params(finalize);
  request.stmt_type = TStmtType::DML;
  // The finalize parameters belong to the request, so a second schedule is made from the changed
  // copy. The instance parameters and the backend count worked out by Build are then carried over
  // to it.
  QuerySchedule schedule(built.query_id(), request, built.query_options());
  *schedule.exec_params() = *built.exec_params();
  schedule.set_num_backends(built.num_backends());

  auto coord = std::make_shared<Coordinator>(cluster_->env(0));
  std::atomic<int> done_reports{0};
  // Registered before Exec, since an instance can report as soon as it has started. The handler's
  // own shared_ptr keeps the coordinator alive during a report, and the counter is atomic because
  // reports can arrive concurrently.
  cluster_->service(0)->RegisterQuery(
      schedule.query_id(), [coord, &done_reports](const TReportExecStatusParams& params) {
        if (params.__isset.done && params.done) {
          ++done_reports;
          // An extra application ahead of the regular one, whose status is the answer to the
          // backend. If the results were merged both times, partition p0=0 would show 172 rows and
          // not 86.
          coord->UpdateFragmentExecStatus(params).IgnoreError();
        }
        return coord->UpdateFragmentExecStatus(params);
      });
  std::vector<Expr*> exprs;
  Status status = coord->Exec(schedule, &exprs);
  ASSERT_TRUE(status.ok()) << status.GetErrorMsg();
  status = coord->Wait();
  ASSERT_TRUE(status.ok()) << status.GetErrorMsg();
  // The handler refers to the local done_reports, so the query is forgotten before the test can
  // return.
  cluster_->ForgetQuery(schedule.query_id());
  // Three writers and one producer; a report counts once here although it is applied twice.
  EXPECT_EQ(4, done_reports.load());

  PartitionStatusMap partitions = coord->per_partition_status();
  std::map<std::string, int64_t> expected_counts;
  for (const auto& row : rows) ++expected_counts["p0=" + std::to_string(row[0]) + "/"];
  std::map<std::string, int64_t> counts;
  for (const auto& entry : partitions) counts[entry.first] = entry.second.num_appended_rows;
  // Comparing whole maps also catches a partition that should not be there.
  EXPECT_EQ(expected_counts, counts);

  namespace fs = std::filesystem;
  const std::string local = hdfs->LocalPath(base);
  EXPECT_FALSE(fs::exists(local + "/.orvex_insert_staging/" + PrintId(schedule.query_id(), "_")));
  std::vector<std::string> read_back;
  for (const auto& dir : fs::directory_iterator(local)) {
    std::string name = dir.path().filename().string();
    // Passes over hidden entries such as the parent of the staging directories, which is not a
    // partition.
    if (name[0] == '.') continue;
    ASSERT_EQ(0u, name.rfind("p0=", 0)) << name;
    for (const auto& file : fs::directory_iterator(dir.path())) {
      std::ifstream in(file.path());
      // Puts the key from the directory name back in front of the stored column: v = 1 lies in
      // p0=3 as the line -497 and is read back as "3|-497".
      for (std::string line; std::getline(in, line);) read_back.push_back(name.substr(3) + "|" + line);
    }
  }
  std::vector<ColumnType> types(2, ColumnType(TYPE_BIGINT));
  EXPECT_EQ("", postgres_->Compare("SELECT c0, c1 FROM insert_source", types, read_back));
  TUpdateCatalogRequest update;
  EXPECT_TRUE(coord->PrepareCatalogUpdate(&update));
  EXPECT_EQ(7u, update.created_partitions.size());
  coord.reset();
  // Files left here would be read back as extra rows by a later run over the same directory.
  fs::remove_all(hdfs->LocalPath("/insert-read-back"));
}

}  // namespace
}  // namespace orvex
