// Copyright (c) the Orvex developers.

#include "platform/hdfs/jni-helper.h"

#include <pthread.h>
#include <stdlib.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/java/jvm-test-env.h"

namespace {

// One-shot meeting point: each of 'n' threads waits until all have arrived.
class Rendezvous {
 public:
  explicit Rendezvous(int n) : waiting_for_(n) {}

  // The count drops under the lock, so exactly one caller sees zero; it wakes the others and
  // returns without waiting. With n = 2 the first arrival leaves 1 and waits, the second leaves 0.
  // The count is not reset, so a surplus arrival would take it to -1 and wait forever: each
  // meeting needs its own object.
  void ArriveAndWait() {
    std::unique_lock<std::mutex> l(lock_);
    if (--waiting_for_ == 0) {
      all_arrived_.notify_all();
    } else {
      // The predicate keeps a spurious wakeup from letting a thread through early.
      all_arrived_.wait(l, [this] { return waiting_for_ == 0; });
    }
  }

 private:
  std::mutex lock_;
  std::condition_variable all_arrived_;
  int waiting_for_;
};

// Calls a static method that takes nothing or 'arg' and returns a string.
std::string CallStaticString(JNIEnv* env, const char* cls, const char* method,
                             const char* signature, jstring arg = nullptr) {
  jclass c = env->FindClass(cls);
  EXPECT_NE(nullptr, c) << cls;
  if (c == nullptr) return "";
  jmethodID m = env->GetStaticMethodID(c, method, signature);
  EXPECT_NE(nullptr, m) << method;
  // A null 'arg' selects the call without arguments, so a Java null cannot be passed through this
  // helper.
  jstring s = static_cast<jstring>(arg == nullptr ? env->CallStaticObjectMethod(c, m)
                                                  : env->CallStaticObjectMethod(c, m, arg));
  EXPECT_FALSE(env->ExceptionCheck());
  std::string result;
  if (s != nullptr) {
    const char* chars = env->GetStringUTFChars(s, nullptr);
    // Copied before the release below, after which the characters may no longer be read.
    result = chars;
    env->ReleaseStringUTFChars(s, chars);
    env->DeleteLocalRef(s);
  }
  env->DeleteLocalRef(c);
  return result;
}

// What Java knows of the calling thread.
struct JavaThreadInfo {
  std::string name;
  bool daemon = false;
  // A global reference to the thread's Thread object.
  jobject thread = nullptr;
};

// Must run on the thread 'env' belongs to, because currentThread reports the caller. The caller
// owns the global reference in the result and has to delete it.
JavaThreadInfo CurrentJavaThread(JNIEnv* env) {
  JavaThreadInfo info;
  jclass c = env->FindClass("java/lang/Thread");
  jobject t = env->CallStaticObjectMethod(
      c, env->GetStaticMethodID(c, "currentThread", "()Ljava/lang/Thread;"));
  EXPECT_FALSE(env->ExceptionCheck());
  info.daemon = env->CallBooleanMethod(t, env->GetMethodID(c, "isDaemon", "()Z"));
  EXPECT_FALSE(env->ExceptionCheck());
  jstring name = static_cast<jstring>(
      env->CallObjectMethod(t, env->GetMethodID(c, "getName", "()Ljava/lang/String;")));
  EXPECT_FALSE(env->ExceptionCheck());
  const char* chars = env->GetStringUTFChars(name, nullptr);
  info.name = chars;
  env->ReleaseStringUTFChars(name, chars);
  // A local reference is valid only in its own thread and ends when that thread detaches. The
  // global one lets another thread ask about this one after it has exited.
  info.thread = env->NewGlobalRef(t);
  env->DeleteLocalRef(name);
  env->DeleteLocalRef(t);
  env->DeleteLocalRef(c);
  return info;
}

bool IsAlive(JNIEnv* env, jobject thread) {
  jclass c = env->FindClass("java/lang/Thread");
  bool alive = env->CallBooleanMethod(thread, env->GetMethodID(c, "isAlive", "()Z"));
  EXPECT_FALSE(env->ExceptionCheck());
  env->DeleteLocalRef(c);
  return alive;
}

// Gives NULL, with a failed expectation, when no JVM has been created yet.
JavaVM* TheJvm() {
  JavaVM* vm = nullptr;
  jsize num_vms = 0;
  EXPECT_EQ(JNI_OK, JNI_GetCreatedJavaVMs(&vm, 1, &num_vms));
  EXPECT_EQ(1, num_vms);
  return vm;
}

// A daemon's threads may all reach Java first at the same moment: they must
// end up with one JVM between them.
class ConcurrentFirstUseEnvironment : public testing::Environment {
 public:
  void SetUp() override {
    // Comes before the first getJNIEnv: CLASSPATH and LIBHDFS_OPTS are read once, when the JVM is
    // created, so setting them later would have no effect.
    orvex::SetTestJvmEnvironment();
    constexpr int kThreads = 6;
    Rendezvous start(kThreads);
    std::vector<JNIEnv*> envs(kThreads, nullptr);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      // 'i' is captured by value because the loop goes on changing it. Each thread writes only its
      // own element of a vector that is not resized, so no lock is needed.
      threads.emplace_back([&, i] {
        start.ArriveAndWait();
        envs[i] = getJNIEnv();
      });
    }
    for (std::thread& t : threads) t.join();
    for (JNIEnv* env : envs) ASSERT_NE(nullptr, env);
    ASSERT_NE(nullptr, TheJvm());
    // The JVM was created on one of the workers, which have all exited by now. This call therefore
    // attaches the main thread to a JVM that has outlived its creator.
    ASSERT_NE(nullptr, getJNIEnv());
  }
};

