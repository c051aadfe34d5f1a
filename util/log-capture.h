// Copyright (c) the Orvex developers.
//
// For tests: the lines logged while a LogCapture lives, at severities from
// 'min' to 'max' (WARNING and above by default), from any thread.

#ifndef ORVEX_UTIL_LOG_CAPTURE_H
#define ORVEX_UTIL_LOG_CAPTURE_H

#include <mutex>
#include <string>
#include <vector>

#include <glog/logging.h>

namespace orvex {

class LogCapture : public google::LogSink {
 public:
  explicit LogCapture(google::LogSeverity min = google::GLOG_WARNING,
                      google::LogSeverity max = google::GLOG_FATAL)
    : min_(min), max_(max) {
    google::AddLogSink(this);
  }
  ~LogCapture() override { google::RemoveLogSink(this); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  void send(google::LogSeverity severity, const char*, const char*, int, const struct tm*,
            const char* message, size_t message_len) override {
    if (severity < min_ || severity > max_) return;
    std::lock_guard<std::mutex> l(lock_);
    lines_.emplace_back(message, message_len);
  }

  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> l(lock_);
    return lines_;
  }

 private:
  const google::LogSeverity min_;
  const google::LogSeverity max_;
  std::mutex lock_;
  std::vector<std::string> lines_;
};

}  // namespace orvex

#endif
