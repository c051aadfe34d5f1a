// Copyright (c) the Orvex developers.

#include "resourcebroker/resource-broker.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <sstream>

#include <boost/functional/hash.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid.hpp>
#include <gflags/gflags.h>
#include <glog/logging.h>
#include <thrift/Thrift.h>

#include "generated/RuvelNotificationService.h"
#include "rpc/thrift-server.h"
#include "runtime/client-cache.h"
#include "statestore/query-resource-mgr.h"
#include "statestore/scheduler.h"
#include "util/debug-util.h"
#include "util/network-util.h"
#include "util/stopwatch.h"
#include "util/time.h"

// Obtains CPU and memory for queries from the Ruvel manager, whose RPC reply only accepts a
// request; a later callback grants or rejects it. Init() comes first: it starts the callback
// server, registers and loads the node list. Reserve() and Expand() enter a PendingRequest under a
// fresh id, send the RPC and block on its promise until AMNotification() settles that id or the
// timeout passes. RuvelRpc() sends every call except registration, and registers again when the
// connection or the handle is lost. Separate locks guard the registration, pending requests,
// granted amounts, node list and query managers.
DEFINE_int64(ruvel_registration_timeout_secs, 30,
             "Maximum number of seconds that Orvex will attempt to (re-)register with Ruvel "
             "before aborting the triggering action with an error (e.g. Orvexd startup or a "
             "Ruvel RPC request). A setting of -1 means try indefinitely.");
// With the default limit of 30 s and connections that fail at once, tries start at 0, 3, 6 and so
// on up to 27 s, ten in all. The wait is spent holding registration_lock_, so a longer one also
// delays incoming notifications.
DEFINE_int64(ruvel_registration_wait_secs, 3,
             "Number of seconds to wait between attempts during Ruvel registration.");
DEFINE_int64(ruvel_max_request_attempts, 5,
             "Maximum number of times a non-registration Ruvel RPC request "
             "(reserve/expand/release, etc.) is retried until the request is aborted. An "
             "attempt is counted once Orvex is registered with Ruvel, i.e., a request "
             "survives at most ruvel_max_request_attempts-1 re-registrations.");
// These attempts are made by the client cache inside a single step of the registration loop. That
// loop looks at its deadline only between steps, so a high value here can carry a registration
// past ruvel_registration_timeout_secs.
DEFINE_int32(resource_broker_cnxn_attempts, 1,
             "The number of times to retry an RPC connection to Ruvel. A setting of 0 means "
             "retry indefinitely");
DEFINE_int32(resource_broker_cnxn_retry_interval_ms, 3000,
             "The interval, in ms, to wait between attempts to make an RPC connection to the "
             "Ruvel.");
// 30 s rather than no limit: a manager host that vanishes without closing its
// connections would otherwise hold every reservation (and the statements'
// threads) for ever, and fail-over to the next address would never start.
DEFINE_int32(resource_broker_send_timeout, 30000,
             "Time to wait, in ms, for the underlying socket of an RPC to Ruvel to "
             "successfully send data. A setting of 0 means the socket will wait "
             "indefinitely.");
DEFINE_int32(resource_broker_recv_timeout, 30000,
             "Time to wait, in ms, for the underlying socket of an RPC to Ruvel to "
             "successfully receive data. A setting of 0 means the socket will wait "
             "indefinitely.");

DEFINE_string(ruvel_callback_bind_address, "",
              "The address the Ruvel callback service binds to; empty binds every address. "
              "The callback service authenticates its callers only with Kerberos: bind it to "
              "an address that other hosts cannot reach when Kerberos is off.");
DEFINE_int32(ruvel_callback_max_connections, 16,
             "The most connections the Ruvel callback service serves at once (one thread "
             "each); a connection beyond them is closed at once. 0 means no limit.");

using apache::thrift::TException;

namespace ruvel {

// Joins the manager's messages behind the prefix: "Failed." with messages "a" and "b" becomes
// "Failed. a, b". The space after the prefix is added even when the prefix is empty or there are
// no messages.
orvex::Status RuvelStatusToOrvexStatus(const TStatus& status, const std::string& prefix) {
  if (status.status_code == TStatusCode::OK) return orvex::Status::OK;
  std::string msg = prefix + " ";
  for (size_t i = 0; i < status.error_msgs.size(); ++i) {
    if (i > 0) msg += ", ";
    msg += status.error_msgs[i];
  }
  return orvex::Status(orvex::StatusCode::INTERNAL_ERROR, msg);
}

// Prints both halves in hex, so hi=255 and lo=16 give "ff:10". The stream stays in hex afterwards,
// so the printers below insert std::dec before a number that follows an id; without it 16 cores
// would read as 10.
std::ostream& operator<<(std::ostream& os, const TUniqueId& id) {
  os << std::hex << id.hi << ":" << id.lo;
  return os;
}

std::ostream& operator<<(std::ostream& os, const TNetworkAddress& address) {
  os << address.hostname << ":" << std::dec << address.port;
  return os;
}

std::ostream& operator<<(std::ostream& os, const TResource& r) {
  os << "Resource(client_resource_id=" << r.client_resource_id << std::dec
     << " v_cpu_cores=" << r.v_cpu_cores << " memory_mb=" << r.memory_mb
     << " asked_location=" << r.askedLocation << " enforcement=" << r.enforcement << ")";
  return os;
}

std::ostream& operator<<(std::ostream& os, const TAllocatedResource& r) {
  os << "Allocated Resource(reservation_id=" << r.reservation_id
     << " client_resource_id=" << r.client_resource_id << std::dec
     << " rm_resource_id=" << r.rm_resource_id << " v_cpu_cores=" << r.v_cpu_cores
     << " memory_mb=" << r.memory_mb << " location=" << r.location << ")";
  return os;
}

template <class T>
void PrintList(std::ostream& os, const std::vector<T>& items) {
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) os << ",";
    os << items[i];
  }
}

// The handle appears as a fingerprint here and in the request printers below, because RuvelRpc()
// writes these texts to the log when it retries.
std::ostream& operator<<(std::ostream& os, const TRuvelAMGetNodesRequest& r) {
  os << "GetNodes Request(ruvel handle=" << orvex::HandleFingerprint(r.am_handle) << ")";
  return os;
}

