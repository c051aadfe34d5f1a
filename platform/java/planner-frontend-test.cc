// Copyright (c) the Orvex developers.
//
// The planner stand-in driven through JNI as the query daemon drives it:
// the method table, statements from text to execution request (outcomes,
// refusals, hostile texts), the catalog cache and its hostile updates, and
// the contracts of its plans with the back end (descriptor layouts, built-in
// symbols, the manifest).

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <filesystem>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/protocol/TJSONProtocol.h>
#include <thrift/transport/TBufferTransports.h>

#include "exec/testutil/plan-builder.h"
#include "exec/testutil/scan-query.h"
#include "exprs/builtin-symbols.h"
#include "generated/Frontend_types.h"
#include "rpc/auth-test-util.h"
#include "rpc/thrift-util.h"
#include "runtime/descriptors-test-util.h"
#include "runtime/descriptors.h"
#include "platform/java/planner-test-util.h"
#include "util/jni-util.h"

namespace orvex {
namespace {

// Drives the Java planner through JNI and checks its answers, error texts, cached catalog and
// plans. The suite's setup writes a fixture catalog, an HDFS root and a directory of canned plans,
// names them in an environment variable and Java properties, and then builds one shared planner.
// Tests that change the catalog or need other start-up settings build a planner of their own,
// because the catalog directory is read at construction. Helpers reduce a plan to something easy
// to compare: sets of node ids, a one-line shape, a version name or a list of contract problems.
const char* kFrontendClass = "com/halvane/orvex/service/JniFrontend";

// The frontend-support natives, in registration order.
const MethodRow kMorrowNatives[] = {
    {"NativeFeTestInit", "()V"},
    {"NativeEvalConstExprs", "([B[B)[B"},
    {"NativeCacheJar", "([B)[B"},
    {"NativeLookupSymbol", "([B)[B"},
    {"NativePrioritizeLoad", "([B)[B"},
};

// Keeps one planner and its three directories for the whole suite, so what one test leaves in the
// cache or below the HDFS root is seen by the next. Outcome sends a statement to the shared
// planner, and FrontendOverFixture makes a separate one for tests that update or break the
// catalog.
class PlannerTest : public testing::Test {
 protected:
  // Runs once before the first test of the suite. The order matters: JniUtil is initialised before
  // other JNI use, and the directories, their files and the properties exist before the planner is
  // constructed. An ASSERT here leaves the function at once, so a later step can rely on the
  // earlier ones having worked.
  static void SetUpTestSuite() {
    // The static local makes the initialisation run once in the process, even if gtest repeats the
    // suite. Later runs test the stored status again instead of initialising twice.
    static const Status init = JniUtil::Init();
    ASSERT_TRUE(init.ok()) << init.GetErrorMsg();
    catalog_dir_ = new TempDir();
    WriteCatalogFiles(catalog_dir_->path(), FixtureObjects());
    hdfs_root_ = new TempDir();
    setenv("ORVEX_HDFS_ROOT", hdfs_root_->path().c_str(), 1);
    plan_dir_ = new TempDir();
    WriteFile(plan_dir_->path() + "/npe.txt", "fault null");
    WriteFile(plan_dir_->path() + "/deep.txt", "fault stack");
    WriteFile(plan_dir_->path() + "/denied.txt", "throw AuthorizationException: user lurin may not read t1");
    JNIEnv* env = getJNIEnv();
    // Both properties belong to the JVM as a whole, not to one planner. They are set before the
    // planner below is made, and a test that changes the catalog directory has to put this value
    // back for planners constructed after it.
    SetProperty(env, "orvex.planner.catalog_dir", catalog_dir_->path().c_str());
    SetProperty(env, "orvex.planner.test_plan_dir", plan_dir_->path().c_str());
    Status status;
    frontend_ = new TestFrontend(&status);
    ASSERT_TRUE(status.ok()) << status.GetErrorMsg();
  }
  // The planner goes first, while the directories that its properties and environment name still
  // exist.
  static void TearDownTestSuite() {
    delete frontend_;
    delete catalog_dir_;
    delete hdfs_root_;
    delete plan_dir_;
  }

  // The statement's outcome: "OK" or the error text.
  static std::string Outcome(const std::string& stmt, TExecRequest* out = nullptr) {
    // Planning into a fresh local request means that a caller which reuses one TExecRequest for
    // many statements does not see fields left over from the statement before. The copy to 'out'
    // is made whether or not planning worked, so after an error the caller holds what the failed
    // call left, not the older plan.
    TExecRequest r;
    Status s = frontend_->Exec(stmt, &r);
    if (out != nullptr) *out = r;
    return s.ok() ? "OK" : s.GetErrorMsg();
  }

  // A planner of its own over a fresh copy of the fixture catalog in 'dir'
  // (the catalog directory is read at construction); null when it failed.
  static std::unique_ptr<TestFrontend> FrontendOverFixture(
      const TempDir& dir, const std::vector<TCatalogObject>& extra = {}) {
    // The extra objects follow the fixture's, so a test can add tables to the known databases
    // without restating them. FixtureObjects gives the list afresh here, and the shared planner's
    // own directory is not touched.
    std::vector<TCatalogObject> objects = FixtureObjects();
    objects.insert(objects.end(), extra.begin(), extra.end());
    WriteCatalogFiles(dir.path(), objects);
    JNIEnv* env = getJNIEnv();
    // The property is changed just around the construction. It is put back before the status is
    // looked at, so a planner that fails to start does not leave its directory behind for the next
    // one.
    SetProperty(env, "orvex.planner.catalog_dir", dir.path().c_str());
    Status status;
    std::unique_ptr<TestFrontend> fe(new TestFrontend(&status));
    SetProperty(env, "orvex.planner.catalog_dir", catalog_dir_->path().c_str());
    EXPECT_TRUE(status.ok()) << status.GetErrorMsg();
    // The failure is recorded as a non-fatal one, since a function that returns a value cannot use
    // ASSERT. The null pointer tells the caller to stop, which the callers do with ASSERT_NE.
    if (!status.ok()) fe.reset();
    return fe;
  }

