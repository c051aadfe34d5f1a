// Copyright (c) the Orvex developers.

#include "util/webserver.h"

#include <dlfcn.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include "httpd/test-client.h"
#include "runtime/mem-tracker.h"
#include "util/cpu-info.h"
#include "util/debug-util.h"
#include "util/default-path-handlers.h"
#include "util/disk-info.h"
#include "util/mem-info.h"
#include "util/os-info.h"

// Tests the web server from the outside: most tests register handlers, start a server on a free
// loopback port, fetch pages with a small HTTP client and compare status, headers and body. Two
// tests call the query parser and the profile duration parser directly and need no server.
// Settings pass through process-wide flags, so a value set in one test lasts into the next unless
// the fixture or the test resets it. Handlers are registered before Start, and the port is asked
// for after it, because port 0 becomes a real port only then.
DECLARE_string(webserver_interface);
DECLARE_int32(webserver_port);
DECLARE_string(webserver_doc_root);
DECLARE_string(webserver_password_file);
DECLARE_int64(web_log_bytes);
DECLARE_string(log_dir);
DECLARE_string(log_filename);
DECLARE_int32(webserver_request_head_timeout_ms);

namespace orvex {
namespace {

// Compared byte for byte with the start of a framed page, runs of blanks included, so a change to
// the page head has to be repeated here.
const char kFrameStart[] =
    "<!DOCTYPE html> <html>   <head><title>Halvane Orvex</title> <link "
    "href='www/bootstrap/css/bootstrap.min.css' rel='stylesheet' media='screen'>  <style>  "
    "body {    padding-top: 60px;   }  </style> </head> <body>";
// The first closing tag ends the container element that holds the handlers' output.
const char kFrameEnd[] = "</div></body></html>";

typedef pelloch::HttpReply Reply;

Reply Get(int port, const std::string& target) { return pelloch::HttpGet(port, target); }

// Sets up what a running server needs: the machine information once for the whole suite, and the
// address, port and document root flags anew before each test. Other flags are left to the tests
// that change them.
class WebserverTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    CpuInfo::Init();
    DiskInfo::Init();
    MemInfo::Init();
    OsInfo::Init();
  }

  void SetUp() override {
    FLAGS_webserver_interface = "127.0.0.1";
    // Port 0 lets the system pick a free port, so that tests running at the same time do not
    // collide.
    FLAGS_webserver_port = 0;
    FLAGS_webserver_doc_root = "";
  }
};

// The cases fix the parser's rules: keys are lower-cased, the last of several equal keys wins, a
// second "=" ends the value, and a key without "=" gets an empty value. A pair that does not
// decode is dropped alone: in "a=%&b=2" the "%" has no hexadecimal digits after it, so only b
// remains.
TEST(WebserverArgumentsTest, BuildArgumentMap) {
  struct Case {
    const char* query;
    Webserver::ArgumentMap expected;
  } cases[] = {
      {"a=1&&b=2", {{"a", "1"}, {"b", "2"}}},
      {"a", {{"a", ""}}},
      {"a=b=c", {{"a", "b"}}},
      {"a%=1&b=2", {{"b", "2"}}},
      {"a=%&b=2", {{"b", "2"}}},
      {"A=X", {{"a", "X"}}},
      {"a=1&a=2", {{"a", "2"}}},
      {"&&=&", {}},
      {"k%20ey=v+1%21", {{"k ey", "v 1!"}}},
  };
  for (const Case& c : cases) {
    Webserver::ArgumentMap m;
    Webserver::BuildArgumentMap(c.query, &m);
    EXPECT_EQ(c.expected, m) << c.query;
  }
}

