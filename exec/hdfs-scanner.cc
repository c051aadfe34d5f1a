// Copyright (c) the Orvex developers.

#include "exec/hdfs-scanner.h"

#include <cstring>

#include <glog/logging.h>

#include "exec/exec-node.h"
#include "exec/hdfs-scan-node.h"
#include "runtime/descriptors.h"
#include "runtime/mem-pool.h"
#include "runtime/row-batch.h"
#include "runtime/runtime-state.h"
#include "runtime/tuple-row.h"
#include "runtime/tuple.h"

namespace orvex {

HdfsScanner::HdfsScanner(HdfsScanNode* scan_node, RuntimeState* state)
  : scan_node_(scan_node),
    state_(state),
    context_(nullptr),
    stream_(nullptr),
    conjuncts_(nullptr),
    num_conjuncts_(0),
    template_tuple_(nullptr),
    tuple_byte_size_(scan_node->tuple_desc()->byte_size()),
    tuple_(nullptr),
    batch_(nullptr),
    tuple_mem_(nullptr),
    num_errors_in_file_(0),
    num_null_bytes_(scan_node->tuple_desc()->num_null_bytes()),
    write_tuples_fn_(nullptr) {}

HdfsScanner::~HdfsScanner() {
  CHECK(write_tuples_fn_ == nullptr) << "a scanner is destroyed only after Close";
  CHECK(batch_ == nullptr) << "a scanner is destroyed only after Close";
  CHECK(conjuncts_ == nullptr) << "a scanner is destroyed only after Close";
}

Status HdfsScanner::Prepare(ScannerContext* context) {
  context_ = context;
  stream_ = context->GetStream(0);
  template_tuple_ = scan_node_->InitTemplateTuple(
      state_, context->partition_descriptor()->partition_key_values());
  conjuncts_ = scan_node_->GetConjuncts();
  num_conjuncts_ = static_cast<int>(conjuncts_->size());
  StartNewRowBatch();
  return Status::OK;
}

void HdfsScanner::Close() {
  if (conjuncts_ != nullptr) {
    scan_node_->ReleaseConjuncts(conjuncts_);
    conjuncts_ = nullptr;
  }
}

void HdfsScanner::LogRowParseError(int row_idx, std::stringstream* ss) {
  LOG(FATAL) << "only the text-based scanners report records";
}

void HdfsScanner::StartNewRowBatch() {
  batch_ = new RowBatch(scan_node_->row_desc(), state_->batch_size(), scan_node_->mem_tracker());
  tuple_mem_ =
      batch_->tuple_data_pool()->Allocate(state_->batch_size() * tuple_byte_size_);
}

int HdfsScanner::GetMemory(MemPool** pool, Tuple** tuple_mem, TupleRow** tuple_row_mem) {
  CHECK(batch_ != nullptr);
  *pool = batch_->tuple_data_pool();
  *tuple_mem = reinterpret_cast<Tuple*>(tuple_mem_);
  const int row_idx = batch_->AddRow();
  CHECK_NE(row_idx, RowBatch::INVALID_ROW_INDEX) << "the batch is full";
  *tuple_row_mem = batch_->GetRow(row_idx);
  return batch_->capacity() - batch_->num_rows();
}

TupleRow* HdfsScanner::next_row(TupleRow* r) const {
  return reinterpret_cast<TupleRow*>(reinterpret_cast<uint8_t*>(r) + batch_->row_byte_size());
}

Status HdfsScanner::CommitRows(int num_rows) {
  CHECK(batch_ != nullptr);
  CHECK_LE(num_rows, batch_->capacity() - batch_->num_rows());
  batch_->CommitRows(num_rows);
  tuple_mem_ += static_cast<int64_t>(num_rows) * tuple_byte_size_;
  // A finished I/O buffer hands the batch on at once, so buffers go back
  // (or travel on) as soon as the stream is past them.
  if (batch_->AtCapacity() || context_->num_completed_io_buffers() > 0) {
    context_->AttachCompletedResources(batch_, false);
    scan_node_->AddMaterializedRowBatch(batch_);
    StartNewRowBatch();
  }
  if (context_->cancelled()) return Status::CANCELLED;
  return state_->CheckQueryState();
}

void HdfsScanner::AddFinalRowBatch() {
  CHECK(batch_ != nullptr);
  context_->AttachCompletedResources(batch_, true);
  scan_node_->AddMaterializedRowBatch(batch_);
  batch_ = nullptr;
}

void HdfsScanner::AttachPool(MemPool* pool, bool commit_batch) {
  CHECK(batch_ != nullptr);
  CHECK(pool != nullptr);
  batch_->tuple_data_pool()->AcquireData(pool, false);
  if (commit_batch) {
    // The next commit checks cancellation and the query state again.
    Status ignored = CommitRows(0);
    (void)ignored;
  }
}

void HdfsScanner::InitTuple(Tuple* template_tuple, Tuple* tuple) {
  if (template_tuple != nullptr) {
    memcpy(tuple, template_tuple, tuple_byte_size_);
  } else {
    memset(tuple, 0, num_null_bytes_);
  }
}

int HdfsScanner::WriteEmptyTuples(ScannerContext* context, TupleRow* row, int num_tuples) {
  CHECK_GE(num_tuples, 0);
  if (num_tuples == 0) return 0;
  if (template_tuple_ == nullptr) {
    // Nothing is materialised: the conjuncts can only be constant.
    return ExecNode::EvalConjuncts(conjuncts_->data(), num_conjuncts_, row) ? num_tuples : 0;
  }
  row->SetTuple(scan_node_->tuple_idx(), template_tuple_);
  if (!ExecNode::EvalConjuncts(conjuncts_->data(), num_conjuncts_, row)) return 0;
  for (int i = 1; i < num_tuples; ++i) {
    row = next_row(row);
    row->SetTuple(scan_node_->tuple_idx(), template_tuple_);
  }
  return num_tuples;
}

int HdfsScanner::WriteEmptyTuples(RowBatch* row_batch, int num_tuples) {
  CHECK_GT(num_tuples, 0);
  if (template_tuple_ == nullptr) {
    const int row_idx = row_batch->AddRows(num_tuples);
    CHECK_NE(row_idx, RowBatch::INVALID_ROW_INDEX);
    row_batch->CommitRows(num_tuples);
    return num_tuples;
  }
  int row_idx = row_batch->AddRow();
  CHECK_NE(row_idx, RowBatch::INVALID_ROW_INDEX);
  TupleRow* row = row_batch->GetRow(row_idx);
  row->SetTuple(scan_node_->tuple_idx(), template_tuple_);
  if (!ExecNode::EvalConjuncts(conjuncts_->data(), num_conjuncts_, row)) return 0;
  row_batch->CommitLastRow();
  CHECK_LE(num_tuples - 1, row_batch->capacity() - row_batch->num_rows());
  for (int i = 1; i < num_tuples; ++i) {
    row_idx = row_batch->AddRow();
    CHECK_NE(row_idx, RowBatch::INVALID_ROW_INDEX);
    row_batch->GetRow(row_idx)->SetTuple(scan_node_->tuple_idx(), template_tuple_);
    row_batch->CommitLastRow();
  }
  return num_tuples;
}

bool HdfsScanner::WriteCompleteTuple(MemPool* pool, FieldLocation* fields, Tuple* tuple,
                                     TupleRow* tuple_row, Tuple* template_tuple,
                                     uint8_t* error_fields, uint8_t* error_in_row) {
  *error_in_row = false;
  InitTuple(template_tuple, tuple);
  const std::vector<SlotDescriptor*>& slots = scan_node_->materialized_slots();
  const bool copy_strings = scan_node_->requires_compaction();
  for (size_t i = 0; i < slots.size(); ++i) {
    int len = fields[i].len;
    const bool need_escape = len < 0;
    if (need_escape) len = -len;
    const bool error = !text_converter_->WriteSlot(slots[i], tuple, fields[i].start, len,
                                                   copy_strings, need_escape, pool);
    error_fields[i] = error;
    *error_in_row |= error;
  }
  tuple_row->SetTuple(scan_node_->tuple_idx(), tuple);
  return ExecNode::EvalConjuncts(conjuncts_->data(), num_conjuncts_, tuple_row);
}

void HdfsScanner::AppendQuoted(const char* data, int64_t len, std::ostream* out) {
  if (len <= MAX_QUOTED_BYTES) {
    out->write(data, len);
  } else {
    out->write(data, MAX_QUOTED_BYTES);
    *out << "... (" << len << " bytes)";
  }
}

bool HdfsScanner::ReportTupleParseError(FieldLocation* fields, uint8_t* errors, int row_idx) {
  const std::vector<SlotDescriptor*>& slots = scan_node_->materialized_slots();
  for (size_t i = 0; i < slots.size(); ++i) {
    if (errors[i]) {
      ReportColumnParseError(slots[i], fields[i].start, fields[i].len);
      errors[i] = false;
    }
  }
  if (state_->LogHasSpace()) {
    std::stringstream ss;
    ss << "file: " << stream_->filename() << std::endl << "record: ";
    LogRowParseError(row_idx, &ss);
    state_->LogError(ss.str());
  }
  ++num_errors_in_file_;
  if (state_->abort_on_error()) {
    state_->ReportFileErrors(stream_->filename(), 1);
    CHECK(!parse_status_.ok()) << "the column error is the query's error";
  }
  return parse_status_.ok();
}

void HdfsScanner::ReportColumnParseError(const SlotDescriptor* desc, const char* data, int len) {
  const bool log_has_space = state_->LogHasSpace();
  if (!log_has_space && !state_->abort_on_error()) return;
  if (len < 0) len = -len;
  std::stringstream ss;
  ss << "Error converting column: " << desc->col_pos() - scan_node_->num_partition_keys()
     << " TO " << desc->type() << " (Data is: ";
  // A missing field (no bytes) converts to NULL and is never an error.
  if (data != nullptr) AppendQuoted(data, len, &ss);
  ss << ")";
  if (log_has_space) state_->LogError(ss.str());
  if (state_->abort_on_error() && parse_status_.ok()) parse_status_ = Status(ss.str());
}

Status HdfsScanner::InitializeWriteTuplesFn(HdfsPartitionDescriptor* partition,
                                            THdfsFileFormat::type type,
                                            const std::string& scanner_name) {
  // The compiled slot writers neither copy nor unescape strings.
  if (!scan_node_->tuple_desc()->string_slots().empty() &&
      (partition->escape_char() != '\0' || scan_node_->requires_compaction())) {
    scan_node_->IncNumScannersCodegenDisabled();
    return Status::OK;
  }
  write_tuples_fn_ = reinterpret_cast<WriteTuplesFn>(scan_node_->GetCodegenFn(type));
  if (write_tuples_fn_ == nullptr) {
    scan_node_->IncNumScannersCodegenDisabled();
    return Status::OK;
  }
  VLOG(2) << scanner_name << "(node_id=" << scan_node_->id() << ") using llvm codegend functions.";
  scan_node_->IncNumScannersCodegenEnabled();
  return Status::OK;
}

}  // namespace orvex
