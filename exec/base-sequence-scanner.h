// Copyright (c) the Orvex developers.
//
// The base of the scanners of container files whose data is cut into
// blocks (or records) separated by a 16-byte sync marker that the header
// announces (SequenceFile, RCFile, Avro). Each file is first read through
// one small header range; its header is parsed once, stored as the file's
// metadata in the scan node and shared read-only by the scanners of all its
// splits, which are issued only then. A split owns exactly the blocks whose
// sync marker begins inside it: it starts after the first marker at or
// after its start and reads past its end up to the first marker that begins
// at or after its end. A corrupt block is logged and skipped up to the next
// marker.
//
// A subclass gives the header parser, the per-range set-up and the block
// loop.

#ifndef ORVEX_EXEC_BASE_SEQUENCE_SCANNER_H
#define ORVEX_EXEC_BASE_SEQUENCE_SCANNER_H

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "exec/hdfs-scanner.h"
#include "generated/CatalogObjects_types.h"
#include "util/codec.h"
#include "util/runtime-profile.h"

namespace orvex {

struct HdfsFileDesc;
class MemPool;

class BaseSequenceScanner : public HdfsScanner {
 public:
  // A record-length field of -1 announces a sync marker.
  static const int SYNC_MARKER = -1;
  // The length of the header range of each file.
  static const int HEADER_SIZE = 1024;
  static const int SYNC_HASH_SIZE = 16;

  struct FileHeader {
    virtual ~FileHeader() {}
    uint8_t sync[SYNC_HASH_SIZE];
    bool is_compressed = false;
    std::string codec;
    THdfsCompression::type compression_type = THdfsCompression::NONE;
    // Where the search for the first marker starts.
    int64_t header_size = 0;
  };

  // Issues one header range per file.
  static Status IssueInitialRanges(HdfsScanNode* scan_node,
                                   const std::vector<HdfsFileDesc*>& files);

  BaseSequenceScanner(HdfsScanNode* scan_node, RuntimeState* state);
  ~BaseSequenceScanner() override;

  Status Prepare(ScannerContext* context) override;
  Status ProcessSplit() override;
  void Close() override;

  bool finished() const { return finished_; }

  // The position just past the first occurrence of 'sync' in the buffer,
  // or -1.
  static int FindSyncBlock(const uint8_t* buffer, int buffer_len, const uint8_t* sync,
                           int sync_len);

 protected:
  virtual FileHeader* AllocateFileHeader() = 0;
  // The stream stands at file offset 0.
  virtual Status ReadFileHeader() = 0;
  virtual Status InitNewRange() = 0;
  // The stream stands just past a marker.
  virtual Status ProcessRange() = 0;
  virtual THdfsFileFormat::type file_format() const = 0;

  // Reads the 16 bytes of a marker the stream stands at and checks them.
  Status ReadSync();
  // Moves just past the first marker that begins at or after the current
  // position inside the range, or finishes the range.
  Status SkipToSync(const uint8_t* sync, int sync_size);
  // How many bytes to read at once past the range's end from 'file_offset'.
  int ReadPastSize(int64_t file_offset);
  // The header failed: the file's splits complete as skipped.
  void CloseFileRanges(const std::string& filename);

  // Sets the header's compression kind from its codec name; a compressed
  // header whose name maps to no decompressor is rejected.
  static Status ResolveCodec(FileHeader* header);
  // The decompressor of the header's kind.
  Status CreateDecompressor(MemPool* pool, bool reuse);

  // The node's row limit is reached, counting this scanner's own rows too
  // (the node's count lags behind the rows still queued).
  bool ReachedLimit() const;
  // CommitRows, counting the rows for ReachedLimit.
  Status CommitScannerRows(int num_rows) {
    rows_added_ += num_rows;
    return CommitRows(num_rows);
  }
  // How many of 'n' more rows the limit still allows.
  int64_t RowAllowance(int64_t n) const;

  FileHeader* header_;
  bool only_parsing_header_;
  std::unique_ptr<Codec> decompressor_;
  std::unique_ptr<MemPool> block_data_pool_;
  RuntimeProfile::Counter* decompression_timer_;
  bool finished_;
  int64_t last_sync_end_;
  // 64 bits: a long range passes more than 2 GiB of blocks.
  int64_t total_block_size_;
  int32_t num_syncs_;
  RuntimeProfile::Counter* skipped_bytes_counter_;
  // Rows this scanner committed.
  int64_t rows_added_ = 0;
};

}  // namespace orvex

#endif
