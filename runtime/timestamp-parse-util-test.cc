// Copyright (c) the Orvex developers.

#include "runtime/timestamp-parse-util.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/timestamp-value.h"
#include "util/cpu-info.h"
#include "util/scoped-temp-dir.h"

namespace pt = boost::posix_time;
namespace gr = boost::gregorian;

namespace orvex {
namespace {

// Checks the parsing of text into dates and times of day, the tokenising of formats and the
// writing of values back to text, mostly by tables of inputs with their expected results. The
// suite set-up builds the default formats before the tests run, because parsing and formatting
// both assert that this has happened. Helpers reduce a parse to a string, empty on failure, so a
// table row needs one comparison. Formats are held in a wrapper that keeps their text alive for
// the tokens pointing into it. The last test draws random dates and compares validity and epoch
// seconds with a Python script, so it needs python3 on the path.
class TimestampParserTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    CpuInfo::Init();
    TimestampParser::Init();
    TimestampParser::Init();  // later calls change nothing
  }
};

// The text parsed with the default formats: the text form of the value,
// or "" for a failure. The text is copied to a buffer of its exact length.
std::string ParseDefault(const std::string& text) {
  // A std::string keeps a NUL after its text, so a read one byte too far would go unnoticed there.
  // In this block the byte after the text is outside the allocation, where a memory checker can
  // report it.
  std::unique_ptr<char[]> buf(new char[text.size()]);
  memcpy(buf.get(), text.data(), text.size());
  TimestampValue v(buf.get(), static_cast<int>(text.size()));
  if (v.NotADateTime()) return "";
  return v.DebugString();
}

TEST_F(TimestampParserTest, DefaultFormats) {
  struct Case {
    const char* text;
    const char* parsed;  // "" for a failure
  };
  // The length picks the format, so rows differ mainly in length and probe bytes. "2014-03-05
  // 13:07:09.12" with a 'T' has 22 bytes and takes the format with two fraction digits, which
  // gives 12 * 10^7 nanoseconds. "13:07:09 PM" has no point at index 8, so the plain eight-byte
  // time format reads it and ignores the rest. "2014-3-5" has a '-' at index 4 but eight bytes, a
  // length no date format has. "2014-02-30" passes the field ranges and fails only in the calendar
  // check.
  const Case cases[] = {
      {"2014-03-05", "2014-03-05 00:00:00"},
      {"2014-03-05 13:07:09", "2014-03-05 13:07:09"},
      {"2014-03-05T13:07:09", "2014-03-05 13:07:09"},
      {" \t2014-03-05 13:07:09\r\n ", "2014-03-05 13:07:09"},
      {"2014-03-05 13:07:09.", "2014-03-05 13:07:09"},
      {"2014-03-05 13:07:09.1", "2014-03-05 13:07:09.100000000"},
      {"2014-03-05T13:07:09.12", "2014-03-05 13:07:09.120000000"},
      {"2014-03-05 13:07:09.123456789", "2014-03-05 13:07:09.123456789"},
      {"2014-03-05 13:07:09.000000001", "2014-03-05 13:07:09.000000001"},
      // Cut to 29 bytes.
      {"2014-03-05 13:07:09.1234567891234", "2014-03-05 13:07:09.123456789"},
      {"2014-03-05 13:07:09.123abc", ""},
      // No time of day before midnight through a signed fraction.
      {"2014-03-05 00:00:00.-1", ""},
      // The sign takes a digit's place in the scaling.
      {"2014-03-05 00:00:00.+1", "2014-03-05 00:00:00.010000000"},
      {"13:07:09", "13:07:09"},
      {"13:07:09.5", "13:07:09.500000000"},
      {"13:07:09.123456789123", "13:07:09.123456789"},
      {"13:07:09 PM", "13:07:09"},
      {"13:07:09.", "13:07:09"},
      {"1:07:09", ""},
      {"2014-02-30", ""},
      {"2014-02-29", ""},
      {"2012-02-29", "2012-02-29 00:00:00"},
      {"2014-13-01", ""},
      {"1399-12-31", ""},
      {"1400-01-01", "1400-01-01 00:00:00"},
      {"9999-12-31 23:59:59", "9999-12-31 23:59:59"},
      {"0000-01-01", ""},
      {"2014-3-5", ""},
      {"2014/03/05", ""},
      {"2014-03-05 13:07", ""},
      {"2014-03-05X13:07:09", ""},
      {"2014-03-05 13:07:09,123", ""},
      {"2014-03-05 24:00:00", ""},
      {"2014-03-05 23:60:00", ""},
      {"2014-03-05 23:59:60", ""},
      // Fields go through the integer parser.
      {"2014-03- 5", "2014-03-05 00:00:00"},
      {"2014-03-+5", "2014-03-05 00:00:00"},
      {"", ""},
      {"        ", ""},
      {"2014-03-05 ", "2014-03-05 00:00:00"},
  };
  // The row's text is streamed in quotes so that a failure message shows leading and trailing
  // blanks.
  for (const Case& c : cases) EXPECT_EQ(c.parsed, ParseDefault(c.text)) << "'" << c.text << "'";

  gr::date d;
  pt::time_duration t;
  EXPECT_FALSE(TimestampParser::Parse(nullptr, 10, &d, &t));
  // A default-constructed time_duration is zero, so this shows that the failed call wrote to the
  // time of day.
  EXPECT_TRUE(d.is_not_a_date() && t.is_not_a_date_time());
  EXPECT_TRUE(TimestampParser::Parse("2014-03-05", 10, &d, &t));
  EXPECT_EQ(gr::date(2014, 3, 5), d);
  EXPECT_EQ(pt::time_duration(0, 0, 0), t);
  // The outputs still hold the date of the successful call above. A length of zero must replace
  // it, so that a caller ignoring the result cannot go on with a stale date.
  EXPECT_FALSE(TimestampParser::Parse("2014-03-05", 0, &d, &t));
  EXPECT_TRUE(d.is_not_a_date());
}

