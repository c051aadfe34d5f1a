// Copyright (c) the Orvex developers.
//
// The leaf operator over a table served by an external data source: a Java
// class named by the plan, run through ExternalDataSourceExecutor. Open
// opens a scan with the columns the tuple needs and the predicates the
// planner pushed down; GetNext turns the column-oriented batches of the
// data source into one tuple per row, applies the remaining conjuncts and
// the limit. Everything a data source returns is checked before it is
// written into a tuple: a malformed batch fails the scan, never the process.

#ifndef ORVEX_EXEC_DATA_SOURCE_SCAN_NODE_H
#define ORVEX_EXEC_DATA_SOURCE_SCAN_NODE_H

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gflags/gflags_declare.h>

#include "exec/external-data-source-executor.h"
#include "exec/scan-node.h"
#include "generated/ExternalDataSource_types.h"
#include "generated/PlanNodes_types.h"

DECLARE_int32(data_source_batch_size);

namespace orvex {

class ColumnType;
class MemPool;
class SlotDescriptor;
class Tuple;
class TupleDescriptor;

class DataSourceScanNode : public ScanNode {
 public:
  DataSourceScanNode(ObjectPool* pool, const TPlanNode& tnode, const DescriptorTbl& descs);
  ~DataSourceScanNode() override;

  Status Prepare(RuntimeState* state) override;
  Status Open(RuntimeState* state) override;
  Status GetNext(RuntimeState* state, RowBatch* row_batch, bool* eos) override;
  void Close(RuntimeState* state) override;
  void DebugString(int indentation_level, std::stringstream* out) const override;

  // An output batch is handed on once its tuple pool holds more than this
  // many bytes, even below its capacity.
  static constexpr int64_t MAX_TUPLE_POOL_BYTES = 8388607;

 private:
  // Replaces the current input batch by the data source's next one and
  // checks its shape.
  Status GetNextInputBatch();
  // The number of columns and rows of the current input batch.
  Status ValidateRowBatchSize();
  // Writes row 'batch_row_index_' of the input batch into 'current_tuple_',
  // STRING bytes into 'mem_pool'.
  Status MaterializeNextRow(MemPool* mem_pool);
  bool InputBatchHasNext() const;

  // The plan node's description of the source; unset in a malformed plan.
  const bool has_source_node_;
  const TDataSourceScanNode source_node_;
  const TupleDescriptor* tuple_desc_ = nullptr;
  const int32_t tuple_index_ = 0;
  Tuple* current_tuple_ = nullptr;
  std::vector<SlotDescriptor*> output_slots_;
  std::string scan_handle_;
  std::unique_ptr<extdatasource::TGetNextResult> current_batch_;
  int32_t batch_num_rows_ = 0;
  uint64_t batch_row_index_ = 0;
  std::vector<int32_t> column_value_positions_;
  std::unique_ptr<ExternalDataSourceExecutor> source_executor_;
};

// Writes one DECIMAL value of 'type' into 'slot' from 'len' bytes of a
// big-endian two's-complement unscaled value, sign-extended to the type's
// width. More bytes than the width, or none, is invalid data.
Status SetDecimalVal(const ColumnType& type, const char* bytes, int len, void* slot);

}  // namespace orvex

#endif
