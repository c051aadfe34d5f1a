// Copyright (c) the Orvex developers.
//
// The subscriber against a scripted statestore served in this process on a
// loopback port of the kernel's choosing: the test decides what each
// registration is answered and sends the updates itself.

#include "statestore/statestore-subscriber.h"

#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include "common/mutex.h"
#include "generated/StatestoreService.h"
#include "generated/StatestoreSubscriber.h"
#include "rpc/rpc-test-util.h"
#include "rpc/thrift-client.h"
#include "rpc/thrift-server.h"
#include "util/debug-util.h"
#include "util/network-util.h"
#include "util/test-util.h"

namespace orvex {
namespace {

// Answers each registration with the status the test set and registration
// ids 1:1, 2:2, ...; keeps every request.
class FakeStatestore : public StatestoreServiceIf {
 public:
  void RegisterSubscriber(TRegisterSubscriberResponse& response,
                          const TRegisterSubscriberRequest& params) override {
    {
      MutexLock l(&lock_);
      requests_.push_back(params);
    }
    if (hold_replies_) held_.wait();
    MutexLock l(&lock_);
    TUniqueId id;
    id.__set_hi(static_cast<int64_t>(requests_.size()));
    id.__set_lo(static_cast<int64_t>(requests_.size()));
    response.__set_registration_id(id);
    reply_status_.ToThrift(&response.status);
  }

  void set_reply_status(const Status& status) {
    MutexLock l(&lock_);
    reply_status_ = status;
  }

  // Until ReleaseReplies, registrations are received and not answered.
  void HoldReplies() { hold_replies_ = true; }
  void ReleaseReplies() {
    hold_replies_ = false;
    release_.set_value();
  }

  std::vector<TRegisterSubscriberRequest> requests() {
    MutexLock l(&lock_);
    return requests_;
  }

  size_t num_requests() {
    MutexLock l(&lock_);
    return requests_.size();
  }

 private:
  std::atomic<bool> hold_replies_{false};
  std::promise<void> release_;
  std::shared_future<void> held_ = release_.get_future().share();
  Mutex lock_;
  Status reply_status_ GUARDED_BY(lock_);
  std::vector<TRegisterSubscriberRequest> requests_ GUARDED_BY(lock_);
};

TUniqueId Id(int64_t n) {
  TUniqueId id;
  id.__set_hi(n);
  id.__set_lo(n);
  return id;
}

TTopicDelta Delta(const std::string& topic, const std::string& key) {
  TTopicDelta delta;
  delta.__set_topic_name(topic);
  TTopicItem item;
  item.__set_key(key);
  item.__set_value("v");
  delta.topic_entries.push_back(item);
  delta.__set_is_delta(true);
  return delta;
}

class StatestoreSubscriberTest : public testing::Test {
 protected:
  void SetUp() override {
    InitRpcTestEnvironment();
    FLAGS_statestore_subscriber_timeout_seconds = 30;
    FLAGS_statestore_subscriber_cnxn_attempts = 1;
    FLAGS_statestore_subscriber_cnxn_retry_interval_ms = 0;
    statestore_ = std::make_shared<FakeStatestore>();
    server_.reset(new ThriftServer("StatestoreService",
                                   std::make_shared<StatestoreServiceProcessor>(statestore_), 0));
    ASSERT_TRUE(server_->Start().ok());
  }

  void TearDown() override {
    subscriber_.reset();
    server_->StopForTesting();
    FLAGS_statestore_subscriber_timeout_seconds = 30;
  }

  void MakeSubscriber() {
    subscriber_.reset(new StatestoreSubscriber("sub-1", MakeNetworkAddress("127.0.0.1", 0),
                                               MakeNetworkAddress("127.0.0.1", server_->port()),
                                               &metrics_));
  }

  // Sends one UpdateState to the subscriber's service, as the statestore
  // does; 'registration_id' null sends none.
  TUpdateStateResponse SendUpdate(const TUniqueId* registration_id,
                                  const std::vector<TTopicDelta>& deltas) {
    ThriftClient<StatestoreSubscriberClient> client("127.0.0.1",
                                                    subscriber_->heartbeat_port());
    Status status = client.Open();
    CHECK(status.ok()) << status.GetErrorMsg();
    TUpdateStateRequest request;
    for (const TTopicDelta& delta : deltas) request.topic_deltas[delta.topic_name] = delta;
    if (registration_id != nullptr) request.__set_registration_id(*registration_id);
    TUpdateStateResponse response;
    client.iface()->UpdateState(response, request);
    return response;
  }

