// Copyright (c) the Orvex developers.

#include "common/logging.h"

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <mutex>

#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_generators.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <gflags/gflags.h>

DECLARE_string(log_filename);

namespace orvex {

namespace {

std::mutex logging_lock;
bool logging_initialized = false;

const google::LogSeverity SEVERITIES[] = {google::GLOG_INFO, google::GLOG_WARNING,
                                         google::GLOG_ERROR, google::GLOG_FATAL};

// glog's own short name of the program: what follows the last '/'.
std::string ShortProgramName(const char* arg) {
  const char* slash = strrchr(arg, '/');
  return slash == nullptr ? arg : slash + 1;
}

}  // namespace

void InitGoogleLoggingSafe(const char* arg) {
  std::unique_lock<std::mutex> l(logging_lock);
  if (logging_initialized) return;

  if (!FLAGS_log_filename.empty()) {
    for (google::LogSeverity severity : SEVERITIES) {
      google::SetLogSymlink(severity, FLAGS_log_filename.c_str());
    }
  }

  if (FLAGS_log_dir.empty()) FLAGS_log_dir = "/tmp";

  // glog reports a log directory it cannot write to only as lost log lines;
  // prove it writable before handing it over.
  if (!FLAGS_logtostderr) {
    const std::string probe = FLAGS_log_dir + "/orvex_test_log." +
        boost::uuids::to_string(boost::uuids::random_generator()());
    FILE* file = fopen(probe.c_str(), "w");
    if (file == nullptr) {
      perror(("Could not open file in log_dir " + FLAGS_log_dir).c_str());
      l.unlock();
      exit(1);
    }
    fclose(file);
    unlink(probe.c_str());
  }

  google::InitGoogleLogging(arg);

  // Names the link GetFullLogFilename reports; glog's default link base is
  // this same short name.
  if (FLAGS_log_filename.empty()) FLAGS_log_filename = ShortProgramName(arg);

  logging_initialized = true;
}

void GetFullLogFilename(google::LogSeverity severity, std::string* filename) {
  *filename = FLAGS_log_dir + "/" + FLAGS_log_filename + "." +
      google::GetLogSeverityName(severity);
}

void ShutdownLogging() {
  std::lock_guard<std::mutex> l(logging_lock);
  google::ShutdownGoogleLogging();
}

void LogCommandLineFlags() {
  LOG(INFO) << "Flags (see also /varz are on debug webserver):" << std::endl
            << google::CommandlineFlagsIntoString();
}

}  // namespace orvex
