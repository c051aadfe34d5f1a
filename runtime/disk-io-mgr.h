// Copyright (c) the Orvex developers.
//
// The disk I/O manager, so far the part that row batches use: buffers of
// read data that a scan's batches keep alive while their tuples point into
// them, handed back to the manager when the last batch is done with them.
// Each buffer's memory is charged to one tracker at a time.

#ifndef ORVEX_RUNTIME_DISK_IO_MGR_H
#define ORVEX_RUNTIME_DISK_IO_MGR_H

#include <atomic>
#include <cstdint>

namespace orvex {

class MemTracker;

class DiskIoMgr {
 public:
  class BufferDescriptor {
   public:
    uint8_t* buffer() const { return buffer_; }
    // Bytes of the buffer's memory.
    int64_t buffer_len() const { return buffer_len_; }

    // Moves the charge for the buffer's memory from the tracker it is
    // charged to (if any) to 'tracker'.
    void SetMemTracker(MemTracker* tracker);

    // Hands the buffer back to its manager; the descriptor is gone after.
    void Return();

   private:
    friend class DiskIoMgr;
    BufferDescriptor(DiskIoMgr* io_mgr, int64_t len);
    ~BufferDescriptor();

    DiskIoMgr* io_mgr_;
    uint8_t* buffer_;
    int64_t buffer_len_;
    MemTracker* mem_tracker_ = nullptr;
  };

  DiskIoMgr() = default;
  // Every buffer must have been returned.
  ~DiskIoMgr();

  DiskIoMgr(const DiskIoMgr&) = delete;
  DiskIoMgr& operator=(const DiskIoMgr&) = delete;

  // A buffer of 'len' bytes, charged to 'tracker' when given.
  BufferDescriptor* GetFreeBuffer(int64_t len, MemTracker* tracker);

  // Buffers handed out and not yet returned.
  int num_buffers_in_use() const { return num_buffers_in_use_.load(); }

 private:
  void ReturnBuffer(BufferDescriptor* buffer);

  std::atomic<int> num_buffers_in_use_{0};
};

}  // namespace orvex

#endif
