// Copyright (c) the Orvex developers.
//
// What a scanner reads its bytes through. A scanner thread makes one
// ScannerContext per scan range; its first stream reads that range, and a
// scanner may add streams over other ranges of the same file. A stream hides
// the I/O manager's buffer boundaries: a read inside one I/O buffer is
// served in place (no copy); a read that straddles buffers is stitched in
// the stream's boundary buffer; a read past the end of the range is served
// by synchronous reads of the bytes behind it, so a scanner can always
// finish the record that starts inside its range. The context also decides
// which I/O buffers and memory go with each row batch a scanner hands on.
//
// A context and its streams belong to the one scanner thread running the
// scanner: nothing here is locked. Cancellation arrives through the scan
// node's done flag, which every read that may block checks.
//
// Readers that return bool leave their error in the Status they are given,
// so the success path builds no Status. GetBytes and the typed readers are
// inline (scanner-context.inline.h): they run once per field or record.

#ifndef ORVEX_EXEC_SCANNER_CONTEXT_H
#define ORVEX_EXEC_SCANNER_CONTEXT_H

#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "common/status.h"
#include "exec/string-buffer.h"
#include "runtime/disk-io-mgr.h"

namespace orvex {

class HdfsPartitionDescriptor;
class HdfsScanNode;
class MemPool;
class RowBatch;
class RuntimeState;
struct HdfsFileDesc;

class ScannerContext {
 public:
  // The first read past a range's end without a callback, in bytes; later
  // ones double up to the I/O manager's largest buffer.
  static const int FIRST_READ_PAST_SIZE = 1024;
  // A skip whose bytes not fetched yet reach this far leaves the range's
  // read-ahead (SkipBytesUnread).
  static const int MIN_UNREAD_SKIP = 256 * 1024;
  // The least a read at the stream's own offset asks for once the stream
  // has left its read-ahead; more when a request needs more.
  static const int POSITIONED_READ_SIZE = 16 * 1024;

  class Stream {
   public:
    // How many bytes to read past the range from a file offset.
    typedef std::function<int(int64_t)> ReadPastSizeCallback;

    ~Stream();

    // The largest contiguous block at the current position: the stitched
    // bytes (never past the range's end), else the rest of the current I/O
    // buffer, fetching the next one when it is used up. Nothing once eosr().
    Status GetBuffer(bool peek, uint8_t** buffer, int* out_len);

    // Up to 'requested_len' contiguous bytes; fewer only at the end of the
    // file. Reads past the range's end when needed. A length of 0 returns
    // true with *out_len 0 and leaves *buffer as it was.
    bool GetBytes(int requested_len, uint8_t** buffer, int* out_len, Status* status,
                  bool peek = false);

    // Exactly 'length' bytes, or an error (also when the file has fewer
    // bytes left: then nothing is read or consumed).
    bool ReadBytes(int length, uint8_t** buf, Status* status, bool peek = false);
    bool SkipBytes(int length, Status* status);
    // Consumes 'length' bytes like SkipBytes, but copies none and, for a
    // skip that reaches at least MIN_UNREAD_SKIP bytes past the current
    // buffer, reads none of them. A skip of at least MIN_UNREAD_SKIP bytes
    // (wherever it ends) makes the stream cancel the range's read-ahead and
    // from then on read each later request at its own offset, sized to
    // what it needs (at least POSITIONED_READ_SIZE, never across the
    // range's end), once the current buffer is used up. For formats that
    // pass over large sections they do not need. Fails like SkipBytes when
    // the file is shorter.
    bool SkipBytesUnread(int length, Status* status);
    // Once positioned: asks the I/O manager now for the 'len' bytes at file
    // offset 'offset' (trimmed to what is not fetched or asked for yet, to
    // the file, and cut at the range's end), read by its disk threads
    // meanwhile. A later fetch at an offset the read-ahead holds takes its
    // buffers instead of a synchronous read (passing over the bytes before
    // the offset); a read-ahead the stream skips past is cancelled. A hint
    // only: one that cannot be queued is dropped, the fetch then reads as
    // before; a guess that misses costs only its reads.
    void ReadAhead(int64_t offset, int64_t len);

    bool ReadBoolean(bool* b, Status* status);
    // Big-endian.
    bool ReadInt(int32_t* val, Status* status, bool peek = false);
    // Hadoop variable-length integers.
    bool ReadVInt(int32_t* val, Status* status);
    bool ReadVLong(int64_t* val, Status* status);
    // Zig-zag variable-length long (Avro); at most 10 bytes.
    bool ReadZLong(int64_t* val, Status* status);
    // A VInt length, then that many bytes.
    bool ReadText(uint8_t** buf, int* len, Status* status);
    bool SkipText(Status* status);

    // All bytes of the range consumed.
    bool eosr() const { return total_bytes_returned_ >= scan_range_->len(); }
    bool eof() const;
    int64_t file_offset() const { return scan_range_->offset() + total_bytes_returned_; }
    // Negative once bytes past the range were consumed.
    int64_t bytes_left() const { return scan_range_->len() - total_bytes_returned_; }
    int64_t total_bytes_returned() const { return total_bytes_returned_; }
    const char* filename() const { return scan_range_->file(); }
    DiskIoMgr::ScanRange* scan_range() { return scan_range_; }
    const HdfsFileDesc* file_desc() const { return file_desc_; }

