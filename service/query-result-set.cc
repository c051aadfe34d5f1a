// Copyright (c) the Orvex developers.

#include "service/query-result-set.h"

#include <algorithm>
#include <sstream>

#include "rpc/thrift-util.h"
#include "runtime/decimal-value.h"
#include "runtime/raw-value.h"
#include "runtime/string-value.h"
#include "runtime/timestamp-value.h"

namespace orvex {

// Appends result rows as tab-separated lines to a caller's vector of strings, from evaluated
// values, planner values or another builder's lines. Both AddOneRow forms check the row's width
// first and push only a finished line, so a refused row leaves the vector unchanged. AddRows and
// BytesSize clip their range through RangeLength before they touch the vector.
Status OrvexServer::QueryResultSet::WrongWidth(size_t values, size_t columns) {
  return Status("result row has " + std::to_string(values) + " values, the result metadata " +
                std::to_string(columns) + " columns");
}

size_t OrvexServer::QueryResultSet::RangeLength(size_t size, int start, int count) {
  // With 10 rows and start 7, a count of 5 gives 3. A count of -1 turns into 4294967295 as
  // unsigned, so the rows left, again 3, are the smaller number.
  if (start < 0 || static_cast<size_t>(start) >= size) return 0;
  size_t left = size - static_cast<size_t>(start);
  size_t wanted = static_cast<size_t>(static_cast<unsigned int>(count));
  return std::min(wanted, left);
}

// ---------------------------------------------------------------------------

OrvexServer::AsciiQueryResultSet::AsciiQueryResultSet(const TResultSetMetadata& metadata,
                                                      std::vector<std::string>* rowset)
  : metadata_(metadata), result_set_(rowset) {
  // One type per column, in metadata order; the size of types_ is the width each row must have.
  // The rowset is kept as a plain pointer and must outlive this builder.
  types_.reserve(metadata_.columns.size());
  for (const TColumn& column : metadata_.columns) types_.emplace_back(column.columnType);
}

Status OrvexServer::AsciiQueryResultSet::AddOneRow(const std::vector<void*>& row,
                                                   const std::vector<int>& scales) {
  const size_t num_col = row.size();
  if (num_col != types_.size()) return WrongWidth(num_col, types_.size());
  std::string line;
  char buffer[RawValue::MAX_FIXED_TEXT_LEN];
  for (size_t i = 0; i < num_col; ++i) {
    if (i > 0) line.push_back('\t');
    if (row[i] == nullptr) {
      line.append("NULL");
      continue;
    }
    // The scales vector may be shorter than the row; columns beyond its end get -1.
    int scale = i < scales.size() ? scales[i] : -1;
    int len = RawValue::PrintFixedValue(row[i], types_[i], scale, buffer);
    if (len >= 0) {
      line.append(buffer, len);
    } else {
      // Strings and the forms the fixed printer leaves to the general one.
      std::string text;
      RawValue::PrintValue(row[i], types_[i], scale, &text);
      line.append(text);
    }
  }
  result_set_->push_back(std::move(line));
  return Status::OK;
}

Status OrvexServer::AsciiQueryResultSet::AddOneRow(const TResultRow& row) {
  const size_t num_col = row.colVals.size();
  if (num_col != types_.size()) return WrongWidth(num_col, types_.size());
  std::stringstream out;
  out.precision(ASCII_PRECISION);
  for (size_t i = 0; i < num_col; ++i) {
    if (i > 0) out << '\t';
    out << row.colVals[i];
  }
  result_set_->push_back(out.str());
  return Status::OK;
}

int OrvexServer::AsciiQueryResultSet::AddRows(const QueryResultSet* other, int start,
                                              int count) {
  // The cast is unchecked, so other must really be an AsciiQueryResultSet, and one with a
  // different vector, since insert may not take its range from the vector it grows.
  const AsciiQueryResultSet* o = static_cast<const AsciiQueryResultSet*>(other);
  size_t k = RangeLength(o->result_set_->size(), start, count);
  if (k == 0) return 0;
  result_set_->insert(result_set_->end(), o->result_set_->begin() + start,
                      o->result_set_->begin() + start + k);
  return static_cast<int>(k);
}

int64_t OrvexServer::AsciiQueryResultSet::BytesSize(int start, int count) {
  size_t k = RangeLength(result_set_->size(), start, count);
  int64_t bytes = 0;
  for (size_t i = 0; i < k; ++i) {
    // Counts reserved capacity, not text length, plus the string object itself.
    bytes += (*result_set_)[start + i].capacity() + sizeof(std::string);
  }
  return bytes;
}

}  // namespace orvex
