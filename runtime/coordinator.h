// Copyright (c) the Orvex developers.
//
// Drives one QUERY or DML statement over the cluster: starts every fragment
// instance on its backend (fragment by fragment, the instances of one
// fragment in parallel), runs an UNPARTITIONED root fragment itself, applies
// the instances' status reports (the first error wins and cancels the
// query), waits for the query, hands out the root's row batches and cancels.
//
//   Coordinator coord(exec_env);
//   RETURN_IF_ERROR(coord.Exec(schedule, &output_exprs));
//   ... reports: coord.UpdateFragmentExecStatus(params) from RPC threads ...
//   RETURN_IF_ERROR(coord.Wait());
//   RowBatch* batch;
//   do { RETURN_IF_ERROR(coord.GetNext(&batch, state)); } while (batch != nullptr);
//
// Lock order: wait_lock_, then lock_, then one instance's lock. No RPC is
// made under lock_: a cancellation picks the instances to cancel under it
// (marking each CANCELLED under its own lock, so each is sent one call at
// most) and calls them after letting go, in parallel with a bounded number
// of threads; the calls have the control calls' time-outs, so a stopped
// backend delays a Cancel by those time-outs at most. Exec holds lock_ while
// it starts instances, so a Cancel waits until the started ones are known.

#ifndef ORVEX_RUNTIME_COORDINATOR_H
#define ORVEX_RUNTIME_COORDINATOR_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gflags/gflags_declare.h>

#include "common/mutex.h"
#include "common/status.h"
#include "generated/CatalogService_types.h"
#include "generated/ExecStats_types.h"
#include "generated/Frontend_types.h"
#include "generated/OrvexInternalService_types.h"
#include "generated/PlanNodes_types.h"
#include "generated/Types_types.h"
#include "runtime/runtime-state.h"
#include "statestore/scheduler.h"
#include "util/progress-updater.h"
#include "util/running-stats.h"
#include "util/runtime-profile.h"
#include "util/stopwatch.h"

DECLARE_int32(coordinator_rpc_threads);

namespace orvex {

class ExecEnv;
class Expr;
struct FragmentExecParams;
class MemTracker;
class ObjectPool;
class PlanFragmentExecutor;
class QuerySchedule;
class RowBatch;
class RowDescriptor;

// The debug_action query option, parsed.
struct DebugOptions {
  // -1: every remote instance.
  int backend_num = -1;
  // -1: every node.
  int node_id = -1;
  TDebugAction::type action = TDebugAction::WAIT;
  // INVALID: no debug action.
  TExecNodePhase::type phase = TExecNodePhase::INVALID;
};

// First value whose name equals 'name' ignoring case; INVALID / WAIT when
// none does.
TExecNodePhase::type GetExecNodePhase(const std::string& name);
TDebugAction::type GetDebugAction(const std::string& name);

// Fills 'debug_options' from the option debug_action ("node:phase:action"
// or "backend:node:phase:action"; other forms give no action). A CLOSE:WAIT
// action is refused with an error (nodes cannot be cancelled in Close) and
// leaves no action.
Status ParseDebugOptions(const TQueryOptions& query_options, DebugOptions* debug_options);

class Coordinator : public CancellableQuery {
 public:
  // The coordinator's record of one remote fragment instance.
  struct BackendExecState {
    TUniqueId fragment_instance_id;
    MonotonicStopWatch stopwatch;
    TNetworkAddress backend_address;
    int64_t split_bytes = 0;
    TExecPlanFragmentParams rpc_params;
    int fragment_idx = 0;
    int backend_num = 0;

