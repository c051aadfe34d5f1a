// Copyright (c) the Orvex developers.
//
// The HDFS client calls served from the local file system. Every entry point
// sets errno on failure and never throws.

#include "platform/hdfs/hdfs.h"

#include <dirent.h>
#include <errno.h>
#include <fnmatch.h>
#include <grp.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/hdfs/hdfs-fault.h"
#include "platform/hdfs/local-path.h"

#include <zlib.h>

// Serves the HDFS C client calls from a local directory tree, and lets a caller inject faults,
// observe connects and account for writes. Resolve turns a caller's path into two forms: a
// normalized name-space path, which fault and watch patterns are matched against, and a local
// path, which the system calls use. An open stream carries its own descriptor, path and position,
// so reads and writes go through pread and pwrite at that position and never need the connection
// again. Faults, the write watch, cache marks and fallback block sizes are process-wide, shared by
// all connections, and each group sits behind its own mutex.
struct orvexHdfsConnection {
  // The local file system: paths name local files directly.
  bool local_fs;
  // Local directory under which the name space lives; "" for the local file
  // system.
  std::string root;
};

// An open file. 'writing' is fixed at open, and CheckStream uses it to refuse reads on a write
// stream and writes on a read stream with EBADF.
struct orvexHdfsStream {
  int fd;
  bool writing;
  // Normalized path in the connection's name space, for fault matching.
  std::string path;
  // Reading: the position. Writing: the length of the file, which is where
  // the next write goes.
  int64_t pos;
  // Bytes copied into caller buffers by hdfsPread, and so by hdfsRead too. Zero-copy bytes are
  // kept apart below, and the two are added up only when statistics are asked for.
  uint64_t bytes_read;
  uint64_t zero_copy_bytes_read;
};

// Settings gathered before a connect. Having no name node is what selects the local file system;
// has_root records that a root was given explicitly, in which case Connect does not look at the
// environment.
struct hdfsBuilder {
  bool has_name_node = false;
  std::string name_node;
  tPort port = 0;
  bool has_root = false;
  std::string root;
};

// Options and buffers of zero-copy reads. A buffer is a read-only mapping of
// the file's pages; 'data' points at the first byte asked for within it.
struct hadoopRzOptions {
  int skip_checksum;
};
struct hadoopRzBuffer {
  // Null for a zero-length buffer, which has no mapping to undo.
  void* map;
  // Counts from the page boundary where the mapping starts, so it can exceed 'len'. munmap needs
  // this length, not 'len'.
  size_t map_len;
  const char* data;
  int32_t len;
};

namespace {

using orvex_hdfs::LocalPath;
using orvex_hdfs::NormalizePath;

const char kBlockSizeAttr[] = "user.orvex.hdfs.block_size";

// ---- Fault injection ----

struct Fault {
  orvexHdfsFaultOp op;
  std::string pattern;
  // For READ, READ_ZERO and WRITE faults, zero means the call is only shortened or split, not
  // failed. For operations checked through Injected a match fails whatever this holds, and errno
  // takes this value.
  int error;
  // A file offset, not a byte count per call: bytes below it are written, and the write fails with
  // 'error' on reaching it. It has no effect while 'error' is zero.
  int64_t write_limit;
  int32_t write_chunk;
  int32_t after_calls;
  int32_t read_chunk;
  int32_t short_write;
  // Matching calls so far.
  int64_t calls;
};

std::mutex fault_lock;
// Searched in the order added, so an earlier fault hides later ones that match the same operation
// and path.
std::vector<Fault> faults;

// The first fault for 'op' whose pattern matches 'path', once it has let its
// 'after_calls' matching calls pass.
bool FindFault(orvexHdfsFaultOp op, const std::string& path, Fault* fault) {
  std::lock_guard<std::mutex> l(fault_lock);
  for (Fault& f : faults) {
    if (f.op == op && fnmatch(f.pattern.c_str(), path.c_str(), 0) == 0) {
      // A fault still letting calls pass ends the search, so later matches are not tried either.
      // With after_calls 2, the first two matching calls see no fault, and the third and every
      // later one get it.
      if (++f.calls <= f.after_calls) return false;
      *fault = f;
      return true;
    }
  }
  return false;
}

std::atomic<int64_t> connect_count{0};
std::mutex connect_hook_lock;
void (*connect_hook)(const char*, void*) = nullptr;
void* connect_hook_arg = nullptr;

// Files marked cached, by device and inode.
std::mutex cached_lock;
// Keyed by inode rather than by path, so a mark follows a file through a rename and is found from
// an open descriptor alone.
std::set<std::pair<dev_t, ino_t>> cached_files;

bool IsCached(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) return false;
  std::lock_guard<std::mutex> l(cached_lock);
  return cached_files.count({st.st_dev, st.st_ino}) > 0;
}

// Sets errno and fails when an OPEN, CLOSE or RENAME fault matches 'path'.
bool Injected(orvexHdfsFaultOp op, const std::string& path) {
  Fault f;
  // This counts as a matching call even when no fault fires yet, so call it exactly once per
  // operation and path.
  if (!FindFault(op, path, &f)) return false;
  errno = f.error;
  return true;
}

// ---- Write accounting ----

std::mutex watch_lock;
std::string watch_pattern;
bool watching = false;
bool watch_discard = false;
// Keyed by normalized path, not by stream: several opens of one path add to the same entry until
// orvexHdfsClearWriteStats.
std::map<std::string, orvexHdfsWriteStats> write_stats;

// Whether writes to 'path' are watched, and whether they are dropped.
bool Watched(const std::string& path, bool* discard) {
  std::lock_guard<std::mutex> l(watch_lock);
  // '*discard' is left untouched when the path is not watched, so callers initialize it to false.
  if (!watching || fnmatch(watch_pattern.c_str(), path.c_str(), 0) != 0) return false;
  *discard = watch_discard;
  return true;
}

