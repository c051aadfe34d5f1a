// Copyright (c) the Orvex developers.
//
// The serving side of the internal service on a backend: fragment instances
// started, run on their own threads and cancelled for remote coordinators
// (ExecPlanFragment, CancelPlanFragment), their status reports routed to the
// coordinator of their query by query id (ReportExecStatus), and row batches
// handed to the data-stream manager (TransmitData).
//
//   auto service = std::make_shared<BackendService>(exec_env);
//   ThriftServer server("backend",
//                       std::make_shared<OrvexInternalServiceProcessor>(service), port);
//   service->RegisterQuery(query_id, [coord](const TReportExecStatusParams& p) {
//     return coord->UpdateFragmentExecStatus(p);
//   });
//
// An instance id is started once: a second start of an id that is being
// started, runs, or finished recently (a start retried after its reply was
// lost) is refused, so no instance runs twice and no record is freed under
// its thread.

#ifndef ORVEX_SERVICE_BACKEND_SERVICE_H
#define ORVEX_SERVICE_BACKEND_SERVICE_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include "common/mutex.h"
#include "common/status.h"
#include "generated/OrvexInternalService.h"
#include "generated/Types_types.h"
#include "runtime/plan-fragment-executor.h"
#include "util/thread-cache.h"

namespace orvex {

class ExecEnv;
class FragmentExecState;

class BackendService : public OrvexInternalServiceIf {
 public:
  // Applies one report to the query's coordinator; its result is the
  // report's answer.
  typedef std::function<Status(const TReportExecStatusParams&)> ReportHandler;

  explicit BackendService(ExecEnv* exec_env);
  // Cancels every running instance and waits for their threads.
  ~BackendService() override;

  BackendService(const BackendService&) = delete;
  BackendService& operator=(const BackendService&) = delete;

  // The four operations; each puts its outcome into the result's status.
  void ExecPlanFragment(TExecPlanFragmentResult& result,
                        const TExecPlanFragmentParams& params) override;
  void ReportExecStatus(TReportExecStatusResult& result,
                        const TReportExecStatusParams& params) override;
  void CancelPlanFragment(TCancelPlanFragmentResult& result,
                          const TCancelPlanFragmentParams& params) override;
  void TransmitData(TTransmitDataResult& result, const TTransmitDataParams& params) override;

  // Prepares the instance and, once prepared, registers it and runs it on a
  // thread of its own. With 'wake_after_reply' (the ExecPlanFragment
  // handler) a waiting thread that takes the instance is woken once the
  // call's reply has been sent (ThriftServer::RunAfterReply).
  // The request is kept with the instance: a caller that owns it moves it
  // in (BackendServiceProcessor), others pass a copy.
  Status StartPlanFragmentExecution(TExecPlanFragmentParams params,
                                    bool wake_after_reply = false);

  // Reports of 'query_id' go to 'handler' until UnregisterQuery, which
  // waits for the reports in progress: the handler may then free what it
  // refers to (the query's coordinator). Never called from a handler.
  void RegisterQuery(const TUniqueId& query_id, ReportHandler handler);
  void UnregisterQuery(const TUniqueId& query_id);

  // Cancels every registered instance and waits until every instance
  // thread has ended.
  void CancelAllAndWait();
  // Waits until every instance thread has ended.
  void WaitForAllInstances();

  // Registered (running) instances.
  int NumFragmentInstances();
  // The registered instance, or null.
  std::shared_ptr<FragmentExecState> GetFragmentExecState(const TUniqueId& instance_id);

  // Test switch: every done report of instances started from now on goes
  // out twice.
  void set_send_done_reports_twice(bool on) { send_done_reports_twice_ = on; }
  // Test seam: instances started from now on make their sinks with it.
  void set_sink_factory_for_testing(const PlanFragmentExecutor::SinkFactory& factory) {
    MutexLock l(&fragment_map_lock_);
    sink_factory_ = factory;
  }

  // Finished instance ids remembered to refuse a repeated start.
  static constexpr size_t kMaxFinishedIds = 100000;

 private:
  struct IdLess {
    bool operator()(const TUniqueId& a, const TUniqueId& b) const {
      return a.hi != b.hi ? a.hi < b.hi : a.lo < b.lo;
    }
  };

  // The instance thread's body: runs it, then forgets it.
  void RunInstance(std::shared_ptr<FragmentExecState> exec_state);
  // Forgets 'instance_id' (registered or reserved) and remembers it as
  // finished.
  void Retire(const TUniqueId& instance_id);

  ExecEnv* const exec_env_;
  std::atomic<bool> send_done_reports_twice_{false};

  Mutex fragment_map_lock_;
  std::condition_variable threads_done_cv_;
  // Ids being started (reserved before Prepare).
  std::set<TUniqueId, IdLess> starting_ GUARDED_BY(fragment_map_lock_);
  std::map<TUniqueId, std::shared_ptr<FragmentExecState>, IdLess> fragment_exec_state_map_
      GUARDED_BY(fragment_map_lock_);
  std::set<TUniqueId, IdLess> finished_ GUARDED_BY(fragment_map_lock_);
  std::deque<TUniqueId> finished_order_ GUARDED_BY(fragment_map_lock_);
  int num_running_threads_ GUARDED_BY(fragment_map_lock_) = 0;
  PlanFragmentExecutor::SinkFactory sink_factory_ GUARDED_BY(fragment_map_lock_);

  // A routed query: its handler and the reports it is handling now.
  struct RoutedQuery {
    ReportHandler handler;
    int in_flight = 0;
  };
  Mutex query_map_lock_;
  std::map<TUniqueId, std::shared_ptr<RoutedQuery>, IdLess> query_map_
      GUARDED_BY(query_map_lock_);
  // Signalled, with query_map_lock_, when a report ends.
  std::condition_variable report_done_cv_;

  // The instances' threads; last, so it goes first (the destructor has
  // waited for every instance by then, and only idle threads remain).
  ThreadCache exec_threads_;
};

// The internal service's processor for a daemon whose ExecPlanFragment is
// 'service''s: the request the call decoded is handed over to the instance
// it starts instead of copied (the generated processor passes its handler
// a const reference to a request it drops after the call). Every other
// call goes to 'handler' as the generated processor sends it.
class BackendServiceProcessor : public OrvexInternalServiceProcessor {
 public:
  BackendServiceProcessor(std::shared_ptr<OrvexInternalServiceIf> handler,
                          BackendService* service)
    : OrvexInternalServiceProcessor(std::move(handler)), service_(service) {}

 protected:
  bool dispatchCall(apache::thrift::protocol::TProtocol* iprot,
                    apache::thrift::protocol::TProtocol* oprot, const std::string& fname,
                    int32_t seqid, void* call_context) override;

 private:
  void ProcessExecPlanFragment(apache::thrift::protocol::TProtocol* iprot,
                               apache::thrift::protocol::TProtocol* oprot, int32_t seqid,
                               void* call_context);

  BackendService* const service_;
};

}  // namespace orvex

#endif
