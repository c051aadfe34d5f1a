// Copyright (c) the Orvex developers.
//
// The profile tree: counters and their hierarchy, children, info strings,
// time accounting, the wire form with merging and averaging, and printing.

#include "util/runtime-profile.h"

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <thrift/protocol/TCompactProtocol.h>
#include <thrift/transport/TBufferTransports.h>
#include <zlib.h>

#include "rpc/thrift-util.h"
#include "util/log-capture.h"
#include "util/object-pool.h"
#include "util/test-util.h"
#include "util/url-coding.h"

namespace orvex {

// Reaches what tests cannot set through the interface: a timeline with a
// fixed elapsed time, and the share computed by ComputeTimeInProfile.
class RuntimeProfileTestPeer {
 public:
  // Stores the caller's pointer under the map's own lock, replacing a sequence of the same name.
  // The sequence has to live as long as the profile may print it, so tests take it from the pool.
  static void AddEventSequence(RuntimeProfile* profile, const std::string& name,
                               RuntimeProfile::EventSequence* sequence) {
    std::lock_guard<std::mutex> l(profile->event_sequences_lock_);
    profile->event_sequence_map_[name] = sequence;
  }
  static double local_time_percent(const RuntimeProfile& profile) {
    return profile.local_time_percent_;
  }
};

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
typedef RuntimeProfile::Counter Counter;

// A timeline whose stopwatch is frozen at a given elapsed time.
class FixedSequence : public RuntimeProfile::EventSequence {
 public:
  // The base constructor is the one used for rebuilt timelines. It takes the marks but starts no
  // stopwatch, so without the override the elapsed time would be 0.
  FixedSequence(const std::vector<int64_t>& timestamps, const std::vector<std::string>& labels,
                int64_t elapsed)
    : EventSequence(timestamps, labels), elapsed_(elapsed) {}
  // The profile holds the sequence through a base pointer, and printing reaches this override by
  // virtual dispatch. A value of 4000000 therefore prints as 4.000ms.
  int64_t ElapsedTime() override { return elapsed_; }

