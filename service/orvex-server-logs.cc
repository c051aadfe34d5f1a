// Copyright (c) the Orvex developers.
//
// What the query server keeps of finished statements: the in-memory query
// log that the pages and the profile and summary calls read, one line per
// query in the profile log file, and the JSON records of the audit event
// log, with the threads that flush both files.

#include <chrono>
#include <cstdlib>
#include <sstream>

#include <gflags/gflags.h>
#include <glog/logging.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "generated/CatalogObjects_types.h"
#include "generated/CatalogService_types.h"
#include "generated/Frontend_types.h"
#include "generated/JniCatalog_types.h"
#include "runtime/coordinator.h"
#include "service/frontend.h"
#include "service/orvex-server.h"
#include "service/query-exec-state.h"
#include "util/debug-util.h"
#include "util/metrics.h"
#include "util/simple-logger.h"
#include "util/thread.h"
#include "util/time.h"

DECLARE_int32(query_log_size);
DECLARE_bool(log_query_to_file);
DECLARE_int32(max_audit_event_log_file_size);
DECLARE_string(audit_event_log_dir);
DECLARE_bool(abort_on_failed_audit_event);
DECLARE_string(profile_log_dir);
DECLARE_int32(max_profile_log_file_size);
DECLARE_string(log_dir);

