// Copyright (c) the Orvex developers.
//
// Reads the rows of one HBase table for one HBase scan node through the
// HBase Java client in the daemon's JVM: one Java Scan with the requested
// columns, caching and single-column value filters, one ResultScanner per
// row-key range, and each row's key and cell values handed to the node as
// bytes (text-encoded columns) or written byte-reversed into tuple slots
// (binary-encoded columns). A scanner time-out re-opens the current range
// after the last row returned.
//
// Rows cross JNI a batch at a time: one call to the engine's Java side
// (com.halvane.orvex.hbase.HBaseRowBatches) fetches up to 1024 rows and
// packs their keys and cells into one byte array, copied once into the
// scanner's pool and walked there; a JNI call per cell part would cost
// several times the client's own work. A client without the Cell interface
// (or a class path without that Java side) is read a cell part at a time
// into the same native form.
//
// One thread drives a scanner (the node's Open, GetNext and Close) and
// passes its JNI environment to every call. Bytes handed out live in the
// scanner's pool until the next Next.

#ifndef ORVEX_EXEC_HBASE_TABLE_SCANNER_H
#define ORVEX_EXEC_HBASE_TABLE_SCANNER_H

#include <jni.h>

#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/status.h"
#include "generated/PlanNodes_types.h"
#include "runtime/mem-pool.h"
#include "util/runtime-profile.h"

namespace orvex {

struct ColumnType;
class HBaseScanNode;
class HBaseTable;
class HBaseTableFactory;
class RuntimeState;
class SlotDescriptor;
class Tuple;
class TupleDescriptor;

class HBaseTableScanner {
 public:
  // One row-key range: [start_key, stop_key); an empty key is no bound.
  class ScanRange {
   public:
    const std::string& start_key() const { return start_key_; }
    const std::string& stop_key() const { return stop_key_; }
    void set_start_key(const std::string& key) { start_key_ = key; }
    void set_stop_key(const std::string& key) { stop_key_ = key; }
    // Level x 2 blanks, then " start_key=..." and " stop_key=..." for the
    // keys that are not empty.
    void DebugString(int indentation_level, std::stringstream* out) const;

   private:
    std::string start_key_;
    std::string stop_key_;
  };

  // Rows per fetch are capped by --hbase_max_caching.
  HBaseTableScanner(HBaseScanNode* scan_node, HBaseTableFactory* htable_factory,
                    RuntimeState* state);
  ~HBaseTableScanner();

  HBaseTableScanner(const HBaseTableScanner&) = delete;
  HBaseTableScanner& operator=(const HBaseTableScanner&) = delete;

  // Resolves the HBase client's classes and methods, and detects whether
  // its cells are the Cell interface or (older clients) KeyValue. Once per
  // process, before any scanner exists.
  static Status Init();

  // Builds the Scan and opens the first range. 'scan_ranges' (at least one)
  // must outlive the scanner's Close.
  Status StartScan(JNIEnv* env, const TupleDescriptor* tuple_desc,
                   const std::vector<ScanRange>& scan_ranges,
                   const std::vector<THBaseFilter>& filters);

  // The next row over all remaining ranges; false at the end.
  Status Next(JNIEnv* env, bool* has_next);

  // The current row's key.
  Status GetRowKey(JNIEnv* env, void** key, int* key_length);
  // The key written byte-reversed into the slot; a key whose length is not
  // the slot's size sets the slot NULL and '*conversion_error'.
  Status GetRowKey(JNIEnv* env, const SlotDescriptor* slot_desc, Tuple* tuple,
                   bool* conversion_error);

  // The value of the column family:qualifier, which must be asked for in
  // the order of the columns' (family, qualifier): null data and length 0
  // when the row has no such cell.
  Status GetValue(JNIEnv* env, const std::string& family, const std::string& qualifier,
                  void** value, int* value_length);
  // The same for a binary-encoded column: written into the slot, or NULL. A
  // value whose length is not the slot's size sets the slot NULL and
  // '*conversion_error'.
  Status GetValue(JNIEnv* env, const std::string& family, const std::string& qualifier,
                  const SlotDescriptor* slot_desc, Tuple* tuple, bool* conversion_error);

