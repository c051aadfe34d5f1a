// Copyright (c) the Orvex developers.
//
// The statestore's topic protocol, seen from scripted subscribers: an
// in-process statestore updates test subscribers that serve the subscriber
// service on loopback ports and answer as each test tells them. Also its
// registration through the statestore service and its pages.

#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gflags/gflags.h>
#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>

#include "generated/StatestoreService.h"
#include "generated/StatestoreSubscriber.h"
#include "httpd/test-client.h"
#include "rpc/rpc-test-util.h"
#include "rpc/thrift-client.h"
#include "rpc/thrift-server.h"
#include "statestore/statestore.h"
#include "statestore/statestore-test-util.h"
#include "util/debug-util.h"
#include "util/log-capture.h"
#include "util/metrics.h"
#include "util/test-util.h"
#include "util/time.h"
#include "util/webserver.h"

DECLARE_string(webserver_interface);
DECLARE_int32(webserver_port);
DECLARE_string(webserver_doc_root);

namespace orvex {
namespace {

// A reply's delta that writes 'items' and deletes 'deletions' in 'topic'.
TTopicDelta Writes(const std::string& topic, std::vector<TTopicItem> items,
                   std::vector<std::string> deletions = {}) {
  TTopicDelta delta;
  delta.topic_name = topic;
  delta.topic_entries = std::move(items);
  delta.topic_deletions = std::move(deletions);
  delta.is_delta = true;
  return delta;
}

// A reply that writes 'items' and deletes 'deletions' in 'topic'.
TestSubscriber::Script WriteOnce(const std::string& topic, std::vector<TTopicItem> items,
                                 std::vector<std::string> deletions = {}) {
  // Updates may arrive on several connections (after a time-out).
  auto done = std::make_shared<std::atomic<bool>>(false);
  return [=](const TUpdateStateRequest&, TUpdateStateResponse* response) {
    response->status.status_code = TStatusCode::OK;
    if (done->exchange(true)) return;
    response->topic_updates.push_back(Writes(topic, items, deletions));
  };
}

std::vector<std::string> Keys(const TTopicDelta& delta) {
  std::vector<std::string> keys;
  for (const TTopicItem& item : delta.topic_entries) keys.push_back(item.key);
  return keys;
}

// An entry of 'value_size' bytes of 'fill': with keys of 2 bytes and the
// default size, 100 bytes an entry.
TTopicItem entry(const std::string& key, size_t value_size = 98, char fill = 'v') {
  return Item(key, std::string(value_size, fill));
}

// One step of a bound's table: the bound, the deltas a writer's replies
// carry, whether they apply and the topics' total size afterwards.
struct BoundStep {
  const char* what;
  int64_t bound;
  std::vector<TTopicDelta> deltas;
  bool applies;
  int64_t size_after;
};

class StatestoreTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { InitRpcTestEnvironment(); }

  void SetUp() override {
    FLAGS_statestore_heartbeat_frequency_ms = kIntervalMs;
    metrics_.reset(new Metrics());
    statestore_.reset(new Statestore(metrics_.get()));
  }

  void TearDown() override {
    // The statestore first: its workers may be calling the subscribers.
    statestore_.reset();
    for (auto& subscriber : subscribers_) subscriber->Stop();
  }

  std::shared_ptr<TestSubscriber> NewSubscriber() {
    auto subscriber = std::make_shared<TestSubscriber>();
    Status status = subscriber->Start(subscriber);
    EXPECT_TRUE(status.ok()) << status.GetErrorMsg();
    subscribers_.push_back(subscriber);
    return subscriber;
  }

  TUniqueId Register(const std::string& id, const std::shared_ptr<TestSubscriber>& subscriber,
                     const std::vector<TTopicRegistration>& topics) {
    TUniqueId registration_id;
    Status status =
        statestore_->RegisterSubscriber(id, subscriber->address(), topics, &registration_id);
    EXPECT_TRUE(status.ok()) << status.GetErrorMsg();
    return registration_id;
  }

  std::set<std::string> LiveBackends() {
    auto* metric = dynamic_cast<SetMetric<std::string>*>(
        metrics_->FindMetric("statestore.live-backends.list"));
    CHECK(metric != nullptr);
    return metric->value();
  }

  // A new statestore that reads the flags as they are now.
  void RestartStatestore() {
    statestore_.reset();
    metrics_.reset(new Metrics());
    statestore_.reset(new Statestore(metrics_.get()));
  }

  // Walks 'steps' against one writer whose every reply carries the current
  // step's deltas into 'topics', with the bound 'set_bound' sets: each step
  // applies or is refused (counted in 'refusals_metric') as it says and
  // leaves the topics' total size as it says, and the writer stays
  // registered. A reader that follows every topic is updated throughout
  // and sees exactly the writes that applied.
  void RunBoundSteps(const std::vector<BoundStep>& steps, const std::vector<std::string>& topics,
                     const std::string& refusals_metric,
                     const std::function<void(int64_t)>& set_bound) {
    std::vector<TTopicRegistration> registrations;
    for (const std::string& topic : topics) registrations.push_back(Registration(topic, false));
    auto reader = NewSubscriber();
    Register("reader", reader, registrations);
    auto writer = NewSubscriber();
    auto lock = std::make_shared<std::mutex>();
    auto deltas = std::make_shared<std::vector<TTopicDelta>>();
    // Every reply carries the current step's writes, so a step may apply more
    // than once: each repeats writes that leave the size as it is.
    writer->SetScript([=](const TUpdateStateRequest&, TUpdateStateResponse* response) {
      response->status.status_code = TStatusCode::OK;
      std::lock_guard<std::mutex> l(*lock);
      response->topic_updates = *deltas;
    });
    Register("writer", writer, registrations);

    // What the reader must end up with: the writes of the steps that apply.
    // By topic and key.
    std::map<std::pair<std::string, std::string>, std::string> expected;
    for (const BoundStep& step : steps) {
      SCOPED_TRACE(step.what);
      int64_t refusals = 0;
      set_bound(step.bound);
      {
        std::lock_guard<std::mutex> l(*lock);
        *deltas = step.deltas;
      }
      // A subscriber's updates follow one another: the next call may still
      // carry the last step's writes, the one after carries this step's and
      // the third starts once they have been applied (or refused).
      const size_t calls = writer->num_calls();
      ASSERT_TRUE(WaitFor([&] { return writer->num_calls() >= calls + 2; }));
      refusals = MetricValue(metrics_.get(), refusals_metric);
      ASSERT_TRUE(WaitFor([&] { return writer->num_calls() >= calls + 3; }));
      EXPECT_EQ(step.size_after, MetricValue(metrics_.get(), "statestore.total-topic-size-bytes"));
      const int64_t now_refused =
          MetricValue(metrics_.get(), refusals_metric);
      if (step.applies) {
        EXPECT_EQ(refusals, now_refused);
        for (const TTopicDelta& delta : step.deltas) {
          for (const TTopicItem& item : delta.topic_entries) {
            expected[{delta.topic_name, item.key}] = item.value;
          }
          for (const std::string& key : delta.topic_deletions) {
            expected.erase({delta.topic_name, key});
          }
        }
      } else {
        // Every reply of the step is refused, the ones to come as well.
        EXPECT_TRUE(WaitFor([&] {
          return MetricValue(metrics_.get(), refusals_metric) > refusals;
        }));
      }
      // The writer keeps its registration.
      EXPECT_EQ(1u, LiveBackends().count("writer"));
    }
    {
      std::lock_guard<std::mutex> l(*lock);
      deltas->clear();
    }

    // The reader went on being updated throughout and saw exactly the writes
    // that applied.
    const size_t reader_calls = reader->num_calls();
    std::vector<Call> seen = reader->WaitForCalls(reader_calls + 2);
    EXPECT_GT(reader_calls, steps.size());
    std::map<std::pair<std::string, std::string>, std::string> folded;
    for (const std::string& topic : topics) {
      for (const Call& call : seen) {
        const TTopicDelta& delta = call.delta(topic);
        if (!delta.is_delta) {
          for (auto it = folded.begin(); it != folded.end();) {
            it = it->first.first == topic ? folded.erase(it) : std::next(it);
          }
        }
        for (const TTopicItem& item : delta.topic_entries) folded[{topic, item.key}] = item.value;
        for (const std::string& key : delta.topic_deletions) folded.erase({topic, key});
      }
    }
    EXPECT_EQ(expected, folded);

  }

