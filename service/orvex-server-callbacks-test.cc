// Copyright (c) the Orvex developers.
//
// The query daemon's statestore callbacks over the C++ planner (no JVM, so
// they also run under ThreadSanitizer): catalog deltas turned into catalog
// cache updates, hostile topic values, the waits of statements after DDL,
// and the cancellation of queries on backends that left.

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include "generated/CatalogObjects_types.h"
#include "generated/CatalogService_types.h"
#include "rpc/rpc-test-util.h"
#include "rpc/thrift-util.h"
#include "runtime/exec-env.h"
#include "runtime/fake-hdfs-test-util.h"
#include "runtime/lib-cache.h"
#include "runtime/tmp-file-mgr.h"
#include "service/fake-frontend.h"
#include "service/orvex-server.h"
#include "util/cpu-info.h"
#include "util/disk-info.h"
#include "util/log-capture.h"
#include "util/mem-info.h"
#include "util/network-util.h"
#include "util/orvexd-metrics.h"
#include "util/scoped-temp-dir.h"

DECLARE_string(scratch_dirs);
DECLARE_bool(log_query_to_file);

DECLARE_string(hostname);
DECLARE_int32(be_port);

namespace orvex {
namespace {

const auto WAIT = std::chrono::seconds(120);

TUniqueId Id(int64_t hi, int64_t lo) {
  TUniqueId id;
  id.__set_hi(hi);
  id.__set_lo(lo);
  return id;
}

std::string Serialize(const TCatalogObject& object) {
  ThriftSerializer serializer(false);
  std::string value;
  EXPECT_TRUE(serializer.Serialize(object, &value).ok());
  return value;
}

TCatalogObject CatalogObject(const TUniqueId& service_id, int64_t version) {
  TCatalogObject o;
  o.__set_type(TCatalogObjectType::CATALOG);
  o.__set_catalog_version(version);
  o.catalog.__set_catalog_service_id(service_id);
  o.__isset.catalog = true;
  return o;
}

TCatalogObject Table(const std::string& db, const std::string& name, int64_t version) {
  TCatalogObject o;
  o.__set_type(TCatalogObjectType::TABLE);
  o.__set_catalog_version(version);
  o.table.__set_db_name(db);
  o.table.__set_tbl_name(name);
  o.__isset.table = true;
  return o;
}

TCatalogObject Function(const std::string& location, int64_t version) {
  TCatalogObject o;
  o.__set_type(TCatalogObjectType::FUNCTION);
  o.__set_catalog_version(version);
  o.fn.name.__set_db_name("db");
  o.fn.name.__set_function_name("fn");
  o.fn.__set_signature("fn(INT)");
  o.fn.__set_hdfs_location(location);
  o.__isset.fn = true;
  return o;
}

TTopicItem Item(const std::string& key, const std::string& value) {
  TTopicItem item;
  item.__set_key(key);
  item.__set_value(value);
  return item;
}

OrvexServer::TopicDeltaMap CatalogTopicUpdate(const std::vector<TTopicItem>& entries,
                                        const std::vector<std::string>& deletions,
                                        int64_t to_version, int64_t min_subscriber_version,
                                        bool is_delta = true) {
  OrvexServer::TopicDeltaMap map;
  TTopicDelta& delta = map["catalog-update"];
  delta.__set_topic_name("catalog-update");
  delta.__set_topic_entries(entries);
  delta.__set_topic_deletions(deletions);
  delta.__set_is_delta(is_delta);
  delta.__set_to_version(to_version);
  delta.__set_min_subscriber_topic_version(min_subscriber_version);
  return map;
}

class CallbacksTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    CpuInfo::Init();
    DiskInfo::Init();
    MemInfo::Init();
    InitRpcTestEnvironment();
    if (libraries_ != nullptr) return;
    libraries_ = new FakeHdfsLibraries();
    ASSERT_TRUE(libraries_->Init().ok());
  }

  void SetUp() override {
    FLAGS_scratch_dirs = scratch_.path();
    FLAGS_log_query_to_file = false;
    TmpFileMgr::ResetForTests();
    env_ = ExecEnv::CreateForTests();
    fe_ = new FakeFrontend();
    fe_->update_catalog_cache = [this](const TUpdateCatalogCacheRequest& req,
                                       TUpdateCatalogCacheResponse* resp) {
      std::lock_guard<std::mutex> l(lock_);
      requests_.push_back(req);
      if (!update_status_.ok()) return update_status_;
      if (req.catalog_service_id != TUniqueId()) service_id_ = req.catalog_service_id;
      resp->__set_catalog_service_id(service_id_);
      return Status::OK;
    };
    env_->SetFrontendForTests(std::unique_ptr<Frontend>(fe_));
    server_.reset(new OrvexServer(env_.get()));
    server_->SetCatalogUpdatesArriveForTesting(true);
    server_->SetCancellationHookForTesting([this](const CancellationWork& work) {
      std::lock_guard<std::mutex> l(lock_);
      cancellations_.emplace_back(work.query_id(), work.cause().GetErrorMsg());
      cancel_cv_.notify_all();
    });
  }

  void TearDown() override {
    server_.reset();
    env_.reset();
  }

  std::vector<TUpdateCatalogCacheRequest> Requests() {
    std::lock_guard<std::mutex> l(lock_);
    return requests_;
  }

  std::vector<TTopicDelta> Apply(const OrvexServer::TopicDeltaMap& map) {
    std::vector<TTopicDelta> outgoing;
    server_->CatalogUpdateCallback(map, &outgoing);
    return outgoing;
  }

