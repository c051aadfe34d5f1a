/* Copyright (c) the Orvex developers.
 *
 * The HDFS client calls the engine makes, served from the local file system.
 * HDFS paths ("hdfs://host:port/p" or "/p") live below a local root
 * directory; a connection with no name node is the local file system itself.
 * See README.md beside this file for the mapping and its limits.
 *
 * Conventions: calls that return int give 0 on success and -1 with errno set
 * on failure; calls that return a pointer give NULL with errno set on failure.
 * A connection may be used by many threads at once; a file handle by one
 * thread at a time.
 */

#ifndef ORVEX_PLATFORM_HDFS_HDFS_H
#define ORVEX_PLATFORM_HDFS_HDFS_H

#include <fcntl.h>
#include <stdint.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int32_t tSize;
typedef int64_t tOffset;
typedef time_t tTime;
typedef uint16_t tPort;

typedef struct orvexHdfsConnection* hdfsFS;
typedef struct orvexHdfsStream* hdfsFile;
struct hdfsBuilder;

/* Environment variable naming the local root of HDFS paths. */
#define ORVEX_HDFS_ROOT_ENV "ORVEX_HDFS_ROOT"
/* Local root used when neither the builder nor the environment names one. */
#define ORVEX_HDFS_DEFAULT_ROOT "/tmp/orvex-hdfs"
/* Builder configuration key that overrides the local root of one connection. */
#define ORVEX_HDFS_ROOT_KEY "orvex.hdfs.local-root"
/* Block size of files created without one. */
#define ORVEX_HDFS_DEFAULT_BLOCK_SIZE (128 * 1024 * 1024)

/* ---- Connections ---- */

/* A builder starts with no name node, i.e. the local file system. */
struct hdfsBuilder* hdfsNewBuilder(void);
/* NULL selects the local file system; any other name ("default", a host name)
 * the HDFS namespace below the local root. The text is copied. */
void hdfsBuilderSetNameNode(struct hdfsBuilder* bld, const char* nn);
void hdfsBuilderSetNameNodePort(struct hdfsBuilder* bld, tPort port);
/* Only ORVEX_HDFS_ROOT_KEY is interpreted; other keys are accepted and
 * ignored. Both texts are copied. */
int hdfsBuilderConfSetStr(struct hdfsBuilder* bld, const char* key, const char* val);
void hdfsFreeBuilder(struct hdfsBuilder* bld);
/* Connects and frees the builder, also on failure. Creates the local root
 * when it is missing. */
hdfsFS hdfsBuilderConnect(struct hdfsBuilder* bld);
/* Shorthand for a builder with this name node and port. */
hdfsFS hdfsConnect(const char* nn, tPort port);
int hdfsDisconnect(hdfsFS fs);

/* ---- Files ---- */

/* flags: O_RDONLY, or O_WRONLY (create or overwrite; O_APPEND appends to an
 * existing file; O_EXCL fails on an existing one). O_RDWR is not supported.
 * Opening for write creates missing parent directories. bufferSize and
 * replication are accepted and ignored; blocksize 0 means the default. */
hdfsFile hdfsOpenFile(hdfsFS fs, const char* path, int flags, int bufferSize,
                      short replication, tSize blocksize);
/* Releases the handle also when it fails. */
int hdfsCloseFile(hdfsFS fs, hdfsFile file);
/* Read handles only; 0 <= desiredPos <= file length. */
int hdfsSeek(hdfsFS fs, hdfsFile file, tOffset desiredPos);
/* Read handles: the position; write handles: the length of the file. */
tOffset hdfsTell(hdfsFS fs, hdfsFile file);
/* The bytes read (at most length), 0 at the end of the file, -1 on error. */
tSize hdfsRead(hdfsFS fs, hdfsFile file, void* buffer, tSize length);
/* As hdfsRead at 'position', without moving the handle's position. */
tSize hdfsPread(hdfsFS fs, hdfsFile file, tOffset position, void* buffer,
                tSize length);
/* Writes all 'length' bytes and returns length, or fails with -1 and leaves
 * the file as it was before the call. */
