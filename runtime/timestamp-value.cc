// Copyright (c) the Orvex developers.

#include "runtime/timestamp-value.h"

#include <cmath>
#include <cstdio>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "runtime/timestamp-parse-util.h"
#include "util/hash-util.h"

namespace pt = boost::posix_time;
namespace gr = boost::gregorian;

namespace orvex {

// Converts timestamps between a date with a time of day, seconds since 1970-01-01, Boost ptimes,
// user-function values and text. The numeric paths meet in one 128-bit count of nanoseconds since
// the epoch: ToNanos builds it from the two raw parts and rejects instants outside the allowed
// dates, and SetFromNanos splits it again by floor division. The calendar arithmetic works on
// plain day numbers, so ToText prints a date without asking Boost for its year, month and day. An
// instant that does not fit becomes not-a-date-time, which reads as 0 when converted to a number.
static_assert(sizeof(pt::time_duration) == 8, "the time of day is a 64-bit count");
static_assert(sizeof(gr::date) == 4, "the date is a 32-bit day number");
// Eight bytes of time and four of date leave four bytes of padding, which carry no value and must
// stay out of hashes and comparisons.
static_assert(sizeof(TimestampValue) == 16, "a TIMESTAMP slot holds 16 bytes");

const char* TimestampValue::LLVM_CLASS_NAME = "class.orvex::TimestampValue";
const double TimestampValue::FRACTIONAL = 0.000000001;

// Floor division and its remainder, which is never negative.
static inline __int128 FloorDiv(__int128 a, int64_t b) {
  // Division truncates toward zero, so a negative remainder means the quotient is one too high: -1
  // by 10 gives 0 remainder -1, hence -1 here and 9 from FloorMod. Both need a positive divisor.
  __int128 q = a / b;
  return (a % b < 0) ? q - 1 : q;
}
static inline int64_t FloorMod(__int128 a, int64_t b) {
  int64_t r = static_cast<int64_t>(a % b);
  return r < 0 ? r + b : r;
}

// Counts years from March, so that a leap day is the last day of its year and the month formula
// needs no leap case. For 1970-01-01, y is 1969, era 4, yoe 369, doy 306 and doe 135080; 4 *
// 146097 + 135080 is 719468, which the last line cancels to leave the epoch's day number.
int64_t TimestampValue::DayNumber(int year, int month, int day) {
  // Days since 1970-01-01 by the civil calendar, over eras of 400 years.
  int64_t y = static_cast<int64_t>(year) - (month <= 2 ? 1 : 0);
  int64_t era = (y >= 0 ? y : y - 399) / 400;
  int64_t yoe = y - era * 400;
  int64_t doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468 + UNIX_EPOCH_DAY_NUMBER;
}

void TimestampValue::CivilFromDayNumber(int64_t day_number, int* year, int* month, int* day) {
  int64_t z = day_number - UNIX_EPOCH_DAY_NUMBER + 719468;
  // Subtracting 146096 first makes the truncating division round down for negative z, so doe stays
  // within 0 to 146096.
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t doe = z - era * 146097;
  // Takes the leap days out before dividing by 365. On the last day of an era, doe 146096, this
  // gives 146096 - 100 + 4 - 1 = 145999 and year 399; without the last term it would be 146000 and
  // a year 400 that the era does not have.
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  *day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  *month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  *year = static_cast<int>(yoe + era * 400 + (*month <= 2 ? 1 : 0));
}

// The month must be 1 to 12, as it indexes the table unchecked; IsValidDate tests the month before
// it calls here.
int TimestampValue::DaysInMonth(int year, int month) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && IsLeapYear(year)) return 29;
  return kDays[month - 1];
}

void TimestampValue::SetNotADateTime() {
  date_ = gr::date(boost::date_time::not_a_date_time);
  time_ = pt::time_duration(boost::date_time::not_a_date_time);
}

// Flooring keeps the time of day non-negative before the epoch: -1 becomes 1969-12-31
// 23:59:59.999999999. The day is compared in 128 bits, before the cast to Boost's narrower day
// type could wrap it.
void TimestampValue::SetFromNanos(__int128 nanos) {
  __int128 day = FloorDiv(nanos, NANOS_PER_DAY) + UNIX_EPOCH_DAY_NUMBER;
  if (day < MIN_DAY_NUMBER || day > MAX_DAY_NUMBER) {
    SetNotADateTime();
    return;
  }
  date_ = gr::date(static_cast<gr::date::date_int_type>(day));
  time_ = pt::nanoseconds(FloorMod(nanos, NANOS_PER_DAY));
}

// The raw counts of special parts are markers, not numbers, so they are refused before any
// arithmetic. The day is widened to a signed type because an unsigned subtraction would wrap for
// dates before 1970. The result may be used only when this returns true.
bool TimestampValue::ToNanos(__int128* nanos) const {
  if (date_.is_special() || time_.is_special()) return false;
  *nanos = static_cast<__int128>(static_cast<int64_t>(raw_date()) - UNIX_EPOCH_DAY_NUMBER) *
               NANOS_PER_DAY +
           raw_time();
  // A time of day past the last day (or before the first) leaves the range.
  __int128 day = FloorDiv(*nanos, NANOS_PER_DAY) + UNIX_EPOCH_DAY_NUMBER;
  return day >= MIN_DAY_NUMBER && day <= MAX_DAY_NUMBER;
}

