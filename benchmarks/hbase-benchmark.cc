// Copyright (c) the Orvex developers.
//
// HBase access through JNI against Java loops in the same JVM doing the
// client calls alone (the JNI floor), in one run (paired-run.h), over the
// HBase stand-in's in-memory tables:
// - scan: the HBase scan node's GetNext over 1M rows x 5 text columns, each
//   value converted into its slot, over a Java scan that copies each cell's
//   value once from Result.rawCells(); complete rows, and rows missing one
//   column (so the family and qualifier comparisons run);
// - insert: the HBase table sink over batches of 1024 rows of a key and 8
//   INT columns (text cells), over a Java loop building the same Puts from
//   byte arrays encoded beforehand; the stand-in counts and drops the puts.
// Runs its own JVM, without -Xcheck:jni.

#include <stdlib.h>
#include <sys/stat.h>

#include <cstdarg>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "benchmarks/paired-run.h"
#include "exec/data-sink.h"
#include "exec/hbase-table-scanner.h"
#include "exec/hbase-table-writer.h"
#include "exec/testutil/plan-builder.h"
#include "exec/testutil/plan-runner.h"
#include "exec/testutil/test-source-node.h"
#include "runtime/hbase-table-factory.h"
#include "runtime/row-batch.h"
#include "runtime/runtime-state.h"
#include "util/jni-util.h"
#include "util/scoped-temp-dir.h"

using namespace orvex;

