// Copyright (c) the Orvex developers.

#include "runtime/lib-cache.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <vector>

#include <gflags/gflags.h>
#include <glog/logging.h>

#include "codegen/llvm-codegen.h"
#include "common/fe-test-info.h"
#include "exprs/builtin-symbols.h"
#include "platform/hdfs/hdfs.h"
#include "runtime/hdfs-fs-cache.h"
#include "util/dynamic-util.h"
#include "util/error-util.h"
#include "util/hdfs-util.h"
#include "util/object-pool.h"
#include "util/path-builder.h"

DEFINE_string(local_library_dir, "/tmp",
              "Local directory to copy UDF libraries from HDFS into");

namespace orvex {

class LibCache::LibCacheEntry : public std::enable_shared_from_this<LibCacheEntry> {
 public:
  explicit LibCacheEntry(LibType type) : type(type) {}

  // Runs when the map, every lookup in flight and every counted use have let
  // go, so nobody can reach the library any more.
  ~LibCacheEntry() {
    if (shared_object_handle != nullptr) DynamicClose(shared_object_handle);
    if (file_created) unlink(local_path.c_str());
  }

  Mutex lock;
  // Holders of a pointer from GetSoFunctionPtr; they keep 'use_pin' set.
  int use_count GUARDED_BY(lock) = 0;
  std::shared_ptr<LibCacheEntry> use_pin GUARDED_BY(lock);
  // Out of the map; the last reference deletes it.
  bool should_remove GUARDED_BY(lock) = false;
  std::atomic<bool> check_needs_refresh{false};
  const LibType type;
  // The first user to take the lock copies the library.
  bool copy_attempted GUARDED_BY(lock) = false;
  // Set once the local file exists, so that it is deleted with the entry.
  bool file_created GUARDED_BY(lock) = false;
  std::string local_path GUARDED_BY(lock);
  // Reading the modification time and copying; a failure stays.
  Status copy_status GUARDED_BY(lock);
  int64_t last_mod_time GUARDED_BY(lock) = 0;
  void* shared_object_handle GUARDED_BY(lock) = nullptr;
  std::unordered_map<std::string, void*> symbol_cache GUARDED_BY(lock);
  // IR modules: the functions with a body, once read.
  bool symbols_loaded GUARDED_BY(lock) = false;
  std::set<std::string> symbols GUARDED_BY(lock);
};

std::unique_ptr<LibCache> LibCache::instance_;

namespace {

const char* TypeName(LibCache::LibType type) {
  switch (type) {
    case LibCache::TYPE_SO:
      return "native";
    case LibCache::TYPE_IR:
      return "IR";
    case LibCache::TYPE_JAR:
      return "jar";
  }
  return "unknown";
}

// The default file system, through the process's connection cache (null
// before the start-up made it, or when the connection cannot be made).
hdfsFS DefaultFs() {
  HdfsFsCache* cache = HdfsFsCache::instance();
  return cache == nullptr ? nullptr : cache->GetDefaultConnection();
}

// Copies 'src' of 'fs' into a new local file 'dst'. The file is created
// exclusively and without following a link, so nothing planted at its name
// is ever written through. '*created' tells whether 'dst' now exists.
Status CopyToNewLocalFile(hdfsFS fs, const std::string& src, const std::string& dst,
                          bool* created) {
  *created = false;
  auto failure = [&](const std::string& detail) {
    return Status("Failed to copy " + src + " to " + dst + ": " + detail);
  };
  hdfsFile in = hdfsOpenFile(fs, src.c_str(), O_RDONLY, 0, 0, 0);
  if (in == nullptr) return failure(GetStrErrMsg());
  int out = open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
  if (out < 0) {
    std::string error = GetStrErrMsg();
    hdfsCloseFile(fs, in);
    return failure(error);
  }
  *created = true;
  std::vector<char> buffer(1 << 20);
  Status status;
  while (status.ok()) {
    tSize n = hdfsRead(fs, in, buffer.data(), static_cast<tSize>(buffer.size()));
    if (n < 0) {
      status = failure(GetStrErrMsg());
      break;
    }
    if (n == 0) break;
    for (tSize done = 0; done < n;) {
      ssize_t w = write(out, buffer.data() + done, n - done);
      if (w < 0) {
        if (errno == EINTR) continue;
        status = failure(GetStrErrMsg());
        break;
      }
      done += static_cast<tSize>(w);
    }
  }
  if (close(out) != 0 && status.ok()) status = failure(GetStrErrMsg());
  hdfsCloseFile(fs, in);
  return status;
}

}  // namespace

namespace {

const char LOCAL_DIR_PREFIX[] = "orvex-udfs.";
// mkdtemp replaces six X's with letters and digits.
const size_t LOCAL_DIR_SUFFIX_LENGTH = 6;

// The process id in a copy directory's name (LOCAL_DIR_PREFIX, the decimal
// id, ".", the six characters of mkdtemp); 0 when 'name' is not one.
pid_t LocalDirPid(const std::string& name) {
  const size_t prefix = sizeof(LOCAL_DIR_PREFIX) - 1;
  if (name.compare(0, prefix, LOCAL_DIR_PREFIX) != 0) return 0;
  const size_t dot = name.find('.', prefix);
  if (dot == std::string::npos || dot == prefix || dot - prefix > 9) return 0;
  if (name.size() != dot + 1 + LOCAL_DIR_SUFFIX_LENGTH) return 0;
  for (size_t i = prefix; i < dot; ++i) {
    if (name[i] < '0' || name[i] > '9') return 0;
  }
  for (size_t i = dot + 1; i < name.size(); ++i) {
    if (!isalnum(static_cast<unsigned char>(name[i]))) return 0;
  }
  if (name[prefix] == '0') return 0;
  return static_cast<pid_t>(std::stol(name.substr(prefix, dot - prefix)));
}

// Empties and removes the directory 'name' of 'parent_fd' if it holds only
// files and links. Nothing is followed: the directory is opened without
// following a link, and its entries are unlinked, never opened.
bool RemoveCopyDir(int parent_fd, const std::string& name) {
  int fd = openat(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  DIR* dir = fdopendir(fd);
  if (dir == nullptr) {
    close(fd);
    return false;
  }
  std::vector<std::string> entries;
  bool only_files = true;
  while (dirent* entry = readdir(dir)) {
    const std::string entry_name = entry->d_name;
    if (entry_name == "." || entry_name == "..") continue;
    struct stat st;
    if (fstatat(fd, entry_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !(S_ISREG(st.st_mode) || S_ISLNK(st.st_mode))) {
      only_files = false;
      break;
    }
    entries.push_back(entry_name);
  }
  bool removed = only_files;
  for (size_t i = 0; removed && i < entries.size(); ++i) {
    removed = unlinkat(fd, entries[i].c_str(), 0) == 0;
  }
  closedir(dir);
  return removed && unlinkat(parent_fd, name.c_str(), AT_REMOVEDIR) == 0;
}

}  // namespace

int LibCache::RemoveStaleLocalDirs(const std::string& parent) {
  int parent_fd = open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (parent_fd < 0) return 0;
  DIR* dir = fdopendir(parent_fd);
  if (dir == nullptr) {
    close(parent_fd);
    return 0;
  }
  std::vector<std::string> stale;
  while (dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    const pid_t pid = LocalDirPid(name);
    if (pid <= 0 || pid == getpid()) continue;
    struct stat st;
    if (fstatat(parent_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid()) continue;
    // A process that exists (also one this user may not signal) may be
    // the owner: its copies stay.
    if (kill(pid, 0) == 0 || errno != ESRCH) continue;
    stale.push_back(name);
  }
  int removed = 0;
  for (const std::string& name : stale) {
    if (RemoveCopyDir(parent_fd, name)) {
      LOG(INFO) << "Removed " << parent << "/" << name
                << ", the library copies of a process that is no longer running";
      ++removed;
    }
  }
  closedir(dir);
  return removed;
}

Status LibCache::Init() {
  CHECK(LibCache::instance_.get() == nullptr);
  LibCache* cache = new LibCache();
  LibCache::instance_.reset(cache);
  RegisterBuiltinSymbols(cache);

  // A daemon that was killed left its copies behind.
  RemoveStaleLocalDirs(FLAGS_local_library_dir);
  // Copies go into a directory of our own (mkdtemp makes it 0700), so that
  // no other user can plant or swap a file between the copy and the load.
  std::string dir_template = FLAGS_local_library_dir + "/" + LOCAL_DIR_PREFIX +
                             std::to_string(getpid()) + "." +
                             std::string(LOCAL_DIR_SUFFIX_LENGTH, 'X');
  std::vector<char> dir(dir_template.begin(), dir_template.end());
  dir.push_back('\0');
  if (mkdtemp(dir.data()) == nullptr) {
    cache->init_status_ = Status("Could not create the local library directory below " +
                                 FLAGS_local_library_dir + ": " + GetStrErrMsg());
    return cache->init_status_;
  }
  cache->local_dir_ = dir.data();

  Status open_status;
  if (FeTestInfo::is_fe_tests()) {
    // Inside a Java process the built-ins live in the support library the
    // JVM loaded (privately, so not through the program's handle): open the
    // object this code is part of, wherever it was installed.
    std::string path;
    Dl_info self;
    if (dladdr(reinterpret_cast<void*>(&LibCache::Init), &self) != 0 &&
        self.dli_fname != nullptr) {
      path = self.dli_fname;
    } else {
      PathBuilder::GetFullBuildPath("service/libmorrow.so", &path);
    }
    open_status = DynamicOpen(path.c_str(), &cache->current_process_handle_);
  } else {
    open_status = DynamicOpen(nullptr, &cache->current_process_handle_);
  }
  // Without the handle no built-in can be found: every lookup says why,
  // rather than a lookup of the running program answering OK with nothing.
  if (!open_status.ok()) {
    cache->init_status_ = open_status;
    return open_status;
  }
  CHECK(cache->current_process_handle_ != nullptr)
      << "We should always be able to get current process handle.";
  return Status::OK;
}

LibCache::~LibCache() {
  DropCache();
  if (current_process_handle_ != nullptr) DynamicClose(current_process_handle_);
  // Empty unless a use still holds a copy.
  if (!local_dir_.empty()) rmdir(local_dir_.c_str());
}

void LibCache::RegisterBuiltinSymbol(const std::string& symbol) {
  MutexLock l(&builtin_lock_);
  builtin_symbols_.emplace(symbol, nullptr);
}

std::string LibCache::MakeLocalPath(const std::string& hdfs_lib_file) {
  size_t slash = hdfs_lib_file.find_last_of('/');
  std::string name =
      slash == std::string::npos ? hdfs_lib_file : hdfs_lib_file.substr(slash + 1);
  size_t dot = name.find_last_of('.');
  std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
  std::string extension = dot == std::string::npos ? "" : name.substr(dot);
  return local_dir_ + "/" + stem + "." + std::to_string(getpid()) + "." +
         std::to_string(num_libs_copied_.fetch_add(1)) + extension;
}

Status LibCache::GetCacheEntry(const std::string& hdfs_lib_file, LibType type,
                               std::shared_ptr<LibCacheEntry>* result) {
  if (hdfs_lib_file.empty()) return Status("Invalid empty library path");
  RETURN_IF_ERROR(init_status_);
  while (true) {
    std::shared_ptr<LibCacheEntry> entry;
    {
      MutexLock l(&lock_);
      auto it = lib_cache_.find(hdfs_lib_file);
      if (it != lib_cache_.end()) {
        entry = it->second;
      } else {
        entry = std::make_shared<LibCacheEntry>(type);
        lib_cache_.emplace(hdfs_lib_file, entry);
      }
    }
    // The reference keeps the entry alive from here on, whatever a removal
    // does meanwhile.
    {
      MutexLock l(&entry->lock);
      // Removed while we waited: the map has a newer entry or none.
      if (entry->should_remove) continue;
      if (entry->type != type) {
        return Status("Library " + hdfs_lib_file + " is in use as a " +
                      TypeName(entry->type) + " library, not as a " + TypeName(type) +
                      " library");
      }
      bool stale = false;
      if (entry->check_needs_refresh.exchange(false) && entry->copy_attempted &&
          entry->copy_status.ok()) {
        int64_t last_mod_time;
        hdfsFS fs = DefaultFs();
        if (fs == nullptr) return Status("Failed to connect to HDFS.");
        RETURN_IF_ERROR(GetLastModificationTime(fs, hdfs_lib_file.c_str(), &last_mod_time));
        stale = entry->last_mod_time < last_mod_time;
      }
      if (!stale) {
        // A failed copy stays until the entry is removed.
        if (entry->copy_attempted) RETURN_IF_ERROR(entry->copy_status);
        entry->copy_attempted = true;
        RETURN_IF_ERROR(LoadEntry(hdfs_lib_file, type, entry.get()));
        *result = std::move(entry);
        return Status::OK;
      }
    }
    RemoveEntryInternal(hdfs_lib_file, entry.get());
  }
}

Status LibCache::LoadEntry(const std::string& hdfs_lib_file, LibType type,
                           LibCacheEntry* entry) {
  if (entry->local_path.empty()) {
    entry->local_path = MakeLocalPath(hdfs_lib_file);
    VLOG(1) << "Adding lib cache entry: " << hdfs_lib_file
            << ", local path: " << entry->local_path;
    hdfsFS fs = DefaultFs();
    if (fs == nullptr) {
      entry->copy_status = Status("Failed to connect to HDFS.");
      return entry->copy_status;
    }
    entry->copy_status =
        GetLastModificationTime(fs, hdfs_lib_file.c_str(), &entry->last_mod_time);
    RETURN_IF_ERROR(entry->copy_status);
    bool created = false;
    entry->copy_status = CopyToNewLocalFile(fs, hdfs_lib_file, entry->local_path, &created);
    entry->file_created = created;
    RETURN_IF_ERROR(entry->copy_status);
  }
  // Opening or reading the copy: a failure reaches this caller only, and
  // the next lookup tries again.
  switch (type) {
    case TYPE_SO:
      if (entry->shared_object_handle == nullptr) {
        RETURN_IF_ERROR(DynamicOpen(entry->local_path.c_str(), &entry->shared_object_handle));
      }
      break;
    case TYPE_IR:
      if (!entry->symbols_loaded) {
        // A code generator of its own, only to read the module.
        LlvmCodeGen::InitializeLlvm();
        ObjectPool pool;
        std::unique_ptr<LlvmCodeGen> codegen;
        RETURN_IF_ERROR(LlvmCodeGen::LoadFromFile(&pool, entry->local_path, &codegen));
        std::set<std::string> symbols;
        codegen->GetSymbols(&symbols);
        entry->symbols.swap(symbols);
        entry->symbols_loaded = true;
      }
      break;
    case TYPE_JAR:
      break;
  }
  return Status::OK;
}

Status LibCache::GetSoFunctionPtr(const std::string& hdfs_lib_file, const std::string& symbol,
                                  void** fn_ptr, LibCacheEntry** ent) {
  if (hdfs_lib_file.empty()) {
    // The running program holds everything the daemon links, the C library
    // included; only the built-in functions are for user functions to name.
    {
      MutexLock l(&builtin_lock_);
      auto it = builtin_symbols_.find(symbol);
      if (it == builtin_symbols_.end()) {
        return Status("Unable to find " + symbol + "\ndlerror: not a built-in function");
      }
      if (it->second != nullptr) {
        *fn_ptr = it->second;
        return Status::OK;
      }
    }
    if (current_process_handle_ == nullptr) return init_status_;
    RETURN_IF_ERROR(DynamicLookup(current_process_handle_, symbol.c_str(), fn_ptr));
    if (*fn_ptr != nullptr) {
      MutexLock l(&builtin_lock_);
      builtin_symbols_[symbol] = *fn_ptr;
    }
    return Status::OK;
  }

  std::shared_ptr<LibCacheEntry> pinned;
  LibCacheEntry* entry;
  if (ent != nullptr && *ent != nullptr) {
    // The caller's counted use keeps it alive.
    entry = *ent;
  } else {
    RETURN_IF_ERROR(GetCacheEntry(hdfs_lib_file, TYPE_SO, &pinned));
    entry = pinned.get();
  }
  MutexLock l(&entry->lock);
  if (entry->type != TYPE_SO || entry->shared_object_handle == nullptr) {
    return Status("Library " + hdfs_lib_file + " is not a loaded native library");
  }
  auto it = entry->symbol_cache.find(symbol);
  if (it != entry->symbol_cache.end()) {
    *fn_ptr = it->second;
  } else {
    void* address = nullptr;
    RETURN_IF_ERROR(DynamicLookup(entry->shared_object_handle, symbol.c_str(), &address));
    if (address == nullptr) {
      return Status("Unable to find " + symbol + "\ndlerror: the symbol has no address");
    }
    entry->symbol_cache.emplace(symbol, address);
    *fn_ptr = address;
  }
  if (ent != nullptr && *ent == nullptr) {
    *ent = entry;
    if (entry->use_count++ == 0) entry->use_pin = std::move(pinned);
  }
  return Status::OK;
}

void LibCache::DecrementUseCount(LibCacheEntry* entry) {
  if (entry == nullptr) return;
  // Released after the entry's lock: it may be the last reference.
  std::shared_ptr<LibCacheEntry> last_use;
  MutexLock l(&entry->lock);
  DCHECK_GT(entry->use_count, 0);
  if (entry->use_count <= 0) return;
  if (--entry->use_count == 0) last_use.swap(entry->use_pin);
}

Status LibCache::GetLocalLibPath(const std::string& hdfs_lib_file, LibType type,
                                 std::string* local_path) {
  std::shared_ptr<LibCacheEntry> entry;
  RETURN_IF_ERROR(GetCacheEntry(hdfs_lib_file, type, &entry));
  MutexLock l(&entry->lock);
  *local_path = entry->local_path;
  return Status::OK;
}

Status LibCache::CheckSymbolExists(const std::string& hdfs_lib_file, LibType type,
                                   const std::string& symbol) {
  switch (type) {
    case TYPE_SO: {
      void* dummy;
      return GetSoFunctionPtr(hdfs_lib_file, symbol, &dummy, nullptr);
    }
    case TYPE_IR: {
      std::shared_ptr<LibCacheEntry> entry;
      RETURN_IF_ERROR(GetCacheEntry(hdfs_lib_file, type, &entry));
      MutexLock l(&entry->lock);
      if (entry->symbols.count(symbol) == 0) {
        return Status("Symbol '" + symbol + "' does not exist in module: " + hdfs_lib_file +
                      " (local path: " + entry->local_path + ")");
      }
      return Status::OK;
    }
    case TYPE_JAR: {
      std::shared_ptr<LibCacheEntry> entry;
      return GetCacheEntry(hdfs_lib_file, type, &entry);
    }
  }
  return Status("Unknown library type " + std::to_string(type) + " of " + hdfs_lib_file);
}

void LibCache::SetNeedsRefresh(const std::string& hdfs_lib_file) {
  MutexLock l(&lock_);
  auto it = lib_cache_.find(hdfs_lib_file);
  if (it != lib_cache_.end()) it->second->check_needs_refresh = true;
}

void LibCache::RemoveEntry(const std::string& hdfs_lib_file) {
  RemoveEntryInternal(hdfs_lib_file, nullptr);
}

void LibCache::RemoveEntryInternal(const std::string& hdfs_lib_file,
                                   const LibCacheEntry* expected) {
  std::shared_ptr<LibCacheEntry> removed;
  {
    MutexLock l(&lock_);
    auto it = lib_cache_.find(hdfs_lib_file);
    if (it == lib_cache_.end()) return;
    if (expected != nullptr && it->second.get() != expected) return;
    removed = std::move(it->second);
    lib_cache_.erase(it);
  }
  // Waits for a copy or lookup in progress in this entry, but holds up no
  // other library.
  MutexLock l(&removed->lock);
  VLOG(1) << "Removing lib cache entry: " << hdfs_lib_file
          << ", local path: " << removed->local_path;
  removed->should_remove = true;
}

void LibCache::DropCache() {
  std::unordered_map<std::string, std::shared_ptr<LibCacheEntry>> removed;
  {
    MutexLock l(&lock_);
    removed.swap(lib_cache_);
  }
  for (auto& e : removed) {
    MutexLock l(&e.second->lock);
    e.second->should_remove = true;
    VLOG(1) << "Removed lib cache entry: " << e.first;
  }
}

}  // namespace orvex
