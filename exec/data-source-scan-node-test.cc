// Copyright (c) the Orvex developers.
//
// The data-source scan over the Java test data source (platform/java/
// test-datasource), whose jar the tests copy into a fake HDFS: every column
// type, row counts only, batch boundaries, the tuple-pool limit, limits and
// conjuncts, malformed results, failures of the Java side, and JNI memory
// over many calls.

#include <stdlib.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "exec/data-source-scan-node.h"
#include "exec/external-data-source-executor.h"
#include "exec/testutil/agg-builder.h"
#include "exec/testutil/plan-builder.h"
#include "exec/testutil/plan-runner.h"
#include "generated/CatalogObjects_types.h"
#include "platform/hdfs/hdfs.h"
#include "platform/java/jvm-test-env.h"
#include "runtime/decimal-value.h"
#include "runtime/descriptors.h"
#include "runtime/fake-hdfs-test-util.h"
#include "runtime/hdfs-fs-cache.h"
#include "runtime/lib-cache.h"
#include "runtime/raw-value.h"
#include "runtime/row-batch.h"
#include "runtime/runtime-state.h"
#include "runtime/string-value.h"
#include "runtime/timestamp-parse-util.h"
#include "runtime/timestamp-value.h"
#include "util/cpu-info.h"
#include "util/disk-info.h"
#include "util/jni-util.h"
#include "util/mem-info.h"
#include "util/scoped-temp-dir.h"

