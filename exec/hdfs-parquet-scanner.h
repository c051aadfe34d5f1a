// Copyright (c) the Orvex developers.
//
// The scanner of Parquet files with a flat schema. A file is never divided
// among scanners: the scan node issues one footer range per file (its
// tail), and the scanner that gets it reads and checks the footer, creates
// one column reader per materialised column the file has, and then, row
// group by row group, issues the chunks of those columns as ranges of
// their own and builds the rows from one value per reader.
//
// Everything in a file is outside input. Counts, offsets, lengths and
// sizes from the footer and the page headers are checked before anything
// is indexed, allocated or read by them; a damaged file ends its scan with
// an error naming the file, never with a crash or wrong rows. Problems that
// lose no data (a precision the table does not state, a row count that
// disagrees) go to the error log unless abort_on_error is set.
//
// Values are not copied out of their pages: plain strings of uncompressed
// chunks point into the streams' I/O buffers (which then travel with the
// batches), decompressed pages live in each reader's pool, handed to the
// batch being filled whenever the reader moves to its next page, and
// dictionary pages live in the scanner's pool until it closes.

#ifndef ORVEX_EXEC_HDFS_PARQUET_SCANNER_H
#define ORVEX_EXEC_HDFS_PARQUET_SCANNER_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "exec/hdfs-scanner.h"
#include "generated/parquet_types.h"
#include "util/runtime-profile.h"
#include "util/stopwatch.h"

namespace orvex {

// The physical type values of a slot type are stored as: what the scanner
// expects of a file's column and what the writer writes.
parquet::Type::type ParquetPhysicalType(PrimitiveType type);

class HdfsScanNode;
class MemPool;
class SlotDescriptor;
struct HdfsFileDesc;

class HdfsParquetScanner : public HdfsScanner {
 public:
  // The most bytes of a file's tail read as its footer range.
  static const int64_t FOOTER_SIZE = 100 * 1024;
  // The bytes a page header may take at most (headers carry statistics,
  // whose strings can be long).
  static const int MAX_PAGE_HEADER_SIZE = 16 * 1024 * 1024;
  // What older parquet-mr versions under-report every chunk's length by.
  static const int PARQUET_MR_CHUNK_PADDING = 100;

  // The writer of a file, from its created_by text.
  struct FileVersion {
    // The lower-cased first word; empty without created_by.
    std::string application;
    struct {
      int major = 0;
      int minor = 0;
      int patch = 0;
    } version;
    bool is_internal_build = false;

    FileVersion() {}
    explicit FileVersion(const std::string& created_by);

    bool VersionLt(int major, int minor, int patch) const;
    bool VersionEq(int major, int minor, int patch) const;
  };

  HdfsParquetScanner(HdfsScanNode* scan_node, RuntimeState* state);
  ~HdfsParquetScanner() override;

  // One footer range per file, from its split at offset 0; every other
  // split is only logged and completed.
  static Status IssueInitialRanges(HdfsScanNode* scan_node,
                                   const std::vector<HdfsFileDesc*>& files);

  Status Prepare(ScannerContext* context) override;
  Status ProcessSplit() override;
  void Close() override;

  const parquet::FileMetaData& file_metadata() const { return file_metadata_; }
  const FileVersion& file_version() const { return file_version_; }

  class BaseColumnReader;

 private:
  template <typename T>
  class ColumnReader;
  class BoolColumnReader;

  // Reads and checks the footer; *eosr when no column needs reading.
  Status ProcessFooter(bool* eosr);
  Status ValidateFileMetadata();
  // For a scan with a count star slot: one row per row group of rows,
  // holding the group's row count.
  Status WriteRowGroupCounts();
  Status CreateColumnReaders();
  BaseColumnReader* CreateReader(SlotDescriptor* desc, int file_idx);
  // Checks column chunk 'col_idx' of row group 'row_group_idx' against the
  // slot's type.
  Status ValidateColumn(const SlotDescriptor* desc, int col_idx, int row_group_idx);
  // Checks the chunks of the row group against the footer and the table and
  // makes a range for each reader's chunk, in reader order; issues nothing.
  Status CreateColumnRanges(int row_group_idx, std::vector<DiskIoMgr::ScanRange*>* ranges);
  // Issues the chunks of the row group (unless IssueNextRowGroup already
  // did) and aims the readers at them.
  Status InitColumns(int row_group_idx);
  // Issues the chunks of row group 'row_group_idx' ahead, while the one
  // before it is assembled, so that the disk reads them meanwhile. Does
  // nothing when they fail their checks (InitColumns reports that in
  // turn), when the scan is done or when the node's memory has no room for
  // them beside the chunks being read.
  void IssueNextRowGroup(int row_group_idx);
  Status AssembleRows(int row_group_idx);

  // An error that ends the scan of the file, naming it.
  Status FileError(const std::string& detail) const;
  // A problem that loses nothing: an error with abort_on_error, else logged
  // (OK).
  Status LogOrFail(const std::string& message);

  const std::string& filename() const { return filename_; }

  std::vector<BaseColumnReader*> column_readers_;
  parquet::FileMetaData file_metadata_;
  FileVersion file_version_;
  DiskIoMgr::ScanRange* metadata_range_;
  // The file's name and length, from its descriptor.
  std::string filename_;
  int64_t file_length_;
  std::unique_ptr<MemPool> dictionary_pool_;
  // Holds the metadata when it is larger than the footer range.
  std::unique_ptr<MemPool> metadata_pool_;
  std::unique_ptr<ScopedTimer<MonotonicStopWatch>> assemble_rows_timer_;
  RuntimeProfile::Counter* decompress_timer_;
  RuntimeProfile::Counter* num_cols_counter_;
  // Per row of the batch being assembled: a bitmap filter rejected it.
  std::vector<uint8_t> row_filtered_;
  // The ranges IssueNextRowGroup issued for row group 'next_ranges_group_'
  // (-1: none), which no stream owns yet.
  std::vector<DiskIoMgr::ScanRange*> next_ranges_;
  int next_ranges_group_ = -1;
  // While IssueNextRowGroup checks a row group: LogOrFail fails instead of
  // logging, so that nothing is issued ahead for a group that logs.
  bool checking_ahead_ = false;
};

}  // namespace orvex

#endif
