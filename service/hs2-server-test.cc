// Copyright (c) the Orvex developers.
//
// The HiveServer2 calls of the query server over a served loopback port,
// with a C++ planner (no JVM, so it also runs under ThreadSanitizer):
// sessions and their options, the error table, the handle checks that keep
// one client off another's session and statements, orphaned statements,
// fetching with the result cache, hostile request fields, the value
// conversions of planner rows, the log lines, and status calls racing the
// statements' own threads. Served ports serve until the program ends, so
// main ends it with _exit once the results are reported.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <sstream>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include "generated/TCLIService.h"
#include "rpc/authentication.h"
#include "rpc/rpc-test-util.h"
#include "rpc/sasl-transport.h"
#include "rpc/sasl.h"
#include "runtime/decimal-value.h"
#include "runtime/exec-env.h"
#include "runtime/string-value.h"
#include "runtime/timestamp-value.h"
#include "runtime/tmp-file-mgr.h"
#include "service/fake-frontend.h"
#include "service/orvex-server.h"
#include "service/query-result-set.h"
#include "service/testutil/hs2-test-client.h"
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

// StartServer sets the scratch directory, query-log and message-size flags before it creates the
// server, so they hold for the whole suite. MaxRows changes max_local_rows_per_fetch while the
// server runs, and the fixture's saver_ puts that one back.
DECLARE_string(scratch_dirs);
DECLARE_bool(log_query_to_file);
DECLARE_int32(max_local_rows_per_fetch);
DECLARE_int64(max_result_cache_size);
DECLARE_bool(enable_ldap_auth);
DECLARE_int32(fe_max_message_size);
DECLARE_string(ldap_uri);
DECLARE_string(ldap_baseDN);
// Empty by default, which leaves the test filter alone. Any non-empty value makes main narrow the
// run to Hs2LdapTest, because one process has one kind of client authentication.
DEFINE_string(ldap_dir, "",
              "The directory of the running test LDAP server (its 'uri' file): runs the "
              "suite of authenticated connections, and only it");

namespace orvex {
namespace {

namespace hs2 = apache::hive::service::cli::thrift;

// Precision and scale are set for DECIMAL alone; for another type the two arguments are ignored
// and the optional Thrift fields stay unset. Column("d", DECIMAL, 10, 2) describes DECIMAL(10,2),
// while Column("N", INT) carries just the type.
TColumn Column(const std::string& name, TPrimitiveType::type type, int precision = 0,
               int scale = 0) {
  TColumn column;
  column.columnName = name;
  column.columnType.type = type;
  if (type == TPrimitiveType::DECIMAL) {
    column.columnType.__set_precision(precision);
    column.columnType.__set_scale(scale);
  }
  return column;
}

TExecRequest Explain(int n) { return ExplainRequest(n); }

// A query without result columns whose root has LIMIT 0: finished at once.
TExecRequest NoColumns() { return NoScanRangesRequest(); }

// The planner: statements by their text, metadata calls by a function.
class Hs2Frontend : public FakeFrontend {
 public:
  // Answers the metadata calls with whatever function the test has put into 'metadata', after
  // recording the request for later checks. SetUp installs a three-row answer, and tests replace
  // it to get malformed rows or a planner error.
  Status ExecHiveServer2MetadataOp(const TMetadataOpRequest& request,
                                   TResultSet* result) override {
    // The function is copied out under the lock and run after it is released. A test can then swap
    // 'metadata' while an answer is being built, and the function itself may take the lock without
    // deadlocking.
    std::function<Status(const TMetadataOpRequest&, TResultSet*)> fn;
    {
      std::lock_guard<std::mutex> l(lock);
      last_metadata_request = request;
      fn = metadata;
    }
    if (!fn) return Status("no metadata answer");
    return fn(request, result);
  }

  // Guards the four members below, which the test thread writes and reads while the server's
  // threads plan statements. It is a plain std::mutex, so a holder must not call Plan(), which
  // takes it again.
  std::mutex lock;
  // Keyed by the exact statement text. A statement that is not in the map gets the syntax error
  // built in StartServer, which is how tests provoke a planning error.
  std::map<std::string, std::function<Status(const TQueryCtx&, TExecRequest*)>> plans;
  std::function<Status(const TMetadataOpRequest&, TResultSet*)> metadata;
  // The last request of either kind, overwritten by the next one. A test that looks at it has to
  // do so before another call or statement goes through the planner.
  TMetadataOpRequest last_metadata_request;
  TQueryCtx last_query_ctx;
};

// A metadata answer of 'n' rows (TABLE_NAME STRING, N INT); 'width' values
// per row.
TResultSet TablesResult(int n, int width = 2) {
  TResultSet result;
  result.schema.columns.push_back(Column("TABLE_NAME", TPrimitiveType::STRING));
  result.schema.columns.push_back(Column("N", TPrimitiveType::INT));
  for (int i = 0; i < n; ++i) {
    TResultRow row;
    // A width below the two schema columns makes a row that is too short on purpose;
    // CancelAndFailures uses width 1 for that. It must be at least 1, since the first value is set
    // without a check.
    row.colVals.resize(width);
    row.colVals[0].__set_string_val("t" + std::to_string(i));
    if (width > 1) row.colVals[1].__set_int_val(i);
    result.rows.push_back(row);
  }
  return result;
}

// A connection whose sessions are alice's, opened with a password the log
// must never show; its GetTables asks for the schemas "def%".
class Client : public Hs2TestClient {
 public:
  using Hs2TestClient::Hs2TestClient;

  // The fixed password is the marker LogsCarryNoSecrets searches for in the captured log lines.
  // Changing it here means changing it there as well, or that search would look for text that was
  // never sent.
  hs2::TSessionHandle Open(const Config& configuration = {}, hs2::TOpenSessionResp* out = nullptr) {
    return Hs2TestClient::Open("alice", "marker-password-7f3a", configuration, out);
  }
  // The pattern is fixed so that MetadataCalls can check that "def%" reaches the planner as the
  // schema name.
  hs2::TGetTablesResp Tables(const hs2::TSessionHandle& session) {
    return Hs2TestClient::Tables(session, "def%");
  }
};

// Every row's string values, in order.
std::vector<std::string> Strings(const hs2::TFetchResultsResp& resp) {
  // Takes column 0 alone and reads its string member without looking at the isset flag, so a NULL
  // or a value of another type shows up as an empty string. A row without values must not get
  // here.
  std::vector<std::string> out;
  for (const hs2::TRow& row : resp.results.rows) out.push_back(row.colVals[0].stringVal.value);
  return out;
}

// Reads the 16 bytes as two halves of 8, hi first, in the machine's own byte order. That agrees
// with the little-endian layout HandleConversion checks when the host is little-endian too. The
// input has to hold at least 16 bytes, as nothing checks its length.
TUniqueId Id(const std::string& bytes) {
  TUniqueId id;
  memcpy(&id.hi, bytes.data(), 8);
  memcpy(&id.lo, bytes.data() + 8, 8);
  return id;
}

// Two lower-case digits per byte, high half first: the byte 0xfe gives "fe". LogsCarryNoSecrets
// uses it to look for secrets that were logged as hex.
std::string Hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  // The loop variable is unsigned so that bytes from 0x80 up give an index of 8 to 15. With a
  // signed char, 0xfe would be -2 and the shift would give a negative index into 'digits'.
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// One server serves all tests of the suite and is held in static members; the clients live in the
// test bodies. Their destructors therefore run before TearDown, which waits until the server has
// dropped the sessions and statements. A test that leaves something registered fails there and not
// in the test after it.
class Hs2ServerTest : public testing::Test {
 protected:
  // Runs once, before the first fixture object and its saver_ exist. The flags set in StartServer
  // are therefore part of the state that saver_ saves and restores, and they survive from test to
  // test.
  static void SetUpTestSuite() {
    InitRpcTestEnvironment();
    StartServer();
  }

  // The server with the process's client-facing authentication.
  static void StartServer() {
    CpuInfo::Init();
    DiskInfo::Init();
    MemInfo::Init();
    // The directory must outlast the server, which runs until the process ends; hence a scratch
    // directory kept until exit and not one tied to a test or to the suite.
    scratch_ = ScopedTempDir::UntilExit();
    FLAGS_scratch_dirs = scratch_->path();
    FLAGS_log_query_to_file = false;
    TmpFileMgr::ResetForTests();
    // A pool server serves until the process ends, so what its threads
    // use lives as long.
    env_ = ExecEnv::CreateForTests().release();
    // The raw pointer stays usable after ownership moves to env_ below, because env_ was released
    // from its own smart pointer and is not destroyed. Tests go on changing plans and metadata
    // through fe_ while the server calls into it.
    fe_ = new Hs2Frontend();
    // Planning looks the statement text up in 'plans'. The context is recorded even when the
    // statement is unknown, so last_query_ctx reflects failed statements too.
    fe_->plan = [](const TQueryCtx& ctx, TExecRequest* result) -> Status {
      std::function<Status(const TQueryCtx&, TExecRequest*)> plan;
      {
        // Held for the lookup only. The found function is copied, since Plan() may replace the map
        // entry as soon as the lock is gone.
        std::lock_guard<std::mutex> l(fe_->lock);
        fe_->last_query_ctx = ctx;
        auto it = fe_->plans.find(ctx.request.stmt);
        if (it == fe_->plans.end()) {
          return Status("AnalysisException: Syntax error in line 1: " + ctx.request.stmt);
        }
        plan = it->second;
      }
      return plan(ctx, result);
    };
    env_->SetFrontendForTests(std::unique_ptr<Frontend>(fe_));
    // Small enough for a test to pass it.
    FLAGS_fe_max_message_size = 8 << 20;
    ::close(ListenOnFreePort(&port_));
    // The port came from a listening socket that was closed again just above, so the server can
    // bind the same number. Of the ports passed to CreateOrvexServer this is the one that is not
    // zero, and the matching out-parameter is the one that is filled.
    ThriftServer* hs2_server = nullptr;
    ASSERT_TRUE(
        CreateOrvexServer(env_, 0, port_, 0, nullptr, &hs2_server, nullptr, &server_).ok());
    // An ASSERT returns from StartServer alone, with a fatal failure recorded. server_ and port_
    // are static, so later code reads whatever had been set up to that point.
    ASSERT_TRUE(hs2_server->Start().ok());
  }

  // Registers the common statements afresh before each test, because some tests replace the
  // metadata answer with a failing one. Statements that a test adds under other names stay in the
  // map for the tests after it.
  void SetUp() override {
    Plan("explain 20", Explain(20));
    Plan("explain 3", Explain(3));
    Plan("no columns", NoColumns());
    // Starts from a one-row, one-column result and changes both the column type and the value. The
    // value stays a string, as planner rows carry a DECIMAL as its text.
    TExecRequest decimal = Explain(1);
    decimal.result_set_metadata.columns[0] = Column("d", TPrimitiveType::DECIMAL, 10, 2);
    decimal.explain_result.results[0].colVals[0].__set_string_val("12.34");
    Plan("decimal", decimal);
    // The two warnings are what GetLog has to return, joined by a newline, for a statement that
    // has no coordinator to collect a log from.
    TExecRequest warned = Explain(1);
    warned.analysis_warnings = {"first warning", "second warning"};
    Plan("warned", warned);
    // Taken after the last Plan() call: Plan() locks the same non-recursive mutex, so taking it
    // any earlier would deadlock.
    std::lock_guard<std::mutex> l(fe_->lock);
    fe_->metadata = [](const TMetadataOpRequest&, TResultSet* result) {
      *result = TablesResult(3);
      return Status::OK;
    };
  }

  void TearDown() override {
    // Every test closes its connections, and with them its sessions (the
    // gauge moves just after the registry).
    for (int i = 0; i < 12000 && (server_->NumRegisteredQueries() != 0 ||
                                 server_->NumSessionsForTesting() != 0 || Hs2Gauge() != 0);
         ++i) {
      // 12000 rounds of 5 ms bound the wait to about a minute. When the time is up the loop just
      // ends, and the checks below report which of the three counts did not reach zero.
      usleep(5000);
    }
    EXPECT_EQ(0u, server_->NumRegisteredQueries());
    EXPECT_EQ(0u, server_->NumSessionsForTesting());
    EXPECT_EQ(0, Hs2Gauge());
  }

