// Copyright (c) the Orvex developers.

#include "statestore/statestore-subscriber.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <utility>

#include <gflags/gflags.h>
#include <glog/logging.h>
#include <thrift/Thrift.h>

#include "common/flag-validators.h"
#include "gutil/strings/substitute.h"
#include "rpc/thrift-server.h"
#include "runtime/timestamp-value.h"
#include "util/debug-util.h"
#include "util/thread.h"

// Keeps a daemon registered with the statestore and runs its topic callbacks on the updates that
// come back. Start brings up the Thrift service first, because the registration must carry the
// port it really listens on, then registers and launches the recovery thread. Updates arrive on
// connection threads through the Thrift adapter, and the accepted ones feed the failure detector
// that the recovery thread polls. Once the detector reports the statestore as failed, that thread
// registers until it succeeds or a stop is requested. One update lock covers registration, topic
// addition and update handling, and an update that finds it taken is answered as skipped.
DEFINE_int32(statestore_subscriber_timeout_seconds, 30,
             "The amount of time (in seconds) that may elapse before the connection with the "
             "statestore is considered lost.");
DEFINE_int32(statestore_subscriber_cnxn_attempts, 10,
             "The number of times to retry an RPC connection to the statestore. A setting of 0 "
             "means retry indefinitely");
DEFINE_int32(statestore_subscriber_cnxn_retry_interval_ms, 3000,
             "The interval, in ms, to wait between attempts to make an RPC connection to the "
             "statestore.");
DEFINE_string(state_store_subscriber_bind_address, "",
              "The address the subscriber service (state_store_subscriber_port) binds to; "
              "empty: every address. Without Kerberos (--principal) it authenticates no caller, "
              "so once it is reachable from other hosts Kerberos is required.");
// The default is 1,073,741,824 bytes, which still fits the flag's int32 (at most 2,147,483,647).
DEFINE_int32(statestore_subscriber_max_message_size, 1024 * 1024 * 1024,
             "The largest message, in bytes, that the subscriber service accepts; a larger one "
             "closes its connection, and its update counts as missed. A topic update carries "
             "whole topics after a registration, the catalog among them, so this bounds the "
             "catalog a daemon can follow.");
DEFINE_validator(statestore_subscriber_max_message_size, &orvex::ValidatePositiveFlag);

using apache::thrift::TException;

namespace orvex {

// Heartbeats are recorded and the state is read under this one key, so both sides must keep using
// it.
const char* const StatestoreSubscriber::STATESTORE_ID = "STATESTORE";

namespace {

const char* const CONNECTED_KEY = "statestore-subscriber.connected";
const char* const LAST_RECOVERY_DURATION_KEY = "statestore-subscriber.last-recovery-duration";
const char* const LAST_RECOVERY_TIME_KEY = "statestore-subscriber.last-recovery-time";
const char* const HEARTBEAT_INTERVAL_KEY = "statestore-subscriber.heartbeat-interval-time";
const char* const HEARTBEAT_DURATION_KEY = "statestore-subscriber.heartbeat-duration";
// Spelt as other daemons' pages and tools read it.
const char* const REGISTRATION_ID_KEY = "statestore-susbcriber.registration-id";
// $0 is replaced by the topic name: topic "t" gives
// "statestore-subscriber.topic-t.processing-time-s".
const char* const TOPIC_PROCESSING_TIME_KEY = "statestore-subscriber.topic-$0.processing-time-s";
const char* const CLIENT_CACHE_PREFIX = "statestore-subscriber.statestore";

// A registration that the statestore has not answered within the time after
// which the subscriber would give it up anyway is abandoned, so a stopped or
// unreachable statestore cannot hold the update lock (and with it every
// update and the recovery thread) for ever.
int32_t StatestoreRpcTimeoutMs() {
  // Widened to 64 bits before the multiplication so that a large flag value cannot overflow. A
  // flag of 30 gives 30000 ms, and 0 or less counts as 1 second and gives 1000 ms.
  int64_t ms = static_cast<int64_t>(std::max(FLAGS_statestore_subscriber_timeout_seconds, 1))
      * 1000;
  // Caps what int32 cannot hold: 2147484 s would be 2147484000 ms and becomes 2147483647.
  return static_cast<int32_t>(std::min<int64_t>(ms, std::numeric_limits<int32_t>::max()));
}

// An all-zero id stands for "none": no id received yet, or an update sent without one.
bool IsZero(const TUniqueId& id) { return id.hi == 0 && id.lo == 0; }

double SecondsFromNanos(uint64_t ns) { return static_cast<double>(ns) / 1e9; }

}  // namespace

// Adapter between the generated Thrift interface and the subscriber. It holds no state beyond the
// pointer, so concurrent calls meet only at the subscriber's own locks.
class StatestoreSubscriber::StatestoreSubscriberThriftIf : public StatestoreSubscriberIf {
 public:
  explicit StatestoreSubscriberThriftIf(StatestoreSubscriber* subscriber)
    : subscriber_(subscriber) {
    CHECK(subscriber_ != nullptr);
  }

