// Copyright (c) the Orvex developers.
//
// The receiving side of data streams as a real backend serves it, for tests
// in one process and for the harness program: the internal service on a
// loopback port ("backend", one thread per connection), whose TransmitData
// goes to a data-stream manager's handler, behind a processor that injects
// faults into chosen calls.
//
//   StreamBackend backend(state->stream_mgr());
//   ASSERT_OK(backend.Start());
//   backend.processor()->SetFault("TransmitData", 0, CallFault::REPLY_LOST);
//   ... senders send to backend.address() ...
//   backend.Stop();

#ifndef ORVEX_EXEC_TESTUTIL_STREAM_BACKEND_H
#define ORVEX_EXEC_TESTUTIL_STREAM_BACKEND_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <tuple>

#include "common/mutex.h"
#include "common/status.h"
#include "generated/OrvexInternalService.h"
#include "generated/Types_types.h"

namespace orvex {

class DataStreamMgr;
class ThriftServer;

// What happens to one call.
enum class CallFault {
  NONE,
  // The connection closes before the request is read: the handler never
  // runs.
  REQUEST_NOT_DELIVERED,
  // The handler runs, then the connection closes instead of the reply.
  REPLY_LOST,
  // The request is not read and no reply comes, until the backend stops
  // or ReleaseHangs.
  HANG,
  // The handler does not run; the reply carries the error "fault: refused".
  REPLY_ERROR_STATUS,
  // The handler runs; the reply names method ExecPlanFragment.
  REPLY_OTHER_METHOD,
  // The handler runs; the reply's message type is ONEWAY.
  REPLY_OTHER_TYPE,
  // The handler runs; the reply's status code is 99, which no enumerator
  // names.
  REPLY_UNKNOWN_STATUS_CODE,
};

// The internal service of a backend that only receives data streams:
// TransmitData into the manager, the other calls answered "not supported".
class StreamServiceHandler : public OrvexInternalServiceIf {
 public:
  explicit StreamServiceHandler(DataStreamMgr* mgr) : mgr_(mgr) {}

  void ExecPlanFragment(TExecPlanFragmentResult& result,
                        const TExecPlanFragmentParams& params) override;
  void ReportExecStatus(TReportExecStatusResult& result,
                        const TReportExecStatusParams& params) override;
  void CancelPlanFragment(TCancelPlanFragmentResult& result,
                          const TCancelPlanFragmentParams& params) override;
  void TransmitData(TTransmitDataResult& result, const TTransmitDataParams& params) override;

  // TransmitData calls that arrived (retries included), with a row batch,
  // and ends of stream.
  int64_t num_calls() const { return num_calls_.load(); }
  int64_t num_data_calls() const { return num_data_calls_.load(); }
  int64_t num_eos_calls() const { return num_eos_calls_.load(); }

  // Whether the call running on this thread is the first arrival of its
  // (instance, node, sender, sequence); calls without a number always are.
  static bool CurrentCallIsFirstArrival();

 private:
  DataStreamMgr* mgr_;
  std::atomic<int64_t> num_calls_{0};
  std::atomic<int64_t> num_data_calls_{0};
  std::atomic<int64_t> num_eos_calls_{0};
  Mutex seen_lock_;
  std::set<std::tuple<int64_t, int64_t, int, int, int64_t>> seen_ GUARDED_BY(seen_lock_);
};

// The generated processor with faults injected into chosen calls.
class FaultInjectingProcessor : public OrvexInternalServiceProcessor {
 public:
  explicit FaultInjectingProcessor(std::shared_ptr<OrvexInternalServiceIf> handler)
    : OrvexInternalServiceProcessor(std::move(handler)) {}

  // The 'n'-th call of 'method' to arrive (from 0, every attempt counted)
  // meets 'fault'.
  void SetFault(const std::string& method, int64_t n, CallFault fault);
  // Every call of 'method' from the 'n'-th on.
  void SetFaultFrom(const std::string& method, int64_t n, CallFault fault);
  // The reply of the first arrival of every numbered TransmitData call is
  // lost; its resend is answered.
  void LoseFirstReplyOfEveryCall(bool on) { lose_first_replies_ = on; }

  // Ends every HANG in progress and every later one at once (the call's
  // connection closes).
  void ReleaseHangs();
  // Calls of 'method' that arrived so far, and HANGs waiting now.
  int64_t num_arrivals(const std::string& method);
  int num_hanging();
  // Replies LoseFirstReplyOfEveryCall has dropped.
  int64_t num_first_replies_lost() const { return num_first_replies_lost_.load(); }

 protected:
  bool dispatchCall(apache::thrift::protocol::TProtocol* iprot,
                    apache::thrift::protocol::TProtocol* oprot, const std::string& fname,
                    int32_t seqid, void* call_context) override;

 private:
  CallFault FaultFor(const std::string& method, int64_t n) REQUIRES(lock_);

  Mutex lock_;
  std::condition_variable hang_cv_;
  std::map<std::string, int64_t> arrivals_ GUARDED_BY(lock_);
  std::map<std::pair<std::string, int64_t>, CallFault> faults_ GUARDED_BY(lock_);
  std::map<std::string, std::pair<int64_t, CallFault>> faults_from_ GUARDED_BY(lock_);
  bool released_ GUARDED_BY(lock_) = false;
  int num_hanging_ GUARDED_BY(lock_) = 0;
  std::atomic<bool> lose_first_replies_{false};
  std::atomic<int64_t> num_first_replies_lost_{0};
};

// A backend serving StreamServiceHandler over 'mgr' behind a
// FaultInjectingProcessor on 127.0.0.1.
class StreamBackend {
 public:
  explicit StreamBackend(DataStreamMgr* mgr);
  ~StreamBackend();

  StreamBackend(const StreamBackend&) = delete;
  StreamBackend& operator=(const StreamBackend&) = delete;

  // Listens on 'port' (0: one the kernel picks).
  Status Start(int port = 0);
  // Releases hanging calls, closes every connection and stops serving.
  void Stop();

  int port() const;
  TNetworkAddress address() const;
  FaultInjectingProcessor* processor() { return processor_.get(); }
  StreamServiceHandler* handler() { return handler_.get(); }

 private:
  std::shared_ptr<StreamServiceHandler> handler_;
  std::shared_ptr<FaultInjectingProcessor> processor_;
  std::unique_ptr<ThriftServer> server_;
  bool started_ = false;
};

}  // namespace orvex

#endif