    // Guards every field below.
    Mutex lock;
    Status status GUARDED_BY(lock);
    // The backend accepted the instance.
    bool initiated GUARDED_BY(lock) = false;
    // The start failed after its request may have reached the backend (a
    // time-out, a lost reply): the instance may run, so cancellation
    // reaches it too.
    bool possibly_started GUARDED_BY(lock) = false;
    // A cancellation picked it (each instance gets one call at most).
    bool cancel_sent GUARDED_BY(lock) = false;
    bool done GUARDED_BY(lock) = false;
    bool profile_created GUARDED_BY(lock) = false;
    RuntimeProfile* profile = nullptr;
    // In 'profile' (START_TIMELINE_NAME), timed by the query's timeline.
    RuntimeProfile::EventSequence* start_timeline = nullptr;
    // The instance's own timeline as its reports carry it (the backend's
    // clock, from the start of its Prepare); made at the first report that
    // has one.
    RuntimeProfile::EventSequence* instance_timeline GUARDED_BY(lock) = nullptr;
    std::vector<std::string> error_log GUARDED_BY(lock);
    int64_t ranges_completed GUARDED_BY(lock) = 0;
    // The "ScanRangesComplete" counter of each scan node of the instance's
    // profile (which owns them), by plan node id; filled on its first report.
    std::map<int, RuntimeProfile::Counter*> scan_range_counters GUARDED_BY(lock);
    // The profile's counters as they feed the fragment's averaged profile;
    // made again whenever a report adds counters or children to it.
    RuntimeProfile::AverageLinks average_links GUARDED_BY(lock);
    // 'profile' is a child of the fragment's instances profile.
    bool listed GUARDED_BY(lock) = false;

    // split_bytes: the lengths of the HDFS splits among the instance's scan
    // ranges.
    void ComputeTotalSplitSize();
    // The growth of the instance's completed scan ranges since the last
    // call. Reports may arrive out of order (a retried or late one): a
    // smaller total is ignored, so the progress never goes down.
    int64_t UpdateNumScanRangesCompleted() REQUIRES(lock);
  };

  // Each remote instance's profile holds this timeline: "ExecPlanFragment
  // sent", "ExecPlanFragment answered" (or "ExecPlanFragment failed") and
  // "First report received", timed by the query's timeline (the schedule's,
  // or one of the coordinator's own started by Exec), on which Exec marks
  // "Ready to start remote fragments" and "Remote fragments started". With
  // the instance's own timeline from its reports, a query's start can be
  // followed across its backends.
  static constexpr const char* START_TIMELINE_NAME = "Start Timeline";
  // The most events taken from one instance's reported timeline.
  static constexpr int MAX_INSTANCE_EVENTS = 32;

  explicit Coordinator(ExecEnv* exec_env);
  ~Coordinator() override;

  Coordinator(const Coordinator&) = delete;
  Coordinator& operator=(const Coordinator&) = delete;

  // Starts the query. With an UNPARTITIONED root, prepares it here and fills
  // 'output_exprs' with its prepared output expressions. Called once.
  Status Exec(const QuerySchedule& schedule, std::vector<Expr*>* output_exprs);

  // With a local root: opens it. Otherwise: waits until every remote
  // instance is done or the query failed. Later calls return OK at once.
  Status Wait();

  // The next batch of the local root (null at the end, and always without
  // a local root). Requires Wait first. The batch belongs to the root's
  // executor and stays valid until the next call.
  Status GetNext(RowBatch** batch, RuntimeState* state);

  // Cancels the query with 'cause' (null or OK: CANCELLED) unless it has
  // already failed.
  void Cancel(const Status* cause = nullptr) override;

  // Applies one instance's report. OK, "unknown backend number", or the
  // query's error once it failed or was cancelled (the reporter then
  // cancels itself).
  Status UpdateFragmentExecStatus(const TReportExecStatusParams& params);

  Status GetStatus();

  // The error lines of the local root and of every instance ("Backend n:"
  // blocks), "" when none logged an error.
  std::string GetErrorLog();

  // Requires a local root.
  const RowDescriptor& row_desc() const;
  // Null without a local root.
  RuntimeState* runtime_state();
  MemTracker* query_mem_tracker();
  ObjectPool* obj_pool() { return obj_pool_.get(); }
  // Null before Exec.
  RuntimeProfile* query_profile() const { return query_profile_.get(); }
  ProgressUpdater& progress() { return progress_; }
  // A copy, taken under the summary's lock (the end-of-query report may be
  // writing it).
  TExecSummary exec_summary();
  // The execution summary as a table ("" before the query started).
  std::string PrintExecSummary();
  // A copy, taken under the lock.
  PartitionStatusMap per_partition_status();
  FileMoveMap files_to_move();

  // After Wait of an INSERT: adds every partition the INSERT wrote to
  // 'catalog_update->created_partitions'; true when the set is not empty.
  bool PrepareCatalogUpdate(TUpdateCatalogRequest* catalog_update);

