// Copyright (c) the Orvex developers.

#include "statestore/statestore.h"

#include <algorithm>
#include <limits>
#include <string_view>

#include <gflags/gflags.h>
#include <glog/logging.h>
#include <thrift/Thrift.h>
#include <thrift/transport/TTransportException.h>

#include "common/flag-validators.h"
#include "rpc/bounded-protocol.h"
#include "util/debug-util.h"
#include "util/network-util.h"
#include "util/time.h"
#include "util/url-coding.h"

using apache::thrift::TException;
using apache::thrift::transport::TTransportException;

// Keeps versioned topics of key/value entries and pushes their changes to registered subscribers
// over Thrift. A registration creates missing topics, replaces any earlier registration of the
// same id and queues a first update. A pool worker then sends the subscriber what changed since
// the version it last processed, applies the writes that come back in its reply, and queues the
// next update, so each live registration carries its own chain of jobs. Where locks nest,
// subscribers_lock_ is taken before topic_lock_, and a subscriber's own lock_ comes innermost;
// taking them the other way round can deadlock.
DEFINE_int32(statestore_max_missed_heartbeats, 10,
             "Maximum number of consecutive heartbeats an orvexd can miss before being declared "
             "failed by the statestore.");
DEFINE_int32(statestore_suspect_heartbeats, 5,
             "(Advanced) Number of consecutive heartbeats an orvexd can miss before being "
             "suspected of failure by the statestore");
DEFINE_int32(statestore_num_heartbeat_threads, 10,
             "(Advanced) Number of threads used to  send heartbeats in parallel to all "
             "registered subscribers.");
DEFINE_int32(statestore_heartbeat_frequency_ms, 500,
             "(Advanced) Frequency (in ms) with which the statestore sends heartbeats to "
             "subscribers.");
DEFINE_int32(statestore_update_rpc_timeout_ms, 1000,
             "(Advanced) Time-out (in ms) of waiting for a subscriber's reply to an update, to "
             "which 200 ms are added per MB of the update; the sum is capped at 30000 ms, after "
             "which a silent statestore makes its subscribers re-register. An update that times "
             "out is a missed heartbeat and its connection is closed. 0: no time-out.");
DEFINE_int32(statestore_update_connect_timeout_ms, 400,
             "(Advanced) Time-out (in ms) of connecting to a subscriber; a subscriber that "
             "cannot be reached within it misses that heartbeat. 0: no time-out.");
DEFINE_int32(statestore_update_send_timeout_ms, 400,
             "(Advanced) Time-out (in ms) of each send of an update to a subscriber that takes "
             "none of its bytes; the update is then a missed heartbeat. 0: no time-out.");
DEFINE_int32(statestore_num_probation_heartbeat_threads, 32,
             "(Advanced) Number of threads that send the updates of subscribers that have "
             "stopped answering (or never answered), apart from the threads of the "
             "subscribers that answer, so that subscribers that hang cannot delay those that "
             "answer; as many again send new subscribers their first update.");
DEFINE_int32(state_store_port, 24000, "port where StatestoreService is running");
DEFINE_int32(statestore_service_max_message_size, 1024 * 1024,
             "The largest message, in bytes, that the statestore service accepts; a larger one "
             "closes its connection. Its only call is a registration (an id, an address and "
             "topic names).");
DEFINE_validator(statestore_service_max_message_size, &orvex::ValidatePositiveFlag);
DEFINE_int32(statestore_max_subscriber_reply_size, 512 * 1024 * 1024,
             "(Advanced) The largest reply to an update, in bytes, that the statestore reads "
             "from a subscriber (a subscriber's writes into its topics come back in it). A "
             "larger reply is refused once this much of it has been read, or at once when it "
             "announces more: its writes are not applied, nothing of the subscriber's topic "
             "versions moves, the update counts as a missed heartbeat, and the refusal is "
             "logged and counted in \"statestore.oversized-subscriber-replies\". Kept below "
             "what subscribers accept in an update, so that what is accepted can be sent on. "
             "0: 2 GiB - 1, the most a message may hold.");
DEFINE_int64(statestore_max_topic_size, 1024LL * 1024 * 1024,
             "(Advanced) The largest size, in bytes, of one topic (the lengths of its keys, "
             "deleted ones included, and of its values) that subscribers' writes may grow it "
             "to. A reply to an update whose writes would take a topic past it and make it "
             "larger than it is has none of its writes applied; the refusal is logged and "
             "counted in \"statestore.topic-size-limit-rejections\", and the subscriber stays "
             "registered. Writes that shrink a topic or leave its size as it is always apply. "
             "The default is what a subscriber takes in one update: a larger topic could not "
             "reach a new subscriber whole. 0: no bound.");
DEFINE_int64(statestore_max_total_topic_size, 2048LL * 1024 * 1024,
             "(Advanced) The largest size, in bytes, of all topics together (as "
             "\"statestore.total-topic-size-bytes\" counts them) that subscribers' writes may "
             "grow them to. A reply to an update whose writes would take the total past it and "
             "make it larger than it is has none of its writes applied; the refusal is logged "
             "and counted in \"statestore.total-topic-size-limit-rejections\", and the "
             "subscriber stays registered. Writes that shrink the topics or leave their size "
             "as it is always apply. 0: no bound.");
DEFINE_int32(statestore_max_topics, 1000,
             "(Advanced) The most topics the statestore holds. A registration that would "
             "create topics past it is refused whole (no topic of it is created and the "
             "subscriber is not registered); the refusal is logged and counted in "
             "\"statestore.topic-limit-rejections\". A registration that names only existing "
             "topics is never refused for it. 0: no bound.");

