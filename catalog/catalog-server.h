// Copyright (c) the Orvex developers.
//
// The heart of the catalog daemon: owns the Java catalog, serves the
// catalog service through its handler, shows the catalog on two pages and
// publishes every catalog object to the query daemons through the
// statestore topic "catalog-update".
//
// Publication is split between two threads so that a heartbeat never waits
// for the Java catalog: the gathering thread asks the catalog for its
// version and, when it changed, for its objects, and prepares the batch of
// topic entries; the heartbeat's topic callback only tries the lock and
// hands a prepared batch back to the statestore. The ready flag and the
// update condition pass the batch back and forth, one batch per heartbeat.
//
// An object whose value cannot be serialized stays in a retry set that the
// next pass sends whatever its version, so that query daemons never keep a
// stale copy of it for good (a version-only rule would send it again only
// after its next change).

#ifndef ORVEX_CATALOG_CATALOG_SERVER_H
#define ORVEX_CATALOG_CATALOG_SERVER_H

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "catalog/catalog.h"
#include "common/status.h"
#include "generated/CatalogService.h"
#include "generated/StatestoreService_types.h"
#include "rpc/thrift-util.h"
#include "statestore/statestore-subscriber.h"
#include "util/metrics.h"
#include "util/webserver.h"

namespace orvex {

class Thread;

class CatalogServer {
 public:
  static const char* const ORVEX_CATALOG_TOPIC;

  // Builds the members and registers the metrics; starts nothing.
  explicit CatalogServer(Metrics* metrics);
  // The daemon never destroys its server; tests stop the gathering thread
  // and the subscriber here.
  ~CatalogServer();

  CatalogServer(const CatalogServer&) = delete;
  CatalogServer& operator=(const CatalogServer&) = delete;

  // Creates the Java catalog (unless a test gave one), starts the gathering
  // thread and the statestore subscription.
  Status Start();

  // "/catalog" (styled, on the navigation bar) and "/catalog_objects"
  // (plain text, not on the bar).
  void RegisterWebpages(Webserver* webserver);

  std::shared_ptr<CatalogServiceIf> thrift_iface() const { return thrift_iface_; }
  Catalog* catalog() const { return catalog_.get(); }

  // The heartbeat's topic callback: never blocks.
  void UpdateCatalogTopicCallback(const StatestoreSubscriber::TopicDeltaMap& incoming_topic_deltas,
                                  std::vector<TTopicDelta>* subscriber_topic_updates);

  void CatalogPathHandler(const Webserver::ArgumentMap& args, std::stringstream* output);
  void CatalogObjectsPathHandler(const Webserver::ArgumentMap& args, std::stringstream* output);

  // Test hooks. Before Start: the catalog to use instead of the Java one.
  void SetCatalogForTesting(std::unique_ptr<Catalog> catalog) { catalog_ = std::move(catalog); }
  // Before Start: the statestore and own addresses to use instead of the
  // flags' (port 0 lets the kernel choose the subscriber's port).
  void SetAddressesForTesting(const TNetworkAddress& subscriber_address,
                              const TNetworkAddress& statestore_address) {
    test_subscriber_address_.reset(new TNetworkAddress(subscriber_address));
    test_statestore_address_.reset(new TNetworkAddress(statestore_address));
  }
  // Starts the gathering thread alone: no subscriber, the test calls the
  // topic callback itself.
  Status StartWithoutSubscriberForTesting();
  // Called before each object is serialized; an error counts as a failed
  // serialization of that object.
  void SetSerializeHookForTesting(std::function<Status(const TCatalogObject&)> hook) {
    serialize_hook_ = std::move(hook);
  }
  // Waits until a prepared batch is ready (at most 'timeout_ms'); false on
  // time-out. Only a deadlock guard.
  bool WaitForReadyBatchForTesting(int64_t timeout_ms);
  int64_t last_sent_version();
  // Whether a prepared batch waits for a heartbeat.
  bool batch_ready_for_testing();
  // How many prepared batches heartbeats have taken (or reset).
  int64_t batches_taken_for_testing();
  int64_t serialization_errors() { return serialization_errors_->value(); }
  StatestoreSubscriber* subscriber() { return subscriber_.get(); }

 private:
  class CatalogServiceThriftIf;

  void GatherCatalogUpdatesThread();
  // With catalog_lock_ held and the pending list empty.
  // 'removed_objects': what the catalog removed since the last sent
  // version, named with their removals' versions; 'max_catalog_version':
  // the version 'catalog_objects' reflect.
  void BuildTopicUpdates(const std::vector<TCatalogObject>& catalog_objects,
                         const std::vector<TCatalogObject>& removed_objects,
                         int64_t max_catalog_version);
  Status StartGathering();

  std::shared_ptr<CatalogServiceIf> thrift_iface_;
  ThriftSerializer thrift_serializer_;
  Metrics* metrics_;
  std::unique_ptr<Catalog> catalog_;
  std::unique_ptr<StatestoreSubscriber> subscriber_;
  StatsMetric<double>* topic_processing_time_metric_;
  Metrics::PrimitiveMetric<int64_t>* serialization_errors_;
  Metrics::PrimitiveMetric<int64_t>* last_sent_version_metric_;
  std::unique_ptr<Thread> catalog_update_gathering_thread_;

  std::mutex catalog_lock_;
  std::condition_variable catalog_update_cv_;
  // Keys of the objects known to be in the topic.
  std::unordered_set<std::string> catalog_topic_entry_keys_;
  // Keys whose last serialization failed: sent by the next pass whatever
  // their version.
  std::unordered_set<std::string> retry_keys_;
  std::vector<TTopicItem> pending_topic_updates_;
  // Keys a whole topic from the statestore held (objects an earlier run of
  // the catalog published), not yet compared with the catalog: the next
  // pass publishes a deletion for each the catalog no longer has. Its own
  // lock, taken after catalog_lock_ or alone, since the topic callback must
  // record them even when the gathering thread holds catalog_lock_.
  std::mutex topic_keys_lock_;
  std::unordered_set<std::string> keys_from_topic_;
  bool topic_updates_ready_ = false;
  int64_t last_sent_catalog_version_ = 0;
  int64_t catalog_objects_min_version_ = 0;
  int64_t catalog_objects_max_version_ = 0;
  // Counts step 4 of the callback, for its every-300th INFO line.
  int64_t sent_batches_ = 0;
  bool stop_ = false;
  int64_t batches_taken_ = 0;

  std::function<Status(const TCatalogObject&)> serialize_hook_;
  std::unique_ptr<TNetworkAddress> test_subscriber_address_;
  std::unique_ptr<TNetworkAddress> test_statestore_address_;
};

}  // namespace orvex

#endif
