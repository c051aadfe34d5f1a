// Copyright (c) the Orvex developers.
//
// Cuts one part, or one query parameter's value, out of a URL. A plain
// search for delimiters, not a validating grammar: its cut points are what
// users' queries see, so they stay as they are. Every result is a view into
// the URL's bytes and nothing is allocated.

#ifndef ORVEX_EXPRS_URL_PARSER_H
#define ORVEX_EXPRS_URL_PARSER_H

#include "runtime/string-value.h"

namespace orvex {

class UrlParser {
 public:
  enum UrlPart {
    INVALID = 0,
    AUTHORITY = 1,
    FILE = 2,
    HOST = 3,
    PATH = 4,
    PROTOCOL = 5,
    QUERY = 6,
    REF = 7,
    USERINFO = 8,
  };

  // The part named exactly (upper case) by 'part'; INVALID otherwise.
  static UrlPart GetUrlPart(const StringValue* part);

  // False when the URL has no such part (no "://", or no "?", "#" or "@"
  // for QUERY, REF and USERINFO); PATH and FILE of a URL without a "/"
  // after the "://" are the empty string.
  static bool ParseUrl(const StringValue* url, UrlPart part, StringValue* result);

  // The value of the query parameter 'key': its first occurrence right
  // after a "?" or "&" and followed by "=". Only QUERY is accepted, and
  // the whole URL is searched.
  static bool ParseUrlKey(const StringValue* url, UrlPart part, const StringValue* key,
                          StringValue* result);
};

}  // namespace orvex

#endif
