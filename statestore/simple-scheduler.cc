// Copyright (c) the Orvex developers.

#include "statestore/simple-scheduler.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <limits>
#include <set>

#include <gflags/gflags.h>
#include <glog/logging.h>

#include "gutil/strings/substitute.h"
#include "resourcebroker/resource-broker.h"
#include "scheduling/admission-controller.h"
#include "scheduling/request-pool-service.h"
#include "util/debug-util.h"
#include "util/error-util.h"
#include "util/network-util.h"
#include "util/parse-util.h"
#include "util/url-coding.h"

// Turns a query plan into a schedule: which backend reads each scan range, which hosts run each
// fragment, and how the fragment instances are wired together. Known backends come from a fixed
// list or from statestore topic updates; the membership callback, the web page and the query path
// share them under backend_map_lock_. Schedule resolves the pool, asks for admission and checks
// the plan, then assigns ranges, hosts and instances in that order, since each step reads what the
// previous one stored. With resource management on, a reservation follows, and a second lock
// guards the maps leading from reservations back to their queries.
DEFINE_bool(disable_admission_control, false, "Disables admission control.");
DEFINE_bool(require_username, false,
            "Requires that a user be provided in order to schedule requests. If enabled and a user "
            "is not provided, requests will be rejected, otherwise requests without a username "
            "will be submitted with the username 'default'.");
// The execution environment's flag; defined here, below the environment's
// library, since the scheduler reads it too.
DEFINE_bool(enable_rm, false,
            "Whether to enable resource management. If enabled, "
            "-fair_scheduler_allocation_path is required.");

DECLARE_string(hostname);
DECLARE_int32(be_port);
DECLARE_int32(rm_default_cpu_vcores);
DECLARE_string(rm_default_memory);

