// Copyright (c) the Orvex developers.
//
// The date and time built-ins as plans call them: bound by the symbols of
// their table, over slots of a one-tuple row and literals.

#include "exprs/timestamp-functions.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include <boost/date_time/gregorian/gregorian.hpp>
#include <glog/logging.h>
#include <gtest/gtest.h>

#include "exprs/timestamp-test-util.h"
#include "util/log-capture.h"
#include "util/postgres-sandbox.h"
#include "util/scoped-temp-dir.h"

namespace orvex {
namespace {

namespace gr = boost::gregorian;

// The slots of the fixture's tuple.
enum Slot { TS0, TS1, STR0, STR1, INT0, BIGINT0 };


// Runs the built-ins through bound expressions. A test writes values into the slots of row_, gets
// an expression from Call and compares the text Eval makes of its result. Slot arguments are read
// when the expression is evaluated, so one expression can serve many rows, while a literal is
// fixed when the expression is built. The environment is shared by the suite and the row is new
// for each test.
class TimestampFunctionsTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The types stand in the order of the enum Slot: TS0 and TS1, STR0 and STR1, INT0, BIGINT0.
    // Changing one without the other makes the tests write a value of one type into a slot of
    // another. The text is the query's start time, which now() and unix_timestamp() without
    // arguments must give back; its whole seconds are 1394024829.
    env_ = new BuiltinTestEnv({ColumnType(TYPE_TIMESTAMP), ColumnType(TYPE_TIMESTAMP),
                               ColumnType(TYPE_STRING), ColumnType(TYPE_STRING),
                               ColumnType(TYPE_INT), ColumnType(TYPE_BIGINT)},
                              "2014-03-05 13:07:09.123456");
  }
  static void TearDownTestSuite() {
    delete env_;
    env_ = nullptr;
  }

  // A new row per test keeps slot values and NULLs from passing from one test to the next, so a
  // test sets the slots it reads.
  void SetUp() override { row_.reset(new BuiltinRow(*env_)); }

  // The result may hold a date and time, only a time (10:30:00), or neither when the text does not
  // parse. The tables below use all three.
  static TimestampValue Ts(const std::string& text) {
    return TimestampValue(text.data(), static_cast<int>(text.size()));
  }

  // A failed bind is reported with EXPECT, since the ASSERT macros need a function returning void.
  // The test therefore goes on after the failure, and Eval accepts a null expression for that
  // reason. The tests do not delete the expression they get.
  Expr* Call(const std::string& name, const std::vector<expr_test::N>& args) {
    Status status;
    Expr* e = env_->Call(name, args, &status);
    EXPECT_TRUE(status.ok()) << name << ": " << status.GetErrorMsg();
    return e;
  }

  // The value of 'e' on the current row: "NULL", or its text by type (a
  // timestamp without date and time prints as "not-a-date-time").
  std::string Eval(Expr* e) {
    if (e == nullptr) return "<no expression>";
    void* v = e->GetValue(row_->row());
    if (v == nullptr) return "NULL";
    // The value is an untyped pointer, so each cast has to match the type the expression declares.
    // A type without a case, such as BIGINT, gives a marker text that equals no expected value and
    // so fails the comparison instead of being read as something else.
    switch (e->type().type) {
      case TYPE_INT: return std::to_string(*static_cast<int32_t*>(v));
      case TYPE_STRING: {
        StringValue* s = static_cast<StringValue*>(v);
        // The length comes from the value; nothing here relies on a terminating zero byte.
        return std::string(s->ptr, s->len);
      }
      case TYPE_TIMESTAMP: {
        TimestampValue* t = static_cast<TimestampValue*>(v);
        return t->NotADateTime() ? "not-a-date-time" : t->DebugString();
      }
      default: return "<type " + e->type().DebugString() + ">";
    }
  }

  // Sets TS0 from text ("NULL" for SQL NULL).
  void SetTs(int slot, const std::string& text) {
    // Writes the slot given by 'slot', TS0 or TS1. Only the exact text NULL makes it SQL NULL;
    // text that does not parse is stored as a non-null value with neither date nor time, which
    // lets the tables test the two apart.
    if (text == "NULL") {
      row_->SetNull(slot);
    } else {
      row_->Set(slot, Ts(text));
    }
  }

  // Owned by the suite: made in SetUpTestSuite, before the first test, and deleted in
  // TearDownTestSuite, after the last.
  static BuiltinTestEnv* env_;
  // Built from *env_ and destroyed with the fixture object of its test, thus before the
  // environment goes away.
  std::unique_ptr<BuiltinRow> row_;
};

BuiltinTestEnv* TimestampFunctionsTest::env_ = nullptr;

