// Copyright (c) the Orvex developers.
//
// A subject and its peer measured in one benchmark: each iteration runs one
// step of each, alternating which goes first, each timed on its own. On a
// busy machine both then see the same load, and the ratio of their times
// says more than two benchmarks run seconds apart. A step should last a few
// microseconds at least (a batch of calls), so the clock reads between steps
// do not count.
//
// Counters: '<ratio_name>' = subject time / peer time (below 1: the subject
// is faster), and the time per item of each side in nanoseconds
// ("subject_ns", "peer_ns").

#ifndef ORVEX_BENCHMARKS_PAIRED_RUN_H
#define ORVEX_BENCHMARKS_PAIRED_RUN_H

#include <chrono>
#include <cstdint>

#include <benchmark/benchmark.h>

namespace orvex {

template <typename Subject, typename Peer>
void RunPaired(benchmark::State& state, const char* ratio_name, int64_t items_per_step,
               Subject subject, Peer peer) {
  using Clock = std::chrono::steady_clock;
  Clock::duration subject_time{0};
  Clock::duration peer_time{0};
  bool subject_first = true;
  for (auto _ : state) {
    for (int turn = 0; turn < 2; ++turn) {
      const bool run_subject = (turn == 0) == subject_first;
      Clock::time_point start = Clock::now();
      if (run_subject) {
        subject();
        subject_time += Clock::now() - start;
      } else {
        peer();
        peer_time += Clock::now() - start;
      }
    }
    subject_first = !subject_first;
  }
  const double items = static_cast<double>(state.iterations()) * items_per_step;
  const double subject_ns =
      std::chrono::duration<double, std::nano>(subject_time).count();
  const double peer_ns = std::chrono::duration<double, std::nano>(peer_time).count();
  state.counters[ratio_name] = peer_ns > 0 ? subject_ns / peer_ns : 0;
  state.counters["subject_ns"] = items > 0 ? subject_ns / items : 0;
  state.counters["peer_ns"] = items > 0 ? peer_ns / items : 0;
}

}  // namespace orvex

#endif
