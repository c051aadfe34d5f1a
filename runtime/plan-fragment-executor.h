// Copyright (c) the Orvex developers.
//
// Runs one instance of one plan fragment on this daemon: builds its runtime
// state, operator tree and (when the fragment has one) output sink from the
// instance's request, opens the tree and either drives every row batch into
// the sink or hands the batches to the caller one by one. While it runs, a
// report task on a kept thread hands status and profile to a callback every
// status_report_interval seconds; the last report, flagged done, goes out
// from the thread that ends the instance. Any thread may cancel it.
//
// Calling order: Prepare, Open, (without a sink) GetNext until a null batch
// or an error, Close, destructor. Cancel may come from any thread at any
// time; before Prepare has succeeded it is remembered and the instance ends
// CANCELLED as soon as it is opened.
//
// Locks: the report lock is held by the report task for its whole life
// except while it waits, so a periodic report runs under it; the status lock
// only guards the status. Order: report lock, then status lock. Cancel takes
// neither.

#ifndef ORVEX_RUNTIME_PLAN_FRAGMENT_EXECUTOR_H
#define ORVEX_RUNTIME_PLAN_FRAGMENT_EXECUTOR_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include <gflags/gflags_declare.h>

#include "common/status.h"
#include "generated/OrvexInternalService_types.h"
#include "generated/Types_types.h"
#include "util/runtime-profile.h"
#include "util/stopwatch.h"

DECLARE_int32(status_report_interval);
DECLARE_bool(serialize_batch);
DECLARE_int64(codegen_small_input_bytes);

namespace orvex {

class DataSink;
class ExecEnv;
class ExecNode;
class ObjectPool;
class RowBatch;
class RowDescriptor;
class RuntimeState;

class PlanFragmentExecutor {
 public:
  // Called with a copy of the status, the instance's profile and the done
  // flag. Periodic reports run on the report thread with the report lock
  // held, the last one on the thread that ends the instance. The callback
  // may call Cancel.
  typedef std::function<void(const Status& status, RuntimeProfile* profile, bool done)>
      ReportStatusCallback;

  // Time and jitter of the report thread. The default is the monotonic
  // clock and the process's pseudo-random generator; tests inject their own
  // so they drive reports without sleeping.
  class ReportClock {
   public:
    virtual ~ReportClock() {}
    // Nanoseconds on a clock that never steps back.
    virtual int64_t NowNs() = 0;
    // Waits on 'cv' ('lock' held, released while waiting) until NowNs()
    // reaches 'deadline_ns' or 'stop' is true. Returns with 'lock' held.
    virtual void WaitUntil(std::unique_lock<std::mutex>* lock, std::condition_variable* cv,
                           int64_t deadline_ns, const std::function<bool()>& stop) = 0;
    // The first wait's jitter, 0 to 'interval_s' - 1 whole seconds.
    virtual int JitterSeconds(int interval_s) = 0;
  };

  // Makes the sink of a fragment in place of DataSink::CreateDataSink (a
  // test seam; same arguments).
  typedef std::function<Status(ObjectPool* pool, const TDataSink& thrift_sink,
                               const std::vector<TExpr>& output_exprs,
                               const TPlanFragmentExecParams& params,
                               const RowDescriptor& row_desc, std::unique_ptr<DataSink>* sink)>
      SinkFactory;

  // 'report_status_cb' may be empty: then no report is ever made.
  PlanFragmentExecutor(ExecEnv* exec_env, const ReportStatusCallback& report_status_cb);
  // Closes; unregisters the query from the resource broker when the
  // instance had a query resource manager.
  ~PlanFragmentExecutor();

  PlanFragmentExecutor(const PlanFragmentExecutor&) = delete;
  PlanFragmentExecutor& operator=(const PlanFragmentExecutor&) = delete;

  // Builds the runtime state, the tree and the sink and prepares them.
  // Called once. A request that cannot run is refused with an error; what
  // was built stays for Close. Sends no report.
  Status Prepare(const TExecPlanFragmentParams& request);

  // Whether compiling the instance's code can pay for itself: false when no
  // node of the fragment would hand the compiler a function, and when its
  // only input is HDFS splits of at most --codegen_small_input_bytes in all
  // (no exchange or join that could bring more rows). Compiled or not, the
  // rows are the same.
  static bool CompilingPays(const TExecPlanFragmentParams& request);

  // The same for the root fragment (fragments[0]) of a query whose whole
  // input the caller knows: its exchanges count as bounded when no fragment
  // holds a join or a scan other than HDFS, and the bound applies to the
  // query's HDFS splits in all ('scan_ranges', by scan node).
  static bool RootCompilingPays(
      const std::vector<TPlanFragment>& fragments,
      const std::map<int32_t, std::vector<TScanRangeLocations>>& scan_ranges);

  // Before Prepare: the instance runs interpreted whatever its request says
  // (its caller knows more of the query than the request tells).
  void set_interpreted();

  // Starts reporting, compiles the generated code, opens the tree and, with
  // a sink, runs the instance to its end. An error is the instance's first
  // error and goes out in a done report.
  Status Open();

  // Without a sink: the next batch with rows, or null once the tree is done.
  // The batch stays valid until the next call.
  Status GetNext(RowBatch** batch);

