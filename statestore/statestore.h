// Copyright (c) the Orvex developers.
//
// The statestore: a publish-subscribe service that keeps named topics of
// versioned key/value entries and heartbeats every registered subscriber
// with what changed in its topics since its last update. The reply to each
// update carries the subscriber's own writes; a subscriber that stops
// answering is dropped, and the entries it wrote into topics it registered
// as transient vanish with it.
//
// The value types nested here, TopicEntry (one value and its version), Topic
// (the entries of one topic, its version counter and the index by version
// from which deltas are cut) and Subscriber (what the statestore knows of
// one registration), perform no I/O.

#ifndef ORVEX_STATESTORE_STATESTORE_H
#define ORVEX_STATESTORE_STATESTORE_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <memory>
#include <sstream>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/functional/hash.hpp>
#include <boost/uuid/random_generator.hpp>
#include <gflags/gflags_declare.h>

#include "common/mutex.h"
#include "common/status.h"
#include "generated/StatestoreService.h"
#include "generated/StatestoreService_types.h"
#include "generated/StatestoreSubscriber.h"
#include "generated/Types_types.h"
#include "runtime/client-cache.h"
#include "statestore/failure-detector.h"
#include "util/metrics.h"
#include "util/thread-pool.h"
#include "util/webserver.h"

DECLARE_int32(statestore_max_missed_heartbeats);
DECLARE_int32(statestore_suspect_heartbeats);
DECLARE_int32(statestore_num_heartbeat_threads);
DECLARE_int32(statestore_heartbeat_frequency_ms);
DECLARE_int32(statestore_update_rpc_timeout_ms);
DECLARE_int32(statestore_update_connect_timeout_ms);
DECLARE_int32(statestore_update_send_timeout_ms);
DECLARE_int32(statestore_num_probation_heartbeat_threads);
DECLARE_int32(state_store_port);
DECLARE_int32(statestore_service_max_message_size);
DECLARE_int32(statestore_max_subscriber_reply_size);
DECLARE_int64(statestore_max_topic_size);
DECLARE_int64(statestore_max_total_topic_size);
DECLARE_int32(statestore_max_topics);

namespace orvex {

class Statestore {
 public:
  typedef std::string TopicId;
  typedef std::string TopicEntryKey;
  typedef std::string SubscriberId;

  // Versions number the changes of one topic: 1 for its first change, one
  // more for each after. 0 stands for no version at all.
  typedef uint64_t TopicVersion;

  // One value of a topic and the topic version at which it was last set.
  // The empty value is the deletion marker: an entry holding it is a
  // tombstone, and writing it deletes the key.
  class TopicEntry {
   public:
    typedef std::string Value;
    static const Value NULL_VALUE;

    void SetValue(const Value& bytes, TopicVersion version) {
      value_ = bytes;
      version_ = version;
    }

    const Value& value() const { return value_; }
    TopicVersion version() const { return version_; }

   private:
    Value value_;
    TopicVersion version_ = 0;
  };

  typedef std::unordered_map<TopicEntryKey, TopicEntry> TopicEntryMap;
  // Version to the key that holds it.
  typedef std::map<TopicVersion, TopicEntryKey> TopicUpdateLog;

  // The entries of one topic. Keys are never removed: a deleted key stays as
  // a tombstone, so a subscriber that asks for everything after version V
  // hears of the deletion too.
  //
  // Holds no lock: the statestore reads and changes topics only under its
  // topic lock.
  class Topic {
   public:
    // The three metrics are shared by all topics; each topic adds its own
    // changes, so they hold the sums over all topics. None may be null.
    Topic(const TopicId& topic_id, Metrics::PrimitiveMetric<int64_t>* key_size_metric,
          Metrics::PrimitiveMetric<int64_t>* value_size_metric,
          Metrics::PrimitiveMetric<int64_t>* topic_size_metric);

    // Sets 'key' to 'bytes' at the next version of the topic and returns
    // that version. Every put makes a new version, also when the value is
    // unchanged; the empty value makes the entry a tombstone.
    TopicVersion Put(const TopicEntryKey& key, const TopicEntry::Value& bytes);

