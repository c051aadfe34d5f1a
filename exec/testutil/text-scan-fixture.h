// Copyright (c) the Orvex developers.
//
// Scanner tests and benchmarks without scanner threads: a scan node over one
// file of the test HDFS root, prepared and opened (ScanFixture), and a
// scanner of delimited text held in memory (MemoryTextScanner) that does
// with its buffers what the text scanner does, through the scanner base.

#ifndef ORVEX_EXEC_TESTUTIL_TEXT_SCAN_FIXTURE_H
#define ORVEX_EXEC_TESTUTIL_TEXT_SCAN_FIXTURE_H

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "exec/hdfs-scan-node.h"
#include "exec/hdfs-scanner.h"
#include "exec/testutil/hdfs-scan-ranges.h"
#include "exec/testutil/plan-builder.h"
#include "exec/testutil/plan-runner.h"
#include "runtime/descriptors.h"
#include "runtime/mem-pool.h"
#include "runtime/row-batch.h"
#include "runtime/runtime-state.h"
#include "runtime/tuple-row.h"
#include "runtime/tuple.h"

namespace orvex {

// What a test scans: the table's columns (slot i is column i, partition
// keys first), its one partition and the query options.
struct ScanSpec {
  std::vector<ColumnType> types;
  int num_partition_keys = 0;
  std::vector<TExpr> key_values;
  char line_delim = '\n';
  char field_delim = ',';
  char collection_delim = ',';
  char escape_char = '\0';
  // Conjuncts over the tuple (builder, tuple id).
  std::function<std::vector<TExpr>(PlanBuilder*, int)> conjuncts;
  int batch_size = 1024;
  int max_errors = 100;
  bool abort_on_error = false;
  int64_t query_mem_limit = -1;
  // The file the context's stream reads, and the I/O buffer size.
  std::string file_contents = "unused\n";
  int max_buffer_size = 1024;
};

// A scan node over one file, prepared and opened, with a no-op first-range
// hook for text so that GetNext hands out what scanners queued.
class ScanFixture {
 public:
  explicit ScanFixture(const ScanSpec& spec) : runner_(spec.batch_size) {
    static int next_dir = 0;
    const std::string location = "/warehouse/scanner/d" + std::to_string(next_dir++);
    file_ = HdfsTestRoot::Get()->WriteFile(1, location, "data", spec.file_contents);
    const int t = builder_.AddTuple(spec.types);
    HdfsTableSpec table;
    table.num_partition_keys = spec.num_partition_keys;
    HdfsPartitionSpec partition;
    partition.id = 1;
    partition.location = location;
    partition.line_delim = spec.line_delim;
    partition.field_delim = spec.field_delim;
    partition.collection_delim = spec.collection_delim;
    partition.escape_char = spec.escape_char;
    partition.key_values = spec.key_values;
    table.partitions.push_back(partition);
    builder_.SetHdfsTable(t, table);
    ExecEnv::TestIoMgrConfig io;
    io.num_disks = 1;
    io.threads_per_disk = 1;
    io.min_buffer_size = std::min(16, spec.max_buffer_size);
    io.max_buffer_size = spec.max_buffer_size;
    runner_.set_io_mgr_config(io);
    runner_.query_options()->max_errors = spec.max_errors;
    runner_.query_options()->abort_on_error = spec.abort_on_error;
    if (spec.query_mem_limit > 0) runner_.set_query_mem_limit(spec.query_mem_limit);
    // A known disk, so that the error log holds only what scanners write.
    SplitOptions split;
    split.volume_ids = {0};
    runner_.SetScanRanges(0, OneSplit(file_, split));
    PlanNodeSpec scan = PlanBuilder::HdfsScan(0, t);
    if (spec.conjuncts) {
      for (const TExpr& c : spec.conjuncts(&builder_, t)) scan.Conjunct(c);
    }
    status_ = runner_.Build(PlanBuilder::Flatten(scan), builder_.descriptor_table());
    if (!status_.ok()) return;
    node_ = static_cast<HdfsScanNode*>(runner_.root());
    // The tests drive the scanners and take the ranges themselves.
    node_->set_start_scanner_threads(false);
    HdfsScanNode::FormatHooks hooks;
    hooks.issue_initial_ranges = [](HdfsScanNode*, const std::vector<HdfsFileDesc*>&) {
      return Status::OK;
    };
    node_->SetFormatHooks(THdfsFileFormat::TEXT, hooks);
    status_ = runner_.Prepare();
    if (status_.ok()) status_ = runner_.Open();
  }

