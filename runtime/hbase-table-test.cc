// Copyright (c) the Orvex developers.
//
// HBase table handles against the HBase client's stand-in, whose tables are
// directories below ORVEX_HBASE_ROOT: this test points it at a directory of
// its own before the JVM starts.

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/hdfs/hdfs-fault.h"
#include "runtime/hbase-table-factory.h"
#include "runtime/hbase-table.h"
#include "runtime/hbase-test-util.h"
#include "udf/udf-test-util.h"
#include "util/jni-util.h"

namespace orvex {
namespace {

// Drives table handles through a real JVM: opening, scanning, putting, closing, and the errors
// each reports when Java throws, the JNI environment is missing or the factory is torn down. The
// root directory is a namespace-scope object, so its environment variable is set before the
// fixture starts the JVM. The suite shares one factory, while each test opens its own tables under
// names of its own and closes them before the handle is destroyed, except where the missing close
// is what is tested.
HBaseRoot hbase_root;

class HBaseTableTest : public testing::Test {
 protected:
  // The order matters: the root must exist before the configuration is created, and JniUtil is set
  // up before the factory looks up Java classes.
  static void SetUpTestSuite() {
    ASSERT_FALSE(hbase_root.path().empty());
    Status status = JniUtil::Init();
    ASSERT_TRUE(status.ok()) << status.GetErrorMsg();
    status = HBaseTableFactory::Init();
    ASSERT_TRUE(status.ok()) << status.GetErrorMsg();
    factory_ = new HBaseTableFactory();
  }

  // Also clears the factory's static state. The death test alias forms a second suite on this
  // fixture, so setup and teardown can run twice in one process, and the second setup then builds
  // a new configuration.
  static void TearDownTestSuite() { delete factory_; }

  void SetUp() override {
    env_ = getJNIEnv();
    ASSERT_NE(nullptr, env_);
    // Holds the local references that the test body makes and does not delete, such as the lists
    // and scans from JavaSide.
    ASSERT_TRUE(frame_.push(env_, 1024).ok());
  }

  // Runs after failed assertions too, so a fault set by one test cannot reach the next.
  void TearDown() override { orvexHdfsSetJniEnvFault(0); }

  std::string CreateTable(const std::string& name) { return hbase_root.CreateTable(name); }

