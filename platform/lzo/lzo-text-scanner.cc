// Copyright (c) the Orvex developers.

#include "platform/lzo/lzo-text-scanner.h"

#include <algorithm>
#include <limits>

#include <glog/logging.h>

#include "exec/hdfs-scan-node.h"
#include "exec/scanner-context.inline.h"
#include "runtime/descriptors.h"
#include "runtime/mem-pool.h"
#include "runtime/runtime-state.h"

namespace orvex {

// The range's stream as the reader's source.
class LzoTextScanner::StreamSource : public LzopReader::Source {
 public:
  explicit StreamSource(ScannerContext::Stream* stream) : stream_(stream) {}
  Status Read(int len, const uint8_t** data, int* out_len) override {
    uint8_t* buffer = nullptr;
    Status status;
    *out_len = 0;
    if (len == 0) return Status::OK;
    if (!stream_->GetBytes(len, &buffer, out_len, &status)) return status;
    *data = buffer;
    return Status::OK;
  }

 private:
  ScannerContext::Stream* stream_;
};

// Blocks come from a pool of the scanner. Where rows may point into a block
// (string slots), the pool's memory goes to the current batch before the
// next block is decoded; otherwise one buffer is reused.
class LzoTextScanner::BlockAllocator : public LzopReader::Allocator {
 public:
  BlockAllocator(MemPool* pool, bool rows_point_into_blocks)
    : pool_(pool), rows_point_into_blocks_(rows_point_into_blocks) {}
  uint8_t* Allocate(int64_t len) override {
    if (len > std::numeric_limits<int>::max()) return nullptr;
    if (!rows_point_into_blocks_ && reused_ != nullptr && reused_len_ >= len) return reused_;
    uint8_t* mem = pool_->TryAllocate(static_cast<int>(len));
    if (!rows_point_into_blocks_) {
      reused_ = mem;
      reused_len_ = mem == nullptr ? 0 : len;
    }
    return mem;
  }

 private:
  MemPool* pool_;
  const bool rows_point_into_blocks_;
  uint8_t* reused_ = nullptr;
  int64_t reused_len_ = 0;
};

LzoTextScanner::LzoTextScanner(HdfsScanNode* scan_node, RuntimeState* state)
  : HdfsTextScanner(scan_node, state, THdfsFileFormat::LZO_TEXT, THdfsCompression::LZO) {}

LzoTextScanner::~LzoTextScanner() {}

Status LzoTextScanner::Prepare(ScannerContext* context) {
  RETURN_IF_ERROR(HdfsTextScanner::Prepare(context));
  // The compressed bytes never back a row.
  stream_->set_contains_tuple_data(false);
  block_pool_.reset(new MemPool(scan_node_->mem_tracker()));
  source_.reset(new StreamSource(stream_));
  allocator_.reset(
      new BlockAllocator(block_pool_.get(), !scan_node_->tuple_desc()->string_slots().empty()));
  reader_.reset(new LzopReader(source_.get()));
  return Status::OK;
}

Status LzoTextScanner::ProcessSplit() {
  // Ranges of LZO text always start at the file's start.
  CHECK_EQ(stream_->scan_range()->offset(), 0);
  Status status = reader_->ReadHeader();
  if (!status.ok()) {
    if (status.IsCancelled() || status.IsMemLimitExceeded()) return status;
    // No row of the file can be read.
    const std::string msg = std::string("Bad LZO file ") + stream_->filename() + ": " +
                            status.GetErrorMsg();
    if (state_->LogHasSpace()) state_->LogError(msg);
    return Status(msg);
  }
  return HdfsTextScanner::ProcessSplit();
}

Status LzoTextScanner::ReportDamage(const Status& status) {
  const std::string msg = std::string("Damaged LZO file ") + stream_->filename() + ": " +
                          status.GetErrorMsg() + "; the rows after it are not read";
  LOG(WARNING) << msg;
  if (state_->LogHasSpace()) state_->LogError(msg);
  eof_ = true;
  DiscardUnfinishedRow();
  if (state_->abort_on_error()) return Status(msg);
  return Status::OK;
}

Status LzoTextScanner::FillByteBuffer(bool* eosr, int num_bytes) {
  *eosr = false;
  byte_buffer_ptr_ = nullptr;
  byte_buffer_end_ = nullptr;
  byte_buffer_len_ = 0;
  if (!eof_ && block_pos_ == block_len_) {
    // Rows of the current batch may point into the blocks decoded so far.
    if (!scan_node_->tuple_desc()->string_slots().empty()) AttachPool(block_pool_.get(), false);
    bool eof = false;
    Status status = reader_->NextBlock(allocator_.get(), &block_, &block_len_, &eof);
    block_pos_ = 0;
    if (!status.ok()) {
      block_ = nullptr;
      block_len_ = 0;
      if (status.IsCancelled() || status.IsMemLimitExceeded()) return status;
      RETURN_IF_ERROR(ReportDamage(status));
    } else if (eof) {
      eof_ = true;
      VLOG(2) << "Decompressed " << stream_->filename() << " (" << reader_->offset() << " bytes)";
    }
  }
  if (!eof_ || block_pos_ < block_len_) {
    int64_t n = block_len_ - block_pos_;
    if (num_bytes > 0) n = std::min<int64_t>(n, num_bytes);
    byte_buffer_ptr_ = reinterpret_cast<char*>(block_ + block_pos_);
    byte_buffer_len_ = static_cast<int32_t>(n);
    byte_buffer_end_ = byte_buffer_ptr_ + n;
    block_pos_ += n;
  }
  *eosr = eof_ && block_pos_ == block_len_;
  return Status::OK;
}

void LzoTextScanner::Close() {
  // The last blocks go with the final batch (the text scanner hands it on).
  if (batch_ != nullptr && block_pool_ != nullptr) AttachPool(block_pool_.get(), false);
  HdfsTextScanner::Close();
  if (block_pool_ != nullptr) {
    block_pool_->FreeAll();
    block_pool_.reset();
  }
}

Status IssueLzoTextRanges(HdfsScanNode* scan_node, const std::vector<HdfsFileDesc*>& files) {
  std::vector<DiskIoMgr::ScanRange*> ranges;
  for (HdfsFileDesc* file : files) {
    bool issued = false;
    for (DiskIoMgr::ScanRange* split : file->splits) {
      if (split->offset() == 0 && !issued) {
        const ScanRangeMetadata* metadata =
            static_cast<const ScanRangeMetadata*>(split->meta_data());
        ranges.push_back(scan_node->AllocateScanRange(file->filename.c_str(), file->file_length, 0,
                                                      metadata->partition_id, split->disk_id(),
                                                      split->try_cache()));
        issued = true;
      } else {
        // Read by the range at offset 0 (here or on another backend).
        scan_node->RangeComplete(THdfsFileFormat::LZO_TEXT, THdfsCompression::LZO);
      }
    }
  }
  // Ranges first: a scanner thread that finds no file left to issue and no
  // range stops for good.
  if (!ranges.empty()) RETURN_IF_ERROR(scan_node->AddDiskIoRanges(ranges));
  for (HdfsFileDesc* file : files) scan_node->MarkFileDescIssued(file);
  return Status::OK;
}

}  // namespace orvex
