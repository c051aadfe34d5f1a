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
#include "udf/udf-test-util.h"
#include "util/jni-util.h"

namespace orvex {
namespace {

// Runs before main, so before the shared JVM environment creates the JVM
// (the stand-in reads the variable when the configuration is created).
// A death test's child (this program run again) inherits the variable and
// uses its parent's directory, which the parent removes.
class HBaseRoot {
 public:
  HBaseRoot() {
    const char* inherited = getenv(kOwnerEnv);
    if (inherited != nullptr && std::filesystem::is_directory(inherited)) {
      path_ = inherited;
      return;
    }
    char dir[] = "/tmp/hbase-table-test-XXXXXX";
    if (mkdtemp(dir) == nullptr) return;
    path_ = dir;
    owned_ = true;
    setenv("ORVEX_HBASE_ROOT", path_.c_str(), 1);
    setenv(kOwnerEnv, path_.c_str(), 1);
  }
  ~HBaseRoot() {
    std::error_code ignored;
    if (owned_) std::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }

 private:
  static constexpr const char* kOwnerEnv = "HBASE_TABLE_TEST_ROOT";
  std::string path_;
  bool owned_ = false;
};

HBaseRoot hbase_root;

// Java objects the tests build and read through JNI, in the calling
// thread's current local frame.
class JavaSide {
 public:
  explicit JavaSide(JNIEnv* env) : env_(env) {}

  jbyteArray Bytes(const std::string& s) {
    jbyteArray array = Ok(env_->NewByteArray(s.size()));
    env_->SetByteArrayRegion(array, 0, s.size(), reinterpret_cast<const jbyte*>(s.data()));
    Ok();
    return array;
  }

  // A java.util.ArrayList of one Put per row, each with its cells
  // (family, qualifier, value).
  jobject Puts(const std::vector<std::pair<std::string, std::vector<std::vector<std::string>>>>& rows) {
    jclass list_cl = Ok(env_->FindClass("java/util/ArrayList"));
    jobject list = Ok(env_->NewObject(list_cl, Ok(env_->GetMethodID(list_cl, "<init>", "()V"))));
    jmethodID list_add = Ok(env_->GetMethodID(list_cl, "add", "(Ljava/lang/Object;)Z"));
    jclass put_cl = Ok(env_->FindClass("org/apache/hadoop/hbase/client/Put"));
    jmethodID put_ctor = Ok(env_->GetMethodID(put_cl, "<init>", "([B)V"));
    jmethodID put_add = Ok(env_->GetMethodID(put_cl, "add",
        "([B[B[B)Lorg/apache/hadoop/hbase/client/Put;"));
    for (const auto& row : rows) {
      jobject put = Ok(env_->NewObject(put_cl, put_ctor, Bytes(row.first)));
      for (const auto& cell : row.second) {
        jbyteArray family = Bytes(cell[0]);
        jbyteArray qualifier = Bytes(cell[1]);
        jbyteArray value = Bytes(cell[2]);
        env_->DeleteLocalRef(Ok(env_->CallObjectMethod(put, put_add, family, qualifier, value)));
      }
      Ok(env_->CallBooleanMethod(list, list_add, put));
    }
    return list;
  }

