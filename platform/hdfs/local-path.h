// Copyright (c) the Orvex developers.
//
// How the HDFS layer turns the paths it is given into local paths. Internal to
// the layer; exposed for its tests.

#ifndef ORVEX_PLATFORM_HDFS_LOCAL_PATH_H
#define ORVEX_PLATFORM_HDFS_LOCAL_PATH_H

#include <string>

namespace orvex_hdfs {

// Reduces 'path' to the canonical absolute form "/a/b" ("/" for the top) of
// a connection's name space. An HDFS name space takes "hdfs://authority/p",
// "hdfs:/p" and "/p"; the local file system takes "file://authority/p",
// "file:/p" and "/p". Repeated slashes and "." components are dropped.
// Returns 0, or EINVAL for a relative path, another scheme, a ".." component
// or an embedded NUL byte: nothing may name a file outside the name space.
int NormalizePath(bool local_fs, const std::string& path, std::string* normalized);

// The local path of a normalized path below 'root' ("" for the local file
// system, else a normalized absolute directory other than "/").
std::string LocalPath(const std::string& root, const std::string& normalized);

}  // namespace orvex_hdfs

#endif