// Registers during static initialisation, before the tests run; googletest takes ownership of the
// object.
testing::Environment* const environment =
    testing::AddGlobalTestEnvironment(new ConcurrentFirstUseEnvironment);

TEST(JniHelperTest, JvmHasTheClassPathAndOptions) {
  JNIEnv* env = getJNIEnv();
  ASSERT_NE(nullptr, env);
  jstring key = env->NewStringUTF("java.class.path");
  EXPECT_EQ(getenv("CLASSPATH"),
            CallStaticString(env, "java/lang/System", "getProperty",
                             "(Ljava/lang/String;)Ljava/lang/String;", key));
  env->DeleteLocalRef(key);
  std::string args = CallStaticString(env, "com/halvane/orvex/test/JniTestSupport",
                                      "jvmArguments", "()Ljava/lang/String;");
  // -Xrs from getJNIEnv itself, the rest from LIBHDFS_OPTS.
  for (const char* option : {"-Xrs", "-Xcheck:jni", "-Xmx256m", "-XX:+UseSerialGC"}) {
    // Blanks around both texts make only whole options match, including the first and the last:
    // "-Xrs" is not found inside a longer word.
    EXPECT_NE(std::string::npos, (" " + args + " ").find(std::string(" ") + option + " "))
        << option << " not in " << args;
  }
}

TEST(JniHelperTest, ThreadsAttachAsNamedDaemonsAndDetachWhenTheyExit) {
  constexpr int kThreads = 4;
  // One more than the workers, for the main thread. The first meeting ensures their results are
  // written before it reads them; the second keeps them attached while it checks, as an exited
  // thread would be detached and its environment might be reused.
  Rendezvous all_attached(kThreads + 1);
  Rendezvous checked(kThreads + 1);
  std::vector<JNIEnv*> envs(kThreads, nullptr);
  std::vector<JavaThreadInfo> infos(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      // Twelve characters, within the 15 that getJNIEnv passes on. The name has to be set before
      // the call, which reads it when attaching.
      std::string name = "jni-worker-" + std::to_string(i);
      pthread_setname_np(pthread_self(), name.c_str());
      envs[i] = getJNIEnv();
      if (envs[i] != nullptr) {
        EXPECT_EQ(envs[i], getJNIEnv()) << "a second call gives the same environment";
        infos[i] = CurrentJavaThread(envs[i]);
      }
      // Reached without an environment too, so a failed attach does not leave the others waiting.
      all_attached.ArriveAndWait();
      checked.ArriveAndWait();
    });
  }
  all_attached.ArriveAndWait();
  JNIEnv* env = getJNIEnv();
  ASSERT_NE(nullptr, env);
  for (int i = 0; i < kThreads; ++i) {
    ASSERT_NE(nullptr, envs[i]);
    for (int j = 0; j < i; ++j) EXPECT_NE(envs[i], envs[j]) << "one environment per thread";
    EXPECT_EQ("jni-worker-" + std::to_string(i), infos[i].name);
    EXPECT_TRUE(infos[i].daemon) << "the JVM must not wait for a native thread";
    EXPECT_TRUE(IsAlive(env, infos[i].thread));
  }
  checked.ArriveAndWait();
  // Thread-specific destructors run before a join returns, so the detach is complete and isAlive
  // needs no polling.
  for (std::thread& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_FALSE(IsAlive(env, infos[i].thread)) << "thread " << i << " was not detached";
    env->DeleteGlobalRef(infos[i].thread);
  }
}

TEST(JniHelperTest, ThreadAttachedByItsOwnCodeIsLeftToIt) {
  // Needs a new thread, since the main thread already has an environment remembered by getJNIEnv.
  std::thread t([] {
    JavaVM* vm = TheJvm();
    ASSERT_NE(nullptr, vm);
    JNIEnv* own = nullptr;
    ASSERT_EQ(JNI_OK, vm->AttachCurrentThread(reinterpret_cast<void**>(&own), nullptr));
    EXPECT_EQ(own, getJNIEnv());
    JavaThreadInfo info = CurrentJavaThread(own);
    EXPECT_FALSE(info.daemon) << "getJNIEnv must not attach an attached thread again";
    // Deleted before the detach, after which 'own' may not be used.
    own->DeleteGlobalRef(info.thread);
    ASSERT_EQ(JNI_OK, vm->DetachCurrentThread());

    // Once its owner has detached it, the next call attaches it afresh.
    JNIEnv* env = getJNIEnv();
    ASSERT_NE(nullptr, env);
    JavaThreadInfo again = CurrentJavaThread(env);
    // Daemon status shows a new attachment by getJNIEnv; the owner's was not one.
    EXPECT_TRUE(again.daemon);
    env->DeleteGlobalRef(again.thread);
  });
  t.join();
}

}  // namespace