namespace orvex {
namespace {

namespace fs = std::filesystem;

// The path inside the fake HDFS: SetUpTestSuite places the jar there and ScanPlan names it as the
// data source's location, so both must use the same constant.
constexpr const char* kJar = "/datasources/orvex-test-datasource.jar";
constexpr const char* kClass = "com.halvane.orvex.test.datasource.TestDataSource";
constexpr int kNodeId = 1;

// The value the test data source gives row 'r' of column 'c', as the plan
// runner prints it.
std::string SourceValue(const ColumnType& type, int64_t r, int c, int nulls, int strlen = 0) {
  // With 'nulls' above zero, a cell is NULL when row plus column is a multiple of it: for 5, row 3
  // is NULL in column 2. A value of 1 makes every cell NULL and 0 makes none. Adding the column
  // number shifts the pattern, so neighbouring columns are not NULL in the same rows.
  if (nulls > 0 && (r + c) % nulls == 0) return "NULL";
  // Sixteen bytes hold the widest decimal, and the alignment suits the casts below.
  alignas(16) uint8_t value[16] = {};
  // Declared outside the switch because PrintValue runs after it and still needs the characters
  // that the StringValue was made from.
  std::string str;
  switch (type.type) {
    case TYPE_BOOLEAN: *reinterpret_cast<bool*>(value) = r % 3 == 0; break;
    // The product is cut to eight bits, so the column also takes negative values: row 19 gives
    // 133, which becomes -123.
    case TYPE_TINYINT: *reinterpret_cast<int8_t*>(value) = static_cast<int8_t>(r * 7); break;
    case TYPE_SMALLINT:
      *reinterpret_cast<int16_t*>(value) = static_cast<int16_t>(r * 31 - 500);
      break;
    // The product is computed in 64 bits and then narrowed, so it passes the INT range, from row
    // 2148 on, without overflowing in the multiplication.
    case TYPE_INT: *reinterpret_cast<int32_t*>(value) = static_cast<int32_t>(r * 1000003); break;
    case TYPE_BIGINT: *reinterpret_cast<int64_t*>(value) = r * 1000000007 - 42; break;
    case TYPE_FLOAT: *reinterpret_cast<float*>(value) = static_cast<float>(r + 0.25); break;
    case TYPE_DOUBLE: *reinterpret_cast<double*>(value) = r * 1.5 - 3.0; break;
    case TYPE_STRING: {
      str = "v" + std::to_string(r);
      // Short text is padded to 'strlen' with dashes, so "v0" at length 4 becomes "v0--"; text
      // that is already long enough stays whole.
      if (static_cast<int>(str.size()) < strlen) str.resize(strlen, '-');
      *reinterpret_cast<StringValue*>(value) = StringValue(&str[0], str.size());
      break;
    }
    // The first argument grows by 86401 a row, one day and one second, so both the date and the
    // time of day change. The remainder keeps the second argument below 10^9.
    case TYPE_TIMESTAMP:
      *reinterpret_cast<TimestampValue*>(value) =
          TimestampValue(r * 86401 - 1000000000, (r * 1234567) % 1000000000);
      break;
    case TYPE_DECIMAL: {
      // The sign alternates to exercise negative decimals: row 2 has the unscaled value 202 and
      // row 3 has -303, which is -3.03 at scale 2.
      __int128 unscaled = (r % 2 == 1 ? -101 : 101) * r;
      // On a little-endian machine the low-order bytes come first, so copying only the type's
      // width of 4, 8 or 16 bytes keeps the value as long as it fits.
      memcpy(value, &unscaled, type.GetByteSize());
      break;
    }
    default: ADD_FAILURE() << type.DebugString(); break;
  }
  std::string text;
  RawValue::PrintValue(value, type, -1, &text);
  return text;
}

// Gives rows 'first' up to but not including 'first' + 'n', with values joined by '|' to match the
// plan runner's row text. The column index is passed along because the NULL pattern depends on it.
std::vector<std::string> SourceRows(const std::vector<ColumnType>& types, int64_t first,
                                    int64_t n, int nulls, int strlen = 0) {
  std::vector<std::string> rows;
  for (int64_t r = first; r < first + n; ++r) {
    std::string row;
    for (size_t c = 0; c < types.size(); ++c) {
      if (c > 0) row += '|';
      row += SourceValue(types[c], r, static_cast<int>(c), nulls, strlen);
    }
    rows.push_back(row);
  }
  return rows;
}

// The precisions 9, 18 and 38 give decimal slots of 4, 8 and 16 bytes, so each width is covered.
// The list is built once and handed out by reference.
const std::vector<ColumnType>& AllTypes() {
  static const std::vector<ColumnType> types = {
      ColumnType(TYPE_BOOLEAN), ColumnType(TYPE_TINYINT), ColumnType(TYPE_SMALLINT),
      ColumnType(TYPE_INT), ColumnType(TYPE_BIGINT), ColumnType(TYPE_FLOAT),
      ColumnType(TYPE_DOUBLE), ColumnType(TYPE_STRING), ColumnType(TYPE_TIMESTAMP),
      ColumnType::CreateDecimalType(9, 2), ColumnType::CreateDecimalType(18, 4),
      ColumnType::CreateDecimalType(38, 10)};
  return types;
}

// A static String method of a Java class, or "" on any failure.
std::string CallJavaString(const char* cls, const char* method, const char* sig,
                           const std::string& arg) {
  JNIEnv* env = getJNIEnv();
  JniLocalFrame frame;
  // The frame owns the local references made below, so each return path drops them without
  // explicit deletes.
  if (!frame.push(env).ok()) return "";
  jclass cl = env->FindClass(cls);
  // An exception left pending would make the following JNI lookup invalid, so it is tested before
  // going on.
  if (env->ExceptionCheck()) return JniUtil::GetJniExceptionMsg(env).GetErrorMsg();
  jmethodID id = env->GetStaticMethodID(cl, method, sig);
  if (env->ExceptionCheck()) return JniUtil::GetJniExceptionMsg(env).GetErrorMsg();
  jstring jarg = env->NewStringUTF(arg.c_str());
  jstring result = static_cast<jstring>(env->CallStaticObjectMethod(cl, id, jarg));
  // A null result is an ordinary outcome here: getProperty returns null for a property that was
  // never set, and SourceCount reads the resulting empty text as zero.
  if (env->ExceptionCheck() || result == nullptr) {
    JniUtil::GetJniExceptionMsg(env).IgnoreError();
    return "";
  }
  const char* chars = env->GetStringUTFChars(result, nullptr);
  // The characters are copied first, because the JNI buffer must not be read after its release.
  std::string text(chars);
  env->ReleaseStringUTFChars(result, chars);
  return text;
}

// A system property the test data source writes.
std::string SourceProperty(const std::string& name) {
  // System properties belong to the whole JVM, so the Java source can leave values there for the
  // C++ side to read. They outlive a single test, which is why the tests compare counts with a
  // value taken beforehand.
  return CallJavaString("java/lang/System", "getProperty",
                        "(Ljava/lang/String;)Ljava/lang/String;",
                        "orvex.test.datasource." + name);
}

// An event that has not happened yet has no property and counts as 0.
int64_t SourceCount(const std::string& event) {
  std::string value = SourceProperty(event);
  return value.empty() ? 0 : std::stoll(value);
}

// A plan of one data-source scan of the test data source over a table
// "tbl" of columns "c0", "c1", ... of 'types'.
struct ScanPlan {
  PlanBuilder builder;
  int tuple_id = 0;
  // A snapshot taken in the constructor. A tuple added to the builder later is not in it, so a
  // test that adds one must ask the builder for the table again.
  TDescriptorTable descs;
  PlanNodeSpec node;

  // The tuple is tied to its table before the descriptors are taken, so that the snapshot includes
  // the table and its column names.
  ScanPlan(const std::vector<ColumnType>& types, const std::string& init_string) {
    tuple_id = builder.AddTuple(types);
    builder.SetDataSourceTable(tuple_id, "tbl");
    descs = builder.descriptor_table();
    TDataSource source;
    source.name = "test_source";
    source.hdfs_location = kJar;
    source.class_name = kClass;
    source.api_version = "V1";
    node = PlanBuilder::DataSourceScan(kNodeId, tuple_id, source, init_string);
  }

