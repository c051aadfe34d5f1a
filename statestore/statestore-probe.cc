// Copyright (c) the Orvex developers.
//
// One statestore subscriber in a process of its own, for fault injection
// against a running pennard (tests/statestore-faults.py drives several).
// It follows a transient and a durable topic and writes one entry into
// each, under its own id, whose value is a counter (padded to
// --probe_durable_value_bytes in the durable topic). Every update's deltas
// go into its view of both topics, which a timer writes as JSON to
// --probe_view_file every --probe_timer_ms (a new file renamed over the old
// one, so a reader never sees half of it), each value as its length and
// hash rather than the value itself. The timer keeps the file off the path
// of the reply, so a slow disk never delays an answer, and shows the loss
// of the statestore while no update arrives.
//
// SIGUSR1 moves this process's wall clock an hour forward, SIGUSR2 an hour
// back: nothing in the subscriber may notice.
//
// With --probe_hostile_mode the process is instead --probe_hostile_count
// subscribers that register (once each, under the ids --probe_id-0, -1, ...)
// and then misbehave on their own ports: "hang" accepts the statestore's
// connections and never answers, "late" answers each update well-formed but
// --probe_late_reply_ms after the connection came, "reset" resets every
// connection at once. The view file then lists the ids and when each
// registered.

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gflags/gflags.h>
#include <glog/logging.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>

#include "common/init.h"
#include "common/mutex.h"
#include "generated/StatestoreService.h"
#include "generated/StatestoreSubscriber.h"
#include "rpc/thrift-client.h"
#include "statestore/statestore-subscriber.h"
#include "statestore/wall-clock-step.h"
#include "util/debug-util.h"
#include "util/metrics.h"
#include "util/network-util.h"
#include "util/time.h"

DEFINE_string(probe_id, "", "Subscriber id of this probe; also the key it publishes.");
DEFINE_string(probe_statestore_address, "127.0.0.1:24000",
              "host:port of the statestore service.");
DEFINE_string(probe_subscriber_host, "127.0.0.1",
              "Host under which the statestore reaches this probe.");
DEFINE_int32(probe_subscriber_port, 0,
             "Port of this probe's subscriber service; 0 lets the kernel choose.");
DEFINE_string(probe_view_file, "", "Where the JSON view is written.");
DEFINE_string(probe_transient_topic, "probe-transient", "The transient topic followed.");
DEFINE_string(probe_durable_topic, "probe-durable", "The durable topic followed.");
DEFINE_int64(probe_durable_value_bytes, 0,
             "Pads the durable value to this many bytes (0: the counter alone).");
DEFINE_bool(probe_publish_every_update, true,
            "Publish a new counter with every update; when false, publish once and again "
            "only when the view lacks this probe's latest value.");
DEFINE_int32(probe_timer_ms, 100, "How often the view file is written between updates.");
DEFINE_string(probe_hostile_mode, "",
              "Empty: one well-behaved subscriber. 'hang', 'late' or 'reset': "
              "--probe_hostile_count subscribers that misbehave so.");
DEFINE_int32(probe_hostile_count, 1, "How many hostile subscribers this process is.");
DEFINE_int32(probe_late_reply_ms, 20000, "How late the 'late' subscribers answer.");

namespace {

// The signals move this process's own wall clock by an hour.
void StepForward(int) { orvex::wall_clock_step_s += 3600; }
void StepBack(int) { orvex::wall_clock_step_s -= 3600; }

}  // namespace

