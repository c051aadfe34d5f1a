// Copyright (c) the Orvex developers.
//
// Set-up and naming of the process's glog files.

#ifndef ORVEX_COMMON_LOGGING_H
#define ORVEX_COMMON_LOGGING_H

#include <string>

#include <glog/logging.h>

namespace orvex {

// Sets up glog once per process; later calls return at once. Logs go to
// --log_dir ("/tmp" when empty), which must be writable: otherwise the
// process prints why on stderr and exits with code 1. With --log_filename
// the per-severity links are named after it; without, it becomes the
// program's short name.
void InitGoogleLoggingSafe(const char* arg);

// The path of glog's link to the current log file of 'severity':
// <log_dir>/<log_filename>.<SEVERITY>.
void GetFullLogFilename(google::LogSeverity severity, std::string* filename);

// Flushes and closes the log files.
void ShutdownLogging();

// Logs every flag with its current value, one "--name=value" per line.
void LogCommandLineFlags();

}  // namespace orvex

#endif