  // Closes the result scanner and the table and releases every reference
  // and all memory. Reports nothing; safe without StartScan and twice.
  void Close(JNIEnv* env);

  // What Init and the caching rules chose, for tests.
  int caching() const { return caching_; }
  bool cache_blocks() const { return cache_blocks_; }
  int requested_cells() const { return requested_cells_; }
  int filter_only_columns() const { return filter_only_columns_; }
  // Global references this scanner holds now (scan, result scanner, and an
  // exception of the client parked behind a batch's rows).
  int live_global_refs() const { return live_global_refs_; }
  // The bytes of the last value or key read (in the cell pool), for the
  // message of a conversion error.
  const void* last_cell_data() const { return last_cell_data_; }
  int last_cell_length() const { return last_cell_length_; }

  // Tests: scans started from now on read a cell part at a time, as for a
  // client without the Cell interface.
  static void SetReadByCellsForTesting(bool on) { read_by_cells_for_testing_ = on; }

  // Whether a value of 'type' can be a binary-encoded cell: a fixed-width
  // value of 1, 2, 4 or 8 bytes, copied byte-reversed.
  static bool BinaryEncodable(const ColumnType& type);

  // 0 when both are empty, else the sign of the byte-wise comparison of 's'
  // with [data, data + length), the shorter first when one is a prefix.
  static int CompareStrings(const std::string& s, const void* data, int length);

 private:
  enum class CellPart { ROW, FAMILY, QUALIFIER, VALUE };

  // One cell of the current row, its parts in the cell pool.
  struct CellView {
    uint8_t* family;
    int family_length;
    uint8_t* qualifier;
    int qualifier_length;
    uint8_t* value;
    int value_length;
  };

  Status ScanSetup(JNIEnv* env, const TupleDescriptor* tuple_desc,
                   const std::vector<THBaseFilter>& filters);
  // Adds family:qualifier to the scan (inside a local frame of its own).
  Status AddColumn(JNIEnv* env, const std::string& family, const std::string& qualifier);
  Status InitScanRange(JNIEnv* env, const ScanRange& scan_range);
  Status InitScanRange(JNIEnv* env, jbyteArray start, jbyteArray stop);
  // After a next(): whether it raised a scanner time-out, in which case the
  // current range is re-opened after the last row returned from it.
  Status HandleResultScannerTimeout(JNIEnv* env, bool* timeout);
  // The next row of the current range into the row state; '*got_row' false
  // at the range's end.
  Status NextRow(JNIEnv* env, bool* got_row);
  // A new batch of the current range (after a time-out, from the re-opened
  // scanner): the client's exception parked behind the last batch first.
  Status RefillBatch(JNIEnv* env);
  // One call of the Java batch reader; a Java exception stays pending.
  Status CallNextRows(JNIEnv* env);
  // The next packed row of the batch into the row state.
  Status ParseBatchRow();
  // One row straight from the client, a cell part at a time (clients
  // without the Cell interface).
  Status FetchRowByCells(JNIEnv* env, bool* got_row);
  // The value of the current cell when it is family:qualifier; '*is_null'
  // otherwise. Cells of columns that sort before the wanted one (filter-only
  // columns) are passed over.
  void GetCurrentValue(const std::string& family, const std::string& qualifier, void** data,
                       int* length, bool* is_null);
  // One part of 'cell' copied into the cell pool.
  Status ReadCellPart(JNIEnv* env, jobject cell, CellPart part, void** data, int* length);
  // 'key' as a Java array, a local reference; the shared empty array for "".
  Status CreateByteArray(JNIEnv* env, const std::string& key, jbyteArray* array);
  // Writes 'length' bytes into the slot byte-reversed; a length other than
  // the slot's size sets the slot NULL and '*conversion_error'.
  void WriteTupleSlot(const SlotDescriptor* slot_desc, Tuple* tuple, const void* data,
                      int length, bool* conversion_error);
  // Whether a Java exception is pending, and whether it is a scanner
  // time-out; the exception stays pending.
  bool TakePendingTimeout(JNIEnv* env, bool* is_timeout);
  // Replaces the global reference '*ref' with one to 'local' (or none).
  void ReplaceGlobalRef(JNIEnv* env, jobject local, jobject* ref);

