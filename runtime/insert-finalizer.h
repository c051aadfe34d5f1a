// Copyright (c) the Orvex developers.
//
// Moves an INSERT's staged files into their table once every instance has
// finished: prepares the partition directories (clears or replaces them for
// OVERWRITE, creates missing ones), renames the staged files, deletes the
// sinks' emptied temporary directories, optionally gives new directories the
// permissions of their nearest existing ancestor, and removes the query's
// staging directory.
//
// The staged-to-final map and the partition keys come from the instances'
// reports, i.e. from peers. Every path is normalised and checked before the
// first operation: staged files and directories to delete must lie below the
// query's own staging directory, new partition directories below the
// table's base directory, destinations below the base directory or below a
// location of one of the table's partitions in the plan's descriptor table.
// A path outside them fails the finalization with its name and changes
// nothing.
//
//   InsertFinalizeContext ctx;  // filled by the coordinator
//   Status status = FinalizeInsert(ctx, query_status);

#ifndef ORVEX_RUNTIME_INSERT_FINALIZER_H
#define ORVEX_RUNTIME_INSERT_FINALIZER_H

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <gflags/gflags_declare.h>

#include "common/status.h"
#include "generated/Descriptors_types.h"
#include "generated/Frontend_types.h"
#include "generated/Types_types.h"
#include "platform/hdfs/hdfs.h"
#include "runtime/runtime-state.h"
#include "util/hdfs-bulk-ops.h"

DECLARE_bool(insert_inherit_permissions);

namespace orvex {

class ObjectPool;
class RuntimeProfile;

// A path split into its scheme and authority ("hdfs://nn:8020", "" for a
// bare path) and its normalised absolute path: no repeated or trailing "/",
// "/" for the top.
struct HdfsPath {
  std::string prefix;
  std::string path;

  std::string ToString() const { return prefix + path; }
};

// Fails for an empty or relative path, a NUL byte, a "." or ".." component,
// a malformed scheme or a scheme without a path.
Status ParseHdfsPath(const std::string& text, HdfsPath* out);

// Whether 'p' has the scheme and authority of 'dir' and lies below it (or
// is it, when 'allow_equal').
bool IsWithin(const HdfsPath& p, const HdfsPath& dir, bool allow_equal);

// What the table sinks of the query use: "<hdfs_base_dir>/.orvex_insert_staging".
std::string ExpectedStagingDir(const std::string& hdfs_base_dir);

// The query's staging directory: staging_dir + "/" + the query id with "_"
// + "/". Fails when staging_dir is unset, or when, normalised, it is not
// hdfs_base_dir + "/.orvex_insert_staging" (the directory the sinks write).
Status QueryStagingDir(const TFinalizeParams& params, const TUniqueId& query_id,
                       std::string* path);

// Absolute path without scheme and authority to (new, permission bits).
typedef std::map<std::string, std::pair<bool, int16_t>> PathPermissionCache;

// Enters every prefix of 'path' (scheme and authority stripped) that is not
// yet cached: an existing one with its permission bits, a missing one as new
// with the bits of the deepest existing ancestor met (0 without one).
void PopulatePathPermissionCache(hdfsFS fs, const std::string& path,
                                 PathPermissionCache* cache);

struct InsertFinalizeContext {
  hdfsFS fs = nullptr;
  HdfsOpThreadPool* pool = nullptr;
  TFinalizeParams params;
  TUniqueId query_id;
  TDescriptorTable desc_tbl;
  // Owns the descriptors built from desc_tbl.
  ObjectPool* obj_pool = nullptr;
  PartitionStatusMap per_partition_status;
  FileMoveMap files_to_move;
  bool inherit_permissions = false;
  // The query profile, whose "FinalizationTimer" gets the phases' timers
  // below it; may be null.
  RuntimeProfile* profile = nullptr;
};

// What a finalization will do, every path checked and normalised: the
// partition directories (by key), the moves and the temporary directories
// to delete. Nothing on the file system changes.
struct InsertFinalizationPlan {
  HdfsPath base_dir;
  HdfsPath staging_root;
  HdfsPath query_staging_dir;
  std::vector<std::pair<std::string, HdfsPath>> partitions;
  std::vector<std::pair<HdfsPath, HdfsPath>> moves;
  std::vector<HdfsPath> deletions;
};
Status PlanInsertFinalization(const InsertFinalizeContext& ctx, InsertFinalizationPlan* plan);

// The finalization of an INSERT whose instances have all finished with
// 'query_status'. A failed query gets its own status back. The query's
// staging directory is removed unless finalization failed after it started
// changing the table: then it is kept (named in the error), so that the
// files not yet moved survive for an operator to finish or roll back.
Status FinalizeInsert(const InsertFinalizeContext& ctx, const Status& query_status);

// The five phases alone; '*touched' is set once an operation that may change
// the table has run.
Status FinalizeSuccessfulInsert(const InsertFinalizeContext& ctx, bool* touched);

}  // namespace orvex

#endif
