// Copyright (c) the Orvex developers.
//
// The first distributed SELECTs through the real pipeline in one process:
// the planner stand-in (in the JVM) plans a statement for every node over
// text files in the HDFS layer; the scheduler of the coordinating daemon,
// whose membership comes from a real statestore heartbeating three
// subscribers, places the scan ranges and wires the fragments; the
// coordinator runs the instances on three backends addressed 127.0.0.1,
// 127.0.0.2 and 127.0.0.3; the rows are compared with PostgreSQL over the
// same rows.

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include "exec/testutil/hdfs-scan-ranges.h"
#include "exec/testutil/plan-runner.h"
#include "exec/testutil/postgres-compare.h"
#include "exec/testutil/test-source-node.h"
#include "generated/StatestoreService.h"
#include "platform/java/planner-test-util.h"
#include "rpc/thrift-server.h"
#include "scheduling/query-schedule.h"
#include "scheduling/request-pool-service.h"
#include "service/testutil/in-process-cluster.h"
#include "statestore/simple-scheduler.h"
#include "statestore/statestore-subscriber.h"
#include "statestore/statestore.h"
#include "util/metrics.h"
#include "util/network-util.h"

// Checks where the scheduler places scan ranges, and that three backends in one process return the
// right rows. The suite builds its data, catalog, planner front end and PostgreSQL tables once,
// while each test gets fresh backends, statestore and daemons. Membership flows from the
// statestore through each subscriber into that daemon's scheduler, so a statement may be scheduled
// only after AwaitMembers has seen the expected count. Run then plans, schedules on daemon 0,
// executes and releases, leaving the schedule with the caller, which reads the placement back from
// it and from daemon 0's counters.
DECLARE_string(hostname);
DECLARE_int32(be_port);
DECLARE_int32(statestore_heartbeat_frequency_ms);

namespace orvex {
namespace {

const int kBackends = 3;
// The round-robin test relies on six files over three backends giving exactly two ranges each, and
// it spells that two as a literal, so changing either constant means changing that check too.
const int kFiles = 6;
const int kRowsPerFile = 1500;

const std::vector<FragmentExecParams>& Params(const QuerySchedule& s) { return s.exec_params(); }

// Gives -1 both for an unknown key and for a metric of another type, since the cast of a null
// pointer is null again. The tests compare readings taken before and after a statement, so only
// the difference matters.
int64_t Metric(Metrics* metrics, const std::string& key) {
  auto* m = dynamic_cast<Metrics::PrimitiveMetric<int64_t>*>(metrics->FindMetric(key));
  return m == nullptr ? -1 : m->value();
}

class DistributedSelectTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The static makes the JVM set-up run once per process, even if the suite is set up again;
    // later passes only look at the stored status.
    static const Status init = JniUtil::Init();
    ASSERT_TRUE(init.ok()) << init.GetErrorMsg();
    InitFragmentTestProcess();
    // Set before any statestore is constructed, so that joining and leaving daemons show up
    // quickly in the tests.
    FLAGS_statestore_heartbeat_frequency_ms = 100;

    // The rows: ev (6 files) and dim (1 file), as text files in the HDFS
    // layer and as PostgreSQL tables.
    HdfsTestRoot* root = HdfsTestRoot::Get();
    // The column order here, the field order of the text lines below and the column order in the
    // catalog must all agree, because the text has no header that could reveal a swap.
    ev_ = new TestTable("ev", {{"id", ColumnType(TYPE_BIGINT)}, {"k", ColumnType(TYPE_INT)},
                               {"s", ColumnType(TYPE_STRING)}, {"v", ColumnType(TYPE_BIGINT)}});
    for (int f = 0; f < kFiles; ++f) {
      std::string text;
      for (int i = 0; i < kRowsPerFile; ++i) {
        // Ids run on across files without gaps or repeats: file 1 starts at 1 * 1500 + 0 = 1500
        // and the last row of file 5 is 8999. Sorting by id therefore gives one possible order
        // only.
        int64_t id = static_cast<int64_t>(f) * kRowsPerFile + i;
        // Every fiftieth row has a NULL key, 180 of the 9000; the others cycle through 0 to 16.
        // Grouping by k thus yields 18 groups, one of them for NULL.
        std::string k = id % 50 == 0 ? "\\N" : std::to_string(id % 17);
        std::string s = id % 41 == 0 ? "\\N" : "s" + std::to_string(id % 7);
        // Values of v lie between -200 and 799, so sums mix signs. Id 50 becomes "50,\N,s1,650",
        // which passes v > 500 but fails k < 9 because its k is NULL; id 51 becomes "51,0,s2,687"
        // and passes both.
        text += std::to_string(id) + "," + k + "," + s + "," + std::to_string((id * 37) % 1000 - 200) +
                "\n";
      }
      // The same string goes to the PostgreSQL side and to the HDFS layer, so a difference in
      // results cannot come from different input.
      ASSERT_TRUE(ev_->AddCsv(text).ok());
      root->WriteFile(0, "/sched-test/ev", "part-" + std::to_string(f), text);
    }
    dim_ = new TestTable("dim", {{"k", ColumnType(TYPE_INT)}, {"name", ColumnType(TYPE_STRING)}});
    std::string dim_text;
    // Keys stop at 12 while ev goes up to 16, so the join has to drop the rows with k from 13 to
    // 16 as well as those with a NULL k.
    for (int k = 0; k < 13; ++k) dim_text += std::to_string(k) + ",n" + std::to_string(k) + "\n";
    ASSERT_TRUE(dim_->AddCsv(dim_text).ok());
    root->WriteFile(0, "/sched-test/dim", "dim-0", dim_text);

