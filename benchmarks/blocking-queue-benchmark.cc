// Copyright (c) the Orvex developers.
//
// Items per second through BlockingQueue against a minimal bounded queue of
// one mutex and two condition variables, with one producer and one consumer
// and with four of each, and with fifteen producers on a queue of ten that
// one consumer drains (a scan node's scanner threads and its row-batch
// queue). Goal: about 1x, and no worse than the peer with fifteen producers.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "util/blocking-queue.h"

namespace orvex {

// The least a bounded queue between threads needs.
template <typename T>
class MinimalQueue {
 public:
  explicit MinimalQueue(size_t capacity) : capacity_(capacity) {}

  bool BlockingPut(const T& v) {
    std::unique_lock<std::mutex> l(lock_);
    not_full_.wait(l, [this] { return items_.size() < capacity_ || shutdown_; });
    if (shutdown_) return false;
    items_.push_back(v);
    not_empty_.notify_one();
    return true;
  }

  bool BlockingGet(T* out) {
    std::unique_lock<std::mutex> l(lock_);
    not_empty_.wait(l, [this] { return !items_.empty() || shutdown_; });
    if (items_.empty()) return false;
    *out = items_.front();
    items_.pop_front();
    not_full_.notify_one();
    return true;
  }

  void Shutdown() {
    std::lock_guard<std::mutex> l(lock_);
    shutdown_ = true;
    not_empty_.notify_all();
    not_full_.notify_all();
  }

 private:
  const size_t capacity_;
  bool shutdown_ = false;
  std::mutex lock_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  std::deque<T> items_;
};

static const int kCapacity = 1024;
static const int64_t kItemsPerIteration = 200000;

// Each iteration moves kItemsPerIteration items from 'producers' threads to
// 'consumers' threads through a fresh queue of the third argument's
// capacity.
template <typename Queue>
static void QueueThroughput(benchmark::State& state) {
  const int producers = state.range(0);
  const int consumers = state.range(1);
  const int capacity = static_cast<int>(state.range(2));
  for (auto _ : state) {
    Queue q(capacity);
    std::vector<std::thread> threads;
    for (int c = 0; c < consumers; ++c) {
      threads.emplace_back([&q] {
        int64_t v;
        int64_t sum = 0;
        while (q.BlockingGet(&v)) sum += v;
        benchmark::DoNotOptimize(sum);
      });
    }
    std::vector<std::thread> producer_threads;
    for (int p = 0; p < producers; ++p) {
      producer_threads.emplace_back([&q, producers] {
        for (int64_t i = 0; i < kItemsPerIteration / producers; ++i) q.BlockingPut(i);
      });
    }
    for (std::thread& t : producer_threads) t.join();
    q.Shutdown();
    for (std::thread& t : threads) t.join();
  }
  state.SetItemsProcessed(state.iterations() * kItemsPerIteration);
}

static void BM_BlockingQueue(benchmark::State& state) {
  QueueThroughput<BlockingQueue<int64_t>>(state);
}
BENCHMARK(BM_BlockingQueue)
    ->Args({1, 1, kCapacity})
    ->Args({4, 4, kCapacity})
    ->Args({15, 1, 10})
    ->UseRealTime();

static void BM_MinimalQueue(benchmark::State& state) {
  QueueThroughput<MinimalQueue<int64_t>>(state);
}
BENCHMARK(BM_MinimalQueue)
    ->Args({1, 1, kCapacity})
    ->Args({4, 4, kCapacity})
    ->Args({15, 1, 10})
    ->UseRealTime();

}  // namespace orvex

BENCHMARK_MAIN();
