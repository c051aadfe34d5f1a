// Copyright (c) the Orvex developers.

#include "util/jni-util.h"

#include <algorithm>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gflags/gflags.h>
#include <glog/logging.h>
#include <gtest/gtest.h>

#include "generated/Frontend_types.h"
#include "generated/Results_types.h"
#include "util/memory-metrics.h"
#include "util/metrics.h"

namespace orvex {
namespace {

// Exercises the JNI bridge against a live JVM, with a Java support class at the other end. The
// fixture initialises the bridge once for the process and takes a fresh environment and class
// reference before each test; tests then build a Thrift message, send it through a Java method and
// compare what comes back. Failure tests check three things together: the error text, that the
// caller's output is left alone, and that no Java exception stays pending, since one left behind
// would upset the next JNI call. Death tests run their statement in a child process, because those
// paths end the process.
constexpr const char* kSupportClass = "com/halvane/orvex/test/JniTestSupport";

// What the Java side makes of the exception JniTestSupport.throwInternal
// throws.
constexpr const char* kInternalText =
    "com.halvane.orvex.common.InternalException: no answer for you\n"
    "CAUSED BY: java.lang.IllegalArgumentException: the reason";

// Evaluates the expression once and keeps the Status in a local, so a call with side effects is
// not repeated to fetch its message. It records a failure and goes on, which makes it usable in
// helpers that return a value.
#define EXPECT_OK(expr)                          \
  do {                                           \
    Status _s = (expr);                          \
    EXPECT_TRUE(_s.ok()) << _s.GetErrorMsg();    \
  } while (false)
// Returns from the enclosing function on failure, so it fits only functions returning void. Use it
// where the following lines would dereference or index something the failed call should have
// filled.
#define ASSERT_OK(expr)                          \
  do {                                           \
    Status _s = (expr);                          \
    ASSERT_TRUE(_s.ok()) << _s.GetErrorMsg();    \
  } while (false)

// A message of 'pools' pools with long names: a few hundred kilobytes for a
// few thousand pools.
TGetJvmMetricsResponse ManyPools(int pools) {
  // The fields deliberately mix zero, negative and extreme values, so a lost sign or a truncated
  // 64-bit integer shows up as a difference.
  TGetJvmMetricsResponse msg;
  for (int i = 0; i < pools; ++i) {
    TJvmMemoryPool pool;
    pool.committed = i * 7;
    pool.init = -i;
    pool.max = -1;
    // The shift wraps at 63, so bit 63, the sign bit, is not reached: i = 62 gives 2^62 and i = 63
    // starts again at 1.
    pool.used = int64_t{1} << (i % 63);
    pool.peak_committed = i;
    pool.peak_init = 0;
    pool.peak_max = INT64_MAX - i;
    pool.peak_used = INT64_MIN + i;
    // The name carries the index, so pools cannot be swapped unnoticed, and sixty filler letters
    // for bulk. For i = 27 it is "pool 27 " followed by sixty times 'b', as 27 % 26 is 1.
    pool.name = "pool " + std::to_string(i) + " " + std::string(60, 'a' + i % 26);
    msg.memory_pools.push_back(pool);
  }
  return msg;
}

// The plain C++ serialization of the message, used as the reference for sizes and bytes. A
// serializer failure is recorded as a test failure and whatever is in 'bytes' is returned.
std::string Serialized(const TGetJvmMetricsResponse& msg) {
  ThriftSerializer serializer(false);
  std::string bytes;
  EXPECT_OK(serializer.Serialize(msg, &bytes));
  return bytes;
}

// Holds what nearly every test needs: this thread's JNI environment and the support class. The
// references its helpers make are registered with JniUtil, so tests do not delete them; only
// Cleanup does.
class JniUtilTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Once per process, as a daemon's start-up does.
    static const Status init = JniUtil::Init();
    // The Status is a function-local static, so a failed Init is reported again should the suite
    // be set up again, without a second attempt.
    ASSERT_OK(init);
  }

  void SetUp() override {
    env_ = getJNIEnv();
    ASSERT_NE(nullptr, env_);
    // Looked up again for each test, so a test that calls Cleanup, which deletes this reference as
    // well, does not leave the next one with a dead class.
    ASSERT_OK(JniUtil::GetGlobalClassRef(env_, kSupportClass, &support_cl_));
  }

