// Copyright (c) the Orvex developers.
//
// Operating-system services: running shell commands, and the CPU times of
// this process's threads.

#ifndef ORVEX_UTIL_OS_UTIL_H
#define ORVEX_UTIL_OS_UTIL_H

#include <cstdint>
#include <string>

#include "common/status.h"

namespace orvex {

// Runs 'cmd' through the shell and waits for it. True when it exits with 0;
// 'msg' then holds the first 1024 bytes of its standard output. Otherwise
// 'msg' holds an error text that quotes the command and that output.
bool RunShellProcess(const std::string& cmd, std::string* msg);

// Cumulative times of one thread, in nanoseconds.
struct ThreadStats {
  int64_t user_ns = 0;
  int64_t kernel_ns = 0;
  int64_t iowait_ns = 0;
};

// Reads the user, kernel and block-I/O wait times of the thread with kernel
// id 'tid' from /proc/self/task/<tid>/stat into '*stats' (not null).
Status GetThreadStats(int64_t tid, ThreadStats* stats);

// The parsing step of GetThreadStats: the text of one stat file and the
// clock-tick rate. Fields that do not parse leave their member unchanged.
Status ParseThreadStats(const std::string& stat_text, int64_t ticks_per_sec,
                        ThreadStats* stats);

}  // namespace orvex

#endif
