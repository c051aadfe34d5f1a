// Copyright (c) the Orvex developers.

#include "runtime/timestamp-parse-util.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include <glog/logging.h>

#include "runtime/string-parser.h"
#include "runtime/timestamp-value.h"

namespace pt = boost::posix_time;
namespace gr = boost::gregorian;

namespace orvex {

// Turns text into a date and a time of day and writes them back, driven by formats that are split
// into tokens once and then reused. Init fills a static table of default contexts and must run
// before parsing or formatting, which assert it. The default Parse trims the text, picks a context
// from its length and probe bytes, and hands over to the Parse that takes a context. That one lets
// ParseDateTime read the fields at fixed offsets, then checks the calendar and builds the Boost
// values. Format walks the same tokens in the other direction and tracks the room left in the
// caller's buffer.
bool TimestampParser::initialized_ = false;

// The parser compares three lower-cased bytes with these entries, and the index plus one is the
// month number.
const char* const TimestampParser::REV_MONTH_INDEX[12] = {
    "jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec"};

// The arrays are indexed by text length, here length minus 20, so a lookup replaces a search. The
// contexts are empty until Init fills them.
DateTimeFormatContext TimestampParser::DEFAULT_DATE_TIME_CTX[10];
DateTimeFormatContext TimestampParser::DEFAULT_ISO_DATE_TIME_CTX[10];
DateTimeFormatContext TimestampParser::DEFAULT_SHORT_DATE_TIME_CTX;
DateTimeFormatContext TimestampParser::DEFAULT_SHORT_ISO_DATE_TIME_CTX;
DateTimeFormatContext TimestampParser::DEFAULT_DATE_CTX;
DateTimeFormatContext TimestampParser::DEFAULT_TIME_CTX;
DateTimeFormatContext TimestampParser::DEFAULT_TIME_FRAC_CTX[10];

// The contexts of an array share one text and differ in length.
static const char kDateTimeFormat[] = "yyyy-MM-dd HH:mm:ss.SSSSSSSSS";
// Differs from the format with a blank only in the byte at index 10, so the same lengths cut both
// into the same fields.
static const char kIsoDateTimeFormat[] = "yyyy-MM-ddTHH:mm:ss.SSSSSSSSS";
// Skips the 11 bytes of "yyyy-MM-dd ". Token offsets are counted from the start given to the
// context, so the hour is at offset 0 in these formats.
static const char* const kTimeFormat = kDateTimeFormat + 11;  // "HH:mm:ss.SSSSSSSSS"

// Separate from the lower-case table because these are the forms Format writes.
static const char* const kMonthNames[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Tokenises the first 'len' bytes of 'fmt', which need not end there. Reset comes first because
// the tokeniser expects an empty token list. CHECK also holds in release builds, so a default
// format that does not tokenise stops the process at start-up.
static void InitContext(DateTimeFormatContext* ctx, const char* fmt, int len) {
  ctx->Reset(fmt, len);
  CHECK(TimestampParser::ParseFormatTokens(ctx)) << std::string(fmt, len);
}

void TimestampParser::Init() {
  if (initialized_) return;
  for (int i = 9; i >= 0; --i) {
    // The date and time take 19 bytes and the point one more, so 20 + i bytes leave i fraction
    // letters. For i = 3 the format is "yyyy-MM-dd HH:mm:ss.SSS".
    InitContext(&DEFAULT_DATE_TIME_CTX[i], kDateTimeFormat, 20 + i);
    InitContext(&DEFAULT_ISO_DATE_TIME_CTX[i], kIsoDateTimeFormat, 20 + i);
  }
  InitContext(&DEFAULT_SHORT_DATE_TIME_CTX, kDateTimeFormat, 19);
  InitContext(&DEFAULT_SHORT_ISO_DATE_TIME_CTX, kIsoDateTimeFormat, 19);
  InitContext(&DEFAULT_DATE_CTX, kDateTimeFormat, 10);
  InitContext(&DEFAULT_TIME_CTX, kTimeFormat, 8);
  // "HH:mm:ss." has nine bytes, followed by i fraction letters.
  for (int i = 9; i >= 0; --i) InitContext(&DEFAULT_TIME_FRAC_CTX[i], kTimeFormat, 9 + i);
  initialized_ = true;
}

// Makes one pass over the format, turning each run of equal letters into one token and each other
// byte into a separator. Besides the tokens it sets the two flags that tell Parse and Format which
// parts a value needs, and adjusts fmt_out_len.
bool TimestampParser::ParseFormatTokens(DateTimeFormatContext* dt_ctx) {
  DCHECK(dt_ctx != nullptr);
  DCHECK(dt_ctx->fmt != nullptr);
  DCHECK_GT(dt_ctx->fmt_len, 0);
  // Tokens are appended, so those of an earlier call would otherwise remain and be matched as
  // well.
  DCHECK_EQ(dt_ctx->toks.size(), 0);
  const char* begin = dt_ctx->fmt;
  const char* end = begin + dt_ctx->fmt_len;
  const char* str = begin;
  while (str < end) {
    // The character functions are undefined for negative values, which a plain char can have for
    // bytes above 127.
    unsigned char c = static_cast<unsigned char>(*str);
    if (isdigit(c)) return false;
    // 'T' and 'Z' are letters but stand for themselves, as in "yyyy-MM-ddTHH:mm:ssZ". They have to
    // be caught before the switch, which refuses letters it does not know.
    if (!isalpha(c) || c == 'T' || c == 'Z') {
      dt_ctx->toks.emplace_back(DT_SEPARATOR, static_cast<int32_t>(str - begin), 1, str);
      ++str;
      continue;
    }
    DateTimeFormatTokenType type;
    switch (c) {
      case 'y': type = DT_YEAR; break;
      case 'M': type = DT_MONTH; break;
      case 'd': type = DT_DAY; break;
      case 'H': type = DT_HOUR; break;
      case 'm': type = DT_MINUTE; break;
      case 's': type = DT_SECOND; break;
      case 'S': type = DT_FRACTION; break;
      default: return false;
    }
    // Extends over equal letters only, so "yyyyMMdd" splits into runs of 4, 2 and 2 without
    // separators.
    const char* run_end = str + 1;
    while (run_end < end && *run_end == *str) ++run_end;
    int32_t length = static_cast<int32_t>(run_end - str);
    // One or two letters read a number and three a name. This is settled before the token is
    // stored, since both kinds start from the same letter.
    if (type == DT_MONTH) {
      if (length > 3) return false;
      if (length == 3) type = DT_MONTH_NAME;
    }
    // Depends on the order of the enum: year, month, month name and day come before the time
    // fields. Separators have a lower value still, but never get here.
    if (type <= DT_DAY) {
      dt_ctx->has_date_tokens = true;
    } else {
      dt_ctx->has_time_tokens = true;
    }
    // A lone letter can be written with two digits, such as day 15 for 'd'. Callers size their
    // buffer by this count.
    if (length == 1) ++dt_ctx->fmt_out_len;
    dt_ctx->toks.emplace_back(type, static_cast<int32_t>(str - begin), length, str);
    str = run_end;
  }
  // A format of separators alone has nothing to read or write.
  return dt_ctx->has_date_tokens || dt_ctx->has_time_tokens;
}

void TimestampParser::SetNotADateTime(gr::date* d, pt::time_duration* t) {
  *d = gr::date(boost::date_time::not_a_date_time);
  *t = pt::time_duration(boost::date_time::not_a_date_time);
}

bool TimestampParser::Parse(const char* str, int len, gr::date* d, pt::time_duration* t) {
  DCHECK(TimestampParser::initialized_);
  DCHECK(d != nullptr);
  DCHECK(t != nullptr);
  if (str == nullptr || len <= 0) {
    SetNotADateTime(d, t);
    return false;
  }
  // The white space of the C locale's isspace.
  while (len > 0 && StringParser::IsWhitespace(*str)) {
    ++str;
    --len;
  }
  while (len > 0 && StringParser::IsWhitespace(str[len - 1])) --len;
  // The longest default format; anything after it is ignored.
  if (len > 29) len = 29;
  // Stays null for a text whose length or probe bytes match no default format.
  const DateTimeFormatContext* dt_ctx = nullptr;
  // The shortest default format, "HH:mm:ss", has eight bytes. The test also keeps the probes at
  // index 4 and 2 inside the text.
  if (len > 7) {
    if (str[4] == '-') {
      if (len == 10) {
        dt_ctx = &DEFAULT_DATE_CTX;
      } else if (len >= 19) {
        bool blank = str[10] == ' ';
        bool iso = str[10] == 'T';
        if (len == 19) {
          if (blank) dt_ctx = &DEFAULT_SHORT_DATE_TIME_CTX;
          if (iso) dt_ctx = &DEFAULT_SHORT_ISO_DATE_TIME_CTX;
        } else {
          // The length is between 20 and 29 here because of the cut above, so the index is between
          // 0 and 9. "2014-03-05 13:07:09.123" has 23 bytes and takes element 3.
          if (blank) dt_ctx = &DEFAULT_DATE_TIME_CTX[len - 20];
          if (iso) dt_ctx = &DEFAULT_ISO_DATE_TIME_CTX[len - 20];
        }
      }
    } else if (str[2] == ':') {
      // "HH:mm:ss." and nine digits make 18 bytes, so the index below is at most 9.
      if (len > 18) len = 18;
      if (len > 8 && str[8] == '.') {
        dt_ctx = &DEFAULT_TIME_FRAC_CTX[len - 9];
      } else {
        // Also taken by a longer text without a point at index 8. Its context covers eight bytes,
        // and the bytes after them are not read.
        dt_ctx = &DEFAULT_TIME_CTX;
      }
    }
  }
  if (dt_ctx == nullptr) {
    SetNotADateTime(d, t);
    return false;
  }
  return Parse(str, len, *dt_ctx, d, t);
}

bool TimestampParser::Parse(const char* str, int len, const DateTimeFormatContext& dt_ctx,
                            gr::date* d, pt::time_duration* t) {
  DCHECK(TimestampParser::initialized_);
  DCHECK(dt_ctx.toks.size() > 0);
  DCHECK(d != nullptr);
  DCHECK(t != nullptr);
  // Starts with zeros, so a field the format does not name is zero: midnight for time fields, but
  // an invalid month or day for a date.
  DateTimeParseResult dt_result;
  if (str == nullptr || len <= 0 || !ParseDateTime(str, len, dt_ctx, &dt_result)) {
    SetNotADateTime(d, t);
    return false;
  }
  // The format decides here, not the text: with no date tokens the date is left special while the
  // call still succeeds.
  if (dt_ctx.has_date_tokens) {
    // Checked here rather than left to Boost, which throws for what it
    // refuses.
    if (!TimestampValue::IsValidDate(dt_result.year, dt_result.month, dt_result.day)) {
      VLOG(3) << "Invalid date: " << dt_result.year << "-" << dt_result.month << "-"
              << dt_result.day;
      SetNotADateTime(d, t);
      return false;
    }
    *d = gr::date(static_cast<gr::date::date_int_type>(
        TimestampValue::DayNumber(dt_result.year, dt_result.month, dt_result.day)));
  } else {
    *d = gr::date(boost::date_time::not_a_date_time);
  }
  if (dt_ctx.has_time_tokens) {
    *t = pt::hours(dt_result.hour) + pt::minutes(dt_result.minute) +
         pt::seconds(dt_result.second) + pt::nanoseconds(dt_result.fraction);
  } else {
    *t = pt::time_duration(0, 0, 0, 0);
  }
  return true;
}

// An integer field at a fixed offset, through the integer parser (so a sign
// and white space are allowed inside the field).
static inline bool ParseField(const char* str, int len, int32_t* value) {
  // Plain digits, nearly every field, read directly: the general parser
  // would give the same value.
  if (len > 0 && len <= 9) {
    int32_t digits = 0;
    int i = 0;
    for (; i < len; ++i) {
      // The result is unsigned, so a byte below '0' wraps to a large number and the single
      // comparison catches it too. '/' is one below '0' and gives 4294967295.
      unsigned d = static_cast<unsigned char>(str[i]) - '0';
      if (d > 9) break;
      digits = digits * 10 + static_cast<int32_t>(d);
    }
    // Reached only when each byte was a digit. Fields such as " 5" or "+5" leave the loop early
    // and go to the general parser, as do fields of ten or more bytes.
    if (i == len) {
      *value = digits;
      return true;
    }
  }
  StringParser::ParseResult status;
  *value = StringParser::StringToInt<int32_t>(str, len, &status);
  return status == StringParser::PARSE_SUCCESS;
}

// Checks each field by itself, within ranges that do not depend on the other fields. Whether the
// day exists in its month is left to Parse, so February 31 passes here. When a format names a
// field twice, the later value stays. On failure the fields read so far remain in the result.
bool TimestampParser::ParseDateTime(const char* str, int len, const DateTimeFormatContext& dt_ctx,
                                    DateTimeParseResult* dt_result) {
  DCHECK(dt_ctx.fmt_len > 0);
  DCHECK(dt_ctx.toks.size() > 0);
  DCHECK(dt_result != nullptr);
  // The tokens lie within the format's length, so this one test keeps the reads below inside the
  // text.
  if (str == nullptr || len <= 0 || len < dt_ctx.fmt_len) return false;
  for (const DateTimeFormatToken& tok : dt_ctx.toks) {
    const char* field = str + tok.offset;
    int field_len = tok.length;
    switch (tok.type) {
      case DT_SEPARATOR:
        if (*field != *tok.chars) return false;
        break;
      case DT_YEAR:
        if (!ParseField(field, field_len, &dt_result->year)) return false;
        // Tested before the century is added, so "00" fails instead of becoming 2000.
        if (dt_result->year < 1 || dt_result->year > 9999) return false;
        // Two-digit years are this century's: '14' is 2014, '98' 2098; '99'
        // stays 99 and fails as a date.
        if (field_len <= 3 && dt_result->year <= 98) dt_result->year += 2000;
        break;
      case DT_MONTH:
        if (!ParseField(field, field_len, &dt_result->month)) return false;
        if (dt_result->month < 1 || dt_result->month > 12) return false;
        break;
      case DT_MONTH_NAME: {
        // Lower-cased into a local copy, since the text is const and matching ignores case.
        char name[3];
        for (int i = 0; i < 3; ++i) {
          name[i] = static_cast<char>(tolower(static_cast<unsigned char>(field[i])));
        }
        int month = 0;
        for (int i = 0; i < 12; ++i) {
          if (memcmp(name, REV_MONTH_INDEX[i], 3) == 0) {
            month = i + 1;
            break;
          }
        }
        if (month == 0) return false;
        dt_result->month = month;
        break;
      }
      case DT_DAY:
        if (!ParseField(field, field_len, &dt_result->day)) return false;
        if (dt_result->day < 1 || dt_result->day > 31) return false;
        break;
      case DT_HOUR:
        if (!ParseField(field, field_len, &dt_result->hour)) return false;
        // The lower limit matters because the integer parser accepts a sign, so a field such as
        // "-1" can arrive here.
        if (dt_result->hour < 0 || dt_result->hour > 23) return false;
        break;
      case DT_MINUTE:
        if (!ParseField(field, field_len, &dt_result->minute)) return false;
        if (dt_result->minute < 0 || dt_result->minute > 59) return false;
        break;
      case DT_SECOND:
        if (!ParseField(field, field_len, &dt_result->second)) return false;
        if (dt_result->second < 0 || dt_result->second > 59) return false;
        break;
      case DT_FRACTION:
        if (!ParseField(field, field_len, &dt_result->fraction)) return false;
        // A sign is allowed in the field, but a negative fraction would make
        // a time of day before midnight.
        if (dt_result->fraction < 0) return false;
        // k digits are k tenths, hundredths, ...: scaled to nanoseconds. A
        // field of fewer than nine letters holds less than 10^9 in
        // magnitude, so the scaling stays within 32 bits.
        for (int i = field_len; i < 9; ++i) dt_result->fraction *= 10;
        break;
      default:
        DCHECK(false) << "Unknown date/time format token";
        return false;
    }
  }
  return true;
}

int TimestampParser::Format(const DateTimeFormatContext& dt_ctx, const gr::date& d,
                            const pt::time_duration& t, int len, char* buff) {
  DCHECK(TimestampParser::initialized_);
  DCHECK(dt_ctx.toks.size() > 0);
  // An output within the format's expected length then fits with its NUL.
  DCHECK(len > dt_ctx.fmt_out_len);
  DCHECK(buff != nullptr);
  // A part has to be present only when the format uses it, so a value with just a time of day can
  // still be written with "HH:mm:ss".
  if (dt_ctx.has_date_tokens && d.is_special()) return -1;
  if (dt_ctx.has_time_tokens && t.is_special()) return -1;
  // The zeros are never used as a month name index: a name token also sets has_date_tokens, so the
  // month is filled in below.
  int year = 0, month = 0, day = 0;
  if (dt_ctx.has_date_tokens) {
    TimestampValue::CivilFromDayNumber(d.day_number(), &year, &month, &day);
  }
  // The zero stands in only when the format has no time tokens, since a special time was refused
  // above otherwise. The ticks are nanoseconds: 13:07:09.5 gives 47229 seconds and 500000000
  // nanoseconds.
  int64_t ticks = t.is_special() ? 0 : t.get_rep().as_number();
  int64_t seconds_of_day = ticks / TimestampValue::NANOS_PER_SECOND;
  int64_t nanos = ticks % TimestampValue::NANOS_PER_SECOND;
  char* out = buff;
  // Room left, the NUL included. A time of day outside a day (possible in a
  // value built from parts) can need more digits than the format allows
  // for: that fails rather than write past the buffer.
  int room = len;
  for (const DateTimeFormatToken& tok : dt_ctx.toks) {
    int64_t number;
    switch (tok.type) {
      case DT_SEPARATOR:
        // One byte for the separator and one kept back for the NUL.
        if (room < 2) return -1;
        *out++ = *tok.chars;
        --room;
        continue;
      case DT_MONTH_NAME:
        if (room < 4) return -1;
        memcpy(out, kMonthNames[month - 1], 3);
        out += 3;
        room -= 3;
        continue;
      case DT_YEAR:
        number = tok.length <= 3 ? year % 100 : year;
        break;
      case DT_MONTH: number = month; break;
      case DT_DAY: number = day; break;
      // Not reduced modulo 24, so a time of day beyond one day shows its full hours if they fit.
      case DT_HOUR: number = seconds_of_day / 3600; break;
      case DT_MINUTE: number = seconds_of_day / 60 % 60; break;
      case DT_SECOND: number = seconds_of_day % 60; break;
      case DT_FRACTION:
        number = nanos;
        // Drops the digits the format has no letters for: "SSS" divides 123456789 six times and
        // leaves 123. Runs of nine or more letters skip the loop.
        for (int i = tok.length; i < 9 && number > 0; ++i) number /= 10;
        break;
      default:
        DCHECK(false) << "Unknown date/time format token";
        return -1;
    }
    // The token's length is a minimum width, padded with zeros. It never cuts the number, so a
    // value with more digits comes out longer.
    int written = snprintf(out, room, "%0*lld", tok.length, static_cast<long long>(number));
    // snprintf returns the length the full number needs, even when it wrote less. A result equal
    // to 'room' already means a digit was lost to the NUL.
    if (written < 0 || written >= room) return -1;
    out += written;
    room -= written;
  }
  *out = '\0';
  return static_cast<int>(out - buff);
}

}  // namespace orvex
