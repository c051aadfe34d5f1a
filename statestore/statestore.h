// Copyright (c) the Orvex developers.
//
// The statestore keeps named topics of versioned key/value entries and one
// record per registered subscriber. This header holds those value types:
// TopicEntry (one value and its version), Topic (the entries of one topic,
// its version counter and the index by version from which deltas are cut)
// and Subscriber (what the statestore knows of one registration: which
// topics it follows, how far it has got in each, which transient entries it
// wrote). They perform no I/O.

#ifndef ORVEX_STATESTORE_STATESTORE_H
#define ORVEX_STATESTORE_STATESTORE_H

#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/functional/hash.hpp>

#include "common/mutex.h"
#include "generated/StatestoreService_types.h"
#include "generated/Types_types.h"
#include "util/metrics.h"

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

    // Sets it. For a topic the record does not follow, the record starts
    // following it, as not transient, at 'version'.
    void SetLastTopicVersionProcessed(const TopicId& topic_id, TopicVersion version);

    const SubscriberId& id() const { return subscriber_id_; }
    const TUniqueId& registration_id() const { return registration_id_; }
    const TNetworkAddress& network_address() const { return network_address_; }
    Topics subscribed_topics() const;
    TransientEntryMap transient_entries() const;

   private:
    const SubscriberId subscriber_id_;
    const TUniqueId registration_id_;
    const TNetworkAddress network_address_;

    mutable Mutex lock_;
    Topics subscribed_topics_ GUARDED_BY(lock_);
    TransientEntryMap transient_entries_ GUARDED_BY(lock_);
  };
};

}  // namespace orvex

#endif
