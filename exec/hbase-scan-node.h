// Copyright (c) the Orvex developers.
//
// The plan operator over an HBase table: the node's key ranges read one
// after the other by an HBaseTableScanner on the fragment's thread, each
// row's key and cells turned into one tuple (text columns through the text
// converter, binary-encoded ones written straight into their slots).
//
// The plan comes from a peer: what it names (the table, its columns, the
// slots' types and the ranges) is checked in Prepare and refused with an
// error, never trusted.

#ifndef ORVEX_EXEC_HBASE_SCAN_NODE_H
#define ORVEX_EXEC_HBASE_SCAN_NODE_H

#include <jni.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "exec/hbase-table-scanner.h"
#include "exec/scan-node.h"
#include "exec/text-converter.h"
#include "generated/PlanNodes_types.h"

namespace orvex {

struct HBaseColumnDescriptor;
class MemPool;
class RowBatch;
class RuntimeState;
class SlotDescriptor;
class Tuple;
class TupleDescriptor;

class HBaseScanNode : public ScanNode {
 public:
  HBaseScanNode(ObjectPool* pool, const TPlanNode& tnode, const DescriptorTbl& descs);
  ~HBaseScanNode() override;

  Status Prepare(RuntimeState* state) override;
  Status Open(RuntimeState* state) override;
  Status GetNext(RuntimeState* state, RowBatch* row_batch, bool* eos) override;
  void Close(RuntimeState* state) override;
  void DebugString(int indentation_level, std::stringstream* out) const override;

  // Whether the first slot's column position is below the second's.
  static bool CmpColPos(const SlotDescriptor* a, const SlotDescriptor* b);

  int suggested_max_caching() const { return suggested_max_caching_; }
  // The scanner, once Prepare made it (tests look at its choices).
  HBaseTableScanner* hbase_scanner() const { return hbase_scanner_.get(); }
  int num_errors() const { return num_errors_; }

  // Bytes of a quoted cell value in a conversion message; longer ones are
  // cut there and followed by their full length.
  static constexpr int MAX_QUOTED_VALUE_BYTES = 128;

 private:
  // Converts one text value into its slot of tuple_; a value that does not
  // convert leaves the slot NULL, logs why and sets '*error_in_row'.
  void WriteTextSlot(const std::string& family, const std::string& qualifier, void* value,
                     int value_length, const SlotDescriptor* slot_desc, RuntimeState* state,
                     bool* error_in_row);
  // Logs a binary cell that is no value of its slot (see WriteTextSlot).
  void LogConversionError(const std::string& family, const std::string& qualifier,
                          const void* value, int value_length, const SlotDescriptor* slot_desc,
                          RuntimeState* state);
  // Checks what the plan names; the error names the offending part.
  Status CheckPlan(RuntimeState* state);
  // The calling thread's JNI environment, or the error of a thread the JVM
  // cannot take.
  static Status GetJniEnv(JNIEnv** env);

  const bool has_hbase_scan_node_;
  const std::string table_name_;
  const int tuple_id_;
  const TupleDescriptor* tuple_desc_ = nullptr;
  const HBaseTableDescriptor* table_desc_ = nullptr;
  int tuple_idx_ = 0;
  std::vector<HBaseTableScanner::ScanRange> scan_range_vector_;
  std::vector<THBaseFilter> filters_;
  int num_errors_ = 0;
  std::unique_ptr<MemPool> tuple_pool_;
  std::unique_ptr<HBaseTableScanner> hbase_scanner_;
  // The materialized non-key slots in the store's order of their columns'
  // (family, qualifier), which is the order of a row's cells.
  std::vector<const SlotDescriptor*> sorted_non_key_slots_;
  std::vector<const HBaseColumnDescriptor*> sorted_cols_;
  const SlotDescriptor* row_key_slot_ = nullptr;
  bool row_key_binary_encoded_ = false;
  int64_t tuple_buffer_size_ = 0;
  Tuple* tuple_ = nullptr;
  std::unique_ptr<TextConverter> text_converter_;
  const int suggested_max_caching_;
};

}  // namespace orvex

#endif
