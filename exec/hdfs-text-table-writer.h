// Copyright (c) the Orvex developers.
//
// Writes a partition's rows as delimited text: the non-partition columns in
// column order, the field delimiter between them, the line delimiter after
// every row, the table's NULL text for NULL. Rows are formatted into a
// buffer and go to HDFS once it holds 50 KiB after a batch (and at
// Finalize), so every write of a file but the last moves at least that
// much; a batch that formats more than a few MiB is written as it goes, so
// the buffer stays bounded whatever the batch holds.
//
// Escaping, with an escape character: STRING and CHAR values get it before
// every byte that the reader would otherwise take as structure (the field
// delimiter, the escape character, the line delimiter, a carriage return
// when lines end at "\n", and the collection delimiter when the partition
// has one). Without an escape character (byte 0) values are written as they
// are, and a value holding a delimiter cannot be read back as it was.
// Every text file is written whole: the writer never asks for a new file.

#ifndef ORVEX_EXEC_HDFS_TEXT_TABLE_WRITER_H
#define ORVEX_EXEC_HDFS_TEXT_TABLE_WRITER_H

#include <cstdint>
#include <string>
#include <vector>

#include "exec/hdfs-table-writer.h"

namespace orvex {

class MemTracker;

class HdfsTextTableWriter : public HdfsTableWriter {
 public:
  // A batch's rows are written once the buffer holds this much.
  static constexpr int64_t FLUSH_BYTES = 51200;
  // Within a batch, the buffer is written once it holds this much.
  static constexpr int64_t MAX_BUFFER_BYTES = 4 << 20;

  HdfsTextTableWriter(HdfsTableSink* parent, RuntimeState* state, OutputPartition* output,
                      const HdfsPartitionDescriptor* partition_desc,
                      const HdfsTableDescriptor* table_desc,
                      const std::vector<Expr*>& output_exprs);
  ~HdfsTextTableWriter() override;

  Status Init() override { return Status::OK; }
  Status InitNewFile() override { return Status::OK; }
  Status AppendRowBatch(RowBatch* batch, const std::vector<int32_t>& row_group_indices,
                        bool* new_file) override;
  Status Finalize() override;
  // Gives the buffer back.
  void Close() override;
  int64_t default_block_size() const override { return 0; }

 private:
  // A growable byte buffer charged to the sink's memory tracker.
  class Buffer {
   public:
    explicit Buffer(MemTracker* tracker) : tracker_(tracker) {}
    ~Buffer() { Free(); }
    // Room for 'n' more bytes; write them at the pointer, then Commit.
    char* Reserve(int64_t n) {
      if (size_ + n > capacity_) Grow(size_ + n);
      return data_ + size_;
    }
    void Commit(int64_t n) { size_ += n; }
    void Append(const char* p, int64_t n) {
      char* dst = Reserve(n);
      if (n > 0) memcpy(dst, p, n);
      size_ += n;
    }
    void Append(char c) {
      *Reserve(1) = c;
      ++size_;
    }
    const char* data() const { return data_; }
    int64_t size() const { return size_; }
    void Clear() { size_ = 0; }
    void Free();

   private:
    void Grow(int64_t min_capacity);
    MemTracker* tracker_;
    char* data_ = nullptr;
    int64_t size_ = 0;
    int64_t capacity_ = 0;
  };

  // Writes one STRING or CHAR value, escaped; writes the buffer out once it
  // passes MAX_BUFFER_BYTES.
  Status PrintEscaped(const char* data, int64_t len);
  // Writes the whole buffer and empties it; on error it stays as it was.
  Status WriteBuffer();

  char line_delim_;
  char field_delim_;
  char escape_char_;
  // The bytes that get the escape character before them.
  bool needs_escape_[256];
  bool any_escapes_;
  Buffer row_buffer_;
  // Scratch for the rare values without a direct text form.
  std::string text_;
};

}  // namespace orvex

#endif
