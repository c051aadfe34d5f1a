// Copyright (c) the Orvex developers.
//
// The value of a TIMESTAMP slot: a time of day (nanoseconds since midnight)
// and a date (the Julian Day Number of the proleptic Gregorian date), each of
// which may be not-a-date-time. A failed parse leaves both parts
// not-a-date-time; a time-only text leaves a valid time and no date; the
// default value has midnight and no date.
//
// Every value holds a date from 1400-01-01 to 9999-12-31 or none: whatever
// would leave that range (a seconds count, a user function's result, a time
// of day past midnight of the last day) becomes not-a-date-time, because
// Boost refuses such dates with an exception when they are made or printed.
// Conversions to and from seconds since the epoch are computed from the day
// number in 64 bits: Boost's own ptime arithmetic in nanoseconds overflows
// outside about 1677 to 2262.

#ifndef ORVEX_RUNTIME_TIMESTAMP_VALUE_H
#define ORVEX_RUNTIME_TIMESTAMP_VALUE_H

// The layout of Boost's time types depends on this setting; every
// translation unit must see the same one (the build defines it).
#ifndef BOOST_DATE_TIME_POSIX_TIME_STD_CONFIG
#error "BOOST_DATE_TIME_POSIX_TIME_STD_CONFIG must be defined for every translation unit"
#endif

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>

#include <boost/date_time/gregorian/gregorian_types.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "udf/udf.h"

namespace orvex {

struct DateTimeFormatContext;

// The instant 1970-01-01 00:00:00 UTC, counted in seconds since; no time
// zone is ever applied.
int64_t to_time_t(const boost::posix_time::ptime& t);

class TimestampValue {
 public:
  static const char* LLVM_CLASS_NAME;
  // Seconds per nanosecond.
  static const double FRACTIONAL;

  // The range of dates a value may hold, as day numbers.
  static constexpr uint32_t MIN_DAY_NUMBER = 2232400;  // 1400-01-01
  static constexpr uint32_t MAX_DAY_NUMBER = 5373484;  // 9999-12-31
  static constexpr uint32_t UNIX_EPOCH_DAY_NUMBER = 2440588;  // 1970-01-01
  static constexpr int64_t NANOS_PER_SECOND = 1000000000LL;
  static constexpr int64_t NANOS_PER_DAY = 86400LL * NANOS_PER_SECOND;

  // Midnight without a date.
  TimestampValue()
    : time_(0, 0, 0, 0), date_(boost::gregorian::date(boost::date_time::not_a_date_time)) {}

  TimestampValue(const boost::posix_time::ptime& t) {  // NOLINT: a ptime is a timestamp
    *this = t;
  }
  TimestampValue& operator=(const boost::posix_time::ptime& t);

  // The parts as they are; a date outside the range makes the value
  // not-a-date-time.
  TimestampValue(const boost::gregorian::date& d, const boost::posix_time::time_duration& t);

  TimestampValue(const TimestampValue&) = default;
  TimestampValue& operator=(const TimestampValue&) = default;

  // Seconds since the epoch; true is one second after it.
  explicit TimestampValue(int64_t seconds) { SetFromNanos(static_cast<__int128>(seconds) *
                                                          NANOS_PER_SECOND); }
  explicit TimestampValue(int32_t seconds) : TimestampValue(static_cast<int64_t>(seconds)) {}
  explicit TimestampValue(int16_t seconds) : TimestampValue(static_cast<int64_t>(seconds)) {}
  explicit TimestampValue(int8_t seconds) : TimestampValue(static_cast<int64_t>(seconds)) {}
  explicit TimestampValue(bool seconds) : TimestampValue(static_cast<int64_t>(seconds)) {}
  // Any count of nanoseconds, also beyond one second, added to the instant.
  TimestampValue(int64_t seconds, int64_t nanos) {
    SetFromNanos(static_cast<__int128>(seconds) * NANOS_PER_SECOND + nanos);
  }
  // Seconds and the fraction, each truncated toward zero: -1.5 is
  // 1969-12-31 23:59:58.5. NaN and the infinities have no instant.
  explicit TimestampValue(double seconds);

  // Parses with the default formats. A text that does not parse leaves both
  // parts not-a-date-time (NotADateTime() tells).
  TimestampValue(const char* str, int len);
  // Parses with a tokenised format.
  TimestampValue(const char* str, int len, const DateTimeFormatContext& dt_ctx);
  // A literal 0 would choose the text constructors over (seconds, nanos).
  TimestampValue(std::nullptr_t, int) = delete;

  // Writes the value in the format; see TimestampParser::Format.
  int Format(const DateTimeFormatContext& dt_ctx, int len, char* buff) const;