  // The shared planner. The one catalog update it receives in these tests is a delta with no
  // objects, so its tables stay those of the fixture. A new test that adds, changes or drops
  // objects should take a planner from FrontendOverFixture.
  static TestFrontend* frontend_;
  static TempDir* catalog_dir_;
  // Stands in for the root of the HDFS name space: a table at /planner-test/t1 has its files in
  // this directory's planner-test/t1. Files written here outlive the test that wrote them, so a
  // test that expects an exact set of files depends on what ran before unless it clears the
  // directory.
  static TempDir* hdfs_root_;
  // Holds the canned plan files that setup writes, one for each fault a statement can ask for by
  // name.
  static TempDir* plan_dir_;
};

TestFrontend* PlannerTest::frontend_ = nullptr;
TempDir* PlannerTest::catalog_dir_ = nullptr;
TempDir* PlannerTest::hdfs_root_ = nullptr;
TempDir* PlannerTest::plan_dir_ = nullptr;

namespace {

// The ids of a plan's scan nodes, of every fragment.
std::set<int> ScanNodeIds(const TQueryExecRequest& q) {
  // Gathers the ids over all fragments, since a distributed plan puts its scans outside the root
  // fragment. The result is compared for equality with RangedNodeIds, which catches both a scan
  // without ranges and ranges given to a node that is no scan.
  std::set<int> scans;
  for (const TPlanFragment& f : q.fragments) {
    for (const TPlanNode& n : f.plan.nodes) {
      if (n.node_type == TPlanNodeType::HDFS_SCAN_NODE) scans.insert(n.node_id);
    }
  }
  return scans;
}

// The ids of the nodes the plan gives scan ranges.
std::set<int> RangedNodeIds(const TQueryExecRequest& q) {
  // A node counts as ranged when the map has its key, even if the list under it is empty. A scan
  // of a table without files can therefore still match its scan node.
  std::set<int> ranged;
  for (const auto& e : q.per_node_scan_ranges) ranged.insert(e.first);
  return ranged;
}

// Whether the daemon answers the plan without running it: a query whose
// root returns no row.
bool AnsweredAtOnce(const TQueryExecRequest& q) {
  // Fragment 0 is the root fragment and its nodes are in pre-order, so nodes[0] is the node that
  // hands rows to the client. The emptiness checks come first because the indexing relies on them.
  // An INSERT with LIMIT 0 is a DML statement, so the answer for it is false.
  return q.stmt_type == TStmtType::QUERY && !q.fragments.empty() &&
         !q.fragments[0].plan.nodes.empty() && q.fragments[0].plan.nodes[0].limit == 0;
}

}  // namespace

// Every method of the bridge's table, the natives and the utility classes
// resolve with the signatures the native side uses.
TEST_F(PlannerTest, MethodTablesResolve) {
  JNIEnv* env = getJNIEnv();
  JniLocalFrame frame;
  // The loops below create local references without deleting them: three for each of five natives,
  // plus eight classes, 23 in all. That is more than the 16 which JNI promises a native method
  // without asking, so the frame reserves 64 and releases them together.
  ASSERT_TRUE(frame.push(env, 64).ok());
  jclass fe = env->FindClass(kFrontendClass);
  ASSERT_NE(nullptr, fe);
  for (const MethodRow& row : kFrontendMethods) {
    EXPECT_NE(nullptr, env->GetMethodID(fe, row.name, row.signature)) << row.name << row.signature;
    // A failed look-up leaves a NoSuchMethodError pending, and further JNI look-ups must not be
    // made in that state. Clearing it lets the loop go on and report each row that does not
    // resolve instead of stopping at the first.
    env->ExceptionClear();
  }
  jclass morrow = env->FindClass("com/halvane/orvex/service/Morrow");
  ASSERT_NE(nullptr, morrow);
  jclass support = env->FindClass("com/halvane/orvex/test/PlannerTestSupport");
  // JNI finds a static method by name and signature but does not tell whether it is native or
  // public. This Java helper supplies the modifiers as text for the check in the loop below.
  jmethodID modifiers = env->GetStaticMethodID(
      support, "modifiers", "(Ljava/lang/String;Ljava/lang/String;)Ljava/lang/String;");
  ASSERT_NE(nullptr, modifiers);
  for (const MethodRow& row : kMorrowNatives) {
    EXPECT_NE(nullptr, env->GetStaticMethodID(morrow, row.name, row.signature)) << row.name;
    env->ExceptionClear();
    jstring text = static_cast<jstring>(env->CallStaticObjectMethod(
        support, modifiers, env->NewStringUTF("com.halvane.orvex.service.Morrow"),
        env->NewStringUTF(row.name)));
    // Fatal, because after an exception there is no string to read and the next call would work on
    // a null reference.
    ASSERT_FALSE(env->ExceptionCheck());
    const char* chars = env->GetStringUTFChars(text, nullptr);
    // A Java method with a body would pass the look-up above just as well. This comparison is what
    // shows that the method is declared native and so can be bound to a C++ function.
    EXPECT_EQ("public static native", std::string(chars)) << row.name;
    env->ReleaseStringUTFChars(text, chars);
  }
  struct StaticRow {
    const char* cls;
    const char* name;
    const char* signature;
  };
  // Static methods of classes other than the frontend and the natives' class. Each row carries its
  // class, so the loop looks the class up again for each row, even when two rows name the same
  // one.
  const StaticRow utilities[] = {
      {"com/halvane/orvex/common/JniUtil", "throwableToString", "(Ljava/lang/Throwable;)Ljava/lang/String;"},
      {"com/halvane/orvex/common/JniUtil", "throwableToStackTrace",
       "(Ljava/lang/Throwable;)Ljava/lang/String;"},
      {"com/halvane/orvex/common/JniUtil", "getJvmMetrics", "([B)[B"},
      {"com/halvane/orvex/util/NativeLogger", "Log", "(ILjava/lang/String;Ljava/lang/String;I)V"},
  };
  for (const StaticRow& row : utilities) {
    jclass cl = env->FindClass(row.cls);
    // Fatal, since the method look-up on the next line needs a real class reference.
    ASSERT_NE(nullptr, cl) << row.cls;
    EXPECT_NE(nullptr, env->GetStaticMethodID(cl, row.name, row.signature)) << row.name;
    env->ExceptionClear();
  }
  EXPECT_NE(nullptr, env->FindClass("com/halvane/orvex/common/InternalException"));
}

// Each byte-array method takes its request's binary form; those of the
// metadata methods answer from the fixture catalog.
TEST_F(PlannerTest, ByteArrayMethodsAnswerTheirResponseTypes) {
  TExecRequest exec;
  ASSERT_EQ("OK", Outcome("select a from t1", &exec));
  EXPECT_EQ(TStmtType::QUERY, exec.stmt_type);
  ASSERT_TRUE(exec.__isset.query_exec_request);
  // The test sets neither this id nor the time text in the next check. They come with the request
  // that the helper builds around the statement, and must arrive unchanged in the plan's own query
  // context.
  EXPECT_EQ(0x1234, exec.query_exec_request.query_ctx.query_id.hi);
  EXPECT_EQ("2026-12-19 10:00:00", exec.query_exec_request.query_ctx.now_string);
  ASSERT_EQ(1u, exec.result_set_metadata.columns.size());
  EXPECT_EQ("a", exec.result_set_metadata.columns[0].columnName);
  // The statement wrote the bare name t1. The event carries the qualified one, so the session's
  // default database has been applied before the access is recorded.
  ASSERT_EQ(1u, exec.access_events.size());
  EXPECT_EQ("default.t1", exec.access_events[0].name);

  // A request without a pattern asks for every database. The names come back sorted, which the
  // comparison with a fixed vector relies on.
  TGetDbsParams dbs_req;
  TGetDbsResult dbs;
  ASSERT_TRUE(frontend_->Call("getDbNames", dbs_req, &dbs).ok());
  EXPECT_EQ((std::vector<std::string>{"default", "empty_db", "sales"}), dbs.dbs);

  TUpdateCatalogCacheRequest update;
  // A delta without updated or removed objects leaves the shared planner's catalog as it was,
  // which the tests after this one need. The same request with is_delta false would stand for a
  // full replacement. The response gives back the service id it was sent, here 5 and 6.
  update.is_delta = true;
  update.catalog_service_id.hi = 5;
  update.catalog_service_id.lo = 6;
  TUpdateCatalogCacheResponse update_resp;
  ASSERT_TRUE(frontend_->Call("updateCatalogCache", update, &update_resp).ok());
  EXPECT_EQ(5, update_resp.catalog_service_id.hi);
  EXPECT_EQ(6, update_resp.catalog_service_id.lo);

  // The metadata methods answer their response types.
  TDescribeTableParams describe;
  describe.db = "default";
  describe.table_name = "t3";
  TDescribeTableResult describe_r;
  ASSERT_TRUE(frontend_->Call("describeTable", describe, &describe_r).ok());
  // One row per column, with the name in the first value and the type in the second. The partition
  // key k comes after the two stored columns a and y, hence index 2.
  ASSERT_EQ(3u, describe_r.results.size());
  EXPECT_EQ("a", describe_r.results[0].colVals[0].string_val);
  EXPECT_EQ("int", describe_r.results[0].colVals[1].string_val);
  EXPECT_EQ("k", describe_r.results[2].colVals[0].string_val);
  TGetDataSrcsParams srcs;
  TGetDataSrcsResult srcs_r;
  ASSERT_TRUE(frontend_->Call("getDataSrcMetadata", srcs, &srcs_r).ok());
  EXPECT_TRUE(srcs_r.data_src_names.empty());
  TShowStatsParams stats;
  stats.table_name.db_name = "default";
  stats.table_name.table_name = "t3";
  TResultSet rs;
  ASSERT_TRUE(frontend_->Call("getStats", stats, &rs).ok());
  // No statistics computed yet: -1 rows, under a partitioned table's total.
  ASSERT_FALSE(rs.rows.empty());
  EXPECT_EQ("Total", rs.rows.back().colVals[0].string_val);
  EXPECT_EQ(-1, rs.rows.back().colVals[1].long_val);
  // The partition key is the first column of this result and the row count the second, so the
  // total row has its label in value 0 and its count in value 1.
  ASSERT_EQ(5u, rs.schema.columns.size());
  EXPECT_EQ("k", rs.schema.columns[0].columnName);
  EXPECT_EQ("#Rows", rs.schema.columns[1].columnName);
  TGetFunctionsParams fns;
  fns.type = TFunctionType::SCALAR;
  fns.db = "_orvex_builtins";
  // The pattern is a whole name without a wildcard, so a single function is expected. Its
  // signature and its return type stand at the same position in two parallel lists.
  fns.__set_pattern("upper");
  TGetFunctionsResult fns_r;
  ASSERT_TRUE(frontend_->Call("getFunctions", fns, &fns_r).ok());
  ASSERT_EQ(1u, fns_r.fn_signatures.size());
  EXPECT_EQ("upper(STRING)", fns_r.fn_signatures[0]);
  EXPECT_EQ("STRING", fns_r.fn_ret_types[0]);
  TCatalogObject object;
  object.type = TCatalogObjectType::TABLE;
  // Assigning to the members of an optional Thrift struct does not mark the struct as present.
  // Without this flag the writer would leave the table out and the planner would receive an object
  // with a type but no name.
  object.__isset.table = true;
  object.table.db_name = "sales";
  object.table.tbl_name = "orders";
  TCatalogObject object_r;
  ASSERT_TRUE(frontend_->Call("getCatalogObject", object, &object_r).ok());
  EXPECT_EQ("orders", object_r.table.tbl_name);
  object.table.tbl_name = "nosuch";
  // The same look-up object is used again with one name changed, so the error comes from the
  // missing table and not from a malformed request.
  EXPECT_EQ("Table not found: sales.nosuch", frontend_->Call("getCatalogObject", object, &object_r).GetErrorMsg());
  TLoadDataReq load;
  TLoadDataResp load_r;
  // This is the answer while the property orvex.planner.test_load_data is not switched on.
  // LoadDataSwitchMovesFiles covers the other case and ends by coming back to this text.
  EXPECT_EQ("LOAD DATA is not supported", frontend_->Call("loadTableData", load, &load_r).GetErrorMsg());
  TGetHadoopConfigRequest hadoop;
  hadoop.name = "fs.defaultFS";
  TGetHadoopConfigResponse hadoop_r;
  ASSERT_TRUE(frontend_->Call("getHadoopConfig", hadoop, &hadoop_r).ok());
  // No configuration file is named at this point, so the key has no value. The answer leaves the
  // field unset, which a caller can tell from a key whose value is the empty string.
  EXPECT_FALSE(hadoop_r.__isset.value);
  // A string method: the explanation.
  std::string text;
  // This method takes bytes and returns a Java string, so it goes through CallJniMethod and not
  // through Call, which reads a Thrift struct back. The method is looked up by name and signature
  // together.
  ASSERT_TRUE(JniUtil::CallJniMethod(frontend_->obj(), frontend_->IdSig("getExplainPlan([B)Ljava/lang/String;"),
                                     TestFrontend::Context("select a from t1 where a > 1"), &text)
                  .ok());
  EXPECT_NE(std::string::npos, text.find("SCAN HDFS [default.t1]")) << text;
}

// A planner exception crosses as its text; a fault of the planner crosses
// as an internal planner error; the next call works.
TEST_F(PlannerTest, ExceptionsCrossAndTheNextCallWorks) {
  // The text crosses without the "Internal planner error" prefix that the two faults below get.
  // That prefix separates a planner that broke from one that refused the statement.
  EXPECT_EQ("AuthorizationException: user lurin may not read t1", Outcome("/* plan:denied */ select 1"));
  std::string npe = Outcome("/* plan:npe */ select 1");
  // Position 0 makes this a test of the prefix. What follows the exception's name is left open.
  EXPECT_EQ(0u, npe.find("Internal planner error: java.lang.NullPointerException")) << npe;
  // Run on the same thread straight after the fault. It would fail if the Java exception were
  // still pending or if the fault had left the shared planner unusable.
  EXPECT_EQ("OK", Outcome("select 1"));
  std::string deep = Outcome("/* plan:deep */ select 1");
  EXPECT_EQ(0u, deep.find("Internal planner error: java.lang.StackOverflowError")) << deep;
  EXPECT_EQ("OK", Outcome("select a from t1"));
  // A request that is no TQueryCtx.
  TGetDbsParams wrong;
  // The pattern is set so that the message is not empty: the planner receives a real field of a
  // different struct. The test asks for a failure and leaves its text open, then checks that the
  // planner still answers.
  wrong.__set_pattern("x");
  TExecRequest r;
  Status s = frontend_->Call("createExecRequest", wrong, &r);
  EXPECT_FALSE(s.ok());
  EXPECT_EQ("OK", Outcome("select 1"));
}

TEST_F(PlannerTest, TableAndDatabaseNames) {
  // A null pattern means that the field is not sent, which differs from sending an empty text. A
  // row with an error expects that text, and its list of names is not looked at.
  struct Case {
    const char* db;
    const char* pattern;  // null: none
    std::vector<std::string> names;
    const char* error;  // null: none
  };
  // The rows fix the pattern rules: '*' stands for any run of characters, '|' separates
  // alternatives, and case does not count in patterns or database names. The underscore is an
  // ordinary character, so "*_*" finds item_archive alone. Results are sorted whatever the order
  // of the alternatives: "orders|items" gives items, then orders. A database without tables
  // answers an empty list, a missing one an error.
  const Case cases[] = {
      {"sales", nullptr, {"item_archive", "items", "orders"}, nullptr},
      {"sales", "*", {"item_archive", "items", "orders"}, nullptr},
      {"sales", "ITEM*", {"item_archive", "items"}, nullptr},
      {"sales", "orders|items", {"items", "orders"}, nullptr},
      {"sales", "*S", {"items", "orders"}, nullptr},
      {"sales", "*_*", {"item_archive"}, nullptr},
      {"sales", "nothing", {}, nullptr},
      {"SALES", "Or*", {"orders"}, nullptr},
      {"empty_db", nullptr, {}, nullptr},
      {"nosuch", nullptr, {}, "Database does not exist: nosuch"},
  };
  for (const Case& c : cases) {
    TGetTablesParams p;
    p.__set_db(c.db);
    if (c.pattern != nullptr) p.__set_pattern(c.pattern);
    TGetTablesResult r;
    Status s = frontend_->Call("getTableNames", p, &r);
    if (c.error != nullptr) {
      EXPECT_EQ(c.error, s.GetErrorMsg());
      continue;
    }
    ASSERT_TRUE(s.ok()) << s.GetErrorMsg();
    EXPECT_EQ(c.names, r.tables) << c.db << " " << (c.pattern ? c.pattern : "(none)");
  }
  TGetDbsParams p;
  // Database names follow the same pattern rules as table names. The alternatives are in upper
  // case and in the reverse of the expected order, so this covers case and sorting at once.
  p.__set_pattern("S*|EMPTY*");
  TGetDbsResult r;
  ASSERT_TRUE(frontend_->Call("getDbNames", p, &r).ok());
  EXPECT_EQ((std::vector<std::string>{"empty_db", "sales"}), r.dbs);
}

// One row per case: the statement and its exact outcome ("OK" when planned).
TEST_F(PlannerTest, StatementOutcomes) {
  // The outcome is compared whole, not by prefix. A change to the wording of a message or to the
  // way a position is counted therefore shows up here.
  struct Case {
    const char* stmt;
    const char* outcome;
  };
  const Case cases[] = {
      // Every clause, in mixed case, with comments, quoted names and a semicolon.
      {"SeLeCt a, B FrOm t1;", "OK"},
      {"select `a`, t.`b` from `default`.`t1` t -- comment\n where a > 1 /* more */;", "OK"},
      {"select a + 1 as x, c * 2, d + 1, upper(b) from t1 where b like 'x%' and a in (1, 2, 3)", "OK"},
      {"select count(*), count(a), sum(a), min(b), max(c), avg(d) from t1", "OK"},
      {"select a, count(*) from t1 group by a having count(*) > 1", "OK"},
      {"select a, sum(c) from t1 group by a order by 2 desc nulls last, a asc nulls first", "OK"},
      {"select a from t1 order by a limit 10 offset 5", "OK"},
      {"select a from t1 limit 3", "OK"},
      {"select t1.a, t2.x from t1 join t2 on t1.a = t2.a", "OK"},
      {"select t1.a, t2.x from t1, t2 where t1.a = t2.a and t2.x > 0", "OK"},
      {"select t1.a from t1 join t2 on t1.c < t2.x", "OK"},
      {"select t1.a, t2.x from t1 left outer join t2 on t1.a = t2.a and t2.x > 3", "OK"},
      {"select t1.a, t2.x from t1 right join t2 on t1.a = t2.a", "OK"},
      {"select t1.a, t2.x from t1 full outer join t2 on t2.a = t1.a", "OK"},
      {"select a from t1 where exists (select 1 from t2 where t2.a = t1.a and t2.x > t1.c)", "OK"},
      {"select a from t1 where a in (select a from t2 where x > 0)", "OK"},
      {"select a from t1 union all select a from t2 union all select 1", "OK"},
      // A NULL column of one term takes the other terms' type.
      {"select 1 union all select null", "OK"},
      {"select null, null union all select 'x', 2.5 union all select null, a from t1", "OK"},
      {"select case when a > 1 then null end from t1 union all select c from t1", "OK"},
      {"select a from t1 union all (select null union all select 2)", "OK"},
      {"insert into t1 select a, b, c, d, e from t1 union all select null, null, null, null, null", "OK"},
      {"insert into t1 select null, null, null, null, null", "OK"},
      {"insert into t3 partition (k) select null, null, null", "OK"},
      {"select case when a > 1 then null end + d from t1", "OK"},
      {"select null union all select true union all select 'x'",
       "UNION ALL column 1 has incompatible types BOOLEAN and STRING at line 1, column 45"},
      {"explain select a from t1 where a = 1", "OK"},
      {"select 1, 'x', 2.5, 1e3, true, null", "OK"},
      {"select cast(a as bigint), cast(b as int), case when a > 1 then 'x' else 'y' end from t1", "OK"},
      {"select case a when 1 then c when 2 then d end from t1", "OK"},
      {"select k, y from t3 where k = 'p1'", "OK"},
      {"select * from t1", "OK"},
      {"select a from t1 where a between 1 and 3 and b is not null", "OK"},
      // Syntax errors.
      {"select from t1", "Syntax error at line 1, column 8: unexpected 'from'"},
      {"select a\nfrom t1 where", "Syntax error at line 2, column 14: unexpected end of statement"},
      {"select a from t1 garbage here", "Syntax error at line 1, column 26: unexpected 'here'"},
      {"select 'unterminated", "Syntax error at line 1, column 8: unexpected '''"},
      // Names.
      {"select z from t1", "Unknown column z at line 1, column 8"},
      {"select a from t1, t2", "Column a is ambiguous at line 1, column 8"},
      {"select a from nosuch", "Table not found: default.nosuch at line 1, column 15"},
      {"select a from nodb.t1", "Database does not exist: nodb at line 1, column 15"},
      {"select q.a from t1", "Unknown table or alias q in column q.a at line 1, column 8"},
      // Aggregation.
      {"select a, b from t1 group by a",
       "Column b must appear in GROUP BY or be used in an aggregate function at line 1, column 11"},
      {"select a from t1 where count(*) > 1",
       "Aggregate function not allowed in WHERE: count(*) at line 1, column 24"},
      {"select count(*) from t1 group by count(*)",
       "Aggregate function not allowed in GROUP BY: count(*) at line 1, column 34"},
      {"select sum(count(*)) from t1",
       "Nested aggregate function: count(*) inside sum(count(*)) at line 1, column 12"},
      {"select a from t1 order by 3", "ORDER BY position 3 is not in the select list (1 to 1) at line 1, column 27"},
      {"select upper(a) from t1", "No matching function: upper(INT) at line 1, column 8"},
      {"select a + b from t1", "No matching function: add(INT, STRING) at line 1, column 8"},
      {"select sum(b) from t1", "No matching function: sum(STRING) at line 1, column 8"},
      // Refused constructs.
      // NOT EXISTS and NOT IN, as conjuncts of WHERE; elsewhere refused as IN and EXISTS are.
      {"select a from t1 where not exists (select 1 from t2 where t2.a = t1.a)", "OK"},
      {"select a from t1 where a not in (select a from t2)", "OK"},
      {"select a from t1 where not (a in (select a from t2)) and not exists (select 1 from t3)", "OK"},
      {"select a from t1 where a not in (select t2.a from t2 where t2.x = t1.a group by t2.a)", "OK"},
      {"select a from t1 where a = 1 or not exists (select 1 from t2 where t2.a = t1.a)",
       "not supported: subquery other than a top-level conjunct of WHERE at line 1, column 37"},
      {"select a not in (select a from t2) from t1",
       "not supported: subquery other than a top-level conjunct of WHERE at line 1, column 8"},
      {"select a from t1 where not not exists (select 1 from t2 where t2.x > t1.a)",
       "not supported: correlation without an equality at line 1, column 32"},
      {"select a from t1 where not exists (select 1 from t2 where t2.a = t1.a and t2.x > t1.c)",
       "not supported: NOT EXISTS of a subquery correlated other than by equalities in its WHERE at line 1, "
       "column 28"},
      {"select a from t1 where a not in (select t2.x + t1.a from t2 where t2.a = t1.a)",
       "not supported: NOT IN of a subquery correlated other than by equalities in its WHERE at line 1, column 24"},
      {"select a from t1 where not exists (select 1 from t2 where t2.a = t1.a and exists (select 1 from t3 "
       "where t3.a = t2.a and t3.y = t1.a))",
       "not supported: NOT EXISTS of a subquery correlated other than by equalities in its WHERE at line 1, "
       "column 28"},
      {"select a from t1 where a not in (select a from t2 union select a from t3 where t3.a = t1.a)",
       "not supported: correlated subquery that is a UNION at line 1, column 24"},
      {"select a from t1 where not exists (select count(*) from t2 where t2.a = t1.a)",
       "not supported: correlated subquery with aggregates and no GROUP BY at line 1, column 28"},
      {"select a from t1 where a not in (select a, x from t2)",
       "Subquery of IN must return one column at line 1, column 24"},
      {"select a from t1 where a not in (select a from t2 order by 1 limit 3)",
       "not supported: subquery other than a single SELECT at line 1, column 24"},
      {"select a from t1 where a not in (select b from t1)",
       "Incompatible types in IN: INT and STRING at line 1, column 24"},
      {"select a from t1 where a = 1 or exists (select 1 from t2 where t2.a = t1.a)",
       "not supported: subquery other than a top-level conjunct of WHERE at line 1, column 33"},
      {"select a from t1 where exists (select 1 from t2 where t2.x > t1.a)",
       "not supported: correlation without an equality at line 1, column 24"},
      // IN and EXISTS of subqueries planned whole, and what they still refuse.
      {"select a from t1 where a in (select max(a) from t2 group by x having count(*) > 1)", "OK"},
      {"select a from t1 where a in (select a from t2 union select a from t3)", "OK"},
      {"select a from t1 where exists (select t2.a from t2 where t2.a = t1.a group by t2.a)", "OK"},
      {"select a from t1 where exists (select count(*) from t2)",
       "not supported: uncorrelated EXISTS at line 1, column 24"},
      {"select a from t1 where a in (select a from t2 union select a from t3 where t3.a = t1.a)",
       "not supported: correlated subquery that is a UNION at line 1, column 24"},
      {"select a from t1 where a in (select count(*) from t2 where t2.a = t1.a)",
       "not supported: correlated subquery with aggregates and no GROUP BY at line 1, column 24"},
      {"select a from t1 where exists (select 1 from t2 where t2.x > t1.a group by t2.a)",
       "not supported: correlation without an equality at line 1, column 24"},
      {"select a from t1 where exists (select max(t2.x + t1.c) from t2 where t2.a = t1.a group by t2.a)",
       "not supported: correlation outside the WHERE of a subquery with aggregates at line 1, column 24"},
      {"select a from t1 where exists (select 1 from t2 where t2.a = t1.a or t2.x = t1.a group by t2.a)",
       "not supported: correlation without an equality at line 1, column 24"},
      // A nested subquery reaching the outer row has no key to stand for it; a correlated plain
      // subquery takes no nested IN or EXISTS in its build side.
      {"select a from t1 where exists (select t2.a from t2 where t2.a = t1.a and exists (select 1 from t3 "
       "where t3.a = t2.a and t3.y = t1.a) group by t2.a)",
       "not supported: correlation outside the WHERE of a subquery with aggregates at line 1, column 24"},
      {"select a from t1 where exists (select t2.a from t2 where t2.a = t1.a and exists (select 1 from t3 "
       "where t3.a = t2.a) group by t2.a)", "OK"},
      {"select a from t1 where exists (select 1 from t2 where t2.a = t1.a and t2.a not in (select a from t3))",
       "not supported: IN or EXISTS inside a correlated IN or EXISTS subquery without GROUP BY at line 1, "
       "column 24"},
      {"select a from t1 where a in (select a from t2 where exists (select 1 from t3 where t3.a = t2.a))", "OK"},
      {"select a from t1 where a in (select a, count(*) from t2 group by a)",
       "Subquery of IN must return one column at line 1, column 24"},
      {"select a from t1 where a in (select a from t2 union select b from t1)",
       "UNION column 1 has incompatible types INT and STRING at line 1, column 53"},
      {"select a from t1 where a in (select a from t2 union select a from t3 order by 1)",
       "not supported: subquery other than a single SELECT at line 1, column 24"},
      {"select a from t1 where a in (select b from t1 group by b)",
       "Incompatible types in IN: INT and STRING at line 1, column 24"},
      // Scalar subqueries: at most one row, known before it runs; uncorrelated; in WHERE and the
      // select list.
      {"select (select max(a) from t2) from t1", "OK"},
      {"select a from t1 where a = (select a from t2 order by x limit 1)", "OK"},
      {"select a, (select x from t2) from t1",
       "not supported: scalar subquery that may return more than one row (its row count is not checked while "
       "it runs): make it an aggregate without GROUP BY, or give it LIMIT 1 at line 1, column 11"},
      {"select a from t1 where a = (select max(a) from t2 group by x)",
       "not supported: scalar subquery that may return more than one row (its row count is not checked while "
       "it runs): make it an aggregate without GROUP BY, or give it LIMIT 1 at line 1, column 28"},
      {"select a from t1 where a = (select a from t2 limit 2)",
       "not supported: scalar subquery that may return more than one row (its row count is not checked while "
       "it runs): make it an aggregate without GROUP BY, or give it LIMIT 1 at line 1, column 28"},
      // Correlated scalar subqueries: one item over aggregates, tied by equalities of WHERE.
      {"select a from t1 where a = (select max(a) from t2 where t2.x = t1.c)", "OK"},
      {"select a, (select count(*) + sum(x) from t2 where t2.a = t1.a and t2.s = t1.a) from t1", "OK"},
      {"select a from t1 where a = (select a from t2 where t2.a = t1.a union select 1)",
       "not supported: correlated scalar subquery that is a UNION at line 1, column 28"},
      {"select a from t1 where a = (select a from t2 where t2.a = t1.a limit 1)",
       "not supported: correlated scalar subquery with ORDER BY, LIMIT or OFFSET at line 1, column 28"},
      {"select (select x from t2 where t2.a = t1.a) from t1",
       "not supported: correlated scalar subquery other than one item over aggregates without GROUP BY or "
       "HAVING at line 1, column 8"},
      {"select (select max(x) from t2 where t2.a = t1.a group by s) from t1",
       "not supported: correlated scalar subquery other than one item over aggregates without GROUP BY or "
       "HAVING at line 1, column 8"},
      {"select (select max(x) from t2 where t2.a = t1.a having count(*) > 1) from t1",
       "not supported: correlated scalar subquery other than one item over aggregates without GROUP BY or "
       "HAVING at line 1, column 8"},
      {"select (select ndv(x) from t2 where t2.a = t1.a) from t1",
       "not supported: ndv in a correlated scalar subquery (its value over no rows is not known) at line 1, "
       "column 16"},
      {"select (select max(x) from t2 where t2.a > t1.a) from t1",
       "not supported: correlated scalar subquery correlated other than by equalities in its WHERE at line 1, "
       "column 8"},
      {"select (select max(x + t1.a) from t2 where t2.a = t1.a) from t1",
       "not supported: correlated scalar subquery correlated other than by equalities in its WHERE at line 1, "
       "column 8"},
      {"select (select max(x) from t2 where t2.a = t1.a and exists (select 1 from t3 where t3.a = t2.a and "
       "t3.y = t1.a)) from t1",
       "not supported: correlated scalar subquery correlated other than by equalities in its WHERE at line 1, "
       "column 8"},
      {"select e, (select max(x) from t2 where t2.a = t1.a) from t1 group by e, a",
       "not supported: correlated scalar subquery in the select list of a SELECT that aggregates at line 1, "
       "column 11"},
      {"select (select max(x) from t2 where t2.a = t1.a and x > (select min(x) from t2)) from t1",
       "not supported: scalar subquery in a correlated subquery at line 1, column 8"},
      {"select a from t1 group by a having count(*) > (select count(*) from t2 where t2.a = t1.a)",
       "not supported: scalar subquery in HAVING at line 1, column 47"},
      {"select (select a, x from t2 limit 1) from t1",
       "A scalar subquery must return one column, not 2 at line 1, column 8"},
      {"select (select max(a) from t2)", "OK"},
      {"select count(*) + (select max(a) from t2)",
       "not supported: scalar subquery in a SELECT without FROM that aggregates at line 1, column 1"},
      {"values ((select max(a) from t2))", "not supported: scalar subquery in VALUES at line 1, column 9"},
      {"insert into t1 (a) values ((select max(a) from t2))",
       "not supported: scalar subquery in VALUES at line 1, column 28"},
      {"select a from t1 group by a having count(*) > (select count(*) from t2)",
       "not supported: scalar subquery in HAVING at line 1, column 47"},
      {"select sum((select max(a) from t2)) from t1",
       "not supported: scalar subquery inside an aggregate at line 1, column 12"},
      {"select distinct (select max(a) from t2) from t1",
       "not supported: SELECT DISTINCT of a subquery at line 1, column 17"},
      {"select a from t1 order by (select max(a) from t2)",
       "not supported: scalar subquery in ORDER BY at line 1, column 27"},
      {"select t1.a from t1 join t2 on t1.a = (select max(a) from t3)",
       "not supported: scalar subquery in ON at line 1, column 39"},
      {"select a from t1 where a in (select a from t2 where t2.x = t1.a and x > (select min(x) from t2))",
       "not supported: scalar subquery in a correlated subquery at line 1, column 24"},
      {"select t1.a from t1 left join t2 on t1.a < t2.a",
       "not supported: outer join without an equality between its two sides at line 1, column 31"},
      {"select a from t1 offset 3", "not supported: OFFSET without ORDER BY at line 1, column 25"},
      {"select count(distinct a) from t1", "OK"},
      {"select b, count(distinct a), avg(distinct a) from t1 group by b having sum(distinct a) > 1", "OK"},
      {"select count(distinct null) from t1", "OK"},
      {"select count(distinct a) from t1 having count(distinct a) > 1 order by count(distinct a)", "OK"},
      {"select distinct count(distinct a) from t1", "OK"},
      {"select count(distinct a), count(distinct b) from t1",
       "not supported: DISTINCT aggregates of different arguments at line 1, column 27"},
      {"select count(distinct a), count(*) from t1", "OK"},
      {"select b, avg(distinct a), avg(a), sum(c), min(d), max(e) from t1 group by b having count(*) > 1", "OK"},
      {"select count(distinct a), ndv(b) from t1",
       "not supported: ndv beside DISTINCT aggregates at line 1, column 27"},
      {"select distinct a from t1", "OK"},
      {"select distinct * from t3 order by 3", "OK"},
      {"select a % 2, count(*) from t1 group by 1", "OK"},
      {"select distinct a, count(*) from t1",
       "Column a must appear in GROUP BY or be used in an aggregate function at line 1, column 17"},
      {"select distinct a % 2, count(*) from t1 group by a having count(*) > 0 order by count(*), 1", "OK"},
      {"select distinct count(*) from t1 group by a order by a",
       "ORDER BY of a SELECT DISTINCT needs an expression of its select list: a at line 1, column 54"},
      {"select distinct count(*) from t1 group by a order by sum(a)",
       "ORDER BY of a SELECT DISTINCT needs an expression of its select list: sum(a) at line 1, column 54"},
      {"select distinct count(*) + 1 as n from t1 group by a order by n, count(*) + 1", "OK"},
      {"select distinct * from t3 group by k, a, y", "OK"},
      {"select distinct a from t1 group by a", "OK"},
      {"select distinct a from t1 order by b",
       "ORDER BY of a SELECT DISTINCT needs an expression of its select list: b at line 1, column 36"},
      {"select distinct a + 1 from t1 order by a + 1", "OK"},
      {"select a from t1 group by 2",
       "GROUP BY position 2 is not in the select list (1 to 1) at line 1, column 27"},
      {"select a from t1 group by 0",
       "GROUP BY position 0 is not in the select list (1 to 1) at line 1, column 27"},
      {"select count(*) from t1 group by 1",
       "GROUP BY position 1 names an aggregate: count(*) at line 1, column 34"},
      {"select * from t1 group by 1",
       "not supported: GROUP BY position with * in the select list at line 1, column 27"},
      {"select a from t1 union select a from t2", "OK"},
      {"select a from t1 union distinct select a from t2 union all select a from t1 order by a limit 2", "OK"},
      {"select a from t1 union select a, b from t1",
       "UNION branches have different numbers of columns: 1 and 2 at line 1, column 24"},
      {"select null union select true union all select 'x'",
       "UNION ALL column 1 has incompatible types BOOLEAN and STRING at line 1, column 41"},
      // Subqueries in FROM: with and without AS; one without an alias is refused.
      {"select a from (select a from t1) v", "OK"},
      {"select v.a, w.x from (select a from t1) as v join (select a, x from t2) w on v.a = w.a", "OK"},
      {"select a from (select a from t1)",
       "A subquery in FROM needs an alias: (SELECT ...) AS name at line 1, column 15"},
      {"select * from (select t1.a, t2.a from t1 join t2 on t1.a = t2.a) v",
       "subquery v has two columns named a: name them with aliases at line 1, column 15"},
      {"select * from (select a from t1) v, (select a from t2) v", "Duplicate table alias: v at line 1, column 37"},
      // It sees the WITH queries around it, and not the columns of the FROM it stands in.
      {"with w as (select a from t1) select a from (select a from w) v", "OK"},
      {"select v.z from t1, (select t1.a as z from t2) v",
       "Unknown table or alias t1 in column t1.a at line 1, column 29"},
      {"select a from (select a from t1) v where a in (select a from (select a from t2) w)", "OK"},
      {"insert into t1 select * from (select a, b, c, d, e from t1 where a > 1) v", "OK"},
      {"insert into t3 partition (k) select v.a, v.y, v.k from (select a, y, k from t3) v", "OK"},
      {"select a from (select a from (select a from (select a from t1) v1) v2) v3", "OK"},
      {"explain select a from (select a from t1) v", "OK"},
      {"select a from t1 left semi join t2 on t1.a = t2.a", "not supported: LEFT SEMI JOIN at line 1, column 18"},
      // Named queries of a WITH.
      {"with v as (select a, b from t1) select * from v join v w on v.a = w.a", "OK"},
      {"with v (x) as (select a from t1), w as (select x from v where x > 1) select x from w", "OK"},
      {"with t2 as (select a from t1) select t2.a from t2 where t2.a > 0", "OK"},
      {"with t2 as (select a from t1) select x from t2", "Unknown column x at line 1, column 38"},
      {"select a from t1 where a in (with v as (select a from t2) select a from v)", "OK"},
      {"with v as (select a from t1) select a from t1 where exists (select 1 from v where v.a = t1.a)", "OK"},
      {"with v as (with w as (select a from t1) select a from w) select a from v", "OK"},
      {"with v as (select a from t1), v as (select a from t2) select a from v",
       "WITH names v twice at line 1, column 31"},
      {"with v (x, y) as (select a from t1) select * from v",
       "WITH v names 2 column(s) and its query gives 1 at line 1, column 6"},
      {"with v as (select t1.a, t2.a from t1 join t2 on t1.a = t2.a) select * from v",
       "WITH v has two columns named a: name them with aliases or a column list at line 1, column 6"},
      {"with v (x, x) as (select a, b from t1) select * from v",
       "WITH v has two columns named x at line 1, column 6"},
      // Not recursive: its own name inside it is a table's.
      {"with v as (select a from v) select a from v", "Table not found: default.v at line 1, column 26"},
      // A named query is visible in its own statement part only.
      {"select a from t1 where a in (with v as (select a from t2) select a from v) union all select a from v",
       "Table not found: default.v at line 1, column 100"},
      {"insert into t1 with v as (select a, b, c, d, e from t1) select * from v", "OK"},
      {"with v as (select a, b, c, d, e from t1) insert overwrite table t1 select * from v", "OK"},
      {"with v as (select a, y from t3) insert into t3 partition (k='p') with w as (select * from v) "
       "select * from w", "OK"},
      {"with v as (select a from t1) insert into t1 with v as (select 1) select * from v",
       "WITH names v twice at line 1, column 50"},
      {"with v as (select a, b from t1) insert into t1 select * from v",
       "The INSERT into default.t1 needs 5 value(s) (a, b, c, d, e) and the SELECT gives 2 at line 1, column 1"},
      // INSERT ... VALUES, column lists, VALUES as a query.
      {"values (exists (select 1 from t1 where t1.a = 1))",
       "not supported: subquery other than a top-level conjunct of WHERE at line 1, column 9"},
      {"with v as (select 1 as x) select x from v where x > 0", "OK"},
      {"explain with v as (select a from t1) select a from v", "OK"},
      // A qualified name is always the catalog's.
      {"with v as (select a from t1) select * from default.v", "Table not found: default.v at line 1, column 44"},
      {"insert into t1 (a) values (null)", "OK"},
      {"insert into t1 values (1, 'a', 1.5, 2.25, true), (null, null, null, null, null)", "OK"},
      {"insert into t1 values (1 + 2, concat('a', 'b'), 1, 2, 1 < 2)", "OK"},
      {"insert into t1 (b, a) values ('x', 1), (null, 2)", "OK"},
      {"insert into t1 (e) select e from t1", "OK"},
      {"insert into t3 (a) partition (k='p') values (1), (2)", "OK"},
      {"insert into t3 partition (k) values (1, 2, 'p'), (3, null, null)", "OK"},
      {"insert into t1 values (1, 'a'), (2)", "VALUES row 2 has 1 value(s), row 1 has 2 at line 1, column 33"},
      {"insert into t1 (a, b) values (1, 'x'), (1, 2)",
       "Column b of default.t1 is STRING, value 2 of VALUES row 2 is TINYINT (2); cast it to STRING to store it at line 1, column 40"},
      {"insert into t2 (s) values (1), (100000)",
       "Column s of default.t2 is SMALLINT, value 1 of VALUES row 2 is INT (100000); cast it to SMALLINT to store it at line 1, column 32"},
      {"insert into t1 (a, zz) values (1, 2)",
       "The column list names zz, which is no column of default.t1 at line 1, column 1"},
      {"insert into t1 (a, a) values (1, 2)", "The column list names a twice at line 1, column 1"},
      {"insert into t3 (k, a) partition (k='p') values ('x', 1)",
       "The column list names the partition key k of default.t3: its value goes in PARTITION at line 1, column 1"},
      {"insert into t1 (a) values (1, 2)",
       "The INSERT into default.t1 needs 1 value(s) (a) and each VALUES row gives 2 at line 1, column 1"},
      {"insert into t1 (a) select a, b from t1",
       "The INSERT into default.t1 needs 1 value(s) (a) and the SELECT gives 2 at line 1, column 1"},
      {"values (1, 'a'), (2, 'b')", "OK"},
      {"select a from t1 union all values (1), (null)", "OK"},
      {"values (1), ('a')", "VALUES column 1 has incompatible types TINYINT and STRING at line 1, column 13"},
      {"values (1), (count(*))", "VALUES takes no aggregate: count(*) at line 1, column 14"},
      {"values (a)", "Unknown column a at line 1, column 9"},
      // The second half's statements.
      {"insert into t1 select * from t1", "OK"},
      {"insert overwrite table t1 select a, b, c, d, e from t1 where a > 1", "OK"},
      {"insert into t2 select t2.a, t2.a, ts, y from t2, t3", "OK"},
      {"insert into t3 partition (k='v') select a, y from t3", "OK"},
      {"insert into t3 partition (k) select a, y, k from t3", "OK"},
      {"insert into t3 partition (k=null) select a, y from t3", "OK"},
      {"insert into t3 partition (k) select a, y, 'x' from t3", "OK"},
      {"insert into t1 select a, b, c from t1",
       "The INSERT into default.t1 needs 5 value(s) (a, b, c, d, e) and the SELECT gives 3 at line 1, column 1"},
      {"insert into t3 partition (k) select a, y from t3",
       "The INSERT into default.t3 needs 3 value(s) (a, y, k) and the SELECT gives 2 at line 1, column 1"},
      {"insert into t1 select b, b, c, d, e from t1",
       "Column a of default.t1 is INT, value 1 of the SELECT is STRING (b); cast it to INT to store it at line 1, column 1"},
      {"insert into t3 partition (k='v') select a, a from t3",
       "Column y of default.t3 is TINYINT, value 2 of the SELECT is INT (a); cast it to TINYINT to store it at line 1, column 1"},
      {"insert into t1 select a, b, c, c, e from t1",
       "Column d of default.t1 is DECIMAL(10,2), value 4 of the SELECT is DOUBLE (c); cast it to DECIMAL(10,2) to store it at line 1, column 1"},
      // Integer + - * are one type wider than their operands: storing the result in a
      // column of the operands' type takes a cast, and the message names the expression.
      {"insert overwrite t3 partition (k='v') select a + 1, y from t3",
       "Column a of default.t3 is INT, value 1 of the SELECT is BIGINT (a + 1); cast it to INT to store it at line "
       "1, column 1"},
      {"insert into t3 partition (k='v') select a, y * 2 from t3",
       "Column y of default.t3 is TINYINT, value 2 of the SELECT is SMALLINT (y * 2); cast it to TINYINT to store "
       "it at line 1, column 1"},
      {"insert into t3 partition (k='v') select a % 7, y % 2 from t3", "OK"},
      {"insert into t3 partition (k='v') select cast(a + 1 as int), cast(y * 2 as tinyint) from t3", "OK"},
      {"insert into t3 partition (k='v') values (1, 1 + 1)",
       "Column y of default.t3 is TINYINT, value 2 of VALUES row 1 is SMALLINT (1 + 1); cast it to TINYINT to "
       "store it at line 1, column 41"},
      {"insert into t3 partition (k='v') values (-2147483648, -128), (2147483647, 127)", "OK"},
      {"insert into t3 select a, y, k from t3",
       "Table default.t3 is partitioned: the INSERT needs a PARTITION clause naming k at line 1, column 1"},
      {"insert into t1 partition (a=1) select b, c, d, e from t1",
       "Table default.t1 is not partitioned: PARTITION is not allowed at line 1, column 1"},
      {"insert into t3 partition (j='x') select a, y from t3",
       "PARTITION names j, which is no partition key of default.t3 at line 1, column 27"},
      {"insert into t3 partition (k='a', k='b') select a, y from t3", "PARTITION names k twice at line 1, column 34"},
      {"insert into t3 partition (k=concat('a', 'b')) select a, y from t3",
       "The static value of partition key k does not fold to a literal: concat('a', 'b') at line 1, column 27"},
      {"insert into t3 partition (k=1) select a, y from t3",
       "Partition key k of default.t3 is STRING, its value is TINYINT at line 1, column 27"},
      {"insert into nosuch select 1", "Table not found: default.nosuch"},
      {"create database d2", "OK"},
      {"create table t9 (a int, b string) partitioned by (k string) stored as parquet", "OK"},
      {"create external table if not exists sales.t9 (a decimal(10,2)) row format delimited fields terminated by '|' "
       "stored as textfile location '/data/t9'", "OK"},
      {"drop database sales", "OK"},
      {"drop database if exists sales cascade", "OK"},
      {"drop table if exists t1", "OK"},
      {"show databases like 's*'", "OK"},
      {"show tables in sales like 'o*'", "OK"},
      {"describe t1", "OK"},
      {"show create table sales.orders", "OK"},
      {"use sales", "OK"},
      // The name rule and the locations, refused at planning.
      {"create database `a.b`", "Invalid database name: 'a.b' (letters, digits and '_', at most 128)"},
      {"create database `a:b`", "Invalid database name: 'a:b' (letters, digits and '_', at most 128)"},
      {"create database `a/b`", "Invalid database name: 'a/b' (letters, digits and '_', at most 128)"},
      {"create table `x/y` (a int)", "Invalid table name: 'x/y' (letters, digits and '_', at most 128)"},
      {"create table a.b.c (a int)", "Invalid table name: a.b.c"},
      {"create table t9 (a int) location '/data/../etc'",
       "Invalid location '/data/../etc': an absolute, normalised path of the HDFS name space is needed (no '..', "
       "'.', '//', NUL, other scheme or authority)"},
      {"create table t9 (a int) location 's3a://bucket/x'",
       "Invalid location 's3a://bucket/x': an absolute, normalised path of the HDFS name space is needed (no '..', "
       "'.', '//', NUL, other scheme or authority)"},
      {"create table t9 (a int) location 'hdfs://nn:8020/x'",
       "Invalid location 'hdfs://nn:8020/x': an absolute, normalised path of the HDFS name space is needed (no "
       "'..', '.', '//', NUL, other scheme or authority)"},
      {"create table t9 (a int, a string)", "Duplicate column name: a"},
      {"create table t9 (a int, k int) partitioned by (k string)", "Duplicate column name: k"},
      {"create table t9 (a int) stored as avro", "not supported: STORED AS AVRO"},
      {"create table t9 (a int) row format delimited fields terminated by '||'",
       "Invalid field terminator: one character other than a line end or NUL is needed"},
      {"create external table t9 (a int)", "An external table needs a LOCATION"},
      {"create table t9 (a map)", "not supported: type map at line 1, column 20"},
      {"describe nosuch", "Table not found: default.nosuch"},
      {"use nosuch", "Database does not exist: nosuch"},
      {"show tables in nosuch", "Database does not exist: nosuch"},
  };
  // Rows run one after another on the shared planner, and a failed row does not stop the rest.
  // Planning a catalog statement does not carry it out: "drop database sales" succeeds as a plan,
  // and rows after it still use sales and its tables.
  for (const Case& c : cases) {
    EXPECT_EQ(c.outcome, Outcome(c.stmt)) << c.stmt;
  }
}

// Returns n copies of the text, and an empty string when n is zero or less. The callers that pass
// n - 1 for a nest of one level rely on the zero case.
std::string Repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// A WITH query or a subquery in FROM is planned again at each reference, as a
// union node over its own scans; its tables are what the statement reads, its
// name is not.
// INSERT ... VALUES is one union node of constant rows, each value already
// of its column's type, the columns the list leaves out NULL.
TEST_F(PlannerTest, WithQueriesAndValuesPlans) {
  TExecRequest r;
  // The same two uses written as subqueries in FROM plan alike.
  for (const char* stmt : {"with t3 as (select a, b from t1 where a > 1) "
                           "select t3.a, u.b from t3 join t3 u on t3.a = u.a join t2 on t2.a = u.a",
                           "select t3.a, u.b from (select a, b from t1 where a > 1) t3 "
                           "join (select a, b from t1 where a > 1) as u on t3.a = u.a join t2 on t2.a = u.a"}) {
    SCOPED_TRACE(stmt);
    ASSERT_EQ("OK", Outcome(stmt, &r));
    // A set, because only the distinct pairs of table and privilege matter, not how often an event
    // is recorded. The WITH query and the first subquery are called t3 like a table of the
    // catalog, so an event for default.t3 would mean that the name was resolved to the table
    // instead.
    std::set<std::pair<std::string, std::string>> events;
    for (const TAccessEvent& e : r.access_events) events.insert({e.name, e.privilege});
    EXPECT_EQ((std::set<std::pair<std::string, std::string>>{{"default.t1", "SELECT"}, {"default.t2", "SELECT"}}),
              events);
    int unions = 0;
    int scans_of_t1 = 0;
    const TQueryExecRequest& q = r.query_exec_request;
    for (const TPlanFragment& f : q.fragments) {
      for (const TPlanNode& n : f.plan.nodes) {
        if (n.node_type == TPlanNodeType::UNION_NODE) {
          ++unions;
          // The union has a single branch with a single list of two result expressions, a and b.
          // It passes on the rows of the one scan below it and gives them a tuple of their own for
          // this reference.
          EXPECT_EQ(1, n.num_children);
          ASSERT_EQ(1u, n.union_node.result_expr_lists.size());
          EXPECT_EQ(2u, n.union_node.result_expr_lists[0].size());
        }
        if (n.node_type != TPlanNodeType::HDFS_SCAN_NODE) continue;
        // The scan names a tuple, the tuple descriptor names a table by its place in the table
        // list, and the table descriptor has the name. The walk is needed because the scan of t2
        // is in the same plan and has no filter to count.
        for (const TTupleDescriptor& t : q.desc_tbl.tupleDescriptors) {
          if (t.id == n.hdfs_scan_node.tuple_id && q.desc_tbl.tableDescriptors.at(t.tableId).tableName == "t1") {
            ++scans_of_t1;
            // The filter a > 1 of the inner query has reached the scan. Both copies have to carry
            // it, since each reference is planned on its own.
            EXPECT_EQ(1u, n.conjuncts.size());
          }
        }
      }
    }
    // Two references, t3 and u, give two unions and two scans of t1. A plan that shared one scan
    // between them would give other numbers.
    EXPECT_EQ(2, unions);
    EXPECT_EQ(2, scans_of_t1);
    EXPECT_EQ("", ContractProblems(q));
  }

  // The list names d before a and leaves out b, c and e. The rows hold a whole number, a fraction
  // and a NULL for d, so the checks below cover literals that have to take the column's
  // DECIMAL(10,2) as well as one that already looks like a decimal.
  ASSERT_EQ("OK", Outcome("insert into t1 (d, a) values (1, 2), (2.5, null), (null, 300)", &r));
  const TQueryExecRequest& ins = r.query_exec_request;
  ASSERT_EQ(1u, ins.fragments.size());
  const std::vector<TPlanNode>& nodes = ins.fragments[0].plan.nodes;
  ASSERT_EQ(1u, nodes.size());
  ASSERT_EQ(TPlanNodeType::UNION_NODE, nodes[0].node_type);
  const std::vector<std::vector<TExpr>>& rows = nodes[0].union_node.const_expr_lists;
  ASSERT_EQ(3u, rows.size());
  for (const std::vector<TExpr>& row : rows) {
    // The union's rows keep just the two listed columns, in the order of the column list. The
    // other three are added further down in the fragment's output expressions, not here.
    ASSERT_EQ(2u, row.size());
    // d, a in the list's order, each of the column's type.
    EXPECT_EQ(TPrimitiveType::DECIMAL, row[0].nodes[0].type.type);
    EXPECT_EQ(10, row[0].nodes[0].type.precision);
    EXPECT_EQ(2, row[0].nodes[0].type.scale);
    EXPECT_EQ(TPrimitiveType::INT, row[1].nodes[0].type.type);
  }
  // The NULL of row 2 is the value for a and that of row 3 the value for d. The type checks in the
  // loop have covered both, so a NULL is typed as well and is not left without a type.
  EXPECT_EQ(TExprNodeType::NULL_LITERAL, rows[1][1].nodes[0].node_type);
  EXPECT_EQ(TExprNodeType::NULL_LITERAL, rows[2][0].nodes[0].node_type);
  // The output: a, b, c, d, e; b, c and e NULL literals of their types.
  const std::vector<TExpr>& out = ins.fragments[0].output_exprs;
  // The output follows the table's column order and not the list's. So a, the second value of a
  // row, is output 0, and d, the first value, is output 3. Both are slot references to the union's
  // tuple.
  ASSERT_EQ(5u, out.size());
  EXPECT_EQ(TExprNodeType::SLOT_REF, out[0].nodes[0].node_type);
  EXPECT_EQ(TExprNodeType::SLOT_REF, out[3].nodes[0].node_type);
  const TPrimitiveType::type nulls[] = {TPrimitiveType::STRING, TPrimitiveType::DOUBLE, TPrimitiveType::BOOLEAN};
  // Positions of the columns that the list left out, in step with the types above: 1 is b, 2 is c
  // and 4 is e.
  const int null_columns[] = {1, 2, 4};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(TExprNodeType::NULL_LITERAL, out[null_columns[i]].nodes[0].node_type) << i;
    EXPECT_EQ(nulls[i], out[null_columns[i]].nodes[0].type.type) << i;
  }
  EXPECT_EQ("", ContractProblems(ins));
}

// Texts meant to break the parser or the daemon: each a planner error, the
// next statement planned.
// A scalar subquery's value joins every row by a left outer join on a constant key (so an empty
// one is NULL), and the conjunct reading it waits for that join while the outer table's own
// conjunct stays in its scan. A correlated grouped subquery groups by its correlation key too,
// which is no filter of its scan but the semi join's key.
TEST_F(PlannerTest, SubqueryPlans) {
  TExecRequest r;
  // Flattens the fragments into one list of nodes, the root fragment first and each fragment in
  // pre-order. The pointers lead into the request that was passed in, so they are good until the
  // next Outcome call replaces it. That is why each plan is examined in a block of its own.
  auto nodes_of = [](const TQueryExecRequest& q) {
    std::vector<const TPlanNode*> out;
    for (const TPlanFragment& f : q.fragments) {
      for (const TPlanNode& n : f.plan.nodes) out.push_back(&n);
    }
    return out;
  };
  ASSERT_EQ("OK", Outcome("select a from t1 where a > 1 and c > (select avg(c) from t1)", &r));
  {
    const TQueryExecRequest& q = r.query_exec_request;
    EXPECT_EQ("", ContractProblems(q));
    int joins = 0;
    // A multiset compares the number of filters on each scan without depending on which scan comes
    // first, and it keeps two scans with equal counts apart.
    std::multiset<size_t> scan_conjuncts;
    const std::vector<const TPlanNode*> nodes = nodes_of(q);
    for (size_t i = 0; i < nodes.size(); ++i) {
      const TPlanNode& n = *nodes[i];
      if (n.node_type == TPlanNodeType::HDFS_SCAN_NODE) scan_conjuncts.insert(n.conjuncts.size());
      if (n.node_type != TPlanNodeType::HASH_JOIN_NODE) continue;
      ++joins;
      EXPECT_EQ(TJoinOp::LEFT_OUTER_JOIN, n.hash_join_node.join_op);
      ASSERT_EQ(1u, n.hash_join_node.eq_join_conjuncts.size());
      // Both sides of the equality are the literal true, so each outer row meets the subquery's
      // single row. A join without any equality would not fit the hash join, which is why the
      // constant is there.
      for (const TExpr* k : {&n.hash_join_node.eq_join_conjuncts[0].left,
                             &n.hash_join_node.eq_join_conjuncts[0].right}) {
        ASSERT_EQ(1u, k->nodes.size());
        EXPECT_EQ(TExprNodeType::BOOL_LITERAL, k->nodes[0].node_type);
        EXPECT_TRUE(k->nodes[0].bool_literal.value);
      }
      // This one conjunct is the comparison of c with the average. It sits on the join because the
      // average does not exist below it.
      EXPECT_EQ(1u, n.conjuncts.size());
      // The joined row has two tuples: the outer table's and the subquery's. Only the second may
      // be absent, as a left outer join requires. A NULL average then makes the comparison NULL,
      // and the row is not kept.
      ASSERT_EQ(2u, n.row_tuples.size());
      EXPECT_FALSE(n.nullable_tuples[0]);
      EXPECT_TRUE(n.nullable_tuples[1]);
    }
    EXPECT_EQ(1, joins);
    // The outer scan filters a > 1; the subquery's reads every row.
    EXPECT_EQ((std::multiset<size_t>{0, 1}), scan_conjuncts);
  }
  // The subquery groups by s, but the outer query ties it by a. Grouping by s alone would mix rows
  // with different values of a and give a wrong count(*) for the HAVING.
  ASSERT_EQ("OK", Outcome("select a from t1 where exists (select t2.s from t2 where t2.a = t1.a and t2.x > 0 "
                          "group by t2.s having count(*) > 1)", &r));
  {
    const TQueryExecRequest& q = r.query_exec_request;
    EXPECT_EQ("", ContractProblems(q));
    int semi = 0;
    int aggregations = 0;
    for (const TPlanNode* n : nodes_of(q)) {
      if (n->node_type == TPlanNodeType::HASH_JOIN_NODE) {
        ++semi;
        EXPECT_EQ(TJoinOp::LEFT_SEMI_JOIN, n->hash_join_node.join_op);
        EXPECT_EQ(1u, n->hash_join_node.eq_join_conjuncts.size());
        // The correlation is a pure equality, so nothing is left over to be tested on each pair of
        // matching rows.
        EXPECT_TRUE(n->hash_join_node.other_join_conjuncts.empty());
      }
      if (n->node_type == TPlanNodeType::AGGREGATION_NODE) {
        ++aggregations;
        // s, then the correlation key a.
        EXPECT_EQ(2u, n->agg_node.grouping_exprs.size());
      }
      if (n->node_type == TPlanNodeType::HDFS_SCAN_NODE) {
        // The descriptor lists are indexed by tuple id and table id here, so this check relies on
        // an id being the position in its list. An id outside the list makes at() throw.
        const std::string& table = q.desc_tbl.tableDescriptors.at(
            q.desc_tbl.tupleDescriptors.at(n->hdfs_scan_node.tuple_id).tableId).tableName;
        // For t2 the one conjunct is x > 0. The condition t2.a = t1.a must not be counted as a
        // filter of either scan, since it became the key of the semi join.
        EXPECT_EQ(table == "t2" ? 1u : 0u, n->conjuncts.size()) << table;
      }
    }
    EXPECT_EQ(1, semi);
    // A lower bound, because grouping may be split into two phases. The check above holds for each
    // aggregation node that is found.
    EXPECT_GE(aggregations, 1);
  }
  // Correlated NOT EXISTS and NOT IN: no semi join, each outer row kept once by outer joins
  // whose build sides are grouped by the keys (so no outer row is repeated), and one filter on
  // the top join. The NOT IN meets its counts per key (a plain aggregation by the key) and its
  // distinct values per key (grouped by key and value, NULL values dropped).
  struct Shape {
    // Describes the joins and aggregations of one plan in numbers, so that one loop can check
    // plans with one and with two outer joins. The multisets leave the order of the nodes open.
    const char* sql;
    int outer_joins;
    std::multiset<size_t> groupings;  // grouping expressions of each aggregation above the subquery
    std::multiset<size_t> keys;       // equalities of each outer join
    size_t filters;                   // conjuncts of the top join
  };
  // Worked through for the correlated NOT IN: one build side holds counts grouped by the key a,
  // one expression, and the other distinct pairs of key and value, two expressions. The joins have
  // the same numbers of equalities, 1 and 2. Without correlation the counts have no grouping and
  // join on one equality, giving {0, 1} and {1, 1}. The scalar subquery stands in the select list,
  // so its join has no filter.
  const Shape shapes[] = {
      {"select a from t1 where not exists (select 1 from t2 where t2.a = t1.a and t2.x > 0)", 1, {1}, {1}, 1},
      {"select a from t1 where not exists (select 1 from t2 where x > 0)", 1, {0}, {1}, 1},
      {"select a from t1 where a not in (select t3.y from t3 where t3.a = t1.a)", 2, {1, 2}, {1, 2}, 1},
      {"select a from t1 where a not in (select x from t2)", 2, {0, 1}, {1, 1}, 1},
      // The correlated scalar's grouping over its lone scan runs in two phases, each by both keys.
      {"select a, (select max(x) from t2 where t2.a = t1.a and t2.s = t1.a) from t1", 1, {2, 2}, {2}, 0},
  };
  for (const Shape& shape : shapes) {
    ASSERT_EQ("OK", Outcome(shape.sql, &r)) << shape.sql;
    const TQueryExecRequest& q = r.query_exec_request;
    EXPECT_EQ("", ContractProblems(q)) << shape.sql;
    int outer_joins = 0;
    const TPlanNode* top_join = nullptr;
    std::multiset<size_t> groupings, keys;
    for (const TPlanNode* n : nodes_of(q)) {
      if (n->node_type == TPlanNodeType::HASH_JOIN_NODE) {
        EXPECT_EQ(TJoinOp::LEFT_OUTER_JOIN, n->hash_join_node.join_op) << shape.sql;
        // Later joins in the list lie below the first one or in its inputs, so the first one met
        // is kept and not overwritten.
        if (top_join == nullptr) top_join = n;
        ++outer_joins;
        keys.insert(n->hash_join_node.eq_join_conjuncts.size());
        EXPECT_TRUE(n->hash_join_node.other_join_conjuncts.empty()) << shape.sql;
      }
      if (n->node_type == TPlanNodeType::AGGREGATION_NODE) groupings.insert(n->agg_node.grouping_exprs.size());
    }
    EXPECT_EQ(shape.outer_joins, outer_joins) << shape.sql;
    EXPECT_EQ(shape.groupings, groupings) << shape.sql;
    EXPECT_EQ(shape.keys, keys) << shape.sql;
    // Fatal, because the next check reads through the pointer.
    ASSERT_NE(nullptr, top_join) << shape.sql;
    // The first node of the fragment's pre-order is the top one: it holds the filter.
    EXPECT_EQ(shape.filters, top_join->conjuncts.size()) << shape.sql;
  }
}

TEST_F(PlannerTest, HostileStatementTexts) {
  // 16 MiB, or 16777216 bytes, the longest statement the planner takes. The long text is cut to
  // max + 1 bytes, so it passes the bound by a single byte, and a check that is off by one would
  // let it through.
  const size_t max = 16u << 20;
  std::string over = "select 1 -- " + std::string(max, 'x');
  over.resize(max + 1, 'x');
  // The message gives column 208. "select " takes seven columns, so the n-th parenthesis stands at
  // column 7 + n, and the first one beyond the 200 allowed levels is the 201st. The other 99,799
  // should not be descended into.
  std::string deep = "select " + std::string(100000, '(') + "1" + std::string(100000, ')');
  std::string unions = "select 1";
  for (int i = 0; i < 10000; ++i) unions += " union all select 1";
  // One name of a million characters. The statement as a whole is well below the length bound, so
  // the refusal has to come from the bound on identifiers.
  std::string long_ident = "select " + std::string(1 << 20, 'a') + " from t1";
  // Each WITH query uses the one before twice: a_n stands for 2^n uses of a0.
  auto doubling = [](int n) {
    // The text grows by one short query per step while the uses double. With n = 8 the uses are 1
    // of a8, 2 of a7 and so on up to 256 of a0, 511 in all. With n = 9 they are 1023, past the
    // bound of 1000. With n = 30 full expansion would pass a billion, so the planner must count
    // before it plans.
    std::string s = "with a0 as (select 1 x)";
    for (int i = 1; i <= n; ++i) {
      std::string prev = "a" + std::to_string(i - 1);
      s += ", a" + std::to_string(i) + " as (select * from " + prev + " union all select * from " + prev + ")";
    }
    return s + " select count(*) from a" + std::to_string(n);
  };
  // A large query used a few times.
  std::string in_list = "1";
  // One hundred thousand values and the commas between them are 199,999 tokens. That is within the
  // statement's own bound, so this list can also be used inside a query that is meant to fail for
  // another reason.
  for (int i = 2; i <= 100000; ++i) in_list += "," + std::to_string(i);
  // Every value and comma is a token: past the statement's token bound.
  std::string huge_in_list = "select a from t1 where a in (" + in_list;
  // Up to 250,000 values, which with their commas make 499,999 tokens. The words and parentheses
  // around the list take the statement just past 500,000.
  for (int i = 100001; i <= 250000; ++i) huge_in_list += "," + std::to_string(i);
  huge_in_list += ")";
  // The text holds the large list once, about 200,000 tokens, so the statement itself is accepted
  // as text. Its six references would be planned again each time, about 1.2 million tokens, and
  // that sum is what is refused.
  std::string wide = "with v as (select a from t1 where a in (" + in_list + ")) "
                     "select count(*) from v, v v2, v v3, v v4, v v5, v v6";
  // Seventy levels lie between two bounds: more than the 64 allowed for subqueries in FROM, but
  // fewer than the 200 allowed for nesting in the text. The message must therefore come from the
  // first of these.
  std::string nested_views = "select a from " + Repeat("(select a from ", 70) + "t1" + Repeat(") v", 70);
  // Chains of 999 operators, each over a parenthesis holding the next: every level adds 1000 to
  // the depth of the tree, though no level's chain or nesting passes its own bound.
  auto chains = [](int levels, const std::string& op, const std::string& leaf) {
    std::string s = leaf;
    // One level wraps the text so far in parentheses and adds 999 operators, one fewer than the
    // chain bound of 1000. Three levels come to about 3000 levels of operators and pass the bound
    // of 2000 on the whole tree.
    for (int i = 0; i < levels; ++i) s = "(" + s + ")" + Repeat(op, 999);
    return s;
  };
  // Only the start of the message is given, because some positions depend on the generated text
  // and are awkward to state. A row that should fix the column includes it in the prefix.
  struct Case {
    std::string stmt;
    std::string prefix;
  };
  // The rows with a NUL pass an explicit length, since a string made from the literal alone would
  // end at the NUL. In the first, "select 'a" takes nine characters and the NUL is the tenth. In
  // the second, the NUL follows "select 1" and is character 9, at the very end of the text.
  const Case cases[] = {
      {"", "Empty statement"},
      {"  -- only a comment\n", "Empty statement"},
      {"/* only a comment */", "Empty statement"},
      {over, "Statement too long: 16777217 bytes, at most 16777216"},
      {deep, "Statement nested too deeply: more than 200 levels at line 1, column 208"},
      {"select \xff\xfe from t1", "Syntax error at line 1, column 8"},
      {std::string("select 'a\0b'", 12), "Statement contains a NUL character at line 1, column 10"},
      {std::string("select 1\0", 9), "Statement contains a NUL character at line 1, column 9"},
      {long_ident, "Identifier longer than 128 characters at line 1, column 8"},
      {huge_in_list, "Statement too long: more than 500000 tokens"},
      {"select 18446744073709551616", "Numeric literal out of range: 18446744073709551616 at line 1, column 8"},
      {"select 9223372036854775808", "Numeric literal out of range: 9223372036854775808 at line 1, column 8"},
      {"select " + Repeat("- ", 3000) + "1", "Statement nested too deeply"},
      {"select " + Repeat("1 + ", 5000) + "1", "Expression too long: more than 1000 operators in a row"},
      {"select " + chains(100, "+1", "1"),
       "Expression nested too deeply: more than 2000 levels of operators at line 1, column "},
      {"select a from t1 where " + chains(3, " and true", "a = 1"),
       "Expression nested too deeply: more than 2000 levels of operators at line 1, column "},
      {doubling(30), "The statement uses its WITH queries and subqueries in FROM more than 1000 times, each "
                     "planned again (here WITH a"},
      {doubling(9), "The statement uses its WITH queries and subqueries in FROM more than 1000 times"},
      {wide, "The statement's uses of its WITH queries and subqueries in FROM come to more than 1000000 tokens, "
             "each planned again (here WITH v): write it with fewer uses at line 1, column "},
      {nested_views, "WITH queries and subqueries in FROM nest deeper than 64 at v at line 1, column "},
      // The same bounds where the uses stand in IN and scalar subqueries.
      {"select a from t1 where a < (" + doubling(30).substr(0, doubling(30).rfind(" select ")) +
           " select count(*) from a30)",
       "The statement uses its WITH queries and subqueries in FROM more than 1000 times"},
      {doubling(30).substr(0, doubling(30).rfind(" select ")) +
           " select a from t1 where a in (select x from a30 group by x)",
       "The statement uses its WITH queries and subqueries in FROM more than 1000 times"},
      {"select (select max(a) from " + Repeat("(select a from ", 70) + "t1" + Repeat(") v", 70) + ") from t1",
       "WITH queries and subqueries in FROM nest deeper than 64 at v at line 1, column "},
      {"select a from t1 where a < " + Repeat("(select max(a) from t1 where a < ", 250) + "1" + Repeat(")", 250),
       "Statement nested too deeply: more than 200 levels"},
      {"select a from t1 where a in " + Repeat("(select max(a) from t1 where a in ", 250) + "(1)" +
           Repeat(" group by b)", 250),
       "Statement nested too deeply: more than 200 levels"},
  };
  for (const Case& c : cases) {
    // The texts run to megabytes, so the failure message shows at most 200 characters of the
    // answer and 60 of the statement.
    std::string got = Outcome(c.stmt);
    EXPECT_EQ(0u, got.find(c.prefix)) << got.substr(0, 200) << " for " << c.stmt.substr(0, 60);
    // Repeated after each text, so that one which damages the planner is named by the failure
    // directly behind it and not found many rows later.
    EXPECT_EQ("OK", Outcome("select a from t1 where a = 1"));
  }
  // Below the bound on the depth of operators, a chain over a nested chain plans.
  EXPECT_EQ("OK",
            Outcome("select a from t1 where (" + chains(1, " and true", "a = 1") + ")" + Repeat(" and true", 900)));
  // The smallest BIGINT is one literal.
  EXPECT_EQ("OK", Outcome("select -9223372036854775808"));
  // Many UNION ALL branches plan (a loop in the parser, not a recursion).
  EXPECT_EQ("OK", Outcome(unions));
  // Just under the bound on uses: 511 of them plan.
  EXPECT_EQ("OK", Outcome(doubling(8)));
  // Subqueries nested up to the bound plan, each once; one more is refused, as is a nesting of
  // subqueries in FROM and in expressions that comes to more.
  auto scalars = [](int n) {
    // Builds exactly n nested scalar subqueries around the literal 1, so 64 is the largest that
    // plans and 65 the first that is refused.
    return "select a from t1 where a < " + Repeat("(select max(a) from t1 where a < ", n) + "1" + Repeat(")", n);
  };
  auto ins = [](int n) {
    // The repeated part gives n levels and the grouped query in the middle one more, so ins(63) is
    // 64 levels deep and ins(64) is 65. The numbers differ by one from the scalar case for this
    // reason, while the bound is the same.
    return "select a from t1 where a in " + Repeat("(select max(a) from t1 where a in ", n) +
           "(select 1 from t2 group by x)" + Repeat(" group by b)", n);
  };
  EXPECT_EQ("OK", Outcome(scalars(64)));
  EXPECT_EQ("OK", Outcome(ins(63)));
  EXPECT_EQ(0u, Outcome(scalars(65)).find("Subqueries nest deeper than 64 at line 1, column ")) << Outcome(scalars(65));
  EXPECT_EQ(0u, Outcome(ins(64)).find("Subqueries nest deeper than 64 at line 1, column "));
  // A NOT IN plans its subquery twice: six nest, a seventh is refused, and the uses of WITH
  // queries inside count twice (511 plan in an IN, not in a NOT IN).
  auto not_ins = [](int n) {
    // Builds exactly n levels: n - 1 repeated ones and the innermost query. The operand of the
    // first NOT IN is at column 24, and each further level starts 33 characters later, so the
    // seventh is at 24 + 6 * 33 = 222, the column in the expected message.
    return "select a from t1 where a not in " + Repeat("(select a from t1 where a not in ", n - 1) +
           "(select 1 from t2)" + Repeat(")", n - 1);
  };
  EXPECT_EQ("OK", Outcome(not_ins(6)));
  EXPECT_EQ(0u, Outcome(not_ins(7)).find("NOT IN subqueries nest deeper than 6 (each is planned twice) at line 1, "
                                         "column 222"))
      << Outcome(not_ins(7));
  // Cuts off the final select and keeps the WITH list alone, so that another query over a8 can
  // follow it. The last " select " in the text is the one to cut at, because the earlier ones
  // belong to the WITH queries.
  std::string with8 = doubling(8).substr(0, doubling(8).rfind(" select "));
  EXPECT_EQ("OK", Outcome("select a from t1 where a in (" + with8 + " select x from a8)"));
  // The 511 uses that the IN above accepts are counted twice under NOT IN, which makes 1022 and
  // passes the bound of 1000.
  EXPECT_EQ(0u, Outcome("select a from t1 where a not in (" + with8 + " select x from a8)")
                    .find("The statement uses its WITH queries and subqueries in FROM more than 1000 times"));
  // Correlated NOT EXISTS and scalar subqueries nest to the common bound.
  auto not_exists = [](int n) {
    // A chain in which each subquery is tied to the one directly around it: v0 to t1, v1 to v0,
    // and so on up to v(n-1). Each level has an alias of its own, since they all read t2. The
    // parentheses are left open along the way and closed together at the end.
    std::string s = "select a from t1 where not exists (select 1 from t2 v0 where v0.a = t1.a";
    for (int i = 1; i < n; ++i) {
      s += " and not exists (select 1 from t2 v" + std::to_string(i) + " where v" + std::to_string(i) + ".a = v" +
           std::to_string(i - 1) + ".a";
    }
    return s + Repeat(")", n);
  };
  EXPECT_EQ("OK", Outcome(not_exists(64)));
  EXPECT_EQ(0u, Outcome(not_exists(65)).find("Subqueries nest deeper than 64 at line 1, column "));
  // Forty subqueries in FROM around thirty scalar ones. Neither number passes 64 by itself, but
  // the 70 levels together do, so the two kinds have to share one count.
  EXPECT_EQ(0u, Outcome("select a from " + Repeat("(select a from ", 40) + "t1 where a < " + Repeat("(select max(a) from t1 where a < ", 30) + "1" +
                        Repeat(")", 30) + Repeat(") v", 40))
                    .find("Subqueries nest deeper than 64 at line 1, column "));
}

// Updates from the statestore topic: a bad object is logged and skipped,
// the cache keeping its copy of that name; the others apply.
TEST_F(PlannerTest, HostileCatalogUpdates) {
  // This test sends a large and damaging update, so it uses a planner and a catalog directory of
  // its own. It goes on to ask that same planner for plans and names after the update.
  TempDir dir;
  WriteCatalogFiles(dir.path(), FixtureObjects());
  JNIEnv* env = getJNIEnv();
  SetProperty(env, "orvex.planner.catalog_dir", dir.path().c_str());
  Status status;
  TestFrontend fe(&status);
  ASSERT_TRUE(status.ok()) << status.GetErrorMsg();

  std::vector<TCatalogObject> bad;
  // States that it is a table but carries no table. The optional member is never marked as
  // present, so it is absent from the message.
  TCatalogObject no_member;
  no_member.type = TCatalogObjectType::TABLE;
  bad.push_back(no_member);
  TCatalogObject unknown_type = Database("x1");
  // The cast puts a number into the message for which the enum has no name. The rest of the object
  // is a well-formed database, so the type alone is at fault.
  unknown_type.type = static_cast<TCatalogObjectType::type>(77);
  bad.push_back(unknown_type);
  // t1 again with a column type the system does not know: the old t1 stays.
  TCatalogObject odd_type = Table("default", "t1", {Col("a", Type(TPrimitiveType::BINARY))}, "/planner-test/t1");
  bad.push_back(odd_type);
  TCatalogObject no_precision = Table("default", "t2", {Col("a", Type(TPrimitiveType::DECIMAL))}, "/p/t2");
  // With the flag cleared the field is left off the wire. The receiver sees a DECIMAL without a
  // precision and not one with the value zero.
  no_precision.table.columns[0].columnType.__isset.precision = false;
  bad.push_back(no_precision);
  // Names that would break out of their place when used in a path or a key: with separators, with
  // "..", and an empty one. The table is otherwise well formed, so the name is the sole reason for
  // the refusal.
  for (const char* name : {"a.b", "a:b", "../x", "", "UPPER.x", "a/b"}) {
    bad.push_back(Table("default", name, {Col("a", Type(TPrimitiveType::INT))}, "/p/x"));
  }
  // Longer than the 128 characters that the name rule allows, and made of plain letters, so only
  // the length can be the reason.
  bad.push_back(Database(std::string(200, 'd')));
  for (const char* loc : {"/a/../../etc", "hdfs://other-host/a", "file:///etc", "s3a://bucket/x",
                          "relative/path", "/a//b"}) {
    // These all claim to be t2 with a single column zz. If one of them were applied, the later
    // query for x and ts of t2 would fail, and that is how a wrongly accepted copy would show.
    bad.push_back(Table("default", "t2", {Col("zz", Type(TPrimitiveType::INT))}, loc));
  }
  // The length is given because the text contains a NUL. Made from the literal alone, the location
  // would be "/a", which is acceptable, and the case would test nothing.
  std::string nul_loc("/a\0b", 4);
  bad.push_back(Table("default", "t2", {Col("zz", Type(TPrimitiveType::INT))}, nul_loc));
  std::vector<TColumn> many;
  // A hundred thousand columns, each fine by itself. The refusal has to come from the size of the
  // table as a whole.
  for (int i = 0; i < 100000; ++i) many.push_back(Col("c" + std::to_string(i), Type(TPrimitiveType::INT)));
  bad.push_back(Table("default", "t2", many, "/p/t2"));
  // One good object beside them.
  TCatalogObject good = Table("default", "fresh", {Col("v", Type(TPrimitiveType::INT))}, "/planner-test/fresh");

  // A table of a database the cache does not hold: refused, but not for
  // good (the database may come later).
  TCatalogObject orphan = Table("nodb", "orphan", {Col("v", Type(TPrimitiveType::INT))}, "/planner-test/orphan");
  // Removals: a name that breaks the rule, and one of a table nobody has.
  TCatalogObject bad_removal = Table("default", "a.b", {}, "/p/x");
  TCatalogObject fine_removal = Table("default", "nobody", {}, "/p/x");

  TUpdateCatalogCacheRequest update;
  update.is_delta = true;
  // The refused objects come first, so the position in 'bad' is also the position in the request,
  // which the loop below uses. The good object follows at bad.size() and the orphan at bad.size()
  // + 1. Removals are counted separately from 0, so the one with the bad name is number 1.
  update.updated_objects = bad;
  update.updated_objects.push_back(good);
  update.updated_objects.push_back(orphan);
  update.removed_objects = {fine_removal, bad_removal};
  TUpdateCatalogCacheResponse resp;
  ASSERT_TRUE(fe.Call("updateCatalogCache", update, &resp).ok());
  // Every bad object is named by its position, once, on one line; the good
  // one and the removal of an unknown table are not.
  std::map<std::pair<bool, int>, TCatalogObjectRefusal> refused;
  for (const TCatalogObjectRefusal& r : resp.refused_objects) {
    // The key is the pair of list and position, since the same number can occur among the updates
    // and the removals. A second refusal of the same object would make the insertion fail and so
    // be noticed.
    EXPECT_TRUE(refused.emplace(std::make_pair(r.removal, r.index), r).second) << r.index;
    EXPECT_EQ(std::string::npos, r.reason.find('\n')) << r.reason;
    // The reason may quote parts of the object, and objects here have very long names and lists.
    // The limit keeps a hostile object from producing a reason of its own size.
    EXPECT_LE(r.reason.size(), 1100u);
    EXPECT_FALSE(r.reason.empty());
  }
  for (size_t i = 0; i < bad.size(); ++i) {
    auto it = refused.find(std::make_pair(false, static_cast<int>(i)));
    ASSERT_NE(refused.end(), it) << "object " << i << " not refused";
    // Lasting means that sending the same object again cannot help, because the fault is in the
    // object. The orphan below is the opposite case: its table is fine and waits for its database.
    EXPECT_TRUE(it->second.lasting) << i << ": " << it->second.reason;
  }
  // The list holds 19 bad objects, at 0 to 18, then the good one at 19, so the orphan is at 20.
  const int orphan_at = static_cast<int>(bad.size()) + 1;
  ASSERT_EQ(1u, refused.count(std::make_pair(false, orphan_at)));
  EXPECT_FALSE(refused[std::make_pair(false, orphan_at)].lasting);
  EXPECT_NE(std::string::npos, refused[std::make_pair(false, orphan_at)].reason.find("nodb"));
  ASSERT_EQ(1u, refused.count(std::make_pair(true, 1)));
  EXPECT_TRUE(refused[std::make_pair(true, 1)].lasting);
  // The bad objects, the orphan and the bad removal. An exact total shows that neither the good
  // table nor the removal of an unknown table was reported.
  EXPECT_EQ(bad.size() + 2, refused.size());

  TExecRequest r;
  // The queries name columns that the fixture's t1 and t2 have and the refused copies lack. They
  // plan only if the cache kept its old copies.
  TQueryCtx ctx = TestFrontend::Context("select a, b from t1");
  EXPECT_TRUE(fe.Call("createExecRequest", ctx, &r).ok());
  ctx = TestFrontend::Context("select x, ts from t2");
  EXPECT_TRUE(fe.Call("createExecRequest", ctx, &r).ok());
  ctx = TestFrontend::Context("select v from fresh");
  Status s = fe.Call("createExecRequest", ctx, &r);
  EXPECT_TRUE(s.ok()) << s.GetErrorMsg();
  TGetTablesParams p;
  p.__set_db("default");
  TGetTablesResult names;
  ASSERT_TRUE(fe.Call("getTableNames", p, &names).ok());
  // Neither a refused name nor the orphan has entered the list, and t1 to t3 are still there
  // beside the new table.
  EXPECT_EQ((std::vector<std::string>{"fresh", "t1", "t2", "t3"}), names.tables);
  TGetDbsParams dp;
  TGetDbsResult dbs;
  ASSERT_TRUE(fe.Call("getDbNames", dp, &dbs).ok());
  EXPECT_EQ((std::vector<std::string>{"default", "empty_db", "sales"}), dbs.dbs);
  SetProperty(env, "orvex.planner.catalog_dir", catalog_dir_->path().c_str());
}

// Objects of a topic update that the generated reader refuses (a required
// field missing at the top, or inside a nested member after other fields
// were read) are dropped one by one; the object after each is read from
// where a skip of the refused one ends, and applied.
TEST_F(PlannerTest, UnreadableObjectsOfAnUpdateAreSkipped) {
  TempDir dir;
  std::unique_ptr<TestFrontend> planner = FrontendOverFixture(dir);
  ASSERT_NE(nullptr, planner);
  TestFrontend& fe = *planner;
  using apache::thrift::protocol::TBinaryProtocol;
  using apache::thrift::protocol::TType;
  // The request is written field by field, because the generated writer puts out required fields
  // whether or not the caller set them and so cannot produce the broken objects needed here.
  auto buffer = std::make_shared<apache::thrift::transport::TMemoryBuffer>();
  TBinaryProtocol out(buffer);
  TCatalogObject first = Table("default", "fresh1", {Col("v", Type(TPrimitiveType::INT))}, "/p/fresh1");
  TCatalogObject last = Table("default", "fresh2", {Col("w", Type(TPrimitiveType::INT))}, "/p/fresh2");
  out.writeStructBegin("TUpdateCatalogCacheRequest");
  out.writeFieldBegin("is_delta", TType::T_BOOL, 1);
  out.writeBool(true);
  out.writeFieldEnd();
  out.writeFieldBegin("catalog_service_id", TType::T_STRUCT, 2);
  TUniqueId id;
  id.write(&out);
  out.writeFieldEnd();
  out.writeFieldBegin("updated_objects", TType::T_LIST, 3);
  // The binary protocol writes the number of elements ahead of them, so this 4 has to agree with
  // the objects that follow: a good one, two broken ones and a good one. A broken object in the
  // middle shows whether reading goes on at the right byte.
  out.writeListBegin(TType::T_STRUCT, 4);
  first.write(&out);
  // No type (required).
  out.writeStructBegin("TCatalogObject");
  out.writeFieldBegin("catalog_version", TType::T_I64, 2);
  out.writeI64(3);
  out.writeFieldEnd();
  out.writeFieldStop();
  out.writeStructEnd();
  // A table member without its names (required), its first field of a
  // wire type the reader passes over, and a field after the member.
  out.writeStructBegin("TCatalogObject");
  out.writeFieldBegin("type", TType::T_I32, 1);
  out.writeI32(TCatalogObjectType::TABLE);
  out.writeFieldEnd();
  out.writeFieldBegin("catalog_version", TType::T_I64, 2);
  out.writeI64(4);
  out.writeFieldEnd();
  out.writeFieldBegin("table", TType::T_STRUCT, 5);
  out.writeStructBegin("TTable");
  // The name is sent as an integer where the reader expects a string. Generated readers skip a
  // field whose wire type does not match, so the name counts as missing at the end of the table.
  out.writeFieldBegin("db_name", TType::T_I32, 1);
  out.writeI32(7);
  out.writeFieldEnd();
  out.writeFieldStop();
  out.writeStructEnd();
  out.writeFieldEnd();
  // The reader gives up inside the table, before these bytes. If reading resumed from there, this
  // field would be taken for the start of the next object, and fresh2 would be lost.
  out.writeFieldBegin("fn", TType::T_STRUCT, 6);
  out.writeStructBegin("TFunction");
  out.writeFieldStop();
  out.writeStructEnd();
  out.writeFieldEnd();
  out.writeFieldStop();
  out.writeStructEnd();
  last.write(&out);
  out.writeListEnd();
  out.writeFieldEnd();
  out.writeFieldBegin("removed_objects", TType::T_LIST, 4);
  out.writeListBegin(TType::T_STRUCT, 0);
  out.writeListEnd();
  out.writeFieldEnd();
  out.writeFieldStop();
  out.writeStructEnd();
  const std::string bytes = buffer->getBufferAsString();

  JNIEnv* env = getJNIEnv();
  JniLocalFrame frame;
  ASSERT_TRUE(frame.push(env).ok());
  // The bytes are passed to Java directly, since Call takes a struct and would write it with the
  // generated code.
  jbyteArray array = env->NewByteArray(static_cast<jsize>(bytes.size()));
  env->SetByteArrayRegion(array, 0, static_cast<jsize>(bytes.size()),
                          reinterpret_cast<const jbyte*>(bytes.data()));
  jobject answer = env->CallObjectMethod(fe.obj(), fe.IdSig("updateCatalogCache([B)[B"), array);
  // Has to come before the answer is used: if the method threw, the returned reference is not
  // valid, and the exception would still be pending for the next JNI call.
  Status status = JniUtil::GetJniExceptionMsg(env);
  ASSERT_TRUE(status.ok()) << status.GetErrorMsg();
  TUpdateCatalogCacheResponse resp;
  ASSERT_TRUE(DeserializeThriftMsg(env, static_cast<jbyteArray>(answer), &resp).ok());
  // The two that did not read, by their places in the request's list.
  ASSERT_EQ(2u, resp.refused_objects.size());
  for (int i = 0; i < 2; ++i) {
    EXPECT_FALSE(resp.refused_objects[i].removal);
    // The readable objects are at 0 and 3, so the refused ones are 1 and 2. The numbers are those
    // of the request, although the planner had to leave objects out while reading.
    EXPECT_EQ(i + 1, resp.refused_objects[i].index);
    EXPECT_TRUE(resp.refused_objects[i].lasting);
  }
  TExecRequest r;
  // fresh2 stands after both broken objects, so it plans only if the reader found its exact start.
  // t1 was not in the update and shows that the delta left the rest of the catalog in place.
  for (const char* stmt : {"select v from fresh1", "select w from fresh2", "select a, b from t1"}) {
    Status s = fe.Call("createExecRequest", TestFrontend::Context(stmt), &r);
    EXPECT_TRUE(s.ok()) << stmt << ": " << s.GetErrorMsg();
  }
  TGetTablesParams p;
  p.__set_db("default");
  TGetTablesResult names;
  ASSERT_TRUE(fe.Call("getTableNames", p, &names).ok());
  EXPECT_EQ((std::vector<std::string>{"fresh1", "fresh2", "t1", "t2", "t3"}), names.tables);
}

// A daemon applies a DDL's or an INSERT's result to its cache at once and
// the catalog topic brings the same objects a heartbeat later, possibly
// after a delta that still carries an older copy: in deltas an older copy
// never replaces or removes a newer one, and a removal that carried its
// version keeps older copies from bringing the object back. A full update
// replaces everything. Each row applies one update in turn; the table's
// columns tell which copy the planner holds.
TEST_F(PlannerTest, DeltasNeverTakeAnOlderCopy) {
  TempDir dir;
  std::unique_ptr<TestFrontend> planner = FrontendOverFixture(dir);
  ASSERT_NE(nullptr, planner);
  TestFrontend& fe = *planner;
  // Makes a version of the table that can be recognised by its columns: each has v, and w is added
  // on request. The queries below can then tell which copy is held without asking for a version
  // number.
  auto copy = [](int64_t version, bool with_w) {
    std::vector<TColumn> cols = {Col("v", Type(TPrimitiveType::INT))};
    if (with_w) cols.push_back(Col("w", Type(TPrimitiveType::INT)));
    TCatalogObject o = Table("default", "fresh", cols, "/planner-test/fresh");
    o.catalog_version = version;
    return o;
  };
  // Makes the catalog's own object, which the rows use to mark an update as coming from the topic
  // and to give its version. Rows without it stand for a result applied directly.
  auto catalog = [](int64_t version) {
    TCatalogObject o;
    o.type = TCatalogObjectType::CATALOG;
    o.catalog_version = version;
    o.__isset.catalog = true;
    o.catalog.__set_catalog_service_id(TUniqueId());
    o.catalog.catalog_service_id.__set_hi(1);
    return o;
  };
  enum Holds { NONE, WITHOUT_W, WITH_W };
  struct Row {
    const char* what;
    bool is_delta;
    std::vector<TCatalogObject> updated, removed;
    Holds holds;
  };
  // Each row starts from what the row before left, so their order is part of the test. The DROP at
  // 7 holds back the copy of version 6, while 8 brings the table back, and the late removal at 7
  // then does nothing. After the removal at 11 the copy of version 10 stays out, even when another
  // delta has passed. The full update forgets such removals, so afterwards even version 2 is
  // accepted.
  const Row rows[] = {
      {"an INSERT's result applied directly", true, {copy(5, true)}, {}, WITH_W},
      {"the topic's older copy", true, {catalog(4), copy(3, false)}, {}, WITH_W},
      {"the topic's copy of the same version", true, {catalog(5), copy(5, true)}, {}, WITH_W},
      {"a DROP's result applied directly", true, {}, {copy(7, true)}, NONE},
      {"the topic's copy from before the DROP", true, {catalog(6), copy(6, true)}, {}, NONE},
      {"created again, applied directly", true, {copy(8, false)}, {}, WITHOUT_W},
      {"the topic's removal of the DROP", true, {catalog(7)}, {copy(7, false)}, WITHOUT_W},
      {"a newer copy from the topic", true, {catalog(9), copy(9, true)}, {}, WITH_W},
      // An INSERT made here at version 10, a DROP made on another daemon at 11: the DROP's
      // removal reaches this cache through the topic before the INSERT's result does.
      {"the topic's removal of a DROP made elsewhere", true, {catalog(11)}, {copy(11, false)}, NONE},
      {"this daemon's INSERT result from before that DROP", true, {copy(10, false)}, {}, NONE},
      {"a later topic delta", true, {catalog(12)}, {}, NONE},
      {"the same late result again", true, {copy(10, false)}, {}, NONE},
      {"a full update without the table", false, {catalog(10)}, {}, NONE},
      {"after the full update any copy", true, {copy(2, false)}, {}, WITHOUT_W},
  };
  for (const Row& row : rows) {
    TUpdateCatalogCacheRequest update;
    update.is_delta = row.is_delta;
    update.updated_objects = row.updated;
    if (!row.is_delta) {
      // A full update replaces the whole catalog, so the fixture has to be sent along. Without it
      // the default database would be gone, and the last row could not add its table.
      for (const TCatalogObject& o : FixtureObjects()) update.updated_objects.push_back(o);
    }
    update.removed_objects = row.removed;
    TUpdateCatalogCacheResponse resp;
    ASSERT_TRUE(fe.Call("updateCatalogCache", update, &resp).ok()) << row.what;
    TExecRequest r;
    // Two statements tell three states apart: neither plans when the table is absent, v alone
    // plans for the copy without w, and both plan for the copy with w.
    const bool has_v = fe.Call("createExecRequest", TestFrontend::Context("select v from fresh"), &r).ok();
    const bool has_w = fe.Call("createExecRequest", TestFrontend::Context("select w from fresh"), &r).ok();
    EXPECT_EQ(row.holds != NONE, has_v) << row.what;
    EXPECT_EQ(row.holds == WITH_W, has_w) << row.what;
  }
}

// Functions and data sources through topic updates: the cache keeps them
// (SHOW FUNCTIONS IN a database, SHOW DATA SOURCES, and the look-up a DROP's
// library upkeep makes answer from them), an older removal keeps a newer
// copy within deltas, a malformed one is rejected and the rest applied, and
// a database's removal takes its functions with it.
// What a daemon makes of a FUNCTION deletion key: the database, the name
// and the signature, no argument types.
bool TCatalogObjectFromEntryKeyForTest(const std::string& key, TCatalogObject* o) {
  // Takes "FUNCTION:sales.mask(INT, STRING)" apart at its first dot, position 14, and its first
  // parenthesis, position 19. The database is the 5 characters after the prefix, the name the 4
  // between dot and parenthesis, and the signature everything after the dot: mask(INT, STRING). A
  // key without the prefix, a dot or a parenthesis gives false and leaves the object untouched.
  const std::string prefix = "FUNCTION:";
  const size_t dot = key.find('.');
  const size_t paren = key.find('(');
  if (key.compare(0, prefix.size(), prefix) != 0 || dot == std::string::npos || paren == std::string::npos) {
    return false;
  }
  o->type = TCatalogObjectType::FUNCTION;
  o->__isset.fn = true;
  o->fn.name.__set_db_name(key.substr(prefix.size(), dot - prefix.size()));
  o->fn.name.function_name = key.substr(dot + 1, paren - dot - 1);
  o->fn.__set_signature(key.substr(dot + 1));
  return true;
}

TEST_F(PlannerTest, FunctionsAndDataSourcesFromTheTopic) {
  TempDir dir;
  std::unique_ptr<TestFrontend> planner = FrontendOverFixture(dir);
  ASSERT_NE(nullptr, planner);
  TestFrontend& fe = *planner;
  // Makes a function whose library name contains its version: version 5 has /udfs/lib5.so. The
  // look-up below returns the location, so it shows which copy answered. The argument types are
  // the same for each function, so name and database alone tell them apart.
  auto fn = [](const std::string& db, const std::string& name, int64_t version, bool aggregate = false) {
    TCatalogObject o;
    o.type = TCatalogObjectType::FUNCTION;
    o.catalog_version = version;
    o.__isset.fn = true;
    o.fn.name.__set_db_name(db);
    o.fn.name.function_name = name;
    o.fn.binary_type = TFunctionBinaryType::NATIVE;
    o.fn.arg_types = {Type(TPrimitiveType::INT), Type(TPrimitiveType::STRING)};
    o.fn.ret_type = Type(TPrimitiveType::BIGINT);
    o.fn.__set_signature(name + "(INT, STRING)");
    o.fn.__set_hdfs_location("/udfs/lib" + std::to_string(version) + ".so");
    // One of the two optional members is marked as present, and this is what makes the function an
    // aggregate or a scalar one. The symbols are placeholders, since no test here calls them.
    if (aggregate) {
      o.fn.__isset.aggregate_fn = true;
      o.fn.aggregate_fn.intermediate_type = Type(TPrimitiveType::STRING);
      o.fn.aggregate_fn.update_fn_symbol = "U";
      o.fn.aggregate_fn.init_fn_symbol = "I";
      o.fn.aggregate_fn.merge_fn_symbol = "M";
    } else {
      o.fn.__isset.scalar_fn = true;
      o.fn.scalar_fn.symbol = "F";
    }
    return o;
  };
  // Each source has version 3. The removal further down carries the same version, so it also shows
  // that a removal as new as the held copy does take it away.
  auto src = [](const std::string& name, const std::string& location) {
    TCatalogObject o;
    o.type = TCatalogObjectType::DATA_SOURCE;
    o.catalog_version = 3;
    o.__isset.data_source = true;
    o.data_source.name = name;
    o.data_source.hdfs_location = location;
    o.data_source.class_name = "com.example.Rows";
    o.data_source.api_version = "V1";
    return o;
  };
  // Sends a delta and checks that the call itself works. Refused objects do not make the call
  // fail, so the tests see them through what the planner answers afterwards.
  auto apply = [&](std::vector<TCatalogObject> updated, std::vector<TCatalogObject> removed) {
    TUpdateCatalogCacheRequest update;
    update.is_delta = true;
    update.updated_objects = std::move(updated);
    update.removed_objects = std::move(removed);
    TUpdateCatalogCacheResponse resp;
    EXPECT_TRUE(fe.Call("updateCatalogCache", update, &resp).ok());
  };
  // Gives the functions of one kind as text, return type before signature and a semicolon after
  // each one, or the error text. An empty result therefore means that the database exists and has
  // none of that kind.
  auto shown = [&](const std::string& db, TFunctionType::type type) {
    TGetFunctionsParams p;
    p.type = type;
    p.__set_db(db);
    TGetFunctionsResult r;
    Status s = fe.Call("getFunctions", p, &r);
    if (!s.ok()) return s.GetErrorMsg();
    std::string out;
    for (size_t i = 0; i < r.fn_signatures.size(); ++i) out += r.fn_ret_types[i] + " " + r.fn_signatures[i] + ";";
    return out;
  };
  // Asks for a function by its name and argument types, without a signature. The signature in the
  // "not found" text is thus made by the planner from the types.
  auto lookup = [&](const std::string& name) {
    TCatalogObject desc;
    desc.type = TCatalogObjectType::FUNCTION;
    desc.__isset.fn = true;
    desc.fn.name.__set_db_name("sales");
    desc.fn.name.function_name = name;
    desc.fn.arg_types = {Type(TPrimitiveType::INT), Type(TPrimitiveType::STRING)};
    TCatalogObject found;
    Status s = fe.Call("getCatalogObject", desc, &found);
    return s.ok() ? "version " + std::to_string(found.catalog_version) + " " + found.fn.hdfs_location
                  : s.GetErrorMsg();
  };
  TCatalogObject bad = fn("sales", "bad", 4);
  // The rest of this function is as good as the others. Its location climbs out with "..", and it
  // stands between good objects, so the data source behind it must still be applied.
  bad.fn.__set_hdfs_location("/udfs/../../etc/x.so");
  apply({fn("sales", "mask", 5), fn("sales", "total", 5, true), bad, src("rows", "/udfs/rows.jar")}, {});
  EXPECT_EQ("BIGINT mask(INT, STRING);", shown("sales", TFunctionType::SCALAR));
  EXPECT_EQ("BIGINT total(INT, STRING);", shown("sales", TFunctionType::AGGREGATE));
  EXPECT_EQ("Database does not exist: nosuch", shown("nosuch", TFunctionType::SCALAR));
  EXPECT_EQ("version 5 /udfs/lib5.so", lookup("mask"));
  EXPECT_EQ("Catalog object not found: FUNCTION:sales.bad(INT, STRING)", lookup("bad"));

  TGetDataSrcsParams srcs;
  TGetDataSrcsResult srcs_r;
  ASSERT_TRUE(fe.Call("getDataSrcMetadata", srcs, &srcs_r).ok());
  EXPECT_EQ(std::vector<std::string>{"rows"}, srcs_r.data_src_names);
  EXPECT_EQ(std::vector<std::string>{"/udfs/rows.jar"}, srcs_r.locations);
  EXPECT_EQ(std::vector<std::string>{"com.example.Rows"}, srcs_r.class_names);
  EXPECT_EQ(std::vector<std::string>{"V1"}, srcs_r.api_versions);
  // The same request with a pattern that matches nothing. An empty list is an answer here, not an
  // error.
  srcs.__set_pattern("other*");
  ASSERT_TRUE(fe.Call("getDataSrcMetadata", srcs, &srcs_r).ok());
  EXPECT_TRUE(srcs_r.data_src_names.empty());

  // Created again (version 8, applied directly), then the topic's removal
  // of the older copy: the newer one stays.
  apply({fn("sales", "mask", 8)}, {});
  // Version 6 against the held version 8: the removal describes an older state and is ignored.
  apply({}, {fn("sales", "mask", 6)});
  EXPECT_EQ("version 8 /udfs/lib8.so", lookup("mask"));
  // The topic's removal is made from the key alone: the signature, no
  // argument types.
  TCatalogObject key_only;
  ASSERT_TRUE(TCatalogObjectFromEntryKeyForTest("FUNCTION:sales.mask(INT, STRING)", &key_only));
  key_only.catalog_version = 9;
  // Version 9 is newer than the held 8, so this removal takes effect. It identifies the function
  // by signature alone, while the function was stored with its argument types, so the planner has
  // to bring both forms together.
  apply({}, {key_only, src("rows", "")});
  EXPECT_EQ("Catalog object not found: FUNCTION:sales.mask(INT, STRING)", lookup("mask"));
  ASSERT_TRUE(fe.Call("getDataSrcMetadata", TGetDataSrcsParams(), &srcs_r).ok());
  EXPECT_TRUE(srcs_r.data_src_names.empty());

  TCatalogObject db;
  db.type = TCatalogObjectType::DATABASE;
  db.__isset.db = true;
  db.db.db_name = "sales";
  db.catalog_version = 10;
  // Only the database is removed, not the function total that it still holds. The database is then
  // created again under a newer version, because asking about a missing database gives an error
  // and would not show whether the function is gone.
  apply({}, {db});
  db.catalog_version = 11;
  apply({db}, {});
  EXPECT_EQ("", shown("sales", TFunctionType::AGGREGATE)) << "a function outlived its database";
}

// LOAD DATA with the test switch on: the visible plain files of the source
// move into the table's directory (a taken name gets a numbered copy name,
// OVERWRITE removes the visible files first) and the one summary row comes
// back; sources and destinations outside the layer's root, symbolic links,
// a source inside the destination and partitions that do not exist are
// refused, moving nothing.
TEST_F(PlannerTest, LoadDataSwitchMovesFiles) {
  TempDir dir;
  // t4 lies below a directory that is a link out of the root.
  std::unique_ptr<TestFrontend> planner = FrontendOverFixture(
      dir, {Table("default", "t4", {Col("a", Type(TPrimitiveType::INT))}, "/planner-test/out/t4")});
  ASSERT_NE(nullptr, planner);
  TestFrontend& fe = *planner;
  JNIEnv* env = getJNIEnv();
  // Set after the planner was built, and cleared at the end while the same planner is in use. The
  // switch therefore works from call to call and is not fixed at construction.
  SetProperty(env, "orvex.planner.test_load_data", "move");
  const std::string root = hdfs_root_->path();
  namespace fs = std::filesystem;
  // Lists the names in a directory, hidden ones included, so that files which must stay behind are
  // seen too. A directory that does not exist counts as empty instead of making the iterator
  // throw.
  auto names = [](const std::string& d) {
    std::set<std::string> out;
    if (!fs::exists(d)) return out;
    for (const auto& e : fs::directory_iterator(d)) out.insert(e.path().filename().string());
    return out;
  };
  // The source has two files to be moved and three entries to be left: a dot file, an underscore
  // file and a directory. The table already has an a.txt with other contents, which forces a new
  // name for the incoming one.
  fs::create_directories(root + "/staging/in/subdir");
  fs::create_directories(root + "/planner-test/t1");
  WriteFile(root + "/staging/in/a.txt", "1\n");
  WriteFile(root + "/staging/in/b.txt", "2\n");
  WriteFile(root + "/staging/in/.hidden", "x");
  WriteFile(root + "/staging/in/_tmp", "x");
  WriteFile(root + "/planner-test/t1/a.txt", "0\n");
  // Sends one request and returns the error text or the single value of the summary row, so that
  // success and refusal can be compared in the same way. The partition is set only when one is
  // given, since an empty list that is set is not the same as none.
  auto load = [&](const std::string& db, const std::string& table, const std::string& source, bool overwrite,
                  std::vector<TPartitionKeyValue> spec = {}) {
    TLoadDataReq r;
    r.table_name.db_name = db;
    r.table_name.table_name = table;
    r.source_path = source;
    r.overwrite = overwrite;
    if (!spec.empty()) r.__set_partition_spec(spec);
    TLoadDataResp resp;
    Status s = fe.Call("loadTableData", r, &resp);
    if (!s.ok()) return s.GetErrorMsg();
    return resp.load_summary.colVals.size() == 1 ? resp.load_summary.colVals[0].string_val
                                                 : std::string("not one column");
  };
  EXPECT_EQ("Loaded 2 file(s) into default.t1", load("default", "t1", "/staging/in", false));
  // The file that was there keeps its name, and the new one becomes a.txt_copy_1. b.txt had no
  // rival and keeps its own.
  EXPECT_EQ((std::set<std::string>{"a.txt", "a.txt_copy_1", "b.txt"}), names(root + "/planner-test/t1"));
  EXPECT_EQ((std::set<std::string>{".hidden", "_tmp", "subdir"}), names(root + "/staging/in"));

  fs::create_directories(root + "/staging/link-target");
  WriteFile(root + "/staging/link-target/c.txt", "3\n");
  // Three links for three checks: the source itself, the table's directory, and a directory above
  // a table's. The last one matters because t4's own path below it does not look like a link.
  fs::create_symlink(root + "/staging/link-target", root + "/staging/link");
  fs::create_symlink("/etc", root + "/planner-test/t2");
  TempDir outside;
  fs::create_symlink(outside.path(), root + "/planner-test/out");
  TPartitionKeyValue k;
  k.name = "k";
  // A partition value that would climb out of the table's directory if it were used as a path. It
  // is expected to be compared with the partitions that exist and to match none.
  k.value = "../../etc";
  struct Refusal {
    std::string db, table, source;
    std::vector<TPartitionKeyValue> spec;
    std::string error;
  };
  const std::string bad = "Invalid location '$0': an absolute, normalised path of the HDFS name space is needed "
                          "(no '..', '.', '//', NUL, other scheme or authority)";
  // Puts a location into the message in place of "$0". The text before it, "Invalid location '",
  // has 18 characters and the mark has two, so the rest starts at 20.
  auto bad_location = [&](const std::string& l) { return bad.substr(0, 18) + l + bad.substr(20); };
  // The rows expect a refusal before anything is moved. For "/staging/link/c.txt" the file itself
  // is plain and the link is a parent, so the message names both. "/planner-test/t1" is both
  // source and destination, and loading it would move the files onto themselves.
  const Refusal refusals[] = {
      {"default", "t1", "/staging/../etc", {}, bad_location("/staging/../etc")},
      {"default", "t1", "file:///etc", {}, bad_location("file:///etc")},
      {"default", "t1", "/staging/nosuch", {}, "LOAD DATA source does not exist: /staging/nosuch"},
      {"default", "t1", "/staging/link", {}, "LOAD DATA source is a symbolic link: /staging/link"},
      {"default", "t1", "/staging/link/c.txt", {}, "LOAD DATA source is a symbolic link: /staging/link/c.txt "
                                                   "(through /staging/link)"},
      {"default", "t1", "/planner-test/t1", {}, "LOAD DATA source /planner-test/t1 is inside or above the "
                                               "destination /planner-test/t1"},
      {"default", "t1", "/staging/in/subdir", {}, "LOAD DATA source has no data files: /staging/in/subdir"},
      {"default", "t2", "/staging/link-target", {}, "LOAD DATA destination is a symbolic link: /planner-test/t2"},
      {"default", "t4", "/staging/link-target", {}, "LOAD DATA destination is a symbolic link: "
                                                    "/planner-test/out/t4 (through /planner-test/out)"},
      {"default", "t3", "/staging/link-target", {}, "LOAD DATA into partitioned table default.t3 needs a "
                                                    "PARTITION clause"},
      {"default", "t3", "/staging/link-target", {k}, "Partition does not exist: default.t3 k=../../etc"},
      {"default", "nosuch", "/staging/in", {}, "Table not found: default.nosuch"},
  };
  for (const Refusal& r : refusals) {
    EXPECT_EQ(r.error, load(r.db, r.table, r.source, false, r.spec));
  }
  // Checked once after all refusals: the source that several rows named still has its file, the
  // table is unchanged, and the directory behind the link is empty.
  EXPECT_EQ((std::set<std::string>{"c.txt"}), names(root + "/staging/link-target"));
  EXPECT_EQ((std::set<std::string>{"a.txt", "a.txt_copy_1", "b.txt"}), names(root + "/planner-test/t1"));
  EXPECT_EQ(std::set<std::string>{}, names(outside.path())) << "a load wrote out of the root";

  // OVERWRITE: the table then holds only the loaded file.
  EXPECT_EQ("Loaded 1 file(s) into default.t1", load("default", "t1", "/staging/link-target/c.txt", true));
  EXPECT_EQ((std::set<std::string>{"c.txt"}), names(root + "/planner-test/t1"));

  SetProperty(env, "orvex.planner.test_load_data", "");
  EXPECT_EQ("LOAD DATA is not supported", load("default", "t1", "/staging/in", false));
  // Removes the links themselves and not what they point to. They have to go because later tests
  // plan over the same root, where t2 and its directory are expected to be ordinary.
  fs::remove(root + "/planner-test/t2");
  fs::remove(root + "/planner-test/out");
  fs::remove_all(root + "/staging");
  fs::remove_all(root + "/planner-test/t1");
}

// A catalog directory with a file that does not parse fails the load,
// naming the file.
TEST_F(PlannerTest, BadCatalogFileFailsTheLoadNamingIt) {
  TempDir dir;
  WriteCatalogFiles(dir.path(), FixtureObjects());
  // The JSON text breaks off in the middle of a value. The files beside it are good, so the
  // message has to single this one out.
  WriteFile(dir.path() + "/broken.json", "{\"1\":{\"i32\":");
  JNIEnv* env = getJNIEnv();
  SetProperty(env, "orvex.planner.catalog_dir", dir.path().c_str());
  Status status;
  TestFrontend fe(&status);
  EXPECT_FALSE(status.ok());
  // The text is looked up anywhere in the message, since the reason that follows the file name is
  // the parser's.
  EXPECT_NE(std::string::npos, status.GetErrorMsg().find("Cannot load catalog file " + dir.path() + "/broken.json"))
      << status.GetErrorMsg();
  SetProperty(env, "orvex.planner.catalog_dir", catalog_dir_->path().c_str());
}

TEST_F(PlannerTest, AuthorizationSettingsStopTheDaemon) {
  // An empty text means that the configuration is accepted. The shared planner is built without
  // any of the three settings below.
  EXPECT_EQ("", frontend_->CheckConfiguration());
  for (int i = 0; i < 3; ++i) {
    Status status;
    // Each pass gives one of the three settings and leaves the other two empty, so each has to be
    // enough by itself. The construction still works; the objection comes from CheckConfiguration.
    TestFrontend fe(&status, i == 0 ? "server1" : "", i == 1 ? "/policy.ini" : "", i == 2 ? "/sentry-site.xml" : "");
    ASSERT_TRUE(status.ok()) << status.GetErrorMsg();
    EXPECT_NE("", fe.CheckConfiguration()) << i;
  }
}

// Statements chosen to bring different nodes, types and functions into the plans: all five columns
// of t1, grouping, an inner join with a top-n, an outer join, a semi join, a union, a partition
// key, decimal arithmetic and a query without a table. A new kind of plan can be covered by adding
// a line.
const char* const kContractCorpus[] = {
    "select a, b, c, d, e from t1 where a > 1 and b like 'x%'",
    "select e, b, d, a from t1",
    "select a, count(*), sum(d), avg(c), min(b), max(a) from t1 group by a having count(*) > 1",
    "select t1.a, t2.ts, t2.s from t1 join t2 on t1.a = t2.a where t2.x > 0 order by t2.ts desc limit 5",
    "select t1.a, t2.x from t1 left join t2 on t1.a = t2.a and t2.x > 3 where t1.c is null",
    "select a from t1 where exists (select 1 from t2 where t2.a = t1.a and t2.x > t1.c)",
    "select a, b from t1 union all select a, cast(x as string) from t2",
    "select k, y, a from t3 where k = 'p'",
    "select a + 1.5, d * d, d / 3, cast(a as decimal(12,3)) from t1",
    "select 1, 'x', cast(null as int)",
};

// The layouts of every plan are the back end's: each descriptor table
// builds, each tuple equals the layout DescriptorTblBuilder gives its slot
// types, and every symbol a plan names is a built-in of this program.
TEST_F(PlannerTest, PlansMeetTheBackEndsContracts) {
  for (const char* stmt : kContractCorpus) {
    TExecRequest r;
    ASSERT_EQ("OK", Outcome(stmt, &r)) << stmt;
    // The helper returns a description of what does not fit, and an empty text when nothing is
    // wrong. Comparing with the empty text puts that description into the failure message.
    EXPECT_EQ("", ContractProblems(r.query_exec_request)) << stmt;
  }
}

// A scan's tuple holds only the columns its query reads, laid out densely;
// the scan harness (exec/testutil/scan-query), which the scan benchmarks
// plan their queries with, lays out the same tuple for the same query.
TEST_F(PlannerTest, ScanTuplesHoldTheColumnsTheQueryReads) {
  // The columns are numbers within t1: 0 is a, 1 b, 2 c, 3 d and 4 e. The list gives the columns
  // that the scan's tuple should hold, in slot order. The sum and key columns are passed to the
  // harness and have a meaning only for the shapes that use them.
  struct Case {
    const char* stmt;
    ScanQuery::Shape shape;
    int sum_column;
    int key_column;
    std::vector<int> columns;
  };
  // The row with "where a = 7" expects columns 0 and 2: the filter needs a although the result
  // does not contain it. A bare count(*) needs no column at all, so its tuple has no slots.
  const Case cases[] = {
      {"select count(*) from t1", ScanQuery::kCount, 0, 0, {}},
      {"select count(*), sum(a) from t1", ScanQuery::kSum, 0, 0, {0}},
      {"select count(*), sum(c) from t1", ScanQuery::kSum, 2, 0, {2}},
      {"select count(*), sum(c) from t1 where a = 7", ScanQuery::kConjunct, 2, 0, {0, 2}},
      {"select count(*), count(a), count(b), count(c), count(d), count(e) from t1",
       ScanQuery::kAllColumns, 0, 0, {0, 1, 2, 3, 4}},
  };
  // Each slot: column, offset, null byte and bit; then the tuple's size and
  // null bytes.
  auto layout = [](const TDescriptorTable& descs, int tuple_id) {
    // Turns a tuple into rows of numbers that can be compared between two descriptor tables with
    // different ids. Slots that are not materialized are left out, because they take no space in
    // the tuple.
    std::vector<const TSlotDescriptor*> slots;
    for (const TSlotDescriptor& s : descs.slotDescriptors) {
      if (s.parent == tuple_id && s.isMaterialized) slots.push_back(&s);
    }
    // The descriptor table may list the slots in any order. Sorting by slot index gives both sides
    // the same order before they are compared.
    std::sort(slots.begin(), slots.end(), [](const TSlotDescriptor* x, const TSlotDescriptor* y) {
      return x->slotIdx < y->slotIdx;
    });
    std::vector<std::vector<int>> out;
    for (const TSlotDescriptor* s : slots) {
      out.push_back({s->columnPos, s->byteOffset, s->nullIndicatorByte, s->nullIndicatorBit});
    }
    for (const TTupleDescriptor& t : descs.tupleDescriptors) {
      // The last row has two numbers, not four: the tuple's size and its null bytes. The reader of
      // the columns below has to leave this row out.
      if (t.id == tuple_id) out.push_back({t.byteSize, t.numNullBytes});
    }
    return out;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stmt);
    TExecRequest r;
    ASSERT_EQ("OK", Outcome(c.stmt, &r));
    const TQueryExecRequest& q = r.query_exec_request;
    int scan_tuple = -1;
    for (const TPlanFragment& f : q.fragments) {
      for (const TPlanNode& n : f.plan.nodes) {
        if (n.node_type == TPlanNodeType::HDFS_SCAN_NODE) scan_tuple = n.hdfs_scan_node.tuple_id;
      }
    }
    ASSERT_NE(-1, scan_tuple);
    const std::vector<std::vector<int>> planned = layout(q.desc_tbl, scan_tuple);
    std::vector<int> columns;
    // Stops before the last row, which describes the tuple itself. The condition is written as i +
    // 1 < size so that an empty list does not wrap around as size - 1 would.
    for (size_t i = 0; i + 1 < planned.size(); ++i) columns.push_back(planned[i][0]);
    EXPECT_EQ(c.columns, columns);

    PlanBuilder builder;
    // The harness starts from a tuple with all five columns of t1, in the table's order and with
    // its types. The planner's result holds only the columns read, so the two agree only if the
    // harness drops the others and moves the rest together.
    const int tuple_id = builder.AddTuple({ColumnType(TYPE_INT), ColumnType(TYPE_STRING),
                                           ColumnType(TYPE_DOUBLE),
                                           ColumnType::CreateDecimalType(10, 2),
                                           ColumnType(TYPE_BOOLEAN)});
    ScanQuery query;
    query.shape = c.shape;
    query.sum_column = c.sum_column;
    query.conjunct_column = c.key_column;
    // The value in the statement's own filter, a = 7. The harness uses the conjunct for the shape
    // that has one.
    query.conjunct_value = 7;
    PlanNodeSpec plan;
    // The builder is passed by pointer along with the tuple's id, and its descriptor table is read
    // after this call. Reading it earlier would give the full tuple and not the one the query was
    // planned with.
    ASSERT_TRUE(ScanQueryPlan(query, &builder, tuple_id, &plan).ok());
    EXPECT_EQ(planned, layout(builder.descriptor_table(), tuple_id));
  }
}

