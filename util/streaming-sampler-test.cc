// Copyright (c) the Orvex developers.

#include "util/streaming-sampler.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace orvex {
namespace {

typedef StreamingSampler<int64_t, 64> Sampler;

std::vector<int64_t> Samples(const Sampler& sampler, int* period) {
  int num;
  SpinLock* lock;
  const int64_t* data = sampler.GetSamples(&num, period, &lock);
  std::vector<int64_t> result(data, data + num);
  lock->Unlock();
  return result;
}

std::vector<int64_t> Range(int64_t first, int64_t last, int64_t step) {
  std::vector<int64_t> result;
  for (int64_t v = first; v <= last; v += step) result.push_back(v);
  return result;
}

TEST(StreamingSamplerTest, HalvesWhenAllSixtyFourSlotsFill) {
  Sampler sampler(500);
  for (int64_t v = 1; v <= 63; ++v) sampler.AddSample(v, 500);
  int period;
  EXPECT_EQ(Range(1, 63, 1), Samples(sampler, &period));
  EXPECT_EQ(500, period);

  // The 64th sample fills the last slot: pairs merge (truncated averages:
  // (1 + 2) / 2 = 1) and the period doubles.
  sampler.AddSample(64, 500);
  EXPECT_EQ(Range(1, 63, 2), Samples(sampler, &period));
  EXPECT_EQ(1000, period);

  // Nothing was pending: the next stored sample needs a whole new period.
  sampler.AddSample(1000, 500);
  EXPECT_EQ(32u, Samples(sampler, &period).size());
  sampler.AddSample(2000, 500);
  std::vector<int64_t> expected = Range(1, 63, 2);
  expected.push_back(1500);
  EXPECT_EQ(expected, Samples(sampler, &period));
}

// Halving keeps each pair's average, truncated toward zero, in order: not
// either member of the pair, not a rounded or floored mean.
TEST(StreamingSamplerTest, HalvingAveragesEachPair) {
  struct Case {
    const char* name;
    int64_t first;   // the pair (first, second) repeated
    int64_t second;
    int64_t merged;
  } cases[] = {
      {"both members count", 0, 10, 5},
      {"the later member first", 10, 0, 5},
      {"an odd sum truncates down", 3, 4, 3},
      {"a negative odd sum truncates up", -3, 0, -1},
      {"mixed signs", 7, -2, 2},
      {"large values", int64_t{1} << 40, int64_t{3} << 40, int64_t{2} << 40},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each pair is offset by its index (away from zero, so the truncation
    // stays on the case's side), so a shifted or reordered pair would show.
    const int64_t step = c.merged < 0 ? -100 : 100;
    Sampler sampler(100);
    std::vector<int64_t> expected;
    for (int i = 0; i < 32; ++i) {
      sampler.AddSample(c.first + i * step, 100);
      if (i < 31) sampler.AddSample(c.second + i * step, 100);
      expected.push_back(c.merged + i * step);
    }
    sampler.AddSample(c.second + 31 * step, 100);  // the 64th: halves
    int period;
    EXPECT_EQ(expected, Samples(sampler, &period));
    EXPECT_EQ(200, period);
  }
}

TEST(StreamingSamplerTest, AveragesRawSamplesPerPeriodAndDropsTheRest) {
  Sampler sampler(500);
  // 200 ms each: a sample is stored every third call (600 ms >= 500), the
  // extra 100 ms is not carried over.
  const int64_t raw[] = {1, 2, 4, 10, 10, 11, 7};
  for (int64_t v : raw) sampler.AddSample(v, 200);
  int period;
  EXPECT_EQ((std::vector<int64_t>{2, 10}), Samples(sampler, &period));
  sampler.AddSample(8, 200);
  sampler.AddSample(-30, 200);
  // (7 + 8 - 30) / 3 truncates toward zero.
  EXPECT_EQ((std::vector<int64_t>{2, 10, -5}), Samples(sampler, &period));
}

TEST(StreamingSamplerTest, DebugStringListsEverySampleWithATrailingSeparator) {
  Sampler sampler(500);
  sampler.AddSample(1, 500);
  sampler.AddSample(2, 500);
  EXPECT_EQ("Period = 500\nNum = 2\nSamples = {1, 2, }\n", sampler.DebugString(""));
  EXPECT_EQ("> Period = 500\n> Num = 2\n> Samples = {1, 2, > }\n", sampler.DebugString("> "));
  EXPECT_EQ("Period = 100\nNum = 0\nSamples = {}\n", Sampler(100).DebugString());
}

TEST(StreamingSamplerTest, SetSamplesReplacesContentAndPendingSamples) {
  Sampler sampler(500);
  sampler.AddSample(99, 300);  // pending, dropped by SetSamples
  sampler.SetSamples(250, Range(101, 164, 1));  // a full set of 64 is accepted
  int period;
  EXPECT_EQ(Range(101, 164, 1), Samples(sampler, &period));
  EXPECT_EQ(250, period);

  // The next stored sample finds no free slot: the content is halved first,
  // then the sample is stored.
  sampler.AddSample(6, 100);
  EXPECT_EQ(64u, Samples(sampler, &period).size());
  sampler.AddSample(8, 150);
  std::vector<int64_t> expected = Range(101, 163, 2);
  expected.push_back(7);
  EXPECT_EQ(expected, Samples(sampler, &period));
  EXPECT_EQ(500, period);

  Sampler rebuilt(2000, {5, 6});
  EXPECT_EQ((std::vector<int64_t>{5, 6}), Samples(rebuilt, &period));
  EXPECT_EQ(2000, period);
}

TEST(StreamingSamplerTest, ReadersUnderTheLockSeeWholePasses) {
  Sampler sampler(1);
  std::atomic<bool> stop(false);
  // A reader holding the lock never sees the content in the middle of a
  // halving: fewer than 64 samples, and a period that is a power of two.
  std::thread writer([&] {
    for (int i = 0; i < 20000; ++i) sampler.AddSample(i, 1);
    stop = true;
  });
  int reads = 0;
  while (!stop || reads == 0) {
    int num;
    int period;
    SpinLock* lock;
    sampler.GetSamples(&num, &period, &lock);
    EXPECT_LT(num, 64);
    EXPECT_GE(num, 0);
    EXPECT_EQ(0, period & (period - 1)) << period;
    lock->Unlock();
    std::string text = sampler.DebugString();
    EXPECT_NE(std::string::npos, text.find("Num = "));
    ++reads;
  }
  writer.join();
  int period;
  EXPECT_FALSE(Samples(sampler, &period).empty());
}

}  // namespace
}  // namespace orvex
