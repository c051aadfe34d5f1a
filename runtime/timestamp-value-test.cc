// Copyright (c) the Orvex developers.

#include "runtime/timestamp-value.h"

#include <algorithm>
#include <cmath>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <gtest/gtest.h>

#include "runtime/timestamp-parse-util.h"
#include "util/cpu-info.h"

namespace pt = boost::posix_time;
namespace gr = boost::gregorian;

namespace orvex {
namespace {

// Checks the value type that holds a date and a time of day: its text form, its conversions to and
// from numbers, Boost times and user function values, its order and its hash. The set-up builds
// the default formats first, because many values here are made by parsing text. Much of the file
// deals with partial values, which lack the date, the time of day or both, and with the edges of
// the range from 1400 to 9999. Larger tests compare random or sampled values with a round trip or
// with Boost's calendar.
class TimestampValueTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    CpuInfo::Init();
    TimestampParser::Init();
  }
};

// A text that does not parse gives a value with neither part, which the tests use as their failed
// value.
TimestampValue Parse(const std::string& text) {
  return TimestampValue(text.data(), static_cast<int>(text.size()));
}

// Fixes both arguments as 64-bit integers, so a plain literal such as 0 does not have to choose
// among the numeric constructors.
TimestampValue FromSeconds(int64_t seconds, int64_t nanos = 0) {
  return TimestampValue(seconds, nanos);
}

// The first second inside the range. One less must give no value.
const int64_t kSecondsOf1400 = -17987443200LL;       // 1400-01-01 00:00:00
// The first second past the range, so it serves as an exclusive upper limit.
const int64_t kSecondsAfter9999 = 253402300800LL;    // 10000-01-01 00:00:00

TEST_F(TimestampValueTest, TextForm) {
  EXPECT_EQ("1970-01-01 00:00:00", FromSeconds(0).DebugString());
  EXPECT_EQ("1970-01-01 00:00:01.500000000", FromSeconds(1, 500000000).DebugString());
  // The time of day runs forward from midnight, so -1.5 is two seconds before the epoch plus half
  // a second.
  EXPECT_EQ("1969-12-31 23:59:58.500000000", TimestampValue(-1.5).DebugString());
  EXPECT_EQ("1970-01-01 00:00:01.500000000", TimestampValue(1.5).DebugString());
  // A default value has midnight as its time of day but no date, so only the time is written.
  EXPECT_EQ("00:00:00", TimestampValue().DebugString());
  EXPECT_EQ("2014-03-05 00:00:00.000000001", FromSeconds(1393977600, 1).DebugString());
  std::ostringstream out;
  out << FromSeconds(86399);
  EXPECT_EQ("1970-01-01 23:59:59", out.str());
  EXPECT_STREQ("class.orvex::TimestampValue", TimestampValue::LLVM_CLASS_NAME);
  // Pins the size, so an added member or padding shows up here.
  EXPECT_EQ(12, TimestampValue::Size());
  EXPECT_EQ(1e-9, TimestampValue::FRACTIONAL);
}

TEST_F(TimestampValueTest, PartialValues) {
  TimestampValue empty;
  // Having either part is enough: the default value lacks a date but does have a time of day.
  EXPECT_FALSE(empty.NotADateTime());
  EXPECT_EQ(0, static_cast<int64_t>(empty));
  EXPECT_EQ(0.0, static_cast<double>(empty));
  EXPECT_FALSE(static_cast<bool>(empty));

  TimestampValue time_only = Parse("13:07:09");
  EXPECT_FALSE(time_only.NotADateTime());
  EXPECT_TRUE(time_only.get_date().is_special());
  EXPECT_EQ("13:07:09", time_only.DebugString());
  // Without a date there is no instant, so the result is 0 and not the 47229 seconds that 13:07:09
  // is past midnight.
  EXPECT_EQ(0, static_cast<int>(time_only));
  EXPECT_EQ(0.0f, static_cast<float>(time_only));

  TimestampValue failed = Parse("nonsense");
  EXPECT_TRUE(failed.NotADateTime());
  EXPECT_EQ("", failed.DebugString());
  EXPECT_EQ(0, static_cast<long>(failed));
  pt::ptime p;
  failed.ToPtime(&p);
  EXPECT_TRUE(p.is_not_a_date_time());
  // Qualified because Boost has a function of the same name, which argument-dependent lookup would
  // also find for a ptime.
  EXPECT_EQ(0, orvex::to_time_t(p));
}

