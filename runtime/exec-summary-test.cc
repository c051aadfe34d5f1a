// Copyright (c) the Orvex developers.
//
// The execution summary from plans built with the plan builder: the
// skeleton, statistics from instance profiles, and the printed table
// compared with golden texts (indent markers, broadcast row counts, cut
// cells, missing estimates), and malformed summaries that must print
// without aborting.

#include "runtime/exec-summary.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "exec/testutil/plan-builder.h"
#include "service/testutil/query-builder.h"
#include "util/object-pool.h"
#include "util/runtime-profile.h"

namespace orvex {
namespace {

PlanNodeSpec Labelled(PlanNodeSpec node, const std::string& label, const std::string& detail,
                      int64_t est_rows = -1, int64_t est_mem = -1) {
  node.tnode.__set_label(label);
  node.tnode.__set_label_detail(detail);
  if (est_rows >= 0) {
    TExecStats stats;
    stats.__set_cardinality(est_rows);
    stats.__set_memory_used(est_mem);
    node.tnode.__set_estimated_stats(stats);
  }
  return node;
}

TExecStats Stats(int64_t latency, int64_t rows, int64_t memory) {
  TExecStats s;
  s.__set_latency_ns(latency);
  s.__set_cardinality(rows);
  s.__set_memory_used(memory);
  return s;
}

class ExecSummaryTest : public ::testing::Test {
 protected:
  void SetUp() override { t_ = b_.AddTuple({ColumnType(TYPE_BIGINT)}); }

  // A join at the root whose second child is a broadcast exchange fed by
  // an aggregation over a scan.
  TQueryExecRequest JoinOverBroadcast() {
    QueryBuilder q(QueryBuilder::QueryId(1), b_.descriptor_table());
    PlanNodeSpec join = Labelled(PlanBuilder::Node(TPlanNodeType::HASH_JOIN_NODE, 1, {t_}),
                                 "02:HASH JOIN", "INNER JOIN, BROADCAST", 1000, 2 << 20);
    join.Child(Labelled(PlanBuilder::Node(TPlanNodeType::HDFS_SCAN_NODE, 2, {t_}),
                        "00:SCAN HDFS", "db.fact", 123456789, 64 << 20));
    join.Child(Labelled(PlanBuilder::Exchange(3, t_), "04:EXCHANGE", "BROADCAST"));
    FragmentSpec root;
    root.name = "root";
    root.root = join;
    root.partition = TPartitionType::UNPARTITIONED;
    q.Add(root);
    PlanNodeSpec agg = Labelled(PlanBuilder::Node(TPlanNodeType::AGGREGATION_NODE, 5, {t_}),
                                "03:AGGREGATE", "FINALIZE", 10, 1 << 20);
    agg.Child(Labelled(PlanBuilder::Node(TPlanNodeType::HDFS_SCAN_NODE, 4, {t_}),
                       "01:SCAN HDFS with a label of 31 c", "db.dimension_table_of_31_chars!", 20,
                       32 << 20));
    FragmentSpec leaf;
    leaf.name = "leaf";
    leaf.root = agg;
    leaf.hosts = {0, 1, 2};
    leaf.SendTo(0, 3, TPartitionType::UNPARTITIONED);
    q.Add(leaf);
    TNetworkAddress a;
    a.hostname = "h";
    a.port = 1;
    return q.Build({a, a, a}, a).request();
  }

  PlanBuilder b_;
  int t_ = 0;
};

TEST_F(ExecSummaryTest, SkeletonAndGoldenTable) {
  TQueryExecRequest request = JoinOverBroadcast();
  TExecSummary summary;
  std::map<int, int> index;
  InitExecSummary(request, &summary, &index);
  ASSERT_EQ(5u, summary.nodes.size());
  EXPECT_EQ((std::map<int, int>{{1, 0}, {2, 1}, {3, 2}, {5, 3}, {4, 4}}), index);
  EXPECT_EQ((std::map<int32_t, int32_t>{{2, 3}}), summary.exch_to_sender_map);
  EXPECT_TRUE(summary.nodes[2].is_broadcast);
  EXPECT_EQ(1, summary.nodes[3].fragment_id);
  EXPECT_FALSE(summary.nodes[2].__isset.estimated_stats);
  // Before any statistics: zero hosts and times, the estimates.
  const std::string before = PrintExecSummary(summary);
  EXPECT_EQ(R"(
Operator                         #Hosts  Avg Time  Max Time  #Rows  Est. #Rows  Peak Mem  Est. Peak Mem  Detail                         
----------------------------------------------------------------------------------------------------------------------------------------
02:HASH JOIN                          0       0ns       0ns      0       1.00K         0        2.00 MB  INNER JOIN, BROADCAST          
|--04:EXCHANGE                        0       0ns       0ns      0           0         0              0  BROADCAST                      
|  03:AGGREGATE                       0       0ns       0ns      0          10         0     1024.00 KB  FINALIZE                       
|--01:SCAN HDFS with a labe...        0       0ns       0ns      0          20         0       32.00 MB  db.dimension_table_of_31_ch... 
00:SCAN HDFS                          0       0ns       0ns      0     123.46M         0       64.00 MB  db.fact                        )",
            before);

