// Copyright (c) the Orvex developers.

#include "runtime/exec-summary.h"

#include <algorithm>
#include <climits>
#include <string>
#include <vector>

#include <glog/logging.h>

#include "exec/exec-node.h"
#include "util/debug-util.h"
#include "util/runtime-profile.h"
#include "util/table-printer.h"

namespace orvex {

namespace {

// Statistics come from peers' profiles: sums saturate instead of wrapping.
int64_t SaturatingAdd(int64_t a, int64_t b) {
  int64_t sum;
  // Overflow needs two operands of the same sign, so the sign of b alone picks the bound:
  // INT64_MAX + 1 stays at INT64_MAX, INT64_MIN + -1 at INT64_MIN.
  if (__builtin_add_overflow(a, b, &sum)) return b > 0 ? INT64_MAX : INT64_MIN;
  return sum;
}

// Printed lines from top to bottom; each inner vector holds one row's cells in the column order of
// PrintExecSummary().
typedef std::vector<std::vector<std::string>> Rows;

// Walks the flat pre-order node list recursively and emits rows in display order. It holds a
// reference to the summary, which must outlive it, and serves one walk only, because visited
// entries are never reset.
class RowBuilder {
 public:
  explicit RowBuilder(const TExecSummary& summary)
    : summary_(summary), visited_(summary.nodes.size(), false) {}

  // The rows of the node at '*node_idx' and its subtree; advances
  // '*node_idx' past the subtree.
  void Build(int indent, bool new_fragment, int* node_idx, Rows* rows) {
    const int num_nodes = static_cast<int>(summary_.nodes.size());
    // Bounds the recursion: an entry is printed at most once, so links that form a cycle end here.
    // '*node_idx' is not advanced on this path.
    if (*node_idx < 0 || *node_idx >= num_nodes || visited_[*node_idx]) return;
    const int idx = *node_idx;
    visited_[idx] = true;
    const TPlanNodeExecSummary& node = summary_.nodes[idx];
    rows->push_back(Row(node, indent, new_fragment));

    auto sender = summary_.exch_to_sender_map.find(idx);
    if (summary_.__isset.exch_to_sender_map && sender != summary_.exch_to_sender_map.end()) {
      if (node.num_children != 0) {
        LOG(ERROR) << "Execution summary: exchange " << node.node_id << " has "
                   << node.num_children << " children; its sender is not shown";
      } else {
        // A copy, so that walking the sender's subtree leaves '*node_idx' at the exchange. With
        // the exchange at 2 and its sender at 3, the sender walk moves the copy past 3 and 4,
        // while the caller goes on from 3.
        int sender_idx = sender->second;
        if (sender_idx < 0 || sender_idx >= num_nodes || visited_[sender_idx]) {
          LOG(ERROR) << "Execution summary: exchange " << node.node_id
                     << " names sender entry " << sender_idx
                     << ", which is missing or already shown";
        } else {
          Build(indent, true, &sender_idx, rows);
        }
      }
    }
    ++*node_idx;
    if (node.num_children <= 0) return;
    // The first child comes first in the list but is printed last, at its parent's indent, so a
    // left-deep chain of joins runs straight down. Its rows are held back here because it must
    // still be walked first to find where the second child starts.
    Rows first_child;
    Build(indent, false, node_idx, &first_child);
    // Without the break below, a count of 1000000000 over a two-entry list would keep calling
    // Build() with no progress.
    for (int i = 1; i < node.num_children; ++i) {
      // The node list ended (or loops back): the counts lie.
      if (*node_idx >= num_nodes || visited_[*node_idx]) break;
      Build(indent + 1, false, node_idx, rows);
    }
    rows->insert(rows->end(), first_child.begin(), first_child.end());
  }

 private:
  std::vector<std::string> Row(const TPlanNodeExecSummary& node, int indent, bool new_fragment) {
    int64_t sum_latency = 0, max_latency = 0, sum_rows = 0, max_rows = 0, max_memory = 0;
    // Counters that were never set contribute 0.
    for (const TExecStats& stats : node.exec_stats) {
      sum_latency = SaturatingAdd(sum_latency, stats.latency_ns);
      max_latency = std::max(max_latency, stats.latency_ns);
      sum_rows = SaturatingAdd(sum_rows, stats.cardinality);
      max_rows = std::max(max_rows, stats.cardinality);
      max_memory = std::max(max_memory, stats.memory_used);
    }
    // Counts the statistics entries, one per reported instance; it is 0 before any profile
    // arrives, hence the guard on the division below.
    const int64_t num_hosts = static_cast<int64_t>(node.exec_stats.size());
    std::string label;
    if (indent > 0) {
      label = "|";
      // Both markers are two characters wide, so labels of equal depth line up: indent 2 gives
      // "|----" or, for the root of a sending fragment, "|" and four spaces.
      for (int i = 0; i < indent; ++i) label += new_fragment ? "  " : "--";
    }
    label += node.label;
    // Each receiver of a broadcast gets the same rows, so a sum would count them repeatedly:
    // instances with 10, 30 and 20 rows show 30, not 60.
    const bool broadcast = node.__isset.is_broadcast && node.is_broadcast;
    return {label,
            std::to_string(num_hosts),
            PrettyPrinter::Print(num_hosts == 0 ? 0 : sum_latency / num_hosts, TCounterType::TIME_NS),
            PrettyPrinter::Print(max_latency, TCounterType::TIME_NS),
            PrettyPrinter::Print(broadcast ? max_rows : sum_rows, TCounterType::UNIT),
            PrettyPrinter::Print(node.estimated_stats.cardinality, TCounterType::UNIT),
            PrettyPrinter::Print(max_memory, TCounterType::BYTES),
            PrettyPrinter::Print(node.estimated_stats.memory_used, TCounterType::BYTES),
            node.label_detail};
  }