// A planner whose manifest disagrees with the build (one alignment
// changed, one symbol renamed, a result or an argument type that is not
// the built-in's) fails those checks.
TEST_F(PlannerTest, ChangedManifestFailsTheContracts) {
  std::ifstream in(ORVEX_PLANNER_MANIFEST);
  std::stringstream text;
  text << in.rdbuf();
  // The whole manifest is held as one text, so that each change below can be made on a copy and
  // the others do not see it.
  const std::string manifest = text.str();
  struct Change {
    std::string from;
    std::string to;
    const char* stmt;
  };
  // Finds the built-in for "=" on two INT arguments and takes the 80 characters before its SQL
  // name. The symbol is what follows the last tab in that piece. This works as long as the symbol
  // is shorter than 80 characters, so that the tab before it is included.
  const std::string eq_int = manifest.substr(manifest.find("\teq\tBOOLEAN\tINT,INT") - 80, 80);
  const std::string sym = eq_int.substr(eq_int.rfind('\t') + 1);
  // Each change comes with a statement that uses the changed row, since a plan shows only what it
  // needs. The first changes an INT's alignment from 4 to 2 and the second adds a letter to a
  // symbol. The last two keep the symbol and change the types given for it: the result of upper,
  // and the arguments of the SMALLINT comparison.
  const Change changes[] = {
      {"slot\tINT\t4\t4\n", "slot\tINT\t4\t2\n", "select b, a from t1"},
      {sym + "\teq\tBOOLEAN\tINT,INT", sym + "x\teq\tBOOLEAN\tINT,INT", "select a from t1 where a = 1"},
      // A signature the program's built-in does not have: the symbol is there.
      {"\tupper\tSTRING\tSTRING\t", "\tupper\tINT\tSTRING\t", "select upper(b) from t1"},
      {"\teq\tBOOLEAN\tSMALLINT,SMALLINT\t", "\teq\tBOOLEAN\tINT,INT\t", "select s from t2 where s = s"},
  };
  for (const Change& c : changes) {
    size_t pos = manifest.find(c.from);
    // Fatal, because a text that is not found would leave the manifest unchanged, and the case
    // would no longer test anything. It also points to the row that has to be adapted when the
    // manifest's format changes.
    ASSERT_NE(std::string::npos, pos) << c.from;
    std::string changed = manifest;
    changed.replace(pos, c.from.size(), c.to);
    TempDir dir;
    WriteFile(dir.path() + "/manifest.tsv", changed);
    JNIEnv* env = getJNIEnv();
    SetProperty(env, "orvex.planner.manifest_file", (dir.path() + "/manifest.tsv").c_str());
    Status status;
    TestFrontend fe(&status);
    // Cleared as soon as the planner has been built, before the status check can leave the test,
    // so that later planners read their normal manifest.
    SetProperty(env, "orvex.planner.manifest_file", nullptr);
    ASSERT_TRUE(status.ok()) << status.GetErrorMsg();
    TExecRequest r;
    // The planner itself does not notice the change and plans as usual. The disagreement comes out
    // only when the plan is held against the program's own layouts and symbols.
    ASSERT_TRUE(fe.Exec(c.stmt, &r).ok()) << c.stmt;
    EXPECT_NE("", ContractProblems(r.query_exec_request)) << c.stmt;
    TExecRequest good;
    // The same statement planned with the unchanged manifest has no problems. Without this, a
    // statement that fails the contracts for another reason would pass as a detected change.
    ASSERT_EQ("OK", Outcome(c.stmt, &good));
    EXPECT_EQ("", ContractProblems(good.query_exec_request)) << c.stmt;
  }
}

