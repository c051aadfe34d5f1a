// Copyright (c) the Orvex developers.
//
// The catalog server over a scripted catalog (no JVM, so these run under
// ThreadSanitizer too): topic publication through the heartbeat callback,
// the catalog-service handler's statuses and logging, and the two pages.

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TSocket.h>

#include "catalog/catalog-server.h"
#include "rpc/rpc-test-util.h"
#include "rpc/thrift-server.h"
#include "rpc/thrift-util.h"
#include "util/log-capture.h"
#include "util/metrics.h"

namespace orvex {
namespace {

const int64_t WAIT_MS = 120000;

// A catalog whose objects, version and failures the test sets. A gate can
// hold GetAllCatalogObjects inside the call, as a slow Java catalog would.
class ScriptedCatalog : public Catalog {
 public:
  ScriptedCatalog() : Catalog(NoJvm()) {}

  void Put(const TCatalogObject& object) {
    std::lock_guard<std::mutex> l(lock_);
    TCatalogObject o = object;
    o.__set_catalog_version(++version_);
    objects_[TCatalogObjectToEntryKey(o)] = o;
  }
  void Remove(const std::string& key) {
    std::lock_guard<std::mutex> l(lock_);
    objects_.erase(key);
    ++version_;
  }
  // A removal as the catalog's DDL makes it: noted with its version.
  void Drop(const std::string& key) {
    std::lock_guard<std::mutex> l(lock_);
    auto it = objects_.find(key);
    if (it == objects_.end()) return;
    TCatalogObject removed = it->second;
    removed.__set_catalog_version(++version_);
    removals_[key] = removed;
    objects_.erase(it);
  }
  void Rename(const std::string& key, const TCatalogObject& object) {
    std::lock_guard<std::mutex> l(lock_);
    objects_.erase(key);
    TCatalogObject o = object;
    o.__set_catalog_version(++version_);
    objects_[TCatalogObjectToEntryKey(o)] = o;
  }
  int64_t version() {
    std::lock_guard<std::mutex> l(lock_);
    return version_;
  }

  void Hold() {
    std::lock_guard<std::mutex> l(lock_);
    held_ = true;
    inside_ = false;
  }
  void Release() {
    {
      std::lock_guard<std::mutex> l(lock_);
      held_ = false;
    }
    cv_.notify_all();
  }
  // Waits until a held call is inside GetAllCatalogObjects.
  bool WaitInside() {
    std::unique_lock<std::mutex> l(lock_);
    return cv_.wait_for(l, std::chrono::milliseconds(WAIT_MS), [this] { return inside_; });
  }

  std::atomic<int> version_calls{0};
  std::atomic<int> objects_calls{0};

  // Answers of the handler's calls.
  Status ddl_status;
  std::vector<std::string> dbs{"default"};
  std::map<std::string, std::vector<std::string>> tables;
  std::set<std::string> unlistable_dbs;

  Status GetCatalogVersion(int64_t* version) override {
    ++version_calls;
    std::lock_guard<std::mutex> l(lock_);
    *version = version_;
    return Status::OK;
  }

  Status GetAllCatalogObjects(int64_t from_version,
                              TGetAllCatalogObjectsResponse* response) override {
    ++objects_calls;
    std::unique_lock<std::mutex> l(lock_);
    inside_ = true;
    cv_.notify_all();
    cv_.wait(l, [this] { return !held_; });
    response->objects.clear();
    for (const auto& entry : objects_) response->objects.push_back(entry.second);
    response->__set_max_catalog_version(version_);
    return Status::OK;
  }

  // Run once by the next GetRemovedCatalogObjects before it answers: a
  // change made between the server's two calls.
  std::function<void()> before_removals;

  Status GetRemovedCatalogObjects(int64_t from_version,
                                  TGetAllCatalogObjectsResponse* response) override {
    if (before_removals) {
      before_removals();
      before_removals = nullptr;
    }
    std::lock_guard<std::mutex> l(lock_);
    response->objects.clear();
    for (const auto& entry : removals_) {
      if (entry.second.catalog_version > from_version) response->objects.push_back(entry.second);
    }
    response->__set_max_catalog_version(version_);
    return Status::OK;
  }

