// Copyright (c) the Orvex developers.
//
// The memory metrics in a process without tcmalloc (as in sanitizer builds
// and the JNI library), and the JVM metrics against a JVM stand-in and
// against a real JVM's pools.

#include "util/memory-metrics.h"

#include <dlfcn.h>

#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include "gutil/strings/substitute.h"
#include "util/test-util.h"

namespace orvex {
namespace {

using testing::HasSubstr;

// Checks the keys, values and printed text of the allocator and JVM memory metrics. FakeJvm takes
// the place of the JVM: registration asks its fetcher for all pools once, and a later read of a
// JVM metric asks for its one pool by name. Tests change the fake's answer or pools between reads
// and look at the requests it recorded. Registration also points the static TcmallocMetric members
// at the metrics of the given registry, so a test registers before it uses them.
const char* const ALLOCATOR_KEYS[] = {
    "tcmalloc.bytes-in-use", "tcmalloc.total-bytes-reserved", "tcmalloc.pageheap-free-bytes",
    "tcmalloc.pageheap-unmapped-bytes", "tcmalloc.physical-bytes-reserved"};

// The JVM metric keys in registration order, with the figure each reads.
const std::vector<std::pair<std::string, int64_t TJvmMemoryPool::*>> JVM_KEYS = {
    {"max-usage-bytes", &TJvmMemoryPool::max},
    {"current-usage-bytes", &TJvmMemoryPool::used},
    {"committed-usage-bytes", &TJvmMemoryPool::committed},
    {"init-usage-bytes", &TJvmMemoryPool::init},
    {"peak-max-usage-bytes", &TJvmMemoryPool::peak_max},
    {"peak-current-usage-bytes", &TJvmMemoryPool::peak_used},
    {"peak-committed-usage-bytes", &TJvmMemoryPool::peak_committed},
    {"peak-init-usage-bytes", &TJvmMemoryPool::peak_init},
};

// "ps-eden-space" and "max-usage-bytes" give "jvm.ps-eden-space.max-usage-bytes".
std::string JvmKey(const std::string& key_name, const std::string& figure) {
  return strings::Substitute("jvm.$0.$1", key_name, figure);
}

uint64_t ValueOf(Metrics* metrics, const std::string& key) {
  // The cast gives null for a metric of another type as well as for a null pointer, and the CHECK
  // then names the key.
  auto* m = dynamic_cast<Metrics::PrimitiveMetric<uint64_t>*>(metrics->FindMetric(key));
  CHECK(m != nullptr) << key;
  return m->value();
}

std::vector<std::string> KeysOf(Metrics* metrics) {
  rapidjson::Document doc;
  std::string page = metrics->DebugStringJson();
  // The flag turns malformed UTF-8 into a parse error, so a bad byte in a key name fails here.
  doc.Parse<rapidjson::kParseValidateEncodingFlag>(page.data(), page.size());
  // CHECK and not ASSERT, because gtest's ASSERT macros can't be used in a function that returns a
  // value.
  CHECK(!doc.HasParseError() && doc.IsObject()) << page;
  std::vector<std::string> keys;
  // The names are copied because the document dies on return. RapidJSON keeps repeated members, so
  // a key printed twice raises the count that tests compare.
  for (const auto& member : doc.GetObject()) keys.emplace_back(member.name.GetString());
  return keys;
}

// Each figure gets its own offset, so a metric that reads the wrong field shows a wrong number:
// base 1000 gives max 1003 and used 1004. Tests space the bases a thousand apart to tell pools
// apart as well.
TJvmMemoryPool Pool(const std::string& name, int64_t base) {
  TJvmMemoryPool pool;
  pool.name = name;
  pool.committed = base + 1;
  pool.init = base + 2;
  pool.max = base + 3;
  pool.used = base + 4;
  pool.peak_committed = base + 5;
  pool.peak_init = base + 6;
  pool.peak_max = base + 7;
  pool.peak_used = base + 8;
  return pool;
}

// Answers like the JVM side: every pool for get_all, else the one named.
// Can be told to fail or to give a wrong answer, and records what it is asked.
class FakeJvm {
 public:
  // FAIL returns an error for every request. The other wrong answers affect only requests for a
  // single pool and still come with an OK status: an empty list, the pool twice, or the pool under
  // a changed name.
  enum Answer { RIGHT, FAIL, NO_POOL, TWO_POOLS, OTHER_POOL };

