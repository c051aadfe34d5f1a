// Copyright (c) the Orvex developers.
//
// For tests: collects the log lines written while it exists.

#ifndef ORVEX_UTIL_LOG_CAPTURE_H
#define ORVEX_UTIL_LOG_CAPTURE_H

#include <stdlib.h>
#include <time.h>

#include <mutex>
#include <string>
#include <vector>

#include <glog/logging.h>

namespace orvex {

// Raises the verbose level to 'verbose_level' for its lifetime. Create it
// before starting threads that log, and destroy it after they have ended.
class LogCapture : public google::LogSink {
 public:
  explicit LogCapture(int verbose_level = 0) : saved_v_(FLAGS_v) {
    // Without TZ, glibc reloads the time zone (freeing and copying its name)
    // for every line logged, under a lock ThreadSanitizer cannot see; with
    // TZ set it is loaded once, here, before any thread logs.
    setenv("TZ", ":/etc/localtime", 0);
    tzset();
    // Written only when it changes: threads of an earlier test may still be
    // reading it, and most captures keep the level as it is.
    if (FLAGS_v != verbose_level) FLAGS_v = verbose_level;
    google::AddLogSink(this);
  }
  ~LogCapture() override {
    google::RemoveLogSink(this);
    if (FLAGS_v != saved_v_) FLAGS_v = saved_v_;
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  void send(google::LogSeverity severity, const char*, const char*, int,
            const google::LogMessageTime&, const char* message, size_t len) override {
    std::lock_guard<std::mutex> l(lock_);
    lines_.emplace_back(message, len);
    severities_.push_back(severity);
  }

  // The messages in the order they were logged, without prefixes.
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> l(lock_);
    return lines_;
  }

  // The messages of that severity.
  std::vector<std::string> lines(google::LogSeverity severity) {
    std::lock_guard<std::mutex> l(lock_);
    std::vector<std::string> result;
    for (size_t i = 0; i < lines_.size(); ++i) {
      if (severities_[i] == severity) result.push_back(lines_[i]);
    }
    return result;
  }

 private:
  int saved_v_;
  std::mutex lock_;
  std::vector<std::string> lines_;
  std::vector<google::LogSeverity> severities_;
};

}  // namespace orvex

#endif
