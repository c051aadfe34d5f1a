// Copyright (c) the Orvex developers.
//
// Runs a plan as the fragment executor does, in one test process: a test
// execution environment and a fragment instance's runtime state, the tree
// built with ExecNode::CreateTree (source nodes of the plan served from
// TestTables), then Prepare, Open, GetNext until the end of the stream and
// Close on the root, collecting the rows as text.
//
//   PlanRunner runner;
//   runner.AddSource(1, &table);
//   std::vector<std::string> rows;
//   ASSERT_OK(runner.Run(plan, builder.descriptor_table(), &rows));

#ifndef ORVEX_EXEC_TESTUTIL_PLAN_RUNNER_H
#define ORVEX_EXEC_TESTUTIL_PLAN_RUNNER_H

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/status.h"
#include "exec/exec-node.h"
#include "exec/testutil/test-source-node.h"
#include "generated/Descriptors_types.h"
#include "generated/OrvexInternalService_types.h"
#include "generated/PlanNodes_types.h"
#include "runtime/exec-env.h"

namespace orvex {

class DescriptorTbl;
class ObjectPool;
class RuntimeState;

// What the common start-up of a daemon does that fragment code needs (CPU,
// disk and memory descriptions, timestamp parser, LLVM, threads, library
// cache); once per process. TestFragment calls it; tests that build their
// own fragment instances call it first.
void InitFragmentTestProcess();

// A fragment instance for tests: a test execution environment and the
// instance's runtime state with its memory trackers and descriptor table.
// Code generation is off unless a test clears the query option
// disable_codegen (the program must then load the IR module: see
// orvex_codegen_program).
class TestFragment {
 public:
  explicit TestFragment(int batch_size = 1024);
  ~TestFragment();

  // The fragment's query options, before Init.
  TQueryOptions* query_options() { return &fragment_ctx_.query_ctx.request.query_options; }
  // The fragment instance's context (its index among the instances), before
  // Init.
  TPlanFragmentInstanceCtx* fragment_ctx() { return &fragment_ctx_; }
  // The cgroup the instance's threads belong to, before Init. The test
  // environment manages no cgroups, so naming one makes every assignment of
  // a thread to it fail.
  void set_cgroup(const std::string& cgroup) { cgroup_ = cgroup; }

  // The query's memory limit in bytes (none by default), before Init.
  void set_query_mem_limit(int64_t bytes) { query_mem_limit_ = bytes; }

  // An environment of the caller's, which must outlive the fragment,
  // instead of a new one (before Init): several fragments in turn then share
  // one I/O manager and its buffers, as a daemon's fragments do.
  void set_exec_env(ExecEnv* env) { shared_exec_env_ = env; }
  // The test environment's I/O manager (disks, threads per disk, buffer
  // sizes), before Init; without, the I/O manager flags choose.
  void set_io_mgr_config(const ExecEnv::TestIoMgrConfig& config) {
    io_mgr_config_ = config;
    has_io_mgr_config_ = true;
  }

  // Creates the state and the descriptor table of 'descs'.
  Status Init(const TDescriptorTable& descs);

  RuntimeState* state() { return state_.get(); }
  const DescriptorTbl& descs() const { return *descs_; }

  // What the fragment executor does between preparing and opening the
  // tree: compiles the code generated while preparing, when there is a code
  // generator (calls of user functions make one even with code generation
  // off). A failure goes to the error log as "Error with codegen for this
  // query: ..." and the fragment runs on. No code can be generated after it.
  void CompileGeneratedCode();

 private:
  TPlanFragmentInstanceCtx fragment_ctx_;
  std::string cgroup_;
  ExecEnv::TestIoMgrConfig io_mgr_config_;
  bool has_io_mgr_config_ = false;
  std::unique_ptr<ExecEnv> exec_env_;
  ExecEnv* shared_exec_env_ = nullptr;
  std::unique_ptr<RuntimeState> state_;
  DescriptorTbl* descs_ = nullptr;
  int64_t query_mem_limit_ = -1;
};

class PlanRunner {
 public:
  // Batches of 'batch_size' rows.
  explicit PlanRunner(int batch_size = 1024);
  ~PlanRunner();

  // The fragment's query options, before Build.
  TQueryOptions* query_options() { return fragment_.query_options(); }
  // The fragment instance's context, before Build.
  TPlanFragmentInstanceCtx* fragment_ctx() { return fragment_.fragment_ctx(); }
  // The query's memory limit, before Build.
  void set_query_mem_limit(int64_t bytes) { fragment_.set_query_mem_limit(bytes); }
  // The fragment instance's cgroup, before Build.
  void set_cgroup(const std::string& cgroup) { fragment_.set_cgroup(cgroup); }

  // Node 'node_id' of the plan becomes a TestSourceNode serving 'table'
  // (which must outlive the runner) in batches of 'rows_per_batch'.
  void AddSource(int node_id, const TestTable* table, int rows_per_batch = 1024);
  // Node 'node_id' of the plan is made by 'factory' (a test's own node).
  void AddNode(int node_id, ExecNode::NodeFactory factory);

  // The scan ranges Build hands scan node 'node_id' (SetScanRanges), as the
  // fragment executor does; scan nodes without are left to the test.
  void SetScanRanges(int node_id, const std::vector<TScanRangeParams>& ranges) {
    scan_ranges_[node_id] = ranges;
  }
  // A shared environment instead of a new one, before Build (see
  // TestFragment::set_exec_env).
  void set_exec_env(ExecEnv* env) { fragment_.set_exec_env(env); }
  // The test environment's I/O manager, before Build.
  void set_io_mgr_config(const ExecEnv::TestIoMgrConfig& config) {
    fragment_.set_io_mgr_config(config);
  }

  // The runtime state and the tree. Unknown node ids in the plan are built
  // by the operators of this build.
  Status Build(const TPlan& plan, const TDescriptorTable& descs);

  // Each step on the root (Prepare ends with the fragment's
  // CompileGeneratedCode, as the fragment executor compiles once every node
  // is prepared). GetAll calls GetNext with a freshly reset batch
  // until the end of the stream and appends each row as PrintRow text
  // (values separated by '|', see RowText).
  Status Prepare();
  Status Open();
  Status GetAll(std::vector<std::string>* rows);
  void Close();

  // Build, Prepare, Open, GetAll; Close also after an error.
  Status Run(const TPlan& plan, const TDescriptorTable& descs, std::vector<std::string>* rows);

  // The values of every slot of every tuple of the row, in order, as
  // RawValue prints them ("NULL" for NULL and for the slots of a null
  // tuple), separated by '|'.
  static std::string RowText(TupleRow* row, const RowDescriptor& row_desc);

  ExecNode* root() { return root_; }
  RuntimeState* state() { return fragment_.state(); }
  // The source node built for 'node_id', or null.
  TestSourceNode* source(int node_id);
  // GetNext calls on the root so far.
  int num_get_next_calls() const { return num_get_next_calls_; }

 private:
  TestFragment fragment_;
  bool built_ = false;
  ExecNode* root_ = nullptr;
  std::map<int, ExecNode::NodeFactory> factories_;
  std::map<int, TestSourceNode*> source_nodes_;
  // Kept alive while the nodes read them.
  std::map<int, std::vector<TScanRangeParams>> scan_ranges_;
  int num_get_next_calls_ = 0;
};

}  // namespace orvex

#endif
