// Copyright (c) the Orvex developers.
//
// Streams for tests and fuzzing: a scan node over one file of the local HDFS
// layer, prepared and opened with an I/O manager of tiny buffers, whose
// reader context serves ScannerContext streams over any range of the file.

#ifndef ORVEX_EXEC_TESTUTIL_STREAM_FIXTURE_H
#define ORVEX_EXEC_TESTUTIL_STREAM_FIXTURE_H

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <glog/logging.h>

#include "exec/hdfs-scan-node.h"
#include "exec/scanner-context.h"
#include "exec/testutil/hdfs-scan-ranges.h"
#include "exec/testutil/plan-builder.h"
#include "exec/testutil/plan-runner.h"
#include "runtime/descriptors.h"
#include "runtime/row-batch.h"
#include "runtime/runtime-state.h"

namespace orvex {

// A scan node over one file, prepared and opened, whose reader context
// serves the streams a test makes.
class StreamFixture {
 public:
  StreamFixture(const std::string& contents, int max_buffer_size, bool string_slot = false) {
    static int next_dir = 0;
    location_ = "/warehouse/streams/d" + std::to_string(next_dir++);
    file_ = HdfsTestRoot::Get()->WriteFile(1, location_, "data", contents);
    int t = builder_.AddTuple({string_slot ? ColumnType(TYPE_STRING) : ColumnType(TYPE_INT)});
    HdfsTableSpec spec;
    HdfsPartitionSpec partition;
    partition.id = 1;
    partition.location = location_;
    spec.partitions.push_back(partition);
    builder_.SetHdfsTable(t, spec);
    ExecEnv::TestIoMgrConfig io;
    io.num_disks = 1;
    io.threads_per_disk = 1;
    io.min_buffer_size = std::min(16, max_buffer_size);
    io.max_buffer_size = max_buffer_size;
    runner_.set_io_mgr_config(io);
    runner_.SetScanRanges(0, OneSplit(file_));
    TPlan plan = PlanBuilder::Flatten(PlanBuilder::HdfsScan(0, t));
    Status status = runner_.Build(plan, builder_.descriptor_table());
    if (status.ok()) {
      node_ = static_cast<HdfsScanNode*>(runner_.root());
      // The fixture takes the ranges itself.
      node_->set_start_scanner_threads(false);
      status = runner_.Prepare();
    }
    if (status.ok()) status = runner_.Open();
    CHECK(status.ok()) << status.GetErrorMsg();
  }

  ~StreamFixture() {
    // What the last batch of a scanner does, then the node's leak checks.
    for (auto& ctx : contexts_) {
      RowBatch* batch = new RowBatch(node_->row_desc(), 1, node_->mem_tracker());
      ctx->AttachCompletedResources(batch, true);
      node_->AddMaterializedRowBatch(batch);
    }
    runner_.Close();
  }

  // A stream over [offset, offset + len) of the file.
  ScannerContext::Stream* Open(int64_t offset, int64_t len, bool try_cache = false) {
    HdfsFileDesc* desc = node_->GetFileDesc(file_.hdfs_path);
    DiskIoMgr::ScanRange* range =
        node_->AllocateScanRange(desc->filename.c_str(), len, offset, 1, 0, try_cache);
    Status status = node_->AddDiskIoRanges({range});
    CHECK(status.ok()) << status.GetErrorMsg();
    DiskIoMgr::ScanRange* ready = nullptr;
    status = state()->io_mgr()->GetNextRange(node_->reader_context(), &ready);
    CHECK(status.ok() && ready == range) << status.GetErrorMsg();
    HdfsPartitionDescriptor* partition = node_->hdfs_table()->GetPartition(1);
    contexts_.emplace_back(new ScannerContext(state(), node_, partition, range));
    return contexts_.back()->GetStream();
  }

  ScannerContext* context() { return contexts_.back().get(); }
  HdfsScanNode* node() { return node_; }
  RuntimeState* state() { return runner_.state(); }
  const HdfsTestFile& file() const { return file_; }

 private:
  std::string location_;
  HdfsTestFile file_;
  PlanBuilder builder_;
  PlanRunner runner_;
  HdfsScanNode* node_ = nullptr;
  std::vector<std::unique_ptr<ScannerContext>> contexts_;
};

}  // namespace orvex

#endif
