// Copyright (c) the Orvex developers.
//
// The base of the per-format writers of the HDFS table sink. Each output
// partition owns one writer, which turns the partition's rows into the bytes
// of its file format and writes them into the partition's open temporary
// file.
//
// The sink constructs the writer, calls Init once, InitNewFile after each
// temporary file is opened, AppendRowBatch with the rows of each batch that
// belong to the partition, Finalize before each file is closed and Close
// when it closes. A writer whose file is full stops AppendRowBatch early
// with 'new_file' set; the sink then finalizes the file, opens the next and
// calls again with the same batch and rows, and the writer goes on after
// the last row it wrote.

#ifndef ORVEX_EXEC_HDFS_TABLE_WRITER_H
#define ORVEX_EXEC_HDFS_TABLE_WRITER_H

#include <cstdint>
#include <vector>

#include "common/status.h"
#include "exec/hdfs-table-sink.h"
#include "generated/OrvexInternalService_types.h"

namespace orvex {

class Expr;
class HdfsPartitionDescriptor;
class HdfsTableDescriptor;
class RowBatch;
class RuntimeState;

class HdfsTableWriter {
 public:
  // Keeps everything but the partition descriptor, which a derived writer
  // takes what it needs from.
  HdfsTableWriter(HdfsTableSink* parent, RuntimeState* state, OutputPartition* output,
                  const HdfsPartitionDescriptor* partition_desc,
                  const HdfsTableDescriptor* table_desc, const std::vector<Expr*>& output_exprs);
  virtual ~HdfsTableWriter() {}

  HdfsTableWriter(const HdfsTableWriter&) = delete;
  HdfsTableWriter& operator=(const HdfsTableWriter&) = delete;

  virtual Status Init() = 0;
  virtual Status InitNewFile() = 0;
  // Writes the rows of 'batch' that 'row_group_indices' lists (every row,
  // in order, when it is empty), counting each in the partition's num_rows.
  virtual Status AppendRowBatch(RowBatch* batch, const std::vector<int32_t>& row_group_indices,
                                bool* new_file) = 0;
  virtual Status Finalize() = 0;
  virtual void Close() = 0;
  // The block size for new files when the partition gives none; 0 is the
  // file system's default.
  virtual int64_t default_block_size() const = 0;

  // What the writer has written in its whole life.
  const TInsertStats& stats() const { return stats_; }

 protected:
  // Writes all 'length' bytes to the partition's temporary file, in pieces
  // libhdfs can take, and counts them. A call that writes fewer bytes than
  // it was given is an error, as is a failed one.
  Status Write(const uint8_t* data, int64_t length);
  Status Write(const char* data, int64_t length) {
    return Write(reinterpret_cast<const uint8_t*>(data), length);
  }
  // The value's bytes as they lie in memory (little-endian).
  template <typename T>
  Status Write(T value) {
    return Write(reinterpret_cast<const uint8_t*>(&value), sizeof(value));
  }

  HdfsTableSink* parent_;
  RuntimeState* state_;
  OutputPartition* output_;
  const HdfsTableDescriptor* table_desc_;
  std::vector<Expr*> output_exprs_;
  TInsertStats stats_;
};

}  // namespace orvex

#endif
