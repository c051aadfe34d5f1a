// Copyright (c) the Orvex developers.
//
// For test binaries that host a JVM (built with orvex_jni_test).

#ifndef ORVEX_PLATFORM_JAVA_JVM_TEST_ENV_H
#define ORVEX_PLATFORM_JAVA_JVM_TEST_ENV_H

#include <jni.h>
#include <stdlib.h>

#include <cstdint>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "platform/hdfs/jni-helper.h"

namespace orvex {

// Sets what the JVM is created with: the class path of the Java build and the
// Java libraries, and options that make the JVM check every JNI call and
// keep it small ('max_heap' for -Xmx). Call before the first getJNIEnv of
// the process.
inline void SetTestJvmEnvironment(const std::string& max_heap = "256m") {
  setenv("CLASSPATH", ORVEX_TEST_CLASSPATH, 1);
  setenv("LIBHDFS_OPTS",
         ("-Xcheck:jni -Xmx" + max_heap + " -XX:+UseSerialGC -XX:TieredStopAtLevel=1").c_str(), 1);
}

// The one JVM of a test binary, created before its first test with
// 'max_heap' (register with testing::AddGlobalTestEnvironment).
class TestJvmEnvironment : public testing::Environment {
 public:
  explicit TestJvmEnvironment(std::string max_heap = "256m") : max_heap_(std::move(max_heap)) {}
  void SetUp() override {
    SetTestJvmEnvironment(max_heap_);
    ASSERT_NE(nullptr, getJNIEnv()) << "no JVM";
  }

 private:
  std::string max_heap_;
};

// Bytes in use on the Java heap after full collections: what the JVM still
// reaches (local references included), not garbage yet to go; -1 when Java
// cannot tell. Leaves no exception pending.
inline int64_t JavaHeapUsedAfterGc(JNIEnv* env) {
  if (env->PushLocalFrame(4) != 0) {
    env->ExceptionClear();
    return -1;
  }
  int64_t used = -1;
  jclass cl = env->FindClass("com/halvane/orvex/test/JniTestSupport");
  if (!env->ExceptionCheck()) {
    jmethodID method = env->GetStaticMethodID(cl, "heapUsedAfterGc", "()J");
    if (!env->ExceptionCheck()) {
      jlong value = env->CallStaticLongMethod(cl, method);
      if (!env->ExceptionCheck()) used = value;
    }
  }
  env->ExceptionClear();
  env->PopLocalFrame(nullptr);
  return used;
}

}  // namespace orvex

#endif
