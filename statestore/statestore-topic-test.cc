// Copyright (c) the Orvex developers.

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "statestore/statestore.h"

namespace orvex {
namespace {

// Checks the bookkeeping of topics and subscribers directly on the objects, with no service or
// network started. Topic cases share a fixture whose three metrics serve the topics it makes. They
// change a topic through Put or DeleteIfVersionsMatch, then compare its entries, update log and
// byte totals with each other and with the metrics. Subscriber cases build a record from a list of
// registrations and read back its processed versions and transient entries. The last case does so
// from several threads at once.
typedef Statestore::Topic Topic;
typedef Statestore::Subscriber Subscriber;
typedef Statestore::TopicVersion TopicVersion;

class TopicTest : public testing::Test {
 protected:
  TopicTest()
    : key_size_(metrics_.CreateAndRegisterPrimitiveMetric<int64_t>("key-size", 0)),
      value_size_(metrics_.CreateAndRegisterPrimitiveMetric<int64_t>("value-size", 0)),
      topic_size_(metrics_.CreateAndRegisterPrimitiveMetric<int64_t>("topic-size", 0)) {}

  // Topics made here get the same three metric pointers, so the metrics add up over the topics of
  // a test.
  Topic NewTopic(const std::string& name) {
    return Topic(name, key_size_, value_size_, topic_size_);
  }

  // Checks what must hold of a topic after any change: the log holds one
  // record per key, at the key's version; its largest version is the last
  // version; the totals are the sums over the entries.
  static void ExpectConsistent(const Topic& topic) {
    // Equal sizes, together with the lookup of each entry below, make the match one to one. A
    // record left behind at a key's older version would make the log the larger of the two.
    EXPECT_EQ(topic.entries().size(), topic.topic_update_log().size());
    int64_t keys = 0;
    int64_t values = 0;
    for (const auto& entry : topic.entries()) {
      keys += entry.first.size();
      values += entry.second.value().size();
      auto record = topic.topic_update_log().find(entry.second.version());
      // Must be an ASSERT, since the next line dereferences the iterator. It leaves only this
      // helper, and the calling test goes on.
      ASSERT_NE(topic.topic_update_log().end(), record) << entry.first;
      EXPECT_EQ(entry.first, record->second);
    }
    EXPECT_EQ(keys, topic.total_key_size_bytes());
    EXPECT_EQ(values, topic.total_value_size_bytes());
    if (topic.topic_update_log().empty()) {
      // An empty log means that nothing was ever written: a deleted key keeps its entry and its
      // log record.
      EXPECT_EQ(0u, topic.last_version());
    } else {
      EXPECT_EQ(topic.last_version(), topic.topic_update_log().rbegin()->first);
    }
  }

  // Zeroes the metrics when the topics that counted in them are gone.
  void ResetMetrics() {
    key_size_->Update(0);
    value_size_->Update(0);
    topic_size_->Update(0);
  }

  // The metrics equal the totals of 'topics'.
  void ExpectMetrics(const std::vector<const Topic*>& topics) {
    int64_t keys = 0;
    int64_t values = 0;
    for (const Topic* topic : topics) {
      keys += topic->total_key_size_bytes();
      values += topic->total_value_size_bytes();
    }
    EXPECT_EQ(keys, key_size_->value());
    EXPECT_EQ(values, value_size_->value());
    EXPECT_EQ(keys + values, topic_size_->value());
  }

