// Copyright (c) the Orvex developers.
//
// The query server's background watchers: idle sessions, idle queries and
// the local node manager. Idleness is measured on the monotonic clock of
// the server's ExpiryClock; the wall-clock times only appear in messages.
// Cancellations are collected under the server's locks and offered to the
// cancellation pool after they are released: the pool's Offer blocks while
// its queue is full, and nothing that client calls wait for may be held
// meanwhile.

#include <netdb.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <cerrno>
#include <cstring>
#include <sstream>
#include <vector>

#include <boost/algorithm/string.hpp>
#include <gflags/gflags.h>
#include <glog/logging.h>

#include "runtime/timestamp-value.h"
#include "service/orvex-server.h"
#include "service/query-exec-state.h"
#include "statestore/failure-detector.h"
#include "util/debug-util.h"
#include "util/error-util.h"
#include "util/orvexd-metrics.h"
#include "util/stopwatch.h"
#include "util/thread-pool.h"
#include "util/time.h"

DEFINE_string(expiry_mutation_for_testing, "",
              "(Test only) A deliberate fault of idle-session expiry, to check that the "
              "session-expiry check program notices it: 'close' (expiry also closes the "
              "session), 'count_twice' (the first expired session counted twice), "
              "'serve_expired' (calls still served on an expired session) or 'no_thread'. "
              "Empty: none.");