  const TExecSummary& summary_;
  std::vector<bool> visited_;
};

}  // namespace

void InitExecSummary(const TQueryExecRequest& request, TExecSummary* summary,
                     std::map<int, int>* index_by_node) {
  // The list is filled in place, which does not set the flag, and PrintExecSummary() returns ""
  // without it.
  summary->__isset.nodes = true;
  for (size_t i = 0; i < request.fragments.size(); ++i) {
    const TPlanFragment& fragment = request.fragments[i];
    if (!fragment.__isset.plan) continue;
    // The fragment's root is its first plan node, so this is the entry an exchange links to.
    const int first = static_cast<int>(summary->nodes.size());
    for (const TPlanNode& plan_node : fragment.plan.nodes) {
      TPlanNodeExecSummary node;
      node.node_id = plan_node.node_id;
      node.fragment_id = static_cast<int>(i);
      node.label = plan_node.label;
      node.__set_label_detail(plan_node.label_detail);
      node.num_children = plan_node.num_children;
      if (plan_node.__isset.estimated_stats) node.__set_estimated_stats(plan_node.estimated_stats);
      (*index_by_node)[plan_node.node_id] = static_cast<int>(summary->nodes.size());
      summary->nodes.push_back(node);
    }
    if (fragment.__isset.output_sink && fragment.output_sink.type == TDataSinkType::DATA_STREAM_SINK &&
        fragment.output_sink.__isset.stream_sink) {
      const TDataStreamSink& sink = fragment.output_sink.stream_sink;
      // Finds only nodes indexed so far, which is why a receiving fragment must precede its
      // senders.
      auto dest = index_by_node->find(sink.dest_node_id);
      if (dest == index_by_node->end()) {
        LOG(ERROR) << "Execution summary: fragment " << i << " sends to node "
                   << sink.dest_node_id << ", which no earlier fragment holds";
        continue;
      }
      if (sink.output_partition.type == TPartitionType::UNPARTITIONED) {
        summary->nodes[dest->second].__set_is_broadcast(true);
      }
      summary->__isset.exch_to_sender_map = true;
      // Keyed by entry index, not by node id, as Build() looks it up.
      summary->exch_to_sender_map[dest->second] = first;
    }
  }
}

void UpdateExecSummary(RuntimeProfile* profile, const std::map<int, int>& index_by_node,
                       TExecSummary* summary) {
  std::vector<RuntimeProfile*> children;
  profile->GetAllChildren(&children);
  for (RuntimeProfile* child : children) {
    int node_id = ExecNode::GetNodeIdFromProfile(child);
    // Profiles that belong to no plan node carry -1.
    if (node_id == -1) continue;
    auto it = index_by_node.find(node_id);
    if (it == index_by_node.end() || it->second >= static_cast<int>(summary->nodes.size())) {
      continue;
    }
    TPlanNodeExecSummary& node = summary->nodes[it->second];
    TExecStats stats;
    RuntimeProfile::Counter* rows = child->GetCounter("RowsReturned");
    if (rows != nullptr) stats.__set_cardinality(rows->value());
    RuntimeProfile::Counter* memory = child->GetCounter("PeakMemoryUsage");
    if (memory != nullptr) stats.__set_memory_used(memory->value());
    // Time without the children's share: an aggregation with 5000 in total over a scan with 2000
    // records 3000.
    stats.__set_latency_ns(child->local_time());
    // Appending means a profile passed twice is counted twice, in the host count as well as in the
    // sums.
    node.exec_stats.push_back(stats);
    node.__isset.exec_stats = true;
  }
}

std::string PrintExecSummary(const TExecSummary& summary) {
  if (!summary.__isset.nodes) return "";
  TablePrinter printer;
  // Longer cells are cut to 27 characters plus "...", and the indent marker counts towards the
  // width.
  printer.set_max_output_width(30);
  // The columns must stay in the order in which Row() lists its cells.
  printer.AddColumn("Operator", true);
  printer.AddColumn("#Hosts", false);
  printer.AddColumn("Avg Time", false);
  printer.AddColumn("Max Time", false);
  printer.AddColumn("#Rows", false);
  printer.AddColumn("Est. #Rows", false);
  printer.AddColumn("Peak Mem", false);
  printer.AddColumn("Est. Peak Mem", false);
  printer.AddColumn("Detail", true);
  Rows rows;
  RowBuilder builder(summary);
  int node_idx = 0;
  // Starts at entry 0, the first fragment's root; other fragments appear only through exchange
  // links, so an unlinked sender is left out.
  builder.Build(0, false, &node_idx, &rows);
  for (const auto& row : rows) printer.AddRow(row);
  return printer.ToString("\n");
}

}  // namespace orvex