  void UpdateState(TUpdateStateResponse& response, const TUpdateStateRequest& params) override {
    TUniqueId registration_id;
    // Without the optional field the id stays at its default, which UpdateStateLocked refuses once
    // a registration id is known.
    if (params.__isset.registration_id) registration_id = params.registration_id;
    bool skipped = false;
    Status status = subscriber_->UpdateState(params.topic_deltas, registration_id,
                                             &response.topic_updates, &skipped);
    // A refusal travels inside the response and not as a Thrift exception, so the caller can read
    // its message. 'skipped' is set on refusals too, as false.
    status.ToThrift(&response.status);
    response.__set_skipped(skipped);
  }

 private:
  // Not owned. The subscriber's destructor stops the service before the object goes away.
  StatestoreSubscriber* const subscriber_;
};

// The flags are read here once, so changing them later does not affect this subscriber's time-outs
// or retries. The detector's second duration uses integer division: 30 gives 15 s, 1 gives 0 s.
// Negative connection settings are raised to 0, which for the attempts means retrying
// indefinitely.
StatestoreSubscriber::StatestoreSubscriber(const std::string& subscriber_id,
                                           const TNetworkAddress& heartbeat_address,
                                           const TNetworkAddress& statestore_address,
                                           Metrics* metrics)
  : subscriber_id_(subscriber_id),
    statestore_address_(statestore_address),
    metrics_(metrics),
    thrift_iface_(new StatestoreSubscriberThriftIf(this)),
    failure_detector_(std::chrono::seconds(FLAGS_statestore_subscriber_timeout_seconds),
                      std::chrono::seconds(FLAGS_statestore_subscriber_timeout_seconds / 2)),
    heartbeat_address_(heartbeat_address),
    heartbeat_port_(heartbeat_address.port),
    client_cache_(std::max(FLAGS_statestore_subscriber_cnxn_attempts, 0),
                  std::max(FLAGS_statestore_subscriber_cnxn_retry_interval_ms, 0),
                  StatestoreRpcTimeoutMs(), StatestoreRpcTimeoutMs(), "StatestoreService") {
  CHECK(metrics_ != nullptr);
  connected_metric_ = metrics_->CreateAndRegisterPrimitiveMetric(CONNECTED_KEY, false);
  last_recovery_duration_metric_ =
      metrics_->CreateAndRegisterPrimitiveMetric(LAST_RECOVERY_DURATION_KEY, 0.0);
  last_recovery_time_metric_ =
      metrics_->CreateAndRegisterPrimitiveMetric<std::string>(LAST_RECOVERY_TIME_KEY, "N/A");
  heartbeat_interval_metric_ =
      metrics_->RegisterMetric(new StatsMetric<double>(HEARTBEAT_INTERVAL_KEY));
  heartbeat_duration_metric_ =
      metrics_->RegisterMetric(new StatsMetric<double>(HEARTBEAT_DURATION_KEY));
  registration_id_metric_ =
      metrics_->CreateAndRegisterPrimitiveMetric<std::string>(REGISTRATION_ID_KEY, "N/A");
  client_cache_.InitMetrics(metrics_, CLIENT_CACHE_PREFIX);
}

StatestoreSubscriber::~StatestoreSubscriber() {
  // A running recovery thread or service would call into freed memory.
  StopForTesting();
}

// The registered check comes before any table is touched, so a refused topic leaves behind neither
// a callback nor a metric.
Status StatestoreSubscriber::AddTopic(const std::string& topic, bool is_transient,
                                      const UpdateCallback& callback) {
  MutexLock l(&update_lock_);
  if (is_registered_) return Status("Subscriber already started, can't add new topic");
  Callbacks* callbacks = &update_callbacks_[topic];
  callbacks->callbacks.push_back(callback);
  // Null only on the topic's first call; a second callback for the same topic shares the metric
  // instead of registering its key twice.
  if (callbacks->processing_time_metric == nullptr) {
    callbacks->processing_time_metric = metrics_->RegisterMetric(
        new StatsMetric<double>(strings::Substitute(TOPIC_PROCESSING_TIME_KEY, topic)));
  }
  // Overwrites the earlier flag: adding "t" with true and then with false registers it as not
  // transient.
  topic_registrations_[topic] = is_transient;
  return Status::OK;
}

// Holds the update lock from before the service starts until the registration is finished. An
// update that arrives in between is therefore skipped, and does not reach callbacks while the new
// registration id is still being stored.
Status StatestoreSubscriber::Start() {
  Status registration_status;
  {
    MutexLock l(&update_lock_);
    LOG(INFO) << "Starting statestore subscriber";
    CHECK(heartbeat_server_ == nullptr) << "Start called twice";
    std::shared_ptr<apache::thrift::TProcessor> processor(
        new StatestoreSubscriberProcessor(thrift_iface_));
    heartbeat_server_.reset(new ThriftServer("StatestoreSubscriber", processor,
                                             heartbeat_address_.port, nullptr, nullptr,
                                             ThriftServer::DEFAULT_WORKER_THREADS,
                                             ThriftServer::Threaded));
    heartbeat_server_->SetMaxMessageSize(FLAGS_statestore_subscriber_max_message_size);
    if (!FLAGS_state_store_subscriber_bind_address.empty()) {
      heartbeat_server_->SetBindAddress(FLAGS_state_store_subscriber_bind_address);
    }
    Status status = heartbeat_server_->Start();
    if (!status.ok()) {
      // A non-null server means "started", both to the check above and to StopForTesting, so a
      // server that failed to start must not stay here.
      heartbeat_server_.reset();
      return status;
    }
    // Must precede Register, which sends this address: with port 0 configured the statestore would
    // otherwise be told port 0. The atomic copy lets a callback, which runs under the update lock,
    // read the port without taking that lock again.
    heartbeat_address_.port = heartbeat_server_->port();
    heartbeat_port_ = heartbeat_address_.port;

    LOG(INFO) << "Registering with statestore";
    registration_status = Register();
    if (registration_status.ok()) {
      is_registered_ = true;
      LOG(INFO) << "statestore registration successful";
    } else {
      LOG(INFO) << "statestore registration unsuccessful: " << registration_status.GetErrorMsg();
    }
  }
  // Reached after a refused registration as well, since this thread is what retries it. If the
  // thread cannot be created, that error is returned in place of the registration's outcome.
  RETURN_IF_ERROR(Thread::Create("statestore-subscriber", "recovery-mode-thread",
                                 [this] { RecoveryModeChecker(); }, &recovery_mode_thread_));
  return registration_status;
}

// Leases the cached connection, sends the full topic list and stores the id from the reply. Both
// Start and Recover come through here, so each re-registration announces every topic again.
Status StatestoreSubscriber::Register() {
  Status status;
  ClientConnection<StatestoreServiceClient> client(&client_cache_, statestore_address_, &status);
  RETURN_IF_ERROR(status);

  TRegisterSubscriberRequest request;
  // Goes by topic and not by callback, so a topic with two callbacks is still sent once.
  for (const auto& topic : update_callbacks_) {
    TTopicRegistration registration;
    registration.__set_topic_name(topic.first);
    registration.__set_is_transient(topic_registrations_[topic.first]);
    request.topic_registrations.push_back(std::move(registration));
  }
  request.__set_subscriber_location(heartbeat_address_);
  request.__set_subscriber_id(subscriber_id_);

  TRegisterSubscriberResponse response;
  // The cached connection may have died since its last use, for example when the statestore
  // restarted, so a failed call is repeated once on a reopened one. The statestore can therefore
  // receive the same registration twice, as happens when it takes both calls and answers neither.
  // A second failure is returned to the caller.
  try {
    client->RegisterSubscriber(response, request);
  } catch (const TException& e) {
    VLOG(1) << "Retrying RegisterSubscriber: " << e.what();
    RETURN_IF_ERROR(client.Reopen());
    try {
      client->RegisterSubscriber(response, request);
    } catch (const TException& e) {
      return Status(e.what());
    }
  }

  status = Status(response.status);
  if (status.ok()) connected_metric_->Update(true);
  // A reply without an id leaves the previous one in force.
  if (response.__isset.registration_id) {
    {
      // Readers of the id take only this lock, so it is held just for the assignment and released
      // before the metric is updated.
      MutexLock l(&registration_id_lock_);
      registration_id_ = response.registration_id;
    }
    registration_id_metric_->Update(PrintId(response.registration_id));
    VLOG(1) << "Subscriber registration ID: " << PrintId(response.registration_id);
  } else {
    VLOG(1) << "No subscriber registration ID received from statestore";
  }
  heartbeat_interval_timer_.Start();
  return status;
}

Status StatestoreSubscriber::UpdateState(const TopicDeltaMap& incoming_topic_deltas,
                                         const TUniqueId& registration_id,
                                         std::vector<TTopicDelta>* subscriber_topic_updates,
                                         bool* skipped) {
  // The statestore may have several updates in flight: never wait for a busy
  // subscriber, say so and let it come back later.
  if (!update_lock_.try_lock()) {
    // A skipped update still proves that the statestore is alive. Without this, callbacks running
    // longer than the time-out could make a healthy statestore look failed.
    failure_detector_.UpdateHeartbeat(STATESTORE_ID, true);
    *skipped = true;
    return Status::OK;
  }
  *skipped = false;
  Status status;
  // The lock was taken by try_lock, with no guard object to release it. If a callback's exception
  // left it held, every later update would be skipped and recovery would block for ever.
  try {
    status = UpdateStateLocked(incoming_topic_deltas, registration_id, subscriber_topic_updates);
  } catch (...) {
    update_lock_.unlock();
    throw;
  }
  update_lock_.unlock();
  return status;
}

// Checks the id before anything else, so a refused update runs no callback, touches no timer and
// does not count as a heartbeat. While the stored id is zero any id passes; once it is 1:1, an
// update with 2:2 or with none is refused.
Status StatestoreSubscriber::UpdateStateLocked(const TopicDeltaMap& incoming_topic_deltas,
                                               const TUniqueId& registration_id,
                                               std::vector<TTopicDelta>* subscriber_topic_updates) {
  {
    MutexLock l(&registration_id_lock_);
    if (!IsZero(registration_id_) && registration_id != registration_id_) {
      return Status(strings::Substitute("Unexpected registration ID: $0, was expecting: $1",
                                        PrintId(registration_id), PrintId(registration_id_)));
    }
  }

  heartbeat_interval_metric_->Update(SecondsFromNanos(heartbeat_interval_timer_.Reset()));

  MonotonicStopWatch update_timer;
  update_timer.Start();
  // Callbacks run for every topic followed, even one absent from this update, and each gets the
  // whole delta map. The table is unordered, so only the order within one topic can be relied on.
  for (auto& topic : update_callbacks_) {
    MonotonicStopWatch topic_timer;
    topic_timer.Start();
    for (const UpdateCallback& callback : topic.second.callbacks) {
      callback(incoming_topic_deltas, subscriber_topic_updates);
    }
    topic.second.processing_time_metric->Update(SecondsFromNanos(topic_timer.ElapsedTime()));
  }
  heartbeat_duration_metric_->Update(SecondsFromNanos(update_timer.ElapsedTime()));
  // Recorded after the callbacks, so the silence is measured from the end of the work and a slow
  // update does not use up the time-out.
  failure_detector_.UpdateHeartbeat(STATESTORE_ID, true);
  return Status::OK;
}

void StatestoreSubscriber::RecoveryModeChecker() {
  // Gives the detector a first heartbeat to count from. Before one it reports UNKNOWN, which the
  // loop below does not treat as failed, so a statestore that never sent an update might not be
  // registered with again.
  failure_detector_.UpdateHeartbeat(STATESTORE_ID, true);
  while (true) {
    if (failure_detector_.GetPeerState(STATESTORE_ID) != FailureDetector::FAILED) {
      if (SleepOrStop(RECOVERY_POLL_INTERVAL_MS)) return;
      continue;
    }
    bool recovered;
    {
      MutexLock l(&update_lock_);
      // An update may have arrived while this thread waited for the lock.
      if (failure_detector_.GetPeerState(STATESTORE_ID) != FailureDetector::FAILED) continue;
      // Runs with the update lock held for the whole episode, so updates that arrive meanwhile are
      // answered as skipped.
      recovered = Recover();
    }
    if (!recovered || SleepOrStop(RECOVERY_POLL_INTERVAL_MS)) return;
  }
}

bool StatestoreSubscriber::Recover() {
  MonotonicStopWatch recovery_timer;
  recovery_timer.Start();
  connected_metric_->Update(false);
  LOG(INFO) << subscriber_id_ << ": Connection with statestore lost, entering recovery mode";
  for (int64_t attempt = 1;; ++attempt) {
    LOG(INFO) << "Trying to re-register with statestore, attempt: " << attempt;
    Status status = Register();
    if (status.ok()) {
      // Restarts the silence count. Otherwise the detector could still report FAILED at the next
      // poll and cause another registration before the first update arrives.
      failure_detector_.UpdateHeartbeat(STATESTORE_ID, true);
      LOG(INFO) << "Reconnected to statestore. Exiting recovery mode";
      break;
    }
    LOG(WARNING) << "Failed to re-register with statestore: " << status.GetErrorMsg();
    if (SleepOrStop(RECOVERY_POLL_INTERVAL_MS)) return false;
    // Also updated after each failed attempt, so the metric grows during a long outage; the
    // recovery time below changes only on success.
    last_recovery_duration_metric_->Update(SecondsFromNanos(recovery_timer.ElapsedTime()));
  }
  last_recovery_duration_metric_->Update(SecondsFromNanos(recovery_timer.ElapsedTime()));
  last_recovery_time_metric_->Update(TimestampValue::local_time().DebugString());
  return true;
}

bool StatestoreSubscriber::SleepOrStop(int64_t ms) {
  // The deadline is fixed once, so a spurious wake-up goes back to waiting for the remainder and
  // does not start the full interval again.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  UniqueLock l(&stop_lock_);
  // Tested before the first wait, so a stop requested before the sleep began is seen at once and
  // no wake-up is lost.
  while (!stop_requested_) {
    if (stop_cv_.wait_until(l.native(), deadline) == std::cv_status::timeout) break;
  }
  return stop_requested_;
}

// Takes only the id's own lock, so it does not wait for a running update or a registration in
// progress.
TUniqueId StatestoreSubscriber::registration_id() {
  MutexLock l(&registration_id_lock_);
  return registration_id_;
}

// The flag is set before the wake-up so that the sleeper finds it. The update lock is not taken,
// because the recovery thread may hold it until it notices the stop, and the join would then
// deadlock. A registration call already under way is waited for. Both pointers are cleared, so the
// destructor's call after an explicit one finds nothing left to stop.
void StatestoreSubscriber::StopForTesting() {
  {
    MutexLock l(&stop_lock_);
    stop_requested_ = true;
  }
  stop_cv_.notify_all();
  if (recovery_mode_thread_ != nullptr) {
    recovery_mode_thread_->Join();
    recovery_mode_thread_.reset();
  }
  if (heartbeat_server_ != nullptr) {
    heartbeat_server_->StopForTesting();
    heartbeat_server_.reset();
  }
}

}  // namespace orvex
