// Copyright (c) the Orvex developers.

#include "exec/testutil/logical-table.h"

#include <cmath>
#include <cstdio>
#include <limits>
#include <random>
#include <sstream>

#include <glog/logging.h>

namespace orvex {

namespace {

// Generates the rows of a test table as text and writes such tables out as JSON lines. Make()
// passes one generator, seeded from the options, through the columns of each row in turn, and the
// value helpers draw from it. A value therefore depends on the draws before it: adding, removing
// or reordering a draw changes what follows for the same seed. The number and timestamp helpers
// give boundary values a share of their draws. ToJsonLines() draws nothing and picks the JSON form
// of each stored text by its column's type.
std::string FloatText(double v, bool is_float) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "Infinity" : "-Infinity";
  char buf[64];
  // Nine significant digits bring back any finite float exactly, and 17 any finite double.
  snprintf(buf, sizeof(buf), is_float ? "%.9g" : "%.17g", v);
  return buf;
}

// A decimal of 'precision' digits and 'scale' fractional digits.
std::string DecimalText(std::mt19937_64* rng, int precision, int scale) {
  // The digits are built as one unscaled integer and the point is placed afterwards, so the bound
  // is simply 'precision' nines.
  std::string digits;
  switch ((*rng)() % 4) {
    case 0:  // the bound
      digits = std::string(precision, '9');
      break;
    case 1:
      digits = "0";
      break;
    default: {
      int n = 1 + static_cast<int>((*rng)() % precision);
      for (int i = 0; i < n; ++i) digits += static_cast<char>('0' + (*rng)() % 10);
    }
  }
  // Padding leaves at least one digit before the point: at scale 2, "5" becomes "005" and ends as
  // 0.05.
  if (static_cast<int>(digits.size()) <= scale) {
    digits = std::string(scale + 1 - digits.size(), '0') + digits;
  }
  std::string whole = digits.substr(0, digits.size() - scale);
  // Random digits may start with zeros, which are stripped from the whole part: "00712" at scale 2
  // gives 7.12.
  size_t first = whole.find_first_not_of('0');
  whole = first == std::string::npos ? "0" : whole.substr(first);
  std::string text = whole;
  if (scale > 0) text += "." + digits.substr(digits.size() - scale);
  // The sign is drawn whatever the digits are, so zero can come out as "-0.00".
  return ((*rng)() % 2 == 0 ? "-" : "") + text;
}

// Years run from 1400 to 9999, and one draw in eight forces one of those two ends. Days stop at 28
// so that the date exists in every month.
std::string TimestampText(std::mt19937_64* rng) {
  char buf[64];
  int year = 1400 + static_cast<int>((*rng)() % 8600);
  if ((*rng)() % 8 == 0) year = (*rng)() % 2 == 0 ? 1400 : 9999;
  snprintf(buf, sizeof(buf), "%04d-%02d-%02d %02d:%02d:%02d.%09d", year,
           1 + static_cast<int>((*rng)() % 12), 1 + static_cast<int>((*rng)() % 28),
           static_cast<int>((*rng)() % 24), static_cast<int>((*rng)() % 60),
           static_cast<int>((*rng)() % 60), static_cast<int>((*rng)() % 1000000000));
  return buf;
}

std::string StringValue(std::mt19937_64* rng, const LogicalTableOptions& options, bool long_one) {
  std::string specials = options.special_chars;
  // Dropping '|' changes which special character a draw picks but not the number of draws, as long
  // as another special is left. The other columns then keep their values for a given seed.
  if (options.no_pipe) {
    std::string kept;
    for (char c : specials) {
      if (c != '|') kept += c;
    }
    specials = kept;
  }
  // Ordinary strings have 0 to 11 bytes, so some are empty by length alone; a long one has exactly
  // the length asked for.
  int len = long_one ? options.long_string_bytes : static_cast<int>((*rng)() % 12);
  std::string s;
  for (int i = 0; i < len; ++i) {
    if (!specials.empty() && (*rng)() % 5 == 0) {
      s += specials[(*rng)() % specials.size()];
    } else {
      s += static_cast<char>('a' + (*rng)() % 26);
    }
  }
  return s;
}

// Three draws in five go to the type's lowest value, its highest value and zero; the others keep
// the low bits of a 64-bit draw, so both signs occur.
template <typename T>
std::string IntText(std::mt19937_64* rng) {
  switch ((*rng)() % 5) {
    case 0:
      return std::to_string(static_cast<int64_t>(std::numeric_limits<T>::min()));
    case 1:
      return std::to_string(static_cast<int64_t>(std::numeric_limits<T>::max()));
    case 2:
      return "0";
    default:
      return std::to_string(static_cast<int64_t>(static_cast<T>((*rng)())));
  }
}

// Five draws in eight give special values: NaN, negative zero, an infinity, the largest finite
// value or the smallest subnormal, the last two taken from the column's own type.
double FloatValue(std::mt19937_64* rng, bool is_float) {
  switch ((*rng)() % 8) {
    case 0:
      return std::numeric_limits<double>::quiet_NaN();
    case 1:
      return -0.0;
    case 2:
      return (*rng)() % 2 == 0 ? std::numeric_limits<double>::infinity()
                               : -std::numeric_limits<double>::infinity();
    case 3:
      return is_float ? std::numeric_limits<float>::max() : std::numeric_limits<double>::max();
    case 4:
      return is_float ? std::numeric_limits<float>::denorm_min()
                      : std::numeric_limits<double>::denorm_min();
    default: {
      // An integer from -500000 to 499999 is scaled by a power of two from -20 to 19. It needs at
      // most 19 bits, so the cast to float loses nothing.
      double v = std::ldexp(static_cast<double>((*rng)() % 1000000) - 500000.0,
                            static_cast<int>((*rng)() % 40) - 20);
      return is_float ? static_cast<float>(v) : v;
    }
  }
}

void JsonString(const std::string& s, std::stringstream* out) {
  *out << '"';
  // Unsigned, because a negative char would pass the test for control characters and print as
  // eight hex digits.
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      *out << '\\' << c;
    } else if (c < 0x20 || c >= 0x7f) {
      char buf[8];
      snprintf(buf, sizeof(buf), "\\u%04x", c);
      *out << buf;
    } else {
      *out << c;
    }
  }
  *out << '"';
}

}  // namespace

