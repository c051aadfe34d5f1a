// Copyright (c) the Orvex developers.

#include "service/morrow.h"

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gflags/gflags.h>
#include <glog/logging.h>

#include "codegen/llvm-codegen.h"
#include "common/init.h"
#include "runtime/exec-env.h"
#include "util/object-pool.h"
#include "exec/catalog-op-executor.h"
#include "exprs/expr.h"
#include "generated/CatalogService_types.h"
#include "generated/Exprs_types.h"
#include "generated/Frontend_types.h"
#include "generated/OrvexInternalService_types.h"
#include "generated/Results_types.h"
#include "platform/hdfs/hdfs.h"
#include "runtime/descriptors.h"
#include "runtime/hdfs-fs-cache.h"
#include "runtime/lib-cache.h"
#include "runtime/mem-tracker.h"
#include "runtime/runtime-state.h"
#include "runtime/types.h"
#include "util/jni-util.h"
#include "util/network-util.h"
#include "util/symbols-util.h"

namespace orvex {

namespace {

// Throws InternalException with the status's message; the caller returns
// null at once.
void ThrowInternal(JNIEnv* env, const Status& status) {
  if (env->ExceptionCheck()) return;
  jclass internal = JniUtil::internal_exc_class();
  if (internal != nullptr) {
    env->ThrowNew(internal, status.GetErrorMsg().c_str());
    return;
  }
  // Before the bridge is set up (a native called ahead of NativeFeTestInit)
  // the class is found here, in the caller's JVM.
  jclass local = env->FindClass("com/halvane/orvex/common/InternalException");
  if (local == nullptr) {
    env->ExceptionClear();
    local = env->FindClass("java/lang/IllegalStateException");
    if (local == nullptr) return;  // the JVM's own error is pending
  }
  env->ThrowNew(local, status.GetErrorMsg().c_str());
  env->DeleteLocalRef(local);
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


// The natives need the process's runtime: inside a daemon it exists from the
// start, inside a plain Java process once NativeFeTestInit ran.
Status CheckRuntime(const char* native) {
  if (ExecEnv::GetInstance() == nullptr || LibCache::instance() == nullptr) {
    return Status(std::string(native) +
                  " needs the back end's runtime: call NativeFeTestInit first");
  }
  return Status::OK;
}

// The real location of the HDFS root 'root' (links resolved), kept for the
// last root asked about: it is the same for the life of a process, and
// resolving it costs a system call per path component on every lookup.
bool RealRoot(const std::string& root, std::string* real_root) {
  static std::mutex lock;
  static std::string cached_root;
  static std::string cached_real;
  {
    std::lock_guard<std::mutex> l(lock);
    if (!cached_root.empty() && cached_root == root) {
      *real_root = cached_real;
      return true;
    }
  }
  char real[PATH_MAX];
  if (realpath(root.c_str(), real) == nullptr) return false;
  std::lock_guard<std::mutex> l(lock);
  cached_root = root;
  cached_real = real;
  *real_root = cached_real;
  return true;
}

Status RefusedLocation(const std::string& location, const std::string& why) {
  return Status("Refused library location '" + location + "': " + why);
}

// Library locations come from the planner, i.e. from a user's CREATE
// FUNCTION. They may name only files of the default file system below its
// root: the library is copied and loaded (its constructors run) inside the
// daemon. Returns OK for a location that is fine as far as can be told here
// (a missing file is left to the library cache, which says so).
Status CheckLibraryLocation(const std::string& location) {
  if (location.find('\0') != std::string::npos) {
    return RefusedLocation(location, "it holds a NUL byte");
  }
  std::string path = location;
  size_t colon = path.find(':');
  size_t slash = path.find('/');
  if (colon != std::string::npos && (slash == std::string::npos || colon < slash)) {
    if (path.compare(0, colon, "hdfs") != 0) {
      return RefusedLocation(location, "only paths of the default HDFS file system can be read");
    }
    path.erase(0, colon + 1);
    if (path.compare(0, 2, "//") == 0) {
      size_t end = path.find('/', 2);
      std::string authority = path.substr(2, end == std::string::npos ? std::string::npos
                                                                       : end - 2);
      if (!authority.empty()) {
        return RefusedLocation(location, "it names the file system '" + authority +
                                             "'; only the default file system can be read");
      }
      path = end == std::string::npos ? "/" : path.substr(end);
    }
  }
  if (path.empty() || path[0] != '/') {
    return RefusedLocation(location, "it is not an absolute path");
  }
  for (size_t pos = 0; pos < path.size();) {
    size_t end = path.find('/', pos);
    if (end == std::string::npos) end = path.size();
    if (end - pos == 2 && path.compare(pos, 2, "..") == 0) {
      return RefusedLocation(location, "it has a '..' component");
    }
    pos = end + 1;
  }
  HdfsFsCache* fs_cache = HdfsFsCache::instance();
  hdfsFS fs = fs_cache == nullptr ? nullptr : fs_cache->GetDefaultConnection();
  if (fs == nullptr) return Status::OK;  // the library cache reports it
  std::unique_ptr<char, decltype(&free)> local(orvexHdfsLocalPath(fs, path.c_str()), &free);
  std::unique_ptr<char, decltype(&free)> root(orvexHdfsLocalPath(fs, "/"), &free);
  if (local == nullptr || root == nullptr) {
    return RefusedLocation(location, std::string("the HDFS layer refuses it: ") + strerror(errno));
  }
  std::string inside;
  if (!RealRoot(root.get(), &inside)) return Status::OK;
  char real_local[PATH_MAX];
  if (realpath(local.get(), real_local) == nullptr) return Status::OK;
  if (inside != "/") inside += "/";
  if (std::string(real_local).compare(0, inside.size(), inside) != 0) {
    return RefusedLocation(location, "a symbolic link leads out of the HDFS root");
  }
  return Status::OK;
}

// Reads the argument, runs 'fn' (params, result) and returns the serialized
// result. Bytes that do not read, a failure of 'fn' and a C++ exception
// (which must never unwind through the JVM's frames) all become
// InternalException and null.
template <class Params, class Result, class Fn>
jbyteArray RunNative(JNIEnv* env, jbyteArray bytes, const char* params_name, const Fn& fn) {
  Params params;
  // A structure read only in part would answer something other than what
  // the planner asked.
  if (!DeserializeThriftMsg(env, bytes, &params, true).ok()) {
    ThrowInternal(env, Status(std::string("couldn't deserialize ") + params_name, true));
    return nullptr;
  }
  Result result;
  jbyteArray result_bytes = nullptr;
  Status status;
  try {
    status = fn(params, &result);
    if (status.ok()) status = SerializeThriftMsg(env, &result, &result_bytes);
  } catch (const std::exception& e) {
    status = Status(std::string("Internal error: ") + e.what());
  }
  if (!status.ok()) {
    ThrowInternal(env, status);
    return nullptr;
  }
  return result_bytes;
}

Status CacheJar(const TCacheJarParams& params, TCacheJarResult* result) {
  RETURN_IF_ERROR(CheckRuntime("NativeCacheJar"));
  std::string local_path;
  Status status = CheckLibraryLocation(params.hdfs_location);
  if (status.ok()) {
    status = LibCache::instance()->GetLocalLibPath(params.hdfs_location, LibCache::TYPE_JAR,
                                                  &local_path);
  }
  status.ToThrift(&result->status);
  if (status.ok()) result->__set_local_path(local_path);
  return Status::OK;
}

Status PrioritizeLoad(const TPrioritizeLoadRequest& request,
                      TPrioritizeLoadResponse* response) {
  RETURN_IF_ERROR(CheckRuntime("NativePrioritizeLoad"));
  // The catalog-service call of the DDL path, without a planner: one
  // attempt on a leased connection, a broken one answered as an error
  // status and dropped.
  Status status = CatalogOpExecutor(ExecEnv::GetInstance(), nullptr).PrioritizeLoad(request, response);
  if (!status.ok()) {
    LOG(ERROR) << status.GetErrorMsg();
    status.SetTStatus(response);
  } else if (response->__isset.status && response->status.status_code != TStatusCode::OK) {
    LOG(ERROR) << Status(response->status).GetErrorMsg();
  }
  return Status::OK;
}

}  // namespace

Status ResolveSymbolLookup(const TSymbolLookupParams& params,
                           const std::vector<ColumnType>& arg_types,
                           TSymbolLookupResult* result) {
  LibCache::LibType type;
  switch (params.fn_binary_type) {
    case TFunctionBinaryType::BUILTIN:
    case TFunctionBinaryType::NATIVE:
      type = LibCache::TYPE_SO;
      break;
    case TFunctionBinaryType::IR:
      type = LibCache::TYPE_IR;
      break;
    case TFunctionBinaryType::HIVE:
      type = LibCache::TYPE_JAR;
      break;
    default:
      // The planner's request, not an invariant of ours: the caller hears of
      // it and the process serves on.
      return Status("Unknown function binary type " +
                    std::to_string(static_cast<int>(params.fn_binary_type)) +
                    " in a symbol lookup");
  }
  LibCache* cache = LibCache::instance();
  const bool builtin = params.fn_binary_type == TFunctionBinaryType::BUILTIN;
  Status refused = params.location.empty() && builtin ? Status::OK
                                                      : CheckLibraryLocation(params.location);
  if (!builtin) {
    Status status = refused;
    if (status.ok()) {
      cache->SetNeedsRefresh(params.location);
      std::string local_path;
      status = cache->GetLocalLibPath(params.location, type, &local_path);
    }
    if (!status.ok()) {
      result->__set_result_code(TSymbolLookupResultCode::BINARY_NOT_FOUND);
      result->__set_error_msg(status.GetErrorMsg());
      return Status::OK;
    }
  } else if (!refused.ok()) {
    // A built-in is never a missing binary; a location it must not read
    // leaves its symbol unfound.
    result->__set_result_code(TSymbolLookupResultCode::SYMBOL_NOT_FOUND);
    result->__set_error_msg(refused.GetErrorMsg());
    return Status::OK;
  }

  if (cache->CheckSymbolExists(params.location, type, params.symbol).ok()) {
    result->__set_result_code(TSymbolLookupResultCode::SYMBOL_FOUND);
    result->__set_symbol(params.symbol);
    return Status::OK;
  }
  if (SymbolsUtil::IsMangled(params.symbol)) {
    result->__set_result_code(TSymbolLookupResultCode::SYMBOL_NOT_FOUND);
    result->__set_error_msg("Could not find symbol '" + params.symbol + "' in: " +
                            params.location);
    return Status::OK;
  }

  ColumnType ret_type;
  if (params.__isset.ret_arg_type) {
    RETURN_IF_ERROR(ColumnType::FromThrift(params.ret_arg_type, false, &ret_type));
  }
  std::string symbol;
  std::string arg_text;
  switch (params.symbol_type) {
    case TSymbolType::UDF_EVALUATE: {
      symbol = SymbolsUtil::MangleUserFunction(params.symbol, arg_types, params.has_var_args,
                                               params.__isset.ret_arg_type ? &ret_type : nullptr);
      for (size_t i = 0; i < arg_types.size(); ++i) {
        if (i > 0) arg_text += ", ";
        arg_text += arg_types[i].DebugString();
      }
      break;
    }
    case TSymbolType::UDF_PREPARE:
    case TSymbolType::UDF_CLOSE:
      symbol = SymbolsUtil::ManglePrepareOrCloseFunction(params.symbol);
      arg_text =
          "orvex_udf::FunctionContext*, orvex_udf::FunctionContext::FunctionStateScope";
      break;
    default:
      return Status("Unknown symbol type " +
                    std::to_string(static_cast<int>(params.symbol_type)) +
                    " in a symbol lookup");
  }
  if (!symbol.empty() && cache->CheckSymbolExists(params.location, type, symbol).ok()) {
    result->__set_result_code(TSymbolLookupResultCode::SYMBOL_FOUND);
    result->__set_symbol(symbol);
    return Status::OK;
  }
  std::string msg = "Could not find function " + params.symbol + "(" + arg_text + ")";
  if (params.__isset.ret_arg_type) msg += " returns " + ret_type.DebugString();
  msg += " in: " + params.location;
  msg += params.__isset.ret_arg_type
             ? "\nCheck that function name, arguments, and return type are correct."
             : "\nCheck that symbol and argument types are correct.";
  result->__set_result_code(TSymbolLookupResultCode::SYMBOL_NOT_FOUND);
  result->__set_error_msg(msg);
  return Status::OK;
}

namespace {

Status LookupSymbol(const TSymbolLookupParams& params, TSymbolLookupResult* result) {
  RETURN_IF_ERROR(CheckRuntime("NativeLookupSymbol"));
  std::vector<ColumnType> arg_types;
  for (const TColumnType& t : params.arg_types) {
    ColumnType type;
    RETURN_IF_ERROR(ColumnType::FromThrift(t, false, &type));
    arg_types.push_back(type);
  }
  return ResolveSymbolLookup(params, arg_types, result);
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
  // Only for a Java process's own tests: inside a daemon, or a second time,
  // the runtime already exists and would be built twice.
  CHECK(orvex::ExecEnv::GetInstance() == nullptr) << "This should only be called once from the FE";
  // The Java process has no command line for us; a flag file named by the
  // environment stands in for one (catalog address, log directory, ...).
  std::string program = "Morrow";
  std::string flagfile;
  const char* flagfile_env = getenv("ORVEX_MORROW_FLAGFILE");
  if (flagfile_env != nullptr && *flagfile_env != '\0') {
    // The flag library would end the process over a file it cannot open.
    if (access(flagfile_env, R_OK) != 0) {
      orvex::ThrowInternal(env, Status(std::string("Cannot read the flag file ") + flagfile_env +
                                           " that ORVEX_MORROW_FLAGFILE names: " +
                                           strerror(errno),
                                       true));
      return;
    }
    flagfile = std::string("--flagfile=") + flagfile_env;
  }
  std::vector<char*> argv{&program[0]};
  if (!flagfile.empty()) argv.push_back(&flagfile[0]);
  argv.push_back(nullptr);
  orvex::InitCommonRuntime(static_cast<int>(argv.size() - 1), argv.data(), false, true);
  // The JVM is the caller's; the bridge's classes (InternalException above
  // all) are resolved in it now.
  Status status = orvex::JniUtil::Init();
  if (!status.ok()) {
    LOG(ERROR) << status.GetErrorMsg();
    if (!env->ExceptionCheck()) {
      jclass error = env->FindClass("java/lang/IllegalStateException");
      if (error != nullptr) env->ThrowNew(error, status.GetErrorMsg().c_str());
    }
    return;
  }
  orvex::LlvmCodeGen::InitializeLlvm(false);
  // Lives until the process ends.
  orvex::ExecEnv* exec_env = new orvex::ExecEnv();
  exec_env->InitForFeTests().IgnoreError();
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
  return orvex::RunNative<orvex::TCacheJarParams, orvex::TCacheJarResult>(
      env, thrift_cache_jar, "TCacheJarParams", orvex::CacheJar);
}

JNIEXPORT jbyteArray JNICALL Java_com_halvane_orvex_service_Morrow_NativeLookupSymbol(
    JNIEnv* env, jclass caller, jbyteArray thrift_symbol_lookup) {
  return orvex::RunNative<orvex::TSymbolLookupParams, orvex::TSymbolLookupResult>(
      env, thrift_symbol_lookup, "TSymbolLookupParams", orvex::LookupSymbol);
}

JNIEXPORT jbyteArray JNICALL Java_com_halvane_orvex_service_Morrow_NativePrioritizeLoad(
    JNIEnv* env, jclass caller, jbyteArray thrift_prioritize_load) {
  return orvex::RunNative<orvex::TPrioritizeLoadRequest, orvex::TPrioritizeLoadResponse>(
      env, thrift_prioritize_load, "TPrioritizeLoadRequest", orvex::PrioritizeLoad);
}

}  // extern "C"
