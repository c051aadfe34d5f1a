// Copyright (c) the Orvex developers.
//
// The Quendle and OrvexService calls of the query server over a served
// loopback port, with a C++ planner (no JVM, so it also runs under
// ThreadSanitizer): configuration entries and the session's user, fetching
// in pages, the error table with the undeclared-exception answers, the
// profile and summary calls, hostile fields of every call, handles of
// other users' statements with LDAP on the port, and many connections at
// once beside readers of the query log. Served ports serve until the
// program ends, so main ends it with _exit.

#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gflags/gflags.h>
#include <gtest/gtest.h>
#include <thrift/Thrift.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TSocket.h>

#include "generated/OrvexService.h"
#include "rpc/authentication.h"
#include "rpc/rpc-test-util.h"
#include "runtime/exec-env.h"
#include "runtime/tmp-file-mgr.h"
#include "service/fake-frontend.h"
#include "service/orvex-server.h"
#include "service/query-exec-state.h"
#include "service/testutil/plain-login.h"
#include "service/testutil/server-test-util.h"
#include "util/cpu-info.h"
#include "util/debug-util.h"
#include "util/disk-info.h"
#include "util/log-capture.h"
#include "util/mem-info.h"
#include "util/orvexd-metrics.h"
#include "util/scoped-temp-dir.h"
#include "util/test-util.h"

DECLARE_string(scratch_dirs);
DECLARE_bool(log_query_to_file);
DECLARE_int32(max_local_rows_per_fetch);
DECLARE_bool(enable_ldap_auth);
DECLARE_int32(fe_max_message_size);
DECLARE_string(ldap_uri);
DECLARE_string(ldap_baseDN);
DECLARE_string(default_query_options);
DEFINE_string(ldap_dir, "",
              "The directory of the running test LDAP server (its 'uri' file): runs the "
              "suite of authenticated connections, and only it");

namespace orvex {
namespace {

using apache::thrift::TApplicationException;
using apache::thrift::protocol::TBinaryProtocol;
using apache::thrift::transport::TSocket;
using quendle::QueryState;

TColumn Column(const std::string& name, TPrimitiveType::type type) {
  TColumn column;
  column.columnName = name;
  column.columnType.type = type;
  return column;
}

// Rows the planner answers itself: "line <i>" and <i> in two columns.
TExecRequest Explain(int n) {
  TExecRequest r;
  r.stmt_type = TStmtType::EXPLAIN;
  r.__isset.result_set_metadata = true;
  r.result_set_metadata.columns.push_back(Column("Explain String", TPrimitiveType::STRING));
  r.result_set_metadata.columns.push_back(Column("n", TPrimitiveType::BIGINT));
  r.__isset.explain_result = true;
  for (int i = 0; i < n; ++i) {
    TResultRow row;
    row.colVals.resize(2);
    row.colVals[0].__set_string_val("line " + std::to_string(i));
    if (i % 5 != 4) row.colVals[1].__set_long_val(i);
    r.explain_result.results.push_back(row);
  }
  return r;
}

class QuendleFrontend : public FakeFrontend {
 public:
  Status GetExplainPlan(const TQueryCtx& query_ctx, std::string* explain_string) override {
    ++calls;
    {
      std::lock_guard<std::mutex> l(lock);
      if (plans.count(query_ctx.request.stmt) == 0) {
        return Status("AnalysisException: Syntax error in line 1: " + query_ctx.request.stmt);
      }
    }
    *explain_string = "explained: " + query_ctx.request.stmt;
    return Status::OK;
  }
  std::mutex lock;
  std::map<std::string, TExecRequest> plans;
  TQueryCtx last_query_ctx;
};

// What a call raised.
struct Raised {
  std::string kind;  // "none", "QuendleException" or "TApplicationException"
  std::string message;
  std::string sql_state;
  int type = -1;
  bool operator==(const Raised& o) const {
    return kind == o.kind && message == o.message && sql_state == o.sql_state && type == o.type;
  }
};

std::ostream& operator<<(std::ostream& out, const Raised& r) {
  return out << r.kind << "(" << r.message.substr(0, 200) << ", " << r.sql_state << ", " << r.type
             << ")";
}

Raised Quendle(const std::string& message, const std::string& sql_state = "HY000") {
  return Raised{"QuendleException", message, sql_state, -1};
}
const Raised kNone{"none", "", "", -1};
const Raised kDefault{"TApplicationException", "Default TException.", "",
                      TApplicationException::UNKNOWN};

Raised Call(const std::function<void()>& f) {
  try {
    f();
  } catch (const quendle::QuendleException& e) {
    return Raised{"QuendleException", e.message, e.SQLState, -1};
  } catch (const TApplicationException& e) {
    return Raised{"TApplicationException", e.what(), "", e.getType()};
  } catch (const quendle::QueryNotFoundException&) {
    return Raised{"QueryNotFoundException", "", "", -1};
  }
  return kNone;
}

// One client connection; with a login, over SASL PLAIN.
struct Client {
  explicit Client(int port, std::shared_ptr<PlainLogin> plain = nullptr)
    : login(std::move(plain)),
      socket(std::make_shared<TSocket>("127.0.0.1", port)),
      transport(PlainLogin::Wrap(socket, login)),
      c(std::make_shared<TBinaryProtocol>(transport)) {
    transport->open();
  }
  ~Client() {
    try {
      transport->close();
    } catch (...) {
    }
  }