  explicit FakeJvm(std::vector<TJvmMemoryPool> pools) : pools_(std::move(pools)) {}

  // The function captures this, so the fake has to outlive the metrics that use it. The tests
  // declare it before the Metrics object, which is therefore destroyed first.
  JvmMetricsFetcher fetcher() {
    return [this](const TGetJvmMetricsRequest& request, TGetJvmMetricsResponse* response) {
      return Fetch(request, response);
    };
  }

  Status Fetch(const TGetJvmMetricsRequest& request, TGetJvmMetricsResponse* response) {
    // Recorded before the answer is chosen, so failed requests are seen too.
    requests.push_back(request);
    if (answer == FAIL) return Status("the JVM is gone");
    if (request.get_all) {
      response->memory_pools = pools_;
      return Status::OK;
    }
    for (const TJvmMemoryPool& pool : pools_) {
      // A request whose pool name was not marked as set matches nothing and gets an empty list.
      if (request.__isset.memory_pool && pool.name == request.memory_pool) {
        if (answer != NO_POOL) response->memory_pools.push_back(pool);
        if (answer == TWO_POOLS) response->memory_pools.push_back(pool);
        if (answer == OTHER_POOL) response->memory_pools[0].name += " (other)";
        // With two pools of the same name, the first one answers.
        break;
      }
    }
    return Status::OK;
  }

  std::vector<TJvmMemoryPool>& pools() { return pools_; }

  Answer answer = RIGHT;
  std::vector<TGetJvmMetricsRequest> requests;

