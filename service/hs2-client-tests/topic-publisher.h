// Copyright (c) the Orvex developers.
//
// A statestore subscriber of the test's own on a real pennard, which writes
// into topics that the daemons follow: the statestore takes writes from any
// registered subscriber, so this is what an outsider who reaches pennard can
// publish. The deltas handed to Publish go out in the reply to the next
// update, once each (entries in 'topic_entries', deletion keys in
// 'topic_deletions'); the test then watches the daemons.
//
//   TopicPublisher p("hostile", cluster.pennard().port("statestore"));
//   p.AddTopic("orvex-membership", true);
//   p.Publish(delta);
//   ASSERT_EQ("", p.Start());

#ifndef ORVEX_SERVICE_HS2_CLIENT_TESTS_TOPIC_PUBLISHER_H
#define ORVEX_SERVICE_HS2_CLIENT_TESTS_TOPIC_PUBLISHER_H

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "generated/StatestoreService_types.h"
#include "rpc/rpc-test-util.h"
#include "statestore/statestore-subscriber.h"
#include "util/metrics.h"
#include "util/network-util.h"

namespace orvex {
namespace e2e {

class TopicPublisher {
 public:
  TopicPublisher(const std::string& id, int statestore_port) {
    InitRpcTestEnvironment();
    subscriber_.reset(new StatestoreSubscriber(id, MakeNetworkAddress("127.0.0.1", 0),
                                               MakeNetworkAddress("127.0.0.1", statestore_port),
                                               &metrics_));
  }
  ~TopicPublisher() { Stop(); }

  // Follows 'topic' (its writes vanish with this registration when
  // 'transient'); only before Start.
  std::string AddTopic(const std::string& topic, bool transient) {
    Status status = subscriber_->AddTopic(
        topic, transient,
        [this](const StatestoreSubscriber::TopicDeltaMap&, std::vector<TTopicDelta>* updates) {
          std::lock_guard<std::mutex> l(lock_);
          for (TTopicDelta& d : pending_) updates->push_back(std::move(d));
          sent_ += pending_.size();
          pending_.clear();
        });
    return status.ok() ? "" : status.GetErrorMsg();
  }

  // Sent with the reply to the next update (before or after Start).
  void Publish(TTopicDelta delta) {
    std::lock_guard<std::mutex> l(lock_);
    pending_.push_back(std::move(delta));
  }

  std::string Start() {
    Status status = subscriber_->Start();
    return status.ok() ? "" : status.GetErrorMsg();
  }

  // Deltas handed to a reply so far.
  size_t sent() {
    std::lock_guard<std::mutex> l(lock_);
    return sent_;
  }

  // Ends the registration's service (its transient writes vanish once
  // pennard has missed its heartbeats).
  void Stop() {
    if (subscriber_ != nullptr) subscriber_->StopForTesting();
  }

 private:
  Metrics metrics_;
  std::unique_ptr<StatestoreSubscriber> subscriber_;
  std::mutex lock_;
  std::vector<TTopicDelta> pending_;
  size_t sent_ = 0;
};

}  // namespace e2e
}  // namespace orvex

#endif  // ORVEX_SERVICE_HS2_CLIENT_TESTS_TOPIC_PUBLISHER_H
