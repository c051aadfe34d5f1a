// Copyright (c) the Orvex developers.

#include "service/fragment-exec-state.h"

#include <thrift/Thrift.h>

#include <algorithm>
#include <utility>

#include <gflags/gflags.h>
#include <glog/logging.h>

#include "generated/OrvexInternalService.h"
#include "runtime/client-cache.h"
#include "runtime/exec-env.h"
#include "runtime/runtime-state.h"
#include "util/debug-util.h"
#include "util/network-util.h"
#include "util/runtime-profile.h"
#include "util/time.h"

DECLARE_int32(backend_client_connect_timeout_ms);
DECLARE_int32(backend_client_rpc_timeout_ms);

namespace orvex {

namespace {

// How long a lost final report is tried again: one connect and one call
// within the control calls' time-outs (a minute each way when they are off).
int64_t FinalReportRetryMs() {
  int64_t connect = FLAGS_backend_client_connect_timeout_ms > 0
      ? FLAGS_backend_client_connect_timeout_ms : 60000;
  int64_t rpc = FLAGS_backend_client_rpc_timeout_ms > 0 ? FLAGS_backend_client_rpc_timeout_ms
                                                         : 60000;
  return connect + rpc;
}

}  // namespace

FragmentExecState::FragmentExecState(const TUniqueId& query_id, int backend_num,
                                     const TUniqueId& fragment_instance_id, ExecEnv* exec_env,
                                     const TNetworkAddress& coord_address)
  : query_id_(query_id),
    backend_num_(backend_num),
    fragment_instance_id_(fragment_instance_id),
    exec_env_(exec_env),
    coord_address_(coord_address),
    executor_(exec_env, [this](const Status& status, RuntimeProfile* profile, bool done) {
      ReportStatusCb(status, profile, done);
    }) {}

Status FragmentExecState::Prepare(TExecPlanFragmentParams request) {
  exec_params_ = std::move(request);
  return executor_.Prepare(exec_params_);
}

void FragmentExecState::Exec() {
  // The instance's outcome goes out in its last report.
  executor_.Open().IgnoreError();
  executor_.Close();
}

Status FragmentExecState::Cancel() {
  MutexLock l(&status_lock_);
  if (status_.ok()) executor_.Cancel();
  return status_;
}

Status FragmentExecState::status() {
  MutexLock l(&status_lock_);
  return status_;
}

void FragmentExecState::UpdateStatus(const Status& status) {
  MutexLock l(&status_lock_);
  if (status_.ok()) status_ = status;
}

void FragmentExecState::ReportStatusCb(const Status& status, RuntimeProfile* profile,
                                       bool done) {
  // The executor reports an error only in its last report.
  CHECK(status.ok() || done) << "Check failed: status.ok() || done ";
  UpdateStatus(status);

  TReportExecStatusParams params;
  params.__set_protocol_version(OrvexInternalServiceVersion::V1);
  params.__set_query_id(query_id_);
  params.__set_backend_num(backend_num_);
  params.__set_fragment_instance_id(fragment_instance_id_);
  TStatus wire_status;
  status.ToThrift(&wire_status);
  params.__set_status(wire_status);
  params.__set_done(done);
  if (profile != nullptr) {
    profile->ToThrift(&params.profile);
    params.__isset.profile = true;
  }
  RuntimeState* state = executor_.runtime_state();
  if (state != nullptr) {
    // Every final report carries the insert status, empty when the
    // instance wrote nothing; a periodic one never does.
    if (done) {
      TInsertExecStatus insert_status;
      insert_status.files_to_move = *state->hdfs_files_to_move();
      if (!state->per_partition_status()->empty()) {
        insert_status.__set_per_partition_status(*state->per_partition_status());
      }
      params.__set_insert_exec_status(insert_status);
    }
    std::vector<std::string> new_errors;
    state->GetUnreportedErrors(&new_errors);
    if (!new_errors.empty()) params.__set_error_log(new_errors);
  }

  Status outcome = SendReport(params);
  // A lost final report leaves the coordinator waiting for this instance:
  // it is tried again while the control calls' time-outs allow.
  // An answer of the coordinator, even a refusal, is final.
  if (done && !outcome.ok() && !last_report_reached_coordinator_) {
    int64_t deadline_ms = MonotonicMillis() + FinalReportRetryMs();
    int64_t backoff_ms = 50;
    while (!outcome.ok() && !last_report_reached_coordinator_ &&
           MonotonicMillis() + backoff_ms < deadline_ms) {
      SleepForMs(backoff_ms);
      backoff_ms = std::min<int64_t>(backoff_ms * 2, 1000);
      outcome = SendReport(params);
    }
    if (!outcome.ok() && !last_report_reached_coordinator_) {
      LOG(ERROR) << "The final report of query " << PrintId(query_id_) << " instance "
                 << PrintId(fragment_instance_id_) << " to "
                 << TNetworkAddressToString(coord_address_)
                 << " was lost: " << outcome.GetErrorMsg();
    }
  }
  if (outcome.ok() && done && send_done_report_twice_) outcome = SendReport(params);
  if (!outcome.ok()) {
    // The coordinator refused the report (the query failed or was
    // cancelled) or cannot be reached: the instance has nobody to work for.
    UpdateStatus(outcome);
    executor_.Cancel();
  }
}

Status FragmentExecState::SendReport(const TReportExecStatusParams& params) {
  last_report_reached_coordinator_ = false;
  Status status;
  ClientConnection<OrvexInternalServiceClient> client(exec_env_->orvexd_client_cache(),
                                                      coord_address_, &status);
  if (!status.ok()) {
    // No client counts as a failed call: one more connection is tried
    // before the report is given up.
    ClientConnection<OrvexInternalServiceClient> again(exec_env_->orvexd_client_cache(),
                                                       coord_address_, &status);
    if (!status.ok()) {
      return Status(StatusCode::INTERNAL_ERROR,
                    "couldn't get a client for " + TNetworkAddressToString(coord_address_), true);
    }
    return SendOn(&again, params);
  }
  return SendOn(&client, params);
}

Status FragmentExecState::SendOn(ClientConnection<OrvexInternalServiceClient>* connection,
                                 const TReportExecStatusParams& params) {
  ClientConnection<OrvexInternalServiceClient>& client = *connection;
  Status status;
  TReportExecStatusResult result;
  try {
    try {
      client->ReportExecStatus(result, params);
    } catch (const apache::thrift::TException& e) {
      // A report is applied at most once by the coordinator, so a repeat
      // that reaches it twice is harmless.
      VLOG(2) << "Retrying ReportExecStatus: " << e.what();
      status = client.Reopen();
      if (!status.ok()) return status;
      client->ReportExecStatus(result, params);
    }
  } catch (const apache::thrift::TException& e) {
    client.Discard();
    return Status(StatusCode::INTERNAL_ERROR,
                  "ReportExecStatus() to " + TNetworkAddressToString(coord_address_) +
                      " failed:\n" + e.what());
  }
  ++num_reports_sent_;
  last_report_reached_coordinator_ = true;
  return Status(result.status);
}

}  // namespace orvex
