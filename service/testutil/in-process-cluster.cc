// Copyright (c) the Orvex developers.

#include "service/testutil/in-process-cluster.h"

#include <chrono>
#include <mutex>
#include <sstream>
#include <thread>

#include <glog/logging.h>

#include "exec/testutil/plan-runner.h"
#include "rpc/rpc-test-util.h"
#include "generated/OrvexInternalService.h"
#include "rpc/thrift-server.h"
#include "runtime/client-cache.h"
#include "runtime/coordinator.h"
#include "runtime/data-stream-mgr.h"
#include "runtime/exec-env.h"
#include "runtime/row-batch.h"
#include "scheduling/query-schedule.h"
#include "service/backend-service.h"

namespace orvex {

ExecEnv* InProcessCluster::SharedEnv(int n) {
  // The vector is allocated and never deleted, so no static destructor tears the environments down
  // at exit while something may still use them.
  static std::mutex lock;
  static std::vector<ExecEnv*>* envs = new std::vector<ExecEnv*>();
  std::lock_guard<std::mutex> l(lock);
  while (static_cast<int>(envs->size()) <= n) envs->push_back(ExecEnv::CreateForTests().release());
  // 'n' is an index from zero: on first use SharedEnv(2) makes three environments and returns the
  // last. The vector holds pointers, so those handed out earlier stay valid when it grows.
  return (*envs)[n];
}

InProcessCluster::InProcessCluster(int num_backends) : backends_(num_backends) {}

InProcessCluster::~InProcessCluster() { Stop(); }

Status InProcessCluster::Start() {
  InitFragmentTestProcess();
  InitRpcTestEnvironment();
  for (int i = 0; i < size(); ++i) {
    Backend& b = backends_[i];
    b.env = SharedEnv(i);
    b.service = std::make_shared<BackendService>(b.env);
    b.processor = std::make_shared<FaultInjectingProcessor>(b.service);
    // Port 0 lets the system pick a free port, which is why the address is filled in only after
    // the server has started.
    b.server.reset(new ThriftServer("backend", b.processor, 0));
    RETURN_IF_ERROR(b.server->Start());
    b.address.hostname = "127.0.0." + std::to_string(i + 1);
    b.address.port = b.server->port();
  }
  started_ = true;
  return Status::OK;
}

void InProcessCluster::Stop() {
  // Makes a second call harmless, as when the destructor follows an explicit Stop, and keeps the
  // loops below off the null services of a cluster that was never started.
  if (!started_) return;
  started_ = false;
  // A loop of its own, so that instances on all backends have ended before the first server stops;
  // an instance may still be talking to another backend.
  for (Backend& b : backends_) b.service->CancelAllAndWait();
  for (Backend& b : backends_) {
    // Calls held in an injected hang are let go before their server is stopped.
    b.processor->ReleaseHangs();
    b.server->StopForTesting();
  }
  for (Backend& b : backends_) {
    // Connections to the stopped servers are of no use to the next cluster.
    for (const Backend& other : backends_) {
      // Each environment drops its connections to each address, its own included: three backends
      // make nine pairs, with two caches per pair. The caches outlive this cluster because the
      // environments are shared.
      b.env->orvexd_client_cache()->CloseConnections(other.address);
      b.env->datastream_client_cache()->CloseConnections(other.address);
    }
  }
}

// at() throws for an index outside the cluster. Before Start the pointer is null.
ExecEnv* InProcessCluster::env(int i) const { return backends_.at(i).env; }
BackendService* InProcessCluster::service(int i) const { return backends_.at(i).service.get(); }
FaultInjectingProcessor* InProcessCluster::processor(int i) const {
  return backends_.at(i).processor.get();
}
const TNetworkAddress& InProcessCluster::address(int i) const { return backends_.at(i).address; }

std::vector<TNetworkAddress> InProcessCluster::addresses() const {
  std::vector<TNetworkAddress> result;
  for (const Backend& b : backends_) result.push_back(b.address);
  return result;
}

std::shared_ptr<Coordinator> InProcessCluster::NewCoordinator(const TUniqueId& query_id) {
  auto coord = std::make_shared<Coordinator>(env(0));
  // The callback holds its own reference, so a late report still finds a live coordinator after
  // the caller has dropped its pointer. Registering before the return means the route exists
  // before the caller can start any fragment.
  service(0)->RegisterQuery(query_id, [coord](const TReportExecStatusParams& params) {
    return coord->UpdateFragmentExecStatus(params);
  });
  return coord;
}

void InProcessCluster::ForgetQuery(const TUniqueId& query_id) {
  service(0)->UnregisterQuery(query_id);
}

QueryResult InProcessCluster::RunQuery(const QuerySchedule& schedule, int64_t cancel_after_rows) {
  QueryResult result;
  std::shared_ptr<Coordinator> coord = NewCoordinator(schedule.query_id());
  std::vector<Expr*> output_exprs;
  result.status = coord->Exec(schedule, &output_exprs);
  if (result.status.ok()) result.status = coord->Wait();
  // A coordinator without a local root has no rows to hand out, so the loop is skipped.
  while (result.status.ok() && coord->has_local_root()) {
    RowBatch* batch = nullptr;
    result.status = coord->GetNext(&batch, coord->runtime_state());
    // A null batch marks the end of the rows.
    if (!result.status.ok() || batch == nullptr) break;
    for (int i = 0; i < batch->num_rows(); ++i) {
      // Turned into text at once, so the result does not depend on the batch's memory.
      result.rows.push_back(PlanRunner::RowText(batch->GetRow(i), coord->row_desc()));
    }
    // Checked once per batch, not per row: with a limit of 5 and batches of 4 rows, Cancel comes
    // after 8. A limit of 0 cancels after the first batch. The loop then goes on, so that GetNext
    // can deliver the resulting status.
    if (cancel_after_rows >= 0 && static_cast<int64_t>(result.rows.size()) >= cancel_after_rows) {
      coord->Cancel();
    }
  }
  // With no GetNext to report the outcome, it is asked for here. An earlier error is kept.
  if (result.status.ok() && !coord->has_local_root()) result.status = coord->GetStatus();
  result.error_log = coord->GetErrorLog();
  // Reached on failure too, since errors are held in result.status instead of being returned
  // early.
  ForgetQuery(schedule.query_id());
  return result;
}

std::string InProcessCluster::BusyBackends() {
  std::stringstream ss;
  for (int i = 0; i < size(); ++i) {
    int instances = service(i)->NumFragmentInstances();
    int receivers = env(i)->stream_mgr()->num_recvrs();
    if (instances > 0 || receivers > 0) {
      ss << "backend " << i << ": " << instances << " instances, " << receivers << " receivers\n";
    }
  }
  // Empty when all backends are idle, which AwaitIdle tests for.
  return ss.str();
}

bool InProcessCluster::AwaitIdle(int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!BusyBackends().empty()) {
    // Looked at only after a busy check, so an idle cluster gives true even with a timeout of 0.
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace orvex