  // Makes 'stmt' plan to a copy of 'request', replacing an earlier plan of the same text. Only
  // successful plans can be registered this way; a failing one is put into the map directly, as
  // KnownEmptyStatements does.
  static void Plan(const std::string& stmt, const TExecRequest& request) {
    std::lock_guard<std::mutex> l(fe_->lock);
    // The request is captured by value. SetUp passes locals and temporaries, which are gone by the
    // time a server thread runs the function.
    fe_->plans[stmt] = [request](const TQueryCtx&, TExecRequest* r) {
      *r = request;
      return Status::OK;
    };
  }

  // The gauge belongs to the process and not to a test. Tests that follow its changes read a
  // starting value first and compare with that value plus their own open sessions.
  static int64_t Hs2Gauge() { return OrvexdMetrics::ORVEX_SERVER_NUM_OPEN_HS2_SESSIONS->value(); }

  // Destroyed with the fixture object after each test, which restores the flag values from before
  // that test. MaxRows relies on it: without it the limit of 8 rows per fetch would also cut the
  // results of the tests that run later.
  gflags::FlagSaver saver_;
  static ScopedTempDir* scratch_;
  static ExecEnv* env_;
  static Hs2Frontend* fe_;
  static OrvexServer* server_;
  static int port_;
};

// None of these are freed. The server's threads use them until the process ends.
ScopedTempDir* Hs2ServerTest::scratch_ = nullptr;
ExecEnv* Hs2ServerTest::env_ = nullptr;
Hs2Frontend* Hs2ServerTest::fe_ = nullptr;
OrvexServer* Hs2ServerTest::server_ = nullptr;
int Hs2ServerTest::port_ = 0;

// Converts an id and a secret into a handle and back. The ids are chosen so that each byte order
// would show: hi has eight different bytes, and lo is negative, so its sign has to survive the
// round trip.
TEST_F(Hs2ServerTest, HandleConversion) {
  TUniqueId id;
  id.hi = 0x0102030405060708LL;
  id.lo = -2;
  TUniqueId secret;
  secret.hi = 7;
  secret.lo = 9;
  hs2::THandleIdentifier handle;
  OrvexServer::TUniqueIdToTHandleIdentifier(id, secret, &handle);
  ASSERT_EQ(16u, handle.guid.size());
  // Little-endian halves, hi first.
  EXPECT_EQ('\x08', handle.guid[0]);
  // hi is 0x0102030405060708, so its lowest byte 0x08 comes first and 0x01 is the eighth byte. lo
  // is -2, that is 0xff..fe, so byte 8, the first of the second half, is 0xfe.
  EXPECT_EQ('\x01', handle.guid[7]);
  EXPECT_EQ('\xfe', handle.guid[8]);
  TUniqueId back_id;
  TUniqueId back_secret;
  // The way back accepts a handle whose guid and secret have 16 bytes each. Other sizes give the
  // "Malformed THandleIdentifier" error that ErrorTable and HostileFields check.
  ASSERT_TRUE(OrvexServer::THandleIdentifierToTUniqueId(handle, &back_id, &back_secret).ok());
  EXPECT_EQ(id, back_id);
  EXPECT_EQ(secret, back_secret);

  // INITIALIZED and COMPILED have no counterpart and map to the unknown state, spelled
  // UKNOWN_STATE in the generated code. No state maps to CANCELED_STATE; a cancelled statement
  // shows ERROR_STATE, which CancelAndFailures and the polling test depend on.
  const std::vector<std::pair<quendle::QueryState::type, hs2::TOperationState::type>> states = {
      {quendle::QueryState::CREATED, hs2::TOperationState::INITIALIZED_STATE},
      {quendle::QueryState::INITIALIZED, hs2::TOperationState::UKNOWN_STATE},
      {quendle::QueryState::COMPILED, hs2::TOperationState::UKNOWN_STATE},
      {quendle::QueryState::RUNNING, hs2::TOperationState::RUNNING_STATE},
      {quendle::QueryState::FINISHED, hs2::TOperationState::FINISHED_STATE},
      {quendle::QueryState::EXCEPTION, hs2::TOperationState::ERROR_STATE},
  };
  for (const auto& row : states) {
    EXPECT_EQ(row.second, OrvexServer::QueryStateToTOperationState(row.first)) << row.first;
  }
}

TEST_F(Hs2ServerTest, Sessions) {
  Client c(port_);
  // Read before the first session is opened, so the checks below count just this test's sessions:
  // one more after the open, and back to this value after the last close.
  const int64_t gauge = Hs2Gauge();
  hs2::TOpenSessionResp opened;
  hs2::TSessionHandle session = c.Open({{"batch_size", "7"}}, &opened);
  EXPECT_EQ(hs2::TProtocolVersion::HIVE_CLI_SERVICE_PROTOCOL_V4, opened.serverProtocolVersion);
  EXPECT_TRUE(opened.__isset.configuration);
  // The option went out as "batch_size" and is reported back under its upper-case name. A lookup
  // under the lower-case key would create an empty entry here, since operator[] inserts what it
  // does not find.
  EXPECT_EQ("7", opened.configuration["BATCH_SIZE"]);
  EXPECT_EQ(16u, session.sessionId.guid.size());
  // The guid also serves as the session's id and may be shown; the secret proves who holds the
  // handle. If the two were equal, knowing the id would be enough to use the session.
  EXPECT_EQ(16u, session.sessionId.secret.size());
  EXPECT_NE(session.sessionId.guid, session.sessionId.secret);
  EXPECT_EQ(gauge + 1, Hs2Gauge());

  // The option applies to every statement of the session; an overlay to
  // its statement only.
  c.Close(c.MustExecute(session, "explain 3"));
  {
    // The planner ran on a server thread, so its recorded context is read under the lock.
    // MustExecute has returned by now, so planning is over and the context is that of this
    // statement.
    std::lock_guard<std::mutex> l(fe_->lock);
    EXPECT_EQ(7, fe_->last_query_ctx.request.query_options.batch_size);
    EXPECT_EQ("alice", fe_->last_query_ctx.session.connected_user);
    EXPECT_EQ(TSessionType::HIVESERVER2, fe_->last_query_ctx.session.session_type);
  }
  c.Close(c.MustExecute(session, "explain 3", {{"batch_size", "11"}}));
  {
    std::lock_guard<std::mutex> l(fe_->lock);
    EXPECT_EQ(11, fe_->last_query_ctx.request.query_options.batch_size);
  }
  // The same statement a third time, without an overlay. It has to see 7 again: an overlay that
  // had been written into the session's own options would still show 11.
  c.Close(c.MustExecute(session, "explain 3"));
  {
    std::lock_guard<std::mutex> l(fe_->lock);
    EXPECT_EQ(7, fe_->last_query_ctx.request.query_options.batch_size);
  }

  // Every protocol version asked is answered with V4.
  for (auto version : {hs2::TProtocolVersion::HIVE_CLI_SERVICE_PROTOCOL_V1,
                       hs2::TProtocolVersion::HIVE_CLI_SERVICE_PROTOCOL_V5}) {
    // Opened through the generated client and not through Open(), which has no argument for the
    // protocol version. The session is closed at once so that the gauge checks further down still
    // count one open session.
    hs2::TOpenSessionReq req;
    req.client_protocol = version;
    req.__set_username("bob");
    hs2::TOpenSessionResp resp;
    c.client().OpenSession(resp, req);
    EXPECT_EQ(hs2::TProtocolVersion::HIVE_CLI_SERVICE_PROTOCOL_V4, resp.serverProtocolVersion);
    EXPECT_TRUE(c.CloseSession(resp.sessionHandle).statusCode ==
                hs2::TStatusCode::SUCCESS_STATUS);
  }

  // Keys HiveServer2 clients send with every session (Hive's JDBC driver:
  // the URL's database and its own server settings): the database is the
  // session's, a setting naming a query option sets it, any other setting
  // is another server's and left alone.
  {
    hs2::TOpenSessionResp hive;
    hs2::TSessionHandle jdbc =
        c.Open({{"use:database", "shop"},
                {"set:hiveconf:hive.server2.thrift.resultset.default.fetch.size", "1000"},
                {"set:hiveconf:batch_size", "13"}},
               &hive);
    // The prefixed key "set:hiveconf:batch_size" sets the option as the plain key would, so the
    // reply reports BATCH_SIZE as 13. The fetch-size key under the same prefix names no option,
    // and the open succeeds all the same.
    EXPECT_EQ("13", hive.configuration["BATCH_SIZE"]);
    // The database key is consumed and not echoed as an option. Its effect is visible in the
    // planner's session context below, where the database is "shop".
    EXPECT_EQ(0u, hive.configuration.count("use:database"));
    c.Close(c.MustExecute(jdbc, "explain 3"));
    {
      std::lock_guard<std::mutex> l(fe_->lock);
      EXPECT_EQ("shop", fe_->last_query_ctx.session.database);
      EXPECT_EQ(13, fe_->last_query_ctx.request.query_options.batch_size);
    }
    EXPECT_EQ(hs2::TStatusCode::SUCCESS_STATUS, c.CloseSession(jdbc).statusCode);
    // Without the key the database is "default".
    hs2::TSessionHandle plain = c.Open();
    c.Close(c.MustExecute(plain, "explain 3"));
    {
      std::lock_guard<std::mutex> l(fe_->lock);
      EXPECT_EQ("default", fe_->last_query_ctx.session.database);
    }
    EXPECT_EQ(hs2::TStatusCode::SUCCESS_STATUS, c.CloseSession(plain).statusCode);
  }

  // Failed opens leave no session behind.
  struct Refused {
    std::map<std::string, std::string> configuration;
    std::string error;
  };
  const std::vector<Refused> refused = {
      {{{"no_such_option", "1"}}, "Ignoring invalid configuration option: no_such_option"},
      {{{"orvex.doas.user", "mallory"}},
       "User 'alice' is not authorized to delegate to 'mallory'. User delegation is disabled."},
      {{{"explain_level", "bogus"}}, "Invalid explain level: bogus"},
      {{{"set:hiveconf:explain_level", "bogus"}}, "Invalid explain level: bogus"},
      {{{"set:hivevar:x", "1"}}, "Variable substitution is not supported: set:hivevar:x"},
      {{{"use:database", ""}}, "Invalid database name in use:database: ''"},
      {{{"use:database", std::string("sh\0op", 5)}},
       "Invalid database name in use:database: 'sh\\x00op'"},
      // A known option under another server's prefix is still ours only
      // through "set:hiveconf:".
      {{{"set:hiveconfbatch_size", "3"}},
       "Ignoring invalid configuration option: set:hiveconfbatch_size"},
  };
  // Each row is sent as its own OpenSession on the same connection, so a refusal must also leave
  // the connection able to carry the next request.
  for (const Refused& row : refused) {
    hs2::TOpenSessionReq req;
    req.__set_username("alice");
    req.__set_configuration(row.configuration);
    hs2::TOpenSessionResp resp;
    c.client().OpenSession(resp, req);
    EXPECT_EQ(hs2::TStatusCode::ERROR_STATUS, resp.status.statusCode);
    EXPECT_EQ("HY000", resp.status.sqlState);
    if (!row.error.empty()) {
      EXPECT_EQ(row.error, resp.status.errorMessage);
    }
    // The session opened at the top is still there, hence plus one. A session that a refused open
    // had registered and forgotten would make it plus two.
    EXPECT_EQ(gauge + 1, Hs2Gauge());
    // The handle in the reply names nothing.
    EXPECT_EQ("Invalid session id", c.Info(resp.sessionHandle, 17).status.errorMessage);
  }
  // Closing works once. The second close finds no session and answers with a capital "ID", where
  // the other calls say "Invalid session id"; the tests compare both spellings exactly.
  EXPECT_EQ(hs2::TStatusCode::SUCCESS_STATUS, c.CloseSession(session).statusCode);
  EXPECT_EQ("Invalid session ID", c.CloseSession(session).errorMessage);
  EXPECT_EQ(gauge, Hs2Gauge());
}

// Situation -> status code, SQLSTATE, message, exactly.
TEST_F(Hs2ServerTest, ErrorTable) {
  // The table's rows share one connection, one session and one statement. Each expected failure
  // must leave all three intact, which the fetch after the loop confirms.
  Client c(port_);
  hs2::TSessionHandle session = c.Open();
  hs2::TSessionHandle short_secret = session;
  // 15 bytes instead of 16 makes the handle malformed, which is reported with both sizes. The two
  // "unknown" handles below keep their sizes and have one bit of the guid flipped, so they parse
  // and then fail the lookup with a different message.
  short_secret.sessionId.secret.resize(15);
  hs2::TSessionHandle unknown = session;
  unknown.sessionId.guid[3] ^= 0x40;
  hs2::TOperationHandle op = c.MustExecute(session, "explain 3");
  hs2::TOperationHandle unknown_op = op;
  unknown_op.operationId.guid[5] ^= 0x01;

  struct Row {
    // Shown when a check fails, as the loop runs through all rows without stopping.
    std::string situation;
    std::function<hs2::TStatus()> call;
    hs2::TStatusCode::type code;
    // "-" stands for an unset field, which an empty string could not tell apart from a field that
    // was set and is empty. The delegation-token calls answer this way.
    std::string sql_state;  // "-": not set
    std::string message;
  };
  const std::string malformed =
      "Malformed THandleIdentifier (guid size: 16, expected 16, secret size: 15, expected 16)";
  // The functions capture the handles by reference and run in the loop below, not here. Nothing in
  // between may change op, session or the altered handles.
  const std::vector<Row> rows = {
      {"short secret", [&] { return c.Info(short_secret, 17).status; },
       hs2::TStatusCode::ERROR_STATUS, "HY000", malformed},
      {"short secret execute", [&] { return c.Execute(short_secret, "explain 3").status; },
       hs2::TStatusCode::ERROR_STATUS, "HY000", malformed},
      {"unknown session", [&] { return c.Info(unknown, 17).status; },
       hs2::TStatusCode::ERROR_STATUS, "HY000", "Invalid session id"},
      {"unknown session execute", [&] { return c.Execute(unknown, "explain 3").status; },
       hs2::TStatusCode::ERROR_STATUS, "HY000", "Invalid session id"},
      {"close unknown session", [&] { return c.CloseSession(unknown); },
       hs2::TStatusCode::ERROR_STATUS, "HY000", "Invalid session ID"},
      {"unknown operation status", [&] { return c.State(unknown_op).status; },
       hs2::TStatusCode::ERROR_STATUS, "HY000", "Invalid query handle"},
      {"unknown operation fetch", [&] { return c.Fetch(unknown_op, 10).status; },
       hs2::TStatusCode::ERROR_STATUS, "HY000", "Invalid query handle"},
      {"unknown operation cancel", [&] { return c.Cancel(unknown_op); },
       hs2::TStatusCode::ERROR_STATUS, "HY000", "Invalid query handle"},
      {"unknown operation close", [&] { return c.Close(unknown_op); },
       hs2::TStatusCode::ERROR_STATUS, "HY000", "Invalid query handle"},
      {"bad overlay option",
       [&] { return c.Execute(session, "explain 3", {{"no_such_option", "1"}}).status; },
       hs2::TStatusCode::ERROR_STATUS, "HY000",
       "Ignoring invalid configuration option: no_such_option"},
      {"planning error", [&] { return c.Execute(session, "selec 1").status; },
       hs2::TStatusCode::ERROR_STATUS, "HY000", "AnalysisException: Syntax error in line 1: selec 1"},
      {"cache size text",
       [&] {
         return c.Execute(session, "explain 3", {{"orvex.resultset.cache.size", "abc"}}).status;
       },
       hs2::TStatusCode::ERROR_STATUS, "HY000",
       "Invalid value 'abc' for 'orvex.resultset.cache.size' option."},
      {"info type", [&] { return c.Info(session, 47).status; }, hs2::TStatusCode::ERROR_STATUS,
       "HYC00", "Unsupported operation"},
      {"info type 9999", [&] { return c.Info(session, 9999).status; },
       hs2::TStatusCode::ERROR_STATUS, "HYC00", "Unsupported operation"},
      {"prior", [&] { return c.Fetch(op, 1, hs2::TFetchOrientation::FETCH_PRIOR).status; },
       hs2::TStatusCode::ERROR_STATUS, "HYC00", "Unsupported operation"},
      {"orientation 9",
       [&] { return c.Fetch(op, 1, static_cast<hs2::TFetchOrientation::type>(9)).status; },
       hs2::TStatusCode::ERROR_STATUS, "HYC00", "Unsupported operation"},
      {"get token",
       [&] {
         hs2::TGetDelegationTokenReq req;
         req.sessionHandle = session;
         hs2::TGetDelegationTokenResp resp;
         c.client().GetDelegationToken(resp, req);
         return resp.status;
       },
       hs2::TStatusCode::ERROR_STATUS, "-", "Not implemented"},
      {"cancel token",
       [&] {
         hs2::TCancelDelegationTokenReq req;
         hs2::TCancelDelegationTokenResp resp;
         c.client().CancelDelegationToken(resp, req);
         return resp.status;
       },
       hs2::TStatusCode::ERROR_STATUS, "-", "Not implemented"},
      {"renew token",
       [&] {
         hs2::TRenewDelegationTokenReq req;
         hs2::TRenewDelegationTokenResp resp;
         c.client().RenewDelegationToken(resp, req);
         return resp.status;
       },
       hs2::TStatusCode::ERROR_STATUS, "-", "Not implemented"},
  };
  // Code, SQLSTATE and message are compared as whole values, so a reworded message fails. The
  // SQLSTATE separates general errors (HY000) from unsupported requests (HYC00).
  for (const Row& row : rows) {
    hs2::TStatus status = row.call();
    EXPECT_EQ(row.code, status.statusCode) << row.situation;
    if (row.sql_state == "-") {
      EXPECT_FALSE(status.__isset.sqlState) << row.situation;
    } else {
      EXPECT_EQ(row.sql_state, status.sqlState) << row.situation;
    }
    EXPECT_EQ(row.message, status.errorMessage) << row.situation;
  }
  // None of them cost the statement its place: it fetches from row 0.
  hs2::TFetchResultsResp fetched = c.Fetch(op, 10);
  EXPECT_EQ(hs2::TStatusCode::SUCCESS_STATUS, fetched.status.statusCode);
  EXPECT_EQ((std::vector<std::string>{"line 0", "line 1", "line 2"}), Strings(fetched));
  EXPECT_EQ(hs2::TStatusCode::SUCCESS_STATUS, c.Close(op).statusCode);
}

TEST_F(Hs2ServerTest, InfoValues) {
  Client c(port_);
  hs2::TSessionHandle session = c.Open();
  // The second value is the expected string. The last row is a refused type: its string member is
  // empty but set, because a union with no member set could not be written as a valid reply.
  const std::vector<std::pair<int, std::string>> rows = {
      {hs2::TGetInfoType::CLI_SERVER_NAME, "Orvex"},
      {hs2::TGetInfoType::CLI_DBMS_NAME, "Orvex"},
      {hs2::TGetInfoType::CLI_DBMS_VER, "1.4.2-kmq5"},
      // A refusal still carries one member of the union, so the reply is
      // written and the connection stays usable.
      {hs2::TGetInfoType::CLI_USER_NAME, ""},
  };
  for (const auto& row : rows) {
    hs2::TGetInfoResp resp = c.Info(session, row.first);
    EXPECT_TRUE(resp.infoValue.__isset.stringValue) << row.first;
    EXPECT_EQ(row.second, resp.infoValue.stringValue) << row.first;
  }
  EXPECT_EQ(hs2::TStatusCode::SUCCESS_STATUS, c.Info(session, 17).status.statusCode);
}

TEST_F(Hs2ServerTest, StatementsAndFetching) {
  Client c(port_);
  hs2::TSessionHandle session = c.Open();
  // Twenty rows, fetched below in pages of at most 7, so at least three pages are needed and the
  // page offsets get checked.
  hs2::TOperationHandle op = c.MustExecute(session, "explain 20");
  EXPECT_EQ(hs2::TOperationType::EXECUTE_STATEMENT, op.operationType);
  EXPECT_TRUE(op.hasResultSet);
  EXPECT_FALSE(op.__isset.modifiedRowCount);
  // The operation's secret is not its id.
  EXPECT_NE(op.operationId.guid, op.operationId.secret);
  // Both states are correct here, since the statement's own thread may or may not be done when the
  // poll arrives. After the last page has been read, FINISHED is the only accepted answer.
  hs2::TOperationState::type state = c.State(op).operationState;
  EXPECT_TRUE(state == hs2::TOperationState::RUNNING_STATE ||
              state == hs2::TOperationState::FINISHED_STATE)
      << state;

  hs2::TGetResultSetMetadataReq md_req;
  md_req.operationHandle = op;
  hs2::TGetResultSetMetadataResp md;
  c.client().GetResultSetMetadata(md, md_req);
  ASSERT_TRUE(md.__isset.schema);
  ASSERT_EQ(1u, md.schema.columns.size());
  EXPECT_EQ("Explain String", md.schema.columns[0].columnName);
  EXPECT_EQ(0, md.schema.columns[0].position);

  // Pages with cumulative offsets; the last says there is no more.
  std::vector<std::string> all;
  // The number of rows received so far, which the next page must report as its start. With full
  // pages the offsets are 0, 7 and 14 and the last page brings 6 rows; shorter pages are accepted
  // as long as the offsets add up.
  int64_t offset = 0;
  bool more = true;
  int pages = 0;
  // The page limit ends the loop if the server kept answering that more rows follow. The row count
  // after the loop would then report the failure instead of the test hanging.
  while (more && pages < 30) {
    hs2::TFetchResultsResp page = c.Fetch(op, 7);
    ASSERT_EQ(hs2::TStatusCode::SUCCESS_STATUS, page.status.statusCode);
    ASSERT_TRUE(page.__isset.results);
    ASSERT_TRUE(page.__isset.hasMoreRows);
    EXPECT_EQ(offset, page.results.startRowOffset);
    EXPECT_LE(page.results.rows.size(), 7u);
    offset += static_cast<int64_t>(page.results.rows.size());
    for (const std::string& s : Strings(page)) all.push_back(s);
    more = page.hasMoreRows;
    ++pages;
  }
  ASSERT_EQ(20u, all.size());
  for (int i = 0; i < 20; ++i) EXPECT_EQ("line " + std::to_string(i), all[i]);
  EXPECT_EQ(hs2::TOperationState::FINISHED_STATE, c.State(op).operationState);
  // The first close unregisters the statement. From then on its handle is answered like one that
  // never existed, for a second close as well as for a status call.
  EXPECT_EQ(hs2::TStatusCode::SUCCESS_STATUS, c.Close(op).statusCode);
  EXPECT_EQ("Invalid query handle", c.Close(op).errorMessage);
  EXPECT_EQ("Invalid query handle", c.State(op).status.errorMessage);

  // A DECIMAL(10,2) column from the planner's rows: its text.
  op = c.MustExecute(session, "decimal");
  // The request is built by a function called on the spot, which passes the operation handle
  // without another named variable. md is the response object already used for the first
  // statement.
  c.client().GetResultSetMetadata(md, [&] {
    hs2::TGetResultSetMetadataReq r;
    r.operationHandle = op;
    return r;
  }());
  ASSERT_EQ(1u, md.schema.columns.size());
  const hs2::TPrimitiveTypeEntry& entry = md.schema.columns[0].typeDesc.types[0].primitiveEntry;
  EXPECT_EQ(hs2::TTypeId::DECIMAL_TYPE, entry.type);
  // Precision and scale travel as qualifiers of the type entry. at() throws when one is missing,
  // so an absent qualifier fails the test and is not read as zero.
  EXPECT_EQ(10, entry.typeQualifiers.qualifiers.at("precision").i32Value);
  EXPECT_EQ(2, entry.typeQualifiers.qualifiers.at("scale").i32Value);
  hs2::TFetchResultsResp fetched = c.Fetch(op, 100);
  ASSERT_EQ(1u, fetched.results.rows.size());
  EXPECT_TRUE(fetched.results.rows[0].colVals[0].__isset.stringVal);
  EXPECT_EQ("12.34", fetched.results.rows[0].colVals[0].stringVal.value);
  c.Close(op);

  // No columns: no result set and no schema.
  op = c.MustExecute(session, "no columns");
  // A client uses this flag to decide whether to fetch at all. The metadata call still succeeds
  // for such a statement and leaves the schema out.
  EXPECT_FALSE(op.hasResultSet);
  hs2::TGetResultSetMetadataResp none;
  hs2::TGetResultSetMetadataReq none_req;
  none_req.operationHandle = op;
  c.client().GetResultSetMetadata(none, none_req);
  EXPECT_EQ(hs2::TStatusCode::SUCCESS_STATUS, none.status.statusCode);
  EXPECT_FALSE(none.__isset.schema);
  c.Close(op);

  // The log of a statement without coordinator: its warnings.
  op = c.MustExecute(session, "warned");
  hs2::TGetLogReq log_req;
  log_req.operationHandle = op;
  hs2::TGetLogResp log;
  c.client().GetLog(log, log_req);
  EXPECT_EQ(hs2::TStatusCode::SUCCESS_STATUS, log.status.statusCode);
  EXPECT_EQ("first warning\nsecond warning", log.log);
  c.Close(op);

  // An empty guid is FINISHED without a look at anything else.
  hs2::TOperationHandle empty;
  // The handle is default-constructed, so guid and secret are both empty. Other calls reject an
  // empty guid as malformed; HostileFields leaves out the status call for size 0 for this reason.
  hs2::TGetOperationStatusResp finished = c.State(empty);
  EXPECT_EQ(hs2::TStatusCode::SUCCESS_STATUS, finished.status.statusCode);
  EXPECT_EQ(hs2::TOperationState::FINISHED_STATE, finished.operationState);
}

// A query whose plan root has LIMIT 0 is known empty at planning: nothing
// runs, so it is finished when ExecuteStatement answers. Its metadata, its
// empty fetch (with and without a result cache), the closed statement's
// profile and query-log record are those of any statement; a planning
// error of such a statement is answered as any other.
TEST_F(Hs2ServerTest, KnownEmptyStatements) {
  Plan("limit 0", QueryWithLimit(0));
  const std::string refusal = "AnalysisException: Could not resolve column 'nosuchcol'";
  {
    std::lock_guard<std::mutex> l(fe_->lock);
    // Put into the map by hand, since Plan() can register only plans that succeed. The refusal is
    // captured by value because the entry stays in the map after this test returns.
    fe_->plans["limit 0 refused"] = [refusal](const TQueryCtx&, TExecRequest*) {
      return Status(refusal);
    };
  }
  Client c(port_);
  hs2::TSessionHandle session = c.Open();
  struct Case {
    std::string stmt;
    Hs2TestClient::Config overlay;
    // Whether the statement has a result column. It decides the expected hasResultSet flag, the
    // presence of a schema and which event the profile's timeline must contain.
    bool columns;
  };
  const Case cases[] = {
      {"limit 0", {}, true},
      {"limit 0", {{"orvex.resultset.cache.size", "5"}}, true},
      {"no columns", {}, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.stmt + (k.overlay.empty() ? "" : " with a cache"));
    hs2::TOperationHandle op = c.MustExecute(session, k.stmt, k.overlay);
    EXPECT_EQ(k.columns, op.hasResultSet);
    // No fetch and no waiting comes before this check. The first status call has to say FINISHED,
    // where StatementsAndFetching accepts RUNNING as well.
    EXPECT_EQ(hs2::TOperationState::FINISHED_STATE, c.State(op).operationState);
    hs2::TGetResultSetMetadataReq md_req;
    md_req.operationHandle = op;
    hs2::TGetResultSetMetadataResp md;
    c.client().GetResultSetMetadata(md, md_req);
    EXPECT_EQ(hs2::TStatusCode::SUCCESS_STATUS, md.status.statusCode);
    EXPECT_EQ(k.columns, md.__isset.schema);
    if (k.columns) {
      ASSERT_EQ(1u, md.schema.columns.size());
      EXPECT_EQ("c", md.schema.columns[0].columnName);
      EXPECT_EQ(hs2::TTypeId::STRING_TYPE,
                md.schema.columns[0].typeDesc.types[0].primitiveEntry.type);
    }
    // Round 0 fetches on, round 1 asks to restart from the first row. The restart succeeds only
    // with a result cache, and being empty does not exempt the statement from that rule.
    for (int round = 0; round < 2; ++round) {
      hs2::TFetchResultsResp page = c.Fetch(
          op, 10, round == 0 ? hs2::TFetchOrientation::FETCH_NEXT : hs2::TFetchOrientation::FETCH_FIRST);
      if (round == 1 && k.overlay.empty()) {
        // No cache: the restart is refused, as for any statement.
        EXPECT_EQ(hs2::TStatusCode::ERROR_STATUS, page.status.statusCode);
        continue;
      }
      EXPECT_EQ(hs2::TStatusCode::SUCCESS_STATUS, page.status.statusCode) << page.status.errorMessage;
      EXPECT_TRUE(page.results.rows.empty());
      EXPECT_FALSE(page.hasMoreRows);
      EXPECT_EQ(0, page.results.startRowOffset);
    }
    // Kept from the handle before the close, because the query log and the profile are looked up
    // by this id after the statement has been unregistered.
    const TUniqueId id = Id(op.operationId.guid);
    EXPECT_EQ(hs2::TStatusCode::SUCCESS_STATUS, c.Close(op).statusCode);
    EXPECT_EQ("Invalid query handle", c.Close(op).errorMessage);

    bool logged = false;
    for (const OrvexServer::QueryStateRecord& record : server_->GetQueryLog(false)) {
      // The log also holds statements of earlier tests and cases, some with the same text. The id
      // is what singles out this one.
      if (record.id != id) continue;
      logged = true;
      EXPECT_EQ(k.stmt, record.stmt);
      EXPECT_EQ(quendle::QueryState::FINISHED, record.query_state);
      EXPECT_EQ("OK", record.query_status);
      EXPECT_EQ(0, record.num_rows_fetched);
      EXPECT_FALSE(record.encoded_profile_str().empty());
    }
    EXPECT_TRUE(logged);
    std::stringstream profile;
    ASSERT_TRUE(server_->GetRuntimeProfileStr(id, false, &profile, nullptr).ok());
    const std::string text = profile.str();
    EXPECT_NE(std::string::npos, text.find("Query State: FINISHED")) << text;
    EXPECT_NE(std::string::npos, text.find("Query Type: QUERY")) << text;
    EXPECT_NE(std::string::npos, text.find("Sql Statement: " + k.stmt)) << text;
    // The timeline of a statement that ran, in order.
    size_t at = 0;
    for (const std::string event :
         {"Start execution", "Planning finished",
          k.columns ? "Rows available" : "Request finished", "Unregister query"}) {
      // Each search starts where the previous event was found, so an event that appears only
      // before its predecessor counts as missing. On a miss 'at' stays put, which lets the
      // remaining events be checked too.
      size_t found = text.find(event, at);
      EXPECT_NE(std::string::npos, found) << event << " in " << text;
      if (found != std::string::npos) at = found;
    }
  }
  hs2::TExecuteStatementResp refused = c.Execute(session, "limit 0 refused");
  EXPECT_EQ(hs2::TStatusCode::ERROR_STATUS, refused.status.statusCode);
  EXPECT_EQ(refusal, refused.status.errorMessage);
  EXPECT_EQ("HY000", refused.status.sqlState);
  // A statement that failed to plan leaves no handle in the reply, so the client has nothing to
  // close.
  EXPECT_FALSE(refused.__isset.operationHandle);
}

// The low 32 bits of maxRows, capped by the per-call maximum.
TEST_F(Hs2ServerTest, MaxRows) {
  // Set while the server runs, and it takes effect for the fetches below. A limit of 8 against 20
  // rows makes the cap visible and leaves rows over in every case.
  FLAGS_max_local_rows_per_fetch = 8;
  Client c(port_);
  hs2::TSessionHandle session = c.Open();
  // Only the low 32 bits count, and a value of zero or less means the cap. 2^32 + 5 becomes 5 and
  // returns 5 rows; the largest 64-bit value becomes -1 and the smallest becomes 0, so both return
  // 8, as does 9, which is over the cap.
  const std::vector<std::pair<int64_t, size_t>> rows = {
      {-1, 8}, {0, 8}, {1, 1}, {8, 8}, {9, 8}, {2147483647LL, 8},
      {(1LL << 32) + 5, 5}, {9223372036854775807LL, 8}, {-9223372036854775807LL - 1, 8},
  };
  for (const auto& row : rows) {
    // A new statement per row of the table, so that each fetch starts at row 0 and the rows
    // already taken by another case do not shorten the page.
    hs2::TOperationHandle op = c.MustExecute(session, "explain 20");
    hs2::TFetchResultsResp page = c.Fetch(op, row.first);
    EXPECT_EQ(hs2::TStatusCode::SUCCESS_STATUS, page.status.statusCode) << row.first;
    EXPECT_EQ(row.second, page.results.rows.size()) << row.first;
    EXPECT_TRUE(page.hasMoreRows) << row.first;
    c.Close(op);
  }
}

TEST_F(Hs2ServerTest, ResultCache) {
  Client c(port_);
  hs2::TSessionHandle session = c.Open();
  const std::string key = "orvex.resultset.cache.size";
  // With a cache: a restart returns the first rows again.
  hs2::TOperationHandle op = c.MustExecute(session, "explain 20", {{key, "100"}});
  EXPECT_EQ((std::vector<std::string>{"line 0", "line 1"}), Strings(c.Fetch(op, 2)));
  hs2::TFetchResultsResp restarted = c.Fetch(op, 2, hs2::TFetchOrientation::FETCH_FIRST);
  EXPECT_EQ(hs2::TStatusCode::SUCCESS_STATUS, restarted.status.statusCode)
      << restarted.status.errorMessage;
  EXPECT_EQ(0, restarted.results.startRowOffset);
  EXPECT_EQ((std::vector<std::string>{"line 0", "line 1"}), Strings(restarted));
  c.Close(op);

  // Without one (no key, 0, -5): refused, recoverable, the next rows follow.
  for (const std::map<std::string, std::string>& overlay :
       std::vector<std::map<std::string, std::string>>{{}, {{key, "0"}}, {{key, "-5"}}}) {
    // The three overlays mean the same thing: a missing size, zero and a negative size all leave
    // the statement without a cache, and none is an error at execution.
    op = c.MustExecute(session, "explain 20", overlay);
    EXPECT_EQ(2u, c.Fetch(op, 2).results.rows.size());
    hs2::TFetchResultsResp refused = c.Fetch(op, 2, hs2::TFetchOrientation::FETCH_FIRST);
    EXPECT_EQ(hs2::TStatusCode::ERROR_STATUS, refused.status.statusCode);
    EXPECT_EQ("HY000", refused.status.sqlState);
    EXPECT_EQ("Restarting of fetch requires enabling of query result caching.",
              refused.status.errorMessage);
    hs2::TFetchResultsResp next = c.Fetch(op, 2);
    // The refused restart did not consume anything or reset the position: the first fetch returned
    // rows 0 and 1, so this one starts at offset 2.
    EXPECT_EQ(2, next.results.startRowOffset);
    EXPECT_EQ((std::vector<std::string>{"line 2", "line 3"}), Strings(next));
    // Refused orientations leave it where it was too.
    for (auto orientation : {hs2::TFetchOrientation::FETCH_PRIOR,
                             hs2::TFetchOrientation::FETCH_RELATIVE,
                             hs2::TFetchOrientation::FETCH_ABSOLUTE,
                             hs2::TFetchOrientation::FETCH_LAST}) {
      hs2::TFetchResultsResp no = c.Fetch(op, 2, orientation);
      EXPECT_EQ("Unsupported operation", no.status.errorMessage);
      EXPECT_EQ("HYC00", no.status.sqlState);
    }
    EXPECT_EQ((std::vector<std::string>{"line 4"}), Strings(c.Fetch(op, 1)));
    c.Close(op);
  }
}

// A cancelled statement reports ERROR_STATE and its fetch the cancel; a
// statement whose rows fail reports its first error once, then is gone.
TEST_F(Hs2ServerTest, CancelAndFailures) {
  Client c(port_);
  hs2::TSessionHandle session = c.Open();
  hs2::TOperationHandle op = c.MustExecute(session, "explain 20");
  EXPECT_EQ(hs2::TStatusCode::SUCCESS_STATUS, c.Cancel(op).statusCode);
  // The handle still works after the cancel: the statement stays registered until a fetch has
  // delivered the error.
  EXPECT_EQ(hs2::TOperationState::ERROR_STATE, c.State(op).operationState);
  hs2::TFetchResultsResp cancelled = c.Fetch(op, 5);
  EXPECT_EQ(hs2::TStatusCode::ERROR_STATUS, cancelled.status.statusCode);
  // The first fetch after the cancel reports it and unregisters the statement. The fetch and the
  // close that follow therefore get the invalid-handle answer.
  EXPECT_EQ("Cancelled", cancelled.status.errorMessage);
  EXPECT_EQ("Invalid query handle", c.Fetch(op, 5).status.errorMessage);
  EXPECT_EQ("Invalid query handle", c.Close(op).errorMessage);

  // Metadata rows one value short of their columns fail at the fetch.
  {
    std::lock_guard<std::mutex> l(fe_->lock);
    fe_->metadata = [](const TMetadataOpRequest&, TResultSet* result) {
      *result = TablesResult(2, 1);
      return Status::OK;
    };
  }
  hs2::TGetTablesResp tables = c.Tables(session);
  // The call itself succeeds, as the width of the rows is not checked here. The mismatch of 1
  // value against 2 columns comes to light when the rows are converted for the fetch.
  ASSERT_EQ(hs2::TStatusCode::SUCCESS_STATUS, tables.status.statusCode);
  hs2::TFetchResultsResp failed = c.Fetch(tables.operationHandle, 5);
  EXPECT_EQ(hs2::TStatusCode::ERROR_STATUS, failed.status.statusCode);
  EXPECT_EQ("result row has 1 values, the result metadata 2 columns",
            failed.status.errorMessage);
  EXPECT_EQ("Invalid query handle", c.State(tables.operationHandle).status.errorMessage);
  // There was no close call for this handle; the failed fetch has already removed the statement.
  EXPECT_EQ(0u, server_->NumRegisteredQueries());
}

TEST_F(Hs2ServerTest, MetadataCalls) {
  Client c(port_);
  hs2::TSessionHandle session = c.Open();
  hs2::TGetTablesResp tables = c.Tables(session);
  ASSERT_EQ(hs2::TStatusCode::SUCCESS_STATUS, tables.status.statusCode);
  EXPECT_EQ(hs2::TOperationType::GET_TABLES, tables.operationHandle.operationType);
  EXPECT_TRUE(tables.operationHandle.hasResultSet);
  EXPECT_EQ(hs2::TOperationState::FINISHED_STATE,
            c.State(tables.operationHandle).operationState);
  {
    std::lock_guard<std::mutex> l(fe_->lock);
    // A reference into shared state, valid for reading just as long as the lock is held in this
    // block.
    const TMetadataOpRequest& req = fe_->last_metadata_request;
    EXPECT_EQ(TMetadataOpcode::GET_TABLES, req.opcode);
    EXPECT_EQ("def%", req.get_tables_req.schemaName);
    EXPECT_EQ("alice", req.session.connected_user);
    // The planner gets the session's id, never its secret.
    EXPECT_EQ(session.sessionId.guid, req.get_tables_req.sessionHandle.sessionId.guid);
    EXPECT_TRUE(req.get_tables_req.sessionHandle.sessionId.secret.empty());
  }
  hs2::TFetchResultsResp rows = c.Fetch(tables.operationHandle, 100);
  ASSERT_EQ(3u, rows.results.rows.size());
  EXPECT_EQ("t2", rows.results.rows[2].colVals[0].stringVal.value);
  EXPECT_EQ(2, rows.results.rows[2].colVals[1].i32Val.value);
  EXPECT_FALSE(rows.hasMoreRows);
  EXPECT_EQ(hs2::TStatusCode::SUCCESS_STATUS, c.Close(tables.operationHandle).statusCode);

  // The other six: their operation types, all finished at once.
  struct Call {
    std::string name;
    std::function<hs2::TOperationHandle(hs2::TStatus*)> run;
    hs2::TOperationType::type type;
    TMetadataOpcode::type opcode;
  };
  // Builds one table entry from a request, an empty response and a pointer to the client method.
  // The six calls have unrelated Thrift types with the same field names, so a generic lambda can
  // fill in the session and pick out status and handle for each.
  auto call = [&](auto req, auto resp, auto method) {
    // Request and response are captured by copy and then written to, so the inner lambda has to be
    // mutable. The client and the session are captured by reference and must outlive the table.
    return [&c, &session, req, resp, method](hs2::TStatus* status) mutable {
      req.sessionHandle = session;
      (c.client().*method)(resp, req);
      *status = resp.status;
      return resp.operationHandle;
    };
  };
  const std::vector<Call> calls = {
      {"GetTypeInfo", call(hs2::TGetTypeInfoReq(), hs2::TGetTypeInfoResp(),
                           &hs2::TCLIServiceClient::GetTypeInfo),
       hs2::TOperationType::GET_TYPE_INFO, TMetadataOpcode::GET_TYPE_INFO},
      {"GetCatalogs", call(hs2::TGetCatalogsReq(), hs2::TGetCatalogsResp(),
                           &hs2::TCLIServiceClient::GetCatalogs),
       hs2::TOperationType::GET_CATALOGS, TMetadataOpcode::GET_CATALOGS},
      {"GetSchemas", call(hs2::TGetSchemasReq(), hs2::TGetSchemasResp(),
                          &hs2::TCLIServiceClient::GetSchemas),
       hs2::TOperationType::GET_SCHEMAS, TMetadataOpcode::GET_SCHEMAS},
      {"GetTableTypes", call(hs2::TGetTableTypesReq(), hs2::TGetTableTypesResp(),
                             &hs2::TCLIServiceClient::GetTableTypes),
       hs2::TOperationType::GET_TABLE_TYPES, TMetadataOpcode::GET_TABLE_TYPES},
      {"GetColumns", call(hs2::TGetColumnsReq(), hs2::TGetColumnsResp(),
                          &hs2::TCLIServiceClient::GetColumns),
       hs2::TOperationType::GET_COLUMNS, TMetadataOpcode::GET_COLUMNS},
      {"GetFunctions", call(hs2::TGetFunctionsReq(), hs2::TGetFunctionsResp(),
                            &hs2::TCLIServiceClient::GetFunctions),
       hs2::TOperationType::GET_FUNCTIONS, TMetadataOpcode::GET_FUNCTIONS},
  };
  for (const Call& row : calls) {
    hs2::TStatus status;
    hs2::TOperationHandle handle = row.run(&status);
    EXPECT_EQ(hs2::TStatusCode::SUCCESS_STATUS, status.statusCode) << row.name;
    EXPECT_EQ(row.type, handle.operationType) << row.name;
    EXPECT_EQ(hs2::TOperationState::FINISHED_STATE, c.State(handle).operationState) << row.name;
    {
      std::lock_guard<std::mutex> l(fe_->lock);
      // The operation type comes from the reply and the opcode from what the planner received.
      // Checking both catches a call that labels its handle correctly but asks the planner for
      // something else.
      EXPECT_EQ(row.opcode, fe_->last_metadata_request.opcode) << row.name;
    }
    // Three rows for each call, as the answer installed by SetUp does not depend on the opcode.
    EXPECT_EQ(3u, c.Fetch(handle, 100).results.rows.size()) << row.name;
    c.Close(handle);
  }

  // A malformed session handle: the call fails and still answers a handle,
  // without an id.
  hs2::TSessionHandle malformed = session;
  malformed.sessionId.guid.resize(3);
  hs2::TGetTablesResp bad = c.Tables(malformed);
  EXPECT_EQ(hs2::TStatusCode::ERROR_STATUS, bad.status.statusCode);
  EXPECT_EQ("Malformed THandleIdentifier (guid size: 3, expected 16, secret size: 16, expected 16)",
            bad.status.errorMessage);
  // The handle is present with its operation type, but its guid is empty. It names no statement,
  // so there is nothing to close after the failure.
  EXPECT_TRUE(bad.__isset.operationHandle);
  EXPECT_EQ(hs2::TOperationType::GET_TABLES, bad.operationHandle.operationType);
  EXPECT_TRUE(bad.operationHandle.operationId.guid.empty());
}

// Statements that would be left without a handle in any client's hands
// are unregistered before the reply.
TEST_F(Hs2ServerTest, NoOrphans) {
  Client c(port_);
  hs2::TSessionHandle session = c.Open();
  // A process-wide counter of submitted statements, read first so that the check below sees only
  // the change made by this test.
  const int64_t submitted = OrvexdMetrics::ORVEX_SERVER_NUM_QUERIES->value();
  // One row more than the allowed maximum, computed from the flag so that the test holds for any
  // setting of it. The statement itself is valid and only the cache request is refused.
  hs2::TExecuteStatementResp too_big = c.Execute(
      session, "explain 3",
      {{"orvex.resultset.cache.size", std::to_string(FLAGS_max_result_cache_size + 1)}});
  EXPECT_EQ(hs2::TStatusCode::ERROR_STATUS, too_big.status.statusCode);
  EXPECT_EQ("Requested result-cache size of " + std::to_string(FLAGS_max_result_cache_size + 1) +
                " exceeds Orvex's maximum of " + std::to_string(FLAGS_max_result_cache_size) +
                ".",
            too_big.status.errorMessage);
  EXPECT_EQ(0u, server_->NumRegisteredQueries());
  // The counter went up by one although the call failed, so the statement had been registered
  // before the cache size was refused. The zero count above shows that it was removed again before
  // the reply went out.
  EXPECT_EQ(submitted + 1, OrvexdMetrics::ORVEX_SERVER_NUM_QUERIES->value());
  {
    std::lock_guard<std::mutex> l(fe_->lock);
    fe_->metadata = [](const TMetadataOpRequest&, TResultSet*) {
      return Status("the planner failed");
    };
  }
  hs2::TGetTablesResp failed = c.Tables(session);
  EXPECT_EQ(hs2::TStatusCode::ERROR_STATUS, failed.status.statusCode);
  EXPECT_EQ("the planner failed", failed.status.errorMessage);
  EXPECT_EQ(0u, server_->NumRegisteredQueries());
  // The session goes on.
  c.Close(c.MustExecute(session, "explain 3"));
}

// Handles are capabilities: the ids alone, a wrong secret, or one kind of
// handle for the other name nothing.
TEST_F(Hs2ServerTest, HandleSecrets) {
  Client owner(port_);
  Client other(port_);
  hs2::TSessionHandle session = owner.Open();
  hs2::TOperationHandle op = owner.MustExecute(session, "explain 20");

  hs2::TSessionHandle wrong_secret = session;
  // One flipped bit in the last byte, so a comparison that stopped short of the full 16 bytes
  // would accept this secret.
  wrong_secret.sessionId.secret[15] ^= 0x01;
  // As the pages show a query: its id, as both guid and secret.
  hs2::TOperationHandle from_query_id = op;
  from_query_id.operationId.secret = op.operationId.guid;
  hs2::TOperationHandle session_as_op = op;
  // Both parts of the session's handle, id and secret, are valid for a session. They must not work
  // for an operation, and op_as_session tests the opposite direction.
  session_as_op.operationId = session.sessionId;
  hs2::TSessionHandle op_as_session;
  op_as_session.sessionId = op.operationId;

  // The same bad handles are tried on the connection that owns the session and on another one.
  // Being on the owner's connection must not make up for a wrong secret.
  for (Client* c : {&owner, &other}) {
    EXPECT_EQ("Invalid session id", c->Info(wrong_secret, 17).status.errorMessage);
    EXPECT_EQ("Invalid session id", c->Execute(wrong_secret, "explain 3").status.errorMessage);
    EXPECT_EQ("Invalid session ID", c->CloseSession(wrong_secret).errorMessage);
    EXPECT_EQ("Invalid session id", c->Tables(wrong_secret).status.errorMessage);
    EXPECT_EQ("Invalid session id", c->Info(op_as_session, 17).status.errorMessage);
    for (const hs2::TOperationHandle& bad : {from_query_id, session_as_op}) {
      EXPECT_EQ("Invalid query handle", c->State(bad).status.errorMessage);
      EXPECT_EQ("Invalid query handle", c->Fetch(bad, 5).status.errorMessage);
      EXPECT_EQ("Invalid query handle", c->Cancel(bad).errorMessage);
      EXPECT_EQ("Invalid query handle", c->Close(bad).errorMessage);
      hs2::TGetLogReq log_req;
      log_req.operationHandle = bad;
      hs2::TGetLogResp log;
      c->client().GetLog(log, log_req);
      EXPECT_EQ("Invalid query handle", log.status.errorMessage);
      hs2::TGetResultSetMetadataReq md_req;
      md_req.operationHandle = bad;
      hs2::TGetResultSetMetadataResp md;
      c->client().GetResultSetMetadata(md, md_req);
      EXPECT_EQ("Invalid query handle", md.status.errorMessage);
    }
  }
  // Nothing of that touched the statement or the session.
  EXPECT_EQ(hs2::TStatusCode::SUCCESS_STATUS, owner.Info(session, 17).status.statusCode);
  hs2::TFetchResultsResp fetched = owner.Fetch(op, 1);
  EXPECT_EQ((std::vector<std::string>{"line 0"}), Strings(fetched));
  // Without client authentication the real handles work from any
  // connection: the secrets are what names them.
  EXPECT_EQ((std::vector<std::string>{"line 1"}), Strings(other.Fetch(op, 1)));
  EXPECT_EQ(hs2::TStatusCode::SUCCESS_STATUS, owner.Close(op).statusCode);
}

// One row per hostile field: each is refused with its error or answered
// with a bounded result, and the server goes on serving.
TEST_F(Hs2ServerTest, HostileFields) {
  Client c(port_);
  hs2::TSessionHandle session = c.Open();
  // 64 KiB, used as the largest guid size in the loop and as the user name of one row. It stays
  // far below the message limit, so the request is refused or served by the call itself and the
  // connection survives.
  const std::string big(64 * 1024, 'x');
  // A copy of the valid session handle with another guid. The secret keeps its 16 bytes, so the
  // expected error names the guid's size as the wrong one.
  auto with_guid = [&](const std::string& guid) {
    hs2::TSessionHandle h = session;
    h.sessionId.guid = guid;
    return h;
  };
  struct Row {
    std::string field;
    std::function<hs2::TStatus()> call;
    std::string message;  // empty: any error or success
  };
  // The text the server must produce for these two sizes, for example "guid size: 17, expected 16,
  // secret size: 16, expected 16". An oversized guid is reported by its length, not echoed back.
  auto malformed = [](size_t guid, size_t secret) {
    return "Malformed THandleIdentifier (guid size: " + std::to_string(guid) +
           ", expected 16, secret size: " + std::to_string(secret) + ", expected 16)";
  };
  hs2::TOperationHandle op = c.MustExecute(session, "explain 3");
  auto op_with_guid = [&](const std::string& guid) {
    hs2::TOperationHandle h = op;
    h.operationId.guid = guid;
    return h;
  };
  std::map<std::string, std::string> many;
  // The keys are sorted in a std::map, and "k0" comes before "k1" and "k10". The refusal therefore
  // names "k0" every time, which is what the two rows with this map expect.
  for (int i = 0; i < 100000; ++i) many["k" + std::to_string(i)] = "v";
  const std::string mib(1 << 20, 'k');
  std::vector<Row> rows;
  // Empty, one short, one long and very large. The functions built here run after the loop has
  // ended, so each captures its own copy of 'guid' and the other names by reference.
  for (size_t size : {size_t(0), size_t(15), size_t(17), big.size()}) {
    const std::string guid(size, '\x01');
    const std::string n = std::to_string(size);
    rows.push_back({"session guid " + n, [&, guid] { return c.Info(with_guid(guid), 17).status; },
                    malformed(size, 16)});
    rows.push_back({"execute guid " + n,
                    [&, guid] { return c.Execute(with_guid(guid), "explain 3").status; },
                    malformed(size, 16)});
    rows.push_back({"close session guid " + n,
                    [&, guid] { return c.CloseSession(with_guid(guid)); }, malformed(size, 16)});
    rows.push_back({"tables guid " + n,
                    [&, guid] { return c.Tables(with_guid(guid)).status; }, malformed(size, 16)});
    // The status call answers an empty guid with FINISHED instead of an error, as
    // StatementsAndFetching checks, so size 0 has no row for it.
    if (size != 0) {
      rows.push_back({"status guid " + n,
                      [&, guid] { return c.State(op_with_guid(guid)).status; },
                      malformed(size, 16)});
    }
    rows.push_back({"fetch guid " + n,
                    [&, guid] { return c.Fetch(op_with_guid(guid), 1).status; },
                    malformed(size, 16)});
    rows.push_back({"cancel guid " + n, [&, guid] { return c.Cancel(op_with_guid(guid)); },
                    malformed(size, 16)});
    rows.push_back({"close guid " + n, [&, guid] { return c.Close(op_with_guid(guid)); },
                    malformed(size, 16)});
  }
  rows.push_back({"configuration 1e5 entries",
                  [&] {
                    hs2::TOpenSessionReq req;
                    req.__set_configuration(many);
                    hs2::TOpenSessionResp resp;
                    c.client().OpenSession(resp, req);
                    return resp.status;
                  },
                  "Ignoring invalid configuration option: k0"});
  rows.push_back({"overlay 1e5 entries",
                  [&] { return c.Execute(session, "explain 3", many).status; },
                  "Ignoring invalid configuration option: k0"});
  rows.push_back({"overlay 1 MiB key",
                  [&] { return c.Execute(session, "explain 3", {{mib, "1"}}).status; }, ""});
  rows.push_back({"overlay 1 MiB value",
                  [&] { return c.Execute(session, "explain 3", {{"batch_size", mib}}).status; },
                  ""});
  rows.push_back({"overlay cache 1 MiB value",
                  [&] {
                    return c.Execute(session, "explain 3",
                                     {{"orvex.resultset.cache.size", mib}})
                        .status;
                  },
                  "Invalid value '" + mib + "' for 'orvex.resultset.cache.size' option."});
  rows.push_back({"overlay key with NUL",
                  [&] {
                    // The length is given explicitly because a plain literal would end at the NUL:
                    // 10 bytes of name, the NUL and one letter make 12. The whole key must reach
                    // the server for the row to mean anything.
                    return c.Execute(session, "explain 3", {{std::string("batch_size\0x", 12), "1"}})
                        .status;
                  },
                  ""});
  rows.push_back({"statement of 0 bytes", [&] { return c.Execute(session, "").status; },
                  "AnalysisException: Syntax error in line 1: "});
  rows.push_back({"statement invalid UTF-8",
                  [&] { return c.Execute(session, "select '\xff\xfe'").status; }, ""});
  rows.push_back({"user name 64 KiB",
                  [&] {
                    hs2::TOpenSessionReq req;
                    req.__set_username(big);
                    hs2::TOpenSessionResp resp;
                    c.client().OpenSession(resp, req);
                    // This user name may be accepted. The session is then closed again, since the
                    // count after the loop expects that only the test's own session is left.
                    if (resp.status.statusCode == hs2::TStatusCode::SUCCESS_STATUS) {
                      c.CloseSession(resp.sessionHandle);
                    }
                    return resp.status;
                  },
                  ""});
  rows.push_back({"user name with NUL",
                  [&] {
                    hs2::TOpenSessionReq req;
                    req.__set_username(std::string("admin\0evil", 10));
                    hs2::TOpenSessionResp resp;
                    c.client().OpenSession(resp, req);
                    return resp.status;
                  },
                  "Invalid user name: it contains a NUL byte."});
  rows.push_back({"delegated user with NUL",
                  [&] {
                    hs2::TOpenSessionReq req;
                    req.__set_username("alice");
                    req.__set_configuration({{"orvex.doas.user", std::string("bob\0x", 5)}});
                    hs2::TOpenSessionResp resp;
                    c.client().OpenSession(resp, req);
                    return resp.status;
                  },
                  "Invalid delegated user name: it contains a NUL byte."});
  rows.push_back({"infoType 9999", [&] { return c.Info(session, 9999).status; },
                  "Unsupported operation"});
  for (const Row& row : rows) {
    hs2::TStatus status = row.call();
    // Rows with an empty message accept success as well as any error. What they do check is the
    // call below: the server still answers for the same session afterwards.
    if (!row.message.empty()) {
      EXPECT_EQ(hs2::TStatusCode::ERROR_STATUS, status.statusCode) << row.field;
      EXPECT_EQ(row.message, status.errorMessage) << row.field;
    }
    // Still serving, the session and statement as they were.
    ASSERT_EQ(hs2::TStatusCode::SUCCESS_STATUS, c.Info(session, 17).status.statusCode)
        << row.field;
  }
  // The statement was opened before the table ran. It still returns its three rows after all the
  // rejected fetches, cancels and closes.
  EXPECT_EQ(3u, c.Fetch(op, 10).results.rows.size());
  c.Close(op);
  EXPECT_EQ(1u, server_->NumSessionsForTesting());

  // A statement past the message bound ends its connection, and with it
  // the connection's sessions; the server serves the next.
  {
    Client dropped(port_);
    hs2::TSessionHandle doomed = dropped.Open();
    // 9 MiB against the 8 MiB set in StartServer. The server drops the connection without a reply,
    // so the client sees a Thrift exception and not an error status.
    EXPECT_THROW(dropped.Execute(doomed, std::string(9 << 20, 's')), apache::thrift::TException);
  }
  // The sessions of a dropped connection are cleaned up by the server some time after the client
  // notices, so the count is polled for up to about a minute and then checked.
  for (int i = 0; i < 12000 && server_->NumSessionsForTesting() != 1; ++i) usleep(5000);
  EXPECT_EQ(1u, server_->NumSessionsForTesting());
  Client next(port_);
  // The original session is used from a new connection, which shows that losing one connection
  // affected neither the listener nor the sessions of others.
  EXPECT_EQ(hs2::TStatusCode::SUCCESS_STATUS, next.Info(session, 17).status.statusCode);
}

// An expired session fails every call but its closing.
TEST_F(Hs2ServerTest, ExpiredSession) {
  Client c(port_);
  hs2::TSessionHandle session = c.Open();
  hs2::TOperationHandle op = c.MustExecute(session, "explain 3");
  std::shared_ptr<OrvexServer::SessionState> state;
  // Gets the server's own session object by id, so that the test can mark it expired directly
  // instead of waiting for a real idle timeout.
  ASSERT_TRUE(server_->GetSessionState(Id(session.sessionId.guid), &state).ok());
  {
    std::lock_guard<std::mutex> l(state->lock);
    state->expired = true;
  }
  const std::string prefix = "Client session expired due to more than ";
  // find() returning 0 means that the message begins with the prefix. The rest of the text is left
  // unchecked.
  EXPECT_EQ(0u, c.Info(session, 17).status.errorMessage.find(prefix));
  EXPECT_EQ(0u, c.Execute(session, "explain 3").status.errorMessage.find(prefix));
  EXPECT_EQ(0u, c.Cancel(op).errorMessage.find(prefix));
  // Closing the statement is refused as well, so it stays registered until the session goes.
  EXPECT_EQ(0u, c.Close(op).errorMessage.find(prefix));
  EXPECT_EQ(0u, c.Fetch(op, 1).status.errorMessage.find(prefix));
  // A wrong secret learns nothing of the expiry.
  hs2::TSessionHandle wrong = session;
  // The secret is checked before the expiry, so a holder of the id alone gets the same answer as
  // for an unknown session.
  wrong.sessionId.secret[0] ^= 1;
  EXPECT_EQ("Invalid session id", c.Info(wrong, 17).status.errorMessage);
  // Closing the session is still allowed and takes the statement with it, which the count of
  // registered queries confirms.
  EXPECT_EQ(hs2::TStatusCode::SUCCESS_STATUS, c.CloseSession(session).statusCode);
  EXPECT_EQ(0u, server_->NumRegisteredQueries());
}

// Connections authenticated by the test LDAP server: a session is its
// connected user's, whatever handle another user presents.
class Hs2LdapTest : public LdapServerSuite<Hs2ServerTest> {};

// Alice opens a session under a false name and runs a statement; a second user then tries her real
// handles, secrets included. In contrast to HandleSecrets, the secrets are correct here, so the
// refusals can only come from comparing users.
TEST_F(Hs2LdapTest, SessionsBelongToTheirUser) {
  Client alice(port_, Alice());
  hs2::TOpenSessionReq req;
  // The authenticated user counts, not the name the request gives.
  req.__set_username("mallory");
  req.__set_password("marker-password-7f3a");
  hs2::TOpenSessionResp opened;
  alice.client().OpenSession(opened, req);
  ASSERT_EQ(hs2::TStatusCode::SUCCESS_STATUS, opened.status.statusCode)
      << opened.status.errorMessage;
  const hs2::TSessionHandle session = opened.sessionHandle;
  hs2::TOperationHandle op = alice.MustExecute(session, "explain 20");
  {
    std::lock_guard<std::mutex> l(fe_->lock);
    // The name comes from the authenticated connection. "mallory" from the request has no effect
    // and does not make the open fail either.
    EXPECT_EQ("alice", fe_->last_query_ctx.session.connected_user);
  }

  // Another directory user with alice's real handles.
  Client other(port_, Other());
  // The same messages as for handles that do not exist, so the other user cannot tell whether the
  // session or the statement is real.
  EXPECT_EQ("Invalid session id", other.Info(session, 17).status.errorMessage);
  EXPECT_EQ("Invalid session id", other.Execute(session, "explain 3").status.errorMessage);
  EXPECT_EQ("Invalid session id", other.Tables(session).status.errorMessage);
  EXPECT_EQ("Invalid session ID", other.CloseSession(session).errorMessage);
  EXPECT_EQ("Invalid query handle", other.State(op).status.errorMessage);
  EXPECT_EQ("Invalid query handle", other.Fetch(op, 5).status.errorMessage);
  EXPECT_EQ("Invalid query handle", other.Cancel(op).errorMessage);
  EXPECT_EQ("Invalid query handle", other.Close(op).errorMessage);
  hs2::TGetLogReq log_req;
  log_req.operationHandle = op;
  hs2::TGetLogResp log;
  other.client().GetLog(log, log_req);
  EXPECT_EQ("Invalid query handle", log.status.errorMessage);

  // Alice's second connection may use it: the session is the user's.
  Client alice_again(port_, Alice());
  EXPECT_EQ(hs2::TStatusCode::SUCCESS_STATUS, alice_again.Info(session, 17).status.statusCode);
  EXPECT_EQ((std::vector<std::string>{"line 0"}), Strings(alice_again.Fetch(op, 1)));
  EXPECT_EQ(hs2::TStatusCode::SUCCESS_STATUS, alice.Close(op).statusCode);

  // No proxy-user configuration: every delegation is refused.
  hs2::TOpenSessionReq doas;
  // No user name is set in this request. The error still names 'alice', which again is the user of
  // the connection.
  doas.__set_configuration({{"orvex.doas.user", "bob"}});
  hs2::TOpenSessionResp refused;
  alice.client().OpenSession(refused, doas);
  EXPECT_EQ(hs2::TStatusCode::ERROR_STATUS, refused.status.statusCode);
  EXPECT_EQ("User 'alice' is not authorized to delegate to 'bob'. User delegation is disabled.",
            refused.status.errorMessage);
  EXPECT_EQ(hs2::TStatusCode::SUCCESS_STATUS, alice.CloseSession(session).statusCode);
}

// The status byte of the server's answer to a raw SASL PLAIN negotiation
// carrying 'response' (authzid NUL authcid NUL password); 0 when the server
// closed the connection without one.
int PlainNegotiationAnswer(int port, const std::string& response) {
  // Speaks the negotiation by hand over a plain socket, because a regular client library would not
  // send malformed responses. Setup failures abort through CHECK, so the return value speaks for
  // the server's answer alone.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  CHECK_GE(fd, 0);
  struct sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  CHECK_EQ(0, connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)));
  // START with the mechanism, then the client's only message as COMPLETE.
  const std::string bytes =
      std::string(1, '\x01') + Be32(5) + "PLAIN" + std::string(1, '\x05') +
      Be32(static_cast<uint32_t>(response.size())) + response;
  // Both messages go out in one send without waiting for an answer in between. MSG_NOSIGNAL turns
  // a connection the server has already closed into an error return instead of a SIGPIPE that
  // would end the test program.
  CHECK_EQ(static_cast<ssize_t>(bytes.size()), send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL));
  // Bounds the wait for an answer to 60 seconds, so a server that stays silent cannot hang the
  // test.
  struct timeval tv = {60, 0};
  CHECK_EQ(0, setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)));
  char status = 0;
  ssize_t got = recv(fd, &status, 1, 0);
  close(fd);
  // recv gives 0 for a closed connection and -1 for an error or the timeout; both become 0 here.
  // The cast to unsigned keeps a status byte of 0x80 or more positive.
  return got == 1 ? static_cast<unsigned char>(status) : 0;
}