// Adds one write to the totals of 'path'. The checksum is a running CRC-32 continued from the
// stored value, so writing "ab" and then "cd" gives the same crc32 as writing "abcd" at once,
// while 'calls' shows 2 instead of 1 and 'largest' 2 instead of 4.
void CountWrite(const std::string& path, const void* data, size_t n) {
  uLong crc = 0;
  {
    std::lock_guard<std::mutex> l(watch_lock);
    auto it = write_stats.find(path);
    if (it != write_stats.end()) crc = it->second.crc32;
  }
  // zlib takes lengths of uInt; the fold runs outside the lock.
  const Bytef* p = static_cast<const Bytef*>(data);
  // With n zero the loop does not run, which matters for a null 'data': zlib's crc32 returns its
  // initial value for a null buffer and would lose the running checksum.
  for (size_t done = 0; done < n;) {
    // Pieces of at most 1 GiB fit in uInt; 2.5 GiB, for example, would be folded as 1, 1 and 0.5
    // GiB with the same result as a single pass.
    uInt piece = static_cast<uInt>(std::min<size_t>(n - done, 1u << 30));
    crc = crc32(crc, p + done, piece);
    done += piece;
  }
  std::lock_guard<std::mutex> l(watch_lock);
  orvexHdfsWriteStats& stats = write_stats[path];
  stats.calls += 1;
  stats.bytes += static_cast<int64_t>(n);
  stats.largest = std::max<int64_t>(stats.largest, static_cast<int64_t>(n));
  stats.crc32 = static_cast<uint32_t>(crc);
}

// ---- Block sizes ----
// A file keeps its block size in an extended attribute. File systems without
// user attributes fall back to a table of this process, keyed by inode.

std::mutex block_size_lock;
std::map<std::pair<dev_t, ino_t>, int64_t> block_sizes;

// Records the size on a best-effort basis: failure is not reported, and GetBlockSize then answers
// with the default. The table is written only when the attribute cannot be set.
void SetBlockSize(int fd, int64_t block_size) {
  std::string text = std::to_string(block_size);
  if (fsetxattr(fd, kBlockSizeAttr, text.data(), text.size(), 0) == 0) return;
  struct stat st;
  if (fstat(fd, &st) != 0) return;
  std::lock_guard<std::mutex> l(block_size_lock);
  block_sizes[{st.st_dev, st.st_ino}] = block_size;
}

int64_t GetBlockSize(const std::string& local, const struct stat& st) {
  char text[32];
  // One byte is held back for the terminator, since attribute values are not null-terminated. A
  // value too long for the buffer makes getxattr fail, and the lookup falls through to the table.
  ssize_t len = getxattr(local.c_str(), kBlockSizeAttr, text, sizeof(text) - 1);
  if (len > 0) {
    text[len] = '\0';
    long long value = strtoll(text, nullptr, 10);
    // Text that does not parse gives 0, so it is passed over like a missing attribute, as are
    // negative values.
    if (value > 0) return value;
  }
  std::lock_guard<std::mutex> l(block_size_lock);
  auto it = block_sizes.find({st.st_dev, st.st_ino});
  return it == block_sizes.end() ? ORVEX_HDFS_DEFAULT_BLOCK_SIZE : it->second;
}

// ---- Paths ----

struct Resolved {
  std::string path;   // in the connection's name space
  std::string local;  // on the local disk
};

// The first step of every call that takes a path. NormalizePath returns an errno value rather than
// setting errno, so it is copied over here; on failure '*out' must not be used.
bool Resolve(hdfsFS fs, const char* path, Resolved* out) {
  if (fs == nullptr) {
    errno = EBADF;
    return false;
  }
  if (path == nullptr) {
    errno = EINVAL;
    return false;
  }
  int err = NormalizePath(fs->local_fs, path, &out->path);
  if (err != 0) {
    errno = err;
    return false;
  }
  out->local = LocalPath(fs->root, out->path);
  return true;
}

// The top of the name space cannot be created as a file, renamed or deleted; the calls that could
// do so test this before touching the disk.
bool IsTop(const Resolved& r) { return r.path == "/"; }

// Creates 'local' and its missing parents. An existing directory is fine;
// an existing file in the way is ENOTDIR, or 'file_error' when it is 'local'
// itself.
bool MakeDirectories(const std::string& local, int file_error = EEXIST) {
  size_t pos = 0;
  while (pos != std::string::npos) {
    // Starting at pos + 1 skips the leading slash. For "/a/b" the prefixes are "/a" and then, once
    // no slash is left and pos is npos, the whole "/a/b", after which the loop ends.
    pos = local.find('/', pos + 1);
    std::string prefix = local.substr(0, pos);
    if (mkdir(prefix.c_str(), 0755) == 0) continue;
    // mkdir is tried first and EEXIST examined afterwards, so a directory created by someone else
    // in the meantime counts as success.
    if (errno != EEXIST) return false;
    struct stat st;
    if (stat(prefix.c_str(), &st) != 0) return false;
    if (!S_ISDIR(st.st_mode)) {
      errno = pos == std::string::npos ? file_error : ENOTDIR;
      return false;
    }
  }
  return true;
}

// Expects an absolute path: "/a/b" gives "/a". The case of a slash at 0 keeps "/a" from giving an
// empty string.
std::string Parent(const std::string& local) {
  size_t slash = local.rfind('/');
  return slash == 0 ? "/" : local.substr(0, slash);
}

// Gives an empty string for "/", which hdfsCopy has to check for.
std::string BaseName(const std::string& path) {
  return path.substr(path.rfind('/') + 1);
}

