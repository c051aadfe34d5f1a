// Copyright (c) the Orvex developers.

#include "exec/scanner-context.h"

#include <algorithm>

#include <glog/logging.h>

#include "exec/hdfs-scan-node.h"
#include "exec/scanner-context.inline.h"
#include "runtime/descriptors.h"
#include "runtime/mem-pool.h"
#include "runtime/row-batch.h"
#include "runtime/runtime-state.h"
#include "util/object-pool.h"
#include "util/runtime-profile.h"
#include "util/stopwatch.h"

namespace orvex {

namespace {

// The count the output pointers name before the first read, so that the
// first read takes the slow path.
int kNoBytes = 0;

}  // namespace

ScannerContext::ScannerContext(RuntimeState* state, HdfsScanNode* scan_node,
                               HdfsPartitionDescriptor* partition_desc,
                               DiskIoMgr::ScanRange* scan_range)
  : state_(state),
    scan_node_(scan_node),
    partition_desc_(partition_desc),
    num_completed_io_buffers_(0) {
  AddStream(scan_range);
}

ScannerContext::Stream::Stream(ScannerContext* parent, DiskIoMgr::ScanRange* scan_range)
  : parent_(parent),
    scan_range_(scan_range),
    file_desc_(parent->scan_node_->GetFileDesc(scan_range->file())),
    contains_tuple_data_(!parent->scan_node_->tuple_desc()->string_slots().empty()),
    total_bytes_returned_(0),
    io_buffer_(nullptr),
    io_buffer_pos_(nullptr),
    io_buffer_bytes_left_(0),
    boundary_pool_(new MemPool(parent->scan_node_->mem_tracker())),
    boundary_buffer_(new StringBuffer(boundary_pool_.get())),
    boundary_buffer_pos_(nullptr),
    boundary_buffer_bytes_left_(0),
    output_buffer_pos_(nullptr),
    output_buffer_bytes_left_(&kNoBytes),
    range_buffers_done_(false),
    next_read_past_size_(FIRST_READ_PAST_SIZE),
    num_read_past_reads_(0),
    positioned_(false),
    bytes_skipped_unread_(0),
    num_read_ahead_hits_(0) {}

ScannerContext::Stream::~Stream() {
  // A finished stream's pool is empty already; its tracker (the scan
  // node's) may be gone by the time the fragment's pool deletes the stream.
  if (boundary_pool_->total_reserved_bytes() > 0) boundary_pool_->FreeAll();
}

ScannerContext::Stream* ScannerContext::AddStream(DiskIoMgr::ScanRange* range) {
  Stream* stream = state_->obj_pool()->Add(new Stream(this, range));
  streams_.push_back(stream);
  return stream;
}

ScannerContext::Stream* ScannerContext::GetStream(int idx) {
  CHECK_GE(idx, 0);
  CHECK_LT(idx, static_cast<int>(streams_.size()));
  return streams_[idx];
}

void ScannerContext::AttachCompletedResources(RowBatch* batch, bool done) {
  CHECK(batch != nullptr);
  for (Stream* stream : streams_) stream->AttachCompletedResources(batch, done);
  if (done) streams_.clear();
}

bool ScannerContext::cancelled() const { return scan_node_->done(); }

bool ScannerContext::Stream::eof() const { return file_offset() == file_desc_->file_length; }

void ScannerContext::Stream::AttachCompletedResources(RowBatch* batch, bool done) {
  CHECK(batch != nullptr);
  if (done) {
    ReleaseCurrentBuffer();
    // Buffers the I/O manager still queues for the range go back at once.
    scan_range_->Cancel(Status::CANCELLED);
    for (AheadRead& a : ahead_) a.range->Cancel(Status::CANCELLED);
    ahead_.clear();
  }
  for (DiskIoMgr::BufferDescriptor* buffer : completed_io_buffers_) {
    if (contains_tuple_data_) {
      batch->AddIoBuffer(buffer);
    } else {
      DiskIoMgr::ScanRange* range = buffer->scan_range();
      buffer->Return();
      --parent_->scan_node_->num_owned_io_buffers();
      // A past-the-range read's range object serves the next such read.
      if (std::find(read_past_ranges_.begin(), read_past_ranges_.end(), range) !=
          read_past_ranges_.end()) {
        free_read_past_ranges_.push_back(range);
      }
    }
  }
  parent_->num_completed_io_buffers_ -= static_cast<int>(completed_io_buffers_.size());
  completed_io_buffers_.clear();
  if (contains_tuple_data_) {
    batch->tuple_data_pool()->AcquireData(boundary_pool_.get(), !done);
  }
  if (done) boundary_pool_->FreeAll();
}

void ScannerContext::Stream::ReleaseCurrentBuffer() {
  if (io_buffer_ != nullptr) {
    ++parent_->num_completed_io_buffers_;
    completed_io_buffers_.push_back(io_buffer_);
    io_buffer_ = nullptr;
  }
  io_buffer_pos_ = nullptr;
  io_buffer_bytes_left_ = 0;
}

int ScannerContext::Stream::ReadPastSize(int64_t offset) {
  const int max_size = parent_->state_->io_mgr()->max_read_buffer_size();
  int64_t size;
  if (read_past_size_cb_) {
    size = read_past_size_cb_(offset);
    if (size <= 0) size = FIRST_READ_PAST_SIZE;
  } else {
    // Geometric growth: a record far longer than the first read costs a
    // logarithmic number of reads, not one per kilobyte.
    size = next_read_past_size_;
    next_read_past_size_ = static_cast<int>(std::min<int64_t>(max_size, 2L * size));
  }
  return static_cast<int>(std::min<int64_t>(size, max_size));
}

Status ScannerContext::Stream::GetNextBuffer(int read_past_size) {
  if (parent_->cancelled()) return Status::CANCELLED;
  if (io_buffer_ != nullptr) {
    if (io_buffer_->eosr() && io_buffer_->scan_range() == scan_range_) {
      range_buffers_done_ = true;
    }
  }
  ReleaseCurrentBuffer();
  HdfsScanNode* node = parent_->scan_node_;
  RuntimeState* state = parent_->state_;
  if (!range_buffers_done_) {
    ScopedTimer<MonotonicStopWatch> timer(state->total_storage_wait_timer());
    RETURN_IF_ERROR(scan_range_->GetNext(&io_buffer_));
    if (io_buffer_ == nullptr) {
      // The range had ended already: read on behind it.
      range_buffers_done_ = true;
    }
  }
  if (range_buffers_done_ && io_buffer_ == nullptr) {
    // Behind the range: from the first byte not yet moved out of an I/O
    // buffer.
    int64_t offset = file_offset() + boundary_buffer_bytes_left_;
    int64_t file_bytes_left = file_desc_->file_length - offset;
    // The end of the file: no bytes, no read.
    if (file_bytes_left <= 0) return Status::OK;
    int64_t size;
    if (positioned_) {
      // A read-ahead the stream has moved past cannot serve it; one that
      // holds the offset serves from the buffer that does (the bytes before
      // it in that buffer are passed over).
      while (!ahead_.empty() && ahead_.front().next_offset <= offset) {
        AheadRead& a = ahead_.front();
        if (a.end <= offset) {
          a.range->Cancel(Status::CANCELLED);
          ahead_.pop_front();
          continue;
        }
        {
          ScopedTimer<MonotonicStopWatch> timer(state->total_storage_wait_timer());
          RETURN_IF_ERROR(a.range->GetNext(&io_buffer_));
        }
        CHECK(io_buffer_ != nullptr);
        ++node->num_owned_io_buffers();
        const int64_t start = a.next_offset;
        a.next_offset += io_buffer_->len();
        const int64_t buffer_end = a.next_offset;
        if (io_buffer_->eosr() || a.next_offset >= a.end) ahead_.pop_front();
        if (buffer_end <= offset) {
          // All before the offset: back with the completed buffers.
          ReleaseCurrentBuffer();
          continue;
        }
        ++num_read_ahead_hits_;
        io_buffer_pos_ = io_buffer_->buffer() + (offset - start);
        io_buffer_bytes_left_ = static_cast<int>(buffer_end - offset);
        return Status::OK;
      }
      // Only what the request needs (the bytes behind it may be skipped
      // unread too), and never across the range's end: a whole-buffer read
      // hands out bytes up to the end of the current buffer.
      size = std::max<int64_t>(POSITIONED_READ_SIZE, read_past_size);
      const int64_t range_end = scan_range_->offset() + scan_range_->len();
      if (offset < range_end) size = std::min(size, range_end - offset);
      // Nor into a read-ahead: its buffers follow this one.
      if (!ahead_.empty()) size = std::min(size, ahead_.front().next_offset - offset);
    } else {
      size = std::max(ReadPastSize(offset), read_past_size);
    }
    size = std::min<int64_t>(size, state->io_mgr()->max_read_buffer_size());
    size = std::min(size, file_bytes_left);
    DiskIoMgr::ScanRange* range;
    if (!free_read_past_ranges_.empty()) {
      range = free_read_past_ranges_.back();
      free_read_past_ranges_.pop_back();
      range->Reset(scan_range_->file(), size, offset, scan_range_->disk_id(), false,
                   range->meta_data());
    } else {
      range = node->AllocateScanRange(scan_range_->file(), size, offset, -1,
                                      scan_range_->disk_id(), false);
      read_past_ranges_.push_back(range);
    }
    ++num_read_past_reads_;
    VLOG(2) << "Reading " << size << (positioned_ ? " bytes at its offset" : " bytes past the range")
            << " of " << filename() << " at " << offset;
    ScopedTimer<MonotonicStopWatch> timer(state->total_storage_wait_timer());
    RETURN_IF_ERROR(state->io_mgr()->Read(node->reader_context(), range, &io_buffer_));
  }
  CHECK(io_buffer_ != nullptr);
  ++node->num_owned_io_buffers();
  io_buffer_pos_ = io_buffer_->buffer();
  io_buffer_bytes_left_ = static_cast<int>(io_buffer_->len());
  return Status::OK;
}

Status ScannerContext::Stream::GetBytesInternal(int requested_len, uint8_t** out_buffer,
                                                bool peek, int* out_len) {
  CHECK_GT(requested_len, boundary_buffer_bytes_left_);
  *out_buffer = nullptr;
  if (boundary_buffer_bytes_left_ == 0) {
    // Rows may point at the old bytes: they stay in the pool.
    if (contains_tuple_data_) {
      boundary_buffer_->Reset();
    } else {
      boundary_buffer_->Clear();
    }
  }
  while (static_cast<int64_t>(boundary_buffer_bytes_left_) + io_buffer_bytes_left_ <
         requested_len) {
    if (io_buffer_bytes_left_ > 0) {
      RETURN_IF_ERROR(boundary_buffer_->Append(io_buffer_pos_, io_buffer_bytes_left_));
      boundary_buffer_bytes_left_ += io_buffer_bytes_left_;
      io_buffer_bytes_left_ = 0;
    }
    // A positioned read asks for the whole rest of the request at once.
    RETURN_IF_ERROR(GetNextBuffer(positioned_ ? requested_len - boundary_buffer_bytes_left_ : 0));
    if (parent_->cancelled()) return Status::CANCELLED;
    // The end of the file.
    if (io_buffer_bytes_left_ == 0) break;
  }
  int num_bytes = std::min(io_buffer_bytes_left_, requested_len - boundary_buffer_bytes_left_);
  *out_len = boundary_buffer_bytes_left_ + num_bytes;
  DCHECK_LE(*out_len, requested_len);
  if (boundary_buffer_bytes_left_ == 0) {
    output_buffer_pos_ = &io_buffer_pos_;
    output_buffer_bytes_left_ = &io_buffer_bytes_left_;
  } else {
    RETURN_IF_ERROR(boundary_buffer_->Append(io_buffer_pos_, num_bytes));
    boundary_buffer_bytes_left_ += num_bytes;
    boundary_buffer_pos_ = reinterpret_cast<uint8_t*>(boundary_buffer_->str().ptr) +
                           boundary_buffer_->Size() - boundary_buffer_bytes_left_;
    io_buffer_pos_ += num_bytes;
    io_buffer_bytes_left_ -= num_bytes;
    output_buffer_pos_ = &boundary_buffer_pos_;
    output_buffer_bytes_left_ = &boundary_buffer_bytes_left_;
  }
  *out_buffer = *output_buffer_pos_;
  if (!peek) {
    total_bytes_returned_ += *out_len;
    if (boundary_buffer_bytes_left_ == 0) {
      io_buffer_pos_ += num_bytes;
      io_buffer_bytes_left_ -= num_bytes;
    } else {
      DCHECK_EQ(boundary_buffer_bytes_left_, *out_len);
      boundary_buffer_bytes_left_ = 0;
    }
  }
  return Status::OK;
}

Status ScannerContext::Stream::GetBuffer(bool peek, uint8_t** out_buffer, int* len) {
  *out_buffer = nullptr;
  *len = 0;
  if (eosr()) return Status::OK;
  if (parent_->cancelled()) return Status::CANCELLED;
  if (boundary_buffer_bytes_left_ > 0) {
    CHECK(output_buffer_pos_ == &boundary_buffer_pos_);
    // Stitched bytes behind the range's end are not handed out here.
    int64_t returned = std::min<int64_t>(boundary_buffer_bytes_left_, bytes_left());
    *out_buffer = boundary_buffer_pos_;
    *len = static_cast<int>(returned);
    if (!peek) {
      boundary_buffer_pos_ += returned;
      boundary_buffer_bytes_left_ -= static_cast<int>(returned);
      total_bytes_returned_ += returned;
    }
    return Status::OK;
  }
  if (io_buffer_bytes_left_ == 0) RETURN_IF_ERROR(GetNextBuffer());
  output_buffer_pos_ = &io_buffer_pos_;
  output_buffer_bytes_left_ = &io_buffer_bytes_left_;
  *out_buffer = io_buffer_pos_;
  *len = io_buffer_bytes_left_;
  if (!peek) {
    total_bytes_returned_ += io_buffer_bytes_left_;
    io_buffer_pos_ += io_buffer_bytes_left_;
    io_buffer_bytes_left_ = 0;
  }
  DCHECK_GE(bytes_left(), 0);
  return Status::OK;
}

void ScannerContext::Stream::ReadAhead(int64_t offset, int64_t len) {
  if (!positioned_ || parent_->cancelled()) return;
  // Not what is fetched or asked for already.
  int64_t fetched = file_offset() + boundary_buffer_bytes_left_ + io_buffer_bytes_left_;
  if (!ahead_.empty()) fetched = std::max(fetched, ahead_.back().end);
  int64_t end = std::min(offset + len, file_desc_->file_length);
  offset = std::max(offset, fetched);
  if (offset >= end) return;
  // Cut at the range's end, as the synchronous reads are.
  const int64_t range_end = scan_range_->offset() + scan_range_->len();
  if (offset < range_end && end > range_end) {
    AddReadAhead(offset, range_end - offset);
    offset = range_end;
  }
  AddReadAhead(offset, end - offset);
}

void ScannerContext::Stream::AddReadAhead(int64_t offset, int64_t len) {
  HdfsScanNode* node = parent_->scan_node_;
  DiskIoMgr::ScanRange* range = node->AllocateScanRange(scan_range_->file(), len, offset, -1,
                                                        scan_range_->disk_id(), false);
  std::vector<DiskIoMgr::ScanRange*> ranges = {range};
  if (!parent_->state_->io_mgr()->AddScanRanges(node->reader_context(), ranges, true).ok()) {
    return;
  }
  VLOG(2) << "Reading " << len << " bytes ahead of " << filename() << " at " << offset;
  ahead_.push_back(AheadRead{range, offset, offset + len});
}

Status ScannerContext::Stream::SkipBytesUnreadInternal(int length) {
  int64_t left = length;
  if (boundary_buffer_bytes_left_ > 0) {
    // Stitched bytes come first; the current I/O buffer goes on after them.
    CHECK(output_buffer_pos_ == &boundary_buffer_pos_);
    const int n = static_cast<int>(std::min<int64_t>(left, boundary_buffer_bytes_left_));
    boundary_buffer_pos_ += n;
    boundary_buffer_bytes_left_ -= n;
    total_bytes_returned_ += n;
    left -= n;
    if (boundary_buffer_bytes_left_ > 0) {
      // A long skip that ends inside the stitched bytes.
      LeaveReadAhead();
      return Status::OK;
    }
  }
  output_buffer_pos_ = &io_buffer_pos_;
  output_buffer_bytes_left_ = &io_buffer_bytes_left_;
  while (true) {
    const int n = static_cast<int>(std::min<int64_t>(left, io_buffer_bytes_left_));
    io_buffer_pos_ += n;
    io_buffer_bytes_left_ -= n;
    total_bytes_returned_ += n;
    left -= n;
    if (left == 0) {
      // A long skip that ends in bytes fetched already still leaves the
      // read-ahead: the range's later buffers would mostly hold more bytes
      // of the kind just skipped, and waiting for them to be read costs
      // more than reading what is needed at its offset. The rest of the
      // current buffer still serves.
      if (length >= MIN_UNREAD_SKIP) LeaveReadAhead();
      return Status::OK;
    }
    if (positioned_ || left >= MIN_UNREAD_SKIP) break;
    // A short skip keeps the read-ahead: its next buffers are passed over
    // as they come, without copying.
    RETURN_IF_ERROR(GetNextBuffer());
    if (parent_->cancelled()) return Status::CANCELLED;
    if (io_buffer_bytes_left_ == 0) return ReportIncompleteRead(length, length - left);
  }
  LeaveReadAhead();
  ReleaseCurrentBuffer();
  total_bytes_returned_ += left;
  bytes_skipped_unread_ += left;
  return Status::OK;
}

void ScannerContext::Stream::LeaveReadAhead() {
  if (positioned_) return;
  positioned_ = true;
  if (!range_buffers_done_) {
    // Buffers still queued for the range go back at once; later bytes come
    // from reads at the stream's offset.
    scan_range_->Cancel(Status::CANCELLED);
    range_buffers_done_ = true;
  }
}

bool ScannerContext::Stream::CheckFileHasBytes(int length, Status* status) {
  int64_t file_bytes_left = std::max<int64_t>(0, file_desc_->file_length - file_offset());
  if (length <= file_bytes_left) return true;
  std::stringstream ss;
  ss << "Tried to read " << length << " bytes but could only read " << file_bytes_left
     << " bytes. This may indicate data file corruption. (file: " << filename()
     << ", byte offset: " << file_offset() + file_bytes_left << ")";
  *status = Status(ss.str());
  return false;
}

Status ScannerContext::Stream::ReportIncompleteRead(int length, int bytes_read) {
  std::stringstream ss;
  ss << "Tried to read " << length << " bytes but could only read " << bytes_read
     << " bytes. This may indicate data file corruption. (file: " << filename()
     << ", byte offset: " << file_offset() << ")";
  return Status(ss.str());
}

Status ScannerContext::Stream::ReportInvalidRead(int length) {
  std::stringstream ss;
  ss << "Invalid read of " << length << " bytes. This may indicate data file corruption. "
     << "(file: " << filename() << ", byte offset: " << file_offset() << ")";
  return Status(ss.str());
}

}  // namespace orvex