// PLAIN logins over the directory: the authorization id must be empty or
// the authenticated user itself (no proxy rule allows another), and a
// response without its two NULs, an empty user or password are refused.
TEST_F(Hs2LdapTest, PlainAuthorizationIdIsTheUser) {
  // The status byte that ends a successful negotiation, the same value the client sends with its
  // own final message. Refusals are only required to differ from it.
  const int kComplete = 5;
  struct Case {
    // The lengths are spelled out because the strings contain NULs. "\0alice\0alice-pw" is 1 + 5 +
    // 1 + 8 = 15 bytes; a count that is too small would cut the password and turn an accepted case
    // into a refused one.
    std::string response;
    bool accepted;
  } cases[] = {
      {std::string("\0alice\0alice-pw", 15), true},
      {std::string("alice\0alice\0alice-pw", 20), true},
      {std::string("bob\0alice\0alice-pw", 18), false},
      {std::string("Alice\0alice\0alice-pw", 20), false},
      {std::string("a,b+c\0alice\0alice-pw", 20), false},
      {std::string("\0alice\0wrong-pw", 15), false},
      {std::string("\0alice\0", 7), false},
      {std::string("\0\0alice-pw", 10), false},
      {std::string("alice\0alice-pw", 14), false},
      {"alicealice-pw", false},
      {"", false},
  };
  for (const Case& c : cases) {
    std::string shown = c.response;
    // Makes the NULs visible in a failure message: the first case is shown as "|alice|alice-pw".
    for (char& ch : shown) if (ch == '\0') ch = '|';
    SCOPED_TRACE(shown);
    const int answer = PlainNegotiationAnswer(port_, c.response);
    if (c.accepted) {
      EXPECT_EQ(kComplete, answer);
    } else {
      EXPECT_NE(kComplete, answer);
    }
  }
  // Still serving.
  Client alice(port_, Alice());
  // A normal login and session after the refused negotiations, to show that none of them had
  // harmed the listener.
  EXPECT_EQ(hs2::TStatusCode::SUCCESS_STATUS, alice.OpenSession("alice").status.statusCode);
}

