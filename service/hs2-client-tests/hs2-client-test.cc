// Copyright (c) the Orvex developers.
//
// The HiveServer2 front-end end to end: one orvexd process on loopback with
// the Java planner over a warehouse of text and Parquet tables, and two
// clients that share none of the daemon's code (Python over bindings the
// Thrift compiler made from our definitions, run by Debian's Python 3; the
// npm package hive-driver on Node) running one scenario table
// (scenario.json). Every step's expectations must hold for both clients,
// the clients must agree with each other step by step, and fetched rows
// must equal DuckDB's for the same statement over the same files. The
// daemon logs at verbose level 3 throughout; neither the password of
// OpenSession nor any handle secret may appear in its log.

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "rpc/rpc-test-util.h"
#include "service/hs2-client-tests/e2e-daemon.h"

namespace orvex {
namespace e2e {
namespace {

using rapidjson::Document;
using rapidjson::Value;

bool NumbersEqual(const Value& a, const Value& b) {
  if (a.IsInt64() && b.IsInt64()) return a.GetInt64() == b.GetInt64();
  if (a.IsUint64() && b.IsUint64()) return a.GetUint64() == b.GetUint64();
  return a.GetDouble() == b.GetDouble();
}

// Deep equality with numbers compared by value (one client prints 2.0,
// the other 2).
bool JsonEqual(const Value& a, const Value& b) {
  if (a.IsNumber() && b.IsNumber()) return NumbersEqual(a, b);
  if (a.GetType() != b.GetType()) return false;
  if (a.IsObject()) {
    if (a.MemberCount() != b.MemberCount()) return false;
    for (auto m = a.MemberBegin(); m != a.MemberEnd(); ++m) {
      auto o = b.FindMember(m->name);
      if (o == b.MemberEnd() || !JsonEqual(m->value, o->value)) return false;
    }
    return true;
  }
  if (a.IsArray()) {
    if (a.Size() != b.Size()) return false;
    for (rapidjson::SizeType i = 0; i < a.Size(); ++i) {
      if (!JsonEqual(a[i], b[i])) return false;
    }
    return true;
  }
  return a == b;
}

// The value at a dotted path ("" is the value itself); null when absent.
const Value* At(const Value& root, const std::string& path) {
  const Value* v = &root;
  if (path.empty()) return v;
  size_t start = 0;
  while (start <= path.size()) {
    size_t dot = path.find('.', start);
    std::string part = path.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    if (v->IsObject()) {
      auto m = v->FindMember(part.c_str());
      if (m == v->MemberEnd()) return nullptr;
      v = &m->value;
    } else if (v->IsArray()) {
      char* end = nullptr;
      long i = strtol(part.c_str(), &end, 10);
      if (*end != '\0' || i < 0 || static_cast<rapidjson::SizeType>(i) >= v->Size()) return nullptr;
      v = &(*v)[static_cast<rapidjson::SizeType>(i)];
    } else {
      return nullptr;
    }
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return v;
}

void RemovePath(Value* root, const std::string& path) {
  size_t dot = path.rfind('.');
  Value* parent = root;
  std::string last = path;
  if (dot != std::string::npos) {
    parent = const_cast<Value*>(At(*root, path.substr(0, dot)));
    last = path.substr(dot + 1);
  }
  if (parent != nullptr && parent->IsObject()) parent->RemoveMember(last.c_str());
}

// Whether any string value under 'v' contains 'text'.
bool AnyStringContains(const Value& v, const std::string& text) {
  if (v.IsString()) {
    return std::string(v.GetString(), v.GetStringLength()).find(text) != std::string::npos;
  }
  if (v.IsObject()) {
    for (auto m = v.MemberBegin(); m != v.MemberEnd(); ++m) {
      if (AnyStringContains(m->value, text)) return true;
    }
  }
  if (v.IsArray()) {
    for (const Value& e : v.GetArray()) {
      if (AnyStringContains(e, text)) return true;
    }
  }
  return false;
}

// "" when 'got' (may be null: absent) meets 'want', else why not.
std::string Meets(const Value* got, const Value& want) {
  std::string shown = got == nullptr ? "absent" : ToJson(*got);
  if (want.IsObject() && want.HasMember("$absent")) {
    return got == nullptr ? "" : "expected absent, got " + shown;
  }
  if (want.IsObject() && want.HasMember("$present")) {
    return got != nullptr ? "" : "expected present, got absent";
  }
  if (got == nullptr) return "expected " + ToJson(want) + ", got absent";
  if (want.IsObject() && want.HasMember("$in")) {
    for (const Value& w : want["$in"].GetArray()) {
      if (JsonEqual(*got, w)) return "";
    }
    return "expected one of " + ToJson(want["$in"]) + ", got " + shown;
  }
  if (want.IsObject() && want.HasMember("$contains")) {
    std::string text = want["$contains"].GetString();
    if (got->IsString() && std::string(got->GetString(), got->GetStringLength()).find(text) !=
                               std::string::npos) {
      return "";
    }
    return "expected text containing '" + text + "', got " + shown;
  }
  if (want.IsObject() && want.HasMember("$rows_contain")) {
    std::string text = want["$rows_contain"].GetString();
    return AnyStringContains(*got, text) ? "" : "no row contains '" + text + "': " + shown;
  }
  if (want.IsObject() && want.HasMember("$rows_lack")) {
    std::string text = want["$rows_lack"].GetString();
    return AnyStringContains(*got, text) ? "a row contains '" + text + "': " + shown : "";
  }
  return JsonEqual(*got, want) ? "" : "expected " + ToJson(want) + ", got " + shown;
}

// The text of one fetched value for the comparison with DuckDB; doubles
// through 'doubles' (compared by value). NULL is "NULL".
std::string CellText(const Value& cell, bool* is_double, double* d) {
  *is_double = false;
  for (auto m = cell.MemberBegin(); m != cell.MemberEnd(); ++m) {
    const Value& inner = m->value;
    auto v = inner.FindMember("value");
    if (v == inner.MemberEnd()) return "NULL";
    if (v->value.IsBool()) return v->value.GetBool() ? "true" : "false";
    if (v->value.IsString()) return std::string(v->value.GetString(), v->value.GetStringLength());
    if (std::string(m->name.GetString()) == "doubleVal") {
      *is_double = true;
      *d = v->value.GetDouble();
      return "";
    }
    return ToJson(v->value);
  }
  return "<no member>";
}

// "" when the fetched rows (normalised TRows) equal DuckDB's rows of 'sql'.
std::string CompareWithDuckDb(const Value& rows, const std::string& sql) {
  std::string out = Capture("NODE_PATH=" + Quote(std::string(ORVEX_BENCHMARK_NODE_DIR) + "/node_modules") +
                            " timeout 300 node " + Quote(std::string(ORVEX_E2E_DIR) + "/duckdb-rows.js") +
                            " " + Quote(sql));
  Document duck;
  duck.Parse(out.c_str());
  if (duck.HasParseError() || !duck.IsArray()) return "DuckDB: " + out;
  if (!rows.IsArray() || rows.Size() != duck.Size()) {
    return "row counts differ: " + std::to_string(rows.IsArray() ? rows.Size() : 0) + " fetched, " +
           std::to_string(duck.Size()) + " from DuckDB";
  }
  for (rapidjson::SizeType r = 0; r < duck.Size(); ++r) {
    const Value& cols = rows[r]["colVals"];
    if (cols.Size() != duck[r].Size()) return "row " + std::to_string(r) + ": column counts differ";
    for (rapidjson::SizeType c = 0; c < cols.Size(); ++c) {
      bool is_double;
      double d = 0;
      std::string ours = CellText(cols[c], &is_double, &d);
      const Value& theirs = duck[r][c];
      std::string where = "row " + std::to_string(r) + " column " + std::to_string(c) + ": ";
      if (theirs.IsNull()) {
        if (ours != "NULL") return where + "ours " + (is_double ? std::to_string(d) : ours) + ", DuckDB NULL";
        continue;
      }
      std::string text = theirs.GetString();
      if (is_double) {
        double t = std::stod(text);
        if (std::fabs(t - d) > 1e-9 * std::max(1.0, std::fabs(t))) {
          return where + "ours " + std::to_string(d) + ", DuckDB " + text;
        }
      } else if (ours != text) {
        return where + "ours '" + ours + "', DuckDB '" + text + "'";
      }
    }
  }
  return "";
}

// The lines of one client's run, by step id.
std::map<std::string, Document> ParseLines(const std::string& out, std::vector<std::string>* order,
                                           std::string* bad) {
  std::map<std::string, Document> steps;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    Document d;
    d.Parse(line.c_str(), line.size());
    if (d.HasParseError() || !d.IsObject() || !d.HasMember("id")) {
      *bad += line + "\n";
      continue;
    }
    std::string id = d["id"].GetString();
    order->push_back(id);
    steps[id] = std::move(d);
  }
  return steps;
}

struct Step {
  std::string id;
  const Value* spec;
};

class Hs2ClientTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    warehouse_ = new Warehouse();
    ASSERT_EQ("", warehouse_->Create());
    scenario_text_ = Slurp(std::string(ORVEX_E2E_DIR) + "/scenario.json");
    std::string root = warehouse_->hdfs_root();
    for (size_t p; (p = scenario_text_.find("@ROOT@")) != std::string::npos;) {
      scenario_text_.replace(p, 6, root);
    }
    scenario_file_ = warehouse_->root() + "/scenario.json";
    WriteFile(scenario_file_, scenario_text_);
    scenario_.Parse(scenario_text_.c_str());
    ASSERT_FALSE(scenario_.HasParseError());
  }