// For 1969-12-31 23:59:58.5 this gives -1, where the floating-point conversions start from the
// floored -2. A result of 0 may mean the epoch itself or no valid instant.
int64_t TimestampValue::ToSeconds() const {
  __int128 nanos;
  if (!ToNanos(&nanos)) return 0;
  // Truncated toward zero, as Boost's seconds of a negative duration are.
  return static_cast<int64_t>(nanos / NANOS_PER_SECOND);
}

TimestampValue& TimestampValue::operator=(const pt::ptime& t) {
  if (t.is_special() || t.date().is_special() || t.time_of_day().is_special()) {
    SetNotADateTime();
    return *this;
  }
  *this = TimestampValue(t.date(), t.time_of_day());
  return *this;
}

// Stores the time of day unchanged, even when negative or longer than a day; ToNanos carries it
// into the date later. A special time beside a valid date is kept too.
TimestampValue::TimestampValue(const gr::date& d, const pt::time_duration& t)
  : time_(t), date_(d) {
  bool in_range =
      !d.is_special() && d.day_number() >= MIN_DAY_NUMBER && d.day_number() <= MAX_DAY_NUMBER;
  // A value without a date keeps its time of day; infinite and out-of-range
  // dates have no place in a value.
  if (!in_range && !d.is_not_a_date()) SetNotADateTime();
}

TimestampValue::TimestampValue(double seconds) {
  // Beyond 2^62 seconds no instant is in range, and the truncation below
  // would not be defined.
  if (!(std::fabs(seconds) < 0x1p62)) {
    SetNotADateTime();
    return;
  }
  // For -1.5 the whole part is -1 and the rest -500000000 nanoseconds; both carry the same sign,
  // so their sum is the instant and SetFromNanos does the flooring.
  int64_t whole = static_cast<int64_t>(seconds);
  // Times 10^9, which is exact, rather than divided by 1e-9, which is not:
  // 0.5 / 1e-9 truncates to 499999999.
  int64_t nanos = static_cast<int64_t>((seconds - static_cast<double>(whole)) *
                                       static_cast<double>(NANOS_PER_SECOND));
  SetFromNanos(static_cast<__int128>(whole) * NANOS_PER_SECOND + nanos);
}

// Delegating to the default constructor gives both parts a value before their addresses go to the
// parser.
TimestampValue::TimestampValue(const char* str, int len) : TimestampValue() {
  TimestampParser::Parse(str, len, &date_, &time_);
}

TimestampValue::TimestampValue(const char* str, int len, const DateTimeFormatContext& dt_ctx)
  : TimestampValue() {
  TimestampParser::Parse(str, len, dt_ctx, &date_, &time_);
}

int TimestampValue::Format(const DateTimeFormatContext& dt_ctx, int len, char* buff) const {
  return TimestampParser::Format(dt_ctx, date_, time_, len, buff);
}

int64_t to_time_t(const pt::ptime& t) {
  if (t.is_special() || t.date().is_special() || t.time_of_day().is_special()) return 0;
  __int128 nanos =
      static_cast<__int128>(static_cast<int64_t>(t.date().day_number()) -
                            TimestampValue::UNIX_EPOCH_DAY_NUMBER) *
          TimestampValue::NANOS_PER_DAY +
      t.time_of_day().get_rep().as_number();
  return static_cast<int64_t>(nanos / TimestampValue::NANOS_PER_SECOND);
}

// The seconds are floored so that the fraction, which is never negative,
// adds up to the instant also before the epoch (-1.5, not -0.5, for
// 1969-12-31 23:59:58.5).
TimestampValue::operator double() const {
  __int128 nanos;
  if (!ToNanos(&nanos)) return 0;
  int64_t seconds = static_cast<int64_t>(FloorDiv(nanos, NANOS_PER_SECOND));
  int64_t fraction = FloorMod(nanos, NANOS_PER_SECOND);
  return static_cast<double>(seconds) + static_cast<double>(fraction) * FRACTIONAL;
}

// The sum is made in float, so the fraction survives only for small counts: near 1.4 billion
// seconds, neighbouring floats are 128 apart.
TimestampValue::operator float() const {
  __int128 nanos;
  if (!ToNanos(&nanos)) return 0;
  int64_t seconds = static_cast<int64_t>(FloorDiv(nanos, NANOS_PER_SECOND));
  int64_t fraction = FloorMod(nanos, NANOS_PER_SECOND);
  return static_cast<float>(seconds) +
         static_cast<float>(static_cast<double>(fraction) * FRACTIONAL);
}

// Hashes the two raw parts that operator== compares, so equal values get equal hashes. The time's
// hash seeds the date's.
uint32_t TimestampValue::Hash(int seed) const {
  int64_t time = raw_time();
  uint32_t date = raw_date();
  uint32_t hash = HashUtil::Hash(&time, sizeof(time), static_cast<uint32_t>(seed));
  return HashUtil::Hash(&date, sizeof(date), hash);
}