  // Puts a library at 'hdfs_path' into the cache; the number of copies made.
  int64_t CacheLibrary(const std::string& hdfs_path) {
    std::string local = scratch_.path() + "/lib.jar";
    std::ofstream(local) << "not really a jar";
    libraries_->Place(hdfs_path, local);
    std::string path;
    EXPECT_TRUE(LibCache::instance()->GetLocalLibPath(hdfs_path, LibCache::TYPE_JAR, &path).ok());
    return LibCache::instance()->num_libs_copied();
  }

  // Waits until 'n' cancellations were taken by the pool.
  std::vector<std::pair<TUniqueId, std::string>> WaitForCancellations(size_t n) {
    std::unique_lock<std::mutex> l(lock_);
    EXPECT_TRUE(cancel_cv_.wait_for(l, WAIT, [&] { return cancellations_.size() >= n; }));
    return cancellations_;
  }

  static FakeHdfsLibraries* libraries_;
  gflags::FlagSaver saver_;
  ScopedTempDir scratch_;
  std::unique_ptr<ExecEnv> env_;
  FakeFrontend* fe_;
  std::unique_ptr<OrvexServer> server_;

  std::mutex lock_;
  std::condition_variable cancel_cv_;
  std::vector<TUpdateCatalogCacheRequest> requests_;
  std::vector<std::pair<TUniqueId, std::string>> cancellations_;
  Status update_status_;
  TUniqueId service_id_;
};

FakeHdfsLibraries* CallbacksTest::libraries_ = nullptr;

TEST_F(CallbacksTest, DeltaBecomesOneCacheUpdate) {
  LogCapture log;
  TCatalogObject bad_fn;
  bad_fn.__set_type(TCatalogObjectType::FUNCTION);
  TCatalogObject bad_source;
  bad_source.__set_type(TCatalogObjectType::DATA_SOURCE);
  TCatalogObject bad_catalog;
  bad_catalog.__set_type(TCatalogObjectType::CATALOG);
  const TUniqueId service = Id(7, 8);
  auto outgoing = Apply(CatalogTopicUpdate(
      {Item("CATALOG:7:8", Serialize(CatalogObject(service, 5))),
       Item("TABLE:sales.orders", Serialize(Table("sales", "orders", 4))),
       Item("x", "not a catalog object"), Item("FUNCTION:db.fn(INT)", Serialize(bad_fn)),
       Item("DATA_SOURCE:s", Serialize(bad_source)), Item("CATALOG:0:0", Serialize(bad_catalog)),
       Item("FUNCTION:db.fn(INT)", Serialize(Function("/udf/a.jar", 3)))},
      {"TABLE:sales.old", "TABLE", "TABLE:sales", "UNKNOWN:x", "PRIVILEGE:99999999999.p"}, 12,
      9));
  EXPECT_TRUE(outgoing.empty());
  auto requests = Requests();
  ASSERT_EQ(1u, requests.size());
  const TUpdateCatalogCacheRequest& req = requests[0];
  EXPECT_TRUE(req.is_delta);
  EXPECT_EQ(service, req.catalog_service_id);
  ASSERT_EQ(3u, req.updated_objects.size());
  EXPECT_EQ(TCatalogObjectType::CATALOG, req.updated_objects[0].type);
  EXPECT_EQ("orders", req.updated_objects[1].table.tbl_name);
  EXPECT_EQ("/udf/a.jar", req.updated_objects[2].fn.hdfs_location);
  ASSERT_EQ(1u, req.removed_objects.size());
  EXPECT_EQ("old", req.removed_objects[0].table.tbl_name);
  EXPECT_EQ(4u, LinesWith(&log, "Error deserializing item: ").size());
  EXPECT_EQ(4u, LinesWith(&log, "Error parsing catalog topic entry deletion key: ").size());

  OrvexServer::CatalogUpdateVersionInfo info = server_->catalog_update_info();
  EXPECT_EQ(5, info.catalog_version);
  EXPECT_EQ(12, info.catalog_topic_version);
  EXPECT_EQ(service, info.catalog_service_id);
  EXPECT_EQ(9, server_->min_subscriber_topic_version());
  EXPECT_TRUE(OrvexdMetrics::CATALOG_READY->value());
  EXPECT_EQ(5, OrvexdMetrics::CATALOG_CURR_VERSION->value());

  // A full topic (not a delta) says so to the planner.
  Apply(CatalogTopicUpdate({Item("TABLE:a.b", Serialize(Table("a", "b", 6)))}, {}, 13, 9, false));
  requests = Requests();
  ASSERT_EQ(2u, requests.size());
  EXPECT_FALSE(requests[1].is_delta);
  EXPECT_EQ(TUniqueId(), requests[1].catalog_service_id);
  // Deltas without a CATALOG object keep the version.
  EXPECT_EQ(5, server_->catalog_update_info().catalog_version);
  EXPECT_EQ(5, OrvexdMetrics::CATALOG_CURR_VERSION->value());
  EXPECT_EQ(13, server_->catalog_update_info().catalog_topic_version);
}

