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

#include <algorithm>
#include <chrono>
#include <iostream>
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
#include "rpc/thrift-util.h"
#include "util/network-util.h"
#include "service/hs2-client-tests/process-cluster.h"
#include "service/hs2-client-tests/topic-publisher.h"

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

  // Runs 'sql' to its end, its rows into 'rows' when given; "" or the
  // exception's message.
  std::string Run(const std::string& sql, quendle::QueryHandle* handle = nullptr,
                  std::vector<std::string>* rows = nullptr) {
    try {
      quendle::Query q;
      q.__set_query(sql);
      q.__set_hadoop_user("dora");
      quendle::QueryHandle h;
      client_->executeAndWait(h, q, "");
      for (int i = 0; i < 100000; ++i) {
        quendle::Results r;
        client_->fetch(r, h, false, 1024);
        if (rows != nullptr) rows->insert(rows->end(), r.data.begin(), r.data.end());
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
  TopicPublisher publisher("hostile-subscriber", cluster.pennard().port("statestore"));
  ASSERT_EQ("", publisher.AddTopic("orvex-membership", true));
  TTopicDelta delta;
  delta.topic_name = "orvex-membership";
  delta.is_delta = true;
  TTopicItem item;
  item.key = hostile + ":22000";
  item.value = value;
  delta.topic_entries.push_back(item);
  publisher.Publish(delta);
  ASSERT_EQ("", publisher.Start());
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
  publisher.Stop();
  EXPECT_TRUE(daemon.process().Running()) << daemon.Log().substr(0, 2000);
}

// How often each key is named after 'marker' in the lines of 'log': the key
// runs from the marker to the next 'end' (or the end of the line).
std::map<std::string, int> KeysAfter(const std::string& log, const std::string& marker,
                                     const std::string& end) {
  std::map<std::string, int> counts;
  size_t at = 0;
  while ((at = log.find(marker, at)) != std::string::npos) {
    at += marker.size();
    const size_t line_end = std::min(log.find('\n', at), log.size());
    const size_t stop = std::min(log.find(end, at), line_end);
    ++counts[log.substr(at, stop - at)];
  }
  return counts;
}

// "" when 'named' names each of 'keys' exactly once and nothing else;
// otherwise (the first few of) the differences.
std::string NamedOnceEach(const std::map<std::string, int>& named,
                          const std::vector<std::string>& keys) {
  std::string diff;
  int shown = 0;
  for (const std::string& key : keys) {
    auto it = named.find(key);
    const int times = it == named.end() ? 0 : it->second;
    if (times != 1 && shown++ < 20) diff += key + " named " + std::to_string(times) + " times\n";
  }
  if (named.size() != keys.size()) {
    diff += std::to_string(named.size()) + " keys named, " + std::to_string(keys.size()) +
            " expected\n";
  }
  return diff;
}

// Entries under "catalog-update" published through the real pennard by a
// subscriber of the test's own, as anyone who reaches pennard can: values
// that do not deserialize, objects without their member, objects the
// planner refuses, deletion keys that do not parse, 10^5 entries in the one
// update, and a valid database with a table over shop.customers' files;
// beside them membership entries naming hosts that do not resolve; then,
// in an update of its own, one value of 120 MB (beyond the Thrift
// library's default message size of 100 MB) that reads but that the
// planner refuses. No daemon stops, each bad entry is logged once (not
// again with every heartbeat), named and counted, and skipped, the valid
// objects are applied and queried, and statements go on planning and
// running as before.
TEST(QuendleClusterTest, HostileCatalogTopicEntriesAreSkippedOnceAndTheRestApplied) {
  Warehouse warehouse;
  ASSERT_EQ("", warehouse.Create());
  ClusterOptions options;
  options.num_orvexd = 1;
  options.one_ip = true;
  ProcessCluster cluster;
  ASSERT_EQ("", cluster.Start(warehouse, options));
  ClusterDaemon& daemon = cluster.orvexd(0);

  auto object = [](TCatalogObjectType::type type) {
    TCatalogObject o;
    o.type = type;
    o.catalog_version = 1;
    return o;
  };
  // Keys whose values the daemon cannot use: each must be named once in an
  // "Error deserializing item: " line.
  std::vector<std::pair<std::string, std::string>> undeserializable = {
      {"TABLE:hostile.one_byte", "\x01"},
      {"TABLE:hostile.text", "not a thrift structure at all"},
      {"DATABASE:hostile_cut", Binary(Database("hostile_cut")).substr(0, 9)},
      {"TABLE:hostile.bare_table",
       Binary(Table("hostile", "bare_table", {}, "/e2e/customers").table)},
      {"CATALOG:1:2", Binary(object(TCatalogObjectType::CATALOG))},
      {"FUNCTION:hostile.f(INT)", Binary(object(TCatalogObjectType::FUNCTION))},
      {"DATA_SOURCE:hostile_src", Binary(object(TCatalogObjectType::DATA_SOURCE))},
  };
  // Objects the planner refuses: the daemon names each from the planner's
  // answer.
  std::vector<std::pair<std::string, std::string>> refused = {
      {"DATABASE:", Binary(object(TCatalogObjectType::DATABASE))},
      // Not "TABLE:": pennard keeps one value per key, and the deletion of
      // that key below replaces an entry of it.
      {"TABLE:hostile.no_member", Binary(object(TCatalogObjectType::TABLE))},
      {"VIEW:", Binary(object(TCatalogObjectType::VIEW))},
  };
  TTopicDelta catalog;
  catalog.topic_name = "catalog-update";
  catalog.is_delta = true;
  auto add = [&catalog](const std::string& key, const std::string& value) {
    TTopicItem item;
    item.key = key;
    item.value = value;
    catalog.topic_entries.push_back(item);
  };
  for (const auto& e : undeserializable) add(e.first, e.second);
  for (const auto& e : refused) add(e.first, e.second);
  // 10^5 entries: half that do not deserialize, half tables of a database
  // that does not exist.
  const int kFlood = 100000;
  for (int i = 0; i < kFlood; ++i) {
    const std::string name = "t" + std::to_string(i);
    if (i % 2 == 0) {
      undeserializable.emplace_back("TABLE:hostile_flood." + name, std::string("\x0b\x00\x01", 3));
      add(undeserializable.back().first, undeserializable.back().second);
    } else {
      TCatalogObject t = Table("hostile_nodb", name, {Col("id", Type(TPrimitiveType::INT))},
                               "/e2e/customers");
      refused.emplace_back("TABLE:hostile_nodb." + name, Binary(t));
      add(refused.back().first, refused.back().second);
    }
  }
  add("DATABASE:hostile_ok", Binary(Database("hostile_ok")));
  add("TABLE:hostile_ok.customers",
      Binary(Table("hostile_ok", "customers",
                   {Col("id", Type(TPrimitiveType::INT)), Col("name", Type(TPrimitiveType::STRING)),
                    Col("region", Type(TPrimitiveType::STRING)),
                    Col("balance", Type(TPrimitiveType::DECIMAL, 10, 2))},
                   "/e2e/customers")));
  // The catalog-object key table's bad rows, as deletions.
  const std::vector<std::string> bad_deletions = {
      "TABLE:sales", "TABLE:sales.", "TABLE:", "TABLE", "FUNCTION:fn(INT)", "FUNCTION:db.fn(",
      "PRIVILEGE:3", "CATALOG:5:6", "UNKNOWN:x"};
  catalog.topic_deletions = bad_deletions;
  // A well-formed deletion of an object nobody has.
  catalog.topic_deletions.push_back("TABLE:hostile_gone.t");

  TTopicDelta membership;
  membership.topic_name = "orvex-membership";
  membership.is_delta = true;
  for (const auto& host : {std::make_pair("no-such-host.invalid", "no-such-host.invalid"),
                           std::make_pair("unresolvable..host", ""),
                           std::make_pair("", "127.0.0.250")}) {
    TBackendDescriptor d;
    d.address = MakeNetworkAddress(host.first, 22000);
    d.ip_address = host.second;
    TTopicItem item;
    item.key = std::string(host.first) + ":22000";
    item.value = Binary(d);
    membership.topic_entries.push_back(item);
  }

  TopicPublisher publisher("hostile-catalog-publisher", cluster.pennard().port("statestore"));
  ASSERT_EQ("", publisher.AddTopic("catalog-update", false));
  ASSERT_EQ("", publisher.AddTopic("orvex-membership", true));
  publisher.Publish(std::move(catalog));
  publisher.Publish(std::move(membership));
  ASSERT_EQ("", publisher.Start());
  {
    // Then 120 MB in a database whose name is empty: it travels through
    // pennard, reads on the daemon and crosses to the planner whole (the
    // Thrift writer sends the unset required name as ""), which refuses the
    // name.
    ASSERT_TRUE(Eventually([&] { return publisher.sent() == 2; }));
    TCatalogObject big = object(TCatalogObjectType::DATABASE);
    big.__isset.db = true;
    big.db.__set_location(std::string(120 * 1024 * 1024, 'x'));
    refused.emplace_back("DATABASE:hostile_big", "");
    TTopicDelta large;
    large.topic_name = "catalog-update";
    large.is_delta = true;
    TTopicItem item;
    item.key = refused.back().first;
    item.value = Binary(big);
    large.topic_entries.push_back(std::move(item));
    publisher.Publish(std::move(large));
  }

  QuendleCluster quendle(daemon.quendle_port());
  std::vector<std::string> rows;
  EXPECT_TRUE(Eventually([&] {
    rows.clear();
    return quendle.Run("SHOW TABLES IN hostile_ok", nullptr, &rows).empty() &&
           rows == std::vector<std::string>{"customers"};
  })) << daemon.process().Tail();
  for (const char* sql : {"SELECT count(*) FROM hostile_ok.customers",
                          "SELECT count(*) FROM shop.customers"}) {
    rows.clear();
    EXPECT_EQ("", quendle.Run(sql, nullptr, &rows)) << sql;
    EXPECT_EQ(std::vector<std::string>{std::to_string(Warehouse::kCustomers)}, rows) << sql;
  }
  rows.clear();
  EXPECT_EQ("", quendle.Run("SHOW DATABASES", nullptr, &rows));
  for (const char* db : {"hostile_flood", "hostile_nodb", "hostile_cut", "hostile_big", ""}) {
    EXPECT_EQ(rows.end(), std::find(rows.begin(), rows.end(), db)) << db;
  }
  const std::string big_refused =
      "Catalog topic entry not applied by the planner: topic entry DATABASE:hostile_big: ";
  EXPECT_TRUE(Eventually([&] { return daemon.Log().find(big_refused) != std::string::npos; }))
      << daemon.process().Tail();

  // Forty heartbeats more: a delta the daemon has taken must not come back.
  std::this_thread::sleep_for(std::chrono::seconds(20));
  const std::string log = daemon.Log();
  // Whether pennard repeated an update (its reply late) shows here.
  std::cout << KeysAfter(log, "Catalog topic update from version ", " ").size()
            << " catalog topic updates repeated" << std::endl;
  auto keys = [](const std::vector<std::pair<std::string, std::string>>& entries) {
    std::vector<std::string> k;
    for (const auto& e : entries) k.push_back(e.first);
    return k;
  };
  EXPECT_EQ("", NamedOnceEach(KeysAfter(log, "Error deserializing item: topic entry ", ": "),
                              keys(undeserializable)));
  // The planner's refusals, named by the daemon from the planner's answer.
  EXPECT_EQ("", NamedOnceEach(KeysAfter(log,
                                        "Catalog topic entry not applied by the planner: "
                                        "topic entry ",
                                        ": "),
                              keys(refused)));
  EXPECT_EQ("", NamedOnceEach(KeysAfter(log, "Error parsing catalog topic entry deletion key: ", " "),
                              bad_deletions));
  // Each counted once, whoever refused it.
  EXPECT_EQ(static_cast<int64_t>(undeserializable.size() + refused.size() + bad_deletions.size()),
            daemon.Metric("catalog.skipped-topic-entries"));

  // pennard kept the daemon's registration: every update was answered.
  EXPECT_EQ(std::string::npos, cluster.pennard().Log().find("has failed"))
      << cluster.pennard().process().Tail();
  EXPECT_EQ(std::string::npos, log.find("entering recovery mode"));
  publisher.Stop();
  rows.clear();
  EXPECT_EQ("", quendle.Run("SELECT region, count(*) FROM shop.customers GROUP BY region", nullptr,
                            &rows));
  EXPECT_EQ(5u, rows.size());
  for (ClusterDaemon* d : {&daemon, &cluster.corvane(), &cluster.pennard()}) {
    EXPECT_TRUE(d->process().Running()) << d->name() << ": " << d->process().Tail();
  }
}

}  // namespace
}  // namespace e2e
}  // namespace orvex
