// Copyright (c) the Orvex developers.
//
// The local disks, which block device lies on which disk, and whether each
// disk is rotational; the I/O and scratch managers size their per-disk
// queues from it.

#ifndef ORVEX_UTIL_DISK_INFO_H
#define ORVEX_UTIL_DISK_INFO_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <glog/logging.h>

namespace orvex {

class DiskInfo {
 public:
  struct Disk {
    std::string name;
    // Its index in disks_.
    int id;
    bool is_rotational;

    Disk(const std::string& name = "", int id = 0, bool is_rotational = true)
      : name(name), id(id), is_rotational(is_rotational) {}
  };

  // Reads /proc/partitions and each disk's /sys/block/<disk>/queue/rotational.
  static void Init() { InitFromRoot(""); }

  // As Init, reading the files below 'root'; replaces whatever was read
  // before. Tests point 'root' at a small fixture tree.
  static void InitFromRoot(const std::string& root);

  // At least 1 once initialised.
  static int num_disks() {
    DCHECK(initialized_);
    return static_cast<int>(disks_.size());
  }

  // The disk holding the file system object at 'path', or -1 when its
  // device is not listed or the path cannot be examined.
  static int disk_id(const char* path);

  static bool is_rotational(int disk_id) {
    DCHECK_GE(disk_id, 0);
    DCHECK_LT(disk_id, static_cast<int>(disks_.size()));
    return disks_[disk_id].is_rotational;
  }

  static std::string DebugString();

 private:
  static bool initialized_;
  static std::vector<Disk> disks_;
  // Every listed block device, whole disk or partition, to its disk.
  static std::map<uint64_t, int> device_id_to_disk_id_;
  static std::map<std::string, int> disk_name_to_disk_id_;
};

}  // namespace orvex

#endif