  ~ScanFixture() {
    if (node_ != nullptr && status_.ok()) node_->SetDone();
    runner_.Close();
  }

  const Status& status() const { return status_; }

  // A context whose stream reads the whole file.
  ScannerContext* NewContext() {
    HdfsFileDesc* desc = node_->GetFileDesc(file_.hdfs_path);
    DiskIoMgr::ScanRange* range = node_->AllocateScanRange(
        desc->filename.c_str(), file_.file_length, 0, 1, 0, false);
    Status status = node_->AddDiskIoRanges({range});
    CHECK(status.ok()) << status.GetErrorMsg();
    DiskIoMgr::ScanRange* ready = nullptr;
    status = state()->io_mgr()->GetNextRange(node_->reader_context(), &ready);
    CHECK(status.ok() && ready == range) << status.GetErrorMsg();
    contexts_.emplace_back(
        new ScannerContext(state(), node_, node_->hdfs_table()->GetPartition(1), range));
    return contexts_.back().get();
  }

  // The next batch the scanners handed on, as row texts; only when one is
  // queued (or the node is done), since GetNext waits for one.
  std::vector<std::string> NextBatch(bool* eos) {
    RowBatch batch(node_->row_desc(), state()->batch_size(), node_->mem_tracker());
    Status status = node_->GetNext(state(), &batch, eos);
    CHECK(status.ok()) << status.GetErrorMsg();
    std::vector<std::string> rows;
    for (int i = 0; i < batch.num_rows(); ++i) {
      rows.push_back(PlanRunner::RowText(batch.GetRow(i), node_->row_desc()));
    }
    return rows;
  }

  HdfsScanNode* node() { return node_; }
  RuntimeState* state() { return runner_.state(); }
  const HdfsTestFile& file() const { return file_; }

 private:
  HdfsTestFile file_;
  PlanBuilder builder_;
  PlanRunner runner_;
  Status status_;
  HdfsScanNode* node_ = nullptr;
  std::vector<std::unique_ptr<ScannerContext>> contexts_;
};

// A text scanner over bytes in memory: what the text scanner does with its
// buffers, without reading them from the stream. Each buffer is parsed
// after the unfinished row of the one before it.
class MemoryTextScanner : public HdfsScanner {
 public:
  MemoryTextScanner(HdfsScanNode* node, RuntimeState* state) : HdfsScanner(node, state) {}
  ~MemoryTextScanner() override = default;

  Status Prepare(ScannerContext* context) override {
    RETURN_IF_ERROR(HdfsScanner::Prepare(context));
    HdfsPartitionDescriptor* partition = context->partition_descriptor();
    text_converter_.reset(new TextConverter(partition->escape_char(),
                                            scan_node_->hdfs_table()->null_column_value()));
    const int num_cols = scan_node_->num_cols();
    materialized_.reset(new bool[num_cols]);
    for (int i = 0; i < num_cols; ++i) materialized_[i] = scan_node_->is_materialized_col()[i];
    parser_.reset(new DelimitedTextParser(num_cols, scan_node_->num_partition_keys(),
                                          materialized_.get(), partition->line_delim(),
                                          partition->field_delim(),
                                          partition->collection_delim(),
                                          partition->escape_char()));
    return Status::OK;
  }

  Status ProcessSplit() override { return ParseText(text, cuts); }

  void Close() override {
    if (batch_ != nullptr) AddFinalRowBatch();
    HdfsScanner::Close();
  }

  // The bytes of the record, as the text scanner quotes them.
  void LogRowParseError(int row_idx, std::stringstream* ss) override {
    AppendQuoted(record_starts_[row_idx], record_lens_[row_idx], ss);
  }