 private:
  int64_t elapsed_;
};

// The prefix goes in front of every printed line, ahead of the tree's own indentation.
std::string Print(const RuntimeProfile& profile, const std::string& prefix = "") {
  std::stringstream out;
  profile.PrettyPrint(&out, prefix);
  return out.str();
}

std::vector<std::string> Names(const std::vector<RuntimeProfile*>& profiles) {
  std::vector<std::string> names;
  for (const RuntimeProfile* p : profiles) names.push_back(p->name());
  return names;
}

// Plain and averaged nodes both start with the three time counters at 0 and metadata of -1, so
// callers may use the pointers without a null check.
TEST(RuntimeProfileTest, BuiltInTimeCountersOnEveryNode) {
  ObjectPool pool;
  for (bool averaged : {false, true}) {
    RuntimeProfile profile(&pool, "p", averaged);
    for (const std::string& name : {RuntimeProfile::TOTAL_TIME_COUNTER_NAME,
                                    RuntimeProfile::ASYNC_TIME_COUNTER_NAME,
                                    RuntimeProfile::INACTIVE_TIME_COUNTER_NAME}) {
      Counter* counter = profile.GetCounter(name);
      ASSERT_NE(nullptr, counter) << name;
      EXPECT_EQ(0, counter->value());
      EXPECT_EQ(TCounterType::TIME_NS, counter->type());
    }
    // The names are spelled out here, not taken from the constants, because they travel in the
    // wire form: changing a constant alone makes this fail.
    EXPECT_EQ(profile.GetCounter("TotalTime"), profile.total_time_counter());
    EXPECT_EQ(profile.GetCounter("AsyncTotalTime"), profile.total_async_timer());
    EXPECT_EQ(profile.GetCounter("InactiveTotalTime"), profile.inactive_timer());
    EXPECT_EQ(-1, profile.metadata());
  }
}

// Adding a counter is find-or-create by name. Callers can repeat the call and share one cell, and
// the unit and parent of the first call stand.
TEST(RuntimeProfileTest, AddCounterReturnsTheExistingCounter) {
  ObjectPool pool;
  RuntimeProfile profile(&pool, "p");
  Counter* rows = profile.AddCounter("Rows", TCounterType::UNIT);
  rows->Update(3);
  // Another unit or parent changes nothing.
  EXPECT_EQ(rows, profile.AddCounter("Rows", TCounterType::BYTES, "TotalTime"));
  EXPECT_EQ(TCounterType::UNIT, rows->type());
  EXPECT_EQ(3, rows->value());

  RuntimeProfile::HighWaterMarkCounter* peak =
      profile.AddHighWaterMarkCounter("Peak", TCounterType::BYTES);
  EXPECT_EQ(peak, profile.AddHighWaterMarkCounter("Peak", TCounterType::BYTES));
  // Plain and high-water-mark counters share one set of names, so the plain call returns the same
  // object through its base type.
  EXPECT_EQ(peak, profile.AddCounter("Peak", TCounterType::BYTES));

  int64_t source = 7;
  // An unknown parent does not stop the counter from being made. The lambda holds 'source' by
  // reference, so the read below sees 8 and gives 16, not the 14 of the time it was added.
  RuntimeProfile::DerivedCounter* derived = profile.AddDerivedCounter(
      "Derived", TCounterType::UNIT, [&source] { return source * 2; }, "NoSuchParent");
  ASSERT_NE(nullptr, derived);
  source = 8;
  EXPECT_EQ(16, profile.GetCounter("Derived")->value());
  // A taken name gives null and leaves the counter in place.
  EXPECT_EQ(nullptr, profile.AddDerivedCounter("Rows", TCounterType::UNIT, [] { return 1; }));
  EXPECT_EQ(rows, profile.GetCounter("Rows"));
  EXPECT_EQ(nullptr, profile.GetCounter("Missing"));
}

// Names that are prefixes of one another, added in every position relative
// to those already there: each name gets one counter, found again by a
// second add (plain or derived), and a high-water mark among them too.
TEST(RuntimeProfileTest, NamesSharingPrefixesKeepTheirOwnCounters) {
  ObjectPool pool;
  RuntimeProfile profile(&pool, "p");
  // The order puts new names before, after and between known ones: "Row" is shorter than the
  // "Rows" already present, "Rowt" differs in the last character only, "Rows\x01" sorts directly
  // after "Rows", and "RowsReturne" falls one character short of an existing name.
  const std::vector<std::string> names = {"Rows", "RowsReturned", "Row", "", "RowsReturnedRate",
                                          "A", "Rowt", "Rows\x01", "Z", "RowsReturne"};
  std::map<std::string, Counter*> first;
  for (const std::string& name : names) {
    first[name] = profile.AddCounter(name, TCounterType::UNIT);
    ASSERT_NE(nullptr, first[name]);
  }
  // Goes backwards so that lookups do not follow the order of insertion. The different unit must
  // not matter, and the derived form must refuse every taken name.
  for (auto it = names.rbegin(); it != names.rend(); ++it) {
    EXPECT_EQ(first[*it], profile.AddCounter(*it, TCounterType::BYTES)) << *it;
    EXPECT_EQ(nullptr, profile.AddDerivedCounter(*it, TCounterType::UNIT, [] { return 1; }))
        << *it;
    EXPECT_EQ(first[*it], profile.GetCounter(*it)) << *it;
  }
  // Ten names must give ten different addresses. A lookup that stopped at a shared prefix would
  // return one counter for two names and make this set smaller.
  std::set<Counter*> distinct;
  for (const auto& entry : first) distinct.insert(entry.second);
  EXPECT_EQ(names.size(), distinct.size());
  RuntimeProfile::HighWaterMarkCounter* peak =
      profile.AddHighWaterMarkCounter("RowsPeak", TCounterType::BYTES);
  EXPECT_EQ(peak, profile.GetCounter("RowsPeak"));
  EXPECT_EQ(peak, profile.AddHighWaterMarkCounter("RowsPeak", TCounterType::BYTES));
  EXPECT_EQ(first["Rows"], profile.GetCounter("Rows"));
  EXPECT_EQ(first["RowsReturned"], profile.GetCounter("RowsReturned"));
}

// A node's counters belong to its pool, as a memory tracker that outlives
// its profile node relies on: hundreds of them, of every kind and with
// names too long to sit inside a string, keep their own cells after the
// node is gone, and the pool's end destroys each (a derived counter's
// function with what it holds).
TEST(RuntimeProfileTest, CountersOfEveryKindLiveAsLongAsThePool) {
  // Watches the integer without keeping it alive, which reveals when the last function holding it
  // has been destroyed.
  std::weak_ptr<int> held_by_functions;
  {
    ObjectPool pool;
    std::vector<Counter*> plain;
    std::vector<RuntimeProfile::HighWaterMarkCounter*> peaks;
    std::vector<RuntimeProfile::DerivedCounter*> derived;
    {
      // This local reference ends with the inner block. From then on the captures inside the
      // derived counters are the only owners.
      auto held = std::make_shared<int>(1000);
      held_by_functions = held;
      // Held by a unique_ptr and not added to the pool, so the node is destroyed at the end of
      // this block while its counters stay in the pool.
      std::unique_ptr<RuntimeProfile> node(new RuntimeProfile(&pool, "node"));
      for (int i = 0; i < 300; ++i) {
        const std::string suffix = std::to_string(i);
        // One counter in three hangs directly under the root of the hierarchy and the others under
        // TotalTime, which covers both kinds of parent.
        Counter* c = node->AddCounter("AVeryLongCounterNameNumber" + suffix, TCounterType::UNIT,
                                      i % 3 == 0 ? RuntimeProfile::ROOT_COUNTER : "TotalTime");
        c->Update(i);
        plain.push_back(c);
        RuntimeProfile::HighWaterMarkCounter* peak =
            node->AddHighWaterMarkCounter("PeakOfTheNumber" + suffix, TCounterType::BYTES);
        // The peak becomes 2i + 1 and the current value 2i. For i = 4 they are 9 and 8, so mixing
        // up the two cells would show.
        peak->Update(2 * i + 1);
        peak->Update(-1);
        peaks.push_back(peak);
        derived.push_back(node->AddDerivedCounter("DerivedFromTheNumber" + suffix,
                                                  TCounterType::UNIT,
                                                  [held, i] { return *held + i; }));
        ASSERT_NE(nullptr, derived.back());
      }
      for (int i = 0; i < 300; ++i) {
        const std::string suffix = std::to_string(i);
        ASSERT_EQ(plain[i], node->GetCounter("AVeryLongCounterNameNumber" + suffix));
        ASSERT_EQ(peaks[i], node->GetCounter("PeakOfTheNumber" + suffix));
        ASSERT_EQ(derived[i], node->GetCounter("DerivedFromTheNumber" + suffix));
      }
    }
    std::set<const void*> distinct(plain.begin(), plain.end());
    distinct.insert(peaks.begin(), peaks.end());
    distinct.insert(derived.begin(), derived.end());
    EXPECT_EQ(900u, distinct.size());
    for (int i = 0; i < 300; ++i) {
      EXPECT_EQ(i, plain[i]->value()) << i;
      EXPECT_EQ(TCounterType::UNIT, plain[i]->type()) << i;
      EXPECT_EQ(2 * i + 1, peaks[i]->value()) << i;
      EXPECT_EQ(2 * i, peaks[i]->current_value()) << i;
      EXPECT_EQ(TCounterType::BYTES, peaks[i]->type()) << i;
      EXPECT_EQ(1000 + i, derived[i]->value()) << i;
      // Overwrites each plain counter once it has been checked. If its cell overlapped that of a
      // later counter, a check in a following round would fail; the loop below confirms that every
      // write lasted.
      plain[i]->Set(int64_t{-7});
    }
    for (int i = 0; i < 300; ++i) EXPECT_EQ(-7, plain[i]->value()) << i;
    // The node is gone but the pool is not, so the functions still hold the integer. They let go
    // only when the pool is destroyed at the closing brace.
    EXPECT_FALSE(held_by_functions.expired());
  }
  EXPECT_TRUE(held_by_functions.expired());
}

TEST(RuntimeProfileTest, CounterHierarchyAndThreadCounters) {
  ObjectPool pool;
  RuntimeProfile profile(&pool, "p");
  profile.AddCounter("BytesRead", TCounterType::BYTES);
  profile.AddCounter("BytesReadLocal", TCounterType::BYTES, "BytesRead");
  // The prefix is put before five fixed names. Wall clock time and both kinds of context switches
  // sit at the top level, and user and system time hang below the wall clock time.
  RuntimeProfile::ThreadCounters* threads = profile.AddThreadCounters("Scanner");
  EXPECT_EQ(profile.GetCounter("ScannerTotalWallClockTime"), threads->total_time_);
  EXPECT_EQ(profile.GetCounter("ScannerUserTime"), threads->user_time_);
  EXPECT_EQ(profile.GetCounter("ScannerSysTime"), threads->sys_time_);
  EXPECT_EQ(profile.GetCounter("ScannerVoluntaryContextSwitches"),
            threads->voluntary_context_switches_);
  EXPECT_EQ(profile.GetCounter("ScannerInvoluntaryContextSwitches"),
            threads->involuntary_context_switches_);
  EXPECT_EQ(TCounterType::UNIT, threads->voluntary_context_switches_->type());

  TRuntimeProfileTree tree;
  profile.ToThrift(&tree);
  // The empty key stands for the top level. The built-in time counters are not listed in this map,
  // although they are sent among the node's counters. Names within a parent are sorted because
  // they form a set.
  const RuntimeProfile::ChildCounterMap expected = {
      {"", {"BytesRead", "ScannerInvoluntaryContextSwitches", "ScannerTotalWallClockTime",
            "ScannerVoluntaryContextSwitches"}},
      {"BytesRead", {"BytesReadLocal"}},
      {"ScannerTotalWallClockTime", {"ScannerSysTime", "ScannerUserTime"}}};
  EXPECT_EQ(expected, tree.nodes[0].child_counters_map);
}

// The counter hierarchy of a received tree goes back out as it came, names
// listed without their counter included; merging it again adds nothing, and
// local counters join it in name order without repeating a name.
TEST(RuntimeProfileTest, ReceivedChildCounterHierarchyIsKeptWhole) {
  TRuntimeProfileTree tree;
  tree.nodes.resize(1);
  tree.nodes[0].name = "root";
  tree.nodes[0].num_children = 0;
  TCounter rows;
  rows.name = "Rows";
  rows.type = TCounterType::UNIT;
  rows.value = 5;
  tree.nodes[0].counters = {rows};
  // Ghost, Hidden and RowsLocal have no counter in this tree. The node must remember such names
  // anyway, or a tree passed on by an intermediate receiver would lose part of its hierarchy.
  const RuntimeProfile::ChildCounterMap received = {
      {"", {"Ghost", "Rows"}}, {"Ghost", {"Hidden"}}, {"Rows", {"RowsLocal"}}};
  tree.nodes[0].child_counters_map = received;
  ObjectPool pool;
  RuntimeProfile* rebuilt;
  ASSERT_TRUE(RuntimeProfile::CreateFromThrift(&pool, tree, &rebuilt).ok());
  TRuntimeProfileTree out;
  rebuilt->ToThrift(&out);
  EXPECT_EQ(received, out.nodes[0].child_counters_map);

  bool grew = false;
  ASSERT_TRUE(rebuilt->Update(tree, &grew).ok());
  EXPECT_FALSE(grew);
  // The received hierarchy already lists RowsLocal under Rows, so this call creates the missing
  // counter without a second entry.
  rebuilt->AddCounter("RowsLocal", TCounterType::UNIT, "Rows");
  rebuilt->AddCounter("Alpha", TCounterType::UNIT);
  rebuilt->AddCounter("Zulu", TCounterType::UNIT);
  // Of the two names only RowsAll is new, which is enough for the update to report growth. The top
  // level and Ghost are absent from this map, yet they stay: merging adds entries and removes
  // none.
  tree.nodes[0].child_counters_map = {{"Rows", {"RowsAll", "RowsLocal"}}};
  ASSERT_TRUE(rebuilt->Update(tree, &grew).ok());
  EXPECT_TRUE(grew);
  rebuilt->ToThrift(&out);
  const RuntimeProfile::ChildCounterMap expected = {
      {"", {"Alpha", "Ghost", "Rows", "Zulu"}},
      {"Ghost", {"Hidden"}},
      {"Rows", {"RowsAll", "RowsLocal"}}};
  EXPECT_EQ(expected, out.nodes[0].child_counters_map);
  std::string text;
  rebuilt->PrettyPrint(&text);
  // Ghost and RowsAll still have no counter, so the text leaves them out although the wire form
  // above keeps them. Hidden disappears along with its parent.
  EXPECT_EQ("root:\n"
            "   - Alpha: 0\n"
            "   - Rows: 5\n"
            "     - RowsLocal: 0\n"
            "   - Zulu: 0\n",
            text);
}

TEST(RuntimeProfileTest, ChildrenByNameAndInDisplayOrder) {
  ObjectPool pool;
  RuntimeProfile root(&pool, "root");
  RuntimeProfile z(&pool, "z");
  RuntimeProfile a(&pool, "a");
  RuntimeProfile c(&pool, "c");
  RuntimeProfile b(&pool, "b");
  RuntimeProfile b_again(&pool, "b");
  RuntimeProfile grandchild(&pool, "grandchild");
  root.AddChild(&z);
  root.AddChild(&a);
  root.AddChild(&c);
  // The last argument names the sibling to follow. Display order becomes z, a, b, c, while lookups
  // such as GetChildren() return the children by name.
  root.AddChild(&b, true, &a);   // directly after a
  root.AddChild(&b_again);       // a name already present is ignored
  a.AddChild(&grandchild);

  // The entry already present shows that GetChildren() replaces the contents of its argument;
  // GetAllChildren() below appends instead, which is why its result starts with an extra z.
  std::vector<RuntimeProfile*> children = {&c};
  root.GetChildren(&children);
  EXPECT_THAT(Names(children), ElementsAre("a", "b", "c", "z"));
  // Two profiles are named "b". The address shows that the first one stayed and that b_again was
  // not put in its place.
  EXPECT_EQ(&b, children[1]);

  std::vector<RuntimeProfile*> all = {&z};
  root.GetAllChildren(&all);
  EXPECT_THAT(Names(all), ElementsAre("z", "a", "grandchild", "b", "c", "z"));

  // Display order: z, a, b, c.
  EXPECT_EQ("root:\n  z:\n  a:\n    grandchild:\n  b:\n  c:\n", Print(root));

  // Sorted by name descending.
  root.SortChildren([](const std::pair<RuntimeProfile*, bool>& x,
                       const std::pair<RuntimeProfile*, bool>& y) {
    // Each pair holds a child and its indent flag. The comparison must be strict, since a sort
    // needs an ordering in which no element comes before itself.
    return x.first->name() > y.first->name();
  });
  EXPECT_EQ("root:\n  z:\n  c:\n  b:\n  a:\n    grandchild:\n", Print(root));

  // GetCounters walks the display order, pre-order.
  z.AddCounter("Rows", TCounterType::UNIT)->Set(int64_t{1});
  grandchild.AddCounter("Rows", TCounterType::UNIT)->Set(int64_t{2});
  root.AddCounter("Rows", TCounterType::UNIT)->Set(int64_t{3});
  std::vector<Counter*> rows;
  // The order is now z, c, b, a. Nodes without the counter contribute nothing but their children
  // are still visited, which is how the grandchild below 'a' is found last, giving 3, 1, 2.
  root.GetCounters("Rows", &rows);
  ASSERT_EQ(3u, rows.size());
  EXPECT_EQ(3, rows[0]->value());
  EXPECT_EQ(1, rows[1]->value());
  EXPECT_EQ(2, rows[2]->value());
}

TEST(RuntimeProfileTest, InfoStringsKeepTheirFirstPlace) {
  ObjectPool pool;
  RuntimeProfile profile(&pool, "p");
  profile.AddInfoString("k", "1");
  profile.AddInfoString("j", "2");
  // Replaces the value without moving the key, so k still prints before j.
  profile.AddInfoString("k", "3");
  EXPECT_EQ("3", profile.GetInfoString("k").value());
  EXPECT_FALSE(profile.GetInfoString("missing").has_value());
  EXPECT_EQ("p:\n  k: 3\n  j: 2\n", Print(profile));

  // The value handed out is a copy: a later change does not reach it.
  std::optional<std::string> value = profile.GetInfoString("j");
  // The replacement is long enough to need new storage. A reference or view into the old string
  // would no longer read "2" afterwards.
  profile.AddInfoString("j", std::string(1000, 'x'));
  EXPECT_EQ("2", value.value());
}

TEST(RuntimeProfileTest, ComputeTimeInProfile) {
  struct Case {
    int64_t total, child_total, async_time, inactive_time;
    int64_t local;
    double percent;
  };
  // Local time is total - children - inactive + async, not below 0: 1000 - 400 - 200 + 100 = 500,
  // which is 50% of 1000. In the third row 1000 + 300 = 1300 is kept as the local time, while its
  // share of 130% is cut to 100.
  const Case cases[] = {
      {1000, 400, 100, 200, 500, 50.0},
      {100, 150, 0, 0, 0, 0.0},          // children above the total: 0, never negative
      {1000, 0, 300, 0, 1300, 100.0},    // the share is capped at 100
      {1000, 1000, 0, 0, 0, 0.0},
  };
  for (const Case& c : cases) {
    // Declared before the profiles, so it is destroyed after them: counters stored in the pool
    // outlive the nodes that point to them.
    ObjectPool pool;
    RuntimeProfile root(&pool, "root");
    RuntimeProfile child(&pool, "child");
    root.AddChild(&child);
    root.total_time_counter()->Set(c.total);
    root.total_async_timer()->Set(c.async_time);
    root.inactive_timer()->Set(c.inactive_time);
    child.total_time_counter()->Set(c.child_total);
    // One call on the root also computes the child, whose local time is its whole total because it
    // has no children of its own.
    root.ComputeTimeInProfile();
    EXPECT_EQ(c.local, root.local_time()) << c.total;
    EXPECT_EQ(c.percent, RuntimeProfileTestPeer::local_time_percent(root)) << c.total;
    // Each node divides by its own total.
    EXPECT_EQ(c.child_total, child.local_time());
  }

  // A total of 0 changes nothing anywhere in the subtree.
  ObjectPool pool;
  RuntimeProfile root(&pool, "root");
  RuntimeProfile child(&pool, "child");
  root.AddChild(&child);
  root.total_time_counter()->Set(int64_t{1000});
  child.total_time_counter()->Set(int64_t{400});
  root.ComputeTimeInProfile();
  root.total_time_counter()->Set(int64_t{0});
  // Had the walk gone on below the root, the child's local time would now be 10. It stays at 400,
  // and the root keeps 1000 - 400 = 600, or 60%, from the first computation.
  child.total_time_counter()->Set(int64_t{10});
  root.ComputeTimeInProfile();
  EXPECT_EQ(600, root.local_time());
  EXPECT_EQ(400, child.local_time());
  EXPECT_EQ(60.0, RuntimeProfileTestPeer::local_time_percent(root));
}

// A tree with one of everything that travels.
class ProfileTreeTest : public ::testing::Test {
 protected:
  // Builds root with children a and b, and c below b. In pre-order these are nodes 0 to 3, and the
  // tests below use those positions directly, so another node or a different order here means
  // changing their indexes.
  void SetUp() override {
    root_ = pool_.Add(new RuntimeProfile(&pool_, "root"));
    root_->set_metadata(7);
    root_->total_time_counter()->Set(int64_t{5000});
    root_->AddCounter("Rows", TCounterType::UNIT)->Set(int64_t{1500});
    root_->AddCounter("RowsLocal", TCounterType::UNIT, "Rows")->Set(int64_t{-4});
    root_->AddHighWaterMarkCounter("Peak", TCounterType::BYTES)->Update(4096);
    root_->AddCounter("Ratio", TCounterType::DOUBLE_VALUE)->Set(0.5);
    // A constant function keeps the wire form repeatable, so that trees taken at different moments
    // can be compared for equality.
    root_->AddDerivedCounter("Derived", TCounterType::UNIT, [] { return 99; });
    // Zeta is added before Alpha so that display order and key order differ; a mix-up of the two
    // would otherwise go unnoticed.
    root_->AddInfoString("Zeta", "last key, first place");
    root_->AddInfoString("Alpha", "second");
    RuntimeProfile::EventSequence* timeline = root_->AddEventSequence("Timeline");
    timeline->Start();
    timeline->MarkEvent("Started");
    timeline->MarkEvent("Finished");
    // A rebuilt series, merged in from the wire, so that its samples are fixed.
    TRuntimeProfileTree series;
    series.nodes.resize(1);
    series.nodes[0].name = "root";
    TTimeSeriesCounter memory;
    memory.name = "Memory";
    memory.type = TCounterType::BYTES;
    memory.period_ms = 1000;
    memory.values = {1, 2, 3};
    // The generated setter also raises the field's __isset flag. Assigning to the member alone
    // would leave the optional field marked as absent.
    series.nodes[0].__set_time_series_counters({memory});
    // The top node of the report merges into root_ itself. Metadata, values and names set above
    // survive, and the series is added beside them.
    EXPECT_TRUE(root_->Update(series).ok());

    a_ = pool_.Add(new RuntimeProfile(&pool_, "a"));
    b_ = pool_.Add(new RuntimeProfile(&pool_, "b"));
    c_ = pool_.Add(new RuntimeProfile(&pool_, "c"));
    a_->set_metadata(1);
    a_->AddCounter("Bytes", TCounterType::BYTES)->Set(int64_t{10});
    b_->AddInfoString("Status", "OK");
    c_->total_time_counter()->Set(int64_t{20});
    // The false turns off indentation for 'a', giving the wire tests one node whose flag differs
    // from the rest.
    root_->AddChild(a_, false);
    root_->AddChild(b_);
    b_->AddChild(c_);
  }