  Status ExecDdl(const TDdlExecRequest& req, TDdlExecResponse* resp) override {
    // What a Java side could write into the response, whatever the outcome.
    resp->result.status.__set_status_code(TStatusCode::ANALYSIS_ERROR);
    resp->result.status.__set_error_msgs({"written by the catalog"});
    resp->result.__set_version(11);
    return ddl_status;
  }

  Status GetCatalogObject(const TCatalogObject& request, TCatalogObject* response) override {
    if (request.type == TCatalogObjectType::TABLE && request.table.tbl_name == "t1") {
      *response = request;
      response->__set_catalog_version(5);
      // Column comments come from DDL as typed: markup for the page to escape.
      TColumn column;
      column.__set_columnName("c");
      column.__set_comment("<img src=x onerror=alert(1)>");
      response->table.__set_columns({column});
      return Status::OK;
    }
    // Half-filled, as a failed read could leave it.
    response->__set_catalog_version(99);
    return Status("Catalog object not found: " + TCatalogObjectToEntryKey(request), true);
  }

  Status GetDbNames(const std::string* pattern, TGetDbsResult* result) override {
    result->__set_dbs(dbs);
    return Status::OK;
  }

  Status GetTableNames(const std::string& db, const std::string* pattern,
                       TGetTablesResult* result) override {
    if (unlistable_dbs.count(db) > 0) return Status("cannot list " + db, true);
    result->__set_tables(tables[db]);
    return Status::OK;
  }

  Status GetFunctions(const TGetFunctionsRequest& request,
                      TGetFunctionsResponse* response) override {
    return ddl_status;
  }

  Status PrioritizeLoad(const TPrioritizeLoadRequest& req) override { return ddl_status; }

  Status ResetMetadata(const TResetMetadataRequest& req, TResetMetadataResponse* resp) override {
    resp->result.status.__set_status_code(TStatusCode::OK);
    return ddl_status;
  }

  Status UpdateCatalog(const TUpdateCatalogRequest& req, TUpdateCatalogResponse* resp) override {
    resp->result.status.__set_status_code(TStatusCode::OK);
    return ddl_status;
  }

 private:
  std::mutex lock_;
  std::condition_variable cv_;
  std::map<std::string, TCatalogObject> objects_;
  // Key -> its latest removal.
  std::map<std::string, TCatalogObject> removals_;
  int64_t version_ = 0;
  bool held_ = false;
  bool inside_ = false;
};

TCatalogObject Table(const std::string& db, const std::string& name) {
  TCatalogObject o;
  o.__set_type(TCatalogObjectType::TABLE);
  o.table.__set_db_name(db);
  o.table.__set_tbl_name(name);
  o.__isset.table = true;
  return o;
}

TCatalogObject Database(const std::string& name) {
  TCatalogObject o;
  o.__set_type(TCatalogObjectType::DATABASE);
  o.db.__set_db_name(name);
  o.__isset.db = true;
  return o;
}

class CatalogServerTest : public testing::Test {
 protected:
  void SetUp() override {
    InitRpcTestEnvironment();
    server_.reset(new CatalogServer(&metrics_));
    catalog_ = new ScriptedCatalog();
    server_->SetCatalogForTesting(std::unique_ptr<Catalog>(catalog_));
  }
  void TearDown() override { server_.reset(); }

  void Start() { ASSERT_TRUE(server_->StartWithoutSubscriberForTesting().ok()); }

  // One heartbeat once the next batch is prepared: what it sends back.
  // With 'topic_keys', the statestore's whole topic holding entries of
  // those keys.
  std::vector<TTopicDelta> Heartbeat(int64_t from_version, int64_t to_version,
                                     const std::vector<std::string>& topic_keys = {}) {
    StatestoreSubscriber::TopicDeltaMap incoming;
    TTopicDelta& delta = incoming[CatalogServer::ORVEX_CATALOG_TOPIC];
    delta.__set_topic_name(CatalogServer::ORVEX_CATALOG_TOPIC);
    delta.__set_from_version(from_version);
    delta.__set_to_version(to_version);
    for (const std::string& key : topic_keys) {
      TTopicItem item;
      item.__set_key(key);
      item.__set_value("an earlier run's value");
      delta.topic_entries.push_back(item);
    }
    delta.__set_is_delta(!topic_keys.empty() ? false : delta.is_delta);
    std::vector<TTopicDelta> outgoing;
    // A spurious wake-up of the gathering thread can hold the lock for an
    // instant; a real heartbeat would simply carry nothing then.
    const int64_t taken = server_->batches_taken_for_testing();
    while (server_->batches_taken_for_testing() == taken) {
      EXPECT_TRUE(server_->WaitForReadyBatchForTesting(WAIT_MS));
      server_->UpdateCatalogTopicCallback(incoming, &outgoing);
    }
    return outgoing;
  }