  // Flattening happens at each call, so a limit, a conjunct or damage applied to 'node' after
  // construction still reaches the plan that runs.
  TPlan Plan() const { return PlanBuilder::Flatten(node); }
};

class DataSourceScanTest : public testing::Test {
 protected:
  // Runs once for the suite, since a process has one JVM and the tests share it. The fake HDFS is
  // allocated and not deleted, so it stays in place until the process ends.
  static void SetUpTestSuite() {
    CpuInfo::Init();
    DiskInfo::Init();
    MemInfo::Init();
    TimestampParser::Init();
    hdfs_ = new FakeHdfsLibraries();
    hdfs_->Place(kJar, ORVEX_TEST_DATA_SOURCE_JAR);
    ASSERT_TRUE(hdfs_->Init().ok());
    Status status = JniUtil::Init();
    ASSERT_TRUE(status.ok()) << status.GetErrorMsg();
  }

  // Runs the plan to its end in batches of 'batch_size' rows.
  static Status Run(const ScanPlan& scan, std::vector<std::string>* rows,
                    int batch_size = 1024, PlanRunner** runner_out = nullptr) {
    // Runners are kept for the life of the process, so the pointer given through 'runner_out'
    // remains usable after Run returns, for example to read the error log. The vector holds owning
    // pointers, so its growth does not move a runner.
    static std::vector<std::unique_ptr<PlanRunner>> runners;
    runners.emplace_back(new PlanRunner(batch_size));
    PlanRunner* runner = runners.back().get();
    // The user must be set before the run starts: it travels to the source's open call and comes
    // back in the handle that OpenCarriesTableUserAndHandleReachesClose checks.
    runner->fragment_ctx()->query_ctx.session.connected_user = "alice";
    if (runner_out != nullptr) *runner_out = runner;
    return runner->Run(scan.Plan(), scan.descs, rows);
  }

