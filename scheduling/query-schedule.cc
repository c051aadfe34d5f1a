// Copyright (c) the Orvex developers.

#include "scheduling/query-schedule.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <sstream>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid.hpp>
#include <gflags/gflags.h>
#include <glog/logging.h>

#include "util/debug-util.h"
#include "util/mem-info.h"
#include "util/network-util.h"
#include "util/parse-util.h"

// Works out the memory and cores a query needs on each host, and turns them into a reservation
// request and a check of what was granted. The constructors copy the request, and Init() derives
// the per-fragment slots and the node-to-fragment table from that copy. The per-host memory
// estimate is the shared input: the cluster total multiplies it by the host count, and the
// reservation divides it into megabytes. Setters must come first: set_num_hosts before the cluster
// total, SetUniqueHosts before addresses are resolved or resources requested.
DEFINE_bool(rm_always_use_defaults, false,
            "If true, all queries use the same initial resource requests regardless of their "
            "computed resource estimates. Only meaningful if --enable_rm is set.");
DEFINE_string(rm_default_memory, "4G",
              "The initial amount of memory that a query should reserve on each node if either it "
              "does not have an available estimate, or if --rm_always_use_defaults is set.");
DEFINE_int32(rm_default_cpu_vcores, 2,
             "The initial number of virtual cores that a query should reserve on each node if "
             "either it does not have an available estimate, or if --rm_always_use_defaults is "
             "set.");