  // Copies the present state into plain data. The result does not follow later changes to the
  // profile, so it can serve as the state before an operation.
  TRuntimeProfileTree Wire(const RuntimeProfile& profile) {
    TRuntimeProfileTree tree;
    profile.ToThrift(&tree);
    return tree;
  }

  // Owns the four nodes below and their counters, which is why those are raw pointers. The
  // framework builds a new fixture for every test, so changes do not leak from one test to the
  // next.
  ObjectPool pool_;
  RuntimeProfile* root_;
  RuntimeProfile* a_;
  RuntimeProfile* b_;
  RuntimeProfile* c_;
};

TEST_F(ProfileTreeTest, WireFormListsTheTreeInPreOrder) {
  TRuntimeProfileTree tree = Wire(*root_);
  ASSERT_EQ(4u, tree.nodes.size());
  const TRuntimeProfileNode& root = tree.nodes[0];
  EXPECT_EQ("root", root.name);
  // Counts direct children only: the root has three descendants but announces two, and b announces
  // c itself. A reader needs these counts to turn the flat list back into a tree.
  EXPECT_EQ(2, root.num_children);
  EXPECT_EQ(7, root.metadata);
  EXPECT_TRUE(root.indent);
  std::vector<std::string> names;
  for (const TCounter& c : root.counters) names.push_back(c.name);
  // Counters are sent in name order, which fixes the indexes used in the next checks: 1 is
  // Derived, 3 is Peak and 4 is Ratio.
  EXPECT_THAT(names, ElementsAre("AsyncTotalTime", "Derived", "InactiveTotalTime", "Peak",
                                 "Ratio", "Rows", "RowsLocal", "TotalTime"));
  EXPECT_EQ(99, root.counters[1].value);     // derived: the computed value
  EXPECT_EQ(4096, root.counters[3].value);   // high-water mark: the peak
  EXPECT_EQ(TCounterType::DOUBLE_VALUE, root.counters[4].type);
  EXPECT_THAT(root.info_strings_display_order, ElementsAre("Zeta", "Alpha"));
  ASSERT_TRUE(root.__isset.event_sequences);
  ASSERT_EQ(1u, root.event_sequences.size());
  EXPECT_THAT(root.event_sequences[0].labels, ElementsAre("Started", "Finished"));
  ASSERT_TRUE(root.__isset.time_series_counters);
  EXPECT_EQ((std::vector<int64_t>{1, 2, 3}), root.time_series_counters[0].values);
  EXPECT_EQ(1000, root.time_series_counters[0].period_ms);

  EXPECT_EQ("a", tree.nodes[1].name);
  // The indent flag is sent with the child although it belongs to the link from its parent.
  EXPECT_FALSE(tree.nodes[1].indent);
  EXPECT_EQ("b", tree.nodes[2].name);
  EXPECT_EQ(1, tree.nodes[2].num_children);
  EXPECT_EQ("c", tree.nodes[3].name);
  // Nodes without sequences or series leave the optional fields unset.
  EXPECT_FALSE(tree.nodes[1].__isset.event_sequences);
  EXPECT_FALSE(tree.nodes[1].__isset.time_series_counters);

  // The list form appends.
  std::vector<TRuntimeProfileNode> nodes(1);
  c_->ToThrift(&nodes);
  ASSERT_EQ(2u, nodes.size());
  EXPECT_EQ("c", nodes[1].name);
}

TEST_F(ProfileTreeTest, RoundTripKeepsEverythingButTheIndentFlags) {
  TRuntimeProfileTree original = Wire(*root_);
  ObjectPool pool;
  RuntimeProfile* rebuilt = nullptr;
  ASSERT_TRUE(RuntimeProfile::CreateFromThrift(&pool, original, &rebuilt).ok());
  ASSERT_NE(nullptr, rebuilt);
  TRuntimeProfileTree again = Wire(*rebuilt);
  // Every rebuilt child is indented.
  for (TRuntimeProfileNode& node : original.nodes) node.indent = true;
  // Thrift equality compares every field, so this covers counters, hierarchy, info strings,
  // timelines and series at once. Only the indent flag had to be levelled first.
  EXPECT_EQ(original, again);
  // The unit has to survive together with the bits. Without it the receiver would read the cell of
  // 0.5 as a large integer.
  EXPECT_EQ(TCounterType::DOUBLE_VALUE, rebuilt->GetCounter("Ratio")->type());
  EXPECT_EQ(0.5, rebuilt->GetCounter("Ratio")->double_value());
  // The marks were rebuilt but the stopwatch was not, so the elapsed time of the sender is lost.
  EXPECT_EQ(0, rebuilt->GetEventSequence("Timeline")->ElapsedTime());

  // Starts as a valid pointer to show that an empty tree succeeds and sets the result to null.
  // Callers have to check the pointer as well as the status.
  RuntimeProfile* empty = root_;
  ASSERT_TRUE(RuntimeProfile::CreateFromThrift(&pool, TRuntimeProfileTree(), &empty).ok());
  EXPECT_EQ(nullptr, empty);
}

// Reads an archive string back without the code that wrote it: base64, then
// zlib inflation, then the Thrift compact protocol.
TRuntimeProfileTree DecodeArchive(const std::string& archive) {
  std::string compressed;
  EXPECT_TRUE(Base64Decode(archive, &compressed));
  z_stream stream = {};
  EXPECT_EQ(Z_OK, inflateInit(&stream));  // zlib format: header and Adler-32
  stream.next_in = reinterpret_cast<Bytef*>(&compressed[0]);
  stream.avail_in = static_cast<uInt>(compressed.size());
  std::string serialized;
  int ret;
  // Each round yields up to 4096 bytes, and the space left in avail_out tells how many were
  // written. Z_OK asks for another round. Z_STREAM_END means that the stream finished with a
  // matching checksum, and any other code leaves the loop and fails the check that follows.
  do {
    char chunk[4096];
    stream.next_out = reinterpret_cast<Bytef*>(chunk);
    stream.avail_out = sizeof(chunk);
    ret = inflate(&stream, Z_NO_FLUSH);
    serialized.append(chunk, sizeof(chunk) - stream.avail_out);
  } while (ret == Z_OK);
  EXPECT_EQ(Z_STREAM_END, ret);
  // Nothing may be left after the end of the stream, or the archive would carry bytes that belong
  // to no profile.
  EXPECT_EQ(0u, stream.avail_in);
  inflateEnd(&stream);

  using apache::thrift::transport::TMemoryBuffer;
  auto buffer = std::make_shared<TMemoryBuffer>(reinterpret_cast<uint8_t*>(&serialized[0]),
                                                static_cast<uint32_t>(serialized.size()),
                                                TMemoryBuffer::OBSERVE, ThriftConfiguration());
  apache::thrift::protocol::TCompactProtocol protocol(buffer);
  TRuntimeProfileTree tree;
  // read() returns the number of bytes it consumed. Equality with the buffer size shows that the
  // data is one tree with nothing behind it.
  EXPECT_EQ(serialized.size(), tree.read(&protocol));
  return tree;
}

TEST_F(ProfileTreeTest, ArchiveStringIsBase64OfZlibOfCompactThrift) {
  std::string archive = root_->SerializeToArchiveString();
  ASSERT_FALSE(archive.empty());
  // Base64 writes four characters for every three bytes and pads the last group, so the length is
  // a multiple of four.
  EXPECT_EQ(0u, archive.size() % 4);
  EXPECT_EQ(std::string::npos,
            archive.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                      "0123456789+/="));
  EXPECT_EQ(Wire(*root_), DecodeArchive(archive));

