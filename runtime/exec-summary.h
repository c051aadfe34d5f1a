// Copyright (c) the Orvex developers.
//
// The compact execution summary of a query: one entry per plan node with the
// planner's estimates and, once the query has ended, the latency, rows and
// peak memory of every instance that ran the node; printed as a table with
// one row per node, children indented below their parents and the fragment
// feeding an exchange below the exchange.
//
//   std::map<int, int> index;
//   InitExecSummary(request, &summary, &index);       // at query start
//   UpdateExecSummary(instance_profile, index, &summary);  // at the end
//   std::string table = PrintExecSummary(summary);

#ifndef ORVEX_RUNTIME_EXEC_SUMMARY_H
#define ORVEX_RUNTIME_EXEC_SUMMARY_H

#include <map>
#include <string>

#include "generated/ExecStats_types.h"
#include "generated/Frontend_types.h"

namespace orvex {

class RuntimeProfile;

// The skeleton: every plan node of every fragment with a plan, in request
// and plan order; 'index_by_node' maps a plan node id to its entry. A sink
// whose exchange is not known yet (its fragment listed before the
// exchange's) is logged and left unlinked.
void InitExecSummary(const TQueryExecRequest& request, TExecSummary* summary,
                     std::map<int, int>* index_by_node);

// Appends one TExecStats per plan node found below 'profile' (whose local
// times are computed). Nodes the skeleton does not know are skipped.
void UpdateExecSummary(RuntimeProfile* profile, const std::map<int, int>& index_by_node,
                       TExecSummary* summary);

// The table, beginning with a line break; "" without a skeleton. Never
// aborts on a malformed summary: an exchange with children or a link to an
// entry already printed (or missing) is logged and not followed.
std::string PrintExecSummary(const TExecSummary& summary);

}  // namespace orvex

#endif