  static constexpr int kIntervalMs = 100;

  gflags::FlagSaver flag_saver_;
  // Before every thread of the test and gone after them: it sets the
  // verbosity flag, which logging threads read.
  LogCapture log_;
  std::unique_ptr<Metrics> metrics_;
  std::vector<std::shared_ptr<TestSubscriber>> subscribers_;
  std::unique_ptr<Statestore> statestore_;
};

TEST_F(StatestoreTest, FirstUpdateIsFullAndUnchangedTopicsGetEmptyDeltas) {
  auto writer = NewSubscriber();
  writer->SetScript(WriteOnce("known", {Item("k", "v")}));
  Register("writer", writer, {Registration("known", false)});
  ASSERT_TRUE(WaitFor([&] { return writer->num_calls() >= 2; }));
  auto subscriber = NewSubscriber();
  Register("reader", subscriber, {Registration("known", false), Registration("new", true)});
  EXPECT_EQ(1u, LinesWith(&log_, "Creating new topic: ''new' on behalf of subscriber: 'reader")
                    .size());
  EXPECT_EQ(2u, LinesWith(&log_, "Creating new topic").size());

  std::vector<Call> calls = subscriber->WaitForCalls(3);
  EXPECT_EQ(2u, calls[0].request.topic_deltas.size());
  EXPECT_TRUE(calls[0].request.__isset.registration_id);
  for (const char* topic : {"known", "new"}) {
    SCOPED_TRACE(topic);
    const TTopicDelta& first = calls[0].delta(topic);
    EXPECT_EQ(topic, first.topic_name);
    EXPECT_FALSE(first.is_delta);
    EXPECT_TRUE(first.__isset.from_version);
    EXPECT_EQ(0, first.from_version);
    EXPECT_TRUE(first.topic_deletions.empty());
    for (size_t i = 1; i < calls.size(); ++i) {
      const TTopicDelta& next = calls[i].delta(topic);
      EXPECT_EQ(calls[i - 1].delta(topic).to_version, next.from_version);
      EXPECT_EQ(next.from_version, next.to_version);
      EXPECT_TRUE(next.topic_entries.empty());
      EXPECT_TRUE(next.topic_deletions.empty());
    }
  }
  EXPECT_EQ(std::vector<std::string>{"k"}, Keys(calls[0].delta("known")));
  EXPECT_EQ(1, calls[0].delta("known").to_version);
  EXPECT_TRUE(calls[1].delta("known").is_delta);
  // Never written: no version to start a delta from.
  EXPECT_TRUE(calls[0].delta("new").topic_entries.empty());
  EXPECT_EQ(0, calls[0].delta("new").to_version);
  EXPECT_FALSE(calls[1].delta("new").is_delta);
}

TEST_F(StatestoreTest, RepliedWritesReachEveryFollowerInVersionOrder) {
  auto writer = NewSubscriber();
  auto reader = NewSubscriber();
  writer->SetScript(WriteOnce("topic", {Item("a", "1"), Item("b", "2")}, {"gone"}));
  Register("writer", writer, {Registration("topic", false)});
  Register("reader", reader, {Registration("topic", false)});

  ASSERT_TRUE(WaitFor([&] {
    for (const Call& call : reader->calls()) {
      if (!call.delta("topic").topic_entries.empty()) return true;
    }
    return false;
  }));
  for (const Call& call : reader->calls()) {
    const TTopicDelta& delta = call.delta("topic");
    if (delta.topic_entries.empty()) continue;
    EXPECT_EQ((std::vector<std::string>{"a", "b"}), Keys(delta));
    EXPECT_EQ("1", delta.topic_entries[0].value);
    // A deletion of a key never written is a tombstone at its own version.
    EXPECT_EQ(std::vector<std::string>{"gone"}, delta.topic_deletions);
    EXPECT_EQ(3, delta.to_version);
    break;
  }
  // The writer's own writes come back to it above the version it was sent.
  std::vector<Call> calls = writer->WaitForCalls(3);
  EXPECT_EQ(0, calls[0].delta("topic").to_version);
  EXPECT_EQ((std::vector<std::string>{"a", "b"}), Keys(calls[1].delta("topic")));
  EXPECT_EQ(0, calls[1].delta("topic").from_version);
}

TEST_F(StatestoreTest, SkippedReplyMovesNothingAndDoublesTheWait) {
  auto writer = NewSubscriber();
  writer->SetScript(WriteOnce("topic", {Item("k", "v")}));
  Register("writer", writer, {Registration("topic", false)});
  auto subscriber = NewSubscriber();
  auto num_replies = std::make_shared<std::atomic<int>>(0);
  subscriber->SetScript([=](const TUpdateStateRequest& request, TUpdateStateResponse* response) {
    response->status.status_code = TStatusCode::OK;
    // Skips the first update that carries the entry.
    if (!request.topic_deltas.at("topic").topic_entries.empty() && (*num_replies)++ == 0) {
      response->__set_skipped(true);
      // Never applied: the reply says skipped.
      TTopicDelta delta;
      delta.topic_name = "topic";
      delta.topic_entries.push_back(Item("ignored", "x"));
      response->topic_updates.push_back(delta);
    }
  });
  // Registered once the entry is there, so its first update carries it.
  ASSERT_TRUE(WaitFor([&] { return writer->num_calls() >= 2; }));
  Register("subscriber", subscriber, {Registration("topic", false)});

  std::vector<Call> calls = subscriber->WaitForCalls(4);
  ASSERT_EQ(1u, calls[0].delta("topic").topic_entries.size());
  // The skipped update is repeated: same base, same entry.
  EXPECT_FALSE(calls[1].delta("topic").is_delta);
  EXPECT_EQ(calls[0].delta("topic").from_version, calls[1].delta("topic").from_version);
  EXPECT_EQ(Keys(calls[0].delta("topic")), Keys(calls[1].delta("topic")));
  EXPECT_GE(calls[1].start_ms - calls[0].end_ms, 2 * kIntervalMs - 1);
  // Then the normal interval, counted from the end of the previous exchange.
  EXPECT_GE(calls[2].start_ms - calls[1].end_ms, kIntervalMs - 1);
  EXPECT_TRUE(calls[2].delta("topic").is_delta);
  EXPECT_TRUE(calls[3].delta("topic").topic_entries.empty());
  for (const Call& call : writer->calls()) {
    for (const TTopicItem& item : call.delta("topic").topic_entries) {
      EXPECT_NE("ignored", item.key);
    }
  }
}

TEST_F(StatestoreTest, ErrorReplyIsNotApplied) {
  auto failing = NewSubscriber();
  failing->SetScript([](const TUpdateStateRequest&, TUpdateStateResponse* response) {
    response->status.status_code = TStatusCode::INTERNAL_ERROR;
    response->status.error_msgs.push_back("callback failed");
    TTopicDelta delta;
    delta.topic_name = "topic";
    delta.topic_entries.push_back(Item("k", "v"));
    response->topic_updates.push_back(delta);
  });
  Register("failing", failing, {Registration("topic", false)});
  auto reader = NewSubscriber();
  Register("reader", reader, {Registration("topic", false)});

  std::vector<Call> calls = failing->WaitForCalls(4);
  reader->WaitForCalls(4);
  for (const Call& call : calls) {
    // Never acknowledged: every update starts from the beginning.
    EXPECT_FALSE(call.delta("topic").is_delta);
    EXPECT_EQ(0, call.delta("topic").to_version);
  }
  for (const Call& call : reader->calls()) {
    EXPECT_TRUE(call.delta("topic").topic_entries.empty());
  }
}

TEST_F(StatestoreTest, FromVersionZeroInAReplyForcesAFullUpdate) {
  auto writer = NewSubscriber();
  writer->SetScript(WriteOnce("topic", {Item("a", "1"), Item("b", "2")}));
  Register("writer", writer, {Registration("topic", false)});
  auto subscriber = NewSubscriber();
  Register("subscriber", subscriber, {Registration("topic", false)});
  // Once it has had everything and acknowledged it:
  ASSERT_TRUE(WaitFor([&] {
    std::vector<Call> calls = subscriber->calls();
    return !calls.empty() && calls.back().delta("topic").is_delta &&
           calls.back().delta("topic").from_version == 2;
  }));
  // When the reply asking for the whole topic was made.
  auto asked_ms = std::make_shared<std::atomic<int64_t>>(0);
  subscriber->SetScript([=](const TUpdateStateRequest&, TUpdateStateResponse* response) {
    response->status.status_code = TStatusCode::OK;
    if (*asked_ms != 0) return;
    *asked_ms = MonotonicMillis();
    TTopicDelta delta;
    delta.topic_name = "topic";
    delta.is_delta = false;
    delta.__set_from_version(0);
    response->topic_updates.push_back(delta);
  });
  // The first update that starts after the reply asking for the whole
  // topic, and the one after it.
  std::vector<Call> calls;
  size_t asked_at = 0;
  ASSERT_TRUE(WaitFor([&] {
    if (*asked_ms == 0) return false;
    calls = subscriber->calls();
    asked_at = 0;
    while (asked_at < calls.size() && calls[asked_at].start_ms <= *asked_ms) ++asked_at;
    return asked_at + 1 < calls.size();
  }));
  const TTopicDelta& full = calls[asked_at].delta("topic");
  EXPECT_FALSE(full.is_delta);
  EXPECT_EQ(0, full.from_version);
  EXPECT_EQ((std::vector<std::string>{"a", "b"}), Keys(full));
  EXPECT_TRUE(calls[asked_at + 1].delta("topic").is_delta);
}

TEST_F(StatestoreTest, MinSubscriberTopicVersionIsTheSlowestFollowers) {
  auto writer = NewSubscriber();
  writer->SetScript(WriteOnce("topic", {Item("a", "1"), Item("b", "2"), Item("c", "3")}));
  Register("writer", writer, {Registration("topic", false)});
  auto slow = NewSubscriber();
  slow->SetScript([](const TUpdateStateRequest&, TUpdateStateResponse* response) {
    response->status.status_code = TStatusCode::OK;
    response->__set_skipped(true);
  });
  Register("slow", slow, {Registration("topic", false)});
  auto other = NewSubscriber();
  Register("other", other, {Registration("other-topic", false)});

  // The writer has acknowledged version 3; the slow one nothing yet.
  ASSERT_TRUE(WaitFor([&] {
    std::vector<Call> calls = writer->calls();
    return !calls.empty() && calls.back().delta("topic").from_version == 3;
  }));
  EXPECT_EQ(0, writer->calls().back().delta("topic").min_subscriber_topic_version);
  // Nobody else follows the other topic.
  EXPECT_EQ(0, other->WaitForCalls(2)[1].delta("other-topic").min_subscriber_topic_version);

  slow->SetScript(nullptr);
  EXPECT_TRUE(WaitFor([&] {
    std::vector<Call> calls = writer->calls();
    return calls.back().delta("topic").min_subscriber_topic_version == 3;
  }));
}

TEST_F(StatestoreTest, ReRegistrationEndsTheOldOneAtOnceAndKeepsTheRate) {
  auto writer = NewSubscriber();
  writer->SetScript(WriteOnce("membership", {Item("writer-key", "x")}));
  TUniqueId first_id = Register("writer", writer, {Registration("membership", true)});
  auto reader = NewSubscriber();
  reader->SetScript(WriteOnce("membership", {Item("reader-key", "y")}));
  Register("reader", reader, {Registration("membership", true)});
  // Both keys are in: the writer has been sent them.
  ASSERT_TRUE(WaitFor([&] {
    std::vector<std::string> keys;
    for (const Call& call : writer->calls()) {
      for (const std::string& key : Keys(call.delta("membership"))) keys.push_back(key);
    }
    return std::count(keys.begin(), keys.end(), "reader-key") == 1 &&
           std::count(keys.begin(), keys.end(), "writer-key") == 1;
  }));

  auto replacement = NewSubscriber();
  TUniqueId second_id = Register("writer", replacement, {Registration("membership", true)});
  EXPECT_FALSE(first_id == second_id);
  const int64_t registered_ms = MonotonicMillis();

  // The old registration's entry was deleted by the registration itself:
  // the new one's first, full update already lists it as deleted.
  std::vector<Call> calls = replacement->WaitForCalls(12);
  const TTopicDelta& first = calls[0].delta("membership");
  EXPECT_EQ(std::vector<std::string>{"writer-key"}, first.topic_deletions);
  EXPECT_EQ(std::vector<std::string>{"reader-key"}, Keys(first));
  EXPECT_TRUE(calls[0].request.registration_id == second_id);

  // One job serves the id: never two updates closer than the interval.
  for (size_t i = 1; i < calls.size(); ++i) {
    EXPECT_TRUE(calls[i].request.registration_id == second_id);
    EXPECT_GE(calls[i].start_ms - calls[i - 1].end_ms, kIntervalMs - 1) << "update " << i;
  }
  // The old address hears at most the update that was in flight.
  size_t late_calls = 0;
  for (const Call& call : writer->calls()) late_calls += call.start_ms > registered_ms;
  EXPECT_LE(late_calls, 1u);
  EXPECT_EQ((std::set<std::string>{"reader", "writer"}), LiveBackends());
  EXPECT_EQ(2, MetricValue(metrics_.get(), "statestore.live-backends"));
}

TEST_F(StatestoreTest, SilentSubscriberFailsInBoundedTimeWhileOthersKeepTheirInterval) {
  FLAGS_statestore_update_rpc_timeout_ms = 300;
  FLAGS_statestore_max_missed_heartbeats = 3;
  FLAGS_statestore_suspect_heartbeats = 1;
  FLAGS_statestore_num_heartbeat_threads = 2;
  RestartStatestore();

  auto hung = NewSubscriber();
  hung->SetScript(WriteOnce("membership", {Item("hung-key", "x")}));
  Register("hung", hung, {Registration("membership", true)});
  auto healthy = NewSubscriber();
  Register("healthy", healthy, {Registration("membership", true)});
  ASSERT_TRUE(WaitFor([&] { return hung->num_calls() >= 2; }));

  hung->Hang();
  const int64_t hung_ms = MonotonicMillis();
  const size_t arrivals_before_hang = hung->num_arrivals();
  ASSERT_TRUE(WaitFor([&] { return LiveBackends().count("hung") == 0; }));
  // Four missed updates, each one call that times out: a time-out is not
  // called again, which would hold the worker for twice the time-out.
  EXPECT_LT(MonotonicMillis() - hung_ms, 20000);
  EXPECT_LE(hung->num_arrivals() - arrivals_before_hang, 4u);
  EXPECT_EQ(1, MetricValue(metrics_.get(), "statestore.live-backends"));

  // Its transient entry went with it.
  std::vector<Call> calls = healthy->WaitForCalls(healthy->num_calls() + 1);
  bool deleted = false;
  for (const Call& call : calls) {
    deleted |= call.delta("membership").topic_deletions == std::vector<std::string>{"hung-key"};
  }
  EXPECT_TRUE(deleted);
  int64_t max_gap_ms = 0;
  for (size_t i = 1; i < calls.size(); ++i) {
    if (calls[i].start_ms < hung_ms) continue;
    max_gap_ms = std::max(max_gap_ms, calls[i].start_ms - calls[i - 1].end_ms);
  }
  // The interval is 100 ms; a worker held by the silent subscriber would
  // leave gaps of the time-out and more.
  EXPECT_LT(max_gap_ms, 1000);
}

// With every heartbeat worker held, each registration's first update waits
// in the queue; once the queue holds the limit, a registration is refused
// and leaves nothing behind, while every registration before it stays.
TEST_F(StatestoreTest, RegistrationRefusedWhenTheHeartbeatQueueIsFull) {
  FLAGS_statestore_num_heartbeat_threads = 1;
  // First updates go to the new-registration pool: with its one worker held
  // by the hanging subscriber, every later first update stays queued.
  FLAGS_statestore_num_probation_heartbeat_threads = 1;
  // The held update must not time out while the queue fills.
  FLAGS_statestore_update_rpc_timeout_ms = 10 * 60 * 1000;
  RestartStatestore();
  auto held = NewSubscriber();
  held->Hang();
  Register("held", held, {Registration("membership", true)});
  ASSERT_TRUE(WaitFor([&] { return held->num_arrivals() == 1; }));

  auto others = NewSubscriber();
  const int limit = static_cast<int>(Statestore::MAX_SUBSCRIBERS);
  for (int i = 0; i < limit; ++i) {
    TUniqueId id;
    Status status = statestore_->RegisterSubscriber("s" + std::to_string(i), others->address(),
                                                    {Registration("membership", true)}, &id);
    ASSERT_TRUE(status.ok()) << i << ": " << status.GetErrorMsg();
  }
  TUniqueId refused_id;
  Status refused = statestore_->RegisterSubscriber(
      "refused", others->address(), {Registration("membership", true)}, &refused_id);
  EXPECT_FALSE(refused.ok());
  EXPECT_EQ("Maximum subscriber limit reached: " + std::to_string(limit), refused.GetErrorMsg());

  std::set<std::string> live = LiveBackends();
  EXPECT_EQ(0u, live.count("refused"));
  EXPECT_EQ(1u, live.count("held"));
  EXPECT_EQ(static_cast<size_t>(limit) + 1, live.size());
  EXPECT_EQ(limit + 1, MetricValue(metrics_.get(), "statestore.live-backends"));

  // The registrations before it are served once the worker is free.
  held->Release();
  ASSERT_TRUE(WaitFor([&] { return held->num_calls() >= 1; }));
  EXPECT_EQ(0u, LiveBackends().count("refused"));
}

TEST_F(StatestoreTest, AFullUpdateOf120MbGoesThrough) {
#if defined(__SANITIZE_THREAD__)
  // About the size of one update, not threads: 120 MB under
  // ThreadSanitizer takes minutes and gigabytes, so it sends a tenth.
  const int kEntries = 12;
#else
  const int kEntries = 120;
#endif
  const std::string value(1024 * 1024, 'v');
  std::vector<TTopicItem> items;
  for (int i = 0; i < kEntries; ++i) items.push_back(Item("key-" + std::to_string(i), value));
  auto writer = NewSubscriber();
  writer->DropValues();
  writer->SetScript(WriteOnce("catalog", std::move(items)));
  // The writer's reply takes its time before its first byte (seconds under
  // a sanitizer), and only an update's own size earns an allowance. The
  // full update gets the cap either way (29 s by default, 30 s here).
  FLAGS_statestore_update_rpc_timeout_ms = 60000;
  RestartStatestore();
  Register("writer", writer, {Registration("catalog", false)});
  ASSERT_TRUE(WaitFor([&] { return writer->num_calls() >= 2; }));
  int64_t key_bytes = 0;
  for (int i = 0; i < kEntries; ++i) key_bytes += ("key-" + std::to_string(i)).size();
  EXPECT_EQ(kEntries * static_cast<int64_t>(value.size()) + key_bytes,
            MetricValue(metrics_.get(), "statestore.total-topic-size-bytes"));

  auto reader = NewSubscriber();
  reader->DropValues();
  Register("reader", reader, {Registration("catalog", false)});
  std::vector<Call> calls = reader->WaitForCalls(2);
  const TTopicDelta& full = calls[0].delta("catalog");
  EXPECT_FALSE(full.is_delta);
  ASSERT_EQ(static_cast<size_t>(kEntries), full.topic_entries.size());
  for (const TTopicItem& item : full.topic_entries) {
    EXPECT_EQ(std::to_string(value.size()), item.value);
  }
  // Accepted: the next one is a delta from the whole topic.
  EXPECT_TRUE(calls[1].delta("catalog").is_delta);
  EXPECT_EQ(kEntries, calls[1].delta("catalog").from_version);
}

// A subscriber that answers every update with a reply that never ends: a
// well-formed start given by the test, then 'filler' again and again, up to
// kMaxBytes a connection or until the statestore stops taking bytes. Its own
// send buffer is small, so what it has sent is close to what the
// statestore has read (and what sits in the statestore's receive buffer).
class EndlessReplySubscriber {
 public:
  static constexpr int64_t kMaxBytes = 128 * 1024 * 1024;