  // The stream form appends.
  std::stringstream out;
  out << "2026-12-17 12:00:00 1:2 ";
  c_->SerializeToArchiveString(&out);
  EXPECT_EQ(0u, out.str().find("2026-12-17 12:00:00 1:2 "));
  // The text written beforehand is 24 characters long. Skipping it must leave a complete archive
  // of its own.
  EXPECT_EQ(Wire(*c_), DecodeArchive(out.str().substr(24)));
}

// The archive's bytes as the profile log's format fixes them, made here
// with a fresh zlib stream each time (default level, window bits 15,
// memory level 9, default strategy) and OpenSSL's Base64 encoder.
std::string ReferenceArchive(const RuntimeProfile& profile) {
  TRuntimeProfileTree tree;
  profile.ToThrift(&tree);
  ThriftSerializer serializer(true, 1024);
  std::string serialized;
  EXPECT_TRUE(serializer.Serialize(tree, &serialized).ok());
  z_stream stream = {};
  EXPECT_EQ(Z_OK, deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15, 9,
                               Z_DEFAULT_STRATEGY));
  // The bound is asked for after the stream is set up because it depends on the settings. With
  // that much room a single call with Z_FINISH can complete the stream.
  std::vector<uint8_t> compressed(deflateBound(&stream, serialized.size()));
  stream.next_in = reinterpret_cast<Bytef*>(&serialized[0]);
  stream.avail_in = static_cast<uInt>(serialized.size());
  stream.next_out = compressed.data();
  stream.avail_out = static_cast<uInt>(compressed.size());
  EXPECT_EQ(Z_STREAM_END, deflate(&stream, Z_FINISH));
  compressed.resize(stream.total_out);
  deflateEnd(&stream);
  // Base64 turns n bytes into 4 * ((n + 2) / 3) characters, for example 4 bytes into 8. The
  // encoder also writes a closing NUL, hence the extra place; the length it returns leaves the NUL
  // out, and the resize drops it.
  std::string text(4 * ((compressed.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&text[0]), compressed.data(),
                          static_cast<int>(compressed.size()));
  text.resize(n);
  return text;
}

// Archives are compressed on kept streams: each must come out exactly as
// from a new stream, whatever the stream compressed before (a long
// profile, a short one, the same one again) and from threads at once.
TEST_F(ProfileTreeTest, ArchiveBytesMatchAFreshStreamEachTime) {
  // A fixed seed gives the same texts in every run, so a mismatch can be reproduced.
  std::mt19937 rng(11);
  std::vector<RuntimeProfile*> profiles = {root_, c_};
  for (int size : {0, 1, 300, 5000, 70000, 200000}) {
    RuntimeProfile* p = pool_.Add(new RuntimeProfile(&pool_, "sized " + std::to_string(size)));
    // Text that compresses partly, with repeats reaching back past 32 KiB.
    std::string text;
    std::string word;
    for (int i = 0; i < size; ++i) {
      // Every ninth position picks a new number below 5000 whose digits are then repeated, and
      // every seventh position takes a random letter. The digits give the compressor matches to
      // find and the letters break them up.
      if (i % 9 == 0) word = std::to_string(rng() % 5000);
      text += static_cast<char>(i % 7 == 0 ? 'a' + rng() % 26 : word[i % word.size()]);
    }
    p->AddInfoString("Text", text);
    // The larger profiles also get counters: none up to size 300, then 5, 70 and 200. Their
    // serialised form thus varies in structure and not just in the length of one string.
    for (int i = 0; i < size / 1000; ++i) {
      p->AddCounter("Counter" + std::to_string(i), TCounterType::UNIT)->Set(int64_t{i} * 977);
    }
    profiles.push_back(p);
  }
  std::vector<std::string> expected;
  // All references are made before the first archive. The profiles must not change from here on,
  // or the comparisons would fail for reasons unrelated to compression.
  for (RuntimeProfile* p : profiles) expected.push_back(ReferenceArchive(*p));
  // In turn, forwards and backwards, so that each kept stream follows every
  // other size.
  for (int round = 0; round < 3; ++round) {
    for (size_t i = 0; i < profiles.size(); ++i) {
      // There are 8 profiles, so an odd round starts at index 7 and goes down to 0. A large text
      // then precedes a small one in one direction and follows it in the other.
      size_t k = round % 2 == 0 ? i : profiles.size() - 1 - i;
      EXPECT_EQ(expected[k], profiles[k]->SerializeToArchiveString()) << k;
      std::stringstream appended;
      // Something is already in the stream, so the check covers the appending form as well: the
      // archive must come after the "x" and leave it intact.
      appended << "x";
      profiles[k]->SerializeToArchiveString(&appended);
      EXPECT_EQ("x" + expected[k], appended.str()) << k;
    }
  }
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  // The compressor pool keeps at most 16 free compressors. With 24 threads more than that can be
  // in use together, so both returning one to the pool and closing a surplus one can happen here.
  for (int t = 0; t < 24; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) {
        // Threads start at different profiles: with 8 of them, thread 0 starts at 0, thread 1 at 7
        // and thread 2 at 6. Over 40 rounds each thread archives every profile five times.
        size_t k = (t * 7 + i) % profiles.size();
        if (profiles[k]->SerializeToArchiveString() != expected[k]) ++mismatches;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(0, mismatches.load());
}

// A snapshot holds the tree as it stood when taken: changes made to the
// profile afterwards (a late counter update, a new info string or child)
// do not reach its text, which is made once, on the first read, from any
// number of threads at once, and equals the archive string of that moment.
TEST_F(ProfileTreeTest, ArchiveSnapshotIsTheTreeWhenTaken) {
  RuntimeProfile* p = pool_.Add(new RuntimeProfile(&pool_, "statement"));
  p->AddInfoString("Query State", "FINISHED");
  RuntimeProfile::Counter* rows = p->AddCounter("RowsReturned", TCounterType::UNIT);
  rows->Set(int64_t{42});
  RuntimeProfile* child = pool_.Add(new RuntimeProfile(&pool_, "Planner"));
  p->AddChild(child);
  child->AddInfoString("Plan", std::string(20000, 'p') + "end");

  // Made from the same state that Take() is about to copy. The reference has to come before the
  // changes below, since it reads the live profile.
  const std::string then = ReferenceArchive(*p);
  std::shared_ptr<const ProfileArchive> archive = ProfileArchive::Take(*p);
  // Take() only serialises the tree, which fixes its contents. Compression and Base64 wait for the
  // first text(), so a snapshot that nobody reads does not pay for them.
  EXPECT_FALSE(archive->encoded());

  rows->Set(int64_t{43});
  p->AddInfoString("Query State", "EXCEPTION");
  p->AddInfoString("Late", "x");
  p->AddChild(pool_.Add(new RuntimeProfile(&pool_, "Late child")));
  // Guards the test itself: if the late changes left the archive as it was, the comparisons below
  // could not tell a snapshot from a live view.
  ASSERT_NE(then, ReferenceArchive(*p));

  std::vector<std::string> seen(16);
  // Addresses are kept beside the copies. Equal addresses show that all threads received the one
  // stored string and not separate encodings that happen to match.
  std::vector<const std::string*> where(16);
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&, t] {
      where[t] = &archive->text();
      seen[t] = *where[t];
    });
  }
  // Joining comes before any read of 'seen' and 'where'. The threads write to separate elements,
  // so those writes need no lock.
  for (std::thread& thread : threads) thread.join();
  EXPECT_TRUE(archive->encoded());
  for (int t = 0; t < 16; ++t) {
    EXPECT_EQ(then, seen[t]) << t;
    EXPECT_EQ(where[0], where[t]) << t;
  }
  // Shared copies read the same text.
  std::shared_ptr<const ProfileArchive> copy = archive;
  EXPECT_EQ(then, copy->text());
  TRuntimeProfileTree expected_tree = DecodeArchive(then);
  EXPECT_EQ(expected_tree, DecodeArchive(archive->text()));

  // A text known beforehand reads as given, already encoded.
  std::shared_ptr<const ProfileArchive> given = ProfileArchive::FromText("AAAA");
  // FromText() uses up the once flag itself, so text() finds it spent and returns the given string
  // without encoding anything.
  EXPECT_TRUE(given->encoded());
  EXPECT_EQ("AAAA", given->text());
  EXPECT_EQ("", ProfileArchive::FromText("")->text());
}

// Makes a node equal to what a plain indented profile without additions would announce, with -1 as
// its metadata. The count is a promise: the caller must list that many subtrees directly behind
// it.
TRuntimeProfileNode Node(const std::string& name, int num_children) {
  TRuntimeProfileNode node;
  node.name = name;
  node.num_children = num_children;
  node.metadata = -1;
  node.indent = true;
  return node;
}

TEST(RuntimeProfileWireTest, ListRebuildsIntoATree) {
  TRuntimeProfileTree tree;
  // The list is read in pre-order. Root takes the next two subtrees, a alone and then b with c, so
  // c ends up below b although nothing in the list names its parent.
  tree.nodes = {Node("root", 2), Node("a", 0), Node("b", 1), Node("c", 0)};
  ObjectPool pool;
  RuntimeProfile* root;
  ASSERT_TRUE(RuntimeProfile::CreateFromThrift(&pool, tree, &root).ok());
  std::vector<RuntimeProfile*> children;
  root->GetChildren(&children);
  EXPECT_THAT(Names(children), ElementsAre("a", "b"));
  std::vector<RuntimeProfile*> all;
  root->GetAllChildren(&all);
  EXPECT_THAT(Names(all), ElementsAre("a", "b", "c"));

  // The list form builds one subtree and moves past it.
  int idx = 2;
  RuntimeProfile* b;
  // Reads b and the one child it announces, then leaves the index at 4, just past c. A caller can
  // go on from there with the next subtree.
  ASSERT_TRUE(RuntimeProfile::CreateFromThrift(&pool, tree.nodes, &idx, &b).ok());
  EXPECT_EQ(4, idx);
  EXPECT_EQ("b", b->name());
}

