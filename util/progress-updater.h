// Copyright (c) the Orvex developers.
//
// Counts the completed units of a labelled task that many threads advance at
// once, and writes a verbose log line whenever the completed share has grown
// by more than a set number of percent since the last line.

#ifndef ORVEX_UTIL_PROGRESS_UPDATER_H
#define ORVEX_UTIL_PROGRESS_UPDATER_H

#include <cstdint>
#include <string>

#include "util/atomic.h"

namespace orvex {

// Copyable: a copy takes the counts as they are at that moment.
class ProgressUpdater {
 public:
  // 'update_period' is the rise in percent that a new log line must exceed.
  ProgressUpdater(const std::string& label, int64_t total, int update_period = 1);
  ProgressUpdater();

  // Adds 'delta' (>= 0) completed units; safe from any thread without a
  // lock. Two threads may log the same step, but no unit is lost. Once the
  // total is reached every non-zero update logs the 100% line.
  void Update(int64_t delta);

  // "<label>: <p>% Complete (<n> out of <total>)", or
  // "<label> 100% Complete (<n> out of <total>)" once n reaches the total.
  std::string ToString() const;

  int64_t total() const { return total_; }
  int64_t num_complete() const { return num_complete_; }
  bool done() const { return num_complete() >= total_; }
  // Negative when more units than the total were reported.
  int64_t remaining() const { return total_ - num_complete(); }

 private:
  // The text of the line for 'num_complete' units.
  std::string ProgressText(int64_t num_complete, int percentage) const;

  // The completed share in whole percent (truncated); only below the total.
  int Percentage(int64_t num_complete) const;

  std::string label_;
  // The verbose level of the log lines.
  int logging_level_;
  int64_t total_;
  int update_period_;
  AtomicInt<int64_t> num_complete_;
  // Changed only by compare-and-swap.
  AtomicInt<int> last_output_percentage_;
};

}  // namespace orvex

#endif