  // Calls the static method 'name' of the support class, which takes and
  // returns nothing; its exception, if any, stays pending.
  void CallStatic(const char* name) {
    // "()V" is the JNI signature for no parameters and a void result. The lookup is for static
    // methods; Method() below finds instance methods.
    jmethodID method = env_->GetStaticMethodID(support_cl_, name, "()V");
    ASSERT_NE(nullptr, method) << name;
    env_->CallStaticVoidMethod(support_cl_, method);
  }

  // A global reference to a new JniTestSupport object.
  jobject NewSupportObject() {
    // JNI names constructors "<init>" and gives them a void return type.
    jmethodID ctor = env_->GetMethodID(support_cl_, "<init>", "()V");
    jobject local = env_->NewObject(support_cl_, ctor);
    EXPECT_FALSE(env_->ExceptionCheck());
    jobject global = nullptr;
    // Besides making the global reference, this adds it to the list Cleanup works through;
    // deleting it here too would make Cleanup delete it twice.
    EXPECT_OK(JniUtil::LocalToGlobalRef(env_, local, &global));
    env_->DeleteLocalRef(local);
    return global;
  }

  // Looks up an instance method of the support class through LoadJniMethod, which writes the id
  // through the pointer in the descriptor. A failed lookup records a test failure and yields null.
  jmethodID Method(const char* name, const char* signature) {
    jmethodID id = nullptr;
    JniMethodDescriptor descriptor{name, signature, &id};
    EXPECT_OK(JniUtil::LoadJniMethod(env_, support_cl_, &descriptor));
    return id;
  }

  JNIEnv* env_ = nullptr;
  jclass support_cl_ = nullptr;
};

TEST_F(JniUtilTest, NoPendingExceptionIsOk) {
  EXPECT_OK(JniUtil::GetJniExceptionMsg(env_));
}

TEST_F(JniUtilTest, PendingExceptionBecomesErrorWithItsText) {
  // Both rounds must give the same Status: fetching the stack trace for the log is an extra Java
  // call that must not change the error's text or leave an exception behind.
  for (bool log_stack : {false, true}) {
    // The stack is fetched only when verbose level 1 would show it.
    FLAGS_v = log_stack ? 1 : 0;
    CallStatic("throwInternal");
    // Makes sure the support method really threw; otherwise GetJniExceptionMsg would return OK for
    // want of an exception and the later checks would mislead.
    ASSERT_TRUE(env_->ExceptionCheck());
    Status status = JniUtil::GetJniExceptionMsg(env_, log_stack, "planning failed: ");
    EXPECT_FALSE(env_->ExceptionCheck()) << "the exception is still pending";
    EXPECT_EQ(StatusCode::INTERNAL_ERROR, status.code());
    EXPECT_EQ(std::string("planning failed: ") + kInternalText, status.GetErrorMsg());
  }
  FLAGS_v = 0;
}

// Java may be unable to describe an exception (out of memory, or an
// exception class that breaks its own toString): the error still comes back,
// with a fixed text, and nothing is left pending.
TEST_F(JniUtilTest, ExceptionWithoutTextGetsFixedText) {
  FLAGS_v = 1;
  // Covers two ways to have no text: one where Java hands back null and one where the attempt to
  // describe the exception throws again. Both end in the same fallback string.
  for (const char* thrower : {"throwNullText", "throwFailingText"}) {
    CallStatic(thrower);
    ASSERT_TRUE(env_->ExceptionCheck()) << thrower;
    Status status = JniUtil::GetJniExceptionMsg(env_);
    EXPECT_FALSE(env_->ExceptionCheck()) << thrower;
    EXPECT_EQ(StatusCode::INTERNAL_ERROR, status.code()) << thrower;
    EXPECT_EQ("Java exception (its message could not be obtained)", status.GetErrorMsg())
        << thrower;
  }
  FLAGS_v = 0;
}

