// Copyright (c) the Orvex developers.
//
// A statestore subscriber in a process of its own that writes hostile
// entries into the request queue topic of a running pennard, as a faulty or
// malicious daemon could (the statestore checks neither keys nor values):
// values that do not deserialize, negative fields, fields near 2^63 under
// three daemon ids, pool names with markup, quotes and NUL, and then
// --publisher_flood_pools distinct pools, a batch per update so that no
// reply exceeds what the statestore reads. Touches --publisher_done_file
// once everything was sent, then stays registered until killed.

#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include <gflags/gflags.h>
#include <glog/logging.h>

#include "common/init.h"
#include "scheduling/admission-controller.h"
#include "scheduling/admission-test-util.h"
#include "statestore/statestore-subscriber.h"
#include "util/metrics.h"
#include "util/network-util.h"
#include "util/time.h"

DEFINE_string(publisher_statestore_address, "127.0.0.1:24000", "The statestore to write to.");
DEFINE_string(publisher_done_file, "", "Created once every entry was sent.");
DEFINE_int32(publisher_flood_pools, 100000, "Distinct pools written after the hostile entries.");
DEFINE_int32(publisher_batch, 2000, "Entries per update.");

namespace orvex {
namespace {

std::string Value(int64_t running, int64_t queued, int64_t usage, int64_t estimate) {
  return Serialized(Stats(running, queued, usage, estimate));
}

std::vector<std::vector<TTopicItem>> Batches() {
  const int64_t near_max = std::numeric_limits<int64_t>::max() - 10;
  std::vector<TTopicItem> first = {
      Item("garbage!orvexd@evil:1", "\x0b\x00\x01not thrift"),
      Item("garbage!orvexd@evil:2", ""),
      Item("negative!orvexd@evil:1", Value(-5, 0, 0, 0)),
      Item("negative!orvexd@evil:2", Value(1, 0, 0, std::numeric_limits<int64_t>::min())),
      Item("negative!orvexd@evil:3", Value(2, 1, 0, 0)),
      Item("big!orvexd@evil:1", Value(near_max, near_max, near_max, near_max)),
      Item("big!orvexd@evil:2", Value(near_max, near_max, near_max, near_max)),
      Item("big!orvexd@evil:3", Value(near_max, near_max, near_max, near_max)),
      Item("work!orvexd@evil:1", Value(0, 0, 0, 0)),
      Item("!orvexd@evil:1", Value(1, 1, 1, 1)),
      Item("nodelimiter", Value(1, 1, 1, 1)),
      Item("trailing!", Value(1, 1, 1, 1)),
      Item("<script>alert('x')</script>!orvexd@evil:1", Value(1, 0, 0, 0)),
      Item("q\"uote'!orvexd@evil:1", Value(1, 0, 0, 0)),
      Item(std::string("n\0ul", 4) + "!orvexd@evil:1", Value(1, 0, 0, 0)),
  };
  std::vector<std::vector<TTopicItem>> batches = {first};
  std::vector<TTopicItem> batch;
  for (int i = 0; i < FLAGS_publisher_flood_pools; ++i) {
    batch.push_back(Item("flood" + std::to_string(i) + "!orvexd@evil:1", Value(1, 0, 0, 0)));
    if (static_cast<int>(batch.size()) == FLAGS_publisher_batch) {
      batches.push_back(std::move(batch));
      batch.clear();
    }
  }
  if (!batch.empty()) batches.push_back(std::move(batch));
  return batches;
}

}  // namespace
}  // namespace orvex

int main(int argc, char** argv) {
  orvex::InitCommonRuntime(argc, argv, false);
  std::vector<std::vector<orvex::TTopicItem>> batches = orvex::Batches();
  size_t next = 0;
  bool done_written = false;
  orvex::Metrics metrics;
  orvex::StatestoreSubscriber subscriber(
      "hostile-publisher", orvex::MakeNetworkAddress("127.0.0.1", 0),
      orvex::MakeNetworkAddress(FLAGS_publisher_statestore_address), &metrics);
  orvex::Status status = subscriber.AddTopic(
      orvex::AdmissionController::ORVEX_REQUEST_QUEUE_TOPIC, true,
      [&](const orvex::StatestoreSubscriber::TopicDeltaMap&,
          std::vector<orvex::TTopicDelta>* updates) {
        if (next < batches.size()) {
          orvex::TTopicDelta delta;
          delta.topic_name = orvex::AdmissionController::ORVEX_REQUEST_QUEUE_TOPIC;
          delta.topic_entries = batches[next++];
          updates->push_back(delta);
        } else if (!done_written && !FLAGS_publisher_done_file.empty()) {
          // The last batch went out with the previous reply.
          FILE* f = fopen(FLAGS_publisher_done_file.c_str(), "w");
          if (f != nullptr) fclose(f);
          done_written = true;
        }
      });
  CHECK(status.ok()) << status.GetErrorMsg();
  status = subscriber.Start();
  if (!status.ok()) LOG(WARNING) << "First registration failed: " << status.GetErrorMsg();
  while (true) orvex::SleepForMs(1000);
}