 private:
  std::vector<TJvmMemoryPool> pools_;
};

TEST(MemoryMetricsTest, NoAllocatorInThisProcess) {
  // The premise of the tests below: no tcmalloc, as in sanitizer builds.
  ASSERT_EQ(nullptr, dlsym(RTLD_DEFAULT, "MallocExtension_GetNumericProperty"));
  EXPECT_FALSE(TcmallocMetric::AllocatorFound());
}

TEST(MemoryMetricsTest, AllocatorMetricsWithoutTcmallocStayZero) {
  Metrics metrics;
  ASSERT_TRUE(RegisterMemoryMetrics(&metrics, false).ok());
  // As in the statestore daemon: the allocator keys and no JVM key.
  EXPECT_THAT(KeysOf(&metrics), testing::UnorderedElementsAreArray(ALLOCATOR_KEYS));
  for (const char* key : ALLOCATOR_KEYS) {
    SCOPED_TRACE(key);
    EXPECT_EQ(0, ValueOf(&metrics, key));
    // Zero is printed bare, without the unit that other byte values carry.
    EXPECT_THAT(metrics.DebugString(), HasSubstr(std::string(key) + ":0\n"));
  }
  EXPECT_EQ(metrics.FindMetric("tcmalloc.bytes-in-use"), TcmallocMetric::BYTES_IN_USE);
  EXPECT_EQ(metrics.FindMetric("tcmalloc.physical-bytes-reserved"),
            TcmallocMetric::PHYSICAL_BYTES_RESERVED);

  // Without an allocator to ask, a value that was set stays.
  TcmallocMetric::BYTES_IN_USE->Update(5);
  EXPECT_EQ(5, TcmallocMetric::BYTES_IN_USE->value());
}

TEST(MemoryMetricsTest, PhysicalBytesAreReservedMinusUnmapped) {
  Metrics metrics;
  ASSERT_TRUE(RegisterMemoryMetrics(&metrics, false).ok());
  // With no allocator to ask, Update fixes the two inputs, and the physical figure is worked out
  // from them when it is read: 3 GB less 1 GB is 2 GB.
  TcmallocMetric::TOTAL_BYTES_RESERVED->Update(3ULL << 30);
  TcmallocMetric::PAGEHEAP_UNMAPPED_BYTES->Update(1ULL << 30);
  EXPECT_EQ(2147483648ULL, TcmallocMetric::PHYSICAL_BYTES_RESERVED->value());
  EXPECT_THAT(metrics.DebugString(), HasSubstr("tcmalloc.physical-bytes-reserved:2.00 GB\n"));
  EXPECT_THAT(metrics.DebugStringJson(),
              HasSubstr("\"tcmalloc.physical-bytes-reserved\": 2147483648"));

  // Read one after the other, unmapped can pass reserved; that is no
  // consumption of 16 EB.
  TcmallocMetric::PAGEHEAP_UNMAPPED_BYTES->Update(4ULL << 30);
  EXPECT_EQ(0, TcmallocMetric::PHYSICAL_BYTES_RESERVED->value());
}

TEST(JvmMetricTest, PoolNamesBecomeWellFormedKeyNames) {
  // Letters become lower case, "_" stays, and a run of other characters becomes one "-", or
  // nothing at either end. In "CodeHeap 'non-nmethods'" the space and the opening quote give a
  // single "-" and the closing quote vanishes. The two bytes of the accented letter join the space
  // after them in the same way.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"PS Eden Space", "ps-eden-space"},
      {"Metaspace", "metaspace"},
      {"G1 Old Gen", "g1-old-gen"},
      {"CodeHeap 'non-nmethods'", "codeheap-non-nmethods"},
      {"CodeHeap 'profiled nmethods'", "codeheap-profiled-nmethods"},
      {"  odd -- name!.\t\"x\" ", "odd-name-x"},
      {"under_score", "under_score"},
      {"Foo's-Pool", "foo-s-pool"},
      {"caf\xc3\xa9 pool", "caf-pool"},
      {"'.'", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.second, JvmMetric::PoolKeyName(c.first)) << c.first;
  }
}

TEST(JvmMetricTest, RegistersEightMetricsPerPoolThatAskForThePoolByName) {
  FakeJvm jvm({Pool("PS Eden Space", 1000), Pool("CodeHeap 'non-nmethods'", 2000)});
  Metrics metrics;
  ASSERT_TRUE(RegisterMemoryMetrics(&metrics, true, jvm.fetcher()).ok());
  ASSERT_EQ(1, jvm.requests.size());
  EXPECT_TRUE(jvm.requests[0].get_all);
  EXPECT_FALSE(jvm.requests[0].__isset.memory_pool);

  std::vector<std::string> keys = KeysOf(&metrics);
  // Five allocator keys and eight for each of the two pools make 21.
  EXPECT_EQ(5 + 2 * 8, keys.size());
  for (const TJvmMemoryPool& pool : jvm.pools()) {
    std::string key_name = JvmMetric::PoolKeyName(pool.name);
    for (const auto& figure : JVM_KEYS) {
      std::string key = JvmKey(key_name, figure.first);
      SCOPED_TRACE(key);
      // Emptied so that the read below has to account for exactly one request.
      jvm.requests.clear();
      EXPECT_EQ(pool.*figure.second, ValueOf(&metrics, key));
      // ASSERT, since the lines below index the first request.
      ASSERT_EQ(1, jvm.requests.size());
      EXPECT_FALSE(jvm.requests[0].get_all);
      EXPECT_TRUE(jvm.requests[0].__isset.memory_pool);
      // By the name as the JVM reported it, not the key's form of it.
      EXPECT_EQ(pool.name, jvm.requests[0].memory_pool);
    }
  }
  EXPECT_THAT(metrics.DebugString(),
              HasSubstr("jvm.ps-eden-space.current-usage-bytes:1004.00 B\n"));
  // The second pool's max is 2000 + 3 bytes; 2003 / 1024 is 1.96. The 1004 bytes above stay under
  // 1024 and print in B.
  EXPECT_THAT(metrics.DebugString(),
              HasSubstr("jvm.codeheap-non-nmethods.max-usage-bytes:1.96 KB\n"));
}

TEST(JvmMetricTest, NegativeFiguresReadAsZero) {
  TJvmMemoryPool pool = Pool("G1 Eden Space", 0);
  // A JVM reports -1 for a maximum or initial size that is undefined. Taken as unsigned it would
  // become a huge number.
  pool.max = -1;
  pool.peak_max = -1;
  pool.init = -1;
  FakeJvm jvm({pool});
  Metrics metrics;
  ASSERT_TRUE(JvmMetric::InitMetrics(&metrics, jvm.fetcher()).ok());
  EXPECT_EQ(0, ValueOf(&metrics, "jvm.g1-eden-space.max-usage-bytes"));
  EXPECT_EQ(0, ValueOf(&metrics, "jvm.g1-eden-space.peak-max-usage-bytes"));
  EXPECT_EQ(0, ValueOf(&metrics, "jvm.g1-eden-space.init-usage-bytes"));
  EXPECT_EQ(4, ValueOf(&metrics, "jvm.g1-eden-space.current-usage-bytes"));
  EXPECT_THAT(metrics.DebugString(), HasSubstr("jvm.g1-eden-space.max-usage-bytes:0\n"));
  // The comma shows that the number ends after the 0.
  EXPECT_THAT(metrics.DebugStringJson(), HasSubstr("\"jvm.g1-eden-space.max-usage-bytes\": 0,"));
}

TEST(JvmMetricTest, PoolsWhoseKeysAreTakenAreLeftOut) {
  // The second and third pool map to the first one's keys; the fourth has
  // nothing usable for a key.
  FakeJvm jvm({Pool("PS Eden Space", 1000), Pool("ps eden space", 2000),
               Pool("PS Eden Space", 3000), Pool("'''", 4000), Pool("Old Gen", 5000)});
  Metrics metrics;
  ASSERT_TRUE(JvmMetric::InitMetrics(&metrics, jvm.fetcher()).ok());
  // Only "PS Eden Space" and "Old Gen" are registered. InitMetrics is called directly, so there
  // are no allocator keys to count.
  EXPECT_EQ(2 * 8, KeysOf(&metrics).size());
  jvm.requests.clear();
  // 1004 belongs to the first pool, where the second and third would give 2004 and 3004.
  EXPECT_EQ(1004, ValueOf(&metrics, "jvm.ps-eden-space.current-usage-bytes"));
  EXPECT_EQ("PS Eden Space", jvm.requests[0].memory_pool);
  EXPECT_EQ(5004, ValueOf(&metrics, "jvm.old-gen.current-usage-bytes"));

  // A second registration in the same registry keeps the first metrics too.
  ASSERT_TRUE(JvmMetric::InitMetrics(&metrics, jvm.fetcher()).ok());
  EXPECT_EQ(2 * 8, KeysOf(&metrics).size());
}

TEST(JvmMetricTest, UnusableAnswersKeepThePreviousValue) {
  FakeJvm jvm({Pool("Metaspace", 1000), Pool("Other", 2000)});
  Metrics metrics;
  ASSERT_TRUE(JvmMetric::InitMetrics(&metrics, jvm.fetcher()).ok());
  const std::string key = "jvm.metaspace.current-usage-bytes";
  // This read stores the 1004 that the unusable answers below have to fall back on.
  EXPECT_EQ(1004, ValueOf(&metrics, key));
  // The pool now reports 7, so a metric that trusted a doubled or renamed answer would show 7
  // instead of 1004.
  jvm.pools()[0].used = 7;
  for (FakeJvm::Answer answer :
       {FakeJvm::FAIL, FakeJvm::NO_POOL, FakeJvm::TWO_POOLS, FakeJvm::OTHER_POOL}) {
    SCOPED_TRACE(answer);
    jvm.answer = answer;
    EXPECT_EQ(1004, ValueOf(&metrics, key));
    EXPECT_THAT(metrics.DebugString(), HasSubstr(key + ":1004.00 B\n"));
  }
  jvm.answer = FakeJvm::RIGHT;
  // The earlier failures don't stick: the next good answer is taken.
  EXPECT_EQ(7, ValueOf(&metrics, key));
}

TEST(JvmMetricTest, AFailingJvmRegistersNothingButTheAllocatorMetrics) {
  FakeJvm jvm({Pool("Metaspace", 1000)});
  jvm.answer = FakeJvm::FAIL;
  Metrics metrics;
  Status status = RegisterMemoryMetrics(&metrics, true, jvm.fetcher());
  EXPECT_EQ("the JVM is gone", status.GetErrorMsg());
  // The allocator metrics stay registered although the call as a whole returns an error.
  EXPECT_THAT(KeysOf(&metrics), testing::UnorderedElementsAreArray(ALLOCATOR_KEYS));

  // Without a JVM bridge in this build the daemons' own way fails the same.
  Metrics no_jni;
  status = RegisterMemoryMetrics(&no_jni, true);
  EXPECT_FALSE(status.ok());
  EXPECT_THAT(KeysOf(&no_jni), testing::UnorderedElementsAreArray(ALLOCATOR_KEYS));
}

TEST(JvmMetricDeathTest, BrokenInvariantsStopTheProcess) {
  // In this style the death test starts the test program afresh instead of going on in a forked
  // copy, which matters when other threads may be running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  FakeJvm jvm({Pool("Metaspace", 1000)});
  EXPECT_DEATH(JvmMetric::InitMetrics(nullptr, jvm.fetcher()).ok(), "metrics != nullptr");
  // The constructor accepts the bad type. It is noticed only on reading the value, so this line
  // can stand outside EXPECT_DEATH.
  JvmMetric unknown("k", "Metaspace", static_cast<JvmMetricType>(8), jvm.fetcher());
  EXPECT_DEATH(unknown.value(), "Unknown JvmMetricType: 8");
}

// Words of lower-case letters, digits and "_" joined by single "-".
bool IsWellFormedKeyName(const std::string& name) {
  // The empty case is tested first because front() and back() are undefined on an empty string.
  if (name.empty() || name.front() == '-' || name.back() == '-') return false;
  if (name.find("--") != std::string::npos) return false;
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-')) {
      return false;
    }
  }
  return true;
}

