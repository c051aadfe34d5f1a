// Copyright (c) the Orvex developers.
//
// The planner bridge the daemon runs: one instance of the Java class
// "com/halvane/orvex/service/JniFrontend", its methods resolved once at
// construction, each request one JNI call with serialized Thrift. A daemon
// never runs without its planner, so construction ends the process (exit
// code 1) when the class, any of its methods or its instance cannot be had.
// Needs the JVM and JniUtil::Init.

#ifndef ORVEX_SERVICE_JNI_FRONTEND_H
#define ORVEX_SERVICE_JNI_FRONTEND_H

#include <jni.h>

#include <sstream>
#include <string>

#include "service/frontend.h"

namespace orvex {

class TExecRequest;
class TQueryCtx;

class JniFrontend : public Frontend {
 public:
  JniFrontend();

  Status ValidateSettings() override;
  Status GetDbNames(const std::string* pattern, const TSessionState* session,
                    TGetDbsResult* table_names) override;
  Status GetTableNames(const std::string& db, const std::string* pattern,
                       const TSessionState* session, TGetTablesResult* table_names) override;
  Status GetHadoopConfig(const TGetHadoopConfigRequest& request,
                         TGetHadoopConfigResponse* response) override;

  Status GetExecRequest(const TQueryCtx& query_ctx, TExecRequest* result) override;
  Status GetExplainPlan(const TQueryCtx& query_ctx, std::string* explain_string) override;
  Status UpdateCatalogCache(const TUpdateCatalogCacheRequest& request,
                            TUpdateCatalogCacheResponse* response) override;
  Status GetDataSrcMetadata(const std::string* pattern, TGetDataSrcsResult* result) override;
  Status GetStats(const TShowStatsParams& params, TResultSet* result) override;
  Status GetFunctions(TFunctionType::type fn_type, const std::string& db,
                      const std::string* pattern, const TSessionState* session,
                      TGetFunctionsResult* functions) override;
  Status DescribeTable(const TDescribeTableParams& params,
                       TDescribeTableResult* response) override;
  Status ShowCreateTable(const TTableName& table_name, std::string* response) override;
  Status GetCatalogObject(const TCatalogObject& request, TCatalogObject* response) override;
  Status ExecHiveServer2MetadataOp(const TMetadataOpRequest& request,
                                   TResultSet* result) override;
  Status LoadData(const TLoadDataReq& load_data_request, TLoadDataResp* response) override;
  Status RenderHadoopConfigs(bool as_text, std::stringstream* output) override;
  Status SetCatalogInitialized() override;

 private:
  // A call of a no-argument method that returns a Java string, appended
  // to 'output'; with 'as_text' set the boolean overload is called with it.
  Status CallStringMethod(jmethodID method, const bool* as_text, std::string* output);

  jclass fe_class_ = nullptr;
  jobject fe_ = nullptr;
  jmethodID fe_ctor_ = nullptr;
  jmethodID create_exec_request_id_ = nullptr;
  jmethodID get_explain_plan_id_ = nullptr;
  jmethodID get_hadoop_config_id_ = nullptr;
  jmethodID get_hadoop_configs_id_ = nullptr;
  jmethodID check_config_id_ = nullptr;
  jmethodID update_catalog_cache_id_ = nullptr;
  jmethodID get_table_names_id_ = nullptr;
  jmethodID describe_table_id_ = nullptr;
  jmethodID show_create_table_id_ = nullptr;
  jmethodID get_db_names_id_ = nullptr;
  jmethodID get_data_src_metadata_id_ = nullptr;
  jmethodID get_stats_id_ = nullptr;
  jmethodID get_functions_id_ = nullptr;
  jmethodID get_catalog_object_id_ = nullptr;
  jmethodID exec_hs2_metadata_op_id_ = nullptr;
  jmethodID set_catalog_initialized_id_ = nullptr;
  jmethodID load_table_data_id_ = nullptr;
};

}  // namespace orvex

#endif
