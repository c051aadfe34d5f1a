/* Copyright (c) the Orvex developers.
 *
 * Fault injection for tests of code above the HDFS layer: disk-full, I/O
 * errors, short reads and writes, unreachable name nodes cannot be provoked
 * on demand on a local disk, so the layer fakes them for the paths (or name
 * nodes) a test names. Also the cache directives a cluster's administrator
 * would give, and a count of connects. Process-wide; safe to call from any
 * thread.
 */

#ifndef ORVEX_PLATFORM_HDFS_HDFS_FAULT_H
#define ORVEX_PLATFORM_HDFS_HDFS_FAULT_H

#include <stdint.h>

#include "platform/hdfs/hdfs.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum orvexHdfsFaultOp {
  ORVEX_HDFS_FAULT_OPEN,    /* hdfsOpenFile and the destination of hdfsCopy */
  ORVEX_HDFS_FAULT_WRITE,   /* hdfsWrite and the writes of hdfsCopy */
  ORVEX_HDFS_FAULT_CLOSE,   /* hdfsCloseFile and the destination of hdfsCopy */
  ORVEX_HDFS_FAULT_RENAME,  /* hdfsRename; the pattern may match either path */
  ORVEX_HDFS_FAULT_CONNECT, /* hdfsBuilderConnect; the pattern is matched against
                               the name node ("" for the local file system) */
  ORVEX_HDFS_FAULT_SEEK,    /* hdfsSeek */
  ORVEX_HDFS_FAULT_READ,    /* hdfsRead and hdfsPread */
  ORVEX_HDFS_FAULT_READ_ZERO, /* hadoopReadZero */
  ORVEX_HDFS_FAULT_DELETE,  /* hdfsDelete */
  ORVEX_HDFS_FAULT_CHMOD,   /* hdfsChmod */
  ORVEX_HDFS_FAULT_CREATE_DIR, /* hdfsCreateDirectory */
  ORVEX_HDFS_FAULT_LIST,    /* hdfsListDirectory */
} orvexHdfsFaultOp;

struct orvexHdfsFault {
  orvexHdfsFaultOp op;
  /* fnmatch(3) pattern (no flags, so '*' also matches '/') tested against the
   * path in the connection's name space, e.g. "/staging*". */
  const char* pattern;
  /* errno of the failure. For WRITE, 0 means the writes only come out short
   * (see write_chunk) and never fail. */
  int error;
  /* WRITE with an error: the file can grow up to this many bytes; a write
   * that crosses the limit writes up to it and then fails, as a full disk
   * does. 0 fails every write. */
  int64_t write_limit;
  /* WRITE: when > 0, every system write moves at most this many bytes. */
  int32_t write_chunk;
  /* The first 'after_calls' calls that match the fault are left alone; it
   * applies from the next one on (counted per fault). */
  int32_t after_calls;
  /* READ with error 0: every read returns at most this many bytes.
   * READ_ZERO with error 0: a zero-copy buffer holds at most this many bytes
   * (short of what was asked, as at a block boundary). */
  int32_t read_chunk;
  /* WRITE with error 0: when > 0, hdfsWrite stores at most this many bytes of
   * each call and returns that count, a short positive result, as a client
   * that takes only part of a buffer would. */
  int32_t short_write;
};

/* Adds a fault; the first added fault that matches a call applies. Returns 0,
 * or -1 with errno EINVAL for a missing pattern or an unknown operation. */
int orvexHdfsAddFault(const struct orvexHdfsFault* fault);
/* Removes every fault. */
void orvexHdfsClearFaults(void);

/* What hdfsWrite was given, per file: the calls (zero-length ones included),
 * the bytes the calls stored, the most bytes one call stored, and the zlib
 * CRC-32 of the stored bytes in order. */
struct orvexHdfsWriteStats {
  int64_t calls;
  int64_t bytes;
  int64_t largest;
  uint32_t crc32;
};

/* From now on the hdfsWrite calls on paths that match 'pattern' (as for
 * faults) are counted per path. With 'discard' non-zero their bytes are
 * counted and then dropped instead of stored (the call still succeeds and the
 * handle's length grows), so a test can push more data through a writer than
 * the disk holds. A NULL pattern stops watching and keeps the counts. Returns
 * 0. */
int orvexHdfsWatchWrites(const char* pattern, int discard);
/* The counts of 'path' (a name-space path, normalized as the calls' paths
 * are) since watching began: 0, or -1 with errno ENOENT when no watched call
 * reached it. */
int orvexHdfsGetWriteStats(const char* path, struct orvexHdfsWriteStats* stats);
/* Stops watching and forgets every count. */
void orvexHdfsClearWriteStats(void);

/* Calls of hdfsBuilderConnect (and so of hdfsConnect) in this process,
 * successful or not. */
int64_t orvexHdfsConnectCount(void);

/* 'hook' (NULL: none) runs at the start of every connect with the name node
 * (NULL for the local file system) and 'arg', in the connecting thread, so a
 * test can hold a connect back while it watches other callers. */
void orvexHdfsSetConnectHook(void (*hook)(const char* name_node, void* arg), void* arg);

/* Marks a file as held in the cluster's cache (cached != 0) or not; only
 * cached files serve zero-copy reads. The mark belongs to the file (it
 * follows renames) and lasts for this process. Returns 0, or -1 with errno. */
int orvexHdfsSetCached(hdfsFS fs, const char* path, int cached);

/* While 'fail' is non-zero, getJNIEnv returns NULL on every thread, as when
 * a thread cannot be attached to the JVM. The JVM itself is untouched. */
void orvexHdfsSetJniEnvFault(int fail);

#ifdef __cplusplus
}
#endif

#endif
