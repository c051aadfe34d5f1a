// Copyright (c) the Orvex developers.

#include "exec/hdfs-text-table-writer.h"

#include <cstdlib>
#include <cstring>

#include <glog/logging.h>

#include "exprs/expr.h"
#include "runtime/descriptors.h"
#include "runtime/mem-tracker.h"
#include "runtime/raw-value.h"
#include "runtime/row-batch.h"
#include "runtime/string-value.h"
#include "util/stopwatch.h"

namespace orvex {

namespace {

// A huge value is escaped in pieces of this size, so that the buffer can be
// written out between them.
constexpr int64_t ESCAPE_PIECE = 1 << 20;
// The first growth allocates at least 64 KiB, more than FLUSH_BYTES (51200), so small batches can
// reach the flush point without a second realloc.
constexpr int64_t MIN_BUFFER_CAPACITY = 64 << 10;

}  // namespace

void HdfsTextTableWriter::Buffer::Grow(int64_t min_capacity) {
  // Doubling keeps the total copying linear in the bytes appended. A large request overrides it:
  // with 10 bytes held at 64 KiB capacity, a Reserve of 2 MiB asks for 2 MiB + 10, more than the
  // doubled 128 KiB.
  int64_t capacity = std::max({min_capacity, 2 * capacity_, MIN_BUFFER_CAPACITY});
  // The block may move, so a pointer from an earlier Reserve is dead once a later Reserve or
  // Append grows the buffer.
  char* data = static_cast<char*>(realloc(data_, capacity));
  CHECK(data != nullptr) << "out of memory for a text buffer of " << capacity << " bytes";
  // Only the increase is charged, so the amount charged for this buffer equals capacity_, which is
  // what Free releases.
  if (tracker_ != nullptr) tracker_->Consume(capacity - capacity_);
  data_ = data;
  capacity_ = capacity;
}

void HdfsTextTableWriter::Buffer::Free() {
  // A freed buffer touches nothing: the writer may outlive the sink and its
  // tracker in the fragment's pool.
  if (capacity_ == 0) return;
  free(data_);
  if (tracker_ != nullptr) tracker_->Release(capacity_);
  // The zeroed state lets Free run twice (Close, then the destructor) and release only once.
  data_ = nullptr;
  size_ = 0;
  capacity_ = 0;
}

// escape_char_ has to stay declared before any_escapes_ in the class: members are initialized in
// declaration order, and any_escapes_ is computed from it.
HdfsTextTableWriter::HdfsTextTableWriter(HdfsTableSink* parent, RuntimeState* state,
                                         OutputPartition* output,
                                         const HdfsPartitionDescriptor* partition_desc,
                                         const HdfsTableDescriptor* table_desc,
                                         const std::vector<Expr*>& output_exprs)
  : HdfsTableWriter(parent, state, output, partition_desc, table_desc, output_exprs),
    line_delim_(partition_desc->line_delim()),
    field_delim_(partition_desc->field_delim()),
    escape_char_(partition_desc->escape_char()),
    any_escapes_(escape_char_ != 0),
    row_buffer_(parent->mem_tracker()) {
  memset(needs_escape_, 0, sizeof(needs_escape_));
  if (any_escapes_) {
    // Every byte the reader splits fields or rows at, or unescapes, is data
    // only when escaped.
    auto mark = [this](char c) { needs_escape_[static_cast<uint8_t>(c)] = true; };
    mark(field_delim_);
    mark(escape_char_);
    mark(line_delim_);
    if (line_delim_ == '\n') mark('\r');
    if (partition_desc->collection_delim() != 0) mark(partition_desc->collection_delim());
  }
}

HdfsTextTableWriter::~HdfsTextTableWriter() {}

// Drops whatever is still buffered, so Finalize has to succeed first for the last rows to reach
// the file.
void HdfsTextTableWriter::Close() { row_buffer_.Free(); }

Status HdfsTextTableWriter::WriteBuffer() {
  ScopedTimer<MonotonicStopWatch> timer(parent_->hdfs_write_timer());
  RETURN_IF_ERROR(Write(row_buffer_.data(), row_buffer_.size()));
  row_buffer_.Clear();
  return Status::OK;
}

Status HdfsTextTableWriter::PrintEscaped(const char* data, int64_t len) {
  for (int64_t done = 0; done < len;) {
    int64_t n = std::min(len - done, ESCAPE_PIECE);
    if (any_escapes_) {
      // Room for the worst case, an escape before every byte. One Reserve per piece keeps 'out'
      // valid through the loop, and Commit counts only the bytes produced: with a comma as
      // delimiter, "a,b" reserves 6 and commits 4.
      char* start = row_buffer_.Reserve(2 * n);
      char* out = start;
      const char* in = data + done;
      for (int64_t i = 0; i < n; ++i) {
        char c = in[i];
        if (needs_escape_[static_cast<uint8_t>(c)]) *out++ = escape_char_;
        *out++ = c;
      }
      row_buffer_.Commit(out - start);
    } else {
      row_buffer_.Append(data + done, n);
    }
    done += n;
    if (row_buffer_.size() >= MAX_BUFFER_BYTES) RETURN_IF_ERROR(WriteBuffer());
  }
  return Status::OK;
}

// An empty 'row_group_indices' selects the whole batch, not zero rows; otherwise the listed rows
// are written in list order. On an error return '*new_file' is not set, and part of the batch may
// already be written or buffered.
Status HdfsTextTableWriter::AppendRowBatch(RowBatch* batch,
                                           const std::vector<int32_t>& row_group_indices,
                                           bool* new_file) {
  const bool all_rows = row_group_indices.empty();
  const int32_t limit =
      all_rows ? batch->num_rows() : static_cast<int32_t>(row_group_indices.size());
  parent_->rows_inserted_counter()->Update(limit);
  const int num_non_partition_cols = table_desc_->num_cols() - table_desc_->num_clustering_cols();
  // The sink checked the plan in Prepare.
  DCHECK_GE(static_cast<int>(output_exprs_.size()), num_non_partition_cols)
      << parent_->DebugString();
  const std::string& null_text = table_desc_->null_column_value();
  {
    ScopedTimer<MonotonicStopWatch> timer(parent_->encode_timer());
    for (int32_t i = 0; i < limit; ++i) {
      TupleRow* row = batch->GetRow(all_rows ? i : row_group_indices[i]);
      for (int j = 0; j < num_non_partition_cols; ++j) {
        Expr* expr = output_exprs_[j];
        void* value = expr->GetValue(row);
        if (value == nullptr) {
          // The NULL text bypasses PrintEscaped. With a backslash as escape character, a NULL text
          // of \N goes out as it is, while a string holding \N becomes \\N.
          row_buffer_.Append(null_text.data(), null_text.size());
        } else {
          const ColumnType& type = expr->type();
          if (type.type == TYPE_STRING) {
            StringValue s;
            memcpy(&s, value, sizeof(s));
            RETURN_IF_ERROR(PrintEscaped(s.ptr, s.len));
          } else if (type.type == TYPE_CHAR) {
            // CHAR bytes lie in the slot itself, and all type.len of them are written, whatever
            // fills the tail.
            RETURN_IF_ERROR(PrintEscaped(static_cast<const char*>(value), type.len));
          } else {
            char* out = row_buffer_.Reserve(RawValue::MAX_FIXED_TEXT_LEN);
            int n = RawValue::PrintFixedValue(value, type, expr->output_scale(), out);
            // A negative count means no direct text form. Nothing is committed then, so the
            // reserved room is simply reused by the Append below.
            if (n >= 0) {
              row_buffer_.Commit(n);
            } else {
              expr->PrintValue(value, &text_);
              row_buffer_.Append(text_.data(), text_.size());
            }
          }
        }
        if (j + 1 < num_non_partition_cols) row_buffer_.Append(field_delim_);
      }
      row_buffer_.Append(line_delim_);
      ++output_->num_rows;
      if (row_buffer_.size() >= MAX_BUFFER_BYTES) RETURN_IF_ERROR(WriteBuffer());
    }
  }
  *new_file = false;
  // Runs after the encode timer's scope has closed, so this write is not counted as encoding time.
  if (row_buffer_.size() >= FLUSH_BYTES) RETURN_IF_ERROR(WriteBuffer());
  return Status::OK;
}

Status HdfsTextTableWriter::Finalize() {
  // Also when the buffer is empty: a write of length 0.
  return WriteBuffer();
}

}  // namespace orvex
