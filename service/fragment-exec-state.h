// Copyright (c) the Orvex developers.
//
// One remote fragment instance as this daemon runs it for a coordinator: its
// plan fragment executor, whose report callback sends ReportExecStatus to
// the coordinator's daemon, and the instance's own status.
//
//   auto state = std::make_shared<FragmentExecState>(query_id, backend_num,
//                                                    instance_id, env, coord);
//   RETURN_IF_ERROR(state->Prepare(request));
//   ... on the instance's own thread: state->Exec();
//   ... from any thread: state->Cancel();
//
// The status is the instance's first error: a failed report, or the
// coordinator's refusal of one (the query failed or was cancelled, so the
// instance cancels itself). Once it is an error, Cancel only returns it.

#ifndef ORVEX_SERVICE_FRAGMENT_EXEC_STATE_H
#define ORVEX_SERVICE_FRAGMENT_EXEC_STATE_H

#include <atomic>
#include <cstdint>

#include "common/mutex.h"
#include "common/status.h"
#include "generated/OrvexInternalService_types.h"
#include "generated/Types_types.h"
#include "runtime/plan-fragment-executor.h"

namespace orvex {

class ExecEnv;
class OrvexInternalServiceClient;
class RuntimeProfile;
template <class T>
class ClientConnection;

class FragmentExecState {
 public:
  FragmentExecState(const TUniqueId& query_id, int backend_num,
                    const TUniqueId& fragment_instance_id, ExecEnv* exec_env,
                    const TNetworkAddress& coord_address);

  FragmentExecState(const FragmentExecState&) = delete;
  FragmentExecState& operator=(const FragmentExecState&) = delete;

  // Keeps the request (the executor refers to parts of it, such as the
  // scan ranges, while the instance lives) and prepares the executor with
  // it. A caller that owns the request moves it in; one that keeps its
  // own (a test reusing it) passes a copy.
  Status Prepare(TExecPlanFragmentParams request);

  // Runs the instance to its end (the last report included) and closes it;
  // on the instance's own thread.
  void Exec();

  // Cancels the executor while the instance's status is OK; returns that
  // status.
  Status Cancel();

  // Test switch: every done report goes out twice.
  void set_send_done_report_twice(bool on) { send_done_report_twice_ = on; }

  const TUniqueId& query_id() const { return query_id_; }
  const TUniqueId& fragment_instance_id() const { return fragment_instance_id_; }
  Status status();
  // Reports sent (attempts that got an answer) so far.
  int64_t num_reports_sent() const { return num_reports_sent_.load(); }
  PlanFragmentExecutor* executor() { return &executor_; }

 private:
  // The executor's report callback.
  void ReportStatusCb(const Status& status, RuntimeProfile* profile, bool done);
  // One ReportExecStatus call with one retry after reopening; the outcome
  // (the coordinator's answer, or the failure to reach it).
  Status SendReport(const TReportExecStatusParams& params);
  // One call on a leased connection, reopened and repeated once when it
  // throws.
  Status SendOn(ClientConnection<OrvexInternalServiceClient>* client,
                const TReportExecStatusParams& params);
  // Keeps 'status' as the instance's status unless it already holds an
  // error.
  void UpdateStatus(const Status& status);

  const TUniqueId query_id_;
  const int backend_num_;
  const TUniqueId fragment_instance_id_;
  ExecEnv* const exec_env_;
  const TNetworkAddress coord_address_;
  TExecPlanFragmentParams exec_params_;
  std::atomic<bool> send_done_report_twice_{false};
  std::atomic<int64_t> num_reports_sent_{0};
  // Whether the last SendReport got the coordinator's answer (on the
  // report thread or the instance's last thread, one at a time).
  bool last_report_reached_coordinator_ = false;

  Mutex status_lock_;
  Status status_ GUARDED_BY(status_lock_);

  // Last: its report thread calls back into the members above, and it is
  // destroyed (closed) first.
  PlanFragmentExecutor executor_;
};

}  // namespace orvex

#endif
