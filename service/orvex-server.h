// Copyright (c) the Orvex developers.
//
// The query daemon's server object: the one object through which every
// client call (Quendle with its OrvexService calls, HiveServer2) and every
// backend call (the internal service) of the daemon passes, and the
// connection handler of the two client servers. It owns the session
// registry, the map from client connections to their sessions, the
// registered queries, the fragment instances running here and the daemon's
// default query options.
//
// Lock order, outer to inner: connection_sessions_lock_, session_map_lock_,
// a session's lock, then query_map_lock_; fragment_map_lock_ is taken alone.

#ifndef ORVEX_SERVICE_ORVEX_SERVER_H
#define ORVEX_SERVICE_ORVEX_SERVER_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <gflags/gflags_declare.h>

#include "common/status.h"
#include "generated/OrvexHiveServer2Service.h"
#include "generated/OrvexInternalService.h"
#include "generated/OrvexService.h"
#include "generated/ExecStats_types.h"
#include "generated/Quendle_types.h"
#include "generated/StatestoreService_types.h"
#include "rpc/thrift-server.h"
#include "runtime/timestamp-value.h"
#include "service/expiry-clock.h"
#include "util/hash-util.h"

DECLARE_int32(quendle_port);
DECLARE_int32(hs2_port);
DECLARE_int32(be_port);
DECLARE_string(be_bind_address);
DECLARE_int32(idle_session_timeout);
DECLARE_int32(idle_query_timeout);
DECLARE_int32(query_log_size);
DECLARE_string(local_nodemanager_url);
DECLARE_string(authorized_proxy_user_config);
DECLARE_string(default_query_options);
DECLARE_int32(catalog_update_wait_timeout_s);

namespace orvex {

template <typename T>
class ThreadPool;
class BackendService;
class ExecEnv;
class QuerySchedule;
class Frontend;
class ProfileArchive;
class SimpleLogger;
class Thread;
class TMetadataOpRequest;
class Webserver;
class Hs2RowWriter;
class TExecRequest;

class TCatalogUpdateResult;

namespace hs2 = apache::hive::service::cli::thrift;

// A client's text for a log line: clipped, control bytes escaped.
std::string LogText(const std::string& text);

// The names of the two client servers; ConnectionStart tells the Quendle
// server's connections by the first.
extern const char* const QUENDLE_SERVER_NAME;
extern const char* const HS2_SERVER_NAME;

// One work item of the cancellation pool.
class CancellationWork {
 public:
  CancellationWork(const TUniqueId& query_id, const Status& cause, bool unregister)
    : query_id_(query_id), cause_(cause), unregister_(unregister) {}
  CancellationWork() : unregister_(false) {}

  const TUniqueId& query_id() const { return query_id_; }
  const Status& cause() const { return cause_; }
  // True: unregister the query (which cancels it first); false: cancel it.
  bool unregister() const { return unregister_; }

