// Copyright (c) the Orvex developers.

#include "generated/client-toy-handlers.h"

#include <cstdio>
#include <cstring>
#include <random>

namespace orvex {

using hs2::TStatusCode;

namespace {

// Sets values through the __set_ methods, which also mark optional Thrift fields as present. With
// no qualifiers, typeQualifiers stays unset instead of going out as an empty map.
hs2::TTypeEntry Primitive(hs2::TTypeId::type type,
                          std::vector<std::pair<std::string, int32_t>> qualifiers = {}) {
  hs2::TPrimitiveTypeEntry entry;
  entry.type = type;
  if (!qualifiers.empty()) {
    hs2::TTypeQualifiers q;
    for (const auto& kv : qualifiers) q.qualifiers[kv.first].__set_i32Value(kv.second);
    entry.__set_typeQualifiers(q);
  }
  hs2::TTypeEntry out;
  out.__set_primitiveEntry(entry);
  return out;
}

// Reports an error inside the reply's status instead of throwing. It doesn't end the call, so the
// caller must still return. An empty sql_state leaves the optional field unset, as the delegation
// token methods do.
void Fail(hs2::TStatus* status, const std::string& message, const std::string& sql_state) {
  status->__set_statusCode(TStatusCode::ERROR_STATUS);
  status->__set_errorMessage(message);
  if (!sql_state.empty()) status->__set_sqlState(sql_state);
}

// Each thread seeds its own generator on first use, so this needs no lock. Every byte keeps the
// low 8 bits of one 64-bit draw.
std::string RandomBytes(size_t n) {
  static thread_local std::mt19937_64 rng(std::random_device{}());
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(rng());
  return out;
}

// Packs the id into the first 8 bytes and id * 7919 into the last 8, in the machine's byte order.
// Different ids give different guids because the id itself is stored whole.
std::string Guid(int64_t id) {
  std::string guid(16, '\0');
  int64_t lo = id * 7919;
  std::memcpy(&guid[0], &id, 8);
  std::memcpy(&guid[8], &lo, 8);
  return guid;
}

// Tries rising precision until the text parses back to d: 10.5 becomes "10.5" at p = 3, as fewer
// digits read back as 10. NaN equals nothing, so it falls through to the 17-digit text.
std::string DoubleText(double d) {
  char buf[32];
  snprintf(buf, sizeof(buf), "%.17g", d);
  // Shortest text that reads back the same.
  for (int p = 1; p <= 17; ++p) {
    char shorter[32];
    snprintf(shorter, sizeof(shorter), "%.*g", p, d);
    if (strtod(shorter, nullptr) == d) return shorter;
  }
  return buf;
}

}  // namespace

// The columns here must keep the order and count of the values ToyRow fills in, since a row
// carries values by position only.
hs2::TTableSchema ToySchema() {
  hs2::TTableSchema schema;
  const std::vector<std::pair<std::string, hs2::TTypeEntry>> columns = {
      {"c0", Primitive(hs2::TTypeId::BIGINT_TYPE)},
      {"c1", Primitive(hs2::TTypeId::DECIMAL_TYPE, {{"precision", 10}, {"scale", 2}})},
      {"c2", Primitive(hs2::TTypeId::CHAR_TYPE, {{"characterMaximumLength", 5}})},
      {"c3", Primitive(hs2::TTypeId::STRING_TYPE)},
      {"c4", Primitive(hs2::TTypeId::DOUBLE_TYPE)},
  };
  for (size_t i = 0; i < columns.size(); ++i) {
    hs2::TColumnDesc desc;
    desc.columnName = columns[i].first;
    desc.typeDesc.types.push_back(columns[i].second);
    // Positions count from zero here, so c0 is at 0 and c4 at 4.
    desc.position = static_cast<int32_t>(i);
    schema.columns.push_back(desc);
  }
  return schema;
}

// The row depends on i alone, so ToyRowText can rebuild what FetchResults sent without sharing any
// state.
hs2::TRow ToyRow(int i) {
  hs2::TRow row;
  row.colVals.resize(5);
  row.colVals[0].__set_i64Val(hs2::TI64Value());
  // Row 3 keeps its i64Val member but with no value inside, which is how a NULL is sent. Other
  // rows set bit 40, so row 2 holds 1099511627778, a number that doesn't fit in 32 bits.
  if (i != 3) row.colVals[0].i64Val.__set_value(int64_t{1} << 40 | i);
  hs2::TStringValue decimal;
  // The decimal travels as text with two fraction digits, matching the scale of 2 in ToySchema.
  decimal.__set_value(std::to_string(i) + ".25");
  row.colVals[1].__set_stringVal(decimal);
  hs2::TStringValue chars;
  // The length cycles from 1 to 5: row 0 gives "a", row 4 "abcde" and row 5 "a" again. Shorter
  // values are not padded to the declared 5 characters.
  chars.__set_value(std::string("abcde").substr(0, 1 + i % 5));
  row.colVals[2].__set_stringVal(chars);
  hs2::TStringValue text;
  // Row 5 adds a two-byte UTF-8 character, a tab and a "|". The last is also ToyRowText's
  // separator, so compare that text whole rather than splitting it.
  text.__set_value("row-" + std::to_string(i) + (i == 5 ? " \xc3\xa9\t|" : ""));
  row.colVals[3].__set_stringVal(text);
  hs2::TDoubleValue d;
  d.__set_value(i + 0.5);
  row.colVals[4].__set_doubleVal(d);
  return row;
}

// Row 2 reads "1099511627778|2.25|abc|row-2|2.5"; row 3 begins with "NULL" because its value is
// unset.
std::string ToyRowText(int i) {
  hs2::TRow row = ToyRow(i);
  const auto& v = row.colVals;
  return (v[0].i64Val.__isset.value ? std::to_string(v[0].i64Val.value) : "NULL") + "|" +
      v[1].stringVal.value + "|" + v[2].stringVal.value + "|" + v[3].stringVal.value + "|" +
      DoubleText(v[4].doubleVal.value);
}

void ToyHs2Handler::OpenSession(hs2::TOpenSessionResp& resp, const hs2::TOpenSessionReq& req) {
  // The answer is the same whatever protocol the client asked for; the requested one is echoed in
  // the configuration below.
  resp.serverProtocolVersion = hs2::TProtocolVersion::HIVE_CLI_SERVICE_PROTOCOL_V4;
  int64_t id;
  {
    // Only the counter needs the lock, as the rest works on locals. NewOperation draws from the
    // same counter, so a session and an operation never get the same guid.
    std::lock_guard<std::mutex> l(lock_);
    id = next_id_++;
  }
  hs2::TSessionHandle handle;
  handle.sessionId.guid = Guid(id);
  handle.sessionId.secret = RandomBytes(16);
  resp.__set_sessionHandle(handle);
  // What the session was asked for, so that a client can see what arrived.
  std::map<std::string, std::string> conf;
  // The client's own settings go in first, so the keys added below replace any of the same name.
  if (req.__isset.configuration) conf = req.configuration;
  conf["client_protocol"] = std::to_string(req.client_protocol);
  if (req.__isset.username) conf["username"] = req.username;
  resp.__set_configuration(conf);
}

// OpenSession keeps no record of the session, so there is nothing to release and the handle isn't
// checked.
void ToyHs2Handler::CloseSession(hs2::TCloseSessionResp&, const hs2::TCloseSessionReq&) {}

void ToyHs2Handler::GetInfo(hs2::TGetInfoResp& resp, const hs2::TGetInfoReq& req) {
  switch (req.infoType) {
    case hs2::TGetInfoType::CLI_SERVER_NAME:
    case hs2::TGetInfoType::CLI_DBMS_NAME:
      resp.infoValue.__set_stringValue("Orvex");
      return;
    case hs2::TGetInfoType::CLI_DBMS_VER:
      resp.infoValue.__set_stringValue("toy-1.0");
      return;
    default:
      Fail(&resp.status, "Unsupported operation", "HYC00");
      // A reply must carry exactly one member, or it cannot be written.
      resp.infoValue.__set_stringValue("");
  }
}

// Takes lock_ itself, and a std::mutex can't be locked twice by one thread, so callers must not
// hold it. The secret is stored beside the statement so that Find can compare it later.
hs2::TOperationHandle ToyHs2Handler::NewOperation(hs2::TOperationType::type type,
                                                  const std::string& statement) {
  std::lock_guard<std::mutex> l(lock_);
  hs2::TOperationHandle handle;
  handle.operationId.guid = Guid(next_id_++);
  handle.operationId.secret = RandomBytes(16);
  handle.operationType = type;
  handle.hasResultSet = true;
  Operation& op = operations_[handle.operationId.guid];
  op.secret = handle.operationId.secret;
  op.statement = statement;
  return handle;
}

// The caller must hold lock_ for the call and for as long as it uses the pointer, since
// CloseOperation can erase the entry. An unknown guid and a wrong secret give the same error,
// written to status, and a null result.
ToyHs2Handler::Operation* ToyHs2Handler::Find(const hs2::TOperationHandle& handle,
                                              hs2::TStatus* status) {
  auto it = operations_.find(handle.operationId.guid);
  if (it == operations_.end() || it->second.secret != handle.operationId.secret) {
    Fail(status, "Invalid query handle", "HY000");
    return nullptr;
  }
  return &it->second;
}

// Nothing is run: the statement is only kept, and GetLog later quotes it.
void ToyHs2Handler::ExecuteStatement(hs2::TExecuteStatementResp& resp,
                                     const hs2::TExecuteStatementReq& req) {
  resp.__set_operationHandle(
      NewOperation(hs2::TOperationType::EXECUTE_STATEMENT, req.statement));
}

// Pastes the name into the Thrift types and also stores it as the statement, so the log of a
// GetTables operation is "log of GetTables". The request's filters are ignored.
#define TOY_METADATA(Method, Type)                                                    \
  void ToyHs2Handler::Method(hs2::T##Method##Resp& resp, const hs2::T##Method##Req&) { \
    resp.__set_operationHandle(NewOperation(hs2::TOperationType::Type, #Method));     \
  }
TOY_METADATA(GetTypeInfo, GET_TYPE_INFO)
TOY_METADATA(GetCatalogs, GET_CATALOGS)
TOY_METADATA(GetSchemas, GET_SCHEMAS)
TOY_METADATA(GetTables, GET_TABLES)
TOY_METADATA(GetTableTypes, GET_TABLE_TYPES)
TOY_METADATA(GetColumns, GET_COLUMNS)
TOY_METADATA(GetFunctions, GET_FUNCTIONS)
#undef TOY_METADATA

void ToyHs2Handler::GetOperationStatus(hs2::TGetOperationStatusResp& resp,
                                       const hs2::TGetOperationStatusReq& req) {
  std::lock_guard<std::mutex> l(lock_);
  Operation* op = Find(req.operationHandle, &resp.status);
  if (op == nullptr) return;
  // The count is per operation: the first poll sees RUNNING and later ones FINISHED, so a client
  // has to poll at least twice. FetchResults doesn't look at this state.
  resp.__set_operationState(op->polls++ == 0 ? hs2::TOperationState::RUNNING_STATE
                                             : hs2::TOperationState::FINISHED_STATE);
}

void ToyHs2Handler::CancelOperation(hs2::TCancelOperationResp& resp,
                                    const hs2::TCancelOperationReq& req) {
  std::lock_guard<std::mutex> l(lock_);
  // Only the handle is checked; the operation stays in the map and can still be fetched from or
  // closed.
  Find(req.operationHandle, &resp.status);
}

void ToyHs2Handler::CloseOperation(hs2::TCloseOperationResp& resp,
                                   const hs2::TCloseOperationReq& req) {
  std::lock_guard<std::mutex> l(lock_);
  if (Find(req.operationHandle, &resp.status) != nullptr) {
    // Once erased, the handle is unknown, so a second close gets the "Invalid query handle" error.
    operations_.erase(req.operationHandle.operationId.guid);
  }
}

void ToyHs2Handler::GetResultSetMetadata(hs2::TGetResultSetMetadataResp& resp,
                                         const hs2::TGetResultSetMetadataReq& req) {
  std::lock_guard<std::mutex> l(lock_);
  if (Find(req.operationHandle, &resp.status) == nullptr) return;
  // Every operation has the same schema, metadata calls included.
  resp.__set_schema(ToySchema());
}

void ToyHs2Handler::FetchResults(hs2::TFetchResultsResp& resp, const hs2::TFetchResultsReq& req) {
  std::lock_guard<std::mutex> l(lock_);
  Operation* op = Find(req.operationHandle, &resp.status);
  if (op == nullptr) return;
  // FETCH_FIRST rewinds and FETCH_NEXT carries on. Any other orientation fails before the cursor
  // moves, so a later fetch is unaffected.
  if (req.orientation == hs2::TFetchOrientation::FETCH_FIRST) {
    op->cursor = 0;
  } else if (req.orientation != hs2::TFetchOrientation::FETCH_NEXT) {
    Fail(&resp.status, "Unsupported operation", "HYC00");
    return;
  }
  hs2::TRowSet rows;
  // Must be read before the loop advances the cursor, as it is the offset of the first row
  // returned.
  rows.startRowOffset = op->cursor;
  // Zero or a negative maxRows means all remaining rows. Once the cursor is at the end, the reply
  // is an empty row set with hasMoreRows false.
  int64_t max_rows = req.maxRows <= 0 ? kToyRows : req.maxRows;
  while (op->cursor < kToyRows && static_cast<int64_t>(rows.rows.size()) < max_rows) {
    rows.rows.push_back(ToyRow(op->cursor++));
  }
  resp.__set_results(rows);
  resp.__set_hasMoreRows(op->cursor < kToyRows);
}

void ToyHs2Handler::GetDelegationToken(hs2::TGetDelegationTokenResp& resp,
                                       const hs2::TGetDelegationTokenReq&) {
  Fail(&resp.status, "Not implemented", "");
}

void ToyHs2Handler::CancelDelegationToken(hs2::TCancelDelegationTokenResp& resp,
                                          const hs2::TCancelDelegationTokenReq&) {
  Fail(&resp.status, "Not implemented", "");
}

void ToyHs2Handler::RenewDelegationToken(hs2::TRenewDelegationTokenResp& resp,
                                         const hs2::TRenewDelegationTokenReq&) {
  Fail(&resp.status, "Not implemented", "");
}

void ToyHs2Handler::GetLog(hs2::TGetLogResp& resp, const hs2::TGetLogReq& req) {
  std::lock_guard<std::mutex> l(lock_);
  Operation* op = Find(req.operationHandle, &resp.status);
  if (op != nullptr) resp.log = "log of " + op->statement;
}

// --- Quendle ---------------------------------------------------------------

namespace {

quendle::QuendleException ToyError(const std::string& message) {
  quendle::QuendleException e;
  e.message = message;
  e.SQLState = "HY000";
  e.errorCode = 42;
  return e;
}

}  // namespace

// Call with lock_ held, and use the pointer only under it, as close() erases entries. The id
// "undeclared" throws a QuendleException before any lookup; other unknown ids throw
// QueryNotFoundException.
int* ToyQuendleHandler::Cursor(const quendle::QueryHandle& handle) {
  if (handle.id == "undeclared") throw ToyError("undeclared failure");
  auto it = cursors_.find(handle.id);
  if (it == cursors_.end()) throw quendle::QueryNotFoundException();
  return &it->second;
}

void ToyQuendleHandler::query(quendle::QueryHandle& handle, const quendle::Query& query) {
  // Thrown before an id is taken, so a failed query leaves no cursor and the handle unchanged.
  if (query.query == "fail") throw ToyError("toy failure of '" + query.query + "'");
  std::lock_guard<std::mutex> l(lock_);
  handle.id = "q-" + std::to_string(next_id_++);
  // get_log looks its context up among the query ids, so the id serves as the default log context.
  handle.log_context = handle.id;
  cursors_[handle.id] = 0;
}

void ToyQuendleHandler::executeAndWait(quendle::QueryHandle& handle, const quendle::Query& q,
                                       const std::string& client_ctx) {
  // query() takes and releases lock_, so it must not be held here. If it throws, the context below
  // is not set.
  query(handle, q);
  if (!client_ctx.empty()) handle.log_context = client_ctx;
}

void ToyQuendleHandler::explain(quendle::QueryExplanation& explanation,
                                const quendle::Query& query) {
  if (query.query == "fail") throw ToyError("cannot explain");
  explanation.textual = "plan of " + query.query + " as " + query.hadoop_user + " with " +
      std::to_string(query.configuration.size()) + " settings";
}

void ToyQuendleHandler::fetch(quendle::Results& results, const quendle::QueryHandle& query_id,
                              bool start_over, int32_t fetch_size) {
  std::lock_guard<std::mutex> l(lock_);
  // The handle is checked before start_over, so an unknown query is reported as such even when a
  // restart is asked for.
  int* cursor = Cursor(query_id);
  if (start_over) throw ToyError("start_over is not supported");
  results.ready = true;
  results.columns = {"bigint", "string"};
  results.start_row = *cursor;
  int n = fetch_size <= 0 ? kToyRows : fetch_size;
  // Stops at the last row or after n rows. From cursor 0, a fetch_size of 2 gives rows 0 and 1 and
  // leaves the cursor at 2 for the next call.
  for (; *cursor < kToyRows && n > 0; --n, ++*cursor) {
    results.data.push_back(std::to_string(*cursor) + "\trow-" + std::to_string(*cursor));
  }
  results.has_more = *cursor < kToyRows;
}

quendle::QueryState::type ToyQuendleHandler::get_state(const quendle::QueryHandle& handle) {
  std::lock_guard<std::mutex> l(lock_);
  // Called only for its exception: a known query is FINISHED from the start, an unknown one
  // throws.
  Cursor(handle);
  return quendle::QueryState::FINISHED;
}

void ToyQuendleHandler::get_results_metadata(quendle::ResultsMetadata& metadata,
                                             const quendle::QueryHandle& handle) {
  std::lock_guard<std::mutex> l(lock_);
  Cursor(handle);
  for (const char* name : {"c0", "c1"}) {
    Apache::Hadoop::Hive::FieldSchema field;
    field.name = name;
    // The second character of the name picks the type. The two types and the tab delimiter must
    // match the rows fetch() builds.
    field.type = name[1] == '0' ? "bigint" : "string";
    metadata.schema.fieldSchemas.push_back(field);
  }
  metadata.delim = "\t";
}

void ToyQuendleHandler::echo(std::string& out, const std::string& s) { out = s; }

void ToyQuendleHandler::dump_config(std::string& out) { out.clear(); }

void ToyQuendleHandler::get_log(std::string& out, const std::string& context) {
  if (context == "undeclared") throw ToyError("undeclared failure");
  std::lock_guard<std::mutex> l(lock_);
  if (cursors_.count(context) == 0) throw quendle::QueryNotFoundException();
  out = "log of " + context;
}

void ToyQuendleHandler::get_default_configuration(std::vector<quendle::ConfigVariable>& out,
                                                  bool) {
  quendle::ConfigVariable a;
  a.key = "abort_on_error";
  a.value = "false";
  quendle::ConfigVariable b;
  b.key = "mem_limit";
  b.value = "0";
  out = {a, b};
}

void ToyQuendleHandler::close(const quendle::QueryHandle& handle) {
  std::lock_guard<std::mutex> l(lock_);
  // Throws for an unknown id, so closing the same query twice fails the second time.
  Cursor(handle);
  cursors_.erase(handle.id);
}

void ToyQuendleHandler::clean(const std::string&) {}

}  // namespace orvex