  // Any thread, any time (see the file comment).
  void Cancel();

  // Gives the instance's thread token back early; only the owner's thread.
  void ReleaseThreadToken();

  // Releases what the instance holds; idempotent, also after a failed
  // Prepare.
  void Close();

  RuntimeState* runtime_state() { return runtime_state_.get(); }
  const RowDescriptor& row_desc();
  RuntimeProfile* profile();
  ObjectPool* obj_pool();
  bool ReachedLimit();

  // Test seams; before Prepare (sink) or Open (clock). Not owned.
  void set_sink_factory_for_testing(const SinkFactory& factory) { sink_factory_ = factory; }
  void set_report_clock_for_testing(ReportClock* clock) { report_clock_ = clock; }

  // The instance's own timeline in its profile, timed from the start of
  // Prepare: "Prepare finished", "Open started" (on the instance's
  // thread), "Open finished" (the tree opened) and, with a sink, "First
  // batch sent" and "Last batch sent"; without one, "First batch
  // returned". Reports carry it to the coordinator.
  static constexpr const char* TIMELINE_NAME = "Instance Timeline";

  // The largest batch_size query option an instance accepts.
  static constexpr int MAX_BATCH_SIZE = 1 << 20;

  // The monotonic clock with rand() jitter.
  static ReportClock* SystemReportClock();

  // Report tasks of the process's executors handed to a thread and not yet
  // ended. Their threads are kept ("plan-fragment-executor" /
  // "report-profile" on "/threadz", also while they wait for the next
  // instance), so the threads listed say nothing about running reports.
  static int num_report_tasks_running();

 private:
  // Everything Prepare does once the runtime state exists.
  Status PrepareInternal(const TExecPlanFragmentParams& request);
  Status OpenInternal();
  Status GetNextInternal(RowBatch** batch);
  void OptimizeLlvmModule();
  // The report thread's body.
  void ReportProfile();
  void SendReport(bool done);
  void StopReportThread();
  void FragmentComplete();
  void UpdateStatus(const Status& status);
  // Marks 'label' on the instance's timeline at fragment_sw_'s time.
  void MarkEvent(const char* label);
  // The per-volume split statistics of every node's ranges, as an info
  // string of the profile.
  void PrintVolumeIds(
      const std::map<int32_t, std::vector<TScanRangeParams>>& per_node_scan_ranges);
  // What Cancel does once the instance is prepared.
  void CancelPrepared();
  // Wakes the thread that holds the report task, once.
  void WakeReportTask();

  ExecEnv* exec_env_;
  ExecNode* plan_ = nullptr;
  TUniqueId query_id_;
  ReportStatusCallback report_status_cb_;
  std::mutex report_lock_;
  std::condition_variable stop_report_cv_;
  // Signalled, with report_lock_, when the report task ends.
  std::condition_variable report_task_ended_cv_;
  // Written under report_lock_ by the owner's thread only; read by the
  // report thread under the lock and by the owner without it.
  std::atomic<bool> report_thread_active_{false};
  // A report task was handed to a thread and has not ended; under
  // report_lock_.
  bool report_task_running_ = false;
  int report_interval_s_ = 0;
  // When the first periodic report is due (the report clock's time, fixed
  // in Open), and what wakes the thread that holds the report task, until
  // it is run; both under report_lock_.
  int64_t first_report_deadline_ns_ = 0;
  std::function<void()> report_wake_;
  ReportClock* report_clock_;

  bool done_ = false;
  bool opened_ = false;
  // Set last by a successful Prepare; read by Cancel from any thread.
  std::atomic<bool> prepared_{false};
  // Set before Prepare: the instance runs interpreted.
  bool interpreted_ = false;
  // Set by Cancel whenever it is called; Prepare reads it after setting
  // prepared_, Cancel sets it before reading prepared_, so one of the two
  // always cancels the prepared instance.
  std::atomic<bool> cancel_requested_{false};
  bool closed_ = false;
  bool has_thread_token_ = false;
  // The instance was counted under its cgroup; Close counts it off.
  bool cgroup_registered_ = false;
  // The query's resource manager came from the broker for this instance.
  bool has_query_resource_mgr_ = false;

  std::mutex status_lock_;
  Status status_;

  SinkFactory sink_factory_;
  std::unique_ptr<DataSink> sink_;
  std::unique_ptr<RuntimeState> runtime_state_;
  std::unique_ptr<RowBatch> row_batch_;
  // Handed to scan nodes that have no ranges of their own; lives as long as
  // the tree.
  const std::vector<TScanRangeParams> no_scan_ranges_;

  RuntimeProfile::Counter* rows_produced_counter_ = nullptr;
  RuntimeProfile::Counter* average_thread_tokens_ = nullptr;
  MonotonicStopWatch fragment_sw_;
  // In the profile (TIMELINE_NAME); made at the start of Prepare.
  RuntimeProfile::EventSequence* timeline_ = nullptr;
  // A batch went to the sink (or to the caller); the first one is marked.
  bool batch_handed_out_ = false;
  RuntimeProfile::TimeSeriesCounter* mem_usage_sampled_counter_ = nullptr;
  RuntimeProfile::TimeSeriesCounter* thread_usage_sampled_counter_ = nullptr;
};

}  // namespace orvex

#endif
