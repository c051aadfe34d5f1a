// Messages of the statestore protocol: registration, topic updates and the
// two topic values that cross subsystems (backend descriptors and pool
// statistics); and the statestore and subscriber services.

namespace cpp orvex
namespace java com.halvane.orvex.thrift

include "Status.thrift"
include "Types.thrift"

enum StatestoreServiceVersion {
  V1 = 0
}

// One daemon's admission statistics for one request pool.
struct TPoolStats {
  1: required i64 num_running
  2: required i64 num_queued
  // Bytes consumed by the pool's memory tracker on the daemon.
  3: required i64 mem_usage
  // Cluster-wide memory estimates of the pool's admitted queries.
  4: required i64 mem_estimate
}

// How to reach one query daemon.
struct TBackendDescriptor {
  // Where its internal service listens.
  1: required Types.TNetworkAddress address
  2: required string ip_address
  // Set only when the daemon runs a web server.
  3: optional Types.TNetworkAddress debug_http_address
  4: optional bool secure_webserver
}

struct TTopicItem {
  1: required string key
  // Raw bytes.
  2: required string value
}

struct TTopicDelta {
  1: required string topic_name
  2: required list<TTopicItem> topic_entries
  3: required list<string> topic_deletions
  // False: the whole topic.
  4: required bool is_delta
  5: optional i64 from_version
  6: optional i64 to_version
  7: optional i64 min_subscriber_topic_version
}

struct TTopicRegistration {
  1: required string topic_name
  // The subscriber's entries vanish when it fails or registers again.
  2: required bool is_transient
}

struct TRegisterSubscriberRequest {
  1: required StatestoreServiceVersion protocol_version =
      StatestoreServiceVersion.V1
  2: required string subscriber_id
  // Where the subscriber's own service listens for updates.
  3: required Types.TNetworkAddress subscriber_location
  4: required list<TTopicRegistration> topic_registrations
}

struct TRegisterSubscriberResponse {
  1: required Status.TStatus status
  2: optional Types.TUniqueId registration_id
}

struct TUpdateStateRequest {
  1: required StatestoreServiceVersion protocol_version =
      StatestoreServiceVersion.V1
  // By topic name.
  2: required map<string, TTopicDelta> topic_deltas
  3: optional Types.TUniqueId registration_id
}

struct TUpdateStateResponse {
  1: required Status.TStatus status
  // The subscriber's own changes, one delta per topic.
  2: required list<TTopicDelta> topic_updates
  // The subscriber was busy and did not process the update.
  3: optional bool skipped
}

// Served by the statestore: subscribers register themselves and their
// topics. Errors come back in the response's status.
service StatestoreService {
  TRegisterSubscriberResponse RegisterSubscriber(1: TRegisterSubscriberRequest params)
}

// Served by every subscribing daemon on its heartbeat port: the statestore's
// topic updates, which are also its heartbeats. The reply carries the
// subscriber's own updates.
service StatestoreSubscriber {
  TUpdateStateResponse UpdateState(1: TUpdateStateRequest params)
}
