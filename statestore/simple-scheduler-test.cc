// Copyright (c) the Orvex developers.
//
// The scheduler over hand-fed membership: topic deltas, backend choice,
// "/backends", scan-range placement, fragment hosts and exchange wiring,
// refusal of broken plans, Schedule and Release with counting fakes of the
// pool service, admission control and the broker, and the query schedule's
// estimates and reservation request.

#include "statestore/simple-scheduler.h"

#include <limits>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gflags/gflags.h>
#include <gtest/gtest.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>

#include "resourcebroker/resource-broker.h"
#include "scheduling/admission-controller.h"
#include "scheduling/query-schedule.h"
#include "scheduling/request-pool-service.h"
#include "util/log-capture.h"
#include "util/mem-info.h"
#include "util/metrics.h"
#include "util/network-util.h"
#include "util/test-util.h"

// Tests a scheduler without a statestore or resource manager by calling it directly and reading
// back its answers, counters, web page and log lines. The membership tests feed topic deltas
// through a small wrapper; the placement and wiring tests add host lists and plans built by
// helpers, with replicas and node ids chosen so that the expected host follows from the numbers.
// The scheduling tests replace the pool service, admission control and broker with fakes that
// count calls. Command-line flags are process-wide state, and the tests that switch resource
// management on turn it off again. The last test checks start-up failures in child processes.
DECLARE_string(hostname);
DECLARE_int32(be_port);
DECLARE_bool(disable_admission_control);
DECLARE_bool(require_username);
DECLARE_bool(enable_rm);
DECLARE_bool(rm_always_use_defaults);
DECLARE_string(rm_default_memory);
DECLARE_int32(rm_default_cpu_vcores);

namespace orvex {
namespace {

// The scheduler starts the admission controller's thread, which needs the
// thread registry.
class ThreadRegistry : public testing::Environment {
 public:
  void SetUp() override { InitThreadingOnce(); }
};
// Registering during static initialisation makes the environment's SetUp run before the first
// test; googletest takes ownership of the object, so nothing here deletes it.
testing::Environment* const kThreadRegistry =
    testing::AddGlobalTestEnvironment(new ThreadRegistry());


// The largest low half an id can have, from which InstanceIdBound counts down.
const int64_t kMaxLo = std::numeric_limits<int64_t>::max();

// The machine's memory, which the schedule's estimate reads.
const bool kMemInfoReady = (MemInfo::Init(), true);

TBackendDescriptor Desc(const std::string& host, const std::string& ip, int port) {
  TBackendDescriptor d;
  d.address = MakeNetworkAddress(host, port);
  d.ip_address = ip;
  return d;
}

// A descriptor in the serialised form in which topic items carry it. A failed serialisation is
// recorded as a test failure, but the string is still returned and the caller goes on.
std::string Bytes(const TBackendDescriptor& d) {
  ThriftSerializer serializer(false);
  std::string out;
  EXPECT_TRUE(serializer.Serialize(d, &out).ok());
  return out;
}

TTopicItem Item(const std::string& key, const std::string& value) {
  TTopicItem item;
  item.key = key;
  item.value = value;
  return item;
}

TTopicItem Item(const std::string& key, const TBackendDescriptor& d) { return Item(key, Bytes(d)); }

// One update for the membership topic, keyed by the topic's name. With is_delta false the entries
// are a full picture that replaces the earlier one; with true they are changes, so an empty update
// of that kind leaves the members as they are.
StatestoreSubscriber::TopicDeltaMap Delta(const std::vector<TTopicItem>& entries,
                                          const std::vector<std::string>& deletions = {},
                                          bool is_delta = true) {
  TTopicDelta delta;
  delta.topic_name = SimpleScheduler::ORVEX_MEMBERSHIP_TOPIC;
  delta.topic_entries = entries;
  delta.topic_deletions = deletions;
  delta.is_delta = is_delta;
  StatestoreSubscriber::TopicDeltaMap map;
  map[delta.topic_name] = delta;
  return map;
}

// Gives -1 when the cast fails, so a metric of another type is told apart from a counter that
// stands at zero.
int64_t IntMetric(Metrics* metrics, const std::string& key) {
  auto* m = dynamic_cast<Metrics::PrimitiveMetric<int64_t>*>(metrics->FindMetric(key));
  return m == nullptr ? -1 : m->value();
}

// A scheduler in membership mode with metrics, fed by hand.
struct Membership {
  // The own id doubles as the key of this daemon's entry in the topic, which OwnEntry relies on.
  // The expectation in the body only records a failed Init; the object is built regardless.
  explicit Membership(const std::string& own_id = "orvexd@self:22000")
    : scheduler(nullptr, own_id, MakeNetworkAddress("self", 22000), &metrics, nullptr, nullptr,
                &pools) {
    EXPECT_TRUE(scheduler.Init().ok());
  }
  std::vector<TTopicDelta> Feed(const StatestoreSubscriber::TopicDeltaMap& delta) {
    std::vector<TTopicDelta> updates;
    scheduler.UpdateMembership(delta, &updates);
    return updates;
  }
  // Folds success and failure into one string, host:port or the error text, so a single comparison
  // covers either. The location's port is 0 because it plays no part in finding a daemon.
  std::string Backend(const std::string& location) {
    TBackendDescriptor d;
    Status s = scheduler.GetBackend(MakeNetworkAddress(location, 0), &d);
    return s.ok() ? TNetworkAddressToString(d.address) : s.GetErrorMsg();
  }
  // The set drops order and duplicates, so TopicDeltas checks the number of backends through the
  // metric as well.
  std::set<std::string> Known() {
    Scheduler::BackendList all;
    scheduler.GetAllKnownBackends(&all);
    std::set<std::string> out;
    for (const TBackendDescriptor& d : all) out.insert(TNetworkAddressToString(d.address));
    return out;
  }
  int64_t assignments() { return IntMetric(&metrics, "simple-scheduler.assignments.total"); }
  int64_t local() { return IntMetric(&metrics, "simple-scheduler.local-assignments.total"); }
  std::string Page(bool raw) {
    Webserver::ArgumentMap args;
    if (raw) args["raw"] = "";
    std::stringstream out;
    scheduler.BackendsPathHandler(args, &out);
    return out.str();
  }