namespace orvex {

using strings::Substitute;

// The same name subscribes to the topic, finds it among incoming deltas and labels outgoing
// updates, so daemons only see each other while they agree on it.
const char* const SimpleScheduler::ORVEX_MEMBERSHIP_TOPIC = "orvex-membership";

namespace {

const char* const ASSIGNMENTS_KEY = "simple-scheduler.assignments.total";
const char* const LOCAL_ASSIGNMENTS_KEY = "simple-scheduler.local-assignments.total";
const char* const SCHEDULER_INIT_KEY = "simple-scheduler.initialized";
const char* const NUM_BACKENDS_KEY = "simple-scheduler.num-backends";

const int64_t ONE_MB = 1024L * 1024L;

// A host name of letters, digits, hyphens and dots (labels of 1 to 63
// characters not starting or ending with a hyphen), or a dotted IPv4
// address: what a debug-page link may point at.
bool IsValidHostName(const std::string& host) {
  if (host.empty() || host.size() > 253) return false;
  size_t label_start = 0;
  // The loop runs one step past the last character, so that the end of the string closes the last
  // label just as a dot does. For "node1." the dot at i = 5 closes a label of 5 characters, then i
  // = 6 finds a label of length 0 and the name is refused.
  for (size_t i = 0; i <= host.size(); ++i) {
    if (i == host.size() || host[i] == '.') {
      size_t len = i - label_start;
      if (len == 0 || len > 63) return false;
      if (host[label_start] == '-' || host[i - 1] == '-') return false;
      label_start = i + 1;
      continue;
    }
    char c = host[i];
    // The cast matters: isalnum has undefined behaviour for a negative char, which bytes above 127
    // can be. Underscores, colons, quotes and blanks all end here, so an IPv6 address does not
    // pass either.
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
  }
  return true;
}

// A scan range for the verbose log.
std::string RangeText(const TScanRangeParams& params) {
  std::stringstream s;
  if (params.scan_range.__isset.hdfs_file_split) {
    const THdfsFileSplit& split = params.scan_range.hdfs_file_split;
    s << "(" << split.file_name << " offset=" << split.offset << " length=" << split.length;
  } else {
    s << "(key range";
  }
  s << " volume_id=" << params.volume_id << " is_cached=" << params.is_cached << ")";
  return s.str();
}

bool IsValidPort(int32_t port) { return port >= 1 && port <= 65535; }

// Whether a membership entry describes a reachable backend: a host name, an
// IP and a backend port in range. Anyone who reaches the statestore may
// publish.
bool IsUsableDescriptor(const TBackendDescriptor& d) {
  return !d.address.hostname.empty() && !d.ip_address.empty() && IsValidPort(d.address.port);
}

// Thrift can carry an enum number that this build has no name for; it is then printed as a number
// instead of dereferencing end().
std::string TypeName(TPartitionType::type type) {
  auto it = _TPartitionType_VALUES_TO_NAMES.find(type);
  return it == _TPartitionType_VALUES_TO_NAMES.end() ? std::to_string(type) : it->second;
}

// Fragment 'j''s stream sink to fragment 'dest', or the error naming what
// the fragment lacks.
Status GetStreamSink(const TQueryExecRequest& exec_request, size_t j, int32_t dest,
                     const TDataStreamSink** sink) {
  // On success *sink points into exec_request, so it must not outlive the request; on an error
  // *sink is left untouched. ValidatePlan and ComputeFragmentExecParams both go through here, so
  // both accept the same set of partitionings.
  const TPlanFragment& fragment = exec_request.fragments[j];
  if (!fragment.__isset.output_sink || !fragment.output_sink.__isset.stream_sink) {
    return Status(Substitute("Plan fragment $0 sends to fragment $1 without a stream sink", j, dest));
  }
  const TPartitionType::type type = fragment.output_sink.stream_sink.output_partition.type;
  if (type != TPartitionType::UNPARTITIONED && type != TPartitionType::HASH_PARTITIONED &&
      type != TPartitionType::RANDOM) {
    return Status(Substitute(
        "Plan fragment $0: its stream sink's partitioning $1 is not supported (only "
        "UNPARTITIONED, HASH_PARTITIONED and RANDOM)",
        j, TypeName(type)));
  }
  *sink = &fragment.output_sink.stream_sink;
  return Status::OK;
}

// The start-up check of --rm_default_memory that holds also without
// resource management: the default must parse, or it would reach the
// cluster estimate as a negative amount.
void CheckDefaultMemoryParses() {
  bool is_percent = false;
  // A negative result is how a parse failure shows. Percentages pass this check; they are refused
  // only in the constructor's resource management branch, where an absolute amount is required.
  int64_t bytes = ParseUtil::ParseMemSpec(FLAGS_rm_default_memory, &is_percent);
  if (bytes < 0) {
    LOG(ERROR) << "Bad value for --rm_default_memory (could not be parsed as a memory size): "
               << FLAGS_rm_default_memory;
    exit(1);
  }
}

}  // namespace

// Membership mode: the backend map starts empty and is filled by UpdateMembership once the topic
// delivers entries. Only the address of this daemon's own descriptor is known here; Init adds the
// IP and the debug address. The admission controller is built from members set in the initializer
// list, so it has to come after them. Bad resource flags end the process here rather than failing
// queries later.
SimpleScheduler::SimpleScheduler(StatestoreSubscriber* subscriber,
                                 const std::string& backend_id,
                                 const TNetworkAddress& backend_address, Metrics* metrics,
                                 Webserver* webserver, ResourceBroker* resource_broker,
                                 RequestPoolService* request_pool_service)
  : membership_mode_(true), metrics_(metrics), webserver_(webserver),
    statestore_subscriber_(subscriber), backend_id_(backend_id), thrift_serializer_(false, 1024), resource_broker_(resource_broker),
    request_pool_service_(request_pool_service) {
  {
    MutexLock l(&backend_map_lock_);
    next_nonlocal_backend_entry_ = backend_map_.begin();
  }
  backend_descriptor_.address = backend_address;
  CreateAdmissionController();
  CheckDefaultMemoryParses();
  if (FLAGS_enable_rm) {
    if (FLAGS_rm_default_cpu_vcores <= 0) {
      LOG(ERROR) << "Bad value for --rm_default_cpu_vcores (must be postive): "
                 << FLAGS_rm_default_cpu_vcores;
      exit(1);
    }
    bool is_percent = false;
    int64_t mem_bytes = ParseUtil::ParseMemSpec(FLAGS_rm_default_memory, &is_percent);
    // Exactly 1M (1048576 bytes) is refused too, as the message says "larger than". The percent
    // test comes second, so a percentage that works out to 1M or less gets the size message.
    if (mem_bytes <= ONE_MB) {
      LOG(ERROR) << "Bad value for --rm_default_memory (must be larger than 1M):"
                 << FLAGS_rm_default_memory;
      exit(1);
    } else if (is_percent) {
      LOG(ERROR) << "Must use absolute value for --rm_default_memory: "
                 << FLAGS_rm_default_memory;
      exit(1);
    }
  }
}

// Fixed mode: there is no subscriber, so the backend map built here does not change afterwards.
// Each host is resolved to one IP, and backends with the same IP but different ports share one
// list. Hosts that cannot be resolved are skipped with a log line; if none resolves, the map stays
// empty and assignments answer "No backends configured". An empty input list is a programming
// error and aborts.
SimpleScheduler::SimpleScheduler(const std::vector<TNetworkAddress>& backends, Metrics* metrics,
                                 Webserver* webserver, ResourceBroker* resource_broker,
                                 RequestPoolService* request_pool_service)
  : membership_mode_(false), metrics_(metrics), webserver_(webserver),
    statestore_subscriber_(nullptr), fixed_backends_(backends), thrift_serializer_(false, 1024),
    resource_broker_(resource_broker), request_pool_service_(request_pool_service) {
  CHECK(!backends.empty()) << "the fixed list of backends is empty";
  if (request_pool_service_ != nullptr) CreateAdmissionController();
  CheckDefaultMemoryParses();
  MutexLock l(&backend_map_lock_);
  for (const TNetworkAddress& backend : backends) {
    std::vector<std::string> ipaddrs;
    Status status = HostnameToIpAddrs(backend.hostname, &ipaddrs);
    if (!status.ok()) {
      VLOG(1) << "Failed to resolve " << backend.hostname << ": " << status.GetErrorMsg();
      continue;
    }
    std::string ipaddr;
    // A non-loopback address is preferred, because the map is keyed by IP and data locations are
    // matched against that key. If the host has only loopback addresses, the first one is taken.
    if (!FindFirstNonLocalhost(ipaddrs, &ipaddr)) {
      if (ipaddrs.empty()) continue;
      ipaddr = ipaddrs[0];
      VLOG(1) << "Only localhost addresses found for " << backend.hostname;
    }
    BackendMap::iterator it = backend_map_.find(ipaddr);
    if (it == backend_map_.end()) {
      it = backend_map_.insert(std::make_pair(ipaddr, std::list<TBackendDescriptor>())).first;
      backend_ip_map_[backend.hostname] = ipaddr;
    }
    TBackendDescriptor descriptor;
    // The descriptor holds the resolved IP in place of the configured host name, so in fixed mode
    // the execution addresses handed out are IP addresses.
    descriptor.address = MakeNetworkAddress(ipaddr, backend.port);
    it->second.push_back(descriptor);
  }
  next_nonlocal_backend_entry_ = backend_map_.begin();
}

SimpleScheduler::~SimpleScheduler() {}

// With admission control disabled the pointer stays null. The users of the controller therefore
// test both the flag and the pointer before calling it.
void SimpleScheduler::CreateAdmissionController() {
  if (FLAGS_disable_admission_control) {
    LOG(INFO) << "Admission control is disabled.";
    return;
  }
  admission_controller_.reset(
      new AdmissionController(request_pool_service_, metrics_, backend_id_));
}

// Takes ownership and drops any controller built by the constructor. It has to be set before Init
// if Init is to check its start status and connect it to the subscriber.
void SimpleScheduler::SetAdmissionControllerForTests(
    std::unique_ptr<AdmissionController> controller) {
  admission_controller_ = std::move(controller);
}

// Hooks the scheduler up to its surroundings; the web server, the metrics and the subscriber are
// each optional. The admission controller's start status is tested first, so a bad configuration
// fails before a page or topic is registered. A host name that does not resolve makes start-up
// fail in membership mode, because other daemons key this one by its IP.
Status SimpleScheduler::Init() {
  LOG(INFO) << "Starting simple scheduler";
  if (!FLAGS_disable_admission_control && admission_controller_ != nullptr) {
    RETURN_IF_ERROR(admission_controller_->start_status());
  }
  if (webserver_ != nullptr) {
    webserver_->RegisterPathHandler(
        "/backends",
        [this](const Webserver::ArgumentMap& args, std::stringstream* output) {
          BackendsPathHandler(args, output);
        },
        true, true);
  }
  if (statestore_subscriber_ != nullptr) {
    // UpdateMembership publishes backend_descriptor_ and updates num_backends_metric_, both of
    // which are filled in only further down. Topic updates must therefore not start arriving until
    // Init has returned.
    Status status = statestore_subscriber_->AddTopic(
        ORVEX_MEMBERSHIP_TOPIC, true,
        [this](const StatestoreSubscriber::TopicDeltaMap& deltas,
               std::vector<TTopicDelta>* updates) { UpdateMembership(deltas, updates); });
    if (!status.ok()) {
      status.AddErrorMsg("SimpleScheduler failed to register membership topic");
      return status;
    }
    if (!FLAGS_disable_admission_control && admission_controller_ != nullptr) {
      RETURN_IF_ERROR(admission_controller_->Init(statestore_subscriber_));
    }
  }
  if (metrics_ != nullptr) {
    total_assignments_ = metrics_->CreateAndRegisterPrimitiveMetric<int64_t>(ASSIGNMENTS_KEY, 0);
    total_local_assignments_ =
        metrics_->CreateAndRegisterPrimitiveMetric<int64_t>(LOCAL_ASSIGNMENTS_KEY, 0);
    initialised_ = metrics_->CreateAndRegisterPrimitiveMetric<bool>(SCHEDULER_INIT_KEY, true);
    int64_t num_entries;
    {
      // The lock is held only to read the size, not while the metric is registered. In membership
      // mode the count is normally still 0 here, and UpdateMembership corrects it later.
      MutexLock l(&backend_map_lock_);
      num_entries = static_cast<int64_t>(backend_map_.size());
    }
    num_backends_metric_ =
        metrics_->CreateAndRegisterPrimitiveMetric<int64_t>(NUM_BACKENDS_KEY, num_entries);
  }
  if (statestore_subscriber_ != nullptr) {
    const std::string& hostname = backend_descriptor_.address.hostname;
    std::vector<std::string> ipaddrs;
    Status status = HostnameToIpAddrs(hostname, &ipaddrs);
    if (!status.ok() || ipaddrs.empty()) {
      if (status.ok()) status = Status("Could not find IPv4 address for: " + hostname);
      VLOG(1) << "Failed to resolve " << hostname << ": " << status.GetErrorMsg();
      status.AddErrorMsg("SimpleScheduler failed to start");
      return status;
    }
    std::string ipaddr;
    if (!FindFirstNonLocalhost(ipaddrs, &ipaddr)) {
      ipaddr = ipaddrs[0];
      VLOG(3) << "Only localhost addresses found for " << hostname;
    }
    backend_descriptor_.ip_address = ipaddr;
    LOG(INFO) << "Simple-scheduler using " << ipaddr << " as IP address";
    if (webserver_ != nullptr) {
      TNetworkAddress http_address = webserver_->http_address();
      // A server bound to the wildcard address has no host that another machine could open, so the
      // resolved IP takes its place in the published link. The port is kept.
      if (IsWildcardAddress(http_address.hostname)) {
        http_address = MakeNetworkAddress(ipaddr, http_address.port);
      }
      // The __set_ calls also raise the Thrift isset flags. Without them these optional fields
      // would be left out on serialization, and the backends page would show "N/A" instead of a
      // link.
      backend_descriptor_.__set_debug_http_address(http_address);
      backend_descriptor_.__set_secure_webserver(webserver_->IsSecure());
    }
  }
  return Status::OK;
}

// Membership

void SimpleScheduler::RemoveMemberLocked(const TBackendDescriptor& descriptor) {
  // Needs backend_map_lock_. The argument may be a reference into current_membership_, so the
  // caller erases that entry only afterwards. Erasing a map entry can leave
  // next_nonlocal_backend_entry_ dangling; UpdateMembership resets it before it releases the lock.
  BackendMap::iterator it = backend_map_.find(descriptor.ip_address);
  if (it != backend_map_.end()) {
    it->second.remove(descriptor);
    // An IP without backends must not stay in the map: TakeBackendLocked CHECKs that each list it
    // uses is non-empty, and a found entry counts as a local backend.
    if (it->second.empty()) backend_map_.erase(it);
  }
  // Another daemon of the same host (another port) keeps the host's name
  // mapped, so its host-name locations stay local.
  const std::string& hostname = descriptor.address.hostname;
  // Walks all remaining backends, which is acceptable because it happens only per removed member.
  // If host h ran daemons on ports 1 and 2 and port 1 goes, port 2 is found here and h keeps its
  // mapping; when port 2 goes as well, the mapping is erased.
  for (const auto& entry : backend_map_) {
    for (const TBackendDescriptor& d : entry.second) {
      if (d.address.hostname == hostname) {
        backend_ip_map_[hostname] = entry.first;
        return;
      }
    }
  }
  backend_ip_map_.erase(hostname);
}

// Statestore callback: applies the incoming changes to the three membership maps under one hold of
// the lock, then compares the result with this daemon's own state to decide what to publish. If
// the membership topic is not among the deltas, nothing is changed or published. Updates to send
// are appended to subscriber_topic_updates.
void SimpleScheduler::UpdateMembership(
    const StatestoreSubscriber::TopicDeltaMap& incoming_topic_deltas,
    std::vector<TTopicDelta>* subscriber_topic_updates) {
  auto topic = incoming_topic_deltas.find(ORVEX_MEMBERSHIP_TOPIC);
  if (topic == incoming_topic_deltas.end()) return;
  const TTopicDelta& delta = topic->second;
  bool has_own_entry;
  int64_t membership_size;
  {
    MutexLock l(&backend_map_lock_);
    // A full topic replaces everything known, so members absent from it disappear without being
    // listed as deletions. A delta is applied on top of the current maps.
    if (!delta.is_delta) {
      current_membership_.clear();
      backend_map_.clear();
      backend_ip_map_.clear();
    }
    for (const TTopicItem& item : delta.topic_entries) {
      TBackendDescriptor descriptor;
      uint32_t len = static_cast<uint32_t>(item.value.size());
      Status status = DeserializeThriftMsg(reinterpret_cast<const uint8_t*>(item.value.data()),
                                           &len, false, &descriptor, true);
      // One undecodable or incomplete entry is skipped and the rest still apply. An empty IP would
      // otherwise become a key of backend_map_.
      if (!status.ok() || !IsUsableDescriptor(descriptor)) {
        VLOG(2) << "Error deserializing membership topic item with key: " << item.key;
        continue;
      }
      if (item.key == backend_id_ && descriptor.address != backend_descriptor_.address) {
        // fetch_add returns the old count, so the warning appears for conflicts 1, 31, 61 and so
        // on, rather than with every update while two daemons share one id.
        if (duplicate_registrations_.fetch_add(1) % 30 == 0) {
          LOG(WARNING) << "Duplicate subscriber registration from address: "
                       << TNetworkAddressToString(descriptor.address);
        }
      }
      std::list<TBackendDescriptor>& list = backend_map_[descriptor.ip_address];
      // The same descriptor can arrive again in a later delta; without this test it would sit in
      // the list twice and get a double share of the turns. The list just created by operator[] is
      // filled here at once, so no empty list remains.
      if (std::find(list.begin(), list.end(), descriptor) == list.end()) {
        list.push_back(descriptor);
      }
      backend_ip_map_[descriptor.address.hostname] = descriptor.ip_address;
      current_membership_.insert(std::make_pair(item.key, descriptor));
    }
    // A deletion carries only the key, so the stored descriptor is what tells which IP and host
    // name to clean up. Unknown keys, such as those of entries skipped as unusable, are ignored.
    for (const std::string& key : delta.topic_deletions) {
      auto member = current_membership_.find(key);
      if (member == current_membership_.end()) continue;
      RemoveMemberLocked(member->second);
      current_membership_.erase(member);
    }
    // Clearing or erasing above may have invalidated the iterator, so it is reset on every update
    // before the lock is released. The rotation over non-local backends therefore restarts at the
    // lowest key after each update.
    next_nonlocal_backend_entry_ = backend_map_.begin();
    has_own_entry = current_membership_.count(backend_id_) > 0;
    membership_size = static_cast<int64_t>(current_membership_.size());
  }

  // Decided outside the lock, from values copied while holding it. Registration is repeated on
  // each update until this daemon's entry shows up in the topic, so an entry lost by the
  // statestore is restored. Going offline works the other way round: the deletion is sent as long
  // as the entry is still seen.
  const bool offline = is_offline_ ? is_offline_() : false;
  if (!offline && !has_own_entry) {
    VLOG(1) << "Registering local backend with statestore";
    TTopicDelta update;
    update.topic_name = ORVEX_MEMBERSHIP_TOPIC;
    update.is_delta = true;
    TTopicItem item;
    item.key = backend_id_;
    Status status = thrift_serializer_.Serialize(backend_descriptor_, &item.value);
    if (!status.ok()) {
      LOG(WARNING) << "Failed to serialize Orvex backend address for statestore topic: "
                   << status.GetErrorMsg();
    } else {
      update.topic_entries.push_back(item);
      subscriber_topic_updates->push_back(update);
    }
  } else if (offline && has_own_entry) {
    LOG(WARNING) << "Removing offline OrvexServer from statestore";
    TTopicDelta update;
    update.topic_name = ORVEX_MEMBERSHIP_TOPIC;
    update.is_delta = true;
    update.topic_deletions.push_back(backend_id_);
    subscriber_topic_updates->push_back(update);
  }
  if (num_backends_metric_ != nullptr) num_backends_metric_->Update(membership_size);
}

// Backend selection

SimpleScheduler::BackendMap::iterator SimpleScheduler::FindLocalEntryLocked(
    const TNetworkAddress& data_location) {
  // Needs backend_map_lock_. The map's keys are IPs, so a location given as an IP matches
  // directly, while one given by name goes through backend_ip_map_. The port plays no part, as it
  // belongs to the data service and not to a backend. end() means that no backend runs on that
  // host.
  BackendMap::iterator entry = backend_map_.find(data_location.hostname);
  if (entry == backend_map_.end()) {
    auto ip = backend_ip_map_.find(data_location.hostname);
    if (ip != backend_ip_map_.end()) entry = backend_map_.find(ip->second);
  }
  return entry;
}

// Needs backend_map_lock_ and a non-empty map. An entry of end() asks for any backend: the shared
// iterator supplies one and moves on, wrapping at the end, so with IPs A, B and C remote requests
// go A, B, C, A. The returned pointer refers to a list node and is valid only while the lock is
// held.
const TBackendDescriptor* SimpleScheduler::TakeBackendLocked(BackendMap::iterator entry) {
  if (entry == backend_map_.end()) {
    // begin() of an empty map equals end(), and entries added later do not move it. Starting over
    // here keeps the dereference below valid.
    if (next_nonlocal_backend_entry_ == backend_map_.end()) {
      next_nonlocal_backend_entry_ = backend_map_.begin();
    }
    entry = next_nonlocal_backend_entry_;
    ++next_nonlocal_backend_entry_;
    if (next_nonlocal_backend_entry_ == backend_map_.end()) {
      next_nonlocal_backend_entry_ = backend_map_.begin();
    }
  }
  std::list<TBackendDescriptor>& list = entry->second;
  CHECK(!list.empty()) << "an empty backend list for " << entry->first;
  // Backends sharing one IP take turns; the node itself stays where it is
  // in memory.
  const TBackendDescriptor* backend = &list.front();
  // With daemons x and y on one IP, x is handed out and the list becomes y, x, so the next call
  // gives y. splice relinks the node without copying, which is why the pointer taken above still
  // holds.
  if (list.size() > 1) list.splice(list.end(), list, list.begin());
  return backend;
}

// Copies the descriptor out, so the caller may go on using it after releasing backend_map_lock_.
void SimpleScheduler::FindBackendLocked(const TNetworkAddress& data_location,
                                        TBackendDescriptor* backend, bool* local) {
  BackendMap::iterator entry = FindLocalEntryLocked(data_location);
  *local = entry != backend_map_.end();
  *backend = *TakeBackendLocked(entry);
}

// Sets (*exec_idx)[i] to the position in exec_hosts of the backend that reads range i. exec_idx
// must already have one element per choice, and each host index must lie within host_list. Each
// address is appended to exec_hosts once, in order of first use. An empty choices list succeeds
// even without backends.
Status SimpleScheduler::AssignBackends(const std::vector<TNetworkAddress>& host_list,
                                       const std::vector<AssignedReplica>& choices,
                                       std::vector<TNetworkAddress>* exec_hosts,
                                       std::vector<int32_t>* exec_idx) {
  // Each batch is what GetBackend would answer range by range; between
  // batches the membership may change (and the counters move).
  const size_t kBatch = 1024;
  // Lives across batches, unlike the two tables below, so that a backend met again in a later
  // batch keeps its index instead of being listed twice.
  std::map<TNetworkAddress, int32_t> index_of;
  for (size_t start = 0; start < choices.size(); start += kBatch) {
    const size_t end = std::min(choices.size(), start + kBatch);
    int64_t local_count = 0;
    {
      // 2500 ranges take the lock three times, for 1024, 1024 and 452 of them, so membership
      // updates and other queries can get in between. The empty test is repeated per batch because
      // the last backend may have left meanwhile.
      MutexLock l(&backend_map_lock_);
      if (backend_map_.empty()) return Status("No backends configured");
      // Per data host: its entry, looked up once per batch.
      std::unordered_map<int32_t, BackendMap::iterator> entries;
      // A shortcut from list node to index that avoids comparing addresses for every range.
      // Pointers and map iterators are only stable while the lock is held, so both tables must be
      // rebuilt for each batch.
      std::unordered_map<const TBackendDescriptor*, int32_t> known;
      for (size_t i = start; i < end; ++i) {
        const int32_t host_idx = choices[i].host_idx;
        auto cached = entries.find(host_idx);
        if (cached == entries.end()) {
          cached = entries.emplace(host_idx, FindLocalEntryLocked(host_list[host_idx])).first;
        }
        const bool local = cached->second != backend_map_.end();
        if (local) ++local_count;
        const TBackendDescriptor* backend = TakeBackendLocked(cached->second);
        auto k = known.find(backend);
        if (k == known.end()) {
          auto idx = index_of.find(backend->address);
          if (idx == index_of.end()) {
            idx = index_of.emplace(backend->address, static_cast<int32_t>(exec_hosts->size())).first;
            exec_hosts->push_back(backend->address);
          }
          k = known.emplace(backend, idx->second).first;
        }
        (*exec_idx)[i] = k->second;
        VLOG(2) << "SimpleScheduler assignment (data->backend):  ("
                << TNetworkAddressToString(host_list[host_idx]) << " -> "
                << TNetworkAddressToString(backend->address) << ")";
      }
    }
    // The counters move after the lock is released, once per batch. Both metrics are created
    // together in Init, so testing one pointer covers both.
    if (total_assignments_ != nullptr) {
      total_assignments_->Increment(static_cast<int64_t>(end - start));
      total_local_assignments_->Increment(local_count);
    }
  }
  return Status::OK;
}

// Picks one backend for one location, preferring one on the data's own host. Each call advances
// the turn order, so repeated calls with the same location can give different backends.
Status SimpleScheduler::GetBackend(const TNetworkAddress& data_location,
                                   TBackendDescriptor* backend) {
  bool local;
  {
    MutexLock l(&backend_map_lock_);
    if (backend_map_.empty()) return Status("No backends configured");
    FindBackendLocked(data_location, backend, &local);
  }
  if (total_assignments_ != nullptr) {
    total_assignments_->Increment(1);
    if (local) total_local_assignments_->Increment(1);
  }
  VLOG(2) << "SimpleScheduler assignment (data->backend):  ("
          << TNetworkAddressToString(data_location) << " -> "
          << TNetworkAddressToString(backend->address) << ")";
  return Status::OK;
}

// Returns one backend per location, in the same order, so a backend may appear more than once. On
// an error the list holds the backends found so far.
Status SimpleScheduler::GetBackends(const std::vector<TNetworkAddress>& data_locations,
                                    BackendList* backends) {
  backends->clear();
  for (const TNetworkAddress& location : data_locations) {
    TBackendDescriptor backend;
    RETURN_IF_ERROR(GetBackend(location, &backend));
    backends->push_back(backend);
  }
  return Status::OK;
}

bool SimpleScheduler::HasLocalBackend(const TNetworkAddress& data_location) {
  MutexLock l(&backend_map_lock_);
  BackendMap::const_iterator entry = backend_map_.find(data_location.hostname);
  return entry != backend_map_.end() && !entry->second.empty();
}

// Copies the list under the lock. The order within one IP depends on whose turn is next, so
// callers that need a stable order have to sort.
void SimpleScheduler::GetAllKnownBackends(BackendList* backends) {
  MutexLock l(&backend_map_lock_);
  backends->clear();
  for (const auto& entry : backend_map_) {
    backends->insert(backends->end(), entry.second.begin(), entry.second.end());
  }
}

// Works on a sorted copy, so the page is written without holding the backend lock and its row
// order does not jump as backends take turns. The "raw" argument, whatever its value, selects one
// plain address per line instead of the table.
void SimpleScheduler::BackendsPathHandler(const Webserver::ArgumentMap& args,
                                          std::stringstream* output) {
  BackendList backends;
  GetAllKnownBackends(&backends);
  std::sort(backends.begin(), backends.end(), TBackendDescriptorComparator());
  if (args.find("raw") == args.end()) {
    (*output) << "<h2>Known Backends (" << backends.size() << ")</h2>" << std::endl;
    (*output) << "<table class='table table-hover table-bordered'>";
    (*output) << "<tr><th>Backend</th><th></th>" << std::endl;
    for (const TBackendDescriptor& backend : backends) {
      (*output) << "<tr><td>";
      // Membership entries are only checked for being non-empty and having a valid port, so the
      // host name may contain markup and is escaped before it goes into the page.
      EscapeForHtml(TNetworkAddressToString(backend.address), output);
      (*output) << "</td><td>";
      // The link's target comes from the membership topic: only a plain
      // host name or IP with a port in range becomes a link.
      if (backend.__isset.debug_http_address &&
          IsValidHostName(backend.debug_http_address.hostname) &&
          IsValidPort(backend.debug_http_address.port)) {
        bool secure = backend.__isset.secure_webserver && backend.secure_webserver;
        (*output) << "<a href='" << (secure ? "https://" : "http://");
        EscapeForHtml(TNetworkAddressToString(backend.debug_http_address), output);
        (*output) << "'>Debug pages</a>";
      } else {
        (*output) << "N/A";
      }
      (*output) << "</td></tr>" << std::endl;
    }
    (*output) << "</table>";
  } else {
    (*output) << "Known Backends (" << backends.size() << ")" << std::endl;
    for (const TBackendDescriptor& backend : backends) {
      (*output) << TNetworkAddressToString(backend.address) << std::endl;
    }
  }
}

// Scan ranges

Status SimpleScheduler::ComputeScanRangeAssignment(const TQueryExecRequest& exec_request,
                                                   QuerySchedule* schedule) {
  // Handles each scan node on its own: finds its fragment, then adds to that fragment's
  // assignment. Several scan nodes of one fragment share the assignment map, kept apart by node id
  // under each host. ComputeFragmentHosts later reads the hosts from it.
  for (const auto& entry : exec_request.per_node_scan_ranges) {
    const int32_t node_id = entry.first;
    const int32_t fragment_idx = schedule->GetFragmentIdx(node_id);
    bool in_fragment = false;
    if (fragment_idx >= 0 && static_cast<size_t>(fragment_idx) < exec_request.fragments.size()) {
      // The index reported by the schedule is confirmed against the plan itself, so ranges are not
      // attached to a fragment that lacks the scan node.
      for (const TPlanNode& node : exec_request.fragments[fragment_idx].plan.nodes) {
        if (node.node_id == node_id) in_fragment = true;
      }
    }
    if (!in_fragment || static_cast<size_t>(fragment_idx) >= schedule->exec_params()->size()) {
      return Status(Substitute("Scan node $0 has scan ranges but is in no plan fragment", node_id));
    }
    const TPlanFragment& fragment = exec_request.fragments[fragment_idx];
    const bool exec_at_coord = fragment.partition.type == TPartitionType::UNPARTITIONED;
    FragmentScanRangeAssignment* assignment =
        &(*schedule->exec_params())[fragment_idx].scan_range_assignment;
    RETURN_IF_ERROR(ComputeScanRangeAssignment(node_id, entry.second, exec_request.host_list,
                                               exec_at_coord, schedule->query_options(),
                                               assignment));
    schedule->AddScanRanges(static_cast<int64_t>(entry.second.size()));
  }
  return Status::OK;
}

// Assigns the ranges of one scan node in three passes: choose a replica per range by cached state
// and bytes assigned so far, map the chosen data hosts to executing backends, then fill the
// per-host lists. The byte counts start from zero for each scan node, so the balance holds within
// a node and not across the query. Errors are returned before the assignment map is touched.
Status SimpleScheduler::ComputeScanRangeAssignment(
    int32_t node_id, const std::vector<TScanRangeLocations>& locations,
    const std::vector<TNetworkAddress>& host_list, bool exec_at_coord,
    const TQueryOptions& query_options, FragmentScanRangeAssignment* assignment) {
  const bool cached_reads_allowed =
      !(query_options.__isset.disable_cached_reads && query_options.disable_cached_reads);
  // Starting load of a host without a backend. It is larger than the real byte totals of hosts
  // that have one, so such a host is picked only if no replica has a local backend. It still lies
  // below the uint64 maximum that the search starts from, so a range with remote replicas only
  // also finds a choice, and adding lengths to it does not overflow.
  const uint64_t kNoBackendBytes = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());

