// Copyright (c) the Orvex developers.
//
// What the plan fragment executor adds to running a fragment instance.
//
// BM_OpenOverGetNextLoop: 10M BIGINT rows in batches of 1024 from a source
// of prebuilt tuples through a select into a sink that only counts rows.
// Subject: an executor per run (Prepare, Open driving every batch into the
// sink, Close). Peer: the same instance's runtime state and tree built in
// the same environment and read by a plain GetNext loop into one reused
// batch. Counter
// open_over_loop (goal <= 1.05).
//
// BM_InstanceStart: Prepare + Open + Close of a five-node fragment (source,
// select, aggregation, select, top-n) over 16 rows, the per-instance part of
// starting a query: counter instance_us (microseconds per instance), and
// start_over_direct against building, preparing, opening, reading and
// closing the same tree in the same environment without the executor.

#include <cstdint>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>
#include <gflags/gflags.h>

#include "benchmarks/paired-run.h"
#include "benchmarks/tuple-source.h"
#include "exec/data-sink.h"
#include "exec/testutil/agg-builder.h"
#include "exec/testutil/fragment-harness.h"
#include "exec/testutil/plan-builder.h"
#include "exec/testutil/plan-runner.h"
#include "runtime/descriptors.h"
#include "runtime/exec-env.h"
#include "runtime/mem-pool.h"
#include "runtime/mem-tracker.h"
#include "runtime/plan-fragment-executor.h"
#include "runtime/row-batch.h"
#include "runtime/runtime-state.h"
#include "runtime/thread-resource-mgr.h"
#include "util/object-pool.h"

DEFINE_int64(executor_rows, 10000000, "Rows of BM_OpenOverGetNextLoop");

namespace orvex {
namespace {

// Counts the rows it is sent.
class CountingSink : public DataSink {
 public:
  explicit CountingSink(int64_t* rows) : rows_(rows) {}
  Status Prepare(RuntimeState*) override { return Status::OK; }
  Status Open(RuntimeState*) override { return Status::OK; }
  Status Send(RuntimeState*, RowBatch* batch, bool) override {
    *rows_ += batch->num_rows();
    return Status::OK;
  }
  void Close(RuntimeState*) override { closed_ = true; }
  RuntimeProfile* profile() override { return nullptr; }

 private:
  int64_t* rows_;
};

struct Fixture {
  PlanBuilder builder;
  int tuple = 0;
  int agg_tuple = 0;
  int top_tuple = 0;
  std::vector<int64_t> values;
  ObjectPool pool;
  MemTracker tracker;
  std::unique_ptr<MemPool> mem_pool;
  std::vector<Tuple*> tuples;
  std::vector<Tuple*> few_tuples;
  std::unique_ptr<ExecEnv> env;

  Fixture() {
    InitFragmentTestProcess();
    env = ExecEnv::CreateForTests();
    tuple = builder.AddTuple({TYPE_BIGINT});
    agg_tuple = builder.AddTuple({TYPE_BIGINT, TYPE_BIGINT});
    top_tuple = builder.AddTuple({TYPE_BIGINT, TYPE_BIGINT});
    DescriptorTbl* descs = nullptr;
    CHECK(DescriptorTbl::Create(&pool, builder.descriptor_table(), &descs).ok());
    mem_pool.reset(new MemPool(&tracker));
    for (int64_t i = 0; i < FLAGS_executor_rows; ++i) values.push_back(SpreadKey(i));
    tuples = MakeBigintTuples(descs->GetTupleDescriptor(tuple), mem_pool.get(), {&values});
    few_tuples.assign(tuples.begin(), tuples.begin() + 16);
  }

  // Source (node 1) under a select keeping every row.
  TPlan SelectPlan() {
    PlanNodeSpec select = PlanBuilder::Node(TPlanNodeType::SELECT_NODE, 2, {tuple});
    select.Conjunct(ExprBuilder::Call(
        "ne", {builder.SlotRef(tuple, 0), ExprBuilder::IntLiteral(TYPE_BIGINT, 12345)}));
    select.Child(PlanBuilder::Source(1, tuple));
    return PlanBuilder::Flatten(select);
  }

  // source -> select -> aggregation -> select -> top-n.
  TPlan FiveNodePlan() {
    using namespace agg_builder;
    PlanNodeSpec select = PlanBuilder::Node(TPlanNodeType::SELECT_NODE, 2, {tuple});
    select.Conjunct(ExprBuilder::Call(
        "ne", {builder.SlotRef(tuple, 0), ExprBuilder::IntLiteral(TYPE_BIGINT, 12345)}));
    select.Child(PlanBuilder::Source(1, tuple));
    PlanNodeSpec agg = AggNode(3, agg_tuple, {builder.SlotRef(tuple, 0)},
                               {AggExpr(CountStar(), {})}, false, true, select);
    PlanNodeSpec select2 = PlanBuilder::Node(TPlanNodeType::SELECT_NODE, 4, {agg_tuple});
    select2.Conjunct(ExprBuilder::Call(
        "gt", {builder.SlotRef(agg_tuple, 1), ExprBuilder::IntLiteral(TYPE_BIGINT, 0)}));
    select2.Child(agg);
    PlanNodeSpec top = PlanBuilder::Node(TPlanNodeType::SORT_NODE, 5, {top_tuple});
    TSortNode sort;
    sort.sort_info.ordering_exprs.push_back(builder.SlotRef(top_tuple, 1));
    sort.sort_info.__set_sort_tuple_slot_exprs(
        {builder.SlotRef(agg_tuple, 0), builder.SlotRef(agg_tuple, 1)});
    sort.sort_info.is_asc_order.push_back(false);
    sort.sort_info.nulls_first.push_back(false);
    sort.use_top_n = true;
    top.tnode.__set_sort_node(sort);
    top.Limit(10);
    top.Child(select2);
    return PlanBuilder::Flatten(top);
  }