  // --- For tests ---
  // Slots of remote instances (backend numbers).
  int num_backends() const { return num_backend_slots_.load(std::memory_order_acquire); }
  // The record in slot 'backend_num', or null (empty slot, out of range).
  BackendExecState* backend_exec_state(int backend_num) const;
  int num_remaining_backends();
  bool has_local_root() const { return executor_ != nullptr; }
  // Whether the local root still holds its thread token.
  bool local_root_has_thread_token() const { return local_thread_token_kept_; }
  // Runs in Exec once the instances of the remote fragment 'fragment_idx'
  // have all started, before the next fragment's start (and with Exec's
  // hold of the query), so that a test can lose a backend between starts.
  // Set before Exec.
  void SetFragmentStartedHookForTesting(std::function<void(int fragment_idx)> hook) {
    fragment_started_hook_ = std::move(hook);
  }

 private:
  // The instances a cancellation is to call, picked under lock_.
  typedef std::vector<BackendExecState*> CancelList;

  // Everything of Exec that runs under lock_; 'to_cancel' receives the
  // instances to cancel after a failed start.
  Status ExecLocked(const QuerySchedule& schedule, std::vector<Expr*>* output_exprs,
                    CancelList* to_cancel) REQUIRES(lock_);
  // Fills the parameters of one instance.
  void SetExecPlanFragmentParams(const QuerySchedule& schedule, int backend_num,
                                 const TPlanFragment& fragment, int fragment_idx,
                                 const FragmentExecParams& params, int instance_idx,
                                 TExecPlanFragmentParams* rpc_params);
  // Applies a report's status, done flag, profile and error log to its
  // instance, which is not done yet.
  void ApplyReportLocked(const TReportExecStatusParams& params, const Status& status,
                         bool report_done, BackendExecState* exec_state, bool* became_done)
      REQUIRES(exec_state->lock);
  // Starts the instances of one fragment ('exec_states' are their
  // BackendExecStates) and returns the first error. An instance whose
  // backend has an idle connection is started from this thread: every such
  // request is written first, then each reply is read as it arrives, under
  // one deadline (the connections' receive time-out). The others (no idle
  // connection: a connect; a request that certainly did not reach the
  // backend) start with ExecRemoteFragment on threads kept for it.
  Status StartFragmentInstances(const std::vector<void*>& exec_states);
  // Starts one instance; 'exec_state' is its BackendExecState.
  Status ExecRemoteFragment(void* exec_state);
  // Records a start call's failure ('what') on the instance and returns the
  // "ExecPlanRequest rpc ..." error; 'possibly_started': the request may have
  // reached the backend.
  Status RecordStartFailure(BackendExecState* exec_state, bool possibly_started,
                            const std::string& what) REQUIRES(exec_state->lock);
  // Records the backend's answer to a start call.
  Status RecordStartReply(BackendExecState* exec_state, const TExecPlanFragmentResult& result)
      REQUIRES(exec_state->lock);
  // Marks 'label' on the instance's start timeline at the query's time.
  void MarkStartEvent(BackendExecState* exec_state, const char* label) REQUIRES(exec_state->lock);
  // Takes the events of the instance's timeline in 'profile' (its report's
  // tree) that the coordinator has not yet.
  void TakeInstanceTimeline(const TRuntimeProfileTree& profile, BackendExecState* exec_state)
      REQUIRES(exec_state->lock);

  // Records 'status' as the query status unless it is OK, a CANCELLED
  // after every row was returned, or the query already failed; cancels the
  // query when it records it. Returns the query status.
  Status UpdateStatus(const Status& status, const TUniqueId* instance_id);

  // Cancels the local root and picks the remote instances to cancel. With
  // lock_ held and the query status an error.
  void CancelInternal(CancelList* to_cancel) REQUIRES(lock_);
  // Picks the initiated (or possibly started), not done, OK instances and
  // marks them CANCELLED.
  void CollectRemoteFragmentsToCancel(CancelList* to_cancel) REQUIRES(lock_);
  // Sends CancelPlanFragment to each picked instance; without lock_.
  void CancelRemoteFragments(const CancelList& to_cancel) EXCLUDES(lock_);
  void CancelRemoteFragment(BackendExecState* exec_state);

  Status WaitForAllBackends();