  quendle::QueryHandle Query(const std::string& stmt, const std::vector<std::string>& config = {},
                             const std::string& user = "alice") {
    quendle::QueryHandle h;
    c.query(h, MakeQuery(stmt, config, user));
    return h;
  }

  static quendle::Query MakeQuery(const std::string& stmt,
                                  const std::vector<std::string>& config = {},
                                  const std::string& user = "alice") {
    quendle::Query q;
    q.__set_query(stmt);
    q.__set_configuration(config);
    q.__set_hadoop_user(user);
    return q;
  }

  quendle::Results Fetch(const quendle::QueryHandle& h, int32_t size) {
    quendle::Results r;
    c.fetch(r, h, false, size);
    return r;
  }

  // Every row until has_more is false, in pages of 'size'.
  std::vector<std::string> FetchAll(const quendle::QueryHandle& h, int32_t size) {
    std::vector<std::string> rows;
    for (int i = 0; i < 100000; ++i) {
      quendle::Results r = Fetch(h, size);
      rows.insert(rows.end(), r.data.begin(), r.data.end());
      if (!r.has_more) break;
    }
    return rows;
  }

  std::shared_ptr<PlainLogin> login;
  std::shared_ptr<TSocket> socket;
  std::shared_ptr<apache::thrift::transport::TTransport> transport;
  OrvexServiceClient c;
};

quendle::QueryHandle Handle(const std::string& id) {
  quendle::QueryHandle h;
  h.__set_id(id);
  h.__set_log_context(id);
  return h;
}

class QuendleServerTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    InitRpcTestEnvironment();
    StartServer();
  }

  static void StartServer() {
    CpuInfo::Init();
    DiskInfo::Init();
    MemInfo::Init();
    scratch_ = ScopedTempDir::UntilExit();
    FLAGS_scratch_dirs = scratch_->path();
    FLAGS_log_query_to_file = false;
    FLAGS_max_local_rows_per_fetch = 1024;
    TmpFileMgr::ResetForTests();
    env_ = ExecEnv::CreateForTests().release();
    fe_ = new QuendleFrontend();
    fe_->plan = [](const TQueryCtx& ctx, TExecRequest* result) -> Status {
      std::lock_guard<std::mutex> l(fe_->lock);
      fe_->last_query_ctx = ctx;
      auto it = fe_->plans.find(ctx.request.stmt);
      if (it == fe_->plans.end()) {
        return Status("AnalysisException: Syntax error in line 1: " + ctx.request.stmt);
      }
      *result = it->second;
      return Status::OK;
    };
    env_->SetFrontendForTests(std::unique_ptr<Frontend>(fe_));
    FLAGS_fe_max_message_size = 8 << 20;
    ::close(ListenOnFreePort(&port_));
    ThriftServer* quendle_server = nullptr;
    ASSERT_TRUE(CreateOrvexServer(env_, port_, 0, 0, &quendle_server, nullptr, nullptr, &server_)
                    .ok());
    ASSERT_TRUE(quendle_server->Start().ok());
  }

  void SetUp() override {
    std::lock_guard<std::mutex> l(fe_->lock);
    fe_->plans["explain 20"] = Explain(20);
    fe_->plans["explain 3"] = Explain(3);
    fe_->plans["explain 2000"] = Explain(2000);
    TExecRequest warned = Explain(1);
    warned.analysis_warnings = {"first warning", "second warning"};
    fe_->plans["warned"] = warned;
  }

