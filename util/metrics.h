// Copyright (c) the Orvex developers.
//
// The process's registry of named metrics and the metric kinds.
//
// A metric is a long-lived value under a unique key: a count, a flag, a byte
// amount, a text, a set of names or running statistics. Services register
// their metrics once, keep the returned pointer and update through it; the
// registry owns every metric and shows them all on "/metrics" (one line per
// metric) and "/jsonmetrics" (one JSON object).

#ifndef ORVEX_UTIL_METRICS_H
#define ORVEX_UTIL_METRICS_H

#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <type_traits>

#include <boost/accumulators/accumulators.hpp>
#include <boost/accumulators/statistics/count.hpp>
#include <boost/accumulators/statistics/max.hpp>
#include <boost/accumulators/statistics/mean.hpp>
#include <boost/accumulators/statistics/min.hpp>
#include <boost/accumulators/statistics/stats.hpp>
#include <boost/accumulators/statistics/variance.hpp>
#include <glog/logging.h>

#include "common/mutex.h"
#include "common/status.h"
#include "util/atomic.h"
#include "util/object-pool.h"
#include "util/webserver.h"

namespace orvex {

// Writes 's' as a JSON string: between double quotes, with quotes,
// backslashes and control characters escaped (RFC 8259). Bytes that are not
// valid UTF-8 become U+FFFD, so the page stays valid JSON whatever a string
// holds.
void PrintPrimitiveAsJson(const std::string& s, std::stringstream* out);
void PrintPrimitiveAsJson(const char* s, std::stringstream* out);

// 's' with every malformed UTF-8 sequence (a stray byte, a truncated
// character, an encoded surrogate or a code point above U+10FFFF) replaced by
// U+FFFD; 's' itself when it is valid (the usual case), else '*scratch'.
const std::string& CoerceToUtf8(const std::string& s, std::string* scratch);

// The JSON form of a bool (1 or 0), an integer (decimal) or a floating-point
// number (as the stream writes it, or null when it is not finite: JSON has no
// NaN or infinity).
template <typename T>
void PrintPrimitiveAsJson(const T& v, std::stringstream* out) {
  static_assert(std::is_arithmetic<T>::value, "a JSON primitive is a bool, number or string");
  if constexpr (std::is_same<T, bool>::value) {
    (*out) << (v ? "1" : "0");
  } else if constexpr (std::is_floating_point<T>::value) {
    if (std::isfinite(v)) {
      (*out) << v;
    } else {
      (*out) << "null";
    }
  } else if constexpr (std::is_signed<T>::value) {
    (*out) << static_cast<int64_t>(v);
  } else {
    (*out) << static_cast<uint64_t>(v);
  }
}

// Writes "[", the elements joined by ", " and "]"; with 'json' each element is
// a JSON string.
template <typename Container>
void PrintStringList(bool json, const Container& strings, std::stringstream* out) {
  (*out) << "[";
  bool first = true;
  for (const auto& s : strings) {
    if (!first) (*out) << ", ";
    first = false;
    if (json) {
      PrintPrimitiveAsJson(s, out);
    } else {
      (*out) << s;
    }
  }
  (*out) << "]";
}

class Metrics {
 public:
  class GenericMetric {
   public:
    virtual ~GenericMetric() {}

    // The metric's text line (key, ":" and the value, no line end).
    virtual void Print(std::stringstream* out) = 0;

    // The metric's JSON member (quoted key, ": " and the value).
    virtual void PrintJson(std::stringstream* out) = 0;
  };

  template <typename T>
  class Metric : public GenericMetric {
   public:
    Metric(const std::string& key, const T& value) : value_(value), key_(key) {}

    void Print(std::stringstream* out) override {
      std::lock_guard<std::mutex> l(lock_);
      CalculateValue();
      (*out) << key_ << ":";
      PrintValue(out);
    }