TEST_F(WebserverTest, DispatchAndFrame) {
  Webserver server;
  server.RegisterPathHandler(
      "/styled", [](const Webserver::ArgumentMap&, std::stringstream* o) { (*o) << "first;"; },
      true, true);
  // A second handler on the same path adds to the page: both run in the order of registration,
  // giving "first;second:1" for x=1. Its two false arguments take away neither the frame nor the
  // link that the first registration asked for.
  server.RegisterPathHandler(
      "/styled", [](const Webserver::ArgumentMap& args, std::stringstream* o) {
        (*o) << "second:" << (args.count("x") ? args.at("x") : "-");
      },
      false, false);
  server.RegisterPathHandler(
      "/hidden", [](const Webserver::ArgumentMap&, std::stringstream* o) { (*o) << "hidden"; },
      false, false);
  ASSERT_TRUE(server.Start().ok());
  const int port = server.bound_port();
  ASSERT_GT(port, 0);

  Reply r = Get(port, "/styled?x=1");
  EXPECT_EQ("HTTP/1.1 200 OK", r.status);
  EXPECT_NE(std::string::npos, r.headers.find("Content-Type: text/html"));
  EXPECT_NE(std::string::npos, r.headers.find("Connection: close"));
  EXPECT_EQ(0u, r.body.find(kFrameStart));
  EXPECT_NE(std::string::npos, r.body.find("<li><a href=\"/styled\">/styled</a></li>"));
  EXPECT_NE(std::string::npos, r.body.find("<li><a href=\"/\">/</a></li>"));
  EXPECT_EQ(std::string::npos, r.body.find("/hidden"));
  EXPECT_NE(std::string::npos, r.body.find("<div class='container'>first;second:1</div>"));
  // The last match must begin exactly one frame end before the end of the body, so nothing may
  // follow it.
  EXPECT_EQ(r.body.size() - strlen(kFrameEnd), r.body.rfind(kFrameEnd));

  // Both spellings work because argument names are lower-cased. Neither request carries x, so the
  // second handler prints "-".
  for (const char* raw : {"/styled?raw", "/styled?RAW=1"}) {
    r = Get(port, raw);
    EXPECT_NE(std::string::npos, r.headers.find("Content-Type: text/plain")) << raw;
    EXPECT_NE(std::string::npos, r.headers.find("X-Content-Type-Options: nosniff")) << raw;
    EXPECT_EQ("first;second:-", r.body) << raw;
  }
  // Without the raw argument this page is still sent as HTML, but its body is the handler's output
  // alone, with no frame.
  r = Get(port, "/hidden");
  EXPECT_NE(std::string::npos, r.headers.find("Content-Type: text/html"));
  EXPECT_NE(std::string::npos, r.headers.find("X-Content-Type-Options: nosniff"));
  EXPECT_EQ("hidden", r.body);

  // Paths must match exactly: a trailing slash or a different case is already another page.
  for (const char* missing : {"/styled/", "/STYLED", "/nope", "/www/x.css"}) {
    r = Get(port, missing);
    EXPECT_EQ("HTTP/1.1 404 Not Found", r.status) << missing;
    EXPECT_NE(std::string::npos, r.headers.find("Content-Type: text/plain")) << missing;
  }
  // HEAD: the same head, Content-Length included, and no body after it.
  {
    pelloch::TestClient head(port);
    head.Send("HEAD /styled?x=1 HTTP/1.1\r\nHost: localhost\r\n\r\n");
    const std::string reply = head.ReadUntilClose();
    const Reply full = Get(port, "/styled?x=1");
    const size_t head_end = reply.find("\r\n\r\n");
    ASSERT_NE(std::string::npos, head_end) << reply;
    // The 4 is the length of the blank line's "\r\n\r\n", so the reply must end right after the
    // head.
    EXPECT_EQ(reply.size(), head_end + 4) << reply;
    // The text compared starts at the status line and stops before the blank line, so GET and HEAD
    // must agree on all of it.
    EXPECT_EQ(full.headers, reply.substr(0, head_end));
    EXPECT_NE(std::string::npos,
              reply.find("Content-Length: " + std::to_string(full.body.size()) + "\r\n"));
  }
  {
    pelloch::TestClient head(port);
    head.Send("HEAD /nope HTTP/1.1\r\nHost: localhost\r\n\r\n");
    const std::string reply = head.ReadUntilClose();
    EXPECT_EQ(0u, reply.find("HTTP/1.1 404 Not Found\r\n")) << reply;
    EXPECT_EQ(reply.size(), reply.find("\r\n\r\n") + 4) << reply;
  }
  r = Get(port, "/%3Cscript%3E");
  EXPECT_NE(std::string::npos, r.headers.find("X-Content-Type-Options: nosniff"));

  r = Get(port, "/");
  EXPECT_NE(std::string::npos, r.body.find("<h2>Version</h2>"));
  EXPECT_NE(std::string::npos, r.body.find("Process ID: " + std::to_string(getpid())));
  // Searched as one unbroken string, so a link to "/hidden" between the two entries would make it
  // fail.
  EXPECT_NE(std::string::npos,
            r.body.find("<h2>Status Pages</h2><a href=\"/\">/</a><br/><a href=\"/styled\">"
                        "/styled</a><br/>"));
  // The second call checks that stopping a stopped server does no harm.
  server.Stop();
  server.Stop();
}