std::ostream& operator<<(std::ostream& os, const TRuvelAMReservationRequest& r) {
  os << "Reservation Request(ruvel handle=" << orvex::HandleFingerprint(r.am_handle)
     << " queue=" << r.queue << " user=" << r.user << " gang=" << (r.gang ? 1 : 0)
     << " resources=[";
  PrintList(os, r.resources);
  os << "])";
  return os;
}

std::ostream& operator<<(std::ostream& os, const TRuvelAMReservationExpansionRequest& r) {
  os << "Expansion Request(ruvel handle=" << orvex::HandleFingerprint(r.am_handle)
     << " reservation id=" << r.expansion_of << " resource=" << r.resource << ")";
  return os;
}

std::ostream& operator<<(std::ostream& os, const TRuvelAMReleaseRequest& r) {
  os << "Release Request(ruvel handle=" << orvex::HandleFingerprint(r.am_handle)
     << " reservation id=" << r.reservation_id << ")";
  return os;
}

// Mixes both halves, so ids that agree in hi and lo get the same hash, which the hash maps keyed
// by id depend on. A field added to the id's equality must not make two equal ids hash differently
// here.
size_t TUniqueIdHash::operator()(const TUniqueId& id) const {
  size_t seed = 0;
  boost::hash_combine(seed, id.lo);
  boost::hash_combine(seed, id.hi);
  return seed;
}

}  // namespace ruvel

namespace orvex {

using ruvel::operator<<;

// The local and the manager's id are unrelated types with the same two fields, so conversion
// copies field by field in each direction.
void CastTUniqueId(const TUniqueId& from, ruvel::TUniqueId* to) {
  to->hi = from.hi;
  to->lo = from.lo;
}

void CastTUniqueId(const ruvel::TUniqueId& from, TUniqueId* to) {
  to->hi = from.hi;
  to->lo = from.lo;
}

// With an id or address on the left, << is an assignment from right to left and not output: id <<
// request.reservation_id overwrites id. The overloads with a stream on the left still print, so
// the type of the left operand decides which one is meant.
ruvel::TUniqueId& operator<<(ruvel::TUniqueId& to, const TUniqueId& from) {
  CastTUniqueId(from, &to);
  return to;
}

TUniqueId& operator<<(TUniqueId& to, const ruvel::TUniqueId& from) {
  CastTUniqueId(from, &to);
  return to;
}

ruvel::TNetworkAddress& operator<<(ruvel::TNetworkAddress& to, const TNetworkAddress& from) {
  to.hostname = from.hostname;
  to.port = from.port;
  return to;
}

TNetworkAddress& operator<<(TNetworkAddress& to, const ruvel::TNetworkAddress& from) {
  to.hostname = from.hostname;
  to.port = from.port;
  return to;
}

bool operator==(const TUniqueId& a, const ruvel::TUniqueId& b) {
  return a.hi == b.hi && a.lo == b.lo;
}

// Hashes the printed handle with SHA-256 and keeps the first 4 of the 32 bytes as 8 hex digits,
// which logs and metrics show in place of the handle. Two handles can share a fingerprint, so code
// that needs equality compares the handles themselves, as RegisterWithRuvel() and AMNotification()
// do.
std::string HandleFingerprint(const ruvel::TUniqueId& handle) {
  std::stringstream text;
  text << handle;
  const std::string s = text.str();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  CHECK_EQ(1, EVP_Digest(s.data(), s.size(), digest, &len, EVP_sha256(), nullptr));
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 4; ++i) {
    // The high half of the byte goes first: 0xa7 gives index 10, "a", and then index 7, "7".
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0xf]);
  }
  return out;
}

std::ostream& operator<<(std::ostream& os,
                         const std::map<TNetworkAddress, ruvel::TAllocatedResource>& resources) {
  bool first = true;
  for (const auto& entry : resources) {
    if (!first) os << ",";
    first = false;
    os << "(" << TNetworkAddressToString(entry.first) << "," << entry.second << ")";
  }
  return os;
}

std::ostream& operator<<(std::ostream& os, const TResourceBrokerReservationRequest& r) {
  os << "Reservation Request(queue=" << r.queue << " user=" << r.user
     << " gang=" << (r.gang ? 1 : 0) << " request_timeout=" << std::dec << r.request_timeout
     << " resources=[";
  ruvel::PrintList(os, r.resources);
  os << "])";
  return os;
}

std::ostream& operator<<(std::ostream& os, const TResourceBrokerReservationResponse& r) {
  // The local id is converted so that it prints through the manager type's hex format, and one
  // reservation looks the same in log lines from either side.
  ruvel::TUniqueId id;
  id << r.reservation_id;
  os << "Granted Reservation(reservation id=" << id << " resources=[" << r.allocated_resources
     << "])";
  return os;
}

std::ostream& operator<<(std::ostream& os, const TResourceBrokerExpansionRequest& r) {
  ruvel::TUniqueId id;
  id << r.reservation_id;
  os << "Expansion Request(reservation id=" << id << " resource=" << r.resource
     << " request_timeout=" << std::dec << r.request_timeout << ")";
  return os;
}

std::ostream& operator<<(std::ostream& os, const TResourceBrokerExpansionResponse& r) {
  ruvel::TUniqueId id;
  id << r.reservation_id;
  os << "Expansion Response(reservation id=" << id << " resources=[" << r.allocated_resources
     << "])";
  return os;
}

namespace {

std::string JoinNodes(const std::vector<std::string>& nodes) {
  std::string out;
  for (size_t i = 0; i < nodes.size(); ++i) {
    if (i > 0) out += ", ";
    out += nodes[i];
  }
  return out;
}

}  // namespace

// The callback service's handler: notifications go to the broker; NM
// notifications are acknowledged and not acted on.
class ResourceBroker::RuvelNotificationThriftIf : public ruvel::RuvelNotificationServiceIf {
 public:
  explicit RuvelNotificationThriftIf(ResourceBroker* broker) : broker_(broker) {}
  void AMNotification(ruvel::TRuvelAMNotificationResponse& response,
                      const ruvel::TRuvelAMNotificationRequest& request) override {
    broker_->AMNotification(request, response);
  }
  void NMNotification(ruvel::TRuvelNMNotificationResponse& response,
                      const ruvel::TRuvelNMNotificationRequest& request) override {
    LOG(WARNING) << "Ignoring node-manager notification. Handling not yet implemented.";
    response.status.__set_status_code(ruvel::TStatusCode::OK);
  }

