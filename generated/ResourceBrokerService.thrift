// Records of the requests the query daemon makes of its resource broker and
// of the broker's answers. They never leave the process.
//
// So far the expansion of an existing reservation, which memory trackers ask
// for when a query needs more memory; reservation and release join with the
// resource broker.

namespace cpp orvex
namespace java com.halvane.orvex.thrift

include "Types.thrift"
include "Ruvel.thrift"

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
