// Copyright (c) the Orvex developers.
//
// The query daemon's debug pages over a served web port, with a C++ planner
// (no JVM, so it also runs under ThreadSanitizer): one table row per path
// and arguments, hostile names from clients and from the topics checked
// through Python's HTML parser (what a browser would build), hostile
// query ids, the cancel token, and every page answering while a statement
// sits in planning. The server's threads run until the process ends, so
// main ends it with _exit.

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include "generated/CatalogObjects_types.h"
#include "httpd/test-client.h"
#include "rpc/rpc-test-util.h"
#include "runtime/exec-env.h"
#include "runtime/tmp-file-mgr.h"
#include "service/fake-frontend.h"
#include "service/orvex-server.h"
#include "service/query-exec-state.h"
#include "service/testutil/server-test-util.h"
#include "util/cpu-info.h"
#include "util/debug-util.h"
#include "util/default-path-handlers.h"
#include "util/disk-info.h"
#include "util/mem-info.h"
#include "util/scoped-temp-dir.h"
#include "util/url-coding.h"
#include "util/webserver.h"

DECLARE_string(scratch_dirs);
DECLARE_bool(log_query_to_file);
// ArchiveHeadings writes this flag while the server is running, so the value can change between
// two requests.
DECLARE_int32(query_log_size);
DECLARE_string(webserver_interface);

#ifndef ORVEX_HTML_ELEMENTS_SCRIPT
#error "ORVEX_HTML_ELEMENTS_SCRIPT must name service/testutil/html-elements.py"
#endif

