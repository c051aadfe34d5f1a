// Copyright (c) the Orvex developers.

#include "util/logging-support.h"

#include <gflags/gflags.h>
#include <glog/logging.h>

#include "generated/Logging_types.h"
#include "util/jni-util.h"

// Java log calls come in through the native function, which turns the level into a glog severity,
// drops verbose lines that are switched off, and writes one LogMessage under the Java file and
// line. JavaChars lends it the string characters for the length of the call. InitJvmLoggingSupport
// binds the function to the Java class, and FlagToTLogLevel turns a native verbosity number into a
// level for Java.
DEFINE_int32(non_orvex_java_vlog, 0,
    "(Advanced) The log level (equivalent to --v) for non-Orvex Java classes (0: INFO, "
    "1 and 2: DEBUG, 3: TRACE)");

namespace {

// The characters of a Java string, or 'absent' when there is none or the JVM
// cannot give them (a log line is never worth an exception thrown into Java).
class JavaChars {
 public:
  JavaChars(JNIEnv* env, jstring str, const char* absent)
    : env_(env), str_(str), chars_(nullptr), absent_(absent) {
    // JNI doesn't allow a null string here. With chars_ left null, get() gives absent_ and the
    // destructor releases nothing.
    if (str_ == nullptr) return;
    chars_ = env_->GetStringUTFChars(str_, nullptr);
    // A failed call leaves an exception pending, which would surface in Java on return and must
    // not be pending during the next JNI call.
    if (chars_ == nullptr) env_->ExceptionClear();
  }

  ~JavaChars() {
    if (chars_ != nullptr) env_->ReleaseStringUTFChars(str_, chars_);
  }

  // A copy would release the same characters twice.
  JavaChars(const JavaChars&) = delete;
  JavaChars& operator=(const JavaChars&) = delete;

  const char* get() const { return chars_ != nullptr ? chars_ : absent_; }

 private:
  JNIEnv* env_;
  jstring str_;
  const char* chars_;
  const char* absent_;
};

}  // namespace

extern "C" JNIEXPORT void JNICALL Java_com_halvane_orvex_util_NativeLogger_Log(
    JNIEnv* env, jclass caller_class, jint level, jstring msg, jstring file, jint line) {
  using orvex::TLogLevel;
  google::LogSeverity severity;
  bool known_level = true;
  switch (level) {
    case TLogLevel::VERBOSE_3:
      if (!VLOG_IS_ON(3)) return;
      severity = google::GLOG_INFO;
      break;
    case TLogLevel::VERBOSE_2:
      if (!VLOG_IS_ON(2)) return;
      severity = google::GLOG_INFO;
      break;
    case TLogLevel::VERBOSE_1:
      if (!VLOG_IS_ON(1)) return;
      severity = google::GLOG_INFO;
      break;
    case TLogLevel::INFO:
      severity = google::GLOG_INFO;
      break;
    case TLogLevel::WARNING:
      severity = google::GLOG_WARNING;
      break;
    case TLogLevel::ERROR:
      severity = google::GLOG_ERROR;
      break;
    case TLogLevel::FATAL:
      severity = google::GLOG_FATAL;
      break;
    default:
      // Not worth stopping the daemon for: the line is kept, marked.
      severity = google::GLOG_ERROR;
      known_level = false;
      break;
  }
  // Both strings are declared before the entry and so outlive it: glog writes the line in the
  // destructor of LogMessage, which still uses the file name.
  JavaChars file_name(env, file, "unknown");
  JavaChars text(env, msg, "");
  google::LogMessage entry(file_name.get(), line, severity);
  if (!known_level) {
    entry.stream() << "Unrecognised TLogLevel " << level << ": ";
  }
  entry.stream() << text.get();
}

namespace orvex {

void InitJvmLoggingSupport() {
  JNIEnv* env = getJNIEnv();
  if (env == nullptr) {
    LOG(ERROR) << "Failed to get/create JVM";
    exit(1);
  }
  jclass native_logger = env->FindClass("com/halvane/orvex/util/NativeLogger");
  EXIT_IF_EXC(env);
  JNINativeMethod log_method;
  log_method.name = const_cast<char*>("Log");
  // Int, String, String, int, returning void: this has to match the C++ parameters after env and
  // the class.
  log_method.signature = const_cast<char*>("(ILjava/lang/String;Ljava/lang/String;I)V");
  log_method.fnPtr = reinterpret_cast<void*>(&::Java_com_halvane_orvex_util_NativeLogger_Log);
  env->RegisterNatives(native_logger, &log_method, 1);
  EXIT_IF_EXC(env);
  env->DeleteLocalRef(native_logger);
}

int FlagToTLogLevel(int flag) {
  switch (flag) {
    case 0:
      return TLogLevel::INFO;
    case 1:
      return TLogLevel::VERBOSE_1;
    case 2:
      return TLogLevel::VERBOSE_2;
    default:
      return TLogLevel::VERBOSE_3;
  }
}

}  // namespace orvex