// A context of 'format' that must tokenise.
struct Context {
  // The tokens and the context keep pointers into the format text, so the context is built over
  // the member copy and not over the argument, which may be a temporary.
  explicit Context(const std::string& format) : text(format), ctx(text.data(), text.size()) {
    ok = TimestampParser::ParseFormatTokens(&ctx);
  }
  // Must stay declared before 'ctx': members are initialised in the order of declaration, and
  // 'ctx' takes this string's data pointer. A copy of the whole struct would still point into the
  // original's text.
  std::string text;
  DateTimeFormatContext ctx;
  bool ok;
};

std::string ParseWith(const std::string& format, const std::string& text) {
  Context c(format);
  // An EXPECT rather than an ASSERT, since a fatal assertion can only be used in a function that
  // returns void.
  EXPECT_TRUE(c.ok) << format;
  TimestampValue v(text.data(), static_cast<int>(text.size()), c.ctx);
  return v.NotADateTime() ? "" : v.DebugString();
}

TEST_F(TimestampParserTest, Formats) {
  struct Case {
    const char* format;
    const char* text;
    const char* parsed;  // "" for a failure
  };
  // Fields sit at the offsets of their letters in the format. With "d/M/yyyy" and "15/3/2014" the
  // day reads only "1", and the separator then finds '5' where '/' is due. "98" with "yy" becomes
  // 2098, while "99" stays the year 99 and "00" is refused by the lower limit of 1. In "yyyy-MM"
  // the day is never read, stays 0 and makes the date invalid.
  const Case cases[] = {
      {"yy-MM-dd", "14-03-05", "2014-03-05 00:00:00"},
      {"yy-MM-dd", "98-03-05", "2098-03-05 00:00:00"},
      {"yy-MM-dd", "99-03-05", ""},
      {"yy-MM-dd", "00-03-05", ""},
      {"yyyy-MM-dd", "2014-03-05", "2014-03-05 00:00:00"},
      // Only up to three letters read a two-digit year as this century's.
      {"yyyy-MM-dd", "0014-03-05", ""},
      {"yyy-MM-dd", "014-03-05", "2014-03-05 00:00:00"},
      {"d/M/yyyy", "5/3/2014", "2014-03-05 00:00:00"},
      {"d/M/yyyy", "15/3/2014", ""},
      {"MMM dd yyyy", "Mar 05 2014", "2014-03-05 00:00:00"},
      {"MMM dd yyyy", "mar 05 2014", "2014-03-05 00:00:00"},
      {"MMM dd yyyy", "MAR 05 2014", "2014-03-05 00:00:00"},
      {"MMM dd yyyy", "dEc 31 2014", "2014-12-31 00:00:00"},
      {"MMM dd yyyy", "Mrz 05 2014", ""},
      // A format with date letters must name year, month and day.
      {"yyyy-MM", "2014-03", ""},
      {"MM-dd", "03-05", ""},
      {"HH:mm:ss", "13:07:09", "13:07:09"},
      {"HH:mm", "13:07", "13:07:00"},
      {"yyyy-MM-ddTHH:mm:ss.SSZ", "2014-03-05T13:07:09.12Z", "2014-03-05 13:07:09.120000000"},
      {"yyyy-MM-ddTHH:mm:ss.SSZ", "2014-03-05T13:07:09.12X", ""},
      // Text beyond the format is not looked at; text shorter than it fails.
      {"yyyy-MM-dd", "2014-03-05 and more", "2014-03-05 00:00:00"},
      {"yyyy-MM-dd", "2014-03-0", ""},
      // Ten fraction letters are read unscaled.
      {"ss.SSSSSSSSSS", "01.0000000005", "00:00:01.000000005"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.parsed, ParseWith(c.format, c.text)) << c.format << " '" << c.text << "'";
  }
}