  // Broken planner output is refused before anything is assigned.
  for (size_t i = 0; i < locations.size(); ++i) {
    if (locations[i].locations.empty()) {
      return Status(Substitute("Scan node $0: scan range $1 has no replica locations", node_id, i));
    }
    for (const TScanRangeLocation& location : locations[i].locations) {
      if (location.host_idx < 0 || static_cast<size_t>(location.host_idx) >= host_list.size()) {
        return Status(Substitute(
            "Scan node $0: scan range $1 names host index $2, outside the planner's host "
            "list of $3 entries",
            node_id, i, location.host_idx, host_list.size()));
      }
    }
  }

  // The assigned-bytes table, one slot per distinct host (the host list may
  // name one host twice), filled on the host's first sight.
  struct HostSlot {
    uint64_t assigned_bytes;
    bool has_backend;
  };
  std::vector<int32_t> slot_of_idx(host_list.size(), -1);
  std::vector<HostSlot> slots;
  // At most one slot per entry of the list: references into 'slots' stay
  // valid while later hosts are first seen.
  slots.reserve(host_list.size());
  std::map<TNetworkAddress, int32_t> slot_of_host;
  auto slot_for = [&](int32_t host_idx) -> HostSlot& {
    // A reference into slot_of_idx, so assigning it below also caches the answer: HasLocalBackend,
    // which takes the backend lock, runs once per distinct host and not once per replica.
    int32_t& slot = slot_of_idx[host_idx];
    if (slot < 0) {
      const TNetworkAddress& host = host_list[host_idx];
      auto known = slot_of_host.find(host);
      if (known != slot_of_host.end()) {
        slot = known->second;
      } else {
        bool has_backend = HasLocalBackend(host);
        slots.push_back({has_backend ? 0 : kNoBackendBytes, has_backend});
        slot = static_cast<int32_t>(slots.size()) - 1;
        slot_of_host[host] = slot;
      }
    }
    return slots[slot];
  };

