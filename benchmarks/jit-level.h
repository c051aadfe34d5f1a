// Copyright (c) the Orvex developers.
//
// The JIT's machine-code level for the code generators a benchmark creates
// while this object lives (LlvmCodeGen::SetJitOptLevelForTesting); the
// level before is restored at the end, on every return path. Also what a
// fragment spent on code generation.

#ifndef ORVEX_BENCHMARKS_JIT_LEVEL_H
#define ORVEX_BENCHMARKS_JIT_LEVEL_H

#include "codegen/llvm-codegen.h"
#include "runtime/runtime-state.h"
#include "util/runtime-profile.h"

namespace orvex {

class ScopedJitLevel {
 public:
  explicit ScopedJitLevel(int level) : before_(LlvmCodeGen::jit_opt_level()) {
    LlvmCodeGen::SetJitOptLevelForTesting(level);
  }
  ~ScopedJitLevel() { LlvmCodeGen::SetJitOptLevelForTesting(before_); }

  ScopedJitLevel(const ScopedJitLevel&) = delete;
  ScopedJitLevel& operator=(const ScopedJitLevel&) = delete;

 private:
  const int before_;
};

// The nanoseconds the fragment of 'state' spent loading the IR module,
// generating and compiling; 0 without a code generator.
inline int64_t CodegenSetupNs(RuntimeState* state) {
  if (state == nullptr || state->codegen() == nullptr) return 0;
  RuntimeProfile* profile = state->codegen()->runtime_profile();
  int64_t ns = 0;
  for (const char* name : {"LoadTime", "CodegenTime", "CompileTime"}) {
    if (RuntimeProfile::Counter* c = profile->GetCounter(name)) ns += c->value();
  }
  return ns;
}

}  // namespace orvex

#endif