TEST_F(TimestampParserTest, FormatTokens) {
  // One row for each reason to refuse: a month of four letters, a digit, an unknown letter ('h'
  // and 'q'), and formats made of separators alone, which "TZ" also is.
  for (const char* bad : {"MMMM", "yyyy-MM-dd2", "yyyy-MM-dd hh", "--", "TZ", "yyyy-MM-dd q"}) {
    Context c(bad);
    EXPECT_FALSE(c.ok) << bad;
  }
  Context iso("yyyy-MM-ddTHH:mm:ssZ");
  ASSERT_TRUE(iso.ok);
  EXPECT_TRUE(iso.ctx.has_date_tokens);
  EXPECT_TRUE(iso.ctx.has_time_tokens);
  std::vector<DateTimeFormatTokenType> types;
  for (const DateTimeFormatToken& tok : iso.ctx.toks) types.push_back(tok.type);
  // Each run of equal letters is one token and each separator byte is its own, so the 20 bytes of
  // this format give 12 tokens.
  EXPECT_EQ(std::vector<DateTimeFormatTokenType>({DT_YEAR, DT_SEPARATOR, DT_MONTH, DT_SEPARATOR,
                                                  DT_DAY, DT_SEPARATOR, DT_HOUR, DT_SEPARATOR,
                                                  DT_MINUTE, DT_SEPARATOR, DT_SECOND,
                                                  DT_SEPARATOR}),
            types);
  // The 'T' follows the ten bytes of "yyyy-MM-dd", so its offset is 10, and 'chars' points at that
  // byte in the format text.
  EXPECT_EQ(10, iso.ctx.toks[5].offset);
  EXPECT_EQ('T', *iso.ctx.toks[5].chars);
  EXPECT_EQ(4, iso.ctx.toks[0].length);

  Context short_fields("yyyy-M-d");
  ASSERT_TRUE(short_fields.ok);
  // The format has 8 bytes, and the one-letter month and day may each be written with two digits,
  // so 8 + 2 = 10.
  EXPECT_EQ(10, short_fields.ctx.fmt_out_len);
  Context month_name("MMM");
  ASSERT_TRUE(month_name.ok);
  EXPECT_EQ(DT_MONTH_NAME, month_name.ctx.toks[0].type);
  EXPECT_FALSE(month_name.ctx.has_time_tokens);
  Context time_only("HH");
  ASSERT_TRUE(time_only.ok);
  EXPECT_FALSE(time_only.ctx.has_date_tokens);

  // Reset points a context at a new format.
  DateTimeFormatContext ctx("yyyy", 4);
  // Leaves tokens and a set date flag behind, which the Reset below has to clear before the
  // context can be tokenised again.
  ASSERT_TRUE(TimestampParser::ParseFormatTokens(&ctx));
  ctx.Reset("HH:mm", 5);
  EXPECT_TRUE(ctx.toks.empty());
  EXPECT_EQ(5, ctx.fmt_out_len);
  ASSERT_TRUE(TimestampParser::ParseFormatTokens(&ctx));
  EXPECT_FALSE(ctx.has_date_tokens);
  EXPECT_TRUE(ctx.has_time_tokens);
}

