// Copyright (c) the Orvex developers.

#include "service/jni-frontend.h"

#include <cstdlib>
#include <vector>

#include <gflags/gflags.h>
#include <glog/logging.h>

#include "generated/CatalogObjects_types.h"
#include "generated/Frontend_types.h"
#include "generated/OrvexInternalService_types.h"
#include "util/jni-util.h"
#include "util/logging-support.h"

// Carries planner requests from C++ into one long-lived Java object over JNI. The constructor
// looks up the Java class, resolves its method IDs and builds the object from the command-line
// flags, so it must finish before any request. After that the members are only read, and each
// request method pairs one stored method ID with a Thrift request and hands both to
// JniUtil::CallJniMethod. Calls that return plain text without a Thrift request go through
// CallStringMethod instead. Failures in the constructor end the process, while failures in later
// calls come back as a Status.
DEFINE_bool(load_catalog_at_startup, false, "if true, load all catalog data at startup");
// The constructor copies this flag and the others it reads into the Java object once, so changing
// a flag afterwards does not reach a planner that is already built.
DEFINE_string(server_name, "",
              "The name to use for securing this orvexd server during authorization. Set to "
              "enable authorization. By default, the authorization policy will be loaded from "
              "the catalog server (via the statestore).To use a file based authorization "
              "policy, set --authorization_policy_file.");
DEFINE_string(authorization_policy_file, "",
              "HDFS path to the authorization policy file. If set, authorization will be "
              "enabled and the authorization policy will be read from a file.");
DEFINE_string(authorization_policy_provider_class,
              "org.apache.sentry.provider.common.HadoopGroupResourceAuthorizationProvider",
              "Advanced: The authorization policy provider class name.");
DEFINE_string(authorized_proxy_user_config, "",
              "Specifies the set of authorized proxy users (users who can delegate to other "
              "users during authorization) and whom they are allowed to delegate. Input is a "
              "semicolon-separated list of key=value pairs of authorized proxy users to the "
              "user(s) they can delegate to. These users are specified as a comma separated "
              "list of short usernames, or '*' to indicate all users. For example: "
              "lurin=user1,user2;admin=*");
// Read by the planner's constructor; the catalog daemon's wrapper reads it too.
DEFINE_string(sentry_config, "", "Local path to a sentry-site.xml configuration file. If set, "
                                 "authorization will be enabled.");


