// Copyright (c) the Orvex developers.
//
// The common start-up as a process runs it: init-test-main is started with
// its own log directory and its exit code, output and logs are read.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "util/debug-util.h"
#include "util/network-util.h"
#include "util/scoped-temp-dir.h"
#include "util/test-util.h"

extern char** environ;

namespace orvex {
namespace {

namespace fs = std::filesystem;

const char PROGRAM_NAME[] = "init-test-main";

// One run of init-test-main; its output goes to files in 'dir'.
class Process {
 public:
  Process(const std::vector<std::string>& flags, const std::string& dir)
    : out_path_(dir + "/stdout"), err_path_(dir + "/stderr") {
    std::vector<std::string> args = {INIT_TEST_MAIN};
    args.insert(args.end(), flags.begin(), flags.end());
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(&arg[0]);
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_path_.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_path_.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    CHECK_EQ(0, rc) << "cannot start " << argv[0];
  }

  ~Process() {
    if (!waited_) {
      kill(pid_, SIGKILL);
      Wait();
    }
  }

  // The exit code, or -1 when the process did not exit by itself.
  int Wait() {
    int status = 0;
    CHECK_EQ(pid_, waitpid(pid_, &status, 0));
    waited_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  void Kill() { kill(pid_, SIGKILL); }

  pid_t pid() const { return pid_; }
  std::string out() const { return ReadFile(out_path_); }
  std::string err() const { return ReadFile(err_path_); }

 private:
  const std::string out_path_;
  const std::string err_path_;
  pid_t pid_ = -1;
  bool waited_ = false;
};

class InitTest : public testing::Test {
 protected:
  void SetUp() override {
    log_dir_ = dir_.path() + "/logs";
    fs::create_directory(log_dir_);
  }

  // Runs to the end; the exit code must be 'expected_exit'.
  void Run(const std::vector<std::string>& flags, int expected_exit = 0) {
    Process process(flags, dir_.path());
    pid_ = process.pid();
    int exit_code = process.Wait();
    out_ = process.out();
    err_ = process.err();
    ASSERT_EQ(expected_exit, exit_code) << "stdout:\n" << out_ << "\nstderr:\n" << err_;
  }

  std::string LogDirFlag() const { return "--log_dir=" + log_dir_; }

  // Fails unless each of 'texts' occurs in 'log', each after the one before.
  static void ExpectInOrder(const std::string& log, const std::vector<std::string>& texts) {
    size_t pos = 0;
    for (const std::string& text : texts) {
      size_t found = log.find(text, pos);
      ASSERT_NE(std::string::npos, found) << "'" << text << "' missing or out of order in:\n"
                                          << log;
      pos = found + text.size();
    }
  }

