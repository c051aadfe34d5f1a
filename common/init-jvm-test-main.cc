// Copyright (c) the Orvex developers.
//
// The common start-up of a process that hosts a JVM, as the query and
// catalog daemons run it, followed by Java code that logs through the bridge
// the start-up installed. init-jvm-test runs it and reads its logs.

#include <jni.h>

#include <iostream>

#include <glog/logging.h>

#include "common/init.h"
#include "platform/hdfs/jni-helper.h"

int main(int argc, char** argv) {
  orvex::InitCommonRuntime(argc, argv, true);

  JNIEnv* env = getJNIEnv();
  jclass support = env->FindClass("com/halvane/orvex/test/JniTestSupport");
  jmethodID log = support == nullptr
      ? nullptr : env->GetStaticMethodID(support, "logAtEachLevel", "()[I");
  if (log != nullptr) env->CallStaticObjectMethod(support, log);
  if (env->ExceptionCheck()) {
    env->ExceptionDescribe();
    return 2;
  }
  google::FlushLogFiles(google::GLOG_INFO);
  std::cout << "started" << std::endl;
  return 0;
}