// Treats "/" apart so that joining "a" to it gives "/a" and not "//a".
std::string Child(const std::string& dir, const std::string& name) {
  return dir == "/" ? "/" + name : dir + "/" + name;
}

// ---- File data ----

// Opens 'r' for writing with HDFS semantics: missing parents are created and
// the file records its block size. Returns the descriptor and the length at
// which writing starts, or -1.
int OpenForWrite(const Resolved& r, int flags, int64_t block_size, int64_t* length) {
  // Tested before anything is created, so an injected open failure leaves no new parents and does
  // not truncate an existing file.
  if (Injected(ORVEX_HDFS_FAULT_OPEN, r.path)) return -1;
  bool append = (flags & O_APPEND) != 0;
  // O_APPEND is deliberately not handed to the system: on Linux, pwrite on such a descriptor
  // appends whatever offset it is given. Appending works by starting the stream at the current
  // length instead. Without O_CREAT, appending to a missing file fails.
  int sys_flags = O_WRONLY | O_CLOEXEC;
  if (!append) {
    // O_EXCL refuses an existing file; otherwise its old contents are dropped. Either way the
    // length read below is that of an empty file, so writing starts at 0.
    sys_flags |= O_CREAT | ((flags & O_EXCL) ? O_EXCL : O_TRUNC);
    if (IsTop(r)) {
      errno = EISDIR;
      return -1;
    }
    // ENOTDIR is passed because the last component here is the parent: a file standing in its
    // place is an obstacle in the path, not the target already existing.
    if (!MakeDirectories(Parent(r.local), ENOTDIR)) return -1;
  }
  int fd = open(r.local.c_str(), sys_flags, 0644);
  if (fd < 0) return -1;
  struct stat st;
  if (fstat(fd, &st) != 0) {
    // close may change errno, so the error that counts is saved around it. The same pattern recurs
    // wherever cleanup follows a failure.
    int err = errno;
    close(fd);
    errno = err;
    return -1;
  }
  // Overwriting replaces the recorded block size, while appending keeps the one the file already
  // has.
  if (!append) SetBlockSize(fd, block_size > 0 ? block_size : ORVEX_HDFS_DEFAULT_BLOCK_SIZE);
  *length = st.st_size;
  return fd;
}

// Declared ahead for WriteAll. It is separate so that hdfsWrite, which has already looked up the
// fault, does not look it up again and use up a second matching call.
bool WriteAllWith(int fd, const Fault* found, const char* data, size_t n, int64_t offset);

// Writes all 'n' bytes at 'offset', repeating short system writes, through
// the WRITE faults of 'path'. May leave a part written on failure.
bool WriteAll(int fd, const std::string& path, const char* data, size_t n,
              int64_t offset) {
  Fault fault;
  bool faulty = FindFault(ORVEX_HDFS_FAULT_WRITE, path, &fault);
  return WriteAllWith(fd, faulty ? &fault : nullptr, data, n, offset);
}

// The same with the WRITE fault (or null) already found for the call.
bool WriteAllWith(int fd, const Fault* found, const char* data, size_t n, int64_t offset) {
  bool faulty = found != nullptr;
  Fault fault = faulty ? *found : Fault();
  size_t done = 0;
  while (done < n) {
    size_t chunk = n - done;
    if (faulty) {
      if (fault.write_chunk > 0) chunk = std::min<size_t>(chunk, fault.write_chunk);
      if (fault.error != 0) {
        // With write_limit 100, offset 90 and n 30, the first pass has room for 10 bytes and
        // writes them; the second finds no room and fails with the fault's error. The 10 bytes
        // stay in the file for the caller to deal with.
        int64_t room = fault.write_limit - (offset + static_cast<int64_t>(done));
        if (room <= 0) {
          errno = fault.error;
          return false;
        }
        chunk = std::min<size_t>(chunk, room);
      }
    }
    ssize_t written = pwrite(fd, data + done, chunk, offset + done);
    if (written < 0) {
      // Nothing was written, so the same chunk is tried again with 'done' unchanged.
      if (errno == EINTR) continue;
      return false;
    }
    // A write that makes no progress is turned into an error, since repeating it could loop
    // forever.
    if (written == 0) {
      errno = EIO;
      return false;
    }
    done += written;
  }
  return true;
}

// Closes 'fd', then reports a CLOSE fault of 'path' if one matches.
int CloseWithFaults(int fd, const std::string& path) {
  // The descriptor is closed even when a fault will be reported, so injected close failures do not
  // leak it. A matching fault's errno takes precedence over that of close itself.
  int result = close(fd);
  if (Injected(ORVEX_HDFS_FAULT_CLOSE, path)) return -1;
  return result == 0 ? 0 : -1;
}

// Removes what a failed copy left behind; returns -1 with errno kept.
int RemoveAfterFailure(const std::string& local) {
  int err = errno;
  std::error_code ec;
  std::filesystem::remove_all(local, ec);
  errno = err;
  return -1;
}

