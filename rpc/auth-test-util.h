// Copyright (c) the Orvex developers.
//
// Test support of the authentication tests, which run a process per case.

#ifndef ORVEX_RPC_AUTH_TEST_UTIL_H
#define ORVEX_RPC_AUTH_TEST_UTIL_H

#include <stdio.h>

#include <string>

#include <glog/logging.h>

namespace orvex {

// Runs 'command' through the shell and returns its standard output and
// error together.
inline std::string RunCommand(const std::string& command) {
  FILE* f = popen((command + " 2>&1").c_str(), "r");
  CHECK(f != nullptr) << command;
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), f)) > 0) out.append(buf, n);
  pclose(f);
  return out;
}

}  // namespace orvex

#endif
