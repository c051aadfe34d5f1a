// Copyright (c) the Orvex developers.
//
// N backends in one process, for tests and benchmarks of distributed
// execution: each has its own execution environment (data-stream manager,
// client caches), its internal service (BackendService behind a
// fault-injecting processor) on its own port, addressed as 127.0.0.(i+1).
// Coordinators run on backend 0, whose service routes their reports.
//
//   InProcessCluster cluster(3);
//   ASSERT_TRUE(cluster.Start().ok());
//   QueryResult result = cluster.RunQuery(schedule);
//
// The environments live as long as the process (request-pool trackers hang
// below the first one's process tracker), so later clusters reuse them. The
// query memory tracker is process-wide by query id: instances of one query
// on two of these backends share it, unlike on separate daemons.

#ifndef ORVEX_SERVICE_TESTUTIL_IN_PROCESS_CLUSTER_H
#define ORVEX_SERVICE_TESTUTIL_IN_PROCESS_CLUSTER_H

#include <memory>
#include <string>
#include <vector>

#include "common/status.h"
#include "exec/testutil/stream-backend.h"
#include "generated/Types_types.h"

namespace orvex {

class BackendService;
class Coordinator;
class ExecEnv;
class QuerySchedule;
class ThriftServer;

// The outcome of one query run to its end.
struct QueryResult {
  Status status;
  // The root's rows (PlanRunner::RowText), in the order they came.
  std::vector<std::string> rows;
  std::string error_log;
};

class InProcessCluster {
 public:
  explicit InProcessCluster(int num_backends);
  ~InProcessCluster();

  InProcessCluster(const InProcessCluster&) = delete;
  InProcessCluster& operator=(const InProcessCluster&) = delete;

  Status Start();
  // Cancels every instance, waits for their threads and stops serving.
  void Stop();

  int size() const { return static_cast<int>(backends_.size()); }
  ExecEnv* env(int i) const;
  BackendService* service(int i) const;
  FaultInjectingProcessor* processor(int i) const;
  const TNetworkAddress& address(int i) const;
  std::vector<TNetworkAddress> addresses() const;

  // A coordinator on backend 0 whose reports reach it through backend 0's
  // service until ForgetQuery.
  std::shared_ptr<Coordinator> NewCoordinator(const TUniqueId& query_id);
  void ForgetQuery(const TUniqueId& query_id);

  // Exec, Wait and GetNext to the end on a new coordinator; then forgets
  // the query. 'cancel_after_rows' >= 0: Cancel once that many rows came.
  QueryResult RunQuery(const QuerySchedule& schedule, int64_t cancel_after_rows = -1);

  // Waits until no backend runs an instance or holds a receiver.
  bool AwaitIdle(int timeout_ms);
  // "backend i: n instances, m receivers" for every backend that is not
  // idle.
  std::string BusyBackends();

  // The first 'n' environments of the process, made on first use.
  static ExecEnv* SharedEnv(int n);

 private:
  struct Backend {
    ExecEnv* env = nullptr;
    std::shared_ptr<BackendService> service;
    std::shared_ptr<FaultInjectingProcessor> processor;
    std::unique_ptr<ThriftServer> server;
    TNetworkAddress address;
  };
  std::vector<Backend> backends_;
  bool started_ = false;
};

}  // namespace orvex

#endif