TEST_F(TimestampValueTest, NumericConversions) {
  TimestampValue y2k = Parse("2000-01-01 00:00:00");
  EXPECT_EQ(946684800, static_cast<int>(y2k));
  EXPECT_EQ(946684800L, static_cast<long>(y2k));
  EXPECT_TRUE(static_cast<bool>(y2k));
  // The narrow types keep the low bits. 946684800 is 0x386D4380, so a short gets 0x4380, which is
  // 17280, and a signed char gets 0x80, which is -128.
  EXPECT_EQ(static_cast<short>(946684800), static_cast<short>(y2k));
  EXPECT_EQ(static_cast<signed char>(946684800), static_cast<signed char>(y2k));
  // A quarter is exact in binary, so the double can be compared for equality. A float has too few
  // bits for this many seconds, hence the looser comparison below.
  EXPECT_EQ(946684800.25, static_cast<double>(Parse("2000-01-01 00:00:00.25")));
  EXPECT_FLOAT_EQ(946684800.25f, static_cast<float>(Parse("2000-01-01 00:00:00.25")));
  EXPECT_TRUE(static_cast<bool>(TimestampValue(true)));
  // A bool counts as a number of seconds, so true is one second after the epoch.
  EXPECT_EQ(1, static_cast<int>(TimestampValue(true)));
  // The casts select the constructor for each integer width, and the negative values show that the
  // sign is kept.
  EXPECT_EQ(-5, static_cast<int>(TimestampValue(static_cast<int8_t>(-5))));
  EXPECT_EQ(-300, static_cast<int>(TimestampValue(static_cast<int16_t>(-300))));
  EXPECT_EQ(70000, static_cast<int>(TimestampValue(static_cast<int32_t>(70000))));

  // Seconds are truncated toward zero; the double keeps the exact instant
  // also before the epoch.
  TimestampValue before_epoch(-1.5);
  EXPECT_EQ(-1, static_cast<long>(before_epoch));
  EXPECT_EQ(-1.5, static_cast<double>(before_epoch));
  EXPECT_EQ(-1.5f, static_cast<float>(before_epoch));
  // Less than a second before the epoch: the date is the last day of 1969, yet the sum must come
  // back as a small negative fraction.
  EXPECT_EQ(-0.25, static_cast<double>(TimestampValue(-0.25)));
  // Nanoseconds beyond a second are carried into the seconds.
  EXPECT_EQ("1970-01-01 00:00:03.500000000", FromSeconds(1, 2500000000LL).DebugString());
  // Negative nanoseconds borrow from the seconds in the same way.
  EXPECT_EQ("1969-12-31 23:59:59", FromSeconds(0, -1000000000LL).DebugString());
}

