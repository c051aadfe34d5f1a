// Copyright (c) the Orvex developers.
//
// The one JVM of a test binary: created on the main thread before the first
// test, as a daemon's start-up creates it, and shared by all tests (a process
// cannot create a second one).

#include <gtest/gtest.h>

#include "platform/hdfs/jni-helper.h"
#include "platform/java/jvm-test-env.h"

namespace orvex {
namespace {

class JvmTestEnvironment : public testing::Environment {
 public:
  void SetUp() override {
    SetTestJvmEnvironment();
    ASSERT_NE(nullptr, getJNIEnv()) << "no JVM";
  }
};

testing::Environment* const jvm_test_environment =
    testing::AddGlobalTestEnvironment(new JvmTestEnvironment);

}  // namespace
}  // namespace orvex
