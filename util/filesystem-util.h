// Copyright (c) the Orvex developers.
//
// Local file-system work of the scratch-file manager: scratch directories,
// scratch files and free space. Every failure is a RUNTIME_ERROR that names
// the path.

#ifndef ORVEX_UTIL_FILESYSTEM_UTIL_H
#define ORVEX_UTIL_FILESYSTEM_UTIL_H

#include <cstdint>
#include <string>
#include <vector>

#include "common/status.h"

namespace orvex {

class FileSystemUtil {
 public:
  // Makes each path an empty directory: removes it with everything below it,
  // then creates it (its parent must exist). Stops at the first failure.
  static Status CreateDirectories(const std::vector<std::string>& directories);

  // Removes each path with everything below it; a missing path is no error.
  // Stops at the first failure.
  static Status RemovePaths(const std::vector<std::string>& directories);

  // Creates the file with mode 0600, or truncates an existing one to 0 bytes.
  static Status CreateFile(const std::string& file_path);

  // Sets the file's length, extending it with zero bytes or cutting it.
  static Status ResizeFile(const std::string& file_path, int64_t trunc_len);

  // OK when the path exists and is a directory.
  static Status VerifyIsDirectory(const std::string& directory_path);

  // The space available to an unprivileged user on the file system that
  // holds the path. Left unchanged on failure.
  static Status GetSpaceAvailable(const std::string& directory_path,
                                  uint64_t* available_bytes);
};

}  // namespace orvex

#endif
