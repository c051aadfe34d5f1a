// Copyright (c) the Orvex developers.
//
// The scanner of LZO text ranges inside the plug-in: a text scanner whose
// bytes are the uncompressed blocks of an lzop file, decoded by LzopReader
// from the range's stream. A range always covers a whole file (the files
// cannot be split yet: see IssueLzoTextRanges). Each block is decoded into
// memory that goes with the row batches whose rows may point into it.
//
// A damaged block ends the range: the error, naming the file and the
// offset, goes to the error log; the rows before the bad block are kept
// (the row it cuts is dropped), and with abort_on_error the scan fails.
// A header that cannot be read fails the scan.

#ifndef ORVEX_PLATFORM_LZO_LZO_TEXT_SCANNER_H
#define ORVEX_PLATFORM_LZO_LZO_TEXT_SCANNER_H

#include <memory>
#include <vector>

#include "exec/hdfs-text-scanner.h"
#include "platform/lzo/lzop-reader.h"

namespace orvex {

class LzoTextScanner : public HdfsTextScanner {
 public:
  LzoTextScanner(HdfsScanNode* scan_node, RuntimeState* state);
  ~LzoTextScanner() override;

  Status Prepare(ScannerContext* context) override;
  Status ProcessSplit() override;
  void Close() override;

 protected:
  Status FillByteBuffer(bool* eosr, int num_bytes = 0) override;

 private:
  class StreamSource;
  class BlockAllocator;

  // Logs a damaged file; the error to return (abort_on_error), else OK.
  Status ReportDamage(const Status& status);

  // Memory of the decoded blocks.
  std::unique_ptr<MemPool> block_pool_;
  std::unique_ptr<StreamSource> source_;
  std::unique_ptr<BlockAllocator> allocator_;
  std::unique_ptr<LzopReader> reader_;
  // The current block and how much of it was handed out.
  uint8_t* block_ = nullptr;
  int64_t block_len_ = 0;
  int64_t block_pos_ = 0;
  // No more bytes: the end marker was read, or the file is damaged.
  bool eof_ = false;
};

// The plug-in's range policy: the split at offset 0 of each file becomes one
// range over the whole file; every other split is complete at once.
Status IssueLzoTextRanges(HdfsScanNode* scan_node, const std::vector<HdfsFileDesc*>& files);

}  // namespace orvex

#endif