// A received node of many counters, then a report that adds as many more
// and moves the first ones: every counter keeps its own value and unit.
TEST(RuntimeProfileWireTest, ManyReceivedCountersKeepTheirValues) {
  // The unit depends only on the parity of i, so two trees with overlapping ranges agree on it.
  // The value depends on the scale, which tells the reports apart.
  auto make_tree = [](int from, int to, int64_t scale) {
    TRuntimeProfileTree tree;
    tree.nodes = {Node("root", 0)};
    for (int i = from; i < to; ++i) {
      TCounter counter;
      counter.name = "ReceivedCounterWithALongName" + std::to_string(i);
      counter.type = i % 2 == 0 ? TCounterType::UNIT : TCounterType::BYTES;
      counter.value = scale * i;
      tree.nodes[0].counters.push_back(counter);
      // A counter is printed by following the hierarchy from the top level. Without this entry it
      // would be stored but missing from the text examined at the end.
      tree.nodes[0].child_counters_map[RuntimeProfile::ROOT_COUNTER].insert(counter.name);
    }
    return tree;
  };
  ObjectPool pool;
  RuntimeProfile* root;
  ASSERT_TRUE(RuntimeProfile::CreateFromThrift(&pool, make_tree(0, 150, 3), &root).ok());
  for (int i = 0; i < 150; ++i) {
    Counter* c = root->GetCounter("ReceivedCounterWithALongName" + std::to_string(i));
    ASSERT_NE(nullptr, c) << i;
    EXPECT_EQ(3 * i, c->value()) << i;
  }
  bool grew = false;
  // Counters 75 to 149 exist already and take new values, so number 80 goes from 240 to 400. Those
  // from 150 on are created, and 0 to 74, which the report does not mention, keep their values.
  ASSERT_TRUE(root->Update(make_tree(75, 300, 5), &grew).ok());
  EXPECT_TRUE(grew);
  for (int i = 0; i < 300; ++i) {
    Counter* c = root->GetCounter("ReceivedCounterWithALongName" + std::to_string(i));
    ASSERT_NE(nullptr, c) << i;
    EXPECT_EQ(i < 75 ? 3 * i : 5 * i, c->value()) << i;
    EXPECT_EQ(i % 2 == 0 ? TCounterType::UNIT : TCounterType::BYTES, c->type()) << i;
  }
  // The text lists each counter once.
  std::string text;
  root->PrettyPrint(&text);
  // The numbers sit at the edges of the three groups: only in the first tree, in both, and only in
  // the second.
  for (int i : {0, 74, 75, 149, 150, 299}) {
    // The colon ends the name. Without it a search for number 15 would also match number 150.
    const std::string name = "ReceivedCounterWithALongName" + std::to_string(i) + ":";
    const size_t at = text.find(name);
    ASSERT_NE(std::string::npos, at) << name;
    EXPECT_EQ(std::string::npos, text.find(name, at + 1)) << name;
  }
}

TEST_F(ProfileTreeTest, UpdateTwiceEqualsUpdateOnce) {
  TRuntimeProfileTree report = Wire(*root_);
  ObjectPool pool;
  RuntimeProfile coordinator(&pool, "instance");
  ASSERT_TRUE(coordinator.Update(report).ok());
  TRuntimeProfileTree once = Wire(coordinator);
  // Reports carry absolute values and not increments, so receiving one again must leave the
  // profile as it was.
  ASSERT_TRUE(coordinator.Update(report).ok());
  EXPECT_EQ(once, Wire(coordinator));

  // The merge carries counters, info strings, series and children; the root
  // keeps its own name, and event sequences are not merged.
  EXPECT_EQ("instance", once.nodes[0].name);
  EXPECT_FALSE(once.nodes[0].__isset.event_sequences);
  TRuntimeProfileTree expected = report;
  // What the receiver keeps of its own: its name and its metadata of -1. The other nodes are new
  // to it and take everything from the report.
  expected.nodes[0].name = "instance";
  expected.nodes[0].metadata = -1;
  // Thrift equality looks at the flag and at the contents, so both are cleared to match a node
  // that has no timelines.
  expected.nodes[0].__isset.event_sequences = false;
  expected.nodes[0].event_sequences.clear();
  EXPECT_EQ(expected, once);
}

TEST_F(ProfileTreeTest, UpdateMatchesByNameAndReplacesValues) {
  ObjectPool pool;
  RuntimeProfile coordinator(&pool, "instance");
  ASSERT_TRUE(coordinator.Update(Wire(*root_)).ok());

  // A newer report: b now comes first, a new child d, new values.
  TRuntimeProfileTree report;
  // Here b announces no child although the coordinator already has c below it. The merge does not
  // take absence as removal, so c must still be there afterwards.
  report.nodes = {Node("root", 3), Node("b", 0), Node("d", 0), Node("a", 0)};
  TCounter rows;
  rows.name = "Rows";
  rows.type = TCounterType::UNIT;
  rows.value = 2000;
  TCounter ratio;
  ratio.name = "Ratio";
  ratio.type = TCounterType::BYTES;  // locally DOUBLE_VALUE
  ratio.value = 1;
  report.nodes[0].counters = {rows, ratio};
  report.nodes[0].info_strings = {{"Alpha", "changed"}, {"New", "n"}};
  // Alpha is known and keeps its place, while New goes to the end. The result is Zeta, Alpha, New,
  // not the order of this report.
  report.nodes[0].info_strings_display_order = {"New", "Alpha"};
  report.nodes[0].child_counters_map = {{"Rows", {"RowsRemote"}}};
  TTimeSeriesCounter memory;
  memory.name = "Memory";
  memory.type = TCounterType::BYTES;
  memory.period_ms = 2000;
  memory.values = {9};
  report.nodes[0].__set_time_series_counters({memory});
  report.nodes[2].metadata = 12;
  report.nodes[2].indent = false;
  TCounter bytes;
  bytes.name = "Bytes";
  bytes.type = TCounterType::BYTES;
  bytes.value = 11;
  report.nodes[3].counters = {bytes};

  // Has to exist before the update, since it collects only what is logged while it is there.
  LogCapture log;
  ASSERT_TRUE(coordinator.Update(report).ok());
  // Exactly one line is expected. A unit that disagrees is reported and skipped, and the update as
  // a whole still succeeds.
  EXPECT_THAT(log.lines(google::GLOG_ERROR),
              ElementsAre("Cannot update counters with the same name (Ratio) but different "
                          "types."));

  TRuntimeProfileTree merged = Wire(coordinator);
  ASSERT_EQ(5u, merged.nodes.size());
  EXPECT_EQ("a", merged.nodes[1].name);
  // In name order the counters of 'a' are AsyncTotalTime, Bytes, InactiveTotalTime and TotalTime,
  // so index 1 is Bytes.
  EXPECT_EQ(11, merged.nodes[1].counters[1].value);
  EXPECT_EQ("b", merged.nodes[2].name);
  EXPECT_EQ("c", merged.nodes[3].name);
  EXPECT_EQ("d", merged.nodes[4].name);      // new children go to the end
  EXPECT_EQ(12, merged.nodes[4].metadata);
  EXPECT_FALSE(merged.nodes[4].indent);
  EXPECT_EQ(2000, coordinator.GetCounter("Rows")->value());
  EXPECT_EQ(0.5, coordinator.GetCounter("Ratio")->double_value());   // kept
  EXPECT_THAT(merged.nodes[0].info_strings_display_order,
              ElementsAre("Zeta", "Alpha", "New"));
  EXPECT_EQ("changed", coordinator.GetInfoString("Alpha").value());
  // The names below Rows are joined: the local one stays and the reported one is added.
  EXPECT_EQ((std::set<std::string>{"RowsLocal", "RowsRemote"}),
            merged.nodes[0].child_counters_map["Rows"]);
  // A series is replaced as a whole, its period together with its samples. Samples taken at
  // different periods could not be placed on one time axis.
  EXPECT_EQ(2000, merged.nodes[0].time_series_counters[0].period_ms);
  EXPECT_EQ((std::vector<int64_t>{9}), merged.nodes[0].time_series_counters[0].values);
}

// Malformed lists from other daemons: rejected whole, nothing built or
// changed.
TEST_F(ProfileTreeTest, MalformedTreesAreRejected) {
  const TRuntimeProfileTree good = Wire(*root_);
  struct Case {
    std::string name;
    std::function<void(TRuntimeProfileTree*)> spoil;
    std::string message;
  };
  // Each case changes one thing in a correct tree, so the expected message can only come from that
  // change. Node 2 is b, which announces one child, and node 3 is c: removing the last node leaves
  // b a child short, and a count of 5 asks for more than the list holds.
  const std::vector<Case> cases = {
      {"ends early", [](TRuntimeProfileTree* t) { t->nodes.pop_back(); },
       "ends before all announced children"},
      {"announces too many", [](TRuntimeProfileTree* t) { t->nodes[2].num_children = 5; },
       "ends before all announced children"},
      {"nodes left over", [](TRuntimeProfileTree* t) { t->nodes.push_back(Node("x", 0)); },
       "1 nodes left over"},
      {"negative children", [](TRuntimeProfileTree* t) { t->nodes[3].num_children = -1; },
       "announces -1 children"},
      {"unequal sequence lists",
       [](TRuntimeProfileTree* t) { t->nodes[0].event_sequences[0].labels.pop_back(); },
       "event sequence 'Timeline' with 2 timestamps and 1 labels"},
      {"65 samples",
       [](TRuntimeProfileTree* t) {
         t->nodes[0].time_series_counters[0].values.assign(65, 1);
       },
       "time series 'Memory' of 65 samples"},
      {"display key without value",
       [](TRuntimeProfileTree* t) { t->nodes[2].info_strings_display_order.push_back("Gone"); },
       "info string 'Gone' without a value"},
      {"unknown counter unit",
       [](TRuntimeProfileTree* t) {
         // The wire carries the unit as a plain number, so a value outside the enumeration can
         // arrive and has to be checked before it is used.
         t->nodes[1].counters[0].type = static_cast<TCounterType::type>(42);
       },
       "unknown unit 42"},
      {"unknown series unit",
       [](TRuntimeProfileTree* t) {
         t->nodes[0].time_series_counters[0].type = static_cast<TCounterType::type>(-1);
       },
       "unknown unit -1"},
  };
  ObjectPool pool;
  RuntimeProfile coordinator(&pool, "instance");
  ASSERT_TRUE(coordinator.Update(good).ok());
  const TRuntimeProfileTree before = Wire(coordinator);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Works on a copy, so one case does not carry over into the next.
    TRuntimeProfileTree bad = good;
    c.spoil(&bad);
    // Starts as a valid pointer, so that null afterwards proves the failing call cleared it.
    RuntimeProfile* rebuilt = root_;
    Status status = RuntimeProfile::CreateFromThrift(&pool, bad, &rebuilt);
    EXPECT_FALSE(status.ok());
    EXPECT_THAT(status.GetErrorMsg(), HasSubstr(c.message));
    EXPECT_EQ(nullptr, rebuilt);
    status = coordinator.Update(bad);
    EXPECT_THAT(status.GetErrorMsg(), HasSubstr(c.message));
    // Several of these faults lie behind nodes that are correct. An unchanged coordinator
    // therefore shows that the whole list is checked before the first value is merged.
    EXPECT_EQ(before, Wire(coordinator));
  }

  // The list forms check the subtree they are given and leave the index.
  std::vector<TRuntimeProfileNode> nodes = {Node("a", 1)};
  // The single node announces a child that is not there. Both calls must fail and leave the index
  // at 0, so the caller does not go on from the middle of a bad subtree.
  int idx = 0;
  RuntimeProfile* rebuilt;
  EXPECT_FALSE(RuntimeProfile::CreateFromThrift(&pool, nodes, &idx, &rebuilt).ok());
  EXPECT_FALSE(coordinator.Update(nodes, &idx).ok());
  EXPECT_EQ(0, idx);
  // Now the index points just past the only node, where no subtree begins.
  idx = 1;
  EXPECT_FALSE(coordinator.Update(nodes, &idx).ok());
  // An update needs at least a root node and refuses an empty tree, whereas CreateFromThrift()
  // accepts one and returns null.
  EXPECT_FALSE(coordinator.Update(TRuntimeProfileTree()).ok());
}

