// Copyright (c) the Orvex developers.
//
// The one JVM of a test binary: created on the main thread before the first
// test, as a daemon's start-up creates it, and shared by all tests (a process
// cannot create a second one).

#include <gtest/gtest.h>

#include "platform/java/jvm-test-env.h"

namespace orvex {
namespace {

testing::Environment* const jvm_test_environment =
    testing::AddGlobalTestEnvironment(new TestJvmEnvironment);

}  // namespace
}  // namespace orvex