    dir_ = new TempDir();
    // The table locations must be the directories written above, since the planner finds the files
    // through them.
    WriteCatalogFiles(
        dir_->path(),
        {Database("default"),
         Table("default", "ev",
               {Col("id", Type(TPrimitiveType::BIGINT)), Col("k", Type(TPrimitiveType::INT)),
                Col("s", Type(TPrimitiveType::STRING)), Col("v", Type(TPrimitiveType::BIGINT))},
               "/sched-test/ev"),
         Table("default", "dim",
               {Col("k", Type(TPrimitiveType::INT)), Col("name", Type(TPrimitiveType::STRING))},
               "/sched-test/dim")});
    JNIEnv* env = getJNIEnv();
    SetProperty(env, "orvex.planner.catalog_dir", dir_->path().c_str());
    SetProperty(env, "orvex.hdfs.local-root", root->root().c_str());
    Status status;
    frontend_ = new TestFrontend(&status);
    ASSERT_TRUE(status.ok()) << status.GetErrorMsg();

    postgres_ = new PostgresComparison();
    // A failure is only stored here, and the later steps are skipped to keep the first message.
    // SetUp asserts that the string is empty, so every test reports the cause.
    start_error_ = postgres_->Start();
    if (start_error_.empty()) start_error_ = postgres_->Load(*ev_);
    if (start_error_.empty()) start_error_ = postgres_->Load(*dim_);
  }

  static void TearDownTestSuite() {
    SetProperty(getJNIEnv(), "orvex.planner.data_hosts", nullptr);
    delete postgres_;
    delete frontend_;
    delete dir_;
    delete ev_;
    delete dim_;
  }

  void SetUp() override {
    ASSERT_EQ("", start_error_);
    cluster_.reset(new InProcessCluster(kBackends));
    ASSERT_TRUE(cluster_->Start().ok());
    // This daemon is backend 0: the coordinator's own backend address.
    FLAGS_hostname = cluster_->address(0).hostname;
    FLAGS_be_port = cluster_->address(0).port;

    statestore_metrics_.reset(new Metrics());
    statestore_.reset(new Statestore(statestore_metrics_.get()));
    // Port 0 lets the system pick a free port. The server must be started before StartDaemon,
    // which reads the real number from port() to tell the subscriber where to register.
    statestore_server_.reset(new ThriftServer(
        "StatestoreService",
        std::make_shared<StatestoreServiceProcessor>(statestore_->thrift_iface()), 0));
    ASSERT_TRUE(statestore_server_->Start().ok());
    for (int i = 0; i < kBackends; ++i) StartDaemon(i);
    ASSERT_TRUE(AwaitMembers(kBackends)) << "the membership never showed every daemon";
  }

  void TearDown() override {
    statestore_.reset();
    // A slot can be empty here: LostAndReturningDaemon resets the subscriber of daemon 2, and a
    // failed assertion ends that test before the slot is filled again.
    for (auto& d : daemons_) {
      if (d.subscriber != nullptr) d.subscriber->StopForTesting();
    }
    daemons_.clear();
    statestore_server_->StopForTesting();
    EXPECT_TRUE(cluster_->AwaitIdle(60000)) << cluster_->BusyBackends();
    cluster_->Stop();
  }