  static void TearDownTestSuite() {
    delete warehouse_;
    warehouse_ = nullptr;
  }

  // The steps of the named cases (all cases when 'cases' is empty) that
  // 'client' runs with the authentication 'auth'.
  static std::vector<Step> Steps(const std::set<std::string>& cases, const std::string& client,
                                 const std::string& auth) {
    std::vector<Step> steps;
    for (const Value& c : scenario_["cases"].GetArray()) {
      if (!cases.empty() && cases.count(c["case"].GetString()) == 0) continue;
      if (c.HasMember("auth") && auth != c["auth"].GetString()) continue;
      if (c.HasMember("clients")) {
        bool listed = false;
        for (const Value& name : c["clients"].GetArray()) listed |= client == name.GetString();
        if (!listed) continue;
      }
      for (const Value& s : c["steps"].GetArray()) {
        if (s.HasMember("clients")) {
          bool listed = false;
          for (const Value& name : s["clients"].GetArray()) listed |= client == name.GetString();
          if (!listed) continue;
        }
        steps.push_back({s["id"].GetString(), &s});
      }
    }
    return steps;
  }

  // Checks one client's run against the scenario; returns its steps.
  static std::map<std::string, Document> CheckRun(const std::string& client, const std::string& out,
                                                  const std::vector<Step>& steps) {
    std::vector<std::string> order;
    std::string bad;
    std::map<std::string, Document> got = ParseLines(out, &order, &bad);
    EXPECT_EQ("", bad) << client << " printed lines that are not step results";
    for (const Step& step : steps) {
      SCOPED_TRACE(client + " step " + step.id);
      auto it = got.find(step.id);
      if (it == got.end()) {
        ADD_FAILURE() << "no result";
        continue;
      }
      const Value& line = it->second;
      if (line.HasMember("failure")) {
        ADD_FAILURE() << "the call failed on the connection: " << ToJson(line["failure"]);
        continue;
      }
      const Value& resp = line["resp"];
      if (step.spec->HasMember("expect")) {
        for (auto e = (*step.spec)["expect"].MemberBegin(); e != (*step.spec)["expect"].MemberEnd(); ++e) {
          std::string path = e->name.GetString();
          EXPECT_EQ("", Meets(At(resp, path), e->value)) << "at '" << path << "' of " << ToJson(resp);
        }
      }
      if (step.spec->HasMember("fetch_all")) {
        // Offsets add up page by page; only the last page has no more rows.
        int64_t offset = -1;
        const Value& pages = resp["pages"];
        for (rapidjson::SizeType i = 0; i < pages.Size(); ++i) {
          const Value& page = pages[i];
          if (!page.HasMember("startRowOffset")) break;
          if (offset >= 0) {
            EXPECT_EQ(offset, page["startRowOffset"].GetInt64()) << "page " << i;
          }
          offset = page["startRowOffset"].GetInt64() + page["rows"].GetInt64();
          if (page.HasMember("hasMoreRows")) {
            EXPECT_EQ(i + 1 < pages.Size(), page["hasMoreRows"].GetBool()) << "page " << i;
          } else {
            ADD_FAILURE() << "page " << i << " without hasMoreRows";
          }
        }
        if (step.spec->HasMember("duckdb")) {
          EXPECT_EQ("", CompareWithDuckDb(resp["rows"], (*step.spec)["duckdb"].GetString()));
        }
      }
    }
    return got;
  }