int CopyFile(const Resolved& src, const Resolved& dst, const struct stat& src_st) {
  struct stat dst_st;
  // Comparing device and inode also catches one file reached under two names, such as hard links,
  // which comparing paths would miss.
  if (stat(dst.local.c_str(), &dst_st) == 0 && dst_st.st_dev == src_st.st_dev &&
      dst_st.st_ino == src_st.st_ino) {
    errno = EINVAL;  // copying a file onto itself would truncate it
    return -1;
  }
  // The source is opened before the destination, so an unreadable source fails without truncating
  // or creating the target.
  int in = open(src.local.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return -1;
  int64_t length;
  int out = OpenForWrite(dst, O_WRONLY, GetBlockSize(src.local, src_st), &length);
  if (out < 0) {
    int err = errno;
    close(in);
    errno = err;
    return -1;
  }
  std::vector<char> buffer(1 << 20);
  int64_t offset = 0;
  bool ok = true;
  while (ok) {
    ssize_t n = read(in, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    // Each buffer of up to 1 MiB is one matching call for WRITE faults. Copies go straight to
    // WriteAll, so the write watch neither counts nor discards them.
    ok = WriteAll(out, dst.path, buffer.data(), n, offset);
    offset += n;
  }
  // Saved before both closes so that a read or write error survives them. A close error is
  // reported only if all the data had been copied.
  int err = errno;
  close(in);
  if (CloseWithFaults(out, dst.path) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (ok) return 0;
  errno = err;
  return RemoveAfterFailure(dst.local);
}

// Copies a file or, recursively, a directory, merging into a destination directory that already
// exists. It stops at the first failure and leaves the entries already copied; hdfsCopy decides
// whether to remove them. stat follows symbolic links, so what a link points to is copied, not the
// link.
int CopyTree(const Resolved& src, const Resolved& dst) {
  struct stat st;
  if (stat(src.local.c_str(), &st) != 0) return -1;
  if (!S_ISDIR(st.st_mode)) return CopyFile(src, dst, st);
  if (!MakeDirectories(dst.local)) return -1;
  DIR* dir = opendir(src.local.c_str());
  if (dir == nullptr) return -1;
  std::vector<std::string> names;
  while (struct dirent* e = readdir(dir)) {
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) {
      names.push_back(e->d_name);
    }
  }
  // The names are collected first so that the directory is closed before descending; otherwise
  // each level of the tree would hold a descriptor open.
  closedir(dir);
  for (const std::string& name : names) {
    Resolved s{Child(src.path, name), src.local + "/" + name};
    Resolved d{Child(dst.path, name), dst.local + "/" + name};
    if (CopyTree(s, d) != 0) return -1;
  }
  return 0;
}

// ---- Path information ----

char* CopyText(const std::string& s) { return strdup(s.c_str()); }

std::string OwnerName(uid_t uid) {
  std::vector<char> buffer(16384);
  struct passwd pw;
  struct passwd* found = nullptr;
  // A user id without an entry is not an error: the call returns 0 and leaves 'found' null, and
  // the number is used as text. The name points into 'buffer', so it is copied out before that is
  // released.
  if (getpwuid_r(uid, &pw, buffer.data(), buffer.size(), &found) == 0 && found) {
    return found->pw_name;
  }
  return std::to_string(uid);
}

std::string GroupName(gid_t gid) {
  std::vector<char> buffer(16384);
  struct group gr;
  struct group* found = nullptr;
  if (getgrgid_r(gid, &gr, buffer.data(), buffer.size(), &found) == 0 && found) {
    return found->gr_name;
  }
  return std::to_string(gid);
}

// Fills one entry, which must be zeroed beforehand. The three strings are allocated here and
// belong to the entry until hdfsFreeFileInfo releases them. Directories report 0 for size,
// replication and block size.
void FillInfo(const std::string& path, const std::string& local, const struct stat& st,
              hdfsFileInfo* info) {
  bool dir = S_ISDIR(st.st_mode);
  info->mKind = dir ? kObjectKindDirectory : kObjectKindFile;
  info->mName = CopyText(path);
  info->mLastMod = st.st_mtime;
  info->mSize = dir ? 0 : st.st_size;
  info->mReplication = dir ? 0 : 1;
  info->mBlockSize = dir ? 0 : GetBlockSize(local, st);
  info->mOwner = CopyText(OwnerName(st.st_uid));
  info->mGroup = CopyText(GroupName(st.st_gid));
  // Keeps the permission and sticky bits and drops the file type, setuid and setgid: a regular
  // file's 0100644 becomes 0644.
  info->mPermissions = static_cast<short>(st.st_mode & 01777);
  info->mLastAccess = st.st_atime;
}

hdfsFS Connect(const hdfsBuilder& bld) {
  // Counted before the hook and the fault check, so failed attempts are included.
  ++connect_count;
  void (*hook)(const char*, void*);
  void* hook_arg;
  {
    std::lock_guard<std::mutex> l(connect_hook_lock);
    hook = connect_hook;
    hook_arg = connect_hook_arg;
  }
  // Runs on a copy taken under the lock, after the lock is released, so a hook may itself call
  // orvexHdfsSetConnectHook without deadlock.
  if (hook != nullptr) hook(bld.has_name_node ? bld.name_node.c_str() : nullptr, hook_arg);
  if (Injected(ORVEX_HDFS_FAULT_CONNECT, bld.name_node)) return nullptr;
  hdfsFS fs = new orvexHdfsConnection;
  fs->local_fs = !bld.has_name_node;
  if (!fs->local_fs) {
    std::string root = bld.root;
    if (!bld.has_root) {
      const char* env = getenv(ORVEX_HDFS_ROOT_ENV);
      root = env != nullptr && *env != '\0' ? env : ORVEX_HDFS_DEFAULT_ROOT;
    }
    std::string normalized;
    int err = NormalizePath(true, root, &normalized);
    // The root is created when missing, so connecting succeeds on a fresh machine; a root that
    // cannot be created fails the connect with the reason in errno.
    if (err == 0 && !MakeDirectories(normalized)) err = errno;
    if (err != 0) {
      delete fs;
      errno = err;
      return nullptr;
    }
    fs->root = normalized == "/" ? "" : normalized;
  }
  return fs;
}

bool CheckStream(hdfsFile file, bool writing) {
  if (file == nullptr || file->writing != writing) {
    errno = EBADF;
    return false;
  }
  return true;
}

}  // namespace

// ---- Fault injection ----

int orvexHdfsWatchWrites(const char* pattern, int discard) {
  // Replaces the previous pattern, so only one watch is active at a time. A null pattern stops the
  // watch but keeps the totals gathered so far.
  std::lock_guard<std::mutex> l(watch_lock);
  watching = pattern != nullptr;
  watch_pattern = pattern != nullptr ? pattern : "";
  watch_discard = discard != 0;
  return 0;
}

int orvexHdfsGetWriteStats(const char* path, struct orvexHdfsWriteStats* stats) {
  std::string normalized;
  if (path == nullptr || stats == nullptr || NormalizePath(false, path, &normalized) != 0) {
    errno = EINVAL;
    return -1;
  }
  std::lock_guard<std::mutex> l(watch_lock);
  auto it = write_stats.find(normalized);
  if (it == write_stats.end()) {
    errno = ENOENT;
    return -1;
  }
  *stats = it->second;
  return 0;
}

void orvexHdfsClearWriteStats(void) {
  std::lock_guard<std::mutex> l(watch_lock);
  watching = false;
  watch_pattern.clear();
  watch_discard = false;
  write_stats.clear();
}

int orvexHdfsAddFault(const struct orvexHdfsFault* fault) {
  // The range test relies on OPEN being the lowest operation and LIST the highest; an operation
  // added beyond LIST is rejected until this line changes.
  if (fault == nullptr || fault->pattern == nullptr || fault->op < ORVEX_HDFS_FAULT_OPEN ||
      fault->op > ORVEX_HDFS_FAULT_LIST) {
    errno = EINVAL;
    return -1;
  }
  std::lock_guard<std::mutex> l(fault_lock);
  // The pattern is copied into a string, so the caller may release its own. The matching count
  // starts at 0.
  faults.push_back(Fault{fault->op, fault->pattern, fault->error, fault->write_limit,
                         fault->write_chunk, fault->after_calls, fault->read_chunk,
                         fault->short_write, 0});
  return 0;
}

void orvexHdfsClearFaults(void) {
  std::lock_guard<std::mutex> l(fault_lock);
  faults.clear();
}

int64_t orvexHdfsConnectCount(void) { return connect_count.load(); }

void orvexHdfsSetConnectHook(void (*hook)(const char* name_node, void* arg), void* arg) {
  std::lock_guard<std::mutex> l(connect_hook_lock);
  connect_hook = hook;
  connect_hook_arg = arg;
}

int orvexHdfsSetCached(hdfsFS fs, const char* path, int cached) {
  Resolved r;
  if (!Resolve(fs, path, &r)) return -1;
  struct stat st;
  if (stat(r.local.c_str(), &st) != 0) return -1;
  if (S_ISDIR(st.st_mode)) {
    errno = EISDIR;
    return -1;
  }
  std::lock_guard<std::mutex> l(cached_lock);
  if (cached) {
    cached_files.insert({st.st_dev, st.st_ino});
  } else {
    cached_files.erase({st.st_dev, st.st_ino});
  }
  return 0;
}

// ---- Connections ----

struct hdfsBuilder* hdfsNewBuilder(void) { return new hdfsBuilder; }

void hdfsBuilderSetNameNode(struct hdfsBuilder* bld, const char* nn) {
  bld->has_name_node = nn != nullptr;
  bld->name_node = nn != nullptr ? nn : "";
}

void hdfsBuilderSetNameNodePort(struct hdfsBuilder* bld, tPort port) { bld->port = port; }

int hdfsBuilderConfSetStr(struct hdfsBuilder* bld, const char* key, const char* val) {
  if (bld == nullptr || key == nullptr || val == nullptr) {
    errno = EINVAL;
    return -1;
  }
  // Other keys are accepted and ignored, so callers can pass their usual settings without failing.
  if (strcmp(key, ORVEX_HDFS_ROOT_KEY) == 0) {
    bld->has_root = true;
    bld->root = val;
  }
  return 0;
}

void hdfsFreeBuilder(struct hdfsBuilder* bld) { delete bld; }

hdfsFS hdfsBuilderConnect(struct hdfsBuilder* bld) {
  if (bld == nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  hdfsFS fs = Connect(*bld);
  int err = errno;
  // The builder is consumed on success and on failure alike, so the caller must neither reuse nor
  // free it afterwards. hdfsFreeBuilder is for builders that were never connected.
  delete bld;
  errno = err;
  return fs;
}

hdfsFS hdfsConnect(const char* nn, tPort port) {
  struct hdfsBuilder* bld = hdfsNewBuilder();
  hdfsBuilderSetNameNode(bld, nn);
  hdfsBuilderSetNameNodePort(bld, port);
  return hdfsBuilderConnect(bld);
}

// Streams hold no pointer to the connection, so those still open keep working and must still be
// closed on their own.
int hdfsDisconnect(hdfsFS fs) {
  if (fs == nullptr) {
    errno = EBADF;
    return -1;
  }
  delete fs;
  return 0;
}

// ---- Files ----

hdfsFile hdfsOpenFile(hdfsFS fs, const char* path, int flags, int bufferSize,
                      short replication, tSize blocksize) {
  Resolved r;
  if (!Resolve(fs, path, &r)) return nullptr;
  int mode = flags & O_ACCMODE;
  if (mode == O_RDWR) {
    errno = ENOTSUP;
    return nullptr;
  }
  int fd;
  int64_t pos = 0;
  if (mode == O_WRONLY) {
    fd = OpenForWrite(r, flags, blocksize, &pos);
    if (fd < 0) return nullptr;
  } else {
    if (Injected(ORVEX_HDFS_FAULT_OPEN, r.path)) return nullptr;
    fd = open(r.local.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat st;
    // open accepts a directory for reading, so the directory case has to be refused here with
    // EISDIR. The expression yields the fstat error, then EISDIR, then 0 for success.
    int err = fstat(fd, &st) != 0 ? errno : S_ISDIR(st.st_mode) ? EISDIR : 0;
    if (err != 0) {
      close(fd);
      errno = err;
      return nullptr;
    }
  }
  return new orvexHdfsStream{fd, mode == O_WRONLY, r.path, pos, 0, 0};
}

int hdfsCloseFile(hdfsFS fs, hdfsFile file) {
  if (file == nullptr) {
    errno = EBADF;
    return -1;
  }
  int result = CloseWithFaults(file->fd, file->path);
  int err = errno;
  // The stream is freed even when closing reports an error, so the handle must not be used or
  // closed again.
  delete file;
  errno = err;
  return result;
}

int hdfsSeek(hdfsFS fs, hdfsFile file, tOffset desiredPos) {
  if (!CheckStream(file, false)) return -1;
  if (Injected(ORVEX_HDFS_FAULT_SEEK, file->path)) return -1;
  struct stat st;
  if (fstat(file->fd, &st) != 0) return -1;
  // Seeking exactly to the end is allowed, and the next read returns 0. The size is read afresh,
  // so growth since the open is taken into account.
  if (desiredPos < 0 || desiredPos > st.st_size) {
    errno = EINVAL;
    return -1;
  }
  file->pos = desiredPos;
  return 0;
}

tOffset hdfsTell(hdfsFS fs, hdfsFile file) {
  if (file == nullptr) {
    errno = EBADF;
    return -1;
  }
  return file->pos;
}

// Reads at 'position' without moving the stream, which lets hdfsRead build on it by adding the
// result to the position. It may return fewer bytes than asked for, and 0 at the end of the file.
tSize hdfsPread(hdfsFS fs, hdfsFile file, tOffset position, void* buffer, tSize length) {
  if (!CheckStream(file, false)) return -1;
  if (position < 0 || length < 0 || (buffer == nullptr && length > 0)) {
    errno = EINVAL;
    return -1;
  }
  Fault fault;
  if (FindFault(ORVEX_HDFS_FAULT_READ, file->path, &fault)) {
    if (fault.error != 0) {
      errno = fault.error;
      return -1;
    }
    // Forces short reads: with read_chunk 10, a request for 100 bytes returns at most 10, and the
    // caller has to ask again.
    if (fault.read_chunk > 0) length = std::min(length, fault.read_chunk);
  }
  ssize_t n;
  do {
    n = pread(file->fd, buffer, length, position);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return -1;
  file->bytes_read += n;
  return static_cast<tSize>(n);
}

tSize hdfsRead(hdfsFS fs, hdfsFile file, void* buffer, tSize length) {
  if (!CheckStream(file, false)) return -1;
  tSize n = hdfsPread(fs, file, file->pos, buffer, length);
  if (n > 0) file->pos += n;
  return n;
}

tSize hdfsWrite(hdfsFS fs, hdfsFile file, const void* buffer, tSize length) {
  if (!CheckStream(file, true)) return -1;
  if (length < 0 || (buffer == nullptr && length > 0)) {
    errno = EINVAL;
    return -1;
  }
  Fault fault;
  bool faulty = FindFault(ORVEX_HDFS_FAULT_WRITE, file->path, &fault);
  // A successful but partial write: with short_write 30 and length 100, 30 bytes are written,
  // counted and returned, and the stream advances by 30. A fault that carries an error skips this
  // and goes through the write limit instead.
  if (faulty && fault.error == 0 && fault.short_write > 0) {
    length = std::min(length, fault.short_write);
  }
  bool discard = false;
  bool watched = Watched(file->path, &discard);
  // Discarded writes never reach the file or its write limits, yet they are counted and advance
  // the position as if written.
  if (!discard && !WriteAllWith(file->fd, faulty ? &fault : nullptr,
                                static_cast<const char*>(buffer), length, file->pos)) {
    // All or nothing: drop what part of this write reached the file.
    int err = errno;
    // The position moves only after success, so it still marks where this write began, and cutting
    // the file there removes exactly the partial bytes.
    if (ftruncate(file->fd, file->pos) != 0) {
      // The file keeps the partial bytes; the caller learns of the write's
      // own error, which is the one that matters.
    }
    errno = err;
    return -1;
  }
  if (watched) CountWrite(file->path, buffer, length);
  file->pos += length;
  return length;
}

// Writes go straight to the system and nothing is held back in the stream, so all that is left is
// to check that it is a write stream.
int hdfsFlush(hdfsFS fs, hdfsFile file) { return CheckStream(file, true) ? 0 : -1; }

int hdfsAvailable(hdfsFS fs, hdfsFile file) {
  if (!CheckStream(file, false)) return -1;
  struct stat st;
  if (fstat(file->fd, &st) != 0) return -1;
  // Clamped at both ends: 0 if the file has shrunk below the position, and INT_MAX, for example,
  // when 3 GiB are left.
  int64_t left = std::max<int64_t>(0, st.st_size - file->pos);
  return static_cast<int>(std::min<int64_t>(left, INT_MAX));
}

// ---- Read statistics ----

int hdfsFileGetReadStatistics(hdfsFile file, struct hdfsReadStatistics** stats) {
  if (!CheckStream(file, false)) return -1;
  if (stats == nullptr) {
    errno = EINVAL;
    return -1;
  }
  *stats = static_cast<hdfsReadStatistics*>(malloc(sizeof(hdfsReadStatistics)));
  if (*stats == nullptr) {
    errno = ENOMEM;
    return -1;
  }
  (*stats)->totalBytesRead = file->bytes_read + file->zero_copy_bytes_read;
  (*stats)->totalLocalBytesRead = file->bytes_read + file->zero_copy_bytes_read;
  (*stats)->totalShortCircuitBytesRead = 0;
  (*stats)->totalZeroCopyBytesRead = file->zero_copy_bytes_read;
  return 0;
}

void hdfsFileFreeReadStatistics(struct hdfsReadStatistics* stats) { free(stats); }

// ---- Zero-copy reads ----

struct hadoopRzOptions* hadoopRzOptionsAlloc(void) { return new hadoopRzOptions{0}; }

int hadoopRzOptionsSetSkipChecksum(struct hadoopRzOptions* opts, int skip) {
  if (opts == nullptr) {
    errno = EINVAL;
    return -1;
  }
  opts->skip_checksum = skip;
  return 0;
}

// Leaves the options as they are, so setting a pool does not make uncached files readable through
// hadoopReadZero.
int hadoopRzOptionsSetByteBufferPool(struct hadoopRzOptions* opts, const char* className) {
  if (opts == nullptr) {
    errno = EINVAL;
    return -1;
  }
  return 0;
}

void hadoopRzOptionsFree(struct hadoopRzOptions* opts) { delete opts; }

// Hands out a mapping of the next bytes instead of copying them. Every failure returns before the
// position and the counter move, so the caller can read the same bytes with hdfsRead instead.
struct hadoopRzBuffer* hadoopReadZero(hdfsFile file, struct hadoopRzOptions* opts,
                                      int32_t maxLength) {
  if (!CheckStream(file, false)) return nullptr;
  if (opts == nullptr || maxLength < 0) {
    errno = EINVAL;
    return nullptr;
  }
  // Like a cluster without a byte-buffer pool: what is not cached (or would
  // need checksums) cannot be handed out without a copy.
  if (!opts->skip_checksum || !IsCached(file->fd)) {
    errno = EOPNOTSUPP;
    return nullptr;
  }
  Fault fault;
  int32_t length = maxLength;
  if (FindFault(ORVEX_HDFS_FAULT_READ_ZERO, file->path, &fault)) {
    if (fault.error != 0) {
      errno = fault.error;
      return nullptr;
    }
    if (fault.read_chunk > 0) length = std::min(length, fault.read_chunk);
  }
  struct stat st;
  if (fstat(file->fd, &st) != 0) return nullptr;
  int64_t left = std::max<int64_t>(0, st.st_size - file->pos);
  length = static_cast<int32_t>(std::min<int64_t>(length, left));
  hadoopRzBuffer* buffer = new hadoopRzBuffer{nullptr, 0, nullptr, length};
  // mmap rejects a length of 0, so at the end of the file the result is a real buffer with length
  // 0 and null data. That is how a caller tells the end from a failure, which returns null.
  if (length > 0) {
    int64_t page = sysconf(_SC_PAGESIZE);
    // mmap needs an offset on a page boundary. With 4096-byte pages, position 5000 and length 100,
    // the mapping starts at 4096 and spans 1004 bytes, and 'data' points 904 bytes into it.
    int64_t start = file->pos / page * page;
    size_t map_len = static_cast<size_t>(file->pos - start + length);
    void* map = mmap(nullptr, map_len, PROT_READ, MAP_SHARED, file->fd, start);
    if (map == MAP_FAILED) {
      int err = errno;
      delete buffer;
      errno = err;
      return nullptr;
    }
    buffer->map = map;
    buffer->map_len = map_len;
    buffer->data = static_cast<const char*>(map) + (file->pos - start);
  }
  file->pos += length;
  file->zero_copy_bytes_read += length;
  return buffer;
}

int32_t hadoopRzBufferLength(const struct hadoopRzBuffer* buffer) {
  return buffer == nullptr ? 0 : buffer->len;
}

const void* hadoopRzBufferGet(const struct hadoopRzBuffer* buffer) {
  return buffer == nullptr ? nullptr : buffer->data;
}

// Undoes the mapping and never looks at 'file'. A mapping outlives the descriptor it was made
// from, so a buffer may be freed after its stream is closed.
void hadoopRzBufferFree(hdfsFile file, struct hadoopRzBuffer* buffer) {
  if (buffer == nullptr) return;
  if (buffer->map != nullptr) munmap(buffer->map, buffer->map_len);
  delete buffer;
}

// ---- Name space ----

int hdfsExists(hdfsFS fs, const char* path) {
  Resolved r;
  if (!Resolve(fs, path, &r)) return -1;
  struct stat st;
  // Any stat failure gives -1, not just a missing file; errno tells them apart.
  return stat(r.local.c_str(), &st) == 0 ? 0 : -1;
}

hdfsFileInfo* hdfsGetPathInfo(hdfsFS fs, const char* path) {
  Resolved r;
  if (!Resolve(fs, path, &r)) return nullptr;
  struct stat st;
  if (stat(r.local.c_str(), &st) != 0) return nullptr;
  hdfsFileInfo* info = static_cast<hdfsFileInfo*>(calloc(1, sizeof(hdfsFileInfo)));
  if (info == nullptr) {
    errno = ENOMEM;
    return nullptr;
  }
  FillInfo(r.path, r.local, st, info);
  return info;
}

// Gives the name on disk without checking that anything exists there. The string comes from
// strdup, so the caller releases it with free.
char* orvexHdfsLocalPath(hdfsFS fs, const char* path) {
  Resolved r;
  if (!Resolve(fs, path, &r)) return nullptr;
  char* local = strdup(r.local.c_str());
  if (local == nullptr) errno = ENOMEM;
  return local;
}

hdfsFileInfo* hdfsListDirectory(hdfsFS fs, const char* path, int* numEntries) {
  Resolved r;
  if (!Resolve(fs, path, &r)) return nullptr;
  if (numEntries == nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  if (Injected(ORVEX_HDFS_FAULT_LIST, r.path)) return nullptr;
  DIR* dir = opendir(r.local.c_str());
  if (dir == nullptr) return nullptr;
  std::vector<std::string> names;
  while (struct dirent* e = readdir(dir)) {
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) {
      names.push_back(e->d_name);
    }
  }
  closedir(dir);
  // readdir gives no particular order; sorting by bytes makes listings repeatable.
  std::sort(names.begin(), names.end());
  // At least one slot, so that an empty directory is a list, not a failure.
  hdfsFileInfo* infos =
      static_cast<hdfsFileInfo*>(calloc(std::max<size_t>(names.size(), 1), sizeof(hdfsFileInfo)));
  if (infos == nullptr) {
    errno = ENOMEM;
    return nullptr;
  }
  int n = 0;
  for (const std::string& name : names) {
    std::string local = r.local + "/" + name;
    struct stat st;
    // An entry removed since the directory was read is simply not listed.
    if (stat(local.c_str(), &st) != 0) continue;
    // 'n' advances only for entries that are filled, so skipped names leave no gaps and
    // '*numEntries' may be smaller than the number of slots allocated.
    FillInfo(Child(r.path, name), local, st, &infos[n++]);
  }
  *numEntries = n;
  return infos;
}

// Needs the count the listing returned, or 1 for hdfsGetPathInfo; a smaller count would leak the
// strings of the remaining entries.
void hdfsFreeFileInfo(hdfsFileInfo* infos, int numEntries) {
  if (infos == nullptr) return;
  for (int i = 0; i < numEntries; ++i) {
    free(infos[i].mName);
    free(infos[i].mOwner);
    free(infos[i].mGroup);
  }
  free(infos);
}

int hdfsCreateDirectory(hdfsFS fs, const char* path) {
  Resolved r;
  if (!Resolve(fs, path, &r)) return -1;
  if (Injected(ORVEX_HDFS_FAULT_CREATE_DIR, r.path)) return -1;
  return MakeDirectories(r.local) ? 0 : -1;
}

int hdfsRename(hdfsFS fs, const char* oldPath, const char* newPath) {
  Resolved from, to;
  if (!Resolve(fs, oldPath, &from) || !Resolve(fs, newPath, &to)) return -1;
  if (IsTop(from)) {
    errno = EBUSY;
    return -1;
  }
  // Each path is a separate matching call. If one fault with after_calls 2 matches both names, the
  // first rename uses up both passes and the second rename fails.
  if (Injected(ORVEX_HDFS_FAULT_RENAME, from.path) ||
      Injected(ORVEX_HDFS_FAULT_RENAME, to.path)) {
    return -1;
  }
  // RENAME_NOREPLACE makes an existing destination fail with EEXIST instead of being replaced,
  // with the check and the rename done as one step.
  return renameat2(AT_FDCWD, from.local.c_str(), AT_FDCWD, to.local.c_str(),
                   RENAME_NOREPLACE) == 0 ? 0 : -1;
}

int hdfsCopy(hdfsFS srcFS, const char* src, hdfsFS dstFS, const char* dst) {
  Resolved from, to;
  if (!Resolve(srcFS, src, &from) || !Resolve(dstFS, dst, &to)) return -1;
  struct stat st;
  if (stat(from.local.c_str(), &st) != 0) return -1;
  struct stat dst_st;
  // An existing directory as destination means copying into it: "/a/f" copied to "/d" ends up as
  // "/d/f".
  if (stat(to.local.c_str(), &dst_st) == 0 && S_ISDIR(dst_st.st_mode)) {
    std::string name = BaseName(from.path);
    if (name.empty()) {
      errno = EINVAL;
      return -1;
    }
    to.path = Child(to.path, name);
    to.local += "/" + name;
  }
  if (!S_ISDIR(st.st_mode)) return CopyFile(from, to, st);
  // A tree copied into itself would grow while it is being read.
  if (to.local == from.local || to.local.compare(0, from.local.size() + 1,
                                                 from.local + "/") == 0) {
    errno = EINVAL;
    return -1;
  }
  // Noted before copying, because afterwards there is no telling which entries were there already.
  // A failed copy is removed only when the destination tree did not exist; a merge into an
  // existing one keeps what it has.
  bool existed = stat(to.local.c_str(), &dst_st) == 0;
  if (CopyTree(from, to) == 0) return 0;
  return existed ? -1 : RemoveAfterFailure(to.local);
}

int hdfsChmod(hdfsFS fs, const char* path, short mode) {
  Resolved r;
  if (!Resolve(fs, path, &r)) return -1;
  if (Injected(ORVEX_HDFS_FAULT_CHMOD, r.path)) return -1;
  return chmod(r.local.c_str(), static_cast<mode_t>(mode) & 01777) == 0 ? 0 : -1;
}

int hdfsDelete(hdfsFS fs, const char* path, int recursive) {
  Resolved r;
  if (!Resolve(fs, path, &r)) return -1;
  if (IsTop(r)) {
    errno = EBUSY;
    return -1;
  }
  if (Injected(ORVEX_HDFS_FAULT_DELETE, r.path)) return -1;
  struct stat st;
  // lstat does not follow symbolic links, so deleting a link to a directory removes the link and
  // leaves its target alone.
  if (lstat(r.local.c_str(), &st) != 0) return -1;
  if (!S_ISDIR(st.st_mode)) return unlink(r.local.c_str()) == 0 ? 0 : -1;
  // rmdir itself refuses a directory that still has entries, which is what makes a non-recursive
  // delete fail there.
  if (!recursive) return rmdir(r.local.c_str()) == 0 ? 0 : -1;
  std::error_code ec;
  std::filesystem::remove_all(r.local, ec);
  if (ec) {
    errno = ec.value();
    return -1;
  }
  return 0;
}
