// Copyright (c) the Orvex developers.

#include "service/orvex-server.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <sstream>

#include <unistd.h>

#include <boost/algorithm/string.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid.hpp>
#include <gflags/gflags.h>
#include <glog/logging.h>

#include "common/flag-validators.h"
#include "generated/Frontend_types.h"
#include "rpc/authentication.h"
#include "runtime/coordinator.h"
#include "runtime/data-stream-mgr.h"
#include "service/backend-service.h"
#include "runtime/exec-env.h"
#include "runtime/tmp-file-mgr.h"
#include "scheduling/query-schedule.h"
#include "statestore/simple-scheduler.h"
#include "util/network-util.h"
#include "service/frontend.h"
#include "service/hs2-row-writer.h"
#include "service/query-exec-state.h"
#include "service/query-options.h"
#include "service/utf8-reply-protocol.h"
#include "util/debug-util.h"
#include "util/metrics.h"
#include "util/orvexd-metrics.h"
#include "util/simple-logger.h"
#include "statestore/statestore-subscriber.h"
#include "util/thread-pool.h"
#include "util/thread-cache.h"
#include "util/thread.h"
#include "util/time.h"
#include "util/webserver.h"
#include "statestore/simple-scheduler.h"

// Builds the daemon's server object and carries sessions and statements through their lives. The
// constructor ends the process when a required part cannot start; CreateOrvexServer puts one
// shared handler behind the client and backend ports. Execute registers a statement with its
// session and in query_map_, plans it and starts it, StartWait follows it to its end, and
// UnregisterQuery cancels, archives and removes it. The maps, the sessions and the statements have
// separate locks, so the order in which they are taken matters throughout.
DEFINE_int32(quendle_port, 21000, "port on which Quendle client requests are served");
DEFINE_int32(hs2_port, 21050, "port on which HiveServer2 client requests are served");
// Given to the Quendle and the HiveServer2 server separately, not shared between them: with both
// ports open, the default of 64 means two pools of 64 threads.
DEFINE_int32(fe_service_threads, 64, "number of threads available to serve client requests");
DEFINE_validator(fe_service_threads, &orvex::ValidatePositiveFlag);
DEFINE_int32(be_service_threads, 64,
             "(Advanced) number of threads available to serve backend execution requests");
DEFINE_string(be_bind_address, "",
              "The address the backend server (be_port) binds to; empty: every address. The "
              "backend port has no authentication without Kerberos and never uses TLS, so "
              "once it is reachable from other hosts Kerberos (--principal) is required.");
// Parsed once, in InitializeConfigVariables. Text that does not parse ends the start whatever
// --abort_on_config_error says.
DEFINE_string(default_query_options, "",
              "key=value pair of default query options for orvexd, separated by ','");
DEFINE_int32(query_log_size, 25,
             "Number of queries to retain in the query log. If -1, the query log has "
             "unbounded size.");
// Also changed at run time: the constructor sets it to false when profile logging cannot be
// initialized, so later readers see what is in force, not what the command line asked for.
DEFINE_bool(log_query_to_file, true, "if true, logs completed query profiles to file.");
DEFINE_int64(max_result_cache_size, 100000,
             "Maximum number of query results a client may request to be cached on a "
             "per-query basis to support restarting fetches. This option guards against "
             "unreasonably large result caches requested by clients. Requests exceeding this "
             "maximum will be rejected.");
DEFINE_int32(max_audit_event_log_file_size, 5000,
             "The maximum size (in queries) of the audit event log file before a new one is "
             "created (if event logging is enabled)");
DEFINE_string(audit_event_log_dir, "",
              "The directory in which audit event log files are written. Setting this flag "
              "will enable audit event logging.");
DEFINE_bool(abort_on_failed_audit_event, true,
            "Shutdown Orvex if there is a problem recording an audit event.");
DEFINE_string(profile_log_dir, "",
              "The directory in which profile log files are written. If blank, defaults to "
              "<log_file_dir>/profiles");
DEFINE_int32(max_profile_log_file_size, 5000,
             "The maximum size (in queries) of the profile log file before a new one is "
             "created");
DEFINE_int32(cancellation_thread_pool_size, 5,
             "(Advanced) Size of the thread-pool processing cancellations due to node failure");
DEFINE_validator(cancellation_thread_pool_size, &orvex::ValidatePositiveFlag);
DEFINE_string(ssl_server_certificate, "",
              "The full path to the SSL certificate file used to authenticate Orvex to "
              "clients. If set, both Quendle and HiveServer2 ports will only accept SSL "
              "connections");
DEFINE_string(ssl_private_key, "",
              "The full path to the private key used as a counterpart to the public key "
              "contained in --ssl_server_certificate. If --ssl_server_certificate is set, this "
              "option must be set as well.");
// With 0 the constructor starts no session-expirer thread. The idle time is counted from the end
// of a session's last call, because MarkSessionInactive sets the access times.
DEFINE_int32(idle_session_timeout, 0,
             "The time, in seconds, that a session may be idle for before it is closed (and "
             "all running queries cancelled) by Orvex. If 0, idle sessions are never expired.");
// With 0 there is neither a query-expirer thread nor any bookkeeping: RegisterQuery then adds
// nothing to queries_by_expiry_.
DEFINE_int32(idle_query_timeout, 0,
             "The time, in seconds, that a query may be idle for (i.e. no processing work is "
             "done and no updates are received from the client) before it is cancelled. If 0, "
             "idle queries are never expired.");
DEFINE_string(local_nodemanager_url, "",
              "The URL of the local Yarn Node Manager's HTTP interface, used to detect if the "
              "Node Manager fails");

DECLARE_bool(abort_on_config_error);
DECLARE_bool(enable_rm);
DECLARE_string(expiry_mutation_for_testing);
DECLARE_string(hostname);
DECLARE_string(principal);
DECLARE_string(log_dir);

