// Copyright (c) the Orvex developers.

#include "runtime/exec-env.h"

#include <dlfcn.h>

#include <cstdio>
#include <string>
#include <vector>

#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include "httpd/test-client.h"
#include "resourcebroker/resource-broker.h"
#include "rpc/rpc-test-util.h"
#include "runtime/disk-io-mgr.h"
#include "runtime/mem-tracker.h"
#include "runtime/thread-resource-mgr.h"
#include "statestore/simple-scheduler.h"
#include "statestore/statestore-subscriber.h"
#include "util/cgroups-mgr.h"
#include "util/cpu-info.h"
#include "util/debug-util.h"
#include "util/default-path-handlers.h"
#include "util/disk-info.h"
#include "util/jni-util.h"
#include "util/log-capture.h"
#include "util/mem-info.h"
#include "util/metrics.h"
#include "util/network-util.h"
#include "util/scoped-temp-dir.h"
#include "util/test-util.h"
#include "util/webserver.h"

DECLARE_string(mem_limit);
DECLARE_bool(enable_rm);
DECLARE_bool(use_statestore);
DECLARE_string(ruvel_addresses);
DECLARE_string(ruvel_host);
DECLARE_int32(ruvel_port);
DECLARE_string(fair_scheduler_allocation_path);
DECLARE_int32(num_cores);
DECLARE_int32(statestore_subscriber_cnxn_attempts);
DECLARE_int32(statestore_subscriber_cnxn_retry_interval_ms);

namespace orvex {
namespace {

bool Contains(const std::vector<std::string>& lines, const std::string& line) {
  for (const std::string& l : lines) {
    if (l == line) return true;
  }
  return false;
}

class ExecEnvTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    CpuInfo::Init();
    DiskInfo::Init();
    MemInfo::Init();
    // Threads and the authentication the subscriber's service asks for.
    InitRpcTestEnvironment();
    // The daemon's start-up does this before it builds its environment: the
    // memory metrics ask the JVM.
    Status status = JniUtil::Init();
    ASSERT_TRUE(status.ok()) << status.GetErrorMsg();
  }

  // No statestore (port 0) and no web server (port 0).
  static std::unique_ptr<ExecEnv> LocalEnv() {
    return std::unique_ptr<ExecEnv>(new ExecEnv("h", 22000, 23000, 0, "localhost", 0));
  }

  gflags::FlagSaver flag_saver_;
};

TEST_F(ExecEnvTest, WithoutStatestoreAndWebserver) {
  std::unique_ptr<ExecEnv> env = LocalEnv();
  EXPECT_EQ(nullptr, env->subscriber());
  EXPECT_EQ(nullptr, env->resource_broker());
  EXPECT_EQ(nullptr, env->cgroups_mgr());
  EXPECT_EQ(nullptr, env->process_mem_tracker());
  EXPECT_FALSE(env->enable_webserver());
  ASSERT_NE(nullptr, env->thread_mgr());
  ASSERT_NE(nullptr, env->disk_io_mgr());
  ASSERT_NE(nullptr, env->hdfs_op_thread_pool());
  ASSERT_NE(nullptr, env->stream_mgr());
  ASSERT_NE(nullptr, env->orvexd_client_cache());
  ASSERT_NE(nullptr, env->corvane_client_cache());
  ASSERT_NE(nullptr, env->frontend());
  EXPECT_FALSE(env->is_pseudo_distributed_ruvel());
  // The scheduler knows only this daemon.
  auto* scheduler = dynamic_cast<SimpleScheduler*>(env->scheduler());
  ASSERT_NE(nullptr, scheduler);
  EXPECT_EQ(nullptr, scheduler->subscriber());
  EXPECT_EQ(std::vector<TNetworkAddress>{MakeNetworkAddress("h", 22000)},
            scheduler->backends());

  FLAGS_mem_limit = "1g";
  LogCapture log;
  ASSERT_TRUE(env->StartServices().ok());
  std::vector<std::string> lines = log.lines();
  EXPECT_TRUE(Contains(lines, "Starting global services"));
  EXPECT_TRUE(Contains(lines, "Not starting webserver"));
  EXPECT_EQ(-1, env->webserver()->bound_port());
  // The metrics exist without their pages: a server started on the same
  // registry has no "/metrics".
  EXPECT_NE(nullptr, env->metrics()->FindMetric("mem-tracker.process.num-gcs"));
  ASSERT_TRUE(env->webserver()->Start().ok());
  pelloch::TestClient client(env->webserver()->bound_port());
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(client.Send("GET /metrics HTTP/1.0\r\n\r\n"));
  std::string reply = client.ReadUntilClose();
  EXPECT_EQ(0u, reply.find("HTTP/1.1 404")) << reply;
  env->webserver()->Stop();
  ASSERT_NE(nullptr, env->process_mem_tracker());
  EXPECT_EQ("Process", env->process_mem_tracker()->label());
  EXPECT_EQ(1LL << 30, env->process_mem_tracker()->limit());
}

