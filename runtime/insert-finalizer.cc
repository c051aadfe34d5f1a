// Copyright (c) the Orvex developers.

#include "runtime/insert-finalizer.h"

#include <cctype>
#include <climits>
#include <sstream>

#include <gflags/gflags.h>
#include <glog/logging.h>

#include "runtime/descriptors.h"
#include "util/debug-util.h"
#include "util/hdfs-util.h"
#include "util/object-pool.h"
#include "util/runtime-profile.h"

DEFINE_bool(insert_inherit_permissions, false,
            "If true, new directories created by INSERTs will inherit the permissions of their "
            "parent directories");

namespace orvex {

namespace {

const char* const STAGING_DIR_NAME = ".orvex_insert_staging";

bool ValidScheme(const std::string& text, size_t end) {
  if (end == 0 || !isalpha(static_cast<unsigned char>(text[0]))) return false;
  for (size_t i = 1; i < end; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (!isalnum(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

// "Error(s) <what>. First error (of N) was: <text>" over the set's first
// recorded error.
Status BatchError(const std::string& what, const HdfsOperationSet::Errors& errors,
                  size_t first) {
  return Status(StatusCode::INTERNAL_ERROR,
                "Error(s) " + what + " First error (of " + std::to_string(errors.size()) +
                    ") was: " + errors[first].second);
}

RuntimeProfile::Counter* PhaseTimer(RuntimeProfile* profile, const std::string& name) {
  if (profile == nullptr) return nullptr;
  profile->AddCounter("FinalizationTimer", TCounterType::TIME_NS);
  return profile->AddCounter(name, TCounterType::TIME_NS, "FinalizationTimer");
}

Status Refused(const std::string& what, const std::string& path) {
  return Status(StatusCode::INTERNAL_ERROR,
                "INSERT finalization refused " + what + ": '" + path + "'");
}

}  // namespace

Status ParseHdfsPath(const std::string& text, HdfsPath* out) {
  if (text.empty()) return Status(StatusCode::INTERNAL_ERROR, "empty path", true);
  if (text.find('\0') != std::string::npos) {
    return Status(StatusCode::INTERNAL_ERROR, "path contains a NUL byte", true);
  }
  size_t start = 0;
  out->prefix.clear();
  if (text[0] != '/') {
    size_t scheme = text.find("://");
    if (scheme == std::string::npos || !ValidScheme(text, scheme)) {
      return Status(StatusCode::INTERNAL_ERROR, "not an absolute path", true);
    }
    size_t slash = text.find('/', scheme + 3);
    if (slash == std::string::npos) {
      return Status(StatusCode::INTERNAL_ERROR, "no path after the authority", true);
    }
    out->prefix = text.substr(0, slash);
    start = slash;
  }
  out->path.clear();
  size_t pos = start;
  while (pos < text.size()) {
    size_t next = text.find('/', pos);
    if (next == std::string::npos) next = text.size();
    std::string component = text.substr(pos, next - pos);
    if (component == "." || component == "..") {
      return Status(StatusCode::INTERNAL_ERROR, "path has a '" + component + "' component",
                    true);
    }
    if (!component.empty()) out->path += "/" + component;
    pos = next + 1;
  }
  if (out->path.empty()) out->path = "/";
  return Status::OK;
}

bool IsWithin(const HdfsPath& p, const HdfsPath& dir, bool allow_equal) {
  if (p.prefix != dir.prefix) return false;
  if (p.path == dir.path) return allow_equal;
  if (dir.path == "/") return true;
  return p.path.size() > dir.path.size() && p.path.compare(0, dir.path.size(), dir.path) == 0 &&
         p.path[dir.path.size()] == '/';
}

std::string ExpectedStagingDir(const std::string& hdfs_base_dir) {
  return hdfs_base_dir + "/" + STAGING_DIR_NAME;
}

Status QueryStagingDir(const TFinalizeParams& params, const TUniqueId& query_id,
                       std::string* path) {
  if (!params.__isset.staging_dir) {
    return Status(StatusCode::INTERNAL_ERROR, "INSERT finalization: staging_dir is not set");
  }
  HdfsPath given, expected;
  Status parsed = ParseHdfsPath(params.staging_dir, &given);
  if (parsed.ok()) parsed = ParseHdfsPath(ExpectedStagingDir(params.hdfs_base_dir), &expected);
  if (!parsed.ok() || given.prefix != expected.prefix || given.path != expected.path) {
    return Status(StatusCode::INTERNAL_ERROR,
                  "INSERT finalization: staging_dir '" + params.staging_dir +
                      "' is not the directory the table sinks write ('" +
                      ExpectedStagingDir(params.hdfs_base_dir) + "')");
  }
  *path = params.staging_dir + "/" + PrintId(query_id, "_") + "/";
  return Status::OK;
}

void PopulatePathPermissionCache(hdfsFS fs, const std::string& path,
                                 PathPermissionCache* cache) {
  std::string stripped = path;
  size_t scheme = path.find("://");
  if (scheme != std::string::npos) {
    size_t slash = path.find('/', scheme + 3);
    stripped = slash == std::string::npos ? "" : path.substr(slash);
  }
  std::vector<std::string> prefixes;
  std::string running;
  size_t pos = 0;
  while (pos < stripped.size()) {
    size_t next = stripped.find('/', pos);
    if (next == std::string::npos) next = stripped.size();
    if (next > pos) {
      running += "/" + stripped.substr(pos, next - pos);
      prefixes.push_back(running);
    }
    pos = next + 1;
  }
  int16_t permissions = 0;
  for (const std::string& prefix : prefixes) {
    auto it = cache->find(prefix);
    if (it != cache->end()) {
      permissions = it->second.second;
      continue;
    }
    hdfsFileInfo* info = hdfsGetPathInfo(fs, prefix.c_str());
    if (info != nullptr) {
      permissions = info->mPermissions;
      (*cache)[prefix] = std::make_pair(false, permissions);
      hdfsFreeFileInfo(info, 1);
    } else {
      (*cache)[prefix] = std::make_pair(true, permissions);
    }
  }
}

// Phase 1 and the checks of every peer-supplied path.
Status PlanInsertFinalization(const InsertFinalizeContext& ctx, InsertFinalizationPlan* plan) {
  const TFinalizeParams& params = ctx.params;
  std::string staging_text;
  RETURN_IF_ERROR(QueryStagingDir(params, ctx.query_id, &staging_text));
  Status parsed_base = ParseHdfsPath(params.hdfs_base_dir, &plan->base_dir);
  if (!parsed_base.ok()) {
    return Refused("the table directory (" + parsed_base.GetErrorMsg() + ")",
                   params.hdfs_base_dir);
  }
  RETURN_IF_ERROR(ParseHdfsPath(staging_text, &plan->query_staging_dir));
  RETURN_IF_ERROR(ParseHdfsPath(params.staging_dir, &plan->staging_root));
  const HdfsPath& base = plan->base_dir;
  const HdfsPath& query_staging = plan->query_staging_dir;
  const HdfsPath& staging_root = plan->staging_root;
  DescriptorTbl* descs = nullptr;
  RETURN_IF_ERROR(DescriptorTbl::Create(ctx.obj_pool, ctx.desc_tbl, &descs));
  if (!params.__isset.table_id || params.table_id < INT_MIN || params.table_id > INT_MAX) {
    return Status(StatusCode::INTERNAL_ERROR,
                  "INSERT target table not known in descriptor table: " +
                      (params.__isset.table_id ? std::to_string(params.table_id) : "(unset)"));
  }
  const TableDescriptor* table = descs->GetTableDescriptor(static_cast<int>(params.table_id));
  const HdfsTableDescriptor* hdfs_table = dynamic_cast<const HdfsTableDescriptor*>(table);
  if (hdfs_table == nullptr) {
    return Status(StatusCode::INTERNAL_ERROR,
                  "INSERT target table not known in descriptor table: " +
                      std::to_string(params.table_id));
  }
  // Where files may go: the base directory and every partition's location
  // as the plan gives them.
  std::vector<HdfsPath> destination_roots = {base};
  for (const auto& entry : hdfs_table->partition_descriptors()) {
    const std::string& location = entry.second->location();
    HdfsPath root;
    if (!location.empty() && ParseHdfsPath(location, &root).ok()) {
      destination_roots.push_back(root);
    }
  }

  if (params.is_overwrite && ctx.per_partition_status.count("") != 0 &&
      ctx.per_partition_status.size() != 1) {
    return Status(StatusCode::INTERNAL_ERROR,
                  "INSERT OVERWRITE of the table directory with " +
                      std::to_string(ctx.per_partition_status.size()) +
                      " partition entries; an unpartitioned table has one");
  }
  for (const auto& entry : ctx.per_partition_status) {
    const std::string& key = entry.first;
    const TInsertPartitionStatus& status = entry.second;
    std::string text;
    bool from_key = true;
    if (status.__isset.id && status.id != -1) {
      const HdfsPartitionDescriptor* partition = hdfs_table->GetPartition(status.id);
      if (partition == nullptr) {
        return Status(StatusCode::INTERNAL_ERROR,
                      "Partition " + std::to_string(status.id) + " not known in descriptor table");
      }
      if (!partition->location().empty()) {
        text = partition->location();
        from_key = false;
      }
    }
    if (from_key) {
      // A new partition, or one the sink writes below the base directory
      // because its descriptor names no location.
      text = params.hdfs_base_dir + "/" + key;
    }
    HdfsPath path;
    Status parsed = ParseHdfsPath(text, &path);
    if (!parsed.ok()) return Refused("partition '" + key + "' (" + parsed.GetErrorMsg() + ")", text);
    if (from_key && !IsWithin(path, base, key.empty())) {
      return Refused("a partition outside the table directory", text);
    }
    if (from_key && !key.empty() && IsWithin(path, staging_root, true)) {
      return Refused("a partition inside the staging directory", text);
    }
    if (params.is_overwrite && !key.empty() && IsWithin(staging_root, path, true)) {
      // Replacing it would delete the staged files with it.
      return Refused("to replace a directory that holds the staging directory", text);
    }
    plan->partitions.emplace_back(key, path);
  }

  for (const auto& entry : ctx.files_to_move) {
    HdfsPath source;
    Status parsed = ParseHdfsPath(entry.first, &source);
    if (!parsed.ok()) return Refused("a staged path (" + parsed.GetErrorMsg() + ")", entry.first);
    if (entry.second.empty()) {
      if (!IsWithin(source, query_staging, true)) {
        return Refused("to delete a directory outside the query's staging directory",
                       entry.first);
      }
      plan->deletions.push_back(source);
      continue;
    }
    if (!IsWithin(source, query_staging, false)) {
      return Refused("to move a file from outside the query's staging directory", entry.first);
    }
    HdfsPath destination;
    parsed = ParseHdfsPath(entry.second, &destination);
    if (!parsed.ok()) {
      return Refused("a destination (" + parsed.GetErrorMsg() + ")", entry.second);
    }
    bool allowed = false;
    for (const HdfsPath& root : destination_roots) {
      if (IsWithin(destination, root, false)) {
        allowed = true;
        break;
      }
    }
    if (!allowed || IsWithin(destination, staging_root, true)) {
      return Refused("a destination outside the table and its partitions", entry.second);
    }
    plan->moves.emplace_back(source, destination);
  }
  return Status::OK;
}

Status FinalizeSuccessfulInsert(const InsertFinalizeContext& ctx, bool* touched) {
  *touched = false;
  const TFinalizeParams& params = ctx.params;
  if (ctx.fs == nullptr) return Status(GetHdfsErrorMsg("Failed to connect to HDFS.", ""));
  if (ctx.pool == nullptr) {
    return Status(StatusCode::INTERNAL_ERROR, "INSERT finalization: no HDFS operation pool");
  }
  InsertFinalizationPlan plan;
  RETURN_IF_ERROR(PlanInsertFinalization(ctx, &plan));

  hdfsFS fs = ctx.fs;
  PathPermissionCache permissions;
  HdfsOperationSet partition_ops(&fs);
  {
    ScopedTimer<MonotonicStopWatch> timer(
        PhaseTimer(ctx.profile, "Overwrite/PartitionCreationTimer"));
    for (const auto& target : plan.partitions) {
      const std::string path = target.second.ToString();
      if (params.is_overwrite && target.first.empty()) {
        int num_entries = 0;
        hdfsFileInfo* listing = hdfsListDirectory(fs, path.c_str(), &num_entries);
        if (listing == nullptr) {
          return Status(StatusCode::INTERNAL_ERROR,
                        GetHdfsErrorMsg("Could not list directory: ", path));
        }
        for (int i = 0; i < num_entries; ++i) {
          const hdfsFileInfo& info = listing[i];
          if (info.mKind != kObjectKindFile) continue;
          std::string name = info.mName;
          size_t slash = name.rfind('/');
          std::string last = slash == std::string::npos ? name : name.substr(slash + 1);
          if (IsHiddenFile(last)) continue;
          partition_ops.Add(DELETE, name);
        }
        hdfsFreeFileInfo(listing, num_entries);
      } else if (params.is_overwrite) {
        if (ctx.inherit_permissions) PopulatePathPermissionCache(fs, path, &permissions);
        partition_ops.Add(hdfsExists(fs, path.c_str()) != -1 ? DELETE_THEN_CREATE : CREATE_DIR,
                          path);
      } else {
        if (ctx.inherit_permissions) PopulatePathPermissionCache(fs, path, &permissions);
        if (hdfsExists(fs, path.c_str()) == -1) partition_ops.Add(CREATE_DIR, path);
      }
    }
    *touched = true;
    if (!partition_ops.Execute(ctx.pool, false)) {
      const HdfsOperationSet::Errors& errors = partition_ops.errors();
      for (size_t i = 0; i < errors.size(); ++i) {
        // A directory that appeared meanwhile is no failure; a real
        // problem shows in the moves.
        if (errors[i].first.op() == CREATE_DIR) continue;
        return BatchError("deleting partition directories.", errors, i);
      }
    }
  }

  HdfsOperationSet move_ops(&fs);
  HdfsOperationSet delete_ops(&fs);
  for (const auto& move : plan.moves) {
    VLOG(3) << "Moving tmp file: " << move.first.ToString() << " to " << move.second.ToString();
    move_ops.Add(RENAME, move.first.ToString(), move.second.ToString());
  }
  for (const HdfsPath& dir : plan.deletions) {
    VLOG(3) << "Deleting file: " << dir.ToString();
    delete_ops.Add(DELETE, dir.ToString());
  }
  {
    ScopedTimer<MonotonicStopWatch> timer(PhaseTimer(ctx.profile, "FileMoveTimer"));
    if (!move_ops.Execute(ctx.pool, false)) {
      return BatchError("moving partition files.", move_ops.errors(), 0);
    }
  }
  {
    ScopedTimer<MonotonicStopWatch> timer(PhaseTimer(ctx.profile, "FileDeletionTimer"));
    if (!delete_ops.Execute(ctx.pool, false)) {
      return BatchError("deleting staging directories.", delete_ops.errors(), 0);
    }
  }

  if (ctx.inherit_permissions) {
    HdfsOperationSet chmod_ops(&fs);
    for (const auto& entry : permissions) {
      if (!entry.second.first) continue;
      std::stringstream octal;
      octal << std::oct << entry.second.second;
      VLOG(1) << "INSERT created new directory: " << entry.first
              << ", inherited permissions are: " << octal.str();
      chmod_ops.Add(CHMOD, entry.first, entry.second.second);
    }
    if (!chmod_ops.Execute(ctx.pool, false)) {
      return BatchError(std::string("setting permissions on newly created partition ") +
                            "directories.",
                        chmod_ops.errors(), 0);
    }
  }
  return Status::OK;
}

Status FinalizeInsert(const InsertFinalizeContext& ctx, const Status& query_status) {
  VLOG(1) << "Finalizing query: " << PrintId(ctx.query_id);
  Status status = query_status;
  bool touched = false;
  if (status.ok()) status = FinalizeSuccessfulInsert(ctx, &touched);

  std::string staging;
  Status staging_status = QueryStagingDir(ctx.params, ctx.query_id, &staging);
  if (!staging_status.ok()) {
    // Never a recursive delete of a directory the sinks did not write.
    LOG(ERROR) << staging_status.GetErrorMsg();
    return status.ok() ? staging_status : status;
  }
  if (!status.ok() && touched) {
    // Part of the table may already have changed (an OVERWRITE's deletions
    // run before any move): the files not moved yet are only here.
    LOG(ERROR) << "INSERT finalization of query " << PrintId(ctx.query_id)
               << " failed; keeping its staging directory " << staging;
    status.AddErrorMsg("The staging directory " + staging +
                       " was kept: it holds the files not moved into the table.");
    return status;
  }
  VLOG(1) << "Removing staging directory: " << staging;
  if (ctx.fs != nullptr) hdfsDelete(ctx.fs, staging.c_str(), 1);
  return status;
}

}  // namespace orvex