tSize hdfsWrite(hdfsFS fs, hdfsFile file, const void* buffer, tSize length);
/* Write handles only. Writes are not buffered, so nothing is pending. */
int hdfsFlush(hdfsFS fs, hdfsFile file);
/* Read handles: the bytes between the position and the end of the file. */
int hdfsAvailable(hdfsFS fs, hdfsFile file);

/* ---- Read statistics ---- */

struct hdfsReadStatistics {
  uint64_t totalBytesRead;
  uint64_t totalLocalBytesRead;
  uint64_t totalShortCircuitBytesRead;
  uint64_t totalZeroCopyBytesRead;
};

/* Read handles only. Every byte is local; none is short-circuit or zero-copy. */
int hdfsFileGetReadStatistics(hdfsFile file, struct hdfsReadStatistics** stats);
void hdfsFileFreeReadStatistics(struct hdfsReadStatistics* stats);

/* ---- Zero-copy reads ---- */

struct hadoopRzOptions;
struct hadoopRzBuffer;

struct hadoopRzOptions* hadoopRzOptionsAlloc(void);
int hadoopRzOptionsSetSkipChecksum(struct hadoopRzOptions* opts, int skip);
int hadoopRzOptionsSetByteBufferPool(struct hadoopRzOptions* opts,
                                     const char* className);
void hadoopRzOptionsFree(struct hadoopRzOptions* opts);
/* There is no cache to map: always NULL with errno EOPNOTSUPP, so callers
 * read through hdfsRead instead. */
struct hadoopRzBuffer* hadoopReadZero(hdfsFile file, struct hadoopRzOptions* opts,
                                      int32_t maxLength);
int32_t hadoopRzBufferLength(const struct hadoopRzBuffer* buffer);
const void* hadoopRzBufferGet(const struct hadoopRzBuffer* buffer);
void hadoopRzBufferFree(hdfsFile file, struct hadoopRzBuffer* buffer);

/* ---- Name space ---- */

typedef enum tObjectKind {
  kObjectKindFile = 'F',
  kObjectKindDirectory = 'D',
} tObjectKind;

typedef struct hdfsFileInfo {
  tObjectKind mKind;
  char* mName;         /* the path in the connection's name space */
  tTime mLastMod;      /* seconds since the epoch */
  tOffset mSize;       /* 0 for directories */
  short mReplication;  /* 1 for files, 0 for directories */
  tOffset mBlockSize;  /* the block size the file was created with; 0 for
                          directories */
  char* mOwner;
  char* mGroup;
  short mPermissions;  /* permission bits and the sticky bit */
  tTime mLastAccess;
} hdfsFileInfo;

/* 0 when the path exists, -1 otherwise. */
int hdfsExists(hdfsFS fs, const char* path);
/* One entry; free with hdfsFreeFileInfo(info, 1). */
hdfsFileInfo* hdfsGetPathInfo(hdfsFS fs, const char* path);
/* The entries of a directory sorted by name, each named by its full path. An
 * empty directory gives a non-NULL list with *numEntries 0. */
hdfsFileInfo* hdfsListDirectory(hdfsFS fs, const char* path, int* numEntries);
void hdfsFreeFileInfo(hdfsFileInfo* infos, int numEntries);
/* Creates the directory and its missing parents; an existing directory is
 * success. */
int hdfsCreateDirectory(hdfsFS fs, const char* path);
/* Fails when the destination exists, whatever its kind. */
int hdfsRename(hdfsFS fs, const char* oldPath, const char* newPath);
/* Copies a file or a directory tree, possibly between connections. An existing
 * destination file is overwritten; an existing destination directory receives
 * the source under its own name. A failed copy leaves no partial file. */
int hdfsCopy(hdfsFS srcFS, const char* src, hdfsFS dstFS, const char* dst);
int hdfsChmod(hdfsFS fs, const char* path, short mode);
/* A missing path is an error. A non-empty directory needs 'recursive'. */
int hdfsDelete(hdfsFS fs, const char* path, int recursive);

/* ---- Orvex extension (no counterpart in the real client library) ---- */

/* The local file behind 'path' of 'fs', as malloc'd text the caller frees,
 * or NULL with errno for a path the connection refuses. Callers that read
 * files named from outside use it to check that no symbolic link below the
 * root leads out of it. */
char* orvexHdfsLocalPath(hdfsFS fs, const char* path);

#ifdef __cplusplus
}
#endif

#endif
