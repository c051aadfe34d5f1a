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
// statement's reservation.

#include <algorithm>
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

int Count(const std::vector<ScriptedRuvelManager::Logged>& log, const std::string& direction,
          const std::string& method) {
  int n = 0;
  for (const auto& l : log) n += l.direction == direction && l.method == method;
  return n;
}

class RmClusterTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ("", warehouse_.Create(10));
    manager_.reset(new ScriptedRuvelManager());
    // Three manager nodes on one host, told apart by port.
    ASSERT_TRUE(Contains(manager_->Command(
        "{\"cmd\": \"nodes\", \"nodes\": [\"127.0.0.1:8041\", \"127.0.0.1:8042\", "
        "\"127.0.0.1:8043\"]}"), "\"ok\": true"));
    const std::string root = warehouse_.root();
    WriteFile(root + "/hadoop.properties", "yarn.scheduler.include-port-in-node-name=true\n");
    WriteFile(root + "/pools.conf", "pool root.rm max_requests=10 max_queued=10 users=*\n"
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
    // Each daemon's callback service on its own address only.
    options.orvexd_own_flags = [](int, const std::string& host) {
      return std::vector<std::string>{"--ruvel_callback_bind_address=" + host,
                                      "--ruvel_callback_port=" + std::to_string(FreePort())};
    };
    options.orvexd_jvm_options = "-Dorvex.hadoop.config_file=" + root + "/hadoop.properties";
    ASSERT_EQ("", cluster_.Start(warehouse_, options));
  }
  void TearDown() override {
    cluster_.Stop();
    manager_.reset();
  }

  int64_t Metric(int d, const std::string& key) { return cluster_.orvexd(d).Metric(key); }

  Warehouse warehouse_;
  std::unique_ptr<ScriptedRuvelManager> manager_;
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

  // The manager forgets every handle (as after a restart): the next
  // reservation meets "unknown handle", registers again and succeeds.
  ASSERT_TRUE(Contains(manager_->Command("{\"cmd\": \"restart\"}"), "\"ok\": true"));
  const int registers = Count(manager_->Log(), "received", "Register");
  t = Type(cluster_.orvexd(1).hs2_port(), kGrouped, warehouse_.root());
  ASSERT_EQ(0, t.status) << t.error;
  EXPECT_EQ(registers + 1, Count(manager_->Log(), "received", "Register"));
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

}  // namespace
}  // namespace e2e
}  // namespace orvex