    // Deletes 'key' (at the next version) only if its entry still holds
    // 'version': a key that anyone has written since is left alone, as is a
    // key the topic does not hold.
    void DeleteIfVersionsMatch(TopicVersion version, const TopicEntryKey& key);

    const TopicId& id() const { return topic_id_; }
    const TopicEntryMap& entries() const { return entries_; }
    TopicVersion last_version() const { return last_version_; }
    // One record per key, at the key's current version (tombstones
    // included): the keys changed after version V are the records above V.
    const TopicUpdateLog& topic_update_log() const { return topic_update_log_; }
    // Lengths of all keys (tombstones included) and of all current values.
    int64_t total_key_size_bytes() const { return total_key_size_bytes_; }
    int64_t total_value_size_bytes() const { return total_value_size_bytes_; }

   private:
    // Adds the changes to the totals (a negative total is a broken
    // invariant) and to the metrics.
    void AccountSizes(int64_t key_size_delta, int64_t value_size_delta);

    const TopicId topic_id_;
    TopicEntryMap entries_;
    TopicVersion last_version_ = 0;
    TopicUpdateLog topic_update_log_;
    int64_t total_key_size_bytes_ = 0;
    int64_t total_value_size_bytes_ = 0;
    Metrics::PrimitiveMetric<int64_t>* const key_size_metric_;
    Metrics::PrimitiveMetric<int64_t>* const value_size_metric_;
    Metrics::PrimitiveMetric<int64_t>* const topic_size_metric_;
  };

  // The statestore's record of one registration. Shared between the
  // statestore's subscriber map and the heartbeat job that is updating it,
  // so a record removed while an update is in flight stays valid until that
  // job drops it.
  //
  // The record has a lock of its own, a leaf that is never held while
  // calling out: the worker serving a registration moves its processed
  // versions and adds its transient entries while other workers and the web
  // pages read them, and no lock of the statestore's is common to all of
  // those. The accessors of the changing parts therefore return copies.
  class Subscriber {
   public:
    static constexpr TopicVersion TOPIC_INITIAL_VERSION = 0;

    // How the record follows one topic.
    struct TopicState {
      // Registered as transient: the subscriber's writes vanish with the
      // registration.
      bool is_transient = false;
      // The last version of the topic the subscriber has processed.
      TopicVersion last_version = TOPIC_INITIAL_VERSION;
    };

    typedef std::unordered_map<TopicId, TopicState> Topics;
    // (topic, key) to the version of the subscriber's latest write of the
    // key into that transient topic.
    typedef std::pair<TopicId, TopicEntryKey> TransientEntryKey;
    typedef std::unordered_map<TransientEntryKey, TopicVersion, boost::hash<TransientEntryKey>>
        TransientEntryMap;

    // One TopicState per registration, at TOPIC_INITIAL_VERSION; a topic
    // named twice keeps the transient flag of its last registration.
    Subscriber(const SubscriberId& subscriber_id, const TUniqueId& registration_id,
               const TNetworkAddress& network_address,
               const std::vector<TTopicRegistration>& subscribed_topics);

    // Records that this subscriber wrote 'key' of 'topic_id' at 'version'.
    // Only writes into topics registered as transient are kept; a later
    // write of the same key replaces the version. 'topic_id' must be a
    // followed topic (a broken invariant otherwise).
    void AddTransientUpdate(const TopicId& topic_id, const TopicEntryKey& key,
                            TopicVersion version);

    // The last version of 'topic_id' the subscriber has processed;
    // TOPIC_INITIAL_VERSION for a topic the record does not follow.
    TopicVersion LastTopicVersionProcessed(const TopicId& topic_id) const;

    // Whether the record follows 'topic_id'; if so, '*last_version' (when
    // given) receives the last version processed.
    bool FollowsTopic(const TopicId& topic_id, TopicVersion* last_version = nullptr) const;