  int64_t remote_bytes = 0;
  int64_t local_bytes = 0;
  int64_t cached_bytes = 0;
  // First the replica of every range, then (in batches under one hold of
  // the backend lock each) the backend that reads it, then the ranges in
  // place: each backend's list is sized once.
  std::vector<AssignedReplica> choices;
  choices.reserve(locations.size());
  for (const TScanRangeLocations& scan_range_locations : locations) {
    uint64_t min_assigned_bytes = std::numeric_limits<uint64_t>::max();
    HostSlot* data_slot = nullptr;
    AssignedReplica choice{-1, -1, false};
    for (const TScanRangeLocation& location : scan_range_locations.locations) {
      HostSlot& slot = slot_for(location.host_idx);
      const bool try_cached = location.is_cached && cached_reads_allowed && slot.has_backend;
      if (choice.is_cached && !try_cached) continue;
      // The first usable cached replica beats uncached ones whatever their load; after that only a
      // less loaded cached one replaces it. With A uncached at 0 bytes, B cached at 500 and C
      // uncached at 0, A is taken first, B replaces it, and C is skipped above. The strict
      // comparison keeps the earlier replica on a tie: three ranges of 64 bytes on local hosts A
      // and B go to A, B, A.
      if ((try_cached && !choice.is_cached) || slot.assigned_bytes < min_assigned_bytes) {
        min_assigned_bytes = slot.assigned_bytes;
        data_slot = &slot;
        choice = {location.host_idx, location.volume_id, try_cached};
      }
    }
    DCHECK(data_slot != nullptr);
    const TScanRange& scan_range = scan_range_locations.scan_range;
    const int64_t length =
        scan_range.__isset.hdfs_file_split ? scan_range.hdfs_file_split.length : 0;
    // Hosts without a backend start at this value and only grow, so the comparison tells remote
    // from local reads without a further lookup. The three totals feed only the verbose log;
    // cached bytes are counted within the local ones.
    if (min_assigned_bytes >= kNoBackendBytes) {
      remote_bytes += length;
    } else {
      local_bytes += length;
      if (choice.is_cached) cached_bytes += length;
    }
    // Added after the totals are taken, so that later ranges of this scan node see the load. A
    // range that is not a file split has length 0 and leaves the balance unchanged.
    data_slot->assigned_bytes += static_cast<uint64_t>(length);
    choices.push_back(choice);
  }

