// Copyright (c) the Orvex developers.

#include "exec/external-data-source-executor.h"

#include <mutex>

#include <glog/logging.h>

#include "runtime/lib-cache.h"
#include "util/jni-util.h"

namespace orvex {

namespace {

// Drives one Java wrapper object over JNI on behalf of a scan. Init fetches the jar through the
// library cache, resolves the wrapper class once per process, and constructs the Java object,
// which is then pinned by a global reference. Open, GetNext and Close share one template that
// sends a parameter struct and fills a result struct. The calls must run Init, then Open and
// GetNext, then Close, which drops the reference and makes the executor uninitialised again.
constexpr const char* WRAPPER_CLASS = "com/halvane/orvex/extdatasource/ExternalDataSourceExecutor";

// Guards the five values below. A non-null wrapper_class also marks the method ids as resolved.
std::mutex wrapper_lock;
jclass wrapper_class = nullptr;
jmethodID wrapper_ctor = nullptr;
jmethodID wrapper_open = nullptr;
jmethodID wrapper_get_next = nullptr;
jmethodID wrapper_close = nullptr;

// The names come from the data source's definition in the catalog, which
// anyone allowed to create one writes.
Status JavaArgument(JNIEnv* env, const char* what, const std::string& value, jstring* out) {
  // On failure the message names the argument: with 'what' as "class name" it starts "The data
  // source's class name cannot be passed to Java: ".
  Status status = JniUtil::Utf8ToJavaString(env, value, out);
  if (status.ok()) return status;
  return Status(std::string("The data source's ") + what + " cannot be passed to Java: " +
                status.GetErrorMsg());
}

}  // namespace

ExternalDataSourceExecutor::ExternalDataSourceExecutor() {}

ExternalDataSourceExecutor::~ExternalDataSourceExecutor() {
  // CHECK aborts in release builds too. A global reference left behind would keep the Java object
  // from being collected.
  CHECK(!is_initialized_) << "an initialised data-source executor must be closed first";
}

Status ExternalDataSourceExecutor::ResolveJavaClass(JNIEnv* env) {
  // Held for the whole lookup, so concurrent first calls resolve the class once and the later ones
  // find it set.
  std::lock_guard<std::mutex> l(wrapper_lock);
  if (wrapper_class != nullptr) return Status::OK;
  JniLocalFrame frame;
  RETURN_IF_ERROR(frame.push(env));
  jclass cl = env->FindClass(WRAPPER_CLASS);
  RETURN_ERROR_IF_EXC(env);
  jmethodID ctor = nullptr, open = nullptr, get_next = nullptr, close = nullptr;
  // The constructor takes three strings; the other methods take a byte array and return one. A
  // signature that differs from the Java method's makes the lookup fail.
  JniMethodDescriptor methods[] = {
      {"<init>", "(Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;)V", &ctor},
      {"open", "([B)[B", &open},
      {"getNext", "([B)[B", &get_next},
      {"close", "([B)[B", &close},
  };
  for (JniMethodDescriptor& method : methods) {
    RETURN_IF_ERROR(JniUtil::LoadJniMethod(env, cl, &method));
  }
  // Kept for the life of the process, like the other classes the daemon
  // calls; the method ids stay valid while the class is referenced.
  jclass global = nullptr;
  RETURN_IF_ERROR(JniUtil::GetGlobalClassRef(env, WRAPPER_CLASS, &global));
  // Stored only after every step that can fail, so an early return leaves wrapper_class null and
  // the next call starts over.
  wrapper_ctor = ctor;
  wrapper_open = open;
  wrapper_get_next = get_next;
  wrapper_close = close;
  wrapper_class = global;
  return Status::OK;
}

Status ExternalDataSourceExecutor::Init(const std::string& jar_path,
                                        const std::string& class_name,
                                        const std::string& api_version) {
  CHECK(!is_initialized_) << "data-source executor initialised twice";
  LibCache* lib_cache = LibCache::instance();
  if (lib_cache == nullptr) return Status("The library cache is not initialised.");
  std::string local_path;
  RETURN_IF_ERROR(lib_cache->GetLocalLibPath(jar_path, LibCache::TYPE_JAR, &local_path));

  JNIEnv* env = getJNIEnv();
  if (env == nullptr) return Status("Failed to get/create JVM");
  RETURN_IF_ERROR(ResolveJavaClass(env));
  {
    // Each executor copies the handles, so its later calls need no lock.
    std::lock_guard<std::mutex> l(wrapper_lock);
    java_class_ = wrapper_class;
    ctor_method_ = wrapper_ctor;
    open_method_ = wrapper_open;
    get_next_method_ = wrapper_get_next;
    close_method_ = wrapper_close;
  }

  // The strings and the new object are local references of this call only.
  JniLocalFrame frame;
  RETURN_IF_ERROR(frame.push(env));
  jstring jar_arg = nullptr;
  jstring class_arg = nullptr;
  jstring version_arg = nullptr;
  // Java receives the path of the cached local copy, not 'jar_path'. The argument order must match
  // the constructor: jar, class, version.
  RETURN_IF_ERROR(JavaArgument(env, "jar path", local_path, &jar_arg));
  RETURN_IF_ERROR(JavaArgument(env, "class name", class_name, &class_arg));
  RETURN_IF_ERROR(JavaArgument(env, "API version", api_version, &version_arg));
  jobject executor = env->NewObject(java_class_, ctor_method_, jar_arg, class_arg, version_arg);
  RETURN_ERROR_IF_EXC(env);
  // A plain global reference, not one of JniUtil's registry: this one is
  // deleted again in Close, once per scan.
  java_executor_ = env->NewGlobalRef(executor);
  RETURN_ERROR_IF_EXC(env);
  // NewGlobalRef answers null when memory runs out.
  if (java_executor_ == nullptr) return Status("Failed to create a global JNI reference.");
  // Set last: after any earlier return the destructor's check still passes and CallJniMethod still
  // refuses to run.
  is_initialized_ = true;
  return Status::OK;
}

template <typename Params, typename Result>
Status ExternalDataSourceExecutor::CallJniMethod(jmethodID method, const Params& params,
                                                 Result* result) {
  CHECK(is_initialized_) << "data-source executor used before Init";
  return JniUtil::CallJniMethod(java_executor_, method, params, result);
}

Status ExternalDataSourceExecutor::Open(const extdatasource::TOpenParams& params,
                                        extdatasource::TOpenResult* result) {
  return CallJniMethod(open_method_, params, result);
}

Status ExternalDataSourceExecutor::GetNext(const extdatasource::TGetNextParams& params,
                                           extdatasource::TGetNextResult* result) {
  return CallJniMethod(get_next_method_, params, result);
}

Status ExternalDataSourceExecutor::Close(const extdatasource::TCloseParams& params,
                                         extdatasource::TCloseResult* result) {
  // A failed Java close does not return early; the cleanup below still runs and adds its errors to
  // this status. A second Close aborts inside CallJniMethod.
  Status status = CallJniMethod(close_method_, params, result);
  JNIEnv* env = getJNIEnv();
  if (env == nullptr) {
    status.AddErrorMsg("Failed to get/create JVM");
  } else {
    env->DeleteGlobalRef(java_executor_);
    status.AddError(JniUtil::GetJniExceptionMsg(env));
  }
  java_executor_ = nullptr;
  is_initialized_ = false;
  return status;
}

}  // namespace orvex
