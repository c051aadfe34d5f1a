// Copyright (c) the Orvex developers.
//
// For test binaries that host a JVM (built with orvex_jni_test).

#ifndef ORVEX_PLATFORM_JAVA_JVM_TEST_ENV_H
#define ORVEX_PLATFORM_JAVA_JVM_TEST_ENV_H

#include <stdlib.h>

namespace orvex {

// Sets what the JVM is created with: the class path of the Java build and the
// Java libraries, and options that make the JVM check every JNI call and
// keep it small. Call before the first getJNIEnv of the process.
inline void SetTestJvmEnvironment() {
  setenv("CLASSPATH", ORVEX_TEST_CLASSPATH, 1);
  setenv("LIBHDFS_OPTS", "-Xcheck:jni -Xmx256m -XX:+UseSerialGC -XX:TieredStopAtLevel=1", 1);
}

}  // namespace orvex

#endif
