// Copyright (c) the Orvex developers.

#include "exec/testutil/scan-query.h"

#include <sstream>

#include "exec/exec-node.h"
#include "exec/testutil/agg-builder.h"
#include "exec/testutil/plan-runner.h"
#include "runtime/runtime-state.h"
#include "util/runtime-profile.h"
#include "util/stopwatch.h"

namespace orvex {

namespace {

// Turns a ScanQuery into a one-row aggregation over a scan and times one run of it. ScanQueryPlan
// checks the columns, then changes the caller's builder (slot marks, tuple layout, output tuple),
// so the descriptor table has to be read after it, as RunScanQuery does. The run goes through
// Build, Prepare, Open and GetAll, where a failed step skips the later ones, and Close follows in
// either case. Counters are taken before Close, and only when the earlier steps succeeded.
bool IsNumeric(const ColumnType& type) {
  switch (type.type) {
    case TYPE_TINYINT:
    case TYPE_SMALLINT:
    case TYPE_INT:
    case TYPE_BIGINT:
    case TYPE_FLOAT:
    case TYPE_DOUBLE:
      return true;
    default:
      return false;
  }
}

bool IsInteger(const ColumnType& type) { return IsNumeric(type) && type.type != TYPE_FLOAT &&
                                               type.type != TYPE_DOUBLE; }

// A counter the profile lacks reads as 0, so sums of counters still work; the overload that reads
// a profile's text gives -1 instead.
int64_t CounterValue(RuntimeProfile* profile, const std::string& name) {
  RuntimeProfile::Counter* counter = profile->GetCounter(name);
  return counter == nullptr ? 0 : counter->value();
}

}  // namespace

// Both column checks come before the first change to the builder, so a refused query leaves its
// slots and 'plan' as they were. Each accepted query adds one more output tuple to the builder.
Status ScanQueryPlan(const ScanQuery& query, PlanBuilder* builder, int tuple_id,
                     PlanNodeSpec* plan) {
  const std::vector<ColumnType>& types = builder->TupleTypes(tuple_id);
  const int num_cols = static_cast<int>(types.size());
  const bool sums = query.shape == ScanQuery::kSum || query.shape == ScanQuery::kConjunct;
  if (sums && (query.sum_column < 0 || query.sum_column >= num_cols ||
               !IsNumeric(types[query.sum_column]))) {
    return Status("The summed column " + std::to_string(query.sum_column) +
                  " is not a numeric column of the table's " + std::to_string(num_cols) + ".");
  }
  const bool filters = query.shape == ScanQuery::kConjunct;
  if (filters && (query.conjunct_column < 0 || query.conjunct_column >= num_cols ||
                  !IsInteger(types[query.conjunct_column]))) {
    return Status("The conjunct's column " + std::to_string(query.conjunct_column) +
                  " is not an integer column of the table's " + std::to_string(num_cols) + ".");
  }
  for (int i = 0; i < num_cols; ++i) {
    const bool used = query.shape == ScanQuery::kAllColumns || (sums && i == query.sum_column) ||
                      (filters && i == query.conjunct_column);
    // Both true and false are written, so a builder used for an earlier query keeps none of its
    // marks. For kConjunct with sum_column 2 and conjunct_column 0 of 4 columns, slots 0 and 2 are
    // materialised, 1 and 3 are not; for kCount no column's slot is.
    builder->MutableSlot(tuple_id, i)->isMaterialized = used;
  }
  const bool count_star = query.shape == ScanQuery::kCountStar;
  int count_slot = -1;
  // A slot with columnPos -1 is left from an earlier kCountStar query on this tuple; it is reused
  // rather than added twice.
  for (const TSlotDescriptor& slot : builder->descriptor_table().slotDescriptors) {
    if (slot.parent == tuple_id && slot.columnPos == -1) count_slot = slot.id;
  }
  if (count_slot == -1 && count_star) {
    count_slot = builder->AddSlotOfNoColumn(tuple_id, ColumnType(TYPE_BIGINT));
  }
  if (count_slot != -1) {
    // Other shapes switch a leftover count slot off. The slot's id serves as its index in the
    // list, so ids must equal positions.
    builder->mutable_descriptor_table()->slotDescriptors[count_slot].isMaterialized = count_star;
  }
  // The planner's layout of what the query reads: the compiled tuple
  // writers refuse a tuple laid out for slots that are not there.
  builder->RelayoutTuple(tuple_id);
  PlanNodeSpec scan = PlanBuilder::HdfsScan(0, tuple_id);
  if (count_star) {
    scan.tnode.hdfs_scan_node.__set_count_star_slot_id(count_slot);
    // The count's merge form: it sums the counts, 0 over no rows.
    const TExpr counts = ExprBuilder::SlotRef(count_slot, ColumnType(TYPE_BIGINT));
    const int out = builder->AddTuple({ColumnType(TYPE_BIGINT)});
    *plan = agg_builder::AggNode(1, out, {}, {agg_builder::AggExpr(agg_builder::CountStar(),
                                                                   {counts})},
                                 true, true, scan);
    return Status::OK;
  }
  // 'aggs' and 'out_types' grow in step, since the output tuple's slots follow the order of the
  // aggregates. kAllColumns over 3 columns yields 4 values, count(*) first.
  std::vector<TExpr> aggs = {agg_builder::AggExpr(agg_builder::CountStar(), {})};
  std::vector<ColumnType> out_types = {ColumnType(TYPE_BIGINT)};
  if (sums) {
    const agg_builder::Agg sum = agg_builder::Sum(types[query.sum_column].type);
    aggs.push_back(agg_builder::AggExpr(sum, {builder->SlotRef(tuple_id, query.sum_column)}));
    out_types.push_back(sum.type);
  }
  if (query.shape == ScanQuery::kAllColumns) {
    for (int i = 0; i < num_cols; ++i) {
      aggs.push_back(
          agg_builder::AggExpr(agg_builder::Count(), {builder->SlotRef(tuple_id, i)}));
      out_types.push_back(ColumnType(TYPE_BIGINT));
    }
  }
  if (filters) {
    const ColumnType& type = types[query.conjunct_column];
    // The conjunct sits on the scan, so the count and the sum above it both see matching rows
    // only.
    scan.Conjunct(ExprBuilder::Call("eq", {builder->SlotRef(tuple_id, query.conjunct_column),
                                           ExprBuilder::IntLiteral(type, query.conjunct_value)}));
  }
  const int out = builder->AddTuple(out_types);
  *plan = agg_builder::AggNode(1, out, {}, aggs, false, true, scan);
  return Status::OK;
}

Status RunScanQuery(const ScanQuery& query, const ScanQueryOptions& options,
                    PlanBuilder* builder, int tuple_id,
                    const std::vector<TScanRangeParams>& splits, ScanQueryResult* result) {
  PlanNodeSpec plan;
  RETURN_IF_ERROR(ScanQueryPlan(query, builder, tuple_id, &plan));
  PlanRunner runner(options.batch_size);
  runner.query_options()->__set_disable_codegen(!options.codegen);
  runner.query_options()->__set_num_scanner_threads(options.num_scanner_threads);
  runner.query_options()->__set_abort_on_error(options.abort_on_error);
  if (options.exec_env != nullptr) {
    runner.set_exec_env(options.exec_env);
  } else {
    runner.set_io_mgr_config(options.io);
  }
  runner.SetScanRanges(0, splits);
  std::vector<std::string> rows;
  MonotonicStopWatch watch;
  watch.Start();
  int64_t last = 0;
  // The time since the previous step ended.
  auto step = [&watch, &last]() {
    const int64_t now = watch.ElapsedTime();
    // With readings of 100 and then 250 the calls give 100 and 150, so the steps neither overlap
    // nor leave gaps.
    const int64_t took = now - last;
    last = now;
    return took;
  };
  Status status = runner.Build(PlanBuilder::Flatten(plan), builder->descriptor_table());
  result->build_ns = step();
  if (status.ok()) status = runner.Prepare();
  result->prepare_ns = step();
  if (status.ok()) status = runner.Open();
  result->open_ns = step();
  if (status.ok()) status = runner.GetAll(&rows);
  result->get_all_ns = step();
  if (status.ok()) {
    RuntimeProfile* profile = runner.root()->child(0)->runtime_profile();
    result->delimiter_parse_ns = CounterValue(profile, "DelimiterParseTime");
    result->materialize_tuple_ns = CounterValue(profile, "MaterializeTupleTime(*)");
    result->scanner_threads_started = CounterValue(profile, "NumScannerThreadsStarted");
    result->decompression_ns = CounterValue(profile, "DecompressionTime");
    result->scanner_cpu_ns = CounterValue(profile, "ScannerThreadsUserTime") +
                             CounterValue(profile, "ScannerThreadsSysTime");
    // The aggregation's own work on the scan's batches (its per-row loop).
    result->aggregation_ns = CounterValue(runner.root()->runtime_profile(), "BuildTime");
    std::stringstream ss;
    profile->PrettyPrint(&ss);
    result->profile = ss.str();
  }
  // Drops the time spent on counters and printing, which would otherwise land in close_ns.
  step();
  // Read before Close, and for failed runs too; the check covers a run that has no runtime state.
  if (runner.state() != nullptr) result->error_log = runner.state()->ErrorLog();
  runner.Close();
  result->close_ns = step();
  // The status is returned only now, so a failed run is closed as well and still leaves its step
  // times and error log in 'result'; 'row' stays unchanged.
  RETURN_IF_ERROR(status);
  if (rows.size() != 1) {
    return Status("The aggregation returned " + std::to_string(rows.size()) + " rows.");
  }
  result->row = rows[0];
  return Status::OK;
}

}  // namespace orvex
