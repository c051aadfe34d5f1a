// Copyright (c) the Orvex developers.
//
// Admission control on a cluster of processes (pennard, corvane, one or
// three orvexd), with statements typed by many HiveServer2 clients at once
// (hs2-admission.py over the Python client of hs2-rows.py) while every
// daemon's "/jsonmetrics" is sampled: a statement's length is set by the
// statement itself (SELECT sleep(ms) over one row) and its memory estimate
// by MEM_LIMIT in its confOverlay. Shown: the limit on running statements
// held under load, the queue-full and time-out texts, the per-pool metrics
// balancing at the end on every daemon, the totals shared through the
// request queue topic, a memory-limited pool, pools from a pools file that
// is rewritten, and a daemon killed while it holds running and queued
// statements of a pool.

#include <time.h>

#include <unistd.h>

#include <algorithm>
#include <limits>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "service/hs2-client-tests/process-cluster.h"

namespace orvex {
namespace e2e {
namespace {

using rapidjson::Document;
using rapidjson::Value;

const char* kPool = "default-pool";
// One row, held for 'ms' milliseconds by the statement itself.
std::string SleepSql(int ms) {
  return "SELECT sleep(" + std::to_string(ms) + ") FROM shop.typed WHERE k = 1";
}

std::string Key(const std::string& pool, const std::string& what) {
  return "admission-controller." + pool + "." + what;
}

struct Statement {
  int client = 0;
  int port = 0;
  double start = 0;
  double end = 0;
  int status = 0;
  std::string error;
  int rows = 0;
};

struct Sample {
  double t = 0;
  int port = 0;
  std::map<std::string, int64_t> metrics;
};

struct Load {
  std::vector<Statement> statements;
  std::vector<Sample> samples;
  std::string raw;
};

struct LoadPlan {
  // hs2 port -> number of clients.
  std::vector<std::pair<int, int>> clients;
  std::string sql;
  std::map<std::string, std::string> overlay;
  // 0: one statement per client.
  int seconds = 0;
  std::vector<int> web_ports;
  int interval_ms = 100;
  // Client i sends its first statement i * stagger_ms after the load began.
  int stagger_ms = 0;
};

std::string Escape(const std::string& s) {
  rapidjson::StringBuffer b;
  rapidjson::Writer<rapidjson::StringBuffer> w(b);
  w.String(s.c_str(), static_cast<rapidjson::SizeType>(s.size()));
  return std::string(b.GetString(), b.GetSize());
}

// Runs the clients to their end; the load's description goes to the driver as JSON.
Load RunLoad(const LoadPlan& spec, const std::string& dir) {
  std::string json = "{\"clients\": [";
  for (size_t i = 0; i < spec.clients.size(); ++i) {
    json += (i ? "," : "") + std::string("{\"port\": ") + std::to_string(spec.clients[i].first) +
            ", \"count\": " + std::to_string(spec.clients[i].second) + "}";
  }
  json += "], \"sql\": " + Escape(spec.sql) + ", \"overlay\": {";
  bool first = true;
  for (const auto& o : spec.overlay) {
    json += (first ? "" : ",") + Escape(o.first) + ": " + Escape(o.second);
    first = false;
  }
  json += "}";
  if (spec.seconds > 0) json += ", \"seconds\": " + std::to_string(spec.seconds);
  if (spec.stagger_ms > 0) json += ", \"stagger_ms\": " + std::to_string(spec.stagger_ms);
  json += ", \"web_ports\": [";
  for (size_t i = 0; i < spec.web_ports.size(); ++i) {
    json += (i ? "," : "") + std::to_string(spec.web_ports[i]);
  }
  json += "], \"interval_ms\": " + std::to_string(spec.interval_ms) +
          ", \"prefix\": \"admission-controller.\"}";
  const std::string spec_path = dir + "/load-plan.json";
  WriteFile(spec_path, json);
  Load load;
  load.raw = Capture(PythonClient("hs2-admission.py", "") + " < " + Quote(spec_path) + " 2>&1");
  Document d;
  d.Parse(load.raw.c_str());
  if (d.HasParseError() || !d.IsObject()) return load;
  for (const Value& v : d["statements"].GetArray()) {
    Statement s;
    s.client = v["client"].GetInt();
    s.port = v["port"].GetInt();
    s.start = v["start"].GetDouble();
    s.end = v["end"].GetDouble();
    s.status = v["status"].GetInt();
    if (v["error"].IsString()) s.error = v["error"].GetString();
    s.rows = v["rows"].GetInt();
    load.statements.push_back(s);
  }
  for (const Value& v : d["samples"].GetArray()) {
    Sample s;
    s.t = v["t"].GetDouble();
    s.port = v["port"].GetInt();
    for (auto m = v["metrics"].MemberBegin(); m != v["metrics"].MemberEnd(); ++m) {
      if (m->value.IsInt64()) s.metrics[m->name.GetString()] = m->value.GetInt64();
    }
    load.samples.push_back(s);
  }
  return load;
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
  return v[i];
}

bool Contains(const std::string& s, const std::string& part) {
  return s.find(part) != std::string::npos;
}

// One statement's admission as its archived profile tells it: the client
// that typed it (from its text), and the times of its two admission events
// on the daemon's clock (the profile's start time plus each event's offset).
struct Admission {
  int client = -1;
  std::string result;
  int64_t submitted_ns = -1;
  int64_t completed_ns = -1;
};

// "YYYY-MM-DD HH:MM:SS.fffffffff" as nanoseconds since the epoch (UTC).
int64_t TimestampNs(const std::string& text) {
  struct tm tm {};
  char fraction[16] = "";
  if (sscanf(text.c_str(), "%d-%d-%d %d:%d:%d.%15[0-9]", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
             &tm.tm_hour, &tm.tm_min, &tm.tm_sec, fraction) < 6) {
    return -1;
  }
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  std::string digits = std::string(fraction) + "000000000";
  return static_cast<int64_t>(timegm(&tm)) * 1000000000 + std::stoll(digits.substr(0, 9));
}

// The admissions of the statements in the profile log files of 'dir';
// 'marker' precedes the client's index in the
// statement's text.
std::vector<Admission> ArchivedAdmissions(const std::string& dir, const std::string& marker,
                                          std::string* error) {
  int status = 0;
  const std::string decoded = DecodeProfileLines(FileLines(dir), ORVEX_OWN_SERVICE_PY, &status);
  std::vector<Admission> out;
  if (status != 0) {
    *error = decoded;
    return out;
  }
  std::istringstream in(decoded);
  std::string json;
  while (std::getline(in, json)) {
    Document tree;
    tree.Parse(json.c_str());
    if (tree.HasParseError() || !tree.IsObject()) {
      *error = json;
      return out;
    }
    Admission a;
    int64_t start = -1;
    for (const Value& node : tree["nodes"].GetArray()) {
      const Value& info = node[2];
      if (info.HasMember("Sql Statement")) {
        const std::string sql = info["Sql Statement"].GetString();
        size_t at = sql.find(marker);
        if (at != std::string::npos) a.client = atoi(sql.c_str() + at + marker.size());
      }
      if (info.HasMember("Start Time")) start = TimestampNs(info["Start Time"].GetString());
      if (info.HasMember("Admission result")) a.result = info["Admission result"].GetString();
      if (node.Size() < 4) continue;
      for (auto seq = node[3].MemberBegin(); seq != node[3].MemberEnd(); ++seq) {
        for (const Value& event : seq->value.GetArray()) {
          const std::string label = event[0].GetString();
          if (label == "Submit for admission") a.submitted_ns = event[1].GetInt64();
          if (label == "Completed admission") a.completed_ns = event[1].GetInt64();
        }
      }
    }
    if (a.client < 0 || start < 0 || a.submitted_ns < 0 || a.completed_ns < 0) continue;
    a.submitted_ns += start;
    a.completed_ns += start;
    out.push_back(a);
  }
  return out;
}

class AdmissionClusterTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ("", warehouse_.Create(10)); }

