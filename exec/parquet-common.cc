// Copyright (c) the Orvex developers.

#include "exec/parquet-common.h"

namespace orvex {

int ParquetPlainEncoder::ByteSize(const ColumnType& t) {
  switch (t.type) {
    case TYPE_TINYINT:
    case TYPE_SMALLINT:
    case TYPE_INT:
    case TYPE_FLOAT:
      return 4;
    case TYPE_BIGINT:
    case TYPE_DOUBLE:
      return 8;
    case TYPE_TIMESTAMP:
      return 12;
    case TYPE_STRING:
      return -1;
    case TYPE_DECIMAL:
      return DecimalSize(t);
    default:
      CHECK(false);
      return -1;
  }
}

int ParquetPlainEncoder::DecimalSize(const ColumnType& t) {
  CHECK(t.type == TYPE_DECIMAL);
  // Bytes n for precision p: the smallest n with 2^(8n - 1) > 10^p - 1.
  static const int kBytes[] = {
      0,                                    // no precision 0
      1,  1,  2,  2,  3,  3,  4,  4,  4,    // 1 to 9
      5,  5,  6,  6,  6,  7,  7,  8,  8,    // 10 to 18
      9,  9,  9,  10, 10, 11, 11, 11, 12,   // 19 to 27
      12, 13, 13, 13, 14, 14, 15, 15, 16,   // 28 to 36
      16, 16};                              // 37, 38
  static_assert(sizeof(kBytes) / sizeof(kBytes[0]) == ColumnType::MAX_PRECISION + 1,
                "one size per precision");
  if (t.precision < 1 || t.precision > ColumnType::MAX_PRECISION) {
    CHECK(false);
    return -1;
  }
  return kBytes[t.precision];
}

}  // namespace orvex
