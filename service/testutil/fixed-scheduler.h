// Copyright (c) the Orvex developers.
//
// A scheduler for tests of whole statements on in-process clusters: an
// UNPARTITIONED fragment runs on the coordinator, every other fragment once
// on each of a fixed list of backends; scan ranges go round-robin over
// those backends. Counts its schedules and releases.

#ifndef ORVEX_SERVICE_TESTUTIL_FIXED_SCHEDULER_H
#define ORVEX_SERVICE_TESTUTIL_FIXED_SCHEDULER_H

#include <atomic>
#include <map>
#include <vector>

#include "scheduling/query-schedule.h"
#include "service/testutil/query-builder.h"
#include "statestore/scheduler.h"

namespace orvex {

class FixedScheduler : public Scheduler {
 public:
  FixedScheduler(const std::vector<TNetworkAddress>& backends, const TNetworkAddress& coordinator)
    : backends_(backends), coordinator_(coordinator) {}

  Status Init() override { return Status::OK; }

  // Placement by data location is not this scheduler's business: its
  // schedules deal ranges out in turn.
  Status GetBackends(const std::vector<TNetworkAddress>& data_locations,
                     BackendList* backends) override {
    for (const TNetworkAddress& location : data_locations) {
      TBackendDescriptor backend;
      RETURN_IF_ERROR(GetBackend(location, &backend));
      backends->push_back(backend);
    }
    return Status::OK;
  }
  Status GetBackend(const TNetworkAddress& data_location, TBackendDescriptor* backend) override {
    if (backends_.empty()) return Status("No backends configured");
    backend->address = backends_[next_backend_++ % backends_.size()];
    return Status::OK;
  }
  bool HasLocalBackend(const TNetworkAddress& data_location) override { return false; }
  void GetAllKnownBackends(BackendList* backends) override {
    for (const TNetworkAddress& address : backends_) {
      TBackendDescriptor backend;
      backend.address = address;
      backends->push_back(backend);
    }
  }
  void HandlePreemptedReservation(const TUniqueId&) override {}
  void HandlePreemptedResource(const TUniqueId&) override {}
  void HandleLostResource(const TUniqueId&) override {}

  Status Schedule(CancellableQuery* coord, QuerySchedule* schedule) override {
    ++num_scheduled;
    // As the least request pool service resolves every user.
    schedule->set_request_pool("default-pool");
    const TQueryExecRequest& request = schedule->request();
    std::vector<std::vector<TNetworkAddress>> hosts(request.fragments.size());
    std::map<int, FragmentScanRangeAssignment> ranges;
    for (size_t f = 0; f < request.fragments.size(); ++f) {
      if (request.fragments[f].partition.type != TPartitionType::UNPARTITIONED) {
        hosts[f] = backends_;
      } else if (f > 0) {
        hosts[f] = {backends_[0]};
      }
      // The fragment's scan nodes' ranges, dealt out in turn.
      for (const TPlanNode& node : request.fragments[f].plan.nodes) {
        auto it = request.per_node_scan_ranges.find(node.node_id);
        if (it == request.per_node_scan_ranges.end()) continue;
        const std::vector<TNetworkAddress>& targets =
            hosts[f].empty() ? std::vector<TNetworkAddress>{coordinator_} : hosts[f];
        for (size_t i = 0; i < it->second.size(); ++i) {
          TScanRangeParams params;
          params.scan_range = it->second[i].scan_range;
          ranges[static_cast<int>(f)][targets[i % targets.size()]][node.node_id].push_back(params);
        }
      }
    }
    const QuerySchedule built = QueryBuilder::ScheduleFor(request, hosts, coordinator_, ranges);
    *schedule->exec_params() = built.exec_params();
    schedule->set_num_backends(built.num_backends());
    schedule->set_num_scan_ranges(built.num_scan_ranges());
    return Status::OK;
  }

  Status Release(QuerySchedule* schedule) override {
    ++num_released;
    return Status::OK;
  }

  std::atomic<int> num_scheduled{0};
  std::atomic<int> num_released{0};

 private:
  const std::vector<TNetworkAddress> backends_;
  const TNetworkAddress coordinator_;
  std::atomic<size_t> next_backend_{0};
};

}  // namespace orvex

#endif