namespace orvex {
namespace {

std::string HashOf(const std::string& value) {
  // FNV-1a, 64 bits: enough to tell values apart, cheap on 120 MB.
  uint64_t hash = 14695981039346656037ULL;
  for (unsigned char c : value) {
    hash ^= c;
    hash *= 1099511628211ULL;
  }
  char text[17];
  snprintf(text, sizeof(text), "%016" PRIx64, hash);
  return text;
}

// Writes 'text' to a new file renamed over 'path', so a reader never sees
// half of it. False when that failed.
bool WriteFileByRename(const std::string& path, const std::string& text) {
  std::string tmp = path + ".tmp";
  FILE* file = fopen(tmp.c_str(), "w");
  if (file == nullptr) {
    PLOG(WARNING) << "Cannot write " << tmp;
    return false;
  }
  bool written = fwrite(text.data(), 1, text.size(), file) == text.size();
  written = fclose(file) == 0 && written;
  if (!written || rename(tmp.c_str(), path.c_str()) != 0) {
    PLOG(WARNING) << "Cannot write " << path;
    return false;
  }
  return true;
}

struct Entry {
  int64_t len;
  std::string hash;
};

struct TopicView {
  std::map<std::string, Entry> entries;
  // Keys that arrived as deletions, and in how many updates.
  std::map<std::string, int64_t> deletions_seen;
  int64_t full_updates = 0;
  // The keys of the last full update, as it came.
  std::vector<std::string> last_full_keys;
  int64_t to_version = 0;
};

class Probe {
 public:
  Probe(Metrics* metrics) : metrics_(metrics) {}

  // Registers the callbacks and starts the subscriber.
  Status Start() {
    TNetworkAddress statestore = MakeNetworkAddress(FLAGS_probe_statestore_address);
    subscriber_.reset(new StatestoreSubscriber(
        FLAGS_probe_id,
        MakeNetworkAddress(FLAGS_probe_subscriber_host, FLAGS_probe_subscriber_port),
        statestore, metrics_));
    for (const std::string& topic : {FLAGS_probe_transient_topic, FLAGS_probe_durable_topic}) {
      bool transient = topic == FLAGS_probe_transient_topic;
      RETURN_IF_ERROR(subscriber_->AddTopic(
          topic, transient,
          [this, topic](const StatestoreSubscriber::TopicDeltaMap& deltas,
                        std::vector<TTopicDelta>* updates) { OnUpdate(topic, deltas, updates); }));
    }
    Status status = subscriber_->Start();
    Tick();
    return status;
  }

  // The timer: rewrites the view so that the connection state shows. The
  // file is written without the lock, which the update callbacks need.
  void Tick() {
    bool connected = Connected();
    std::string view;
    std::map<std::string, int64_t> rendered;
    {
      MutexLock l(&lock_);
      if (connected != last_connected_) {
        (connected ? connect_times_ms_ : disconnect_times_ms_).push_back(MonotonicMillis());
        last_connected_ = connected;
      }
      view = RenderView();
      for (const auto& p : published_) rendered[p.first] = p.second.counter;
    }
    if (!WriteFileByRename(FLAGS_probe_view_file, view)) return;
    MutexLock l(&lock_);
    for (auto& p : published_) {
      if (rendered.count(p.first) && rendered[p.first] == p.second.counter) {
        p.second.next_written = true;
      }
    }
  }

 private:
  struct Published {
    // Of the value prepared last.
    int64_t counter = 0;
    // Of the value sent last.
    int64_t len = 0;
    // The latest last: the values sent, then the one prepared.
    std::deque<std::string> hashes;
    std::string last_sent_hash;
    // The value to send next, and whether the view file lists it yet.
    std::string next;
    bool next_written = false;
  };

  bool Connected() {
    auto* metric = dynamic_cast<Metrics::PrimitiveMetric<bool>*>(
        metrics_->FindMetric("statestore-subscriber.connected"));
    return metric != nullptr && metric->value();
  }