 private:
  TUniqueId query_id_;
  Status cause_;
  bool unregister_;
};

struct TUniqueIdHash {
  size_t operator()(const TUniqueId& id) const {
    return HashUtil::Hash(&id.lo, sizeof(id.lo), static_cast<uint32_t>(id.hi));
  }
};

class OrvexServer : public OrvexServiceIf,
                    public OrvexHiveServer2ServiceIf,
                    public OrvexInternalServiceIf,
                    public ThriftServer::ConnectionHandlerIf {
 public:
  // One client's conversation with the daemon. Shared by the registry and
  // the calls and queries that use it.
  struct SessionState {
    TSessionType::type session_type = TSessionType::QUENDLE;
    TimestampValue start_time;
    std::string connected_user;
    std::string do_as_user;
    TNetworkAddress network_address;
    // Drawn at the start, never shown: a HiveServer2 handle names the
    // session only together with it, since session ids appear on pages and
    // in logs.
    TUniqueId secret;

    // Guards everything below and connected_user.
    std::mutex lock;
    bool closed = false;
    bool expired = false;
    std::string database = "default";
    TQueryOptions default_query_options;
    std::unordered_set<TUniqueId, TUniqueIdHash> inflight_queries;
    // When a call last released the session (milliseconds since the epoch),
    // for messages and pages.
    int64_t last_accessed_ms = 0;
    // The same moment on the server's monotonic clock: what expiry decides on.
    int64_t last_accessed_mono_ms = 0;
    // Client calls using the session now.
    int32_t ref_count = 0;

    // The wire form; 'delegated_user' only when there is one.
    void ToThrift(const TUniqueId& session_id, TSessionState* session);
  };

  // One statement's execution state (service/query-exec-state.h) and the
  // builders of fetched rows (service/query-result-set.h).
  class QueryExecState;
  class QueryResultSet;
  class TRowQueryResultSet;
  class AsciiQueryResultSet;

  // What the query log keeps of an unregistered query, and what the query
  // pages show of a running one. Copied whole.
  struct QueryStateRecord {
    // Pretty-printed with an empty prefix; only when the profile is copied.
    std::string profile_str;
    // The profile's archive string as it stood when the record was made;
    // only when the profile is copied. Compressed on its first read.
    std::shared_ptr<const ProfileArchive> encoded_profile;
    TUniqueId id;
    std::string effective_user;
    // The user of the session that registered the query.
    std::string connected_user;
    // The session's database when the query ran.
    std::string default_db;
    std::string stmt;
    TStmtType::type stmt_type = TStmtType::QUERY;
    bool has_coord = false;
    // Scan ranges done and in all, from the coordinator (only with one).
    int64_t num_complete_fragments = 0;
    int64_t total_fragments = 0;
    int64_t num_rows_fetched = 0;
    quendle::QueryState::type query_state = quendle::QueryState::CREATED;
    // "OK" or the first error's text.
    std::string query_status;
    TimestampValue start_time;
    TimestampValue end_time;
    // The coordinator's execution summary; only in archived records.
    TExecSummary exec_summary;
    // The labels of the query's timeline, in order.
    std::vector<std::string> event_labels;

    QueryStateRecord() = default;
    // Takes the query's lock (never call it with that lock or
    // query_map_lock_ held). With 'copy_profile' (the archive, after the
    // statement's end) the profile is printed and 'encoded_profile'
    // (taken here when null) kept.
    QueryStateRecord(QueryExecState& exec_state, bool copy_profile = false,
                     std::shared_ptr<const ProfileArchive> encoded_profile = nullptr);

    // The archive string, "" when the profile was not copied.
    const std::string& encoded_profile_str() const;

    // Orders by start time, ties by query id.
    bool operator()(const QueryStateRecord& lhs, const QueryStateRecord& rhs) const;
  };

  // Significant digits of floating-point values in Quendle lines.
  static const int ASCII_PRECISION = 16;

  // SQLSTATEs of client errors.
  static const char* const SQLSTATE_SYNTAX_ERROR_OR_ACCESS_VIOLATION;
  static const char* const SQLSTATE_GENERAL_ERROR;
  static const char* const SQLSTATE_OPTIONAL_FEATURE_NOT_IMPLEMENTED;

  // A fresh random (version-4 UUID) id; safe from any thread.
  static void NewRandomId(TUniqueId* id);

  // HiveServer2 handle identifiers: 16 bytes each, read as two
  // little-endian 64-bit halves. A malformed one leaves the ids unchanged.
  static Status THandleIdentifierToTUniqueId(const hs2::THandleIdentifier& handle,
                                             TUniqueId* unique_id, TUniqueId* secret);
  static void TUniqueIdToTHandleIdentifier(const TUniqueId& unique_id, const TUniqueId& secret,
                                           hs2::THandleIdentifier* handle);
  static hs2::TOperationState::type QueryStateToTOperationState(
      quendle::QueryState::type query_state);

  // Value conversions into HiveServer2 column values, by the column's wire
  // type; a null value pointer (or an unset planner value) is NULL.
  static void ExprValueToHiveServer2TColumnValue(const void* value, const TColumnType& type,
                                                 hs2::TColumnValue* hs2_col_val);
  static void TColumnValueToHiveServer2TColumnValue(const TColumnValue& col_val,
                                                    const TColumnType& type,
                                                    hs2::TColumnValue* hs2_col_val);
  // The estimated memory of one HiveServer2 row.
  static int64_t RowByteSize(const hs2::TRow& row);

  // Holds one session in use for the length of one client call.
  class ScopedSessionState {
   public:
    explicit ScopedSessionState(OrvexServer* server) : server_(server) {}
    ~ScopedSessionState();
    ScopedSessionState(const ScopedSessionState&) = delete;
    ScopedSessionState& operator=(const ScopedSessionState&) = delete;

    // Once per guard.
    Status WithSession(const TUniqueId& session_id,
                       std::shared_ptr<SessionState>* session = nullptr);

   private:
    OrvexServer* const server_;
    std::shared_ptr<SessionState> session_;
  };

  // All start-up checks run here; a fatal configuration problem ends the
  // process (exit code 1) after an ERROR line.
  explicit OrvexServer(ExecEnv* exec_env);
  // Does not stop the threads the constructor started: in the daemon it
  // runs only after serving has ended.
  ~OrvexServer() override;

  OrvexServer(const OrvexServer&) = delete;
  OrvexServer& operator=(const OrvexServer&) = delete;

  // Quendle and OrvexService calls (service/orvex-quendle-server.cc). Each
  // works on the session of the calling connection and raises its errors
  // as QuendleException with a SQLSTATE; a call that declares no such
  // exception reaches the client as the library's default application
  // exception. With client authentication a handle names only statements
  // registered by a connection of the same user.
  void query(quendle::QueryHandle& handle, const quendle::Query& query) override;
  void executeAndWait(quendle::QueryHandle& handle, const quendle::Query& query,
                      const std::string& client_ctx) override;
  void explain(quendle::QueryExplanation& explanation, const quendle::Query& query) override;
  void fetch(quendle::Results& results, const quendle::QueryHandle& handle, bool start_over,
             int32_t fetch_size) override;
  quendle::QueryState::type get_state(const quendle::QueryHandle& handle) override;
  void get_results_metadata(quendle::ResultsMetadata& metadata,
                            const quendle::QueryHandle& handle) override;
  void echo(std::string& echo_string, const std::string& input) override;
  void dump_config(std::string& config) override;
  void get_log(std::string& log, const std::string& context) override;
  void get_default_configuration(std::vector<quendle::ConfigVariable>& configurations,
                                 bool include_hadoop) override;
  void close(const quendle::QueryHandle& handle) override;
  void clean(const std::string& log_context) override;
  void Cancel(TStatus& status, const quendle::QueryHandle& query_id) override;
  void ResetCatalog(TStatus& status) override;
  void ResetTable(TStatus& status, const TResetTableReq& request) override;
  void GetRuntimeProfile(std::string& profile_output,
                         const quendle::QueryHandle& query_id) override;
  void CloseInsert(TInsertResult& insert_result, const quendle::QueryHandle& handle) override;
  void PingOrvexService(TPingOrvexServiceResp& return_val) override;
  void GetExecSummary(TExecSummary& result, const quendle::QueryHandle& handle) override;

  // Steps of the Quendle calls.
  [[noreturn]] static void RaiseQuendleException(const std::string& message,
                                                 const char* sql_state);
  static void TUniqueIdToQueryHandle(const TUniqueId& query_id, quendle::QueryHandle* handle);
  // A handle text that does not read whole gives an id naming no query.
  static void QueryHandleToTUniqueId(const quendle::QueryHandle& handle, TUniqueId* query_id);
  // A statement's context from a Quendle query on the calling connection's
  // session: the daemon's default options with the query's configuration
  // entries, the session (whose user, when empty, the query names).
  Status QueryToTQueryContext(const quendle::Query& query, TQueryCtx* query_ctx);
  // query and executeAndWait up to the statement's start: the session of
  // the connection, the context, Execute, RUNNING; raises their errors.
  std::shared_ptr<QueryExecState> StartQuendleQuery(const quendle::Query& query);
  // Up to 'fetch_size' rows as text lines; 'start_over' is never set.
  Status FetchInternal(const TUniqueId& query_id, bool start_over, int32_t fetch_size,
                       quendle::Results* query_results);
  // The rows each partition of an INSERT got; the query is unregistered.
  Status CloseInsertInternal(const TUniqueId& query_id, TInsertResult* insert_result);

  // HiveServer2 calls (service/orvex-hs2-server.cc). None throws: every
  // error is an ERROR_STATUS with its text and SQLSTATE. A session is named
  // by its id together with its secret, an operation by its query id
  // together with the operation's own secret; with client authentication
  // the calling connection's user must be the session's connected user.
  // Calls made by the daemon itself (no serving connection) skip that last
  // check.
  void OpenSession(hs2::TOpenSessionResp& resp, const hs2::TOpenSessionReq& req) override;
  void CloseSession(hs2::TCloseSessionResp& resp, const hs2::TCloseSessionReq& req) override;
  void GetInfo(hs2::TGetInfoResp& resp, const hs2::TGetInfoReq& req) override;
  void ExecuteStatement(hs2::TExecuteStatementResp& resp,
                        const hs2::TExecuteStatementReq& req) override;
  void GetTypeInfo(hs2::TGetTypeInfoResp& resp, const hs2::TGetTypeInfoReq& req) override;
  void GetCatalogs(hs2::TGetCatalogsResp& resp, const hs2::TGetCatalogsReq& req) override;
  void GetSchemas(hs2::TGetSchemasResp& resp, const hs2::TGetSchemasReq& req) override;
  void GetTables(hs2::TGetTablesResp& resp, const hs2::TGetTablesReq& req) override;
  void GetTableTypes(hs2::TGetTableTypesResp& resp, const hs2::TGetTableTypesReq& req) override;
  void GetColumns(hs2::TGetColumnsResp& resp, const hs2::TGetColumnsReq& req) override;
  void GetFunctions(hs2::TGetFunctionsResp& resp, const hs2::TGetFunctionsReq& req) override;
  void GetOperationStatus(hs2::TGetOperationStatusResp& resp,
                          const hs2::TGetOperationStatusReq& req) override;
  void CancelOperation(hs2::TCancelOperationResp& resp,
                       const hs2::TCancelOperationReq& req) override;
  void CloseOperation(hs2::TCloseOperationResp& resp, const hs2::TCloseOperationReq& req) override;
  void GetResultSetMetadata(hs2::TGetResultSetMetadataResp& resp,
                            const hs2::TGetResultSetMetadataReq& req) override;
  void FetchResults(hs2::TFetchResultsResp& resp, const hs2::TFetchResultsReq& req) override;
  // The same for the wire: with 'wire_rows', a statement without a result
  // cache gets its rows written into a new Hs2RowWriter there (left empty
  // on an error, and for rows that go into the response's objects).
  void FetchResults(hs2::TFetchResultsResp& resp, const hs2::TFetchResultsReq& req,
                    std::unique_ptr<Hs2RowWriter>* wire_rows);
  void GetLog(hs2::TGetLogResp& resp, const hs2::TGetLogReq& req) override;
  void GetDelegationToken(hs2::TGetDelegationTokenResp& resp,
                          const hs2::TGetDelegationTokenReq& req) override;
  void CancelDelegationToken(hs2::TCancelDelegationTokenResp& resp,
                             const hs2::TCancelDelegationTokenReq& req) override;
  void RenewDelegationToken(hs2::TRenewDelegationTokenResp& resp,
                            const hs2::TRenewDelegationTokenReq& req) override;

  // The internal service: the daemon's BackendService (fragment instances
  // started once per id, reports routed to the coordinator that registered
  // its query there; a query registered here without a coordinator has
  // none, so its reports get the unknown-query answer).
  void ExecPlanFragment(TExecPlanFragmentResult& return_val,
                        const TExecPlanFragmentParams& params) override;
  void ReportExecStatus(TReportExecStatusResult& return_val,
                        const TReportExecStatusParams& params) override;
  void CancelPlanFragment(TCancelPlanFragmentResult& return_val,
                          const TCancelPlanFragmentParams& params) override;
  void TransmitData(TTransmitDataResult& return_val, const TTransmitDataParams& params) override;

  // A Quendle connection gets its session here; other servers' connections
  // get none.
  void ConnectionStart(const ThriftServer::ConnectionContext& connection_context) override;
  // Closes every session opened over the connection.
  void ConnectionEnd(const ThriftServer::ConnectionContext& connection_context) override;

  // Runs a HiveServer2 metadata request as a query that is finished when
  // this returns; fills the handle and the status.
  void ExecuteMetadataOp(const hs2::THandleIdentifier& session_handle,
                         const TMetadataOpRequest& request, hs2::TOperationHandle* handle,
                         hs2::TStatus* status);
  // Up to 'fetch_size' rows of the query appended to 'fetch_results'.
  Status FetchInternal(const TUniqueId& query_id, int32_t fetch_size, bool fetch_first,
                       hs2::TFetchResultsResp* fetch_results,
                       std::unique_ptr<Hs2RowWriter>* wire_rows = nullptr);
  // The query context of a statement of 'session': its text, the session,
  // the session's options with the statement's overlay.
  Status TExecuteStatementReqToTQueryContext(const hs2::TExecuteStatementReq& execute_request,
                                             const TUniqueId& session_id,
                                             const std::shared_ptr<SessionState>& session,
                                             TQueryCtx* query_ctx);

  // The registered session, marked in use with 'mark_active'.
  Status GetSessionState(const TUniqueId& session_id,
                         std::shared_ptr<SessionState>* session_state, bool mark_active = false);
  // Releases one mark taken by GetSessionState with 'mark_active'.
  void MarkSessionInactive(std::shared_ptr<SessionState> session);

  // Registers 'session' under 'session_id' as opened over the connection
  // 'connection_id' (ConnectionStart and the HiveServer2 OpenSession).
  void RegisterSession(const TUniqueId& session_id, const TUniqueId& connection_id,
                       const std::shared_ptr<SessionState>& session);

  // Closes a session: out of the registry, marked closed, its queries
  // unregistered with the cause "Session closed".
  Status CloseSessionInternal(const TUniqueId& session_id, bool ignore_if_absent);

  // Whether 'user' may delegate to 'do_as_user' (--authorized_proxy_user_config).
  Status AuthorizeProxyUser(const std::string& user, const std::string& do_as_user);

  // Unregisters every in-flight query of the session, synchronously.
  void CancelSessionQueries(std::shared_ptr<SessionState> session);

  // The execution path both client front-ends share:
  //   Execute -> (wait thread) Wait -> FetchRows under the statement's fetch
  //   lock and query lock -> UnregisterQuery; CancelInternal from any thread.
  // Execute completes 'query_ctx' (PrepareQueryContext), registers the query
  // with its session, plans it and starts it. On success the query is
  // registered and the caller holds its state; on a failure nothing stays
  // registered ('exec_state' may still hold the state).
  Status Execute(TQueryCtx* query_ctx, std::shared_ptr<SessionState> session_state,
                 std::shared_ptr<QueryExecState>* exec_state);
  // The server-side fields of a query context: pid, local time, the
  // coordinator's address and a fresh random query id.
  void PrepareQueryContext(TQueryCtx* query_ctx);
  Status RegisterQuery(std::shared_ptr<SessionState> session_state,
                       const std::shared_ptr<QueryExecState>& exec_state);
  // The single end of every registered query: cancels it, drops it from
  // the registries, finishes and archives it. False when it is not
  // registered. Must not be called with the query's lock held.
  bool UnregisterQuery(const TUniqueId& query_id, const Status* cause = nullptr);
  // The body of a statement's wait thread.
  void Wait(std::shared_ptr<QueryExecState> exec_state);
  // Runs Wait on a kept thread (at once on the caller's for a statement
  // found empty at planning, which has nothing to wait for). A statement
  // whose wait cannot start is failed with the reason, so its client sees
  // an error instead of a statement that never finishes.
  void StartWait(const std::shared_ptr<QueryExecState>& exec_state);
  // One wait task fewer (ended, or never started); wakes EndWaits at 0.
  void EndOneWait();
  // Until no wait task runs; statements still registered are cancelled so
  // that their waits end.
  void EndWaits();
  // Empty when 'query_id' is not registered. With 'lock' the query's lock
  // is held on return (the caller releases it); the lookup waits for a
  // query being planned without holding the registry's lock meanwhile.
  std::shared_ptr<QueryExecState> GetQueryExecState(const TUniqueId& query_id, bool lock);
  bool GetSessionIdForQuery(const TUniqueId& query_id, TUniqueId* session_id);
  // Cancels a registered query; 'cause' null: the client's cancel.
  Status CancelInternal(const TUniqueId& query_id, const Status* cause = nullptr);
  // Queues the unregistration of every in-flight query of the session.
  void CancelSessionQueriesAsync(std::shared_ptr<SessionState> session,
                                 const std::string& cause_msg);
  // The cancellation pool's work function.
  void CancelFromThreadPool(uint32_t thread_id, const CancellationWork& cancellation_work);
  // Queues the cancellation of every registered query with fragment
  // instances on one of 'lost' backends ("Cancelled due to unreachable
  // orvexd(s): " + their host:port joined by ", "); returns how many.
  int CancelQueriesOnBackends(const std::vector<TNetworkAddress>& lost);

  // The statestore callbacks (service/orvex-server-callbacks.cc). Both run
  // on the subscriber's thread, one update at a time.
  typedef std::map<std::string, TTopicDelta> TopicDeltaMap;
  // "catalog-update": applies each delta to the planner's catalog cache and
  // wakes the statements waiting for a catalog version.
  void CatalogUpdateCallback(const TopicDeltaMap& incoming_topic_deltas,
                             std::vector<TTopicDelta>* subscriber_topic_updates);
  // "orvex-membership": keeps the known backends and cancels the queries
  // of those that left.
  void MembershipCallback(const TopicDeltaMap& incoming_topic_deltas,
                          std::vector<TTopicDelta>* subscriber_topic_updates);
  // After a catalog operation: applies the object its result carries, or
  // waits until the catalog topic has brought this daemon (with
  // 'wait_for_all_subscribers', every daemon) to the result's version.
  // 'cancel_status', when given, is asked at every wake-up: an error ends
  // the wait with it (WakeCatalogUpdateWaiters wakes the waits).
  Status ProcessCatalogUpdateResult(const TCatalogUpdateResult& catalog_update_result,
                                    bool wait_for_all_subscribers,
                                    const std::function<Status()>& cancel_status = nullptr);
  // "catalog.num-databases" and "catalog.num-tables" from the planner.
  Status UpdateCatalogMetrics();
  // Wakes every ProcessCatalogUpdateResult wait to look at its statement.
  void WakeCatalogUpdateWaiters();

  // What the daemon has applied of the catalog topic.
  struct CatalogUpdateVersionInfo {
    int64_t catalog_version = 0;
    TUniqueId catalog_service_id;
    int64_t catalog_topic_version = 0;
  };
  CatalogUpdateVersionInfo catalog_update_info();
  int64_t min_subscriber_topic_version();

  // Whether the daemon refuses new statements.
  bool IsOffline();
  // Also "orvex-server.ready" (false while offline).
  void SetOffline(bool offline);

  // Idle expiry and the node-manager probe (service/orvex-server-expiry.cc).
  // The two expirers never return; the detector returns only when it
  // cannot start. Each decides on the monotonic clock of expiry_clock() and
  // offers its cancellations only after releasing the server's locks, so a
  // full cancellation queue never stops a session lookup or a registration.
  void ExpireSessions();
  void ExpireQueries();
  void DetectNmFailures();
  // One pass of the session expirer: marks the sessions idle for longer than
  // 'timeout_ms' expired and hands their queries to the cancellation pool.
  // session_map_lock_ is held only while the sessions are listed, so
  // lookups wait for a copy of the map, not for the pass. Returns how many
  // sessions it expired. Called by the expirer thread only (benchmarks
  // call it directly).
  int ExpireIdleSessions(int64_t timeout_ms);
  // How long the last pass held session_map_lock_ (microseconds).
  int64_t LastSessionPassLockMicrosForTesting() const { return session_pass_lock_us_.load(); }
  // Order of the idle-query queue: earlier time first, then query id.
  struct ExpirationEventComparator {
    bool operator()(const std::pair<int64_t, TUniqueId>& a,
                    const std::pair<int64_t, TUniqueId>& b) const;
  };
  // The node manager's address from --local_nodemanager_url: the scheme
  // ("http://", "https://", any case) removed, then host and port text.
  // False (with the line to log in 'error') when it has no port part.
  static bool ParseNmUrl(const std::string& url, std::string* host, std::string* port,
                         std::string* error);
  // One probe of the detector's kind: true when 'host' (resolved for
  // stream sockets) accepts on 'port' at one of its addresses.
  static bool ProbeNmAddress(const std::string& host, const std::string& port);
  ExpiryClock* expiry_clock() const { return expiry_clock_; }
  int64_t MonotonicMs() const { return expiry_clock_->MonotonicMs(); }
  // Servers built after this call read and sleep on 'clock' (not owned).
  static void SetExpiryClockForTesting(ExpiryClock* clock);
  // Probes the node-manager detector has made.
  int64_t NmProbeCountForTesting() const { return nm_probes_.load(); }
  // The pool itself, for tests that hold its workers and fill its queue.
  ThreadPool<CancellationWork>* CancellationPoolForTesting() { return cancellation_pool_.get(); }
  size_t QueriesByExpiryForTesting();
  bool HasSessionExpiryThreadForTesting() const { return session_expiry_thread_ != nullptr; }
  bool HasQueryExpiryThreadForTesting() const { return query_expiry_thread_ != nullptr; }

  // The daemon's debug pages (service/orvex-server-pages.cc).
  void RegisterWebserverCallbacks(Webserver* webserver);
  typedef std::map<std::string, std::string> PageArgs;
  void RenderHadoopConfigs(const PageArgs& args, std::stringstream* output);
  void QueryStatePathHandler(const PageArgs& args, std::stringstream* output);
  void SessionPathHandler(const PageArgs& args, std::stringstream* output);
  void CatalogPathHandler(const PageArgs& args, std::stringstream* output);
  void CatalogObjectsPathHandler(const PageArgs& args, std::stringstream* output);
  void QueryProfilePathHandler(const PageArgs& args, std::stringstream* output);
  void CancelQueryPathHandler(const PageArgs& args, std::stringstream* output);
  void QueryProfileEncodedPathHandler(const PageArgs& args, std::stringstream* output);
  void InflightQueryIdsPathHandler(const PageArgs& args, std::stringstream* output);
  // The token the cancel links carry: drawn at random at start, so a page
  // elsewhere cannot make a browser cancel queries through a plain GET.
  const std::string& cancel_token() const { return cancel_token_; }

  // The query log, newest first (a copy). With 'rows_only' the records
  // carry only what a table row shows (no profile, summary or timeline):
  // the page's copy under query_log_lock_ stays short.
  std::vector<QueryStateRecord> GetQueryLog(bool rows_only = false);
  // A record of every registered query (profiles not copied), ordered by
  // QueryStateRecord's comparator. Built after query_map_lock_ is let go.
  std::vector<QueryStateRecord> GetRegisteredQueryRecords();
  // The profile of a registered query (live) or of an archived one, as its
  // archive string with 'base64_encoded', else pretty-printed; an unknown
  // id gives "Query id <id> not found.". A live profile is printed after
  // query_map_lock_ is let go: a large profile must not stall every
  // registration and lookup of the daemon.
  // With 'connected_user', a query another user's connection registered
  // is not found either.
  Status GetRuntimeProfileStr(const TUniqueId& query_id, bool base64_encoded,
                              std::stringstream* output,
                              const std::string* connected_user = nullptr);
  // The execution summary of an archived query (a registered one is not
  // archived yet, so it is "not found" too).
  Status GetExecSummary(const TUniqueId& query_id, TExecSummary* result,
                        const std::string* connected_user = nullptr);
  // The archive of an unregistered query: a line of the profile log and a
  // record in the query log. Called once per query, by UnregisterQuery.
  void ArchiveQuery(QueryExecState& query);
  // Whether audit records are written (--audit_event_log_dir is set).
  bool IsAuditEventLoggingEnabled();
  // One JSON line of the audit log for the statement. A failed write ends
  // the process when --abort_on_failed_audit_event is set.
  Status LogAuditRecord(QueryExecState& exec_state, const TExecRequest& request);
  // The audit record's text without writing it.
  static std::string AuditRecordJson(QueryExecState& exec_state, const TExecRequest& request,
                                     int64_t now_ms);
  size_t NumRegisteredQueries();
  // Queries recorded as running fragment instances on 'backend'.
  std::set<TUniqueId> QueriesOnBackend(const TNetworkAddress& backend);
  uint32_t CancellationQueueSize();

  const std::vector<quendle::ConfigVariable>& default_configs() const { return default_configs_; }
  BackendService* backend_service() { return backend_service_.get(); }
  const TQueryOptions& default_query_options() const { return default_query_options_; }

  // User name -> the users it may delegate to ("*": all).
  typedef std::unordered_map<std::string, std::unordered_set<std::string>> ProxyUserMap;

  // Parses --authorized_proxy_user_config into 'proxy_users'; an entry
  // without "=" is an error naming it.
  static Status ParseProxyUserConfig(const std::string& config, ProxyUserMap* proxy_users);

  // AuthorizeProxyUser over a parsed configuration and the daemon's realm.
  static Status CheckProxyUser(const ProxyUserMap& proxy_users, const std::string& realm,
                               const std::string& user, const std::string& do_as_user);

  // The Kerberos realm of the daemon's own principal (--principal), empty
  // without Kerberos.
  static std::string OwnKerberosRealm();

  // Test hooks. The clock gives milliseconds since the epoch.
  void SetClockForTesting(std::function<int64_t()> clock) { clock_ = std::move(clock); }
  // Called with each id UnregisterQuery is given, before it acts.
  void SetUnregisterHookForTesting(std::function<void(const TUniqueId&)> hook) {
    unregister_hook_ = std::move(hook);
  }
  void SetKerberosRealmForTesting(const std::string& realm) { kerberos_realm_ = realm; }
  // PrepareQueryContext gives every query this id instead of a random one.
  void SetQueryIdForTesting(const TUniqueId& id) {
    fixed_query_id_ = id;
    use_fixed_query_id_ = true;
  }
  // Reports of coordinators started here go through 'service' instead of
  // the daemon's own backend service (in-process clusters).
  void SetReportServiceForTesting(BackendService* service) { report_service_ = service; }
  // Called by a coordinated query once its schedule's hosts are recorded,
  // before the coordinator starts instances.
  void SetScheduledHookForTesting(std::function<void(const TUniqueId&)> hook) {
    scheduled_hook_ = std::move(hook);
  }
  BackendService* report_service() {
    return report_service_ != nullptr ? report_service_ : backend_service_.get();
  }
  // Records the hosts of a schedule as running the query (before the
  // coordinator starts instances, so a backend lost meanwhile finds it).
  void RecordQueryLocations(const TUniqueId& query_id, const QuerySchedule& schedule);
  // Whether catalog deltas arrive (a subscriber follows the catalog topic);
  // the constructor decides from the environment.
  void SetCatalogUpdatesArriveForTesting(bool arrive) { catalog_updates_arrive_ = arrive; }
  // The cancellation queue's length as the membership callback sees it.
  void SetCancellationQueueSizeForTesting(std::function<uint32_t()> size) {
    cancellation_queue_size_hook_ = std::move(size);
  }
  // Called with each work item the cancellation pool takes, before it acts.
  void SetCancellationHookForTesting(std::function<void(const CancellationWork&)> hook) {
    cancellation_hook_ = std::move(hook);
  }
  // Records 'query_id' as running fragment instances on 'backend'.
  void AddQueryLocationForTesting(const TNetworkAddress& backend, const TUniqueId& query_id) {
    std::lock_guard<std::mutex> l(query_locations_lock_);
    query_locations_[backend].insert(query_id);
  }
  // Flushes the profile log now (the flush thread does every 5 seconds).
  Status FlushProfileLogForTesting();
  // Flushes the audit log now (no exit on failure: that is the thread's).
  Status FlushAuditLogForTesting();
  size_t NumSessionsForTesting();
  size_t NumConnectionsForTesting();

 private:
  // Fills default_query_options_ and default_configs_; invalid
  // --default_query_options end the process.
  void InitializeConfigVariables();

  int64_t NowMs() const;

  // The session named by a HiveServer2 handle, taken for the call: the
  // secret must match and, on an authenticated connection, the user.
  Status TakeHs2Session(const hs2::THandleIdentifier& handle, ScopedSessionState* scoped,
                        TUniqueId* session_id, std::shared_ptr<SessionState>* session);
  // The Quendle session of the calling connection, taken for the call;
  // raises the session's error.
  void TakeQuendleSession(ScopedSessionState* scoped, std::shared_ptr<SessionState>* session);
  // Whether the calling connection may use a statement of 'connected_user':
  // always without client authentication.
  static bool QuendleCallerMayUse(const std::string& connected_user);
  // The registered query, unless the calling connection may not use it.
  std::shared_ptr<QueryExecState> GetQuendleQuery(const TUniqueId& query_id);

  // The query named by an operation handle (secret and the connection's
  // user checked); with 'scoped' its session is taken for the call too.
  Status TakeHs2Operation(const hs2::THandleIdentifier& handle, ScopedSessionState* scoped,
                          TUniqueId* query_id, std::shared_ptr<QueryExecState>* exec_state);

  Status ExecuteInternal(const TQueryCtx& query_ctx, std::shared_ptr<SessionState> session_state,
                         bool* registered_exec_state,
                         std::shared_ptr<QueryExecState>* exec_state);
  // Start-up of the two log files and their flush threads.
  Status InitProfileLogging();
  Status InitAuditEventLogging();
  // Bodies of the flush threads: flush every 5 seconds until the server is
  // destroyed.
  void LogFileFlushThread();
  void AuditEventLoggerFlushThread();
  // Sleeps one flush period; false once the server is being destroyed.
  bool WaitForNextFlush();
  void StopFlushThreads();
  // Body of the profile log's writer: compresses and appends the lines
  // queued by ArchiveQuery, in their order, until the server is destroyed.
  void ProfileLineWriterThread();
  // Writes every queued profile line (on the writer, or on a caller that
  // found the queue full or the writer gone).
  void WriteQueuedProfileLines();

  std::shared_ptr<BackendService> backend_service_;
  std::unique_ptr<SimpleLogger> profile_logger_;
  std::unique_ptr<SimpleLogger> audit_event_logger_;
  ExecEnv* exec_env_;

  std::mutex query_map_lock_;
  std::unordered_map<TUniqueId, std::shared_ptr<QueryExecState>, TUniqueIdHash> query_map_;

  // Backend -> registered queries with fragment instances there. Never
  // held with another lock.
  std::mutex query_locations_lock_;
  std::map<TNetworkAddress, std::unordered_set<TUniqueId, TUniqueIdHash>> query_locations_;

  // Times are on the monotonic clock of expiry_clock_.
  std::mutex expiration_lock_;
  std::set<std::pair<int64_t, TUniqueId>, ExpirationEventComparator> queries_by_expiry_;

  // Newest first, with an index by query id; both under query_log_lock_.
  std::mutex query_log_lock_;
  std::list<QueryStateRecord> query_log_;
  std::unordered_map<TUniqueId, std::list<QueryStateRecord>::iterator, TUniqueIdHash>
      query_log_index_;
  // Failed profile-log writes so far (the warnings are throttled by it).
  std::atomic<int64_t> profile_log_failures_{0};

  // Profile log lines of archived queries not yet written, oldest first:
  // the archive's compression is the bulk of a line's cost and needs not
  // delay the statement's last reply. Bounded: a full queue is written by
  // the caller that found it full.
  struct PendingProfileLine {
    int64_t ms_since_epoch;
    TUniqueId query_id;
    std::shared_ptr<const ProfileArchive> archive;
  };
  std::mutex profile_lines_lock_;
  std::condition_variable profile_lines_cv_;
  std::deque<PendingProfileLine> profile_lines_;
  bool stop_profile_lines_ = false;
  // Held while lines are written, so that they reach the file in the order
  // they were queued.
  std::mutex profile_lines_write_lock_;
  std::unique_ptr<Thread> profile_line_writer_thread_;

  // The flush threads end when the server is destroyed.
  std::mutex flush_lock_;
  std::condition_variable flush_cv_;
  bool stop_flushing_ = false;
  std::unique_ptr<Thread> profile_log_flush_thread_;
  std::unique_ptr<Thread> audit_event_log_flush_thread_;

  // Shared with the scheduler's offline check, which may outlive this
  // server (in-process tests build several over one environment).
  std::shared_ptr<std::atomic<bool>> offline_ = std::make_shared<std::atomic<bool>>(false);

  TQueryOptions default_query_options_;
  std::vector<quendle::ConfigVariable> default_configs_;

  std::mutex session_map_lock_;
  std::atomic<int64_t> session_pass_lock_us_{0};
  // The count_twice fault of the session expirer has fired (expirer only).
  bool expiry_counted_twice_ = false;
  // The session expirer's copy of session_map_ (expirer only).
  std::vector<std::pair<TUniqueId, std::shared_ptr<SessionState>>> expiry_sessions_;
  std::unordered_map<TUniqueId, std::shared_ptr<SessionState>, TUniqueIdHash> session_map_;

  std::mutex connection_sessions_lock_;
  std::unordered_map<TUniqueId, std::vector<TUniqueId>, TUniqueIdHash> connection_sessions_;

  ProxyUserMap authorized_proxy_users_;
  std::string kerberos_realm_;

  std::function<int64_t()> clock_;
  std::function<void(const TUniqueId&)> unregister_hook_;
  std::function<void(const TUniqueId&)> scheduled_hook_;
  BackendService* report_service_ = nullptr;
  bool use_fixed_query_id_ = false;
  TUniqueId fixed_query_id_;

  // Offers one cancellation per query of 'lost' (query -> its lost
  // backends) when the queue has room for all; false when it has not.
  bool OfferBackendCancellations(const std::map<TUniqueId, std::vector<TNetworkAddress>>& lost);

  // The catalog topic as applied here, under catalog_version_lock_; every
  // catalog delta ends with a notify on catalog_version_cv_. Never held
  // while the planner is called.
  std::mutex catalog_version_lock_;
  std::condition_variable catalog_version_cv_;
  CatalogUpdateVersionInfo catalog_update_info_;
  int64_t min_subscriber_topic_version_ = 0;
  bool catalog_updates_arrive_ = false;
  // The catalog service ids whose objects this daemon has applied, oldest
  // first (a few: one per catalog daemon restart seen). A DDL result naming
  // an id not among them comes from a catalog daemon whose topic has not
  // reached this daemon yet, and its wait goes on until it has.
  std::deque<TUniqueId> applied_catalog_service_ids_;
  // Adds 'service_id' to applied_catalog_service_ids_; under
  // catalog_version_lock_.
  void NoteAppliedCatalogServiceId(const TUniqueId& service_id);

  // The catalog topic as this daemon has taken it since the last full
  // update: topic key -> digest of the value handed to the planner or
  // refused ("" for a deletion), and whether it was refused here. The
  // statestore sends a delta again from the same base when the reply to it
  // came too late (a callback busy with a large update); what the repeat
  // carries unchanged is skipped, so a bad entry is logged and counted once
  // and the repeat is answered in time. A full update passes over what it
  // repeats unchanged of what was refused. Only the catalog callback
  // touches it.
  struct TakenTopicEntry {
    std::string digest;
    bool refused = false;
  };
  std::unordered_map<std::string, TakenTopicEntry> taken_catalog_entries_;

  // Membership topic key (subscriber id) -> backend address. Only the
  // membership callback touches it.
  std::unordered_map<std::string, TNetworkAddress> known_backends_;
  // Queries of lost backends not yet offered to the cancellation pool (the
  // queue was full): every later membership update offers them first.
  // Only the membership callback touches it.
  std::map<TUniqueId, std::vector<TNetworkAddress>> pending_backend_cancellations_;
  int64_t cancellation_queue_full_count_ = 0;
  std::function<uint32_t()> cancellation_queue_size_hook_;
  std::function<void(const CancellationWork&)> cancellation_hook_;

  ExpiryClock* expiry_clock_;
  std::string cancel_token_;
  std::atomic<int64_t> nm_probes_{0};

  // Last: its workers call into the server, so it goes first.
  std::unique_ptr<ThreadPool<CancellationWork>> cancellation_pool_;
  // Wait tasks handed to kept threads and not yet ended: they call into
  // this object, so the destructor waits for them.
  std::mutex waits_lock_;
  std::condition_variable waits_done_cv_;
  int num_waits_ = 0;
  // Never joined or stopped: they run until the process ends.
  std::unique_ptr<Thread> session_expiry_thread_;
  std::unique_ptr<Thread> query_expiry_thread_;
  std::unique_ptr<Thread> nm_failure_thread_;
};

// Builds the server object and the Thrift servers for the non-zero ports
// (not started). For each pair the port is 0 exactly when the out-pointer
// is null. 'server' (may be null) receives the object, which the
// processors own.
Status CreateOrvexServer(ExecEnv* exec_env, int quendle_port, int hs2_port, int be_port,
                         ThriftServer** quendle_server, ThriftServer** hs2_server,
                         ThriftServer** be_server, OrvexServer** server);

}  // namespace orvex

#endif