// The one member 'value' sets ("" when none or several), whether its value
// is there, and that value as text.
std::string SetMember(const hs2::TColumnValue& value, bool* has_value, std::string* text) {
  // The isset flags are summed as 0 or 1, which gives the number of members present. A correct
  // value has exactly one, even for a NULL, where the member is there but holds no value.
  const auto& isset = value.__isset;
  int members = isset.boolVal + isset.byteVal + isset.i16Val + isset.i32Val + isset.i64Val +
      isset.doubleVal + isset.stringVal;
  // Returns before writing to either out-parameter, so callers have to initialise them. The empty
  // name matches no expected member, and the caller's comparison fails.
  if (members != 1) return "";
  std::ostringstream out;
  std::string name;
  if (isset.boolVal) {
    *has_value = value.boolVal.__isset.value;
    out << value.boolVal.value;
    name = "bool";
  } else if (isset.byteVal) {
    *has_value = value.byteVal.__isset.value;
    // Widened to int because the stream would print an 8-bit value as a character; -128 has to
    // come out as "-128".
    out << static_cast<int>(value.byteVal.value);
    name = "byte";
  } else if (isset.i16Val) {
    *has_value = value.i16Val.__isset.value;
    out << value.i16Val.value;
    name = "i16";
  } else if (isset.i32Val) {
    *has_value = value.i32Val.__isset.value;
    out << value.i32Val.value;
    name = "i32";
  } else if (isset.i64Val) {
    *has_value = value.i64Val.__isset.value;
    out << value.i64Val.value;
    name = "i64";
  } else if (isset.doubleVal) {
    *has_value = value.doubleVal.__isset.value;
    out << value.doubleVal.value;
    name = "double";
  } else {
    *has_value = value.stringVal.__isset.value;
    out << value.stringVal.value;
    name = "string";
  }
  *text = out.str();
  // For a NULL the text is that of the member's default value and means nothing, so callers look
  // at has_value first.
  return name;
}

