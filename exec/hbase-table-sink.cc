// Copyright (c) the Orvex developers.

#include "exec/hbase-table-sink.h"

#include "exprs/expr.h"
#include "generated/OrvexInternalService_constants.h"
#include "gutil/strings/substitute.h"
#include "runtime/descriptors.h"
#include "runtime/row-batch.h"
#include "runtime/runtime-state.h"
#include "util/stopwatch.h"

namespace orvex {

// Drives an HBaseTableWriter from the calls a plan fragment makes on its sink. Prepare builds, in
// order, the profile, the expression trees, the writer and the statistics entry; Open and Send
// rely on them, so neither may run before Prepare has succeeded. Send forwards a batch first and
// counts its rows second. Close gives back the writer and then the expressions, and copes with a
// Prepare that stopped part-way.
HBaseTableSink::HBaseTableSink(const RowDescriptor& row_desc,
                               const std::vector<TExpr>& select_list_texprs,
                               const TDataSink& tsink)
  : table_id_(tsink.table_sink.target_table_id),
    row_desc_(row_desc),
    thrift_output_exprs_(select_list_texprs) {}

HBaseTableSink::~HBaseTableSink() {}

Status HBaseTableSink::PrepareExprs(RuntimeState* state) {
  RETURN_IF_ERROR(Expr::CreateExprTrees(state->obj_pool(), thrift_output_exprs_, &output_exprs_));
  return Expr::Prepare(output_exprs_, state, row_desc_, true);
}

Status HBaseTableSink::Prepare(RuntimeState* state) {
  runtime_profile_ = state->obj_pool()->Add(new RuntimeProfile(state->obj_pool(), "HbaseTableSink"));
  ScopedTimer<MonotonicStopWatch> timer(runtime_profile_->total_time_counter());
  // A state without a descriptor table is handled like an unknown id: both leave null here and
  // fail below.
  const TableDescriptor* table =
      state->has_desc_tbl() ? state->desc_tbl().GetTableDescriptor(table_id_) : nullptr;
  if (table == nullptr) {
    return Status("Failed to get table descriptor for table id: " + std::to_string(table_id_));
  }
  table_desc_ = dynamic_cast<const HBaseTableDescriptor*>(table);
  if (table_desc_ == nullptr) {
    return Status(strings::Substitute("Table id $0 ($1) is not an HBase table; an HBase table "
                                      "sink cannot write to it.", table_id_, table->name()));
  }
  // The writer copies the vector of expression pointers in its constructor, so the trees must
  // exist first; a writer made earlier would hold an empty list.
  RETURN_IF_ERROR(PrepareExprs(state));
  hbase_table_writer_.reset(new HBaseTableWriter(table_desc_, output_exprs_, runtime_profile_));
  RETURN_IF_ERROR(hbase_table_writer_->Init(state));

  // An unpartitioned target: one entry under the root key, made once.
  const std::string& root = g_OrvexInternalService_constants.DEFAULT_PARTITION_KEY;
  PartitionStatusMap* statuses = state->per_partition_status();
  // An entry that is already there keeps its row count; resetting it would lose rows counted
  // before.
  if (statuses->find(root) == statuses->end()) {
    TInsertPartitionStatus status;
    status.__set_num_appended_rows(0);
    status.__set_stats(TInsertStats());
    status.__set_id(-1);
    (*statuses)[root] = status;
  }
  return Status::OK;
}

Status HBaseTableSink::Open(RuntimeState* state) { return Expr::Open(output_exprs_, state); }

Status HBaseTableSink::Send(RuntimeState* state, RowBatch* batch, bool eos) {
  ScopedTimer<MonotonicStopWatch> timer(runtime_profile_->total_time_counter());
  RETURN_IF_ERROR(hbase_table_writer_->AppendRowBatch(batch));
  // Rows whose values are all NULL count too, though they make no Put.
  TInsertPartitionStatus& status =
      (*state->per_partition_status())[g_OrvexInternalService_constants.DEFAULT_PARTITION_KEY];
  // Reached only when the append succeeded, so a failed batch adds nothing: after 1000 rows, a
  // batch of 24 gives 1024.
  status.__set_num_appended_rows(status.num_appended_rows + batch->num_rows());
  return Status::OK;
}

void HBaseTableSink::Close(RuntimeState* state) {
  if (closed_) return;
  {
    // A failed Prepare may have left no profile.
    std::unique_ptr<ScopedTimer<MonotonicStopWatch>> timer;
    if (runtime_profile_ != nullptr) {
      timer.reset(new ScopedTimer<MonotonicStopWatch>(runtime_profile_->total_time_counter()));
    }
    // Goes before Expr::Close because the writer still points at the expressions.
    if (hbase_table_writer_ != nullptr) {
      hbase_table_writer_->Close(state);
      hbase_table_writer_.reset();
    }
    Expr::Close(output_exprs_, state);
  }
  closed_ = true;
}

}  // namespace orvex
