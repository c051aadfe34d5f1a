// Copyright (c) the Orvex developers.
//
// Decimal arithmetic, decimal text and timestamp formats checked against
// PostgreSQL on generated samples. The test starts its own throw-away
// server (see PostgresSandbox); when none can be started the tests fail
// with the reason.

#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/decimal-test-util.h"
#include "runtime/decimal-value.h"
#include "runtime/string-parser.h"
#include "runtime/timestamp-parse-util.h"
#include "runtime/timestamp-value.h"
#include "util/cpu-info.h"
#include "util/postgres-sandbox.h"

namespace orvex {
namespace {

using namespace decimal_test;  // NOLINT

// Each test draws cases from a fixed seed, computes every result locally and writes the same
// inputs as tab-separated COPY rows, from which one SQL script computes the expected values. Query
// brings those back as one text per id, and ExpectSame compares the two lists by position. The id
// in a row must therefore equal the case's index in its vector, with no gaps. One server, started
// before the first test and deleted after the last, serves the whole suite, and each script works
// in a temporary table.
class PostgresCrosscheckTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    CpuInfo::Init();
    TimestampParser::Init();
    server_ = new PostgresSandbox();
    // The error is only stored here; SetUp turns it into a failure of each test. An empty string
    // means the server started.
    start_error_ = server_->Start();
    if (start_error_.empty()) std::cout << "Checking against " << server_->version() << std::endl;
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  void SetUp() override {
    // A fatal failure in SetUp makes gtest skip the test body, so no script is sent to a server
    // that did not start.
    ASSERT_EQ("", start_error_) << "Could not start a PostgreSQL server to check against";
  }

  // Runs the script and expects one output row "id|text" per id from 0 to
  // n - 1, in order; returns the texts.
  static std::vector<std::string> Query(const std::string& script, size_t n) {
    std::vector<std::string> rows;
    std::string error = server_->RunScript(script, &rows);
    EXPECT_EQ("", error);
    std::vector<std::string> texts;
    for (size_t i = 0; i < rows.size(); ++i) {
      // Only the first bar separates, so the text may hold bars itself: "3|a|b" at index 3 passes
      // the id check and yields "a|b". Without a bar, the whole row is compared with the id and
      // the text becomes empty.
      size_t bar = rows[i].find('|');
      EXPECT_EQ(std::to_string(i), rows[i].substr(0, bar)) << rows[i];
      texts.push_back(bar == std::string::npos ? "" : rows[i].substr(bar + 1));
    }
    EXPECT_EQ(n, texts.size());
    // ExpectSame indexes this list by the caller's own count. After a failed or short script the
    // missing texts become empty strings, which show up as mismatches instead of reads past the
    // end.
    texts.resize(n);
    return texts;
  }

  // Expects ours[i] == theirs[i] for every i; reports the first few
  // differences with what describe(i) says of the case.
  template <typename Describe>
  static void ExpectSame(const std::vector<std::string>& ours,
                         const std::vector<std::string>& theirs, Describe describe) {
    // The loop ends after 20 differences, so one systematic disagreement does not print thousands
    // of cases.
    int mismatches = 0;
    for (size_t i = 0; i < ours.size() && mismatches < 20; ++i) {
      if (ours[i] != theirs[i]) {
        ++mismatches;
        ADD_FAILURE() << describe(i) << ": '" << ours[i] << "', PostgreSQL '" << theirs[i]
                      << "'";
      }
    }
  }

