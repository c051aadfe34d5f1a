// Copyright (c) the Orvex developers.
//
// The Quendle front-end on a cluster of processes (pennard, corvane, one
// orvexd), where DDL runs through the catalog daemon: statements of every
// kind typed over Quendle leave audit records with their statement types
// and catalog objects, an INSERT into two new partitions answers
// CloseInsert with DuckDB's row count per partition, and every profile log
// line decodes (Python's base64 and zlib, Debian's Thrift compact protocol)
// to the tree the daemon printed for the statement. A statement with
// nothing to scan shows 0 of 0 scan ranges on "/queries".

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TSocket.h>

#include "generated/OrvexService.h"
#include "generated/StatestoreService_types.h"
#include "rpc/rpc-test-util.h"
#include "rpc/thrift-util.h"
#include "statestore/statestore-subscriber.h"
#include "util/metrics.h"
#include "util/network-util.h"
#include "service/hs2-client-tests/process-cluster.h"

namespace orvex {
namespace e2e {
namespace {

using rapidjson::Document;
using rapidjson::Value;

class QuendleCluster {
 public:
  explicit QuendleCluster(int port) {
    auto socket = std::make_shared<apache::thrift::transport::TSocket>("127.0.0.1", port);
    socket->setRecvTimeout(600000);
    transport_ = std::make_shared<apache::thrift::transport::TBufferedTransport>(socket);
    client_ = std::make_shared<OrvexServiceClient>(
        std::make_shared<apache::thrift::protocol::TBinaryProtocol>(transport_));
    transport_->open();
  }
  ~QuendleCluster() { transport_->close(); }
  OrvexServiceClient& client() { return *client_; }

  // Runs 'sql' to its end; "" or the exception's message.
  std::string Run(const std::string& sql, quendle::QueryHandle* handle = nullptr) {
    try {
      quendle::Query q;
      q.__set_query(sql);
      q.__set_hadoop_user("dora");
      quendle::QueryHandle h;
      client_->executeAndWait(h, q, "");
      for (int i = 0; i < 100000; ++i) {
        quendle::Results r;
        client_->fetch(r, h, false, 1024);
        if (!r.has_more) break;
      }
      if (handle != nullptr) *handle = h;
      client_->close(h);
      return "";
    } catch (const quendle::QuendleException& e) {
      return e.message;
    }
  }

