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

// As RunPaired with a second peer: the three run in turn, each step in a
// rotated order, so that each goes first, second and third equally often.
// Counters '<ratio_name>' (subject over peer), '<second_ratio_name>'
// (subject over the second peer), "subject_ns", "peer_ns", "peer2_ns".
template <typename Subject, typename Peer, typename Peer2>
void RunPairedWithSecondPeer(benchmark::State& state, const char* ratio_name,
                             const char* second_ratio_name, int64_t items_per_step,
                             Subject subject, Peer peer, Peer2 peer2) {
  using Clock = std::chrono::steady_clock;
  Clock::duration times[3] = {Clock::duration{0}, Clock::duration{0}, Clock::duration{0}};
  int first = 0;
  for (auto _ : state) {
    for (int turn = 0; turn < 3; ++turn) {
      const int side = (first + turn) % 3;
      Clock::time_point start = Clock::now();
      if (side == 0) {
        subject();
      } else if (side == 1) {
        peer();
      } else {
        peer2();
      }
      times[side] += Clock::now() - start;
    }
    first = (first + 1) % 3;
  }
  const double items = static_cast<double>(state.iterations()) * items_per_step;
  double ns[3];
  for (int i = 0; i < 3; ++i) ns[i] = std::chrono::duration<double, std::nano>(times[i]).count();
  state.counters[ratio_name] = ns[1] > 0 ? ns[0] / ns[1] : 0;
  state.counters[second_ratio_name] = ns[2] > 0 ? ns[0] / ns[2] : 0;
  state.counters["subject_ns"] = items > 0 ? ns[0] / items : 0;
  state.counters["peer_ns"] = items > 0 ? ns[1] / items : 0;
  state.counters["peer2_ns"] = items > 0 ? ns[2] / items : 0;
}

}  // namespace orvex

#endif
