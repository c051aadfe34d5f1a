// Copyright (c) the Orvex developers.
//
// Resource management on a cluster of processes: pennard, corvane and three
// orvexd with --enable_rm, each registered with the scripted Ruvel resource
// manager (resourcebroker/scripted-ruvel-manager.py, driven through
// scripted-ruvel-manager.h), pools from a pools file, and the planner
// stand-in's Hadoop configuration saying the manager's nodes carry ports
// (several nodes on one host). Statements are typed by the Python
// HiveServer2 client: a grouped SELECT over three daemons equal to DuckDB's
// rows with its reservation in the profile and released at its close; a
// manager that forgot every handle; a scripted preemption of a running
// statement's reservation; scans with more scanner threads than cores
// asking for expansions; the manager stopped with SIGSTOP and killed as a
// process; a daemon's node manager (a TCP listener per daemon) going away
// and coming back.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "resourcebroker/scripted-ruvel-manager.h"
#include "service/hs2-client-tests/process-cluster.h"
#include "util/test-port.h"

namespace orvex {
namespace e2e {
namespace {

using rapidjson::Document;
using rapidjson::Value;

bool Contains(const std::string& s, const std::string& part) {
  return s.find(part) != std::string::npos;
}

// One statement through hs2-rows.py: its JSON line.
struct Typed {
  int status = -1;
  std::string error;
  std::vector<std::vector<std::string>> rows;
  std::string raw;
};

Typed Type(int port, const std::string& sql, const std::string& dir) {
  const std::string path = dir + "/statement.json";
  rapidjson::Document list(rapidjson::kArrayType);
  list.PushBack(Value(sql.c_str(), list.GetAllocator()), list.GetAllocator());
  rapidjson::StringBuffer b;
  rapidjson::Writer<rapidjson::StringBuffer> w(b);
  list.Accept(w);
  WriteFile(path, std::string(b.GetString(), b.GetSize()));
  Typed t;
  t.raw = Capture(PythonClient("hs2-rows.py", std::to_string(port)) + " < " + Quote(path) + " 2>&1");
  Document d;
  d.Parse(t.raw.c_str());
  if (d.HasParseError() || !d.IsObject()) return t;
  t.status = d["status"].GetInt();
  if (d["error"].IsString()) t.error = d["error"].GetString();
  for (const Value& r : d["rows"].GetArray()) {
    std::vector<std::string> row;
    for (const Value& c : r.GetArray()) {
      row.push_back(c.IsNull() ? "NULL" : c.IsString() ? c.GetString() : std::to_string(c.GetDouble()));
    }
    t.rows.push_back(row);
  }
  return t;
}

// The profiles of a daemon's profile log files in 'dir' (each entry the
// base64 text of a deflated binary profile), inflated, as one text: the
// profile's strings stand in it as they are.
std::string ArchivedProfiles(const std::string& dir) {
  const char* script =
      "import base64, glob, sys, zlib\n"
      "for path in glob.glob(sys.argv[1] + '/*'):\n"
      "    for line in open(path, errors='replace'):\n"
      "        parts = line.split(' ')\n"
      "        if len(parts) < 3: continue\n"
      "        raw = base64.b64decode(parts[2].strip())\n"
      "        try: data = zlib.decompress(raw)\n"
      "        except zlib.error: data = zlib.decompress(raw, -15)\n"
      "        sys.stdout.write(data.decode('utf-8', 'replace') + '\\n')\n";
  return Capture("/usr/bin/python3 -c " + Quote(script) + " " + Quote(dir) + " 2>&1");
}

// The lines of 'text' that hold 'part' (what a failure shows of a log).
std::string LinesWith(const std::string& text, const std::string& part) {
  std::string out;
  size_t begin = 0;
  while (begin < text.size()) {
    size_t end = text.find('\n', begin);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(begin, end - begin);
    if (Contains(line, part)) out += line + "\n";
    begin = end + 1;
  }
  return out;
}

int Count(const std::vector<ScriptedRuvelManager::Logged>& log, const std::string& direction,
          const std::string& method) {
  int n = 0;
  for (const auto& l : log) n += l.direction == direction && l.method == method;
  return n;
}

// What stands in for a daemon's node manager: a loopback listener that
// accepts and closes every connection (the daemon's failure detector only
// connects). Closed and opened again on the same port.
class NmListener {
 public:
  NmListener() : port_(PickTestPort()) {}
  ~NmListener() { Close(); }

