// Copyright (c) the Orvex developers.
//
// The resource broker against the scripted resource manager (Python's Thrift
// runtime over bindings of our definitions, logging what it received):
// registration with fail-over and its time limit, the retrying call and
// restart detection, reservations, expansions and releases with their
// metrics, notifications and the scheduler's handlers, hostile notifications
// on the callback port; the query resource manager over a fake broker; the
// resource resolver.

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gflags/gflags.h>
#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <thrift/transport/TSocket.h>

#include "generated/RuvelNotificationService.h"
#include "util/test-port.h"
#include "resourcebroker/resource-broker.h"
#include "resourcebroker/scripted-ruvel-manager.h"
#include "rpc/rpc-test-util.h"
#include "rpc/thrift-client.h"
#include "scheduling/resource-resolver.h"
#include "statestore/query-resource-mgr.h"
#include "statestore/scheduler.h"
#include "util/debug-util.h"
#include "util/metrics.h"
#include "util/network-util.h"
#include "util/test-util.h"
#include "util/time.h"

// Drives ResourceBroker against ScriptedRuvelManager, which runs queued actions in place of its
// normal answers and logs what it received. A test queues actions with Command, calls the broker,
// then checks the status text, the order of methods in the log and the metrics. Notifications go
// the other way, through the manager's am_notification command or a Notifier on the broker's
// callback port, and preemptions and losses end in RecordingScheduler. The threshold and callback
// tests of QueryResourceMgr use FakeBroker instead and need no manager. Flags are shared by the
// whole process, so a test that changes one affects what runs after it.
DECLARE_int64(ruvel_registration_timeout_secs);
DECLARE_int64(ruvel_registration_wait_secs);
DECLARE_int64(ruvel_max_request_attempts);
DECLARE_int32(resource_broker_recv_timeout);
DECLARE_int32(ruvel_callback_max_connections);
DECLARE_double(max_vcore_oversubscription_ratio);

namespace orvex {
namespace {

// Records the preemption and loss handlers' calls; one can be held on a
// latch, as a coordinator's cancel can take long.
class RecordingScheduler : public Scheduler {
 public:
  Status GetBackends(const std::vector<TNetworkAddress>&, BackendList*) override {
    return Status::OK;
  }
  Status GetBackend(const TNetworkAddress&, TBackendDescriptor*) override { return Status::OK; }
  bool HasLocalBackend(const TNetworkAddress&) override { return true; }
  void GetAllKnownBackends(BackendList*) override {}
  Status Schedule(CancellableQuery*, QuerySchedule*) override { return Status::OK; }
  Status Release(QuerySchedule*) override { return Status::OK; }
  // Counts the entry before it waits, so that WaitEntered can see a call that is being held. The
  // wait gives up lock_, which lets Hold and calls() run meanwhile. The inner scope must end
  // before Note, because Note takes the same mutex, which is not recursive.
  void HandlePreemptedReservation(const TUniqueId& id) override {
    {
      std::unique_lock<std::mutex> l(lock_);
      ++entered_;
      cv_.notify_all();
      cv_.wait(l, [&] { return !hold_; });
    }
    Note("preempted reservation ", id);
  }
  // Not subject to Hold; only the reservation handler can be held.
  void HandlePreemptedResource(const TUniqueId& id) override {
    Note("preempted resource ", id);
  }
  void HandleLostResource(const TUniqueId& id) override { Note("lost resource ", id); }
  Status Init() override { return Status::OK; }

  // Passing false wakes every held handler, as each waits for hold_ to be false.
  void Hold(bool hold) {
    std::lock_guard<std::mutex> l(lock_);
    hold_ = hold;
    cv_.notify_all();
  }
  // n counts entries since the scheduler was made, not since Hold, so a test must add the
  // preemptions it has already sent. Returns false when kTestWaitMs runs out first.
  bool WaitEntered(int n) {
    std::unique_lock<std::mutex> l(lock_);
    return cv_.wait_for(l, std::chrono::milliseconds(kTestWaitMs), [&] { return entered_ >= n; });
  }
  // Returns a copy, so the caller can compare it while handlers on the broker's threads still
  // append.
  std::vector<std::string> calls() {
    std::lock_guard<std::mutex> l(lock_);
    return calls_;
  }

 private:
  void Note(const std::string& what, const TUniqueId& id) {
    std::lock_guard<std::mutex> l(lock_);
    calls_.push_back(what + PrintId(id));
  }
  // Guards hold_, entered_ and calls_, which the test's thread and the callback server's threads
  // share.
  std::mutex lock_;
  std::condition_variable cv_;
  bool hold_ = false;
  int entered_ = 0;
  std::vector<std::string> calls_;
};

// Parse errors are not reported here, and callers index the result directly, so the text must be
// valid JSON with the members they use.
rapidjson::Document Json(const std::string& text) {
  rapidjson::Document doc;
  doc.Parse(text.c_str());
  return doc;
}

int64_t Counter(Metrics* metrics, const std::string& key) { return MetricValue(metrics, key); }

std::string StringMetric(Metrics* metrics, const std::string& key) {
  // The cast checks the metric's type as well as its presence: an unknown key or a metric of
  // another type stops the process with the key named.
  auto* m = dynamic_cast<Metrics::PrimitiveMetric<std::string>*>(metrics->FindMetric(key));
  CHECK(m != nullptr) << key;
  return m->value();
}

int64_t Bytes(Metrics* metrics, const std::string& key) {
  // Memory is kept in a metric type of its own, so the cast in StringMetric or a plain counter
  // lookup does not fit it.
  auto* m = dynamic_cast<Metrics::BytesMetric*>(metrics->FindMetric(key));
  CHECK(m != nullptr) << key;
  return m->value();
}

// The methods the manager received, in order.
std::vector<std::string> Received(const ScriptedRuvelManager& manager) {
  std::vector<std::string> out;
  for (const auto& l : manager.Log()) {
    if (l.direction == "received") out.push_back(l.method);
  }
  return out;
}

int FreePort() { return PickTestPort(); }

// Every test gets a new registry and scheduler, so counters start from nothing. The tests' brokers
// are locals and are destroyed before these members, to which they hold pointers.
class ResourceBrokerTest : public testing::Test {
 protected:
  void SetUp() override {
    InitRpcTestEnvironment();
    // Tests below change these flags and do not all put them back, so each test begins by setting
    // the three it relies on.
    FLAGS_ruvel_registration_timeout_secs = 30;
    FLAGS_ruvel_registration_wait_secs = 0;
    FLAGS_ruvel_max_request_attempts = 5;
  }

  // A broker over 'addresses' whose callback server takes a free port.
  std::unique_ptr<ResourceBroker> MakeBroker(const std::vector<TNetworkAddress>& addresses) {
    std::unique_ptr<ResourceBroker> broker(
        new ResourceBroker(addresses, MakeNetworkAddress("127.0.0.1", FreePort()), &metrics_));
    // The broker gets a plain pointer to the fixture's scheduler, set before Init so that it is in
    // place when the callback server can first deliver a notification.
    broker->set_scheduler(&scheduler_);
    return broker;
  }

