// Copyright (c) the Orvex developers.
//
// A metric registry that holds every metric kind with values that are hard to
// write as JSON, for the tests that parse the JSON pages.

#ifndef ORVEX_UTIL_METRICS_TEST_UTIL_H
#define ORVEX_UTIL_METRICS_TEST_UTIL_H

#include <cstdint>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "util/memory-metrics.h"
#include "util/metrics.h"

namespace orvex {

// Strings with JSON's special characters, every control character, a NUL,
// markup, valid UTF-8 and several kinds of malformed UTF-8.
inline std::vector<std::string> HostileStrings() {
  std::string controls;
  for (char c = 1; c < 0x20; ++c) controls.push_back(c);
  controls.push_back('\x7f');
  return {
      "",
      "quote \" backslash \\ slash / end\\",
      controls,
      std::string("nul\0inside", 10),
      "<script>alert('x')</script>&amp;",
      "caf\xc3\xa9 \xe2\x98\x83 \xf0\x9f\x98\x80",
      "stray \xff byte",
      "truncated \xc3",
      "surrogate \xed\xa0\x80",
      "too big \xf4\x90\x80\x80",
      "overlong \xc0\xaf",
  };
}

// Registers metrics of every kind in 'metrics' and returns their keys.
inline std::vector<std::string> RegisterMetricsOfEveryKind(Metrics* metrics) {
  std::vector<std::string> keys = {"kind.bool", "kind.int64", "kind.uint64", "kind.bytes"};
  metrics->CreateAndRegisterPrimitiveMetric<bool>("kind.bool", true);
  metrics->CreateAndRegisterPrimitiveMetric<int64_t>("kind.int64",
                                                     std::numeric_limits<int64_t>::min());
  metrics->CreateAndRegisterPrimitiveMetric<uint64_t>("kind.uint64",
                                                      std::numeric_limits<uint64_t>::max());
  metrics->RegisterMetric(new Metrics::BytesMetric("kind.bytes", 3LL << 30));

  const double doubles[] = {0.1, -0.0, 1e300, 1e-7, std::numeric_limits<double>::quiet_NaN(),
                            std::numeric_limits<double>::infinity(),
                            -std::numeric_limits<double>::infinity()};
  for (size_t i = 0; i < sizeof(doubles) / sizeof(doubles[0]); ++i) {
    keys.push_back("kind.double." + std::to_string(i));
    metrics->CreateAndRegisterPrimitiveMetric<double>(keys.back(), doubles[i]);
  }

  std::vector<std::string> hostile = HostileStrings();
  for (size_t i = 0; i < hostile.size(); ++i) {
    keys.push_back("kind.string." + std::to_string(i));
    metrics->CreateAndRegisterPrimitiveMetric<std::string>(keys.back(), hostile[i]);
    // The same texts in keys.
    keys.push_back("key " + hostile[i]);
    metrics->CreateAndRegisterPrimitiveMetric<int64_t>(keys.back(), 1);
  }
  keys.push_back("kind.set");
  metrics->RegisterMetric(new SetMetric<std::string>(
      keys.back(), std::set<std::string>(hostile.begin(), hostile.end())));
  keys.push_back("kind.set.empty");
  metrics->RegisterMetric(new SetMetric<std::string>(keys.back(), {}));

  keys.push_back("kind.stats.empty");
  metrics->RegisterMetric(new StatsMetric<double>(keys.back()));
  keys.push_back("kind.stats");
  StatsMetric<double>* stats = metrics->RegisterMetric(new StatsMetric<double>(keys.back()));
  stats->Update(1);
  stats->Update(2);
  keys.push_back("kind.stats.non-finite");
  stats = metrics->RegisterMetric(new StatsMetric<double>(keys.back()));
  stats->Update(1);
  stats->Update(std::numeric_limits<double>::quiet_NaN());
  stats->Update(std::numeric_limits<double>::infinity());

  // The memory metrics, with a JVM whose pool names carry quotes and blanks
  // and whose maximum is unknown (-1).
  auto jvm = [](const TGetJvmMetricsRequest& request, TGetJvmMetricsResponse* response) {
    TJvmMemoryPool pool;
    pool.name = "CodeHeap 'non-nmethods'";
    pool.max = -1;
    pool.used = 1024;
    response->memory_pools.push_back(pool);
    return Status::OK;
  };
  Status status = RegisterMemoryMetrics(metrics, true, jvm);
  CHECK(status.ok()) << status.GetErrorMsg();
  for (const char* key : {"tcmalloc.bytes-in-use", "tcmalloc.total-bytes-reserved",
                          "tcmalloc.pageheap-free-bytes", "tcmalloc.pageheap-unmapped-bytes",
                          "tcmalloc.physical-bytes-reserved"}) {
    keys.push_back(key);
  }
  for (const char* figure : {"max", "current", "committed", "init", "peak-max", "peak-current",
                             "peak-committed", "peak-init"}) {
    keys.push_back(std::string("jvm.codeheap-non-nmethods.") + figure + "-usage-bytes");
  }
  return keys;
}

}  // namespace orvex

#endif
