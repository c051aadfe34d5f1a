// Copyright (c) the Orvex developers.
//
// Text to dates and times of day and back, by the default formats or by a
// tokenised format. Without a format, a text is matched to one format of a
// fixed family by its length and at most two probe bytes, never by trying
// formats in turn, and every field is read at a fixed offset: one pass over
// at most 29 bytes, no allocation. Runs once per field of every text row.

#ifndef ORVEX_RUNTIME_TIMESTAMP_PARSE_UTIL_H
#define ORVEX_RUNTIME_TIMESTAMP_PARSE_UTIL_H

#include <cstdint>
#include <vector>

#include <boost/date_time/gregorian/gregorian_types.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>

namespace orvex {

enum DateTimeFormatTokenType : int32_t {
  // Any byte that is not a token letter ('T' and 'Z' included): matched and
  // written as it is.
  DT_SEPARATOR = 1,
  DT_YEAR = 2,
  // 'M' or 'MM'.
  DT_MONTH = 3,
  // 'MMM': Jan to Dec, any case when parsing.
  DT_MONTH_NAME = 4,
  DT_DAY = 5,
  DT_HOUR = 6,
  DT_MINUTE = 7,
  DT_SECOND = 8,
  // 'S' runs: fractions of a second, scaled to nanoseconds.
  DT_FRACTION = 9,
};

struct DateTimeFormatToken {
  DateTimeFormatTokenType type;
  // Where the token's letters start in the format, and so where its field
  // starts in the text.
  int32_t offset;
  // The run of letters (1 for a separator), and so the bytes of the field.
  int32_t length;
  // The first letter in the format text; for a separator the byte itself.
  const char* chars;

  DateTimeFormatToken(DateTimeFormatTokenType type, int32_t offset, int32_t length,
                      const char* chars)
    : type(type), offset(offset), length(length), chars(chars) {}
};

// A format and its tokens. The format text is not owned. Constructing and
// Reset do not tokenise: ParseFormatTokens must follow.
struct DateTimeFormatContext {
  const char* fmt;
  int32_t fmt_len;
  // The longest text Format writes: a one-letter field may need two digits.
  int32_t fmt_out_len;
  std::vector<DateTimeFormatToken> toks;
  bool has_date_tokens;
  bool has_time_tokens;

  DateTimeFormatContext() { Reset(nullptr, 0); }
  DateTimeFormatContext(const char* fmt, int fmt_len) { Reset(fmt, fmt_len); }

  void Reset(const char* fmt, int fmt_len) {
    this->fmt = fmt;
    this->fmt_len = fmt_len;
    fmt_out_len = fmt_len;
    has_date_tokens = false;
    has_time_tokens = false;
    toks.clear();
  }
};

// The fields a text holds, before they are made a date and a time of day.
struct DateTimeParseResult {
  int32_t year = 0;
  int32_t month = 0;
  int32_t day = 0;
  int32_t hour = 0;
  int32_t minute = 0;
  int32_t second = 0;
  // Nanoseconds.
  int32_t fraction = 0;
};

class TimestampParser {
 public:
  // Builds the default formats once; later calls return at once. Called by
  // the start-up before any other thread exists.
  static void Init();

  // Tokenises the context's format. False means the format is not usable
  // (a digit, an unknown letter, a month of four letters or more, or no
  // date or time token at all); the tokens read so far stay, so the caller
  // discards or resets the context.
  static bool ParseFormatTokens(DateTimeFormatContext* dt_ctx);

  // With the default formats: "yyyy-MM-dd", "yyyy-MM-dd HH:mm:ss" or with
  // 'T' for the blank, each optionally with a point and up to nine fraction
  // digits, and "HH:mm:ss" with the same optional fraction; white space
  // around is dropped. On failure both parts are not-a-date-time and the
  // result is false.
  static bool Parse(const char* str, int len, boost::gregorian::date* d,
                    boost::posix_time::time_duration* t);

  // With a tokenised format. A format without date tokens gives no date, one
  // without time tokens midnight.
  static bool Parse(const char* str, int len, const DateTimeFormatContext& dt_ctx,
                    boost::gregorian::date* d, boost::posix_time::time_duration* t);

  // Reads the fields of a text in the format; the step both Parse forms
  // share. Bytes beyond the format's length are never looked at.
  static bool ParseDateTime(const char* str, int len, const DateTimeFormatContext& dt_ctx,
                            DateTimeParseResult* dt_result);

  // Writes the date and time of day in the format, NUL-terminated, into
  // 'buff' of 'len' bytes, which must exceed the context's fmt_out_len.
  // Returns the bytes written before the NUL, or -1 when the format needs a
  // part the value lacks.
  static int Format(const DateTimeFormatContext& dt_ctx, const boost::gregorian::date& d,
                    const boost::posix_time::time_duration& t, int len, char* buff);

 private:
  static bool initialized_;

  // Month names by number, lower case.
  static const char* const REV_MONTH_INDEX[12];

  // Element i has i fraction digits (0: the point and none).
  static DateTimeFormatContext DEFAULT_DATE_TIME_CTX[10];
  static DateTimeFormatContext DEFAULT_ISO_DATE_TIME_CTX[10];
  static DateTimeFormatContext DEFAULT_SHORT_DATE_TIME_CTX;
  static DateTimeFormatContext DEFAULT_SHORT_ISO_DATE_TIME_CTX;
  static DateTimeFormatContext DEFAULT_DATE_CTX;
  static DateTimeFormatContext DEFAULT_TIME_CTX;
  static DateTimeFormatContext DEFAULT_TIME_FRAC_CTX[10];

  static void SetNotADateTime(boost::gregorian::date* d, boost::posix_time::time_duration* t);
};

}  // namespace orvex

#endif
