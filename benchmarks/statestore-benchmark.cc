// Copyright (c) the Orvex developers.
//
// A bounded load run of one statestore on loopback. Light subscribers (they
// answer every update at once and write nothing) are served by --processes
// child processes, one port each; one more subscriber in this process writes
// --keys distinct keys into the topic they all follow at a given rate. For
// S = 10, 100, 1000 subscribers and 0, 100 and 10000 changed keys per second
// it measures, over --seconds after a warm-up, the mean and the longest time
// between the starts of two updates of one subscriber, and counts the
// lateness warnings. The peer is the model of the heartbeat pool:
//
//   interval = max(heartbeat interval + d, S x d / workers)
//
// with d the mean duration of one update exchange in the same window and 10
// workers: each subscriber waits the interval after its exchange, and the
// workers can serve at most workers / d exchanges per second. The ratio is
// measured over model (1: as the model says).
//
// Then a topic of --big_topic_mb MB is sent in full to a new subscriber: the
// time from its registration until it has the update, and the statestore
// process's peak resident memory during that time above what it held
// before, over the topic's size.
//
//   build/<dir>/benchmarks/statestore-benchmark [--seconds=10] [--processes=4] 2>/dev/null
//
// (The statestore's lateness warnings also go to stderr.)

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gflags/gflags.h>
#include <glog/logging.h>
#include <rapidjson/document.h>

#include "generated/StatestoreSubscriber.h"
#include "rpc/rpc-test-util.h"
#include "rpc/thrift-server.h"
#include "statestore/statestore-test-util.h"
#include "statestore/statestore.h"
#include "util/log-capture.h"
#include "util/metrics.h"
#include "util/time.h"

DEFINE_int32(seconds, 10, "Length of each measured window");
DEFINE_int32(warmup_seconds, 3, "Time before each window (first, full updates)");
DEFINE_int32(processes, 4, "Processes serving the light subscribers");
DEFINE_int32(keys, 10000, "Distinct keys the writer cycles through");
DEFINE_int32(value_bytes, 64, "Bytes of each written value");
DEFINE_int32(big_topic_mb, 100, "Size of the topic sent in full to a new subscriber");
DEFINE_bool(interval_scenarios, true, "Run the interval scenarios (else only the big topic)");

namespace orvex {
namespace {

// Lines between this process and a child, over pipes.
class LineChannel {
 public:
  LineChannel(int in_fd, int out_fd) : in_(fdopen(in_fd, "r")), out_fd_(out_fd) {}

  bool ReadLine(std::string* line) {
    char buffer[256];
    if (fgets(buffer, sizeof(buffer), in_) == nullptr) return false;
    *line = buffer;
    while (!line->empty() && line->back() == '\n') line->pop_back();
    return true;
  }