  // Changes the catalog between two passes: waits for the pass under way,
  // changes, and lets a heartbeat take the batch prepared before the change.
  template <class F>
  void Change(const F& change) {
    ASSERT_TRUE(server_->WaitForReadyBatchForTesting(WAIT_MS));
    change();
    EXPECT_TRUE(Heartbeat(1, 1).empty());
  }

  // Key -> value of the one delta a heartbeat sent.
  static std::map<std::string, std::string> Entries(const std::vector<TTopicDelta>& deltas) {
    std::map<std::string, std::string> entries;
    EXPECT_EQ(1u, deltas.size());
    if (deltas.empty()) return entries;
    EXPECT_EQ(CatalogServer::ORVEX_CATALOG_TOPIC, deltas[0].topic_name);
    EXPECT_TRUE(deltas[0].topic_deletions.empty());
    for (const TTopicItem& item : deltas[0].topic_entries) {
      EXPECT_EQ(0u, entries.count(item.key)) << item.key;
      entries[item.key] = item.value;
    }
    return entries;
  }

  static TCatalogObject Decode(const std::string& value) {
    TCatalogObject o;
    uint32_t len = static_cast<uint32_t>(value.size());
    EXPECT_TRUE(DeserializeThriftMsg(reinterpret_cast<const uint8_t*>(value.data()), &len,
                                     false, &o)
                    .ok());
    return o;
  }

  // What "catalog-server.last-sent-catalog-version" shows.
  int64_t LastSentMetric() {
    auto* m = dynamic_cast<Metrics::PrimitiveMetric<int64_t>*>(
        metrics_.FindMetric("catalog-server.last-sent-catalog-version"));
    EXPECT_NE(nullptr, m);
    return m == nullptr ? -1 : m->value();
  }