  static HBaseTableFactory* factory_;
  JNIEnv* env_ = nullptr;
  JniLocalFrame frame_;
  FakeUdfFragment fragment_;
};

HBaseTableFactory* HBaseTableTest::factory_ = nullptr;

TEST_F(HBaseTableTest, TablesTheClientRejectsFailWithItsText) {
  struct Case {
    std::string name;
    std::string error;
  };
  // The first four names are plain ASCII, the empty one included, so they pass the handle's own
  // check and the error text comes from Java. The last two are stopped in C++. The explicit length
  // 3 keeps the zero byte, which would otherwise end the string after "t".
  const std::vector<Case> cases = {
      {"no_such_table", "org.apache.hadoop.hbase.TableNotFoundException: no_such_table"},
      // Names that would reach outside the store's root.
      {"../escape", "java.lang.IllegalArgumentException: Illegal table name: ../escape"},
      {"ns:..", "java.lang.IllegalArgumentException: Illegal table name: ns:.."},
      {"", "java.lang.IllegalArgumentException: Illegal table name: "},
      // Not modified UTF-8: refused before Java sees it.
      {std::string("t\0x", 3), "Illegal HBase table name"},
      {"t\xff", "Illegal HBase table name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<HBaseTable> table;
    Status status = factory_->GetTable(c.name, &table);
    ASSERT_FALSE(status.ok());
    // Position 0 means that the message starts with the expected text; whatever follows it is left
    // open.
    EXPECT_EQ(0, status.GetErrorMsg().find(c.error)) << status.GetErrorMsg();
    // The holder keeps a closed handle, which may simply be destroyed.
    ASSERT_NE(nullptr, table);
    EXPECT_FALSE(table->is_open());
    table.reset();
  }
  EXPECT_FALSE(std::filesystem::exists(hbase_root.path() + "/../escape"));
}

TEST_F(HBaseTableTest, CloseTwiceDoesNothingMore) {
  std::unique_ptr<HBaseTable> table;
  Status status = factory_->GetTable(CreateTable("close_twice"), &table);
  ASSERT_TRUE(status.ok()) << status.GetErrorMsg();
  ASSERT_TRUE(table->is_open());
  table->Close(&fragment_);
  EXPECT_FALSE(table->is_open());
  table->Close(&fragment_);
  // An empty log shows that neither call reported a problem; the second returns as soon as it sees
  // the null reference.
  EXPECT_TRUE(fragment_.errors_.empty());
  // A closed handle refuses work instead of calling Java on nothing.
  JavaSide java(env_);
  jobject scanner = nullptr;
  status = table->GetResultScanner(java.Scan("", "", {}), &scanner);
  EXPECT_EQ("HBase table close_twice is not open", status.GetErrorMsg());
  status = table->Put(java.Puts({{"r", {{"f", "q", "v"}}}}));
  EXPECT_EQ("HBase table close_twice is not open", status.GetErrorMsg());
}

TEST_F(HBaseTableTest, PutThenScanReturnsRowsInKeyOrder) {
  std::unique_ptr<HBaseTable> table;
  Status status = factory_->GetTable(CreateTable("round_trip"), &table);
  ASSERT_TRUE(status.ok()) << status.GetErrorMsg();
  JavaSide java(env_);
  // Keys out of order, one with bytes above 0x7f (rows sort unsigned) and a
  // zero byte; a later put of the same column replaces the value.
  status = table->Put(java.Puts({
      {"row3", {{"d", "b", "3b"}, {"d", "a", "3a"}}},
      {std::string("\xff\x00k", 3), {{"d", "a", "high"}}},
      {"row1", {{"d", "a", "1a"}, {"e", "x", "1x"}}},
  }));
  ASSERT_TRUE(status.ok()) << status.GetErrorMsg();
  // Replaces only d:a of row1, so e:x from the first put must survive next to the new value.
  status = table->Put(java.Puts({{"row1", {{"d", "a", "1a-new"}}}, {"row2", {{"d", "a", "2a"}}}}));
  ASSERT_TRUE(status.ok()) << status.GetErrorMsg();

  struct Case {
    std::string start, stop;
    std::vector<std::pair<std::string, std::string>> columns;
    std::vector<std::string> rows;
  };
  // Empty bounds leave that end open, and the stop row is excluded: "row2" to "row3" gives row2
  // alone. With column d:b only row3 has a matching cell, so the other rows vanish. Asking for e:x
  // before d:a still returns d:a first, since cells come back in sorted order. The length 13
  // counts the three key bytes and the ten characters after them.
  const std::vector<Case> cases = {
      {"", "", {},
       {"row1: d:a=1a-new e:x=1x", "row2: d:a=2a", "row3: d:a=3a d:b=3b",
        std::string("\xff\x00k: d:a=high", 13)}},
      {"row2", "row3", {}, {"row2: d:a=2a"}},
      {"row2", "", {{"d", "b"}}, {"row3: d:b=3b"}},
      {"", "row2", {{"e", "x"}, {"d", "a"}}, {"row1: d:a=1a-new e:x=1x"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.start + ".." + c.stop);
    jobject scanner = nullptr;
    status = table->GetResultScanner(java.Scan(c.start, c.stop, c.columns), &scanner);
    ASSERT_TRUE(status.ok()) << status.GetErrorMsg();
    ASSERT_NE(nullptr, scanner);
    // Drain also closes the scanner, so only its local reference is left to delete.
    EXPECT_EQ(c.rows, java.Drain(scanner));
    ASSERT_FALSE(env_->ExceptionCheck());
    env_->DeleteLocalRef(scanner);
  }
  table->Close(&fragment_);
  EXPECT_TRUE(fragment_.errors_.empty());
}

TEST_F(HBaseTableTest, JavaExceptionsOfPutsAreErrors) {
  std::unique_ptr<HBaseTable> table;
  Status status = factory_->GetTable(CreateTable("bad_put"), &table);
  ASSERT_TRUE(status.ok()) << status.GetErrorMsg();
  JavaSide java(env_);
  // A list holding something other than a Put.
  jobject list = java.Puts({});
  jclass list_cl = env_->FindClass("java/util/ArrayList");
  jmethodID add = env_->GetMethodID(list_cl, "add", "(Ljava/lang/Object;)Z");
  ASSERT_NE(nullptr, add);
  // Java generics are not checked at run time, so the list accepts a byte array and the type error
  // appears only once the put reads the element.
  env_->CallBooleanMethod(list, add, java.Bytes("not a put"));
  ASSERT_FALSE(env_->ExceptionCheck());
  status = table->Put(list);
  EXPECT_EQ(0, status.GetErrorMsg().find("java.lang.ClassCastException")) << status.GetErrorMsg();
  // Put must clear the exception it reports, because most JNI calls are not allowed while one is
  // pending.
  EXPECT_FALSE(env_->ExceptionCheck());
  table->Close(&fragment_);
}

TEST_F(HBaseTableTest, WithoutJniEnvironment) {
  std::unique_ptr<HBaseTable> table;
  Status status = factory_->GetTable(CreateTable("no_env"), &table);
  // The table has to be opened before the fault is set, since opening needs the environment as
  // well.
  ASSERT_TRUE(status.ok()) << status.GetErrorMsg();
  JavaSide java(env_);
  jobject scan = java.Scan("", "", {});
  jobject puts = java.Puts({{"r", {{"f", "q", "v"}}}});

  // From here getJNIEnv yields null to the code under test, until TearDown resets it. The env_
  // fetched in SetUp is not affected.
  orvexHdfsSetJniEnvFault(1);
  jobject scanner = nullptr;
  EXPECT_EQ("Error creating JNIEnv", table->GetResultScanner(scan, &scanner).GetErrorMsg());
  EXPECT_EQ("Error creating JNIEnv", table->Put(puts).GetErrorMsg());
  std::unique_ptr<HBaseTable> other;
  // The handle's Init checks the environment before anything else, so this error wins over those
  // about the factory or the name.
  EXPECT_EQ("Error creating JNIEnv", factory_->GetTable("no_env", &other).GetErrorMsg());
  EXPECT_EQ("Failed to get/create JVM", HBaseTable::InitJNI().GetErrorMsg());
  // Close still ends closed, and says why it could not release the table.
  table->Close(&fragment_);
  EXPECT_FALSE(table->is_open());
  EXPECT_EQ(std::vector<std::string>{"HBaseTable::Close(): Error creating JNIEnv"},
            fragment_.errors_);
}

TEST_F(HBaseTableTest, FactoryTornDownRefusesTablesUntilInitAgain) {
  CreateTable("after_teardown");
  { HBaseTableFactory owner_of_nothing_more; }
  std::unique_ptr<HBaseTable> table;
  // factory_ itself is still a valid object, but the temporary's destructor has nulled the static
  // conf_ that GetTable passes on.
  EXPECT_EQ("The HBase table factory is not initialised",
            factory_->GetTable("after_teardown", &table).GetErrorMsg());
  // Later tests of the suite depend on this second Init too, as they share the same static state.
  Status status = HBaseTableFactory::Init();
  ASSERT_TRUE(status.ok()) << status.GetErrorMsg();
  // Reuses the holder, whose failed handle never opened and so may be replaced without Close.
  status = factory_->GetTable("after_teardown", &table);
  ASSERT_TRUE(status.ok()) << status.GetErrorMsg();
  table->Close(&fragment_);
}

using HBaseTableDeathTest = HBaseTableTest;

TEST_F(HBaseTableDeathTest, DestroyingAnOpenHandleIsABrokenInvariant) {
  // This style runs the test program again for the child instead of only forking, which matters
  // because the JVM has already started threads here.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // With debug checks the child must die in the handle's destructor with this message; if GetTable
  // failed, nothing would die and the test would fail. Without them the macro just runs the block,
  // and the destructor closes the table.
  EXPECT_DEBUG_DEATH(
      {
        std::unique_ptr<HBaseTable> table;
        if (factory_->GetTable(CreateTable("never_closed"), &table).ok()) table.reset();
      },
      "Must call Close\\(\\)");
}

}  // namespace
}  // namespace orvex
