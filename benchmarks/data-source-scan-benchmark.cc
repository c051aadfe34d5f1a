// Copyright (c) the Orvex developers.
//
// A data-source scan of 10M BIGINT rows against the Java data source
// producing the same rows alone, in one run (paired-run.h): the scan node
// over the test data source (getNext through JNI, the batch serialized in
// Java and read back natively, each value written into a tuple) over a
// Java loop calling the same source's getNext directly and reading each
// value. The ratio is the cost of the JNI crossing and the conversion per
// row, relative to making the row. Runs its own JVM, without -Xcheck:jni.

#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "benchmarks/paired-run.h"
#include "exec/testutil/plan-builder.h"
#include "exec/testutil/plan-runner.h"
#include "platform/hdfs/hdfs.h"
#include "runtime/hdfs-fs-cache.h"
#include "runtime/lib-cache.h"
#include "runtime/row-batch.h"
#include "runtime/runtime-state.h"
#include "runtime/timestamp-parse-util.h"
#include "util/cpu-info.h"
#include "util/disk-info.h"
#include "util/jni-util.h"
#include "util/mem-info.h"
#include "util/scoped-temp-dir.h"

using namespace orvex;

namespace {

constexpr int64_t kRows = 10000000;
constexpr int kBatch = 1024;
constexpr const char* kJar = "/datasources/orvex-test-datasource.jar";
constexpr const char* kClass = "com.halvane.orvex.test.datasource.TestDataSource";

std::string InitString() {
  return "rows=" + std::to_string(kRows) + ";batch=" + std::to_string(kBatch);
}

// One scan through the node; returns the rows read, or -1 on error.
int64_t ScanThroughNode() {
  PlanBuilder builder;
  int tuple_id = builder.AddTuple({ColumnType(TYPE_BIGINT)});
  builder.SetDataSourceTable(tuple_id, "tbl");
  TDataSource source;
  source.name = "bench";
  source.hdfs_location = kJar;
  source.class_name = kClass;
  source.api_version = "V1";
  TPlan plan =
      PlanBuilder::Flatten(PlanBuilder::DataSourceScan(1, tuple_id, source, InitString()));
  PlanRunner runner(kBatch);
  if (!runner.Build(plan, builder.descriptor_table()).ok() || !runner.Prepare().ok() ||
      !runner.Open().ok()) {
    runner.Close();
    return -1;
  }
  RowBatch batch(runner.root()->row_desc(), kBatch, runner.state()->instance_mem_tracker());
  int64_t rows = 0;
  bool eos = false;
  while (!eos) {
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

void BM_DataSourceScanOverJavaSource(benchmark::State& state) {
  JNIEnv* env = getJNIEnv();
  if (env == nullptr) return state.SkipWithError("no JVM");
  JniLocalFrame frame;
  if (!frame.push(env).ok()) return state.SkipWithError("no frame");
  jclass driver = env->FindClass("com/halvane/orvex/test/DataSourceDriver");
  if (env->ExceptionCheck()) return state.SkipWithError("no driver class");
  jmethodID scan = env->GetStaticMethodID(driver, "scanBigints",
      "(Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;I)J");
  if (env->ExceptionCheck()) return state.SkipWithError("no driver method");
  jstring jar = env->NewStringUTF(ORVEX_TEST_DATA_SOURCE_JAR);
  jstring cls = env->NewStringUTF(kClass);
  jstring init = env->NewStringUTF(InitString().c_str());

  bool failed = false;
  uint64_t java_total = 0;
  RunPaired(state, "scan_over_java_source", kRows,
            [&] { failed |= ScanThroughNode() != kRows; },
            [&] {
              java_total += static_cast<uint64_t>(
                  env->CallStaticLongMethod(driver, scan, jar, cls, init, kBatch));
              failed |= env->ExceptionCheck();
            });
  benchmark::DoNotOptimize(java_total);
  if (failed) {
    JniUtil::GetJniExceptionMsg(env).IgnoreError();
    state.SkipWithError("a scan failed");
  }
  state.counters["rows_per_s"] = benchmark::Counter(
      static_cast<double>(kRows) * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DataSourceScanOverJavaSource)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  setenv("CLASSPATH", ORVEX_TEST_CLASSPATH, 1);
  setenv("LIBHDFS_OPTS", "-Xmx1g", 1);
  CpuInfo::Init();
  DiskInfo::Init();
  MemInfo::Init();
  TimestampParser::Init();
  // The jar reaches the scan through the library cache, from a fake HDFS.
  ScopedTempDir hdfs_root;
  ScopedTempDir local_root;
  setenv(ORVEX_HDFS_ROOT_ENV, hdfs_root.path().c_str(), 1);
  FLAGS_local_library_dir = local_root.path();
  std::filesystem::path jar =
      std::filesystem::path(hdfs_root.path()) / std::string(kJar).substr(1);
  std::filesystem::create_directories(jar.parent_path());
  std::filesystem::copy_file(ORVEX_TEST_DATA_SOURCE_JAR, jar);
  if (!LibCache::Init().ok() || !JniUtil::Init().ok()) return 1;
  HdfsFsCache::Init();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
