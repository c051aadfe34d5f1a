// Copyright (c) the Orvex developers.
//
// The Java planner stand-in driven through JNI as the query daemon drives
// it, over a catalog of 10^4 tables:
// - planning: createExecRequest of a three-table join with grouping (the
//   query context written, the call, the execution request read back), one
//   call at a time, over DuckDB preparing the same statement over the same
//   schema (benchmarks/duckdb-peer.h; each prepare timed inside the peer's
//   process, so the pipe does not count), batches in turn, which side goes
//   first alternating. p50 and p99 of each side, their ratios, and the
//   first statement of each after start (ours: the JVM's first planning,
//   nothing compiled yet); the same for an INSERT ... SELECT into a table
//   partitioned by two keys (dynamic keys here, a table of four columns in
//   DuckDB, which has no partitions);
// - catalog update: updateCatalogCache of a full update of 10^4 tables x
//   100 partitions (read, checked, applied as a new snapshot) over
//   libthrift-java deserialising the same bytes alone in the same JVM
//   (paired-run.h; "ratio" below 1: the cache is faster);
// - catalog answer: "getCatalogObjects" of a catalog directory of 10^4
//   tables x 100 partitions through JNI (the call and the answer's bytes
//   copied out) over libthrift-java writing the same answer alone;
//   "daemon_read_ms" adds reading the answer as the catalog daemon does.
// Runs its own JVM, without -Xcheck:jni.

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <gflags/gflags.h>
#include <glog/logging.h>

#include "benchmarks/bulk-catalog.h"
#include "benchmarks/duckdb-peer.h"
#include "benchmarks/paired-run.h"
#include "generated/Frontend_types.h"
#include "platform/java/planner-test-util.h"
#include "rpc/thrift-util.h"
#include "util/jni-util.h"

DEFINE_string(node_modules, "", "node_modules directory holding @duckdb/node-api");

using namespace orvex;

