// Copyright (c) the Orvex developers.

#include "exec/testutil/plan-runner.h"

#include <atomic>
#include <mutex>

#include <glog/logging.h>

#include "codegen/llvm-codegen.h"
#include "exec/scan-node.h"
#include "runtime/descriptors.h"
#include "runtime/disk-io-mgr.h"
#include "runtime/exec-env.h"
#include "runtime/lib-cache-test-util.h"
#include "runtime/lib-cache.h"
#include "runtime/raw-value.h"
#include "runtime/row-batch.h"
#include "runtime/runtime-state.h"
#include "runtime/timestamp-parse-util.h"
#include "runtime/tuple-row.h"
#include "runtime/tuple.h"
#include "util/cpu-info.h"
#include "util/disk-info.h"
#include "util/mem-info.h"
#include "util/object-pool.h"
#include "util/test-util.h"

namespace orvex {

namespace {

// What the common start-up does for a daemon, once per test process.
void InitProcessOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    CpuInfo::Init();
    DiskInfo::Init();
    MemInfo::Init();
    TimestampParser::Init();
    LlvmCodeGen::InitializeLlvm();
    InitThreadingOnce();
    InitLibCacheForTests();
  });
}

}  // namespace

void InitFragmentTestProcess() { InitProcessOnce(); }

TestFragment::TestFragment(int batch_size) {
  InitProcessOnce();
  // A query of its own: the query's memory tracker is shared by the
  // fragments of one query id, and each fragment here has its own process
  // tracker above it.
  static std::atomic<int64_t> next_query{1};
  fragment_ctx_.query_ctx.query_id.__set_hi(next_query++);
  fragment_ctx_.query_ctx.query_id.__set_lo(2);
  fragment_ctx_.query_ctx.__set_now_string("2014-03-04 05:06:07");
  fragment_ctx_.query_ctx.request.query_options.__set_disable_codegen(true);
  fragment_ctx_.query_ctx.request.query_options.__set_batch_size(batch_size);
  fragment_ctx_.fragment_instance_id.__set_hi(1);
  fragment_ctx_.fragment_instance_id.__set_lo(3);
}

TestFragment::~TestFragment() {
  // As the fragment executor does at its end: the scans' reader contexts
  // go back to the I/O manager.
  if (state_ != nullptr) {
    for (DiskIoMgr::RequestContext* context : *state_->reader_contexts()) {
      state_->io_mgr()->UnregisterContext(context);
    }
    state_->reader_contexts()->clear();
    // And its thread pool leaves the thread manager. Left registered, every
    // later instance on a shared environment got a smaller share of the
    // thread quota (the quota divided by the pools ever registered), so a
    // tool running many scans on one environment started fewer and fewer
    // scanner threads.
    if (state_->resource_pool() != nullptr) {
      state_->exec_env()->thread_mgr()->UnregisterPool(state_->resource_pool());
    }
  }
  // What lives in the state's pool goes with it, before the environment
  // whose trackers it charged.
  state_.reset();
  exec_env_.reset();
}

Status TestFragment::Init(const TDescriptorTable& descs) {
  CHECK(state_ == nullptr) << "one fragment instance per TestFragment";
  ExecEnv* env = shared_exec_env_;
  if (env == nullptr) {
    exec_env_ = has_io_mgr_config_ ? ExecEnv::CreateForTests(-1, io_mgr_config_)
                                   : ExecEnv::CreateForTests();
    env = exec_env_.get();
  }
  state_.reset(new RuntimeState(fragment_ctx_, cgroup_, env));
  if (!state_->init_status().ok()) return state_->init_status();
  // The query option mem_limit (0: none) limits the query's tracker, as the
  // daemon's fragment execution does, unless the test set a limit of its own.
  int64_t mem_limit = query_mem_limit_;
  if (mem_limit < 0 && state_->query_options().mem_limit > 0) {
    mem_limit = state_->query_options().mem_limit;
  }
  Status status = state_->InitMemTrackers(state_->query_id(), nullptr, mem_limit);
  if (!status.ok()) return status;
  status = DescriptorTbl::Create(state_->obj_pool(), descs, &descs_);
  if (!status.ok()) return status;
  state_->set_desc_tbl(descs_);
  return Status::OK;
}

