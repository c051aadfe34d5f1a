// Requests and responses of the catalog service, which the catalog daemon
// serves on catalog_service_port and hands on, serialized, to the Java
// catalog. Any peer that reaches the port can send them.

namespace cpp orvex
namespace java com.halvane.orvex.thrift

include "CatalogObjects.thrift"
include "JniCatalog.thrift"
include "Results.thrift"
include "Status.thrift"
include "Types.thrift"

enum CatalogServiceVersion {
  V1 = 0
}

// The outcome of a change to the catalog. A query daemon applies the object
// fields to its own cache at once, or, when neither is set or SYNC_DDL is
// on, waits for the catalog topic to reach 'version' (while the topic's
// catalog service id still equals catalog_service_id).
struct TCatalogUpdateResult {
  1: required Types.TUniqueId catalog_service_id
  2: required i64 version
  3: required Status.TStatus status
  4: optional CatalogObjects.TCatalogObject updated_catalog_object
  5: optional CatalogObjects.TCatalogObject removed_catalog_object
}

// Every request starts with a protocol_version that is written and never
// examined, but still demanded on reading.
struct TDdlExecRequest {
  1: required CatalogServiceVersion protocol_version = CatalogServiceVersion.V1
  // Selects the parameter field; nothing enforces that only that one is set.
  2: required JniCatalog.TDdlType ddl_type
  3: optional JniCatalog.TAlterTableParams alter_table_params
  4: optional JniCatalog.TCreateOrAlterViewParams alter_view_params
  5: optional JniCatalog.TCreateDbParams create_db_params
  6: optional JniCatalog.TCreateTableParams create_table_params
  7: optional JniCatalog.TCreateTableLikeParams create_table_like_params
  8: optional JniCatalog.TCreateOrAlterViewParams create_view_params
  9: optional JniCatalog.TCreateFunctionParams create_fn_params
  10: optional JniCatalog.TDropDbParams drop_db_params
  11: optional JniCatalog.TDropTableOrViewParams drop_table_or_view_params
  12: optional JniCatalog.TDropFunctionParams drop_fn_params
  13: optional JniCatalog.TComputeStatsParams compute_stats_params
  14: optional JniCatalog.TCreateDataSourceParams create_data_source_params
  15: optional JniCatalog.TDropDataSourceParams drop_data_source_params
}

struct TDdlExecResponse {
  1: required TCatalogUpdateResult result
  // After CREATE TABLE AS SELECT the insert runs only when this is true; an
  // absent field counts as false.
  2: optional bool new_table_created
  // The rows COMPUTE STATS returns to the client.
  3: optional Results.TResultSet result_set
}

// The partitions an INSERT wrote, for the catalog to take up.
struct TUpdateCatalogRequest {
  1: required CatalogServiceVersion protocol_version = CatalogServiceVersion.V1
  2: required string target_table
  3: required string db_name
  // Never sent empty; the same names TInsertResult counts rows under.
  4: required set<string> created_partitions
}

struct TUpdateCatalogResponse {
  1: required TCatalogUpdateResult result
}

struct TResetMetadataRequest {
  1: required CatalogServiceVersion protocol_version = CatalogServiceVersion.V1
  // True: refresh table_name; false: reset it.
  2: required bool is_refresh
  3: optional CatalogObjects.TTableName table_name
}

struct TResetMetadataResponse {
  1: required TCatalogUpdateResult result
}

struct TGetFunctionsRequest {
  1: required CatalogServiceVersion protocol_version = CatalogServiceVersion.V1
  2: optional string db_name
}

// The catalog daemon always sets status.
struct TGetFunctionsResponse {
  1: optional Status.TStatus status
  2: optional list<Types.TFunction> functions
}

struct TGetCatalogObjectRequest {
  1: required CatalogServiceVersion protocol_version = CatalogServiceVersion.V1
  // The object's type and the payload fields that name it.
  2: required CatalogObjects.TCatalogObject object_desc
}

struct TGetCatalogObjectResponse {
  1: required CatalogObjects.TCatalogObject catalog_object
}

// Objects whose metadata is to be loaded ahead of others.
struct TPrioritizeLoadRequest {
  1: required CatalogServiceVersion protocol_version = CatalogServiceVersion.V1
  2: required list<CatalogObjects.TCatalogObject> object_descs
}

// The catalog daemon always sets status; when the call from the query
// daemon fails, the query daemon puts the error here for the planner.
struct TPrioritizeLoadResponse {
  1: optional Status.TStatus status
}