 private:
  std::shared_ptr<apache::thrift::transport::TTransport> transport_;
  std::shared_ptr<OrvexServiceClient> client_;
};

// The node names of a printed profile in order: a node's line is its
// indented name followed by ":" and, with a total time, "(Total: ...)".
std::vector<std::string> PrintedNodes(const std::string& text) {
  std::vector<std::string> names;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    const size_t indent = line.find_first_not_of(' ');
    if (indent == std::string::npos || line.compare(indent, 2, "- ") == 0) continue;
    const size_t total = line.find(":(Total: ");
    if (total != std::string::npos && line.back() == ')') {
      names.push_back(line.substr(indent, total - indent));
    } else if (line.back() == ':') {
      names.push_back(line.substr(indent, line.size() - 1 - indent));
    }
  }
  return names;
}

TEST(QuendleClusterTest, AuditRecordsInsertRowsAndProfileLinesOfRealStatements) {
  Warehouse warehouse;
  ASSERT_EQ("", warehouse.Create());
  const std::string audit_dir = warehouse.root() + "/audit";
  ClusterOptions options;
  options.num_orvexd = 1;
  options.one_ip = true;
  options.orvexd_flags = {"--audit_event_log_dir=" + audit_dir, "--log_query_to_file=true"};
  ProcessCluster cluster;
  ASSERT_EQ("", cluster.Start(warehouse, options));
  ClusterDaemon& daemon = cluster.orvexd(0);
  QuendleCluster quendle(daemon.quendle_port());

  // Statements of every audited kind, each with its expected type.
  const struct {
    const char* sql;
    const char* type;
  } kStatements[] = {
      {"CREATE TABLE shop.qparts (id INT) PARTITIONED BY (k STRING)", "CREATE_TABLE"},
      {"SHOW TABLES IN shop", "SHOW_TABLES"},
      {"USE shop", "USE"},
      {"EXPLAIN SELECT id FROM shop.customers", "EXPLAIN"},
      {"SELECT c.name, o.qty FROM shop.customers c JOIN shop.orders o ON o.customer_id = c.id "
       "WHERE c.id < 30",
       "QUERY"},
  };
  quendle::QueryHandle join;
  for (const auto& s : kStatements) {
    EXPECT_EQ("", quendle.Run(s.sql, &join)) << s.sql << "\n" << daemon.Log();
  }
  const std::string join_id = join.id;
  std::string archived;
  quendle.client().GetRuntimeProfile(archived, join);

  // A registered statement with a coordinator and nothing to scan shows
  // its progress on "/queries" as 0 of 0 and a percentage of 0.
  {
    quendle::Query constant;
    constant.__set_query("SELECT 1");
    quendle::QueryHandle c;
    quendle.client().query(c, constant);
    for (int i = 0; i < 6000; ++i) {
      if (quendle.client().get_state(c) == quendle::QueryState::FINISHED) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const std::string page =
        Capture("curl -s --max-time 60 http://127.0.0.1:" + std::to_string(daemon.web_port()) +
                "/queries");
    const size_t row = page.find("<td>SELECT 1</td>");
    ASSERT_NE(std::string::npos, row) << page;
    const std::string rest = page.substr(row, page.find("</tr>", row) - row);
    EXPECT_NE(std::string::npos, rest.find("<td>QUERY</td>")) << rest;
    EXPECT_NE(std::string::npos, rest.find("<td>0 / 0 (   0%)</td>")) << rest;
    quendle.client().close(c);
  }

  // An INSERT into two new partitions: CloseInsert answers exactly
  // DuckDB's count per partition, keyed by the partition's name.
  quendle::Query insert;
  insert.__set_query(
      "INSERT INTO shop.qparts PARTITION (k) SELECT id, region FROM shop.customers "
      "WHERE region IN ('north', 'south')");
  quendle::QueryHandle h;
  quendle.client().query(h, insert);
  for (int i = 0; i < 6000; ++i) {
    quendle::QueryState::type state = quendle.client().get_state(h);
    if (state == quendle::QueryState::FINISHED || state == quendle::QueryState::EXCEPTION) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  TInsertResult result;
  ASSERT_NO_THROW(quendle.client().CloseInsert(result, h)) << daemon.Log();
  std::string error;
  std::vector<std::vector<std::string>> duck = DuckDbRows(
      "SELECT region, count(*) FROM read_csv('" + cluster.hdfs_root() +
          "/e2e/customers/*', columns={'id': 'INTEGER', 'name': 'VARCHAR', 'region': 'VARCHAR', "
          "'balance': 'DECIMAL(10,2)'}, nullstr='\\N', header=false, delim=',') "
          "WHERE region IN ('north', 'south') GROUP BY region ORDER BY region",
      &error);
  ASSERT_EQ("", error);
  ASSERT_EQ(2u, duck.size());
  std::map<std::string, int64_t> expected;
  for (const auto& row : duck) expected["k=" + row[0] + "/"] = std::stoll(row[1]);
  EXPECT_EQ(expected, result.rows_appended);
  try {
    quendle.client().CloseInsert(result, h);
    ADD_FAILURE() << "a second CloseInsert succeeded";
  } catch (const quendle::QuendleException& e) {
    EXPECT_EQ("Invalid query handle", e.message);
  }
  EXPECT_EQ("", quendle.Run("DROP TABLE shop.qparts"));

  // One record per statement, in order, parsed by Python's strict reader.
  std::vector<std::string> audit;
  Eventually([&] {
    audit = FileLines(audit_dir);
    return audit.size() >= 8;
  });
  const std::string parsed = Capture(
      "cat " + Quote(audit_dir) + "/* | /usr/bin/python3 -c " +
      Quote("import json,sys\n"
            "out=[]\n"
            "for line in sys.stdin.buffer.read().decode('utf-8','strict').split('\\n')[:-1]:\n"
            "  (k, v), = json.loads(line, strict=True).items(); assert k.isdigit()\n"
            "  out.append([v['statement_type'], v['sql_statement'], v['user'],\n"
            "              [[o['name'], o['object_type'], o['privilege']]\n"
            "               for o in v['catalog_objects']]])\n"
            "print(json.dumps(out))\n") +
      " 2>&1");
  Document records;
  records.Parse(parsed.c_str());
  ASSERT_FALSE(records.HasParseError()) << parsed;
  ASSERT_EQ(8u, records.Size()) << parsed;
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(kStatements[i].type, std::string(records[i][0].GetString())) << kStatements[i].sql;
    EXPECT_EQ(kStatements[i].sql, std::string(records[i][1].GetString()));
    EXPECT_EQ("dora", std::string(records[i][2].GetString()));
  }
  EXPECT_EQ("QUERY", std::string(records[5][0].GetString()));
  EXPECT_EQ("SELECT 1", std::string(records[5][1].GetString()));
  EXPECT_EQ("DML", std::string(records[6][0].GetString()));
  EXPECT_EQ("DROP_TABLE", std::string(records[7][0].GetString()));
  // The join names both tables it reads, the INSERT the table it writes and
  // the one it reads.
  std::multiset<std::string> join_objects, insert_objects;
  for (const Value& o : records[4][3].GetArray()) join_objects.insert(ToJson(o));
  for (const Value& o : records[6][3].GetArray()) insert_objects.insert(ToJson(o));
  EXPECT_EQ(std::multiset<std::string>({"[\"shop.customers\",\"TABLE\",\"SELECT\"]",
                                        "[\"shop.orders\",\"TABLE\",\"SELECT\"]"}),
            join_objects)
      << parsed;
  EXPECT_EQ(1u, insert_objects.count("[\"shop.qparts\",\"TABLE\",\"INSERT\"]")) << parsed;
  EXPECT_EQ(1u, insert_objects.count("[\"shop.customers\",\"TABLE\",\"SELECT\"]")) << parsed;

  // Every profile line decodes; the join's tree is the one its archived
  // profile printed, node for node.
  std::vector<std::string> lines;
  Eventually([&] {
    lines = FileLines(daemon.profile_dir());
    return lines.size() >= 9;
  });
  int status = 0;
  const std::string decoded = DecodeProfileLines(lines, ORVEX_OWN_SERVICE_PY, &status);
  ASSERT_EQ(0, status) << decoded;
  std::istringstream in(decoded);
  std::string json;
  int trees = 0;
  bool found_join = false;
  while (std::getline(in, json)) {
    Document tree;
    tree.Parse(json.c_str());
    ASSERT_FALSE(tree.HasParseError()) << json;
    ++trees;
    if (tree["id"].GetString() != join_id) continue;
    found_join = true;
    std::vector<std::string> names;
    for (const Value& node : tree["nodes"].GetArray()) names.push_back(node[0].GetString());
    EXPECT_EQ(PrintedNodes(archived), names) << archived;
    ASSERT_FALSE(names.empty());
    EXPECT_EQ("Query (id=" + join_id + ")", names[0]);
    const Value& summary = tree["nodes"][1][2];
    ASSERT_TRUE(summary.HasMember("Sql Statement")) << json;
    EXPECT_EQ(kStatements[4].sql, std::string(summary["Sql Statement"].GetString()));
  }
  EXPECT_EQ(static_cast<int>(lines.size()), trees);
  EXPECT_TRUE(found_join) << decoded;
  EXPECT_TRUE(daemon.process().Running()) << daemon.Log();
}

// A membership entry with a hostile host name, published through the real
// pennard by a subscriber of the test's own (the topic takes entries from
// any subscriber): orvexd's "/backends" shows it as text, with no element or
// attribute made of it (as Python's HTML parser, like a browser, reads the
// page) and no link to its debug address.
TEST(QuendleClusterTest, HostileMembershipHostNamesStayText) {
  Warehouse warehouse;
  ASSERT_EQ("", warehouse.Create());
  ClusterOptions options;
  options.num_orvexd = 1;
  options.one_ip = true;
  ProcessCluster cluster;
  ASSERT_EQ("", cluster.Start(warehouse, options));
  const std::string hostile =
      "evil<script>alert(1)</script>'\"><img src=x onerror=alert(2)>javascript:x";
  TBackendDescriptor evil;
  evil.address = MakeNetworkAddress(hostile, 22000);
  // An address the scheduler takes (it ignores entries without one); no
  // statement runs while the entry is there.
  evil.ip_address = "127.0.0.9";
  evil.__set_debug_http_address(MakeNetworkAddress("javascript:alert(3)//", 80));
  std::string value;
  ASSERT_TRUE(ThriftSerializer(false).Serialize(evil, &value).ok());
  InitRpcTestEnvironment();
  Metrics metrics;
  StatestoreSubscriber subscriber(
      "hostile-subscriber", MakeNetworkAddress("127.0.0.1", 0),
      MakeNetworkAddress("127.0.0.1", cluster.pennard().port("statestore")), &metrics);
  std::atomic<bool> published{false};
  ASSERT_TRUE(subscriber
                  .AddTopic("orvex-membership", true,
                            [&](const StatestoreSubscriber::TopicDeltaMap&,
                                std::vector<TTopicDelta>* updates) {
                              if (published.exchange(true)) return;
                              TTopicDelta delta;
                              delta.topic_name = "orvex-membership";
                              delta.is_delta = true;
                              TTopicItem item;
                              item.key = hostile + ":22000";
                              item.value = value;
                              delta.topic_entries.push_back(item);
                              updates->push_back(delta);
                            })
                  .ok());
  ASSERT_TRUE(subscriber.Start().ok());
  ClusterDaemon& daemon = cluster.orvexd(0);
  const std::string url = "http://127.0.0.1:" + std::to_string(daemon.web_port()) + "/backends";
  std::string raw;
  EXPECT_TRUE(Eventually([&] {
    raw = Capture("curl -s --max-time 60 " + Quote(url + "?raw"));
    return raw.find("Known Backends (2)") != std::string::npos;
  })) << raw;
  // Every start tag and attribute of the page, and its text.
  const std::string parsed = Capture(
      "curl -s --max-time 60 " + Quote(url) + " | /usr/bin/python3 -c " +
      Quote("import html.parser,json,sys\n"
            "class P(html.parser.HTMLParser):\n"
            "  tags=[]; attrs=[]; text=''\n"
            "  def handle_starttag(self, t, a): self.tags.append(t); self.attrs.extend(a)\n"
            "  def handle_data(self, d): self.text += d\n"
            "p=P(); p.feed(sys.stdin.read()); p.close()\n"
            "print(json.dumps({'tags': p.tags, 'attrs': p.attrs, 'text': p.text}))\n"));
  rapidjson::Document page;
  page.Parse(parsed.c_str());
  ASSERT_TRUE(page.IsObject()) << parsed;
  for (const auto& t : page["tags"].GetArray()) {
    const std::string tag = t.GetString();
    EXPECT_TRUE(tag != "script" && tag != "img") << tag;
  }
  for (const auto& a : page["attrs"].GetArray()) {
    const std::string name = a[0].GetString();
    const std::string v = a[1].IsString() ? a[1].GetString() : "";
    EXPECT_NE("onerror", name);
    EXPECT_EQ(std::string::npos, v.find("javascript:")) << name << "=" << v;
  }
  EXPECT_NE(std::string::npos, std::string(page["text"].GetString()).find(hostile + ":22000"))
      << parsed;
  subscriber.StopForTesting();
  EXPECT_TRUE(daemon.process().Running()) << daemon.Log().substr(0, 2000);
}

}  // namespace
}  // namespace e2e
}  // namespace orvex
