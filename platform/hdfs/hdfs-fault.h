/* Copyright (c) the Orvex developers.
 *
 * Fault injection for tests of code above the HDFS layer: disk-full, I/O
 * errors and short writes cannot be provoked on demand on a local disk, so
 * the layer fakes them for the paths a test names. Process-wide; safe to call
 * from any thread.
 */

#ifndef ORVEX_PLATFORM_HDFS_HDFS_FAULT_H
#define ORVEX_PLATFORM_HDFS_HDFS_FAULT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum orvexHdfsFaultOp {
  ORVEX_HDFS_FAULT_OPEN,    /* hdfsOpenFile and the destination of hdfsCopy */
  ORVEX_HDFS_FAULT_WRITE,   /* hdfsWrite and the writes of hdfsCopy */
  ORVEX_HDFS_FAULT_CLOSE,   /* hdfsCloseFile and the destination of hdfsCopy */
  ORVEX_HDFS_FAULT_RENAME,  /* hdfsRename; the pattern may match either path */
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
};

/* Adds a fault; the first added fault that matches a call applies. Returns 0,
 * or -1 with errno EINVAL for a missing pattern or an unknown operation. */
int orvexHdfsAddFault(const struct orvexHdfsFault* fault);
/* Removes every fault. */
void orvexHdfsClearFaults(void);

#ifdef __cplusplus
}
#endif

#endif
