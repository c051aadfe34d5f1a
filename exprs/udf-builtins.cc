// Copyright (c) the Orvex developers.

#include "exprs/udf-builtins.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

#include <glog/logging.h>

#include "exprs/string-ops.h"
#include "gutil/strings/substitute.h"
#include "runtime/string-value.h"
#include "util/bit-util.h"

namespace orvex {

using orvex_udf::BigIntVal;
using orvex_udf::BooleanVal;
using orvex_udf::DoubleVal;
using orvex_udf::FunctionContext;
using orvex_udf::IntVal;
using orvex_udf::SmallIntVal;
using orvex_udf::StringVal;
using orvex_udf::TimestampVal;
using orvex_udf::TinyIntVal;

namespace gr = boost::gregorian;
namespace pt = boost::posix_time;

// Implements scalar SQL built-ins over nullable UDF values, from plain math, lower-casing and
// integer limits to the calendar functions Trunc and Extract. That last pair share one scheme for
// their second argument: the Prepare function turns a constant unit into a number kept as function
// state, the row function uses that number or else looks the row's text up, and the Close function
// frees it. Prepare therefore runs before the rows and Close after them. Trunc hands the date to
// one helper per unit, while Extract reads its field straight from the value.
DoubleVal UdfBuiltins::Abs(FunctionContext* context, const DoubleVal& v) {
  if (v.is_null) return v;
  return DoubleVal(fabs(v.val));
}

DoubleVal UdfBuiltins::Pi(FunctionContext* context) { return DoubleVal(M_PI); }

StringVal UdfBuiltins::Lower(FunctionContext* context, const StringVal& str) {
  if (str.is_null) return StringVal::null();
  // Lower-casing goes byte by byte, so the result is exactly as long as the input and one
  // allocation of str.len is enough.
  StringVal result(context, str.len);
  // Null when the context could not allocate (its error is recorded).
  if (result.is_null || str.len == 0) return result;
  string_ops::Lower(StringValue::FromStringVal(str), reinterpret_cast<char*>(result.ptr));
  return result;
}

TinyIntVal UdfBuiltins::MaxTinyInt(FunctionContext* context) {
  return TinyIntVal(std::numeric_limits<int8_t>::max());
}
TinyIntVal UdfBuiltins::MinTinyInt(FunctionContext* context) {
  return TinyIntVal(std::numeric_limits<int8_t>::min());
}
SmallIntVal UdfBuiltins::MaxSmallInt(FunctionContext* context) {
  return SmallIntVal(std::numeric_limits<int16_t>::max());
}
SmallIntVal UdfBuiltins::MinSmallInt(FunctionContext* context) {
  return SmallIntVal(std::numeric_limits<int16_t>::min());
}
IntVal UdfBuiltins::MaxInt(FunctionContext* context) {
  return IntVal(std::numeric_limits<int32_t>::max());
}
IntVal UdfBuiltins::MinInt(FunctionContext* context) {
  return IntVal(std::numeric_limits<int32_t>::min());
}
BigIntVal UdfBuiltins::MaxBigInt(FunctionContext* context) {
  return BigIntVal(std::numeric_limits<int64_t>::max());
}
BigIntVal UdfBuiltins::MinBigInt(FunctionContext* context) {
  return BigIntVal(std::numeric_limits<int64_t>::min());
}

BooleanVal UdfBuiltins::IsNan(FunctionContext* context, const DoubleVal& val) {
  if (val.is_null) return BooleanVal(false);
  return BooleanVal(std::isnan(val.val));
}

BooleanVal UdfBuiltins::IsInf(FunctionContext* context, const DoubleVal& val) {
  if (val.is_null) return BooleanVal(false);
  return BooleanVal(std::isinf(val.val));
}

namespace {

// The accepted texts of each unit, in the order they are tried.
struct UnitText {
  const char* text;
  int32_t unit;
};

// Entries must be lower case, because LookUpUnit folds only the caller's text. Near-identical
// texts differ in meaning: "dd", "ddd" and "j" cut to midnight of the same day, while "d", "dy"
// and "day" go back to Monday.
constexpr UnitText kTruncUnits[] = {
    {"syyyy", TRUNC_YEAR},  {"yyyy", TRUNC_YEAR},    {"year", TRUNC_YEAR},
    {"syear", TRUNC_YEAR},  {"yyy", TRUNC_YEAR},     {"yy", TRUNC_YEAR},
    {"y", TRUNC_YEAR},      {"q", TRUNC_QUARTER},    {"month", TRUNC_MONTH},
    {"mon", TRUNC_MONTH},   {"mm", TRUNC_MONTH},     {"rm", TRUNC_MONTH},
    {"ww", TRUNC_WW},       {"w", TRUNC_W},          {"ddd", TRUNC_DAY},
    {"dd", TRUNC_DAY},      {"j", TRUNC_DAY},        {"day", TRUNC_DAY_OF_WEEK},
    {"dy", TRUNC_DAY_OF_WEEK}, {"d", TRUNC_DAY_OF_WEEK}, {"hh", TRUNC_HOUR},
    {"hh12", TRUNC_HOUR},   {"hh24", TRUNC_HOUR},    {"mi", TRUNC_MINUTE},
};

constexpr UnitText kExtractFields[] = {
    {"year", EXTRACT_YEAR},     {"month", EXTRACT_MONTH},
    {"day", EXTRACT_DAY},       {"hour", EXTRACT_HOUR},
    {"minute", EXTRACT_MINUTE}, {"second", EXTRACT_SECOND},
    {"millisecond", EXTRACT_MILLISECOND}, {"epoch", EXTRACT_EPOCH},
};

// Folds the text to lower case, then scans the table for an entry equal in full. "MON" becomes
// "mon" and yields TRUNC_MONTH, but " mon" yields 0 since blanks are not trimmed. 0 means no
// match, so a table entry must not use it as its unit.
template <size_t N>
int32_t LookUpUnit(FunctionContext* context, const StringVal& text, const UnitText (&table)[N]) {
  const StringVal lower = UdfBuiltins::Lower(context, text);
  if (lower.is_null) return 0;
  for (const UnitText& entry : table) {
    const size_t len = strlen(entry.text);
    // Comparing lengths first keeps "mon" from matching the start of "month", and keeps memcmp
    // within the bytes of the shorter text.
    if (static_cast<size_t>(lower.len) == len && memcmp(lower.ptr, entry.text, len) == 0) {
      return entry.unit;
    }
  }
  return 0;
}

// The text for an error message, as the caller wrote it.
std::string UnitTextForError(const StringVal& text) {
  if (text.is_null || text.ptr == nullptr) return "";
  return std::string(reinterpret_cast<const char*>(text.ptr), text.len);
}

const char kInvalidTruncUnit[] = "Invalid Truncate Unit: $0";
const char kInvalidExtractField[] = "invalid extract field: $0";

// Reads a constant unit once and keeps its number as the context's state;
// an unknown constant fails the query before any row is read.
template <typename ReadFn>
void PrepareUnit(FunctionContext* context, FunctionContext::FunctionStateScope scope,
                 ReadFn read, const char* error_template) {
  // A unit that varies by row leaves no state behind, which is how RowUnit knows to read the text
  // of each row.
  if (!context->IsArgConstant(1)) return;
  const StringVal* text = reinterpret_cast<const StringVal*>(context->GetConstantArg(1));
  // A missing constant is treated as a NULL text, which reads as 0 and is reported below like an
  // unknown unit.
  const StringVal unit_text = text == nullptr ? StringVal::null() : *text;
  const int32_t unit = read(context, unit_text);
  // Both enums keep 0 for their invalid value, so this one test serves either reader.
  if (unit == 0) {
    context->SetError(
        strings::Substitute(error_template, UnitTextForError(unit_text)).c_str());
    return;
  }
  int32_t* state = reinterpret_cast<int32_t*>(context->Allocate(sizeof(int32_t)));
  // Null with the context's error when memory is refused; the query fails.
  if (state == nullptr) return;
  *state = unit;
  // The state is owned by the context's function from here on, until CloseUnit frees it under the
  // same scope.
  context->SetFunctionState(scope, state);
}

void CloseUnit(FunctionContext* context, FunctionContext::FunctionStateScope scope) {
  void* state = context->GetFunctionState(scope);
  // There is nothing to free when the unit was not constant or PrepareUnit stopped early.
  if (state == nullptr) return;
  context->Free(reinterpret_cast<uint8_t*>(state));
  // Clearing the pointer makes a second close return early instead of freeing the same memory
  // twice.
  context->SetFunctionState(scope, nullptr);
}

// The unit of this row: the prepared constant, else the row's text.
template <typename ReadFn>
int32_t RowUnit(FunctionContext* context, const StringVal& text, ReadFn read) {
  const int32_t* state =
      reinterpret_cast<const int32_t*>(context->GetFunctionState(FunctionContext::EXPR_SCOPE));
  // A stored number is never 0, because PrepareUnit rejects that before it allocates. Only the
  // row's own text can therefore come back as invalid.
  if (state != nullptr) return *state;
  // Lower-cased into the context's local memory, which the caller releases
  // after each row.
  return read(context, text);
}

// Builds the date from its day number alone, with no range check here, so callers must pass a day
// inside the calendar.
TimestampValue MidnightOf(uint32_t day_number) {
  return TimestampValue(gr::date(static_cast<gr::date::date_int_type>(day_number)),
                        pt::time_duration(0, 0, 0, 0));
}

// A time of day within one day, as Boost keeps it; false for a special or
// out-of-range one, which has no hour to cut to.
bool ValidTimeOfDay(const pt::time_duration& time) {
  if (time.is_special()) return false;
  const int64_t ticks = time.ticks();
  // The upper bound is exclusive: 00:00:00 is 0 ticks and passes, while 24:00:00 equals
  // NANOS_PER_DAY and is refused.
  return ticks >= 0 && ticks < TimestampValue::NANOS_PER_DAY;
}

}  // namespace

// The cast holds because each number in kTruncUnits is a TruncUnit and the 0 of a failed lookup is
// TRUNC_INVALID.
TruncUnit StrToTruncUnit(FunctionContext* context, const StringVal& unit) {
  return static_cast<TruncUnit>(LookUpUnit(context, unit, kTruncUnits));
}

ExtractField StrToExtractField(FunctionContext* context, const StringVal& field) {
  return static_cast<ExtractField>(LookUpUnit(context, field, kExtractFields));
}

// Steps back 0 to 6 days, given a weekday from 0 to 6. From a Wednesday (3) to Friday (5) the
// difference is -2, which becomes 5, and five days before Wednesday is the previous Friday.
gr::date GoBackToWeekday(const gr::date& date, int weekday) {
  int diff = static_cast<int>(date.day_of_week().as_number()) - weekday;
  if (diff == 0) return date;
  if (diff < 0) diff += 7;
  return date - gr::date_duration(diff);
}

TimestampValue TruncYear(const gr::date& date) {
  return TimestampValue(gr::date(date.year(), 1, 1), pt::time_duration(0, 0, 0, 0));
}

TimestampValue TruncQuarter(const gr::date& date) {
  // Months are shifted to count from 0 so that quarters start at multiples of 3. August gives 7,
  // rounded down to 6, plus 1 is 7: July.
  const int first_month = BitUtil::RoundDown(date.month() - 1, 3) + 1;
  return TimestampValue(gr::date(date.year(), first_month, 1), pt::time_duration(0, 0, 0, 0));
}

TimestampValue TruncMonth(const gr::date& date) {
  // Day 17 goes back 16 days to day 1. The day of the month is at least 1, so the subtraction
  // never moves forward.
  return MidnightOf(date.day_number() - (date.day() - 1));
}

// Weeks start on the weekday of January 1, not on a fixed one. In 2024 that is a Monday, so
// Thursday February 15 goes back 3 days to February 12. January 1 is itself such a weekday, so the
// result stays within the year.
TimestampValue TruncWW(const gr::date& date) {
  const gr::date first(date.year(), 1, 1);
  return TimestampValue(GoBackToWeekday(date, first.day_of_week().as_number()),
                        pt::time_duration(0, 0, 0, 0));
}

// Here weeks are counted from the first of the month, so the result is day 1, 8, 15, 22 or 29.
// February 2024 starts on a Thursday, so Wednesday the 14th goes back 6 days to the 8th.
TimestampValue TruncW(const gr::date& date) {
  const gr::date first(date.day_number() - (date.day() - 1));
  return TimestampValue(GoBackToWeekday(date, first.day_of_week().as_number()),
                        pt::time_duration(0, 0, 0, 0));
}

TimestampValue TruncDay(const gr::date& date) { return MidnightOf(date.day_number()); }

TimestampValue TruncDayOfWeek(const gr::date& date) {
  // Monday before 1400-01-01 lies outside the calendar: the value becomes
  // not-a-date-time, which Trunc turns into NULL.
  const int diff = (static_cast<int>(date.day_of_week().as_number()) + 6) % 7;
  // The shift above makes Monday 0 and Sunday 6, the number of days to go back. Signed 64-bit
  // arithmetic keeps a day below the minimum comparable instead of letting it wrap to a huge
  // unsigned one.
  const int64_t day = static_cast<int64_t>(date.day_number()) - diff;
  if (day < TimestampValue::MIN_DAY_NUMBER) {
    return TimestampValue(gr::date(boost::date_time::not_a_date_time),
                          pt::time_duration(boost::date_time::not_a_date_time));
  }
  return MidnightOf(static_cast<uint32_t>(day));
}

// Rebuilds the time from its hour, so 14:37:25 becomes 14:00:00. Trunc checks the time with
// ValidTimeOfDay first, and the date passes through untouched even when it is missing.
TimestampValue TruncHour(const gr::date& date, const pt::time_duration& time) {
  return TimestampValue(date, pt::time_duration(time.hours(), 0, 0, 0));
}

TimestampValue TruncMinute(const gr::date& date, const pt::time_duration& time) {
  return TimestampValue(date, pt::time_duration(time.hours(), time.minutes(), 0, 0));
}

TimestampVal UdfBuiltins::Trunc(FunctionContext* context, const TimestampVal& ts,
                                const StringVal& unit_text) {
  // The unit is settled before the timestamp is looked at, so an unknown unit raises its error
  // even on a row whose timestamp is NULL.
  const int32_t unit = RowUnit(context, unit_text, StrToTruncUnit);
  if (unit == TRUNC_INVALID) {
    context->SetError(
        strings::Substitute(kInvalidTruncUnit, UnitTextForError(unit_text)).c_str());
    return TimestampVal::null();
  }
  if (ts.is_null) return TimestampVal::null();
  const TimestampValue value = TimestampValue::FromTimestampVal(ts);
  const gr::date& date = value.get_date();
  const pt::time_duration& time = value.get_time();
  // Also needed after the switch: a special date in the result means a week start outside the
  // calendar only when the input had a date.
  const bool has_date = !date.is_special();
  const bool needs_time = unit == TRUNC_HOUR || unit == TRUNC_MINUTE;
  // Units of a day or longer need the date; a value without one keeps its
  // missing date for the units that only cut the time of day.
  if (!has_date && (!date.is_not_a_date() || (unit != TRUNC_DAY && !needs_time))) {
    // An infinite date ends here for every unit. A plain missing date ends here too, unless the
    // unit is day, hour or minute.
    return TimestampVal::null();
  }
  // Units of a day or longer discard the time, so an unusable time of day does not turn their
  // result into NULL.
  if (needs_time && !ValidTimeOfDay(time)) return TimestampVal::null();

  TimestampValue result;
  switch (unit) {
    case TRUNC_YEAR: result = TruncYear(date); break;
    case TRUNC_QUARTER: result = TruncQuarter(date); break;
    case TRUNC_MONTH: result = TruncMonth(date); break;
    case TRUNC_WW: result = TruncWW(date); break;
    case TRUNC_W: result = TruncW(date); break;
    case TRUNC_DAY:
      // TruncDay works from the day number, which a missing date lacks, so such a value keeps its
      // date as it is and only has its time set to 00:00:00.
      result = has_date ? TruncDay(date) : TimestampValue(date, pt::time_duration(0, 0, 0, 0));
      break;
    case TRUNC_DAY_OF_WEEK: result = TruncDayOfWeek(date); break;
    case TRUNC_HOUR: result = TruncHour(date, time); break;
    case TRUNC_MINUTE: result = TruncMinute(date, time); break;
    default:
      // The state holds only numbers this file wrote.
      DCHECK(false) << unit;
      return TimestampVal::null();
  }
  // A week start before the calendar's first day has no value.
  if (has_date && result.get_date().is_special()) return TimestampVal::null();
  TimestampVal out;
  result.ToTimestampVal(&out);
  return out;
}

// The reader given here must match the one Trunc uses, because the state is a bare number: 4 is
// TRUNC_WW here but EXTRACT_HOUR for Extract.
void UdfBuiltins::TruncPrepare(FunctionContext* context,
                               FunctionContext::FunctionStateScope scope) {
  PrepareUnit(context, scope, StrToTruncUnit, kInvalidTruncUnit);
}

void UdfBuiltins::TruncClose(FunctionContext* context,
                             FunctionContext::FunctionStateScope scope) {
  CloseUnit(context, scope);
}

IntVal UdfBuiltins::Extract(FunctionContext* context, const TimestampVal& ts,
                            const StringVal& field_text) {
  const int32_t field = RowUnit(context, field_text, StrToExtractField);
  if (field == EXTRACT_INVALID) {
    context->SetError(
        strings::Substitute(kInvalidExtractField, UnitTextForError(field_text)).c_str());
    return IntVal::null();
  }
  if (ts.is_null) return IntVal::null();
  const TimestampValue value = TimestampValue::FromTimestampVal(ts);
  const gr::date& date = value.get_date();
  const pt::time_duration& time = value.get_time();
  // Every field, the time fields included, needs the date.
  if (date.is_special()) return IntVal::null();
  // Date fields are answered before the time is checked, so a valid date with an unusable time of
  // day still gives its year, month and day.
  switch (field) {
    case EXTRACT_YEAR: return IntVal(date.year());
    case EXTRACT_MONTH: return IntVal(date.month());
    case EXTRACT_DAY: return IntVal(date.day());
    default: break;
  }
  if (!ValidTimeOfDay(time)) return IntVal::null();
  switch (field) {
    case EXTRACT_HOUR: return IntVal(static_cast<int32_t>(time.hours()));
    case EXTRACT_MINUTE: return IntVal(static_cast<int32_t>(time.minutes()));
    case EXTRACT_SECOND: return IntVal(static_cast<int32_t>(time.seconds()));
    case EXTRACT_MILLISECOND:
      // Ticks are nanoseconds. For 00:00:05.250 the division gives 5250 milliseconds and the
      // remainder drops the whole seconds, leaving 250.
      return IntVal(static_cast<int32_t>(time.ticks() / 1000000 % 1000));
    case EXTRACT_EPOCH: {
      // Seconds since 1970-01-01 need date and time joined into one instant. Earlier instants
      // survive the casts below: one second before 1970 is -1 and comes out as -1.
      pt::ptime instant;
      value.ToPtime(&instant);
      if (instant.is_special()) return IntVal::null();
      // An INT: beyond 2038 the count keeps its low 32 bits.
      return IntVal(static_cast<int32_t>(static_cast<uint32_t>(to_time_t(instant))));
    }
    default:
      DCHECK(false) << field;
      return IntVal::null();
  }
}

void UdfBuiltins::ExtractPrepare(FunctionContext* context,
                                 FunctionContext::FunctionStateScope scope) {
  PrepareUnit(context, scope, StrToExtractField, kInvalidExtractField);
}

void UdfBuiltins::ExtractClose(FunctionContext* context,
                               FunctionContext::FunctionStateScope scope) {
  CloseUnit(context, scope);
}

}  // namespace orvex