// Every line of the family's table binds to a function of the program.
TEST_F(TimestampFunctionsTest, EverySymbolBinds) {
  int lines = 0;
  for (const BuiltinSymbol& entry : BuiltinSymbolTable()) {
    // The table holds the built-ins of other families too; these lines are neither bound nor
    // counted here.
    if (std::string(entry.family) != "timestamp") continue;
    ++lines;
    std::vector<expr_test::N> args;
    std::string types = entry.arg_types;
    // Splits the comma-separated argument types; a lone "-" stands for no arguments and skips the
    // loop. For "A,B" the first round takes "A" and moves start to 2, the second finds no comma,
    // takes the rest, "B", and leaves by the break.
    for (size_t start = 0; types != "-" && start <= types.size();) {
      size_t comma = types.find(',', start);
      std::string type = types.substr(start, comma == std::string::npos ? comma : comma - start);
      // The NULL carries the type of the parameter, so the call is bound with the argument types
      // its table line names although no argument has a value.
      args.push_back(expr_test::Null(BuiltinTestEnv::TypeOf(type).type));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
    Status status;
    Expr* e = env_->CallSymbol(entry.sql_name, entry.symbol,
                               BuiltinTestEnv::TypeOf(entry.return_type), args, &status);
    // Stops the test here, because the lines below read the type of the expression.
    ASSERT_TRUE(status.ok()) << entry.sql_name << " " << entry.symbol << ": "
                             << status.GetErrorMsg();
    // NULL arguments give NULL; the argument-free ones give the start time.
    std::string expected = args.empty()
                               ? (e->type().type == TYPE_INT ? "1394024829"
                                                             : "2014-03-05 13:07:09.123456000")
                               : "NULL";
    EXPECT_EQ(expected, Eval(e)) << entry.sql_name << "(" << entry.arg_types << ")";
  }
  // Pins the number of lines, so that an entry lost from the table, or one whose family name no
  // longer matches the filter, is noticed. Adding or removing a timestamp built-in means changing
  // this number.
  EXPECT_EQ(75, lines);
}

// Days of the week count from Sunday as 1: 2014-01-05 is a Sunday and gives 1, the Saturday after
// it gives 7. An ISO week belongs to the year that holds its Thursday, so Monday 2014-12-29 is in
// week 1 of 2015, and Friday 2016-01-01 is still in week 53 of 2015.
TEST_F(TimestampFunctionsTest, CalendarFields) {
  struct Case {
    const char* fn;
    const char* ts;
    const char* expected;
  } cases[] = {
      {"year", "2014-03-05 13:07:09", "2014"},
      {"month", "2014-03-05 13:07:09", "3"},
      {"dayofmonth", "2014-03-05 13:07:09", "5"},
      {"day", "2014-03-31", "31"},
      {"dayofyear", "2012-12-31", "366"},
      {"dayofyear", "2014-01-01", "1"},
      // ISO weeks: the year's last days may be in week 1, its first days in
      // week 52 or 53.
      {"weekofyear", "2014-12-29", "1"},
      {"weekofyear", "2012-01-01", "52"},
      {"weekofyear", "2016-01-01", "53"},
      {"weekofyear", "2014-06-15", "24"},
      {"dayofweek", "2014-01-05", "1"},
      {"dayofweek", "2014-01-11", "7"},
      {"dayname", "2014-01-05", "Sunday"},
      {"dayname", "2014-01-06", "Monday"},
      {"dayname", "2014-01-11", "Saturday"},
      {"hour", "2014-03-05 13:07:09.999", "13"},
      {"minute", "2014-03-05 13:07:09.999", "7"},
      {"second", "2014-03-05 13:07:09.999", "9"},
      {"to_date", "2014-03-05 13:07:09", "2014-03-05"},
      {"to_date", "1400-01-01", "1400-01-01"},
      // A time-only value has no date: only the time fields answer.
      {"year", "10:30:00", "NULL"},
      {"dayofweek", "10:30:00", "NULL"},
      {"dayname", "10:30:00", "NULL"},
      {"weekofyear", "10:30:00", "NULL"},
      {"hour", "10:30:00", "10"},
      {"minute", "10:30:00", "30"},
      {"to_date", "10:30:00", "not-a-date-time"},
      // Text that does not parse is neither date nor time.
      {"hour", "not a time", "NULL"},
      {"year", "NULL", "NULL"},
      {"to_date", "NULL", "NULL"},
      {"hour", "NULL", "NULL"},
  };
  for (const Case& c : cases) {
    SetTs(TS0, c.ts);
    EXPECT_EQ(c.expected, Eval(Call(c.fn, {env_->SlotArg(TS0)}))) << c.fn << "(" << c.ts << ")";
  }
}

// The result of one evaluation lives in the expression: a day name is a view
// of the static name, not a copy.
TEST_F(TimestampFunctionsTest, DayNameIsTheStaticName) {
  SetTs(TS0, "2014-01-08");
  Expr* e = Call("dayname", {env_->SlotArg(TS0)});
  StringValue* v = static_cast<StringValue*>(e->GetValue(row_->row()));
  ASSERT_TRUE(v != nullptr);
  // Compares addresses, not characters: a copy with the same text would fail.
  EXPECT_EQ(TimestampFunctions::WEDNESDAY.ptr, v->ptr);
}

// The difference counts calendar days and ignores the time of day: the first case is two seconds
// long and gives 1. From 2012-03-01 to 2014-03-01 is 730, twice 365, since the leap day of 2012
// lies before the range. 3141084 is the span from the first to the last day of the calendar, the
// largest result possible.
TEST_F(TimestampFunctionsTest, DateDiff) {
  struct Case {
    const char* first;
    const char* second;
    const char* expected;
  } cases[] = {
      {"2014-01-02 00:00:01", "2014-01-01 23:59:59", "1"},
      {"2014-01-01 23:59:59", "2014-01-02 00:00:01", "-1"},
      {"2014-03-01", "2012-03-01", "730"},
      {"9999-12-31", "1400-01-01", "3141084"},
      {"10:30:00", "2014-01-01", "NULL"},
      {"2014-01-01", "NULL", "NULL"},
  };
  // Bound once and evaluated for every case, so a result left over from the row before would show
  // up as a mismatch.
  Expr* e = Call("datediff", {env_->SlotArg(TS0), env_->SlotArg(TS1)});
  for (const Case& c : cases) {
    SetTs(TS0, c.first);
    SetTs(TS1, c.second);
    EXPECT_EQ(c.expected, Eval(e)) << c.first << " - " << c.second;
  }
}

// Covers three kinds of outcome: a date moved by the rules for month ends, a NULL for leaving the
// calendar, and a NULL for a missing date. Subtracting -2147483648 months means adding 2147483648,
// which a 32-bit integer cannot hold, so negating the count at that width would go wrong.
TEST_F(TimestampFunctionsTest, IntervalArithmetic) {
  struct Case {
    const char* fn;
    const char* ts;
    int64_t count;
    const char* expected;
  } cases[] = {
      // Month ends: the last day stays the last day, other days are lowered.
      {"months_add", "2014-01-31 10:00:00", 1, "2014-02-28 10:00:00"},
      {"months_add", "2014-01-30 10:00:00", 1, "2014-02-28 10:00:00"},
      {"months_add", "2014-02-28 10:00:00", 1, "2014-03-31 10:00:00"},
      {"months_add", "2014-01-15 10:00:00", 13, "2015-02-15 10:00:00"},
      {"months_add", "2014-01-15", -13, "2012-12-15 00:00:00"},
      {"months_sub", "2014-03-31", 1, "2014-02-28 00:00:00"},
      {"months_sub", "2014-03-15", 15, "2012-12-15 00:00:00"},
      {"add_months", "2012-02-29", 12, "2013-02-28 00:00:00"},
      {"years_add", "2011-02-28 01:02:03.5", 1, "2012-02-29 01:02:03.500000000"},
      {"years_add", "2012-02-29", 1, "2013-02-28 00:00:00"},
      {"years_sub", "2012-02-29", 4, "2008-02-29 00:00:00"},
      {"weeks_add", "2014-12-29", 1, "2015-01-05 00:00:00"},
      {"weeks_sub", "2014-01-01", 1, "2013-12-25 00:00:00"},
      {"days_add", "2014-02-28 23:59:59", 1, "2014-03-01 23:59:59"},
      {"date_add", "2012-02-28", 1, "2012-02-29 00:00:00"},
      {"date_sub", "2012-03-01", 1, "2012-02-29 00:00:00"},
      {"days_sub", "2014-01-01", -31, "2014-02-01 00:00:00"},
      {"hours_add", "2014-01-01 23:30:00", 1, "2014-01-02 00:30:00"},
      {"hours_sub", "2014-01-01 00:30:00", 1, "2013-12-31 23:30:00"},
      {"minutes_add", "2014-12-31 23:59:00", 1, "2015-01-01 00:00:00"},
      {"seconds_sub", "2014-03-01 00:00:00", 1, "2014-02-28 23:59:59"},
      {"milliseconds_add", "2014-01-01 23:59:59.999", 1, "2014-01-02 00:00:00"},
      {"microseconds_add", "2014-01-01", -1, "2013-12-31 23:59:59.999999000"},
      {"nanoseconds_sub", "2014-01-01 00:00:00", 1, "2013-12-31 23:59:59.999999999"},
      {"nanoseconds_add", "2013-12-31 23:59:59.999999999", 1, "2014-01-01 00:00:00"},
      {"hours_add", "1970-01-01", -24 * 365, "1969-01-01 00:00:00"},
      // Leaving the calendar (1400-01-01 to 9999-12-31) gives NULL.
      {"years_add", "9999-06-01", 1, "NULL"},
      {"months_add", "9999-12-31", 1, "NULL"},
      {"days_add", "9999-12-31", 1, "NULL"},
      {"days_sub", "1400-01-01", 1, "NULL"},
      {"weeks_sub", "1400-01-05", 1, "NULL"},
      {"seconds_add", "9999-12-31 23:59:59", 1, "NULL"},
      {"nanoseconds_sub", "1400-01-01 00:00:00", 1, "NULL"},
      {"years_sub", "1400-01-01", 1, "NULL"},
      {"days_add", "9999-12-30", 1, "9999-12-31 00:00:00"},
      {"nanoseconds_add", "9999-12-31 23:59:59.999999998", 1, "9999-12-31 23:59:59.999999999"},
      {"years_add", "2014-01-01", 2147483647, "NULL"},
      {"months_sub", "2014-01-01", -2147483647 - 1, "NULL"},
      {"days_add", "2014-01-01", 2147483647, "NULL"},
      {"hours_add", "2014-01-01", 2147483647, "NULL"},
      {"nanoseconds_add", "2014-01-01", 2147483647, "2014-01-01 00:00:02.147483647"},
      // No date: NULL, whatever the unit.
      {"days_add", "10:30:00", 1, "NULL"},
      {"hours_add", "10:30:00", 1, "NULL"},
      {"days_add", "NULL", 1, "NULL"},
  };
  for (const Case& c : cases) {
    SetTs(TS0, c.ts);
    EXPECT_EQ(c.expected, Eval(Call(c.fn, {env_->SlotArg(TS0), expr_test::Int(c.count)})))
        << c.fn << "(" << c.ts << ", " << c.count << ")";
  }
  // BIGINT counts beyond any calendar, of every unit and both signs, give
  // NULL rather than wrapping around into a date.
  SetTs(TS0, "2014-01-01");
  // Nanoseconds are left out on purpose: 64 bits of them reach only about 292 years, which stays
  // inside the calendar from 2014. In every unit listed, the counts below do leave it; even
  // INT64_MAX / 12 + 1 microseconds is more than 24,000 years.
  for (const char* unit : {"years", "months", "weeks", "days", "hours", "minutes", "seconds",
                           "milliseconds", "microseconds"}) {
    for (const char* op : {"_add", "_sub"}) {
      // The last two counts are just too large to convert to a smaller unit in 64 bits. (INT64_MAX
      // / 12 + 1) * 12, as for years to months, passes INT64_MAX by 5, and (INT64_MIN / 7 - 1) *
      // 7, as for weeks to days, falls below INT64_MIN. INT64_MIN itself has no positive
      // counterpart, which matters for the _sub functions.
      for (int64_t count : {INT64_MAX, INT64_MIN, INT64_MAX / 12 + 1, INT64_MIN / 7 - 1}) {
        std::string fn = std::string(unit) + op;
        EXPECT_EQ("NULL", Eval(Call(fn, {env_->SlotArg(TS0),
                                         expr_test::Int(count, TYPE_BIGINT)})))
            << fn << "(" << count << ")";
      }
    }
  }
  // The whole range of nanoseconds stays within the calendar.
  EXPECT_EQ("2306-04-12 23:47:16.854775807",
            Eval(Call("nanoseconds_add",
                      {env_->SlotArg(TS0), expr_test::Int(INT64_MAX, TYPE_BIGINT)})));
  // Subtracting -2^63 adds 2^63, one more than INT64_MAX, so the result ends in 808 where the
  // addition above ends in 807. The count cannot simply be negated as a signed 64-bit number.
  EXPECT_EQ("2306-04-12 23:47:16.854775808",
            Eval(Call("nanoseconds_sub",
                      {env_->SlotArg(TS0), expr_test::Int(INT64_MIN, TYPE_BIGINT)})));
  // A NULL count.
  row_->SetNull(INT0);
  // TS0 still holds a valid date, so the NULL can come only from the count.
  EXPECT_EQ("NULL", Eval(Call("days_add", {env_->SlotArg(TS0), env_->SlotArg(INT0)})));
}

// Month and year arithmetic against Boost's own month arithmetic (which
// throws outside its calendar) on random dates and counts read per row.
TEST_F(TimestampFunctionsTest, MonthArithmeticAgreesWithBoost) {
  // The month count is read from an INT slot and the year count below from a BIGINT slot, so both
  // widths of the count are exercised.
  Expr* add = Call("months_add", {env_->SlotArg(TS0), env_->SlotArg(INT0)});
  // Boost keeps years in 16 bits and wraps beyond 65535, so year counts
  // stay below that.
  Expr* sub = Call("years_sub", {env_->SlotArg(TS0), env_->SlotArg(BIGINT0)});
  // A fixed seed gives the same dates and counts on every run, so a failure can be repeated.
  std::mt19937 rng(44);
  int in_range = 0;
  for (int i = 0; i < 20000; ++i) {
    int year = 1400 + static_cast<int>(rng() % 8600);
    int month = 1 + static_cast<int>(rng() % 12);
    // The day is drawn from the length of its own month; the Boost date constructor would throw
    // for a day the month does not have.
    int day = 1 + static_cast<int>(rng() % gr::gregorian_calendar::end_of_month_day(year, month));
    // Every third date is the last of its month, where the rule that the last day stays the last
    // day applies. Random days alone would reach it about once in thirty.
    if (i % 3 == 0) day = gr::gregorian_calendar::end_of_month_day(year, month);
    // Counts run from -2000 to 2000. Every seventh is multiplied by 50, up to 100,000 months or
    // some 8,333 years, which carries many dates out of the calendar and tests the NULL result.
    int count = static_cast<int>(rng() % 4001) - 2000;
    if (i % 7 == 0) count *= 50;
    gr::date d(year, month, day);
    row_->Set(TS0, TimestampValue(d, boost::posix_time::hours(7)));
    // The remainder keeps the sign of the count and lies between -8999 and 8999, within the limit
    // Boost sets on years.
    int64_t years = count % 9000;
    row_->Set(INT0, count);
    row_->Set(BIGINT0, years);
    std::string expected_add = "NULL", expected_sub = "NULL";
    try {
      // When Boost throws, the assignment does not happen and the expected text stays "NULL". The
      // counter after it is reached only for a result inside the calendar.
      expected_add = TimestampValue(d + gr::months(count), boost::posix_time::hours(7))
                         .DebugString();
      ++in_range;
    } catch (const std::exception&) {
    }
    try {
      expected_sub = TimestampValue(d - gr::years(static_cast<int>(years)),
                                    boost::posix_time::hours(7))
                         .DebugString();
    } catch (const std::exception&) {
    }
    ASSERT_EQ(expected_add, Eval(add)) << gr::to_iso_extended_string(d) << " + " << count;
    ASSERT_EQ(expected_sub, Eval(sub)) << gr::to_iso_extended_string(d) << " - " << years;
  }
  // Guards against a test that mostly compares NULL with NULL: at least three quarters of the
  // 20,000 additions must give a real date.
  EXPECT_GT(in_range, 15000);
}

// Fractions of a second are dropped, so 00:00:01.999 gives 1. The count for 2038-01-19 03:14:08 is
// 2147483648, one past the INT range, and comes out as -2147483648; 2106-02-07 06:28:16 is exactly
// 2^32 seconds, whose low 32 bits are 0.
TEST_F(TimestampFunctionsTest, UnixSeconds) {
  struct Case {
    const char* ts;
    const char* expected;
  } cases[] = {
      {"1970-01-01 00:00:00", "0"},
      {"1970-01-01 00:00:01.999", "1"},
      {"1969-12-31 23:59:59", "-1"},
      {"2014-03-05 13:07:09", "1394024829"},
      {"2038-01-19 03:14:07", "2147483647"},
      // The INT result keeps the count's low 32 bits.
      {"2038-01-19 03:14:08", "-2147483648"},
      {"2106-02-07 06:28:16", "0"},
      {"10:30:00", "NULL"},
      {"NULL", "NULL"},
  };
  // The same text is given once as a timestamp slot and once as a string slot, so the two forms of
  // the function must agree on every case.
  Expr* of_ts = Call("unix_timestamp", {env_->SlotArg(TS0)});
  Expr* of_text = Call("unix_timestamp", {env_->SlotArg(STR0)});
  for (const Case& c : cases) {
    SetTs(TS0, c.ts);
    std::string text = c.ts;
    if (text == "NULL") {
      row_->SetNull(STR0);
    } else {
      row_->SetString(STR0, text);
    }
    EXPECT_EQ(c.expected, Eval(of_ts)) << c.ts;
    EXPECT_EQ(c.expected, Eval(of_text)) << c.ts;
  }
  // Without arguments: the query's start time.
  EXPECT_EQ("1394024829", Eval(Call("unix_timestamp", {})));
  EXPECT_EQ("2014-03-05 13:07:09.123456000", Eval(Call("now", {})));
  EXPECT_EQ("2014-03-05 13:07:09.123456000", Eval(Call("current_timestamp", {})));
}

// Texts read with a format, constant or per row. Formats that do not
// tokenise and texts that do not match give NULL and log nothing.
TEST_F(TimestampFunctionsTest, UnixSecondsWithFormat) {
  // Starts capturing before any expression is built, so a message logged while a constant format
  // is prepared is caught as well as one logged per row.
  LogCapture log;
  struct Case {
    const char* text;
    const char* format;
    const char* expected;
  } cases[] = {
      {"2014-03-05", "yyyy-MM-dd", "1393977600"},
      {"05/03/2014 13:07", "dd/MM/yyyy HH:mm", "1394024820"},
      {"1970-01-01 00:00:01", "yyyy-MM-dd HH:mm:ss", "1"},
      {"20140305", "yyyyMMdd", "1393977600"},
      {"2014-03-05", "yyyy-MM-dd HH", "NULL"},  // text does not match
      {"2014-13-05", "yyyy-MM-dd", "NULL"},     // no such month
      {"2014-03-05", "yyyy1-MM-dd", "NULL"},    // a digit in the format
      {"2014-03-05", "yyyy-MMMM-dd", "NULL"},   // four M in a row
      {"2014-03-05", "-", "NULL"},              // no field at all
      {"2014-03-05", "", "NULL"},
      {"", "yyyy-MM-dd", "NULL"},
      {"10:30:00", "HH:mm:ss", "NULL"},         // no date
  };
  // Takes the format from a slot, so it changes under the same expression from case to case. The
  // expression built inside the loop has the format as a literal.
  Expr* per_row = Call("unix_timestamp", {env_->SlotArg(STR0), env_->SlotArg(STR1)});
  for (const Case& c : cases) {
    std::string text = c.text;
    row_->SetString(STR0, text);
    std::string format = c.format;
    row_->SetString(STR1, format);
    EXPECT_EQ(c.expected, Eval(per_row)) << c.text << " / " << c.format;
    Expr* constant = Call("unix_timestamp", {env_->SlotArg(STR0), expr_test::Str(format)});
    EXPECT_EQ(c.expected, Eval(constant)) << c.text << " / " << c.format;
    // The same constant format serves every row.
    std::string next_day = "1970-01-02";
    row_->SetString(STR0, next_day);
    std::string again = Eval(constant);
    // 1970-01-02 is 86400 seconds. Cases with this format but unreadable text, such as 2014-13-05,
    // are checked here too: a row that gave NULL must not spoil the next row of the same
    // expression.
    if (format == "yyyy-MM-dd") {
      EXPECT_EQ("86400", again);
    }
  }
  row_->SetNull(STR1);
  std::string text = "2014-03-05";
  row_->SetString(STR0, text);
  EXPECT_EQ("NULL", Eval(per_row));
  EXPECT_EQ("NULL", Eval(Call("unix_timestamp", {env_->SlotArg(STR0),
                                                 expr_test::Null(TYPE_STRING)})));
  // The message after << is evaluated only when the check fails, and then there is a first line to
  // print.
  EXPECT_TRUE(log.lines().empty()) << log.lines().front();
}

TEST_F(TimestampFunctionsTest, FromUnix) {
  struct Case {
    int64_t seconds;
    const char* format;  // null: the standard form
    const char* expected;
  } cases[] = {
      {0, nullptr, "1970-01-01 00:00:00"},
      {2147483647, nullptr, "2038-01-19 03:14:07"},
      {-2147483648LL, nullptr, "1901-12-13 20:45:52"},
      {-1, nullptr, "1969-12-31 23:59:59"},
      {1394024829, "yyyy-MM-dd", "2014-03-05"},
      {1394024829, "HH:mm:ss dd/MM/yy", "13:07:09 05/03/14"},
      {1394024829, "yyyy-MMM-dd", "2014-Mar-05"},
      {1394024829, "yyyy1", "NULL"},
      {1394024829, "", "NULL"},
  };
  for (const Case& c : cases) {
    // Runs the case with an INT and with a BIGINT count, which have to give the same text.
    for (bool bigint : {false, true}) {
      // An INT literal cannot hold a count outside 32 bits, so such a case runs as BIGINT only.
      if (!bigint && (c.seconds > INT32_MAX || c.seconds < INT32_MIN)) continue;
      std::vector<expr_test::N> args = {expr_test::Int(c.seconds, bigint ? TYPE_BIGINT : TYPE_INT)};
      if (c.format != nullptr) args.push_back(expr_test::Str(c.format));
      EXPECT_EQ(c.expected, Eval(Call("from_unixtime", args))) << c.seconds << " " << bigint;
    }
    // The same case again with count and format read from slots, where the format is not known
    // until the row is evaluated.
    if (c.format != nullptr) {
      std::string format = c.format;
      row_->SetString(STR1, format);
      row_->Set(BIGINT0, c.seconds);
      EXPECT_EQ(c.expected, Eval(Call("from_unixtime", {env_->SlotArg(BIGINT0), env_->SlotArg(STR1)})))
          << c.seconds << " per-row format " << c.format;
    }
  }
  // BIGINT counts to the calendar's ends and beyond.
  struct Edge {
    int64_t seconds;
    const char* expected;
  } edges[] = {
      {253402300799LL, "9999-12-31 23:59:59"},
      {253402300800LL, "NULL"},
      {-17987443200LL, "1400-01-01 00:00:00"},
      {-17987443201LL, "NULL"},
      {INT64_MAX, "NULL"},
      {INT64_MIN, "NULL"},
  };
  // The two ends are tested on both sides: 253402300799 is the last second of 9999-12-31 and one
  // more gives NULL; -17987443200 is 208188 days before 1970, midnight of 1400-01-01, and one less
  // gives NULL.
  Expr* e = Call("from_unixtime", {env_->SlotArg(BIGINT0)});
  for (const Edge& c : edges) {
    row_->Set(BIGINT0, c.seconds);
    EXPECT_EQ(c.expected, Eval(e)) << c.seconds;
  }
  row_->SetNull(BIGINT0);
  EXPECT_EQ("NULL", Eval(e));
}

// In July "America/New_York" is four hours behind UTC, while the zone "EST" stays at five, hence
// 08:00 and 07:00 for the same instant. On 2014-03-09 New York clocks jump from 02:00 to 03:00, so
// 02:30 does not exist; on 2014-11-02 the hour from 01:00 occurs twice. Tokyo is nine hours ahead,
// enough to cross either end of the calendar.
TEST_F(TimestampFunctionsTest, ZoneConversionEdges) {
  LogCapture log;
  struct Case {
    const char* fn;
    const char* ts;
    const char* zone;
    const char* expected;
  } cases[] = {
      {"from_utc_timestamp", "2014-07-01 12:00:00", "UTC", "2014-07-01 12:00:00"},
      {"from_utc_timestamp", "2014-07-01 12:00:00", "GMT", "2014-07-01 12:00:00"},
      {"to_utc_timestamp", "2014-01-01 12:00:00", "UTC", "2014-01-01 12:00:00"},
      {"from_utc_timestamp", "2014-07-01 12:00:00", "America/New_York", "2014-07-01 08:00:00"},
      {"from_utc_timestamp", "2014-07-01 12:00:00", "EST", "2014-07-01 07:00:00"},
      {"to_utc_timestamp", "2014-07-01 08:00:00.25", "America/New_York", "2014-07-01 12:00:00.250000000"},
      // Moscow: a constant +4 from April 2011, the table's +3 before.
      {"from_utc_timestamp", "2011-04-01 12:00:00", "moscow", "2011-04-01 16:00:00"},
      {"from_utc_timestamp", "2014-01-01 12:00:00", "MSK", "2014-01-01 16:00:00"},
      {"from_utc_timestamp", "2011-03-31 12:00:00", "Europe/Moscow", "2011-03-31 15:00:00"},
      // Skipped and repeated local times have no UTC instant.
      {"to_utc_timestamp", "2014-03-09 02:30:00", "America/New_York", "not-a-date-time"},
      {"to_utc_timestamp", "2014-11-02 01:30:00", "America/New_York", "not-a-date-time"},
      {"to_utc_timestamp", "2014-03-09 03:00:00", "America/New_York", "2014-03-09 07:00:00"},
      // The ends of the calendar.
      {"from_utc_timestamp", "9999-12-31 23:00:00", "Asia/Tokyo", "NULL"},
      {"to_utc_timestamp", "1400-01-01 00:30:00", "Asia/Tokyo", "NULL"},
      {"from_utc_timestamp", "1400-01-01 00:30:00", "Asia/Tokyo", "1400-01-01 09:30:00"},
      // No date, no zone, no timestamp.
      {"from_utc_timestamp", "10:30:00", "UTC", "NULL"},
      {"to_utc_timestamp", "10:30:00", "UTC", "NULL"},
      {"from_utc_timestamp", "NULL", "UTC", "NULL"},
  };
  for (const Case& c : cases) {
    SetTs(TS0, c.ts);
    std::string zone = c.zone;
    row_->SetString(STR0, zone);
    EXPECT_EQ(c.expected, Eval(Call(c.fn, {env_->SlotArg(TS0), env_->SlotArg(STR0)})))
        << c.fn << "(" << c.ts << ", " << c.zone << ")";
    EXPECT_EQ(c.expected, Eval(Call(c.fn, {env_->SlotArg(TS0), expr_test::Str(zone)})))
        << c.fn << "(" << c.ts << ", '" << c.zone << "')";
  }
  row_->SetNull(STR0);
  SetTs(TS0, "2014-01-01");
  EXPECT_EQ("NULL", Eval(Call("to_utc_timestamp", {env_->SlotArg(TS0), env_->SlotArg(STR0)})));
  // Has to come before the unknown zones below, which do log into the same capture.
  EXPECT_TRUE(log.lines().empty()) << log.lines().front();

  // An unknown zone gives the timestamp unchanged, every row, and is logged
  // once per call site.
  for (const char* fn : {"from_utc_timestamp", "to_utc_timestamp"}) {
    // Built once per function and evaluated over three rows: two call sites, six evaluations and,
    // as checked below, two lines in the log.
    Expr* e = Call(fn, {env_->SlotArg(TS0), expr_test::Str("Mars/Olympus")});
    for (const char* ts : {"2014-01-01 10:00:00", "2015-06-01 11:00:00", "2016-02-29 12:00:00"}) {
      SetTs(TS0, ts);
      EXPECT_EQ(ts, Eval(e)) << fn;
    }
  }
  std::vector<std::string> lines = log.lines(google::GLOG_ERROR);
  // ASSERT, because the next line reads the first entry.
  ASSERT_EQ(2u, lines.size());
  EXPECT_EQ("Unknown timezone 'Mars/Olympus'", lines[0]);
}

// Both conversions against Python's zoneinfo (the system's tz data) for
// zones and years where the table's single rule is the one in force.
TEST_F(TimestampFunctionsTest, ZoneConversionsAgreeWithZoneinfo) {
  struct Zone {
    const char* name;
    int first_year;
  } zones[] = {{"America/New_York", 2007}, {"America/Los_Angeles", 2007},
               {"Europe/Berlin", 1996},    {"Australia/Sydney", 2008},
               {"Asia/Tokyo", 1960},       {"Asia/Kolkata", 1960}};
  std::mt19937_64 rng(2014);
  struct Sample {
    const char* zone;
    std::string ts;
  };
  std::vector<Sample> samples;
  std::string input;
  for (const Zone& z : zones) {
    // The range, in seconds since 1970, starts on 2 January and ends on 30 December. The spare day
    // at each end keeps the zone's offset from moving a sample into a year outside the range.
    int64_t lo = static_cast<int64_t>(TimestampValue::DayNumber(z.first_year, 1, 2) -
                                      TimestampValue::UNIX_EPOCH_DAY_NUMBER) * 86400;
    int64_t hi = static_cast<int64_t>(TimestampValue::DayNumber(2030, 12, 30) -
                                      TimestampValue::UNIX_EPOCH_DAY_NUMBER) * 86400;
    for (int i = 0; i < 1500; ++i) {
      int64_t secs = lo + static_cast<int64_t>(rng() % static_cast<uint64_t>(hi - lo));
      // Every third sample within two hours of 01:00-03:00 local on a
      // transition Sunday's neighbourhood: minutes near the changes.
      if (i % 3 == 0) secs = secs / 3600 * 3600 + static_cast<int64_t>(rng() % 4) * 900;
      std::string ts = TimestampValue(secs).DebugString();
      samples.push_back({z.name, ts});
      // One line per sample, with three fields parted by blanks, as the script splits them.
      // Samples and input grow together, since the results are matched to the samples by index.
      input += std::string(z.name) + " " + ts + "\n";
    }
    // The hours around each transition of a few years, as local times.
    for (int year : {z.first_year + 1, 2014, 2025}) {
      for (int month = 1; month <= 12; ++month) {
        for (int day = 1; day <= 31; ++day) {
          // Skips days the month does not have before the Boost date is made, which would throw
          // for them.
          if (day > TimestampValue::DaysInMonth(year, month)) continue;
          gr::date d(year, month, day);
          // Keeps Sundays (0 in Boost), the day on which the zones here that have summer time
          // change their clocks. The loop below then takes each half hour from 00:00 to 03:30,
          // which covers the skipped and the repeated hour.
          if (d.day_of_week() != 0) continue;
          for (int minute = 0; minute < 4 * 60; minute += 30) {
            std::string ts =
                TimestampValue(d, boost::posix_time::minutes(minute)).DebugString();
            samples.push_back({z.name, ts});
            input += std::string(z.name) + " " + ts + "\n";
          }
        }
      }
    }
  }
  ScopedTempDir dir;
  dir.WriteFile("input.txt", input);
  // Reads each timestamp twice: as UTC, printing the local time, and as local time, printing the
  // UTC instant. Python's fold picks one of two offsets around a change; in New York 2014-11-02
  // 01:30 is -4 with fold 0 and -5 with fold 1. Differing offsets, or a time that does not survive
  // the round trip through UTC, mark a repeated or skipped time, printed the way Eval prints it.
  dir.WriteFile("zones.py",
                "import datetime, sys, zoneinfo\n"
                "utc = datetime.timezone.utc\n"
                "def fmt(t):\n"
                "    return t.strftime('%Y-%m-%d %H:%M:%S')\n"
                "for line in sys.stdin:\n"
                "    name, day, time = line.split()\n"
                "    z = zoneinfo.ZoneInfo(name)\n"
                "    t = datetime.datetime.fromisoformat(day + ' ' + time)\n"
                "    local = t.replace(tzinfo=utc).astimezone(z).replace(tzinfo=None)\n"
                "    a = t.replace(tzinfo=z, fold=0)\n"
                "    b = t.replace(tzinfo=z, fold=1)\n"
                "    back = a.astimezone(utc).astimezone(z).replace(tzinfo=None)\n"
                "    if a.utcoffset() != b.utcoffset() or back != t:\n"
                "        to_utc = 'not-a-date-time'\n"
                "    else:\n"
                "        to_utc = fmt(a.astimezone(utc))\n"
                "    print(fmt(local) + '|' + to_utc)\n");
  std::string command = "/usr/bin/python3 " + dir.path() + "/zones.py < " + dir.path() +
                        "/input.txt > " + dir.path() + "/output.txt";
  // A missing interpreter or a script error ends in a nonzero status and fails the test here,
  // before any output is read.
  ASSERT_EQ(0, system(command.c_str())) << command;
  std::ifstream output(dir.path() + "/output.txt");
  std::vector<std::string> expected;
  for (std::string line; std::getline(output, line);) expected.push_back(line);
  // The loop below indexes both vectors with the same i, so they must be equally long.
  ASSERT_EQ(samples.size(), expected.size());

  Expr* from_utc = Call("from_utc_timestamp", {env_->SlotArg(TS0), env_->SlotArg(STR0)});
  Expr* to_utc = Call("to_utc_timestamp", {env_->SlotArg(TS0), env_->SlotArg(STR0)});
  int failures = 0, skipped_or_repeated = 0;
  // Gives up after ten mismatches, since one wrong zone rule could otherwise report thousands.
  for (size_t i = 0; i < samples.size() && failures < 10; ++i) {
    SetTs(TS0, samples[i].ts);
    std::string zone = samples[i].zone;
    row_->SetString(STR0, zone);
    // Joined with the same separator and in the same order as the script's output line.
    std::string got = Eval(from_utc) + "|" + Eval(to_utc);
    if (expected[i].find("not-a-date-time") != std::string::npos) ++skipped_or_repeated;
    if (got != expected[i]) ++failures;
    EXPECT_EQ(expected[i], got) << zone << " " << samples[i].ts;
  }
  // Makes sure the samples did reach skipped and repeated local times; without them the
  // not-a-date-time result would go untested.
  EXPECT_GT(skipped_or_repeated, 20);
}

// Day of week, day of year, ISO week and day differences against
// PostgreSQL on random dates over the whole calendar.
TEST_F(TimestampFunctionsTest, CalendarAgreesWithPostgres) {
  PostgresSandbox pg;
  std::string error = pg.Start();
  // Start returns an empty text on success; otherwise the comparison prints the reason.
  ASSERT_EQ("", error);
  std::mt19937 rng(5);
  std::vector<std::pair<std::string, std::string>> dates;
  std::string values;
  for (int i = 0; i < 3000; ++i) {
    std::string pair[2];
    for (std::string& s : pair) {
      int year = 1400 + static_cast<int>(rng() % 8600);
      // Every fourth pair is drawn from 1990 to 2029, years that the full range of 8,600 would
      // seldom hit.
      if (i % 4 == 0) year = 1990 + static_cast<int>(rng() % 40);
      int month = 1 + static_cast<int>(rng() % 12);
      int day = 1 + static_cast<int>(rng() % TimestampValue::DaysInMonth(year, month));
      char text[32];
      snprintf(text, sizeof(text), "%04d-%02d-%02d", year, month, day);
      s = text;
    }
    dates.emplace_back(pair[0], pair[1]);
    // Builds one row of the VALUES list, such as (0,date '2014-03-05',date '2012-02-29'), with a
    // comma before all but the first. The index is there for the ORDER BY, as SQL promises no row
    // order without it.
    values += (i == 0 ? "" : ",") + std::string("(") + std::to_string(i) + ",date '" + pair[0] +
              "',date '" + pair[1] + "')";
  }
  std::vector<std::string> rows;
  // PostgreSQL counts days of the week from Sunday as 0, hence the + 1. Its week is the ISO week,
  // and a - b on dates is a number of days. FM drops the blanks that would pad the day name to a
  // fixed width.
  error = pg.RunScript(
      "SELECT extract(dow FROM a)::int + 1, extract(doy FROM a)::int, extract(week FROM a)::int, "
      "a - b, to_char(a, 'FMDay') FROM (VALUES " + values + ") AS t(i, a, b) ORDER BY i;\n",
      &rows);
  ASSERT_EQ("", error);
  ASSERT_EQ(dates.size(), rows.size());
  Expr* dow = Call("dayofweek", {env_->SlotArg(TS0)});
  Expr* doy = Call("dayofyear", {env_->SlotArg(TS0)});
  Expr* week = Call("weekofyear", {env_->SlotArg(TS0)});
  Expr* diff = Call("datediff", {env_->SlotArg(TS0), env_->SlotArg(TS1)});
  Expr* name = Call("dayname", {env_->SlotArg(TS0)});
  for (size_t i = 0; i < dates.size(); ++i) {
    // The late time on the first date and the early one on the second must not affect the result.
    // When the first date is the day before the second, only two seconds lie between them and the
    // difference is still -1.
    SetTs(TS0, dates[i].first + " 23:59:59");
    SetTs(TS1, dates[i].second + " 00:00:01");
    std::string got =
        Eval(dow) + "|" + Eval(doy) + "|" + Eval(week) + "|" + Eval(diff) + "|" + Eval(name);
    // The fields are compared as one line, in the column order of the query; the first mismatch
    // ends the test.
    ASSERT_EQ(rows[i], got) << dates[i].first << " " << dates[i].second;
  }
}

}  // namespace
}  // namespace orvex
