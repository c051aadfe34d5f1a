// Copyright (c) the Orvex developers.

#include "statestore/statestore-test-util.h"

#include "util/test-util.h"
#include "util/time.h"

namespace orvex {

// Answers each update with the current script, then records it as a Call. An update counts in
// num_arrivals() before any wait, but in num_calls(), which WaitForCalls() waits on, only once its
// reply is ready.
void TestSubscriber::UpdateState(TUpdateStateResponse& response,
                                 const TUpdateStateRequest& params) {
  Call call;
  // Taken before the wait below, so a hung update's span includes the time until Release().
  call.start_ms = MonotonicMillis();
  Script script;
  {
    std::unique_lock<std::mutex> l(lock_);
    ++num_arrivals_;
    cv_.wait(l, [this] { return !hang_; });
    // Copied so the script runs without lock_: a slow one blocks neither calls() nor SetScript().
    script = script_;
  }
  script(params, &response);
  call.end_ms = MonotonicMillis();
  std::lock_guard<std::mutex> l(lock_);
  if (record_requests_) {
    call.request = params;
    if (!keep_values_) {
      for (auto& delta : call.request.topic_deltas) {
        for (TTopicItem& item : delta.second.topic_entries) {
          // A value of 1048576 bytes is recorded as "1048576".
          item.value = std::to_string(item.value.size());
        }
      }
    }
  }
  calls_.push_back(std::move(call));
}

std::vector<Call> TestSubscriber::WaitForCalls(size_t n) {
  CHECK(WaitFor([&] { return num_calls() >= n; }))
      << "only " << num_calls() << " of " << n << " updates";
  // Read afresh, so it may hold more than 'n' updates.
  return calls();
}

TTopicRegistration Registration(const std::string& topic, bool is_transient) {
  TTopicRegistration registration;
  registration.topic_name = topic;
  registration.is_transient = is_transient;
  return registration;
}

TTopicItem Item(const std::string& key, const std::string& value) {
  TTopicItem item;
  item.key = key;
  item.value = value;
  return item;
}

}  // namespace orvex
