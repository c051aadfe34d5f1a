// The Ruvel resource-manager protocol: identifiers, addresses, status,
// requested and granted resources, node capacities, the requests and
// responses of every Ruvel call, and the two services. The query daemon is a
// client of the application-master service only (the resource broker calls
// it) and the server of the notification service only (the resource manager
// calls back on "ruvel-callback"); the other two sides are built by tests.

namespace cpp ruvel
namespace java com.halvane.ruvel.thrift

enum TRuvelServiceVersion {
  V1 = 0
}

enum TStatusCode {
  OK = 0,
  REQUEST_ERROR = 1,
  INTERNAL_ERROR = 2
}

enum TLocationEnforcement {
  MUST = 0,
  PREFERRED = 1,
  DONT_CARE = 2
}

// Same fields as orvex's TUniqueId, but a type of its own.
struct TUniqueId {
  1: required i64 hi
  2: required i64 lo
}

struct TNetworkAddress {
  1: required string hostname
  2: required i32 port
}

struct TStatus {
  1: required TStatusCode status_code
  2: i16 error_code
  3: list<string> error_msgs
}

// One requested resource.
struct TResource {
  1: required TUniqueId client_resource_id
  2: required i16 v_cpu_cores
  // Megabytes of 2^20 bytes.
  3: required i32 memory_mb
  // "host:port" of the node where the resource is wanted.
  4: required string askedLocation
  5: required TLocationEnforcement enforcement
}

// One granted resource.
struct TAllocatedResource {
  1: required TUniqueId reservation_id
  // The TResource item it answers.
  2: required TUniqueId client_resource_id
  3: required string rm_resource_id
  4: required i16 v_cpu_cores
  5: required i32 memory_mb
  // "host:port" of the node where it was granted.
  6: required string location
}

struct TNodeCapacity {
  1: required i16 total_v_cpu_cores
  2: required i32 total_memory_mb
  3: required i16 free_v_cpu_cores
  4: required i32 free_memory_mb
}

struct TRuvelAMRegisterRequest {
  1: required TRuvelServiceVersion version
  2: required TUniqueId client_id
  // Where the client serves the notification service.
  3: required TNetworkAddress notification_callback_service
}

struct TRuvelAMRegisterResponse {
  1: required TStatus status
  // Quoted by every later request and notification.
  2: optional TUniqueId am_handle
}

struct TRuvelAMUnregisterRequest {
  1: required TRuvelServiceVersion version
  2: required TUniqueId am_handle
}

struct TRuvelAMUnregisterResponse {
  1: required TStatus status
}

struct TRuvelAMReservationRequest {
  1: required TRuvelServiceVersion version
  2: required TUniqueId am_handle
  3: required string user
  4: optional string queue
  5: required list<TResource> resources
  6: required bool gang
  7: optional TUniqueId reservation_id
}

struct TRuvelAMReservationResponse {
  1: required TStatus status
  2: optional TUniqueId reservation_id
}

struct TRuvelAMReservationExpansionRequest {
  1: required TRuvelServiceVersion version
  2: required TUniqueId am_handle
  3: required TUniqueId expansion_of
  4: required TResource resource
  5: optional TUniqueId expansion_id
}

struct TRuvelAMReservationExpansionResponse {
  1: required TStatus status
  2: optional TUniqueId expansion_id
}

struct TRuvelAMReleaseRequest {
  1: required TRuvelServiceVersion version
  2: required TUniqueId am_handle
  // All resources of this reservation are released.
  3: required TUniqueId reservation_id
}

struct TRuvelAMReleaseResponse {
  1: required TStatus status
}

struct TRuvelAMGetNodesRequest {
  1: required TRuvelServiceVersion version
  2: required TUniqueId am_handle
}

struct TRuvelAMGetNodesResponse {
  1: required TStatus status
  2: optional list<string> nodes
}

struct TRuvelAMAdminReleaseRequest {
  1: required TRuvelServiceVersion version
  2: optional bool do_not_cache
  3: optional list<string> queues
  4: optional list<TUniqueId> handles
  5: optional list<TUniqueId> reservations
}

struct TRuvelAMAdminReleaseResponse {
  1: required TStatus status
}

struct TRuvelAMAdminEmptyCacheRequest {
  1: required TRuvelServiceVersion version
  2: optional bool allQueues
  3: optional list<string> queues
}

struct TRuvelAMAdminEmptyCacheResponse {
  1: required TStatus status
}

struct TRuvelNMRegisterRequest {
  1: required TRuvelServiceVersion version
  2: required TUniqueId client_id
  3: required TNetworkAddress notification_callback_service
}

struct TRuvelNMRegisterResponse {
  1: required TStatus status
  2: optional TUniqueId nm_handle
}

struct TRuvelNMUnregisterRequest {
  1: required TRuvelServiceVersion version
  2: required TUniqueId nm_handle
}

struct TRuvelNMUnregisterResponse {
  1: required TStatus status
}

// Sent by the resource manager to the client's notification service.
struct TRuvelAMNotificationRequest {
  1: required TRuvelServiceVersion version
  2: required TUniqueId am_handle
  3: required bool heartbeat
  4: optional list<TUniqueId> allocated_reservation_ids
  5: optional list<TAllocatedResource> allocated_resources
  6: optional list<TUniqueId> rejected_reservation_ids
  7: optional list<TUniqueId> rejected_client_resource_ids
  8: optional list<TUniqueId> lost_client_resource_ids
  9: optional list<TUniqueId> preempted_reservation_ids
  10: optional list<TUniqueId> preempted_client_resource_ids
  11: optional list<TUniqueId> admin_released_reservation_ids
  12: optional list<TUniqueId> lost_reservation_ids
}

struct TRuvelAMNotificationResponse {
  1: required TStatus status
}

struct TRuvelNMNotificationRequest {
  1: required TRuvelServiceVersion version
  2: required TUniqueId nm_handle
  3: required TNodeCapacity node_capacity
  // Written even when empty.
  4: list<string> preempted_rm_resource_ids
}

struct TRuvelNMNotificationResponse {
  1: required TStatus status
}

// The resource manager's application-master service. Failures travel in the
// responses' status, never as exceptions.
service RuvelAMService {
  TRuvelAMRegisterResponse Register(1: TRuvelAMRegisterRequest request)
  TRuvelAMUnregisterResponse Unregister(1: TRuvelAMUnregisterRequest request)
  TRuvelAMReservationResponse Reserve(1: TRuvelAMReservationRequest request)
  TRuvelAMReservationExpansionResponse Expand(1: TRuvelAMReservationExpansionRequest request)
  TRuvelAMReleaseResponse Release(1: TRuvelAMReleaseRequest request)
  TRuvelAMGetNodesResponse GetNodes(1: TRuvelAMGetNodesRequest request)
}

// Served by the query daemon for the resource manager's callbacks.
service RuvelNotificationService {
  TRuvelAMNotificationResponse AMNotification(1: TRuvelAMNotificationRequest request)
  TRuvelNMNotificationResponse NMNotification(1: TRuvelNMNotificationRequest request)
}
