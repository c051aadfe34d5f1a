// Copyright (c) the Orvex developers.

#include "service/query-result-set.h"

#include <sstream>

#include "rpc/thrift-util.h"
#include "runtime/decimal-value.h"
#include "runtime/raw-value.h"
#include "runtime/string-value.h"
#include "runtime/timestamp-value.h"

namespace orvex {

namespace {

Status WrongWidth(size_t values, size_t columns) {
  return Status("result row has " + std::to_string(values) + " values, the result metadata " +
                std::to_string(columns) + " columns");
}

}  // namespace

void OrvexServer::ExprValueToHiveServer2TColumnValue(const void* value, const TColumnType& type,
                                                     hs2::TColumnValue* hs2_col_val) {
  switch (type.type) {
    case TPrimitiveType::NULL_TYPE:
      hs2_col_val->__isset.boolVal = true;
      break;
    case TPrimitiveType::BOOLEAN:
      hs2_col_val->__isset.boolVal = true;
      if (value != nullptr) hs2_col_val->boolVal.__set_value(*static_cast<const bool*>(value));
      break;
    case TPrimitiveType::TINYINT:
      hs2_col_val->__isset.byteVal = true;
      if (value != nullptr) hs2_col_val->byteVal.__set_value(*static_cast<const int8_t*>(value));
      break;
    case TPrimitiveType::SMALLINT:
      hs2_col_val->__isset.i16Val = true;
      if (value != nullptr) hs2_col_val->i16Val.__set_value(*static_cast<const int16_t*>(value));
      break;
    case TPrimitiveType::INT:
      hs2_col_val->__isset.i32Val = true;
      if (value != nullptr) hs2_col_val->i32Val.__set_value(*static_cast<const int32_t*>(value));
      break;
    case TPrimitiveType::BIGINT:
      hs2_col_val->__isset.i64Val = true;
      if (value != nullptr) hs2_col_val->i64Val.__set_value(*static_cast<const int64_t*>(value));
      break;
    case TPrimitiveType::FLOAT:
      hs2_col_val->__isset.doubleVal = true;
      if (value != nullptr) hs2_col_val->doubleVal.__set_value(*static_cast<const float*>(value));
      break;
    case TPrimitiveType::DOUBLE:
      hs2_col_val->__isset.doubleVal = true;
      if (value != nullptr) hs2_col_val->doubleVal.__set_value(*static_cast<const double*>(value));
      break;
    case TPrimitiveType::STRING:
    case TPrimitiveType::CHAR:
      hs2_col_val->__isset.stringVal = true;
      if (value != nullptr) {
        const StringValue* s = static_cast<const StringValue*>(value);
        hs2_col_val->stringVal.value.assign(s->ptr, s->len);
        hs2_col_val->stringVal.__isset.value = true;
      }
      break;
    case TPrimitiveType::DECIMAL: {
      hs2_col_val->__isset.stringVal = true;
      if (value == nullptr) break;
      ColumnType decimal_type(type);
      switch (decimal_type.GetByteSize()) {
        case 4:
          hs2_col_val->stringVal.__set_value(
              static_cast<const Decimal4Value*>(value)->ToString(decimal_type));
          break;
        case 8:
          hs2_col_val->stringVal.__set_value(
              static_cast<const Decimal8Value*>(value)->ToString(decimal_type));
          break;
        default:
          hs2_col_val->stringVal.__set_value(
              static_cast<const Decimal16Value*>(value)->ToString(decimal_type));
          break;
      }
      break;
    }
    default:
      // TIMESTAMP and the types without a member of their own: their text.
      hs2_col_val->__isset.stringVal = true;
      if (value != nullptr) {
        std::string text;
        RawValue::PrintValue(value, ColumnType(type), -1, &text);
        hs2_col_val->stringVal.__set_value(text);
      }
      break;
  }
}

void OrvexServer::TColumnValueToHiveServer2TColumnValue(const TColumnValue& col_val,
                                                        const TColumnType& type,
                                                        hs2::TColumnValue* hs2_col_val) {
  switch (type.type) {
    case TPrimitiveType::BOOLEAN:
      hs2_col_val->__isset.boolVal = true;
      if (col_val.__isset.bool_val) hs2_col_val->boolVal.__set_value(col_val.bool_val);
      break;
    case TPrimitiveType::TINYINT:
      hs2_col_val->__isset.byteVal = true;
      if (col_val.__isset.byte_val) hs2_col_val->byteVal.__set_value(col_val.byte_val);
      break;
    case TPrimitiveType::SMALLINT:
      hs2_col_val->__isset.i16Val = true;
      if (col_val.__isset.short_val) hs2_col_val->i16Val.__set_value(col_val.short_val);
      break;
    case TPrimitiveType::INT:
      hs2_col_val->__isset.i32Val = true;
      if (col_val.__isset.int_val) hs2_col_val->i32Val.__set_value(col_val.int_val);
      break;
    case TPrimitiveType::BIGINT:
      hs2_col_val->__isset.i64Val = true;
      if (col_val.__isset.long_val) hs2_col_val->i64Val.__set_value(col_val.long_val);
      break;
    case TPrimitiveType::FLOAT:
    case TPrimitiveType::DOUBLE:
      hs2_col_val->__isset.doubleVal = true;
      if (col_val.__isset.double_val) hs2_col_val->doubleVal.__set_value(col_val.double_val);
      break;
    case TPrimitiveType::TIMESTAMP:
    case TPrimitiveType::STRING:
    case TPrimitiveType::CHAR:
      hs2_col_val->__isset.stringVal = true;
      if (col_val.__isset.string_val) hs2_col_val->stringVal.__set_value(col_val.string_val);
      break;
    default:
      // The planner sends no other types in its rows.
      break;
  }
}

int64_t OrvexServer::RowByteSize(const hs2::TRow& row) {
  int64_t bytes = sizeof(hs2::TRow);
  for (const hs2::TColumnValue& value : row.colVals) {
    bytes += sizeof(hs2::TColumnValue) + value.stringVal.value.capacity();
  }
  return bytes;
}

// ---------------------------------------------------------------------------

OrvexServer::TRowQueryResultSet::TRowQueryResultSet(const TResultSetMetadata& metadata,
                                                    hs2::TRowSet* rowset)
  : metadata_(metadata), result_set_(rowset) {}

OrvexServer::TRowQueryResultSet::TRowQueryResultSet(const TResultSetMetadata& metadata)
  : metadata_(metadata), owned_result_set_(new hs2::TRowSet()) {
  result_set_ = owned_result_set_.get();
}

Status OrvexServer::TRowQueryResultSet::AddOneRow(const std::vector<void*>& row,
                                                  const std::vector<int>& scales) {
  const size_t num_col = row.size();
  if (num_col != metadata_.columns.size()) return WrongWidth(num_col, metadata_.columns.size());
  result_set_->rows.emplace_back();
  hs2::TRow& trow = result_set_->rows.back();
  trow.colVals.resize(num_col);
  for (size_t i = 0; i < num_col; ++i) {
    ExprValueToHiveServer2TColumnValue(row[i], metadata_.columns[i].columnType,
                                       &trow.colVals[i]);
  }
  return Status::OK;
}

Status OrvexServer::TRowQueryResultSet::AddOneRow(const TResultRow& row) {
  const size_t num_col = row.colVals.size();
  if (num_col != metadata_.columns.size()) return WrongWidth(num_col, metadata_.columns.size());
  result_set_->rows.emplace_back();
  hs2::TRow& trow = result_set_->rows.back();
  trow.colVals.resize(num_col);
  for (size_t i = 0; i < num_col; ++i) {
    TColumnValueToHiveServer2TColumnValue(row.colVals[i], metadata_.columns[i].columnType,
                                          &trow.colVals[i]);
  }
  return Status::OK;
}

namespace {

// Rows start .. start + k - 1 of 'size' rows: k, 0 when start is past the
// end; a negative count means all that are left.
size_t RangeLength(size_t size, int start, int count) {
  if (start < 0 || static_cast<size_t>(start) >= size) return 0;
  size_t left = size - static_cast<size_t>(start);
  size_t wanted = static_cast<size_t>(static_cast<unsigned int>(count));
  return std::min(wanted, left);
}

}  // namespace

int OrvexServer::TRowQueryResultSet::AddRows(const QueryResultSet* other, int start,
                                             int count) {
  const TRowQueryResultSet* o = static_cast<const TRowQueryResultSet*>(other);
  const std::vector<hs2::TRow>& rows = o->result_set_->rows;
  size_t k = RangeLength(rows.size(), start, count);
  if (k == 0) return 0;
  result_set_->rows.insert(result_set_->rows.end(), rows.begin() + start,
                           rows.begin() + start + k);
  return static_cast<int>(k);
}

int64_t OrvexServer::TRowQueryResultSet::BytesSize(int start, int count) {
  size_t k = RangeLength(result_set_->rows.size(), start, count);
  int64_t bytes = 0;
  for (size_t i = 0; i < k; ++i) bytes += RowByteSize(result_set_->rows[start + i]);
  return bytes;
}

// ---------------------------------------------------------------------------

OrvexServer::AsciiQueryResultSet::AsciiQueryResultSet(const TResultSetMetadata& metadata,
                                                      std::vector<std::string>* rowset)
  : metadata_(metadata), result_set_(rowset) {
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
    bytes += (*result_set_)[start + i].capacity() + sizeof(std::string);
  }
  return bytes;
}

}  // namespace orvex