TEST_F(JniUtilTest, GlobalClassRefs) {
  jclass found = nullptr;
  ASSERT_OK(JniUtil::GetGlobalClassRef(env_, "java/lang/String", &found));
  ASSERT_NE(nullptr, found);
  // A class reference straight from FindClass is local and ends with its frame, so the kind of
  // reference is checked, not just that it is non-null.
  EXPECT_EQ(JNIGlobalRefType, env_->GetObjectRefType(found));

  // Starts with an arbitrary non-null pointer, so the check below proves that the failing call
  // writes null rather than leaving the variable as it was.
  jclass missing = reinterpret_cast<jclass>(&found);
  Status status = JniUtil::GetGlobalClassRef(env_, "no/such/Class", &missing);
  EXPECT_EQ(nullptr, missing);
  // The JVM reports the missing class with slashes in the outer error and with dots in its cause;
  // both parts must appear in the text.
  EXPECT_EQ(
      "java.lang.NoClassDefFoundError: no/such/Class\n"
      "CAUSED BY: java.lang.ClassNotFoundException: no.such.Class",
      status.GetErrorMsg());
  EXPECT_FALSE(env_->ExceptionCheck());
}

TEST_F(JniUtilTest, LocalToGlobalRefKeepsTheLocalRef) {
  jstring local = env_->NewStringUTF("kept");
  jobject global = nullptr;
  ASSERT_OK(JniUtil::LocalToGlobalRef(env_, local, &global));
  EXPECT_EQ(JNIGlobalRefType, env_->GetObjectRefType(global));
  // The two handles have different values, so identity of the object has to be asked of the JVM
  // instead of comparing pointers.
  EXPECT_TRUE(env_->IsSameObject(local, global));
  EXPECT_EQ(4, env_->GetStringUTFLength(local)) << "the local reference must stay usable";
  env_->DeleteLocalRef(local);
}

TEST_F(JniUtilTest, ClassExists) {
  struct Case {
    const char* name;
    bool exists;
  } cases[] = {
      {"java/lang/String", true},
      {"com/halvane/orvex/common/JniUtil", true},
      {"com/halvane/orvex/common/InternalException", true},
      {"no/such/Class", false},
      {"", false},
  };
  // Names that do not resolve, the empty one included, must be answered with false and not with a
  // pending exception, so the check after each call matters as much as the result.
  for (const Case& c : cases) {
    EXPECT_EQ(c.exists, JniUtil::ClassExists(env_, c.name)) << c.name;
    EXPECT_FALSE(env_->ExceptionCheck()) << c.name;
  }
}

TEST_F(JniUtilTest, LoadJniMethod) {
  jmethodID id = nullptr;
  // "([B)[B" means one byte array in and a byte array out, the shape of a call that sends and
  // receives a Thrift message.
  JniMethodDescriptor echo{"echo", "([B)[B", &id};
  ASSERT_OK(JniUtil::LoadJniMethod(env_, support_cl_, &echo));
  EXPECT_NE(nullptr, id);

  // One case has a wrong name, the other the right name with a wrong return type. JNI matches the
  // whole signature, return type included, so both lookups must fail.
  struct Case {
    const char* name;
    const char* signature;
  } cases[] = {{"noSuchMethod", "([B)[B"}, {"echo", "([B)Ljava/lang/String;"}};
  for (const Case& c : cases) {
    // Non-null on purpose: the lookup must overwrite the slot with null, so that a stale id cannot
    // be used after a failure.
    jmethodID slot = reinterpret_cast<jmethodID>(&id);
    JniMethodDescriptor descriptor{c.name, c.signature, &slot};
    Status status = JniUtil::LoadJniMethod(env_, support_cl_, &descriptor);
    EXPECT_EQ(nullptr, slot) << c.name;
    const std::string msg = status.GetErrorMsg();
    // Only the start of the message and the method's name are compared, because the rest of the
    // wording belongs to the JVM.
    EXPECT_EQ(0, msg.find("java.lang.NoSuchMethodError: ")) << msg;
    EXPECT_NE(std::string::npos, msg.find(c.name)) << msg;
    EXPECT_FALSE(env_->ExceptionCheck());
  }
}

TEST_F(JniUtilTest, CleanupDeletesTheRegisteredRefs) {
  jclass cls = nullptr;
  ASSERT_OK(JniUtil::GetGlobalClassRef(env_, "java/lang/Object", &cls));
  // Puts a reference to a plain object in the list beside the class references, so Cleanup is
  // tried on both kinds.
  jobject obj = NewSupportObject();
  ASSERT_NE(nullptr, obj);
  // -Xcheck:jni stops the process on a reference deleted twice or not a
  // global one.
  EXPECT_OK(JniUtil::Cleanup());
  // The second call must find an empty list. If Cleanup kept the entries, it would delete the same
  // references again here.
  EXPECT_OK(JniUtil::Cleanup());
}