TEST_F(ExecEnvTest, MemLimitFlag) {
  struct Case {
    const char* mem_limit;
    bool ok;
    int64_t limit;
  } cases[] = {
      {"abc", false, 0},
      {"", true, -1},
      {"0", true, -1},
      {"1g", true, 1LL << 30},
      {"512m", true, 512LL << 20},
      {"80%", true, static_cast<int64_t>(0.8 * MemInfo::physical_mem())},
      {"-5", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mem_limit);
    FLAGS_mem_limit = c.mem_limit;
    std::unique_ptr<ExecEnv> env = LocalEnv();
    LogCapture log;
    Status status = env->StartServices();
    ASSERT_EQ(c.ok, status.ok()) << status.GetErrorMsg();
    if (!c.ok) {
      EXPECT_EQ(std::string("Failed to parse mem limit from '") + c.mem_limit + "'.",
                status.GetErrorMsg());
      EXPECT_EQ(nullptr, env->process_mem_tracker());
      continue;
    }
    EXPECT_EQ(c.limit, env->process_mem_tracker()->limit());
    int64_t printed = c.limit < 0 ? 0 : c.limit;
    EXPECT_TRUE(Contains(log.lines(), "Using global memory limit: " +
                                          PrettyPrinter::Print(printed, TCounterType::BYTES)));
    // The num_cores flag is 0 here: no minimum to miss.
    for (const std::string& line : log.lines(google::WARNING)) {
      EXPECT_EQ(std::string::npos, line.find("does not meet minimal memory requirement"));
    }
  }
}

// The process tracker as the daemon makes it, charged through a query's
// tracker while its own figure is read anew in between (any charge on it
// does that). Where the allocator reports no figures (no tcmalloc in the
// process, as under the sanitizers) the tracker must count the charges: a
// figure read from an allocator that is not there stays 0, and a release
// after such a read took the consumption, and "/memz", below zero.
TEST_F(ExecEnvTest, ProcessConsumptionIsNeverNegative) {
  FLAGS_mem_limit = "1g";
  std::unique_ptr<ExecEnv> env = LocalEnv();
  ASSERT_TRUE(env->StartServices().ok());
  MemTracker* process = env->process_mem_tracker();
  ASSERT_NE(nullptr, process);
  const bool tcmalloc = dlsym(RTLD_DEFAULT, "MallocExtension_GetNumericProperty") != nullptr;
  const int64_t kCharge = 8 << 20;
  {
    MemTracker query(-1, "Query Limit", process);
    query.Consume(kCharge);
    process->Consume(0);
    if (!tcmalloc) {
      EXPECT_EQ(kCharge, process->consumption());
    }
    query.Release(kCharge);
    process->Release(0);
    query.Consume(kCharge);
    process->Consume(0);
    query.Release(kCharge);
    EXPECT_GE(process->consumption(), 0);
    if (!tcmalloc) {
      EXPECT_EQ(0, process->consumption());
    }
    query.UnregisterFromParent();
  }
  AddDefaultPathHandlers(env->webserver(), process);
  ASSERT_TRUE(env->webserver()->Start().ok());
  const std::string page = pelloch::GetBody(env->webserver()->bound_port(), "/memz?raw");
  env->webserver()->Stop();
  EXPECT_EQ(0u, page.find("Mem Limit: 1024.00 MB\nMem Consumption: ")) << page;
  EXPECT_EQ(std::string::npos, page.find(": -")) << page;
  if (!tcmalloc) {
    EXPECT_EQ(0u, page.find("Mem Limit: 1024.00 MB\nMem Consumption: 0\n")) << page;
  }
}

