// Copyright (c) the Orvex developers.
//
// The process's registry of named metrics.
//
// This holds only what the thread registry needs so far: 64-bit signed
// counters that services create, register and change with a lock-free
// Increment. The metric kinds, the printing and the "/metrics" pages belong
// here too and complete these classes.

#ifndef ORVEX_UTIL_METRICS_H
#define ORVEX_UTIL_METRICS_H

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>

#include <glog/logging.h>

#include "util/atomic.h"
#include "util/object-pool.h"

namespace orvex {

class Metrics {
 public:
  class GenericMetric {
   public:
    virtual ~GenericMetric() {}
  };

  template <typename T>
  class Metric : public GenericMetric {
   public:
    Metric(const std::string& key, const T& value) : value_(value), key_(key) {}

    // Sets the value under the metric's lock.
    void Update(const T& value) {
      std::lock_guard<std::mutex> l(lock_);
      value_ = value;
    }

    // The current value, read under the metric's lock.
    T value() {
      std::lock_guard<std::mutex> l(lock_);
      CalculateValue();
      return value_;
    }

    const std::string& key() const { return key_; }

   protected:
    friend class Metrics;

    // Derived metrics refresh their value here; called under the lock.
    virtual void CalculateValue() {}

    // A 64-bit signed value is also changed by Increment without the lock,
    // so it is held as a word that supports atomic addition.
    typedef typename std::conditional<std::is_same<T, int64_t>::value, AtomicInt<int64_t>,
                                      T>::type ValueStorage;

    std::mutex lock_;
    ValueStorage value_;
    const std::string key_;
  };

  template <typename T>
  class PrimitiveMetric : public Metric<T> {
   public:
    PrimitiveMetric(const std::string& key, const T& value) : Metric<T>(key, value) {}

    // Adds 'delta' (may be negative) with one atomic read-modify-write,
    // without the lock, and returns the new value. Safe from any thread.
    template <typename U = T>
    typename std::enable_if<std::is_same<U, int64_t>::value, T>::type Increment(const T& delta) {
      return this->value_.UpdateAndFetch(delta);
    }
  };

  Metrics() : obj_pool_(new ObjectPool()) {}
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  // Takes ownership of 'metric' and enters it under its key, which must be
  // new and not empty. The pointer stays valid for the life of the registry.
  template <typename M>
  M* RegisterMetric(M* metric) {
    std::lock_guard<std::mutex> l(lock_);
    CHECK(!metric->key_.empty());
    CHECK(metric_map_.find(metric->key_) == metric_map_.end());
    obj_pool_->Add(metric);
    metric_map_[metric->key_] = metric;
    return metric;
  }

  template <typename T>
  PrimitiveMetric<T>* CreateAndRegisterPrimitiveMetric(const std::string& key, const T& value) {
    return RegisterMetric(new PrimitiveMetric<T>(key, value));
  }

 private:
  // Owns every registered metric.
  std::unique_ptr<ObjectPool> obj_pool_;
  // Key to metric, in ascending byte order of the keys.
  std::map<std::string, GenericMetric*> metric_map_;
  std::mutex lock_;
};

}  // namespace orvex

#endif
