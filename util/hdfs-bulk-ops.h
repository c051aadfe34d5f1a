// Copyright (c) the Orvex developers.
//
// Many independent HDFS file operations run in parallel on a pool of
// workers, e.g. the directory work and file moves that finish an INSERT.

#ifndef ORVEX_UTIL_HDFS_BULK_OPS_H
#define ORVEX_UTIL_HDFS_BULK_OPS_H

#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/hdfs/hdfs.h"
#include "util/atomic.h"
#include "util/promise.h"
#include "util/thread-pool.h"

namespace orvex {

enum HdfsOpType : int32_t {
  DELETE = 0,
  CREATE_DIR = 1,
  RENAME = 2,
  DELETE_THEN_CREATE = 3,
  CHMOD = 4,
};

class HdfsOperationSet;

// One operation of a set. A value: the pool's queue and workers hold copies
// that point back to their set.
class HdfsOp {
 public:
  // DELETE, CREATE_DIR or DELETE_THEN_CREATE of 'src'.
  HdfsOp(HdfsOpType op, const std::string& src, HdfsOperationSet* op_set);
  // RENAME of 'src' to 'dst'.
  HdfsOp(HdfsOpType op, const std::string& src, const std::string& dst,
         HdfsOperationSet* op_set);
  // CHMOD of 'src' to 'permissions'.
  HdfsOp(HdfsOpType op, const std::string& src, int16_t permissions,
         HdfsOperationSet* op_set);
  // For the pool's queue only.
  HdfsOp();

  HdfsOpType op() const { return op_; }
  const std::string& src() const { return src_; }
  const std::string& dst() const { return dst_; }

  // Runs the operation on a worker thread and reports to the set.
  void Execute() const;

  // "CHMOD /a/b 755", "RENAME /a TO /b", ...
  std::string Description() const;

 private:
  HdfsOpType op_;
  std::string src_;
  std::string dst_;
  int16_t permissions_;
  HdfsOperationSet* op_set_;

  // Records the failure of this operation with 'error_text'.
  void AddError(const std::string& error_text) const;
};

typedef ThreadPool<HdfsOp> HdfsOpThreadPool;

// A new pool, owned by the caller, whose workers ("hdfs-worker(i:n)") run one
// operation per item.
HdfsOpThreadPool* CreateHdfsOpThreadPool(const std::string& name, uint32_t num_threads,
                                         uint32_t max_queue_length);

class HdfsOperationSet {
 public:
  // 'hdfs_connection' is used by every operation; the caller owns it.
  explicit HdfsOperationSet(hdfsFS* hdfs_connection);

  // Add operations; nothing runs until Execute.
  void Add(HdfsOpType op, const std::string& src);
  void Add(HdfsOpType op, const std::string& src, const std::string& dst);
  void Add(HdfsOpType op, const std::string& src, int16_t permissions);

  // Runs every operation on 'pool' and waits for all of them. True when none
  // failed. With 'abort_on_error', operations not yet started when a failure
  // is recorded are skipped. Call once.
  bool Execute(HdfsOpThreadPool* pool, bool abort_on_error);

  typedef std::pair<HdfsOp, std::string> Error;
  typedef std::vector<Error> Errors;

  // The failed operations with their messages, in the order recorded. Read
  // after Execute.
  const Errors& errors() const { return errors_; }

  hdfsFS* hdfs_connection() const { return hdfs_connection_; }

  // Used by the operations, on the workers.
  void AddError(const std::string& err, const HdfsOp* op);
  void MarkOneOpDone();
  bool ShouldAbort();

 private:
  std::vector<HdfsOp> ops_;
  // Set when the last operation is done: true when none failed.
  Promise<bool> promise_;
  AtomicInt<int64_t> num_ops_;
  hdfsFS* hdfs_connection_;
  // Guards errors_ and abort_on_error_.
  std::mutex errors_lock_;
  Errors errors_;
  bool abort_on_error_;
};

}  // namespace orvex

#endif
