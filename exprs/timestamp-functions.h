// Copyright (c) the Orvex developers.
//
// The date and time built-ins of the compute-function ABI: calendar fields,
// Unix seconds with and without a format, day differences, conversions
// between UTC and a named zone, the query's start time, and interval
// addition. The planner names each by its symbol, template arguments
// included, so the names and parameter types here are the interface.
//
// A NULL argument or a timestamp without the part a function reads gives
// NULL; so does a result outside the calendar a timestamp can hold (years
// 1400 to 9999).

#ifndef ORVEX_EXPRS_TIMESTAMP_FUNCTIONS_H
#define ORVEX_EXPRS_TIMESTAMP_FUNCTIONS_H

#include <cstdint>

#include "runtime/string-value.h"
#include "runtime/timestamp-value.h"

namespace orvex {

class Expr;
class TupleRow;

class TimestampFunctions {
 public:
  // Seconds since 1970-01-01 00:00:00 of the value as it reads (no zone),
  // kept to their low 32 bits as the INT result. No argument: the query's
  // start time; one: a TIMESTAMP; two: a text and its format.
  static void* Unix(Expr* e, TupleRow* row);
  // A text in one of the default layouts.
  static void* UnixFromString(Expr* e, TupleRow* row);
  // The text of 1970-01-01 00:00:00 plus a count of seconds, in the standard
  // form or in the format of the second argument.
  template <class TIME>
  static void* FromUnix(Expr* e, TupleRow* row);

  static void* Year(Expr* e, TupleRow* row);
  static void* Month(Expr* e, TupleRow* row);
  static void* DayOfMonth(Expr* e, TupleRow* row);
  static void* DayOfYear(Expr* e, TupleRow* row);
  // ISO 8601: weeks start on Monday, week 1 holds the year's first Thursday.
  static void* WeekOfYear(Expr* e, TupleRow* row);
  // 1 for Sunday to 7 for Saturday.
  static void* DayOfWeek(Expr* e, TupleRow* row);
  // A view of one of the day names below.
  static void* DayName(Expr* e, TupleRow* row);
  static void* Hour(Expr* e, TupleRow* row);
  static void* Minute(Expr* e, TupleRow* row);
  static void* Second(Expr* e, TupleRow* row);
  // "YYYY-MM-DD"; the special value's name for a timestamp without a date.
  static void* ToDate(Expr* e, TupleRow* row);
  // Days from the date of the second argument to the date of the first.
  static void* DateDiff(Expr* e, TupleRow* row);
  // The query's start time, which preparing the call stored.
  static void* Now(Expr* e, TupleRow* row);

  // The UTC instant as the local time of the named zone, and back. An
  // unknown zone gives the timestamp unchanged; a local time that is skipped
  // or repeated when summer time starts or ends has no UTC instant and
  // gives a timestamp with neither date nor time.
  static void* FromUtc(Expr* e, TupleRow* row);
  static void* ToUtc(Expr* e, TupleRow* row);

  // Adds (ISADD) or subtracts a count (int or long) of years, months, weeks
  // or days. Months keep the day of the month, lowered to the target month's
  // last day, and the last day of a month stays the last day.
  template <bool ISADD, class VALTYPE, class UNIT>
  static void* DateAddSub(Expr* e, TupleRow* row);
  // The same for hours down to nanoseconds, carrying across midnight.
  template <bool ISADD, class VALTYPE, class UNIT>
  static void* TimeAddSub(Expr* e, TupleRow* row);

  // A format that did not tokenise only makes the row NULL: nobody is told.
  static void ReportBadFormat(StringValue* format);

  // The day names DayName returns views of.
  static const StringValue MONDAY;
  static const StringValue TUESDAY;
  static const StringValue WEDNESDAY;
  static const StringValue THURSDAY;
  static const StringValue FRIDAY;
  static const StringValue SATURDAY;
  static const StringValue SUNDAY;
};

}  // namespace orvex

#endif
