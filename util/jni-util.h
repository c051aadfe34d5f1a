// Copyright (c) the Orvex developers.
//
// The process's bridge to its embedded JVM: class and method references,
// local frames, Java exceptions as Status, and Thrift messages carried in
// Java byte arrays.
//
// Every call into Java follows one convention:
// - The JNIEnv comes from getJNIEnv() on the calling thread and never goes to
//   another thread.
// - Classes and objects kept beyond one call are global references made with
//   GetGlobalClassRef or LocalToGlobalRef; method ids are resolved once, when
//   a wrapper is set up (LoadJniMethod for instance methods).
// - A call that makes local references runs inside a JniLocalFrame of 10.
// - Requests and results are Thrift messages in the binary protocol, in Java
//   byte arrays (CallJniMethod).
// - After each JNI call that can raise a Java exception, RETURN_ERROR_IF_EXC:
//   the caller gets an INTERNAL_ERROR with the exception's text and no
//   exception stays pending. While a daemon sets up its Java side, a Java
//   exception ends the process instead (EXIT_IF_EXC).
// - A native method called from Java that fails throws InternalException
//   (internal_exc_class()) with the error's message.

#ifndef ORVEX_UTIL_JNI_UTIL_H
#define ORVEX_UTIL_JNI_UTIL_H

#include <jni.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "common/status.h"
#include "platform/hdfs/jni-helper.h"
#include "rpc/thrift-util.h"

namespace orvex {

class TGetJvmMetricsRequest;
class TGetJvmMetricsResponse;

// Returns the error of the pending Java exception, if there is one.
#define RETURN_ERROR_IF_EXC(env)                                        \
  do {                                                                  \
    ::orvex::Status _exc_status_ = ::orvex::JniUtil::GetJniExceptionMsg(env); \
    if (!_exc_status_.ok()) return _exc_status_;                        \
  } while (false)

// While the Java side is set up: a pending Java exception is fatal. Its stack
// trace goes to the log at ERROR and the process exits with code 1.
#define EXIT_IF_EXC(env) ::orvex::JniUtil::ExitIfException(env)

// The scope of the local references one call into Java makes: pushed before
// the first of them, popped (freeing them all) when the scope ends.
class JniLocalFrame {
 public:
  JniLocalFrame() : env_(nullptr) {}
  ~JniLocalFrame();

  JniLocalFrame(const JniLocalFrame&) = delete;
  JniLocalFrame& operator=(const JniLocalFrame&) = delete;

  // Reserves room for 'max_local_ref' local references. Pushing a frame
  // twice, or a capacity below 1, is a programming error (fatal).
  Status push(JNIEnv* env, int max_local_ref = 10);

 private:
  // Set once the push succeeded.
  JNIEnv* env_;
};

// One Java instance method (or constructor, "<init>") that a wrapper resolves
// when it is set up.
struct JniMethodDescriptor {
  std::string name;
  // The JNI type signature, e.g. "([B)[B".
  std::string signature;
  // Where LoadJniMethod stores the id; points into the wrapper.
  jmethodID* method_id;
};

class JniUtil {
 public:
  // Resolves the Java utility class and its methods and the exception class
  // natives throw, creating the JVM when there is none. Once per process, on
  // the main thread, before any other thread uses this class.
  static Status Init();

  // Connects to the default file system and disconnects again, so that the
  // HDFS client is ready; both results are ignored.
  static void InitLibhdfs();

  // Deletes every global reference made through this class. An owner that
  // deleted one of them itself must not let Cleanup run. No daemon calls it.
  static Status Cleanup();

  // A global reference, kept in the registry, to the class named
  // 'class_str' ("java/lang/String"); null on error.
  static Status GetGlobalClassRef(JNIEnv* env, const char* class_str, jclass* class_ref);

  // A global reference, kept in the registry, to the object 'local_ref'
  // refers to. The local reference stays the caller's.
  static Status LocalToGlobalRef(JNIEnv* env, jobject local_ref, jobject* global_ref);

