// Copyright (c) the Orvex developers.
//
// Date and time built-ins per row, evaluated as plans evaluate them (a call
// bound by symbol over a slot of each row), each against a hand-written loop
// over the same values:
//  - from_utc_timestamp with a constant zone over Boost's conversion with
//    the zone looked up once (fromutc_over_boost);
//  - months_add over a hand-written civil-calendar month step
//    (months_over_civil);
//  - trunc to month with a constant unit, called over a function context
//    prepared as the UDF call expression prepares it, over a hand-written
//    first-of-month (trunc_over_civil).

#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "benchmarks/paired-run.h"
#include "exprs/timestamp-test-util.h"
#include "exprs/timezone-db.h"
#include "exprs/udf-builtins.h"
#include "runtime/mem-pool.h"
#include "runtime/mem-tracker.h"
#include "udf/udf-internal.h"

namespace orvex {
namespace {

constexpr int kRows = 1024;

struct Fixture {
  Fixture() : env({ColumnType(TYPE_TIMESTAMP), ColumnType(TYPE_INT)}, "2014-03-05 13:07:09") {
    std::mt19937 rng(7);
    for (int i = 0; i < kRows; ++i) {
      int64_t secs = 946684800 + static_cast<int64_t>(rng() % (30LL * 365 * 86400));
      values.emplace_back(secs, static_cast<int64_t>(rng() % 1000000000));
      rows.emplace_back(new BuiltinRow(env));
      rows.back()->Set(0, values.back());
      rows.back()->Set(1, 1);
    }
  }
  Expr* Call(const std::string& name, const std::vector<expr_test::N>& args) {
    Status status;
    Expr* e = env.Call(name, args, &status);
    CHECK(status.ok()) << status.GetErrorMsg();
    return e;
  }

  BuiltinTestEnv env;
  std::vector<TimestampValue> values;
  std::vector<std::unique_ptr<BuiltinRow>> rows;
};

Fixture* GetFixture() {
  static Fixture* fixture = new Fixture();
  return fixture;
}

void BM_FromUtcConstantZone(benchmark::State& state) {
  Fixture* f = GetFixture();
  Expr* e = f->Call("from_utc_timestamp",
                    {f->env.SlotArg(0), expr_test::Str("America/New_York")});
  int64_t sink = 0;
  auto subject = [&] {
    for (auto& row : f->rows) {
      void* v = e->GetValue(row->row());
      sink += static_cast<TimestampValue*>(v)->date();
    }
  };
  TimezonePtr zone = TimezoneDatabase::FindTimezone("America/New_York", f->values[0]);
  auto peer = [&] {
    for (const TimestampValue& ts : f->values) {
      boost::posix_time::ptime utc(ts.get_date(), ts.get_time());
      boost::local_time::local_date_time local(utc, zone);
      TimestampValue out(local.local_time());
      sink += out.date();
    }
  };
  RunPaired(state, "fromutc_over_boost", kRows, subject, peer);
  benchmark::DoNotOptimize(sink);
}
BENCHMARK(BM_FromUtcConstantZone);

// The day number one month on: the day is kept and lowered to the target
// month's last day, and a month's last day stays the last day.
inline uint32_t AddOneMonth(uint32_t day_number) {
  int y, m, d;
  TimestampValue::CivilFromDayNumber(day_number, &y, &m, &d);
  bool last = d == TimestampValue::DaysInMonth(y, m);
  if (++m > 12) m = 1, ++y;
  int end = TimestampValue::DaysInMonth(y, m);
  return static_cast<uint32_t>(TimestampValue::DayNumber(y, m, last || d > end ? end : d));
}

void BM_DateAddSubMonths(benchmark::State& state) {
  Fixture* f = GetFixture();
  Expr* e = f->Call("months_add", {f->env.SlotArg(0), f->env.SlotArg(1)});
  int64_t sink = 0;
  auto subject = [&] {
    for (auto& row : f->rows) {
      void* v = e->GetValue(row->row());
      sink += static_cast<TimestampValue*>(v)->date();
    }
  };
  auto peer = [&] {
    for (const TimestampValue& ts : f->values) {
      TimestampValue out(boost::gregorian::date(AddOneMonth(ts.date())), ts.get_time());
      sink += out.date();
    }
  };
  RunPaired(state, "months_over_civil", kRows, subject, peer);
  benchmark::DoNotOptimize(sink);
}
BENCHMARK(BM_DateAddSubMonths);

void BM_TruncMonth(benchmark::State& state) {
  Fixture* f = GetFixture();
  std::vector<orvex_udf::TimestampVal> vals(f->values.size());
  for (size_t i = 0; i < f->values.size(); ++i) f->values[i].ToTimestampVal(&vals[i]);
  MemTracker tracker;
  MemPool pool(&tracker);
  std::unique_ptr<orvex_udf::FunctionContext> ctx(
      FunctionContextImpl::CreateContext(nullptr, &pool, {}));
  const char unit_text[] = "month";
  orvex_udf::StringVal unit(reinterpret_cast<uint8_t*>(const_cast<char*>(unit_text)),
                            sizeof(unit_text) - 1);
  ctx->impl()->SetConstantArgs({nullptr, &unit});
  UdfBuiltins::TruncPrepare(ctx.get(), orvex_udf::FunctionContext::EXPR_SCOPE);
  CHECK(!ctx->has_error());
  int64_t sink = 0;
  auto subject = [&] {
    for (const orvex_udf::TimestampVal& v : vals) {
      sink += UdfBuiltins::Trunc(ctx.get(), v, unit).date;
    }
  };
  auto peer = [&] {
    for (const TimestampValue& ts : f->values) {
      int y, m, d;
      TimestampValue::CivilFromDayNumber(ts.date(), &y, &m, &d);
      sink += TimestampValue::DayNumber(y, m, 1);
    }
  };
  RunPaired(state, "trunc_over_civil", kRows, subject, peer);
  benchmark::DoNotOptimize(sink);
  UdfBuiltins::TruncClose(ctx.get(), orvex_udf::FunctionContext::EXPR_SCOPE);
  ctx->impl()->Close();
  ctx.reset();
  pool.FreeAll();
}
BENCHMARK(BM_TruncMonth);

}  // namespace
}  // namespace orvex

BENCHMARK_MAIN();