namespace orvex {

// CreateOrvexServer names its client servers with these constants, and ConnectionStart compares
// against the first to decide whether a connection gets a session. Both places must keep using the
// same constant.
const char* const QUENDLE_SERVER_NAME = "quendle-frontend";
const char* const HS2_SERVER_NAME = "hiveserver2-frontend";

namespace {

// The bound on cancellations waiting for a worker of cancellation_pool_, fixed when the
// constructor creates the pool.
const uint32_t MAX_CANCELLATION_QUEUE_SIZE = 65536;

[[noreturn]] void ExitStartup() {
  // The reason for ending is normally the last thing logged, so the log is flushed from INFO
  // upwards before the process goes.
  google::FlushLogFiles(google::GLOG_INFO);
  exit(1);
}

}  // namespace

namespace {
// Read only while a server is being constructed and not owned here. A test sets it before it
// creates the server, and the clock must live as long as that server uses it; null selects
// SystemExpiryClock().
ExpiryClock* expiry_clock_for_new_servers = nullptr;
}

void OrvexServer::SetExpiryClockForTesting(ExpiryClock* clock) {
  expiry_clock_for_new_servers = clock;
}

// The order of the steps matters. Options and settings are checked before threads are started, the
// server goes online only after the cancellation pool and the expiry threads have started, and the
// environment learns of this object last. Failures that the daemon can live with are logged; the
// others go through ExitStartup and never return to the caller.
OrvexServer::OrvexServer(ExecEnv* exec_env)
  : backend_service_(std::make_shared<BackendService>(exec_env)),
    exec_env_(exec_env),
    expiry_clock_(expiry_clock_for_new_servers != nullptr ? expiry_clock_for_new_servers
                                                          : SystemExpiryClock()) {
  {
    // Drawn anew for each server object, from the same generator that makes query ids and session
    // secrets.
    TUniqueId token;
    NewRandomId(&token);
    cancel_token_ = PrintId(token, "");
  }
  InitializeConfigVariables();
  kerberos_realm_ = OwnKerberosRealm();

  Frontend* frontend = exec_env_->frontend();
  CHECK(frontend != nullptr) << "the environment has no planner";
  Status status = frontend->ValidateSettings();
  if (!status.ok()) {
    LOG(ERROR) << status.GetErrorMsg();
    // A bad setting is fatal only with --abort_on_config_error, and so is a failure to set up the
    // scratch directories below. Without the flag the error is logged and the start goes on.
    if (FLAGS_abort_on_config_error) {
      LOG(ERROR) << "Aborting Orvex Server startup due to improper configuration";
      ExitStartup();
    }
  }

  status = TmpFileMgr::Init();
  if (!status.ok()) {
    LOG(ERROR) << status.GetErrorMsg();
    if (FLAGS_abort_on_config_error) {
      LOG(ERROR) << "Aborting Orvex Server startup due to improperly "
                 << "configured scratch directories.";
      ExitStartup();
    }
  }

  status = InitProfileLogging();
  if (!status.ok()) {
    LOG(ERROR) << status.GetErrorMsg();
    LOG(ERROR) << "Query profile archival is disabled";
    // Losing the profile archive does not stop the daemon, in contrast to the audit log below,
    // whose failure always ends the start.
    FLAGS_log_query_to_file = false;
  }
  status = InitAuditEventLogging();
  if (!status.ok()) {
    LOG(ERROR) << status.GetErrorMsg();
    LOG(ERROR) << "Aborting Orvex Server startup due to failure initializing "
               << "audit event logging";
    ExitStartup();
  }

  if (!FLAGS_authorized_proxy_user_config.empty()) {
    status = ParseProxyUserConfig(FLAGS_authorized_proxy_user_config, &authorized_proxy_users_);
    if (!status.ok()) {
      LOG(ERROR) << status.GetErrorMsg();
      ExitStartup();
    }
  }

  // An offline daemon withdraws from the membership and schedules nothing.
  // Set before the environment's services start, so the scheduler's
  // threads read the check only once it is in place.
  if (auto* scheduler = dynamic_cast<SimpleScheduler*>(exec_env_->scheduler())) {
    // The check captures a shared pointer to the flag, not this object, so the scheduler may still
    // call it after the server has been destroyed.
    std::shared_ptr<std::atomic<bool>> offline = offline_;
    scheduler->SetOfflineCheck([offline] { return offline->load(); });
  }
  if (exec_env_->webserver() != nullptr) RegisterWebserverCallbacks(exec_env_->webserver());
  OrvexdMetrics::CreateMetrics(exec_env_->metrics());
  OrvexdMetrics::ORVEX_SERVER_START_TIME->Update(TimestampValue::local_time().DebugString());

  if (exec_env_->subscriber() != nullptr) {
    // Set before the topics are added, so it is already true whenever either callback runs.
    catalog_updates_arrive_ = true;
    exec_env_->subscriber()
        ->AddTopic("orvex-membership", true,
                   [this](const TopicDeltaMap& incoming, std::vector<TTopicDelta>* outgoing) {
                     MembershipCallback(incoming, outgoing);
                   })
        .IgnoreError();
    exec_env_->subscriber()
        ->AddTopic("catalog-update", true,
                   [this](const TopicDeltaMap& incoming, std::vector<TTopicDelta>* outgoing) {
                     CatalogUpdateCallback(incoming, outgoing);
                   })
        .IgnoreError();
  }

  status = UpdateCatalogMetrics();
  if (!status.ok()) {
    LOG(ERROR) << status.GetErrorMsg();
    ExitStartup();
  }
  // The workers call CancelFromThreadPool on this object through the captured pointer. For that
  // reason the destructor destroys the pool explicitly, while the other members still exist.
  cancellation_pool_.reset(new ThreadPool<CancellationWork>(
      "orvex-server", "cancellation-worker", FLAGS_cancellation_thread_pool_size,
      MAX_CANCELLATION_QUEUE_SIZE,
      [this](int thread_id, const CancellationWork& work) {
        CancelFromThreadPool(static_cast<uint32_t>(thread_id), work);
      }));
  // A thread count or a thread limit the machine cannot meet ends the start
  // here, with the reason, rather than in an exception.
  auto exit_unless_started = [](const Status& started) {
    if (started.ok()) return;
    LOG(ERROR) << started.GetErrorMsg();
    ExitStartup();
  };
  exit_unless_started(cancellation_pool_->start_status());
  // The value "no_thread" lets a test run with a session timeout set but nothing that enforces it.
  if (FLAGS_idle_session_timeout > 0 && FLAGS_expiry_mutation_for_testing != "no_thread") {
    exit_unless_started(Thread::Create("orvex-server", "session-expirer",
                                       [this] { ExpireSessions(); }, &session_expiry_thread_));
  }
  if (FLAGS_idle_query_timeout > 0) {
    exit_unless_started(Thread::Create("orvex-server", "query-expirer",
                                       [this] { ExpireQueries(); }, &query_expiry_thread_));
  }
  // Online; "orvex-server.ready" stays as it is until start-up ends.
  offline_->store(false);
  if (FLAGS_enable_rm) {
    exit_unless_started(Thread::Create("orvex-server", "nm-failure-detector",
                                       [this] { DetectNmFailures(); }, &nm_failure_thread_));
  }
  // Published last, so code that finds the server through the environment does not meet one that
  // is half built. The destructor takes the pointer back.
  exec_env_->SetOrvexServer(this);
}

OrvexServer::~OrvexServer() {
  // First of all, since the threads that wait for statements use this object and its locks.
  // EndWaits returns once none of them will touch it again.
  EndWaits();
  // Its workers call into this object.
  cancellation_pool_.reset();
  // Stopped after the cancellation pool, because a worker that unregisters a query can still write
  // an audit record or archive a profile until the pool is gone.
  StopFlushThreads();
  // Cleared only if it still points here: another server may have registered itself with the same
  // environment since.
  if (exec_env_->orvex_server() == this) exec_env_->SetOrvexServer(nullptr);
}

void OrvexServer::InitializeConfigVariables() {
  // Fills default_query_options_, from which both the log line and default_configs_ below are
  // made, so what is logged and what is kept for clients come from the same parsed values.
  Status status = ParseQueryOptions(FLAGS_default_query_options, &default_query_options_,
                                    QueryOptionSource::DAEMON_CONFIG);
  if (!status.ok()) {
    LOG(ERROR) << "Invalid default query options. Please check -default_query_options.\n"
               << status.GetErrorMsg();
    ExitStartup();
  }
  std::map<std::string, std::string> option_map;
  TQueryOptionsToMap(default_query_options_, &option_map);
  std::stringstream options_text;
  for (const auto& entry : option_map) options_text << " " << entry.first << "=" << entry.second;
  LOG(INFO) << "Default query options:" << options_text.str();
  for (const auto& entry : option_map) {
    quendle::ConfigVariable option;
    option.__set_key(entry.first);
    option.__set_value(entry.second);
    default_configs_.push_back(option);
  }
  // Not a query option, so it is missing from the map above and is appended by hand, with a
  // constant value.
  quendle::ConfigVariable support_start_over;
  support_start_over.__set_key("support_start_over");
  support_start_over.__set_value("false");
  default_configs_.push_back(support_start_over);
}

// Wall-clock time in milliseconds. If clock_ is set it takes precedence over the expiry clock
// chosen in the constructor. Intervals should not be computed from it where the monotonic time is
// at hand, as a wall clock can be set back.
int64_t OrvexServer::NowMs() const { return clock_ ? clock_() : expiry_clock_->WallMs(); }

// Takes what follows the last "@" of --principal: "orvex/host1@REALM" gives "REALM". Without an
// "@" the result is empty, and CheckProxyUser then shortens no user name at all.
std::string OrvexServer::OwnKerberosRealm() {
  size_t at = FLAGS_principal.rfind('@');
  return at == std::string::npos ? "" : FLAGS_principal.substr(at + 1);
}

// ---------------------------------------------------------------------------
// Sessions and connections.

void OrvexServer::SessionState::ToThrift(const TUniqueId& session_id, TSessionState* state) {
  // The caller must not hold the session's lock already, as the mutex is not recursive. Holding it
  // here gives a consistent copy of the fields.
  std::lock_guard<std::mutex> l(lock);
  state->session_id = session_id;
  state->session_type = session_type;
  state->database = database;
  state->connected_user = connected_user;
  // Set only when there is a delegated user, so the receiver can tell "no delegation" from a name
  // by the field's isset mark.
  if (!do_as_user.empty()) state->__set_delegated_user(do_as_user);
  state->network_address = network_address;
}

// Looks a session up and, with mark_active, also counts a call in progress. Each success with
// mark_active must be paired with one MarkSessionInactive, which ScopedSessionState does by
// itself. Without mark_active an expired session is returned like any other, so such callers must
// look at the flags themselves if they matter.
Status OrvexServer::GetSessionState(const TUniqueId& session_id,
                                    std::shared_ptr<SessionState>* session_state,
                                    bool mark_active) {
  std::lock_guard<std::mutex> l(session_map_lock_);
  auto it = session_map_.find(session_id);
  if (it == session_map_.end()) {
    session_state->reset();
    return Status("Invalid session id", true);
  }
  if (mark_active) {
    // Taken while session_map_lock_ is held. The reverse order, the map's lock under a session's
    // lock, could deadlock with this method.
    std::lock_guard<std::mutex> session_lock(it->second->lock);
    if (it->second->expired && FLAGS_expiry_mutation_for_testing != "serve_expired") {
      std::stringstream ss;
      // The access time is kept in milliseconds and shown in whole seconds: 90500 becomes 90.
      // Expiry is tested before closing, so the client of an expired session gets this reason. On
      // this and the next error *session_state is left as it was, whereas an unknown id resets it.
      ss << "Client session expired due to more than " << FLAGS_idle_session_timeout
         << "s of inactivity (last activity was at: "
         << TimestampValue(it->second->last_accessed_ms / 1000).DebugString() << ").";
      return Status(ss.str(), true);
    }
    if (it->second->closed) return Status("Session is closed", true);
    ++it->second->ref_count;
  }
  *session_state = it->second;
  return Status::OK;
}

// Ends a call that GetSessionState counted. The access times are taken here, at the end, so a long
// call does not use up the session's idle time. A call without its counterpart stops the process
// at the CHECK.
void OrvexServer::MarkSessionInactive(std::shared_ptr<SessionState> session) {
  std::lock_guard<std::mutex> l(session->lock);
  CHECK_GT(session->ref_count, 0) << "session->ref_count > 0";
  --session->ref_count;
  session->last_accessed_ms = NowMs();
  session->last_accessed_mono_ms = MonotonicMs();
}

OrvexServer::ScopedSessionState::~ScopedSessionState() {
  // Null when WithSession was not called or failed. Nothing was counted then, so nothing may be
  // given back.
  if (session_ != nullptr) server_->MarkSessionInactive(session_);
}

// May succeed only once per object: a second session would overwrite the first, whose count would
// then never be given back. Errors come back unchanged and leave session_ null.
Status OrvexServer::ScopedSessionState::WithSession(const TUniqueId& session_id,
                                                    std::shared_ptr<SessionState>* session) {
  CHECK(session_.get() == nullptr);
  RETURN_IF_ERROR(server_->GetSessionState(session_id, &session_, true));
  if (session != nullptr) *session = session_;
  return Status::OK;
}

// Makes a session findable by its id and ties it to the connection that will close it. The two
// locks are taken one after the other, never together. A session id that is already in the map
// stops the process, so callers must bring a fresh one.
void OrvexServer::RegisterSession(const TUniqueId& session_id, const TUniqueId& connection_id,
                                  const std::shared_ptr<SessionState>& session) {
  {
    std::lock_guard<std::mutex> l(session_map_lock_);
    bool success = session_map_.emplace(session_id, session).second;
    CHECK(success);
  }
  {
    std::lock_guard<std::mutex> l(connection_sessions_lock_);
    connection_sessions_[connection_id].push_back(session_id);
  }
  // Whatever is not HIVESERVER2 counts as Quendle. CloseSessionInternal picks the metric by the
  // same rule, which keeps the two counters balanced.
  auto* metric = session->session_type == TSessionType::HIVESERVER2
      ? OrvexdMetrics::ORVEX_SERVER_NUM_OPEN_HS2_SESSIONS
      : OrvexdMetrics::ORVEX_SERVER_NUM_OPEN_QUENDLE_SESSIONS;
  metric->Increment(1);
}

// A Quendle client has exactly one session for each connection, made here before its first call.
// HiveServer2 clients open sessions with a call of their own, so their connections are passed
// over.
void OrvexServer::ConnectionStart(const ThriftServer::ConnectionContext& connection_context) {
  if (connection_context.server_name != QUENDLE_SERVER_NAME) return;
  std::shared_ptr<SessionState> session = std::make_shared<SessionState>();
  session->closed = false;
  session->start_time = TimestampValue::local_time();
  session->last_accessed_ms = NowMs();
  session->last_accessed_mono_ms = MonotonicMs();
  session->database = "default";
  session->session_type = TSessionType::QUENDLE;
  session->network_address = connection_context.network_address;
  NewRandomId(&session->secret);
  if (!connection_context.username.empty()) {
    session->connected_user = connection_context.username;
  }
  // The connection id doubles as the session id, so a Quendle call can find its session from its
  // connection alone.
  RegisterSession(connection_context.connection_id, connection_context.connection_id, session);
}

void OrvexServer::ConnectionEnd(const ThriftServer::ConnectionContext& connection_context) {
  // The sessions are closed without the lock: closing one unregisters its
  // queries (their cancellation, their archiving), and every new session and
  // every new Quendle connection would wait on the lock meanwhile.
  std::vector<TUniqueId> session_ids;
  {
    std::lock_guard<std::mutex> l(connection_sessions_lock_);
    auto it = connection_sessions_.find(connection_context.connection_id);
    if (it == connection_sessions_.end()) return;
    // Takes the list over and drops the entry in one locked step, so a repeated end of the same
    // connection finds nothing to do.
    session_ids.swap(it->second);
    connection_sessions_.erase(it);
  }
  LOG(INFO) << "Connection from client " << connection_context.network_address.hostname << ":"
            << connection_context.network_address.port << " closed, closing "
            << session_ids.size() << " associated session(s)";
  for (const TUniqueId& session_id : session_ids) {
    // Absent sessions are ignored, because CloseSessionInternal does not remove ids from
    // connection_sessions_: a session closed earlier by other means is still listed for its
    // connection.
    Status status = CloseSessionInternal(session_id, true);
    if (!status.ok()) {
      LOG(WARNING) << "Error closing session " << PrintId(session_id) << ": "
                   << status.GetErrorMsg();
    }
  }
}

// Removing the session from the map under its lock decides who closes it. Of two callers with the
// same id one goes on, and the other gets OK or an error depending on ignore_if_absent.
Status OrvexServer::CloseSessionInternal(const TUniqueId& session_id, bool ignore_if_absent) {
  std::shared_ptr<SessionState> session;
  {
    std::lock_guard<std::mutex> l(session_map_lock_);
    auto it = session_map_.find(session_id);
    if (it == session_map_.end()) {
      if (ignore_if_absent) return Status::OK;
      return Status("Invalid session ID", true);
    }
    session = it->second;
    session_map_.erase(it);
  }
  auto* metric = session->session_type == TSessionType::HIVESERVER2
      ? OrvexdMetrics::ORVEX_SERVER_NUM_OPEN_HS2_SESSIONS
      : OrvexdMetrics::ORVEX_SERVER_NUM_OPEN_QUENDLE_SESSIONS;
  metric->Increment(-1);
  {
    std::lock_guard<std::mutex> l(session->lock);
    // Holds because only the caller that took the session out of the map gets this far. The flag
    // must be set before the queries are collected: RegisterQuery tests it under the same lock, so
    // a new query is either refused or already in the list that CancelSessionQueries copies.
    CHECK(!session->closed);
    session->closed = true;
  }
  CancelSessionQueries(session);
  return Status::OK;
}

// Works on a copy of the ids, since UnregisterQuery takes the session's lock itself and would
// block for ever if it were held here. It returns after each query has been unregistered;
// CancelSessionQueriesAsync leaves that work to the pool.
void OrvexServer::CancelSessionQueries(std::shared_ptr<SessionState> session) {
  std::vector<TUniqueId> ids;
  {
    std::lock_guard<std::mutex> l(session->lock);
    ids.assign(session->inflight_queries.begin(), session->inflight_queries.end());
  }
  Status cause = Status("Session closed", true);
  for (const TUniqueId& id : ids) {
    UnregisterQuery(id, &cause);
    // Also an id whose query is no longer registered leaves the session.
    std::lock_guard<std::mutex> l(session->lock);
    session->inflight_queries.erase(id);
  }
}

size_t OrvexServer::NumSessionsForTesting() {
  std::lock_guard<std::mutex> l(session_map_lock_);
  return session_map_.size();
}

size_t OrvexServer::NumConnectionsForTesting() {
  std::lock_guard<std::mutex> l(connection_sessions_lock_);
  return connection_sessions_.size();
}

// ---------------------------------------------------------------------------
// Delegation.

Status OrvexServer::ParseProxyUserConfig(const std::string& config, ProxyUserMap* proxy_users) {
  std::vector<std::string> entries;
  // Entries have the form user=target,target and are separated by ";". "etl=ann,bob;web=*" lets
  // etl act for ann and bob, and web for everyone. Empty pieces are kept by the split, so a
  // trailing ";" yields an entry without "=" and fails.
  boost::split(entries, config, boost::is_any_of(";"));
  for (const std::string& entry : entries) {
    size_t eq = entry.find('=');
    if (eq == std::string::npos) {
      return Status(std::string("Invalid proxy user configuration. No mapping value specified ") +
                    "for the proxy user. For more information review usage of the " +
                    "--authorized_proxy_user_config flag: " + entry);
    }
    std::vector<std::string> users;
    std::string list = entry.substr(eq + 1);
    // Names are taken literally, with no trimming: "ann, bob" stores " bob" with its space. "etl="
    // stores one empty name, which matches nobody, as CheckProxyUser refuses an empty target
    // beforehand.
    boost::split(users, list, boost::is_any_of(","));
    // The first entry of a user wins.
    proxy_users->emplace(entry.substr(0, eq),
                         std::unordered_set<std::string>(users.begin(), users.end()));
  }
  return Status::OK;
}

Status OrvexServer::AuthorizeProxyUser(const std::string& user, const std::string& do_as_user) {
  return CheckProxyUser(authorized_proxy_users_, kerberos_realm_, user, do_as_user);
}

// Decides from its arguments alone and touches no server state; AuthorizeProxyUser supplies the
// daemon's own table and realm. The targets of a user are looked up by key, and either "*" or the
// exact target name grants the delegation.
Status OrvexServer::CheckProxyUser(const ProxyUserMap& proxy_users, const std::string& realm,
                                   const std::string& user, const std::string& do_as_user) {
  if (user.empty()) return Status("Unable to delegate using empty proxy username.", true);
  if (do_as_user.empty()) return Status("Unable to delegate using empty doAs username.", true);
  std::string refusal =
      "User '" + user + "' is not authorized to delegate to '" + do_as_user + "'.";
  if (proxy_users.empty()) {
    return Status(refusal + " User delegation is disabled.", true);
  }

  // Only a principal of the daemon's own realm is known by its short name:
  // any other name containing "@" or "/" (another realm's principal, or a
  // directory user so named) must not inherit the right of the short name.
  std::string key = user;
  const std::string own_suffix = "@" + realm;
  // With realm "REALM", "etl/host1@REALM" is looked up as "etl", while "etl@OTHER" and "etl/host1"
  // keep their full text. The size test comes first so that the subtraction cannot wrap around and
  // at least one character is left before the suffix.
  if (!realm.empty() && user.size() > own_suffix.size() &&
      user.compare(user.size() - own_suffix.size(), own_suffix.size(), own_suffix) == 0) {
    // Cuts at the first "@" or "/". A name that begins with one of them would give an empty key,
    // so it is looked up whole.
    size_t end = user.find_first_of("@/");
    if (end != std::string::npos && end > 0) key = user.substr(0, end);
  }
  auto it = proxy_users.find(key);
  if (it != proxy_users.end() &&
      (it->second.count("*") > 0 || it->second.count(do_as_user) > 0)) {
    return Status::OK;
  }
  return Status(refusal, true);
}

// ---------------------------------------------------------------------------
// The internal service.

void OrvexServer::ExecPlanFragment(TExecPlanFragmentResult& return_val,
                                   const TExecPlanFragmentParams& params) {
  // This call and the three after it only forward to backend_service_. The logic of fragments,
  // reports and data transfer lives there, apart from the sessions and statements of this object.
  backend_service_->ExecPlanFragment(return_val, params);
}
void OrvexServer::ReportExecStatus(TReportExecStatusResult& return_val,
                                   const TReportExecStatusParams& params) {
  backend_service_->ReportExecStatus(return_val, params);
}
void OrvexServer::CancelPlanFragment(TCancelPlanFragmentResult& return_val,
                                     const TCancelPlanFragmentParams& params) {
  backend_service_->CancelPlanFragment(return_val, params);
}
void OrvexServer::TransmitData(TTransmitDataResult& return_val,
                               const TTransmitDataParams& params) {
  backend_service_->TransmitData(return_val, params);
}

// ---------------------------------------------------------------------------

Status CreateOrvexServer(ExecEnv* exec_env, int quendle_port, int hs2_port, int be_port,
                         ThriftServer** quendle_server, ThriftServer** hs2_server,
                         ThriftServer** be_server, OrvexServer** server) {
  // For each service a port of 0 must go with a null result pointer, and any other port with a
  // real one. A mismatch stops the process here, not at a null pointer later.
  CHECK((quendle_port == 0) == (quendle_server == nullptr));
  CHECK((hs2_port == 0) == (hs2_server == nullptr));
  CHECK((be_port == 0) == (be_server == nullptr));

  // The processors share the one object; it lives as long as the last of
  // them.
  std::shared_ptr<OrvexServer> handler = std::make_shared<OrvexServer>(exec_env);
  AuthProvider* client_auth = AuthManager::GetInstance()->GetClientFacingAuthProvider();

  if (quendle_port != 0) {
    std::shared_ptr<apache::thrift::TProcessor> processor =
        std::make_shared<OrvexQuendleProcessor>(std::shared_ptr<OrvexServiceIf>(handler));
    *quendle_server = new ThriftServer(QUENDLE_SERVER_NAME, processor, quendle_port,
                                       client_auth, exec_env->metrics(),
                                       FLAGS_fe_service_threads, ThriftServer::ThreadPool);
    (*quendle_server)->SetConnectionHandler(handler.get());
    // A client's message is bounded: the servers between daemons keep the
    // process-wide limit.
    (*quendle_server)->SetMaxMessageSize(FLAGS_fe_max_message_size);
    if (!FLAGS_ssl_server_certificate.empty()) {
      LOG(INFO) << "Enabling SSL for Quendle";
      // An error returns at once, when *quendle_server already holds a new server. The caller owns
      // whatever was stored by then, also on failure.
      RETURN_IF_ERROR((*quendle_server)->EnableSsl(FLAGS_ssl_server_certificate,
                                                   FLAGS_ssl_private_key));
    }
    LOG(INFO) << "Orvex Quendle Service listening on " << quendle_port;
  }

  if (hs2_port != 0) {
    std::shared_ptr<apache::thrift::TProcessor> processor =
        std::make_shared<OrvexHs2Processor>(handler);
    *hs2_server = new ThriftServer(HS2_SERVER_NAME, processor, hs2_port, client_auth,
                                   exec_env->metrics(), FLAGS_fe_service_threads,
                                   ThriftServer::ThreadPool);
    (*hs2_server)->SetConnectionHandler(handler.get());
    (*hs2_server)->SetMaxMessageSize(FLAGS_fe_max_message_size);
    // The same certificate and key as for the Quendle port: one pair of flags covers both client
    // services, and the backend server below does not use it.
    if (!FLAGS_ssl_server_certificate.empty()) {
      LOG(INFO) << "Enabling SSL for HiveServer2";
      RETURN_IF_ERROR((*hs2_server)->EnableSsl(FLAGS_ssl_server_certificate,
                                               FLAGS_ssl_private_key));
    }
    LOG(INFO) << "Orvex HiveServer2 Service listening on " << hs2_port;
  }

  if (be_port != 0) {
    std::shared_ptr<apache::thrift::TProcessor> processor =
        std::make_shared<BackendServiceProcessor>(
            std::shared_ptr<OrvexInternalServiceIf>(handler), handler->backend_service());
    *be_server = new ThriftServer("backend", processor, be_port, nullptr, exec_env->metrics(),
                                  FLAGS_be_service_threads, ThriftServer::Threaded);
    // The backend server is given no connection handler, so a connection from another daemon
    // creates no session. The bind address is passed on only when one is set.
    if (!FLAGS_be_bind_address.empty()) (*be_server)->SetBindAddress(FLAGS_be_bind_address);
    LOG(INFO) << "OrvexInternalService listening on " << be_port;
  }

  // A borrowed pointer: the servers' processors own the object, so it must not be deleted and is
  // good only as long as one of them exists.
  if (server != nullptr) *server = handler.get();
  return Status::OK;
}

// ---------------------------------------------------------------------------
// Statements: registration, execution, waiting, cancellation, the end.

void OrvexServer::NewRandomId(TUniqueId* id) {
  // One generator per thread: the library's generator is not safe for
  // concurrent use, and each seeds itself from the operating system.
  thread_local boost::uuids::random_generator generator;
  UUIDToTUniqueId(generator(), id);
}

// Runs a statement up to the start of its execution, without waiting for its end. On success the
// query stays registered, and someone must call UnregisterQuery later. On failure it has already
// been taken out again, with the error as its cause.
Status OrvexServer::Execute(TQueryCtx* query_ctx, std::shared_ptr<SessionState> session_state,
                            std::shared_ptr<QueryExecState>* exec_state) {
  PrepareQueryContext(query_ctx);
  OrvexdMetrics::ORVEX_SERVER_NUM_QUERIES->Increment(1);
  bool registered_exec_state = false;
  Status status = ExecuteInternal(*query_ctx, session_state, &registered_exec_state, exec_state);
  // Done only here, after ExecuteInternal has released the query's lock, because UnregisterQuery
  // takes that lock. The flag matters for a duplicate id: registration failed then, and
  // unregistering by id would remove the other query.
  if (!status.ok() && registered_exec_state) UnregisterQuery(query_ctx->query_id, &status);
  return status;
}

Status OrvexServer::ExecuteInternal(const TQueryCtx& query_ctx,
                                    std::shared_ptr<SessionState> session_state,
                                    bool* registered_exec_state,
                                    std::shared_ptr<QueryExecState>* exec_state) {
  CHECK(session_state != nullptr) << "Check failed: session_state != __null ";
  // Tested before the state is created, so a refused statement leaves *exec_state untouched and
  // nothing to clean up.
  if (IsOffline()) {
    return Status("This Orvex server is offline. Please retry your query later.");
  }
  *registered_exec_state = false;
  exec_state->reset(new QueryExecState(query_ctx, exec_env_, exec_env_->frontend(), this,
                                       session_state));
  QueryExecState* state = exec_state->get();
  state->query_events()->MarkEvent("Start execution");

  TExecRequest result;
  {
    // Held across registration and planning: a lookup of this query with
    // its lock waits for the planning to end, without the registry's lock.
    std::lock_guard<std::mutex> l(*state->lock());
    // Registered before planning, so the query can be found and its session can be closed while
    // the planner works. From here on each error leaves through Execute's UnregisterQuery.
    RETURN_IF_ERROR(RegisterQuery(session_state, *exec_state));
    *registered_exec_state = true;
    RETURN_IF_ERROR(
        state->UpdateQueryStatus(exec_env_->frontend()->GetExecRequest(query_ctx, &result)));
    // The planner is a separate program: what it hands over is checked
    // once, here, rather than trusted to hold what execution needs.
    RETURN_IF_ERROR(state->UpdateQueryStatus(QueryExecState::CheckExecRequest(result)));
    state->query_events()->MarkEvent("Planning finished");
    if (result.__isset.result_set_metadata) {
      state->set_result_metadata(result.result_set_metadata);
    }
    // A cancellation that came while the planner worked ends it here.
    RETURN_IF_ERROR(state->query_status());
  }
  // Written after planning, which supplies the details, and before execution, so a statement that
  // fails while it runs has its record too. A statement that planning rejects returns earlier and
  // does not reach this line.
  if (IsAuditEventLoggingEnabled()) LogAuditRecord(*state, result).IgnoreError();
  // Called without the query's lock, so that a cancellation can take the lock while execution is
  // starting.
  RETURN_IF_ERROR(state->Exec(&result));
  return Status::OK;
}

// Stamps the fields the daemon decides itself, overwriting what the context held. The coordinator
// address is the backend port, not a client port, since other daemons use it to reach this one.
void OrvexServer::PrepareQueryContext(TQueryCtx* query_ctx) {
  // A system call each time otherwise; the daemon never forks.
  static const pid_t pid = getpid();
  query_ctx->__set_pid(pid);
  query_ctx->__set_now_string(TimestampValue::local_time_micros().DebugString());
  query_ctx->__set_coord_address(MakeNetworkAddress(FLAGS_hostname, FLAGS_be_port));
  // A fixed id makes a second statement collide with the first while that one is registered;
  // RegisterQuery then reports that it already exists.
  if (use_fixed_query_id_) {
    query_ctx->query_id = fixed_query_id_;
  } else {
    NewRandomId(&query_ctx->query_id);
  }
}

// Enters the query in its session and in the registry, or in neither. ExecuteInternal already
// holds the query's lock, so the order is query, then session, then query_map_lock_. Code that
// holds query_map_lock_ must not take one of the other two, or two threads could wait for each
// other.
Status OrvexServer::RegisterQuery(std::shared_ptr<SessionState> session_state,
                                  const std::shared_ptr<QueryExecState>& exec_state) {
  std::lock_guard<std::mutex> l(session_state->lock);
  // Read under the session's lock, which is kept until the query is listed as in flight. A closing
  // session therefore cannot miss a query that was let in here.
  if (session_state->closed) return Status("Session has been closed, ignoring query.");
  if (session_state->expired) return Status("Session has expired, ignoring query.");
  const TUniqueId& query_id = exec_state->query_id();
  {
    std::lock_guard<std::mutex> map_lock(query_map_lock_);
    if (query_map_.find(query_id) != query_map_.end()) {
      return Status(StatusCode::INTERNAL_ERROR,
                    "query id " + PrintId(query_id) + " already exists");
    }
    session_state->inflight_queries.insert(query_id);
    query_map_.emplace(query_id, exec_state);
  }
  if (FLAGS_idle_query_timeout > 0) {
    std::lock_guard<std::mutex> expiry_lock(expiration_lock_);
    // The deadline comes first in the pair: at a monotonic time of 5000 ms and a timeout of 60 s
    // it is 65000. The factor is a 64-bit constant because the product leaves 32 bits beyond about
    // 2.1 million seconds. UnregisterQuery does not remove the entry, so a reader must expect ids
    // that are no longer registered.
    queries_by_expiry_.insert(
        std::make_pair(MonotonicMs() + 1000LL * FLAGS_idle_query_timeout, query_id));
  }
  return Status::OK;
}

// Ends a query for good: cancels it, takes it out of the registry, its session and the host index,
// and archives it. The caller must hold neither the query's lock nor its session's lock, as both
// are taken here. Returns false for an unknown id or one that another thread has removed first.
bool OrvexServer::UnregisterQuery(const TUniqueId& query_id, const Status* cause) {
  VLOG(1) << "UnregisterQuery(): query_id=" << PrintId(query_id);
  if (unregister_hook_) unregister_hook_(query_id);
  // Must come before the erase, since CancelInternal finds the query through the registry. It also
  // waits for the query's lock, so a query still being planned is removed only once its planning
  // has ended.
  CancelInternal(query_id, cause).IgnoreError();

  std::shared_ptr<QueryExecState> exec_state;
  {
    std::lock_guard<std::mutex> l(query_map_lock_);
    auto it = query_map_.find(query_id);
    if (it == query_map_.end()) {
      VLOG(1) << "unknown query id: " << PrintId(query_id);
      return false;
    }
    // The erase under the lock picks one winner among threads that unregister the same query.
    // Everything below, the archiving included, therefore runs once, and this reference keeps the
    // state alive meanwhile.
    exec_state = it->second;
    query_map_.erase(it);
  }
  // A statement refused by authorization never got its record after
  // planning; it gets it here.
  if (IsAuditEventLoggingEnabled()) {
    Status status;
    {
      // Held only to copy the status, and released before the record is written.
      std::lock_guard<std::mutex> l(*exec_state->lock());
      status = exec_state->query_status();
    }
    if (Frontend::IsAuthorizationError(status)) {
      LogAuditRecord(*exec_state, exec_state->exec_request()).IgnoreError();
    }
  }
  exec_state->Done();
  {
    std::lock_guard<std::mutex> l(exec_state->session()->lock);
    exec_state->session()->inflight_queries.erase(query_id);
  }
  // There is no coordinator, and below no schedule, for a statement that ended before it was
  // distributed or never needed to be, so both are tested.
  if (exec_state->coord() != nullptr) {
    exec_state->summary_profile()->AddInfoString("ExecSummary",
                                                 exec_state->coord()->PrintExecSummary());
  }
  if (exec_state->schedule() != nullptr) {
    std::lock_guard<std::mutex> l(query_locations_lock_);
    const QuerySchedule& schedule = *exec_state->schedule();
    for (const FragmentExecParams& params : schedule.exec_params()) {
      for (const TNetworkAddress& host : params.hosts) {
        // Several fragments may name the same host, and the repeated erase does no harm. The
        // host's entry stays in the map even when its set is empty; QueriesOnBackend gives an
        // empty set in both cases.
        auto it = query_locations_.find(host);
        if (it != query_locations_.end()) it->second.erase(query_id);
      }
    }
  }
  ArchiveQuery(*exec_state);
  return true;
}

// Keeps an index from host to query ids, which QueriesOnBackend reads. UnregisterQuery walks the
// same schedule to take the ids out again. The hook runs after the lock is released, so it may
// call QueriesOnBackend.
void OrvexServer::RecordQueryLocations(const TUniqueId& query_id,
                                       const QuerySchedule& schedule) {
  {
    std::lock_guard<std::mutex> l(query_locations_lock_);
    for (const FragmentExecParams& params : schedule.exec_params()) {
      for (const TNetworkAddress& host : params.hosts) query_locations_[host].insert(query_id);
    }
  }
  if (scheduled_hook_) scheduled_hook_(query_id);
}

void OrvexServer::Wait(std::shared_ptr<QueryExecState> exec_state) {
  // Blocks without the query's lock. Cancellation needs that lock, so holding it here would keep a
  // running query from being stopped.
  Status status = exec_state->Wait();
  {
    std::lock_guard<std::mutex> l(*exec_state->lock());
    exec_state->query_events()->MarkEvent(exec_state->returns_result_set() ? "Rows available"
                                                                           : "Request finished");
    // The status is recorded before the state can become FINISHED, and a failed wait never sets
    // FINISHED.
    exec_state->UpdateQueryStatus(status).IgnoreError();
  }
  if (status.ok()) exec_state->UpdateQueryState(quendle::QueryState::FINISHED);
}

namespace {

// Every statement waits for its end on a thread of its own. Made and ended
// per statement, those threads cost more than a short statement itself: an
// ended thread's stack is unmapped, which interrupts every processor to
// flush its address translations. Kept threads wait a second for the next
// statement.
ThreadCache* WaitThreads() {
  // Allocated once on first use and never deleted, so no destructor runs at process exit under
  // threads that are still waiting for work.
  static ThreadCache* threads = new ThreadCache("orvex-server", "wait-thread", 256, 1000);
  return threads;
}

}  // namespace

// Arranges for Wait to run for this statement, on the calling thread if it is known to be empty
// and otherwise on a kept one. Called without the query's lock, which is taken here and again in
// Wait.
void OrvexServer::StartWait(const std::shared_ptr<QueryExecState>& exec_state) {
  bool known_empty;
  {
    std::lock_guard<std::mutex> l(*exec_state->lock());
    known_empty = exec_state->known_empty();
  }
  if (known_empty) {
    // Nothing runs, so the wait ends at once: done here, it spares the
    // hand-over to a kept thread, whose wake-up tends to take the caller's
    // processor before the client has its answer.
    Wait(exec_state);
    return;
  }
  {
    // Counted before the thread is asked for. If the new thread did the counting, EndWaits could
    // see 0 and let the destructor go on while a wait was about to begin.
    std::lock_guard<std::mutex> l(waits_lock_);
    ++num_waits_;
  }
  // Inside a served call the kept thread is woken once the reply is out:
  // woken here, it tends to take this processor before the client has its
  // answer. Elsewhere it is woken at once.
  std::function<void()> wake;
  Status status = WaitThreads()->Run(
      [this, exec_state]() mutable {
        // The statement is let go inside Wait, while this object surely
        // lives.
        Wait(std::move(exec_state));
        // The last touch of this object: the destructor may go on once the
        // count is 0.
        EndOneWait();
      },
      &wake);
  if (wake) ThriftServer::RunAfterReply(std::move(wake));
  if (status.ok()) return;
  // The thread that would have lowered the count never runs, so it is lowered here. Otherwise
  // EndWaits would wait for ever.
  EndOneWait();
  LOG(WARNING) << "Query " << PrintId(exec_state->query_id())
               << ": no thread to wait for its end: " << status.GetErrorMsg();
  // Cancelled with the reason: its fragments stop too, and the reason is
  // its error.
  std::lock_guard<std::mutex> l(*exec_state->lock());
  exec_state->Cancel(&status);
}

void OrvexServer::EndOneWait() {
  // EndWaits reads the count under the same lock.
  std::lock_guard<std::mutex> l(waits_lock_);
  // Notified while the lock is held: EndWaits cannot leave its wait before the lock is free, so
  // the condition variable still exists during the call. Notifying after the unlock could reach a
  // destroyed object.
  if (--num_waits_ == 0) waits_done_cv_.notify_all();
}

// Cancels the registered queries so that their waits end, then blocks until the count is 0. It
// does not keep new statements out, so the caller must make sure none are started meanwhile.
void OrvexServer::EndWaits() {
  {
    std::lock_guard<std::mutex> l(waits_lock_);
    if (num_waits_ == 0) return;
  }
  std::vector<std::shared_ptr<QueryExecState>> registered;
  {
    std::lock_guard<std::mutex> l(query_map_lock_);
    // References are copied first and the queries cancelled afterwards. Taking a query's lock
    // under query_map_lock_ would reverse the order of RegisterQuery, and would hold up the whole
    // registry behind one query being planned.
    for (const auto& entry : query_map_) registered.push_back(entry.second);
  }
  for (const std::shared_ptr<QueryExecState>& exec_state : registered) {
    std::lock_guard<std::mutex> l(*exec_state->lock());
    exec_state->Cancel(nullptr);
  }
  std::unique_lock<std::mutex> l(waits_lock_);
  // The condition is tested before sleeping, so waits that ended during the cancellations above
  // are not missed.
  waits_done_cv_.wait(l, [this] { return num_waits_ == 0; });
}

// Returns null for an unknown id. With lock set, a non-null result comes back with the query's
// lock held, and the caller must release it on every path; a null result holds nothing.
std::shared_ptr<OrvexServer::QueryExecState> OrvexServer::GetQueryExecState(
    const TUniqueId& query_id, bool lock) {
  std::shared_ptr<QueryExecState> exec_state;
  {
    std::lock_guard<std::mutex> l(query_map_lock_);
    auto it = query_map_.find(query_id);
    if (it == query_map_.end()) return nullptr;
    exec_state = it->second;
  }
  if (!lock) return exec_state;
  // The query's lock is taken without the registry's: a query being
  // planned holds its lock, and the daemon must go on meanwhile.
  exec_state->lock()->lock();
  {
    // Looked up a second time, since the query may have been unregistered while this thread waited
    // for its lock. Comparing the pointers also catches an id that by now belongs to another
    // query.
    std::lock_guard<std::mutex> l(query_map_lock_);
    auto it = query_map_.find(query_id);
    if (it == query_map_.end() || it->second != exec_state) {
      exec_state->lock()->unlock();
      return nullptr;
    }
  }
  return exec_state;
}

// Does not take the query's lock, so it answers at once even while the query is being planned.
// When it returns false, *session_id is left unchanged.
bool OrvexServer::GetSessionIdForQuery(const TUniqueId& query_id, TUniqueId* session_id) {
  CHECK(session_id != nullptr) << "Check failed: session_id != __null ";
  std::lock_guard<std::mutex> l(query_map_lock_);
  auto it = query_map_.find(query_id);
  if (it == query_map_.end()) return false;
  *session_id = it->second->session_id();
  return true;
}

// Stops a query but leaves it registered, so its client can still ask for its status. Only
// UnregisterQuery removes it. A null cause is allowed and means that no particular error is given.
Status OrvexServer::CancelInternal(const TUniqueId& query_id, const Status* cause) {
  VLOG(1) << "Cancel(): query_id=" << PrintId(query_id);
  std::shared_ptr<QueryExecState> exec_state = GetQueryExecState(query_id, true);
  if (exec_state == nullptr) return Status("Invalid or unknown query handle");
  exec_state->Cancel(cause);
  // The lock came from GetQueryExecState and is released by hand before the waiters are woken, so
  // a woken statement does not have to wait for it.
  exec_state->lock()->unlock();
  // A statement waiting for a catalog version ends its wait.
  WakeCatalogUpdateWaiters();
  return Status::OK;
}

// For callers that cannot wait for the cancellations: it only queues one piece of work for each
// query, and the pool's workers do the rest. Unlike CancelSessionQueries it does not touch the
// session's list; each query leaves it in UnregisterQuery.
void OrvexServer::CancelSessionQueriesAsync(std::shared_ptr<SessionState> session,
                                            const std::string& cause_msg) {
  std::vector<TUniqueId> ids;
  {
    std::lock_guard<std::mutex> l(session->lock);
    ids.assign(session->inflight_queries.begin(), session->inflight_queries.end());
  }
  Status cause(cause_msg);
  for (const TUniqueId& id : ids) cancellation_pool_->Offer(CancellationWork(id, cause, true));
}

void OrvexServer::CancelFromThreadPool(uint32_t thread_id,
                                       const CancellationWork& cancellation_work) {
  if (cancellation_hook_) cancellation_hook_(cancellation_work);
  // Work that asks for it removes the query altogether, other work only cancels it. A query that
  // ended while its work was queued is an ordinary case, so failure in either branch is logged at
  // verbose level only.
  if (cancellation_work.unregister()) {
    if (!UnregisterQuery(cancellation_work.query_id(), &cancellation_work.cause())) {
      VLOG(1) << "Query de-registration (" << PrintId(cancellation_work.query_id())
              << ") failed";
    }
  } else {
    Status status = CancelInternal(cancellation_work.query_id(), &cancellation_work.cause());
    if (!status.ok()) {
      VLOG(1) << "Query cancellation (" << PrintId(cancellation_work.query_id())
              << ") did not succeed: " << status.GetErrorMsg();
    }
  }
}

bool OrvexServer::IsOffline() { return offline_->load(); }

// ExecuteInternal and the scheduler's check read the same flag, so a change affects new statements
// at once; queries already running are not cancelled here. The metric is the inverse of the flag
// and is skipped if it has not been created.
void OrvexServer::SetOffline(bool offline) {
  offline_->store(offline);
  if (OrvexdMetrics::ORVEX_SERVER_READY != nullptr) {
    OrvexdMetrics::ORVEX_SERVER_READY->Update(!offline);
  }
}

size_t OrvexServer::NumRegisteredQueries() {
  std::lock_guard<std::mutex> l(query_map_lock_);
  return query_map_.size();
}

// Returns a copy, so the caller can cancel these queries without holding query_locations_lock_,
// which UnregisterQuery takes as well. Some of them may have ended by the time the copy is used.
std::set<TUniqueId> OrvexServer::QueriesOnBackend(const TNetworkAddress& backend) {
  std::lock_guard<std::mutex> l(query_locations_lock_);
  auto it = query_locations_.find(backend);
  if (it == query_locations_.end()) return {};
  return std::set<TUniqueId>(it->second.begin(), it->second.end());
}

uint32_t OrvexServer::CancellationQueueSize() { return cancellation_pool_->GetQueueSize(); }

}  // namespace orvex