    // Sets it. For a topic the record does not follow, the record starts
    // following it, as not transient, at 'version'.
    void SetLastTopicVersionProcessed(const TopicId& topic_id, TopicVersion version);

    // The outcome of each update sent to the registration, as the worker
    // serving it records it: whether one ever succeeded, and how many in a
    // row have failed since the last that did.
    void RecordUpdateOutcome(bool ok) {
      if (ok) {
        answered_.store(true);
        consecutive_failures_.store(0);
      } else {
        consecutive_failures_.fetch_add(1);
      }
    }
    bool answered() const { return answered_.load(); }
    int consecutive_failures() const { return consecutive_failures_.load(); }

    const SubscriberId& id() const { return subscriber_id_; }
    const TUniqueId& registration_id() const { return registration_id_; }
    const TNetworkAddress& network_address() const { return network_address_; }
    Topics subscribed_topics() const;
    TransientEntryMap transient_entries() const;

   private:
    const SubscriberId subscriber_id_;
    const TUniqueId registration_id_;
    const TNetworkAddress network_address_;

    std::atomic<bool> answered_{false};
    std::atomic<int> consecutive_failures_{0};

    mutable Mutex lock_;
    Topics subscribed_topics_ GUARDED_BY(lock_);
    TransientEntryMap transient_entries_ GUARDED_BY(lock_);
  };

  // Milliseconds on a clock that never goes back; only differences between
  // readings are used.
  typedef std::function<int64_t()> Clock;

  // The most heartbeat jobs that may wait in the queue; a registration that
  // finds it this full is refused.
  static const uint32_t MAX_SUBSCRIBERS = 10000;

  // Builds the statestore and starts its heartbeat workers; registers its
  // metrics in 'metrics' (not null, must outlive the statestore). 'clock'
  // (default MonotonicMillis) times heartbeats: deadlines, lateness and
  // durations.
  explicit Statestore(Metrics* metrics, Clock clock = nullptr);

  // Shuts the heartbeat pool down and waits for its workers.
  ~Statestore();

  Statestore(const Statestore&) = delete;
  Statestore& operator=(const Statestore&) = delete;

  // Registers 'subscriber_id', whose subscriber service listens at
  // 'location', for 'topic_registrations', creating the topics it names that
  // do not exist. A live registration of the same id is ended first, as if
  // it had failed. On success '*registration_id' holds the new
  // registration's id and its first update is queued.
  Status RegisterSubscriber(const SubscriberId& subscriber_id, const TNetworkAddress& location,
                            const std::vector<TTopicRegistration>& topic_registrations,
                            TUniqueId* registration_id);

  // Adds "/topics" and "/subscribers".
  void RegisterWebpages(Webserver* webserver);

  // Replaces the bound on a topic's size taken from --statestore_max_topic_size
  // at construction (0: no bound); it holds for the replies applied from now.
  void SetMaxTopicSize(int64_t bytes);
  // The same for the bound on all topics' size together
  // (--statestore_max_total_topic_size) and on their number
  // (--statestore_max_topics), which holds for the registrations from now.
  void SetMaxTotalTopicSize(int64_t bytes);
  void SetMaxTopics(int32_t topics);

  // Waits until every heartbeat worker has ended (after SetExitFlag), then
  // returns OK.
  Status MainLoop();

  // OK when every worker pool started all its threads; otherwise why the
  // first one could not (those pools are shut down).
  Status WorkersStarted() const;

  // Stops the heartbeat pool: each worker finishes the job in hand, queued
  // jobs are dropped and new ones refused.
  void SetExitFlag();
  bool ShouldExit();

  // The handler of the statestore service.
  const std::shared_ptr<StatestoreServiceIf>& thrift_iface() const { return thrift_iface_; }

  // Receive time-out of an update whose request carries 'request_bytes' of
  // keys and values: --statestore_update_rpc_timeout_ms plus an allowance
  // per MB of the request, capped at the subscribers' own time-out. 0: no
  // time-out.
  static int32_t UpdateRpcTimeoutMs(int64_t request_bytes);