  std::string Start(int num_orvexd, std::vector<std::string> flags) {
    ClusterOptions options;
    options.num_orvexd = num_orvexd;
    // Every client keeps its connection, and the load has more clients
    // than the default number of workers.
    flags.push_back("--fe_service_threads=300");
    options.orvexd_flags = flags;
    options_ = options;
    return cluster_.Start(warehouse_, options);
  }

  int64_t Metric(int daemon, const std::string& what, const std::string& pool = kPool) {
    return cluster_.orvexd(daemon).Metric(Key(pool, what));
  }

  // At quiescence: what was admitted was completed, what was queued left
  // the queue, and no gauge of the daemon's view stays above 0.
  void ExpectBalanced(int daemon, int64_t rejected_from_queue = 0) {
    SCOPED_TRACE("orvexd-" + std::to_string(daemon + 1));
    EXPECT_TRUE(Eventually([&] {
      return Metric(daemon, "local-admitted") == Metric(daemon, "local-completed") &&
             Metric(daemon, "cluster-num-running") == 0 && Metric(daemon, "cluster-in-queue") == 0 &&
             Metric(daemon, "local-num-running") == 0 && Metric(daemon, "local-in-queue") == 0 &&
             Metric(daemon, "cluster-mem-estimate") == 0 && Metric(daemon, "local-mem-estimate") == 0;
    }, 120));
    EXPECT_EQ(Metric(daemon, "local-admitted"), Metric(daemon, "local-completed"));
    EXPECT_EQ(Metric(daemon, "local-queued"), Metric(daemon, "local-dequeued") +
                                                  Metric(daemon, "local-timed-out") +
                                                  rejected_from_queue);
    for (const char* gauge : {"cluster-num-running", "cluster-in-queue", "cluster-mem-estimate",
                              "local-num-running", "local-in-queue", "local-mem-estimate"}) {
      EXPECT_EQ(0, Metric(daemon, gauge)) << gauge;
    }
  }

