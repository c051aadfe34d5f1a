// Copyright (c) the Orvex developers.
//
// "NativeLookupSymbol" as the planner calls it (Morrow's static native,
// through the JVM, with InitMorrow's registration) for a library already in
// the library cache, over dlsym of the same symbol in the same shared
// object, paired in one run (paired-run.h). The subject also pays the JNI
// call, reading the request and writing the answer as Thrift, the refresh
// check of the library's modification time that every lookup makes, and the
// cache's locks; the plain-name case a failed lookup of the name as given
// and the mangling. Runs its own JVM, without -Xcheck:jni.

#include <dlfcn.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "benchmarks/paired-run.h"
#include "exec/testutil/plan-runner.h"
#include "generated/Frontend_types.h"
#include "runtime/exec-env.h"
#include "runtime/fake-hdfs-test-util.h"
#include "runtime/hdfs-fs-cache.h"
#include "runtime/lib-cache.h"
#include "service/morrow.h"
#include "util/jni-util.h"

using namespace orvex;

namespace {

constexpr int kCallsPerStep = 100;
const char* kMangled = "_ZN8test_udf7AddIntsEPN9orvex_udf15FunctionContextERKNS0_6IntValES5_";

std::string g_root;

TSymbolLookupParams Params(const std::string& symbol) {
  TSymbolLookupParams params;
  params.__set_location("/udfs/test-udfs.so");
  params.__set_symbol(symbol);
  params.__set_fn_binary_type(TFunctionBinaryType::NATIVE);
  TColumnType int_type;
  int_type.__set_type(TPrimitiveType::INT);
  params.arg_types = {int_type, int_type};
  params.__set_has_var_args(false);
  params.__set_symbol_type(TSymbolType::UDF_EVALUATE);
  return params;
}

void LookupOverDlsym(benchmark::State& state, const std::string& symbol) {
  JNIEnv* env = getJNIEnv();
  if (env == nullptr) return state.SkipWithError("no JVM");
  JniLocalFrame frame;
  if (!frame.push(env, 100).ok()) return state.SkipWithError("no frame");
  jclass morrow = env->FindClass("com/halvane/orvex/service/Morrow");
  jmethodID lookup = env->GetStaticMethodID(morrow, "NativeLookupSymbol", "([B)[B");
  TSymbolLookupParams params = Params(symbol);
  jbyteArray request;
  if (!SerializeThriftMsg(env, &params, &request).ok()) return state.SkipWithError("request");
  // The first call copies the library into the cache.
  jobject first = env->CallStaticObjectMethod(morrow, lookup, request);
  TSymbolLookupResult result;
  if (first == nullptr ||
      !DeserializeThriftMsg(env, static_cast<jbyteArray>(first), &result).ok() ||
      result.result_code != TSymbolLookupResultCode::SYMBOL_FOUND || result.symbol != kMangled) {
    return state.SkipWithError("the lookup does not find the symbol");
  }
  void* handle = dlopen((g_root + "/udfs/test-udfs.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return state.SkipWithError(dlerror());
  int64_t found = 0;
  RunPaired(state, "lookup_over_dlsym", kCallsPerStep,
            [&] {
              for (int i = 0; i < kCallsPerStep; ++i) {
                jobject out = env->CallStaticObjectMethod(morrow, lookup, request);
                found += out != nullptr;
                env->DeleteLocalRef(out);
              }
            },
            [&] {
              for (int i = 0; i < kCallsPerStep; ++i) {
                found += dlsym(handle, kMangled) != nullptr;
              }
            });
  benchmark::DoNotOptimize(found);
  if (env->ExceptionCheck()) state.SkipWithError("Java exception");
  dlclose(handle);
}

void BM_LookupMangledOverDlsym(benchmark::State& state) { LookupOverDlsym(state, kMangled); }
BENCHMARK(BM_LookupMangledOverDlsym);

void BM_LookupPlainNameOverDlsym(benchmark::State& state) {
  LookupOverDlsym(state, "test_udf::AddInts");
}
BENCHMARK(BM_LookupPlainNameOverDlsym);

}  // namespace

int main(int argc, char** argv) {
  setenv("CLASSPATH", ORVEX_TEST_CLASSPATH, 1);
  setenv("LIBHDFS_OPTS", "-Xmx256m", 1);
  // Fresh HDFS root and library directory, for the life of the process.
  FakeHdfsLibraries* hdfs = new FakeHdfsLibraries();
  hdfs->Place("/udfs/test-udfs.so", UDF_FIXTURE_DIR "/test-udfs-gcc.so");
  g_root = hdfs->hdfs_root();
  InitFragmentTestProcess();
  HdfsFsCache::Init();
  if (getJNIEnv() == nullptr || !JniUtil::Init().ok()) return 1;
  std::unique_ptr<ExecEnv> exec_env = ExecEnv::CreateForTests();
  InitMorrow();

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  LibCache::instance()->DropCache();
  delete hdfs;
  // The JVM and the runtime stay until the process ends.
  _exit(0);
}
