// Copyright (c) the Orvex developers.
//
// Planner answers by statement text for tests of the serving layer that
// plan through FakeFrontend: a test sets the plan of each statement it
// runs, and a statement without one fails analysis as a real planner's
// unknown statement would. Kept apart from the planner so that the plans
// outlive a server (and its planner) a test starts again. Safe for
// concurrent use.

#ifndef ORVEX_SERVICE_TESTUTIL_STATEMENT_PLANS_H
#define ORVEX_SERVICE_TESTUTIL_STATEMENT_PLANS_H

#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "common/status.h"
#include "generated/Frontend_types.h"
#include "service/fake-frontend.h"

namespace orvex {

class StatementPlans {
 public:
  using PlanFn = std::function<Status(const TQueryCtx&, TExecRequest*)>;

  void Set(const std::string& stmt, const TExecRequest& request) {
    SetFn(stmt, [request](const TQueryCtx&, TExecRequest* r) {
      *r = request;
      return Status::OK;
    });
  }
  void SetFn(const std::string& stmt, PlanFn fn) {
    std::lock_guard<std::mutex> l(lock_);
    plans_[stmt] = std::move(fn);
  }
  // How often 'stmt' was planned.
  int Planned(const std::string& stmt) {
    std::lock_guard<std::mutex> l(lock_);
    return planned_[stmt];
  }

  // Makes 'fe' plan from these plans.
  void Serve(FakeFrontend* fe) {
    fe->plan = [this](const TQueryCtx& ctx, TExecRequest* result) { return Plan(ctx, result); };
  }

 private:
  Status Plan(const TQueryCtx& ctx, TExecRequest* result) {
    PlanFn plan;
    {
      std::lock_guard<std::mutex> l(lock_);
      ++planned_[ctx.request.stmt];
      auto it = plans_.find(ctx.request.stmt);
      if (it == plans_.end()) return Status("AnalysisException: no plan for " + ctx.request.stmt);
      plan = it->second;
    }
    // Outside the lock: a plan may wait for the test.
    return plan(ctx, result);
  }

  std::mutex lock_;
  std::map<std::string, PlanFn> plans_;
  std::map<std::string, int> planned_;
};

}  // namespace orvex

#endif  // ORVEX_SERVICE_TESTUTIL_STATEMENT_PLANS_H
