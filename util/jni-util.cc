// Copyright (c) the Orvex developers.

#include "util/jni-util.h"

#include <stdlib.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <glog/logging.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TVirtualTransport.h>

#include "generated/Frontend_types.h"
#include "gutil/strings/substitute.h"
#include "gutil/utf/rune.h"
#include "platform/hdfs/hdfs.h"

namespace orvex {

using strings::Substitute;

namespace {

// Stand in for the text of a Java exception when Java cannot produce it
// (for instance when it is out of memory), so the error still says what
// happened.
constexpr const char* kNoExceptionText =
    "Java exception (its message could not be obtained)";
constexpr const char* kNoStackTraceText =
    "Java exception (its stack trace could not be obtained)";

// Init's lookups: a class or method that is missing is described to stderr
// by the JVM, which also clears the exception.
Status DescribeIfExc(JNIEnv* env, const char* error) {
  if (env->ExceptionCheck()) env->ExceptionDescribe();
  // The caller gets the same text whether or not an exception was pending, since a JNI call may
  // fail by returning null alone.
  return Status(error);
}

// A global reference to the class 'name' (Init's steps 2 to 4).
Status FindGlobalClass(JNIEnv* env, const char* name, const char* not_found,
                       const char* no_global_ref, const char* no_delete, jclass* out) {
  jclass local = env->FindClass(name);
  if (local == nullptr) return DescribeIfExc(env, not_found);
  *out = static_cast<jclass>(env->NewGlobalRef(local));
  // NewGlobalRef returns null when memory runs out, so the result itself is tested and not just
  // the exception state.
  if (*out == nullptr) {
    Status error = DescribeIfExc(env, no_global_ref);
    // The local reference is dropped on this path too, as no frame surrounds Init to free it.
    env->DeleteLocalRef(local);
    return error;
  }
  env->DeleteLocalRef(local);
  if (env->ExceptionCheck()) return Status(no_delete);
  return Status::OK;
}

Status FindStaticMethod(JNIEnv* env, jclass cls, const char* name, const char* signature,
                        const char* not_found, jmethodID* out) {
  *out = env->GetStaticMethodID(cls, name, signature);
  if (*out == nullptr) return DescribeIfExc(env, not_found);
  return Status::OK;
}

}  // namespace

// Init sets both class references directly, without registering them in global_refs_. Cleanup
// therefore leaves them alone, and exception texts can still be fetched after it.
jclass JniUtil::jni_util_cl_ = nullptr;
jclass JniUtil::internal_exc_cl_ = nullptr;
// Method ids stay valid while their class is loaded, which the global reference in jni_util_cl_
// ensures. A null id means that Init has not got that far.
jmethodID JniUtil::throwable_to_string_id_ = nullptr;
jmethodID JniUtil::throwable_to_stack_trace_id_ = nullptr;
jmethodID JniUtil::get_jvm_metrics_id_ = nullptr;
// Guards global_refs_, since references may be registered from several threads.
std::mutex JniUtil::global_refs_lock_;
// Owns the references made by LocalToGlobalRef until Cleanup deletes them. Whoever received one
// must not delete it as well.
std::vector<jobject> JniUtil::global_refs_;

// Frees the local references made since the push. The null argument means that none is carried
// over to the outer frame, so a result must be copied out before the frame ends. Without a
// successful push env_ is null and nothing is popped.
JniLocalFrame::~JniLocalFrame() {
  if (env_ != nullptr) env_->PopLocalFrame(nullptr);
}

Status JniLocalFrame::push(JNIEnv* env, int max_local_ref) {
  // A second push would overwrite env_ while the destructor pops once, leaving one frame on the
  // stack.
  CHECK(env_ == nullptr) << "JniLocalFrame pushed twice";
  CHECK_GT(max_local_ref, 0);
  if (env->PushLocalFrame(max_local_ref) < 0) {
    // A failed push leaves an OutOfMemoryError pending; it is cleared so that the returned Status
    // is the single report.
    env->ExceptionClear();
    return Status("failed to push frame");
  }
  // Set only after the push has succeeded, because the destructor takes a non-null env_ to mean
  // that there is a frame to pop.
  env_ = env;
  return Status::OK;
}

// Finds the classes first and then the methods on them, stopping at the first failure. Failures go
// through DescribeIfExc and fixed texts, because GetJniExceptionMsg aborts until
// throwable_to_string_id_ is set, which happens here.
Status JniUtil::Init() {
  JNIEnv* env = getJNIEnv();
  if (env == nullptr) return Status("Failed to get/create JVM");
  RETURN_IF_ERROR(FindGlobalClass(env, "com/halvane/orvex/common/JniUtil",
      "Failed to find JniUtil class.",
      "Failed to create global reference to JniUtil class.",
      "Failed to delete local reference to JniUtil class.", &jni_util_cl_));
  RETURN_IF_ERROR(FindGlobalClass(env, "com/halvane/orvex/common/InternalException",
      "Failed to find InternalException class.",
      "Failed to create global reference to InternalException class.",
      "Failed to delete local reference to InternalException class.", &internal_exc_cl_));
  // Both text methods take a Throwable and return a String, so they share one signature.
  const char* text_signature = "(Ljava/lang/Throwable;)Ljava/lang/String;";
  RETURN_IF_ERROR(FindStaticMethod(env, jni_util_cl_, "throwableToString", text_signature,
      "Failed to find JniUtil.throwableToString method.", &throwable_to_string_id_));
  RETURN_IF_ERROR(FindStaticMethod(env, jni_util_cl_, "throwableToStackTrace", text_signature,
      "Failed to find JniUtil.throwableToStackTrace method.", &throwable_to_stack_trace_id_));
  RETURN_IF_ERROR(FindStaticMethod(env, jni_util_cl_, "getJvmMetrics", "([B)[B",
      "Failed to find JniUtil.getJvmMetrics method.", &get_jvm_metrics_id_));
  return Status::OK;
}

// Connects to the configured default file system and disconnects at once, keeping just the side
// effects of connecting. A failed connection is ignored and not reported.
void JniUtil::InitLibhdfs() {
  hdfsFS fs = hdfsConnect("default", 0);
  if (fs != nullptr) hdfsDisconnect(fs);
}

// Deletes the references registered by LocalToGlobalRef, which includes those from
// GetGlobalClassRef. Copies of these handles held elsewhere are invalid afterwards.
Status JniUtil::Cleanup() {
  JNIEnv* env = getJNIEnv();
  if (env == nullptr) return Status("Failed to get/create JVM");
  std::lock_guard<std::mutex> l(global_refs_lock_);
  for (jobject ref : global_refs_) env->DeleteGlobalRef(ref);
  // Emptied under the same lock, so a second call has nothing left to delete.
  global_refs_.clear();
  return Status::OK;
}

Status JniUtil::GetGlobalClassRef(JNIEnv* env, const char* class_str, jclass* class_ref) {
  *class_ref = nullptr;
  jclass local = env->FindClass(class_str);
  RETURN_ERROR_IF_EXC(env);
  jobject global = nullptr;
  Status status = LocalToGlobalRef(env, local, &global);
  // Dropped before the status is looked at, so the local reference is freed whether or not the
  // global one could be made.
  env->DeleteLocalRef(local);
  RETURN_IF_ERROR(status);
  *class_ref = static_cast<jclass>(global);
  RETURN_ERROR_IF_EXC(env);
  return Status::OK;
}

// Makes a global reference and registers it for Cleanup. The local reference stays with the
// caller, who may go on using it and has to free it.
Status JniUtil::LocalToGlobalRef(JNIEnv* env, jobject local_ref, jobject* global_ref) {
  *global_ref = env->NewGlobalRef(local_ref);
  RETURN_ERROR_IF_EXC(env);
  std::lock_guard<std::mutex> l(global_refs_lock_);
  global_refs_.push_back(*global_ref);
  return Status::OK;
}

// Any failure to load the class counts as "no": the exception is cleared and not reported, so the
// caller can go on calling Java.
bool JniUtil::ClassExists(JNIEnv* env, const char* class_str) {
  jclass local = env->FindClass(class_str);
  if (env->ExceptionCheck()) {
    env->ExceptionClear();
    return false;
  }
  env->DeleteLocalRef(local);
  return true;
}

// GetMethodID finds instance methods; static ones need another lookup. The result is stored
// through the descriptor's pointer even when it is null, so a failed lookup does not leave an old
// id there.
Status JniUtil::LoadJniMethod(JNIEnv* env, const jclass& jni_class,
                              JniMethodDescriptor* descriptor) {
  *descriptor->method_id = env->GetMethodID(jni_class, descriptor->name.c_str(),
                                            descriptor->signature.c_str());
  RETURN_ERROR_IF_EXC(env);
  return Status::OK;
}

// Calls a static Java method that turns a throwable into text, and returns 'fallback' if anything
// goes wrong: no Init, another exception, a null result or an unreadable string. It clears
// exceptions itself, since GetJniExceptionMsg would call back into this method. The caller must
// have cleared the original exception first.
std::string JniUtil::ThrowableText(JNIEnv* env, jmethodID method, jthrowable throwable,
                                   const char* fallback) {
  if (jni_util_cl_ == nullptr || method == nullptr) return fallback;
  jstring text =
      static_cast<jstring>(env->CallStaticObjectMethod(jni_util_cl_, method, throwable));
  if (env->ExceptionCheck()) {
    env->ExceptionClear();
    if (text != nullptr) env->DeleteLocalRef(text);
    return fallback;
  }
  if (text == nullptr) return fallback;
  std::string result;
  if (!JavaStringToUtf8(env, text, &result)) result = fallback;
  env->DeleteLocalRef(text);
  return result;
}

// Reads the string's UTF-16 units and encodes them here, because JNI's own UTF functions give the
// JVM's modified form. 'out' is changed only after the units were copied successfully.
bool JniUtil::JavaStringToUtf8(JNIEnv* env, jstring str, std::string* out) {
  const jsize length = env->GetStringLength(str);
  if (env->ExceptionCheck()) {
    env->ExceptionClear();
    return false;
  }
  std::vector<jchar> units(static_cast<size_t>(length));
  // An empty string needs no copy, and the vector's data pointer may then be null.
  if (length > 0) env->GetStringRegion(str, 0, length, units.data());
  if (env->ExceptionCheck()) {
    env->ExceptionClear();
    return false;
  }
  out->clear();
  // A lower bound for the size: a unit yields at least one byte, except that a pair of halves
  // yields four.
  out->reserve(units.size());
  for (size_t i = 0; i < units.size(); ++i) {
    uint32_t c = units[i];
    // D800 to DFFF are halves of a character beyond the first plane, not characters. A high half
    // counts only when a low half follows directly; the bounds check comes first, so a high half
    // at the end of the string is not read past.
    if (c >= 0xD800 && c <= 0xDFFF) {
      if (c <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
          units[i + 1] <= 0xDFFF) {
        // Each half carries ten bits. For D83D DE00: 0x3D << 10 is 0xF400, plus 0x200 and 0x10000
        // gives U+1F600. The extra increment skips the low half just used.
        c = 0x10000 + ((c - 0xD800) << 10) + (units[i + 1] - 0xDC00);
        ++i;
      } else {
        // Reached for a low half with no high one before it, a high half at the end, or one
        // followed by anything else. Only this unit is replaced; the next is looked at on its own.
        c = 0xFFFD;
      }
    }
    if (c < 0x80) {
      out->push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      // Two bytes hold 5 + 6 bits: U+00E9 becomes C3 A9.
      out->push_back(static_cast<char>(0xC0 | (c >> 6)));
      out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      // Three bytes hold 4 + 6 + 6 bits: U+20AC becomes E2 82 AC. No surrogate gets here, as the
      // halves were combined or replaced above.
      out->push_back(static_cast<char>(0xE0 | (c >> 12)));
      out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      // Four bytes hold 3 + 6 + 6 + 6 bits: U+1F600 becomes F0 9F 98 80.
      out->push_back(static_cast<char>(0xF0 | (c >> 18)));
      out->push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return true;
}

// Decodes to UTF-16 and uses NewString, because NewStringUTF expects the JVM's modified form and
// would misread NUL and four-byte characters. '*out' is written only on success.
Status JniUtil::Utf8ToJavaString(JNIEnv* env, const std::string& text, jstring* out) {
  std::vector<jchar> units;
  // Enough for any text: no character takes more UTF-16 units than UTF-8 bytes, the longest being
  // four bytes for two units.
  units.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const unsigned char b = static_cast<unsigned char>(text[i]);
    if (b < Runeself) {
      units.push_back(b);
      ++i;
      continue;
    }
    Rune r;
    int consumed;
    // Limits the decoder to the bytes that are left, so a character cut off at the end is not read
    // past. The limit of UTFmax also keeps the value within an int for very long texts.
    const int len = static_cast<int>(std::min<size_t>(text.size() - i, UTFmax));
    if (!isstrictcharntorune(text.data() + i, len, &r, &consumed)) {
      // 'i' still points to the first byte of the character that failed, and that is the offset
      // reported.
      return Status(Substitute("Text of $0 bytes is not valid UTF-8 at byte $1", text.size(), i));
    }
    if (r >= 0x10000) {
      // The reverse of the pairing in JavaStringToUtf8: U+1F600 less 0x10000 is 0xF600, whose
      // upper bits 0x3D give D83D and lower ten bits 0x200 give DE00.
      r -= 0x10000;
      units.push_back(static_cast<jchar>(0xD800 + (r >> 10)));
      units.push_back(static_cast<jchar>(0xDC00 + (r & 0x3FF)));
    } else {
      units.push_back(static_cast<jchar>(r));
    }
    i += consumed;
  }
  // The limit applies to units, not bytes, because NewString takes the unit count as a jsize; a
  // text of more bytes than that may still fit. The check must come before the cast below.
  if (units.size() > static_cast<size_t>(std::numeric_limits<jsize>::max())) {
    return Status(Substitute("Text of $0 bytes is too long for a Java string", text.size()));
  }
  jstring result = env->NewString(units.data(), static_cast<jsize>(units.size()));
  RETURN_ERROR_IF_EXC(env);
  if (result == nullptr) return Status("Could not make a Java string");
  *out = result;
  return Status::OK;
}

// Turns the pending exception into a Status and leaves none pending; without one it returns OK.
// The order matters: take the reference, clear the exception, ask Java for the text, then drop the
// reference.
Status JniUtil::GetJniExceptionMsg(JNIEnv* env, bool log_stack, const std::string& prefix) {
  jthrowable exc = env->ExceptionOccurred();
  if (exc == nullptr) return Status::OK;
  // Java cannot be called while an exception is pending.
  env->ExceptionClear();
  // Checked after the early return, so calling this before Init is fatal only when there is an
  // exception to describe.
  CHECK(throwable_to_string_id_ != nullptr) << "JniUtil::Init() has not succeeded";
  std::string msg = ThrowableText(env, throwable_to_string_id_, exc, kNoExceptionText);
  // The stack trace costs another Java call, so it is made only if the result would be logged.
  if (log_stack && VLOG_IS_ON(1)) {
    VLOG(1) << ThrowableText(env, throwable_to_stack_trace_id_, exc, kNoStackTraceText);
  }
  env->DeleteLocalRef(exc);
  return Status(prefix + msg);
}

// For start-up steps that cannot go on after an exception: logs the stack trace and ends the
// process with status 1. Before Init has found the method, ThrowableText supplies the fixed text,
// so this still works then.
void JniUtil::ExitIfException(JNIEnv* env) {
  jthrowable exc = env->ExceptionOccurred();
  if (exc == nullptr) return;
  env->ExceptionClear();
  LOG(ERROR) << ThrowableText(env, throwable_to_stack_trace_id_, exc, kNoStackTraceText);
  exit(1);
}

namespace {

using apache::thrift::protocol::TBinaryProtocolT;
using apache::thrift::transport::TBufferedTransport;
using apache::thrift::transport::TTransportException;
using apache::thrift::transport::TVirtualTransport;

// Reads or writes a Java byte array in place, a piece per call (wrapped in a
// buffered transport, so pieces are large): the array is never copied
// whole. A pending Java exception stays pending for the caller.
class JavaArrayTransport : public TVirtualTransport<JavaArrayTransport> {
 public:
  JavaArrayTransport(JNIEnv* env, jbyteArray array, jsize length)
    : TVirtualTransport(ThriftConfiguration()), env_(env), array_(array), length_(length) {}

  // Returns up to 'len' bytes, and 0 at the end of the array: with 2 bytes left and 4 asked for it
  // returns 2, and then 0. The minimum is taken in 64 bits because 'len' can exceed what a jsize
  // holds.
  uint32_t read(uint8_t* buf, uint32_t len) {
    jsize n = static_cast<jsize>(std::min<int64_t>(len, length_ - pos_));
    if (n <= 0) return 0;
    env_->GetByteArrayRegion(array_, pos_, n, reinterpret_cast<jbyte*>(buf));
    // Thrift reports transport failures as C++ exceptions. ReadJavaArray catches this one and
    // prefers the Java exception, which is still pending, for its message.
    if (env_->ExceptionCheck()) throw TTransportException("the Java array could not be read");
    pos_ += n;
    return static_cast<uint32_t>(n);
  }

  // Writes all of 'len' or throws. The array cannot grow, so bytes beyond the measured length are
  // refused before any of them is copied.
  void write(const uint8_t* buf, uint32_t len) {
    if (static_cast<int64_t>(len) > length_ - pos_) {
      throw TTransportException("the message is longer than when it was measured");
    }
    env_->SetByteArrayRegion(array_, pos_, static_cast<jsize>(len),
                             reinterpret_cast<const jbyte*>(buf));
    if (env_->ExceptionCheck()) throw TTransportException("the Java array could not be written");
    pos_ += static_cast<jsize>(len);
  }

  // Lets WriteJavaArray check that the array was filled to its end.
  jsize position() const { return pos_; }

 private:
  // An environment belongs to one thread, and the array may be a local reference of that thread,
  // so a transport is to be used where it was made.
  JNIEnv* const env_;
  const jbyteArray array_;
  const jsize length_;
  // Stays between 0 and length_, moving on only after a successful copy.
  jsize pos_ = 0;
};

// Counts the bytes written, and keeps them while there are at most 'keep'.
class MeasuringTransport : public TVirtualTransport<MeasuringTransport> {
 public:
  explicit MeasuringTransport(uint64_t keep)
    : TVirtualTransport(ThriftConfiguration()), keep_(keep) {}

  // The total is raised first and then compared. With a limit of 10, two writes of 6 keep the
  // first and drop everything at the second, when the total is 12; later writes are just counted.
  void write(const uint8_t* buf, uint32_t len) {
    size_ += len;
    if (size_ <= keep_) {
      bytes_.append(reinterpret_cast<const char*>(buf), len);
    } else if (!bytes_.empty()) {
      // Swapping with an empty string gives the memory back, which clear() need not do.
      std::string().swap(bytes_);
    }
  }

  uint64_t size() const { return size_; }
  // True while bytes() holds the complete message. The size only grows, so once false it stays
  // false.
  bool kept() const { return size_ <= keep_; }
  const std::string& bytes() const { return bytes_; }

 private:
  const uint64_t keep_;
  uint64_t size_ = 0;
  std::string bytes_;
};

// Messages up to this size are written once, into native memory; larger
// ones twice (measured, then written into the array).
constexpr uint64_t kKeptMessageBytes = 4 << 20;
// The pieces in which a large message goes to and comes from Java.
constexpr uint32_t kArrayPieceBytes = 1 << 20;

}  // namespace

namespace internal {

// Runs 'write' once to measure the message and then makes a Java array of exactly that length.
// Small messages are copied from the kept bytes; for larger ones 'write' runs a second time
// straight into the array, so it must produce the same bytes both times. '*serialized_msg' is set
// only when all of this has succeeded.
Status WriteJavaArray(JNIEnv* env, const WriteFn& write, jbyteArray* serialized_msg) {
  auto measure = std::make_shared<MeasuringTransport>(kKeptMessageBytes);
  try {
    TBinaryProtocolT<MeasuringTransport> protocol(measure);
    write(&protocol);
  } catch (const std::exception& e) {
    return Status(std::string("Couldn't serialize thrift object:\n") + e.what());
  }
  // Must come before the cast, which could turn a larger size into a wrong or negative length.
  RETURN_IF_ERROR(CheckJavaArraySize(measure->size()));
  const jsize size = static_cast<jsize>(measure->size());
  jbyteArray array = env->NewByteArray(size);
  RETURN_ERROR_IF_EXC(env);
  if (array == nullptr) return Status("couldn't construct jbyteArray");
  if (measure->kept()) {
    env->SetByteArrayRegion(array, 0, size, reinterpret_cast<const jbyte*>(measure->bytes().data()));
    RETURN_ERROR_IF_EXC(env);
  } else {
    auto target = std::make_shared<JavaArrayTransport>(env, array, size);
    try {
      // Nothing is read through this transport, so its read buffer is one byte; the write buffer
      // gathers small writes, so that JNI is called once per piece and not once per field.
      auto buffered = std::make_shared<TBufferedTransport>(target, 1, kArrayPieceBytes,
                                                           ThriftConfiguration());
      TBinaryProtocolT<TBufferedTransport> protocol(buffered);
      write(&protocol);
      // The last, partly filled piece is still in the buffer; without the flush it would not reach
      // the array and the check below would fail.
      buffered->flush();
    } catch (const std::exception& e) {
      // If Java caused the failure, its own exception makes the better message and must not stay
      // pending.
      RETURN_ERROR_IF_EXC(env);
      return Status(std::string("Couldn't serialize thrift object:\n") + e.what());
    }
    // The counterpart of the check in JavaArrayTransport::write: a longer second run throws there,
    // and a shorter one, which would leave zero bytes at the end, is caught here.
    if (target->position() != size) {
      return Status("the message is shorter than when it was measured");
    }
  }
  *serialized_msg = array;
  return Status::OK;
}

Status ReadJavaArray(JNIEnv* env, jbyteArray serialized_msg, bool quiet, const ReadFn& read) {
  // Java can hand a native null where it should hand bytes.
  if (serialized_msg == nullptr) {
    return Status("couldn't deserialize thrift msg:\nno bytes (null array)");
  }
  const jsize length = env->GetArrayLength(serialized_msg);
  try {
    auto source = std::make_shared<JavaArrayTransport>(env, serialized_msg, length);
    // The read buffer is the array's length, at least 1 byte and at most one piece: 0 gives 1, 300
    // gives 300, and 5 MiB gives 1 MiB. The write side is unused.
    auto buffered = std::make_shared<TBufferedTransport>(
        source, std::max<uint32_t>(1, std::min<uint32_t>(length, kArrayPieceBytes)), 1,
        ThriftConfiguration());
    // Lengths and counts are checked against the array's size.
    std::shared_ptr<apache::thrift::protocol::TProtocol> protocol =
        CreateBufferedReadProtocol(buffered, false, length);
    read(protocol.get());
  } catch (const std::exception& e) {
    // A pending Java exception takes precedence over the transport's general text, and it must not
    // be left for the next JNI call.
    RETURN_ERROR_IF_EXC(env);
    return Status(std::string("couldn't deserialize thrift msg:\n") + e.what(), quiet);
  }
  // Bytes that remain after the message are not an error; the position is not compared with the
  // length.
  return Status::OK;
}

}  // namespace internal

// Java arrays are indexed by a signed 32-bit number, so 2147483647 bytes is the largest size
// accepted and 2147483648 is refused.
Status CheckJavaArraySize(uint64_t bytes) {
  if (bytes <= static_cast<uint64_t>(std::numeric_limits<jsize>::max())) return Status::OK;
  return Status("A Thrift message of " + std::to_string(bytes) +
                " bytes does not fit a Java byte array (at most " +
                std::to_string(std::numeric_limits<jsize>::max()) + " bytes)");
}

Status JniUtil::GetEnv(JNIEnv** env) {
  *env = getJNIEnv();
  // The thread could not be attached (the JVM may be unable to start
  // another thread).
  if (*env == nullptr) return Status("Failed to get/create JVM");
  return Status::OK;
}

Status JniUtil::ReadResult(JNIEnv* env, jobject result, std::string* response) {
  // Comes first, because 'result' means nothing if the Java method threw.
  RETURN_ERROR_IF_EXC(env);
  // Decoded into a local string and moved over at the end, so a failure leaves the caller's
  // response as it was.
  std::string text;
  if (!JavaStringToUtf8(env, static_cast<jstring>(result), &text)) {
    return Status("couldn't read the Java string");
  }
  *response = std::move(text);
  return Status::OK;
}

Status JniUtil::GetJvmMetrics(const TGetJvmMetricsRequest& request,
                              TGetJvmMetricsResponse* response) {
  // Declared in this function so that it lasts until FinishCall has read the result; the request
  // array and the returned array are freed with it on every way out.
  JniLocalFrame frame;
  JNIEnv* env;
  jbyteArray request_bytes;
  RETURN_IF_ERROR(StartCall(request, &frame, &env, &request_bytes));
  // The method is static, hence the class reference and the id from Init in place of an object.
  // Its result goes straight to FinishCall, with no other JNI call in between.
  return FinishCall(
      env, env->CallStaticObjectMethod(jni_util_cl_, get_jvm_metrics_id_, request_bytes),
      response);
}

}  // namespace orvex
