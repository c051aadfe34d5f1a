// Copyright (c) the Orvex developers.

#include "runtime/tmp-file-mgr.h"

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/join.hpp>
#include <boost/algorithm/string/split.hpp>
#include <boost/filesystem.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <gflags/gflags.h>
#include <glog/logging.h>

#include "gutil/strings/substitute.h"
#include "util/debug-util.h"
#include "util/disk-info.h"
#include "util/filesystem-util.h"

DEFINE_string(scratch_dirs, "/tmp", "Writable scratch directories");
DECLARE_int32(be_port);

using strings::Substitute;

namespace orvex {

namespace {

const char* const kTmpSubDirName = "orvex-scratch";
const uint64_t kAvailableSpaceThreshold = 1024ULL * 1024 * 1024;

// The path in double quotes, a quote or ampersand inside it escaped with an
// ampersand, so that the warning shows exactly which path is meant.
std::string QuotedPath(const std::string& path) {
  std::string out = "\"";
  for (char c : path) {
    if (c == '"' || c == '&') out += '&';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace

bool TmpFileMgr::initialized_ = false;
bool TmpFileMgr::dirs_created_ = false;
std::vector<std::string> TmpFileMgr::tmp_dirs_;
TmpFileMgr::SpaceAvailableFn TmpFileMgr::space_available_fn_ =
    &FileSystemUtil::GetSpaceAvailable;

Status TmpFileMgr::Init() { return Init(FLAGS_be_port); }

Status TmpFileMgr::Init(int backend_port) {
  CHECK(!initialized_);
  std::vector<std::string> entries;
  // Empty pieces are entries too: an empty value is one empty path, which
  // fails the directory check below.
  boost::algorithm::split(entries, FLAGS_scratch_dirs, boost::algorithm::is_any_of(","));

  std::vector<bool> disk_has_dir(DiskInfo::num_disks(), false);
  const std::string port_dir = std::to_string(backend_port);
  for (std::string& path : entries) {
    while (!path.empty() && path.back() == '/') path.pop_back();
    RETURN_IF_ERROR(FileSystemUtil::VerifyIsDirectory(path));
    int disk_id = DiskInfo::disk_id(path.c_str());
    // One directory per known disk is enough to use the disk's bandwidth.
    if (disk_id >= 0 && disk_has_dir[disk_id]) continue;
    uint64_t available_space = 0;
    RETURN_IF_ERROR(space_available_fn_(path, &available_space));
    if (available_space < kAvailableSpaceThreshold) {
      LOG(WARNING) << "Filesystem containing scratch directory " << QuotedPath(path)
                   << " has less than " << kAvailableSpaceThreshold / (1024 * 1024)
                   << "MB available.";
    }
    if (disk_id >= 0) disk_has_dir[disk_id] = true;
    tmp_dirs_.push_back(path + "/" + kTmpSubDirName + "/" + port_dir);
  }
  initialized_ = true;

  Status status;
  for (const std::string& dir : tmp_dirs_) {
    // The shared parent holds the other daemons' directories: it is made
    // when missing and never emptied.
    boost::filesystem::path parent = boost::filesystem::path(dir).parent_path();
    boost::system::error_code ec;
    boost::filesystem::create_directory(parent, ec);
    if (ec) {
      status = Status(StatusCode::RUNTIME_ERROR,
                      Substitute("Encountered error creating directory $0: $1",
                                 parent.string(), ec.message()));
      break;
    }
    status = FileSystemUtil::CreateDirectories({dir});
    if (!status.ok()) break;
  }
  if (!status.ok()) {
    // Partly made directories would look usable to nobody; best effort.
    FileSystemUtil::RemovePaths(tmp_dirs_).IgnoreError();
    return status;
  }
  dirs_created_ = true;
  LOG(INFO) << "Created the following scratch dirs:" << boost::algorithm::join(tmp_dirs_, " ");
  return Status::OK;
}

Status TmpFileMgr::GetFile(int tmp_device_id, const TUniqueId& query_id,
                           const TUniqueId& fragment_instance_id, File** new_file) {
  // A daemon that runs on after a failed Init has nowhere to spill; the
  // operator that wanted to spill fails instead of the process.
  if (!initialized_ || !dirs_created_ || tmp_dirs_.empty()) {
    return Status(StatusCode::RUNTIME_ERROR, "No usable scratch directories");
  }
  CHECK_GE(tmp_device_id, 0);
  CHECK_LT(tmp_device_id, static_cast<int>(tmp_dirs_.size()));
  // A generator per call: callers on many threads need no lock.
  boost::uuids::random_generator uuid_generator;
  std::string file_name = PrintId(query_id) + "_" + PrintId(fragment_instance_id) + "_" +
                          boost::uuids::to_string(uuid_generator());
  *new_file = new File(tmp_dirs_[tmp_device_id] + "/" + file_name);
  return Status::OK;
}

void TmpFileMgr::SetSpaceAvailableFnForTests(SpaceAvailableFn fn) {
  space_available_fn_ = fn != nullptr ? fn : &FileSystemUtil::GetSpaceAvailable;
}

void TmpFileMgr::ResetForTests() {
  initialized_ = false;
  dirs_created_ = false;
  tmp_dirs_.clear();
}

Status TmpFileMgr::File::AllocateSpace(int64_t write_size, int64_t* offset) {
  CHECK_GT(write_size, 0);
  *offset = current_offset_;
  if (current_size_ == 0) {
    RETURN_IF_ERROR(FileSystemUtil::CreateFile(path_));
    disk_id_ = DiskInfo::disk_id(path_.c_str());
  }
  current_offset_ += write_size;
  if (current_offset_ > current_size_) {
    // Room for one more allocation of the same size, so the file is resized
    // at every other allocation only.
    int64_t new_size = current_offset_ + write_size;
    RETURN_IF_ERROR(FileSystemUtil::ResizeFile(path_, new_size));
    current_size_ = new_size;
  }
  CHECK_GE(current_size_, current_offset_);
  return Status::OK;
}

Status TmpFileMgr::File::Remove() {
  if (current_size_ > 0) FileSystemUtil::RemovePaths({path_}).IgnoreError();
  return Status::OK;
}

}  // namespace orvex