 private:
  // Not owned. The broker creates this handler with a pointer to itself, so it must stay alive for
  // as long as the callback server can deliver notifications.
  ResourceBroker* const broker_;
};

// A reservation is its own request, so its two ids must be equal. An expansion has a fresh request
// id and keeps the id of the reservation it enlarges. Notifications are matched on the request id,
// while granted amounts are booked under the reservation id.
ResourceBroker::PendingRequest::PendingRequest(const ruvel::TUniqueId& reservation_id,
                                               const ruvel::TUniqueId& request_id,
                                               bool is_expansion)
  : reservation_id_(reservation_id), request_id_(request_id), is_expansion_(is_expansion) {
  CHECK(is_expansion || ruvel::TUniqueIdEqual()(reservation_id, request_id));
}

// One notification can carry resources for several requests, so only those tagged with this
// request's id are kept; for an expansion that tag is the expansion id, not the enlarged
// reservation's. This must run before the promise is set, because the waiting thread then reads
// the list without a lock.
void ResourceBroker::PendingRequest::SetResources(
    const std::vector<ruvel::TAllocatedResource>& resources) {
  for (const ruvel::TAllocatedResource& r : resources) {
    if (ruvel::TUniqueIdEqual()(r.reservation_id, request_id_)) {
      allocated_resources_.push_back(r);
    }
  }
}

// Runs on the waiting thread once the request has left the pending map, so no notification can
// change the list any more. Earlier content of the output is dropped. The map has one entry per
// address, and the last resource listed for an address is the one it holds.
void ResourceBroker::PendingRequest::GetResources(
    std::map<TNetworkAddress, ruvel::TAllocatedResource>* resources) const {
  resources->clear();
  for (const ruvel::TAllocatedResource& r : allocated_resources_) {
    TNetworkAddress address = MakeNetworkAddress(r.location);
    VLOG(1) << "Getting allocated resource for reservation id " << reservation_id_
            << " and location " << TNetworkAddressToString(address);
    (*resources)[address] = r;
  }
}

// Leaves the broker without addresses, metrics or a callback handler, so Init() cannot be used on
// it: its CHECK on the handler would fail.
ResourceBroker::ResourceBroker() {}

ResourceBroker::ResourceBroker(const std::vector<TNetworkAddress>& ruvel_addresses,
                               const TNetworkAddress& callback_address, Metrics* metrics)
  : ruvel_addresses_(ruvel_addresses),
    callback_address_(callback_address),
    metrics_(metrics),
    ruvel_nodes_(std::make_shared<const std::vector<std::string>>()) {
  // RegisterWithRuvel() takes its candidate modulo the number of addresses, so an empty list would
  // divide by zero there.
  CHECK(ruvel_addresses_.size() > 0);
  CHECK(metrics != nullptr);
  ruvel_callback_thrift_iface_ = std::make_shared<RuvelNotificationThriftIf>(this);
  client_cache_.reset(new ClientCache<ruvel::RuvelAMServiceClient>(
      FLAGS_resource_broker_cnxn_attempts, FLAGS_resource_broker_cnxn_retry_interval_ms,
      FLAGS_resource_broker_send_timeout, FLAGS_resource_broker_recv_timeout, "ruvel"));
  pending_requests_.rehash(11);
  allocated_requests_.rehash(11);

  auto counter = [&](const char* key) {
    return metrics->CreateAndRegisterPrimitiveMetric<int64_t>(key, 0);
  };
  auto stats = [&](const char* key) {
    return metrics->RegisterMetric(new StatsMetric<double>(key));
  };
  active_ruvel_metric_ = metrics->CreateAndRegisterPrimitiveMetric<std::string>(
      "resource-broker.active-ruvel", "none");
  active_ruvel_handle_metric_ = metrics->CreateAndRegisterPrimitiveMetric<std::string>(
      "resource-broker.active-ruvel-handle", "none");
  reservation_rpc_time_metric_ = stats("resource-broker.reservation-request-rpc-time");
  reservation_response_time_metric_ = stats("resource-broker.reservation-request-response-time");
  // A finished Reserve() adds one to this total and one to exactly one of fulfilled, failed,
  // rejected and timedout. Expand() follows the same rule with its own counters, so a new return
  // path in either has to pick one of the four.
  reservation_requests_total_metric_ = counter("resource-broker.reservation-requests-total");
  reservation_requests_fulfilled_metric_ =
      counter("resource-broker.reservation-requests-fulfilled");
  reservation_requests_failed_metric_ = counter("resource-broker.reservation-requests-failed");
  reservation_requests_rejected_metric_ =
      counter("resource-broker.reservation-requests-rejected");
  reservation_requests_timedout_metric_ =
      counter("resource-broker.reservation-requests-timedout");
  expansion_rpc_time_metric_ = stats("resource-broker.expansion-request-rpc-time");
  expansion_response_time_metric_ = stats("resource-broker.expansion-request-response-time");
  expansion_requests_total_metric_ = counter("resource-broker.expansion-requests-total");
  expansion_requests_fulfilled_metric_ = counter("resource-broker.expansion-requests-fulfilled");
  expansion_requests_failed_metric_ = counter("resource-broker.expansion-requests-failed");
  expansion_requests_rejected_metric_ = counter("resource-broker.expansion-requests-rejected");
  expansion_requests_timedout_metric_ = counter("resource-broker.expansion-requests-timedout");
  // This gauge and the vcpu one rise in WaitForNotification() when a grant is booked and fall in
  // ClearRequests() by the amounts recorded then, so the two places must count in the same way.
  memory_in_use_metric_ = metrics->RegisterMetric(
      new Metrics::BytesMetric("resource-broker.memory-resources-in-use", 0));
  vcpus_in_use_metric_ = counter("resource-broker.vcpu-resources-in-use");
  requests_released_metric_ = counter("resource-broker.requests-released");
}

// The map owns its managers through raw pointers, so those still registered at this point are
// deleted here.
ResourceBroker::~ResourceBroker() {
  for (auto& entry : query_resource_mgrs_) delete entry.second.second;
}