  // Whether the class can be found. Leaves no exception pending.
  static bool ClassExists(JNIEnv* env, const char* class_str);

  // Stores the id of the instance method the descriptor names in its slot.
  static Status LoadJniMethod(JNIEnv* env, const jclass& jni_class,
                              JniMethodDescriptor* descriptor);

  // OK when no Java exception is pending. Otherwise clears it and returns an
  // INTERNAL_ERROR of 'prefix' followed by the exception's text from
  // throwableToString; with 'log_stack' the Java stack trace goes to the log
  // at verbose level 1. Text Java cannot give (its call fails or returns
  // null, e.g. when it is out of memory) is replaced by a fixed one. Fatal
  // before Init has succeeded.
  static Status GetJniExceptionMsg(JNIEnv* env, bool log_stack = true,
                                   const std::string& prefix = "");

  // Does nothing when no Java exception is pending. Otherwise logs the
  // exception's stack trace at ERROR and exits the process with code 1.
  static void ExitIfException(JNIEnv* env);

  // The text of a Java string as standard UTF-8 into 'out' (the JVM's own
  // form, modified UTF-8, writes NUL as two bytes and characters beyond the
  // first plane as two three-byte halves, which clients decoding UTF-8
  // refuse). A half without its other half becomes U+FFFD. False, with no
  // exception left pending, when the JVM cannot give the characters.
  static bool JavaStringToUtf8(JNIEnv* env, jstring str, std::string* out);

  // A new local reference to the Java string of 'text', read as standard
  // UTF-8 (NewStringUTF takes modified UTF-8: it ends the text at its first
  // NUL and does not read four-byte characters as one). Text that is not
  // valid UTF-8 (a stray or truncated byte, an overlong form, an encoded
  // surrogate half, a code point above U+10FFFF) is an error naming the first
  // bad byte, so no other name than the one given reaches Java.
  static Status Utf8ToJavaString(JNIEnv* env, const std::string& text, jstring* out);

  static jclass jni_util_class() { return jni_util_cl_; }
  static jclass internal_exc_class() { return internal_exc_cl_; }
  static jmethodID throwable_to_string_id() { return throwable_to_string_id_; }
  static jmethodID throwable_to_stack_trace_id() { return throwable_to_stack_trace_id_; }

  // The JVM's memory pools: every one, or the one the request names.
  static Status GetJvmMetrics(const TGetJvmMetricsRequest& request,
                              TGetJvmMetricsResponse* response);

  // Calls the instance method 'method' of 'obj', which takes one byte array
  // (the serialized 'request') and returns either a byte array, read into
  // the message 'response', or a String, which replaces the std::string
  // 'response'. After a failed read a message may be partly filled; after
  // any other failure 'response' is untouched. Inside a local frame of its
  // own.
  template <typename Req, typename Resp>
  static Status CallJniMethod(const jobject& obj, const jmethodID& method,
                              const Req& request, Resp* response);

  // As above, for a method that returns nothing.
  template <typename Req>
  static Status CallJniMethod(const jobject& obj, const jmethodID& method,
                              const Req& request);

 private:
  // The calling thread's environment, or an error when it cannot be had.
  static Status GetEnv(JNIEnv** env);

  // The text of 'throwable' from one of the utility class's methods, or
  // 'fallback' when Java cannot give it. Leaves no exception pending.
  static std::string ThrowableText(JNIEnv* env, jmethodID method, jthrowable throwable,
                                   const char* fallback);

  // The common start of a call with a message: the environment, a local
  // frame pushed on it, and the request in a Java array.
  template <typename Req>
  static Status StartCall(const Req& request, JniLocalFrame* frame, JNIEnv** env,
                          jbyteArray* request_bytes);

  // The common end of a call that returns something: the exception it
  // raised, or the result it returned read into 'response'.
  template <typename Resp>
  static Status FinishCall(JNIEnv* env, jobject result, Resp* response);

  // Fills 'response' from the Java array or string a method returned.
  template <typename Resp>
  static Status ReadResult(JNIEnv* env, jobject result, Resp* response);
  static Status ReadResult(JNIEnv* env, jobject result, std::string* response);

