// Copyright (c) the Orvex developers.
//
// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes away. Tests build small file trees
// in it (fixture /proc and /sys files, fake hierarchies).

#ifndef ORVEX_UTIL_SCOPED_TEMP_DIR_H
#define ORVEX_UTIL_SCOPED_TEMP_DIR_H

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include <glog/logging.h>

namespace orvex {

class ScopedTempDir {
 public:
  ScopedTempDir() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "orvex-test.XXXXXX").string();
    CHECK(mkdtemp(&pattern[0]) != nullptr) << pattern;
    path_ = pattern;
  }

  ~ScopedTempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }

  ScopedTempDir(const ScopedTempDir&) = delete;
  ScopedTempDir& operator=(const ScopedTempDir&) = delete;

  const std::string& path() const { return path_; }

  // Writes 'contents' to the file at 'relative_path' below the directory,
  // creating the directories on the way.
  void WriteFile(const std::string& relative_path, const std::string& contents) const {
    std::filesystem::path file = std::filesystem::path(path_) / relative_path;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << contents;
    CHECK(out.good()) << file;
  }

 private:
  std::string path_;
};

}  // namespace orvex

#endif
