// Copyright (c) the Orvex developers.
//
// The process's scratch directories, where operators that run out of memory
// put their spilled data, and the scratch files in them. The state is set up
// once at start-up (Init) and only read afterwards. Each daemon works in its
// own sub-directory, named by its backend port, of "orvex-scratch" under
// each configured directory: several daemons on one host share the
// configured directories, and a start wipes only what this daemon's earlier
// run left behind.

#ifndef ORVEX_RUNTIME_TMP_FILE_MGR_H
#define ORVEX_RUNTIME_TMP_FILE_MGR_H

#include <cstdint>
#include <string>
#include <vector>

#include "common/status.h"
#include "generated/Types_types.h"

namespace orvex {

class TmpFileMgr {
 public:
  // One scratch file. Its owner serialises AllocateSpace and Remove.
  // Deleting the object leaves the file on disk; Remove deletes it.
  class File {
   public:
    // Reserves 'write_size' (> 0) bytes at the end of the file and returns
    // their start through 'offset'. The first call creates the file; the
    // file grows two allocations at a time, so every other call resizes it.
    Status AllocateSpace(int64_t write_size, int64_t* offset);

    // Deletes the file if it was created. Never fails.
    Status Remove();

    const std::string& path() const { return path_; }
    // The disk holding the file, -1 when unknown; set by the first
    // allocation.
    int disk_id() const { return disk_id_; }

   private:
    friend class TmpFileMgr;
    explicit File(const std::string& path) : path_(path) {}

    std::string path_;
    int disk_id_ = -1;
    // Bytes allocated so far: where the next allocation begins.
    int64_t current_offset_ = 0;
    // The file's length; 0 until it is created.
    int64_t current_size_ = 0;
  };

  // The free space of the file system holding a path, for the low-space
  // warning.
  typedef Status (*SpaceAvailableFn)(const std::string& path, uint64_t* available_bytes);

  // Checks the directories of the flag scratch_dirs, keeps at most one per
  // known disk and makes this daemon's empty sub-directory in each, named by
  // the flag be_port. Stops at the first entry that is not a usable
  // directory. Called once per process.
  static Status Init();

  // As Init with 'backend_port' naming the sub-directories.
  static Status Init(int backend_port);

  // Names a new scratch file in directory 'tmp_device_id' for the given
  // query and fragment instance; the caller owns '*new_file'. Nothing is
  // created on disk. "No usable scratch directories" when Init did not
  // succeed.
  static Status GetFile(int tmp_device_id, const TUniqueId& query_id,
                        const TUniqueId& fragment_instance_id, File** new_file);

  static int num_tmp_devices() { return static_cast<int>(tmp_dirs_.size()); }

  // The scratch directories in use, in device order.
  static const std::vector<std::string>& tmp_dirs() { return tmp_dirs_; }

  // The free space query Init uses; null restores the real one.
  static void SetSpaceAvailableFnForTests(SpaceAvailableFn fn);

  // Forgets the state so that a test can call Init again. Touches no file.
  static void ResetForTests();

 private:
  static bool initialized_;
  // Set when every directory of tmp_dirs_ was made.
  static bool dirs_created_;
  static std::vector<std::string> tmp_dirs_;
  static SpaceAvailableFn space_available_fn_;
};

}  // namespace orvex

#endif