  // Seconds since the epoch (to_time_t of ToPtime), reduced to the width by
  // dropping high bits; 0 without a valid date and time of day.
  operator bool() const { return ToSeconds() != 0; }
  operator signed char() const { return static_cast<signed char>(ToSeconds()); }
  operator short() const { return static_cast<short>(ToSeconds()); }
  operator int() const { return static_cast<int>(ToSeconds()); }
  operator long() const { return static_cast<long>(ToSeconds()); }
  // Seconds with the fraction.
  operator float() const;
  operator double() const;

  // By day number (unsigned, so a value without a date sorts after every
  // dated one), then by time of day, each taken as its raw count. A
  // not-a-date-time time of day thus sorts after every valid time: a
  // strict weak order, which sorting relies on.
  bool operator==(const TimestampValue& other) const {
    return raw_date() == other.raw_date() && raw_time() == other.raw_time();
  }
  bool operator!=(const TimestampValue& other) const { return !(*this == other); }
  bool operator<(const TimestampValue& other) const {
    if (raw_date() != other.raw_date()) return raw_date() < other.raw_date();
    return raw_time() < other.raw_time();
  }
  bool operator>(const TimestampValue& other) const { return other < *this; }
  bool operator<=(const TimestampValue& other) const { return !(*this > other); }
  bool operator>=(const TimestampValue& other) const { return !(*this < other); }

  uint32_t Hash(int seed) const;

  // Both parts not-a-date-time: what a failed parse leaves.
  bool NotADateTime() const { return date_.is_special() && time_.is_special(); }

  // Not-a-date-time when either part is, or when the time of day carries
  // the date out of range.
  void ToPtime(boost::posix_time::ptime* ptp) const;

  // The raw day number (0xFFFFFFFE for not-a-date-time).
  uint32_t date() const { return raw_date(); }
  const boost::gregorian::date& get_date() const { return date_; }
  const boost::posix_time::time_duration& get_time() const { return time_; }
  boost::posix_time::time_duration time_of_day() const { return time_; }

  // The current wall-clock time in the process's time zone.
  static TimestampValue local_time();
  static TimestampValue local_time_micros();

  // "2014-03-05 13:07:09.123456789": the date when valid, the time of day
  // when valid (nine fraction digits when the fraction is not 0); "" for a
  // failed parse.
  std::string DebugString() const;
  // The same text into 'buffer', which holds at least MAX_TEXT_LEN bytes;
  // returns its length.
  static constexpr int MAX_TEXT_LEN = 64;
  int ToText(char* buffer) const;

  void ToTimestampVal(orvex_udf::TimestampVal* tv) const {
    tv->is_null = false;
    tv->date = static_cast<int32_t>(raw_date());
    tv->time_of_day = raw_time();
  }
  // The null flag is the caller's to test. The value comes from user code:
  // a date outside the range gives not-a-date-time.
  static TimestampValue FromTimestampVal(const orvex_udf::TimestampVal& tv);

  // 12: the bytes that carry the value (a slot has 16).
  static int Size() { return sizeof(int64_t) + sizeof(uint32_t); }

  // Day numbers of proleptic Gregorian dates, valid or not.
  static int64_t DayNumber(int year, int month, int day);
  static void CivilFromDayNumber(int64_t day_number, int* year, int* month, int* day);
  static bool IsLeapYear(int year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  }
  static int DaysInMonth(int year, int month);
  // A date the value may hold: years 1400 to 9999, months 1 to 12, a day
  // that exists in the month.
  static bool IsValidDate(int year, int month, int day) {
    return year >= 1400 && year <= 9999 && month >= 1 && month <= 12 && day >= 1 &&
           day <= DaysInMonth(year, month);
  }

 private:
  uint32_t raw_date() const { return date_.day_number(); }
  int64_t raw_time() const { return time_.get_rep().as_number(); }

  // Normalises an instant (nanoseconds since the epoch) into a day and a
  // time of day; out of range makes both parts not-a-date-time.
  void SetFromNanos(__int128 nanos);
  void SetNotADateTime();
  // Nanoseconds since the epoch; false without a valid instant.
  bool ToNanos(__int128* nanos) const;
  int64_t ToSeconds() const;

  // Time of day first, then the date; code generation reads this layout.
  boost::posix_time::time_duration time_;
  boost::gregorian::date date_;
};

std::ostream& operator<<(std::ostream& os, const TimestampValue& timestamp_value);

inline std::size_t hash_value(const TimestampValue& v) { return v.Hash(0); }

}  // namespace orvex

#endif
