// Copyright (c) the Orvex developers.
//
// A daemon's membership in the cluster: registers the daemon and its topics
// with the statestore (pennard), serves the UpdateState calls through which
// the statestore delivers topic changes (and which are its heartbeats),
// hands every update to the callbacks that the daemon's components added per
// topic and sends their writes back in the reply. When the statestore has
// been silent for longer than --statestore_subscriber_timeout_seconds, the
// recovery thread registers again, as often as it takes.
//
// Components add their topics, then the daemon calls Start once. The
// subscriber lives as long as the daemon: there is no stop (tests have
// StopForTesting).

#ifndef ORVEX_STATESTORE_STATESTORE_SUBSCRIBER_H
#define ORVEX_STATESTORE_STATESTORE_SUBSCRIBER_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <gflags/gflags_declare.h>

#include "common/mutex.h"
#include "common/status.h"
#include "generated/StatestoreService.h"
#include "generated/StatestoreSubscriber.h"
#include "generated/Types_types.h"
#include "runtime/client-cache.h"
#include "statestore/failure-detector.h"
#include "util/metrics.h"
#include "util/stopwatch.h"

DECLARE_int32(statestore_subscriber_timeout_seconds);
DECLARE_int32(statestore_subscriber_cnxn_attempts);
DECLARE_int32(statestore_subscriber_cnxn_retry_interval_ms);
DECLARE_int32(statestore_subscriber_max_message_size);

namespace orvex {

class Thread;
class ThriftServer;

class StatestoreSubscriber {
 public:
  // Topic name to the delta of that topic, as one update carries them.
  typedef std::map<std::string, TTopicDelta> TopicDeltaMap;

  // Called with every accepted update (all topics, read-only) and the list
  // the reply carries back, to which it appends its own writes, or a delta
  // with 'from_version' 0 to ask for its topic in full again. Runs on a
  // connection thread with the update lock held, one update at a time.
  typedef std::function<void(const TopicDeltaMap& incoming_topic_deltas,
                             std::vector<TTopicDelta>* subscriber_topic_updates)>
      UpdateCallback;

  // The statestore's peer name in the failure detector.
  static const char* const STATESTORE_ID;

  // How often the recovery thread looks at the statestore's state, and how
  // long it waits between failed registrations.
  static const int64_t RECOVERY_POLL_INTERVAL_MS = 5000;

  // Builds the members and registers the metrics in 'metrics' (not owned;
  // must outlive the subscriber); starts nothing. A 'heartbeat_address' with
  // port 0 lets the kernel choose the port, and that port is registered.
  StatestoreSubscriber(const std::string& subscriber_id,
                       const TNetworkAddress& heartbeat_address,
                       const TNetworkAddress& statestore_address, Metrics* metrics);

  // Stops what Start started (see StopForTesting); daemons never destroy
  // their subscriber.
  ~StatestoreSubscriber();

  StatestoreSubscriber(const StatestoreSubscriber&) = delete;
  StatestoreSubscriber& operator=(const StatestoreSubscriber&) = delete;

  // Follows 'topic' (entries vanish with this daemon's registration when
  // 'is_transient'); 'callback' runs on every accepted update, after the
  // callbacks added before it. Several calls for one topic keep every
  // callback and the last call's transient flag. Fails once Start has
  // registered.
  Status AddTopic(const std::string& topic, bool is_transient, const UpdateCallback& callback);

  // Starts the subscriber service, registers and starts the recovery thread.
  // Returns the service's start error (nothing else is then started) or the
  // registration's outcome; the recovery thread runs in either case once the
  // service is up, so a failed registration is retried later.
  Status Start();

  // The handling of one UpdateState call: 'registration_id' is the one the
  // statestore sent (all zero when it sent none). Answers OK with '*skipped'
  // set, without waiting, while another update or a registration holds the
  // update lock.
  Status UpdateState(const TopicDeltaMap& incoming_topic_deltas,
                     const TUniqueId& registration_id,
                     std::vector<TTopicDelta>* subscriber_topic_updates, bool* skipped);

