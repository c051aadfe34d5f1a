// Copyright (c) the Orvex developers.
//
// The catalog operations a statement sends to corvane's catalog service:
// DDL proper and metadata resets, the statistics COMPUTE STATS gathered,
// load priorities asked by the planner, and the upkeep of the library cache
// after a DROP FUNCTION or DROP DATA SOURCE. One executor per statement
// step; its results stay readable after the call.
//
// Every call to the catalog service goes through CallCatalogService: a
// broken connection, an unreadable answer or a reply that never comes is
// the call's error (naming the method and corvane's address) and the
// connection is dropped, so one failing catalog daemon never stops the
// query daemon.

#ifndef ORVEX_EXEC_CATALOG_OP_EXECUTOR_H
#define ORVEX_EXEC_CATALOG_OP_EXECUTOR_H

#include <memory>
#include <vector>

#include "common/status.h"
#include "generated/CatalogService_types.h"
#include "generated/Frontend_types.h"
#include "generated/JniCatalog_types.h"
#include "generated/TCLIService_types.h"

namespace orvex {

class ExecEnv;
class Frontend;

class CatalogOpExecutor {
 public:
  // 'fe' may be null only where no DROP FUNCTION / DATA SOURCE runs.
  CatalogOpExecutor(ExecEnv* exec_env, Frontend* fe) : exec_env_(exec_env), fe_(fe) {}

  // One catalog-service call for a DDL or RESET_METADATA request.
  Status Exec(const TCatalogOpRequest& catalog_op);

  // Turns the results of the statistics queries into one ALTER TABLE
  // UPDATE_STATS and sends it. The results' layout is checked first: a
  // result that breaks it fails naming the row and column, and nothing is
  // sent.
  Status ExecComputeStats(const TComputeStatsParams& compute_stats_params,
                          const apache::hive::service::cli::thrift::TTableSchema& tbl_stats_schema,
                          const apache::hive::service::cli::thrift::TRowSet& tbl_stats_data,
                          const apache::hive::service::cli::thrift::TTableSchema& col_stats_schema,
                          const apache::hive::service::cli::thrift::TRowSet& col_stats_data);

  // The catalog service's copy of the object 'object_desc' names.
  Status GetCatalogObject(const TCatalogObject& object_desc, TCatalogObject* result);

  // Asks the catalog service to load the named objects first; the answer's
  // own status is the caller's to read.
  Status PrioritizeLoad(const TPrioritizeLoadRequest& req, TPrioritizeLoadResponse* result);

  // The layout checks and the filling of 'params', public for their tests.
  // Table statistics: per row the row count (i64Val) then each partition
  // key (stringVal).
  static Status SetTableStats(const apache::hive::service::cli::thrift::TTableSchema& schema,
                              const apache::hive::service::cli::thrift::TRowSet& data,
                              TAlterTableUpdateStatsParams* params);
  // Column statistics: one row, per column the distinct count (stringVal,
  // a decimal integer), NULL count (i64Val), maximum size (i32Val) and
  // average size (doubleVal).
  static Status SetColumnStats(const apache::hive::service::cli::thrift::TTableSchema& schema,
                               const apache::hive::service::cli::thrift::TRowSet& data,
                               TAlterTableUpdateStatsParams* params);

  // Null when absent.
  const TDdlExecResponse* ddl_exec_response() const { return ddl_exec_response_.get(); }
  const TCatalogUpdateResult* update_catalog_result() const {
    return catalog_update_result_.get();
  }

 private:
  // After a successful DROP: the library of the dropped object leaves the
  // cache, unless the planner's cache already holds a newer object of that
  // name (created again in between), which still needs it.
  void HandleDropFunction(const TDropFunctionParams& request);
  void HandleDropDataSource(const TDropDataSourceParams& request);

  std::unique_ptr<TDdlExecResponse> ddl_exec_response_;
  std::unique_ptr<TCatalogUpdateResult> catalog_update_result_;
  ExecEnv* exec_env_;
  Frontend* fe_;
};

}  // namespace orvex

#endif
