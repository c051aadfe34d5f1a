// Copyright (c) the Orvex developers.
//
// Builders of fetched rows: a statement's rows are appended, one call per
// row, into what the client protocol sends. TRowQueryResultSet (built in
// service/orvex-hs2-server.cc) fills a HiveServer2 row set (and, owning its
// own, serves as a statement's result cache); AsciiQueryResultSet fills the tab-separated text lines of the
// Quendle protocol. Both only append, and both refuse a row whose value
// count differs from the metadata's column count (an error, not a crash:
// the rows of local statements come from the planner).

#ifndef ORVEX_SERVICE_QUERY_RESULT_SET_H
#define ORVEX_SERVICE_QUERY_RESULT_SET_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/status.h"
#include "generated/Results_types.h"
#include "generated/TCLIService_types.h"
#include "runtime/types.h"
#include "service/orvex-server.h"

namespace orvex {

class OrvexServer::QueryResultSet {
 public:
  QueryResultSet() {}
  virtual ~QueryResultSet() {}

  // One row of evaluated values (null for NULL) with their output scales.
  virtual Status AddOneRow(const std::vector<void*>& row, const std::vector<int>& scales) = 0;
  // One row of planner values.
  virtual Status AddOneRow(const TResultRow& row) = 0;
  // Appends rows start .. start + count - 1 of 'other' (a builder of the same
  // kind; a negative count: all that are left); returns how many.
  virtual int AddRows(const QueryResultSet* other, int start, int count) = 0;
  // The estimated bytes held by rows start .. start + count - 1.
  virtual int64_t BytesSize(int start, int count) = 0;
  virtual size_t size() = 0;

  int64_t BytesSize() { return BytesSize(0, static_cast<int>(size())); }

 protected:
  // The error for a row of 'values' values under 'columns' columns.
  static Status WrongWidth(size_t values, size_t columns);
  // How many of rows start .. start + count - 1 of 'size' rows exist (0 when
  // start is past the end; a negative count: all that are left).
  static size_t RangeLength(size_t size, int start, int count);
};

class OrvexServer::TRowQueryResultSet : public OrvexServer::QueryResultSet {
 public:
  // Appends to 'rowset' (not owned).
  TRowQueryResultSet(const TResultSetMetadata& metadata, hs2::TRowSet* rowset);
  // Owns an empty row set of its own.
  explicit TRowQueryResultSet(const TResultSetMetadata& metadata);

  Status AddOneRow(const std::vector<void*>& row, const std::vector<int>& scales) override;
  Status AddOneRow(const TResultRow& row) override;
  int AddRows(const QueryResultSet* other, int start, int count) override;
  int64_t BytesSize(int start, int count) override;
  using QueryResultSet::BytesSize;
  size_t size() override { return result_set_->rows.size(); }

  const hs2::TRowSet& rowset() const { return *result_set_; }

 private:
  const TResultSetMetadata& metadata_;
  hs2::TRowSet* result_set_;
  std::unique_ptr<hs2::TRowSet> owned_result_set_;
};

class OrvexServer::AsciiQueryResultSet : public OrvexServer::QueryResultSet {
 public:
  // Appends lines to 'rowset' (not owned).
  AsciiQueryResultSet(const TResultSetMetadata& metadata, std::vector<std::string>* rowset);

  Status AddOneRow(const std::vector<void*>& row, const std::vector<int>& scales) override;
  Status AddOneRow(const TResultRow& row) override;
  int AddRows(const QueryResultSet* other, int start, int count) override;
  int64_t BytesSize(int start, int count) override;
  using QueryResultSet::BytesSize;
  size_t size() override { return result_set_->size(); }

 private:
  const TResultSetMetadata& metadata_;
  std::vector<std::string>* result_set_;
  // Column types made once from the metadata.
  std::vector<ColumnType> types_;
};

}  // namespace orvex

#endif
