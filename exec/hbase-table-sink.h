// Copyright (c) the Orvex developers.
//
// The end of an INSERT into an HBase table: evaluates the output
// expressions (one per table column, the row key first) on every row and
// hands the batches to an HBaseTableWriter; counts the rows under the root
// partition key of the fragment's insert statistics.

#ifndef ORVEX_EXEC_HBASE_TABLE_SINK_H
#define ORVEX_EXEC_HBASE_TABLE_SINK_H

#include <memory>
#include <vector>

#include "exec/data-sink.h"
#include "exec/hbase-table-writer.h"
#include "generated/DataSinks_types.h"
#include "generated/Exprs_types.h"

namespace orvex {

class Expr;
class HBaseTableDescriptor;
class RowDescriptor;

class HBaseTableSink : public DataSink {
 public:
  // Keeps a reference to 'row_desc', which must outlive the sink, and
  // copies the expressions.
  HBaseTableSink(const RowDescriptor& row_desc, const std::vector<TExpr>& select_list_texprs,
                 const TDataSink& tsink);
  ~HBaseTableSink() override;

  Status Prepare(RuntimeState* state) override;
  Status Open(RuntimeState* state) override;
  // 'eos' changes nothing: every batch is stored when its call returns.
  Status Send(RuntimeState* state, RowBatch* batch, bool eos) override;
  void Close(RuntimeState* state) override;
  RuntimeProfile* profile() override { return runtime_profile_; }

  // The writer, once Prepare made it (tests look at its references).
  HBaseTableWriter* writer() const { return hbase_table_writer_.get(); }

 private:
  Status PrepareExprs(RuntimeState* state);

  const int table_id_;
  const HBaseTableDescriptor* table_desc_ = nullptr;
  std::unique_ptr<HBaseTableWriter> hbase_table_writer_;
  const RowDescriptor& row_desc_;
  const std::vector<TExpr> thrift_output_exprs_;
  std::vector<Expr*> output_exprs_;
  RuntimeProfile* runtime_profile_ = nullptr;
};

}  // namespace orvex

#endif
