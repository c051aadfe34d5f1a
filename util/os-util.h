// Copyright (c) the Orvex developers.
//
// Facts about the threads of this process that only the OS knows.

#ifndef ORVEX_UTIL_OS_UTIL_H
#define ORVEX_UTIL_OS_UTIL_H

#include <cstdint>
#include <string>

#include "common/status.h"

namespace orvex {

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