// The manifest the Java side carries lists exactly the program's built-ins.
TEST_F(PlannerTest, ManifestEqualsTheCensus) {
  std::ifstream in(ORVEX_PLANNER_MANIFEST);
  ASSERT_TRUE(in.good());
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(in, line)) {
    // The lengths 3, 17 and 4 are those of the three markers with their tabs and have to change
    // with them. A function's last field has no counterpart in the program's table and is cut off.
    // Other kinds of line, such as the slot layouts, are passed over.
    if (line.compare(0, 3, "fn\t") == 0) lines.push_back(line.substr(0, line.rfind('\t')));
    if (line.compare(0, 17, "nondeterministic\t") == 0) lines.push_back(line);
    if (line.compare(0, 4, "agg\t") == 0) lines.push_back(line);
  }
  std::vector<std::string> census;
  int marked = 0;
  // The census is built in the order in which the manifest has to list its lines: the mark of a
  // function directly behind its own line, and the aggregates after all functions. The two lists
  // are compared as sequences, so a missing, doubled or moved line counts as a difference.
  for (const BuiltinSymbol& b : BuiltinSymbolTable()) {
    census.push_back(std::string("fn\t") + b.family + "\t" + b.symbol + "\t" + b.sql_name + "\t" +
                     b.return_type + "\t" + b.arg_types);
    // Never folded ahead of execution: the planner reads the mark from here.
    if (b.nondeterministic) census.push_back(std::string("nondeterministic\t") + b.symbol);
    if (b.nondeterministic && std::string(b.sql_name) == "rand") ++marked;
  }
  // The aggregate calls: the same table the back end's test plans use.
  std::set<std::string> aggregates;
  for (const BuiltinAggregate& a : BuiltinAggregateTable()) {
    census.push_back(std::string("agg\t") + a.sql_name + "\t" + a.arg_type + "\t" + a.result_type +
                     "\t" + a.intermediate_type + "\t" + a.init + "\t" + a.update + "\t" + a.merge +
                     "\t" + a.serialize + "\t" + a.finalize);
    // A set, because an aggregate has one row for each argument type and only its name is of
    // interest here.
    aggregates.insert(a.sql_name);
  }
  EXPECT_EQ(census, lines);
  // Two built-ins called rand carry the mark. If it were lost, the planner could compute such a
  // call once ahead of time and use the same value throughout.
  EXPECT_EQ(2, marked);
  // The names are those with aggregate calls of their own. avg is not among them, although
  // statements may use it.
  EXPECT_EQ((std::set<std::string>{"count", "max", "min", "ndv", "sum"}), aggregates);
}