  // Registrations whose heartbeat jobs wait in the two queues; for tests.
  uint32_t num_queued_updates() const;

 private:
  // One run of a heartbeat job: update 'subscriber_id' once 'deadline' (on
  // the statestore's clock; 0: at once) has come, as long as the id is
  // still held by the registration 'registration_id'. A job of a
  // registration that has been replaced ends at its next run, so no
  // registration is ever served by two jobs.
  struct ScheduledSubscriberUpdate {
    int64_t deadline = 0;
    SubscriberId subscriber_id;
    TUniqueId registration_id;
  };

  typedef std::unordered_map<SubscriberId, std::shared_ptr<Subscriber>> SubscriberMap;
  typedef std::unordered_map<TopicId, Topic> TopicMap;

  void UpdateSubscriber(int thread_id, const ScheduledSubscriberUpdate& update);

  // Sends one update to 'subscriber' and applies its reply. '*update_skipped'
  // tells whether the subscriber skipped it.
  Status ProcessOneSubscriber(const std::shared_ptr<Subscriber>& subscriber,
                              bool* update_skipped);

  // Fills 'request' with one delta per topic the subscriber follows; returns
  // the bytes of keys and values it carries.
  int64_t GatherTopicUpdates(const Subscriber& subscriber, TUpdateStateRequest* request);

  // Applies the topic updates of 'response' (a reply of 'subscriber', which
  // is still the current registration of its id). Without 'apply_writes'
  // only the reply's requests for another delta base are applied.
  void ApplyTopicUpdates(Subscriber* subscriber, const TUpdateStateResponse& response,
                         bool apply_writes = true) REQUIRES(topic_lock_);

  // Whether applying the writes of 'response' would leave a topic larger
  // than 'max_topic_size_', or all topics together larger than
  // 'max_total_topic_size_', and larger than they are now (replies that do
  // not grow them always pass). If so, names the first such topic (by name)
  // or the total, and the size before and after.
  struct TopicBoundExcess {
    bool exceeded = false;
    // The total, not one topic, would pass its bound.
    bool total = false;
    TopicId topic_id;
    int64_t size_before = 0;
    int64_t size_after = 0;
  };
  TopicBoundExcess WritesExceedTopicBound(const Subscriber& subscriber,
                                          const TUpdateStateResponse& response)
      REQUIRES(topic_lock_);

  // The smallest last processed version of 'topic_id' over the registrations
  // that follow it, 0 when none does; '*subscriber_id', when given, receives
  // the id of the first registration with that version.
  TopicVersion GetMinSubscriberTopicVersion(const TopicId& topic_id,
                                            SubscriberId* subscriber_id = nullptr)
      REQUIRES(subscribers_lock_);

  // Ends the registration 'subscriber' unless the map no longer holds it
  // (ended or replaced): drops its connections and its detector entry and
  // deletes its transient entries that nobody has written since.
  void UnregisterSubscriber(Subscriber* subscriber) REQUIRES(subscribers_lock_);

  // The registration that currently holds 'subscriber_id' when its
  // registration id is 'registration_id'; null otherwise.
  std::shared_ptr<Subscriber> FindRegistration(const SubscriberId& subscriber_id,
                                               const TUniqueId& registration_id)
      REQUIRES(subscribers_lock_);

  // The worker pools (see below).
  enum WorkerPool { HEARTBEAT_POOL = 0, NEW_SUBSCRIBER_POOL = 1, PROBATION_POOL = 2 };
  static constexpr int NUM_POOLS = 3;
  // A registration in good standing that fails this many updates in a row
  // moves to probation; fewer may be a passing delay of one that answers.
  static constexpr int FAILURES_BEFORE_PROBATION = 2;

  // The pool that serves the next update of 'subscriber'.
  static WorkerPool PoolFor(const Subscriber& subscriber);

  // Queues 'update' for 'pool'; false when the pool refused it (shut down).
  bool QueueUpdate(const ScheduledSubscriberUpdate& update, WorkerPool pool);

