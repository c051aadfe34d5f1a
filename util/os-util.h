// Copyright (c) the Orvex developers.
//
// Operating-system services: running shell commands.

#ifndef ORVEX_UTIL_OS_UTIL_H
#define ORVEX_UTIL_OS_UTIL_H

#include <string>

namespace orvex {

// Runs 'cmd' through the shell and waits for it. True when it exits with 0;
// 'msg' then holds the first 1024 bytes of its standard output. Otherwise
// 'msg' holds an error text that quotes the command and that output.
bool RunShellProcess(const std::string& cmd, std::string* msg);

}  // namespace orvex

#endif