  void TearDown() override {
    // Each test closes its connections, and with them their sessions; the
    // gauge moves just after the registry.
    for (int i = 0; i < 12000 && (server_->NumRegisteredQueries() != 0 ||
                                 server_->NumSessionsForTesting() != 0 || Gauge() != 0);
         ++i) {
      usleep(5000);
    }
    EXPECT_EQ(0u, server_->NumRegisteredQueries());
    EXPECT_EQ(0u, server_->NumSessionsForTesting());
    EXPECT_EQ(0, Gauge());
  }

  static int64_t Gauge() {
    return OrvexdMetrics::ORVEX_SERVER_NUM_OPEN_QUENDLE_SESSIONS->value();
  }
  static int64_t NumQueries() { return OrvexdMetrics::ORVEX_SERVER_NUM_QUERIES->value(); }

  static TQueryCtx LastContext() {
    std::lock_guard<std::mutex> l(fe_->lock);
    return fe_->last_query_ctx;
  }

  static ScopedTempDir* scratch_;
  static ExecEnv* env_;
  static QuendleFrontend* fe_;
  static OrvexServer* server_;
  static int port_;
};

ScopedTempDir* QuendleServerTest::scratch_ = nullptr;
ExecEnv* QuendleServerTest::env_ = nullptr;
QuendleFrontend* QuendleServerTest::fe_ = nullptr;
OrvexServer* QuendleServerTest::server_ = nullptr;
int QuendleServerTest::port_ = 0;

// Options of a query's configuration apply to it only; one entry may hold
// several pairs; an entry without "=" fails the query. Without client
// authentication the first query's user becomes the connection's.
TEST_F(QuendleServerTest, ConfigurationAndUser) {
  Client client(port_);
  client.c.close(client.Query("explain 3", {"mem_limit=1g"}, "bob"));
  EXPECT_EQ(1LL << 30, LastContext().request.query_options.mem_limit);
  EXPECT_EQ("bob", LastContext().session.connected_user);
  EXPECT_EQ(TSessionType::QUENDLE, LastContext().session.session_type);
  client.c.close(client.Query("explain 3", {}, "carol"));
  EXPECT_EQ(0, LastContext().request.query_options.mem_limit);
  EXPECT_EQ("bob", LastContext().session.connected_user);
  client.c.close(client.Query("explain 3", {"mem_limit=2g, num_nodes=1", "batch_size=7"}));
  EXPECT_EQ(2LL << 30, LastContext().request.query_options.mem_limit);
  EXPECT_EQ(1, LastContext().request.query_options.num_nodes);
  EXPECT_EQ(7, LastContext().request.query_options.batch_size);

  const int64_t before = NumQueries();
  const struct {
    std::vector<std::string> config;
    Raised raised;
  } bad[] = {
      {{"abc"}, Quendle("Ignoring invalid configuration option abc: bad format (expected "
                        "key=value)")},
      {{"mem_limit=1g", "x"}, Quendle("Ignoring invalid configuration option x: bad format "
                                      "(expected key=value)")},
      {{"no_such_option=1"}, Quendle("Ignoring invalid configuration option: no_such_option")},
  };
  for (const auto& row : bad) {
    EXPECT_EQ(row.raised, Call([&] { client.Query("explain 3", row.config); }));
  }
  // Refused before registration: nothing counted, nothing registered.
  EXPECT_EQ(before, NumQueries());
  EXPECT_EQ(0u, server_->NumRegisteredQueries());
}