  void TopicsHandler(const Webserver::ArgumentMap& args, std::stringstream* output);
  void SubscribersHandler(const Webserver::ArgumentMap& args, std::stringstream* output);

  const Clock clock_;

  // Lock order: 'subscribers_lock_' before 'topic_lock_'. No RPC is made with
  // either held.
  Mutex topic_lock_;
  TopicMap topics_ GUARDED_BY(topic_lock_);
  // The most a subscriber's writes may grow a topic to; 0: no bound.
  int64_t max_topic_size_ GUARDED_BY(topic_lock_);
  // The most they may grow all topics to together; 0: no bound.
  int64_t max_total_topic_size_ GUARDED_BY(topic_lock_);
  // The most topics registrations may create; 0: no bound.
  int32_t max_topics_ GUARDED_BY(topic_lock_);

  Mutex subscribers_lock_;
  SubscriberMap subscribers_ GUARDED_BY(subscribers_lock_);
  // Ids with an update in flight: one subscriber never holds two workers.
  std::set<SubscriberId> updates_in_flight_ GUARDED_BY(subscribers_lock_);

  Mutex registration_id_lock_;
  boost::uuids::random_generator registration_id_generator_ GUARDED_BY(registration_id_lock_);

  // Subscriber client connections: one attempt, time-outs set per update.
  ClientCache<StatestoreSubscriberClient> client_cache_;

  // Peers are printed registration ids, so a new registration of an id
  // starts with a clean count.
  MissedHeartbeatFailureDetector failure_detector_;

  Mutex exit_flag_lock_;
  bool exit_flag_ GUARDED_BY(exit_flag_lock_) = false;

  Metrics::PrimitiveMetric<int64_t>* num_subscribers_metric_;
  SetMetric<std::string>* subscriber_set_metric_;
  Metrics::PrimitiveMetric<int64_t>* key_size_metric_;
  Metrics::PrimitiveMetric<int64_t>* value_size_metric_;
  Metrics::PrimitiveMetric<int64_t>* topic_size_metric_;
  StatsMetric<double>* heartbeat_duration_metric_;
  // Replies refused for their size.
  Metrics::PrimitiveMetric<int64_t>* oversized_replies_metric_;
  // Replies refused because they would grow a topic over its bound.
  Metrics::PrimitiveMetric<int64_t>* topic_size_rejections_metric_;
  Metrics::PrimitiveMetric<int64_t>* total_topic_size_rejections_metric_;
  Metrics::PrimitiveMetric<int64_t>* topic_limit_rejections_metric_;
  // The number of topics.
  Metrics::PrimitiveMetric<int64_t>* num_topics_metric_;

  std::shared_ptr<StatestoreServiceIf> thrift_iface_;

  // Last: their workers use everything above, and they are shut down and
  // joined first.
  //
  // A subscriber that stops answering holds a worker for a time-out on
  // every update until it is dropped; kept apart, any number of them delay
  // one another, never the subscribers that answer. By index:
  // - HEARTBEAT_POOL: registrations that have answered and failed fewer
  //   than FAILURES_BEFORE_PROBATION updates in a row since;
  // - NEW_SUBSCRIBER_POOL: registrations yet to be sent their first update,
  //   so a daemon that joins is not queued behind the hung;
  // - PROBATION_POOL: all others: a first update that failed, or too many
  //   failures in a row.
  std::unique_ptr<ThreadPool<ScheduledSubscriberUpdate>> pools_[NUM_POOLS];
};

// The statestore service's handler: registrations through the statestore.
class StatestoreThriftIf : public StatestoreServiceIf {
 public:
  // 'statestore' (not null) outlives the handler.
  explicit StatestoreThriftIf(Statestore* statestore);

  // Always sets the response's registration id: all zero when the
  // registration was refused before an id was drawn.
  void RegisterSubscriber(TRegisterSubscriberResponse& response,
                          const TRegisterSubscriberRequest& params) override;

 private:
  Statestore* const statestore_;
};

}  // namespace orvex

#endif
