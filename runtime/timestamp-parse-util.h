// Copyright (c) the Orvex developers.
//
// Text to dates and times of day and back, by default or tokenised formats.
//
// So far this holds the start-up's entry point; the formats and the parsing
// belong here and complete it.

#ifndef ORVEX_RUNTIME_TIMESTAMP_PARSE_UTIL_H
#define ORVEX_RUNTIME_TIMESTAMP_PARSE_UTIL_H

namespace orvex {

class TimestampParser {
 public:
  // Builds the parser's lookup tables once; later calls return at once.
  // Called by the start-up before any other thread exists.
  static void Init();

 private:
  static bool initialized_;
};

}  // namespace orvex

#endif
