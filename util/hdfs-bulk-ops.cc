// Copyright (c) the Orvex developers.

#include "util/hdfs-bulk-ops.h"

#include <sstream>

#include <glog/logging.h>

#include "util/error-util.h"

namespace orvex {

// Runs a batch of HDFS operations on a pool and gathers their failures. Add stores operations that
// point back to their set; Execute counts them, offers copies to the pool and blocks on promise_.
// On a worker each operation makes its call, records a failure with AddError and then counts
// itself down in MarkOneOpDone. The one that reaches zero wakes the caller with the result.
// Failures must be recorded before the countdown, and the set must outlive its operations.
HdfsOp::HdfsOp(HdfsOpType op, const std::string& src, HdfsOperationSet* op_set)
  : op_(op), src_(src), permissions_(0), op_set_(op_set) {
  // A RENAME built here would have no destination; the overload with 'dst' supplies it.
  CHECK(op != RENAME);
  CHECK(!src_.empty());
}

HdfsOp::HdfsOp(HdfsOpType op, const std::string& src, const std::string& dst,
               HdfsOperationSet* op_set)
  : op_(op), src_(src), dst_(dst), permissions_(0), op_set_(op_set) {
  CHECK(op == RENAME);
  CHECK(!src_.empty());
  CHECK(!dst_.empty());
}

HdfsOp::HdfsOp(HdfsOpType op, const std::string& src, int16_t permissions,
               HdfsOperationSet* op_set)
  : op_(op), src_(src), permissions_(permissions), op_set_(op_set) {
  CHECK(op == CHMOD);
  CHECK(!src_.empty());
}

// Such an operation has no path and a null set, so it must be assigned a real one before Execute,
// which dereferences op_set_.
HdfsOp::HdfsOp() : op_(DELETE), permissions_(0), op_set_(nullptr) {}

std::string HdfsOp::Description() const {
  std::stringstream ss;
  switch (op_) {
    case DELETE:
      ss << "DELETE " << src_;
      break;
    case CREATE_DIR:
      ss << "CREATE_DIR " << src_;
      break;
    case RENAME:
      ss << "RENAME " << src_ << " TO " << dst_;
      break;
    case DELETE_THEN_CREATE:
      ss << "DELETE_THEN_CREATE " << src_;
      break;
    case CHMOD:
      // Mode 0755 is 493 in decimal; std::oct prints it as 755. The setting ends with this local
      // stream.
      ss << "CHMOD " << src_ << " " << std::oct << permissions_;
      break;
  }
  return ss.str();
}

void HdfsOp::AddError(const std::string& error_text) const {
  op_set_->AddError(
      "Hdfs op (" + Description() + ") failed, error was: " + error_text, this);
}

void HdfsOp::Execute() const {
  if (op_set_->ShouldAbort()) {
    // A skipped operation is counted too, otherwise num_ops_ would never reach zero and the caller
    // would wait for ever.
    op_set_->MarkOneOpDone();
    return;
  }
  hdfsFS* connection = op_set_->hdfs_connection();
  int err = 0;
  switch (op_) {
    case DELETE:
      // The last argument asks for a recursive delete, so a directory goes with its contents.
      err = hdfsDelete(*connection, src_.c_str(), 1);
      break;
    case CREATE_DIR:
      err = hdfsCreateDirectory(*connection, src_.c_str());
      break;
    case RENAME:
      err = hdfsRename(*connection, src_.c_str(), dst_.c_str());
      break;
    case DELETE_THEN_CREATE:
      err = hdfsDelete(*connection, src_.c_str(), 1);
      // A failed delete, for example of a missing path, ends the operation: nothing is created and
      // errno still describes the delete.
      if (err != -1) err = hdfsCreateDirectory(*connection, src_.c_str());
      break;
    case CHMOD:
      err = hdfsChmod(*connection, src_.c_str(), permissions_);
      break;
  }
  // The errno text is taken before AddError builds strings and locks, either of which could change
  // errno.
  if (err == -1) AddError(GetStrErrMsg());
  op_set_->MarkOneOpDone();
}

HdfsOpThreadPool* CreateHdfsOpThreadPool(const std::string& name, uint32_t num_threads,
                                         uint32_t max_queue_length) {
  // The work function keeps no state, so the workers can share it; an operation finds its
  // connection and its set through op_set_.
  return new HdfsOpThreadPool(name, "hdfs-worker", num_threads, max_queue_length,
                              [](int, const HdfsOp& op) { op.Execute(); });
}

HdfsOperationSet::HdfsOperationSet(hdfsFS* hdfs_connection)
  : num_ops_(0), hdfs_connection_(hdfs_connection), abort_on_error_(false) {}

void HdfsOperationSet::Add(HdfsOpType op, const std::string& src) {
  // The operation stores this set's address, so the set must stay where it is until its last
  // operation is done.
  ops_.emplace_back(op, src, this);
}

void HdfsOperationSet::Add(HdfsOpType op, const std::string& src, const std::string& dst) {
  ops_.emplace_back(op, src, dst, this);
}

void HdfsOperationSet::Add(HdfsOpType op, const std::string& src, int16_t permissions) {
  ops_.emplace_back(op, src, permissions, this);
}

bool HdfsOperationSet::Execute(HdfsOpThreadPool* pool, bool abort_on_error) {
  {
    std::lock_guard<std::mutex> l(errors_lock_);
    abort_on_error_ = abort_on_error;
  }
  // With no operations nothing would ever count down to zero and set promise_, so waiting would
  // not end.
  if (ops_.empty()) return true;
  // Counted before any is handed out, so the count cannot reach zero while
  // operations are still being offered.
  num_ops_ += static_cast<int64_t>(ops_.size());
  for (const HdfsOp& op : ops_) {
    // A pool that is shut down refuses the operation, which then never runs:
    // it counts as failed and done, or the wait below would never end.
    if (!pool->Offer(op)) {
      // Recorded before the countdown, because this may be the last operation and its failure must
      // be part of the result.
      AddError("Hdfs op (" + op.Description() + ") failed, error was: "
               "the HDFS operation pool is shut down", &op);
      MarkOneOpDone();
    }
  }
  return promise_.Get();
}

void HdfsOperationSet::AddError(const std::string& err, const HdfsOp* op) {
  std::lock_guard<std::mutex> l(errors_lock_);
  // The operation is copied, so the entry stays valid after the worker's own copy is gone.
  errors_.emplace_back(*op, err);
}

void HdfsOperationSet::MarkOneOpDone() {
  // The decrement and the read are one atomic step, so exactly one caller sees zero: three
  // operations see 2, 1 and 0 in some order.
  if (num_ops_.UpdateAndFetch(-1) == 0) {
    bool ok;
    {
      std::lock_guard<std::mutex> l(errors_lock_);
      ok = errors_.empty();
    }
    // The caller may destroy the set as soon as this returns.
    promise_.Set(ok);
  }
}

// Asked once, before an operation starts; one already running is not interrupted by a later
// failure.
bool HdfsOperationSet::ShouldAbort() {
  std::lock_guard<std::mutex> l(errors_lock_);
  return abort_on_error_ && !errors_.empty();
}

}  // namespace orvex