  Warehouse warehouse_;
  ProcessCluster cluster_;
  ClusterOptions options_;
};

// One daemon, a pool of 4 running and 50 queued, 64 clients in a loop.
TEST_F(AdmissionClusterTest, LimitHeldUnderLoadOnOneDaemon) {
  ASSERT_EQ("", Start(1, {"--default_pool_max_requests=4", "--default_pool_max_queued=50",
                          "--queue_wait_timeout_ms=5000"}));
  LoadPlan spec;
  spec.clients = {{cluster_.orvexd(0).hs2_port(), 64}};
  spec.sql = SleepSql(200);
  spec.seconds = 20;
  spec.web_ports = {cluster_.orvexd(0).web_port()};
  Load load = RunLoad(spec, warehouse_.root());
  ASSERT_FALSE(load.statements.empty()) << load.raw.substr(0, 4000);

  int admitted = 0, full = 0, timed_out = 0;
  std::vector<double> waits;
  for (const Statement& s : load.statements) {
    if (s.status == 0) {
      ++admitted;
      EXPECT_EQ(1, s.rows);
      waits.push_back(s.end - s.start);
    } else if (Contains(s.error, "Rejected query from pool default-pool : queue full, limit=50, "
                                 "num_queued=50")) {
      ++full;
    } else if (Contains(s.error, "Admission for query exceeded timeout 5000ms. Queued reason: ")) {
      ++timed_out;
    } else {
      ADD_FAILURE() << "unexpected outcome: " << s.status << " " << s.error;
    }
  }
  EXPECT_GT(admitted, 0);
  EXPECT_GT(full, 0) << "64 clients over 4 running and 50 queued must meet a full queue";
  int64_t max_running = 0, max_queued = 0;
  for (const Sample& s : load.samples) {
    auto running = s.metrics.find(Key(kPool, "cluster-num-running"));
    if (running != s.metrics.end()) max_running = std::max(max_running, running->second);
    auto queued = s.metrics.find(Key(kPool, "cluster-in-queue"));
    if (queued != s.metrics.end()) max_queued = std::max(max_queued, queued->second);
  }
  EXPECT_GT(load.samples.size(), 10u);
  EXPECT_LE(max_running, 4);
  EXPECT_LE(max_queued, 50);
  ExpectBalanced(0);
  EXPECT_EQ(full, Metric(0, "local-rejected"));
  EXPECT_EQ(timed_out, Metric(0, "local-timed-out"));
  printf("one daemon: %d admitted (%.1f/s), %d rejected as queue full, %d timed out; "
         "statement time p50 %.3f s, p99 %.3f s; largest sampled running %lld, queued %lld\n",
         admitted, admitted / static_cast<double>(spec.seconds), full, timed_out,
         Percentile(waits, 0.5), Percentile(waits, 0.99), static_cast<long long>(max_running),
         static_cast<long long>(max_queued));
}

// Three daemons, the same pool, the load split 3:1:0. Each daemon decides
// from its view of the totals, which the others' entries in the request
// queue topic keep current; the daemon without clients learns the pool from
// the topic alone.
TEST_F(AdmissionClusterTest, ThreeDaemonsShareThePool) {
  ASSERT_EQ("", Start(3, {"--default_pool_max_requests=4", "--default_pool_max_queued=50",
                          "--queue_wait_timeout_ms=10000"}));
  LoadPlan spec;
  spec.clients = {{cluster_.orvexd(0).hs2_port(), 24}, {cluster_.orvexd(1).hs2_port(), 8}};
  spec.sql = SleepSql(300);
  spec.seconds = 20;
  spec.web_ports = {cluster_.orvexd(0).web_port(), cluster_.orvexd(1).web_port(),
                    cluster_.orvexd(2).web_port()};
  Load load = RunLoad(spec, warehouse_.root());
  ASSERT_FALSE(load.statements.empty()) << load.raw.substr(0, 4000);
  int admitted = 0;
  for (const Statement& s : load.statements) {
    if (s.status == 0) {
      ++admitted;
    } else {
      EXPECT_TRUE(Contains(s.error, "Admission for query exceeded timeout 10000ms") ||
                  Contains(s.error, "queue full, limit=50"))
          << s.error;
    }
  }
  EXPECT_GT(admitted, 0);
  // The third daemon saw the pool's queue through the topic.
  int64_t third_saw_queued = 0, largest_running = 0;
  for (const Sample& s : load.samples) {
    auto q = s.metrics.find(Key(kPool, "cluster-in-queue"));
    auto r = s.metrics.find(Key(kPool, "cluster-num-running"));
    if (r != s.metrics.end()) largest_running = std::max(largest_running, r->second);
    if (s.port == cluster_.orvexd(2).web_port() && q != s.metrics.end()) {
      third_saw_queued = std::max(third_saw_queued, q->second);
    }
  }
  EXPECT_GT(third_saw_queued, 0);
  // Both loaded daemons took queued statements from their own queues.
  EXPECT_GT(Metric(0, "local-dequeued"), 0);
  EXPECT_GT(Metric(1, "local-dequeued"), 0);
  EXPECT_EQ(0, Metric(2, "local-admitted"));
  // Once the load ends every daemon's view agrees: nothing runs or waits.
  auto settled = std::chrono::steady_clock::now();
  for (int d = 0; d < 3; ++d) ExpectBalanced(d);
  double agree_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - settled).count();
  printf("three daemons (3:1:0): %d admitted; largest sampled cluster-num-running %lld (limit 4); "
         "local-dequeued %lld / %lld / %lld; views agreed %.2f s after the load\n",
         admitted, static_cast<long long>(largest_running),
         static_cast<long long>(Metric(0, "local-dequeued")),
         static_cast<long long>(Metric(1, "local-dequeued")),
         static_cast<long long>(Metric(2, "local-dequeued")), agree_s);
}