// The statestore sends a delta again from the same base when it missed the
// reply (a callback busy with a large update outlasts the update's
// time-out). What the repeat carries unchanged was taken already: it is
// neither applied nor logged nor counted again, while what changed is; a
// full update passes over what it repeats unchanged of what was refused.
TEST_F(CallbacksTest, RepeatedDeltaTakesOnlyWhatChanged) {
  TCatalogObject bad_fn;
  bad_fn.__set_type(TCatalogObjectType::FUNCTION);
  const std::vector<TTopicItem> first = {
      Item("CATALOG:1:1", Serialize(CatalogObject(Id(1, 1), 5))),
      Item("TABLE:sales.orders", Serialize(Table("sales", "orders", 4))),
      Item("TABLE:sales.x", "not a catalog object"),
      Item("FUNCTION:db.fn(INT)", Serialize(bad_fn))};
  const std::vector<std::string> deletions = {"TABLE", "TABLE:sales.old"};
  auto update = [](std::vector<TTopicItem> entries, std::vector<std::string> deleted,
                   int64_t from, int64_t to, bool is_delta = true) {
    OrvexServer::TopicDeltaMap map = CatalogTopicUpdate(entries, deleted, to, 0, is_delta);
    map["catalog-update"].__set_from_version(from);
    return map;
  };
  auto skipped = [] { return OrvexdMetrics::CATALOG_SKIPPED_TOPIC_ENTRIES->value(); };
  const int64_t skipped_before = skipped();
  {
    LogCapture log;
    EXPECT_TRUE(Apply(update(first, deletions, 4, 10)).empty());
    EXPECT_EQ(2u, LinesWith(&log, "Error deserializing item: topic entry ").size());
    EXPECT_EQ(1u, LinesWith(&log, "Error deserializing item: topic entry TABLE:sales.x: ").size());
    EXPECT_EQ(1u, LinesWith(&log, "Error parsing catalog topic entry deletion key: TABLE ").size());
  }
  EXPECT_EQ(skipped_before + 3, skipped());
  ASSERT_EQ(1u, Requests().size());
  EXPECT_EQ(2u, Requests()[0].updated_objects.size());
  EXPECT_EQ(1u, Requests()[0].removed_objects.size());

  // The same base again, with one new table and a changed bad value.
  std::vector<TTopicItem> again = first;
  again[2] = Item("TABLE:sales.x", "still not a catalog object");
  again.push_back(Item("TABLE:sales.new", Serialize(Table("sales", "new", 6))));
  {
    LogCapture log;
    EXPECT_TRUE(Apply(update(again, deletions, 4, 12)).empty());
    EXPECT_EQ(1u, LinesWith(&log, "Error deserializing item: topic entry ").size());
    EXPECT_EQ(1u, LinesWith(&log, "Error deserializing item: topic entry TABLE:sales.x: ").size());
    EXPECT_TRUE(LinesWith(&log, "Error parsing catalog topic entry deletion key: ").empty());
    EXPECT_EQ(1u, LinesWith(&log, "repeats the versions up to 10").size());
  }
  EXPECT_EQ(skipped_before + 4, skipped());
  auto requests = Requests();
  ASSERT_EQ(2u, requests.size());
  ASSERT_EQ(1u, requests[1].updated_objects.size());
  EXPECT_EQ("new", requests[1].updated_objects[0].table.tbl_name);
  EXPECT_TRUE(requests[1].removed_objects.empty());
  EXPECT_EQ(5, server_->catalog_update_info().catalog_version);
  EXPECT_EQ(12, server_->catalog_update_info().catalog_topic_version);

  // A delta from the version taken is no repeat: an entry it carries again
  // (written again with the same value) is applied.
  Apply(update({first[1]}, {"TABLE:sales.old"}, 12, 13));
  requests = Requests();
  ASSERT_EQ(3u, requests.size());
  EXPECT_EQ(1u, requests[2].updated_objects.size());
  EXPECT_EQ(1u, requests[2].removed_objects.size());

  // A full update hands the planner every usable entry; what it repeats
  // unchanged of what was refused is refused without a word, a refused
  // entry with another value is logged.
  {
    LogCapture log;
    Apply(update({first[1], again[2], first[3], Item("TABLE:sales.y", "junk")}, {"TABLE"}, 0, 14,
                 false));
    EXPECT_EQ(1u, LinesWith(&log, "Error deserializing item: topic entry ").size());
    EXPECT_EQ(1u, LinesWith(&log, "Error deserializing item: topic entry TABLE:sales.y: ").size());
    EXPECT_TRUE(LinesWith(&log, "Error parsing catalog topic entry deletion key: ").empty());
  }
  EXPECT_EQ(skipped_before + 5, skipped());
  requests = Requests();
  ASSERT_EQ(4u, requests.size());
  EXPECT_FALSE(requests[3].is_delta);
  ASSERT_EQ(1u, requests[3].updated_objects.size());
  EXPECT_EQ("orders", requests[3].updated_objects[0].table.tbl_name);

  // After the planner refused an update nothing counts as taken: the full
  // topic asked for is taken whole, and its bad entries are logged again.
  update_status_ = Status("the planner refused it", true);
  ASSERT_EQ(1u, Apply(update({Item("TABLE:sales.z", Serialize(Table("sales", "z", 7)))}, {}, 14,
                             15)).size());
  update_status_ = Status::OK;
  {
    LogCapture log;
    Apply(update({first[1], again[2]}, {"TABLE"}, 0, 15, false));
    EXPECT_EQ(1u, LinesWith(&log, "Error deserializing item: topic entry TABLE:sales.x: ").size());
    EXPECT_EQ(1u, LinesWith(&log, "Error parsing catalog topic entry deletion key: TABLE ").size());
  }
  EXPECT_EQ(skipped_before + 7, skipped());
}

