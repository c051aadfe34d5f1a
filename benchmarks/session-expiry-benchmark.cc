// Copyright (c) the Orvex developers.
//
// What idle expiry and the query page cost the query server, each beside
// the least the same work needs:
// - BM_SessionExpiryPass/N: one pass of the session expirer over N idle
//   (not yet expired) sessions over a walk of a std::unordered_map of N
//   entries that takes one std::mutex per entry and reads the same fields.
//   Goal at most 3.
// - BM_GetInfoDuringPass/N: the 99th percentile of HiveServer2 GetInfo calls
//   (on the server object, so the figure is the locking and not the
//   network) while passes over N sessions run back to back, over the same
//   percentile without any pass. Goal at most 2. Counter
//   "p99_during_pass_over_idle".
// - BM_QueriesPage: "/queries" with 1,000 registered and 1,000 archived
//   statements over writing the same rows from records already copied.
//   Reported, no goal.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <benchmark/benchmark.h>
#include <gflags/gflags.h>

#include "benchmarks/paired-run.h"
#include "generated/Frontend_types.h"
#include "rpc/rpc-test-util.h"
#include "service/fake-frontend.h"
#include "service/orvex-server.h"
#include "service/query-exec-state.h"
#include "service/testutil/server-test-util.h"
#include "util/debug-util.h"
#include "util/time.h"
#include "util/url-coding.h"

DECLARE_int32(query_log_size);
DECLARE_int32(idle_session_timeout);

namespace orvex {
namespace {

TUniqueId Id(int64_t hi, int64_t lo) {
  TUniqueId id;
  id.hi = hi;
  id.lo = lo;
  return id;
}

// One server without expirer threads (the benchmark runs the passes).
struct ServerFixture {
  ServerFixture() {
    InitRpcTestEnvironment();
    FLAGS_query_log_size = 1000;
    FLAGS_idle_session_timeout = 0;
    env = NewServingTestEnv();
    FakeFrontend* fe = new FakeFrontend();
    fe->plan = [](const TQueryCtx&, TExecRequest* r) {
      *r = ExplainRequest(0);
      return Status::OK;
    };
    env->SetFrontendForTests(std::unique_ptr<Frontend>(fe));
    server.reset(new OrvexServer(env));
  }

  // Sessions numbered [from, to) of the HiveServer2 kind, just released.
  void AddSessions(int from, int to) {
    for (int i = from; i < to; ++i) {
      auto session = std::make_shared<OrvexServer::SessionState>();
      session->session_type = TSessionType::HIVESERVER2;
      session->connected_user = "user" + std::to_string(i % 100);
      session->secret = Id(7, i);
      session->last_accessed_ms = ms_since_epoch();
      session->last_accessed_mono_ms = server->MonotonicMs();
      server->RegisterSession(Id(1, i), Id(2, i / 100), session);
    }
  }

  ExecEnv* env;  // lives until the process ends, as the server's threads do
  std::unique_ptr<OrvexServer> server;
};

// One server per session count (the expirer walks all of a server's
// sessions), built on first use and kept for the process.
ServerFixture& Shared(int sessions = 0) {
  static std::map<int, ServerFixture*>* servers = new std::map<int, ServerFixture*>();
  ServerFixture*& f = (*servers)[sessions];
  if (f == nullptr) {
    f = new ServerFixture();
    f->AddSessions(0, sessions);
  }
  return *f;
}

// The session table's shape in the peer: an id, a lock and the fields the
// pass reads.
struct PeerSession {
  std::mutex lock;
  bool closed = false;
  bool expired = false;
  int32_t ref_count = 0;
  int64_t last_accessed_mono_ms = 0;
};

void BM_SessionExpiryPass(benchmark::State& st) {
  const int n = static_cast<int>(st.range(0));
  ServerFixture& f = Shared(n);
  std::unordered_map<TUniqueId, std::shared_ptr<PeerSession>, TUniqueIdHash> peer;
  std::mutex peer_map_lock;
  for (int i = 0; i < n; ++i) {
    auto s = std::make_shared<PeerSession>();
    s->last_accessed_mono_ms = f.server->MonotonicMs();
    peer.emplace(Id(1, i), s);
  }
  const int64_t kTimeoutMs = 3600 * 1000;  // nothing is idle that long
  int64_t expired = 0;
  RunPaired(
      st, "pass_over_locked_walk", n,
      [&] { expired += f.server->ExpireIdleSessions(kTimeoutMs); },
      [&] {
        std::lock_guard<std::mutex> l(peer_map_lock);
        const int64_t now = f.server->MonotonicMs();
        for (const auto& entry : peer) {
          PeerSession* s = entry.second.get();
          std::lock_guard<std::mutex> session_lock(s->lock);
          if (s->ref_count > 0 || s->closed || s->expired) continue;
          if (now - s->last_accessed_mono_ms <= kTimeoutMs) continue;
          s->expired = true;
          ++expired;
        }
      });
  if (expired != 0) st.SkipWithError("a session expired");
  st.counters["lock_held_us"] = f.server->LastSessionPassLockMicrosForTesting();
}
BENCHMARK(BM_SessionExpiryPass)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);

int64_t P99(std::vector<int64_t>* ns) {
  std::sort(ns->begin(), ns->end());
  return (*ns)[ns->size() * 99 / 100];
}

void BM_GetInfoDuringPass(benchmark::State& st) {
  const int n = static_cast<int>(st.range(0));
  ServerFixture& f = Shared(n);
  hs2::TGetInfoReq req;
  OrvexServer::TUniqueIdToTHandleIdentifier(Id(1, 0), Id(7, 0), &req.sessionHandle.sessionId);
  req.infoType = hs2::TGetInfoType::CLI_DBMS_VER;
  const int kCalls = 20000;
  auto calls = [&](std::vector<int64_t>* ns, const std::function<bool()>& more) {
    ns->clear();
    for (int i = 0; i < kCalls || more(); ++i) {
      hs2::TGetInfoResp resp;
      auto start = std::chrono::steady_clock::now();
      f.server->GetInfo(resp, req);
      ns->push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::steady_clock::now() - start)
                        .count());
      if (resp.status.statusCode != hs2::TStatusCode::SUCCESS_STATUS) {
        st.SkipWithError("GetInfo failed");
        return;
      }
    }
  };
  std::vector<int64_t> idle_ns;
  std::vector<int64_t> busy_ns;
  double idle_p99 = 0;
  double busy_p99 = 0;
  int64_t passes = 0;
  for (auto _ : st) {
    calls(&idle_ns, [] { return false; });
    idle_p99 += P99(&idle_ns);
    std::atomic<bool> stop{false};
    std::atomic<int64_t> done{0};
    std::thread expirer([&] {
      while (!stop.load()) {
        f.server->ExpireIdleSessions(3600 * 1000);
        done.fetch_add(1);
      }
    });
    // Calls go on until several passes ran beside them.
    const int64_t start = done.load();
    calls(&busy_ns, [&] { return done.load() < start + 10; });
    passes += done.load() - start;
    stop.store(true);
    expirer.join();
    busy_p99 += P99(&busy_ns);
  }
  st.counters["p99_during_pass_over_idle"] = idle_p99 > 0 ? busy_p99 / idle_p99 : 0;
  st.counters["idle_p99_ns"] = idle_p99 / st.iterations();
  st.counters["during_pass_p99_ns"] = busy_p99 / st.iterations();
  st.counters["passes"] = static_cast<double>(passes);
}
BENCHMARK(BM_GetInfoDuringPass)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)
    ->Iterations(3);