// Every planner-row conversion, NULL and not NULL.
TEST(Hs2Conversion, PlannerRows) {
  struct Row {
    TPrimitiveType::type type;
    TColumnValue value;  // a NULL when nothing is set
    std::string member;
    std::string expected;  // the value as text; "NULL": no value
  };
  // Builds a value inside the table's initialiser by letting the given function set one field.
  // TColumnValue() with nothing set is the planner's form of NULL.
  auto v = [](std::function<void(TColumnValue*)> set) {
    TColumnValue value;
    set(&value);
    return value;
  };
  // NULLs keep the member of their column type, so an INT NULL is an i32 without a value. FLOAT is
  // sent as double, and types without a member of their own, such as DECIMAL, are sent as text.
  // The doubles 1.5 and -0.25 have exact binary forms, so their text is exact as well.
  const std::vector<Row> rows = {
      {TPrimitiveType::NULL_TYPE, TColumnValue(), "bool", "NULL"},
      {TPrimitiveType::BOOLEAN, v([](TColumnValue* c) { c->__set_bool_val(true); }), "bool", "1"},
      {TPrimitiveType::BOOLEAN, TColumnValue(), "bool", "NULL"},
      {TPrimitiveType::TINYINT, v([](TColumnValue* c) { c->__set_byte_val(-128); }), "byte",
       "-128"},
      {TPrimitiveType::TINYINT, TColumnValue(), "byte", "NULL"},
      {TPrimitiveType::SMALLINT, v([](TColumnValue* c) { c->__set_short_val(32767); }), "i16",
       "32767"},
      {TPrimitiveType::SMALLINT, TColumnValue(), "i16", "NULL"},
      {TPrimitiveType::INT, v([](TColumnValue* c) { c->__set_int_val(-2147483647 - 1); }), "i32",
       "-2147483648"},
      {TPrimitiveType::INT, TColumnValue(), "i32", "NULL"},
      {TPrimitiveType::BIGINT,
       v([](TColumnValue* c) { c->__set_long_val(9223372036854775807LL); }), "i64",
       "9223372036854775807"},
      {TPrimitiveType::BIGINT, TColumnValue(), "i64", "NULL"},
      {TPrimitiveType::FLOAT, v([](TColumnValue* c) { c->__set_double_val(1.5); }), "double",
       "1.5"},
      {TPrimitiveType::FLOAT, TColumnValue(), "double", "NULL"},
      {TPrimitiveType::DOUBLE, v([](TColumnValue* c) { c->__set_double_val(-0.25); }), "double",
       "-0.25"},
      {TPrimitiveType::DOUBLE, TColumnValue(), "double", "NULL"},
      {TPrimitiveType::STRING,
       v([](TColumnValue* c) { c->__set_string_val(std::string("\xc3\xa9\0z", 4)); }), "string",
       std::string("\xc3\xa9\0z", 4)},
      {TPrimitiveType::STRING, TColumnValue(), "string", "NULL"},
      {TPrimitiveType::TIMESTAMP,
       v([](TColumnValue* c) { c->__set_string_val("2024-02-29 23:59:59.123456789"); }), "string",
       "2024-02-29 23:59:59.123456789"},
      {TPrimitiveType::TIMESTAMP, TColumnValue(), "string", "NULL"},
      {TPrimitiveType::DECIMAL,
       v([](TColumnValue* c) { c->__set_string_val("-9999999999999999999999999999.9999999999"); }),
       "string", "-9999999999999999999999999999.9999999999"},
      {TPrimitiveType::DECIMAL, TColumnValue(), "string", "NULL"},
      {TPrimitiveType::CHAR, v([](TColumnValue* c) { c->__set_string_val("ab   "); }), "string",
       "ab   "},
      {TPrimitiveType::CHAR, TColumnValue(), "string", "NULL"},
      {TPrimitiveType::BINARY, v([](TColumnValue* c) { c->__set_binary_val(std::string("\0\xff", 2)); }),
       "string", std::string("\0\xff", 2)},
      {TPrimitiveType::BINARY, v([](TColumnValue* c) { c->__set_string_val("bytes"); }), "string",
       "bytes"},
      {TPrimitiveType::BINARY, TColumnValue(), "string", "NULL"},
      {TPrimitiveType::DATE, v([](TColumnValue* c) { c->__set_string_val("2024-02-29"); }),
       "string", "2024-02-29"},
      {TPrimitiveType::DATE, TColumnValue(), "string", "NULL"},
      {TPrimitiveType::DATETIME,
       v([](TColumnValue* c) { c->__set_string_val("2024-02-29 01:02:03"); }), "string",
       "2024-02-29 01:02:03"},
      {TPrimitiveType::DATETIME, TColumnValue(), "string", "NULL"},
      // A type without a conversion still sets one member.
      {TPrimitiveType::INVALID_TYPE, TColumnValue(), "string", "NULL"},
  };
  for (const Row& row : rows) {
    TColumnType type;
    type.type = row.type;
    hs2::TColumnValue out;
    OrvexServer::TColumnValueToHiveServer2TColumnValue(row.value, type, &out);
    // Type number and expected text together identify the failing row in the output.
    const std::string what = std::to_string(row.type) + " " + row.expected;
    bool has_value = false;
    std::string text;
    EXPECT_EQ(row.member, SetMember(out, &has_value, &text)) << what;
    // "NULL" works as a marker because no row expects a real string with that text.
    if (row.expected == "NULL") {
      EXPECT_FALSE(has_value) << what;
    } else {
      EXPECT_TRUE(has_value) << what;
      EXPECT_EQ(row.expected, text) << what;
    }
  }
}