  // The scheduler is given pointers to the metrics and the pool service, so both must be declared
  // before it: members are built in this order and destroyed in reverse.
  Metrics metrics;
  RequestPoolService pools;
  SimpleScheduler scheduler;
};

// Three hosts with different names and addresses. Some tests compare just the first letter of the
// answer to tell which host was chosen when its port does not matter.
const TBackendDescriptor A = Desc("a", "10.0.0.1", 22000);
const TBackendDescriptor B = Desc("b", "10.0.0.2", 22000);
const TBackendDescriptor C = Desc("c", "10.0.0.3", 22000);

// Follows the set of members through one sequence of updates, each step building on the state the
// last one left.
TEST(SimpleSchedulerMembership, TopicDeltas) {
  Membership m;
  m.Feed(Delta({Item("ka", A), Item("kb", B)}));
  EXPECT_EQ((std::set<std::string>{"a:22000", "b:22000"}), m.Known());
  EXPECT_EQ(2, IntMetric(&m.metrics, "simple-scheduler.num-backends"));
  // A full update replaces the view, without deletions.
  m.Feed(Delta({Item("kc", C)}, {}, false));
  EXPECT_EQ((std::set<std::string>{"c:22000"}), m.Known());
  // Deleting an unknown key changes nothing.
  m.Feed(Delta({}, {"ka", "nobody"}));
  EXPECT_EQ((std::set<std::string>{"c:22000"}), m.Known());
  // A second entry with a known key: the stored descriptor stays, while the
  // changed descriptor joins the backends.
  TBackendDescriptor moved = Desc("c", "10.0.0.3", 22001);
  m.Feed(Delta({Item("kc", moved)}));
  EXPECT_EQ((std::set<std::string>{"c:22000", "c:22001"}), m.Known());
  // Removes the descriptor stored under the key, the one with port 22000. The one with port 22001
  // was never stored under it and therefore remains.
  m.Feed(Delta({}, {"kc"}));
  EXPECT_EQ((std::set<std::string>{"c:22001"}), m.Known());
  // A delta of another topic is not looked at.
  StatestoreSubscriber::TopicDeltaMap other;
  other["catalog-update"] = TTopicDelta();
  // The reply is empty: without the membership topic in the map the handler publishes no own entry
  // either.
  EXPECT_TRUE(m.Feed(other).empty());
}

TEST(SimpleSchedulerMembership, BackendChoice) {
  Membership m;
  // An empty membership is an error, and the failed choice is not counted as an assignment.
  EXPECT_EQ("No backends configured", m.Backend("10.0.0.1"));
  EXPECT_EQ(0, m.assignments());
  TBackendDescriptor a2 = Desc("a", "10.0.0.1", 22001);
  m.Feed(Delta({Item("ka", A), Item("ka2", a2), Item("kb", B)}));
  // Two daemons on one IP take turns; a location by host name finds them too.
  EXPECT_EQ("a:22000", m.Backend("10.0.0.1"));
  // The host's daemons rotate 22000, 22001, 22000: the third call, by name, continues the turn
  // that the two calls by address began.
  EXPECT_EQ("a:22001", m.Backend("10.0.0.1"));
  EXPECT_EQ("a:22000", m.Backend("a"));
  EXPECT_EQ(3, m.assignments());
  EXPECT_EQ(3, m.local());
  // Locations without a daemon: round robin over the IPs, restarting after
  // every update.
  std::string first = m.Backend("192.0.2.1");
  // The location belongs to no daemon, so the choice alternates between the addresses of a and b.
  // Only the first letter is compared, since the port given for a depends on that host's own turn.
  std::string second = m.Backend("192.0.2.1");
  EXPECT_NE(first.substr(0, 1), second.substr(0, 1));
  EXPECT_EQ(3, m.local());
  // Even an update without changes restarts the rotation, so the next remote choice lands on the
  // same host as the first.
  m.Feed(Delta({}));
  EXPECT_EQ(first.substr(0, 1), m.Backend("192.0.2.2").substr(0, 1));
  // Of two daemons of one host, one deleted: the other still serves the
  // host name locally.
  m.Feed(Delta({}, {"ka"}));
  // Read just before the choice, so that the check measures one step and does not depend on the
  // counts above.
  int64_t local_before = m.local();
  EXPECT_EQ("a:22001", m.Backend("a"));
  EXPECT_EQ(local_before + 1, m.local());
  // HasLocalBackend compares the IP text only.
  EXPECT_TRUE(m.scheduler.HasLocalBackend(MakeNetworkAddress("10.0.0.1", 0)));
  EXPECT_FALSE(m.scheduler.HasLocalBackend(MakeNetworkAddress("a", 0)));
  Scheduler::BackendList list;
  // One backend per location, in the order given. The second location finds B by name although its
  // port, 1, is not the daemon's.
  EXPECT_TRUE(m.scheduler
                  .GetBackends({MakeNetworkAddress("10.0.0.2", 0), MakeNetworkAddress("b", 1)},
                               &list)
                  .ok());
  ASSERT_EQ(2u, list.size());
  EXPECT_EQ(B, list[1]);
}

TEST(SimpleSchedulerMembership, SkipsUnusableEntries) {
  Membership m;
  // A value holding only the address: the required ip_address is missing.
  auto buffer = std::make_shared<apache::thrift::transport::TMemoryBuffer>();
  // Written field by field because the generated writer would also emit ip_address. The result is
  // a well-formed struct with a stop marker, so it is refused for the absent field and not for
  // damaged bytes.
  apache::thrift::protocol::TBinaryProtocol protocol(buffer);
  protocol.writeStructBegin("TBackendDescriptor");
  protocol.writeFieldBegin("address", apache::thrift::protocol::T_STRUCT, 1);
  MakeNetworkAddress("x", 22000).write(&protocol);
  protocol.writeFieldEnd();
  protocol.writeFieldStop();
  protocol.writeStructEnd();
  LogCapture log(2);
  // Six entries fail for different reasons, among them port 0 and port 70000, which is above the
  // largest TCP port, 65535. The good entry is listed last, after the bad ones, and must still
  // become a member.
  m.Feed(Delta({Item("garbage", std::string("\x0c\x00\x01\xff\xff", 5)),
                Item("no-ip-field", buffer->getBufferAsString()),
                Item("empty-ip", Desc("x", "", 22000)), Item("port0", Desc("x", "10.1.1.1", 0)),
                Item("port-high", Desc("x", "10.1.1.1", 70000)),
                Item("empty-host", Desc("", "10.1.1.1", 22000)), Item("ok", A)}));
  EXPECT_EQ((std::set<std::string>{"a:22000"}), m.Known());
  int skipped = 0;
  for (const std::string& line : log.lines()) {
    // Matches at position 0 only, as the item's key follows this prefix.
    if (line.find("Error deserializing membership topic item with key: ") == 0) ++skipped;
  }
  EXPECT_EQ(6, skipped);
}

TEST(SimpleSchedulerMembership, BackendsPage) {
  Membership m;
  TBackendDescriptor b2 = Desc("b", "10.0.0.2", 21000);
  b2.__set_debug_http_address(MakeNetworkAddress("b", 25000));
  b2.__set_secure_webserver(true);
  // b:21000 is fed second yet listed first below, so the page's order comes from the addresses and
  // not from the order of arrival.
  m.Feed(Delta({Item("kb", B), Item("kb2", b2)}));
  EXPECT_EQ("Known Backends (2)\nb:21000\nb:22000\n", m.Page(true));
  std::string html = m.Page(false);
  EXPECT_NE(std::string::npos, html.find("<h2>Known Backends (2)</h2>"));
  EXPECT_NE(std::string::npos,
            html.find("<tr><td>b:21000</td><td><a href='https://b:25000'>Debug pages</a></td></tr>"));
  // B was fed without a debug address, so its row shows N/A, while the secure flag of the other
  // daemon turned its link into https.
  EXPECT_NE(std::string::npos, html.find("<tr><td>b:22000</td><td>N/A</td></tr>"));
  // Peer text is escaped, and a debug address that is no plain host gets no
  // link.
  TBackendDescriptor evil = Desc("<script>alert(1)</script>", "10.9.9.9", 22000);
  evil.__set_debug_http_address(MakeNetworkAddress("javascript:x", 80));
  TBackendDescriptor quote = Desc("q", "10.9.9.8", 22000);
  quote.__set_debug_http_address(MakeNetworkAddress("h' onmouseover='x", 80));
  // A full update, so that the two b rows disappear; the link of the secure daemon would otherwise
  // make the search for href below fail.
  m.Feed(Delta({Item("evil", evil), Item("quote", quote)}, {}, false));
  html = m.Page(false);
  EXPECT_EQ(std::string::npos, html.find("<script>"));
  EXPECT_EQ(std::string::npos, html.find("href"));
  EXPECT_NE(std::string::npos, html.find("&lt;script&gt;alert(1)&lt;/script&gt;:22000</td><td>N/A"));
}

TEST(SimpleSchedulerMembership, OwnEntry) {
  Membership m("orvexd@self:22000");
  bool offline = false;
  // The lambda reads the local variable at each call, so assigning to offline below switches the
  // daemon's state without touching the scheduler.
  m.scheduler.SetOfflineCheck([&offline] { return offline; });
  // Published on the first update.
  std::vector<TTopicDelta> updates = m.Feed(Delta({}, {}, false));
  ASSERT_EQ(1u, updates.size());
  ASSERT_EQ(1u, updates[0].topic_entries.size());
  EXPECT_EQ("orvexd@self:22000", updates[0].topic_entries[0].key);
  TBackendDescriptor own;
  uint32_t len = static_cast<uint32_t>(updates[0].topic_entries[0].value.size());
  ASSERT_TRUE(DeserializeThriftMsg(
                  reinterpret_cast<const uint8_t*>(updates[0].topic_entries[0].value.data()), &len,
                  false, &own)
                  .ok());
  EXPECT_EQ(MakeNetworkAddress("self", 22000), own.address);
  // Not again while the topic holds it; again once the topic lost it.
  TBackendDescriptor self = Desc("self", "10.0.0.7", 22000);
  // The topic now holds the own key, so nothing is published. The deletion in the next step makes
  // it missing again, and the entry is sent in reply to that same update.
  EXPECT_TRUE(m.Feed(Delta({Item("orvexd@self:22000", self)})).empty());
  EXPECT_EQ(1u, m.Feed(Delta({}, {"orvexd@self:22000"})).size());
  // Puts the entry back into the topic, so that going offline has something to withdraw.
  m.Feed(Delta({Item("orvexd@self:22000", self)}));
  // Withdrawn while offline.
  offline = true;
  updates = m.Feed(Delta({}));
  ASSERT_EQ(1u, updates.size());
  EXPECT_EQ(std::vector<std::string>{"orvexd@self:22000"}, updates[0].topic_deletions);
  EXPECT_TRUE(updates[0].topic_entries.empty());
  // A different address under the own key is warned about and still taken.
  LogCapture log;
  offline = false;
  // A full update in which the own key belongs to host other. Capturing starts just above this
  // step, so earlier log lines cannot satisfy the check.
  m.Feed(Delta({Item("orvexd@self:22000", Desc("other", "10.0.0.8", 22000))}, {}, false));
  bool warned = false;
  for (const std::string& line : log.lines(google::WARNING)) {
    if (line == "Duplicate subscriber registration from address: other:22000") warned = true;
  }
  EXPECT_TRUE(warned);
}

TEST(SimpleSchedulerMembership, FixedList) {
  Metrics metrics;
  RequestPoolService pools;
  // Names under .invalid are reserved never to resolve. A list holding only such a name leaves the
  // scheduler without backends, but Init still succeeds and the error appears at the first choice.
  SimpleScheduler none({MakeNetworkAddress("no-such-host.invalid", 22000)}, &metrics, nullptr,
                       nullptr, &pools);
  ASSERT_TRUE(none.Init().ok());
  TBackendDescriptor d;
  EXPECT_EQ("No backends configured",
            none.GetBackend(MakeNetworkAddress("127.0.0.1", 0), &d).GetErrorMsg());
  Metrics metrics2;
  SimpleScheduler one({MakeNetworkAddress("no-such-host.invalid", 1),
                       MakeNetworkAddress("127.0.0.1", 22000)},
                      &metrics2, nullptr, nullptr, &pools);
  ASSERT_TRUE(one.Init().ok());
  EXPECT_EQ(1, IntMetric(&metrics2, "simple-scheduler.num-backends"));
  ASSERT_TRUE(one.GetBackend(MakeNetworkAddress("192.0.2.1", 0), &d).ok());
  EXPECT_EQ(MakeNetworkAddress("127.0.0.1", 22000), d.address);
}

// GetBackend on many threads while the membership changes.
TEST(SimpleSchedulerMembership, ConcurrentUpdatesAndChoices) {
  Membership m;
  m.Feed(Delta({Item("ka", A), Item("kb", B)}));
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    // Two readers ask for an address that A serves while it is a member, the other two for one no
    // daemon has, so both the local and the rotating choice run against the updates.
    readers.emplace_back([&m, &stop, t] {
      while (!stop.load()) {
        TBackendDescriptor d;
        Status s = m.scheduler.GetBackend(MakeNetworkAddress(t % 2 ? "10.0.0.1" : "192.0.2.1", 0), &d);
        if (s.ok()) {
          EXPECT_FALSE(d.address.hostname.empty());
        }
        m.scheduler.HasLocalBackend(MakeNetworkAddress("10.0.0.2", 0));
        // The batched placement under the same lock.
        std::vector<TScanRangeLocations> ranges(3000);
        for (size_t i = 0; i < ranges.size(); ++i) {
          TScanRangeLocation l;
          // Ranges alternate between index 0, whose host has a backend while A is a member, and
          // index 1, whose host never has one.
          l.host_idx = static_cast<int32_t>(i % 2);
          ranges[i].locations.push_back(l);
        }
        FragmentScanRangeAssignment assignment;
        Status placed = m.scheduler.ComputeScanRangeAssignment(
            1, ranges, {MakeNetworkAddress("10.0.0.1", 0), MakeNetworkAddress("192.0.2.9", 0)},
            false, TQueryOptions(), &assignment);
        if (placed.ok()) {
          size_t n = 0;
          // Summed over the hosts for node 1, the count must match whatever membership the call
          // saw: a range lost or added because of an update in between would change the sum.
          for (const auto& host : assignment) n += host.second.at(1).size();
          EXPECT_EQ(ranges.size(), n);
        }
        std::stringstream page;
        m.scheduler.BackendsPathHandler({}, &page);
      }
    });
  }
  // B is part of every state fed here, so no update leaves the membership empty. The second update
  // alternates between a delta and a full one, and the full one also drops C.
  for (int i = 0; i < 300; ++i) {
    m.Feed(Delta({Item("kc", C)}, {"ka"}));
    m.Feed(Delta({Item("ka", A), Item("kb", B)}, {}, i % 2 == 0));
  }
  stop.store(true);
  for (std::thread& t : readers) t.join();
  // Checked after the joins, when no reader moves the counters any more. A local choice raises
  // both counters, so the total cannot be the smaller one.
  EXPECT_GE(m.assignments(), m.local());
}

// Scan ranges

TScanRangeLocations Range(int64_t length, const std::vector<int>& hosts,
                          const std::vector<bool>& cached = {}) {
  // The host indexes are stored unchecked, which lets BrokenRangesRefused pass ones outside the
  // list. The length is the range's identity in Placements, so ranges checked there need different
  // lengths.
  TScanRangeLocations r;
  THdfsFileSplit split;
  split.file_name = "f";
  split.length = length;
  r.scan_range.__set_hdfs_file_split(split);
  for (size_t i = 0; i < hosts.size(); ++i) {
    TScanRangeLocation l;
    l.host_idx = hosts[i];
    l.volume_id = static_cast<int32_t>(i);
    // A cached list that is shorter than the hosts, or left out, means not cached for the rest.
    l.is_cached = i < cached.size() && cached[i];
    r.locations.push_back(l);
  }
  return r;
}

struct Placement {
  std::string host;
  bool cached;
};

// Results come in order of length, not in the order the ranges were passed, so the tests list
// their ranges by growing length. Two ranges of equal length would collapse into one entry and
// show up in the check against n.
std::vector<Placement> Placements(const FragmentScanRangeAssignment& assignment, int node,
                                  size_t n) {
  // Ranges are told apart by their length.
  std::map<int64_t, Placement> by_length;
  for (const auto& host : assignment) {
    auto it = host.second.find(node);
    if (it == host.second.end()) continue;
    for (const TScanRangeParams& p : it->second) {
      by_length[p.scan_range.hdfs_file_split.length] = {host.first.hostname, p.is_cached};
    }
  }
  std::vector<Placement> out;
  for (const auto& e : by_length) out.push_back(e.second);
  EXPECT_EQ(n, out.size());
  return out;
}

class ScanRangeTest : public testing::Test {
 protected:
  // googletest makes a new fixture for each test, so membership, counters and rotation start
  // fresh. The two flags form the coordinator's address, which CoordinatorAndNoBackends expects
  // for ranges read there.
  void SetUp() override {
    FLAGS_hostname = "10.0.0.9";
    FLAGS_be_port = 22000;
    m_.Feed(Delta({Item("ka", A), Item("kb", B)}));
  }
  // host_list: 0 = A's IP, 1 = B's IP, 2 = an IP without daemon, 3 = "a"
  // (A's host name), 4 and 5 = two more IPs without daemon.
  Status Assign(const std::vector<TScanRangeLocations>& ranges, FragmentScanRangeAssignment* out,
                bool exec_at_coord = false, bool disable_cached = false) {
    TQueryOptions options;
    if (disable_cached) options.__set_disable_cached_reads(true);
    std::vector<TNetworkAddress> hosts = {
        MakeNetworkAddress("10.0.0.1", 0), MakeNetworkAddress("10.0.0.2", 0),
        MakeNetworkAddress("10.5.5.5", 0), MakeNetworkAddress("a", 0),
        MakeNetworkAddress("10.5.5.6", 0), MakeNetworkAddress("10.5.5.7", 0)};
    // The fixed node id 7 is the key under which the tests look up their results, and it appears
    // in the error texts they expect.
    return m_.scheduler.ComputeScanRangeAssignment(7, ranges, hosts, exec_at_coord, options, out);
  }
  Membership m_;
};

TEST_F(ScanRangeTest, Placement) {
  // In the first case 10 goes to a while both hold nothing, 20 to b (0 against 10), and 30 to a
  // (10 against 20). In the third the cached replica lies on index 2, which has no daemon, so the
  // plain replica on A is read and not marked as cached. The last case repeats the second with
  // caching off, and a wins with 0 bytes against 10.
  struct Case {
    const char* name;
    std::vector<TScanRangeLocations> ranges;
    bool disable_cached;
    std::vector<std::string> hosts;
    std::vector<bool> cached;
  };
  const Case cases[] = {
      {"balanced bytes", {Range(10, {0, 1}), Range(20, {0, 1}), Range(30, {0, 1})}, false,
       {"a", "b", "a"}, {false, false, false}},
      // B holds more bytes, yet its cached replica wins.
      {"cached with backend", {Range(10, {1}), Range(20, {0, 1}, {false, true})}, false,
       {"b", "b"}, {false, true}},
      // A cached replica on a host without backend is an ordinary one.
      {"cached without backend", {Range(10, {2, 0}, {true, false})}, false, {"a"}, {false}},
      {"cached reads off", {Range(10, {1}), Range(20, {0, 1}, {false, true})}, true,
       {"b", "a"}, {false, false}},
  };
  for (const Case& c : cases) {
    FragmentScanRangeAssignment assignment;
    ASSERT_TRUE(Assign(c.ranges, &assignment, false, c.disable_cached).ok()) << c.name;
    std::vector<Placement> got = Placements(assignment, 7, c.hosts.size());
    // Bounded by both sizes, because the size check in Placements records a failure and then
    // carries on.
    for (size_t i = 0; i < got.size() && i < c.hosts.size(); ++i) {
      EXPECT_EQ(c.hosts[i], got[i].host) << c.name << " range " << i;
      EXPECT_EQ(c.cached[i], got[i].cached) << c.name << " range " << i;
    }
  }
}

TEST_F(ScanRangeTest, RemoteReadsRoundRobin) {
  FragmentScanRangeAssignment assignment;
  int64_t before = m_.local();
  ASSERT_TRUE(Assign({Range(1, {2}), Range(2, {4, 5}), Range(3, {2}), Range(4, {5})}, &assignment).ok());
  // Indexes 2, 4 and 5 have no daemon, so the four reads are remote. With two backends a rotation
  // means that neighbours differ, whichever host comes first.
  std::vector<Placement> got = Placements(assignment, 7, 4);
  for (size_t i = 1; i < got.size(); ++i) EXPECT_NE(got[i - 1].host, got[i].host) << i;
  EXPECT_EQ(before, m_.local());
}

TEST_F(ScanRangeTest, HostNameReplica) {
  // Replica by host name: no backend in the balance, so B (by IP) takes the
  // first range; the second, on "a" alone, is still read by A locally.
  FragmentScanRangeAssignment assignment;
  int64_t local = m_.local();
  // Index 3 is the host name a. Two more local reads show that a match by name counts as local,
  // even though it takes no part in weighing the replicas.
  ASSERT_TRUE(Assign({Range(10, {3, 1}), Range(20, {3})}, &assignment).ok());
  std::vector<Placement> got = Placements(assignment, 7, 2);
  EXPECT_EQ("b", got[0].host);
  EXPECT_EQ("a", got[1].host);
  EXPECT_EQ(local + 2, m_.local());
}

TEST_F(ScanRangeTest, CoordinatorAndNoBackends) {
  FragmentScanRangeAssignment assignment;
  int64_t total = m_.assignments();
  // Both ranges have a replica on a backend, yet with exec_at_coord they go to the coordinator's
  // address. No backend is chosen, so the assignment counter stays where it was.
  ASSERT_TRUE(Assign({Range(10, {0}), Range(20, {1})}, &assignment, true).ok());
  ASSERT_EQ(1u, assignment.size());
  EXPECT_EQ(MakeNetworkAddress("10.0.0.9", 22000), assignment.begin()->first);
  EXPECT_EQ(2u, assignment.begin()->second.at(7).size());
  EXPECT_EQ(total, m_.assignments());

  // An empty full update removes A and B; the placement then fails as a whole and counts nothing.
  m_.Feed(Delta({}, {}, false));
  FragmentScanRangeAssignment none;
  total = m_.assignments();
  EXPECT_EQ("No backends configured", Assign({Range(10, {0})}, &none).GetErrorMsg());
  EXPECT_EQ(total, m_.assignments());
}

TEST_F(ScanRangeTest, BrokenRangesRefused) {
  FragmentScanRangeAssignment assignment;
  TScanRangeLocations no_locations = Range(5, {});
  // The first range is valid and the second is not; the message carries the position of the bad
  // one, counted from 0.
  Status s = Assign({Range(10, {0}), no_locations}, &assignment);
  EXPECT_EQ("Scan node 7: scan range 1 has no replica locations", s.GetErrorMsg());
  // The list in Assign has six entries, indexes 0 to 5, so 6 is the first one outside.
  s = Assign({Range(10, {0}), Range(20, {1, 6})}, &assignment);
  EXPECT_EQ("Scan node 7: scan range 1 names host index 6, outside the planner's host list of 6 "
            "entries",
            s.GetErrorMsg());
  s = Assign({Range(10, {-1})}, &assignment);
  EXPECT_FALSE(s.ok());
  // The same map served the three failed calls, so this also shows that the valid first range was
  // not left behind in it.
  EXPECT_TRUE(assignment.empty());
}

// Plans

TPlanNode Node(int id, TPlanNodeType::type type, int children) {
  // Plans are flat lists in which a parent comes before its children; the child count is what
  // gives the list its tree shape.
  TPlanNode n;
  n.node_id = id;
  n.node_type = type;
  n.num_children = children;
  return n;
}

// Describes one fragment for Plan. The destination and sink fields are read only for fragments
// after the first, as the root sends to none.
struct FragmentDef {
  TPartitionType::type partition;
  std::vector<TPlanNode> nodes;
  int dest_fragment = -1;  // -1: none (the root)
  int dest_node = -1;
  TPartitionType::type sink_partition = TPartitionType::UNPARTITIONED;
  bool sink = true;
};

// Turns the definitions into an execution request. The scan ranges are keyed by plan node id, and
// the hosts named in them are indexes into host_list.
TQueryExecRequest Plan(const std::vector<FragmentDef>& defs,
                       const std::map<int, std::vector<TScanRangeLocations>>& ranges,
                       const std::vector<TNetworkAddress>& host_list) {
  TQueryExecRequest r;
  std::vector<int32_t> dests;
  for (size_t i = 0; i < defs.size(); ++i) {
    TPlanFragment f;
    f.partition.type = defs[i].partition;
    f.__set_plan(TPlan());
    f.plan.nodes = defs[i].nodes;
    if (i > 0) {
      // The root has no entry, so the destination of fragment i sits at index i - 1.
      dests.push_back(defs[i].dest_fragment);
      if (defs[i].sink) {
        TDataSink sink;
        TDataStreamSink stream;
        stream.dest_node_id = defs[i].dest_node;
        stream.output_partition.type = defs[i].sink_partition;
        sink.__set_stream_sink(stream);
        f.__set_output_sink(sink);
      }
    }
    r.fragments.push_back(f);
  }
  r.__set_dest_fragment_idx(dests);
  r.__set_per_node_scan_ranges(ranges);
  r.host_list = host_list;
  return r;
}

// host_list of the wiring plans: A, B, C by IP.
const std::vector<TNetworkAddress> kHosts = {MakeNetworkAddress("10.0.0.1", 0),
                                             MakeNetworkAddress("10.0.0.2", 0),
                                             MakeNetworkAddress("10.0.0.3", 0)};

// Taking the schedule as const selects the overload of exec_params that returns a reference; on a
// non-const schedule the call gives a pointer, as NodeTableAndValidation uses it.
const std::vector<FragmentExecParams>& P(const QuerySchedule& s) { return s.exec_params(); }

std::vector<std::string> Hosts(const FragmentExecParams& p) {
  std::vector<std::string> out;
  for (const TNetworkAddress& h : p.hosts) out.push_back(h.hostname);
  return out;
}

class WiringTest : public testing::Test {
 protected:
  void SetUp() override {
    FLAGS_hostname = "10.0.0.9";
    FLAGS_be_port = 22000;
    m_.Feed(Delta({Item("ka", A), Item("kb", B), Item("kc", C)}));
  }
  // Runs the wiring steps in the order they need: scan ranges are placed first, fragment hosts are
  // derived next, and instance ids and destinations follow from the hosts. The first error ends
  // the run. The schedule is replaced before any step, so a caller can inspect it after a failure
  // too.
  Status Wire(const TQueryExecRequest& r, const TUniqueId& query_id,
              std::unique_ptr<QuerySchedule>* schedule) {
    schedule->reset(new QuerySchedule(query_id, r, TQueryOptions(), "u", nullptr, nullptr));
    SimpleScheduler& s = m_.scheduler;
    RETURN_IF_ERROR(s.ValidatePlan(r, **schedule));
    RETURN_IF_ERROR(s.ComputeScanRangeAssignment(r, schedule->get()));
    RETURN_IF_ERROR(s.ComputeFragmentHosts(r, schedule->get()));
    return s.ComputeFragmentExecParams(r, schedule->get());
  }
  static TUniqueId Id(int64_t hi, int64_t lo) {
    TUniqueId id;
    id.hi = hi;
    id.lo = lo;
    return id;
  }
  Membership m_;
};

// Root UNPARTITIONED with exchange 1; fragment 1 scans node 2 on A, B, C.
TQueryExecRequest TwoFragments() {
  // Each range has a single replica on a different host, so the placement leaves no choice and
  // each of the three backends gets one scan instance.
  return Plan({{TPartitionType::UNPARTITIONED, {Node(1, TPlanNodeType::EXCHANGE_NODE, 0)}},
               {TPartitionType::RANDOM, {Node(2, TPlanNodeType::HDFS_SCAN_NODE, 0)}, 0, 1}},
              {{2, {Range(10, {0}), Range(20, {1}), Range(30, {2})}}}, kHosts);
}

TEST_F(WiringTest, TwoFragments) {
  std::unique_ptr<QuerySchedule> s;
  ASSERT_TRUE(Wire(TwoFragments(), Id(5, 100), &s).ok());
  const auto& p = P(*s);
  EXPECT_EQ(std::vector<std::string>{"10.0.0.9"}, Hosts(p[0]));
  EXPECT_EQ((std::vector<std::string>{"a", "b", "c"}), Hosts(p[1]));
  // Ids are gathered in fragment order: the query's low half is 100, the root instance gets 101
  // and the three scan instances 102 to 104, while the high half is shared.
  std::vector<int64_t> los;
  for (const auto& f : p) {
    for (const TUniqueId& id : f.instance_ids) {
      EXPECT_EQ(5, id.hi);
      los.push_back(id.lo);
    }
  }
  EXPECT_EQ((std::vector<int64_t>{101, 102, 103, 104}), los);
  // Three, not four: the root instance on the coordinator is not counted as a backend's.
  EXPECT_EQ(3, s->num_backends());
  EXPECT_EQ(3, p[0].per_exch_num_senders.at(1));
  EXPECT_EQ(0, p[1].sender_id_base);
  ASSERT_EQ(1u, p[1].destinations.size());
  EXPECT_EQ(p[0].instance_ids[0], p[1].destinations[0].fragment_instance_id);
  EXPECT_EQ(MakeNetworkAddress("10.0.0.9", 22000), p[1].destinations[0].server);
  EXPECT_EQ(3u, s->unique_hosts().size());
  EXPECT_EQ(3, s->num_scan_ranges());
}

TEST_F(WiringTest, Shapes) {
  using T = TPlanNodeType;
  std::unique_ptr<QuerySchedule> s;
  // Two senders into one exchange, on 2 and 3 hosts.
  ASSERT_TRUE(Wire(Plan({{TPartitionType::UNPARTITIONED, {Node(1, T::EXCHANGE_NODE, 0)}},
                         {TPartitionType::RANDOM, {Node(2, T::HDFS_SCAN_NODE, 0)}, 0, 1},
                         {TPartitionType::RANDOM, {Node(3, T::HDFS_SCAN_NODE, 0)}, 0, 1}},
                        {{2, {Range(1, {0}), Range(2, {1})}},
                         {3, {Range(1, {0}), Range(2, {1}), Range(3, {2})}}},
                        kHosts),
                   Id(1, 0), &s)
                  .ok());
  // The scan of node 2 has two instances, senders 0 and 1. The next fragment starts at 2 and
  // supplies senders 2 to 4, so the exchange expects five.
  EXPECT_EQ(0, P(*s)[1].sender_id_base);
  EXPECT_EQ(2, P(*s)[2].sender_id_base);
  EXPECT_EQ(5, P(*s)[0].per_exch_num_senders.at(1));

  // An aggregation fragment fed by a scan fragment runs on its hosts.
  ASSERT_TRUE(Wire(Plan({{TPartitionType::UNPARTITIONED, {Node(10, T::EXCHANGE_NODE, 0)}},
                         {TPartitionType::HASH_PARTITIONED,
                          {Node(11, T::AGGREGATION_NODE, 1), Node(12, T::EXCHANGE_NODE, 0)}, 0, 10},
                         {TPartitionType::RANDOM, {Node(13, T::HDFS_SCAN_NODE, 0)}, 1, 12,
                          TPartitionType::HASH_PARTITIONED}},
                        {{13, {Range(1, {2}), Range(2, {0}), Range(3, {1})}}}, kHosts),
                   Id(1, 0), &s)
                  .ok());
  // The aggregation has an exchange at its leftmost leaf and takes over the hosts of its input.
  // Three scan and three aggregation instances make six backends, and the scan fragment gets the
  // three aggregation instances as destinations.
  EXPECT_EQ(Hosts(P(*s)[2]), Hosts(P(*s)[1]));
  EXPECT_EQ(3u, P(*s)[1].hosts.size());
  EXPECT_EQ(6, s->num_backends());
  EXPECT_EQ(3u, P(*s)[2].destinations.size());

  // A scan fragment without ranges runs on the coordinator, a unique host.
  ASSERT_TRUE(Wire(Plan({{TPartitionType::UNPARTITIONED, {Node(1, T::EXCHANGE_NODE, 0)}},
                         {TPartitionType::RANDOM, {Node(2, T::HDFS_SCAN_NODE, 0)}, 0, 1}},
                        {}, kHosts),
                   Id(1, 0), &s)
                  .ok());
  EXPECT_EQ(std::vector<std::string>{"10.0.0.9"}, Hosts(P(*s)[1]));
  EXPECT_EQ(1u, s->unique_hosts().count(MakeNetworkAddress("10.0.0.9", 22000)));
  std::vector<TNetworkAddress> scan_hosts;
  // Asked with an empty request for a node that was given no ranges, the helper also falls back to
  // the coordinator's address.
  m_.scheduler.GetScanHosts(2, Plan({}, {}, {}), P(*s)[1], &scan_hosts);
  EXPECT_EQ(std::vector<TNetworkAddress>{MakeNetworkAddress("10.0.0.9", 22000)}, scan_hosts);

  // A union of a scan on A and an exchange from B and C: {A, B, C}, of which
  // only the feeding scan fragment's hosts are unique hosts.
  ASSERT_TRUE(Wire(Plan({{TPartitionType::UNPARTITIONED, {Node(1, T::EXCHANGE_NODE, 0)}},
                         {TPartitionType::RANDOM,
                          {Node(2, T::UNION_NODE, 2), Node(3, T::HDFS_SCAN_NODE, 0),
                           Node(4, T::EXCHANGE_NODE, 0)}, 0, 1},
                         {TPartitionType::RANDOM, {Node(5, T::HDFS_SCAN_NODE, 0)}, 1, 4}},
                        {{3, {Range(1, {0})}}, {5, {Range(1, {1}), Range(2, {2})}}}, kHosts),
                   Id(1, 0), &s)
                  .ok());
  EXPECT_EQ((std::vector<std::string>{"a", "b", "c"}),
            Hosts(P(*s)[1]));
  EXPECT_EQ((std::set<TNetworkAddress>{MakeNetworkAddress("b", 22000),
                                       MakeNetworkAddress("c", 22000)}),
            s->unique_hosts());

  // A partitioned root: every instance is a backend's.
  ASSERT_TRUE(Wire(Plan({{TPartitionType::RANDOM, {Node(1, T::HDFS_SCAN_NODE, 0)}}},
                        {{1, {Range(1, {0}), Range(2, {1}), Range(3, {2})}}}, kHosts),
                   Id(1, 0), &s)
                  .ok());
  EXPECT_EQ(3, s->num_backends());
}

TEST_F(WiringTest, InstanceIdBound) {
  std::unique_ptr<QuerySchedule> s;
  // Four instances need the low halves lo + 1 to lo + 4. From kMaxLo - 5 the last is kMaxLo - 1
  // and passes; from kMaxLo - 4 the last would be kMaxLo itself and the query is refused, so the
  // largest value is never handed out.
  ASSERT_TRUE(Wire(TwoFragments(), Id(9, kMaxLo - 5), &s).ok());
  EXPECT_EQ(kMaxLo - 1, P(*s)[1].instance_ids[2].lo);
  Status refused = Wire(TwoFragments(), Id(9, kMaxLo - 4), &s);
  EXPECT_EQ("Query 9:7ffffffffffffffb: the low half of its id leaves no room for the ids of its 4 "
            "fragment instances",
            refused.GetErrorMsg());
  // The refusal comes before any id is given to the scan fragment.
  EXPECT_TRUE(P(*s)[1].instance_ids.empty());
}

TEST_F(WiringTest, BrokenPlansRefused) {
  using T = TPlanNodeType;
  const std::map<int, std::vector<TScanRangeLocations>> ranges = {{2, {Range(1, {0})}}};
  // An unpartitioned fragment with one exchange and a scan that feeds it form a valid plan; the
  // copies of scan below each break one property of it.
  FragmentDef root{TPartitionType::UNPARTITIONED, {Node(1, T::EXCHANGE_NODE, 0)}};
  FragmentDef scan{TPartitionType::RANDOM, {Node(2, T::HDFS_SCAN_NODE, 0)}, 0, 1};
  FragmentDef no_sink = scan;
  no_sink.sink = false;
  FragmentDef range_sink = scan;
  range_sink.sink_partition = TPartitionType::RANGE_PARTITIONED;
  FragmentDef bad_dest = scan;
  bad_dest.dest_fragment = 5;
  // Node 2 exists, but in the scan's own fragment and not in fragment 0. The case keeps the intact
  // scan as another sender, so exchange 1 is still fed and the wrong destination is what gets
  // reported.
  FragmentDef to_scan = scan;
  to_scan.dest_node = 2;
  // A union without children has neither a scan nor an input from which hosts could be derived;
  // the aggregation below likewise ends at a leaf that is neither a scan nor an exchange.
  FragmentDef union_frag{TPartitionType::RANDOM, {Node(3, T::UNION_NODE, 0)}, 0, 1};
  FragmentDef agg_only{TPartitionType::RANDOM, {Node(3, T::AGGREGATION_NODE, 0)}, 0, 1};
  struct Case {
    const char* name;
    TQueryExecRequest plan;
    const char* error;
  };
  const Case cases[] = {
      {"sender without stream sink", Plan({root, no_sink}, ranges, kHosts),
       "Plan fragment 1 sends to fragment 0 without a stream sink"},
      {"range-partitioned sink", Plan({root, range_sink}, ranges, kHosts),
       "Plan fragment 1: its stream sink's partitioning RANGE_PARTITIONED is not supported (only "
       "UNPARTITIONED, HASH_PARTITIONED and RANDOM)"},
      {"exchange without sender", Plan({root}, {}, kHosts),
       "Plan fragment 0: no fragment sends to exchange node 1"},
      {"destination out of range", Plan({root, bad_dest}, ranges, kHosts),
       "Plan fragment 1 sends to fragment 5, which is not a fragment listed before it"},
      {"sink to a non-exchange", Plan({root, scan, to_scan}, ranges, kHosts),
       "Plan fragment 2 sends to node 2 of fragment 0, which is no exchange of that fragment"},
      {"union without input hosts", Plan({root, union_frag}, {}, kHosts),
       "no hosts for fragment 1 with a UnionNode"},
      {"no scan and no input", Plan({root, agg_only}, {}, kHosts),
       "Plan fragment 1 has neither a scan nor an input fragment at its leftmost leaf"},
      {"host index beyond the list", Plan({root, scan}, {{2, {Range(1, {3})}}}, kHosts),
       "Scan node 2: scan range 0 names host index 3, outside the planner's host list of 3 "
       "entries"},
      {"range without locations", Plan({root, scan}, {{2, {Range(1, {0}), Range(1, {})}}}, kHosts),
       "Scan node 2: scan range 1 has no replica locations"},
      {"ranges of a node outside the plan", Plan({root, scan}, {{9, {Range(1, {0})}}}, kHosts),
       "Scan node 9 has scan ranges but is in no plan fragment"},
  };
  for (const Case& c : cases) {
    std::unique_ptr<QuerySchedule> s;
    // Wire stops at the first failing step, so the exact text also tells that no other check
    // answered first.
    Status status = Wire(c.plan, Id(1, 0), &s);
    EXPECT_EQ(c.error, status.GetErrorMsg()) << c.name;
  }
  // A schedule whose parameters do not match the plan.
  QuerySchedule mismatched;
  TQueryExecRequest plan = Plan({root, scan}, ranges, kHosts);
  EXPECT_EQ("The schedule has 0 fragment parameter entries for the plan's 2 fragments",
            m_.scheduler.ValidatePlan(plan, mismatched).GetErrorMsg());
  // Called here without relying on ValidatePlan having passed: the method must refuse the mismatch
  // by itself.
  EXPECT_FALSE(m_.scheduler.ComputeFragmentHosts(plan, &mismatched).ok());
}

TEST(PlanHelpers, LeftmostAndSenders) {
  using T = TPlanNodeType;
  TPlan plan;
  // The join's two children follow it in the list: the scan is the left one and thus the leftmost
  // leaf, the exchange the right one.
  plan.nodes = {Node(1, T::HASH_JOIN_NODE, 2), Node(2, T::HDFS_SCAN_NODE, 0),
                Node(3, T::EXCHANGE_NODE, 0)};
  EXPECT_EQ(2, SimpleScheduler::FindLeftmostNode(plan, {T::HDFS_SCAN_NODE}));
  // The exchange exists, but not at the leftmost leaf, which gives the same -1 as the empty plan
  // in the next check.
  EXPECT_EQ(-1, SimpleScheduler::FindLeftmostNode(plan, {T::EXCHANGE_NODE}));
  EXPECT_EQ(-1, SimpleScheduler::FindLeftmostNode(TPlan(), {T::EXCHANGE_NODE}));
  EXPECT_TRUE(SimpleScheduler::ContainsNode(plan, T::EXCHANGE_NODE));
  EXPECT_FALSE(SimpleScheduler::ContainsNode(plan, T::UNION_NODE));
  std::vector<int32_t> ids;
  // Ids come back in plan order, not in the order of the types asked for: the exchange type is
  // named first, yet scan 2 leads the result.
  SimpleScheduler::FindNodes(plan, {T::EXCHANGE_NODE, T::HDFS_SCAN_NODE}, &ids);
  EXPECT_EQ((std::vector<int32_t>{2, 3}), ids);
}

// Schedule and release

class CountingPools : public RequestPoolService {
 public:
  Status ResolveRequestPool(const std::string& requested_pool, const std::string& user,
                            TResolveRequestPoolResult* result) override {
    // Recorded before fail is looked at, so a refused lookup is noted as well.
    users.push_back(user);
    if (!fail.ok()) return fail;
    *result = answer;
    return Status::OK;
  }
  std::vector<std::string> users;
  Status fail;
  TResolveRequestPoolResult answer;
};

class CountingAdmission : public AdmissionController {
 public:
  Status AdmitQuery(QuerySchedule* schedule) override {
    ++admitted;
    // Keeps the host count the schedule had at admission, when no scan range has been placed yet.
    hosts = schedule->num_hosts();
    schedule->set_is_admitted(true);
    return Status::OK;
  }
  Status ReleaseQuery(const QuerySchedule& schedule) override {
    ++released;
    return Status::OK;
  }
  int admitted = 0;
  int released = 0;
  int64_t hosts = 0;
};

// Grants each reservation in full, one allocation per requested resource, unless skip_host picks
// one to leave out. The reservation id is fixed, which gives the text abc:def in the preemption
// test.
class CountingBroker : public ResourceBroker {
 public:
  Status Reserve(const TResourceBrokerReservationRequest& request,
                 TResourceBrokerReservationResponse* response) override {
    ++reserves;
    last_request = request;
    TUniqueId id;
    id.hi = 0xabc;
    id.lo = 0xdef;
    response->__set_reservation_id(id);
    for (size_t i = 0; i < request.resources.size(); ++i) {
      ruvel::TAllocatedResource r;
      r.client_resource_id = request.resources[i].client_resource_id;
      r.location = request.resources[i].askedLocation;
      if (i == skip_host) continue;
      // Allocations are keyed by host with port 0, so the port is cut from the asked location. The
      // schedule matches its hosts against them without regard to the port, as
      // NodeTableAndValidation shows.
      response->allocated_resources[MakeNetworkAddress(
          r.location.substr(0, r.location.find(':')), 0)] = r;
    }
    return Status::OK;
  }
  Status Release(const TResourceBrokerReleaseRequest& request,
                 TResourceBrokerReleaseResponse* response) override {
    ++releases;
    return Status::OK;
  }
  int reserves = 0;
  int releases = 0;
  // Beyond the three hosts requested here, so by default no resource is left out.
  size_t skip_host = 1000;
  TResourceBrokerReservationRequest last_request;
};

class CountingQuery : public CancellableQuery {
 public:
  void Cancel(const Status* cause) override {
    ++cancels;
    if (cause != nullptr) last_cause = cause->GetErrorMsg();
  }
  int cancels = 0;
  std::string last_cause;
};

class ScheduleTest : public testing::Test {
 protected:
  // UsersAndPools also calls this between its cases, to put the pool service's answers back and to
  // get a scheduler with fresh admission counts. The counts of the broker and the query are not
  // reset.
  void SetUp() override {
    FLAGS_hostname = "10.0.0.9";
    FLAGS_be_port = 22000;
    TStatus ok;
    ok.status_code = TStatusCode::OK;
    pools_.answer.__set_resolved_pool("default-pool");
    pools_.answer.__set_has_access(true);
    pools_.answer.__set_status(ok);
    pools_.fail = Status::OK;
    pools_.users.clear();
    MakeScheduler(&broker_);
  }
  void TearDown() override {
    // The flags are global and a failed ASSERT leaves a test early, so they are put back here and
    // not just at the end of a test.
    FLAGS_require_username = false;
    FLAGS_enable_rm = false;
    FLAGS_rm_always_use_defaults = false;
    QuerySchedule::SetPhysicalMemForTests(0);
  }
  void MakeScheduler(ResourceBroker* broker) {
    // The old scheduler goes first, as it was given a pointer to the metrics that the next line
    // destroys.
    scheduler_.reset();
    metrics_.reset(new Metrics());
    scheduler_.reset(new SimpleScheduler(nullptr, "orvexd@self:22000",
                                         MakeNetworkAddress("self", 22000), metrics_.get(), nullptr,
                                         broker, &pools_));
    auto admission = std::make_unique<CountingAdmission>();
    // The scheduler takes over the fake just below, before Init runs. The raw pointer stays good
    // for reading the counts only as long as the scheduler keeps the fake.
    admission_ = admission.get();
    scheduler_->SetAdmissionControllerForTests(std::move(admission));
    ASSERT_TRUE(scheduler_->Init().ok());
    scheduler_->SetOfflineCheck([this] { return offline_; });
  }
  // Puts three backends into the scheduler, one for each replica host of TwoFragments.
  void Join() {
    std::vector<TTopicDelta> updates;
    scheduler_->UpdateMembership(Delta({Item("ka", A), Item("kb", B), Item("kc", C)}), &updates);
  }
  std::unique_ptr<QuerySchedule> Make(const std::string& user, const TQueryExecRequest& plan,
                                      const TQueryOptions& options = TQueryOptions()) {
    TUniqueId id;
    id.hi = 1;
    id.lo = 2;
    return std::make_unique<QuerySchedule>(id, plan, options, user, nullptr, nullptr);
  }