namespace orvex {

namespace {

const int64_t ONE_MB = 1024L * 1024L;
const int64_t DEFAULT_REQUEST_TIMEOUT_MS = 5 * 60 * 1000;

// Process-wide, so it affects the estimates of every schedule. Zero means that no test value is
// set.
std::atomic<int64_t> physical_mem_for_tests{0};

// Loads the test value once, so the comparison and the returned value agree even if another thread
// changes it in between.
int64_t PhysicalMem() {
  int64_t injected = physical_mem_for_tests.load();
  return injected > 0 ? injected : MemInfo::physical_mem();
}

}  // namespace

void QuerySchedule::SetPhysicalMemForTests(int64_t bytes) { physical_mem_for_tests.store(bytes); }

QuerySchedule::QuerySchedule(const TUniqueId& query_id, const TQueryExecRequest& request,
                             const TQueryOptions& query_options)
  : query_id_(query_id), request_(request), query_options_(query_options),
    request_pool_("default-pool") {
  Init();
}

QuerySchedule::QuerySchedule(const TUniqueId& query_id, const TQueryExecRequest& request,
                             const TQueryOptions& query_options,
                             const std::string& effective_user, RuntimeProfile* summary_profile,
                             RuntimeProfile::EventSequence* query_events)
  : query_id_(query_id), request_(request), query_options_(query_options),
    effective_user_(effective_user), summary_profile_(summary_profile),
    query_events_(query_events) {
  // Has to follow the member initializers, because it reads request_.
  Init();
}

void QuerySchedule::Init() {
  fragment_exec_params_.resize(request_.fragments.size());
  // Ids between the plan's node ids map to 0 (the scheduler checks that a
  // scanned node is in the fragment the table names).
  for (size_t i = 0; i < request_.fragments.size(); ++i) {
    for (const TPlanNode& node : request_.fragments[i].plan.nodes) {
      // Cast to size_t, a negative id would become a huge index and a huge resize.
      if (node.node_id < 0) continue;
      // The table grows to the largest id seen. Node ids 0 and 3 give four entries, with 1 and 2
      // left at 0.
      if (plan_node_to_fragment_idx_.size() < static_cast<size_t>(node.node_id) + 1) {
        plan_node_to_fragment_idx_.resize(static_cast<size_t>(node.node_id) + 1, 0);
      }
      // If an id occurs in two fragments, the later fragment wins.
      plan_node_to_fragment_idx_[node.node_id] = static_cast<int32_t>(i);
    }
  }
}

int32_t QuerySchedule::GetFragmentIdx(int32_t plan_node_id) const {
  // With a table of four entries, ids 0 to 3 are looked up while -1 and 4 give -1. An empty table
  // gives -1 for any id.
  if (plan_node_id < 0 || static_cast<size_t>(plan_node_id) >= plan_node_to_fragment_idx_.size()) {
    return -1;
  }
  return plan_node_to_fragment_idx_[plan_node_id];
}

void QuerySchedule::set_num_hosts(int64_t n) {
  // A count of zero or less ends the process here rather than later in the cluster estimate.
  CHECK_GT(n, 0) << "num_hosts > 0";
  num_hosts_ = n;
}

int64_t QuerySchedule::GetPerHostMemoryEstimate() const {
  int64_t per_host;
  if (query_options_.__isset.mem_limit && query_options_.mem_limit > 0) {
    // A limit of 1000 bytes counts as 1 MB, so it does not round down to 0 MB when a reservation
    // is prepared.
    per_host = std::max(query_options_.mem_limit, ONE_MB);
  } else if (!FLAGS_rm_always_use_defaults && request_.__isset.per_host_mem_req &&
             request_.per_host_mem_req > 0) {
    per_host = request_.per_host_mem_req;
  } else {
    // Parsed only when it is the answer: admission asks for the estimate of
    // every query several times.
    bool is_percent = false;
    per_host = ParseUtil::ParseMemSpec(FLAGS_rm_default_memory, &is_percent);
  }
  // The cap applies whichever source was chosen: a 64 GB limit on a machine with 16 GB counts as
  // 16 GB.
  return std::min(per_host, PhysicalMem());
}

int64_t QuerySchedule::GetClusterMemoryEstimate() const {
  // The count starts at 0, so this catches a call made before set_num_hosts.
  CHECK_GT(num_hosts_, 0) << "num_hosts_ > 0";
  // Dividing the maximum by the estimate tests for overflow without overflowing. With 2^40 bytes
  // per host the quotient is 2^23 - 1, so 2^23 hosts yield the int64 maximum instead of 2^63. The
  // test for a positive estimate also keeps the division away from zero.
  int64_t per_host = GetPerHostMemoryEstimate();
  // The product of two non-negative values: refuse the overflow instead of
  // letting it wrap.
  int64_t total = per_host > 0 && num_hosts_ > std::numeric_limits<int64_t>::max() / per_host
                      ? std::numeric_limits<int64_t>::max()
                      : per_host * num_hosts_;
  CHECK_GE(total, 0) << "total_cluster_mem >= 0";
  return total;
}

int16_t QuerySchedule::GetPerHostVCores() const {
  if (query_options_.__isset.v_cpu_cores && query_options_.v_cpu_cores > 0) {
    return query_options_.v_cpu_cores;
  }
  // Unlike the memory estimate, a planner value of 0 is accepted here as long as it is set.
  if (request_.__isset.per_host_vcores && !FLAGS_rm_always_use_defaults) {
    return request_.per_host_vcores;
  }
  return static_cast<int16_t>(FLAGS_rm_default_cpu_vcores);
}

void QuerySchedule::SetUniqueHosts(const std::set<TNetworkAddress>& hosts) {
  unique_hosts_ = hosts;
  // Rebuilt on each call, so that addresses are resolved against the host set just stored.
  resource_resolver_.reset(new ResourceResolver(unique_hosts_));
}

void QuerySchedule::GetResourceHostport(const TNetworkAddress& src, TNetworkAddress* dst) const {
  CHECK(resource_resolver_ != nullptr) << "resource_resolver_ is NULL, didn't call SetUniqueHosts()?";
  CHECK(dst != nullptr);
  resource_resolver_->GetResourceHostport(src, dst);
}

void QuerySchedule::PrepareReservationRequest(const std::string& pool, const std::string& user) {
  // Without this, preparing a second request on the same schedule would add to the resources of
  // the first.
  reservation_request_.resources.clear();
  reservation_request_.__set_queue(pool);
  reservation_request_.gang = true;
  reservation_request_.user = user;
  if (query_options_.__isset.reservation_request_timeout) {
    DCHECK_GT(query_options_.reservation_request_timeout, 0);
    reservation_request_.request_timeout = query_options_.reservation_request_timeout;
  } else {
    reservation_request_.request_timeout = DEFAULT_REQUEST_TIMEOUT_MS;
  }
  // Integer division drops the remainder: 1.5 MB becomes 1, and anything below 1 MB becomes 0.
  int32_t memory_mb = static_cast<int32_t>(GetPerHostMemoryEstimate() / ONE_MB);
  int16_t vcores = GetPerHostVCores();
  // Queue, user and timeout are already filled in at this point; only the resource list stays
  // empty. No resolver is needed on this path.
  if (memory_mb == 0 && vcores == 0) return;
  CHECK(resource_resolver_ != nullptr) << "resource_resolver_ is NULL, didn't call SetUniqueHosts()?";
  // A fresh generator per call, as every reservation gets ids no earlier
  // one could predict.
  boost::uuids::random_generator uuid_generator;
  for (const TNetworkAddress& host : unique_hosts_) {
    ruvel::TResource resource;
    UUIDToTUniqueId(uuid_generator(), &resource.client_resource_id);
    resource.enforcement = ruvel::TLocationEnforcement::MUST;
    TNetworkAddress resource_address;
    // The request names the resolved address, not the backend's own. ValidateReservation looks up
    // the grant by the same kind of address.
    GetResourceHostport(host, &resource_address);
    resource.askedLocation = TNetworkAddressToString(resource_address);
    resource.memory_mb = memory_mb;
    resource.v_cpu_cores = vcores;
    reservation_request_.resources.push_back(resource);
  }
}

Status QuerySchedule::ValidateReservation() const {
  if (!HasReservation()) return Status("Query schedule does not have a reservation.");
  // A local resolver over the same hosts, so the check does not depend on resource_resolver_
  // having been built.
  ResourceResolver resolver(unique_hosts_);
  std::vector<TNetworkAddress> missing;
  for (const FragmentExecParams& params : fragment_exec_params_) {
    for (const TNetworkAddress& host : params.hosts) {
      // Resources are requested for unique_hosts_ alone, so a host outside that set cannot be
      // missing one.
      if (unique_hosts_.count(host) == 0) continue;
      TNetworkAddress resource_address;
      resolver.GetResourceHostport(host, &resource_address);
      // The backend address is recorded, not the resolved one. A host that runs several fragments
      // is listed once for each.
      if (reservation_.allocated_resources.count(resource_address) == 0) missing.push_back(host);
    }
  }
  if (missing.empty()) return Status::OK;
  std::stringstream msg;
  msg << "Failed to validate reservation " << PrintId(reservation_.reservation_id) << "."
      << std::endl
      << "Missing resources for hosts [";
  for (size_t i = 0; i < missing.size(); ++i) {
    if (i > 0) msg << ", ";
    msg << TNetworkAddressToString(missing[i]);
  }
  msg << "]";
  return Status(msg.str());
}

}  // namespace orvex