    void PrintJson(std::stringstream* out) override {
      std::lock_guard<std::mutex> l(lock_);
      CalculateValue();
      PrintPrimitiveAsJson(key_, out);
      (*out) << ": ";
      PrintValueJson(out);
    }

    // Sets the value under the metric's lock.
    void Update(const T& value) {
      std::lock_guard<std::mutex> l(lock_);
      value_ = value;
    }

    // The current value, refreshed first for metrics that compute it.
    T value() {
      std::lock_guard<std::mutex> l(lock_);
      CalculateValue();
      return value_;
    }

    const std::string& key() const { return key_; }

   protected:
    friend class Metrics;

    // For kinds whose value means nothing before a first update (statistics
    // print only their count until then).
    explicit Metric(const std::string& key) : value_(), key_(key) {}

    // The value alone, as text and as JSON; called under the lock.
    virtual void PrintValue(std::stringstream* out) = 0;
    virtual void PrintValueJson(std::stringstream* out) = 0;

    // Metrics that compute their value (from the allocator, the JVM, other
    // metrics) refresh it here; called under the lock before every read and
    // print.
    virtual void CalculateValue() {}

    // A 64-bit signed value is also changed by Increment without the lock,
    // so it is held as a word that supports atomic addition.
    typedef typename std::conditional<std::is_same<T, int64_t>::value, AtomicInt<int64_t>,
                                      T>::type ValueStorage;

    std::mutex lock_;
    ValueStorage value_;
    const std::string key_;
  };

  // A bool, 64-bit signed or unsigned integer, double or string.
  template <typename T>
  class PrimitiveMetric : public Metric<T> {
   public:
    PrimitiveMetric(const std::string& key, const T& value) : Metric<T>(key, value) {}

    // Adds 'delta' (may be negative) with one atomic read-modify-write,
    // without the lock, and returns the new value. Safe from any thread, and
    // never waits for a page being rendered.
    template <typename U = T>
    typename std::enable_if<std::is_same<U, int64_t>::value, T>::type Increment(const T& delta) {
      return this->value_.UpdateAndFetch(delta);
    }

    // Sets the value with one plain store, without the lock, for a metric
    // whose owner serialises all its writes: readers see the old or the new
    // value. Cheaper than Increment where the owner keeps the count itself.
    template <typename U = T>
    typename std::enable_if<std::is_same<U, int64_t>::value>::type SetUnlocked(const T& value) {
      this->value_ = value;
    }

   protected:
    void PrintValue(std::stringstream* out) override {
      if constexpr (std::is_same<T, bool>::value) {
        (*out) << (this->value_ ? "1" : "0");
      } else {
        (*out) << static_cast<T>(this->value_);
      }
    }

    void PrintValueJson(std::stringstream* out) override {
      PrintPrimitiveAsJson(static_cast<T>(this->value_), out);
    }
  };

  // A byte amount: "1.50 KB" in the text form, the plain number in JSON.
  class BytesMetric : public PrimitiveMetric<int64_t> {
   public:
    BytesMetric(const std::string& key, int64_t value) : PrimitiveMetric<int64_t>(key, value) {}

   protected:
    void PrintValue(std::stringstream* out) override;
  };

  Metrics() : obj_pool_(new ObjectPool()) {}
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  // Takes ownership of 'metric' and enters it under its key, which must be
  // new and not empty. The pointer stays valid for the life of the registry.
  template <typename M>
  M* RegisterMetric(M* metric) {
    MutexLock l(&lock_);
    CHECK(!metric->key_.empty());
    CHECK(metric_map_.find(metric->key_) == metric_map_.end())
        << "Metric key registered twice: " << metric->key_;
    obj_pool_->Add(metric);
    metric_map_[metric->key_] = metric;
    return metric;
  }

  template <typename T>
  PrimitiveMetric<T>* CreateAndRegisterPrimitiveMetric(const std::string& key, const T& value) {
    return RegisterMetric(new PrimitiveMetric<T>(key, value));
  }

  // The metric registered under 'key', or null.
  GenericMetric* FindMetric(const std::string& key);