// Evaluated values: each slot form, NULL and not NULL; exactly one member.
TEST(Hs2Conversion, EvaluatedValues) {
  // The rows below hold the addresses of these locals, as evaluated values are passed by pointer
  // to their slot. They must stay in scope until the loop is done, and each must have the exact
  // type its column type implies.
  const bool yes = true;
  const int8_t tiny = -128;
  const int16_t small = 32767;
  const int32_t i = -2147483647 - 1;
  const int64_t big = 9223372036854775807LL;
  const float f = 1.5f;
  const double d = -0.25;
  std::string text("\xc3\xa9\0z", 4);
  // Points into 'text' without copying, so 'text' must not be changed from here on. The length is
  // passed along since the bytes contain a NUL.
  StringValue sv(&text[0], static_cast<int>(text.size()));
  // Seconds since the epoch and nanoseconds: one second before midnight UTC at the end of 29
  // February 2024, which the row below expects as "2024-02-29 23:59:59.123456789".
  const TimestampValue ts(static_cast<int64_t>(1709251199), static_cast<int64_t>(123456789));
  int128_t max38 = 1;
  // Computed by multiplication because C++ has no 128-bit literals. 10^38 still fits the signed
  // 128-bit type, and one less is the largest DECIMAL(38) value: 38 nines, of which scale 10 puts
  // 28 before the point and 10 after it.
  for (int k = 0; k < 38; ++k) max38 *= 10;
  const Decimal16Value dec38(-(max38 - 1));
  // The unscaled number; the scale comes from the column type. With scale 2, -123456789 reads as
  // "-1234567.89".
  const Decimal4Value dec9(-123456789);
  // There is no terminating NUL, so the conversion has to take the length from the column type.
  // The trailing blanks are part of the value and must be kept.
  const char chars[5] = {'a', 'b', ' ', ' ', ' '};
  struct Row {
    TColumnType type;
    const void* value;
    std::string member;
    std::string expected;  // "NULL": no value
  };
  // 'a' and 'b' are precision and scale for a DECIMAL, and 'a' is the length for a CHAR. They are
  // ignored for the other types.
  auto type = [](TPrimitiveType::type t, int a = 0, int b = 0) {
    TColumnType c;
    c.type = t;
    if (t == TPrimitiveType::DECIMAL) {
      c.__set_precision(a);
      c.__set_scale(b);
    }
    if (t == TPrimitiveType::CHAR) c.__set_len(a);
    return c;
  };
  const std::vector<Row> rows = {
      {type(TPrimitiveType::NULL_TYPE), nullptr, "bool", "NULL"},
      {type(TPrimitiveType::BOOLEAN), &yes, "bool", "1"},
      {type(TPrimitiveType::BOOLEAN), nullptr, "bool", "NULL"},
      {type(TPrimitiveType::TINYINT), &tiny, "byte", "-128"},
      {type(TPrimitiveType::TINYINT), nullptr, "byte", "NULL"},
      {type(TPrimitiveType::SMALLINT), &small, "i16", "32767"},
      {type(TPrimitiveType::INT), &i, "i32", "-2147483648"},
      {type(TPrimitiveType::INT), nullptr, "i32", "NULL"},
      {type(TPrimitiveType::BIGINT), &big, "i64", "9223372036854775807"},
      {type(TPrimitiveType::FLOAT), &f, "double", "1.5"},
      {type(TPrimitiveType::DOUBLE), &d, "double", "-0.25"},
      {type(TPrimitiveType::DOUBLE), nullptr, "double", "NULL"},
      {type(TPrimitiveType::STRING), &sv, "string", text},
      {type(TPrimitiveType::STRING), nullptr, "string", "NULL"},
      {type(TPrimitiveType::TIMESTAMP), &ts, "string", "2024-02-29 23:59:59.123456789"},
      {type(TPrimitiveType::TIMESTAMP), nullptr, "string", "NULL"},
      {type(TPrimitiveType::DECIMAL, 38, 10), &dec38, "string",
       "-9999999999999999999999999999.9999999999"},
      {type(TPrimitiveType::DECIMAL, 9, 2), &dec9, "string", "-1234567.89"},
      {type(TPrimitiveType::DECIMAL, 9, 2), nullptr, "string", "NULL"},
      // CHAR is held inline, its declared length.
      {type(TPrimitiveType::CHAR, 5), chars, "string", "ab   "},
      {type(TPrimitiveType::CHAR, 5), nullptr, "string", "NULL"},
  };
  for (const Row& row : rows) {
    hs2::TColumnValue out;
    // A null pointer is the NULL of an evaluated value, while in PlannerRows it is a value with no
    // field set. Both must end up as the same member without a value.
    OrvexServer::ExprValueToHiveServer2TColumnValue(row.value, row.type, &out);
    const std::string what = std::to_string(row.type.type) + " " + row.expected;
    bool has_value = false;
    std::string got;
    EXPECT_EQ(row.member, SetMember(out, &has_value, &got)) << what;
    if (row.expected == "NULL") {
      EXPECT_FALSE(has_value) << what;
    } else {
      EXPECT_TRUE(has_value) << what;
      EXPECT_EQ(row.expected, got) << what;
    }
  }
}