  // Written by Init before other threads run, read-only afterwards.
  static jclass jni_util_cl_;
  static jclass internal_exc_cl_;
  static jmethodID throwable_to_string_id_;
  static jmethodID throwable_to_stack_trace_id_;
  static jmethodID get_jvm_metrics_id_;

  // Every global reference made through LocalToGlobalRef, in order.
  static std::mutex global_refs_lock_;
  static std::vector<jobject> global_refs_;
};

// OK when a Java byte array can hold 'bytes' bytes (its length is a Java
// int); else an error naming the size.
Status CheckJavaArraySize(uint64_t bytes);

namespace internal {
using WriteFn = std::function<uint32_t(apache::thrift::protocol::TProtocol*)>;
using ReadFn = std::function<uint32_t(apache::thrift::protocol::TProtocol*)>;
Status WriteJavaArray(JNIEnv* env, const WriteFn& write, jbyteArray* serialized_msg);
Status ReadJavaArray(JNIEnv* env, jbyteArray serialized_msg, bool quiet, const ReadFn& read);
}  // namespace internal

// Writes 'msg' (binary protocol) into a new Java byte array, a local
// reference of the caller. A message of up to a few MiB is written once into
// a native buffer and copied; a larger one is measured first and then
// written straight into the array a piece at a time, so that the process
// never holds a second whole copy of it.
template <typename T>
Status SerializeThriftMsg(JNIEnv* env, T* msg, jbyteArray* serialized_msg) {
  return internal::WriteJavaArray(
      env, [msg](apache::thrift::protocol::TProtocol* p) { return msg->write(p); },
      serialized_msg);
}

// Reads one message from the Java byte array, a piece at a time (the array
// is never copied whole); bytes after it are ignored. Lengths the bytes
// announce are checked against the array's size.
template <typename T>
Status DeserializeThriftMsg(JNIEnv* env, jbyteArray serialized_msg, T* deserialized_msg,
                            bool quiet = false) {
  return internal::ReadJavaArray(
      env, serialized_msg, quiet,
      [deserialized_msg](apache::thrift::protocol::TProtocol* p) {
        return deserialized_msg->read(p);
      });
}

template <typename Req>
Status JniUtil::StartCall(const Req& request, JniLocalFrame* frame, JNIEnv** env,
                          jbyteArray* request_bytes) {
  RETURN_IF_ERROR(GetEnv(env));
  RETURN_IF_ERROR(frame->push(*env));
  return SerializeThriftMsg(*env, &request, request_bytes);
}

template <typename Resp>
Status JniUtil::FinishCall(JNIEnv* env, jobject result, Resp* response) {
  RETURN_ERROR_IF_EXC(env);
  // A Java method may answer null without throwing.
  if (result == nullptr) return Status("Java method returned null");
  return ReadResult(env, result, response);
}

template <typename Resp>
Status JniUtil::ReadResult(JNIEnv* env, jobject result, Resp* response) {
  return DeserializeThriftMsg(env, static_cast<jbyteArray>(result), response);
}

template <typename Req, typename Resp>
Status JniUtil::CallJniMethod(const jobject& obj, const jmethodID& method,
                              const Req& request, Resp* response) {
  JniLocalFrame frame;
  JNIEnv* env;
  jbyteArray request_bytes;
  RETURN_IF_ERROR(StartCall(request, &frame, &env, &request_bytes));
  return FinishCall(env, env->CallObjectMethod(obj, method, request_bytes), response);
}

template <typename Req>
Status JniUtil::CallJniMethod(const jobject& obj, const jmethodID& method,
                              const Req& request) {
  JniLocalFrame frame;
  JNIEnv* env;
  jbyteArray request_bytes;
  RETURN_IF_ERROR(StartCall(request, &frame, &env, &request_bytes));
  env->CallVoidMethod(obj, method, request_bytes);
  RETURN_ERROR_IF_EXC(env);
  return Status::OK;
}

}  // namespace orvex

#endif