// The rows of the query tables as the page writes them, from records at
// hand: the least "/queries" needs once its records are copied.
void WriteRows(const std::vector<OrvexServer::QueryStateRecord>& records, bool archived,
               std::stringstream* out) {
  for (const OrvexServer::QueryStateRecord& r : records) {
    *out << "<tr><td>";
    EscapeForHtml(r.effective_user, out);
    *out << "</td><td>";
    EscapeForHtml(r.default_db, out);
    *out << "</td><td>";
    EscapeForHtml(r.stmt, out);
    *out << "</td><td>" << PrintTStmtType(r.stmt_type) << "</td><td>"
         << r.start_time.DebugString() << "</td>";
    if (archived) *out << "<td>" << r.end_time.DebugString() << "</td>";
    *out << "<td>N/A</td><td>" << static_cast<int>(r.query_state) << "</td><td>"
         << r.num_rows_fetched << "</td>";
    const std::string id = PrintId(r.id);
    *out << "<td><a href='/query_profile?query_id=" << id << "'>Profile</a></td>";
    if (!archived) {
      *out << "<td><a href='/cancel_query?query_id=" << id << "&token=t'>Cancel</a></td>";
    }
    *out << "</tr>\n";
  }
}

void BM_QueriesPage(benchmark::State& st) {
  ServerFixture& f = Shared();
  static int run = 0;  // the framework may call this more than once
  ++run;
  auto session = std::make_shared<OrvexServer::SessionState>();
  session->connected_user = "alice<script>";
  f.server->RegisterSession(Id(3, run), Id(3, run), session);
  std::vector<std::shared_ptr<OrvexServer::QueryExecState>> live;
  for (int i = 0; i < 2000; ++i) {
    TQueryCtx ctx;
    ctx.request.stmt = "SELECT id, name FROM shop.orders WHERE id = " + std::to_string(i) +
                       " AND note = '<b>'";
    session->ToThrift(Id(3, run), &ctx.session);
    std::shared_ptr<OrvexServer::QueryExecState> state;
    Status status = f.server->Execute(&ctx, session, &state);
    if (!status.ok()) {
      st.SkipWithError(status.GetErrorMsg().c_str());
      return;
    }
    if (i < 1000) {
      f.server->UnregisterQuery(state->query_id());
    } else {
      live.push_back(state);
    }
  }
  const std::vector<OrvexServer::QueryStateRecord> registered =
      f.server->GetRegisteredQueryRecords();
  const std::vector<OrvexServer::QueryStateRecord> archived = f.server->GetQueryLog();
  OrvexServer::PageArgs args;
  size_t page_bytes = 0;
  RunPaired(
      st, "page_over_rows", 1,
      [&] {
        std::stringstream out;
        f.server->QueryStatePathHandler(args, &out);
        page_bytes = out.tellp();
      },
      [&] {
        std::stringstream out;
        WriteRows(registered, false, &out);
        WriteRows(archived, true, &out);
        benchmark::DoNotOptimize(out.tellp());
      });
  st.counters["page_bytes"] = static_cast<double>(page_bytes);
  for (const auto& state : live) f.server->UnregisterQuery(state->query_id());
}
BENCHMARK(BM_QueriesPage)->Unit(benchmark::kMillisecond)->MinTime(2);

}  // namespace
}  // namespace orvex

BENCHMARK_MAIN();
