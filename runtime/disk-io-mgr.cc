// Copyright (c) the Orvex developers.

#include "runtime/disk-io-mgr.h"

#include <glog/logging.h>

#include "runtime/mem-tracker.h"

namespace orvex {

DiskIoMgr::BufferDescriptor::BufferDescriptor(DiskIoMgr* io_mgr, int64_t len)
  : io_mgr_(io_mgr), buffer_(new uint8_t[len]), buffer_len_(len) {}

DiskIoMgr::BufferDescriptor::~BufferDescriptor() { delete[] buffer_; }

void DiskIoMgr::BufferDescriptor::SetMemTracker(MemTracker* tracker) {
  if (mem_tracker_ == tracker) return;
  if (mem_tracker_ != nullptr) mem_tracker_->Release(buffer_len_);
  mem_tracker_ = tracker;
  if (mem_tracker_ != nullptr) mem_tracker_->Consume(buffer_len_);
}

void DiskIoMgr::BufferDescriptor::Return() {
  DCHECK(io_mgr_ != nullptr);
  io_mgr_->ReturnBuffer(this);
}

DiskIoMgr::~DiskIoMgr() { DCHECK_EQ(0, num_buffers_in_use_.load()); }

DiskIoMgr::BufferDescriptor* DiskIoMgr::GetFreeBuffer(int64_t len, MemTracker* tracker) {
  BufferDescriptor* buffer = new BufferDescriptor(this, len);
  buffer->SetMemTracker(tracker);
  ++num_buffers_in_use_;
  return buffer;
}

void DiskIoMgr::ReturnBuffer(BufferDescriptor* buffer) {
  buffer->SetMemTracker(nullptr);
  --num_buffers_in_use_;
  delete buffer;
}

}  // namespace orvex