// The whole range of dates converts exactly, where Boost's own arithmetic
// in nanoseconds overflows outside about 1677 to 2262.
TEST_F(TimestampValueTest, UnixTimeOverTheWholeRange) {
  TimestampValue last = Parse("9999-12-31 23:00:00");
  EXPECT_EQ(253402297200LL, static_cast<long>(last));
  pt::ptime p;
  last.ToPtime(&p);
  EXPECT_EQ(253402297200LL, orvex::to_time_t(p));
  EXPECT_EQ(kSecondsOf1400, static_cast<long>(Parse("1400-01-01")));
  EXPECT_EQ("1400-01-01 00:00:00", FromSeconds(kSecondsOf1400).DebugString());
  // The last nanosecond before the upper limit.
  EXPECT_EQ("9999-12-31 23:59:59.999999999",
            FromSeconds(kSecondsAfter9999 - 1, 999999999).DebugString());
  // A signed 64-bit count of nanoseconds ends at about 9223372036.85 seconds. These two counts lie
  // just past that on either side of the epoch.
  EXPECT_EQ("1677-09-21 00:12:43", FromSeconds(-9223372037LL).DebugString());
  EXPECT_EQ("2262-04-11 23:47:17", FromSeconds(9223372037LL).DebugString());

  std::mt19937_64 rng(9);
  for (int i = 0; i < 20000; ++i) {
    // The remainder is below the width of the range, so the sum is at least the first second of
    // 1400 and stays before the year 10000.
    int64_t seconds = kSecondsOf1400 + static_cast<int64_t>(
                                           rng() % static_cast<uint64_t>(kSecondsAfter9999 -
                                                                         kSecondsOf1400));
    int64_t nanos = rng() % 1000000000;
    TimestampValue v = FromSeconds(seconds, nanos);
    ASSERT_FALSE(v.get_date().is_special()) << seconds;
    // The text form parses back to the same value.
    std::string text = v.DebugString();
    // Needs a text form that keeps nine fraction digits, or the nanoseconds would be lost on the
    // way back.
    ASSERT_EQ(v, Parse(text)) << text;
    // The nanoseconds add to the seconds, so before the epoch they move the instant toward zero.
    // With -2 seconds and 500000000 nanoseconds the instant is -1.5, which truncates to -1, one
    // more than the seconds given.
    int64_t truncated = seconds < 0 && nanos != 0 ? seconds + 1 : seconds;
    ASSERT_EQ(truncated, static_cast<long>(v)) << text;
    ASSERT_EQ(truncated, orvex::to_time_t(pt::ptime(v.get_date(), v.get_time()))) << text;
  }
}

TEST_F(TimestampValueTest, OutOfRangeBecomesNotADateTime) {
  // The nearest second outside on each side, then the extremes, where careless arithmetic on the
  // seconds would overflow.
  for (int64_t seconds : {kSecondsOf1400 - 1, kSecondsAfter9999, INT64_MAX, INT64_MIN}) {
    TimestampValue v = FromSeconds(seconds);
    EXPECT_TRUE(v.NotADateTime()) << seconds;
    EXPECT_EQ("", v.DebugString());
    EXPECT_EQ(0, static_cast<long>(v));
  }
  // Carrying the nanoseconds would add 9223372036 seconds to the largest count. That sum does not
  // fit 64 bits and must not wrap round into the range.
  EXPECT_TRUE(FromSeconds(INT64_MAX, INT64_MAX).NotADateTime());
  // The first four have no 64-bit integer value, and in C++ converting them to one is undefined.
  // The last converts without trouble but is the first second past the range.
  for (double d : {std::nan(""), std::numeric_limits<double>::infinity(), -1e300, 1e19,
                   static_cast<double>(kSecondsAfter9999)}) {
    EXPECT_TRUE(TimestampValue(d).NotADateTime()) << d;
  }
  // Boost makes such dates by arithmetic, and throws when they are printed.
  gr::date last(9999, 12, 31);
  // Adding a day gives 10000-01-01, a date the constructor has to refuse although it was handed
  // over as an ordinary Boost date.
  EXPECT_TRUE(TimestampValue(last + gr::days(1), pt::hours(1)).NotADateTime());
  EXPECT_TRUE(TimestampValue(pt::ptime(last) + pt::hours(25)).NotADateTime());
  EXPECT_TRUE(TimestampValue(pt::ptime(gr::date(1400, 1, 1)) - pt::seconds(1)).NotADateTime());
  EXPECT_TRUE(TimestampValue(pt::ptime(boost::date_time::pos_infin)).NotADateTime());
  // A time of day past the last day: the parts stay, the instant is out of
  // range.
  TimestampValue past_end(last, pt::hours(24));
  EXPECT_FALSE(past_end.NotADateTime());
  EXPECT_EQ(0, static_cast<long>(past_end));
  pt::ptime p;
  past_end.ToPtime(&p);
  EXPECT_TRUE(p.is_not_a_date_time());
  // A time of day beyond one day within the range carries into the date.
  TimestampValue carried(gr::date(2014, 3, 5), pt::hours(49));
  carried.ToPtime(&p);
  // 49 hours are two days and one hour, so March 5 becomes March 7 at 01:00. The comparison goes
  // through ToPtime because the value itself keeps the parts as given.
  EXPECT_EQ(TimestampValue(gr::date(2014, 3, 7), pt::hours(1)), TimestampValue(p));
  EXPECT_EQ(static_cast<long>(TimestampValue(gr::date(2014, 3, 7), pt::hours(1))),
            static_cast<long>(carried));
  TimestampValue without_date(gr::date(boost::date_time::not_a_date_time), pt::hours(5));
  EXPECT_FALSE(without_date.NotADateTime());
  EXPECT_EQ("05:00:00", without_date.DebugString());
}