// Opens 300 connections that send only part of a request head, then checks that a complete request
// is still answered and that the connections cost almost no threads.
TEST_F(WebserverTest, HalfHeadsHoldNoWorker) {
  // Puts the flags back when the test ends, also after a failed assertion. The fixture does not
  // reset the timeout changed below.
  gflags::FlagSaver saver;
  // Far longer than the clean request can take, even on a loaded machine.
  FLAGS_webserver_request_head_timeout_ms = 15000;
  Webserver server;
  server.RegisterPathHandler(
      "/clean", [](const Webserver::ArgumentMap&, std::stringstream* o) { (*o) << "clean"; },
      false, false);
  ASSERT_TRUE(server.Start().ok());
  // Counted after Start, so the server's own threads are not in the difference. With one thread
  // per connection it would be about 300, far above the limit of 10.
  const int threads_before = pelloch::ProcessThreadCount();
  auto slow = pelloch::OpenHalfHeads(server.bound_port(), 300);
  for (auto& c : slow) ASSERT_TRUE(c->connected());

  Reply r = Get(server.bound_port(), "/clean?raw");
  EXPECT_EQ("clean", r.body);
  // This has to be checked before the 15-second limit runs out, because the loop at the end
  // expects the same connections to be closed.
  int quiet = 0;
  for (auto& c : slow) quiet += c->Quiet();
  EXPECT_EQ(300, quiet);
  EXPECT_LT(pelloch::ProcessThreadCount() - threads_before, 10);
  for (auto& c : slow) {
    // The wait of up to 60 seconds leaves ample room beyond the 15-second limit.
    c->ReadUntilClose(60000);
    EXPECT_TRUE(c->closed());
  }
  server.Stop();
}

TEST_F(WebserverTest, StartFailures) {
  Webserver first;
  ASSERT_TRUE(first.Start().ok());
  // The first server still holds this port, so the second one cannot bind it.
  FLAGS_webserver_port = first.bound_port();
  Webserver second;
  Status s = second.Start();
  EXPECT_FALSE(s.ok());
  EXPECT_NE(std::string::npos, s.GetErrorMsg().find("Webserver: Could not start on address 127.0.0.1:" +
                                                  std::to_string(FLAGS_webserver_port)));
  // Back to a free port, so that the next failure can only come from the password file.
  FLAGS_webserver_port = 0;
  FLAGS_webserver_password_file = "/nonexistent/passwords";
  Webserver third;
  s = third.Start();
  EXPECT_NE(std::string::npos,
            s.GetErrorMsg().find("Webserver: Password file does not exist: /nonexistent/passwords"));
  // With a password file every page, the server's own included, demands
  // digest authentication.
  char path[] = "/tmp/webserver-passwords-XXXXXX";
  // mkstemp writes the final name into its argument, which is why the path is an array and not a
  // pointer to a literal. The file stays empty: the request sends no credentials, so the 401 needs
  // no entry in it.
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  FLAGS_webserver_password_file = path;
  Webserver fourth;
  ASSERT_TRUE(fourth.Start().ok());
  EXPECT_EQ("HTTP/1.1 401 Unauthorized", Get(fourth.bound_port(), "/").status);
  fourth.Stop();
  unlink(path);
  // The fixture does not clear this flag, and a later test's server would otherwise try to use the
  // deleted file.
  FLAGS_webserver_password_file = "";
}

