// Copyright (c) the Orvex developers.

#include "util/memory-metrics.h"

#include <dlfcn.h>

#include <atomic>
#include <cstddef>
#include <vector>

#include <glog/logging.h>

#include "gutil/strings/substitute.h"
#include "util/debug-util.h"
#include "util/jni-util.h"

namespace orvex {

TcmallocMetric* TcmallocMetric::BYTES_IN_USE = nullptr;
TcmallocMetric* TcmallocMetric::TOTAL_BYTES_RESERVED = nullptr;
TcmallocMetric* TcmallocMetric::PAGEHEAP_FREE_BYTES = nullptr;
TcmallocMetric* TcmallocMetric::PAGEHEAP_UNMAPPED_BYTES = nullptr;
TcmallocMetric::PhysicalBytesMetric* TcmallocMetric::PHYSICAL_BYTES_RESERVED = nullptr;

namespace {

void PrintBytes(uint64_t value, std::stringstream* out) {
  (*out) << PrettyPrinter::Print(static_cast<int64_t>(value), TCounterType::BYTES);
}

// tcmalloc's C entry point to MallocExtension::instance()->GetNumericProperty:
// non-zero when it knows the property and has filled in its value.
typedef int (*GetNumericPropertyFn)(const char* property, size_t* value);

// The allocator's property reader, or null where tcmalloc is not in the
// process. Looked up by name, not linked, so the same code serves the
// daemons (which link tcmalloc), sanitizer builds (which cannot) and the JNI
// library (whose host process may or may not have it). A miss is looked up
// again on the next read; a hit is kept.
GetNumericPropertyFn FindTcmallocPropertyReader() {
  static std::atomic<GetNumericPropertyFn> reader{nullptr};
  GetNumericPropertyFn fn = reader.load(std::memory_order_acquire);
  if (fn == nullptr) {
    fn = reinterpret_cast<GetNumericPropertyFn>(
        dlsym(RTLD_DEFAULT, "MallocExtension_GetNumericProperty"));
    if (fn != nullptr) reader.store(fn, std::memory_order_release);
  }
  return fn;
}

// The daemons' way to the JVM's memory figures.
const JvmMetricsFetcher& FetcherOrJni(const JvmMetricsFetcher& fetcher) {
  static const JvmMetricsFetcher jni(JniUtil::GetJvmMetrics);
  return fetcher ? fetcher : jni;
}

struct JvmMetricKey {
  const char* key_template;
  JvmMetricType type;
};

// In registration order.
const JvmMetricKey JVM_METRIC_KEYS[] = {
    {"jvm.$0.max-usage-bytes", JvmMetricType::MAX},
    {"jvm.$0.current-usage-bytes", JvmMetricType::CURRENT},
    {"jvm.$0.committed-usage-bytes", JvmMetricType::COMMITTED},
    {"jvm.$0.init-usage-bytes", JvmMetricType::INIT},
    {"jvm.$0.peak-max-usage-bytes", JvmMetricType::PEAK_MAX},
    {"jvm.$0.peak-current-usage-bytes", JvmMetricType::PEAK_CURRENT},
    {"jvm.$0.peak-committed-usage-bytes", JvmMetricType::PEAK_COMMITTED},
    {"jvm.$0.peak-init-usage-bytes", JvmMetricType::PEAK_INIT},
};

}  // namespace

TcmallocMetric::TcmallocMetric(const std::string& key, const std::string& tcmalloc_var)
  : Metrics::PrimitiveMetric<uint64_t>(key, 0), tcmalloc_var_(tcmalloc_var) {}

void TcmallocMetric::CalculateValue() {
  GetNumericPropertyFn reader = FindTcmallocPropertyReader();
  if (reader == nullptr) return;
  size_t value = 0;
  if (reader(tcmalloc_var_.c_str(), &value)) value_ = value;
}

void TcmallocMetric::PrintValue(std::stringstream* out) { PrintBytes(value_, out); }

bool TcmallocMetric::AllocatorFound() { return FindTcmallocPropertyReader() != nullptr; }

TcmallocMetric::PhysicalBytesMetric::PhysicalBytesMetric(const std::string& key,
                                                         TcmallocMetric* total_bytes_reserved,
                                                         TcmallocMetric* pageheap_unmapped_bytes)
  : Metrics::PrimitiveMetric<uint64_t>(key, 0),
    total_bytes_reserved_(total_bytes_reserved),
    pageheap_unmapped_bytes_(pageheap_unmapped_bytes) {
  CHECK(total_bytes_reserved_ != nullptr);
  CHECK(pageheap_unmapped_bytes_ != nullptr);
}

void TcmallocMetric::PhysicalBytesMetric::CalculateValue() {
  uint64_t reserved = total_bytes_reserved_->value();
  uint64_t unmapped = pageheap_unmapped_bytes_->value();
  // The two are read one after the other; should the heap grow and return
  // pages in between, the difference must not wrap around to an enormous
  // figure that the process memory tracker would take for its consumption.
  value_ = reserved >= unmapped ? reserved - unmapped : 0;
}

void TcmallocMetric::PhysicalBytesMetric::PrintValue(std::stringstream* out) {
  PrintBytes(value_, out);
}

JvmMetric::JvmMetric(const std::string& key, const std::string& mempool_name,
                     JvmMetricType type, const JvmMetricsFetcher& fetcher)
  : Metrics::PrimitiveMetric<uint64_t>(key, 0),
    mempool_name_(mempool_name),
    metric_type_(type),
    fetcher_(FetcherOrJni(fetcher)) {}

std::string JvmMetric::PoolKeyName(const std::string& pool_name) {
  // Words of letters, digits and "_", lower-cased and joined by single "-";
  // anything else (blanks, quotes, dots, non-ASCII) only separates words.
  std::string name;
  bool separate = false;
  for (char c : pool_name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_') {
      if (separate && !name.empty()) name.push_back('-');
      separate = false;
      name.push_back(c);
    } else {
      separate = true;
    }
  }
  return name;
}

