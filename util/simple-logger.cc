// Copyright (c) the Orvex developers.

#include "util/simple-logger.h"

#include <filesystem>
#include <system_error>

#include <glog/logging.h>

#include "util/time.h"

using std::string;

namespace orvex {

// Entries pass from AppendEntry into the stream's buffer, and CloseFile pushes out what is left
// there, on a flush or on a switch to a new file. Init comes first: it prepares the directory,
// picks a file name and opens the file through FlushInternal. The public methods take the lock,
// which the private helpers expect to be held.
Status InitLoggingDir(const string& log_dir) {
  std::error_code ec;
  if (!std::filesystem::exists(log_dir, ec)) {
    LOG(INFO) << "Log directory does not exist, creating: " << log_dir;
    try {
      std::filesystem::create_directory(log_dir);
    } catch (const std::filesystem::filesystem_error& e) {
      LOG(ERROR) << "Could not create log directory: " << log_dir << ", " << e.what();
      return Status("Failed to create log directory");
    }
  }
  if (!std::filesystem::is_directory(log_dir, ec)) {
    LOG(ERROR) << "Log path is not a directory (" << log_dir << ")";
    return Status("Log path is not a directory");
  }
  return Status::OK;
}

SimpleLogger::SimpleLogger(const string& log_dir, const string& log_file_name_prefix,
                           uint64_t max_entries_per_file)
  : log_dir_(log_dir),
    log_file_name_prefix_(log_file_name_prefix),
    num_log_file_entries_(0),
    max_entries_per_file_(max_entries_per_file) {}

Status SimpleLogger::Init() {
  MutexLock l(&log_file_lock_);
  DCHECK(log_file_name_.empty());
  RETURN_IF_ERROR(InitLoggingDir(log_dir_));
  GenerateLogFileName();
  RETURN_IF_ERROR(FlushInternal());
  LOG(INFO) << "Logging to: " << log_file_name_;
  return Status::OK;
}

void SimpleLogger::GenerateLogFileName() {
  log_file_name_ = log_dir_ + "/" + log_file_name_prefix_ + std::to_string(ms_since_epoch());
}

Status SimpleLogger::AppendEntry(const string& entry) {
  MutexLock l(&log_file_lock_);
  // Checked before the write, hence the extra entry: with a maximum of 2, the fourth append finds
  // a count of 3 and switches.
  if (static_cast<uint64_t>(num_log_file_entries_) > max_entries_per_file_) {
    num_log_file_entries_ = 0;
    // Closing comes before the new name is set, because CloseFile's error names the old file. On
    // an error 'entry' is not written, but the next append uses the new file if it opened.
    Status status = CloseFile();
    GenerateLogFileName();
    status.AddError(OpenFile());
    RETURN_IF_ERROR(status);
  }
  if (!log_file_.is_open()) return Status("Log file is not open: " + log_file_name_);
  log_file_ << entry << "\n";
  ++num_log_file_entries_;
  // A stream that failed to write (a full buffer it could not empty, now or
  // earlier) stays failed until the next flush reopens the file.
  if (!log_file_.good()) return Status("Could not write to log file: " + log_file_name_);
  return Status::OK;
}

Status SimpleLogger::Flush() {
  MutexLock l(&log_file_lock_);
  return FlushInternal();
}

Status SimpleLogger::CloseFile() {
  if (!log_file_.is_open()) return Status::OK;
  log_file_.flush();
  bool written = log_file_.good();
  log_file_.close();
  if (written && !log_file_.fail()) return Status::OK;
  return Status("Could not flush log file: " + log_file_name_);
}

Status SimpleLogger::OpenFile() {
  // Append mode keeps earlier entries when a flush reopens the same name. A successful open also
  // clears the stream's error state, so appends work again after a failed write.
  log_file_.open(log_file_name_, std::ios_base::app | std::ios_base::out);
  if (!log_file_.is_open()) return Status("Could not open log file: " + log_file_name_);
  return Status::OK;
}

Status SimpleLogger::FlushInternal() {
  Status status = CloseFile();
  status.AddError(OpenFile());
  return status;
}

}  // namespace orvex
