// Copyright (c) the Orvex developers.

#include "service/morrow.h"

#include <cstdlib>
#include <string>
#include <vector>

#include <glog/logging.h>

#include "codegen/llvm-codegen.h"
#include "runtime/exec-env.h"
#include "util/object-pool.h"
#include "exprs/expr.h"
#include "generated/Exprs_types.h"
#include "generated/Frontend_types.h"
#include "generated/OrvexInternalService_types.h"
#include "generated/Results_types.h"
#include "runtime/descriptors.h"
#include "runtime/mem-tracker.h"
#include "runtime/runtime-state.h"
#include "util/jni-util.h"

namespace orvex {

namespace {

// Throws InternalException with the status's message; the caller returns
// null at once.
void ThrowInternal(JNIEnv* env, const Status& status) {
  if (env->ExceptionCheck()) return;
  env->ThrowNew(JniUtil::internal_exc_class(), status.GetErrorMsg().c_str());
}

// The bytes a folded value holds beyond its fixed-size part.
int64_t ValueBytes(const TColumnValue& value) {
  int64_t bytes = 0;
  if (value.__isset.string_val) bytes += static_cast<int64_t>(value.string_val.size());
  if (value.__isset.binary_val) bytes += static_cast<int64_t>(value.binary_val.size());
  return bytes;
}

Status EvalConstExprs(const TExprBatch& expr_batch, const TQueryCtx& query_ctx,
                      TResultRow* result) {
  if (ExecEnv::GetInstance() == nullptr) {
    return Status("Constant folding needs the back end's runtime (NativeFeTestInit)");
  }
  RuntimeState state(query_ctx);
  ObjectPool pool;
  // The client's own memory limit bounds what its constants may take during
  // planning; without one the limits of execution (the process's) apply.
  const TQueryOptions& options = query_ctx.request.query_options;
  int64_t limit = options.__isset.mem_limit && options.mem_limit > 0 ? options.mem_limit : -1;
  TUniqueId no_query_id;
  no_query_id.hi = 0;
  no_query_id.lo = 0;
  RETURN_IF_ERROR(state.InitMemTrackers(no_query_id, nullptr, limit));

  std::vector<Expr*> exprs;
  RowDescriptor row_desc;
  for (const TExpr& texpr : expr_batch.exprs) {
    Expr* root = nullptr;
    RETURN_IF_ERROR(Expr::CreateExprTree(&pool, texpr, &root));
    RETURN_IF_ERROR(Expr::Prepare(root, &state, row_desc, true));
    exprs.push_back(root);
  }
  if (state.codegen() != nullptr) state.codegen()->FinalizeModule().IgnoreError();

  struct Closer {
    std::vector<Expr*>* exprs;
    RuntimeState* state;
    size_t opened = 0;
    ~Closer() {
      for (size_t i = 0; i < opened; ++i) (*exprs)[i]->Close(state);
    }
  } closer{&exprs, &state};
  MemTracker* tracker = state.instance_mem_tracker();
  int64_t charged = 0;
  for (Expr* expr : exprs) {
    closer.opened++;
    RETURN_IF_ERROR(expr->Open(&state));
    TColumnValue value;
    expr->GetValue(nullptr, false, &value);
    RETURN_IF_ERROR(state.CheckQueryState());
    int64_t bytes = ValueBytes(value);
    if (bytes > 0 && tracker != nullptr) {
      if (!tracker->TryConsume(bytes)) {
        tracker->Release(charged);
        return state.SetMemLimitExceeded(tracker, bytes);
      }
      charged += bytes;
    }
    result->colVals.push_back(std::move(value));
  }
  if (tracker != nullptr) tracker->Release(charged);
  return Status::OK;
}

}  // namespace

void InitMorrow() {
  JNIEnv* env = getJNIEnv();
  if (env == nullptr) {
    LOG(ERROR) << "Failed to get/create JVM";
    exit(1);
  }
  JNINativeMethod natives[] = {
      {const_cast<char*>("NativeFeTestInit"), const_cast<char*>("()V"),
       reinterpret_cast<void*>(::Java_com_halvane_orvex_service_Morrow_NativeFeTestInit)},
      {const_cast<char*>("NativeEvalConstExprs"), const_cast<char*>("([B[B)[B"),
       reinterpret_cast<void*>(::Java_com_halvane_orvex_service_Morrow_NativeEvalConstExprs)},
      {const_cast<char*>("NativeCacheJar"), const_cast<char*>("([B)[B"),
       reinterpret_cast<void*>(::Java_com_halvane_orvex_service_Morrow_NativeCacheJar)},
      {const_cast<char*>("NativeLookupSymbol"), const_cast<char*>("([B)[B"),
       reinterpret_cast<void*>(::Java_com_halvane_orvex_service_Morrow_NativeLookupSymbol)},
      {const_cast<char*>("NativePrioritizeLoad"), const_cast<char*>("([B)[B"),
       reinterpret_cast<void*>(::Java_com_halvane_orvex_service_Morrow_NativePrioritizeLoad)},
  };
  jclass morrow = env->FindClass("com/halvane/orvex/service/Morrow");
  if (morrow != nullptr && !env->ExceptionCheck()) {
    env->RegisterNatives(morrow, natives, sizeof(natives) / sizeof(natives[0]));
  }
  EXIT_IF_EXC(env);
  if (morrow == nullptr) {
    LOG(ERROR) << "Cannot find the class com/halvane/orvex/service/Morrow";
    exit(1);
  }
  env->DeleteLocalRef(morrow);
}

}  // namespace orvex