using JniUtilDeathTest = JniUtilTest;

// Covers the rules of JniLocalFrame: one push per object, a positive capacity, and a destructor
// that copes with a frame that was not pushed.
TEST_F(JniUtilDeathTest, LocalFrameMisuseIsFatal) {
  // The JVM has started threads of its own, and a plain fork would copy only the calling one. The
  // threadsafe style runs the test binary anew for the child, up to the death statement.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  {
    // Destroyed without a push, so the destructor must not pop a frame that belongs to someone
    // else.
    JniLocalFrame never_pushed;
  }
  EXPECT_DEATH(
      {
        JniLocalFrame frame;
        (void)frame.push(env_);
        (void)frame.push(env_);
      },
      "pushed twice");
  EXPECT_DEATH(
      {
        JniLocalFrame frame;
        (void)frame.push(env_, 0);
      },
      "max_local_ref > 0");
}

TEST_F(JniUtilDeathTest, ExceptionAtSetUpEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Expects an orderly exit with status 1, not death by a signal, and the stack trace on stderr:
  // the "\tat" line tells it apart from the shorter text that GetJniExceptionMsg puts in a Status.
  EXPECT_EXIT(
      {
        CallStatic("throwInternal");
        EXIT_IF_EXC(env_);
      },
      testing::ExitedWithCode(1),
      "InternalException: no answer for you\n"
      "\tat com.halvane.orvex.test.JniTestSupport.throwInternal");
}

// Uses TEST and not the fixture, because the fixture's SetUpTestSuite would run Init in the child
// as well. The child runs this test alone, so the missing class leaves an exception that
// GetJniExceptionMsg has no method to describe.
TEST(JniUtilBeforeInitDeathTest, ExceptionTextNeedsInit) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Runs in a fresh process, where Init has not run.
  EXPECT_DEATH(
      {
        JNIEnv* env = getJNIEnv();
        jclass cls = env->FindClass("no/such/Class");
        (void)cls;
        (void)JniUtil::GetJniExceptionMsg(env);
      },
      "JniUtil::Init\\(\\) has not succeeded");
}

TEST_F(JniUtilTest, ThriftMessagesInJavaArrays) {
  JniLocalFrame frame;
  // The arrays made below are local references; the frame frees them when the test ends.
  ASSERT_OK(frame.push(env_));

  // All fields optional and unset: the field stop alone.
  TColumnValue empty;
  jbyteArray bytes = nullptr;
  ASSERT_OK(SerializeThriftMsg(env_, &empty, &bytes));
  EXPECT_EQ(1, env_->GetArrayLength(bytes));
  TColumnValue read;
  read.__set_int_val(5);
  // Deserialized into an object of its own, so equality with 'empty' shows that no field appeared
  // on the way.
  TColumnValue fresh;
  ASSERT_OK(DeserializeThriftMsg(env_, bytes, &fresh));
  EXPECT_EQ(empty, fresh);

  // Bytes after the message are ignored.
  TColumnValue value;
  value.__set_string_val("text");
  std::string serialized;
  ThriftSerializer serializer(false);
  ASSERT_OK(serializer.Serialize(value, &serialized));
  // Appended after serializing, so the bytes are a complete message with extra ones behind it. The
  // reader stops at the message's field stop.
  serialized += "trailing bytes";
  jbyteArray longer = env_->NewByteArray(serialized.size());
  env_->SetByteArrayRegion(longer, 0, serialized.size(),
                           reinterpret_cast<const jbyte*>(serialized.data()));
  TColumnValue from_longer;
  ASSERT_OK(DeserializeThriftMsg(env_, longer, &from_longer));
  EXPECT_EQ(value, from_longer);

  // No message at all.
  jbyteArray no_bytes = env_->NewByteArray(0);
  Status status = DeserializeThriftMsg(env_, no_bytes, &read);
  EXPECT_EQ(0, status.GetErrorMsg().find("couldn't deserialize thrift msg:\n"))
      << status.GetErrorMsg();
  status = DeserializeThriftMsg(env_, nullptr, &read);
  EXPECT_EQ(0, status.GetErrorMsg().find("couldn't deserialize thrift msg:\n"))
      << status.GetErrorMsg();

  // Larger than the serializer's first buffer.
  TGetJvmMetricsResponse large = ManyPools(3000);
  // Guards the test's own premise: were ManyPools to shrink, the test would still pass without
  // covering a message beyond 100 KiB.
  ASSERT_GT(Serialized(large).size(), 102400u);
  jbyteArray large_bytes = nullptr;
  ASSERT_OK(SerializeThriftMsg(env_, &large, &large_bytes));
  // The Java array must have exactly the message's length, with no unused space from a buffer
  // behind it.
  EXPECT_EQ(Serialized(large).size(), static_cast<size_t>(env_->GetArrayLength(large_bytes)));
  TGetJvmMetricsResponse large_read;
  ASSERT_OK(DeserializeThriftMsg(env_, large_bytes, &large_read));
  EXPECT_EQ(large, large_read);
}

