// Copyright (c) the Orvex developers.

#include "exprs/timestamp-functions.h"

#include <exception>
#include <string>

#include <boost/date_time/gregorian/gregorian.hpp>
#include <boost/date_time/local_time/local_time.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <glog/logging.h>

#include "exprs/expr.h"
#include "exprs/function-call.h"
#include "exprs/timezone-db.h"
#include "runtime/timestamp-parse-util.h"

namespace gr = boost::gregorian;
namespace pt = boost::posix_time;
namespace lt = boost::local_time;

namespace orvex {

const StringValue TimestampFunctions::MONDAY("Monday");
const StringValue TimestampFunctions::TUESDAY("Tuesday");
const StringValue TimestampFunctions::WEDNESDAY("Wednesday");
const StringValue TimestampFunctions::THURSDAY("Thursday");
const StringValue TimestampFunctions::FRIDAY("Friday");
const StringValue TimestampFunctions::SATURDAY("Saturday");
const StringValue TimestampFunctions::SUNDAY("Sunday");

namespace {

template <class T>
T* Arg(Expr* e, int i, TupleRow* row) {
  return static_cast<T*>(e->GetChild(i)->GetValue(row));
}

bool HasDate(const TimestampValue& ts) { return !ts.get_date().is_special(); }
bool HasTime(const TimestampValue& ts) { return !ts.get_time().is_special(); }

// The argument as a timestamp with a date, or null.
const TimestampValue* DatedArg(Expr* e, int i, TupleRow* row) {
  const TimestampValue* ts = Arg<TimestampValue>(e, i, row);
  return ts != nullptr && HasDate(*ts) ? ts : nullptr;
}

void* SetInt(ExprValue* result, int value) { return result->Set(static_cast<int32_t>(value)); }

// A field of the one argument's date; NULL without a date.
template <typename FIELD>
void* DateField(Expr* e, TupleRow* row, ExprValue* result, FIELD field) {
  DCHECK_EQ(e->GetNumChildren(), 1);
  const TimestampValue* ts = DatedArg(e, 0, row);
  return ts == nullptr ? nullptr : SetInt(result, static_cast<int>(field(ts->get_date())));
}

// A field of the one argument's time of day (whole seconds); NULL without
// one, whatever the date.
template <typename FIELD>
void* TimeField(Expr* e, TupleRow* row, ExprValue* result, FIELD field) {
  DCHECK_EQ(e->GetNumChildren(), 1);
  const TimestampValue* ts = Arg<TimestampValue>(e, 0, row);
  if (ts == nullptr || !HasTime(*ts)) return nullptr;
  return SetInt(result, static_cast<int>(field(ts->get_time())));
}

// Seconds since the epoch as the INT result: the low 32 bits of the count.
void* SetUnixSeconds(ExprValue* result, const TimestampValue& ts) {
  if (!HasDate(ts)) return nullptr;
  pt::ptime p;
  ts.ToPtime(&p);
  if (p.is_special()) return nullptr;
  return SetInt(result, static_cast<int32_t>(static_cast<uint32_t>(orvex::to_time_t(p))));
}

// The call's format context, ready for this row: a constant format was
// tokenised when the call was prepared, any other is tokenised here. Null
// when the row's result is NULL.
DateTimeFormatContext* RowFormat(Expr* e, TupleRow* row) {
  DateTimeFormatContext* ctx = static_cast<FunctionCall*>(e)->GetDateTimeFormatCtx();
  if (ctx == nullptr) return nullptr;
  if (e->GetChild(1)->IsConstant()) return ctx;
  StringValue* format = Arg<StringValue>(e, 1, row);
  if (format == nullptr || format->len == 0) return nullptr;
  ctx->Reset(format->ptr, format->len);
  if (!TimestampParser::ParseFormatTokens(ctx)) {
    TimestampFunctions::ReportBadFormat(format);
    return nullptr;
  }
  return ctx;
}

// Day numbers of the calendar a timestamp holds, and of its first
// (1400-01-01) and last (9999-12-31) days.
constexpr int64_t kMinDay = TimestampValue::MIN_DAY_NUMBER;
constexpr int64_t kMaxDay = TimestampValue::MAX_DAY_NUMBER;
// Days and months of the whole calendar: counts beyond them land outside it
// whatever the start, and are refused before they could overflow.
constexpr int64_t kCalendarDays = kMaxDay - kMinDay;
constexpr int64_t kCalendarMonths = (9999 - 1400 + 1) * 12;

// 'd' moved by 'months' by Boost's month rule: the last day of a month
// stays the last day, any other day is kept and lowered to the target
// month's last day. False outside the calendar.
bool AddMonths(const gr::date& d, int64_t months, gr::date* out) {
  if (months > kCalendarMonths || months < -kCalendarMonths) return false;
  int year, month, day;
  TimestampValue::CivilFromDayNumber(d.day_number(), &year, &month, &day);
  bool last_day = day == TimestampValue::DaysInMonth(year, month);
  int64_t index = static_cast<int64_t>(year) * 12 + (month - 1) + months;
  int64_t new_year = index >= 0 ? index / 12 : (index - 11) / 12;
  int new_month = static_cast<int>(index - new_year * 12) + 1;
  if (new_year < 1400 || new_year > 9999) return false;
  int last = TimestampValue::DaysInMonth(static_cast<int>(new_year), new_month);
  int new_day = last_day || day > last ? last : day;
  *out = gr::date(static_cast<gr::date::date_int_type>(
      TimestampValue::DayNumber(static_cast<int>(new_year), new_month, new_day)));
  return true;
}

bool AddDays(const gr::date& d, int64_t days, gr::date* out) {
  if (days > kCalendarDays || days < -kCalendarDays) return false;
  int64_t day = static_cast<int64_t>(d.day_number()) + days;
  if (day < kMinDay || day > kMaxDay) return false;
  *out = gr::date(static_cast<gr::date::date_int_type>(day));
  return true;
}

// The count of units (months or days) a duration type stands for per count.
template <class UNIT>
struct DateUnit;
template <>
struct DateUnit<boost::date_time::years_duration<gr::greg_durations_config>> {
  static constexpr bool MONTHS = true;
  static constexpr int64_t PER_COUNT = 12;
};
template <>
struct DateUnit<boost::date_time::months_duration<gr::greg_durations_config>> {
  static constexpr bool MONTHS = true;
  static constexpr int64_t PER_COUNT = 1;
};
template <>
struct DateUnit<gr::weeks_duration> {
  static constexpr bool MONTHS = false;
  static constexpr int64_t PER_COUNT = 7;
};
template <>
struct DateUnit<gr::date_duration> {
  static constexpr bool MONTHS = false;
  static constexpr int64_t PER_COUNT = 1;
};

// The result of a zone conversion: a time that has no instant (a skipped or
// repeated local time) is not-a-date-time, one beyond the calendar NULL.
void* SetConverted(ExprValue* result, const pt::ptime& t) {
  if (t.is_special()) return result->Set(TimestampValue(t));
  TimestampValue value(t);
  return HasDate(value) ? result->Set(value) : nullptr;
}

// A zone name the database does not hold is logged once per call site: the
// row's result is its input either way, and a line per row of a long scan
// would fill the log.
void LogUnknownZone(Expr* e, const std::string& tz) {
  if (static_cast<FunctionCall*>(e)->FirstUnknownTimezone()) {
    LOG(ERROR) << "Unknown timezone '" << tz << "'";
  }
}

}  // namespace

void TimestampFunctions::ReportBadFormat(StringValue* format) {}

void* TimestampFunctions::Unix(Expr* e, TupleRow* row) {
  int n = e->GetNumChildren();
  DCHECK_LE(n, 2);
  if (n == 0) return SetUnixSeconds(&e->result_, e->result_.timestamp_val);
  if (n == 1) {
    const TimestampValue* ts = Arg<TimestampValue>(e, 0, row);
    return ts == nullptr ? nullptr : SetUnixSeconds(&e->result_, *ts);
  }
  StringValue* text = Arg<StringValue>(e, 0, row);
  if (text == nullptr || text->len == 0) return nullptr;
  DateTimeFormatContext* ctx = RowFormat(e, row);
  if (ctx == nullptr) return nullptr;
  return SetUnixSeconds(&e->result_, TimestampValue(text->ptr, text->len, *ctx));
}

void* TimestampFunctions::UnixFromString(Expr* e, TupleRow* row) {
  DCHECK_EQ(e->GetNumChildren(), 1);
  StringValue* text = Arg<StringValue>(e, 0, row);
  if (text == nullptr) return nullptr;
  return SetUnixSeconds(&e->result_, TimestampValue(text->ptr, text->len));
}

template <class TIME>
void* TimestampFunctions::FromUnix(Expr* e, TupleRow* row) {
  int n = e->GetNumChildren();
  DCHECK(n == 1 || n == 2) << n;
  TIME* seconds = Arg<TIME>(e, 0, row);
  if (seconds == nullptr) return nullptr;
  TimestampValue ts(static_cast<int64_t>(*seconds));
  // Counts that leave the calendar have no text.
  if (!HasDate(ts)) return nullptr;
  if (n == 1) {
    e->result_.SetStringVal(ts.DebugString());
    return &e->result_.string_val;
  }
  DateTimeFormatContext* ctx = RowFormat(e, row);
  if (ctx == nullptr) return nullptr;
  std::string& buffer = e->result_.string_copy;
  buffer.resize(ctx->fmt_out_len + 1);
  int written = ts.Format(*ctx, static_cast<int>(buffer.size()), &buffer[0]);
  if (written < 1) return nullptr;
  e->result_.string_val.ptr = &buffer[0];
  e->result_.string_val.len = written;
  return &e->result_.string_val;
}

void* TimestampFunctions::Year(Expr* e, TupleRow* row) {
  return DateField(e, row, &e->result_, [](const gr::date& d) { return int{d.year()}; });
}

void* TimestampFunctions::Month(Expr* e, TupleRow* row) {
  return DateField(e, row, &e->result_, [](const gr::date& d) { return int{d.month()}; });
}

void* TimestampFunctions::DayOfMonth(Expr* e, TupleRow* row) {
  return DateField(e, row, &e->result_, [](const gr::date& d) { return int{d.day()}; });
}

void* TimestampFunctions::DayOfYear(Expr* e, TupleRow* row) {
  return DateField(e, row, &e->result_, [](const gr::date& d) { return int{d.day_of_year()}; });
}

void* TimestampFunctions::WeekOfYear(Expr* e, TupleRow* row) {
  return DateField(e, row, &e->result_, [](const gr::date& d) { return d.week_number(); });
}

void* TimestampFunctions::DayOfWeek(Expr* e, TupleRow* row) {
  return DateField(e, row, &e->result_,
                   [](const gr::date& d) { return d.day_of_week().as_number() + 1; });
}

void* TimestampFunctions::DayName(Expr* e, TupleRow* row) {
  if (DayOfWeek(e, row) == nullptr) return nullptr;
  static const StringValue* const kNames[] = {&SUNDAY,   &MONDAY, &TUESDAY, &WEDNESDAY,
                                              &THURSDAY, &FRIDAY, &SATURDAY};
  e->result_.string_val = *kNames[e->result_.int_val - 1];
  return &e->result_.string_val;
}

void* TimestampFunctions::Hour(Expr* e, TupleRow* row) {
  return TimeField(e, row, &e->result_, [](const pt::time_duration& t) { return t.hours(); });
}

void* TimestampFunctions::Minute(Expr* e, TupleRow* row) {
  return TimeField(e, row, &e->result_, [](const pt::time_duration& t) { return t.minutes(); });
}

void* TimestampFunctions::Second(Expr* e, TupleRow* row) {
  return TimeField(e, row, &e->result_, [](const pt::time_duration& t) { return t.seconds(); });
}

void* TimestampFunctions::ToDate(Expr* e, TupleRow* row) {
  DCHECK_EQ(e->GetNumChildren(), 1);
  const TimestampValue* ts = Arg<TimestampValue>(e, 0, row);
  if (ts == nullptr) return nullptr;
  e->result_.SetStringVal(gr::to_iso_extended_string(ts->get_date()));
  return &e->result_.string_val;
}

void* TimestampFunctions::DateDiff(Expr* e, TupleRow* row) {
  DCHECK_EQ(e->GetNumChildren(), 2);
  const TimestampValue* first = DatedArg(e, 0, row);
  const TimestampValue* second = DatedArg(e, 1, row);
  if (first == nullptr || second == nullptr) return nullptr;
  return SetInt(&e->result_, static_cast<int>(static_cast<int64_t>(first->get_date().day_number()) -
                                    second->get_date().day_number()));
}

void* TimestampFunctions::Now(Expr* e, TupleRow* row) {
  DCHECK_EQ(e->GetNumChildren(), 0);
  CHECK(HasDate(e->result_.timestamp_val));
  return &e->result_.timestamp_val;
}

// The shared frame of FromUtc and ToUtc: NULL in, NULL out; an unknown zone
// leaves the time as it is; 'convert' maps the time through the zone.
template <typename Convert>
static void* ConvertThroughZone(Expr* e, ExprValue* result, TupleRow* row, Convert convert) {
  DCHECK_EQ(e->GetNumChildren(), 2);
  const TimestampValue* ts = Arg<TimestampValue>(e, 0, row);
  StringValue* tz = Arg<StringValue>(e, 1, row);
  if (ts == nullptr || tz == nullptr || !HasDate(*ts)) return nullptr;
  std::string name(tz->ptr, tz->len);
  TimezonePtr zone = TimezoneDatabase::FindTimezone(name, *ts);
  if (zone == nullptr) {
    LogUnknownZone(e, name);
    return result->Set(*ts);
  }
  // Boost throws when the converted time leaves its calendar (1400 to 9999).
  try {
    return convert(*ts, zone);
  } catch (const std::exception&) {
    return nullptr;
  }
}

void* TimestampFunctions::FromUtc(Expr* e, TupleRow* row) {
  return ConvertThroughZone(e, &e->result_, row, [e](const TimestampValue& ts, const TimezonePtr& zone) -> void* {
    pt::ptime utc;
    ts.ToPtime(&utc);
    if (utc.is_special()) return nullptr;
    lt::local_date_time local(utc, zone);
    return SetConverted(&e->result_, local.local_time());
  });
}

void* TimestampFunctions::ToUtc(Expr* e, TupleRow* row) {
  return ConvertThroughZone(e, &e->result_, row, [e](const TimestampValue& ts, const TimezonePtr& zone) -> void* {
    if (!HasTime(ts)) return nullptr;
    lt::local_date_time local(ts.get_date(), ts.get_time(), zone,
                              lt::local_date_time::NOT_DATE_TIME_ON_ERROR);
    return SetConverted(&e->result_, local.utc_time());
  });
}

template <bool ISADD, class VALTYPE, class UNIT>
void* TimestampFunctions::DateAddSub(Expr* e, TupleRow* row) {
  DCHECK_EQ(e->GetNumChildren(), 2);
  const TimestampValue* ts = Arg<TimestampValue>(e, 0, row);
  VALTYPE* count = Arg<VALTYPE>(e, 1, row);
  if (ts == nullptr || count == nullptr || !HasDate(*ts)) return nullptr;
  // In 128 bits: the negation and the scaling of any long count are exact.
  __int128 units = static_cast<__int128>(*count) * DateUnit<UNIT>::PER_COUNT;
  if (!ISADD) units = -units;
  // Beyond the calendar's span whatever the start; checked before the count
  // is narrowed to 64 bits.
  if (units > kCalendarDays || units < -kCalendarDays) return nullptr;
  gr::date result;
  bool in_range = DateUnit<UNIT>::MONTHS
                      ? AddMonths(ts->get_date(), static_cast<int64_t>(units), &result)
                      : AddDays(ts->get_date(), static_cast<int64_t>(units), &result);
  if (!in_range) return nullptr;
  return e->result_.Set(TimestampValue(result, ts->get_time()));
}

template <bool ISADD, class VALTYPE, class UNIT>
void* TimestampFunctions::TimeAddSub(Expr* e, TupleRow* row) {
  DCHECK_EQ(e->GetNumChildren(), 2);
  const TimestampValue* ts = Arg<TimestampValue>(e, 0, row);
  VALTYPE* count = Arg<VALTYPE>(e, 1, row);
  if (ts == nullptr || count == nullptr || !HasDate(*ts) || !HasTime(*ts)) return nullptr;
  static const int64_t unit_nanos = UNIT(1).total_nanoseconds();
  // The instant and the step in nanoseconds since the epoch, in 128 bits: a
  // long count of hours overflows 64 bits, and Boost's own arithmetic with
  // it silently wraps.
  __int128 step = static_cast<__int128>(*count) * unit_nanos;
  __int128 nanos =
      static_cast<__int128>(static_cast<int64_t>(ts->get_date().day_number()) -
                            TimestampValue::UNIX_EPOCH_DAY_NUMBER) *
          TimestampValue::NANOS_PER_DAY +
      ts->get_time().total_nanoseconds();
  nanos += ISADD ? step : -step;
  __int128 seconds = nanos / TimestampValue::NANOS_PER_SECOND;
  // Every instant of the calendar lies within its span of the epoch; beyond
  // it the seconds might not even fit 64 bits.
  constexpr int64_t kSpanSeconds = (kCalendarDays + 1) * 86400;
  if (seconds > kSpanSeconds || seconds < -kSpanSeconds) return nullptr;
  TimestampValue result(static_cast<int64_t>(seconds),
                        static_cast<int64_t>(nanos % TimestampValue::NANOS_PER_SECOND));
  if (!HasDate(result)) return nullptr;
  return e->result_.Set(result);
}

// Every instantiation the planner can name.
template void* TimestampFunctions::FromUnix<int>(Expr* e, TupleRow* row);
template void* TimestampFunctions::FromUnix<long>(Expr* e, TupleRow* row);

#define ORVEX_INSTANTIATE_ADD_SUB(FN, UNIT)                                      \
  template void* TimestampFunctions::FN<true, int, UNIT>(Expr * e, TupleRow * row);  \
  template void* TimestampFunctions::FN<false, int, UNIT>(Expr * e, TupleRow * row); \
  template void* TimestampFunctions::FN<true, long, UNIT>(Expr * e, TupleRow * row); \
  template void* TimestampFunctions::FN<false, long, UNIT>(Expr * e, TupleRow * row);

ORVEX_INSTANTIATE_ADD_SUB(DateAddSub, boost::date_time::years_duration<gr::greg_durations_config>)
ORVEX_INSTANTIATE_ADD_SUB(DateAddSub, boost::date_time::months_duration<gr::greg_durations_config>)
ORVEX_INSTANTIATE_ADD_SUB(DateAddSub, gr::weeks_duration)
ORVEX_INSTANTIATE_ADD_SUB(DateAddSub, gr::date_duration)
ORVEX_INSTANTIATE_ADD_SUB(TimeAddSub, pt::hours)
ORVEX_INSTANTIATE_ADD_SUB(TimeAddSub, pt::minutes)
ORVEX_INSTANTIATE_ADD_SUB(TimeAddSub, pt::seconds)
ORVEX_INSTANTIATE_ADD_SUB(TimeAddSub, pt::milliseconds)
ORVEX_INSTANTIATE_ADD_SUB(TimeAddSub, pt::microseconds)
ORVEX_INSTANTIATE_ADD_SUB(TimeAddSub, pt::nanoseconds)

#undef ORVEX_INSTANTIATE_ADD_SUB

}  // namespace orvex
