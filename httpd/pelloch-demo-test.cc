// Copyright (c) the Orvex developers.
//
// The engine as an operator runs it: the demo program in its own process,
// configured from the command line, serving a temporary document root to
// curl, and stopped by a signal.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "httpd/pelloch-test-util.h"

// Starts the demo program as a child process, learns its port from the first line it prints, sends
// it requests with curl and checks how it exits. DemoProcess holds the child's pid and the read
// end of its standard output. ReadPort goes first, because it blocks until the engine is up or the
// program has ended, and Finish goes last, because it reaps the child. The first test repeats the
// same requests for both stop signals, and the second gives arguments that end the program before
// it prints a port.
extern char** environ;

namespace pelloch {
namespace {

// A running demo program; its standard output is read through a pipe.
class DemoProcess {
 public:
  explicit DemoProcess(const std::vector<std::string>& args) {
    int out[2];
    // With O_CLOEXEC the child gets neither pipe end under its old number, only the copy on
    // standard output. When the pipe fails, pid_ and out_ keep their defaults, so ReadPort and
    // Finish both return -1.
    if (pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    std::vector<std::string> all = {PELLOCH_DEMO_PATH};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // argv points into the strings of 'all', so 'all' must be complete before this loop and live
    // until posix_spawn returns.
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, PELLOCH_DEMO_PATH, &actions, nullptr, argv.data(), environ) != 0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    // The child must hold the only write end. With this one left open, fgets in ReadPort would
    // never see the end of the output of a program that failed to start.
    close(out[1]);
    out_ = fdopen(out[0], "r");
  }
  ~DemoProcess() {
    // Finish sets pid_ to -1, so this runs only when a test left early, for example through
    // ASSERT_GT. SIGKILL cannot be blocked, so the wait ends.
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ != nullptr) fclose(out_);
  }

  // The port of the first "listening on port N" line, or -1 when the
  // program ended without one.
  int ReadPort() {
    char line[256];
    int port = -1;
    if (out_ != nullptr && fgets(line, sizeof(line), out_) != nullptr) {
      sscanf(line, "listening on port %d", &port);
    }
    return port;
  }

  // Sends 'sig' (when not 0) and returns the exit status, or -1 when the
  // program did not exit normally.
  int Finish(int sig) {
    if (pid_ <= 0) return -1;
    if (sig != 0) kill(pid_, sig);
    int status = 0;
    waitpid(pid_, &status, 0);
    // The pid is free for reuse once reaped, so the destructor must not signal it again.
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  FILE* out_ = nullptr;
};

class PellochDemoTest : public DocRootTest {};

TEST_F(PellochDemoTest, ServesADocumentRootAndStopsOnSignals) {
  std::string hundred;
  // Byte i is the letter i % 26, so bytes 0-9 are "abcdefghij" and bytes 90-99 are "mnopqrstuv"; a
  // range that starts at the wrong place shows.
  for (int i = 0; i < 100; ++i) hundred += static_cast<char>('a' + i % 26);
  Write("/data.txt", hundred, 0644);
  Mkdir("/dir");
  Write("/dir/b.txt", "b", 0644);
  Write("/dir/old.htpasswd", "user:realm:0123456789abcdef0123456789abcdef\n", 0644);
  Mkdir("/private");
  Write("/private/.htpasswd", "user:realm:0123456789abcdef0123456789abcdef\n", 0644);
  Write("/private/p.txt", "p", 0644);
  Write("/page.shtml", "[<!--#include file=\"data.txt\" -->]", 0644);

  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    DemoProcess demo({"document_root=" + root_, "listening_ports=127.0.0.1:0",
                      "enable_directory_listing=yes", "ssi_pattern=**.shtml"});
    const int port = demo.ReadPort();
    ASSERT_GT(port, 0);
    const std::string base = "http://127.0.0.1:" + std::to_string(port);
    auto curl = [&](const std::string& args) {
      return RunCommand("curl -s --max-time 20 " + args + " 2>&1");
    };

    struct Case {
      const char* what;
      std::string args;
      std::string expected;
    } cases[] = {
        {"file", "'" + base + "/data.txt'", hundred},
        {"range", "-r 0-9 '" + base + "/data.txt'", hundred.substr(0, 10)},
        {"suffix range", "-r 90- '" + base + "/data.txt'", hundred.substr(90)},
        {"unsatisfiable range", "-o /dev/null -w '%{http_code}' -r 200-300 '" + base +
                                    "/data.txt'",
         "416"},
        {"directory without slash",
         "-o /dev/null -w '%{http_code} %{redirect_url}' '" + base + "/dir'",
         "301 " + base + "/dir/"},
        {"PROPFIND depth 0", "-o /dev/null -w '%{http_code}' -X PROPFIND -H 'Depth: 0' '" +
                                 base + "/dir/'",
         "207"},
        {"passwords file", "-o /dev/null -w '%{http_code}' '" + base + "/dir/old.htpasswd'",
         "404"},
        {"protected directory", "-o /dev/null -w '%{http_code}' '" + base + "/private/p.txt'",
         "401"},
        {"server-side include", "'" + base + "/page.shtml'", "[" + hundred + "]"},
    };
    for (const Case& c : cases) {
      EXPECT_EQ(c.expected, curl(c.args)) << c.what;
    }
    const std::string listing = curl("'" + base + "/dir/'");
    EXPECT_NE(std::string::npos, listing.find("b.txt")) << listing;
    EXPECT_EQ(std::string::npos, listing.find("htpasswd")) << listing;
    // sed leaves the newline after the tag, which the substr below cuts off before the tag goes
    // into the If-None-Match header.
    const std::string etag =
        RunCommand("curl -sI '" + base + "/data.txt' | tr -d '\\r' | sed -n 's/^[Ee][Tt]ag: //p'");
    ASSERT_FALSE(etag.empty());
    EXPECT_EQ("304", curl("-o /dev/null -w '%{http_code}' -H 'If-None-Match: " +
                          etag.substr(0, etag.size() - 1) + "' '" + base + "/data.txt'"));

    // The demo blocks both signals before it prints its port, so a signal sent after ReadPort is
    // taken by sigwait and ends in status 0. Death by the signal itself would give -1.
    EXPECT_EQ(0, demo.Finish(sig));
  }
}

// Status 1 is for options that pl_start refuses. Status 2 is for an argument without "=" or with
// nothing before it, which main rejects before it starts the engine.
TEST_F(PellochDemoTest, BadCommandLinesFailToStart) {
  struct Case {
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {{"no_such_option=1", "listening_ports=127.0.0.1:0"}, 1},
      {{"listening_ports=127.0.0.1:99999"}, 1},
      {{"document_root=" + root_, "listening_ports"}, 2},
      {{"=value"}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    DemoProcess demo(c.args);
    EXPECT_EQ(-1, demo.ReadPort());
    // Finish(0) sends no signal, so the status is the one the program chose by itself.
    EXPECT_EQ(c.status, demo.Finish(0));
  }
}

}  // namespace
}  // namespace pelloch