// C++ -> Java -> C++: Java reads the message and writes it again (and fails
// if its bytes differ from ours); what comes back is what went.
TEST_F(JniUtilTest, LargeMessageRoundTripsThroughJava) {
  jobject obj = NewSupportObject();
  jmethodID echo = Method("echo", "([B)[B");
  TGetJvmMetricsResponse sent = ManyPools(3000);
  TGetJvmMetricsResponse received;
  ASSERT_OK(JniUtil::CallJniMethod(obj, echo, sent, &received));
  // Compares the encoded bytes before the objects; the bytes also cover which optional fields are
  // set.
  EXPECT_EQ(Serialized(sent), Serialized(received));
  EXPECT_EQ(sent, received);
}

TEST_F(JniUtilTest, StringAndVoidShapes) {
  jobject obj = NewSupportObject();
  TGetJvmMetricsResponse sent = ManyPools(3);
  // Holds text beforehand, so a call that appended to the string instead of replacing it would
  // fail the comparison.
  std::string text = "old content";
  ASSERT_OK(JniUtil::CallJniMethod(obj, Method("describe", "([B)Ljava/lang/String;"),
                                   sent, &text));
  EXPECT_EQ("3 pools, first " + sent.memory_pools[0].name, text);

  ASSERT_OK(JniUtil::CallJniMethod(obj, Method("store", "([B)V"), sent));
  // A void call returns nothing to compare, so a second call asks the same object how many pools
  // it stored; 3 proves that the message arrived and was decoded.
  jint stored = env_->CallIntMethod(obj, Method("storedPools", "()I"));
  ASSERT_FALSE(env_->ExceptionCheck());
  EXPECT_EQ(3, stored);
}

// Texts Java hands back (a String result, an exception's text) arrive as
// standard UTF-8 whatever they hold: the JVM's own form writes NUL as C0 80
// and a character beyond the first plane as two three-byte halves, which
// clients decoding UTF-8 (a HiveServer2 error message, an EXPLAIN) refuse.
TEST_F(JniUtilTest, JavaTextsComeBackAsStandardUtf8) {
  jobject obj = NewSupportObject();
  // The length is given because a string built from the literal alone would end at the NUL,
  // leaving just "a".
  const std::string nul("a\0b", 3);
  const std::string cases[] = {
      "plain ascii",
      "caf\xC3\xA9 Z\xC3\xBCrich \xC2\xBF",               // two bytes
      "\xE4\xB8\xAD\xE6\x96\x87 \xE2\x82\xAC",             // three bytes
      "face \xF0\x9F\x98\x80 and \xF0\x90\x80\x80",         // four bytes
      "\xF4\x8F\xBF\xBF last plane",                       // U+10FFFF
      nul,                                                  // NUL inside
      std::string(1, '\0'),
      "",
      std::string(100000, 'x') + "\xF0\x9F\x98\x80",
  };
  // Each text travels twice, as the String a method returns and as the message of an exception,
  // since both must come out in the same encoding.
  for (const std::string& name : cases) {
    TGetJvmMetricsResponse request = ManyPools(1);
    request.memory_pools[0].name = name;
    std::string text;
    ASSERT_OK(JniUtil::CallJniMethod(obj, Method("describe", "([B)Ljava/lang/String;"),
                                     request, &text));
    // On failure the size is printed next to the values, which names the case even when the text
    // is unprintable.
    EXPECT_EQ("1 pools, first " + name, text) << name.size();
    Status status = JniUtil::CallJniMethod(
        obj, Method("failWithName", "([B)Ljava/lang/String;"), request, &text);
    EXPECT_EQ("com.halvane.orvex.common.InternalException: " + name, status.GetErrorMsg())
        << name.size();
    EXPECT_FALSE(env_->ExceptionCheck());
  }
  std::string text;
  ASSERT_OK(JniUtil::CallJniMethod(obj, Method("unpairedHalves", "([B)Ljava/lang/String;"),
                                   ManyPools(1), &text));
  // Each half without its partner comes back as U+FFFD, which is EF BF BD in UTF-8. The literal is
  // split because 'b' and 'c' are hex digits and would otherwise be read as part of the \xBD
  // escape before them.
  EXPECT_EQ("a\xEF\xBF\xBD" "b\xEF\xBF\xBD" "c\xEF\xBF\xBD", text);
}