    void set_contains_tuple_data(bool v) { contains_tuple_data_ = v; }
    void set_read_past_size_cb(ReadPastSizeCallback cb) { read_past_size_cb_ = std::move(cb); }

    // Synchronous reads made past the range's end so far, and range objects
    // allocated for them (reused once their buffer is back).
    int num_read_past_reads() const { return num_read_past_reads_; }
    int num_read_past_ranges() const { return static_cast<int>(read_past_ranges_.size()); }
    // The stream has left its range's read-ahead, and the bytes its skips
    // passed over without reading them.
    bool positioned() const { return positioned_; }
    int64_t bytes_skipped_unread() const { return bytes_skipped_unread_; }
    // Fetches served by a read-ahead.
    int num_read_ahead_hits() const { return num_read_ahead_hits_; }

    // Completed I/O buffers go to 'batch' (with tuple data) or back to the
    // I/O manager; with 'done' the stream ends and its range is cancelled.
    void AttachCompletedResources(RowBatch* batch, bool done);

   private:
    friend class ScannerContext;

    Stream(ScannerContext* parent, DiskIoMgr::ScanRange* scan_range);

    // Makes the next I/O buffer current: the range's next one, or past the
    // range a synchronous read of at least 'read_past_size' bytes.
    Status GetNextBuffer(int read_past_size = 0);
    // The current I/O buffer, if any, joins the completed ones (returned or
    // attached at the next AttachCompletedResources); nothing is current.
    void ReleaseCurrentBuffer();
    // GetBytes when the bytes are not all in the current source.
    Status GetBytesInternal(int requested_len, uint8_t** buffer, bool peek, int* out_len);
    // The size of the next read past the range at 'offset'.
    int ReadPastSize(int64_t offset);
    // SkipBytesUnread when the bytes are not all in the current source, or
    // the skip is long enough to leave the read-ahead.
    Status SkipBytesUnreadInternal(int length);
    // Cancels the range's read-ahead; later fetches read at the stream's
    // offset. The current buffer stays.
    void LeaveReadAhead();
    // Fails the exact read of 'length' bytes when the file has fewer left.
    bool CheckFileHasBytes(int length, Status* status);

    Status ReportIncompleteRead(int length, int bytes_read);
    Status ReportInvalidRead(int length);

    ScannerContext* parent_;
    DiskIoMgr::ScanRange* scan_range_;
    const HdfsFileDesc* file_desc_;
    bool contains_tuple_data_;
    int64_t total_bytes_returned_;
    ReadPastSizeCallback read_past_size_cb_;

    DiskIoMgr::BufferDescriptor* io_buffer_;
    uint8_t* io_buffer_pos_;
    int io_buffer_bytes_left_;

    std::unique_ptr<MemPool> boundary_pool_;
    std::unique_ptr<StringBuffer> boundary_buffer_;
    uint8_t* boundary_buffer_pos_;
    int boundary_buffer_bytes_left_;

    // Name the same source: the I/O buffer or the boundary buffer.
    uint8_t** output_buffer_pos_;
    int* output_buffer_bytes_left_;

    std::list<DiskIoMgr::BufferDescriptor*> completed_io_buffers_;

    // The range's last buffer has been fetched: more bytes come from reads
    // past the range.
    bool range_buffers_done_;

    // Past-the-range reads: their size grows per read; ranges whose buffer
    // came back are reused.
    int next_read_past_size_;
    int num_read_past_reads_;
    std::vector<DiskIoMgr::ScanRange*> read_past_ranges_;
    std::vector<DiskIoMgr::ScanRange*> free_read_past_ranges_;

    // Set by a long SkipBytesUnread: the range's read-ahead is cancelled and
    // every fetch is a synchronous read at the stream's offset.
    bool positioned_;
    int64_t bytes_skipped_unread_;

    // Queues one read-ahead of [offset, offset + len).
    void AddReadAhead(int64_t offset, int64_t len);
    // Read-ahead ranges in file order: the offset of the next buffer each
    // hands out, and its end.
    struct AheadRead {
      DiskIoMgr::ScanRange* range;
      int64_t next_offset;
      int64_t end;
    };
    std::deque<AheadRead> ahead_;
    int num_read_ahead_hits_;
  };

  ScannerContext(RuntimeState* state, HdfsScanNode* scan_node,
                 HdfsPartitionDescriptor* partition_desc, DiskIoMgr::ScanRange* scan_range);

  // A stream over another range of the same file, owned by the fragment's
  // object pool.
  Stream* AddStream(DiskIoMgr::ScanRange* range);
  Stream* GetStream(int idx = 0);
  int num_streams() const { return static_cast<int>(streams_.size()); }

  // Each stream's AttachCompletedResources; with 'done' the context then
  // forgets its streams.
  void AttachCompletedResources(RowBatch* batch, bool done);

  // The scan node is done: reads stop with CANCELLED.
  bool cancelled() const;
  int num_completed_io_buffers() const { return num_completed_io_buffers_; }
  HdfsPartitionDescriptor* partition_descriptor() { return partition_desc_; }
  RuntimeState* state() { return state_; }
  HdfsScanNode* scan_node() { return scan_node_; }

 private:
  RuntimeState* state_;
  HdfsScanNode* scan_node_;
  HdfsPartitionDescriptor* partition_desc_;
  std::vector<Stream*> streams_;
  int num_completed_io_buffers_;
};

}  // namespace orvex

#endif