using orvex::Status;

extern "C" {

JNIEXPORT void JNICALL Java_com_halvane_orvex_service_Morrow_NativeFeTestInit(JNIEnv* env,
                                                                              jclass caller) {
  // The support library's own start-up comes with the library; inside a
  // daemon the runtime already exists.
  CHECK(orvex::ExecEnv::GetInstance() == nullptr) << "This should only be called once from the FE";
  orvex::ThrowInternal(env, Status("Not implemented yet: NativeFeTestInit", true));
}

JNIEXPORT jbyteArray JNICALL Java_com_halvane_orvex_service_Morrow_NativeEvalConstExprs(
    JNIEnv* env, jclass caller, jbyteArray thrift_expr_batch, jbyteArray thrift_query_ctx) {
  orvex::TExprBatch expr_batch;
  orvex::TQueryCtx query_ctx;
  // A structure read only in part would fold something other than what the
  // planner sent.
  if (!orvex::DeserializeThriftMsg(env, thrift_expr_batch, &expr_batch, true).ok()) {
    orvex::ThrowInternal(env, Status("couldn't deserialize TExprBatch", true));
    return nullptr;
  }
  if (!orvex::DeserializeThriftMsg(env, thrift_query_ctx, &query_ctx, true).ok()) {
    orvex::ThrowInternal(env, Status("couldn't deserialize TQueryCtx", true));
    return nullptr;
  }
  if (env->PushLocalFrame(10) != 0) {
    orvex::ThrowInternal(env, orvex::JniUtil::GetJniExceptionMsg(env));
    return nullptr;
  }
  orvex::TResultRow result;
  Status status = orvex::EvalConstExprs(expr_batch, query_ctx, &result);
  jbyteArray result_bytes = nullptr;
  if (status.ok()) status = orvex::SerializeThriftMsg(env, &result, &result_bytes);
  if (!status.ok()) {
    env->PopLocalFrame(nullptr);
    orvex::ThrowInternal(env, status);
    return nullptr;
  }
  return static_cast<jbyteArray>(env->PopLocalFrame(result_bytes));
}

JNIEXPORT jbyteArray JNICALL Java_com_halvane_orvex_service_Morrow_NativeCacheJar(
    JNIEnv* env, jclass caller, jbyteArray thrift_cache_jar) {
  orvex::ThrowInternal(env, Status("Not implemented yet: NativeCacheJar", true));
  return nullptr;
}

JNIEXPORT jbyteArray JNICALL Java_com_halvane_orvex_service_Morrow_NativeLookupSymbol(
    JNIEnv* env, jclass caller, jbyteArray thrift_symbol_lookup) {
  orvex::ThrowInternal(env, Status("Not implemented yet: NativeLookupSymbol", true));
  return nullptr;
}

JNIEXPORT jbyteArray JNICALL Java_com_halvane_orvex_service_Morrow_NativePrioritizeLoad(
    JNIEnv* env, jclass caller, jbyteArray thrift_prioritize_load) {
  orvex::ThrowInternal(env, Status("Not implemented yet: NativePrioritizeLoad", true));
  return nullptr;
}

}  // extern "C"