namespace orvex {

// A prefix test: rfind with start position 0 can match only at the very beginning.
// "AuthorizationException: no access" counts, while "Error: AuthorizationException" does not, so
// text put in front of the Java exception's name would hide it from callers.
bool Frontend::IsAuthorizationError(const Status& status) {
  return !status.ok() && status.GetErrorMsg().rfind("AuthorizationException", 0) == 0;
}

namespace {

// Being noreturn lets the constructor carry on after a failed check without a return. The log is
// flushed first so that the reason for the exit reaches the log files.
[[noreturn]] void ExitWithError(const std::string& message) {
  LOG(ERROR) << message;
  google::FlushLogFiles(google::GLOG_INFO);
  exit(1);
}

// Converts one flag value for the constructor call. The flag's name serves only the error text, as
// in "--sentry_config: ...", and a failed conversion ends the process, so callers need not test
// the result.
jstring NewJavaString(JNIEnv* env, const char* flag, const std::string& value) {
  jstring s = nullptr;
  Status status = JniUtil::Utf8ToJavaString(env, value, &s);
  if (!status.ok()) ExitWithError(std::string("--") + flag + ": " + status.GetErrorMsg());
  return s;
}

}  // namespace

JniFrontend::JniFrontend() {
  // Each entry ties a Java method name and its JNI signature to the member that receives the ID.
  // Both strings must match the Java class exactly, since a lookup that fails ends the process.
  // getHadoopConfig appears twice because its two overloads differ only in signature: bytes to
  // bytes, and boolean to String.
  JniMethodDescriptor methods[] = {
      {"<init>", "(ZLjava/lang/String;Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;II)V",
       &fe_ctor_},
      {"createExecRequest", "([B)[B", &create_exec_request_id_},
      {"getExplainPlan", "([B)Ljava/lang/String;", &get_explain_plan_id_},
      {"getHadoopConfig", "([B)[B", &get_hadoop_config_id_},
      {"getHadoopConfig", "(Z)Ljava/lang/String;", &get_hadoop_configs_id_},
      {"checkConfiguration", "()Ljava/lang/String;", &check_config_id_},
      {"updateCatalogCache", "([B)[B", &update_catalog_cache_id_},
      {"getTableNames", "([B)[B", &get_table_names_id_},
      {"describeTable", "([B)[B", &describe_table_id_},
      {"showCreateTable", "([B)Ljava/lang/String;", &show_create_table_id_},
      {"getDbNames", "([B)[B", &get_db_names_id_},
      {"getDataSrcMetadata", "([B)[B", &get_data_src_metadata_id_},
      {"getStats", "([B)[B", &get_stats_id_},
      {"getFunctions", "([B)[B", &get_functions_id_},
      {"getCatalogObject", "([B)[B", &get_catalog_object_id_},
      {"execHiveServer2MetadataOp", "([B)[B", &exec_hs2_metadata_op_id_},
      {"setCatalogInitialized", "()V", &set_catalog_initialized_id_},
      {"loadTableData", "([B)[B", &load_table_data_id_},
  };

  JNIEnv* env = getJNIEnv();
  if (env == nullptr) ExitWithError("Failed to get/create JVM");
  JniLocalFrame frame;
  Status status = frame.push(env);
  if (!status.ok()) ExitWithError(status.GetErrorMsg());
  // This is a local reference, good only until the frame is popped; it is replaced by a global one
  // at the end of the constructor. The exception check has to come before the lookups, because JNI
  // forbids most calls while an exception is pending.
  fe_class_ = env->FindClass("com/halvane/orvex/service/JniFrontend");
  EXIT_IF_EXC(env);
  for (JniMethodDescriptor& method : methods) {
    status = JniUtil::LoadJniMethod(env, fe_class_, &method);
    if (!status.ok()) ExitWithError(status.GetErrorMsg());
  }

  jstring server_name = NewJavaString(env, "server_name", FLAGS_server_name);
  jstring policy_file =
      NewJavaString(env, "authorization_policy_file", FLAGS_authorization_policy_file);
  jstring sentry_config = NewJavaString(env, "sentry_config", FLAGS_sentry_config);
  jstring provider_class = NewJavaString(env, "authorization_policy_provider_class",
                                         FLAGS_authorization_policy_provider_class);
  // The Java parameter has the opposite sense of the flag: load_catalog_at_startup=false gives
  // JNI_TRUE, meaning lazy loading.
  jboolean lazy = FLAGS_load_catalog_at_startup ? JNI_FALSE : JNI_TRUE;
  // These are C varargs, so the compiler checks neither order nor types. They must follow the
  // "<init>" signature above: one boolean, four strings, two ints. A change here needs the same
  // change in the signature and in the Java constructor.
  jobject fe = env->NewObject(fe_class_, fe_ctor_, lazy, server_name, policy_file,
                              sentry_config, provider_class, FlagToTLogLevel(FLAGS_v),
                              FlagToTLogLevel(FLAGS_non_orvex_java_vlog));
  EXIT_IF_EXC(env);
  // A local reference is valid only on this thread and within this frame, but later calls use fe_
  // from frames of their own, so it has to be global.
  status = JniUtil::LocalToGlobalRef(env, fe, &fe_);
  if (!status.ok()) ExitWithError(status.GetErrorMsg());
  // The class reference outlives the frame too.
  jobject class_ref = nullptr;
  // Holding the class also keeps it from being unloaded, which would invalidate the stored method
  // IDs.
  status = JniUtil::LocalToGlobalRef(env, fe_class_, &class_ref);
  if (!status.ok()) ExitWithError(status.GetErrorMsg());
  fe_class_ = static_cast<jclass>(class_ref);
}

Status JniFrontend::CallStringMethod(jmethodID method, const bool* as_text,
                                     std::string* output) {
  // A JNIEnv belongs to one thread, so it is fetched on every call and never kept in a member.
  JNIEnv* env = getJNIEnv();
  if (env == nullptr) return Status("Failed to get/create JVM");
  JniLocalFrame frame;
  RETURN_IF_ERROR(frame.push(env));
  jstring text = static_cast<jstring>(
      as_text == nullptr ? env->CallObjectMethod(fe_, method)
                         : env->CallObjectMethod(fe_, method, *as_text ? JNI_TRUE : JNI_FALSE));
  // The returned reference means nothing while an exception is pending, so this check precedes the
  // null test. A null without an exception is reported as an error of its own, not as empty text.
  RETURN_ERROR_IF_EXC(env);
  if (text == nullptr) return Status("Java method returned null");
  const char* chars = env->GetStringUTFChars(text, nullptr);
  RETURN_ERROR_IF_EXC(env);
  if (chars == nullptr) return Status("couldn't read the Java string");
  // The characters are copied before the release below, after which the pointer is no longer
  // valid. The earlier error returns leave 'output' untouched.
  output->append(chars);
  env->ReleaseStringUTFChars(text, chars);
  RETURN_ERROR_IF_EXC(env);
  return Status::OK;
}

// Two kinds of failure end up in the Status: the call itself going wrong, and a call that succeeds
// but returns a description of a configuration problem. Empty text means no problem was found.
Status JniFrontend::ValidateSettings() {
  std::string problem;
  RETURN_IF_ERROR(CallStringMethod(check_config_id_, nullptr, &problem));
  if (problem.empty()) return Status::OK;
  return Status(problem);
}

Status JniFrontend::RenderHadoopConfigs(bool as_text, std::stringstream* output) {
  std::string text;
  // The address is never null, so the boolean overload is called even when as_text is false. The
  // status is held back until the text, empty if the call failed early, has been written to the
  // stream.
  Status status = CallStringMethod(get_hadoop_configs_id_, &as_text, &text);
  *output << text;
  return status;
}

Status JniFrontend::SetCatalogInitialized() {
  JNIEnv* env = getJNIEnv();
  if (env == nullptr) return Status("Failed to get/create JVM");
  JniLocalFrame frame;
  RETURN_IF_ERROR(frame.push(env));
  // A void method has no result to inspect, so the exception check after it is the only sign of
  // failure.
  env->CallVoidMethod(fe_, set_catalog_initialized_id_);
  RETURN_ERROR_IF_EXC(env);
  return Status::OK;
}

Status JniFrontend::GetDbNames(const std::string* pattern, const TSessionState* session,
                               TGetDbsResult* db_names) {
  TGetDbsParams params;
  // A null pointer leaves the optional field unset, which is different from setting it to an empty
  // pattern. The other metadata calls treat their optional arguments the same way.
  if (pattern != nullptr) params.__set_pattern(*pattern);
  if (session != nullptr) params.__set_session(*session);
  return JniUtil::CallJniMethod(fe_, get_db_names_id_, params, db_names);
}

Status JniFrontend::GetTableNames(const std::string& db, const std::string* pattern,
                                  const TSessionState* session,
                                  TGetTablesResult* table_names) {
  TGetTablesParams params;
  // Unlike the pattern and the session, the database is set on every request.
  params.__set_db(db);
  if (pattern != nullptr) params.__set_pattern(*pattern);
  if (session != nullptr) params.__set_session(*session);
  return JniUtil::CallJniMethod(fe_, get_table_names_id_, params, table_names);
}

Status JniFrontend::GetHadoopConfig(const TGetHadoopConfigRequest& request,
                                    TGetHadoopConfigResponse* response) {
  // Uses the serialized overload of getHadoopConfig; RenderHadoopConfigs uses the boolean one.
  return JniUtil::CallJniMethod(fe_, get_hadoop_config_id_, request, response);
}

// Each call below is one request-response call of the bridge (its own
// local frame of 10; the response read with the deserializer's raised
// limits).

Status JniFrontend::GetExecRequest(const TQueryCtx& query_ctx, TExecRequest* result) {
  return JniUtil::CallJniMethod(fe_, create_exec_request_id_, query_ctx, result);
}

Status JniFrontend::GetExplainPlan(const TQueryCtx& query_ctx, std::string* explain_string) {
  // The Java method returns a String here, not serialized bytes, so the output is a std::string
  // and no Thrift structure is read back. ShowCreateTable works the same way.
  return JniUtil::CallJniMethod(fe_, get_explain_plan_id_, query_ctx, explain_string);
}

Status JniFrontend::UpdateCatalogCache(const TUpdateCatalogCacheRequest& request,
                                       TUpdateCatalogCacheResponse* response) {
  return JniUtil::CallJniMethod(fe_, update_catalog_cache_id_, request, response);
}

Status JniFrontend::GetDataSrcMetadata(const std::string* pattern, TGetDataSrcsResult* result) {
  TGetDataSrcsParams params;
  if (pattern != nullptr) params.__set_pattern(*pattern);
  return JniUtil::CallJniMethod(fe_, get_data_src_metadata_id_, params, result);
}

Status JniFrontend::GetStats(const TShowStatsParams& params, TResultSet* result) {
  return JniUtil::CallJniMethod(fe_, get_stats_id_, params, result);
}

Status JniFrontend::GetFunctions(TFunctionType::type fn_type, const std::string& db,
                                 const std::string* pattern, const TSessionState* session,
                                 TGetFunctionsResult* functions) {
  TGetFunctionsParams params;
  params.__set_type(fn_type);
  params.__set_db(db);
  if (pattern != nullptr) params.__set_pattern(*pattern);
  if (session != nullptr) params.__set_session(*session);
  return JniUtil::CallJniMethod(fe_, get_functions_id_, params, functions);
}

Status JniFrontend::DescribeTable(const TDescribeTableParams& params,
                                  TDescribeTableResult* response) {
  return JniUtil::CallJniMethod(fe_, describe_table_id_, params, response);
}

Status JniFrontend::ShowCreateTable(const TTableName& table_name, std::string* response) {
  return JniUtil::CallJniMethod(fe_, show_create_table_id_, table_name, response);
}

Status JniFrontend::GetCatalogObject(const TCatalogObject& request, TCatalogObject* response) {
  return JniUtil::CallJniMethod(fe_, get_catalog_object_id_, request, response);
}

Status JniFrontend::ExecHiveServer2MetadataOp(const TMetadataOpRequest& request,
                                              TResultSet* result) {
  return JniUtil::CallJniMethod(fe_, exec_hs2_metadata_op_id_, request, result);
}

Status JniFrontend::LoadData(const TLoadDataReq& load_data_request, TLoadDataResp* response) {
  // The Java method behind this ID is named loadTableData, so a search for LoadData on the Java
  // side will not find it by that exact name.
  return JniUtil::CallJniMethod(fe_, load_table_data_id_, load_data_request, response);
}

}  // namespace orvex
