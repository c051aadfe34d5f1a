// Copyright (c) the Orvex developers.
//
// The engine's text handling that needs no connection: request heads, URI
// normalisation, patterns, port specifications and access lists.

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "httpd/pelloch-internal.h"

namespace pelloch {

// Turns raw request text and configuration lists into values, keeping no state between calls.
// HeadLength finds the blank line that ends a head and gives the length including it. ParseHead
// then cuts such a head up in place, writing NULs over the delimiters, and ParseHeaderLines does
// the same for the header lines, so the results point into the caller's buffer and last only as
// long as it does. The port, access and throttle parsers walk comma lists without changing them;
// they share ReadNumber and ReadIp, which move the caller's cursor only on success, so another
// reading can be tried from the same place.
int HeadLength(const char* buf, int len) {
  for (int i = 0; i < len; ++i) {
    unsigned char c = static_cast<unsigned char>(buf[i]);
    // Bytes of 128 and up pass, but a tab counts as a control character here and fails the head.
    if (c < 128 && !isprint(c) && c != '\r' && c != '\n') return -1;
    // The length covers the blank line: "a\n\n" gives 3. The bounds tests come first because buf
    // need not end in a NUL.
    if (c == '\n' && i + 1 < len && buf[i + 1] == '\n') return i + 2;
    if (c == '\n' && i + 2 < len && buf[i + 1] == '\r' && buf[i + 2] == '\n') return i + 3;
  }
  // No blank line yet, which is not an error: the caller may try again with more bytes.
  return 0;
}

namespace {

// Returns the word at *pos ending at one of 'delims'; the delimiter and any
// delimiter characters after it become NUL and *pos moves past them.
char* SkipWord(char** pos, const char* delims) {
  char* begin = *pos;
  char* end = begin + strcspn(begin, delims);
  // If the string ends first, next stays on the NUL, so a further call returns an empty word and
  // reads nothing beyond it.
  char* next = end;
  while (*next != '\0' && strchr(delims, *next) != nullptr) *next++ = '\0';
  *pos = next;
  return begin;
}

// Whether the line of 'line_len' bytes at 'line' ends in a CR that no LF
// follows.
bool HasBareCr(const char* line, size_t line_len) {
  // Reading one byte past the CR stays in bounds, since a NUL follows at the latest.
  return line[line_len] == '\r' && line[line_len + 1] != '\n';
}

// The comparison is exact and minds case. ParseHead uses the answer to tell a request line from a
// status line.
bool IsSafeMethod(const char* m) {
  for (const char* safe : SAFE_HTTP_METHODS) {
    if (strcmp(m, safe) == 0) return true;
  }
  return false;
}

}  // namespace

// Reads a request or a response head. For "HTTP/1.1 200 OK" the method field holds "HTTP/1.1", uri
// "200" and http_version "OK". If a header line fails, these three are already set but
// header_count stays 0.
int ParseHead(char* buf, int len, pl_request_info* ri) {
  ri->method = nullptr;
  ri->uri = nullptr;
  ri->http_version = nullptr;
  ri->remote_user = nullptr;
  ri->query_string = nullptr;
  ri->header_count = 0;
  if (len <= 0) return kMalformedHead;
  // This overwrites the last byte, which is the closing LF when len came from HeadLength. The
  // string functions below need the NUL.
  buf[len - 1] = '\0';
  while (*buf != '\0' && isspace(static_cast<unsigned char>(*buf))) ++buf;
  // A CR ends a line only before its LF. Read as a line end of its own, it
  // would make two lines of what a proxy in front reads as one.
  if (HasBareCr(buf, strcspn(buf, "\r\n"))) return kMalformedHead;
  char* method = SkipWord(&buf, " ");
  char* uri = SkipWord(&buf, " ");
  char* version = SkipWord(&buf, "\r\n");
  if (IsSafeMethod(method)) {
    if (strncmp(version, "HTTP/", 5) != 0) return kMalformedHead;
    // Only the number is kept: "HTTP/1.1" becomes "1.1".
    version += 5;
  } else if (strncmp(method, "HTTP/", 5) != 0) {
    return kMalformedHead;
  }
  ri->method = method;
  ri->uri = uri;
  ri->http_version = version;
  int count = ParseHeaderLines(buf, ri->headers, kMaxHeaders);
  if (count < 0) return count;
  ri->header_count = count;
  return 0;
}

int ParseHeaderLines(char* buf, pl_request_info::pl_header* headers, int max) {
  // Name up to ":", blanks after it skipped, value up to the line end. A
  // header that cannot be read as one is an error, never a header of some
  // other name, nor is one dropped: either would hide a Content-Length and
  // let the body be read as a request of its own.
  int count = 0;
  while (*buf != '\0') {
    size_t line_len = strcspn(buf, "\r\n");
    // The line is empty, so the headers are over.
    if (line_len == 0) break;
    if (HasBareCr(buf, line_len)) return kMalformedHeader;
    // The search stops at the line end, or a line without a colon would borrow one from the next
    // line.
    char* colon = static_cast<char*>(memchr(buf, ':', line_len));
    if (colon == nullptr || colon == buf) return kMalformedHeader;
    // This also turns away a folded continuation line, which begins with a blank.
    for (const char* c = buf; c < colon; ++c) {
      // No blank may stand in a name, nor between it and its colon.
      if (*c == ' ' || *c == '\t') return kMalformedHeader;
    }
    // Tested before storing, so exactly max headers fit and one more is an error.
    if (count == max) return kTooManyHeaders;
    char* name = SkipWord(&buf, ":");
    while (*buf == ' ' || *buf == '\t') ++buf;
    char* value = SkipWord(&buf, "\r\n");
    headers[count].name = name;
    headers[count].value = value;
    ++count;
  }
  return count;
}

// Elements are not NUL-terminated, so callers must use *len. "a,,b" yields "a", "" and "b", while
// "a," yields only "a".
bool NextListElement(const char** list, const char** elem, int* len) {
  if (*list == nullptr || **list == '\0') return false;
  *elem = *list;
  const char* comma = strchr(*list, ',');
  if (comma == nullptr) {
    *len = static_cast<int>(strlen(*list));
    *list += *len;
  } else {
    *len = static_cast<int>(comma - *list);
    *list = comma + 1;
  }
  return true;
}

// Works in place, as the output never gets ahead of the input. After a separator, further
// separators and ".." pairs are dropped, not resolved: "/a//../b" becomes "/a/b", not "/b".
void NormalizeUri(char* s) {
  char* out = s;
  while (*s != '\0') {
    *out++ = *s++;
    if (out[-1] == '/' || out[-1] == '\\') {
      while (*s != '\0') {
        if (*s == '/' || *s == '\\') {
          ++s;
        } else if (s[0] == '.' && s[1] == '.') {
          s += 2;
        } else {
          break;
        }
      }
    }
  }
  *out = '\0';
}

// Returns how many characters of str were matched from its start, or -1. Letter case is ignored,
// and text left over in str is fine unless the pattern ends in "$".
int MatchPattern(const char* pattern, int pattern_len, const char* str) {
  const char* bar = static_cast<const char*>(memchr(pattern, '|', pattern_len));
  if (bar != nullptr) {
    int first = MatchPattern(pattern, static_cast<int>(bar - pattern), str);
    // An alternative that matches zero characters does not win; the rest of the pattern is tried.
    if (first > 0) return first;
    return MatchPattern(bar + 1, pattern_len - static_cast<int>(bar - pattern) - 1, str);
  }
  int i = 0, j = 0;
  int str_len = static_cast<int>(strlen(str));
  for (; i < pattern_len; ++i, ++j) {
    if (pattern[i] == '?' && str[j] != '\0') {
      continue;
    } else if (pattern[i] == '$') {
      return str[j] == '\0' ? j : -1;
    } else if (pattern[i] == '*') {
      ++i;
      int len;
      if (i < pattern_len && pattern[i] == '*') {
        ++i;
        len = str_len - j;
      } else {
        // A single star stops at the next slash, where a double one may run to the end of str.
        len = static_cast<int>(strcspn(str + j, "/"));
      }
      if (i == pattern_len) return j + len;
      int res;
      // Tries the longest run first and gives back one character at a time. "**.shtml$" on
      // "/a/b.shtml" starts at len 10 and succeeds at len 4 with res 6, giving 10.
      do {
        res = MatchPattern(pattern + i, pattern_len - i, str + j + len);
      } while (res == -1 && len-- > 0);
      return res == -1 ? -1 : j + res + len;
    } else if (tolower(static_cast<unsigned char>(pattern[i])) !=
               tolower(static_cast<unsigned char>(str[j]))) {
      return -1;
    }
  }
  return j;
}

namespace {

// Reads a decimal number of at most 'max' at *p; false when there is none.
bool ReadNumber(const char** p, const char* end, long max, long* out) {
  const char* s = *p;
  long v = 0;
  if (s >= end || !isdigit(static_cast<unsigned char>(*s))) return false;
  while (s < end && isdigit(static_cast<unsigned char>(*s))) {
    v = v * 10 + (*s - '0');
    // Checking after each digit keeps v from overflowing however many digits follow.
    if (v > max) return false;
    ++s;
  }
  *p = s;
  *out = v;
  return true;
}

// Four dotted numbers of 0..255 at *p.
bool ReadIp(const char** p, const char* end, uint32_t* ip) {
  const char* s = *p;
  uint32_t v = 0;
  for (int k = 0; k < 4; ++k) {
    long part;
    if (k > 0) {
      if (s >= end || *s != '.') return false;
      ++s;
    }
    if (!ReadNumber(&s, end, 255, &part)) return false;
    v = v << 8 | static_cast<uint32_t>(part);
  }
  *p = s;
  *ip = v;
  return true;
}

}  // namespace

int ParsePortSpec(const char* element, int len, PortSpec* spec) {
  const char* end = element + len;
  const char* p = element;
  spec->ip = 0;
  spec->is_ssl = false;
  spec->ssl_redirect = false;
  uint32_t ip;
  const char* q = p;
  // The address is read with a trial cursor: "8080" fails here as a number over 255, and p still
  // stands at its start for the port.
  if (ReadIp(&q, end, &ip) && q < end && *q == ':') {
    spec->ip = ip;
    p = q + 1;
  }
  long port;
  if (!ReadNumber(&p, end, 65535, &port)) return 0;
  spec->port = static_cast<int>(port);
  if (p < end && (*p == 's' || *p == 'r')) {
    spec->is_ssl = *p == 's';
    spec->ssl_redirect = *p == 'r';
    ++p;
  }
  return p == end ? len : 0;
}

bool InSubnet(uint32_t ip, uint32_t net, int prefix) {
  // A shift by 32 is undefined: a /0 network holds every address.
  uint32_t mask = prefix <= 0 ? 0 : 0xffffffffu << (32 - prefix);
  return (ip & mask) == (net & mask);
}

// Returns 1 for allowed, 0 for denied and -1 for a malformed element, whatever matched before it.
// An empty list allows everyone, but a list in which nothing matches denies.
int CheckAcl(const char* list, uint32_t remote_ip, const char** bad_element) {
  if (list == nullptr || *list == '\0') return 1;
  int allowed = 0;
  const char* p = list;
  while (*p != '\0') {
    const char* comma = strchr(p, ',');
    const char* end = comma ? comma : p + strlen(p);
    char sign = *p;
    const char* s = p + 1;
    uint32_t net;
    long prefix = 32;
    if ((sign != '+' && sign != '-') || !ReadIp(&s, end, &net)) {
      *bad_element = p;
      return -1;
    }
    if (s < end && *s == '/') {
      ++s;
      if (!ReadNumber(&s, end, 32, &prefix)) {
        *bad_element = p;
        return -1;
      }
    }
    if (InSubnet(remote_ip, net, static_cast<int>(prefix))) allowed = sign == '+';
    p = comma ? comma + 1 : end;
  }
  return allowed;
}

// Gives the rate of the last element that applies, or 0 if none does. An element with an
// unreadable rate is skipped, unlike in CheckAcl.
int ThrottleRate(const char* list, uint32_t remote_ip, const char* uri) {
  int rate = 0;
  if (list == nullptr) return 0;
  const char* p = list;
  while (*p != '\0') {
    const char* comma = strchr(p, ',');
    const char* end = comma ? comma : p + strlen(p);
    const char* eq = static_cast<const char*>(memchr(p, '=', end - p));
    const char* key_end = eq ? eq : end;
    const char* v = eq ? eq + 1 : end;
    char* after = nullptr;
    // strtod alone would also take signs, blanks and "inf", so the first character is checked
    // beforehand.
    double value = v < end && (isdigit(static_cast<unsigned char>(*v)) || *v == '.')
                       ? strtod(v, &after)
                       : -1;
    // strtod does not know where the element ends, so the place it stopped is compared with end.
    bool valid = value >= 0 && after != nullptr && after <= end;
    if (valid && after < end) {
      char unit = static_cast<char>(tolower(static_cast<unsigned char>(*after)));
      if (unit == 'k') {
        value *= 1024;
      } else if (unit == 'm') {
        value *= 1048576;
      } else {
        valid = false;
      }
      // The unit must be the last character: "1.5k" is 1536, "10kb" is invalid.
      valid = valid && after + 1 == end;
    }
    if (valid) {
      bool applies;
      const char* s = p;
      uint32_t net;
      if (key_end - p == 1 && *p == '*') {
        applies = true;
      } else if (ReadIp(&s, key_end, &net)) {
        long prefix = 32;
        if (s < key_end && *s == '/') {
          ++s;
          ReadNumber(&s, key_end, 32, &prefix);
        }
        applies = InSubnet(remote_ip, net, static_cast<int>(prefix));
      } else {
        applies = MatchPattern(p, static_cast<int>(key_end - p), uri) > 0;
      }
      // Capped before the cast, because converting a double beyond the range of int is undefined.
      if (applies) rate = value > 2147483647.0 ? 2147483647 : static_cast<int>(value);
    }
    p = comma ? comma + 1 : end;
  }
  return rate;
}

bool ParseContentLength(const char* s, int64_t* out) {
  int64_t v = 0;
  if (*s == '\0') return false;
  for (; *s != '\0'; ++s) {
    if (!isdigit(static_cast<unsigned char>(*s))) return false;
    // Leaves room for any further digit. The limit is slightly strict: values from
    // 9223372036854775800 up to INT64_MAX are refused too.
    if (v > (INT64_MAX - 9) / 10) return false;
    v = v * 10 + (*s - '0');
  }
  *out = v;
  return true;
}

// Returns seconds since 1970, or 0 when the text fits none of the four layouts. A zone after the
// time is not read.
int64_t ParseHttpDate(const char* s) {
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char month_name[4] = "";
  int day = 0, year = 0, hour = 0, minute = 0, second = 0;
  if (sscanf(s, "%d/%3s/%d %d:%d:%d", &day, month_name, &year, &hour, &minute, &second) != 6 &&
      sscanf(s, "%d %3s %d %d:%d:%d", &day, month_name, &year, &hour, &minute, &second) != 6 &&
      sscanf(s, "%*3s, %d %3s %d %d:%d:%d", &day, month_name, &year, &hour, &minute,
             &second) != 6 &&
      sscanf(s, "%d-%3s-%d %d:%d:%d", &day, month_name, &year, &hour, &minute, &second) != 6) {
    return 0;
  }
  int month = -1;
  for (int i = 0; i < 12; ++i) {
    if (strcmp(month_name, kMonths[i]) == 0) month = i + 1;
  }
  // Years up to 1970 are refused, so a valid date cannot yield the 0 that means failure. Second 60
  // admits a leap second.
  if (month < 0 || year <= 1970 || year > 999999 || day < 1 || day > 31 || hour < 0 ||
      hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 60) {
    return 0;
  }
  // Days from 1970-01-01 in the proleptic Gregorian calendar.
  int64_t y = year - (month <= 2 ? 1 : 0);
  int64_t era = y / 400;
  int64_t yoe = y - era * 400;
  // Months count from March, which puts the leap day at the end of the counted year.
  int64_t mp = (month + 9) % 12;
  int64_t doy = (153 * mp + 2) / 5 + day - 1;
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // For 6 Nov 1994, era is 4, yoe 394, mp 8, doy 250 and doe 144155, so days is 584388 + 144155 -
  // 719468 = 9075.
  int64_t days = era * 146097 + doe - 719468;
  return days * 86400 + hour * 3600 + minute * 60 + second;
}

}  // namespace pelloch