  const std::string& id() const { return subscriber_id_; }
  const TNetworkAddress& statestore_address() const { return statestore_address_; }

  // The port the subscriber service listens on: after Start, the one the
  // kernel chose for port 0. Never waits, so callbacks may ask too.
  int heartbeat_port() const { return heartbeat_port_.load(); }

  // The current registration id (all zero before the first reply that
  // carried one).
  TUniqueId registration_id();

  // What the failure detector makes of the statestore now.
  FailureDetector::PeerState statestore_state() {
    return failure_detector_.GetPeerState(STATESTORE_ID);
  }

  // Stops the recovery thread and the subscriber service and waits for both.
  // Tests only: daemons never stop their subscriber.
  void StopForTesting();

 private:
  // The topic's processing-time metric (created by its first AddTopic) and
  // its callbacks in the order they were added.
  struct Callbacks {
    StatsMetric<double>* processing_time_metric = nullptr;
    std::vector<UpdateCallback> callbacks;
  };

  class StatestoreSubscriberThriftIf;

  // One registration exchange with the statestore.
  Status Register() REQUIRES(update_lock_);

  // UpdateState once the update lock is held.
  Status UpdateStateLocked(const TopicDeltaMap& incoming_topic_deltas,
                           const TUniqueId& registration_id,
                           std::vector<TTopicDelta>* subscriber_topic_updates)
      REQUIRES(update_lock_);

  // The recovery thread's body: re-registers whenever the failure detector
  // says the statestore has gone. Returns only once a stop is requested.
  void RecoveryModeChecker();

  // One recovery episode: registers until it succeeds. False when a stop
  // was requested first.
  bool Recover() REQUIRES(update_lock_);

  // Sleeps 'ms' on the monotonic clock, or less when a stop is requested;
  // true when it is.
  bool SleepOrStop(int64_t ms);

  const std::string subscriber_id_;
  const TNetworkAddress statestore_address_;
  Metrics* const metrics_;

  std::shared_ptr<StatestoreSubscriberIf> thrift_iface_;
  std::unique_ptr<ThriftServer> heartbeat_server_;
  std::unique_ptr<Thread> recovery_mode_thread_;

  // Judges the statestore by the time since its last update (monotonic).
  TimeoutFailureDetector failure_detector_;

  // Serialises registration, topic addition and update handling. Taken
  // before 'registration_id_lock_'.
  Mutex update_lock_;
  // The port Start found is registered from then on.
  TNetworkAddress heartbeat_address_ GUARDED_BY(update_lock_);
  std::atomic<int> heartbeat_port_;
  bool is_registered_ GUARDED_BY(update_lock_) = false;
  std::unordered_map<std::string, Callbacks> update_callbacks_ GUARDED_BY(update_lock_);
  std::map<std::string, bool> topic_registrations_ GUARDED_BY(update_lock_);
  // Time between accepted updates; started by the first registration.
  MonotonicStopWatch heartbeat_interval_timer_ GUARDED_BY(update_lock_);

  Mutex registration_id_lock_;
  TUniqueId registration_id_ GUARDED_BY(registration_id_lock_);

  // Leased only under the update lock, by Register.
  ClientCache<StatestoreServiceClient> client_cache_;

  // Wakes the recovery thread's sleeps for StopForTesting.
  Mutex stop_lock_;
  std::condition_variable stop_cv_;
  bool stop_requested_ GUARDED_BY(stop_lock_) = false;

  Metrics::PrimitiveMetric<bool>* connected_metric_;
  Metrics::PrimitiveMetric<double>* last_recovery_duration_metric_;
  Metrics::PrimitiveMetric<std::string>* last_recovery_time_metric_;
  StatsMetric<double>* heartbeat_interval_metric_;
  StatsMetric<double>* heartbeat_duration_metric_;
  Metrics::PrimitiveMetric<std::string>* registration_id_metric_;
};

}  // namespace orvex

#endif