  ExecNode::NodeFactory Source(const std::vector<Tuple*>* rows) {
    return [rows](ObjectPool* pool, const TPlanNode& tnode, const DescriptorTbl& descs) {
      return new TupleSourceNode(pool, tnode, descs, rows);
    };
  }

  // An executor run into a counting sink; the rows counted.
  int64_t RunExecutor(const TExecPlanFragmentParams& request, const std::vector<Tuple*>* rows) {
    FragmentSources sources;
    sources.AddNode(1, Source(rows));
    int64_t counted = 0;
    PlanFragmentExecutor executor(env.get(), {});
    executor.set_sink_factory_for_testing(
        [&counted](ObjectPool*, const TDataSink&, const std::vector<TExpr>&,
                   const TPlanFragmentExecParams&, const RowDescriptor&,
                   std::unique_ptr<DataSink>* sink) {
          sink->reset(new CountingSink(&counted));
          return Status::OK;
        });
    Status status = executor.Prepare(request);
    if (status.ok()) status = executor.Open();
    executor.Close();
    CHECK(status.ok()) << status.GetErrorMsg();
    return counted;
  }

  // The same instance without the executor: its runtime state, trackers,
  // descriptors and tree made here in the same environment, then a plain
  // GetNext loop into one reused batch; the rows read.
  int64_t RunDirect(const TExecPlanFragmentParams& request, const std::vector<Tuple*>* rows) {
    FragmentSources sources;
    sources.AddNode(1, Source(rows));
    int64_t counted = 0;
    {
      RuntimeState state(request.fragment_instance_ctx, "", env.get());
      CHECK(state.InitMemTrackers(state.query_id(), &request.params.request_pool, -1).ok());
      DescriptorTbl* descs = nullptr;
      CHECK(DescriptorTbl::Create(state.obj_pool(), request.desc_tbl, &descs).ok());
      state.set_desc_tbl(descs);
      ExecNode* root = nullptr;
      CHECK(ExecNode::CreateTree(state.obj_pool(), request.fragment.plan, *descs, &root).ok());
      CHECK(root->Prepare(&state).ok());
      CHECK(root->Open(&state).ok());
      {
        RowBatch batch(root->row_desc(), state.batch_size(), state.instance_mem_tracker());
        bool eos = false;
        while (!eos) {
          batch.Reset();
          CHECK(root->GetNext(&state, &batch, &eos).ok());
          counted += batch.num_rows();
        }
      }
      root->Close(&state);
      env->thread_mgr()->UnregisterPool(state.resource_pool());
    }
    return counted;
  }
};

Fixture* GetFixture() {
  static Fixture* fixture = new Fixture();
  return fixture;
}

void BM_OpenOverGetNextLoop(benchmark::State& state) {
  Fixture* f = GetFixture();
  TPlan plan = f->SelectPlan();
  TExecPlanFragmentParams request = FragmentRequest(plan, f->builder.descriptor_table());
  int64_t rows = static_cast<int64_t>(f->tuples.size());
  RunPaired(state, "open_over_loop", rows,
            [&] { CHECK_EQ(rows, f->RunExecutor(request, &f->tuples)); },
            [&] { CHECK_EQ(rows, f->RunDirect(request, &f->tuples)); });
}
BENCHMARK(BM_OpenOverGetNextLoop)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_InstanceStart(benchmark::State& state) {
  Fixture* f = GetFixture();
  TPlan plan = f->FiveNodePlan();
  TExecPlanFragmentParams request = FragmentRequest(plan, f->builder.descriptor_table());
  const int kPerStep = 20;
  RunPaired(state, "start_over_direct", kPerStep,
            [&] {
              for (int i = 0; i < kPerStep; ++i) f->RunExecutor(request, &f->few_tuples);
            },
            [&] {
              for (int i = 0; i < kPerStep; ++i) f->RunDirect(request, &f->few_tuples);
            });
  state.counters["instance_us"] = state.counters["subject_ns"] / 1000;
}
BENCHMARK(BM_InstanceStart)->Unit(benchmark::kMillisecond)->Iterations(50);

}  // namespace
}  // namespace orvex

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  gflags::ParseCommandLineFlags(&argc, &argv, true);
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
