// Copyright (c) the Orvex developers.

#include <dirent.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "httpd/pelloch-test-util.h"

namespace pelloch {
namespace {

// The "stat" line of process 'pid', or "" once it is gone. A process that
// ends between the open and the read fails the read (ESRCH), which the
// stream reports by throwing.
std::string ReadStat(const std::string& pid) {
  try {
    return ReadFile("/proc/" + pid + "/stat");
  } catch (const std::ios_base::failure&) {
    return "";
  }
}

// Children of this process, zombies included.
int CountChildren() {
  int n = 0;
  DIR* d = opendir("/proc");
  if (d == nullptr) return -1;
  const std::string self = std::to_string(getpid());
  while (struct dirent* e = readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::string stat = ReadStat(e->d_name);
    // pid (comm) state ppid ...; comm may hold blanks, so parse after ')'.
    size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state, ppid;
    rest >> state >> ppid;
    if (ppid == self) ++n;
  }
  closedir(d);
  return n;
}

// True while process 'pid' exists and is not a zombie.
bool IsRunning(const std::string& pid) {
  std::string stat = ReadStat(pid);
  size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// "NAME=value" lines as a map.
std::map<std::string, std::string> ParseEnv(const std::string& text) {
  std::map<std::string, std::string> env;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    size_t eq = line.find('=');
    if (eq != std::string::npos) env[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return env;
}

constexpr char kEnvScript[] = "#!/bin/sh\nprintf 'Content-Type: text/plain\\r\\n\\r\\n'\nenv\n";

class CgiTest : public DocRootTest {
 protected:
  void SetUp() override {
    DocRootTest::SetUp();
    Mkdir("/cgi");
    Mkdir("/index");
    Mkdir("/private");
    Write("/cgi/env.cgi", kEnvScript, 0700);
    Write("/index/index.cgi", kEnvScript, 0700);
    Write("/private/env.cgi", kEnvScript, 0700);
    Write("/cgi/post.cgi",
          "#!/bin/sh\nprintf 'Content-Type: text/plain\\n\\nlength=%s\\n' \"$CONTENT_LENGTH\"\n"
          "cat\n",
          0700);
    Write("/cgi/hello.cgi", "#!/bin/sh\nprintf 'Content-Length: 6\\n\\nhello\\n'\n", 0700);
    Write("/cgi/unframed.cgi", "#!/bin/sh\nprintf 'Content-Type: text/plain\\n\\nopen end'\n",
          0700);
    Write("/cgi/status.cgi",
          "#!/bin/sh\nprintf 'Status: 404 Missing\\nContent-Type: text/plain\\n\\nnot here'\n",
          0700);
    Write("/cgi/location.cgi", "#!/bin/sh\nprintf 'Location: /elsewhere\\n\\n'\n", 0700);
    Write("/cgi/badstatus.cgi", "#!/bin/sh\nprintf 'Status: soon\\n\\n'\n", 0700);
    Write("/cgi/nohead.cgi", "#!/bin/sh\necho no head here\n", 0700);
    Write("/cgi/plain.cgi", "printf 'Content-Type: text/plain\\n\\nran as %s' \"$0\"\n", 0600);
    Write("/cgi/fds.cgi",
          "#!/bin/sh\nprintf 'Content-Type: text/plain\\n\\n'\n"
          "ls -l /proc/$$/fd\n",
          0700);
    Write("/cgi/hang.cgi",
          "#!/bin/sh\necho $$ > \"$DOCUMENT_ROOT/hang.pids\"\nsleep 60 &\n"
          "echo $! >> \"$DOCUMENT_ROOT/hang.pids\"\nwait\n",
          0700);
  }

  void TearDown() override {
    if (ctx_ != nullptr) pl_stop(ctx_);
    DocRootTest::TearDown();
  }

  bool Start(std::vector<const char*> options = {}) {
    options.insert(options.begin(), {"document_root", root_.c_str(), "listening_ports",
                                     "127.0.0.1:0", "authentication_domain", "cgi.test"});
    ctx_ = StartRaw(options);
    if (ctx_ == nullptr) return false;
    port_ = BoundPort(ctx_);
    return port_ > 0;
  }

  std::string Url(const std::string& uri) {
    return "'http://127.0.0.1:" + std::to_string(port_) + uri + "'";
  }

  // curl's output for 'args' (already quoted) with the engine's URL for 'uri'.
  std::string Curl(const std::string& args, const std::string& uri) {
    return RunCommand("curl -sS --max-time 30 " + args + " " + Url(uri));
  }

  std::string Raw(const std::string& request) {
    TestClient c(port_);
    c.Send(request);
    return c.ReadUntilClose();
  }

  pl_context* ctx_ = nullptr;
  int port_ = 0;
};

TEST_F(CgiTest, EnvironmentOfAProgram) {
  ASSERT_TRUE(Start({"cgi_environment", "CGI_EXTRA=1,CGI_OTHER=two words"}));
  const std::string evil = "$(touch " + root_ + "/pwned); `touch " + root_ + "/pwned2`";
  std::string out = Curl("-H 'X-Custom-Thing: 1' -H 'Content-Type: text/x-test' "
                         "-H 'Proxy: http://evil.example:1' -H 'Proxy=x: http://evil.example:2' "
                         "-H 'X-Evil: " + evil + "' -H 'X-Big: " + std::string(5000, 'b') +
                             "' -H 'X-After: after'",
                         "/cgi/env.cgi/extra//path?a=1&b=%20");
  std::map<std::string, std::string> env = ParseEnv(out);
  const std::string program = root_ + "/cgi/env.cgi";
  const std::map<std::string, std::string> want = {
      {"SERVER_NAME", "cgi.test"},
      {"SERVER_ROOT", root_},
      {"DOCUMENT_ROOT", root_},
      {"SERVER_SOFTWARE", "Pelloch/3.9"},
      {"GATEWAY_INTERFACE", "CGI/1.1"},
      {"SERVER_PROTOCOL", "HTTP/1.1"},
      {"REDIRECT_STATUS", "200"},
      {"SERVER_PORT", std::to_string(port_)},
      {"REQUEST_METHOD", "GET"},
      {"REMOTE_ADDR", "127.0.0.1"},
      {"REQUEST_URI", "/cgi/env.cgi/extra/path"},
      {"SCRIPT_NAME", "/cgi/env.cgi"},
      {"PATH_INFO", "/extra/path"},
      {"SCRIPT_FILENAME", program},
      {"PATH_TRANSLATED", program},
      {"HTTPS", "off"},
      {"CONTENT_TYPE", "text/x-test"},
      {"QUERY_STRING", "a=1&b=%20"},
      {"PATH", getenv("PATH") != nullptr ? getenv("PATH") : ""},
      {"HTTP_X_CUSTOM_THING", "1"},
      {"HTTP_CONTENT_TYPE", "text/x-test"},
      {"HTTP_X_EVIL", evil},
      {"HTTP_X_AFTER", "after"},
      {"CGI_EXTRA", "1"},
      {"CGI_OTHER", "two words"},
  };
  for (const auto& w : want) EXPECT_EQ(w.second, env[w.first]) << w.first << "\n" << out;
  EXPECT_EQ(0u, env.count("HTTP_PROXY")) << out;
  EXPECT_EQ(0u, env.count("REMOTE_USER"));
  EXPECT_EQ(0u, env.count("AUTH_TYPE"));
  EXPECT_EQ(0u, env.count("CONTENT_LENGTH"));
  EXPECT_EQ(0, env["HTTP_USER_AGENT"].compare(0, 5, "curl/"));
  EXPECT_GT(atoi(env["REMOTE_PORT"].c_str()), 0);
  // Client text reaches the program as data; nothing interpreted it.
  EXPECT_NE(0, access((root_ + "/pwned").c_str(), F_OK));
  EXPECT_NE(0, access((root_ + "/pwned2").c_str(), F_OK));
  // A header too big for the environment block is dropped and logged; the
  // entries after it still arrive.
  EXPECT_EQ(0u, env.count("HTTP_X_BIG"));
  EXPECT_NE(std::string::npos, LogText().find("addenv: CGI env buffer truncated for [HTTP_%s=%s]"));

  // An index program names itself in SCRIPT_NAME; no path info.
  env = ParseEnv(Curl("", "/index/"));
  EXPECT_EQ("/index/index.cgi", env["SCRIPT_NAME"]);
  EXPECT_EQ(0u, env.count("PATH_INFO"));
  EXPECT_EQ(0u, env.count("QUERY_STRING"));
}

TEST_F(CgiTest, HttpsOnATlsConnection) {
  const std::string pem = root_ + "/cert.pem";
  ASSERT_TRUE(WriteSelfSignedPem(pem));
  ASSERT_TRUE(Start({"listening_ports", "127.0.0.1:0s", "ssl_certificate", pem.c_str()}));
  std::map<std::string, std::string> env = ParseEnv(RunCommand(
      "curl -sS --max-time 30 --cacert " + pem + " 'https://localhost:" + std::to_string(port_) +
      "/cgi/env.cgi'"));
  EXPECT_EQ("on", env["HTTPS"]);
  EXPECT_EQ(std::to_string(port_), env["SERVER_PORT"]);
}

TEST_F(CgiTest, RemoteUserOnlyAfterDigestAuthentication) {
  ASSERT_EQ(1, pl_modify_passwords_file((root_ + "/private/.htpasswd").c_str(), "cgi.test",
                                        "alice", "secret"));
  ASSERT_TRUE(Start());
  EXPECT_EQ("401", CurlStatus(port_, "/private/env.cgi"));
  EXPECT_EQ("401", CurlStatus(port_, "/private/env.cgi", "--digest -u alice:wrong"));
  std::map<std::string, std::string> env =
      ParseEnv(Curl("--digest -u alice:secret", "/private/env.cgi"));
  EXPECT_EQ("alice", env["REMOTE_USER"]);
  EXPECT_EQ("Digest", env["AUTH_TYPE"]);
}

TEST_F(CgiTest, RequestBodies) {
  ASSERT_TRUE(Start());
  // More than a pipe holds, so the program reads while the engine writes.
  std::string body;
  for (int i = 0; i < 100000; ++i) body += static_cast<char>('a' + i % 26);
  Write("/body", body);
  const std::string file = "--data-binary @" + root_ + "/body";
  EXPECT_EQ("length=100000\n" + body, Curl(file, "/cgi/post.cgi"));

  // Without a length the body has no known end: 411, and the program never
  // runs.
  EXPECT_EQ("411", CurlStatus(port_, "/cgi/post.cgi",
                              "-H 'Transfer-Encoding: chunked' --data-binary x"));
  EXPECT_EQ("HTTP/1.1 411 Length Required",
            StatusLine(Raw("POST /cgi/post.cgi HTTP/1.1\r\n\r\n")));
  EXPECT_EQ("417", CurlStatus(port_, "/cgi/post.cgi", "-H 'Expect: later' --data-binary x"));

  // curl waits for the interim reply before it sends the body.
  std::string verbose = RunCommand("curl -sS -v --max-time 30 --expect100-timeout 20 "
                                   "-H 'Expect: 100-continue' " + file + " " +
                                   Url("/cgi/post.cgi") + " 2>&1");
  EXPECT_NE(std::string::npos, verbose.find("< HTTP/1.1 100 Continue")) << verbose;
  EXPECT_NE(std::string::npos, verbose.find("length=100000\n" + body.substr(0, 100)));

  // The interim reply comes before any of the body is read.
  TestClient c(port_);
  c.Send("POST /cgi/post.cgi HTTP/1.1\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
  EXPECT_EQ("HTTP/1.1 100 Continue\r\n\r\n", c.ReadUntil("\r\n\r\n"));
  c.Send("hello");
  std::string r = c.ReadUntilClose();
  EXPECT_EQ("HTTP/1.1 200 OK", StatusLine(r));
  EXPECT_NE(std::string::npos, r.find("\r\n\r\nlength=5\nhello"));
}

TEST_F(CgiTest, StatusLineFromTheProgramsHead) {
  ASSERT_TRUE(Start({"enable_keep_alive", "yes"}));
  struct Case {
    const char* uri;
    const char* status;
    const char* in_reply;
  } cases[] = {
      {"/cgi/status.cgi", "HTTP/1.1 404 Missing", "\r\n\r\nnot here"},
      {"/cgi/location.cgi", "HTTP/1.1 302 OK", "Location: /elsewhere\r\n"},
      {"/cgi/hello.cgi", "HTTP/1.1 200 OK",
       "Content-Length: 6\r\nConnection: close\r\n\r\nhello\n"},
      {"/cgi/badstatus.cgi", "HTTP/1.1 500 Internal Server Error", "bad Status: [soon]"},
      {"/cgi/nohead.cgi", "HTTP/1.1 500 Internal Server Error",
       "CGI program sent malformed or too big (>16384 bytes) HTTP headers: [no head here\n]"},
      {"/cgi/plain.cgi", "HTTP/1.1 500 Internal Server Error",
       "execve(plain.cgi): Permission denied"},
  };
  for (const Case& k : cases) {
    std::string r = Raw(std::string("GET ") + k.uri + " HTTP/1.1\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(k.status, StatusLine(r)) << k.uri;
    EXPECT_NE(std::string::npos, r.find(k.in_reply)) << k.uri << "\n" << r;
  }
  // The Status header is passed on as well, as curl shows.
  std::string out = Curl("-i", "/cgi/status.cgi");
  EXPECT_EQ("HTTP/1.1 404 Missing", StatusLine(out));
  EXPECT_NE(std::string::npos, out.find("Status: 404 Missing\r\n"));
  EXPECT_EQ("302", CurlStatus(port_, "/cgi/location.cgi"));
  // A program that cannot be started is logged.
  EXPECT_NE(std::string::npos,
            LogText().find("spawn_process: execve(plain.cgi): Permission denied"));

  // A program with a length keeps the connection; one without ends it.
  TestClient c(port_);
  c.Send("GET /cgi/hello.cgi HTTP/1.1\r\n\r\nGET /cgi/unframed.cgi HTTP/1.1\r\n\r\n"
         "GET /cgi/hello.cgi HTTP/1.1\r\n\r\n");
  std::string r = c.ReadUntilClose();
  EXPECT_EQ(1, TestClient::Count(r, "hello\n"));
  EXPECT_EQ(1, TestClient::Count(r, "open end"));
  EXPECT_TRUE(r.size() >= 8 && r.compare(r.size() - 8, 8, "open end") == 0) << r;
  // HEAD gets the head only.
  r = Raw("HEAD /cgi/hello.cgi HTTP/1.1\r\nConnection: close\r\n\r\n");
  EXPECT_EQ("HTTP/1.1 200 OK", StatusLine(r));
  EXPECT_EQ(r.size(), r.find("\r\n\r\n") + 4) << r;
}

// Descriptors of the engine (listening and client sockets, its wake-up
// pipe, other programs' pipes) stay out of a program: beyond its standard
// ones it holds only what this process itself passes on to every child.
TEST_F(CgiTest, ProgramGetsOnlyItsOwnDescriptors) {
  ASSERT_TRUE(Start());
  for (const char* request : {"GET /cgi/fds.cgi HTTP/1.1\r\n\r\n",
                              "POST /cgi/fds.cgi HTTP/1.1\r\nContent-Length: 0\r\n\r\n"}) {
    // Connected first: this process's own socket is passed on like the rest.
    TestClient c(port_);
    std::set<std::string> inherited;
    DIR* d = opendir("/proc/self/fd");
    ASSERT_NE(nullptr, d);
    while (struct dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::string fdinfo = ReadFile(std::string("/proc/self/fdinfo/") + e->d_name);
      size_t at = fdinfo.find("flags:");
      if (at == std::string::npos) continue;
      // O_CLOEXEC in the octal flags.
      if ((strtol(fdinfo.c_str() + at + 6, nullptr, 8) & 02000000) != 0) continue;
      char target[256];
      ssize_t n = readlink((std::string("/proc/self/fd/") + e->d_name).c_str(), target,
                           sizeof(target));
      if (n > 0) inherited.insert(std::string(target, n));
    }
    closedir(d);

    c.Send(request);
    std::string out = c.ReadUntilClose();
    std::istringstream in(out);
    std::string line;
    int pipes = 0;
    while (std::getline(in, line)) {
      size_t arrow = line.find(" -> ");
      if (arrow == std::string::npos) continue;
      std::string target = line.substr(arrow + 4);
      int fd = atoi(line.substr(line.rfind(' ', arrow - 1) + 1).c_str());
      if (fd == 1) {
        pipes += target.compare(0, 5, "pipe:") == 0;
      } else if (fd > 2 && (target.compare(0, 7, "socket:") == 0 ||
                            target.compare(0, 5, "pipe:") == 0)) {
        EXPECT_EQ(1u, inherited.count(target)) << fd << " " << target << "\n" << out;
      }
    }
    EXPECT_EQ(1, pipes) << out;
  }
}

TEST_F(CgiTest, InterpreterRunsAProgramWithoutExecuteBit) {
  ASSERT_TRUE(Start({"cgi_interpreter", "/bin/sh"}));
  EXPECT_EQ("ran as plain.cgi", Curl("", "/cgi/plain.cgi"));
}

TEST_F(CgiTest, ProgramsOnlyFromBelowTheDocumentRoot) {
  char outside[] = "/tmp/pelloch-outside-XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(outside));
  const std::string script = std::string(outside) + "/run.cgi";
  std::ofstream(script) << kEnvScript;
  chmod(script.c_str(), 0700);
  ASSERT_EQ(0, symlink(script.c_str(), (root_ + "/cgi/link.cgi").c_str()));
  ASSERT_EQ(0, symlink(outside, (root_ + "/cgi/linkdir").c_str()));
  ASSERT_EQ(0, symlink((root_ + "/cgi/env.cgi").c_str(), (root_ + "/cgi/inside.cgi").c_str()));
  ASSERT_TRUE(Start());
  EXPECT_EQ("403", CurlStatus(port_, "/cgi/link.cgi"));
  EXPECT_EQ("403", CurlStatus(port_, "/cgi/linkdir/run.cgi"));
  EXPECT_EQ("403", CurlStatus(port_, "/cgi/linkdir/run.cgi/info"));
  EXPECT_EQ("200", CurlStatus(port_, "/cgi/inside.cgi"));
  RunCommand(std::string("rm -rf ") + outside);
}

// The engine reaps its programs itself: no zombie is left even when the
// host sets SIGCHLD back to its default after start, and a program that
// hangs is killed, with what it started, once its time is up.
TEST_F(CgiTest, ProgramsAreReapedAndHungOnesKilled) {
  struct sigaction dfl, old;
  memset(&dfl, 0, sizeof(dfl));
  dfl.sa_handler = SIG_DFL;
  ASSERT_TRUE(Start({"num_threads", "8"}));
  sigaction(SIGCHLD, &dfl, &old);
  std::string out = RunCommand("curl -sS --no-progress-meter --max-time 60 --parallel --parallel-max 8 " +
                               Url("/cgi/hello.cgi?[1-50]"));
  EXPECT_EQ(50, TestClient::Count(out, "hello\n"));
  EXPECT_TRUE(Eventually([] { return CountChildren() == 0; })) << CountChildren();
  pl_stop(ctx_);

  // A short time for programs, so the hung one is ended soon.
  ASSERT_TRUE(Start({"request_timeout_ms", "1500"}));
  sigaction(SIGCHLD, &dfl, nullptr);
  EXPECT_EQ("504", CurlStatus(port_, "/cgi/hang.cgi", "--max-time 30"));
  std::istringstream pids(ReadFile(root_ + "/hang.pids"));
  std::string shell, sleeper;
  pids >> shell >> sleeper;
  ASSERT_FALSE(sleeper.empty());
  EXPECT_TRUE(Eventually([&] { return !IsRunning(shell) && !IsRunning(sleeper); }));
  EXPECT_TRUE(Eventually([] { return CountChildren() == 0; })) << CountChildren();
  EXPECT_NE(std::string::npos, LogText().find("did not finish within 1500 ms"));
  // Also while the program leaves a body bigger than a pipe unread.
  Write("/body", std::string(300000, 'x'));
  EXPECT_EQ("504", CurlStatus(port_, "/cgi/hang.cgi", "--max-time 30 --data-binary @" + root_ +
                                                          "/body"));
  EXPECT_TRUE(Eventually([] { return CountChildren() == 0; })) << CountChildren();

  sigaction(SIGCHLD, &old, nullptr);
}

// Stopping the engine ends a program that is still running.
TEST_F(CgiTest, StopEndsARunningProgram) {
  ASSERT_TRUE(Start());
  TestClient c(port_);
  c.Send("GET /cgi/hang.cgi HTTP/1.1\r\n\r\n");
  std::string shell, sleeper;
  ASSERT_TRUE(Eventually([&] {
    std::istringstream pids(ReadFile(root_ + "/hang.pids"));
    pids >> shell >> sleeper;
    return !sleeper.empty();
  }));
  pl_stop(ctx_);
  ctx_ = nullptr;
  EXPECT_TRUE(Eventually([&] { return !IsRunning(shell) && !IsRunning(sleeper); }));
}

}  // namespace
}  // namespace pelloch