  Status ParseText(const std::string& bytes, std::vector<int> buffer_cuts) {
    std::sort(buffer_cuts.begin(), buffer_cuts.end());
    buffer_cuts.push_back(static_cast<int>(bytes.size()));
    std::string pending;
    int begin = 0;
    for (int end : buffer_cuts) {
      end = std::max(begin, std::min(end, static_cast<int>(bytes.size())));
      RETURN_IF_ERROR(ParseBuffer(pending + bytes.substr(begin, end - begin), &pending));
      begin = end;
    }
    if (!pending.empty()) {
      std::string rest;
      RETURN_IF_ERROR(ParseBuffer(pending + parser_line_delim(), &rest));
    }
    return Status::OK;
  }

  // The base's operations, for the tests.
  using HdfsScanner::AttachPool;
  using HdfsScanner::CommitRows;
  using HdfsScanner::GetMemory;
  using HdfsScanner::WriteAlignedTuples;
  using HdfsScanner::WriteEmptyTuples;
  RowBatch* batch() { return batch_; }
  Tuple* template_tuple() { return template_tuple_; }
  ScannerContext* context() { return context_; }
  ScannerContext::Stream* stream() { return stream_; }
  void set_tuple(Tuple* tuple) { tuple_ = tuple; }
  const Status& parse_status() const { return parse_status_; }
  int num_errors_in_file() const { return num_errors_in_file_; }
  void SetRecords(std::vector<std::string> records) {
    records_ = std::move(records);
    record_starts_.clear();
    record_lens_.clear();
    for (const std::string& r : records_) {
      record_starts_.push_back(r.data());
      record_lens_.push_back(static_cast<int64_t>(r.size()));
    }
  }

  std::string text;
  std::vector<int> cuts;

 private:
  std::string parser_line_delim() const {
    return std::string(1, context_->partition_descriptor()->line_delim());
  }

  // Parses one buffer into rows; what follows its last line end goes to
  // *rest.
  Status ParseBuffer(const std::string& bytes, std::string* rest) {
    chunks_.emplace_back(new char[bytes.size() + 1]);
    char* data = chunks_.back().get();
    memcpy(data, bytes.data(), bytes.size());
    const int64_t len = static_cast<int64_t>(bytes.size());
    parser_->ParserReset();
    char* pos = data;
    char* row_start = data;
    const int slots = static_cast<int>(scan_node_->materialized_slots().size());
    while (pos < data + len) {
      MemPool* pool;
      Tuple* tuple;
      TupleRow* row;
      const int max_tuples = GetMemory(&pool, &tuple, &row);
      tuple_ = tuple;
      std::vector<FieldLocation> fields((max_tuples + 1) * std::max(slots, 1));
      std::vector<char*> row_ends(max_tuples);
      int num_tuples = 0;
      int num_fields = 0;
      char* next_column_start;
      RETURN_IF_ERROR(parser_->ParseFieldLocations(max_tuples, data + len - pos, &pos,
                                                   row_ends.data(), fields.data(), &num_tuples,
                                                   &num_fields, &next_column_start));
      record_starts_.clear();
      record_lens_.clear();
      for (int i = 0; i < num_tuples; ++i) {
        record_starts_.push_back(row_start);
        record_lens_.push_back(row_ends[i] - row_start);
        row_start = row_ends[i] + 1;
      }
      int num_rows = slots == 0 ? WriteEmptyTuples(context_, row, num_tuples)
                                : WriteAlignedTuples(pool, row, batch_->row_byte_size(),
                                                     fields.data(), num_tuples, max_tuples,
                                                     slots, 0);
      if (num_rows < 0) return parse_status_;
      RETURN_IF_ERROR(CommitRows(num_rows));
      if (num_tuples == 0) break;
    }
    rest->assign(row_start, data + len - row_start);
    return Status::OK;
  }

  std::unique_ptr<bool[]> materialized_;
  std::unique_ptr<DelimitedTextParser> parser_;
  // The buffers rows point into; they live as long as the scanner.
  std::vector<std::unique_ptr<char[]>> chunks_;
  std::vector<std::string> records_;
  std::vector<const char*> record_starts_;
  std::vector<int64_t> record_lens_;
};


}  // namespace orvex

#endif