  // A Scan of [start, stop) with the given family:qualifier columns.
  jobject Scan(const std::string& start, const std::string& stop,
               const std::vector<std::pair<std::string, std::string>>& columns) {
    jclass scan_cl = Ok(env_->FindClass("org/apache/hadoop/hbase/client/Scan"));
    jobject scan = Ok(env_->NewObject(scan_cl, Ok(env_->GetMethodID(scan_cl, "<init>", "()V"))));
    const char* set_sig = "([B)Lorg/apache/hadoop/hbase/client/Scan;";
    jmethodID set_start = Ok(env_->GetMethodID(scan_cl, "setStartRow", set_sig));
    jmethodID set_stop = Ok(env_->GetMethodID(scan_cl, "setStopRow", set_sig));
    jmethodID add_column = Ok(env_->GetMethodID(scan_cl, "addColumn",
        "([B[B)Lorg/apache/hadoop/hbase/client/Scan;"));
    jbyteArray start_bytes = Bytes(start);
    Ok(env_->CallObjectMethod(scan, set_start, start_bytes));
    jbyteArray stop_bytes = Bytes(stop);
    Ok(env_->CallObjectMethod(scan, set_stop, stop_bytes));
    for (const auto& c : columns) {
      jbyteArray family = Bytes(c.first);
      jbyteArray qualifier = Bytes(c.second);
      Ok(env_->CallObjectMethod(scan, add_column, family, qualifier));
    }
    return scan;
  }

  // Every row the scanner returns, as "row: family:qualifier=value ...".
  std::vector<std::string> Drain(jobject scanner) {
    jclass scanner_cl = Ok(env_->FindClass("org/apache/hadoop/hbase/client/ResultScanner"));
    jmethodID next = Ok(env_->GetMethodID(scanner_cl, "next",
        "()Lorg/apache/hadoop/hbase/client/Result;"));
    jclass result_cl = Ok(env_->FindClass("org/apache/hadoop/hbase/client/Result"));
    jmethodID raw_cells = Ok(env_->GetMethodID(result_cl, "rawCells",
        "()[Lorg/apache/hadoop/hbase/Cell;"));
    jclass cell_cl = Ok(env_->FindClass("org/apache/hadoop/hbase/Cell"));
    std::vector<std::string> rows;
    while (true) {
      jobject result = Ok(env_->CallObjectMethod(scanner, next));
      if (result == nullptr) break;
      jobjectArray cells =
          static_cast<jobjectArray>(Ok(env_->CallObjectMethod(result, raw_cells)));
      std::string text;
      jsize num_cells = Ok(env_->GetArrayLength(cells));
      for (jsize i = 0; i < num_cells; ++i) {
        jobject cell = Ok(env_->GetObjectArrayElement(cells, i));
        if (i == 0) text = Part(cell_cl, cell, "Row", "S") + ":";
        text += " " + Part(cell_cl, cell, "Family", "B") + ":" +
                Part(cell_cl, cell, "Qualifier", "I") + "=" + Part(cell_cl, cell, "Value", "I");
        env_->DeleteLocalRef(cell);
      }
      env_->DeleteLocalRef(cells);
      env_->DeleteLocalRef(result);
      rows.push_back(text);
    }
    env_->CallVoidMethod(scanner, Ok(env_->GetMethodID(scanner_cl, "close", "()V")));
    Ok();
    return rows;
  }

 private:
  // Each JNI call here is followed by one of these: a Java exception fails
  // the test (and counts as looked at before the next call).
  template <typename T>
  T Ok(T value) {
    Ok();
    return value;
  }
  void Ok() {
    if (env_->ExceptionCheck()) {
      env_->ExceptionDescribe();
      ADD_FAILURE() << "Java exception in the test's own JNI calls";
    }
  }

  // One part of a cell through its array, offset and length accessors; the
  // length's Java type differs by part.
  std::string Part(jclass cell_cl, jobject cell, const std::string& part, const char* len_type) {
    jmethodID array_id = Ok(env_->GetMethodID(cell_cl, ("get" + part + "Array").c_str(), "()[B"));
    jbyteArray array = static_cast<jbyteArray>(Ok(env_->CallObjectMethod(cell, array_id)));
    jmethodID offset_id =
        Ok(env_->GetMethodID(cell_cl, ("get" + part + "Offset").c_str(), "()I"));
    jint offset = Ok(env_->CallIntMethod(cell, offset_id));
    jmethodID len_id = Ok(env_->GetMethodID(cell_cl, ("get" + part + "Length").c_str(),
                                            (std::string("()") + len_type).c_str()));
    jint length = len_type[0] == 'S' ? Ok(env_->CallShortMethod(cell, len_id))
                : len_type[0] == 'B' ? Ok(env_->CallByteMethod(cell, len_id))
                : Ok(env_->CallIntMethod(cell, len_id));
    std::string s(length, '\0');
    env_->GetByteArrayRegion(array, offset, length, reinterpret_cast<jbyte*>(&s[0]));
    Ok();
    env_->DeleteLocalRef(array);
    return s;
  }

