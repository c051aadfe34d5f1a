// Copyright (c) the Orvex developers.
//
// The Java catalog's bulk answer, as the catalog daemon reads it:
// - decoding: a TGetAllCatalogObjectsResponse of 10^4 tables of 100
//   partitions each, read from the Java array by our C++ reader (the
//   bounded reading every JNI answer goes through, freeing included) over
//   libthrift-java 0.16 reading the same array in the same process
//   (paired-run.h; "ratio" below 1: C++ faster; Java runs one collector
//   thread, as the reader is one thread);
// - memory: one JNI round trip of an answer of 500 MiB (C++ writes it, Java
//   reads and writes it again, C++ reads the answer), the process's peak
//   resident memory growth over the message's size ("rss_over_message").
// Runs its own JVM, without -Xcheck:jni.

#include <stdlib.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>
#include <glog/logging.h>

#include "benchmarks/bulk-catalog.h"
#include "benchmarks/paired-run.h"
#include "generated/CatalogInternalService_types.h"
#include "rpc/thrift-util.h"
#include "util/jni-util.h"

using namespace orvex;

namespace {

constexpr const char* kEchoClass = "com/halvane/orvex/test/CatalogMessageEcho";

TGetAllCatalogObjectsResponse Catalog(int tables, int partitions) {
  TGetAllCatalogObjectsResponse all;
  all.max_catalog_version = tables;
  all.objects = BulkCatalogTables(tables, partitions);
  return all;
}

void BM_DecodeAllCatalogObjectsOverJava(benchmark::State& state) {
  JNIEnv* env = getJNIEnv();
  if (env == nullptr || !JniUtil::Init().ok()) return state.SkipWithError("no JVM");
  static const std::string* bytes = [] {
    ThriftSerializer serializer(false);
    auto* out = new std::string();
    CHECK(serializer.Serialize(Catalog(10000, 100), out).ok());
    return out;
  }();
  jclass cl = env->FindClass(kEchoClass);
  jmethodID decode = env->GetStaticMethodID(cl, "decodeAllCatalogObjects", "([BI)J");
  if (decode == nullptr) return state.SkipWithError("no decoding method");
  jbyteArray array = env->NewByteArray(static_cast<jsize>(bytes->size()));
  env->SetByteArrayRegion(array, 0, static_cast<jsize>(bytes->size()),
                          reinterpret_cast<const jbyte*>(bytes->data()));
  // The JIT compiles the reader first.
  env->CallStaticLongMethod(cl, decode, array, 3);
  if (env->ExceptionCheck()) {
    env->ExceptionDescribe();
    return state.SkipWithError("Java failed to decode");
  }
  RunPaired(state, "ratio", static_cast<int64_t>(bytes->size()),
            [&] {
              // As the catalog daemon reads the answer: from the Java array.
              TGetAllCatalogObjectsResponse msg;
              CHECK(DeserializeThriftMsg(env, array, &msg).ok());
              benchmark::DoNotOptimize(msg.objects.data());
            },
            [&] { CHECK_GT(env->CallStaticLongMethod(cl, decode, array, 1), 0); });
  // Bytes per nanosecond are GB/s; in MB/s:
  state.counters["cpp_MBps"] = 1000.0 / state.counters["subject_ns"];
  state.counters["java_MBps"] = 1000.0 / state.counters["peer_ns"];
  state.counters["message_MiB"] = static_cast<double>(bytes->size()) / (1 << 20);
  env->DeleteLocalRef(array);
  env->DeleteLocalRef(cl);
}
BENCHMARK(BM_DecodeAllCatalogObjectsOverJava)->Unit(benchmark::kMillisecond)->Iterations(5);

int64_t StatusKib(const char* key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(key, 0) == 0) return std::stoll(line.substr(strlen(key)));
  }
  return -1;
}

void BM_JniRoundTripPeakRss(benchmark::State& state) {
  JNIEnv* env = getJNIEnv();
  if (env == nullptr || !JniUtil::Init().ok()) return state.SkipWithError("no JVM");
  jclass cl = env->FindClass(kEchoClass);
  jobject echo = env->NewObject(cl, env->GetMethodID(cl, "<init>", "()V"));
  jmethodID method = env->GetMethodID(cl, "echoGetAllCatalogObjectsResponse", "([B)[B");
  const int64_t message_bytes = int64_t{500} << 20;
  for (auto _ : state) {
    state.PauseTiming();
    TGetAllCatalogObjectsResponse all;
    TCatalogObject object;
    object.type = TCatalogObjectType::TABLE;
    object.__set_table(TTable());
    object.table.__set_load_status(TStatus());
    const int kPieces = 5000;
    object.table.load_status.error_msgs = {std::string(message_bytes / kPieces, 'x')};
    all.objects.assign(kPieces, object);
    // The message itself is in memory before the round trip starts: what
    // follows is what moving it costs.
    std::ofstream("/proc/self/clear_refs") << "5";
    const int64_t before = StatusKib("VmRSS:");
    state.ResumeTiming();
    TGetAllCatalogObjectsResponse back;
    Status status = JniUtil::CallJniMethod(echo, method, all, &back);
    state.PauseTiming();
    if (!status.ok()) return state.SkipWithError(status.GetErrorMsg().c_str());
    const int64_t peak = StatusKib("VmHWM:");
    state.counters["rss_growth_MiB"] = static_cast<double>(peak - before) / 1024;
    state.counters["rss_over_message"] =
        static_cast<double>(peak - before) * 1024 / static_cast<double>(message_bytes);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_JniRoundTripPeakRss)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  setenv("CLASSPATH", ORVEX_TEST_CLASSPATH, 1);
  // Room for the 500 MiB answer read and written again in Java.
  // One collector thread: the reader under test is single-threaded too.
  setenv("LIBHDFS_OPTS", "-Xmx6g -XX:+UseSerialGC", 1);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
