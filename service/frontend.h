// Copyright (c) the Orvex developers.
//
// The query daemon's handle of the Java planner. The daemon plans nothing
// itself: every statement and every metadata question goes to the planner
// that runs in the embedded JVM. Callers use this interface; JniFrontend
// (service/jni-frontend.h) is the one the daemon runs, and tests of the
// serving layer that must not host a JVM (ThreadSanitizer runs none) use
// FakeFrontend (service/fake-frontend.h).
//
// Every operation may be called from any thread, concurrently with any other.

#ifndef ORVEX_SERVICE_FRONTEND_H
#define ORVEX_SERVICE_FRONTEND_H

#include <sstream>
#include <string>

#include "common/status.h"
#include "generated/Frontend_types.h"

namespace orvex {

class TCatalogObject;
class TQueryCtx;
class TSessionState;
class TTableName;

class Frontend {
 public:
  virtual ~Frontend() {}

  // OK when the planner finds the daemon's configuration usable; otherwise
  // an error whose message is the planner's own text.
  virtual Status ValidateSettings() = 0;

  // Database names, for the pattern and session when given (null: not
  // given).
  virtual Status GetDbNames(const std::string* pattern, const TSessionState* session,
                            TGetDbsResult* table_names) = 0;

  // Table names of database 'db', same conventions.
  virtual Status GetTableNames(const std::string& db, const std::string* pattern,
                               const TSessionState* session, TGetTablesResult* table_names) = 0;

  // The value of a Hadoop configuration key; 'response->value' unset when
  // the key has none.
  virtual Status GetHadoopConfig(const TGetHadoopConfigRequest& request,
                                 TGetHadoopConfigResponse* response) = 0;

  // Plans one statement.
  virtual Status GetExecRequest(const TQueryCtx& query_ctx, TExecRequest* result) = 0;

  // The plan text of a statement, without running it.
  virtual Status GetExplainPlan(const TQueryCtx& query_ctx, std::string* explain_string) = 0;

  // Applies catalog objects (a full set or a delta) to the planner's cache.
  // The objects it did not take are in the response's 'refused_objects'
  // (by list and position), the call still succeeding.
  virtual Status UpdateCatalogCache(const TUpdateCatalogCacheRequest& request,
                                    TUpdateCatalogCacheResponse* response) = 0;

  // Names, locations, class names and API versions of the external data
  // sources, for the pattern when given.
  virtual Status GetDataSrcMetadata(const std::string* pattern, TGetDataSrcsResult* result) = 0;

  // Table or column statistics as a result set.
  virtual Status GetStats(const TShowStatsParams& params, TResultSet* result) = 0;

  // Function signatures and return types of database 'db' ('type', 'db'
  // always sent; pattern and session only when given).
  virtual Status GetFunctions(TFunctionType::type fn_type, const std::string& db,
                              const std::string* pattern, const TSessionState* session,
                              TGetFunctionsResult* functions) = 0;

  virtual Status DescribeTable(const TDescribeTableParams& params,
                               TDescribeTableResult* response) = 0;

  // The statement that would create the table.
  virtual Status ShowCreateTable(const TTableName& table_name, std::string* response) = 0;

  // The planner's cached copy of the object named by 'request' (type and
  // name filled).
  virtual Status GetCatalogObject(const TCatalogObject& request, TCatalogObject* response) = 0;

  // Answers a HiveServer2 metadata call.
  virtual Status ExecHiveServer2MetadataOp(const TMetadataOpRequest& request,
                                           TResultSet* result) = 0;

  // Moves the data files of a LOAD DATA statement into its table.
  virtual Status LoadData(const TLoadDataReq& load_data_request, TLoadDataResp* response) = 0;

  // The whole Hadoop configuration, as text or as HTML, appended to
  // 'output' (what was appended stays there on an error).
  virtual Status RenderHadoopConfigs(bool as_text, std::stringstream* output) = 0;

  // Tells the planner that its catalog is initialised.
  virtual Status SetCatalogInitialized() = 0;

  // True for an error whose message begins with "AuthorizationException".
  static bool IsAuthorizationError(const Status& status);

 protected:
  Frontend() {}

 private:
  Frontend(const Frontend&) = delete;
  Frontend& operator=(const Frontend&) = delete;
};

}  // namespace orvex

#endif
