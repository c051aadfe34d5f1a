// Copyright (c) the Orvex developers.

#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include <gtest/gtest.h>

#include "httpd/pelloch-internal.h"
#include "httpd/pelloch-test-util.h"

namespace pelloch {
namespace {

// Tests digest authentication from end to end: passwords files are written by the htdigest tool
// and by the engine in turn, and then put to use by requests to a running engine. The nonce test
// swaps the engine's clock for a settable one, so that age limits are checked without waiting. The
// last test stands apart: it starts an engine in a forked child, inspects the user and groups the
// child ends up with, and passes the verdict back as an exit code.
class PellochPasswordsTest : public DocRootTest {
 protected:
  void SetUp() override {
    DocRootTest::SetUp();
    pw_ = root_ + "/passwords";
  }

  // Runs htdigest on the passwords file, the password given twice on its
  // standard input; without a terminal of its own it reads it from there.
  std::string Htdigest(const std::string& flags, const std::string& realm,
                       const std::string& user, const std::string& password) {
    // The values are pasted between single quotes, so none may contain one. setsid -w waits for
    // htdigest to finish, so the file is complete on return, and 2>&1 adds its messages to the
    // returned text, which a test searches.
    return RunCommand("printf '%s\\n%s\\n' '" + password + "' '" + password +
                      "' | setsid -w htdigest " + flags + " '" + pw_ + "' '" + realm + "' '" +
                      user + "' 2>&1");
  }

