// Copyright (c) the Orvex developers.
//
// String built-ins as a fragment evaluates them, row by row through the
// expression's GetValue over a STRING slot, against hand-written C++ doing
// the same work on the same strings: substr(s, 3, 10), a view into the
// row; concat(s, '-', s), built in the expression's own string; and
// regexp_replace(s, '[0-9]+', '#') with its constant pattern compiled once.

#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/regex.hpp>
#include <glog/logging.h>

#include "benchmarks/paired-run.h"
#include "exprs/builtin-test-util.h"

namespace orvex {
namespace {

constexpr int kRows = 4096;

// Rows of one STRING slot: letters and digits, 8 to 40 bytes.
struct Rows {
  BuiltinCaller caller;
  std::vector<Tuple*> tuples;
  std::vector<StringValue> strings;

  // A call whose first argument is the row's string, the others constants.
  Expr* Call(const std::string& fn, const std::vector<TestArg>& constants) {
    std::vector<TestArg> args = {TestArg::Str("sample")};
    args.insert(args.end(), constants.begin(), constants.end());
    Expr* e = caller.Call(fn, args, true, nullptr, 1);
    CHECK(e != nullptr) << fn;
    if (tuples.empty()) Fill();
    return e;
  }

  void Fill() {
    std::mt19937 rng(7);
    const std::string chars = "abcdefghijklmnopqrstuvwxyz0123456789";
    for (int i = 0; i < kRows; ++i) {
      std::string s(8 + rng() % 33, ' ');
      for (char& c : s) c = chars[rng() % chars.size()];
      tuples.push_back(caller.MakeTuple({TestArg::Str(s)}));
      strings.push_back(caller.slot_string(0));
    }
  }

  const StringValue* Eval(Expr* e, int i) {
    return static_cast<const StringValue*>(e->GetValue(reinterpret_cast<TupleRow*>(&tuples[i])));
  }

  // The subject's step: every row once; the sum of the result lengths.
  int64_t EvalAll(Expr* e) {
    int64_t sum = 0;
    for (int i = 0; i < kRows; ++i) sum += Eval(e, i)->len;
    return sum;
  }
};

Rows& GetRows() {
  static Rows* rows = new Rows();
  return *rows;
}

void BM_Substring(benchmark::State& state) {
  Rows& rows = GetRows();
  Expr* e = rows.Call("substr", {TestArg::Int(3), TestArg::Int(10)});
  int64_t sink = 0;
  auto subject = [&] { sink += rows.EvalAll(e); };
  auto peer = [&] {
    for (int i = 0; i < kRows; ++i) {
      const StringValue& s = rows.strings[i];
      StringValue view;
      if (s.len >= 3) view = StringValue(s.ptr + 2, std::min(10, s.len - 2));
      benchmark::DoNotOptimize(view);
      sink += view.len;
    }
  };
  RunPaired(state, "substr_over_hand", kRows, subject, peer);
  benchmark::DoNotOptimize(sink);
}

void BM_Concat(benchmark::State& state) {
  Rows& rows = GetRows();
  Expr* e = rows.Call("concat", {TestArg::Str("-"), TestArg::Str("sample")});
  // The third argument is a constant here; the peer appends the same one.
  std::string out;
  int64_t sink = 0;
  auto subject = [&] { sink += rows.EvalAll(e); };
  auto peer = [&] {
    for (int i = 0; i < kRows; ++i) {
      const StringValue& s = rows.strings[i];
      out.resize(s.len + 7);
      memcpy(&out[0], s.ptr, s.len);
      memcpy(&out[s.len], "-sample", 7);
      benchmark::DoNotOptimize(out.data());
      sink += out.size();
    }
  };
  RunPaired(state, "concat_over_hand", kRows, subject, peer);
  benchmark::DoNotOptimize(sink);
}

void BM_RegexpReplace(benchmark::State& state) {
  Rows& rows = GetRows();
  Expr* e = rows.Call("regexp_replace", {TestArg::Str("[0-9]+"), TestArg::Str("#")});
  const boost::regex re("[0-9]+", boost::regex::extended);
  const std::string replacement = "#";
  std::string out;
  // Same results first.
  for (int i = 0; i < kRows; ++i) {
    out.clear();
    boost::regex_replace(std::back_inserter(out), rows.strings[i].ptr,
                         rows.strings[i].ptr + rows.strings[i].len, re, replacement);
    CHECK_EQ(out, rows.Eval(e, i)->DebugString());
  }
  int64_t sink = 0;
  auto subject = [&] { sink += rows.EvalAll(e); };
  auto peer = [&] {
    for (int i = 0; i < kRows; ++i) {
      const StringValue& s = rows.strings[i];
      out.clear();
      boost::regex_replace(std::back_inserter(out), s.ptr, s.ptr + s.len, re, replacement);
      sink += out.size();
    }
  };
  RunPaired(state, "regexp_replace_over_hand", kRows, subject, peer);
  benchmark::DoNotOptimize(sink);
}

BENCHMARK(BM_Substring);
BENCHMARK(BM_Concat);
BENCHMARK(BM_RegexpReplace);

}  // namespace
}  // namespace orvex

BENCHMARK_MAIN();