// The planner's own refusals come back in its response by position in the
// request's lists: the daemon logs each once naming its topic entry and
// counts it with its own refusals. A full update that repeats unchanged an
// entry the object alone had refused passes it over; one refused for want
// of another object (a table of a database not held) is offered again. A
// position outside the request is logged and counts nothing.
TEST_F(CallbacksTest, PlannerRefusalsAreNamedAndCounted) {
  // The fake planner refuses by table name: "bad" lasting, "orphan" not.
  fe_->update_catalog_cache = [this](const TUpdateCatalogCacheRequest& req,
                                     TUpdateCatalogCacheResponse* resp) {
    std::lock_guard<std::mutex> l(lock_);
    requests_.push_back(req);
    resp->__set_catalog_service_id(Id(1, 1));
    auto refuse = [resp](bool removal, size_t index, const std::string& reason, bool lasting) {
      TCatalogObjectRefusal r;
      r.removal = removal;
      r.index = static_cast<int32_t>(index);
      r.reason = reason;
      r.lasting = lasting;
      resp->refused_objects.push_back(r);
      resp->__isset.refused_objects = true;
    };
    for (size_t i = 0; i < req.updated_objects.size(); ++i) {
      const std::string& name = req.updated_objects[i].table.tbl_name;
      if (name == "bad") refuse(false, i, "object not applied (bad\nname)", true);
      if (name == "orphan") refuse(false, i, "database unknown", false);
    }
    for (size_t i = 0; i < req.removed_objects.size(); ++i) {
      if (req.removed_objects[i].table.tbl_name == "gone") refuse(true, i, "removal refused", true);
    }
    if (req.updated_objects.size() == 1 && req.updated_objects[0].table.tbl_name == "stray") {
      refuse(false, 5, "out of range", true);
      refuse(true, -1, "out of range", true);
    }
    return Status::OK;
  };
  auto skipped = [] { return OrvexdMetrics::CATALOG_SKIPPED_TOPIC_ENTRIES->value(); };
  const int64_t before = skipped();
  const std::vector<TTopicItem> entries = {
      Item("CATALOG:1:1", Serialize(CatalogObject(Id(1, 1), 5))),
      Item("TABLE:sales.good", Serialize(Table("sales", "good", 4))),
      Item("TABLE:sales.bad", Serialize(Table("sales", "bad", 4))),
      Item("TABLE:nodb.orphan", Serialize(Table("nodb", "orphan", 4)))};
  {
    LogCapture log;
    Apply(CatalogTopicUpdate(entries, {"TABLE:sales.gone"}, 10, 0));
    const std::string marker = "Catalog topic entry not applied by the planner: topic entry ";
    EXPECT_EQ(3u, LinesWith(&log, marker).size());
    EXPECT_EQ(1u, LinesWith(&log, marker + "TABLE:sales.bad: object not applied (bad name)").size());
    EXPECT_EQ(1u, LinesWith(&log, marker + "TABLE:nodb.orphan: database unknown").size());
    EXPECT_EQ(1u, LinesWith(&log, marker + "TABLE:sales.gone: removal refused").size());
  }
  EXPECT_EQ(before + 3, skipped());

  // The full topic again, unchanged: the lasting refusal is passed over, the
  // other one offered again (and refused again), the good one applied.
  {
    LogCapture log;
    Apply(CatalogTopicUpdate(entries, {}, 11, 0, false));
    auto requests = Requests();
    ASSERT_EQ(2u, requests.size());
    std::vector<std::string> names;
    for (const TCatalogObject& o : requests[1].updated_objects) names.push_back(o.table.tbl_name);
    EXPECT_EQ((std::vector<std::string>{"", "good", "orphan"}), names);
    EXPECT_EQ(1u, LinesWith(&log, "Catalog topic entry not applied by the planner: ").size());
  }
  EXPECT_EQ(before + 4, skipped());
  // With another value the refused entry is offered again.
  Apply(CatalogTopicUpdate({Item("TABLE:sales.bad", Serialize(Table("sales", "bad", 6)))}, {}, 12,
                           0, false));
  ASSERT_EQ(3u, Requests().size());
  EXPECT_EQ(1u, Requests()[2].updated_objects.size());
  EXPECT_EQ(before + 5, skipped());

  {
    LogCapture log;
    Apply(CatalogTopicUpdate({Item("TABLE:sales.stray", Serialize(Table("sales", "stray", 7)))},
                             {}, 13, 0));
    EXPECT_EQ(2u, LinesWith(&log, "The planner refused a catalog object the update does not hold")
                      .size());
    EXPECT_TRUE(LinesWith(&log, "Catalog topic entry not applied by the planner: ").empty());
  }
  EXPECT_EQ(before + 5, skipped());
  EXPECT_TRUE(OrvexdMetrics::CATALOG_READY->value());
}

TEST_F(CallbacksTest, EmptyDeltaOnlyMovesTheMinimumAndWakes) {
  Apply(CatalogTopicUpdate({Item("CATALOG:1:1", Serialize(CatalogObject(Id(1, 1), 3)))}, {}, 4, 0));
  ASSERT_EQ(1u, Requests().size());
  TCatalogUpdateResult result;
  result.__set_catalog_service_id(Id(1, 1));
  result.__set_version(3);
  auto waiter = std::async(std::launch::async,
                           [&] { return server_->ProcessCatalogUpdateResult(result, true); });
  // Catalog version 3 is applied, so the wait is for every subscriber to
  // reach topic version 4.
  EXPECT_TRUE(Apply(CatalogTopicUpdate({}, {}, 5, 3)).empty());
  EXPECT_EQ(3, server_->min_subscriber_topic_version());
  EXPECT_EQ(1u, Requests().size());
  EXPECT_EQ(4, server_->catalog_update_info().catalog_topic_version);
  Apply(CatalogTopicUpdate({}, {}, 5, 4));
  ASSERT_EQ(std::future_status::ready, waiter.wait_for(WAIT));
  EXPECT_TRUE(waiter.get().ok());
  EXPECT_EQ(1u, Requests().size());
  // No topic of this callback's: nothing changes.
  OrvexServer::TopicDeltaMap other;
  other["orvex-membership"].__set_min_subscriber_topic_version(99);
  Apply(other);
  EXPECT_EQ(4, server_->min_subscriber_topic_version());
}

