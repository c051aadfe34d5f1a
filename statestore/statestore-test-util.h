// Copyright (c) the Orvex developers.
//
// Test subscribers for the statestore: each serves the subscriber service
// on a loopback port of its own, records the updates it gets and answers
// them as its script says.

#ifndef ORVEX_STATESTORE_STATESTORE_TEST_UTIL_H
#define ORVEX_STATESTORE_STATESTORE_TEST_UTIL_H

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <glog/logging.h>

#include "common/status.h"
#include "generated/StatestoreService_types.h"
#include "generated/StatestoreSubscriber.h"
#include "generated/Types_types.h"
#include "rpc/thrift-server.h"

namespace orvex {

// One update as a test subscriber saw it.
struct Call {
  int64_t start_ms = 0;
  // When the subscriber had its reply ready.
  int64_t end_ms = 0;
  TUpdateStateRequest request;

  const TTopicDelta& delta(const std::string& topic) const {
    auto it = request.topic_deltas.find(topic);
    CHECK(it != request.topic_deltas.end()) << "no delta for " << topic;
    return it->second;
  }
};

// Serves the subscriber service on a loopback port of its own, records each
// update and answers it with what the current script returns (by default an
// accepted reply without writes).
class TestSubscriber : public StatestoreSubscriberIf {
 public:
  typedef std::function<void(const TUpdateStateRequest&, TUpdateStateResponse*)> Script;

  TestSubscriber() { SetScript(nullptr); }

  ~TestSubscriber() override { Stop(); }

  // Serves 'self' (this subscriber) on a port the kernel chooses.
  Status Start(const std::shared_ptr<TestSubscriber>& self) {
    server_.reset(new ThriftServer("test-subscriber",
                                   std::make_shared<StatestoreSubscriberProcessor>(self), 0));
    return server_->Start();
  }

  void Stop() {
    Release();
    if (server_ != nullptr) {
      server_->StopForTesting();
      server_.reset();
    }
  }

  TNetworkAddress address() const {
    TNetworkAddress address;
    address.hostname = "127.0.0.1";
    address.port = server_->port();
    return address;
  }

  // 'script' null: accept every update and write nothing.
  void SetScript(Script script) {
    std::lock_guard<std::mutex> l(lock_);
    script_ = script ? script : [](const TUpdateStateRequest&, TUpdateStateResponse* response) {
      response->status.status_code = TStatusCode::OK;
    };
  }

  // From now on every update waits until Release().
  void Hang() {
    std::lock_guard<std::mutex> l(lock_);
    hang_ = true;
  }

  void Release() {
    std::lock_guard<std::mutex> l(lock_);
    hang_ = false;
    cv_.notify_all();
  }

  // Values are replaced by their lengths in the record (large updates would
  // be kept twice).
  void DropValues() {
    std::lock_guard<std::mutex> l(lock_);
    keep_values_ = false;
  }

  // Only the times of the updates are recorded, not the requests.
  void RecordTimesOnly() {
    std::lock_guard<std::mutex> l(lock_);
    record_requests_ = false;
  }

  void UpdateState(TUpdateStateResponse& response, const TUpdateStateRequest& params) override;

  std::vector<Call> calls() {
    std::lock_guard<std::mutex> l(lock_);
    return calls_;
  }

  size_t num_calls() {
    std::lock_guard<std::mutex> l(lock_);
    return calls_.size();
  }

  // Updates that reached the subscriber, answered or not (a hung one too).
  size_t num_arrivals() {
    std::lock_guard<std::mutex> l(lock_);
    return num_arrivals_;
  }

  // Waits up to 60 s until at least 'n' updates have been answered (fewer
  // stop the process) and returns the updates.
  std::vector<Call> WaitForCalls(size_t n);

 private:
  std::unique_ptr<ThriftServer> server_;
  std::mutex lock_;
  std::condition_variable cv_;
  Script script_;
  bool hang_ = false;
  size_t num_arrivals_ = 0;
  bool keep_values_ = true;
  bool record_requests_ = true;
  std::vector<Call> calls_;
};

TTopicRegistration Registration(const std::string& topic, bool is_transient);
TTopicItem Item(const std::string& key, const std::string& value);

}  // namespace orvex

#endif