  // The two clients' results must agree step by step, but for the paths a
  // step lets vary.
  static void CheckAgreement(std::map<std::string, Document>* a, std::map<std::string, Document>* b,
                             const std::vector<Step>& steps) {
    for (const Step& step : steps) {
      auto x = a->find(step.id);
      auto y = b->find(step.id);
      if (x == a->end() || y == b->end()) continue;
      if (!x->second.HasMember("resp") || !y->second.HasMember("resp")) continue;
      Value& rx = x->second["resp"];
      Value& ry = y->second["resp"];
      if (step.spec->HasMember("vary")) {
        for (const Value& p : (*step.spec)["vary"].GetArray()) {
          RemovePath(&rx, p.GetString());
          RemovePath(&ry, p.GetString());
        }
      }
      EXPECT_TRUE(JsonEqual(rx, ry)) << "step " << step.id << ": the clients disagree\npython: "
                                     << ToJson(rx) << "\nnode:   " << ToJson(ry);
    }
  }

  // No secret the clients saw and not the marker password in the log.
  static void CheckLogHoldsNoSecret(const Daemon& daemon, const std::map<std::string, Document>& run,
                                    const std::string& client) {
    std::string log = daemon.Log();
    EXPECT_EQ(std::string::npos, log.find("marker-pw-7f3a9c")) << "the password is in the log";
    auto it = run.find("secrets");
    ASSERT_NE(it, run.end()) << client;
    int n = 0;
    for (const Value& hex : it->second["resp"].GetArray()) {
      std::string text = hex.GetString();
      std::string raw;
      for (size_t i = 0; i + 1 < text.size(); i += 2) {
        raw += static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16));
      }
      EXPECT_EQ(std::string::npos, log.find(text)) << client << " secret " << text << " in the log";
      EXPECT_EQ(std::string::npos, log.find(raw)) << client << " secret " << text << " in the log";
      ++n;
    }
    EXPECT_GT(n, 10) << client << " saw too few handles";
  }

  static Warehouse* warehouse_;
  static std::string scenario_text_;
  static std::string scenario_file_;
  static Document scenario_;
};