TEST_F(CallbacksTest, PlannerFailureAsksForTheWholeTopic) {
  Apply(CatalogTopicUpdate({Item("CATALOG:1:1", Serialize(CatalogObject(Id(1, 1), 3)))}, {}, 4, 0));
  int64_t copies = CacheLibrary("/udf/dropped.jar");
  update_status_ = Status("the planner refused it", true);
  LogCapture log;
  auto outgoing = Apply(CatalogTopicUpdate(
      {Item("CATALOG:1:1", Serialize(CatalogObject(Id(1, 1), 9)))}, {"TABLE:a.b"}, 10, 4));
  ASSERT_EQ(1u, outgoing.size());
  EXPECT_EQ("catalog-update", outgoing[0].topic_name);
  EXPECT_TRUE(outgoing[0].__isset.from_version);
  EXPECT_EQ(0, outgoing[0].from_version);
  EXPECT_TRUE(outgoing[0].topic_entries.empty());
  EXPECT_FALSE(OrvexdMetrics::CATALOG_READY->value());
  EXPECT_EQ(3, server_->catalog_update_info().catalog_version);
  EXPECT_EQ(3, OrvexdMetrics::CATALOG_CURR_VERSION->value());
  EXPECT_EQ(4, server_->catalog_update_info().catalog_topic_version);
  EXPECT_EQ(1u, LinesWith(&log, "There was an error processing the orvexd catalog update. "
                                "Requesting a full topic update to recover: the planner "
                                "refused it")
                    .size());
  // The library cache was emptied: the library is copied again.
  EXPECT_EQ(copies + 1, CacheLibrary("/udf/dropped.jar"));

  update_status_ = Status::OK;
  EXPECT_TRUE(Apply(CatalogTopicUpdate(
      {Item("CATALOG:1:1", Serialize(CatalogObject(Id(1, 1), 9)))}, {}, 10, 4, false))
                  .empty());
  EXPECT_TRUE(OrvexdMetrics::CATALOG_READY->value());
  EXPECT_EQ(9, server_->catalog_update_info().catalog_version);
  EXPECT_EQ(9, OrvexdMetrics::CATALOG_CURR_VERSION->value());
}

TEST_F(CallbacksTest, FunctionDeletionKeepsTheLibraryOfANewerCopy) {
  const struct {
    int64_t planner_version;
    bool removed;
  } cases[] = {{10, false}, {5, true}, {3, true}};
  for (const auto& c : cases) {
    const std::string lib = "/udf/f" + std::to_string(c.planner_version) + ".jar";
    int64_t copies = CacheLibrary(lib);
    fe_->get_catalog_object = [&](const TCatalogObject& req, TCatalogObject* resp) {
      EXPECT_EQ(TCatalogObjectType::FUNCTION, req.type);
      *resp = Function(lib, c.planner_version);
      return Status::OK;
    };
    Apply(CatalogTopicUpdate({Item("CATALOG:1:1", Serialize(CatalogObject(Id(1, 1), 5)))},
                       {"FUNCTION:db.fn(INT)"}, 6, 0));
    EXPECT_EQ(c.removed ? copies + 1 : copies, CacheLibrary(lib)) << c.planner_version;
  }
}

TEST_F(CallbacksTest, SyncDdlWaitsForVersionThenEverySubscriber) {
  Apply(CatalogTopicUpdate({Item("CATALOG:1:1", Serialize(CatalogObject(Id(1, 1), 1)))}, {}, 1, 1));
  TCatalogUpdateResult result;
  result.__set_catalog_service_id(Id(1, 1));
  result.__set_version(7);
  // Carrying the object does not end a sync_ddl wait early.
  result.__set_updated_catalog_object(Table("a", "b", 7));
  std::atomic<bool> done{false};
  auto waiter = std::async(std::launch::async, [&] {
    Status status = server_->ProcessCatalogUpdateResult(result, true);
    done = true;
    return status;
  });
  Apply(CatalogTopicUpdate({Item("TABLE:a.c", Serialize(Table("a", "c", 6)))}, {}, 2, 2));
  Apply(CatalogTopicUpdate({Item("CATALOG:1:1", Serialize(CatalogObject(Id(1, 1), 7)))}, {}, 3, 2));
  EXPECT_FALSE(done);
  Apply(CatalogTopicUpdate({}, {}, 3, 3));
  ASSERT_EQ(std::future_status::ready, waiter.wait_for(WAIT));
  EXPECT_TRUE(waiter.get().ok());
  // The object was never applied directly.
  for (const auto& req : Requests()) {
    for (const auto& o : req.updated_objects) EXPECT_NE("b", o.table.tbl_name);
  }

  // Without sync_ddl a result with its object is applied at once.
  server_->ProcessCatalogUpdateResult(result, false).IgnoreError();
  ASSERT_FALSE(Requests().empty());
  const TUpdateCatalogCacheRequest last = Requests().back();
  EXPECT_TRUE(last.is_delta);
  ASSERT_EQ(1u, last.updated_objects.size());
  EXPECT_EQ("b", last.updated_objects[0].table.tbl_name);
  EXPECT_EQ(Id(1, 1), last.catalog_service_id);
}

