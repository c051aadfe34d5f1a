// Copyright (c) the Orvex developers.

#include "runtime/hbase-table-factory.h"

#include <glog/logging.h>

#include "runtime/hbase-table.h"
#include "util/jni-util.h"

namespace orvex {

// Builds the shared Java configuration and thread pool through static factory methods and opens
// table handles on them. Init works on local variables and stores them in conf_ and executor_ only
// after its last step has succeeded, so a non-null conf_ means that setup is complete. GetTable
// passes both to a new handle. The state is static, so destroying an instance releases it for the
// whole process, after which Init can build it again.
jobject HBaseTableFactory::conf_ = nullptr;
jobject HBaseTableFactory::executor_ = nullptr;
jmethodID HBaseTableFactory::executor_shutdown_id_ = nullptr;

namespace {

// Calls the static factory method 'method' of 'class_name' and makes a
// global reference of what it returns.
Status CallStaticFactory(JNIEnv* env, const char* class_name, const char* method,
                         const char* signature, jobject* global) {
  // The frame frees the class and the returned object on each return path, so only the global
  // reference outlives the call.
  JniLocalFrame frame;
  RETURN_IF_ERROR(frame.push(env));
  jclass cl = env->FindClass(class_name);
  RETURN_ERROR_IF_EXC(env);
  jmethodID id = env->GetStaticMethodID(cl, method, signature);
  RETURN_ERROR_IF_EXC(env);
  jobject local = env->CallStaticObjectMethod(cl, id);
  RETURN_ERROR_IF_EXC(env);
  if (local == nullptr) {
    return Status(std::string(class_name) + "." + method + " returned null");
  }
  *global = env->NewGlobalRef(local);
  RETURN_ERROR_IF_EXC(env);
  if (*global == nullptr) return Status("couldn't make a global reference");
  return Status::OK;
}

}  // namespace

Status HBaseTableFactory::Init() {
  if (conf_ != nullptr) return Status::OK;
  JNIEnv* env = getJNIEnv();
  if (env == nullptr) return Status("Failed to get/create JVM");

  jobject conf = nullptr;
  jobject executor = nullptr;
  // From here errors are gathered in status instead of returned at once, because an early return
  // would skip the cleanup that frees conf and executor.
  Status status = CallStaticFactory(env, "org/apache/hadoop/hbase/HBaseConfiguration",
      "create", "()Lorg/apache/hadoop/conf/Configuration;", &conf);
  if (status.ok()) {
    status = CallStaticFactory(env, "java/util/concurrent/Executors", "newCachedThreadPool",
        "()Ljava/util/concurrent/ExecutorService;", &executor);
  }
  if (status.ok()) {
    JniLocalFrame frame;
    status = frame.push(env);
    if (status.ok()) {
      jclass executor_service = env->FindClass("java/util/concurrent/ExecutorService");
      status = JniUtil::GetJniExceptionMsg(env);
      if (status.ok()) {
        executor_shutdown_id_ =
            env->GetMethodID(executor_service, "shutdownNow", "()Ljava/util/List;");
        status = JniUtil::GetJniExceptionMsg(env);
      }
    }
  }
  // Class references that a failed InitJNI has already made stay in HBaseTable, and the next
  // attempt reuses them.
  if (status.ok()) status = HBaseTable::InitJNI();
  if (!status.ok()) {
    // A later Init starts again from nothing.
    if (conf != nullptr) env->DeleteGlobalRef(conf);
    if (executor != nullptr) {
      // The ID is still null when a first Init failed before the lookup; the pool is then released
      // without a shutdown call.
      if (executor_shutdown_id_ != nullptr) {
        jobject tasks = env->CallObjectMethod(executor, executor_shutdown_id_);
        JniUtil::GetJniExceptionMsg(env).IgnoreError();  // Init's own error is the one to report.
        if (tasks != nullptr) env->DeleteLocalRef(tasks);
      }
      env->DeleteGlobalRef(executor);
    }
    return status;
  }
  conf_ = conf;
  executor_ = executor;
  return Status::OK;
}

HBaseTableFactory::~HBaseTableFactory() {
  // Without Init there is nothing to release, and no reason to start a JVM.
  if (conf_ == nullptr && executor_ == nullptr) return;
  JNIEnv* env = getJNIEnv();
  if (env == nullptr) return;
  if (conf_ != nullptr) {
    env->DeleteGlobalRef(conf_);
    conf_ = nullptr;
  }
  if (executor_ != nullptr && executor_shutdown_id_ != nullptr) {
    // shutdownNow interrupts running tasks and returns the ones that never started; that list is
    // dropped.
    jobject tasks = env->CallObjectMethod(executor_, executor_shutdown_id_);
    Status status = JniUtil::GetJniExceptionMsg(env);
    if (!status.ok()) LOG(WARNING) << "Shutting the HBase thread pool down: " << status.GetErrorMsg();
    if (tasks != nullptr) env->DeleteLocalRef(tasks);
    env->DeleteGlobalRef(executor_);
    executor_ = nullptr;
  }
}

Status HBaseTableFactory::GetTable(const std::string& table_name,
                                   std::unique_ptr<HBaseTable>* hbase_table) {
  // After a teardown conf_ is null here, and the handle's Init turns that into an error. The reset
  // destroys the handle held before, which must already be closed.
  hbase_table->reset(new HBaseTable(table_name, conf_, executor_));
  return (*hbase_table)->Init();
}

}  // namespace orvex