  // Daemon i's subscriber and scheduler, as its execution environment makes
  // them, registered with the statestore.
  void StartDaemon(int i) {
    Daemon d;
    d.metrics.reset(new Metrics());
    const TNetworkAddress& backend = cluster_->address(i);
    std::string id = "orvexd@" + TNetworkAddressToString(backend);
    d.subscriber.reset(new StatestoreSubscriber(
        id, MakeNetworkAddress("127.0.0.1", 0),
        MakeNetworkAddress("127.0.0.1", statestore_server_->port()), d.metrics.get()));
    // The scheduler gets raw pointers to the subscriber and the metrics, so both must outlive it.
    // It is initialised before the subscriber starts, and so is in place when the first membership
    // update arrives.
    d.scheduler.reset(new SimpleScheduler(d.subscriber.get(), id, backend, d.metrics.get(),
                                          nullptr, nullptr, &pools_));
    ASSERT_TRUE(d.scheduler->Init().ok());
    EXPECT_EQ(backend.hostname, d.scheduler->backend_descriptor().ip_address);
    ASSERT_TRUE(d.subscriber->Start().ok());
    if (static_cast<int>(daemons_.size()) <= i) daemons_.resize(i + 1);
    // The objects themselves stay where they are, so the raw pointers between them survive the
    // move. The assignment replaces the old metrics first, so a slot being refilled must already
    // have lost its subscriber and scheduler.
    daemons_[i] = std::move(d);
  }

