// Copyright (c) the Orvex developers.
//
// Appends lines to a file in a directory and starts a new file, named after
// the current time, whenever the current one holds more than a set number of
// entries. The profile log and the audit event log are written through it.

#ifndef ORVEX_UTIL_SIMPLE_LOGGER_H
#define ORVEX_UTIL_SIMPLE_LOGGER_H

#include <cstdint>
#include <fstream>
#include <string>

#include "common/mutex.h"
#include "common/status.h"

namespace orvex {

// Makes sure 'log_dir' is a directory, creating it (not its parents) when
// nothing exists there.
Status InitLoggingDir(const std::string& log_dir);

// Appends and flushes may come from any thread.
class SimpleLogger {
 public:
  // Files are named 'log_dir'/'log_file_name_prefix' followed by the
  // milliseconds since the epoch (UTC) when the file was started. A file
  // holds at most 'max_entries_per_file' + 1 entries.
  SimpleLogger(const std::string& log_dir, const std::string& log_file_name_prefix,
               uint64_t max_entries_per_file);

  // Creates the directory if needed and opens the first file. Call once,
  // before the logger is shared.
  Status Init();

  // Writes 'entry' and a newline. Entries are buffered: they reach the file
  // at the latest at the next Flush(), file switch or destruction. An error
  // means that this entry, or one buffered before it, could not be written.
  Status AppendEntry(const std::string& entry);

  // Writes out the buffered entries and reopens the file. An error means
  // that entries appended since the last successful flush may be lost.
  Status Flush();

 private:
  // Sets log_file_name_ from the clock.
  void GenerateLogFileName() REQUIRES(log_file_lock_);

  // Writes out and closes the current file, if one is open; an error when
  // anything buffered could not be written.
  Status CloseFile() REQUIRES(log_file_lock_);

  // Opens log_file_name_ for appending, creating it when missing.
  Status OpenFile() REQUIRES(log_file_lock_);

  // CloseFile() and OpenFile(); the errors of both.
  Status FlushInternal() REQUIRES(log_file_lock_);

  // Guards the file and its name and count during appends, flushes and file
  // switches.
  Mutex log_file_lock_;
  const std::string log_dir_;
  const std::string log_file_name_prefix_;
  int64_t num_log_file_entries_ GUARDED_BY(log_file_lock_);
  const uint64_t max_entries_per_file_;
  std::ofstream log_file_ GUARDED_BY(log_file_lock_);
  // Empty until Init().
  std::string log_file_name_ GUARDED_BY(log_file_lock_);
};

}  // namespace orvex

#endif