  static FakeHdfsLibraries* hdfs_;
};

FakeHdfsLibraries* DataSourceScanTest::hdfs_ = nullptr;

TEST_F(DataSourceScanTest, EveryTypeWithNullsArrivesAsTheSourceMadeIt) {
  struct Case {
    std::string init;
    int64_t rows;
    int nulls;
    int output_batch;
  };
  // nulls=1: every value NULL, so every value list is empty. A source
  // batch of 1000 with eos on it spans ten output batches of 100.
  const std::vector<Case> cases = {
      {"batch=64", 500, 5, 1024},
      {"batch=100;end=empty", 300, 1, 1024},
      {"batch=1000;num_rows=unset", 1000, 0, 100},
      {"batch=7;end=no_eos", 50, 3, 16},
  };
  for (const Case& c : cases) {
    // The parts form the source's init string, for instance "batch=64;rows=500;nulls=5". The same
    // row and NULL numbers then feed SourceRows, so both sides describe the same data.
    std::string init = c.init + ";rows=" + std::to_string(c.rows) +
                       ";nulls=" + std::to_string(c.nulls);
    SCOPED_TRACE(init);
    ScanPlan scan(AllTypes(), init);
    std::vector<std::string> rows;
    PlanRunner* runner;
    Status status = Run(scan, &rows, c.output_batch, &runner);
    ASSERT_TRUE(status.ok()) << status.GetErrorMsg();
    EXPECT_EQ(SourceRows(AllTypes(), 0, c.rows, c.nulls), rows);
    // The bound is the row count divided by the batch size, rounded up: 50 rows in batches of 16
    // need at least (50 + 15) / 16 = 4 calls. More calls are allowed, since a batch may come back
    // partly filled.
    EXPECT_GE(runner->num_get_next_calls(), (c.rows + c.output_batch - 1) / c.output_batch);
  }
}

// End to end: a grouping aggregation over the scan gives what the same
// aggregation over the rows the source made gives.
TEST_F(DataSourceScanTest, AggregationOverTheScanMatchesTheSourceRows) {
  using namespace agg_builder;
  const std::vector<ColumnType> types = {ColumnType(TYPE_BOOLEAN), ColumnType(TYPE_BIGINT),
                                         ColumnType(TYPE_STRING)};
  const int64_t kRows = 3000;
  const int kNulls = 4;
  ScanPlan scan(types, "rows=" + std::to_string(kRows) + ";batch=64;nulls=" +
                           std::to_string(kNulls));
  // The output tuple has the group key first and then one slot for each of the five aggregates, in
  // the order in which the expressions are listed below.
  int out = scan.builder.AddTuple({ColumnType(TYPE_BOOLEAN), ColumnType(TYPE_BIGINT),
                                   ColumnType(TYPE_BIGINT), ColumnType(TYPE_BIGINT),
                                   ColumnType(TYPE_BIGINT), ColumnType(TYPE_STRING)});
  TExpr v = scan.builder.SlotRef(scan.tuple_id, 1);
  TExpr str = scan.builder.SlotRef(scan.tuple_id, 2);
  PlanNodeSpec agg =
      AggNode(2, out, {scan.builder.SlotRef(scan.tuple_id, 0)},
              {AggExpr(CountStar(), {}), AggExpr(SumBigint(), {v}),
               AggExpr(MinMaxBigint(true), {v}), AggExpr(MinMaxBigint(false), {v}),
               AggExpr(MinString(), {str})},
              false, true, scan.node);

  // The expected result is computed independently with this plain model. 'min' and 'max' start at
  // the opposite ends of the range, so the first value that is not NULL replaces both.
  struct Group {
    int64_t count = 0, sum = 0, min = INT64_MAX, max = INT64_MIN;
    bool any = false;
    std::string min_str;
    bool any_str = false;
  };
  std::map<std::string, Group> groups;
  // Groups are keyed by printed text, so NULL forms a group of its own. As in SQL, the count takes
  // in every row, while sum, minimum and maximum skip NULL values.
  for (int64_t r = 0; r < kRows; ++r) {
    Group& g = groups[SourceValue(types[0], r, 0, kNulls)];
    ++g.count;
    std::string value = SourceValue(types[1], r, 1, kNulls);
    if (value != "NULL") {
      int64_t x = std::stoll(value);
      g.sum += x;
      g.min = std::min(g.min, x);
      g.max = std::max(g.max, x);
      g.any = true;
    }
    std::string text = SourceValue(types[2], r, 2, kNulls);
    // The flag is needed because the initial empty string sorts before any text and would
    // otherwise win. The comparison is by bytes, so "v10" comes before "v2".
    if (text != "NULL" && (!g.any_str || text < g.min_str)) {
      g.min_str = text;
      g.any_str = true;
    }
  }
  std::vector<std::string> expected;
  for (const auto& [key, g] : groups) {
    // A group with only NULL values would have NULL aggregates, which the text built below cannot
    // express, so the chosen data must not produce one.
    ASSERT_TRUE(g.any && g.any_str) << key;
    expected.push_back(key + "|" + std::to_string(g.count) + "|" + std::to_string(g.sum) + "|" +
                       std::to_string(g.min) + "|" + std::to_string(g.max) + "|" + g.min_str);
  }
  ASSERT_EQ(3u, expected.size());  // true, false and NULL keys

  // Output batches of 100 do not line up with source batches of 64, so rows of one source batch
  // can land in different output batches.
  PlanRunner runner(100);
  runner.fragment_ctx()->query_ctx.session.connected_user = "alice";
  std::vector<std::string> rows;
  // The descriptor table is requested again here because 'scan.descs' was taken before the
  // aggregation's output tuple was added.
  Status status =
      runner.Run(PlanBuilder::Flatten(agg), scan.builder.descriptor_table(), &rows);
  ASSERT_TRUE(status.ok()) << status.GetErrorMsg();
  // An aggregation promises no order of groups, so both sides are sorted before they are compared.
  std::sort(rows.begin(), rows.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(expected, rows);
}

// With no columns there are no value lists to measure, so the row count alone tells how many rows
// a source batch holds. The 2500 rows arrive as 1000, 1000 and 500, and each prints as empty text.
TEST_F(DataSourceScanTest, CountOnlyScanGivesEmptyTuples) {
  ScanPlan scan({}, "rows=2500;batch=1000");
  std::vector<std::string> rows;
  Status status = Run(scan, &rows);
  ASSERT_TRUE(status.ok()) << status.GetErrorMsg();
  EXPECT_EQ(std::vector<std::string>(2500, ""), rows);
}

TEST_F(DataSourceScanTest, OpenCarriesTableUserAndHandleReachesClose) {
  ScanPlan scan({ColumnType(TYPE_INT)}, "rows=3");
  std::vector<std::string> rows;
  int64_t closed = SourceCount("closed");
  Status status = Run(scan, &rows);
  ASSERT_TRUE(status.ok()) << status.GetErrorMsg();
  EXPECT_EQ(3u, rows.size());
  // The exact difference of one catches a missing close as well as a repeated one.
  EXPECT_EQ(closed + 1, SourceCount("closed"));
  EXPECT_EQ("scan-of-tbl-for-alice", SourceProperty("last_handle"));
}

// Every third row passes the conjunct, so the fiftieth accepted row is row 147, in the middle of
// the second source batch. If rejected rows counted towards the limit, far fewer than 50 would
// come back. Since 50 is 3 * 16 + 2, the limit also falls inside an output batch.
TEST_F(DataSourceScanTest, LimitStopsMidBatchAndCountsOnlyAcceptedRows) {
  const std::vector<ColumnType> types = {ColumnType(TYPE_BOOLEAN), ColumnType(TYPE_INT)};
  ScanPlan scan(types, "rows=1000;batch=100");
  // The BOOLEAN column holds r % 3 == 0.
  scan.node.Conjunct(scan.builder.SlotRef(scan.tuple_id, 0)).Limit(50);
  std::vector<std::string> rows;
  Status status = Run(scan, &rows, 16);
  ASSERT_TRUE(status.ok()) << status.GetErrorMsg();
  std::vector<std::string> expected;
  for (const std::string& row : SourceRows(types, 0, 1000, 0)) {
    if (row.rfind("true|", 0) == 0 && expected.size() < 50) expected.push_back(row);
  }
  EXPECT_EQ(expected, rows);
}

// Direct GetNext calls on the scan node, batch by batch.
class ScanDriver {
 public:
  // The steps run in order and stop at the first failure, whose status is kept. A caller must
  // check status() before calling Next.
  ScanDriver(const ScanPlan& scan, int batch_size) : runner_(batch_size) {
    status_ = runner_.Build(scan.Plan(), scan.descs);
    if (status_.ok()) status_ = runner_.Prepare();
    if (status_.ok()) status_ = runner_.Open();
  }
  // Close also runs when an earlier step failed, so the node has to accept it in that state.
  ~ScanDriver() { runner_.Close(); }

  const Status& status() const { return status_; }

  // The rows of one GetNext call, and the pool bytes of its batch.
  Status Next(std::vector<std::string>* rows, bool* eos, int64_t* pool_bytes) {
    // The batch lives only for this call, so its rows are turned into text and its pool is
    // measured before it goes away.
    RowBatch batch(runner_.root()->row_desc(), runner_.state()->batch_size(),
                   runner_.state()->instance_mem_tracker());
    // On an error the function leaves here, before 'rows' is cleared, so the caller still has the
    // rows of the previous call.
    RETURN_IF_ERROR(runner_.root()->GetNext(runner_.state(), &batch, eos));
    rows->clear();
    for (int i = 0; i < batch.num_rows(); ++i) {
      rows->push_back(PlanRunner::RowText(batch.GetRow(i), runner_.root()->row_desc()));
    }
    *pool_bytes = batch.tuple_data_pool()->total_allocated_bytes();
    return Status::OK;
  }

  RuntimeState* state() { return runner_.state(); }

 private:
  PlanRunner runner_;
  Status status_;
};

TEST_F(DataSourceScanTest, BatchIsHandedOnWhenItsPoolPassesTheLimit) {
  // 1 MiB strings: about eight fit under the limit; the source's single
  // batch of 20 rows comes out over several calls.
  const int strlen = 1 << 20;
  const std::vector<ColumnType> types = {ColumnType(TYPE_STRING)};
  ScanPlan scan(types, "rows=20;batch=20;strlen=" + std::to_string(strlen));
  ScanDriver driver(scan, 1024);
  ASSERT_TRUE(driver.status().ok()) << driver.status().GetErrorMsg();
  std::vector<std::string> all;
  bool eos = false;
  int calls = 0;
  while (!eos) {
    std::vector<std::string> rows;
    int64_t pool_bytes;
    Status status = driver.Next(&rows, &eos, &pool_bytes);
    ASSERT_TRUE(status.ok()) << status.GetErrorMsg();
    ++calls;
    // Only calls before the last are checked. Twenty rows cannot fill a batch of 1024, so such a
    // call can have stopped early only because its pool passed the limit. The last call ends
    // because the rows run out, whatever its pool holds.
    if (!eos) {
      EXPECT_GE(rows.size(), 1u);
      EXPECT_LE(rows.size(), 9u);
      EXPECT_GT(pool_bytes, DataSourceScanNode::MAX_TUPLE_POOL_BYTES);
    }
    all.insert(all.end(), rows.begin(), rows.end());
  }
  // With at most nine rows a call, 20 rows need at least three calls, as in 9 + 9 + 2.
  EXPECT_GE(calls, 3);
  EXPECT_EQ(SourceRows(types, 0, 20, 0, strlen), all);
}

TEST_F(DataSourceScanTest, TupleWiderThanTheLimitStillMakesProgress) {
  // 700 DECIMAL(38) slots: over 11 KB a tuple, so a full batch of 1024
  // tuples alone would pass the pool limit.
  const std::vector<ColumnType> types(700, ColumnType::CreateDecimalType(38, 0));
  ScanPlan scan(types, "rows=1500;batch=1500;nulls=0");
  ScanDriver driver(scan, 1024);
  ASSERT_TRUE(driver.status().ok()) << driver.status().GetErrorMsg();
  int64_t total = 0;
  bool eos = false;
  while (!eos) {
    std::vector<std::string> rows;
    int64_t pool_bytes;
    Status status = driver.Next(&rows, &eos, &pool_bytes);
    ASSERT_TRUE(status.ok()) << status.GetErrorMsg();
    if (!eos) {
      // An empty batch without eos would keep this loop running without progress, so the test
      // stops at once.
      ASSERT_GT(rows.size(), 0u) << "a call that returned nothing";
    }
    // The allowance covers one tuple beyond the limit: 700 slots of 16 bytes are 11200 bytes, and
    // the null bits add under 100 more.
    EXPECT_LE(pool_bytes, DataSourceScanNode::MAX_TUPLE_POOL_BYTES + 16 * 1024);
    // The text of the first row alone is compared in full; the remaining rows are checked by their
    // number.
    if (total == 0 && !rows.empty()) {
      EXPECT_EQ(SourceRows(types, 0, 1, 0)[0], rows[0]);
    }
    total += rows.size();
  }
  EXPECT_EQ(1500, total);
}

TEST_F(DataSourceScanTest, MalformedResultsFailTheScan) {
  const std::string rows_msg = "Data source returned columns containing different numbers "
                               "of rows. This likely indicates a problem with the data "
                               "source library.";
  const std::string ts_msg = "Data source returned invalid timestamp data. This likely "
                             "indicates a problem with the data source library.";
  const std::string dec_msg = "Data source returned invalid decimal data. This likely "
                              "indicates a problem with the data source library.";
  struct Case {
    std::string init;
    std::vector<ColumnType> types;
    std::string message;
  };
  const ColumnType int_type(TYPE_INT);
  const ColumnType ts_type(TYPE_TIMESTAMP);
  // Precision 9 gives a four-byte slot. The same oversized decimal is also tried with precision
  // 38, because the 16-byte slot has a limit of its own.
  const ColumnType dec4 = ColumnType::CreateDecimalType(9, 2);
  // The huge row count 4294967306 is 2^32 + 10. Cut to 32 bits it would be 10, which is the real
  // number of rows, so it is caught only if the range is checked before narrowing. The case
  // without columns matters because there are no column lengths to disagree with the count.
  const std::vector<Case> cases = {
      {"bad=extra_column", {int_type, int_type},
       "Data source returned unexpected number of columns. Expected 2 but received 3. This "
       "likely indicates a problem with the data source library."},
      {"bad=short_is_null", {int_type, int_type}, rows_msg},
      {"bad=short_is_null;num_rows=unset", {int_type, int_type}, rows_msg},
      {"bad=few_values", {int_type},
       "Data source returned inconsistent column data. Expected value of type INT based on "
       "column metadata. This likely indicates a problem with the data source library."},
      {"bad=few_values", {ColumnType(TYPE_STRING)}, "Expected value of type STRING"},
      {"bad=wrong_list", {int_type}, "Expected value of type INT"},
      {"bad=ts11", {ts_type}, ts_msg},
      {"bad=ts13", {ts_type}, ts_msg},
      {"bad=ts_nanos", {ts_type}, ts_msg},
      {"bad=ts_range", {ts_type}, ts_msg},
      {"bad=dec_wide", {dec4}, dec_msg},
      {"bad=dec_wide", {ColumnType::CreateDecimalType(38, 2)}, dec_msg},
      {"bad=dec_empty", {dec4}, dec_msg},
      {"bad=num_rows_huge", {int_type},
       "Data source returned an invalid number of rows: 4294967306. This likely indicates "
       "a problem with the data source library."},
      {"bad=num_rows_huge", {}, "invalid number of rows: 4294967306"},
      {"bad=num_rows_negative", {int_type}, "invalid number of rows: -1"},
      {"bad=null_result", {int_type},
       "Data source " + std::string(kClass) + " returned null from getNext"},
      {"fail=open", {int_type}, "test data source failed in open"},
      {"fail=getNext", {int_type}, "test data source failed in getNext"},
      {"error=open", {int_type}, "test data source refuses to open"},
      {"error=getNext", {int_type}, "test data source broke"},
  };
  // Each message is searched for as a part of the error text, so a case may give just the telling
  // words. The closed count is read anew for each case because it keeps growing across them.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.init);
    int64_t closed = SourceCount("closed");
    ScanPlan scan(c.types, c.init + ";rows=10;nulls=0");
    std::vector<std::string> rows;
    Status status = Run(scan, &rows);
    ASSERT_FALSE(status.ok());
    EXPECT_NE(std::string::npos, status.GetErrorMsg().find(c.message)) << status.GetErrorMsg();
    // The failed scan still closes its data source.
    EXPECT_EQ(closed + 1, SourceCount("closed"));
  }
}

// By the time close fails, all five rows have been delivered, so the query still succeeds and the
// failure shows up only in the log. The runner is still alive after Run, which is what allows its
// state to be read here.
TEST_F(DataSourceScanTest, FailedCloseGoesToTheErrorLogOnly) {
  ScanPlan scan({ColumnType(TYPE_INT)}, "rows=5;fail=close");
  std::vector<std::string> rows;
  PlanRunner* runner;
  Status status = Run(scan, &rows, 1024, &runner);
  ASSERT_TRUE(status.ok()) << status.GetErrorMsg();
  EXPECT_EQ(5u, rows.size());
  EXPECT_NE(std::string::npos,
            runner->state()->ErrorLog().find("test data source failed in close"))
      << runner->state()->ErrorLog();
}

// Each case damages one thing in a plan that would otherwise run. Unlike in
// MalformedResultsFailTheScan, the failure comes before the source object exists, so neither the
// constructed nor the closed count may move.
TEST_F(DataSourceScanTest, FailedPrepareLeavesTheSourceUntouched) {
  struct Case {
    std::string name;
    // Called on the finished plan before it runs. It gets the whole ScanPlan, since some cases
    // change the node and others the descriptors.
    std::function<void(ScanPlan*)> damage;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"missing jar",
       [](ScanPlan* s) { s->node.tnode.data_source_node.data_source.hdfs_location = "/no.jar"; },
       "/no.jar"},
      {"missing class",
       [](ScanPlan* s) { s->node.tnode.data_source_node.data_source.class_name = "no.Such"; },
       "Unable to load data source class no.Such"},
      // The name must reach Java whole: cut at its NUL, it named the real
      // source class, which then ran.
      {"class name with a NUL",
       [](ScanPlan* s) {
         // The explicit length of 6 keeps the leading NUL; built from the literal alone, the added
         // string would be empty.
         s->node.tnode.data_source_node.data_source.class_name =
             std::string(kClass) + std::string("\0Other", 6);
       },
       "Unable to load data source class " + std::string(kClass) + std::string("\0Other", 6)},
      {"class name beyond the first plane",
       [](ScanPlan* s) {
         // This character takes four bytes in UTF-8 but two surrogates in Java. JNI's modified
         // UTF-8 writes it as two groups of three bytes, so the plain bytes cannot be handed to
         // NewStringUTF as they are.
         s->node.tnode.data_source_node.data_source.class_name = "no.Such\xF0\x9F\x98\x80";
       },
       "Unable to load data source class no.Such\xF0\x9F\x98\x80"},
      {"class name that is not UTF-8",
       [](ScanPlan* s) {
         // The bytes C0 80 are how modified UTF-8 writes a NUL, but standard UTF-8 forbids them.
         // The error is expected at the offset where they begin, which is the length of the class
         // name, in a text two bytes longer.
         s->node.tnode.data_source_node.data_source.class_name = std::string(kClass) + "\xC0\x80";
       },
       "The data source's class name cannot be passed to Java: Text of " +
           std::to_string(std::string(kClass).size() + 2) + " bytes is not valid UTF-8 at byte " +
           std::to_string(std::string(kClass).size())},
      {"class that is no data source",
       [](ScanPlan* s) {
         // This class exists in every JVM, so loading succeeds and the check of the implemented
         // interface is what fails.
         s->node.tnode.data_source_node.data_source.class_name = "java.lang.Object";
       },
       "does not implement"},
      {"unknown API version",
       [](ScanPlan* s) { s->node.tnode.data_source_node.data_source.api_version = "V9"; },
       "Unsupported data source API version 'V9'"},
      {"unknown tuple",
       [](ScanPlan* s) { s->node.tnode.data_source_node.tuple_id = 7; },
       "names tuple 7, which the descriptor table lacks"},
      {"no data source description",
       [](ScanPlan* s) { s->node.tnode.__isset.data_source_node = false; },
       "has no data source description"},
      {"column beyond the table",
       [](ScanPlan* s) {
         // Names and column count shrink together, so the table stays consistent in itself and
         // only the slot that reads column 1 is out of range.
         s->descs.tableDescriptors[0].colNames.pop_back();
         s->descs.tableDescriptors[0].numCols = 1;
       },
       "reads column 1 of table tbl, which has 1 named columns"},
      {"tuple of no table",
       [](ScanPlan* s) { s->descs.tupleDescriptors[0].__isset.tableId = false; },
       "reads a tuple of no table"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Two columns are needed so that column 1 exists for the case that removes it from the table.
    ScanPlan scan({ColumnType(TYPE_INT), ColumnType(TYPE_INT)}, "rows=3");
    c.damage(&scan);
    int64_t constructed = SourceCount("constructed");
    int64_t closed = SourceCount("closed");
    std::vector<std::string> rows;
    Status status = Run(scan, &rows);
    ASSERT_FALSE(status.ok());
    EXPECT_NE(std::string::npos, status.GetErrorMsg().find(c.message)) << status.GetErrorMsg();
    EXPECT_EQ(constructed, SourceCount("constructed"));
    EXPECT_EQ(closed, SourceCount("closed"));
  }
}

// The first call returns at most 16 of 5000 rows, so the scan is far from its end when the flag is
// set. The next call must therefore report the cancellation rather than eos.
TEST_F(DataSourceScanTest, CancelledFragmentStopsTheScan) {
  ScanPlan scan({ColumnType(TYPE_INT)}, "rows=5000;batch=10");
  ScanDriver driver(scan, 16);
  ASSERT_TRUE(driver.status().ok()) << driver.status().GetErrorMsg();
  std::vector<std::string> rows;
  bool eos = false;
  int64_t pool_bytes;
  ASSERT_TRUE(driver.Next(&rows, &eos, &pool_bytes).ok());
  driver.state()->set_is_cancelled(true);
  EXPECT_TRUE(driver.Next(&rows, &eos, &pool_bytes).IsCancelled());
}

TEST_F(DataSourceScanTest, ManyGetNextCallsKeepJavaMemoryStable) {
  // One row per getNext: 10^5 JNI calls. A local reference left behind per
  // call would pin its arrays (and -Xcheck:jni would report the frame).
  const int64_t kRows = 100000;
  ScanPlan scan({ColumnType(TYPE_BIGINT)}, "rows=" + std::to_string(kRows) + ";batch=1");
  ScanDriver driver(scan, 1024);
  ASSERT_TRUE(driver.status().ok()) << driver.status().GetErrorMsg();
  std::vector<std::string> rows;
  bool eos = false;
  int64_t pool_bytes;
  // One batch is read before the baseline is taken, so whatever Java sets up on first use is
  // already counted in it.
  ASSERT_TRUE(driver.Next(&rows, &eos, &pool_bytes).ok());
  int64_t total = rows.size();
  const int64_t heap_before = JavaHeapUsedAfterGc(getJNIEnv());
  ASSERT_GT(heap_before, 0);
  while (!eos) {
    Status status = driver.Next(&rows, &eos, &pool_bytes);
    ASSERT_TRUE(status.ok()) << status.GetErrorMsg();
    total += rows.size();
  }
  EXPECT_EQ(kRows, total);
  // About 99,000 source calls remain after the first batch, so 4 MiB allows some 42 bytes for
  // each. Both readings are taken after a collection, so plain garbage does not count.
  EXPECT_LT(JavaHeapUsedAfterGc(getJNIEnv()) - heap_before, 4 << 20);
}

TEST(SetDecimalValTest, SignExtendsBigEndianBytes) {
  struct Case {
    int precision;
    std::string bytes;
    __int128 expected;
  };
  // The bytes are two's complement with the highest first, and the top bit of the first byte gives
  // the sign: 80 alone is -128, while 00 80 is 128. Explicit lengths keep the zero bytes inside
  // the strings.
  const std::vector<Case> cases = {
      {9, std::string("\xff", 1), -1},
      {9, std::string("\x80", 1), -128},
      {9, std::string("\x00\x80", 2), 128},
      {9, std::string("\x7f\xff\xff\xff", 4), 2147483647},
      {9, std::string("\x80\x00\x00\x00", 4), -2147483648LL},
      {18, std::string("\x01\x02\x03\x04\x05", 5), 0x0102030405LL},
      {18, std::string("\xfe\x00\x00\x00\x00\x00\x00\x01", 8), -144115188075855871LL},
      {38, std::string("\xff", 1), -1},
      {38, std::string("\x80") + std::string(15, '\0'), static_cast<__int128>(1) << 127},
      {38, std::string("\x01") + std::string(8, '\0'), static_cast<__int128>(1) << 64},
  };
  for (const Case& c : cases) {
    ColumnType type = ColumnType::CreateDecimalType(c.precision, 0);
    uint8_t slot[17];
    // The filler makes two mistakes visible: upper bytes that the sign extension did not write,
    // and a write past the slot. The array has one byte more than the widest slot, so the second
    // check also works for 16 bytes.
    memset(slot, 0xab, sizeof(slot));
    Status status = SetDecimalVal(type, c.bytes.data(), c.bytes.size(), slot);
    ASSERT_TRUE(status.ok()) << status.GetErrorMsg();
    __int128 value;
    // The slot is read back at its own width and then widened, which keeps the sign, so one
    // 128-bit comparison serves all three widths.
    if (type.GetByteSize() == 4) {
      int32_t v;
      memcpy(&v, slot, sizeof(v));
      value = v;
    } else if (type.GetByteSize() == 8) {
      int64_t v;
      memcpy(&v, slot, sizeof(v));
      value = v;
    } else {
      memcpy(&value, slot, sizeof(value));
    }
    EXPECT_TRUE(value == c.expected) << c.precision << " " << c.bytes.size();
    // Exactly the slot's width is written.
    EXPECT_EQ(0xab, slot[type.GetByteSize()]);
  }
  // Too wide for the slot, and no bytes at all.
  uint8_t slot[16];
  // Five bytes are refused for a four-byte slot even though their value is just 1, so the check
  // goes by length and not by magnitude. The 17 zero bytes below test the same rule for the widest
  // slot.
  EXPECT_FALSE(SetDecimalVal(ColumnType::CreateDecimalType(9, 0), "\0\0\0\0\1", 5, slot).ok());
  EXPECT_FALSE(SetDecimalVal(ColumnType::CreateDecimalType(18, 0), "", 0, slot).ok());
  EXPECT_FALSE(SetDecimalVal(ColumnType::CreateDecimalType(38, 0),
                             std::string(17, '\0').data(), 17, slot).ok());
}

TEST(DataSourceScanNodeTest, DebugStringNamesTheTuple) {
  ScanPlan scan({ColumnType(TYPE_INT)}, "");
  // The pool is declared before the node that is built with it, so it is destroyed after the node.
  ObjectPool pool;
  DescriptorTbl* descs;
  ASSERT_TRUE(DescriptorTbl::Create(&pool, scan.descs, &descs).ok());
  // The node is built directly, without a runner and without Prepare, so its debug text must
  // depend only on what the constructor sets.
  DataSourceScanNode node(&pool, scan.node.tnode, *descs);
  std::stringstream out;
  node.DebugString(2, &out);
  // Indentation level 2 becomes four spaces, two for each level.
  EXPECT_EQ("    DataSourceScanNode(tupleid=0)", out.str());
}

}  // namespace
}  // namespace orvex
