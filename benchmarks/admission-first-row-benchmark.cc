// Copyright (c) the Orvex developers.
//
// What admission control adds to a statement's start: the time from
// ExecuteStatement to the first row of a one-row statement, typed by the
// Python HiveServer2 client (Debian's Thrift library), on an orvexd that
// admits through its request pool (limits set, so every decision is taken)
// and on the same build started with --disable_admission_control over the
// same warehouse. Each iteration runs the client's 20-statement median on
// both daemons, alternating which goes first.
// Counter 'vs_no_admission' = median with admission / median without
// (goal <= 1.1); "admitted_ms" and "unadmitted_ms".
//
//   build/rel/benchmarks/admission-first-row-benchmark

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "benchmarks/daemon-client.h"
#include "service/hs2-client-tests/e2e-daemon.h"

namespace orvex {
namespace e2e {
namespace {

const char* kSql = "SELECT id, name FROM shop.customers WHERE id = 7";

struct Env {
  Warehouse warehouse;
  Daemon admitting;
  Daemon unadmitted;
  std::string error;
};

Env* env = nullptr;

Env* Setup() {
  if (env != nullptr) return env;
  env = new Env();
  env->error = env->warehouse.Create(10);
  if (env->error.empty()) {
    env->error = env->admitting.Start(
        env->warehouse, {"--default_pool_max_requests=200", "--default_pool_max_queued=200",
                         "--default_pool_mem_limit=100g"});
  }
  if (env->error.empty()) {
    env->error = env->unadmitted.Start(env->warehouse, {"--disable_admission_control"});
  }
  return env;
}

// The client's median seconds to the first row on 'port', or -1.
double FirstRow(int port, std::string* out) {
  *out = Capture("/usr/bin/python3 " + Quote(std::string(ORVEX_BENCHMARKS_DIR) + "/hs2/round-trips.py") +
                 " " + Quote(ORVEX_CLIENT_PY) + " " + std::to_string(port) + " first-row " +
                 Quote(kSql) + " 2>&1");
  std::istringstream in(*out);
  double s = -1;
  if (!(in >> s)) return -1;
  return s;
}

void BM_FirstRowWithAdmission(benchmark::State& state) {
  Env* e = Setup();
  if (!e->error.empty()) {
    state.SkipWithError(e->error.c_str());
    return;
  }
  std::string out;
  // Both planners warmed up before anything is timed.
  if (FirstRow(e->admitting.hs2_port(), &out) < 0 || FirstRow(e->unadmitted.hs2_port(), &out) < 0) {
    state.SkipWithError(("client: " + out).c_str());
    return;
  }
  std::vector<double> with, without;
  bool admitting_first = true;
  for (auto _ : state) {
    for (int turn = 0; turn < 2; ++turn) {
      const bool admitting = (turn == 0) == admitting_first;
      double s = FirstRow(admitting ? e->admitting.hs2_port() : e->unadmitted.hs2_port(), &out);
      if (s < 0) {
        state.SkipWithError(("client: " + out).c_str());
        return;
      }
      (admitting ? with : without).push_back(s);
    }
    admitting_first = !admitting_first;
    state.SetIterationTime(with.back());
  }
  std::sort(with.begin(), with.end());
  std::sort(without.begin(), without.end());
  const double a = with[with.size() / 2], b = without[without.size() / 2];
  state.counters["admitted_ms"] = a * 1000;
  state.counters["unadmitted_ms"] = b * 1000;
  state.counters["vs_no_admission"] = b > 0 ? a / b : 0;
}
BENCHMARK(BM_FirstRowWithAdmission)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace e2e
}  // namespace orvex

// Deleting the environment stops both daemons.
int main(int argc, char** argv) { return orvex::e2e::RunBenchmarksThenStop(argc, argv, &orvex::e2e::env); }
