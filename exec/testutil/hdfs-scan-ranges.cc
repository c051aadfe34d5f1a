// Copyright (c) the Orvex developers.

#include "exec/testutil/hdfs-scan-ranges.h"

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>

#include <glog/logging.h>

#include "platform/hdfs/hdfs.h"
#include "runtime/hdfs-fs-cache.h"
#include "util/scoped-temp-dir.h"

namespace orvex {

// Puts test files under one local directory that stands for the HDFS root and turns each file into
// the scan ranges that cover it. The root is made on the first Get() and kept for the process.
// Writing or linking a file yields an HdfsTestFile, whose partition id, name and length go into
// every split made from it. OneSplit() and RandomSplits() only choose the cuts and leave the
// cutting to SplitAt().
HdfsTestRoot* HdfsTestRoot::Get() {
  static HdfsTestRoot* root = [] {
    HdfsTestRoot* r = new HdfsTestRoot();
    if (HdfsFsCache::instance() == nullptr) {
      // Lives until the process ends, like the connection cache over it.
      static ScopedTempDir dir;
      // Set only when no cache runs yet: a running cache keeps the root its environment names, and
      // the getenv() below picks up either one.
      setenv(ORVEX_HDFS_ROOT_ENV, dir.path().c_str(), 1);
      HdfsFsCache::Init();
    }
    const char* env = getenv(ORVEX_HDFS_ROOT_ENV);
    CHECK(env != nullptr) << "a connection cache runs without " ORVEX_HDFS_ROOT_ENV;
    r->root_ = env;
    return r;
  }();
  return root;
}

std::string HdfsTestRoot::LocalPath(const std::string& hdfs_path) const {
  CHECK(!hdfs_path.empty() && hdfs_path[0] == '/') << hdfs_path;
  // The leading slash goes because joining an absolute path would replace the root instead of
  // extending it.
  return (std::filesystem::path(root_) / hdfs_path.substr(1)).string();
}

HdfsTestFile HdfsTestRoot::WriteFile(int64_t partition_id, const std::string& location,
                                     const std::string& file_name, const std::string& bytes) {
  HdfsTestFile file;
  file.partition_id = partition_id;
  file.file_name = file_name;
  file.file_length = static_cast<int64_t>(bytes.size());
  file.hdfs_path = (std::filesystem::path(location) / file_name).string();
  file.local_path = LocalPath(file.hdfs_path);
  std::filesystem::create_directories(std::filesystem::path(file.local_path).parent_path());
  std::ofstream out(file.local_path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  CHECK(out.good()) << file.local_path;
  return file;
}

bool HdfsTestRoot::LinkFile(int64_t partition_id, const std::string& location,
                            const std::string& file_name, const std::string& local_file,
                            HdfsTestFile* file) {
  file->partition_id = partition_id;
  file->file_name = file_name;
  file->hdfs_path = (std::filesystem::path(location) / file_name).string();
  file->local_path = LocalPath(file->hdfs_path);
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(file->local_path).parent_path(), ec);
  // create_symlink() overwrites 'ec', so a failed directory creation shows up as the link failing.
  // A path that already exists fails too.
  std::filesystem::create_symlink(local_file, file->local_path, ec);
  if (ec) return false;
  // The link can be made even when its target is missing; that case is caught here, with the link
  // left in place and the length not usable.
  file->file_length = static_cast<int64_t>(std::filesystem::file_size(local_file, ec));
  return !ec;
}

TScanRangeParams MakeHdfsSplit(const HdfsTestFile& file, int64_t offset, int64_t length,
                               int32_t volume_id, bool is_cached) {
  THdfsFileSplit split;
  split.file_name = file.file_name;
  split.offset = offset;
  split.length = length;
  split.partition_id = file.partition_id;
  split.file_length = file.file_length;
  TScanRangeParams params;
  // The __set_ calls also raise Thrift's __isset flags, by which a reader tells that an optional
  // field is present.
  params.scan_range.__set_hdfs_file_split(split);
  params.__set_volume_id(volume_id);
  params.__set_is_cached(is_cached);
  return params;
}

std::vector<TScanRangeParams> SplitAt(const HdfsTestFile& file, std::vector<int64_t> cuts,
                                      const SplitOptions& options) {
  // For 1000 bytes, cuts {0, 999, 1000, 5000, -3, 500, 500} shrink to 500 and 999, giving [0,500),
  // [500,999) and [999,1000).
  cuts.erase(std::remove_if(cuts.begin(), cuts.end(),
                            [&](int64_t c) { return c <= 0 || c >= file.file_length; }),
             cuts.end());
  std::sort(cuts.begin(), cuts.end());
  // unique() drops only neighbouring repeats, so the sort has to come first.
  cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
  // The file's end closes the last split, so the result is never empty.
  cuts.push_back(file.file_length);
  std::vector<TScanRangeParams> result;
  int64_t start = 0;
  for (size_t i = 0; i < cuts.size(); ++i) {
    int32_t volume =
        options.volume_ids.empty() ? -1 : options.volume_ids[i % options.volume_ids.size()];
    result.push_back(MakeHdfsSplit(file, start, cuts[i] - start, volume, options.is_cached));
    start = cuts[i];
  }
  return result;
}

std::vector<TScanRangeParams> OneSplit(const HdfsTestFile& file, const SplitOptions& options) {
  return SplitAt(file, {}, options);
}

std::vector<TScanRangeParams> RandomSplits(const HdfsTestFile& file, int k, uint64_t seed,
                                           const SplitOptions& options) {
  std::mt19937_64 rng(seed);
  std::vector<int64_t> cuts;
  // Files of 0 or 1 byte have no inner offset, and the distribution needs its lower bound not
  // above its upper one.
  if (file.file_length > 1) {
    std::uniform_int_distribution<int64_t> offset(1, file.file_length - 1);
    for (int i = 0; i < k; ++i) cuts.push_back(offset(rng));
  }
  return SplitAt(file, cuts, options);
}

}  // namespace orvex