// The disk threads run once the services have started, and the thread
// registry's page lists them.
TEST_F(ExecEnvTest, StartServicesStartsDiskThreads) {
  FLAGS_mem_limit = "";
  std::unique_ptr<ExecEnv> env = LocalEnv();
  EXPECT_EQ(std::string::npos,
            RenderThreadz({{"group", "disk-io-mgr"}}).find("work-loop(Disk: 0, Thread: 0)"));
  ASSERT_TRUE(env->StartServices().ok());
  ASSERT_GT(env->disk_io_mgr()->num_disks(), 0);
  EXPECT_NE(std::string::npos,
            RenderThreadz({{"group", "disk-io-mgr"}}).find("work-loop(Disk: 0, Thread: 0)"));
  // They stop with the environment.
  env.reset();
  EXPECT_EQ(std::string::npos,
            RenderThreadz({{"group", "disk-io-mgr"}}).find("work-loop(Disk: 0, Thread: 0)"));
}

// With the num_cores flag set, a memory limit below what the disk threads'
// buffers need is warned about; start-up goes on.
TEST_F(ExecEnvTest, MinimalMemoryWarning) {
  FLAGS_num_cores = 4;
  FLAGS_mem_limit = "1m";
  std::unique_ptr<ExecEnv> env = LocalEnv();
  LogCapture log;
  ASSERT_TRUE(env->StartServices().ok());
  int64_t minimum = 2LL * env->disk_io_mgr()->max_read_buffer_size() * 3 * 4;
  EXPECT_TRUE(Contains(log.lines(google::WARNING),
                       "Memory limit " + PrettyPrinter::Print(1 << 20, TCounterType::BYTES) +
                           " does not meet minimal memory requirement of " +
                           PrettyPrinter::Print(minimum, TCounterType::BYTES)));
}

TEST_F(ExecEnvTest, RuvelAddresses) {
  struct Case {
    const char* addresses;
    const char* host;
    int port;
    std::vector<std::string> expected;  // empty: a parse failure
  } cases[] = {
      {"A:1,a:1", "a", 1, {"a:1"}},
      {"127.0.0.1:15000", "127.0.0.1", 15000, {"127.0.0.1:15000"}},
      {"x:1,Y:2", "Z", 3, {"x:1", "y:2", "z:3"}},
      // An empty piece is an address with an empty host and port 0.
      {"x:1,,y:2", "x", 1, {"x:1", ":0", "y:2"}},
      {"", "h", 5, {":0", "h:5"}},
      {"hostonly", "h", 5, {"hostonly:0", "h:5"}},
      {"a:65535", "a", 65535, {"a:65535"}},
      {"a:xyz", "h", 1, {}},
      {"a:1:2", "h", 1, {}},
      {"a:", "h", 1, {}},
      {"a:70000", "h", 1, {}},
      {"a:-1", "h", 1, {}},
      {"a:1 ", "h", 1, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.addresses);
    std::vector<TNetworkAddress> result;
    Status status = ExecEnv::ParseRuvelAddresses(c.addresses, c.host, c.port, &result);
    if (c.expected.empty()) {
      EXPECT_FALSE(status.ok());
      EXPECT_NE(std::string::npos, status.GetErrorMsg().find("Invalid Ruvel address"));
      continue;
    }
    ASSERT_TRUE(status.ok()) << status.GetErrorMsg();
    std::vector<std::string> printed;
    for (const TNetworkAddress& a : result) printed.push_back(TNetworkAddressToString(a));
    EXPECT_EQ(c.expected, printed);
  }
}

TEST_F(ExecEnvTest, ResourceManagement) {
  // Resource management needs request pools from an allocation file.
  ScopedTempDir pools_dir;
  const std::string pools = pools_dir.path() + "/pools.conf";
  {
    FILE* f = fopen(pools.c_str(), "w");
    ASSERT_NE(nullptr, f);
    fputs("pool default-pool users=*\ndefault * default-pool\n", f);
    fclose(f);
  }
  FLAGS_fair_scheduler_allocation_path = pools;
  FLAGS_enable_rm = true;
  FLAGS_ruvel_addresses = "A:1,a:1";
  FLAGS_ruvel_host = "A";
  FLAGS_ruvel_port = 1;
  {
    LogCapture log;
    std::unique_ptr<ExecEnv> env = LocalEnv();
    ASSERT_NE(nullptr, env->resource_broker());
    ASSERT_NE(nullptr, env->cgroups_mgr());
    EXPECT_EQ("a", FLAGS_ruvel_host);
    EXPECT_EQ(std::vector<TNetworkAddress>{MakeNetworkAddress("a", 1)},
              env->resource_broker()->ruvel_addresses());
    EXPECT_EQ(env->scheduler(), env->resource_broker()->scheduler());
    EXPECT_TRUE(Contains(log.lines(), "Ruvel address 0: a:1"));
    // Without an answer from the frontend the cluster is a real one.
    EXPECT_FALSE(env->is_pseudo_distributed_ruvel());
    // The broker cannot start here; its error ends start-up.
    Status status = env->StartServices();
    EXPECT_FALSE(status.ok());
    EXPECT_EQ(nullptr, env->process_mem_tracker());
  }
  // An address that does not parse stops start-up before anything starts.
  FLAGS_ruvel_addresses = "a:1,b:port";
  std::unique_ptr<ExecEnv> env = LocalEnv();
  Status status = env->StartServices();
  ASSERT_FALSE(status.ok());
  EXPECT_EQ("Invalid Ruvel address 'b:port' in --ruvel_addresses: expected host:port",
            status.GetErrorMsg());
  EXPECT_EQ(nullptr, env->process_mem_tracker());
}