  // One topic's callback. Each topic's callback runs once per update, the
  // transient topic's first; the update is counted once.
  void OnUpdate(const std::string& topic, const StatestoreSubscriber::TopicDeltaMap& deltas,
                std::vector<TTopicDelta>* updates) {
    MutexLock l(&lock_);
    TopicView* view = &views_[topic];
    auto it = deltas.find(topic);
    if (it != deltas.end()) {
      const TTopicDelta& delta = it->second;
      if (!delta.is_delta) {
        view->entries.clear();
        view->last_full_keys.clear();
        ++view->full_updates;
      }
      for (const TTopicItem& item : delta.topic_entries) {
        view->entries[item.key] = Entry{static_cast<int64_t>(item.value.size()),
                                        HashOf(item.value)};
        if (!delta.is_delta) view->last_full_keys.push_back(item.key);
      }
      for (const std::string& key : delta.topic_deletions) {
        view->entries.erase(key);
        ++view->deletions_seen[key];
      }
      if (delta.__isset.to_version) view->to_version = delta.to_version;
    }
    if (topic == FLAGS_probe_transient_topic) {
      ++num_updates_;
      update_times_ms_.push_back(MonotonicMillis());
      if (update_times_ms_.size() > 400) update_times_ms_.pop_front();
      registration_id_ = PrintId(subscriber_->registration_id());
    }

    // Only a value the view file already lists is sent: whenever this
    // process dies, the file names every value it may have published.
    Published* published = &published_[topic];
    if (published->hashes.empty()) PrepareNext(topic, published);
    auto own = view->entries.find(FLAGS_probe_id);
    bool view_current = own != view->entries.end() && !published->last_sent_hash.empty() &&
        own->second.hash == published->last_sent_hash;
    if ((FLAGS_probe_publish_every_update || !view_current) && published->next_written) {
      published->last_sent_hash = published->hashes.back();
      published->len = static_cast<int64_t>(published->next.size());
      TTopicDelta out;
      out.__set_topic_name(topic);
      out.__set_is_delta(true);
      TTopicItem item;
      item.__set_key(FLAGS_probe_id);
      item.__set_value(std::move(published->next));
      out.topic_entries.push_back(std::move(item));
      updates->push_back(std::move(out));
      PrepareNext(topic, published);
    }
  }

  // The next value to publish into 'topic', listed among the hashes at once.
  void PrepareNext(const std::string& topic, Published* published) REQUIRES(lock_) {
    ++published->counter;
    std::string value = std::to_string(published->counter);
    if (topic == FLAGS_probe_durable_topic &&
        FLAGS_probe_durable_value_bytes > static_cast<int64_t>(value.size())) {
      value.resize(FLAGS_probe_durable_value_bytes, 'x');
    }
    published->hashes.push_back(HashOf(value));
    if (published->hashes.size() > 100) published->hashes.pop_front();
    published->next = std::move(value);
    published->next_written = false;
  }


  std::string RenderView() REQUIRES(lock_) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> w(buffer);
    w.StartObject();
    w.Key("id");
    w.String(FLAGS_probe_id.c_str());
    w.Key("pid");
    w.Int64(getpid());
    w.Key("port");
    w.Int(subscriber_ == nullptr ? 0 : subscriber_->heartbeat_port());
    w.Key("registration_id");
    w.String(registration_id_.c_str());
    w.Key("connected");
    w.Bool(last_connected_);
    w.Key("updates");
    w.Int64(num_updates_);
    w.Key("now_ms");
    w.Int64(MonotonicMillis());
    w.Key("wall_ms");
    w.Int64(ms_since_epoch());
    w.Key("wall_clock_step_s");
    w.Int64(wall_clock_step_s.load());
    auto times = [&w](const char* key, const std::vector<int64_t>& values) {
      w.Key(key);
      w.StartArray();
      for (int64_t v : values) w.Int64(v);
      w.EndArray();
    };
    times("connect_times_ms", connect_times_ms_);
    times("disconnect_times_ms", disconnect_times_ms_);
    times("update_times_ms",
          std::vector<int64_t>(update_times_ms_.begin(), update_times_ms_.end()));
    w.Key("topics");
    w.StartObject();
    for (const auto& topic : views_) {
      w.Key(topic.first.c_str());
      w.StartObject();
      w.Key("entries");
      w.StartObject();
      for (const auto& entry : topic.second.entries) {
        w.Key(entry.first.c_str());
        w.StartObject();
        w.Key("len");
        w.Int64(entry.second.len);
        w.Key("hash");
        w.String(entry.second.hash.c_str());
        w.EndObject();
      }
      w.EndObject();
      w.Key("deletions_seen");
      w.StartObject();
      for (const auto& d : topic.second.deletions_seen) {
        w.Key(d.first.c_str());
        w.Int64(d.second);
      }
      w.EndObject();
      w.Key("full_updates");
      w.Int64(topic.second.full_updates);
      w.Key("last_full_keys");
      w.StartArray();
      for (const std::string& key : topic.second.last_full_keys) w.String(key.c_str());
      w.EndArray();
      w.Key("to_version");
      w.Int64(topic.second.to_version);
      w.EndObject();
    }
    w.EndObject();
    w.Key("published");
    w.StartObject();
    for (const auto& p : published_) {
      w.Key(p.first.c_str());
      w.StartObject();
      w.Key("counter");
      w.Int64(p.second.counter);
      w.Key("len");
      w.Int64(p.second.len);
      w.Key("hashes");
      w.StartArray();
      for (const std::string& h : p.second.hashes) w.String(h.c_str());
      w.EndArray();
      w.EndObject();
    }
    w.EndObject();
    w.EndObject();
    return std::string(buffer.GetString(), buffer.GetSize());
  }

