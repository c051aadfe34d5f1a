// Copyright (c) the Orvex developers.

#include "exec/blocking-join-node.h"

#include <cstring>

#include <glog/logging.h>

#include "runtime/exec-env.h"
#include "runtime/mem-pool.h"
#include "runtime/row-batch.h"
#include "runtime/runtime-state.h"
#include "runtime/tuple-row.h"
#include "util/cgroups-mgr.h"
#include "util/debug-util.h"
#include "util/runtime-profile.h"
#include "util/stopwatch.h"
#include "util/thread.h"

namespace orvex {

// Shared frame of joins that consume their whole right input, the build side, before they return
// rows for the left, or probe, side. Prepare works out where the right child's tuples sit in the
// output row and allocates the left batch. Open then runs ConstructBuildSide, on its own thread if
// a token and a thread can be had, while it opens the left child, and fetches left batches until
// it has a first row to hand to InitGetNext. CreateOutputRow uses the layout from Prepare to merge
// a left and a build row. A prepared node must be closed before it is destroyed.
const char* BlockingJoinNode::LLVM_CLASS_NAME = "class.orvex::BlockingJoinNode";

BlockingJoinNode::BlockingJoinNode(const std::string& node_name, TJoinOp::type join_op,
                                   ObjectPool* pool, const TPlanNode& tnode,
                                   const DescriptorTbl& descs)
  : ExecNode(pool, tnode, descs),
    node_name_(node_name),
    join_op_(join_op),
    eos_(false),
    left_batch_pos_(0),
    left_side_eos_(false),
    current_left_child_row_(nullptr),
    build_tuple_size_(0),
    result_tuple_row_size_(0),
    add_probe_filters_(false),
    build_timer_(nullptr),
    left_child_timer_(nullptr),
    build_row_counter_(nullptr),
    left_child_row_counter_(nullptr) {}

BlockingJoinNode::~BlockingJoinNode() {
  // A prepared node that was never closed would leave its tracker charged.
  CHECK(left_batch_ == nullptr);
}

Status BlockingJoinNode::Init(const TPlanNode& tnode) { return ExecNode::Init(tnode); }

Status BlockingJoinNode::Prepare(RuntimeState* state) {
  ScopedTimer<MonotonicStopWatch> timer(runtime_profile_->total_time_counter());
  Status status = ExecNode::Prepare(state);
  if (!status.ok()) return status;
  if (children_.size() != 2) {
    return Status(node_name_ + " " + std::to_string(id_) + " has " +
                  std::to_string(children_.size()) + " children instead of two.");
  }
  build_pool_.reset(new MemPool(mem_tracker()));
  build_timer_ = runtime_profile_->AddCounter("BuildTime", TCounterType::TIME_NS);
  left_child_timer_ = runtime_profile_->AddCounter("LeftChildTime", TCounterType::TIME_NS);
  build_row_counter_ = runtime_profile_->AddCounter("BuildRows", TCounterType::UNIT);
  left_child_row_counter_ = runtime_profile_->AddCounter("LeftChildRows", TCounterType::UNIT);

  // The layout comes from outside: a left row that is not the output row's
  // prefix, or a right tuple the output row lacks, would make every output
  // row point at the wrong tuples.
  const std::vector<TupleDescriptor*>& out_tuples = row_descriptor_.tuple_descriptors();
  if (!child(0)->row_desc().IsPrefixOf(row_descriptor_)) {
    return Status(node_name_ + " " + std::to_string(id_) +
                  ": the output row does not start with the left child's tuples.");
  }
  // Size in bytes of one output row, which is an array of tuple pointers: two tuples take 16 bytes
  // with 8-byte pointers.
  result_tuple_row_size_ = static_cast<int>(out_tuples.size() * sizeof(Tuple*));
  const std::vector<TupleDescriptor*>& build_tuples = child(1)->row_desc().tuple_descriptors();
  build_tuple_size_ = static_cast<int>(build_tuples.size());
  build_tuple_idx_.clear();
  build_tuple_idx_.reserve(build_tuple_size_);
  const size_t num_left_tuples = child(0)->row_desc().tuple_descriptors().size();
  for (TupleDescriptor* build_tuple : build_tuples) {
    int idx = RowDescriptor::INVALID_IDX;
    for (size_t i = 0; i < out_tuples.size(); ++i) {
      if (out_tuples[i] == build_tuple) {
        idx = static_cast<int>(i);
        break;
      }
    }
    // An index below num_left_tuples means both children carry the same tuple, so the build side
    // would overwrite a left pointer. With one left and one right tuple the only index accepted is
    // 1.
    if (idx == RowDescriptor::INVALID_IDX || static_cast<size_t>(idx) < num_left_tuples) {
      return Status(node_name_ + " " + std::to_string(id_) + ": tuple " +
                    std::to_string(build_tuple->id()) +
                    " of the right child has no place of its own in the output row.");
    }
    build_tuple_idx_.push_back(idx);
  }
  // Left rows are fetched into a batch as wide as the output row, not the left child's own row;
  // CreateOutputRow relies on this when it copies a full output row from them. Allocating it last
  // means a Prepare that fails earlier leaves it null, which the destructor's check accepts.
  left_batch_.reset(new RowBatch(row_descriptor_, state->batch_size(), mem_tracker()));
  return Status::OK;
}

Status BlockingJoinNode::Open(RuntimeState* state) {
  ScopedTimer<MonotonicStopWatch> timer(runtime_profile_->total_time_counter());
  Status status = ExecNode::Open(state);
  if (!status.ok()) return status;
  if (state->is_cancelled()) return Status::CANCELLED;
  status = state->CheckQueryState();
  if (!status.ok()) return status;

  eos_ = false;
  Promise<Status> build_status;
  std::unique_ptr<Thread> build_thread;
  ThreadResourceMgr::ResourcePool* resource_pool = state->resource_pool();
  // Without a resource pool or a free token the build runs inline, which gives the same result but
  // no overlap with opening the left child.
  bool async_build = resource_pool != nullptr && resource_pool->TryAcquireThreadToken();
  if (async_build) {
    // The lambda holds a reference to a local of Open, so once the thread has started, each way
    // out of Open must first wait for its report and join it.
    Status started = Thread::Create(node_name_, "build thread",
                                    [this, state, &build_status] {
                                      BuildSideThread(state, &build_status);
                                    },
                                    &build_thread);
    if (!started.ok()) {
      // No thread to be had: the build runs on this one, as without a token.
      LOG(WARNING) << started.GetErrorMsg();
      // BuildSideThread normally returns the token; it never ran here, so the token has to be
      // released on this path.
      resource_pool->ReleaseThreadToken(false);
      async_build = false;
    }
  }
  if (async_build) {
    AddRuntimeExecOption("Join Build-Side Prepared Asynchronously");
    if (!state->cgroup().empty()) {
      CgroupsMgr* cgroups_mgr = state->exec_env()->cgroups_mgr();
      Status cgroup_status =
          cgroups_mgr == nullptr
              ? Status("Cannot assign the build thread to cgroup " + state->cgroup() +
                       ": this daemon manages no cgroups.")
              : cgroups_mgr->AssignThreadToCgroup(*build_thread, state->cgroup());
      if (!cgroup_status.ok()) {
        // The build thread reports into 'build_status' and works on this
        // node: both must outlive it.
        build_status.Get();
        build_thread->Join();
        return cgroup_status;
      }
    }
  } else {
    build_status.Set(ConstructBuildSide(state));
  }

  // Overlaps with the build when it runs in its own thread.
  Status open_status = child(0)->Open(state);

  // Blocks until the build is done, even if the left child failed to open. The build's error is
  // tested first, so when both sides fail the caller gets the build's, whichever came first.
  Status result = build_status.Get();
  // The thread has reported and touches nothing more; joining only reaps it.
  if (build_thread != nullptr) build_thread->Join();
  if (!result.ok()) return result;
  if (!open_status.ok()) return open_status;

  // Looks for the first left row. A batch may be empty without the input being at its end, for
  // example when the child's conjuncts dropped all its rows, so only an empty batch together with
  // left_side_eos_ ends the join here.
  while (true) {
    status = child(0)->GetNext(state, left_batch_.get(), &left_side_eos_);
    if (!status.ok()) return status;
    left_child_row_counter_->Update(left_batch_->num_rows());
    left_batch_pos_ = 0;
    if (left_batch_->num_rows() == 0) {
      if (left_side_eos_) {
        // With no left row at all, InitGetNext is still called, with null.
        InitGetNext(nullptr);
        eos_ = true;
        break;
      }
      left_batch_->Reset();
      continue;
    }
    // left_batch_pos_ is the index of the next row to take, so it is 1 after this line.
    current_left_child_row_ = left_batch_->GetRow(left_batch_pos_++);
    InitGetNext(current_left_child_row_);
    break;
  }
  return Status::OK;
}

void BlockingJoinNode::BuildSideThread(RuntimeState* state, Promise<Status>* status) {
  Status build_status;
  {
    // The inner scope ends both timers before the status is reported, so their counters are up to
    // date when Open continues.
    ScopedTimer<MonotonicStopWatch> cpu_timer(state->total_cpu_timer());
    ScopedTimer<MonotonicStopWatch> async_timer(runtime_profile_->total_async_timer());
    build_status = ConstructBuildSide(state);
  }
  // Given back before reporting, so that the token is free when Open goes on.
  state->resource_pool()->ReleaseThreadToken(false);
  status->Set(build_status);
}

void BlockingJoinNode::Close(RuntimeState* state) {
  if (is_closed()) return;
  // The pool is null if Prepare failed before creating it.
  if (build_pool_ != nullptr) build_pool_->FreeAll();
  left_batch_.reset();
  ExecNode::Close(state);
}

// Either row may be null, and its side of the output then gets null tuple pointers. Only pointers
// are copied, so the output row is valid only as long as the tuples of both inputs.
void BlockingJoinNode::CreateOutputRow(TupleRow* out_row, TupleRow* probe_row,
                                       TupleRow* build_row) {
  if (probe_row == nullptr) {
    memset(out_row, 0, result_tuple_row_size_);
  } else {
    // Copies the full output width, including whatever stands in the build positions of the left
    // row. The build pointers must therefore be set afterwards, or this copy would overwrite them.
    memcpy(out_row, probe_row, result_tuple_row_size_);
  }
  if (build_row == nullptr) {
    for (int i = 0; i < build_tuple_size_; ++i) out_row->SetTuple(build_tuple_idx_[i], nullptr);
  } else {
    for (int i = 0; i < build_tuple_size_; ++i) {
      out_row->SetTuple(build_tuple_idx_[i], build_row->GetTuple(i));
    }
  }
}

// Deep-copies the rows into dst's own tuple pool, so that src can be reset and give up its memory
// and buffers. The caller must leave room in dst for all of src's rows; running out stops the
// process at the CHECK.
void BlockingJoinNode::CopyBuildBatch(RowBatch* src, RowBatch* dst) {
  const std::vector<TupleDescriptor*>& descs = child(1)->row_desc().tuple_descriptors();
  for (int i = 0; i < src->num_rows(); ++i) {
    int idx = dst->AddRow();
    CHECK_NE(idx, RowBatch::INVALID_ROW_INDEX);
    src->GetRow(i)->DeepCopy(dst->GetRow(idx), descs, dst->tuple_data_pool(), false);
    dst->CommitLastRow();
  }
  src->Reset();
}

std::string BlockingJoinNode::GetLeftChildRowString(TupleRow* row) {
  std::stringstream out;
  out << "[";
  const std::vector<TupleDescriptor*>& descs = row_descriptor_.tuple_descriptors();
  for (size_t i = 0; i < descs.size(); ++i) {
    if (i > 0) out << " ";
    bool is_build = false;
    for (int idx : build_tuple_idx_) is_build = is_build || idx == static_cast<int>(i);
    // Build positions of a left row are not filled by the left child, so their pointers must not
    // be followed for printing.
    if (is_build) {
      out << "null";
    } else {
      out << PrintTuple(row->GetTuple(i), *descs[i]);
    }
  }
  out << "]";
  return out.str();
}

void BlockingJoinNode::DebugString(int indentation_level, std::stringstream* out) const {
  *out << std::string(indentation_level * 2, ' ');
  *out << node_name_;
  *out << "(eos=" << (eos_ ? "true" : "false") << " left_batch_pos=" << left_batch_pos_;
  // Called inside the open parenthesis, so what it adds appears among this node's fields, before
  // the base class's output.
  AddToDebugString(indentation_level, out);
  ExecNode::DebugString(indentation_level, out);
  *out << ")";
}

}  // namespace orvex
