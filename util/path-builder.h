// Copyright (c) the Orvex developers.
//
// Paths under the installation root named by ORVEX_HOME.

#ifndef ORVEX_UTIL_PATH_BUILDER_H
#define ORVEX_UTIL_PATH_BUILDER_H

#include <string>

namespace orvex {

class PathBuilder {
 public:
  // ORVEX_HOME, "/" and 'path'. An unset ORVEX_HOME counts as "", so the
  // result is '/path' and the caller's open reports the missing file.
  static void GetFullPath(const std::string& path, std::string* full_path);

  // ORVEX_HOME, "/build/debug/" and 'path'.
  static void GetFullBuildPath(const std::string& path, std::string* full_path);

 private:
  // Reads ORVEX_HOME on the first call only; later changes of the
  // environment are not seen. First called during start-up, before other
  // threads exist.
  static void LoadOrvexHome();

  static const char* orvex_home_;
};

}  // namespace orvex

#endif