// Copies handle and address index together under the lock. Reading them in two steps could pair
// the handle of one manager with the address of another during a fail-over.
ResourceBroker::Active ResourceBroker::active() const {
  std::lock_guard<std::mutex> l(active_lock_);
  return active_;
}

ruvel::TUniqueId ResourceBroker::handle() const { return active().handle; }

// Returns 0 until Init() has created the callback server.
int ResourceBroker::callback_port() const {
  return callback_server_ == nullptr ? 0 : callback_server_->port();
}

ruvel::TUniqueId ResourceBroker::RandomId() {
  // One generator per thread: making one reads the system's entropy source.
  thread_local boost::uuids::random_generator generator;
  // The 16 bytes of the UUID fill the two 64-bit halves, bytes 0 to 7 in hi and 8 to 15 in lo.
  // They are copied in host byte order and may come out negative, which does no harm as ids are
  // only compared, hashed and printed.
  boost::uuids::uuid uuid = generator();
  ruvel::TUniqueId id;
  memcpy(&id.hi, &uuid.data[0], 8);
  memcpy(&id.lo, &uuid.data[8], 8);
  return id;
}

// The scheduler must be set beforehand. The callback server starts before registration, because
// registering hands its address to the manager, which may call back from then on. The client id is
// drawn before its first use in Register() and stays the same for later re-registrations. The node
// list comes last since fetching it needs the handle.
Status ResourceBroker::Init() {
  CHECK(scheduler_ != nullptr);
  CHECK(ruvel_callback_thrift_iface_ != nullptr);
  auto processor =
      std::make_shared<ruvel::RuvelNotificationServiceProcessor>(ruvel_callback_thrift_iface_);
  callback_server_.reset(new ThriftServer("ruvel-callback", processor, callback_address_.port,
                                          nullptr, metrics_, 5, ThriftServer::Threaded));
  if (!FLAGS_ruvel_callback_bind_address.empty()) {
    callback_server_->SetBindAddress(FLAGS_ruvel_callback_bind_address);
  }
  // Zero or a negative value skips the call, leaving the number of connections unlimited by this
  // flag.
  if (FLAGS_ruvel_callback_max_connections > 0) {
    callback_server_->SetMaxConnections(FLAGS_ruvel_callback_max_connections);
  }
  RETURN_IF_ERROR(callback_server_->Start());
  client_id_ = RandomId();
  RETURN_IF_ERROR(RegisterWithRuvel());
  RETURN_IF_ERROR(RefreshRuvelNodes());
  return Status::OK;
}

// Tries the addresses in turn until one answers, then stores the new handle and index. An answer
// with an error status ends the call at once, without trying other addresses, and leaves the
// previous handle in place. The lock order is registration_lock_ and then active_lock_, the same
// as in AMNotification().
Status ResourceBroker::RegisterWithRuvel() {
  // Read before the lock is taken. If several threads lose the manager together, the first one
  // registers; the others, once they get the lock, see a handle that differs from the one they
  // read and return OK without registering again.
  const ruvel::TUniqueId old_handle = handle();
  // The clock starts before the lock, so time spent waiting behind another thread's registration
  // counts against this call's limit.
  const int64_t start_ms = MonotonicMillis();
  std::lock_guard<std::mutex> l(registration_lock_);
  Active current = active();
  if (!ruvel::TUniqueIdEqual()(current.handle, old_handle)) return Status::OK;
  active_ruvel_metric_->Update("none");
  active_ruvel_handle_metric_->Update("none");

  const int num_addresses = static_cast<int>(ruvel_addresses_.size());
  // Starts with the address after the last one used, which gives fail-over: with three addresses,
  // index 1 leads to 2, and index 2 wraps to 0. An index of -1 starts at 0, and a single address
  // is simply tried again.
  int candidate = (current.index + 1) % num_addresses;
  auto time_left = [&] {
    if (FLAGS_ruvel_registration_timeout_secs == -1) return true;
    // The division drops the fraction: with a limit of 30, 29999 ms counts as 29 and permits
    // another try, while 30000 ms does not. A limit of 0 permits no try at all.
    return (MonotonicMillis() - start_ms) / 1000 < FLAGS_ruvel_registration_timeout_secs;
  };
  while (time_left()) {
    const TNetworkAddress& address = ruvel_addresses_[candidate];
    Status status;
    std::string error;
    bool answered = false;
    ruvel::TRuvelAMRegisterResponse response;
    {
      // The enclosing block ends this connection object before the sleep below, so it is not held
      // through the wait.
      ClientConnection<ruvel::RuvelAMServiceClient> client(client_cache_.get(), address,
                                                            &status);
      if (status.ok()) {
        ruvel::TRuvelAMRegisterRequest request;
        request.version = ruvel::TRuvelServiceVersion::V1;
        request.client_id = client_id_;
        request.notification_callback_service << callback_address_;
        LOG(INFO) << "Registering Resource Broker with Ruvel at "
                  << TNetworkAddressToString(address);
        try {
          client->Register(response, request);
          answered = true;
        } catch (const TException& e) {
          // A connection from the cache may have broken since its last use, so a failed send gets
          // one reopen and one resend to the same address before the loop moves on to the next.
          status = client.Reopen();
          if (status.ok()) {
            try {
              client->Register(response, request);
              answered = true;
            } catch (const TException& e2) {
              error = e2.what();
            }
          } else {
            error = status.GetErrorMsg();
          }
        }
      } else {
        error = status.GetErrorMsg();
      }
    }
    if (answered) {
      // From here the manager was reached, so an error status is its decision and not a connection
      // problem; the loop is left instead of retried, and both metrics stay at "none".
      RETURN_IF_ERROR(ruvel::RuvelStatusToOrvexStatus(
          response.status, "Failed to register Resource Broker with Ruvel."));
      const bool same = ruvel::TUniqueIdEqual()(response.am_handle, current.handle);
      LOG(INFO) << "Received Ruvel client handle " << HandleFingerprint(response.am_handle)
                << (same ? " (same as old)" : "");
      {
        // Handle and index change in one step under the lock, so active() sees either the old pair
        // or the new one.
        std::lock_guard<std::mutex> a(active_lock_);
        active_.handle = response.am_handle;
        active_.index = candidate;
      }
      active_ruvel_metric_->Update(TNetworkAddressToString(address));
      active_ruvel_handle_metric_->Update(HandleFingerprint(response.am_handle));
      return Status::OK;
    }
    const int next = (candidate + 1) % num_addresses;
    LOG(INFO) << "Failed to connect to Ruvel at " << TNetworkAddressToString(address) << ".\n"
              << "Error: " << error << "\n"
              << "Retrying to connect to Ruvel at "
              << TNetworkAddressToString(ruvel_addresses_[next]) << " in "
              << FLAGS_ruvel_registration_wait_secs << "s.";
    candidate = next;
    SleepForMs(FLAGS_ruvel_registration_wait_secs * 1000);
  }
  return Status("Failed to (re-)register Resource Broker with Ruvel.");
}

