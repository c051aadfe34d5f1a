// Copyright (c) the Orvex developers.
//
// The base of the HBase scan and sink tests: one store root for the test
// program (set before main, so before the JVM starts), the JVM, the HBase
// scanner's and writer's classes, and per test the process's HBase
// configuration, the test thread's JNI environment in a local frame and the
// stand-in's hooks back at their defaults.

#ifndef ORVEX_EXEC_TESTUTIL_HBASE_FIXTURE_H
#define ORVEX_EXEC_TESTUTIL_HBASE_FIXTURE_H

#include <gtest/gtest.h>

#include "exec/hbase-table-scanner.h"
#include "exec/hbase-table-writer.h"
#include "exec/testutil/plan-runner.h"
#include "platform/hdfs/hdfs-fault.h"
#include "runtime/hbase-table-factory.h"
#include "runtime/hbase-test-util.h"
#include "util/jni-util.h"

namespace orvex {

inline HBaseRoot hbase_root;

class HBaseJniTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_FALSE(hbase_root.path().empty());
    InitFragmentTestProcess();
    Status status = JniUtil::Init();
    ASSERT_TRUE(status.ok()) << status.GetErrorMsg();
    status = HBaseTableScanner::Init();
    ASSERT_TRUE(status.ok()) << status.GetErrorMsg();
    status = HBaseTableWriter::InitJNI();
    ASSERT_TRUE(status.ok()) << status.GetErrorMsg();
  }

  void SetUp() override {
    // Each fragment's test environment releases the process's HBase
    // configuration when it goes, so every test makes it again.
    Status status = HBaseTableFactory::Init();
    ASSERT_TRUE(status.ok()) << status.GetErrorMsg();
    env_ = getJNIEnv();
    ASSERT_NE(nullptr, env_);
    ASSERT_TRUE(frame_.push(env_, 64).ok());
    StandInControl(env_).Reset();
  }

  void TearDown() override {
    orvexHdfsSetJniEnvFault(0);
    StandInControl(env_).Reset();
  }

  // A factory for the tests' own table handles, never destroyed (its
  // destructor would release the process's configuration).
  static HBaseTableFactory* factory() {
    static HBaseTableFactory* factory = new HBaseTableFactory();
    return factory;
  }

  JNIEnv* env_ = nullptr;
  JniLocalFrame frame_;
};

}  // namespace orvex

#endif