  // A reservation request for 'hosts' resources of 1 GB and 1 core each.
  TResourceBrokerReservationRequest Reservation(int hosts, int64_t timeout_ms = 60000) {
    TResourceBrokerReservationRequest r;
    r.queue = "root.q";
    r.user = "alice";
    r.gang = true;
    // The generated setter also marks the optional field as present; a plain assignment would
    // leave it out of the message.
    r.__set_request_timeout(timeout_ms);
    // Each resource has its own id and location, so that answers can be told apart: Reservation(2)
    // asks for 100:0 on host-0:22000 and 101:1 on host-1:22000, together 2048 MB and 2 cores.
    for (int i = 0; i < hosts; ++i) {
      ruvel::TResource res;
      res.client_resource_id.hi = 100 + i;
      res.client_resource_id.lo = i;
      res.memory_mb = 1024;
      res.v_cpu_cores = 1;
      res.askedLocation = "host-" + std::to_string(i) + ":22000";
      res.enforcement = ruvel::TLocationEnforcement::MUST;
      r.resources.push_back(res);
    }
    return r;
  }

  Metrics metrics_;
  RecordingScheduler scheduler_;
};

// --- Registration ---------------------------------------------------------

TEST_F(ResourceBrokerTest, RegistersAndLoadsNodes) {
  ScriptedRuvelManager manager;
  // The node list is set before Init, because Init fetches it right after registering.
  ASSERT_NE(std::string::npos, manager.Command(R"({"cmd": "nodes", "nodes": ["n1:8041"]})").find("true"));
  auto broker = MakeBroker({manager.address()});
  EXPECT_EQ("none", StringMetric(&metrics_, "resource-broker.active-ruvel"));
  ASSERT_TRUE(broker->Init().ok());
  EXPECT_EQ(std::vector<std::string>({"Register", "GetNodes"}), Received(manager));
  EXPECT_EQ(std::vector<std::string>{"n1:8041"}, *broker->ruvel_nodes());
  EXPECT_EQ(TNetworkAddressToString(manager.address()),
            StringMetric(&metrics_, "resource-broker.active-ruvel"));
  // A fingerprint of the handle, never the handle itself.
  const std::string shown = StringMetric(&metrics_, "resource-broker.active-ruvel-handle");
  EXPECT_EQ(HandleFingerprint(broker->handle()), shown);
  EXPECT_EQ(8u, shown.size());
  // The whole handle as text, for the check that the metric does not contain it.
  std::stringstream whole;
  ruvel::operator<<(whole, broker->handle());
  EXPECT_EQ(std::string::npos, shown.find(whole.str()));
}

TEST_F(ResourceBrokerTest, RegistrationLimits) {
  // A limit of 0 makes no attempt at all.
  {
    ScriptedRuvelManager manager;
    FLAGS_ruvel_registration_timeout_secs = 0;
    auto broker = MakeBroker({manager.address()});
    // RegisterWithRuvel is called directly, without Init, so the log shows registrations alone and
    // no GetNodes.
    Status s = broker->RegisterWithRuvel();
    EXPECT_EQ("Failed to (re-)register Resource Broker with Ruvel.", s.GetErrorMsg());
    EXPECT_TRUE(Received(manager).empty());
    EXPECT_EQ("none", StringMetric(&metrics_, "resource-broker.active-ruvel"));
  }
  // A refusal ends the registration at once, the manager's messages quoted;
  // no other address is tried.
  {
    // A registry of its own keeps this broker's metrics apart from those of the fixture.
    Metrics metrics;
    ScriptedRuvelManager a, b;
    FLAGS_ruvel_registration_timeout_secs = 30;
    // One refusal with two messages; the broker joins them with a comma and a space after its own
    // text.
    a.Command(R"({"cmd": "script", "method": "Register", "actions": [{"code": 1, "msgs": ["not welcome", "go away"]}]})");
    ResourceBroker broker({a.address(), b.address()}, MakeNetworkAddress("127.0.0.1", 1),
                          &metrics);
    Status s = broker.RegisterWithRuvel();
    EXPECT_EQ("Failed to register Resource Broker with Ruvel. not welcome, go away",
              s.GetErrorMsg());
    EXPECT_EQ(std::vector<std::string>{"Register"}, Received(a));
    EXPECT_TRUE(Received(b).empty());
  }
  // No limit: retries until a manager appears on the address.
  {
    Metrics metrics;
    // A negative limit means none, while 0 above meant no attempt; the wait of one second spaces
    // the attempts out.
    FLAGS_ruvel_registration_timeout_secs = -1;
    FLAGS_ruvel_registration_wait_secs = 1;
    const int port = FreePort();
    ResourceBroker broker({MakeNetworkAddress("127.0.0.1", port)},
                          MakeNetworkAddress("127.0.0.1", 1), &metrics);
    // Starts as an error, so the check below passes only if the thread stored a success.
    Status result("not yet");
    std::thread registering([&] { result = broker.RegisterWithRuvel(); });
    // Gives the broker time to fail at least once on a port where nothing listens, before the
    // manager takes that port.
    SleepForMs(300);
    ScriptedRuvelManager late(port);
    // The join must come before result is read, since the other thread writes it without a lock.
    registering.join();
    FLAGS_ruvel_registration_wait_secs = 0;
    EXPECT_TRUE(result.ok()) << result.GetErrorMsg();
    EXPECT_EQ(std::vector<std::string>{"Register"}, Received(late));
  }
}

TEST_F(ResourceBrokerTest, FailOverStartsAfterTheActiveAddress) {
  ScriptedRuvelManager a, b;
  // The default list names one address twice: fail-over alternates
  // between the equal entries.
  {
    Metrics metrics;
    ResourceBroker twice({a.address(), a.address()}, MakeNetworkAddress("127.0.0.1", 1),
                         &metrics);
    ASSERT_TRUE(twice.RegisterWithRuvel().ok());
  }
  const int dead_port = FreePort();
  // The order matters: the dead address comes first, then A, then B, so the first registration has
  // to move on one place and the next one, starting after A, reaches B.
  auto broker = MakeBroker({MakeNetworkAddress("127.0.0.1", dead_port), a.address(),
                            b.address()});
  ASSERT_TRUE(broker->Init().ok());
  // The first (dead) address failed over to A.
  EXPECT_EQ(TNetworkAddressToString(a.address()),
            StringMetric(&metrics_, "resource-broker.active-ruvel"));
  // A restart reported by A: the next registration tries B first.
  a.Command(R"({"cmd": "restart"})");
  // Kept to show that the handle changes; the broker still holds A's handle when it sends the
  // release below.
  ruvel::TUniqueId before = broker->handle();
  TResourceBrokerReleaseRequest release;
  // The reservation was never granted. The release is sent all the same, which makes it a cheap
  // call for meeting the restarted manager.
  release.reservation_id.hi = 9;
  TResourceBrokerReleaseResponse released;
  // One call does it all: A answers that the handle is unknown, the broker registers with B,
  // refreshes the nodes and sends the release again, and the caller sees only success.
  EXPECT_TRUE(broker->Release(release, &released).ok());
  EXPECT_EQ(TNetworkAddressToString(b.address()),
            StringMetric(&metrics_, "resource-broker.active-ruvel"));
  EXPECT_FALSE(ruvel::TUniqueIdEqual()(before, broker->handle()));
  // B registered, then refreshed the nodes, then the release went to B.
  EXPECT_EQ(std::vector<std::string>({"Register", "GetNodes", "Release"}), Received(b));
}

TEST_F(ResourceBrokerTest, ConcurrentRestartsRegisterOnce) {
  ScriptedRuvelManager manager;
  auto broker = MakeBroker({manager.address()});
  ASSERT_TRUE(broker->Init().ok());
  // The first re-registration is held inside the manager while a second
  // thread, having seen the same old handle, waits for the lock.
  manager.Command(R"({"cmd": "script", "method": "Register", "actions": ["hold"]})");
  // Both start as errors, so that a thread which never stored its result would fail the checks at
  // the end.
  Status first("unset"), second("unset");
  std::thread a([&] { first = broker->RegisterWithRuvel(); });
  // The second Register in the log, after the one from Init, shows that thread a is inside the
  // manager and so holds the broker's registration lock.
  ASSERT_TRUE(WaitFor([&] {
    std::vector<std::string> got = Received(manager);
    return std::count(got.begin(), got.end(), "Register") == 2;
  }));
  // Set before the call, so it proves only that thread b runs; the 200 ms sleep gives it time to
  // read the old handle and reach the lock.
  std::atomic<bool> started{false};
  std::thread b([&] {
    started = true;
    second = broker->RegisterWithRuvel();
  });
  ASSERT_TRUE(WaitFor([&] { return started.load(); }));
  SleepForMs(200);
  manager.Command(R"({"cmd": "release_hold"})");
  a.join();
  b.join();
  EXPECT_TRUE(first.ok());
  EXPECT_TRUE(second.ok());
  std::vector<std::string> got = Received(manager);
  // Still 2: once thread b gets the lock it finds a handle other than the one it saw, takes the
  // registration as done and returns OK.
  EXPECT_EQ(2, std::count(got.begin(), got.end(), "Register"));
}

TEST_F(ResourceBrokerTest, SameHandleAgain) {
  ScriptedRuvelManager manager;
  auto broker = MakeBroker({manager.address()});
  ASSERT_TRUE(broker->Init().ok());
  const ruvel::TUniqueId old = broker->handle();
  // The manager will answer with the handle it gave before. An equal handle must not be taken for
  // a failure or for another thread's registration.
  manager.Command(R"({"cmd": "script", "method": "Register", "actions": ["same"]})");
  // The registration sees the handle it started from and goes ahead.
  ASSERT_TRUE(broker->RegisterWithRuvel().ok());
  EXPECT_TRUE(ruvel::TUniqueIdEqual()(old, broker->handle()));
}

// --- The retrying call ----------------------------------------------------

TEST_F(ResourceBrokerTest, RetryingCall) {
  ScriptedRuvelManager manager;
  auto broker = MakeBroker({manager.address()});
  ASSERT_TRUE(broker->Init().ok());
  TResourceBrokerReleaseRequest release;
  release.reservation_id.hi = 1;
  TResourceBrokerReleaseResponse released;

  // No attempts permitted: nothing is sent.
  for (int64_t attempts : {int64_t{0}, int64_t{-3}}) {
    FLAGS_ruvel_max_request_attempts = attempts;
    // The log's length before the call; an equal length afterwards shows that nothing reached the
    // manager.
    size_t before = Received(manager).size();
    Status s = broker->Release(release, &released);
    // The text quotes the flag as it stands, so a limit of -3 reads "after -3 attempts".
    EXPECT_EQ("Request aborted after " + std::to_string(attempts) +
                  " attempts due to connectivity issues with Ruvel.",
              s.GetErrorMsg());
    EXPECT_EQ(before, Received(manager).size());
  }
  // Counts every send, the first included: with 3, two restarts may be met and the third send must
  // succeed.
  FLAGS_ruvel_max_request_attempts = 3;
  // The restart phrase in any case restarts; the last permitted attempt
  // succeeding is a success.
  manager.Command(R"({"cmd": "script", "method": "Release", "actions": [{"code": 1, "msgs": ["UNKNOWN HANDLE"]}, {"code": 1, "msgs": ["x", "it said: Unknown Handle 1:2"]}]})");
  Status s = broker->Release(release, &released);
  EXPECT_TRUE(s.ok()) << s.GetErrorMsg();
  std::vector<std::string> got = Received(manager);
  // Two unknown-handle answers cause two rounds of Register and GetNodes between three sends,
  // which makes the last 7 log entries; earlier ones are left out of the comparison.
  EXPECT_EQ(std::vector<std::string>({"Release", "Register", "GetNodes", "Release", "Register",
                                      "GetNodes", "Release"}),
            std::vector<std::string>(got.end() - 7, got.end()));
  // One attempt too many needed: the abort text.
  manager.Command(R"({"cmd": "script", "method": "Release", "actions": [{"code": 1, "msgs": ["unknown handle"]}, {"code": 1, "msgs": ["unknown handle"]}, {"code": 1, "msgs": ["unknown handle"]}]})");
  // All three permitted sends meet a restart, so none is left, although each registration in
  // between succeeded.
  EXPECT_EQ("Request aborted after 3 attempts due to connectivity issues with Ruvel.",
            broker->Release(release, &released).GetErrorMsg());
  // An error without the phrase, or without messages, is no restart: its
  // conversion reaches the caller.
  manager.Command(R"({"cmd": "script", "method": "Release", "actions": [{"code": 2, "msgs": ["disk full"]}, {"code": 2}]})");
  // The leading space comes from the conversion, which puts a space between its prefix and the
  // messages; here the prefix is empty. Without messages the space alone remains.
  EXPECT_EQ(" disk full", broker->Release(release, &released).GetErrorMsg());
  EXPECT_EQ(" ", broker->Release(release, &released).GetErrorMsg());
  // A dropped connection is reopened once and the call sent again.
  size_t before = Received(manager).size();
  manager.Command(R"({"cmd": "script", "method": "Release", "actions": ["drop"]})");
  EXPECT_TRUE(broker->Release(release, &released).ok());
  got = Received(manager);
  // Two releases and no Register between them: a dropped connection is not a restart, and the
  // handle stays in use. The slice starts at the log's earlier length.
  EXPECT_EQ(std::vector<std::string>({"Release", "Release"}),
            std::vector<std::string>(got.begin() + before, got.end()));
}

TEST_F(ResourceBrokerTest, RestartDetection) {
  auto status = [](ruvel::TStatusCode::type code, std::vector<std::string> msgs, bool set) {
    ruvel::TStatus s;
    s.status_code = code;
    // With set false the messages stay absent from the struct, which is not the same as an empty
    // list.
    if (set) s.__set_error_msgs(msgs);
    return s;
  };
  using C = ruvel::TStatusCode;
  EXPECT_TRUE(ResourceBroker::RuvelHasRestarted(status(C::REQUEST_ERROR, {"unknown handle"}, true)));
  // The phrase is found inside a longer word, in any case and in any message, not just the first.
  EXPECT_TRUE(ResourceBroker::RuvelHasRestarted(status(C::INTERNAL_ERROR, {"a", "xUnKnOwN HaNdLeY"}, true)));
  // Both the code and the messages decide: an OK status never means a restart, whatever it says.
  EXPECT_FALSE(ResourceBroker::RuvelHasRestarted(status(C::OK, {"unknown handle"}, true)));
  EXPECT_FALSE(ResourceBroker::RuvelHasRestarted(status(C::REQUEST_ERROR, {"unknown handle"}, false)));
  // Two spaces between the words, so the phrase does not match.
  EXPECT_FALSE(ResourceBroker::RuvelHasRestarted(status(C::REQUEST_ERROR, {"unknown  handle"}, true)));
  ruvel::TStatus ok = status(C::OK, {"note"}, true);
  // Messages on an OK status do not turn it into an error.
  EXPECT_TRUE(ruvel::RuvelStatusToOrvexStatus(ok, "p").ok());
  EXPECT_EQ("p a, b",
            ruvel::RuvelStatusToOrvexStatus(status(C::REQUEST_ERROR, {"a", "b"}, true), "p")
                .GetErrorMsg());
}

// --- Reservations, expansions, releases -----------------------------------

TEST_F(ResourceBrokerTest, ReservationOutcomesAndMetrics) {
  ScriptedRuvelManager manager;
  auto broker = MakeBroker({manager.address()});
  ASSERT_TRUE(broker->Init().ok());
  const char* total = "resource-broker.reservation-requests-total";
  const char* fulfilled = "resource-broker.reservation-requests-fulfilled";
  const char* rejected = "resource-broker.reservation-requests-rejected";
  const char* timedout = "resource-broker.reservation-requests-timedout";
  const char* failed = "resource-broker.reservation-requests-failed";
  const char* memory = "resource-broker.memory-resources-in-use";
  const char* vcpus = "resource-broker.vcpu-resources-in-use";

  // Granted: the map keyed by location, the in-use metrics raised.
  TResourceBrokerReservationResponse granted;
  // Two resources of 1024 MB and 1 core give 2048 MB, or 2147483648 bytes once shifted by 20,
  // which is why the constant below is a long long.
  ASSERT_TRUE(broker->Reserve(Reservation(2), &granted).ok());
  EXPECT_EQ(2u, granted.allocated_resources.size());
  EXPECT_EQ(1u, granted.allocated_resources.count(MakeNetworkAddress("host-1", 22000)));
  EXPECT_TRUE(granted.__isset.reservation_id);
  EXPECT_EQ(2048LL << 20, Bytes(&metrics_, memory));
  EXPECT_EQ(2, Counter(&metrics_, vcpus));
  EXPECT_EQ(1, Counter(&metrics_, fulfilled));

  // Rejected.
  manager.Command(R"({"cmd": "script", "method": "Reserve", "actions": ["reject", "silent", {"code": 1, "msgs": ["no room"]}]})");
  // The three actions queued above are used up one per Reserve, in order, so the calls below must
  // keep this order.
  TResourceBrokerReservationResponse refused;
  EXPECT_EQ("Resource reservation request was rejected.",
            broker->Reserve(Reservation(1), &refused).GetErrorMsg());
  // A rejected reservation leaves nothing to release, so the response holds no id.
  EXPECT_FALSE(refused.__isset.reservation_id);
  EXPECT_EQ(1, Counter(&metrics_, rejected));
  // Silent: the time-out text; the response still holds the id.
  TResourceBrokerReservationResponse silent;
  // The manager accepts the request and never settles it, so the call lasts the full 300 ms given
  // here; the text prints the same figure.
  Status s = broker->Reserve(Reservation(1, 300), &silent);
  EXPECT_EQ("Resource reservation request exceeded timeout of 300.000ms", s.GetErrorMsg());
  // The caller needs the id to release a reservation that the manager may still grant later; the
  // release below uses it.
  EXPECT_TRUE(silent.__isset.reservation_id);
  EXPECT_TRUE(silent.allocated_resources.empty());
  EXPECT_EQ(1, Counter(&metrics_, timedout));
  // Refused in the status: failed.
  EXPECT_EQ(" no room", broker->Reserve(Reservation(1), &refused).GetErrorMsg());
  EXPECT_EQ(1, Counter(&metrics_, failed));
  // One each of granted, rejected, timed out and failed: every request counts in the total,
  // whatever its outcome.
  EXPECT_EQ(4, Counter(&metrics_, total));

  // A grant for the timed-out id, after its time-out: nothing changes.
  ruvel::TUniqueId late;
  // Copies the id from the broker's type to the manager's, whose fields go into the JSON command.
  late << silent.reservation_id;
  // The manager sends this notification to the broker's callback port. It carries the current
  // handle, since with any other it would be ignored and would prove nothing about the late grant.
  rapidjson::Document answer = Json(manager.Command(
      "{\"cmd\": \"am_notification\", \"fields\": {\"am_handle\": [" +
      std::to_string(broker->handle().hi) + ", " + std::to_string(broker->handle().lo) +
      "], \"allocated_reservation_ids\": [[" + std::to_string(late.hi) + ", " +
      std::to_string(late.lo) + "]]}}"));
  ASSERT_TRUE(answer["ok"].GetBool());
  // Still the 2048 MB of the first reservation: no caller is waiting for the late id any more, so
  // its grant must not raise the metrics.
  EXPECT_EQ(2048LL << 20, Bytes(&metrics_, memory));
  EXPECT_EQ(1, Counter(&metrics_, fulfilled));

  // Release: accounting cleared, the release counted.
  TResourceBrokerReleaseRequest release;
  release.reservation_id = granted.reservation_id;
  TResourceBrokerReleaseResponse released;
  ASSERT_TRUE(broker->Release(release, &released).ok());
  EXPECT_EQ(0, Bytes(&metrics_, memory));
  EXPECT_EQ(0, Counter(&metrics_, vcpus));
  EXPECT_EQ(1, Counter(&metrics_, "resource-broker.requests-released"));
  // A release of a reservation never granted still reaches the manager.
  release.reservation_id = silent.reservation_id;
  ASSERT_TRUE(broker->Release(release, &released).ok());
  EXPECT_EQ(2, Counter(&metrics_, "resource-broker.requests-released"));
  std::vector<std::string> got = Received(manager);
  EXPECT_EQ("Release", got.back());
  // A failing release returns its error with the accounting cleared.
  TResourceBrokerReservationResponse again;
  // A fresh reservation, so that there is accounting to clear when the release fails.
  ASSERT_TRUE(broker->Reserve(Reservation(1), &again).ok());
  manager.Command(R"({"cmd": "script", "method": "Release", "actions": [{"code": 2, "msgs": ["later"]}]})");
  release.reservation_id = again.reservation_id;
  EXPECT_EQ(" later", broker->Release(release, &released).GetErrorMsg());
  EXPECT_EQ(0, Bytes(&metrics_, memory));
  // Unchanged at 2: the count covers successful releases only, while the memory above is cleared
  // even though the manager refused.
  EXPECT_EQ(2, Counter(&metrics_, "resource-broker.requests-released"));
}

TEST_F(ResourceBrokerTest, ExpansionsAndClearRequests) {
  ScriptedRuvelManager manager;
  auto broker = MakeBroker({manager.address()});
  ASSERT_TRUE(broker->Init().ok());
  TResourceBrokerReservationResponse reservation;
  ASSERT_TRUE(broker->Reserve(Reservation(1), &reservation).ok());
  // The reservation's id is passed for both id arguments; the expansions below are checked against
  // it.
  QueryResourceMgr mgr(reservation.reservation_id, MakeNetworkAddress("host-0", 22000),
                       reservation.reservation_id, broker.get());
  for (int64_t mb : {int64_t{512}, int64_t{256}}) {
    TResourceBrokerExpansionRequest request;
    ASSERT_TRUE(mgr.CreateExpansionRequest(mb, 1, &request).ok());
    // The port is replaced by 0: the resource is asked for on a host, not on the daemon's own
    // address.
    EXPECT_EQ("host-0:0", request.resource.askedLocation);
    EXPECT_EQ(5000, request.request_timeout);
    TResourceBrokerExpansionResponse response;
    ASSERT_TRUE(broker->Expand(request, &response).ok());
    EXPECT_EQ(1u, response.allocated_resources.size());
    // An expansion is answered under the id of the reservation it enlarges, not under a new one,
    // so one id covers them all.
    EXPECT_EQ(PrintId(reservation.reservation_id), PrintId(response.reservation_id));
  }
  // One core from the reservation and one from each of the two expansions; memory adds up the same
  // way, 1024 + 512 + 256 = 1792 MB.
  EXPECT_EQ(3, Counter(&metrics_, "resource-broker.vcpu-resources-in-use"));
  EXPECT_EQ((1024LL + 512 + 256) << 20, Bytes(&metrics_, "resource-broker.memory-resources-in-use"));
  EXPECT_EQ(2, Counter(&metrics_, "resource-broker.expansion-requests-fulfilled"));
  // Rejected and silent expansions.
  manager.Command(R"({"cmd": "script", "method": "Expand", "actions": ["reject"]})");
  TResourceBrokerExpansionRequest request;
  // A request for 1 MB and no core. Being rejected, it adds nothing to the totals checked below.
  ASSERT_TRUE(mgr.CreateExpansionRequest(1, 0, &request).ok());
  TResourceBrokerExpansionResponse response;
  EXPECT_EQ("Resource expansion request was rejected.",
            broker->Expand(request, &response).GetErrorMsg());
  EXPECT_EQ(1, Counter(&metrics_, "resource-broker.expansion-requests-rejected"));

  // Without the reservation: only the two expansions leave.
  broker->ClearRequests(reservation.reservation_id, false);
  // From 3 cores down to 1 and from 1792 MB to 1024 MB: with false, the amounts granted by the
  // reservation itself stay.
  EXPECT_EQ(1, Counter(&metrics_, "resource-broker.vcpu-resources-in-use"));
  EXPECT_EQ(1024LL << 20, Bytes(&metrics_, "resource-broker.memory-resources-in-use"));
  // An id without an entry: nothing.
  TUniqueId other;
  other.hi = 77;
  broker->ClearRequests(other, true);
  EXPECT_EQ(1, Counter(&metrics_, "resource-broker.vcpu-resources-in-use"));
  // With true the reservation's own share goes as well, leaving nothing in use.
  broker->ClearRequests(reservation.reservation_id, true);
  EXPECT_EQ(0, Counter(&metrics_, "resource-broker.vcpu-resources-in-use"));
  EXPECT_EQ(0, Bytes(&metrics_, "resource-broker.memory-resources-in-use"));
}

// --- Notifications ----------------------------------------------------------

// A notification client on the broker's callback port.
class Notifier {
 public:
  // A connection that cannot be opened stops the process, so a Notifier that exists is connected.
  explicit Notifier(int port) : client_("127.0.0.1", port) { CHECK(client_.Open().ok()); }
  ruvel::TStatusCode::type Send(const ruvel::TRuvelAMNotificationRequest& request) {
    ruvel::TRuvelAMNotificationResponse response;
    // Starts as an error, so that OK can only have come from the broker's answer. If the broker
    // closes the connection the call throws, which the reconnecting loop further down catches.
    response.status.status_code = ruvel::TStatusCode::INTERNAL_ERROR;
    client_.iface()->AMNotification(response, request);
    return response.status.status_code;
  }

