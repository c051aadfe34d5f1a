// Copyright (c) the Orvex developers.
//
// Writes a partition's rows as Parquet files of one row group each. Every
// non-partition column gets a column writer that encodes its values as
// they arrive: with a dictionary until it holds 65,535 entries (then PLAIN
// for the rest of the row group), booleans bit-packed, NULLs as definition
// levels. Pages are finalized (and compressed) in memory; the whole row
// group is written when the file is finalized, so the file-size target
// bounds both the file and the memory the writer holds.
//
// A file is "PAR1", per column its pages followed by its serialized
// ColumnChunk, the footer, the footer's length (4 bytes, little-endian) and
// "PAR1" again.
//
// Where the plain layout would fail:
// - a value whose PLAIN form alone is larger than a page gets a page of
//   its own (readers accept large pages);
// - a compressor failure, a header that cannot be serialized or a size that
//   does not fit 32 bits fails the insert instead of writing a bad page;
// - a DECIMAL value outside its precision fails the insert (its fixed
//   length could not hold it);
// - a page never holds more than MAX_PAGE_VALUES rows, so that its value
//   count stays in range even when its rows add nothing to the file size.

#ifndef ORVEX_EXEC_HDFS_PARQUET_TABLE_WRITER_H
#define ORVEX_EXEC_HDFS_PARQUET_TABLE_WRITER_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "exec/hdfs-table-writer.h"
#include "generated/CatalogObjects_types.h"
#include "generated/parquet_types.h"

namespace orvex {

class Codec;
class MemPool;
class ThriftSerializer;
class TupleRow;

class HdfsParquetTableWriter : public HdfsTableWriter {
 public:
  // The largest value section of a PLAIN page (but see the large values
  // above), and the size of every definition-level buffer.
  static const int DATA_PAGE_SIZE = 64 * 1024;
  // The target when the query option gives none.
  static const int64_t HDFS_BLOCK_SIZE = 1024LL * 1024 * 1024;
  // parquet_file_size is rounded up to a multiple of this.
  static const int64_t HDFS_BLOCK_ALIGNMENT = 1024 * 1024;
  static const int64_t HDFS_MIN_FILE_SIZE = 8 * 1024 * 1024;
  // The largest parquet_file_size: rounded up, it still fits the 32-bit
  // block size the file is opened with.
  static const int64_t MAX_FILE_SIZE = 2047 * HDFS_BLOCK_ALIGNMENT;
  // Taken off the target per column: room for its last pages.
  static const int64_t PER_COLUMN_RESERVE = 2 * DATA_PAGE_SIZE;
  static const int MAX_DICTIONARY_ENTRIES = 65535;
  static const int32_t MAX_PAGE_VALUES = 1 << 30;

  HdfsParquetTableWriter(HdfsTableSink* parent, RuntimeState* state, OutputPartition* output,
                         const HdfsPartitionDescriptor* partition_desc,
                         const HdfsTableDescriptor* table_desc,
                         const std::vector<Expr*>& output_exprs);
  ~HdfsParquetTableWriter() override;

  Status Init() override;
  Status InitNewFile() override;
  Status AppendRowBatch(RowBatch* batch, const std::vector<int32_t>& row_group_indices,
                        bool* new_file) override;
  Status Finalize() override;
  void Close() override;
  int64_t default_block_size() const override;

  // "orvex version <version> (build <source revision>)".
  static std::string CreatedBy();

  // The size estimate at which the current file counts as full.
  int64_t file_size_limit() const { return file_size_limit_; }

  // Lowers MAX_PAGE_VALUES for tests (0: back to it), so that a page can end
  // with NULLs only.
  static void SetMaxPageValuesForTesting(int32_t n);

 protected:
  // Makes the compressor of a column; tests give one that fails.
  virtual Status CreateCompressor(THdfsCompression::type codec, std::unique_ptr<Codec>* out);

 private:
  class BaseColumnWriter;
  class BoolColumnWriter;
  template <typename T>
  class ColumnWriter;

  Status CreateSchema();
  Status AddRowGroup();
  Status FlushCurrentRowGroup();
  Status WriteFileHeader();
  Status WriteFileFooter();
  // Serializes 'msg' and writes it; its length through 'len'.
  template <typename T>
  Status WriteThrift(const T& msg, uint32_t* len);

  std::unique_ptr<ThriftSerializer> serializer_;
  parquet::FileMetaData file_meta_;
  parquet::RowGroup* current_row_group_ = nullptr;
  // Owned by the fragment's object pool.
  std::vector<BaseColumnWriter*> columns_;
  int64_t file_row_count_ = 0;
  int64_t file_size_estimate_ = 0;
  int64_t file_size_limit_ = 0;
  int64_t file_pos_ = 0;
  // Value and definition-level buffers, for the writer's life.
  std::unique_ptr<MemPool> column_pool_;
  // What must live until the file is written: dictionary strings, page
  // bodies. Cleared for every file.
  std::unique_ptr<MemPool> file_pool_;
  int32_t next_row_ = 0;
  // Where a page is assembled before it is compressed.
  std::vector<uint8_t> compress_buffer_;
  // Cumulative over the writer's files: the sink merges only what changed
  // since the last file.
  TParquetInsertStats parquet_insert_stats_;
  THdfsCompression::type codec_ = THdfsCompression::SNAPPY;
};

}  // namespace orvex

#endif