// query, get_state, get_results_metadata, fetch in pages, close; the
// answers after close.
TEST_F(QuendleServerTest, QueryFetchPagesAndClose) {
  Client client(port_);
  quendle::QueryHandle h = client.Query("explain 20");
  EXPECT_EQ(h.id, h.log_context);
  TUniqueId id;
  ASSERT_TRUE(ParseId(h.id, &id));
  EXPECT_EQ(PrintId(id), h.id);
  QueryState::type state = client.c.get_state(h);
  EXPECT_TRUE(state == QueryState::RUNNING || state == QueryState::FINISHED) << state;

  quendle::ResultsMetadata md;
  client.c.get_results_metadata(md, h);
  ASSERT_EQ(2u, md.schema.fieldSchemas.size());
  EXPECT_EQ("Explain String", md.schema.fieldSchemas[0].name);
  EXPECT_EQ("string", md.schema.fieldSchemas[0].type);
  EXPECT_EQ("n", md.schema.fieldSchemas[1].name);
  EXPECT_EQ("bigint", md.schema.fieldSchemas[1].type);
  EXPECT_EQ("\t", md.delim);
  EXPECT_EQ("", md.table_dir);

  std::vector<std::string> rows;
  int64_t start = 0;
  for (int page = 0; page < 4; ++page) {
    quendle::Results r = client.Fetch(h, 7);
    EXPECT_TRUE(r.ready);
    EXPECT_EQ(start, r.start_row);
    EXPECT_EQ((std::vector<std::string>{"string", "bigint"}), r.columns);
    rows.insert(rows.end(), r.data.begin(), r.data.end());
    start += r.data.size();
    EXPECT_EQ(start < 20, r.has_more) << page;
    if (!r.has_more) break;
  }
  ASSERT_EQ(20u, rows.size());
  EXPECT_EQ("line 0\t0", rows[0]);
  EXPECT_EQ("line 4\tNULL", rows[4]);
  EXPECT_EQ("line 19\tNULL", rows[19]);
  quendle::Results after = client.Fetch(h, 7);
  EXPECT_TRUE(after.data.empty());
  EXPECT_FALSE(after.has_more);
  EXPECT_EQ(20, after.start_row);
  EXPECT_EQ(QueryState::FINISHED, client.c.get_state(h));

  client.c.close(h);
  EXPECT_EQ(Quendle("Invalid query handle"), Call([&] { client.c.close(h); }));
  EXPECT_EQ(kDefault, Call([&] { client.c.get_state(h); }));
  EXPECT_EQ(kDefault, Call([&] {
              quendle::ResultsMetadata m;
              client.c.get_results_metadata(m, h);
            }));
  // The connection survives the undeclared exceptions.
  std::string echoed;
  client.c.echo(echoed, "still here");
  EXPECT_EQ("still here", echoed);
}

// Page sizes of none, too many and negative fetch up to the server's cap.
TEST_F(QuendleServerTest, FetchSizes) {
  Client client(port_);
  for (int32_t size : {-1, 0, 2147483647, 1024, 5000}) {
    SCOPED_TRACE(size);
    quendle::QueryHandle h = client.Query("explain 2000");
    quendle::Results first = client.Fetch(h, size);
    EXPECT_EQ(1024u, first.data.size());
    EXPECT_TRUE(first.has_more);
    quendle::Results second = client.Fetch(h, size);
    EXPECT_EQ(976u, second.data.size());
    EXPECT_EQ(1024, second.start_row);
    EXPECT_FALSE(second.has_more);
    client.c.close(h);
  }
}

TEST_F(QuendleServerTest, ExecuteAndWaitExplainAndPlannerErrors) {
  Client client(port_);
  quendle::QueryHandle h;
  client.c.executeAndWait(h, Client::MakeQuery("explain 3"), "");
  EXPECT_EQ(h.id, h.log_context);
  EXPECT_EQ(QueryState::FINISHED, client.c.get_state(h));
  EXPECT_EQ(3u, client.FetchAll(h, 0).size());
  client.c.close(h);
  client.c.executeAndWait(h, Client::MakeQuery("explain 3"), "my context");
  EXPECT_EQ("my context", h.log_context);
  EXPECT_NE("my context", h.id);
  client.c.close(h);

  const Raised syntax = Quendle("AnalysisException: Syntax error in line 1: selec 1", "42000");
  EXPECT_EQ(syntax, Call([&] { client.Query("selec 1"); }));
  EXPECT_EQ(syntax, Call([&] {
              quendle::QueryHandle w;
              client.c.executeAndWait(w, Client::MakeQuery("selec 1"), "");
            }));
  EXPECT_EQ(syntax, Call([&] {
              quendle::QueryExplanation e;
              client.c.explain(e, Client::MakeQuery("selec 1"));
            }));
  // An explanation registers nothing.
  const int64_t before = NumQueries();
  quendle::QueryExplanation e;
  client.c.explain(e, Client::MakeQuery("explain 3"));
  EXPECT_EQ("explained: explain 3", e.textual);
  EXPECT_EQ(before, NumQueries());
  EXPECT_EQ(0u, server_->NumRegisteredQueries());
}