  ScopedTempDir dir_;
  std::string log_dir_;
  pid_t pid_ = -1;
  std::string out_;
  std::string err_;
};

TEST_F(InitTest, StartUpReport) {
  ASSERT_NO_FATAL_FAILURE(Run({LogDirFlag(), "--num_cores=3"}));
  const std::string info_link = log_dir_ + "/" + PROGRAM_NAME + ".INFO";
  EXPECT_EQ("INFO log: " + info_link + "\n", out_);
  ASSERT_TRUE(fs::is_symlink(info_link));

  // glog's own file name: program, host, user, "log", severity, time, pid.
  const std::string info_file = fs::read_symlink(info_link).filename();
  EXPECT_EQ(0, info_file.find(std::string(PROGRAM_NAME) + ".")) << info_file;
  EXPECT_NE(std::string::npos, info_file.find(".log.INFO.")) << info_file;
  EXPECT_EQ(std::to_string(pid_), info_file.substr(info_file.rfind('.') + 1));

  std::string hostname;
  ASSERT_TRUE(GetHostname(&hostname).ok());
  const std::string log = ReadFile(info_link);
  ExpectInOrder(log,
                {std::string(PROGRAM_NAME) + " version " + GetBuildVersion(false) + "\n",
                 "Using hostname: " + hostname + "\n",
                 "Flags (see also /varz are on debug webserver):\n",
                 "Cpu Info:", "Disk Info: ", "Physical Memory: ", "OS version: ",
                 "Process ID: " + std::to_string(pid_) + "\n"});
  // gflags lists flags by defining file, whose path depends on the build
  // folder; only their place between the header and the hardware counts.
  const size_t flags_begin = log.find("Flags (see also /varz");
  const size_t flags_end = log.find("Cpu Info:");
  for (const std::string& flag :
       {"\n--log_dir=" + log_dir_ + "\n", std::string("\n--num_cores=3\n")}) {
    size_t found = log.find(flag, flags_begin);
    EXPECT_TRUE(found != std::string::npos && found < flags_end) << flag << " not among the flags";
  }

  // Nothing is left of the probe that proved the directory writable.
  for (const auto& entry : fs::directory_iterator(log_dir_)) {
    EXPECT_EQ(0, entry.path().filename().string().find(PROGRAM_NAME)) << entry.path();
  }
}

TEST_F(InitTest, UnwritableLogDir) {
  ASSERT_NO_FATAL_FAILURE(Run({"--log_dir=/nonexistent"}, 1));
  EXPECT_EQ("Could not open file in log_dir /nonexistent: No such file or directory\n", err_);

  // Logging to stderr needs no directory.
  ASSERT_NO_FATAL_FAILURE(Run({"--log_dir=/nonexistent", "--logtostderr"}));
  EXPECT_NE(std::string::npos, err_.find("Process ID: " + std::to_string(pid_))) << err_;
}

TEST_F(InitTest, CommandLine) {
  ASSERT_NO_FATAL_FAILURE(Run({LogDirFlag(), "--hostname=node7.example"}));
  EXPECT_NE(std::string::npos,
            ReadFile(log_dir_ + "/" + PROGRAM_NAME + ".INFO").find(
                "Using hostname: node7.example\n"));

  ASSERT_NO_FATAL_FAILURE(Run({"--version"}));
  EXPECT_EQ(std::string(PROGRAM_NAME) + " version " + GetBuildVersion(false) + "\n", out_);

  ASSERT_NO_FATAL_FAILURE(Run({LogDirFlag(), "--no_such_flag=1"}, 1));
  EXPECT_NE(std::string::npos, err_.find("no_such_flag")) << err_;
}

TEST_F(InitTest, LogFilename) {
  ASSERT_NO_FATAL_FAILURE(Run({LogDirFlag(), "--log_filename=x", "--then=log-each-severity"}));
  EXPECT_EQ("INFO log: " + log_dir_ + "/x.INFO\n", out_);
  for (const char* severity : {"INFO", "WARNING", "ERROR"}) {
    const std::string link = log_dir_ + "/x." + severity;
    ASSERT_TRUE(fs::is_symlink(link)) << link;
    EXPECT_NE(std::string::npos,
              ReadFile(link).find("init-test-main error line"))
        << link;
  }
  EXPECT_FALSE(fs::exists(log_dir_ + "/" + PROGRAM_NAME + ".INFO"));
}

// Without a log directory the logs go to /tmp.
TEST_F(InitTest, DefaultLogDir) {
  const std::string base = "orvex-init-test-" + fs::path(dir_.path()).filename().string();
  ASSERT_NO_FATAL_FAILURE(Run({"--log_dir=", "--log_filename=" + base}));
  const std::string info_link = "/tmp/" + base + ".INFO";
  EXPECT_EQ("INFO log: " + info_link + "\n", out_);
  ASSERT_TRUE(fs::is_symlink(info_link));
  const fs::path info_file = fs::path("/tmp") / fs::read_symlink(info_link);
  EXPECT_NE(std::string::npos, ReadFile(info_file).find("Process ID: " + std::to_string(pid_)));
  fs::remove(info_file);
  fs::remove(info_link);
}

// Log lines are buffered for --logbufsecs seconds; the maintenance thread
// flushes them even when nothing else is logged.
TEST_F(InitTest, MaintenanceThreadFlushesLogs) {
  Process process({LogDirFlag(), "--logbufsecs=1", "--then=wait"}, dir_.path());
  const std::string info_link = log_dir_ + "/" + PROGRAM_NAME + ".INFO";
  // The flush is due after about a second; the wait is generous because a
  // loaded machine may be slow to start the process at all.
  EXPECT_TRUE(WaitFor([&info_link]() {
    return ReadFile(info_link).find("init-test-main waiting") != std::string::npos;
  })) << "stderr:\n" << process.err();
  process.Kill();
  EXPECT_EQ(-1, process.Wait());
}

// The maintenance thread reads the execution environment while main makes
// it; with no pause between its passes it races with the construction as
// much as it can (a ThreadSanitizer build reports any unsafe access).
TEST_F(InitTest, ExecEnvCreatedBesideMaintenanceThread) {
  ASSERT_NO_FATAL_FAILURE(Run({LogDirFlag(), "--logbufsecs=0", "--then=exec-env"}));
}

// The layers above the start-up (the execution environment) get their work
// done by the maintenance thread through its hook, every round.
TEST_F(InitTest, MaintenanceThreadRunsTheHook) {
  ASSERT_NO_FATAL_FAILURE(Run({LogDirFlag(), "--logbufsecs=0", "--then=hook"}));
  EXPECT_NE(std::string::npos, out_.find("maintenance hook ran")) << out_;
}

}  // namespace
}  // namespace orvex
