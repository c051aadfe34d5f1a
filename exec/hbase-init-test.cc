// Copyright (c) the Orvex developers.
//
// Start-up resolution of the HBase client's classes against client
// layouts that lack a class: the class path is fixed when the JVM starts and
// resolution runs once per process, so each case runs in a process of its
// own (one ctest entry per case, selected with --gtest_filter), on a class
// path built by the test: the Java build's classes with one left out.

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "exec/hbase-table-scanner.h"
#include "exec/hbase-table-writer.h"
#include "platform/java/jvm-test-env.h"
#include "util/jni-util.h"

namespace orvex {
namespace {

namespace fs = std::filesystem;

// A tree of links to every file of the Java build's classes but the class
// files named in 'left_out' (JNI names, "org/apache/.../Put"), removed with
// the object.
class ClassesWithout {
 public:
  explicit ClassesWithout(const std::vector<std::string>& left_out) {
    char dir[] = "/tmp/orvex-hbase-init-XXXXXX";
    if (mkdtemp(dir) == nullptr) return;
    root_ = dir;
    const std::string classpath = ORVEX_TEST_CLASSPATH;
    const fs::path classes = classpath.substr(0, classpath.find(':'));
    rest_ = classpath.substr(classpath.find(':'));
    for (const auto& entry : fs::recursive_directory_iterator(classes)) {
      const fs::path rel = fs::relative(entry.path(), classes);
      if (entry.is_directory()) {
        fs::create_directories(root_ / rel);
        continue;
      }
      bool skip = false;
      for (const std::string& name : left_out) skip |= rel == fs::path(name + ".class");
      if (!skip) fs::create_symlink(entry.path(), root_ / rel);
    }
  }
  ~ClassesWithout() {
    std::error_code ignored;
    if (!root_.empty()) fs::remove_all(root_, ignored);
  }
  std::string classpath() const { return root_.string() + rest_; }

 private:
  fs::path root_;
  std::string rest_;
};

// The case this process runs: the one ORVEX_HBASE_INIT_CASE names, or the
// full client when it is unset.
bool Selected(const std::string& name) {
  const char* selected = getenv("ORVEX_HBASE_INIT_CASE");
  return name == (selected == nullptr ? "FullClient" : selected);
}

// Starts the JVM on the class path without 'left_out'.
void StartJvm(const ClassesWithout& classes) {
  SetTestJvmEnvironment();
  setenv("CLASSPATH", classes.classpath().c_str(), 1);
  Status status = JniUtil::Init();
  ASSERT_TRUE(status.ok()) << status.GetErrorMsg();
}

TEST(HBaseInitTest, FullClient) {
  if (!Selected("FullClient")) GTEST_SKIP() << "runs in a process of its own";
  ClassesWithout classes({});
  StartJvm(classes);
  EXPECT_TRUE(HBaseTableScanner::Init().ok());
  EXPECT_TRUE(HBaseTableWriter::InitJNI().ok());
}

TEST(HBaseInitTest, ClientWithoutSingleColumnValueFilter) {
  if (!Selected("ClientWithoutSingleColumnValueFilter")) GTEST_SKIP() << "runs in a process of its own";
  ClassesWithout classes({"org/apache/hadoop/hbase/filter/SingleColumnValueFilter"});
  StartJvm(classes);
  Status status = HBaseTableScanner::Init();
  EXPECT_EQ(0, status.GetErrorMsg().find(
                   "java.lang.NoClassDefFoundError: "
                   "org/apache/hadoop/hbase/filter/SingleColumnValueFilter"))
      << status.GetErrorMsg();
  JNIEnv* env = getJNIEnv();
  ASSERT_NE(nullptr, env);
  EXPECT_FALSE(env->ExceptionCheck());
}

TEST(HBaseInitTest, ClientWithoutPut) {
  if (!Selected("ClientWithoutPut")) GTEST_SKIP() << "runs in a process of its own";
  ClassesWithout classes({"org/apache/hadoop/hbase/client/Put"});
  StartJvm(classes);
  Status status = HBaseTableWriter::InitJNI();
  EXPECT_EQ(0, status.GetErrorMsg().find(
                   "java.lang.NoClassDefFoundError: org/apache/hadoop/hbase/client/Put"))
      << status.GetErrorMsg();
}

}  // namespace
}  // namespace orvex
