// Copyright (c) the Orvex developers.

#include "scheduling/request-pool-service.h"

#include <cstdlib>

#include <gflags/gflags.h>
#include <glog/logging.h>

#include "util/jni-util.h"
#include "util/parse-util.h"

// The help texts name the flag as operators of earlier releases knew it;
// the flag itself is --fair_scheduler_allocation_path.
DEFINE_string(fair_scheduler_allocation_path, "",
              "Path to the fair scheduler allocation file (fair-scheduler.xml).");
DEFINE_string(ruvel_site_path, "",
              "Path to the Ruvel configuration file (ruvel-site.xml). If set, "
              "fair_scheduler_allocation_path must also be set.");
DEFINE_int64(default_pool_max_requests, 20,
             "Maximum number of concurrent outstanding requests allowed to run before queueing "
             "incoming requests. A negative value indicates no limit. 0 indicates no requests "
             "will be admitted. Ignored if fair_scheduler_config_path and ruvel_site_path are "
             "set.");
// Parsed once, when the service is constructed; the two count limits are read again on each
// configuration lookup.
DEFINE_string(default_pool_mem_limit, "",
              "Maximum amount of memory that all outstanding requests in this pool may use "
              "before new requests to this pool are queued. Specified as a number of bytes "
              "('<int>[bB]?'), megabytes ('<float>[mM]'), gigabytes ('<float>[gG]'), or "
              "percentage of the physical memory ('<int>%'). 0 or not setting indicates no "
              "limit. Defaults to bytes if no unit is given. Ignored if "
              "fair_scheduler_config_path and ruvel_site_path are set.");
DEFINE_int64(default_pool_max_queued, 50,
             "Maximum number of requests allowed to be queued before rejecting requests. A "
             "negative value or 0 indicates requests will always be rejected once the maximum "
             "number of concurrent requests are executing. Ignored if "
             "fair_scheduler_config_path and ruvel_site_path are set.");
// Applies to pools from the flags and to pools from the configuration files alike, by reporting a
// limit of -1.
DEFINE_bool(disable_pool_mem_limits, false, "Disables all per-pool mem limits.");
DEFINE_bool(disable_pool_max_requests, false,
            "Disables all per-pool limits on the maximum number of running requests.");

DECLARE_bool(enable_rm);
DECLARE_string(principal);
DECLARE_bool(enable_ldap_auth);