  std::unique_ptr<Metrics> metrics_;
  CountingPools pools_;
  CountingBroker broker_;
  CountingAdmission* admission_ = nullptr;
  bool offline_ = false;
  // Declared after the metrics, the pools and the broker it points to, so that it is destroyed
  // before them.
  std::unique_ptr<SimpleScheduler> scheduler_;
  CountingQuery query_;
};

TEST_F(ScheduleTest, UsersAndPools) {
  Join();
  auto s = Make("", TwoFragments());
  ASSERT_TRUE(scheduler_->Schedule(&query_, s.get()).ok());
  // An empty user name is looked up as default, unless the flag set below demands a name; then the
  // query is refused instead.
  EXPECT_EQ(std::vector<std::string>{"default"}, pools_.users);
  EXPECT_EQ("default-pool", s->request_pool());
  EXPECT_EQ(3, s->num_hosts());
  EXPECT_TRUE(s->is_admitted());

  FLAGS_require_username = true;
  s = Make("", TwoFragments());
  EXPECT_EQ("User must be specified because -require_username=true.",
            scheduler_->Schedule(&query_, s.get()).GetErrorMsg());
  FLAGS_require_username = false;

  TQueryOptions options;
  options.__set_request_pool("p");
  struct Case {
    std::function<void()> set;
    const char* error;
  };
  const Case cases[] = {
      {[this] { pools_.fail = Status("pool service down"); }, "pool service down"},
      {[this] {
         // The call itself succeeds here and the error sits in the answer's status; its messages
         // are joined with a semicolon into one text.
         pools_.answer.status.status_code = TStatusCode::INTERNAL_ERROR;
         pools_.answer.status.error_msgs = {"first", "second"};
       },
       "first; second"},
      {[this] { pools_.answer.__set_resolved_pool(""); },
       "No mapping found for request from user 'u' with requested pool 'p'"},
      {[this] {
         pools_.answer.__set_resolved_pool("q");
         pools_.answer.__set_has_access(false);
       },
       "Request from user 'u' with requested pool 'p' denied access to assigned pool 'q'"},
  };
  for (const Case& c : cases) {
    // The new scheduler has no members, which is enough here: these refusals come before
    // admission, as the zero count shows, and backends matter only later.
    SetUp();
    c.set();
    s = Make("u", TwoFragments(), options);
    EXPECT_EQ(c.error, scheduler_->Schedule(&query_, s.get()).GetErrorMsg());
    EXPECT_EQ(0, admission_->admitted);
  }
}

TEST_F(ScheduleTest, OfflineAndNoBackends) {
  // No membership yet: the host count is 1, and the scan fails after
  // admission; Release returns the slot.
  auto s = Make("u", TwoFragments());
  EXPECT_EQ("No backends configured", scheduler_->Schedule(&query_, s.get()).GetErrorMsg());
  EXPECT_EQ(1, admission_->hosts);
  // A failed Schedule leaves the admission slot taken; the caller must call Release to give it
  // back, here as after the offline refusal below.
  ASSERT_TRUE(scheduler_->Release(s.get()).ok());
  EXPECT_EQ(1, admission_->released);

  Join();
  offline_ = true;
  s = Make("u", TwoFragments());
  EXPECT_EQ("This Orvex server is offine. Please retry your query later.",
            scheduler_->Schedule(&query_, s.get()).GetErrorMsg());
  // The offline state is acted on only after admission, so a second slot was taken.
  EXPECT_EQ(2, admission_->admitted);
  ASSERT_TRUE(scheduler_->Release(s.get()).ok());
  EXPECT_EQ(2, admission_->released);
}

TEST_F(ScheduleTest, BrokenPlanReleasesSlot) {
  Join();
  TQueryExecRequest plan = TwoFragments();
  plan.fragments[1].output_sink.stream_sink.output_partition.type =
      TPartitionType::RANGE_PARTITIONED;
  auto s = Make("u", plan);
  EXPECT_FALSE(scheduler_->Schedule(&query_, s.get()).ok());
  ASSERT_TRUE(scheduler_->Release(s.get()).ok());
  // Compared with each other, so the check holds whether the plan is refused before or after
  // admission.
  EXPECT_EQ(admission_->admitted, admission_->released);
  EXPECT_EQ(0, broker_.reserves);
}

TEST_F(ScheduleTest, ReservationsAndPreemption) {
  FLAGS_enable_rm = true;
  Join();
  // Zero estimates: no reservation and no release.
  TQueryExecRequest zero = TwoFragments();
  // 1000 bytes are below one megabyte, and with zero cores there is nothing left to ask the broker
  // for.
  zero.__set_per_host_mem_req(1000);
  zero.__set_per_host_vcores(0);
  auto s = Make("u", zero);
  ASSERT_TRUE(scheduler_->Schedule(&query_, s.get()).ok());
  EXPECT_EQ(0, broker_.reserves);
  EXPECT_FALSE(s->NeedsRelease());
  ASSERT_TRUE(scheduler_->Release(s.get()).ok());
  EXPECT_EQ(0, broker_.releases);

  // A reservation of three hosts, then a preemption of it.
  s = Make("u", TwoFragments());
  ASSERT_TRUE(scheduler_->Schedule(&query_, s.get()).ok());
  ASSERT_EQ(1, broker_.reserves);
  // A reference to the broker's last request, which the next Reserve overwrites; it is read only
  // until then.
  const TResourceBrokerReservationRequest& request = broker_.last_request;
  ASSERT_EQ(3u, request.resources.size());
  // Distinct ids are needed to trace a lost resource back to its query, as is done below.
  std::set<std::pair<int64_t, int64_t>> ids;
  for (const ruvel::TResource& r : request.resources) {
    ids.insert({r.client_resource_id.hi, r.client_resource_id.lo});
    EXPECT_EQ(ruvel::TLocationEnforcement::MUST, r.enforcement);
  }
  EXPECT_EQ(3u, ids.size());
  EXPECT_EQ(300000, request.request_timeout);
  EXPECT_EQ("default-pool", request.queue);
  EXPECT_TRUE(request.gang);
  LogCapture log;
  TUniqueId unknown;
  unknown.hi = 7;
  unknown.lo = 7;
  // No schedule holds reservation 7:7, so the call logs a warning and cancels nothing.
  scheduler_->HandlePreemptedReservation(unknown);
  EXPECT_EQ(0, query_.cancels);
  EXPECT_EQ(std::vector<std::string>{"Ignoring preempted reservation id 7:7 because no active "
                                     "query using it was found."},
            log.lines(google::WARNING));
  scheduler_->HandlePreemptedReservation(s->reservation()->reservation_id);
  EXPECT_EQ(1, query_.cancels);
  EXPECT_EQ("Reservation abc:def was preempted", query_.last_cause);
  TUniqueId resource;
  // Copied half by half because the broker's id type differs from the one HandleLostResource
  // takes.
  resource.hi = request.resources[0].client_resource_id.hi;
  resource.lo = request.resources[0].client_resource_id.lo;
  scheduler_->HandleLostResource(resource);
  // The second cancel arrives although the query was already cancelled: each of the two events is
  // passed on.
  EXPECT_EQ(2, query_.cancels);
  // After Release the resource is nobody's.
  ASSERT_TRUE(scheduler_->Release(s.get()).ok());
  EXPECT_EQ(1, broker_.releases);
  scheduler_->HandleLostResource(resource);
  EXPECT_EQ(2, query_.cancels);
  // The unknown reservation and the resource lost after Release give one warning each; the two
  // real cancellations add none.
  EXPECT_EQ(2u, log.lines(google::WARNING).size());

  // An incomplete grant.
  broker_.skip_host = 1;
  s = Make("u", TwoFragments());
  Status st = scheduler_->Schedule(&query_, s.get());
  // Resource 1 is the one for b, as the request lists the hosts in the order a, b, c. A grant that
  // leaves it out makes Schedule fail and name the host.
  EXPECT_NE(std::string::npos, st.GetErrorMsg().find("\nMissing resources for hosts [b:22000]"))
      << st.GetErrorMsg();
  broker_.skip_host = 1000;

  // A non-positive time-out option is refused before the request is built.
  for (int64_t timeout : {0, -1}) {
    TQueryOptions options;
    options.__set_reservation_request_timeout(timeout);
    s = Make("u", TwoFragments(), options);
    int reserves = broker_.reserves;
    st = scheduler_->Schedule(&query_, s.get());
    EXPECT_NE(std::string::npos, st.GetErrorMsg().find("reservation_request_timeout"));
    EXPECT_EQ(reserves, broker_.reserves);
    // The refusal comes after admission, so Release has one slot to give back for each of the two
    // values.
    int released = admission_->released;
    ASSERT_TRUE(scheduler_->Release(s.get()).ok());
    EXPECT_EQ(released + 1, admission_->released);
  }
  // Without resource management the option is not read.
  FLAGS_enable_rm = false;
  TQueryOptions options;
  options.__set_reservation_request_timeout(-1);
  s = Make("u", TwoFragments(), options);
  EXPECT_TRUE(scheduler_->Schedule(&query_, s.get()).ok());
}

// The query schedule

TEST(QueryScheduleTest, Estimates) {
  TQueryExecRequest plan = TwoFragments();
  plan.__set_per_host_mem_req(64L << 20);
  plan.__set_per_host_vcores(0);
  auto make = [&](const TQueryOptions& o) {
    return QuerySchedule(TUniqueId(), plan, o, "", nullptr, nullptr);
  };
  QuerySchedule::SetPhysicalMemForTests(4L << 30);
  TQueryOptions o;
  // An estimate taken from the limit is kept between 1 MB and the machine's memory: 1000 bytes
  // become 1048576, and 8 GB are cut to the 4 GB set above.
  o.__set_mem_limit(1000);
  EXPECT_EQ(1048576, make(o).GetPerHostMemoryEstimate());
  o.__set_mem_limit(8L << 30);
  EXPECT_EQ(4L << 30, make(o).GetPerHostMemoryEstimate());
  TQueryOptions none;
  // Without a limit the plan's own numbers are used, 64 MB and 0 cores.
  EXPECT_EQ(64L << 20, make(none).GetPerHostMemoryEstimate());
  EXPECT_EQ(0, make(none).GetPerHostVCores());
  FLAGS_rm_always_use_defaults = true;
  // The default memory is 4 GB, the same as the machine size set before; 16 GB here makes sure the
  // result is the default and not the cap.
  QuerySchedule::SetPhysicalMemForTests(16L << 30);
  EXPECT_EQ(4294967296L, make(none).GetPerHostMemoryEstimate());
  EXPECT_EQ(2, make(none).GetPerHostVCores());
  FLAGS_rm_always_use_defaults = false;
  QuerySchedule::SetPhysicalMemForTests(0);
  QuerySchedule s = make(none);
  // Three hosts at 64 MB each give 192 MB for the cluster.
  s.set_num_hosts(3);
  EXPECT_EQ(3 * (64L << 20), s.GetClusterMemoryEstimate());
  TQueryOptions cores;
  cores.__set_v_cpu_cores(5);
  EXPECT_EQ(5, make(cores).GetPerHostVCores());

  // Below 1 MB and 0 cores: no resources.
  plan.__set_per_host_mem_req(1000);
  QuerySchedule tiny(TUniqueId(), plan, none, "", nullptr, nullptr);
  tiny.SetUniqueHosts({MakeNetworkAddress("h", 1)});
  tiny.PrepareReservationRequest("p", "u");
  EXPECT_TRUE(tiny.reservation_request().resources.empty());
  EXPECT_EQ(300000, tiny.reservation_request().request_timeout);
}

TEST(QueryScheduleTest, NodeTableAndValidation) {
  TQueryExecRequest plan;
  TPlanFragment f;
  f.plan.nodes = {Node(0, TPlanNodeType::EXCHANGE_NODE, 0)};
  plan.fragments.push_back(f);
  // The ids leave a gap, 1 to 6. The lookup yields 0 for those as it does for node 0, so a 0 alone
  // does not prove that the node is in fragment 0; ids below 0 or above 7 yield -1.
  f.plan.nodes = {Node(7, TPlanNodeType::HDFS_SCAN_NODE, 0)};
  plan.fragments.push_back(f);
  QuerySchedule s(TUniqueId(), plan, TQueryOptions(), "", nullptr, nullptr);
  EXPECT_EQ(2u, P(s).size());
  EXPECT_EQ(1, s.GetFragmentIdx(7));
  for (int i = 0; i < 7; ++i) EXPECT_EQ(0, s.GetFragmentIdx(i)) << i;
  EXPECT_EQ(-1, s.GetFragmentIdx(8));
  EXPECT_EQ(-1, s.GetFragmentIdx(-1));
  EXPECT_EQ("", s.request_pool());

  EXPECT_EQ("Query schedule does not have a reservation.", s.ValidateReservation().GetErrorMsg());
  (*s.exec_params())[1].hosts = {MakeNetworkAddress("h1", 22000), MakeNetworkAddress("h2", 22000)};
  // A host outside the unique hosts is never missing.
  (*s.exec_params())[0].hosts = {MakeNetworkAddress("coord", 22000)};
  s.SetUniqueHosts({MakeNetworkAddress("h1", 22000), MakeNetworkAddress("h2", 22000)});
  TUniqueId rid;
  rid.hi = 1;
  rid.lo = 255;
  s.reservation()->__set_reservation_id(rid);
  // The key has port 0 and still covers h1:22000, since hosts are compared without the port.
  // HasReservation is already true while h2 is missing; ValidateReservation is what notices the
  // gap.
  s.reservation()->allocated_resources[MakeNetworkAddress("h1", 0)] = ruvel::TAllocatedResource();
  EXPECT_TRUE(s.HasReservation());
  EXPECT_EQ("Failed to validate reservation 1:ff.\nMissing resources for hosts [h2:22000]",
            s.ValidateReservation().GetErrorMsg());
  s.reservation()->allocated_resources[MakeNetworkAddress("h2", 0)] = ruvel::TAllocatedResource();
  EXPECT_TRUE(s.ValidateReservation().ok());
}

TEST(QueryScheduleTest, ScopedEventMarks) {
  RuntimeProfile::EventSequence events;
  events.Start();
  { ScopedEvent e(&events, "Completed admission"); }
  // The event above is marked when its object leaves the block. This one is still alive when the
  // events are counted; its destructor runs at the end of the test and has to cope with the null
  // sequence.
  ScopedEvent none(nullptr, "ignored");
  RuntimeProfile::EventSequence::EventList got;
  events.GetEvents(&got);
  ASSERT_EQ(1u, got.size());
  EXPECT_EQ("Completed admission", got[0].first);
}

}  // namespace
}  // namespace orvex

