// Copyright (c) the Orvex developers.
//
// Built-ins written against the UDF interface, reached through the UDF call
// expression like a user's function.

#ifndef ORVEX_EXPRS_UDF_BUILTINS_H
#define ORVEX_EXPRS_UDF_BUILTINS_H

#include <boost/date_time/gregorian/gregorian_types.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "runtime/timestamp-value.h"
#include "udf/udf.h"

namespace orvex {

class UdfBuiltins {
 public:
  static orvex_udf::DoubleVal Abs(orvex_udf::FunctionContext* context,
                                  const orvex_udf::DoubleVal& v);
  static orvex_udf::DoubleVal Pi(orvex_udf::FunctionContext* context);
  // Each byte through the C locale's tolower, into a string of the context.
  static orvex_udf::StringVal Lower(orvex_udf::FunctionContext* context,
                                    const orvex_udf::StringVal& str);

  static orvex_udf::TinyIntVal MaxTinyInt(orvex_udf::FunctionContext* context);
  static orvex_udf::TinyIntVal MinTinyInt(orvex_udf::FunctionContext* context);
  static orvex_udf::SmallIntVal MaxSmallInt(orvex_udf::FunctionContext* context);
  static orvex_udf::SmallIntVal MinSmallInt(orvex_udf::FunctionContext* context);
  static orvex_udf::IntVal MaxInt(orvex_udf::FunctionContext* context);
  static orvex_udf::IntVal MinInt(orvex_udf::FunctionContext* context);
  static orvex_udf::BigIntVal MaxBigInt(orvex_udf::FunctionContext* context);
  static orvex_udf::BigIntVal MinBigInt(orvex_udf::FunctionContext* context);

  // False, not NULL, for a NULL argument.
  static orvex_udf::BooleanVal IsNan(orvex_udf::FunctionContext* context,
                                     const orvex_udf::DoubleVal& val);
  static orvex_udf::BooleanVal IsInf(orvex_udf::FunctionContext* context,
                                     const orvex_udf::DoubleVal& val);

  // trunc(ts, unit): the start of the unit that holds 'ts'. An unknown unit
  // fails the query ("Invalid Truncate Unit: ...") and gives NULL. A
  // constant unit is read once by TruncPrepare and kept as the context's
  // state until TruncClose.
  static orvex_udf::TimestampVal Trunc(orvex_udf::FunctionContext* context,
                                       const orvex_udf::TimestampVal& ts,
                                       const orvex_udf::StringVal& unit);
  static void TruncPrepare(orvex_udf::FunctionContext* context,
                           orvex_udf::FunctionContext::FunctionStateScope scope);
  static void TruncClose(orvex_udf::FunctionContext* context,
                         orvex_udf::FunctionContext::FunctionStateScope scope);

  // extract(ts, field) as an INT; an unknown field fails the query
  // ("invalid extract field: ...") and gives NULL.
  static orvex_udf::IntVal Extract(orvex_udf::FunctionContext* context,
                                   const orvex_udf::TimestampVal& ts,
                                   const orvex_udf::StringVal& field);
  static void ExtractPrepare(orvex_udf::FunctionContext* context,
                             orvex_udf::FunctionContext::FunctionStateScope scope);
  static void ExtractClose(orvex_udf::FunctionContext* context,
                           orvex_udf::FunctionContext::FunctionStateScope scope);
};

// The units of trunc; the numbers are what the function state holds.
enum TruncUnit : int32_t {
  TRUNC_INVALID = 0,
  TRUNC_YEAR = 1,
  TRUNC_QUARTER = 2,
  TRUNC_MONTH = 3,
  TRUNC_WW = 4,
  TRUNC_W = 5,
  TRUNC_DAY = 6,
  TRUNC_DAY_OF_WEEK = 7,
  TRUNC_HOUR = 8,
  TRUNC_MINUTE = 9,
};

// The fields of extract.
enum ExtractField : int32_t {
  EXTRACT_INVALID = 0,
  EXTRACT_YEAR = 1,
  EXTRACT_MONTH = 2,
  EXTRACT_DAY = 3,
  EXTRACT_HOUR = 4,
  EXTRACT_MINUTE = 5,
  EXTRACT_SECOND = 6,
  EXTRACT_MILLISECOND = 7,
  EXTRACT_EPOCH = 8,
};

// The unit or field a text names, in any letter case and without blanks
// around it; TRUNC_INVALID / EXTRACT_INVALID for anything else, NULL included.
TruncUnit StrToTruncUnit(orvex_udf::FunctionContext* context, const orvex_udf::StringVal& unit);
ExtractField StrToExtractField(orvex_udf::FunctionContext* context,
                               const orvex_udf::StringVal& field);

// The latest date on or before 'date' that falls on 'weekday' (0 Sunday to
// 6 Saturday).
boost::gregorian::date GoBackToWeekday(const boost::gregorian::date& date, int weekday);

// The start of the unit holding a valid date, at 00:00:00.
TimestampValue TruncYear(const boost::gregorian::date& date);
TimestampValue TruncQuarter(const boost::gregorian::date& date);
TimestampValue TruncMonth(const boost::gregorian::date& date);
// Back to the weekday of January 1 of the date's year.
TimestampValue TruncWW(const boost::gregorian::date& date);
// Back to the weekday of the first day of the date's month.
TimestampValue TruncW(const boost::gregorian::date& date);
TimestampValue TruncDay(const boost::gregorian::date& date);
// Back to Monday.
TimestampValue TruncDayOfWeek(const boost::gregorian::date& date);
// The date with the time of day cut to its hour or minute.
TimestampValue TruncHour(const boost::gregorian::date& date,
                         const boost::posix_time::time_duration& time);
TimestampValue TruncMinute(const boost::gregorian::date& date,
                           const boost::posix_time::time_duration& time);

}  // namespace orvex

#endif