  void WriteLine(const std::string& line) {
    std::string text = line + "\n";
    CHECK_EQ(write(out_fd_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }

 private:
  FILE* in_;
  int out_fd_;
};

// The child side: one port serving any number of light subscribers, told
// apart by their registration ids.
class HostedSubscribers : public StatestoreSubscriberIf {
 public:
  explicit HostedSubscribers(LineChannel* parent) : parent_(parent) {}

  void UpdateState(TUpdateStateResponse& response, const TUpdateStateRequest& params) override {
    const int64_t now = MonotonicMillis();
    int64_t value_bytes = 0;
    for (const auto& delta : params.topic_deltas) {
      for (const TTopicItem& item : delta.second.topic_entries) value_bytes += item.value.size();
    }
    response.status.status_code = TStatusCode::OK;
    std::lock_guard<std::mutex> l(lock_);
    auto key = std::make_pair(params.registration_id.hi, params.registration_id.lo);
    auto last = last_start_ms_.find(key);
    if (last != last_start_ms_.end()) {
      int64_t interval = now - last->second;
      ++num_intervals_;
      sum_interval_ms_ += interval;
      max_interval_ms_ = std::max(max_interval_ms_, interval);
    }
    last_start_ms_[key] = now;
    if (value_bytes >= (int64_t{FLAGS_big_topic_mb} << 20)) parent_->WriteLine("big");
  }

  // "stats <intervals> <sum ms> <max ms>", then starts afresh.
  std::string TakeStats() {
    std::lock_guard<std::mutex> l(lock_);
    std::string stats = "stats " + std::to_string(num_intervals_) + " " +
                        std::to_string(sum_interval_ms_) + " " +
                        std::to_string(max_interval_ms_);
    num_intervals_ = sum_interval_ms_ = max_interval_ms_ = 0;
    last_start_ms_.clear();
    return stats;
  }

 private:
  LineChannel* parent_;
  std::mutex lock_;
  std::map<std::pair<int64_t, int64_t>, int64_t> last_start_ms_;
  int64_t num_intervals_ = 0;
  int64_t sum_interval_ms_ = 0;
  int64_t max_interval_ms_ = 0;
};

[[noreturn]] void RunChild(int in_fd, int out_fd) {
  InitRpcTestEnvironment();
  LineChannel parent(in_fd, out_fd);
  auto handler = std::make_shared<HostedSubscribers>(&parent);
  ThriftServer server("subscribers", std::make_shared<StatestoreSubscriberProcessor>(handler), 0);
  Status status = server.Start();
  CHECK(status.ok()) << status.GetErrorMsg();
  parent.WriteLine("port " + std::to_string(server.port()));
  std::string line;
  while (parent.ReadLine(&line) && line == "report") parent.WriteLine(handler->TakeStats());
  _exit(0);
}

struct Child {
  pid_t pid;
  int port;
  std::unique_ptr<LineChannel> channel;
};

Child StartChild() {
  int to_child[2], from_child[2];
  CHECK_EQ(pipe(to_child), 0);
  CHECK_EQ(pipe(from_child), 0);
  pid_t pid = fork();
  CHECK_GE(pid, 0);
  if (pid == 0) {
    close(to_child[1]);
    close(from_child[0]);
    RunChild(to_child[0], from_child[1]);
  }
  close(to_child[0]);
  close(from_child[1]);
  Child child{pid, 0, std::unique_ptr<LineChannel>(new LineChannel(from_child[0], to_child[1]))};
  std::string line;
  CHECK(child.channel->ReadLine(&line) && line.rfind("port ", 0) == 0) << line;
  child.port = std::stoi(line.substr(5));
  return child;
}

// Count and mean of "statestore.heartbeat-durations", in seconds.
std::pair<int64_t, double> HeartbeatDurations(Metrics* metrics) {
  std::stringstream json;
  json << "{";
  metrics->FindMetric("statestore.heartbeat-durations")->PrintJson(&json);
  json << "}";
  rapidjson::Document document;
  document.Parse(json.str().c_str());
  CHECK(!document.HasParseError()) << json.str();
  const rapidjson::Value& stats = document["statestore.heartbeat-durations"];
  int64_t count = stats["count"].GetInt64();
  return {count, count == 0 ? 0.0 : stats["mean"].GetDouble()};
}

int64_t ProcStatusKb(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stoll(line.substr(field.size() + 1));
  }
  return -1;
}

TNetworkAddress Loopback(int port) {
  TNetworkAddress address;
  address.hostname = "127.0.0.1";
  address.port = port;
  return address;
}

// Writes 'keys_per_second' changed keys into "churn" with each reply.
std::shared_ptr<TestSubscriber> StartWriter(int keys_per_second) {
  auto writer = std::make_shared<TestSubscriber>();
  Status status = writer->Start(writer);
  CHECK(status.ok()) << status.GetErrorMsg();
  writer->RecordTimesOnly();
  auto last_ms = std::make_shared<int64_t>(MonotonicMillis());
  auto next_key = std::make_shared<int64_t>(0);
  auto carry = std::make_shared<double>(0);
  const std::string value(FLAGS_value_bytes, 'v');
  writer->SetScript([=](const TUpdateStateRequest&, TUpdateStateResponse* response) {
    response->status.status_code = TStatusCode::OK;
    int64_t now = MonotonicMillis();
    *carry += keys_per_second * (now - *last_ms) / 1000.0;
    *last_ms = now;
    if (*carry < 1) return;
    TTopicDelta delta;
    delta.topic_name = "churn";
    for (; *carry >= 1; *carry -= 1) {
      delta.topic_entries.push_back(
          Item("key-" + std::to_string((*next_key)++ % FLAGS_keys), value));
    }
    response->topic_updates.push_back(std::move(delta));
  });
  return writer;
}

// False when the window measured nothing (no update interval reached the
// children, or the statestore recorded no exchange): there is no figure.
bool RunIntervalScenario(std::vector<Child>* children, int num_subscribers,
                         int keys_per_second) {
  Metrics metrics;
  Statestore statestore(&metrics);
  auto writer = StartWriter(keys_per_second);
  TUniqueId registration_id;
  CHECK(statestore
            .RegisterSubscriber("writer", writer->address(),
                                {Registration("churn", false)}, &registration_id)
            .ok());
  for (int i = 0; i < num_subscribers; ++i) {
    const Child& child = (*children)[i % children->size()];
    Status status = statestore.RegisterSubscriber("subscriber-" + std::to_string(i),
                                                  Loopback(child.port),
                                                  {Registration("churn", false)},
                                                  &registration_id);
    CHECK(status.ok()) << status.GetErrorMsg();
  }
  SleepForMs(FLAGS_warmup_seconds * 1000);

  std::string line;
  for (Child& child : *children) {
    child.channel->WriteLine("report");
    CHECK(child.channel->ReadLine(&line));
  }
  LogCapture log;
  std::pair<int64_t, double> before = HeartbeatDurations(&metrics);
  SleepForMs(FLAGS_seconds * 1000);
  std::pair<int64_t, double> after = HeartbeatDurations(&metrics);
  int64_t intervals = 0, sum_ms = 0, max_ms = 0;
  for (Child& child : *children) {
    child.channel->WriteLine("report");
    CHECK(child.channel->ReadLine(&line));
    int64_t n, sum, max;
    CHECK_EQ(3, sscanf(line.c_str(), "stats %ld %ld %ld", &n, &sum, &max)) << line;
    intervals += n;
    sum_ms += sum;
    max_ms = std::max(max_ms, max);
  }
  const size_t warnings = LinesWith(&log, "Missed subscriber").size();

  // Mean exchange duration within the window.
  int64_t exchanges = after.first - before.first;
  if (intervals == 0 || exchanges <= 0) {
    printf("S=%-5d churn=%-6d keys/s  measured nothing: %ld update intervals at the "
           "subscribers, %ld exchanges at the statestore in %d s\n",
           num_subscribers, keys_per_second, intervals, exchanges, FLAGS_seconds);
    fflush(stdout);
    return false;
  }
  double d_ms =
      (after.second * after.first - before.second * before.first) / exchanges * 1000.0;
  double workers = std::max(FLAGS_statestore_num_heartbeat_threads, 1);
  double model_ms = std::max(FLAGS_statestore_heartbeat_frequency_ms + d_ms,
                             (num_subscribers + 1) * d_ms / workers);
  double mean_ms = static_cast<double>(sum_ms) / intervals;
  printf("S=%-5d churn=%-6d keys/s  mean interval %8.1f ms  max %6ld ms  d %7.2f ms  "
         "model %8.1f ms  mean_over_model %5.2f  lateness warnings %zu\n",
         num_subscribers, keys_per_second, mean_ms, max_ms, d_ms, model_ms,
         mean_ms / model_ms, warnings);
  fflush(stdout);
  return true;
}

// False when no time could be measured.
bool RunBigTopicScenario(Child* child) {
  Metrics metrics;
  Statestore statestore(&metrics);
  const int64_t topic_bytes = int64_t{FLAGS_big_topic_mb} << 20;
  auto writer = std::make_shared<TestSubscriber>();
  CHECK(writer->Start(writer).ok());
  writer->RecordTimesOnly();
  auto written = std::make_shared<bool>(false);
  writer->SetScript([=](const TUpdateStateRequest&, TUpdateStateResponse* response) {
    response->status.status_code = TStatusCode::OK;
    if (*written) return;
    *written = true;
    TTopicDelta delta;
    delta.topic_name = "big";
    for (int64_t i = 0; i < FLAGS_big_topic_mb; ++i) {
      delta.topic_entries.push_back(Item("key-" + std::to_string(i), std::string(1 << 20, 'b')));
    }
    response->topic_updates.push_back(std::move(delta));
  });
  TUniqueId registration_id;
  CHECK(statestore
            .RegisterSubscriber("writer", writer->address(), {Registration("big", false)},
                                &registration_id)
            .ok());
  writer->WaitForCalls(3);

  // Hands the allocator's free pages back (the writer's reply left some),
  // so that what the update needs shows as growth, then resets the peak of
  // the resident set to what is resident now.
  typedef void (*ReleaseFreeMemory)();
  auto release =
      reinterpret_cast<ReleaseFreeMemory>(dlsym(RTLD_DEFAULT, "MallocExtension_ReleaseFreeMemory"));
  if (release != nullptr) release();
  std::ofstream("/proc/self/clear_refs") << "5";
  const int64_t rss_before_kb = ProcStatusKb("VmRSS");
  const int64_t start_ms = MonotonicMillis();
  CHECK(statestore
            .RegisterSubscriber("reader", Loopback(child->port), {Registration("big", false)},
                                &registration_id)
            .ok());
  std::string line;
  CHECK(child->channel->ReadLine(&line) && line == "big") << line;
  const int64_t elapsed_ms = MonotonicMillis() - start_ms;
  const int64_t peak_kb = ProcStatusKb("VmHWM");
  if (elapsed_ms <= 0 || peak_kb <= 0 || rss_before_kb <= 0) {
    printf("full update of %d MB: measured nothing (%ld ms, peak %ld kB, before %ld kB)\n",
           FLAGS_big_topic_mb, elapsed_ms, peak_kb, rss_before_kb);
    fflush(stdout);
    return false;
  }
  double extra_mb = (peak_kb - rss_before_kb) / 1024.0;
  printf("full update of %d MB to a new subscriber: %ld ms (%.0f MB/s), statestore peak "
         "%.0f MB above its %.0f MB before, peak_over_topic %.2f\n",
         FLAGS_big_topic_mb, elapsed_ms, FLAGS_big_topic_mb * 1000.0 / elapsed_ms, extra_mb,
         rss_before_kb / 1024.0, extra_mb * 1024 * 1024 / topic_bytes);
  fflush(stdout);
  return true;
}

}  // namespace
}  // namespace orvex

int main(int argc, char** argv) {
  gflags::ParseCommandLineFlags(&argc, &argv, true);
  // The children first, while this process has no threads to lose in fork.
  std::vector<orvex::Child> children;
  for (int i = 0; i < std::max(FLAGS_processes, 1); ++i) children.push_back(orvex::StartChild());
  orvex::InitRpcTestEnvironment();
  // The statestore logs each registration; only the warnings matter here.
  FLAGS_minloglevel = google::WARNING;

  // A scenario that measured nothing fails the run instead of printing a
  // ratio of 0.
  bool measured = true;
  for (int subscribers : {10, 100, 1000}) {
    for (int keys_per_second : {0, 100, 10000}) {
      if (!FLAGS_interval_scenarios) break;
      measured &= orvex::RunIntervalScenario(&children, subscribers, keys_per_second);
    }
  }
  measured &= orvex::RunBigTopicScenario(&children[0]);

  for (orvex::Child& child : children) {
    kill(child.pid, SIGTERM);
    waitpid(child.pid, nullptr, 0);
  }
  if (!measured) fprintf(stderr, "some scenarios measured nothing\n");
  return measured ? 0 : 1;
}