  EndlessReplySubscriber(std::string reply_start, std::string filler)
    : reply_start_(std::move(reply_start)), filler_(std::move(filler)) {
    listen_fd_ = ListenOnFreePort(&port_);
    acceptor_ = std::thread([this] { Accept(); });
  }

  ~EndlessReplySubscriber() {
    stop_ = true;
    shutdown(listen_fd_, SHUT_RDWR);
    acceptor_.join();
    for (std::thread& t : connections_) t.join();
    close(listen_fd_);
  }

  TNetworkAddress address() const {
    TNetworkAddress address;
    address.hostname = "127.0.0.1";
    address.port = port_;
    return address;
  }

  // The most bytes of reply sent on one connection, and the replies the
  // statestore cut short by closing the connection.
  int64_t max_bytes_sent() const { return max_bytes_sent_; }
  int64_t num_replies_ended() const { return num_replies_ended_; }

 private:
  void Accept() {
    while (!stop_) {
      int fd = accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) {
        if (stop_) return;
        continue;
      }
      connections_.emplace_back([this, fd] { Serve(fd); });
    }
  }

  static bool ReadFully(int fd, char* buffer, size_t n) {
    while (n > 0) {
      ssize_t got = read(fd, buffer, n);
      if (got <= 0) return false;
      buffer += got;
      n -= static_cast<size_t>(got);
    }
    return true;
  }