void TimestampValue::ToPtime(pt::ptime* ptp) const {
  __int128 nanos;
  if (!ToNanos(&nanos)) {
    *ptp = pt::ptime(boost::date_time::not_a_date_time);
    return;
  }
  // Normalised first: Boost would carry a time of day beyond a day into the
  // date one day at a time.
  TimestampValue normalized;
  normalized.SetFromNanos(nanos);
  *ptp = pt::ptime(normalized.date_, normalized.time_);
}

// The result has whole seconds and keeps no zone: converted to seconds, the local wall-clock
// reading is counted as if it were UTC.
TimestampValue TimestampValue::local_time() {
  return TimestampValue(pt::second_clock::local_time());
}

TimestampValue TimestampValue::local_time_micros() {
  return TimestampValue(pt::microsec_clock::local_time());
}

TimestampValue TimestampValue::FromTimestampVal(const orvex_udf::TimestampVal& tv) {
  TimestampValue result;
  uint32_t date = static_cast<uint32_t>(tv.date);
  gr::date not_a_date(boost::date_time::not_a_date_time);
  // Tested before the range, because the marker for no date lies above MAX_DAY_NUMBER and would
  // otherwise discard a valid time of day.
  if (date == not_a_date.day_number()) {
    result.date_ = not_a_date;
  } else if (date >= MIN_DAY_NUMBER && date <= MAX_DAY_NUMBER) {
    result.date_ = gr::date(static_cast<gr::date::date_int_type>(date));
  } else {
    result.SetNotADateTime();
    return result;
  }
  // The raw count, special values included.
  typedef pt::time_duration::tick_type Ticks;
  Ticks ticks = tv.time_of_day;
  typedef boost::date_time::int_adapter<Ticks> Rep;
  if (ticks == Rep::not_a_number().as_number()) {
    result.time_ = pt::time_duration(boost::date_time::not_a_date_time);
  } else if (ticks == Rep::pos_infinity().as_number()) {
    result.time_ = pt::time_duration(boost::date_time::pos_infin);
  } else if (ticks == Rep::neg_infinity().as_number()) {
    result.time_ = pt::time_duration(boost::date_time::neg_infin);
  } else {
    result.time_ = pt::nanoseconds(ticks);
  }
  return result;
}

namespace {

// Writes 'value' as exactly 'width' decimal digits.
inline char* PutDigits(char* out, uint64_t value, int width) {
  for (int i = width - 1; i >= 0; --i) {
    out[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  return out + width;
}

}  // namespace

int TimestampValue::ToText(char* buffer) const {
  // The common ranges by hand (the rows of a text table print one value per
  // row); anything wider through snprintf, with the same result.
  char* out = buffer;
  bool has_date = !date_.is_special();
  if (has_date) {
    int year, month, day;
    CivilFromDayNumber(raw_date(), &year, &month, &day);
    if (year >= 0 && year <= 9999) {
      out = PutDigits(out, year, 4);
      *out++ = '-';
      out = PutDigits(out, month, 2);
      *out++ = '-';
      out = PutDigits(out, day, 2);
    } else {
      out += snprintf(out, MAX_TEXT_LEN, "%04d-%02d-%02d", year, month, day);
    }
  }
  if (!time_.is_special()) {
    int64_t ticks = raw_time();
    // Negated as unsigned, where no count can overflow; the sign is printed separately, ahead of
    // the hours.
    uint64_t magnitude = ticks < 0 ? 0 - static_cast<uint64_t>(ticks) : ticks;
    uint64_t seconds = magnitude / NANOS_PER_SECOND;
    uint64_t fraction = magnitude % NANOS_PER_SECOND;
    uint64_t hours = seconds / 3600;
    if (has_date) *out++ = ' ';
    if (ticks < 0) *out++ = '-';
    // The time of day may exceed 24 hours. A 64-bit count reaches at most 2562047 hours, seven
    // digits, so with a four-digit year the text has at most 35 characters.
    if (hours < 100) {
      out = PutDigits(out, hours, 2);
    } else {
      out += snprintf(out, MAX_TEXT_LEN - (out - buffer), "%02llu",
                      static_cast<unsigned long long>(hours));
    }
    *out++ = ':';
    out = PutDigits(out, seconds / 60 % 60, 2);
    *out++ = ':';
    out = PutDigits(out, seconds % 60, 2);
    if (fraction != 0) {
      *out++ = '.';
      out = PutDigits(out, fraction, 9);
    }
  }
  return static_cast<int>(out - buffer);
}

std::string TimestampValue::DebugString() const {
  char buffer[MAX_TEXT_LEN];
  // The length is passed because ToText does not promise a terminated string.
  return std::string(buffer, ToText(buffer));
}

std::ostream& operator<<(std::ostream& os, const TimestampValue& timestamp_value) {
  return os << timestamp_value.DebugString();
}

}  // namespace orvex