  Metrics* const metrics_;
  std::unique_ptr<StatestoreSubscriber> subscriber_;

  Mutex lock_;
  std::map<std::string, TopicView> views_ GUARDED_BY(lock_);
  std::map<std::string, Published> published_ GUARDED_BY(lock_);
  int64_t num_updates_ GUARDED_BY(lock_) = 0;
  std::deque<int64_t> update_times_ms_ GUARDED_BY(lock_);
  std::string registration_id_ GUARDED_BY(lock_) = "N/A";
  bool last_connected_ GUARDED_BY(lock_) = false;
  std::vector<int64_t> connect_times_ms_ GUARDED_BY(lock_);
  std::vector<int64_t> disconnect_times_ms_ GUARDED_BY(lock_);
};

// A listening socket on 127.0.0.1 with a port the kernel chooses.
int Listen(int* port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  PCHECK(fd >= 0);
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  PCHECK(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0);
  PCHECK(listen(fd, 128) == 0);
  socklen_t len = sizeof(addr);
  PCHECK(getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0);
  *port = ntohs(addr.sin_port);
  return fd;
}

// The reply a well-behaved subscriber gives to any update, as bytes.
std::string WellFormedReply() {
  auto mem = std::make_shared<apache::thrift::transport::TMemoryBuffer>();
  apache::thrift::protocol::TBinaryProtocol protocol(mem);
  TUpdateStateResponse response;
  response.status.status_code = TStatusCode::OK;
  response.__set_skipped(false);
  StatestoreSubscriber_UpdateState_result result;
  result.success = response;
  result.__isset.success = true;
  protocol.writeMessageBegin("UpdateState", apache::thrift::protocol::T_REPLY, 0);
  result.write(&protocol);
  protocol.writeMessageEnd();
  return mem->getBufferAsString();
}

// Registers every hostile id once, retrying until the statestore takes it.
void RegisterHostile(const std::vector<std::string>& ids, const std::vector<int>& ports,
                     std::vector<int64_t>* registered_ms) {
  TNetworkAddress statestore = MakeNetworkAddress(FLAGS_probe_statestore_address);
  for (size_t i = 0; i < ids.size(); ++i) {
    while (true) {
      ThriftClient<StatestoreServiceClient> client(statestore.hostname, statestore.port);
      if (client.Open().ok()) {
        try {
          TRegisterSubscriberRequest request;
          request.subscriber_id = ids[i];
          request.subscriber_location = MakeNetworkAddress(FLAGS_probe_subscriber_host, ports[i]);
          for (const std::string& topic : {FLAGS_probe_transient_topic, FLAGS_probe_durable_topic}) {
            TTopicRegistration registration;
            registration.topic_name = topic;
            registration.is_transient = topic == FLAGS_probe_transient_topic;
            request.topic_registrations.push_back(registration);
          }
          TRegisterSubscriberResponse response;
          client.iface()->RegisterSubscriber(response, request);
          if (response.status.status_code == TStatusCode::OK) break;
        } catch (const apache::thrift::TException& e) {
          LOG(WARNING) << "Registering " << ids[i] << ": " << e.what();
        }
      }
      SleepForMs(200);
    }
    registered_ms->push_back(MonotonicMillis());
  }
}

void WriteHostileView(const std::vector<std::string>& ids,
                      const std::vector<int64_t>& registered_ms) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> w(buffer);
  w.StartObject();
  w.Key("pid");
  w.Int64(getpid());
  w.Key("mode");
  w.String(FLAGS_probe_hostile_mode.c_str());
  w.Key("ids");
  w.StartArray();
  for (const std::string& id : ids) w.String(id.c_str());
  w.EndArray();
  w.Key("registered_ms");
  w.StartArray();
  for (int64_t t : registered_ms) w.Int64(t);
  w.EndArray();
  w.EndObject();
  WriteFileByRename(FLAGS_probe_view_file, std::string(buffer.GetString(), buffer.GetSize()));
}