  HBaseScanNode* scan_node_;
  RuntimeState* state_;
  HBaseTableFactory* htable_factory_;
  const std::vector<ScanRange>* scan_range_vector_ = nullptr;
  int current_range_ = 0;
  std::unique_ptr<HBaseTable> table_;
  jobject scan_ = nullptr;
  jobject resultscanner_ = nullptr;
  // What the client's next() raised after the rows of the current batch:
  // raised again once they are handed out.
  jobject pending_throwable_ = nullptr;
  // Whether this scan reads rows a batch at a time (else a cell part at a
  // time).
  bool use_batches_ = false;
  // The current batch: its rows not yet handed out, where the next one
  // starts and where the batch ends, and whether the range ended after it.
  int batch_rows_left_ = 0;
  const uint8_t* batch_pos_ = nullptr;
  const uint8_t* batch_limit_ = nullptr;
  bool batch_range_end_ = false;
  // The current row: its key and cells (in the cell pool). A range change
  // keeps the previous range's last row.
  bool has_row_ = false;
  uint8_t* row_key_ = nullptr;
  int row_key_length_ = 0;
  std::vector<CellView> row_cells_;
  // Whether the current row is of the current range.
  bool row_in_current_range_ = false;
  int cell_index_ = 0;
  // The last cell whose family and qualifier count as bytes read, or -1.
  int compared_cell_index_ = -1;
  int requested_cells_ = 0;
  int filter_only_columns_ = 0;
  int num_cells_ = 0;
  bool cells_complete_ = false;
  std::unique_ptr<MemPool> cell_pool_;
  int caching_ = 0;
  bool cache_blocks_ = false;
  RuntimeProfile::Counter* setup_timer_ = nullptr;
  int live_global_refs_ = 0;
  const void* last_cell_data_ = nullptr;
  int last_cell_length_ = 0;

  // Written by Init, read-only afterwards.
  static jclass scan_cl_;
  static jclass resultscanner_cl_;
  static jclass result_cl_;
  static jclass hconstants_cl_;
  static jclass filter_list_cl_;
  static jclass filter_list_op_cl_;
  static jclass single_column_value_filter_cl_;
  static jclass compare_op_cl_;
  static jclass scanner_timeout_ex_cl_;
  static jclass cell_cl_;
  static jmethodID scan_ctor_;
  static jmethodID scan_set_max_versions_id_;
  static jmethodID scan_set_caching_id_;
  static jmethodID scan_set_cache_blocks_id_;
  static jmethodID scan_add_column_id_;
  static jmethodID scan_set_filter_id_;
  static jmethodID scan_set_start_row_id_;
  static jmethodID scan_set_stop_row_id_;
  static jmethodID resultscanner_next_id_;
  static jmethodID resultscanner_close_id_;
  static jmethodID result_raw_cells_id_;
  static jmethodID cell_get_row_array_;
  static jmethodID cell_get_family_array_;
  static jmethodID cell_get_qualifier_array_;
  static jmethodID cell_get_value_array_;
  static jmethodID cell_get_family_offset_id_;
  static jmethodID cell_get_family_length_id_;
  static jmethodID cell_get_qualifier_offset_id_;
  static jmethodID cell_get_qualifier_length_id_;
  static jmethodID cell_get_row_offset_id_;
  static jmethodID cell_get_row_length_id_;
  static jmethodID cell_get_value_offset_id_;
  static jmethodID cell_get_value_length_id_;
  static jobject empty_row_;
  static jmethodID filter_list_ctor_;
  static jmethodID filter_list_add_filter_id_;
  static jobject must_pass_all_op_;
  static jmethodID single_column_value_filter_ctor_;
  static jobject compare_ops_;
  // The Java batch reader; null when rows are read a cell part at a time.
  static jclass row_batches_cl_;
  static jmethodID next_rows_id_;
  static bool read_by_cells_for_testing_;
};

}  // namespace orvex

#endif