  // Registers "/metrics" (styled, on the navigation bar) and "/jsonmetrics"
  // on 'webserver'; with no web server nothing is registered. Always OK.
  Status Init(Webserver* webserver);

  // The "/metrics" page: every metric's text line in ascending key order, or
  // with the argument "metric" only the one named. Framed in <pre> and
  // escaped as HTML unless the argument "raw" asks for plain text.
  void TextCallback(const Webserver::ArgumentMap& args, std::stringstream* output);

  // The "/jsonmetrics" page: one JSON object with a member per metric, or
  // with the argument "metric" only the one named ("{}" when it is unknown).
  void JsonCallback(const Webserver::ArgumentMap& args, std::stringstream* output);

  // The two pages for no arguments.
  std::string DebugString();
  std::string DebugStringJson();

 private:
  // Owns every registered metric.
  std::unique_ptr<ObjectPool> obj_pool_;
  // Guards metric_map_ and is held for a whole page, so a page shows one
  // consistent set of keys. Taken before any metric's own lock.
  Mutex lock_;
  // Key to metric, in ascending byte order of the keys.
  std::map<std::string, GenericMetric*> metric_map_ GUARDED_BY(lock_);
};

// Running statistics over samples: count, last, min, max, mean and the
// population standard deviation.
template <typename T>
class StatsMetric : public Metrics::Metric<T> {
 public:
  explicit StatsMetric(const std::string& key) : Metrics::Metric<T>(key) {}

  // Makes 'sample' the last value and adds it to the statistics.
  void Update(const T& sample) {
    std::lock_guard<std::mutex> l(this->lock_);
    this->value_ = sample;
    acc_(sample);
  }

 protected:
  void PrintValue(std::stringstream* out) override { PrintStats(false, out); }
  void PrintValueJson(std::stringstream* out) override { PrintStats(true, out); }

 private:
  // Text: " count: 3, last: 3, min: 1, ..."; JSON: "{ \"count\": 3, ... }".
  void PrintStats(bool json, std::stringstream* out) {
    namespace ba = boost::accumulators;
    const char* quote = json ? "\"" : "";
    auto print_field = [&](const char* name, const T& v) {
      (*out) << ", " << quote << name << quote << ": ";
      if (json) {
        PrintPrimitiveAsJson(v, out);
      } else {
        (*out) << v;
      }
    };
    if (json) (*out) << "{";
    size_t count = ba::count(acc_);
    (*out) << (json ? " \"count\": " : " count: ") << count;
    if (count > 0) {
      print_field("last", this->value_);
      print_field("min", ba::min(acc_));
      print_field("max", ba::max(acc_));
      print_field("mean", ba::mean(acc_));
      print_field("stddev", std::sqrt(ba::variance(acc_)));
    }
    if (json) (*out) << " }";
  }

  boost::accumulators::accumulator_set<
      T, boost::accumulators::features<
             boost::accumulators::tag::mean, boost::accumulators::tag::count,
             boost::accumulators::tag::min, boost::accumulators::tag::max,
             boost::accumulators::tag::variance>>
      acc_;
};

// An ordered set of names, e.g. the members of some group.
template <typename T>
class SetMetric : public Metrics::Metric<std::set<T>> {
 public:
  SetMetric(const std::string& key, const std::set<T>& value)
    : Metrics::Metric<std::set<T>>(key, value) {}

  // Inserting a present element or erasing an absent one changes nothing.
  void Add(const T& item) {
    std::lock_guard<std::mutex> l(this->lock_);
    this->value_.insert(item);
  }

  void Remove(const T& item) {
    std::lock_guard<std::mutex> l(this->lock_);
    this->value_.erase(item);
  }

 protected:
  void PrintValue(std::stringstream* out) override { PrintStringList(false, this->value_, out); }
  void PrintValueJson(std::stringstream* out) override {
    PrintStringList(true, this->value_, out);
  }
};

}  // namespace orvex

#endif
