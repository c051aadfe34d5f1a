// Copyright (c) the Orvex developers.

#include "exec/catalog-op-executor.h"

#include <map>
#include <string>

#include <gflags/gflags.h>
#include <glog/logging.h>

#include "generated/CatalogService.h"
#include "runtime/catalog-service-client.h"
#include "runtime/exec-env.h"
#include "runtime/lib-cache.h"
#include "runtime/string-parser.h"
#include "service/frontend.h"
#include "util/debug-util.h"
#include "util/network-util.h"

// Carries a statement's catalog work to the catalog service and keeps the answers for the caller.
// Exec is the hub: it picks the remote call by operation type, stores what came back in the
// executor, and after a successful drop runs a handler that weighs the stored catalog version
// against the planner's copy of the object before evicting a library. COMPUTE STATS results take
// their own path: they are checked, folded into an ALTER TABLE request, and then sent through Exec
// like other DDL. Object lookups and load priorities are plain calls that leave the stored results
// alone.
DECLARE_string(catalog_service_host);
DECLARE_int32(catalog_service_port);

namespace orvex {

namespace hs2 = apache::hive::service::cli::thrift;

namespace {

// The address is built from the flags again for each operation, so no executor state holds it.
TNetworkAddress CatalogAddress() {
  return MakeNetworkAddress(FLAGS_catalog_service_host, FLAGS_catalog_service_port);
}

// The statistics results come from ordinary queries the planner wrote; a
// result of another shape is refused with the place it went wrong, before
// anything reaches the catalog.
Status LayoutError(const char* which, size_t row, size_t col, const std::string& what) {
  // Row and column count from zero. When a row has the wrong number of values, callers pass that
  // number as the column: a row 1 with two values where row 0 has three is reported at row 1,
  // column 2, the first missing one.
  return Status("COMPUTE STATS: unexpected " + std::string(which) + " statistics result at row " +
                std::to_string(row) + ", column " + std::to_string(col) + ": " + what);
}

// What a result value holds, for the error text.
std::string Found(const hs2::TColumnValue& v) {
  if (v.__isset.boolVal) return "a BOOLEAN";
  if (v.__isset.byteVal) return "a TINYINT";
  if (v.__isset.i16Val) return "a SMALLINT";
  // The layout checks ask only for the four types from here on, so only for these is a typed NULL
  // told apart from a value. In the Hive types the outer flag gives the type, and the inner flag
  // says whether a value is present.
  if (v.__isset.i32Val) return v.i32Val.__isset.value ? "an INT" : "an INT NULL";
  if (v.__isset.i64Val) return v.i64Val.__isset.value ? "a BIGINT" : "a BIGINT NULL";
  if (v.__isset.doubleVal) return v.doubleVal.__isset.value ? "a DOUBLE" : "a DOUBLE NULL";
  if (v.__isset.stringVal) return v.stringVal.__isset.value ? "a STRING" : "a STRING NULL";
  return "no value";
}

}  // namespace

Status CatalogOpExecutor::Exec(const TCatalogOpRequest& request) {
  const TNetworkAddress address = CatalogAddress();
  switch (request.op_type) {
    case TCatalogOpType::RESET_METADATA: {
      TResetMetadataResponse response;
      RETURN_IF_ERROR(CallCatalogService(
          exec_env_->corvane_client_cache(), address, "ResetMetadata",
          [&](CatalogServiceClient& client) {
            client.ResetMetadata(response, request.reset_metadata_params);
          }));
      // The result is kept even when its own status is an error, since only a failed call returns
      // before this line. The service's verdict reaches the caller through the returned Status.
      catalog_update_result_.reset(new TCatalogUpdateResult(response.result));
      return Status(response.result.status);
    }
    case TCatalogOpType::DDL: {
      // The daemon runs COMPUTE STATS itself; the planner's request never
      // reaches the catalog as it is.
      if (request.ddl_params.ddl_type == TDdlType::COMPUTE_STATS) {
        return Status(StatusCode::INTERNAL_ERROR,
                      "COMPUTE STATS is not executed against the CatalogService.");
      }
      // Allocated before the call because the client fills it in place, so it is non-null even if
      // the call then fails.
      ddl_exec_response_.reset(new TDdlExecResponse());
      RETURN_IF_ERROR(CallCatalogService(
          exec_env_->corvane_client_cache(), address, "ExecDdl",
          [&](CatalogServiceClient& client) {
            client.ExecDdl(*ddl_exec_response_, request.ddl_params);
          }));
      // Must be stored before the drop handlers below run: they compare the looked-up object's
      // version with the one in this result, and give up if it is null.
      catalog_update_result_.reset(new TCatalogUpdateResult(ddl_exec_response_->result));
      Status status(ddl_exec_response_->result.status);
      // A refused drop leaves the object in use, so its library must stay cached.
      if (status.ok()) {
        if (request.ddl_params.ddl_type == TDdlType::DROP_FUNCTION) {
          HandleDropFunction(request.ddl_params.drop_fn_params);
        } else if (request.ddl_params.ddl_type == TDdlType::DROP_DATA_SOURCE) {
          HandleDropDataSource(request.ddl_params.drop_data_source_params);
        }
      }
      return status;
    }
    default:
      return Status("TCatalogOpType: " + std::to_string(request.op_type) +
                    " does not support execution against the CatalogService.");
  }
}

void CatalogOpExecutor::HandleDropFunction(const TDropFunctionParams& request) {
  if (fe_ == nullptr || catalog_update_result_ == nullptr) {
    LOG(WARNING) << "No planner to look up the dropped function: library cache kept";
    return;
  }
  // The drop request carries the function's name, argument types and perhaps its signature, but
  // not the library's location. The planner is therefore asked for the full object, with these
  // fields as the search key.
  TCatalogObject desc;
  desc.__set_type(TCatalogObjectType::FUNCTION);
  TFunction fn;
  fn.name = request.fn_name;
  fn.arg_types = request.arg_types;
  if (request.__isset.signature) fn.__set_signature(request.signature);
  desc.__set_fn(fn);
  TCatalogObject result;
  // This asks the planner through fe_, not the catalog service as this class's own
  // GetCatalogObject does.
  Status status = fe_->GetCatalogObject(desc, &result);
  if (!status.ok()) {
    VLOG(1) << "Could not lookup function catalog object: " << request.fn_name.db_name << "."
            << request.fn_name.function_name
            << (request.__isset.signature ? " " + request.signature : std::string())
            << ": " << status.GetErrorMsg();
    // Without the object the location is unknown, so nothing can be evicted. The drop itself has
    // already succeeded, so this is only logged.
    return;
  }
  // An object no newer than the drop is the dropped one. With a drop at version 120, a cached
  // function of version 95 loses its library entry, while one created again at version 130 keeps
  // it. A function without a location has no entry to remove.
  if (result.catalog_version <= catalog_update_result_->version && result.__isset.fn &&
      result.fn.__isset.hdfs_location && LibCache::instance() != nullptr) {
    LibCache::instance()->RemoveEntry(result.fn.hdfs_location);
  }
}

void CatalogOpExecutor::HandleDropDataSource(const TDropDataSourceParams& request) {
  if (fe_ == nullptr || catalog_update_result_ == nullptr) {
    LOG(WARNING) << "No planner to look up the dropped data source: library cache kept";
    return;
  }
  // Works as for a dropped function, except that the name alone identifies a data source.
  TCatalogObject desc;
  desc.__set_type(TCatalogObjectType::DATA_SOURCE);
  TDataSource data_source;
  data_source.__set_name(request.data_source);
  desc.__set_data_source(data_source);
  TCatalogObject result;
  Status status = fe_->GetCatalogObject(desc, &result);
  if (!status.ok()) {
    VLOG(1) << "Could not lookup data source catalog object: " << request.data_source << ": "
            << status.GetErrorMsg();
    return;
  }
  // The same version rule as for functions: an object newer than the drop's result keeps its
  // library.
  if (result.catalog_version <= catalog_update_result_->version && result.__isset.data_source &&
      LibCache::instance() != nullptr) {
    LibCache::instance()->RemoveEntry(result.data_source.hdfs_location);
  }
}

Status CatalogOpExecutor::ExecComputeStats(const TComputeStatsParams& compute_stats_params,
                                           const hs2::TTableSchema& tbl_stats_schema,
                                           const hs2::TRowSet& tbl_stats_data,
                                           const hs2::TTableSchema& col_stats_schema,
                                           const hs2::TRowSet& col_stats_data) {
  TCatalogOpRequest catalog_op_req;
  catalog_op_req.__set_op_type(TCatalogOpType::DDL);
  // The request is filled through references into catalog_op_req, so nothing is copied at the end.
  // Writing through a reference does not mark the enclosing field as present, hence the __isset
  // flags set by hand; Thrift leaves an optional field out of the message when its flag is off.
  TDdlExecRequest& update_stats_req = catalog_op_req.ddl_params;
  update_stats_req.__set_ddl_type(TDdlType::ALTER_TABLE);
  catalog_op_req.__isset.ddl_params = true;

  TAlterTableUpdateStatsParams& update_stats_params =
      update_stats_req.alter_table_params.update_stats_params;
  update_stats_req.alter_table_params.__set_alter_type(TAlterTableType::UPDATE_STATS);
  update_stats_req.alter_table_params.__set_table_name(compute_stats_params.table_name);
  update_stats_req.alter_table_params.__isset.update_stats_params = true;
  update_stats_req.__isset.alter_table_params = true;
  update_stats_params.__set_table_name(compute_stats_params.table_name);

  RETURN_IF_ERROR(SetTableStats(tbl_stats_schema, tbl_stats_data, &update_stats_params));
  // An empty column schema means there are no column statistics to send: column_stats then stays
  // unset, and the update carries table statistics only.
  if (!col_stats_schema.columns.empty()) {
    RETURN_IF_ERROR(SetColumnStats(col_stats_schema, col_stats_data, &update_stats_params));
  }
  // The type is now ALTER_TABLE, so Exec does not refuse it as it would COMPUTE_STATS. A failed
  // check above returns earlier and drops the half-filled local request.
  return Exec(catalog_op_req);
}

Status CatalogOpExecutor::SetTableStats(const hs2::TTableSchema& schema,
                                        const hs2::TRowSet& data,
                                        TAlterTableUpdateStatsParams* params) {
  // Checked whole before anything is filled: a bad row leaves 'params' as
  // it was.
  const size_t width = data.rows.empty() ? 0 : data.rows[0].colVals.size();
  for (size_t r = 0; r < data.rows.size(); ++r) {
    const std::vector<hs2::TColumnValue>& vals = data.rows[r].colVals;
    if (vals.empty()) return LayoutError("table", r, 0, "the row has no columns");
    if (vals.size() != width) {
      return LayoutError("table", r, vals.size(),
                         "the row has " + std::to_string(vals.size()) + " columns, row 0 has " +
                             std::to_string(width));
    }
    // Both flags are needed: i64Val can be set while its value is not, which is a NULL BIGINT.
    if (!vals[0].__isset.i64Val || !vals[0].i64Val.__isset.value) {
      return LayoutError("table", r, 0, "expected a BIGINT row count, found " + Found(vals[0]));
    }
    if (vals[0].i64Val.value < 0) {
      return LayoutError("table", r, 0,
                         "negative row count " + std::to_string(vals[0].i64Val.value));
    }
    for (size_t j = 1; j < vals.size(); ++j) {
      // A NULL key value is a partition of its own: the key travels as the
      // planner's text for it, never as a missing value.
      if (!vals[j].__isset.stringVal) {
        return LayoutError("table", r, j,
                           "expected a STRING partition key, found " + Found(vals[j]));
      }
    }
  }
  int64_t total_num_rows = 0;
  for (const hs2::TRow& row : data.rows) {
    std::vector<std::string> partition_key_vals;
    // The subtraction cannot wrap, because rows without columns were refused above.
    partition_key_vals.reserve(row.colVals.size() - 1);
    for (size_t j = 1; j < row.colVals.size(); ++j) {
      partition_key_vals.push_back(row.colVals[j].stringVal.value);
    }
    // The key is the list of partition values in column order. Rows (10, "2009", "1") and (5,
    // "2009", "2") give two entries with 10 and 5 rows and a table total of 15. A row holding only
    // a count gets the empty list as its key.
    TTableStats& stats = params->partition_stats[partition_key_vals];
    stats.num_rows = row.colVals[0].i64Val.value;
    total_num_rows += stats.num_rows;
  }
  params->__isset.partition_stats = true;
  params->table_stats.num_rows = total_num_rows;
  params->__isset.table_stats = true;
  return Status::OK;
}

Status CatalogOpExecutor::SetColumnStats(const hs2::TTableSchema& schema,
                                         const hs2::TRowSet& data,
                                         TAlterTableUpdateStatsParams* params) {
  if (data.rows.size() != 1) {
    return LayoutError("column", data.rows.size(), 0,
                       "expected exactly one row, found " + std::to_string(data.rows.size()));
  }
  const std::vector<hs2::TColumnValue>& vals = data.rows[0].colVals;
  // Checked before the loop, which reads vals[i] to vals[i + 3] and would run past the end on an
  // incomplete group. Together with the size check below it keeps every index in range.
  if (schema.columns.size() % 4 != 0) {
    return LayoutError("column", 0, schema.columns.size(),
                       "expected four columns per table column, the schema has " +
                           std::to_string(schema.columns.size()));
  }
  if (vals.size() != schema.columns.size()) {
    return LayoutError("column", 0, vals.size(),
                       "the row has " + std::to_string(vals.size()) +
                           " values, the schema " + std::to_string(schema.columns.size()) +
                           " columns");
  }
  // Collected apart from 'params', so a bad value in a later column leaves 'params' untouched.
  std::map<std::string, TColumnStats> found;
  // Each step covers one table column, named by the first of its four schema columns. With eight
  // columns, i is 0 and then 4, and the second column's figures are at 4, 5, 6 and 7.
  for (size_t i = 0; i < vals.size(); i += 4) {
    const std::string& name = schema.columns[i].columnName;
    TColumnStats stats;
    const hs2::TColumnValue& ndv = vals[i];
    if (!ndv.__isset.stringVal || !ndv.stringVal.__isset.value) {
      return LayoutError("column", 0, i,
                         "expected the distinct count of '" + name + "' as a decimal STRING, found " +
                             Found(ndv));
    }
    StringParser::ParseResult parse_result;
    const std::string& text = ndv.stringVal.value;
    // The length is capped at 64 before the narrowing to int. Longer text is refused just below
    // even if its first 64 characters parse, and the error quotes no more than those. A count of
    // -1 is accepted, -2 is not.
    stats.num_distinct_values = StringParser::StringToInt<int64_t>(
        text.data(), static_cast<int>(std::min<size_t>(text.size(), 64)), &parse_result);
    if (parse_result != StringParser::PARSE_SUCCESS || text.size() > 64 ||
        stats.num_distinct_values < -1) {
      return LayoutError("column", 0, i,
                         "the distinct count of '" + name + "' is not a count: '" +
                             text.substr(0, 64) + "'");
    }
    if (!vals[i + 1].__isset.i64Val || !vals[i + 1].i64Val.__isset.value) {
      return LayoutError("column", 0, i + 1,
                         "expected the NULL count of '" + name + "' as a BIGINT, found " +
                             Found(vals[i + 1]));
    }
    stats.num_nulls = vals[i + 1].i64Val.value;
    if (!vals[i + 2].__isset.i32Val || !vals[i + 2].i32Val.__isset.value) {
      return LayoutError("column", 0, i + 2,
                         "expected the maximum size of '" + name + "' as an INT, found " +
                             Found(vals[i + 2]));
    }
    stats.max_size = vals[i + 2].i32Val.value;
    if (!vals[i + 3].__isset.doubleVal || !vals[i + 3].doubleVal.__isset.value) {
      return LayoutError("column", 0, i + 3,
                         "expected the average size of '" + name + "' as a DOUBLE, found " +
                             Found(vals[i + 3]));
    }
    stats.avg_size = vals[i + 3].doubleVal.value;
    found[name] = stats;
  }
  // Reached only when all groups passed. Entries already in 'params' under other names stay; those
  // with the same name are replaced.
  for (auto& entry : found) params->column_stats[entry.first] = entry.second;
  params->__isset.column_stats = true;
  return Status::OK;
}

Status CatalogOpExecutor::GetCatalogObject(const TCatalogObject& object_desc,
                                           TCatalogObject* result) {
  TGetCatalogObjectRequest request;
  request.__set_object_desc(object_desc);
  TGetCatalogObjectResponse response;
  // Asks the service directly and keeps nothing in the executor. 'result' is written only after
  // the call succeeded.
  RETURN_IF_ERROR(CallCatalogService(exec_env_->corvane_client_cache(), CatalogAddress(),
                                     "GetCatalogObject", [&](CatalogServiceClient& client) {
                                       client.GetCatalogObject(response, request);
                                     }));
  *result = response.catalog_object;
  return Status::OK;
}

Status CatalogOpExecutor::PrioritizeLoad(const TPrioritizeLoadRequest& req,
                                         TPrioritizeLoadResponse* result) {
  // The returned Status covers the call alone; the answer is written straight into 'result'.
  return CallCatalogService(exec_env_->corvane_client_cache(), CatalogAddress(),
                            "PrioritizeLoad", [&](CatalogServiceClient& client) {
                              client.PrioritizeLoad(*result, req);
                            });
}

}  // namespace orvex