// The pools of a real JVM (OpenJDK 17 in the build image), as its memory
// pool beans report them, read through a small Java program.
std::vector<TJvmMemoryPool> RealJvmPools() {
  std::string command =
      std::string(JAVA_EXECUTABLE) + " -Xshare:auto -cp " + JVM_POOLS_CLASS_DIR +
      " JvmPoolsTestHelper";
  FILE* pipe = popen(command.c_str(), "r");
  CHECK(pipe != nullptr) << command;
  std::string output;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) output.append(buffer, n);
  // The output has been read to its end, so the program can't block on a full pipe while pclose
  // waits for it. A status other than 0 stops the test.
  CHECK_EQ(0, pclose(pipe)) << command;

  std::vector<TJvmMemoryPool> pools;
  std::istringstream lines(output);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    TJvmMemoryPool pool;
    // The order has to match the columns that the Java program prints.
    for (int64_t* figure : {&pool.committed, &pool.init, &pool.max, &pool.used,
                            &pool.peak_committed, &pool.peak_init, &pool.peak_max,
                            &pool.peak_used}) {
      fields >> *figure;
      // Takes the one tab after each number, so that the name starts right behind the last.
      CHECK_EQ('\t', fields.get()) << line;
    }
    // The rest of the line is the name; >> would stop at the first space of "G1 Old Gen".
    std::getline(fields, pool.name);
    pools.push_back(pool);
  }
  return pools;
}