TEST(RuntimeProfileWireTest, NestingIsBounded) {
  // Builds a list in which each node announces exactly one child and the last announces none, so
  // every node lies one level deeper than the one before.
  auto chain = [](int depth) {
    TRuntimeProfileTree tree;
    for (int i = 0; i < depth; ++i) tree.nodes.push_back(Node("n", i + 1 < depth ? 1 : 0));
    return tree;
  };
  ObjectPool pool;
  RuntimeProfile* root;
  // As deep as allowed: built, printed, merged.
  TRuntimeProfileTree deepest = chain(RuntimeProfile::kMaxWireDepth + 1);
  ASSERT_TRUE(RuntimeProfile::CreateFromThrift(&pool, deepest, &root).ok());
  EXPECT_FALSE(Print(*root).empty());
  RuntimeProfile merged(&pool, "n");
  EXPECT_TRUE(merged.Update(deepest).ok());

  // One node more than the chain that was accepted above, which puts the last node one level
  // beyond the limit.
  Status status = RuntimeProfile::CreateFromThrift(
      &pool, chain(RuntimeProfile::kMaxWireDepth + 2), &root);
  EXPECT_THAT(status.GetErrorMsg(), HasSubstr("nested deeper than 1000 levels"));
  // Without building a stack frame per level, also for absurd depths.
  EXPECT_FALSE(merged.Update(chain(200000)).ok());
}

// Update tells whether the tree gained a counter, a child counter entry or
// a child: new values, info strings or a repeat of the tree add nothing.
TEST(RuntimeProfileUpdateTest, TellsWhetherTheTreeGrew) {
  // Every call builds the same base, a root with Rows = 5 and one child with Bytes = 7, and then
  // applies one addition. The result is plain data, so the profiles and their pool can go when the
  // lambda returns.
  auto tree = [](const std::function<void(ObjectPool*, RuntimeProfile*)>& add) {
    ObjectPool pool;
    RuntimeProfile root(&pool, "root");
    root.AddCounter("Rows", TCounterType::UNIT)->Set(int64_t{5});
    RuntimeProfile* child = pool.Add(new RuntimeProfile(&pool, "child"));
    child->AddCounter("Bytes", TCounterType::BYTES)->Set(int64_t{7});
    root.AddChild(child);
    add(&pool, &root);
    TRuntimeProfileTree out;
    root.ToThrift(&out);
    return out;
  };
  // The base tree has a single child, so the first entry is the one meant. It is looked up each
  // time because every case builds its own profiles.
  auto child_of = [](RuntimeProfile* root) {
    std::vector<RuntimeProfile*> children;
    root->GetChildren(&children);
    return children[0];
  };
  struct Case {
    const char* name;
    std::function<void(ObjectPool*, RuntimeProfile*)> change;
    bool grew;
  };
  const Case cases[] = {
      {"the same tree", [](ObjectPool*, RuntimeProfile*) {}, false},
      {"new values",
       [&](ObjectPool*, RuntimeProfile* root) {
         root->GetCounter("Rows")->Set(int64_t{50});
         child_of(root)->GetCounter("Bytes")->Set(int64_t{70});
         root->total_time_counter()->Set(int64_t{9});
       },
       false},
      {"an info string", [](ObjectPool*, RuntimeProfile* root) { root->AddInfoString("k", "v"); },
       false},
      {"a counter of the root",
       [](ObjectPool*, RuntimeProfile* root) { root->AddCounter("New", TCounterType::UNIT); },
       true},
      {"a counter of the child",
       [&](ObjectPool*, RuntimeProfile* root) {
         child_of(root)->AddCounter("New", TCounterType::UNIT);
       },
       true},
      {"a child counter entry",
       [&](ObjectPool*, RuntimeProfile* root) {
         // Adds a counter and at the same time an entry below Rows, since a counter made with a
         // parent is listed under it.
         root->AddCounter("Sub", TCounterType::UNIT, "Rows");
       },
       true},
      {"a grandchild",
       [&](ObjectPool* pool, RuntimeProfile* root) {
         child_of(root)->AddChild(pool->Add(new RuntimeProfile(pool, "grandchild")));
       },
       true},
  };
  for (const Case& c : cases) {
    ObjectPool pool;
    RuntimeProfile merged(&pool, "root");
    bool grew = false;
    // The first merge goes into an empty profile, so it must report growth. It also sets up the
    // state that each case then changes.
    ASSERT_TRUE(merged.Update(tree([](ObjectPool*, RuntimeProfile*) {}), &grew).ok());
    EXPECT_TRUE(grew) << c.name;
    // Cleared so that a true below can only come from the second merge.
    grew = false;
    ASSERT_TRUE(merged.Update(tree(c.change), &grew).ok());
    EXPECT_EQ(c.grew, grew) << c.name;
    // A refused tree changes nothing and grows nothing.
    TRuntimeProfileTree broken = tree(c.change);
    // The root now announces more children than follow. Some cases would have grown the tree, but
    // the refusal comes first, so the flag must stay false for them as well.
    broken.nodes[0].num_children = 5;
    grew = false;
    EXPECT_FALSE(merged.Update(broken, &grew).ok()) << c.name;
    EXPECT_FALSE(grew) << c.name;
  }
}

// Every counter of an averaged tree, by node path, and each node's local
// time.
std::map<std::string, std::string> AverageContents(RuntimeProfile* averaged) {
  TRuntimeProfileTree tree;
  averaged->ToThrift(&tree);
  std::map<std::string, std::string> out;
  for (const TRuntimeProfileNode& node : tree.nodes) {
    // Values are written as the raw 64-bit cell. For a double this compares the exact bits, so
    // even a difference in the last place of an average would show.
    for (const TCounter& counter : node.counters) {
      out[node.name + "/" + counter.name] = std::to_string(counter.value);
    }
  }
  // GetAllChildren() appends, so the averaged root placed here first stays in the list and its
  // local time is compared too.
  std::vector<RuntimeProfile*> nodes{averaged};
  averaged->GetAllChildren(&nodes);
  for (RuntimeProfile* node : nodes) {
    out[node->name() + " local"] = std::to_string(node->local_time());
  }
  return out;
}

// Three sources changing at random (values up, down and to 0, new
// children, new counters), each folded after its change into one average
// along its links (made again when it grew) and into another by a full
// UpdateAverage: both averages hold the same values and local times at
// every step, and the root's Rows is the integer mean of the sources'.
TEST(RuntimeProfileAverageTest, LinksFoldAsAFullAverage) {
  const int kSources = 3;
  ObjectPool pool;
  RuntimeProfile by_links(&pool, "avg", true);
  RuntimeProfile by_update(&pool, "avg", true);
  std::vector<RuntimeProfile*> sources;
  // One set of links for each source. It ties the counters of that source to those of the average,
  // so that later folds need not look up names again.
  std::vector<RuntimeProfile::AverageLinks> links(kSources);
  // The nodes of each source, root included, so that a random one can be picked without walking
  // the tree.
  std::vector<std::vector<RuntimeProfile*>> nodes(kSources);
  for (int s = 0; s < kSources; ++s) {
    RuntimeProfile* source = pool.Add(new RuntimeProfile(&pool, "instance"));
    source->AddCounter("Rows", TCounterType::UNIT);
    source->AddCounter("Ratio", TCounterType::DOUBLE_VALUE);
    sources.push_back(source);
    nodes[s].push_back(source);
    by_links.UpdateAverage(source, &links[s]);
    by_update.UpdateAverage(source);
  }
  std::mt19937 random(20261220);
  for (int step = 0; step < 400; ++step) {
    const int s = static_cast<int>(random() % kSources);
    RuntimeProfile* source = sources[s];
    bool grew = false;
    switch (random() % 8) {
      case 0: {  // a new child somewhere in the tree
        RuntimeProfile* parent = nodes[s][random() % nodes[s].size()];
        // Limits each source to 8 nodes, which keeps the comparison after every step cheap.
        if (nodes[s].size() >= 8) break;
        // Six possible names for up to seven additions make it likely that sources have nodes in
        // common, so the averages really combine several values.
        RuntimeProfile* child = pool.Add(
            new RuntimeProfile(&pool, "node " + std::to_string(random() % 6)));
        std::vector<RuntimeProfile*> present;
        parent->GetChildren(&present);
        bool known = false;
        // AddChild() ignores a name that is already present. Without this check the new node would
        // hang nowhere, yet later steps could pick it and change values that no average sees.
        for (RuntimeProfile* p : present) known |= p->name() == child->name();
        if (known) break;
        child->AddCounter("Bytes", TCounterType::BYTES)->Set(int64_t(random() % 1000));
        child->total_time_counter()->Set(int64_t(random() % 500));
        parent->AddChild(child);
        nodes[s].push_back(child);
        grew = true;
        break;
      }
      case 1: {  // a new counter
        RuntimeProfile* node = nodes[s][random() % nodes[s].size()];
        if (node->GetCounter("Extra") != nullptr) break;
        node->AddCounter("Extra", TCounterType::UNIT)->Set(int64_t(random() % 100));
        grew = true;
        break;
      }
      case 2:
        // Dividing by 7 gives mostly values that binary fractions cannot hold exactly, so a
        // different order of rounding in the two averages could come to light.
        source->GetCounter("Ratio")->Set(static_cast<double>(random() % 1000) / 7);
        break;
      case 3:
        source->GetCounter("Rows")->Set(int64_t{0});
        break;
      default: {  // a value up or down
        RuntimeProfile* node = nodes[s][random() % nodes[s].size()];
        // Every node has a total time, but only the root of a source has Rows and only the nodes
        // added later have Bytes. The choice avoids asking for a counter that is not there.
        Counter* counter = random() % 2 == 0 ? node->total_time_counter()
                                             : (node == source ? node->GetCounter("Rows")
                                                               : node->GetCounter("Bytes"));
        counter->Set(int64_t(random() % 100000));
        break;
      }
    }
    // Links cover the counters that existed when they were made. After growth they have to be made
    // again, which also folds the new values; otherwise Apply() is enough.
    if (grew) {
      by_links.UpdateAverage(source, &links[s]);
    } else {
      links[s].Apply();
    }
    by_update.UpdateAverage(source);
    ASSERT_EQ(AverageContents(&by_update), AverageContents(&by_links)) << step;
    int64_t rows = 0;
    for (RuntimeProfile* each : sources) rows += each->GetCounter("Rows")->value();
    // All three sources have Rows from the start, so the divisor is fixed at 3. The values are not
    // negative, and the division drops the fraction as the average does.
    ASSERT_EQ(rows / kSources, by_links.GetCounter("Rows")->value()) << step;
  }
}