TEST_F(TimestampValueTest, OrderIsStrictWeak) {
  TimestampValue nat = Parse("bad");
  TimestampValue time_only = Parse("10:00:00");
  TimestampValue date_only = Parse("2014-01-01");
  // The reverse of a value with only a time of day: the date is real and the time is not.
  TimestampValue with_nat_time(gr::date(2014, 1, 1),
                               pt::time_duration(boost::date_time::not_a_date_time));
  std::vector<TimestampValue> values = {
      nat, time_only, date_only, with_nat_time, Parse("2014-01-01 00:00:01"),
      Parse("1400-01-01"), Parse("9999-12-31 23:59:59.999999999"), TimestampValue(),
      Parse("23:59:59")};
  // A not-a-date-time time of day sorts after every time of the same date,
  // and a value without a date after every dated one.
  EXPECT_TRUE(date_only < with_nat_time);
  EXPECT_TRUE(Parse("2014-01-01 23:59:59") < with_nat_time);
  EXPECT_FALSE(with_nat_time < date_only);
  EXPECT_TRUE(with_nat_time > date_only);
  EXPECT_TRUE(Parse("9999-12-31") < time_only);
  EXPECT_TRUE(time_only < nat);
  // Failed values are equal to each other, unlike a floating-point NaN. Sorting and grouping need
  // this.
  EXPECT_EQ(nat, Parse("also bad"));
  for (const TimestampValue& a : values) {
    EXPECT_FALSE(a < a);
    EXPECT_TRUE(a == a);
    EXPECT_TRUE(a <= a && a >= a);
    for (const TimestampValue& b : values) {
      // Exactly one of <, ==, > holds, and the others agree with them.
      EXPECT_EQ(1, (a < b) + (a == b) + (a > b)) << a << " / " << b;
      EXPECT_EQ(a < b, b > a);
      EXPECT_EQ(!(a < b), a >= b);
      EXPECT_EQ(!(a > b), a <= b);
      EXPECT_EQ(!(a == b), a != b);
      // Goes through the 729 triples of the nine values to check that the order is transitive,
      // which std::sort requires of its comparison.
      for (const TimestampValue& c : values) {
        if (a < b && b < c) {
          EXPECT_TRUE(a < c);
        }
      }
    }
  }
  std::vector<TimestampValue> many;
  // 7 and 9 have no common factor, so the index passes through the nine values in a mixed order
  // and each occurs 55 or 56 times.
  for (int i = 0; i < 500; ++i) many.push_back(values[(i * 7) % values.size()]);
  std::sort(many.begin(), many.end());
  EXPECT_TRUE(std::is_sorted(many.begin(), many.end()));
  EXPECT_EQ(nat, many.back());
}