  JNIEnv* env_;
};

class HBaseTableTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_FALSE(hbase_root.path().empty());
    Status status = JniUtil::Init();
    ASSERT_TRUE(status.ok()) << status.GetErrorMsg();
    status = HBaseTableFactory::Init();
    ASSERT_TRUE(status.ok()) << status.GetErrorMsg();
    factory_ = new HBaseTableFactory();
  }

  static void TearDownTestSuite() { delete factory_; }

  void SetUp() override {
    env_ = getJNIEnv();
    ASSERT_NE(nullptr, env_);
    ASSERT_TRUE(frame_.push(env_, 1024).ok());
  }

  void TearDown() override { orvexHdfsSetJniEnvFault(0); }

  // A new, empty table of the stand-in's store.
  std::string CreateTable(const std::string& name) {
    std::filesystem::create_directories(hbase_root.path() + "/" + name);
    return name;
  }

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
  status = table->Put(java.Puts({{"row1", {{"d", "a", "1a-new"}}}, {"row2", {{"d", "a", "2a"}}}}));
  ASSERT_TRUE(status.ok()) << status.GetErrorMsg();

  struct Case {
    std::string start, stop;
    std::vector<std::pair<std::string, std::string>> columns;
    std::vector<std::string> rows;
  };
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
  env_->CallBooleanMethod(list, add, java.Bytes("not a put"));
  ASSERT_FALSE(env_->ExceptionCheck());
  status = table->Put(list);
  EXPECT_EQ(0, status.GetErrorMsg().find("java.lang.ClassCastException")) << status.GetErrorMsg();
  EXPECT_FALSE(env_->ExceptionCheck());
  table->Close(&fragment_);
}

TEST_F(HBaseTableTest, WithoutJniEnvironment) {
  std::unique_ptr<HBaseTable> table;
  Status status = factory_->GetTable(CreateTable("no_env"), &table);
  ASSERT_TRUE(status.ok()) << status.GetErrorMsg();
  JavaSide java(env_);
  jobject scan = java.Scan("", "", {});
  jobject puts = java.Puts({{"r", {{"f", "q", "v"}}}});

  orvexHdfsSetJniEnvFault(1);
  jobject scanner = nullptr;
  EXPECT_EQ("Error creating JNIEnv", table->GetResultScanner(scan, &scanner).GetErrorMsg());
  EXPECT_EQ("Error creating JNIEnv", table->Put(puts).GetErrorMsg());
  std::unique_ptr<HBaseTable> other;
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
  EXPECT_EQ("The HBase table factory is not initialised",
            factory_->GetTable("after_teardown", &table).GetErrorMsg());
  Status status = HBaseTableFactory::Init();
  ASSERT_TRUE(status.ok()) << status.GetErrorMsg();
  status = factory_->GetTable("after_teardown", &table);
  ASSERT_TRUE(status.ok()) << status.GetErrorMsg();
  table->Close(&fragment_);
}

using HBaseTableDeathTest = HBaseTableTest;

TEST_F(HBaseTableDeathTest, DestroyingAnOpenHandleIsABrokenInvariant) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEBUG_DEATH(
      {
        std::unique_ptr<HBaseTable> table;
        if (factory_->GetTable(CreateTable("never_closed"), &table).ok()) table.reset();
      },
      "Must call Close\\(\\)");
}

}  // namespace
}  // namespace orvex