  static PostgresSandbox* server_;
  static std::string start_error_;
};

PostgresSandbox* PostgresCrosscheckTest::server_ = nullptr;
std::string PostgresCrosscheckTest::start_error_;

// One sampled operation. The value of bytes (4, 8 or 16) selects the decimal type that Compute is
// instantiated with, and result stays empty until Compute fills it.
struct ArithmeticCase {
  Op op;
  Operands o;
  int bytes;
  std::string result;  // the unscaled result
};

// Runs the case in the decimal type V and returns whether its result can be compared. The operands
// are narrowed to V's integer type, so they must have been drawn for that width. The result is
// stored even when false is returned; the caller then drops the case.
template <typename V>
bool Compute(ArithmeticCase* c) {
  // The storage integer is taken from what value() returns, with a reference stripped so that it
  // can be used as a cast target.
  typedef typename std::remove_reference<decltype(V().value())>::type Int;
  bool is_nan = false, overflow = false;
  V result = Apply(c->op, V(static_cast<Int>(c->o.x)), Dec(c->o.p1, c->o.s1),
                   V(static_cast<Int>(c->o.y)), Dec(c->o.p2, c->o.s2), c->o.rs, &is_nan,
                   &overflow);
  c->result = Int128ToString(result.value());
  // Overflow follows rules of its own (tested against the exact oracle);
  // PostgreSQL checks the values.
  return !is_nan && !overflow;
}

// The operations truncate where PostgreSQL's operators round or keep every
// digit: each result is compared as the unscaled integer at the result
// scale, with trunc() and div() doing the truncation.
TEST_F(PostgresCrosscheckTest, DecimalArithmetic) {
  std::mt19937_64 rng(2024);
  std::vector<ArithmeticCase> cases;
  std::ostringstream data;
  // Only accepted cases count, so the loop draws until 10000 comparable ones exist, however many
  // are rejected.
  while (cases.size() < 10000) {
    ArithmeticCase c;
    c.op = static_cast<Op>(rng() % 5);
    // The width follows the number of accepted cases, not of attempts, so a rejected draw is
    // retried at the same width. Of every four cases one has 4 bytes, one 8 and two 16, which
    // gives 2500, 2500 and 5000 in the end.
    c.bytes = cases.size() % 4 == 0 ? 4 : cases.size() % 4 == 1 ? 8 : 16;
    c.o = RandomOperands(&rng, c.op, c.bytes);
    bool comparable = c.bytes == 4 ? Compute<Decimal4Value>(&c)
                      : c.bytes == 8 ? Compute<Decimal8Value>(&c)
                                     : Compute<Decimal16Value>(&c);
    // Skipping before anything is written to data keeps the ids dense: the row's id is
    // cases.size() just before the push, which is the index the case then gets.
    if (!comparable) continue;
    // The operands travel as text: ToString is checked along the way.
    data << cases.size() << '\t' << kOpNames[c.op] << '\t'
         << Decimal16Value(c.o.x).ToString(Dec(38, c.o.s1)) << '\t'
         << Decimal16Value(c.o.y).ToString(Dec(38, c.o.s2)) << '\t' << c.o.rs << '\n';
    cases.push_back(c);
  }
  // Scaling by 10^rs before truncating gives the unscaled integer. For example, 1.25 * 0.5 at
  // scale 1 is 0.625 * 10 = 6.25, truncated to 6, and 1 / 3 at scale 2 is div(100, 3) = 33.
  // Dividing first would let PostgreSQL round the quotient before the truncation.
  std::string script =
      "CREATE TEMP TABLE c (id int, op text, a numeric, b numeric, rs int);\n"
      "COPY c FROM STDIN;\n" + data.str() + "\\.\n"
      "SELECT id, CASE op\n"
      "  WHEN '+' THEN trunc((a + b) * power(10::numeric, rs))\n"
      "  WHEN '-' THEN trunc((a - b) * power(10::numeric, rs))\n"
      "  WHEN '*' THEN trunc((a * b) * power(10::numeric, rs))\n"
      "  WHEN '/' THEN div(a * power(10::numeric, rs), b)\n"
      "  WHEN '%' THEN trunc(mod(a, b) * power(10::numeric, rs))\n"
      "  END FROM c ORDER BY id;\n";
  std::vector<std::string> ours;
  for (const ArithmeticCase& c : cases) ours.push_back(c.result);
  ExpectSame(ours, Query(script, cases.size()), [&](size_t i) {
    const ArithmeticCase& c = cases[i];
    return std::to_string(c.bytes) + " bytes: " + Int128ToString(c.o.x) + "e-" +
           std::to_string(c.o.s1) + " " + kOpNames[c.op] + " " + Int128ToString(c.o.y) + "e-" +
           std::to_string(c.o.s2) + " at scale " + std::to_string(c.o.rs);
  });
}

// Random decimal texts: the parse agrees with PostgreSQL's reading of the
// same text, truncated to the scale, and with its count of integer digits
// for overflow.
TEST_F(PostgresCrosscheckTest, StringToDecimal) {
  std::mt19937_64 rng(77);
  struct Case {
    std::string text;
    int precision, scale;
    std::string parsed;
  };
  std::vector<Case> cases;
  std::ostringstream data;
  for (int i = 0; i < 4000; ++i) {
    Case c;
    c.precision = 1 + rng() % 38;
    // The scale runs from 0 to the precision, so types without any integer digits occur too.
    c.scale = rng() % (c.precision + 1);
    std::string text;
    if (rng() % 4 == 0) text += std::string(1 + rng() % 2, ' ');
    if (rng() % 3 == 0) text += rng() % 2 ? "-" : "+";
    int zeros = rng() % 5 == 0 ? rng() % 4 : 0;
    text += std::string(zeros, '0');
    // Up to two digits more than the type can hold, to reach overflow: with precision 5 and scale
    // 2, three fit and up to five are drawn. Extra digits need not overflow, since the random ones
    // may start with zeros.
    int integer_digits = rng() % (c.precision - c.scale + 3);
    for (int j = 0; j < integer_digits; ++j) text += static_cast<char>('0' + rng() % 10);
    // Up to two digits beyond the scale, so that the parser has something to cut off.
    int fraction_digits = rng() % (c.scale + 3);
    // The point is required before fraction digits and when no digit has been written yet.
    // Otherwise it is added a quarter of the time, which yields texts such as "12.".
    if (fraction_digits > 0 || integer_digits + zeros == 0 || rng() % 4 == 0) {
      text += '.';
      // Guarantees at least one digit: a lone "." is not a number to PostgreSQL, and the cast
      // would fail the whole script.
      if (integer_digits + zeros == 0 && fraction_digits == 0) fraction_digits = 1;
    }
    for (int j = 0; j < fraction_digits; ++j) text += static_cast<char>('0' + rng() % 10);
    if (rng() % 4 == 0) text += " ";
    StringParser::ParseResult result;
    ColumnType type = Dec(c.precision, c.scale);
    int len = static_cast<int>(text.size());
    // The limits are the digits that fit in full: any 9-digit number fits in 32 bits and any
    // 18-digit number in 64.
    if (c.precision <= 9) {
      c.parsed = std::to_string(StringParser::StringToDecimal<int32_t>(text.data(), len, type,
                                                                       &result).value());
    } else if (c.precision <= 18) {
      c.parsed = std::to_string(StringParser::StringToDecimal<int64_t>(text.data(), len, type,
                                                                       &result).value());
    } else {
      c.parsed = Int128ToString(
          StringParser::StringToDecimal<int128_t>(text.data(), len, type, &result).value());
    }
    // Each generated text is a well-formed number, so a parse failure ends the test; overflow is a
    // legitimate outcome.
    ASSERT_NE(StringParser::PARSE_FAILURE, result) << "'" << text << "'";
    // The same word the script's CASE returns, so overflow is compared like any other result and
    // the parsed value is ignored.
    if (result == StringParser::PARSE_OVERFLOW) c.parsed = "overflow";
    c.text = text;
    // COPY's text format splits at tabs and keeps blanks, so leading and trailing spaces reach the
    // server's cast as well.
    data << i << '\t' << text << '\t' << c.precision << '\t' << c.scale << '\n';
    cases.push_back(c);
  }
  // Overflow depends on the integer part alone. With precision 5 and scale 2 the limit is 10^3:
  // 1000.5 overflows, while 999.999 is cut to 99999 unscaled rather than rounded up past the
  // limit.
  std::string script =
      "CREATE TEMP TABLE c (id int, t text, p int, s int);\n"
      "COPY c FROM STDIN;\n" + data.str() + "\\.\n"
      "SELECT id, CASE WHEN abs(trunc(t::numeric)) >= power(10::numeric, p - s)\n"
      "  THEN 'overflow' ELSE trunc(t::numeric * power(10::numeric, s))::text END\n"
      "  FROM c ORDER BY id;\n";
  std::vector<std::string> ours;
  for (const Case& c : cases) ours.push_back(c.parsed);
  ExpectSame(ours, Query(script, cases.size()), [&](size_t i) {
    return "'" + cases[i].text + "' as " + Dec(cases[i].precision, cases[i].scale).DebugString();
  });
}

// Random timestamps and formats: Format writes what to_char writes. The
// server keeps microseconds, so fractions have up to six digits.
TEST_F(PostgresCrosscheckTest, TimestampFormat) {
  struct Token {
    const char* ours;
    const char* theirs;
  };
  // The pairs must produce the same text. FM drops to_char's zero padding, matching the one-letter
  // tokens, and FF1 to FF6 give that many fraction digits.
  const Token kTokens[] = {
      {"yyyy", "YYYY"}, {"yy", "YY"},     {"MM", "MM"},     {"M", "FMMM"},   {"MMM", "Mon"},
      {"dd", "DD"},     {"d", "FMDD"},    {"HH", "HH24"},   {"H", "FMHH24"}, {"mm", "MI"},
      {"m", "FMMI"},    {"ss", "SS"},     {"s", "FMSS"},    {"S", "FF1"},    {"SS", "FF2"},
      {"SSS", "FF3"},   {"SSSS", "FF4"},  {"SSSSS", "FF5"}, {"SSSSSS", "FF6"},
  };
  const char* kSeparators[] = {"-", "/", ":", " ", ".", "T", ", "};
  std::mt19937_64 rng(5);
  // The field format holds our spelling and serves only the failure message; the to_char spelling
  // goes straight into the COPY data.
  struct Case {
    std::string timestamp, format, formatted;
  };
  std::vector<Case> cases;
  std::ostringstream data;
  for (int i = 0; i < 3000; ++i) {
    // Years run from 1400 to 9999, so they always have four digits, and the day is bounded by the
    // length of the drawn month.
    int year = 1400 + rng() % 8600, month = 1 + rng() % 12;
    int day = 1 + rng() % TimestampValue::DaysInMonth(year, month);
    char timestamp[64];
    snprintf(timestamp, sizeof(timestamp), "%04d-%02d-%02d %02d:%02d:%02d.%06d", year, month,
             day, static_cast<int>(rng() % 24), static_cast<int>(rng() % 60),
             static_cast<int>(rng() % 60), static_cast<int>(rng() % 1000000));
    std::string ours, theirs;
    for (int j = 0, n = 1 + rng() % 6; j < n; ++j) {
      // A separator stands between any two tokens, so neighbours cannot run together: "M" followed
      // by "MM" would otherwise read as "MMM".
      if (j > 0) {
        std::string separator = kSeparators[rng() % 7];
        ours += separator;
        // Letters are literal only when quoted for to_char.
        theirs += separator == "T" ? "\"T\"" : separator;
      }
      const Token& token = kTokens[rng() % (sizeof(kTokens) / sizeof(kTokens[0]))];
      ours += token.ours;
      theirs += token.theirs;
    }
    DateTimeFormatContext ctx(ours.data(), static_cast<int>(ours.size()));
    ASSERT_TRUE(TimestampParser::ParseFormatTokens(&ctx)) << ours;
    TimestampValue value(timestamp, static_cast<int>(strlen(timestamp)));
    ASSERT_FALSE(value.NotADateTime()) << timestamp;
    // One byte more than the output length computed for the format. The text is later built from
    // the returned count n, not from a terminator.
    std::vector<char> buffer(ctx.fmt_out_len + 1);
    int n = value.Format(ctx, static_cast<int>(buffer.size()), buffer.data());
    ASSERT_GE(n, 0) << ours;
    cases.push_back({timestamp, ours, std::string(buffer.data(), n)});
    data << i << '\t' << timestamp << '\t' << theirs << '\n';
  }
  std::string script =
      "CREATE TEMP TABLE c (id int, ts timestamp, f text);\n"
      "COPY c FROM STDIN;\n" + data.str() + "\\.\n"
      "SELECT id, to_char(ts, f) FROM c ORDER BY id;\n";
  std::vector<std::string> ours;
  for (const Case& c : cases) ours.push_back(c.formatted);
  ExpectSame(ours, Query(script, cases.size()), [&](size_t i) {
    return cases[i].timestamp + " as '" + cases[i].format + "'";
  });
}

}  // namespace
}  // namespace orvex
