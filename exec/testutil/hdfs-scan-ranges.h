// Copyright (c) the Orvex developers.
//
// Files and scan ranges for scans in tests: a process-wide HDFS root (a
// fresh temporary directory the local HDFS layer serves, with the
// connection cache started over it), files written there, and the
// TScanRangeParams the scheduler would send for them, cut into splits.
//
//   HdfsTestRoot* root = HdfsTestRoot::Get();
//   HdfsTestFile f = root->WriteFile(1, "/warehouse/t/p=1", "f0", bytes);
//   runner.SetScanRanges(0, RandomSplits(f, 3, seed));

#ifndef ORVEX_EXEC_TESTUTIL_HDFS_SCAN_RANGES_H
#define ORVEX_EXEC_TESTUTIL_HDFS_SCAN_RANGES_H

#include <cstdint>
#include <string>
#include <vector>

#include "generated/OrvexInternalService_types.h"

namespace orvex {

// One file of a partition, as its splits name it.
struct HdfsTestFile {
  int64_t partition_id = 0;
  // Relative to the partition's location.
  std::string file_name;
  int64_t file_length = 0;
  // The file's full HDFS path and where it lies on the local disk.
  std::string hdfs_path;
  std::string local_path;
};

class HdfsTestRoot {
 public:
  // The process's root; the first call makes it and starts the connection
  // cache, unless one is running already (its root is then the one the
  // environment names).
  static HdfsTestRoot* Get();

  // Writes 'bytes' as file 'file_name' of the partition at 'location' (an
  // HDFS path), making directories.
  HdfsTestFile WriteFile(int64_t partition_id, const std::string& location,
                         const std::string& file_name, const std::string& bytes);

  // Makes 'local_file' (a file anywhere on the local disk, e.g. one too
  // large to copy) file 'file_name' of the partition at 'location' through
  // a symbolic link. False when the link cannot be made.
  bool LinkFile(int64_t partition_id, const std::string& location, const std::string& file_name,
                const std::string& local_file, HdfsTestFile* file);

  // Where 'hdfs_path' lies on the local disk.
  std::string LocalPath(const std::string& hdfs_path) const;
  const std::string& root() const { return root_; }

 private:
  HdfsTestRoot() {}
  std::string root_;
};

struct SplitOptions {
  // Split i gets volume_ids[i % size]; empty: -1 (no volume id) for all.
  std::vector<int32_t> volume_ids;
  bool is_cached = false;
};

TScanRangeParams MakeHdfsSplit(const HdfsTestFile& file, int64_t offset, int64_t length,
                               int32_t volume_id = -1, bool is_cached = false);

// The file cut at 'cuts' (offsets strictly inside the file; others, and
// repeats, are dropped): consecutive splits covering it once. An empty file
// gives one split of length 0.
std::vector<TScanRangeParams> SplitAt(const HdfsTestFile& file, std::vector<int64_t> cuts,
                                      const SplitOptions& options = SplitOptions());
std::vector<TScanRangeParams> OneSplit(const HdfsTestFile& file,
                                       const SplitOptions& options = SplitOptions());
// Up to 'k' cuts at offsets drawn from 'seed'.
std::vector<TScanRangeParams> RandomSplits(const HdfsTestFile& file, int k, uint64_t seed,
                                           const SplitOptions& options = SplitOptions());

}  // namespace orvex

#endif
