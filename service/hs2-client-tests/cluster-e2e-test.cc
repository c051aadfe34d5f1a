// Copyright (c) the Orvex developers.
//
// A user's statements typed into a HiveServer2 client (Debian's Python
// Thrift library over bindings generated from our definitions) on a whole
// cluster of processes: pennard, corvane over a catalog directory, and one
// or three orvexd on 127.0.0.1/.2/.3 sharing one HDFS root. The rows of
// every SELECT must equal DuckDB's over the same files (as a multiset, in
// order where the statement orders uniquely); INSERTs are read back on every
// daemon and by DuckDB from the written files.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <limits>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "platform/java/statement-generator.h"
#include "service/hs2-client-tests/process-cluster.h"
#include "service/hs2-client-tests/scripted-catalog.h"

namespace orvex {
namespace e2e {
namespace {

using rapidjson::Document;
using rapidjson::Value;

// One statement's outcome as the client saw it.
struct Outcome {
  int status = -1;
  std::string error;
  std::string state;
  // Each value its text; NULL as "NULL"; a DOUBLE marked by 'doubles'.
  std::vector<std::vector<std::string>> rows;
  std::vector<std::vector<bool>> doubles;
  int64_t count = 0;
  std::string raw;
};

Outcome ParseOutcome(const Value& v) {
  Outcome o;
  o.raw = ToJson(v);
  if (!v.IsObject()) return o;
  o.status = v["status"].GetInt();
  if (v.HasMember("error") && v["error"].IsString()) o.error = v["error"].GetString();
  if (v.HasMember("state") && v["state"].IsString()) o.state = v["state"].GetString();
  if (v.HasMember("count")) o.count = v["count"].GetInt64();
  for (const Value& r : v["rows"].GetArray()) {
    std::vector<std::string> row;
    std::vector<bool> is_double;
    for (const Value& c : r.GetArray()) {
      is_double.push_back(c.IsNumber());
      if (c.IsNull()) {
        row.push_back("NULL");
      } else if (c.IsNumber()) {
        char buf[64];
        snprintf(buf, sizeof(buf), "%.17g", c.GetDouble());
        row.push_back(buf);
      } else {
        row.push_back(c.GetString());
      }
    }
    o.rows.push_back(row);
    o.doubles.push_back(is_double);
  }
  return o;
}

// The statements through the Python client (or hive-driver) on the daemon
// at 'port'; the Python client's session opened with 'session_options' (a
// JSON object of query options) when given.
std::vector<Outcome> RunStatements(int port, const std::vector<std::string>& sql,
                                   bool hive_driver = false, const std::string& session_options = "") {
  rapidjson::Document list(rapidjson::kArrayType);
  for (const std::string& s : sql) {
    list.PushBack(Value(s.c_str(), list.GetAllocator()), list.GetAllocator());
  }
  const std::string client =
      hive_driver ? NodeClient("hs2-rows.js", std::to_string(port))
                  : (session_options.empty() ? "" : "HS2_SESSION_OPTIONS=" + Quote(session_options) + " ") +
                        PythonClient("hs2-rows.py", std::to_string(port));
  std::string out = Capture("echo " + Quote(ToJson(list)) + " | " + client + " 2>&1");
  std::vector<Outcome> outcomes;
  size_t start = 0;
  while (start < out.size()) {
    size_t end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    Document d;
    d.Parse(out.substr(start, end - start).c_str());
    if (!d.HasParseError() && d.IsObject() && d.HasMember("sql")) {
      outcomes.push_back(ParseOutcome(d));
    }
    start = end + 1;
  }
  while (outcomes.size() < sql.size()) {
    Outcome broken;
    broken.error = "the client printed no line for this statement; its output:\n" + out;
    outcomes.push_back(broken);
  }
  return outcomes;
}

// A DOUBLE compared by value: sums may add in another order.
std::string Canonical(const std::string& v, bool is_double) {
  if (!is_double || v == "NULL") return v;
  char buf[64];
  snprintf(buf, sizeof(buf), "%.9g", strtod(v.c_str(), nullptr));
  return buf;
}

// "" when the fetched rows equal 'want' (DuckDB's; in order when 'ordered',
// else as multisets).
std::string CompareRows(const Outcome& got, std::vector<std::vector<std::string>> want, bool ordered) {
  if (got.status != 0) return "the statement failed: " + got.error + " " + got.raw.substr(0, 2000);
  std::vector<std::vector<std::string>> ours = got.rows;
  // Which columns are DOUBLE, as the client saw them.
  std::vector<bool> double_cols;
  for (const auto& r : got.doubles) {
    if (double_cols.size() < r.size()) double_cols.resize(r.size(), false);
    for (size_t i = 0; i < r.size(); ++i) double_cols[i] = double_cols[i] || r[i];
  }
  for (auto* rows : {&ours, &want}) {
    for (auto& r : *rows) {
      for (size_t i = 0; i < r.size() && i < double_cols.size(); ++i) {
        r[i] = Canonical(r[i], double_cols[i]);
      }
    }
  }
  if (!ordered) {
    std::sort(ours.begin(), ours.end());
    std::sort(want.begin(), want.end());
  }
  if (ours.size() != want.size()) {
    return "row counts differ: " + std::to_string(ours.size()) + " fetched, " +
           std::to_string(want.size()) + " from DuckDB";
  }
  for (size_t r = 0; r < ours.size(); ++r) {
    if (ours[r] != want[r]) {
      std::string a, b;
      for (const auto& v : ours[r]) a += v + "|";
      for (const auto& v : want[r]) b += v + "|";
      return "row " + std::to_string(r) + " differs: fetched " + a + " DuckDB " + b;
    }
  }
  return "";
}

// "" when the fetched rows equal DuckDB's rows of 'duck_sql'.
std::string CompareRows(const Outcome& got, const std::string& duck_sql, bool ordered) {
  std::string error;
  std::vector<std::vector<std::string>> want = DuckDbRows(duck_sql, &error);
  if (!error.empty()) return error;
  return CompareRows(got, want, ordered);
}

// A file with the block size the planner cuts it by.
void SetBlockSize(const std::string& path, int64_t bytes) {
  std::string v = std::to_string(bytes);
  ASSERT_EQ(0, setxattr(path.c_str(), "user.orvex.hdfs.block_size", v.data(), v.size(), 0))
      << path << ": " << strerror(errno);
}

// shop.events: three text files of 'rows_per_file' rows each, cut into
// ranges of 'block' bytes. Columns id BIGINT, customer_id INT, kind STRING
// (NULL every 11th), amount DECIMAL(12,2), flag BOOLEAN.
void WriteEvents(const std::string& hdfs_root, int rows_per_file, int64_t block) {
  ASSERT_EQ(0, system(("mkdir -p " + Quote(hdfs_root + "/e2e/events")).c_str()));
  const char* kinds[] = {"view", "click", "buy", "refund", "share"};
  for (int f = 0; f < 3; ++f) {
    const std::string path = hdfs_root + "/e2e/events/part-" + std::to_string(f) + ".txt";
    {
      std::ofstream out(path);
      for (int i = 0; i < rows_per_file; ++i) {
        const int64_t id = static_cast<int64_t>(f) * rows_per_file + i;
        const int64_t cents = (id * 7919) % 1000000;
        char amount[32];
        snprintf(amount, sizeof(amount), "%lld.%02lld", static_cast<long long>(cents / 100),
                 static_cast<long long>(cents % 100));
        out << id << "," << (id % 211) << "," << (id % 11 == 3 ? "\\N" : kinds[id % 5]) << ","
            << amount << "," << (id % 2 == 0 ? "true" : "false") << "\n";
      }
    }
    SetBlockSize(path, block);
  }
}

TCatalogObject EventsTable() {
  return Table("shop", "events",
               {Col("id", Type(TPrimitiveType::BIGINT)), Col("customer_id", Type(TPrimitiveType::INT)),
                Col("kind", Type(TPrimitiveType::STRING)),
                Col("amount", Type(TPrimitiveType::DECIMAL, 12, 2)),
                Col("flag", Type(TPrimitiveType::BOOLEAN))},
               "/e2e/events");
}

// DuckDB reading delimited text files like our text scanner: no quoting,
// no escapes, "\N" for NULL.
std::string DuckCsv(const std::string& glob, const std::string& columns) {
  return "read_csv('" + glob + "', delim=',', header=false, auto_detect=false, quote='', escape='', "
         "nullstr='\\N', columns={" + columns + "})";
}

// DuckDB's tables, as common table expressions before a statement: each
// name with the query it stands for.
std::string DuckWith(const std::map<std::string, std::string>& tables) {
  std::string with = "WITH ";
  for (const auto& t : tables) with += (with.size() > 5 ? ", " : "") + t.first + " AS (" + t.second + ")";
  return with + " ";
}

// The same tables for DuckDB, as common table expressions before a statement
// whose table names lose their "shop." prefix.
std::string DuckDbSql(const std::string& hdfs_root, const std::string& sql,
                      const std::map<std::string, std::string>& extra = {}) {
  auto csv = [&](const std::string& dir, const std::string& columns) {
    return DuckCsv(hdfs_root + dir + "/*", columns);
  };
  std::map<std::string, std::string> tables = {
      {"customers", csv("/e2e/customers",
                        "'id':'INTEGER','name':'VARCHAR','region':'VARCHAR','balance':'DECIMAL(10,2)'")},
      {"orders", "read_parquet('" + hdfs_root + "/e2e/orders/*.parq')"},
      {"events", csv("/e2e/events", "'id':'BIGINT','customer_id':'INTEGER','kind':'VARCHAR',"
                                    "'amount':'DECIMAL(12,2)','flag':'BOOLEAN'")},
  };
  for (const auto& e : extra) tables[e.first] = e.second;
  for (auto& t : tables) t.second = "SELECT * FROM " + t.second;
  std::string body = sql;
  for (size_t p; (p = body.find("shop.")) != std::string::npos;) body.erase(p, 5);
  return DuckWith(tables) + body;
}

// "" once the statements typed on the daemon at 'port' return DuckDB's
// rows of their 'expected' statements (as multisets), tried again for up
// to 'seconds' (a change reaches other daemons' planners through the
// catalog topic); else the first difference. The last outcomes in 'got'.
std::string EventuallyAnswers(int port, const std::vector<std::string>& sql,
                              const std::vector<std::string>& expected, const std::string& hdfs_root,
                              std::vector<Outcome>* got, int seconds = 120) {
  std::string diff;
  Eventually(
      [&] {
        *got = RunStatements(port, sql);
        diff.clear();
        for (size_t i = 0; i < sql.size() && diff.empty(); ++i) {
          diff = CompareRows((*got)[i], DuckDbSql(hdfs_root, expected[i]), false);
          if (!diff.empty()) diff = sql[i] + ": " + diff;
        }
        return diff.empty();
      },
      seconds);
  return diff;
}

struct SelectCase {
  const char* sql;
  bool ordered;
};

// Scans with predicates over text and Parquet, NULLs, DECIMAL, grouped
// aggregation, joins, ORDER BY with LIMIT.
const SelectCase kSelects[] = {
    {"SELECT id, name, balance FROM shop.customers WHERE balance > 500 AND region = 'north'", false},
    {"SELECT id, region FROM shop.customers WHERE region IS NULL", false},
    {"SELECT region, count(*), sum(balance), min(id), max(name) FROM shop.customers GROUP BY region", false},
    {"SELECT id, qty, price, note FROM shop.orders WHERE qty > 10 AND note IS NOT NULL", false},
    {"SELECT note, count(*), sum(qty), sum(price) FROM shop.orders GROUP BY note", false},
    {"SELECT o.id, c.name, o.qty FROM shop.orders o JOIN shop.customers c ON o.customer_id = c.id "
     "WHERE o.qty > 5 ORDER BY o.id LIMIT 25",
     true},
    {"SELECT c.region, count(*), sum(o.qty) FROM shop.orders o JOIN shop.customers c "
     "ON o.customer_id = c.id GROUP BY c.region",
     false},
    {"SELECT kind, count(*), sum(amount), count(customer_id) FROM shop.events GROUP BY kind", false},
    {"SELECT id, amount, flag FROM shop.events WHERE amount < 100 AND kind IS NOT NULL", false},
    {"SELECT count(*), sum(id), min(amount), max(amount) FROM shop.events", false},
    {"SELECT id, balance FROM shop.customers ORDER BY balance DESC, id LIMIT 10", true},
    {"SELECT e.kind, c.region, count(*) FROM shop.events e JOIN shop.customers c "
     "ON e.customer_id = c.id WHERE e.flag GROUP BY e.kind, c.region",
     false},
    // NULL columns in terms of a UNION ALL take the type of the other terms.
    {"SELECT id, region, balance FROM shop.customers WHERE id < 4 UNION ALL SELECT NULL, NULL, NULL "
     "UNION ALL SELECT 99, 'x', NULL UNION ALL SELECT NULL, region, balance FROM shop.customers "
     "WHERE id = 5",
     false},
    {"SELECT id, CASE WHEN id > 2 THEN NULL END + balance, coalesce(CASE WHEN id > 3 THEN NULL END, "
     "balance) FROM shop.customers WHERE id < 6",
     false},
};

// One scan node's placement as the coordinator's scheduler logged it (at
// verbose level 2): the bytes and ranges each executing backend reads, and
// the largest range.
struct ScanPlacement {
  std::string line;
  std::map<std::string, int64_t> bytes;
  std::map<std::string, int64_t> ranges;
  int64_t largest = 0;
};

// Every placement logged in 'log'. The lines of one scan node follow its
// "Total remote scan volume = " line on the thread that scheduled the
// statement (the third field of a log line's prefix), so statements
// scheduled at the same time are told apart.
std::vector<ScanPlacement> LoggedPlacements(const std::string& log) {
  const std::string kServer = "ScanRangeAssignment: server=";
  const std::string kNode = " node_id=";
  const std::string kRanges = " ranges=";
  std::vector<ScanPlacement> out;
  std::map<std::string, std::map<std::string, ScanPlacement>> open;
  auto flush = [&](const std::string& thread) {
    for (auto& node : open[thread]) out.push_back(std::move(node.second));
    open.erase(thread);
  };
  std::istringstream in(log);
  std::string line;
  while (std::getline(in, line)) {
    const bool starts = line.find("Total remote scan volume = ") != std::string::npos;
    const size_t at = line.find(kServer);
    if (!starts && at == std::string::npos) continue;
    std::istringstream prefix(line);
    std::string level, time, thread;
    prefix >> level >> time >> thread;
    if (starts) {
      flush(thread);
      open[thread];
      continue;
    }
    size_t p = line.find(kNode, at);
    if (p == std::string::npos) continue;
    const std::string server = line.substr(at + kServer.size(), p - at - kServer.size());
    while (p != std::string::npos) {
      const size_t id = p + kNode.size();
      const size_t ranges_at = line.find(kRanges, id);
      if (ranges_at == std::string::npos) break;
      const size_t next = line.find(kNode, ranges_at);
      const std::string ranges = line.substr(ranges_at, next == std::string::npos ? std::string::npos : next - ranges_at);
      ScanPlacement& placement = open[thread][line.substr(id, ranges_at - id)];
      placement.line = line.substr(0, 400);
      placement.bytes[server] += 0;
      placement.ranges[server] += 0;
      for (size_t l = ranges.find("length="); l != std::string::npos; l = ranges.find("length=", l + 1)) {
        const int64_t length = strtoll(ranges.c_str() + l + 7, nullptr, 10);
        placement.bytes[server] += length;
        placement.ranges[server] += 1;
        placement.largest = std::max(placement.largest, length);
      }
      p = next;
    }
  }
  while (!open.empty()) flush(open.begin()->first);
  return out;
}

// The least and greatest of a per-backend figure over 'backends' backends
// (one that reads nothing is not in the map: 0).
std::pair<int64_t, int64_t> Spread(const std::map<std::string, int64_t>& per_backend, size_t backends) {
  int64_t lo = std::numeric_limits<int64_t>::max(), hi = 0;
  for (const auto& b : per_backend) {
    lo = std::min(lo, b.second);
    hi = std::max(hi, b.second);
  }
  if (per_backend.size() < backends) lo = 0;
  return {lo, hi};
}

std::string Describe(const ScanPlacement& p) {
  std::string text;
  for (const auto& b : p.bytes) {
    text += "\n  " + b.first + ": " + std::to_string(b.second) + " bytes in " +
            std::to_string(p.ranges.at(b.first)) + " ranges";
  }
  return text + "\n  largest range " + std::to_string(p.largest) + "; " + p.line;
}

// "" when every backend was given bytes within the largest range of every
// other one (reads by locality, balanced by bytes).
std::string BytesBalanced(const ScanPlacement& p, size_t backends) {
  std::pair<int64_t, int64_t> s = Spread(p.bytes, backends);
  if (s.second - s.first <= p.largest) return "";
  return "assigned bytes differ by more than the largest range:" + Describe(p);
}

// "" when the ranges went round robin: counts within one of each other.
std::string RoundRobin(const ScanPlacement& p, size_t backends) {
  std::pair<int64_t, int64_t> s = Spread(p.ranges, backends);
  if (s.second - s.first <= 1) return "";
  return "ranges not spread round robin:" + Describe(p);
}

// The log written by 'd' since it was 'from' bytes long.
std::string LogSince(const ClusterDaemon& d, size_t from) {
  std::string log = d.Log();
  return from < log.size() ? log.substr(from) : "";
}

// No sanitizer report or fatal check in a daemon's log.
std::string Report(const ClusterDaemon& d) {
  std::string log = d.Log();
  for (const char* mark : {"ERROR: AddressSanitizer", "runtime error:", "Check failed:"}) {
    size_t at = log.find(mark);
    if (at != std::string::npos) return d.name() + ": " + log.substr(at, 4000);
  }
  return "";
}

// A cluster layout of the table.
struct Layout {
  const char* name;
  int num_orvexd;
  bool one_ip;
  // The planner's replica hosts ("" for every daemon's IP).
  const char* data_hosts;
};

class ClusterTest : public ::testing::TestWithParam<Layout> {
 protected:
  void SetUp() override {
    warehouse_.AddTable(EventsTable());
    ASSERT_NO_FATAL_FAILURE(AddTables());
    ASSERT_EQ("", warehouse_.Create());
    WriteEvents(warehouse_.hdfs_root(), 4000, 16 << 10);
    ASSERT_NO_FATAL_FAILURE(WriteFiles());
    ClusterOptions options;
    options.num_orvexd = GetParam().num_orvexd;
    options.one_ip = GetParam().one_ip;
    if (*GetParam().data_hosts != '\0') {
      options.orvexd_jvm_options = std::string("-Dorvex.planner.data_hosts=") + GetParam().data_hosts;
    }
    options.ddl = {"CREATE TABLE shop.byregion (id INT, balance DECIMAL(10,2)) "
                   "PARTITIONED BY (region STRING)",
                   "CREATE TABLE shop.pq_sink (id BIGINT, qty INT, note STRING) STORED AS PARQUET"};
    // The scheduler logs each scan node's placement: bytes per daemon.
    options.orvexd_flags = {"--vmodule=simple-scheduler=2"};
    AddDdl(&options.ddl);
    ASSERT_EQ("", cluster_.Start(warehouse_, options));
  }