// The rows of the error table and the small calls.
TEST_F(QuendleServerTest, ErrorsAndSmallCalls) {
  Client client(port_);
  const quendle::QueryHandle unknown = Handle("1:2");
  for (const quendle::QueryHandle& h : {unknown, client.Query("explain 3")}) {
    EXPECT_EQ(Quendle("Does not support start over", "HYC00"), Call([&] {
                quendle::Results r;
                client.c.fetch(r, h, true, 10);
              }));
  }
  std::string log = "x";
  client.c.get_log(log, "1:2");
  EXPECT_EQ("", log);

  // A statement with warnings; cancelled, its log starts with the error.
  quendle::QueryHandle warned = client.Query("warned");
  client.c.get_log(log, warned.id);
  EXPECT_EQ("first warning\nsecond warning", log);
  TStatus status;
  client.c.Cancel(status, warned);
  EXPECT_EQ(TStatusCode::OK, status.status_code);
  client.c.get_log(log, warned.id);
  EXPECT_EQ("Cancelled\nfirst warning\nsecond warning", log);
  EXPECT_EQ(QueryState::EXCEPTION, client.c.get_state(warned));
  // A fetch after the cancel raises it (never a short result as complete)
  // and ends the statement.
  EXPECT_EQ(Quendle("Cancelled"), Call([&] { client.Fetch(warned, 10); }));
  EXPECT_EQ(Quendle("Invalid query handle"), Call([&] { client.Fetch(warned, 10); }));
  EXPECT_EQ(Quendle("Invalid or unknown query handle"), Call([&] {
              TStatus s;
              client.c.Cancel(s, warned);
            }));

  // CloseInsert of a statement without a coordinator: no partitions; the
  // second one finds nothing.
  quendle::QueryHandle h = client.Query("explain 3");
  TInsertResult insert;
  client.c.CloseInsert(insert, h);
  EXPECT_TRUE(insert.rows_appended.empty());
  EXPECT_EQ(Quendle("Invalid query handle"), Call([&] {
              TInsertResult again;
              client.c.CloseInsert(again, h);
            }));

  // Profiles: live, archived, unknown; summaries only once archived.
  h = client.Query("explain 3");
  std::string profile;
  client.c.GetRuntimeProfile(profile, h);
  EXPECT_EQ(0u, profile.find("Query (id=" + h.id + ")")) << profile.substr(0, 200);
  const std::string not_found = "Query id " + h.id + " not found.";
  EXPECT_EQ(Quendle(not_found), Call([&] {
              TExecSummary summary;
              client.c.GetExecSummary(summary, h);
            }));
  client.c.close(h);
  client.c.GetRuntimeProfile(profile, h);
  EXPECT_NE(std::string::npos, profile.find("Unregister query"));
  TExecSummary summary;
  client.c.GetExecSummary(summary, h);
  EXPECT_EQ(Quendle("GetRuntimeProfile error: Query id 1:2 not found."), Call([&] {
              std::string p;
              client.c.GetRuntimeProfile(p, unknown);
            }));

  TStatus deprecated;
  client.c.ResetCatalog(deprecated);
  EXPECT_EQ(TStatusCode::NOT_IMPLEMENTED_ERROR, deprecated.status_code);
  EXPECT_EQ((std::vector<std::string>{"Deprecated RPC; please update your client"}),
            deprecated.error_msgs);
  TResetTableReq reset;
  client.c.ResetTable(deprecated, reset);
  EXPECT_EQ(TStatusCode::NOT_IMPLEMENTED_ERROR, deprecated.status_code);
  EXPECT_EQ((std::vector<std::string>{"Deprecated RPC; please update your client"}),
            deprecated.error_msgs);

  TPingOrvexServiceResp ping;
  client.c.PingOrvexService(ping);
  EXPECT_EQ(GetVersionString(true), ping.version);
  EXPECT_NE(std::string::npos, ping.version.find(" version "));
  std::string text;
  client.c.dump_config(text);
  EXPECT_EQ("", text);
  std::vector<quendle::ConfigVariable> config;
  client.c.get_default_configuration(config, true);
  ASSERT_FALSE(config.empty());
  EXPECT_EQ("support_start_over", config.back().key);
  EXPECT_EQ("false", config.back().value);
  EXPECT_EQ(server_->default_configs().size(), config.size());
  client.c.clean("anything");
}

