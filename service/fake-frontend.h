// Copyright (c) the Orvex developers.
//
// A planner of C++ for tests that run the serving layer without a JVM (all
// of its ThreadSanitizer tests): fixed answers set by the test, calls
// counted. Safe for concurrent use.

#ifndef ORVEX_SERVICE_FAKE_FRONTEND_H
#define ORVEX_SERVICE_FAKE_FRONTEND_H

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "generated/Frontend_types.h"
#include "service/frontend.h"

namespace orvex {

class FakeFrontend : public Frontend {
 public:
  // What the calls answer; set before the calls are made.
  std::string settings_problem;
  std::vector<std::string> dbs{"default"};
  std::vector<std::string> tables;
  Status names_status;

  Status ValidateSettings() override {
    ++calls;
    return settings_problem.empty() ? Status::OK : Status(settings_problem);
  }

  Status GetDbNames(const std::string* pattern, const TSessionState* session,
                    TGetDbsResult* result) override {
    ++calls;
    if (!names_status.ok()) return names_status;
    result->__set_dbs(dbs);
    return Status::OK;
  }

  Status GetTableNames(const std::string& db, const std::string* pattern,
                       const TSessionState* session, TGetTablesResult* result) override {
    ++calls;
    if (!names_status.ok()) return names_status;
    result->__set_tables(tables);
    return Status::OK;
  }

  Status GetHadoopConfig(const TGetHadoopConfigRequest& request,
                         TGetHadoopConfigResponse* response) override {
    ++calls;
    return Status::OK;
  }

  std::atomic<int> calls{0};
};

}  // namespace orvex

#endif