TEST_F(ExecEnvTest, StatestoreSubscriber) {
  FLAGS_mem_limit = "";
  // Nothing listens on port 1: the one registration attempt is refused at
  // once. The subscriber service takes a port the kernel chooses.
  FLAGS_statestore_subscriber_cnxn_attempts = 1;
  FLAGS_statestore_subscriber_cnxn_retry_interval_ms = 0;
  std::unique_ptr<ExecEnv> env(new ExecEnv("127.0.0.1", 22000, 0, 0, "127.0.0.1", 1));
  ASSERT_NE(nullptr, env->subscriber());
  EXPECT_EQ("orvexd@127.0.0.1:22000", env->subscriber()->id());
  EXPECT_EQ(MakeNetworkAddress("127.0.0.1", 1), env->subscriber()->statestore_address());
  auto* scheduler = dynamic_cast<SimpleScheduler*>(env->scheduler());
  ASSERT_NE(nullptr, scheduler);
  EXPECT_EQ(env->subscriber(), scheduler->subscriber());
  EXPECT_EQ("orvexd@127.0.0.1:22000", scheduler->backend_id());
  EXPECT_EQ(MakeNetworkAddress("127.0.0.1", 22000), scheduler->backend_address());
  // A subscriber that does not start ends start-up with its messages and
  // one more.
  Status status = env->StartServices();
  ASSERT_FALSE(status.ok());
  std::vector<std::string> msgs;
  status.GetErrorMsgs(&msgs);
  ASSERT_GE(msgs.size(), 2u);
  EXPECT_EQ("State Store Subscriber did not start up.", msgs.back());

  // use_statestore off: no subscriber whatever the port.
  FLAGS_use_statestore = false;
  std::unique_ptr<ExecEnv> local(new ExecEnv("h", 22000, 23456, 0, "ss-host", 24567));
  EXPECT_EQ(nullptr, local->subscriber());
  EXPECT_TRUE(local->StartServices().ok());
}

TEST_F(ExecEnvTest, GetInstanceIsTheFirst) {
  ASSERT_EQ(nullptr, ExecEnv::GetInstance());
  std::unique_ptr<ExecEnv> first = LocalEnv();
  EXPECT_EQ(first.get(), ExecEnv::GetInstance());
  std::unique_ptr<ExecEnv> second = LocalEnv();
  EXPECT_EQ(first.get(), ExecEnv::GetInstance());
  std::unique_ptr<ExecEnv> for_tests = ExecEnv::CreateForTests();
  EXPECT_EQ(first.get(), ExecEnv::GetInstance());
  second.reset();
  EXPECT_EQ(first.get(), ExecEnv::GetInstance());
  // A destroyed environment is nobody's instance any more.
  first.reset();
  EXPECT_EQ(nullptr, ExecEnv::GetInstance());
}

TEST_F(ExecEnvTest, TestEnvironment) {
  std::unique_ptr<ExecEnv> env = ExecEnv::CreateForTests(1 << 20);
  EXPECT_EQ(env.get(), ExecEnv::GetInstance());
  ASSERT_NE(nullptr, env->process_mem_tracker());
  EXPECT_EQ(1 << 20, env->process_mem_tracker()->limit());
  EXPECT_NE(nullptr, env->disk_io_mgr());
  EXPECT_NE(nullptr, env->thread_mgr());
  EXPECT_NE(nullptr, env->metrics());
  EXPECT_EQ(nullptr, env->webserver());
  EXPECT_EQ(nullptr, env->scheduler());
  EXPECT_EQ(nullptr, env->frontend());
  EXPECT_TRUE(env->StartServices().ok());
}

}  // namespace
}  // namespace orvex