  // What a derived fixture adds: catalog objects before the warehouse is
  // written, their files after, DDL before the cluster starts.
  virtual void AddTables() {}
  virtual void WriteFiles() {}
  virtual void AddDdl(std::vector<std::string>* /*ddl*/) {}

  void LoadOfSixteenClients();

  Warehouse warehouse_;
  ProcessCluster cluster_;
};

// Every SELECT of the table typed on the first daemon (and, on three, the
// first cases on the others too, and the whole table through hive-driver
// on the last) answers DuckDB's rows; on three daemons the scan ranges are
// spread over all three.
TEST_P(ClusterTest, SelectsEqualDuckDb) {
  const int n = cluster_.num_orvexd();
  const size_t log_before = cluster_.orvexd(0).Log().size();
  std::vector<int64_t> fragments_before, ranges_before;
  for (int i = 0; i < n; ++i) {
    fragments_before.push_back(cluster_.orvexd(i).Metric("orvex-server.num-fragments"));
    ranges_before.push_back(cluster_.orvexd(i).Metric("orvex-server.scan-ranges.total"));
  }
  std::vector<std::string> sql;
  for (const SelectCase& c : kSelects) sql.push_back(c.sql);
  for (int d = 0; d < n; ++d) {
    std::vector<Outcome> got = RunStatements(cluster_.orvexd(d).hs2_port(), sql);
    for (size_t i = 0; i < sql.size(); ++i) {
      EXPECT_EQ("", CompareRows(got[i], DuckDbSql(cluster_.hdfs_root(), sql[i]), kSelects[i].ordered))
          << cluster_.orvexd(d).name() << ": " << sql[i];
    }
    if (d == 0) {
      // Statements coordinated by the first daemon ran fragments on every
      // daemon, and every daemon read ranges: the scheduler spread them.
      int64_t assigned = 0, local = 0;
      for (int i = 0; i < n; ++i) {
        EXPECT_GT(cluster_.orvexd(i).Metric("orvex-server.num-fragments"), fragments_before[i])
            << cluster_.orvexd(i).name();
        EXPECT_GT(cluster_.orvexd(i).Metric("orvex-server.scan-ranges.total"), ranges_before[i])
            << cluster_.orvexd(i).name();
      }
      assigned = cluster_.orvexd(0).Metric("simple-scheduler.assignments.total");
      local = cluster_.orvexd(0).Metric("simple-scheduler.local-assignments.total");
      // With every daemon's IP a replica host every read is local; with
      // replicas only on a host without a daemon every read is remote (and
      // spread round robin, as the ranges per daemon show).
      EXPECT_GT(assigned, 0);
      EXPECT_EQ(*GetParam().data_hosts == '\0' ? assigned : 0, local);
      // Each scan node's placement: with every daemon on its own IP and
      // every IP a replica host, bytes per daemon within the largest range
      // of one another; with every read remote, or all daemons on one IP,
      // range after range on the next daemon.
      std::vector<ScanPlacement> placements = LoggedPlacements(LogSince(cluster_.orvexd(0), log_before));
      EXPECT_GE(placements.size(), sizeof(kSelects) / sizeof(kSelects[0]));
      bool spread = false;
      for (const ScanPlacement& p : placements) {
        const bool by_bytes = !GetParam().one_ip && *GetParam().data_hosts == '\0';
        EXPECT_EQ("", by_bytes ? BytesBalanced(p, n) : RoundRobin(p, n));
        spread = spread || p.bytes.size() == static_cast<size_t>(n);
      }
      EXPECT_TRUE(spread) << "no scan was read by every daemon";
      // The other daemons as coordinators: the first cases are enough.
      sql.resize(3);
    }
  }
  // The whole table again through the other client, on the last daemon.
  sql.clear();
  for (const SelectCase& c : kSelects) sql.push_back(c.sql);
  std::vector<Outcome> got = RunStatements(cluster_.orvexd(n - 1).hs2_port(), sql, true);
  for (size_t i = 0; i < sql.size(); ++i) {
    EXPECT_EQ("", CompareRows(got[i], DuckDbSql(cluster_.hdfs_root(), sql[i]), kSelects[i].ordered))
        << "hive-driver on " << cluster_.orvexd(n - 1).name() << ": " << sql[i];
  }
  if (n == 3 && !GetParam().one_ip && *GetParam().data_hosts == '\0') LoadOfSixteenClients();
}

// 16 clients, spread over the three daemons, run the table for a while
// (ORVEX_CLUSTER_LOAD_SECONDS, 120 by default): every result equals the
// table's rows, and every scan placed under load holds the byte balance.
void ClusterTest::LoadOfSixteenClients() {
  const char* env_seconds = getenv("ORVEX_CLUSTER_LOAD_SECONDS");
  const std::string seconds = env_seconds != nullptr ? env_seconds : "120";
  std::vector<size_t> logs_before;
  std::string ports;
  for (int d = 0; d < 3; ++d) {
    logs_before.push_back(cluster_.orvexd(d).Log().size());
    ports += (d == 0 ? "" : ",") + std::to_string(cluster_.orvexd(d).hs2_port());
  }
  rapidjson::Document list(rapidjson::kArrayType);
  for (const SelectCase& c : kSelects) list.PushBack(Value(c.sql, list.GetAllocator()), list.GetAllocator());
  const std::string out = Capture("echo " + Quote(ToJson(list)) + " | " +
                                  PythonClient("hs2-rows.py", ports + " load 16 " + seconds) + " 2>&1");
  Document d;
  d.Parse(out.substr(out.rfind('{', out.find_last_not_of("\n"))).c_str());
  ASSERT_TRUE(!d.HasParseError() && d.IsObject() && d.HasMember("statements")) << out;
  EXPECT_EQ(0, d["failed"].GetInt()) << out;
  EXPECT_GT(d["statements"].GetInt64(), static_cast<int64_t>(sizeof(kSelects) / sizeof(kSelects[0])));
  std::cout << "16 clients on three daemons: " << d["statements"].GetInt64() << " statements in "
            << d["seconds"].GetDouble() << " s, " << d["per_second"].GetDouble()
            << " statements/s" << std::endl;
  size_t placed = 0;
  for (int i = 0; i < 3; ++i) {
    for (const ScanPlacement& p : LoggedPlacements(LogSince(cluster_.orvexd(i), logs_before[i]))) {
      ++placed;
      EXPECT_EQ("", BytesBalanced(p, 3)) << cluster_.orvexd(i).name();
    }
    EXPECT_EQ("", Report(cluster_.orvexd(i)));
  }
  EXPECT_GE(placed, static_cast<size_t>(d["statements"].GetInt64()));
}

// What an INSERT left in the staging directory below 'dir' (the query's
// own directory goes with its files; the empty staging directory stays).
std::string StagedEntries(const std::string& dir) {
  return Capture("cd " + Quote(dir) + " && find . -path './.orvex_insert_staging/*' 2>&1");
}

// INSERTs typed on the first daemon into a text table, a partitioned text
// table (dynamic partitions, a NULL key among them, and a static one) and
// a Parquet table: the rows read back through every daemon, and DuckDB
// reading the written files, equal DuckDB's rows of the INSERT's SELECT;
// no staging directory is left.
TEST_P(ClusterTest, InsertsReadBackOnEveryDaemon) {
  const std::string root = cluster_.hdfs_root();
  std::vector<Outcome> inserts = RunStatements(
      cluster_.orvexd(0).hs2_port(),
      {"INSERT INTO shop.sink SELECT id FROM shop.customers WHERE id % 3 = 0",
       "INSERT INTO shop.byregion PARTITION (region) SELECT id, balance, region FROM shop.customers",
       "INSERT INTO shop.byregion PARTITION (region='extra') SELECT id, balance FROM shop.customers "
       "WHERE id < 5",
       // Characters with a byte the hive-compatible escapes take (0xC3,
       // 0xBF), one without: the directory names stay UTF-8 text, and the
       // rows are read back under the exact values.
       "INSERT INTO shop.byregion PARTITION (region='Z\xc3\xbcrich') SELECT id, balance FROM "
       "shop.customers WHERE id < 3",
       "INSERT INTO shop.byregion PARTITION (region) SELECT id, balance, "
       "CASE WHEN id % 2 = 0 THEN 'caf\xc3\xa9' WHEN id % 3 = 0 THEN '\xc2\xbfs\xc3\xad?' "
       "ELSE '\xe2\x82\xac' END FROM shop.customers WHERE id < 12",
       "INSERT INTO shop.pq_sink SELECT id, qty, note FROM shop.orders WHERE qty > 8"});
  for (const Outcome& o : inserts) ASSERT_EQ(0, o.status) << o.error << " " << o.raw;

  struct ReadBack {
    std::string ours;      // typed through HiveServer2 on each daemon
    std::string expected;  // DuckDB over the source tables
    std::string files;     // DuckDB over the written files
  };
  const std::string byregion_files = "read_csv('" + root + "/warehouse/shop/byregion/*/*', delim=',', "
                                     "header=false, auto_detect=false, quote='', escape='', nullstr='\\N', "
                                     "columns={'id':'INTEGER','balance':'DECIMAL(10,2)'})";
  const ReadBack kReadBacks[] = {
      {"SELECT id FROM shop.sink", "SELECT id FROM shop.customers WHERE id % 3 = 0",
       "SELECT * FROM read_csv('" + root + "/e2e/sink/*', delim=',', header=false, auto_detect=false, "
       "columns={'id':'INTEGER'})"},
      {"SELECT region, count(*), sum(balance), sum(id) FROM shop.byregion GROUP BY region",
       "SELECT region, count(*), sum(balance), sum(id) FROM (SELECT region, balance, id FROM "
       "shop.customers UNION ALL SELECT 'extra', balance, id FROM shop.customers WHERE id < 5 "
       "UNION ALL SELECT 'Z\xc3\xbcrich', balance, id FROM shop.customers WHERE id < 3 "
       "UNION ALL SELECT CASE WHEN id % 2 = 0 THEN 'caf\xc3\xa9' WHEN id % 3 = 0 THEN "
       "'\xc2\xbfs\xc3\xad?' ELSE '\xe2\x82\xac' END, balance, id FROM shop.customers WHERE id < 12) t "
       "GROUP BY region",
       ""},
      {"SELECT count(*), sum(balance), sum(id) FROM shop.byregion",
       "SELECT count(*), sum(balance), sum(id) FROM (SELECT balance, id FROM shop.customers "
       "UNION ALL SELECT balance, id FROM shop.customers WHERE id < 5 "
       "UNION ALL SELECT balance, id FROM shop.customers WHERE id < 3 "
       "UNION ALL SELECT balance, id FROM shop.customers WHERE id < 12) t",
       "SELECT count(*), sum(balance), sum(id) FROM " + byregion_files},
      {"SELECT id, qty, note FROM shop.pq_sink", "SELECT id, qty, note FROM shop.orders WHERE qty > 8",
       "SELECT id, qty, note FROM read_parquet('" + root + "/warehouse/shop/pq_sink/*')"},
      // Planned from the row groups' counts (a Parquet table, nothing read
      // but the rows).
      {"SELECT count(*) FROM shop.pq_sink", "SELECT count(*) FROM shop.orders WHERE qty > 8",
       "SELECT count(*) FROM read_parquet('" + root + "/warehouse/shop/pq_sink/*')"},
  };
  std::vector<std::string> sql, expected_sql;
  for (const ReadBack& r : kReadBacks) {
    sql.push_back(r.ours);
    expected_sql.push_back(r.expected);
  }
  for (int d = 0; d < cluster_.num_orvexd(); ++d) {
    // The new partitions and files reach the daemons' planners through the
    // catalog topic a heartbeat or so later (also the coordinating one's,
    // for files added to partitions it already knew).
    std::vector<Outcome> got;
    const std::string diff = EventuallyAnswers(cluster_.orvexd(d).hs2_port(), sql, expected_sql, root, &got);
    EXPECT_EQ("", diff) << cluster_.orvexd(d).name() << "; the table's files:\n"
                        << Capture("cd " + Quote(root) + " && find warehouse/shop/byregion");
    for (size_t i = 0; i < sql.size(); ++i) {
      EXPECT_EQ("", CompareRows(got[i], DuckDbSql(root, kReadBacks[i].expected), false))
          << cluster_.orvexd(d).name() << ": " << sql[i];
    }
  }
  for (const ReadBack& r : kReadBacks) {
    if (r.files.empty()) continue;
    // What the sinks wrote, as an independent reader sees the files.
    std::string error;
    std::vector<std::vector<std::string>> from_files = DuckDbRows(r.files, &error);
    std::vector<std::vector<std::string>> expected = DuckDbRows(DuckDbSql(root, r.expected), &error);
    ASSERT_EQ("", error);
    std::sort(from_files.begin(), from_files.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(expected, from_files) << r.files;
  }
  EXPECT_EQ("", StagedEntries(root + "/e2e/sink"));
  EXPECT_EQ("", StagedEntries(root + "/warehouse/shop/byregion"));
  EXPECT_EQ("", StagedEntries(root + "/warehouse/shop/pq_sink"));
}

// Each INSERT typed on the first daemon is seen by the next statement of
// the same client at once, with no waiting: the INSERT's own catalog update
// is applied to the coordinating daemon's planner before the INSERT ends,
// and a catalog topic delta carrying an older copy of the table (published
// before the INSERT) must not undo it. Rounds alternate between a new
// static partition and files added to a partition the daemon knows.
TEST_P(ClusterTest, InsertThenSelectAtOnce) {
  const std::string root = cluster_.hdfs_root();
  const std::string files = "read_csv('" + root + "/warehouse/shop/byregion/*/*', delim=',', "
                            "header=false, auto_detect=false, quote='', escape='', nullstr='\\N', "
                            "columns={'id':'INTEGER','balance':'DECIMAL(10,2)'})";
  const std::string count_sql = "SELECT count(*), sum(id) FROM shop.byregion";
  std::vector<std::string> sql;
  const int kRounds = 8;
  for (int r = 0; r < kRounds; ++r) {
    const std::string partition = r % 2 == 0 ? "round" + std::to_string(r) : "again";
    sql.push_back("INSERT INTO shop.byregion PARTITION (region='" + partition +
                  "') SELECT id, balance FROM shop.customers WHERE id < " + std::to_string(r + 3));
    sql.push_back(count_sql);
  }
  std::vector<Outcome> got = RunStatements(cluster_.orvexd(0).hs2_port(), sql);
  int64_t rows = 0, ids = 0;
  for (int r = 0; r < kRounds; ++r) {
    ASSERT_EQ(0, got[2 * r].status) << sql[2 * r] << ": " << got[2 * r].raw;
    // customers' ids start at 0: round r adds ids 0 .. r + 2.
    rows += r + 3;
    ids += (r + 2) * (r + 3) / 2;
    const Outcome& read = got[2 * r + 1];
    ASSERT_EQ(0, read.status) << read.raw;
    ASSERT_EQ(1u, read.rows.size()) << read.raw;
    EXPECT_EQ(std::to_string(rows), read.rows[0][0]) << "after " << sql[2 * r];
    EXPECT_EQ(std::to_string(ids), read.rows[0][1]) << "after " << sql[2 * r];
  }
  // The written files, as an independent reader sees them, hold the same.
  EXPECT_EQ("", CompareRows(RunStatements(cluster_.orvexd(0).hs2_port(), {count_sql})[0],
                            "SELECT count(*), sum(id) FROM " + files, false));
}

// The first statements of the table on daemon 'd': "" when each equals
// DuckDB's rows.
std::string FirstSelectsAnswer(ProcessCluster& cluster, int d, size_t count = 4) {
  std::vector<std::string> sql;
  for (size_t i = 0; i < count; ++i) sql.push_back(kSelects[i].sql);
  std::vector<Outcome> got = RunStatements(cluster.orvexd(d).hs2_port(), sql);
  for (size_t i = 0; i < sql.size(); ++i) {
    std::string diff = CompareRows(got[i], DuckDbSql(cluster.hdfs_root(), sql[i]), kSelects[i].ordered);
    if (!diff.empty()) return cluster.orvexd(d).name() + ": " + sql[i] + ": " + diff;
  }
  return "";
}

// A statement held at its first page on the first daemon while 'harm' is
// done; the outcome once the client (HiveServer2, or Quendle) fetched on.
Outcome HeldStatement(ProcessCluster& cluster, const std::function<void()>& harm,
                      bool quendle = false) {
  const std::string go = cluster.root() + "/go";
  unlink(go.c_str());
  Outcome broken;
  const std::string sql = Quote("SELECT id, kind, amount FROM shop.big");
  const std::string command =
      quendle ? "timeout 900 /usr/bin/python3 " + Quote(std::string(ORVEX_E2E_DIR) + "/quendle-load.py") +
                    " " + Quote(ORVEX_OWN_SERVICE_PY) + " hold " +
                    std::to_string(cluster.orvexd(0).quendle_port()) + " " + sql + " " + Quote(go)
              : PythonClient("hs2-rows.py", std::to_string(cluster.orvexd(0).hs2_port()) + " hold " +
                                                sql + " " + Quote(go));
  FILE* client = popen((command + " 2>&1").c_str(), "r");
  if (client == nullptr) return broken;
  char line[1 << 16];
  std::string first = fgets(line, sizeof(line), client) != nullptr ? line : "";
  Document d;
  d.Parse(first.c_str());
  if (!d.IsObject() || !d["more"].IsBool() || !d["more"].GetBool()) {
    broken.error = "the first page: " + first;
    pclose(client);
    return broken;
  }
  harm();
  WriteFile(go, "go");
  std::string rest;
  while (fgets(line, sizeof(line), client) != nullptr) rest += line;
  pclose(client);
  Document end;
  end.Parse(rest.c_str());
  if (!end.IsObject()) {
    broken.error = "the client's end: " + rest;
    return broken;
  }
  return ParseOutcome(end);
}

// "" when the held statement failed with an error or returned every row.
std::string FailedOrComplete(const Outcome& o, int64_t total) {
  if (o.status == 0) {
    return o.count == total ? "" : "a short result reported complete: " + o.raw;
  }
  if (o.error.empty()) return "a failure without a message: " + o.raw;
  std::cout << "The statement failed: " << o.error << std::endl;
  return "";
}

// What a daemon still holds of statements: registered queries and fragment
// instances' threads; "" when nothing.
std::string StillRegistered(const ClusterDaemon& d) {
  const std::string web = "http://127.0.0.1:" + std::to_string(d.web_port());
  const std::string queries = Capture("curl -s --max-time 60 " + Quote(web + "/inflight_query_ids"));
  const std::string threads =
      Capture("curl -s --max-time 60 " + Quote(web + "/threadz?group=orvex-server"));
  std::string what;
  if (queries.find_first_not_of(" \n") != std::string::npos) what += " queries: " + queries;
  if (threads.find("exec-plan-fragment") != std::string::npos) what += " a fragment instance's thread";
  if (threads.find("Thread Group") == std::string::npos) what += " no thread page: " + threads.substr(0, 200);
  return what.empty() ? "" : d.name() + ":" + what;
}

// "" once 'd' holds nothing of statements, else what it still holds.
std::string NothingLeft(const ClusterDaemon& d) {
  std::string left;
  Eventually([&] { return (left = StillRegistered(d)).empty(); }, 120);
  return left;
}

class ClusterFaultTest : public ::testing::Test {
 protected:
  static constexpr int kBigRowsPerFile = 150000;

  void SetUp() override {
    warehouse_.AddTable(EventsTable());
    TCatalogObject big = EventsTable();
    big.table.tbl_name = "big";
    big.table.hdfs_table.hdfsBaseDir = "/e2e/big";
    for (auto& p : big.table.hdfs_table.partitions) p.second.__set_location("/e2e/big");
    warehouse_.AddTable(big);
    ASSERT_EQ("", warehouse_.Create());
    WriteEvents(warehouse_.hdfs_root(), 4000, 16 << 10);
    // A table whose rows outgrow the exchange's small buffer many times, so
    // the senders of a statement still run while its client fetches.
    ASSERT_EQ(0, system(("mkdir -p " + Quote(warehouse_.hdfs_root() + "/e2e/big")).c_str()));
    WriteEvents(warehouse_.hdfs_root() + "/big-tmp", kBigRowsPerFile, 1 << 20);
    ASSERT_EQ(0, system(("mv " + Quote(warehouse_.hdfs_root() + "/big-tmp/e2e/events") + "/* " +
                         Quote(warehouse_.hdfs_root() + "/e2e/big") + " && rm -rf " +
                         Quote(warehouse_.hdfs_root() + "/big-tmp"))
                            .c_str()));
    ClusterOptions options;
    options.num_orvexd = 3;
    options.orvexd_flags = {"--exchg_node_buffer_size_bytes=131072"};
    options.ddl = {"CREATE TABLE shop.byregion (id INT, balance DECIMAL(10,2)) "
                   "PARTITIONED BY (region STRING)"};
    ASSERT_EQ("", cluster_.Start(warehouse_, options));
  }

  void TearDown() override {
    for (int i = 0; i < cluster_.num_orvexd(); ++i) EXPECT_EQ("", Report(cluster_.orvexd(i)));
    EXPECT_EQ("", Report(cluster_.corvane()));
  }

  Warehouse warehouse_;
  ProcessCluster cluster_;
};

// A daemon that runs part of a statement is killed with SIGKILL while the
// client fetches from the coordinator: the statement ends with an error
// unless every row arrived (never a short result reported complete); once
// the membership dropped the daemon, the survivors answer the next
// statements; restarted, it joins again and takes part.
TEST_F(ClusterFaultTest, DaemonKilledWhileTheClientFetches) {
  int64_t fragments_before = 0;
  Outcome outcome = HeldStatement(cluster_, [&] {
    fragments_before = cluster_.orvexd(1).Metric("orvex-server.num-fragments");
    cluster_.orvexd(1).process().Stop();
  });
  EXPECT_EQ("", FailedOrComplete(outcome, 3LL * kBigRowsPerFile));
  // The survivors keep nothing of the statement.
  EXPECT_EQ("", NothingLeft(cluster_.orvexd(0)));
  EXPECT_EQ("", NothingLeft(cluster_.orvexd(2)));

  ASSERT_EQ("", cluster_.AwaitMembership(2));
  EXPECT_EQ("", FirstSelectsAnswer(cluster_, 0));
  EXPECT_EQ("", FirstSelectsAnswer(cluster_, 2));

  ASSERT_EQ("", cluster_.orvexd(1).Start(cluster_.options().ready_timeout));
  ASSERT_EQ("", cluster_.AwaitMembership(3));
  const std::string backends =
      Capture("curl -s --max-time 60 " +
              Quote("http://127.0.0.1:" + std::to_string(cluster_.orvexd(0).web_port()) + "/backends?raw"));
  EXPECT_NE(std::string::npos, backends.find("Known Backends (3)")) << backends;
  EXPECT_NE(std::string::npos, backends.find(cluster_.orvexd(1).backend_address())) << backends;
  EXPECT_EQ("", FirstSelectsAnswer(cluster_, 0, sizeof(kSelects) / sizeof(kSelects[0])));
  // The restarted daemon read ranges of statements it did not coordinate.
  EXPECT_GT(cluster_.orvexd(1).Metric("orvex-server.scan-ranges.total"), 0);
  EXPECT_GT(fragments_before, 0) << "the killed daemon ran no part of the statement";
}

// The same over Quendle: the daemon running part of the statement killed
// with SIGKILL while the client fetches; the fetch raises (never has_more
// false after fewer rows) and the survivors keep nothing of it.
TEST_F(ClusterFaultTest, DaemonKilledWhileAQuendleClientFetches) {
  Outcome outcome = HeldStatement(cluster_, [&] { cluster_.orvexd(1).process().Stop(); }, true);
  EXPECT_EQ("", FailedOrComplete(outcome, 3LL * kBigRowsPerFile));
  EXPECT_EQ("", NothingLeft(cluster_.orvexd(0)));
  EXPECT_EQ("", NothingLeft(cluster_.orvexd(2)));
  ASSERT_EQ("", cluster_.AwaitMembership(2));
  EXPECT_EQ("", FirstSelectsAnswer(cluster_, 0));
}

// corvane stopped (SIGSTOP until pennard counts it lost) and killed with
// SIGKILL: the daemons answer SELECTs from the catalog they hold; once
// restarted over the same directory it serves the catalog again (an
// INSERT's new partitions reach every daemon).
TEST_F(ClusterFaultTest, CorvaneStoppedAndKilled) {
  const int64_t live = cluster_.pennard().Metric("statestore.live-backends");
  ASSERT_EQ(4, live);
  cluster_.corvane().process().Signal(SIGSTOP);
  EXPECT_TRUE(Eventually([&] { return cluster_.pennard().Metric("statestore.live-backends") == 3; }))
      << cluster_.pennard().Metric("statestore.live-backends");
  for (int d = 0; d < 3; ++d) EXPECT_EQ("", FirstSelectsAnswer(cluster_, d, 2));
  cluster_.corvane().process().Signal(SIGCONT);

  cluster_.corvane().process().Stop();
  for (int d = 0; d < 3; ++d) EXPECT_EQ("", FirstSelectsAnswer(cluster_, d, 2));

  ASSERT_EQ("", cluster_.corvane().Start(cluster_.options().ready_timeout));
  for (int d = 0; d < 3; ++d) {
    EXPECT_TRUE(Eventually([&] { return cluster_.orvexd(d).Metric("catalog.ready") == 1; }));
  }
  Outcome insert = RunStatements(cluster_.orvexd(0).hs2_port(),
                                 {"INSERT INTO shop.byregion PARTITION (region) "
                                  "SELECT id, balance, region FROM shop.customers"})[0];
  ASSERT_EQ(0, insert.status) << insert.raw;
  const std::string read_back = "SELECT region, count(*), sum(balance) FROM shop.byregion GROUP BY region";
  const std::string expected =
      DuckDbSql(cluster_.hdfs_root(),
                "SELECT region, count(*), sum(balance) FROM shop.customers GROUP BY region");
  for (int d = 0; d < 3; ++d) {
    std::string diff;
    Eventually(
        [&] {
          diff = CompareRows(RunStatements(cluster_.orvexd(d).hs2_port(), {read_back})[0], expected,
                             false);
          return diff.empty();
        },
        120);
    EXPECT_EQ("", diff) << cluster_.orvexd(d).name();
  }
  for (int d = 0; d < 3; ++d) EXPECT_EQ("", FirstSelectsAnswer(cluster_, d, 2));
}

// A daemon running part of a statement is stopped (SIGSTOP) while the
// client fetches: the statement ends (the error of a lost daemon) unless
// every row arrived; once continued the daemon rejoins and takes part.
// pennard killed with SIGKILL: new statements schedule on the last
// membership; restarted, every daemon registers again.
TEST_F(ClusterFaultTest, DaemonStoppedAndPennardKilled) {
  const int64_t total = 3LL * kBigRowsPerFile;
  Outcome held = HeldStatement(cluster_, [&] { cluster_.orvexd(1).process().Signal(SIGSTOP); });
  EXPECT_EQ("", FailedOrComplete(held, total));
  ASSERT_EQ("", cluster_.AwaitMembership(2, {0, 2})) << "while orvexd-2 is stopped";
  cluster_.orvexd(1).process().Signal(SIGCONT);
  // Continued after the statement ended, its instances end themselves.
  EXPECT_EQ("", NothingLeft(cluster_.orvexd(1)));
  EXPECT_EQ("", NothingLeft(cluster_.orvexd(0)));
  ASSERT_EQ("", cluster_.AwaitMembership(3));
  const int64_t ranges = cluster_.orvexd(1).Metric("orvex-server.scan-ranges.total");
  EXPECT_EQ("", FirstSelectsAnswer(cluster_, 0, sizeof(kSelects) / sizeof(kSelects[0])));
  EXPECT_GT(cluster_.orvexd(1).Metric("orvex-server.scan-ranges.total"), ranges);

  cluster_.pennard().process().Stop();
  for (int d = 0; d < 3; ++d) EXPECT_EQ("", FirstSelectsAnswer(cluster_, d, 3));
  ASSERT_EQ("", cluster_.pennard().Start(cluster_.options().ready_timeout));
  EXPECT_TRUE(Eventually([&] { return cluster_.pennard().Metric("statestore.live-backends") == 4; }))
      << cluster_.pennard().Metric("statestore.live-backends");
  ASSERT_EQ("", cluster_.AwaitMembership(3));
  for (int d = 0; d < 3; ++d) EXPECT_EQ("", FirstSelectsAnswer(cluster_, d, 3));
}

INSTANTIATE_TEST_SUITE_P(Layouts, ClusterTest,
                         ::testing::Values(Layout{"OneDaemon", 1, false, ""},
                                           Layout{"ThreeDaemons", 3, false, ""},
                                           Layout{"ThreeDaemonsOnOneIp", 3, true, ""},
                                           Layout{"ThreeDaemonsDataElsewhere", 3, false, "127.0.0.9"}),
                         [](const ::testing::TestParamInfo<Layout>& info) { return info.param.name; });

// The random statement generator's tables (the planner tests' columns) as
// files of every shape the planner cuts into scan ranges: 0-byte files, a
// file of exactly its block size and one of one byte more, a file cut into
// ranges of a few lines and one into ranges of 7 bytes (most lines
// straddle two), many small files, and files the planner must skip ("_"
// and "." names, holding rows that would show). t3 is a table partitioned
// by its STRING key, written by our own text sink (a dynamic INSERT, NULL
// and empty keys among them, and an INSERT that writes no rows); t1p and
// t2w are t1 and t2 copied by INSERT ... SELECT with our Parquet and text
// writers.
std::string GenT1Line(int i) {
  char c[32], d[32];
  snprintf(c, sizeof(c), "%.2f", ((i * 37) % 400 - 200) * 0.25);
  const int cents = (i * 53) % 20000 - 5000;
  snprintf(d, sizeof(d), "%s%d.%02d", cents < 0 ? "-" : "", std::abs(cents) / 100, std::abs(cents) % 100);
  const char* prefix[] = {"x", "y", "z"};
  return (i % 13 == 5 ? std::string("\\N") : std::to_string((i * 7) % 50)) + "," +
         (i % 17 == 3 ? std::string("\\N") : prefix[i % 3] + std::to_string(i % 7)) + "," +
         (i % 19 == 2 ? "\\N" : c) + "," + (i % 23 == 4 ? "\\N" : d) + "," +
         (i % 11 == 1 ? "\\N" : i % 2 == 0 ? "true" : "false") + "\n";
}

std::string GenT2Line(int i) {
  char ts[32];
  snprintf(ts, sizeof(ts), "%04d-%02d-%02d %02d:%02d:%02d", 2000 + i % 25, 1 + i % 12, 1 + i % 28, i % 24,
           (i * 7) % 60, (i * 13) % 60);
  return (i % 15 == 4 ? std::string("\\N") : std::to_string((i * 11) % 60)) + "," +
         (i % 29 == 0 ? std::string("\\N") : std::to_string((i * 31) % 100 - 10)) + "," +
         (i % 13 == 6 ? "\\N" : ts) + "," + (i % 9 == 8 ? std::string("\\N") : std::to_string(i % 7)) + "\n";
}

std::string GenT3Line(int i) {
  return (i % 10 == 9 ? std::string("\\N") : i % 10 == 8 ? std::string() : "p" + std::to_string(i % 4)) + "," +
         (i % 12 == 0 ? std::string("\\N") : std::to_string((i * 5) % 55)) + "," +
         (i % 7 == 3 ? std::string("\\N") : std::to_string(i % 20)) + "\n";
}

constexpr int kGenT1Rows = 300;
constexpr int kGenT2Rows = 200;
constexpr int kGenT3Rows = 60;

std::string GenLines(std::string (*line)(int), int from, int to) {
  std::string text;
  for (int i = from; i < to; ++i) text += line(i);
  return text;
}

// Writes 'text' as 'dir'/'name', cut by 'block' bytes (0: the layer's
// default).
void GenFile(const std::string& dir, const std::string& name, const std::string& text, int64_t block = 0) {
  WriteFile(dir + "/" + name, text);
  if (block > 0) {
    ASSERT_NO_FATAL_FAILURE(SetBlockSize(dir + "/" + name, block));
  }
}

const char* const kGenT1Columns = "'a':'INTEGER','b':'VARCHAR','c':'DOUBLE','d':'DECIMAL(10,2)','e':'BOOLEAN'";
const char* const kGenT2Columns = "'a':'INTEGER','x':'BIGINT','ts':'TIMESTAMP','s':'SMALLINT'";
const char* const kGenT3Columns = "'k':'VARCHAR','a':'INTEGER','y':'TINYINT'";

class ClusterGeneratorTest : public ClusterTest {
 protected:
  void AddTables() override {
    const std::vector<TColumn> t1 = {Col("a", Type(TPrimitiveType::INT)), Col("b", Type(TPrimitiveType::STRING)),
                                     Col("c", Type(TPrimitiveType::DOUBLE)),
                                     Col("d", Type(TPrimitiveType::DECIMAL, 10, 2)),
                                     Col("e", Type(TPrimitiveType::BOOLEAN))};
    const std::vector<TColumn> t2 = {Col("a", Type(TPrimitiveType::INT)), Col("x", Type(TPrimitiveType::BIGINT)),
                                     Col("ts", Type(TPrimitiveType::TIMESTAMP)),
                                     Col("s", Type(TPrimitiveType::SMALLINT))};
    warehouse_.AddTable(Table("shop", "t1", t1, "/gen/t1"));
    warehouse_.AddTable(Table("shop", "t2", t2, "/gen/t2"));
    warehouse_.AddTable(Table("shop", "t3src",
                              {Col("k", Type(TPrimitiveType::STRING)), Col("a", Type(TPrimitiveType::INT)),
                               Col("y", Type(TPrimitiveType::TINYINT))},
                              "/gen/t3src"));
  }

  void WriteFiles() override {
    const std::string root = warehouse_.hdfs_root();
    for (const char* t : {"t1", "t2", "t3src"}) {
      ASSERT_EQ(0, system(("mkdir -p " + Quote(root + "/gen/" + t)).c_str()));
    }
    const std::string t1 = root + "/gen/t1";
    GenFile(t1, "part-00.txt", "");
    const std::string exact = GenLines(GenT1Line, 0, 40);
    ASSERT_NO_FATAL_FAILURE(GenFile(t1, "part-01.txt", exact, exact.size()));
    const std::string one_more = GenLines(GenT1Line, 40, 80);
    ASSERT_NO_FATAL_FAILURE(GenFile(t1, "part-02.txt", one_more, one_more.size() - 1));
    ASSERT_NO_FATAL_FAILURE(GenFile(t1, "part-03.txt", GenLines(GenT1Line, 80, 200), 256));
    for (int i = 200; i < kGenT1Rows; i += 4) {
      GenFile(t1, "part-1" + std::to_string(i) + ".txt", GenLines(GenT1Line, i, i + 4));
    }
    GenFile(t1, "part-04.txt", "");
    GenFile(t1, "_SUCCESS", GenT1Line(7));
    GenFile(t1, ".part-05.txt.tmp", GenT1Line(8));
    const std::string t2 = root + "/gen/t2";
    for (int i = 0; i < kGenT2Rows; i += 5) {
      ASSERT_NO_FATAL_FAILURE(GenFile(t2, "part-" + std::to_string(1000 + i) + ".txt", GenLines(GenT2Line, i, i + 5),
                                      i == 0 ? 7 : 0));
      if (i % 50 == 0) GenFile(t2, "part-" + std::to_string(1000 + i) + "-empty.txt", "");
    }
    GenFile(t2, "_tmp.part-1.txt", GenT2Line(3));
    GenFile(root + "/gen/t3src", "part-0.txt", GenLines(GenT3Line, 0, kGenT3Rows));
  }

  void AddDdl(std::vector<std::string>* ddl) override {
    ddl->push_back("CREATE TABLE shop.t3 (a INT, y TINYINT) PARTITIONED BY (k STRING)");
    ddl->push_back("CREATE TABLE shop.t1p (a INT, b STRING, c DOUBLE, d DECIMAL(10,2), e BOOLEAN) "
                   "STORED AS PARQUET");
    ddl->push_back("CREATE TABLE shop.t2w (a INT, x BIGINT, ts TIMESTAMP, s SMALLINT)");
  }

  // The written tables: the INSERTs, then (polled: the new files reach the
  // planner through the catalog) until each table holds its source's rows.
  void Insert() {
    const std::vector<std::string> inserts = {
        "INSERT INTO shop.t3 PARTITION (k) SELECT a, y, k FROM shop.t3src",
        "INSERT INTO shop.t3 PARTITION (k='none') SELECT a, y FROM shop.t3src WHERE a < 0",
        "INSERT INTO shop.t1p SELECT a, b, c, d, e FROM shop.t1",
        "INSERT INTO shop.t2w SELECT a, x, ts, s FROM shop.t2"};
    std::vector<Outcome> got = RunStatements(cluster_.orvexd(0).hs2_port(), inserts);
    for (size_t i = 0; i < inserts.size(); ++i) ASSERT_EQ(0, got[i].status) << inserts[i] << ": " << got[i].raw;
    const std::vector<std::string> counts = {"SELECT count(*) FROM shop.t3", "SELECT count(*) FROM shop.t1p",
                                             "SELECT count(*) FROM shop.t2w"};
    const std::vector<std::string> want = {std::to_string(kGenT3Rows), std::to_string(kGenT1Rows),
                                           std::to_string(kGenT2Rows)};
    std::string seen;
    const bool done = Eventually(
        [&] {
          std::vector<Outcome> c = RunStatements(cluster_.orvexd(0).hs2_port(), counts);
          seen.clear();
          bool all = true;
          for (size_t i = 0; i < counts.size(); ++i) {
            const bool ok = c[i].status == 0 && c[i].rows.size() == 1 && c[i].rows[0][0] == want[i];
            all = all && ok;
            seen += counts[i] + ": " + c[i].raw.substr(0, 300) + "\n";
          }
          return all;
        },
        120);
    ASSERT_TRUE(done) << seen;
  }

  // 'count' statements of 'seed' with our tables named by 'ours', DuckDB's
  // by 'duck', in a session with 'options' (query options as JSON, or ""):
  // each mismatch reduced and reported with the seed.
  void RunGenerated(const std::string& pass, unsigned seed, int count, const TableNameFn& ours,
                    const std::map<std::string, std::string>& duck, const std::string& options) {
    StatementGenerator gen(seed);
    std::vector<GeneratedStatement> statements;
    std::vector<std::string> sql, duck_sql;
    const std::string with = DuckWith(duck);
    for (int i = 0; i < count; ++i) {
      statements.push_back(gen.Next());
      sql.push_back(statements.back().Sql(ours));
      duck_sql.push_back(with + statements.back().Sql());
    }
    // The default runs reach every clause (a shorter one need not).
    if (count >= 40) {
      EXPECT_EQ(std::vector<std::string>{}, MissingClauses(sql)) << pass << ", seed " << seed;
    }
    const int port = cluster_.orvexd(0).hs2_port();
    std::vector<Outcome> got = RunStatements(port, sql, false, options);
    std::vector<DuckDbAnswer> want = DuckDbRowsOfEach(duck_sql);
    auto diff_of = [&](const Outcome& o, const DuckDbAnswer& w, bool ordered) {
      return !w.error.empty() ? "DuckDB: " + w.error : CompareRows(o, w.rows, ordered);
    };
    int mismatches = 0;
    for (int i = 0; i < count; ++i) {
      const std::string diff = diff_of(got[i], want[i], statements[i].DeterminesOrder());
      if (diff.empty()) continue;
      // Reduce the first few (each try is a statement on both sides).
      if (++mismatches > 3) {
        ADD_FAILURE() << pass << " " << options << ", seed " << seed << ", statement " << i << ": " << sql[i]
                      << "\n  " << diff;
        continue;
      }
      auto still = [&](const GeneratedStatement& st) {
        const Outcome o = RunStatements(port, {st.Sql(ours)}, false, options)[0];
        const DuckDbAnswer w = DuckDbRowsOfEach({with + st.Sql()})[0];
        return !diff_of(o, w, st.DeterminesOrder()).empty();
      };
      const GeneratedStatement reduced = ReduceStatement(statements[i], still, 40);
      const Outcome o = RunStatements(port, {reduced.Sql(ours)}, false, options)[0];
      const DuckDbAnswer w = DuckDbRowsOfEach({with + reduced.Sql()})[0];
      ADD_FAILURE() << pass << " on " << cluster_.num_orvexd() << " daemon(s) " << options << ", seed " << seed
                    << ", statement "
                    << i << ":\n  " << sql[i] << "\n  " << diff << "\nreduced:\n  " << reduced.Sql(ours) << "\n  "
                    << diff_of(o, w, reduced.DeterminesOrder());
    }
  }
};

// The generator's statements through the coordinator on the first daemon
// answer DuckDB's rows over the same files: first over the fixture's text
// files and the partitioned table, then over the copies our writers wrote
// (which DuckDB reads as it finds them, after checking they hold the
// sources' rows). On one daemon the first run is planned as one fragment
// (num_nodes 1) and the second with exchanges; on three both are
// distributed.
TEST_P(ClusterGeneratorTest, GeneratedStatementsEqualDuckDb) {
  const char* env_seed = getenv("ORVEX_CLUSTER_GEN_SEED");
  const char* env_count = getenv("ORVEX_CLUSTER_GEN_COUNT");
  const unsigned seed = env_seed != nullptr ? static_cast<unsigned>(atoi(env_seed)) : 74u;
  const int count = env_count != nullptr ? atoi(env_count) : 40;
  ASSERT_NO_FATAL_FAILURE(Insert());
  const std::string root = cluster_.hdfs_root();
  // The partitioned table as its source holds it: our sink writes an empty
  // key as a NULL one (one partition for both, as a partition path cannot
  // hold an empty value).
  const std::string t3 = "SELECT CASE WHEN k = '' THEN NULL ELSE k END AS k, a, y FROM " +
                         DuckCsv(root + "/gen/t3src/part-*", kGenT3Columns);
  const std::map<std::string, std::string> sources = {
      {"t1", "SELECT * FROM " + DuckCsv(root + "/gen/t1/part-*", kGenT1Columns)},
      {"t2", "SELECT * FROM " + DuckCsv(root + "/gen/t2/part-*", kGenT2Columns)},
      {"t3", t3}};
  const std::string one_fragment = "{\"num_nodes\": \"1\"}";
  const std::string first_options = cluster_.num_orvexd() == 1 ? one_fragment : "";
  {
    // The plan shapes as asked for.
    const std::string explain = "EXPLAIN SELECT t1.a FROM shop.t1 t1 ORDER BY 1";
    std::string text;
    for (const std::string& options : {one_fragment, std::string()}) {
      const Outcome o = RunStatements(cluster_.orvexd(0).hs2_port(), {explain}, false, options)[0];
      ASSERT_EQ(0, o.status) << o.raw;
      text.clear();
      for (const auto& row : o.rows) text += row[0] + "\n";
      EXPECT_EQ(options.empty(), text.find("Scan Fragment") != std::string::npos) << options << "\n" << text;
    }
  }
  RunGenerated("fixture files", seed, count, [](const std::string& t) { return "shop." + t + " " + t; }, sources,
               first_options);

  const std::map<std::string, std::string> written = {
      // Our writer marks no STRING column as UTF-8 (as the format's older
      // writers did not): DuckDB is told to read them as text.
      {"t1", "SELECT a, b, c, d, e FROM read_parquet('" + root + "/warehouse/shop/t1p/*', binary_as_string=true)"},
      {"t2", "SELECT * FROM " + DuckCsv(root + "/warehouse/shop/t2w/*", kGenT2Columns)},
      {"t3", t3}};
  for (const char* t : {"t1", "t2"}) {
    const std::vector<DuckDbAnswer> both = DuckDbRowsOfEach(
        {DuckWith(sources) + "SELECT * FROM " + t, DuckWith(written) + "SELECT * FROM " + t});
    ASSERT_EQ("", both[0].error + both[1].error);
    std::vector<std::vector<std::string>> a = both[0].rows, b = both[1].rows;
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    EXPECT_EQ(a, b) << "the written copy of " << t << " as DuckDB reads it";
  }
  const std::map<std::string, std::string> ours_written = {{"t1", "shop.t1p t1"}, {"t2", "shop.t2w t2"},
                                                           {"t3", "shop.t3 t3"}};
  RunGenerated("written files", seed + 1, count / 2, [&](const std::string& t) { return ours_written.at(t); },
               written, "");
  for (int i = 0; i < cluster_.num_orvexd(); ++i) EXPECT_EQ("", Report(cluster_.orvexd(i)));
}

INSTANTIATE_TEST_SUITE_P(Generator, ClusterGeneratorTest,
                         ::testing::Values(Layout{"OneDaemon", 1, false, ""},
                                           Layout{"ThreeDaemons", 3, false, ""}),
                         [](const ::testing::TestParamInfo<Layout>& info) { return info.param.name; });

// DDL typed on one daemon goes to corvane and, with SYNC_DDL on for every
// statement, is seen by every daemon as soon as it returns; each refused
// statement is the client's error. With corvane killed DDL fails with the
// connection error while the daemon serves on; after its restart DDL works
// again.
class ClusterDdlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ("", warehouse_.Create());
    ClusterOptions options;
    options.num_orvexd = 3;
    // Small row batches, so that a slow INSERT has written staged files
    // well before its last row.
    options.orvexd_flags = {"--default_query_options=sync_ddl=1,batch_size=16"};
    // Requests the typed subset does not produce come from the plan
    // registry in this directory (a statement "/*plan:NAME*/ ...").
    ASSERT_EQ(0, system(("mkdir -p " + Quote(plan_dir())).c_str()));
    options.orvexd_jvm_options = "-Dorvex.planner.test_plan_dir=" + plan_dir() +
                                 " -Dorvex.planner.test_load_data=move";
    ASSERT_EQ("", cluster_.Start(warehouse_, options));
  }

