// Copyright (c) the Orvex developers.
//
// The catalog daemon's handle on its Java catalog (the class JniCatalog in
// the daemon's JVM) and the naming scheme of catalog objects: the text key
// "<TYPE>:<name>" under which an object travels in the "catalog-update"
// topic, and the object rebuilt from a type and a name typed on a page.
//
// Catalog's operations are virtual so that the catalog server can be run
// over a scripted catalog in tests that host no JVM (ThreadSanitizer runs
// none); the daemon only ever builds the JNI one.

#ifndef ORVEX_CATALOG_CATALOG_H
#define ORVEX_CATALOG_CATALOG_H

#include <cstdint>
#include <string>

#include <gflags/gflags_declare.h>
#include <jni.h>

#include "common/status.h"
#include "generated/CatalogInternalService_types.h"
#include "generated/CatalogObjects_types.h"
#include "generated/CatalogService_types.h"
#include "generated/Frontend_types.h"

DECLARE_bool(load_catalog_in_background);
DECLARE_int32(num_metadata_loading_threads);
DECLARE_string(sentry_config);

namespace orvex {

class Catalog {
 public:
  // Creates the Java catalog and resolves its methods; any failure logs at
  // ERROR and exits the process with code 1.
  Catalog();
  virtual ~Catalog() {}

  Catalog(const Catalog&) = delete;
  Catalog& operator=(const Catalog&) = delete;

  // Every call may run on any thread, concurrently with any other; a Java
  // exception becomes the returned error and the wrapper stays usable.
  virtual Status GetCatalogObject(const TCatalogObject& request, TCatalogObject* response);
  // '*version' is left alone on an error.
  virtual Status GetCatalogVersion(int64_t* version);
  virtual Status GetAllCatalogObjects(int64_t from_version,
                                      TGetAllCatalogObjectsResponse* objects);
  // The objects the catalog removed under a version above 'from_version'
  // (its most recent removals only), each named with its removal's version,
  // and the catalog's version; read after GetAllCatalogObjects, it holds
  // every removal that answer's version covers. A catalog of tests that
  // does not answer it has removed nothing.
  virtual Status GetRemovedCatalogObjects(int64_t from_version,
                                          TGetAllCatalogObjectsResponse* removed);
  virtual Status ExecDdl(const TDdlExecRequest& req, TDdlExecResponse* resp);
  virtual Status ResetMetadata(const TResetMetadataRequest& req, TResetMetadataResponse* resp);
  virtual Status UpdateCatalog(const TUpdateCatalogRequest& req, TUpdateCatalogResponse* resp);
  // 'pattern' null: not given.
  virtual Status GetDbNames(const std::string* pattern, TGetDbsResult* dbs);
  virtual Status GetTableNames(const std::string& db, const std::string* pattern,
                               TGetTablesResult* tables);
  virtual Status GetFunctions(const TGetFunctionsRequest& request,
                              TGetFunctionsResponse* response);
  virtual Status PrioritizeLoad(const TPrioritizeLoadRequest& req);

 protected:
  // For catalogs of tests: no JVM is touched.
  struct NoJvm {};
  explicit Catalog(NoJvm) {}

 private:
  jobject catalog_ = nullptr;
  jmethodID update_metastore_id_ = nullptr;
  jmethodID exec_ddl_id_ = nullptr;
  jmethodID reset_metadata_id_ = nullptr;
  jmethodID get_table_names_id_ = nullptr;
  jmethodID get_db_names_id_ = nullptr;
  jmethodID get_functions_id_ = nullptr;
  jmethodID get_catalog_object_id_ = nullptr;
  jmethodID get_catalog_objects_id_ = nullptr;
  jmethodID get_removed_catalog_objects_id_ = nullptr;
  jmethodID get_catalog_version_id_ = nullptr;
  jmethodID prioritize_load_id_ = nullptr;
};

// Upper-cases 'name' and looks it up among the type names; UNKNOWN when
// none matches.
TCatalogObjectType::type TCatalogObjectTypeFromName(const std::string& name);

// "<TYPE>:<name part>". Names are written as they are: a database or table
// name holding "." or ":" would make an ambiguous key, which is why the
// catalog refuses such names at DDL.
std::string TCatalogObjectToEntryKey(const TCatalogObject& catalog_object);

// Rebuilds the type and name fields of an object from its key. After an
// error 'catalog_object' may be partly filled and must not be used.
Status TCatalogObjectFromEntryKey(const std::string& key, TCatalogObject* catalog_object);

// Fills the type and name fields of 'catalog_object' from a type and a name.
Status TCatalogObjectFromObjectName(const TCatalogObjectType::type& object_type,
                                    const std::string& object_name,
                                    TCatalogObject* catalog_object);

}  // namespace orvex

#endif