namespace {

constexpr int kTables = 10000;
constexpr int kBatch = 20;

const char* kStatement =
    "select a.month, count(*), sum(b.amount), max(c.year) from warehouse.table_0 a "
    "join warehouse.table_1 b on a.id = b.id join warehouse.table_2 c on b.id = c.id "
    "where c.year > 2000 group by a.month";

// The INSERT of both sides: ours into a table partitioned by year and
// month, DuckDB's into a plain table of the same four columns.
const char* kInsert =
    "insert into warehouse.sink partition (year, month) select a.id, b.amount, a.year, a.month "
    "from warehouse.table_0 a join warehouse.table_1 b on a.id = b.id where b.amount > 10";
const char* kDuckDbInsert =
    "insert into warehouse.sink select a.id, b.amount, a.year, a.month "
    "from warehouse.table_0 a join warehouse.table_1 b on a.id = b.id where b.amount > 10";

TempDir* hdfs_root = nullptr;

TUpdateCatalogCacheRequest FullUpdate(int tables, int partitions) {
  TUpdateCatalogCacheRequest update;
  update.is_delta = false;
  update.catalog_service_id.hi = 1;
  update.catalog_service_id.lo = 2;
  update.updated_objects = BulkCatalogTables(tables, partitions);
  update.updated_objects.insert(update.updated_objects.begin(), Database("warehouse"));
  const TColumnType bigint = Type(TPrimitiveType::BIGINT);
  update.updated_objects.push_back(
      PartitionedTable("warehouse", "sink", {Col("id", bigint), Col("amount", bigint)},
                       "/warehouse/sink", {Col("year", bigint), Col("month", bigint)}));
  return update;
}

// The number of tables the cache holds in "warehouse", or -1.
int64_t TableCount(const TestFrontend& fe) {
  TGetTablesParams params;
  params.__set_db("warehouse");
  TGetTablesResult result;
  if (!fe.Call("getTableNames", params, &result).ok()) return -1;
  return static_cast<int64_t>(result.tables.size());
}

// "" when 'r' is the plan of kStatement, else what is wrong with it.
std::string CheckPlan(const Status& status, const TExecRequest& r) {
  if (!status.ok()) return status.GetErrorMsg();
  if (r.stmt_type != TStmtType::QUERY || !r.__isset.query_exec_request) return "not a query plan";
  if (r.query_exec_request.fragments.empty()) return "no fragment";
  if (r.result_set_metadata.columns.size() != 4) return "not four result columns";
  if (r.access_events.size() != 3) return "not three tables read";
  return "";
}

// "" when 'r' is the plan of kInsert.
std::string CheckInsertPlan(const Status& status, const TExecRequest& r) {
  if (!status.ok()) return status.GetErrorMsg();
  if (r.stmt_type != TStmtType::DML || !r.__isset.query_exec_request) return "not a DML plan";
  if (!r.query_exec_request.__isset.finalize_params) return "no finalization";
  if (r.access_events.size() != 3) return "not two tables read and one written";
  return "";
}

double Percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(q * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// The peer's prepare times ("<n> <ns>,<ns>,..."), appended to 'out'.
std::string Prepare(DuckDbPeer* duckdb, const char* stmt, int n, std::vector<double>* out) {
  int64_t rows = 0;
  std::string times;
  std::string error =
      duckdb->Run("#prepare " + std::to_string(n) + " " + stmt, &rows, &times);
  if (!error.empty()) return error;
  if (rows != n) return "DuckDB answered " + std::to_string(rows) + " times";
  std::stringstream in(times);
  std::string item;
  while (std::getline(in, item, ',')) out->push_back(std::stod(item));
  return "";
}

// Planning 'ours' (checked by 'check') against DuckDB's prepare of 'theirs'.
void PlanOverDuckDbPrepare(benchmark::State& state, const char* ours_stmt, const char* theirs_stmt,
                           std::string (*check)(const Status&, const TExecRequest&)) {
  if (getJNIEnv() == nullptr || !JniUtil::Init().ok()) return state.SkipWithError("no JVM");
  Status status;
  TestFrontend fe(&status);
  if (!status.ok()) return state.SkipWithError(status.GetErrorMsg().c_str());
  TUpdateCatalogCacheResponse resp;
  status = fe.Call("updateCatalogCache", FullUpdate(kTables, 1), &resp);
  if (!status.ok()) return state.SkipWithError(status.GetErrorMsg().c_str());
  if (TableCount(fe) != kTables + 1) return state.SkipWithError("the catalog update was not applied");

  using Clock = std::chrono::steady_clock;
  auto plan = [&](double* ns) {
    TExecRequest r;
    Clock::time_point start = Clock::now();
    Status s = fe.Exec(ours_stmt, &r);
    *ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
    return check(s, r);
  };
  // The first statement after start: nothing of the planner compiled yet.
  double first_ns = 0;
  std::string error = plan(&first_ns);
  if (!error.empty()) return state.SkipWithError(("plan: " + error).c_str());

  DuckDbPeer duckdb;
  const std::string modules = DuckDbPeer::FindModules(FLAGS_node_modules);
  if (modules.empty()) return state.SkipWithError("no @duckdb/node-api");
  error = duckdb.Start(modules);
  if (error.empty()) error = duckdb.Run("create schema warehouse");
  for (int t = 0; t <= kTables && error.empty(); ++t) {
    error = duckdb.Run("create table warehouse." +
                       (t < kTables ? "table_" + std::to_string(t) : std::string("sink")) +
                       " (id bigint, amount bigint, year bigint, month bigint)");
  }
  std::vector<double> duckdb_first;
  if (error.empty()) error = Prepare(&duckdb, theirs_stmt, 1, &duckdb_first);
  if (!error.empty()) return state.SkipWithError(error.c_str());

  // Warm both up.
  std::vector<double> ours;
  std::vector<double> theirs;
  for (int i = 0; i < 500 && error.empty(); ++i) {
    double ns;
    error = plan(&ns);
  }
  if (error.empty()) error = Prepare(&duckdb, theirs_stmt, 500, &theirs);
  if (!error.empty()) return state.SkipWithError(error.c_str());
  theirs.clear();

  bool ours_first = true;
  for (auto _ : state) {
    for (int turn = 0; turn < 2 && error.empty(); ++turn) {
      if ((turn == 0) == ours_first) {
        for (int i = 0; i < kBatch && error.empty(); ++i) {
          double ns;
          error = plan(&ns);
          ours.push_back(ns);
        }
      } else {
        error = Prepare(&duckdb, theirs_stmt, kBatch, &theirs);
      }
    }
    if (!error.empty()) return state.SkipWithError(error.c_str());
    ours_first = !ours_first;
  }
  const double p50 = Percentile(ours, 0.5);
  const double p99 = Percentile(ours, 0.99);
  const double duckdb_p50 = Percentile(theirs, 0.5);
  const double duckdb_p99 = Percentile(theirs, 0.99);
  state.counters["plan_p50_us"] = p50 / 1000;
  state.counters["plan_p99_us"] = p99 / 1000;
  state.counters["duckdb_p50_us"] = duckdb_p50 / 1000;
  state.counters["duckdb_p99_us"] = duckdb_p99 / 1000;
  state.counters["p50_over_duckdb"] = duckdb_p50 > 0 ? p50 / duckdb_p50 : 0;
  state.counters["p99_over_duckdb"] = duckdb_p99 > 0 ? p99 / duckdb_p99 : 0;
  state.counters["first_plan_ms"] = first_ns / 1e6;
  state.counters["duckdb_first_ms"] = duckdb_first[0] / 1e6;
  state.counters["first_over_duckdb"] = duckdb_first[0] > 0 ? first_ns / duckdb_first[0] : 0;
}

void BM_PlanOverDuckDbPrepare(benchmark::State& state) {
  PlanOverDuckDbPrepare(state, kStatement, kStatement, CheckPlan);
}
// Registered first: its first statement is the JVM's first planning.
BENCHMARK(BM_PlanOverDuckDbPrepare)->Unit(benchmark::kMillisecond)->Iterations(100);

// Its "first" figures are not the JVM's first planning (the one above ran
// before).
void BM_InsertPlanOverDuckDbPrepare(benchmark::State& state) {
  PlanOverDuckDbPrepare(state, kInsert, kDuckDbInsert, CheckInsertPlan);
}
BENCHMARK(BM_InsertPlanOverDuckDbPrepare)->Unit(benchmark::kMillisecond)->Iterations(100);

void BM_CatalogUpdateOverJavaDecode(benchmark::State& state) {
  JNIEnv* env = getJNIEnv();
  if (env == nullptr || !JniUtil::Init().ok()) return state.SkipWithError("no JVM");
  Status status;
  TestFrontend fe(&status);
  if (!status.ok()) return state.SkipWithError(status.GetErrorMsg().c_str());
  std::string bytes;
  {
    ThriftSerializer serializer(false);
    CHECK(serializer.Serialize(FullUpdate(kTables, 100), &bytes).ok());
  }
  jclass support = env->FindClass("com/halvane/orvex/test/PlannerTestSupport");
  jmethodID decode =
      support == nullptr ? nullptr : env->GetStaticMethodID(support, "decodeCatalogUpdate", "([BI)J");
  if (decode == nullptr) return state.SkipWithError("no decoding method");
  jmethodID apply = fe.IdSig("updateCatalogCache([B)[B");
  jbyteArray array = env->NewByteArray(static_cast<jsize>(bytes.size()));
  env->SetByteArrayRegion(array, 0, static_cast<jsize>(bytes.size()),
                          reinterpret_cast<const jbyte*>(bytes.data()));
  // As the query daemon applies it: the request's bytes in, the response's
  // bytes out and read.
  auto update = [&] {
    JniLocalFrame frame;
    CHECK(frame.push(env).ok());
    jbyteArray out = static_cast<jbyteArray>(env->CallObjectMethod(fe.obj(), apply, array));
    Status s = JniUtil::GetJniExceptionMsg(env);
    TUpdateCatalogCacheResponse resp;
    if (s.ok()) s = DeserializeThriftMsg(env, out, &resp);
    CHECK(s.ok()) << s.GetErrorMsg();
    CHECK_EQ(1, resp.catalog_service_id.hi);
  };
  // The JIT compiles both readers first.
  update();
  env->CallStaticLongMethod(support, decode, array, 2);
  if (env->ExceptionCheck()) {
    env->ExceptionDescribe();
    return state.SkipWithError("Java failed to decode");
  }
  RunPaired(state, "ratio", static_cast<int64_t>(bytes.size()), update,
            [&] { CHECK_GT(env->CallStaticLongMethod(support, decode, array, 1), 0); });
  if (TableCount(fe) != kTables + 1) return state.SkipWithError("the catalog update was not applied");
  // A partition's files reach a plan only through the applied update.
  TExecRequest r;
  status = fe.Exec("select count(*) from warehouse.table_1", &r);
  if (!status.ok() || r.query_exec_request.per_node_scan_ranges.empty()) {
    return state.SkipWithError(("plan after the update: " + status.GetErrorMsg()).c_str());
  }
  state.counters["update_MBps"] = 1000.0 / state.counters["subject_ns"];
  state.counters["java_decode_MBps"] = 1000.0 / state.counters["peer_ns"];
  state.counters["message_MiB"] = static_cast<double>(bytes.size()) / (1 << 20);
  env->DeleteLocalRef(array);
  env->DeleteLocalRef(support);
}
BENCHMARK(BM_CatalogUpdateOverJavaDecode)->Unit(benchmark::kMillisecond)->Iterations(10);

// One small file for each table the statements read, in its first
// partition, under the HDFS layer's root.
void WriteTableFiles(const std::string& root) {
  for (int t = 0; t < 3; ++t) {
    std::string dir = root;
    std::stringstream parts(BulkPartitionLocation(t, 0));
    std::string part;
    while (std::getline(parts, part, '/')) {
      if (part.empty()) continue;
      dir += "/" + part;
      mkdir(dir.c_str(), 0755);
    }
    WriteFile(dir + "/data.txt", "1,10,2001,1\n2,20,2002,2\n");
  }
}

void BM_CatalogObjectsOverJavaEncode(benchmark::State& state) {
  JNIEnv* env = getJNIEnv();
  if (env == nullptr || !JniUtil::Init().ok()) return state.SkipWithError("no JVM");
  TempDir dir;
  std::vector<TCatalogObject> objects = BulkCatalogTables(kTables, 100);
  objects.insert(objects.begin(), Database("warehouse"));
  WriteCatalogFiles(dir.path(), objects);
  objects.clear();
  Status status;
  TestCatalog catalog(&status, dir.path());
  if (!status.ok()) return state.SkipWithError(status.GetErrorMsg().c_str());
  // As the catalog daemon's update-gathering pass asks: the answer's bytes
  // out of Java and read.
  int64_t objects_read = 0;
  auto subject = [&] {
    TGetAllCatalogObjectsResponse all;
    Status s = catalog.Objects(0, &all);
    CHECK(s.ok()) << s.GetErrorMsg();
    objects_read = static_cast<int64_t>(all.objects.size());
  };
  subject();
  if (objects_read != kTables + 2) return state.SkipWithError("not every object answered");
  std::string bytes;
  {
    TGetAllCatalogObjectsResponse all;
    CHECK(catalog.Objects(0, &all).ok());
    ThriftSerializer serializer(false);
    CHECK(serializer.Serialize(all, &bytes).ok());
  }
  jclass support = env->FindClass("com/halvane/orvex/test/PlannerTestSupport");
  jmethodID hold = support == nullptr ? nullptr
      : env->GetStaticMethodID(support, "holdCatalogObjects", "([B)V");
  jmethodID encode = support == nullptr ? nullptr
      : env->GetStaticMethodID(support, "encodeHeldCatalogObjects", "()J");
  if (hold == nullptr || encode == nullptr) return state.SkipWithError("no encoding method");
  {
    JniLocalFrame frame;
    CHECK(frame.push(env).ok());
    jbyteArray array = env->NewByteArray(static_cast<jsize>(bytes.size()));
    env->SetByteArrayRegion(array, 0, static_cast<jsize>(bytes.size()),
                            reinterpret_cast<const jbyte*>(bytes.data()));
    env->CallStaticVoidMethod(support, hold, array);
    if (env->ExceptionCheck()) {
      env->ExceptionDescribe();
      return state.SkipWithError("Java failed to read the answer");
    }
  }
  auto peer = [&] { CHECK_EQ(static_cast<int64_t>(bytes.size()), env->CallStaticLongMethod(support, encode)); };
  peer();
  // The call alone: the answer's bytes copied out of Java.
  std::string answer(bytes.size(), '\0');
  auto call = [&] {
    JniLocalFrame frame;
    CHECK(frame.push(env).ok());
    jbyteArray out = static_cast<jbyteArray>(
        env->CallObjectMethod(catalog.obj(), catalog.id("getCatalogObjects"), static_cast<jlong>(0)));
    CHECK(JniUtil::GetJniExceptionMsg(env).ok());
    CHECK_EQ(static_cast<jsize>(answer.size()), env->GetArrayLength(out));
    env->GetByteArrayRegion(out, 0, static_cast<jsize>(answer.size()),
                            reinterpret_cast<jbyte*>(&answer[0]));
  };
  using Clock = std::chrono::steady_clock;
  Clock::time_point start = Clock::now();
  subject();
  state.counters["daemon_read_ms"] =
      std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  RunPaired(state, "ratio", static_cast<int64_t>(bytes.size()), call, peer);
  state.counters["answer_MiB"] = static_cast<double>(bytes.size()) / (1 << 20);
  state.counters["catalog_MBps"] = 1000.0 / state.counters["subject_ns"];
  state.counters["java_encode_MBps"] = 1000.0 / state.counters["peer_ns"];
  env->DeleteLocalRef(support);
}
BENCHMARK(BM_CatalogObjectsOverJavaEncode)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  gflags::ParseCommandLineFlags(&argc, &argv, true);
  hdfs_root = new TempDir();
  WriteTableFiles(hdfs_root->path());
  // Read by the JVM once, when it starts.
  setenv("ORVEX_HDFS_ROOT", hdfs_root->path().c_str(), 1);
  setenv("CLASSPATH", ORVEX_TEST_CLASSPATH, 1);
  // Two snapshots of 10^6 partitions at once while one replaces the other.
  setenv("LIBHDFS_OPTS", "-Xmx6g", 1);
  benchmark::RunSpecifiedBenchmarks();
  delete hdfs_root;
  return 0;
}

