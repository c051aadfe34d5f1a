// Copyright (c) the Orvex developers.

#include "util/hdfs-util.h"

#include "util/error-util.h"

namespace orvex {

namespace {

// Reads one field of the path information of 'filename'.
template <typename Field>
Status ReadPathInfo(const hdfsFS& connection, const char* filename, Field field,
                    int64_t* out) {
  hdfsFileInfo* info = hdfsGetPathInfo(connection, filename);
  if (info == nullptr) {
    // The message is built straight after the failed call, while errno still belongs to it; '*out'
    // keeps its old value.
    return Status(GetHdfsErrorMsg("Failed to get file info ", filename));
  }
  *out = field(*info);
  // Frees the single entry only after 'field' has copied its number out.
  hdfsFreeFileInfo(info, 1);
  return Status::OK;
}

}  // namespace

std::string GetHdfsErrorMsg(const std::string& prefix, const std::string& file) {
  // Fetched first, because the string building below may allocate and change errno.
  std::string error_msg = GetStrErrMsg();
  return prefix + file + "\n" + error_msg;
}

Status GetFileSize(const hdfsFS& connection, const char* filename, int64_t* filesize) {
  return ReadPathInfo(connection, filename,
                      [](const hdfsFileInfo& info) { return info.mSize; }, filesize);
}

Status GetLastModificationTime(const hdfsFS& connection, const char* filename,
                               int64_t* last_mod_time) {
  return ReadPathInfo(connection, filename,
                      [](const hdfsFileInfo& info) { return info.mLastMod; }, last_mod_time);
}

bool IsHiddenFile(const std::string& filename) {
  // The test for empty guards the index. A full path such as /t/_tmp begins with a slash and would
  // count as visible, so callers pass the last component.
  return !filename.empty() && (filename[0] == '.' || filename[0] == '_');
}

Status CopyHdfsFile(const hdfsFS& src_conn, const std::string& src_path,
                    const hdfsFS& dst_conn, const std::string& dst_path) {
  if (hdfsCopy(src_conn, src_path.c_str(), dst_conn, dst_path.c_str()) != 0) {
    // Taken before the longer message is assembled, to keep errno intact. The empty arguments
    // leave a line feed and then the system text.
    std::string error = GetHdfsErrorMsg("", "");
    return Status("Failed to copy " + src_path + " to " + dst_path + ": " + error);
  }
  return Status::OK;
}

}  // namespace orvex