TEST_F(CallbacksTest, RestartedCatalogEndsBothWaits) {
  Apply(CatalogTopicUpdate({Item("CATALOG:1:1", Serialize(CatalogObject(Id(1, 1), 1)))}, {}, 1, 1));
  TCatalogUpdateResult result;
  result.__set_catalog_service_id(Id(1, 1));
  result.__set_version(100);
  auto version_waiter = std::async(std::launch::async,
                                   [&] { return server_->ProcessCatalogUpdateResult(result, false); });
  TCatalogUpdateResult applied = result;
  applied.__set_version(1);
  auto topic_waiter = std::async(std::launch::async,
                                 [&] { return server_->ProcessCatalogUpdateResult(applied, true); });
  Apply(CatalogTopicUpdate({Item("CATALOG:2:2", Serialize(CatalogObject(Id(2, 2), 1)))}, {}, 1, 0,
                     false));
  ASSERT_EQ(std::future_status::ready, version_waiter.wait_for(WAIT));
  ASSERT_EQ(std::future_status::ready, topic_waiter.wait_for(WAIT));
  EXPECT_TRUE(version_waiter.get().ok());
  EXPECT_TRUE(topic_waiter.get().ok());
}

// A DDL run on a restarted catalog daemon whose topic has not reached this
// daemon yet: its result names a service id the daemon never applied. The
// wait is for that service's catalog at the result's version (and, with
// SYNC_DDL, for every daemon to reach the topic version that brought it),
// not over at once because the ids differ. A result of a service the daemon
// applied before and saw replaced ends its wait at once.
TEST_F(CallbacksTest, WaitForARestartedCatalogsVersion) {
  const TUniqueId old_service = Id(1, 1), new_service = Id(2, 2);
  Apply(CatalogTopicUpdate({Item("CATALOG:1:1", Serialize(CatalogObject(old_service, 10)))}, {}, 1, 1));
  TCatalogUpdateResult result;
  result.__set_catalog_service_id(new_service);
  result.__set_version(11);
  std::mutex m;
  std::condition_variable cv;
  int wakeups = 0;
  std::atomic<bool> done{false};
  auto waiter = std::async(std::launch::async, [&] {
    Status status = server_->ProcessCatalogUpdateResult(result, true, [&] {
      std::lock_guard<std::mutex> l(m);
      ++wakeups;
      cv.notify_all();
      return Status::OK;
    });
    done = true;
    return status;
  });
  // Waits until the waiter has looked at its condition 'n' times; it only
  // looks again when it decided to go on waiting.
  auto passes = [&](int n) {
    auto deadline = std::chrono::steady_clock::now() + WAIT;
    std::unique_lock<std::mutex> l(m);
    while (wakeups < n && std::chrono::steady_clock::now() < deadline) {
      l.unlock();
      server_->WakeCatalogUpdateWaiters();
      l.lock();
      cv.wait_for(l, std::chrono::milliseconds(10), [&] { return wakeups >= n; });
    }
    return wakeups >= n;
  };
  ASSERT_TRUE(passes(1));
  // More of the old service's catalog, and every daemon at its topic: the
  // new service's DDL is still not here.
  Apply(CatalogTopicUpdate({Item("TABLE:a.b", Serialize(Table("a", "b", 10)))}, {}, 2, 2));
  ASSERT_TRUE(passes(3));
  EXPECT_FALSE(done);
  // The new service's catalog arrives, below the result's version, then at it.
  Apply(CatalogTopicUpdate({Item("CATALOG:2:2", Serialize(CatalogObject(new_service, 10)))}, {}, 3, 2,
                           false));
  int seen;
  {
    std::lock_guard<std::mutex> l(m);
    seen = wakeups;
  }
  ASSERT_TRUE(passes(seen + 2));
  EXPECT_FALSE(done);
  Apply(CatalogTopicUpdate({Item("CATALOG:2:2", Serialize(CatalogObject(new_service, 11)))}, {}, 4, 3));
  // Now the other daemons' topic version is what is waited for.
  {
    std::lock_guard<std::mutex> l(m);
    seen = wakeups;
  }
  ASSERT_TRUE(passes(seen + 2));
  EXPECT_FALSE(done);
  Apply(CatalogTopicUpdate({}, {}, 4, 4));
  ASSERT_EQ(std::future_status::ready, waiter.wait_for(WAIT));
  EXPECT_TRUE(waiter.get().ok());

  // The old service, applied before and replaced since: nothing to wait for.
  TCatalogUpdateResult old_result;
  old_result.__set_catalog_service_id(old_service);
  old_result.__set_version(100);
  EXPECT_TRUE(server_->ProcessCatalogUpdateResult(old_result, false).ok());
  EXPECT_TRUE(server_->ProcessCatalogUpdateResult(old_result, true).ok());
}

// A removal from the topic carries the delta's catalog version, so the
// planner can tell it from a newer copy it already holds.
TEST_F(CallbacksTest, TopicRemovalsCarryTheDeltasVersion) {
  Apply(CatalogTopicUpdate({Item("CATALOG:1:1", Serialize(CatalogObject(Id(1, 1), 8)))},
                           {"TABLE:a.gone", "DATABASE:olddb"}, 3, 1));
  auto requests = Requests();
  ASSERT_EQ(1u, requests.size());
  ASSERT_EQ(2u, requests[0].removed_objects.size());
  for (const TCatalogObject& o : requests[0].removed_objects) EXPECT_EQ(8, o.catalog_version);
}