// Recognises a lost handle from the message text, in any letter case, so "Unknown Handle 1f:2"
// matches. RuvelRpc() answers this case by registering again, while other manager errors go back
// to the caller. An OK status or absent messages count as no restart.
bool ResourceBroker::RuvelHasRestarted(const ruvel::TStatus& status) {
  if (status.status_code == ruvel::TStatusCode::OK || !status.__isset.error_msgs) return false;
  for (const std::string& msg : status.error_msgs) {
    std::string lower = msg;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    if (lower.find("unknown handle") != std::string::npos) {
      LOG(INFO) << "Assuming Ruvel restart from error message: " << msg;
      return true;
    }
  }
  return false;
}

namespace {

// One call of the manager operation that matches the request.
void SendRuvelRpc(ClientConnection<ruvel::RuvelAMServiceClient>* client,
                  const ruvel::TRuvelAMGetNodesRequest& request,
                  ruvel::TRuvelAMGetNodesResponse* response) {
  CHECK(response != nullptr);
  (*client)->GetNodes(*response, request);
}
void SendRuvelRpc(ClientConnection<ruvel::RuvelAMServiceClient>* client,
                  const ruvel::TRuvelAMReservationRequest& request,
                  ruvel::TRuvelAMReservationResponse* response) {
  CHECK(response != nullptr);
  (*client)->Reserve(*response, request);
}
void SendRuvelRpc(ClientConnection<ruvel::RuvelAMServiceClient>* client,
                  const ruvel::TRuvelAMReservationExpansionRequest& request,
                  ruvel::TRuvelAMReservationExpansionResponse* response) {
  CHECK(response != nullptr);
  (*client)->Expand(*response, request);
}
void SendRuvelRpc(ClientConnection<ruvel::RuvelAMServiceClient>* client,
                  const ruvel::TRuvelAMReleaseRequest& request,
                  ruvel::TRuvelAMReleaseResponse* response) {
  CHECK(response != nullptr);
  (*client)->Release(*response, request);
}

template <class Request>
std::string Printed(const Request& request) {
  std::stringstream s;
  s << request;
  return s.str();
}

}  // namespace

template <class Request, class Response>
Status ResourceBroker::ReRegisterWithRuvel(const Request& request, Response* response) {
  RETURN_IF_ERROR(RegisterWithRuvel());
  // RefreshRuvelNodes() itself goes through RuvelRpc() with a GetNodes request. Refreshing for
  // that type too would let the two functions call each other without end while the manager keeps
  // failing; the outer GetNodes retry fetches the list anyway.
  if constexpr (!std::is_same<Request, ruvel::TRuvelAMGetNodesRequest>::value) {
    RETURN_IF_ERROR(RefreshRuvelNodes());
  }
  return Status::OK;
}

// Sends the request until a manager that knows our handle answers, registering again between
// attempts when needed. OK means only that an answer arrived: response->status can still hold an
// error, which the callers check themselves. A failed re-registration ends the call at once,
// whatever attempts are left.
template <class Request, class Response>
Status ResourceBroker::RuvelRpc(Request* request, Response* response,
                                StatsMetric<double>* rpc_time) {
  int64_t attempts = 0;
  MonotonicStopWatch stopwatch;
  bool reregister = false;
  bool succeeded = false;
  // With a limit of 5 there are at most 5 attempts with 4 re-registrations between them: after the
  // fifth failure the flag is set, but the loop ends before acting on it.
  while (attempts < FLAGS_ruvel_max_request_attempts) {
    // Registration is put off to the top of the loop, so the connection object of the failed
    // attempt is already destroyed and is not held while registering, which can take many seconds.
    if (reregister) {
      RETURN_IF_ERROR(ReRegisterWithRuvel(*request, response));
      // The request still carries the handle from before the registration, and sending it
      // unchanged could be answered with "unknown handle" again.
      request->am_handle = handle();
      VLOG(2) << "Retrying Ruvel RPC after re-registration: " << Printed(*request);
      reregister = false;
    }
    ++attempts;
    const Active current = active();
    // A negative index means no registration has succeeded yet, so there is no address to use.
    // This pass still counts as an attempt.
    if (current.index < 0) {
      reregister = true;
      continue;
    }
    Status status;
    ClientConnection<ruvel::RuvelAMServiceClient> client(
        client_cache_.get(), ruvel_addresses_[current.index], &status);
    if (!status.ok()) {
      reregister = true;
      continue;
    }
    stopwatch.Start();
    try {
      SendRuvelRpc(&client, *request, response);
    } catch (const TException& e) {
      VLOG(2) << "Reopening Ruvel client due to: " << e.what();
      // The first failure may only mean a stale connection, so the same request is sent once more
      // over a reopened one, within the same attempt. It carries the same reservation or expansion
      // id, so a later notification still finds its pending entry.
      if (!client.Reopen().ok()) {
        reregister = true;
        continue;
      }
      VLOG(2) << "Retrying Ruvel RPC: " << Printed(*request);
      try {
        SendRuvelRpc(&client, *request, response);
      } catch (const TException& e2) {
        reregister = true;
        continue;
      }
    }
    // Recorded for each attempt that got an answer, including one that turns out to be "unknown
    // handle". GetNodes passes null here and is not timed.
    if (rpc_time != nullptr) rpc_time->Update(stopwatch.ElapsedTime() / 1e9);
    if (RuvelHasRestarted(response->status)) {
      reregister = true;
      continue;
    }
    succeeded = true;
    break;
  }
  if (succeeded) return Status::OK;
  return Status("Request aborted after " + std::to_string(FLAGS_ruvel_max_request_attempts) +
                " attempts due to connectivity issues with Ruvel.");
}

