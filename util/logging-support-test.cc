// Copyright (c) the Orvex developers.

#include "util/logging-support.h"

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gflags/gflags.h>
#include <glog/logging.h>
#include <gtest/gtest.h>

#include "common/logging.h"
#include "generated/Logging_types.h"
#include "util/jni-util.h"
#include "util/scoped-temp-dir.h"

namespace orvex {
namespace {

// One entry of the glog file.
struct Entry {
  char severity;
  std::string file;
  int line;
  std::string text;
};

// The Java levels below FATAL, in the order JniTestSupport.logAtEachLevel
// logs them, with the severity each must be written at.
struct Level {
  const char* name;
  char severity;
  // The lowest --v at which it is written.
  int min_v;
};
constexpr Level kLevels[] = {
    {"VERBOSE_3", 'I', 3}, {"VERBOSE_2", 'I', 2}, {"VERBOSE_1", 'I', 1},
    {"INFO", 'I', 0},      {"WARNING", 'W', 0},   {"ERROR", 'E', 0},
};

// Calls the native Log as Java code would; null texts stay null.
void JavaLog(JNIEnv* env, int level, const char* msg, const char* file, int line) {
  jclass logger = env->FindClass("com/halvane/orvex/util/NativeLogger");
  ASSERT_NE(nullptr, logger);
  jmethodID log =
      env->GetStaticMethodID(logger, "Log", "(ILjava/lang/String;Ljava/lang/String;I)V");
  ASSERT_NE(nullptr, log);
  jstring jmsg = msg == nullptr ? nullptr : env->NewStringUTF(msg);
  jstring jfile = file == nullptr ? nullptr : env->NewStringUTF(file);
  env->CallStaticVoidMethod(logger, log, level, jmsg, jfile, line);
  EXPECT_FALSE(env->ExceptionCheck());
  if (jmsg != nullptr) env->DeleteLocalRef(jmsg);
  if (jfile != nullptr) env->DeleteLocalRef(jfile);
  env->DeleteLocalRef(logger);
}

class LoggingSupportTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    static ScopedTempDir log_dir;
    static const Status init = [] {
      FLAGS_log_dir = log_dir.path();
      // Every entry reaches the file at once.
      FLAGS_logbuflevel = -1;
      InitGoogleLoggingSafe("logging-support-test");
      Status status = JniUtil::Init();
      if (status.ok()) InitJvmLoggingSupport();
      return status;
    }();
    ASSERT_TRUE(init.ok()) << init.GetErrorMsg();
  }

  void SetUp() override {
    env_ = getJNIEnv();
    ASSERT_NE(nullptr, env_);
    ASSERT_TRUE(JniUtil::GetGlobalClassRef(env_, "com/halvane/orvex/test/JniTestSupport",
                                           &support_cl_).ok());
    GetFullLogFilename(google::GLOG_INFO, &log_file_);
    MarkLogStart();
  }

  void TearDown() override { FLAGS_v = 0; }

  // Has JniTestSupport log one line at each level but FATAL through
  // NativeLogger; returns the Java source line of each.
  std::vector<int> LogAtEachLevel() {
    jmethodID method = env_->GetStaticMethodID(support_cl_, "logAtEachLevel", "()[I");
    jintArray lines = static_cast<jintArray>(env_->CallStaticObjectMethod(support_cl_, method));
    EXPECT_FALSE(env_->ExceptionCheck());
    std::vector<int> result(env_->GetArrayLength(lines));
    env_->GetIntArrayRegion(lines, 0, result.size(), result.data());
    env_->DeleteLocalRef(lines);
    return result;
  }

  // NewEntries returns what is written from here on.
  void MarkLogStart() { log_start_ = LogContents().size(); }

  std::string LogContents() {
    google::FlushLogFiles(google::GLOG_INFO);
    std::ifstream in(log_file_);
    std::stringstream contents;
    contents << in.rdbuf();
    return contents.str();
  }

  // The entries written since MarkLogStart. An entry's first line reads
  // "<severity letter><date> <time> <thread> <file>:<line>] <text>".
  std::vector<Entry> NewEntries() {
    std::istringstream lines(LogContents().substr(log_start_));
    std::vector<Entry> entries;
    for (std::string line; std::getline(lines, line);) {
      size_t end = line.find("] ");
      if (line.empty() || std::string("IWEF").find(line[0]) == std::string::npos ||
          end == std::string::npos) {
        continue;
      }
      size_t start = line.rfind(' ', end) + 1;
      size_t colon = line.rfind(':', end);
      if (colon == std::string::npos || colon < start) continue;
      entries.push_back({line[0], line.substr(start, colon - start),
                         std::stoi(line.substr(colon + 1, end - colon - 1)),
                         line.substr(end + 2)});
    }
    return entries;
  }