namespace orvex {

namespace {

const char* const PROFILE_LOG_FILE_PREFIX = "orvex_profile_log_1.0-";
const char* const AUDIT_EVENT_LOG_FILE_PREFIX = "orvex_audit_event_log_1.0-";
const int64_t LOG_FLUSH_PERIOD_MS = 5000;
// Profile log lines queued for the writer at most; beyond, the archiving
// caller writes them (memory stays bounded when statements end faster than
// their profiles compress).
const size_t MAX_QUEUED_PROFILE_LINES = 256;
// The profile-log warnings appear on the first failure and then on every
// thousandth, so a full disk does not fill the daemon's own log as well.
const int64_t PROFILE_LOG_WARNING_PERIOD = 1000;

template <typename E>
const char* EnumName(const std::map<int, const char*>& names, E value) {
  auto it = names.find(static_cast<int>(value));
  return it == names.end() ? "UNKNOWN" : it->second;
}

// The type an audit record names: the statement type, or for DDL the kind
// of catalog operation.
std::string AuditStatementType(const TExecRequest& request) {
  if (request.stmt_type != TStmtType::DDL) {
    return EnumName(_TStmtType_VALUES_TO_NAMES, request.stmt_type);
  }
  const TCatalogOpRequest& op = request.catalog_op_request;
  if (op.op_type == TCatalogOpType::DDL) {
    return EnumName(_TDdlType_VALUES_TO_NAMES, op.ddl_params.ddl_type);
  }
  return EnumName(_TCatalogOpType_VALUES_TO_NAMES, op.op_type);
}

Status NotFound(const TUniqueId& query_id) {
  return Status(StatusCode::INTERNAL_ERROR, "Query id " + PrintId(query_id) + " not found.");
}

}  // namespace

// ---------------------------------------------------------------------------
// Records.

OrvexServer::QueryStateRecord::QueryStateRecord(QueryExecState& exec_state, bool copy_profile,
                                                std::shared_ptr<const ProfileArchive> encoded_profile) {
  id = exec_state.query_id();
  effective_user = exec_state.effective_user();
  connected_user = exec_state.connected_user();
  default_db = exec_state.default_db();
  stmt = exec_state.sql_stmt();
  Coordinator* coord;
  {
    std::lock_guard<std::mutex> l(*exec_state.lock());
    // The request and the coordinator are set under the query's lock.
    stmt_type = exec_state.stmt_type();
    coord = exec_state.coord();
    query_state = exec_state.query_state();
    query_status =
        exec_state.query_status().ok() ? "OK" : exec_state.query_status().GetErrorMsg();
    num_rows_fetched = exec_state.num_rows_fetched();
    start_time = exec_state.start_time();
    end_time = exec_state.end_time();
  }
  has_coord = coord != nullptr;
  // The coordinator's progress is set up while the statement starts; it
  // is read once the front-end marked it running (after the start) or, for
  // the archive (copy_profile), after its end.
  if (has_coord && (copy_profile || query_state == quendle::QueryState::RUNNING ||
                    query_state == quendle::QueryState::FINISHED)) {
    num_complete_fragments = coord->progress().num_complete();
    total_fragments = coord->progress().total();
  }
  RuntimeProfile::EventSequence::EventList events;
  exec_state.query_events()->GetEvents(&events);
  for (const auto& event : events) event_labels.push_back(event.first);
  if (copy_profile) {
    exec_state.profile()->PrettyPrint(&profile_str);
    this->encoded_profile = encoded_profile != nullptr
        ? std::move(encoded_profile)
        : ProfileArchive::Take(*exec_state.profile());
  }
}

const std::string& OrvexServer::QueryStateRecord::encoded_profile_str() const {
  static const std::string* const none = new std::string();
  return encoded_profile != nullptr ? encoded_profile->text() : *none;
}

bool OrvexServer::QueryStateRecord::operator()(const QueryStateRecord& lhs,
                                                 const QueryStateRecord& rhs) const {
  if (lhs.start_time == rhs.start_time) return lhs.id < rhs.id;
  return lhs.start_time < rhs.start_time;
}

// ---------------------------------------------------------------------------
// The log files.

Status OrvexServer::InitProfileLogging() {
  if (!FLAGS_log_query_to_file) return Status::OK;
  if (FLAGS_profile_log_dir.empty()) FLAGS_profile_log_dir = FLAGS_log_dir + "/profiles/";
  profile_logger_.reset(new SimpleLogger(FLAGS_profile_log_dir, PROFILE_LOG_FILE_PREFIX,
                                         FLAGS_max_profile_log_file_size));
  Status status = profile_logger_->Init();
  if (!status.ok()) {
    profile_logger_.reset();
    return status;
  }
  RETURN_IF_ERROR(Thread::Create("orvex-server", "profile-log-writer",
                                 [this] { ProfileLineWriterThread(); },
                                 &profile_line_writer_thread_));
  return Thread::Create("orvex-server", "log-flush-thread", [this] { LogFileFlushThread(); },
                        &profile_log_flush_thread_);
}

Status OrvexServer::InitAuditEventLogging() {
  if (!IsAuditEventLoggingEnabled()) {
    LOG(INFO) << "Event logging is disabled";
    return Status::OK;
  }
  audit_event_logger_.reset(new SimpleLogger(FLAGS_audit_event_log_dir,
                                             AUDIT_EVENT_LOG_FILE_PREFIX,
                                             FLAGS_max_audit_event_log_file_size));
  Status status = audit_event_logger_->Init();
  if (!status.ok()) {
    audit_event_logger_.reset();
    return status;
  }
  return Thread::Create("orvex-server", "audit-event-log-flush",
                        [this] { AuditEventLoggerFlushThread(); },
                        &audit_event_log_flush_thread_);
}

bool OrvexServer::WaitForNextFlush() {
  std::unique_lock<std::mutex> l(flush_lock_);
  flush_cv_.wait_for(l, std::chrono::milliseconds(LOG_FLUSH_PERIOD_MS),
                     [this] { return stop_flushing_; });
  return !stop_flushing_;
}

void OrvexServer::StopFlushThreads() {
  {
    std::lock_guard<std::mutex> l(flush_lock_);
    stop_flushing_ = true;
  }
  flush_cv_.notify_all();
  {
    std::lock_guard<std::mutex> l(profile_lines_lock_);
    stop_profile_lines_ = true;
  }
  profile_lines_cv_.notify_all();
  // The writer writes what is queued before it ends.
  if (profile_line_writer_thread_ != nullptr) profile_line_writer_thread_->Join();
  if (profile_log_flush_thread_ != nullptr) profile_log_flush_thread_->Join();
  if (audit_event_log_flush_thread_ != nullptr) audit_event_log_flush_thread_->Join();
}

void OrvexServer::ProfileLineWriterThread() {
  while (true) {
    {
      std::unique_lock<std::mutex> l(profile_lines_lock_);
      profile_lines_cv_.wait(l, [this] { return stop_profile_lines_ || !profile_lines_.empty(); });
      if (profile_lines_.empty()) return;
    }
    WriteQueuedProfileLines();
  }
}

void OrvexServer::WriteQueuedProfileLines() {
  std::lock_guard<std::mutex> w(profile_lines_write_lock_);
  std::deque<PendingProfileLine> lines;
  {
    std::lock_guard<std::mutex> l(profile_lines_lock_);
    lines.swap(profile_lines_);
  }
  std::string line;
  for (const PendingProfileLine& pending : lines) {
    line = std::to_string(pending.ms_since_epoch);
    line += ' ';
    line += PrintId(pending.query_id);
    line += ' ';
    // The archive string is the bulk of the line.
    const std::string& text = pending.archive->text();
    line.reserve(line.size() + text.size());
    line += text;
    Status status = profile_logger_->AppendEntry(line);
    if (!status.ok()) {
      int64_t failures = ++profile_log_failures_;
      if (failures % PROFILE_LOG_WARNING_PERIOD == 1) {
        LOG(WARNING) << "Could not write to profile log file file (" << failures
                     << " attempts failed): " << status.GetErrorMsg();
        LOG(WARNING) << "Disable query logging with --log_query_to_file=false";
      }
    }
  }
}

void OrvexServer::LogFileFlushThread() {
  while (WaitForNextFlush()) profile_logger_->Flush().IgnoreError();
}

void OrvexServer::AuditEventLoggerFlushThread() {
  while (WaitForNextFlush()) {
    Status status = audit_event_logger_->Flush();
    if (status.ok()) continue;
    LOG(ERROR) << "Error flushing audit event log: " << status.GetErrorMsg();
    if (FLAGS_abort_on_failed_audit_event) {
      LOG(ERROR) << "Shutting down Orvex Server due to abort_on_failed_audit_event=true";
      google::FlushLogFiles(google::GLOG_INFO);
      exit(1);
    }
  }
}

Status OrvexServer::FlushProfileLogForTesting() {
  if (profile_logger_ == nullptr) return Status("no profile log");
  WriteQueuedProfileLines();
  return profile_logger_->Flush();
}

Status OrvexServer::FlushAuditLogForTesting() {
  return audit_event_logger_ == nullptr ? Status("no audit log") : audit_event_logger_->Flush();
}

bool OrvexServer::IsAuditEventLoggingEnabled() { return !FLAGS_audit_event_log_dir.empty(); }

// ---------------------------------------------------------------------------
// Audit records.

std::string OrvexServer::AuditRecordJson(QueryExecState& exec_state,
                                         const TExecRequest& request, int64_t now_ms) {
  Status query_status;
  {
    std::lock_guard<std::mutex> l(*exec_state.lock());
    query_status = exec_state.query_status();
  }
  const TQueryCtx& ctx = exec_state.query_ctx();
  std::string sql = exec_state.sql_stmt();
  std::replace(sql.begin(), sql.end(), '\n', ' ');
  const TNetworkAddress& address = ctx.session.network_address;

  // Every string goes through the JSON string writer, after invalid UTF-8
  // became U+FFFD: statement texts, user names and error texts come from
  // clients and may hold quotes, control characters or bytes that are not
  // UTF-8. One writer builds the whole record (it is written for every
  // statement).
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> w(buffer);
  std::string scratch;
  auto text = [&w, &scratch](const std::string& value) {
    const std::string& utf8 = CoerceToUtf8(value, &scratch);
    w.String(utf8.data(), static_cast<rapidjson::SizeType>(utf8.size()));
  };
  w.StartObject();
  const std::string key = std::to_string(now_ms);
  w.Key(key.data(), static_cast<rapidjson::SizeType>(key.size()));
  w.StartObject();
  w.Key("query_id");
  text(PrintId(exec_state.query_id()));
  w.Key("session_id");
  text(PrintId(exec_state.session_id()));
  w.Key("start_time");
  text(exec_state.start_time().DebugString());
  w.Key("authorization_failure");
  w.Bool(Frontend::IsAuthorizationError(query_status));
  w.Key("status");
  text(query_status.ok() ? std::string() : query_status.GetErrorMsg());
  w.Key("user");
  text(exec_state.effective_user());
  w.Key("impersonator");
  if (exec_state.do_as_user().empty()) {
    w.Null();
  } else {
    text(exec_state.connected_user());
  }
  w.Key("statement_type");
  text(AuditStatementType(request));
  w.Key("network_address");
  text(address.hostname + ":" + std::to_string(address.port));
  w.Key("sql_statement");
  text(sql);
  w.Key("catalog_objects");
  w.StartArray();
  for (const TAccessEvent& event : request.access_events) {
    w.StartObject();
    w.Key("name");
    text(event.name);
    w.Key("object_type");
    text(EnumName(_TCatalogObjectType_VALUES_TO_NAMES, event.object_type));
    w.Key("privilege");
    text(event.privilege);
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  w.EndObject();
  return std::string(buffer.GetString(), buffer.GetSize());
}

Status OrvexServer::LogAuditRecord(QueryExecState& exec_state, const TExecRequest& request) {
  if (audit_event_logger_ == nullptr) return Status::OK;
  Status status =
      audit_event_logger_->AppendEntry(AuditRecordJson(exec_state, request, ms_since_epoch()));
  if (!status.ok()) {
    LOG(ERROR) << "Unable to record audit event record: " << status.GetErrorMsg();
    if (FLAGS_abort_on_failed_audit_event) {
      LOG(ERROR) << "Shutting down Orvex Server due to abort_on_failed_audit_event=true";
      google::FlushLogFiles(google::GLOG_INFO);
      exit(1);
    }
  }
  return status;
}

// ---------------------------------------------------------------------------
// The archive.

void OrvexServer::ArchiveQuery(QueryExecState& query) {
  // The tree as it stands at the statement's end; deflate and base64 wait
  // for the first reader of the text (the profile log's writer is one).
  std::shared_ptr<const ProfileArchive> encoded_profile = ProfileArchive::Take(*query.profile());

  if (FLAGS_log_query_to_file && profile_logger_ != nullptr) {
    bool write_here = false;
    bool wake = false;
    {
      std::lock_guard<std::mutex> l(profile_lines_lock_);
      profile_lines_.push_back({ms_since_epoch(), query.query_id(), encoded_profile});
      // The writer waits only on an empty queue.
      wake = profile_lines_.size() == 1;
      write_here = stop_profile_lines_ || profile_lines_.size() > MAX_QUEUED_PROFILE_LINES;
    }
    if (write_here) {
      WriteQueuedProfileLines();
    } else if (wake) {
      profile_lines_cv_.notify_one();
    }
  }

  if (FLAGS_query_log_size == 0) return;
  QueryStateRecord record(query, true, std::move(encoded_profile));
  if (query.coord() != nullptr) record.exec_summary = query.coord()->exec_summary();
  std::lock_guard<std::mutex> l(query_log_lock_);
  query_log_.push_front(std::move(record));
  // A repeated id (only tests fix ids) is found at its newest record.
  query_log_index_[query_log_.front().id] = query_log_.begin();
  if (FLAGS_query_log_size > 0 &&
      query_log_.size() > static_cast<size_t>(FLAGS_query_log_size)) {
    // One in, one out: the bound can only have been passed by this record
    // (unless the flag was lowered meanwhile, which tests do).
    while (query_log_.size() > static_cast<size_t>(FLAGS_query_log_size)) {
      auto oldest = std::prev(query_log_.end());
      auto index = query_log_index_.find(oldest->id);
      if (index != query_log_index_.end() && index->second == oldest) {
        query_log_index_.erase(index);
      }
      query_log_.pop_back();
    }
  }
}

std::vector<OrvexServer::QueryStateRecord> OrvexServer::GetQueryLog(bool rows_only) {
  std::lock_guard<std::mutex> l(query_log_lock_);
  if (!rows_only) return std::vector<QueryStateRecord>(query_log_.begin(), query_log_.end());
  std::vector<QueryStateRecord> rows(query_log_.size());
  auto row = rows.begin();
  for (const QueryStateRecord& record : query_log_) {
    row->id = record.id;
    row->effective_user = record.effective_user;
    row->connected_user = record.connected_user;
    row->default_db = record.default_db;
    row->stmt = record.stmt;
    row->stmt_type = record.stmt_type;
    row->has_coord = record.has_coord;
    row->num_complete_fragments = record.num_complete_fragments;
    row->total_fragments = record.total_fragments;
    row->num_rows_fetched = record.num_rows_fetched;
    row->query_state = record.query_state;
    row->query_status = record.query_status;
    row->start_time = record.start_time;
    row->end_time = record.end_time;
    ++row;
  }
  return rows;
}

std::vector<OrvexServer::QueryStateRecord> OrvexServer::GetRegisteredQueryRecords() {
  std::vector<std::shared_ptr<QueryExecState>> states;
  {
    std::lock_guard<std::mutex> l(query_map_lock_);
    states.reserve(query_map_.size());
    for (const auto& entry : query_map_) states.push_back(entry.second);
  }
  std::vector<QueryStateRecord> records;
  records.reserve(states.size());
  for (const auto& state : states) records.emplace_back(*state);
  std::sort(records.begin(), records.end(), QueryStateRecord());
  return records;
}

Status OrvexServer::GetRuntimeProfileStr(const TUniqueId& query_id, bool base64_encoded,
                                         std::stringstream* output,
                                         const std::string* connected_user) {
  DCHECK(output != nullptr);
  std::shared_ptr<QueryExecState> live;
  {
    std::lock_guard<std::mutex> l(query_map_lock_);
    auto it = query_map_.find(query_id);
    if (it != query_map_.end()) live = it->second;
  }
  if (live != nullptr && connected_user != nullptr &&
      live->connected_user() != *connected_user) {
    return NotFound(query_id);
  }
  if (live != nullptr) {
    // The profile guards itself; the reference keeps it alive while the
    // query is unregistered meanwhile.
    if (base64_encoded) {
      live->profile()->SerializeToArchiveString(output);
    } else {
      live->profile()->PrettyPrint(output);
    }
    return Status::OK;
  }
  std::shared_ptr<const ProfileArchive> archive;
  {
    std::lock_guard<std::mutex> l(query_log_lock_);
    auto it = query_log_index_.find(query_id);
    if (it == query_log_index_.end() ||
        (connected_user != nullptr && it->second->connected_user != *connected_user)) {
      return NotFound(query_id);
    }
    if (!base64_encoded) {
      (*output) << it->second->profile_str;
      return Status::OK;
    }
    archive = it->second->encoded_profile;
  }
  // The first read compresses: not under the log's lock. Archived records
  // always hold a profile.
  if (archive != nullptr) (*output) << archive->text();
  return Status::OK;
}

Status OrvexServer::GetExecSummary(const TUniqueId& query_id, TExecSummary* result,
                                   const std::string* connected_user) {
  std::lock_guard<std::mutex> l(query_log_lock_);
  auto it = query_log_index_.find(query_id);
  if (it == query_log_index_.end() ||
      (connected_user != nullptr && it->second->connected_user != *connected_user)) {
    return NotFound(query_id);
  }
  *result = it->second->exec_summary;
  return Status::OK;
}

}  // namespace orvex
