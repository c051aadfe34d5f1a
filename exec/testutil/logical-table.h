// Copyright (c) the Orvex developers.
//
// A seeded logical table for scan tests: rows over every type a scan fills,
// with NULLs, empty strings, strings holding the delimiters, the escape
// character, CR, LF and NUL, strings longer than several I/O buffers,
// integer and float extremes (NaN, -0.0, infinities), decimals at their
// precision bounds and timestamps across the calendar range. The rows come
// as a TestTable (values as text, NULL as nullopt) and in one neutral typed
// form, JSON lines, that each format's writer reads:
//   {"b": true, "i": 5, "f": "NaN", "dec": "-9.99", "ts": "1400-01-01 00:00:00.000000001",
//    "s": "a\u0000b"}
// Integers and finite floats are JSON numbers (floats printed %.9g, doubles
// %.17g); NaN and the infinities are the strings "NaN", "Infinity" and
// "-Infinity"; decimals and timestamps are strings; a string's bytes are the
// code points U+0000 to U+00FF, one per byte; NULL is null.

#ifndef ORVEX_EXEC_TESTUTIL_LOGICAL_TABLE_H
#define ORVEX_EXEC_TESTUTIL_LOGICAL_TABLE_H

#include <cstdint>
#include <string>

#include "exec/testutil/test-source-node.h"

namespace orvex {

struct LogicalTableOptions {
  int num_rows = 100;
  uint64_t seed = 1;
  // Share of NULL values (per value).
  double null_fraction = 0.1;
  // Bytes strings may hold besides letters: delimiters, escape, CR, LF, NUL.
  std::string special_chars = std::string(",|\\\r\n\x01\x02", 7) + std::string(1, '\0');
  // Keeps '|' out of strings (for postgres-compare.h, which splits at it).
  bool no_pipe = false;
  // Every so many rows one string of this many bytes (0: none).
  int long_string_every = 25;
  int long_string_bytes = 100 * 1024;
};

class LogicalTable {
 public:
  // Columns "b" BOOLEAN, "ti" TINYINT, "si" SMALLINT, "i" INT, "bi" BIGINT,
  // "f" FLOAT, "d" DOUBLE, "ts" TIMESTAMP, "s" STRING, "dec4" DECIMAL(9,2),
  // "dec8" DECIMAL(18,4), "dec16" DECIMAL(38,10).
  static TestTable Make(const LogicalTableOptions& options);
  // One JSON object per row and line.
  static std::string ToJsonLines(const TestTable& table);
};

}  // namespace orvex

#endif