// Replaces the node list with the manager's current one. On failure the previous list stays in
// use.
Status ResourceBroker::RefreshRuvelNodes() {
  ruvel::TRuvelAMGetNodesRequest request;
  request.version = ruvel::TRuvelServiceVersion::V1;
  request.am_handle = handle();
  ruvel::TRuvelAMGetNodesResponse response;
  RETURN_IF_ERROR(RuvelRpc(&request, &response, nullptr));
  RETURN_IF_ERROR(ruvel::RuvelStatusToOrvexStatus(response.status, ""));
  // The new list is built outside the lock and only the pointer is swapped inside it, so readers
  // wait for no RPC or copy, and a reader that holds the old list keeps it unchanged.
  auto nodes = std::make_shared<const std::vector<std::string>>(response.nodes);
  {
    std::lock_guard<std::mutex> l(nodes_lock_);
    ruvel_nodes_ = nodes;
  }
  LOG(INFO) << "Ruvel Nodes [" << JoinNodes(*nodes) << "]";
  return Status::OK;
}

std::shared_ptr<const std::vector<std::string>> ResourceBroker::ruvel_nodes() const {
  std::lock_guard<std::mutex> l(nodes_lock_);
  // The default constructor sets no list, so callers get an empty one and need not test for null.
  if (ruvel_nodes_ == nullptr) return std::make_shared<const std::vector<std::string>>();
  return ruvel_nodes_;
}

// Blocks until the request is settled or the timeout passes, then removes it from the pending map
// and, on a grant, books its resources. The result is the manager's decision and has meaning only
// while *timed_out is false.
bool ResourceBroker::WaitForNotification(
    int64_t timeout_ms, std::map<TNetworkAddress, ruvel::TAllocatedResource>* resources,
    bool* timed_out, PendingRequest* pending) {
  bool granted = pending->promise()->Get(timeout_ms, timed_out);
  {
    // The pending request lives on the stack of Reserve() or Expand(). AMNotification() uses the
    // pointer only under this lock, so once the entry is erased no other thread can reach the
    // object and the caller may return.
    std::lock_guard<std::mutex> l(pending_requests_lock_);
    pending_requests_.erase(pending->request_id());
  }
  // A timed-out or rejected request books nothing, so the usage metrics and allocated_requests_
  // cover only grants that were passed on to a caller.
  if (!granted || *timed_out) return granted;
  pending->GetResources(resources);
  int64_t memory_mb = 0;
  int64_t vcpus = 0;
  for (const auto& entry : *resources) {
    memory_mb += entry.second.memory_mb;
    vcpus += entry.second.v_cpu_cores;
  }
  // The sums are 64-bit, so the change to bytes does not overflow: 4096 MB is 4294967296 bytes,
  // already too much for 32 bits.
  memory_in_use_metric_->Increment(memory_mb * 1024 * 1024);
  vcpus_in_use_metric_->Increment(vcpus);
  std::lock_guard<std::mutex> l(allocated_requests_lock_);
  // Expansions are filed under the reservation they enlarge, not under their own id, so releasing
  // the reservation finds them too.
  allocated_requests_[pending->reservation_id()].emplace_back(
      pending->reservation_id(), memory_mb, vcpus, pending->is_expansion());
  return granted;
}

template <class Request, class Response>
Status ResourceBroker::SendAndWait(Request* request, Response* response, PendingRequest* pending,
                                   StatsMetric<double>* rpc_time,
                                   Metrics::PrimitiveMetric<int64_t>* failed, int64_t timeout_ms,
                                   MonotonicStopWatch* stopwatch,
                                   std::map<TNetworkAddress, ruvel::TAllocatedResource>* resources,
                                   bool* granted, bool* timed_out) {
  {
    // The entry goes in before the RPC is sent, because the notification can arrive before the
    // RPC's own reply. Added later, such an early outcome would find no entry, be dropped as late,
    // and leave the caller waiting until its timeout.
    std::lock_guard<std::mutex> l(pending_requests_lock_);
    pending_requests_[pending->request_id()] = pending;
  }
  // Started before the RPC, so the response time that the callers record covers both the RPC and
  // the wait for the notification.
  stopwatch->Start();
  Status status = RuvelRpc(request, response, rpc_time);
  // Both kinds of failure end here: the manager was not reached, or it answered with an error. In
  // neither case is there a notification to wait for.
  if (status.ok()) status = ruvel::RuvelStatusToOrvexStatus(response->status, "");
  if (!status.ok()) {
    // Out of the map before the request goes away with its caller.
    {
      std::lock_guard<std::mutex> l(pending_requests_lock_);
      pending_requests_.erase(pending->request_id());
    }
    failed->Increment(1);
    return status;
  }
  VLOG(2) << "Received " << (pending->is_expansion() ? "expansion" : "reservation")
          << " response from Ruvel, waiting for notification on: " << pending->request_id();
  *granted = WaitForNotification(timeout_ms, resources, timed_out, pending);
  return Status::OK;
}

// Asks for a new reservation and blocks until it is granted, rejected or timed out;
// request_timeout covers only the wait for the notification, not the RPC and its retries. The
// allocated resources are filled in only on a grant.
Status ResourceBroker::Reserve(const TResourceBrokerReservationRequest& request,
                               TResourceBrokerReservationResponse* response) {
  VLOG(1) << "Sending reservation request: " << request;
  reservation_requests_total_metric_->Increment(1);
  ruvel::TRuvelAMReservationRequest ruvel_request;
  ruvel_request.version = ruvel::TRuvelServiceVersion::V1;
  ruvel_request.am_handle = handle();
  ruvel_request.gang = request.gang;
  ruvel_request.__set_queue(request.queue);
  ruvel_request.user = request.user;
  ruvel_request.resources = request.resources;
  // The id is chosen on this side rather than taken from the reply, so the pending entry can exist
  // before the request is sent.
  ruvel_request.__set_reservation_id(RandomId());
  PendingRequest pending(ruvel_request.reservation_id, ruvel_request.reservation_id, false);
  MonotonicStopWatch stopwatch;
  ruvel::TRuvelAMReservationResponse ruvel_response;
  bool granted = false;
  bool timed_out = false;
  RETURN_IF_ERROR(SendAndWait(&ruvel_request, &ruvel_response, &pending,
                              reservation_rpc_time_metric_, reservation_requests_failed_metric_,
                              request.request_timeout, &stopwatch,
                              &response->allocated_resources, &granted, &timed_out));
  // The id is returned after a timeout as well, since the manager may still grant the reservation
  // later and the caller then needs an id to give to Release().
  if (granted || timed_out) {
    TUniqueId id;
    id << pending.reservation_id();
    response->__set_reservation_id(id);
  }
  if (timed_out) {
    reservation_requests_timedout_metric_->Increment(1);
    return Status("Resource reservation request exceeded timeout of " +
                  PrettyPrinter::Print(request.request_timeout * 1000000L,
                                       TCounterType::TIME_NS));
  }
  reservation_response_time_metric_->Update(stopwatch.ElapsedTime() / 1e9);
  if (granted) {
    VLOG(1) << "Fulfilled reservation with id: " << pending.reservation_id();
    reservation_requests_fulfilled_metric_->Increment(1);
    return Status::OK;
  }
  reservation_requests_rejected_metric_->Increment(1);
  return Status("Resource reservation request was rejected.");
}

