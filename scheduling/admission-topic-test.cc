// Copyright (c) the Orvex developers.
//
// Two daemons' admission controllers exchange pool statistics through a
// real pennard on loopback while a hostile publisher process writes
// undeserializable, negative and near-2^63 entries, names with markup,
// quotes and NUL, and a flood of distinct pools into the same topic: no
// daemon stops, totals stay non-negative and equal to the valid entries,
// the tracked pools stay at the bound, the metric pages stay well-formed,
// and admissions go on; the publisher's entries go when it does.

#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include "rpc/rpc-test-util.h"
#include "util/test-port.h"
#include "rpc/thrift-util.h"
#include "scheduling/admission-controller.h"
#include "scheduling/admission-test-util.h"
#include "statestore/statestore-subscriber.h"
#include "util/mem-info.h"
#include "util/metrics.h"
#include "util/network-util.h"
#include "util/object-pool.h"
#include "util/runtime-profile.h"
#include "util/scoped-temp-dir.h"
#include "util/test-util.h"

DECLARE_int64(max_tracked_request_pools);
DECLARE_int64(queue_wait_timeout_ms);

namespace orvex {
namespace {

const int64_t kMax = std::numeric_limits<int64_t>::max();
const int64_t kBound = 3000;

// Runs 'command' through the shell, its output discarded. The child is
// killed when this process dies, even by a failed fatal check.
pid_t Spawn(const std::string& command) {
  std::string line = "exec " + command + " >/dev/null 2>&1";
  const char* argv[] = {"/bin/sh", "-c", line.c_str(), nullptr};
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(1);
    execv(argv[0], const_cast<char**>(argv));
    _exit(127);
  }
  EXPECT_LT(0, pid);
  return pid;
}

void Stop(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
}

// A child process, killed when the test ends however it ends.
struct Child {
  explicit Child(pid_t pid) : pid(pid) {}
  ~Child() { Stop(pid); }
  void Kill() {
    Stop(pid);
    pid = -1;
  }
  pid_t pid;
};

int FreePort() { return PickTestPort(); }


struct Daemon {
  Daemon(const std::string& id, int statestore_port) : id(id) {
    subscriber.reset(new StatestoreSubscriber(id, MakeNetworkAddress("127.0.0.1", 0),
                                              MakeNetworkAddress("127.0.0.1", statestore_port),
                                              &metrics));
    controller.reset(new AdmissionController(&pools, &metrics, id));
    EXPECT_TRUE(controller->Init(subscriber.get()).ok());
    pools.Set("work", Limits(8, 100, -1));
  }
  ~Daemon() {
    subscriber.reset();
    controller.reset();
  }
  // One query admitted and, unless 'keep', released; its outcome.
  std::string RunOne(bool keep = false) {
    ObjectPool pool;
    RuntimeProfile profile(&pool, "Summary");
    TQueryOptions options;
    options.__set_mem_limit(1 << 20);
    auto s = std::make_unique<QuerySchedule>(TUniqueId(), TQueryExecRequest(), options, "u",
                                             &profile, profile.AddEventSequence("Timeline"));
    s->set_request_pool("work");
    s->set_num_hosts(2);
    Status status = controller->AdmitQuery(s.get());
    if (!status.ok()) return status.GetErrorMsg();
    if (keep) {
      kept.push_back(std::move(s));
    } else {
      EXPECT_TRUE(controller->ReleaseQuery(*s).ok());
    }
    return "OK";
  }
  void ReleaseKept() {
    for (auto& s : kept) EXPECT_TRUE(controller->ReleaseQuery(*s).ok());
    kept.clear();
  }
  std::string id;
  Metrics metrics;
  FakePools pools;
  std::unique_ptr<AdmissionController> controller;
  std::unique_ptr<StatestoreSubscriber> subscriber;
  std::vector<std::unique_ptr<QuerySchedule>> kept;
};

TEST(AdmissionTopicTest, HostilePublisherAgainstPennard) {
  InitRpcTestEnvironment();
  MemInfo::Init();
  FLAGS_max_tracked_request_pools = kBound;
  FLAGS_queue_wait_timeout_ms = 100;
  int port = FreePort();
  Child pennard(Spawn(std::string(ORVEX_PENNARD) + " --state_store_port=" +
                        std::to_string(port) + " --enable_webserver=false" +
                        " --statestore_heartbeat_frequency_ms=100 --logtostderr"));
  ASSERT_TRUE(WaitForServer("127.0.0.1", port, 600, 100).ok());

  std::unique_ptr<Daemon> d1(new Daemon("orvexd@d1:1", port));
  std::unique_ptr<Daemon> d2(new Daemon("orvexd@d2:1", port));
  ASSERT_TRUE(d1->subscriber->Start().ok());
  ASSERT_TRUE(d2->subscriber->Start().ok());

  // The daemons see each other's share through the statestore.
  ASSERT_EQ("OK", d1->RunOne(true));
  ASSERT_EQ("OK", d1->RunOne(true));
  ASSERT_EQ("OK", d2->RunOne());
  ASSERT_TRUE(Eventually(
      [&] { return d2->controller->GetClusterTotalsForTests("work").num_running == 2; }));

  ScopedTempDir dir;
  std::string done = dir.path() + "/done";
  Child publisher(Spawn(std::string(ORVEX_PUBLISHER) +
                          " --publisher_statestore_address=127.0.0.1:" + std::to_string(port) +
                          " --publisher_done_file=" + done +
                          " --publisher_flood_pools=100000 --publisher_batch=5000 --logtostderr"));
  struct stat st;
  int runs = 0;
  // Admissions go on on both daemons while the entries arrive.
  while (stat(done.c_str(), &st) != 0) {
    ASSERT_EQ("OK", d1->RunOne());
    ASSERT_EQ("OK", d2->RunOne());
    ASSERT_LT(++runs, 1000000) << "the publisher never finished";
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  for (Daemon* d : {d1.get(), d2.get()}) {
    ASSERT_TRUE(Eventually([&] {
      return d->controller->NumPoolsForTests() == static_cast<size_t>(kBound) &&
             d->controller->GetClusterTotalsForTests("big").num_running == kMax;
    })) << d->id << " tracks " << d->controller->NumPoolsForTests();
  }
  for (Daemon* d : {d1.get(), d2.get()}) {
    SCOPED_TRACE(d->id);
    AdmissionController* c = d->controller.get();
    EXPECT_EQ(Stats(kMax, kMax, kMax, kMax), c->GetClusterTotalsForTests("big"));
    EXPECT_EQ(Stats(2, 1, 0, 0), c->GetClusterTotalsForTests("negative"));
    EXPECT_EQ(TPoolStats(), c->GetClusterTotalsForTests("garbage"));
    EXPECT_EQ(1, c->GetClusterTotalsForTests("<script>alert('x')</script>").num_running);
    EXPECT_EQ(1, c->GetClusterTotalsForTests(std::string("n\0ul", 4)).num_running);
    EXPECT_EQ(2, c->GetClusterTotalsForTests("work").num_running);
    EXPECT_EQ("OK", d->RunOne());
    // The pages: names escaped on the text page, the JSON page parses.
    std::stringstream text;
    d->metrics.TextCallback(Webserver::ArgumentMap(), &text);
    EXPECT_EQ(std::string::npos, text.str().find("<script>"));
    EXPECT_NE(std::string::npos, text.str().find("&lt;script&gt;"));
    std::string path = dir.path() + "/metrics.json";
    {
      std::ofstream f(path);
      f << d->metrics.DebugStringJson();
    }
    std::string cmd = "/usr/bin/python3 -c \"import json,sys; d=json.load(open(sys.argv[1])); "
                      "k=[x for x in d if x.startswith('admission-controller.')]; "
                      "print(len(k), min(d[x] for x in k))\" " + path;
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(nullptr, p);
    char buf[128] = {0};
    ASSERT_NE(nullptr, fgets(buf, sizeof(buf), p));
    EXPECT_EQ(0, pclose(p));
    long long keys = 0, smallest = -1;
    ASSERT_EQ(2, sscanf(buf, "%lld %lld", &keys, &smallest)) << buf;
    EXPECT_EQ(kBound * 15, keys);
    EXPECT_LE(0, smallest);
  }

  // When the publisher is gone its transient entries go with it.
  publisher.Kill();
  for (Daemon* d : {d1.get(), d2.get()}) {
    ASSERT_TRUE(Eventually([&] {
      return d->controller->GetClusterTotalsForTests("big") == TPoolStats();
    })) << d->id;
  }
  d1->ReleaseKept();
  ASSERT_TRUE(Eventually(
      [&] { return d2->controller->GetClusterTotalsForTests("work").num_running == 0; }));
  d1.reset();
  d2.reset();
}

}  // namespace
}  // namespace orvex