TEST_F(CallbacksTest, WaitsThatMustEnd) {
  TCatalogUpdateResult result;
  result.__set_catalog_service_id(Id(1, 1));
  result.__set_version(7);
  // Without a subscriber nothing ever arrives: never wait.
  server_->SetCatalogUpdatesArriveForTesting(false);
  EXPECT_TRUE(server_->ProcessCatalogUpdateResult(result, true).ok());
  TCatalogUpdateResult with_object = result;
  with_object.__set_removed_catalog_object(Table("a", "gone", 7));
  EXPECT_TRUE(server_->ProcessCatalogUpdateResult(with_object, true).ok());
  ASSERT_EQ(1u, Requests().size());
  ASSERT_EQ(1u, Requests()[0].removed_objects.size());
  EXPECT_EQ("gone", Requests()[0].removed_objects[0].table.tbl_name);
  server_->SetCatalogUpdatesArriveForTesting(true);
  Apply(CatalogTopicUpdate({Item("CATALOG:1:1", Serialize(CatalogObject(Id(1, 1), 1)))}, {}, 1, 1));

  // A cancelled statement ends its wait with its cancel status.
  std::atomic<bool> cancelled{false};
  auto waiter = std::async(std::launch::async, [&] {
    return server_->ProcessCatalogUpdateResult(result, true, [&] {
      return cancelled ? Status(StatusCode::CANCELLED, "Cancelled", true) : Status::OK;
    });
  });
  cancelled = true;
  server_->WakeCatalogUpdateWaiters();
  ASSERT_EQ(std::future_status::ready, waiter.wait_for(WAIT));
  Status status = waiter.get();
  EXPECT_TRUE(status.IsCancelled()) << status.GetErrorMsg();

  // A bounded wait ends with the time-out text.
  FLAGS_catalog_update_wait_timeout_s = 1;
  status = server_->ProcessCatalogUpdateResult(result, false);
  EXPECT_EQ("Timed out waiting for catalog version 7 (applied 1)", status.GetErrorMsg());
  Apply(CatalogTopicUpdate({Item("CATALOG:1:1", Serialize(CatalogObject(Id(1, 1), 7)))}, {}, 3, 1));
  status = server_->ProcessCatalogUpdateResult(result, true);
  EXPECT_EQ("Timed out waiting for min subscriber topic version 3 (applied 1)",
            status.GetErrorMsg());
}

OrvexServer::TopicDeltaMap Membership(const std::map<std::string, TNetworkAddress>& entries,
                                      const std::vector<std::string>& deletions, bool is_delta) {
  OrvexServer::TopicDeltaMap map;
  TTopicDelta& delta = map["orvex-membership"];
  delta.__set_topic_name("orvex-membership");
  delta.__set_is_delta(is_delta);
  ThriftSerializer serializer(false);
  for (const auto& entry : entries) {
    TBackendDescriptor backend;
    backend.__set_address(entry.second);
    std::string value;
    EXPECT_TRUE(serializer.Serialize(backend, &value).ok());
    delta.topic_entries.push_back(Item(entry.first, value));
  }
  delta.__set_topic_deletions(deletions);
  return map;
}

TEST_F(CallbacksTest, LostBackendsCancelTheirQueries) {
  const TNetworkAddress a = MakeNetworkAddress("host-a", 1);
  const TNetworkAddress b = MakeNetworkAddress("host-b", 2);
  const TNetworkAddress c = MakeNetworkAddress("host-c", 3);
  const TNetworkAddress idle = MakeNetworkAddress("idle", 4);
  std::vector<TTopicDelta> outgoing;
  server_->MembershipCallback(
      Membership({{"orvexd@a", a}, {"orvexd@b", b}, {"orvexd@c", c}, {"orvexd@idle", idle}}, {},
                 false),
      &outgoing);
  server_->AddQueryLocationForTesting(b, Id(1, 1));
  server_->AddQueryLocationForTesting(a, Id(2, 2));
  server_->AddQueryLocationForTesting(c, Id(2, 2));
  server_->AddQueryLocationForTesting(a, Id(3, 3));
  // A backend with an entry but no query left there.
  server_->AddQueryLocationForTesting(idle, Id(4, 4));
  // Bad values are skipped, never fatal.
  OrvexServer::TopicDeltaMap bad = Membership({}, {}, true);
  bad["orvex-membership"].topic_entries.push_back(Item("orvexd@x", "garbage"));
  server_->MembershipCallback(bad, &outgoing);

  // A full update without b: its query is cancelled naming it.
  server_->MembershipCallback(
      Membership({{"orvexd@a", a}, {"orvexd@c", c}, {"orvexd@idle", idle}}, {}, false),
      &outgoing);
  auto cancellations = WaitForCancellations(1);
  ASSERT_EQ(1u, cancellations.size());
  EXPECT_EQ(Id(1, 1), cancellations[0].first);
  EXPECT_EQ("Cancelled due to unreachable orvexd(s): host-b:2", cancellations[0].second);
  EXPECT_TRUE(server_->QueriesOnBackend(b).empty());

  // a and c leave together: query 2 is cancelled once naming both.
  server_->MembershipCallback(Membership({}, {"orvexd@a", "orvexd@c"}, true), &outgoing);
  cancellations = WaitForCancellations(3);
  ASSERT_EQ(3u, cancellations.size());
  std::map<TUniqueId, std::string> by_query(cancellations.begin() + 1, cancellations.end());
  EXPECT_EQ("Cancelled due to unreachable orvexd(s): host-a:1, host-c:3", by_query[Id(2, 2)]);
  EXPECT_EQ("Cancelled due to unreachable orvexd(s): host-a:1", by_query[Id(3, 3)]);
  EXPECT_TRUE(outgoing.empty());
}