  // Waits (a deadlock guard only) until every daemon's scheduler knows 'n'
  // backends.
  bool AwaitMembers(size_t n) {
    // The steady clock keeps a change of the system time from shortening or stretching the wait.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      bool all = true;
      for (auto& d : daemons_) {
        // A stopped daemon has no scheduler and no say. With daemon 2 gone, AwaitMembers(2) is met
        // once daemons 0 and 1 each know two backends.
        if (d.scheduler == nullptr) continue;
        Scheduler::BackendList known;
        d.scheduler->GetAllKnownBackends(&known);
        // The match is exact, so the same wait serves for a daemon joining and for one leaving.
        if (known.size() != n) all = false;
      }
      if (all) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  SimpleScheduler* coordinator_scheduler() { return daemons_[0].scheduler.get(); }
  Metrics* coordinator_metrics() { return daemons_[0].metrics.get(); }

  // Plans 'sql' for every node with the data hosts 'data_hosts', schedules
  // it on daemon 0 and runs it; the rows and the schedule.
  void Run(const std::string& sql, const std::string& data_hosts, QueryResult* result,
           std::unique_ptr<QuerySchedule>* schedule, std::vector<ColumnType>* types) {
    // The planner runs in the JVM and takes the data hosts from this property, so it has to be set
    // before Exec.
    SetProperty(getJNIEnv(), "orvex.planner.data_hosts", data_hosts.c_str());
    TExecRequest r;
    Status status = frontend_->Exec(sql, &r);
    ASSERT_TRUE(status.ok()) << sql << ": " << status.GetErrorMsg();
    TQueryExecRequest& request = r.query_exec_request;
    // A plan with a single fragment could still return the right rows, and the test would then
    // prove nothing about distribution.
    ASSERT_GT(request.fragments.size(), 1u) << "no distributed plan for " << sql;
    static int64_t next_query = 1;
    // The counter is shared by all tests in the process, so no two statements get the same id; the
    // first has 0x77001 in its high half.
    request.query_ctx.query_id.hi = 0x77000 + next_query++;
    request.query_ctx.query_id.lo = 0;
    request.query_ctx.__set_coord_address(cluster_->address(0));
    request.query_ctx.request.query_options.__set_disable_codegen(true);
    // Types are appended, so a caller that reuses its vector has to clear it first.
    for (const TColumn& c : r.result_set_metadata.columns) types->push_back(ColumnType(c.columnType));
    schedule->reset(new QuerySchedule(request.query_ctx.query_id, request,
                                      request.query_ctx.request.query_options, "tester", nullptr,
                                      nullptr));
    status = coordinator_scheduler()->Schedule(nullptr, schedule->get());
    ASSERT_TRUE(status.ok()) << sql << ": " << status.GetErrorMsg();
    *result = cluster_->RunQuery(**schedule);
    // Release comes after the query has finished. The schedule object stays with the caller, who
    // still inspects its assignments.
    EXPECT_TRUE(coordinator_scheduler()->Release(schedule->get()).ok());
  }

  // Bytes each backend reads, per scan node; the largest range.
  static void ScanBytes(const QuerySchedule& schedule,
                        std::map<int, std::map<std::string, int64_t>>* per_node,
                        int64_t* largest) {
    *largest = 0;
    // Totals are added to whatever the map holds, so callers pass an empty one. Two ranges of 40
    // and 30 bytes for one scan node on one host give 70 there, with 40 as the largest.
    for (const FragmentExecParams& p : schedule.exec_params()) {
      for (const auto& host : p.scan_range_assignment) {
        for (const auto& node : host.second) {
          for (const TScanRangeParams& range : node.second) {
            int64_t length = range.scan_range.hdfs_file_split.length;
            (*per_node)[node.first][TNetworkAddressToString(host.first)] += length;
            *largest = std::max(*largest, length);
          }
        }
      }
    }
  }

  // Members are destroyed in reverse order: the scheduler goes before the subscriber and metrics
  // it points to, and the subscriber before the metrics.
  struct Daemon {
    std::unique_ptr<Metrics> metrics;
    std::unique_ptr<StatestoreSubscriber> subscriber;
    std::unique_ptr<SimpleScheduler> scheduler;
  };

  static TestTable* ev_;
  static TestTable* dim_;
  static TempDir* dir_;
  static TestFrontend* frontend_;
  static PostgresComparison* postgres_;
  static std::string start_error_;

  // Shared by the schedulers of all daemons through a pointer, and declared before daemons_ so
  // that it is destroyed after them.
  RequestPoolService pools_;
  std::unique_ptr<InProcessCluster> cluster_;
  std::unique_ptr<Metrics> statestore_metrics_;
  std::unique_ptr<Statestore> statestore_;
  std::unique_ptr<ThriftServer> statestore_server_;
  std::vector<Daemon> daemons_;
};

TestTable* DistributedSelectTest::ev_ = nullptr;
TestTable* DistributedSelectTest::dim_ = nullptr;
TempDir* DistributedSelectTest::dir_ = nullptr;
TestFrontend* DistributedSelectTest::frontend_ = nullptr;
PostgresComparison* DistributedSelectTest::postgres_ = nullptr;
std::string DistributedSelectTest::start_error_;

// Each ends in a sort, whose tuple is exactly the select list, so the root's
// rows are the result.
const char* const kStatements[] = {
    "select id, s, v from ev where v > 500 and k < 9 order by id",
    "select k, count(*), sum(v), min(s), max(id) from ev group by k order by k",
    "select ev.id, dim.name, ev.v from ev join dim on ev.k = dim.k order by ev.id limit 25",
};

// Every range is read where its data lies, with balanced bytes, and the
// rows equal PostgreSQL's.
TEST_F(DistributedSelectTest, LocalReadsOnThreeDaemons) {
  for (const char* sql : kStatements) {
    // The counters keep growing over the statements of this loop, so each pass takes its own
    // starting values.
    int64_t assignments = Metric(coordinator_metrics(), "simple-scheduler.assignments.total");
    int64_t local = Metric(coordinator_metrics(), "simple-scheduler.local-assignments.total");
    QueryResult result;
    std::unique_ptr<QuerySchedule> schedule;
    std::vector<ColumnType> types;
    Run(sql, "127.0.0.1,127.0.0.2,127.0.0.3", &result, &schedule, &types);
    ASSERT_TRUE(result.status.ok()) << sql << ": " << result.status.GetErrorMsg();
    EXPECT_EQ("", postgres_->Compare(sql, types, result.rows)) << sql;
    int64_t new_assignments =
        Metric(coordinator_metrics(), "simple-scheduler.assignments.total") - assignments;
    // Each range must be counted exactly once. With one range per file, the join expects seven:
    // six for ev and one for dim.
    EXPECT_EQ(schedule->num_scan_ranges(), new_assignments) << sql;
    EXPECT_EQ(new_assignments,
              Metric(coordinator_metrics(), "simple-scheduler.local-assignments.total") - local)
        << sql;
    std::map<int, std::map<std::string, int64_t>> per_node;
    int64_t largest;
    ScanBytes(*schedule, &per_node, &largest);
    for (const auto& node : per_node) {
      if (node.second.size() < 2) continue;  // a one-file table
      int64_t lo = std::numeric_limits<int64_t>::max();
      int64_t hi = 0;
      for (const auto& host : node.second) {
        lo = std::min(lo, host.second);
        hi = std::max(hi, host.second);
      }
      EXPECT_EQ(static_cast<size_t>(kBackends), node.second.size()) << sql;
      // Files differ in size, as part-0 has shorter ids, so equal totals cannot be demanded. With
      // six ranges of 20 bytes, 40/40/40 passes, while 60/40/20 fails because its gap of 40
      // exceeds one range.
      EXPECT_LE(hi - lo, largest) << sql << " node " << node.first;
    }
    // The scan fragments run on all three daemons.
    std::set<std::string> hosts;
    for (const FragmentExecParams& p : Params(*schedule)) {
      for (const TNetworkAddress& h : p.hosts) hosts.insert(h.hostname);
    }
    EXPECT_EQ((std::set<std::string>{"127.0.0.1", "127.0.0.2", "127.0.0.3"}), hosts) << sql;
  }
}

// Data on an IP without a daemon: every read is remote and spread round
// robin, with the same rows.
TEST_F(DistributedSelectTest, RemoteReadsSpreadRoundRobin) {
  const char* sql = kStatements[0];
  int64_t local = Metric(coordinator_metrics(), "simple-scheduler.local-assignments.total");
  QueryResult result;
  std::unique_ptr<QuerySchedule> schedule;
  std::vector<ColumnType> types;
  Run(sql, "127.0.0.9", &result, &schedule, &types);
  ASSERT_TRUE(result.status.ok()) << result.status.GetErrorMsg();
  EXPECT_EQ("", postgres_->Compare(sql, types, result.rows));
  EXPECT_EQ(local, Metric(coordinator_metrics(), "simple-scheduler.local-assignments.total"));
  std::map<int, std::map<std::string, int64_t>> per_node;
  int64_t largest;
  ScanBytes(*schedule, &per_node, &largest);
  // This statement reads only ev, so there is one scan node, and begin() below is that node.
  ASSERT_EQ(1u, per_node.size());
  // Six ranges over three daemons in turn: two each.
  EXPECT_EQ(static_cast<size_t>(kBackends), per_node.begin()->second.size());
  // Taking turns evens out the number of ranges, not their bytes, so ranges are counted here
  // instead of using the byte bound of the local test.
  for (const FragmentExecParams& p : Params(*schedule)) {
    for (const auto& host : p.scan_range_assignment) {
      for (const auto& node : host.second) EXPECT_EQ(2u, node.second.size());
    }
  }
}

// A daemon whose subscription ends leaves the membership; the next
// statement runs on the two others; once it registers again, on three.
TEST_F(DistributedSelectTest, LostAndReturningDaemon) {
  // Only the subscription and the scheduler go away. The cluster still runs backend 2, so it is
  // the membership alone that keeps fragments off it. The emptied slot stays, keeping index 2 free
  // for the return.
  daemons_[2].subscriber->StopForTesting();
  daemons_[2].subscriber.reset();
  daemons_[2].scheduler.reset();
  ASSERT_TRUE(AwaitMembers(kBackends - 1)) << "the statestore never dropped daemon 2";
  const char* sql = kStatements[1];
  QueryResult result;
  std::unique_ptr<QuerySchedule> schedule;
  std::vector<ColumnType> types;
  Run(sql, "127.0.0.1,127.0.0.2,127.0.0.3", &result, &schedule, &types);
  ASSERT_TRUE(result.status.ok()) << result.status.GetErrorMsg();
  EXPECT_EQ("", postgres_->Compare(sql, types, result.rows));
  for (const FragmentExecParams& p : Params(*schedule)) {
    for (const TNetworkAddress& h : p.hosts) EXPECT_NE("127.0.0.3", h.hostname);
  }
  // The backend address is unchanged, so the daemon registers again under the same subscriber id
  // as before.
  StartDaemon(2);
  ASSERT_TRUE(AwaitMembers(kBackends));
  // Without this the second run would leave ten types for five columns. The result and the
  // schedule are replaced by Run and need no reset.
  types.clear();
  Run(sql, "127.0.0.1,127.0.0.2,127.0.0.3", &result, &schedule, &types);
  ASSERT_TRUE(result.status.ok()) << result.status.GetErrorMsg();
  EXPECT_EQ("", postgres_->Compare(sql, types, result.rows));
  std::set<std::string> hosts;
  for (const FragmentExecParams& p : Params(*schedule)) {
    for (const TNetworkAddress& h : p.hosts) hosts.insert(h.hostname);
  }
  EXPECT_EQ(1u, hosts.count("127.0.0.3"));
}

}  // namespace
}  // namespace orvex
