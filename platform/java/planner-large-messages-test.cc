// Copyright (c) the Orvex developers.
//
// Messages past the Java Thrift library's own 100 MB limit through JNI, as
// the daemons send and receive them: a full catalog update of over 150 MiB
// into the planner's cache, an execution request of 10^6 scan ranges out of
// createExecRequest, and the catalog's answer of over 150 MiB to
// "getCatalogObjects". Each is checked on the other side, not only counted.
// A process of its own: the JVM gets the heap these messages need.

#include <sys/xattr.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "benchmarks/bulk-catalog.h"
#include "platform/java/jvm-test-env.h"
#include "platform/java/planner-test-util.h"
#include "rpc/thrift-util.h"

namespace orvex {
namespace {

constexpr int64_t kMinBytes = 150ll << 20;
constexpr int kTables = 10000;
constexpr int kPartitions = 140;

testing::Environment* const jvm =
    testing::AddGlobalTestEnvironment(new TestJvmEnvironment("3g"));

class PlannerLargeMessagesTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    static const Status init = JniUtil::Init();
    ASSERT_TRUE(init.ok()) << init.GetErrorMsg();
    hdfs_root_ = new TempDir();
    JNIEnv* env = getJNIEnv();
    SetProperty(env, "orvex.hdfs.local-root", hdfs_root_->path().c_str());
    SetProperty(env, "orvex.planner.catalog_dir", nullptr);
  }
  static void TearDownTestSuite() {
    SetProperty(getJNIEnv(), "orvex.hdfs.local-root", nullptr);
    delete hdfs_root_;
  }

  // Database "warehouse" and its 10^4 tables of 140 partitions each.
  static std::vector<TCatalogObject> BulkObjects() {
    std::vector<TCatalogObject> objects = BulkCatalogTables(kTables, kPartitions);
    objects.insert(objects.begin(), Database("warehouse"));
    return objects;
  }

  static int64_t SerializedSize(const std::vector<TCatalogObject>& objects) {
    TGetAllCatalogObjectsResponse all;
    all.objects = objects;
    std::string bytes;
    ThriftSerializer serializer(false);
    EXPECT_TRUE(serializer.Serialize(all, &bytes).ok());
    return static_cast<int64_t>(bytes.size());
  }

  static TempDir* hdfs_root_;
};

TempDir* PlannerLargeMessagesTest::hdfs_root_ = nullptr;

// The full update is applied whole: every table is listed and a statement
// over one of them plans with that table's partitions.
TEST_F(PlannerLargeMessagesTest, FullCatalogUpdateIntoTheCache) {
  Status status;
  TestFrontend fe(&status);
  ASSERT_TRUE(status.ok()) << status.GetErrorMsg();
  TUpdateCatalogCacheRequest update;
  update.is_delta = false;
  update.catalog_service_id.hi = 7;
  update.catalog_service_id.lo = 8;
  update.updated_objects = BulkObjects();
  ASSERT_GE(SerializedSize(update.updated_objects), kMinBytes);
  TUpdateCatalogCacheResponse resp;
  ASSERT_TRUE(fe.Call("updateCatalogCache", update, &resp).ok());
  EXPECT_EQ(7, resp.catalog_service_id.hi);
  EXPECT_EQ(8, resp.catalog_service_id.lo);
  update = TUpdateCatalogCacheRequest();

  TGetTablesParams params;
  params.__set_db("warehouse");
  TGetTablesResult tables;
  ASSERT_TRUE(fe.Call("getTableNames", params, &tables).ok());
  EXPECT_EQ(static_cast<size_t>(kTables), tables.tables.size());
  TExecRequest r;
  status = fe.Exec("select count(*) from warehouse.table_9999", &r);
  ASSERT_TRUE(status.ok()) << status.GetErrorMsg();
  bool found = false;
  for (const TTableDescriptor& t : r.query_exec_request.desc_tbl.tableDescriptors) {
    if (t.tableName != "table_9999") continue;
    found = true;
    EXPECT_EQ(static_cast<size_t>(kPartitions), t.hdfsTable.partitions.size());
  }
  EXPECT_TRUE(found);
}