  void Serve(int fd) {
    int send_buffer = 64 * 1024;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof(send_buffer));
    struct timeval timeout = {0, 200 * 1000};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
    // The call's head: version and type, the method name, the sequence
    // number, which the reply repeats. The request's fields stay unread.
    char word[4];
    uint32_t name_length = 0;
    std::string name;
    if (ReadFully(fd, word, 4) && ReadFully(fd, word, 4)) {
      name_length = ntohl(*reinterpret_cast<uint32_t*>(word));
    }
    char seqid[4];
    if (name_length > 0 && name_length < 256) {
      name.resize(name_length);
      if (ReadFully(fd, &name[0], name_length) && ReadFully(fd, seqid, 4)) {
        std::string head = Be32(0x80010002u) + Be32(name_length) + name +
                           std::string(seqid, 4) + reply_start_;
        int64_t sent = 0;
        bool open = Send(fd, head, &sent);
        while (open && !stop_ && sent < kMaxBytes) open = Send(fd, filler_, &sent);
        if (!open) ++num_replies_ended_;
        int64_t most = max_bytes_sent_;
        while (sent > most && !max_bytes_sent_.compare_exchange_weak(most, sent)) {
        }
      }
    }
    close(fd);
  }

  // False once the peer has closed or reset the connection.
  bool Send(int fd, const std::string& bytes, int64_t* sent) {
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n > 0) {
        done += static_cast<size_t>(n);
        *sent += n;
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        if (stop_) return false;
      } else {
        return false;
      }
    }
    return true;
  }

  const std::string reply_start_;
  const std::string filler_;
  int port_ = 0;
  int listen_fd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int64_t> num_replies_ended_{0};
  std::atomic<int64_t> max_bytes_sent_{0};
  std::thread acceptor_;
  // Only the acceptor adds to it; joined after the acceptor.
  std::vector<std::thread> connections_;
};