std::string FormatWith(const std::string& format, const TimestampValue& v) {
  Context c(format);
  EXPECT_TRUE(c.ok) << format;
  // The smallest buffer Format accepts: its length must exceed fmt_out_len, and the extra byte
  // holds the NUL. A tight buffer makes the room checks in Format count.
  std::vector<char> buffer(c.ctx.fmt_out_len + 1);
  int n = v.Format(c.ctx, static_cast<int>(buffer.size()), buffer.data());
  // A marker that no format used here can write, so that a failure is told apart from written
  // text.
  if (n < 0) return "<-1>";
  // The returned count leaves out the NUL, so it must equal the length of the C string.
  EXPECT_EQ(static_cast<size_t>(n), strlen(buffer.data()));
  return std::string(buffer.data(), n);
}

TEST_F(TimestampParserTest, Format) {
  TimestampValue v = TimestampValue("2014-03-05 13:07:09.123456789", 29);
  EXPECT_EQ("2014-03-05 13:07:09", FormatWith("yyyy-MM-dd HH:mm:ss", v));
  EXPECT_EQ("14/3/5", FormatWith("yy/M/d", v));
  EXPECT_EQ("Mar", FormatWith("MMM", v));
  // Fractions are cut, not rounded: six divisions by ten take 123456789 to 123.
  EXPECT_EQ("123", FormatWith("SSS", v));
  EXPECT_EQ("123456789", FormatWith("SSSSSSSSS", v));
  // Ten letters are wider than the nine digits of a nanosecond count. The number is not scaled
  // further, only padded with a leading zero.
  EXPECT_EQ("0123456789", FormatWith("SSSSSSSSSS", v));
  EXPECT_EQ("2014-03-05T13:07:09Z", FormatWith("yyyy-MM-ddTHH:mm:ssZ", v));
  // Five nanoseconds are less than a tenth of a second, so the single digit is 0.
  EXPECT_EQ("0", FormatWith("S", TimestampValue(int64_t{0}, int64_t{5})));
  // The one-letter month needs two bytes, for which the buffer has room only because fmt_out_len
  // was raised from 1 to 2.
  EXPECT_EQ("12", FormatWith("M", TimestampValue("2014-12-05", 10)));
  EXPECT_EQ("14", FormatWith("y", v));
  // Up to three letters write the year modulo 100, padded to the run's length: 2014 gives 14, then
  // "014". With five letters the full year is padded instead.
  EXPECT_EQ("014", FormatWith("yyy", v));
  EXPECT_EQ("02014", FormatWith("yyyyy", v));
  // A format with date letters needs a date; a time-only value formats its
  // time.
  TimestampValue time_only("13:07:09", 8);
  EXPECT_EQ("<-1>", FormatWith("yyyy", time_only));
  EXPECT_EQ("13:07:09", FormatWith("HH:mm:ss", time_only));
  EXPECT_EQ("<-1>", FormatWith("HH", TimestampValue("bad", 3)));
  // A time of day beyond a day, possible in a value built from parts, does
  // not write past the buffer.
  TimestampValue odd(gr::date(2014, 3, 5), pt::hours(1000000));
  EXPECT_EQ("<-1>", FormatWith("HH", odd));
  // The format has no time letters, so the odd time of day is never written.
  EXPECT_EQ("2014", FormatWith("yyyy", odd));
}