  Metrics metrics_;
  std::unique_ptr<CatalogServer> server_;
  ScriptedCatalog* catalog_;
};

TEST_F(CatalogServerTest, FirstBatchThenNothingWhileUnchanged) {
  catalog_->Put(Database("sales"));
  catalog_->Put(Table("sales", "orders"));
  Start();
  // The first batch is built from version 0, so the base check lets it
  // through although the statestore holds nothing yet.
  auto entries = Entries(Heartbeat(0, 0));
  ASSERT_EQ(2u, entries.size());
  TCatalogObject table = Decode(entries.at("TABLE:sales.orders"));
  EXPECT_EQ("orders", table.table.tbl_name);
  EXPECT_EQ(2, table.catalog_version);
  EXPECT_EQ(2, server_->last_sent_version());
  EXPECT_EQ(2, LastSentMetric());

  int objects_calls = catalog_->objects_calls.load();
  for (int i = 0; i < 5; ++i) {
    EXPECT_TRUE(Heartbeat(1, 1 + i).empty()) << i;
  }
  // The version is asked once per pass; the objects are not fetched again.
  EXPECT_EQ(objects_calls, catalog_->objects_calls.load());
  EXPECT_GE(catalog_->version_calls.load(), 6);
}

TEST_F(CatalogServerTest, DeletionsAndRenames) {
  catalog_->Put(Database("sales"));
  catalog_->Put(Table("sales", "orders"));
  catalog_->Put(Table("sales", "old"));
  Start();
  EXPECT_EQ(3u, Entries(Heartbeat(0, 0)).size());

  Change([this] { catalog_->Remove("TABLE:sales.orders"); });
  auto entries = Entries(Heartbeat(1, 1));
  ASSERT_EQ(1u, entries.size());
  EXPECT_EQ("", entries.at("TABLE:sales.orders"));
  // Published once: later passes see no change.
  EXPECT_TRUE(Heartbeat(1, 2).empty());

  Change([this] { catalog_->Rename("TABLE:sales.old", Table("sales", "new")); });
  entries = Entries(Heartbeat(2, 2));
  ASSERT_EQ(2u, entries.size());
  EXPECT_EQ("", entries.at("TABLE:sales.old"));
  EXPECT_EQ("new", Decode(entries.at("TABLE:sales.new")).table.tbl_name);
  EXPECT_TRUE(Heartbeat(3, 3).empty());
}

// Started over a catalog from which objects an earlier run published were
// dropped meanwhile (the command line works on the directory while no
// catalog daemon holds it): the whole topic the statestore sends first
// still holds them, and every one the catalog no longer has is published as
// deleted, once; the earlier run's service entry stays (daemons tell a
// restart by the new one).
TEST_F(CatalogServerTest, ObjectsDroppedWhileTheCatalogWasDownAreDeleted) {
  catalog_->Put(Database("sales"));
  catalog_->Put(Table("sales", "orders"));
  Start();
  EXPECT_EQ(2u, Entries(Heartbeat(5, 9,
                                  {"CATALOG:1:2", "DATABASE:sales", "TABLE:sales.orders",
                                   "TABLE:sales.gone", "DATABASE:old", "TABLE:old.t"}))
                    .size());
  auto entries = Entries(Heartbeat(9, 10));
  EXPECT_EQ((std::map<std::string, std::string>{
                {"DATABASE:old", ""}, {"TABLE:old.t", ""}, {"TABLE:sales.gone", ""}}),
            entries);
  EXPECT_TRUE(Heartbeat(10, 11).empty());
  // A later whole topic (the subscriber registered again) holding only
  // what the catalog has changes nothing.
  EXPECT_TRUE(Heartbeat(11, 11, {"DATABASE:sales", "TABLE:sales.orders"}).empty());
  EXPECT_TRUE(Heartbeat(11, 12).empty());
}

// A table made and dropped between two passes was never published, so its
// key never went missing from one pass to the next; the daemon that made it
// applied it from its own result and would keep it for good. Its removal is
// published all the same, once; not when the table was made again before
// the pass, nor a second time for one that was published; and a removal the
// pass's objects do not reflect yet waits for the next pass.
TEST_F(CatalogServerTest, ObjectsMadeAndDroppedBetweenTwoPassesAreDeleted) {
  catalog_->Put(Database("p"));
  Start();
  EXPECT_EQ(1u, Entries(Heartbeat(0, 0)).size());

  Change([this] {
    catalog_->Put(Table("p", "cd"));
    catalog_->Drop("TABLE:p.cd");
  });
  EXPECT_EQ((std::map<std::string, std::string>{{"TABLE:p.cd", ""}}), Entries(Heartbeat(1, 1)));
  EXPECT_TRUE(Heartbeat(2, 2).empty());

  // Made, dropped and made again: the new table alone.
  Change([this] {
    catalog_->Put(Table("p", "cd"));
    catalog_->Drop("TABLE:p.cd");
    catalog_->Put(Table("p", "cd"));
  });
  auto entries = Entries(Heartbeat(2, 2));
  ASSERT_EQ(1u, entries.size());
  EXPECT_EQ(catalog_->version(), Decode(entries.at("TABLE:p.cd")).catalog_version);

  // Published, then dropped and made again and dropped: one deletion.
  Change([this] {
    catalog_->Drop("TABLE:p.cd");
    catalog_->Put(Table("p", "cd"));
    catalog_->Drop("TABLE:p.cd");
  });
  EXPECT_EQ((std::map<std::string, std::string>{{"TABLE:p.cd", ""}}), Entries(Heartbeat(3, 3)));
  EXPECT_TRUE(Heartbeat(4, 4).empty());

  // Made and dropped after the pass read the objects, before it read the
  // removals: the next pass publishes it.
  Change([this] {
    catalog_->Put(Table("p", "late"));
    catalog_->before_removals = [this] {
      catalog_->Put(Table("p", "cd"));
      catalog_->Drop("TABLE:p.cd");
    };
  });
  entries = Entries(Heartbeat(4, 4));
  EXPECT_EQ(1u, entries.count("TABLE:p.late"));
  EXPECT_EQ(0u, entries.count("TABLE:p.cd"));
  EXPECT_EQ((std::map<std::string, std::string>{{"TABLE:p.cd", ""}}), Entries(Heartbeat(5, 5)));
  EXPECT_TRUE(Heartbeat(6, 6).empty());

  // A database made with a table and dropped with it.
  Change([this] {
    catalog_->Put(Database("gone"));
    catalog_->Put(Table("gone", "t"));
    catalog_->Drop("TABLE:gone.t");
    catalog_->Drop("DATABASE:gone");
  });
  EXPECT_EQ((std::map<std::string, std::string>{{"DATABASE:gone", ""}, {"TABLE:gone.t", ""}}),
            Entries(Heartbeat(6, 6)));
  EXPECT_EQ(catalog_->version(), server_->last_sent_version());
}

TEST_F(CatalogServerTest, StatestoreThatLostTheTopicGetsItAllAgain) {
  catalog_->Put(Database("sales"));
  catalog_->Put(Table("sales", "orders"));
  Start();
  EXPECT_EQ(2u, Entries(Heartbeat(0, 0)).size());
  Change([this] {
    catalog_->Remove("TABLE:sales.orders");
    catalog_->Put(Table("sales", "items"));
  });
  // This batch builds on version 2; a statestore that answers 0 and 0 has
  // none of it: nothing is sent and the next pass starts from version 0.
  EXPECT_TRUE(Heartbeat(0, 0).empty());
  EXPECT_EQ(0, server_->last_sent_version());
  EXPECT_EQ(0, LastSentMetric());
  auto entries = Entries(Heartbeat(0, 0));
  EXPECT_EQ(2u, entries.size());
  EXPECT_EQ(1u, entries.count("DATABASE:sales"));
  EXPECT_EQ(1u, entries.count("TABLE:sales.items"));
  for (const auto& entry : entries) EXPECT_FALSE(entry.second.empty()) << entry.first;
  EXPECT_EQ(catalog_->version(), server_->last_sent_version());
  EXPECT_EQ(catalog_->version(), LastSentMetric());
}

TEST_F(CatalogServerTest, FailedSerializationIsSentAtTheNextPass) {
  catalog_->Put(Database("sales"));
  catalog_->Put(Table("sales", "orders"));
  std::atomic<bool> fail{true};
  server_->SetSerializeHookForTesting([&fail](const TCatalogObject& o) {
    if (fail && o.type == TCatalogObjectType::TABLE) return Status("cannot write it");
    return Status::OK;
  });
  LogCapture log;
  Start();
  auto entries = Entries(Heartbeat(0, 0));
  EXPECT_EQ(1u, entries.size());
  EXPECT_EQ(1u, entries.count("DATABASE:sales"));
  // The next pass retries it although the catalog is unchanged, and fails
  // again: counted again, still not sent.
  ASSERT_TRUE(server_->WaitForReadyBatchForTesting(WAIT_MS));
  EXPECT_EQ(2, server_->serialization_errors());
  fail = false;
  EXPECT_TRUE(Heartbeat(1, 1).empty());
  entries = Entries(Heartbeat(1, 1));
  ASSERT_EQ(1u, entries.size());
  EXPECT_EQ("orders", Decode(entries.at("TABLE:sales.orders")).table.tbl_name);
  EXPECT_TRUE(Heartbeat(1, 2).empty());
  EXPECT_EQ(2, server_->serialization_errors());
  EXPECT_EQ(2u, LinesWith(&log, "Error serializing topic value: TABLE:sales.orders").size());
}

TEST_F(CatalogServerTest, HeartbeatsNeverWaitForTheCatalog) {
  catalog_->Put(Database("sales"));
  catalog_->Hold();
  Start();
  ASSERT_TRUE(catalog_->WaitInside());
  StatestoreSubscriber::TopicDeltaMap incoming;
  incoming[CatalogServer::ORVEX_CATALOG_TOPIC].__set_topic_name(
      CatalogServer::ORVEX_CATALOG_TOPIC);
  for (int i = 0; i < 50; ++i) {
    std::vector<TTopicDelta> outgoing;
    server_->UpdateCatalogTopicCallback(incoming, &outgoing);
    EXPECT_TRUE(outgoing.empty());
  }
  // Another topic's heartbeat is not this callback's business.
  StatestoreSubscriber::TopicDeltaMap other;
  other["orvex-membership"].__set_topic_name("orvex-membership");
  catalog_->Release();
  ASSERT_TRUE(server_->WaitForReadyBatchForTesting(WAIT_MS));
  std::vector<TTopicDelta> outgoing;
  server_->UpdateCatalogTopicCallback(other, &outgoing);
  EXPECT_TRUE(outgoing.empty());
  EXPECT_TRUE(server_->batch_ready_for_testing());
  EXPECT_EQ(1u, Entries(Heartbeat(0, 0)).size());
}

TEST_F(CatalogServerTest, HandlerStatuses) {
  Start();
  std::shared_ptr<CatalogServiceIf> handler = server_->thrift_iface();
  {
    TDdlExecResponse resp;
    handler->ExecDdl(resp, TDdlExecRequest());
    EXPECT_EQ(TStatusCode::OK, resp.result.status.status_code);
    EXPECT_TRUE(resp.result.status.error_msgs.empty());
    EXPECT_EQ(11, resp.result.version);
  }
  catalog_->ddl_status = Status("Table already exists: sales.orders");
  {
    LogCapture log;
    TDdlExecResponse resp;
    handler->ExecDdl(resp, TDdlExecRequest());
    EXPECT_NE(TStatusCode::OK, resp.result.status.status_code);
    ASSERT_EQ(1u, resp.result.status.error_msgs.size());
    EXPECT_EQ("Table already exists: sales.orders", resp.result.status.error_msgs[0]);
    EXPECT_EQ(1u, log.lines(google::GLOG_ERROR).size());
  }
  for (bool ok : {true, false}) {
    catalog_->ddl_status = ok ? Status::OK : Status("refused");
    TGetFunctionsResponse functions;
    handler->GetFunctions(functions, TGetFunctionsRequest());
    EXPECT_TRUE(functions.__isset.status);
    EXPECT_EQ(ok, functions.status.status_code == TStatusCode::OK);
    TPrioritizeLoadResponse load;
    handler->PrioritizeLoad(load, TPrioritizeLoadRequest());
    EXPECT_TRUE(load.__isset.status);
    EXPECT_EQ(ok, load.status.status_code == TStatusCode::OK);
    TResetMetadataResponse reset;
    handler->ResetMetadata(reset, TResetMetadataRequest());
    // A refusal the catalog wrote only as OK into the response still
    // reaches the caller as the refusal.
    EXPECT_EQ(ok, reset.result.status.status_code == TStatusCode::OK);
    TUpdateCatalogResponse update;
    handler->UpdateCatalog(update, TUpdateCatalogRequest());
    EXPECT_EQ(ok, update.result.status.status_code == TStatusCode::OK);
  }
  {
    LogCapture log;
    TGetCatalogObjectRequest req;
    ASSERT_TRUE(TCatalogObjectFromObjectName(TCatalogObjectType::TABLE, "sales.none", &req.object_desc).ok());
    TGetCatalogObjectResponse resp;
    handler->GetCatalogObject(resp, req);
    EXPECT_EQ(TCatalogObject(), resp.catalog_object);
    EXPECT_EQ(1u, log.lines(google::GLOG_ERROR).size());
  }
  {
    // Below verbose level 2 a successful call logs nothing.
    LogCapture log(1);
    catalog_->ddl_status = Status::OK;
    TDdlExecResponse resp;
    handler->ExecDdl(resp, TDdlExecRequest());
    TGetCatalogObjectRequest req;
    ASSERT_TRUE(TCatalogObjectFromObjectName(TCatalogObjectType::TABLE, "sales.t1", &req.object_desc).ok());
    TGetCatalogObjectResponse object;
    handler->GetCatalogObject(object, req);
    EXPECT_EQ(5, object.catalog_object.catalog_version);
    EXPECT_TRUE(log.lines().empty());
  }
  {
    LogCapture log(2);
    TDdlExecResponse resp;
    handler->ExecDdl(resp, TDdlExecRequest());
    EXPECT_EQ(1u, LinesWith(&log, "ExecDdl(): request=").size());
    EXPECT_EQ(1u, LinesWith(&log, "ExecDdl(): response=").size());
  }
}

TEST_F(CatalogServerTest, ObjectsPage) {
  Start();
  const std::string long_name(64 * 1024, 'n');
  // Without "raw" the page is HTML: the name from the URL, echoed in the
  // error texts, comes back escaped; with "raw" (plain text) as it stands.
  const struct {
    Webserver::ArgumentMap args;
    std::string page;
    std::string raw_page;
  } cases[] = {
      {{}, "Please specify values for the object_type and object_name parameters.",
       "Please specify values for the object_type and object_name parameters."},
      {{{"object_type", "TABLE"}},
       "Please specify values for the object_type and object_name parameters.",
       "Please specify values for the object_type and object_name parameters."},
      {{{"object_type", "TABLE"}, {"object_name", long_name}}, "Invalid table name: " + long_name,
       "Invalid table name: " + long_name},
      {{{"object_type", "TABLE"}, {"object_name", "<script>"}},
       "Invalid table name: &lt;script&gt;", "Invalid table name: <script>"},
      {{{"object_type", "UNKNOWN"}, {"object_name", "x"}}, "Unexpected object type: 0",
       "Unexpected object type: 0"},
      {{{"object_type", "TABLE"}, {"object_name", "db.<script>"}},
       "Catalog object not found: TABLE:db.&lt;script&gt;",
       "Catalog object not found: TABLE:db.<script>"},
      {{{"object_type", "DATABASE"}, {"object_name", "'><svg onload=alert(1)>"}},
       "Catalog object not found: DATABASE:&#39;&gt;&lt;svg onload=alert(1)&gt;",
       "Catalog object not found: DATABASE:'><svg onload=alert(1)>"},
  };
  for (const auto& c : cases) {
    std::stringstream page;
    server_->CatalogObjectsPathHandler(c.args, &page);
    EXPECT_EQ(c.page, page.str());
    Webserver::ArgumentMap raw_args = c.args;
    raw_args["raw"] = "";
    std::stringstream raw;
    server_->CatalogObjectsPathHandler(raw_args, &raw);
    EXPECT_EQ(c.raw_page, raw.str());
  }
  std::stringstream page;
  server_->CatalogObjectsPathHandler({{"object_type", "table"}, {"object_name", "sales.t1"}},
                                     &page);
  EXPECT_EQ(0u, page.str().find("<pre>"));
  EXPECT_NE(std::string::npos, page.str().find("t1"));
  EXPECT_NE(std::string::npos, page.str().find("sales"));
  EXPECT_NE(std::string::npos, page.str().find("5"));
  // The object's text is escaped too: only the page's own <pre> is markup.
  EXPECT_EQ(std::string::npos, page.str().find("<img")) << page.str();
  EXPECT_NE(std::string::npos, page.str().find("&lt;img src=x onerror=alert(1)&gt;"));
  const std::string html = page.str();
  EXPECT_EQ(2, std::count(html.begin(), html.end(), '<')) << html;
  std::stringstream raw;
  server_->CatalogObjectsPathHandler(
      {{"object_type", "TABLE"}, {"object_name", "sales.t1"}, {"raw", ""}}, &raw);
  EXPECT_EQ(std::string::npos, raw.str().find("<pre>"));
  EXPECT_NE(std::string::npos, raw.str().find("<img src=x onerror=alert(1)>"));
}

TEST_F(CatalogServerTest, CatalogPage) {
  catalog_->dbs = {"default", "<script>x", "broken"};
  catalog_->tables["default"] = {"t1", "t2"};
  catalog_->tables["<script>x"] = {"<b>"};
  catalog_->unlistable_dbs = {"broken"};
  Start();
  std::stringstream html;
  server_->CatalogPathHandler({}, &html);
  const std::string page = html.str();
  EXPECT_EQ(std::string::npos, page.find("<script>")) << page;
  EXPECT_EQ(std::string::npos, page.find("<b><")) << page;
  EXPECT_NE(std::string::npos, page.find("&lt;script&gt;x")) << page;
  EXPECT_NE(std::string::npos, page.find("object_name=%3Cscript%3Ex.%3Cb%3E")) << page;
  EXPECT_NE(std::string::npos,
            page.find("<p>default contains <b>2</b> tables</p>"))
      << page;
  EXPECT_NE(std::string::npos,
            page.find("<a href='catalog_objects?object_type=TABLE&object_name=default.t1'>t1</a>"))
      << page;
  // The failing database shows its error and the page goes on.
  size_t broken = page.find("<h3>broken</h3>");
  ASSERT_NE(std::string::npos, broken);
  EXPECT_NE(std::string::npos, page.find("Error: cannot list broken", broken));

  std::stringstream raw;
  server_->CatalogPathHandler({{"raw", ""}}, &raw);
  EXPECT_EQ(
      "Catalog\n\nList of databases:\ndefault\n<script>x\nbroken\n\n"
      "default contains 2 tables\n- t1\n- t2\n\n\n"
      "<script>x contains 1 tables\n- <b>\n\n\n"
      "Error: cannot list broken",
      raw.str());
}

// Hostile calls from a raw client on loopback: each ends in an answer or a
// closed connection, and the service goes on serving.
TEST_F(CatalogServerTest, HostileCalls) {
  Start();
  auto processor = std::make_shared<CatalogServiceProcessor>(server_->thrift_iface());
  ThriftServer service("CatalogService", processor, 0, nullptr, nullptr,
                       ThriftServer::DEFAULT_WORKER_THREADS, ThriftServer::Threaded);
  service.SetMaxMessageSize(1024 * 1024);
  ASSERT_TRUE(service.Start().ok());
  const int port = service.port();
  const std::string struct1 = std::string("\x0c\x00\x01", 3);
  const std::string stop(1, '\0');
  const std::string big_name(1024 * 1024, 'n');
  const struct {
    const char* what;
    std::string bytes;
  } rows[] = {
      {"request without its fields", CallHead("ExecDdl") + struct1 + stop + stop},
      {"no request at all", CallHead("ResetMetadata") + stop},
      {"unknown enum value",
       CallHead("ExecDdl") + struct1 + std::string("\x08\x00\x02", 3) + Be32(123456) + stop +
           stop},
      {"list claiming 10^5 elements",
       CallHead("UpdateCatalog") + struct1 + std::string("\x0e\x00\x04\x0b", 4) + Be32(100000) +
           Be32(1) + "x"},
      {"1 MiB name past the message limit",
       CallHead("GetCatalogObject") + struct1 + struct1 + std::string("\x0c\x00\x03", 3) +
           std::string("\x0b\x00\x01", 3) + Be32(static_cast<uint32_t>(big_name.size())) +
           big_name + stop + stop + stop + stop},
      {"negative string length",
       CallHead("GetFunctions") + struct1 + std::string("\x0b\x00\x02", 3) + Be32(0xffffffff)},
      {"unknown method", CallHead("DropEverything") + stop},
  };
  for (const auto& row : rows) {
    EXPECT_TRUE(SendAndAwaitClose(port, row.bytes, true)) << row.what;
  }

  auto socket = std::make_shared<apache::thrift::transport::TSocket>("127.0.0.1", port);
  auto transport = std::make_shared<apache::thrift::transport::TBufferedTransport>(socket);
  auto protocol = std::make_shared<apache::thrift::protocol::TBinaryProtocol>(transport);
  CatalogServiceClient client(protocol);
  transport->open();
  TDdlExecResponse resp;
  client.ExecDdl(resp, TDdlExecRequest());
  EXPECT_EQ(TStatusCode::OK, resp.result.status.status_code);
  catalog_->ddl_status = Status("refused", true);
  TPrioritizeLoadResponse load;
  client.PrioritizeLoad(load, TPrioritizeLoadRequest());
  EXPECT_TRUE(load.__isset.status);
  EXPECT_NE(TStatusCode::OK, load.status.status_code);
  transport->close();
}

}  // namespace
}  // namespace orvex