// Binary-protocol pieces of a reply to UpdateState.
std::string WireString(const std::string& text) {
  return Be32(static_cast<uint32_t>(text.size())) + text;
}
// The result's success field: a response with an OK status, and the head of
// its list of one delta.
std::string ReplyStartWithOneDelta() {
  return FieldHead(12, 0) + FieldHead(12, 1) + FieldHead(8, 1) + Be32(0) + std::string(1, '\0') +
         FieldHead(15, 2) + std::string(1, '\x0c') + Be32(1);
}

TEST_F(StatestoreTest, OversizedRepliesAreRefusedUnreadAndNothingOfThemApplied) {
  const int32_t kLimit = 1024 * 1024;
  FLAGS_statestore_max_subscriber_reply_size = kLimit;
  RestartStatestore();
  const std::string topic = "hostile-topic";
  const std::string item_filler = FieldHead(11, 1) + WireString("key-0000") + FieldHead(11, 2) +
                                  WireString(std::string(1000, 'v')) + std::string(1, '\0');
  struct Case {
    const char* what;
    std::string reply_start;
    std::string filler;
  };
  const std::vector<Case> cases = {
      // A delta's name announces 2 GiB and the bytes keep coming.
      {"string announcing 2 GiB", ReplyStartWithOneDelta() + FieldHead(11, 1) + Be32(0x7fffff00u),
       std::string(64 * 1024, 'x')},
      // Items of 1 KB, each well-formed, a million announced: the reply
      // passes the limit as its bytes arrive.
      {"endless list of items",
       ReplyStartWithOneDelta() + FieldHead(11, 1) + WireString(topic) + FieldHead(15, 2) +
           std::string(1, '\x0c') + Be32(1000000),
       item_filler},
  };
  auto reader = NewSubscriber();
  Register("reader", reader, {Registration(topic, true)});
  int64_t refused_before = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EndlessReplySubscriber hostile(c.reply_start, c.filler);
    TUniqueId registration_id;
    ASSERT_TRUE(statestore_
                    ->RegisterSubscriber("hostile", hostile.address(),
                                         {Registration(topic, true)}, &registration_id)
                    .ok());
    ASSERT_TRUE(WaitFor([&] {
      return MetricValue(metrics_.get(), "statestore.oversized-subscriber-replies") >=
                 refused_before + 3 &&
             hostile.num_replies_ended() >= 3;
    }));
    int64_t refused =
        MetricValue(metrics_.get(), "statestore.oversized-subscriber-replies") - refused_before;
    // The statestore stopped reading near the limit; the kernel's buffers
    // hold a few MB more. Read to the end it would take 128 MiB.
    EXPECT_LT(hostile.max_bytes_sent(), 16 * 1024 * 1024);
    refused_before += refused;
    // Another subscriber is updated meanwhile and sees nothing of it.
    size_t reader_calls = reader->num_calls();
    std::vector<Call> calls = reader->WaitForCalls(reader_calls + 2);
    for (const Call& call : calls) {
      EXPECT_TRUE(call.delta(topic).topic_entries.empty());
      EXPECT_EQ(0, call.delta(topic).to_version);
    }
    EXPECT_EQ(0, MetricValue(metrics_.get(), "statestore.total-topic-size-bytes"));
  }
  std::vector<std::string> errors = LinesWith(&log_, "Reply of subscriber 'hostile' at 127.0.0.1:");
  ASSERT_GE(errors.size(), 6u);
  EXPECT_NE(std::string::npos,
            errors[0].find("refused: larger than 1048576 bytes "
                           "(--statestore_max_subscriber_reply_size); none of its writes is "
                           "applied"))
      << errors[0];
}

