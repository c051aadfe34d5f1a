// Copyright (c) the Orvex developers.
//
// I/O buffers for tests of the code that carries them (row batches and the
// queues of row batches).

#ifndef ORVEX_RUNTIME_IO_BUFFERS_TEST_UTIL_H
#define ORVEX_RUNTIME_IO_BUFFERS_TEST_UTIL_H

#include <stdlib.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <glog/logging.h>

#include "runtime/disk-io-mgr.h"
#include "runtime/mem-tracker.h"

namespace orvex {

// Buffers of real reads of a scratch file through an I/O manager whose size
// classes are the powers of two, each charged to the tracker asked for.
class IoBuffers {
 public:
  IoBuffers() : io_mgr_(1, 1, 1, 8 << 20) {
    char path[] = "/tmp/io-buffers-XXXXXX";
    int fd = mkstemp(path);
    CHECK_GE(fd, 0);
    CHECK_EQ(0, ftruncate(fd, 8 << 20));
    close(fd);
    path_ = path;
    CHECK(io_mgr_.Init(&process_tracker_).ok());
  }

  ~IoBuffers() {
    for (auto& context : contexts_) io_mgr_.UnregisterContext(context.second);
    ranges_.clear();
    unlink(path_.c_str());
  }

  // A buffer of 'len' bytes (a power of two), charged to 'tracker'.
  DiskIoMgr::BufferDescriptor* Get(int64_t len, MemTracker* tracker) {
    DiskIoMgr::RequestContext*& context = contexts_[tracker];
    if (context == nullptr) CHECK(io_mgr_.RegisterContext(nullptr, &context, tracker).ok());
    ranges_.emplace_back(new DiskIoMgr::ScanRange());
    ranges_.back()->Reset(path_, len, 0, 0, false);
    DiskIoMgr::BufferDescriptor* buffer;
    CHECK(io_mgr_.Read(context, ranges_.back().get(), &buffer).ok());
    CHECK_EQ(len, buffer->buffer_len());
    return buffer;
  }

  int num_buffers_in_use() const { return io_mgr_.num_buffers_in_readers(); }

 private:
  std::string path_;
  MemTracker process_tracker_;
  DiskIoMgr io_mgr_;
  std::map<MemTracker*, DiskIoMgr::RequestContext*> contexts_;
  std::vector<std::unique_ptr<DiskIoMgr::ScanRange>> ranges_;
};

}  // namespace orvex

#endif