  // Registers NAME as the request 'r'.
  void WritePlan(const std::string& name, const TExecRequest& r) {
    ThriftSerializer serializer(false);
    std::string bytes;
    ASSERT_TRUE(serializer.Serialize(r, &bytes).ok());
    WriteFile(plan_dir() + "/" + name + ".plan", bytes);
  }

  // The result columns a planner gives a statement: STRING columns of
  // these names.
  static TResultSetMetadata StringColumns(const std::vector<std::string>& names) {
    TResultSetMetadata m;
    for (const std::string& n : names) {
      TColumn c;
      c.columnName = n;
      c.columnType.type = TPrimitiveType::STRING;
      m.columns.push_back(c);
    }
    return m;
  }

  // Registers NAME: a catalog operation as the planner would hand it over
  // (a DDL when 'op' carries DDL parameters), with these result columns.
  void WriteCatalogOpPlan(const std::string& name, TCatalogOpRequest op,
                          const std::vector<std::string>& columns = {}) {
    TExecRequest r;
    r.stmt_type = TStmtType::DDL;
    if (op.__isset.ddl_params) op.op_type = TCatalogOpType::DDL;
    r.__set_catalog_op_request(op);
    r.__set_result_set_metadata(StringColumns(columns));
    WritePlan(name, r);
  }