TEST_F(StatestoreTest, WellFormedReplyOverTheLimitMovesNoVersionAndASmallerOneApplies) {
  FLAGS_statestore_max_subscriber_reply_size = 1024 * 1024;
  RestartStatestore();
  auto reader = NewSubscriber();
  Register("reader", reader, {Registration("catalog", false)});
  auto writer = NewSubscriber();
  writer->DropValues();
  auto oversized = std::make_shared<std::atomic<bool>>(true);
  writer->SetScript([oversized](const TUpdateStateRequest&, TUpdateStateResponse* response) {
    response->status.status_code = TStatusCode::OK;
    TTopicDelta delta;
    delta.topic_name = "catalog";
    delta.is_delta = true;
    if (*oversized) {
      delta.topic_entries.push_back(Item("big", std::string(3 * 1024 * 1024, 'b')));
    } else {
      delta.topic_entries.push_back(Item("small", "v"));
    }
    response->topic_updates.push_back(delta);
  });
  Register("writer", writer, {Registration("catalog", false)});
  ASSERT_TRUE(WaitFor([&] {
    return MetricValue(metrics_.get(), "statestore.oversized-subscriber-replies") >= 3;
  }));
  // Refused replies move nothing: every update so far is the full topic
  // from version 0, and the topic is empty.
  for (const Call& call : writer->calls()) {
    EXPECT_FALSE(call.delta("catalog").is_delta);
    EXPECT_EQ(0, call.delta("catalog").from_version);
    EXPECT_EQ(0, call.delta("catalog").to_version);
  }
  EXPECT_EQ(0, MetricValue(metrics_.get(), "statestore.total-topic-size-bytes"));

  // The same connection cache serves the writer's smaller reply.
  *oversized = false;
  ASSERT_TRUE(WaitFor([&] {
    for (const Call& call : reader->calls()) {
      if (Keys(call.delta("catalog")) == std::vector<std::string>{"small"}) return true;
    }
    return false;
  }));
  for (const Call& call : reader->calls()) {
    for (const std::string& key : Keys(call.delta("catalog"))) EXPECT_NE("big", key);
  }
  EXPECT_TRUE(LiveBackends().count("writer") == 1);
}

// One step of a subscriber writing into a bounded topic: the deltas its
// replies carry from now on, whether they apply, and the topic's size after.
TEST_F(StatestoreTest, RepliesThatWouldGrowATopicOverItsBoundApplyNothing) {
  const std::string topic = "catalog";
  std::vector<TTopicItem> nine;
  for (int i = 0; i < 9; ++i) nine.push_back(entry("k" + std::to_string(i)));
  const std::string absent(300, 'a');
  const std::vector<BoundStep> steps = {
      {"nine entries", 1000, {Writes(topic, nine)}, true, 900},
      {"a tenth reaches the bound exactly", 1000, {Writes(topic, {entry("k9")})}, true, 1000},
      {"one more byte crosses it", 1000, {Writes(topic, {entry("kx", 1)})}, false, 1000},
      {"a value replaced by one as large, at the bound", 1000,
       {Writes(topic, {entry("k0", 98, 'z')})}, true, 1000},
      {"a value replaced by a smaller one", 1000, {Writes(topic, {entry("k1", 10)})}, true, 912},
      {"a value replaced by a larger one past the bound", 1000,
       {Writes(topic, {entry("k2", 187)})}, false, 912},
      {"a deletion with a larger addition: nothing of it", 1000,
       {Writes(topic, {entry("ky", 200)}, {"k3"})}, false, 912},
      {"deletions only", 1000, {Writes(topic, {}, {"k3", "k4"})}, true, 716},
      {"the refused addition after the deletions", 1000, {Writes(topic, {entry("ky", 200)})},
       true, 918},
      {"deleting a key the topic lacks adds a tombstone", 1000, {Writes(topic, {}, {absent})},
       false, 918},
      {"two deltas of one reply count together", 1000,
       {Writes(topic, {entry("kz", 50)}), Writes(topic, {entry("kw", 50)})}, false, 918},
      {"a topic over the bound that a reply shrinks", 500, {Writes(topic, {}, {"k5"})}, true, 820},
      {"and that a reply leaves as large", 500, {Writes(topic, {entry("k6", 98, 'q')})}, true,
       820},
      {"no bound", 0, {Writes(topic, {entry("big", 5000)})}, true, 820 + 3 + 5000},
  };

  FLAGS_statestore_max_topic_size = 1000;
  RestartStatestore();
  RunBoundSteps(steps, {topic}, "statestore.topic-size-limit-rejections",
                [this](int64_t bound) { statestore_->SetMaxTopicSize(bound); });

  std::vector<std::string> errors = LinesWith(&log_, "Reply of subscriber 'writer' at 127.0.0.1:");
  ASSERT_FALSE(errors.empty());
  EXPECT_NE(std::string::npos, errors[0].find("refused: its writes would grow topic 'catalog' "
                                              "from 1000 to 1003 bytes, over the bound of 1000 "
                                              "bytes (--statestore_max_topic_size); none of its "
                                              "writes is applied"))
      << errors[0];
}