// The verbose log of a whole conversation holds neither the password nor
// any secret, and names handles by their ids.
TEST_F(Hs2ServerTest, LogsCarryNoSecrets) {
  // Collected while the conversation runs and searched for after it, since the server chooses the
  // secrets and they differ from run to run.
  std::vector<std::string> secrets;
  std::vector<std::string> lines;
  {
    // Declared before the client, so it is destroyed after it. The lines are copied out at the end
    // of the block, while the capture is still active.
    LogCapture log(3);
    Client c(port_);
    hs2::TSessionHandle session = c.Open({{"batch_size", "5"}});
    // Three secrets are gathered: the session's, the statement's and the metadata call's. A new
    // kind of handle in this conversation should add its own.
    secrets.push_back(session.sessionId.secret);
    hs2::TOperationHandle op =
        c.MustExecute(session, "explain 20", {{"orvex.resultset.cache.size", "50"}});
    secrets.push_back(op.operationId.secret);
    c.State(op);
    c.Fetch(op, 5);
    c.Fetch(op, 5, hs2::TFetchOrientation::FETCH_FIRST);
    hs2::TGetResultSetMetadataReq md_req;
    md_req.operationHandle = op;
    hs2::TGetResultSetMetadataResp md;
    c.client().GetResultSetMetadata(md, md_req);
    c.Cancel(op);
    c.Close(op);
    hs2::TGetTablesResp tables = c.Tables(session);
    secrets.push_back(tables.operationHandle.operationId.secret);
    c.Close(tables.operationHandle);
    c.Info(session, 17);
    c.CloseSession(session);
    lines = log.lines();
  }
  ASSERT_FALSE(lines.empty());
  bool saw_close_session = false;
  for (const std::string& line : lines) {
    EXPECT_EQ(std::string::npos, line.find("marker-password-7f3a")) << line;
    for (const std::string& secret : secrets) {
      // Stops the test on a secret of another size. An empty one would be found in every line, and
      // Id() below reads 16 bytes without checking.
      ASSERT_EQ(16u, secret.size());
      EXPECT_EQ(std::string::npos, line.find(secret)) << line;
      // A secret might be logged as raw bytes, in the form used for printing ids, or as plain hex.
      // Each form is searched for separately, as none of them contains the others.
      EXPECT_EQ(std::string::npos, line.find(PrintId(Id(secret)))) << line;
      EXPECT_EQ(std::string::npos, line.find(Hex(secret))) << line;
    }
    // Proves that request logging was captured to the end of the conversation. Without this, a log
    // level that hides the requests would let the checks above pass without testing anything.
    if (line.find("CloseSession(): request=") != std::string::npos) saw_close_session = true;
  }
  EXPECT_TRUE(saw_close_session);
}

