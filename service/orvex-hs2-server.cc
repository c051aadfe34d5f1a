// Copyright (c) the Orvex developers.
//
// The HiveServer2 front-end of the query server: sessions, statements and
// their operation handles, metadata calls, result metadata, fetching and the
// conversion of values into HiveServer2 rows.
//
// Handles are capabilities. Session and query ids are shown on the web
// pages, in profiles, audit records and logs, so an id alone names nothing:
// a session handle's secret is the one drawn at OpenSession, an operation
// handle's secret the one drawn with its query, both compared in constant
// time and never logged or shown. A wrong secret answers exactly as an
// unknown id does. With client authentication, the connection's user must
// also be the session's connected user.
//
// Every call answers an error in its status (ERROR_STATUS, the text and a
// SQLSTATE) and never throws: a Thrift exception would end the client's
// connection.

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <map>
#include <sstream>

#include <gflags/gflags.h>
#include <glog/logging.h>

#include "generated/Frontend_types.h"
#include "runtime/coordinator.h"
#include "runtime/decimal-value.h"
#include "runtime/raw-value.h"
#include "runtime/string-parser.h"
#include "runtime/string-value.h"
#include "runtime/tuple.h"
#include "runtime/types.h"
#include "service/hs2-row-writer.h"
#include "service/query-exec-state.h"
#include "service/query-options.h"
#include "service/query-result-set.h"
#include "util/debug-util.h"
#include "util/orvexd-metrics.h"

// Turns each HiveServer2 call into work on a session or a registered query and answers through the
// response object. OpenSession comes first; its handle starts statements and metadata calls, and
// each of those registers a query whose operation handle later serves status, metadata, fetch,
// log, cancel and close calls. Calls that work on a session or query check the handle through
// TakeHs2Session or TakeHs2Operation, except CloseSession, which makes the same checks itself.
// Rows leave FetchInternal through a result set, either as Thrift row objects or as wire bytes in
// an Hs2RowWriter. The flag declared here, when positive, caps the rows of one fetch.
DECLARE_int32(max_local_rows_per_fetch);

