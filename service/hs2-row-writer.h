// Copyright (c) the Orvex developers.
//
// HiveServer2 rows written straight into their wire bytes. A fetch of
// 10^4 rows through the generated structures builds 6 * 10^4 TColumnValue
// unions (seven members constructed and destroyed each), grows the row
// vectors, then walks them again through a virtual protocol call per
// field: about 3 us per six-column row, all of it on the synchronous
// FetchResults path the client waits on. Hs2RowWriter appends each row as
// the binary protocol writes an hs2::TRow (the same bytes, byte for byte),
// and the HiveServer2 processor writes the FetchResults reply around them.
//
// Only the wire path uses it: a child query reads its rows from the
// response's objects, and a statement with a result cache keeps objects
// for the cache (and fetches into objects); both keep TRowQueryResultSet.

#ifndef ORVEX_SERVICE_HS2_ROW_WRITER_H
#define ORVEX_SERVICE_HS2_ROW_WRITER_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <thrift/protocol/TProtocol.h>

#include "generated/OrvexHiveServer2Service.h"
#include "generated/TCLIService_types.h"
#include "runtime/types.h"
#include "service/orvex-server.h"
#include "service/query-result-set.h"
#include "util/utf8-text.h"

namespace orvex {

namespace hs2 = apache::hive::service::cli::thrift;

class Hs2RowWriter {
 public:
  // Rows of 'column_types' (the result metadata's wire types).
  explicit Hs2RowWriter(const std::vector<TColumnType>& column_types);

  // One row of evaluated values (a null pointer: NULL), converted as
  // OrvexServer::ExprValueToHiveServer2TColumnValue converts them.
  // 'values' holds one entry per column (checked by the caller).
  void AppendRow(const std::vector<void*>& values);
  // One row already built (planner rows, cached rows).
  void AppendRow(const hs2::TRow& row);

  int64_t num_rows() const { return num_rows_; }
  // The rows' bytes, one encoded hs2::TRow after another.
  const char* data() const { return buffer_.data(); }
  size_t size() const { return size_; }

  // Writes 'resp' as the generated writer does, the rows of this writer
  // following any rows 'resp.results' holds. Only for binary protocols:
  // the rows go to the protocol's transport as they are.
  uint32_t WriteResponse(const hs2::TFetchResultsResp& resp,
                         apache::thrift::protocol::TProtocol* out) const;

 private:
  // How each column is written.
  enum class Kind : uint8_t { NULL_ONLY, BOOL, BYTE, I16, I32, I64, FLOAT, DOUBLE, STRING, TEXT };
  struct Column {
    Kind kind;
    ColumnType type;
  };

  // Room for 'n' more bytes; the place to write them.
  char* Grow(size_t n);
  void AppendText(const void* value, const Column& column);
  // A stringVal of 'len' bytes as they are.
  void PutString(const char* bytes, size_t len);
  // A stringVal of text from outside: its bytes when they are UTF-8 (the
  // usual case, no copy), else with each ill-formed subpart as U+FFFD (a
  // Thrift string is text).
  void PutText(const char* bytes, size_t len) {
    if (__builtin_expect(IsValidUtf8(bytes, len), 1)) {
      PutString(bytes, len);
    } else {
      PutReplacedText(bytes, len);
    }
  }
  void PutReplacedText(const char* bytes, size_t len);

  std::vector<Column> columns_;
  std::string buffer_;
  size_t size_ = 0;
  int64_t num_rows_ = 0;
};

// The fetched rows of one FetchResults call into an Hs2RowWriter. Appends
// only; not a result cache (AddRows takes rows from a TRowQueryResultSet).
class Hs2WireRowSet : public OrvexServer::QueryResultSet {
 public:
  Hs2WireRowSet(const TResultSetMetadata& metadata, Hs2RowWriter* writer)
    : metadata_(metadata), writer_(writer) {}

  Status AddOneRow(const std::vector<void*>& row, const std::vector<int>& scales) override;
  Status AddOneRow(const TResultRow& row) override;
  int AddRows(const QueryResultSet* other, int start, int count) override;
  int64_t BytesSize(int start, int count) override;
  using QueryResultSet::BytesSize;
  size_t size() override { return static_cast<size_t>(writer_->num_rows()); }

 private:
  const TResultSetMetadata& metadata_;
  Hs2RowWriter* writer_;
};

// The HiveServer2 processor of the daemon: FetchResults answers are
// written from an Hs2RowWriter over binary protocols; every other call,
// and FetchResults over any other protocol, as generated.
class OrvexHs2Processor : public OrvexHiveServer2ServiceProcessor {
 public:
  explicit OrvexHs2Processor(std::shared_ptr<OrvexServer> server);

 protected:
  bool dispatchCall(apache::thrift::protocol::TProtocol* in,
                    apache::thrift::protocol::TProtocol* out, const std::string& name,
                    int32_t seqid, void* call_context) override;

 private:
  void ProcessFetchResults(int32_t seqid, apache::thrift::protocol::TProtocol* in,
                           apache::thrift::protocol::TProtocol* out, void* call_context);

  std::shared_ptr<OrvexServer> server_;
};

// The text a TIMESTAMP, DECIMAL, CHAR or other text-valued column shows.
void Hs2ValueText(const void* value, const ColumnType& type, std::string* text);

}  // namespace orvex

#endif