  // Declared before the pointers because members are initialized in declaration order, and the
  // constructor obtains the pointers by calling into this object.
  Metrics metrics_;
  Metrics::PrimitiveMetric<int64_t>* key_size_;
  Metrics::PrimitiveMetric<int64_t>* value_size_;
  Metrics::PrimitiveMetric<int64_t>* topic_size_;
};

TEST_F(TopicTest, NewTopicIsEmptyAtVersionZero) {
  Topic topic = NewTopic("orvex-membership");
  EXPECT_EQ("orvex-membership", topic.id());
  EXPECT_EQ(0u, topic.last_version());
  EXPECT_TRUE(topic.entries().empty());
  EXPECT_TRUE(topic.topic_update_log().empty());
  EXPECT_EQ(0, topic.total_key_size_bytes());
  EXPECT_EQ(0, topic.total_value_size_bytes());
  ExpectMetrics({&topic});
}

// Versions are counted per topic, not per key: the first write of "b" gets 2 because "a" took 1.
TEST_F(TopicTest, EveryPutTakesTheNextVersion) {
  Topic topic = NewTopic("t");
  EXPECT_EQ(1u, topic.Put("a", "value-a"));
  EXPECT_EQ(2u, topic.Put("b", "value-b"));
  EXPECT_EQ(2u, topic.last_version());
  EXPECT_EQ("value-a", topic.entries().at("a").value());
  EXPECT_EQ(1u, topic.entries().at("a").version());
  ExpectConsistent(topic);
  ExpectMetrics({&topic});
}

// Put does not skip an unchanged value. The key's record moves from version 1 to 2, and the totals
// stay at 1 because the rewritten entry is not counted twice.
TEST_F(TopicTest, SameValueTwiceMakesANewVersionWithOneLogRecord) {
  Topic topic = NewTopic("t");
  EXPECT_EQ(1u, topic.Put("k", "v"));
  EXPECT_EQ(2u, topic.Put("k", "v"));
  ASSERT_EQ(1u, topic.topic_update_log().size());
  EXPECT_EQ(2u, topic.topic_update_log().begin()->first);
  EXPECT_EQ("k", topic.topic_update_log().begin()->second);
  EXPECT_EQ(1u, topic.entries().size());
  EXPECT_EQ(1, topic.total_key_size_bytes());
  EXPECT_EQ(1, topic.total_value_size_bytes());
  ExpectConsistent(topic);
  ExpectMetrics({&topic});
}

TEST_F(TopicTest, EmptyValueMakesATombstoneThatALaterPutRevives) {
  Topic topic = NewTopic("t");
  topic.Put("key", "abc");
  topic.Put("other", "de");
  // "key" and "other" make 3 + 5 = 8 key bytes, "abc" and "de" make 3 + 2 = 5 value bytes.
  ASSERT_EQ(8, topic.total_key_size_bytes());
  ASSERT_EQ(5, topic.total_value_size_bytes());

  EXPECT_EQ(3u, topic.Put("key", Statestore::TopicEntry::NULL_VALUE));
  EXPECT_EQ(8, topic.total_key_size_bytes());
  // Only the 3 bytes of "abc" go, leaving 5 - 3 = 2. The tombstone still holds its key, so the key
  // bytes stay at 8.
  EXPECT_EQ(2, topic.total_value_size_bytes());
  EXPECT_EQ(2u, topic.entries().size());
  EXPECT_EQ("", topic.entries().at("key").value());
  EXPECT_EQ(3u, topic.entries().at("key").version());
  ExpectConsistent(topic);
  ExpectMetrics({&topic});

  EXPECT_EQ(4u, topic.Put("key", "xy"));
  EXPECT_EQ(8, topic.total_key_size_bytes());
  // The revived value adds 2 to the 2 left by "de". Its key was counted all along and is not added
  // again.
  EXPECT_EQ(4, topic.total_value_size_bytes());
  ExpectConsistent(topic);
  ExpectMetrics({&topic});
}

// A conditional delete takes effect only at the version the key holds now. That the version is in
// the log is not enough: 2 is there, but belongs to "b", so "a" at 2 is left alone.
TEST_F(TopicTest, DeleteIfVersionsMatchDeletesOnlyAtTheCurrentVersion) {
  struct Case {
    const char* name;
    std::string key;
    TopicVersion version;
    bool deletes;
  };
  // Before each case: "a" written at 1 and again at 3, "b" at 2.
  const Case cases[] = {
      {"stale version", "a", 1, false},
      {"version of another key", "a", 2, false},
      {"version not yet reached", "a", 4, false},
      {"absent key", "c", 3, false},
      {"current version", "a", 3, true},
      {"current version of the other key", "b", 2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetMetrics();
    Topic topic = NewTopic("t");
    topic.Put("a", "first");
    topic.Put("b", "bee");
    topic.Put("a", "second");
    // A copy, not a reference, because the delete changes the topic's own log in place.
    const Statestore::TopicUpdateLog log_before = topic.topic_update_log();
    const int64_t keys_before = topic.total_key_size_bytes();
    const int64_t values_before = topic.total_value_size_bytes();
    const size_t entries_before = topic.entries().size();
    // Read before the delete, which empties the value. The count guards at(), which throws for the
    // absent key "c". For "a" this is the 6 bytes of "second", so the value total goes from 9 to
    // 3.
    const size_t deleted_length =
        topic.entries().count(c.key) > 0 ? topic.entries().at(c.key).value().size() : 0;

    topic.DeleteIfVersionsMatch(c.version, c.key);

    // Holds on both paths, since a delete that takes effect turns the entry into a tombstone and
    // does not remove it.
    EXPECT_EQ(keys_before, topic.total_key_size_bytes());
    EXPECT_EQ(entries_before, topic.entries().size());
    if (c.deletes) {
      // A delete is itself a write and takes the next version, 4 after the three Puts. The key's
      // record moves there, so its former version is gone from the log.
      EXPECT_EQ(4u, topic.last_version());
      EXPECT_EQ(Statestore::TopicEntry::NULL_VALUE, topic.entries().at(c.key).value());
      EXPECT_EQ(4u, topic.entries().at(c.key).version());
      EXPECT_EQ(0u, topic.topic_update_log().count(c.version));
      EXPECT_EQ(values_before - static_cast<int64_t>(deleted_length),
                topic.total_value_size_bytes());
    } else {
      // A refused delete uses up no version and leaves no tombstone for a key that was never
      // written.
      EXPECT_EQ(3u, topic.last_version());
      EXPECT_EQ(log_before, topic.topic_update_log());
      EXPECT_EQ(values_before, topic.total_value_size_bytes());
      EXPECT_EQ(0u, topic.entries().count("c"));
    }
    ExpectConsistent(topic);
    ExpectMetrics({&topic});
  }
}

TEST_F(TopicTest, DeletingEveryKeyLeavesTombstonesAndKeySizes) {
  Topic topic = NewTopic("t");
  std::vector<std::pair<std::string, TopicVersion>> written;
  for (const char* key : {"k1", "key2", "third-key"}) {
    written.emplace_back(key, topic.Put(key, std::string(10, 'x')));
  }
  const int64_t keys = topic.total_key_size_bytes();
  // One deleted by a subscriber's empty write, the others conditionally.
  topic.Put("k1", "");
  // "k1" now stands at 4, so its remembered version 1 no longer matches and that call does
  // nothing. "key2" and "third-key" still match and become tombstones at 5 and 6, hence the last
  // version 6 below.
  for (const auto& w : written) topic.DeleteIfVersionsMatch(w.second, w.first);
  EXPECT_EQ(3u, topic.entries().size());
  EXPECT_EQ(0, topic.total_value_size_bytes());
  EXPECT_EQ(keys, topic.total_key_size_bytes());
  EXPECT_EQ(6u, topic.last_version());
  ExpectConsistent(topic);
  ExpectMetrics({&topic});
}

TEST_F(TopicTest, MetricsHoldTheSumsOverAllTopics) {
  Topic first = NewTopic("first");
  Topic second = NewTopic("second");
  first.Put("aa", "1234");
  second.Put("b", "12");
  second.Put("c", "123456");
  first.Put("aa", "");
  // Version 2 is counted within the second topic alone, where "c" was its second write. The Puts
  // into the first topic do not shift it.
  second.DeleteIfVersionsMatch(2, "c");
  EXPECT_EQ(2 + 1 + 1, key_size_->value());
  // Of 4 + 2 + 6 value bytes only "12" is left, while the key bytes of both tombstones still
  // count.
  EXPECT_EQ(2, value_size_->value());
  ExpectMetrics({&first, &second});
}

// A null metric stops the process at construction, before any Put could use it. EXPECT_DEATH runs
// the statement in a child process, so the test program itself goes on.
TEST(TopicDeathTest, MetricsAreRequired) {
  EXPECT_DEATH(Topic("t", nullptr, nullptr, nullptr), "key_size_metric_ != nullptr");
}

TUniqueId RegistrationId(int64_t hi, int64_t lo) {
  TUniqueId id;
  id.hi = hi;
  id.lo = lo;
  return id;
}

TNetworkAddress Address(const std::string& host, int32_t port) {
  TNetworkAddress address;
  address.hostname = host;
  address.port = port;
  return address;
}

// Each pair is a topic name and its transient flag. Order and duplicates are kept, so a test can
// register one topic twice.
std::vector<TTopicRegistration> Registrations(
    const std::vector<std::pair<std::string, bool>>& topics) {
  std::vector<TTopicRegistration> result;
  for (const auto& topic : topics) {
    TTopicRegistration registration;
    registration.topic_name = topic.first;
    registration.is_transient = topic.second;
    result.push_back(registration);
  }
  return result;
}

TEST(SubscriberTest, RecordFollowsItsRegisteredTopicsFromVersionZero) {
  Subscriber subscriber("orvexd@host:22000", RegistrationId(1, 2), Address("host", 23000),
                        Registrations({{"orvex-membership", true},
                                       {"catalog-update", false},
                                       {"twice", false},
                                       {"twice", true}}));
  EXPECT_EQ("orvexd@host:22000", subscriber.id());
  EXPECT_EQ(RegistrationId(1, 2), subscriber.registration_id());
  EXPECT_EQ(Address("host", 23000), subscriber.network_address());
  Subscriber::Topics topics = subscriber.subscribed_topics();
  ASSERT_EQ(3u, topics.size());
  EXPECT_TRUE(topics.at("orvex-membership").is_transient);
  EXPECT_FALSE(topics.at("catalog-update").is_transient);
  EXPECT_TRUE(topics.at("twice").is_transient);  // the last registration wins
  for (const auto& topic : topics) {
    EXPECT_EQ(Subscriber::TOPIC_INITIAL_VERSION, topic.second.last_version) << topic.first;
    EXPECT_EQ(0u, subscriber.LastTopicVersionProcessed(topic.first));
  }
  EXPECT_TRUE(subscriber.transient_entries().empty());
}

TEST(SubscriberTest, ProcessedVersions) {
  Subscriber subscriber("s", RegistrationId(1, 2), Address("h", 1),
                        Registrations({{"followed", false}}));
  // A topic that is not followed reads as 0, the same as a followed one with nothing processed
  // yet.
  EXPECT_EQ(0u, subscriber.LastTopicVersionProcessed("not-followed"));
  subscriber.SetLastTopicVersionProcessed("followed", 7);
  EXPECT_EQ(7u, subscriber.LastTopicVersionProcessed("followed"));
  // The version may also be set back: the setter stores what it is given and does not insist on
  // growth.
  subscriber.SetLastTopicVersionProcessed("followed", 0);
  EXPECT_EQ(0u, subscriber.LastTopicVersionProcessed("followed"));

  // A topic not followed before is followed from then on, not transient.
  subscriber.SetLastTopicVersionProcessed("not-followed", 5);
  EXPECT_EQ(5u, subscriber.LastTopicVersionProcessed("not-followed"));
  Subscriber::Topics topics = subscriber.subscribed_topics();
  ASSERT_EQ(2u, topics.size());
  EXPECT_FALSE(topics.at("not-followed").is_transient);
  // For a topic that is not followed this call would end the process, so returning at all shows
  // that the topic is now followed. Nothing is remembered because it is not transient.
  subscriber.AddTransientUpdate("not-followed", "k", 6);
  EXPECT_TRUE(subscriber.transient_entries().empty());
}

TEST(SubscriberTest, OnlyWritesIntoTransientTopicsAreRemembered) {
  Subscriber subscriber("s", RegistrationId(1, 2), Address("h", 1),
                        Registrations({{"transient", true}, {"lasting", false}}));
  subscriber.AddTransientUpdate("lasting", "k", 1);
  EXPECT_TRUE(subscriber.transient_entries().empty());

  subscriber.AddTransientUpdate("transient", "k", 2);
  subscriber.AddTransientUpdate("transient", "other", 3);
  // Entries are keyed by topic and key together, so this replaces version 2 of "k" with 4 and
  // leaves "other" at 3.
  subscriber.AddTransientUpdate("transient", "k", 4);
  Subscriber::TransientEntryMap entries = subscriber.transient_entries();
  ASSERT_EQ(2u, entries.size());
  EXPECT_EQ(4u, entries.at({"transient", "k"}));
  EXPECT_EQ(3u, entries.at({"transient", "other"}));
}

TEST(SubscriberDeathTest, WriteIntoATopicNotFollowedStops) {
  Subscriber subscriber("s", RegistrationId(1, 2), Address("h", 1),
                        Registrations({{"transient", true}}));
  EXPECT_DEATH(subscriber.AddTransientUpdate("elsewhere", "k", 1),
               "Subscriber s wrote topic elsewhere, which it does not follow");
}

// The worker serving a registration moves its versions and adds transient
// entries while others read them.
TEST(SubscriberTest, ConcurrentWriterAndReaders) {
  Subscriber subscriber("s", RegistrationId(1, 2), Address("h", 1),
                        Registrations({{"t", true}}));
  const TopicVersion kLast = 2000;
  // Atomic because all three readers may set it.
  std::atomic<bool> backwards{false};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      TopicVersion seen = 0;
      // Ends because the writer's last step sets "t" to kLast. A reader may miss versions in
      // between or see one twice, but must not see a smaller one after a larger.
      while (seen < kLast) {
        TopicVersion now = subscriber.LastTopicVersionProcessed("t");
        if (now < seen) backwards = true;
        seen = now;
        // The results are dropped on purpose. The calls are here to read both collections while
        // the writer is changing them.
        subscriber.subscribed_topics();
        subscriber.transient_entries();
        // "u" is not registered and only appears halfway through the writer's loop, so this lookup
        // can overlap with the adding of a topic.
        subscriber.LastTopicVersionProcessed("u");
      }
    });
  }
  for (TopicVersion v = 1; v <= kLast; ++v) {
    // The remainder gives ten keys, "key-0" to "key-9", each rewritten 200 times. "key-0" is last
    // written at 2000, which is kLast.
    subscriber.AddTransientUpdate("t", "key-" + std::to_string(v % 10), v);
    if (v == kLast / 2) subscriber.SetLastTopicVersionProcessed("u", v);
    subscriber.SetLastTopicVersionProcessed("t", v);
  }
  // The threads hold references to locals of this test, so they must finish before those go away.
  // Joining also makes the final checks see settled values.
  for (std::thread& reader : readers) reader.join();
  EXPECT_FALSE(backwards);
  EXPECT_EQ(10u, subscriber.transient_entries().size());
  EXPECT_EQ(kLast, subscriber.transient_entries().at({"t", "key-0"}));
}

}  // namespace
}  // namespace orvex