// Serves the hostile ids' ports until killed: one thread, one poll over
// every listening socket and every accepted connection.
[[noreturn]] void ServeHostile(const std::vector<int>& listeners) {
  const std::string& mode = FLAGS_probe_hostile_mode;
  const std::string reply = WellFormedReply();
  struct Connection {
    int fd;
    int64_t accepted_ms;
  };
  std::vector<Connection> connections;
  std::vector<pollfd> fds;
  char buf[65536];
  while (true) {
    fds.clear();
    for (int fd : listeners) fds.push_back({fd, POLLIN, 0});
    for (const Connection& c : connections) {
      // A hung subscriber reads nothing: it only notices the peer leaving.
      fds.push_back({c.fd, static_cast<short>(mode == "hang" ? POLLRDHUP : POLLIN | POLLRDHUP), 0});
    }
    poll(fds.data(), fds.size(), 100);
    int64_t now = MonotonicMillis();
    std::vector<Connection> kept;
    for (size_t i = 0; i < connections.size(); ++i) {
      const pollfd& p = fds[listeners.size() + i];
      Connection c = connections[i];
      bool gone = (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
      if (!gone && (p.revents & POLLIN)) {
        ssize_t got = recv(c.fd, buf, sizeof(buf), MSG_DONTWAIT);
        gone = got == 0;
      }
      if (!gone && mode == "late" && now - c.accepted_ms >= FLAGS_probe_late_reply_ms) {
        ssize_t sent = send(c.fd, reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        (void)sent;
        gone = true;
      }
      if (gone) {
        close(c.fd);
      } else {
        kept.push_back(c);
      }
    }
    connections.swap(kept);
    for (size_t i = 0; i < listeners.size(); ++i) {
      if (!(fds[i].revents & POLLIN)) continue;
      while (true) {
        int fd = accept4(listeners[i], nullptr, nullptr, SOCK_NONBLOCK);
        if (fd < 0) break;
        if (mode == "reset") {
          linger reset = {1, 0};
          setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
          close(fd);
        } else {
          connections.push_back({fd, now});
        }
      }
    }
  }
}

[[noreturn]] void HostileMain() {
  std::vector<std::string> ids;
  std::vector<int> ports;
  std::vector<int> listeners;
  for (int i = 0; i < FLAGS_probe_hostile_count; ++i) {
    int port;
    listeners.push_back(Listen(&port));
    ports.push_back(port);
    ids.push_back(FLAGS_probe_id + "-" + std::to_string(i));
  }
  // The ports serve (or misbehave) from the first registration on.
  std::thread server([&listeners] { ServeHostile(listeners); });
  std::vector<int64_t> registered_ms;
  RegisterHostile(ids, ports, &registered_ms);
  WriteHostileView(ids, registered_ms);
  server.join();
  abort();
}

}  // namespace
}  // namespace orvex

int main(int argc, char** argv) {
  orvex::InitCommonRuntime(argc, argv, false);
  if (FLAGS_probe_id.empty() || FLAGS_probe_view_file.empty()) {
    LOG(ERROR) << "--probe_id and --probe_view_file are required";
    return 1;
  }
  const std::string& mode = FLAGS_probe_hostile_mode;
  if (mode == "hang" || mode == "late" || mode == "reset") orvex::HostileMain();
  if (!mode.empty()) {
    LOG(ERROR) << "--probe_hostile_mode must be 'hang', 'late' or 'reset'";
    return 1;
  }
  signal(SIGUSR1, StepForward);
  signal(SIGUSR2, StepBack);
  orvex::Metrics metrics;
  orvex::Probe probe(&metrics);
  orvex::Status status = probe.Start();
  // A failed first registration is retried by the subscriber itself.
  if (!status.ok()) LOG(WARNING) << "First registration failed: " << status.GetErrorMsg();
  while (true) {
    orvex::SleepForMs(FLAGS_probe_timer_ms);
    probe.Tick();
  }
}
