// Copyright (c) the Orvex developers.

#include "runtime/hbase-table.h"

#include <glog/logging.h>

#include "udf/udf-internal.h"
#include "util/jni-util.h"

namespace orvex {

jclass HBaseTable::htable_cl_ = nullptr;
jmethodID HBaseTable::htable_ctor_ = nullptr;
jmethodID HBaseTable::htable_close_id_ = nullptr;
jmethodID HBaseTable::htable_get_scanner_id_ = nullptr;
jmethodID HBaseTable::htable_put_id_ = nullptr;
jclass HBaseTable::bytes_cl_ = nullptr;
jmethodID HBaseTable::bytes_to_bytes_id_ = nullptr;

namespace {

// HBase accepts only ASCII letters, digits and a few signs in table names.
// Anything else cannot name a table, and bytes that are not modified UTF-8
// must not reach NewStringUTF, so they are refused before Java sees them.
bool IsPlainAscii(const std::string& name) {
  for (char c : name) {
    if (c == '\0' || static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

void LogCloseError(UdfFragmentState* state, const std::string& msg) {
  if (state != nullptr) {
    state->LogError(msg);
  } else {
    LOG(WARNING) << msg;
  }
}

}  // namespace

HBaseTable::HBaseTable(const std::string& table_name, jobject conf, jobject executor)
  : table_name_(table_name), conf_(conf), executor_(executor) {}

HBaseTable::~HBaseTable() {
  // Every owner closes its handle on every path, error paths included; a
  // handle reaching here open is a fault of the owner, not of any input.
  DCHECK(htable_ == nullptr) << "Must call Close()";
  Close(nullptr);
}

Status HBaseTable::InitJNI() {
  JNIEnv* env = getJNIEnv();
  if (env == nullptr) return Status("Failed to get/create JVM");
  if (bytes_cl_ == nullptr) {
    RETURN_IF_ERROR(
        JniUtil::GetGlobalClassRef(env, "org/apache/hadoop/hbase/util/Bytes", &bytes_cl_));
  }
  bytes_to_bytes_id_ = env->GetStaticMethodID(bytes_cl_, "toBytes", "(Ljava/lang/String;)[B");
  RETURN_ERROR_IF_EXC(env);
  if (htable_cl_ == nullptr) {
    RETURN_IF_ERROR(
        JniUtil::GetGlobalClassRef(env, "org/apache/hadoop/hbase/client/HTable", &htable_cl_));
  }
  htable_ctor_ = env->GetMethodID(htable_cl_, "<init>",
      "(Lorg/apache/hadoop/conf/Configuration;[BLjava/util/concurrent/ExecutorService;)V");
  RETURN_ERROR_IF_EXC(env);
  htable_close_id_ = env->GetMethodID(htable_cl_, "close", "()V");
  RETURN_ERROR_IF_EXC(env);
  htable_get_scanner_id_ = env->GetMethodID(htable_cl_, "getScanner",
      "(Lorg/apache/hadoop/hbase/client/Scan;)Lorg/apache/hadoop/hbase/client/ResultScanner;");
  RETURN_ERROR_IF_EXC(env);
  htable_put_id_ = env->GetMethodID(htable_cl_, "put", "(Ljava/util/List;)V");
  RETURN_ERROR_IF_EXC(env);
  return Status::OK;
}

Status HBaseTable::Init() {
  JNIEnv* env = getJNIEnv();
  if (env == nullptr) return Status("Error creating JNIEnv");
  // A handle from a factory whose Init never succeeded (or was torn down).
  if (htable_ctor_ == nullptr || conf_ == nullptr) {
    return Status("The HBase table factory is not initialised");
  }
  if (!IsPlainAscii(table_name_)) {
    return Status("Illegal HBase table name: only ASCII letters, digits and '_', '-', '.', ':' "
                  "are allowed");
  }
  JniLocalFrame frame;
  RETURN_IF_ERROR(frame.push(env));
  jstring name = env->NewStringUTF(table_name_.c_str());
  RETURN_ERROR_IF_EXC(env);
  jobject name_bytes = env->CallStaticObjectMethod(bytes_cl_, bytes_to_bytes_id_, name);
  RETURN_ERROR_IF_EXC(env);
  jobject htable = env->NewObject(htable_cl_, htable_ctor_, conf_, name_bytes, executor_);
  RETURN_ERROR_IF_EXC(env);
  // Owned by the handle alone and deleted by Close, so not registered with
  // the bridge's list of process-wide references.
  htable_ = env->NewGlobalRef(htable);
  RETURN_ERROR_IF_EXC(env);
  if (htable_ == nullptr) return Status("couldn't make a global reference");
  return Status::OK;
}

void HBaseTable::Close(UdfFragmentState* state) {
  if (htable_ == nullptr) return;
  JNIEnv* env = getJNIEnv();
  if (env == nullptr) {
    LogCloseError(state, "HBaseTable::Close(): Error creating JNIEnv");
  } else {
    env->CallVoidMethod(htable_, htable_close_id_);
    Status status = JniUtil::GetJniExceptionMsg(env);
    if (!status.ok()) LogCloseError(state, status.GetErrorMsg());
    env->DeleteGlobalRef(htable_);
    status = JniUtil::GetJniExceptionMsg(env);
    if (!status.ok()) LogCloseError(state, status.GetErrorMsg());
  }
  htable_ = nullptr;
}

Status HBaseTable::GetResultScanner(const jobject& scan, jobject* result_scanner) {
  JNIEnv* env = getJNIEnv();
  if (env == nullptr) return Status("Error creating JNIEnv");
  if (htable_ == nullptr) return Status("HBase table " + table_name_ + " is not open");
  *result_scanner = env->CallObjectMethod(htable_, htable_get_scanner_id_, scan);
  RETURN_ERROR_IF_EXC(env);
  return Status::OK;
}

Status HBaseTable::Put(const jobject& puts_list) {
  JNIEnv* env = getJNIEnv();
  if (env == nullptr) return Status("Error creating JNIEnv");
  if (htable_ == nullptr) return Status("HBase table " + table_name_ + " is not open");
  env->CallVoidMethod(htable_, htable_put_id_, puts_list);
  RETURN_ERROR_IF_EXC(env);
  return Status::OK;
}

}  // namespace orvex