namespace orvex {
namespace {

namespace hs2 = apache::hive::service::cli::thrift;

// Joins one probe for each way out of plain text: a script element, both kinds of quote to end an
// attribute value, an element with an event handler, and a script URL. ExpectInert looks for these
// forms in the parsed page.
const char kHostile[] = "<script>alert(1)</script>'\"><img src=x onerror=alert(2)>javascript:x";

typedef pelloch::HttpReply Reply;

Reply Get(int port, const std::string& target) { return pelloch::HttpGet(port, target); }

// Undoes the backslash escapes in one field of the parser script's output. A known letter after a
// backslash becomes its control character, and anything else stands for itself. The pair is
// consumed together, so the characters a, \, \, t, b give a, \, t, b rather than a tab. A lone
// backslash at the end is kept.
std::string Unfield(const std::string& f) {
  std::string out;
  for (size_t i = 0; i < f.size(); ++i) {
    if (f[i] == '\\' && i + 1 < f.size()) {
      char n = f[++i];
      out += n == 't' ? '\t' : n == 'n' ? '\n' : n == 'r' ? '\r' : n;
    } else {
      out += f[i];
    }
  }
  return out;
}

// What Python's HTML parser builds from a page.
struct ParsedPage {
  std::vector<std::string> tags;
  // Element name, attribute name and attribute value, in that order; callers pick them out by
  // index.
  std::vector<std::tuple<std::string, std::string, std::string>> attrs;
  // Holds the text as a browser would show it, with entities decoded, so a properly escaped value
  // reads here exactly as the client sent it.
  std::string text;
  // Stays false unless the script was started and exited with status 0, so an empty result from a
  // failed run can't pass for a harmless page.
  bool ok = false;
};

// Runs the script on a page body and collects its tab-separated records: T for a tag, A for an
// attribute, X for the text. The body goes through a temporary file because popen gives a pipe in
// one direction, and that one is needed for the output.
ParsedPage Parse(const std::string& body) {
  ParsedPage page;
  char path[] = "/tmp/orvex-page-XXXXXX";
  // mkstemp writes the chosen name back into path, so the array must be writable. The descriptor
  // just reserves the file and is closed at once; the stream below opens it again by name.
  int fd = mkstemp(path);
  if (fd < 0) return page;
  ::close(fd);
  {
    // The inner block closes the stream, which flushes the body to disk before the script reads
    // it.
    std::ofstream f(path, std::ios::binary);
    f << body;
  }
  std::string command =
      std::string("/usr/bin/python3 ") + ORVEX_HTML_ELEMENTS_SCRIPT + " < " + path;
  FILE* p = popen(command.c_str(), "r");
  std::string out;
  if (p != nullptr) {
    char buf[65536];
    // Reads to end of file before pclose, so the script can't be left blocked on a full pipe or be
    // cut off while writing.
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
    page.ok = pclose(p) == 0;
  }
  // Comes after pclose, when the script has finished with its input, and also runs when popen
  // failed.
  unlink(path);
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    std::vector<std::string> f;
    size_t start = 0;
    // Empty fields are kept, which the size checks below rely on: an attribute record with an
    // empty value still splits into four fields.
    for (size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1) {
      f.push_back(line.substr(start, tab - start));
    }
    // Adds the part after the last tab, or the whole line if it has none, so f[0] exists even for
    // an empty line.
    f.push_back(line.substr(start));
    if (f[0] == "T" && f.size() == 2) page.tags.push_back(Unfield(f[1]));
    if (f[0] == "A" && f.size() == 4) {
      page.attrs.emplace_back(Unfield(f[1]), Unfield(f[2]), Unfield(f[3]));
    }
    if (f[0] == "X" && f.size() == 2) page.text = Unfield(f[1]);
  }
  return page;
}

std::string Lower(std::string s) {
  // The cast to unsigned char matters for bytes above 127, since tolower is undefined for negative
  // values other than EOF.
  for (char& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return s;
}

// No element or attribute came from outside: none of the tags or handlers
// a hostile value would add, no script URL anywhere.
void ExpectInert(const std::string& what, const std::string& body) {
  // A failed ASSERT leaves this function but not the calling test, which goes on to its next
  // check.
  ParsedPage page = Parse(body);
  ASSERT_TRUE(page.ok) << what;
  // The page's own elements count too: a page that used script or img itself would fail here, as
  // it couldn't be told from an injected one.
  for (const std::string& tag : page.tags) {
    EXPECT_NE("script", tag) << what;
    EXPECT_NE("img", tag) << what;
  }
  for (const auto& attr : page.attrs) {
    // Tests for names that begin with "on", as event handlers do. A name such as "content" has it
    // at position 1 and passes.
    EXPECT_NE(0u, Lower(std::get<1>(attr)).find("on")) << what << ": " << std::get<1>(attr);
    // Searched anywhere in the value and in any letter case. The same words in the page's text are
    // allowed, because there they do nothing.
    EXPECT_EQ(std::string::npos, Lower(std::get<2>(attr)).find("javascript:"))
        << what << ": " << std::get<2>(attr);
  }
}


// Answers the catalog and configuration calls from memory, so the tests choose which databases and
// tables the pages show.
class PagesFrontend : public FakeFrontend {
 public:
  // Guards tables_by_db in GetTableNames, which several web requests may call at once. The suite
  // fills the map without it, before the server starts.
  std::mutex lock;
  std::map<std::string, std::vector<std::string>> tables_by_db;

  // Ignores the pattern and the session and returns the database's full list. An unknown database
  // is an error, not an empty list, and find keeps the lookup from adding an entry to the map.
  Status GetTableNames(const std::string& db, const std::string* pattern,
                       const TSessionState* session, TGetTablesResult* result) override {
    std::lock_guard<std::mutex> l(lock);
    auto it = tables_by_db.find(db);
    if (it == tables_by_db.end()) return Status("no such database: " + db);
    result->__set_tables(it->second);
    return Status::OK;
  }
  // Writes a fixed marker in the requested format, which PageTable then looks for on "/varz".
  Status RenderHadoopConfigs(bool as_text, std::stringstream* output) override {
    *output << (as_text ? "planner.config=1\n" : "<p>planner.config=1</p>");
    return Status::OK;
  }
};

// All tests share one server, started once, so they close the sessions and statements they open.
// PageTable in particular expects no statement in flight.
class PagesTest : public testing::Test {
 protected:
  // The order matters: flags and the frontend's data come first, then the server and its page
  // callbacks, and the web server starts last, so no request can meet a half-built page set.
  static void SetUpTestSuite() {
    InitRpcTestEnvironment();
    FLAGS_webserver_interface = "127.0.0.1";
    env_ = NewServingTestEnv();
    fe_ = new PagesFrontend();
    fe_->dbs = {"default", std::string("evil") + kHostile};
    fe_->tables_by_db["default"] = {"t1", "t2"};
    fe_->tables_by_db[std::string("evil") + kHostile] = {std::string("tab") + kHostile};
    // Planning goes through HoldablePlanner, which lets a test stop a statement there by
    // installing a latch.
    fe_->plan = HoldablePlanner::Plan(50);
    // Ownership passes to the environment here; fe_ remains a plain pointer to the same object.
    env_->SetFrontendForTests(std::unique_ptr<Frontend>(fe_));
    // Port 0 lets the system pick a free port, so the real number is known only after Start and is
    // read from bound_port.
    web_ = new Webserver(0);
    server_ = new OrvexServer(env_);
    server_->RegisterWebserverCallbacks(web_);
    // Registered after the server's pages, as in the daemon.
    AddDefaultPathHandlers(web_, nullptr);
    ASSERT_TRUE(web_->Start().ok());
    port_ = web_->bound_port();
  }

  static hs2::TSessionHandle OpenSession(const std::string& user) {
    // The check below is an EXPECT because gtest's ASSERT can't be used in a function that returns
    // a value; a failed open still returns its handle.
    hs2::TOpenSessionResp resp = DirectHs2(server_).OpenSession(user);
    EXPECT_EQ(hs2::TStatusCode::SUCCESS_STATUS, resp.status.statusCode)
        << resp.status.errorMessage;
    return resp.sessionHandle;
  }
  // Returns the response unchecked, so callers decide what a failure means: the load threads
  // accept one, while HostileValuesStayText asserts success.
  static hs2::TExecuteStatementResp Execute(const hs2::TSessionHandle& session,
                                           const std::string& stmt) {
    return DirectHs2(server_).Execute(session, stmt);
  }
  static TUniqueId QueryId(const hs2::TOperationHandle& op) {
    return DirectHs2::Id(op.operationId);
  }
  static void CloseOp(const hs2::TOperationHandle& op) {
    EXPECT_EQ(hs2::TStatusCode::SUCCESS_STATUS, DirectHs2(server_).CloseOp(op).statusCode);
  }
  static void CloseSession(const hs2::TSessionHandle& session) {
    EXPECT_EQ(hs2::TStatusCode::SUCCESS_STATUS,
              DirectHs2(server_).CloseSession(session).statusCode);
  }
  // Encoded for use as a query parameter. HostileValuesStayText also compares it with the link in
  // the page, so the page has to encode the token in the same way.
  static std::string Token() {
    std::string out;
    UrlEncode(server_->cancel_token(), &out, false);
    return out;
  }
  static std::string Id(const TUniqueId& id) {
    std::string out;
    UrlEncode(PrintId(id), &out, false);
    return out;
  }

  static ExecEnv* env_;
  static PagesFrontend* fe_;
  static Webserver* web_;
  static OrvexServer* server_;
  static int port_;
  // Built and destroyed with each test's fixture object, so a flag changed inside a test is
  // restored afterwards. The web interface flag is set before the first of these exists and
  // therefore lasts for the whole suite.
  gflags::FlagSaver saver_;
};

ExecEnv* PagesTest::env_ = nullptr;
PagesFrontend* PagesTest::fe_ = nullptr;
Webserver* PagesTest::web_ = nullptr;
OrvexServer* PagesTest::server_ = nullptr;
int PagesTest::port_ = 0;

// Pages of an idle daemon, one row per path and arguments: the body must
// contain every listed text (or be exactly 'exact' when given).
TEST_F(PagesTest, PageTable) {
  // With 'exact', each listed text must equal the whole body, so such rows list one text. The id
  // "1%202" decodes to "1 2" and is reported as 1:2, so a space separates the halves as well as a
  // colon. The "/cancel_query" rows show the order of its checks: first the id, then the token,
  // then whether the query exists.
  struct Case {
    std::string target;
    std::vector<std::string> contains;
    bool exact = false;
    std::string content_type = "text/html";
  } cases[] = {
      {"/inflight_query_ids", {""}, true},
      {"/query_profile", {"Invalid query id"}},
      {"/query_profile?query_id=zz", {"Invalid query id"}},
      {"/query_profile?query_id=1%202", {"<pre>Query id 1:2 not found.</pre>"}},
      {"/query_profile?query_id=1%202&raw", {"Query id 1:2 not found."}, true, "text/plain"},
      {"/query_profile_encoded?query_id=ab:cd", {"Query id ab:cd not found."}, true},
      {"/query_profile_encoded", {"Invalid query id"}, true},
      {"/cancel_query", {"Invalid query id"}},
      {"/cancel_query?query_id=1:2", {"Invalid or missing token"}},
      {"/cancel_query?query_id=1:2&token=" + Token(),
       {"Error cancelling query: 1:2 not found"}},
      {"/catalog_objects?object_type=TABLE",
       {"Please specify values for the object_type and object_name parameters."}, true},
      {"/catalog_objects?object_type=TABLE&object_name=nodot", {"Invalid table name: nodot"}},
      {"/catalog_objects?object_type=DATABASE&object_name=default&raw",
       {"TCatalogObject", "default"}, false, "text/plain"},
      {"/catalog?raw",
       {"Catalog\n\nList of databases:\ndefault\n", "default contains 2 tables\n- t1\n- t2\n"},
       false, "text/plain"},
      {"/catalog",
       {"<h2>Catalog</h2>", "<a href='#default'>default</a>",
        "<a href='catalog_objects?object_type=DATABASE&object_name=default' id='default'>"
        "<h3>default</h3></a>",
        "<p>default contains <b>2</b> tables</p>",
        "<li><a href='catalog_objects?object_type=TABLE&object_name=default.t1'>t1</a></li>"}},
      {"/varz?raw", {"planner.config=1\n"}, false, "text/plain"},
      {"/sessions", {"<h2>Sessions</h2>", "active sessions.", "<th>Ref count</th>"}},
      {"/queries",
       {"<h2>Queries</h2>", "queries in flight</h3>",
        "<table class='table table-hover table-border'>", "<h3>Query Locations</h3>",
        "<h3>Last 25 Completed Queries</h3>"}},
  };
  for (const Case& c : cases) {
    Reply r = Get(port_, c.target);
    // Errors such as a bad id or a missing token are also answered with status 200; the message in
    // the body tells them apart.
    EXPECT_EQ("HTTP/1.1 200 OK", r.status) << c.target;
    EXPECT_NE(std::string::npos, r.headers.find("Content-Type: " + c.content_type))
        << c.target << "\n" << r.headers;
    for (const std::string& text : c.contains) {
      if (c.exact) {
        EXPECT_EQ(text, r.body) << c.target;
      } else {
        EXPECT_NE(std::string::npos, r.body.find(text)) << c.target << " lacks " << text
                                                        << "\n" << r.body;
      }
    }
    // Plain text replies are skipped, since a browser doesn't build elements from them.
    if (c.content_type == "text/html") ExpectInert(c.target, r.body);
  }
  // The planner's configuration comes before the flags on "/varz".
  Reply varz = Get(port_, "/varz?raw");
  // Position 0 means the body starts with the planner's line.
  EXPECT_EQ(0u, varz.body.find("planner.config=1\n")) << varz.body.substr(0, 200);
  EXPECT_NE(std::string::npos, varz.body.find("--query_log_size"));
}

TEST_F(PagesTest, ArchiveHeadings) {
  struct Case {
    int size;
    std::string heading;
  } cases[] = {{25, "<h3>Last 25 Completed Queries</h3>"},
               {-1, "<h3>All Completed Queries</h3>"},
               {0, "<h3>No queries archived in memory (--query_log_size is 0)</h3>"}};
  for (const Case& c : cases) {
    // Takes effect without a restart, so the page must read the flag on each request. A positive
    // size gives "Last N", a negative one means no limit, and 0 means nothing is kept.
    FLAGS_query_log_size = c.size;
    Reply r = Get(port_, "/queries");
    EXPECT_NE(std::string::npos, r.body.find(c.heading)) << c.size;
  }
}

// Running and archived queries with hostile statements, users and
// databases; a hostile backend host name; the catalog's hostile names.
TEST_F(PagesTest, HostileValuesStayText) {
  const std::string user = std::string("user") + kHostile;
  hs2::TSessionHandle session = OpenSession(user);
  const std::string stmt = std::string("select ") + kHostile;
  // Left open on purpose, so it stays in flight for the page, profile and cancel checks below.
  hs2::TExecuteStatementResp running = Execute(session, stmt);
  ASSERT_EQ(hs2::TStatusCode::SUCCESS_STATUS, running.status.statusCode)
      << running.status.errorMessage;
  hs2::TExecuteStatementResp archived = Execute(session, stmt + " archived");
  ASSERT_EQ(hs2::TStatusCode::SUCCESS_STATUS, archived.status.statusCode);
  // Closing the statement moves it from the in-flight list to the completed queries, so "/queries"
  // shows one hostile statement in each table.
  CloseOp(archived.operationHandle);
  TNetworkAddress backend;
  backend.hostname = std::string("host") + kHostile;
  backend.port = 22000;
  // Puts a host name into the Query Locations table directly, with no backend of that name needed.
  server_->AddQueryLocationForTesting(backend, QueryId(running.operationHandle));

  for (const std::string& target :
       {std::string("/queries"), std::string("/sessions"), std::string("/catalog")}) {
    Reply r = Get(port_, target);
    ExpectInert(target, r.body);
    // Searching the parsed text proves the escaping: had the value been written raw, its tags
    // would have become elements and the full string would be missing from the text.
    ParsedPage page = Parse(r.body);
    if (target == "/queries") {
      EXPECT_NE(std::string::npos, page.text.find(stmt)) << r.body;
      EXPECT_NE(std::string::npos, page.text.find(stmt + " archived"));
      EXPECT_NE(std::string::npos, page.text.find(user));
      EXPECT_NE(std::string::npos, page.text.find(backend.hostname + ":22000"));
      // The archived statement no longer counts, which leaves one.
      EXPECT_NE(std::string::npos, r.body.find("1 queries in flight"));
      // The cancel link carries the token.
      EXPECT_NE(std::string::npos, r.body.find("&token=" + Token() + "'>Cancel</a>"));
    } else if (target == "/sessions") {
      EXPECT_NE(std::string::npos, page.text.find(user));
    } else if (target == "/catalog") {
      EXPECT_NE(std::string::npos, page.text.find(std::string("evil") + kHostile));
      EXPECT_NE(std::string::npos, page.text.find(std::string("tab") + kHostile));
      // Every link stays on this server's pages.
      for (const auto& attr : page.attrs) {
        if (std::get<1>(attr) != "href" || std::get<0>(attr) != "a") continue;
        const std::string& href = std::get<2>(attr);
        // The prefix "catalog_objects?" is 16 characters long. An empty href fails as well:
        // href[0] is then the terminating null, which matches neither character.
        EXPECT_TRUE(href[0] == '#' || href.compare(0, 16, "catalog_objects?") == 0 ||
                    href[0] == '/')
            << href;
      }
    }
  }
  // The table's link leads to that table.
  Reply table = Get(port_, "/catalog_objects?object_type=TABLE&object_name=" +
                               [] {
                                 // The two names are encoded separately and joined by a plain dot.
                                 // Neither contains a dot, so the server can split the result in
                                 // one place only.
                                 std::string db, tab;
                                 UrlEncode(std::string("evil") + kHostile, &db, false);
                                 UrlEncode(std::string("tab") + kHostile, &tab, false);
                                 return db + "." + tab;
                               }());
  ExpectInert("catalog object", table.body);
  // The debug text writes quotes as \".
  EXPECT_NE(std::string::npos, Parse(table.body).text.find("tab<script>alert(1)</script>'\\\""))
      << table.body;

  // A live profile, HTML and raw.
  const std::string id = Id(QueryId(running.operationHandle));
  Reply profile = Get(port_, "/query_profile?query_id=" + id);
  EXPECT_NE(std::string::npos, profile.body.find("<pre>Query"));
  ExpectInert("profile", profile.body);
  Reply raw = Get(port_, "/query_profile?query_id=" + id + "&raw");
  // The raw form is plain text, so the statement must appear in it unescaped.
  EXPECT_NE(std::string::npos, raw.body.find(stmt)) << raw.body.substr(0, 500);
  EXPECT_NE(std::string::npos, Get(port_, "/inflight_query_ids").body.find(PrintId(
                                   QueryId(running.operationHandle)) + "\n"));

  // Without the token nothing is cancelled; with it the query goes.
  EXPECT_EQ(std::string::npos,
            Get(port_, "/cancel_query?query_id=" + id).body.find("successful"));
  // Asks the server itself, so the test doesn't depend on the page's wording to know that the
  // query survived.
  EXPECT_NE(nullptr, server_->GetQueryExecState(QueryId(running.operationHandle), false));
  EXPECT_NE(std::string::npos, Get(port_, "/cancel_query?query_id=" + id + "&token=x")
                                   .body.find("Invalid or missing token"));
  EXPECT_NE(std::string::npos, Get(port_, "/cancel_query?query_id=" + id + "&token=" + Token())
                                   .body.find("Query cancellation successful"));
  // A successful cancel also removes the query from the server, so the repeat below, with the same
  // valid token, reports it as not found.
  EXPECT_EQ(nullptr, server_->GetQueryExecState(QueryId(running.operationHandle), false));
  EXPECT_NE(std::string::npos,
            Get(port_, "/cancel_query?query_id=" + id + "&token=" + Token())
                .body.find("Error cancelling query: " + PrintId(QueryId(running.operationHandle)) +
                           " not found"));
  CloseSession(session);
}

// Hostile query ids: each answer bounded, the daemon still serving.
TEST_F(PagesTest, HostileQueryIds) {
  // 64 KB of a valid hex digit, so it's the length that is hostile and not the characters.
  const std::string big(64 * 1024, 'f');
  // Values are already percent-encoded: null bytes alone and between digits, markup, bytes that
  // aren't valid UTF-8, a third part, negative halves, and a number too large for 64 bits.
  for (const std::string& value :
       {big, std::string("%00"), std::string("1%002"), std::string("%3Cscript%3E:1"),
        std::string("%ff%fe:%00"), std::string("1:2:3"), std::string("-1%20-1"),
        std::string("99999999999999999999999:1")}) {
    for (const std::string& path : {std::string("/query_profile"),
                                    std::string("/query_profile_encoded"),
                                    std::string("/cancel_query")}) {
      // The valid token keeps "/cancel_query" from stopping at its token check, so the result
      // depends on the id.
      Reply r = Get(port_, path + "?query_id=" + value + "&token=" + Token());
      // The engine itself refuses a request line beyond its limit.
      if (value == big) {
        // Just the size is checked here, which shows that the 64 KB value isn't echoed back.
        EXPECT_LT(r.body.size(), 8192u) << path;
        continue;
      }
      EXPECT_EQ("HTTP/1.1 200 OK", r.status) << path << " " << value.substr(0, 40);
      EXPECT_LT(r.body.size(), 8192u) << path;
      ExpectInert(path, r.body);
    }
  }
  EXPECT_EQ("HTTP/1.1 200 OK", Get(port_, "/queries").status);
}

// Clients fetching every page in a loop while statements run and one sits
// in planning (holding its query's lock): every page answers while the
// planning is held.
TEST_F(PagesTest, PagesAnswerWhileAStatementPlans) {
  // Shared, so the planner and this test can both hold the latch and Release stays valid after the
  // planner's reference is cleared.
  auto latch = std::make_shared<Latch>();
  HoldablePlanner::Set(latch);
  hs2::TSessionHandle held_session = OpenSession("held-user");
  // Needs its own thread because Execute doesn't return until the latch is released.
  std::thread held([&] {
    hs2::TExecuteStatementResp r = Execute(held_session, "held");
    if (r.status.statusCode == hs2::TStatusCode::SUCCESS_STATUS) CloseOp(r.operationHandle);
  });
  // Waits until the statement has really reached planning; otherwise the pages might be fetched
  // before anything was held.
  ASSERT_TRUE(latch->AwaitEntered());
  std::atomic<bool> stop{false};
  std::vector<std::thread> statements;
  for (int i = 0; i < 16; ++i) {
    // Takes i by value, since the loop changes it while the threads start; the rest is shared by
    // reference and outlives them because they are joined below.
    statements.emplace_back([&, i] {
      hs2::TSessionHandle s = OpenSession("load-" + std::to_string(i));
      // The flag is read between statements, so each thread finishes and closes its current one
      // before closing its session.
      while (!stop.load()) {
        hs2::TExecuteStatementResp r = Execute(s, "explain");
        if (r.status.statusCode == hs2::TStatusCode::SUCCESS_STATUS) CloseOp(r.operationHandle);
      }
      CloseSession(s);
    });
  }
  const std::vector<std::string> pages = {"/queries", "/sessions", "/catalog",
                                          "/inflight_query_ids", "/varz",
                                          "/catalog_objects?object_type=DATABASE&object_name=default",
                                          "/query_profile?query_id=1:2"};
  std::atomic<int> answered{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < 16; ++i) {
    clients.emplace_back([&] {
      for (int round = 0; round < 3; ++round) {
        for (const std::string& page : pages) {
          // Counts good answers instead of checking here, leaving one comparison after the join:
          // 16 clients, 3 rounds and 7 pages make 336.
          if (Get(port_, page).status == "HTTP/1.1 200 OK") answered.fetch_add(1);
        }
      }
    });
  }
  // A page that waited for the held query's lock would keep its client from finishing, and the
  // test would hang here instead of reaching the count.
  for (std::thread& t : clients) t.join();
  // Every page answered while the planning was still held.
  EXPECT_EQ(16 * 3 * static_cast<int>(pages.size()), answered.load());
  Reply queries = Get(port_, "/queries");
  // Confirms that the statement was still in planning after all those requests, and that
  // "/queries" lists it with N/A in the next column.
  EXPECT_NE(std::string::npos, queries.body.find("<td>held</td><td>N/A</td>")) << queries.body;
  stop.store(true);
  // Joined while the latch is still closed, so the "explain" statements have to complete without
  // it.
  for (std::thread& t : statements) t.join();
  // Cleared before the release, so statements in later tests don't meet this latch.
  HoldablePlanner::Set(nullptr);
  latch->Release();
  // The thread uses held_session and closes its own statement, so it must end before the session
  // is closed.
  held.join();
  CloseSession(held_session);
}

}  // namespace
}  // namespace orvex

int main(int argc, char** argv) {
  // Runs first to take gtest's own options out of argv, since gflags exits on a flag it doesn't
  // know.
  testing::InitGoogleTest(&argc, argv);
  gflags::ParseCommandLineFlags(&argc, &argv, true);
  orvex::RunAllTestsThenExit();
}