// A pool of 10 GB: statements of MEM_LIMIT 1g on three daemons are
// estimated at 3 GB each, so three run and a fourth waits with the memory
// reason; one estimated at 12 GB is refused at once.
TEST_F(AdmissionClusterTest, MemoryLimitedPool) {
  ASSERT_EQ("", Start(3, {"--default_pool_max_requests=-1", "--default_pool_mem_limit=10g",
                          "--default_pool_max_queued=10", "--queue_wait_timeout_ms=6000"}));
  LoadPlan holders;
  holders.clients = {{cluster_.orvexd(0).hs2_port(), 3}};
  holders.sql = SleepSql(30000);
  holders.overlay = {{"MEM_LIMIT", "1g"}};
  ASSERT_EQ(0, system(("mkdir -p " + Quote(warehouse_.root() + "/hold")).c_str()));
  std::thread hold([&] { RunLoad(holders, warehouse_.root() + "/hold"); });
  ASSERT_TRUE(Eventually([&] { return Metric(0, "local-admitted") == 3; }))
      << Metric(0, "local-admitted");

  LoadPlan fourth;
  fourth.clients = {{cluster_.orvexd(0).hs2_port(), 1}};
  fourth.sql = SleepSql(10);
  fourth.overlay = {{"MEM_LIMIT", "1g"}};
  Load waited = RunLoad(fourth, warehouse_.root());
  ASSERT_EQ(1u, waited.statements.size()) << waited.raw;
  EXPECT_TRUE(Contains(waited.statements[0].error,
                       "Admission for query exceeded timeout 6000ms. Queued reason: query memory "
                       "estimate 3.00 GB plus current pool memory estimate 9.00 GB is over pool "
                       "memory limit 10.00 GB"))
      << waited.statements[0].error;

  LoadPlan big;
  big.clients = {{cluster_.orvexd(1).hs2_port(), 1}};
  big.sql = SleepSql(10);
  big.overlay = {{"MEM_LIMIT", "4g"}};
  Load refused = RunLoad(big, warehouse_.root());
  ASSERT_EQ(1u, refused.statements.size()) << refused.raw;
  EXPECT_TRUE(Contains(refused.statements[0].error,
                       "Rejected query from pool default-pool : request memory estimate 12.00 GB "
                       "is greater than pool limit 10.00 GB.\n\nIf the memory estimate appears to "
                       "be too high, use the MEM_LIMIT query option"))
      << refused.statements[0].error;
  EXPECT_EQ(0, Metric(1, "local-queued"));
  hold.join();
  for (int d = 0; d < 3; ++d) ExpectBalanced(d);
}

// 200 statements queued behind one that holds the only slot, each timing
// out after 1000 ms with its queueing reason; the queue counters return.
TEST_F(AdmissionClusterTest, QueuedStatementsTimeOut) {
  ASSERT_EQ("", Start(1, {"--default_pool_max_requests=1", "--default_pool_max_queued=300",
                          "--queue_wait_timeout_ms=1000"}));
  ASSERT_EQ(0, system(("mkdir -p " + Quote(warehouse_.root() + "/hold")).c_str()));
  LoadPlan holder;
  holder.clients = {{cluster_.orvexd(0).hs2_port(), 1}};
  holder.sql = SleepSql(600000);
  std::thread hold([&] { RunLoad(holder, warehouse_.root() + "/hold"); });
  ASSERT_TRUE(Eventually([&] { return Metric(0, "local-admitted") == 1; }));

  LoadPlan spec;
  spec.clients = {{cluster_.orvexd(0).hs2_port(), 200}};
  spec.sql = SleepSql(10);
  Load load = RunLoad(spec, warehouse_.root());
  ASSERT_EQ(200u, load.statements.size()) << load.raw.substr(0, 4000);
  std::vector<double> times;
  for (const Statement& s : load.statements) {
    EXPECT_TRUE(Contains(s.error, "Admission for query exceeded timeout 1000ms. Queued reason: ") &&
                (Contains(s.error, "number of running queries 1 is over limit 1") ||
                 Contains(s.error, "queued queries are executed first")))
        << s.error;
    times.push_back(s.end - s.start);
  }
  EXPECT_EQ(200, Metric(0, "local-timed-out"));
  EXPECT_TRUE(Eventually([&] {
    return Metric(0, "local-in-queue") == 0 && Metric(0, "cluster-in-queue") == 0;
  }));
  EXPECT_EQ(1, Metric(0, "cluster-num-running"));
  printf("200 time-outs of 1000 ms: returned after %.3f s (least), %.3f s (median), %.3f s "
         "(p99), %.3f s (most)\n",
         Percentile(times, 0), Percentile(times, 0.5), Percentile(times, 0.99),
         Percentile(times, 1.0));
  // The holder ends with the cluster.
  cluster_.Stop();
  hold.join();
}