// Catalog statements become the catalog operations the daemon carries out.
TEST_F(PlannerTest, CatalogStatementsBecomeCatalogOperations) {
  TExecRequest r;
  ASSERT_EQ("OK", Outcome("create table if not exists sales.t9 (a int, d decimal(10,2)) partitioned by (k string, "
                          "j int) row format delimited fields terminated by '|' stored as parquet location "
                          "'hdfs:///data/t9/'", &r));
  EXPECT_EQ(TStmtType::DDL, r.stmt_type);
  ASSERT_EQ(TCatalogOpType::DDL, r.catalog_op_request.op_type);
  // This reference and the one to the table parameters lead into r. They are used before the next
  // Outcome call, which replaces what they refer to.
  const TDdlExecRequest& ddl = r.catalog_op_request.ddl_params;
  EXPECT_EQ(TDdlType::CREATE_TABLE, ddl.ddl_type);
  const TCreateTableParams& p = ddl.create_table_params;
  EXPECT_EQ("sales", p.table_name.db_name);
  EXPECT_EQ("t9", p.table_name.table_name);
  ASSERT_EQ(2u, p.columns.size());
  EXPECT_EQ(TPrimitiveType::DECIMAL, p.columns[1].columnType.type);
  EXPECT_EQ(10, p.columns[1].columnType.precision);
  ASSERT_EQ(2u, p.partition_columns.size());
  EXPECT_EQ("j", p.partition_columns[1].columnName);
  EXPECT_EQ(THdfsFileFormat::PARQUET, p.file_format);
  EXPECT_TRUE(p.if_not_exists);
  EXPECT_FALSE(p.is_external);
  EXPECT_EQ("|", p.row_format.field_terminator);
  EXPECT_EQ("/data/t9", p.location);
  ASSERT_EQ(1u, r.access_events.size());
  EXPECT_EQ("sales.t9", r.access_events[0].name);

  ASSERT_EQ("OK", Outcome("drop database if exists sales cascade", &r));
  EXPECT_EQ(TDdlType::DROP_DATABASE, r.catalog_op_request.ddl_params.ddl_type);
  EXPECT_TRUE(r.catalog_op_request.ddl_params.drop_db_params.if_exists);
  EXPECT_TRUE(r.catalog_op_request.ddl_params.drop_db_params.cascade);
  ASSERT_EQ("OK", Outcome("drop database sales", &r));
  // Without CASCADE the field is not sent at all, instead of being sent as false. The statement
  // before it did set the field, and this check also shows that nothing was carried over.
  EXPECT_FALSE(r.catalog_op_request.ddl_params.drop_db_params.__isset.cascade);
  ASSERT_EQ("OK", Outcome("drop table t1", &r));
  // The statement gave no database, so the session's one has been filled in. The catalog does not
  // have to know the session.
  EXPECT_EQ("default", r.catalog_op_request.ddl_params.drop_table_or_view_params.table_name.db_name);
  ASSERT_EQ("OK", Outcome("create database if not exists d2 location '/data/d2'", &r));
  EXPECT_EQ("/data/d2", r.catalog_op_request.ddl_params.create_db_params.location);
  EXPECT_TRUE(r.catalog_op_request.ddl_params.create_db_params.if_not_exists);

  ASSERT_EQ("OK", Outcome("show tables in sales like 'o*|i*'", &r));
  EXPECT_EQ(TCatalogOpType::SHOW_TABLES, r.catalog_op_request.op_type);
  EXPECT_EQ("sales", r.catalog_op_request.show_tables_params.db);
  // The pattern is passed on as written, with its '*' and '|'. The end of this test shows that the
  // planner's own name look-up understands the same form.
  EXPECT_EQ("o*|i*", r.catalog_op_request.show_tables_params.show_pattern);
  ASSERT_EQ(1u, r.result_set_metadata.columns.size());
  ASSERT_EQ("OK", Outcome("show databases", &r));
  EXPECT_EQ(TCatalogOpType::SHOW_DBS, r.catalog_op_request.op_type);
  // Without LIKE no pattern is set, which means every database and differs from an empty pattern.
  EXPECT_FALSE(r.catalog_op_request.show_dbs_params.__isset.show_pattern);
  ASSERT_EQ("OK", Outcome("describe sales.orders", &r));
  EXPECT_EQ(TCatalogOpType::DESCRIBE, r.catalog_op_request.op_type);
  EXPECT_EQ("orders", r.catalog_op_request.describe_table_params.table_name);
  EXPECT_EQ(3u, r.result_set_metadata.columns.size());
  ASSERT_EQ("OK", Outcome("use sales", &r));
  EXPECT_EQ(TCatalogOpType::USE, r.catalog_op_request.op_type);
  EXPECT_EQ("sales", r.catalog_op_request.use_db_params.db);
  ASSERT_EQ("OK", Outcome("show create table t1", &r));
  EXPECT_EQ(TCatalogOpType::SHOW_CREATE_TABLE, r.catalog_op_request.op_type);
  EXPECT_EQ("t1", r.catalog_op_request.show_create_table_params.table_name);

  // The names the planner gives SHOW answer with their patterns.
  TGetTablesParams tables;
  // Plays the daemon's part: the database and the pattern from the SHOW statement's operation are
  // sent back as a name request.
  tables.__set_db("sales");
  tables.__set_pattern("o*|i*");
  TGetTablesResult tables_r;
  ASSERT_TRUE(frontend_->Call("getTableNames", tables, &tables_r).ok());
  EXPECT_EQ((std::vector<std::string>{"item_archive", "items", "orders"}), tables_r.tables);
  TGetDbsParams dbs;
  dbs.__set_pattern("S*|EMPTY*");
  TGetDbsResult dbs_r;
  ASSERT_TRUE(frontend_->Call("getDbNames", dbs, &dbs_r).ok());
  EXPECT_EQ((std::vector<std::string>{"empty_db", "sales"}), dbs_r.dbs);
}

