// Copyright (c) the Orvex developers.

#include "httpd/pelloch.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "httpd/pelloch-test-util.h"

namespace pelloch {
namespace {

// Threads of this process whose name starts with "pl_".
int CountEngineThreads() {
  // Linux lists one directory per thread under /proc/self/task, and the comm file in each holds
  // the thread's name. The count therefore covers every engine in the process, so tests that
  // expect an exact number must not leave another engine running.
  int n = 0;
  DIR* d = opendir("/proc/self/task");
  // -1 can't be mistaken for "no engine threads", so a check that expects 0 fails when the
  // directory can't be read.
  if (d == nullptr) return -1;
  while (struct dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    // A thread may end between readdir() and this open. The stream then fails, the name stays
    // empty and the thread is not counted.
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    if (name.compare(0, 3, "pl_") == 0) ++n;
  }
  closedir(d);
  return n;
}

// StartRaw() clears the collected log before it starts an engine, so each LogText() here speaks
// only of the start just above it. Options are passed as a flat list of name and value pairs.
TEST(PellochStartTest, OptionErrors) {
  EXPECT_EQ(nullptr, StartRaw({"no_such_option", "1"}));
  EXPECT_NE(std::string::npos, LogText().find("Invalid option: no_such_option"));
  // The null value sits where a string is expected, and StartRaw() adds its own terminator after
  // it. The engine has to tell a missing value from the end of the list.
  EXPECT_EQ(nullptr, StartRaw({"document_root", nullptr}));
  EXPECT_NE(std::string::npos, LogText().find("document_root: option value cannot be NULL"));
  // The port entry is valid, so a refused start must come from num_threads: zero workers and a
  // value that is not a number are both rejected.
  EXPECT_EQ(nullptr, StartRaw({"listening_ports", "127.0.0.1:0", "num_threads", "0"}));
  EXPECT_EQ(nullptr, StartRaw({"listening_ports", "127.0.0.1:0", "num_threads", "abc"}));
  // A repeated option is only a warning. The later value wins, so 7 replaces 3, and the engine
  // still starts.
  pl_context* ctx =
      StartRaw({"num_threads", "3", "listening_ports", "127.0.0.1:0", "num_threads", "7"});
  ASSERT_NE(nullptr, ctx);
  EXPECT_NE(std::string::npos, LogText().find("warning: num_threads: duplicate option"));
  EXPECT_STREQ("7", pl_get_option(ctx, "num_threads"));
  // Options that were not given read back as their defaults, and an unknown name gives null
  // instead of an empty string. A caller can so tell "empty" from "no such option".
  EXPECT_STREQ("", pl_get_option(ctx, "document_root"));
  EXPECT_STREQ("no", pl_get_option(ctx, "enable_keep_alive"));
  EXPECT_EQ(nullptr, pl_get_option(ctx, "no_such_option"));
  pl_stop(ctx);
  EXPECT_STREQ("3.9", pl_version());
  // The array alternates names and default values: entry 0 is an option's name and entry 1 is its
  // default.
  const char** names = pl_get_valid_option_names();
  EXPECT_STREQ("cgi_pattern", names[0]);
  EXPECT_STREQ("**.cgi$|**.pl$|**.php$", names[1]);
}

TEST(PellochStartTest, PortSpecs) {
  struct Case {
    const char* ports;
    bool ok;
    const char* message;
  } cases[] = {
      {"127.0.0.1:0", true, ""},
      {"0", true, ""},
      {"8080x", false, "set_ports_option: 8080x: invalid port spec. Expecting list of: "
                       "[IP_ADDRESS:]PORT[s|r]"},
      {"70000", false, "set_ports_option: 70000: invalid port spec"},
      {"abc", false, "set_ports_option: abc: invalid port spec"},
      {"127.0.0.1:0,abc", false, "set_ports_option: abc: invalid port spec"},
      {"127.0.0.1:0s", false, "Cannot add SSL socket, is -ssl_certificate option set?"},
  };
  for (const Case& c : cases) {
    pl_context* ctx = StartRaw({"listening_ports", c.ports});
    EXPECT_EQ(c.ok, ctx != nullptr) << c.ports;
    // An empty message is found at position 0 of every string, so the rows that should start check
    // only the result of the start.
    EXPECT_NE(std::string::npos, LogText().find(c.message)) << c.ports << ": " << LogText();
    if (ctx != nullptr) pl_stop(ctx);
  }
}

TEST(PellochStartTest, PortZeroIsReportedAndBusyPortFails) {
  pl_context* ctx = StartRaw({"listening_ports", "127.0.0.1:0"});
  ASSERT_NE(nullptr, ctx);
  sockaddr_in** addrs;
  int count;
  // The call returns 0 on success and hands over an allocated array of allocated addresses. The
  // caller frees both levels; with the count asserted to be 1, freeing entry 0 and then the array
  // is enough.
  ASSERT_EQ(0, pl_get_bound_addresses(ctx, &addrs, &count));
  ASSERT_EQ(1, count);
  int port = ntohs(addrs[0]->sin_port);
  EXPECT_GT(port, 0);
  // Address and port are in network byte order, hence htonl() here and ntohs() above.
  EXPECT_EQ(htonl(INADDR_LOOPBACK), addrs[0]->sin_addr.s_addr);
  free(addrs[0]);
  free(addrs);

  // The first engine is still running and holds the port, so binding the same address again must
  // fail. It may be stopped only after the second start has been tried.
  std::string spec = "127.0.0.1:" + std::to_string(port);
  EXPECT_EQ(nullptr, StartRaw({"listening_ports", spec.c_str()}));
  // 98 is Linux's value of EADDRINUSE, so the expected text holds on that platform only.
  EXPECT_NE(std::string::npos,
            LogText().find("set_ports_option: cannot bind to " + spec + ": 98 (Address already in use)"))
      << LogText();
  pl_stop(ctx);
}

// The passwords file is opened during the start, so a wrong path shows at once instead of at the
// first request that needs a login. The path must not exist on the test machine.
TEST(PellochStartTest, MissingGlobalPasswordsFileFailsStart) {
  const char* path = "/tmp/pelloch-no-such-passwords-file";
  EXPECT_EQ(nullptr, StartRaw({"listening_ports", "127.0.0.1:0", "global_auth_file", path}));
  EXPECT_NE(std::string::npos, LogText().find(std::string("Cannot open ") + path));
}

TEST(PellochStartTest, MalformedAccessListFailsAndDenialCloses) {
  // The entry lacks its leading "+" or "-", and the engine refuses to start instead of guessing
  // whether the subnet is allowed or denied.
  EXPECT_EQ(nullptr, StartRaw({"listening_ports", "127.0.0.1:0",
                               "access_control_list", "10.0.0.0/8"}));
  EXPECT_NE(std::string::npos, LogText().find("check_acl: subnet must be [+|-]x.x.x.x[/x]"));
  pl_context* ctx = StartRaw({"listening_ports", "127.0.0.1:0",
                              "access_control_list", "+10.0.0.0/8"});
  ASSERT_NE(nullptr, ctx);
  sockaddr_in** addrs;
  int count;
  ASSERT_EQ(0, pl_get_bound_addresses(ctx, &addrs, &count));
  TestClient c(ntohs(addrs[0]->sin_port));
  free(addrs[0]);
  free(addrs);
  // The result is ignored because the engine may have closed the connection before the bytes are
  // sent.
  c.Send("GET / HTTP/1.1\r\n\r\n");
  // A denied client gets no status line and no error page, just the close.
  EXPECT_EQ("", c.ReadUntilClose());
  EXPECT_TRUE(c.closed());
  // The message is logged by an engine thread while the test runs on its own, so the log is polled
  // instead of read once.
  EXPECT_TRUE(Eventually([] {
    return LogText().find("accept_new_connection: 127.0.0.1 is not allowed to connect") !=
           std::string::npos;
  }));
  pl_stop(ctx);
}

// One raw request and the reply expected for it. The status must equal the whole status line,
// while body_part may be found anywhere in the reply, head included.
struct HeadCase {
  std::string request;
  std::string status;
  std::string body_part;  // must appear in the reply
};

// The handler echoes the URI and query it is given, so the replies show what the engine made of
// the request line before dispatch. Requests it refuses never reach the handler, and the text
// looked for is then that of the error page.
TEST(PellochRequestTest, HeadsAndDispatch) {
  Engine e;
  ASSERT_TRUE(e.Start({}));
  // 16384 bytes of path plus the rest of the request line go past the largest head accepted; the
  // next test pins that limit exactly.
  const std::string big(16384, 'a');
  // The path is decoded and cleaned, the query is left alone: "/a%20b" becomes "/a b" but "a=%41"
  // stays as sent. Dots after a slash are dropped, not resolved to the parent, so "/a/../b" gives
  // "/a/b" and not "/b". Decoding comes before that cleaning, which is why "/%2e%2e/%2E%2e/etc"
  // ends as "/etc".
  HeadCase cases[] = {
      {"GET /a%20b?x=1 HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK", "uri=[/a b] query=[x=1]"},
      {"GET /a/../b HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK", "uri=[/a/b]"},
      {"GET //x//y HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK", "uri=[/x/y]"},
      {"GET /%2e%2e/%2E%2e/etc HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK", "uri=[/etc]"},
      {"GET /a\\..\\b HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK", "uri=[/a\\b]"},
      {"GET /q?a=%41 HTTP/1.0\r\n\r\n", "HTTP/1.1 200 OK", "query=[a=%41]"},
      {"GET / HTTP/2.0\r\n\r\n", "HTTP/1.1 505 Bad HTTP version", "Bad HTTP version: [2.0]"},
      {"GET x HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request", "Invalid URI: [x]"},
      {"get / HTTP/1.1\r\n\r\n", "HTTP/1.1 500 Server Error", "Bad request: [get"},
      {"PUT / HTTP/1.1\r\n\r\n", "HTTP/1.1 500 Server Error", "Bad request: [PUT"},
      {"DELETE / HTTP/1.1\r\n\r\n", "HTTP/1.1 500 Server Error", "Bad request"},
      {"OPTIONS * HTTP/1.1\r\n\r\n", "HTTP/1.1 500 Server Error", "Bad request"},
      {"GET / HTTP/1.1\r\nX: a\tb\r\n\r\n", "HTTP/1.1 500 Server Error",
       "Client closed connection"},
      {"GET / HTTP/1.1\r\nX: \x01\r\n\r\n", "HTTP/1.1 500 Server Error",
       "Client closed connection"},
      {"GET /" + big + " HTTP/1.1\r\n\r\n", "HTTP/1.1 500 Server Error", "Request Too Large"},
      {"GET / HTTP/1.1\r\nContent-Length: -5\r\n\r\n", "HTTP/1.1 500 Server Error",
       "Bad Content-Length"},
      {"POST /echo HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd",
       "HTTP/1.1 500 Server Error", "Conflicting Content-Length"},
      {"POST /echo HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", "HTTP/1.1 200 OK",
       "body=[hello]"},
      {"GET /echo HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK", "body=[]"},
  };
  // Each row has a connection of its own. Keep-alive is off by default, so the engine closes after
  // the reply and ReadUntilClose() returns the whole of it.
  for (const HeadCase& c : cases) {
    TestClient client(e.port());
    ASSERT_TRUE(client.connected());
    client.Send(c.request);
    std::string reply = client.ReadUntilClose();
    // Only the first 60 characters of a request are printed on failure, which keeps the 16 KB one
    // out of the output.
    EXPECT_EQ(c.status, StatusLine(reply)) << c.request.substr(0, 60);
    EXPECT_NE(std::string::npos, reply.find(c.body_part)) << c.request.substr(0, 60) << reply;
  }
}

TEST(PellochRequestTest, HeadOfExactlyBufferSizeWithItsEndingIsServed) {
  Engine e;
  ASSERT_TRUE(e.Start({}));
  std::string head = "GET /x HTTP/1.1\r\nX: ";
  // The 4 stands for the closing "\r\n\r\n". The text before the padding is 20 bytes long, so
  // 16360 bytes of padding bring the head to 20 + 16360 + 4 = 16384.
  head += std::string(16384 - head.size() - 4, 'b') + "\r\n\r\n";
  ASSERT_EQ(16384u, head.size());
  TestClient c(e.port());
  c.Send(head);
  EXPECT_EQ("HTTP/1.1 200 OK", StatusLine(c.ReadUntilClose()));
}

TEST(PellochRequestTest, ErrorPagesAreNotHtml) {
  Engine e;
  ASSERT_TRUE(e.Start({}));
  TestClient c(e.port());
  // The URI does not begin with "/" and is refused. The page for such a URI quotes it, as the
  // "Invalid URI: [x]" row above shows, so the reply must be typed as plain text and forbid the
  // browser to guess another type, or the tags could run as a page.
  c.Send("GET <script>alert(1)</script> HTTP/1.1\r\n\r\n");
  std::string reply = c.ReadUntilClose();
  EXPECT_EQ("HTTP/1.1 400 Bad Request", StatusLine(reply));
  EXPECT_NE(std::string::npos, reply.find("Content-Type: text/plain"));
  EXPECT_NE(std::string::npos, reply.find("X-Content-Type-Options: nosniff"));
}

TEST(PellochRequestTest, KeepAliveAndPipelining) {
  Engine e;
  ASSERT_TRUE(e.Start({"enable_keep_alive", "yes"}));
  {
    TestClient c(e.port());
    // Both requests arrive in one write. The bytes left over after the first head must be kept and
    // parsed as the second request, not thrown away with the first.
    c.Send("GET /one HTTP/1.1\r\nHost: x\r\n\r\nGET /two HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string reply = c.ReadUntil("uri=[/two]");
    EXPECT_NE(std::string::npos, reply.find("uri=[/one]"));
    EXPECT_NE(std::string::npos, reply.find("uri=[/two]"));
    EXPECT_FALSE(c.closed());
    // Still open for a third.
    c.Send("GET /three HTTP/1.1\r\n\r\n");
    EXPECT_NE(std::string::npos, c.ReadUntil("uri=[/three]").find("uri=[/three]"));
  }
  {
    TestClient c(e.port());
    // An HTTP/1.0 request without a Connection header is closed after its reply even though the
    // engine has keep-alive enabled.
    c.Send("GET /old HTTP/1.0\r\n\r\n");
    std::string reply = c.ReadUntilClose();
    EXPECT_NE(std::string::npos, reply.find("uri=[/old]"));
    EXPECT_TRUE(c.closed());
  }
  {
    // An error page keeps the connection when nothing forces it closed.
    TestClient c(e.port());
    // The unsupported version is answered with an error page, yet the request asks for keep-alive
    // and has no body of doubtful length. The request behind it can therefore still be found and
    // served.
    c.Send("GET / HTTP/2.0\r\nConnection: keep-alive\r\n\r\nGET /after HTTP/1.1\r\n\r\n");
    std::string reply = c.ReadUntil("uri=[/after]");
    EXPECT_NE(std::string::npos, reply.find("Connection: keep-alive")) << reply;
    EXPECT_NE(std::string::npos, reply.find("uri=[/after]"));
  }
}

// The handler reads a body only for "/echo", so "/ignore" leaves it untouched. The engine must
// then skip exactly Content-Length bytes or, where the end of the body isn't known, close the
// connection.
TEST(PellochRequestTest, UnreadBodyIsNeverParsedAsARequest) {
  Engine e;
  ASSERT_TRUE(e.Start({"enable_keep_alive", "yes"}));
  // The body is itself a complete request, so a body skipped too short or not at all would show up
  // as a reply for "/smuggled".
  const std::string smuggled = "GET /smuggled HTTP/1.1\r\n\r\n";
  // The added 20000 bytes push the body past the 16384 bytes of a head buffer, so part of it is
  // still in the socket when the handler returns.
  const std::string big_smuggled = smuggled + std::string(20000, 'z');
  struct Case {
    std::string request;
    bool stays_open;
  } cases[] = {
      // Body in the same packet as the head, ignored by the handler.
      {"POST /ignore HTTP/1.1\r\nContent-Length: " + std::to_string(smuggled.size()) +
           "\r\n\r\n" + smuggled + "GET /next HTTP/1.1\r\n\r\n",
       true},
      // Body longer than the buffer: the rest is read from the socket and dropped.
      {"POST /ignore HTTP/1.1\r\nContent-Length: " + std::to_string(big_smuggled.size()) +
           "\r\n\r\n" + big_smuggled + "GET /next HTTP/1.1\r\n\r\n",
       true},
      // No Content-Length on a POST: the body has no known end, so close.
      {"POST /ignore HTTP/1.1\r\n\r\n" + smuggled, false},
      // A chunked body is not decoded: close rather than read it as a head.
      {"POST /ignore HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n" +
           std::to_string(smuggled.size()) + "\r\n" + smuggled + "\r\n0\r\n\r\n",
       false},
  };
  for (const Case& c : cases) {
    TestClient client(e.port());
    client.Send(c.request);
    // A connection that stays open would never end a read until close, so those rows read up to
    // the reply of "/next", which also proves that parsing resumed at the right byte.
    std::string reply = c.stays_open ? client.ReadUntil("uri=[/next]") : client.ReadUntilClose();
    EXPECT_NE(std::string::npos, reply.find("uri=[/ignore]"));
    EXPECT_EQ(c.stays_open, reply.find("uri=[/next]") != std::string::npos);
    EXPECT_EQ(std::string::npos, reply.find("smuggled"));
  }
  // The handler records a request before it answers, so this also catches one that was dispatched
  // but whose reply the client never read.
  for (const std::string& s : e.Seen()) EXPECT_EQ(std::string::npos, s.find("smuggled")) << s;
}

// If the engine ignored a malformed length line, it would take the body for the next request. Each
// variant must instead be refused before dispatch and the connection closed, although keep-alive
// is on.
TEST(PellochRequestTest, HeaderLinesThatHideTheBodyLengthAreRefused) {
  Engine e;
  ASSERT_TRUE(e.Start({"enable_keep_alive", "yes"}));
  const std::string hidden = "GET /hidden HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string length = std::to_string(hidden.size());
  std::string many;
  // These 64 lines and the Host line come before Content-Length. A parser that silently dropped
  // the headers beyond its limit would lose the length, so too many lines must be an error of
  // their own.
  for (int i = 0; i < 64; ++i) many += "X-" + std::to_string(i) + ": v\r\n";
  struct Case {
    std::string head_lines;
    std::string status;
  } cases[] = {
      {"Content-Length : " + length + "\r\n", "HTTP/1.1 400 Bad Request"},
      {"Content-Length\t: " + length + "\r\n", "HTTP/1.1 500 Server Error"},  // control byte
      {"Content-Length " + length + "\r\n", "HTTP/1.1 400 Bad Request"},
      {" Content-Length: " + length + "\r\n", "HTTP/1.1 400 Bad Request"},
      {many + "Content-Length: " + length + "\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
  };
  for (const Case& c : cases) {
    TestClient client(e.port());
    // The hidden request is the body, then a plain request follows.
    client.Send("POST /outer HTTP/1.1\r\nHost: x\r\n" + c.head_lines + "\r\n" + hidden +
                "GET /after HTTP/1.1\r\nHost: x\r\n\r\n");
    // Reading to the close is part of the check: after a head that can't be trusted, nothing that
    // follows on the connection may be served.
    std::string reply = client.ReadUntilClose();
    EXPECT_EQ(c.status, StatusLine(reply)) << c.head_lines;
    EXPECT_TRUE(client.closed()) << c.head_lines;
    EXPECT_EQ(std::string::npos, reply.find("uri=[/hidden]")) << c.head_lines;
    EXPECT_EQ(std::string::npos, reply.find("uri=[/after]")) << c.head_lines;
  }
  // Not even the outer request reaches the handler, so the refusal comes before dispatch and not
  // after it.
  for (const std::string& s : e.Seen()) {
    EXPECT_EQ(std::string::npos, s.find("hidden")) << s;
    EXPECT_EQ(std::string::npos, s.find("outer")) << s;
  }
}

// Connections that send half a head and stop hold no worker: others are
// served meanwhile, and each is closed once its head time-out has passed.
TEST(PellochRequestTest, HalfHeadsHoldNoWorker) {
  Engine e;
  // Far longer than the clean request can take, even on a loaded machine.
  ASSERT_TRUE(e.Start({"request_head_timeout_ms", "15000"}));
  // Taken after the start, so threads the engine already runs cancel out in the difference below.
  const int threads_before = ProcessThreadCount();
  // 300 connections are many more than the 50 workers, so if each half head held one, the clean
  // request would have to wait for a time-out.
  auto slow = OpenHalfHeads(e.port(), 300);
  for (auto& c : slow) ASSERT_TRUE(c->connected());

  TestClient clean(e.port());
  clean.Send("GET /clean HTTP/1.1\r\n\r\n");
  std::string reply = clean.ReadUntilClose();
  EXPECT_NE(std::string::npos, reply.find("uri=[/clean]")) << reply;
  // Answered while every slow connection still waits for its time-out.
  int quiet = 0;
  for (auto& c : slow) quiet += c->Quiet();
  EXPECT_EQ(300, quiet);
  // The 50 workers the engine may start are not taken by the slow ones.
  EXPECT_LT(ProcessThreadCount() - threads_before, 10);

  for (auto& c : slow) {
    std::string answer = c->ReadUntilClose(60000);
    EXPECT_TRUE(c->closed());
    // A head that runs out of time gets an error page before the close, not just a dropped
    // connection.
    EXPECT_EQ("HTTP/1.1 500 Server Error", StatusLine(answer));
  }
  for (const std::string& s : e.Seen()) EXPECT_EQ(std::string::npos, s.find("/half")) << s;
}

TEST(PellochRequestTest, StopClosesConnectionsStillSendingTheirHead) {
  Engine e;
  ASSERT_TRUE(e.Start({"enable_keep_alive", "yes"}));
  // Two kinds of waiting connection are open when the engine stops: three in the middle of a head
  // and one idle after a finished request.
  auto slow = OpenHalfHeads(e.port(), 3);
  TestClient kept(e.port());
  kept.Send("GET /first HTTP/1.1\r\n\r\n");
  EXPECT_NE(std::string::npos, kept.ReadUntil("uri=[/first]").find("uri=[/first]"));
  // Stop() also clears the engine's context pointer, so the second Stop() from the destructor does
  // nothing.
  e.Stop();
  for (auto& c : slow) {
    // What is read doesn't matter here; the read only has to run into the close.
    c->ReadUntilClose();
    EXPECT_TRUE(c->closed());
  }
  kept.ReadUntilClose();
  EXPECT_TRUE(kept.closed());
}

// A kept-alive connection waits for its next head in the acceptor too.
TEST(PellochRequestTest, KeptAliveConnectionWaitsWithoutAWorker) {
  Engine e;
  // With a single worker, a waiting connection that held it would leave "/other" without an
  // answer.
  ASSERT_TRUE(e.Start({"enable_keep_alive", "yes", "num_threads", "1",
                       "request_head_timeout_ms", "15000"}));
  TestClient kept(e.port());
  // The first request and the start of the second arrive together. The connection must go back to
  // waiting with those early bytes kept.
  kept.Send("GET /first HTTP/1.1\r\n\r\nGET /second HTTP/1.1\r\nX-Half: ");
  EXPECT_NE(std::string::npos, kept.ReadUntil("uri=[/first]").find("uri=[/first]"));
  // The only worker is free for another connection.
  TestClient other(e.port());
  // Keep-alive is on, so the request asks for the close that ReadUntilClose() waits for.
  other.Send("GET /other HTTP/1.1\r\nConnection: close\r\n\r\n");
  EXPECT_NE(std::string::npos, other.ReadUntilClose().find("uri=[/other]"));
  EXPECT_TRUE(kept.Quiet());
  // The rest of the kept connection's head, with the bytes already sent.
  kept.Send("1\r\n\r\n");
  // This reply needs both parts joined: "X-Half: " from the first write and "1" with the blank
  // line from the second. Had the early bytes been lost, "1" would not be a request at all.
  EXPECT_NE(std::string::npos, kept.ReadUntil("uri=[/second]").find("uri=[/second]"));
}

TEST(PellochRequestTest, ThrottledRepliesSpreadOverSeconds) {
  Engine e;
  // The setting applies to all clients and limits each to 1,024 bytes a second.
  ASSERT_TRUE(e.Start({"throttle", "*=1k"}));
  TestClient c(e.port());
  auto start = std::chrono::steady_clock::now();
  c.Send("GET /big HTTP/1.1\r\n\r\n");
  std::string reply = c.ReadUntilClose();
  EXPECT_NE(std::string::npos, reply.find(std::string(3000, 'x')));
  // 3,000 bytes at 1,024 a second need at least two waits of a second.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

TEST(PellochRequestTest, SlowHeadHitsTheOverallDeadline) {
  Engine e;
  ASSERT_TRUE(e.Start({"request_timeout_ms", "600"}));
  TestClient c(e.port());
  // One byte at a time keeps every single read well inside the time-out.
  const std::string head = "GET / HTTP/1.1\r\nX-Padding: aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\r\n";
  auto start = std::chrono::steady_clock::now();
  // At 50 ms a byte, the 600 ms are used up after about 12 bytes, long before the text ends. A
  // time-out restarted by each read would not fire while bytes keep coming.
  for (char ch : head) {
    // Sending fails once the engine has closed the connection, and the loop need not go on.
    if (!c.Send(std::string(1, ch))) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::string reply = c.ReadUntilClose();
  EXPECT_NE(std::string::npos, reply.find("Client closed connection"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
}

TEST(PellochThreadTest, WorkersAreBoundedQueuedAndRetired) {
  Engine e;
  // Two workers for three clients: the third connection has to queue, not get a thread of its own.
  ASSERT_TRUE(e.Start({"num_threads", "2"}));
  EXPECT_TRUE(Eventually([] { return CountEngineThreads() == 1; }));  // the acceptor only
  std::vector<std::unique_ptr<TestClient>> clients;
  for (int i = 0; i < 3; ++i) {
    clients.emplace_back(new TestClient(e.port()));
    clients.back()->Send("GET /slow HTTP/1.1\r\n\r\n");
  }
  // in_slow() counts the requests that have entered "/slow" and never goes down. 2 therefore means
  // that both workers are now blocked in the handler, and 3 later on means that the queued request
  // ran as well.
  ASSERT_TRUE(Eventually([&] { return e.in_slow() == 2; }));
  // The third waits in the queue while both workers are busy.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(2, e.in_slow());
  // Two workers and the acceptor.
  EXPECT_EQ(3, CountEngineThreads());
  // The release is permanent, so the third request passes straight through when a worker picks it
  // up.
  e.Release();
  for (auto& c : clients) EXPECT_NE(std::string::npos, c->ReadUntilClose().find("uri=[/slow]"));
  EXPECT_EQ(3, e.in_slow());
  // Idle workers end after 3 seconds.
  EXPECT_TRUE(Eventually([] { return CountEngineThreads() == 1; }));
  e.Stop();
  // No polling here: the engine's threads must be gone by the time Stop() returns.
  EXPECT_EQ(0, CountEngineThreads());
}

TEST(PellochThreadTest, StopWithAClientStuckMidHead) {
  Engine e;
  ASSERT_TRUE(e.Start({}));  // request time-out 30 s
  TestClient c(e.port());
  c.Send("GET /x HT");
  ASSERT_TRUE(Eventually([] { return CountEngineThreads() == 2; }));
  auto start = std::chrono::steady_clock::now();
  e.Stop();
  // The limit lies well below the 30 seconds of the request time-out, so passing means that Stop()
  // interrupts the wait for the head and doesn't sit it out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(0, CountEngineThreads());
}

// Both engines serve at the same time and are stopped one after the other, which would bring out
// state shared between them by mistake.
TEST(PellochThreadTest, TwoEnginesInOneProcess) {
  Engine a, b;
  ASSERT_TRUE(a.Start({}));
  ASSERT_TRUE(b.Start({}));
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i) {
    // The index is captured by value because the loop changes it while threads start. Odd numbers
    // go to the first engine and even ones to the second, four clients each.
    threads.emplace_back([&, i] {
      TestClient c(i % 2 ? a.port() : b.port());
      c.Send("GET /x HTTP/1.1\r\n\r\n");
      if (c.ReadUntilClose().find("uri=[/x]") != std::string::npos) ok++;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(8, ok.load());
  a.Stop();
  b.Stop();
  // The thread count covers the whole process, so it can be 0 only after both engines have
  // stopped.
  EXPECT_EQ(0, CountEngineThreads());
}

// Fixture with a small tree to serve. It lies under "/files" because the test handler answers
// every other URI itself and leaves only that prefix to the engine's own file code.
class PellochFileTest : public DocRootTest {
 protected:
  void SetUp() override {
    DocRootTest::SetUp();
    Mkdir("/files");
    Mkdir("/files/dir");
    Mkdir("/files/index");
    std::string hundred;
    // The byte at offset i is the digit i % 10, so a range's expected body follows from its
    // offsets: bytes 90 to 99 read "0123456789".
    for (int i = 0; i < 100; ++i) hundred += static_cast<char>('0' + i % 10);
    Write("/files/hundred.txt", hundred);
    Write("/files/style.css", "body {}");
    Write("/files/index/index.html", "<p>index</p>");
    Mkdir("/files/locked");
    // The content is not a user line, so nobody can log in here. The file's presence alone makes
    // the directory ask for a login.
    Write("/files/locked/.htpasswd", "secret");
    // Write() gives files mode 0600 by default; a script needs the execute bit to be run.
    Write("/files/run.cgi", "#!/bin/sh\necho executed\n", 0700);
  }
};

TEST_F(PellochFileTest, ServesFilesWithTypesAndRanges) {
  Engine e;
  // Listings are on unless turned off, and the 403 for "/files/dir/" below depends on this
  // setting.
  ASSERT_TRUE(e.Start({"document_root", root_, "enable_directory_listing", "no"}));
  std::string r = Get(&e, "/files/hundred.txt");
  EXPECT_EQ("HTTP/1.1 200 OK", StatusLine(r));
  EXPECT_NE(std::string::npos, r.find("Content-Type: text/plain\r\n"));
  EXPECT_NE(std::string::npos, r.find("Content-Length: 100\r\n"));
  EXPECT_NE(std::string::npos, Get(&e, "/files/style.css").find("Content-Type: text/css\r\n"));

  // Both content_range and body are texts looked for anywhere in the reply, and an empty body
  // matches always. A body that begins with "\r\n\r\n" is tied to the end of the head, so the
  // content must start with those bytes. Positions are inclusive and count from 0, so 99 is the
  // last valid one of this file.
  struct Range {
    const char* header;
    const char* status;
    const char* content_range;
    const char* body;
  } ranges[] = {
      {"bytes=0-9", "HTTP/1.1 206 Partial Content", "bytes 0-9/100", "\r\n\r\n0123456789"},
      {"bytes=90-", "HTTP/1.1 206 Partial Content", "bytes 90-99/100", "\r\n\r\n0123456789"},
      {"bytes=0-500", "HTTP/1.1 206 Partial Content", "bytes 0-99/100", "Content-Length: 100"},
      {"bytes=200-", "HTTP/1.1 416 Requested Range Not Satisfiable", "bytes */100", ""},
      {"bytes=9-3", "HTTP/1.1 416 Requested Range Not Satisfiable", "bytes */100", ""},
      // The last position named is the size: clipped to the last byte.
      {"bytes=0-100", "HTTP/1.1 206 Partial Content", "bytes 0-99/100", "Content-Length: 100"},
      {"bytes=99-100", "HTTP/1.1 206 Partial Content", "bytes 99-99/100", "\r\n\r\n9"},
      {"bytes=100-100", "HTTP/1.1 416 Requested Range Not Satisfiable", "bytes */100", ""},
      // The last 0 bytes are no bytes; other suffix ranges are ignored.
      {"bytes=-0", "HTTP/1.1 416 Requested Range Not Satisfiable", "bytes */100", ""},
      {"bytes=-5", "HTTP/1.1 200 OK", "Content-Length: 100", "\r\n\r\n0123456789"},
  };
  for (const Range& rg : ranges) {
    // Get() adds only the blank line that ends the head, so each extra header must bring its own
    // line ending.
    r = Get(&e, "/files/hundred.txt", std::string("Range: ") + rg.header + "\r\n");
    EXPECT_EQ(rg.status, StatusLine(r)) << rg.header;
    EXPECT_NE(std::string::npos, r.find(rg.content_range)) << rg.header << r;
    EXPECT_NE(std::string::npos, r.find(rg.body)) << rg.header << r;
  }

  // Validators: the entity tag and the modification time of the reply.
  r = Get(&e, "/files/hundred.txt");
  // 6 and 15 are the lengths of "Etag: " and "Last-Modified: ". The values are cut up to the
  // line's end, quotes included, and sent back unchanged.
  const size_t tag_at = r.find("Etag: ") + 6;
  const std::string tag = r.substr(tag_at, r.find("\r\n", tag_at) - tag_at);
  const size_t lm_at = r.find("Last-Modified: ") + 15;
  const std::string modified = r.substr(lm_at, r.find("\r\n", lm_at) - lm_at);
  // A validator that matches the reply just received gives 304. One that doesn't match, lies
  // before the file's change or isn't a date gives the full file.
  struct Validator {
    std::string header;
    std::string status;
  } validators[] = {
      {"If-None-Match: " + tag, "HTTP/1.1 304 Not Modified"},
      {"If-None-Match: \"other\"", "HTTP/1.1 200 OK"},
      {"If-Modified-Since: " + modified, "HTTP/1.1 304 Not Modified"},
      {"If-Modified-Since: Mon, 01 Jan 2001 00:00:00 GMT", "HTTP/1.1 200 OK"},
      {"If-Modified-Since: garbage", "HTTP/1.1 200 OK"},
  };
  for (const Validator& v : validators) {
    r = Get(&e, "/files/hundred.txt", v.header + "\r\n");
    EXPECT_EQ(v.status, StatusLine(r)) << v.header;
    if (v.status.find("304") != std::string::npos) {
      // A 304 carries no content and says so in its length.
      EXPECT_NE(std::string::npos, r.find("Content-Length: 0\r\n")) << r;
    }
  }

  EXPECT_EQ("HTTP/1.1 404 Not Found", StatusLine(Get(&e, "/files/missing")));
  // A passwords file guards its own directory, itself included.
  EXPECT_EQ("HTTP/1.1 401 Unauthorized", StatusLine(Get(&e, "/files/locked/.htpasswd")));
  // After decoding, the dots are dropped, so the path stays below "/files/" and names a file that
  // does not exist there. Hence 404, not the system's file.
  EXPECT_EQ("HTTP/1.1 404 Not Found", StatusLine(Get(&e, "/files/%2e%2e/%2e%2e/etc/passwd")));
  // Without the final slash a browser would resolve relative links against the parent directory,
  // so the engine redirects to the form with the slash.
  r = Get(&e, "/files/dir");
  EXPECT_EQ("HTTP/1.1 301 Moved Permanently", StatusLine(r));
  EXPECT_NE(std::string::npos, r.find("Location: /files/dir/\r\n"));
  // The directory has no index file and listings are off, so nothing is left to send.
  EXPECT_EQ("HTTP/1.1 403 Directory Listing Denied", StatusLine(Get(&e, "/files/dir/")));
  EXPECT_NE(std::string::npos, Get(&e, "/files/index/").find("<p>index</p>"));
  // A script is run, never sent as a file; this one prints no CGI head.
  r = Get(&e, "/files/run.cgi");
  // The reply is searched for the script's source text, not its output: "echo executed" appears
  // only if the file was sent as it is.
  EXPECT_EQ(std::string::npos, r.find("echo executed"));
  EXPECT_EQ("HTTP/1.1 500 Internal Server Error", StatusLine(r));
}

TEST_F(PellochFileTest, WithScriptPatternsEmptyAScriptIsPlainData) {
  Engine e;
  // An empty pattern matches no name, so even an executable script is sent as an ordinary file.
  ASSERT_TRUE(e.Start({"document_root", root_, "cgi_pattern", "", "ssi_pattern", "",
                       "enable_dav", "no"}));
  std::string r = Get(&e, "/files/run.cgi");
  EXPECT_EQ("HTTP/1.1 200 OK", StatusLine(r));
  EXPECT_NE(std::string::npos, r.find("echo executed"));
  TestClient c(e.port());
  c.Send("PROPFIND /files/ HTTP/1.1\r\n\r\n");
  // With DAV turned off, its methods are refused by name before any file is looked at.
  EXPECT_EQ("HTTP/1.1 405 Method Not Allowed", StatusLine(c.ReadUntilClose()));
}

TEST(PellochTlsTest, ServesTlsAndRedirectsThePlainPort) {
  // This test doesn't use the document root fixture, so it makes its own directory and has to
  // remove it at the end.
  char dir[] = "/tmp/pelloch-tls-XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(dir));
  const std::string pem = std::string(dir) + "/cert.pem";
  ASSERT_TRUE(WriteSelfSignedPem(pem));
  Engine e;
  // The suffix "r" marks a port that redirects and "s" one that speaks TLS. Bound addresses come
  // in the order of the list, so index 0 is the plain port and index 1 the TLS port.
  ASSERT_TRUE(e.Start({"listening_ports", "127.0.0.1:0r,127.0.0.1:0s", "ssl_certificate", pem}));
  const int plain = e.port(0), tls = e.port(1);
  // curl really verifies the certificate: the file is passed as the trusted root, and the host
  // must be "localhost" because the certificate names it. Its error output is merged in so that a
  // failure explains itself.
  std::string out = RunCommand("curl -sS --max-time 20 --cacert " + pem +
                               " https://localhost:" + std::to_string(tls) + "/hello?x=1 2>&1");
  EXPECT_EQ("uri=[/hello] query=[x=1]", out);
  // TLS 1.1 is refused.
  out = RunCommand("curl -sS --max-time 20 --tls-max 1.1 --cacert " + pem +
                   " https://localhost:" + std::to_string(tls) + "/ -o /dev/null -w '%{http_code}' 2>/dev/null");
  // curl prints 000 when it got no HTTP reply, which is the case when the handshake fails.
  EXPECT_EQ("000", out);
  TestClient c(plain);
  c.Send("GET /hello?x=1 HTTP/1.1\r\nHost: myhost:" + std::to_string(plain) + "\r\n\r\n");
  std::string reply = c.ReadUntilClose();
  EXPECT_EQ("HTTP/1.1 302 Found", StatusLine(reply)) << reply;
  // The host comes from the request's Host header, but its port is replaced by that of the TLS
  // socket.
  EXPECT_NE(std::string::npos,
            reply.find("Location: https://myhost:" + std::to_string(tls) + "/hello\r\n"));
  TestClient d(plain);
  // With an empty Host header there is no name to send the client to, so the redirect uses the
  // address 127.0.0.1.
  d.Send("GET /a HTTP/1.1\r\nHost:\r\n\r\n");
  EXPECT_NE(std::string::npos,
            d.ReadUntilClose().find("Location: https://127.0.0.1:" + std::to_string(tls) + "/a"));
  e.Stop();
  RunCommand(std::string("rm -rf ") + dir);
}

// A TLS port needs a readable certificate, and the start fails with the path in the log instead of
// leaving that port unusable.
TEST(PellochTlsTest, BadCertificateFailsStart) {
  EXPECT_EQ(nullptr, StartRaw({"listening_ports", "127.0.0.1:0s", "ssl_certificate",
                               "/nonexistent/cert.pem"}));
  EXPECT_NE(std::string::npos, LogText().find("set_ssl_option: cannot open /nonexistent/cert.pem"));
}

// Fixture that uses the temporary root as a place for a passwords file and an access log. Neither
// exists at first; the tests or the engine create them, and the root's removal takes them along.
class PellochAuthTest : public DocRootTest {
 protected:
  void SetUp() override {
    DocRootTest::SetUp();
    dir_ = root_;
    pw_ = dir_ + "/passwords";
    log_ = dir_ + "/access.log";
  }

  std::string dir_, pw_, log_;
};

TEST_F(PellochAuthTest, ModifyPasswordsFileAddsChangesAndRemoves) {
  // The first call creates the file, as the fixture has only chosen its name.
  ASSERT_EQ(1, pl_modify_passwords_file(pw_.c_str(), "r1", "alice", "one"));
  ASSERT_EQ(1, pl_modify_passwords_file(pw_.c_str(), "r1", "bob", "two"));
  ASSERT_EQ(1, pl_modify_passwords_file(pw_.c_str(), "r2", "alice", "three"));
  // A line is user, realm and the MD5 of "user:realm:password". Entries are matched by user and
  // realm together, so alice has one line for each realm.
  EXPECT_EQ("alice:r1:" + Md5Hex("alice:r1:one") + "\nbob:r1:" + Md5Hex("bob:r1:two") +
                "\nalice:r2:" + Md5Hex("alice:r2:three") + "\n",
            ReadFile(pw_));
  // Lines this code does not understand survive edits; the mode is kept.
  std::ofstream(pw_, std::ios::app) << "# a comment\n";
  chmod(pw_.c_str(), 0640);
  // Setting the same password twice succeeds both times, an empty or null password removes the
  // user, and removing one who isn't there also counts as success. A changed entry keeps its place
  // in the file.
  ASSERT_EQ(1, pl_modify_passwords_file(pw_.c_str(), "r1", "alice", "new"));
  ASSERT_EQ(1, pl_modify_passwords_file(pw_.c_str(), "r1", "alice", "new"));
  ASSERT_EQ(1, pl_modify_passwords_file(pw_.c_str(), "r1", "bob", ""));
  ASSERT_EQ(1, pl_modify_passwords_file(pw_.c_str(), "r1", "nobody", nullptr));
  EXPECT_EQ("alice:r1:" + Md5Hex("alice:r1:new") + "\nalice:r2:" + Md5Hex("alice:r2:three") +
                "\n# a comment\n",
            ReadFile(pw_));
  struct stat st;
  ASSERT_EQ(0, stat(pw_.c_str(), &st));
  EXPECT_EQ(0640u, st.st_mode & 0777);
  // No temporary copy is left behind.
  EXPECT_EQ("passwords\n", RunCommand("ls -A " + dir_));
  // The directory doesn't exist, so the file can't be written and the call returns 0, not 1.
  EXPECT_EQ(0, pl_modify_passwords_file((dir_ + "/no/such/dir/pw").c_str(), "r", "u", "p"));
}

TEST_F(PellochAuthTest, DigestWithCurl) {
  ASSERT_EQ(1, pl_modify_passwords_file(pw_.c_str(), "orvex-test", "alice", "s3cret-pw"));
  ASSERT_EQ(1, pl_modify_passwords_file(pw_.c_str(), "elsewhere", "bob", "bobpw"));
  Engine e;
  ASSERT_TRUE(e.Start({"global_auth_file", pw_, "authentication_domain", "orvex-test",
                       "access_log_file", log_}));
  int port = e.port();
  // curl first gets the 401 with the challenge and then repeats the request with its answer; the
  // status printed is that of the last reply.
  EXPECT_EQ("200", CurlStatus(port, "/hello?x=1", "--digest -u alice:s3cret-pw"));
  EXPECT_EQ("401", CurlStatus(port, "/hello", "--digest -u alice:wrong"));
  EXPECT_EQ("401", CurlStatus(port, "/hello", "--digest -u bob:bobpw"));  // user of another realm
  // The password is right, but only the Digest scheme is accepted.
  EXPECT_EQ("401", CurlStatus(port, "/hello", "--basic -u alice:s3cret-pw"));
  EXPECT_EQ("401", CurlStatus(port, "/hello", ""));

  TestClient c(port);
  c.Send("GET /hello HTTP/1.1\r\n\r\n");
  std::string r = c.ReadUntilClose();
  EXPECT_EQ("HTTP/1.1 401 Unauthorized", StatusLine(r));
  // The nonce is cut out of a real challenge, because the cases below need one that this engine
  // issued.
  const std::string challenge = "realm=\"orvex-test\", nonce=\"";
  size_t at = r.find(challenge);
  ASSERT_NE(std::string::npos, at) << r;
  at += challenge.size();
  std::string nonce = r.substr(at, r.find('"', at) - at);
  // The nonce has two parts joined by a dot: the time of issue and a seal over it.
  ASSERT_NE(std::string::npos, nonce.find('.')) << nonce;
  // The issuing time with another time's seal.
  std::string moved = std::to_string(std::stoul(nonce) - 1) + nonce.substr(nonce.find('.'));

  // A correct response over a nonce this engine did not issue is refused,
  // and so is one whose uri is not the request's.
  auto digest = [](const std::string& n, const std::string& uri, const std::string& req_uri) {
    // The first hash is what a passwords file line stores. The response covers it with the nonce,
    // count, client nonce, qop and the hash of method and URI, in that order, so changing one of
    // them changes the result.
    std::string ha1 = Md5Hex("alice:orvex-test:s3cret-pw");
    std::string resp = Md5Hex(ha1 + ":" + n + ":00000001:abc:auth:" + Md5Hex("GET:" + uri));
    // The URI of the request line and the one that is hashed and named in the header are separate
    // arguments, so a case can make them differ while the response itself stays correct.
    return "GET " + req_uri + " HTTP/1.1\r\nAuthorization: Digest username=\"alice\", realm=\"" +
           "orvex-test\", nonce=\"" + n + "\", uri=\"" + uri + "\", qop=auth, nc=00000001, " +
           "cnonce=\"abc\", response=\"" + resp + "\"\r\n\r\n";
  };
  // The two URIs are compared after decoding: "%65" is "e", so "/h%65llo?q" matches "/hello?q".
  // The refused rows carry a response that is correct for their own nonce and URI, so only the
  // nonce or the URI can be the reason.
  struct Case {
    std::string nonce, uri, req_uri, status;
  } cases[] = {
      {nonce, "/hello", "/hello", "HTTP/1.1 200 OK"},
      {nonce, "/h%65llo?q", "/hello?q", "HTTP/1.1 200 OK"},
      {"12345", "/hello", "/hello", "HTTP/1.1 401 Unauthorized"},
      {moved, "/hello", "/hello", "HTTP/1.1 401 Unauthorized"},
      {nonce, "/other", "/hello", "HTTP/1.1 401 Unauthorized"},
  };
  for (const Case& k : cases) {
    TestClient d(port);
    d.Send(digest(k.nonce, k.uri, k.req_uri));
    EXPECT_EQ(k.status, StatusLine(d.ReadUntil("\r\n\r\n"))) << k.nonce << " " << k.uri;
  }
  e.Stop();
  // Read after Stop(), when no request can still be adding lines.
  std::string log = ReadFile(log_);
  EXPECT_NE(std::string::npos, log.find(" - alice [")) << log;
  // A failed attempt names nobody, and no password is ever written.
  EXPECT_EQ(std::string::npos, log.find(" - bob [")) << log;
  EXPECT_EQ(std::string::npos, log.find("s3cret-pw")) << log;
}

TEST_F(PellochFileTest, DirectoryListingIsEscapedSortedAndHidesPasswords) {
  Mkdir("/files/list");
  Mkdir("/files/list/zdir");
  // The name holds the characters that matter in HTML text and attributes: angle brackets, an
  // ampersand and a double quote.
  Write("/files/list/<b>x&y\".txt", "12");
  // 2000 bytes are 1.95 KB, which the listing rounds to "2.0k".
  Write("/files/list/a.txt", std::string(2000, 'a'));
  Write("/files/list/m.txt", "1");
  Write("/files/list/hidden.secret", "1");
  Write("/files/list/x.htpasswd", "1");
  Engine e;
  // The pattern hides only the ".secret" file; names ending in ".htpasswd" are left out without
  // being configured.
  ASSERT_TRUE(e.Start({"document_root", root_, "hide_files_patterns", "**.secret$"}));
  std::string r = Get(&e, "/files/list/");
  EXPECT_EQ("HTTP/1.1 200 OK", StatusLine(r));
  EXPECT_NE(std::string::npos, r.find("Content-Type: text/html; charset=utf-8\r\n"));
  // The crafted name arrives as text and as an encoded link, never as markup.
  EXPECT_EQ(std::string::npos, r.find("<b>")) << r;
  // The same name is escaped in two ways: percent-encoded in the link and with entities in the
  // visible text.
  EXPECT_NE(std::string::npos,
            r.find("<a href=\"/files/list/%3cb%3ex%26y%22.txt\">&lt;b&gt;x&amp;y&quot;.txt</a>"))
      << r;
  EXPECT_NE(std::string::npos, r.find("&nbsp;&nbsp;2.0k</td>")) << r;
  EXPECT_NE(std::string::npos, r.find("zdir/</a></td><td>&nbsp;")) << r;
  EXPECT_NE(std::string::npos, r.find("&nbsp;&nbsp;[DIRECTORY]")) << r;
  EXPECT_EQ(std::string::npos, r.find("htpasswd")) << r;
  EXPECT_EQ(std::string::npos, r.find("secret")) << r;
  // Directories first in either direction; then by the chosen key.
  auto order = [&](const std::string& query) {
    std::string page = Get(&e, "/files/list/" + query);
    std::vector<std::pair<size_t, std::string>> pos;
    // The closing "<" ties a match to the visible link text, as in the link itself a quote follows
    // the name. The order of the positions found is the order of the rows on the page.
    for (const char* n : {"zdir/<", "&lt;b&gt;", "a.txt<", "m.txt<"}) {
      pos.push_back({page.find(n), n});
    }
    std::sort(pos.begin(), pos.end());
    std::string out;
    for (const auto& p : pos) out += p.second.substr(0, 4) + " ";
    return out;
  };
  // By name, "<" sorts before the letters. By size the files hold 1, 2 and 2000 bytes, so
  // ascending order is m.txt, the "<b>" file, a.txt. The directory stays first throughout.
  EXPECT_EQ("zdir &lt; a.tx m.tx ", order(""));
  EXPECT_EQ("zdir m.tx a.tx &lt; ", order("?nd"));
  EXPECT_EQ("zdir m.tx &lt; a.tx ", order("?sa"));
  EXPECT_EQ("zdir a.tx &lt; m.tx ", order("?sd"));
  // The heading's link offers the opposite direction of the present sorting, so a second click
  // turns the list round.
  EXPECT_NE(std::string::npos, Get(&e, "/files/list/?nd").find("<a href=\"?na\">Name</a>"));
  // A listing of a directory whose URI carries markup escapes it too.
  Mkdir("/files/<i>");
  // The URI is decoded before it is used in the title, so the markup is there again and has to be
  // escaped on output.
  r = Get(&e, "/files/%3Ci%3E/");
  EXPECT_EQ("HTTP/1.1 200 OK", StatusLine(r));
  EXPECT_EQ(std::string::npos, r.find("<i>")) << r;
  EXPECT_NE(std::string::npos, r.find("Index of /files/&lt;i&gt;/")) << r;
}

TEST_F(PellochFileTest, PropfindListsEscapedReferences) {
  Mkdir("/files/dav");
  Write("/files/dav/<x>&.txt", "123");
  Write("/files/dav/a.secret", "");
  Engine e;
  ASSERT_TRUE(e.Start({"document_root", root_, "hide_files_patterns", "**.secret$"}));
  auto propfind = [&](const std::string& uri, const std::string& extra) {
    TestClient c(e.port());
    c.Send("PROPFIND " + uri + " HTTP/1.1\r\n" + extra + "\r\n");
    return c.ReadUntilClose();
  };
  // The directory is asked for without its final slash. Its own reference keeps that form, while
  // the references of its entries must still get a slash before the name.
  std::string r = propfind("/files/dav", "");
  EXPECT_EQ("HTTP/1.1 207 Multi-Status", StatusLine(r));
  EXPECT_NE(std::string::npos, r.find("<d:href>/files/dav</d:href><d:propstat><d:prop>"
                                      "<d:resourcetype><d:collection/></d:resourcetype>"))
      << r;
  EXPECT_NE(std::string::npos, r.find("<d:href>/files/dav/%3cx%3e%26.txt</d:href><d:propstat>"
                                      "<d:prop><d:resourcetype></d:resourcetype>"
                                      "<d:getcontentlength>3</d:getcontentlength>"))
      << r;
  EXPECT_EQ(std::string::npos, r.find("<x>")) << r;
  EXPECT_EQ(std::string::npos, r.find("secret")) << r;
  r = propfind("/files/dav/", "Depth: 0\r\n");
  // Depth 0 asks for the resource alone, so there is one response and the file in the directory is
  // not listed.
  EXPECT_EQ(1, TestClient::Count(r, "<d:response>")) << r;
  EXPECT_EQ("HTTP/1.1 404 Not Found", StatusLine(propfind("/files/dav/missing", "")));
  // A hidden file answers exactly like a missing one, so the reply doesn't reveal that it exists.
  EXPECT_EQ("HTTP/1.1 404 Not Found", StatusLine(propfind("/files/dav/a.secret", "")));
}

// Covers two sources of logins side by side: files named by the protect_uri option for a URI
// prefix, and a ".htpasswd" file that guards the directory it lies in.
TEST_F(PellochFileTest, ProtectUriDirectoryFilesAndMkcol) {
  std::string pw = root_ + "/protect-pw";
  ASSERT_EQ(1, pl_modify_passwords_file(pw.c_str(), "orvex-test", "alice", "pw1"));
  ASSERT_EQ(1, pl_modify_passwords_file((root_ + "/files/dir/.htpasswd").c_str(), "orvex-test",
                                        "carol", "pw2"));
  Write("/files/dir/a.txt", "in dir");
  Engine e;
  // The option is a comma-separated list of prefix=file pairs. The file given for "/gone" does not
  // exist.
  ASSERT_TRUE(e.Start({"document_root", root_, "authentication_domain", "orvex-test",
                       "protect_uri", "/secret=" + pw + ",/gone=" + root_ + "/missing"}));
  // Logins count only where their own file applies: carol is refused under "/secret" and alice in
  // "/files/dir", though both passwords are right. Even carol gets 404 for the passwords file
  // itself, since such names are never served.
  struct Case {
    std::string args, uri, code;
  } cases[] = {
      {"", "/secret/x", "401"},
      {"--digest -u alice:pw1", "/secret/x", "200"},
      {"--digest -u carol:pw2", "/secret/x", "401"},
      {"", "/gone/x", "401"},  // a named file that cannot be opened refuses
      {"", "/open", "200"},
      {"", "/files/hundred.txt", "200"},
      {"", "/files/dir/a.txt", "401"},
      {"", "/files/dir/", "401"},
      {"--digest -u carol:pw2", "/files/dir/a.txt", "200"},
      {"--digest -u carol:pw2", "/files/dir/.htpasswd", "404"},
      {"--digest -u alice:pw1", "/files/dir/a.txt", "401"},
      {"-X MKCOL", "/files/new", "401"},  // no put_delete_auth_file
  };
  for (const Case& k : cases) EXPECT_EQ(k.code, CurlStatus(e.port(), k.uri, k.args)) << k.args << " " << k.uri;
  // An entry of Seen() begins with the method, so finding "MKCOL" at position 0 would mean that
  // the refused request had reached the handler.
  for (const std::string& s : e.Seen()) EXPECT_NE(0u, s.find("MKCOL")) << s;
}

}  // namespace
}  // namespace pelloch
