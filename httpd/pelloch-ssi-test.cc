// Copyright (c) the Orvex developers.

#include "httpd/pelloch-ssi.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "httpd/pelloch-child.h"
#include "httpd/pelloch-test-util.h"

namespace pelloch {
namespace {

// Files from a temporary directory, the output and the log in strings.
class FakeHost : public SsiHost {
 public:
  bool Open(const char* path, SsiSource* source) override {
    // Recorded before the lookup, so attempts that fail show up as well.
    opened.push_back(path);
    auto m = memory.find(path);
    if (m != memory.end()) {
      // The source borrows the string's bytes, so the map entry must stay unchanged while the
      // source is read.
      source->memory = m->second.data();
      source->size = m->second.size();
      return true;
    }
    // A failed open leaves errno set, which the processor puts into its log message.
    source->fd = open(path, O_RDONLY | O_CLOEXEC);
    return source->fd >= 0;
  }
  // Always takes everything, so no test here sees the processor stop on a short send.
  int64_t Send(const char* data, size_t len) override {
    out.append(data, len);
    return static_cast<int64_t>(len);
  }
  void Log(const char* message) override { log.push_back(message); }
  bool IsHidden(const char* path) override {
    std::string p = path;
    // The size test keeps p.size() - 9 from wrapping around on short paths.
    return p.size() >= 9 && p.compare(p.size() - 9, 9, ".htpasswd") == 0;
  }

  // Contents by full path, looked up before the disk.
  std::map<std::string, std::string> memory;
  std::vector<std::string> opened;
  std::string out;
  std::vector<std::string> log;
};

// The document root is a directory inside the temporary one, so that files
// outside it exist.
class SsiTest : public DocRootTest {
 protected:
  void SetUp() override {
    DocRootTest::SetUp();
    base_ = root_;
    doc_ = root_ + "/root";
    Mkdir("/root");
    Mkdir("/root/sub");
    Write("/root/plain.txt", "PLAIN");
    Write("/root/sub/part.txt", "PART");
    // The name is relative to this file's own directory, so it must resolve there even when a page
    // elsewhere includes it.
    Write("/root/sub/nested.shtml", "[n <!--#include file=\"part.txt\" -->]");
    Write("/root/sub/.htpasswd", "alice:realm:0123");
    Write("/outside.txt", "OUTSIDE");
    // The option keeps a pointer into doc_, so doc_ must not change after this.
    options_.document_root = doc_.c_str();
    // The double star crosses slashes and "$" ties the suffix to the end, so .shtml files at any
    // depth are processed and others are sent as they are.
    options_.ssi_pattern = "**.shtml$";
  }

  // Processes 'content' as the page doc_/sub/page.shtml.
  std::string Run(const std::string& content) {
    Write("/root/sub/page.shtml", content);
    return RunFile(doc_ + "/sub/page.shtml");
  }
  std::string RunFile(const std::string& path) {
    // A fresh host limits output, log and opened paths to this run. It also wipes any memory
    // contents set up beforehand.
    host_ = FakeHost();
    SsiSource source;
    EXPECT_TRUE(host_.Open(path.c_str(), &source));
    // The source is closed by the callee, so nothing is closed here.
    SendSsiFile(&host_, options_, path.c_str(), source, 0);
    return host_.out;
  }
  std::string Log() const {
    std::string all;
    for (const std::string& l : host_.log) all += l + "\n";
    return all;
  }