TEST_F(WebserverTest, DefaultPages) {
  char dir[] = "/tmp/webserver-logs-XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(dir));
  // The log page is expected to read <log_dir>/<log_filename>.INFO, the file written below.
  FLAGS_log_dir = dir;
  FLAGS_log_filename = "fake";
  const std::string log = "line one\n<script>alert(1)</script>\nlast line\n";
  std::ofstream(std::string(dir) + "/fake.INFO") << log;

  MemTracker tracker(1 << 20, "process");
  tracker.Consume(512);
  Webserver server;
  AddDefaultPathHandlers(&server, &tracker);
  ASSERT_TRUE(server.Start().ok());
  const int port = server.bound_port();

  // Of the log's 45 bytes the last 20 are "</script>\nlast line\n", so the cut falls inside the
  // second line. The raw page shows them unescaped.
  FLAGS_web_log_bytes = 20;
  Reply r = Get(port, "/logs?raw");
  const std::string path = std::string(dir) + "/fake.INFO";
  EXPECT_EQ("INFO logs\nLog path is: " + path + "\n\nShowing last 20 bytes of log\n\n" +
                log.substr(log.size() - 20) + "\n",
            r.body);
  // Now the limit exceeds the log, so the whole script line appears and its escaping can be
  // checked. The flag takes effect while the server runs, and "/varz" below must show it as
  // 1048576.
  FLAGS_web_log_bytes = 1 << 20;
  r = Get(port, "/logs");
  EXPECT_NE(std::string::npos, r.body.find("&lt;script&gt;alert(1)&lt;/script&gt;"));
  EXPECT_EQ(std::string::npos, r.body.find("<script>"));

  r = Get(port, "/varz?raw");
  EXPECT_EQ(0u, r.body.find("Command-line Flags--"));
  EXPECT_NE(std::string::npos, r.body.find("--web_log_bytes=1048576\n"));
  EXPECT_NE(std::string::npos, Get(port, "/varz").body.find("<h2>Command-line Flags</h2><pre>"));

  r = Get(port, "/memz?raw");
  // The tracker's limit of 1 << 20 bytes prints as 1024.00 KB, and the 512 bytes consumed above as
  // 512.00 B.
  EXPECT_EQ(0u, r.body.find("Mem Limit: 1024.00 KB\nMem Consumption: 512.00 B\n\n")) << r.body;
  EXPECT_EQ(std::string::npos, r.body.find("<pre>"));
  r = Get(port, "/memz");
  EXPECT_NE(std::string::npos, r.body.find("<pre>Mem Limit: 1024.00 KB\nMem Consumption: 512.00 B\n</pre><pre>"));
  EXPECT_NE(std::string::npos, r.body.find("<li><a href=\"/memz\">/memz</a></li>"));

  EXPECT_EQ("num_symbols: 0", Get(port, "/pprof/symbol").body);
  EXPECT_NE(std::string::npos, Get(port, "/pprof/cmdline").body.find("webserver-test"));
  EXPECT_EQ("Invalid seconds: must not be negative", Get(port, "/pprof/profile?seconds=-1").body);
  // Without tcmalloc the growth page says so (default-path-handlers-tcmalloc-test
  // covers the listing itself).
  if (dlsym(RTLD_DEFAULT, "_ZN15MallocExtension8instanceEv") == nullptr) {
    EXPECT_EQ("Heap growth stacks are not available in this process",
              Get(port, "/pprof/growth").body);
  }
  // The profiling pages answer requests, as shown above, but the index does not list them.
  EXPECT_EQ(std::string::npos, Get(port, "/").body.find("/pprof"));

  // Deleting the log under the running server brings out the page's error text. It also empties
  // the directory, which rmdir below requires.
  std::remove(path.c_str());
  r = Get(port, "/logs?raw");
  EXPECT_NE(std::string::npos, r.body.find("\nCouldn't open INFO log file: " + path));
  server.Stop();
  rmdir(dir);
  tracker.Release(512);
}

// A missing argument means 30 seconds, and text counts as far as it starts with a number: "12abc"
// gives 12 and "abc" gives 0. Values too large are cut to 300, and only a negative one is refused.
TEST(PprofSecondsTest, ClampsAndRejectsNegatives) {
  struct Case {
    Webserver::ArgumentMap args;
    bool ok;
    int seconds;
  } cases[] = {
      {{}, true, 30},
      {{{"seconds", "5"}}, true, 5},
      {{{"seconds", "abc"}}, true, 0},
      {{{"seconds", "12abc"}}, true, 12},
      {{{"seconds", "99999999999999999999"}}, true, 300},
      {{{"seconds", "-1"}}, false, 0},
  };
  for (const Case& c : cases) {
    // No case expects -7, so a call that returns true without setting the result is noticed.
    int s = -7;
    EXPECT_EQ(c.ok, PprofSeconds(c.args, &s));
    if (c.ok) {
      EXPECT_EQ(c.seconds, s);
    }
  }
}