  template <typename T>
  T MetricOf(const std::string& key) {
    auto* metric = dynamic_cast<Metrics::Metric<T>*>(metrics_.FindMetric(key));
    CHECK(metric != nullptr) << key;
    return metric->value();
  }

  Metrics metrics_;
  std::shared_ptr<FakeStatestore> statestore_;
  std::unique_ptr<ThriftServer> server_;
  std::unique_ptr<StatestoreSubscriber> subscriber_;
};

// Both callbacks of a topic run, in the order added, on every update, and
// what they append goes back in the reply; the topic is registered once with
// the last call's transient flag, at the port the kernel chose.
TEST_F(StatestoreSubscriberTest, TopicAddedTwiceRegistersOnceAndRunsBothCallbacks) {
  MakeSubscriber();
  std::vector<std::string> calls;
  auto callback = [&calls](const std::string& name) {
    return [&calls, name](const StatestoreSubscriber::TopicDeltaMap& deltas,
                          std::vector<TTopicDelta>* updates) {
      auto it = deltas.find("t");
      calls.push_back(name + (it == deltas.end() ? "-none" : "-" + it->second.topic_entries[0].key));
      updates->push_back(Delta("t", name));
    };
  };
  ASSERT_TRUE(subscriber_->AddTopic("t", true, callback("first")).ok());
  ASSERT_TRUE(subscriber_->AddTopic("t", false, callback("second")).ok());
  ASSERT_TRUE(subscriber_->AddTopic("other", true, callback("third")).ok());
  ASSERT_TRUE(subscriber_->Start().ok());

  std::vector<TRegisterSubscriberRequest> requests = statestore_->requests();
  ASSERT_EQ(1u, requests.size());
  EXPECT_EQ("sub-1", requests[0].subscriber_id);
  EXPECT_EQ("127.0.0.1", requests[0].subscriber_location.hostname);
  EXPECT_NE(0, requests[0].subscriber_location.port);
  EXPECT_EQ(subscriber_->heartbeat_port(), requests[0].subscriber_location.port);
  std::map<std::string, bool> registered;
  for (const TTopicRegistration& r : requests[0].topic_registrations) {
    EXPECT_TRUE(registered.emplace(r.topic_name, r.is_transient).second) << r.topic_name;
  }
  EXPECT_EQ((std::map<std::string, bool>{{"t", false}, {"other", true}}), registered);
  EXPECT_TRUE(MetricOf<bool>("statestore-subscriber.connected"));
  EXPECT_EQ("1:1", MetricOf<std::string>("statestore-susbcriber.registration-id"));
  EXPECT_NE(nullptr, metrics_.FindMetric("statestore-subscriber.topic-t.processing-time-s"));

  TUniqueId id = Id(1);
  TUpdateStateResponse response = SendUpdate(&id, {Delta("t", "k1")});
  EXPECT_EQ(TStatusCode::OK, response.status.status_code);
  ASSERT_TRUE(response.__isset.skipped);
  EXPECT_FALSE(response.skipped);
  // The topics' order is the table's; within "t" the order added.
  auto first = std::find(calls.begin(), calls.end(), "first-k1");
  ASSERT_NE(calls.end(), first);
  ASSERT_NE(calls.end(), first + 1);
  EXPECT_EQ("second-k1", *(first + 1));
  EXPECT_EQ(1, std::count(calls.begin(), calls.end(), "third-k1"));
  EXPECT_EQ(3u, calls.size());
  EXPECT_EQ(3u, response.topic_updates.size());

  Status late = subscriber_->AddTopic("late", true, callback("late"));
  EXPECT_FALSE(late.ok());
  EXPECT_EQ("Subscriber already started, can't add new topic", late.GetErrorMsg());
  EXPECT_EQ(nullptr, metrics_.FindMetric("statestore-subscriber.topic-late.processing-time-s"));
}

// Before a registration id is known any id is accepted; afterwards another
// id (or none) is refused, runs no callback and is no heartbeat.
TEST_F(StatestoreSubscriberTest, ForeignRegistrationIdIsRefused) {
  MakeSubscriber();
  int calls = 0;
  ASSERT_TRUE(subscriber_
                  ->AddTopic("t", true,
                             [&calls](const StatestoreSubscriber::TopicDeltaMap&,
                                      std::vector<TTopicDelta>*) { ++calls; })
                  .ok());
  bool skipped = true;
  std::vector<TTopicDelta> updates;
  EXPECT_TRUE(subscriber_->UpdateState({}, Id(7), &updates, &skipped).ok());
  EXPECT_FALSE(skipped);
  EXPECT_EQ(1, calls);

  ASSERT_TRUE(subscriber_->Start().ok());
  TUniqueId foreign = Id(2);
  TUpdateStateResponse response = SendUpdate(&foreign, {Delta("t", "k")});
  EXPECT_NE(TStatusCode::OK, response.status.status_code);
  ASSERT_EQ(1u, response.status.error_msgs.size());
  EXPECT_EQ("Unexpected registration ID: 2:2, was expecting: 1:1", response.status.error_msgs[0]);
  EXPECT_FALSE(response.skipped);
  EXPECT_TRUE(response.topic_updates.empty());
  EXPECT_EQ(1, calls);

  response = SendUpdate(nullptr, {Delta("t", "k")});
  EXPECT_NE(TStatusCode::OK, response.status.status_code);
  EXPECT_EQ(1, calls);

  TUniqueId own = Id(1);
  response = SendUpdate(&own, {Delta("t", "k")});
  EXPECT_EQ(TStatusCode::OK, response.status.status_code);
  EXPECT_EQ(2, calls);
}

// While one update is in its callbacks, another is answered at once with
// skipped set, runs nothing, and counts as a heartbeat from the statestore.
TEST_F(StatestoreSubscriberTest, ConcurrentUpdateIsSkippedAndCountsAsHeartbeat) {
  MakeSubscriber();
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> calls{0};
  ASSERT_TRUE(subscriber_
                  ->AddTopic("t", true,
                             [&](const StatestoreSubscriber::TopicDeltaMap&,
                                 std::vector<TTopicDelta>*) {
                               if (calls++ == 0) {
                                 entered.set_value();
                                 released.wait();
                               }
                             })
                  .ok());
  // Never started, so nothing but these updates reaches the detector.
  ASSERT_EQ(FailureDetector::UNKNOWN, subscriber_->statestore_state());

  std::thread first([this]() {
    bool skipped = true;
    std::vector<TTopicDelta> updates;
    EXPECT_TRUE(subscriber_->UpdateState({}, Id(1), &updates, &skipped).ok());
    EXPECT_FALSE(skipped);
  });
  entered.get_future().wait();
  // The first update holds the lock and has not recorded its heartbeat yet.
  EXPECT_EQ(FailureDetector::UNKNOWN, subscriber_->statestore_state());

  bool skipped = false;
  std::vector<TTopicDelta> updates;
  EXPECT_TRUE(subscriber_->UpdateState({}, Id(1), &updates, &skipped).ok());
  EXPECT_TRUE(skipped);
  EXPECT_TRUE(updates.empty());
  EXPECT_EQ(1, calls.load());
  EXPECT_EQ(FailureDetector::OK, subscriber_->statestore_state());

  release.set_value();
  first.join();
  EXPECT_EQ(1, calls.load());
}

// A refused first registration is returned by Start, yet the recovery thread
// runs: once the statestore has been silent for the time-out, it registers.
TEST_F(StatestoreSubscriberTest, FailedFirstRegistrationIsRetriedByRecovery) {
  FLAGS_statestore_subscriber_timeout_seconds = 1;
  MakeSubscriber();
  ASSERT_TRUE(subscriber_
                  ->AddTopic("t", true,
                             [](const StatestoreSubscriber::TopicDeltaMap&,
                                std::vector<TTopicDelta>*) {})
                  .ok());
  statestore_->set_reply_status(Status("no room"));
  Status status = subscriber_->Start();
  EXPECT_FALSE(status.ok());
  EXPECT_EQ("no room", status.GetErrorMsg());
  EXPECT_FALSE(MetricOf<bool>("statestore-subscriber.connected"));
  EXPECT_EQ("N/A", MetricOf<std::string>("statestore-subscriber.last-recovery-time"));

  statestore_->set_reply_status(Status::OK);
  ASSERT_TRUE(WaitFor([this]() { return statestore_->num_requests() >= 2; }));
  ASSERT_TRUE(WaitFor([this]() { return MetricOf<bool>("statestore-subscriber.connected"); }));
  EXPECT_EQ("2:2", MetricOf<std::string>("statestore-susbcriber.registration-id"));
  EXPECT_TRUE(WaitFor([this]() {
    return MetricOf<std::string>("statestore-subscriber.last-recovery-time") != "N/A";
  }));
}

// A statestore that stops sending updates is registered with again; the new
// registration id replaces the old one, whose updates are then refused.
TEST_F(StatestoreSubscriberTest, SilentStatestoreLeadsToNewRegistration) {
  FLAGS_statestore_subscriber_timeout_seconds = 1;
  MakeSubscriber();
  ASSERT_TRUE(subscriber_
                  ->AddTopic("t", false,
                             [](const StatestoreSubscriber::TopicDeltaMap&,
                                std::vector<TTopicDelta>*) {})
                  .ok());
  ASSERT_TRUE(subscriber_->Start().ok());
  ASSERT_EQ(PrintId(Id(1)), PrintId(subscriber_->registration_id()));

  ASSERT_TRUE(WaitFor([this]() { return statestore_->num_requests() >= 2; }));
  ASSERT_TRUE(WaitFor([this]() { return PrintId(subscriber_->registration_id()) == "2:2"; }));
  std::vector<TRegisterSubscriberRequest> requests = statestore_->requests();
  EXPECT_EQ(requests[0].subscriber_location, requests[1].subscriber_location);
  ASSERT_EQ(1u, requests[1].topic_registrations.size());
  EXPECT_FALSE(requests[1].topic_registrations[0].is_transient);

  TUniqueId old_id = Id(1);
  EXPECT_NE(TStatusCode::OK, SendUpdate(&old_id, {}).status.status_code);
  TUniqueId new_id = Id(2);
  EXPECT_EQ(TStatusCode::OK, SendUpdate(&new_id, {}).status.status_code);
}

// A statestore that takes the registration and never answers (stopped, or a
// half-open connection) does not hold the subscriber: the call fails after
// the time-out, once retried, and the failure is returned.
TEST_F(StatestoreSubscriberTest, UnansweredRegistrationFailsAfterTimeout) {
  FLAGS_statestore_subscriber_timeout_seconds = 1;
  MakeSubscriber();
  statestore_->HoldReplies();
  Status status = subscriber_->Start();
  EXPECT_FALSE(status.ok());
  // The call and its one repeat on a new connection.
  EXPECT_EQ(2u, statestore_->num_requests());
  EXPECT_FALSE(MetricOf<bool>("statestore-subscriber.connected"));
  EXPECT_EQ("N/A", MetricOf<std::string>("statestore-susbcriber.registration-id"));
  statestore_->ReleaseReplies();
}

// After the statestore restarts, the cached connection is dead: recovery's
// registration reopens it and registers with the new statestore.
TEST_F(StatestoreSubscriberTest, RestartedStatestoreIsRegisteredWithAgain) {
  FLAGS_statestore_subscriber_timeout_seconds = 1;
  MakeSubscriber();
  ASSERT_TRUE(subscriber_->Start().ok());
  int port = server_->port();
  server_->StopForTesting();
  auto restarted = std::make_shared<FakeStatestore>();
  server_.reset(new ThriftServer("StatestoreService",
                                 std::make_shared<StatestoreServiceProcessor>(restarted), port));
  ASSERT_TRUE(server_->Start().ok());
  ASSERT_TRUE(WaitFor([&restarted]() { return restarted->num_requests() >= 1; }));
  EXPECT_TRUE(WaitFor([this]() { return MetricOf<bool>("statestore-subscriber.connected"); }));
  EXPECT_EQ(1u, statestore_->num_requests());
}

// The subscriber's port is already taken: Start returns the error and
// registers nothing.
TEST_F(StatestoreSubscriberTest, ServiceThatCannotListenRegistersNothing) {
  subscriber_.reset(new StatestoreSubscriber(
      "sub-1", MakeNetworkAddress("127.0.0.1", server_->port()),
      MakeNetworkAddress("127.0.0.1", server_->port()), &metrics_));
  EXPECT_FALSE(subscriber_->Start().ok());
  EXPECT_EQ(0u, statestore_->num_requests());
}

}  // namespace
}  // namespace orvex
