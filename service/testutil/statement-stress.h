// Copyright (c) the Orvex developers.
//
// Many threads at once on one server object: random executes, fetches of
// random sizes, cancels with and without a cause, unregistrations and
// session closes (a new session taking the closed one's place), while
// readers print profiles, summaries and the query log. Checks as it goes
// that states only move forward and that a recorded error stays the answer;
// a watchdog prints every thread's stack when no call has returned for five
// minutes (a deadlock detector, not a timing assertion). Every query it made
// is unregistered when it returns; the caller checks the server after it.

#ifndef ORVEX_SERVICE_TESTUTIL_STATEMENT_STRESS_H
#define ORVEX_SERVICE_TESTUTIL_STATEMENT_STRESS_H

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gflags/gflags_declare.h>
#include <gtest/gtest.h>

#include "runtime/disk-io-mgr.h"
#include "runtime/exec-env.h"
#include "runtime/mem-tracker.h"
#include "service/orvex-server.h"
#include "service/query-exec-state.h"
#include "service/query-result-set.h"

DECLARE_int32(query_log_size);

namespace orvex {

// 'stmts' are drawn at random; 'new_session' registers a session of the
// given id on the server (called on the calling thread); 'prepare_ctx', if
// given, completes each query context. Returns the number of Execute calls.
inline int64_t RunStatementStress(
    OrvexServer* server, const std::vector<std::string>& stmts, int threads_count,
    int ops_per_thread,
    const std::function<std::shared_ptr<OrvexServer::SessionState>(const TUniqueId&)>& new_session,
    const std::function<void(TQueryCtx*)>& prepare_ctx = nullptr) {
  typedef OrvexServer::QueryExecState QueryExecState;
  typedef std::shared_ptr<OrvexServer::SessionState> SessionPtr;
  using quendle::QueryState;
  auto Id = [](int64_t hi, int64_t lo) {
    TUniqueId id;
    id.hi = hi;
    id.lo = lo;
    return id;
  };
  std::atomic<int64_t> submissions{0};
  std::atomic<int> progress{0};
  std::atomic<bool> done{false};

  std::thread watchdog([&] {
    int last = -1;
    int stuck_rounds = 0;
    while (!done.load()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      int now = progress.load();
      stuck_rounds = now == last ? stuck_rounds + 1 : 0;
      last = now;
      if (stuck_rounds == 3000) {  // five minutes without a finished call
        fprintf(stderr, "No call returned for a long time; threads:\n");
        std::string command = "gdb -batch -p " + std::to_string(getpid()) +
                              " -ex 'thread apply all bt' 1>&2";
        if (system(command.c_str()) != 0) fprintf(stderr, "(no stacks: gdb failed)\n");
      }
    }
  });

  // Readers of profiles, summaries and the query log, by ids of running
  // and archived queries.
  std::mutex seen_lock;
  std::vector<TUniqueId> seen;
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&, r] {
      std::mt19937 rng(1000 + r);
      while (!done.load()) {
        TUniqueId id;
        {
          std::lock_guard<std::mutex> l(seen_lock);
          if (!seen.empty()) id = seen[rng() % seen.size()];
        }
        std::stringstream out;
        server->GetRuntimeProfileStr(id, rng() % 2 == 0, &out).IgnoreError();
        TExecSummary summary;
        server->GetExecSummary(id, &summary).IgnoreError();
        EXPECT_LE(server->GetQueryLog().size(), static_cast<size_t>(FLAGS_query_log_size));
        server->GetRegisteredQueryRecords();
      }
    });
  }

  std::vector<std::thread> threads;
  std::mutex sessions_lock;
  std::vector<std::pair<TUniqueId, SessionPtr>> sessions;
  for (int s = 0; s < 8; ++s) {
    TUniqueId id = Id(100, s);
    sessions.emplace_back(id, new_session(id));
  }
  for (int t = 0; t < threads_count; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(t);
      std::vector<std::shared_ptr<QueryExecState>> mine;
      for (int op = 0; op < ops_per_thread; ++op) {
        int choice = rng() % 10;
        if (choice < 4 || mine.empty()) {
          std::pair<TUniqueId, SessionPtr> session;
          {
            std::lock_guard<std::mutex> l(sessions_lock);
            session = sessions[rng() % sessions.size()];
          }
          TQueryCtx ctx;
          ctx.request.stmt = stmts[rng() % stmts.size()];
          if (prepare_ctx) prepare_ctx(&ctx);
          session.second->ToThrift(session.first, &ctx.session);
          std::shared_ptr<QueryExecState> state;
          ++submissions;
          Status status = server->Execute(&ctx, session.second, &state);
          if (state != nullptr) {
            std::lock_guard<std::mutex> l(seen_lock);
            seen.push_back(state->query_id());
          }
          if (status.ok()) {
            state->UpdateQueryState(QueryState::RUNNING);
            server->Wait(state);
            mine.push_back(state);
          }
        } else if (choice < 7) {
          std::shared_ptr<QueryExecState> state = mine[rng() % mine.size()];
          std::lock_guard<std::mutex> f(*state->fetch_rows_lock());
          std::lock_guard<std::mutex> l(*state->lock());
          QueryState::type before_state = state->query_state();
          Status before_status = state->query_status();
          std::vector<std::string> lines;
          OrvexServer::AsciiQueryResultSet rows(*state->result_metadata(), &lines);
          Status status = state->FetchRows(rng() % 7, &rows);
          EXPECT_GE(state->query_state(), before_state);
          if (!before_status.ok()) {
            EXPECT_EQ(before_status.GetErrorMsg(), status.GetErrorMsg());
          }
        } else if (choice < 8) {
          Status cause("cancelled by thread " + std::to_string(t));
          server->CancelInternal(mine[rng() % mine.size()]->query_id(),
                                  rng() % 2 ? &cause : nullptr)
              .IgnoreError();
        } else if (choice < 9) {
          size_t i = rng() % mine.size();
          server->UnregisterQuery(mine[i]->query_id());
          mine.erase(mine.begin() + i);
        } else {
          // A session closed (its queries go with it) and a new one opened
          // in its place.
          std::pair<TUniqueId, SessionPtr> session;
          TUniqueId fresh = Id(200 + t, op);
          SessionPtr replacement = std::make_shared<OrvexServer::SessionState>();
          replacement->connected_user = "bob";
          {
            std::lock_guard<std::mutex> l(sessions_lock);
            size_t i = rng() % sessions.size();
            session = sessions[i];
            server->RegisterSession(fresh, fresh, replacement);
            sessions[i] = std::make_pair(fresh, replacement);
          }
          EXPECT_TRUE(server->CloseSessionInternal(session.first, false).ok());
        }
        ++progress;
      }
      for (auto& state : mine) server->UnregisterQuery(state->query_id());
    });
  }
  for (auto& th : threads) th.join();
  for (auto& s : sessions) EXPECT_TRUE(server->CloseSessionInternal(s.first, false).ok());
  done = true;
  watchdog.join();
  for (auto& th : readers) th.join();
  return submissions.load();
}

// Every query's memory given back once nothing runs: no query tracker is
// alive, every I/O buffer is back on its manager's free list, and once that
// list is freed each environment's process tracker holds nothing (its usage
// report otherwise says who holds what).
inline void ExpectMemoryTrackersIdle(const std::vector<ExecEnv*>& envs) {
  EXPECT_EQ(0, MemTracker::NumQueryMemTrackers());
  for (ExecEnv* env : envs) {
    MemTracker* process = env->process_mem_tracker();
    ASSERT_NE(nullptr, process);
    DiskIoMgr* io_mgr = env->disk_io_mgr();
    if (io_mgr != nullptr) {
      io_mgr->GcIoBuffers();
      EXPECT_EQ(0, io_mgr->num_allocated_buffers()) << "an I/O buffer is still out";
    }
    EXPECT_EQ(0, process->consumption()) << process->LogUsage();
  }
}

}  // namespace orvex

#endif