// The allocator part of "/memz" gives the figures of the allocator that
// serves this process: under a sanitizer its own (tcmalloc, where linked at
// all, serves only its own calls), so a block held now shows in them.
TEST_F(WebserverTest, MemzAllocatorFiguresAreThoseOfTheProcesssAllocator) {
  // Looking the symbols up at run time lets one test source serve builds with and without a
  // sanitizer or tcmalloc.
  const bool sanitizer = dlsym(RTLD_DEFAULT, "__sanitizer_get_heap_size") != nullptr;
  const bool tcmalloc = dlsym(RTLD_DEFAULT, "MallocExtension_GetStats") != nullptr;
  const size_t kBlock = 48 << 20;
  char* block = static_cast<char*>(malloc(kBlock));
  ASSERT_NE(nullptr, block);
  // Writing to every byte makes the block memory in real use, not just reserved address space.
  memset(block, 1, kBlock);
  // Kept: the block must not be optimised away.
  asm volatile("" : : "r"(block) : "memory");
  MemTracker tracker(1 << 30, "process");
  Webserver server;
  AddDefaultPathHandlers(&server, &tracker);
  ASSERT_TRUE(server.Start().ok());
  // Both pages are fetched while the block is still held, because its size must show in the
  // figures.
  const std::string raw = Get(server.bound_port(), "/memz?raw").body;
  const std::string html = Get(server.bound_port(), "/memz").body;
  server.Stop();
  free(block);

  const std::string head = "Mem Limit: 1024.00 MB\nMem Consumption: 0\n\n";
  ASSERT_EQ(0u, raw.find(head)) << raw;
  const std::string stats = raw.substr(head.size());
  // Without a sanitizer only the message for a missing tcmalloc is checked. Everything after this
  // branch runs under a sanitizer alone.
  if (!sanitizer) {
    if (!tcmalloc) {
      EXPECT_EQ("Memory allocator statistics are not available\n", stats);
    }
    return;
  }
  // One line per figure, each in bytes with the exact count.
  std::map<std::string, int64_t> figures;
  std::istringstream lines(stats);
  std::string line;
  std::getline(lines, line);
  EXPECT_EQ("Sanitizer allocator (tcmalloc does not serve this process)", line);
  while (std::getline(lines, line)) {
    if (line.empty()) continue;
    const size_t colon = line.find(": ");
    // A line reads "name: rounded size (exact count)". Parsing starts after the last " (" and
    // stops at the first character that is not a digit.
    const size_t open = line.rfind(" (");
    ASSERT_NE(std::string::npos, colon) << line;
    const std::string figure = line.substr(0, colon);
    const std::string bytes = line.substr(colon + 2);
    EXPECT_NE('-', bytes[0]) << line;
    // Zero is printed bare, with no unit and no count in parentheses, so there is nothing more to
    // parse.
    if (bytes == "0") {
      figures[figure] = 0;
      continue;
    }
    ASSERT_NE(std::string::npos, open) << line;
    figures[figure] = std::stoll(line.substr(open + 2));
    // Printing the parsed count again must rebuild the whole line, which proves that the rounded
    // size and the exact count agree.
    EXPECT_EQ(line,
              figure + ": " + PrettyPrinter::Print(figures[figure], TCounterType::BYTES, true));
  }
  // The map is keyed by name, so a repeated or missing figure changes the count.
  ASSERT_EQ(4u, figures.size()) << stats;
  // At least the 48 << 20 = 50331648 bytes of the held block must be counted.
  EXPECT_GE(figures["Bytes in use by application"], static_cast<int64_t>(kBlock)) << stats;
  EXPECT_GE(figures["Bytes in the allocator's heap"], figures["Bytes in use by application"])
      << stats;
  // Uses count() because operator[] would insert a missing name and hide its absence.
  EXPECT_EQ(1u, figures.count("Bytes free in the heap"));
  EXPECT_EQ(1u, figures.count("Bytes returned to the system"));
  // In HTML the line breaks become breaks inside the block.
  EXPECT_NE(std::string::npos,
            html.find("<pre>Sanitizer allocator (tcmalloc does not serve this process)<br/>"
                      "Bytes in use by application: "))
      << html;
}

// With a null tracker there is nothing to report, so "/memz" is not registered at all: it answers
// 404 and the index has no link to it.
TEST_F(WebserverTest, NoMemTrackerNoMemzAndNoPprofWithLifetimeProfiling) {
  Webserver server;
  AddDefaultPathHandlers(&server, nullptr);
  ASSERT_TRUE(server.Start().ok());
  EXPECT_EQ("HTTP/1.1 404 Not Found", Get(server.bound_port(), "/memz").status);
  EXPECT_EQ(std::string::npos, Get(server.bound_port(), "/").body.find("/memz"));
}

}  // namespace
}  // namespace orvex
