// Copyright (c) the Orvex developers.
//
// A planner of C++ for tests that run the serving layer without a JVM (all
// of its ThreadSanitizer tests): fixed answers set by the test, calls
// counted. Safe for concurrent use.

#ifndef ORVEX_SERVICE_FAKE_FRONTEND_H
#define ORVEX_SERVICE_FAKE_FRONTEND_H

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "generated/CatalogObjects_types.h"
#include "generated/Frontend_types.h"
#include "generated/OrvexInternalService_types.h"
#include "service/frontend.h"

namespace orvex {

// Stands in for the planner by answering each Frontend call from public members that the test
// fills in, or with a fixed reply. Each override first bumps the shared counter; the name,
// metadata and load calls then log their arguments through Record, and only after that is an
// answer or error chosen, so refused calls are counted and logged too. The answer members and
// callbacks are read without a lock, so they must be in place before other threads start calling.
// Only the log, read back with Asks, is guarded by the mutex.
class FakeFrontend : public Frontend {
 public:
  // What the calls answer; set before the calls are made.
  std::string settings_problem;
  std::vector<std::string> dbs{"default"};
  std::vector<std::string> tables;
  // An error here fails both GetDbNames and GetTableNames and leaves their results untouched; the
  // other calls ignore it.
  Status names_status;

  Status ValidateSettings() override {
    ++calls;
    // The text doubles as the switch: empty means the settings pass, anything else becomes the
    // error's message.
    return settings_problem.empty() ? Status::OK : Status(settings_problem);
  }

  Status GetDbNames(const std::string* pattern, const TSessionState* session,
                    TGetDbsResult* result) override {
    ++calls;
    Record("GetDbNames", pattern, "");
    if (!names_status.ok()) return names_status;
    result->__set_dbs(dbs);
    return Status::OK;
  }

  Status GetTableNames(const std::string& db, const std::string* pattern,
                       const TSessionState* session, TGetTablesResult* result) override {
    ++calls;
    Record("GetTableNames", pattern, db);
    if (!names_status.ok()) return names_status;
    result->__set_tables(tables);
    return Status::OK;
  }

  Status GetHadoopConfig(const TGetHadoopConfigRequest& request,
                         TGetHadoopConfigResponse* response) override {
    ++calls;
    // The response is left as the caller passed it, so a fresh one still has its value unset,
    // which the interface reads as a key without a value.
    return Status::OK;
  }

  // Plans a statement; without it every statement is refused.
  std::function<Status(const TQueryCtx&, TExecRequest*)> plan;

  Status GetExecRequest(const TQueryCtx& query_ctx, TExecRequest* result) override {
    ++calls;
    // Calling an empty std::function would throw, so an unset planner is turned into an ordinary
    // error status.
    if (!plan) return Status("the fake planner plans nothing");
    return plan(query_ctx, result);
  }

  Status GetExplainPlan(const TQueryCtx& query_ctx, std::string* explain_string) override {
    ++calls;
    *explain_string = "explained: " + query_ctx.request.stmt;
    return Status::OK;
  }

  // Answers UpdateCatalogCache when set (OK otherwise).
  std::function<Status(const TUpdateCatalogCacheRequest&, TUpdateCatalogCacheResponse*)>
      update_catalog_cache;

  Status UpdateCatalogCache(const TUpdateCatalogCacheRequest& request,
                            TUpdateCatalogCacheResponse* response) override {
    ++calls;
    if (update_catalog_cache) return update_catalog_cache(request, response);
    return Status::OK;
  }

  // The answers of the catalog-operation calls (empty by default) and a
  // record of each such call: its name, the pattern when one was given, the
  // database when the call takes one.
  TGetDataSrcsResult data_sources;
  TResultSet stats;
  TGetFunctionsResult functions;
  TDescribeTableResult description;
  std::string create_table;
  TLoadDataResp load_response;
  Status load_status;
  struct Asked {
    std::string method;
    // Tells a null pattern from an empty one: null gives false and "", while a pointer to "" gives
    // true and "".
    bool pattern_given = false;
    std::string pattern;
    std::string db;
  };
  // Returns a copy made under the lock, so a test can walk it while other threads go on adding
  // calls.
  std::vector<Asked> Asks() {
    std::lock_guard<std::mutex> l(asked_lock_);
    return asked_;
  }

  Status GetDataSrcMetadata(const std::string* pattern, TGetDataSrcsResult* result) override {
    ++calls;
    Record("GetDataSrcMetadata", pattern, "");
    *result = data_sources;
    return Status::OK;
  }

  Status GetStats(const TShowStatsParams& params, TResultSet* result) override {
    ++calls;
    // Neither the pattern nor the database is logged here, although the parameters are at hand; a
    // test sees only that the call came.
    Record("GetStats", nullptr, "");
    *result = stats;
    return Status::OK;
  }

  Status GetFunctions(TFunctionType::type fn_type, const std::string& db,
                      const std::string* pattern, const TSessionState* session,
                      TGetFunctionsResult* result) override {
    ++calls;
    Record("GetFunctions", pattern, db);
    *result = functions;
    return Status::OK;
  }

  Status DescribeTable(const TDescribeTableParams& params,
                       TDescribeTableResult* response) override {
    ++calls;
    Record("DescribeTable", nullptr, "");
    *response = description;
    return Status::OK;
  }

  Status ShowCreateTable(const TTableName& table_name, std::string* response) override {
    ++calls;
    Record("ShowCreateTable", nullptr, table_name.db_name);
    *response = create_table;
    return Status::OK;
  }

  // Answers GetCatalogObject when set (the request itself otherwise).
  std::function<Status(const TCatalogObject&, TCatalogObject*)> get_catalog_object;

  Status GetCatalogObject(const TCatalogObject& request, TCatalogObject* response) override {
    ++calls;
    // The callback's status and response are passed through unchanged, so a test can also make the
    // lookup fail.
    if (get_catalog_object) return get_catalog_object(request, response);
    *response = request;
    return Status::OK;
  }

  Status ExecHiveServer2MetadataOp(const TMetadataOpRequest& request,
                                   TResultSet* result) override {
    ++calls;
    return Status::OK;
  }

  Status LoadData(const TLoadDataReq& load_data_request, TLoadDataResp* response) override {
    ++calls;
    Record("LoadData", nullptr, load_data_request.table_name.db_name);
    // The call is already logged at this point; on an error the response stays untouched.
    if (!load_status.ok()) return load_status;
    *response = load_response;
    return Status::OK;
  }

  Status RenderHadoopConfigs(bool as_text, std::stringstream* output) override {
    ++calls;
    *output << (as_text ? "fake=1\n" : "<p>fake=1</p>");
    return Status::OK;
  }

  Status SetCatalogInitialized() override {
    ++calls;
    return Status::OK;
  }

  // Atomic because the overrides bump it without taking the lock. It rises before the log entry is
  // added, so a concurrent reader may see the count ahead of Asks.
  std::atomic<int> calls{0};

 private:
  void Record(const char* method, const std::string* pattern, const std::string& db) {
    Asked a;
    a.method = method;
    a.pattern_given = pattern != nullptr;
    if (pattern != nullptr) a.pattern = *pattern;
    a.db = db;
    // The entry is built first, so the lock covers only the append; entries stand in the order the
    // threads got the lock.
    std::lock_guard<std::mutex> l(asked_lock_);
    asked_.push_back(a);
  }

  std::mutex asked_lock_;
  std::vector<Asked> asked_;
};

}  // namespace orvex

#endif