  // The executing backend of each range, as an index into 'exec_hosts'.
  std::vector<TNetworkAddress> exec_hosts;
  std::vector<int32_t> exec_idx(locations.size(), 0);
  if (exec_at_coord) {
    // exec_idx is all zeros, so every range goes to this one host. With no ranges no host is
    // added, and therefore no empty entry appears in the assignment, whose keys GetScanHosts reads
    // as the hosts of the scan.
    if (!locations.empty()) exec_hosts.push_back(MakeNetworkAddress(FLAGS_hostname, FLAGS_be_port));
  } else {
    RETURN_IF_ERROR(AssignBackends(host_list, choices, &exec_hosts, &exec_idx));
  }

  std::vector<std::vector<TScanRangeParams>*> dest(exec_hosts.size());
  std::vector<size_t> counts(exec_hosts.size(), 0);
  for (int32_t e : exec_idx) ++counts[e];
  for (size_t e = 0; e < exec_hosts.size(); ++e) {
    // Indexing creates the host and node entries on demand. The pointers are used after further
    // hosts have been inserted, so the assignment must be a map whose elements keep their
    // addresses on insertion.
    dest[e] = &(*assignment)[exec_hosts[e]][node_id];
    dest[e]->reserve(dest[e]->size() + counts[e]);
  }
  for (size_t i = 0; i < locations.size(); ++i) {
    std::vector<TScanRangeParams>* ranges = dest[exec_idx[i]];
    // Built in place to avoid copying the range twice. Ranges of one host keep the planner's
    // order.
    ranges->emplace_back();
    TScanRangeParams& params = ranges->back();
    params.scan_range = locations[i].scan_range;
    params.__set_volume_id(choices[i].volume_id);
    params.__set_is_cached(choices[i].is_cached);
  }

  // Tested once so that the text of all ranges is not built when the log level is off. The dump
  // covers the whole fragment, including scan nodes assigned earlier.
  if (VLOG_IS_ON(2)) {
    VLOG(2) << "Total remote scan volume = "
            << PrettyPrinter::Print(remote_bytes, TCounterType::BYTES);
    VLOG(2) << "Total local scan volume = "
            << PrettyPrinter::Print(local_bytes, TCounterType::BYTES);
    VLOG(2) << "Total cached scan volume = "
            << PrettyPrinter::Print(cached_bytes, TCounterType::BYTES);
    for (const auto& host : *assignment) {
      std::stringstream s;
      s << "ScanRangeAssignment: server=" << host.first;
      for (const auto& node : host.second) {
        s << " node_id=" << node.first << " ranges=";
        for (const TScanRangeParams& p : node.second) s << RangeText(p) << " ";
      }
      VLOG(2) << s.str();
    }
  }
  return Status::OK;
}

// Appends the hosts for a scan node to scan_hosts without clearing it. A scan without ranges still
// needs an instance to produce its empty result, so it runs on the coordinator. Otherwise the keys
// of the fragment's assignment are used, which means ComputeScanRangeAssignment must have run
// first.
void SimpleScheduler::GetScanHosts(int32_t scan_node_id, const TQueryExecRequest& exec_request,
                                   const FragmentExecParams& params,
                                   std::vector<TNetworkAddress>* scan_hosts) {
  auto ranges = exec_request.per_node_scan_ranges.find(scan_node_id);
  if (ranges == exec_request.per_node_scan_ranges.end() || ranges->second.empty()) {
    scan_hosts->push_back(MakeNetworkAddress(FLAGS_hostname, FLAGS_be_port));
    return;
  }
  for (const auto& host : params.scan_range_assignment) scan_hosts->push_back(host.first);
}

// Fragments

