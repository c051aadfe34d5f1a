// Copyright (c) the Orvex developers.
//
// The counter kinds, timelines, timers and thread measurements of a runtime
// profile.

#include <time.h>

#include <atomic>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "util/runtime-profile.h"
#include "util/test-util.h"
#include "util/time.h"

namespace orvex {
namespace {

// Exercises counters, stopwatch timers, timelines and time series directly, without building a
// profile tree. Behaviour that does not depend on time is checked with exact values, largely
// through tables whose rows are replayed on fresh counters. Timing is checked with bounds instead:
// the monotonic clock is read just outside and just inside a measured interval, and the counter
// must lie between the two spans. Threaded tests share one object inside RunOnThreads() and
// compare totals after it returns.
typedef RuntimeProfile::Counter Counter;
typedef RuntimeProfile::HighWaterMarkCounter HighWaterMarkCounter;

TEST(CounterTest, CellOperations) {
  Counter counter(TCounterType::UNIT, 5);
  counter.Update(-7);
  EXPECT_EQ(-2, counter.value());
  // Set() takes integers as well as doubles, so the int64_t braces select the integer form.
  counter.Set(int64_t{40});
  // 40 is binary 101000 and 3 is 000011; they share no bits, so the OR gives 43.
  counter.BitOr(3);
  EXPECT_EQ(43, counter.value());

  Counter ratio(TCounterType::DOUBLE_VALUE);
  ratio.Set(0.25);
  EXPECT_EQ(0.25, ratio.double_value());
  double d = 0.25;
  int64_t bits;
  // A DOUBLE_VALUE counter keeps the double's bit pattern in its 64-bit cell, so value() returns
  // those bits and not 0.25 cut down to an integer. memcpy reads the pattern without breaking
  // aliasing rules.
  memcpy(&bits, &d, sizeof(bits));
  EXPECT_EQ(bits, ratio.value());

  int calls = 0;
  RuntimeProfile::DerivedCounter derived(TCounterType::BYTES, [&calls] { return ++calls * 10; });
  EXPECT_EQ(10, derived.value());
  EXPECT_EQ(20, derived.value());  // computed on every read, nothing cached
  EXPECT_EQ(TCounterType::BYTES, derived.type());
}

// One step on a high-water-mark counter and what it leaves.
struct HwmStep {
  enum Op { UPDATE, SET, TRY_UPDATE } op;
  int64_t arg;
  int64_t max;        // TRY_UPDATE only
  bool accepted;      // TRY_UPDATE only
  int64_t current;
  // The expected value() after the step, while 'current' is the expected current_value().
  int64_t peak;
};

// Rows of one inner list share a counter, so each depends on those before it. In the third case 5
// + 6 = 11 passes the max of 10 and is refused, 5 - 8 = -3 is accepted, and -3 + 13 = 10 just fits
// and lifts the peak from 5 to 10.
TEST(HighWaterMarkCounterTest, StepTable) {
  const std::vector<std::vector<HwmStep>> cases = {
      {{HwmStep::UPDATE, 10, 0, true, 10, 10},
       {HwmStep::UPDATE, -4, 0, true, 6, 10},
       {HwmStep::UPDATE, 2, 0, true, 8, 10},
       {HwmStep::SET, 3, 0, true, 3, 10},
       {HwmStep::SET, 12, 0, true, 12, 12}},
      {{HwmStep::UPDATE, 5, 0, true, 5, 5},
       {HwmStep::TRY_UPDATE, 5, 10, true, 10, 10},    // a sum equal to max is accepted
       {HwmStep::TRY_UPDATE, 1, 10, false, 10, 10}},
      {{HwmStep::UPDATE, 5, 0, true, 5, 5},
       {HwmStep::TRY_UPDATE, 6, 10, false, 5, 5},     // refused: nothing changes
       {HwmStep::TRY_UPDATE, -8, 10, true, -3, 5},
       {HwmStep::TRY_UPDATE, 13, 10, true, 10, 10}},
      {{HwmStep::UPDATE, -3, 0, true, -3, 0},         // the peak starts at 0
       {HwmStep::SET, -1, 0, true, -1, 0}},
  };
  for (size_t c = 0; c < cases.size(); ++c) {
    HighWaterMarkCounter counter(TCounterType::BYTES);
    for (size_t s = 0; s < cases[c].size(); ++s) {
      const HwmStep& step = cases[c][s];
      SCOPED_TRACE(testing::Message() << "case " << c << " step " << s);
      switch (step.op) {
        case HwmStep::UPDATE: counter.Update(step.arg); break;
        case HwmStep::SET: counter.Set(step.arg); break;
        case HwmStep::TRY_UPDATE:
          EXPECT_EQ(step.accepted, counter.TryUpdate(step.arg, step.max));
          break;
      }
      EXPECT_EQ(step.current, counter.current_value());
      EXPECT_EQ(step.peak, counter.value());
    }
  }
}

TEST(HighWaterMarkCounterTest, FifteenThreadsNeverPassTheMax) {
  const int kThreads = 15;
  HighWaterMarkCounter counter(TCounterType::BYTES);
  // Take and give back: the current value never exceeds the max.
  std::atomic<int64_t> over_max(0);
  // Fifteen holders of 7 would need 105, so refusals can happen: at most 14 threads fit under 100
  // at once.
  RunOnThreads(kThreads, [&](int) {
    for (int i = 0; i < 2000; ++i) {
      // Only an accepted take is given back. Returning a refused one would drive the current value
      // below the 0 expected at the end.
      if (counter.TryUpdate(7, 100)) {
        if (counter.current_value() > 100) ++over_max;
        counter.Update(-7);
      }
    }
  });
  EXPECT_EQ(0, over_max.load());
  EXPECT_EQ(0, counter.current_value());
  EXPECT_LE(counter.value(), 100);
  EXPECT_GE(counter.value(), 7);

  // Only take: exactly the max is reached, whatever the interleaving.
  HighWaterMarkCounter filled(TCounterType::UNIT);
  std::atomic<int64_t> accepted(0);
  RunOnThreads(kThreads, [&](int) {
    // 15 threads make 1500 attempts for 1000 units, so the limit is reached and exactly 500
    // attempts are refused.
    for (int i = 0; i < 100; ++i) accepted += filled.TryUpdate(1, 1000) ? 1 : 0;
  });
  EXPECT_EQ(1000, accepted.load());
  EXPECT_EQ(1000, filled.current_value());
  EXPECT_EQ(1000, filled.value());
}

TEST(HighWaterMarkCounterTest, ConcurrentUpdatesKeepEveryUnitAndThePeak) {
  HighWaterMarkCounter counter(TCounterType::BYTES);
  RunOnThreads(15, [&](int t) {
    for (int i = 0; i < 1000; ++i) counter.Update(t % 2 == 0 ? 3 : -1);
  });
  // 8 threads added 3000 each, 7 took 1000 each.
  EXPECT_EQ(8 * 3000 - 7 * 1000, counter.current_value());
  EXPECT_GE(counter.value(), counter.current_value());
  // The peak depends on the interleaving. It is at least the final 17000 and at most the sum of
  // all additions, 24000.
  EXPECT_LE(counter.value(), 8 * 3000);
}

// An average recognises a source by the counter passed in and divides by the number of distinct
// sources. A source at 0 still counts: (10 + 20 + 0) / 3 = 10. Negative sums truncate too: -21 / 2
// = -10.
TEST(AveragedCounterTest, MeanOfTheLatestValueOfEachSource) {
  struct Fold {
    int source;
    int64_t value;
  };
  struct Case {
    TCounterType::type unit;
    std::vector<Fold> folds;
    int64_t expected;
  };
  const std::vector<Case> cases = {
      {TCounterType::UNIT, {{0, 10}, {1, 20}}, 15},
      // Feeding A again replaces its contribution: (30 + 20) / 2.
      {TCounterType::UNIT, {{0, 10}, {1, 20}, {0, 30}}, 25},
      {TCounterType::TIME_NS, {{0, 10}, {1, 20}, {2, 0}}, 10},
      // Signed division truncating toward zero.
      {TCounterType::UNIT, {{0, -10}, {1, -20}}, -15},
      {TCounterType::UNIT, {{0, -10}, {1, -11}}, -10},
      {TCounterType::BYTES, {{0, 7}}, 7},
      {TCounterType::BYTES, {{0, 7}, {0, 9}, {0, 4}}, 4},
  };
  for (size_t c = 0; c < cases.size(); ++c) {
    SCOPED_TRACE(c);
    const Case& test = cases[c];
    // Three sources exist in every case, but one that is not folded does not enter the divisor.
    // The vector is not resized, so the addresses given to the average stay valid.
    std::vector<Counter> sources(3, Counter(test.unit));
    RuntimeProfile::AveragedCounter averaged(test.unit);
    for (const Fold& fold : test.folds) {
      sources[fold.source].Set(fold.value);
      averaged.UpdateCounter(&sources[fold.source]);
    }
    EXPECT_EQ(test.expected, averaged.value());
  }

  // Doubles average as doubles: 0.5 and 1.0 give the bits of 0.75.
  Counter half(TCounterType::DOUBLE_VALUE);
  Counter one(TCounterType::DOUBLE_VALUE);
  half.Set(0.5);
  one.Set(1.0);
  RuntimeProfile::AveragedCounter averaged(TCounterType::DOUBLE_VALUE);
  averaged.UpdateCounter(&half);
  averaged.UpdateCounter(&one);
  EXPECT_EQ(0.75, averaged.double_value());
  one.Set(2.0);
  // The new 2.0 replaces the earlier 1.0: (0.5 + 2.0) / 2 = 1.25.
  averaged.UpdateCounter(&one);
  EXPECT_EQ(1.25, averaged.double_value());
}

TEST(RuntimeProfileStaticsTest, UnitsPerSecondAndCounterSum) {
  struct Case {
    TCounterType::type unit;
    int64_t total;
    int64_t time_ns;
    int64_t expected;
  };
  // The rate is the total scaled to one second: 3000 over 2 s is 1500, and 1 unit in 1000 ns is
  // 1000000. A time of 0 gives 0 instead of a division by zero.
  const Case cases[] = {
      {TCounterType::BYTES, 3000, 2000000000, 1500},
      {TCounterType::BYTES, 3000, 0, 0},
      {TCounterType::UNIT, 10, 3000000000, 3},       // 3.33 truncates
      {TCounterType::UNIT, -10, 3000000000, -3},     // toward zero
      {TCounterType::UNIT, 1, 1000, 1000000},
  };
  for (const Case& c : cases) {
    Counter total(c.unit, c.total);
    Counter timer(TCounterType::TIME_NS, c.time_ns);
    EXPECT_EQ(c.expected, RuntimeProfile::UnitsPerSecond(&total, &timer))
        << c.total << " over " << c.time_ns;
  }

  Counter a(TCounterType::UNIT, 4);
  Counter b(TCounterType::BYTES, -9);
  std::vector<Counter*> counters;
  EXPECT_EQ(0, RuntimeProfile::CounterSum(&counters));
  // The sum ignores units and counts a repeated pointer again: 4 - 9 + 4 = -1.
  counters = {&a, &b, &a};
  EXPECT_EQ(-1, RuntimeProfile::CounterSum(&counters));
}

// Spins until at least 'ms' milliseconds have passed on the monotonic clock.
void SpinFor(int64_t ms) {
  int64_t end = MonotonicNanos() + ms * 1000000;
  while (MonotonicNanos() < end) {
  }
}

// Readings taken inside a run (started to before_stop) give the least the timer may count, and
// readings around it (before_start to stopped) the most.
TEST(ScopedTimerTest, CountsEveryRunningIntervalOnce) {
  Counter counter(TCounterType::TIME_NS);
  int64_t first_run;
  int64_t second_run;
  int64_t upper_bound;
  {
    int64_t before_start = MonotonicNanos();
    ScopedTimer<MonotonicStopWatch> timer(&counter);
    int64_t started = MonotonicNanos();
    SpinFor(5);
    int64_t before_stop = MonotonicNanos();
    timer.Stop();
    int64_t stopped = MonotonicNanos();
    SpinFor(20);  // paused: not counted
    int64_t before_resume = MonotonicNanos();
    timer.Start();
    int64_t resumed = MonotonicNanos();
    SpinFor(1);
    int64_t before_release = MonotonicNanos();
    // Adds the paused-and-resumed total, not just the time since Start.
    timer.ReleaseCounter();
    int64_t released = MonotonicNanos();
    first_run = before_stop - started;
    second_run = before_release - resumed;
    // The two outer spans leave out most of the 20 ms pause, so a timer that went on counting
    // while stopped would exceed this bound.
    upper_bound = (stopped - before_start) + (released - before_resume);
    EXPECT_GE(counter.value(), first_run + second_run);
    EXPECT_LE(counter.value(), upper_bound);
    // Time spent after the release makes a second addition by the destructor visible as a value
    // above upper_bound.
    SpinFor(2);
  }
  // The destructor of a released timer adds nothing more.
  EXPECT_LE(counter.value(), upper_bound);
  EXPECT_GE(counter.value(), first_run + second_run);
}

TEST(ScopedTimerTest, DestructorAddsRunningTimeOnlyAndUpdatesAreNotCountedTwice) {
  Counter counter(TCounterType::TIME_NS);
  int64_t before_start = MonotonicNanos();
  int64_t after_end;
  {
    ScopedTimer<MonotonicStopWatch> timer(&counter);
    SpinFor(2);
    // Adds the time run so far while the timer keeps going. Later additions must cover only the
    // remainder, or the first 2 ms would be counted again.
    timer.UpdateCounter();
    int64_t after_update = counter.value();
    EXPECT_GT(after_update, 0);
    timer.Stop();
    SpinFor(30);
    timer.Start();
    SpinFor(2);
    timer.UpdateCounter();
    EXPECT_GT(counter.value(), after_update);
  }
  after_end = MonotonicNanos();
  // Everything counted lies in the scope, minus the 30 ms pause.
  EXPECT_LE(counter.value(), after_end - before_start - 30 * 1000000);
  EXPECT_GE(counter.value(), 4 * 1000000);

  // An inactive timer touches nothing.
  { ScopedTimer<MonotonicStopWatch> timer(nullptr); timer.Stop(); timer.Start(); }
}

TEST(ThreadCounterMeasurementTest, AddsWallAndCpuTimeOnce) {
  Counter wall(TCounterType::TIME_NS);
  Counter user(TCounterType::TIME_NS);
  Counter sys(TCounterType::TIME_NS);
  Counter voluntary(TCounterType::UNIT);
  Counter involuntary(TCounterType::UNIT);
  RuntimeProfile::ThreadCounters counters{&wall, &user, &sys, &voluntary, &involuntary};

  // Reads the CPU clock of the calling thread, so work on other threads does not disturb the
  // comparison.
  auto thread_cpu_ns = [] {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec * 1000000000LL + ts.tv_nsec;
  };
  int64_t outer_start = MonotonicNanos();
  int64_t cpu_start;
  int64_t cpu_end;
  std::vector<int64_t> after_stop;
  {
    ThreadCounterMeasurement measurement(&counters);
    cpu_start = thread_cpu_ns();
    // Burns CPU time instead of sleeping, so that user and system time have something to show. One
    // thread cannot use more CPU time than wall time passes, hence the lower bound on 'wall'
    // below.
    while (thread_cpu_ns() - cpu_start < 10 * 1000000) {
    }
    cpu_end = thread_cpu_ns();
    measurement.Stop();
    // Taken after the first Stop(), to be compared once a second Stop() and the destructor have
    // both run.
    after_stop = {wall.value(), user.value(), sys.value(), voluntary.value(),
                  involuntary.value()};
    measurement.Stop();
  }
  // The destructor's Stop adds nothing more.
  EXPECT_EQ(after_stop, (std::vector<int64_t>{wall.value(), user.value(), sys.value(),
                                              voluntary.value(), involuntary.value()}));
  EXPECT_GE(wall.value(), cpu_end - cpu_start);
  EXPECT_LE(wall.value(), MonotonicNanos() - outer_start);
  // Resource usage has microsecond resolution.
  EXPECT_GE(user.value() + sys.value(), 9 * 1000000);
  EXPECT_GE(voluntary.value(), 0);
  EXPECT_GE(involuntary.value(), 0);

  // A second measurement of the same thread adds to the first.
  int64_t wall_before = wall.value();
  { ThreadCounterMeasurement measurement(&counters); SpinFor(1); }
  EXPECT_GE(wall.value(), wall_before + 1000000);
}

TEST(EventSequenceTest, EventsInMarkingOrder) {
  RuntimeProfile::EventSequence sequence;
  EXPECT_EQ(0, sequence.ElapsedTime());
  sequence.Start();
  sequence.MarkEvent("first");
  SpinFor(1);
  sequence.MarkEvent("second");
  // The stale entry shows that GetEvents() replaces the list's contents and does not append.
  RuntimeProfile::EventSequence::EventList events = {{"stale", 1}};
  sequence.GetEvents(&events);
  ASSERT_EQ(2u, events.size());
  EXPECT_EQ("first", events[0].first);
  EXPECT_EQ("second", events[1].first);
  EXPECT_GE(events[1].second - events[0].second, 1000000);
  EXPECT_GE(sequence.ElapsedTime(), events[1].second);

  // The timestamps fall from 30 to 10 on purpose: events come back in the order given, not sorted
  // by time.
  RuntimeProfile::EventSequence rebuilt({30, 10}, {"b", "a"});
  rebuilt.GetEvents(&events);
  EXPECT_EQ((RuntimeProfile::EventSequence::EventList{{"b", 30}, {"a", 10}}), events);
  EXPECT_EQ(0, rebuilt.ElapsedTime());

  RuntimeProfile::EventSequence empty;
  empty.GetEvents(&events);
  EXPECT_TRUE(events.empty());
}

TEST(EventSequenceTest, ConcurrentMarksAreAllKept) {
  RuntimeProfile::EventSequence sequence;
  sequence.Start();
  RunOnThreads(8, [&](int t) {
    RuntimeProfile::EventSequence::EventList events;
    for (int i = 0; i < 200; ++i) {
      sequence.MarkEvent("t" + std::to_string(t));
      // Reads at i = 0, 50, 100 and 150 copy the list while other threads append to it. The marks
      // must still add up to 8 * 200 = 1600.
      if (i % 50 == 0) sequence.GetEvents(&events);
    }
  });
  RuntimeProfile::EventSequence::EventList events;
  sequence.GetEvents(&events);
  EXPECT_EQ(1600u, events.size());
}

TEST(TimeSeriesCounterTest, WireFormAndDebugString) {
  int64_t next = 0;
  // The function yields 100, 200, 300 on successive calls. Two calls of 250 ms fill one 500 ms
  // period and store their mean, 150; the call of 500 ms fills a period alone and stores 300.
  RuntimeProfile::TimeSeriesCounter series("Memory", TCounterType::BYTES,
                                           [&next] { return next += 100; });
  series.AddSample(250);
  series.AddSample(250);  // one stored sample: (100 + 200) / 2
  series.AddSample(500);
  TTimeSeriesCounter wire;
  // Old contents that must be replaced, not extended.
  wire.values = {9, 9, 9};
  series.ToThrift(&wire);
  EXPECT_EQ("Memory", wire.name);
  EXPECT_EQ(TCounterType::BYTES, wire.type);
  EXPECT_EQ(500, wire.period_ms);
  EXPECT_EQ((std::vector<int64_t>{150, 300}), wire.values);
  EXPECT_EQ("Counter=Memory\nPeriod = 500\nNum = 2\nSamples = {150, 300, }\n",
            series.DebugString());

  // A rebuilt series has no sampling function: it carries the given period and samples back out
  // unchanged.
  RuntimeProfile::TimeSeriesCounter rebuilt("Rows", TCounterType::UNIT, 2000, {1, 2, 3});
  rebuilt.ToThrift(&wire);
  EXPECT_EQ("Rows", wire.name);
  EXPECT_EQ(TCounterType::UNIT, wire.type);
  EXPECT_EQ(2000, wire.period_ms);
  EXPECT_EQ((std::vector<int64_t>{1, 2, 3}), wire.values);
}

}  // namespace
}  // namespace orvex