namespace orvex {
namespace {

// Bad resource-management defaults end the start-up with the message; an
// unparsable default memory does so also without resource management.
TEST(SimpleSchedulerStartupDeathTest, BadDefaults) {
  // The threadsafe style runs the test binary again for the child process instead of only forking,
  // which matters when other threads may be running by then.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    bool enable_rm;
    const char* memory;
    int vcores;
    const char* message;
  };
  // The messages are regular expressions, hence the escaped parentheses. 1M is refused because the
  // value must be larger than that, 10% because it is relative, and the last case runs with
  // resource management off.
  const Case cases[] = {
      {true, "4G", 0, "Bad value for --rm_default_cpu_vcores \\(must be postive\\): 0"},
      {true, "1M", 2, "Bad value for --rm_default_memory \\(must be larger than 1M\\):1M"},
      {true, "10%", 2, "Must use absolute value for --rm_default_memory: 10%"},
      {false, "lots", 2, "Bad value for --rm_default_memory \\(could not be parsed"},
  };
  for (const Case& c : cases) {
    // Restores the flags at the end of each round, so that one case's bad values do not reach the
    // next.
    gflags::FlagSaver saver;
    // Made first: the pool service refuses resource management without an
    // allocation file, which is not what these cases check.
    RequestPoolService pools;
    FLAGS_enable_rm = c.enable_rm;
    FLAGS_rm_default_memory = c.memory;
    FLAGS_rm_default_cpu_vcores = c.vcores;
    // The constructor runs in the child process and ends it with exit code 1; the parent only
    // compares the code and the error output.
    EXPECT_EXIT(SimpleScheduler(nullptr, "id", MakeNetworkAddress("h", 1), nullptr, nullptr,
                                nullptr, &pools),
                testing::ExitedWithCode(1), c.message)
        << c.memory;
  }
  // Without resource management the other checks do not apply.
  gflags::FlagSaver saver;
  FLAGS_rm_default_cpu_vcores = 0;
  RequestPoolService pools;
  // Zero cores are refused only together with resource management, so this constructor has to
  // return.
  SimpleScheduler fine(nullptr, "id", MakeNetworkAddress("h", 1), nullptr, nullptr, nullptr, &pools);
}

}  // namespace
}  // namespace orvex
