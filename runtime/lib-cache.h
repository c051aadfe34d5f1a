// Copyright (c) the Orvex developers.
//
// The process-wide cache of user-function libraries kept in HDFS: native
// shared objects, IR modules and jars. On first use a library is copied into
// a private local directory under a name unique to the process; a shared
// object is then opened for symbol lookups and an IR module read for the
// names of its functions. Entries are reused until removed or found stale
// by their HDFS modification time.
//
// Locks: the cache lock guards the map only and is never held while an
// entry's lock is taken, so a slow copy (which runs under its entry's lock)
// stalls only the users of that library. Entries are shared objects: the
// map, a lookup in flight and each counted use keep one alive, and the last
// of them closes the library and deletes its local copy.

#ifndef ORVEX_RUNTIME_LIB_CACHE_H
#define ORVEX_RUNTIME_LIB_CACHE_H

#include <atomic>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>

#include <gflags/gflags_declare.h>

#include "common/mutex.h"
#include "common/status.h"

DECLARE_string(local_library_dir);

namespace orvex {

class LibCache {
 public:
  enum LibType {
    TYPE_SO = 0,   // a native shared object
    TYPE_IR = 1,   // an LLVM IR module
    TYPE_JAR = 2,  // a Java archive
  };

  class LibCacheEntry;

  // Creates the process's cache and its private copy directory below
  // --local_library_dir, and opens the running program for lookups with an
  // empty library path. A second call is a fatal check. On failure the cache
  // exists all the same and every library lookup returns the error.
  static Status Init();

  static LibCache* instance() { return LibCache::instance_.get(); }

  // Removes the copy directories in 'parent' that a process of this system
  // made and left behind when it was killed: named exactly as Init names
  // them, a directory (not a link) owned by this user, whose process is no
  // longer running, holding only files or links (a link is removed, never
  // followed). Anything else is left alone. Returns how many were removed.
  // Init calls it for --local_library_dir.
  static int RemoveStaleLocalDirs(const std::string& parent);

  ~LibCache();

  // The address of 'symbol' in the native library at 'hdfs_lib_file'. An
  // empty path looks in the running program, where only registered built-in
  // symbols are found. With 'entry' non-null: a null '*entry' receives the
  // library's entry with one use counted (give it back with
  // DecrementUseCount); a non-null '*entry' is used as it is, skipping the
  // map.
  Status GetSoFunctionPtr(const std::string& hdfs_lib_file, const std::string& symbol,
                          void** fn_ptr, LibCacheEntry** entry);

  // Gives back a use taken by GetSoFunctionPtr; null does nothing. The last
  // use of a removed entry closes it and deletes its local copy.
  void DecrementUseCount(LibCacheEntry* entry);

  // Caches the library and returns its local path. No use is counted: the
  // path is valid until the entry is removed.
  Status GetLocalLibPath(const std::string& hdfs_lib_file, LibType type,
                         std::string* local_path);

  // OK when the library can be cached and, except for a jar, defines
  // 'symbol'.
  Status CheckSymbolExists(const std::string& hdfs_lib_file, LibType type,
                           const std::string& symbol);

  // The next lookup of a cached library compares its HDFS modification time
  // and copies it again when it grew.
  void SetNeedsRefresh(const std::string& hdfs_lib_file);

  // Takes the library out of the cache. Its users keep the old copy until
  // they release it; the next lookup copies it anew.
  void RemoveEntry(const std::string& hdfs_lib_file);

  // Removes every entry.
  void DropCache();

  // Makes 'symbol' of the running program reachable with an empty library
  // path. Lookups there are limited to these so that a function defined by
  // a user cannot name an arbitrary symbol of the daemon or of the C library.
  void RegisterBuiltinSymbol(const std::string& symbol);

  // The private directory of the local copies.
  const std::string& local_dir() const { return local_dir_; }
  // Copies made so far; the number in the next copy's name.
  int64_t num_libs_copied() const { return num_libs_copied_.load(); }

 private:
  LibCache() {}

  // Finds or creates the entry of 'hdfs_lib_file', copied and loaded
  // ('type' must match a cached entry). Returns it unlocked; the reference
  // keeps it alive. The copy runs under the entry's lock only.
  Status GetCacheEntry(const std::string& hdfs_lib_file, LibType type,
                       std::shared_ptr<LibCacheEntry>* entry) EXCLUDES(lock_);

  // Copies a new entry's library, then opens or reads the copy. The
  // entry's lock is held (the analysis cannot name it through the caller's
  // reference).
  Status LoadEntry(const std::string& hdfs_lib_file, LibType type, LibCacheEntry* entry)
      NO_THREAD_SAFETY_ANALYSIS;

  // Takes 'entry' out of the map if it is still there under 'hdfs_lib_file'
  // (null: whatever is there) and marks it removed.
  void RemoveEntryInternal(const std::string& hdfs_lib_file, const LibCacheEntry* entry)
      EXCLUDES(lock_);

  // The local file name of a new copy of 'hdfs_lib_file'.
  std::string MakeLocalPath(const std::string& hdfs_lib_file);

  static std::unique_ptr<LibCache> instance_;

  // The running program, for lookups with an empty library path.
  void* current_process_handle_ = nullptr;
  // The outcome of Init; an error is returned by every library lookup.
  Status init_status_;
  std::string local_dir_;
  // Copies made so far; part of every local file name.
  std::atomic<int64_t> num_libs_copied_{0};

  Mutex lock_;
  std::unordered_map<std::string, std::shared_ptr<LibCacheEntry>> lib_cache_ GUARDED_BY(lock_);

  Mutex builtin_lock_;
  // The registered built-in symbols, each with its address once looked up
  // (null before): every call node of every fragment instance asks for its
  // function while it is prepared.
  std::unordered_map<std::string, void*> builtin_symbols_ GUARDED_BY(builtin_lock_);
};

}  // namespace orvex

#endif