 private:
  ThriftClient<ruvel::RuvelNotificationServiceClient> client_;
};

ruvel::TUniqueId Rid(int64_t hi, int64_t lo) {
  ruvel::TUniqueId id;
  id.hi = hi;
  id.lo = lo;
  return id;
}

TEST_F(ResourceBrokerTest, NotificationsReachTheScheduler) {
  ScriptedRuvelManager manager;
  auto broker = MakeBroker({manager.address()});
  ASSERT_TRUE(broker->Init().ok());
  Notifier notifier(broker->callback_port());
  ruvel::TRuvelAMNotificationRequest n;
  n.am_handle = broker->handle();
  // One id in each of three lists, all different, so the recorded calls show which handler
  // received which id.
  n.__set_preempted_reservation_ids({Rid(1, 2)});
  n.__set_preempted_client_resource_ids({Rid(3, 4)});
  n.__set_lost_client_resource_ids({Rid(5, 6)});
  // A stale handle: ignored entirely, preemptions included, and still OK.
  ruvel::TRuvelAMNotificationRequest stale = n;
  // Only the handle differs from the valid notification, so nothing else can explain why it is
  // ignored.
  stale.am_handle = Rid(9, 9);
  EXPECT_EQ(ruvel::TStatusCode::OK, notifier.Send(stale));
  // A heartbeat changes nothing.
  ruvel::TRuvelAMNotificationRequest beat = n;
  beat.heartbeat = true;
  EXPECT_EQ(ruvel::TStatusCode::OK, notifier.Send(beat));
  EXPECT_TRUE(scheduler_.calls().empty());
  EXPECT_EQ(ruvel::TStatusCode::OK, notifier.Send(n));
  // The order is fixed: preempted reservations, then preempted resources, then lost ones. These
  // are also the first calls recorded, so neither earlier notification reached a handler.
  EXPECT_EQ(std::vector<std::string>({"preempted reservation 1:2", "preempted resource 3:4",
                                      "lost resource 5:6"}),
            scheduler_.calls());

  // While a preemption's handler is held, another reservation is granted
  // and returns: the handlers run outside the broker's locks.
  scheduler_.Hold(true);
  // Sent from another thread over its own connection, because Send does not return until the held
  // handler does.
  std::thread held([&] {
    Notifier other(broker->callback_port());
    ruvel::TRuvelAMNotificationRequest p;
    p.am_handle = broker->handle();
    p.__set_preempted_reservation_ids({Rid(7, 7)});
    other.Send(p);
  });
  // The valid notification above made the first entry, so this one is the second.
  ASSERT_TRUE(scheduler_.WaitEntered(2));
  TResourceBrokerReservationResponse granted;
  // Granting needs the broker's locks and a further notification from the manager; if the held
  // handler kept a lock, this call could not finish.
  EXPECT_TRUE(broker->Reserve(Reservation(1), &granted).ok());
  // The handler must be let go before the join, or the thread would wait in Send for ever.
  scheduler_.Hold(false);
  held.join();
}

TEST_F(ResourceBrokerTest, SecondOutcomesAreDropped) {
  ScriptedRuvelManager manager;
  auto broker = MakeBroker({manager.address()});
  ASSERT_TRUE(broker->Init().ok());
  // The manager grants and then, from the test, the same id is granted and
  // rejected again on another connection before the waiter wakes: the first
  // outcome stands and nothing stops.
  manager.Command(R"({"cmd": "script", "method": "Reserve", "actions": ["silent"]})");
  std::atomic<bool> done{false};
  Status result;
  TResourceBrokerReservationResponse response;
  std::thread reserving([&] {
    result = broker->Reserve(Reservation(1, 60000), &response);
    done = true;
  });
  // The id the manager saw.
  std::string id_json;
  // The broker chooses the id, so it has to be taken from the manager's log, where it appears as a
  // pair of numbers, once the request has arrived.
  ASSERT_TRUE(WaitFor([&] {
    for (const auto& l : manager.Log()) {
      if (l.method == "Reserve") {
        rapidjson::Document d = Json(l.json);
        id_json = "[" + std::to_string(d["reservation_id"][0].GetInt64()) + ", " +
            std::to_string(d["reservation_id"][1].GetInt64()) + "]";
        return true;
      }
    }
    return false;
  }));
  const std::string handle = "[" + std::to_string(broker->handle().hi) + ", " +
      std::to_string(broker->handle().lo) + "]";
  // One notification carries the id three times: twice as rejected and once as allocated. The
  // handle must be the current one or the whole notification would be ignored.
  manager.Command("{\"cmd\": \"am_notification\", \"fields\": {\"am_handle\": " + handle +
                  ", \"rejected_reservation_ids\": [" + id_json + ", " + id_json +
                  "], \"allocated_reservation_ids\": [" + id_json + "]}}");
  reserving.join();
  // Allocations are settled before rejections: the grant came first.
  EXPECT_TRUE(result.ok()) << result.GetErrorMsg();
  // Counted once; the two rejections found the id already settled and changed neither the status
  // nor this metric.
  EXPECT_EQ(1, Counter(&metrics_, "resource-broker.reservation-requests-fulfilled"));
}

TEST_F(ResourceBrokerTest, HostileNotificationsChangeNothing) {
  // Set before Init, because the callback server takes its limit when it starts. Setting the flag
  // back to 16 afterwards does not change the running server.
  FLAGS_ruvel_callback_max_connections = 4;
  ScriptedRuvelManager manager;
  auto broker = MakeBroker({manager.address()});
  ASSERT_TRUE(broker->Init().ok());
  FLAGS_ruvel_callback_max_connections = 16;
  const char* memory = "resource-broker.memory-resources-in-use";
  // Stays open to the end and takes one of the four places, which the connection counts below
  // include.
  Notifier notifier(broker->callback_port());
  std::vector<ruvel::TRuvelAMNotificationRequest> hostile;
  ruvel::TRuvelAMNotificationRequest n;
  n.am_handle = Rid(0, 0);
  n.__set_allocated_reservation_ids({Rid(1, 1)});
  hostile.push_back(n);
  // The fingerprint is not the handle.
  n.am_handle.hi = std::stoll(HandleFingerprint(broker->handle()), nullptr, 16);
  hostile.push_back(n);
  n.am_handle = broker->handle();
  // A hundred thousand copies of one id that was never requested, sent both as allocated and as
  // rejected.
  std::vector<ruvel::TUniqueId> many(100000, Rid(5, 5));
  n.__set_allocated_reservation_ids(many);
  ruvel::TAllocatedResource r;
  r.reservation_id = Rid(5, 5);
  // A negative size and the largest 16-bit core count: added to the metrics unchecked, either
  // would show in the zeros expected below.
  r.memory_mb = -1;
  r.v_cpu_cores = 32767;
  // With 100 such resources the host names alone come to 6553600 bytes.
  r.location = std::string(65536, 'h');
  n.__set_allocated_resources(std::vector<ruvel::TAllocatedResource>(100, r));
  n.__set_rejected_reservation_ids(many);
  hostile.push_back(n);
  for (const auto& h : hostile) {
    // The answer is OK even for a notification that is ignored, so only the metrics show that
    // nothing was done.
    EXPECT_EQ(ruvel::TStatusCode::OK, notifier.Send(h));
    EXPECT_EQ(0, Bytes(&metrics_, memory));
    EXPECT_EQ(0, Counter(&metrics_, "resource-broker.vcpu-resources-in-use"));
  }
  // More connections than the cap: the surplus is closed at once, the
  // broker serves.
  using apache::thrift::transport::TSocket;
  const std::string in_use = "orvex.thrift-server.ruvel-callback.connections-in-use";
  std::vector<std::shared_ptr<TSocket>> open;
  // One at a time: the server takes waiting connections in no set order.
  for (int i = 0; i < 3; ++i) {
    open.push_back(std::make_shared<TSocket>("127.0.0.1", broker->callback_port()));
    open.back()->open();
    // The notifier is already connected, so the first socket brings the count to 2 and the third
    // to 4, the limit.
    ASSERT_TRUE(WaitFor([&] { return Counter(&metrics_, in_use) == i + 2; }));
  }
  auto surplus = std::make_shared<TSocket>("127.0.0.1", broker->callback_port());
  // Bounds the read below: if the broker left the connection open, the test would fail with an
  // exception instead of hanging.
  surplus->setRecvTimeout(static_cast<int>(kTestWaitMs));
  surplus->open();
  uint8_t byte;
  // A read of 0 bytes means that the other end closed the connection.
  EXPECT_EQ(0u, surplus->read(&byte, 1));
  EXPECT_EQ(4, Counter(&metrics_, in_use));
  for (auto& s : open) s->close();
  open.clear();
  // The broker needs a moment to notice the closed sockets. Until then a new connection may be
  // dropped like the surplus one, which throws in Send and counts as not yet.
  ASSERT_TRUE(WaitFor([&] {
    try {
      Notifier again(broker->callback_port());
      ruvel::TRuvelAMNotificationRequest beat;
      beat.am_handle = broker->handle();
      beat.heartbeat = true;
      return again.Send(beat) == ruvel::TStatusCode::OK;
    } catch (...) {
      return false;
    }
  }));
  TResourceBrokerReservationResponse granted;
  EXPECT_TRUE(broker->Reserve(Reservation(1), &granted).ok());
}

// --- Query resource manager -----------------------------------------------

// Answers expansions as scripted: granted cores per call (0: an empty
// grant; -1: a failure), holding a call on a latch when asked.
class FakeBroker : public ResourceBroker {
 public:
  // Counts the call before it waits, so a test can see an expansion that is being held. The script
  // is read only after the wait, and once it is used up each call grants one core.
  Status Expand(const TResourceBrokerExpansionRequest& request,
                TResourceBrokerExpansionResponse* response) override {
    std::unique_lock<std::mutex> l(lock_);
    ++calls_;
    cv_.notify_all();
    cv_.wait(l, [&] { return !hold_; });
    int cores = script_.empty() ? 1 : script_.front();
    if (!script_.empty()) script_.erase(script_.begin());
    if (cores < 0) return Status("no");
    if (cores > 0) {
      ruvel::TAllocatedResource r;
      r.v_cpu_cores = static_cast<int16_t>(cores);
      // The map is keyed by address, so a grant is one entry whatever its cores; for 0 the map
      // stays empty and the status is still OK.
      response->allocated_resources[MakeNetworkAddress("h", 0)] = r;
    }
    return Status::OK;
  }
  void Script(std::vector<int> cores) {
    std::lock_guard<std::mutex> l(lock_);
    script_ = std::move(cores);
  }
  void Hold(bool hold) {
    std::lock_guard<std::mutex> l(lock_);
    hold_ = hold;
    cv_.notify_all();
  }
  int calls() {
    std::lock_guard<std::mutex> l(lock_);
    return calls_;
  }