// Java's own encoder writes standard UTF-8: what it gives back for the
// string must be the text the string was made from.
TEST_F(JniUtilTest, TextsReachJavaAsTheirStandardUtf8Characters) {
  jclass string_class = env_->FindClass("java/lang/String");
  ASSERT_NE(nullptr, string_class);
  jmethodID get_bytes = env_->GetMethodID(string_class, "getBytes", "(Ljava/lang/String;)[B");
  // Counts whole characters, whereas GetStringLength counts UTF-16 units, in which a character
  // beyond the first plane takes two.
  jmethodID code_points = env_->GetMethodID(string_class, "codePointCount", "(II)I");
  ASSERT_NE(nullptr, get_bytes);
  ASSERT_NE(nullptr, code_points);
  jstring charset = env_->NewStringUTF("UTF-8");
  struct Valid {
    std::string text;
    int characters;
  };
  // The counts are in characters: "face " is 5, the first four-byte character makes 6, " and "
  // makes 11 and the last one 12, although the string has 14 UTF-16 units.
  const Valid valid[] = {
      {"plain ascii", 11},
      {"caf\xC3\xA9", 4},
      {"\xE4\xB8\xAD\xE2\x82\xAC", 2},
      {"face \xF0\x9F\x98\x80 and \xF0\x90\x80\x80", 12},
      {"\xF4\x8F\xBF\xBF", 1},
      {"\xEF\xBF\xBD", 1},
      {std::string("a\0b", 3), 3},
      {std::string(1, '\0'), 1},
      {"", 0},
      {std::string(100000, 'x') + "\xF0\x9F\x98\x80", 100001},
  };
  for (const Valid& v : valid) {
    SCOPED_TRACE(v.text.size());
    jstring str = nullptr;
    ASSERT_OK(JniUtil::Utf8ToJavaString(env_, v.text, &str));
    ASSERT_NE(nullptr, str);
    jint length = env_->GetStringLength(str);
    jint characters = env_->CallIntMethod(str, code_points, 0, length);
    ASSERT_FALSE(env_->ExceptionCheck());
    EXPECT_EQ(v.characters, characters);
    auto bytes = static_cast<jbyteArray>(env_->CallObjectMethod(str, get_bytes, charset));
    ASSERT_FALSE(env_->ExceptionCheck());
    // Sized from the Java array before the copy, so embedded NULs are kept and the comparison
    // covers the full length.
    std::string encoded(static_cast<size_t>(env_->GetArrayLength(bytes)), '\0');
    env_->GetByteArrayRegion(bytes, 0, static_cast<jsize>(encoded.size()),
                             reinterpret_cast<jbyte*>(&encoded[0]));
    EXPECT_EQ(v.text, encoded);
    std::string back;
    // Closes the circle with the bridge's own decoder, so the two conversions are checked against
    // each other as well as against Java's encoder.
    ASSERT_TRUE(JniUtil::JavaStringToUtf8(env_, str, &back));
    EXPECT_EQ(v.text, back);
    // No frame is pushed in this test, so references made in the loop would pile up until the
    // thread returned to Java; they are dropped in each round.
    env_->DeleteLocalRef(bytes);
    env_->DeleteLocalRef(str);
  }
  // 'bad_byte' is the offset where the bad character starts, not the byte at which decoding gave
  // up: in "ok " plus three bytes of a four-byte character it is 3, and after "caf" and a two-byte
  // letter it is 5.
  struct Invalid {
    std::string text;
    size_t bad_byte;
  };
  const Invalid invalid[] = {
      {"ab\x80", 2},                   // a stray continuation byte
      {"\xC3", 0},                     // truncated
      {"ok \xF0\x9F\x98", 3},          // truncated four-byte character
      {"\xC0\x80", 0},                 // the JVM's own NUL, overlong
      {"x\xED\xA0\xBD\xED\xB8\x80", 1},  // a pair of encoded halves
      {"\xF4\x90\x80\x80", 0},         // above U+10FFFF
      {"caf\xC3\xA9\xFF", 5},
  };
  for (const Invalid& v : invalid) {
    SCOPED_TRACE(v.bad_byte);
    jstring str = nullptr;
    Status status = JniUtil::Utf8ToJavaString(env_, v.text, &str);
    EXPECT_EQ("Text of " + std::to_string(v.text.size()) + " bytes is not valid UTF-8 at byte " +
                  std::to_string(v.bad_byte),
              status.GetErrorMsg());
    // The output is written only on success, so it still holds its initial null. The text is
    // refused before any Java call, so no exception can be pending either.
    EXPECT_EQ(nullptr, str);
    EXPECT_FALSE(env_->ExceptionCheck());
  }
  env_->DeleteLocalRef(charset);
  env_->DeleteLocalRef(string_class);
}

