// Copyright (c) the Orvex developers.

#include "catalog/catalog.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <limits>

#include <gflags/gflags.h>
#include <glog/logging.h>

#include "util/debug-util.h"
#include "util/jni-util.h"
#include "util/logging-support.h"

// Connects C++ callers to the Java catalog over JNI and defines the text keys that name catalog
// objects. The constructor obtains the JVM, resolves the Java method ids and keeps a global
// reference to one Java catalog, and the member functions then call through those ids. Calls that
// exchange Thrift messages both ways go through JniUtil::CallJniMethod; the three that pass or
// return a plain version number make the JNI call themselves. The free functions at the end do not
// touch Java: they build a key from an object and parse a key back into an object's type and name
// fields.
DEFINE_bool(load_catalog_in_background, true,
            "If true, loads catalog metadata in the background. If false, metadata is loaded "
            "lazily (on access).");
// The constructor passes the value to Java once, so changing the flag later does not reach a
// catalog that already exists.
DEFINE_int32(num_metadata_loading_threads, 16,
             "(Advanced) The number of metadata loading threads (degree of parallelism) to use "
             "when loading catalog metadata.");

namespace orvex {

namespace {

// Flushing from INFO upwards puts the log, including the reason for the exit, on disk before the
// process ends. Being noreturn, it lets the constructor go on after each check without an else
// branch.
[[noreturn]] void ExitWithError(const std::string& message) {
  LOG(ERROR) << message;
  google::FlushLogFiles(google::GLOG_INFO);
  exit(1);
}

// Gives the naming functions' errors the code INTERNAL_ERROR, which the unit tests check along
// with the text.
Status InternalError(const std::string& message) {
  return Status(StatusCode::INTERNAL_ERROR, message);
}

}  // namespace

// A constructor cannot return a Status, so each failure here ends the process and no caller sees a
// Catalog without its Java object.
Catalog::Catalog() {
  // The second column holds JNI descriptors, which must match the Java class exactly: "(J)[B"
  // takes a long and returns a byte array, "([B)V" takes a byte array and returns nothing. A
  // mismatch shows up in the loop below, at construction, instead of at the first call.
  JniMethodDescriptor methods[] = {
      {"<init>", "(ZILjava/lang/String;II)V", nullptr},
      {"updateCatalog", "([B)[B", &update_metastore_id_},
      {"execDdl", "([B)[B", &exec_ddl_id_},
      {"resetMetadata", "([B)[B", &reset_metadata_id_},
      {"getTableNames", "([B)[B", &get_table_names_id_},
      {"getDbNames", "([B)[B", &get_db_names_id_},
      {"getFunctions", "([B)[B", &get_functions_id_},
      {"getCatalogObject", "([B)[B", &get_catalog_object_id_},
      {"getCatalogObjects", "(J)[B", &get_catalog_objects_id_},
      {"getRemovedCatalogObjects", "(J)[B", &get_removed_catalog_objects_id_},
      {"getCatalogVersion", "()J", &get_catalog_version_id_},
      {"prioritizeLoad", "([B)V", &prioritize_load_id_},
  };
  jmethodID ctor_id = nullptr;
  // The constructor's id is needed only in this function, so it goes to a local. This must come
  // before the loop, which writes through the pointer.
  methods[0].method_id = &ctor_id;

  JNIEnv* env = getJNIEnv();
  if (env == nullptr) ExitWithError("Failed to get/create JVM");
  JniLocalFrame frame;
  Status status = frame.push(env);
  if (!status.ok()) ExitWithError(status.GetErrorMsg());
  jclass catalog_class = env->FindClass("com/halvane/orvex/service/JniCatalog");
  // The exception has to be dealt with before the next JNI call: most JNI functions must not be
  // called while one is pending, and the class would be null.
  EXIT_IF_EXC(env);
  for (JniMethodDescriptor& method : methods) {
    status = JniUtil::LoadJniMethod(env, catalog_class, &method);
    if (!status.ok()) ExitWithError(status.GetErrorMsg());
  }
  jstring sentry_config = nullptr;
  status = JniUtil::Utf8ToJavaString(env, FLAGS_sentry_config, &sentry_config);
  // The flag's name is put in front because the conversion's own message need not say which
  // setting was bad.
  if (!status.ok()) ExitWithError("--sentry_config: " + status.GetErrorMsg());
  // NewObject is variadic, so the compiler cannot check these arguments. Their order and types
  // must follow the constructor's descriptor: boolean, int, String, int, int.
  jobject catalog = env->NewObject(
      catalog_class, ctor_id, FLAGS_load_catalog_in_background ? JNI_TRUE : JNI_FALSE,
      FLAGS_num_metadata_loading_threads, sentry_config, FlagToTLogLevel(FLAGS_v),
      FlagToTLogLevel(FLAGS_non_orvex_java_vlog));
  EXIT_IF_EXC(env);
  // A local reference is valid only in this thread and for a limited time; the global one lets
  // later calls from other threads use the catalog.
  status = JniUtil::LocalToGlobalRef(env, catalog, &catalog_);
  if (!status.ok()) ExitWithError(status.GetErrorMsg());
}

Status Catalog::GetCatalogObject(const TCatalogObject& req, TCatalogObject* resp) {
  return JniUtil::CallJniMethod(catalog_, get_catalog_object_id_, req, resp);
}

// Java returns a plain long here, so no Thrift message is involved. On an error '*version' keeps
// its old value.
Status Catalog::GetCatalogVersion(int64_t* version) {
  JNIEnv* env = getJNIEnv();
  if (env == nullptr) return Status("Failed to get/create JVM");
  JniLocalFrame frame;
  RETURN_IF_ERROR(frame.push(env));
  jlong value = env->CallLongMethod(catalog_, get_catalog_version_id_);
  // The value returned by a JNI call means nothing while an exception is pending, so this check
  // comes before the value is used.
  RETURN_ERROR_IF_EXC(env);
  *version = value;
  return Status::OK;
}

// Passes 'from_version' to Java, which decides what to return for it. A missing JVM, a Java
// exception and a null result each become an error status.
Status Catalog::GetAllCatalogObjects(int64_t from_version,
                                     TGetAllCatalogObjectsResponse* objects) {
  JNIEnv* env = getJNIEnv();
  if (env == nullptr) return Status("Failed to get/create JVM");
  JniLocalFrame frame;
  RETURN_IF_ERROR(frame.push(env));
  // The cast matters: arguments of a variadic call are not converted to the parameter's type, and
  // Java expects exactly a 64-bit long.
  jobject result =
      env->CallObjectMethod(catalog_, get_catalog_objects_id_, static_cast<jlong>(from_version));
  RETURN_ERROR_IF_EXC(env);
  if (result == nullptr) return Status("Java method returned null");
  // The reader's size checks are bounded by the array itself, so a catalog
  // larger than the library's default message limit still reads whole.
  return DeserializeThriftMsg(env, static_cast<jbyteArray>(result), objects);
}

// Works like GetAllCatalogObjects, except that it also succeeds without a Java catalog.
Status Catalog::GetRemovedCatalogObjects(int64_t from_version,
                                         TGetAllCatalogObjectsResponse* removed) {
  if (catalog_ == nullptr) {
    // The caller may pass a response it used before; without clearing, its old objects would look
    // like new removals.
    removed->objects.clear();
    return Status::OK;
  }
  JNIEnv* env = getJNIEnv();
  if (env == nullptr) return Status("Failed to get/create JVM");
  JniLocalFrame frame;
  RETURN_IF_ERROR(frame.push(env));
  jobject result = env->CallObjectMethod(catalog_, get_removed_catalog_objects_id_,
                                         static_cast<jlong>(from_version));
  RETURN_ERROR_IF_EXC(env);
  if (result == nullptr) return Status("Java method returned null");
  return DeserializeThriftMsg(env, static_cast<jbyteArray>(result), removed);
}

Status Catalog::ExecDdl(const TDdlExecRequest& req, TDdlExecResponse* resp) {
  return JniUtil::CallJniMethod(catalog_, exec_ddl_id_, req, resp);
}

Status Catalog::ResetMetadata(const TResetMetadataRequest& req, TResetMetadataResponse* resp) {
  return JniUtil::CallJniMethod(catalog_, reset_metadata_id_, req, resp);
}

// The id's name differs from the Java method it is bound to, which is updateCatalog.
Status Catalog::UpdateCatalog(const TUpdateCatalogRequest& req, TUpdateCatalogResponse* resp) {
  return JniUtil::CallJniMethod(catalog_, update_metastore_id_, req, resp);
}

// A null 'pattern' leaves the request's field unset, whereas an empty string is passed on as a
// pattern.
Status Catalog::GetDbNames(const std::string* pattern, TGetDbsResult* dbs) {
  TGetDbsParams params;
  if (pattern != nullptr) params.__set_pattern(*pattern);
  return JniUtil::CallJniMethod(catalog_, get_db_names_id_, params, dbs);
}

Status Catalog::GetTableNames(const std::string& db, const std::string* pattern,
                              TGetTablesResult* tables) {
  TGetTablesParams params;
  params.__set_db(db);
  if (pattern != nullptr) params.__set_pattern(*pattern);
  return JniUtil::CallJniMethod(catalog_, get_table_names_id_, params, tables);
}

Status Catalog::GetFunctions(const TGetFunctionsRequest& request,
                             TGetFunctionsResponse* response) {
  return JniUtil::CallJniMethod(catalog_, get_functions_id_, request, response);
}

// The Java method returns void, so there is no response to read; only the status reports a
// failure.
Status Catalog::PrioritizeLoad(const TPrioritizeLoadRequest& req) {
  return JniUtil::CallJniMethod(catalog_, prioritize_load_id_, req);
}

// Ignores case and gives UNKNOWN for a name it does not find, the empty one included.
// TCatalogObjectToEntryKey takes its prefixes from the generated enum names, so a new type needs
// an entry here, spelled the same, before its keys can be parsed.
TCatalogObjectType::type TCatalogObjectTypeFromName(const std::string& name) {
  std::string upper(name);
  // toupper is undefined for negative values other than EOF, and a plain char above 127 may be
  // negative; hence the cast to unsigned char.
  for (char& c : upper) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  static const struct {
    const char* name;
    TCatalogObjectType::type type;
  } kTypes[] = {
      {"DATABASE", TCatalogObjectType::DATABASE},
      {"TABLE", TCatalogObjectType::TABLE},
      {"VIEW", TCatalogObjectType::VIEW},
      {"FUNCTION", TCatalogObjectType::FUNCTION},
      {"CATALOG", TCatalogObjectType::CATALOG},
      {"DATA_SOURCE", TCatalogObjectType::DATA_SOURCE},
      {"HDFS_CACHE_POOL", TCatalogObjectType::HDFS_CACHE_POOL},
      {"ROLE", TCatalogObjectType::ROLE},
      {"PRIVILEGE", TCatalogObjectType::PRIVILEGE},
  };
  for (const auto& entry : kTypes) {
    if (upper == entry.name) return entry.type;
  }
  return TCatalogObjectType::UNKNOWN;
}

// Does not validate: a table object without names gives "TABLE:.", which the parser refuses.
std::string TCatalogObjectToEntryKey(const TCatalogObject& catalog_object) {
  std::string key;
  auto it = _TCatalogObjectType_VALUES_TO_NAMES.find(catalog_object.type);
  if (it != _TCatalogObjectType_VALUES_TO_NAMES.end()) key = it->second;
  key += ":";
  switch (catalog_object.type) {
    case TCatalogObjectType::CATALOG:
      key += PrintId(catalog_object.catalog.catalog_service_id);
      break;
    case TCatalogObjectType::DATABASE:
      key += catalog_object.db.db_name;
      break;
    case TCatalogObjectType::TABLE:
    case TCatalogObjectType::VIEW:
      // Nothing is escaped, so database "a.b" with table "c" and database "a" with table "b.c"
      // would share the key "TABLE:a.b.c". Keys are unique only while database names hold no dot.
      key += catalog_object.table.db_name + "." + catalog_object.table.tbl_name;
      break;
    case TCatalogObjectType::FUNCTION:
      // The signature is used instead of the function name so that overloads such as fn(INT) and
      // fn(STRING) get different keys.
      key += catalog_object.fn.name.db_name + "." + catalog_object.fn.signature;
      break;
    case TCatalogObjectType::DATA_SOURCE:
      key += catalog_object.data_source.name;
      break;
    case TCatalogObjectType::ROLE:
      key += catalog_object.role.role_name;
      break;
    case TCatalogObjectType::PRIVILEGE:
      key += std::to_string(catalog_object.privilege.role_id) + "." +
             catalog_object.privilege.privilege_name;
      break;
    case TCatalogObjectType::HDFS_CACHE_POOL:
      key += catalog_object.cache_pool.pool_name;
      break;
    default:
      break;
  }
  return key;
}

// Splits at the first colon, so later ones belong to the name. An empty name is refused here; an
// empty type, as in ":x", becomes UNKNOWN and is refused by the function called below.
Status TCatalogObjectFromEntryKey(const std::string& key, TCatalogObject* catalog_object) {
  size_t pos = key.find(':');
  if (pos == std::string::npos || pos == key.size() - 1) {
    return InternalError("Invalid topic entry key format: " + key);
  }
  TCatalogObjectType::type type = TCatalogObjectTypeFromName(key.substr(0, pos));
  return TCatalogObjectFromObjectName(type, key.substr(pos + 1), catalog_object);
}

namespace {

// A role id as strtol would read it (leading blanks, a sign, digits up to
// the first non-digit; 0 without digits). A number beyond the 32-bit range
// names no role the catalog can hold: an error rather than a wrapped id.
bool ParseRoleId(const std::string& text, int32_t* role_id) {
  // strtoll sets errno on overflow but does not clear it on success, so a leftover ERANGE would
  // refuse a good id.
  errno = 0;
  char* end = nullptr;
  long long value = strtoll(text.c_str(), &end, 10);
  // 99999999999 fits in 64 bits and is caught by the range comparison; a number too long even for
  // 64 bits sets ERANGE.
  if (errno == ERANGE || value < std::numeric_limits<int32_t>::min() ||
      value > std::numeric_limits<int32_t>::max()) {
    return false;
  }
  *role_id = static_cast<int32_t>(value);
  return true;
}

}  // namespace

// Sets the type and the one struct that belongs to it; the version and the other types' structs
// stay as the caller left them. After an error a table, view or function object is partly written,
// so it should not be used.
Status TCatalogObjectFromObjectName(const TCatalogObjectType::type& object_type,
                                    const std::string& object_name,
                                    TCatalogObject* catalog_object) {
  switch (object_type) {
    case TCatalogObjectType::DATABASE:
      catalog_object->__set_type(object_type);
      // Assigning an empty struct marks the field as set and drops whatever an earlier use left in
      // it.
      catalog_object->__set_db(TDatabase());
      catalog_object->db.__set_db_name(object_name);
      return Status::OK;
    case TCatalogObjectType::TABLE:
    case TCatalogObjectType::VIEW: {
      catalog_object->__set_type(object_type);
      catalog_object->__set_table(TTable());
      size_t pos = object_name.find('.');
      if (pos == std::string::npos || pos == object_name.size() - 1) {
        return InternalError("Invalid table name: " + object_name);
      }
      catalog_object->table.__set_db_name(object_name.substr(0, pos));
      catalog_object->table.__set_tbl_name(object_name.substr(pos + 1));
      return Status::OK;
    }
    case TCatalogObjectType::FUNCTION: {
      catalog_object->__set_type(object_type);
      catalog_object->__set_fn(TFunction());
      size_t dot = object_name.find('.');
      size_t paren = object_name.find('(');
      // The dot must come before the parenthesis, so that one inside the argument list is not
      // taken for the separator: "fn(a.b)" has them at 4 and 2 and is refused.
      if (dot == std::string::npos || paren == std::string::npos ||
          dot == object_name.size() - 1 || paren == object_name.size() - 1 || dot >= paren) {
        return InternalError("Invalid function name: " + object_name);
      }
      catalog_object->fn.name.__set_db_name(object_name.substr(0, dot));
      // For "sales.sum(INT)" the dot is at 5 and the parenthesis at 9, so 9 - 5 - 1 = 3 characters
      // from position 6 give "sum"; the signature starts at the same place and runs to the end.
      catalog_object->fn.name.__set_function_name(object_name.substr(dot + 1, paren - dot - 1));
      catalog_object->fn.__set_signature(object_name.substr(dot + 1));
      return Status::OK;
    }
    case TCatalogObjectType::DATA_SOURCE:
      catalog_object->__set_type(object_type);
      catalog_object->__set_data_source(TDataSource());
      catalog_object->data_source.__set_name(object_name);
      return Status::OK;
    case TCatalogObjectType::ROLE:
      catalog_object->__set_type(object_type);
      catalog_object->__set_role(TRole());
      catalog_object->role.__set_role_name(object_name);
      return Status::OK;
    case TCatalogObjectType::PRIVILEGE: {
      size_t pos = object_name.find('.');
      int32_t role_id = 0;
      // The order of the tests matters: the role id is parsed only once a dot with text after it
      // has been found. All checks come before the first write, so a refused name leaves the
      // object as it was.
      if (pos == std::string::npos || pos == object_name.size() - 1 ||
          !ParseRoleId(object_name.substr(0, pos), &role_id)) {
        return InternalError("Invalid privilege name: " + object_name);
      }
      catalog_object->__set_type(object_type);
      catalog_object->__set_privilege(TPrivilege());
      catalog_object->privilege.__set_role_id(role_id);
      catalog_object->privilege.__set_privilege_name(object_name.substr(pos + 1));
      return Status::OK;
    }
    case TCatalogObjectType::HDFS_CACHE_POOL:
      catalog_object->__set_type(object_type);
      catalog_object->__set_cache_pool(THdfsCachePool());
      catalog_object->cache_pool.__set_pool_name(object_name);
      return Status::OK;
    // CATALOG ends up here along with UNKNOWN: a key can be built for it but not parsed back.
    default:
      return InternalError("Unexpected object type: " +
                           std::to_string(static_cast<int>(object_type)));
  }
}

}  // namespace orvex