// A daemon the statestore dropped (stopped, or too busy to answer) sees its
// own entry deleted until it registers again: its own statements are not
// cancelled for that, while those on another lost backend are.
TEST_F(CallbacksTest, OwnBackendIsNeverLost) {
  const TNetworkAddress self = MakeNetworkAddress(FLAGS_hostname, FLAGS_be_port);
  const TNetworkAddress other = MakeNetworkAddress("host-o", 5);
  std::vector<TTopicDelta> outgoing;
  server_->MembershipCallback(Membership({{"orvexd@self", self}, {"orvexd@o", other}}, {}, false),
                              &outgoing);
  server_->AddQueryLocationForTesting(self, Id(5, 5));
  server_->AddQueryLocationForTesting(self, Id(6, 6));
  server_->AddQueryLocationForTesting(other, Id(6, 6));
  server_->MembershipCallback(Membership({}, {"orvexd@self", "orvexd@o"}, true), &outgoing);
  auto cancellations = WaitForCancellations(1);
  ASSERT_EQ(1u, cancellations.size());
  EXPECT_EQ(Id(6, 6), cancellations[0].first);
  EXPECT_EQ("Cancelled due to unreachable orvexd(s): host-o:5", cancellations[0].second);
  EXPECT_EQ(2u, server_->QueriesOnBackend(self).size());
  // A full update without it changes nothing either.
  server_->MembershipCallback(Membership({}, {}, false), &outgoing);
  EXPECT_EQ(2u, server_->QueriesOnBackend(self).size());
  {
    std::lock_guard<std::mutex> l(lock_);
    EXPECT_EQ(1u, cancellations_.size());
  }
}

// Membership entries are only addresses to compare: names that do not
// resolve or hold markup change nothing but the set of known backends.
TEST_F(CallbacksTest, HostileMembershipEntries) {
  const TNetworkAddress odd = MakeNetworkAddress("<script>alert(1)</script>", 70000);
  const TNetworkAddress unresolvable = MakeNetworkAddress("no-such-host.invalid", 1);
  std::vector<TTopicDelta> outgoing;
  server_->MembershipCallback(
      Membership({{"<script>", odd}, {"orvexd@x", unresolvable}, {"", odd}}, {"", "gone"}, false),
      &outgoing);
  server_->AddQueryLocationForTesting(odd, Id(9, 9));
  OrvexServer::TopicDeltaMap bad = Membership({}, {}, true);
  bad["orvex-membership"].topic_entries.push_back(Item("orvexd@y", std::string(1, '\x0c')));
  bad["orvex-membership"].topic_entries.push_back(Item("orvexd@z", ""));
  server_->MembershipCallback(bad, &outgoing);
  // Removing the odd entries loses that backend: its query is cancelled.
  server_->MembershipCallback(Membership({}, {"<script>", ""}, true), &outgoing);
  auto cancellations = WaitForCancellations(1);
  ASSERT_EQ(1u, cancellations.size());
  EXPECT_EQ("Cancelled due to unreachable orvexd(s): <script>alert(1)</script>:70000",
            cancellations[0].second);
  EXPECT_TRUE(outgoing.empty());
}

TEST_F(CallbacksTest, FullCancellationQueueCancelsLater) {
  const TNetworkAddress a = MakeNetworkAddress("host-a", 1);
  const TNetworkAddress b = MakeNetworkAddress("host-b", 2);
  std::vector<TTopicDelta> outgoing;
  server_->MembershipCallback(Membership({{"orvexd@a", a}, {"orvexd@b", b}}, {}, false),
                              &outgoing);
  server_->AddQueryLocationForTesting(a, Id(1, 1));
  server_->AddQueryLocationForTesting(b, Id(1, 1));
  server_->AddQueryLocationForTesting(b, Id(2, 2));
  std::atomic<uint32_t> queue_size{65536};
  server_->SetCancellationQueueSizeForTesting([&] { return queue_size.load(); });
  LogCapture log;
  server_->MembershipCallback(Membership({}, {"orvexd@a"}, true), &outgoing);
  server_->MembershipCallback(Membership({}, {"orvexd@b"}, true), &outgoing);
  for (int i = 0; i < 59; ++i) server_->MembershipCallback(Membership({}, {}, true), &outgoing);
  EXPECT_EQ(2u, LinesWith(&log, "Cancellation queue is full").size());
  {
    std::lock_guard<std::mutex> l(lock_);
    EXPECT_TRUE(cancellations_.empty());
  }
  queue_size = 0;
  server_->MembershipCallback(Membership({}, {}, true), &outgoing);
  auto cancellations = WaitForCancellations(2);
  ASSERT_EQ(2u, cancellations.size());
  std::map<TUniqueId, std::string> by_query(cancellations.begin(), cancellations.end());
  EXPECT_EQ("Cancelled due to unreachable orvexd(s): host-a:1, host-b:2", by_query[Id(1, 1)]);
  EXPECT_EQ("Cancelled due to unreachable orvexd(s): host-b:2", by_query[Id(2, 2)]);
  // Nothing is offered twice.
  server_->MembershipCallback(Membership({}, {}, true), &outgoing);
  server_->MembershipCallback(Membership({}, {}, false), &outgoing);
  EXPECT_EQ(2u, WaitForCancellations(2).size());
}

}  // namespace
}  // namespace orvex