TEST_F(StatestoreTest, RefusedReplyStillGetsTheDeltaBaseItAsksFor) {
  FLAGS_statestore_max_topic_size = 10;
  RestartStatestore();
  auto seed = NewSubscriber();
  seed->SetScript(WriteOnce("catalog", {Item("k", "v")}));
  Register("seed", seed, {Registration("catalog", false)});
  ASSERT_TRUE(WaitFor(
      [&] { return MetricValue(metrics_.get(), "statestore.total-topic-size-bytes") == 2; }));
  auto writer = NewSubscriber();
  // Every reply asks for the whole topic again and writes past the bound.
  writer->SetScript([](const TUpdateStateRequest&, TUpdateStateResponse* response) {
    response->status.status_code = TStatusCode::OK;
    TTopicDelta delta = Writes("catalog", {Item("big", std::string(100, 'b'))});
    delta.__set_from_version(0);
    response->topic_updates.push_back(delta);
  });
  Register("writer", writer, {Registration("catalog", false)});
  ASSERT_TRUE(WaitFor([&] {
    return MetricValue(metrics_.get(), "statestore.topic-size-limit-rejections") >= 3 &&
           writer->num_calls() >= 4;
  }));
  // Without its request the writer's updates after the first would be
  // deltas from the topic's version.
  for (const Call& call : writer->calls()) {
    EXPECT_FALSE(call.delta("catalog").is_delta);
    EXPECT_EQ(std::vector<std::string>{"k"}, Keys(call.delta("catalog")));
  }
  EXPECT_EQ(2, MetricValue(metrics_.get(), "statestore.total-topic-size-bytes"));
}

TEST_F(StatestoreTest, RepliesThatWouldGrowAllTopicsOverTheirBoundApplyNothing) {
  const std::string catalog = "catalog";
  const std::string queue = "queue";
  std::vector<TTopicItem> five;
  std::vector<TTopicItem> four;
  for (int i = 0; i < 5; ++i) five.push_back(entry("c" + std::to_string(i)));
  for (int i = 0; i < 4; ++i) four.push_back(entry("q" + std::to_string(i)));
  const std::vector<BoundStep> steps = {
      {"five entries in one topic, four in the other", 1000,
       {Writes(catalog, five), Writes(queue, four)}, true, 900},
      {"a tenth in the second reaches the bound exactly", 1000, {Writes(queue, {entry("q4")})},
       true, 1000},
      {"one more byte in the first crosses it", 1000, {Writes(catalog, {entry("kx", 1)})}, false,
       1000},
      {"one topic grows by what the other shrinks", 1000,
       {Writes(catalog, {entry("ka", 48)}), Writes(queue, {entry("q0", 48)})}, true, 1000},
      {"one grows by more than the other shrinks: nothing of it", 1000,
       {Writes(catalog, {entry("kb")}), Writes(queue, {}, {"q1"})}, false, 1000},
      {"deletions only", 1000, {Writes(queue, {}, {"q1", "q2"})}, true, 804},
      {"the refused addition after the deletions", 1000, {Writes(catalog, {entry("kb")})}, true,
       904},
      {"topics over a lowered bound that a reply shrinks", 500, {Writes(catalog, {}, {"c1"})},
       true, 806},
      {"no bound", 0, {Writes(queue, {entry("big", 5000)})}, true, 806 + 3 + 5000},
  };
  // Each topic stays far below its own bound.
  FLAGS_statestore_max_topic_size = 1 << 20;
  RestartStatestore();
  RunBoundSteps(steps, {catalog, queue}, "statestore.total-topic-size-limit-rejections",
                [this](int64_t bound) { statestore_->SetMaxTotalTopicSize(bound); });
  EXPECT_EQ(0, MetricValue(metrics_.get(), "statestore.topic-size-limit-rejections"));

  std::vector<std::string> errors = LinesWith(&log_, "Reply of subscriber 'writer' at 127.0.0.1:");
  ASSERT_GE(errors.size(), 2u);
  EXPECT_NE(std::string::npos, errors[0].find("refused: its writes would grow the topics' total "
                                              "size from 1000 to 1003 bytes, over the bound of "
                                              "1000 bytes (--statestore_max_total_topic_size); "
                                              "none of its writes is applied"))
      << errors[0];
  // Growth that the other topic's shrinking does not make up.
  EXPECT_FALSE(LinesWith(&log_, "total size from 1000 to 1002 bytes").empty());
}

TEST_F(StatestoreTest, RegistrationsThatWouldCreateTopicsOverTheBoundAreRefusedWhole) {
  struct Step {
    const char* what;
    int32_t bound;
    std::vector<std::string> topics;
    bool registered;
    int64_t topics_after;
  };
  const std::vector<Step> steps = {
      {"two new topics", 3, {"a", "b"}, true, 2},
      {"one existing and one new reach the bound exactly", 3, {"a", "c"}, true, 3},
      {"one more crosses it: none is created", 3, {"a", "d", "e"}, false, 3},
      {"a topic named twice counts once", 4, {"d", "d"}, true, 4},
      {"only existing topics, under a bound lowered below their number", 2, {"a", "b", "d"}, true,
       4},
      {"no bound", 0, {"e", "f"}, true, 6},
  };
  int64_t refusals = 0;
  int row = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    statestore_->SetMaxTopics(step.bound);
    const std::string id = "sub-" + std::to_string(row++);
    auto subscriber = NewSubscriber();
    std::vector<TTopicRegistration> registrations;
    for (const std::string& topic : step.topics) {
      registrations.push_back(Registration(topic, false));
    }
    TUniqueId registration_id;
    Status status =
        statestore_->RegisterSubscriber(id, subscriber->address(), registrations, &registration_id);
    EXPECT_EQ(step.registered, status.ok()) << status.GetErrorMsg();
    EXPECT_EQ(step.topics_after, MetricValue(metrics_.get(), "statestore.num-topics"));
    if (!step.registered) ++refusals;
    EXPECT_EQ(refusals, MetricValue(metrics_.get(), "statestore.topic-limit-rejections"));
    EXPECT_EQ(step.registered ? 1u : 0u, LiveBackends().count(id));
    if (step.registered) {
      // Updated with every topic it follows.
      std::vector<Call> calls = subscriber->WaitForCalls(1);
      for (const std::string& topic : step.topics) EXPECT_EQ(topic, calls[0].delta(topic).topic_name);
    } else {
      EXPECT_EQ("Registration of subscriber '" + id + "' refused: it would create 2 new topics, "
                "5 in all, over the bound of 3 topics (--statestore_max_topics); none is created",
                status.GetErrorMsg());
      EXPECT_EQ(1u, LinesWith(&log_, status.GetErrorMsg()).size());
    }
  }
  // The refused registration's topics were never made: registered later,
  // they are new.
  EXPECT_EQ(1u, LinesWith(&log_, "Creating new topic: ''e'").size());
}