// The HiveServer2 metadata calls: the protocol's result columns, rows from
// the fixture catalog with JDBC search patterns.
TEST_F(PlannerTest, HiveServer2MetadataResults) {
  // The expected column names of one call, in order. Clients read these results by position as
  // well as by name, so the order is part of the check.
  struct Case {
    TMetadataOpcode::type opcode;
    std::vector<std::string> columns;
  };
  const Case cases[] = {
      {TMetadataOpcode::GET_TYPE_INFO,
       {"TYPE_NAME", "DATA_TYPE", "PRECISION", "LITERAL_PREFIX", "LITERAL_SUFFIX", "CREATE_PARAMS", "NULLABLE",
        "CASE_SENSITIVE", "SEARCHABLE", "UNSIGNED_ATTRIBUTE", "FIXED_PREC_SCALE", "AUTO_INCREMENT",
        "LOCAL_TYPE_NAME", "MINIMUM_SCALE", "MAXIMUM_SCALE", "SQL_DATA_TYPE", "SQL_DATETIME_SUB",
        "NUM_PREC_RADIX"}},
      {TMetadataOpcode::GET_CATALOGS, {"TABLE_CAT"}},
      {TMetadataOpcode::GET_SCHEMAS, {"TABLE_SCHEM", "TABLE_CATALOG"}},
      {TMetadataOpcode::GET_TABLES, {"TABLE_CAT", "TABLE_SCHEM", "TABLE_NAME", "TABLE_TYPE", "REMARKS"}},
      {TMetadataOpcode::GET_TABLE_TYPES, {"TABLE_TYPE"}},
      {TMetadataOpcode::GET_COLUMNS,
       {"TABLE_CAT", "TABLE_SCHEM", "TABLE_NAME", "COLUMN_NAME", "DATA_TYPE", "TYPE_NAME", "COLUMN_SIZE",
        "BUFFER_LENGTH", "DECIMAL_DIGITS", "NUM_PREC_RADIX", "NULLABLE", "REMARKS", "COLUMN_DEF", "SQL_DATA_TYPE",
        "SQL_DATETIME_SUB", "CHAR_OCTET_LENGTH", "ORDINAL_POSITION", "IS_NULLABLE", "SCOPE_CATALOG",
        "SCOPE_SCHEMA", "SCOPE_TABLE", "SOURCE_DATA_TYPE", "IS_AUTO_INCREMENT"}},
      {TMetadataOpcode::GET_FUNCTIONS,
       {"FUNCTION_CAT", "FUNCTION_SCHEM", "FUNCTION_NAME", "REMARKS", "FUNCTION_TYPE", "SPECIFIC_NAME"}},
  };
  for (const Case& c : cases) {
    // Only the opcode is set, without the call's own parameters, so the planner has to treat
    // missing parameters as no restriction. The loop also checks that each row is as wide as the
    // header, whatever rows a call returns.
    TMetadataOpRequest r;
    r.opcode = c.opcode;
    TResultSet rs;
    ASSERT_TRUE(frontend_->Call("execHiveServer2MetadataOp", r, &rs).ok()) << c.opcode;
    std::vector<std::string> names;
    for (const TColumn& col : rs.schema.columns) names.push_back(col.columnName);
    EXPECT_EQ(c.columns, names) << c.opcode;
    for (const TResultRow& row : rs.rows) EXPECT_EQ(c.columns.size(), row.colVals.size()) << c.opcode;
  }
  TMetadataOpRequest r;
  r.opcode = TMetadataOpcode::GET_COLUMNS;
  // The optional member has to be marked by hand, as filling in its fields does not do it. Its own
  // fields are set through the __set functions, which mark them.
  r.__isset.get_columns_req = true;
  // "%" stands for any run of characters and "_" for exactly one. Of the fixture's databases only
  // default fits "def%", and "t_" fits t1, t2 and t3.
  r.get_columns_req.__set_schemaName("def%");
  r.get_columns_req.__set_tableName("t_");
  r.get_columns_req.__set_columnName("%");
  TResultSet rs;
  ASSERT_TRUE(frontend_->Call("execHiveServer2MetadataOp", r, &rs).ok());
  std::vector<std::string> got;
  for (const TResultRow& row : rs.rows) {
    // Writes a row as table.column:type:position, from values 2, 3, 4 and 16. The type is the JDBC
    // code, for example 4 for an INTEGER and 12 for a VARCHAR. The position counts from 1, and
    // t3's partition key comes after its stored columns.
    got.push_back(row.colVals[2].string_val + "." + row.colVals[3].string_val + ":" +
                  std::to_string(row.colVals[4].int_val) + ":" + std::to_string(row.colVals[16].int_val));
  }
  EXPECT_EQ((std::vector<std::string>{"t1.a:4:1", "t1.b:12:2", "t1.c:8:3", "t1.d:3:4", "t1.e:16:5", "t2.a:4:1",
                                      "t2.x:-5:2", "t2.ts:93:3", "t2.s:5:4", "t3.a:4:1", "t3.y:-6:2", "t3.k:12:3"}),
            got);
  // The column parameters of the call before are still in the request. The opcode decides which
  // member is read, so they have no effect on this one.
  r.opcode = TMetadataOpcode::GET_TABLES;
  r.__isset.get_tables_req = true;
  r.get_tables_req.__set_schemaName("sales");
  r.get_tables_req.__set_tableName("%item%");
  ASSERT_TRUE(frontend_->Call("execHiveServer2MetadataOp", r, &rs).ok());
  got.clear();
  for (const TResultRow& row : rs.rows) got.push_back(row.colVals[1].string_val + "." + row.colVals[2].string_val);
  EXPECT_EQ((std::vector<std::string>{"sales.item_archive", "sales.items"}), got);
}

// The tables whose schema and name match the two search patterns (unset
// when null), as "db.table" in the planner's order.
std::vector<std::string> TablesMatching(TestFrontend* frontend, const char* schema,
                                        const char* table) {
  // A null pattern is left unset and does not restrict the result, so two nulls give every table.
  // An empty C string would be sent and stand for a pattern of its own.
  TMetadataOpRequest r;
  r.opcode = TMetadataOpcode::GET_TABLES;
  r.__isset.get_tables_req = true;
  if (schema != nullptr) r.get_tables_req.__set_schemaName(schema);
  if (table != nullptr) r.get_tables_req.__set_tableName(table);
  TResultSet rs;
  EXPECT_TRUE(frontend->Call("execHiveServer2MetadataOp", r, &rs).ok());
  std::vector<std::string> got;
  for (const TResultRow& row : rs.rows) got.push_back(row.colVals[1].string_val + "." + row.colVals[2].string_val);
  return got;
}

// JDBC search patterns of the metadata calls: the backslash escapes the
// next character, so a client that escapes the "_" of a name it looks up
// finds that name; patterns are matched, never run. Against SQLite's LIKE
// with the same escape (Debian's python3) over the fixture's names.
TEST_F(PlannerTest, HiveServer2SearchPatterns) {
  struct Case {
    const char* schema;
    const char* table;
    std::vector<std::string> expected;
  };
  // In C++ source a backslash is written twice, so "item\\_archive" sends item\_archive, which
  // matches the one name with a real underscore there. Without the escape, "item_%" also finds
  // items, as the underscore then stands for its 's'. Case is ignored, and a backslash before an
  // ordinary letter stands for that letter. The rows with quotes or ".*" are matched as plain
  // characters and find nothing.
  const Case cases[] = {
      {"sales", "item\\_archive", {"sales.item_archive"}},
      {"sales", "item\\_%", {"sales.item_archive"}},
      {"sales", "item_%", {"sales.item_archive", "sales.items"}},
      {"sales", "item\\%", {}},
      {"sales", "ITEM\\_ARCHIVE", {"sales.item_archive"}},
      {"sales", "\\i\\t\\e\\m\\s", {"sales.items"}},
      // An escape at the end stands for nothing, as in LIKE.
      {"sales", "items\\", {"sales.items"}},
      {"sales", "\\\\", {}},
      {"sal\\%", "%", {}},
      {"sa_es", "orders", {"sales.orders"}},
      {"def%", "t\\_", {}},
      {"def%", "t_", {"default.t1", "default.t2", "default.t3"}},
      {"empty\\_db", "%", {}},
      {nullptr, "'; drop table orders; --", {}},
      {nullptr, "orders' or '1'='1", {}},
      {nullptr, "o.*", {}},
      {nullptr, "orders", {"sales.orders"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.schema == nullptr ? "(none)" : c.schema) + " " + c.table);
    EXPECT_EQ(c.expected, TablesMatching(frontend_, c.schema, c.table));
  }

  // The same table patterns over every schema, and others, against SQLite.
  const std::vector<std::string> all = TablesMatching(frontend_, nullptr, nullptr);
  // The names are the whole data for the comparison below. The count makes sure that the list is
  // complete, since two empty results would also agree with each other.
  ASSERT_EQ(6u, all.size());
  const std::vector<std::string> patterns = {
      "%", "_", "__", "t_", "t\\_", "item\\_archive", "item\\_%", "item_%", "%\\_%", "%_%",
      "items%", "i%s", "%s", "\\%", "%\\%%", "\\\\", "ORDERS", "Item\\_Archive", "t%1", "\\t1",
      "%e%e%", "_____", "item_archiv_", "\\_%", "%r%r%", "i\\t%", "%\\s"};
  TempDir dir;
  {
    // The streams are closed at the end of this block, which writes their contents out. The script
    // is run after it and would otherwise find incomplete files.
    std::ofstream names(dir.path() + "/names");
    for (const std::string& name : all) names << name << "\n";
    std::ofstream out(dir.path() + "/patterns");
    for (const std::string& pattern : patterns) out << pattern << "\n";
    std::ofstream script(dir.path() + "/like.py");
    // The script prints one line per pattern, the matching names joined by commas and an empty
    // line when there are none. The escape character passes through three levels: four backslashes
    // in C++ become two in the Python text, and those become the single one that SQLite sees.
    script << "import sqlite3, sys\n"
              "d = sys.argv[1]\n"
              "c = sqlite3.connect(':memory:')\n"
              "c.execute('create table n (db text, t text)')\n"
              "for line in open(d + '/names').read().splitlines():\n"
              "    c.execute('insert into n values (?, ?)', line.split('.', 1))\n"
              "for p in open(d + '/patterns').read().splitlines():\n"
              "    rows = c.execute(\"select db || '.' || t from n where t like ? escape '\\\\' \"\n"
              "                     \"order by db, t\", (p,)).fetchall()\n"
              "    print(','.join(r[0] for r in rows))\n";
  }
  // A failing script leaves its error where the first pattern's line is.
  std::istringstream lines(RunCommand("/usr/bin/python3 " + dir.path() + "/like.py " + dir.path()));
  for (const std::string& pattern : patterns) {
    std::string line;
    // Answers are matched to patterns by their order, so a missing line ends the test instead of
    // shifting those after it.
    ASSERT_TRUE(std::getline(lines, line)) << pattern;
    std::vector<std::string> ours = TablesMatching(frontend_, nullptr, pattern.c_str());
    // The script orders its rows by database and table. The planner's order is not at issue here,
    // so its names are sorted before they are joined.
    std::sort(ours.begin(), ours.end());
    std::string joined;
    for (const std::string& name : ours) joined += (joined.empty() ? "" : ",") + name;
    EXPECT_EQ(line, joined) << pattern;
  }
}

// "/varz": the Hadoop configuration as text and as HTML; secret keys'
// values redacted in both, HTML escaped.
TEST_F(PlannerTest, HadoopConfigurationPage) {
  TempDir dir;
  WriteFile(dir.path() + "/core-site.properties",
            "fs.defaultFS=hdfs://nn:8020\n"
            "dfs.ssl.keystore.password=hunter2\n"
            "fs.s3a.secret.key=abc\n"
            "note=<script>alert(1)</script>\n"
            "<b>=&amp;\n");
  JNIEnv* env = getJNIEnv();
  // Set long after the shared planner was built. The file is therefore read when the configuration
  // is asked for, not at start-up.
  SetProperty(env, "orvex.hadoop.config_file", (dir.path() + "/core-site.properties").c_str());
  // Calls the method that takes a boolean and returns a string. Another method has the same name
  // but takes and returns bytes, so the signature is needed to choose between them. The characters
  // are copied into a C++ string before they are released, and the frame drops the Java reference
  // on return.
  auto render = [&](bool as_text) {
    JniLocalFrame frame;
    EXPECT_TRUE(frame.push(env).ok());
    jstring s = static_cast<jstring>(
        env->CallObjectMethod(frontend_->obj(), frontend_->IdSig("getHadoopConfig(Z)Ljava/lang/String;"),
                              as_text ? JNI_TRUE : JNI_FALSE));
    EXPECT_FALSE(env->ExceptionCheck());
    const char* chars = env->GetStringUTFChars(s, nullptr);
    std::string out(chars);
    env->ReleaseStringUTFChars(s, chars);
    return out;
  };
  std::string text = render(true);
  std::string html = render(false);
  TGetHadoopConfigRequest req;
  req.name = "fs.defaultFS";
  TGetHadoopConfigResponse resp;
  ASSERT_TRUE(frontend_->Call("getHadoopConfig", req, &resp).ok());
  // Cleared before the checks, all of which work on the texts already fetched.
  SetProperty(env, "orvex.hadoop.config_file", nullptr);
  EXPECT_EQ("hdfs://nn:8020", resp.value);
  EXPECT_EQ(std::string::npos, text.find("hunter2"));
  EXPECT_EQ(std::string::npos, html.find("hunter2"));
  EXPECT_EQ(std::string::npos, text.find("abc"));
  EXPECT_NE(std::string::npos, text.find("dfs.ssl.keystore.password=<redacted>\n")) << text;
  EXPECT_NE(std::string::npos, text.find("note=<script>alert(1)</script>\n")) << text;
  // The key stays visible and only its value is replaced. The replacement text itself has angle
  // brackets, so it appears escaped in the HTML form and plain in the text form.
  EXPECT_NE(std::string::npos, html.find("<td>dfs.ssl.keystore.password</td><td>&lt;redacted&gt;</td>")) << html;
  EXPECT_NE(std::string::npos, html.find("<td>note</td><td>&lt;script&gt;alert(1)&lt;/script&gt;</td>")) << html;
  // The value in the file is already "&amp;". Escaping works on characters and does not recognise
  // it as escaped, so its ampersand becomes "&amp;" again and the page has "&amp;amp;". A browser
  // then shows exactly what the file says.
  EXPECT_NE(std::string::npos, html.find("<td>&lt;b&gt;</td><td>&amp;amp;</td>")) << html;
  EXPECT_EQ(std::string::npos, html.find("<script>")) << html;
}

// One fragment as text: its partition, where it sends, and its nodes in
// pre-order ("AGG(update)", "TOPN(6)", "MERGE(4+2)" for a merging
// exchange with limit and offset, "SCAN(1)" with its conjuncts).
const char* PartitionName(TPartitionType::type t) {
  // Gives the names used in the expected shapes. Whatever is not one of the first three kinds is
  // printed as RANGE_PARTITIONED.
  switch (t) {
    case TPartitionType::UNPARTITIONED: return "UNPARTITIONED";
    case TPartitionType::RANDOM: return "RANDOM";
    case TPartitionType::HASH_PARTITIONED: return "HASH_PARTITIONED";
    default: return "RANGE_PARTITIONED";
  }
}

