// Copyright (c) the Orvex developers.

#include "exec/data-source-scan-node.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include <gflags/gflags.h>
#include <glog/logging.h>

#include "gutil/strings/substitute.h"
#include "runtime/descriptors.h"
#include "runtime/mem-pool.h"
#include "runtime/row-batch.h"
#include "runtime/runtime-state.h"
#include "runtime/string-value.h"
#include "runtime/timestamp-value.h"
#include "runtime/tuple-row.h"
#include "runtime/tuple.h"
#include "runtime/types.h"
#include "util/bit-util.h"
#include "util/periodic-counter-updater.h"
#include "util/stopwatch.h"

// Pulls columnar batches from an external scan and lays them out as row tuples, one input batch at
// a time. Prepare settles the list of output slots, and its order binds the rest: Open requests
// columns in that order, and returned columns are matched to slots by index. Open also fetches the
// first batch, so GetNext starts with one in hand and fetches another when it runs out. The row
// index, row count and per-column value positions describe progress through a batch and are reset
// together with it. Close skips the executor when Prepare stopped before initializing it.
DEFINE_int32(data_source_batch_size, 1024,
             "Batch size for calls to GetNext() on external data sources.");

namespace orvex {

namespace {

using extdatasource::TCloseParams;
using extdatasource::TCloseResult;
using extdatasource::TColumnDesc;
using extdatasource::TGetNextParams;
using extdatasource::TGetNextResult;
using extdatasource::TOpenParams;
using extdatasource::TOpenResult;

const char* const ERROR_NUM_COLUMNS =
    "Data source returned unexpected number of columns. Expected $0 but received $1. "
    "This likely indicates a problem with the data source library.";
const char* const ERROR_MISMATCHED_COL_SIZES =
    "Data source returned columns containing different numbers of rows. This likely "
    "indicates a problem with the data source library.";
const char* const ERROR_INVALID_NUM_ROWS =
    "Data source returned an invalid number of rows: $0. This likely indicates a problem "
    "with the data source library.";
const char* const ERROR_INCONSISTENT_COL_DATA =
    "Data source returned inconsistent column data. Expected value of type $0 based on "
    "column metadata. This likely indicates a problem with the data source library.";
const char* const ERROR_INVALID_TIMESTAMP =
    "Data source returned invalid timestamp data. This likely indicates a problem with "
    "the data source library.";
const char* const ERROR_INVALID_DECIMAL =
    "Data source returned invalid decimal data. This likely indicates a problem with the "
    "data source library.";

// The name of 'type' in the inconsistent-data message.
const char* TypeName(PrimitiveType type) {
  // This list doubles as the set of types the scan accepts, because IsReadableType tests for the
  // empty default. A type added here also needs a case in MaterializeNextRow, or its first
  // non-null value ends in the fatal default there.
  switch (type) {
    case TYPE_BOOLEAN: return "BOOLEAN";
    case TYPE_TINYINT: return "TINYINT";
    case TYPE_SMALLINT: return "SMALLINT";
    case TYPE_INT: return "INT";
    case TYPE_BIGINT: return "BIGINT";
    case TYPE_FLOAT: return "FLOAT";
    case TYPE_DOUBLE: return "DOUBLE";
    case TYPE_TIMESTAMP: return "TIMESTAMP";
    case TYPE_STRING: return "STRING";
    case TYPE_DECIMAL: return "DECIMAL";
    default: return "";
  }
}

bool IsReadableType(PrimitiveType type) { return TypeName(type)[0] != '\0'; }

// Value 'pos' of 'values' into 'slot', converted to T, or the
// inconsistent-data error for 'type' when the list is too short.
template <typename T, typename V>
Status WriteValue(const std::vector<V>& values, int pos, PrimitiveType type, void* slot) {
  // The list holds values for non-null rows alone, so its length cannot be checked against the row
  // count beforehand. The test has to happen here, for the value about to be read.
  if (static_cast<size_t>(pos) >= values.size()) {
    return Status(strings::Substitute(ERROR_INCONSISTENT_COL_DATA, TypeName(type)));
  }
  StoreSlot(slot, static_cast<T>(values[pos]));
  return Status::OK;
}

// A 12-byte TIMESTAMP value: big-endian signed seconds since the epoch,
// then big-endian unsigned nanoseconds, which must be below one second.
// Instants the timestamp type cannot hold are refused rather than stored
// as values without a date.
Status WriteTimestamp(const std::string& bytes, void* slot) {
  // The exact length is checked first because both reads below take fixed offsets: bytes 0 to 7
  // for the seconds and 8 to 11 for the nanoseconds.
  if (bytes.size() != 12) return Status(ERROR_INVALID_TIMESTAMP);
  int64_t seconds;
  uint32_t nanos;
  // Reversing the bytes turns the big-endian input into a little-endian integer. Eight bytes
  // ending in 01 with zeros before them become 1, and eight bytes of ff become -1, one second
  // before the epoch.
  BitUtil::ByteSwap(&seconds, bytes.data(), sizeof(seconds));
  BitUtil::ByteSwap(&nanos, bytes.data() + sizeof(seconds), sizeof(nanos));
  if (nanos >= 1000000000u) return Status(ERROR_INVALID_TIMESTAMP);
  TimestampValue value(seconds, static_cast<int64_t>(nanos));
  if (value.NotADateTime()) return Status(ERROR_INVALID_TIMESTAMP);
  StoreSlot(slot, value);
  return Status::OK;
}

}  // namespace

Status SetDecimalVal(const ColumnType& type, const char* bytes, int len, void* slot) {
  const int width = type.GetByteSize();
  // The width also bounds the 16-byte buffer below. A different slot size would be an error in the
  // plan's type and not in the data, hence a CHECK instead of a Status.
  CHECK(width == 4 || width == 8 || width == 16) << "DECIMAL slot of " << width << " bytes";
  // No bytes is no number: refused like a value too wide for the slot.
  if (len <= 0 || len > width) return Status(ERROR_INVALID_DECIMAL);
  // Little-endian, sign-extended from the most significant byte.
  uint8_t value[16];
  // Filling the whole buffer with the sign first means the bytes not covered by the input already
  // hold the extension. For a 4-byte slot, input ff 38 gives 38 ff ff ff, which is -200, while 00
  // c8 gives c8 00 00 00, which is 200. A lone c8 has its top bit set and so reads as -56.
  memset(value, (bytes[0] & 0x80) != 0 ? 0xff : 0, sizeof(value));
  BitUtil::ByteSwap(value, bytes, len);
  // Copies just the slot's width, since the neighbouring slots of the tuple follow directly. A
  // memcpy also makes no demand on the alignment of the slot.
  memcpy(slot, value, width);
  return Status::OK;
}

// Nothing here can report an error, so a plan node without a source description is merely
// remembered in has_source_node_ and refused by Prepare.
DataSourceScanNode::DataSourceScanNode(ObjectPool* pool, const TPlanNode& tnode,
                                       const DescriptorTbl& descs)
  : ScanNode(pool, tnode, descs),
    has_source_node_(tnode.__isset.data_source_node),
    source_node_(tnode.data_source_node) {}

DataSourceScanNode::~DataSourceScanNode() {}

Status DataSourceScanNode::Prepare(RuntimeState* state) {
  RETURN_IF_ERROR(ScanNode::Prepare(state));
  ScopedTimer<MonotonicStopWatch> timer(runtime_profile_->total_time_counter());
  // The plan comes from outside: what it names must exist before any of it
  // is used.
  const std::string node_name = "Data source scan node " + std::to_string(id_);
  // Must come before the first use of source_node_, whose fields would otherwise be defaults that
  // the plan never set.
  if (!has_source_node_) return Status(node_name + " has no data source description.");
  tuple_desc_ = state->desc_tbl().GetTupleDescriptor(source_node_.tuple_id);
  if (tuple_desc_ == nullptr) {
    return Status(strings::Substitute("$0 names tuple $1, which the descriptor table lacks.",
                                      node_name, source_node_.tuple_id));
  }
  const std::vector<TupleDescriptor*>& row_tuples = row_descriptor_.tuple_descriptors();
  // GetNext stores its tuple at tuple_index_, which is fixed at 0, so the output row must consist
  // of exactly this tuple.
  if (row_tuples.size() != 1 || row_tuples[0] != tuple_desc_) {
    return Status(node_name + " must output rows of its tuple alone.");
  }
  const TableDescriptor* table = tuple_desc_->table_desc();
  if (table == nullptr) return Status(node_name + " reads a tuple of no table.");
  // Slots that are not materialized are neither requested from the data source nor written, so
  // they take no part in the column count a batch must have.
  for (SlotDescriptor* slot : tuple_desc_->slots()) {
    if (!slot->is_materialized()) continue;
    if (!IsReadableType(slot->type().type)) {
      return Status(strings::Substitute("$0 cannot read a column of type $1.", node_name,
                                        slot->type().DebugString()));
    }
    // Open uses col_pos to index col_names without a further check, so both ends of the range are
    // settled here.
    if (slot->col_pos() < 0 ||
        static_cast<size_t>(slot->col_pos()) >= table->col_names().size()) {
      return Status(strings::Substitute("$0 reads column $1 of table $2, which has $3 named "
                                        "columns.", node_name, slot->col_pos(), table->name(),
                                        table->col_names().size()));
    }
    // The position in this list becomes the column's position in the request and in the returned
    // batches. Reordering it after Open would write values into the wrong slots.
    output_slots_.push_back(slot);
  }
  column_value_positions_.assign(output_slots_.size(), 0);

  // Created after the plan checks, so the pointer is still null if one of them fails. Close tests
  // for that before it uses the executor.
  source_executor_.reset(new ExternalDataSourceExecutor());
  const TDataSource& source = source_node_.data_source;
  return source_executor_->Init(source.hdfs_location, source.class_name, source.api_version);
}

Status DataSourceScanNode::Open(RuntimeState* state) {
  ScopedTimer<MonotonicStopWatch> timer(runtime_profile_->total_time_counter());
  RETURN_IF_ERROR(ExecNode::Open(state));
  // Checked before the data source is called, so that a query already cancelled does not start an
  // external scan.
  if (state->is_cancelled()) return Status(StatusCode::CANCELLED);

  const TableDescriptor* table = tuple_desc_->table_desc();
  std::vector<TColumnDesc> cols;
  for (const SlotDescriptor* slot : output_slots_) {
    TColumnDesc col;
    col.__set_name(table->col_names()[slot->col_pos()]);
    col.__set_type(slot->type().ToThrift());
    cols.push_back(std::move(col));
  }
  TOpenParams params;
  params.__set_query_id(state->query_id());
  params.__set_table_name(table->name());
  params.__set_init_string(source_node_.init_string);
  params.__set_authenticated_user_name(state->effective_user());
  // The columns are set inside the nested struct, which does not mark row_schema itself as
  // present. Without the flag on the next line Thrift would leave an optional row_schema out of
  // the message.
  params.row_schema.__set_cols(cols);
  params.__isset.row_schema = true;
  params.__set_batch_size(FLAGS_data_source_batch_size);
  params.__set_predicates(source_node_.accepted_predicates);

  TOpenResult result;
  // Two results are checked: the first tells whether the call itself went through, the second what
  // the data source answered. The handle is taken after both succeed.
  RETURN_IF_ERROR(source_executor_->Open(params, &result));
  RETURN_IF_ERROR(Status(result.status));
  scan_handle_ = result.scan_handle;
  // GetNext looks at current_batch_ before it fetches anything, so a batch must exist by the time
  // Open returns successfully.
  return GetNextInputBatch();
}

Status DataSourceScanNode::GetNextInputBatch() {
  // A fresh result object is used so that fields left unset in the new answer cannot show values
  // from the previous batch. The old batch's strings are freed here, which is why
  // MaterializeNextRow copies them.
  current_batch_.reset(new TGetNextResult());
  batch_row_index_ = 0;
  batch_num_rows_ = 0;
  // Value positions count within one batch, so they restart along with the row index.
  std::fill(column_value_positions_.begin(), column_value_positions_.end(), 0);
  TGetNextParams params;
  params.__set_scan_handle(scan_handle_);
  RETURN_IF_ERROR(source_executor_->GetNext(params, current_batch_.get()));
  RETURN_IF_ERROR(Status(current_batch_->status));
  RETURN_IF_ERROR(ValidateRowBatchSize());
  // An empty batch without eos would make the loop in GetNext ask again with no bound on the
  // number of empty answers. It is taken as the end of the data instead.
  if (!InputBatchHasNext() && !current_batch_->eos) {
    VLOG(1) << "Data source " << source_node_.data_source.name << " returned no "
            << "rows but did not set 'eos'. No more rows will be fetched from the "
            << "data source.";
    // Recording the end in the batch itself lets GetNext rely on the one eos test for both ways a
    // scan can finish.
    current_batch_->__set_eos(true);
  }
  return Status::OK;
}

Status DataSourceScanNode::ValidateRowBatchSize() {
  if (!current_batch_->__isset.rows) return Status::OK;
  const extdatasource::TRowBatch& rows = current_batch_->rows;
  // MaterializeNextRow indexes the columns by slot number without a check, so the counts must
  // agree before any row is read.
  if (rows.cols.size() != output_slots_.size()) {
    return Status(strings::Substitute(ERROR_NUM_COLUMNS, output_slots_.size(),
                                      rows.cols.size()));
  }
  // Here -1 means that the count is still unknown. An explicit num_rows settles it, otherwise the
  // first column's null flags do. With no materialized slots there are no columns, and num_rows is
  // the sole source of a row count.
  batch_num_rows_ = -1;
  if (rows.__isset.num_rows) {
    // Narrowing would turn 2^32 + n rows into n; a negative count is no count.
    if (rows.num_rows < 0 || rows.num_rows > std::numeric_limits<int32_t>::max()) {
      return Status(strings::Substitute(ERROR_INVALID_NUM_ROWS, rows.num_rows));
    }
    batch_num_rows_ = static_cast<int32_t>(rows.num_rows);
  }
  for (const TColumnData& col : rows.cols) {
    if (batch_num_rows_ < 0) {
      if (col.is_null.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
        return Status(strings::Substitute(ERROR_INVALID_NUM_ROWS, col.is_null.size()));
      }
      batch_num_rows_ = static_cast<int32_t>(col.is_null.size());
    }
    // Null flags of 3, 3 and 2 entries fail at the third column when num_rows is absent. With
    // num_rows set to 4 the first column already fails. This check is what allows is_null to be
    // indexed by row number later.
    if (col.is_null.size() != static_cast<size_t>(batch_num_rows_)) {
      return Status(ERROR_MISMATCHED_COL_SIZES);
    }
  }
  return Status::OK;
}

bool DataSourceScanNode::InputBatchHasNext() const {
  if (!current_batch_->__isset.rows) return false;
  // A count that stayed negative (no num_rows, no columns) is no rows.
  return batch_num_rows_ > 0 && batch_row_index_ < static_cast<uint64_t>(batch_num_rows_);
}

// Must run once per input row and in order, because it advances the value positions of the columns
// as it goes. Rows that the conjuncts later reject have to pass through it too.
Status DataSourceScanNode::MaterializeNextRow(MemPool* mem_pool) {
  const std::vector<TColumnData>& cols = current_batch_->rows.cols;
  // The buffer place may still hold a row that the conjuncts rejected, so it is initialized again
  // before the slots are filled.
  current_tuple_->Init(tuple_desc_->byte_size());
  for (size_t i = 0; i < output_slots_.size(); ++i) {
    const SlotDescriptor* slot_desc = output_slots_[i];
    const TColumnData& col = cols[i];
    if (col.is_null[batch_row_index_]) {
      current_tuple_->SetNull(slot_desc->null_indicator_offset());
      continue;
    }
    // Null rows take no entry in the value lists, so the position trails the row index. With null
    // flags false, true, false and values 7, 9, row 0 takes position 0, row 1 is null and row 2
    // takes position 1, the 9.
    const int pos = column_value_positions_[i]++;
    void* slot = current_tuple_->GetSlot(slot_desc->tuple_offset());
    const PrimitiveType type = slot_desc->type().type;
    switch (type) {
      case TYPE_BOOLEAN:
        RETURN_IF_ERROR(WriteValue<bool>(col.bool_vals, pos, type, slot));
        break;
      case TYPE_TINYINT:
        RETURN_IF_ERROR(WriteValue<int8_t>(col.byte_vals, pos, type, slot));
        break;
      case TYPE_SMALLINT:
        RETURN_IF_ERROR(WriteValue<int16_t>(col.short_vals, pos, type, slot));
        break;
      case TYPE_INT:
        RETURN_IF_ERROR(WriteValue<int32_t>(col.int_vals, pos, type, slot));
        break;
      case TYPE_BIGINT:
        RETURN_IF_ERROR(WriteValue<int64_t>(col.long_vals, pos, type, slot));
        break;
      case TYPE_FLOAT:
        // FLOAT and DOUBLE share double_vals, and the value is narrowed to float on the way into
        // the slot.
        RETURN_IF_ERROR(WriteValue<float>(col.double_vals, pos, type, slot));
        break;
      case TYPE_DOUBLE:
        RETURN_IF_ERROR(WriteValue<double>(col.double_vals, pos, type, slot));
        break;
      case TYPE_TIMESTAMP:
        if (static_cast<size_t>(pos) >= col.binary_vals.size()) {
          return Status(strings::Substitute(ERROR_INCONSISTENT_COL_DATA, TypeName(type)));
        }
        RETURN_IF_ERROR(WriteTimestamp(col.binary_vals[pos], slot));
        break;
      case TYPE_STRING: {
        if (static_cast<size_t>(pos) >= col.string_vals.size()) {
          return Status(strings::Substitute(ERROR_INCONSISTENT_COL_DATA, TypeName(type)));
        }
        const std::string& value = col.string_vals[pos];
        // A message that fits in the JVM's byte array cannot carry more.
        DCHECK_LE(value.size(), static_cast<size_t>(std::numeric_limits<int>::max()));
        const int len = static_cast<int>(value.size());
        // The copy goes into the output batch's pool because the row outlives the input batch.
        // Bytes of a rejected row stay in that pool and count towards its limit.
        char* copy = reinterpret_cast<char*>(mem_pool->Allocate(len));
        if (len > 0) memcpy(copy, value.data(), len);
        StoreSlot(slot, StringValue(copy, len));
        break;
      }
      case TYPE_DECIMAL: {
        if (static_cast<size_t>(pos) >= col.binary_vals.size()) {
          return Status(strings::Substitute(ERROR_INCONSISTENT_COL_DATA, TypeName(type)));
        }
        // Every length past the widest slot is as invalid as 17.
        const std::string& value = col.binary_vals[pos];
        // The length is capped before the cast to int, since a huge size could otherwise wrap to a
        // small one that looks valid. Seventeen exceeds the widest slot of 16 bytes and is
        // therefore still refused.
        RETURN_IF_ERROR(SetDecimalVal(slot_desc->type(), value.data(),
                                      static_cast<int>(std::min<size_t>(value.size(), 17)),
                                      slot));
        break;
      }
      default:
        // Prepare admits only the types above.
        LOG(FATAL) << "data source scan of a slot of type " << slot_desc->type().DebugString();
    }
  }
  return Status::OK;
}

// Fills the output batch from the current input batch and fetches more while there is room. A
// return with eos false may leave input rows behind, and batch_row_index_ marks where the next
// call resumes.
Status DataSourceScanNode::GetNext(RuntimeState* state, RowBatch* row_batch, bool* eos) {
  RETURN_IF_ERROR(GetNextPrologue(state));
  ScopedTimer<MonotonicStopWatch> timer(runtime_profile_->total_time_counter());
  if (ReachedLimit()) {
    *eos = true;
    return Status::OK;
  }
  *eos = false;

  // One tuple buffer per output batch. A tuple so wide that a full batch of
  // them would pass the pool limit gets a buffer of as many as fit (at
  // least one), so that every call makes progress and the buffer itself
  // stays bounded.
  MemPool* tuple_pool = row_batch->tuple_data_pool();
  const int64_t tuple_size = tuple_desc_->byte_size();
  int64_t buffer_rows = row_batch->capacity() - row_batch->num_rows();
  if (tuple_size > 0) {
    // For 10000-byte tuples the limit gives 8388607 / 10000 = 838 rows, so a batch with room for
    // 1024 gets a buffer of 8380000 bytes. A tuple wider than the limit still gets one row.
    buffer_rows = std::min(buffer_rows, std::max<int64_t>(1, MAX_TUPLE_POOL_BYTES / tuple_size));
  }
  // A tuple without slots still needs an address: rows point at it.
  const int64_t buffer_bytes = std::max<int64_t>(buffer_rows * tuple_size, 1);
  DCHECK_LE(buffer_bytes, std::numeric_limits<int>::max());
  current_tuple_ = reinterpret_cast<Tuple*>(tuple_pool->Allocate(static_cast<int>(buffer_bytes)));
  int64_t free_tuples = buffer_rows;
  const int num_conjuncts = static_cast<int>(conjuncts_.size());
  // Rows read from the input in this call: the pool limit applies only
  // after the first, so that a call always makes progress.
  int64_t rows_read = 0;

  while (true) {
    {
      ScopedTimer<MonotonicStopWatch> materialize_timer(materialize_tuple_timer());
      // The limit is tested per row because num_rows_returned_ grows inside the loop and the input
      // batch may go on past it. The pool test matters for STRING data, whose copies are not part
      // of the tuple buffer.
      while (!ReachedLimit() && !row_batch->AtCapacity() && free_tuples > 0 &&
             InputBatchHasNext() &&
             (rows_read == 0 || tuple_pool->total_allocated_bytes() <= MAX_TUPLE_POOL_BYTES)) {
        RETURN_IF_ERROR(MaterializeNextRow(tuple_pool));
        ++rows_read;
        int row_idx = row_batch->AddRow();
        TupleRow* row = row_batch->GetRow(row_idx);
        row->SetTuple(tuple_index_, current_tuple_);
        // Only a row that passes is committed and moves current_tuple_ on. After a rejected row
        // the same tuple space is written again, so free_tuples counts output rows and not input
        // rows.
        if (EvalConjuncts(conjuncts_.data(), num_conjuncts, row)) {
          row_batch->CommitLastRow();
          current_tuple_ = reinterpret_cast<Tuple*>(
              reinterpret_cast<uint8_t*>(current_tuple_) + tuple_size);
          --free_tuples;
          ++num_rows_returned_;
        }
        // Advances for rejected rows as well, to stay in step with the value positions that
        // MaterializeNextRow has already moved.
        ++batch_row_index_;
      }
    }
    rows_returned_counter_->Set(num_rows_returned_);
    if (ReachedLimit()) {
      *eos = true;
      return Status::OK;
    }
    // The output is full (rows, tuple buffer or pool): the rest of the input
    // batch is read at the next call.
    if (InputBatchHasNext()) return Status::OK;
    // Tested after the leftover rows above, because the data source can set eos on a batch that
    // still carries rows.
    if (current_batch_->eos) {
      *eos = true;
      return Status::OK;
    }
    // Fetching now would replace the input batch with no room to use it, so the fetch is left to
    // the next call.
    if (row_batch->AtCapacity() || free_tuples == 0) return Status::OK;
    RETURN_IF_ERROR(GetNextInputBatch());
  }
}

void DataSourceScanNode::Close(RuntimeState* state) {
  if (is_closed()) return;
  {
    ScopedTimer<MonotonicStopWatch> timer(runtime_profile_->total_time_counter());
    PeriodicCounterUpdater::StopRateCounter(total_throughput_counter_);
    PeriodicCounterUpdater::StopTimeSeriesCounter(bytes_read_timeseries_counter_);
    current_batch_.reset();
    // Skipped when Prepare failed before the executor was ready, since there is then nothing to
    // tell the data source.
    if (source_executor_ != nullptr && source_executor_->is_initialized()) {
      TCloseParams params;
      params.__set_scan_handle(scan_handle_);
      TCloseResult result;
      // Close has no return value, so a failed call is logged in the query's state and the cleanup
      // goes on.
      Status status = source_executor_->Close(params, &result);
      if (!status.ok()) state->LogError(status);
    }
  }
  // Called after the block above has ended, so the timer has stopped before the base class closes.
  ScanNode::Close(state);
}

void DataSourceScanNode::DebugString(int indentation_level, std::stringstream* out) const {
  *out << std::string(indentation_level * 2, ' ') << "DataSourceScanNode(tupleid="
       << source_node_.tuple_id << ")";
}

}  // namespace orvex
