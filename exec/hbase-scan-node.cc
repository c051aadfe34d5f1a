// Copyright (c) the Orvex developers.

#include "exec/hbase-scan-node.h"

#include <algorithm>

#include <glog/logging.h>

#include "exec/hdfs-scanner.h"
#include "exprs/expr.h"
#include "gutil/strings/substitute.h"
#include "runtime/descriptors.h"
#include "runtime/mem-pool.h"
#include "runtime/row-batch.h"
#include "runtime/runtime-state.h"
#include "runtime/tuple-row.h"
#include "runtime/tuple.h"
#include "util/jni-util.h"
#include "util/periodic-counter-updater.h"
#include "util/stopwatch.h"

namespace orvex {

namespace {

// A tuple pool holding more than this returns its batch early.
constexpr int64_t MAX_TUPLE_POOL_BYTES = 8 * 1024 * 1024;

// The order of a row's cells: family, then qualifier, bytes unsigned.
bool ColumnBefore(const HBaseColumnDescriptor* a, const HBaseColumnDescriptor* b) {
  int cmp = HBaseTableScanner::CompareStrings(a->family, b->family.data(),
                                              static_cast<int>(b->family.size()));
  // The qualifier decides only between equal families: f1:z sorts before f2:a because the families
  // settle it, whereas f1:a and f1:b tie on the family and fall through to this comparison.
  if (cmp == 0) {
    cmp = HBaseTableScanner::CompareStrings(a->qualifier, b->qualifier.data(),
                                            static_cast<int>(b->qualifier.size()));
  }
  return cmp < 0;
}

}  // namespace

// Copies the plan's fields without judging them, as a constructor has no Status to return;
// CheckPlan later refuses a plan whose has_hbase_scan_node_ is false. A missing
// suggested_max_caching becomes 0, which the scanner's constructor takes as no suggestion and
// answers with 1024 rows.
HBaseScanNode::HBaseScanNode(ObjectPool* pool, const TPlanNode& tnode,
                             const DescriptorTbl& descs)
  : ScanNode(pool, tnode, descs),
    has_hbase_scan_node_(tnode.__isset.hbase_scan_node),
    table_name_(tnode.hbase_scan_node.table_name),
    tuple_id_(tnode.hbase_scan_node.tuple_id),
    filters_(tnode.hbase_scan_node.__isset.filters ? tnode.hbase_scan_node.filters
                                                   : std::vector<THBaseFilter>()),
    suggested_max_caching_(tnode.hbase_scan_node.__isset.suggested_max_caching
                               ? tnode.hbase_scan_node.suggested_max_caching
                               : 0) {}

HBaseScanNode::~HBaseScanNode() {}

bool HBaseScanNode::CmpColPos(const SlotDescriptor* a, const SlotDescriptor* b) {
  return a->col_pos() < b->col_pos();
}

Status HBaseScanNode::GetJniEnv(JNIEnv** env) {
  *env = getJNIEnv();
  if (*env == nullptr) return Status("Failed to get/create JVM");
  return Status::OK;
}

// Fills tuple_desc_ and table_desc_ on the way. It must pass before the table's columns are
// indexed by a slot's col_pos(): the loops in Prepare and the scanner's ScanSetup do that without
// a bounds check of their own. Slots that are not materialized go unchecked, since those loops
// skip them too.
Status HBaseScanNode::CheckPlan(RuntimeState* state) {
  const std::string node = "HBase scan node " + std::to_string(id_);
  if (!has_hbase_scan_node_) return Status(node + " has no HBase scan description.");
  tuple_desc_ = state->desc_tbl().GetTupleDescriptor(tuple_id_);
  if (tuple_desc_ == nullptr) return Status("Failed to get tuple descriptor.");
  const std::vector<TupleDescriptor*>& row_tuples = row_descriptor_.tuple_descriptors();
  // With exactly one tuple per row, tuple_idx_ can stay 0 in GetNext, and a row uses up one tuple
  // of the buffer.
  if (row_tuples.size() != 1 || row_tuples[0] != tuple_desc_) {
    return Status(node + " must output rows of its tuple alone.");
  }
  // The dynamic_cast yields null for a table of another kind as well as for a tuple without a
  // table. ScanSetup later makes the same conversion with a static_cast, which is valid because of
  // this test.
  table_desc_ = dynamic_cast<const HBaseTableDescriptor*>(tuple_desc_->table_desc());
  if (table_desc_ == nullptr) {
    return Status(strings::Substitute("$0 reads tuple $1, which is not of an HBase table.", node,
                                      tuple_id_));
  }
  const std::vector<HBaseColumnDescriptor>& cols = table_desc_->cols();
  // Prepare reads cols[0] for the row key's encoding even when no slot asks for the key, so an
  // empty column list has to stop here.
  if (cols.empty()) {
    return Status(strings::Substitute("$0: HBase table $1 has no columns.", node,
                                      table_desc_->table_name()));
  }
  for (const SlotDescriptor* slot : tuple_desc_->slots()) {
    if (!slot->is_materialized()) continue;
    // With 4 columns, positions 0 to 3 pass and 4 is refused. The sign is tested before the cast
    // to size_t, under which -1 would become a huge number.
    if (slot->col_pos() < 0 || static_cast<size_t>(slot->col_pos()) >= cols.size()) {
      return Status(strings::Substitute(
          "$0: slot $1 reads column $2 of HBase table $3, which has $4 columns.", node,
          slot->id(), slot->col_pos(), table_desc_->table_name(), cols.size()));
    }
    const HBaseColumnDescriptor& col = cols[slot->col_pos()];
    const std::string col_name = col.family + ":" + col.qualifier;
    if (col.binary_encoded) {
      // WriteTupleSlot fills exactly the type's byte size with the cell's bytes reversed, so a
      // type whose slot holds a pointer or several fields must not get through.
      if (!HBaseTableScanner::BinaryEncodable(slot->type())) {
        return Status(strings::Substitute(
            "$0: binary-encoded column $1 (slot $2) has type $3; binary encoding is for "
            "types of 1, 2, 4 or 8 bytes.", node, col_name, slot->id(),
            slot->type().DebugString()));
      }
    } else if (!TextConverter::WritesType(slot->type())) {
      return Status(strings::Substitute("$0: column $1 (slot $2) has type $3, which an HBase "
                                        "scan cannot read.", node, col_name, slot->id(),
                                        slot->type().DebugString()));
    }
    // Only the row key has an empty qualifier; a second slot of it would
    // read the key as a cell.
    if (col.qualifier.empty() && slot->col_pos() != 0) {
      return Status(strings::Substitute("$0: column $1 (slot $2) has no qualifier.", node,
                                        slot->col_pos(), slot->id()));
    }
  }
  return Status::OK;
}

// Builds what the scan needs; the table itself is not opened until Open. The order matters:
// ScanNode::Prepare comes first because the pool and the scanner use the node's memory tracker and
// profile, and CheckPlan comes before the loops that index the columns. After an early return some
// members are still null, which Close allows for.
Status HBaseScanNode::Prepare(RuntimeState* state) {
  RETURN_IF_ERROR(ScanNode::Prepare(state));
  ScopedTimer<MonotonicStopWatch> timer(runtime_profile_->total_time_counter());
  read_timer_ = runtime_profile_->AddCounter(TOTAL_HBASE_READ_TIMER, TCounterType::TIME_NS);
  tuple_pool_.reset(new MemPool(mem_tracker()));
  if (state->htable_factory() == nullptr) return Status("This process has no HBase table factory.");
  hbase_scanner_.reset(new HBaseTableScanner(this, state->htable_factory(), state));
  RETURN_IF_ERROR(CheckPlan(state));

  for (const SlotDescriptor* slot : tuple_desc_->slots()) {
    if (!slot->is_materialized()) continue;
    // Position 0 is the row key. HBase delivers it with the row and not as a cell of its own, so
    // it is read through GetRowKey and stays out of the list that is matched against the cells.
    if (slot->col_pos() == 0) {
      row_key_slot_ = slot;
    } else {
      sorted_non_key_slots_.push_back(slot);
    }
  }
  // The scanner walks a row's cells once, in the store's order of their
  // columns: slots must ask for their columns in that order, whatever
  // positions the catalog gave the columns.
  const std::vector<HBaseColumnDescriptor>& cols = table_desc_->cols();
  // If position 1 is z:a and position 2 is b:c, the slot of position 2 comes first. Sorted by
  // position instead, a row holding both cells would give z:a the value of b:c, since the scanner
  // hands out a complete row without comparing names.
  std::stable_sort(sorted_non_key_slots_.begin(), sorted_non_key_slots_.end(),
                   [&cols](const SlotDescriptor* a, const SlotDescriptor* b) {
                     return ColumnBefore(&cols[a->col_pos()], &cols[b->col_pos()]);
                   });
  row_key_binary_encoded_ = cols[0].binary_encoded;
  // sorted_cols_[i] describes the column of sorted_non_key_slots_[i]. GetNext walks both with one
  // index, so they must keep the same length and order. The pointers refer into the table
  // descriptor's own column list.
  for (const SlotDescriptor* slot : sorted_non_key_slots_) {
    sorted_cols_.push_back(&cols[slot->col_pos()]);
  }
  tuple_idx_ = 0;
  text_converter_.reset(new TextConverter('\\', "", false));

  // A null pointer is an error, but an empty list is accepted and gives a scan without rows.
  if (scan_range_params_ == nullptr) {
    return Status(strings::Substitute("HBase scan node $0 was given no scan ranges.", id_));
  }
  scan_range_vector_.clear();
  for (const TScanRangeParams& params : *scan_range_params_) {
    if (!params.scan_range.__isset.hbase_key_range) {
      return Status(strings::Substitute("HBase scan node $0 was given a scan range without a "
                                        "key range.", id_));
    }
    const THBaseKeyRange& key_range = params.scan_range.hbase_key_range;
    HBaseTableScanner::ScanRange range;
    // A bound that the plan leaves out is not set on the range. An empty key reaches HBase as its
    // empty row, which means the table's first row as a start and no upper end as a stop.
    if (key_range.__isset.startKey) range.set_start_key(key_range.startKey);
    if (key_range.__isset.stopKey) range.set_stop_key(key_range.stopKey);
    scan_range_vector_.push_back(range);
  }
  return Status::OK;
}

Status HBaseScanNode::Open(RuntimeState* state) {
  RETURN_IF_ERROR(ExecNode::Open(state));
  if (state->is_cancelled()) return Status(StatusCode::CANCELLED);
  RETURN_IF_ERROR(state->CheckQueryState());
  ScopedTimer<MonotonicStopWatch> timer(runtime_profile_->total_time_counter());
  // Without ranges there is nothing to start and no JVM thread is needed; GetNext makes the same
  // test and reports the end on its first call.
  if (scan_range_vector_.empty()) return Status::OK;
  JNIEnv* env;
  RETURN_IF_ERROR(GetJniEnv(&env));
  // The scanner keeps a pointer to scan_range_vector_, so the vector must not change or go away
  // while the scan runs.
  return hbase_scanner_->StartScan(env, tuple_desc_, scan_range_vector_, filters_);
}

void HBaseScanNode::LogConversionError(const std::string& family, const std::string& qualifier,
                                       const void* value, int value_length,
                                       const SlotDescriptor* slot_desc, RuntimeState* state) {
  // Once the log has no space the work of building the message is skipped. The row still counts as
  // an error, because the callers raise their flag independently of this method.
  if (!state->LogHasSpace()) return;
  std::stringstream ss;
  ss << "Error converting column " << family << ":" << qualifier << ": '";
  if (value != nullptr) HdfsScanner::AppendQuoted(static_cast<const char*>(value), value_length, &ss);
  ss << "' TO " << slot_desc->type();
  state->LogError(ss.str());
}

void HBaseScanNode::WriteTextSlot(const std::string& family, const std::string& qualifier,
                                  void* value, int value_length,
                                  const SlotDescriptor* slot_desc, RuntimeState* state,
                                  bool* error_in_row) {
  // The flag is raised here but not lowered, so one bad value marks the row whatever its later
  // columns give.
  if (!text_converter_->WriteSlot(slot_desc, tuple_, static_cast<const char*>(value),
                                  value_length, true, false, tuple_pool_.get())) {
    *error_in_row = true;
    LogConversionError(family, qualifier, value, value_length, slot_desc, state);
  }
}

// Reads rows until the batch, the tuple buffer, the pool or the limit is used up, or the ranges
// run out. A row is written into tuple_ and tested by the conjuncts: if it passes, it is committed
// and tuple_ moves on; if it fails, its tuple is used again. When the loop ends without an error,
// the memory of tuple_pool_ is handed to the batch, whose rows point into it.
Status HBaseScanNode::GetNext(RuntimeState* state, RowBatch* row_batch, bool* eos) {
  RETURN_IF_ERROR(GetNextPrologue(state));
  ScopedTimer<MonotonicStopWatch> timer(runtime_profile_->total_time_counter());
  ThreadCounterMeasurement thread_counters(scanner_thread_counters());
  if (scan_range_vector_.empty() || ReachedLimit()) {
    *eos = true;
    return Status::OK;
  }
  *eos = false;

  // One tuple buffer per call, in 64 bits: a tuple so wide that a batch of
  // them would pass the pool limit gets a buffer of as many as fit, at
  // least one, so that every call returns a row or the end.
  const int64_t tuple_size = tuple_desc_->byte_size();
  int64_t buffer_rows = row_batch->capacity() - row_batch->num_rows();
  // A tuple of 3 MiB gets a buffer of 8 / 3 = 2 rows, and one of 10 MiB gets max(1, 0) = 1. A
  // tuple of no bytes would divide by zero and needs no cap.
  if (tuple_size > 0) {
    buffer_rows = std::min(buffer_rows, std::max<int64_t>(1, MAX_TUPLE_POOL_BYTES / tuple_size));
  }
  // At least one byte is asked for, so the request is not for zero bytes when the tuple is empty
  // or the batch arrives full.
  tuple_buffer_size_ = std::max<int64_t>(buffer_rows * tuple_size, 1);
  tuple_ = Tuple::Create(static_cast<int>(tuple_buffer_size_), tuple_pool_.get());
  int64_t free_tuples = buffer_rows;
  JNIEnv* env;
  // A JNIEnv belongs to the thread it was obtained on, so it is fetched for this call and not kept
  // from Open.
  RETURN_IF_ERROR(GetJniEnv(&env));
  bool error_in_row = false;
  // The pool limit applies from the second row of a call on.
  int64_t rows_in_call = 0;
  const int num_conjuncts = static_cast<int>(conjuncts_.size());

  while (true) {
    if (state->is_cancelled()) return Status(StatusCode::CANCELLED);
    RETURN_IF_ERROR(state->CheckQueryState());
    // The buffer alone can exceed the pool limit when a tuple is wider than it. Without the test
    // of rows_in_call such a call would end before its first row, and the next one would do the
    // same.
    if (ReachedLimit() || row_batch->AtCapacity() || free_tuples == 0 ||
        (rows_in_call > 0 && tuple_pool_->total_allocated_bytes() > MAX_TUPLE_POOL_BYTES)) {
      // All of it, the current chunk too: the batch's rows point into it and
      // the batch may outlive this node.
      row_batch->tuple_data_pool()->AcquireData(tuple_pool_.get(), false);
      *eos = ReachedLimit();
      return Status::OK;
    }
    bool has_next = false;
    RETURN_IF_ERROR(hbase_scanner_->Next(env, &has_next));
    if (!has_next) {
      if (num_errors_ > 0) state->ReportFileErrors(table_desc_->table_name(), num_errors_);
      row_batch->tuple_data_pool()->AcquireData(tuple_pool_.get(), false);
      *eos = true;
      return Status::OK;
    }
    // Counted as soon as the row is read, so rows that the conjuncts reject bring the pool test
    // into force too: what they put into tuple_pool_ stays there until the call ends.
    ++rows_in_call;
    int row_idx = row_batch->AddRow();
    TupleRow* row = row_batch->GetRow(row_idx);
    row->SetTuple(tuple_idx_, tuple_);
    {
      ScopedTimer<MonotonicStopWatch> materialize_timer(materialize_tuple_timer());
      if (row_key_slot_ != nullptr) {
        if (row_key_binary_encoded_) {
          bool bad = false;
          RETURN_IF_ERROR(hbase_scanner_->GetRowKey(env, row_key_slot_, tuple_, &bad));
          if (bad) {
            error_in_row = true;
            // The key has no column name, so the message calls it "key". Its bytes come from the
            // scanner's record of the last value handed out, because this overload of GetRowKey
            // writes the slot directly and returns no pointer.
            LogConversionError("key", "", hbase_scanner_->last_cell_data(),
                               hbase_scanner_->last_cell_length(), row_key_slot_, state);
          }
        } else {
          void* key;
          int key_length;
          RETURN_IF_ERROR(hbase_scanner_->GetRowKey(env, &key, &key_length));
          WriteTextSlot("key", "", key, key_length, row_key_slot_, state, &error_in_row);
        }
      }
      // Every slot must be asked for once and in this order. GetValue moves past the cell it
      // returns, and for a complete row it compares no names, so a skipped or swapped slot would
      // shift values into the wrong columns.
      for (size_t i = 0; i < sorted_non_key_slots_.size(); ++i) {
        const SlotDescriptor* slot = sorted_non_key_slots_[i];
        const HBaseColumnDescriptor* col = sorted_cols_[i];
        if (col->binary_encoded) {
          bool bad = false;
          RETURN_IF_ERROR(
              hbase_scanner_->GetValue(env, col->family, col->qualifier, slot, tuple_, &bad));
          if (bad) {
            error_in_row = true;
            LogConversionError(col->family, col->qualifier, hbase_scanner_->last_cell_data(),
                               hbase_scanner_->last_cell_length(), slot, state);
          }
        } else {
          void* value;
          int value_length;
          RETURN_IF_ERROR(
              hbase_scanner_->GetValue(env, col->family, col->qualifier, &value, &value_length));
          // A null pointer means that the row has no such cell. A cell with an empty value has a
          // non-null pointer and length 0, and goes to the converter instead.
          if (value == nullptr) {
            tuple_->SetNull(slot->null_indicator_offset());
          } else {
            WriteTextSlot(col->family, col->qualifier, value, value_length, slot, state,
                          &error_in_row);
          }
        }
      }
    }
    // One count per row, however many of its values failed. Unless the query aborts on errors, the
    // row goes on to the conjuncts with NULL in the failed slots.
    if (error_in_row) {
      error_in_row = false;
      ++num_errors_;
      if (state->LogHasSpace()) {
        // The key is asked for here because the plan need not materialize it, in which case
        // nothing has read it for this row.
        void* key;
        int key_length;
        RETURN_IF_ERROR(hbase_scanner_->GetRowKey(env, &key, &key_length));
        std::stringstream ss;
        ss << "hbase table: " << table_name_ << std::endl << "row key: ";
        HdfsScanner::AppendQuoted(static_cast<const char*>(key), key_length, &ss);
        state->LogError(ss.str());
      }
      if (state->abort_on_error()) {
        state->ReportFileErrors(table_name_, 1);
        return Status(state->ErrorLog());
      }
    }
    if (EvalConjuncts(conjuncts_.data(), num_conjuncts, row)) {
      row_batch->CommitLastRow();
      ++num_rows_returned_;
      rows_returned_counter_->Set(num_rows_returned_);
      // The next row takes the following tuple_size bytes. After the last tuple the pointer stands
      // at the buffer's end, and the test of free_tuples leaves the loop before it is used.
      tuple_ = reinterpret_cast<Tuple*>(reinterpret_cast<uint8_t*>(tuple_) + tuple_size);
      --free_tuples;
    } else {
      // The next row reuses this tuple. WriteTupleSlot does not clear null indicators, so without
      // the reset a NULL of the rejected row would show up in the next one.
      tuple_->Init(static_cast<int>(tuple_size));
    }
    rows_read_counter_->Update(1);
  }
}

// May run after a Prepare or Open that failed half-way, hence the null tests on the members they
// create.
void HBaseScanNode::Close(RuntimeState* state) {
  if (is_closed()) return;
  {
    ScopedTimer<MonotonicStopWatch> timer(runtime_profile_->total_time_counter());
    if (total_throughput_counter_ != nullptr) {
      PeriodicCounterUpdater::StopRateCounter(total_throughput_counter_);
    }
    if (bytes_read_timeseries_counter_ != nullptr) {
      PeriodicCounterUpdater::StopTimeSeriesCounter(bytes_read_timeseries_counter_);
    }
    if (hbase_scanner_ != nullptr) {
      JNIEnv* env = getJNIEnv();
      if (env == nullptr) {
        // Nothing Java-side can be released without a JVM thread; the
        // scanner's native memory still goes.
        LOG(WARNING) << "HBase scan node " << id_ << " closed without a JVM thread: "
                     << "Failed to get/create JVM";
        state->LogError("Failed to get/create JVM");
      } else {
        hbase_scanner_->Close(env);
      }
    }
    // Frees what no batch took over, such as the tuple buffer of a GetNext that returned an error.
    if (tuple_pool_ != nullptr) tuple_pool_->FreeAll();
    // Reported again here, as well as at the end of the scan.
    if (num_errors_ > 0) state->ReportFileErrors(table_name_, num_errors_);
  }
  // Called outside the block above, so that the timer has already added its share to the node's
  // total time.
  ScanNode::Close(state);
}

void HBaseScanNode::DebugString(int indentation_level, std::stringstream* out) const {
  *out << std::string(indentation_level * 2, ' ') << "HBaseScanNode(tupleid=" << tuple_id_
       << " table=" << table_name_;
  for (size_t i = 0; i < scan_range_vector_.size(); ++i) {
    *out << " region(" << i << "):";
    scan_range_vector_[i].DebugString(0, out);
  }
  *out << ")" << std::endl;
  for (ExecNode* child : children_) child->DebugString(indentation_level + 1, out);
}

}  // namespace orvex