// Handles that name nothing, in every call that reads one.
TEST_F(QuendleServerTest, HostileHandles) {
  Client client(port_);
  // A statement the hostile handles must not reach.
  quendle::QueryHandle mine = client.Query("explain 20");
  const std::vector<std::string> texts = {
      "",     "zz", "1:2:3", std::string(65, 'f'), std::string(64 << 10, '7'),
      "0:0", mine.id + "\n", mine.id + std::string(1, '\0'), "-1:-1"};
  for (const std::string& text : texts) {
    SCOPED_TRACE(text.substr(0, 80));
    const quendle::QueryHandle h = Handle(text);
    const Raised invalid = Quendle("Invalid query handle");
    EXPECT_EQ(invalid, Call([&] { client.Fetch(h, 5); }));
    EXPECT_EQ(kDefault, Call([&] { client.c.get_state(h); }));
    EXPECT_EQ(kDefault, Call([&] {
                quendle::ResultsMetadata m;
                client.c.get_results_metadata(m, h);
              }));
    std::string log = "x";
    client.c.get_log(log, text);
    EXPECT_EQ("", log);
    EXPECT_EQ(invalid, Call([&] { client.c.close(h); }));
    EXPECT_EQ(Quendle("Invalid or unknown query handle"), Call([&] {
                TStatus s;
                client.c.Cancel(s, h);
              }));
    EXPECT_EQ(invalid, Call([&] {
                TInsertResult r;
                client.c.CloseInsert(r, h);
              }));
    Raised profile = Call([&] {
      std::string p;
      client.c.GetRuntimeProfile(p, h);
    });
    EXPECT_EQ(0u, profile.message.find("GetRuntimeProfile error: Query id ")) << profile;
    Raised summary = Call([&] {
      TExecSummary s;
      client.c.GetExecSummary(s, h);
    });
    EXPECT_EQ(0u, summary.message.find("Query id ")) << summary;
  }
  // FINISHED comes from the statement's wait, on another thread: polled.
  // A hostile handle that had reached it would have left it in EXCEPTION.
  EXPECT_TRUE(WaitFor([&] { return client.c.get_state(mine) == QueryState::FINISHED; }))
      << client.c.get_state(mine);
  EXPECT_EQ(20u, client.FetchAll(mine, 0).size());
  client.c.close(mine);
}

// Oversized and malformed fields of the other calls: each answered with its
// error or a bounded result, the daemon serving after them.
TEST_F(QuendleServerTest, HostileFields) {
  Client client(port_);
  const std::string mib(1 << 20, 'k');
  quendle::QueryHandle h;
  // A client context of 1 MiB comes back as it is.
  client.c.executeAndWait(h, Client::MakeQuery("explain 3"), mib);
  EXPECT_EQ(mib, h.log_context);
  client.c.close(h);

  std::vector<std::string> many(100000, "");
  many[99999] = "batch_size=9";
  client.c.close(client.Query("explain 3", many));
  EXPECT_EQ(9, LastContext().request.query_options.batch_size);
  const struct {
    std::vector<std::string> config;
    std::string prefix;
  } bad[] = {
      {{mib + "=1"}, "Ignoring invalid configuration option: kkkk"},
      {{"mem_limit=" + mib}, "Failed to parse mem limit from 'kkkk"},
      {{std::string("batch_size=1\0=2", 14)}, "Ignoring invalid configuration option"},
      {{std::string("mem_\0limit=1", 12)}, "Ignoring invalid configuration option"},
  };
  for (const auto& row : bad) {
    SCOPED_TRACE(row.prefix);
    Raised r = Call([&] { client.c.close(client.Query("explain 3", row.config)); });
    EXPECT_EQ("HY000", r.sql_state) << r;
    EXPECT_EQ(0u, r.message.find(row.prefix)) << r;
  }

  // Statements the planner refuses: empty, huge, not UTF-8.
  for (const std::string& stmt : {std::string(), std::string(2 << 20, 'x'),
                                  std::string("select '\xff\xfe'")}) {
    Raised r = Call([&] { client.Query(stmt); });
    EXPECT_EQ("42000", r.sql_state) << r;
    EXPECT_LE(r.message.size(), stmt.size() + 200);
  }
  EXPECT_EQ(0u, server_->NumRegisteredQueries());

  // A user name past the message size limit drops the connection only;
  // with a NUL it is refused.
  {
    Client other(port_);
    Raised r = Call([&] { other.Query("explain 3", {}, std::string("ev\0il", 5)); });
    EXPECT_EQ(Quendle("Invalid user name: it contains a NUL byte."), r);
    other.c.close(other.Query("explain 3", {}, std::string(64 << 10, 'u')));
    EXPECT_EQ(std::string(64 << 10, 'u'), LastContext().session.connected_user);
  }

  // An echo at the message-size limit: served or the connection dropped,
  // never the daemon.
  for (size_t size : {size_t(8 << 20) - 64, size_t(8 << 20) + 64}) {
    Client echoer(port_);
    try {
      std::string out;
      echoer.c.echo(out, std::string(size, 'e'));
      EXPECT_EQ(size, out.size());
    } catch (const apache::thrift::TException&) {
    }
  }

  // get_log for many unknown ids: each answered "", the ERROR log grown by
  // a bounded number of lines.
  LogCapture capture;
  for (int i = 0; i < 100000; ++i) {
    std::string log = "x";
    client.c.get_log(log, std::to_string(i) + ":" + std::to_string(i));
    ASSERT_EQ("", log);
  }
  size_t lines = 0;
  for (const std::string& line : capture.lines()) {
    if (line.find("unknown query id: ") == 0) ++lines;
  }
  EXPECT_GE(lines, 1u);
  EXPECT_LE(lines, 1000u);
  std::string echoed;
  client.c.echo(echoed, "alive");
  EXPECT_EQ("alive", echoed);
}