namespace orvex {

namespace {

class RealExpiryClock : public ExpiryClock {
 public:
  int64_t MonotonicMs() override { return MonotonicMillis(); }
  int64_t WallMs() override { return ms_since_epoch(); }
  void SleepMs(int64_t ms) override { SleepForMs(ms); }
};

// Period of the node-manager probe, and the missed probes after which the
// daemon goes offline.
const int64_t NM_PROBE_PERIOD_MS = 2000;
const int32_t NM_MAX_MISSED_PROBES = 5;
const int32_t NM_SUSPECT_MISSED_PROBES = 2;

std::string WallText(int64_t wall_ms) { return TimestampValue(wall_ms / 1000).DebugString(); }

}  // namespace

ExpiryClock* SystemExpiryClock() {
  static RealExpiryClock* clock = new RealExpiryClock();
  return clock;
}

bool OrvexServer::ExpirationEventComparator::operator()(
    const std::pair<int64_t, TUniqueId>& a, const std::pair<int64_t, TUniqueId>& b) const {
  if (a.first != b.first) return a.first < b.first;
  return a.second < b.second;
}

size_t OrvexServer::QueriesByExpiryForTesting() {
  std::lock_guard<std::mutex> l(expiration_lock_);
  return queries_by_expiry_.size();
}

void OrvexServer::ExpireSessions() {
  const int64_t timeout_ms = 1000LL * FLAGS_idle_session_timeout;
  while (true) {
    expiry_clock_->SleepMs(timeout_ms / 2);
    ExpireIdleSessions(timeout_ms);
  }
}

int OrvexServer::ExpireIdleSessions(int64_t timeout_ms) {
  const bool count_twice = FLAGS_expiry_mutation_for_testing == "count_twice";
  const bool close_too = FLAGS_expiry_mutation_for_testing == "close";
  // A session in use is never expired because taking it (ref_count + 1)
  // and this test both happen under the session's own lock; the map lock
  // only keeps the map whole while it is copied. A session closed after the
  // copy is seen as closed (or, closing, takes its queries with it anyway).
  // The list keeps its capacity from pass to pass, so that the copy under
  // the lock allocates nothing once the table's size has been reached.
  std::vector<std::pair<TUniqueId, std::shared_ptr<SessionState>>>& sessions =
      expiry_sessions_;
  sessions.clear();
  int64_t now;
  {
    MonotonicStopWatch held;
    std::lock_guard<std::mutex> l(session_map_lock_);
    held.Start();
    now = expiry_clock_->MonotonicMs();
    if (sessions.capacity() < session_map_.size()) {
      // Grown outside the lock would race with new sessions; with room to
      // spare the next passes do not grow it again.
      sessions.reserve(session_map_.size() + session_map_.size() / 4);
    }
    for (const auto& entry : session_map_) sessions.emplace_back(entry.first, entry.second);
    session_pass_lock_us_.store(held.ElapsedTime() / 1000);
  }
  VLOG(3) << "Session expiration thread waking up";
  int num_expired = 0;
  for (auto& entry : sessions) {
    SessionState* session = entry.second.get();
    {
      std::lock_guard<std::mutex> session_lock(session->lock);
      if (session->ref_count > 0 || session->closed || session->expired) {
        entry.second.reset();
        continue;
      }
      if (now - session->last_accessed_mono_ms <= timeout_ms) {
        entry.second.reset();
        continue;
      }
      LOG(INFO) << "Expiring session: " << PrintId(entry.first)
                << ", user:" << session->connected_user
                << ", last active: " << WallText(session->last_accessed_ms);
      session->expired = true;
    }
    // The fault counts the first expired session twice.
    OrvexdMetrics::NUM_SESSIONS_EXPIRED->Increment(count_twice && !expiry_counted_twice_ ? 2
                                                                                         : 1);
    expiry_counted_twice_ = expiry_counted_twice_ || count_twice;
    ++num_expired;
  }
  for (const auto& entry : sessions) {
    if (entry.second == nullptr) continue;
    CancelSessionQueriesAsync(entry.second, "Session expired due to inactivity");
    if (close_too) CloseSessionInternal(entry.first, true).IgnoreError();
  }
  sessions.clear();  // no session is kept alive until the next pass
  return num_expired;
}

void OrvexServer::ExpireQueries() {
  const int64_t timeout_ms = 1000LL * FLAGS_idle_query_timeout;
  while (true) {
    std::vector<CancellationWork> expired;
    int64_t next_wakeup;
    {
      std::lock_guard<std::mutex> l(expiration_lock_);
      const int64_t now = expiry_clock_->MonotonicMs();
      auto it = queries_by_expiry_.begin();
      while (it != queries_by_expiry_.end() && it->first <= now) {
        const TUniqueId query_id = it->second;
        std::shared_ptr<QueryExecState> query = GetQueryExecState(query_id, false);
        if (query == nullptr) {
          it = queries_by_expiry_.erase(it);
          continue;
        }
        const int64_t last_active = query->last_active_mono();
        const int64_t expiry = last_active == std::numeric_limits<int64_t>::max()
            ? now + timeout_ms
            : last_active + timeout_ms;
        if (now < expiry) {
          // Used since its entry was made: its entry moves later (past
          // 'now', so this walk does not meet it again).
          it = queries_by_expiry_.erase(it);
          queries_by_expiry_.insert(std::make_pair(expiry, query_id));
          continue;
        }
        if (query->is_active()) {
          ++it;
          continue;
        }
        VLOG(1) << "Expiring query due to client inactivity: " << PrintId(query_id)
                << ", last activity was at: " << WallText(query->last_active());
        std::stringstream cause;
        cause << "Query " << PrintId(query_id) << " expired due to client inactivity "
              << "(timeout is " << FLAGS_idle_query_timeout << "s)";
        expired.emplace_back(query_id, Status(StatusCode::INTERNAL_ERROR, cause.str()), false);
        it = queries_by_expiry_.erase(it);
      }
      next_wakeup = queries_by_expiry_.empty() ? now + timeout_ms / 2
                                               : queries_by_expiry_.begin()->first;
    }
    for (const CancellationWork& work : expired) {
      OrvexdMetrics::NUM_QUERIES_EXPIRED->Increment(1);
      cancellation_pool_->Offer(work);
    }
    expiry_clock_->SleepMs(std::max<int64_t>(2000, next_wakeup - expiry_clock_->MonotonicMs()));
  }
}

bool OrvexServer::ParseNmUrl(const std::string& url, std::string* host, std::string* port,
                             std::string* error) {
  std::string value = url;
  if (boost::algorithm::istarts_with(value, "http://")) {
    value = value.substr(7);
  } else if (boost::algorithm::istarts_with(value, "https://")) {
    value = value.substr(8);
  }
  std::vector<std::string> parts;
  boost::split(parts, value, boost::is_any_of(":"));
  if (parts.size() < 2) {
    *error = std::string("Could not parse network address from --local_nodemanager_url, no NM") +
        " failure detection thread started";
    return false;
  }
  *host = parts[0];
  *port = parts[1];
  return true;
}

namespace {

// One probe: the resolved addresses tried in order, each with a socket of
// its own family; true at the first that accepts.
bool ProbeResolved(struct addrinfo* resolved, bool* created_any) {
  *created_any = false;
  for (struct addrinfo* ai = resolved; ai != nullptr; ai = ai->ai_next) {
    int fd = socket(ai->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;
    *created_any = true;
    const bool connected = connect(fd, ai->ai_addr, ai->ai_addrlen) == 0;
    ::close(fd);
    if (connected) return true;
  }
  return false;
}

int ResolveStream(const std::string& host, const std::string& port, struct addrinfo** out) {
  struct addrinfo hints;
  memset(&hints, 0, sizeof(hints));
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  return getaddrinfo(host.c_str(), port.c_str(), &hints, out);
}

}  // namespace

bool OrvexServer::ProbeNmAddress(const std::string& host, const std::string& port) {
  struct addrinfo* resolved = nullptr;
  if (ResolveStream(host, port, &resolved) != 0 || resolved == nullptr) return false;
  bool created_any;
  const bool connected = ProbeResolved(resolved, &created_any);
  freeaddrinfo(resolved);
  return connected;
}

void OrvexServer::DetectNmFailures() {
  if (FLAGS_local_nodemanager_url.empty()) {
    LOG(WARNING) << "No NM address set (--nm_addr is empty), no NM failure detection "
                 << "thread started";
    return;
  }
  std::string host, port_text, error;
  if (!ParseNmUrl(FLAGS_local_nodemanager_url, &host, &port_text, &error)) {
    LOG(ERROR) << error;
    return;
  }
  // The port as a number (text after the digits ignored) names the node
  // manager in messages and in the detector.
  const int port = atoi(port_text.c_str());
  const std::string address = host + ":" + std::to_string(port);

  // Stream sockets only, and each probe uses the family of the address it
  // tries: a name such as localhost often resolves to ::1 first, and an
  // IPv4 socket can never connect there.
  struct addrinfo* resolved = nullptr;
  int rc = ResolveStream(host, port_text, &resolved);
  if (rc != 0 || resolved == nullptr) {
    LOG(WARNING) << "Could not resolve NM address: " << address << ". Error was: "
                 << (rc == EAI_SYSTEM ? GetStrErrMsg() : std::string(gai_strerror(rc)));
    return;
  }
  LOG(INFO) << "Starting NM failure-detection thread, NM at: " << address;
  MissedHeartbeatFailureDetector detector(NM_MAX_MISSED_PROBES, NM_SUSPECT_MISSED_PROBES);
  bool last_offline = false;
  while (true) {
    bool created_any = false;
    const bool connected = ProbeResolved(resolved, &created_any);
    if (!created_any) {
      LOG(ERROR) << "Could not create socket! Error was: " << GetStrErrMsg();
    } else {
      detector.UpdateHeartbeat(address, connected);
    }
    nm_probes_.fetch_add(1);
    const bool offline = detector.GetPeerState(address) == FailureDetector::FAILED;
    if (offline != last_offline) {
      if (offline) {
        LOG(WARNING) << "OrvexServer is going offline while local node-manager connectivity "
                     << "is bad";
      } else {
        LOG(WARNING) << "Node-manager connectivity has been restored. "
                     << "OrvexServer is now online";
      }
      SetOffline(offline);
    }
    last_offline = offline;
    expiry_clock_->SleepMs(NM_PROBE_PERIOD_MS);
  }
}

}  // namespace orvex