TEST_F(JniUtilTest, FailedCallsLeaveTheResponseAlone) {
  jobject obj = NewSupportObject();
  TGetJvmMetricsResponse request = ManyPools(2);
  // Has one pool where the request has two, so a response that was overwritten, even with a copy
  // of the request, would be noticed.
  const TGetJvmMetricsResponse untouched = ManyPools(1);
  struct Case {
    const char* method;
    std::string error;
  } message_cases[] = {
      {"fail", kInternalText},
      {"nullBytes", "Java method returned null"},
  };
  // In one case the method throws, in the other it returns null without throwing; either must
  // become an error before the response is touched.
  for (const Case& c : message_cases) {
    TGetJvmMetricsResponse response = untouched;
    Status status =
        JniUtil::CallJniMethod(obj, Method(c.method, "([B)[B"), request, &response);
    EXPECT_EQ(StatusCode::INTERNAL_ERROR, status.code()) << c.method;
    EXPECT_EQ(c.error, status.GetErrorMsg()) << c.method;
    EXPECT_EQ(untouched, response) << c.method;
    EXPECT_FALSE(env_->ExceptionCheck()) << c.method;
  }

  // An empty array is neither an exception nor null, so the failure comes from decoding it and
  // carries that message.
  TGetJvmMetricsResponse response;
  Status status =
      JniUtil::CallJniMethod(obj, Method("emptyBytes", "([B)[B"), request, &response);
  EXPECT_EQ(0, status.GetErrorMsg().find("couldn't deserialize thrift msg:\n"))
      << status.GetErrorMsg();

  Case string_cases[] = {
      {"failString", "com.halvane.orvex.common.InternalException: no text for you"},
      {"nullString", "Java method returned null"},
  };
  for (const Case& c : string_cases) {
    // Repeats the check for the String shape, whose response is replaced only once the whole text
    // has been read.
    std::string text = "untouched";
    status = JniUtil::CallJniMethod(obj, Method(c.method, "([B)Ljava/lang/String;"),
                                    request, &text);
    EXPECT_EQ(c.error, status.GetErrorMsg()) << c.method;
    EXPECT_EQ("untouched", text) << c.method;
    EXPECT_FALSE(env_->ExceptionCheck()) << c.method;
  }

  // With no result to inspect, a pending exception is the sole sign that a void call failed, so it
  // has to be picked up there.
  status = JniUtil::CallJniMethod(obj, Method("failVoid", "([B)V"), request);
  EXPECT_EQ("com.halvane.orvex.common.InternalException: not stored", status.GetErrorMsg());
  EXPECT_FALSE(env_->ExceptionCheck());
}

