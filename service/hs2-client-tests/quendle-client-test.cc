// Copyright (c) the Orvex developers.
//
// The Quendle front-end end to end: one orvexd process on loopback with the
// Java planner over the fixture warehouse, an independent client (Python
// over bindings the Thrift compiler made from our definitions, run by
// Debian's Python 3) running quendle-scenario.py, the C++ client of the
// generated bindings fetching the same statement, and the fetched rows
// compared with DuckDB's over the same files. With audit logging and the
// profile log on, every planned statement leaves one record that Python's
// strict JSON reader accepts and every finished statement one profile line.

#include <regex.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <thread>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/algorithm/string.hpp>
#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TSocket.h>

#include "generated/OrvexService.h"
#include "service/hs2-client-tests/e2e-daemon.h"
#include "service/hs2-client-tests/scripted-catalog.h"

namespace orvex {
namespace e2e {
namespace {

using rapidjson::Document;
using rapidjson::Value;

const char* kCustomers =
    "read_csv('@ROOT@/e2e/customers/*', columns={'id': 'INTEGER', 'name': 'VARCHAR', "
    "'region': 'VARCHAR', 'balance': 'DECIMAL(10,2)'}, nullstr='\\N', header=false, delim=',')";

std::string WithRoot(std::string sql, const std::string& root) {
  boost::replace_all(sql, "@ROOT@", root);
  return sql;
}

// "" when the tab-separated lines equal DuckDB's rows of 'sql' (NULL for
// null; numbers with a fraction compared by value).
// DuckDB's rows of 'sql' (an array of rows of texts, null for NULL), or
// the reader's complaint as a string.
Document DuckDbRows(const std::string& sql) {
  std::string out = Capture("NODE_PATH=" + Quote(std::string(ORVEX_BENCHMARK_NODE_DIR) + "/node_modules") +
                            " timeout 300 node " + Quote(std::string(ORVEX_E2E_DIR) + "/duckdb-rows.js") +
                            " " + Quote(sql));
  Document duck;
  duck.Parse(out.c_str());
  if (duck.HasParseError() || !duck.IsArray()) duck.SetString(out.c_str(), out.size(), duck.GetAllocator());
  return duck;
}

std::string CompareWithDuckDb(const std::vector<std::string>& lines, const std::string& sql) {
  Document duck = DuckDbRows(sql);
  if (!duck.IsArray()) return std::string("DuckDB: ") + duck.GetString();
  if (lines.size() != duck.Size()) {
    return "row counts differ: " + std::to_string(lines.size()) + " fetched, " +
           std::to_string(duck.Size()) + " from DuckDB";
  }
  for (rapidjson::SizeType r = 0; r < duck.Size(); ++r) {
    std::vector<std::string> cells;
    boost::split(cells, lines[r], boost::is_any_of("\t"));
    if (cells.size() != duck[r].Size()) return "row " + std::to_string(r) + ": column counts differ";
    for (rapidjson::SizeType c = 0; c < duck[r].Size(); ++c) {
      const std::string where = "row " + std::to_string(r) + " column " + std::to_string(c) + ": ";
      const Value& theirs = duck[r][c];
      if (theirs.IsNull()) {
        if (cells[c] != "NULL") return where + "ours '" + cells[c] + "', DuckDB NULL";
        continue;
      }
      const std::string text = theirs.GetString();
      if (cells[c] == text) continue;
      try {
        double a = std::stod(cells[c]);
        double b = std::stod(text);
        if (std::fabs(a - b) <= 1e-12 * std::max(1.0, std::fabs(b))) continue;
      } catch (...) {
      }
      return where + "ours '" + cells[c] + "', DuckDB '" + text + "'";
    }
  }
  return "";
}

// The audit records under 'dir' as Python's strict JSON reader reads them:
// each one line keyed by its time, its statement type one of 'types' (a
// Python tuple).
struct AuditRead {
  std::string error;  // the reader's complaint, "" when every record passed
  int records = 0;
  int query_ids = 0;  // distinct
};

AuditRead ReadAuditRecords(const std::string& dir, const std::string& types) {
  const std::string out = Capture(
      "cat " + Quote(dir) + "/* | /usr/bin/python3 -c " +
      Quote("import json,sys\n"
            "n=0\n"
            "ids=set()\n"
            "for line in sys.stdin.buffer.read().decode('utf-8','strict').split('\\n')[:-1]:\n"
            "  obj=json.loads(line, strict=True); (k, v), = obj.items(); assert k.isdigit()\n"
            "  assert v['statement_type'] in " + types + ", v\n"
            "  n+=1\n"
            "  ids.add(v['query_id'])\n"
            "print(n, len(ids))\n") +
      " 2>&1");
  AuditRead read;
  if (sscanf(out.c_str(), "%d %d", &read.records, &read.query_ids) != 2) read.error = out;
  return read;
}

std::vector<std::string> Strings(const Value& v) {
  std::vector<std::string> out;
  for (const Value& e : v.GetArray()) out.emplace_back(e.GetString(), e.GetStringLength());
  return out;
}


TEST(QuendleClientTest, ScenarioThroughThePythonClient) {
  Warehouse warehouse;
  ASSERT_EQ("", warehouse.Create());
  const std::string audit_dir = warehouse.root() + "/audit";
  const std::string profile_dir = warehouse.root() + "/profiles";
  // The INSERT's catalog update goes to a scripted catalog service that
  // takes it, so the statement succeeds whatever the timing.
  ScriptedCatalog catalog;
  ASSERT_EQ("", catalog.Start(warehouse.root() + "/scripted-catalog", "{\"UpdateCatalog\": [\"ok\"]}"));
  Daemon daemon;
  ASSERT_EQ("", daemon.Start(warehouse, {"--v=1", "--audit_event_log_dir=" + audit_dir,
                                         "--log_query_to_file=true",
                                         "--profile_log_dir=" + profile_dir,
                                         "--catalog_service_host=127.0.0.1",
                                         "--catalog_service_port=" + std::to_string(catalog.port())}));
  const int64_t queries_before = daemon.Metric("orvex-server.num-queries");

  int status = 0;
  std::string out = Capture("timeout 900 /usr/bin/python3 " +
                                Quote(std::string(ORVEX_E2E_DIR) + "/quendle-scenario.py") + " " +
                                Quote(ORVEX_OWN_SERVICE_PY) + " " +
                                std::to_string(daemon.quendle_port()) + " 2>&1",
                            &status);
  ASSERT_EQ(0, status) << out << daemon.Tail();
  std::map<std::string, Document> steps;
  std::vector<std::string> lines;
  boost::split(lines, out, boost::is_any_of("\n"));
  for (const std::string& line : lines) {
    if (line.empty()) continue;
    Document d;
    d.Parse(line.c_str());
    ASSERT_FALSE(d.HasParseError()) << line;
    steps[d["id"].GetString()].CopyFrom(d["out"], steps[d["id"].GetString()].GetAllocator());
  }
  ASSERT_EQ(12u, steps.size()) << out;
  const std::string root = warehouse.hdfs_root();

  EXPECT_EQ("{\"raised\":[\"QuendleException\",\"Ignoring invalid configuration option "
            "batch_size: bad format (expected key=value)\",\"HY000\"]}",
            ToJson(steps["bad-config"]));

  const Value& text = steps["text-query"];
  EXPECT_TRUE(text["handle_same"].GetBool());
  EXPECT_TRUE(text["state"].GetInt() == 3 || text["state"].GetInt() == 4);
  EXPECT_EQ("[[\"id\",\"int\"],[\"name\",\"string\"],[\"region\",\"string\"],[\"balance\","
            "\"decimal\"]]",
            ToJson(text["metadata"]));
  EXPECT_EQ("\t", std::string(text["delim"].GetString()));
  // Pages of at most 64 rows, start_row cumulative, has_more until the
  // last (the end may only show on a page of its own).
  const Value& pages = text["pages"];
  ASSERT_GE(pages.Size(), 4u);
  int start = 0;
  for (rapidjson::SizeType p = 0; p < pages.Size(); ++p) {
    EXPECT_TRUE(pages[p]["ready"].GetBool());
    EXPECT_EQ(start, pages[p]["start_row"].GetInt());
    EXPECT_LE(pages[p]["n"].GetInt(), 64);
    start += pages[p]["n"].GetInt();
    EXPECT_EQ("[\"int\",\"string\",\"string\",\"decimal\"]", ToJson(pages[p]["columns"]));
    EXPECT_EQ(p + 1 < pages.Size(), pages[p]["has_more"].GetBool());
  }
  EXPECT_EQ(200, start);
  EXPECT_EQ("[true,200,0,false]", ToJson(text["after"]));
  EXPECT_EQ("", CompareWithDuckDb(Strings(text["rows"]),
                                  WithRoot(std::string("SELECT id, name, region, balance FROM ") +
                                               kCustomers + " ORDER BY id",
                                           root)));
  EXPECT_TRUE(text["user_bob"].GetBool());
  EXPECT_EQ("{\"raised\":[\"QuendleException\",\"Invalid query handle\",\"HY000\"]}",
            ToJson(text["close_again"]));
  EXPECT_EQ("{\"raised\":[\"TApplicationException\",0,\"Default TException.\"]}",
            ToJson(text["state_closed"]));
  EXPECT_EQ("{\"raised\":[\"TApplicationException\",0,\"Default TException.\"]}",
            ToJson(text["metadata_closed"]));

  // The C++ client of the generated bindings gets the same lines.
  {
    auto socket = std::make_shared<apache::thrift::transport::TSocket>("127.0.0.1",
                                                                       daemon.quendle_port());
    auto transport = std::make_shared<apache::thrift::transport::TBufferedTransport>(socket);
    OrvexServiceClient client(std::make_shared<apache::thrift::protocol::TBinaryProtocol>(transport));
    transport->open();
    quendle::Query q;
    q.__set_query("SELECT id, name, region, balance FROM shop.customers ORDER BY id");
    quendle::QueryHandle h;
    client.query(h, q);
    std::vector<std::string> rows;
    for (int i = 0; i < 1000; ++i) {
      quendle::Results r;
      client.fetch(r, h, false, 50);
      rows.insert(rows.end(), r.data.begin(), r.data.end());
      if (!r.has_more) break;
    }
    client.close(h);
    transport->close();
    EXPECT_EQ(Strings(text["rows"]), rows);
  }

  const Value& parquet = steps["parquet-wait"];
  EXPECT_TRUE(parquet["log_context_is_id"].GetBool());
  EXPECT_TRUE(parquet["user_bob"].GetBool());
  EXPECT_EQ("", CompareWithDuckDb(Strings(parquet["rows"]),
                                  WithRoot("SELECT id, customer_id, qty, price, note FROM "
                                           "read_parquet('@ROOT@/e2e/orders/*') WHERE customer_id < 20 "
                                           "ORDER BY id",
                                           root)));
  EXPECT_EQ("{\"log_context\":\"my context\",\"rows\":[\"200\"]}", ToJson(steps["wait-context"]));

  const Value& syntax = steps["syntax"];
  EXPECT_EQ("QuendleException", std::string(syntax["query"]["raised"][0].GetString()));
  EXPECT_EQ("42000", std::string(syntax["query"]["raised"][2].GetString()));
  EXPECT_EQ("42000", std::string(syntax["explain"]["raised"][2].GetString()));
  EXPECT_EQ("{\"ok\":true}", ToJson(syntax["explain_ok"]));

  EXPECT_EQ("{\"start_over\":{\"raised\":[\"QuendleException\",\"Does not support start "
            "over\",\"HYC00\"]},\"get_log\":{\"ok\":\"\"},\"profile\":{\"raised\":["
            "\"QuendleException\",\"GetRuntimeProfile error: Query id 1:2 not found.\","
            "\"HY000\"]},\"summary\":{\"raised\":[\"QuendleException\",\"Query id 1:2 not "
            "found.\",\"HY000\"]}}",
            ToJson(steps["unknown"]));

  const Value& failed = steps["failed"];
  EXPECT_EQ(5, failed["state"].GetInt());
  const std::string error = failed["fetch"]["raised"][1].GetString();
  EXPECT_FALSE(error.empty());
  EXPECT_EQ(0u, std::string(failed["log"].GetString()).find(error + "\n")) << ToJson(failed);
  EXPECT_EQ("HY000", std::string(failed["fetch"]["raised"][2].GetString()));
  EXPECT_EQ("{\"raised\":[\"QuendleException\",\"Invalid query handle\",\"HY000\"]}",
            ToJson(failed["fetch_again"]));

  EXPECT_EQ("{\"status\":0,\"fetch\":{\"raised\":[\"QuendleException\",\"Cancelled\","
            "\"HY000\"]},\"fetch_again\":{\"raised\":[\"QuendleException\",\"Invalid query "
            "handle\",\"HY000\"]}}",
            ToJson(steps["cancel"]));

  // The INSERT's rows, in the table's only partition (its key is empty).
  const Value& insert = steps["insert"];
  EXPECT_EQ(4, insert["state"].GetInt()) << ToJson(insert);
  EXPECT_EQ("{\"ok\":{\"\":10}}", ToJson(insert["result"]));
  EXPECT_EQ("{\"raised\":[\"QuendleException\",\"Invalid query handle\",\"HY000\"]}",
            ToJson(insert["again"]));
  EXPECT_EQ("UpdateCatalog ok\n", Slurp(catalog.calls_path()));
  // A failed INSERT reports its first error once: at query() or, once it
  // ended, at CloseInsert, which unregisters it.
  const Value& failed_insert = steps["insert-failed"];
  const Value& first_error =
      failed_insert["query"].HasMember("raised") ? failed_insert["query"] : failed_insert["result"];
  ASSERT_TRUE(first_error.HasMember("raised")) << ToJson(failed_insert);
  EXPECT_EQ("HY000", std::string(first_error["raised"][2].GetString())) << ToJson(failed_insert);
  EXPECT_NE(std::string::npos, std::string(first_error["raised"][1].GetString()).find("broken"))
      << ToJson(failed_insert);
  if (!failed_insert["query"].HasMember("raised")) {
    EXPECT_EQ(5, failed_insert["state"].GetInt()) << ToJson(failed_insert);
    EXPECT_EQ("{\"raised\":[\"QuendleException\",\"Invalid query handle\",\"HY000\"]}",
              ToJson(failed_insert["again"]));
  }

  const Value& profile = steps["profile"];
  EXPECT_TRUE(profile["live"].GetBool());
  EXPECT_TRUE(profile["archived"].GetBool());
  EXPECT_EQ(std::string("{\"raised\":[\"QuendleException\",\"Query id ") +
                profile["id"].GetString() + " not found.\",\"HY000\"]}",
            ToJson(profile["running_summary"]));
  EXPECT_EQ("{\"ok\":true}", ToJson(profile["archived_summary"]));

  const Value& small = steps["small"];
  const std::string not_implemented = std::to_string(TStatusCode::NOT_IMPLEMENTED_ERROR);
  EXPECT_EQ("[" + not_implemented + ",[\"Deprecated RPC; please update your client\"]]",
            ToJson(small["reset_catalog"]));
  EXPECT_EQ("[" + not_implemented + "]", ToJson(small["reset_table"]));
  EXPECT_NE(std::string::npos, std::string(small["ping"].GetString()).find(" version "));
  EXPECT_EQ("h\xc3\xa9llo", std::string(small["echo"].GetString()));
  EXPECT_EQ("", std::string(small["dump_config"].GetString()));
  EXPECT_EQ("[\"support_start_over\",\"false\"]", ToJson(small["last_config"]));

  // Every statement the clients submitted is counted and none is left.
  // (the refused configuration and the explanations are not statements).
  const int64_t submitted = daemon.Metric("orvex-server.num-queries") - queries_before;
  EXPECT_EQ(10, submitted);

  // The files reach the disk at the flush threads' rounds (every 5
  // seconds); the wait is only a guard.
  std::vector<std::string> audit;
  std::vector<std::string> profiles;
  for (int i = 0; i < 1200; ++i) {
    audit = FileLines(audit_dir);
    profiles = FileLines(profile_dir);
    if (static_cast<int64_t>(audit.size()) >= submitted - 1 &&
        static_cast<int64_t>(profiles.size()) >= submitted) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // A record for every planned statement (all but the syntax error), a
  // profile line for every registered one.
  EXPECT_EQ(static_cast<size_t>(submitted - 1), audit.size());
  EXPECT_EQ(static_cast<size_t>(submitted), profiles.size());
  const AuditRead read = ReadAuditRecords(audit_dir, "('QUERY','DML')");
  EXPECT_EQ("", read.error);
  EXPECT_EQ(static_cast<int>(audit.size()), read.records);
  EXPECT_TRUE(daemon.Running()) << daemon.Tail();
  if (HasFailure()) std::cerr << "python output:\n" << out << "\ndaemon:\n" << daemon.Tail();
}

// The scenario table (quendle-table.jsonl, one row a line) run by the C++
// client of the generated bindings, answering as quendle-scenario.py does:
// {"ok": value} or {"raised": [type, message, SQLSTATE or type code]}, each
// query id the table named written as that name ("$h"). The calls beside
// the services' own: "fetch_all" (pages until has_more is false, the pages
// summed up), "wait_state" (get_state polled until it is one of "states"),
// "open_gate" (the gate file created, releasing the scripted catalog's held
// answer), "start_blocked_wait" and "join_blocked_wait" (an executeAndWait
// in a thread of its own on the first connection, its answer), "inflight"
// (the daemon's list of running ids polled until it holds "count").
class TableRun {
 public:
  TableRun(int port, int web_port, std::string gate) : web_port_(web_port), gate_(std::move(gate)) {
    for (Connection* c : {&first_, &second_}) {
      auto socket = std::make_shared<apache::thrift::transport::TSocket>("127.0.0.1", port);
      c->transport = std::make_shared<apache::thrift::transport::TBufferedTransport>(socket);
      c->client = std::make_shared<OrvexServiceClient>(
          std::make_shared<apache::thrift::protocol::TBinaryProtocol>(c->transport));
      c->transport->open();
    }
  }
  // The connections closed first: a call still blocked (a run that failed
  // before its cancel) ends with its connection.
  ~TableRun() {
    first_.transport->close();
    second_.transport->close();
    if (blocked_.joinable()) blocked_.join();
  }

  // One answer line per row of 'table', as Documents.
  std::vector<std::shared_ptr<Document>> Run(const std::vector<std::shared_ptr<Document>>& table) {
    std::vector<std::shared_ptr<Document>> lines;
    for (const auto& row : table) {
      auto line = std::make_shared<Document>();
      line->SetObject();
      auto& a = line->GetAllocator();
      rows_.reset();
      Value out = Answer([&](Value* ok) { *ok = Call(*row, a); }, a);
      if (std::string((*row)["call"].GetString()) == "join_blocked_wait") {
        Value joined;
        joined.CopyFrom(out["ok"], a);
        out = joined;
      }
      WithNames(&out, a);
      line->AddMember("id", Value((*row)["id"].GetString(), a), a);
      line->AddMember("out", out, a);
      if (rows_ != nullptr) {
        Value rows(rapidjson::kArrayType);
        for (const std::string& r : *rows_) rows.PushBack(Value(r.c_str(), r.size(), a), a);
        line->AddMember("rows", rows, a);
      }
      lines.push_back(line);
    }
    return lines;
  }

 private:
  struct Connection {
    std::shared_ptr<apache::thrift::transport::TTransport> transport;
    std::shared_ptr<OrvexServiceClient> client;
  };
  using Alloc = Document::AllocatorType;

  static Value Str(const std::string& s, Alloc& a) { return Value(s.c_str(), s.size(), a); }

  // {"ok": ...} from 'call', or what it raised.
  template <typename F>
  static Value Answer(F call, Alloc& a) {
    Value out(rapidjson::kObjectType);
    Value raised(rapidjson::kArrayType);
    try {
      Value ok;
      call(&ok);
      out.AddMember("ok", ok, a);
      return out;
    } catch (const quendle::QuendleException& e) {
      raised.PushBack("QuendleException", a).PushBack(Str(e.message, a), a).PushBack(Str(e.SQLState, a), a);
    } catch (const apache::thrift::TApplicationException& e) {
      raised.PushBack("TApplicationException", a).PushBack(static_cast<int>(e.getType()), a).PushBack(
          Str(e.what(), a), a);
    } catch (const apache::thrift::TException& e) {
      // A lost connection: no row expects it.
      raised.PushBack("TException", a).PushBack(Str(e.what(), a), a);
    }
    out.AddMember("raised", raised, a);
    return out;
  }

  quendle::QueryHandle Handle(const Value& row) const {
    const std::string text = row["handle"].GetString();
    auto named = names_.find(text);
    quendle::QueryHandle h;
    h.__set_id(named == names_.end() ? text : named->second);
    h.__set_log_context(h.id);
    return h;
  }

  static quendle::Query ToQuery(const Value& row) {
    quendle::Query q;
    q.__set_query(row["query"].GetString());
    if (row.HasMember("configuration")) q.__set_configuration(Strings(row["configuration"]));
    if (row.HasMember("hadoop_user")) q.__set_hadoop_user(row["hadoop_user"].GetString());
    return q;
  }

  std::vector<std::string> Inflight() const {
    std::vector<std::string> ids;
    const std::string page = Capture("curl -s --max-time 60 http://127.0.0.1:" +
                                     std::to_string(web_port_) + "/inflight_query_ids");
    boost::split(ids, page, boost::is_any_of(" \n"), boost::token_compress_on);
    ids.erase(std::remove(ids.begin(), ids.end(), ""), ids.end());
    return ids;
  }

  static Value StringArray(const std::vector<std::string>& v, Alloc& a) {
    Value out(rapidjson::kArrayType);
    for (const std::string& s : v) out.PushBack(Str(s, a), a);
    return out;
  }

  Value Call(const Value& row, Alloc& a) {
    OrvexServiceClient& c = row.HasMember("conn") && row["conn"].GetInt() == 2 ? *second_.client
                                                                                : *first_.client;
    const std::string call = row["call"].GetString();
    Value out(rapidjson::kObjectType);
    if (call == "query" || call == "executeAndWait") {
      quendle::QueryHandle h;
      if (call == "query") {
        c.query(h, ToQuery(row));
      } else {
        c.executeAndWait(h, ToQuery(row), row["clientCtx"].GetString());
      }
      if (row.HasMember("as")) names_[std::string("$") + row["as"].GetString()] = h.id;
      out.AddMember("id", Str(h.id, a), a).AddMember("log_context", Str(h.log_context, a), a);
    } else if (call == "explain") {
      quendle::QueryExplanation e;
      c.explain(e, ToQuery(row));
      out.AddMember("textual", !e.textual.empty(), a);
    } else if (call == "fetch") {
      quendle::Results r;
      c.fetch(r, Handle(row), row["start_over"].GetBool(), row["fetch_size"].GetInt());
      out.AddMember("ready", r.ready, a).AddMember("start_row", r.start_row, a);
      out.AddMember("columns", StringArray(r.columns, a), a);
      out.AddMember("rows", static_cast<int>(r.data.size()), a).AddMember("has_more", r.has_more, a);
    } else if (call == "fetch_all") {
      rows_ = std::make_unique<std::vector<std::string>>();
      const quendle::QueryHandle h = Handle(row);
      std::vector<quendle::Results> pages;
      for (int i = 0; i < 100000; ++i) {
        pages.emplace_back();
        c.fetch(pages.back(), h, false, row["fetch_size"].GetInt());
        rows_->insert(rows_->end(), pages.back().data.begin(), pages.back().data.end());
        if (!pages.back().has_more) break;
      }
      int start = 0;
      int max_page = 0;
      bool cumulative = true, ready = true, has_more_until_last = true;
      for (size_t p = 0; p < pages.size(); ++p) {
        cumulative = cumulative && pages[p].start_row == start;
        ready = ready && pages[p].ready;
        has_more_until_last = has_more_until_last && pages[p].has_more == (p + 1 < pages.size());
        start += pages[p].data.size();
        max_page = std::max<int>(max_page, pages[p].data.size());
      }
      out.AddMember("rows", static_cast<int>(rows_->size()), a).AddMember("max_page", max_page, a);
      out.AddMember("columns", StringArray(pages[0].columns, a), a).AddMember("ready", ready, a);
      out.AddMember("cumulative", cumulative, a).AddMember("has_more_until_last", has_more_until_last, a);
    } else if (call == "get_state") {
      return Value(static_cast<int>(c.get_state(Handle(row))));
    } else if (call == "wait_state") {
      int state = -1;
      for (int i = 0; i < 6000; ++i) {
        state = c.get_state(Handle(row));
        bool wanted = false;
        for (const Value& s : row["states"].GetArray()) wanted = wanted || s.GetInt() == state;
        if (wanted) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      return Value(state);
    } else if (call == "get_results_metadata") {
      quendle::ResultsMetadata m;
      c.get_results_metadata(m, Handle(row));
      Value schema(rapidjson::kArrayType);
      for (const auto& f : m.schema.fieldSchemas) schema.PushBack(StringArray({f.name, f.type}, a), a);
      out.AddMember("schema", schema, a).AddMember("delim", Str(m.delim, a), a);
    } else if (call == "get_log") {
      const std::string context = row["context"].GetString();
      auto named = names_.find(context);
      std::string log;
      c.get_log(log, named == names_.end() ? context : named->second);
      return Str(log, a);
    } else if (call == "close") {
      c.close(Handle(row));
      return Value();
    } else if (call == "Cancel") {
      TStatus status;
      c.Cancel(status, Handle(row));
      return Value(static_cast<int>(status.status_code));
    } else if (call == "CloseInsert") {
      TInsertResult result;
      c.CloseInsert(result, Handle(row));
      for (const auto& p : result.rows_appended) out.AddMember(Str(p.first, a), Value(static_cast<int64_t>(p.second)), a);
    } else if (call == "GetRuntimeProfile") {
      const quendle::QueryHandle h = Handle(row);
      std::string profile;
      c.GetRuntimeProfile(profile, h);
      out.AddMember("head", profile.rfind("Query (id=" + h.id + ")", 0) == 0, a);
      Value contains(rapidjson::kArrayType);
      for (const Value& s : row["contains"].GetArray()) {
        contains.PushBack(profile.find(s.GetString()) != std::string::npos, a);
      }
      out.AddMember("contains", contains, a);
    } else if (call == "GetExecSummary") {
      TExecSummary summary;
      c.GetExecSummary(summary, Handle(row));
      out.AddMember("nodes", !summary.nodes.empty(), a);
    } else if (call == "ResetCatalog" || call == "ResetTable") {
      TStatus status;
      if (call == "ResetCatalog") {
        c.ResetCatalog(status);
      } else {
        TResetTableReq req;
        req.__set_db_name("a");
        req.__set_table_name("b");
        c.ResetTable(status, req);
      }
      Value v(rapidjson::kArrayType);
      v.PushBack(static_cast<int>(status.status_code), a).PushBack(StringArray(status.error_msgs, a), a);
      return v;
    } else if (call == "PingOrvexService") {
      TPingOrvexServiceResp resp;
      c.PingOrvexService(resp);
      return Str(resp.version, a);
    } else if (call == "echo") {
      std::string echoed;
      c.echo(echoed, row["text"].GetString());
      return Str(echoed, a);
    } else if (call == "dump_config") {
      std::string config;
      c.dump_config(config);
      return Str(config, a);
    } else if (call == "get_default_configuration") {
      std::vector<quendle::ConfigVariable> config;
      c.get_default_configuration(config, true);
      out.AddMember("more_than_one", config.size() > 1, a);
      out.AddMember("last", StringArray({config.back().key, config.back().value}, a), a);
    } else if (call == "open_gate") {
      WriteFile(gate_, "");
      return Value();
    } else if (call == "start_blocked_wait") {
      // The rows after it use the second connection until it is joined.
      const quendle::Query q = ToQuery(row);
      blocked_out_.SetObject();
      blocked_ = std::thread([this, q] {
        Value answer = Answer(
            [&](Value* ok) {
              quendle::QueryHandle h;
              first_.client->executeAndWait(h, q, "");
              *ok = Str(h.id, blocked_out_.GetAllocator());
            },
            blocked_out_.GetAllocator());
        blocked_out_.CopyFrom(answer, blocked_out_.GetAllocator());
      });
      return Value();
    } else if (call == "join_blocked_wait") {
      blocked_.join();
      Value v;
      v.CopyFrom(blocked_out_, a);
      return v;
    } else if (call == "inflight") {
      std::vector<std::string> ids;
      for (int i = 0; i < 3000; ++i) {
        ids = Inflight();
        if (static_cast<int>(ids.size()) == row["count"].GetInt()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      if (row.HasMember("as") && ids.size() == 1) names_[std::string("$") + row["as"].GetString()] = ids[0];
      return Value(static_cast<int>(ids.size()));
    } else {
      ADD_FAILURE() << "unknown call " << call;
    }
    return out;
  }

  // Every query id the table named, in every string of 'v', written as its
  // name (whole ids only: one id text may begin another).
  void WithNames(Value* v, Alloc& a) const {
    if (v->IsString()) {
      std::string s(v->GetString(), v->GetStringLength());
      auto id_char = [](char ch) { return isxdigit(static_cast<unsigned char>(ch)) || ch == ':'; };
      for (const auto& [name, id] : names_) {
        for (size_t at = s.find(id); at != std::string::npos; at = s.find(id, at + 1)) {
          if ((at > 0 && id_char(s[at - 1])) || (at + id.size() < s.size() && id_char(s[at + id.size()]))) {
            continue;
          }
          s.replace(at, id.size(), name);
        }
      }
      v->SetString(s.c_str(), s.size(), a);
    } else if (v->IsArray()) {
      for (Value& e : v->GetArray()) WithNames(&e, a);
    } else if (v->IsObject()) {
      for (auto m = v->MemberBegin(); m != v->MemberEnd(); ++m) WithNames(&m->value, a);
    }
  }

  const int web_port_;
  const std::string gate_;
  Connection first_, second_;
  std::map<std::string, std::string> names_;  // "$name" -> query id
  std::unique_ptr<std::vector<std::string>> rows_;
  std::thread blocked_;
  Document blocked_out_;
};

// A value's JSON with the members of every object in name order.
std::string Canonical(const Value& v) {
  if (v.IsObject()) {
    std::map<std::string, std::string> members;
    for (auto m = v.MemberBegin(); m != v.MemberEnd(); ++m) {
      members[m->name.GetString()] = Canonical(m->value);
    }
    std::string out = "{";
    for (const auto& [name, value] : members) {
      if (out.size() > 1) out += ",";
      Value key(name.c_str(), name.size());
      out += ToJson(key) + ":" + value;
    }
    return out + "}";
  }
  if (v.IsArray()) {
    std::string out = "[";
    for (const Value& e : v.GetArray()) out += (out.size() > 1 ? "," : "") + Canonical(e);
    return out + "]";
  }
  return ToJson(v);
}

// Whether 'text' matches the POSIX extended regular expression 'pattern'.
bool Matches(const std::string& text, const std::string& pattern) {
  regex_t re;
  if (regcomp(&re, pattern.c_str(), REG_EXTENDED | REG_NOSUB) != 0) {
    ADD_FAILURE() << "bad pattern " << pattern;
    return false;
  }
  const bool matched = regexec(&re, text.c_str(), 0, nullptr, 0) == 0;
  regfree(&re);
  return matched;
}

std::vector<std::shared_ptr<Document>> ParseLines(const std::string& text) {
  std::vector<std::shared_ptr<Document>> docs;
  std::vector<std::string> lines;
  boost::split(lines, text, boost::is_any_of("\n"));
  for (const std::string& line : lines) {
    if (line.empty()) continue;
    auto d = std::make_shared<Document>();
    d->Parse(line.c_str(), line.size());
    if (d->HasParseError() || !d->IsObject()) {
      ADD_FAILURE() << "not a JSON object: " << line;
      continue;
    }
    docs.push_back(d);
  }
  return docs;
}

// One scenario table, run against one daemon by the independent Python
// client and by the C++ client in turn: every answer of each equals the
// row's expectation (so the two agree), fetched rows equal DuckDB's, and
// both add the same number of statements. The failing INSERT's catalog
// update is held by the scripted catalog until the client has its handle,
// so its error comes at CloseInsert, after the statement ended, every time.
TEST(QuendleClientTest, ScenarioTableThroughBothClients) {
  Warehouse warehouse;
  warehouse.AddTable(PartitionedTable("shop", "parts", {Col("id", Type(TPrimitiveType::INT))}, "/e2e/parts",
                                      {Col("k", Type(TPrimitiveType::STRING))}));
  ASSERT_EQ("", warehouse.Create());
  ScriptedCatalog catalog;
  ASSERT_EQ("", catalog.Start(warehouse.root() + "/scripted-catalog"));
  Daemon daemon;
  ASSERT_EQ("", daemon.Start(warehouse, {"--v=1", "--catalog_service_host=127.0.0.1",
                                         "--catalog_service_port=" + std::to_string(catalog.port())}));
  std::vector<std::shared_ptr<Document>> table =
      ParseLines(Slurp(std::string(ORVEX_E2E_DIR) + "/quendle-table.jsonl"));
  ASSERT_GT(table.size(), 50u);
  const std::string root = warehouse.hdfs_root();

  struct Run {
    std::string client;
    std::vector<std::shared_ptr<Document>> lines;
    int64_t statements = 0;
  };
  std::vector<Run> runs;
  for (const std::string client : {"python", "c++"}) {
    const std::string gate = warehouse.root() + "/gate-" + client;
    // The first INSERT's update taken, the second's refused once its
    // client has the handle.
    catalog.SetScript("{\"UpdateCatalog\": [\"ok\", \"gated:" + gate +
                      ":error:the catalog refused the update\"]}");
    const int64_t before = daemon.Metric("orvex-server.num-queries");
    Run run;
    run.client = client;
    if (client == "python") {
      int status = 0;
      const std::string out =
          Capture("timeout 900 /usr/bin/python3 " + Quote(std::string(ORVEX_E2E_DIR) + "/quendle-scenario.py") +
                      " " + Quote(ORVEX_OWN_SERVICE_PY) + " " + std::to_string(daemon.quendle_port()) +
                      " table " + Quote(std::string(ORVEX_E2E_DIR) + "/quendle-table.jsonl") + " " +
                      Quote(gate) + " " + std::to_string(daemon.web_port()) + " 2>&1",
                  &status);
      ASSERT_EQ(0, status) << out << daemon.Tail();
      run.lines = ParseLines(out);
    } else {
      TableRun cc(daemon.quendle_port(), daemon.web_port(), gate);
      run.lines = cc.Run(table);
    }
    run.statements = daemon.Metric("orvex-server.num-queries") - before;
    runs.push_back(std::move(run));
  }

  for (const Run& run : runs) {
    SCOPED_TRACE(run.client);
    ASSERT_EQ(table.size(), run.lines.size());
    for (size_t i = 0; i < table.size(); ++i) {
      const Value& row = *table[i];
      const Value& line = *run.lines[i];
      const std::string id = row["id"].GetString();
      ASSERT_EQ(id, line["id"].GetString());
      const Value& out = line["out"];
      if (row.HasMember("expect")) {
        EXPECT_EQ(Canonical(row["expect"]), Canonical(out)) << id;
      } else {
        EXPECT_TRUE(Matches(ToJson(out), row["expect_re"].GetString())) << id << ": " << ToJson(out);
      }
      if (!row.HasMember("duckdb")) continue;
      std::string sql = row["duckdb"].GetString();
      boost::replace_all(sql, "@CUSTOMERS@", kCustomers);
      sql = WithRoot(sql, root);
      if (line.HasMember("rows")) {
        EXPECT_EQ("", CompareWithDuckDb(Strings(line["rows"]), sql)) << id;
      } else {
        // Rows appended per partition: DuckDB's (key, count) rows.
        Document duck = DuckDbRows(sql);
        ASSERT_TRUE(duck.IsArray()) << id;
        Document counts;
        counts.SetObject();
        for (const Value& r : duck.GetArray()) {
          counts.AddMember(Value(r[0].GetString(), counts.GetAllocator()),
                           Value(static_cast<int64_t>(std::stoll(r[1].GetString()))), counts.GetAllocator());
        }
        ASSERT_TRUE(out.HasMember("ok")) << id << ": " << ToJson(out);
        EXPECT_EQ(Canonical(counts), Canonical(out["ok"])) << id;
      }
    }
  }
  // The two clients read the same lines.
  for (size_t i = 0; i < table.size(); ++i) {
    if (!runs[0].lines[i]->HasMember("rows")) continue;
    EXPECT_EQ(Strings((*runs[0].lines[i])["rows"]), Strings((*runs[1].lines[i])["rows"]))
        << (*table[i])["id"].GetString();
  }
  // The refused configuration and the explanations register nothing.
  EXPECT_EQ(runs[0].statements, runs[1].statements);
  EXPECT_EQ(11, runs[0].statements);
  EXPECT_EQ("UpdateCatalog ok\nUpdateCatalog gated\nUpdateCatalog ok\nUpdateCatalog gated\n",
            Slurp(catalog.calls_path()));
  EXPECT_TRUE(daemon.Running()) << daemon.Tail();
  if (HasFailure() || getenv("ORVEX_SHOW_ANSWERS") != nullptr) {
    for (const Run& run : runs) {
      std::cerr << run.client << " answers:\n";
      for (const auto& line : run.lines) std::cerr << ToJson(*line) << "\n";
    }
    std::cerr << "daemon:\n" << daemon.Tail();
  }
}

// Hostile fields in every call, through the independent Python client:
// handles that name nothing (empty, not an id, 65 digits, 64 KiB, not
// UTF-8), 1 MiB log contexts, configurations of 10^5 entries, of 1 MiB keys
// and values and with NUL bytes, statements empty, over the planner's
// bound and not UTF-8, odd fetch sizes, echo around the message limit,
// hostile user names, 10^5 get_log calls for unknown ids. Each is answered
// with its error or a bounded result and the daemon serves after each. The
// rows run twice: after the first round (which warms the JVM's heap and
// the daemon's caches) the second may grow the daemon's resident memory by
// at most 64 MiB (a leak of a few hundred bytes per call would pass that
// over the 10^5 get_log calls alone); the ERROR lines of unknown ids come
// at most once a second, and the whole log grows by at most 8 MiB.
TEST(QuendleClientTest, HostileFieldsThroughThePythonClient) {
  Warehouse warehouse;
  ASSERT_EQ("", warehouse.Create());
  const int kMaxMessage = 8 << 20;
  const int kMaxStatement = 1 << 20;
  Daemon daemon;
  ASSERT_EQ("", daemon.Start(warehouse, {"--v=1", "--fe_max_message_size=" + std::to_string(kMaxMessage)},
                             ORVEXD_PATH,
                             {{"LIBHDFS_OPTS", "-Xmx512m -Dorvex.planner.catalog_dir=" + warehouse.root() +
                                                   "/catalog -Dorvex.planner.max_statement_bytes=" +
                                                   std::to_string(kMaxStatement)},
                              // Freed memory goes back soon enough to be measured.
                              {"ASAN_OPTIONS", DaemonAsanOptions().second + ":quarantine_size_mb=16"}}));
  const size_t log_before = daemon.Log().size();
  int status = 0;
  const std::string out = Capture(
      "timeout 1500 /usr/bin/python3 " + Quote(std::string(ORVEX_E2E_DIR) + "/quendle-scenario.py") + " " +
          Quote(ORVEX_OWN_SERVICE_PY) + " " + std::to_string(daemon.quendle_port()) + " hostile " +
          std::to_string(daemon.pid()) + " 2 " + std::to_string(kMaxMessage) + " " +
          std::to_string(kMaxStatement) + " 2>&1",
      &status);
  ASSERT_EQ(0, status) << out.substr(0, 20000) << daemon.Tail();
  std::vector<int64_t> rss_kb;
  double seconds = 0;
  int rows = 0;
  for (const auto& line : ParseLines(out)) {
    if (line->HasMember("round")) {
      rss_kb.push_back((*line)["rss_kb"].GetInt64());
      seconds += (*line)["seconds"].GetDouble();
      continue;
    }
    ++rows;
    const std::string id = (*line)["id"].GetString();
    const std::string answer = ToJson((*line)["out"]);
    EXPECT_TRUE(Matches(answer, (*line)["expect"].GetString())) << id << ": " << answer;
    EXPECT_TRUE((*line)["serving"].GetBool()) << id;
  }
  EXPECT_GT(rows, 80);
  ASSERT_EQ(2u, rss_kb.size()) << out.substr(0, 20000);
  std::cout << "daemon resident memory after round 1: " << rss_kb[0] / 1024 << " MiB, after round 2: "
            << rss_kb[1] / 1024 << " MiB; " << seconds << " s for both rounds" << std::endl;
  EXPECT_LE(rss_kb[1] - rss_kb[0], 64 * 1024);
  const std::string log = daemon.Log();
  int unknown_lines = 0;
  for (size_t at = log.find("unknown query id: "); at != std::string::npos;
       at = log.find("unknown query id: ", at + 1)) {
    ++unknown_lines;
  }
  EXPECT_LE(unknown_lines, static_cast<int>(seconds) + 4);
  EXPECT_LE(log.size() - log_before, 8u << 20);
  EXPECT_TRUE(daemon.Running()) << daemon.Tail();
}

// Without client authentication a client interrupts a statement that
// blocks its own connection (here an executeAndWait: the scan waits in its
// first GetNext until cancelled) by cancelling it from a second
// connection, with the id the daemon shows, once the statement has started
// (its state RUNNING): the call raises "Cancelled" with "HY000", the
// waiting call's error. Nothing stays registered.
TEST(QuendleClientTest, CancelFromASecondConnectionEndsABlockedCall) {
  Warehouse warehouse;
  ASSERT_EQ("", warehouse.Create());
  Daemon daemon;
  ASSERT_EQ("", daemon.Start(warehouse, {"--v=1"}));
  auto connect = [&](std::shared_ptr<apache::thrift::transport::TTransport>* transport) {
    auto socket = std::make_shared<apache::thrift::transport::TSocket>("127.0.0.1",
                                                                       daemon.quendle_port());
    *transport = std::make_shared<apache::thrift::transport::TBufferedTransport>(socket);
    (*transport)->open();
    return std::make_shared<OrvexServiceClient>(
        std::make_shared<apache::thrift::protocol::TBinaryProtocol>(*transport));
  };
  std::shared_ptr<apache::thrift::transport::TTransport> t1, t2;
  std::shared_ptr<OrvexServiceClient> blocked = connect(&t1);
  std::shared_ptr<OrvexServiceClient> canceller = connect(&t2);
  const struct {
    std::string stmt;
    bool fetch;  // a fetch follows the executeAndWait
  } cases[] = {{"SELECT count(*) FROM shop.customers", false},
               {"SELECT count(*) FROM shop.customers WHERE id > 3", true}};
  size_t seen_ids = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stmt);
    std::string raised = "nothing";
    std::string sql_state;
    std::thread call([&] {
      quendle::Query q;
      q.__set_query(c.stmt);
      q.__set_configuration({"debug_action=0:GETNEXT:WAIT"});
      try {
        quendle::QueryHandle h;
        blocked->executeAndWait(h, q, "");
        if (c.fetch) {
          quendle::Results r;
          blocked->fetch(r, h, false, 10);
          raised = "fetched " + std::to_string(r.data.size());
        } else {
          raised = "returned " + h.id;
        }
      } catch (const quendle::QuendleException& e) {
        raised = e.message;
        sql_state = e.SQLState;
      } catch (const std::exception& e) {
        raised = std::string("other: ") + e.what();
      }
    });
    // The statement's id as the daemon's log shows it (the wait is a guard).
    std::string id;
    for (int i = 0; i < 3000 && id.empty(); ++i) {
      std::string log = daemon.Log();
      std::vector<std::string> ids;
      for (size_t at = log.find("Exec() query_id="); at != std::string::npos;
           at = log.find("Exec() query_id=", at + 1)) {
        size_t start = at + strlen("Exec() query_id=");
        ids.push_back(log.substr(start, log.find_first_of("\n ", start) - start));
      }
      if (ids.size() > seen_ids) {
        id = ids.back();
        seen_ids = ids.size();
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    }
    ASSERT_FALSE(id.empty()) << daemon.Tail();
    quendle::QueryHandle h;
    h.__set_id(id);
    // Started (RUNNING comes once the start returned), so the cancel meets
    // the wait: a cancel during the start would be the start's error,
    // "42000", as for any statement that cannot start.
    quendle::QueryState::type state = quendle::QueryState::CREATED;
    for (int i = 0; i < 6000 && state == quendle::QueryState::CREATED; ++i) {
      state = canceller->get_state(h);
      if (state == quendle::QueryState::CREATED) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(quendle::QueryState::RUNNING, state);
    TStatus status;
    canceller->Cancel(status, h);
    EXPECT_EQ(TStatusCode::OK, status.status_code);
    call.join();
    EXPECT_EQ("Cancelled", raised);
    EXPECT_EQ("HY000", sql_state);
    quendle::Results r;
    try {
      canceller->fetch(r, h, false, 10);
      ADD_FAILURE() << "fetched after the call ended";
    } catch (const quendle::QuendleException& e) {
      EXPECT_EQ("Invalid query handle", e.message);
    }
  }
  t1->close();
  t2->close();
  EXPECT_TRUE(daemon.Running()) << daemon.Tail();
}

// A client process killed with SIGKILL in the middle of a fetch: its
// connection ends, and with it its session (the gauge back where it was)
// and its statement, unregistered and archived; the daemon serves on.
TEST(QuendleClientTest, ClientKilledMidFetch) {
  Warehouse warehouse;
  ASSERT_EQ("", warehouse.Create());
  Daemon daemon;
  ASSERT_EQ("", daemon.Start(warehouse, {"--v=1"}));
  const char* kSessions = "orvex-server.num-open-quendle-sessions";
  const int64_t sessions_before = daemon.Metric(kSessions);
  pid_t pid = -1;
  const std::string line = StartClientReadLine(
      {"/usr/bin/python3", std::string(ORVEX_E2E_DIR) + "/quendle-scenario.py",
       ORVEX_OWN_SERVICE_PY, std::to_string(daemon.quendle_port()), "hold-fetch"},
      &pid);
  ASSERT_GT(pid, 0);
  Document r;
  r.Parse(line.c_str());
  ASSERT_FALSE(r.HasParseError()) << line << daemon.Tail();
  EXPECT_EQ(10, r["fetched"].GetInt()) << line;
  EXPECT_TRUE(r["more"].GetBool()) << line;
  EXPECT_EQ(sessions_before + 1, daemon.Metric(kSessions));
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  const std::string id = r["query_id"].GetString();
  EXPECT_TRUE(Eventually([&] { return daemon.Metric(kSessions) == sessions_before; }))
      << daemon.Metric(kSessions);
  // Gone from the registry (the daemon's own list of running ids), then
  // archived: its profile now comes from the query log.
  EXPECT_TRUE(Eventually([&] {
    const std::string ids = Capture("curl -s --max-time 60 http://127.0.0.1:" +
                                    std::to_string(daemon.web_port()) + "/inflight_query_ids");
    return daemon.Log().find("UnregisterQuery(): query_id=" + id) != std::string::npos &&
           ids.find(id) == std::string::npos;
  })) << "query " << id << " still registered";

  auto socket = std::make_shared<apache::thrift::transport::TSocket>("127.0.0.1",
                                                                     daemon.quendle_port());
  auto transport = std::make_shared<apache::thrift::transport::TBufferedTransport>(socket);
  OrvexServiceClient client(std::make_shared<apache::thrift::protocol::TBinaryProtocol>(transport));
  transport->open();
  quendle::QueryHandle h;
  h.__set_id(id);
  std::string profile;
  EXPECT_TRUE(Eventually([&] {
    try {
      client.GetRuntimeProfile(profile, h);
      return true;
    } catch (const quendle::QuendleException&) {
      return false;  // between the registry and the query log
    }
  }));
  EXPECT_EQ(0u, profile.find("Query (id=" + id + ")")) << profile.substr(0, 200);
  try {
    client.close(h);
    ADD_FAILURE() << "the killed client's statement was still registered";
  } catch (const quendle::QuendleException& e) {
    EXPECT_EQ("Invalid query handle", e.message);
  }
  transport->close();
  EXPECT_TRUE(daemon.Running()) << daemon.Tail();
}

// 64 Quendle clients for ORVEX_QUENDLE_LOAD_SECONDS (20 by default) running
// statements through query and executeAndWait, fetching them whole or in
// part, cancelling them from a second connection and dropping their
// connections with statements open: every statement is counted once and
// unregistered (those of dropped connections with their session), the
// session gauge comes back, every statement leaves one profile line and
// one audit record, and every record parses. Figures printed, not asserted.
TEST(QuendleClientTest, RandomClientsLeaveNothingBehind) {
  Warehouse warehouse;
  ASSERT_EQ("", warehouse.Create());
  const std::string audit_dir = warehouse.root() + "/audit";
  const std::string profile_dir = warehouse.root() + "/profiles";
  Daemon daemon;
  // Cancels come from a second connection per client: room for both. The
  // default pool admits 20 statements at once and queues 50; 64 clients,
  // with the statements of dropped connections still running until their
  // sessions close, can fill that queue, and a statement refused for a full
  // queue is not what this row is about: the queue is made long enough.
  ASSERT_EQ("", daemon.Start(warehouse, {"--v=1", "--fe_service_threads=160",
                                         "--default_pool_max_queued=10000",
                                         "--audit_event_log_dir=" + audit_dir,
                                         "--log_query_to_file=true",
                                         "--profile_log_dir=" + profile_dir}));
  const char* kSessions = "orvex-server.num-open-quendle-sessions";
  const int64_t queries_before = daemon.Metric("orvex-server.num-queries");
  ASSERT_GE(queries_before, 0);
  const char* seconds = getenv("ORVEX_QUENDLE_LOAD_SECONDS");
  const std::string out = Capture(
      "timeout 1200 /usr/bin/python3 " + Quote(std::string(ORVEX_E2E_DIR) + "/quendle-load.py") + " " +
      Quote(ORVEX_OWN_SERVICE_PY) + " " + std::to_string(daemon.quendle_port()) + " 64 " +
      (seconds ? seconds : "20") + " 89 2>&1");
  // The report is the last line.
  const size_t end = out.find_last_not_of('\n');
  const size_t start = end == std::string::npos ? std::string::npos : out.rfind('\n', end);
  Document r;
  r.Parse(end == std::string::npos ? ""
                                   : out.substr(start == std::string::npos ? 0 : start + 1).c_str());
  ASSERT_FALSE(r.HasParseError()) << out;
  ASSERT_TRUE(daemon.Running()) << daemon.Tail();
  const int64_t submitted = r["submissions"].GetInt64();
  std::cout << "64 Quendle clients: " << submitted << " statements, "
            << r["statements_per_s"].GetDouble() << " statements/s; executeAndWait p50 "
            << r["wait_p50_ms"].GetDouble() << " ms, p99 " << r["wait_p99_ms"].GetDouble()
            << " ms; fetch (" << r["fetches"].GetInt64() << ") p50 " << r["fetch_p50_ms"].GetDouble()
            << " ms, p99 " << r["fetch_p99_ms"].GetDouble() << " ms; " << r["num_errors"].GetInt64()
            << " errors" << std::endl;
  EXPECT_GT(r["query_ids"].Size(), 64u) << out;
  // Every submission reached the daemon and registered a statement.
  EXPECT_EQ(static_cast<rapidjson::SizeType>(submitted), r["query_ids"].Size()) << out;
  EXPECT_EQ(queries_before + submitted, daemon.Metric("orvex-server.num-queries"));
  EXPECT_TRUE(Eventually([&] { return daemon.Metric(kSessions) == 0; })) << daemon.Metric(kSessions);
  std::vector<std::string> missing;
  Eventually([&] {
    missing.clear();
    const std::string log = daemon.Log();
    for (const auto& id : r["query_ids"].GetArray()) {
      if (log.find(std::string("UnregisterQuery(): query_id=") + id.GetString()) == std::string::npos) {
        missing.push_back(id.GetString());
      }
    }
    return missing.empty();
  });
  EXPECT_TRUE(missing.empty()) << missing.size() << " statements never unregistered, first "
                               << missing[0];
  EXPECT_EQ("", Capture("curl -s --max-time 60 http://127.0.0.1:" + std::to_string(daemon.web_port()) +
                        "/inflight_query_ids"));
  // The only errors the clients may see are their own cancels'.
  for (auto e = r["error_counts"].MemberBegin(); e != r["error_counts"].MemberEnd(); ++e) {
    EXPECT_EQ("Cancelled", std::string(e->name.GetString())) << e->value.GetInt() << " times";
  }

  // One profile line per statement, one audit record per statement (all
  // were planned), each a line of strict JSON naming its statement.
  std::vector<std::string> audit, profiles;
  Eventually([&] {
    audit = FileLines(audit_dir);
    profiles = FileLines(profile_dir);
    return static_cast<int64_t>(audit.size()) >= submitted &&
           static_cast<int64_t>(profiles.size()) >= submitted;
  });
  EXPECT_EQ(static_cast<size_t>(submitted), audit.size());
  EXPECT_EQ(static_cast<size_t>(submitted), profiles.size());
  const AuditRead read = ReadAuditRecords(audit_dir, "('QUERY',)");
  EXPECT_EQ("", read.error);
  EXPECT_EQ(submitted, read.records);
  EXPECT_EQ(submitted, read.query_ids);
  EXPECT_TRUE(daemon.Running()) << daemon.Tail();
}

// One worker per connection for its whole life: with 64 workers, 64
// Quendle connections (each its session) are served and 36 more wait
// until workers come free.
TEST(QuendleClientTest, HundredConnectionsOnSixtyFourWorkers) {
  Warehouse warehouse;
  ASSERT_EQ("", warehouse.Create());
  Daemon daemon;
  ASSERT_EQ("", daemon.Start(warehouse, {"--fe_service_threads=64"}));
  const std::string out = Capture(
      "timeout 1200 /usr/bin/python3 " + Quote(std::string(ORVEX_E2E_DIR) + "/quendle-load.py") + " " +
      Quote(ORVEX_OWN_SERVICE_PY) + " capacity " + std::to_string(daemon.quendle_port()) + " " +
      std::to_string(daemon.web_port()) + " 64 36 2>&1");
  Document r;
  r.Parse(out.c_str());
  ASSERT_FALSE(r.HasParseError()) << out << daemon.Tail();
  EXPECT_EQ(64, r["held_sessions"].GetInt()) << out;
  EXPECT_EQ(0, r["answered_while_held"].GetInt()) << out;
  EXPECT_EQ(64, r["sessions_while_held"].GetInt()) << out;
  EXPECT_EQ(36, r["answered_after_release"].GetInt()) << out;
  // 40 of the 64 dropped theirs: 24 held and the 36 served.
  EXPECT_EQ(60, r["sessions_after_release"].GetInt()) << out;
  EXPECT_EQ(0, r["sessions_at_end"].GetInt()) << out;
  EXPECT_TRUE(daemon.Running()) << daemon.Tail();
}

}  // namespace
}  // namespace e2e
}  // namespace orvex
