// Copyright (c) the Orvex developers.
//
// Confines the execution threads of each query to a control group of the
// Linux cpu controller, so that the CPU reserved for the query becomes a
// cpu.shares weight. Query cgroups are directories under one configured
// hierarchy; a thread joins one when its id is written into the cgroup's
// tasks file. When the last fragment instance of a query on this daemon
// ends, its remaining threads move to a staging cgroup and the query's
// cgroup is removed.

#ifndef ORVEX_UTIL_CGROUPS_MGR_H
#define ORVEX_UTIL_CGROUPS_MGR_H

#include <cstdint>
#include <string>
#include <unordered_map>

#include "common/mutex.h"
#include "common/status.h"
#include "generated/Types_types.h"
#include "util/metrics.h"

namespace orvex {

class Thread;

class CgroupsMgr {
 public:
  // Registers the metric "cgroups-mgr.active-cgroups" in 'metrics'.
  explicit CgroupsMgr(Metrics* metrics);

  // Keeps the hierarchy path (an existing directory the daemon can write)
  // and creates the staging cgroup below it unless it exists.
  Status Init(const std::string& cgroups_hierarchy_path, const std::string& staging_cgroup);

  // The cgroup name of a query from its printed id; "" for an empty id.
  static std::string UniqueIdToCgroup(const std::string& unique_id);

  // The cpu.shares weight of 'v_cpu_cores' reserved cores: 1024 each, or -1
  // when none are reserved.
  static int32_t VirtualCoresToCpuShares(int16_t v_cpu_cores);

  // Creates the cgroup's directory. An existing one is an error unless
  // 'if_not_exists'.
  Status CreateCgroup(const std::string& cgroup, bool if_not_exists);

  // Removes the cgroup's directory, which must hold no threads. A missing
  // one is an error unless 'if_exists'.
  Status DropCgroup(const std::string& cgroup, bool if_exists);

  // Writes the cgroup's cpu.shares. A weight below 1 means that no CPU is
  // reserved: nothing is written and the cgroup keeps its weight. A value
  // the kernel refuses is an error.
  Status SetCpuShares(const std::string& cgroup, int32_t num_shares);

  // The cgroup's directory and tasks file; an error unless both exist.
  // 'cgroup_path' is set also when the check fails.
  Status GetCgroupPaths(const std::string& cgroup, std::string* cgroup_path,
                        std::string* tasks_path);

  // Moves 'thread' (any thread, the calling one included) into the cgroup.
  Status AssignThreadToCgroup(const Thread& thread, const std::string& cgroup);

  // Moves the thread with kernel id 'tid' into the cgroup.
  Status AssignThreadIdToCgroup(int64_t tid, const std::string& cgroup);

  // Moves every thread of 'src_cgroup' into 'dst_cgroup'. Threads that end
  // meanwhile are skipped; any other refusal is reported after the rest
  // have moved.
  Status RelocateThreads(const std::string& src_cgroup, const std::string& dst_cgroup);

  // Counts a fragment instance as a user of 'cgroup' and creates the cgroup
  // for its first user, which '*is_first' tells. Does nothing (and leaves
  // '*is_first' alone) for an empty name or before Init.
  Status RegisterFragment(const TUniqueId& fragment_instance_id, const std::string& cgroup,
                          bool* is_first);

  // Ends a registration. The last user moves the cgroup's threads to the
  // staging cgroup and removes the cgroup; on failure the cgroup stays
  // counted as created, with no users.
  Status UnregisterFragment(const TUniqueId& fragment_instance_id, const std::string& cgroup);

  // The value of "cgroups-mgr.active-cgroups".
  int64_t num_active_cgroups() const { return active_cgroups_metric_->value(); }

 private:
  std::string CgroupPath(const std::string& cgroup) const {
    return cgroups_hierarchy_path_ + "/" + cgroup;
  }

  // The cgroups this manager created for fragments and has not dropped.
  Metrics::PrimitiveMetric<int64_t>* active_cgroups_metric_;

  std::string cgroups_hierarchy_path_;
  std::string staging_cgroup_;

  // Guards active_cgroups_, and is held while a cgroup is created or dropped
  // for it, so that a cgroup is created once and dropped by its last user.
  Mutex active_cgroups_lock_;
  // Cgroup name to the number of registered fragment instances using it.
  std::unordered_map<std::string, int32_t> active_cgroups_ GUARDED_BY(active_cgroups_lock_);
};

}  // namespace orvex

#endif
