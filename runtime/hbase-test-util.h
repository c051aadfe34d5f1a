// Copyright (c) the Orvex developers.
//
// The test side of the HBase client's stand-in, for tests that host a JVM:
// a table store directory of the test's own (ORVEX_HBASE_ROOT, set before
// the JVM starts), Java objects built and read through JNI (puts, scans,
// the cells of a scan), and the stand-in's test hooks (LocalTableControl).

#ifndef ORVEX_RUNTIME_HBASE_TEST_UTIL_H
#define ORVEX_RUNTIME_HBASE_TEST_UTIL_H

#include <jni.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace orvex {

// The store's root directory. Define one at namespace scope, so that it
// runs before main and so before the shared JVM environment creates the JVM
// (the stand-in reads the variable when the configuration is created). A
// death test's child (this program run again) inherits the variable and
// uses its parent's directory, which the parent removes.
class HBaseRoot {
 public:
  HBaseRoot() {
    const char* inherited = getenv(kOwnerEnv);
    if (inherited != nullptr && std::filesystem::is_directory(inherited)) {
      path_ = inherited;
      return;
    }
    char dir[] = "/tmp/orvex-hbase-test-XXXXXX";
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

  // A new, empty table of the stand-in's store.
  std::string CreateTable(const std::string& name) const {
    std::filesystem::create_directories(path_ + "/" + name);
    return name;
  }

 private:
  static constexpr const char* kOwnerEnv = "ORVEX_TEST_HBASE_ROOT_OWNER";
  std::string path_;
  bool owned_ = false;
};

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
    // Only the list stays a local reference of the caller: seeding many
    // rows must not pile references up.
    for (const auto& row : rows) {
      jbyteArray key = Bytes(row.first);
      jobject put = Ok(env_->NewObject(put_cl, put_ctor, key));
      env_->DeleteLocalRef(key);
      for (const auto& cell : row.second) {
        jbyteArray family = Bytes(cell[0]);
        jbyteArray qualifier = Bytes(cell[1]);
        jbyteArray value = Bytes(cell[2]);
        env_->DeleteLocalRef(Ok(env_->CallObjectMethod(put, put_add, family, qualifier, value)));
        env_->DeleteLocalRef(family);
        env_->DeleteLocalRef(qualifier);
        env_->DeleteLocalRef(value);
      }
      Ok(env_->CallBooleanMethod(list, list_add, put));
      env_->DeleteLocalRef(put);
    }
    env_->DeleteLocalRef(list_cl);
    env_->DeleteLocalRef(put_cl);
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


// The stand-in's test hooks (platform/java: LocalTableControl), in the
// calling thread's current local frame. Each call fails the test on a Java
// exception.
class StandInControl {
 public:
  explicit StandInControl(JNIEnv* env) : env_(env) {
    cl_ = env_->FindClass("org/apache/hadoop/hbase/client/LocalTableControl");
    Check();
  }

  void Reset() { CallVoid("reset", "()V"); }
  // The 'call'-th next() from now on (1: the next one) throws.
  void FailNext(int64_t call, bool timeout) { CallVoid("failNext", "(JZ)V", (jlong)call, (jboolean)timeout); }
  void FailClose(bool timeout) { CallVoid("failClose", "(Z)V", (jboolean)timeout); }
  void FailNextPut(const std::string& message) {
    jstring text = env_->NewStringUTF(message.c_str());
    CallVoid("failNextPut", "(Ljava/lang/String;)V", text);
    env_->DeleteLocalRef(text);
  }
  void SetSharedArrays(bool on) { CallVoid("setSharedArrays", "(Z)V", (jboolean)on); }
  void SetInMemory(bool on) { CallVoid("setInMemory", "(Z)V", (jboolean)on); }
  void SetDiscardPuts(bool on) { CallVoid("setDiscardPuts", "(Z)V", (jboolean)on); }
  void SetExtraCell(bool on) { CallVoid("setExtraCell", "(Z)V", (jboolean)on); }

  int64_t Count(const char* name) { return CallLong(name); }
  int LastScanCaching() { return CallInt("lastScanCaching"); }
  int LastScanMaxVersions() { return CallInt("lastScanMaxVersions"); }
  bool LastScanCacheBlocks() {
    jmethodID id = env_->GetStaticMethodID(cl_, "lastScanCacheBlocks", "()Z");
    Check();
    bool value = env_->CallStaticBooleanMethod(cl_, id);
    Check();
    return value;
  }
  std::string LastScanColumns() { return CallString("lastScanColumns"); }
  std::string LastScanFilter() { return CallString("lastScanFilter"); }

 private:
  template <typename... Args>
  void CallVoid(const char* name, const char* sig, Args... args) {
    jmethodID id = env_->GetStaticMethodID(cl_, name, sig);
    Check();
    env_->CallStaticVoidMethod(cl_, id, args...);
    Check();
  }
  int64_t CallLong(const char* name) {
    jmethodID id = env_->GetStaticMethodID(cl_, name, "()J");
    Check();
    int64_t value = env_->CallStaticLongMethod(cl_, id);
    Check();
    return value;
  }
  int CallInt(const char* name) {
    jmethodID id = env_->GetStaticMethodID(cl_, name, "()I");
    Check();
    int value = env_->CallStaticIntMethod(cl_, id);
    Check();
    return value;
  }
  std::string CallString(const char* name) {
    jmethodID id = env_->GetStaticMethodID(cl_, name, "()Ljava/lang/String;");
    Check();
    jstring s = static_cast<jstring>(env_->CallStaticObjectMethod(cl_, id));
    Check();
    const char* chars = env_->GetStringUTFChars(s, nullptr);
    std::string value(chars);
    env_->ReleaseStringUTFChars(s, chars);
    env_->DeleteLocalRef(s);
    return value;
  }
  void Check() {
    if (env_->ExceptionCheck()) {
      env_->ExceptionDescribe();
      ADD_FAILURE() << "Java exception in a call of the stand-in's test hooks";
    }
  }

  JNIEnv* env_;
  jclass cl_;
};

}  // namespace orvex

#endif