// Pools from a pools file: a pool that admits nothing, then the same pool
// opened by a rewrite of the file, which the next statement sees; a pool
// the file does not know is refused by name.
TEST_F(AdmissionClusterTest, PoolsFileRewritten) {
  const std::string pools = warehouse_.root() + "/pools.conf";
  WriteFile(pools, "pool root.q max_requests=0 max_queued=5 users=*\ndefault * root.q\n");
  ASSERT_EQ("", Start(1, {"--fair_scheduler_allocation_path=" + pools}));
  LoadPlan spec;
  spec.clients = {{cluster_.orvexd(0).hs2_port(), 1}};
  spec.sql = SleepSql(10);
  spec.overlay = {{"REQUEST_POOL", "root.q"}};
  Load closed = RunLoad(spec, warehouse_.root());
  ASSERT_EQ(1u, closed.statements.size()) << closed.raw;
  EXPECT_TRUE(Contains(closed.statements[0].error,
                       "Rejected query from pool root.q : disabled by requests limit set to 0"))
      << closed.statements[0].error;

  // A new modification time (the file is looked at once a second at most).
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  WriteFile(pools + ".tmp", "pool root.q max_requests=5 max_queued=5 users=*\ndefault * root.q\n");
  ASSERT_EQ(0, rename((pools + ".tmp").c_str(), pools.c_str()));
  EXPECT_TRUE(Eventually([&] {
    Load open = RunLoad(spec, warehouse_.root());
    return open.statements.size() == 1 && open.statements[0].status == 0;
  }, 60));
  EXPECT_EQ(1, Metric(0, "local-admitted", "root.q"));

  spec.overlay = {{"REQUEST_POOL", "root.nowhere"}};
  Load unknown = RunLoad(spec, warehouse_.root());
  ASSERT_EQ(1u, unknown.statements.size()) << unknown.raw;
  EXPECT_TRUE(Contains(unknown.statements[0].error, "root.nowhere")) << unknown.statements[0].error;
  EXPECT_EQ(-1, Metric(0, "local-rejected", "root.nowhere"));

  // Hostile pool names from the client are refused by name; no pool entry
  // or metric is made for them and the daemon goes on serving.
  for (const std::string& hostile :
       {std::string("a!b"), std::string("<script>alert(1)</script>\"'"),
        std::string("x\x01\x7fy"), std::string(1 << 20, 'p')}) {
    spec.overlay = {{"REQUEST_POOL", hostile}};
    Load refused = RunLoad(spec, warehouse_.root());
    ASSERT_EQ(1u, refused.statements.size()) << refused.raw.substr(0, 2000);
    EXPECT_NE(0, refused.statements[0].status);
    EXPECT_TRUE(Contains(refused.statements[0].error, "Request pool '"))
        << refused.statements[0].error.substr(0, 500);
  }
  EXPECT_EQ(-1, Metric(0, "local-rejected", "a!b"));
  spec.overlay = {{"REQUEST_POOL", "root.q"}};
  Load still = RunLoad(spec, warehouse_.root());
  ASSERT_EQ(1u, still.statements.size());
  EXPECT_EQ(0, still.statements[0].status) << still.statements[0].error;
}

// Flag mode: whatever pool a client asks for, the statement runs in
// "default-pool".
TEST_F(AdmissionClusterTest, FlagModeIgnoresTheRequestedPool) {
  ASSERT_EQ("", Start(1, {"--default_pool_max_requests=5"}));
  LoadPlan spec;
  spec.clients = {{cluster_.orvexd(0).hs2_port(), 1}};
  spec.sql = SleepSql(10);
  int n = 0;
  for (const std::string& asked :
       {std::string("root.elsewhere"), std::string("a!b"), std::string("<script>\"'"),
        std::string(1 << 20, 'p')}) {
    spec.overlay = {{"REQUEST_POOL", asked}};
    Load load = RunLoad(spec, warehouse_.root());
    ASSERT_EQ(1u, load.statements.size()) << load.raw.substr(0, 2000);
    EXPECT_EQ(0, load.statements[0].status) << load.statements[0].error.substr(0, 500);
    ++n;
  }
  EXPECT_EQ(n, Metric(0, "local-admitted"));
  EXPECT_EQ(-1, Metric(0, "local-admitted", "a!b"));
}