// Dates from 1400 to 9999 with days that may not exist, checked against
// Python's calendar for validity and for the seconds since the epoch.
TEST_F(TimestampParserTest, AgreesWithPythonDatetime) {
  ScopedTempDir dir;
  // Prints one line for each input line, "invalid" or the seconds since the epoch, so results can
  // be matched by position. A negative timedelta has floored days and non-negative seconds, so the
  // sum is also right before 1970.
  const std::string script =
      "import datetime, sys\n"
      "epoch = datetime.datetime(1970, 1, 1)\n"
      "out = []\n"
      "for line in sys.stdin:\n"
      "    y, m, d, hh, mm, ss = map(int, line.split())\n"
      "    try:\n"
      "        t = datetime.datetime(y, m, d, hh, mm, ss)\n"
      "    except ValueError:\n"
      "        out.append('invalid')\n"
      "        continue\n"
      "    delta = t - epoch\n"
      "    out.append(str(delta.days * 86400 + delta.seconds))\n"
      "print('\\n'.join(out))\n";
  dir.WriteFile("check.py", script);
  // A fixed seed gives the same samples on each run, so a failure can be repeated.
  std::mt19937 rng(17);
  struct Sample {
    int y, m, d, hh, mm, ss;
  };
  std::vector<Sample> samples;
  std::string input;
  for (int i = 0; i < 5000; ++i) {
    // The remainder of 8600 is at most 8599, so years end at 9999. The day goes up to 31 whatever
    // the month, which is where the dates that do not exist come from.
    Sample s{1400 + static_cast<int>(rng() % 8600), 1 + static_cast<int>(rng() % 12),
             1 + static_cast<int>(rng() % 31), static_cast<int>(rng() % 24),
             static_cast<int>(rng() % 60), static_cast<int>(rng() % 60)};
    // Month ends and leap days often.
    if (i % 4 == 0) s.m = 2, s.d = 28 + rng() % 2;
    // Century years from 1600 to 9600. These are leap years only when divisible by 400, so 1600
    // has a February 29 and 1700 has none.
    if (i % 9 == 0) s.y = (rng() % 2 ? 1600 : 1700) + 100 * (rng() % 80);
    samples.push_back(s);
    char line[64];
    snprintf(line, sizeof(line), "%d %d %d %d %d %d\n", s.y, s.m, s.d, s.hh, s.mm, s.ss);
    input += line;
  }
  dir.WriteFile("input.txt", input);
  std::string command = "python3 " + dir.path() + "/check.py < " + dir.path() +
                        "/input.txt > " + dir.path() + "/output.txt";
  // Fatal, since without the script's output there is nothing to compare with.
  ASSERT_EQ(0, system(command.c_str())) << "python3 is needed for this check: " << command;
  std::ifstream output(dir.path() + "/output.txt");
  std::vector<std::string> expected;
  for (std::string line; std::getline(output, line);) expected.push_back(line);
  // The loop below pairs the two lists by index, so a missing line would shift the results after
  // it.
  ASSERT_EQ(samples.size(), expected.size());
  int valid = 0;
  for (size_t i = 0; i < samples.size(); ++i) {
    const Sample& s = samples[i];
    char text[32];
    snprintf(text, sizeof(text), "%04d-%02d-%02d %02d:%02d:%02d", s.y, s.m, s.d, s.hh, s.mm,
             s.ss);
    TimestampValue v(text, static_cast<int>(strlen(text)));
    if (expected[i] == "invalid") {
      EXPECT_TRUE(v.NotADateTime()) << text;
    } else {
      ++valid;
      ASSERT_FALSE(v.NotADateTime()) << text;
      // The samples have whole seconds, so the conversion's truncation toward zero changes nothing
      // here.
      EXPECT_EQ(expected[i], std::to_string(static_cast<long>(v))) << text;
      EXPECT_EQ(text, v.DebugString());
    }
  }
  // Guards the test itself: with these limits both branches above are known to have run, and most
  // samples were real dates.
  EXPECT_GT(valid, 4000);
  EXPECT_LT(valid, 5000);
}

}  // namespace
}  // namespace orvex