int32_t SimpleScheduler::FindLeftmostNode(const TPlan& plan,
                                          const std::vector<TPlanNodeType::type>& types) {
  // Relies on the nodes being listed depth first, each parent before its children and the leftmost
  // child first, so the first node without children is the leftmost leaf. For a join (2 children),
  // an aggregation (1), a scan (0) and an exchange (0) it stops at the scan. The result is -1 if
  // the plan is empty or that leaf has none of the wanted types.
  size_t i = 0;
  while (i < plan.nodes.size() && plan.nodes[i].num_children > 0) ++i;
  if (i == plan.nodes.size()) return -1;
  for (TPlanNodeType::type type : types) {
    if (plan.nodes[i].node_type == type) return plan.nodes[i].node_id;
  }
  return -1;
}

bool SimpleScheduler::ContainsNode(const TPlan& plan, TPlanNodeType::type type) {
  for (const TPlanNode& node : plan.nodes) {
    if (node.node_type == type) return true;
  }
  return false;
}

// Appends the ids in plan order. The break keeps a node from being added twice if a type is listed
// twice.
void SimpleScheduler::FindNodes(const TPlan& plan, const std::vector<TPlanNodeType::type>& types,
                                std::vector<int32_t>* results) {
  for (const TPlanNode& node : plan.nodes) {
    for (TPlanNodeType::type type : types) {
      if (node.node_type == type) {
        results->push_back(node.node_id);
        break;
      }
    }
  }
}

// Gives the fragment that feeds the leftmost leaf, or -1 if that leaf is no exchange or nobody
// sends to it.
int32_t SimpleScheduler::FindLeftmostInputFragment(int32_t fragment_idx,
                                                   const TQueryExecRequest& exec_request) {
  int32_t exch_id =
      FindLeftmostNode(exec_request.fragments[fragment_idx].plan, {TPlanNodeType::EXCHANGE_NODE});
  if (exch_id < 0) return -1;
  return FindSenderFragment(exch_id, fragment_idx, exec_request);
}

// dest_fragment_idx has no entry for fragment 0, which sends to no other fragment, so fragment j's
// destination is at j - 1. Both the destination fragment and the exchange id must match, because a
// fragment can contain several exchanges. If several fragments feed the exchange, the one with the
// lowest index is returned.
int32_t SimpleScheduler::FindSenderFragment(int32_t exch_id, int32_t fragment_idx,
                                            const TQueryExecRequest& exec_request) {
  for (size_t j = 1; j < exec_request.fragments.size() &&
                     j - 1 < exec_request.dest_fragment_idx.size();
       ++j) {
    if (exec_request.dest_fragment_idx[j - 1] != fragment_idx) continue;
    const TPlanFragment& input = exec_request.fragments[j];
    if (!input.__isset.output_sink || !input.output_sink.__isset.stream_sink) continue;
    if (input.output_sink.stream_sink.dest_node_id == exch_id) return static_cast<int32_t>(j);
  }
  return -1;
}

// Checks the plan's structure before any work is assigned, so that the later steps can index
// fragments and follow links. The first loop looks from each sender to its exchange, the second
// from each exchange back to a sender.
Status SimpleScheduler::ValidatePlan(const TQueryExecRequest& exec_request,
                                     const QuerySchedule& schedule) const {
  const size_t num_fragments = exec_request.fragments.size();
  // Must come first: the count is unsigned, so num_fragments - 1 below would wrap around for an
  // empty plan.
  if (num_fragments == 0) return Status("The plan has no fragments");
  if (schedule.exec_params().size() != num_fragments) {
    return Status(Substitute(
        "The schedule has $0 fragment parameter entries for the plan's $1 fragments",
        schedule.exec_params().size(), num_fragments));
  }
  if (exec_request.dest_fragment_idx.size() != num_fragments - 1) {
    return Status(Substitute("The plan names $0 destination fragments for its $1 sending fragments",
                             exec_request.dest_fragment_idx.size(), num_fragments - 1));
  }
  for (size_t j = 1; j < num_fragments; ++j) {
    const int32_t dest = exec_request.dest_fragment_idx[j - 1];
    // The planner lists every fragment before the fragments that feed it.
    if (dest < 0 || static_cast<size_t>(dest) >= j) {
      return Status(Substitute(
          "Plan fragment $0 sends to fragment $1, which is not a fragment listed before it",
          j, dest));
    }
    const TDataStreamSink* sink_ptr;
    RETURN_IF_ERROR(GetStreamSink(exec_request, j, dest, &sink_ptr));
    const TDataStreamSink& sink = *sink_ptr;
    bool is_exchange = false;
    for (const TPlanNode& node : exec_request.fragments[dest].plan.nodes) {
      if (node.node_id == sink.dest_node_id && node.node_type == TPlanNodeType::EXCHANGE_NODE) {
        is_exchange = true;
      }
    }
    if (!is_exchange) {
      return Status(Substitute(
          "Plan fragment $0 sends to node $1 of fragment $2, which is no exchange of that fragment",
          j, sink.dest_node_id, dest));
    }
  }
  const std::vector<TPlanNodeType::type> scan_types = {
      TPlanNodeType::HDFS_SCAN_NODE, TPlanNodeType::HBASE_SCAN_NODE,
      TPlanNodeType::DATA_SOURCE_NODE};
  // The skips at the end of this loop mirror the cases of ComputeFragmentHosts: coordinator
  // fragments need no input, union fragments gather hosts from all their inputs, and the rest need
  // a scan or a sender at the leftmost leaf. A new case there needs its counterpart here.
  for (size_t i = 0; i < num_fragments; ++i) {
    const TPlan& plan = exec_request.fragments[i].plan;
    std::vector<int32_t> exchanges;
    FindNodes(plan, {TPlanNodeType::EXCHANGE_NODE}, &exchanges);
    for (int32_t exch_id : exchanges) {
      if (FindSenderFragment(exch_id, static_cast<int32_t>(i), exec_request) < 0) {
        return Status(Substitute("Plan fragment $0: no fragment sends to exchange node $1", i,
                                 exch_id));
      }
    }
    if (exec_request.fragments[i].partition.type == TPartitionType::UNPARTITIONED) continue;
    if (ContainsNode(plan, TPlanNodeType::UNION_NODE)) continue;
    if (FindLeftmostNode(plan, scan_types) >= 0) continue;
    if (FindLeftmostInputFragment(static_cast<int32_t>(i), exec_request) < 0) {
      return Status(Substitute(
          "Plan fragment $0 has neither a scan nor an input fragment at its leftmost leaf", i));
    }
  }
  return Status::OK;
}