TestTable LogicalTable::Make(const LogicalTableOptions& options) {
  std::vector<TestColumn> columns = {
      {"b", ColumnType(TYPE_BOOLEAN)},
      {"ti", ColumnType(TYPE_TINYINT)},
      {"si", ColumnType(TYPE_SMALLINT)},
      {"i", ColumnType(TYPE_INT)},
      {"bi", ColumnType(TYPE_BIGINT)},
      {"f", ColumnType(TYPE_FLOAT)},
      {"d", ColumnType(TYPE_DOUBLE)},
      {"ts", ColumnType(TYPE_TIMESTAMP)},
      {"s", ColumnType(TYPE_STRING)},
      {"dec4", ColumnType::CreateDecimalType(9, 2)},
      {"dec8", ColumnType::CreateDecimalType(18, 4)},
      {"dec16", ColumnType::CreateDecimalType(38, 10)}};
  TestTable table("logical", columns);
  std::mt19937_64 rng(options.seed);
  std::uniform_real_distribution<double> unit(0, 1);
  for (int r = 0; r < options.num_rows; ++r) {
    TestTable::Row row;
    for (const TestColumn& c : columns) {
      // The NULL draw comes first and a NULL uses no further draws. The draw lies in [0, 1), so a
      // fraction of 0 gives no NULLs.
      if (unit(rng) < options.null_fraction) {
        row.push_back(std::nullopt);
        continue;
      }
      switch (c.type.type) {
        case TYPE_BOOLEAN:
          row.push_back(rng() % 2 == 0 ? "true" : "false");
          break;
        case TYPE_TINYINT:
          row.push_back(IntText<int8_t>(&rng));
          break;
        case TYPE_SMALLINT:
          row.push_back(IntText<int16_t>(&rng));
          break;
        case TYPE_INT:
          row.push_back(IntText<int32_t>(&rng));
          break;
        case TYPE_BIGINT:
          row.push_back(IntText<int64_t>(&rng));
          break;
        case TYPE_FLOAT:
          row.push_back(FloatText(FloatValue(&rng, true), true));
          break;
        case TYPE_DOUBLE:
          row.push_back(FloatText(FloatValue(&rng, false), false));
          break;
        case TYPE_TIMESTAMP:
          row.push_back(TimestampText(&rng));
          break;
        case TYPE_STRING: {
          // With the default of 25, rows 24, 49, 74 and so on get the long string, unless the draw
          // above has already made the value NULL.
          bool long_one = options.long_string_every > 0 && options.long_string_bytes > 0 &&
                          r % options.long_string_every == options.long_string_every - 1;
          // Some rows hold the empty string, distinct from NULL.
          row.push_back(rng() % 7 == 0 && !long_one ? "" : StringValue(&rng, options, long_one));
          break;
        }
        case TYPE_DECIMAL:
          row.push_back(DecimalText(&rng, c.type.precision, c.type.scale));
          break;
        default:
          LOG(FATAL) << "no values of " << c.type.DebugString();
      }
    }
    table.AddRow(row);
  }
  return table;
}

std::string LogicalTable::ToJsonLines(const TestTable& table) {
  std::stringstream out;
  for (const TestTable::Row& row : table.rows()) {
    out << '{';
    for (size_t i = 0; i < row.size(); ++i) {
      // Values are matched to columns by position, so a row must not be longer than the column
      // list.
      const TestColumn& c = table.columns()[i];
      if (i > 0) out << ", ";
      JsonString(c.name, &out);
      out << ": ";
      if (!row[i]) {
        out << "null";
        continue;
      }
      const std::string& v = *row[i];
      switch (c.type.type) {
        case TYPE_BOOLEAN:
        case TYPE_TINYINT:
        case TYPE_SMALLINT:
        case TYPE_INT:
        case TYPE_BIGINT:
          out << v;
          break;
        case TYPE_FLOAT:
        case TYPE_DOUBLE:
          // JSON has no number for these three, so a reader of a float column must accept strings
          // as well.
          if (v == "NaN" || v == "Infinity" || v == "-Infinity") {
            JsonString(v, &out);
          } else {
            // Written as a JSON float, so that readers keep -0.0 (an
            // integral "-0" reads back as the integer 0).
            out << v << (v.find_first_of(".e") == std::string::npos ? ".0" : "");
          }
          break;
        default:
          // Decimals are quoted too, so that a reader need not pass up to 38 digits through a
          // double.
          JsonString(v, &out);
      }
    }
    out << "}\n";
  }
  return out.str();
}

}  // namespace orvex