namespace orvex {

const char* const OrvexServer::SQLSTATE_SYNTAX_ERROR_OR_ACCESS_VIOLATION = "42000";
// SetError falls back to this state when its caller names none, so errors that arrive as a Status
// carry it.
const char* const OrvexServer::SQLSTATE_GENERAL_ERROR = "HY000";
// Goes with the "Unsupported operation" answers of GetInfo and FetchResults, which lets a client
// tell a feature that is absent from a call that failed.
const char* const OrvexServer::SQLSTATE_OPTIONAL_FEATURE_NOT_IMPLEMENTED = "HYC00";

namespace {

// The overloads below for handles and statuses sit beside the shared one.
using orvex::LogText;

// Read from a statement's confOverlay only. It is not a query option, so
// TExecuteStatementReqToTQueryContext has to skip it and ExecuteStatement parses it.
const char* const RESULT_CACHE_OPTION = "orvex.resultset.cache.size";
const char* const DO_AS_USER_OPTION = "orvex.doas.user";

// Keys HiveServer2 clients send in every session's configuration (Hive's JDBC
// driver: the database of its URL, its own server settings): the session's
// database, and a setting that is one of ours when it names a query option.
const char* const USE_DATABASE_KEY = "use:database";
// The text after this prefix is looked up as a query option: "set:hiveconf:mem_limit" is tried as
// "mem_limit".
const char* const SET_HIVECONF_PREFIX = "set:hiveconf:";
const char* const SET_HIVEVAR_PREFIX = "set:hivevar:";
const char* const INVALID_QUERY_HANDLE = "Invalid query handle";
// A wrong secret or user must look like an unknown id, so this text has to stay equal to the one
// GetSessionState answers for an id it does not know.
const char* const INVALID_SESSION_ID = "Invalid session id";

// Two 64-bit halves of 8 bytes each, for the guid and for the secret alike.
const size_t HANDLE_BYTES = 16;
// Log lines carry at most this much of any one client text.
const size_t MAX_LOGGED_TEXT = 512;
// Together with MAX_LOGGED_TEXT this bounds a logged map: at most 16 entries, each with a key and
// a value cut at 512 bytes.
const size_t MAX_LOGGED_ENTRIES = 16;

// A null sql_state leaves the field unset in the reply, as the delegation token calls want it;
// otherwise the state goes out with the text.
void SetError(hs2::TStatus* status, const std::string& message,
              const char* sql_state = OrvexServer::SQLSTATE_GENERAL_ERROR) {
  status->__set_statusCode(hs2::TStatusCode::ERROR_STATUS);
  status->__set_errorMessage(message);
  if (sql_state != nullptr) status->__set_sqlState(sql_state);
}

// Takes the default SQLSTATE, because a Status brings only its text here.
void SetError(hs2::TStatus* status, const Status& error) {
  SetError(status, error.GetErrorMsg());
}

void SetSuccess(hs2::TStatus* status) { status->__set_statusCode(hs2::TStatusCode::SUCCESS_STATUS); }

// For void handlers whose response has a 'status' member: a failed Status is copied into the reply
// and the handler returns. 'stmt' is evaluated once, and the do/while makes the macro a single
// statement, so it can stand under an unbraced if. Locks and scoped sessions taken earlier are
// released by that return.
#define HS2_RETURN_IF_ERROR(resp, stmt) \
  do {                                  \
    Status _status = (stmt);            \
    if (!_status.ok()) {                \
      SetError(&(resp)->status, _status); \
      return;                           \
    }                                   \
  } while (false)

// Writes the low byte first whatever the host's byte order, so a handle has the same bytes on
// every machine: 258 (0x0102) becomes 02 01 followed by six zero bytes. The shift is done
// unsigned, so negative halves of an id need no special case.
void PutLittleEndian(int64_t value, char* out) {
  uint64_t v = static_cast<uint64_t>(value);
  for (int i = 0; i < 8; ++i) out[i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

// Inverse of PutLittleEndian. It starts at the highest byte and shifts each one up: 02 01 00...
// gives 0x01, then 0x0102 = 258. The cast to uint8_t keeps a byte such as 0xff from being
// sign-extended over the bytes already read. It reads 8 bytes unconditionally, so callers check
// the length first.
int64_t GetLittleEndian(const char* in) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(in[i]);
  return static_cast<int64_t>(v);
}

// The 16-byte form of an id used in handles: hi in bytes 0 to 7, lo in bytes 8 to 15.
// THandleIdentifierToTUniqueId reads the halves back in the same order.
std::string IdBytes(const TUniqueId& id) {
  std::string bytes(HANDLE_BYTES, '\0');
  PutLittleEndian(id.hi, &bytes[0]);
  PutLittleEndian(id.lo, &bytes[8]);
  return bytes;
}

// Both secrets are laid out as 16 bytes first so that CRYPTO_memcmp runs over the full length.
// Comparing hi and then lo with == could stop at the first difference and let the timing tell how
// much of a guess was right.
bool SecretMatches(const TUniqueId& expected, const TUniqueId& given) {
  const std::string a = IdBytes(expected);
  const std::string b = IdBytes(given);
  return CRYPTO_memcmp(a.data(), b.data(), HANDLE_BYTES) == 0;
}

// Whether the calling connection may use a session of 'connected_user'. Off
// a serving connection (the daemon's own calls) and without client
// authentication (no authenticated user) there is nothing to compare.
bool ConnectionUserMatches(const std::string& connected_user) {
  // The context belongs to the calling thread, so this has to run on the thread that serves the
  // connection. Called from another thread it finds no context and compares nothing.
  const ThriftServer::ConnectionContext* context = ThriftServer::GetThreadConnectionContext();
  if (context == nullptr || context->username.empty()) return true;
  return context->username == connected_user;
}

}  // namespace

// Makes client text fit for one log line: control bytes and DEL are written as \x and two hex
// digits, so a newline becomes \x0a and cannot start a forged log entry. Bytes from 0x80 up pass
// unchanged, which keeps UTF-8 readable.
std::string LogText(const std::string& text) {
  std::string out;
  const size_t n = std::min(text.size(), MAX_LOGGED_TEXT);
  // Room for the copied bytes and the length note; each escaped byte takes four characters, so
  // text with many of them still makes the string grow.
  out.reserve(n + 32);
  for (size_t i = 0; i < n; ++i) {
    // Unsigned, since on platforms where char is signed a byte from 0x80 up would be negative and
    // pass the test for control bytes below.
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) {
      char buf[8];
      snprintf(buf, sizeof(buf), "\\x%02x", c);
      out.append(buf);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  // The note gives the full length: a text of 600 bytes logs its first 512 and then "...(600
  // bytes)". The cut counts input bytes, so it may fall inside a multi-byte character.
  if (text.size() > n) out.append("...(" + std::to_string(text.size()) + " bytes)");
  return out;
}

namespace {

// A handle as the logs show it: by its guid only.
std::string LogText(const hs2::THandleIdentifier& handle) {
  // The guid comes from the client and may have any length. The two reads below take 16 bytes, so
  // another size is reported by its length instead of being read past its end.
  if (handle.guid.size() != HANDLE_BYTES) {
    return "<malformed guid of " + std::to_string(handle.guid.size()) + " bytes>";
  }
  TUniqueId id;
  id.hi = GetLittleEndian(handle.guid.data());
  id.lo = GetLittleEndian(handle.guid.data() + 8);
  return PrintId(id);
}

// Prints the entries in key order. The limit is tested before an entry is written: a map of 16 is
// shown whole, while one of 17 shows 16 and then ", ...(17 entries)".
std::string LogText(const std::map<std::string, std::string>& entries) {
  std::stringstream out;
  out << "{";
  size_t i = 0;
  for (const auto& entry : entries) {
    if (i == MAX_LOGGED_ENTRIES) {
      out << ", ...(" << entries.size() << " entries)";
      break;
    }
    if (i > 0) out << ", ";
    out << LogText(entry.first) << "=" << LogText(entry.second);
    ++i;
  }
  out << "}";
  return out.str();
}

std::string LogText(const hs2::TStatus& status) {
  std::stringstream out;
  out << "TStatus(statusCode=" << status.statusCode;
  if (status.__isset.sqlState) out << ", sqlState=" << status.sqlState;
  if (status.__isset.errorMessage) out << ", errorMessage=" << LogText(status.errorMessage);
  out << ")";
  return out.str();
}

// Goes through the handle overload for the id, so the operation secret stays out of the text. A
// handle that was never filled in prints as a malformed guid of 0 bytes.
std::string LogText(const hs2::TOperationHandle& handle) {
  std::stringstream out;
  out << "TOperationHandle(operationId=" << LogText(handle.operationId)
      << ", operationType=" << handle.operationType
      << ", hasResultSet=" << (handle.hasResultSet ? "true" : "false") << ")";
  return out.str();
}

// Keeps a field the client left out apart from one it sent empty, a difference the planner can act
// on in metadata patterns.
std::string OptionalText(bool isset, const std::string& value) {
  return isset ? LogText(value) : "<unset>";
}

// Only the number of table types is printed, since the list is client text of any length. The
// session appears by its guid alone.
std::string LogText(const hs2::TGetTablesReq& req) {
  std::stringstream out;
  out << "TGetTablesReq(sessionHandle=" << LogText(req.sessionHandle.sessionId)
      << ", catalogName=" << OptionalText(req.__isset.catalogName, req.catalogName)
      << ", schemaName=" << OptionalText(req.__isset.schemaName, req.schemaName)
      << ", tableName=" << OptionalText(req.__isset.tableName, req.tableName)
      << ", tableTypes=" << (req.__isset.tableTypes ? req.tableTypes.size() : 0) << " types)";
  return out.str();
}

std::string LogText(const hs2::TGetSchemasReq& req) {
  std::stringstream out;
  out << "TGetSchemasReq(sessionHandle=" << LogText(req.sessionHandle.sessionId)
      << ", catalogName=" << OptionalText(req.__isset.catalogName, req.catalogName)
      << ", schemaName=" << OptionalText(req.__isset.schemaName, req.schemaName) << ")";
  return out.str();
}

std::string LogText(const hs2::TGetColumnsReq& req) {
  std::stringstream out;
  out << "TGetColumnsReq(sessionHandle=" << LogText(req.sessionHandle.sessionId)
      << ", catalogName=" << OptionalText(req.__isset.catalogName, req.catalogName)
      << ", schemaName=" << OptionalText(req.__isset.schemaName, req.schemaName)
      << ", tableName=" << OptionalText(req.__isset.tableName, req.tableName)
      << ", columnName=" << OptionalText(req.__isset.columnName, req.columnName) << ")";
  return out.str();
}

std::string LogText(const hs2::TGetFunctionsReq& req) {
  std::stringstream out;
  out << "TGetFunctionsReq(sessionHandle=" << LogText(req.sessionHandle.sessionId)
      << ", catalogName=" << OptionalText(req.__isset.catalogName, req.catalogName)
      << ", schemaName=" << OptionalText(req.__isset.schemaName, req.schemaName)
      << ", functionName=" << LogText(req.functionName) << ")";
  return out.str();
}

// The requests that carry only the session handle.
template <typename Req>
std::string SessionOnlyText(const char* name, const Req& req) {
  // Picks the THandleIdentifier overload of LogText, so the text carries no secret.
  return std::string(name) + "(sessionHandle=" + LogText(req.sessionHandle.sessionId) + ")";
}

// Request copies handed to the planner carry no secret: it needs none.
template <typename Req>
Req WithoutSecret(const Req& req) {
  // Works on a copy because the caller still needs the secret: RunMetadataCall passes the original
  // handle on to be checked.
  Req copy = req;
  copy.sessionHandle.sessionId.secret.clear();
  return copy;
}

}  // namespace

// ---------------------------------------------------------------------------
// Handles and states.

Status OrvexServer::THandleIdentifierToTUniqueId(const hs2::THandleIdentifier& handle,
                                                 TUniqueId* unique_id, TUniqueId* secret) {
  // Checked before any byte is read, because GetLittleEndian does not look at lengths. On failure
  // the two outputs are left untouched, and the text names sizes only, never the bytes of the
  // secret.
  if (handle.guid.size() != HANDLE_BYTES || handle.secret.size() != HANDLE_BYTES) {
    std::stringstream ss;
    ss << "Malformed THandleIdentifier (guid size: " << handle.guid.size()
       << ", expected 16, secret size: " << handle.secret.size() << ", expected 16)";
    return Status(ss.str());
  }
  unique_id->hi = GetLittleEndian(handle.guid.data());
  unique_id->lo = GetLittleEndian(handle.guid.data() + 8);
  secret->hi = GetLittleEndian(handle.secret.data());
  secret->lo = GetLittleEndian(handle.secret.data() + 8);
  return Status::OK;
}

// Inverse of THandleIdentifierToTUniqueId. Secrets are put into a handle only in replies that hand
// out a new session or operation.
void OrvexServer::TUniqueIdToTHandleIdentifier(const TUniqueId& unique_id,
                                               const TUniqueId& secret,
                                               hs2::THandleIdentifier* handle) {
  handle->guid = IdBytes(unique_id);
  handle->secret = IdBytes(secret);
}

// The answer to a client's status poll. States other than the four listed come out as
// UKNOWN_STATE, the spelling the enum itself uses.
hs2::TOperationState::type OrvexServer::QueryStateToTOperationState(
    quendle::QueryState::type query_state) {
  switch (query_state) {
    case quendle::QueryState::CREATED: return hs2::TOperationState::INITIALIZED_STATE;
    case quendle::QueryState::RUNNING: return hs2::TOperationState::RUNNING_STATE;
    case quendle::QueryState::FINISHED: return hs2::TOperationState::FINISHED_STATE;
    case quendle::QueryState::EXCEPTION: return hs2::TOperationState::ERROR_STATE;
    default: return hs2::TOperationState::UKNOWN_STATE;
  }
}

// Checks a session handle and then takes the session into 'scoped' for the length of the call. The
// order is format, existence, secret, user, and only then WithSession, whose errors may tell
// something about the session. 'session' may be null when the caller needs just the check, as in
// GetInfo.
Status OrvexServer::TakeHs2Session(const hs2::THandleIdentifier& handle,
                                   ScopedSessionState* scoped, TUniqueId* session_id,
                                   std::shared_ptr<SessionState>* session) {
  TUniqueId secret;
  RETURN_IF_ERROR(THandleIdentifierToTUniqueId(handle, session_id, &secret));
  std::shared_ptr<SessionState> found;
  // This first look-up only fetches the object to check against; WithSession at the end is what
  // takes the session for the caller.
  RETURN_IF_ERROR(GetSessionState(*session_id, &found, false));
  // The secret and the user are checked before the session's own state
  // (expired, closed) is revealed to the caller.
  if (!SecretMatches(found->secret, secret)) return Status(INVALID_SESSION_ID, true);
  std::string connected_user;
  {
    // Copied out under the session's lock and compared after it is released, which keeps the lock
    // short and out of the WithSession call below.
    std::lock_guard<std::mutex> l(found->lock);
    connected_user = found->connected_user;
  }
  if (!ConnectionUserMatches(connected_user)) return Status(INVALID_SESSION_ID, true);
  return scoped->WithSession(*session_id, session);
}

// Checks an operation handle. An unknown query, a wrong secret and another user give one and the
// same error. 'scoped' may be null, in which case the session is not taken: GetOperationStatus
// does without it, and FetchResults leaves it to FetchInternal. 'exec_state' may be null when the
// id is enough.
Status OrvexServer::TakeHs2Operation(const hs2::THandleIdentifier& handle,
                                     ScopedSessionState* scoped, TUniqueId* query_id,
                                     std::shared_ptr<QueryExecState>* exec_state) {
  TUniqueId secret;
  RETURN_IF_ERROR(THandleIdentifierToTUniqueId(handle, query_id, &secret));
  std::shared_ptr<QueryExecState> state = GetQueryExecState(*query_id, false);
  // The null test comes first, as the other two read from the state.
  if (state == nullptr || !SecretMatches(state->operation_secret(), secret) ||
      !ConnectionUserMatches(state->connected_user())) {
    return Status(INVALID_QUERY_HANDLE, true);
  }
  // Has to come before the move in the next step, which leaves 'state' empty.
  if (scoped != nullptr) RETURN_IF_ERROR(scoped->WithSession(state->session_id()));
  if (exec_state != nullptr) *exec_state = std::move(state);
  return Status::OK;
}

// ---------------------------------------------------------------------------
// Sessions.

void OrvexServer::OpenSession(hs2::TOpenSessionResp& resp, const hs2::TOpenSessionReq& req) {
  // The request carries a password: only the user name is logged.
  VLOG(1) << "OpenSession(): username=" << LogText(req.username);
  TUniqueId session_id;
  std::shared_ptr<SessionState> session = std::make_shared<SessionState>();
  // The secret is drawn apart from the id, so knowing the id from a log or a web page does not
  // help to guess it. Both are set before RegisterSession lets other threads find the session.
  NewRandomId(&session->secret);
  NewRandomId(&session_id);
  TUniqueIdToTHandleIdentifier(session_id, session->secret, &resp.sessionHandle.sessionId);
  resp.__isset.sessionHandle = true;
  resp.__set_serverProtocolVersion(hs2::TProtocolVersion::HIVE_CLI_SERVICE_PROTOCOL_V4);

  // Null when the call does not come over a serving connection; the address is then left unset and
  // the user comes from the request.
  const ThriftServer::ConnectionContext* context = ThriftServer::GetThreadConnectionContext();
  session->closed = false;
  session->start_time = TimestampValue::local_time();
  session->session_type = TSessionType::HIVESERVER2;
  if (context != nullptr) session->network_address = context->network_address;
  session->last_accessed_ms = NowMs();
  session->last_accessed_mono_ms = MonotonicMs();
  // The authenticated name wins over the one in the request, which is only a claim. Without
  // authentication the request's name is used as it stands.
  session->connected_user =
      context != nullptr && !context->username.empty() ? context->username : req.username;
  // A NUL inside a user name would be cut at the first boundary that reads
  // C strings (the planner, directory look-ups), naming another user there.
  if (session->connected_user.find('\0') != std::string::npos) {
    SetError(&resp.status, "Invalid user name: it contains a NUL byte.");
    return;
  }
  // The defaults go in before the configuration is read, since its entries are applied on top of
  // them.
  session->database = "default";
  session->default_query_options = default_query_options_;

  // An error in any entry returns before RegisterSession, so the half-configured session is
  // dropped with its last reference and the handle already put into the reply names nothing.
  if (req.__isset.configuration) {
    // std::map: byte-wise ascending key order.
    for (const auto& entry : req.configuration) {
      // Entries are applied in key order, so when two name the same option the later key wins:
      // "mem_limit" sorts before "set:hiveconf:mem_limit", and the prefixed value is the one that
      // stays.
      if (entry.first == DO_AS_USER_OPTION) {
        if (entry.second.find('\0') != std::string::npos) {
          SetError(&resp.status, "Invalid delegated user name: it contains a NUL byte.");
          return;
        }
        // Stored before the check; a refusal returns from the call, so the name never reaches a
        // registered session.
        session->do_as_user = entry.second;
        HS2_RETURN_IF_ERROR(&resp, AuthorizeProxyUser(session->connected_user, entry.second));
        continue;
      }
      if (entry.first == USE_DATABASE_KEY) {
        // The planner reads the name as a name, never as statement text.
        if (entry.second.empty() || entry.second.find('\0') != std::string::npos) {
          SetError(&resp.status, "Invalid database name in " + std::string(USE_DATABASE_KEY) +
                                     ": '" + LogText(entry.second) + "'");
          return;
        }
        session->database = entry.second;
        continue;
      }
      // A prefix test: a key shorter than the prefix simply compares unequal, with no exception,
      // because the start position 0 is valid for any string.
      if (entry.first.compare(0, strlen(SET_HIVEVAR_PREFIX), SET_HIVEVAR_PREFIX) == 0) {
        // Nothing substitutes variables in statements: a client relying on
        // one would run other statements than it meant.
        SetError(&resp.status, "Variable substitution is not supported: " +
                                   LogText(entry.first));
        return;
      }
      if (entry.first.compare(0, strlen(SET_HIVECONF_PREFIX), SET_HIVECONF_PREFIX) == 0) {
        const std::string key = entry.first.substr(strlen(SET_HIVECONF_PREFIX));
        // A negative result means the key names none of our options. Such a setting is skipped
        // rather than refused, since a standard driver sends some with every session and could
        // otherwise not connect.
        if (GetQueryOption(key) < 0) {
          // Another server's setting (the driver sends Hive's fetch size).
          VLOG(1) << "OpenSession(): ignoring " << LogText(entry.first);
          continue;
        }
        HS2_RETURN_IF_ERROR(
            &resp, SetQueryOptions(key, entry.second, &session->default_query_options));
        continue;
      }
      // Keys without a known prefix are taken as query options directly. Unlike an unknown
      // "set:hiveconf:" key they are not screened first, so an error from SetQueryOptions fails
      // the whole call.
      HS2_RETURN_IF_ERROR(
          &resp, SetQueryOptions(entry.first, entry.second, &session->default_query_options));
    }
  }
  // Built after the loop, so the client sees the options in force for its session, its own
  // settings included, and not just the server's defaults.
  std::map<std::string, std::string> configuration;
  TQueryOptionsToMap(session->default_query_options, &configuration);
  resp.configuration.insert(configuration.begin(), configuration.end());

  // The sessions of a connection end with it; a call made off a serving
  // connection (the daemon's own) files the session under its own id.
  RegisterSession(session_id, context != nullptr ? context->connection_id : session_id, session);
  resp.__isset.configuration = true;
  SetSuccess(&resp.status);
}

// Repeats the checks of TakeHs2Session instead of calling it, so no ScopedSessionState holds the
// session while it is being closed. Unknown id, wrong secret and wrong user share one answer; a
// handle of the wrong size gets the error about its format.
void OrvexServer::CloseSession(hs2::TCloseSessionResp& resp, const hs2::TCloseSessionReq& req) {
  VLOG(1) << "CloseSession(): request=" << SessionOnlyText("TCloseSessionReq", req);
  TUniqueId session_id;
  TUniqueId secret;
  HS2_RETURN_IF_ERROR(&resp,
                      THandleIdentifierToTUniqueId(req.sessionHandle.sessionId, &session_id,
                                                   &secret));
  std::shared_ptr<SessionState> session;
  // The && matters: 'session' is set only when the look-up succeeds, and the secret is read from
  // it.
  bool named = GetSessionState(session_id, &session, false).ok() &&
      SecretMatches(session->secret, secret);
  if (named) {
    std::string connected_user;
    {
      std::lock_guard<std::mutex> l(session->lock);
      connected_user = session->connected_user;
    }
    named = ConnectionUserMatches(connected_user);
  }
  if (!named) {
    SetError(&resp.status, "Invalid session ID");
    return;
  }
  HS2_RETURN_IF_ERROR(&resp, CloseSessionInternal(session_id, false));
  SetSuccess(&resp.status);
}

void OrvexServer::GetInfo(hs2::TGetInfoResp& resp, const hs2::TGetInfoReq& req) {
  VLOG(1) << "GetInfo(): request=TGetInfoReq(sessionHandle="
          << LogText(req.sessionHandle.sessionId) << ", infoType=" << req.infoType << ")";
  // The value is a union that must carry exactly one member to be written,
  // also in an error reply.
  resp.infoValue.__set_stringValue("");
  ScopedSessionState scoped(this);
  TUniqueId session_id;
  HS2_RETURN_IF_ERROR(&resp,
                      TakeHs2Session(req.sessionHandle.sessionId, &scoped, &session_id, nullptr));
  switch (req.infoType) {
    case hs2::TGetInfoType::CLI_SERVER_NAME:
    case hs2::TGetInfoType::CLI_DBMS_NAME:
      resp.infoValue.__set_stringValue("Orvex");
      break;
    case hs2::TGetInfoType::CLI_DBMS_VER:
      resp.infoValue.__set_stringValue("1.4.2-kmq5");
      break;
    // The empty string set at the top stays in the union, so the error reply can still be written.
    default:
      SetError(&resp.status, "Unsupported operation",
               SQLSTATE_OPTIONAL_FEATURE_NOT_IMPLEMENTED);
      return;
  }
  SetSuccess(&resp.status);
}

// ---------------------------------------------------------------------------
// Statements.

Status OrvexServer::TExecuteStatementReqToTQueryContext(
    const hs2::TExecuteStatementReq& execute_request, const TUniqueId& session_id,
    const std::shared_ptr<SessionState>& session, TQueryCtx* query_ctx) {
  query_ctx->request.stmt = execute_request.statement;
  session->ToThrift(session_id, &query_ctx->session);
  {
    // Other calls on the same session may run at the same time; the copy under the lock gives this
    // statement one consistent set of options.
    std::lock_guard<std::mutex> l(session->lock);
    query_ctx->request.query_options = session->default_query_options;
  }
  if (execute_request.__isset.confOverlay) {
    for (const auto& entry : execute_request.confOverlay) {
      // ExecuteStatement reads this key itself; passed on, it would reach SetQueryOptions, which
      // deals in query options.
      if (entry.first == RESULT_CACHE_OPTION) continue;
      RETURN_IF_ERROR(SetQueryOptions(entry.first, entry.second,
                                      &query_ctx->request.query_options));
    }
    VLOG(1) << "TClientRequest.queryOptions: " << LogText(execute_request.confOverlay);
  }
  return Status::OK;
}

// Runs a statement in this order: check the session, build the context, parse the cache size,
// Execute, attach the cache, fill the handle, StartWait. The reply goes out without waiting for
// the rows; the client polls GetOperationStatus or fetches.
void OrvexServer::ExecuteStatement(hs2::TExecuteStatementResp& resp,
                                   const hs2::TExecuteStatementReq& req) {
  VLOG(1) << "ExecuteStatement(): request=TExecuteStatementReq(sessionHandle="
          << LogText(req.sessionHandle.sessionId) << ", statement=" << LogText(req.statement)
          << ", confOverlay="
          << (req.__isset.confOverlay ? LogText(req.confOverlay) : std::string("<unset>"))
          << ")";
  ScopedSessionState scoped(this);
  TUniqueId session_id;
  std::shared_ptr<SessionState> session;
  HS2_RETURN_IF_ERROR(&resp,
                      TakeHs2Session(req.sessionHandle.sessionId, &scoped, &session_id, &session));
  TQueryCtx query_ctx;
  HS2_RETURN_IF_ERROR(&resp,
                      TExecuteStatementReqToTQueryContext(req, session_id, session, &query_ctx));

  // -1 stands for no cache asked for. A parsed size of 0 or less has the same effect, because only
  // a positive one attaches a cache.
  int64_t cache_size = -1;
  if (req.__isset.confOverlay) {
    auto it = req.confOverlay.find(RESULT_CACHE_OPTION);
    if (it != req.confOverlay.end()) {
      StringParser::ParseResult result;
      // The parser takes an int length, so a longer text is clamped here and then refused by the
      // size test below; without that test a cut-off number could pass. This comes before Execute,
      // so a bad value starts no query.
      cache_size = StringParser::StringToInt<int64_t>(
          it->second.data(), static_cast<int>(std::min<size_t>(it->second.size(),
                                                               std::numeric_limits<int>::max())),
          &result);
      if (result != StringParser::PARSE_SUCCESS ||
          it->second.size() > static_cast<size_t>(std::numeric_limits<int>::max())) {
        SetError(&resp.status, "Invalid value '" + it->second + "' for '" +
                                   RESULT_CACHE_OPTION + "' option.");
        return;
      }
    }
  }

  std::shared_ptr<QueryExecState> exec_state;
  HS2_RETURN_IF_ERROR(&resp, Execute(&query_ctx, session, &exec_state));
  // The id is copied out because both the clean-up path and the handle need it.
  const TUniqueId query_id = exec_state->query_id();
  if (cache_size > 0) {
    // The one-argument constructor gives the cache a row set of its own, as there is no fetch
    // response to write into yet. Once a cache is attached, FetchInternal keeps to row objects
    // instead of wire bytes.
    Status status = exec_state->SetResultCache(
        new TRowQueryResultSet(*exec_state->result_metadata()), cache_size);
    if (!status.ok()) {
      // No handle reaches the client: the statement would run on, holding
      // its admission slot, until its session ends.
      UnregisterQuery(query_id, &status);
      SetError(&resp.status, status);
      return;
    }
  }
  resp.__isset.operationHandle = true;
  resp.operationHandle.operationType = hs2::TOperationType::EXECUTE_STATEMENT;
  // Set before StartWait, so this update is over before anything started there can record a later
  // state.
  exec_state->UpdateQueryState(quendle::QueryState::RUNNING);
  resp.operationHandle.hasResultSet = exec_state->returns_result_set();
  TUniqueIdToTHandleIdentifier(query_id, exec_state->operation_secret(),
                               &resp.operationHandle.operationId);

  StartWait(exec_state);
  SetSuccess(&resp.status);
  VLOG(1) << "ExecuteStatement(): return_val=TExecuteStatementResp(status="
          << LogText(resp.status) << ", operationHandle=" << LogText(resp.operationHandle)
          << ")";
}

void OrvexServer::GetOperationStatus(hs2::TGetOperationStatusResp& resp,
                                     const hs2::TGetOperationStatusReq& req) {
  // An empty guid stands for an operation with nothing left to run and is answered as finished.
  // The test has to come before TakeHs2Operation, which refuses any guid that is not 16 bytes
  // long.
  if (req.operationHandle.operationId.guid.empty()) {
    VLOG(3) << "GetOperationStatus(): guid size 0";
    resp.__set_operationState(hs2::TOperationState::FINISHED_STATE);
    SetSuccess(&resp.status);
    return;
  }
  TUniqueId query_id;
  std::shared_ptr<QueryExecState> exec_state;
  // Null for the scoped session: a status poll checks secret and user but does not take the
  // session, so WithSession is not called for it.
  HS2_RETURN_IF_ERROR(&resp, TakeHs2Operation(req.operationHandle.operationId, nullptr,
                                              &query_id, &exec_state));
  VLOG(3) << "GetOperationStatus(): query_id=" << PrintId(query_id);
  // The state is read without the query's lock: a fetch or a planning may
  // hold that lock for long.
  resp.__set_operationState(QueryStateToTOperationState(exec_state->query_state()));
  SetSuccess(&resp.status);
}

void OrvexServer::CancelOperation(hs2::TCancelOperationResp& resp,
                                  const hs2::TCancelOperationReq& req) {
  VLOG(1) << "CancelOperation(): query_id=" << LogText(req.operationHandle.operationId);
  ScopedSessionState scoped(this);
  TUniqueId query_id;
  HS2_RETURN_IF_ERROR(&resp, TakeHs2Operation(req.operationHandle.operationId, &scoped,
                                              &query_id, nullptr));
  // The reason for a failed cancel is replaced by the invalid handle text, so the client gets the
  // same words as for an unknown query.
  Status status = CancelInternal(query_id, nullptr);
  if (!status.ok()) {
    SetError(&resp.status, INVALID_QUERY_HANDLE);
    return;
  }
  SetSuccess(&resp.status);
}

void OrvexServer::CloseOperation(hs2::TCloseOperationResp& resp,
                                 const hs2::TCloseOperationReq& req) {
  VLOG(1) << "CloseOperation(): query_id=" << LogText(req.operationHandle.operationId);
  ScopedSessionState scoped(this);
  TUniqueId query_id;
  HS2_RETURN_IF_ERROR(&resp, TakeHs2Operation(req.operationHandle.operationId, &scoped,
                                              &query_id, nullptr));
  // The handle was valid a moment ago, but another call may have unregistered the query in
  // between; the false that reports it is answered like an unknown handle.
  if (!UnregisterQuery(query_id, nullptr)) {
    SetError(&resp.status, INVALID_QUERY_HANDLE);
    return;
  }
  SetSuccess(&resp.status);
}

// ---------------------------------------------------------------------------
// Metadata operations.

void OrvexServer::ExecuteMetadataOp(const hs2::THandleIdentifier& session_handle,
                                    const TMetadataOpRequest& request,
                                    hs2::TOperationHandle* handle, hs2::TStatus* status) {
  ScopedSessionState scoped(this);
  TUniqueId session_id;
  std::shared_ptr<SessionState> session;
  Status result = TakeHs2Session(session_handle, &scoped, &session_id, &session);
  if (!result.ok()) {
    SetError(status, result);
    return;
  }
  TQueryCtx query_ctx;
  // Has to run before the execution state is built from the context, and the query id used for the
  // handle and for the clean-up is read from that context.
  PrepareQueryContext(&query_ctx);
  session->ToThrift(session_id, &query_ctx.session);
  // A copy, because the caller's request is const and the session must be added to it.
  TMetadataOpRequest op_request = request;
  op_request.__set_session(query_ctx.session);
  const std::string opcode_name = EnumName(_TMetadataOpcode_VALUES_TO_NAMES, request.opcode);
  // Metadata calls have no SQL text, so the opcode's name, such as GET_TABLES, stands in as the
  // statement; a value without a name gives "N/A".
  query_ctx.request.stmt = opcode_name.empty() ? "N/A" : opcode_name;

  std::shared_ptr<QueryExecState> exec_state = std::make_shared<QueryExecState>(
      query_ctx, exec_env_, exec_env_->frontend(), this, session);
  exec_state->query_events()->MarkEvent("Start execution");
  // Registration comes before Exec. If it fails there is nothing to undo, which is why this path,
  // unlike the one after Exec, does not unregister.
  result = RegisterQuery(session, exec_state);
  if (!result.ok()) {
    SetError(status, result);
    return;
  }
  result = exec_state->Exec(op_request);
  if (!result.ok()) {
    // No handle reaches the client: the query would stay registered until
    // its session ends.
    UnregisterQuery(query_ctx.query_id, &result);
    SetError(status, result);
    return;
  }
  // Goes straight to FINISHED with no StartWait: once Exec has returned, the client may fetch.
  exec_state->UpdateQueryState(quendle::QueryState::FINISHED);
  handle->hasResultSet = true;
  TUniqueIdToTHandleIdentifier(query_ctx.query_id, exec_state->operation_secret(),
                               &handle->operationId);
  SetSuccess(status);
}

namespace {

// The seven metadata calls share one body: log, hand the request on, fill
// the handle. 'Field' selects the request's member of TMetadataOpRequest.
template <typename Req, typename Resp>
void RunMetadataCall(OrvexServer* server, const char* call, const std::string& request_text,
                     TMetadataOpcode::type opcode, hs2::TOperationType::type operation_type,
                     const Req& req, Resp* resp, void (TMetadataOpRequest::*set)(const Req&)) {
  VLOG(1) << call << "(): request=" << request_text;
  TMetadataOpRequest request;
  request.opcode = opcode;
  (request.*set)(WithoutSecret(req));
  // The session handle is passed separately, with its secret, because the copy inside the request
  // has had its secret cleared.
  server->ExecuteMetadataOp(req.sessionHandle.sessionId, request, &resp->operationHandle,
                            &resp->status);
  // Type and presence are set on failure too. The id is then still empty, so the handle names no
  // query and the log shows a malformed guid of 0 bytes.
  resp->operationHandle.operationType = operation_type;
  resp->__isset.operationHandle = true;
  VLOG(1) << call << "(): return_val=" << LogText(resp->status) << " "
          << LogText(resp->operationHandle);
}

}  // namespace

void OrvexServer::GetTypeInfo(hs2::TGetTypeInfoResp& resp, const hs2::TGetTypeInfoReq& req) {
  RunMetadataCall(this, "GetTypeInfo", SessionOnlyText("TGetTypeInfoReq", req),
                  TMetadataOpcode::GET_TYPE_INFO, hs2::TOperationType::GET_TYPE_INFO, req, &resp,
                  &TMetadataOpRequest::__set_get_type_info_req);
}

void OrvexServer::GetCatalogs(hs2::TGetCatalogsResp& resp, const hs2::TGetCatalogsReq& req) {
  RunMetadataCall(this, "GetCatalogs", SessionOnlyText("TGetCatalogsReq", req),
                  TMetadataOpcode::GET_CATALOGS, hs2::TOperationType::GET_CATALOGS, req, &resp,
                  &TMetadataOpRequest::__set_get_catalogs_req);
}

void OrvexServer::GetSchemas(hs2::TGetSchemasResp& resp, const hs2::TGetSchemasReq& req) {
  RunMetadataCall(this, "GetSchemas", LogText(req), TMetadataOpcode::GET_SCHEMAS,
                  hs2::TOperationType::GET_SCHEMAS, req, &resp,
                  &TMetadataOpRequest::__set_get_schemas_req);
}

void OrvexServer::GetTables(hs2::TGetTablesResp& resp, const hs2::TGetTablesReq& req) {
  RunMetadataCall(this, "GetTables", LogText(req), TMetadataOpcode::GET_TABLES,
                  hs2::TOperationType::GET_TABLES, req, &resp,
                  &TMetadataOpRequest::__set_get_tables_req);
}

void OrvexServer::GetTableTypes(hs2::TGetTableTypesResp& resp,
                                const hs2::TGetTableTypesReq& req) {
  RunMetadataCall(this, "GetTableTypes", SessionOnlyText("TGetTableTypesReq", req),
                  TMetadataOpcode::GET_TABLE_TYPES, hs2::TOperationType::GET_TABLE_TYPES, req,
                  &resp, &TMetadataOpRequest::__set_get_table_types_req);
}

void OrvexServer::GetColumns(hs2::TGetColumnsResp& resp, const hs2::TGetColumnsReq& req) {
  RunMetadataCall(this, "GetColumns", LogText(req), TMetadataOpcode::GET_COLUMNS,
                  hs2::TOperationType::GET_COLUMNS, req, &resp,
                  &TMetadataOpRequest::__set_get_columns_req);
}

void OrvexServer::GetFunctions(hs2::TGetFunctionsResp& resp, const hs2::TGetFunctionsReq& req) {
  RunMetadataCall(this, "GetFunctions", LogText(req), TMetadataOpcode::GET_FUNCTIONS,
                  hs2::TOperationType::GET_FUNCTIONS, req, &resp,
                  &TMetadataOpRequest::__set_get_functions_req);
}

// ---------------------------------------------------------------------------
// Result metadata, fetching and logs.

void OrvexServer::GetResultSetMetadata(hs2::TGetResultSetMetadataResp& resp,
                                       const hs2::TGetResultSetMetadataReq& req) {
  ScopedSessionState scoped(this);
  TUniqueId query_id;
  // Checks secret, user and session first; the locked look-up further down knows only the id.
  HS2_RETURN_IF_ERROR(&resp, TakeHs2Operation(req.operationHandle.operationId, &scoped,
                                              &query_id, nullptr));
  VLOG(1) << "GetResultSetMetadata(): query_id=" << PrintId(query_id);
  // The second look-up returns the state with its lock already held. It can come back null even
  // after the check above, since the query may have been closed in the meantime.
  std::shared_ptr<QueryExecState> exec_state = GetQueryExecState(query_id, true);
  if (exec_state == nullptr) {
    VLOG(1) << "GetResultSetMetadata(): invalid query handle";
    SetError(&resp.status, INVALID_QUERY_HANDLE);
    return;
  }
  {
    // adopt_lock takes over the lock that GetQueryExecState acquired and releases it at the end of
    // the block. Locking again here would hang on a mutex this thread already holds. 'exec_state'
    // is declared outside the block, so it outlives the guard.
    std::lock_guard<std::mutex> l(*exec_state->lock(), std::adopt_lock);
    const TResultSetMetadata* metadata = exec_state->result_metadata();
    // A statement without result columns leaves the schema unset and still answers success.
    if (!metadata->columns.empty()) {
      resp.__isset.schema = true;
      resp.schema.columns.resize(metadata->columns.size());
      for (size_t i = 0; i < metadata->columns.size(); ++i) {
        hs2::TColumnDesc& desc = resp.schema.columns[i];
        desc.columnName = metadata->columns[i].columnName;
        // Positions count from 0, in the order in which rows carry their values.
        desc.position = static_cast<int32_t>(i);
        desc.typeDesc.types.push_back(ColumnType(metadata->columns[i].columnType).ToHs2Type());
      }
    }
  }
  SetSuccess(&resp.status);
  VLOG(1) << "GetResultSetMetadata(): return_val=" << LogText(resp.status) << " with "
          << resp.schema.columns.size() << " columns";
}

void OrvexServer::FetchResults(hs2::TFetchResultsResp& resp, const hs2::TFetchResultsReq& req) {
  // Without a writer slot the rows are returned as objects in resp.results.
  FetchResults(resp, req, nullptr);
}

// Checks the call, settles the row count and leaves the work to FetchInternal. With 'wire_rows'
// the rows may come back in a writer instead of resp.results, so a caller has to look at both.
void OrvexServer::FetchResults(hs2::TFetchResultsResp& resp, const hs2::TFetchResultsReq& req,
                               std::unique_ptr<Hs2RowWriter>* wire_rows) {
  if (req.orientation != hs2::TFetchOrientation::FETCH_NEXT &&
      req.orientation != hs2::TFetchOrientation::FETCH_FIRST) {
    SetError(&resp.status, "Unsupported operation", SQLSTATE_OPTIONAL_FEATURE_NOT_IMPLEMENTED);
    return;
  }
  const bool fetch_first = req.orientation == hs2::TFetchOrientation::FETCH_FIRST;
  TUniqueId query_id;
  // Only the secret and the user are checked here; FetchInternal takes the session itself.
  HS2_RETURN_IF_ERROR(&resp, TakeHs2Operation(req.operationHandle.operationId, nullptr,
                                              &query_id, nullptr));
  VLOG(3) << "FetchResults(): query_id=" << PrintId(query_id) << " fetch_size=" << req.maxRows;
  // The count is the low 32 bits of the request's; none (0 or less) or one
  // above the server's per-call maximum fetches up to that maximum.
  int32_t fetch_size = static_cast<int32_t>(static_cast<uint32_t>(req.maxRows));
  // With a maximum of 1024, a request for 5000 rows, for 0 or for -1 fetches up to 1024, and one
  // for 100 stays 100. A maxRows of 2^32 + 1 counts as 1, as only its low 32 bits are kept. With a
  // flag of 0 or less the number goes through unchanged.
  if (FLAGS_max_local_rows_per_fetch > 0 &&
      (fetch_size <= 0 || fetch_size > FLAGS_max_local_rows_per_fetch)) {
    fetch_size = FLAGS_max_local_rows_per_fetch;
  }
  Status status = FetchInternal(query_id, fetch_size, fetch_first, &resp, wire_rows);
  // Rows lie either in the writer or in resp.results, so the log line adds the two counts.
  const int64_t wire_count =
      wire_rows != nullptr && *wire_rows != nullptr ? (*wire_rows)->num_rows() : 0;
  VLOG(3) << "FetchResults(): #results=" << resp.results.rows.size() + wire_count
          << " has_more=" << (resp.hasMoreRows ? "true" : "false");
  if (!status.ok()) {
    // Drops a partly filled writer, so an error reply carries no rows from it.
    if (wire_rows != nullptr) wire_rows->reset();
    // Only a refused restart leaves the statement as it was; any other
    // failure ends it, since its rows can no longer be trusted complete.
    if (!status.IsRecoverableError()) UnregisterQuery(query_id, nullptr);
    SetError(&resp.status, status);
    return;
  }
  SetSuccess(&resp.status);
}

// Fetches the next rows of a query whose handle the caller has already checked; only the id is
// looked up here. Rows go to 'wire_rows' or to 'fetch_results', while offset and hasMoreRows are
// set in the response in both cases.
Status OrvexServer::FetchInternal(const TUniqueId& query_id, int32_t fetch_size,
                                  bool fetch_first, hs2::TFetchResultsResp* fetch_results,
                                  std::unique_ptr<Hs2RowWriter>* wire_rows) {
  // Looked up anew, since the query may have been closed after FetchResults checked the handle.
  std::shared_ptr<QueryExecState> exec_state = GetQueryExecState(query_id, false);
  if (exec_state == nullptr) return Status(INVALID_QUERY_HANDLE, true);
  ScopedSessionState scoped(this);
  RETURN_IF_ERROR(scoped.WithSession(exec_state->session_id()));

  // fetch_rows_lock is taken before the query's lock; code that took them the other way round
  // could deadlock with a fetch. Both are held across FetchRows, so two fetches of one query run
  // one after the other and neither sees the other's row position half changed.
  std::lock_guard<std::mutex> fetch_lock(*exec_state->fetch_rows_lock());
  std::lock_guard<std::mutex> l(*exec_state->lock());
  if (exec_state->query_state() == quendle::QueryState::EXCEPTION) {
    // A failed query hands its own error to the fetch, so the client learns why it failed.
    return exec_state->query_status();
  }
  if (exec_state->num_rows_fetched() == 0) {
    exec_state->query_events()->MarkEvent("First row fetched");
  }
  if (fetch_first) RETURN_IF_ERROR(exec_state->RestartFetch());
  // Read after a possible restart and before FetchRows, so it is the position of this reply's
  // first row: with 1000 rows already fetched, the next reply starts at offset 1000.
  fetch_results->results.startRowOffset = exec_state->num_rows_fetched();
  const TResultSetMetadata& metadata = *exec_state->result_metadata();
  if (wire_rows != nullptr && !exec_state->has_result_cache()) {
    // Straight into wire bytes; a cache keeps the rows as objects.
    std::vector<TColumnType> types;
    types.reserve(metadata.columns.size());
    for (const auto& column : metadata.columns) types.push_back(column.columnType);
    // The writer belongs to the caller's pointer and the result set only writes into it, so the
    // encoded rows outlive this block.
    wire_rows->reset(new Hs2RowWriter(types));
    Hs2WireRowSet result_set(metadata, wire_rows->get());
    RETURN_IF_ERROR(exec_state->FetchRows(fetch_size, &result_set));
  } else {
    // Writes directly into the response's row set; no rows are copied afterwards.
    TRowQueryResultSet result_set(metadata, &fetch_results->results);
    RETURN_IF_ERROR(exec_state->FetchRows(fetch_size, &result_set));
  }
  // Set for the wire path as well, although resp.results then holds no rows.
  fetch_results->__isset.results = true;
  // Read after FetchRows, which may just have reached the end of the rows.
  fetch_results->__set_hasMoreRows(!exec_state->eos());
  return Status::OK;
}

void OrvexServer::GetLog(hs2::TGetLogResp& resp, const hs2::TGetLogReq& req) {
  ScopedSessionState scoped(this);
  TUniqueId query_id;
  std::shared_ptr<QueryExecState> exec_state;
  HS2_RETURN_IF_ERROR(&resp, TakeHs2Operation(req.operationHandle.operationId, &scoped,
                                              &query_id, &exec_state));
  Coordinator* coord;
  {
    // The coordinator is made under the query's lock; its progress and
    // error log have locks of their own.
    std::lock_guard<std::mutex> l(*exec_state->lock());
    coord = exec_state->coord();
  }
  // The order is progress, analysis warnings, error log. Newlines go between warnings, so with two
  // of them the text runs progress, first warning, second warning, each on its own line.
  std::stringstream log;
  // There may be no coordinator, as with a statement that needs none or has not got that far; the
  // log then has the warnings alone.
  if (coord != nullptr) log << coord->progress().ToString() << "\n";
  const std::vector<std::string>& warnings = exec_state->GetAnalysisWarnings();
  for (size_t i = 0; i < warnings.size(); ++i) {
    if (i > 0) log << "\n";
    log << warnings[i];
  }
  if (coord != nullptr) log << coord->GetErrorLog();
  resp.log = log.str();
  SetSuccess(&resp.status);
}

// The daemon issues no delegation tokens.
void OrvexServer::GetDelegationToken(hs2::TGetDelegationTokenResp& resp,
                                     const hs2::TGetDelegationTokenReq&) {
  // The null argument leaves the SQLSTATE out of this reply.
  SetError(&resp.status, "Not implemented", nullptr);
}

void OrvexServer::CancelDelegationToken(hs2::TCancelDelegationTokenResp& resp,
                                        const hs2::TCancelDelegationTokenReq&) {
  SetError(&resp.status, "Not implemented", nullptr);
}

void OrvexServer::RenewDelegationToken(hs2::TRenewDelegationTokenResp& resp,
                                       const hs2::TRenewDelegationTokenReq&) {
  SetError(&resp.status, "Not implemented", nullptr);
}

// ---------------------------------------------------------------------------
// Values into HiveServer2 rows.

namespace {

// A member's value from a slot (null: NULL). Slots of a row are packed, so
// values are loaded by copy, never through a typed pointer.
template <typename Member, typename T>
Member FromSlot(const void* value) {
  // A member returned without a value is how a NULL is sent: the column's type is still known from
  // which member is set.
  Member member;
  if (value != nullptr) member.__set_value(LoadSlot<T>(value));
  return member;
}

// A member's value from a planner field, when that is set.
template <typename Member, typename Field>
Member FromField(bool field_set, const Field& field) {
  Member member;
  if (field_set) member.__set_value(field);
  return member;
}

}  // namespace

// Converts an evaluated slot. TColumnValue is a union, so one member is set for each value, NULL
// included: an INT 7 gives i32Val with value 7, and a NULL INT gives i32Val with no value inside.
// A null 'value' pointer stands for NULL.
void OrvexServer::ExprValueToHiveServer2TColumnValue(const void* value, const TColumnType& type,
                                                     hs2::TColumnValue* out) {
  auto& isset = out->__isset;
  switch (type.type) {
    case TPrimitiveType::NULL_TYPE:
      // There is no value to load for this type, so the pointer is not looked at.
      isset.boolVal = true;
      break;
    case TPrimitiveType::BOOLEAN:
      isset.boolVal = true;
      // The slot is read as a byte, and any nonzero byte counts as true; loading a bool from a
      // byte other than 0 or 1 would be undefined.
      if (value != nullptr) out->boolVal.__set_value(LoadSlot<uint8_t>(value) != 0);
      break;
    case TPrimitiveType::TINYINT:
      out->__set_byteVal(FromSlot<hs2::TByteValue, int8_t>(value));
      break;
    case TPrimitiveType::SMALLINT:
      out->__set_i16Val(FromSlot<hs2::TI16Value, int16_t>(value));
      break;
    case TPrimitiveType::INT:
      out->__set_i32Val(FromSlot<hs2::TI32Value, int32_t>(value));
      break;
    case TPrimitiveType::BIGINT:
      out->__set_i64Val(FromSlot<hs2::TI64Value, int64_t>(value));
      break;
    case TPrimitiveType::FLOAT:
      // HiveServer2 has no float member, so the value is widened. The client sees the float's
      // exact value: 0.1 stored as FLOAT arrives as about 0.10000000149.
      out->__set_doubleVal(FromSlot<hs2::TDoubleValue, float>(value));
      break;
    case TPrimitiveType::DOUBLE:
      out->__set_doubleVal(FromSlot<hs2::TDoubleValue, double>(value));
      break;
    case TPrimitiveType::STRING:
      isset.stringVal = true;
      if (value != nullptr) {
        const StringValue s = LoadSlot<StringValue>(value);
        // Copied by length, so embedded NUL bytes survive and the row does not depend on the
        // slot's memory after the call.
        out->stringVal.value.assign(s.ptr, s.len);
        out->stringVal.__isset.value = true;
      }
      break;
    default: {
      // DECIMAL with its scale, TIMESTAMP, CHAR (held inline, its declared
      // length) and the types without a member of their own: their text.
      isset.stringVal = true;
      if (value != nullptr) {
        // ColumnType carries the scale and length that the text form needs, beyond the bare
        // primitive type.
        Hs2ValueText(value, ColumnType(type), &out->stringVal.value);
        out->stringVal.__isset.value = true;
      }
      break;
    }
  }
}

// The counterpart for rows that arrive as Thrift values instead of slots. Here a NULL is a
// TColumnValue whose matching field is unset, and it again gives a member without a value. A field
// of another type than the column's is ignored, so such a value reads as NULL.
void OrvexServer::TColumnValueToHiveServer2TColumnValue(const TColumnValue& v,
                                                        const TColumnType& type,
                                                        hs2::TColumnValue* out) {
  auto& isset = out->__isset;
  switch (type.type) {
    case TPrimitiveType::NULL_TYPE:
      // Declared BOOLEAN_TYPE by the result metadata, as an evaluated NULL.
      isset.boolVal = true;
      break;
    case TPrimitiveType::BOOLEAN:
      out->__set_boolVal(FromField<hs2::TBoolValue>(v.__isset.bool_val, v.bool_val));
      break;
    case TPrimitiveType::TINYINT:
      out->__set_byteVal(FromField<hs2::TByteValue>(v.__isset.byte_val, v.byte_val));
      break;
    case TPrimitiveType::SMALLINT:
      out->__set_i16Val(FromField<hs2::TI16Value>(v.__isset.short_val, v.short_val));
      break;
    case TPrimitiveType::INT:
      out->__set_i32Val(FromField<hs2::TI32Value>(v.__isset.int_val, v.int_val));
      break;
    case TPrimitiveType::BIGINT:
      out->__set_i64Val(FromField<hs2::TI64Value>(v.__isset.long_val, v.long_val));
      break;
    case TPrimitiveType::FLOAT:
    case TPrimitiveType::DOUBLE:
      // Both types travel in double_val, so no widening is needed here.
      out->__set_doubleVal(FromField<hs2::TDoubleValue>(v.__isset.double_val, v.double_val));
      break;
    case TPrimitiveType::BINARY:
      // The bytes may come in either field. binary_val is preferred; without it string_val is
      // used, and with neither set the result is a NULL string.
      if (v.__isset.binary_val) {
        out->__set_stringVal(FromField<hs2::TStringValue>(true, v.binary_val));
      } else {
        out->__set_stringVal(FromField<hs2::TStringValue>(v.__isset.string_val, v.string_val));
      }
      break;
    default:
      // TIMESTAMP, STRING, CHAR, DECIMAL and the date types are the value's
      // text; an unknown type still sets one member, or the row could not
      // be written and the client would lose its connection.
      out->__set_stringVal(FromField<hs2::TStringValue>(v.__isset.string_val, v.string_val));
      break;
  }
}

// Estimates the memory of one row: the row object, each column value and its string buffer.
// Capacity is counted instead of length because that is what the string has reserved, so the
// figure can exceed the text's size.
int64_t OrvexServer::RowByteSize(const hs2::TRow& row) {
  int64_t bytes = sizeof(hs2::TRow);
  for (const hs2::TColumnValue& value : row.colVals) {
    bytes += sizeof(hs2::TColumnValue) + value.stringVal.value.capacity();
  }
  return bytes;
}

// Borrows the row set, which must outlive this object. FetchInternal passes the one inside the
// response.
OrvexServer::TRowQueryResultSet::TRowQueryResultSet(const TResultSetMetadata& metadata,
                                                    hs2::TRowSet* rowset)
  : metadata_(metadata), result_set_(rowset) {}

// Owns its row set, for use as a result cache. result_set_ points at the owned one, so the other
// methods work the same way for both constructors.
OrvexServer::TRowQueryResultSet::TRowQueryResultSet(const TResultSetMetadata& metadata)
  : metadata_(metadata), owned_result_set_(new hs2::TRowSet()) {
  result_set_ = owned_result_set_.get();
}

Status OrvexServer::TRowQueryResultSet::AddOneRow(const std::vector<void*>& row,
                                                  const std::vector<int>& scales) {
  const size_t num_col = row.size();
  // Tested before a row is appended, so a mismatch leaves the set as it was and no half-built row
  // is sent.
  if (num_col != metadata_.columns.size()) return WrongWidth(num_col, metadata_.columns.size());
  result_set_->rows.emplace_back();
  // The reference is good only until the next row is appended, which may move the vector's
  // storage.
  hs2::TRow& trow = result_set_->rows.back();
  trow.colVals.resize(num_col);
  for (size_t i = 0; i < num_col; ++i) {
    // Types come from the result metadata and not from the slot, which has no type of its own.
    ExprValueToHiveServer2TColumnValue(row[i], metadata_.columns[i].columnType,
                                       &trow.colVals[i]);
  }
  return Status::OK;
}

// The same steps for rows already in Thrift form; the width rule is the same, but values go
// through the other converter.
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

// Copies a range of rows out of another set and returns how many were copied. 'other' must really
// be of this class, since the cast is unchecked. It must also be a different object, because a
// vector may not insert a range of itself.
int OrvexServer::TRowQueryResultSet::AddRows(const QueryResultSet* other, int start,
                                             int count) {
  const TRowQueryResultSet* o = static_cast<const TRowQueryResultSet*>(other);
  const std::vector<hs2::TRow>& rows = o->result_set_->rows;
  // The iterators below rely on this length: start + k must not pass the end of the source rows.
  size_t k = RangeLength(rows.size(), start, count);
  if (k == 0) return 0;
  result_set_->rows.insert(result_set_->rows.end(), rows.begin() + start,
                           rows.begin() + start + k);
  return static_cast<int>(k);
}

// Adds up RowByteSize over the chosen rows. It walks every one of them and each of their columns,
// so the cost grows with the range.
int64_t OrvexServer::TRowQueryResultSet::BytesSize(int start, int count) {
  size_t k = RangeLength(result_set_->rows.size(), start, count);
  int64_t bytes = 0;
  for (size_t i = 0; i < k; ++i) bytes += RowByteSize(result_set_->rows[start + i]);
  return bytes;
}

}  // namespace orvex
