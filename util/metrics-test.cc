// Copyright (c) the Orvex developers.

#include "util/metrics.h"

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "util/test-util.h"

namespace orvex {
namespace {

TEST(MetricsTest, CreatedMetricKeepsItsKeyAndValue) {
  Metrics metrics;
  Metrics::PrimitiveMetric<int64_t>* m =
      metrics.CreateAndRegisterPrimitiveMetric<int64_t>("a.count", 5);
  EXPECT_EQ("a.count", m->key());
  EXPECT_EQ(5, m->value());
  EXPECT_EQ(7, m->Increment(2));
  EXPECT_EQ(4, m->Increment(-3));
  m->Update(10);
  EXPECT_EQ(10, m->value());

  Metrics::PrimitiveMetric<std::string>* s =
      metrics.CreateAndRegisterPrimitiveMetric<std::string>("b.text", "x");
  s->Update("y");
  EXPECT_EQ("y", s->value());
}

TEST(MetricsTest, ConcurrentIncrementsLoseNothing) {
  Metrics metrics;
  Metrics::PrimitiveMetric<int64_t>* m =
      metrics.CreateAndRegisterPrimitiveMetric<int64_t>("threads", 0);
  RunOnThreads(8, [m](int) {
    for (int i = 0; i < 10000; ++i) {
      m->Increment(2);
      m->Increment(-1);
      // Reads under the lock may run alongside.
      if (i % 1000 == 0) {
        EXPECT_GE(m->value(), 0);
      }
    }
  });
  EXPECT_EQ(80000, m->value());
}

TEST(MetricsDeathTest, KeysMustBeNewAndNotEmpty) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Metrics metrics;
  metrics.CreateAndRegisterPrimitiveMetric<int64_t>("dup", 0);
  EXPECT_DEATH(metrics.CreateAndRegisterPrimitiveMetric<int64_t>("dup", 1),
               "metric_map_.find\\(metric->key_\\) == metric_map_.end\\(\\)");
  EXPECT_DEATH(metrics.CreateAndRegisterPrimitiveMetric<int64_t>("", 1),
               "!metric->key_.empty\\(\\)");
}

}  // namespace
}  // namespace orvex