// Sixteen threads poll the states of statements that other threads run,
// fetch, cancel and close.
TEST_F(Hs2ServerTest, StatusPollsRaceTheStatements) {
  // Owns the session that the worker threads share from connections of their own. It stays open
  // until the threads have been joined, because its end would take the session along.
  Client setup(port_);
  hs2::TSessionHandle session = setup.Open();
  std::mutex handles_lock;
  // Handles are added and never removed, so the pollers also ask about statements that were closed
  // long ago. The vector may reallocate when it grows, which is why a poller copies a handle under
  // the lock.
  std::vector<hs2::TOperationHandle> handles;
  std::atomic<bool> stop{false};
  std::atomic<int> polls{0};
  std::vector<std::thread> pollers;
  for (int t = 0; t < 16; ++t) {
    pollers.emplace_back([&] {
      // One connection per thread, as a Thrift client cannot be shared between threads that call
      // at the same time.
      Client c(port_);
      while (!stop.load()) {
        hs2::TOperationHandle op;
        {
          std::lock_guard<std::mutex> l(handles_lock);
          // Happens only until the first worker has added a handle. Leaving through 'continue'
          // releases the lock, so the worker can get in.
          if (handles.empty()) continue;
          // The shared counter moves on with each completed poll of any thread, so the choice
          // wanders over the list. The status call is made after the lock is released and runs
          // alongside the workers.
          op = handles[polls.load() % handles.size()];
        }
        hs2::TGetOperationStatusResp resp = c.State(op);
        // A poll meets a statement that is either registered or gone. Registered ones may show any
        // state but CANCELED, as a cancel is reported as ERROR; for the others the invalid-handle
        // error is the one accepted message.
        if (resp.status.statusCode == hs2::TStatusCode::SUCCESS_STATUS) {
          EXPECT_NE(hs2::TOperationState::CANCELED_STATE, resp.operationState);
        } else {
          EXPECT_EQ("Invalid query handle", resp.status.errorMessage);
        }
        ++polls;
      }
    });
  }
  std::vector<std::thread> workers;
  for (int t = 0; t < 4; ++t) {
    workers.emplace_back([&, t] {
      Client c(port_);
      for (int i = 0; i < 25; ++i) {
        // Four workers run 25 statements each, so 100 handles end up in the list.
        hs2::TOperationHandle op = c.MustExecute(session, "explain 20");
        {
          std::lock_guard<std::mutex> l(handles_lock);
          handles.push_back(op);
        }
        c.Fetch(op, 3);
        // Cancels about a third of the statements, shifted per thread: worker 0 cancels rounds 0,
        // 3, 6 and worker 1 rounds 2, 5, 8. Cancelled and normally finished statements thus exist
        // at the same time.
        if ((i + t) % 3 == 0) c.Cancel(op);
        // The results of the fetches, the cancel and the close are not checked. After a cancel, a
        // fetch removes the statement and the close then fails, which is expected here.
        c.Fetch(op, 30);
        c.Close(op);
      }
    });
  }
  // After the workers have ended, 64 more polls are awaited. At most 16 of them, one per thread,
  // can have begun earlier, so the rest ask about statements that are already closed.
  for (auto& w : workers) w.join();
  // The pollers have seen the statements end too.
  const int seen = polls.load();
  while (polls.load() < seen + 64) std::this_thread::yield();
  // The pollers look at the flag between two polls, so each finishes the call it is in. They have
  // to be joined before the locals they capture by reference go out of scope.
  stop = true;
  for (auto& p : pollers) p.join();
  EXPECT_EQ(hs2::TStatusCode::SUCCESS_STATUS, setup.CloseSession(session).statusCode);
}

}  // namespace
}  // namespace orvex

// Parses the flags, chooses the suite that fits the authentication, and ends the process from
// within the test run. Control does not come back from the last call, so cleanup placed after it
// would not run.
int main(int argc, char** argv) {
  // Goes first because it removes the --gtest_ options from argv. gflags rejects flags it does not
  // know and would end the program on them. The filter assignment below comes later still, so with
  // --ldap_dir it overrides a filter from the command line.
  testing::InitGoogleTest(&argc, argv);
  gflags::ParseCommandLineFlags(&argc, &argv, true);
  // The process's authentication is either none or LDAP: one suite each.
  if (!FLAGS_ldap_dir.empty()) testing::GTEST_FLAG(filter) = "Hs2LdapTest.*";
  orvex::RunAllTestsThenExit();
}
