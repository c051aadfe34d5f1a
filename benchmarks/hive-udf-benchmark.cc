// Copyright (c) the Orvex developers.
//
// A Hive UDF row against the floor of any call into Java, in one run
// (paired-run.h): the executor's evaluate() of Integer evaluate(Integer)
// (arguments written to and the result read from the shared native buffers,
// as the Hive UDF call does per row) over CallNonvirtualVoidMethod of an
// empty Java method. Runs its own JVM, without -Xcheck:jni.

#include <stdlib.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include <benchmark/benchmark.h>

#include "benchmarks/paired-run.h"
#include "generated/Frontend_types.h"
#include "util/jni-util.h"

using namespace orvex;

namespace {

constexpr int kRowsPerStep = 1000;

TColumnType IntType() {
  TColumnType type;
  type.__set_type(TPrimitiveType::INT);
  return type;
}

void BM_HiveUdfOverEmptyJniCall(benchmark::State& state) {
  JNIEnv* env = getJNIEnv();
  if (env == nullptr || !JniUtil::Init().ok()) {
    state.SkipWithError("no JVM");
    return;
  }
  // The UDF's executor over buffers of one INT argument.
  alignas(8) uint8_t input[8] = {};
  uint8_t input_null = 0;
  alignas(8) uint8_t output[8] = {};
  uint8_t output_null = 0;
  THiveUdfExecutorCtorParams params;
  params.fn.name.__set_function_name("add_one");
  params.fn.__set_binary_type(TFunctionBinaryType::HIVE);
  params.fn.arg_types.push_back(IntType());
  params.fn.__set_ret_type(IntType());
  params.fn.scalar_fn.__set_symbol("com.halvane.orvex.test.udf.AddOne");
  params.fn.__isset.scalar_fn = true;
  params.local_location = ORVEX_TEST_UDF_JAR;
  params.input_byte_offsets.push_back(0);
  params.input_buffer_ptr = reinterpret_cast<int64_t>(input);
  params.input_nulls_ptr = reinterpret_cast<int64_t>(&input_null);
  params.output_buffer_ptr = reinterpret_cast<int64_t>(output);
  params.output_null_ptr = reinterpret_cast<int64_t>(&output_null);

  JniLocalFrame frame;
  if (!frame.push(env).ok()) return state.SkipWithError("no frame");
  jclass udf_cl = env->FindClass("com/halvane/orvex/hive/executor/UdfExecutor");
  jclass empty_cl = env->FindClass("com/halvane/orvex/test/JniTestSupport");
  if (env->ExceptionCheck()) return state.SkipWithError("classes missing");
  jbyteArray bytes;
  if (!SerializeThriftMsg(env, &params, &bytes).ok()) return state.SkipWithError("params");
  jobject executor = env->NewObject(udf_cl, env->GetMethodID(udf_cl, "<init>", "([B)V"), bytes);
  jobject empty = env->NewObject(empty_cl, env->GetMethodID(empty_cl, "<init>", "()V"));
  if (env->ExceptionCheck()) return state.SkipWithError("construction failed");
  jmethodID evaluate = env->GetMethodID(udf_cl, "evaluate", "()V");
  jmethodID do_nothing = env->GetMethodID(empty_cl, "doNothing", "()V");

  int32_t sum = 0;
  RunPaired(state, "udf_over_empty_call", kRowsPerStep,
            [&] {
              for (int32_t i = 0; i < kRowsPerStep; ++i) {
                memcpy(input, &i, 4);
                env->CallNonvirtualVoidMethod(executor, udf_cl, evaluate);
                if (output_null == 0) {
                  int32_t r;
                  memcpy(&r, output, 4);
                  sum += r;
                }
              }
            },
            [&] {
              for (int32_t i = 0; i < kRowsPerStep; ++i) {
                env->CallNonvirtualVoidMethod(empty, empty_cl, do_nothing);
              }
            });
  benchmark::DoNotOptimize(sum);
  if (env->ExceptionCheck()) state.SkipWithError("Java exception");
  env->CallVoidMethod(executor, env->GetMethodID(udf_cl, "close", "()V"));
}
BENCHMARK(BM_HiveUdfOverEmptyJniCall);

}  // namespace

int main(int argc, char** argv) {
  setenv("CLASSPATH", ORVEX_TEST_CLASSPATH, 1);
  setenv("LIBHDFS_OPTS", "-Xmx256m", 1);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
