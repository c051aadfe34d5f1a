// Records of the requests the query daemon makes of its resource broker and
// of the broker's answers. They never leave the process.
//
// A query's reservation and its release (the scheduler's), and the expansion
// of an existing reservation, which memory trackers ask for when a query
// needs more memory.

namespace cpp orvex
namespace java com.halvane.orvex.thrift

include "Types.thrift"
include "Ruvel.thrift"
include "Status.thrift"

// Expands an existing reservation by one resource.
struct TResourceBrokerExpansionRequest {
  1: i32 version
  2: Ruvel.TResource resource
  3: Types.TUniqueId reservation_id
  // Milliseconds.
  4: i64 request_timeout
}

struct TResourceBrokerExpansionResponse {
  1: Types.TUniqueId reservation_id
  // The granted resources, keyed by the address of their location.
  2: map<Types.TNetworkAddress, Ruvel.TAllocatedResource> allocated_resources
}

// Reserves resources for one query (gang: all or nothing).
struct TResourceBrokerReservationRequest {
  1: i32 version
  // Nothing sets or reads it.
  7: Types.TUniqueId handle
  // The request pool.
  2: optional string queue
  3: string user
  4: list<Ruvel.TResource> resources
  5: bool gang
  // Milliseconds.
  6: i64 request_timeout
}

struct TResourceBrokerReservationResponse {
  1: optional Status.TStatus status
  2: optional Types.TUniqueId reservation_id
  // The granted resources, keyed by the address of their location.
  3: map<Types.TNetworkAddress, Ruvel.TAllocatedResource> allocated_resources
}

struct TResourceBrokerReleaseRequest {
  1: i32 version
  // Nothing sets or reads it.
  3: Types.TUniqueId handle
  2: Types.TUniqueId reservation_id
}

struct TResourceBrokerReleaseResponse {
  1: optional Status.TStatus status
}