  std::string base_, doc_;
  SsiOptions options_;
  FakeHost host_;
};

TEST_F(SsiTest, DirectivesAndText) {
  const std::string big(20000, 'x');  // more than one buffer of text
  // The log field is a piece of the expected log, and an empty one demands an empty log. In the
  // last case the tag is given up at 8190 characters, 12 of them "<!--#include", so 8178 of the
  // x's vanish with it and the rest comes out as text.
  struct Case {
    std::string page, out, log;
  } cases[] = {
      {"a <b>c</b> <a href=\"x\">d</a>", "a <b>c</b> <a href=\"x\">d</a>", ""},
      {"<!-- comment --><!---->", "<!-- comment --><!---->", ""},
      {"<p", "<p", ""},
      {big + "<" + big, big + "<" + big, ""},
      {"[<!--#include virtual=\"plain.txt\" -->]", "[PLAIN]", ""},
      {"[<!--#include virtual=\"/sub/part.txt\" -->]", "[PART]", ""},
      {"[<!--#include file=\"part.txt\" -->]", "[PART]", ""},
      {"[<!--#include \"part.txt\" -->]", "[PART]", ""},
      {"[<!--#include abspath=\"" + std::string(".") + "\" -->]", "[]",
       "SSI #include outside the document root refused"},
      {"[<!--#include virtual=\"sub/nested.shtml\" -->]", "[[n PART]]", ""},
      // A tag that is not one opens the next one.
      {"<abcd<!--#include \"part.txt\"-->", "<abcdPART", ""},
      {"[<!--#include virtual=plain.txt -->]", "[]", "Bad SSI #include: [<!--#include "},
      {"[<!--#include virtual=\"nope.txt\" -->]", "[]", "Cannot open SSI #include: [<!--#"},
      {"[<!--#echo var=\"x\" -->]", "[]", "unknown SSI command: \"<!--#echo"},
      {"[<!--#exec \"echo no\" -->]", "[]", "SSI #exec is not enabled: [echo no]"},
      {"[<!--#exec echo -->]", "[]", "Bad SSI #exec: [<!--#exec echo -->]"},
      {"[<!--#include" + big + "-->]", "[" + big.substr(8190 - 12) + "-->]",
       "page.shtml: SSI tag is too large"},
  };
  for (const Case& c : cases) {
    // Failure messages show only the first 80 characters, since some pages run to tens of
    // thousands.
    EXPECT_EQ(c.out, Run(c.page)) << c.page.substr(0, 80);
    if (c.log.empty()) {
      EXPECT_EQ("", Log()) << c.page.substr(0, 80);
    } else {
      EXPECT_NE(std::string::npos, Log().find(c.log)) << c.page.substr(0, 80) << "\n" << Log();
    }
  }
}

TEST_F(SsiTest, IncludesNeverLeaveTheRootOrShowHiddenFiles) {
  // The one with "x" right after the root names a sibling directory whose path merely starts with
  // the root's, which a plain prefix test would let in.
  const std::string cases[] = {
      "<!--#include virtual=\"../outside.txt\" -->",
      "<!--#include virtual=\"sub/../../outside.txt\" -->",
      "<!--#include file=\"../../outside.txt\" -->",
      "<!--#include \"..\" -->",
      "<!--#include abspath=\"" + base_ + "/outside.txt\" -->",
      "<!--#include abspath=\"" + doc_ + "/../outside.txt\" -->",
      "<!--#include abspath=\"" + doc_ + "x/plain.txt\" -->",
      "<!--#include abspath=\"/etc/passwd\" -->",
  };
  for (const std::string& c : cases) {
    EXPECT_EQ("", Run(c)) << c;
    // The output would also be empty for a file that is just missing, so the log must show that
    // the refusal was the cause.
    EXPECT_NE(std::string::npos, Log().find("SSI #include outside the document root refused"))
        << c << "\n" << Log();
    // The refusal has to come before the host is asked to open anything.
    for (const std::string& o : host_.opened) {
      EXPECT_EQ(std::string::npos, o.find("outside")) << c;
      EXPECT_EQ(std::string::npos, o.find("passwd")) << c;
    }
  }
  // Inside the root an absolute name is fine; a passwords file never is.
  EXPECT_EQ("PLAIN", Run("<!--#include abspath=\"" + doc_ + "/plain.txt\" -->"));
  // SetUp created this file, so the empty output is not due to its absence.
  EXPECT_EQ("", Run("<!--#include file=\".htpasswd\" -->"));
  EXPECT_NE(std::string::npos, Log().find("SSI #include of a hidden file refused")) << Log();
}

TEST_F(SsiTest, SelfIncludeStopsAtTheDepthLimit) {
  Write("/root/sub/self.shtml", "x<!--#include file=\"self.shtml\" -->");
  // Levels 0 to kMaxSsiLevel each send one x, and the next level is refused before it reads
  // anything, hence the + 1.
  EXPECT_EQ(std::string(kMaxSsiLevel + 1, 'x'), RunFile(doc_ + "/sub/self.shtml"));
  ASSERT_EQ(1u, host_.log.size()) << Log();
  EXPECT_EQ("SSI #include level is too deep (" + doc_ + "/sub/self.shtml)", host_.log[0]);
}

TEST_F(SsiTest, HostSuppliedContent) {
  host_.memory[doc_ + "/mem.shtml"] = "m<!--#include virtual=\"plain.txt\" -->m";
  const std::string path = doc_ + "/mem.shtml";
  // A host of its own is used because RunFile would clear the memory map. The page comes from
  // memory while the file it includes comes from disk.
  FakeHost host;
  host.memory = host_.memory;
  SsiSource source;
  ASSERT_TRUE(host.Open(path.c_str(), &source));
  SendSsiFile(&host, options_, path.c_str(), source, 0);
  EXPECT_EQ("mPLAINm", host.out);
}

TEST_F(SsiTest, ExecRunsInThePageDirectoryWhenEnabled) {
  options_.allow_exec = true;
  // pwd shows the working directory, and cat finds part.txt only if that is the page's directory
  // and not the root.
  EXPECT_EQ("[" + doc_ + "/sub\nPART]", Run("[<!--#exec \"pwd; cat part.txt\" -->]"));
  EXPECT_EQ("", Log());
  // Output larger than a pipe's buffer arrives whole.
  EXPECT_EQ(std::string(200000, 'y'), Run("<!--#exec \"head -c 200000 /dev/zero | tr '\\0' y\" -->"));
  // A nonzero exit status does not disturb the text around the directive.
  EXPECT_EQ("[]", Run("[<!--#exec \"exit 3\" -->]"));
}

TEST_F(SsiTest, HungExecIsKilledAtItsDeadline) {
  options_.allow_exec = true;
  options_.exec_timeout_ms = 300;
  // Orphaned descendants are handed to this process instead of init, so the test can wait for them
  // itself.
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  auto start = std::chrono::steady_clock::now();
  // The shell prints its id, which is also its process group's; the
  // background sleep would keep the output open after the shell is gone.
  std::string out = Run("[<!--#exec \"echo $$; sleep 60 & sleep 60\" -->]");
  // Well under the 60 seconds of the sleeps, so finishing in time proves that the deadline ended
  // the command.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  EXPECT_NE(std::string::npos, Log().find("SSI #exec timed out after 300 ms")) << Log();
  ASSERT_EQ('[', out[0]) << out;
  // Skips the "[" that the page sends before the command's output.
  const pid_t group = atoi(out.c_str() + 1);
  // Guards the calls below: with a group of 1, kill(-1, 0) would address every process, and 0
  // would mean the test's own group.
  ASSERT_GT(group, 1) << out;
  // The page goes on after the killed command.
  EXPECT_EQ("]", out.substr(out.size() - 1));
  // Every process of the command is gone. (This process adopted the
  // background one when the shell died, so it reaps that one here.)
  while (waitpid(-group, nullptr, 0) > 0) {
  }
  // Signal 0 only probes. ESRCH means that the group has no process left, not even a zombie.
  EXPECT_EQ(-1, kill(-group, 0));
  EXPECT_EQ(ESRCH, errno);
  prctl(PR_SET_CHILD_SUBREAPER, 0);
}

// Start itself must report what goes wrong in the new process, naming the step, the path and the
// system's error text. The second call reuses the same object, so a failed Start has to leave it
// startable.
TEST(ChildProcessTest, StartFailuresAreReported) {
  ChildProcess child;
  std::string error;
  const char* argv[] = {"/bin/true", nullptr};
  EXPECT_FALSE(child.Start(argv, nullptr, "/nonexistent-dir", false, &error));
  EXPECT_EQ("chdir(/nonexistent-dir): No such file or directory", error);
  const char* missing[] = {"/nonexistent-program", nullptr};
  EXPECT_FALSE(child.Start(missing, nullptr, nullptr, false, &error));
  EXPECT_EQ("execve(/nonexistent-program): No such file or directory", error);
}

bool IsPipe(int fd) {
  char link[64] = "";
  std::string p = "/proc/self/fd/" + std::to_string(fd);
  // readlink adds no NUL, so the length it returns bounds the string. A closed descriptor gives -1
  // and counts as no pipe.
  ssize_t len = readlink(p.c_str(), link, sizeof(link) - 1);
  return len > 0 && std::string(link, len).compare(0, 5, "pipe:") == 0;
}

// Pipes at descriptors 3 and up that are not close-on-exec.
int InheritablePipes() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  while (struct dirent* e = readdir(d)) {
    int fd = atoi(e->d_name);
    // The scan's own directory descriptor is left out. The entries "." and ".." read as 0 and fall
    // below 3.
    if (fd >= 3 && fd != dirfd(d) && IsPipe(fd) && (fcntl(fd, F_GETFD) & FD_CLOEXEC) == 0) ++n;
  }
  closedir(d);
  return n;
}

// Collects output until Read returns 0 or less, so an error looks like the end. Each read gets a
// new deadline of 20 seconds.
std::string ReadAll(ChildProcess* child) {
  std::string out;
  char buf[4096];
  int n;
  while ((n = child->Read(buf, sizeof(buf), ChildProcess::NowMs() + 20000, nullptr)) > 0) {
    out.append(buf, n);
  }
  return out;
}

TEST(ChildProcessTest, PipesStayPrivateAndTheChildIsReaped) {
  // With SIGCHLD ignored the kernel reaps children on its own and a wait finds none, so both
  // settings are tried.
  for (bool ignore_sigchld : {false, true}) {
    struct sigaction old, sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = ignore_sigchld ? SIG_IGN : SIG_DFL;
    sigaction(SIGCHLD, &sa, &old);
    std::string error;
    {
      ChildProcess child;
      const char* argv[] = {"/bin/cat", nullptr};
      ASSERT_TRUE(child.Start(argv, nullptr, nullptr, true, &error)) << error;
      ASSERT_EQ(5, write(child.stdin_fd(), "hello", 5));
      // cat ends only when its input does, so without this ReadAll would wait until its deadline.
      child.CloseStdin();
      EXPECT_EQ("hello", ReadAll(&child));
      // Taken before Kill so that the id can still be probed afterwards.
      const pid_t pid = child.pid();
      child.Kill();
      EXPECT_EQ(-1, kill(pid, 0));  // neither running nor a zombie
      EXPECT_EQ(ESRCH, errno);
    }
    {
      // A child sees its standard input and output pipes and no other pipe
      // of this process (standard error is the test runner's, maybe a pipe).
      ChildProcess child;
      const char* argv[] = {"/bin/ls", "-l", "/proc/self/fd/", nullptr};
      ASSERT_TRUE(child.Start(argv, nullptr, nullptr, true, &error)) << error;
      // Normally 2, or 3 when standard error is a pipe. Pipes this process was itself started with
      // may be inherited rightly, so they are added.
      const int expected = 2 + InheritablePipes() + IsPipe(2);
      const std::string out = ReadAll(&child);
      int pipes = 0;
      for (size_t p = out.find("-> pipe:"); p != std::string::npos; p = out.find("-> pipe:", p + 1)) {
        ++pipes;
      }
      EXPECT_EQ(expected, pipes) << out;
    }
    // Puts back the disposition the test runner had.
    sigaction(SIGCHLD, &old, nullptr);
  }
}

}  // namespace
}  // namespace pelloch
