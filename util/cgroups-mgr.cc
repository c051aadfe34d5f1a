// Copyright (c) the Orvex developers.

#include "util/cgroups-mgr.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <system_error>

#include <glog/logging.h>

#include "util/debug-util.h"
#include "util/error-util.h"
#include "util/thread.h"

namespace orvex {

namespace {

const char CGROUP_SUFFIX[] = "_orvex";

// Writes 'text' to 'fd' with one write call: the kernel takes one value per
// write. Keeps errno from the failed call.
bool WriteOnce(int fd, const std::string& text) {
  ssize_t written = write(fd, text.data(), text.size());
  if (written == static_cast<ssize_t>(text.size())) return true;
  // A short write is not a failed call and leaves errno alone, so one is set here; otherwise
  // WriteError would describe some older error.
  if (written >= 0) errno = EIO;
  return false;
}

// The reason comes from errno, so this has to be called right after the failed write, before close
// or anything else that may change it.
Status WriteError(const std::string& text, const std::string& path) {
  return Status("Failed to write " + text + " to CGroup file " + path + ": " + GetStrErrMsg());
}

// Closes 'fd'; the kernel may report a refused value only here.
Status Close(int fd, const std::string& path) {
  if (close(fd) != 0) {
    return Status("Failed to close CGroup file " + path + ": " + GetStrErrMsg());
  }
  return Status::OK;
}

}  // namespace

// The metric starts at 0 and counts the cgroups held by registered fragments; the staging cgroup
// and those made by calling CreateCgroup directly are not in it. Until Init sets the hierarchy
// path, registering and unregistering fragments do nothing.
CgroupsMgr::CgroupsMgr(Metrics* metrics)
  : active_cgroups_metric_(metrics->CreateAndRegisterPrimitiveMetric<int64_t>(
        "cgroups-mgr.active-cgroups", 0)) {}

Status CgroupsMgr::Init(const std::string& cgroups_hierarchy_path,
                        const std::string& staging_cgroup) {
  // Stored before the call below, because CreateCgroup builds its path from it. An existing
  // staging cgroup is accepted, so Init can be repeated on the same hierarchy.
  cgroups_hierarchy_path_ = cgroups_hierarchy_path;
  staging_cgroup_ = staging_cgroup;
  return CreateCgroup(staging_cgroup_, true);
}

std::string CgroupsMgr::UniqueIdToCgroup(const std::string& unique_id) {
  if (unique_id.empty()) return "";
  return unique_id + CGROUP_SUFFIX;
}

int32_t CgroupsMgr::VirtualCoresToCpuShares(int16_t v_cpu_cores) {
  // -1 marks "no cores reserved". SetCpuShares takes any value of zero or below as a request to
  // leave the weight alone.
  if (v_cpu_cores <= 0) return -1;
  return static_cast<int32_t>(v_cpu_cores) * 1024;
}

Status CgroupsMgr::CreateCgroup(const std::string& cgroup, bool if_not_exists) {
  const std::string cgroup_path = CgroupPath(cgroup);
  std::error_code ec;
  // Returns false without an error when the directory is already there, which is why that case is
  // told apart below by 'created'. The parent must exist.
  bool created = std::filesystem::create_directory(cgroup_path, ec);
  if (ec) {
    return Status("Failed to create CGroup at path " + cgroup_path + ". " + ec.message());
  }
  if (!created && !if_not_exists) {
    return Status("Failed to create CGroup at path " + cgroup_path +
                  ". Path already exists.");
  }
  LOG(INFO) << "Created CGroup " << cgroup_path;
  return Status::OK;
}

Status CgroupsMgr::DropCgroup(const std::string& cgroup, bool if_exists) {
  const std::string cgroup_path = CgroupPath(cgroup);
  LOG(INFO) << "Dropping CGroup " << cgroups_hierarchy_path_ << " " << cgroup;
  std::error_code ec;
  // One rmdir: a cgroup directory goes away with its control files once it
  // holds no threads and no child cgroups.
  bool removed = std::filesystem::remove(cgroup_path, ec);
  // A missing path is not an error here but a false result, so 'if_exists' decides that case
  // further down.
  if (ec) {
    return Status("Failed to drop CGroup at path " + cgroup_path + ". " + ec.message());
  }
  if (!removed && !if_exists) {
    return Status("Failed to drop CGroup at path " + cgroup_path + ". Path does not exist.");
  }
  return Status::OK;
}

Status CgroupsMgr::GetCgroupPaths(const std::string& cgroup, std::string* cgroup_path,
                                  std::string* tasks_path) {
  *cgroup_path = CgroupPath(cgroup);
  // The error_code overloads do not throw for a failed lookup; they return false, so a path that
  // cannot be examined is reported as missing.
  std::error_code ec;
  if (!std::filesystem::exists(*cgroup_path, ec)) {
    return Status("CGroup " + *cgroup_path + " does not exist");
  }
  *tasks_path = *cgroup_path + "/tasks";
  if (!std::filesystem::exists(*tasks_path, ec)) {
    return Status("CGroup " + *cgroup_path + " does not have a /tasks file");
  }
  return Status::OK;
}

Status CgroupsMgr::SetCpuShares(const std::string& cgroup, int32_t num_shares) {
  std::string cgroup_path;
  std::string tasks_path;
  // Checked even when there is nothing to write, so a missing cgroup is an error for any number of
  // shares.
  Status status = GetCgroupPaths(cgroup, &cgroup_path, &tasks_path);
  if (!status.ok()) return status;

  // The weight of a query without reserved cores; the kernel would refuse it.
  if (num_shares <= 0) {
    LOG(INFO) << "Not setting CPU shares of CGroup " << cgroup_path << " to " << num_shares
              << ": no CPU is reserved";
    return Status::OK;
  }

  const std::string shares_path = cgroup_path + "/cpu.shares";
  int fd = open(shares_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    return Status("CGroup CPU shares file: " + shares_path + " is not writable by Orvex");
  }
  LOG(INFO) << "Setting CPU shares of CGroup " << cgroup_path << " to " << num_shares;
  const std::string text = std::to_string(num_shares) + "\n";
  if (!WriteOnce(fd, text)) {
    // The message is built before close, which could overwrite the errno it reports. The write
    // error is what the caller gets, so the result of this close is ignored.
    status = WriteError(std::to_string(num_shares), shares_path);
    close(fd);
    return status;
  }
  return Close(fd, shares_path);
}

Status CgroupsMgr::AssignThreadToCgroup(const Thread& thread, const std::string& cgroup) {
  return AssignThreadIdToCgroup(thread.tid(), cgroup);
}

Status CgroupsMgr::AssignThreadIdToCgroup(int64_t tid, const std::string& cgroup) {
  std::string cgroup_path;
  std::string tasks_path;
  Status status = GetCgroupPaths(cgroup, &cgroup_path, &tasks_path);
  if (!status.ok()) return status;

  // No O_CREAT, as GetCgroupPaths has just found the file. In a cgroup the kernel moves the thread
  // whose id is written; O_APPEND matters for a plain file, where it keeps the ids already listed.
  int fd = open(tasks_path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) {
    return Status("CGroup tasks file: " + tasks_path + " is not writable by Orvex");
  }
  if (!WriteOnce(fd, std::to_string(tid) + "\n")) {
    status = WriteError("thread id " + std::to_string(tid), tasks_path);
    close(fd);
    return status;
  }
  VLOG(3) << "Thread " << tid << " moved to CGroup " << cgroup_path;
  return Close(fd, tasks_path);
}

Status CgroupsMgr::RelocateThreads(const std::string& src_cgroup,
                                   const std::string& dst_cgroup) {
  std::string src_cgroup_path;
  std::string src_tasks_path;
  Status status = GetCgroupPaths(src_cgroup, &src_cgroup_path, &src_tasks_path);
  if (!status.ok()) return status;
  std::string dst_cgroup_path;
  std::string dst_tasks_path;
  // Both cgroups are checked before anything is opened, so a missing destination leaves every
  // thread where it was.
  status = GetCgroupPaths(dst_cgroup, &dst_cgroup_path, &dst_tasks_path);
  if (!status.ok()) return status;

  std::ifstream src_tasks(src_tasks_path);
  if (!src_tasks.is_open()) {
    return Status("Failed to open source CGroup tasks file at: " + src_tasks_path);
  }
  int fd = open(dst_tasks_path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) {
    return Status("Failed to open destination CGroup tasks file at: " + dst_tasks_path);
  }

  Status first_error;
  int32_t tid;
  // Extraction skips spaces and blank lines and stops at the end of the list. Each id gets a write
  // call of its own, since the kernel takes one per write.
  while (src_tasks >> tid) {
    if (!WriteOnce(fd, std::to_string(tid) + "\n")) {
      // A thread that ended after the list was read is no longer anywhere.
      if (errno == ESRCH) {
        VLOG(3) << "Thread " << tid << " ended before it could be relocated";
        continue;
      }
      // The first failure is kept and the loop goes on, so one refused thread does not hold back
      // the others. With 11, 12, 13 and 14 all refused, 11 is reported.
      if (first_error.ok()) first_error = WriteError("thread id " + std::to_string(tid),
                                                     dst_tasks_path);
      continue;
    }
    VLOG(3) << "Relocating thread id " << tid << " from " << src_tasks_path << " to "
            << dst_tasks_path;
  }
  // Closed whatever happened in the loop; a write error takes precedence over one from closing.
  status = Close(fd, dst_tasks_path);
  if (!first_error.ok()) return first_error;
  return status;
}

// Counts the users of each cgroup name and creates the cgroup for the first. The fragment id is
// used for the log line alone, so registering the same id twice counts twice and needs two calls
// to UnregisterFragment.
Status CgroupsMgr::RegisterFragment(const TUniqueId& fragment_instance_id,
                                    const std::string& cgroup, bool* is_first) {
  if (cgroup.empty() || cgroups_hierarchy_path_.empty()) return Status::OK;

  LOG(INFO) << "Registering fragment " << PrintId(fragment_instance_id) << " with CGroup "
            << cgroups_hierarchy_path_ << "/" << cgroup;
  // Held while the directory is created as well, so a second fragment of the query cannot return
  // before the first one's attempt to create the cgroup is over.
  MutexLock l(&active_cgroups_lock_);
  // Looking up a new name inserts it with a count of zero, which the increment below turns into 1,
  // the mark of a first user.
  int32_t* num_references = &active_cgroups_[cgroup];
  if (++*num_references == 1) {
    *is_first = true;
    Status status = CreateCgroup(cgroup, false);
    if (!status.ok()) return status;
    active_cgroups_metric_->Increment(1);
  } else {
    *is_first = false;
  }
  return Status::OK;
}

Status CgroupsMgr::UnregisterFragment(const TUniqueId& fragment_instance_id,
                                      const std::string& cgroup) {
  if (cgroup.empty() || cgroups_hierarchy_path_.empty()) return Status::OK;

  LOG(INFO) << "Unregistering fragment " << PrintId(fragment_instance_id) << " from CGroup "
            << cgroups_hierarchy_path_ << "/" << cgroup;
  MutexLock l(&active_cgroups_lock_);
  auto entry = active_cgroups_.find(cgroup);
  // Unregistering a name that has no entry ends the process. Each call must follow a
  // RegisterFragment with the same cgroup.
  CHECK(entry != active_cgroups_.end());
  if (--entry->second == 0) {
    // Threads go to staging first because the kernel will not remove a cgroup that still holds
    // any. The lock stays held through both steps, so a new first user cannot try to create the
    // directory while it is being removed.
    Status status = RelocateThreads(cgroup, staging_cgroup_);
    if (!status.ok()) return status;
    status = DropCgroup(cgroup, false);
    if (!status.ok()) return status;
    // Reached once the directory is gone; after a failed relocation or drop the cgroup still
    // exists and stays counted.
    active_cgroups_metric_->Increment(-1);
    active_cgroups_.erase(entry);
  }
  return Status::OK;
}

}  // namespace orvex