  int port() const { return port_; }

  bool Open() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return false;
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port_));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || listen(fd_, 64) != 0) {
      ::close(fd_);
      fd_ = -1;
      return false;
    }
    stop_ = false;
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        int c = accept(fd_, nullptr, nullptr);
        if (c >= 0) ::close(c);
      }
    });
    return true;
  }

  void Close() {
    if (fd_ < 0) return;
    stop_ = true;
    thread_.join();
    ::close(fd_);
    fd_ = -1;
  }

 private:
  const int port_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

const char* kNodes =
    "{\"cmd\": \"nodes\", \"nodes\": [\"127.0.0.1:8041\", \"127.0.0.1:8042\", "
    "\"127.0.0.1:8043\"]}";

// The registrations whose callback service is on 'host' (one daemon's).
int RegistersFrom(const std::vector<ScriptedRuvelManager::Logged>& log, const std::string& host) {
  int n = 0;
  for (const auto& l : log) {
    n += l.direction == "received" && l.method == "Register" &&
         Contains(l.json, "\"hostname\": \"" + host + "\"");
  }
  return n;
}

class RmClusterTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ("", warehouse_.Create(10));
    // The customers' rows in many files: a daemon's scan of its share has
    // ranges for more scanner threads than its cores allow.
    const std::string customers = warehouse_.hdfs_root() + "/e2e/customers";
    for (int i = 1; i <= 23; ++i) {
      ASSERT_EQ(0, system(("cp " + Quote(customers + "/part-0.csv") + " " +
                           Quote(customers + "/part-" + std::to_string(i) + ".csv")).c_str()));
    }
    // On a port held for the whole test, so a killed manager can be started
    // again where the daemons look for it.
    manager_port_ = PickTestPort();
    manager_.reset(new ScriptedRuvelManager(manager_port_));
    // Three manager nodes on one host, told apart by port.
    ASSERT_TRUE(Contains(manager_->Command(kNodes), "\"ok\": true"));
    for (auto& l : nm_) ASSERT_TRUE(l.Open()) << l.port();
  }

  // Starts the cluster with 'extra' flags on every orvexd.
  std::string StartCluster(const std::vector<std::string>& extra = {}) {
    const std::string root = warehouse_.root();
    WriteFile(root + "/hadoop.properties", "yarn.scheduler.include-port-in-node-name=true\n");
    WriteFile(root + "/pools.conf", "pool root.rm " + pool_limits_ + " users=*\n"
                                    "default * root.rm\n");
    const std::string manager = "127.0.0.1:" + std::to_string(manager_->port());
    ClusterOptions options;
    options.num_orvexd = 3;
    options.orvexd_flags = {"--enable_rm", "--ruvel_addresses=" + manager,
                            "--ruvel_host=127.0.0.1",
                            "--ruvel_port=" + std::to_string(manager_->port()),
                            "--fair_scheduler_allocation_path=" + root + "/pools.conf",
                            // Profiles are read back from the profile log.
                            "--log_query_to_file=true"};
    for (const std::string& f : extra) options.orvexd_flags.push_back(f);
    // Each daemon's callback service on its own address only, and its own
    // node manager.
    options.orvexd_own_flags = [this](int n, const std::string& host) {
      return std::vector<std::string>{
          "--ruvel_callback_bind_address=" + host,
          "--ruvel_callback_port=" + std::to_string(FreePort()),
          "--local_nodemanager_url=http://127.0.0.1:" + std::to_string(nm_[n].port())};
    };
    options.orvexd_jvm_options = "-Dorvex.hadoop.config_file=" + root + "/hadoop.properties";
    return cluster_.Start(warehouse_, options);
  }
  void TearDown() override {
    cluster_.Stop();
    manager_.reset();
  }

  int64_t Metric(int d, const std::string& key) { return cluster_.orvexd(d).Metric(key); }

  Warehouse warehouse_;
  // The pool's limits in the pools file StartCluster writes.
  std::string pool_limits_ = "max_requests=10 max_queued=10";
  int manager_port_ = 0;
  std::unique_ptr<ScriptedRuvelManager> manager_;
  NmListener nm_[3];
  ProcessCluster cluster_;
};