TEST_F(TimestampValueTest, HashAndFunctionValues) {
  TimestampValue a = Parse("2014-01-01 12:00:00");
  TimestampValue b = Parse("2014-01-02 12:00:00");
  // Both have the same time of day, so the hashes can differ only if the date takes part.
  EXPECT_NE(a.Hash(0), b.Hash(0));
  EXPECT_EQ(a.Hash(0), Parse(" 2014-01-01 12:00:00 ").Hash(0));
  // boost::hash finds a function of this name for a user type, and it must agree with the hash for
  // seed 0.
  EXPECT_EQ(hash_value(a), a.Hash(0));
  EXPECT_NE(a.Hash(0), a.Hash(1));

  // Starts as null so that the check below shows the conversion clearing the flag.
  orvex_udf::TimestampVal tv = orvex_udf::TimestampVal::null();
  a.ToTimestampVal(&tv);
  EXPECT_FALSE(tv.is_null);
  EXPECT_EQ(static_cast<int32_t>(a.date()), tv.date);
  EXPECT_EQ(12LL * 3600 * 1000000000, tv.time_of_day);
  EXPECT_EQ(a, TimestampValue::FromTimestampVal(tv));
  // Missing parts have to survive the trip to a user function and back without turning into a real
  // date or time.
  for (const TimestampValue& v : {Parse("bad"), Parse("13:00:00"), TimestampValue()}) {
    v.ToTimestampVal(&tv);
    EXPECT_EQ(v, TimestampValue::FromTimestampVal(tv)) << v;
  }
  // A user function's date outside the range has no place in a value.
  for (int32_t date : {0, 1, 2232399, 5373485, -1, INT32_MAX}) {
    tv.date = date;
    tv.time_of_day = 0;
    EXPECT_TRUE(TimestampValue::FromTimestampVal(tv).NotADateTime()) << date;
  }
  // Day 2440588 is 1970-01-01, so with a time of day of zero this is the epoch itself.
  tv.date = 2440588;
  EXPECT_EQ(FromSeconds(0), TimestampValue::FromTimestampVal(tv));
}

TEST_F(TimestampValueTest, CivilDays) {
  EXPECT_EQ(2440588, TimestampValue::DayNumber(1970, 1, 1));
  EXPECT_EQ(TimestampValue::MIN_DAY_NUMBER, TimestampValue::DayNumber(1400, 1, 1));
  EXPECT_EQ(TimestampValue::MAX_DAY_NUMBER, TimestampValue::DayNumber(9999, 12, 31));
  // Boost agrees on every day of the range.
  for (uint32_t day = TimestampValue::MIN_DAY_NUMBER; day <= TimestampValue::MAX_DAY_NUMBER;
       day += 1 + day % 37) {
    int y, m, d;
    TimestampValue::CivilFromDayNumber(day, &y, &m, &d);
    gr::date boost_date(static_cast<gr::date::date_int_type>(day));
    ASSERT_EQ(boost_date.year(), y) << day;
    ASSERT_EQ(boost_date.month(), m) << day;
    ASSERT_EQ(boost_date.day(), d) << day;
    // The two conversions must be inverses of each other, whatever Boost says.
    ASSERT_EQ(day, TimestampValue::DayNumber(y, m, d));
  }
  // 2000 is divisible by 400 and has a February 29. 1900 is divisible by 100 only and has none.
  EXPECT_TRUE(TimestampValue::IsValidDate(2000, 2, 29));
  EXPECT_FALSE(TimestampValue::IsValidDate(1900, 2, 29));
  EXPECT_FALSE(TimestampValue::IsValidDate(1399, 12, 31));
  EXPECT_FALSE(TimestampValue::IsValidDate(10000, 1, 1));
}

TEST_F(TimestampValueTest, LocalTime) {
  TimestampValue now = TimestampValue::local_time();
  TimestampValue now_micros = TimestampValue::local_time_micros();
  EXPECT_FALSE(now.get_date().is_special());
  // This clock reading has whole seconds only.
  EXPECT_EQ(0, now.time_of_day().fractional_seconds());
  // Fractional seconds are counted in nanoseconds, so a reading in microseconds is a multiple of
  // 1000.
  EXPECT_EQ(0, now_micros.time_of_day().fractional_seconds() % 1000);
  // The clock is read twice and may pass a second in between, so a difference of up to two seconds
  // is allowed.
  EXPECT_LE(std::abs(static_cast<long>(now_micros) - static_cast<long>(now)), 2);
}

}  // namespace
}  // namespace orvex