// Decides the hosts of each fragment, one instance per host. It walks from the last fragment to
// the first because senders are listed after their receivers, so the hosts of an input fragment
// are already known when a receiver copies them. Unpartitioned fragments run on the coordinator
// alone, unions on the hosts of all their inputs, and others where their leftmost leaf gets its
// data.
Status SimpleScheduler::ComputeFragmentHosts(const TQueryExecRequest& exec_request,
                                             QuerySchedule* schedule) {
  std::vector<FragmentExecParams>* fragment_exec_params = schedule->exec_params();
  if (fragment_exec_params->size() != exec_request.fragments.size()) {
    return Status(Substitute(
        "The schedule has $0 fragment parameter entries for the plan's $1 fragments",
        fragment_exec_params->size(), exec_request.fragments.size()));
  }
  const TNetworkAddress coord = MakeNetworkAddress(FLAGS_hostname, FLAGS_be_port);
  const std::vector<TPlanNodeType::type> scan_types = {
      TPlanNodeType::HDFS_SCAN_NODE, TPlanNodeType::HBASE_SCAN_NODE,
      TPlanNodeType::DATA_SOURCE_NODE};
  std::set<TNetworkAddress> unique_hosts;
  for (int32_t i = static_cast<int32_t>(exec_request.fragments.size()) - 1; i >= 0; --i) {
    const TPlanFragment& fragment = exec_request.fragments[i];
    FragmentExecParams& params = (*fragment_exec_params)[i];
    params.hosts.clear();
    if (fragment.partition.type == TPartitionType::UNPARTITIONED) {
      params.hosts.push_back(coord);
      continue;
    }
    if (ContainsNode(fragment.plan, TPlanNodeType::UNION_NODE)) {
      // A set, so a host that serves several inputs gets one instance. With a scan on A and B and
      // an exchange fed from B and C, the fragment runs on A, B and C.
      std::set<TNetworkAddress> hosts;
      std::vector<int32_t> scan_nodes;
      FindNodes(fragment.plan, scan_types, &scan_nodes);
      for (int32_t scan_node : scan_nodes) {
        std::vector<TNetworkAddress> scan_hosts;
        GetScanHosts(scan_node, exec_request, params, &scan_hosts);
        hosts.insert(scan_hosts.begin(), scan_hosts.end());
      }
      std::vector<int32_t> exchanges;
      FindNodes(fragment.plan, {TPlanNodeType::EXCHANGE_NODE}, &exchanges);
      for (int32_t exch_id : exchanges) {
        int32_t sender = FindSenderFragment(exch_id, i, exec_request);
        if (sender < 0) {
          return Status(Substitute("Plan fragment $0: no fragment sends to exchange node $1", i,
                                   exch_id));
        }
        const std::vector<TNetworkAddress>& sender_hosts = (*fragment_exec_params)[sender].hosts;
        hosts.insert(sender_hosts.begin(), sender_hosts.end());
      }
      if (hosts.empty()) {
        return Status(Substitute("no hosts for fragment $0 with a UnionNode", i));
      }
      params.hosts.assign(hosts.begin(), hosts.end());
      continue;
    }
    int32_t leftmost_scan_id = FindLeftmostNode(fragment.plan, scan_types);
    if (leftmost_scan_id < 0) {
      int32_t input_fragment_idx = FindLeftmostInputFragment(i, exec_request);
      if (input_fragment_idx < 0 ||
          static_cast<size_t>(input_fragment_idx) >= fragment_exec_params->size()) {
        return Status(Substitute(
            "Plan fragment $0 has neither a scan nor an input fragment at its leftmost leaf", i));
      }
      // The receiver runs on the same hosts as its leftmost input, so it gets the same number of
      // instances in the same order.
      params.hosts = (*fragment_exec_params)[input_fragment_idx].hosts;
      if (params.hosts.empty()) {
        return Status(Substitute("Plan fragment $0: its input fragment $1 has no hosts", i,
                                 input_fragment_idx));
      }
    } else {
      GetScanHosts(leftmost_scan_id, exec_request, params, &params.hosts);
      // Only this branch contributes to the schedule's unique hosts: fragments whose leftmost leaf
      // is a scan. Coordinator and union fragments have already continued, and a fragment that
      // copies its input's hosts does not add them.
      unique_hosts.insert(params.hosts.begin(), params.hosts.end());
    }
  }
  schedule->SetUniqueHosts(unique_hosts);
  return Status::OK;
}

// Numbers the instances of all fragments and connects senders to receivers. The ids must exist for
// every fragment before the last loop, as a sender needs the ids of its destination's instances.
// The hosts must have been set by ComputeFragmentHosts, and the sender counts per exchange must
// still be empty, because they are added to and not reset.
Status SimpleScheduler::ComputeFragmentExecParams(const TQueryExecRequest& exec_request,
                                                  QuerySchedule* schedule) {
  std::vector<FragmentExecParams>* fragment_exec_params = schedule->exec_params();
  const TUniqueId& query_id = schedule->query_id();
  // Counted in advance for the range check below. With 3 instances an id whose low half is the
  // 64-bit maximum minus 3 or more is refused; the largest one accepted is the maximum minus 4,
  // which leaves low half + 3 one below the maximum.
  int64_t num_instances = 0;
  for (const FragmentExecParams& params : *fragment_exec_params) {
    num_instances += static_cast<int64_t>(params.hosts.size());
  }
  // The largest instance number is num_instances - 1, and its id's low half
  // lo + num_instances must stay below the largest 64-bit value; checked
  // before any id is computed, so no addition overflows.
  if (num_instances > 0 &&
      query_id.lo >= std::numeric_limits<int64_t>::max() - (num_instances - 1) - 1) {
    return Status(Substitute(
        "Query $0: the low half of its id leaves no room for the ids of its $1 fragment "
        "instances",
        PrintId(query_id), num_instances));
  }
  int64_t num_backends = 0;
  // Instance numbers run on across fragments, which keeps the ids distinct within the query.
  // Fragments with 1, 3 and 2 hosts get the numbers 0, then 1 to 3, then 4 and 5.
  for (FragmentExecParams& params : *fragment_exec_params) {
    params.instance_ids.clear();
    for (size_t k = 0; k < params.hosts.size(); ++k) {
      params.instance_ids.push_back(
          QuerySchedule::InstanceId(query_id, num_backends + static_cast<int64_t>(k)));
    }
    num_backends += static_cast<int64_t>(params.hosts.size());
  }
  if (!exec_request.fragments.empty() &&
      exec_request.fragments[0].partition.type == TPartitionType::UNPARTITIONED) {
    // An unpartitioned fragment 0 has exactly one instance, on the coordinator, which does not
    // count as a backend. For 1, 3 and 2 hosts the schedule records 5.
    --num_backends;
  }
  schedule->set_num_backends(num_backends);

  for (size_t j = 1; j < exec_request.fragments.size(); ++j) {
    FragmentExecParams& params = (*fragment_exec_params)[j];
    const int32_t dest = j - 1 < exec_request.dest_fragment_idx.size()
                             ? exec_request.dest_fragment_idx[j - 1]
                             : -1;
    if (dest < 0 || static_cast<size_t>(dest) >= fragment_exec_params->size()) {
      return Status(Substitute("Plan fragment $0 sends to fragment $1, which does not exist", j,
                               dest));
    }
    const TDataStreamSink* sink_ptr;
    RETURN_IF_ERROR(GetStreamSink(exec_request, j, dest, &sink_ptr));
    const TDataStreamSink& sink = *sink_ptr;
    FragmentExecParams& dest_params = (*fragment_exec_params)[dest];
    const int32_t exch_id = sink.dest_node_id;
    // The running count of senders for this exchange doubles as the first sender id of the next
    // fragment feeding it. Two fragments with 3 and 2 hosts get the bases 0 and 3, and the
    // exchange ends up expecting 5 senders.
    int32_t& num_senders = dest_params.per_exch_num_senders[exch_id];
    params.sender_id_base = num_senders;
    num_senders += static_cast<int32_t>(params.hosts.size());
    params.destinations.clear();
    // Each sender gets the full list of the receiver's instances, whatever the partitioning. hosts
    // and instance_ids run in parallel, so one index serves both.
    for (size_t k = 0; k < dest_params.hosts.size(); ++k) {
      TPlanFragmentDestination destination;
      destination.fragment_instance_id = dest_params.instance_ids[k];
      destination.server = dest_params.hosts[k];
      VLOG(2) << "dest for fragment " << j << ":"
              << " instance_id=" << PrintId(destination.fragment_instance_id)
              << " server=" << TNetworkAddressToString(destination.server);
      params.destinations.push_back(destination);
    }
  }
  return Status::OK;
}

// Schedule and release

Status SimpleScheduler::GetRequestPool(const std::string& user,
                                       const TQueryOptions& query_options,
                                       std::string* pool) const {
  // An unset option is passed on as an empty name, which leaves the choice of pool to the service.
  // *pool is written only on success.
  const std::string requested_pool =
      query_options.__isset.request_pool ? query_options.request_pool : "";
  TResolveRequestPoolResult resolve_pool_result;
  if (request_pool_service_ == nullptr) {
    return Status("No request pool service to resolve the request pool");
  }
  RETURN_IF_ERROR(
      request_pool_service_->ResolveRequestPool(requested_pool, user, &resolve_pool_result));
  // The call itself can succeed while the response carries a failure, so both are tested. The
  // messages are joined with "; " into one error.
  if (resolve_pool_result.__isset.status &&
      resolve_pool_result.status.status_code != TStatusCode::OK) {
    std::string msg;
    for (size_t i = 0; i < resolve_pool_result.status.error_msgs.size(); ++i) {
      if (i > 0) msg += "; ";
      msg += resolve_pool_result.status.error_msgs[i];
    }
    return Status(msg);
  }
  if (resolve_pool_result.resolved_pool.empty()) {
    return Status(Substitute("No mapping found for request from user '$0' with requested pool '$1'",
                             user, requested_pool));
  }
  if (!resolve_pool_result.has_access) {
    return Status(Substitute(
        "Request from user '$0' with requested pool '$1' denied access to assigned pool '$2'",
        user, requested_pool, resolve_pool_result.resolved_pool));
  }
  *pool = resolve_pool_result.resolved_pool;
  return Status::OK;
}

// Cluster size for the admission estimate, never below 1, since the known membership can still be
// empty early on. Membership mode counts daemons, while fixed mode counts distinct IPs, so two
// ports on one host count as one there.
int64_t SimpleScheduler::NumHostsForSchedule() {
  int64_t n;
  if (num_backends_metric_ != nullptr) {
    n = num_backends_metric_->value();
  } else {
    MutexLock l(&backend_map_lock_);
    n = membership_mode_ ? static_cast<int64_t>(current_membership_.size())
                         : static_cast<int64_t>(backend_map_.size());
  }
  return std::max<int64_t>(n, 1);
}