namespace {

// Measures a native scan and a native insert, each paired with a static Java method that does the
// floor's work. main starts the JVM, looks up the two Java classes and seeds the scan tables
// before a benchmark runs. The native sides build a whole plan, run it and close it in each step,
// so setup is part of their time. Failures inside the steps only set a flag, which is reported
// once the paired run is over.
constexpr int kScanRows = 1000000;
constexpr int kScanCols = 5;
constexpr int kBatch = 1024;
constexpr int kPutBatches = 100;
constexpr int kPutCols = 8;

// Both are global references set once in main; the benchmarks use them without a null check.
jclass bench_cl = nullptr;
jclass control_cl = nullptr;

// For static methods returning void; the arguments after 'sig' must match it. On false the Java
// exception is still pending, and the caller has to deal with it before making further JNI calls.
bool CallStatic(JNIEnv* env, jclass cl, const char* name, const char* sig, ...) {
  jmethodID id = env->GetStaticMethodID(cl, name, sig);
  if (env->ExceptionCheck()) return false;
  va_list args;
  va_start(args, sig);
  env->CallStaticVoidMethodV(cl, id, args);
  va_end(args);
  return !env->ExceptionCheck();
}

// The table of the scan benchmarks: 'skip' is the column every row lacks
// (-1: none).
std::string ScanTable(int skip) { return skip < 0 ? "scan_full" : "scan_missing"; }

// One scan of the table through the node; the rows read, or -1.
int64_t ScanThroughNode(const std::string& table) {
  if (!HBaseTableFactory::Init().ok()) return -1;
  PlanBuilder b;
  std::vector<ColumnType> types = {TYPE_STRING};
  // types and cols run in parallel: slot i of the tuple is described by cols[i]. The first entry
  // is a STRING, then c0 to c4 are INT slots, so the scan has to convert each of their text
  // values.
  std::vector<HBaseColumnSpec> cols = {{"d", "", false}};
  for (int c = 0; c < kScanCols; ++c) {
    types.push_back(TYPE_INT);
    cols.push_back({"d", "c" + std::to_string(c), false});
  }
  int t = b.AddTuple(types);
  b.SetHBaseTable(t, table, cols);
  PlanRunner runner(kBatch);
  runner.SetScanRanges(1, {PlanBuilder::HBaseKeyRange("", "")});
  // The steps stop at the first failure, and Close runs in that case too.
  if (!runner.Build(PlanBuilder::Flatten(PlanBuilder::HBaseScan(1, t, table)),
                    b.descriptor_table()).ok() ||
      !runner.Prepare().ok() || !runner.Open().ok()) {
    runner.Close();
    return -1;
  }
  RowBatch batch(runner.root()->row_desc(), kBatch, runner.state()->instance_mem_tracker());
  int64_t rows = 0;
  bool eos = false;
  while (!eos) {
    // Empties the reused batch, so that num_rows below counts just the rows of this GetNext. The
    // call that sets eos can still return rows, which is why they are added before the loop tests
    // it.
    batch.Reset();
    if (!runner.root()->GetNext(runner.state(), &batch, &eos).ok()) {
      rows = -1;
      break;
    }
    rows += batch.num_rows();
  }
  runner.Close();
  return rows;
}

void BM_HBaseScan(benchmark::State& state) {
  const int skip = static_cast<int>(state.range(0));
  JNIEnv* env = getJNIEnv();
  // Holds the local references made below, such as the table name.
  JniLocalFrame frame;
  if (env == nullptr || !frame.push(env).ok()) return state.SkipWithError("no JVM");
  jmethodID floor = env->GetStaticMethodID(bench_cl, "scanFloor", "(Ljava/lang/String;I)J");
  jstring table = env->NewStringUTF(ScanTable(skip).c_str());
  bool failed = false;
  int64_t total = 0;
  // Both tables have this many rows, as a row lacking one column still counts as a row. Comparing
  // with it also catches the -1 of a failed scan.
  const int64_t expected = kScanRows;
  RunPaired(state, skip < 0 ? "scan_over_java_floor" : "scan_missing_over_java_floor", kScanRows,
            [&] { failed |= ScanThroughNode(ScanTable(skip)) != expected; },
            [&] {
              total += env->CallStaticLongMethod(bench_cl, floor, table, kScanCols);
              failed |= env->ExceptionCheck();
            });
  benchmark::DoNotOptimize(total);
  if (failed) {
    JniUtil::GetJniExceptionMsg(env).IgnoreError();
    state.SkipWithError("a scan failed");
  }
  state.counters["rows_per_s"] = benchmark::Counter(
      static_cast<double>(kScanRows) * state.iterations(), benchmark::Counter::kIsRate);
}
// -1 scans the complete table, 2 the one whose rows lack column 2. ScanTable looks only at the
// sign, so the 2 has to agree with the value main passes to seed.
BENCHMARK(BM_HBaseScan)->Arg(-1)->Arg(2)->Unit(benchmark::kMillisecond)->Iterations(3);

// kPutBatches batches of kBatch rows through the sink; false on error.
bool InsertThroughSink(const TestTable& source) {
  if (!HBaseTableFactory::Init().ok()) return false;
  PlanBuilder b;
  int src = b.AddTuple(source.types());
  std::vector<HBaseColumnSpec> cols = {{"d", "", false}};
  for (int c = 0; c < kPutCols; ++c) cols.push_back({"d", "c" + std::to_string(c), false});
  // The table has a tuple of its own, all STRING, apart from the source tuple the rows arrive in.
  // The output expressions below read the source tuple, and expression i feeds column i: the key
  // first, then c0 to c7.
  int table_id = b.SetHBaseTable(
      b.AddTuple(std::vector<ColumnType>(cols.size(), ColumnType(TYPE_STRING))), "put_sink", cols);
  std::vector<TExpr> exprs;
  for (size_t i = 0; i < cols.size(); ++i) exprs.push_back(b.SlotRef(src, static_cast<int>(i)));
  PlanRunner runner(kBatch);
  runner.AddSource(1, &source, kBatch);
  // From here on a failure only clears ok, and the later steps are skipped through the && chains.
  // That keeps root() from being used after a failed Build and lets all paths share the cleanup at
  // the end.
  bool ok = runner.Build(PlanBuilder::Flatten(PlanBuilder::Source(1, src)),
                         b.descriptor_table()).ok() &&
            runner.Prepare().ok() && runner.Open().ok();
  TDataSink tsink;
  tsink.type = TDataSinkType::TABLE_SINK;
  TTableSink table_sink;
  table_sink.target_table_id = table_id;
  table_sink.type = TTableSinkType::HBASE;
  tsink.__set_table_sink(table_sink);
  std::unique_ptr<DataSink> sink;
  ok = ok && DataSink::CreateDataSink(runner.state()->obj_pool(), tsink, exprs,
                                      TPlanFragmentExecParams(), runner.root()->row_desc(),
                                      &sink).ok();
  ok = ok && sink->Prepare(runner.state()).ok() && sink->Open(runner.state()).ok();
  if (ok) {
    RowBatch batch(runner.root()->row_desc(), kBatch, runner.state()->instance_mem_tracker());
    bool eos = false;
    while (ok && !eos) {
      batch.Reset();
      // Send is also given eos, so the sink learns which batch is the last, and that batch is sent
      // even if it is empty.
      ok = runner.root()->GetNext(runner.state(), &batch, &eos).ok() &&
           sink->Send(runner.state(), &batch, eos).ok();
    }
  }
  // The sink was created in the runner's object pool and state, so it closes before the runner
  // does. It is null when an earlier step failed.
  if (sink != nullptr) sink->Close(runner.state());
  runner.Close();
  return ok;
}

void BM_HBaseInsert(benchmark::State& state) {
  JNIEnv* env = getJNIEnv();
  JniLocalFrame frame;
  if (env == nullptr || !frame.push(env).ok()) return state.SkipWithError("no JVM");
  std::vector<TestColumn> columns = {{"k", TYPE_STRING}};
  for (int c = 0; c < kPutCols; ++c) columns.push_back({"c" + std::to_string(c), TYPE_INT});
  TestTable source("src", columns);
  // 100 * 1024 = 102400 rows, built once outside the timed steps. Keys and values depend on r %
  // kBatch, so every batch repeats the same 1024 keys: row 1025 has key k00000001 and, in c3, 1 *
  // 7 + 3 = 10.
  for (int r = 0; r < kPutBatches * kBatch; ++r) {
    TestTable::Row row;
    char key[12];
    snprintf(key, sizeof(key), "k%08d", r % kBatch);
    row.push_back(std::string(key));
    for (int c = 0; c < kPutCols; ++c) row.push_back(std::to_string((r % kBatch) * 7 + c));
    source.AddRow(row);
  }
  jmethodID floor = env->GetStaticMethodID(bench_cl, "putFloor", "(Ljava/lang/String;III)J");
  jmethodID put_calls = env->GetStaticMethodID(control_cl, "putCalls", "()J");
  jstring table = env->NewStringUTF("put_floor");
  CallStatic(env, control_cl, "setDiscardPuts", "(Z)V", static_cast<jboolean>(true));
  // The counter lives in the JVM and keeps its value between calls of this benchmark, so only the
  // difference from this reading belongs to the run.
  const int64_t calls_before = env->CallStaticLongMethod(control_cl, put_calls);
  bool failed = false;
  int64_t puts = 0;
  RunPaired(state, "insert_over_java_floor", static_cast<int64_t>(kPutBatches) * kBatch,
            [&] { failed |= !InsertThroughSink(source); },
            [&] {
              puts += env->CallStaticLongMethod(bench_cl, floor, table, kPutBatches, kBatch,
                                                kPutCols);
              failed |= env->ExceptionCheck();
            });
  benchmark::DoNotOptimize(puts);
  const int64_t calls = env->CallStaticLongMethod(control_cl, put_calls) - calls_before;
  if (failed || env->ExceptionCheck()) {
    JniUtil::GetJniExceptionMsg(env).IgnoreError();
    return state.SkipWithError("an insert failed");
  }
  // One put call per batch on both sides.
  if (calls != 2 * kPutBatches * static_cast<int64_t>(state.iterations())) {
    state.SkipWithError("put calls are not one per batch");
  }
  // Rows of one side only. The cell rate below leaves out the key: 8 cells a row, 819200 an
  // iteration.
  const double rows = static_cast<double>(kPutBatches) * kBatch * state.iterations();
  state.counters["puts_per_s"] = benchmark::Counter(rows, benchmark::Counter::kIsRate);
  state.counters["cells_per_s"] =
      benchmark::Counter(rows * kPutCols, benchmark::Counter::kIsRate);
  state.counters["put_calls"] = static_cast<double>(calls);
}
BENCHMARK(BM_HBaseInsert)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  ScopedTempDir root;
  // The environment has to be complete before the JVM is created, since the class path and the JVM
  // options are taken from it at that point. The last argument replaces inherited values, so
  // options set by the caller do not reach this JVM.
  setenv("ORVEX_HBASE_ROOT", root.path().c_str(), 1);
  setenv("CLASSPATH", ORVEX_TEST_CLASSPATH, 1);
  setenv("LIBHDFS_OPTS", "-Xmx3g", 1);
  InitFragmentTestProcess();
  for (const char* t : {"scan_full", "scan_missing", "put_sink", "put_floor"}) {
    mkdir((root.path() + "/" + t).c_str(), 0755);
  }
  // JniUtil comes first, as the other three need the JVM.
  if (!JniUtil::Init().ok() || !HBaseTableScanner::Init().ok() ||
      !HBaseTableFactory::Init().ok() || !HBaseTableWriter::InitJNI().ok()) {
    return 1;
  }
  JNIEnv* env = getJNIEnv();
  // FindClass returns a local reference; the global one stays valid in whatever frame or thread a
  // benchmark runs. A class that is not found leaves an exception and a null, both tested below.
  bench_cl = static_cast<jclass>(env->NewGlobalRef(env->FindClass("com/halvane/orvex/test/HBaseBench")));
  control_cl = static_cast<jclass>(
      env->NewGlobalRef(env->FindClass("org/apache/hadoop/hbase/client/LocalTableControl")));
  if (env->ExceptionCheck() || bench_cl == nullptr || control_cl == nullptr) return 1;
  // Set ahead of seeding, so that the 2M rows of the two tables are written in this mode.
  CallStatic(env, control_cl, "setInMemory", "(Z)V", static_cast<jboolean>(true));
  jstring full = env->NewStringUTF("scan_full");
  jstring missing = env->NewStringUTF("scan_missing");
  // The last argument is the column to leave out, -1 for none. The two put tables are not seeded.
  if (!CallStatic(env, bench_cl, "seed", "(Ljava/lang/String;III)V", full, kScanRows, kScanCols,
                  -1) ||
      !CallStatic(env, bench_cl, "seed", "(Ljava/lang/String;III)V", missing, kScanRows,
                  kScanCols, 2)) {
    env->ExceptionDescribe();
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
