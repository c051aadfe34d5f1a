// Copyright (c) the Orvex developers.

#include "util/disk-info.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>
#include <boost/algorithm/string/trim.hpp>

namespace orvex {

// Builds one process-wide table of disks from text files under /proc and /sys and answers queries
// from it. InitFromRoot fills the static containers and must run before the queries: it first
// gives every listed device number a disk index, then reads a rotational flag for each disk found.
// disk_id takes a path's device number through the same map to that index, which is also the
// disk's position in disks_.
bool DiskInfo::initialized_ = false;
std::vector<DiskInfo::Disk> DiskInfo::disks_;
std::map<uint64_t, int> DiskInfo::device_id_to_disk_id_;
std::map<std::string, int> DiskInfo::disk_name_to_disk_id_;

void DiskInfo::InitFromRoot(const std::string& root) {
  disks_.clear();
  device_id_to_disk_id_.clear();
  disk_name_to_disk_id_.clear();

  std::ifstream partitions(root + "/proc/partitions");
  std::string line;
  while (partitions.good() && !partitions.eof()) {
    std::getline(partitions, line);
    boost::algorithm::trim(line);
    std::vector<std::string> fields;
    boost::algorithm::split(fields, line, boost::algorithm::is_any_of(" \t"),
                            boost::algorithm::token_compress_on);
    // The column header also has four fields, so the name test below drops it. A blank line, or
    // the empty read at end of file, splits into one empty field and stops here.
    if (fields.size() != 4) continue;
    const std::string& name = fields[3];
    if (name == "name") continue;

    // Partitions share their disk's name up to the trailing number
    // (sda1 and sda both lie on sda).
    std::string disk_name = name;
    while (!disk_name.empty() && disk_name.back() >= '0' && disk_name.back() <= '9') {
      disk_name.pop_back();
    }
    uint64_t dev = makedev(atoi(fields[0].c_str()), atoi(fields[1].c_str()));
    // A device number listed twice aborts the process rather than silently moving to another disk.
    CHECK(device_id_to_disk_id_.find(dev) == device_id_to_disk_id_.end());

    int disk_id;
    auto it = disk_name_to_disk_id_.find(disk_name);
    if (it == disk_name_to_disk_id_.end()) {
      // Ids follow first appearance and equal the position in disks_: sda, sda1, sdb get 0, 0, 1.
      disk_id = static_cast<int>(disks_.size());
      disks_.push_back(Disk(disk_name, disk_id));
      disk_name_to_disk_id_[disk_name] = disk_id;
    } else {
      disk_id = it->second;
    }
    device_id_to_disk_id_[dev] = disk_id;
  }

  if (disks_.empty()) {
    // Callers size per-disk structures from this; one disk keeps them going.
    LOG(WARNING) << "Could not determine number of disks on this machine.";
    // The device map stays empty in this case, so disk_id returns -1 for every path although
    // num_disks is 1.
    disks_.push_back(Disk("sda", 0));
  } else {
    for (Disk& disk : disks_) {
      std::ifstream rotational(root + "/sys/block/" + disk.name + "/queue/rotational");
      // Without a readable flag the disk keeps the constructor's default, rotational.
      if (!rotational.good()) continue;
      std::string first_line;
      std::getline(rotational, first_line);
      if (first_line == "0") disk.is_rotational = false;
    }
  }
  initialized_ = true;
}

int DiskInfo::disk_id(const char* path) {
  struct stat s;
  if (stat(path, &s) != 0) return -1;
  // st_dev is the device of the file system holding the path, so a plain file resolves through its
  // mount.
  auto it = device_id_to_disk_id_.find(s.st_dev);
  return it == device_id_to_disk_id_.end() ? -1 : it->second;
}

std::string DiskInfo::DebugString() {
  DCHECK(initialized_);
  std::ostringstream out;
  out << "Disk Info: " << std::endl;
  out << "  Num disks " << num_disks() << ": " << std::endl;
  for (const Disk& disk : disks_) {
    out << "    " << disk.name
        << " (rotational=" << (disk.is_rotational ? "true" : "false") << ")" << std::endl;
  }
  out << std::endl;
  return out.str();
}

}  // namespace orvex