  std::string plan_dir() const { return warehouse_.root() + "/plans"; }

  // Registers NAME: SHOW TABLE STATS (or, with 'columns', SHOW COLUMN
  // STATS) of db.table, as the planner would hand it over.
  void WriteShowStatsPlan(const std::string& name, const std::string& db, const std::string& table,
                          bool columns) {
    TExecRequest r;
    r.stmt_type = TStmtType::DDL;
    TCatalogOpRequest op;
    op.op_type = TCatalogOpType::SHOW_STATS;
    op.__isset.show_stats_params = true;
    op.show_stats_params.is_show_col_stats = columns;
    op.show_stats_params.table_name.db_name = db;
    op.show_stats_params.table_name.table_name = table;
    r.__set_catalog_op_request(op);
    WritePlan(name, r);
  }

  // Each statement's status, in order: 0 for success.
  std::vector<Outcome> On(int daemon, const std::vector<std::string>& sql) {
    return RunStatements(cluster_.orvexd(daemon).hs2_port(), sql);
  }

  static std::vector<std::string> Column(const Outcome& o) {
    std::vector<std::string> values;
    for (const auto& row : o.rows) values.push_back(row.empty() ? "" : row[0]);
    return values;
  }

  Warehouse warehouse_;
  ProcessCluster cluster_;
};

TEST_F(ClusterDdlTest, DdlThroughCorvaneSeenEverywhere) {
  struct Step {
    const char* sql;
    bool ok;
  };
  const Step steps[] = {
      {"CREATE DATABASE ddl1", true},
      {"CREATE DATABASE ddl1", false},
      {"CREATE DATABASE IF NOT EXISTS ddl1", true},
      {"CREATE TABLE ddl1.t (id INT, name STRING)", true},
      {"CREATE TABLE ddl1.p (id INT) PARTITIONED BY (k STRING)", true},
      {"CREATE TABLE ddl1.q (id BIGINT, s STRING) STORED AS PARQUET", true},
      {"CREATE TABLE IF NOT EXISTS ddl1.t (id INT)", true},
      {"CREATE TABLE ddl1.t (id INT)", false},
      {"CREATE TABLE ddl1.bad (id INT) LOCATION '/e2e/customers'", false},
  };
  std::vector<std::string> sql;
  for (const Step& s : steps) sql.push_back(s.sql);
  std::vector<Outcome> got = On(0, sql);
  for (size_t i = 0; i < sql.size(); ++i) {
    EXPECT_EQ(steps[i].ok, got[i].status == 0) << sql[i] << ": " << got[i].raw;
    if (!steps[i].ok) {
      EXPECT_NE("", got[i].error) << sql[i];
    }
  }
  // Every daemon knows the new tables at once.
  for (int d = 0; d < 3; ++d) {
    std::vector<Outcome> shown = On(d, {"SHOW TABLES IN ddl1"});
    EXPECT_EQ(std::vector<std::string>({"p", "q", "t"}), Column(shown[0])) << shown[0].raw;
  }
  // The table written on one daemon is read on another.
  got = On(1, {"INSERT INTO ddl1.p PARTITION (k='a') SELECT id FROM shop.customers WHERE id < 10"});
  EXPECT_EQ(0, got[0].status) << got[0].raw;
  got = On(2, {"SELECT count(*), min(k) FROM ddl1.p"});
  ASSERT_EQ(0, got[0].status) << got[0].raw;
  ASSERT_EQ(1u, got[0].rows.size());
  EXPECT_EQ("10", got[0].rows[0][0]);

  const Step drops[] = {
      {"DROP DATABASE ddl1", false},
      {"DROP TABLE ddl1.t", true},
      {"DROP TABLE ddl1.t", false},
      {"DROP TABLE IF EXISTS ddl1.t", true},
      {"DROP TABLE ddl1.p", true},
      {"DROP TABLE ddl1.q", true},
      {"DROP DATABASE ddl1", true},
  };
  sql.clear();
  for (const Step& s : drops) sql.push_back(s.sql);
  got = On(2, sql);
  for (size_t i = 0; i < sql.size(); ++i) {
    EXPECT_EQ(drops[i].ok, got[i].status == 0) << sql[i] << ": " << got[i].raw;
  }
  for (int d = 0; d < 3; ++d) {
    std::vector<Outcome> shown = On(d, {"SHOW DATABASES"});
    EXPECT_EQ(std::vector<std::string>({"default", "shop"}), Column(shown[0])) << shown[0].raw;
  }

  // corvane gone: the DDL's error, the daemon serves on.
  cluster_.corvane().process().Signal(SIGKILL);
  ASSERT_TRUE(Eventually([&] { return !cluster_.corvane().process().Running(); }));
  got = On(0, {"CREATE DATABASE ddl2", "SHOW DATABASES"});
  EXPECT_NE(0, got[0].status) << got[0].raw;
  EXPECT_NE(std::string::npos, got[0].error.find("ExecDdl call to")) << got[0].raw;
  EXPECT_EQ(0, got[1].status) << got[1].raw;
  EXPECT_TRUE(cluster_.orvexd(0).process().Running());

  ASSERT_EQ("", cluster_.corvane().Start(std::chrono::seconds(300)));
  // Daemons 2 and 3 kept idle connections to the killed corvane: the first
  // call of each goes out on one, never reaches a catalog daemon and is
  // made again on a new connection, so DDL works at the first attempt. With
  // SYNC_DDL each waits until the restarted catalog's objects at the DDL's
  // version have reached every daemon, so each daemon sees both tables at
  // once.
  got = On(1, {"CREATE DATABASE IF NOT EXISTS ddl2", "CREATE TABLE IF NOT EXISTS ddl2.t (id INT)"});
  for (const Outcome& o : got) EXPECT_EQ(0, o.status) << o.raw;
  got = On(2, {"CREATE TABLE IF NOT EXISTS ddl2.u (id INT)"});
  EXPECT_EQ(0, got[0].status) << got[0].raw;
  for (int d = 0; d < 3; ++d) {
    std::vector<Outcome> shown = On(d, {"SHOW TABLES IN ddl2"});
    EXPECT_EQ(std::vector<std::string>({"t", "u"}), Column(shown[0])) << cluster_.orvexd(d).name() << " "
                                                                       << shown[0].raw;
  }
  // The daemon whose call failed while corvane was down works again too.
  got = On(0, {"CREATE DATABASE IF NOT EXISTS ddl3", "SHOW DATABASES"});
  EXPECT_EQ(0, got[0].status) << got[0].raw;
  EXPECT_EQ(std::vector<std::string>({"ddl2", "ddl3", "default", "shop"}), Column(got[1])) << got[1].raw;
}

// A field of a structure in Thrift's JSON protocol (as corvane's catalog
// directory holds objects): {"<id>": {"<type>": value}}; null when absent.
const Value* ThriftField(const Value& rec, int id) {
  if (!rec.IsObject()) return nullptr;
  auto it = rec.FindMember(std::to_string(id).c_str());
  if (it == rec.MemberEnd() || !it->value.IsObject() || it->value.MemberCount() != 1) return nullptr;
  return &it->value.MemberBegin()->value;
}

// COMPUTE STATS typed by a user: the statistics corvane keeps (read back
// from its catalog directory) against DuckDB's own figures over the same
// files: row counts, NULL counts and maximum lengths exact, average lengths
// within 1e-9 relative, distinct counts within the estimator's error.
TEST_F(ClusterDdlTest, ComputeStatsAgainstDuckDb) {
  std::vector<Outcome> got = On(0, {"COMPUTE STATS shop.customers"});
  ASSERT_EQ(0, got[0].status) << got[0].raw;
  ASSERT_EQ(1u, got[0].rows.size()) << got[0].raw;
  EXPECT_EQ("Updated 1 partition(s) and 4 column(s).", got[0].rows[0][0]);

  Document table;
  // The object's file: the one naming the table (file names are the
  // store's own).
  std::string file = Capture("grep -l " + Quote("\"customers\"") + " " +
                             Quote(cluster_.catalog_dir()) + "/*.json");
  file = file.substr(0, file.find('\n'));
  const std::string json = Slurp(file);
  table.Parse(json.c_str());
  ASSERT_FALSE(table.HasParseError()) << Capture("ls -la " + Quote(cluster_.catalog_dir())) << json;
  const Value* t = ThriftField(table, 5);
  ASSERT_NE(nullptr, t);
  const Value* table_stats = ThriftField(*t, 8);
  ASSERT_NE(nullptr, table_stats);

  std::string error;
  std::vector<std::vector<std::string>> duck = DuckDbRows(
      DuckDbSql(cluster_.hdfs_root(),
                "SELECT count(*), count(*) - count(region), max(length(region)), "
                "avg(length(region)), approx_count_distinct(region), approx_count_distinct(name), "
                "max(length(name)), avg(length(name)) FROM shop.customers"),
      &error);
  ASSERT_EQ("", error);
  ASSERT_EQ(1u, duck.size());
  EXPECT_EQ(std::stoll(duck[0][0]), (*ThriftField(*table_stats, 1)).GetInt64());

  std::map<std::string, const Value*> column_stats;
  const Value* columns = ThriftField(*t, 6);
  ASSERT_NE(nullptr, columns);
  ASSERT_TRUE(columns->IsArray());
  for (rapidjson::SizeType i = 2; i < columns->Size(); ++i) {
    const Value& c = (*columns)[i];
    const Value* name = ThriftField(c, 1);
    const Value* stats = ThriftField(c, 4);
    if (name != nullptr && stats != nullptr) column_stats[name->GetString()] = stats;
  }
  ASSERT_EQ(4u, column_stats.size());
  const Value& region = *column_stats.at("region");
  // TColumnStats: 1 avg_size, 2 max_size, 3 num_distinct_values, 4 num_nulls.
  EXPECT_EQ(std::stoll(duck[0][1]), ThriftField(region, 4)->GetInt64());
  EXPECT_EQ(std::stoll(duck[0][2]), ThriftField(region, 2)->GetInt64());
  EXPECT_NEAR(std::stod(duck[0][3]), ThriftField(region, 1)->GetDouble(),
              1e-9 * std::stod(duck[0][3]));
  EXPECT_EQ(4, ThriftField(region, 3)->GetInt64());
  const Value& name = *column_stats.at("name");
  const int64_t names = ThriftField(name, 3)->GetInt64();
  // 200 distinct names: the estimate within three standard errors of an
  // estimator of 1024 registers (1.04 / sqrt(1024) each).
  const double bound = 3 * 1.04 / 32 * 200;
  EXPECT_NEAR(200, names, bound);
  EXPECT_NEAR(std::stod(duck[0][5]), names, 2 * bound);
  EXPECT_EQ(std::stoll(duck[0][6]), ThriftField(name, 2)->GetInt64());
  EXPECT_NEAR(std::stod(duck[0][7]), ThriftField(name, 1)->GetDouble(),
              1e-9 * std::stod(duck[0][7]));
  // Fixed-size columns: the slot size.
  EXPECT_EQ(4, ThriftField(*column_stats.at("id"), 2)->GetInt64());
  EXPECT_EQ(0, ThriftField(*column_stats.at("id"), 4)->GetInt64());

  // A partitioned table written by the system's INSERT: one row count per
  // partition.
  got = On(1, {"CREATE TABLE shop.bykind (id INT) PARTITIONED BY (kind STRING)",
               "INSERT INTO shop.bykind PARTITION (kind) SELECT id, region FROM shop.customers "
               "WHERE region IS NOT NULL",
               "COMPUTE STATS shop.bykind"});
  for (const Outcome& o : got) EXPECT_EQ(0, o.status) << o.raw;
  ASSERT_EQ(1u, got[2].rows.size()) << got[2].raw;
  EXPECT_EQ("Updated 4 partition(s) and 1 column(s).", got[2].rows[0][0]);
  // A missing table is the planner's error; the daemon serves on.
  got = On(2, {"COMPUTE STATS shop.nosuch", "COMPUTE STATS shop.bykind"});
  EXPECT_NE(0, got[0].status);
  EXPECT_EQ(0, got[1].status) << got[1].raw;
}

// After COMPUTE STATS typed on one daemon (SYNC_DDL on), SHOW TABLE STATS
// and SHOW COLUMN STATS (plan registry requests) answer the same figures on
// every daemon at once, and those DuckDB computes exactly over the same
// files are equal: row counts per partition and in all, NULL counts,
// maximum and average string lengths (the slot size for fixed-size
// columns); distinct counts within the estimator's error of DuckDB's exact
// count.
TEST_F(ClusterDdlTest, StatsShownOnEveryDaemon) {
  WriteShowStatsPlan("tstats_customers", "shop", "customers", false);
  WriteShowStatsPlan("cstats_customers", "shop", "customers", true);
  WriteShowStatsPlan("tstats_bykind", "shop", "bykind", false);
  std::vector<Outcome> got =
      On(0, {"CREATE TABLE shop.bykind (id INT, name STRING) PARTITIONED BY (kind STRING)",
             "INSERT INTO shop.bykind PARTITION (kind) SELECT id, name, region FROM shop.customers "
             "WHERE region IS NOT NULL",
             "COMPUTE STATS shop.bykind", "COMPUTE STATS shop.customers"});
  for (const Outcome& o : got) ASSERT_EQ(0, o.status) << o.raw;

  const std::vector<std::string> shows = {"/*plan:tstats_customers*/ SHOW TABLE STATS shop.customers",
                                          "/*plan:cstats_customers*/ SHOW COLUMN STATS shop.customers",
                                          "/*plan:tstats_bykind*/ SHOW TABLE STATS shop.bykind"};
  std::vector<std::vector<Outcome>> per_daemon;
  for (int d = 0; d < 3; ++d) {
    per_daemon.push_back(On(d, shows));
    for (size_t i = 0; i < shows.size(); ++i) {
      ASSERT_EQ(0, per_daemon[d][i].status) << cluster_.orvexd(d).name() << ": " << per_daemon[d][i].raw;
      EXPECT_EQ(per_daemon[0][i].rows, per_daemon[d][i].rows) << cluster_.orvexd(d).name() << ": " << shows[i];
    }
  }
  const std::vector<Outcome>& shown = per_daemon[0];
  const std::string root = cluster_.hdfs_root();
  std::string error;

  // Unpartitioned: one row, #Rows first.
  ASSERT_EQ(1u, shown[0].rows.size()) << shown[0].raw;
  EXPECT_EQ(std::to_string(Warehouse::kCustomers), shown[0].rows[0][0]);
  EXPECT_EQ("TEXT", shown[0].rows[0].back());

  // Per partition: the key and its row count, then the total.
  std::vector<std::vector<std::string>> duck = DuckDbRows(
      DuckDbSql(root, "SELECT region, count(*) FROM shop.customers WHERE region IS NOT NULL GROUP BY region"),
      &error);
  ASSERT_EQ("", error);
  ASSERT_EQ(duck.size() + 1, shown[2].rows.size()) << shown[2].raw;
  std::vector<std::vector<std::string>> partitions;
  int64_t total = 0;
  for (size_t i = 0; i + 1 < shown[2].rows.size(); ++i) {
    partitions.push_back({shown[2].rows[i][0], shown[2].rows[i][1]});
    total += std::stoll(shown[2].rows[i][1]);
  }
  std::sort(partitions.begin(), partitions.end());
  std::sort(duck.begin(), duck.end());
  EXPECT_EQ(duck, partitions);
  EXPECT_EQ("Total", shown[2].rows.back()[0]);
  EXPECT_EQ(std::to_string(total), shown[2].rows.back()[1]);

  // Per column: Column, Type, #Distinct Values, #Nulls, Max Size, Avg Size.
  struct ColumnCase {
    const char* name;
    int slot_size;  // 0: a string
    // The relative error allowed of the distinct count.
    double ndv_error;
  };
  // Strings: three standard errors of an estimator of 1024 registers. The
  // 64-bit FNV hash of small consecutive integers fills the registers less
  // evenly than that (222 for 200 ids), so the INT and DECIMAL columns get a
  // wider bound.
  const double kHllError = 3 * 1.04 / 32;
  const ColumnCase columns[] = {
      {"id", 4, 0.15}, {"name", 0, kHllError}, {"region", 0, kHllError}, {"balance", 8, 0.15}};
  ASSERT_EQ(4u, shown[1].rows.size()) << shown[1].raw;
  for (const ColumnCase& c : columns) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string>* row = nullptr;
    for (const auto& r : shown[1].rows) {
      if (r[0] == c.name) row = &r;
    }
    ASSERT_NE(nullptr, row);
    const std::string col = c.name;
    duck = DuckDbRows(DuckDbSql(root, "SELECT count(DISTINCT " + col + "), count(*) - count(" + col +
                                          "), max(length(CAST(" + col + " AS VARCHAR))), avg(length(CAST(" +
                                          col + " AS VARCHAR))) FROM shop.customers"),
                      &error);
    ASSERT_EQ("", error);
    ASSERT_EQ(1u, duck.size());
    const double distinct = std::stod(duck[0][0]);
    EXPECT_NEAR(distinct, std::stod((*row)[2]), c.ndv_error * distinct + 0.5);
    EXPECT_EQ(duck[0][1], (*row)[3]);
    if (c.slot_size == 0) {
      EXPECT_EQ(duck[0][2], (*row)[4]);
      EXPECT_NEAR(std::stod(duck[0][3]), std::stod((*row)[5]), 1e-9 * std::stod(duck[0][3]));
    } else {
      EXPECT_EQ(std::to_string(c.slot_size), (*row)[4]);
      EXPECT_EQ(c.slot_size, std::stod((*row)[5]));
    }
  }
}

// LOAD (plan registry requests, with the planner stand-in's test switch):
// the files move into the table, the one summary row comes back, corvane
// refreshes the table (a new version), and with SYNC_DDL a SELECT on every
// daemon at once reads DuckDB's rows over the table's files; a refused LOAD
// is the statement's error and moves nothing.
TEST_F(ClusterDdlTest, LoadRefreshesTheTableEverywhere) {
  const std::string root = cluster_.hdfs_root();
  std::vector<Outcome> got = On(0, {"CREATE TABLE shop.loaded (id INT, name STRING)"});
  ASSERT_EQ(0, got[0].status) << got[0].raw;
  ASSERT_EQ(0, system(("mkdir -p " + Quote(root + "/staging/in")).c_str()));
  std::string a, b;
  for (int i = 0; i < 300; ++i) (i % 2 == 0 ? a : b) += std::to_string(i) + ",n" + std::to_string(i % 17) + "\n";
  WriteFile(root + "/staging/in/a.csv", a);
  WriteFile(root + "/staging/in/b.csv", b);
  auto load_plan = [&](const std::string& name, const std::string& source) {
    TExecRequest r;
    r.stmt_type = TStmtType::LOAD;
    r.__isset.load_data_request = true;
    r.load_data_request.table_name.db_name = "shop";
    r.load_data_request.table_name.table_name = "loaded";
    r.load_data_request.source_path = source;
    r.load_data_request.overwrite = false;
    r.__set_result_set_metadata(StringColumns({"summary"}));
    WritePlan(name, r);
  };
  load_plan("load", "/staging/in");
  load_plan("load_missing", "/staging/nosuch");
  // The table is known (and empty) on every daemon before the LOAD.
  for (int d = 0; d < 3; ++d) {
    got = On(d, {"SELECT count(*) FROM shop.loaded"});
    ASSERT_EQ(0, got[0].status) << got[0].raw;
    EXPECT_EQ("0", got[0].rows.at(0).at(0));
  }
  got = On(1, {"/*plan:load*/ LOAD DATA INPATH '/staging/in' INTO TABLE shop.loaded",
               "/*plan:load_missing*/ LOAD DATA INPATH '/staging/nosuch' INTO TABLE shop.loaded"});
  ASSERT_EQ(0, got[0].status) << got[0].raw;
  ASSERT_EQ(1u, got[0].rows.size()) << got[0].raw;
  EXPECT_EQ("Loaded 2 file(s) into shop.loaded", got[0].rows[0][0]);
  EXPECT_NE(0, got[1].status);
  EXPECT_NE(std::string::npos, got[1].error.find("LOAD DATA source does not exist: /staging/nosuch")) << got[1].raw;

  const std::string sql = "SELECT name, count(*), sum(id) FROM shop.loaded GROUP BY name";
  const std::string duck = DuckDbSql(
      root, sql, {{"loaded", "read_csv('" + root + "/warehouse/shop/loaded/*', delim=',', header=false, "
                             "auto_detect=false, quote='', escape='', nullstr='\\N', "
                             "columns={'id':'INTEGER','name':'VARCHAR'})"}});
  for (int d = 0; d < 3; ++d) {
    got = On(d, {sql});
    ASSERT_EQ(0, got[0].status) << cluster_.orvexd(d).name() << ": " << got[0].raw;
    EXPECT_EQ("", CompareRows(got[0], duck, false)) << cluster_.orvexd(d).name();
    EXPECT_EQ(17u, got[0].rows.size()) << cluster_.orvexd(d).name();
  }
}

// CREATE and DROP FUNCTION and DATA SOURCE (plan registry requests) typed on
// one daemon go to corvane, travel through the topic as catalog objects and,
// with SYNC_DDL, SHOW FUNCTIONS and SHOW DATA SOURCES on the other daemons
// show them at once; refusals are the statements' errors.
TEST_F(ClusterDdlTest, FunctionsAndDataSourcesThroughCorvane) {
  TColumnType str;
  str.type = TPrimitiveType::STRING;
  TColumnType int_type;
  int_type.type = TPrimitiveType::INT;
  TCatalogOpRequest create_fn;
  create_fn.__isset.ddl_params = true;
  create_fn.ddl_params.ddl_type = TDdlType::CREATE_FUNCTION;
  create_fn.ddl_params.__isset.create_fn_params = true;
  TFunction& fn = create_fn.ddl_params.create_fn_params.fn;
  fn.name.__set_db_name("shop");
  fn.name.function_name = "mask";
  fn.binary_type = TFunctionBinaryType::NATIVE;
  fn.arg_types = {str};
  fn.ret_type = int_type;
  fn.__set_hdfs_location("/udfs/libmask.so");
  fn.__isset.scalar_fn = true;
  fn.scalar_fn.symbol = "Mask";
  WriteCatalogOpPlan("create_fn", create_fn);
  TCatalogOpRequest drop_fn;
  drop_fn.__isset.ddl_params = true;
  drop_fn.ddl_params.ddl_type = TDdlType::DROP_FUNCTION;
  drop_fn.ddl_params.__isset.drop_fn_params = true;
  drop_fn.ddl_params.drop_fn_params.fn_name = fn.name;
  drop_fn.ddl_params.drop_fn_params.arg_types = {str};
  WriteCatalogOpPlan("drop_fn", drop_fn);
  TCatalogOpRequest create_src;
  create_src.__isset.ddl_params = true;
  create_src.ddl_params.ddl_type = TDdlType::CREATE_DATA_SOURCE;
  create_src.ddl_params.__isset.create_data_source_params = true;
  TDataSource& src = create_src.ddl_params.create_data_source_params.data_source;
  src.name = "rows";
  src.hdfs_location = "/udfs/rows.jar";
  src.class_name = "com.example.Rows";
  src.api_version = "V1";
  WriteCatalogOpPlan("create_src", create_src);
  TCatalogOpRequest drop_src;
  drop_src.__isset.ddl_params = true;
  drop_src.ddl_params.ddl_type = TDdlType::DROP_DATA_SOURCE;
  drop_src.ddl_params.__isset.drop_data_source_params = true;
  drop_src.ddl_params.drop_data_source_params.data_source = "rows";
  WriteCatalogOpPlan("drop_src", drop_src);
  TCatalogOpRequest show_fns;
  show_fns.op_type = TCatalogOpType::SHOW_FUNCTIONS;
  show_fns.__isset.show_fns_params = true;
  show_fns.show_fns_params.type = TFunctionType::SCALAR;
  show_fns.show_fns_params.__set_db("shop");
  WriteCatalogOpPlan("show_fns", show_fns, {"return type", "signature"});
  TCatalogOpRequest show_srcs;
  show_srcs.op_type = TCatalogOpType::SHOW_DATA_SRCS;
  show_srcs.__isset.show_data_srcs_params = true;
  WriteCatalogOpPlan("show_srcs", show_srcs, {"name", "location", "class name", "api version"});

  std::vector<Outcome> got = On(0, {"/*plan:create_fn*/ CREATE FUNCTION shop.mask(STRING) RETURNS INT",
                                    "/*plan:create_src*/ CREATE DATA SOURCE rows",
                                    "/*plan:create_fn*/ CREATE FUNCTION shop.mask(STRING) RETURNS INT"});
  EXPECT_EQ(0, got[0].status) << got[0].raw;
  EXPECT_EQ(0, got[1].status) << got[1].raw;
  EXPECT_NE(0, got[2].status);
  EXPECT_NE(std::string::npos, got[2].error.find("Function already exists: shop.mask(STRING)")) << got[2].raw;
  for (int d = 1; d < 3; ++d) {
    got = On(d, {"/*plan:show_fns*/ SHOW FUNCTIONS IN shop", "/*plan:show_srcs*/ SHOW DATA SOURCES"});
    ASSERT_EQ(0, got[0].status) << got[0].raw;
    EXPECT_EQ((std::vector<std::vector<std::string>>{{"INT", "mask(STRING)"}}), got[0].rows)
        << cluster_.orvexd(d).name();
    ASSERT_EQ(0, got[1].status) << got[1].raw;
    EXPECT_EQ((std::vector<std::vector<std::string>>{{"rows", "/udfs/rows.jar", "com.example.Rows", "V1"}}),
              got[1].rows)
        << cluster_.orvexd(d).name();
  }
  got = On(1, {"/*plan:drop_fn*/ DROP FUNCTION shop.mask(STRING)", "/*plan:drop_src*/ DROP DATA SOURCE rows",
               "/*plan:drop_src*/ DROP DATA SOURCE rows"});
  EXPECT_EQ(0, got[0].status) << got[0].raw;
  EXPECT_EQ(0, got[1].status) << got[1].raw;
  EXPECT_NE(std::string::npos, got[2].error.find("Data source does not exist: rows")) << got[2].raw;
  for (int d : {0, 2}) {
    got = On(d, {"/*plan:show_fns*/ SHOW FUNCTIONS IN shop", "/*plan:show_srcs*/ SHOW DATA SOURCES"});
    EXPECT_EQ(0, got[0].status) << got[0].raw;
    EXPECT_TRUE(got[0].rows.empty()) << cluster_.orvexd(d).name() << ": " << got[0].raw;
    EXPECT_EQ(0, got[1].status) << got[1].raw;
    EXPECT_TRUE(got[1].rows.empty()) << cluster_.orvexd(d).name() << ": " << got[1].raw;
  }
}

// CREATE TABLE AS SELECT (plan registry requests, as the planner hands
// them over) typed on one daemon: corvane creates the table, the INSERT part
// writes it, the one row reads "Inserted N row(s)" with DuckDB's count; an
// INSERT typed on another daemon adds to it, and the rows read on a third
// equal DuckDB's over the source and over the written files. IF NOT EXISTS
// on the existing table inserts nothing; without it the statement fails
// naming the table.
TEST_F(ClusterDdlTest, CreateTableAsSelectThenInsert) {
  const std::string select = "SELECT id, name, balance FROM shop.customers WHERE id % 4 = 1";
  const std::string more = "SELECT id, name, balance FROM shop.customers WHERE id < 7";
  WriteFile(plan_dir() + "/ctas.txt", "ctas shop.copied\n" + select);
  WriteFile(plan_dir() + "/ctas_if_not_exists.txt", "ctas if_not_exists shop.copied\n" + more);
  const std::string root = cluster_.hdfs_root();
  std::string error;
  std::vector<std::vector<std::string>> count = DuckDbRows(DuckDbSql(root, "SELECT count(*) FROM (" + select + ") t"), &error);
  ASSERT_EQ("", error);

  std::vector<Outcome> got = On(0, {"/*plan:ctas*/ CREATE TABLE shop.copied AS " + select});
  ASSERT_EQ(0, got[0].status) << got[0].raw;
  ASSERT_EQ(1u, got[0].rows.size()) << got[0].raw;
  EXPECT_EQ("Inserted " + count[0][0] + " row(s)", got[0].rows[0][0]);

  got = On(1, {"INSERT INTO shop.copied " + more});
  ASSERT_EQ(0, got[0].status) << got[0].raw;
  const std::string both = select + " UNION ALL " + more;
  const std::string files = "read_csv('" + root + "/warehouse/shop/copied/*', delim=',', header=false, "
                            "auto_detect=false, quote='', escape='', nullstr='\\N', "
                            "columns={'id':'INTEGER','name':'VARCHAR','balance':'DECIMAL(10,2)'})";
  got = On(2, {"SELECT id, name, balance FROM shop.copied"});
  EXPECT_EQ("", CompareRows(got[0], DuckDbSql(root, both), false));
  std::vector<std::vector<std::string>> written = DuckDbRows("SELECT * FROM " + files, &error);
  std::vector<std::vector<std::string>> expected = DuckDbRows(DuckDbSql(root, both), &error);
  ASSERT_EQ("", error);
  std::sort(written.begin(), written.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(expected, written);
  EXPECT_EQ("", StagedEntries(root + "/warehouse/shop/copied"));

  // Again on the existing table: nothing inserted, no file written; without
  // IF NOT EXISTS the catalog's refusal names the table.
  const std::string listing = Capture("ls " + Quote(root + "/warehouse/shop/copied"));
  got = On(1, {"/*plan:ctas_if_not_exists*/ CREATE TABLE IF NOT EXISTS shop.copied AS " + more,
               "/*plan:ctas*/ CREATE TABLE shop.copied AS " + select,
               "SELECT count(*) FROM shop.copied"});
  ASSERT_EQ(0, got[0].status) << got[0].raw;
  ASSERT_EQ(1u, got[0].rows.size()) << got[0].raw;
  EXPECT_EQ("Inserted 0 row(s)", got[0].rows[0][0]);
  EXPECT_NE(0, got[1].status) << got[1].raw;
  EXPECT_NE(std::string::npos, got[1].error.find("shop.copied")) << got[1].raw;
  EXPECT_EQ(0, got[2].status) << got[2].raw;
  EXPECT_EQ(listing, Capture("ls " + Quote(root + "/warehouse/shop/copied")));
  EXPECT_EQ("", CompareRows(got[2], DuckDbSql(root, "SELECT count(*) FROM (" + both + ") t"), false));
}

// The raw text of a daemon's "/catalog_objects" page for a table (the
// object as the daemon's planner, or corvane's catalog, holds it).
std::string CatalogObjectPage(const ClusterDaemon& d, const std::string& table) {
  return Capture("curl -s --max-time 60 " +
                 Quote("http://127.0.0.1:" + std::to_string(d.web_port()) +
                       "/catalog_objects?object_type=TABLE&object_name=" + table + "&raw"));
}

// What a table's page shows of it (the Thrift library's debug text): the
// object's version (the first catalog_version of the text: the object's
// own field comes before its members) and its partitions' STRING key
// values, a NULL key as "NULL"; the pattern partition, without keys, is
// left out.
struct ShownTable {
  int64_t version = -1;
  std::multiset<std::string> keys;
  std::string page;
};

ShownTable ParseTablePage(const std::string& page) {
  ShownTable t;
  t.page = page;
  const std::string kVersion = "catalog_version (i64) = ";
  size_t at = page.find(kVersion);
  if (at != std::string::npos) t.version = strtoll(page.c_str() + at + kVersion.size(), nullptr, 10);
  const std::string kPartition = "THdfsPartition {";
  const std::string kExprs = "partitionKeyExprs (list) = list<struct>[";
  const std::string kValue = "value (string) = \"";
  for (size_t p = page.find(kPartition); p != std::string::npos;) {
    const size_t next = page.find(kPartition, p + 1);
    const std::string part = page.substr(p, next == std::string::npos ? std::string::npos : next - p);
    p = next;
    const size_t e = part.find(kExprs);
    if (e == std::string::npos || strtoll(part.c_str() + e + kExprs.size(), nullptr, 10) == 0) continue;
    const size_t literal = part.find("TStringLiteral {", e);
    const size_t value = literal == std::string::npos ? literal : part.find(kValue, literal);
    t.keys.insert(value == std::string::npos
                      ? "NULL"
                      : part.substr(value + kValue.size(), part.find('"', value + kValue.size()) -
                                                               value - kValue.size()));
  }
  return t;
}

// A partitioned Parquet table created through corvane and written by
// INSERTs typed on one daemon: dynamic partitions (a NULL key, an empty key,
// which names the same partition as NULL, and the four regions), then a
// static one. The rows read back on every daemon, and DuckDB reading the
// written files (the key from each file's directory), equal DuckDB's rows
// of the INSERTs' SELECTs; corvane's catalog and every daemon's planner
// list exactly the partitions written, the table's version raised by each
// INSERT; no staging directory is left.
TEST_F(ClusterDdlTest, PartitionedParquetInsertsSeenEverywhere) {
  const std::string root = cluster_.hdfs_root();
  std::vector<Outcome> got =
      On(1, {"CREATE TABLE shop.pqparts (id INT, name STRING, balance DECIMAL(10,2)) "
             "PARTITIONED BY (region STRING) STORED AS PARQUET"});
  ASSERT_EQ(0, got[0].status) << got[0].raw;
  const ShownTable created = ParseTablePage(CatalogObjectPage(cluster_.corvane(), "shop.pqparts"));
  ASSERT_GT(created.version, 0) << created.page;
  EXPECT_TRUE(created.keys.empty()) << created.page;

  // Every fifth row's key is the empty string; region is NULL in some rows.
  const std::string dynamic_select =
      "SELECT id, name, balance, CASE WHEN id % 5 = 0 THEN '' ELSE region END FROM shop.customers";
  got = On(0, {"INSERT INTO shop.pqparts PARTITION (region) " + dynamic_select});
  ASSERT_EQ(0, got[0].status) << got[0].raw;
  const ShownTable dynamic = ParseTablePage(CatalogObjectPage(cluster_.corvane(), "shop.pqparts"));
  EXPECT_GT(dynamic.version, created.version) << dynamic.page;
  got = On(0, {"INSERT INTO shop.pqparts PARTITION (region='extra') "
               "SELECT id, name, balance FROM shop.customers WHERE id < 7"});
  ASSERT_EQ(0, got[0].status) << got[0].raw;
  const ShownTable both = ParseTablePage(CatalogObjectPage(cluster_.corvane(), "shop.pqparts"));
  EXPECT_GT(both.version, dynamic.version) << both.page;
  EXPECT_EQ((std::multiset<std::string>{"NULL", "east", "north", "south", "west"}), dynamic.keys)
      << dynamic.page;
  EXPECT_EQ((std::multiset<std::string>{"NULL", "east", "extra", "north", "south", "west"}), both.keys)
      << both.page;

  // What the INSERTs wrote, by DuckDB over the source table: an empty key
  // reads back as NULL (its partition is the NULL partition).
  const std::string expected =
      "SELECT id, name, balance, region FROM (SELECT id, name, balance, "
      "nullif(CASE WHEN id % 5 = 0 THEN '' ELSE region END, '') AS region FROM shop.customers "
      "UNION ALL SELECT id, name, balance, 'extra' FROM shop.customers WHERE id < 7) t";
  const std::string kReadBacks[][2] = {
      {"SELECT id, name, balance, region FROM shop.pqparts", expected},
      {"SELECT region, count(*), sum(balance), sum(id), min(name) FROM shop.pqparts GROUP BY region",
       "SELECT region, count(*), sum(balance), sum(id), min(name) FROM (" + expected + ") e GROUP BY region"},
      {"SELECT count(*) FROM shop.pqparts WHERE region IS NULL",
       "SELECT count(*) FROM (" + expected + ") e WHERE region IS NULL"},
      // Planned from the row groups' counts, as the one above is.
      {"SELECT count(*) FROM shop.pqparts", "SELECT count(*) FROM (" + expected + ") e"},
      {"SELECT region, count(*) FROM shop.pqparts GROUP BY region",
       "SELECT region, count(*) FROM (" + expected + ") e GROUP BY region"},
  };
  {
    // EXPLAIN shows the count's plan, on one fragment and distributed.
    for (const std::string& options : {std::string("{\"num_nodes\": \"1\"}"), std::string()}) {
      const Outcome o = RunStatements(cluster_.orvexd(0).hs2_port(),
                                      {"EXPLAIN SELECT count(*) FROM shop.pqparts"}, false, options)[0];
      ASSERT_EQ(0, o.status) << o.raw;
      std::string text;
      for (const auto& row : o.rows) text += row[0] + "\n";
      EXPECT_NE(std::string::npos, text.find("SCAN HDFS [shop.pqparts] rows=row group counts"))
          << options << "\n" << text;
    }
  }
  for (int d = 0; d < cluster_.num_orvexd(); ++d) {
    SCOPED_TRACE(cluster_.orvexd(d).name());
    // The daemon's planner lists the partitions corvane holds, at its
    // version (the topic brings them a heartbeat or so later).
    ShownTable shown;
    Eventually(
        [&] {
          shown = ParseTablePage(CatalogObjectPage(cluster_.orvexd(d), "shop.pqparts"));
          return shown.version >= both.version;
        },
        120);
    EXPECT_EQ(both.version, shown.version) << shown.page;
    EXPECT_EQ(both.keys, shown.keys) << shown.page;
    std::vector<std::string> sql;
    for (const auto& r : kReadBacks) sql.push_back(r[0]);
    got = On(d, sql);
    for (size_t i = 0; i < sql.size(); ++i) {
      EXPECT_EQ("", CompareRows(got[i], DuckDbSql(root, kReadBacks[i][1]), false)) << sql[i];
    }
  }

  // The files as an independent reader sees them: the key from the
  // directory each file lies in, the table's NULL partition name as NULL.
  const std::string key = "regexp_extract(filename, '/region=([^/]*)/', 1)";
  std::string error;
  std::vector<std::vector<std::string>> from_files = DuckDbRows(
      "SELECT id, name, balance, CASE WHEN " + key + " = '__HIVE_DEFAULT_PARTITION__' THEN NULL ELSE " +
          key + " END FROM read_parquet('" + root + "/warehouse/shop/pqparts/*/*', filename=true)",
      &error);
  ASSERT_EQ("", error);
  std::vector<std::vector<std::string>> want = DuckDbRows(DuckDbSql(root, expected), &error);
  ASSERT_EQ("", error);
  std::sort(from_files.begin(), from_files.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(Warehouse::kCustomers + 7, static_cast<int>(want.size()));
  EXPECT_EQ(want, from_files) << Capture("cd " + Quote(root) + " && find warehouse/shop/pqparts");
  EXPECT_EQ("", StagedEntries(root + "/warehouse/shop/pqparts"));
}

// One script of CREATE, INSERT, SELECT and DROP: its DDL through the
// planner stand-in's command-line entry over the catalog directory (before
// corvane takes it, and again once corvane is stopped), its INSERTs and
// SELECTs typed on the cluster's daemons. What the SELECTs return, and
// DuckDB reading the written files, equal DuckDB's rows for the same
// statements over the source table; SHOW prints what the script made; the
// DROPs delete the managed tables' files, and corvane started again over
// the directory serves its state to every daemon.
TEST(ClusterScriptTest, CreateInsertSelectDropInOneScript) {
  Warehouse warehouse;
  ASSERT_EQ("", warehouse.Create());
  ProcessCluster cluster;
  ClusterOptions options;
  options.num_orvexd = 3;
  options.ddl = {"CREATE DATABASE script",
                 "CREATE TABLE script.byregion (id INT, name STRING, balance DECIMAL(10,2)) "
                 "PARTITIONED BY (region STRING)",
                 "CREATE TABLE script.pq (id INT, name STRING) STORED AS PARQUET",
                 "USE script",
                 "CREATE TABLE flat (id INT, note STRING)"};
  ASSERT_EQ("", cluster.Start(warehouse, options));
  const std::string root = cluster.hdfs_root();

  const char* kInserts[] = {
      "INSERT INTO script.byregion PARTITION (region) "
      "SELECT id, name, balance, region FROM shop.customers WHERE id % 3 = 0",
      "INSERT INTO script.pq SELECT id, name FROM shop.customers WHERE balance > 100",
      "INSERT INTO script.flat SELECT id, concat(name, '-', region) FROM shop.customers WHERE id < 40",
  };
  // The tables' rows as DuckDB computes them from the source.
  const std::map<std::string, std::string> written = {
      {"byregion", "SELECT id, name, balance, region FROM shop.customers WHERE id % 3 = 0"},
      {"pq", "SELECT id, name FROM shop.customers WHERE balance > 100"},
      // DuckDB's concat() skips NULL arguments; "||" is NULL with one, as
      // concat() is here.
      {"flat", "SELECT id, name || '-' || region AS note FROM shop.customers WHERE id < 40"},
  };
  // Each INSERT has ended when the client moves on to the next statement.
  std::vector<Outcome> got =
      RunStatements(cluster.orvexd(0).hs2_port(), {kInserts[0], kInserts[1], kInserts[2]});
  for (const Outcome& o : got) ASSERT_EQ(0, o.status) << o.raw;

  // Each SELECT of the script, and DuckDB's over the rows the INSERTs wrote.
  const std::string kSelects[][2] = {
      {"SELECT region, count(*), sum(balance), min(name) FROM script.byregion GROUP BY region",
       "SELECT region, count(*), sum(balance), min(name) FROM (" + written.at("byregion") +
           ") t GROUP BY region"},
      {"SELECT b.id, b.name, p.name FROM script.byregion b JOIN script.pq p ON b.id = p.id",
       "SELECT b.id, b.name, p.name FROM (" + written.at("byregion") + ") b JOIN (" + written.at("pq") +
           ") p ON b.id = p.id"},
      {"SELECT note, count(*) FROM script.flat GROUP BY note",
       "SELECT note, count(*) FROM (" + written.at("flat") + ") t GROUP BY note"},
      {"SELECT id, note FROM script.flat WHERE note IS NULL", "SELECT id, note FROM (" + written.at("flat") +
                                                                  ") t WHERE note IS NULL"},
  };
  std::vector<std::string> sql, expected_sql;
  for (const auto& c : kSelects) {
    sql.push_back(c[0]);
    expected_sql.push_back(c[1]);
  }
  for (int d = 0; d < cluster.num_orvexd(); ++d) {
    // The INSERTs' new files and partitions reach the other daemons'
    // planners through the catalog topic.
    EXPECT_EQ("", EventuallyAnswers(cluster.orvexd(d).hs2_port(), sql, expected_sql, root, &got))
        << cluster.orvexd(d).name();
  }

  // The written files as DuckDB reads them.
  const std::string csv_options = "delim=',', header=false, auto_detect=false, quote='', escape='', "
                                  "nullstr='\\N', ";
  const std::string kFiles[][2] = {
      {"SELECT id, name, balance, CASE WHEN r = '__HIVE_DEFAULT_PARTITION__' THEN NULL ELSE r END FROM "
       "(SELECT *, regexp_extract(filename, '/region=([^/]*)/', 1) AS r FROM read_csv('" + root +
           "/warehouse/script/byregion/*/*', " + csv_options +
           "filename=true, columns={'id':'INTEGER','name':'VARCHAR','balance':'DECIMAL(10,2)'}))",
       written.at("byregion")},
      {"SELECT id, name FROM read_parquet('" + root + "/warehouse/script/pq/*')", written.at("pq")},
      {"SELECT * FROM read_csv('" + root + "/warehouse/script/flat/*', " + csv_options +
           "columns={'id':'INTEGER','note':'VARCHAR'})",
       written.at("flat")},
  };
  for (const auto& f : kFiles) {
    std::string error;
    std::vector<std::vector<std::string>> from_files = DuckDbRows(f[0], &error);
    ASSERT_EQ("", error) << f[0];
    std::vector<std::vector<std::string>> want = DuckDbRows(DuckDbSql(root, f[1]), &error);
    ASSERT_EQ("", error) << f[1];
    std::sort(from_files.begin(), from_files.end());
    std::sort(want.begin(), want.end());
    EXPECT_FALSE(want.empty()) << f[1];
    EXPECT_EQ(want, from_files) << f[0];
  }

  // The rest of the script through the command line: corvane holds the
  // directory's lock until it is stopped.
  std::string out;
  EXPECT_NE("", cluster.RunCatalogCommand({"DROP TABLE script.pq"}, &out));
  EXPECT_NE(std::string::npos, out.find("is in use by another catalog")) << out;
  cluster.corvane().process().Stop();
  ASSERT_EQ("", cluster.RunCatalogCommand({"SHOW TABLES IN script", "DROP TABLE script.pq",
                                           "SHOW TABLES IN script LIKE 'f*|b*'", "USE script",
                                           "DROP TABLE flat", "SHOW TABLES"},
                                          &out));
  EXPECT_EQ("byregion\nflat\npq\nbyregion\nflat\nbyregion\n", out);
  for (const char* dir : {"pq", "flat"}) {
    EXPECT_FALSE(std::filesystem::exists(root + "/warehouse/script/" + dir)) << dir;
  }
  EXPECT_TRUE(std::filesystem::exists(root + "/warehouse/script/byregion"));
  ASSERT_EQ("", cluster.RunCatalogCommand({"DROP DATABASE script CASCADE", "SHOW DATABASES"}, &out));
  EXPECT_EQ("default\nshop\n", out);
  // No data of the database is left, nor its directory once empty.
  EXPECT_FALSE(std::filesystem::exists(root + "/warehouse/script"))
      << Capture("find " + Quote(root + "/warehouse/script") + " 2>&1");
  EXPECT_TRUE(std::filesystem::is_directory(root + "/warehouse"));

  // corvane over the directory the script left: every daemon sees the
  // database gone, and the source table still answers.
  ASSERT_EQ("", cluster.corvane().Start(std::chrono::seconds(300)));
  for (int d = 0; d < cluster.num_orvexd(); ++d) {
    SCOPED_TRACE(cluster.orvexd(d).name());
    Eventually(
        [&] {
          got = RunStatements(cluster.orvexd(d).hs2_port(), {"SHOW DATABASES"});
          return got[0].status == 0 && got[0].rows.size() == 2;
        },
        120);
    ASSERT_EQ(0, got[0].status) << got[0].raw;
    EXPECT_EQ((std::vector<std::vector<std::string>>{{"default"}, {"shop"}}), got[0].rows);
    got = RunStatements(cluster.orvexd(d).hs2_port(), {"SELECT count(*) FROM script.flat",
                                                       "SELECT count(*) FROM shop.customers"});
    EXPECT_NE(0, got[0].status) << got[0].raw;
    EXPECT_EQ("", CompareRows(got[1], DuckDbSql(root, "SELECT count(*) FROM shop.customers"), false));
  }
}

// The daemon coordinating a CTAS is killed with SIGKILL while its INSERT
// runs (every row waits a tenth of a second): the table the catalog created
// stays readable on the other daemons and shows none of the rows the
// writers staged, since only the coordinator moves staged files into the
// table; the survivors hold nothing of the statement afterwards.
TEST_F(ClusterDdlTest, CtasCoordinatorKilledLeavesNoStagedRows) {
  const std::string select = "SELECT id, name, balance FROM shop.customers WHERE sleep(100)";
  WriteFile(plan_dir() + "/slow_ctas.txt", "ctas shop.slow\n" + select);
  std::vector<Outcome> ctas;
  std::thread client([&] { ctas = On(0, {"/*plan:slow_ctas*/ CREATE TABLE shop.slow AS " + select}); });
  // SYNC_DDL: the new table is known everywhere once corvane created it,
  // before the INSERT's first row.
  bool created = Eventually([&] {
    std::vector<Outcome> shown = On(1, {"SHOW TABLES IN shop"});
    for (const std::string& t : Column(shown[0])) {
      if (t == "slow") return true;
    }
    return false;
  }, 120);
  if (created) sleep(2);
  cluster_.orvexd(0).process().Signal(SIGKILL);
  client.join();
  ASSERT_TRUE(created) << "the CTAS created no table";
  ASSERT_EQ(1u, ctas.size());
  EXPECT_NE(0, ctas[0].status) << "a CTAS whose coordinator died reported success: " << ctas[0].raw;

  const std::string dir = cluster_.hdfs_root() + "/warehouse/shop/slow";
  for (int d = 1; d < 3; ++d) {
    EXPECT_EQ("", NothingLeft(cluster_.orvexd(d)));
    std::vector<Outcome> got = On(d, {"SELECT count(*) FROM shop.slow"});
    ASSERT_EQ(0, got[0].status) << cluster_.orvexd(d).name() << ": " << got[0].raw;
    ASSERT_EQ(1u, got[0].rows.size()) << got[0].raw;
    EXPECT_EQ("0", got[0].rows[0][0]) << cluster_.orvexd(d).name() << " read staged rows";
  }
  // Nothing outside the hidden staging directory: no staged file was moved
  // into the table.
  std::cout << "staged when the coordinator died:" << StagedEntries(dir) << std::endl;
  EXPECT_EQ("", Capture("find " + Quote(dir) + " -type f -not -path " + Quote(dir + "/.*") + " 2>/dev/null"));
}

// The JSON report on the last line of a load client's output.
void ParseLoadReport(const std::string& out, Document* doc) {
  std::string last = out.substr(0, out.find_last_not_of('\n') + 1);
  last = last.substr(last.rfind('\n') == std::string::npos ? 0 : last.rfind('\n') + 1);
  doc->Parse(last.c_str());
  ASSERT_FALSE(doc->HasParseError()) << out;
}

// Load on the cluster, first with every daemon up, then with a coordinating
// daemon killed, each for ORVEX_CLUSTER_LOAD_SECONDS (default 60), spread
// over the three daemons, SYNC_DDL on.
// First 8 clients each run rounds of CREATE TABLE, a CREATE TABLE AS SELECT
// (a plan registry entry per client), COMPUTE STATS of it and DROP of both,
// beside 8 clients running SELECTs: every statement succeeds, no statement
// is stuck (every client thread ends within its bound), nothing stays
// registered, and once the load has ended every daemon's applied catalog
// version ("catalog.curr-version") is corvane's last published one, all
// list the same tables and none of the load's is left. The statements per
// second per kind and the p50/p99 of each are printed.
// Then 8 clients creating and dropping tables and 8 running SELECTs while
// daemon 3 is killed with SIGKILL a quarter of the way in. Its clients'
// statements end with errors; the survivors keep answering (statements
// succeed on each after the kill), nothing stays registered on them, no
// statement is stuck, and at the end both list the same tables, none of
// the load's left. The DDL rate and the p50/p99 of a SYNC_DDL DDL are
// printed.
TEST_F(ClusterDdlTest, LoadWithACoordinatorKilled) {
  const char* env = getenv("ORVEX_CLUSTER_LOAD_SECONDS");
  const int seconds = env != nullptr ? std::max(20, atoi(env)) : 60;
  std::string ports;
  for (int d = 0; d < 3; ++d) ports += (d ? "," : "") + std::to_string(cluster_.orvexd(d).hs2_port());
  {
    SCOPED_TRACE("every daemon up");
    for (int n = 0; n < 8; ++n) {
      WriteFile(plan_dir() + "/ctas_" + std::to_string(n) + ".txt",
                "ctas shop.mix_ctas_" + std::to_string(n) + "\nSELECT id, name FROM shop.customers");
    }
    const std::string mix_file = warehouse_.root() + "/mix.json";
    const int status = system((PythonClient("hs2-load.py", "ddl-mix " + ports + " 8 8 " +
                                                               std::to_string(seconds)) +
                               " > " + Quote(mix_file) + " 2>&1")
                                  .c_str());
    EXPECT_EQ(0, status);
    const std::string out = Slurp(mix_file);
    Document doc;
    ParseLoadReport(out, &doc);
    if (HasFatalFailure()) return;
    for (const auto& k : doc["per_kind"].GetObject()) {
      const Value& v = k.value;
      std::cout << "load of every kind, " << k.name.GetString() << ": " << v["count"].GetInt()
                << " (" << v["per_s"].GetDouble() << "/s)";
      if (v.HasMember("p50_ms")) {
        std::cout << ", p50 " << v["p50_ms"].GetDouble() << " ms, p99 " << v["p99_ms"].GetDouble()
                  << " ms";
        EXPECT_EQ(0, v["failed"].GetInt()) << k.name.GetString();
        EXPECT_GT(v["count"].GetInt(), 0) << k.name.GetString();
      }
      std::cout << std::endl;
    }
    for (const char* kind : {"create", "ctas", "compute_stats", "drop", "select"}) {
      EXPECT_TRUE(doc["per_kind"].HasMember(kind)) << kind;
    }
    for (int d = 0; d < 3; ++d) {
      const Value& p = doc["per_port"][std::to_string(cluster_.orvexd(d).hs2_port()).c_str()];
      std::string texts;
      for (const auto& t : p["texts"].GetArray()) texts += std::string(t.GetString()) + " | ";
      EXPECT_EQ(0, p["failed"].GetInt()) << cluster_.orvexd(d).name() << ": " << texts;
      EXPECT_GT(p["ok"].GetInt(), 0) << cluster_.orvexd(d).name();
    }
    // Every DDL has returned, each after every daemon had its version: the
    // topic's last batch is the catalog's last version, and every daemon
    // has applied it.
    std::string versions;
    EXPECT_TRUE(Eventually([&] {
      const int64_t sent = cluster_.corvane().Metric("catalog-server.last-sent-catalog-version");
      versions = "corvane " + std::to_string(sent);
      bool equal = sent > 0;
      for (int d = 0; d < 3; ++d) {
        const int64_t applied = cluster_.orvexd(d).Metric("catalog.curr-version");
        versions += ", " + cluster_.orvexd(d).name() + " " + std::to_string(applied);
        equal = equal && applied == sent;
      }
      return equal;
    })) << versions;
    std::cout << "catalog versions after the load: " << versions << std::endl;
    std::vector<std::vector<std::vector<std::string>>> tables;
    for (int d = 0; d < 3; ++d) {
      EXPECT_EQ("", NothingLeft(cluster_.orvexd(d)));
      std::vector<Outcome> got = On(d, {"SHOW TABLES IN shop"});
      ASSERT_EQ(0, got[0].status) << got[0].raw;
      tables.push_back(got[0].rows);
      for (const auto& r : got[0].rows) EXPECT_NE(0u, r[0].rfind("mix_", 0)) << r[0];
    }
    EXPECT_EQ(tables[0], tables[1]);
    EXPECT_EQ(tables[0], tables[2]);
  }

  const std::string out_file = warehouse_.root() + "/load.json";
  const std::string command = PythonClient("hs2-load.py", "ddl-select " + ports + " 8 8 " +
                                                              std::to_string(seconds)) +
                              " > " + Quote(out_file) + " 2>&1";
  std::thread load([&] { EXPECT_EQ(0, system(command.c_str())); });
  sleep(seconds / 4);
  cluster_.orvexd(2).process().Signal(SIGKILL);
  const double killed_at = std::chrono::duration<double>(
      std::chrono::system_clock::now().time_since_epoch()).count();
  load.join();
  const std::string out = Slurp(out_file);
  Document doc;
  ParseLoadReport(out, &doc);
  if (HasFatalFailure()) return;
  std::cout << "load with a coordinator killed: " << doc["ddl_count"].GetInt() << " DDL, "
            << doc["ddl_per_s"].GetDouble() << " DDL/s, p50 " << doc["ddl_p50_ms"].GetDouble() << " ms, p99 "
            << doc["ddl_p99_ms"].GetDouble() << " ms" << std::endl;
  const Value& per_port = doc["per_port"];
  for (int d = 0; d < 3; ++d) {
    const Value& p = per_port[std::to_string(cluster_.orvexd(d).hs2_port()).c_str()];
    std::string texts;
    for (const auto& t : p["texts"].GetArray()) texts += std::string(t.GetString()) + " | ";
    SCOPED_TRACE(cluster_.orvexd(d).name() + ": " + texts);
    if (d == 2) {
      EXPECT_GT(p["failed"].GetInt(), 0) << "the killed daemon's clients saw no error";
      EXPECT_GT(p["last_failure"].GetDouble(), killed_at);
    } else {
      EXPECT_GT(p["ok"].GetInt(), 0);
      EXPECT_GT(p["last_ok"].GetDouble(), killed_at) << "a survivor stopped answering";
    }
  }
  std::vector<std::vector<std::vector<std::string>>> tables;
  for (int d = 0; d < 2; ++d) {
    EXPECT_EQ("", NothingLeft(cluster_.orvexd(d)));
    std::vector<Outcome> got = On(d, {"SHOW TABLES IN shop"});
    ASSERT_EQ(0, got[0].status) << got[0].raw;
    tables.push_back(got[0].rows);
  }
  EXPECT_EQ(tables[0], tables[1]);
  // A DDL a client saw fail may still have run in corvane; each is dropped
  // by its thread's next round or not at all, so only the last round's
  // CREATE of a thread can remain.
  int left = 0;
  for (const auto& r : tables[0]) left += r[0].rfind("load_", 0) == 0;
  EXPECT_LE(left, 8) << "tables of the load left behind";
}

// Hostile catalog-service answers from outside the daemon's code: the
// daemon's catalog calls go to a scripted catalog service (Python over
// bindings generated from our definitions) that forwards to the real
// corvane unless its script says otherwise. Each scripted fault ends the
// statement with an error and stops nothing; the next DDL, forwarded to the
// real corvane, succeeds.
class HostileCatalogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ("", warehouse_.Create());
    ASSERT_EQ(0, system(("mkdir -p " + Quote(plan_dir())).c_str()));
    ASSERT_EQ("", catalog_.Start(warehouse_.root() + "/scripted-catalog"));
    ClusterOptions options;
    options.num_orvexd = 1;
    options.orvexd_jvm_options = "-Dorvex.planner.test_plan_dir=" + plan_dir() +
                                 " -Dorvex.planner.test_load_data=move";
    const int port = catalog_.port();
    options.orvexd_own_flags = [port](int, const std::string&) {
      // A short receive time-out for the row whose reply never comes.
      return std::vector<std::string>{"--catalog_service_port=" + std::to_string(port),
                                      "--catalog_client_rpc_timeout_ms=4000"};
    };
    ASSERT_EQ("", cluster_.Start(warehouse_, options));
    catalog_.SetForward("127.0.0.1:" + std::to_string(cluster_.corvane().port("catalog")));
  }

  std::string plan_dir() const { return warehouse_.root() + "/plans"; }
  std::string script() const { return catalog_.script_path(); }
  std::string calls() const { return catalog_.calls_path(); }

  std::vector<Outcome> On(const std::vector<std::string>& sql) {
    return RunStatements(cluster_.orvexd(0).hs2_port(), sql);
  }

  Warehouse warehouse_;
  ProcessCluster cluster_;
  ScriptedCatalog catalog_;
};

TEST_F(HostileCatalogTest, FaultsEndTheStatementOnly) {
  // A refresh of one table, as a LOAD or REFRESH hands it over.
  TExecRequest refresh;
  refresh.stmt_type = TStmtType::DDL;
  refresh.__isset.catalog_op_request = true;
  refresh.catalog_op_request.op_type = TCatalogOpType::RESET_METADATA;
  refresh.catalog_op_request.__isset.reset_metadata_params = true;
  refresh.catalog_op_request.reset_metadata_params.is_refresh = true;
  refresh.catalog_op_request.reset_metadata_params.__set_table_name(TTableName());
  refresh.catalog_op_request.reset_metadata_params.table_name.db_name = "shop";
  refresh.catalog_op_request.reset_metadata_params.table_name.table_name = "customers";
  {
    ThriftSerializer serializer(false);
    std::string bytes;
    ASSERT_TRUE(serializer.Serialize(refresh, &bytes).ok());
    WriteFile(plan_dir() + "/refresh.plan", bytes);
  }
  WriteFile(plan_dir() + "/ctas.txt", "ctas shop.made\nSELECT id FROM shop.customers");
  std::vector<Outcome> got = On({"CREATE TABLE shop.target (id INT)", "/*plan:refresh*/ REFRESH shop.customers"});
  ASSERT_EQ(0, got[0].status) << got[0].raw;
  ASSERT_EQ(0, got[1].status) << got[1].raw;

  struct Row {
    const char* method;
    const char* action;
    std::string statement;
    // Text the error must hold; empty: any error.
    const char* error;
  };
  const Row rows[] = {
      {"ExecDdl", "close", "CREATE TABLE shop.h1 (a INT)", ""},
      {"ExecDdl", "no_result", "CREATE TABLE shop.h2 (a INT)", ""},
      {"ExecDdl", "error:Scripted refusal of the CREATE", "CREATE TABLE shop.h3 (a INT)",
       "Scripted refusal of the CREATE"},
      {"ExecDdl", "hang", "CREATE TABLE shop.h4 (a INT)", ""},
      {"ExecDdl", "not_created", "/*plan:ctas*/ CREATE TABLE shop.made AS SELECT id FROM shop.customers",
       "shop.made"},
      {"ResetMetadata", "close", "/*plan:refresh*/ REFRESH shop.customers", ""},
      {"ResetMetadata", "error:Scripted refusal of the refresh", "/*plan:refresh*/ REFRESH shop.customers",
       "Scripted refusal of the refresh"},
      {"UpdateCatalog", "close", "INSERT INTO shop.target SELECT id FROM shop.customers", ""},
      {"UpdateCatalog", "no_result", "INSERT INTO shop.target SELECT id FROM shop.customers", ""},
      // COMPUTE STATS stores its figures with one ExecDdl on the wait thread.
      {"ExecDdl", "close", "COMPUTE STATS shop.customers", ""},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.method) + " " + row.action + ": " + row.statement);
    WriteFile(script(), std::string("{\"") + row.method + "\": [\"" + row.action + "\"]}");
    got = On({row.statement});
    EXPECT_NE(0, got[0].status) << got[0].raw;
    EXPECT_FALSE(got[0].error.empty()) << got[0].raw;
    EXPECT_NE(std::string::npos, got[0].error.find(row.error)) << got[0].raw;
    // The action was taken (the script is empty again) ...
    EXPECT_EQ("{}", Slurp(script())) << Slurp(calls()) << Slurp(catalog_.log_path());
    // ... and the daemon serves on: DDL through to the real corvane works.
    const std::string t = "shop.after" + std::to_string(n++);
    got = On({"CREATE TABLE " + t + " (a INT)", "SHOW TABLES IN shop", "DROP TABLE " + t});
    for (const Outcome& o : got) EXPECT_EQ(0, o.status) << o.raw;
  }
  const std::string log = Slurp(calls());
  for (const Row& row : rows) {
    const std::string action = std::string(row.action).substr(0, std::string(row.action).find(':'));
    EXPECT_NE(std::string::npos, log.find(std::string(row.method) + " " + action)) << log;
  }
  // Nothing the faults touched was applied: no table was made by them.
  got = On({"SHOW TABLES IN shop"});
  ASSERT_EQ(0, got[0].status) << got[0].raw;
  for (const auto& r : got[0].rows) {
    EXPECT_TRUE(r[0] != "h1" && r[0] != "h3" && r[0] != "made") << r[0];
  }
  EXPECT_EQ("", NothingLeft(cluster_.orvexd(0)));
}

}  // namespace
}  // namespace e2e
}  // namespace orvex