TEST(JvmMetricTest, RealJvmPoolsGiveWellFormedDistinctKeys) {
  FakeJvm jvm(RealJvmPools());
  ASSERT_GE(jvm.pools().size(), 3) << "a JVM has a heap and non-heap pools";
  Metrics metrics;
  ASSERT_TRUE(RegisterMemoryMetrics(&metrics, true, jvm.fetcher()).ok());

  std::vector<std::string> keys = KeysOf(&metrics);
  // Every pool has its eight keys: no two pools collide.
  EXPECT_EQ(5 + 8 * jvm.pools().size(), keys.size());
  uint64_t total_used = 0;
  bool unbounded = false;
  for (const TJvmMemoryPool& pool : jvm.pools()) {
    SCOPED_TRACE(pool.name);
    std::string key_name = JvmMetric::PoolKeyName(pool.name);
    EXPECT_TRUE(IsWellFormedKeyName(key_name)) << key_name;
    for (const auto& figure : JVM_KEYS) {
      std::string key = JvmKey(key_name, figure.first);
      int64_t reported = pool.*figure.second;
      // Figures that the JVM gives as negative are expected as 0, the others unchanged.
      EXPECT_EQ(reported < 0 ? 0 : reported, ValueOf(&metrics, key)) << key;
      // Remembers whether a negative figure turned up, so the last check can tell that the rule
      // for them was exercised on real data.
      unbounded = unbounded || reported < 0;
    }
    total_used += ValueOf(&metrics, JvmKey(key_name, "current-usage-bytes"));
  }
  EXPECT_GT(total_used, 0);
  // OpenJDK 17 has pools without a maximum (Metaspace, the young generation).
  EXPECT_TRUE(unbounded);
}

}  // namespace
}  // namespace orvex