 private:
  std::mutex lock_;
  std::condition_variable cv_;
  bool hold_ = false;
  int calls_ = 0;
  std::vector<int> script_;
};

TUniqueId Qid(int64_t hi) {
  TUniqueId id;
  id.hi = hi;
  id.lo = 1;
  return id;
}

TEST(QueryResourceMgrTest, Thresholds) {
  FLAGS_max_vcore_oversubscription_ratio = 2.5;
  // Never destroyed: a manager's thread may still be on its way out of Expand.
  static FakeBroker* const leaked = new FakeBroker();
  FakeBroker& broker = *leaked;
  // Held from the start, so no expansion completes and the manager keeps its 2 cores while the
  // thread count changes.
  broker.Hold(true);
  {
    QueryResourceMgr mgr(Qid(1), MakeNetworkAddress("h", 1), Qid(2), &broker);
    ASSERT_TRUE(mgr.InitVcoreAcquisition(2).ok());
    // 4 threads on 2 cores are 2 per core, below the ratio of 2.5, and do not start an expansion
    // either.
    mgr.NotifyThreadUsageChange(4);
    EXPECT_FALSE(mgr.IsVcoreOverSubscribed());
    // Gives the acquisition thread time to make a call it should not make; without the pause the 0
    // below would prove little.
    SleepForMs(50);
    EXPECT_EQ(0, broker.calls());
    // 5 threads on 2 cores are exactly 2.5 per core. That is not over-subscribed, as the limit
    // itself is allowed, but it does start an expansion.
    mgr.NotifyThreadUsageChange(1);
    EXPECT_FALSE(mgr.IsVcoreOverSubscribed());
    EXPECT_TRUE(WaitFor([&] { return broker.calls() == 1; }));
    // 6 threads on 2 cores are 3 per core, above 2.5.
    mgr.NotifyThreadUsageChange(1);
    EXPECT_TRUE(mgr.IsVcoreOverSubscribed());
    // Destroyed while its thread is inside Expand: no wait, no crash; the
    // thread ends on its own once the call returns.
  }
  // Lets the held call return after its manager is gone.
  broker.Hold(false);
  // With no cores, the first thread starts an expansion.
  static FakeBroker* const leaked_idle = new FakeBroker();
  FakeBroker& idle = *leaked_idle;
  {
    QueryResourceMgr mgr(Qid(1), MakeNetworkAddress("h", 1), Qid(2), &idle);
    ASSERT_TRUE(mgr.InitVcoreAcquisition(0).ok());
    mgr.NotifyThreadUsageChange(1);
    // The script is empty, so the first expansion grants one core.
    EXPECT_TRUE(WaitFor([&] { return mgr.acquired_vcores() >= 1; }));
    mgr.NotifyThreadUsageChange(-1);
  }
}

// A query whose acquisition thread the system refuses fails with the reason;
// the daemon goes on (before, the thread library's exception ended it).
void InitVcoreAcquisitionUnderALimit() {
  InitThreadingOnce();
  static FakeBroker* const leaked = new FakeBroker();
  std::atomic<bool> stop{false};
  // Takes up the threads the system allows, so the next start fails; they run until stop is set.
  std::vector<std::unique_ptr<Thread>> held = ExhaustThreadsForTest(&stop);
  QueryResourceMgr mgr(Qid(1), MakeNetworkAddress("h", 1), Qid(2), leaked);
  Status status = mgr.InitVcoreAcquisition(0);
  const std::string want = "Could not start thread resource-mgmt:acquire-cpu-" + PrintId(Qid(2)) +
                           ": Resource temporarily unavailable";
  // This runs in a death test's child process, where a failed expectation would not reach the
  // parent, so the outcome is given by the exit code and the reason by stderr.
  if (status.GetErrorMsg() != want) {
    std::cerr << "got '" << status.GetErrorMsg() << "', want '" << want << "'" << std::endl;
    _exit(1);
  }
  // Shut down without a thread to stop.
  mgr.Shutdown();
  // Set before the joins, because the held threads end only once they see it.
  stop = true;
  for (const std::unique_ptr<Thread>& thread : held) thread->Join();
  _exit(0);
}

TEST(QueryResourceMgrDeathTest, AcquisitionThreadTheSystemRefusesIsAnError) {
  // The threadsafe style starts the test binary anew for the child, so the child does not inherit
  // a copy of a process with threads running, and the thread limit is met there.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The empty pattern matches any output, so the exit code alone decides.
  EXPECT_EXIT(InitVcoreAcquisitionUnderALimit(), ::testing::ExitedWithCode(0), "");
}

TEST(QueryResourceMgrTest, CallbacksInTurnAndUnusableGrants) {
  static FakeBroker* const leaked = new FakeBroker();
  FakeBroker& broker = *leaked;
  // A grant of 2 cores and an empty grant are failed expansions; then three
  // good ones wake the three callbacks in turn.
  broker.Script({2, 0, 1, 1, 1});
  QueryResourceMgr mgr(Qid(1), MakeNetworkAddress("h", 1), Qid(2), &broker);
  std::mutex lock;
  std::vector<int> woken;
  for (int i = 0; i < 3; ++i) {
    // i is captured by value, since each callback must keep its own number after the loop; the
    // vector needs the lock because callbacks run on the manager's thread.
    mgr.AddVcoreAvailableCb([&, i] {
      std::lock_guard<std::mutex> l(lock);
      woken.push_back(i);
    });
  }
  ASSERT_TRUE(mgr.InitVcoreAcquisition(0).ok());
  // 100 threads stay far above what a few cores can carry, so expansions go on until the demand is
  // taken back below.
  mgr.NotifyThreadUsageChange(100);
  ASSERT_TRUE(WaitFor([&] { return mgr.acquired_vcores() >= 3; }));
  mgr.NotifyThreadUsageChange(-100);
  mgr.Shutdown();
  // A second shutdown must have no effect.
  mgr.Shutdown();
  std::lock_guard<std::mutex> l(lock);
  ASSERT_GE(woken.size(), 3u);
  // The first three wake-ups are sorted before the comparison: each callback must have run once
  // among them, whichever came first.
  std::vector<int> first(woken.begin(), woken.begin() + 3);
  std::sort(first.begin(), first.end());
  EXPECT_EQ(std::vector<int>({0, 1, 2}), first);
  // Two failed expansions and three good ones; more are possible, as the fake goes on granting
  // after its script.
  EXPECT_GE(broker.calls(), 5);
}

TEST(QueryResourceMgrTest, RegistryCountsManagers) {
  Metrics metrics;
  ResourceBroker broker({MakeNetworkAddress("127.0.0.1", 1)}, MakeNetworkAddress("127.0.0.1", 2),
                        &metrics);
  QueryResourceMgr* a = nullptr;
  QueryResourceMgr* b = nullptr;
  EXPECT_TRUE(broker.GetQueryResourceMgr(Qid(1), Qid(2), MakeNetworkAddress("h", 1), &a));
  // The same first id finds the existing manager: the result is false because nothing was created,
  // but the pointer is set and one more user is counted.
  EXPECT_FALSE(broker.GetQueryResourceMgr(Qid(1), Qid(2), MakeNetworkAddress("h", 1), &b));
  EXPECT_EQ(a, b);
  broker.UnregisterQueryResourceMgr(Qid(1));
  // Two calls match the two registrations above; only after the second is the manager gone, so the
  // third, below, ends the process.
  broker.UnregisterQueryResourceMgr(Qid(1));
  EXPECT_DEATH(broker.UnregisterQueryResourceMgr(Qid(1)),
               "UnregisterQueryResourceMgr\\(\\) without corresponding GetQueryResourceMgr\\(\\)");
}

// --- Resource resolver ------------------------------------------------------

TEST(ResourceResolverTest, NormalMode) {
  // The mode is static and shared by all resolvers; null selects the normal one, whatever ran
  // before.
  ResourceResolver::SetPseudoDistributed(nullptr);
  ResourceResolver resolver({MakeNetworkAddress("a", 22000)});
  TNetworkAddress dst;
  // The second address is not among the resolver's backends. In this mode the host is passed
  // through all the same and only the port becomes 0.
  for (const TNetworkAddress& src : {MakeNetworkAddress("a", 22000), MakeNetworkAddress("b", 1)}) {
    resolver.GetResourceHostport(src, &dst);
    EXPECT_EQ(src.hostname, dst.hostname);
    EXPECT_EQ(0, dst.port);
  }
}

TEST_F(ResourceBrokerTest, PseudoDistributedMode) {
  ScriptedRuvelManager manager;
  auto broker = MakeBroker({manager.address()});
  struct Case {
    std::vector<std::string> nodes;
    std::vector<TNetworkAddress> backends;
    std::vector<std::string> expected;  // per backend, in the set's order
  };
  // Backends take the nodes in turn: with two nodes, b1 gets the first, b2 the second and b3 the
  // first again. Nodes left over are not used, and with no nodes the result is an empty host with
  // port 0.
  const Case cases[] = {
      {{"127.0.0.1:8041", "127.0.0.1:8042"},
       {MakeNetworkAddress("b1", 1), MakeNetworkAddress("b2", 1), MakeNetworkAddress("b3", 1)},
       {"127.0.0.1:8041", "127.0.0.1:8042", "127.0.0.1:8041"}},
      {{"n1:1", "n2:2", "n3:3"}, {MakeNetworkAddress("b1", 1)}, {"n1:1"}},
      {{}, {MakeNetworkAddress("b1", 1)}, {":0"}},
  };
  for (const Case& c : cases) {
    std::string nodes = "[";
    for (size_t i = 0; i < c.nodes.size(); ++i) nodes += (i ? ", \"" : "\"") + c.nodes[i] + "\"";
    nodes += "]";
    manager.Command("{\"cmd\": \"nodes\", \"nodes\": " + nodes + "}");
    // A zero handle means not yet registered. The first case starts the broker, which loads the
    // nodes; later cases only refresh the list, as Init has already run.
    if (broker->handle().hi == 0 && broker->handle().lo == 0) {
      ASSERT_TRUE(broker->Init().ok());
    } else {
      ASSERT_TRUE(broker->RefreshRuvelNodes().ok());
    }
    // Set before the resolver is built, so that it works with the nodes just loaded.
    ResourceResolver::SetPseudoDistributed(broker.get());
    // The set sorts the backends, and both the assignment of nodes and the expected values follow
    // that order.
    std::set<TNetworkAddress> set(c.backends.begin(), c.backends.end());
    ResourceResolver resolver(set);
    size_t i = 0;
    for (const TNetworkAddress& backend : set) {
      TNetworkAddress dst;
      resolver.GetResourceHostport(backend, &dst);
      EXPECT_EQ(c.expected[i++], TNetworkAddressToString(dst));
    }
    TNetworkAddress outside;
    // Unlike in normal mode, an address outside the set has no node assigned and gives an empty
    // host.
    resolver.GetResourceHostport(MakeNetworkAddress("zz", 9), &outside);
    EXPECT_EQ(":0", TNetworkAddressToString(outside));
  }
  // The static pointer must not outlive the broker, which is destroyed when this test ends.
  ResourceResolver::SetPseudoDistributed(nullptr);
}

}  // namespace
}  // namespace orvex
