// Copyright (c) the Orvex developers.

#include "statestore/statestore.h"

#include <glog/logging.h>

namespace orvex {

const Statestore::TopicEntry::Value Statestore::TopicEntry::NULL_VALUE = "";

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
    value_size_delta = -static_cast<int64_t>(it->second.value().size());
  }
  value_size_delta += static_cast<int64_t>(bytes.size());

  ++last_version_;
  it->second.SetValue(bytes, last_version_);
  topic_update_log_.emplace(last_version_, key);
  AccountSizes(key_size_delta, value_size_delta);
  return it->second.version();
}

void Statestore::Topic::DeleteIfVersionsMatch(TopicVersion version, const TopicEntryKey& key) {
  auto it = entries_.find(key);
  if (it == entries_.end() || it->second.version() != version) return;
  topic_update_log_.erase(version);
  ++last_version_;
  topic_update_log_.emplace(last_version_, key);
  // The key stays as a tombstone, so only the value leaves the totals.
  AccountSizes(0, -static_cast<int64_t>(it->second.value().size()));
  it->second.SetValue(TopicEntry::NULL_VALUE, last_version_);
}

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

void Statestore::Subscriber::AddTransientUpdate(const TopicId& topic_id,
                                                const TopicEntryKey& key,
                                                TopicVersion version) {
  MutexLock l(&lock_);
  auto topic = subscribed_topics_.find(topic_id);
  CHECK(topic != subscribed_topics_.end())
      << "Subscriber " << subscriber_id_ << " wrote topic " << topic_id
      << ", which it does not follow";
  if (topic->second.is_transient) transient_entries_[std::make_pair(topic_id, key)] = version;
}

Statestore::TopicVersion Statestore::Subscriber::LastTopicVersionProcessed(
    const TopicId& topic_id) const {
  MutexLock l(&lock_);
  auto topic = subscribed_topics_.find(topic_id);
  return topic == subscribed_topics_.end() ? TOPIC_INITIAL_VERSION : topic->second.last_version;
}

void Statestore::Subscriber::SetLastTopicVersionProcessed(const TopicId& topic_id,
                                                          TopicVersion version) {
  MutexLock l(&lock_);
  subscribed_topics_[topic_id].last_version = version;
}

Statestore::Subscriber::Topics Statestore::Subscriber::subscribed_topics() const {
  MutexLock l(&lock_);
  return subscribed_topics_;
}

Statestore::Subscriber::TransientEntryMap Statestore::Subscriber::transient_entries() const {
  MutexLock l(&lock_);
  return transient_entries_;
}

}  // namespace orvex
