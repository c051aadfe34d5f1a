// Copyright (c) the Orvex developers.
//
// What the admission tests and their hostile publisher share: limits,
// statistics and topic entries made in one line, and a pool service whose
// answers the test sets.

#ifndef ORVEX_SCHEDULING_ADMISSION_TEST_UTIL_H
#define ORVEX_SCHEDULING_ADMISSION_TEST_UTIL_H

#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <glog/logging.h>

#include "rpc/thrift-util.h"
#include "scheduling/admission-controller.h"
#include "scheduling/request-pool-service.h"

namespace orvex {

inline TPoolConfigResult Limits(int64_t max_requests, int64_t max_queued, int64_t mem_limit) {
  TPoolConfigResult c;
  c.max_requests = max_requests;
  c.max_queued = max_queued;
  c.mem_limit = mem_limit;
  return c;
}

inline TPoolStats Stats(int64_t running, int64_t queued, int64_t usage, int64_t estimate) {
  TPoolStats s;
  s.num_running = running;
  s.num_queued = queued;
  s.mem_usage = usage;
  s.mem_estimate = estimate;
  return s;
}

inline std::string Serialized(const TPoolStats& s) {
  ThriftSerializer serializer(false, 1024);
  std::string out;
  CHECK(serializer.Serialize(s, &out).ok());
  return out;
}

inline TTopicItem Item(const std::string& key, const std::string& value) {
  TTopicItem item;
  item.key = key;
  item.value = value;
  return item;
}

inline TTopicItem Item(const std::string& key, const TPoolStats& s) { return Item(key, Serialized(s)); }

inline StatestoreSubscriber::TopicDeltaMap Delta(const std::vector<TTopicItem>& items,
                                          const std::vector<std::string>& deletions = {},
                                          bool is_delta = true) {
  TTopicDelta d;
  d.topic_name = AdmissionController::ORVEX_REQUEST_QUEUE_TOPIC;
  d.topic_entries = items;
  d.topic_deletions = deletions;
  d.is_delta = is_delta;
  StatestoreSubscriber::TopicDeltaMap m;
  m[d.topic_name] = d;
  return m;
}

// Limits per pool, set by the test; an error for pools named in 'failing'.
class FakePools : public RequestPoolService {
 public:
  Status GetPoolConfig(const std::string& pool, TPoolConfigResult* config) override {
    std::lock_guard<std::mutex> l(lock);
    ++calls;
    if (failing.count(pool) > 0) return Status("no limits for " + pool);
    auto it = limits.find(pool);
    *config = it == limits.end() ? Limits(-1, 10, -1) : it->second;
    return Status::OK;
  }
  void Set(const std::string& pool, const TPoolConfigResult& c) {
    std::lock_guard<std::mutex> l(lock);
    limits[pool] = c;
  }
  std::mutex lock;
  std::map<std::string, TPoolConfigResult> limits;
  std::set<std::string> failing;
  int calls = 0;
};

// Polls 'cond' every 'poll_ms' until it holds; the limit only guards
// against a hang.
template <typename F>
bool Eventually(F cond, int poll_ms = 1) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(poll_ms));
  }
  return true;
}

}  // namespace orvex

#endif