// Runs the steps for one query and stops at the first error. The pool and the host count must be
// in the schedule before AdmitQuery sees it, and the plan is validated before the compute steps
// rely on it. Without resource management the schedule is complete after the fragment parameters;
// otherwise a reservation is requested, and coord is remembered as the query to cancel if it is
// lost.
Status SimpleScheduler::Schedule(CancellableQuery* coord, QuerySchedule* schedule) {
  if (schedule->effective_user().empty()) {
    if (FLAGS_require_username) {
      return Status("User must be specified because -require_username=true.");
    }
    VLOG(2) << "No user specified: using user=default";
  }
  const std::string user =
      schedule->effective_user().empty() ? "default" : schedule->effective_user();
  VLOG(3) << "user='" << user << "'";
  std::string pool;
  RETURN_IF_ERROR(GetRequestPool(user, schedule->query_options(), &pool));
  schedule->set_request_pool(pool);
  schedule->set_num_hosts(NumHostsForSchedule());
  if (!FLAGS_disable_admission_control && admission_controller_ != nullptr) {
    RETURN_IF_ERROR(admission_controller_->AdmitQuery(schedule));
  }
  // Tested after admission rather than on entry, so that a server which went offline in the
  // meantime is noticed before any backend is assigned.
  if (is_offline_ && is_offline_()) {
    return Status("This Orvex server is offine. Please retry your query later.");
  }
  const TQueryExecRequest& request = schedule->request();
  RETURN_IF_ERROR(ValidatePlan(request, *schedule));
  RETURN_IF_ERROR(ComputeScanRangeAssignment(request, schedule));
  RETURN_IF_ERROR(ComputeFragmentHosts(request, schedule));
  RETURN_IF_ERROR(ComputeFragmentExecParams(request, schedule));
  if (!FLAGS_enable_rm) return Status::OK;

  const TQueryOptions& options = schedule->query_options();
  // An unset timeout is fine; only an explicit value of zero or less is refused, before the
  // request is built.
  if (options.__isset.reservation_request_timeout && options.reservation_request_timeout <= 0) {
    return Status(Substitute(
        "Invalid value for the query option reservation_request_timeout: $0 (must be a "
        "positive number of milliseconds)",
        options.reservation_request_timeout));
  }
  schedule->PrepareReservationRequest(pool, user);
  const TResourceBrokerReservationRequest& reservation_request = schedule->reservation_request();
  // Without resources to ask for, the broker is not contacted, so a daemon lacking one can still
  // run such a query.
  if (!reservation_request.resources.empty()) {
    if (resource_broker_ == nullptr) {
      return Status("Resource management is enabled but this daemon has no resource broker");
    }
    Status status = resource_broker_->Reserve(reservation_request, schedule->reservation());
    if (!status.ok()) {
      const TQueryCtx& query_ctx = request.query_ctx;
      // Missing statistics can make the estimates behind the request far too high, so the tables
      // concerned are named in the error as a hint to the user.
      if (query_ctx.__isset.tables_missing_stats && !query_ctx.tables_missing_stats.empty()) {
        status.AddErrorMsg(GetTablesMissingStatsWarning(query_ctx.tables_missing_stats));
      }
      return status;
    }
    RETURN_IF_ERROR(schedule->ValidateReservation());
    // Entered only after the reservation has been validated. From here on the preemption and loss
    // handlers can find this query; Release takes the entries out again.
    AddToActiveResourceMaps(*schedule->reservation(), coord);
  }
  return Status::OK;
}

// Counterpart of Schedule: gives back the admission slot first, then the reservation if there is
// one to release. NeedsRelease keeps queries that hold no reservation away from the broker.
Status SimpleScheduler::Release(QuerySchedule* schedule) {
  if (!FLAGS_disable_admission_control && admission_controller_ != nullptr) {
    RETURN_IF_ERROR(admission_controller_->ReleaseQuery(*schedule));
  }
  if (FLAGS_enable_rm && schedule->NeedsRelease()) {
    DCHECK(resource_broker_ != nullptr) << "resource_broker_ != __null";
    if (resource_broker_ == nullptr) {
      return Status("A reservation to release, but this daemon has no resource broker");
    }
    TResourceBrokerReleaseRequest request;
    TResourceBrokerReleaseResponse response;
    request.reservation_id = schedule->reservation()->reservation_id;
    Status status = resource_broker_->Release(request, &response);
    // Done before the status is examined, so the maps do not keep a pointer to the query even if
    // the broker call fails.
    RemoveFromActiveResourceMaps(*schedule->reservation());
    RETURN_IF_ERROR(status);
    if (response.__isset.status && response.status.status_code != TStatusCode::OK) {
      std::string msg;
      for (size_t i = 0; i < response.status.error_msgs.size(); ++i) {
        if (i > 0) msg += ", ";
        msg += response.status.error_msgs[i];
      }
      return Status(msg);
    }
  }
  return Status::OK;
}

// Files the query under its reservation id and under each allocated resource, because the broker
// may report trouble with either. The maps hold plain pointers without ownership, so coord must
// stay alive until RemoveFromActiveResourceMaps has run.
void SimpleScheduler::AddToActiveResourceMaps(
    const TResourceBrokerReservationResponse& reservation, CancellableQuery* coord) {
  MutexLock l(&active_resources_lock_);
  active_reservations_[reservation.reservation_id] = coord;
  for (const auto& resource : reservation.allocated_resources) {
    // The ids are copied field by field into the key type of the map. RemoveFromActiveResourceMaps
    // must build its keys in the same way to find the entries.
    TUniqueId client_resource_id;
    client_resource_id.hi = resource.second.client_resource_id.hi;
    client_resource_id.lo = resource.second.client_resource_id.lo;
    active_client_resources_[client_resource_id] = coord;
  }
}

void SimpleScheduler::RemoveFromActiveResourceMaps(
    const TResourceBrokerReservationResponse& reservation) {
  MutexLock l(&active_resources_lock_);
  active_reservations_.erase(reservation.reservation_id);
  for (const auto& resource : reservation.allocated_resources) {
    TUniqueId client_resource_id;
    client_resource_id.hi = resource.second.client_resource_id.hi;
    client_resource_id.lo = resource.second.client_resource_id.lo;
    active_client_resources_.erase(client_resource_id);
  }
}

// Common part of the three handlers below. The lock covers only the lookup: Cancel runs without
// it, so a cancellation that leads to Release, which takes the same lock, does not block on
// itself. An unknown id is logged and ignored, as the query may have finished before the notice
// arrived.
void SimpleScheduler::CancelHolder(bool reservation, const TUniqueId& id,
                                   const std::string& cause, const std::string& warning) {
  CancellableQuery* coord = nullptr;
  {
    MutexLock l(&active_resources_lock_);
    const ActiveResourceMap& map = reservation ? active_reservations_ : active_client_resources_;
    auto it = map.find(id);
    if (it != map.end()) coord = it->second;
  }
  if (coord == nullptr) {
    LOG(WARNING) << warning;
    return;
  }
  Status status(StatusCode::INTERNAL_ERROR, cause);
  coord->Cancel(&status);
}

// Losing a reservation affects the query as a whole, so the lookup goes by reservation id; the two
// handlers below look up a single resource.
void SimpleScheduler::HandlePreemptedReservation(const TUniqueId& reservation_id) {
  const std::string id = PrintId(reservation_id);
  CancelHolder(true, reservation_id, "Reservation " + id + " was preempted",
               "Ignoring preempted reservation id " + id +
                   " because no active query using it was found.");
}

void SimpleScheduler::HandlePreemptedResource(const TUniqueId& client_resource_id) {
  const std::string id = PrintId(client_resource_id);
  CancelHolder(false, client_resource_id, "Resource " + id + " was preempted",
               "Ignoring preempted client resource id " + id +
                   " because no active query using it was found.");
}

// Has the same effect as a preempted resource: the whole query is cancelled even if only one of
// its resources is gone. Only the reported cause differs.
void SimpleScheduler::HandleLostResource(const TUniqueId& client_resource_id) {
  const std::string id = PrintId(client_resource_id);
  CancelHolder(false, client_resource_id, "Resource " + id + " was lost",
               "Ignoring lost client resource id " + id +
                   " because no active query using it was found.");
}

}  // namespace orvex
