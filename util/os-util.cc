// Copyright (c) the Orvex developers.

#include "util/os-util.h"

#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include <glog/logging.h>

#include "util/error-util.h"

namespace orvex {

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
    if (output.size() < kMaxOutput) {
      output.append(buf, std::min(n, kMaxOutput - output.size()));
    }
  }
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

}  // namespace orvex