Status JvmMetric::InitMetrics(Metrics* metrics, const JvmMetricsFetcher& fetcher) {
  CHECK(metrics != nullptr);
  const JvmMetricsFetcher& fetch = FetcherOrJni(fetcher);
  TGetJvmMetricsRequest request;
  request.get_all = true;
  TGetJvmMetricsResponse response;
  RETURN_IF_ERROR(fetch(request, &response));

  for (const TJvmMemoryPool& pool : response.memory_pools) {
    std::string key_name = PoolKeyName(pool.name);
    if (key_name.empty()) {
      LOG(WARNING) << "JVM memory pool '" << pool.name
                   << "' has no name usable in a metric key; its metrics are left out";
      continue;
    }
    std::vector<std::string> keys;
    bool taken = false;
    for (const JvmMetricKey& k : JVM_METRIC_KEYS) {
      keys.push_back(strings::Substitute(k.key_template, key_name));
      taken = taken || metrics->FindMetric(keys.back()) != nullptr;
    }
    if (taken) {
      LOG(WARNING) << "JVM memory pool '" << pool.name << "' would reuse the metric keys jvm."
                   << key_name << ".*, which another pool has; its metrics are left out";
      continue;
    }
    for (size_t i = 0; i < keys.size(); ++i) {
      metrics->RegisterMetric(new JvmMetric(keys[i], pool.name, JVM_METRIC_KEYS[i].type, fetch));
    }
  }
  return Status::OK;
}

void JvmMetric::CalculateValue() {
  TGetJvmMetricsRequest request;
  request.get_all = false;
  request.__set_memory_pool(mempool_name_);
  TGetJvmMetricsResponse response;
  if (!fetcher_(request, &response).ok()) return;
  if (response.memory_pools.size() != 1) return;
  const TJvmMemoryPool& pool = response.memory_pools[0];
  if (pool.name != mempool_name_) {
    LOG(WARNING) << "The JVM answered for memory pool '" << pool.name << "' when asked for '"
                 << mempool_name_ << "'; " << key_ << " keeps its value";
    return;
  }
  int64_t figure = 0;
  switch (metric_type_) {
    case JvmMetricType::MAX: figure = pool.max; break;
    case JvmMetricType::INIT: figure = pool.init; break;
    case JvmMetricType::COMMITTED: figure = pool.committed; break;
    case JvmMetricType::CURRENT: figure = pool.used; break;
    case JvmMetricType::PEAK_MAX: figure = pool.peak_max; break;
    case JvmMetricType::PEAK_INIT: figure = pool.peak_init; break;
    case JvmMetricType::PEAK_COMMITTED: figure = pool.peak_committed; break;
    case JvmMetricType::PEAK_CURRENT: figure = pool.peak_used; break;
    default:
      CHECK(false) << "Unknown JvmMetricType: " << static_cast<int32_t>(metric_type_);
  }
  // The JVM reports -1 for a figure it does not have (the maximum of an
  // unbounded pool); as a byte count that would read as 16 EB.
  value_ = figure < 0 ? 0 : static_cast<uint64_t>(figure);
}

void JvmMetric::PrintValue(std::stringstream* out) { PrintBytes(value_, out); }

Status RegisterMemoryMetrics(Metrics* metrics, bool register_jvm_metrics,
                             const JvmMetricsFetcher& fetcher) {
  CHECK(metrics != nullptr);
  TcmallocMetric::BYTES_IN_USE = metrics->RegisterMetric(
      new TcmallocMetric("tcmalloc.bytes-in-use", "generic.current_allocated_bytes"));
  TcmallocMetric::TOTAL_BYTES_RESERVED = metrics->RegisterMetric(
      new TcmallocMetric("tcmalloc.total-bytes-reserved", "generic.heap_size"));
  TcmallocMetric::PAGEHEAP_FREE_BYTES = metrics->RegisterMetric(
      new TcmallocMetric("tcmalloc.pageheap-free-bytes", "tcmalloc.pageheap_free_bytes"));
  TcmallocMetric::PAGEHEAP_UNMAPPED_BYTES = metrics->RegisterMetric(
      new TcmallocMetric("tcmalloc.pageheap-unmapped-bytes", "tcmalloc.pageheap_unmapped_bytes"));
  TcmallocMetric::PHYSICAL_BYTES_RESERVED =
      metrics->RegisterMetric(new TcmallocMetric::PhysicalBytesMetric(
          "tcmalloc.physical-bytes-reserved", TcmallocMetric::TOTAL_BYTES_RESERVED,
          TcmallocMetric::PAGEHEAP_UNMAPPED_BYTES));
  if (register_jvm_metrics) RETURN_IF_ERROR(JvmMetric::InitMetrics(metrics, fetcher));
  return Status::OK;
}

}  // namespace orvex