std::string Shape(const TQueryExecRequest& q) {
  // Works in two passes. The first notes which fragment holds each exchange, because a sink names
  // only the node it sends to. The second prints the fragments, separated by " | ", and resolves
  // each sink to a fragment number.
  std::stringstream out;
  std::map<int, int> exchange_fragment;
  for (size_t f = 0; f < q.fragments.size(); ++f) {
    for (const TPlanNode& n : q.fragments[f].plan.nodes) {
      if (n.node_type == TPlanNodeType::EXCHANGE_NODE) exchange_fragment[n.node_id] = f;
    }
  }
  for (size_t f = 0; f < q.fragments.size(); ++f) {
    const TPlanFragment& frag = q.fragments[f];
    if (f > 0) out << " | ";
    out << f << ":" << PartitionName(frag.partition.type);
    // A root fragment of a query has no sink and prints nothing here. A table sink is checked
    // first, as it has no stream destination to look up.
    if (frag.__isset.output_sink && frag.output_sink.type == TDataSinkType::TABLE_SINK) {
      out << "->table";
    } else if (frag.__isset.output_sink) {
      const TDataStreamSink& sink = frag.output_sink.stream_sink;
      // The sink names an exchange of the fragment dest_fragment_idx names.
      auto it = exchange_fragment.find(sink.dest_node_id);
      // The destination list has no entry for fragment 0, so fragment f uses entry f - 1. For f =
      // 0 the unsigned subtraction wraps to a very large number, the comparison fails, and the
      // result is -1 without reading the list.
      int dest = f - 1 < q.dest_fragment_idx.size() ? q.dest_fragment_idx[f - 1] : -1;
      // Prints the fragment that holds the exchange. If the plan's destination list says
      // otherwise, "(dest n)" is added, so a contradiction in the plan changes the text and fails
      // the comparison.
      out << "->" << (it == exchange_fragment.end() ? -1 : it->second) << (it != exchange_fragment.end() &&
          it->second == dest ? "" : "(dest " + std::to_string(dest) + ")")
          << ":" << PartitionName(sink.output_partition.type);
    }
    out << " [";
    for (size_t i = 0; i < frag.plan.nodes.size(); ++i) {
      const TPlanNode& n = frag.plan.nodes[i];
      if (i > 0) out << " ";
      switch (n.node_type) {
        case TPlanNodeType::HDFS_SCAN_NODE: out << "SCAN(" << n.conjuncts.size() << ")"; break;
        case TPlanNodeType::AGGREGATION_NODE:
          // A node that merges is "merge", one that does the whole work is "one", and a first
          // phase is "update". A node that does not finalize also gets ",intermediate". The usual
          // pair is AGG(update,intermediate) below an exchange and AGG(merge) above it.
          out << "AGG(" << (n.agg_node.is_merge ? "merge" : n.agg_node.need_finalize ? "one" : "update")
              << (n.agg_node.need_finalize ? "" : ",intermediate") << ")";
          break;
        case TPlanNodeType::SORT_NODE:
          if (n.sort_node.use_top_n) {
            // Limit and offset are printed as they stand in the node, joined by "+". "TOPN(6)" has
            // no offset set, while "TOPN(9223372036854775805+2)" skips two rows itself.
            out << "TOPN(" << n.limit << (n.sort_node.__isset.offset ? "+" + std::to_string(n.sort_node.offset) : "")
                << ")";
          } else {
            out << "SORT";
          }
          break;
        case TPlanNodeType::EXCHANGE_NODE:
          // An exchange with sort information merges sorted inputs, and its offset is printed as 0
          // when it is not set. A plain exchange shows a number only when it has a limit, as a
          // negative value means none.
          if (n.exchange_node.__isset.sort_info) {
            out << "MERGE(" << n.limit << "+" << (n.exchange_node.__isset.offset ? n.exchange_node.offset : 0) << ")";
          } else {
            out << "EXCHANGE" << (n.limit >= 0 ? "(" + std::to_string(n.limit) + ")" : "");
          }
          break;
        case TPlanNodeType::HASH_JOIN_NODE: out << "JOIN"; break;
        case TPlanNodeType::CROSS_JOIN_NODE: out << "CROSS"; break;
        case TPlanNodeType::UNION_NODE: out << "UNION"; break;
        // A node that this function does not know is printed by its number, so it shows up in the
        // comparison and is not silently left out.
        default: out << "node type " << static_cast<int>(n.node_type);
      }
    }
    out << "]";
  }
  return out.str();
}

// Plans for every node: one scan fragment per table reference sending to
// an exchange of the root; grouping over one table in two phases, top-n
// over one table per instance with the offset at the root's merge; with
// num_nodes 1 the one fragment.
TEST_F(PlannerTest, DistributedPlanShapes) {
  // num_nodes goes to the planner with the statement. The rows with 1 expect a single fragment;
  // those with 0 or 3 let the scans run in fragments of their own.
  struct Case {
    const char* stmt;
    int num_nodes;
    const char* shape;
  };
  // With limit 4 and offset 2, each instance has to keep 6 rows, because the two rows to skip may
  // all come from one instance. The merge at the root then skips 2 and returns 4. With the largest
  // BIGINT as the limit and an offset of 1, the limit is lowered by 1 so that the sum still fits.
  // With that number as the offset, the limit becomes 0.
  const Case cases[] = {
      {"select a, b from t1 where a > 1 order by a", 1, "0:UNPARTITIONED [SORT SCAN(1)]"},
      {"select a, count(*) from t1 group by a", 1, "0:UNPARTITIONED [AGG(one) SCAN(0)]"},
      {"select a, b from t1 where a > 1 and b like 'x%'", 0,
       "0:UNPARTITIONED [EXCHANGE] | 1:RANDOM->0:UNPARTITIONED [SCAN(2)]"},
      {"select a from t1 limit 5", 3, "0:UNPARTITIONED [EXCHANGE(5)] | 1:RANDOM->0:UNPARTITIONED [SCAN(0)]"},
      {"select a, count(*), sum(d) from t1 where c > 0 group by a having count(*) > 1", 0,
       "0:UNPARTITIONED [AGG(merge) EXCHANGE] | 1:RANDOM->0:UNPARTITIONED [AGG(update,intermediate) SCAN(1)]"},
      {"select count(*), min(b) from t1", 0,
       "0:UNPARTITIONED [AGG(merge) EXCHANGE] | 1:RANDOM->0:UNPARTITIONED [AGG(update,intermediate) SCAN(0)]"},
      {"select a, count(*) from t1 group by a order by 2 desc limit 3", 0,
       "0:UNPARTITIONED [TOPN(3) AGG(merge) EXCHANGE] | 1:RANDOM->0:UNPARTITIONED "
       "[AGG(update,intermediate) SCAN(0)]"},
      {"select a, b from t1 order by a limit 4 offset 2", 0,
       "0:UNPARTITIONED [MERGE(4+2)] | 1:RANDOM->0:UNPARTITIONED [TOPN(6) SCAN(0)]"},
      {"select a, b from t1 order by a limit 4", 0,
       "0:UNPARTITIONED [MERGE(4+0)] | 1:RANDOM->0:UNPARTITIONED [TOPN(4) SCAN(0)]"},
      // Limit and offset together past 2^63 - 1 rows: the limit is what the
      // offset leaves, so every top-n node keeps a count that is a BIGINT.
      {"select a, b from t1 order by a limit 9223372036854775807 offset 1", 0,
       "0:UNPARTITIONED [MERGE(9223372036854775806+1)] | 1:RANDOM->0:UNPARTITIONED "
       "[TOPN(9223372036854775807) SCAN(0)]"},
      {"select a, b from t1 order by a limit 3 offset 9223372036854775807", 0,
       "0:UNPARTITIONED [MERGE(0+9223372036854775807)] | 1:RANDOM->0:UNPARTITIONED "
       "[TOPN(9223372036854775807) SCAN(0)]"},
      {"select a, b from t1 order by a limit 9223372036854775807 offset 2", 1,
       "0:UNPARTITIONED [TOPN(9223372036854775805+2) SCAN(0)]"},
      {"select a, b from t1 order by a limit 9223372036854775805 offset 2", 1,
       "0:UNPARTITIONED [TOPN(9223372036854775805+2) SCAN(0)]"},
      {"select a, b from t1 order by a", 0, "0:UNPARTITIONED [SORT EXCHANGE] | 1:RANDOM->0:UNPARTITIONED [SCAN(0)]"},
      {"select t1.a, t2.x from t1 join t2 on t1.a = t2.a where t2.x > 1 order by 1 limit 2", 0,
       "0:UNPARTITIONED [TOPN(2) JOIN EXCHANGE EXCHANGE] | 1:RANDOM->0:UNPARTITIONED [SCAN(0)] | "
       "2:RANDOM->0:UNPARTITIONED [SCAN(1)]"},
      {"select t1.a, count(*) from t1 join t2 on t1.a = t2.a group by t1.a", 0,
       "0:UNPARTITIONED [AGG(one) JOIN EXCHANGE EXCHANGE] | 1:RANDOM->0:UNPARTITIONED [SCAN(0)] | "
       "2:RANDOM->0:UNPARTITIONED [SCAN(0)]"},
      {"select a from t1 where exists (select 1 from t2 where t2.a = t1.a and t2.x > 3)", 0,
       "0:UNPARTITIONED [JOIN EXCHANGE EXCHANGE] | 1:RANDOM->0:UNPARTITIONED [SCAN(0)] | "
       "2:RANDOM->0:UNPARTITIONED [SCAN(1)]"},
      {"select a from t1 union all select a from t2 union all select 7", 0,
       "0:UNPARTITIONED [UNION EXCHANGE EXCHANGE UNION] | 1:RANDOM->0:UNPARTITIONED [SCAN(0)] | "
       "2:RANDOM->0:UNPARTITIONED [SCAN(0)]"},
      {"select 1, 'x'", 0, "0:UNPARTITIONED [UNION]"},
      // An INSERT of a plain scan writes from the scan's instances; any other from the root.
      {"insert into t1 select * from t1 where a > 1", 0, "0:RANDOM->table [SCAN(1)]"},
      {"insert into t1 select * from t1 where a > 1", 1, "0:UNPARTITIONED->table [SCAN(1)]"},
      {"insert into t3 partition (k) select a, y, upper(k) from t3", 0, "0:RANDOM->table [SCAN(0)]"},
      {"insert into t2 select a, count(*), max(ts), min(s) from t2 group by a", 0,
       "0:UNPARTITIONED->table [AGG(merge) EXCHANGE] | 1:RANDOM->0:UNPARTITIONED [AGG(update,intermediate) SCAN(0)]"},
      {"insert into t3 partition (k='v') select a, y from t3 order by a limit 2", 0,
       "0:UNPARTITIONED->table [MERGE(2+0)] | 1:RANDOM->0:UNPARTITIONED [TOPN(2) SCAN(0)]"},
      {"insert into t3 partition (k='v') select a, y from t3 limit 2", 0,
       "0:UNPARTITIONED->table [EXCHANGE(2)] | 1:RANDOM->0:UNPARTITIONED [SCAN(0)]"},
      {"insert into t2 select t2.a, t2.x, t2.ts, t3.y from t2 join t3 on t2.a = t3.a", 0,
       "0:UNPARTITIONED->table [JOIN EXCHANGE EXCHANGE] | 1:RANDOM->0:UNPARTITIONED [SCAN(0)] | "
       "2:RANDOM->0:UNPARTITIONED [SCAN(0)]"},
  };
  for (const Case& c : cases) {
    TExecRequest r;
    ASSERT_TRUE(frontend_->Exec(c.stmt, &r, "default", c.num_nodes).ok()) << c.stmt;
    const TQueryExecRequest& q = r.query_exec_request;
    EXPECT_EQ(c.shape, Shape(q)) << c.stmt;
    // Each fragment but the root sends its rows somewhere, so there is one destination fewer than
    // there are fragments.
    EXPECT_EQ(q.fragments.size() - 1, q.dest_fragment_idx.size()) << c.stmt;
    EXPECT_EQ("", ContractProblems(q)) << c.stmt;
    // Every scan node of every fragment has its ranges, and nothing else;
    // none when the root returns no row (the daemon answers at once).
    for (const TPlanFragment& f : q.fragments) EXPECT_TRUE(f.__isset.plan);
    // One row above has its limit lowered to 0 by a very large offset. It counts as answered at
    // once, and no ranges are expected for it.
    EXPECT_EQ(AnsweredAtOnce(q) ? std::set<int>() : ScanNodeIds(q), RangedNodeIds(q)) << c.stmt;
    // An exchange reads the tuples its fragment's top node produces.
    for (size_t f = 1; f < q.fragments.size(); ++f) {
      // The exchange is looked for in fragment 0 alone, which is where the fragments of these
      // plans send. Both sides have to agree on the tuples, since the rows cross as bytes that the
      // receiver reads by its own descriptors.
      int dest = q.fragments[f].output_sink.stream_sink.dest_node_id;
      for (const TPlanNode& n : q.fragments[0].plan.nodes) {
        if (n.node_id != dest) continue;
        EXPECT_EQ(q.fragments[f].plan.nodes[0].row_tuples, n.row_tuples) << c.stmt;
        EXPECT_EQ(n.row_tuples, n.exchange_node.input_row_tuples) << c.stmt;
      }
    }
  }
  // An INSERT's sink: the target's descriptor, its values in column order
  // and its keys (static ones constant), and the finalization's parameters.
  {
    TExecRequest r;
    ASSERT_TRUE(frontend_->Exec("insert overwrite t3 partition (k='v') select cast(a + 1 as int), y from t3 where a > 0", &r).ok());
    EXPECT_EQ(TStmtType::DML, r.stmt_type);
    const TQueryExecRequest& q = r.query_exec_request;
    EXPECT_EQ(TStmtType::DML, q.stmt_type);
    // The plan is a plain scan, so fragment 0 is the scan itself and has the table sink directly,
    // without an exchange.
    const TTableSink& sink = q.fragments[0].output_sink.table_sink;
    EXPECT_EQ(TTableSinkType::HDFS, sink.type);
    EXPECT_TRUE(sink.hdfs_table_sink.overwrite);
    // The static value 'v' is carried as a literal key expression. It is not among the fragment's
    // outputs, which are therefore two, for the columns a and y.
    ASSERT_EQ(1u, sink.hdfs_table_sink.partition_key_exprs.size());
    EXPECT_EQ(TExprNodeType::STRING_LITERAL, sink.hdfs_table_sink.partition_key_exprs[0].nodes[0].node_type);
    ASSERT_EQ(2u, q.fragments[0].output_exprs.size());
    EXPECT_EQ(TPrimitiveType::TINYINT, q.fragments[0].output_exprs[1].nodes[0].type.type);
    const TTableDescriptor& target = q.desc_tbl.tableDescriptors.at(sink.target_table_id);
    EXPECT_EQ("t3", target.tableName);
    // One clustering column, the partition key k, tells the sink which of the table's columns are
    // keys.
    EXPECT_EQ(1, target.numClusteringCols);
    EXPECT_TRUE(q.finalize_params.is_overwrite);
    EXPECT_EQ("/planner-test/t3", q.finalize_params.hdfs_base_dir);
    // The staging directory lies inside the table's own directory. Its name begins with a dot, and
    // ScanRangesCoverEveryByteOnce shows that names of that form get no ranges.
    EXPECT_EQ("/planner-test/t3/.orvex_insert_staging", q.finalize_params.staging_dir);
    EXPECT_EQ("t3", q.finalize_params.table_name);
    EXPECT_EQ("default", q.finalize_params.table_db);
    EXPECT_EQ(sink.target_table_id, q.finalize_params.table_id);
    // The statement reads and writes the same table and has to ask for both privileges. A single
    // event per table would lose one of them.
    std::set<std::pair<std::string, std::string>> events;
    for (const TAccessEvent& e : r.access_events) events.insert({e.name, e.privilege});
    EXPECT_EQ((std::set<std::pair<std::string, std::string>>{{"default.t3", "INSERT"}, {"default.t3", "SELECT"}}),
              events);
    EXPECT_EQ("", ContractProblems(q));
  }
  // The merge phase reads the update phase's intermediates: one input per
  // function, a slot of the update tuple of the function's result type.
  TExecRequest r;
  ASSERT_TRUE(frontend_->Exec("select a, count(*), sum(d), min(b) from t1 group by a", &r).ok());
  const TQueryExecRequest& q = r.query_exec_request;
  // Each fragment's first node is its aggregation: the merge in the root fragment and the update
  // in the scan's. The functions stand in the same order in both, so they are compared index by
  // index.
  const TAggregationNode& merge = q.fragments[0].plan.nodes[0].agg_node;
  const TAggregationNode& update = q.fragments[1].plan.nodes[0].agg_node;
  ASSERT_EQ(3u, merge.aggregate_functions.size());
  std::map<int, TSlotDescriptor> slots;
  for (const TSlotDescriptor& s : q.desc_tbl.slotDescriptors) slots[s.id] = s;
  for (size_t i = 0; i < merge.aggregate_functions.size(); ++i) {
    const std::vector<TExprNode>& m = merge.aggregate_functions[i].nodes;
    // The expression is the function node followed by its one argument. In the merge phase that
    // argument is a slot of the update's result and no longer a column of the table.
    ASSERT_EQ(2u, m.size());
    EXPECT_EQ(1, m[0].num_children);
    EXPECT_EQ(TExprNodeType::SLOT_REF, m[1].node_type);
    const TSlotDescriptor& in = slots.at(m[1].slot_ref.slot_id);
    EXPECT_EQ(update.agg_tuple_id, in.parent);
    // The slot has the type of the intermediate value, which the update function gives as its
    // result. Reading it as the final type would misread aggregates whose two types differ.
    EXPECT_EQ(update.aggregate_functions[i].nodes[0].type, in.slotType);
    EXPECT_EQ(update.aggregate_functions[i].nodes[0].fn.aggregate_fn.merge_fn_symbol,
              m[0].fn.aggregate_fn.merge_fn_symbol);
  }
  ASSERT_EQ(1u, merge.grouping_exprs.size());
  // The grouping key is also taken from the update's tuple, since the table's own rows do not
  // reach the root fragment.
  EXPECT_EQ(update.agg_tuple_id, slots.at(merge.grouping_exprs[0].nodes[0].slot_ref.slot_id).parent);
}

// A table of the fixture's kind whose partitions are stored in 'formats'
// (partition ids 0, 1, ...).
TCatalogObject TableStoredAs(const std::string& name, const std::vector<TColumn>& cols,
                             const std::vector<TColumn>& keys,
                             const std::vector<THdfsFileFormat::type>& formats) {
  TCatalogObject o = Table("default", name, cols, "/planner-test/" + name, keys);
  // A copy, not a reference: the map it comes from is cleared on the next line. It serves as a
  // model with the fields that are the same for each partition.
  THdfsPartition pattern = o.table.hdfs_table.partitions[0];
  o.table.hdfs_table.partitions.clear();
  for (size_t i = 0; i < formats.size(); ++i) {
    THdfsPartition p = pattern;
    p.fileFormat = formats[i];
    // Partitions of a keyed table get directories of their own, k=0, k=1 and so on. A table
    // without keys keeps the location of the model.
    if (!keys.empty()) p.__set_location(pattern.location + "/k=" + std::to_string(i));
    o.table.hdfs_table.partitions[static_cast<int64_t>(i)] = p;
  }
  return o;
}

// count(*) over Parquet files is planned from the row groups' counts: the
// scan tuple gets a BIGINT slot of no column, last, named by the scan's
// count_star_slot_id, and every aggregation over the scan merges (sums)
// it; EXPLAIN shows it on the scan. Only when the query needs nothing of
// the files but their rows (partition keys may be read) and every
// partition is Parquet; any other query keeps the plan of rows. The
// planned tuple is the scan harness's count-star shape.
TEST_F(PlannerTest, CountStarOverParquetFromRowGroupCounts) {
  TempDir dir;
  const std::vector<TColumn> cols = {Col("a", Type(TPrimitiveType::INT)),
                                     Col("b", Type(TPrimitiveType::STRING))};
  const std::vector<TColumn> keys = {Col("k", Type(TPrimitiveType::INT))};
  // Three tables differ in what decides the plan: Parquet without partitions, Parquet with two
  // partitions, and one with a Parquet and a text partition. The last must be planned by rows
  // although part of it could be counted.
  std::unique_ptr<TestFrontend> frontend = FrontendOverFixture(
      dir, {TableStoredAs("pq", cols, {}, {THdfsFileFormat::PARQUET}),
            TableStoredAs("pqk", cols, keys, {THdfsFileFormat::PARQUET, THdfsFileFormat::PARQUET}),
            TableStoredAs("mixed", cols, keys, {THdfsFileFormat::PARQUET, THdfsFileFormat::TEXT})});
  ASSERT_NE(nullptr, frontend);
  const TestFrontend& fe = *frontend;
  struct Case {
    const char* stmt;
    bool from_counts;
  };
  // A filter on the partition key keeps the plan from counts, since it selects whole partitions,
  // while one on a stored column has to look at rows. Grouping by the key is allowed for the same
  // reason. max(k) and avg(k) are not, because here the count is the sole aggregate that can be
  // formed from the counts.
  const Case cases[] = {
      {"select count(*) from pq", true},
      {"select count(*), count(*) + 1 from pq having count(*) > 0", true},
      {"select count(*) from pq limit 1", true},
      {"select count(*) from pq order by 1 limit 1 offset 1", true},
      {"select count(*) from pq order by 1 limit 5", true},
      {"select count(*) from pqk", true},
      {"select count(*) from pqk where k = 1", true},
      {"select k, count(*) from pqk group by k", true},
      {"select count(*) from pq where 1 = 0", true},
      {"select count(*) from pq union all select count(*) from t1", true},
      {"select count(*) from pq where a = 1", false},
      {"select count(a) from pq", false},
      {"select count(*), sum(a) from pq", false},
      {"select count(*), max(k) from pqk", false},
      {"select count(*), avg(k) from pqk", false},
      {"select b, count(*) from pq group by b", false},
      {"select a from pq", false},
      {"select count(*) from t1", false},
      {"select count(*) from mixed", false},
      {"select count(*) from pqk where exists (select 1 from t1 where t1.a = pqk.k)", false},
      {"select count(*) from pq join t1 on pq.a = t1.a", false},
  };
  for (const Case& c : cases) {
    // With one node the aggregation over the scan is the only one. Otherwise it is the first of
    // two phases. The checks below look at the node directly above the scan and so hold for both.
    for (int num_nodes : {0, 1}) {
      SCOPED_TRACE(std::string(c.stmt) + " on " + std::to_string(num_nodes) + " nodes");
      TExecRequest r;
      Status s = fe.Exec(c.stmt, &r, "default", num_nodes);
      ASSERT_TRUE(s.ok()) << s.GetErrorMsg();
      const TQueryExecRequest& q = r.query_exec_request;
      EXPECT_EQ("", ContractProblems(q));
      std::map<int, TSlotDescriptor> slots;
      for (const TSlotDescriptor& sd : q.desc_tbl.slotDescriptors) slots[sd.id] = sd;
      int from_counts = 0;
      for (const TPlanFragment& f : q.fragments) {
        for (size_t i = 0; i < f.plan.nodes.size(); ++i) {
          const TPlanNode& n = f.plan.nodes[i];
          if (n.node_type != TPlanNodeType::HDFS_SCAN_NODE) continue;
          // A scan without this slot reads rows and is skipped. In the union with t1 only one of
          // the two scans has it, which the final count of 1 requires.
          if (!n.hdfs_scan_node.__isset.count_star_slot_id) continue;
          ++from_counts;
          const TSlotDescriptor& slot = slots.at(n.hdfs_scan_node.count_star_slot_id);
          EXPECT_EQ(n.hdfs_scan_node.tuple_id, slot.parent);
          EXPECT_EQ(TPrimitiveType::BIGINT, slot.slotType.type);
          // No column of the file stands behind the slot, so its position is -1. It is
          // materialized all the same, because the scan writes the counts into it.
          EXPECT_EQ(-1, slot.columnPos);
          EXPECT_TRUE(slot.isMaterialized);
          int others = 0;
          for (const auto& e : slots) {
            if (e.second.parent != slot.parent || e.first == slot.id) continue;
            ++others;
            // Counts the other slots of the tuple and checks that each comes before the count's
            // slot. The only column accepted is the one at position 0, which in these queries is
            // the partition key.
            EXPECT_LT(e.second.slotIdx, slot.slotIdx);
            EXPECT_GE(e.second.columnPos, 0);
            EXPECT_LT(e.second.columnPos, 1) << "only the partition key may be read";
          }
          // Slot indexes start at 0, so an index equal to the number of other slots means that
          // this one is last.
          EXPECT_EQ(others, slot.slotIdx);
          // The node above the scan sums the counts: a merging count of
          // the slot for each of its functions.
          ASSERT_GT(i, 0u);
          const TPlanNode& agg = f.plan.nodes[i - 1];
          ASSERT_EQ(TPlanNodeType::AGGREGATION_NODE, agg.node_type);
          EXPECT_TRUE(agg.agg_node.is_merge);
          for (const TExpr& fn : agg.agg_node.aggregate_functions) {
            ASSERT_EQ(2u, fn.nodes.size());
            // The function keeps the name count, but its argument is the slot and the node merges.
            // It adds up the counts, where an ordinary count would give the number of row groups.
            EXPECT_EQ("count", fn.nodes[0].fn.name.function_name);
            EXPECT_EQ(TExprNodeType::SLOT_REF, fn.nodes[1].node_type);
            EXPECT_EQ(slot.id, fn.nodes[1].slot_ref.slot_id);
          }
        }
      }
      EXPECT_EQ(c.from_counts ? 1 : 0, from_counts);
      // The text of the plan has to agree with its structure, and in the negative cases it must
      // not claim the counts.
      EXPECT_EQ(c.from_counts, q.query_plan.find("rows=row group counts") != std::string::npos)
          << q.query_plan;
    }
  }
  // EXPLAIN shows it.
  TExecRequest r;
  ASSERT_TRUE(fe.Exec("explain select count(*) from pq", &r).ok());
  std::string lines;
  for (const TResultRow& row : r.explain_result.results) lines += row.colVals[0].string_val + "\n";
  EXPECT_NE(std::string::npos, lines.find("SCAN HDFS [default.pq] rows=row group counts")) << lines;
  // SELECT DISTINCT over it: the count still from the row groups, its distinct rows above.
  Status s = fe.Exec("explain select distinct count(*) from pq", &r);
  ASSERT_TRUE(s.ok()) << s.GetErrorMsg();
  lines.clear();
  for (const TResultRow& row : r.explain_result.results) lines += row.colVals[0].string_val + "\n";
  EXPECT_NE(std::string::npos, lines.find("AGGREGATE distinct")) << lines;
  EXPECT_NE(std::string::npos, lines.find("rows=row group counts")) << lines;
  // The scan harness plans the same tuple for count(*) over Parquet.
  ASSERT_TRUE(fe.Exec("select count(*) from pq", &r, "default", 1).ok());
  const TQueryExecRequest& q = r.query_exec_request;
  std::vector<std::vector<int>> planned;
  for (const TSlotDescriptor& sd : q.desc_tbl.slotDescriptors) {
    if (sd.parent == q.fragments[0].plan.nodes[1].hdfs_scan_node.tuple_id) {
      planned.push_back({sd.columnPos, sd.byteOffset, sd.nullIndicatorByte, sd.nullIndicatorBit});
    }
  }
  PlanBuilder builder;
  const int tuple_id = builder.AddTuple({ColumnType(TYPE_INT), ColumnType(TYPE_STRING)});
  // The shape is all that is set, as a bare count has neither a sum column nor a conjunct.
  ScanQuery query;
  query.shape = ScanQuery::kCountStar;
  PlanNodeSpec plan;
  ASSERT_TRUE(ScanQueryPlan(query, &builder, tuple_id, &plan).ok());
  std::vector<std::vector<int>> harness;
  for (const TSlotDescriptor& sd : builder.descriptor_table().slotDescriptors) {
    if (sd.parent == tuple_id && sd.isMaterialized) {
      harness.push_back({sd.columnPos, sd.byteOffset, sd.nullIndicatorByte, sd.nullIndicatorBit});
    }
  }
  EXPECT_EQ(planned, harness);
  // The harness has to merge as the planner does. With an ordinary count it would count the rows
  // that carry the counts.
  EXPECT_TRUE(plan.tnode.agg_node.is_merge);
  // The slots have been compared above. The tuple's size is compared separately because padding
  // could differ without any slot moving.
  for (const TTupleDescriptor& t : q.desc_tbl.tupleDescriptors) {
    if (t.id != q.fragments[0].plan.nodes[1].hdfs_scan_node.tuple_id) continue;
    for (const TTupleDescriptor& h : builder.descriptor_table().tupleDescriptors) {
      if (h.id == tuple_id) {
        EXPECT_EQ(h.byteSize, t.byteSize);
      }
    }
  }
}