// Every thread attaches itself on its first call and calls through its own
// environment and frames.
TEST_F(JniUtilTest, CallsFromSeveralThreads) {
  // A global reference may be used from any thread, unlike a local one, which belongs to the
  // thread that made it. The method id can be shared in the same way.
  jobject obj = NewSupportObject();
  jmethodID echo = Method("echo", "([B)[B");
  constexpr int kThreads = 4;
  // One counter per thread: each thread writes its own element, so no lock is needed, and the
  // counts are read after the joins.
  std::vector<int> failures(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // 't' is captured by value because the loop changes it while the thread runs; the rest is
    // captured by reference and outlives the joins below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        // The sizes vary from thread to thread and from call to call: thread 0 sends 0 to 24 pools
        // and thread 3 sends 30 to 54, so an answer that reached the wrong thread is likely to
        // differ.
        TGetJvmMetricsResponse sent = ManyPools(t * 10 + i);
        TGetJvmMetricsResponse received;
        Status status = JniUtil::CallJniMethod(obj, echo, sent, &received);
        if (!status.ok() || !(sent == received)) ++failures[t];
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(0, failures[t]) << "thread " << t;
}

// What the JVM's own memory beans list, in their order.
std::vector<std::string> JvmPoolNames(JNIEnv* env, jclass support_cl) {
  // The Java side returns all names in one string, one per line; it is split below so that order
  // and count can be compared.
  jmethodID method = env->GetStaticMethodID(support_cl, "memoryPoolNames",
                                            "()Ljava/lang/String;");
  jstring names = static_cast<jstring>(env->CallStaticObjectMethod(support_cl, method));
  EXPECT_FALSE(env->ExceptionCheck());
  const char* chars = env->GetStringUTFChars(names, nullptr);
  std::vector<std::string> result;
  std::istringstream lines(chars);
  for (std::string line; std::getline(lines, line);) result.push_back(line);
  // The stream made its own copy of the characters, so the JVM's buffer can be returned before the
  // string reference is dropped.
  env->ReleaseStringUTFChars(names, chars);
  env->DeleteLocalRef(names);
  return result;
}

TEST_F(JniUtilTest, JvmMetricsAreTheJvmsPools) {
  TGetJvmMetricsRequest all;
  all.get_all = true;
  TGetJvmMetricsResponse response;
  ASSERT_OK(JniUtil::GetJvmMetrics(all, &response));
  std::vector<std::string> names;
  for (const TJvmMemoryPool& pool : response.memory_pools) {
    names.push_back(pool.name);
    EXPECT_GE(pool.used, 0) << pool.name;
    EXPECT_GE(pool.committed, pool.used) << pool.name;
    EXPECT_GE(pool.peak_used, 0) << pool.name;
    // A pool without a defined limit reports a negative maximum, which cannot be compared with the
    // committed size.
    if (pool.max >= 0) {
      EXPECT_GE(pool.max, pool.committed) << pool.name;
    }
  }
  // Compares order as well as content, so a missing, repeated or reordered pool fails here.
  EXPECT_EQ(JvmPoolNames(env_, support_cl_), names);
  // Classes are loaded: the class-metadata pool of every HotSpot JVM is in use.
  auto metaspace = std::find(names.begin(), names.end(), "Metaspace");
  // Must stop the test on failure, because the next line turns the iterator into an index.
  ASSERT_NE(names.end(), metaspace);
  EXPECT_GT(response.memory_pools[metaspace - names.begin()].used, 0);

  // Asks for each pool by its name alone; exactly that one must come back. The size is asserted
  // first because element 0 is read next.
  for (const std::string& name : names) {
    TGetJvmMetricsRequest one;
    one.get_all = false;
    one.__set_memory_pool(name);
    TGetJvmMetricsResponse answer;
    ASSERT_OK(JniUtil::GetJvmMetrics(one, &answer));
    ASSERT_EQ(1u, answer.memory_pools.size()) << name;
    EXPECT_EQ(name, answer.memory_pools[0].name);
  }

  TGetJvmMetricsRequest unknown;
  unknown.get_all = false;
  unknown.__set_memory_pool("no such pool");
  TGetJvmMetricsResponse none;
  // An unknown name is not an error: the call succeeds with an empty list.
  ASSERT_OK(JniUtil::GetJvmMetrics(unknown, &none));
  EXPECT_TRUE(none.memory_pools.empty());
}

// The daemons' JVM memory metrics ask the JVM through this bridge.
TEST_F(JniUtilTest, MemoryMetricsReadTheJvm) {
  Metrics metrics;
  ASSERT_OK(RegisterMemoryMetrics(&metrics, true));
  // The cast yields null both when the metric is missing and when it has another type, so one
  // assertion covers both.
  auto* used = dynamic_cast<Metrics::PrimitiveMetric<uint64_t>*>(
      metrics.FindMetric("jvm.metaspace.current-usage-bytes"));
  ASSERT_NE(nullptr, used);
  EXPECT_GT(used->value(), 0u);
}

}  // namespace
}  // namespace orvex