// Enlarges an existing reservation in the same way as Reserve() makes one, with one more resource.
// The expansion id serves only to match the notification; the caller goes on using the reservation
// id.
Status ResourceBroker::Expand(const TResourceBrokerExpansionRequest& request,
                              TResourceBrokerExpansionResponse* response) {
  VLOG(2) << "Sending expansion request: " << request;
  expansion_requests_total_metric_->Increment(1);
  ruvel::TRuvelAMReservationExpansionRequest ruvel_request;
  ruvel_request.version = ruvel::TRuvelServiceVersion::V1;
  ruvel_request.am_handle = handle();
  ruvel_request.expansion_of << request.reservation_id;
  ruvel_request.__set_expansion_id(RandomId());
  ruvel_request.resource = request.resource;
  // The first id decides where the grant is booked and the second which notification settles it.
  // Swapped, the outcome would be looked up under an id that is not in the pending map.
  PendingRequest pending(ruvel_request.expansion_of, ruvel_request.expansion_id, true);
  MonotonicStopWatch stopwatch;
  ruvel::TRuvelAMReservationExpansionResponse ruvel_response;
  bool granted = false;
  bool timed_out = false;
  RETURN_IF_ERROR(SendAndWait(&ruvel_request, &ruvel_response, &pending,
                              expansion_rpc_time_metric_, expansion_requests_failed_metric_,
                              request.request_timeout, &stopwatch,
                              &response->allocated_resources, &granted, &timed_out));
  // Unlike Reserve(), this sets an id only on a grant, as the caller already holds the reservation
  // id and can release with it in any case.
  if (granted) response->__set_reservation_id(request.reservation_id);
  if (timed_out) {
    expansion_requests_timedout_metric_->Increment(1);
    return Status("Resource expansion request exceeded timeout of " +
                  PrettyPrinter::Print(request.request_timeout * 1000000L,
                                       TCounterType::TIME_NS));
  }
  expansion_response_time_metric_->Update(stopwatch.ElapsedTime() / 1e9);
  if (granted) {
    VLOG(1) << "Fulfilled expansion for id: " << ruvel_response.expansion_id;
    expansion_requests_fulfilled_metric_->Increment(1);
    return Status::OK;
  }
  expansion_requests_rejected_metric_->Increment(1);
  return Status("Resource expansion request was rejected.");
}

// Gives back a reservation together with its expansions. The usage metrics drop first, before the
// manager is asked, so they fall even when the RPC fails.
Status ResourceBroker::Release(const TResourceBrokerReleaseRequest& request,
                               TResourceBrokerReleaseResponse* response) {
  ruvel::TUniqueId id;
  id << request.reservation_id;
  VLOG(1) << "Releasing all resources for reservation: " << id;
  ClearRequests(request.reservation_id, true);
  ruvel::TRuvelAMReleaseRequest ruvel_request;
  ruvel_request.version = ruvel::TRuvelServiceVersion::V1;
  ruvel_request.am_handle = handle();
  ruvel_request.reservation_id = id;
  ruvel::TRuvelAMReleaseResponse ruvel_response;
  RETURN_IF_ERROR(RuvelRpc(&ruvel_request, &ruvel_response, reservation_rpc_time_metric_));
  RETURN_IF_ERROR(ruvel::RuvelStatusToOrvexStatus(ruvel_response.status, ""));
  requests_released_metric_->Increment(1);
  std::lock_guard<std::mutex> l(allocated_requests_lock_);
  // Reached only after the manager confirmed the release. After a failure the entry stays with an
  // empty list, so a repeated Release() subtracts zero from the metrics and not the same amounts
  // twice.
  allocated_requests_.erase(id);
  return Status::OK;
}

// Drops the recorded grants of a reservation and lowers the usage metrics to match, without
// telling the manager. With include_reservation false only expansions go: for a reservation of
// 1024 MB and 2 cores with an expansion of 512 MB and 1 core, memory falls by 536870912 bytes and
// vcpus by 1. An unknown id changes nothing.
void ResourceBroker::ClearRequests(const TUniqueId& reservation_id, bool include_reservation) {
  ruvel::TUniqueId id;
  id << reservation_id;
  int64_t bytes = 0;
  int64_t vcpus = 0;
  {
    std::lock_guard<std::mutex> l(allocated_requests_lock_);
    auto it = allocated_requests_.find(id);
    if (it == allocated_requests_.end()) return;
    std::vector<AllocatedRequest>& requests = it->second;
    for (auto r = requests.begin(); r != requests.end();) {
      CHECK(ruvel::TUniqueIdEqual()(r->reservation_id(), id));
      if (!include_reservation && !r->is_expansion()) {
        ++r;
        continue;
      }
      // The cast makes the multiplication 64-bit whatever type memory_mb() returns; it must give
      // the same bytes that WaitForNotification() added.
      bytes += static_cast<int64_t>(r->memory_mb()) * 1024 * 1024;
      vcpus += r->vcpus();
      // Erasing invalidates the iterator, so the loop goes on from the one that erase() returns,
      // and the other branch advances by itself.
      r = requests.erase(r);
    }
  }
  VLOG(1) << "Releasing " << PrettyPrinter::Print(bytes, TCounterType::BYTES) << " and "
          << std::dec << vcpus << " cores for " << id;
  memory_in_use_metric_->Increment(-bytes);
  vcpus_in_use_metric_->Increment(-vcpus);
}