// A daemon killed while it holds running and queued statements of a pool:
// once the statestore drops its entries, the others' totals lose its share
// and their queued statements are admitted.
TEST_F(AdmissionClusterTest, KilledDaemonLeavesTheTotals) {
  ASSERT_EQ("", Start(3, {"--default_pool_max_requests=2", "--default_pool_max_queued=50",
                          "--queue_wait_timeout_ms=600000"}));
  ASSERT_EQ(0, system(("mkdir -p " + Quote(warehouse_.root() + "/victim") + " " +
                       Quote(warehouse_.root() + "/waiting")).c_str()));
  LoadPlan victim;
  victim.clients = {{cluster_.orvexd(1).hs2_port(), 4}};
  victim.sql = SleepSql(600000);
  std::thread victims([&] { RunLoad(victim, warehouse_.root() + "/victim"); });
  ASSERT_TRUE(Eventually([&] {
    return Metric(1, "local-admitted") == 2 && Metric(1, "local-queued") == 2 &&
           Metric(0, "cluster-num-running") == 2 && Metric(0, "cluster-in-queue") == 2;
  }));

  LoadPlan waiting;
  waiting.clients = {{cluster_.orvexd(0).hs2_port(), 2}};
  waiting.sql = SleepSql(100);
  Load result;
  std::thread waiters([&] { result = RunLoad(waiting, warehouse_.root() + "/waiting"); });
  ASSERT_TRUE(Eventually([&] { return Metric(0, "local-queued") == 2; }));
  EXPECT_EQ(0, Metric(0, "local-dequeued"));

  cluster_.orvexd(1).process().Signal(SIGKILL);
  victims.join();
  waiters.join();
  ASSERT_EQ(2u, result.statements.size()) << result.raw;
  for (const Statement& s : result.statements) EXPECT_EQ(0, s.status) << s.error;
  EXPECT_EQ(2, Metric(0, "local-dequeued"));
  ExpectBalanced(0);
  ExpectBalanced(2);
}

// A stopped daemon's share stays in the others' totals until the statestore
// declares it failed, then goes; when it runs again and registers anew, it
// publishes what still runs there, so the totals hold it again.
TEST_F(AdmissionClusterTest, StoppedDaemonsShareStaysUntilItFails) {
  ASSERT_EQ("", Start(3, {"--default_pool_max_requests=2", "--default_pool_max_queued=50",
                          "--queue_wait_timeout_ms=600000"}));
  ASSERT_EQ(0, system(("mkdir -p " + Quote(warehouse_.root() + "/held")).c_str()));
  LoadPlan held;
  held.clients = {{cluster_.orvexd(1).hs2_port(), 2}};
  held.sql = SleepSql(600000);
  std::thread holders([&] { RunLoad(held, warehouse_.root() + "/held"); });
  ASSERT_TRUE(Eventually([&] { return Metric(0, "cluster-num-running") == 2; }));

  cluster_.orvexd(1).process().Signal(SIGSTOP);
  EXPECT_EQ(2, Metric(0, "cluster-num-running"));
  EXPECT_TRUE(Eventually([&] { return Metric(0, "cluster-num-running") == 0; }))
      << Metric(0, "cluster-num-running");
  EXPECT_TRUE(Eventually([&] {
    return cluster_.orvexd(0).Metric("simple-scheduler.num-backends") == 2;
  }));

  cluster_.orvexd(1).process().Signal(SIGCONT);
  EXPECT_EQ("", cluster_.AwaitMembership(3));
  EXPECT_TRUE(Eventually([&] {
    return Metric(0, "cluster-num-running") == 2 && Metric(2, "cluster-num-running") == 2;
  })) << Metric(0, "cluster-num-running") << " " << Metric(2, "cluster-num-running");
  cluster_.Stop();
  holders.join();
}