  // The query profile's and finalization's steps, filled by their own
  // code: the profile's structure, the backend table, the summary and the
  // move of INSERT output into place.
  void InitExecProfile(const TQueryExecRequest& request);
  void PrintBackendInfo();
  // Completes the profile tree and the summary's statistics, once per query
  // (the end of the stream, an INSERT's Wait and a cancellation each reach
  // it); reached with and without lock_, so it takes none of it.
  void ReportQuerySummary();
  Status FinalizeQuery();

  // The query profile's pieces (coordinator-profile.cc).
  struct PerFragmentProfileData {
    // "Averaged Fragment ..."; a root run here: its own profile.
    RuntimeProfile* avg_profile = nullptr;
    int instance_count = 0;
    // "Fragment ...", the parent of the instance profiles; none for a root
    // run here.
    RuntimeProfile* instances_profile = nullptr;
    RunningStats split_size_stats;
    RunningStats completion_time_stats;
    RunningStats rate_stats;
  };
  static void CollectScanNodeCounters(RuntimeProfile* profile,
                                      std::map<int, RuntimeProfile::Counter*>* counters);
  // 'reshaped': the instance's profile may have gained counters or
  // children since the last call.
  void UpdateAverageProfile(BackendExecState* exec_state, bool reshaped)
      REQUIRES(exec_state->lock);
  void ComputeFragmentSummaryStats(BackendExecState* exec_state);

  ExecEnv* exec_env_;
  TUniqueId query_id_;
  TDescriptorTable desc_tbl_;
  TQueryCtx query_ctx_;
  TStmtType::type stmt_type_ = TStmtType::QUERY;

  // One slot per remote instance, by backend number; each record is
  // published once, whole (release), and read by report threads without
  // lock_ (acquire): a slot is empty or complete, never half-built. The
  // slot count is published (release) after the slots exist; until then a
  // report sees no slots at all.
  std::unique_ptr<std::atomic<BackendExecState*>[]> backend_exec_states_;
  std::atomic<int> num_backend_slots_{0};

  bool needs_finalization_ = false;
  TFinalizeParams finalize_params_;

  Mutex wait_lock_ ACQUIRED_BEFORE(lock_);
  bool has_called_wait_ GUARDED_BY(wait_lock_) = false;
  // has_called_wait_ for GetNext's check (read without wait_lock_).
  std::atomic<bool> wait_called_{false};

  ProgressUpdater progress_;

  Mutex lock_;
  Status query_status_ GUARDED_BY(lock_);
  // Set (after query_status_, under lock_) once query_status_ holds an
  // error; it never turns OK again.
  std::atomic<bool> query_failed_{false};
  std::atomic<bool> returned_all_results_{false};

  std::unique_ptr<PlanFragmentExecutor> executor_;
  std::shared_ptr<MemTracker> query_mem_tracker_;
  std::condition_variable backend_completion_cv_;
  int num_remaining_backends_ GUARDED_BY(lock_) = 0;

  PartitionStatusMap per_partition_status_ GUARDED_BY(lock_);
  FileMoveMap files_to_move_ GUARDED_BY(lock_);
  // Once set, no report's INSERT results are merged.
  bool finalization_begun_ GUARDED_BY(lock_) = false;

  std::unique_ptr<ObjectPool> obj_pool_;
  // Built in Exec; read only afterwards, except the statistics below.
  std::vector<PerFragmentProfileData> fragment_profiles_;
  // Set by the one run of the end-of-query report.
  std::atomic<bool> summary_reported_{false};
  // A leaf lock: taken after lock_ and an instance's lock, nothing under it.
  Mutex summary_lock_;
  TExecSummary exec_summary_ GUARDED_BY(summary_lock_);
  std::map<int, int> summary_index_by_node_;
  std::unique_ptr<RuntimeProfile> query_profile_;
  // The query's timeline: the schedule's, or own_query_events_. Set by Exec.
  RuntimeProfile::EventSequence* query_events_ = nullptr;
  std::unique_ptr<RuntimeProfile::EventSequence> own_query_events_;
  RuntimeProfile::Counter* finalization_timer_ = nullptr;
  bool local_thread_token_kept_ = false;
  std::function<void(int)> fragment_started_hook_;
};

}  // namespace orvex

#endif
