// Copyright (c) the Orvex developers.
//
// The natives of the Java class "com/halvane/orvex/service/Morrow": the
// services only the back end can give the planner. Inside a daemon they are
// registered with InitMorrow; a Java process of its own binds them by name
// from the support library (the exported JNI names below).

#ifndef ORVEX_SERVICE_MORROW_H
#define ORVEX_SERVICE_MORROW_H

#include <jni.h>

#include <vector>

#include "common/status.h"
#include "generated/Frontend_types.h"
#include "runtime/types.h"

namespace orvex {

// Registers the five natives on the Java class. A missing class or a
// native that cannot be registered logs the Java stack trace at ERROR and
// exits the process with code 1.
void InitMorrow();

// The symbol lookup behind NativeLookupSymbol, 'arg_types' being the
// request's argument types. Lookup outcomes (a missing library, a missing
// symbol, a library location outside the HDFS root) are answers in
// 'result'; an error is a request that makes no sense (an unknown binary or
// symbol type, a return type with no layout).
Status ResolveSymbolLookup(const TSymbolLookupParams& params,
                           const std::vector<ColumnType>& arg_types,
                           TSymbolLookupResult* result);

}  // namespace orvex

extern "C" {
// Sets up the back end inside a Java process that loaded the support
// library: common start-up (flags from the file ORVEX_MORROW_FLAGFILE
// names, if any), LLVM and the execution environment. A second call, or one
// inside a daemon, is a fatal check.
JNIEXPORT void JNICALL Java_com_halvane_orvex_service_Morrow_NativeFeTestInit(JNIEnv* env,
                                                                              jclass caller);
// Evaluates each constant expression of a TExprBatch once, interpreted, in a
// runtime state made from the TQueryCtx, and returns a TResultRow with one
// value per expression (a NULL sets no field). Its memory is limited by the
// query's mem_limit when that is set. Failures throw InternalException and
// return null.
JNIEXPORT jbyteArray JNICALL Java_com_halvane_orvex_service_Morrow_NativeEvalConstExprs(
    JNIEnv* env, jclass caller, jbyteArray thrift_expr_batch, jbyteArray thrift_query_ctx);
// TCacheJarParams in, TCacheJarResult out: the jar copied into the local
// library cache, or the failure in its status.
JNIEXPORT jbyteArray JNICALL Java_com_halvane_orvex_service_Morrow_NativeCacheJar(
    JNIEnv* env, jclass caller, jbyteArray thrift_cache_jar);
// TSymbolLookupParams in, TSymbolLookupResult out (ResolveSymbolLookup).
JNIEXPORT jbyteArray JNICALL Java_com_halvane_orvex_service_Morrow_NativeLookupSymbol(
    JNIEnv* env, jclass caller, jbyteArray thrift_symbol_lookup);
// TPrioritizeLoadRequest in, TPrioritizeLoadResponse out: the catalog
// service's answer, or the failure to reach it in its status.
JNIEXPORT jbyteArray JNICALL Java_com_halvane_orvex_service_Morrow_NativePrioritizeLoad(
    JNIEnv* env, jclass caller, jbyteArray thrift_prioritize_load);
}

#endif