namespace orvex {

namespace {

// A subscriber that has heard nothing for this long registers again, so an
// update that takes longer is lost anyway.
constexpr int64_t kMaxUpdateRpcTimeoutMs = 30000;
// Time allowed per MB of an update, on top of the flag: sending it, and the
// subscriber's callbacks working through it before they reply.
constexpr int64_t kUpdateRpcTimeoutMsPerMb = 200;
// Heartbeat jobs that start this late are logged.
constexpr int64_t kLatenessWarningMs = 2000;

}  // namespace

// Marks a deleted entry: deletions store it as the value, and GatherTopicUpdates compares against
// it to list a key under topic_deletions instead of topic_entries.
const Statestore::TopicEntry::Value Statestore::TopicEntry::NULL_VALUE = "";

// The three metrics are shared by the topics of a statestore, so a topic adds only its own changes
// to them and never sets them outright.
Statestore::Topic::Topic(const TopicId& topic_id,
                         Metrics::PrimitiveMetric<int64_t>* key_size_metric,
                         Metrics::PrimitiveMetric<int64_t>* value_size_metric,
                         Metrics::PrimitiveMetric<int64_t>* topic_size_metric)
  : topic_id_(topic_id),
    key_size_metric_(key_size_metric),
    value_size_metric_(value_size_metric),
    topic_size_metric_(topic_size_metric) {
  CHECK(key_size_metric_ != nullptr);
  CHECK(value_size_metric_ != nullptr);
  CHECK(topic_size_metric_ != nullptr);
}

// Writes one entry under a new version and returns that version. With a new key "ab" and a 5-byte
// value the key total grows by 2 and the value total by 5; overwriting it with 3 bytes changes the
// value total by -5 + 3 = -2 and the key total not at all. The caller must hold topic_lock_, since
// a topic has no lock of its own.
Statestore::TopicVersion Statestore::Topic::Put(const TopicEntryKey& key,
                                                const TopicEntry::Value& bytes) {
  int64_t key_size_delta = 0;
  int64_t value_size_delta = 0;
  auto it = entries_.find(key);
  if (it == entries_.end()) {
    it = entries_.emplace(key, TopicEntry()).first;
    key_size_delta = static_cast<int64_t>(key.size());
  } else {
    // The log holds one record per key: the old one goes.
    topic_update_log_.erase(it->second.version());
    // Has to be read before SetValue below replaces the old value, or the totals would drift.
    value_size_delta = -static_cast<int64_t>(it->second.value().size());
  }
  value_size_delta += static_cast<int64_t>(bytes.size());

  // Versions only go up within a topic, so a subscriber's place in it is a single number: whatever
  // the log holds above that number is news to it.
  ++last_version_;
  it->second.SetValue(bytes, last_version_);
  topic_update_log_.emplace(last_version_, key);
  AccountSizes(key_size_delta, value_size_delta);
  return it->second.version();
}

// Deletes the key only if nobody has written it since the given version. This lets an ended
// registration take back its transient entries without removing a value that another subscriber
// has since put under the same key. The caller must hold topic_lock_.
void Statestore::Topic::DeleteIfVersionsMatch(TopicVersion version, const TopicEntryKey& key) {
  auto it = entries_.find(key);
  if (it == entries_.end() || it->second.version() != version) return;
  topic_update_log_.erase(version);
  ++last_version_;
  // The deletion gets a version of its own, so followers that had already processed the old
  // version still receive it in their next update.
  topic_update_log_.emplace(last_version_, key);
  // The key stays as a tombstone, so only the value leaves the totals.
  AccountSizes(0, -static_cast<int64_t>(it->second.value().size()));
  // Comes after the accounting above, which needs the length of the value being dropped.
  it->second.SetValue(TopicEntry::NULL_VALUE, last_version_);
}

// Applies signed changes to the topic's totals and to the shared metrics together, so that the two
// stay in step. A total below zero means an earlier change was miscounted, and the process stops
// there rather than carry on with a wrong size.
void Statestore::Topic::AccountSizes(int64_t key_size_delta, int64_t value_size_delta) {
  total_key_size_bytes_ += key_size_delta;
  total_value_size_bytes_ += value_size_delta;
  CHECK_GE(total_key_size_bytes_, 0) << "Key size total of topic " << topic_id_;
  CHECK_GE(total_value_size_bytes_, 0) << "Value size total of topic " << topic_id_;
  key_size_metric_->Increment(key_size_delta);
  value_size_metric_->Increment(value_size_delta);
  topic_size_metric_->Increment(key_size_delta + value_size_delta);
}

constexpr Statestore::TopicVersion Statestore::Subscriber::TOPIC_INITIAL_VERSION;

// Records what the subscriber asked to follow. A topic named twice ends up as one subscription,
// with the is_transient of its last mention.
Statestore::Subscriber::Subscriber(const SubscriberId& subscriber_id,
                                   const TUniqueId& registration_id,
                                   const TNetworkAddress& network_address,
                                   const std::vector<TTopicRegistration>& subscribed_topics)
  : subscriber_id_(subscriber_id),
    registration_id_(registration_id),
    network_address_(network_address) {
  for (const TTopicRegistration& topic : subscribed_topics) {
    subscribed_topics_[topic.topic_name].is_transient = topic.is_transient;
  }
}

// Remembers the version at which this registration last wrote a key, so that UnregisterSubscriber
// can delete the entry later if that version is still current. A second write to the same key
// replaces the remembered version. For a topic that is not transient nothing is kept, and its
// entries outlive the subscriber.
void Statestore::Subscriber::AddTransientUpdate(const TopicId& topic_id,
                                                const TopicEntryKey& key,
                                                TopicVersion version) {
  MutexLock l(&lock_);
  auto topic = subscribed_topics_.find(topic_id);
  // Callers check FollowsTopic, or make the topic followed, before they write; reaching this point
  // without that is a programming error.
  CHECK(topic != subscribed_topics_.end())
      << "Subscriber " << subscriber_id_ << " wrote topic " << topic_id
      << ", which it does not follow";
  if (topic->second.is_transient) transient_entries_[std::make_pair(topic_id, key)] = version;
}

// A topic that is not followed gives the same answer as one of which nothing has been processed.
// Use FollowsTopic where the two must be told apart.
Statestore::TopicVersion Statestore::Subscriber::LastTopicVersionProcessed(
    const TopicId& topic_id) const {
  MutexLock l(&lock_);
  auto topic = subscribed_topics_.find(topic_id);
  return topic == subscribed_topics_.end() ? TOPIC_INITIAL_VERSION : topic->second.last_version;
}

// Looks up membership and version under one hold of the lock, so the version belongs to the
// subscription that was found. When the topic is not followed, last_version is left untouched; it
// may be null when only the answer matters.
bool Statestore::Subscriber::FollowsTopic(const TopicId& topic_id,
                                          TopicVersion* last_version) const {
  MutexLock l(&lock_);
  auto topic = subscribed_topics_.find(topic_id);
  if (topic == subscribed_topics_.end()) return false;
  if (last_version != nullptr) *last_version = topic->second.last_version;
  return true;
}

// A topic not followed so far becomes followed here, because the map lookup inserts it.
// ApplyTopicUpdates relies on that when a reply asks for a delta base. The version may also go
// down, which makes the next update send older changes again.
void Statestore::Subscriber::SetLastTopicVersionProcessed(const TopicId& topic_id,
                                                          TopicVersion version) {
  MutexLock l(&lock_);
  subscribed_topics_[topic_id].last_version = version;
}

// Returns a copy, so callers can walk it without holding lock_ while other threads change the
// original.
Statestore::Subscriber::Topics Statestore::Subscriber::subscribed_topics() const {
  MutexLock l(&lock_);
  return subscribed_topics_;
}

// Also a copy, for the same reason; later writes by the subscriber do not show up in it.
Statestore::Subscriber::TransientEntryMap Statestore::Subscriber::transient_entries() const {
  MutexLock l(&lock_);
  return transient_entries_;
}

// Derives the reply time-out from the size of the update, with megabytes rounded up. With the flag
// at 1000, an empty update gets 1000 ms, one of 2.5 MB counts as 3 MB and gets 1000 + 3 * 200 =
// 1600 ms, and from 145 MB on the result is 30000 ms. A flag of 0 or less gives 0, no time-out,
// whatever the size.
int32_t Statestore::UpdateRpcTimeoutMs(int64_t request_bytes) {
  if (FLAGS_statestore_update_rpc_timeout_ms <= 0) return 0;
  const int64_t mb = 1024 * 1024;
  // Adding mb - 1 before dividing rounds up: 1 byte counts as 1 MB, exactly 1 MB stays 1, and 0
  // bytes stay 0.
  int64_t request_mb = (std::max<int64_t>(request_bytes, 0) + mb - 1) / mb;
  int64_t timeout_ms = FLAGS_statestore_update_rpc_timeout_ms +
                       std::min(request_mb, kMaxUpdateRpcTimeoutMs) * kUpdateRpcTimeoutMsPerMb;
  return static_cast<int32_t>(std::min(timeout_ms, kMaxUpdateRpcTimeoutMs));
}

// Copies the limits from the flags, with negative values taken as 0 (no bound), then registers the
// metrics and starts the pools last, since their workers call back into this object. An empty
// clock is replaced by the monotonic one; a caller that passes its own controls deadlines and
// lateness.
Statestore::Statestore(Metrics* metrics, Clock clock)
  : clock_(clock ? std::move(clock) : Clock(&MonotonicMillis)),
    max_topic_size_(std::max<int64_t>(FLAGS_statestore_max_topic_size, 0)),
    max_total_topic_size_(std::max<int64_t>(FLAGS_statestore_max_total_topic_size, 0)),
    max_topics_(std::max(FLAGS_statestore_max_topics, 0)),
    client_cache_(1, 0, 0, 0),
    failure_detector_(FLAGS_statestore_max_missed_heartbeats,
                      FLAGS_statestore_suspect_heartbeats) {
  CHECK(metrics != nullptr);
  num_subscribers_metric_ =
      metrics->CreateAndRegisterPrimitiveMetric<int64_t>("statestore.live-backends", 0);
  subscriber_set_metric_ = metrics->RegisterMetric(
      new SetMetric<std::string>("statestore.live-backends.list", std::set<std::string>()));
  key_size_metric_ =
      metrics->CreateAndRegisterPrimitiveMetric<int64_t>("statestore.total-key-size-bytes", 0);
  value_size_metric_ =
      metrics->CreateAndRegisterPrimitiveMetric<int64_t>("statestore.total-value-size-bytes", 0);
  topic_size_metric_ =
      metrics->CreateAndRegisterPrimitiveMetric<int64_t>("statestore.total-topic-size-bytes", 0);
  heartbeat_duration_metric_ =
      metrics->RegisterMetric(new StatsMetric<double>("statestore.heartbeat-durations"));
  oversized_replies_metric_ = metrics->CreateAndRegisterPrimitiveMetric<int64_t>(
      "statestore.oversized-subscriber-replies", 0);
  topic_size_rejections_metric_ = metrics->CreateAndRegisterPrimitiveMetric<int64_t>(
      "statestore.topic-size-limit-rejections", 0);
  total_topic_size_rejections_metric_ = metrics->CreateAndRegisterPrimitiveMetric<int64_t>(
      "statestore.total-topic-size-limit-rejections", 0);
  topic_limit_rejections_metric_ = metrics->CreateAndRegisterPrimitiveMetric<int64_t>(
      "statestore.topic-limit-rejections", 0);
  num_topics_metric_ =
      metrics->CreateAndRegisterPrimitiveMetric<int64_t>("statestore.num-topics", 0);
  client_cache_.InitMetrics(metrics, "subscriber");
  // A reply is read whole before any of it is applied: without a bound a
  // subscriber could make each worker hold as much as it cares to send.
  client_cache_.SetMaxMessageSize(std::max(FLAGS_statestore_max_subscriber_reply_size, 0));
  // A subscriber host that drops connection attempts must not hold a worker
  // for long: a healthy one on the network accepts within milliseconds.
  client_cache_.SetConnectTimeoutMs(std::max(FLAGS_statestore_update_connect_timeout_ms, 0));
  thrift_iface_ = std::make_shared<StatestoreThriftIf>(this);
  // The pools differ only in name and thread count: their jobs all run through UpdateSubscriber,
  // so a subscriber can move from one pool to another between two updates. The count is raised to
  // at least 1 before the cast, since a negative flag would turn into a huge unsigned number.
  auto make_pool = [this](const std::string& name, int num_threads) {
    return std::unique_ptr<ThreadPool<ScheduledSubscriberUpdate>>(
        new ThreadPool<ScheduledSubscriberUpdate>(
            "statestore", name, static_cast<uint32_t>(std::max(num_threads, 1)),
            MAX_SUBSCRIBERS, [this](int thread_id, const ScheduledSubscriberUpdate& update) {
              UpdateSubscriber(thread_id, update);
            }));
  };
  // Without a worker no subscriber would ever hear from the statestore.
  pools_[HEARTBEAT_POOL] =
      make_pool("subscriber-heartbeat-worker", FLAGS_statestore_num_heartbeat_threads);
  pools_[NEW_SUBSCRIBER_POOL] =
      make_pool("new-subscriber-worker", FLAGS_statestore_num_probation_heartbeat_threads);
  pools_[PROBATION_POOL] =
      make_pool("subscriber-probation-worker", FLAGS_statestore_num_probation_heartbeat_threads);
}

// The workers use this object's members, so they must have ended before any member is destroyed.
// Join waits for that, and would wait without end had SetExitFlag not shut the pools down first.
Statestore::~Statestore() {
  SetExitFlag();
  for (auto& pool : pools_) pool->Join();
}

// Adds up queue sizes read one after another. Jobs may move between the pools meanwhile, so the
// result is a close figure and not an exact snapshot.
uint32_t Statestore::num_queued_updates() const {
  uint32_t queued = 0;
  for (const auto& pool : pools_) queued += pool->GetQueueSize();
  return queued;
}

// Chooses the pool for a subscriber's next update from its record so far. One that has never
// answered starts in the new-subscriber pool and goes to probation after its first failure. One
// that has answered stays with the heartbeat workers until its failures in a row reach
// FAILURES_BEFORE_PROBATION. Call it after RecordUpdateOutcome, so that the latest result counts.
Statestore::WorkerPool Statestore::PoolFor(const Subscriber& subscriber) {
  if (!subscriber.answered()) {
    return subscriber.consecutive_failures() == 0 ? NEW_SUBSCRIBER_POOL : PROBATION_POOL;
  }
  return subscriber.consecutive_failures() < FAILURES_BEFORE_PROBATION ? HEARTBEAT_POOL
                                                                        : PROBATION_POOL;
}

// Works in three steps: create the missing topics, swap in the new registration, queue its first
// update. Topics come first because GatherTopicUpdates stops the process if a followed topic does
// not exist. If the last step fails, the registration is undone but the topics it created stay. On
// success registration_id holds the id that ties later jobs to this registration and not to an
// earlier one.
Status Statestore::RegisterSubscriber(const SubscriberId& subscriber_id,
                                      const TNetworkAddress& location,
                                      const std::vector<TTopicRegistration>& topic_registrations,
                                      TUniqueId* registration_id) {
  if (subscriber_id.empty()) return Status("Subscriber ID cannot be empty string");

  {
    MutexLock l(&topic_lock_);
    // Topics are never removed: registrations naming new ones would grow
    // their number, and pennard's memory with it, without end. A
    // registration is refused whole, so its subscriber never runs with
    // part of the topics it asked for.
    std::set<std::string_view> new_topics;
    // Counted in a set, so a new topic named twice in one registration counts once. The views
    // point into topic_registrations, which outlives this block.
    for (const TTopicRegistration& registration : topic_registrations) {
      if (topics_.find(registration.topic_name) == topics_.end()) {
        new_topics.insert(registration.topic_name);
      }
    }
    // With a bound of 1000 and 998 topics held, two new ones give 1000 and pass, while three give
    // 1001 and are refused.
    const int64_t topics_after = static_cast<int64_t>(topics_.size() + new_topics.size());
    // Without the check for new topics, a bound lowered below the present count through
    // SetMaxTopics would turn away subscribers that only follow topics already there.
    if (max_topics_ > 0 && !new_topics.empty() && topics_after > max_topics_) {
      std::string error_msg = "Registration of subscriber '" + subscriber_id +
          "' refused: it would create " + std::to_string(new_topics.size()) +
          " new topics, " + std::to_string(topics_after) + " in all, over the bound of " +
          std::to_string(max_topics_) + " topics (--statestore_max_topics); none is created";
      LOG(ERROR) << error_msg;
      topic_limit_rejections_metric_->Increment(1);
      return Status(error_msg);
    }
    // The lookup is repeated for each name because a topic listed twice has been created by the
    // time its second mention comes up.
    for (const TTopicRegistration& registration : topic_registrations) {
      if (topics_.find(registration.topic_name) != topics_.end()) continue;
      LOG(INFO) << "Creating new topic: ''" << registration.topic_name
                << "' on behalf of subscriber: '" << subscriber_id;
      // Builds the topic in place inside the map, so no Topic has to be copied or moved.
      topics_.emplace(std::piecewise_construct, std::forward_as_tuple(registration.topic_name),
                      std::forward_as_tuple(registration.topic_name, key_size_metric_,
                                            value_size_metric_, topic_size_metric_));
      num_topics_metric_->Update(static_cast<int64_t>(topics_.size()));
    }
  }

  LOG(INFO) << "Registering: " << subscriber_id;
  {
    // The old registration is ended and the new one inserted under one hold of the lock, so other
    // threads never see the id missing in between or present twice.
    MutexLock l(&subscribers_lock_);
    auto existing = subscribers_.find(subscriber_id);
    if (existing != subscribers_.end()) {
      // Hold a reference: unregistering erases the map's.
      std::shared_ptr<Subscriber> old_registration = existing->second;
      // Takes topic_lock_ itself, which is why the block above has to release it first. The old
      // registration's transient entries are deleted here, before the new one can write any.
      UnregisterSubscriber(old_registration.get());
    }
    {
      // The generator is shared state, and this lock is what guards it.
      MutexLock id_lock(&registration_id_lock_);
      UUIDToTUniqueId(registration_id_generator_(), registration_id);
    }
    subscribers_.emplace(subscriber_id,
                         std::make_shared<Subscriber>(subscriber_id, *registration_id, location,
                                                      topic_registrations));
    // Failures are counted per registration id, not per subscriber id, so a subscriber that
    // registers again starts with a clean count. The initial success makes it known to the
    // detector as alive before its first update.
    failure_detector_.UpdateHeartbeat(PrintId(*registration_id), true);
    num_subscribers_metric_->Update(static_cast<int64_t>(subscribers_.size()));
    subscriber_set_metric_->Add(subscriber_id);
  }

  ScheduledSubscriberUpdate first_update;
  first_update.subscriber_id = subscriber_id;
  first_update.registration_id = *registration_id;
  // The queue sizes are checked first, so a job is offered only below the limit. Both run without
  // subscribers_lock_, as a full queue can make the offer wait.
  if (num_queued_updates() >= MAX_SUBSCRIBERS ||
      !QueueUpdate(first_update, NEW_SUBSCRIBER_POOL)) {
    {
      // The lock was released after the insertion, so the registration has to be looked up again
      // before it is undone.
      MutexLock l(&subscribers_lock_);
      // A registration of the same id that came in meanwhile has already
      // ended this one; then there is nothing to undo.
      std::shared_ptr<Subscriber> subscriber = FindRegistration(subscriber_id, *registration_id);
      if (subscriber != nullptr) UnregisterSubscriber(subscriber.get());
    }
    std::string error_msg = "Maximum subscriber limit reached: " + std::to_string(MAX_SUBSCRIBERS);
    LOG(ERROR) << error_msg;
    return Status(error_msg);
  }

  LOG(INFO) << "Subscriber '" << subscriber_id
            << "' registered (registration id: " << PrintId(*registration_id) << ")";
  return Status::OK;
}

// Returns false when the pool does not take the job. It can wait for room in the queue, so do not
// call it with subscribers_lock_ held: the workers that would make room need that lock.
bool Statestore::QueueUpdate(const ScheduledSubscriberUpdate& update, WorkerPool pool) {
  return pools_[pool]->Offer(update);
}

// Returns null when the id is unknown or now belongs to another registration. The caller must hold
// subscribers_lock_. The shared pointer keeps the record usable after the lock is released, even
// if the subscriber is unregistered meanwhile.
std::shared_ptr<Statestore::Subscriber> Statestore::FindRegistration(
    const SubscriberId& subscriber_id, const TUniqueId& registration_id) {
  auto it = subscribers_.find(subscriber_id);
  if (it == subscribers_.end() || !(it->second->registration_id() == registration_id)) {
    return nullptr;
  }
  return it->second;
}

// Runs one job: waits for its deadline, sends the update, reports the outcome to the failure
// detector and queues the next job. The chain ends when the registration is gone or replaced, or
// when the detector declares it failed. No lock is held while the update is under way.
void Statestore::UpdateSubscriber(int /* thread_id */, const ScheduledSubscriberUpdate& update) {
  // A deadline of 0 means the job runs at once; the waiting and the lateness check are for repeat
  // updates.
  if (update.deadline != 0) {
    int64_t now = clock_();
    // The clock is read again after each sleep, so waking early does not send the update before
    // its time.
    while (now < update.deadline) {
      SleepForMs(update.deadline - now);
      now = clock_();
    }
    int64_t lateness_ms = now - update.deadline;
    if (lateness_ms > kLatenessWarningMs) {
      LOG(WARNING) << "Missed subscriber (" << update.subscriber_id << ") deadline by "
                   << lateness_ms << "ms";
    }
  }

  std::shared_ptr<Subscriber> subscriber;
  bool busy;
  {
    MutexLock l(&subscribers_lock_);
    // Gone, or replaced by a new registration, which has a job of its own.
    subscriber = FindRegistration(update.subscriber_id, update.registration_id);
    if (subscriber == nullptr) return;
    // insert reports false when the id is already in the set, meaning another worker is still
    // updating the same subscriber.
    busy = !updates_in_flight_.insert(update.subscriber_id).second;
  }
  if (busy) {
    // The update of a registration this one replaced is still in flight:
    // one subscriber holds one worker at most. Try again an interval on.
    ScheduledSubscriberUpdate later = update;
    // The minimum of 1 ms keeps a frequency of 0 or less from sending this job round the queue
    // without a pause while the other update lasts.
    later.deadline = clock_() + std::max<int64_t>(FLAGS_statestore_heartbeat_frequency_ms, 1);
    QueueUpdate(later, PoolFor(*subscriber));
    return;
  }

  bool update_skipped = false;
  Status status = ProcessOneSubscriber(subscriber, &update_skipped);
  // Must come before PoolFor below, which picks the next pool from the outcome recorded here.
  subscriber->RecordUpdateOutcome(status.ok());

  const std::string registration_id = PrintId(subscriber->registration_id());
  {
    MutexLock l(&subscribers_lock_);
    // Has to happen before the return on the next line. If the id stayed in the set, the
    // registration that took over would find it busy on each try and never get an update.
    updates_in_flight_.erase(update.subscriber_id);
    // An ended registration has been evicted from the failure detector, and reporting its outcome
    // would bring it back there. It also gets no further job.
    if (FindRegistration(update.subscriber_id, update.registration_id) == nullptr) return;
    if (!status.ok()) {
      LOG(INFO) << "Unable to update subscriber at "
                << TNetworkAddressToString(subscriber->network_address())
                << ", received error " << status.GetErrorMsg();
    }
    FailureDetector::PeerState state =
        failure_detector_.UpdateHeartbeat(registration_id, status.ok());
    // Returning without queuing another job ends the chain; the subscriber hears from the
    // statestore again only after a new registration.
    if (state == FailureDetector::FAILED) {
      LOG(INFO) << "Subscriber '" << update.subscriber_id << "' has failed, disconnected "
                << "or re-registered (last known registration ID: " << registration_id << ")";
      UnregisterSubscriber(subscriber.get());
      return;
    }
  }

  // Queued without the lock: the queue may be full, and a worker waiting
  // for room must not keep registrations and pages waiting too.
  ScheduledSubscriberUpdate next_update = update;
  // The interval runs from the end of this update, not from its start, so a slow subscriber is
  // updated less often. With a frequency of 500 ms the next update is due 500 ms from now, or 1000
  // ms if the subscriber skipped this one.
  int64_t delay_ms = FLAGS_statestore_heartbeat_frequency_ms;
  if (update_skipped) delay_ms *= 2;
  next_update.deadline = clock_() + std::max<int64_t>(delay_ms, 0);
  // Refused only once the pool is shut down.
  QueueUpdate(next_update, PoolFor(*subscriber));
}

// Sends one update and applies the reply. Any error returns before the topic versions move, so the
// next update covers the same changes again, along with newer ones. An OK result means the
// subscriber answered, though it may have skipped the update or had its writes refused for size.
Status Statestore::ProcessOneSubscriber(const std::shared_ptr<Subscriber>& subscriber,
                                        bool* update_skipped) {
  *update_skipped = false;
  const int64_t start_ms = clock_();
  // Called only once a reply has been read in full, so failed calls do not enter the duration
  // metric. The value is in seconds: 250 ms is recorded as 0.25.
  auto record_duration = [&]() {
    heartbeat_duration_metric_->Update(static_cast<double>(clock_() - start_ms) / 1000.0);
  };

  TUpdateStateRequest request;
  // The size returned counts keys and values only, which is enough to scale the time-out below.
  int64_t request_bytes = GatherTopicUpdates(*subscriber, &request);
  request.__set_registration_id(subscriber->registration_id());
  const int32_t timeout_ms = UpdateRpcTimeoutMs(request_bytes);
  const int32_t send_timeout_ms = std::max(FLAGS_statestore_update_send_timeout_ms, 0);
  const TNetworkAddress& address = subscriber->network_address();

  TUpdateStateResponse response;
  Status status;
  bool call_failed = false;
  // A reply over the size limit ends the call at once: the same update
  // again would get the same reply, and hold this worker as long again.
  auto refuse_if_oversized = [&](const TException& e) {
    // Returns whether the error was a size refusal. The callers retry or record an ordinary
    // failure only when it was not.
    if (!IsMessageSizeRefusal(e)) return false;
    call_failed = true;
    status = Status("Reply of subscriber '" + subscriber->id() + "' at " +
                    TNetworkAddressToString(address) + " refused: larger than " +
                    std::to_string(FLAGS_statestore_max_subscriber_reply_size) +
                    " bytes (--statestore_max_subscriber_reply_size); none of its writes is "
                    "applied (" + e.what() + ")");
    LOG(ERROR) << status.GetErrorMsg();
    oversized_replies_metric_->Increment(1);
    return true;
  };
  {
    // The inner block ends the use of this connection before CloseConnections is called for the
    // address further down.
    ClientConnection<StatestoreSubscriberClient> client(&client_cache_, address, &status);
    RETURN_IF_ERROR(status);
    // A subscriber that stops answering would otherwise hold this worker for
    // good, and with it the heartbeats of everyone behind it in the queue.
    client.client_impl()->setSendTimeout(send_timeout_ms);
    client.client_impl()->setRecvTimeout(timeout_ms);
    bool retry = false;
    try {
      client->UpdateState(response, request);
    } catch (const TTransportException& e) {
      // A time-out is a missed heartbeat: calling again would hold this
      // worker for a second time-out while the subscribers queued behind it
      // wait. Other errors (a connection the subscriber closed since the
      // last call) get one more call on a new connection.
      if (e.getType() == TTransportException::TIMED_OUT) {
        call_failed = true;
        status = Status(e.what());
      } else if (!refuse_if_oversized(e)) {
        retry = true;
        VLOG(1) << "Retrying UpdateState to " << TNetworkAddressToString(address) << ": "
                << e.what();
      }
    } catch (const TException& e) {
      if (!refuse_if_oversized(e)) {
        retry = true;
        VLOG(1) << "Retrying UpdateState to " << TNetworkAddressToString(address) << ": "
                << e.what();
      }
    }
    if (retry) {
      // If no new connection can be made, the update fails here without a second call. The
      // time-outs are set again below because they have to hold for the new connection too.
      RETURN_IF_ERROR(client.Reopen());
      client.client_impl()->setSendTimeout(send_timeout_ms);
      client.client_impl()->setRecvTimeout(timeout_ms);
      try {
        client->UpdateState(response, request);
      } catch (const TException& e) {
        if (!refuse_if_oversized(e)) {
          call_failed = true;
          status = Status(e.what());
        }
      }
    }
  }
  if (call_failed) {
    // The connection may still get the reply of the failed call (or the
    // rest of a refused one), which the next call would take for its own.
    client_cache_.CloseConnections(address);
    return status;
  }

  // The call itself went through, but the subscriber may report that it could not process the
  // update. That counts as a failed heartbeat, and its versions stay where they were.
  status = Status(response.status);
  if (!status.ok()) {
    record_duration();
    return status;
  }
  *update_skipped = response.__isset.skipped && response.skipped;
  // A skipped update is a successful heartbeat that processed nothing. Returning here leaves the
  // versions alone, so the same changes are sent again, and no writes from this reply are applied.
  if (*update_skipped) {
    record_duration();
    return Status::OK;
  }

  // Must run before ApplyTopicUpdates, since a reply may ask for a different delta base and that
  // request has to override the version set here. Writes applied below get versions above
  // to_version, so the subscriber sees its own writes in its next update.
  for (const auto& delta : request.topic_deltas) {
    subscriber->SetLastTopicVersionProcessed(delta.first,
                                             static_cast<TopicVersion>(delta.second.to_version));
  }
  {
    // A registration replaced while its update was in flight is over: its
    // transient writes would be recorded on a record nobody unregisters any
    // more, and outlive it.
    MutexLock l(&subscribers_lock_);
    // Both locks are held from this check until the writes are applied. The registration therefore
    // cannot end in between, nor can the topics change after their sizes have been judged.
    if (FindRegistration(subscriber->id(), subscriber->registration_id()) != nullptr) {
      MutexLock topic_lock(&topic_lock_);
      // One subscriber's writes would otherwise grow a topic without end:
      // pennard's memory, and every follower's full update, with it. The
      // reply is refused as a whole, so that no part of a set of writes the
      // subscriber made together is applied without the rest.
      const TopicBoundExcess excess = WritesExceedTopicBound(*subscriber, response);
      if (excess.exceeded) {
        std::stringstream what;
        what << "Reply of subscriber '" << subscriber->id() << "' at "
             << TNetworkAddressToString(address) << " refused: its writes would grow ";
        if (excess.total) {
          what << "the topics' total size from " << excess.size_before << " to "
               << excess.size_after << " bytes, over the bound of " << max_total_topic_size_
               << " bytes (--statestore_max_total_topic_size)";
          total_topic_size_rejections_metric_->Increment(1);
        } else {
          what << "topic '" << excess.topic_id << "' from " << excess.size_before << " to "
               << excess.size_after << " bytes, over the bound of " << max_topic_size_
               << " bytes (--statestore_max_topic_size)";
          topic_size_rejections_metric_->Increment(1);
        }
        LOG(ERROR) << what.str() << "; none of its writes is applied";
      }
      // Called even when the writes are refused, because requests for a different delta base in
      // the same reply still have to take effect.
      ApplyTopicUpdates(subscriber.get(), response, !excess.exceeded);
    }
  }
  record_duration();
  return Status::OK;
}

// Works out, without changing anything, how large the reply's writes would leave each topic and
// all topics together. It must skip the same deltas and count the same bytes as ApplyTopicUpdates
// and Topic::Put, or the bounds would be checked against the wrong sizes; change them together.
// The per-topic bound is checked first, so an excess there is reported even if the total is
// exceeded too. The caller must hold topic_lock_.
Statestore::TopicBoundExcess Statestore::WritesExceedTopicBound(
    const Subscriber& subscriber, const TUpdateStateResponse& response) {
  TopicBoundExcess excess;
  const int64_t bound = max_topic_size_;
  const int64_t total_bound = max_total_topic_size_;
  if (bound <= 0 && total_bound <= 0) return excess;
  // The size of each written topic as the reply's writes would leave it, in
  // the order they apply. The keys point into 'response'.
  struct Projection {
    int64_t size_before = 0;
    int64_t size_after = 0;
    // The value length of each key written so far; -1: not in the topic.
    std::unordered_map<std::string_view, int64_t> value_sizes;
  };
  std::unordered_map<std::string_view, Projection> projections;
  // Topics that the reply's own requests for a delta base make followed.
  std::set<std::string_view> newly_followed;
  for (const TTopicDelta& delta : response.topic_updates) {
    auto topic_it = topics_.find(delta.topic_name);
    // Skipped as ApplyTopicUpdates skips them.
    if (topic_it == topics_.end()) continue;
    // ApplyTopicUpdates makes such a topic followed before it writes. Later deltas for it in the
    // same reply are applied as well, so they have to be counted here.
    if (delta.__isset.from_version) {
      newly_followed.insert(delta.topic_name);
    } else if (newly_followed.count(delta.topic_name) == 0 &&
               !subscriber.FollowsTopic(delta.topic_name)) {
      continue;
    }
    const Topic& topic = topic_it->second;
    // Several deltas may name the same topic. They share one projection, so their effects add up
    // and size_before is taken only once.
    auto inserted = projections.try_emplace(delta.topic_name);
    Projection& projection = inserted.first->second;
    if (inserted.second) {
      projection.size_before = topic.total_key_size_bytes() + topic.total_value_size_bytes();
      projection.size_after = projection.size_before;
    }
    // Replays one write on the projection. Take an absent key of 2 bytes: writing 10 bytes adds 2
    // + 10 = 12, and deleting it later in the same reply takes off 10, leaving the 2 bytes of the
    // key.
    auto write = [&](const std::string& key, int64_t value_size) {
      auto known = projection.value_sizes.try_emplace(key, -1);
      // Only the first write to a key looks at the topic. Later ones build on the length left by
      // the write before, as the real writes will.
      if (known.second) {
        auto entry = topic.entries().find(key);
        if (entry != topic.entries().end()) {
          known.first->second = static_cast<int64_t>(entry->second.value().size());
        }
      }
      // A new key adds its length; a deletion of a key the topic lacks adds
      // a tombstone, so it grows the topic too.
      projection.size_after += known.first->second < 0 ? static_cast<int64_t>(key.size())
                                                        : -known.first->second;
      projection.size_after += value_size;
      known.first->second = value_size;
    };
    // Entries before deletions, as in ApplyTopicUpdates: a key found in both lists of a delta ends
    // up deleted.
    for (const TTopicItem& item : delta.topic_entries) {
      write(item.key, static_cast<int64_t>(item.value.size()));
    }
    for (const std::string& key : delta.topic_deletions) write(key, 0);
  }
  int64_t growth = 0;
  // Goes through the reply and not the hash map, so the topic reported is the first offender in
  // the order the subscriber sent them.
  for (const TTopicDelta& delta : response.topic_updates) {
    auto it = projections.find(delta.topic_name);
    if (it == projections.end()) continue;
    const Projection& projection = it->second;
    // Both conditions are needed. With a bound of 100, a topic already at 120 may go to 110 or
    // stay at 120, but not to 121; one at 90 may grow to 100 but not to 101.
    if (bound > 0 && projection.size_after > bound &&
        projection.size_after > projection.size_before) {
      excess.exceeded = true;
      excess.topic_id = delta.topic_name;
      excess.size_before = projection.size_before;
      excess.size_after = projection.size_after;
      return excess;
    }
  }
  // Sums over the projections and not the deltas, so a topic named in two deltas counts once.
  // Shrinkage in one topic offsets growth in another.
  for (const auto& projected : projections) {
    growth += projected.second.size_after - projected.second.size_before;
  }
  // The walk over all topics below is needed only when a total bound is set and the reply makes
  // the topics larger on balance.
  if (total_bound <= 0 || growth <= 0) return excess;
  int64_t total = 0;
  for (const auto& topic : topics_) {
    total += topic.second.total_key_size_bytes() + topic.second.total_value_size_bytes();
  }
  // With a bound of 2048, a total of 1900 and a growth of 200 give 2100 and are refused; a growth
  // of 148 lands exactly on the bound and passes.
  if (total + growth > total_bound) {
    excess.exceeded = true;
    excess.total = true;
    excess.size_before = total;
    excess.size_after = total + growth;
  }
  return excess;
}

// Applies the delta-base requests of a reply and, if apply_writes is set, its writes. The caller
// must hold topic_lock_, and subscribers_lock_ with the registration checked, so that the
// transient entries go to a record that will still be unregistered. Deltas that name unknown
// topics are passed over, and the rest of the reply still counts.
void Statestore::ApplyTopicUpdates(Subscriber* subscriber,
                                   const TUpdateStateResponse& response, bool apply_writes) {
  for (const TTopicDelta& delta : response.topic_updates) {
    auto topic_it = topics_.find(delta.topic_name);
    if (topic_it == topics_.end()) {
      VLOG(1) << "Received update for unexpected topic:" << delta.topic_name;
      continue;
    }
    if (delta.__isset.from_version) {
      LOG(INFO) << "Received request for different delta base of topic: " << delta.topic_name
                << " from: " << subscriber->id()
                << " subscriber from_version: " << delta.from_version;
      // Replaces the version just set from the update, so the next one starts from the base the
      // subscriber asked for. It also makes the topic followed, which the transient record further
      // down requires.
      subscriber->SetLastTopicVersionProcessed(delta.topic_name,
                                               static_cast<TopicVersion>(delta.from_version));
      if (!apply_writes) continue;
    } else if (!apply_writes) {
      continue;
    } else if (!subscriber->FollowsTopic(delta.topic_name)) {
      // Its writes could not be recorded against the registration.
      VLOG(1) << "Received update for topic " << delta.topic_name << " that subscriber "
              << subscriber->id() << " does not follow";
      continue;
    }
    Topic& topic = topic_it->second;
    // Each write takes a version of its own, and the version returned is what later decides
    // whether the entry still belongs to this registration.
    for (const TTopicItem& item : delta.topic_entries) {
      TopicVersion version = topic.Put(item.key, item.value);
      subscriber->AddTransientUpdate(delta.topic_name, item.key, version);
    }
    for (const std::string& key : delta.topic_deletions) {
      // A deletion is stored as a write of the null value, so it gets a version and reaches the
      // followers like any other change. A key the topic never had leaves a tombstone too.
      TopicVersion version = topic.Put(key, TopicEntry::NULL_VALUE);
      subscriber->AddTransientUpdate(delta.topic_name, key, version);
    }
  }
}

// Fills the request with what changed in each followed topic since the subscriber's last processed
// version, and returns the bytes of the keys and values put in. It takes topic_lock_ and then
// subscribers_lock_, one after the other, so it must be called with neither held.
int64_t Statestore::GatherTopicUpdates(const Subscriber& subscriber,
                                       TUpdateStateRequest* request) {
  int64_t request_bytes = 0;
  const Subscriber::Topics subscribed_topics = subscriber.subscribed_topics();
  {
    // The deltas are built under one hold of this lock, so they show the topics as they stood at a
    // single moment.
    MutexLock l(&topic_lock_);
    for (const auto& subscribed_topic : subscribed_topics) {
      const TopicId& topic_id = subscribed_topic.first;
      auto topic_it = topics_.find(topic_id);
      // Holds because registration creates topics before a subscriber can follow them, and topics
      // are never removed.
      CHECK(topic_it != topics_.end()) << "Subscriber " << subscriber.id()
                                       << " follows topic " << topic_id << ", which is missing";
      const Topic& topic = topic_it->second;
      TTopicDelta& delta = request->topic_deltas[topic_id];
      delta.topic_name = topic_id;
      const TopicVersion last_processed = subscribed_topic.second.last_version;
      // False for a subscriber that has processed nothing yet: its update holds the whole topic
      // and not a change to an earlier state.
      delta.is_delta = last_processed != Subscriber::TOPIC_INITIAL_VERSION;
      delta.__set_from_version(static_cast<int64_t>(last_processed));
      if (!delta.is_delta && topic.last_version() != 0) {
        VLOG(1) << "Preparing initial " << topic_id << " topic update for " << subscriber.id()
                << ". Size = "
                << PrettyPrinter::Print(
                       topic.total_key_size_bytes() + topic.total_value_size_bytes(),
                       TCounterType::BYTES);
      }
      const TopicUpdateLog& log = topic.topic_update_log();
      // The log is ordered by version and holds one record per key, so a key written many times is
      // sent once, with its latest value. With records at versions 5, 7 and 9 and a last processed
      // version of 7, only the record at 9 is sent.
      for (auto it = log.upper_bound(last_processed); it != log.end(); ++it) {
        auto entry = topic.entries().find(it->second);
        CHECK(entry != topic.entries().end())
            << "Topic " << topic_id << " logs key " << it->second << " without its entry";
        request_bytes += static_cast<int64_t>(it->second.size());
        if (entry->second.value() == TopicEntry::NULL_VALUE) {
          delta.topic_deletions.push_back(it->second);
        } else {
          TTopicItem item;
          item.key = it->second;
          item.value = entry->second.value();
          request_bytes += static_cast<int64_t>(item.value.size());
          delta.topic_entries.push_back(std::move(item));
        }
      }
      // Read under the same lock as the entries, so it names exactly the state they lead to. Once
      // the update succeeds it becomes the subscriber's last processed version.
      delta.__set_to_version(log.empty() ? 0 : static_cast<int64_t>(log.rbegin()->first));
    }
  }
  // Taken only after topic_lock_ has been released. Holding both in this order would clash with
  // UnregisterSubscriber, which takes them the other way round.
  MutexLock l(&subscribers_lock_);
  for (auto& delta : request->topic_deltas) {
    delta.second.__set_min_subscriber_topic_version(
        static_cast<int64_t>(GetMinSubscriberTopicVersion(delta.first)));
  }
  return request_bytes;
}

// Finds the lowest version that any follower of the topic has processed. With no followers it
// returns 0 and leaves subscriber_id as it was; when several share the lowest version, the first
// one met is named. The caller must hold subscribers_lock_, and subscriber_id may be null.
Statestore::TopicVersion Statestore::GetMinSubscriberTopicVersion(const TopicId& topic_id,
                                                                  SubscriberId* subscriber_id) {
  TopicVersion min_version = std::numeric_limits<int64_t>::max();
  bool found = false;
  for (const auto& subscriber : subscribers_) {
    TopicVersion version;
    if (!subscriber.second->FollowsTopic(topic_id, &version)) continue;
    found = true;
    if (version < min_version) {
      min_version = version;
      if (subscriber_id != nullptr) *subscriber_id = subscriber.first;
    }
  }
  return found ? min_version : 0;
}

// Ends a registration: closes its connections, drops it from the failure detector, deletes its
// transient entries and removes it from the map. The caller must hold subscribers_lock_ but not
// topic_lock_, and must keep its own reference to the subscriber, since the erase drops the map's.
void Statestore::UnregisterSubscriber(Subscriber* subscriber) {
  auto it = subscribers_.find(subscriber->id());
  // Does nothing if the registration has already ended or been replaced, so a late call cannot
  // remove its successor.
  if (it == subscribers_.end() ||
      !(it->second->registration_id() == subscriber->registration_id())) {
    return;
  }
  client_cache_.CloseConnections(subscriber->network_address());
  failure_detector_.EvictPeer(PrintId(subscriber->registration_id()));
  {
    MutexLock l(&topic_lock_);
    for (const auto& entry : subscriber->transient_entries()) {
      auto topic = topics_.find(entry.first.first);
      CHECK(topic != topics_.end()) << "Transient entry of missing topic " << entry.first.first;
      // An entry that another subscriber has overwritten carries a newer version and survives.
      topic->second.DeleteIfVersionsMatch(entry.second, entry.first.second);
    }
  }
  num_subscribers_metric_->Increment(-1);
  subscriber_set_metric_->Remove(subscriber->id());
  subscribers_.erase(it);
}

// Takes effect with the next reply whose writes are checked. Topics already over the new bound are
// kept and may still shrink; a negative value means no bound, as 0 does.
void Statestore::SetMaxTopicSize(int64_t bytes) {
  MutexLock l(&topic_lock_);
  max_topic_size_ = std::max<int64_t>(bytes, 0);
}

void Statestore::SetMaxTotalTopicSize(int64_t bytes) {
  MutexLock l(&topic_lock_);
  max_total_topic_size_ = std::max<int64_t>(bytes, 0);
}

// Limits only topics still to be created. Existing ones stay even if there are more of them than
// the new bound.
void Statestore::SetMaxTopics(int32_t topics) {
  MutexLock l(&topic_lock_);
  max_topics_ = std::max(topics, 0);
}

// The handlers hold a plain pointer to this object, so it must outlive the time in which the web
// server can call them.
void Statestore::RegisterWebpages(Webserver* webserver) {
  webserver->RegisterPathHandler(
      "/topics",
      [this](const Webserver::ArgumentMap& args, std::stringstream* output) {
        TopicsHandler(args, output);
      },
      true, true);
  webserver->RegisterPathHandler(
      "/subscribers",
      [this](const Webserver::ArgumentMap& args, std::stringstream* output) {
        SubscribersHandler(args, output);
      },
      true, true);
}

void Statestore::TopicsHandler(const Webserver::ArgumentMap& /* args */,
                               std::stringstream* output) {
  // Ids and topic names come from unauthenticated registrations.
  MutexLock subscribers_lock(&subscribers_lock_);
  // Both locks are needed, since each row combines a topic's sizes with the versions its
  // subscribers have processed. The order is the one used elsewhere: subscribers_lock_, then
  // topic_lock_.
  MutexLock topic_lock(&topic_lock_);
  (*output) << "<h2>Topics</h2>";
  (*output) << "<table class='table table-striped'>";
  (*output) << "<tr><th>Topic Id</th>"
            << "<th>Number of entries</th>"
            << "<th>Version</th>"
            << "<th>Oldest subscriber version</th>"
            << "<th>Oldest subscriber Id</th>"
            << "<th>Size (keys/values/total)</th>"
            << "</tr>";
  for (const auto& topic : topics_) {
    // Declared afresh for each topic, so one that nobody follows shows an empty id instead of that
    // of the row before.
    SubscriberId oldest_subscriber_id;
    TopicVersion oldest_version =
        GetMinSubscriberTopicVersion(topic.second.id(), &oldest_subscriber_id);
    int64_t key_size = topic.second.total_key_size_bytes();
    int64_t value_size = topic.second.total_value_size_bytes();
    (*output) << "<tr><td>";
    EscapeForHtml(topic.second.id(), output);
    (*output) << "</td><td>" << topic.second.entries().size() << "</td><td>"
              << topic.second.last_version() << "</td><td>" << oldest_version << "</td><td>";
    EscapeForHtml(oldest_subscriber_id, output);
    (*output) << "</td><td>" << PrettyPrinter::Print(key_size, TCounterType::BYTES) << " / "
              << PrettyPrinter::Print(value_size, TCounterType::BYTES) << " / "
              << PrettyPrinter::Print(key_size + value_size, TCounterType::BYTES)
              << "</td></tr>";
  }
  (*output) << "</table>";
}

// Holds subscribers_lock_ while the page is built, so registrations and the bookkeeping of updates
// wait until it is done.
void Statestore::SubscribersHandler(const Webserver::ArgumentMap& /* args */,
                                    std::stringstream* output) {
  MutexLock l(&subscribers_lock_);
  (*output) << "<h2>Subscribers</h2>";
  (*output) << "<table class ='table table-striped'>";
  (*output) << "<tr><th>Id</th><th>Address</th><th>Subscribed topics</th>"
            << "<th>Transient entries</th>"
            << "<th>Registration Id</th></tr>";
  for (const auto& subscriber : subscribers_) {
    (*output) << "<tr><td>";
    EscapeForHtml(subscriber.second->id(), output);
    (*output) << "</td><td>";
    EscapeForHtml(TNetworkAddressToString(subscriber.second->network_address()), output);
    (*output) << "</td><td>" << subscriber.second->subscribed_topics().size() << "</td><td>"
              << subscriber.second->transient_entries().size() << "</td><td>"
              << PrintId(subscriber.second->registration_id()) << "</td></tr>";
  }
  (*output) << "</table>";
}

// Returns the first start error among the pools, so a caller can find out that workers are missing
// before it relies on updates being sent.
Status Statestore::WorkersStarted() const {
  for (const auto& pool : pools_) RETURN_IF_ERROR(pool->start_status());
  return Status::OK;
}

// Blocks until the workers of the pools have ended, which takes a call to SetExitFlag from another
// thread.
Status Statestore::MainLoop() {
  for (auto& pool : pools_) pool->Join();
  return Status::OK;
}

// Tells the pools to stop but does not wait for their workers; MainLoop or the destructor does
// that. The destructor calls it as well, so it can run a second time after an explicit call.
void Statestore::SetExitFlag() {
  MutexLock l(&exit_flag_lock_);
  exit_flag_ = true;
  for (auto& pool : pools_) pool->Shutdown();
}

bool Statestore::ShouldExit() {
  MutexLock l(&exit_flag_lock_);
  return exit_flag_;
}

StatestoreThriftIf::StatestoreThriftIf(Statestore* statestore) : statestore_(statestore) {
  CHECK(statestore_ != nullptr);
}

// Hands the call on to the statestore and reports a refusal in the response's status instead of
// throwing.
void StatestoreThriftIf::RegisterSubscriber(TRegisterSubscriberResponse& response,
                                            const TRegisterSubscriberRequest& params) {
  TUniqueId registration_id;
  // Zeroed because a refusal can come before an id is generated, and the id goes into the response
  // in either case. Callers must look at the status before using it.
  registration_id.hi = 0;
  registration_id.lo = 0;
  Status status = statestore_->RegisterSubscriber(
      params.subscriber_id, params.subscriber_location, params.topic_registrations,
      &registration_id);
  status.ToThrift(&response.status);
  response.__set_registration_id(registration_id);
}

}  // namespace orvex