void TestFragment::CompileGeneratedCode() {
  LlvmCodeGen* codegen = state_->codegen();
  if (codegen == nullptr || codegen->is_compiled()) return;
  Status status = codegen->FinalizeModule();
  if (!status.ok()) state_->LogError("Error with codegen for this query: " + status.GetErrorMsg());
}

PlanRunner::PlanRunner(int batch_size) : fragment_(batch_size) {}

PlanRunner::~PlanRunner() { Close(); }

void PlanRunner::AddSource(int node_id, const TestTable* table, int rows_per_batch) {
  AddNode(node_id, [this, table, rows_per_batch](ObjectPool* pool, const TPlanNode& tnode,
                                                 const DescriptorTbl& descs) -> ExecNode* {
    TestSourceNode* node = new TestSourceNode(pool, tnode, descs, table, rows_per_batch);
    source_nodes_[tnode.node_id] = node;
    return node;
  });
}

void PlanRunner::AddNode(int node_id, ExecNode::NodeFactory factory) {
  factories_[node_id] = std::move(factory);
}

TestSourceNode* PlanRunner::source(int node_id) {
  auto it = source_nodes_.find(node_id);
  return it == source_nodes_.end() ? nullptr : it->second;
}

Status PlanRunner::Build(const TPlan& plan, const TDescriptorTable& descs) {
  CHECK(!built_) << "one plan per runner";
  built_ = true;
  Status status = fragment_.Init(descs);
  if (!status.ok()) return status;
  ExecNode::ScopedNodeFactory factory([this](ObjectPool* pool, const TPlanNode& tnode,
                                             const DescriptorTbl& tbl) -> ExecNode* {
    auto it = factories_.find(tnode.node_id);
    return it == factories_.end() ? nullptr : it->second(pool, tnode, tbl);
  });
  status = ExecNode::CreateTree(state()->obj_pool(), plan, fragment_.descs(), &root_);
  if (!status.ok() || root_ == nullptr) return status;
  std::vector<ExecNode*> scan_nodes;
  root_->CollectScanNodes(&scan_nodes);
  for (ExecNode* node : scan_nodes) {
    ScanNode* scan = dynamic_cast<ScanNode*>(node);
    auto ranges = scan_ranges_.find(node->id());
    if (scan != nullptr && ranges != scan_ranges_.end()) scan->SetScanRanges(ranges->second);
  }
  return Status::OK;
}

Status PlanRunner::Prepare() {
  CHECK(root_ != nullptr);
  RETURN_IF_ERROR(root_->Prepare(state()));
  fragment_.CompileGeneratedCode();
  return Status::OK;
}

Status PlanRunner::Open() { return root_->Open(state()); }

Status PlanRunner::GetAll(std::vector<std::string>* rows) {
  RowBatch batch(root_->row_desc(), state()->batch_size(), state()->instance_mem_tracker());
  bool eos = false;
  while (!eos) {
    batch.Reset();
    ++num_get_next_calls_;
    Status status = root_->GetNext(state(), &batch, &eos);
    if (!status.ok()) return status;
    for (int i = 0; i < batch.num_rows(); ++i) {
      rows->push_back(RowText(batch.GetRow(i), root_->row_desc()));
    }
  }
  return Status::OK;
}

void PlanRunner::Close() {
  if (root_ != nullptr) root_->Close(state());
}

Status PlanRunner::Run(const TPlan& plan, const TDescriptorTable& descs,
                       std::vector<std::string>* rows) {
  Status status = Build(plan, descs);
  if (status.ok()) status = Prepare();
  if (status.ok()) status = Open();
  if (status.ok()) status = GetAll(rows);
  Close();
  return status;
}

std::string PlanRunner::RowText(TupleRow* row, const RowDescriptor& row_desc) {
  std::string out;
  const std::vector<TupleDescriptor*>& tuples = row_desc.tuple_descriptors();
  bool first = true;
  for (size_t t = 0; t < tuples.size(); ++t) {
    Tuple* tuple = row->GetTuple(static_cast<int>(t));
    for (const SlotDescriptor* slot : tuples[t]->slots()) {
      if (!slot->is_materialized()) continue;
      if (!first) out += '|';
      first = false;
      const void* value = tuple == nullptr || tuple->IsNull(slot->null_indicator_offset())
                              ? nullptr
                              : tuple->GetSlot(slot->tuple_offset());
      std::string text;
      RawValue::PrintValue(value, slot->type(), -1, &text);
      out += text;
    }
  }
  return out;
}

}  // namespace orvex
