// Copyright (c) the Orvex developers.
//
// Scan ranges: the queue of read buffers between the disk threads and the
// client, and the file operations (HDFS or local, cached zero-copy reads).

#include <errno.h>
#include <stdio.h>

#include <algorithm>
#include <climits>
#include <sstream>
#include <utility>

#include <glog/logging.h>

#include "runtime/disk-io-mgr-internal.h"
#include "util/error-util.h"
#include "util/hdfs-util.h"
#include "util/orvexd-metrics.h"

namespace orvex {

// The cached read hands over one buffer whose length libhdfs gives as a
// 32-bit number.
static const int64_t MAX_CACHED_READ_LEN = INT32_MAX;

// A capacity of zero or less means "not chosen": InitInternal() then takes the context's current
// average. A positive one is kept, and Reset() leaves it alone, so a reused range starts with the
// capacity its last use ended with.
DiskIoMgr::ScanRange::ScanRange(int capacity) : ready_buffers_capacity_(capacity) {
  request_type_ = RequestType::READ;
  Reset("", -1, -1, -1, false, nullptr);
}

DiskIoMgr::ScanRange::~ScanRange() {
  MutexLock l(&file_lock_);
  DCHECK(hdfs_file_ == nullptr && local_file_ == nullptr) << "File was not closed.";
  DCHECK(cached_buffer_ == nullptr) << "Cached buffer was not released.";
}

// Makes the object ready for another use. The client buffer and the piece function are dropped
// here, so both must be set again after Reset() and before the range is added. The queue must
// already be empty.
void DiskIoMgr::ScanRange::Reset(const std::string& file, int64_t len, int64_t offset,
                                 int disk_id, bool try_cache, void* meta_data) {
  {
    MutexLock l(&lock_);
    DCHECK_EQ(num_ready_buffers(), 0);
  }
  file_ = file;
  len_ = len;
  offset_ = offset;
  disk_id_ = disk_id;
  try_cache_ = try_cache;
  meta_data_ = meta_data;
  client_buffer_ = nullptr;
  client_buffer_len_ = 0;
  client_read_size_ = 0;
  on_piece_read_ = nullptr;
  piece_len_ = 0;
  io_mgr_ = nullptr;
  reader_ = nullptr;
  // The handles are only cleared here, not closed, so Close() must have run before a range is
  // reused.
  MutexLock l(&file_lock_);
  cached_buffer_ = nullptr;
  cached_buffer_held_ = false;
  hdfs_file_ = nullptr;
  local_file_ = nullptr;
}

// Lets the disk threads read straight into the caller's memory. With manager buffers of at most
// 1024 bytes, a 2500-byte range and a read_size of 1000 arrive as 1000, 1000 and 500 bytes; a
// read_size of 0 or 4096 gives 1024, 1024 and 452.
void DiskIoMgr::ScanRange::SetClientBuffer(uint8_t* buffer, int64_t buffer_len,
                                           int64_t read_size) {
  DCHECK(io_mgr_ == nullptr) << "SetClientBuffer() after the range was added";
  DCHECK(buffer != nullptr);
  // The whole range must fit: the reads fill the memory from its start.
  CHECK_GE(buffer_len, len_) << DebugString();
  DCHECK(!try_cache_) << "A cached read hands over the HDFS client's memory";
  client_buffer_ = buffer;
  client_buffer_len_ = buffer_len;
  client_read_size_ = read_size;
}

void DiskIoMgr::ScanRange::SetPieceReadFn(int64_t piece_len, PieceReadFn fn) {
  DCHECK(io_mgr_ == nullptr) << "SetPieceReadFn() after the range was added";
  DCHECK(client_buffer_ != nullptr) << "SetPieceReadFn() without a client buffer";
  // A piece length of 0 would make the local loop in Read() ask for nothing, get nothing and never
  // end.
  CHECK_GT(piece_len, 0);
  piece_len_ = piece_len;
  on_piece_read_ = std::move(fn);
}

// Binds the range to its manager and context and clears the state of an earlier run.
// SetClientBuffer() and SetPieceReadFn() are no longer allowed once io_mgr_ is set.
void DiskIoMgr::ScanRange::InitInternal(DiskIoMgr* io_mgr, RequestContext* reader) {
  {
    MutexLock l(&file_lock_);
    DCHECK(hdfs_file_ == nullptr && local_file_ == nullptr);
  }
  io_mgr_ = io_mgr;
  reader_ = reader;
  bytes_read_ = 0;
  is_cancelled_ = false;
  MutexLock l(&lock_);
  eosr_queued_ = false;
  eosr_returned_ = false;
  blocked_on_queue_ = false;
  ready_buffers_.clear();
  ready_buffers_head_ = 0;
  if (ready_buffers_capacity_ <= 0) {
    ready_buffers_capacity_ = reader->initial_scan_range_queue_capacity();
    DCHECK_GE(ready_buffers_capacity_, MIN_QUEUE_CAPACITY);
  }
}

// Takes over the buffer: it is either queued for GetNext() or, on a cancelled range, given back at
// once. Returns true when the queue is now full, which tells the caller to stop reading this range
// until GetNext() schedules it again.
bool DiskIoMgr::ScanRange::EnqueueBuffer(BufferDescriptor* buffer) {
  bool blocked;
  {
    UniqueLock l(&lock_);
    DCHECK(Validate()) << DebugString();
    DCHECK(!eosr_queued_);
    DCHECK(!eosr_returned_);
    if (is_cancelled_) {
      // The give-back lowers the in-reader counts, so raise them first.
      if (buffer->buffer_ != nullptr) {
        ++io_mgr_->num_buffers_in_readers_;
        ++reader_->num_buffers_in_reader_;
      }
      // This buffer will not pass through GetNext(), which otherwise lowers this count.
      --reader_->num_used_buffers_;
      buffer->Return();
      return false;
    }
    // Raised before lock_ is released, because GetNext() lowers it as soon as it has taken the
    // buffer.
    ++reader_->num_ready_buffers_;
    ready_buffers_.push_back(buffer);
    eosr_queued_ = buffer->eosr();
    // Compared with the capacity before it shrinks. With capacity 5 the fifth buffer blocks the
    // range and the capacity drops to 4; the next GetNext() leaves 4 buffers, still blocked, and
    // the one after leaves 3 and unblocks it.
    blocked_on_queue_ = num_ready_buffers() >= ready_buffers_capacity_;
    // The disk is faster than the client: buffer less.
    if (blocked_on_queue_ && ready_buffers_capacity_ > MIN_QUEUE_CAPACITY) {
      --ready_buffers_capacity_;
    }
    blocked = blocked_on_queue_;
  }
  ready_buffers_cv_.notify_one();
  return blocked;
}

// Waits for the next buffer, which the caller must give back with Return(). OK with a null buffer
// means that the end was already delivered. This test comes before the one for cancellation, so a
// fully delivered range keeps answering OK after a Cancel().
Status DiskIoMgr::ScanRange::GetNext(BufferDescriptor** buffer) {
  *buffer = nullptr;
  BufferDescriptor* result;
  {
    UniqueLock l(&lock_);
    if (eosr_returned_) return Status::OK;
    DCHECK(Validate()) << DebugString();
    // The client waits: buffer more.
    if (num_ready_buffers() == 0) {
      // Raised once per call that finds the queue empty, not once per wake-up.
      ready_buffers_capacity_ = std::min(ready_buffers_capacity_ + 1, MAX_QUEUE_CAPACITY);
    }
    while (num_ready_buffers() == 0 && !is_cancelled_) ready_buffers_cv_.wait(l.native());
    // Cancellation wins over buffers still in the queue; CleanupQueuedBuffers() gives those back.
    if (is_cancelled_) {
      DCHECK(!status_.ok());
      return status_;
    }
    // Taking a buffer only moves the head index. The vector is cleared once the head reaches its
    // end, so entries before the head are buffers already handed out.
    result = ready_buffers_[ready_buffers_head_++];
    if (ready_buffers_head_ == ready_buffers_.size()) {
      ready_buffers_.clear();
      ready_buffers_head_ = 0;
    }
    eosr_returned_ = result->eosr();
  }

  // The buffer now counts as held by the reader. This must precede every Return() below, since
  // Return() lowers the in-reader counts.
  ++io_mgr_->num_buffers_in_readers_;
  ++reader_->num_buffers_in_reader_;
  --reader_->num_ready_buffers_;
  --reader_->num_used_buffers_;

  Status status = result->status_;
  if (!status.ok()) {
    result->Return();
    return status;
  }

  {
    // Lock order: the context's lock first, then lock_, then file_lock_.
    MutexLock context_lock(&reader_->lock_);
    if (result->eosr()) {
      int capacity;
      {
        MutexLock l(&lock_);
        capacity = ready_buffers_capacity_;
      }
      reader_->total_range_queue_capacity_ += capacity;
      ++reader_->num_finished_ranges_;
      // The average final capacity, rounded down, is where new ranges of this context start: after
      // ranges that ended with 2 and 5 it is 7 / 2 = 3.
      reader_->initial_queue_capacity_ =
          reader_->total_range_queue_capacity_.load() / reader_->num_finished_ranges_.load();
    }
    DCHECK(reader_->Validate()) << reader_->DebugString();
    // The context may have been cancelled after the buffer was taken. The buffer goes back, and
    // the client gets status_, which is the range's own earlier error if it was cancelled before
    // its context.
    if (reader_->state_ == RequestContext::Cancelled) {
      reader_->blocked_ranges_.Remove(this);
      Cancel(reader_->status_);
      result->Return();
      MutexLock l(&lock_);
      return status_;
    }
    bool was_blocked;
    bool now_blocked;
    bool eosr_queued;
    {
      MutexLock l(&lock_);
      was_blocked = blocked_on_queue_;
      blocked_on_queue_ = num_ready_buffers() >= ready_buffers_capacity_;
      now_blocked = blocked_on_queue_;
      eosr_queued = eosr_queued_;
    }
    // Only the call that turns the flag from blocked to unblocked schedules the range, so it is
    // not scheduled twice. Once the last buffer is queued there is nothing left to read.
    if (was_blocked && !now_blocked && !eosr_queued) {
      reader_->blocked_ranges_.Remove(this);
      reader_->ScheduleScanRange(this);
    }
  }
  *buffer = result;
  return Status::OK;
}

// The first status given is kept and later calls do nothing. A range that has not been added since
// its Reset() has no queue or file to clean up, so the call returns at once.
void DiskIoMgr::ScanRange::Cancel(const Status& status) {
  if (io_mgr_ == nullptr) return;
  DCHECK(!status.ok());
  {
    MutexLock l(&lock_);
    // GetNext() and EnqueueBuffer() test is_cancelled_ under lock_, Open() and Read() under
    // file_lock_, so setting it takes both. Waiting for file_lock_ also lets a running Read()
    // finish first.
    MutexLock fl(&file_lock_);
    DCHECK(Validate()) << DebugString();
    if (is_cancelled_) return;
    is_cancelled_ = true;
    status_ = status;
  }
  ready_buffers_cv_.notify_all();
  // Must follow the setting of is_cancelled_: from then on EnqueueBuffer() adds nothing, so the
  // queue stays empty after this.
  CleanupQueuedBuffers();
  // A cached buffer still with the client keeps the file open until it
  // comes back.
  if (!has_cached_buffer()) Close();
}

void DiskIoMgr::ScanRange::CleanupQueuedBuffers() {
  DCHECK(is_cancelled_);
  std::vector<BufferDescriptor*> buffers;
  {
    MutexLock l(&lock_);
    // Starts at the head: earlier entries already went to the client, and returning them here
    // would give them back twice.
    buffers.assign(ready_buffers_.begin() + ready_buffers_head_, ready_buffers_.end());
    ready_buffers_.clear();
    ready_buffers_head_ = 0;
  }
  int n = static_cast<int>(buffers.size());
  // The same count changes as a hand-over in GetNext(), made for all n buffers at once before they
  // are returned.
  io_mgr_->num_buffers_in_readers_ += n;
  reader_->num_buffers_in_reader_ += n;
  reader_->num_used_buffers_ -= n;
  reader_->num_ready_buffers_ -= n;
  for (BufferDescriptor* buffer : buffers) buffer->Return();
}

// The caller holds lock_, which guards the eosr flags.
bool DiskIoMgr::ScanRange::Validate() {
  if (bytes_read_ > len_) {
    LOG(WARNING) << "Bytes read tracking is wrong. Shouldn't read past the scan range."
                 << " bytes_read_=" << bytes_read_ << " len_=" << len_;
    return false;
  }
  if (eosr_returned_ && !eosr_queued_) {
    LOG(WARNING) << "Returned eosr to reader before finishing reading the scan range"
                 << " eosr_returned_=" << eosr_returned_ << " eosr_queued_=" << eosr_queued_;
    return false;
  }
  return true;
}

// Takes no lock, because checks that already hold lock_ print it.
std::string DiskIoMgr::ScanRange::DebugString() const {
  std::stringstream ss;
  ss << "file=" << file_ << " disk_id=" << disk_id_ << " offset=" << offset_ << " len=" << len_
     << " bytes_read=" << bytes_read_ << " buffer_queue=" << num_ready_buffers()
     << " capacity=" << ready_buffers_capacity_
     << " hdfs_file=" << static_cast<const void*>(hdfs_file_);
  return ss.str();
}

// The flag mirrors cached_buffer_: ReadFromCache() sets it and FreeCachedBufferLocked() clears it.
bool DiskIoMgr::ScanRange::has_cached_buffer() {
  // Not under file_lock_: a disk thread holds that lock for a whole read,
  // and the client asks this for every buffer it returns.
  return cached_buffer_held_.load();
}

// Does nothing when the file is already open, as after a cached read that fell back to the normal
// one. A context without an HDFS connection reads local files.
Status DiskIoMgr::ScanRange::Open() {
  MutexLock l(&file_lock_);
  // Tested under file_lock_, so no file is opened behind the Close() of a Cancel().
  if (is_cancelled_) return Status::CANCELLED;
  hdfsFS fs = reader_->hdfs_connection_;
  if (fs != nullptr) {
    if (hdfs_file_ != nullptr) return Status::OK;
    hdfs_file_ = hdfsOpenFile(fs, file(), O_RDONLY, 0, 0, 0);
    if (hdfs_file_ == nullptr) {
      return Status(GetHdfsErrorMsg("Failed to open HDFS file ", file_));
    }
    // Counted from here: Close lowers the gauge for every handle it closes,
    // also one whose seek failed.
    if (OrvexdMetrics::IO_MGR_NUM_OPEN_FILES != nullptr) {
      OrvexdMetrics::IO_MGR_NUM_OPEN_FILES->Increment(1L);
    }
    if (hdfsSeek(fs, hdfs_file_, offset_) != 0) {
      std::stringstream ss;
      ss << "Error seeking to " << offset_ << " in file: " << file_ << " "
         << GetHdfsErrorMsg("", "");
      return Status(ss.str());
    }
  } else {
    if (local_file_ != nullptr) return Status::OK;
    local_file_ = fopen(file(), "r");
    if (local_file_ == nullptr) {
      std::stringstream ss;
      ss << "Could not open file: " << file_ << ": " << GetStrErrMsg();
      return Status(ss.str());
    }
    if (OrvexdMetrics::IO_MGR_NUM_OPEN_FILES != nullptr) {
      OrvexdMetrics::IO_MGR_NUM_OPEN_FILES->Increment(1L);
    }
    if (fseeko(local_file_, offset_, SEEK_SET) == -1) {
      std::stringstream ss;
      ss << "Could not seek to " << offset_ << " for file: " << file_ << ": " << GetStrErrMsg();
      return Status(ss.str());
    }
  }
  return Status::OK;
}

// May be called again: without an open file it returns before the gauge is lowered.
void DiskIoMgr::ScanRange::Close() {
  MutexLock l(&file_lock_);
  hdfsFS fs = reader_ == nullptr ? nullptr : reader_->hdfs_connection_;
  if (fs != nullptr) {
    if (hdfs_file_ == nullptr) return;
    struct hdfsReadStatistics* stats;
    // The statistics belong to the open handle, so they are added to the context's totals here,
    // once per file, before it is closed.
    if (hdfsFileGetReadStatistics(hdfs_file_, &stats) == 0) {
      reader_->bytes_read_local_ += stats->totalLocalBytesRead;
      reader_->bytes_read_short_circuit_ += stats->totalShortCircuitBytesRead;
      reader_->bytes_read_dn_cache_ += stats->totalZeroCopyBytesRead;
      hdfsFileFreeReadStatistics(stats);
    }
    // Freeing the buffer needs the open file, so it comes before hdfsCloseFile().
    FreeCachedBufferLocked();
    hdfsCloseFile(fs, hdfs_file_);
    hdfs_file_ = nullptr;
  } else {
    if (local_file_ == nullptr) return;
    fclose(local_file_);
    local_file_ = nullptr;
  }
  if (OrvexdMetrics::IO_MGR_NUM_OPEN_FILES != nullptr) {
    OrvexdMetrics::IO_MGR_NUM_OPEN_FILES->Increment(-1L);
  }
}

// The caller holds file_lock_, and hdfs_file_ is still open if there is a buffer.
void DiskIoMgr::ScanRange::FreeCachedBufferLocked() {
  if (cached_buffer_ == nullptr) return;
  hadoopRzBufferFree(hdfs_file_, cached_buffer_);
  cached_buffer_ = nullptr;
  cached_buffer_held_ = false;
}

// Reads one turn of the range into the buffer. A 2500-byte range with a maximum of 1024 takes
// three turns of 1024, 1024 and 452 bytes, the last with *eosr set. On an error bytes_read_ stays
// where it was before the turn.
Status DiskIoMgr::ScanRange::Read(uint8_t* buffer, int64_t bytes_to_read, int64_t* bytes_read,
                                  bool* eosr) {
  MutexLock l(&file_lock_);
  if (is_cancelled_) return Status::CANCELLED;
  *eosr = false;
  *bytes_read = 0;
  // The third limit is what remains of the range, so a client's memory past the range's end is not
  // written.
  bytes_to_read = std::min<int64_t>(
      {bytes_to_read, io_mgr_->max_read_buffer_size(), len_ - bytes_read_.load()});
  DCHECK_GE(bytes_to_read, 0);
  hdfsFS fs = reader_->hdfs_connection_;
  if (fs != nullptr) {
    DCHECK(hdfs_file_ != nullptr);
    const int64_t piece = on_piece_read_ ? piece_len_ : bytes_to_read;
    while (*bytes_read < bytes_to_read) {
      // hdfsRead() takes a 32-bit length and may return less than asked, hence the loop. With
      // pieces of 300, a turn of 1024 is read as 300, 300, 300 and 124 when each call returns all
      // it was asked for.
      int64_t chunk = std::min<int64_t>({bytes_to_read - *bytes_read, piece, INT32_MAX});
      tSize n = hdfsRead(fs, hdfs_file_, buffer + *bytes_read, static_cast<tSize>(chunk));
      if (n == -1) {
        return Status(GetHdfsErrorMsg("Error reading from HDFS file: ", file_));
      }
      if (n == 0) {
        // The file ends before the range does.
        *eosr = true;
        break;
      }
      if (on_piece_read_) on_piece_read_(buffer + *bytes_read, n);
      *bytes_read += n;
    }
  } else {
    DCHECK(local_file_ != nullptr);
    // In pieces when each piece goes to on_piece_read_, still under the
    // file lock: a Cancel that has returned sees no call after it, so the
    // client may hand its memory on at once.
    const int64_t piece = on_piece_read_ ? piece_len_ : bytes_to_read;
    while (*bytes_read < bytes_to_read) {
      const int64_t want = std::min(piece, bytes_to_read - *bytes_read);
      const int64_t got = fread(buffer + *bytes_read, 1, want, local_file_);
      DCHECK_LE(got, want);
      if (on_piece_read_ && got > 0) on_piece_read_(buffer + *bytes_read, got);
      *bytes_read += got;
      // fread() gives less than asked only at the end of the file or on an error; the checks below
      // tell the two apart.
      if (got < want) break;
    }
    if (*bytes_read < bytes_to_read) {
      if (ferror(local_file_) != 0) {
        std::stringstream ss;
        ss << "Could not read from " << file_ << " at byte offset: " << bytes_read_.load()
           << ": " << GetStrErrMsg();
        return Status(ss.str());
      }
      // The file ends before the range does: end the range there, or the
      // next turn would read nothing again.
      if (feof(local_file_) != 0) *eosr = true;
    }
  }
  bytes_read_ += *bytes_read;
  DCHECK_LE(bytes_read_.load(), len_);
  // The end flag goes out with the last bytes, so no further, empty turn is needed.
  if (bytes_read_.load() == len_) *eosr = true;
  return Status::OK;
}

// Tries to deliver the whole range as one zero-copy buffer. OK with *read_succeeded false means
// that the caller should read the range normally, with the file already open at the range's start.
Status DiskIoMgr::ScanRange::ReadFromCache(bool* read_succeeded) {
  DCHECK(try_cache_);
  DCHECK_EQ(bytes_read_.load(), 0);
  *read_succeeded = false;
  RETURN_IF_ERROR(Open());
  hdfsFS fs = reader_->hdfs_connection_;
  if (fs == nullptr) return Status::OK;
  // One zero-copy buffer covers at most 2 GiB - 1 bytes; longer ranges are
  // read normally.
  if (len_ > MAX_CACHED_READ_LEN) return Status::OK;

  int64_t bytes_read;
  uint8_t* data;
  {
    MutexLock l(&file_lock_);
    if (is_cancelled_) return Status::CANCELLED;
    DCHECK(hdfs_file_ != nullptr);
    DCHECK(cached_buffer_ == nullptr);
    cached_buffer_ =
        hadoopReadZero(hdfs_file_, io_mgr_->cached_read_options_, static_cast<int32_t>(len_));
    // Not cached: the file stays open for the normal read.
    if (cached_buffer_ == nullptr) return Status::OK;
    cached_buffer_held_ = true;
    bytes_read = hadoopRzBufferLength(cached_buffer_);
    data = reinterpret_cast<uint8_t*>(const_cast<void*>(hadoopRzBufferGet(cached_buffer_)));
    if (bytes_read != len_) {
      // A short buffer (a block boundary, a file shorter than the range):
      // give it back and read the range normally from its start.
      FreeCachedBufferLocked();
      // The zero-copy read moved the file position, and the normal read continues from wherever it
      // stands.
      if (hdfsSeek(fs, hdfs_file_, offset_) != 0) {
        std::stringstream ss;
        ss << "Error seeking to " << offset_ << " in file: " << file_ << " "
           << GetHdfsErrorMsg("", "");
        return Status(ss.str());
      }
      return Status::OK;
    }
  }

  // A buffer length of 0 marks memory that is not the manager's, so no tracker is charged for it.
  BufferDescriptor* desc = io_mgr_->GetBufferDesc(reader_, this, data, 0);
  desc->len_ = bytes_read;
  desc->scan_range_offset_ = 0;
  desc->status_ = Status::OK;
  desc->eosr_ = true;
  bytes_read_ = bytes_read;
  // Raised before the buffer is queued, because GetNext(), or EnqueueBuffer() on a cancelled
  // range, lowers it again.
  ++reader_->num_used_buffers_;
  // The result does not matter: this one buffer is the whole range, so there is no further reading
  // to stop. The client may already have returned the descriptor after this call, so the counter
  // below uses the local length.
  EnqueueBuffer(desc);
  RuntimeProfile::Counter* counter = reader_->bytes_read_counter_.load();
  if (counter != nullptr) counter->Update(bytes_read);
  *read_succeeded = true;
  return Status::OK;
}

}  // namespace orvex