  // Three instances of the leaf fragment; the exchange (broadcast) shows
  // the largest row count of one instance, the scan the sum.
  for (int64_t rows : {10, 30, 20}) {
    summary.nodes[2].exec_stats.push_back(Stats(1000, rows, 1 << 10));
    summary.nodes[4].exec_stats.push_back(Stats(3000000 + rows, rows * 100, 5 << 20));
  }
  summary.nodes[0].exec_stats.push_back(Stats(2500, 999, 3 << 20));
  EXPECT_EQ(R"(
Operator                         #Hosts  Avg Time  Max Time  #Rows  Est. #Rows   Peak Mem  Est. Peak Mem  Detail                         
-----------------------------------------------------------------------------------------------------------------------------------------
02:HASH JOIN                          1   2.500us   2.500us    999       1.00K    3.00 MB        2.00 MB  INNER JOIN, BROADCAST          
|--04:EXCHANGE                        3    1000ns    1000ns     30           0  1024.00 B              0  BROADCAST                      
|  03:AGGREGATE                       0       0ns       0ns      0          10          0     1024.00 KB  FINALIZE                       
|--01:SCAN HDFS with a labe...        3   3.000ms   3.000ms  6.00K          20    5.00 MB       32.00 MB  db.dimension_table_of_31_ch... 
00:SCAN HDFS                          0       0ns       0ns      0     123.46M          0       64.00 MB  db.fact                        )",
            PrintExecSummary(summary));

  // No skeleton: nothing.
  EXPECT_EQ("", PrintExecSummary(TExecSummary()));
}

// Statistics from an instance profile: one entry per node profile, local
// time, rows and peak memory; nodes without counters count 0; each call
// appends.
TEST_F(ExecSummaryTest, UpdateFromProfiles) {
  TQueryExecRequest request = JoinOverBroadcast();
  TExecSummary summary;
  std::map<int, int> index;
  InitExecSummary(request, &summary, &index);
  ObjectPool pool;
  RuntimeProfile instance(&pool, "Instance");
  instance.set_metadata(-1);
  RuntimeProfile* agg = pool.Add(new RuntimeProfile(&pool, "AGGREGATION_NODE (id=5)"));
  agg->set_metadata(5);
  agg->total_time_counter()->Set(int64_t{5000});
  agg->AddCounter("RowsReturned", TCounterType::UNIT)->Set(int64_t{7});
  agg->AddCounter("PeakMemoryUsage", TCounterType::BYTES)->Set(int64_t{4096});
  RuntimeProfile* scan = pool.Add(new RuntimeProfile(&pool, "HDFS_SCAN_NODE (id=4)"));
  scan->set_metadata(4);
  scan->total_time_counter()->Set(int64_t{2000});
  RuntimeProfile* unknown = pool.Add(new RuntimeProfile(&pool, "NODE (id=99)"));
  unknown->set_metadata(99);
  instance.AddChild(agg);
  agg->AddChild(scan);
  instance.AddChild(unknown);
  instance.total_time_counter()->Set(int64_t{6000});
  instance.ComputeTimeInProfile();
  UpdateExecSummary(&instance, index, &summary);
  UpdateExecSummary(&instance, index, &summary);
  ASSERT_EQ(2u, summary.nodes[3].exec_stats.size());
  EXPECT_EQ(3000, summary.nodes[3].exec_stats[0].latency_ns);
  EXPECT_EQ(7, summary.nodes[3].exec_stats[0].cardinality);
  EXPECT_EQ(4096, summary.nodes[3].exec_stats[0].memory_used);
  ASSERT_EQ(2u, summary.nodes[4].exec_stats.size());
  EXPECT_EQ(2000, summary.nodes[4].exec_stats[0].latency_ns);
  EXPECT_FALSE(summary.nodes[4].exec_stats[0].__isset.cardinality);
  EXPECT_TRUE(summary.nodes[0].exec_stats.empty());
}

// Malformed summaries print without aborting: an exchange with children
// (its sender is not followed), a sender listed before its exchange (not
// linked), links to missing or already printed entries, child counts past
// the end of the list.
TEST_F(ExecSummaryTest, MalformedSummariesPrint) {
  // A sender listed before the fragment of its exchange.
  TQueryExecRequest request = JoinOverBroadcast();
  TQueryExecRequest reversed = request;
  reversed.fragments[1].output_sink.stream_sink.dest_node_id = 77;
  TExecSummary summary;
  std::map<int, int> index;
  InitExecSummary(reversed, &summary, &index);
  EXPECT_FALSE(summary.__isset.exch_to_sender_map);
  std::string text = PrintExecSummary(summary);
  EXPECT_NE(std::string::npos, text.find("00:SCAN HDFS"));
  EXPECT_EQ(std::string::npos, text.find("03:AGGREGATE"));

  struct Case {
    std::string name;
    std::vector<int> num_children;
    std::map<int32_t, int32_t> links;
    size_t rows;
  };
  std::vector<Case> cases = {
      {"exchange with children", {1, 0, 0}, {{0, 1}}, 2},
      {"link to a missing entry", {0, 0}, {{0, 9}}, 1},
      {"link to itself", {0}, {{0, 0}}, 1},
      {"link back to an ancestor", {1, 0}, {{1, 0}}, 2},
      {"children past the end", {1000000000, 2}, {}, 2},
      {"negative children", {-3, 0}, {}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TExecSummary s;
    s.__isset.nodes = true;
    for (size_t i = 0; i < c.num_children.size(); ++i) {
      TPlanNodeExecSummary node;
      node.node_id = static_cast<int>(i);
      node.label = "n" + std::to_string(i);
      node.num_children = c.num_children[i];
      s.nodes.push_back(node);
    }
    if (!c.links.empty()) s.__set_exch_to_sender_map(c.links);
    std::string out = PrintExecSummary(s);
    // The title, the rule and one line per row printed.
    EXPECT_EQ(c.rows + 2, static_cast<size_t>(std::count(out.begin(), out.end(), '\n')) )
        << out;
  }
}

}  // namespace
}  // namespace orvex