Warehouse* Hs2ClientTest::warehouse_ = nullptr;
std::string Hs2ClientTest::scenario_text_;
std::string Hs2ClientTest::scenario_file_;
Document Hs2ClientTest::scenario_;

// Both clients without SASL against one daemon without authentication, its
// log at verbose level 3.
TEST_F(Hs2ClientTest, ScenarioThroughBothClients) {
  Daemon daemon;
  ASSERT_EQ("", daemon.Start(*warehouse_, {"--v=3", "--max_result_cache_size=1000"}));
  std::vector<Step> steps = Steps({}, "python", "nosasl");
  std::vector<Step> node_steps = Steps({}, "node", "nosasl");
  const std::string ports = std::to_string(daemon.hs2_port()) + " " + std::to_string(daemon.web_port());
  std::string py = Capture(PythonClient("hs2-scenario.py", ports + " " + Quote(scenario_file_)) + " 2>&1");
  std::map<std::string, Document> py_run = CheckRun("python", py, steps);
  std::string node = Capture(NodeClient("hs2-scenario.js", ports + " " + Quote(scenario_file_) + " nosasl") +
                             " 2>&1");
  std::map<std::string, Document> node_run = CheckRun("node", node, node_steps);
  CheckAgreement(&py_run, &node_run, steps);
  CheckLogHoldsNoSecret(daemon, py_run, "python");
  CheckLogHoldsNoSecret(daemon, node_run, "node");
  EXPECT_EQ(0, daemon.Metric("orvex-server.num-open-hiveserver2-sessions"));
  EXPECT_TRUE(daemon.Running()) << daemon.Tail();
  if (HasFailure()) {
    std::cerr << "python output:\n" << py << "\nnode output:\n" << node << "\ndaemon:\n" << daemon.Tail();
  }
}

// hive-driver over TLS with SASL PLAIN, users checked by the loopback LDAP
// server, and a proxy-user configuration: delegation allowed and refused,
// and another user's connection presenting alice's handles refused.
TEST_F(Hs2ClientTest, ScenarioOverTlsWithLdap) {
  const std::string dir = LDAP_DIR;
  std::string uri = Slurp(dir + "/uri");
  ASSERT_FALSE(uri.empty()) << "The test LDAP server is not running (fixture slapd-start).";
  uri = uri.substr(0, uri.find('\n'));
  const TestCertificates& certs = GetTestCertificates();
  Daemon daemon;
  ASSERT_EQ("", daemon.Start(*warehouse_,
                             {"--v=3", "--max_result_cache_size=1000", "--enable_ldap_auth",
                              "--ldap_uri=" + uri, "--ldap_baseDN=ou=people,dc=orvex,dc=test",
                              "--ssl_server_certificate=" + certs.server_certificate,
                              "--ssl_private_key=" + certs.server_key,
                              "--authorized_proxy_user_config=alice=bob"}));
  std::vector<Step> steps = Steps({"ldap", "statements", "values", "metadata"}, "node", "plain");
  const std::string args = std::to_string(daemon.hs2_port()) + " " + std::to_string(daemon.web_port()) +
                           " " + Quote(scenario_file_) + " plain alice alice-pw " +
                           Quote(certs.ca_certificate) + " " + Quote("a,b+c") + " special-pw -- ldap "
                           "statements values metadata";
  std::string node = Capture(NodeClient("hs2-scenario.js", args) + " 2>&1");
  std::map<std::string, Document> run = CheckRun("node", node, steps);
  CheckLogHoldsNoSecret(daemon, run, "node");
  EXPECT_EQ(std::string::npos, daemon.Log().find("alice-pw")) << "the LDAP password is in the log";
  EXPECT_EQ(0, daemon.Metric("orvex-server.num-open-hiveserver2-sessions"));
  if (HasFailure()) std::cerr << "node output:\n" << node << "\ndaemon:\n" << daemon.Tail();
}

