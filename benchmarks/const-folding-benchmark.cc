// Copyright (c) the Orvex developers.
//
// Planning with constant folding through the back end (the natives
// registered as a daemon registers them) against planning the same
// statement with its constants left to execution, in the same run: a
// statement whose constants the back end evaluates in one call while
// planning should cost little more than the planning itself.
//
// BM_InListPlanFoldedOverUnfolded: `select a from t1 where a in (<N>
// literals>)` against an INT column, each literal widened by the planner;
// the createExecRequest round trip through JNI, folded (subject) over
// unfolded (peer, orvex.planner.fold_constants=false).

#include <stdlib.h>

#include <string>

#include <benchmark/benchmark.h>

#include "benchmarks/paired-run.h"
#include "exec/testutil/plan-runner.h"
#include "generated/Frontend_types.h"
#include "platform/java/planner-test-util.h"
#include "runtime/exec-env.h"
#include "service/morrow.h"
#include "util/jni-util.h"

using namespace orvex;

namespace {

TestFrontend* frontend = nullptr;

std::string InListStatement(int n) {
  std::string s = "select a from t1 where a in (";
  for (int i = 1; i <= n; ++i) s += (i > 1 ? ", " : "") + std::to_string(i);
  return s + ")";
}

// The plan's literals: every one of the list once folded, and so many
// casts left when not.
size_t Casts(const TExecRequest& r) {
  size_t casts = 0;
  for (const TPlanFragment& f : r.query_exec_request.fragments) {
    for (const TPlanNode& n : f.plan.nodes) {
      for (const TExpr& e : n.conjuncts) {
        for (const TExprNode& node : e.nodes) casts += node.node_type == TExprNodeType::CAST_EXPR;
      }
    }
  }
  return casts;
}

void BM_InListPlanFoldedOverUnfolded(benchmark::State& state) {
  if (frontend == nullptr) return state.SkipWithError("no planner");
  const int n = static_cast<int>(state.range(0));
  const std::string stmt = InListStatement(n);
  JNIEnv* env = getJNIEnv();
  std::string error;
  auto plan = [&](bool fold) {
    if (!fold) SetProperty(env, "orvex.planner.fold_constants", "false");
    TExecRequest r;
    Status s = frontend->Exec(stmt, &r, "default", 1);
    if (!fold) SetProperty(env, "orvex.planner.fold_constants", nullptr);
    if (!s.ok()) {
      error = s.GetErrorMsg();
    } else if (Casts(r) != (fold ? 0u : static_cast<size_t>(n))) {
      error = "the plan holds " + std::to_string(Casts(r)) + " casts";
    }
  };
  // Warm both up, and check what each plans.
  for (int i = 0; i < 20 && error.empty(); ++i) {
    plan(true);
    plan(false);
  }
  if (!error.empty()) return state.SkipWithError(error.c_str());
  RunPaired(state, "folded_over_unfolded", 1, [&] { plan(true); }, [&] { plan(false); });
  if (!error.empty()) state.SkipWithError(error.c_str());
}
BENCHMARK(BM_InListPlanFoldedOverUnfolded)->Arg(2000)->Arg(100)->Unit(benchmark::kMillisecond)->Iterations(50);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  TempDir catalog_dir;
  TempDir hdfs_root;
  setenv("ORVEX_HDFS_ROOT", hdfs_root.path().c_str(), 1);
  setenv("CLASSPATH", ORVEX_TEST_CLASSPATH, 1);
  InitFragmentTestProcess();
  Status status = JniUtil::Init();
  if (!status.ok()) {
    fprintf(stderr, "%s\n", status.GetErrorMsg().c_str());
    return 1;
  }
  ExecEnv* exec_env = ExecEnv::CreateForTests().release();
  InitMorrow();
  WriteCatalogFiles(catalog_dir.path(), FixtureObjects());
  SetProperty(getJNIEnv(), "orvex.planner.catalog_dir", catalog_dir.path().c_str());
  frontend = new TestFrontend(&status);
  if (!status.ok()) {
    fprintf(stderr, "%s\n", status.GetErrorMsg().c_str());
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  (void)exec_env;
  return 0;
}