// Called on the callback server's threads, possibly several at once. It checks that the message is
// meant for the current registration, wakes the threads whose requests were settled, and passes
// preempted and lost resources to the scheduler.
void ResourceBroker::AMNotification(const ruvel::TRuvelAMNotificationRequest& request,
                                    ruvel::TRuvelAMNotificationResponse& response) {
  {
    // Taking registration_lock_ makes a notification that arrives during a registration wait until
    // the new handle is stored. Otherwise it would be compared with the old handle and ignored,
    // although the manager had just issued the new one.
    std::lock_guard<std::mutex> l(registration_lock_);
    const ruvel::TUniqueId current = handle();
    if (!ruvel::TUniqueIdEqual()(current, request.am_handle)) {
      VLOG(1) << "Ignoring Ruvel AM notification with mismatched AM handle. Known handle: "
              << HandleFingerprint(current)
              << ". Received handle: " << HandleFingerprint(request.am_handle);
      return;
    }
  }
  if (request.heartbeat) return;
  VLOG(1) << "Received non-heartbeat AM notification";
  std::vector<TUniqueId> preempted_reservations;
  std::vector<TUniqueId> preempted_resources;
  std::vector<TUniqueId> lost_resources;
  {
    // Outcomes are set under the lock; the scheduler's handlers, which
    // cancel queries across backends, run after it is released, so that
    // other reservations and expansions need not wait for them.
    std::lock_guard<std::mutex> l(pending_requests_lock_);
    // Hands an outcome to the waiting thread. An id without an entry belongs to a request whose
    // caller has already given up, so it is only logged.
    auto settle = [&](const ruvel::TUniqueId& id, bool granted) {
      auto it = pending_requests_.find(id);
      if (it == pending_requests_.end()) {
        VLOG(2) << (granted ? "Allocation for " : "Rejection for ") << id
                << " arrived after timeout";
        return;
      }
      // An entry stays in the map until its waiting thread wakes and gets the lock, so the same id
      // can turn up again in between. The first outcome stands, and the resource list is not
      // touched while the waiter may be reading it.
      if (it->second->promise()->IsSet()) {
        VLOG(1) << "Ignoring second outcome for " << id;
        return;
      }
      if (granted) {
        LOG(INFO) << "Received allocated resource for reservation id: " << id;
        // Resources go in before the promise is set, because the waiting thread may run as soon as
        // it is set.
        it->second->SetResources(request.allocated_resources);
      }
      it->second->promise()->Set(granted);
    };
    // Grants are handled before rejections, so an id that appears in both lists of one
    // notification counts as granted.
    for (const ruvel::TUniqueId& id : request.allocated_reservation_ids) settle(id, true);
    for (const ruvel::TUniqueId& id : request.rejected_reservation_ids) settle(id, false);
    // Preempted and lost ids are not looked up in the pending map; they are only copied into the
    // local id type, which the scheduler's handlers take.
    for (const ruvel::TUniqueId& id : request.preempted_reservation_ids) {
      preempted_reservations.emplace_back() << id;
    }
    for (const ruvel::TUniqueId& id : request.preempted_client_resource_ids) {
      preempted_resources.emplace_back() << id;
    }
    for (const ruvel::TUniqueId& id : request.lost_client_resource_ids) {
      lost_resources.emplace_back() << id;
    }
  }
  // Without a scheduler these events are dropped, while grants and rejections above still reach
  // their waiters.
  if (scheduler_ != nullptr) {
    for (const TUniqueId& id : preempted_reservations) scheduler_->HandlePreemptedReservation(id);
    for (const TUniqueId& id : preempted_resources) scheduler_->HandlePreemptedResource(id);
    for (const TUniqueId& id : lost_resources) scheduler_->HandleLostResource(id);
  }
  response.status.__set_status_code(ruvel::TStatusCode::OK);
}

// Gives the query's shared manager, creating it on first use, and adds one to its user count. It
// returns true only to the caller that raised the count from 0 to 1. Each call must be matched by
// one UnregisterQueryResourceMgr(), as the pointer is valid only until the count is back at 0.
bool ResourceBroker::GetQueryResourceMgr(const TUniqueId& query_id,
                                         const TUniqueId& reservation_id,
                                         const TNetworkAddress& local_resource_address,
                                         QueryResourceMgr** mgr) {
  std::lock_guard<std::mutex> l(query_resource_mgrs_lock_);
  auto& entry = query_resource_mgrs_[query_id];
  // A new map entry starts with count 0 and a null pointer. For later callers the reservation id
  // and address arguments are ignored, since the manager was built with those of the first.
  if (entry.second == nullptr) {
    entry.second = new QueryResourceMgr(reservation_id, local_resource_address, query_id, this);
  }
  *mgr = entry.second;
  return entry.first++ == 0;
}

// Removes one user of the query's manager: a count of 2 falls to 1 and the manager stays, and the
// next call shuts it down and deletes it. An id with no entry fails the CHECK.
void ResourceBroker::UnregisterQueryResourceMgr(const TUniqueId& query_id) {
  std::lock_guard<std::mutex> l(query_resource_mgrs_lock_);
  auto it = query_resource_mgrs_.find(query_id);
  CHECK(it != query_resource_mgrs_.end())
      << "UnregisterQueryResourceMgr() without corresponding GetQueryResourceMgr()";
  if (--it->second.first > 0) return;
  // Shutdown() comes before the delete and runs under the map's lock, so no other thread can fetch
  // the manager meanwhile. That mutex is not recursive, so Shutdown() must not call back into the
  // two functions that take it.
  it->second.second->Shutdown();
  delete it->second.second;
  query_resource_mgrs_.erase(it);
}

void ResourceBroker::Close() {
  // Closes the cached connections for every configured address, not only the active one, since
  // fail-over may have used several of them.
  for (const TNetworkAddress& address : ruvel_addresses_) {
    client_cache_->CloseConnections(address);
  }
  // The server exists only after Init() has created it, so a broker that was never initialised has
  // nothing to join.
  if (callback_server_ != nullptr) callback_server_->Join();
}

}  // namespace orvex