const char* kGrouped = "SELECT region, count(*), max(id) FROM shop.customers GROUP BY region";

std::string DuckGrouped(const std::string& hdfs_root) {
  return "SELECT region, count(*), max(id) FROM read_csv('" + hdfs_root +
         "/e2e/customers/*', delim=',', header=false, auto_detect=false, quote='', escape='', "
         "nullstr='\\N', columns={'id':'INTEGER','name':'VARCHAR','region':'VARCHAR',"
         "'balance':'DECIMAL(10,2)'}) GROUP BY region";
}

TEST_F(RmClusterTest, ReservedStatementsAndTheManagersFaults) {
  // One core per host: a third thread of a query on a daemon is more than
  // the default over-subscription ratio allows.
  ASSERT_EQ("", StartCluster({"--default_query_options=v_cpu_cores=1"}));
  // Every daemon registered and asked for the nodes.
  auto log = manager_->Log();
  EXPECT_EQ(3, Count(log, "received", "Register"));
  EXPECT_GE(Count(log, "received", "GetNodes"), 3);
  for (int d = 0; d < 3; ++d) {
    EXPECT_TRUE(Contains(cluster_.orvexd(d).Log(), "Pseudo-distributed Ruvel cluster detected"));
  }

  // A grouped SELECT over the three daemons, reserved, granted and released.
  const int64_t released = Metric(0, "resource-broker.requests-released");
  Typed t = Type(cluster_.orvexd(0).hs2_port(), kGrouped, warehouse_.root());
  ASSERT_EQ(0, t.status) << t.error << t.raw.substr(0, 3000);
  std::string error;
  auto want = DuckDbRows(DuckGrouped(warehouse_.hdfs_root()), &error);
  ASSERT_EQ("", error);
  auto got = t.rows;
  std::sort(got.begin(), got.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(want, got);
  // The statement's profile as the daemon archived it in its profile log.
  std::string profiles;
  EXPECT_TRUE(Eventually([&] {
    profiles = ArchivedProfiles(cluster_.root() + "/orvexd-1/profiles");
    return Contains(profiles, "Granted Reservation(");
  }, 60)) << profiles.substr(0, 2000);
  EXPECT_TRUE(Contains(profiles, "Resource reservation request"));
  EXPECT_TRUE(Contains(profiles, "Reservation Request(queue=root.rm"));
  EXPECT_TRUE(Contains(profiles, "Granted resource reservation"));
  EXPECT_TRUE(Contains(profiles, "Resources reserved"));
  EXPECT_TRUE(Eventually([&] {
    return Metric(0, "resource-broker.requests-released") == released + 1;
  })) << Metric(0, "resource-broker.requests-released");
  log = manager_->Log();
  ASSERT_GE(Count(log, "received", "Reserve"), 1);
  // Pseudo-distributed: the resources name the manager's nodes.
  std::string reserve;
  for (const auto& l : log) {
    if (l.direction == "received" && l.method == "Reserve") reserve = l.json;
  }
  EXPECT_TRUE(Contains(reserve, "127.0.0.1:804")) << reserve;
  EXPECT_EQ(1, Count(log, "received", "Release"));
  // Each daemon's scan started more scanner threads than its reservation's
  // cores carry: the query's resource managers asked for more, one core
  // each, on a node of the reservation.
  std::string expand;
  for (const auto& l : log) {
    if (l.direction == "received" && l.method == "Expand") expand = l.json;
  }
  EXPECT_GE(Count(log, "received", "Expand"), 1)
      << LinesWith(cluster_.orvexd(0).Log(), "vcore") << reserve;
  EXPECT_TRUE(Contains(expand, "\"v_cpu_cores\": 1")) << expand;
  EXPECT_TRUE(Contains(expand, "127.0.0.1:804")) << expand;

  // The manager forgets every handle (as after a restart): the next
  // reservation meets "unknown handle", registers again and succeeds.
  ASSERT_TRUE(Contains(manager_->Command("{\"cmd\": \"restart\"}"), "\"ok\": true"));
  // (The other daemons' expansions for the statement meet it too, and
  // register again on their own.)
  const int registers = RegistersFrom(manager_->Log(), "127.0.0.2");
  t = Type(cluster_.orvexd(1).hs2_port(), kGrouped, warehouse_.root());
  ASSERT_EQ(0, t.status) << t.error;
  EXPECT_EQ(registers + 1, RegistersFrom(manager_->Log(), "127.0.0.2"));
  EXPECT_TRUE(Contains(cluster_.orvexd(1).Log(), "Assuming Ruvel restart from error message: "));

  // A preemption of a running statement's reservation cancels that
  // statement with the preemption text; the next one runs.
  const std::string hold_sql = "SELECT sleep(600000) FROM shop.typed WHERE k = 1";
  ASSERT_EQ(0, system(("mkdir -p " + Quote(warehouse_.root() + "/hold")).c_str()));
  Typed held;
  const size_t before_hold = manager_->Log().size();
  std::thread holder([&] { held = Type(cluster_.orvexd(2).hs2_port(), hold_sql,
                                      warehouse_.root() + "/hold"); });
  std::string handle, reservation;
  ASSERT_TRUE(Eventually([&] {
    auto now = manager_->Log();
    for (size_t i = before_hold; i < now.size(); ++i) {
      const auto& l = now[i];
      if (l.direction != "sent" || l.method != "AMNotification") continue;
      Document d;
      d.Parse(l.json.c_str());
      if (d.HasParseError() || !d.IsObject() || !d.HasMember("allocated_reservation_ids")) continue;
      const Value& ids = d["allocated_reservation_ids"];
      if (!ids.IsArray() || ids.Empty()) continue;
      rapidjson::StringBuffer hb, rb;
      rapidjson::Writer<rapidjson::StringBuffer> hw(hb), rw(rb);
      d["am_handle"].Accept(hw);
      ids[0].Accept(rw);
      handle = hb.GetString();
      reservation = rb.GetString();
    }
    return Metric(2, "resource-broker.reservation-requests-fulfilled") >= 1 && !handle.empty();
  }));
  // The statement is running once the daemon counts it admitted.
  ASSERT_TRUE(Eventually([&] {
    return Metric(2, "admission-controller.root.rm.local-admitted") >= 1;
  }));
  std::string answer = manager_->Command(
      "{\"cmd\": \"am_notification\", \"fields\": {\"route_by_handle\": true, "
      "\"am_handle\": " + handle +
      ", \"preempted_reservation_ids\": [" + reservation + "]}}");
  EXPECT_TRUE(Contains(answer, "\"ok\": true")) << answer;
  holder.join();
  EXPECT_NE(0, held.status);
  EXPECT_TRUE(Contains(held.error, " was preempted")) << held.error << held.raw.substr(0, 2000);
  t = Type(cluster_.orvexd(2).hs2_port(), kGrouped, warehouse_.root());
  EXPECT_EQ(0, t.status) << t.error;
}

// The manager as a process that stops, dies and comes back, and a daemon's
// node manager going away. The broker's socket time-outs are short here so
// that a stopped manager fails a reservation in seconds; what counts is
// that every statement ends, with the broker's error or its rows.
TEST_F(RmClusterTest, ManagerStoppedOrKilledAndNodeManagerLost) {
  ASSERT_EQ("", StartCluster({"--resource_broker_send_timeout=4000",
                              "--resource_broker_recv_timeout=4000",
                              "--ruvel_registration_timeout_secs=6"}));
  Typed t = Type(cluster_.orvexd(0).hs2_port(), kGrouped, warehouse_.root());
  ASSERT_EQ(0, t.status) << t.error;

  // Stopped: the kernel still takes its connections, nothing answers. The
  // reservation ends once its calls and the registration they lead to time
  // out, and the statement fails with the broker's error.
  manager_->Signal(SIGSTOP);
  auto began = std::chrono::steady_clock::now();
  t = Type(cluster_.orvexd(0).hs2_port(), kGrouped, warehouse_.root());
  const double stopped_s =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  EXPECT_NE(0, t.status) << t.raw.substr(0, 2000);
  EXPECT_TRUE(Contains(t.error, "Failed to (re-)register Resource Broker with Ruvel.") ||
              Contains(t.error, "due to connectivity issues with Ruvel."))
      << t.error << t.raw.substr(0, 2000);
  // The failed statement left nothing running on the daemon.
  EXPECT_TRUE(Eventually([&] {
    return Metric(0, "admission-controller.root.rm.local-num-running") == 0;
  }));
  EXPECT_TRUE(cluster_.orvexd(0).process().Running());
  manager_->Signal(SIGCONT);
  // Service returns: the next statement registers again if it must and runs.
  bool served = Eventually([&] {
    t = Type(cluster_.orvexd(0).hs2_port(), kGrouped, warehouse_.root());
    return t.status == 0;
  }, 120);
  EXPECT_TRUE(served) << t.error;
  printf("stopped manager: the statement failed after %.1f s\n", stopped_s);

  // Killed and started again on its port, with no memory of any handle: the
  // next reservation meets the unknown handle, registers again and runs.
  const int registers = Count(manager_->Log(), "received", "Register");
  EXPECT_GE(registers, 3);
  manager_->Signal(SIGKILL);
  manager_.reset(new ScriptedRuvelManager(manager_port_));
  ASSERT_TRUE(Contains(manager_->Command(kNodes), "\"ok\": true"));
  EXPECT_TRUE(manager_->Log().empty());
  t = Type(cluster_.orvexd(1).hs2_port(), kGrouped, warehouse_.root());
  EXPECT_EQ(0, t.status) << t.error;
  auto log = manager_->Log();
  EXPECT_GE(Count(log, "received", "Register"), 1);
  EXPECT_GE(Count(log, "received", "Reserve"), 2);  // the refused one and the one after
  EXPECT_TRUE(Contains(cluster_.orvexd(1).Log(), "Assuming Ruvel restart from error message: "));

  // orvexd-3's node manager goes away: once the detector has missed enough
  // probes the daemon goes offline, leaves the membership and refuses
  // statements; the others serve.
  nm_[2].Close();
  EXPECT_TRUE(Eventually([&] { return Metric(2, "orvex-server.ready") == 0; }, 120));
  t = Type(cluster_.orvexd(2).hs2_port(), kGrouped, warehouse_.root());
  EXPECT_NE(0, t.status);
  EXPECT_TRUE(Contains(t.error, "This Orvex server is offline. Please retry your query later."))
      << t.error;
  EXPECT_TRUE(Contains(cluster_.orvexd(2).Log(),
                       "OrvexServer is going offline while local node-manager connectivity is bad"));
  // It leaves the membership, and the others schedule without it.
  EXPECT_EQ("", cluster_.AwaitMembership(2, {0, 1}));
  t = Type(cluster_.orvexd(1).hs2_port(), kGrouped, warehouse_.root());
  EXPECT_EQ(0, t.status) << t.error;
  // Back: online again, in the membership and serving.
  ASSERT_TRUE(nm_[2].Open());
  EXPECT_TRUE(Eventually([&] { return Metric(2, "orvex-server.ready") == 1; }, 120));
  EXPECT_EQ("", cluster_.AwaitMembership(3));
  EXPECT_TRUE(Contains(cluster_.orvexd(2).Log(),
                       "Node-manager connectivity has been restored. OrvexServer is now online"));
  t = Type(cluster_.orvexd(2).hs2_port(), kGrouped, warehouse_.root());
  EXPECT_EQ(0, t.status) << t.error;
  for (int d = 0; d < 3; ++d) EXPECT_TRUE(cluster_.orvexd(d).process().Running()) << d;
}

// The link of the "/queries" row whose statement holds 'marker' that
// cancels it (query id and token), or "".
std::string CancelLink(const std::string& page, const std::string& marker) {
  const size_t at = page.find(marker);
  if (at == std::string::npos) return "";
  const size_t row_end = page.find("</tr>", at);
  const size_t link = page.find("/cancel_query?", at);
  if (link == std::string::npos || link > row_end) return "";
  const size_t end = page.find('\'', link);
  if (end == std::string::npos) return "";
  return page.substr(link, end - link);
}

// A statement waiting in admission while its daemon goes offline (its node
// manager lost): once admitted it is refused by the scheduler with the
// scheduler's own text, its slot returns, and the daemon serves again once
// the node manager is back.
TEST_F(RmClusterTest, InFlightSchedulingRefusedWhileOffline) {
  pool_limits_ = "max_requests=1 max_queued=10";
  ASSERT_EQ("", StartCluster({"--queue_wait_timeout_ms=600000"}));
  const std::string pool = "admission-controller.root.rm.";
  const int port = cluster_.orvexd(0).hs2_port();
  const std::string hold_sql = "SELECT sleep(600000) FROM shop.typed WHERE k = 1";
  for (const char* dir : {"/hold", "/queued"}) {
    ASSERT_EQ(0, system(("mkdir -p " + Quote(warehouse_.root() + dir)).c_str()));
  }
  Typed held;
  std::thread holder([&] { held = Type(port, hold_sql, warehouse_.root() + "/hold"); });
  ASSERT_TRUE(Eventually([&] { return Metric(0, pool + "local-admitted") >= 1; }));
  Typed queued;
  std::thread waiter([&] { queued = Type(port, kGrouped, warehouse_.root() + "/queued"); });
  ASSERT_TRUE(Eventually([&] { return Metric(0, pool + "local-in-queue") == 1; }));

  nm_[0].Close();
  ASSERT_TRUE(Eventually([&] { return Metric(0, "orvex-server.ready") == 0; }, 120));
  // The running statement cancelled through the daemon's page: the queued
  // one is admitted and reaches the scheduler of an offline daemon.
  const std::string queries = "http://127.0.0.1:" + std::to_string(cluster_.orvexd(0).web_port());
  const std::string link = CancelLink(Capture("curl -s --max-time 60 " + Quote(queries + "/queries")),
                                      "sleep(600000)");
  ASSERT_NE("", link);
  EXPECT_FALSE(Contains(Capture("curl -s --max-time 60 " + Quote(queries + link)), "Error"));
  holder.join();
  waiter.join();
  EXPECT_NE(0, held.status);
  EXPECT_NE(0, queued.status);
  EXPECT_TRUE(Contains(queued.error, "This Orvex server is offine. Please retry your query later."))
      << queued.error << queued.raw.substr(0, 2000);
  EXPECT_TRUE(Eventually([&] {
    return Metric(0, pool + "local-num-running") == 0 && Metric(0, pool + "local-in-queue") == 0;
  }));

  ASSERT_TRUE(nm_[0].Open());
  EXPECT_TRUE(Eventually([&] { return Metric(0, "orvex-server.ready") == 1; }, 120));
  EXPECT_EQ("", cluster_.AwaitMembership(3));
  Typed t = Type(port, kGrouped, warehouse_.root());
  EXPECT_EQ(0, t.status) << t.error;
}

}  // namespace
}  // namespace e2e
}  // namespace orvex
