// Copyright (c) the Orvex developers.

#include "util/filesystem-util.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem.hpp>

#include "gutil/strings/substitute.h"
#include "util/error-util.h"

namespace filesystem = boost::filesystem;

using strings::Substitute;

namespace orvex {

namespace {

// Wraps file-system calls so that failures come back as a Status with the path and the system's
// reason in its text, never as a Boost exception. The Boost calls take an error_code, which
// selects their non-throwing form, while the plain system calls report through errno, which is
// read before anything else can change it. The methods share no state, and those that take a list
// work through it in order and return at the first failure, without undoing earlier entries.
Status RuntimeError(const std::string& msg) {
  return Status(StatusCode::RUNTIME_ERROR, msg);
}

}  // namespace

Status FileSystemUtil::CreateDirectories(const std::vector<std::string>& directories) {
  for (const std::string& directory : directories) {
    boost::system::error_code ec;
    // A failed removal shows up in the creation below, or leaves an existing
    // directory that is good enough.
    filesystem::remove_all(directory, ec);
    // This call overwrites the removal's result in 'ec', so the test below sees only the creation.
    // An existing directory is not an error for create_directory.
    filesystem::create_directory(directory, ec);
    if (ec) {
      return RuntimeError(
          Substitute("Encountered error creating directory $0: $1", directory, ec.message()));
    }
  }
  return Status::OK;
}

Status FileSystemUtil::RemovePaths(const std::vector<std::string>& directories) {
  for (const std::string& directory : directories) {
    boost::system::error_code ec;
    // For a symbolic link this removes the link itself and not what it points to. A path that
    // doesn't exist leaves 'ec' clear.
    filesystem::remove_all(directory, ec);
    if (ec) {
      return RuntimeError(
          Substitute("Encountered error removing directory $0: $1", directory, ec.message()));
    }
  }
  return Status::OK;
}

Status FileSystemUtil::CreateFile(const std::string& file_path) {
  // creat opens for writing and truncates. The mode applies only to a file made here, so an
  // existing file keeps its permissions.
  int fd = creat(file_path.c_str(), S_IRUSR | S_IWUSR);
  if (fd < 0) {
    // errno is saved first because building the message strings may change it.
    int err = errno;
    std::string text = GetStrErrMsg();
    return RuntimeError(Substitute(
        "Create file $0 failed with errno=$1 description=$2", file_path, err, text));
  }
  if (close(fd) != 0) {
    int err = errno;
    std::string text = GetStrErrMsg();
    return RuntimeError(Substitute(
        "Close file $0 failed with errno=$1 description=$2", file_path, err, text));
  }
  return Status::OK;
}

Status FileSystemUtil::ResizeFile(const std::string& file_path, int64_t trunc_len) {
  // truncate never creates the file, so a missing path fails with ENOENT.
  if (truncate(file_path.c_str(), trunc_len) != 0) {
    int err = errno;
    std::string text = GetStrErrMsg();
    return RuntimeError(Substitute("Truncate file $0 to length $1 failed with errno $2 ($3)",
                                   file_path, trunc_len, err, text));
  }
  return Status::OK;
}

Status FileSystemUtil::VerifyIsDirectory(const std::string& directory_path) {
  boost::system::error_code ec;
  // Some Boost versions report a missing path through 'ec' as well; that is
  // an answer, not a failure of the test.
  filesystem::file_status status = filesystem::status(directory_path, ec);
  // This has to come before the test of 'ec', or a missing path could be reported as a failed
  // check. Boost also gives file_not_found for ENOTDIR, as when a parent in the path is a regular
  // file.
  if (status.type() == filesystem::file_not_found) {
    return RuntimeError(Substitute("Directory path $0 does not exist", directory_path));
  }
  if (ec) {
    return RuntimeError(Substitute(
        "Encountered exception while verifying existence of directory path $0: $1",
        directory_path, ec.message()));
  }
  // Uses the status already fetched, with no second look at the disk. Links were followed, so a
  // link to a directory passes.
  if (!filesystem::is_directory(status)) {
    return RuntimeError(Substitute("Path $0 is not a directory", directory_path));
  }
  return Status::OK;
}

Status FileSystemUtil::GetSpaceAvailable(const std::string& directory_path,
                                         uint64_t* available_bytes) {
  boost::system::error_code ec;
  filesystem::space_info info = filesystem::space(directory_path, ec);
  // Returning here keeps the placeholder values that Boost stores on error out of the caller's
  // variable.
  if (ec) {
    return RuntimeError(Substitute(
        "Encountered exception while checking available space for path $0: $1",
        directory_path, ec.message()));
  }
  *available_bytes = info.available;
  return Status::OK;
}

}  // namespace orvex
