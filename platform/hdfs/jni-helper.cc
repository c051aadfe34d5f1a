// Copyright (c) the Orvex developers.
//
// Creates the process's JVM on first use and attaches threads to it. The JVM
// outlives every thread: it is never destroyed.

#include "platform/hdfs/jni-helper.h"
#include "platform/hdfs/hdfs-fault.h"

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

namespace {

// Set by orvexHdfsSetJniEnvFault: every thread is refused an environment.
std::atomic<bool> jni_env_fault{false};

// The JNI version asked of the JVM: every call the engine makes exists in it.
constexpr jint kJniVersion = JNI_VERSION_1_8;

// Serialises creation with the lookup of an existing JVM, so two threads'
// first calls create one JVM.
std::mutex jvm_lock;

// Set for the threads this file attached: they are detached when they exit.
pthread_key_t detach_key;
pthread_once_t detach_key_once = PTHREAD_ONCE_INIT;

// The environment of a thread this file attached (or created the JVM on).
// Threads attached by others are asked each time, since their owner may
// detach them.
thread_local JNIEnv* attached_env = nullptr;

void DetachThread(void* vm) {
  attached_env = nullptr;
  static_cast<JavaVM*>(vm)->DetachCurrentThread();
}

void CreateDetachKey() { pthread_key_create(&detach_key, DetachThread); }

JNIEnv* Remember(JavaVM* vm, JNIEnv* env) {
  pthread_once(&detach_key_once, CreateDetachKey);
  pthread_setspecific(detach_key, vm);
  attached_env = env;
  return env;
}

// Splits 'text' at blanks and tabs, dropping empty pieces.
void AppendWords(const char* text, std::vector<std::string>* words) {
  std::string word;
  for (const char* p = text;; ++p) {
    if (*p == ' ' || *p == '\t' || *p == '\0') {
      if (!word.empty()) words->push_back(word);
      word.clear();
      if (*p == '\0') return;
    } else {
      word += *p;
    }
  }
}

// Creates the JVM; the calling thread is attached to it. Called with
// jvm_lock held.
JNIEnv* CreateJvm() {
  const char* class_path = getenv("CLASSPATH");
  if (class_path == nullptr) {
    fprintf(stderr, "getJNIEnv: cannot create the JVM: CLASSPATH is not set\n");
    return nullptr;
  }
  std::vector<std::string> options;
  options.push_back(std::string("-Djava.class.path=") + class_path);
  options.push_back("-Xrs");
  const char* extra = getenv(ORVEX_JVM_OPTS_ENV);
  if (extra != nullptr) AppendWords(extra, &options);

  std::vector<JavaVMOption> jvm_options(options.size());
  for (size_t i = 0; i < options.size(); ++i) {
    jvm_options[i].optionString = const_cast<char*>(options[i].c_str());
    jvm_options[i].extraInfo = nullptr;
  }
  JavaVMInitArgs args;
  args.version = kJniVersion;
  args.nOptions = static_cast<jint>(jvm_options.size());
  args.options = jvm_options.data();
  args.ignoreUnrecognized = JNI_FALSE;

  JavaVM* vm = nullptr;
  JNIEnv* env = nullptr;
  jint rc = JNI_CreateJavaVM(&vm, reinterpret_cast<void**>(&env), &args);
  if (rc != JNI_OK) {
    fprintf(stderr, "getJNIEnv: JNI_CreateJavaVM failed with error %d (options:", rc);
    for (const std::string& option : options) fprintf(stderr, " %s", option.c_str());
    fprintf(stderr, ")\n");
    return nullptr;
  }
  return Remember(vm, env);
}

}  // namespace

extern "C" void orvexHdfsSetJniEnvFault(int fail) { jni_env_fault.store(fail != 0); }

extern "C" JNIEnv* getJNIEnv(void) {
  if (jni_env_fault.load(std::memory_order_relaxed)) return nullptr;
  if (attached_env != nullptr) return attached_env;

  JavaVM* vm = nullptr;
  {
    std::lock_guard<std::mutex> l(jvm_lock);
    jsize num_vms = 0;
    if (JNI_GetCreatedJavaVMs(&vm, 1, &num_vms) != JNI_OK) {
      fprintf(stderr, "getJNIEnv: JNI_GetCreatedJavaVMs failed\n");
      return nullptr;
    }
    if (num_vms == 0) return CreateJvm();
  }

  JNIEnv* env = nullptr;
  jint rc = vm->GetEnv(reinterpret_cast<void**>(&env), kJniVersion);
  if (rc == JNI_OK) return env;
  if (rc != JNI_EDETACHED) {
    fprintf(stderr, "getJNIEnv: GetEnv failed with error %d\n", rc);
    return nullptr;
  }
  // Java sees the thread under its native name (at most 15 characters).
  char name[16] = "";
  pthread_getname_np(pthread_self(), name, sizeof(name));
  JavaVMAttachArgs attach_args;
  attach_args.version = kJniVersion;
  attach_args.name = name;
  attach_args.group = nullptr;
  rc = vm->AttachCurrentThreadAsDaemon(reinterpret_cast<void**>(&env), &attach_args);
  if (rc != JNI_OK) {
    fprintf(stderr, "getJNIEnv: AttachCurrentThreadAsDaemon failed with error %d\n", rc);
    return nullptr;
  }
  return Remember(vm, env);
}