TEST_F(StatestoreTest, WritesToTopicsNotFollowedNeedFromVersion) {
  auto other = NewSubscriber();
  Register("other", other, {Registration("unfollowed", false)});
  auto writer = NewSubscriber();
  auto replies = std::make_shared<std::atomic<int>>(0);
  writer->SetScript([=](const TUpdateStateRequest&, TUpdateStateResponse* response) {
    response->status.status_code = TStatusCode::OK;
    int reply = (*replies)++;
    if (reply > 1) return;
    TTopicDelta unknown;
    unknown.topic_name = "no-such-topic";
    unknown.topic_entries.push_back(Item("k", "v"));
    response->topic_updates.push_back(unknown);
    TTopicDelta delta;
    delta.topic_name = "unfollowed";
    delta.topic_entries.push_back(Item(reply == 0 ? "skipped" : "applied", "v"));
    // The second reply asks to follow the topic from its start.
    if (reply == 1) delta.__set_from_version(0);
    response->topic_updates.push_back(delta);
    TTopicDelta own;
    own.topic_name = "own";
    own.topic_entries.push_back(Item("mine", "v"));
    response->topic_updates.push_back(own);
  });
  Register("writer", writer, {Registration("own", true)});

  ASSERT_TRUE(WaitFor([&] {
    for (const Call& call : other->calls()) {
      if (!call.delta("unfollowed").topic_entries.empty()) return true;
    }
    return false;
  }));
  std::vector<std::string> keys;
  for (const Call& call : other->calls()) {
    for (const std::string& key : Keys(call.delta("unfollowed"))) keys.push_back(key);
  }
  EXPECT_EQ(std::vector<std::string>{"applied"}, keys);
  // The rest of each reply was applied; the writer now follows the topic.
  std::vector<Call> calls = writer->WaitForCalls(4);
  EXPECT_EQ(std::vector<std::string>{"mine"}, Keys(calls[1].delta("own")));
  EXPECT_EQ(1u, calls.back().request.topic_deltas.count("unfollowed"));
}

TEST_F(StatestoreTest, RegistrationThroughTheService) {
  ThriftServer server("StatestoreService",
                      std::make_shared<StatestoreServiceProcessor>(statestore_->thrift_iface()),
                      0);
  ASSERT_TRUE(server.Start().ok());
  ThriftClient<StatestoreServiceClient> client("127.0.0.1", server.port());
  ASSERT_TRUE(client.Open().ok());
  auto subscriber = NewSubscriber();

  TRegisterSubscriberRequest request;
  request.subscriber_location = subscriber->address();
  request.topic_registrations.push_back(Registration("topic", false));
  TRegisterSubscriberResponse refused;
  client.iface()->RegisterSubscriber(refused, request);
  EXPECT_EQ(TStatusCode::INTERNAL_ERROR, refused.status.status_code);
  EXPECT_EQ(std::vector<std::string>{"Subscriber ID cannot be empty string"},
            refused.status.error_msgs);
  ASSERT_TRUE(refused.__isset.registration_id);
  EXPECT_EQ(0, refused.registration_id.hi);
  EXPECT_EQ(0, refused.registration_id.lo);

  request.subscriber_id = "subscriber";
  TRegisterSubscriberResponse accepted;
  client.iface()->RegisterSubscriber(accepted, request);
  EXPECT_EQ(TStatusCode::OK, accepted.status.status_code);
  EXPECT_FALSE(accepted.registration_id.hi == 0 && accepted.registration_id.lo == 0);
  std::vector<Call> calls = subscriber->WaitForCalls(1);
  EXPECT_TRUE(calls[0].request.registration_id == accepted.registration_id);
  client.Close();
  server.StopForTesting();
}

TEST(StatestoreUpdateTimeoutTest, GrowsWithTheUpdateUpToTheSubscriberTimeout) {
  gflags::FlagSaver flag_saver;
  const int64_t mb = 1024 * 1024;
  struct Case {
    int32_t flag_ms;
    int64_t bytes;
    int32_t expected_ms;
  } cases[] = {
      {5000, 0, 5000},         {5000, 1, 5200},          {5000, mb, 5200},
      {5000, mb + 1, 5400},    {5000, 100 * mb, 25000},  {5000, 120 * mb, 29000},
      {5000, 200 * mb, 30000}, {5000, int64_t{1} << 62, 30000},
      {300, 0, 300},           {0, 100 * mb, 0},         {-1, mb, 0},
  };
  for (const Case& c : cases) {
    FLAGS_statestore_update_rpc_timeout_ms = c.flag_ms;
    EXPECT_EQ(c.expected_ms, Statestore::UpdateRpcTimeoutMs(c.bytes))
        << c.flag_ms << " ms, " << c.bytes << " bytes";
  }
}

TEST_F(StatestoreTest, PagesEscapeIdsAndNamesAndJsonMetricsStillParse) {
  FLAGS_webserver_interface = "127.0.0.1";
  FLAGS_webserver_port = 0;
  FLAGS_webserver_doc_root = "";
  Webserver webserver;
  ASSERT_TRUE(metrics_->Init(&webserver).ok());
  statestore_->RegisterWebpages(&webserver);
  ASSERT_TRUE(webserver.Start().ok());

  const std::string hostile_id = "<b>\"sub\"";
  const std::string hostile_topic = "<b>\"topic\"";
  auto subscriber = NewSubscriber();
  TUniqueId registration_id =
      Register(hostile_id, subscriber, {Registration(hostile_topic, true)});
  subscriber->WaitForCalls(1);

  std::string subscribers = pelloch::GetBody(webserver.bound_port(), "/subscribers");
  EXPECT_NE(std::string::npos, subscribers.find("<h2>Subscribers</h2>"));
  EXPECT_NE(std::string::npos,
            subscribers.find("<tr><td>&lt;b&gt;&quot;sub&quot;</td><td>127.0.0.1:"));
  EXPECT_NE(std::string::npos, subscribers.find(PrintId(registration_id)));
  EXPECT_EQ(std::string::npos, subscribers.find(hostile_id));

  std::string topics = pelloch::GetBody(webserver.bound_port(), "/topics");
  EXPECT_NE(std::string::npos, topics.find("<tr><td>&lt;b&gt;&quot;topic&quot;</td><td>0</td>"
                                           "<td>0</td><td>0</td><td>&lt;b&gt;&quot;sub&quot;"));
  EXPECT_EQ(std::string::npos, topics.find(hostile_topic));
  EXPECT_EQ(std::string::npos, topics.find(hostile_id));

  std::string json = pelloch::GetBody(webserver.bound_port(), "/jsonmetrics");
  rapidjson::Document document;
  document.Parse(json.c_str());
  ASSERT_FALSE(document.HasParseError()) << json;
  ASSERT_TRUE(document.HasMember("statestore.live-backends.list")) << json;
  const rapidjson::Value& list = document["statestore.live-backends.list"];
  ASSERT_TRUE(list.IsArray()) << json;
  ASSERT_EQ(1u, list.Size());
  EXPECT_EQ(hostile_id, list[0].GetString());
  webserver.Stop();
}

}  // namespace
}  // namespace orvex
