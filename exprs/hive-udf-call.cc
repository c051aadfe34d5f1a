// Copyright (c) the Orvex developers.

#include "exprs/hive-udf-call.h"

#include <cstring>
#include <mutex>

#include <glog/logging.h>

#include "generated/Exprs_types.h"
#include "generated/Frontend_types.h"
#include "gutil/strings/substitute.h"
#include "runtime/lib-cache.h"
#include "runtime/runtime-state.h"
#include "util/bit-util.h"
#include "util/jni-util.h"

using strings::Substitute;

namespace orvex {

namespace {

constexpr const char* kExecutorClass = "com/halvane/orvex/hive/executor/UdfExecutor";

// The types whose slot form the executor reads and writes.
bool HasJavaPath(PrimitiveType type) {
  switch (type) {
    case TYPE_BOOLEAN:
    case TYPE_TINYINT:
    case TYPE_SMALLINT:
    case TYPE_INT:
    case TYPE_BIGINT:
    case TYPE_FLOAT:
    case TYPE_DOUBLE:
    case TYPE_TIMESTAMP:
    case TYPE_STRING:
      return true;
    default:
      return false;
  }
}

// The executor class, resolved once per process: one global reference
// serves every node, instead of one more per prepared node.
Status ExecutorClass(JNIEnv* env, jclass* cl) {
  static std::mutex lock;
  static jclass executor_cl = nullptr;
  std::lock_guard<std::mutex> l(lock);
  if (executor_cl == nullptr) {
    RETURN_IF_ERROR(JniUtil::GetGlobalClassRef(env, kExecutorClass, &executor_cl));
  }
  *cl = executor_cl;
  return Status::OK;
}

}  // namespace

HiveUdfCall::HiveUdfCall(const TExprNode& node) : Expr(node), jni_context_(new JniContext) {
  DCHECK_EQ(node.node_type, TExprNodeType::FUNCTION_CALL);
  DCHECK_EQ(node.fn.binary_type, TFunctionBinaryType::HIVE);
  binds_own_fn_ = true;
}

HiveUdfCall::~HiveUdfCall() {
  JniContext* jni = jni_context_.get();
  if (jni->executor == nullptr) return;
  JNIEnv* env = getJNIEnv();
  if (env == nullptr) {
    // The executor is never called again, so the buffers can go all the
    // same; its own memory stays with the JVM.
    VLOG(1) << "Could not close the Hive UDF executor: no JNIEnv";
    return;
  }
  env->CallNonvirtualVoidMethod(jni->executor, jni->cl, jni->close_id);
  // The exception is taken before the reference is deleted: no JNI call may
  // run with one pending.
  Status status = JniUtil::GetJniExceptionMsg(env);
  if (!status.ok()) VLOG(1) << "Closing the Hive UDF executor: " << status.GetErrorMsg();
  env->DeleteGlobalRef(jni->executor);
  jni->executor = nullptr;
}

int HiveUdfCall::input_buffer_size() const { return jni_context_->input_values_buffer_size; }

Status HiveUdfCall::Prepare(RuntimeState* state, const RowDescriptor& row_desc) {
  RETURN_IF_ERROR(PrepareChildren(state, row_desc));
  runtime_state_ = state;
  state_ = state;
  // The executor has no way to read or write other types; say so before it
  // is built.
  for (const Expr* child : children_) {
    if (!HasJavaPath(child->type().type)) {
      return Status(Substitute("Hive UDF class=$0 cannot take an argument of type $1",
                               fn_.scalar_fn.symbol, child->type().DebugString()));
    }
  }
  if (!HasJavaPath(type_.type)) {
    return Status(Substitute("Hive UDF class=$0 cannot return type $1", fn_.scalar_fn.symbol,
                             type_.DebugString()));
  }
  if (LibCache::instance() == nullptr) return Status("The library cache is not initialised");
  std::string local_path;
  RETURN_IF_ERROR(
      LibCache::instance()->GetLocalLibPath(fn_.hdfs_location, LibCache::TYPE_JAR, &local_path));

  JNIEnv* env = getJNIEnv();
  if (env == nullptr) return Status("Failed to get/create JVM");
  JniContext* jni = jni_context_.get();
  RETURN_IF_ERROR(ExecutorClass(env, &jni->cl));
  jmethodID ctor = env->GetMethodID(jni->cl, "<init>", "([B)V");
  RETURN_ERROR_IF_EXC(env);
  jni->evaluate_id = env->GetMethodID(jni->cl, "evaluate", "()V");
  RETURN_ERROR_IF_EXC(env);
  jni->close_id = env->GetMethodID(jni->cl, "close", "()V");
  RETURN_ERROR_IF_EXC(env);

  THiveUdfExecutorCtorParams params;
  params.fn = fn_;
  params.local_location = local_path;
  input_byte_offsets_.clear();
  int offset = 0;
  for (const Expr* child : children_) {
    params.input_byte_offsets.push_back(offset);
    input_byte_offsets_.push_back(offset);
    offset = BitUtil::RoundUp(offset + child->type().GetSlotSize(), 8);
  }
  jni->input_values_buffer.reset(new uint8_t[offset]());
  jni->input_values_buffer_size = offset;
  jni->input_nulls_buffer.reset(new uint8_t[children_.size()]());
  jni->output_value_buffer.reset(new uint8_t[type_.GetSlotSize()]());
  params.input_buffer_ptr = reinterpret_cast<int64_t>(jni->input_values_buffer.get());
  params.input_nulls_ptr = reinterpret_cast<int64_t>(jni->input_nulls_buffer.get());
  params.output_buffer_ptr = reinterpret_cast<int64_t>(jni->output_value_buffer.get());
  params.output_null_ptr = reinterpret_cast<int64_t>(&jni->output_null_value);

  JniLocalFrame frame;
  RETURN_IF_ERROR(frame.push(env));
  jbyteArray params_bytes;
  RETURN_IF_ERROR(SerializeThriftMsg(env, &params, &params_bytes));
  jobject executor = env->NewObject(jni->cl, ctor, params_bytes);
  RETURN_ERROR_IF_EXC(env);
  // Owned by this node alone and deleted by its destructor, so not
  // registered with the bridge's process-wide references.
  jni->executor = env->NewGlobalRef(executor);
  RETURN_ERROR_IF_EXC(env);
  if (jni->executor == nullptr) return Status("couldn't make a global reference");
  compute_fn_ = Evaluate;
  return Status::OK;
}

void* HiveUdfCall::Evaluate(Expr* e, TupleRow* row) {
  HiveUdfCall* call = static_cast<HiveUdfCall*>(e);
  JniContext* jni = call->jni_context_.get();
  JNIEnv* env = getJNIEnv();
  if (env == nullptr) {
    // Not a NULL of the data: the function was not run at all, so the
    // query must not go on as if it had answered.
    VLOG(1) << "Could not get JNIEnv.";
    call->runtime_state_->set_query_status("Could not get JNIEnv.");
    return nullptr;
  }
  for (int i = 0; i < static_cast<int>(call->children_.size()); ++i) {
    Expr* child = call->children_[i];
    void* value = child->GetValue(row);
    if (value == nullptr) {
      jni->input_nulls_buffer[i] = 1;
    } else {
      jni->input_nulls_buffer[i] = 0;
      memcpy(jni->input_values_buffer.get() + call->input_byte_offsets_[i], value,
             child->type().GetSlotSize());
    }
  }
  env->CallNonvirtualVoidMethod(jni->executor, jni->cl, jni->evaluate_id);
  if (env->ExceptionCheck()) {
    Status status = JniUtil::GetJniExceptionMsg(env);
    call->ReportRowError(Substitute("Hive UDF path=$0 class=$1 failed due to: $2",
                                    call->fn_.hdfs_location, call->fn_.scalar_fn.symbol,
                                    status.GetErrorMsg()));
    return nullptr;
  }
  if (jni->output_null_value != 0) return nullptr;
  return jni->output_value_buffer.get();
}

void HiveUdfCall::ReportRowError(const std::string& msg) {
  runtime_state_->LogError(msg);
  if (runtime_state_->abort_on_error()) runtime_state_->set_query_status(msg);
}

std::string HiveUdfCall::DebugString() const {
  return "HiveUdfCall(hdfs_location=" + fn_.hdfs_location + " classname=" +
         fn_.scalar_fn.symbol + " " + Expr::DebugString() + ")";
}

}  // namespace orvex