// Scan ranges of the files below the HDFS layer's root: every byte of every
// file once, nothing for empty or hidden files, host indexes in the list,
// hosts as IP text.
TEST_F(PlannerTest, ScanRangesCoverEveryByteOnce) {
  std::string dir = hdfs_root_->path() + "/planner-test/t1";
  std::system(("mkdir -p '" + dir + "/_staging'").c_str());
  // Three visible files: one without bytes, one smaller than a block and one of three blocks. The
  // hidden files and the one in the underscore directory are not in the map, so a range for any of
  // them would show as an unknown name below.
  std::map<std::string, size_t> sizes = {{"empty", 0}, {"small", 10}, {"big", 300000}};
  for (const auto& f : sizes) WriteFile(dir + "/" + f.first, std::string(f.second, 'x'));
  WriteFile(dir + "/.hidden", "hidden");
  WriteFile(dir + "/_SUCCESS", "x");
  WriteFile(dir + "/_staging/inside", "x");
  // The HDFS layer's record of the block size of one file.
  std::string attr = "100000";
  // Gives "big" a block size of 100,000, so its 300,000 bytes should come in three ranges. The
  // check is fatal because a file system without user attributes would make the later numbers
  // meaningless.
  ASSERT_EQ(0, setxattr((dir + "/big").c_str(), "user.orvex.hdfs.block_size", attr.data(), attr.size(), 0));
  TExecRequest r;
  ASSERT_EQ("OK", Outcome("select a from t1", &r));
  const TQueryExecRequest& q = r.query_exec_request;
  ASSERT_EQ(1u, q.per_node_scan_ranges.size());
  std::map<std::string, std::vector<std::pair<int64_t, int64_t>>> seen;
  for (const TScanRangeLocations& l : q.per_node_scan_ranges.begin()->second) {
    const THdfsFileSplit& split = l.scan_range.hdfs_file_split;
    seen[split.file_name].emplace_back(split.offset, split.length);
    // The split carries the length of the whole file besides its own part. Looking the name up
    // with at() also throws for a file that should not have been listed.
    EXPECT_EQ(static_cast<int64_t>(sizes.at(split.file_name)), split.file_length);
    ASSERT_FALSE(l.locations.empty());
    for (const TScanRangeLocation& loc : l.locations) {
      EXPECT_GE(loc.host_idx, 0);
      EXPECT_LT(loc.host_idx, static_cast<int>(q.host_list.size()));
    }
  }
  // Two names and not three: the empty file has no bytes to read and gets no range.
  EXPECT_EQ(2u, seen.size());
  EXPECT_EQ(1u, seen["small"].size());
  EXPECT_EQ((std::vector<std::pair<int64_t, int64_t>>{{0, 100000}, {100000, 100000}, {200000, 100000}}),
            seen["big"]);
  for (const TNetworkAddress& h : q.host_list) {
    // Allows only the characters of an IPv4 or IPv6 address in lower case. A name such as
    // "localhost" is caught at its first letter.
    EXPECT_EQ(std::string::npos, h.hostname.find_first_not_of("0123456789.:abcdef")) << h.hostname;
  }
}

// A query whose root returns no row (LIMIT 0 at the top, which the daemon
// answers without running it) carries no scan ranges, so planning it lists
// no file; with any other limit, and for an INSERT (which runs), every scan
// has its ranges, the same as without the limit.
TEST_F(PlannerTest, QueriesOfNoRowsCarryNoRanges) {
  const std::string dir = hdfs_root_->path() + "/planner-test/t1";
  std::system(("mkdir -p '" + dir + "'").c_str());
  WriteFile(dir + "/part-0", std::string(1000, 'x'));
  WriteFile(dir + "/part-1", std::string(10, 'y'));
  TExecRequest plain;
  ASSERT_EQ("OK", Outcome("select a from t1", &plain));
  ASSERT_EQ(1u, plain.query_exec_request.per_node_scan_ranges.size());
  // At least two, one for each file written here. Files that another test left in the directory
  // are allowed to add more.
  ASSERT_GE(plain.query_exec_request.per_node_scan_ranges.begin()->second.size(), 2u);
  struct Case {
    const char* stmt;
    int num_nodes;
    bool ranged;
  };
  // The row with limit 3 and a very large offset belongs to the queries without rows, because its
  // limit becomes 0 when the plan is made. The INSERT rows have LIMIT 0 as well, but an INSERT has
  // to run, to replace or finish what it writes, so its scans keep their ranges.
  const Case cases[] = {
      {"select a from t1 limit 0", 0, false},
      {"select a from t1 limit 0", 1, false},
      {"select a, b from t1 where a > 1 order by a limit 0", 0, false},
      {"select a, count(*) from t1 group by a limit 0", 0, false},
      {"select t1.a, t2.x from t1 join t2 on t1.a = t2.a limit 0", 0, false},
      {"select a from t1 union all select a from t2 limit 0", 0, false},
      {"select a, b from t1 order by a limit 0 offset 3", 0, false},
      {"select a, b from t1 order by a limit 3 offset 9223372036854775807", 0, false},
      {"select a from t1 limit 1", 0, true},
      {"select a from t1 limit 1", 1, true},
      {"select a from t1 union all select a from t2 limit 3", 0, true},
      {"select t1.a, t2.x from t1 join t2 on t1.a = t2.a limit 2", 0, true},
      {"insert into t1 select * from t1 limit 0", 0, true},
      {"insert into t1 select * from t1 limit 0", 1, true},
  };
  for (const Case& c : cases) {
    TExecRequest r;
    ASSERT_TRUE(frontend_->Exec(c.stmt, &r, "default", c.num_nodes).ok()) << c.stmt;
    const TQueryExecRequest& q = r.query_exec_request;
    ASSERT_FALSE(q.fragments.empty()) << c.stmt;
    ASSERT_FALSE(q.fragments[0].plan.nodes.empty()) << c.stmt;
    const std::set<int> scans = ScanNodeIds(q);
    // Guards the comparison that follows. In a plan without scans both sets would be empty and
    // agree without showing anything.
    ASSERT_FALSE(scans.empty()) << c.stmt;
    EXPECT_EQ(c.ranged ? scans : std::set<int>(), RangedNodeIds(q)) << c.stmt;
    EXPECT_EQ(!c.ranged, AnsweredAtOnce(q)) << c.stmt;
    EXPECT_EQ("", ContractProblems(q)) << c.stmt;
  }
  // With a limit the ranges are those of the plain scan, hosts included.
  TExecRequest limited;
  ASSERT_EQ("OK", Outcome("select a from t1 limit 1", &limited));
  ASSERT_EQ(1u, limited.query_exec_request.per_node_scan_ranges.size());
  // The complete lists are equal, offsets and hosts included: a limit may stop the scan early but
  // does not shorten what is planned.
  EXPECT_EQ(plain.query_exec_request.per_node_scan_ranges.begin()->second,
            limited.query_exec_request.per_node_scan_ranges.begin()->second);
  std::remove((dir + "/part-0").c_str());
  std::remove((dir + "/part-1").c_str());
}

// The same over random file sets (a fixed seed; ORVEX_SCAN_RANGE_SEED for
// others): sizes around the block boundaries of block sizes the HDFS
// layer's attribute records (also a value it cannot hold, which means the
// default), empty files, hidden and "_" files and a subdirectory. Each
// visible file is cut at its block size into ranges that hold each of its
// bytes exactly once; nothing else gets a range.
TEST_F(PlannerTest, ScanRangesOverRandomFileSets) {
  const char* env_seed = getenv("ORVEX_SCAN_RANGE_SEED");
  // The seed is fixed unless the environment gives another, and each failure prints it with the
  // round. A run that fails can thus be repeated with the same files.
  const unsigned seed = env_seed != nullptr ? static_cast<unsigned>(atoi(env_seed)) : 10u;
  std::mt19937 rng(seed);
  const std::string dir = hdfs_root_->path() + "/planner-test/t1";
  const int64_t kDefaultBlock = 128LL << 20;
  // An empty text means that the attribute is not written. "0", "-3" and "junk" are written but
  // are no usable block size, and the default is expected for them as for a missing one.
  const std::vector<std::string> attrs = {"", "1", "7", "64", "1000", "4096", "0", "-3", "junk"};
  for (int round = 0; round < 30; ++round) {
    SCOPED_TRACE("seed " + std::to_string(seed) + " round " + std::to_string(round));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir + "/sub");
    WriteFile(dir + "/sub/inside", "x");
    // name -> (size, block size); hidden files are not expected.
    std::map<std::string, std::pair<int64_t, int64_t>> visible;
    const int files = rng() % 9;
    for (int i = 0; i < files; ++i) {
      const std::string attr = attrs[rng() % attrs.size()];
      int64_t block = kDefaultBlock;
      if (!attr.empty() && attr != "0" && attr != "-3" && attr != "junk") block = std::stoll(attr);
      // Sizes are chosen around the block's boundaries. Files near the default of 128 MiB would be
      // too large to write in each round, so 4096 takes its place here. Such a file is then
      // smaller than its real block and is expected in one range.
      const int64_t b = block == kDefaultBlock ? 4096 : block;
      // For a block of 7 the sizes are 0, 1, 6, 7, 8, 14, 15 and 20: empty, just below, at and
      // just above one and two blocks, and one byte short of three. Errors in cutting a file are
      // most likely at these. In about one case in three any size below 5000 is taken instead.
      const int64_t around[] = {0, 1, b - 1, b, b + 1, 2 * b, 2 * b + 1, 3 * b - 1};
      int64_t size = rng() % 3 == 0 ? static_cast<int64_t>(rng() % 5000) : around[rng() % 8];
      // With blocks of one byte each byte becomes a range, so the size is held to 40 to keep the
      // plan small.
      if (block == 1) size = std::min<int64_t>(size, 40);
      // Of five equally likely kinds, 0 makes a dot file and 1 an underscore file. The other three
      // are visible, and only they are entered in the map of expected files.
      const int kind = rng() % 5;
      const std::string name = (kind == 0 ? "." : kind == 1 ? "_" : "") + std::string("f") + std::to_string(i);
      WriteFile(dir + "/" + name, std::string(static_cast<size_t>(size), 'x'));
      if (!attr.empty()) {
        ASSERT_EQ(0, setxattr((dir + "/" + name).c_str(), "user.orvex.hdfs.block_size", attr.data(), attr.size(), 0));
      }
      if (kind >= 2) visible[name] = {size, block};
    }
    TExecRequest r;
    ASSERT_EQ("OK", Outcome("select a from t1", &r));
    const TQueryExecRequest& q = r.query_exec_request;
    std::map<std::string, std::vector<std::pair<int64_t, int64_t>>> seen;
    for (const auto& node : q.per_node_scan_ranges) {
      for (const TScanRangeLocations& l : node.second) {
        const THdfsFileSplit& split = l.scan_range.hdfs_file_split;
        seen[split.file_name].emplace_back(split.offset, split.length);
        auto it = visible.find(split.file_name);
        // A name that is not in the map is a hidden file or the one in the subdirectory. Fatal, as
        // the next line reads the entry.
        ASSERT_NE(visible.end(), it) << "a range of " << split.file_name;
        EXPECT_EQ(it->second.first, split.file_length) << split.file_name;
        ASSERT_FALSE(l.locations.empty());
        for (const TScanRangeLocation& loc : l.locations) {
          EXPECT_GE(loc.host_idx, 0);
          EXPECT_LT(loc.host_idx, static_cast<int>(q.host_list.size()));
        }
      }
    }
    for (const auto& f : visible) {
      const int64_t size = f.second.first;
      const int64_t block = f.second.second;
      std::vector<std::pair<int64_t, int64_t>> expected;
      // A file of 15 bytes with blocks of 7 gives (0, 7), (7, 7) and (14, 1): full blocks and a
      // shorter last one. For an empty file the loop does not run, and no range is expected.
      for (int64_t off = 0; off < size; off += block) expected.emplace_back(off, std::min(block, size - off));
      // A file without ranges is not in 'seen', and the look-up then gives an empty list, which is
      // right for an empty file and an error for any other. The ranges are sorted because their
      // order in the plan is not fixed.
      std::vector<std::pair<int64_t, int64_t>> got = seen[f.first];
      std::sort(got.begin(), got.end());
      EXPECT_EQ(expected, got) << f.first << " of " << size << " bytes, block " << block;
    }
    for (const TNetworkAddress& h : q.host_list) {
      EXPECT_EQ(std::string::npos, h.hostname.find_first_not_of("0123456789.:abcdef")) << h.hostname;
    }
  }
  std::filesystem::remove_all(dir);
}

// Which version of t2 a plan of "select a, x from t2 where a > 1" read:
// "v1" (a INT, x BIGINT, ts, s; one file), "v2" (a SMALLINT, x DOUBLE, w; three
// files) when its slots, the table's columns and location and every scan
// range name that version alone; otherwise what disagrees.
std::string T2Version(const TQueryExecRequest& q) {
  // What distinguishes one version of the table in a plan: the types of the two slots, the number
  // of columns, the directory and the file names. No value is shared between the versions, so a
  // mixture cannot look like either.
  struct Version {
    const char* name;
    TPrimitiveType::type a, x;
    int columns;
    const char* dir;
    std::set<std::string> files;
  };
  const Version versions[] = {
      {"v1", TPrimitiveType::INT, TPrimitiveType::BIGINT, 4, "/planner-test/t2-v1", {"one"}},
      {"v2", TPrimitiveType::SMALLINT, TPrimitiveType::DOUBLE, 3, "/planner-test/t2-v2",
       {"first", "second", "third"}},
  };
  const auto& slots = q.desc_tbl.slotDescriptors;
  // The statement reads a and x, so there are two slots, in that order. The check also protects
  // the indexing below.
  if (slots.size() != 2) return "slots: " + std::to_string(slots.size());
  for (const Version& v : versions) {
    // The slot types choose the version, and everything after this has to agree with it. If a
    // comes from one version and x from the other, neither fits and the function ends with its
    // last message.
    if (slots[0].slotType.type != v.a ||
        slots[1].slotType.type != v.x) {
      continue;
    }
    std::stringstream problems;
    if (q.desc_tbl.tableDescriptors.size() != 1) return "tables";
    const TTableDescriptor& t = q.desc_tbl.tableDescriptors[0];
    if (t.numCols != v.columns || static_cast<int>(t.colNames.size()) != v.columns) {
      problems << v.name << " slots, columns " << t.numCols << "; ";
    }
    const std::string& base = t.hdfsTable.hdfsBaseDir;
    // Compares the end of the location, since a scheme or host may stand before the path. The
    // length is checked first because the subtraction of unsigned sizes would otherwise wrap.
    if (base.size() < strlen(v.dir) || base.compare(base.size() - strlen(v.dir), std::string::npos, v.dir) != 0) {
      problems << v.name << " slots, location " << base << "; ";
    }
    for (const auto& p : t.hdfsTable.partitions) {
      const std::string& l = p.second.location;
      if (!l.empty() && l.find(v.dir) == std::string::npos) problems << v.name << " slots, partition " << l << "; ";
    }
    // Files are gathered as a set, because a file may have several ranges. A missing file counts
    // as a difference just as a foreign one does.
    std::set<std::string> files;
    for (const auto& node : q.per_node_scan_ranges) {
      for (const TScanRangeLocations& l : node.second) files.insert(l.scan_range.hdfs_file_split.file_name);
    }
    if (files != v.files) problems << v.name << " slots, " << files.size() << " other files; ";
    // Returns the bare name only if nothing disagreed. Otherwise the collected problems are
    // returned, which name the version chosen by the slots and what did not fit it.
    return problems.str().empty() ? v.name : problems.str();
  }
  return "slot types of no version";
}

// Sixteen threads plan while another replaces the catalog: every answer is
// a plan of one version or "table not found". The versions differ in
// column types and count, location and files, so a plan that read two
// versions (slots of one, files of the other) fails the check.
TEST_F(PlannerTest, ConcurrentPlanningAndUpdates) {
  TempDir dir;
  WriteCatalogFiles(dir.path(), FixtureObjects());
  JNIEnv* env = getJNIEnv();
  SetProperty(env, "orvex.planner.catalog_dir", dir.path().c_str());
  Status status;
  TestFrontend fe(&status);
  ASSERT_TRUE(status.ok());
  SetProperty(env, "orvex.planner.catalog_dir", catalog_dir_->path().c_str());
  const std::string root = hdfs_root_->path() + "/planner-test";
  ASSERT_EQ(0, system(("mkdir -p '" + root + "/t2-v1' '" + root + "/t2-v2'").c_str()));
  // The file names differ between the two directories and also in number, so the ranges alone tell
  // which version was listed.
  WriteFile(root + "/t2-v1/one", "1,2\n");
  WriteFile(root + "/t2-v2/first", "1,2.5\n");
  WriteFile(root + "/t2-v2/second", "2,3.5\n");
  WriteFile(root + "/t2-v2/third", "3,4.5\n");
  const TCatalogObject v1 = Table("default", "t2",
                                  {Col("a", Type(TPrimitiveType::INT)), Col("x", Type(TPrimitiveType::BIGINT)),
                                   Col("ts", Type(TPrimitiveType::TIMESTAMP)),
                                   Col("s", Type(TPrimitiveType::SMALLINT))},
                                  "/planner-test/t2-v1");
  const TCatalogObject v2 = Table("default", "t2",
                                  {Col("a", Type(TPrimitiveType::SMALLINT)),
                                   Col("x", Type(TPrimitiveType::DOUBLE)), Col("w", Type(TPrimitiveType::STRING))},
                                  "/planner-test/t2-v2");
  // Starts above the versions that the fixture's objects are expected to have and grows with each
  // change. Only the main thread applies updates, so a plain integer is enough.
  int64_t version = 10;
  // Applies one change: the given copy of t2, or its removal when the pointer is null. An ASSERT
  // inside ends only the lambda, so the callers wrap it in ASSERT_NO_FATAL_FAILURE to stop the
  // test as well.
  auto apply = [&](const TCatalogObject* updated) {
    TUpdateCatalogCacheRequest update;
    update.is_delta = true;
    // Each change a new catalog version, as the catalog gives them (a copy
    // no newer than a removal does not bring the table back).
    if (updated == nullptr) {
      update.removed_objects.push_back(Table("default", "t2", {}, "/planner-test/t2"));
      update.removed_objects.back().catalog_version = ++version;
    } else {
      update.updated_objects.push_back(*updated);
      update.updated_objects.back().catalog_version = ++version;
    }
    TUpdateCatalogCacheResponse resp;
    ASSERT_TRUE(fe.Call("updateCatalogCache", update, &resp).ok());
  };
  const char* const stmt = "select a, x from t2 where a > 1";
  // Each version alone passes the check, and a plan mixing them does not.
  TExecRequest plans[2];
  for (int i = 0; i < 2; ++i) {
    ASSERT_NO_FATAL_FAILURE(apply(i == 0 ? &v1 : &v2));
    ASSERT_TRUE(fe.Call("createExecRequest", TestFrontend::Context(stmt), &plans[i]).ok());
    EXPECT_EQ(i == 0 ? "v1" : "v2", T2Version(plans[i].query_exec_request));
  }
  // Three mixtures made by hand: version 1 with the files of version 2, version 2 with the table
  // descriptor of version 1, and one slot exchanged. The last has an INT and a DOUBLE, a pair that
  // no version has.
  TQueryExecRequest mixed = plans[0].query_exec_request;
  mixed.per_node_scan_ranges = plans[1].query_exec_request.per_node_scan_ranges;
  EXPECT_NE("v1", T2Version(mixed));
  mixed = plans[1].query_exec_request;
  mixed.desc_tbl.tableDescriptors = plans[0].query_exec_request.desc_tbl.tableDescriptors;
  EXPECT_NE("v2", T2Version(mixed));
  mixed = plans[0].query_exec_request;
  mixed.desc_tbl.slotDescriptors[1] = plans[1].query_exec_request.desc_tbl.slotDescriptors[1];
  EXPECT_EQ("slot types of no version", T2Version(mixed));

  // The counters and the stop flag are atomic because all threads use them. The text of the first
  // bad outcome is not, so it has a mutex.
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::atomic<int> planned[2] = {{0}, {0}};
  std::mutex mu;
  std::string first_bad;
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&] {
      while (!stop) {
        TExecRequest r;
        TQueryCtx ctx = TestFrontend::Context(stmt);
        Status s = fe.Call("createExecRequest", ctx, &r);
        std::string outcome = s.ok() ? T2Version(r.query_exec_request) : s.GetErrorMsg();
        if (outcome == "v1" || outcome == "v2") {
          // Three outcomes are acceptable: either version, or the table missing because a removal
          // came just before. Any other text is counted, and the first one is kept for the
          // message.
          ++planned[outcome == "v1" ? 0 : 1];
        } else if (outcome.find("Table not found: default.t2") == std::string::npos) {
          ++bad;
          std::lock_guard<std::mutex> l(mu);
          if (first_bad.empty()) first_bad = outcome;
        }
      }
    });
  }
  // Every change between the two versions and no table: v1 after a
  // removal and after v2, v2 after a removal and after v1, a removal of each.
  const TCatalogObject* const sequence[] = {nullptr, &v1, &v2, nullptr, &v2, &v1};
  for (int round = 0; round < 90; ++round) {
    ASSERT_NO_FATAL_FAILURE(apply(sequence[round % 6]));
    // Leaves the planning threads about two milliseconds for each state, so that plans are made in
    // it and not only during the change.
    usleep(2000);
  }
  // The flag is set first, since each thread plans until it sees it. After the joins no other
  // thread is left, so the text can be read in the message below without its mutex.
  stop = true;
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(0, bad.load()) << first_bad;
  // At least one real plan must have been made. If each attempt had met the missing table, the
  // check above would hold without having tested anything.
  EXPECT_GT(planned[0].load() + planned[1].load(), 0);
  std::filesystem::remove_all(root + "/t2-v1");
  std::filesystem::remove_all(root + "/t2-v2");
}

}  // namespace
}  // namespace orvex