// pennard killed under load and started again: the daemons keep their
// views meanwhile, and the full copy after they register again rebuilds
// the totals without counting anything twice.
TEST_F(AdmissionClusterTest, StatestoreKilledAndRestarted) {
  ASSERT_EQ("", Start(3, {"--default_pool_max_requests=4", "--default_pool_max_queued=50",
                          "--queue_wait_timeout_ms=600000"}));
  ASSERT_EQ(0, system(("mkdir -p " + Quote(warehouse_.root() + "/a") + " " +
                       Quote(warehouse_.root() + "/b")).c_str()));
  LoadPlan a, b;
  a.clients = {{cluster_.orvexd(0).hs2_port(), 1}};
  b.clients = {{cluster_.orvexd(1).hs2_port(), 2}};
  a.sql = b.sql = SleepSql(600000);
  std::thread ta([&] { RunLoad(a, warehouse_.root() + "/a"); });
  std::thread tb([&] { RunLoad(b, warehouse_.root() + "/b"); });
  ASSERT_TRUE(Eventually([&] {
    for (int d = 0; d < 3; ++d) {
      if (Metric(d, "cluster-num-running") != 3) return false;
    }
    return true;
  }));

  cluster_.pennard().process().Signal(SIGKILL);
  ASSERT_TRUE(Eventually([&] { return !cluster_.pennard().process().Running(); }));
  // Without a statestore every daemon keeps the view it had.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  for (int d = 0; d < 3; ++d) EXPECT_EQ(3, Metric(d, "cluster-num-running")) << d;

  ASSERT_EQ("", cluster_.pennard().Start(options_.ready_timeout));
  EXPECT_EQ("", cluster_.AwaitMembership(3));
  // Rebuilt from the entries the daemons publish again: 3, never 6.
  int64_t most = 0;
  bool rebuilt = Eventually([&] {
    bool all = true;
    for (int d = 0; d < 3; ++d) {
      int64_t v = Metric(d, "cluster-num-running");
      most = std::max(most, v);
      if (v != 3) all = false;
    }
    return all;
  });
  EXPECT_TRUE(rebuilt);
  for (int i = 0; i < 20; ++i) {
    for (int d = 0; d < 3; ++d) most = std::max(most, Metric(d, "cluster-num-running"));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(3, most);
  cluster_.Stop();
  ta.join();
  tb.join();
}

// A pool that runs one statement at a time, and statements arriving one
// after another while it is busy: the queued ones are admitted in the order
// they were submitted, as their archived profiles' admission events show,
// and the clients see them end in that order (they run one at a time).
TEST_F(AdmissionClusterTest, QueuedStatementsAdmittedInArrivalOrder) {
  ASSERT_EQ("", Start(1, {"--default_pool_max_requests=1", "--default_pool_max_queued=50",
                          "--queue_wait_timeout_ms=600000", "--log_query_to_file=true"}));
  const int kClients = 12;
  // Arrivals half a second apart: on a loaded machine a statement's way
  // from its client to the queue varies by more than a tenth of a second,
  // and the order compared is the one the queue saw.
  const std::string marker = "sleep(1500), ";
  LoadPlan spec;
  spec.clients = {{cluster_.orvexd(0).hs2_port(), kClients}};
  spec.sql = "SELECT " + marker + "{client} FROM shop.typed WHERE k = 1";
  spec.stagger_ms = 500;
  Load load = RunLoad(spec, warehouse_.root());
  ASSERT_EQ(static_cast<size_t>(kClients), load.statements.size()) << load.raw.substr(0, 4000);
  std::map<int, Statement> by_client;
  for (const Statement& s : load.statements) {
    EXPECT_EQ(0, s.status) << s.error;
    by_client[s.client] = s;
  }
  ExpectBalanced(0);
  EXPECT_GE(Metric(0, "local-queued"), kClients / 2);

  std::vector<Admission> admissions;
  std::string error;
  EXPECT_TRUE(Eventually([&] {
    admissions = ArchivedAdmissions(cluster_.orvexd(0).profile_dir(), marker, &error);
    return admissions.size() == static_cast<size_t>(kClients) || !error.empty();
  }, 120)) << admissions.size();
  ASSERT_EQ("", error);
  std::vector<Admission> queued;
  for (const Admission& a : admissions) {
    if (a.result == "Admitted (queued)") queued.push_back(a);
  }
  EXPECT_EQ(Metric(0, "local-queued"), static_cast<int64_t>(queued.size()));
  ASSERT_GE(queued.size(), 2u);
  std::sort(queued.begin(), queued.end(), [](const Admission& a, const Admission& b) {
    return a.submitted_ns < b.submitted_ns;
  });
  int client_order_agrees = 0;
  for (size_t i = 1; i < queued.size(); ++i) {
    const Admission& before = queued[i - 1];
    const Admission& after = queued[i];
    SCOPED_TRACE("clients " + std::to_string(before.client) + " then " +
                 std::to_string(after.client));
    // First submitted, first admitted.
    EXPECT_LT(before.completed_ns, after.completed_ns);
    // One at a time: the earlier one had returned its row to its client
    // before the later one could finish its 1500 ms.
    EXPECT_LT(by_client[before.client].end, by_client[after.client].end);
    client_order_agrees += by_client[before.client].start < by_client[after.client].start;
  }
  printf("arrival order: %zu queued statements admitted in the order of their submission; the "
         "clients' own start times agree for %d of %zu neighbouring pairs\n",
         queued.size(), client_order_agrees, queued.size() - 1);
}

// A faulty or hostile subscriber of pennard writes into the request queue
// topic (undeserializable values, negative and near-2^63 fields from three
// publishers, markup, quotes and NUL in pool names, and 10^5 distinct
// pools) while two orvexd admit statements: neither stops, every total is
// non-negative and made of the valid entries only, the tracked pools stay
// at the bound, the metric pages stay well-formed, admissions go on, and
// the entries go with the publisher.
TEST_F(AdmissionClusterTest, HostileTopicEntriesWhileTwoDaemonsAdmit) {
  const int kBound = 300;
  ASSERT_EQ("", Start(2, {"--default_pool_max_requests=4", "--default_pool_max_queued=50",
                          "--queue_wait_timeout_ms=120000",
                          "--max_tracked_request_pools=" + std::to_string(kBound)}));
  const std::string done = warehouse_.root() + "/publisher-done";
  Process publisher;
  ASSERT_EQ("", publisher.Spawn(
                    {ADMISSION_HOSTILE_PUBLISHER,
                     "--publisher_statestore_address=127.0.0.1:" +
                         std::to_string(cluster_.pennard().port("statestore")),
                     "--publisher_done_file=" + done, "--publisher_flood_pools=100000",
                     "--publisher_batch=5000", "--logtostderr"},
                    {DaemonAsanOptions()}, warehouse_.root() + "/publisher.log"));
  // Statements on both daemons while the entries arrive.
  LoadPlan spec;
  spec.clients = {{cluster_.orvexd(0).hs2_port(), 6}, {cluster_.orvexd(1).hs2_port(), 6}};
  spec.sql = SleepSql(200);
  spec.seconds = 10;
  spec.web_ports = {cluster_.orvexd(0).web_port(), cluster_.orvexd(1).web_port()};
  Load load = RunLoad(spec, warehouse_.root());
  ASSERT_FALSE(load.statements.empty()) << load.raw.substr(0, 4000);
  int admitted = 0;
  for (const Statement& s : load.statements) {
    EXPECT_EQ(0, s.status) << s.error;
    admitted += s.status == 0;
  }
  ASSERT_TRUE(Eventually([&] { return access(done.c_str(), F_OK) == 0; }, 600))
      << publisher.Tail();
  const int64_t kMax = std::numeric_limits<int64_t>::max();
  for (int d = 0; d < 2; ++d) {
    SCOPED_TRACE("orvexd-" + std::to_string(d + 1));
    ASSERT_TRUE(cluster_.orvexd(d).process().Running()) << cluster_.orvexd(d).process().Tail();
    // Three entries near the maximum add up to the maximum, not past it.
    EXPECT_TRUE(Eventually([&] { return Metric(d, "cluster-num-running", "big") == kMax; }))
        << Metric(d, "cluster-num-running", "big");
    EXPECT_EQ(kMax, Metric(d, "cluster-mem-estimate", "big"));
    // Of "negative", only the entry without a negative field counts.
    EXPECT_EQ(2, Metric(d, "cluster-num-running", "negative"));
    EXPECT_EQ(1, Metric(d, "cluster-in-queue", "negative"));
    EXPECT_EQ(1, Metric(d, "cluster-num-running", "<script>alert('x')</script>"));
    ExpectBalanced(d);
    // The pages: every pool's metrics in "/jsonmetrics" as JSON that
    // Python's parser takes, as many pools as the bound, no value negative;
    // the names escaped on "/metrics".
    const std::string web = std::to_string(cluster_.orvexd(d).web_port());
    int status = 0;
    const std::string counted = Capture(
        "curl -sf http://127.0.0.1:" + web + "/jsonmetrics | /usr/bin/python3 -c " +
            Quote("import json, sys\n"
                  "def flat(v):\n"
                  "    if isinstance(v, dict):\n"
                  "        for k, x in v.items():\n"
                  "            if isinstance(x, (dict, list)): yield from flat(x)\n"
                  "            else: yield k, x\n"
                  "    elif isinstance(v, list):\n"
                  "        for x in v: yield from flat(x)\n"
                  "m = dict(flat(json.load(sys.stdin)))\n"
                  "k = [x for x in m if x.startswith('admission-controller.') and\n"
                  "     x.endswith('.cluster-num-running')]\n"
                  "print(len(k), min(m[x] for x in k))\n"),
        &status);
    ASSERT_EQ(0, status) << counted;
    long long pools = 0, smallest = -1;
    ASSERT_EQ(2, sscanf(counted.c_str(), "%lld %lld", &pools, &smallest)) << counted;
    EXPECT_EQ(kBound, pools);
    EXPECT_LE(0, smallest);
    const std::string text = Capture("curl -sf http://127.0.0.1:" + web + "/metrics");
    EXPECT_EQ(std::string::npos, text.find("<script>"));
    EXPECT_NE(std::string::npos, text.find("&lt;script&gt;"));
  }
  // Admissions go on after the flood.
  LoadPlan after;
  after.clients = {{cluster_.orvexd(1).hs2_port(), 2}};
  after.sql = SleepSql(10);
  Load later = RunLoad(after, warehouse_.root());
  ASSERT_EQ(2u, later.statements.size()) << later.raw.substr(0, 2000);
  for (const Statement& s : later.statements) EXPECT_EQ(0, s.status) << s.error;
  // The publisher's entries go with it.
  publisher.Stop();
  for (int d = 0; d < 2; ++d) {
    EXPECT_TRUE(Eventually([&] { return Metric(d, "cluster-num-running", "big") == 0; }))
        << Metric(d, "cluster-num-running", "big");
  }
  printf("hostile topic entries: %d statements admitted on two daemons during the flood\n",
         admitted);
}

}  // namespace
}  // namespace e2e
}  // namespace orvex