// Rows that are not UTF-8 text (a byte-wise substr of a two-byte
// character, a text file with Latin-1 and 0xFF bytes) reach both clients
// with each ill-formed subpart as U+FFFD, as Python's own replacing decoder
// reads them; Debian's Python Thrift library decodes strings strictly and
// would otherwise lose the whole reply. The other rows of the reply and
// valid multi-byte text come through unchanged.
TEST(Hs2ClientTextTest, RowsThatAreNotUtf8ReachBothClientsAsUtf8) {
  Warehouse w;
  w.AddTable(Table("shop", "latin", {Col("id", Type(TPrimitiveType::INT)),
                                     Col("s", Type(TPrimitiveType::STRING))},
                   "/e2e/latin"));
  ASSERT_EQ("", w.Create());
  ASSERT_EQ(0, system(("mkdir -p " + Quote(w.root() + "/hdfs/e2e/latin")).c_str()));
  WriteFile(w.root() + "/hdfs/e2e/latin/part-0.csv",
            "1,caf\xe9\n2,x\xffy\n3,\xc3\xa9\xf0\x9f\x90\xa2\n4,\xed\xa0\x80|\xf0\x9f\x90\n");
  Daemon daemon;
  ASSERT_EQ("", daemon.Start(w, {}));
  const std::string statements =
      "[\"SELECT substr('\xc3\xa9', 1, 1), substr('\xc3\xa9', 2, 1), substr('a\xc3\xa9', 1, 2)\","
      " \"SELECT id, s FROM shop.latin ORDER BY id\"]";
  const std::string r = "\xef\xbf\xbd";
  const std::vector<std::vector<std::vector<std::string>>> expected = {
      {{r, r, "a" + r}},
      {{"1", "caf" + r}, {"2", "x" + r + "y"}, {"3", "\xc3\xa9\xf0\x9f\x90\xa2"},
       {"4", r + r + r + "|" + r}}};
  // Python's decode('utf-8', 'replace') of the bytes gives the same texts.
  EXPECT_EQ(expected[1][3][1],
            Capture("/usr/bin/python3 -c 'import sys; sys.stdout.buffer.write("
                    "b\"\\xed\\xa0\\x80|\\xf0\\x9f\\x90\".decode(\"utf-8\", \"replace\")"
                    ".encode(\"utf-8\"))'"));
  for (const std::string& client :
       {PythonClient("hs2-rows.py", std::to_string(daemon.hs2_port())),
        NodeClient("hs2-rows.js", std::to_string(daemon.hs2_port()))}) {
    SCOPED_TRACE(client);
    const std::string out = Capture("echo " + Quote(statements) + " | " + client + " 2>&1");
    std::istringstream lines(out);
    std::string line;
    size_t n = 0;
    while (std::getline(lines, line)) {
      ASSERT_LT(n, expected.size()) << out;
      Document d;
      d.Parse(line.c_str());
      ASSERT_FALSE(d.HasParseError()) << out;
      EXPECT_EQ(0, d["status"].GetInt()) << line;
      const Value& rows = d["rows"];
      ASSERT_TRUE(rows.IsArray()) << line;
      ASSERT_EQ(expected[n].size(), rows.Size()) << line;
      for (rapidjson::SizeType i = 0; i < rows.Size(); ++i) {
        ASSERT_EQ(expected[n][i].size(), rows[i].Size()) << line;
        for (rapidjson::SizeType j = 0; j < rows[i].Size(); ++j) {
          ASSERT_TRUE(rows[i][j].IsString()) << line;
          EXPECT_EQ(expected[n][i][j],
                    std::string(rows[i][j].GetString(), rows[i][j].GetStringLength()))
              << line;
        }
      }
      ++n;
    }
    EXPECT_EQ(expected.size(), n) << out;
  }
  EXPECT_TRUE(daemon.Running()) << daemon.Tail();
}

}  // namespace
}  // namespace e2e
}  // namespace orvex
