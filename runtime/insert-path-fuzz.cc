// Copyright (c) the Orvex developers.

#include "runtime/insert-path-fuzz.h"

#include <string>
#include <vector>

#include <glog/logging.h>

#include "generated/CatalogObjects_types.h"
#include "generated/Descriptors_types.h"
#include "runtime/insert-finalizer.h"
#include "util/object-pool.h"

namespace orvex {

namespace {

// BASE is the table's base directory and the parent of partition 1's location, while ELSEWHERE,
// partition 2's location, lies outside it. Both the planner's inputs and the checks on its output
// are built from these two. ELSEWHERE has no scheme, so only a bare path can lie within it.
const char* const BASE = "hdfs://nn:8020/warehouse/t";
const char* const ELSEWHERE = "/elsewhere/p=9";

// The table id 0 must agree with the one FuzzInsertPaths puts into the finalize parameters, and
// partition ids 1 and 2 are the ones its checks treat as having a descriptor.
TDescriptorTable Table() {
  TDescriptorTable tbl;
  TTableDescriptor table;
  table.id = 0;
  table.tableType = TTableType::HDFS_TABLE;
  table.numCols = 0;
  table.numClusteringCols = 0;
  table.tableName = "t";
  table.dbName = "db";
  THdfsTable hdfs;
  hdfs.hdfsBaseDir = BASE;
  hdfs.nullPartitionKeyValue = "__NULL__";
  THdfsPartition in_table;
  in_table.location = std::string(BASE) + "/p=1";
  in_table.__isset.location = true;
  THdfsPartition outside;
  outside.location = ELSEWHERE;
  outside.__isset.location = true;
  hdfs.partitions[1] = in_table;
  hdfs.partitions[2] = outside;
  table.__set_hdfsTable(hdfs);
  tbl.tableDescriptors.push_back(table);
  tbl.__isset.tableDescriptors = true;
  return tbl;
}

bool Under(const HdfsPath& p, const std::string& dir, bool allow_equal) {
  HdfsPath d;
  // 'dir' comes from this file's constants and never from the fuzz input, so a parse failure here
  // is fatal and not a rejected input.
  CHECK(ParseHdfsPath(dir, &d).ok()) << dir;
  return IsWithin(p, d, allow_equal);
}

// A normalised path has no empty, "." or ".." component and no NUL.
void CheckNormal(const HdfsPath& p) {
  CHECK(!p.path.empty() && p.path[0] == '/') << p.path;
  CHECK(p.path.find('\0') == std::string::npos);
  CHECK(p.path == "/" || p.path.back() != '/') << p.path;
  CHECK(p.path.find("//") == std::string::npos) << p.path;
  CHECK(p.path.find("/./") == std::string::npos && p.path.find("/../") == std::string::npos)
      << p.path;
  // The searches above only see a dot component that has a slash after it. "/a/.." contains no
  // "/../", so the last component is compared on its own.
  std::string tail = p.path.substr(p.path.rfind('/'));
  CHECK(tail != "/." && tail != "/..") << p.path;
  HdfsPath again;
  CHECK(ParseHdfsPath(p.ToString(), &again).ok());
  // Parsing must be idempotent: text built from an accepted path has to give the same prefix and
  // path again.
  CHECK(again.prefix == p.prefix && again.path == p.path) << p.ToString();
}

}  // namespace

bool FuzzInsertPaths(const uint8_t* data, size_t size) {
  // Three texts separated by 0xff bytes; the first byte's low bits pick
  // OVERWRITE and the partition id.
  std::vector<std::string> parts(1);
  // Bit 0 is OVERWRITE, bits 1-2 the staged prefix, bits 3-4 the final prefix, bit 5 allows an
  // empty final path and bits 6-7 pick the partition id. For example 0x52 means no OVERWRITE, a
  // staged file below the query's staging directory, a destination below BASE and id 1.
  uint8_t flags = size > 0 ? data[0] : 0;
  for (size_t i = size > 0 ? 1 : 0; i < size; ++i) {
    // Once three texts exist, a further 0xff is an ordinary byte of the last one.
    if (data[i] == 0xff && parts.size() < 3) {
      parts.emplace_back();
    } else {
      parts.back().push_back(static_cast<char>(data[i]));
    }
  }
  // Input with fewer separators leaves the remaining texts empty.
  parts.resize(3);
  // The "1_2" stands for the query id set below (hi 1, lo 2) and has to change together with it
  // and with 'query_staging'.
  static const std::string PREFIXES[] = {"", std::string(BASE) + "/.orvex_insert_staging/1_2/",
                                         std::string(BASE) + "/", ELSEWHERE};
  ObjectPool pool;
  InsertFinalizeContext ctx;
  ctx.params.is_overwrite = (flags & 1) != 0;
  ctx.params.hdfs_base_dir = BASE;
  ctx.params.__set_staging_dir(std::string(BASE) + "/.orvex_insert_staging");
  ctx.params.__set_table_id(0);
  ctx.query_id.hi = 1;
  ctx.query_id.lo = 2;
  ctx.desc_tbl = Table();
  ctx.obj_pool = &pool;
  // Bits pick a plausible prefix for the staged and final paths, so that
  // the checks past the prefix get exercised too.
  std::string staged = PREFIXES[(flags >> 1) & 3] + parts[0];
  std::string final_path = parts[1].empty() && (flags & 0x20) ? "" : PREFIXES[(flags >> 3) & 3] +
                                                                        parts[1];
  ctx.files_to_move[staged] = final_path;
  TInsertPartitionStatus status;
  // Ids 1 and 2 are in the descriptor table, -1 and 7 are not.
  static const int64_t IDS[] = {-1, 1, 2, 7};
  status.__set_id(IDS[(flags >> 6) & 3]);
  ctx.per_partition_status[parts[2]] = status;

  InsertFinalizationPlan plan;
  // A rejection is a valid outcome, so only accepted plans are checked further.
  if (!PlanInsertFinalization(ctx, &plan).ok()) return false;
  const std::string staging = std::string(BASE) + "/.orvex_insert_staging";
  const std::string query_staging = staging + "/1_2";
  for (const auto& partition : plan.partitions) {
    CheckNormal(partition.second);
    bool from_descriptor = status.id == 1 || status.id == 2;
    // A partition found by its id may lie outside BASE, as partition 2 does. Without a descriptor
    // the directory must be below BASE, and may be BASE itself only for the empty key.
    CHECK(from_descriptor || Under(partition.second, BASE, partition.first.empty()))
        << partition.second.ToString();
    if (!from_descriptor && !partition.first.empty()) {
      CHECK(!Under(partition.second, staging, true)) << partition.second.ToString();
    }
  }
  for (const auto& move : plan.moves) {
    CheckNormal(move.first);
    CheckNormal(move.second);
    CHECK(Under(move.first, query_staging, false)) << move.first.ToString();
    CHECK(Under(move.second, BASE, false) || Under(move.second, ELSEWHERE, false))
        << move.second.ToString();
    CHECK(!Under(move.second, staging, true)) << move.second.ToString();
  }
  for (const HdfsPath& dir : plan.deletions) {
    CheckNormal(dir);
    // Unlike a staged file, a directory to delete may be the query's staging directory itself.
    CHECK(Under(dir, query_staging, true)) << dir.ToString();
  }
  return true;
}

}  // namespace orvex
