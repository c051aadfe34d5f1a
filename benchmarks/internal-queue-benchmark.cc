// Copyright (c) the Orvex developers.
//
// Cost of one Enqueue and one Dequeue on an intrusive queue that holds a few
// hundred elements (no allocation, a spin lock each).

#include <vector>

#include <benchmark/benchmark.h>

#include "util/internal-queue.h"

namespace orvex {

struct Element : public InternalQueue<Element>::Node {
  int value = 0;
};

static void BM_EnqueueDequeue(benchmark::State& state) {
  std::vector<Element> elements(256);
  InternalQueue<Element> q;
  for (Element& e : elements) q.Enqueue(&e);
  for (auto _ : state) {
    Element* e = q.Dequeue();
    benchmark::DoNotOptimize(e);
    q.Enqueue(e);
  }
  while (q.Dequeue() != nullptr) {}
}
BENCHMARK(BM_EnqueueDequeue);

static void BM_RemoveFromTheMiddle(benchmark::State& state) {
  std::vector<Element> elements(256);
  InternalQueue<Element> q;
  for (Element& e : elements) q.Enqueue(&e);
  Element* middle = &elements[128];
  for (auto _ : state) {
    q.Remove(middle);
    q.Enqueue(middle);
  }
  while (q.Dequeue() != nullptr) {}
}
BENCHMARK(BM_RemoveFromTheMiddle);

}  // namespace orvex

BENCHMARK_MAIN();
