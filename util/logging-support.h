// Copyright (c) the Orvex developers.
//
// Sends the log lines of the Java side into this process's log, and hands
// the native verbosity to the Java side.

#ifndef ORVEX_UTIL_LOGGING_SUPPORT_H
#define ORVEX_UTIL_LOGGING_SUPPORT_H

#include <jni.h>

#include <gflags/gflags_declare.h>

DECLARE_int32(non_orvex_java_vlog);

// The native method "Log" of com.halvane.orvex.util.NativeLogger: writes one
// entry into the glog log under the Java source file and line given.
// 'level' is a TLogLevel: VERBOSE_3 to VERBOSE_1 are written at INFO only
// when verbose level 3 to 1 is on, INFO, WARNING and ERROR at their
// severity, FATAL at FATAL, which stops the process. Whatever Java passes
// can do no more than that: an unknown level is written at ERROR with its
// number, a null message as empty text, a null file name as "unknown".
extern "C" JNIEXPORT void JNICALL Java_com_halvane_orvex_util_NativeLogger_Log(
    JNIEnv* env, jclass caller_class, jint level, jstring msg, jstring file, jint line);

namespace orvex {

// Registers the native log method of the Java log class. Runs after
// JniUtil::Init has succeeded; exits the process with code 1 when the
// registration raises a Java exception.
void InitJvmLoggingSupport();

// The TLogLevel a Java component is given for a verbosity flag's value (--v
// or --non_orvex_java_vlog): 0 INFO, 1 VERBOSE_1, 2 VERBOSE_2, anything else
// VERBOSE_3.
int FlagToTLogLevel(int flag);

}  // namespace orvex

#endif