TEST(RuntimeProfileAverageTest, MeanOfTheInstances) {
  ObjectPool pool;
  RuntimeProfile averaged(&pool, "avg", true);
  RuntimeProfile first(&pool, "instance 1");
  RuntimeProfile second(&pool, "instance 2");
  first.total_time_counter()->Set(int64_t{10});
  second.total_time_counter()->Set(int64_t{30});
  first.total_async_timer()->Set(int64_t{5});
  first.inactive_timer()->Set(int64_t{3});
  first.AddCounter("Rows", TCounterType::UNIT)->Set(int64_t{100});
  second.AddCounter("Rows", TCounterType::UNIT)->Set(int64_t{300});
  second.AddCounter("Bytes", TCounterType::BYTES, "Rows")->Set(int64_t{8});
  RuntimeProfile scan(&pool, "scan");
  scan.set_metadata(4);
  scan.total_time_counter()->Set(int64_t{6});
  second.AddChild(&scan, false);

  averaged.UpdateAverage(&first);
  averaged.UpdateAverage(&second);
  // The mean of 10 and 30 is 20, and that of 100 and 300 is 200. Bytes exists in the second
  // instance alone, so it is divided by one and stays 8.
  EXPECT_EQ(20, averaged.total_time_counter()->value());
  EXPECT_EQ(200, averaged.GetCounter("Rows")->value());
  EXPECT_EQ(8, averaged.GetCounter("Bytes")->value());
  // The first instance had 5 and 3 here. Averaging leaves both counters out, so they keep their
  // initial 0.
  EXPECT_EQ(0, averaged.total_async_timer()->value());
  EXPECT_EQ(0, averaged.inactive_timer()->value());

  // A newer value from the first instance replaces its contribution.
  first.total_time_counter()->Set(int64_t{50});
  averaged.UpdateAverage(&first);
  // (50 + 30) / 2 = 40. Adding the new value as a third contribution would give (10 + 30 + 50) / 3
  // = 30 instead.
  EXPECT_EQ(40, averaged.total_time_counter()->value());

  TRuntimeProfileTree tree;
  averaged.ToThrift(&tree);
  ASSERT_EQ(2u, tree.nodes.size());
  EXPECT_EQ("scan", tree.nodes[1].name);
  // The average creates the node when it first meets it, and takes over the metadata and the
  // indent flag of the source.
  EXPECT_EQ(4, tree.nodes[1].metadata);
  EXPECT_FALSE(tree.nodes[1].indent);
  EXPECT_EQ((std::set<std::string>{"Bytes"}), tree.nodes[0].child_counters_map["Rows"]);
  // Averaged nodes skip the async and inactive times: total minus children.
  EXPECT_EQ(34, averaged.local_time());

  // Instances that disagree on a unit: the counter is left out, the rest
  // is averaged.
  RuntimeProfile odd(&pool, "instance 3");
  odd.AddCounter("Rows", TCounterType::BYTES)->Set(int64_t{1});
  odd.total_time_counter()->Set(int64_t{70});
  LogCapture log;
  averaged.UpdateAverage(&odd);
  EXPECT_EQ(200, averaged.GetCounter("Rows")->value());
  // The third instance still counts for the total time: (50 + 30 + 70) / 3 = 50. Only the counter
  // with the conflicting unit is skipped.
  EXPECT_EQ(50, averaged.total_time_counter()->value());
  EXPECT_THAT(log.lines(google::GLOG_ERROR),
              ElementsAre("Cannot average counters with the same name (Rows) but different "
                          "types."));
}

TEST(RuntimeProfileDivideTest, DividesEveryCounterOfTheSubtree) {
  ObjectPool pool;
  RuntimeProfile root(&pool, "root");
  RuntimeProfile child(&pool, "child");
  root.AddChild(&child);
  struct Case {
    std::string name;
    TCounterType::type unit;
    int64_t value;
    int64_t expected;
  };
  // Integer division drops the fraction toward zero: 5 / 2 = 2 and -5 / 2 = -2. Doubles are
  // divided as doubles, as Ratio shows.
  const Case cases[] = {
      {"Five", TCounterType::UNIT, 5, 2},
      {"MinusFive", TCounterType::UNIT, -5, -2},
      {"Bytes", TCounterType::BYTES, 1 << 20, 1 << 19},
  };
  for (RuntimeProfile* p : {&root, &child}) {
    for (const Case& c : cases) p->AddCounter(c.name, c.unit)->Set(c.value);
    p->AddCounter("Ratio", TCounterType::DOUBLE_VALUE)->Set(1.0);
    p->AddHighWaterMarkCounter("Peak", TCounterType::BYTES)->Update(10);
  }
  // The name is taken, so this returns the counter made in the loop. The update below brings its
  // current value to 6 and leaves the peak at 10, which makes the two distinguishable after the
  // division.
  RuntimeProfile::HighWaterMarkCounter* peak =
      root.AddHighWaterMarkCounter("Peak", TCounterType::BYTES);
  peak->Update(-4);
  root.Divide(2);
  for (RuntimeProfile* p : {&root, &child}) {
    SCOPED_TRACE(p->name());
    for (const Case& c : cases) EXPECT_EQ(c.expected, p->GetCounter(c.name)->value());
    EXPECT_EQ(0.5, p->GetCounter("Ratio")->double_value());
    EXPECT_EQ(5, p->GetCounter("Peak")->value());
  }
  // The peak is scaled, the current value is not.
  EXPECT_EQ(6, peak->current_value());
}

TEST(RuntimeProfilePrintTest, ExampleBlock) {
  ObjectPool pool;
  RuntimeProfile root(&pool, "Fragment F00");
  root.total_time_counter()->Set(int64_t{1500000000});
  // All but 12.345 ms of the 1.5 s are inactive. That remainder is the local time, and 12.345 /
  // 1500 gives the 0.82% of the first line.
  root.inactive_timer()->Set(int64_t{1500000000 - 12345000});
  root.AddInfoString("Status", "OK");
  // A rebuilt timeline would print an elapsed time of 0, so a frozen one is placed in the profile
  // through the test peer.
  RuntimeProfileTestPeer::AddEventSequence(
      &root, "Timeline",
      pool.Add(new FixedSequence({1000000, 3500000}, {"Started", "Finished"}, 4000000)));
  TRuntimeProfileTree series;
  series.nodes = {Node("Fragment F00", 0)};
  TTimeSeriesCounter memory;
  memory.name = "MemoryUsage";
  memory.type = TCounterType::BYTES;
  memory.period_ms = 500;
  memory.values = {1024, 2048};
  series.nodes[0].__set_time_series_counters({memory});
  ASSERT_TRUE(root.Update(series).ok());
  // 1572864 is 1.5 * 1048576 and prints as 1.50 MB; 524288 is 512 * 1024. Scaled values are
  // followed by the exact number, which small unscaled ones do not need.
  root.AddCounter("BytesRead", TCounterType::BYTES)->Set(int64_t{1572864});
  root.AddCounter("BytesReadLocal", TCounterType::BYTES, "BytesRead")->Set(int64_t{524288});
  root.AddCounter("RowsRead", TCounterType::UNIT)->Set(int64_t{1500});
  RuntimeProfile instance(&pool, "Instance A");
  root.AddChild(&instance);
  // Printing shows the local time stored by this call and does not compute it, so it must come
  // after all times are set.
  root.ComputeTimeInProfile();

  // The second figure of an event is its distance from the one before: 3.5 - 1.0 = 2.5 ms, and the
  // first event counts from 0. The instance has a total of 0, so its line carries no times.
  EXPECT_EQ(
      "Fragment F00:(Total: 1s500ms, non-child: 12.345ms, % non-child: 0.82%)\n"
      "  Status: OK\n"
      "  Timeline: 4.000ms\n"
      "     - Started: 1.000ms (1.000ms)\n"
      "     - Finished: 3.500ms (2.500ms)\n"
      "  MemoryUsage(500.000ms): 1024.00 B, 2.00 KB\n"
      "   - BytesRead: 1.50 MB (1572864)\n"
      "     - BytesReadLocal: 512.00 KB (524288)\n"
      "   - RowsRead: 1.50K (1500)\n"
      "  Instance A:\n",
      Print(root));
}

TEST(RuntimeProfilePrintTest, Layout) {
  ObjectPool pool;
  RuntimeProfile root(&pool, "root");
  RuntimeProfile flat(&pool, "flat");
  RuntimeProfile indented(&pool, "indented");
  RuntimeProfile deeper(&pool, "deeper");
  // A child without indentation starts in the column of its parent, while its own contents are
  // still set in by two places.
  root.AddChild(&flat, false);
  root.AddChild(&indented);
  indented.AddChild(&deeper);
  deeper.AddCounter("Rows", TCounterType::UNIT)->Set(int64_t{3});
  flat.total_time_counter()->Set(int64_t{100});
  // Computes this node alone. The root keeps its total of 0 and prints just its name.
  flat.ComputeTimeInProfile();
  EXPECT_EQ(
      "root:\n"
      "flat:(Total: 100ns, non-child: 100ns, % non-child: 100.00%)\n"
      "  indented:\n"
      "    deeper:\n"
      "       - Rows: 3\n",
      Print(root));
  EXPECT_EQ(">>deeper:\n>>   - Rows: 3\n", Print(deeper, ">>"));

  // The stream is left in fixed notation with two places.
  std::stringstream out;
  flat.PrettyPrint(&out);
  out << 1.0 / 3;
  EXPECT_THAT(out.str(), HasSubstr("\n0.33"));
}

