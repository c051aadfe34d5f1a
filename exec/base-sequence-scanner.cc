// Copyright (c) the Orvex developers.

#include "exec/base-sequence-scanner.h"

#include <algorithm>
#include <cstring>
#include <sstream>

#include <glog/logging.h>

#include "exec/hdfs-scan-node.h"
#include "exec/read-write-util.h"
#include "exec/scanner-context.inline.h"
#include "runtime/mem-pool.h"
#include "runtime/runtime-state.h"
#include "runtime/string-search.h"
#include "runtime/string-value.h"

namespace orvex {

// Scans files made of blocks separated by a sync marker, in two passes over the same ProcessSplit.
// The first pass reads only each file's header range, stores the parsed header as the file's
// metadata and queues its splits. When a split is scanned, the stored header is found, the stream
// is moved to the first marker and ProcessRange reads blocks from there. ReadSync and SkipToSync
// share finished_, last_sync_end_ and num_syncs_: they decide where a range ends and supply the
// block sizes from which ReadPastSize estimates reads beyond it. A parse error costs only the
// bytes up to the next marker unless the query aborts on errors.
const int BaseSequenceScanner::SYNC_MARKER;
const int BaseSequenceScanner::HEADER_SIZE;
// ReadSync passes this constant to std::min, which binds a reference to it, so it needs a
// definition besides its in-class value.
const int BaseSequenceScanner::SYNC_HASH_SIZE;

namespace {
// Reads past the range before any block was measured.
const int kFirstReadPastSize = 100 * 1024;
const int kMinReadPastSize = 10 * 1024;
}  // namespace

// Queues one range per file, starting at offset 0; the splits themselves wait until ProcessSplit
// has stored the header. The partition id comes from the first split, hence the check that there
// is one.
Status BaseSequenceScanner::IssueInitialRanges(HdfsScanNode* scan_node,
                                               const std::vector<HdfsFileDesc*>& files) {
  std::vector<DiskIoMgr::ScanRange*> header_ranges;
  for (HdfsFileDesc* file : files) {
    CHECK(!file->splits.empty());
    const ScanRangeMetadata* metadata =
        static_cast<const ScanRangeMetadata*>(file->splits[0]->meta_data());
    // A file shorter than a header range is read whole: the header scanner
    // reads past it only as far as the header goes.
    const int64_t len = std::min<int64_t>(HEADER_SIZE, file->file_length);
    header_ranges.push_back(scan_node->AllocateScanRange(file->filename.c_str(), len, 0,
                                                         metadata->partition_id, -1, false));
  }
  return scan_node->AddDiskIoRanges(header_ranges);
}

BaseSequenceScanner::BaseSequenceScanner(HdfsScanNode* scan_node, RuntimeState* state)
  : HdfsScanner(scan_node, state),
    header_(nullptr),
    only_parsing_header_(false),
    block_data_pool_(new MemPool(scan_node->mem_tracker())),
    decompression_timer_(nullptr),
    finished_(false),
    last_sync_end_(0),
    total_block_size_(0),
    num_syncs_(0),
    skipped_bytes_counter_(nullptr) {}

BaseSequenceScanner::~BaseSequenceScanner() {}

Status BaseSequenceScanner::Prepare(ScannerContext* context) {
  RETURN_IF_ERROR(HdfsScanner::Prepare(context));
  // The callback captures this and reads the block statistics at the time of the call, so its
  // estimates follow the blocks seen so far.
  stream_->set_read_past_size_cb([this](int64_t offset) { return ReadPastSize(offset); });
  decompression_timer_ =
      scan_node_->runtime_profile()->AddCounter("DecompressionTime", TCounterType::TIME_NS);
  skipped_bytes_counter_ =
      scan_node_->runtime_profile()->AddCounter("BytesSkipped", TCounterType::BYTES);
  return Status::OK;
}

void BaseSequenceScanner::Close() {
  // bytes_left() goes negative once the stream has read beyond its range, hence the sign change.
  VLOG(2) << "Bytes read past scan range: " << -stream_->bytes_left();
  VLOG(2) << "Average block size: "
          << (num_syncs_ > 1 ? total_block_size_ / (num_syncs_ - 1) : 0);
  if (decompressor_ != nullptr) decompressor_->Close();
  if (batch_ != nullptr) {
    // The pool's memory goes to the last batch before that batch is handed over, because its rows
    // may still point into the pool.
    AttachPool(block_data_pool_.get(), false);
    AddFinalRowBatch();
  }
  // The scanner outlives the node's memory tracker in the fragment's pool:
  // nothing may stay charged to it.
  decompressor_.reset();
  block_data_pool_->FreeAll();
  // A header range is not counted here: its file's splits are counted when they are scanned, or by
  // CloseFileRanges if the header is bad.
  if (!only_parsing_header_ && header_ != nullptr) {
    scan_node_->RangeComplete(file_format(), header_->compression_type);
  }
  if (write_tuples_fn_ != nullptr) {
    scan_node_->ReleaseCodegenFn(file_format(), reinterpret_cast<void*>(write_tuples_fn_));
    write_tuples_fn_ = nullptr;
  }
  HdfsScanner::Close();
}

// Runs once for the header range and once for each split; whether the node already holds metadata
// for the file tells the two apart.
Status BaseSequenceScanner::ProcessSplit() {
  const std::string filename = stream_->filename();
  header_ = static_cast<FileHeader*>(scan_node_->GetFileMetadata(filename));
  if (header_ == nullptr) {
    only_parsing_header_ = true;
    scan_node_->ReleaseConjuncts(conjuncts_);
    conjuncts_ = nullptr;
    header_ = state_->obj_pool()->Add(AllocateFileHeader());
    Status status = ReadFileHeader();
    if (!status.ok()) {
      // Cancellation and an exceeded memory limit concern the whole query, so they are returned
      // even when errors are tolerated. Any other header error then drops just this file and
      // reports OK.
      if (status.IsCancelled() || status.IsMemLimitExceeded()) return status;
      if (state_->abort_on_error()) return status;
      state_->LogError(status);
      CloseFileRanges(filename);
      return Status::OK;
    }
    scan_node_->SetFileMetadata(filename, header_);
    Status ignored = scan_node_->AddDiskIoRanges(scan_node_->GetFileDesc(filename));
    (void)ignored;
    return Status::OK;
  }

  finished_ = false;
  // Rows of a compressed file are built from decompressed bytes, so the stream's own buffers need
  // not outlive them.
  if (header_->is_compressed) stream_->set_contains_tuple_data(false);
  RETURN_IF_ERROR(InitNewRange());
  // A split that starts inside the header must not search it for markers. The search begins at
  // header_size, and the first block read is the one after the first marker found from there.
  if (stream_->file_offset() < header_->header_size) {
    const int64_t skip = header_->header_size - stream_->file_offset();
    if (skip > std::numeric_limits<int>::max()) {
      return Status("The header of " + filename + " is longer than 2 GiB.");
    }
    if (!stream_->SkipBytes(static_cast<int>(skip), &parse_status_)) return parse_status_;
  }
  RETURN_IF_ERROR(SkipToSync(header_->sync, SYNC_HASH_SIZE));
  while (!finished_) {
    Status status = ProcessRange();
    if (status.ok()) break;
    if (status.IsCancelled() || status.IsMemLimitExceeded()) return status;
    std::stringstream ss;
    ss << "Problem parsing file " << filename << " at ";
    if (stream_->eof()) {
      ss << "end of file";
    } else {
      ss << "offset " << stream_->file_offset();
    }
    ss << ": " << status.GetErrorMsg();
    state_->LogError(ss.str());
    if (state_->abort_on_error()) return status;
    // The old error must be cleared before the stream is used again. SkipToSync also sets
    // finished_ anew, which decides whether the loop goes round again.
    parse_status_ = Status::OK;
    const int64_t before = stream_->file_offset();
    status = SkipToSync(header_->sync, SYNC_HASH_SIZE);
    skipped_bytes_counter_->Update(stream_->file_offset() - before);
    RETURN_IF_ERROR(status);
  }
  return Status::OK;
}

// Consumes the marker expected after a block and adds the distance from the previous marker's end,
// this marker included, to the block statistics. On a mismatch the bytes stay consumed and the
// statistics unchanged.
Status BaseSequenceScanner::ReadSync() {
  // A marker that begins at or after the range's end is the last thing the
  // range reads.
  finished_ = stream_->eosr();
  uint8_t* hash;
  int len;
  if (!stream_->GetBytes(SYNC_HASH_SIZE, &hash, &len, &parse_status_)) return parse_status_;
  if (len == SYNC_HASH_SIZE && memcmp(hash, header_->sync, SYNC_HASH_SIZE) == 0) {
    finished_ = finished_ || stream_->eof();
    total_block_size_ += stream_->file_offset() - last_sync_end_;
    last_sync_end_ = stream_->file_offset();
    ++num_syncs_;
    return Status::OK;
  }
  std::stringstream ss;
  ss << "Bad synchronization marker" << std::endl
     << "  Expected: '" << ReadWriteUtil::HexDump(header_->sync, SYNC_HASH_SIZE) << "'"
     << std::endl
     << "  Actual:   '" << ReadWriteUtil::HexDump(hash, std::min(len, SYNC_HASH_SIZE)) << "'";
  return Status(ss.str());
}

// Returns the position just past the first marker, or -1: a 16-byte marker found at position 4
// gives 20.
int BaseSequenceScanner::FindSyncBlock(const uint8_t* buffer, int buffer_len,
                                       const uint8_t* sync, int sync_len) {
  StringValue needle(const_cast<char*>(reinterpret_cast<const char*>(sync)), sync_len);
  StringValue haystack(const_cast<char*>(reinterpret_cast<const char*>(buffer)), buffer_len);
  StringSearch search(&needle);
  const int pos = search.Search(&haystack);
  return pos == -1 ? -1 : pos + sync_len;
}

// Moves the stream just past the next marker that begins inside the range, or sets finished_ if
// there is none. Finding none is not an error.
Status BaseSequenceScanner::SkipToSync(const uint8_t* sync, int sync_size) {
  // The position just past the marker, relative to the stream's position.
  int offset = -1;
  while (!stream_->eosr()) {
    uint8_t* buffer;
    int len;
    RETURN_IF_ERROR(stream_->GetBuffer(true, &buffer, &len));
    if (len == 0) break;
    offset = FindSyncBlock(buffer, len, sync, sync_size);
    if (offset != -1) break;
    // Keep the buffer's last sync_size - 1 bytes: a marker may begin there.
    const int skip = std::max(0, len - sync_size + 1);
    if (!stream_->SkipBytes(skip, &parse_status_)) return parse_status_;
    const int kept = len - skip;
    // The window that joins this buffer to the next.
    uint8_t* window;
    int window_len;
    if (!stream_->GetBytes(2 * sync_size - 2, &window, &window_len, &parse_status_, true)) {
      return parse_status_;
    }
    offset = FindSyncBlock(window, window_len, sync, sync_size);
    if (offset != -1) break;
    if (window_len <= kept) break;  // the end of the file
    // Only the old buffer's part of the window is consumed: every start
    // position in the next buffer's first sync_size - 1 bytes is searched
    // on the next pass.
    if (!stream_->SkipBytes(kept, &parse_status_)) return parse_status_;
  }
  if (offset == -1) {
    finished_ = true;
    return Status::OK;
  }
  // Ownership goes by where the marker begins: with 10 bytes left, one at position 9 is taken
  // though it ends outside, and one at position 10 is left to the next range.
  if (offset - sync_size >= stream_->bytes_left()) {
    // The block after it belongs to the next range.
    finished_ = true;
    return Status::OK;
  }
  if (!stream_->SkipBytes(offset, &parse_status_)) return parse_status_;
  VLOG(2) << "Found sync for: " << stream_->filename() << " at "
          << stream_->file_offset() - sync_size;
  finished_ = stream_->eof();
  last_sync_end_ = stream_->file_offset();
  ++num_syncs_;
  return Status::OK;
}

// Estimates the rest of the current block plus a tenth of the average. With 400000 bytes over 5
// markers the average is 100000; 30000 bytes into a block the result is 70000 + 10000 = 80000,
// before the lower and upper bounds apply.
int BaseSequenceScanner::ReadPastSize(int64_t file_offset) {
  const int max_size = state_->io_mgr()->max_read_buffer_size();
  if (total_block_size_ == 0) return std::min(kFirstReadPastSize, max_size);
  const int64_t average = total_block_size_ / std::max(1, num_syncs_ - 1);
  const int64_t read = file_offset - last_sync_end_;
  int64_t estimate =
      static_cast<int64_t>(std::max<int64_t>(average - read, 0) + average * 0.1);
  estimate = std::max<int64_t>(estimate, kMinReadPastSize);
  return static_cast<int>(std::min<int64_t>(estimate, max_size));
}

// Accounts for the splits of a file whose header could not be read, since they will never be
// queued. Each counts as skipped and complete, with codec NONE because no usable header names one.
void BaseSequenceScanner::CloseFileRanges(const std::string& filename) {
  DCHECK(only_parsing_header_);
  HdfsFileDesc* desc = scan_node_->GetFileDesc(filename);
  for (DiskIoMgr::ScanRange* split : desc->splits) {
    skipped_bytes_counter_->Update(split->len());
    scan_node_->RangeComplete(file_format(), THdfsCompression::NONE);
  }
  // Scanner threads wait for files whose splits are still to come.
  scan_node_->MarkFileDescIssued(desc);
}

// Sets the compression_type that CreateDecompressor and Close read later, so it must succeed
// before either relies on it.
Status BaseSequenceScanner::ResolveCodec(FileHeader* header) {
  if (!header->is_compressed) {
    header->compression_type = THdfsCompression::NONE;
    return Status::OK;
  }
  auto it = Codec::CODEC_MAP.find(header->codec);
  // The empty name maps to NONE, which has no decompressor for the
  // compressed data.
  if (it == Codec::CODEC_MAP.end() || it->second == THdfsCompression::NONE) {
    return Status("This compression codec is currently unsupported: " + header->codec);
  }
  header->compression_type = it->second;
  return Status::OK;
}

Status BaseSequenceScanner::CreateDecompressor(MemPool* pool, bool reuse) {
  DCHECK(header_->is_compressed);
  return Codec::CreateDecompressor(pool, reuse, header_->compression_type, &decompressor_);
}

bool BaseSequenceScanner::ReachedLimit() const {
  return scan_node_->ScannersReachedLimit() ||
         (scan_node_->limit() != -1 && rows_added_ >= scan_node_->limit());
}

// Caps n at the rows still wanted. With limit 10, 4 rows returned by the node, 7 added here and n
// = 5, done is 7 and the result 3. The larger count is used, not the sum, and the result never
// drops below 0.
int64_t BaseSequenceScanner::RowAllowance(int64_t n) const {
  if (scan_node_->limit() == -1) return n;
  const int64_t done = std::max(scan_node_->rows_returned_for_scanners(), rows_added_);
  return std::max<int64_t>(0, std::min(n, scan_node_->limit() - done));
}

}  // namespace orvex