// 32 connections at once running, fetching, polling, cancelling and
// closing statements, while others read profiles, summaries and the query
// log: everything ends unregistered and counted.
TEST_F(QuendleServerTest, ManyConnectionsAtOnce) {
  const int64_t before = NumQueries();
  std::atomic<int64_t> submitted{0};
  std::atomic<bool> done{false};
  std::mutex ids_lock;
  std::vector<TUniqueId> ids;
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&, r] {
      std::mt19937 rng(r);
      while (!done.load()) {
        TUniqueId id;
        {
          std::lock_guard<std::mutex> l(ids_lock);
          if (!ids.empty()) id = ids[rng() % ids.size()];
        }
        std::stringstream out;
        server_->GetRuntimeProfileStr(id, r == 0, &out).IgnoreError();
        TExecSummary summary;
        server_->GetExecSummary(id, &summary).IgnoreError();
        server_->GetQueryLog();
        server_->GetRegisteredQueryRecords();
      }
    });
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < 32; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(100 + t);
      Client client(port_);
      std::vector<quendle::QueryHandle> mine;
      for (int op = 0; op < 30; ++op) {
        int choice = rng() % 6;
        try {
          if (choice == 0 || mine.empty()) {
            ++submitted;
            quendle::QueryHandle h = client.Query(rng() % 4 == 0 ? "selec" : "explain 20");
            TUniqueId id;
            ParseId(h.id, &id);
            {
              std::lock_guard<std::mutex> l(ids_lock);
              ids.push_back(id);
            }
            mine.push_back(h);
          } else {
            const quendle::QueryHandle& h = mine[rng() % mine.size()];
            if (choice == 1) {
              client.Fetch(h, rng() % 9);
            } else if (choice == 2) {
              client.c.get_state(h);
            } else if (choice == 3) {
              TStatus s;
              client.c.Cancel(s, h);
            } else if (choice == 4) {
              client.c.close(h);
            } else {
              std::string p;
              client.c.GetRuntimeProfile(p, h);
            }
          }
        } catch (const apache::thrift::TException&) {
          // Errors of closed or cancelled statements are part of the mix.
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  done = true;
  for (auto& th : readers) th.join();
  // The connections' ends unregister what is left.
  for (int i = 0; i < 12000 && server_->NumRegisteredQueries() != 0; ++i) usleep(5000);
  EXPECT_EQ(0u, server_->NumRegisteredQueries());
  EXPECT_EQ(before + submitted.load(), NumQueries());
}

// Handles of another user's statement with LDAP on the port.
class QuendleLdapTest : public LdapServerSuite<QuendleServerTest> {};

TEST_F(QuendleLdapTest, HandlesServeOnlyTheirUser) {
  Client alice(port_, Alice());
  // The authenticated user counts, not the query's.
  quendle::QueryHandle h = alice.Query("explain 20", {}, "mallory");
  EXPECT_EQ("alice", LastContext().session.connected_user);
  quendle::QueryHandle archived = alice.Query("explain 3");
  alice.c.close(archived);

  Client other(port_, Other());
  const std::string not_found = "Query id " + h.id + " not found.";
  const Raised invalid = Quendle("Invalid query handle");
  for (const quendle::QueryHandle& target : {h, archived}) {
    EXPECT_EQ(invalid, Call([&] { other.Fetch(target, 5); }));
    EXPECT_EQ(kDefault, Call([&] { other.c.get_state(target); }));
    EXPECT_EQ(kDefault, Call([&] {
                quendle::ResultsMetadata m;
                other.c.get_results_metadata(m, target);
              }));
    std::string log = "x";
    other.c.get_log(log, target.id);
    EXPECT_EQ("", log);
    EXPECT_EQ(invalid, Call([&] { other.c.close(target); }));
    EXPECT_EQ(Quendle("Invalid or unknown query handle"), Call([&] {
                TStatus s;
                other.c.Cancel(s, target);
              }));
    EXPECT_EQ(invalid, Call([&] {
                TInsertResult r;
                other.c.CloseInsert(r, target);
              }));
    EXPECT_EQ(Quendle("GetRuntimeProfile error: Query id " + target.id + " not found."),
              Call([&] {
                std::string p;
                other.c.GetRuntimeProfile(p, target);
              }));
    EXPECT_EQ(Quendle("Query id " + target.id + " not found."), Call([&] {
                TExecSummary s;
                other.c.GetExecSummary(s, target);
              }));
  }

  // A statement with warnings: its log is served to its user only (an
  // empty log would not tell a served call from the unknown answer), and
  // another user's cancel leaves it running.
  quendle::QueryHandle warned = alice.Query("warned");
  std::string other_log = "x";
  other.c.get_log(other_log, warned.id);
  EXPECT_EQ("", other_log);
  EXPECT_EQ(Quendle("Invalid or unknown query handle"), Call([&] {
              TStatus s;
              other.c.Cancel(s, warned);
            }));

  // The statement is untouched, and another connection of its user is
  // served.
  Client alice2(port_, Alice());
  std::string warned_log;
  alice2.c.get_log(warned_log, warned.id);
  EXPECT_EQ("first warning\nsecond warning", warned_log);
  EXPECT_NE(QueryState::EXCEPTION, alice2.c.get_state(warned));
  TStatus cancelled;
  alice2.c.Cancel(cancelled, warned);
  alice2.c.get_log(warned_log, warned.id);
  EXPECT_EQ("Cancelled\nfirst warning\nsecond warning", warned_log);
  alice2.c.close(warned);
  // Set by the statement's wait on another thread: polled.
  EXPECT_TRUE(WaitFor([&] { return alice2.c.get_state(h) == QueryState::FINISHED; }))
      << alice2.c.get_state(h);
  std::string profile;
  alice2.c.GetRuntimeProfile(profile, h);
  alice2.c.GetRuntimeProfile(profile, archived);
  TExecSummary summary;
  alice2.c.GetExecSummary(summary, archived);
  std::string log;
  alice2.c.get_log(log, h.id);
  quendle::ResultsMetadata metadata;
  alice2.c.get_results_metadata(metadata, h);
  EXPECT_FALSE(metadata.schema.fieldSchemas.empty());
  quendle::Results first = alice2.Fetch(h, 5);
  EXPECT_EQ(5u, first.data.size());
  EXPECT_EQ(15u, alice.FetchAll(h, 0).size());
  TStatus s;
  alice2.c.Cancel(s, h);
  alice2.c.close(h);
  // CloseInsert too: the other user is refused, the same user's second
  // connection ends the statement (a statement without files: no rows).
  quendle::QueryHandle third = alice.Query("explain 3");
  EXPECT_EQ(invalid, Call([&] {
              TInsertResult r;
              other.c.CloseInsert(r, third);
            }));
  TInsertResult inserted;
  alice2.c.CloseInsert(inserted, third);
  EXPECT_TRUE(inserted.rows_appended.empty());
  EXPECT_EQ(invalid, Call([&] { alice.c.close(third); }));
}

}  // namespace
}  // namespace orvex

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  gflags::ParseCommandLineFlags(&argc, &argv, true);
  // The process's authentication is either none or LDAP: one suite each.
  if (!FLAGS_ldap_dir.empty()) testing::GTEST_FLAG(filter) = "QuendleLdapTest.*";
  orvex::RunAllTestsThenExit();
}