TEST(RuntimeProfilePrintTest, SequencesSeriesAndCounterEdges) {
  ObjectPool pool;
  RuntimeProfile root(&pool, "root");
  TRuntimeProfileTree tree;
  tree.nodes = {Node("root", 0)};
  TEventSequence b_sequence;
  b_sequence.name = "B";
  b_sequence.timestamps = {5};
  b_sequence.labels = {"only"};
  TEventSequence a_sequence;
  a_sequence.name = "A";
  TTimeSeriesCounter empty;
  empty.name = "Empty";
  empty.type = TCounterType::UNIT;
  empty.period_ms = 100;
  TTimeSeriesCounter one = empty;
  one.name = "One";
  one.values = {7};
  // Given as B, A and One, Empty. Timelines are printed by name, so A comes first although it was
  // sent second; it has no events and gets only its header line.
  tree.nodes[0].__set_event_sequences({b_sequence, a_sequence});
  tree.nodes[0].__set_time_series_counters({one, empty});
  // Children named in the hierarchy without a counter are skipped with
  // everything below them; counters nested under each other print once.
  tree.nodes[0].child_counters_map = {
      {"", {"Ghost", "Loop", "Self"}}, {"Ghost", {"Hidden"}}, {"Loop", {"Back"}},
      {"Back", {"Loop"}}, {"Self", {"Self"}}};
  // Ghost is left out on purpose. Hidden does have a counter, but the only way to it leads through
  // Ghost, so it must not appear in the text.
  for (const char* name : {"Hidden", "Loop", "Back", "Self"}) {
    TCounter counter;
    counter.name = name;
    counter.type = TCounterType::UNIT;
    counter.value = 1;
    tree.nodes[0].counters.push_back(counter);
  }
  RuntimeProfile* rebuilt;
  // Cycles in the hierarchy do not make a tree malformed, so it is accepted. Printing has to stop
  // by itself: from Loop it goes to Back, where Loop comes up again and is skipped, and Self is
  // not repeated below itself.
  ASSERT_TRUE(RuntimeProfile::CreateFromThrift(&pool, tree, &rebuilt).ok());
  EXPECT_EQ(
      "root:\n"
      "  A: 0ns\n"                       // rebuilt sequences never ran
      "  B: 0ns\n"
      "     - only: 5ns (5ns)\n"
      "  One(100.000ms): 7\n"            // one sample, no separator; none, no line
      "   - Loop: 1\n"
      "     - Back: 1\n"
      "   - Self: 1\n",
      Print(*rebuilt));
}

// Printing and shipping a tree while execution threads grow it.
// Eight instances' profiles averaged into one at once, as the reports of a
// fragment's instances are: every node of the average ends as the mean of
// the instances' values, the children made once each.
TEST(RuntimeProfileConcurrencyTest, InstancesAveragedAtOnceGiveTheMean) {
  const int kInstances = 8;
  const int kChildren = 6;
  ObjectPool pool;
  RuntimeProfile averaged(&pool, "avg", true);
  std::vector<RuntimeProfile*> instances;
  for (int t = 0; t < kInstances; ++t) {
    RuntimeProfile* instance = pool.Add(new RuntimeProfile(&pool, "instance"));
    instance->AddCounter("Rows", TCounterType::UNIT)->Set(int64_t{100} * (t + 1));
    // All instances use the same child names, so the threads compete to create each node of the
    // average. Exactly one may be made, or the number of children below would be wrong.
    for (int c = 0; c < kChildren; ++c) {
      RuntimeProfile* child = pool.Add(new RuntimeProfile(&pool, "node " + std::to_string(c)));
      child->AddCounter("Rows", TCounterType::UNIT)->Set(int64_t{10} * (t + 1) * (c + 1));
      RuntimeProfile* grandchild = pool.Add(new RuntimeProfile(&pool, "scan"));
      grandchild->AddCounter("Bytes", TCounterType::BYTES)->Set(int64_t{2} * (t + 1));
      child->AddChild(grandchild);
      instance->AddChild(child);
    }
    instances.push_back(instance);
  }
  RunOnThreads(kInstances, [&](int t) {
    // Folding unchanged values again replaces a contribution with an equal one. However the rounds
    // interleave, the mean depends only on the eight final values.
    for (int round = 0; round < 50; ++round) averaged.UpdateAverage(instances[t]);
  });
  // The mean of 1..8 is 4.5: integer averages of 100 k, 10 k (c + 1), 2 k.
  EXPECT_EQ(450, averaged.GetCounter("Rows")->value());
  std::vector<RuntimeProfile*> children;
  averaged.GetChildren(&children);
  ASSERT_EQ(static_cast<size_t>(kChildren), children.size());
  for (int c = 0; c < kChildren; ++c) {
    RuntimeProfile* child = children[c];
    // Children come back by name, and with single digits "node 0" to "node 5" sort in numeric
    // order. Index c is therefore the child made for c.
    EXPECT_EQ("node " + std::to_string(c), child->name());
    EXPECT_EQ(45 * (c + 1), child->GetCounter("Rows")->value()) << c;
    std::vector<RuntimeProfile*> scans;
    child->GetChildren(&scans);
    ASSERT_EQ(1u, scans.size()) << c;
    EXPECT_EQ(9, scans[0]->GetCounter("Bytes")->value()) << c;
  }
}

// Eight instances folded along their links at once, each changing its
// values between folds, while another thread prints the average: the
// average ends as the mean of the last values (a TSan case).
TEST(RuntimeProfileConcurrencyTest, LinkedInstancesFoldedAtOnceGiveTheMean) {
  const int kInstances = 8;
  const int kChildren = 4;
  ObjectPool pool;
  RuntimeProfile averaged(&pool, "avg", true);
  std::vector<RuntimeProfile*> instances;
  for (int t = 0; t < kInstances; ++t) {
    RuntimeProfile* instance = pool.Add(new RuntimeProfile(&pool, "instance"));
    instance->AddCounter("Rows", TCounterType::UNIT);
    instance->AddCounter("Ratio", TCounterType::DOUBLE_VALUE);
    for (int c = 0; c < kChildren; ++c) {
      RuntimeProfile* child = pool.Add(new RuntimeProfile(&pool, "node " + std::to_string(c)));
      child->AddCounter("Bytes", TCounterType::BYTES);
      instance->AddChild(child);
    }
    instances.push_back(instance);
  }
  std::atomic<int> finished(0);
  std::thread reader([&] {
    // The loop tests its condition at the end, so the average is printed and sent at least once
    // even if the writers are done before this thread starts.
    do {
      std::stringstream out;
      averaged.PrettyPrint(&out);
      TRuntimeProfileTree tree;
      averaged.ToThrift(&tree);
    } while (finished < kInstances);
  });
  RunOnThreads(kInstances, [&](int t) {
    RuntimeProfile* instance = instances[t];
    std::vector<RuntimeProfile*> children;
    instance->GetChildren(&children);
    // Belongs to this thread and its instance. What the threads share is the average that the
    // links lead to.
    RuntimeProfile::AverageLinks links;
    // Creates the missing nodes and counters and records the links. The shape of the instance does
    // not change afterwards, so the rounds below can use Apply() alone.
    averaged.UpdateAverage(instance, &links);
    for (int round = 1; round <= 200; ++round) {
      instance->GetCounter("Rows")->Set(int64_t{round} * (t + 1));
      instance->GetCounter("Ratio")->Set(0.5 * round * (t + 1));
      instance->total_time_counter()->Set(int64_t{1000} * round);
      for (RuntimeProfile* child : children) {
        child->GetCounter("Bytes")->Set(int64_t{2} * round * (t + 1));
        child->total_time_counter()->Set(int64_t{100} * round);
      }
      links.Apply();
    }
    // Counted after the last fold, so the reader keeps going for as long as any thread is still
    // folding.
    ++finished;
  });
  reader.join();
  // The mean of 1..8 is 4.5, at round 200.
  EXPECT_EQ(900, averaged.GetCounter("Rows")->value());
  // In the last round the instances hold 0.5 * 200 * (t + 1), which is 100 to 800, with a mean of
  // 450.
  EXPECT_DOUBLE_EQ(450.0, averaged.GetCounter("Ratio")->double_value());
  // Every instance ends with the same 1000 * 200, so the mean equals that value.
  EXPECT_EQ(200000, averaged.total_time_counter()->value());
  // Total minus the four children's 20000 each.
  EXPECT_EQ(120000, averaged.local_time());
  std::vector<RuntimeProfile*> children;
  averaged.GetChildren(&children);
  ASSERT_EQ(static_cast<size_t>(kChildren), children.size());
  for (RuntimeProfile* child : children) {
    // 2 * 200 * 4.5 = 1800 for every child, since their values do not depend on which child it is.
    EXPECT_EQ(1800, child->GetCounter("Bytes")->value()) << child->name();
  }
}

TEST(RuntimeProfileConcurrencyTest, PrintWhileEightThreadsAddCountersAndChildren) {
  ObjectPool pool;
  RuntimeProfile root(&pool, "root");
  std::atomic<int> finished(0);
  std::thread reader([&] {
    // The merged and averaged copies belong to this thread, so they get a pool of their own that
    // ends with it.
    ObjectPool copies;
    RuntimeProfile merged(&copies, "merged");
    RuntimeProfile averaged(&copies, "averaged", true);
    do {
      std::stringstream out;
      root.PrettyPrint(&out);
      TRuntimeProfileTree tree;
      root.ToThrift(&tree);
      // A tree sent while others add to it must still be well formed: announced children,
      // hierarchy and lists have to agree, or the update would be refused.
      EXPECT_TRUE(merged.Update(tree).ok());
      averaged.UpdateAverage(&root);
      root.ComputeTimeInProfile();
    } while (finished < 8);
  });
  RunOnThreads(8, [&](int t) {
    std::string suffix = std::to_string(t);
    RuntimeProfile* child = pool.Add(new RuntimeProfile(&pool, "child" + suffix));
    // The names differ by thread, so all eight children are kept. Odd threads add theirs without
    // indentation, which varies the layout being printed.
    root.AddChild(child, t % 2 == 0);
    for (int i = 0; i < 200; ++i) {
      // Twenty names are shared by all threads, so the first additions compete for the same
      // counter. Each name comes up 10 times in 200 rounds, and a second counter under one name
      // would lose updates.
      std::string name = "Counter" + std::to_string(i % 20);
      root.AddCounter(name, TCounterType::UNIT)->Update(1);
      // The suffix keeps these names apart from those of the root, so the search for Counter0
      // below finds one counter only.
      child->AddCounter(name + "_" + suffix, TCounterType::BYTES)->Update(i);
      child->total_time_counter()->Update(10);
      root.total_time_counter()->Update(20);
      root.AddInfoString("Key" + std::to_string(i % 7), suffix);
      root.AddEventSequence("Timeline")->MarkEvent(name);
      // True for i = 0, 50, 100 and 150, which gives every child four grandchildren.
      if (i % 50 == 0) {
        child->AddChild(pool.Add(new RuntimeProfile(&pool, "grandchild" + std::to_string(i))));
      }
    }
    ++finished;
  });
  // The reader uses 'root' and 'finished', so it has to end before they go out of scope.
  reader.join();
  std::vector<Counter*> counters;
  root.GetCounters("Counter0", &counters);
  ASSERT_EQ(1u, counters.size());
  // Eight threads with 10 updates of 1 each: no addition may be lost.
  EXPECT_EQ(8 * 10, counters[0]->value());
  std::vector<RuntimeProfile*> all;
  root.GetAllChildren(&all);
  // Eight children, each with four grandchildren, make 8 * 5 = 40 nodes below the root.
  EXPECT_EQ(8u * 5, all.size());
}

}  // namespace
}  // namespace orvex