// One file of 10^6 bytes recorded with a block size of one byte: 10^6
// ranges, each byte in exactly one.
TEST_F(PlannerLargeMessagesTest, ExecRequestOfAMillionScanRanges) {
  constexpr int64_t kRanges = 1000000;
  TempDir catalog_dir;
  WriteCatalogFiles(catalog_dir.path(), FixtureObjects());
  JNIEnv* env = getJNIEnv();
  SetProperty(env, "orvex.planner.catalog_dir", catalog_dir.path().c_str());
  Status status;
  TestFrontend fe(&status);
  SetProperty(env, "orvex.planner.catalog_dir", nullptr);
  ASSERT_TRUE(status.ok()) << status.GetErrorMsg();
  const std::string dir = hdfs_root_->path() + "/planner-test/t1";
  std::filesystem::create_directories(dir);
  WriteFile(dir + "/one", std::string(kRanges, 'x'));
  const std::string attr = "1";
  ASSERT_EQ(0, setxattr((dir + "/one").c_str(), "user.orvex.hdfs.block_size", attr.data(),
                        attr.size(), 0));
  TExecRequest r;
  status = fe.Exec("select count(*) from t1", &r, "default", 1);
  ASSERT_TRUE(status.ok()) << status.GetErrorMsg();
  ASSERT_EQ(1u, r.query_exec_request.per_node_scan_ranges.size());
  const std::vector<TScanRangeLocations>& ranges =
      r.query_exec_request.per_node_scan_ranges.begin()->second;
  ASSERT_EQ(static_cast<size_t>(kRanges), ranges.size());
  std::vector<bool> seen(kRanges, false);
  for (const TScanRangeLocations& l : ranges) {
    const THdfsFileSplit& split = l.scan_range.hdfs_file_split;
    ASSERT_EQ(1, split.length);
    ASSERT_GE(split.offset, 0);
    ASSERT_LT(split.offset, kRanges);
    ASSERT_FALSE(seen[split.offset]) << split.offset;
    seen[split.offset] = true;
    ASSERT_FALSE(l.locations.empty());
    ASSERT_LT(l.locations[0].host_idx, static_cast<int>(r.query_exec_request.host_list.size()));
  }
  std::filesystem::remove_all(dir);
}

// The catalog directory holding the same 10^4 tables: one answer of over
// 150 MiB with every object, each table whole.
TEST_F(PlannerLargeMessagesTest, AllCatalogObjectsOutOfTheCatalog) {
  TempDir dir;
  std::vector<TCatalogObject> objects = BulkObjects();
  ASSERT_GE(SerializedSize(objects), kMinBytes);
  WriteCatalogFiles(dir.path(), objects);
  objects.clear();
  Status status;
  TestCatalog catalog(&status, dir.path());
  ASSERT_TRUE(status.ok()) << status.GetErrorMsg();
  TGetAllCatalogObjectsResponse all;
  status = catalog.Objects(0, &all);
  ASSERT_TRUE(status.ok()) << status.GetErrorMsg();
  EXPECT_GE(SerializedSize(all.objects), kMinBytes);
  std::set<std::string> tables;
  int64_t partitions = 0;
  for (const TCatalogObject& o : all.objects) {
    EXPECT_LE(o.catalog_version, all.max_catalog_version);
    if (o.type != TCatalogObjectType::TABLE) continue;
    tables.insert(o.table.tbl_name);
    partitions += static_cast<int64_t>(o.table.hdfs_table.partitions.size());
  }
  EXPECT_EQ(static_cast<size_t>(kTables), tables.size());
  EXPECT_EQ(static_cast<int64_t>(kTables) * kPartitions, partitions);
}

}  // namespace
}  // namespace orvex