  // The entries whose text is 'text'.
  static std::vector<Entry> WithText(const std::vector<Entry>& entries,
                                     const std::string& text) {
    std::vector<Entry> found;
    for (const Entry& e : entries) {
      if (e.text == text) found.push_back(e);
    }
    return found;
  }

  JNIEnv* env_ = nullptr;
  jclass support_cl_ = nullptr;
  std::string log_file_;
  size_t log_start_ = 0;
};

// A Java line lands in the daemon's log at its severity, under the Java file
// and line, when --v lets it through.
TEST_F(LoggingSupportTest, JavaLinesAtEachLevelAndVerbosity) {
  for (int v = 0; v <= 3; ++v) {
    MarkLogStart();
    FLAGS_v = v;
    std::vector<int> lines = LogAtEachLevel();
    ASSERT_EQ(6u, lines.size());
    std::vector<Entry> entries = NewEntries();
    for (size_t i = 0; i < lines.size(); ++i) {
      const Level& level = kLevels[i];
      std::vector<Entry> found =
          WithText(entries, std::string("java line at ") + level.name);
      if (v < level.min_v) {
        EXPECT_TRUE(found.empty()) << level.name << " written at v=" << v;
        continue;
      }
      ASSERT_EQ(1u, found.size()) << level.name << " at v=" << v;
      EXPECT_EQ(level.severity, found[0].severity) << level.name;
      EXPECT_EQ("JniTestSupport.java", found[0].file) << level.name;
      EXPECT_EQ(lines[i], found[0].line) << level.name;
    }
  }
}

// Whatever Java passes, the bridge writes a line and carries on.
TEST_F(LoggingSupportTest, OddArgumentsFromJava) {
  struct Case {
    int level;
    const char* msg;
    const char* file;
    int line;
    char severity;
    const char* written_file;
    const char* written_text;
  } cases[] = {
      {TLogLevel::INFO, "hello", "Some.java", 42, 'I', "Some.java", "hello"},
      {17, "odd level", "Odd.java", 5, 'E', "Odd.java", "Unrecognised TLogLevel 17: odd level"},
      {-1, "negative level", "Odd.java", 6, 'E', "Odd.java",
       "Unrecognised TLogLevel -1: negative level"},
      {TLogLevel::WARNING, "no file", nullptr, 7, 'W', "unknown", "no file"},
      {TLogLevel::ERROR, nullptr, "Empty.java", 8, 'E', "Empty.java", ""},
  };
  for (const Case& c : cases) JavaLog(env_, c.level, c.msg, c.file, c.line);
  std::vector<Entry> entries = NewEntries();
  ASSERT_EQ(sizeof(cases) / sizeof(cases[0]), entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    const Case& c = cases[i];
    EXPECT_EQ(c.severity, entries[i].severity) << i;
    EXPECT_EQ(c.written_file, entries[i].file) << i;
    EXPECT_EQ(c.line, entries[i].line) << i;
    EXPECT_EQ(c.written_text, entries[i].text) << i;
  }
}

TEST(LoggingSupportDeathTest, FatalFromJavaStopsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        // A fresh process, set up as a daemon's start-up does; glog writes
        // to stderr.
        if (!JniUtil::Init().ok()) return;
        InitJvmLoggingSupport();
        JavaLog(getJNIEnv(), TLogLevel::FATAL, "fatal from java", "Fatal.java", 9);
      },
      "Fatal.java:9\\] fatal from java");
}

TEST(FlagToTLogLevelTest, Mapping) {
  struct Case {
    int flag;
    int level;
  } cases[] = {
      {0, TLogLevel::INFO},      {1, TLogLevel::VERBOSE_1}, {2, TLogLevel::VERBOSE_2},
      {3, TLogLevel::VERBOSE_3}, {7, TLogLevel::VERBOSE_3}, {-1, TLogLevel::VERBOSE_3},
  };
  for (const Case& c : cases) EXPECT_EQ(c.level, FlagToTLogLevel(c.flag)) << c.flag;
}

}  // namespace
}  // namespace orvex
