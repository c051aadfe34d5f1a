// Copyright (c) the Orvex developers.

#include "util/os-util.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include <glog/logging.h>

#include "util/error-util.h"

namespace orvex {

// Runs shell commands, and reads the CPU and block-I/O wait times of single threads from /proc;
// the two halves share no state. RunShellProcess reads the command's output to its end, keeps the
// first 1024 bytes and judges success by the exit status. GetThreadStats loads one thread's stat
// text and hands it to ParseThreadStats, which finds fields by position and turns clock ticks into
// nanoseconds.
bool RunShellProcess(const std::string& cmd, std::string* msg) {
  CHECK(msg != nullptr);
  const size_t kMaxOutput = 1024;
  errno = 0;
  FILE* fp = popen(cmd.c_str(), "r");
  if (fp == nullptr) {
    *msg = "Failed to execute shell cmd: '" + cmd + "', error was: " + GetStrErrMsg();
    return false;
  }
  // Read to the end: closing the pipe early would kill a command that
  // prints more with SIGPIPE and report it as failed.
  std::string output;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), fp)) > 0) {
    // Later bytes are read but dropped: after a first chunk of 1000 bytes and a second of 500,
    // only 24 of the second are kept.
    if (output.size() < kMaxOutput) {
      output.append(buf, std::min(n, kMaxOutput - output.size()));
    }
  }
  // Cleared so that the message does not quote a stale error: a command that just exits with 1
  // gives ''.
  errno = 0;
  int status = pclose(fp);
  if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    *msg = "Shell cmd: '" + cmd + "' exited with an error: '" + GetStrErrMsg()
        + "'. Output was: '" + output + "'";
    return false;
  }
  *msg = output;
  return true;
}


static const int64_t TICKS_PER_SEC = sysconf(_SC_CLK_TCK);

// Field numbers (from 0) of the stat file: utime, stime and
// delayacct_blkio_ticks.
static const int USER_TICKS = 13;
static const int KERNEL_TICKS = 14;
static const int IO_WAIT = 41;
static const size_t MIN_FIELDS = IO_WAIT + 1;

static void SplitAtBlanks(const std::string& text, std::vector<std::string>* fields) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t start = text.find_first_not_of(' ', pos);
    if (start == std::string::npos) break;
    size_t end = text.find(' ', start);
    if (end == std::string::npos) end = text.size();
    fields->push_back(text.substr(start, end - start));
    pos = end;
  }
}

static bool ParseInt64(const std::string& text, int64_t* value) {
  if (text.empty()) return false;
  char* end = nullptr;
  // strtoll reports overflow through errno, so a value left by an earlier call would make a good
  // number look bad.
  errno = 0;
  long long v = strtoll(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0') return false;
  *value = v;
  return true;
}

Status ParseThreadStats(const std::string& stat_text, int64_t ticks_per_sec,
                        ThreadStats* stats) {
  // Field 1 is the command name in parentheses, which may itself hold blanks
  // and parentheses; the fields after it start behind the last ')'.
  std::vector<std::string> fields;
  size_t open = stat_text.find('(');
  size_t close = stat_text.rfind(')');
  if (open != std::string::npos && close != std::string::npos && open < close) {
    SplitAtBlanks(stat_text.substr(0, open), &fields);
    // "812 (a (b) c) 2" gives "812", "(a (b) c)" and "2": the name stays one field, so the later
    // indexes hold.
    fields.push_back(stat_text.substr(open, close - open + 1));
    SplitAtBlanks(stat_text.substr(close + 1), &fields);
  } else {
    SplitAtBlanks(stat_text, &fields);
  }
  if (fields.size() < MIN_FIELDS) return Status("Unrecognised /proc format");

  // At 100 ticks per second a tick is 1e7 ns, so 250 ticks become 2500000000 ns.
  const double ns_per_tick = 1e9 / ticks_per_sec;
  int64_t ticks;
  if (ParseInt64(fields[USER_TICKS], &ticks)) stats->user_ns = ticks * ns_per_tick;
  if (ParseInt64(fields[KERNEL_TICKS], &ticks)) stats->kernel_ns = ticks * ns_per_tick;
  if (ParseInt64(fields[IO_WAIT], &ticks)) stats->iowait_ns = ticks * ns_per_tick;
  return Status::OK;
}

Status GetThreadStats(int64_t tid, ThreadStats* stats) {
  CHECK(stats != nullptr);
  // sysconf returns -1 on failure, and a rate of 0 or less gives no usable tick length.
  if (TICKS_PER_SEC <= 0) return Status("ThreadStats not supported");

  std::stringstream path;
  path << "/proc/self/task/" << tid << "/stat";
  struct stat st;
  if (stat(path.str().c_str(), &st) != 0) return Status("Thread path does not exist");
  std::ifstream proc_file(path.str().c_str());
  if (!proc_file.is_open()) return Status("Could not open ifstream");

  std::stringstream contents;
  contents << proc_file.rdbuf();
  return ParseThreadStats(contents.str(), TICKS_PER_SEC, stats);
}

}  // namespace orvex