namespace orvex {

namespace {

// JNI's FindClass takes the name with slashes, not dots.
const char* kPoolServiceClass = "com/halvane/orvex/util/RequestPoolService";

// Ends the process with status 1 after flushing, since buffered log lines could otherwise be lost.
// Callers rely on it not returning and have no error path after it.
[[noreturn]] void ExitWithError(const std::string& message) {
  LOG(ERROR) << message;
  google::FlushLogFiles(google::GLOG_INFO);
  exit(1);
}

}  // namespace

// A negative parse result means the text was not understood; the error quotes the text and
// '*bytes' is left alone. Zero is stored as -1, the value that stands for no limit, so "0" gives
// -1 and "1024" gives 1024.
Status RequestPoolService::ParseDefaultPoolMemLimit(const std::string& value, int64_t* bytes) {
  bool is_percent = false;
  int64_t parsed = ParseUtil::ParseMemSpec(value, &is_percent);
  if (parsed < 0) {
    return Status("Unable to parse default pool mem limit from '" + value + "'.");
  }
  *bytes = parsed == 0 ? -1 : parsed;
  return Status::OK;
}

// Picks the source of pool settings for the life of the service. With neither path set there is
// one pool, built from flags, and no Java object is created; with either path set, lookups go to
// the Java service. A setup error on either branch ends the process.
RequestPoolService::RequestPoolService() {
  if (FLAGS_fair_scheduler_allocation_path.empty() && FLAGS_ruvel_site_path.empty()) {
    if (FLAGS_enable_rm) {
      ExitWithError("If resource management is enabled, -fair_scheduler_allocation_path "
                    "is required.");
    }
    // Must be set before the GetPoolConfig call below, which would otherwise use Java references
    // that do not exist on this branch.
    use_flag_pools_ = true;
    Status status = ParseDefaultPoolMemLimit(FLAGS_default_pool_mem_limit, &flag_pool_mem_limit_);
    if (!status.ok()) ExitWithError(status.GetErrorMsg());
    TPoolConfigResult config;
    // Called to log the limits as lookups will report them, after the disable flags are applied.
    // Inside a constructor the call reaches this class's version, even when a subclass overrides
    // it. The flag branch returns only OK, so there is no error to handle.
    GetPoolConfig("default-pool", &config).IgnoreError();
    LOG(INFO) << "Request pools from flags: default-pool with max_requests="
              << config.max_requests << " max_queued=" << config.max_queued
              << " mem_limit=" << config.mem_limit;
    return;
  }
  InitJava();
  // Pool access follows the user name of the session, which without client
  // authentication is whatever the client says it is.
  if (FLAGS_principal.empty() && !FLAGS_enable_ldap_auth) {
    // A warning only: startup continues and pools are still resolved by the claimed name.
    LOG(WARNING) << "Request pool access rules are not enforced: clients are not "
                    "authenticated (neither Kerberos nor LDAP is configured), so any client "
                    "can claim any user name";
  }
}

// Creates the Java service and keeps what later calls need: its object, its class and the method
// ids. The order matters: class, method ids, constructor arguments, object, global references,
// then start().
void RequestPoolService::InitJava() {
  use_flag_pools_ = false;
  JNIEnv* env = getJNIEnv();
  if (env == nullptr) ExitWithError("Failed to get/create JVM");
  JniLocalFrame frame;
  Status status = frame.push(env);
  if (!status.ok()) ExitWithError(status.GetErrorMsg());
  jclass local_class = env->FindClass(kPoolServiceClass);
  // A JNI failure leaves an exception pending, and most JNI calls are not allowed until it is
  // dealt with, so it is checked right after the call.
  EXIT_IF_EXC(env);
  jmethodID start_id = nullptr;
  // Each entry pairs a Java name and signature with the place its id goes. The two lookup methods
  // take and return a byte array, while start's id stays local because it is used once, below.
  JniMethodDescriptor methods[] = {
      {"<init>", "(Ljava/lang/String;Ljava/lang/String;)V", &ctor_id_},
      {"start", "()V", &start_id},
      {"resolveRequestPool", "([B)[B", &resolve_pool_id_},
      {"getPoolConfig", "([B)[B", &get_pool_config_id_},
  };
  for (JniMethodDescriptor& method : methods) {
    status = JniUtil::LoadJniMethod(env, local_class, &method);
    if (!status.ok()) ExitWithError(status.GetErrorMsg());
  }
  jstring allocation_path = nullptr;
  status = JniUtil::Utf8ToJavaString(env, FLAGS_fair_scheduler_allocation_path, &allocation_path);
  if (!status.ok()) ExitWithError("--fair_scheduler_allocation_path: " + status.GetErrorMsg());
  jstring ruvel_site_path = nullptr;
  status = JniUtil::Utf8ToJavaString(env, FLAGS_ruvel_site_path, &ruvel_site_path);
  if (!status.ok()) ExitWithError("--ruvel_site_path: " + status.GetErrorMsg());
  // The arguments follow the order of the constructor's signature, allocation path first; both are
  // strings, so swapping them would go unnoticed by JNI.
  jobject service = env->NewObject(local_class, ctor_id_, allocation_path, ruvel_site_path);
  EXIT_IF_EXC(env);
  // Local references end with this native frame, but the service is called later and possibly from
  // other threads, so it needs a global one.
  status = JniUtil::LocalToGlobalRef(env, service, &pool_service_);
  if (!status.ok()) ExitWithError(status.GetErrorMsg());
  jobject class_ref = nullptr;
  // A global reference to the class keeps it from being unloaded, which would make the stored
  // method ids invalid.
  status = JniUtil::LocalToGlobalRef(env, local_class, &class_ref);
  if (!status.ok()) ExitWithError(status.GetErrorMsg());
  pool_service_class_ = static_cast<jclass>(class_ref);
  // Runs last, once the object and ids are stored, and its exceptions also end the process.
  env->CallVoidMethod(pool_service_, start_id);
  EXIT_IF_EXC(env);
}

Status RequestPoolService::ResolveRequestPool(const std::string& requested_pool,
                                              const std::string& user,
                                              TResolveRequestPoolResult* resolved_pool) {
  // The requested pool and the user play no part here: each request lands in default-pool with
  // access granted. The status inside the result is filled as well, since it is separate from the
  // Status returned.
  if (use_flag_pools_) {
    resolved_pool->__set_resolved_pool("default-pool");
    resolved_pool->__set_has_access(true);
    TStatus ok;
    ok.status_code = TStatusCode::OK;
    resolved_pool->__set_status(ok);
    return Status::OK;
  }
  TResolveRequestPoolParams params;
  params.__set_user(user);
  params.__set_requested_pool(requested_pool);
  return JniUtil::CallJniMethod(pool_service_, resolve_pool_id_, params, resolved_pool);
}

Status RequestPoolService::GetPoolConfig(const std::string& pool_name,
                                         TPoolConfigResult* pool_config) {
  // The pool name is ignored, so any name gets the same limits.
  if (use_flag_pools_) {
    pool_config->__set_max_requests(FLAGS_disable_pool_max_requests
                                        ? -1
                                        : FLAGS_default_pool_max_requests);
    pool_config->__set_mem_limit(FLAGS_disable_pool_mem_limits ? -1 : flag_pool_mem_limit_);
    pool_config->__set_max_queued(FLAGS_default_pool_max_queued);
    return Status::OK;
  }
  TPoolConfigParams params;
  params.__set_pool(pool_name);
  RETURN_IF_ERROR(JniUtil::CallJniMethod(pool_service_, get_pool_config_id_, params, pool_config));
  // The overrides come after the Java call because that call fills the result and would overwrite
  // them. A pool configured for 20 requests is then reported with -1. If the call fails, the error
  // is returned before this point.
  if (FLAGS_disable_pool_max_requests) pool_config->__set_max_requests(-1);
  if (FLAGS_disable_pool_mem_limits) pool_config->__set_mem_limit(-1);
  return Status::OK;
}

}  // namespace orvex