  std::string pw_;
};

TEST_F(PellochPasswordsTest, FilesWrittenByHtdigestAuthenticateCurl) {
  Htdigest("-c", "orvex-test", "alice", "pw-a");
  Htdigest("", "orvex-test", "bob", "pw-b");
  Htdigest("", "other-realm", "carol", "pw-c");
  // The first line is 50 characters long: 6 for "alice:", 11 for "orvex-test:", 32 hex digits and
  // the newline.
  ASSERT_EQ("alice:orvex-test:" + Md5Hex("alice:orvex-test:pw-a") + "\n",
            ReadFile(pw_).substr(0, 50));
  Engine e;
  ASSERT_TRUE(e.Start({"global_auth_file", pw_, "authentication_domain", "orvex-test"}));
  const int port = e.port();
  struct Case {
    const char* credentials;
    const char* status;
  } cases[] = {
      {"alice:pw-a", "200"}, {"bob:pw-b", "200"},   {"alice:pw-b", "401"},
      {"carol:pw-c", "401"},  // a user of another realm
      {"dave:pw-a", "401"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.status, CurlStatus(port, "/page", std::string("--digest -u ") + c.credentials))
        << c.credentials;
  }
}

TEST_F(PellochPasswordsTest, HtdigestEditsFilesWrittenByTheEngine) {
  ASSERT_EQ(1, pl_modify_passwords_file(pw_.c_str(), "orvex-test", "alice", "old"));
  ASSERT_EQ(1, pl_modify_passwords_file(pw_.c_str(), "orvex-test", "bob", "pw-b"));
  ASSERT_EQ(1, pl_modify_passwords_file(pw_.c_str(), "other-realm", "alice", "elsewhere"));
  const std::string bob = "bob:orvex-test:" + Md5Hex("bob:orvex-test:pw-b") + "\n";
  const std::string other = "alice:other-realm:" + Md5Hex("alice:other-realm:elsewhere") + "\n";
  // htdigest finds the engine's line for the user and changes it in place,
  // keeping every other line.
  EXPECT_NE(std::string::npos, Htdigest("", "orvex-test", "alice", "new")
                                   .find("Changing password for user alice in realm orvex-test"));
  EXPECT_EQ("alice:orvex-test:" + Md5Hex("alice:orvex-test:new") + "\n" + bob + other,
            ReadFile(pw_));
  // And the engine keeps htdigest's lines when it edits the file again.
  Htdigest("", "orvex-test", "erin", "pw-e");
  // A null password removes the line of bob in this realm; the others keep their order.
  ASSERT_EQ(1, pl_modify_passwords_file(pw_.c_str(), "orvex-test", "bob", nullptr));
  EXPECT_EQ("alice:orvex-test:" + Md5Hex("alice:orvex-test:new") + "\n" + other +
                "erin:orvex-test:" + Md5Hex("erin:orvex-test:pw-e") + "\n",
            ReadFile(pw_));

  Engine e;
  ASSERT_TRUE(e.Start({"global_auth_file", pw_, "authentication_domain", "orvex-test"}));
  EXPECT_EQ("200", CurlStatus(e.port(), "/page", "--digest -u alice:new"));
  EXPECT_EQ("401", CurlStatus(e.port(), "/page", "--digest -u alice:old"));
  EXPECT_EQ("200", CurlStatus(e.port(), "/page", "--digest -u erin:pw-e"));
  EXPECT_EQ("401", CurlStatus(e.port(), "/page", "--digest -u bob:pw-b"));
}

std::atomic<time_t> fake_now{0};
time_t FakeNow() { return fake_now.load(); }

// Installs the fake clock for one scope. The destructor puts back null, which stands for the real
// time, even when a failed ASSERT leaves the test early. Declare it before the engine, so that it
// is destroyed after it.
class NonceClock {
 public:
  NonceClock() { SetNonceClockForTesting(&FakeNow); }
  ~NonceClock() { SetNonceClockForTesting(nullptr); }
};

TEST_F(PellochPasswordsTest, ExpiredNoncesAreRefused) {
  ASSERT_EQ(1, pl_modify_passwords_file(pw_.c_str(), "orvex-test", "alice", "pw-a"));
  NonceClock clock;
  const time_t issued = 1800000000;
  fake_now = issued;
  Engine e;
  ASSERT_TRUE(e.Start({"global_auth_file", pw_, "authentication_domain", "orvex-test"}));
  TestClient c(e.port());
  c.Send("GET /page HTTP/1.1\r\n\r\n");
  const std::string challenge = c.ReadUntilClose();
  const std::string marker = "nonce=\"";
  // When the marker is missing this sum is meaningless; the assertion below ends the test before
  // it is used.
  const size_t at = challenge.find(marker) + marker.size();
  ASSERT_NE(std::string::npos, challenge.find(marker)) << challenge;
  const std::string nonce = challenge.substr(at, challenge.find('"', at) - at);
  ASSERT_EQ(std::to_string(issued) + ".", nonce.substr(0, 11));

  const std::string ha1 = Md5Hex("alice:orvex-test:pw-a");
  // These fields must be joined in the order CheckDigest joins them, and must equal the values
  // sent in the header below.
  const std::string response =
      Md5Hex(ha1 + ":" + nonce + ":00000001:c0ffee:auth:" + Md5Hex("GET:/page"));
  const std::string request =
      "GET /page HTTP/1.1\r\nAuthorization: Digest username=\"alice\", realm=\"orvex-test\", "
      "nonce=\"" + nonce + "\", uri=\"/page\", qop=auth, nc=00000001, cnonce=\"c0ffee\", "
      "response=\"" + response + "\"\r\n\r\n";
  // One unchanged request is sent at each time, so only the nonce's age can alter the answer. The
  // limit is inclusive: 300 seconds pass, 301 do not.
  struct Case {
    time_t now;
    const char* status;
  } cases[] = {
      {issued, "HTTP/1.1 200 OK"},
      {issued + 300, "HTTP/1.1 200 OK"},
      {issued + 301, "HTTP/1.1 401 Unauthorized"},  // expired
      {issued + 86400, "HTTP/1.1 401 Unauthorized"},
      {issued - 1, "HTTP/1.1 401 Unauthorized"},  // from the future
  };
  for (const Case& k : cases) {
    fake_now = k.now;
    EXPECT_EQ(k.status, StatusLine(Send(&e, request))) << k.now - issued;
  }
}

// Switching users leaves none of the starting user's supplementary groups.
TEST(PellochRunAsUserTest, SupplementaryGroupsAreDropped) {
  if (getuid() != 0) GTEST_SKIP() << "needs root";
  struct passwd* pw = getpwnam("nobody");
  ASSERT_NE(nullptr, pw);
  // Copied out at once, because getpwnam returns static storage that a later lookup may overwrite.
  const uid_t uid = pw->pw_uid;
  const gid_t gid = pw->pw_gid;
  // In a child, so that this process keeps its own user. An engine started
  // earlier in this process has the system reap children: undone here, so
  // that the child's status can be collected.
  void (*old_handler)(int) = signal(SIGCHLD, SIG_DFL);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Gives the child groups to lose; without them the check below could pass merely because the
    // process started with none.
    gid_t extra[] = {0, 4, 27};
    if (setgroups(3, extra) != 0) _exit(10);
    const char* options[] = {"listening_ports", "127.0.0.1:0", "run_as_user", "nobody", nullptr};
    pl_callbacks cb;
    memset(&cb, 0, sizeof(cb));
    pl_context* ctx = pl_start(&cb, nullptr, options);
    if (ctx == nullptr) _exit(11);
    gid_t groups[16];
    // With more than 16 groups this returns -1, which also ends in code 14.
    int n = getgroups(16, groups);
    int code = getuid() != uid || geteuid() != uid ? 12
               : getgid() != gid || getegid() != gid ? 13
               : n != 0 && !(n == 1 && groups[0] == gid) ? 14
               : 0;
    pl_stop(ctx);
    // _exit skips the exit handlers and the buffered output that the child inherited from the test
    // process.
    _exit(code);
  }
  int status = 0;
  pid_t waited = waitpid(child, &status, 0);
  // Restored before the assertions, since a failed ASSERT returns from the test immediately.
  signal(SIGCHLD, old_handler);
  ASSERT_EQ(child, waited);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));
}

}  // namespace
}  // namespace pelloch
